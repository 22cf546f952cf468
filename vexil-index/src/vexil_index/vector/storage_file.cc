/*
 * Loads one partition of an IVF index from its storage file and builds the quantized storage over
 * its rows. A partition number becomes a row range through the IVF model, the range is read
 * through the reader as one batch, and the batch joins the quantizer's record to make the storage.
 * The scalar record can be taken from the file's schema with load_sq_metadata, while the product
 * record must arrive with its codebook filled in. The loaders are coroutines that take their
 * arguments by value, so the reader and the record live in the coroutine's frame across each wait.
 */
#include "vexil_index/vector/storage_file.h"

#include <string>

namespace vexil_index::vector::storage_file {

// The frame holds only a plain `this`, so the caller must keep the reader alive until the task
// ends; the loaders below do so with their shared pointer.
pv::runtime::Task<Result<col::RecordBatch>> IndexFileStorageReader::read_range(uint64_t begin, uint64_t end) const {
  const uint64_t rows = file_->row_count();
  // Together the two tests give begin <= end <= rows. In a file of 100 rows, 100..100 passes as an
  // empty range, while 90..101 and 5..3 are refused.
  if (begin > end || end > rows) {
    co_return pv::Err(Error::index("rows " + std::to_string(begin) + ".." + std::to_string(end) +
                                   " are not in a file of " + std::to_string(rows) + " rows"));
  }
  co_return co_await file_->read_rows(begin, end, std::nullopt);
}

pv::runtime::Task<Result<std::shared_ptr<const QuantizedStorageReader>>> open_storage_file(
    scalar::IndexFileStoreRef store, std::string name) {
  auto file = co_await store->open_file(std::move(name));
  if (!file) co_return pv::Err(std::move(file).error());
  std::shared_ptr<const QuantizedStorageReader> out = std::make_shared<IndexFileStorageReader>(std::move(file).value());
  co_return out;
}

Result<ScalarQuantizationMetadata> load_sq_metadata(const QuantizedStorageReader& reader) {
  const col::SchemaRef schema = reader.schema();
  // `meta` refers into the schema, which the reader returns by value. The local `schema` keeps it
  // alive; taking the metadata straight from the call could leave the reference dangling.
  const auto& meta = schema->metadata();
  auto it = meta.find(std::string(kSqFileMetadataKey));
  if (it == meta.end())
    return pv::Err(Error::index("Reading SQ metadata: metadata key " + std::string(kSqFileMetadataKey) + " not found"));
  auto md = decode_record<ScalarQuantizationMetadata>(it->second);
  // The decoder's own error is dropped, and the message quotes the stored text instead.
  if (!md) return pv::Err(Error::index("Failed to parse index metadata: " + it->second));
  return std::move(md).value();
}

pv::runtime::Task<Result<std::shared_ptr<const sq::storage::ScalarQuantizationStorage>>> sq_load_partition(
    std::shared_ptr<const QuantizedStorageReader> reader, std::pair<uint64_t, uint64_t> range,
    DistanceType distance_type, ScalarQuantizationMetadata metadata) {
  auto batch = co_await reader->read_range(range.first, range.second);
  if (!batch) co_return pv::Err(std::move(batch).error());
  // The storage is built from a list of batches; a partition is read in one go, so the list has a
  // single entry.
  std::vector<col::RecordBatch> batches{std::move(batch).value()};
  co_return sq::storage::ScalarQuantizationStorage::try_new(metadata.num_bits, distance_type, metadata.bounds, batches);
}

pv::runtime::Task<Result<std::shared_ptr<const pq::storage::ProductQuantizationStorage>>> load_pq_storage(
    std::shared_ptr<const QuantizedStorageReader> reader, std::pair<uint64_t, uint64_t> range,
    DistanceType distance_type, ProductQuantizationMetadata metadata) {
  // The codebook is checked before any read: the record's in-memory one,
  // which the caller has filled in.
  auto codebook = pq::storage::pq_partition_codebook(metadata);
  if (!codebook) co_return pv::Err(std::move(codebook).error());
  auto batch = co_await reader->read_range(range.first, range.second);
  if (!batch) co_return pv::Err(std::move(batch).error());
  // The record must belong to the file behind the reader: the bits, sub-vector count, dimension
  // and layout flag are passed on from it without being compared with the batch here.
  co_return pq::storage::ProductQuantizationStorage::make(std::move(codebook).value(), *batch, metadata.num_bits,
                                                          metadata.num_sub_vectors, metadata.dimension, distance_type,
                                                          metadata.transposed);
}

// The range is worked out first, so a failed lookup in the model returns before anything is read.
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
