// The commit-handler interface: how readers find a dataset's versions and
// how writers publish a new one.
//
// A dataset keeps one manifest per version under "_versions". A handler finds
// the newest version, names and lists the manifests, and makes a new
// version's manifest visible at one atomic point (a rename that succeeds only
// while the final name is free, or a conditional put into an external
// version table). Handlers are shared by a dataset handle and every commit of
// that dataset, and serve concurrent calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pv/base/debug.h"
#include "pv/objectstore/path.h"
#include "pv/objectstore/store.h"
#include "pv/runtime/runtime.h"
#include "vexil_core/error.h"
#include "vexil_io/object_store.h"
#include "vexil_table/format/index.h"
#include "vexil_table/format/table.h"
#include "vexil_table/io/commit/location.h"
#include "vexil_table/io/commit/naming.h"

namespace vexil_table::io::commit {

namespace os = pv::objectstore;
template <class T = void>
using Task = pv::runtime::Task<T>;

// The outcome of a failed commit.
struct CommitConflict {
  friend bool operator==(const CommitConflict&, const CommitConflict&) = default;
};
struct OtherError {
  vexil_core::Error error;
};

class CommitError {
 public:
  CommitError(CommitConflict c) : v_(c) {}
  CommitError(OtherError e) : v_(std::move(e)) {}
  static CommitError conflict() { return CommitError(CommitConflict{}); }
  static CommitError other(vexil_core::Error e) { return CommitError(OtherError{std::move(e)}); }

  bool is_conflict() const { return std::holds_alternative<CommitConflict>(v_); }
  // The engine error of an OtherError; null for a conflict.
  const vexil_core::Error* other_error() const {
    auto* o = std::get_if<OtherError>(&v_);
    return o ? &o->error : nullptr;
  }
  const std::variant<CommitConflict, OtherError>& value() const { return v_; }

  // "CommitConflict" or "OtherError(<engine error debug form>)".
  void debug_fmt(pv::DebugWriter& w) const;
  // The engine error a caller reports: a conflict becomes `CommitConflict`
  // of the given version, an OtherError its own error.
  vexil_core::Error into_engine_error(uint64_t version) &&;

 private:
  std::variant<CommitConflict, OtherError> v_;
};

template <class T>
using CommitResult = pv::Result<T, CommitError>;

using IndexList = std::optional<std::vector<format::IndexMetadata>>;

// Writes a complete manifest file at `path`. It may record positions in the
// manifest (the index section's). A handler calls it exactly once per commit,
// with the path the handler chose.
using ManifestWriter = std::function<Task<vexil_core::Status>(
    vexil_io::ObjectStorePtr store, format::Manifest& manifest, IndexList indices, os::Path path)>;

// Manifest paths of a dataset, in listing order; each item a path or an
// error.
class ManifestPathStream {
 public:
  virtual ~ManifestPathStream() = default;
  // The next item, or nullopt at the end.
  virtual Task<std::optional<vexil_core::Result<os::Path>>> next() = 0;
};
using ManifestPathStreamPtr = std::unique_ptr<ManifestPathStream>;

class CommitHandler {
 public:
  virtual ~CommitHandler() = default;

  // 0. The handler's debug text.
  virtual void debug_fmt(pv::DebugWriter& w) const = 0;

  // 1. Where the newest version's manifest lies.
  virtual Task<vexil_core::Result<ManifestLocation>> latest_location(os::Path base_path,
                                                                     vexil_io::ObjectStorePtr store) const;
  // 2. The newest version's manifest path.
  virtual Task<vexil_core::Result<os::Path>> latest_path(os::Path base_path, vexil_io::ObjectStorePtr store) const;
  // 3. The newest version number.
  virtual Task<vexil_core::Result<uint64_t>> latest_version(os::Path base_path, vexil_io::ObjectStorePtr store) const;
  // 4. The manifest path of one version.
  virtual Task<vexil_core::Result<os::Path>> version_path(os::Path base_path, uint64_t version,
                                                          os::StorePtr store) const;
  // 5. Where one version's manifest lies.
  virtual Task<vexil_core::Result<ManifestLocation>> version_location(os::Path base_path, uint64_t version,
                                                                      os::StorePtr store) const;
  // 6. Every manifest path under "_versions".
  virtual Task<vexil_core::Result<ManifestPathStreamPtr>> list_manifest_paths(os::Path base_path,
                                                                              os::StorePtr store) const;
  // 7. Publishes the manifest of `manifest.version`; the path it now lies at.
  virtual Task<CommitResult<os::Path>> commit(format::Manifest& manifest, IndexList indices, os::Path base_path,
                                              vexil_io::ObjectStorePtr store, ManifestWriter writer,
                                              ManifestNamingScheme naming_scheme) const = 0;
  // 8. Forgets the dataset's version records (the default keeps everything).
  virtual Task<vexil_core::Status> delete_(os::Path base_path) const;
};

using CommitHandlerPtr = std::shared_ptr<const CommitHandler>;

// The handler's operations under their module names, in the interface's
// order.
inline Task<vexil_core::Result<ManifestLocation>> commit_handler_latest_location(const CommitHandler& h,
                                                                                 os::Path base_path,
                                                                                 vexil_io::ObjectStorePtr store) {
  return h.latest_location(std::move(base_path), std::move(store));
}
inline Task<vexil_core::Result<os::Path>> commit_handler_latest_path(const CommitHandler& h, os::Path base_path,
                                                                     vexil_io::ObjectStorePtr store) {
  return h.latest_path(std::move(base_path), std::move(store));
}
inline Task<vexil_core::Result<uint64_t>> commit_handler_latest_version(const CommitHandler& h, os::Path base_path,
                                                                        vexil_io::ObjectStorePtr store) {
  return h.latest_version(std::move(base_path), std::move(store));
}
inline Task<vexil_core::Result<os::Path>> commit_handler_version_path(const CommitHandler& h, os::Path base_path,
                                                                      uint64_t version, os::StorePtr store) {
  return h.version_path(std::move(base_path), version, std::move(store));
}
inline Task<vexil_core::Result<ManifestLocation>> commit_handler_version_location(const CommitHandler& h,
                                                                                  os::Path base_path, uint64_t version,
                                                                                  os::StorePtr store) {
  return h.version_location(std::move(base_path), version, std::move(store));
}
inline Task<vexil_core::Result<ManifestPathStreamPtr>> commit_handler_list_manifests(const CommitHandler& h,
                                                                                     os::Path base_path,
                                                                                     os::StorePtr store) {
  return h.list_manifest_paths(std::move(base_path), std::move(store));
}
inline Task<CommitResult<os::Path>> commit_handler_commit(const CommitHandler& h, format::Manifest& manifest,
                                                          IndexList indices, os::Path base_path,
                                                          vexil_io::ObjectStorePtr store, ManifestWriter writer,
                                                          ManifestNamingScheme naming_scheme) {
  return h.commit(manifest, std::move(indices), std::move(base_path), std::move(store), std::move(writer),
                  naming_scheme);
}
inline Task<vexil_core::Status> commit_handler_delete(const CommitHandler& h, os::Path base_path) {
  return h.delete_(std::move(base_path));
}

// ---- the default operations, also called directly -------------------------------

// The newest version under base / "_versions": a direct directory read on
// local stores ("file"), else the store's listing (only the first 1,000
// names on a lexically ordered store whose newest name comes first).
Task<vexil_core::Result<ManifestLocation>> find_latest_location(os::Path base_path, vexil_io::ObjectStorePtr store);
// The direct directory read: nothing when no manifest is there.
vexil_core::Result<std::optional<ManifestLocation>> latest_location_local(const os::Path& base_path);
// A version's location without a listing: detached names need no request;
// else one HEAD decides between the V2 name (found) and the V1 name.
Task<vexil_core::Result<ManifestLocation>> default_version_location(os::Path base_path, uint64_t version,
                                                                    os::StorePtr store);
// Every "*.manifest" object under base / "_versions", in listing order.
Task<vexil_core::Result<ManifestPathStreamPtr>> list_manifest_paths(os::Path base_path, os::StorePtr store);

}  // namespace vexil_table::io::commit
