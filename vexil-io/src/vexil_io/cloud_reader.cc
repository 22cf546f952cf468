/*
 * Serves whole-object and byte-range reads of a stored object, and its size, through a store's get
 * and head requests. Each read goes through download, which opens a response with get_with_retry
 * and then collects its body; a failed body starts over with a new request, while a request that
 * has used up its own attempts ends the read. The size is kept in a cell that is filled by the
 * constructor or by the first successful size() call, so later calls need no request.
 */
#include "vexil_io/cloud_reader.h"

#include <fmt/format.h>

#include "pv/tracing/in_span.h"
#include "pv/tracing/tracing.h"

namespace vexil_io {

namespace {
constexpr const char* kTarget = "vexil_io::object_reader";

// With the debug level off this returns an empty span. The fields are arguments, so the caller has
// already formatted them by then.
pv::tracing::Span debug_span(const char* name, std::vector<pv::tracing::Field> fields) {
  if (!pv::tracing::enabled(pv::tracing::Level::debug)) return {};
  return pv::tracing::Span::make(pv::tracing::Level::debug, kTarget, name, std::move(fields));
}

Task<os::Result<os::ObjectMeta>> head_with_retry(const os::StorePtr& store, const os::Path& path) {
  // Attempts follow one another without a pause. With kRequestAttempts at 4, the fourth error is
  // the one the caller sees.
  for (int attempt = 1;; ++attempt) {
    auto r = co_await store->head(path);
    if (r || attempt == CloudObjectReader::kRequestAttempts) co_return r;
  }
}

// An answer that holds other bytes than asked for is not asked again.
Task<os::Result<os::GetResult>> get_with_retry(const os::StorePtr& store, const os::Path& path, os::GetOptions opts) {
  for (int attempt = 1;; ++attempt) {
    // The options are passed anew on each turn, so a repeated request asks for the same range.
    auto r = co_await store->get_opts(path, opts);
    if (r || attempt == CloudObjectReader::kRequestAttempts || os::is_range_mismatch(r.error())) co_return r;
  }
}
}  // namespace

CloudObjectReader::CloudObjectReader(os::StorePtr object_store, os::Path path, size_t block_size,
                                     std::optional<size_t> known_size, size_t download_retry_count)
    : object_store_(std::move(object_store)),
      path_(std::move(path)),
      block_size_(block_size),
      download_retry_count_(download_retry_count) {
  // A size given here makes size() answer without a HEAD request.
  if (known_size) size_.set(*known_size);
}

std::string CloudObjectReader::debug() const { return pv::debug_string(*this); }

void CloudObjectReader::debug_fmt(pv::DebugWriter& w) const {
  // Looks at the cell without filling it, so printing a reader sends no request.
  const size_t* s = size_.get();
  w.record("CloudObjectReader")
      .field_with("object_store", [&](pv::DebugWriter& d) { d.write(object_store_->display()); })
      .field_with("path", [&](pv::DebugWriter& d) { d.write(path_.debug()); })
      .field_with("size",
                  [&](pv::DebugWriter& d) {
                    auto cell = d.tuple("OnceCell");
                    if (s) {
                      cell.item(*s);
                    } else {
                      cell.item_with([](pv::DebugWriter& u) { u.write("<uninit>"); });
                    }
                    cell.finish();
                  })
      .field("block_size", block_size_)
      .field("download_retry_count", download_retry_count_)
      .finish();
}

Task<os::Result<size_t>> CloudObjectReader::size() const {
  if (const size_t* s = size_.get()) co_return *s;
  // The closure holds its own copies of store and path, so the HEAD request does not reach back
  // into this object.
  auto store = object_store_;
  auto path = path_;
  auto init = [store, path]() -> Task<os::Result<size_t>> {
    auto m = co_await head_with_retry(store, path);
    if (!m) co_return pv::Err(std::move(m).error());
    co_return static_cast<size_t>(m.value().size);
  };
  auto v = co_await size_.get_or_try_init(std::move(init));
  if (!v) co_return pv::Err(std::move(v).error());
  co_return *v.value();
}

// The two retry layers multiply: with a download_retry_count_ of 2 the body is tried up to 3
// times, each behind up to 4 requests, so at most 12 requests go out.
Task<os::Result<pv::Bytes>> CloudObjectReader::download(std::optional<os::ByteRange> range) const {
  std::string what = range ? "range " + os::debug_range(*range) : std::string("read_all");
  size_t remaining = download_retry_count_;
  for (;;) {
    os::GetOptions opts;
    opts.range = range;
    auto got = co_await get_with_retry(object_store_, path_, opts);
    if (!got) co_return pv::Err(std::move(got).error());
    auto body = co_await got.value().bytes();
    // The length can be checked for a range alone, since read_all has no expected size to compare
    // with. A mismatch returns at once and uses none of the remaining retries.
    if (body && range && body.value().size() != range->size()) {
      // Other bytes than asked for: a wrong answer, not a slow one.
      co_return pv::Err(os::Error::generic(
          "CloudObjectReader",
          pv::BoxError::from(os::RangeMismatch(fmt::format("read of {} of object {}: expected {} bytes, got {}", what,
                                                           path_.as_str(), range->size(), body.value().size())))));
    }
    if (body) co_return body;
    // A count of 0 ends here after the first failed body, and the body's own error goes back to
    // the caller.
    if (remaining == 0) {
      PV_WARN(kTarget,
              "Failed to download {} from {} after {} attempts.  This may indicate that cloud storage is overloaded "
              "or your timeout settings are too restrictive.  Error details: {}",
              what, path_.as_str(), download_retry_count_, body.error().debug());
      co_return body;
    }
    PV_DEBUG(kTarget, "Retrying {} from {} (remaining retries: {}).  Error details: {}", what, path_.as_str(),
             remaining, body.error().debug());
    --remaining;
  }
}

// The download and its retries run inside the read's span.
Task<os::Result<pv::Bytes>> CloudObjectReader::read_range(size_t start, size_t end) const {
  return pv::tracing::in_span(
      debug_span("get_range", {pv::tracing::field("range", fmt::format("{}..{}", start, end))}),
      download(os::ByteRange{start, end}));
}

Task<os::Result<pv::Bytes>> CloudObjectReader::read_all() const {
  return pv::tracing::in_span(debug_span("get_all", {}), download(std::nullopt));
}

}  // namespace vexil_io
