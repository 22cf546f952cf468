// The engine's handle on one storage location, the operations on it, and
// the resolution of a dataset location into a store.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pv/aws/credentials.h"
#include "pv/base/debug.h"
#include "pv/objectstore/store.h"
#include "vexil_core/error.h"
#include "vexil_io/object_reader.h"
#include "vexil_io/object_writer.h"
#include "vexil_io/url.h"

namespace vexil_io {

namespace os = pv::objectstore;

// Replaces a resolved store's inner store (for example by a mirroring one).
class StoreWrapper {
 public:
  virtual ~StoreWrapper() = default;
  virtual std::string debug() const = 0;
  virtual os::StorePtr wrap(os::StorePtr inner) const = 0;
};

struct ObjectStore {
  os::StorePtr inner;
  std::string scheme;
  size_t block_size = 65536;
  bool use_constant_size_upload_parts = false;
  bool list_is_lexically_ordered = false;
  size_t io_parallelism = 64;
  size_t download_retry_count = 3;
  // Set on a view made by object_store_deferring_flushes: the flushes its
  // writes have left for the commit, which makes them durable before it
  // publishes the version that names them.
  std::shared_ptr<os::DeferredFlushes> deferred_flushes;
};
using ObjectStorePtr = std::shared_ptr<const ObjectStore>;
// ObjectStore { inner: <the store's display>, scheme: "s3", … }; the inner
// store's display never shows credentials.
void debug_fmt(pv::DebugWriter& w, const ObjectStore& s);

// Text options given with a location.
struct StorageOptions {
  std::unordered_map<std::string, std::string> options;
  // Secret values shown as "*****".
  std::string debug() const;
};

struct StoreParams;

class StoreProvider {
 public:
  virtual ~StoreProvider() = default;
  virtual Task<vexil_core::Result<ObjectStore>> new_store(Url url, const StoreParams& params) const = 0;
};

using StoreProviderRegistry = std::map<std::string, std::shared_ptr<const StoreProvider>>;

struct StoreParams {
  std::optional<size_t> block_size;
  std::optional<std::pair<os::StorePtr, Url>> given_store;
  std::chrono::nanoseconds credentials_refresh_offset = std::chrono::seconds(60);
  pv::aws::CredentialProviderPtr credentials;
  std::shared_ptr<const StoreWrapper> store_wrapper;
  std::optional<std::unordered_map<std::string, std::string>> storage_options;
  bool use_constant_size_upload_parts = false;
  std::optional<bool> list_is_lexically_ordered;
};

}  // namespace vexil_io

namespace vexil_io::object_store {

// ---- the record ------------------------------------------------------------

ObjectStore object_store_new(os::StorePtr store, const Url& location, std::optional<size_t> block_size,
                             std::shared_ptr<const StoreWrapper> wrapper, bool use_constant_size_upload_parts,
                             bool list_is_lexically_ordered, size_t io_parallelism, size_t download_retry_count);
ObjectStore new_local_object_store();
vexil_core::Result<std::pair<ObjectStore, os::Path>> object_store_from_path_with_scheme(std::string_view path,
                                                                                        std::string_view scheme);
vexil_core::Result<std::pair<ObjectStore, os::Path>> object_store_from_path(std::string_view path);
bool object_store_is_local(const ObjectStore& s);
// The store with writes that leave their flushes to a batch of their own,
// flushed by the commit that publishes them (its `deferred_flushes`); none
// when the store has no such view. With `start_each`, each file's flush
// starts as soon as the file is written (os::DeferredFlushes).
std::optional<ObjectStore> object_store_deferring_flushes(const ObjectStore& s, bool start_each = false);
bool object_store_is_cloud(const ObjectStore& s);
// VEXIL_IO_THREADS when set (it must be a number of at least 1), else the
// record's own value; read at every call.
vexil_core::Result<size_t> object_store_io_parallelism(const ObjectStore& s);
vexil_core::Result<size_t> io_parallelism_from(std::optional<std::string> env_value, size_t fallback);

// ---- storage options -------------------------------------------------------

enum class CloudKind { S3, Gcs, Azure };
using TypedOptions = std::map<std::string, std::string>;  // canonical key -> value

StorageOptions storage_options_new(std::unordered_map<std::string, std::string> options);
size_t storage_option_download_retry_count(const StorageOptions& o);
size_t storage_option_client_max_retries(const StorageOptions& o);
uint64_t storage_option_client_retry_timeout(const StorageOptions& o);
// The canonical key a text names for a kind of store, if any.
std::optional<std::string> parse_config_key(CloudKind kind, std::string_view key);
void storage_options_with_env(CloudKind kind, StorageOptions& o);
inline void storage_options_with_env_s3(StorageOptions& o) { storage_options_with_env(CloudKind::S3, o); }
inline void storage_options_with_env_gcs(StorageOptions& o) { storage_options_with_env(CloudKind::Gcs, o); }
inline void storage_options_with_env_azure(StorageOptions& o) { storage_options_with_env(CloudKind::Azure, o); }
TypedOptions storage_options_collect(CloudKind kind, const StorageOptions& o);
inline TypedOptions storage_options_collect_typed_s3(const StorageOptions& o) {
  return storage_options_collect(CloudKind::S3, o);
}
inline TypedOptions storage_options_collect_typed_gcs(const StorageOptions& o) {
  return storage_options_collect(CloudKind::Gcs, o);
}
inline TypedOptions storage_options_collect_typed(const StorageOptions& o) {
  return storage_options_collect(CloudKind::Azure, o);
}
struct StaticS3Credentials {
  std::string key_id;
  std::string secret_key;
  std::optional<std::string> session_token;
  // The key id only; the secrets never show.
  std::string debug() const;
};
std::optional<std::shared_ptr<const StaticS3Credentials>> storage_options_static_s3_credentials(const TypedOptions& s3);
// True for option keys whose values are secrets.
bool is_secret_key(std::string_view key);

// ---- operations --------------------------------------------------------------

Task<vexil_core::Result<ObjectReaderPtr>> object_store_open(const ObjectStore& s, const os::Path& path);
Task<vexil_core::Result<ObjectReaderPtr>> object_store_open_sized(const ObjectStore& s, const os::Path& path,
                                                                  size_t known_size);
// Sends nothing and always gives a writer; an upload setting refused by the
// environment makes the writer's first write or its shutdown fail. The
// writer is made when this is called (store and path need not outlive the
// call); the step completes at once.
Task<vexil_core::Result<std::unique_ptr<ObjectWriter>>> object_store_create(const ObjectStore& s, const os::Path& path);
Task<vexil_core::Status> object_store_put(const ObjectStore& s, const os::Path& path, pv::Bytes data);
// object_store_put of several objects, one outcome per object in the order
// given: objects shorter than the first upload part go to the store in one
// put_many, the others through their own writer.
Task<std::vector<vexil_core::Status>> object_store_put_many(const ObjectStore& s,
                                                            std::vector<std::pair<os::Path, pv::Bytes>> objects);
Task<vexil_core::Status> object_store_delete(const ObjectStore& s, const os::Path& path);
Task<vexil_core::Status> object_store_copy(const ObjectStore& s, const os::Path& from, const os::Path& to);
Task<vexil_core::Result<bool>> object_store_exists(const ObjectStore& s, const os::Path& path);
// A HEAD request of `path` on the underlying store: true when it answers,
// false when the object is not found, any other failure as IO.
Task<vexil_core::Result<bool>> inner_store_exists(const os::StorePtr& store, const os::Path& path);
Task<vexil_core::Result<uint64_t>> object_store_size(const ObjectStore& s, const os::Path& path);
Task<vexil_core::Result<pv::Bytes>> object_store_read_all(const ObjectStore& s, const os::Path& path);
// Names one level below the directory: sub-directories first, then objects.
Task<vexil_core::Result<std::vector<std::string>>> object_store_list_dir(const ObjectStore& s, std::string_view dir);
// The names of a one-level listing, appended to `names`: the last segment of
// each sub-directory path in listing order, then those of the objects
// (read_dir_object_names).
void read_dir_names(const std::vector<os::Path>& dirs, const std::vector<os::ObjectMeta>& objects,
                    std::vector<std::string>& names);
// The last segment of each listed object's location, in listing order,
// appended to `names`.
void read_dir_object_names(const std::vector<os::ObjectMeta>& objects, std::vector<std::string>& names);

// A listing that runs when first polled and is read from the store a page
// at a time as it is consumed: a failed page ends it with that error, after
// the objects of the pages before.
class ObjectMetaStream {
 public:
  static constexpr size_t kPageSize = 1000;
  ObjectMetaStream(os::StorePtr store, os::Path dir, std::optional<os::Timestamp> modified_before)
      : store_(std::move(store)), dir_(std::move(dir)), modified_before_(modified_before) {}
  // The next item, or nullopt at the end.
  Task<std::optional<vexil_core::Result<os::ObjectMeta>>> next();

 private:
  os::StorePtr store_;
  os::Path dir_;
  std::optional<os::Timestamp> modified_before_;
  std::optional<os::ListPages> pages_;
  std::vector<os::ObjectMeta> items_;
  size_t pos_ = 0;
};
ObjectMetaStream inner_store_list_all(os::StorePtr store, os::Path dir, std::optional<os::Timestamp> modified_before);
ObjectMetaStream object_store_list_all(const ObjectStore& s, os::Path dir,
                                       std::optional<os::Timestamp> modified_before);
Task<vexil_core::Status> object_store_remove_tree(const ObjectStore& s, std::string_view dir);
// Deletes the given paths; one outcome per input item, in order.
Task<std::vector<vexil_core::Result<os::Path>>> object_store_remove_stream(
    const ObjectStore& s, std::vector<vexil_core::Result<os::Path>> paths);

// ---- resolution ----------------------------------------------------------------

// A location as a URL: remote URLs as parsed, local paths (and "file" URLs)
// canonicalised into "file" URLs; trailing slashes of the path removed.
vexil_core::Result<Url> path_to_url(std::string_view location);

Task<vexil_core::Result<std::pair<ObjectStore, os::Path>>> object_store_from_uri_and_params(
    std::shared_ptr<const StoreProviderRegistry> registry, std::string location, StoreParams params);
// The same for a location a write may create: a "file" URL of this machine
// whose directory does not exist yet gives the local store and the URL's
// path (the directory is made by the write), where the resolution above
// fails with DatasetNotFound. Every other location resolves as above.
Task<vexil_core::Result<std::pair<ObjectStore, os::Path>>> object_store_for_new_location(
    std::shared_ptr<const StoreProviderRegistry> registry, std::string location, StoreParams params);
Task<vexil_core::Result<ObjectStore>> configure_store_for_url(std::shared_ptr<const StoreProviderRegistry> registry,
                                                              std::string url, StoreParams params);
// The object path of a URL's path.
vexil_core::Result<os::Path> url_object_path(const Url& url);

}  // namespace vexil_io::object_store
