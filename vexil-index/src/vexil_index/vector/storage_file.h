// Loading one IVF partition's quantized storage from the index's storage
// file. The file is reached through the small reader interface below: its
// schema (with the metadata) and the rows of a range, all columns; index
// files of the index store implement it.
#pragma once

#include <memory>
#include <utility>

#include "pv/runtime/runtime.h"
#include "vexil_index/scalar/vexil_format.h"
#include "vexil_index/vector/ivf_model.h"
#include "vexil_index/vector/pq/storage.h"
#include "vexil_index/vector/sq/storage.h"

namespace vexil_index::vector::storage_file {

inline constexpr std::string_view kSqFileMetadataKey = "vexil:sq";

class QuantizedStorageReader {
 public:
  virtual ~QuantizedStorageReader() = default;
  virtual col::SchemaRef schema() const = 0;
  // Rows [begin, end) as one batch.
  virtual pv::runtime::Task<Result<col::RecordBatch>> read_range(uint64_t begin, uint64_t end) const = 0;
};

// A storage file of the index store: the second-format (or legacy
// first-format) data file the index build wrote.
class IndexFileStorageReader final : public QuantizedStorageReader {
 public:
  explicit IndexFileStorageReader(std::shared_ptr<const scalar::IndexFileReader> file) : file_(std::move(file)) {}

  col::SchemaRef schema() const override { return file_->schema(); }
  // Rows outside the file are an Index error.
  pv::runtime::Task<Result<col::RecordBatch>> read_range(uint64_t begin, uint64_t end) const override;

 private:
  std::shared_ptr<const scalar::IndexFileReader> file_;
};

// Opens `name` in the index's store.
pv::runtime::Task<Result<std::shared_ptr<const QuantizedStorageReader>>> open_storage_file(
    scalar::IndexFileStoreRef store, std::string name);

// The whole index's scalar-quantizer record under "vexil:sq".
Result<ScalarQuantizationMetadata> load_sq_metadata(const QuantizedStorageReader& reader);

pv::runtime::Task<Result<std::shared_ptr<const sq::storage::ScalarQuantizationStorage>>> sq_load_partition(
    std::shared_ptr<const QuantizedStorageReader> reader, std::pair<uint64_t, uint64_t> range,
    DistanceType distance_type, ScalarQuantizationMetadata metadata);

// The rows of a PQ partition with the record's in-memory codebook (see
// pq::storage::pq_partition_codebook) and its layout (a transposed file is
// not transposed again), read through the reader as they are.
pv::runtime::Task<Result<std::shared_ptr<const pq::storage::ProductQuantizationStorage>>> load_pq_storage(
    std::shared_ptr<const QuantizedStorageReader> reader, std::pair<uint64_t, uint64_t> range,
    DistanceType distance_type, ProductQuantizationMetadata metadata);

// Partition p of an IVF index: its row range from the model, then the load
// of the quantizer's kind.
pv::runtime::Task<Result<std::shared_ptr<const sq::storage::ScalarQuantizationStorage>>> load_sq_partition_storage(
    std::shared_ptr<const QuantizedStorageReader> reader, DistanceType distance_type,
    ScalarQuantizationMetadata metadata, ivf::IvfModel model, size_t partition);
pv::runtime::Task<Result<std::shared_ptr<const pq::storage::ProductQuantizationStorage>>> load_pq_partition_storage(
    std::shared_ptr<const QuantizedStorageReader> reader, DistanceType distance_type,
    ProductQuantizationMetadata metadata, ivf::IvfModel model, size_t partition);

}  // namespace vexil_index::vector::storage_file
