/*
 * Keeps objects in a map ordered by path text and serves writes, ranged reads, listings, copies
 * and multipart uploads from it. One mutex guards the map and the tag counter, and the methods
 * that touch them take it themselves, so a caller must not already hold it. Plain writes and
 * finished uploads meet in insert. Listings walk the sorted map onward from the prefix, so they
 * depend on the order of Path. The coroutines here never await, so the lock does not span a
 * suspension.
 */
#include "pv/objectstore/memory.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace pv::objectstore {

Task<Result<pv::Bytes>> ready_body(pv::Bytes b) { co_return b; }
Task<Result<pv::Bytes>> ready_error(Error e) { co_return pv::Err(std::move(e)); }

Result<ByteRange> check_range(const Path& location, std::optional<ByteRange> range, uint64_t size,
                              std::string_view store) {
  if (!range) return ByteRange{0, size};
  ByteRange r = *range;
  // A reversed range becomes an empty one at its start: 5..3 turns into 5..5. For a size of 10,
  // 10..10 then passes, while 10..11 and 11..11 are refused.
  if (r.end < r.start) r.end = r.start;
  if (r.start > size || r.end > size) {
    return pv::Err(Error::generic(std::string(store),
                                  pv::BoxError::msg(fmt::format("Range {} is out of bounds for object {} of size {}",
                                                                debug_range(r), location.as_str(), size))));
  }
  return r;
}

ObjectMeta InMemory::meta_of(const Path& location, const Entry& e) const {
  ObjectMeta m;
  m.location = location;
  m.last_modified = e.modified;
  m.size = e.data.size();
  m.e_tag = std::to_string(e.e_tag);
  return m;
}

// The check and the write share one lock, so at most one of several racing creates of a path
// succeeds. Each write draws a new tag, even for equal bytes.
Result<void> InMemory::insert(const Path& location, pv::Bytes data, PutMode mode) {
  std::lock_guard lock(mu_);
  auto it = objects_.find(location);
  if (mode == PutMode::Create && it != objects_.end())
    return pv::Err(Error::already_exists(location.as_str(), pv::BoxError::msg("Object already exists")));
  objects_[location] = Entry{std::move(data), std::chrono::system_clock::now(), next_tag_++};
  return {};
}

Task<Result<void>> InMemory::put_opts(const Path& location, pv::Bytes data, PutOptions opts) {
  co_return insert(location, std::move(data), opts.mode);
}

namespace {
class MemoryUpload : public MultipartUpload {
 public:
  MemoryUpload(std::shared_ptr<InMemory> store, Path location) : store_(std::move(store)), location_(location) {}
  Task<Result<void>> put_part(uint32_t part_number, pv::Bytes data) override {
    std::lock_guard lock(mu_);
    // Parts may arrive in any order, since the map sorts them; sending a number again replaces the
    // earlier part.
    parts_[part_number] = std::move(data);
    co_return Result<void>{};
  }
  Task<Result<void>> complete() override {
    std::vector<uint8_t> all;
    {
      std::lock_guard lock(mu_);
      uint32_t expect = 0;
      size_t total = 0;
      for (auto& [n, b] : parts_) {
        // Numbers must run 0, 1, 2 without a gap. With parts 0 and 2, the second round compares 2
        // with 1, steps expect to 2 and reports expect - 1, so part 1, as missing. An upload
        // without parts passes and stores an empty object.
        if (n != expect++)
          co_return pv::Err(Error::generic("InMemory", pv::BoxError::msg(fmt::format("Missing part {}", expect - 1))));
        total += b.size();
      }
      // One allocation for the object; a single part is kept as it is.
      if (parts_.size() == 1) {
        pv::Bytes only = parts_.begin()->second;
        co_return store_->insert(location_, std::move(only), PutMode::Overwrite);
      }
      all.reserve(total);
      for (auto& [n, b] : parts_) all.insert(all.end(), b.data(), b.data() + b.size());
    }
    co_return store_->insert(location_, pv::Bytes::from_vector(std::move(all)), PutMode::Overwrite);
  }
  Task<Result<void>> abort() override {
    std::lock_guard lock(mu_);
    parts_.clear();
    co_return Result<void>{};
  }

 private:
  std::shared_ptr<InMemory> store_;
  Path location_;
  std::mutex mu_;
  std::map<uint32_t, pv::Bytes> parts_;
};
}  // namespace

Task<Result<std::unique_ptr<MultipartUpload>>> InMemory::put_multipart(const Path& location) {
  std::unique_ptr<MultipartUpload> up = std::make_unique<MemoryUpload>(shared_from_this(), location);
  co_return up;
}

Task<Result<GetResult>> InMemory::get_opts(const Path& location, GetOptions opts) {
  Entry e;
  {
    std::lock_guard lock(mu_);
    auto it = objects_.find(location);
    if (it == objects_.end()) co_return pv::Err(not_found_error(location));
    // With the entry copied out, the range check and the slice run without the lock, and a later
    // overwrite or removal does not change this read.
    e = it->second;
  }
  auto r = check_range(location, opts.range, e.data.size(), "InMemory");
  if (!r) co_return pv::Err(std::move(r).error());
  ByteRange range = r.value();
  pv::Bytes body = e.data.slice(range.start, range.size());
  GetResult::Body fn = [body]() { return ready_body(body); };
  co_return GetResult(meta_of(location, e), range, std::move(fn));
}

Task<Result<ObjectMeta>> InMemory::head(const Path& location) {
  std::lock_guard lock(mu_);
  auto it = objects_.find(location);
  if (it == objects_.end()) co_return pv::Err(not_found_error(location));
  co_return meta_of(it->first, it->second);
}

Task<Result<void>> InMemory::remove(const Path& location) {
  std::lock_guard lock(mu_);
  objects_.erase(location);
  co_return Result<void>{};
}

ListPage InMemory::listed(const Path& p, const std::optional<Path>& after, size_t limit) const {
  ListPage out;
  std::lock_guard lock(mu_);
  // upper_bound starts strictly past `after`, which need not exist any more, so a removal between
  // pages does no harm.
  auto it = after ? objects_.upper_bound(*after) : objects_.lower_bound(p);
  for (; it != objects_.end(); ++it) {
    const Path& loc = it->first;
    if (!loc.has_prefix(p)) {
      // "data-old/x" sorts between "data" and "data/a", because '-' comes before '/'. It shares
      // the text but not the segment, so it is skipped. The walk ends at the first path that does
      // not start with the text, as no later one can.
      if (loc.as_str().compare(0, p.as_str().size(), p.as_str()) != 0) break;
      continue;
    }
    if (loc == p && !p.empty()) continue;
    // Tested before adding, so `last` turns false only when a further match exists: with limit 2,
    // a third match clears it, while exactly two leave it alone.
    if (out.objects.size() == limit) {
      out.last = false;
      break;
    }
    out.objects.push_back(meta_of(it->first, it->second));
  }
  return out;
}

Task<Result<std::vector<ObjectMeta>>> InMemory::list(std::optional<Path> prefix) {
  co_return listed(prefix.value_or(Path()), std::nullopt, SIZE_MAX).objects;
}

ListPages InMemory::list_paged(std::optional<Path> prefix, size_t page_size) {
  // Each page starts after the last object of the one before, so objects
  // stored or removed meanwhile change only the pages still to come.
  auto after = std::make_shared<std::optional<Path>>();
  // A limit of zero would give an empty page with `last` false and never move `after`, so it is
  // raised to one.
  return ListPages([self = shared_from_this(), p = prefix.value_or(Path()), limit = std::max<size_t>(page_size, 1),
                    after]() -> Task<Result<ListPage>> {
    ListPage page = self->listed(p, *after, limit);
    if (!page.objects.empty()) *after = page.objects.back().location;
    co_return page;
  });
}

Task<Result<ListResult>> InMemory::list_with_delimiter(std::optional<Path> prefix) {
  Path p = prefix.value_or(Path());
  ListResult out;
  std::lock_guard lock(mu_);
  size_t skip = p.empty() ? 0 : p.as_str().size() + 1;
  for (auto it = objects_.lower_bound(p); it != objects_.end(); ++it) {
    const Path& loc = it->first;
    if (!loc.has_prefix(p)) {
      if (loc.as_str().compare(0, p.as_str().size(), p.as_str()) != 0) break;
      continue;
    }
    // An object at a non-empty prefix itself has no rest: skip is one past its length, and substr
    // would throw.
    if (loc == p) continue;
    std::string_view rest = std::string_view(loc.as_str()).substr(skip);
    size_t slash = rest.find('/');
    // Under "data", skip is 5: "data/db/a.bin" leaves "db/a.bin" and yields the directory
    // "data/db", while "data/a.bin" has no slash left and is listed as an object.
    if (slash == std::string_view::npos) {
      out.objects.push_back(meta_of(loc, it->second));
    } else {
      // The directory's segment is taken as stored: it is part of a path
      // this store holds, so it is one valid segment already.
      auto dir = p.child_stored(rest.substr(0, slash));
      if (!dir) continue;
      // Paths below one directory are adjacent in the map, so comparing with the last entry is
      // enough to drop duplicates.
      if (out.common_prefixes.empty() || out.common_prefixes.back() != dir.value())
        out.common_prefixes.push_back(std::move(dir).value());
    }
  }
  co_return out;
}

Task<Result<void>> InMemory::copy(const Path& from, const Path& to) {
  std::lock_guard lock(mu_);
  auto it = objects_.find(from);
  if (it == objects_.end()) co_return pv::Err(not_found_error(from));
  Entry e = it->second;
  e.modified = std::chrono::system_clock::now();
  e.e_tag = next_tag_++;
  objects_[to] = std::move(e);
  co_return Result<void>{};
}

Task<Result<void>> InMemory::copy_if_not_exists(const Path& from, const Path& to) {
  std::lock_guard lock(mu_);
  auto it = objects_.find(from);
  if (it == objects_.end()) co_return pv::Err(not_found_error(from));
  // This also refuses a copy onto itself, since the source is then found as the target.
  if (objects_.count(to))
    co_return pv::Err(Error::already_exists(to.as_str(), pv::BoxError::msg("Object already exists")));
  Entry e = it->second;
  e.e_tag = next_tag_++;
  objects_[to] = std::move(e);
  co_return Result<void>{};
}

Task<Result<void>> InMemory::rename_if_not_exists(const Path& from, const Path& to) {
  std::lock_guard lock(mu_);
  auto it = objects_.find(from);
  if (it == objects_.end()) co_return pv::Err(not_found_error(from));
  if (objects_.count(to))
    co_return pv::Err(Error::already_exists(to.as_str(), pv::BoxError::msg("Object already exists")));
  // Moved out before the erase, which destroys the node. The time and tag go along unchanged.
  Entry e = std::move(it->second);
  objects_.erase(it);
  objects_[to] = std::move(e);
  co_return Result<void>{};
}

}  // namespace pv::objectstore
