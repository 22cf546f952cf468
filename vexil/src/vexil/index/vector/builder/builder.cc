#include "vexil/index/vector/builder/builder.h"

#include "vexil/index/vector/columns.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <variant>

#include "pv/base/utf8.h"
#include "pv/columnar/compute.h"
#include "pv/runtime/buffered.h"
#include "pv/tracing/tracing.h"
#include "vexil/dataset/count.h"
#include "vexil/dataset/index_rows.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/take/take.h"
#include "vexil/index/vector/builder/files.h"
#include "vexil/index/vector/builder/partition_files.h"
#include "vexil/index/vector/columns.h"
#include "vexil/index/vector/ivf/v2/index.h"
#include "vexil/index/vector/utils.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_core/datatypes/field.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_core/utils/runtime.h"
#include "vexil_index/vector/flat/storage.h"
#include "vexil_index/vector/residual.h"
#include "vexil_io/scheduler_store.h"

namespace vexil::index::vector {

namespace vv = vexil_index::vector;
using pv::query::SendableRecordBatchStream;
using pv::runtime::Task;
using vexil_core::Error;

// ---- temporary directory ----

Result<std::unique_ptr<TempDir>> TempDir::create() {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return pv::Err(vexil_core::error_from_io_error(ec));
  // ".tmp" and six random characters of [A-Za-z0-9].
  std::string tmpl = (base / ".tmpXXXXXX").string();
  if (!::mkdtemp(tmpl.data()))
    return pv::Err(vexil_core::error_from_io_error(std::error_code(errno, std::generic_category())));
  std::unique_ptr<TempDir> d(new TempDir());
  d->path_ = std::filesystem::canonical(tmpl, ec);
  if (ec) {
    std::filesystem::remove_all(tmpl, ec);
    return pv::Err(vexil_core::error_from_io_error(ec));
  }
  return d;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

Result<pv::objectstore::Path> TempDir::object_path() const {
  // A store path is text: a directory whose name is not UTF-8 has none.
  if (!pv::is_valid_utf8(path_.native())) {
    return pv::Err(vexil_core::error_from_object_path_error(pv::BoxError::from(pv::objectstore::PathError(
        fmt::format("Unable to convert path \"{}\" to a store path: not valid UTF-8", path_.string())))));
  }
  auto p = pv::objectstore::Path::from_absolute_path(path_);
  if (!p) return pv::Err(vexil_core::error_from_object_path_error(pv::BoxError::from(std::move(p).error())));
  return std::move(p).value();
}

Task<Result<std::optional<SendableRecordBatchStream>>> EmptyShuffleReader::read_partition(uint64_t) const {
  co_return std::optional<SendableRecordBatchStream>(pv::query::empty_stream(schema_));
}

// ---- helpers ----

namespace {

// The partitions of a model with these centroids, 0 up to their count: the
// range the transforms keep rows to.
vv::ivf::PartitionRange model_partitions(const col::FixedSizeListArray& centroids) {
  return vv::ivf::PartitionRange{0, uint32_t(std::min<uint64_t>(uint64_t(centroids.len()), UINT32_MAX))};
}

// Passes every batch of `inner` through the transformer chain: one compute
// job a batch, at most `limit` started and not yet handed on, handed on in
// the input's order. An error of the input passes on unchanged, and a
// transform's error reaches the reader as the engine error it is (carried
// whole). A vector column nested in structs is lifted first to a top-level
// column `name`, beside "_rowid".
class TransformedStream final : public pv::query::RecordBatchStream {
 public:
  TransformedStream(SendableRecordBatchStream inner, vv::ivf::IvfTransformer chain, col::SchemaRef schema,
                    std::string column, std::string name, size_t limit)
      : inner_(std::move(inner)),
        chain_(std::make_shared<const vv::ivf::IvfTransformer>(std::move(chain))),
        schema_(std::move(schema)),
        column_(std::move(column)),
        name_(std::move(name)),
        limit_(std::max<size_t>(limit, 1)) {}
  col::SchemaRef schema() const override { return schema_; }
  Task<std::optional<Item>> next() override {
    for (;;) {
      while (!ended_ && pending_.size() < limit_) {
        auto item = co_await inner_->next();
        if (!item) {
          ended_ = true;
          break;
        }
        if (!*item) {
          pending_.emplace_back(std::move(*item).error());
          continue;
        }
        pending_.emplace_back(vexil_core::utils::runtime::spawn_cpu(
            [chain = chain_, batch = std::move(*item).value(), column = column_, name = name_]() mutable {
              return transform_batch(*chain, std::move(batch), column, name);
            }));
      }
      if (pending_.empty()) co_return std::nullopt;
      auto front = std::move(pending_.front());
      pending_.pop_front();
      if (auto* failed = std::get_if<pv::query::QueryError>(&front))
        co_return std::optional<Item>(pv::Err(std::move(*failed)));
      auto out = co_await std::move(std::get<Task<Result<col::RecordBatch>>>(front));
      if (!out) co_return std::optional<Item>(pv::Err(vexil_core::carry_engine_error(std::move(out).error())));
      // A batch the null and non-finite filters emptied is not handed on:
      // the shuffle takes the partition files' schema from its first batch
      // and refuses one without rows, so an emptied batch first in line
      // would fail the whole build although later batches hold rows.
      if (out.value().num_rows() == 0) continue;
      co_return std::optional<Item>(std::move(out).value());
    }
  }

 private:
  static Result<col::RecordBatch> transform_batch(const vv::ivf::IvfTransformer& chain, col::RecordBatch batch,
                                                  const std::string& column, const std::string& name) {
    if (!batch.column_by_name(name)) {
      auto lifted = project_vector_rows(batch, column, name);
      if (!lifted) return pv::Err(std::move(lifted).error());
      batch = std::move(lifted).value();
    }
    return chain.transform(batch);
  }

  SendableRecordBatchStream inner_;
  std::shared_ptr<const vv::ivf::IvfTransformer> chain_;
  col::SchemaRef schema_;
  std::string column_;
  std::string name_;
  size_t limit_;
  bool ended_ = false;
  std::deque<std::variant<pv::query::QueryError, Task<Result<col::RecordBatch>>>> pending_;
};

}  // namespace

std::string vector_batch_name(const std::string& column) {
  std::string name = column;
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

Result<col::RecordBatch> project_vector_rows(const col::RecordBatch& batch, const std::string& column) {
  return project_vector_rows(batch, column, column);
}

Result<col::RecordBatch> project_vector_rows(const col::RecordBatch& batch, const std::string& column,
                                             const std::string& name) {
  auto vectors = column_at_path(batch, column);
  auto ids = batch.column_by_name(std::string(vv::kRowIdColumn));
  if (!vectors) return pv::Err(Error::schema(fmt::format("column {} not found", column)));
  if (!ids) return pv::Err(Error::schema(fmt::format("column {} not found", vv::kRowIdColumn)));
  col::Fields fields;
  fields.push_back(col::Field::make(name, vectors->type(), true));
  fields.push_back(col::Field::make(std::string(vv::kRowIdColumn), col::DataType::uint64(), true));
  // The rows keep their schema metadata: a flat or scalar storage built from
  // them carries it on.
  auto schema = col::Schema::make(std::move(fields), batch.schema()->metadata());
  return VEXIL_TRY_ARROW(col::RecordBatch::try_new(schema, {vectors, ids}));
}

// ---- building one partition ----

// Where the rows existing indexes carry over are taken from: the dataset,
// by row id, `chunk` ids a take, the vector column (`column`) alone.
struct CarriedRows {
  dataset::Dataset dataset;
  std::string column;
  uint64_t chunk = 0;
};

// What one partition's build task needs; shared by every task, never by
// the builder itself, so a task left running after its builder went
// touches nothing of it.
struct PartitionBuildInputs {
  IndexPair pair;
  // The vector column's path in the dataset, and its name in the batches
  // of the build (the same for a top-level column).
  std::string path;
  std::string column;
  LDistance distance = LDistance::L2;
  std::shared_ptr<const v3s::ShuffleReader> shuffle_reader;
  std::shared_ptr<const QuantizerInterface> quantizer_ops;
  std::shared_ptr<const SubIndexInterface> sub_index_ops;
  bool sub_index_params_set = false;
  std::optional<Quantizer> quantizer;
  std::shared_ptr<const col::FixedSizeListArray> centroids;
  std::vector<ExistingPartitionSourceRef> existing;
  std::shared_ptr<const CarriedRows> carried;
};
using PartitionBuildInputsRef = std::shared_ptr<const PartitionBuildInputs>;

namespace {

col::RecordBatch no_columns() { return col::RecordBatch::new_empty(col::Schema::make({}, {})); }

// The vector column and "_rowid" of the rows carrying `row_ids`, taken
// from the dataset `chunk` ids at a time, one batch a take.
Task<Result<std::vector<col::RecordBatch>>> take_carried_vectors(std::shared_ptr<const CarriedRows> from,
                                                                 std::vector<uint64_t> row_ids) {
  // The dataset's schema cut to the vector column, once for every take of
  // this call; a column the schema lacks is refused here, an index of
  // another kind having been refused before.
  std::vector<std::string_view> names{from->column};
  auto projection = vexil_core::datatypes::schema::schema_project_strs(from->dataset.schema(), names, true);
  if (!projection) co_return pv::Err(std::move(projection).error());
  const auto projected = std::make_shared<const vexil_core::datatypes::Schema>(std::move(projection).value());
  if (from->chunk == 0)
    co_return pv::Err(Error::invalid_input(vexil_core::error::box_text("chunk size must be non-zero")));
  std::vector<col::RecordBatch> out;
  auto ds = std::make_shared<const dataset::Dataset>(from->dataset);
  for (size_t start = 0; start < row_ids.size(); start += from->chunk) {
    const size_t end = std::min<size_t>(row_ids.size(), start + from->chunk);
    std::vector<uint64_t> run(row_ids.begin() + ptrdiff_t(start), row_ids.begin() + ptrdiff_t(end));
    // Rows deleted since the index was built are not carried over: a take
    // gives no row for them, and a deleted row must not come back into the
    // index (nor fail the rebuild of an index over a table with deletions).
    auto request = dataset::take::TakeRequest::from_row_ids(
        ds, run, dataset::take::ProjectionSpec::schema(vexil_core::datatypes::schema::schema_try_copy(*projected)));
    if (!request) co_return pv::Err(std::move(request).error());
    auto live = co_await dataset::take::live_row_ids(std::move(request).value());
    if (!live) co_return pv::Err(std::move(live).error());
    if (live.value().empty()) continue;
    auto ids = live.value();
    auto taken = co_await dataset::take_rows_for_index(from->dataset, std::move(live).value(),
                                                       vexil_core::datatypes::schema::schema_try_copy(*projected));
    if (!taken) co_return pv::Err(std::move(taken).error());
    auto with_ids = vexil_arrow::record_batch_try_with_column(taken.value(), vexil_core::row_id_field(),
                                                              col::UInt64Array::from_values(std::move(ids)));
    if (!with_ids) co_return pv::Err(Error::arrow(with_ids.error().display()));
    out.push_back(std::move(with_ids).value());
  }
  co_return out;
}

Task<Result<std::optional<col::RecordBatch>>> carried_rows(PartitionBuildInputsRef in, uint64_t p) {
  std::vector<col::RecordBatch> parts;
  for (const auto& source : in->existing) {
    // Only an index of the builder's own kind holds rows of its partitions.
    if (source->pair() != in->pair)
      co_return pv::Err(Error::invalid_input(vexil_core::error::box_text("existing index is not IVF index")));
    auto ids = co_await source->partition_row_ids(p);
    if (!ids) co_return pv::Err(std::move(ids).error());
    // The rows are read from the dataset: a builder without one cannot take
    // them (an empty list of ids too).
    if (!in->carried)
      co_return pv::Err(Error::invalid_input(vexil_core::error::box_text("dataset not set before taking vectors")));
    auto taken = co_await take_carried_vectors(in->carried, std::move(ids).value());
    if (!taken) co_return pv::Err(std::move(taken).error());
    for (auto& b : taken.value()) {
      auto projected = project_vector_rows(b, in->path, in->column);
      if (!projected) co_return pv::Err(std::move(projected).error());
      parts.push_back(std::move(projected).value());
    }
  }
  if (parts.empty()) co_return std::optional<col::RecordBatch>();
  auto taken = col::concat_batches(parts.front().schema(), parts);
  if (!taken) co_return pv::Err(Error::arrow(taken.error().display()));
  parts.clear();
  const size_t count = size_t(taken.value().num_rows());
  // The partition is known: the chain keeps it instead of assigning again.
  auto part_ids = col::UInt32Array::from_values(std::vector<uint32_t>(count, uint32_t(p)));
  col::Fields fields = taken.value().schema()->fields();
  fields.push_back(col::Field::make(std::string(vv::ivf::kPartIdColumn), col::DataType::uint32(), true));
  std::vector<col::ArrayRef> arrays = taken.value().columns();
  arrays.push_back(part_ids);
  auto with_part = col::RecordBatch::try_new(col::Schema::make(std::move(fields), taken.value().schema()->metadata()),
                                             std::move(arrays));
  if (!with_part) co_return pv::Err(Error::arrow(with_part.error().display()));
  // Carried rows take the form the shuffled rows were given; without a
  // model or a quantizer to give it they stay as stored.
  col::RecordBatch rows = std::move(with_part).value();
  if (in->centroids && in->quantizer) {
    auto chain = vv::ivf::new_ivf_transformer(in->centroids, in->distance, in->column, *in->quantizer,
                                              model_partitions(*in->centroids));
    auto transformed = chain.transform(rows);
    if (!transformed) co_return pv::Err(std::move(transformed).error());
    rows = std::move(transformed).value();
  }
  auto projected = project_vector_rows(rows, in->column);
  if (!projected) co_return pv::Err(std::move(projected).error());
  co_return std::optional<col::RecordBatch>(std::move(projected).value());
}

// A shuffled batch as rows of its partition: the vector column, then
// "_rowid" as the batch holds it (its type kept, left out when absent).
// Row ids a storage cannot use are refused by the storage of the builder's
// kind, with that storage's own error, when the partition is built.
Result<col::RecordBatch> shuffled_vector_rows(const col::RecordBatch& batch, const std::string& column) {
  auto vectors = batch.column_by_name(column);
  if (!vectors) return pv::Err(Error::schema(fmt::format("column {} not found", column)));
  col::Fields fields;
  std::vector<col::ArrayRef> arrays;
  fields.push_back(col::Field::make(column, vectors->type(), true));
  arrays.push_back(vectors);
  if (auto ids = batch.column_by_name(std::string(vv::kRowIdColumn))) {
    fields.push_back(col::Field::make(std::string(vv::kRowIdColumn), ids->type(), true));
    arrays.push_back(ids);
  }
  auto schema = col::Schema::make(std::move(fields), batch.schema()->metadata());
  return VEXIL_TRY_ARROW(col::RecordBatch::try_new(schema, std::move(arrays)));
}

// Partition p's rows: those carried over from existing indexes, then the
// shuffled ones.
Task<Result<std::optional<col::RecordBatch>>> partition_rows(PartitionBuildInputsRef in, uint64_t p) {
  std::vector<col::RecordBatch> parts;
  if (!in->existing.empty()) {
    auto carried = co_await carried_rows(in, p);
    if (!carried) co_return pv::Err(std::move(carried).error());
    if (carried.value()) parts.push_back(std::move(*carried.value()));
  }
  auto size = in->shuffle_reader->partition_size(p);
  if (!size) co_return pv::Err(std::move(size).error());
  if (size.value() > 0) {
    auto stream = co_await in->shuffle_reader->read_partition(p);
    if (!stream) co_return pv::Err(std::move(stream).error());
    if (!stream.value())
      co_return pv::Err(Error::io(vexil_core::error::box_text(fmt::format("partition {} is empty", p))));
    auto batches = co_await pv::query::collect(std::move(*stream.value()));
    if (!batches) co_return pv::Err(vexil_core::carried_engine_error(std::move(batches).error()));
    for (const auto& b : batches.value()) {
      if (b.num_rows() == 0) continue;
      auto projected = shuffled_vector_rows(b, in->column);
      if (!projected) co_return pv::Err(std::move(projected).error());
      parts.push_back(std::move(projected).value());
    }
  }
  if (parts.empty()) co_return std::optional<col::RecordBatch>();
  auto joined = col::concat_batches(parts.front().schema(), parts);
  if (!joined) co_return pv::Err(Error::arrow(joined.error().display()));
  co_return std::optional<col::RecordBatch>(std::move(joined).value());
}

// The vectors of a partition's rows, its column of the vector column's
// name wherever it stands. The storage builders have refused a batch
// without it, or with vectors that are not lists, before the storage file
// was written.
Result<std::shared_ptr<const col::FixedSizeListArray>> partition_vectors(const PartitionBuildInputs& in,
                                                                         const col::RecordBatch& batch) {
  auto vectors = col::downcast<col::FixedSizeListArray>(batch.column_by_name(in.column));
  if (!vectors) return pv::Err(Error::index("fixed size list array"));
  return vectors;
}

// The batches of a partition's storage for its storage part (its rows with
// the vectors as the quantizer codes them), made on the compute pool.
Task<Result<std::vector<col::RecordBatch>>> build_partition_storage(PartitionBuildInputsRef in,
                                                                    std::shared_ptr<const col::RecordBatch> batch) {
  auto work = [in, batch]() -> Result<std::vector<col::RecordBatch>> {
    return in->quantizer_ops->build_storage(*in->quantizer, in->column, *batch, in->distance);
  };
  co_return co_await vexil_core::utils::runtime::spawn_cpu(std::move(work));
}

// A partition's sub-index rows, the sub-index metadata in their schema
// metadata (no columns for a sub-index that stores nothing), made on the
// compute pool from the partition's vectors as they are.
Task<Result<col::RecordBatch>> build_partition_sub_index(PartitionBuildInputsRef in,
                                                         std::shared_ptr<const col::RecordBatch> batch) {
  auto work = [in, batch]() -> Result<col::RecordBatch> {
    auto vectors = PV_TRY(partition_vectors(*in, *batch));
    auto sub = PV_TRY(in->sub_index_ops->build(vectors, in->distance));
    if (!sub) return no_columns();
    col::Metadata md;
    md[std::string(in->sub_index_ops->metadata_key())] = std::move(sub->second);
    return sub->first.with_schema_metadata(std::move(md));
  };
  co_return co_await vexil_core::utils::runtime::spawn_cpu(std::move(work));
}

// The storage of partition p of an index, for a remap: its vectors or
// codes exactly as the storage file holds them (none for a partition
// without rows).
Task<Result<VectorStorageRef>> load_stored_partition(std::shared_ptr<const ivf::v2::IVFIndex> index, uint64_t p) {
  // Flat Float16 and Float64 vectors are loaded as Float32 for scoring;
  // written so, a remap would store the narrowed values (and change the
  // column's type) in place of the rows it only moves. Their rows are read
  // as stored, once.
  if (index->pair().quantizer == QuantizerKind::Flat) {
    const col::SchemaRef stored = index->storage_schema();
    const auto* kept = stored->field_with_name(vv::kFlatColumn);
    const bool widened = kept && kept->type().id() == col::TypeId::FixedSizeList &&
                         (kept->type().item_type().id() == col::TypeId::Float16 ||
                          kept->type().item_type().id() == col::TypeId::Float64);
    if (widened) {
      auto rows_in = index->partition_size(p);
      if (!rows_in) co_return pv::Err(std::move(rows_in).error());
      if (rows_in.value() == 0) co_return VectorStorageRef();
      auto rows = co_await index->storage_rows(p);
      if (!rows) co_return pv::Err(std::move(rows).error());
      auto as_stored = vv::flat::storage::flat_float_storage_from_batch(rows.value(), index->distance_type());
      if (!as_stored) co_return pv::Err(std::move(as_stored).error());
      co_return VectorStorageRef(std::move(as_stored).value());
    }
  }
  auto part = co_await index->load_partition(p, false);
  if (!part) co_return pv::Err(std::move(part).error());
  co_return part.value()->storage;
}

}  // namespace

// ---- the builder ----

Result<std::unique_ptr<IvfIndexBuilder>> IvfIndexBuilder::make(
    IndexPair pair, std::optional<dataset::Dataset> dataset, std::string column, pv::objectstore::Path index_dir,
    DistanceType distance_type, std::unique_ptr<v3s::PartitionShuffler> shuffler,
    std::optional<IvfBuildParams> ivf_params, std::shared_ptr<const QuantizerInterface> quantizer_ops,
    bool quantizer_params_set, std::shared_ptr<const SubIndexInterface> sub_index_ops, bool sub_index_params_set,
    BuilderOptions options) {
  auto temp = PV_TRY(TempDir::create());
  auto temp_path = PV_TRY(temp->object_path());
  std::unique_ptr<IvfIndexBuilder> b(new IvfIndexBuilder());
  b->index_dir = std::move(index_dir);
  b->pair_ = pair;
  if (dataset) b->store_ = *dataset->object_store();
  b->dataset_ = std::move(dataset);
  b->column_ = std::move(column);
  b->distance_type_ = distance_type;
  b->shuffler_ = std::move(shuffler);
  b->ivf_params_ = std::move(ivf_params);
  b->quantizer_ops_ = std::move(quantizer_ops);
  b->quantizer_params_set_ = quantizer_params_set;
  b->sub_index_ops_ = std::move(sub_index_ops);
  b->sub_index_params_set_ = sub_index_params_set;
  b->options_ = options;
  b->temp_dir_ = std::move(temp);
  b->temp_dir_path_ = std::move(temp_path);
  return b;
}

Result<std::unique_ptr<IvfIndexBuilder>> IvfIndexBuilder::for_remapping(
    vexil_io::ObjectStore store, std::string column, pv::objectstore::Path index_dir,
    std::shared_ptr<const ivf::v2::IVFIndex> existing, BuilderOptions options) {
  if (!existing) return pv::Err(Error::invalid_input(vexil_core::error::box_text("existing index is not IVF index")));
  auto temp = PV_TRY(TempDir::create());
  auto temp_path = PV_TRY(temp->object_path());
  std::unique_ptr<IvfIndexBuilder> b(new IvfIndexBuilder());
  b->index_dir = std::move(index_dir);
  b->pair_ = existing->pair();
  b->store_ = std::move(store);
  b->column_ = std::move(column);
  b->distance_type_ = ivf::from_linalg_distance(existing->distance_type());
  b->quantizer_ops_ = existing->quantizer_ops();
  b->sub_index_ops_ = existing->sub_index_ops();
  b->options_ = options;
  b->temp_dir_ = std::move(temp);
  b->temp_dir_path_ = std::move(temp_path);
  b->ivf = existing->ivf_model();
  b->quantizer = PV_TRY(existing->quantizer());
  b->empty_storage_schema_ = existing->storage_schema();
  b->remap_source_ = std::move(existing);
  return b;
}

IvfIndexBuilder& IvfIndexBuilder::with_ivf(vv::ivf::IvfModel model) {
  ivf = std::move(model);
  return *this;
}

IvfIndexBuilder& IvfIndexBuilder::with_quantizer(Quantizer q) {
  quantizer = std::move(q);
  return *this;
}

IvfIndexBuilder& IvfIndexBuilder::with_existing_indices(std::vector<ExistingPartitionSourceRef> indices) {
  existing_indices = std::move(indices);
  return *this;
}

size_t IvfIndexBuilder::parallelism() const {
  if (options_.parallelism) return std::max<size_t>(*options_.parallelism, 1);
  auto cpus = vexil_core::utils::runtime::compute_cpu_count();
  // A count of 0 would stop every partition: one at a time instead.
  return size_t(std::max<uint64_t>(cpus ? cpus.value() : 1, 1));
}

Result<col::SchemaRef> IvfIndexBuilder::column_schema() const {
  // The vector column's type comes from the dataset's schema.
  if (!dataset_)
    return pv::Err(
        Error::invalid_input(vexil_core::error::box_text("dataset not set before reading the vector column")));
  // A dotted path reaches a field nested in structs.
  const auto* field = vexil_core::datatypes::schema::schema_field_by_path(dataset_->schema(), column_);
  if (!field) return pv::Err(Error::index(fmt::format("column {} not found in the dataset", column_)));
  const col::DataType type = vexil_core::datatypes::field::field_arrow_data_type(*field);
  if (type.id() != col::TypeId::FixedSizeList)
    return pv::Err(Error::index(fmt::format("column {} is not a vector type: {}", column_, vv::type_name(type))));
  col::Fields fields;
  fields.push_back(col::Field::make(column_, type, true));
  fields.push_back(col::Field::make(std::string(vv::kRowIdColumn), col::DataType::uint64(), true));
  return col::Schema::make(std::move(fields), {});
}

Result<vv::ivf::IvfTransformer> IvfIndexBuilder::transformer() const {
  if (!ivf || !ivf->centroids)
    return pv::Err(Error::invalid_input(vexil_core::error::box_text("IVF not set before shuffle data")));
  if (!quantizer)
    return pv::Err(Error::invalid_input(vexil_core::error::box_text("quantizer not set before shuffle data")));
  return vv::ivf::new_ivf_transformer(ivf->centroids, ivf::to_linalg_distance(distance_type_),
                                      vector_batch_name(column_), *quantizer, model_partitions(*ivf->centroids));
}

Task<Result<vv::ivf::IvfModel>> IvfIndexBuilder::load_or_build_ivf() {
  if (!dataset_)
    co_return pv::Err(
        Error::invalid_input(vexil_core::error::box_text("dataset not set before loading or building IVF")));
  if (!ivf_params_) co_return pv::Err(Error::invalid_input(vexil_core::error::box_text("IVF build params not set")));
  auto dim = vector_dimension(*dataset_, column_);
  if (!dim) co_return pv::Err(std::move(dim).error());
  ivf::TrainingOptions training;
  training.seed = options_.seed;
  co_return co_await ivf::build_ivf_model(*dataset_, column_, dim.value(), distance_type_, *ivf_params_, training);
}

Task<Result<Quantizer>> IvfIndexBuilder::load_or_build_quantizer() {
  if (!dataset_) {
    co_return pv::Err(
        Error::invalid_input(vexil_core::error::box_text("dataset not set before loading or building quantizer")));
  }
  if (!quantizer_params_set_)
    co_return pv::Err(Error::invalid_input(vexil_core::error::box_text("quantizer build params not set")));
  const uint64_t n = quantizer_ops_->training_sample_size();
  auto start = std::chrono::steady_clock::now();
  PV_INFO(kBuilderTarget, "loading training data for quantizer. sample size: {}", n);
  // The sample is asked for also when no row is wanted (the flat
  // quantizers, or parameters that ask for none): it counts the rows and
  // reads none, and its errors end the step as for any sample. An empty
  // sample goes through the same steps as any other (the normalisation of
  // a Cosine build, which refuses binary vectors, and the training, which
  // takes its dimension from the array's list size).
  auto sample =
      co_await utils::sample_training_vectors(std::make_shared<const dataset::Dataset>(*dataset_), column_, n);
  if (!sample) co_return pv::Err(std::move(sample).error());
  std::shared_ptr<const col::FixedSizeListArray> training = std::move(sample).value();
  // The vectors' type, whose list size every quantizer takes.
  auto schema = column_schema();
  if (!schema) co_return pv::Err(std::move(schema).error());
  const int32_t dim = schema.value()->field(0).type().fixed_size();
  PV_INFO(kBuilderTarget, "Finished loading training data in {} seconds", utils::seconds_since(start));
  if (n > 0) {
    // Null and non-finite vectors would train code words of NaN (wrong
    // distances for every row coded with them): left out of the sample.
    auto usable = ivf::usable_training_vectors(training, distance_type_ == DistanceType::Cosine);
    if (!usable) co_return pv::Err(std::move(usable).error());
    training = std::move(usable).value();
  }
  if (distance_type_ == DistanceType::Cosine) {
    auto normalized = ivf::normalize_vectors(*training);
    if (!normalized) co_return pv::Err(std::move(normalized).error());
    training = std::move(normalized).value();
  }
  if (quantizer_ops_->uses_residual(ivf::to_linalg_distance(distance_type_)) && ivf) {
    // Codes of residuals trained on the vectors themselves would code every
    // row against the wrong code words: a model given without centroids is
    // refused here.
    if (!ivf->centroids)
      co_return pv::Err(Error::index("the IVF model holds no centroids to compute the training residuals against"));
    auto span = pv::tracing::Span::make(pv::tracing::Level::info, std::string(kBuilderTarget),
                                        "compute residual for PQ training");
    const auto entered = span.enter();
    auto residual = vv::residual::compute_residual(*ivf->centroids, *training, LDistance::L2, nullptr);
    if (!residual) co_return pv::Err(std::move(residual).error());
    training = std::move(residual).value();
  }
  PV_INFO(kBuilderTarget, "Start to train quantizer");
  auto train_start = std::chrono::steady_clock::now();
  auto q = quantizer_ops_->train(training, dim);
  if (!q) co_return pv::Err(std::move(q).error());
  PV_INFO(kBuilderTarget, "Trained quantizer in {} seconds", utils::seconds_since(train_start));
  co_return std::move(q).value();
}

Task<Status> IvfIndexBuilder::shuffle_dataset() {
  if (!dataset_)
    co_return pv::Err(Error::invalid_input(vexil_core::error::box_text("dataset not set before shuffling")));
  auto scanner = dataset::scanner::scan(*dataset_);
  // As many batches read ahead as there are compute threads.
  auto cpus = vexil_core::utils::runtime::compute_cpu_count();
  if (!cpus) co_return pv::Err(std::move(cpus).error());
  scanner.batch_readahead(size_t(cpus.value()));
  std::vector<std::string> columns;
  columns.push_back(column_);
  auto projected = scanner.project_owned_columns(columns);
  if (!projected) co_return pv::Err(std::move(projected).error());
  scanner.set_with_row_id();
  auto stream = co_await scanner.try_into_stream();
  if (!stream) co_return pv::Err(std::move(stream).error());
  std::optional<SendableRecordBatchStream> data(std::move(stream).value());
  co_return co_await shuffle_data(std::move(data));
}

Task<Status> IvfIndexBuilder::shuffle_data(std::optional<SendableRecordBatchStream> data) {
  // Without new rows the builder is left as it is: a later build reads and
  // shuffles the whole column itself.
  if (!data) co_return Status{};
  auto chain = transformer();
  if (!chain) co_return pv::Err(std::move(chain).error());
  if (!shuffler_)
    co_return pv::Err(Error::invalid_input(vexil_core::error::box_text("shuffler not set before shuffle data")));
  auto input_schema = (*data)->schema();
  auto cpus = vexil_core::utils::runtime::compute_cpu_count();
  if (!cpus) co_return pv::Err(std::move(cpus).error());
  SendableRecordBatchStream transformed =
      std::make_unique<TransformedStream>(std::move(*data), std::move(chain).value(), input_schema, column_,
                                          vector_batch_name(column_), size_t(cpus.value()));
  // An empty input gives partitions without rows, not a failure here: rows
  // carried over may still fill them (an index with no row at all is
  // refused when its files are merged).
  auto peeked = co_await transformed->next();
  if (!peeked) {
    PV_INFO(kBuilderTarget, "no data to shuffle");
    shuffle_reader = std::make_shared<EmptyShuffleReader>(input_schema);
    co_return Status{};
  }
  // A first item that failed, to read or to transform, never reaches the
  // shuffler.
  if (!*peeked) {
    const Error cause = vexil_core::carried_engine_error(std::move(*peeked).error());
    co_return pv::Err(
        Error::io(vexil_core::error::box_text("do this better: error reading first batch: " + cause.debug())));
  }
  // The first batch again, then the rest of the input.
  class Rewound final : public pv::query::RecordBatchStream {
   public:
    Rewound(col::RecordBatch head, SendableRecordBatchStream rest) : head_(std::move(head)), rest_(std::move(rest)) {}
    col::SchemaRef schema() const override { return rest_->schema(); }
    Task<std::optional<Item>> next() override {
      if (head_) {
        Item item(std::move(*head_));
        head_.reset();
        co_return std::optional<Item>(std::move(item));
      }
      co_return co_await rest_->next();
    }

   private:
    std::optional<col::RecordBatch> head_;
    SendableRecordBatchStream rest_;
  };
  SendableRecordBatchStream rewound = std::make_unique<Rewound>(std::move(*peeked).value(), std::move(transformed));
  // A batch the filters emptied is never handed on (see TransformedStream),
  // so the shuffle meets a first batch with rows: its refusal ends the step
  // as it is, never taken for an input without rows (which would drop the
  // rows of every later batch).
  auto reader = co_await shuffler_->shuffle(std::move(rewound));
  if (!reader) co_return pv::Err(std::move(reader).error());
  shuffle_reader = std::move(reader).value();
  co_return Status{};
}

namespace {

// Rows of `ds`'s `column` taken a block size of `store`'s ids at a time.
std::shared_ptr<const CarriedRows> carried_rows_of(const dataset::Dataset& ds, const std::string& column,
                                                   const std::optional<vexil_io::ObjectStore>& store) {
  auto carried = std::make_shared<CarriedRows>();
  carried->dataset = ds;
  carried->column = column;
  carried->chunk = store ? uint64_t(store->block_size) : 0;
  return carried;
}

}  // namespace

Task<Status> IvfIndexBuilder::load_carried_rows() {
  carried_ = carried_rows_of(*dataset_, column_, store_);
  co_return Status{};
}

PartitionBuildInputsRef IvfIndexBuilder::partition_inputs() const {
  auto inputs = std::make_shared<PartitionBuildInputs>();
  inputs->pair = pair_;
  inputs->path = column_;
  inputs->column = vector_batch_name(column_);
  inputs->distance = ivf::to_linalg_distance(distance_type_);
  inputs->shuffle_reader = shuffle_reader;
  inputs->quantizer_ops = quantizer_ops_;
  inputs->sub_index_ops = sub_index_ops_;
  inputs->sub_index_params_set = sub_index_params_set_;
  inputs->quantizer = quantizer;
  if (ivf) inputs->centroids = ivf->centroids;
  inputs->existing = existing_indices;
  inputs->carried = carried_;
  return inputs;
}

Task<Result<PartitionSize>> IvfIndexBuilder::build_partition(uint64_t p, col::RecordBatch rows) {
  // What a partition with rows is built with; a build whose partitions are
  // all empty needs neither.
  if (!quantizer)
    co_return pv::Err(Error::invalid_input(vexil_core::error::box_text("quantizer not set before building partition")));
  if (!sub_index_params_set_) {
    co_return pv::Err(
        Error::invalid_input(vexil_core::error::box_text("sub index params not set before building partition")));
  }
  const PartitionBuildInputsRef in = partition_inputs();
  const auto local = vexil_io::object_store::new_local_object_store();
  auto batch = std::make_shared<const col::RecordBatch>(std::move(rows));
  auto storage = co_await build_partition_storage(in, batch);
  if (!storage) co_return pv::Err(std::move(storage).error());
  auto stored = co_await write_storage_part(local, temp_dir_path_, p, std::move(storage).value());
  if (!stored) co_return pv::Err(std::move(stored).error());
  auto sub_index = co_await build_partition_sub_index(in, batch);
  if (!sub_index) co_return pv::Err(std::move(sub_index).error());
  batch.reset();
  auto indexed = co_await write_index_part(local, temp_dir_path_, p, std::move(sub_index).value());
  if (!indexed) co_return pv::Err(std::move(indexed).error());
  co_return PartitionSize{stored.value(), indexed.value()};
}

Task<Result<std::vector<col::RecordBatch>>> IvfIndexBuilder::take_vectors(std::vector<uint64_t> row_ids) const {
  if (!dataset_)
    co_return pv::Err(Error::invalid_input(vexil_core::error::box_text("dataset not set before taking vectors")));
  // Chosen before the await: this compiler destroys a conditional's
  // temporary inside an awaited call's arguments twice.
  std::shared_ptr<const CarriedRows> from = carried_ ? carried_ : carried_rows_of(*dataset_, column_, store_);
  co_return co_await take_carried_vectors(std::move(from), std::move(row_ids));
}

Task<Status> IvfIndexBuilder::build_partitions() {
  if (!ivf)
    co_return pv::Err(Error::invalid_input(vexil_core::error::box_text("IVF not set before building partitions")));
  if (!shuffle_reader) {
    co_return pv::Err(
        Error::invalid_input(vexil_core::error::box_text("shuffle reader not set before building partitions")));
  }
  const uint64_t num_partitions = ivf->centroids ? uint64_t(ivf->centroids->len()) : uint64_t(ivf->offsets.size());
  // Largest partitions first, by their shuffled rows.
  std::vector<std::pair<uint64_t, uint64_t>> counts;
  counts.reserve(num_partitions);
  for (uint64_t p = 0; p < num_partitions; ++p) {
    auto size = shuffle_reader->partition_size(p);
    if (!size) co_return pv::Err(std::move(size).error());
    counts.emplace_back(p, size.value());
  }
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<uint64_t> order;
  order.reserve(num_partitions);
  for (const auto& [p, rows] : counts) order.push_back(p);

  // Partitions are built one after another, in the build order: each is
  // read, its storage built and written (and let go), then its sub-index
  // built and written, before the next is read. Only the coding and the
  // graph spread over the compute threads.
  PartitionBuildInputsRef shared;
  std::vector<PartitionSize> sizes(num_partitions, PartitionSize{0, 0});
  for (uint64_t i = 0; i < num_partitions; ++i) {
    const uint64_t p = order[i];
    PV_INFO(kBuilderTarget, "building partition {}, progress {}/{}", p, i + 1, num_partitions);
    if (!shared) {
      // Rows carried over from earlier indexes are read from the dataset.
      if (!existing_indices.empty() && !carried_ && dataset_) {
        auto loaded = co_await load_carried_rows();
        if (!loaded) co_return loaded;
      }
      shared = partition_inputs();
    }
    auto rows = co_await partition_rows(shared, p);
    if (!rows) co_return pv::Err(std::move(rows).error());
    // A partition without rows gets no files and no second line; its sizes
    // stay (0, 0).
    if (!rows.value() || rows.value()->num_rows() == 0) continue;
    col::RecordBatch batch = std::move(*rows.value());
    rows.value().reset();
    auto built = co_await build_partition(p, std::move(batch));
    if (!built) co_return pv::Err(std::move(built).error());
    sizes[p] = built.value();
    PV_INFO(kBuilderTarget, "partition {} built, progress {}/{}", p, i + 1, num_partitions);
  }

  partition_sizes = std::move(sizes);
  co_return Status{};
}

Task<Status> IvfIndexBuilder::merge_partitions() {
  if (!ivf) co_return pv::Err(Error::invalid_input(vexil_core::error::box_text("IVF not set before merge partitions")));
  if (!quantizer)
    co_return pv::Err(Error::invalid_input(vexil_core::error::box_text("quantizer not set before merge partitions")));
  std::vector<PartitionSize> sizes = std::move(partition_sizes);
  partition_sizes.clear();
  if (sizes.empty()) co_return pv::Err(Error::invalid_input(vexil_core::error::box_text("no partition to merge")));
  if (!ivf->centroids)
    co_return pv::Err(Error::invalid_input(vexil_core::error::box_text("the IVF model to merge holds no centroids")));
  const LDistance distance = ivf::to_linalg_distance(distance_type_);
  const Quantizer q = *quantizer;
  const auto store = store_ ? *store_ : vexil_io::object_store::new_local_object_store();
  auto writer = IndexFilesWriter::create(store, index_dir, pair_, sub_index_ops_, distance, ivf->centroids);
  if (!writer) co_return pv::Err(std::move(writer).error());
  auto local = std::make_shared<const vexil_io::ObjectStore>(vexil_io::object_store::new_local_object_store());
  auto scheduler = vexil_io::scheduler::scan_scheduler_new(local, vexil_io::scheduler::default_io_buffer_size(local));
  // The model's partition count: its centroid rows.
  const size_t n = size_t(ivf->centroids->len());
  const std::string meta_key(sub_index_ops_->metadata_key());
  for (size_t i = 0; i < sizes.size(); ++i) {
    PV_INFO(kBuilderTarget, "merging partition {}/{}", i, n);
    const auto [stored, indexed] = sizes[i];
    // The storage part is read and written before the index part is read:
    // one part at a time is held in memory.
    {
      std::vector<col::RecordBatch> storage;
      if (stored > 0) {
        auto part = co_await read_partition_file(scheduler, temp_dir_path_.child(storage_part_name(i)));
        if (!part) co_return pv::Err(std::move(part).error());
        storage.push_back(std::move(part.value().batch));
      }
      auto added = co_await writer.value()->add_storage(std::move(storage));
      if (!added) co_return added;
    }
    std::optional<col::RecordBatch> index_rows;
    std::string meta;
    if (indexed > 0) {
      auto part = co_await read_partition_file(scheduler, temp_dir_path_.child(index_part_name(i)));
      if (!part) co_return pv::Err(std::move(part).error());
      if (auto it = part.value().metadata.find(meta_key); it != part.value().metadata.end()) meta = it->second;
      index_rows = std::move(part.value().batch);
    }
    auto added = co_await writer.value()->add_index(std::move(index_rows), std::move(meta));
    if (!added) co_return added;
    PV_INFO(kBuilderTarget, "merged partition {}/{}", i, n);
  }
  auto meta = quantizer_ops_->metadata_text(q);
  if (!meta) co_return pv::Err(std::move(meta).error());
  co_return co_await writer.value()->finish(std::move(meta).value());
}

Task<Result<bool>> IvfIndexBuilder::remap_partitions(const vv::storage::RowIdMapping& mapping, EmptiedRemap emptied) {
  if (!remap_source_)
    co_return pv::Err(Error::invalid_input(vexil_core::error::box_text("existing index is not IVF index")));
  const std::shared_ptr<const ivf::v2::IVFIndex> index = remap_source_;
  const uint64_t n = index->num_partitions();
  // Up to the window's partitions load at once, taken in partition order;
  // the row ids are rewritten here as each one is taken.
  auto source = [index, n, next = uint64_t{0}]() mutable -> std::optional<Task<Result<VectorStorageRef>>> {
    if (next == n) return std::nullopt;
    return load_stored_partition(index, next++);
  };
  pv::runtime::Buffered<Result<VectorStorageRef>> loading(parallelism(), std::move(source));
  std::vector<std::vector<col::RecordBatch>> remapped;
  remapped.reserve(n);
  uint64_t kept = 0;
  for (uint64_t p = 0; p < n; ++p) {
    auto next = co_await loading.next();
    if (!next) co_return pv::Err(Error::internal(fmt::format("partition {} was never loaded", p)));
    if (!*next) co_return pv::Err(std::move(*next).error());
    std::vector<col::RecordBatch> batches;
    const VectorStorageRef storage = std::move(*next).value();
    std::optional<Result<std::shared_ptr<const vv::storage::VectorStorageInterface>>> moved;
    if (storage) {
      moved.emplace(storage->remap(mapping));
      if (!*moved) co_return pv::Err(std::move(*moved).error());
    }
    // The sub-index follows its storage; a refusal drops the rewritten
    // storage with the rest of the remap.
    if (auto sub = sub_index_ops_->remap(); !sub) co_return pv::Err(std::move(sub).error());
    if (moved) {
      auto stored = moved->value()->to_batches();
      if (!stored) co_return pv::Err(std::move(stored).error());
      batches = std::move(stored).value();
    }
    for (const auto& b : batches) kept += uint64_t(b.num_rows());
    // Every partition gets its files, an emptied one too.
    if (batches.empty()) batches.push_back(col::RecordBatch::new_empty(empty_storage_schema_));
    remapped.push_back(std::move(batches));
  }
  // A mapping that deletes every stored row leaves nothing to merge, and the
  // merge refuses an index without a stored row. A compaction that deleted
  // every row the index holds would then fail on every try, and the table
  // could never be compacted while the index exists: it asks for nothing to
  // be written instead.
  if (kept == 0 && emptied == EmptiedRemap::write_nothing) co_return false;
  partition_sizes.assign(n, PartitionSize{0, 0});
  const auto local = vexil_io::object_store::new_local_object_store();
  for (uint64_t p = 0; p < n; ++p) {
    auto written = co_await write_partition_files(local, temp_dir_path_, p, std::move(remapped[p]), no_columns());
    if (!written) co_return pv::Err(std::move(written).error());
    partition_sizes[p] = written.value();
  }
  remapped.clear();
  auto merged = co_await merge_partitions();
  if (!merged) co_return pv::Err(std::move(merged).error());
  co_return true;
}

Task<Status> IvfIndexBuilder::build() {
  if (!ivf) {
    auto model = co_await load_or_build_ivf();
    if (!model) co_return pv::Err(std::move(model).error());
    ivf = std::move(model).value();
  }
  if (!quantizer) {
    auto q = co_await load_or_build_quantizer();
    if (!q) co_return pv::Err(std::move(q).error());
    quantizer = std::move(q).value();
  }
  if (!shuffle_reader) {
    auto shuffled = co_await shuffle_dataset();
    if (!shuffled) co_return shuffled;
  }
  auto built = co_await build_partitions();
  if (!built) co_return built;
  co_return co_await merge_partitions();
}

}  // namespace vexil::index::vector
