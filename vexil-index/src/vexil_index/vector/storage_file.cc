#include "vexil_index/vector/storage_file.h"

#include <fstream>
#include <iterator>

#include "pv/columnar/compute.h"
#include "pv/columnar/ipc.h"

namespace vexil_index::vector::storage_file {

Result<std::shared_ptr<const LocalBatchFile>> LocalBatchFile::open(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return pv::Err(vexil_core::error_from_io_error(std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto reader = VEXIL_TRY_ARROW(col::ipc::FileReader::open(pv::Bytes::from_vector(std::move(bytes))));
  std::shared_ptr<LocalBatchFile> f(new LocalBatchFile());
  f->schema_ = reader.schema();
  f->rows_ = VEXIL_TRY_ARROW(col::concat_batches(reader.schema(), reader.batches()));
  return std::shared_ptr<const LocalBatchFile>(std::move(f));
}

Status LocalBatchFile::write(const std::filesystem::path& path, const col::SchemaRef& schema,
                             const std::vector<col::RecordBatch>& batches) {
  std::vector<col::RecordBatch> under_schema;
  for (const auto& b : batches) under_schema.push_back(VEXIL_TRY_ARROW(b.with_schema(schema)));
  auto bytes = VEXIL_TRY_ARROW(col::ipc::write_file(schema, under_schema));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!out) return pv::Err(vexil_core::error_from_io_error(std::make_error_code(std::errc::io_error)));
  return {};
}

pv::runtime::Task<Result<col::RecordBatch>> LocalBatchFile::read_range(uint64_t begin, uint64_t end) const {
  if (begin > end || end > uint64_t(rows_.num_rows())) {
    co_return pv::Err(Error::index("rows " + std::to_string(begin) + ".." + std::to_string(end) +
                                   " are not in a file of " + std::to_string(rows_.num_rows()) + " rows"));
  }
  co_return rows_.slice(int64_t(begin), int64_t(end - begin));
}

Result<ScalarQuantizationMetadata> load_sq_metadata(const QuantizedStorageReader& reader) {
  const auto& meta = reader.schema()->metadata();
  auto it = meta.find(std::string(kSqFileMetadataKey));
  if (it == meta.end())
    return pv::Err(Error::index("Reading SQ metadata: metadata key " + std::string(kSqFileMetadataKey) + " not found"));
  auto md = decode_record<ScalarQuantizationMetadata>(it->second);
  if (!md) return pv::Err(Error::index("Failed to parse index metadata: " + it->second));
  return std::move(md).value();
}

pv::runtime::Task<Result<std::shared_ptr<const sq::storage::ScalarQuantizationStorage>>> sq_load_partition(
    std::shared_ptr<const QuantizedStorageReader> reader, std::pair<uint64_t, uint64_t> range,
    DistanceType distance_type, ScalarQuantizationMetadata metadata) {
  auto batch = co_await reader->read_range(range.first, range.second);
  if (!batch) co_return pv::Err(std::move(batch).error());
  std::vector<col::RecordBatch> batches{std::move(batch).value()};
  co_return sq::storage::ScalarQuantizationStorage::try_new(metadata.num_bits, distance_type, metadata.bounds, batches);
}

pv::runtime::Task<Result<std::shared_ptr<const pq::storage::ProductQuantizationStorage>>> load_pq_storage(
    std::shared_ptr<const QuantizedStorageReader> reader, std::pair<uint64_t, uint64_t> range,
    DistanceType distance_type, ProductQuantizationMetadata metadata) {
  auto batch = co_await reader->read_range(range.first, range.second);
  if (!batch) co_return pv::Err(std::move(batch).error());
  auto quantizer = pq::product_quantizer_from_metadata_record(metadata, distance_type);
  if (!quantizer) co_return pv::Err(std::move(quantizer).error());
  co_return pq::storage::ProductQuantizationStorage::make(quantizer->codebook, *batch, metadata.num_bits,
                                                          metadata.num_sub_vectors, metadata.dimension, distance_type,
                                                          metadata.transposed);
}

pv::runtime::Task<Result<std::shared_ptr<const sq::storage::ScalarQuantizationStorage>>> load_sq_partition_storage(
    std::shared_ptr<const QuantizedStorageReader> reader, DistanceType distance_type,
    ScalarQuantizationMetadata metadata, ivf::IvfModel model, size_t partition) {
  auto range = ivf::storage::ivf_partition_row_range(model, partition);
  if (!range) co_return pv::Err(std::move(range).error());
  co_return co_await sq_load_partition(std::move(reader), *range, distance_type, std::move(metadata));
}

pv::runtime::Task<Result<std::shared_ptr<const pq::storage::ProductQuantizationStorage>>> load_pq_partition_storage(
    std::shared_ptr<const QuantizedStorageReader> reader, DistanceType distance_type,
    ProductQuantizationMetadata metadata, ivf::IvfModel model, size_t partition) {
  auto range = ivf::storage::ivf_partition_row_range(model, partition);
  if (!range) co_return pv::Err(std::move(range).error());
  co_return co_await load_pq_storage(std::move(reader), *range, distance_type, std::move(metadata));
}

}  // namespace vexil_index::vector::storage_file
