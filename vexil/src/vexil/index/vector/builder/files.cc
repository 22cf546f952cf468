/*
 * Writes an index as two files side by side, one partition at a time, while a model per file
 * records how many rows each partition put there. Partitions carry no number here: the order of
 * calls is the partition order, so add_storage and add_index must each run once for every
 * partition, in the same order, empty ones included. Models and metadata texts gather in memory
 * until finish writes them out and completes both files.
 */
#include "vexil/index/vector/builder/files.h"

#include "vexil_arrow/vexil_arrow.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_index/vector/ivf/model.h"
#include "vexil_index/vector/records.h"

namespace vexil::index::vector {

namespace vv = vexil_index::vector;
namespace v2w = vexil_file::v2::writer;
using pv::runtime::Task;
using vexil_core::Error;

namespace {

// Only schema-level metadata goes; metadata on single fields stays with them. Keys that a batch
// brought along could otherwise end up beside the ones finish inserts.
col::SchemaRef without_metadata(const col::SchemaRef& s) { return col::Schema::make(s->fields(), {}); }

Result<std::unique_ptr<v2w::FileWriter>> new_writer(const vexil_io::ObjectStore& store,
                                                    const pv::objectstore::Path& path, const col::SchemaRef& schema) {
  auto engine = PV_TRY(vexil_core::datatypes::schema::schema_from_arrow_schema(*without_metadata(schema)));
  auto ow = vexil_io::object_writer::make_object_writer(store, path);
  return v2w::FileWriter::file_writer_try_new(std::move(ow), std::move(engine), {});
}

// The key holds, as decimal text, the index that append_global_buffer returned, for example "1".
// The buffer therefore has to be appended before the key can be set.
Task<Status> write_model(v2w::FileWriter& w, const vv::ivf::IvfModel& model) {
  auto message = vv::ivf::ivf_model_to_pb(model);
  if (!message) co_return pv::Err(std::move(message).error());
  auto bytes = pv::Bytes::from_vector(message.value().encode());
  auto index = co_await w.append_global_buffer(std::move(bytes));
  if (!index) co_return pv::Err(std::move(index).error());
  w.insert_schema_metadata(std::string(kIvfKey), std::to_string(index.value()));
  co_return Status{};
}

}  // namespace

Result<std::unique_ptr<IndexFilesWriter>> IndexFilesWriter::create(
    vexil_io::ObjectStore store, pv::objectstore::Path index_dir, IndexPair pair,
    std::shared_ptr<const SubIndexInterface> sub_index, LDistance distance,
    std::shared_ptr<const col::FixedSizeListArray> centroids) {
  std::unique_ptr<IndexFilesWriter> w(new IndexFilesWriter());
  w->store_ = std::move(store);
  w->index_dir_ = std::move(index_dir);
  w->pair_ = pair;
  w->sub_index_ = std::move(sub_index);
  w->distance_ = distance;
  // Centroids go into the index file's model only; the storage model gets nothing but row counts.
  w->index_model_.centroids = std::move(centroids);
  // The columns are known from the sub-index, so this file can be opened before any row arrives,
  // even if no partition ever adds sub-index rows.
  w->index_writer_ = PV_TRY(new_writer(w->store_, w->index_dir_.child(kIndexFileName), w->sub_index_->stored_schema()));
  return w;
}

Status IndexFilesWriter::open_storage(const col::SchemaRef& schema) {
  storage_writer_ = PV_TRY(new_writer(store_, index_dir_.child(kAuxiliaryFileName), schema));
  return Status{};
}

Task<Status> IndexFilesWriter::add_partition(std::vector<col::RecordBatch> storage,
                                             std::optional<col::RecordBatch> index_rows,
                                             std::string sub_index_metadata) {
  auto stored = co_await add_storage(std::move(storage));
  if (!stored) co_return stored;
  co_return co_await add_index(std::move(index_rows), std::move(sub_index_metadata));
}

// Empty batches are passed over before the writer is opened, so they never decide the storage
// columns. The partition is counted in any case: partitions of 3, 0 and 5 rows add 3, 0 and 5 to
// the model, which keeps the later ones at their own position.
Task<Status> IndexFilesWriter::add_storage(std::vector<col::RecordBatch> storage) {
  uint64_t stored = 0;
  for (const auto& b : storage) {
    if (b.num_rows() == 0) continue;
    if (!storage_writer_) {
      auto opened = open_storage(b.schema());
      if (!opened) co_return opened;
    }
    auto bare = vexil_arrow::record_batch_with_metadata(b, {});
    if (!bare) co_return pv::Err(Error::arrow(bare.error().display()));
    auto written = co_await storage_writer_->write_batch(bare.value());
    if (!written) co_return written;
    stored += uint64_t(b.num_rows());
  }
  // The model takes 32-bit counts; without this test 4294967296 rows would be recorded as 0.
  if (stored > UINT32_MAX) co_return pv::Err(Error::index("a partition holds more than 4294967295 rows"));
  vv::ivf::storage::ivf_model_add_partition(storage_model_, uint32_t(stored));
  co_return Status{};
}

Task<Status> IndexFilesWriter::add_index(std::optional<col::RecordBatch> index_rows, std::string sub_index_metadata) {
  uint64_t indexed = 0;
  if (index_rows && index_rows->num_rows() > 0) {
    auto bare = vexil_arrow::record_batch_with_metadata(*index_rows, {});
    if (!bare) co_return pv::Err(Error::arrow(bare.error().display()));
    auto written = co_await index_writer_->write_batch(bare.value());
    if (!written) co_return written;
    indexed = uint64_t(index_rows->num_rows());
  }
  if (indexed > UINT32_MAX) co_return pv::Err(Error::index("a partition holds more than 4294967295 rows"));
  // Runs for absent and empty rows too, with a count of 0, so that this model and the metadata
  // list below both gain one entry per call.
  vv::ivf::storage::ivf_model_add_partition(index_model_, uint32_t(indexed));
  // A part that was read gives its metadata text whatever its row count;
  // a part that was not read gives the empty text.
  sub_index_metadata_.push_back(index_rows ? std::move(sub_index_metadata) : std::string());
  co_return Status{};
}

Task<Status> IndexFilesWriter::finish(std::string quantizer_metadata) {
  // The storage file takes its columns from the first stored rows: an index
  // none of whose partitions stores a row is refused, and neither file is
  // finished.
  if (!storage_writer_) co_return pv::Err(Error::index("no partition of the index holds a stored row"));
  const std::string distance(vexil_linalg::distance::display_name(distance_));
  storage_writer_->insert_schema_metadata(std::string(kDistanceTypeKey), distance);
  auto model = co_await write_model(*storage_writer_, storage_model_);
  if (!model) co_return model;
  // The storage key holds a list, here of a single text, whereas the sub-index key of the index
  // file holds a list with one text per partition.
  std::vector<std::string> storage_list;
  storage_list.push_back(std::move(quantizer_metadata));
  storage_writer_->insert_schema_metadata(std::string(vv::kStorageMetadataKey), vv::encode_record(storage_list));

  // Both files get all their metadata and buffers before either is
  // finished: a failure on the index side leaves no finished storage file.
  vv::VectorIndexFileMetadata meta;
  meta.type = index_type_name(pair_);
  meta.distance_type = distance;
  index_writer_->insert_schema_metadata(std::string(kIndexMetadataKey), vv::encode_record(meta));
  auto index_model = co_await write_model(*index_writer_, index_model_);
  if (!index_model) co_return index_model;
  index_writer_->insert_schema_metadata(std::string(sub_index_->metadata_key()),
                                        vv::encode_record(sub_index_metadata_));
  // The storage file is finished first, so a finished index file implies a finished storage file.
  auto done = co_await storage_writer_->finish();
  if (!done) co_return pv::Err(std::move(done).error());
  auto index_done = co_await index_writer_->finish();
  if (!index_done) co_return pv::Err(std::move(index_done).error());
  co_return Status{};
}

}  // namespace vexil::index::vector
