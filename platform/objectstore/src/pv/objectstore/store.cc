#include "pv/objectstore/store.h"

#include <fmt/format.h>

#include <algorithm>

#include "pv/runtime/buffered.h"

namespace pv::objectstore {

std::string debug_range(const ByteRange& r) { return fmt::format("{}..{}", r.start, r.end); }

Task<Result<void>> ObjectStore::put(const Path& location, pv::Bytes data) {
  co_return co_await put_opts(location, std::move(data), PutOptions{});
}

Task<std::vector<Result<void>>> ObjectStore::put_many(std::vector<std::pair<Path, pv::Bytes>> objects) {
  size_t next = 0;
  pv::runtime::Buffered<Result<void>> puts(std::max<size_t>(objects.size(), 1),
                                           [&]() -> std::optional<Task<Result<void>>> {
                                             if (next == objects.size()) return std::nullopt;
                                             auto& [location, data] = objects[next++];
                                             return put(location, std::move(data));
                                           });
  std::vector<Result<void>> out;
  out.reserve(objects.size());
  while (auto r = co_await puts.next()) out.push_back(std::move(*r));
  co_return out;
}

Task<Result<pv::Bytes>> ObjectStore::get(const Path& location) {
  auto r = co_await get_opts(location, GetOptions{});
  if (!r) co_return pv::Err(std::move(r).error());
  co_return co_await r.value().bytes();
}

Task<Result<pv::Bytes>> ObjectStore::get_range(const Path& location, ByteRange range) {
  GetOptions o;
  o.range = range;
  auto r = co_await get_opts(location, o);
  if (!r) co_return pv::Err(std::move(r).error());
  co_return co_await r.value().bytes();
}

Task<Result<std::vector<pv::Bytes>>> ObjectStore::get_ranges(const Path& location, std::vector<ByteRange> ranges) {
  std::vector<pv::Bytes> out;
  out.reserve(ranges.size());
  for (const auto& r : ranges) {
    auto b = co_await get_range(location, r);
    if (!b) co_return pv::Err(std::move(b).error());
    out.push_back(std::move(b).value());
  }
  co_return out;
}

Task<std::vector<Result<Path>>> ObjectStore::remove_many(std::vector<Path> locations) {
  std::vector<Result<Path>> out;
  out.reserve(locations.size());
  for (auto& p : locations) {
    auto r = co_await remove(p);
    if (r)
      out.emplace_back(std::move(p));
    else
      out.emplace_back(pv::Err(std::move(r).error()));
  }
  co_return out;
}

Task<Result<std::vector<ObjectMeta>>> ListPages::next_page() {
  while (!ended_) {
    auto page = co_await read_();
    if (!page) {
      ended_ = true;
      co_return pv::Err(std::move(page).error());
    }
    ended_ = page.value().last;
    if (!page.value().objects.empty()) co_return std::move(page.value().objects);
  }
  co_return std::vector<ObjectMeta>{};
}

ListPages ListPages::watched(ListPages inner, Look look) {
  auto pages = std::make_shared<ListPages>(std::move(inner));
  return ListPages([pages, look = std::move(look)]() -> Task<Result<ListPage>> {
    auto objects = co_await pages->next_page();
    if (!objects) co_return pv::Err(std::move(objects).error());
    auto seen = look(objects.value());
    if (!seen) co_return pv::Err(std::move(seen).error());
    co_return ListPage{std::move(objects).value(), pages->ended()};
  });
}

ListPages ObjectStore::list_paged(std::optional<Path> prefix, size_t page_size) {
  (void)page_size;
  return ListPages([this, prefix = std::move(prefix)]() -> Task<Result<ListPage>> {
    auto all = co_await list(prefix);
    if (!all) co_return pv::Err(std::move(all).error());
    co_return ListPage{std::move(all).value(), true};
  });
}

Task<Result<std::vector<ObjectMeta>>> ObjectStore::list_with_offset(std::optional<Path> prefix, Path offset) {
  auto r = co_await list(std::move(prefix));
  if (!r) co_return pv::Err(std::move(r).error());
  std::vector<ObjectMeta> out;
  for (auto& m : r.value()) {
    if (m.location.as_str() > offset.as_str()) out.push_back(std::move(m));
  }
  co_return out;
}

Task<Result<void>> ObjectStore::rename(const Path& from, const Path& to) {
  auto c = co_await copy(from, to);
  if (!c) co_return c;
  co_return co_await remove(from);
}

Task<Result<void>> ObjectStore::rename_if_not_exists(const Path& from, const Path& to) {
  auto c = co_await copy_if_not_exists(from, to);
  if (!c) co_return c;
  co_return co_await remove(from);
}

Task<Result<std::optional<std::error_code>>> ObjectStore::rename_if_not_exists_and_sync(const Path& from,
                                                                                        const Path& to) {
  auto r = co_await rename_if_not_exists(from, to);
  if (!r) co_return pv::Err(std::move(r).error());
  co_return std::optional<std::error_code>{};
}

std::shared_ptr<ObjectStore> ObjectStore::deferring_flushes(std::shared_ptr<DeferredFlushes>) const { return nullptr; }

Error not_found_error(const Path& p) {
  return Error::not_found(p.as_str(), pv::BoxError::msg(fmt::format("Object {} not found", p.as_str())));
}

bool is_not_found(const Error& e) { return e.kind() == ErrorKind::NotFound; }

Result<GetResult> get_result_from_answer(const char* store, const Path& location, ObjectMeta meta,
                                         const GetOptions& opts, std::string body,
                                         std::optional<std::string> body_error) {
  ByteRange range = opts.range.value_or(ByteRange{0, meta.size});
  if (opts.range && range.end > meta.size)
    return pv::Err(
        Error::generic(store, pv::BoxError::msg(fmt::format("Range {} is out of bounds for object {} of size {}",
                                                            debug_range(range), location.as_str(), meta.size))));
  pv::Bytes data = pv::Bytes::from_string(std::move(body));
  std::string store_name = store;
  GetResult::Body read = [data, body_error, store_name]() -> Task<Result<pv::Bytes>> {
    if (body_error) return ready_error(Error::generic(store_name, pv::BoxError::msg(*body_error)));
    return ready_body(data);
  };
  return GetResult(std::move(meta), range, std::move(read));
}

}  // namespace pv::objectstore
