#include "vexil_io/traced_store.h"

#include <typeinfo>

#include <fmt/format.h>

#include "pv/base/debug.h"
#include "pv/tracing/in_span.h"
#include "pv/tracing/tracing.h"

namespace vexil_io::object_store::tracing {

namespace {
using pv::tracing::Field;
using pv::tracing::Level;
using pv::tracing::Span;

// An empty span unless DEBUG is on; fields are only formatted then. Each
// call handed to the wrapped store runs inside its span, so that the
// store's own spans and events sit inside it.
template <class F>
Span span(const char* name, F fields) {
  if (!pv::tracing::enabled(Level::debug)) return {};
  return Span::make(Level::debug, kTarget, name, fields());
}

// The call made once the task runs, so that everything it does, its own
// spans included, happens inside the span the task is run in.
template <class F>
auto deferred(F call) -> decltype(call()) {
  co_return co_await call();
}

std::string prefix_text(const std::optional<os::Path>& p) { return p ? "Some(" + p->debug() + ")" : "None"; }

std::string put_mode_text(os::PutMode m) { return m == os::PutMode::Create ? "Create" : "Overwrite"; }

// The debug text of the put options.
std::string put_options_text(const os::PutOptions& o) {
  std::string out;
  pv::DebugWriter w(out);
  w.record("PutOptions").field_with("mode", [&](pv::DebugWriter& f) { f.write(put_mode_text(o.mode)); }).finish();
  return out;
}

std::string span_text(const Span& s) {
  if (s.is_none()) return "Span { none: true }";
  const auto* d = s.data();
  return fmt::format("Span {{ name: \"{}\", level: Level({}), target: \"{}\" }}", d->name,
                     pv::tracing::level_name(d->level), d->target);
}

class TracedMultipartUpload : public os::MultipartUpload {
 public:
  TracedMultipartUpload(Span write_span, std::unique_ptr<os::MultipartUpload> target)
      : write_span_(std::move(write_span)), target_(std::move(target)) {}
  Task<os::Result<void>> put_part(uint32_t part_number, pv::Bytes data) override {
    Span s = write_span_;
    if (s.is_none()) return target_->put_part(part_number, std::move(data));
    return pv::tracing::in_span(std::move(s), deferred([this, part_number, data = std::move(data)]() mutable {
                                  return target_->put_part(part_number, std::move(data));
                                }));
  }
  Task<os::Result<void>> put_part_at(uint32_t part_number, uint64_t offset, pv::Bytes data) override {
    Span s = write_span_;
    if (s.is_none()) return target_->put_part_at(part_number, offset, std::move(data));
    return pv::tracing::in_span(std::move(s), deferred([this, part_number, offset, data = std::move(data)]() mutable {
                                  return target_->put_part_at(part_number, offset, std::move(data));
                                }));
  }
  Task<os::Result<void>> complete() override {
    Span s = span("complete", [this] { return std::vector<Field>{{"self", debug()}}; });
    if (s.is_none()) return target_->complete();
    return pv::tracing::in_span(std::move(s), deferred([this]() mutable { return target_->complete(); }));
  }
  Task<os::Result<void>> abort() override {
    Span s = span("abort", [this] { return std::vector<Field>{{"self", debug()}}; });
    if (s.is_none()) return target_->abort();
    return pv::tracing::in_span(std::move(s), deferred([this]() mutable { return target_->abort(); }));
  }
  std::string debug() const override {
    return "TracedMultipartUpload { write_span: " + span_text(write_span_) + ", target: " + target_->debug() + " }";
  }

 private:
  Span write_span_;
  std::unique_ptr<os::MultipartUpload> target_;
};
}  // namespace

os::StorePtr wrap_traced(os::StorePtr store) { return std::make_shared<TracedObjectStore>(std::move(store)); }

Task<os::Result<void>> TracedObjectStore::put(const os::Path& location, pv::Bytes data) {
  Span s = span("put", [&] { return std::vector<Field>{{"location", location.debug()}}; });
  if (s.is_none()) return target_->put(location, std::move(data));
  return pv::tracing::in_span(std::move(s), deferred([this, location, data = std::move(data)]() mutable {
                                return target_->put(location, std::move(data));
                              }));
}

Task<os::Result<void>> TracedObjectStore::put_opts(const os::Path& location, pv::Bytes data, os::PutOptions opts) {
  Span s = span("put_opts", [&] {
    return std::vector<Field>{{"location", location.debug()}, {"opts", put_options_text(opts)}};
  });
  if (s.is_none()) return target_->put_opts(location, std::move(data), opts);
  return pv::tracing::in_span(std::move(s), deferred([this, location, data = std::move(data), opts]() mutable {
                                return target_->put_opts(location, std::move(data), opts);
                              }));
}

Task<os::Result<std::unique_ptr<os::MultipartUpload>>> TracedObjectStore::put_multipart(const os::Path& location) {
  auto r = co_await target_->put_multipart(location);
  if (!r) co_return r;
  Span s = span("put_multipart_opts", [] { return std::vector<Field>{}; });
  std::unique_ptr<os::MultipartUpload> up = std::make_unique<TracedMultipartUpload>(s, std::move(r).value());
  co_return up;
}

Task<os::Result<os::GetResult>> TracedObjectStore::get_opts(const os::Path& location, os::GetOptions opts) {
  Span s = span("get_opts", [&] { return std::vector<Field>{{"location", location.debug()}}; });
  if (s.is_none()) return target_->get_opts(location, opts);
  return pv::tracing::in_span(std::move(s),
                              deferred([this, location, opts]() mutable { return target_->get_opts(location, opts); }));
}

Task<os::Result<pv::Bytes>> TracedObjectStore::get_range(const os::Path& location, os::ByteRange range) {
  Span s = span("get_range", [&] {
    return std::vector<Field>{{"location", location.debug()}, {"range", os::debug_range(range)}};
  });
  if (s.is_none()) return target_->get_range(location, range);
  return pv::tracing::in_span(
      std::move(s), deferred([this, location, range]() mutable { return target_->get_range(location, range); }));
}

Task<os::Result<std::vector<pv::Bytes>>> TracedObjectStore::get_ranges(const os::Path& location,
                                                                       std::vector<os::ByteRange> ranges) {
  Span s = span("get_ranges", [&] { return std::vector<Field>{{"location", location.debug()}}; });
  if (s.is_none()) return target_->get_ranges(location, std::move(ranges));
  return pv::tracing::in_span(std::move(s), deferred([this, location, ranges = std::move(ranges)]() mutable {
                                return target_->get_ranges(location, std::move(ranges));
                              }));
}

Task<os::Result<os::ObjectMeta>> TracedObjectStore::head(const os::Path& location) {
  Span s = span("head", [&] { return std::vector<Field>{{"location", location.debug()}}; });
  if (s.is_none()) return target_->head(location);
  return pv::tracing::in_span(std::move(s), deferred([this, location]() mutable { return target_->head(location); }));
}

Task<os::Result<void>> TracedObjectStore::remove(const os::Path& location) {
  Span s = span("delete", [&] { return std::vector<Field>{{"location", location.debug()}}; });
  if (s.is_none()) return target_->remove(location);
  return pv::tracing::in_span(std::move(s), deferred([this, location]() mutable { return target_->remove(location); }));
}

Task<std::vector<os::Result<os::Path>>> TracedObjectStore::remove_many(std::vector<os::Path> locations) {
  Span s = span("delete_stream", [] { return std::vector<Field>{}; });
  if (s.is_none()) return target_->remove_many(std::move(locations));
  return pv::tracing::in_span(std::move(s), deferred([this, locations = std::move(locations)]() mutable {
                                return target_->remove_many(std::move(locations));
                              }));
}

Task<os::Result<std::vector<os::ObjectMeta>>> TracedObjectStore::list(std::optional<os::Path> prefix) {
  // The span covers the making of the listing, not the reading of it.
  {
    Span s = span("list", [&] { return std::vector<Field>{{"prefix", prefix_text(prefix)}}; });
  }
  co_return co_await target_->list(std::move(prefix));
}

os::ListPages TracedObjectStore::list_paged(std::optional<os::Path> prefix, size_t page_size) {
  {
    Span s = span("list", [&] { return std::vector<Field>{{"prefix", prefix_text(prefix)}}; });
  }
  return target_->list_paged(std::move(prefix), page_size);
}

Task<os::Result<os::ListResult>> TracedObjectStore::list_with_delimiter(std::optional<os::Path> prefix) {
  Span s = span("list_with_delimiter", [&] { return std::vector<Field>{{"prefix", prefix_text(prefix)}}; });
  if (s.is_none()) return target_->list_with_delimiter(std::move(prefix));
  return pv::tracing::in_span(std::move(s), deferred([this, prefix = std::move(prefix)]() mutable {
                                return target_->list_with_delimiter(std::move(prefix));
                              }));
}

Task<os::Result<void>> TracedObjectStore::copy(const os::Path& from, const os::Path& to) {
  Span s = span("copy", [&] { return std::vector<Field>{{"from", from.debug()}, {"to", to.debug()}}; });
  if (s.is_none()) return target_->copy(from, to);
  return pv::tracing::in_span(std::move(s), deferred([this, from, to]() mutable { return target_->copy(from, to); }));
}

Task<os::Result<void>> TracedObjectStore::copy_if_not_exists(const os::Path& from, const os::Path& to) {
  Span s = span("copy_if_not_exists", [&] { return std::vector<Field>{{"from", from.debug()}, {"to", to.debug()}}; });
  if (s.is_none()) return target_->copy_if_not_exists(from, to);
  return pv::tracing::in_span(std::move(s),
                              deferred([this, from, to]() mutable { return target_->copy_if_not_exists(from, to); }));
}

Task<os::Result<void>> TracedObjectStore::rename(const os::Path& from, const os::Path& to) {
  Span s = span("rename", [&] { return std::vector<Field>{{"from", from.debug()}, {"to", to.debug()}}; });
  if (s.is_none()) return target_->rename(from, to);
  return pv::tracing::in_span(std::move(s), deferred([this, from, to]() mutable { return target_->rename(from, to); }));
}

// Forwarded whole to the wrapped store, whose rename is atomic: a copy then
// a delete would report a failed delete as a failed rename after the copy
// was already published, and a commit taken for failed but visible would
// be made again by its caller.
Task<os::Result<void>> TracedObjectStore::rename_if_not_exists(const os::Path& from, const os::Path& to) {
  Span s = span("rename_if_not_exists", [&] { return std::vector<Field>{{"from", from.debug()}, {"to", to.debug()}}; });
  if (s.is_none()) return target_->rename_if_not_exists(from, to);
  return pv::tracing::in_span(std::move(s),
                              deferred([this, from, to]() mutable { return target_->rename_if_not_exists(from, to); }));
}

Task<os::Result<std::optional<std::error_code>>> TracedObjectStore::rename_if_not_exists_and_sync(
    const os::Path& from, const os::Path& to) {
  // A store made from this one that does more in its renames (stops them,
  // counts them) does it in rename_if_not_exists: it is called, and the
  // directory left to the caller.
  if (typeid(*this) != typeid(TracedObjectStore)) return os::ObjectStore::rename_if_not_exists_and_sync(from, to);
  Span s = span("rename_if_not_exists", [&] { return std::vector<Field>{{"from", from.debug()}, {"to", to.debug()}}; });
  if (s.is_none()) return target_->rename_if_not_exists_and_sync(from, to);
  return pv::tracing::in_span(std::move(s), deferred([this, from, to]() mutable {
                                return target_->rename_if_not_exists_and_sync(from, to);
                              }));
}

os::StorePtr TracedObjectStore::deferring_flushes(std::shared_ptr<os::DeferredFlushes> flushes) const {
  // A store made from this one that does more in its writes (stops them,
  // counts them) has no view of the target's unless it makes its own: the
  // view would write past it.
  if (typeid(*this) != typeid(TracedObjectStore)) return nullptr;
  auto view = target_->deferring_flushes(std::move(flushes));
  return view ? wrap_traced(std::move(view)) : nullptr;
}

}  // namespace vexil_io::object_store::tracing
