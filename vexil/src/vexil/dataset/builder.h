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
struct ReadParams {
  size_t index_cache_size = kDefaultIndexCacheSize;
  size_t metadata_cache_size = kDefaultMetadataCacheSize;
  SessionPtr session;
  std::optional<vexil_io::StoreParams> store_options;
  CommitHandlerPtr commit_handler;
  std::shared_ptr<const vexil_io::StoreProviderRegistry> object_store_registry =
      std::make_shared<const vexil_io::StoreProviderRegistry>();
};

// The open builder. Setters consume the builder and return it; `load`
// consumes it too.
class DatasetBuilder {
 public:
  // Newest version, a new session of 256 / 256 entries, the handler chosen
  // from the location, default store parameters, an empty registry.
  static DatasetBuilder from_uri(std::string uri);

  // Both cache sizes and the registry always; store parameters, session and
  // handler only when the parameters carry them.
  DatasetBuilder with_read_params(ReadParams params) &&;
  DatasetBuilder with_session(SessionPtr session) &&;
  DatasetBuilder with_version(uint64_t version) &&;
  DatasetBuilder with_tag(std::string tag) &&;
  DatasetBuilder with_ref(std::optional<Ref> ref) &&;
  DatasetBuilder with_commit_handler(CommitHandlerPtr handler) &&;
  DatasetBuilder with_store_params(vexil_io::StoreParams params) &&;
  DatasetBuilder with_storage_options(std::unordered_map<std::string, std::string> options) &&;
  DatasetBuilder with_store_registry(std::shared_ptr<const vexil_io::StoreProviderRegistry> registry) &&;
  DatasetBuilder with_cache_sizes(size_t index_cache_size, size_t metadata_cache_size) &&;
  // A manifest already in memory: `load` opens the version it names (a
  // version set with `with_version` is then not used) and takes it as it
  // is, reader feature flags unchecked; only the values of dictionary
  // fields are read from that version's manifest file.
  DatasetBuilder with_manifest(Manifest manifest) &&;

  const std::string& table_uri() const { return table_uri_; }
  const vexil_io::StoreParams& options() const { return options_; }
  const std::optional<Ref>& version() const { return version_; }
  const SessionPtr& session() const { return session_; }
  const CommitHandlerPtr& commit_handler() const { return commit_handler_; }
  size_t index_cache_size() const { return index_cache_size_; }
  size_t metadata_cache_size() const { return metadata_cache_size_; }
  const std::shared_ptr<const vexil_io::StoreProviderRegistry>& object_store_registry() const { return registry_; }
  const std::optional<Manifest>& manifest() const { return manifest_; }

  // Opens the dataset: the newest version, a number or a tag, or the
  // version of the manifest given. With no version at all the location holds no dataset: `DatasetNotFound` naming
  // the base path. Errors of the handler choice, the store resolution and a
  // given version's lookup come back unchanged; the manifest load's as
  // `load_manifest` gives them.
  Task<vexil_core::Result<Dataset>> load() &&;

 private:
  explicit DatasetBuilder(std::string uri) : table_uri_(std::move(uri)) {}
  friend Task<vexil_core::Result<Dataset>> load_dataset(DatasetBuilder b);

  std::string table_uri_;
  size_t index_cache_size_ = kDefaultIndexCacheSize;
  size_t metadata_cache_size_ = kDefaultMetadataCacheSize;
  SessionPtr session_;
  CommitHandlerPtr commit_handler_;
  vexil_io::StoreParams options_;
  std::optional<Ref> version_;
  std::optional<Manifest> manifest_;
  std::shared_ptr<const vexil_io::StoreProviderRegistry> registry_ =
      std::make_shared<const vexil_io::StoreProviderRegistry>();
};

// The body of `DatasetBuilder::load`.
Task<vexil_core::Result<Dataset>> load_dataset(DatasetBuilder b);

// The builder and its read parameters, as the opening of a dataset names them.
using DatasetOpenBuilder = DatasetBuilder;
using DatasetReadParams = ReadParams;

// The open request the write set-up makes for a location: every setting at
// its default.
using DatasetOpenRequest = DatasetBuilder;
inline DatasetOpenRequest open_request_from_uri(std::string uri) { return DatasetBuilder::from_uri(std::move(uri)); }

}  // namespace vexil::dataset::builder

namespace vexil::dataset {
using builder::DatasetBuilder;
using builder::ReadParams;
}  // namespace vexil::dataset
