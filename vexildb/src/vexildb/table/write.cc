// Table creation and inserts: the table layer's entries into the dataset
// insert.
#include "vexil/dataset/write/insert.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_encoding/version.h"
#include "vexildb/connection.h"
#include "vexildb/io/object_store.h"
#include "vexildb/table.h"
#include "vexildb/table/dataset.h"
#include "vexildb/table/engine.h"

namespace vexildb {

namespace col = pv::columnar;
namespace w = vexil::dataset::write;

namespace {

// The write parameters of the table layer as the dataset insert takes them,
// the connection's storage options and store wrapper merged in.
Result<w::DatasetWriteParams> dataset_write_params(const connection::WriteParams& given,
                                                   const std::map<std::string, std::string>& inherited,
                                                   const std::shared_ptr<const vexil_io::StoreWrapper>& wrapper) {
  w::DatasetWriteParams p;
  // A mode outside these three would match no case and leave the insert's own default mode in
  // place.
  switch (given.mode) {
    case connection::WriteMode::Create:
      p.mode = w::WriteMode::Create;
      break;
    case connection::WriteMode::Append:
      p.mode = w::WriteMode::Append;
      break;
    case connection::WriteMode::Overwrite:
      p.mode = w::WriteMode::Overwrite;
      break;
  }
  // Row limits the caller left unset keep the insert's defaults.
  if (given.max_rows_per_file) p.max_file_rows = *given.max_rows_per_file;
  if (given.max_rows_per_group) p.max_group_rows = *given.max_rows_per_group;
  // The null argument keeps the connection's wrapper out of this step. It is applied once, at the
  // end, to the whole of the write parameters; passing it here as well would hand it to both patch
  // functions.
  auto store = inherited_store_params(given.storage_options, given.store_wrapper, inherited, nullptr);
  if (!store) return pv::Err(std::move(store).error());
  p.object_store_params = std::move(store).value();
  // With no connection wrapper the parameters go out as they stand, still carrying the wrapper the
  // caller set, if there is one.
  if (!wrapper) return p;
  return io::object_store::patch_write_params_with_store_wrapper(std::move(p), wrapper);
}

// Field order counts: {id, vector} and {vector, id} differ, though they hold the same fields. The
// schema's metadata has to match too, so equal columns alone are not enough.
bool same_schema(const col::Schema& a, const col::Schema& b) {
  if (a.num_fields() != b.num_fields()) return false;
  for (size_t i = 0; i < a.num_fields(); ++i) {
    // Fields held by the same reference are equal at once; the full comparison runs only when the
    // references differ.
    if (a.field_ref(i) != b.field_ref(i) && a.field(i) != b.field(i)) return false;
  }
  return a.metadata() == b.metadata();
}

// A reader of no batches.
std::unique_ptr<col::RecordBatchReader> empty_reader(col::SchemaRef schema) {
  // The schema travels with the reader even though no batch follows, and create_table reads it
  // from there.
  return std::make_unique<col::VectorRecordBatchReader>(std::move(schema), std::vector<col::RecordBatch>{});
}

}  // namespace

// Merges a request's own storage settings with those of its connection, the request's winning key
// by key. With own {a: 1} and connection {a: 2, b: 3} the result is {a: 1, b: 3}.
Result<vexil_io::StoreParams> inherited_store_params(
    const std::optional<std::map<std::string, std::string>>& own,
    std::shared_ptr<const vexil_io::StoreWrapper> own_wrapper, const std::map<std::string, std::string>& connection,
    const std::shared_ptr<const vexil_io::StoreWrapper>& connection_wrapper) {
  vexil_io::StoreParams store;
  std::unordered_map<std::string, std::string> options;
  if (own) options.insert(own->begin(), own->end());
  // emplace leaves a key that is already there alone, so the request's own options must go in
  // first; the other order would let the connection override them.
  for (const auto& [k, v] : connection) options.emplace(k, v);
  store.storage_options = std::move(options);
  // Set before the patch below, so that the patch finds the request's wrapper in place when it
  // adds the connection's.
  store.store_wrapper = std::move(own_wrapper);
  if (connection_wrapper) {
    return io::object_store::patch_store_params_with_store_wrapper(std::move(store), connection_wrapper);
  }
  return store;
}

namespace connection {

// Writes first and asks afterwards: no check for an existing table comes before the insert. Only
// when the insert answers that the dataset exists does the mode decide between an error and
// opening that table.
Task<Result<Table>> Database::create_table(TableCreateOptions options,
                                           std::unique_ptr<col::RecordBatchReader> data) const {
  auto location = table_uri(options.name);
  if (!location) co_return pv::Err(std::move(location).error());
  EmbeddingRegistryRef registry = embedding_registry;
  WriteParams given = options.write_params ? *options.write_params : WriteParams{};
  if (!options.embeddings.empty()) {
    auto functions = std::make_shared<MemoryRegistry>();
    // The physical columns are read from the reader here because the reader is moved into the
    // embedding reader further down. The embedding columns are then appended after them.
    TableSchemaDefinition def = physical_definition(data->schema());
    for (const auto& [definition, function] : options.embeddings) {
      (void)functions->register_function(definition.embedding_name, function);
      def.column_definitions.push_back(ColumnDefinition{column_kind::Embedding{definition}});
    }
    std::optional<EmbeddingRegistryRef> lookup = EmbeddingRegistryRef(functions);
    auto wrapped = embeddings::build_embedding_batch_reader(std::move(data), def.column_definitions, lookup);
    if (!wrapped) co_return pv::Err(std::move(wrapped).error());
    data = std::move(wrapped).value();
  }
  // Only Overwrite replaces the mode of the write parameters. For the other create modes the mode
  // in write_params stands, which is Create when none were given.
  if (options.mode == TableCreateMode::Overwrite) given.mode = WriteMode::Overwrite;
  auto params = dataset_write_params(given, storage_options, store_wrapper);
  if (!params) co_return pv::Err(std::move(params).error());
  // The version is parsed before the insert starts, so text that does not parse fails the call
  // with nothing written.
  if (options.storage_version) {
    auto v = vexil_encoding::version::parse(*options.storage_version);
    if (!v) co_return pv::Err(Error::vexil(std::move(v).error()));
    params->storage_version = v.value();
  } else {
    // Clears any version the insert's parameters may start with, so the insert sees that none was
    // asked for.
    params->storage_version.reset();
  }
  params->v2_manifest_naming = options.v2_manifest_paths.value_or(false);
  // Taken before the reader is moved into the insert, since the comparison with an existing table
  // needs it afterwards. With embeddings this is the schema of the wrapped reader, computed
  // columns included.
  col::SchemaRef data_schema = data->schema();

  // Copied, not moved: the location is used again for the table handle once the write succeeds.
  vexil::dataset::DatasetWriteTarget target = location.value();
  auto written = co_await w::write_dataset(std::move(target), std::move(params).value(), std::move(data));
  if (written) {
    auto wrapper = DatasetConsistencyWrapper::new_latest(std::move(written).value(), read_consistency_interval);
    auto native = std::make_shared<table::NativeTable>(options.name, location.value(), std::move(wrapper),
                                                       read_consistency_interval, embedding_registry, store_wrapper);
    co_return Table(std::move(native), registry);
  }
  // Every other failure ends here; from this point on the table is known to exist.
  if (written.error().kind() != vexil_core::ErrorKind::DatasetAlreadyExists) {
    co_return pv::Err(Error::vexil(std::move(written).error()));
  }
  if (options.mode != TableCreateMode::OpenIfExists) co_return pv::Err(Error::table_already_exists(options.name));

  TableOpenOptions open;
  open.name = options.name;
  // The callback receives options that already carry the table's name, and what it returns is what
  // gets opened.
  if (options.open_if_exists) open = options.open_if_exists(std::move(open));
  auto opened = co_await open_table(std::move(open));
  if (!opened) co_return pv::Err(std::move(opened).error());
  auto schema = co_await opened.value().schema();
  if (!schema) co_return pv::Err(std::move(schema).error());
  // The same schema object passes without a field comparison. Otherwise fields, their order and
  // metadata must all agree, or the existing table is not handed out.
  if (schema.value() != data_schema && !same_schema(*schema.value(), *data_schema)) {
    co_return pv::Err(Error::schema("Provided schema does not match existing table schema"));
  }
  co_return std::move(opened).value();
}

// Goes through create_table with a reader of no batches, so the mode and the handling of an
// existing table are the same as for a table created with data.
Task<Result<Table>> Database::create_empty_table(std::string name, col::SchemaRef schema, TableCreateMode mode) const {
  TableCreateOptions options;
  options.name = std::move(name);
  options.mode = mode;
  auto reader = empty_reader(std::move(schema));
  co_return co_await create_table(std::move(options), std::move(reader));
}

}  // namespace connection

namespace table {

// Works in two stages: a short read access to learn the table's embedding definitions, then a
// write access for the insert. The embedding reader and the parameters are prepared between them,
// so an error there never asks for the write access.
Task<Result<void>> NativeTable::add(AddDataOptions options, std::unique_ptr<col::RecordBatchReader> data) const {
  // The table's definition first: only the definitions the schema's
  // metadata stores matter, the schema itself is not taken into its
  // columnar form.
  Result<std::optional<std::vector<ColumnDefinition>>> stored = std::nullopt;
  {
    // The read access ends before the write access is asked for.
    auto read = co_await dataset_->acquire_read();
    if (!read) co_return pv::Err(std::move(read).error());
    // The result is kept outside the block because it is used after the read access has ended.
    stored = stored_column_definitions((*read.value()).schema().metadata);
  }
  if (!stored) co_return pv::Err(std::move(stored).error());
  // Embeddings are computed only with the registry the request brings.
  auto reader = embeddings::build_embedding_batch_reader(
      std::move(data), stored.value().value_or(std::vector<ColumnDefinition>{}), options.embedding_registry);
  if (!reader) co_return pv::Err(std::move(reader).error());

  // Given write parameters are taken whole, their mode included, and options.mode is then not
  // looked at. It counts only when no write parameters came with the request.
  connection::WriteParams given;
  if (options.write_params) {
    given = *options.write_params;
  } else {
    given.mode =
        options.mode == AddDataMode::Overwrite ? connection::WriteMode::Overwrite : connection::WriteMode::Append;
  }
  // No connection options are merged here: the storage options are the request's own, joined by
  // the table's wrapper.
  auto params = dataset_write_params(given, {}, store_wrapper_);
  if (!params) co_return pv::Err(std::move(params).error());
  // Writers hold the write access for the whole insert: a version pinned by
  // a checkout refuses them, also one pinned while they waited.
  auto guard = co_await dataset_->acquire_write();
  if (!guard) co_return pv::Err(std::move(guard).error());
  // The insert works against a copy of the dataset held under the write access, not against a
  // location. The held dataset is replaced only after a successful write, so a failed insert
  // leaves the handle on the version it had.
  vexil::dataset::DatasetWriteTarget target = std::make_shared<const vexil::dataset::Dataset>(*guard.value());
  std::unique_ptr<col::RecordBatchReader> input = std::move(reader).value();
  auto written = co_await w::write_dataset(std::move(target), std::move(params).value(), std::move(input));
  if (!written) co_return pv::Err(Error::vexil(std::move(written).error()));
  *guard.value() = std::move(written).value();
  co_return Result<void>{};
}

}  // namespace table

}  // namespace vexildb
