// The object-store interface shared by the local, in-memory and cloud stores.
//
// Every operation is a coroutine on the runtime; errors are values of
// pv::objectstore::Error. Stores are shared (std::shared_ptr) and serve
// concurrent operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "pv/base/bytes.h"
#include "pv/objectstore/error.h"
#include "pv/objectstore/path.h"
#include "pv/runtime/runtime.h"

namespace pv::objectstore {

template <class T = void>
using Task = pv::runtime::Task<T>;

using Timestamp = std::chrono::system_clock::time_point;

struct ObjectMeta {
  Path location;
  Timestamp last_modified;
  uint64_t size = 0;
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
};

struct ListResult {
  std::vector<Path> common_prefixes;
  std::vector<ObjectMeta> objects;
};

// A bounded byte range [start, end).
struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t size() const { return end > start ? end - start : 0; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};
// "start..end"
std::string debug_range(const ByteRange& r);

struct GetOptions {
  std::optional<ByteRange> range;
  bool head = false;
};

// The answer to a get: the metadata now, the body when asked for. Reading
// the body can fail on its own (a connection that breaks off).
class GetResult {
 public:
  using Body = std::function<Task<Result<pv::Bytes>>()>;
  GetResult(ObjectMeta meta, ByteRange range, Body body)
      : meta_(std::move(meta)), range_(range), body_(std::move(body)) {}
  const ObjectMeta& meta() const { return meta_; }
  const ByteRange& range() const { return range_; }
  // The whole body in one buffer. Call once.
  Task<Result<pv::Bytes>> bytes() { return body_(); }

 private:
  ObjectMeta meta_;
  ByteRange range_;
  Body body_;
};

enum class PutMode { Overwrite, Create };
struct PutOptions {
  PutMode mode = PutMode::Overwrite;
};

// An open multipart upload. Parts carry their number (0-based), so a part
// sent again replaces the earlier attempt and parts may arrive in any order;
// complete() joins them in number order.
class MultipartUpload {
 public:
  virtual ~MultipartUpload() = default;
  virtual Task<Result<void>> put_part(uint32_t part_number, pv::Bytes data) = 0;
  // A part whose first byte in the finished object is known to the caller
  // (every earlier part has its final size). Stores that assemble the
  // object in one place write it there at once; the default ignores the
  // position. One upload takes its parts either all with or all without
  // positions.
  virtual Task<Result<void>> put_part_at(uint32_t part_number, uint64_t offset, pv::Bytes data) {
    (void)offset;
    return put_part(part_number, std::move(data));
  }
  virtual Task<Result<void>> complete() = 0;
  virtual Task<Result<void>> abort() = 0;
  // Debug text, for diagnostics.
  virtual std::string debug() const { return "MultipartUpload"; }
};

// One page of a listing read page by page: its objects and whether pages
// follow.
struct ListPage {
  std::vector<ObjectMeta> objects;
  bool last = true;
};

// A listing read a page at a time: nothing is asked of the store before the
// first call of next_page, and each call asks only for the next page. A
// reader holds its store by reference: the store must outlive it.
class ListPages {
 public:
  using PageReader = std::function<Task<Result<ListPage>>()>;
  explicit ListPages(PageReader read) : read_(std::move(read)) {}
  // The next objects, in the listing's order: never none before the listing
  // has ended, none once it has. A failure ends the listing.
  Task<Result<std::vector<ObjectMeta>>> next_page();
  bool ended() const { return ended_; }

  // The pages of `inner`, each shown to `look` as it comes; an error from
  // `look` is the page's failure instead.
  using Look = std::function<Result<void>(const std::vector<ObjectMeta>&)>;
  static ListPages watched(ListPages inner, Look look);

 private:
  PageReader read_;
  bool ended_ = false;
};

class DeferredFlushes;

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  // Display text, for example "LocalFileSystem(file:///)".
  virtual std::string display() const = 0;
  // Debug text; the display text unless a store says more.
  virtual std::string debug() const { return display(); }

  virtual Task<Result<void>> put_opts(const Path& location, pv::Bytes data, PutOptions opts) = 0;
  // put_opts with the default options.
  virtual Task<Result<void>> put(const Path& location, pv::Bytes data);
  // Several puts with the default options, one outcome per object in the
  // order given. The default runs them side by side; a store of local files
  // whose flushes are deferred places every object under its name before
  // any of their flushes starts, so that none waits on the disk behind the
  // flush of another written just before it.
  virtual Task<std::vector<Result<void>>> put_many(std::vector<std::pair<Path, pv::Bytes>> objects);

  virtual Task<Result<std::unique_ptr<MultipartUpload>>> put_multipart(const Path& location) = 0;

  virtual Task<Result<GetResult>> get_opts(const Path& location, GetOptions opts) = 0;
  Task<Result<pv::Bytes>> get(const Path& location);
  // get_opts of the range, its body read.
  virtual Task<Result<pv::Bytes>> get_range(const Path& location, ByteRange range);
  // The bodies of several ranges of one object, in the order given. The
  // default reads them one after another; the first failure is returned.
  virtual Task<Result<std::vector<pv::Bytes>>> get_ranges(const Path& location, std::vector<ByteRange> ranges);

  virtual Task<Result<ObjectMeta>> head(const Path& location) = 0;

  virtual Task<Result<void>> remove(const Path& location) = 0;
  // Bulk delete: one outcome per path, in the order given. The default
  // deletes one at a time; stores with a batch call override it.
  virtual Task<std::vector<Result<Path>>> remove_many(std::vector<Path> locations);

  // Every object under the prefix (recursively), lexically ordered.
  virtual Task<Result<std::vector<ObjectMeta>>> list(std::optional<Path> prefix) = 0;
  // The objects `list` gives, read in pages of at most `page_size` objects
  // (at least 1). The default reads the whole listing as one page.
  virtual ListPages list_paged(std::optional<Path> prefix, size_t page_size);
  // Objects whose location text is greater than `offset`.
  virtual Task<Result<std::vector<ObjectMeta>>> list_with_offset(std::optional<Path> prefix, Path offset);
  // One level below the prefix: sub-directory prefixes and objects.
  virtual Task<Result<ListResult>> list_with_delimiter(std::optional<Path> prefix) = 0;

  virtual Task<Result<void>> copy(const Path& from, const Path& to) = 0;
  // Fails with AlreadyExists when `to` exists; atomic against racing writers.
  virtual Task<Result<void>> copy_if_not_exists(const Path& from, const Path& to) = 0;
  virtual Task<Result<void>> rename(const Path& from, const Path& to);
  virtual Task<Result<void>> rename_if_not_exists(const Path& from, const Path& to);
  // rename_if_not_exists, and on a store of local files the flush of the
  // directory of `to` to the disk, in one trip to the blocking pool: the
  // outcome of that flush, or none where the store does not flush it (the
  // caller then flushes it itself where it must).
  virtual Task<Result<std::optional<std::error_code>>> rename_if_not_exists_and_sync(const Path& from, const Path& to);

  // A view of this store whose puts and uploads do not wait for their bytes
  // to reach the disk but leave that to `flushes`, which makes them all
  // durable at once when it is flushed (see local.h). None when the store
  // has no such view: its writes are as durable as it makes them when they
  // return.
  virtual std::shared_ptr<ObjectStore> deferring_flushes(std::shared_ptr<DeferredFlushes> flushes) const;
};

using StorePtr = std::shared_ptr<ObjectStore>;

// Helpers for stores.
// A body that is already in memory.
Task<Result<pv::Bytes>> ready_body(pv::Bytes b);
Task<Result<pv::Bytes>> ready_error(Error e);
Error not_found_error(const Path& p);
// The result of a GET whose answer body is already read: checks the asked
// range against the object's size; a body that broke is reported when read.
Result<GetResult> get_result_from_answer(const char* store, const Path& location, ObjectMeta meta,
                                         const GetOptions& opts, std::string body,
                                         std::optional<std::string> body_error);
bool is_not_found(const Error& e);

}  // namespace pv::objectstore
