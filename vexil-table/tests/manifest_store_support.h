// Stores for manifest tests: a wrapper that records every read request, and
// a commit handler that records its calls and writes where it is told.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "pv/objectstore/memory.h"
#include "pv/objectstore/store.h"
#include "vexil_io/object_store.h"
#include "vexil_table/format/table.h"
#include "vexil_table/io/commit/commit_handler.h"
#include "vexil_table/io/commit/location.h"
#include "vexil_table/io/commit/naming.h"

namespace vexil_table::testing_support {

namespace os = pv::objectstore;
template <class T = void>
using Task = pv::runtime::Task<T>;

// Forwards the store calls to the wrapped store with the arguments as given; get_opts and head
// also record what was asked. Neither is a coroutine, so the record is made when the call is made,
// before the returned task is awaited, and a request that later fails still counts.
class CountingStore : public os::ObjectStore {
 public:
  explicit CountingStore(os::StorePtr inner) : inner_(std::move(inner)) {}

  // The bounds are copied from the request as they stand, so a range reaching past the object's
  // end is recorded uncut.
  struct Read {
    uint64_t start;
    uint64_t end;  // UINT64_MAX for a whole-object get
    friend bool operator==(const Read&, const Read&) = default;
  };
  std::vector<Read> reads() const {
    std::lock_guard g(mu_);
    return reads_;
  }
  size_t heads() const {
    std::lock_guard g(mu_);
    return heads_;
  }
  // Clears both tallies, so a test can set up its data first and then count just the requests that
  // follow.
  void reset() {
    std::lock_guard g(mu_);
    reads_.clear();
    heads_ = 0;
  }

  std::string display() const override { return "Counting(" + inner_->display() + ")"; }
  Task<os::Result<void>> put_opts(const os::Path& l, pv::Bytes d, os::PutOptions o) override {
    return inner_->put_opts(l, std::move(d), o);
  }
  Task<os::Result<std::unique_ptr<os::MultipartUpload>>> put_multipart(const os::Path& l) override {
    return inner_->put_multipart(l);
  }
  // The inner braces end the lock before the wrapped store is called, so that call does not run
  // under mu_.
  Task<os::Result<os::GetResult>> get_opts(const os::Path& l, os::GetOptions o) override {
    {
      std::lock_guard g(mu_);
      // A head request is tested first: it counts as a head even when it also carries a range, and
      // adds nothing to reads_.
      if (o.head) {
        ++heads_;
      } else if (o.range) {
        reads_.push_back({o.range->start, o.range->end});
      } else {
        reads_.push_back({0, UINT64_MAX});
      }
    }
    return inner_->get_opts(l, o);
  }
  // Goes to the wrapped store's own head, so if that store answers through its get_opts, the
  // request is still counted once here.
  Task<os::Result<os::ObjectMeta>> head(const os::Path& l) override {
    {
      std::lock_guard g(mu_);
      ++heads_;
    }
    return inner_->head(l);
  }
  Task<os::Result<void>> remove(const os::Path& l) override { return inner_->remove(l); }
  Task<os::Result<std::vector<os::ObjectMeta>>> list(std::optional<os::Path> p) override {
    return inner_->list(std::move(p));
  }
  Task<os::Result<os::ListResult>> list_with_delimiter(std::optional<os::Path> p) override {
    return inner_->list_with_delimiter(std::move(p));
  }
  Task<os::Result<void>> copy(const os::Path& a, const os::Path& b) override { return inner_->copy(a, b); }
  Task<os::Result<void>> copy_if_not_exists(const os::Path& a, const os::Path& b) override {
    return inner_->copy_if_not_exists(a, b);
  }

 private:
  os::StorePtr inner_;
  // Mutable so that the const accessors can lock it; it guards reads_ and heads_.
  mutable std::mutex mu_;
  std::vector<Read> reads_;
  size_t heads_ = 0;
};

// Wraps a plain store in the engine's type; just the inner store and the scheme are set, and other
// fields keep their defaults.
inline vexil_io::ObjectStorePtr engine_store(os::StorePtr inner, std::string scheme = "memory") {
  auto s = std::make_shared<vexil_io::ObjectStore>();
  s->inner = std::move(inner);
  s->scheme = std::move(scheme);
  return s;
}

// Writes the manifest at its version's path under the scheme it is given and
// records what it saw when called.
class RecordingHandler : public io::commit::CommitHandler {
 public:
  // A copy of the manifest's fields from the moment of the call, since the manifest itself is
  // passed by reference and may change afterwards.
  struct Call {
    uint64_t version = 0;
    uint64_t reader_flags = 0;
    uint64_t writer_flags = 0;
    format::u128 timestamp_nanos = 0;
    uint32_t max_fragment_id = 0;
    // Tells an absent index list from a given one; a list that is present but empty also counts as
    // true.
    bool had_indices = false;
    io::commit::ManifestNamingScheme scheme = io::commit::ManifestNamingScheme::V2;
    os::Path base;
  };
  // Mutable because commit is const; no lock guards it, so read it once the commit task has
  // finished.
  mutable std::vector<Call> calls;
  // When set, a commit is still recorded but ends in a conflict error, with the writer not called.
  bool conflict = false;

  void debug_fmt(pv::DebugWriter& w) const override { w.write("RecordingHandler"); }
  Task<vexil_core::Result<io::commit::ManifestLocation>> latest_location(os::Path,
                                                                         vexil_io::ObjectStorePtr) const override {
    return unsupported<io::commit::ManifestLocation>();
  }
  Task<vexil_core::Result<os::Path>> latest_path(os::Path, vexil_io::ObjectStorePtr) const override {
    return unsupported<os::Path>();
  }
  Task<vexil_core::Result<uint64_t>> latest_version(os::Path, vexil_io::ObjectStorePtr) const override {
    return unsupported<uint64_t>();
  }
  Task<vexil_core::Result<os::Path>> version_path(os::Path, uint64_t, os::StorePtr) const override {
    return unsupported<os::Path>();
  }
  Task<vexil_core::Result<io::commit::ManifestLocation>> version_location(os::Path, uint64_t,
                                                                          os::StorePtr) const override {
    return unsupported<io::commit::ManifestLocation>();
  }
  Task<vexil_core::Result<io::commit::ManifestPathStreamPtr>> list_manifest_paths(os::Path,
                                                                                  os::StorePtr) const override {
    return unsupported<io::commit::ManifestPathStreamPtr>();
  }
  Task<vexil_core::Status> delete_(os::Path) const override { return done(); }

  Task<io::commit::CommitResult<os::Path>> commit(format::Manifest& manifest, io::commit::IndexList indices,
                                                  os::Path base_path, vexil_io::ObjectStorePtr store,
                                                  io::commit::ManifestWriter writer,
                                                  io::commit::ManifestNamingScheme scheme) const override {
    // The task keeps bare pointers to this handler and the manifest, so both must outlive it; the
    // other arguments go into the task by value.
    return commit_impl(this, &manifest, std::move(indices), std::move(base_path), std::move(store), std::move(writer),
                       scheme);
  }

 private:
  template <class T>
  static Task<vexil_core::Result<T>> unsupported() {
    co_return pv::Err(vexil_core::error::not_supported_from_str("not offered by the recording handler"));
  }
  static Task<vexil_core::Status> done() { co_return vexil_core::Status(); }

  static Task<io::commit::CommitResult<os::Path>> commit_impl(const RecordingHandler* self, format::Manifest* manifest,
                                                              io::commit::IndexList indices, os::Path base,
                                                              vexil_io::ObjectStorePtr store,
                                                              io::commit::ManifestWriter writer,
                                                              io::commit::ManifestNamingScheme scheme) {
    using R = io::commit::CommitResult<os::Path>;
    // Recorded before the conflict check and the writer, so refused and failed commits appear too,
    // with the manifest's values as they were before the writer saw them. base is copied, not
    // moved, because the path below needs it.
    self->calls.push_back(Call{manifest->version, manifest->reader_feature_flags, manifest->writer_feature_flags,
                               manifest->timestamp_nanos, manifest->max_fragment_id, indices.has_value(), scheme,
                               base});
    if (self->conflict) co_return R(pv::Err(io::commit::CommitError::conflict()));
    os::Path path = io::commit::manifest_path(scheme, base, manifest->version);
    auto st = co_await writer(std::move(store), *manifest, std::move(indices), path);
    // A writer error is handed on as CommitError::other, which keeps it apart from a conflict; the
    // path is returned only after a successful write.
    if (!st) co_return R(pv::Err(io::commit::CommitError::other(std::move(st).error())));
    co_return path;
  }
};

}  // namespace vexil_table::testing_support
