#include "vexil_index/vector/ivf/quantization_storage.h"

#include "pv/columnar/compute.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_index/vector/ivf/storage.h"
#include "vexil_index/vector/records.h"

namespace vexil_index::vector::storage {

namespace {

using pv::runtime::Task;

const col::Metadata& file_metadata(const vexil_file::v2::reader::FileReader& reader) {
  return reader.metadata()->file_schema->metadata;
}

}  // namespace

Task<Result<IvfQuantizationStorageRef>> open_ivf_quantization_storage(
    std::shared_ptr<const vexil_file::v2::reader::FileReader> reader) {
  const auto& meta = file_metadata(*reader);
  auto dt_it = meta.find("distance_type");
  if (dt_it == meta.end()) co_return pv::Err(Error::index("distance_type not found"));
  auto dt = vexil_linalg::distance::parse_distance_type(dt_it->second);
  if (!dt) co_return pv::Err(Error::arrow(dt.error().display()));
  auto model = co_await ivf::storage::load_ivf_model_from_global_buffer(reader);
  if (!model) co_return pv::Err(std::move(model).error());
  auto sm_it = meta.find(std::string(kStorageMetadataKey));
  if (sm_it == meta.end()) co_return pv::Err(Error::index(std::string(kStorageMetadataKey) + " not found"));
  auto list = decode_record<std::vector<std::string>>(sm_it->second);
  if (!list) co_return pv::Err(record_error(list.error()));
  if (list->empty()) co_return pv::Err(Error::index("storage_metadata holds no quantizer metadata"));
  auto out = std::make_shared<IvfQuantizationStorage>();
  out->reader = std::move(reader);
  out->distance_type = *dt;
  out->metadata = std::move(list).value();
  out->ivf = std::move(model).value();
  co_return IvfQuantizationStorageRef(std::move(out));
}

Task<Result<col::RecordBatch>> load_partition_batch(IvfQuantizationStorageRef storage, uint64_t partition) {
  auto range = ivf::storage::ivf_partition_row_range(storage->ivf, size_t(partition));
  if (!range) co_return pv::Err(std::move(range).error());
  auto [start, end] = *range;
  if (end < start || end > storage->reader->num_rows())
    co_return pv::Err(Error::index("partition " + std::to_string(partition) + " ends at row " + std::to_string(end) +
                                   " past the " + std::to_string(storage->reader->num_rows()) + " rows of the file"));
  auto schema = vexil_core::datatypes::schema::schema_to_arrow_schema_ref(*storage->reader->metadata()->file_schema);
  col::RecordBatch batch;
  if (start >= end) {
    batch = col::RecordBatch::new_empty(schema);
  } else {
    auto stream = storage->reader->read_stream_with_base_projection(
        vexil_io::RowRangeSelection::range(size_t(start), size_t(end)), UINT32_MAX, 16);
    if (!stream) co_return pv::Err(std::move(stream).error());
    auto batches = co_await vexil_file::v2::reader::collect_stream(std::move(stream).value());
    if (!batches) co_return pv::Err(std::move(batches).error());
    auto joined = col::concat_batches(schema, *batches);
    if (!joined) co_return pv::Err(Error::arrow(joined.error().display()));
    batch = std::move(joined).value();
  }
  col::Metadata md = batch.schema()->metadata();
  md[std::string(kStorageMetadataKey)] = storage->metadata.front();
  auto with = vexil_arrow::record_batch_with_metadata(batch, std::move(md));
  if (!with) co_return pv::Err(Error::arrow(with.error().display()));
  co_return std::move(with).value();
}

Task<Result<std::shared_ptr<const pq::storage::ProductQuantizationStorage>>> load_pq_quantization_partition(
    IvfQuantizationStorageRef storage, uint64_t partition) {
  auto batch = co_await load_partition_batch(storage, partition);
  if (!batch) co_return pv::Err(std::move(batch).error());
  co_return pq::storage::pq_storage_from_batch(*batch, storage->distance_type);
}

Task<Result<std::shared_ptr<const sq::storage::ScalarQuantizationStorage>>> load_sq_quantization_partition(
    IvfQuantizationStorageRef storage, uint64_t partition) {
  auto batch = co_await load_partition_batch(storage, partition);
  if (!batch) co_return pv::Err(std::move(batch).error());
  co_return sq::storage::ScalarQuantizationStorage::try_from_batch(*batch, storage->distance_type);
}

Task<Result<std::shared_ptr<const flat::storage::FlatFloatStorage>>> load_flat_quantization_partition(
    IvfQuantizationStorageRef storage, uint64_t partition) {
  auto batch = co_await load_partition_batch(storage, partition);
  if (!batch) co_return pv::Err(std::move(batch).error());
  co_return flat::storage::flat_float_storage_from_batch(*batch, storage->distance_type);
}

Task<Result<std::shared_ptr<const flat::storage::FlatBinStorage>>> load_flat_bin_quantization_partition(
    IvfQuantizationStorageRef storage, uint64_t partition) {
  auto batch = co_await load_partition_batch(storage, partition);
  if (!batch) co_return pv::Err(std::move(batch).error());
  co_return flat::storage::flat_bin_storage_from_batch(*batch, storage->distance_type);
}

}  // namespace vexil_index::vector::storage
