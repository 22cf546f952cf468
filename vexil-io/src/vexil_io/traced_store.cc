#include "vexil_io/traced_store.h"

#include <typeinfo>
#include <utility>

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

// One operation of the store: its span is opened when the task is first
// awaited, so that its parent is the span current then, and the call into
// the wrapped store runs inside it. The arguments are kept once, in the
// task; the span's fields are formatted from them only when DEBUG is on.
template <class MakeSpan, class Call, class... Args>
auto instrumented(MakeSpan make_span, Call call, Args... args) -> decltype(call(args...)) {
  Span s = make_span(std::as_const(args)...);
  if (s.is_none()) co_return co_await call(args...);
  co_return co_await pv::tracing::in_span(std::move(s), deferred([&] { return call(args...); }));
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
  // A part is handed to the wrapped upload at once, outside any span, as
  // it would be without tracing (a store may start writing it then); what
  // is left of it runs inside the upload's span. The part's task does not
  // need this wrapper to outlive it.
  Task<os::Result<void>> put_part(uint32_t part_number, pv::Bytes data) override {
    return in_write_span(target_->put_part(part_number, std::move(data)));
  }
  Task<os::Result<void>> put_part_at(uint32_t part_number, uint64_t offset, pv::Bytes data) override {
    return in_write_span(target_->put_part_at(part_number, offset, std::move(data)));
  }
  Task<os::Result<void>> complete() override {
    return instrumented([this] { return span("complete", [this] {
                                   return std::vector<Field>{{"self", debug()}};
                                 }); },
                        [this] { return target_->complete(); });
  }
  Task<os::Result<void>> abort() override {
    return instrumented([this] { return span("abort", [this] {
                                   return std::vector<Field>{{"self", debug()}};
                                 }); },
                        [this] { return target_->abort(); });
  }
  Task<os::Result<void>> in_write_span(Task<os::Result<void>> part) const {
    // Entered for each step of the part rather than held across its waits,
    // so that other work run meanwhile on the same thread is not taken
    // for the part's.
    return pv::tracing::in_span(write_span_, std::move(part));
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
  return instrumented(
      [](const os::Path& l, const pv::Bytes&) {
        return span("put", [&] { return std::vector<Field>{{"location", l.debug()}}; });
      },
      [this](os::Path& l, pv::Bytes& d) { return target_->put(l, std::move(d)); }, location, std::move(data));
}

Task<std::vector<os::Result<void>>> TracedObjectStore::put_many(std::vector<std::pair<os::Path, pv::Bytes>> objects) {
  if (typeid(*this) != typeid(TracedObjectStore) || pv::tracing::enabled(Level::debug))
    return os::ObjectStore::put_many(std::move(objects));
  return target_->put_many(std::move(objects));
}

Task<os::Result<void>> TracedObjectStore::put_opts(const os::Path& location, pv::Bytes data, os::PutOptions opts) {
  return instrumented(
      [](const os::Path& l, const pv::Bytes&, const os::PutOptions& o) {
        return span("put_opts", [&] {
          return std::vector<Field>{{"location", l.debug()}, {"opts", put_options_text(o)}};
        });
      },
      [this](os::Path& l, pv::Bytes& d, os::PutOptions& o) { return target_->put_opts(l, std::move(d), o); }, location,
      std::move(data), opts);
}

namespace {
// The start of an upload, with its own copy of the location: the task may
// be awaited after the caller's path is gone.
Task<os::Result<std::unique_ptr<os::MultipartUpload>>> traced_upload_start(os::StorePtr target, os::Path location) {
  auto r = co_await target->put_multipart(location);
  if (!r) co_return r;
  Span s = span("put_multipart_opts", [] { return std::vector<Field>{}; });
  std::unique_ptr<os::MultipartUpload> up = std::make_unique<TracedMultipartUpload>(s, std::move(r).value());
  co_return up;
}
}  // namespace

Task<os::Result<std::unique_ptr<os::MultipartUpload>>> TracedObjectStore::put_multipart(const os::Path& location) {
  return traced_upload_start(target_, location);
}

Task<os::Result<os::GetResult>> TracedObjectStore::get_opts(const os::Path& location, os::GetOptions opts) {
  return instrumented(
      [](const os::Path& l, const os::GetOptions&) {
        return span("get_opts", [&] { return std::vector<Field>{{"location", l.debug()}}; });
      },
      [this](os::Path& l, os::GetOptions& o) { return target_->get_opts(l, o); }, location, opts);
}

Task<os::Result<pv::Bytes>> TracedObjectStore::get_range(const os::Path& location, os::ByteRange range) {
  return instrumented(
      [](const os::Path& l, const os::ByteRange& r) {
        return span("get_range", [&] {
          return std::vector<Field>{{"location", l.debug()}, {"range", os::debug_range(r)}};
        });
      },
      [this](os::Path& l, os::ByteRange& r) { return target_->get_range(l, r); }, location, range);
}

Task<os::Result<std::vector<pv::Bytes>>> TracedObjectStore::get_ranges(const os::Path& location,
                                                                       std::vector<os::ByteRange> ranges) {
  return instrumented(
      [](const os::Path& l, const std::vector<os::ByteRange>&) {
        return span("get_ranges", [&] { return std::vector<Field>{{"location", l.debug()}}; });
      },
      [this](os::Path& l, std::vector<os::ByteRange>& r) { return target_->get_ranges(l, std::move(r)); }, location,
      std::move(ranges));
}

Task<os::Result<os::ObjectMeta>> TracedObjectStore::head(const os::Path& location) {
  return instrumented(
      [](const os::Path& l) { return span("head", [&] {
                                return std::vector<Field>{{"location", l.debug()}};
                              }); },
      [this](os::Path& l) { return target_->head(l); }, location);
}

Task<os::Result<void>> TracedObjectStore::remove(const os::Path& location) {
  return instrumented(
      [](const os::Path& l) { return span("delete", [&] {
                                return std::vector<Field>{{"location", l.debug()}};
                              }); },
      [this](os::Path& l) { return target_->remove(l); }, location);
}

// The span of a bulk delete or a listing covers the making of its task
// only: the wrapped store's call is made inside it, the deletions and the
// listing itself run when the task is awaited, outside it.
Task<std::vector<os::Result<os::Path>>> TracedObjectStore::remove_many(std::vector<os::Path> locations) {
  Span s = span("delete_stream", [] { return std::vector<Field>{}; });
  if (s.is_none()) return target_->remove_many(std::move(locations));
  const auto entered = s.enter();
  return target_->remove_many(std::move(locations));
}

Task<os::Result<std::vector<os::ObjectMeta>>> TracedObjectStore::list(std::optional<os::Path> prefix) {
  Span s = span("list", [&] { return std::vector<Field>{{"prefix", prefix_text(prefix)}}; });
  if (s.is_none()) return target_->list(std::move(prefix));
  const auto entered = s.enter();
  return target_->list(std::move(prefix));
}

os::ListPages TracedObjectStore::list_paged(std::optional<os::Path> prefix, size_t page_size) {
  Span s = span("list", [&] { return std::vector<Field>{{"prefix", prefix_text(prefix)}}; });
  if (s.is_none()) return target_->list_paged(std::move(prefix), page_size);
  const auto entered = s.enter();
  return target_->list_paged(std::move(prefix), page_size);
}

Task<os::Result<os::ListResult>> TracedObjectStore::list_with_delimiter(std::optional<os::Path> prefix) {
  return instrumented(
      [](const std::optional<os::Path>& p) {
        return span("list_with_delimiter", [&] { return std::vector<Field>{{"prefix", prefix_text(p)}}; });
      },
      [this](std::optional<os::Path>& p) { return target_->list_with_delimiter(std::move(p)); }, std::move(prefix));
}

namespace {
// The span of an operation from one object to another.
Span from_to_span(const char* name, const os::Path& from, const os::Path& to) {
  return span(name, [&] { return std::vector<Field>{{"from", from.debug()}, {"to", to.debug()}}; });
}
}  // namespace

Task<os::Result<void>> TracedObjectStore::copy(const os::Path& from, const os::Path& to) {
  return instrumented([](const os::Path& f, const os::Path& t) { return from_to_span("copy", f, t); },
                      [this](os::Path& f, os::Path& t) { return target_->copy(f, t); }, from, to);
}

Task<os::Result<void>> TracedObjectStore::copy_if_not_exists(const os::Path& from, const os::Path& to) {
  return instrumented([](const os::Path& f, const os::Path& t) { return from_to_span("copy_if_not_exists", f, t); },
                      [this](os::Path& f, os::Path& t) { return target_->copy_if_not_exists(f, t); }, from, to);
}

Task<os::Result<void>> TracedObjectStore::rename(const os::Path& from, const os::Path& to) {
  return instrumented([](const os::Path& f, const os::Path& t) { return from_to_span("rename", f, t); },
                      [this](os::Path& f, os::Path& t) { return target_->rename(f, t); }, from, to);
}

// Forwarded whole to the wrapped store, whose rename is atomic: a copy then
// a delete would report a failed delete as a failed rename after the copy
// was already published, and a commit taken for failed but visible would
// be made again by its caller.
Task<os::Result<void>> TracedObjectStore::rename_if_not_exists(const os::Path& from, const os::Path& to) {
  return instrumented([](const os::Path& f, const os::Path& t) { return from_to_span("rename_if_not_exists", f, t); },
                      [this](os::Path& f, os::Path& t) { return target_->rename_if_not_exists(f, t); }, from, to);
}

Task<os::Result<std::optional<std::error_code>>> TracedObjectStore::rename_if_not_exists_and_sync(const os::Path& from,
                                                                                                  const os::Path& to) {
  // A store made from this one that does more in its renames (stops them,
  // counts them) does it in rename_if_not_exists: it is called, and the
  // directory left to the caller.
  if (typeid(*this) != typeid(TracedObjectStore)) return os::ObjectStore::rename_if_not_exists_and_sync(from, to);
  return instrumented([](const os::Path& f, const os::Path& t) { return from_to_span("rename_if_not_exists", f, t); },
                      [this](os::Path& f, os::Path& t) { return target_->rename_if_not_exists_and_sync(f, t); }, from,
                      to);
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
