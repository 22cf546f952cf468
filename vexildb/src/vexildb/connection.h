// Connections: a database is a directory (or a store prefix) whose tables
// are datasets in "<name>.vexil" sub-directories.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "pv/columnar/record_batch.h"
#include "pv/columnar/types.h"
#include "pv/objectstore/path.h"
#include "pv/runtime/runtime.h"
#include "vexil_io/object_store.h"
#include "vexildb/embeddings.h"
#include "vexildb/error.h"
#include "vexildb/table.h"
#include "vexildb/write_params.h"

namespace vexildb::connection {

class Database;
using DatabaseRef = std::shared_ptr<const Database>;

// A connection request: the location and its options.
struct ConnectRequest {
  std::string uri;
  std::optional<std::string> api_key;
  std::optional<std::string> region;
  std::optional<std::string> host_override;
  ConsistencyInterval read_consistency_interval;
  std::map<std::string, std::string> storage_options;
  std::optional<EmbeddingRegistryRef> embedding_registry;

  // Opens the database: local paths and store URLs; "db..." locations are
  // refused (no remote service here).
  Task<Result<DatabaseRef>> execute() const;
};

// A request for `uri` with every option at its default.
ConnectRequest connect(std::string uri);
inline ConnectRequest new_connect_request(std::string uri) { return connect(std::move(uri)); }

// The refusal of a remote database location: there is no remote service here.
Error refuse_remote(ConnectRequest request);

// Makes sure the directory exists, creating it with its missing parents;
// the failure of the check or of the creation is returned.
pv::Result<void, std::error_code> ensure_local_directory(const std::string& path);

enum class TableCreateMode : uint8_t { Create, OpenIfExists, Overwrite };

struct TableOpenOptions {
  std::string name;
  uint32_t index_cache_size = 256;
  std::optional<std::map<std::string, std::string>> storage_options;
  std::shared_ptr<const vexil_io::StoreWrapper> store_wrapper;
};

struct TableCreateOptions {
  std::string name;
  TableCreateMode mode = TableCreateMode::Create;
  // For OpenIfExists: receives the open options of the existing table.
  std::function<TableOpenOptions(TableOpenOptions)> open_if_exists;
  std::optional<WriteParams> write_params;
  std::vector<std::pair<EmbeddingDefinition, EmbeddingFunctionRef>> embeddings;
  // "2.0", "2.1" or "legacy"; absent means the engine's default.
  std::optional<std::string> storage_version;
  std::optional<bool> v2_manifest_paths;
};

struct TableNamesOptions {
  std::optional<std::string> start_after;
  std::optional<uint32_t> limit;
};

class Database : public std::enable_shared_from_this<Database> {
 public:
  vexil_io::ObjectStore object_store;
  std::optional<std::string> query_string;
  std::string uri;
  pv::objectstore::Path base_path;
  std::shared_ptr<const vexil_io::StoreWrapper> store_wrapper;
  ConsistencyInterval read_consistency_interval;
  std::map<std::string, std::string> storage_options;
  EmbeddingRegistryRef embedding_registry;

  // "NativeDatabase(uri=..., read_consistency_interval=...)".
  std::string display() const;
  void debug_fmt(pv::DebugWriter& w) const;

  const EmbeddingRegistryRef& registry() const { return embedding_registry; }
  Task<Result<std::vector<std::string>>> table_names(TableNamesOptions options = {}) const;
  Task<Result<Table>> create_table(TableCreateOptions options,
                                   std::unique_ptr<pv::columnar::RecordBatchReader> data) const;
  Task<Result<Table>> open_table(TableOpenOptions options) const;
  Task<Result<Table>> open_table(std::string name) const;
  Task<Result<void>> rename_table(std::string old_name, std::string new_name) const;
  Task<Result<void>> drop_table(std::string name) const;
  // Whether a version of the table was ever committed (a manifest listed in
  // its "_versions", or a record in the external manifest store), read
  // without opening any manifest: tells a table that is not there from one
  // whose latest version cannot be read.
  Task<Result<bool>> table_has_versions(std::string name) const;
  Task<Result<void>> drop_database() const;
  // A table with `schema` and no rows.
  Task<Result<Table>> create_empty_table(std::string name, pv::columnar::SchemaRef schema,
                                         TableCreateMode mode = TableCreateMode::Create) const;

  // The table's location: the database location joined with "<name>.vexil",
  // then "?" and the query string when there is one.
  Result<std::string> table_uri(std::string_view name) const;
};

// A query with its values hidden, for the texts that are shown: each pair
// becomes its key followed by "=***" (the values may be credentials).
std::string hide_query_values(std::string_view query);
// A location with the values of its query pairs hidden as above; a location
// without a query is returned as it is.
std::string location_for_display(std::string_view location);

// The registry the connection hands to the inserts of the tables it creates.
const EmbeddingRegistryRef& database_embedding_registry(const Database& db);

// Opens a local directory (created with its parents when missing).
Task<Result<DatabaseRef>> open_local_path(std::string path, ConsistencyInterval read_consistency_interval,
                                          std::optional<EmbeddingRegistryRef> registry);

}  // namespace vexildb::connection
