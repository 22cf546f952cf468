// Opening a dataset: the open builder and its first step, the store, the
// path in the store and the commit handler that finds and publishes the
// dataset's versions.
//
//   auto ds = co_await DatasetBuilder::from_uri("/data/chunks.vexil").with_version(3).load();
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>

#include "vexil/dataset/dataset.h"
#include "vexil_io/object_store.h"
#include "vexil_table/io/commit/commit_handler.h"

namespace vexil::dataset::builder {

struct ResolvedStore {
  vexil_io::ObjectStore store;
  pv::objectstore::Path base_path;
  vexil_table::io::commit::CommitHandlerPtr commit_handler;
};

// The handler is the caller's when given, else the one that suits the
// location's scheme. The store is the caller's when `params.given_store`
// holds one (block size `params.block_size`, else 4096 for "file" and
// 65536 otherwise; lexically ordered listings unless "file"; I/O
// parallelism 64; the download retry count of the storage options), else
// the location resolved through the registry.
vexil_io::Task<vexil_core::Result<ResolvedStore>> resolve_store_and_commit_handler(
    std::string location, vexil_table::io::commit::CommitHandlerPtr commit_handler, vexil_io::StoreParams params,
    std::shared_ptr<const vexil_io::StoreProviderRegistry> registry);

// The read parameters callers receive from elsewhere (write parameters, the
// table layer), applied at once with `with_read_params`.
struct DatasetReadParams {
  std::optional<vexil_io::StoreParams> store_params;
  size_t index_cache_capacity = kDefaultIndexCacheSize;
  size_t metadata_cache_capacity = kDefaultMetadataCacheSize;
  SessionPtr session;
  CommitHandlerPtr commit_handler;
  std::shared_ptr<const vexil_io::StoreProviderRegistry> store_registry =
      std::make_shared<const vexil_io::StoreProviderRegistry>();
};

// The open builder. Setters consume the builder and return it; `load`
// consumes it too.
class DatasetOpenBuilder {
 public:
  // Newest version, a new session of 256 / 256 entries, the handler chosen
  // from the location, default store parameters, an empty registry.
  static DatasetOpenBuilder from_uri(std::string uri);

  // Both cache capacities and the registry always; store parameters,
  // session and handler only when the parameters carry them.
  DatasetOpenBuilder with_read_params(DatasetReadParams params) &&;
  DatasetOpenBuilder with_session(SessionPtr session) &&;
  DatasetOpenBuilder with_version(uint64_t version) &&;
  DatasetOpenBuilder with_tag(std::string tag) &&;
  DatasetOpenBuilder with_ref(std::optional<Ref> ref) &&;
  DatasetOpenBuilder with_commit_handler(CommitHandlerPtr handler) &&;
  DatasetOpenBuilder with_store_params(vexil_io::StoreParams params) &&;
  DatasetOpenBuilder with_storage_options(std::unordered_map<std::string, std::string> options) &&;
  DatasetOpenBuilder with_store_registry(std::shared_ptr<const vexil_io::StoreProviderRegistry> registry) &&;
  DatasetOpenBuilder with_cache_sizes(size_t index_cache_capacity, size_t metadata_cache_capacity) &&;
  // A manifest already in memory: `load` opens the version it names (a
  // version set with `with_version` is then not used) and takes it as it
  // is, reader feature flags unchecked; only the values of dictionary
  // fields are read from that version's manifest file.
  DatasetOpenBuilder with_manifest(Manifest manifest) &&;

  const std::string& uri() const { return uri_; }
  const vexil_io::StoreParams& store_params() const { return store_params_; }
  const std::optional<Ref>& version() const { return version_; }
  const SessionPtr& session() const { return session_; }
  const CommitHandlerPtr& commit_handler() const { return commit_handler_; }
  size_t index_cache_capacity() const { return index_cache_capacity_; }
  size_t metadata_cache_capacity() const { return metadata_cache_capacity_; }
  const std::shared_ptr<const vexil_io::StoreProviderRegistry>& store_registry() const { return store_registry_; }
  const std::optional<Manifest>& manifest() const { return manifest_; }

  // Opens the dataset: the newest version, a number or a tag, or the
  // version of the manifest given. With no version at all the location holds no dataset: `DatasetNotFound` naming
  // the base path. Errors of the handler choice, the store resolution and a
  // given version's lookup come back unchanged; the manifest load's as
  // `load_manifest` gives them.
  Task<vexil_core::Result<Dataset>> load() &&;

 private:
  explicit DatasetOpenBuilder(std::string uri) : uri_(std::move(uri)) {}
  friend Task<vexil_core::Result<Dataset>> load_dataset(DatasetOpenBuilder b);

  std::string uri_;
  size_t index_cache_capacity_ = kDefaultIndexCacheSize;
  size_t metadata_cache_capacity_ = kDefaultMetadataCacheSize;
  SessionPtr session_;
  CommitHandlerPtr commit_handler_;
  vexil_io::StoreParams store_params_;
  std::optional<Ref> version_;
  std::optional<Manifest> manifest_;
  std::shared_ptr<const vexil_io::StoreProviderRegistry> store_registry_ =
      std::make_shared<const vexil_io::StoreProviderRegistry>();
};

// The builder and its read parameters under the names the dataset handle's
// opening uses.
using DatasetBuilder = DatasetOpenBuilder;
using ReadParams = DatasetReadParams;

// The body of `DatasetOpenBuilder::load`.
Task<vexil_core::Result<Dataset>> load_dataset(DatasetOpenBuilder b);

// The open request the write set-up makes for a location: every setting at
// its default.
using DatasetOpenRequest = DatasetOpenBuilder;
inline DatasetOpenRequest open_request_from_uri(std::string uri) {
  return DatasetOpenBuilder::from_uri(std::move(uri));
}

}  // namespace vexil::dataset::builder

namespace vexil::dataset {
using builder::DatasetBuilder;
using builder::DatasetOpenBuilder;
using builder::DatasetReadParams;
using builder::ReadParams;
}  // namespace vexil::dataset
