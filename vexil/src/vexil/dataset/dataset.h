// The dataset handle: one version of one dataset, with the store holding its
// files, the commit handler that finds and publishes its versions, the
// manifest of that version and the caches shared with every handle opened
// or copied from the same session.
//
// A handle is cheap to copy: the store, handler, manifest and session are
// shared. Copies are independent handles on the same version; moving one to
// the newest version (`checkout_latest`) leaves the others where they were.
// Handles are opened with `DatasetBuilder` (builder.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pv/base/debug.h"
#include "pv/objectstore/path.h"
#include "pv/runtime/runtime.h"
#include "vexil/dataset/refs.h"
#include "vexil_core/cache.h"
#include "vexil_core/error.h"
#include "vexil_io/object_store.h"
#include "vexil_table/format/index.h"
#include "vexil_table/format/table.h"
#include "vexil_table/io/commit/commit_handler.h"
#include "vexil_table/io/commit/location.h"
#include "vexil_table/io/commit/naming.h"

namespace pv::columnar {
class RecordBatch;
}  // namespace pv::columnar

namespace vexil::dataset {

class OpenedFiles;
namespace take {
struct ProjectionSpec;
}  // namespace take

}  // namespace vexil::dataset

namespace vexil::index {
class IndexCache;
}  // namespace vexil::index

namespace vexil::dataset {

namespace os = pv::objectstore;
using vexil_table::format::Manifest;
using vexil_table::io::commit::CommitHandlerPtr;
using vexil_table::io::commit::ManifestLocation;
using vexil_table::io::commit::ManifestNamingScheme;
template <class T = void>
using Task = pv::runtime::Task<T>;

inline constexpr size_t kDefaultIndexCacheSize = 256;
inline constexpr size_t kDefaultMetadataCacheSize = 256;
// Reader feature flags up to this value are understood by this build.
inline constexpr uint64_t kMaxReaderFeatureFlags = 15;
inline constexpr std::string_view kBlobsDir = "_blobs";

// Extra index kinds registered with a session, by name.
class IndexExtension {
 public:
  virtual ~IndexExtension() = default;
  virtual std::string name() const = 0;
};

// The bytes a session's index caches may hold, besides their entry counts.
// The setting VEXIL_INDEX_CACHE_BYTES (a byte count; 0: no byte bound)
// replaces the default for sessions made after. The file-metadata cache is
// bounded by its entry count alone.
struct CacheBudgets {
  static constexpr uint64_t kDefaultIndexBytes = uint64_t(1) << 30;
  // Opened indexes, the versions' index lists and their lookups.
  uint64_t index_bytes = kDefaultIndexBytes;

  // The defaults, with the settings applied.
  static CacheBudgets from_settings();
};

// The caches a dataset's handles share. Opening fills nothing; readers and
// index loaders fill them on demand.
class Session {
 public:
  Session() : Session(kDefaultIndexCacheSize, kDefaultMetadataCacheSize) {}
  Session(size_t index_cache_size, size_t metadata_cache_size,
          CacheBudgets budgets = CacheBudgets::from_settings());
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opened indexes, keyed by index path and value type.
  const vexil_core::cache::FileMetadataCache& index_cache() const { return index_cache_; }
  // Parsed file metadata (transactions, deletion vectors, row-id sequences …).
  const vexil_core::cache::FileMetadataCache& file_metadata_cache() const { return file_metadata_cache_; }
  size_t index_cache_capacity() const { return index_cache_capacity_; }
  size_t metadata_cache_capacity() const { return metadata_cache_capacity_; }
  const CacheBudgets& budgets() const { return budgets_; }
  // Opened scalar and vector indexes, index lists and their lookups, made
  // with this session's index-cache capacity and byte budget and shared by
  // every handle of the session (vexil/index/cache.h).
  vexil::index::IndexCache& indexes() const { return *indexes_; }

  void register_index_extension(std::string name, std::shared_ptr<const IndexExtension> extension);
  std::shared_ptr<const IndexExtension> index_extension(const std::string& name) const;
  size_t index_extension_count() const;

  // Entries held by both caches and their deep size in bytes.
  size_t cached_entries() const;
  size_t deep_size() const;

  void debug_fmt(pv::DebugWriter& w) const;

 private:
  size_t index_cache_capacity_;
  size_t metadata_cache_capacity_;
  CacheBudgets budgets_;
  vexil_core::cache::FileMetadataCache index_cache_;
  vexil_core::cache::FileMetadataCache file_metadata_cache_;
  std::unique_ptr<vexil::index::IndexCache> indexes_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const IndexExtension>> index_extensions_;
};
using SessionPtr = std::shared_ptr<Session>;

SessionPtr new_session(size_t index_cache_size = kDefaultIndexCacheSize,
                       size_t metadata_cache_size = kDefaultMetadataCacheSize);

// One value made on first use for a version and shared by every copy of
// the handle at that version (the scanners' dataset source); a handle moved
// to another manifest or session starts a new slot.
// Every query over the handle reads it: once kept, the value is read
// without a lock.
class VersionSlot {
 public:
  // The value kept, or null.
  std::shared_ptr<const void> get() const;
  // The value kept, with no hold of its own (valid while the slot lives),
  // or null: a read that writes nothing.
  const void* find() const { return kept_.load(std::memory_order_acquire) ? value_.get() : nullptr; }
  // Keeps `value` unless a value is there already; the value kept.
  std::shared_ptr<const void> put(std::shared_ptr<const void> value);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const void> value_;
  // Set once value_ is kept; value_ never changes after.
  std::atomic<bool> kept_{false};
};

// A version reference: a number or a tag name.
struct Ref {
  std::variant<uint64_t, std::string> value;
  static Ref version(uint64_t v) { return Ref{v}; }
  static Ref tag(std::string name) { return Ref{std::move(name)}; }
  const uint64_t* as_version() const { return std::get_if<uint64_t>(&value); }
  const std::string* as_tag() const { return std::get_if<std::string>(&value); }
  void debug_fmt(pv::DebugWriter& w) const;
};

class Dataset {
 public:
  Dataset() = default;
  // Assembles a handle; never fails. The tag store is made over the same
  // store, handler and a copy of `base`.
  Dataset(vexil_io::ObjectStorePtr object_store, os::Path base, std::string uri,
          std::shared_ptr<const Manifest> manifest, os::Path manifest_file, SessionPtr session,
          CommitHandlerPtr commit_handler, ManifestNamingScheme naming_scheme);

  const vexil_io::ObjectStorePtr& object_store() const { return object_store_; }
  const CommitHandlerPtr& commit_handler() const { return commit_handler_; }
  // The location exactly as the caller gave it.
  const std::string& uri() const { return uri_; }
  // The dataset's root inside the store.
  const os::Path& base() const { return base_; }
  const Manifest& manifest() const { return *manifest_; }
  const std::shared_ptr<const Manifest>& manifest_ptr() const { return manifest_; }
  const os::Path& manifest_file() const { return manifest_file_; }
  // Version, path and naming scheme of this version's manifest file (the
  // size is not kept).
  ManifestLocation manifest_location() const;
  ManifestNamingScheme manifest_naming_scheme() const { return naming_scheme_; }
  const SessionPtr& session() const { return session_; }
  const refs::Tags& tags() const { return tags_; }
  // The data files this version has opened, shared by its copies; a new
  // manifest (another version) starts a new set. Null on a default handle.
  const std::shared_ptr<OpenedFiles>& opened_files() const { return opened_files_; }
  // What the scanners of this version share, made on first use; null on a
  // default handle and on copies made by `without_scan_slot`.
  const std::shared_ptr<VersionSlot>& scan_slot() const { return scan_slot_; }
  // A copy of this handle without the scan slot, for the values the slot
  // keeps (a value holding a handle with the slot would keep itself alive).
  Dataset without_scan_slot() const;

  uint64_t version() const { return manifest_->version; }
  // Whether this is a detached version (bit 63 set).
  bool is_detached() const;
  const vexil_core::datatypes::Schema& schema() const { return manifest_->schema; }
  const std::vector<vexil_table::format::Fragment>& fragments() const { return *manifest_->fragments; }
  // The fragment with that id, or null.
  const vexil_table::format::Fragment* fragment(uint64_t id) const;

  // A new handle at `version`, sharing store, handler and session; this one
  // is unchanged. The handler's error for an unknown version, or the
  // manifest load's (`DatasetNotFound` for a missing file, `NotSupported`
  // for reader features this build lacks), comes back unchanged.
  Task<vexil_core::Result<Dataset>> checkout_version(uint64_t version) const;
  // A new handle at the version a tag names.
  Task<vexil_core::Result<Dataset>> checkout_tag(std::string tag) const;
  // Moves this handle to the newest version. When that is the version it
  // has, nothing is read. On error the handle is unchanged. The caller must
  // keep the handle alive and unshared until the task ends.
  Task<vexil_core::Status> checkout_latest();
  // The newest version's manifest and its path, without moving the handle.
  Task<vexil_core::Result<std::pair<Manifest, os::Path>>> read_latest_manifest() const;
  // The newest version number, asked from the commit handler.
  Task<vexil_core::Result<uint64_t>> latest_version() const;
  // The companion dataset of blob columns, at the version this handle's
  // manifest records; none when it records none. Read anew at each call.
  Task<vexil_core::Result<std::optional<std::shared_ptr<const Dataset>>>> blobs_dataset() const;

  // Rows of this version read through a new shared copy of the handle
  // (defined with the take machinery, take/dataset_take.cc):
  // the rows at dataset offsets (the n-th live row of the version), one per
  // offset, in offset-list order; offsets past the end give no row.
  Task<vexil_core::Result<pv::columnar::RecordBatch>> take(std::vector<uint64_t> offsets,
                                                           take::ProjectionSpec projection) const;
  // The rows carrying the row ids, in list order; ids the version does not
  // hold, and deleted rows, give no row.
  Task<vexil_core::Result<pv::columnar::RecordBatch>> take_by_row_ids(std::vector<uint64_t> row_ids,
                                                                      take::ProjectionSpec projection) const;
  // The same take, under the name the take machinery's callers know it by.
  Task<vexil_core::Result<pv::columnar::RecordBatch>> take_rows(std::vector<uint64_t> row_ids,
                                                                take::ProjectionSpec projection) const;
  // min(n, live rows) distinct live rows chosen uniformly at random, in the
  // order they were drawn.
  Task<vexil_core::Result<pv::columnar::RecordBatch>> sample_rows(uint64_t n,
                                                                  vexil_core::datatypes::Schema projection) const;

  // The index list of this version, read from its manifest file once per
  // session and then taken from the session's index cache.
  Task<vexil_core::Result<std::shared_ptr<const std::vector<vexil_table::format::IndexMetadata>>>> load_indices() const;

  // Replaces manifest and path (used by commits that publish a new version
  // of this handle's dataset).
  void set_manifest(std::shared_ptr<const Manifest> manifest, os::Path manifest_file);
  void set_session(SessionPtr session);

  void debug_fmt(pv::DebugWriter& w) const;

 private:
  vexil_io::ObjectStorePtr object_store_;
  CommitHandlerPtr commit_handler_;
  std::string uri_;
  os::Path base_;
  std::shared_ptr<const Manifest> manifest_;
  os::Path manifest_file_;
  SessionPtr session_;
  std::shared_ptr<OpenedFiles> opened_files_;
  std::shared_ptr<VersionSlot> scan_slot_;
  refs::Tags tags_;
  ManifestNamingScheme naming_scheme_ = ManifestNamingScheme::V2;
};
using DatasetPtr = std::shared_ptr<const Dataset>;

// ---- steps of opening, also used by the commit ------------------------------

// Reads, decodes and checks one version's manifest: one ranged read of the
// file's last block when the message fits in it (no size request when the
// location carries the size). A missing file is `DatasetNotFound` naming
// it; reader feature flags above 15 are `NotSupported`; damaged framing is
// `IO`. Dictionary values of dictionary fields are loaded from the same
// file.
Task<vexil_core::Result<Manifest>> load_manifest(vexil_io::ObjectStorePtr store, ManifestLocation location);

// Reads the manifest of a version found after the handle was opened (the
// newest one, a companion blob dataset's): the read's own errors are
// returned as they are, a missing file included. Reader feature flags
// above 15 are `NotSupported` as on opening; dictionary values are loaded
// from the same file.
Task<vexil_core::Result<Manifest>> read_version_manifest(vexil_io::ObjectStorePtr store, ManifestLocation location);

// `manifest` with the values of its dictionary fields read from the
// manifest file at `path` (opened with `size` when known); unchanged, and
// nothing opened, when its schema has no dictionary field. Errors of the
// open and of the load come back as they are.
Task<vexil_core::Result<Manifest>> with_dictionary_values(vexil_io::ObjectStorePtr store, os::Path path,
                                                          std::optional<uint64_t> size, Manifest manifest);

// `NotSupported` naming the flags when this build cannot read a manifest
// with these reader feature flags.
vexil_core::Status check_reader_flags(const Manifest& manifest);

// A new handle at `version` over `source`'s store, handler and session.
Task<vexil_core::Result<Dataset>> checkout_number(Dataset source, uint64_t version);

// The newest manifest of `ds`'s dataset and its path; a copy of the current
// one when the newest version is the handle's.
Task<vexil_core::Result<std::pair<Manifest, os::Path>>> read_latest_manifest(Dataset ds);

// The manifest of one version as opening reads it (load_manifest).
inline Task<vexil_core::Result<Manifest>> load_version_manifest(vexil_io::ObjectStorePtr store,
                                                                ManifestLocation location) {
  return load_manifest(std::move(store), std::move(location));
}

// The handle of a loaded manifest, over the given store, session and
// commit handler, with a tag registry of its own. Never fails.
Dataset dataset_from_manifest(vexil_io::ObjectStorePtr store, os::Path base, std::string uri, Manifest manifest,
                              os::Path manifest_file, SessionPtr session, CommitHandlerPtr commit_handler,
                              ManifestNamingScheme naming_scheme);
inline Dataset checkout_manifest(vexil_io::ObjectStorePtr store, os::Path base, std::string uri, Manifest manifest,
                                 os::Path manifest_file, SessionPtr session, CommitHandlerPtr commit_handler,
                                 ManifestNamingScheme naming_scheme) {
  return dataset_from_manifest(std::move(store), std::move(base), std::move(uri), std::move(manifest),
                               std::move(manifest_file), std::move(session), std::move(commit_handler), naming_scheme);
}

// A second handle of the same version: the texts copied, the store, commit
// handler, manifest, session and tag registry shared.
inline Dataset clone_dataset(const Dataset& ds) { return ds; }

// Moves `ds` to the newest version (Dataset::checkout_latest).
inline Task<vexil_core::Status> checkout_latest_version(Dataset& ds) { return ds.checkout_latest(); }

}  // namespace vexil::dataset
