// The scalar-quantized vectors of one partition, in chunks of stored
// batches ("_rowid" UInt64, "__sq_code" fixed-size list of UInt8) sharing
// the batches' buffers. Vector ids are dense across the chunks.
#pragma once

#include <memory>
#include <vector>

#include "vexil_index/vector/sq/sq.h"
#include "vexil_index/vector/storage.h"

namespace vexil_index::vector::sq::storage {

using vector::storage::DistanceCalculator;
using vector::storage::VectorStorage;

struct SQStorageChunk {
  col::RecordBatch batch;
  int32_t dim = 0;
  std::shared_ptr<const col::UInt64Array> row_ids;
  std::shared_ptr<const col::UInt8Array> sq_codes;  // dim bytes per vector

  std::span<const uint8_t> codes_of(size_t row) const {
    return sq_codes->values().subspan(row * size_t(dim), size_t(dim));
  }
};

class ScalarQuantizationStorage final : public VectorStorage {
 public:
  // At least one batch; the quantizer's dim is the first chunk's list size.
  static Result<std::shared_ptr<const ScalarQuantizationStorage>> try_new(uint16_t num_bits, DistanceType distance_type,
                                                                          Range bounds,
                                                                          const std::vector<col::RecordBatch>& batches);
  // Reads the quantizer from the batch's "storage_metadata".
  static Result<std::shared_ptr<const ScalarQuantizationStorage>> try_from_batch(const col::RecordBatch& batch,
                                                                                 DistanceType distance_type);

  col::SchemaRef schema() const override { return chunks_.front().batch.schema(); }
  // One batch per chunk, each carrying the quantizer's "storage_metadata".
  Result<std::vector<col::RecordBatch>> to_batches() const override;
  Result<std::shared_ptr<const VectorStorage>> from_batch_like(const col::RecordBatch& batch,
                                                               DistanceType distance_type) const override;
  size_t len() const override { return offsets_.back(); }
  DistanceType distance_type() const override { return distance_type_; }
  Result<uint64_t> row_id(uint32_t id) const override;
  std::vector<uint64_t> row_ids() const override;
  // Encodes a Float32 query of dim values with the storage's bounds.
  Result<std::unique_ptr<DistanceCalculator>> distance_calculator(const col::Array& query) const override;
  Result<std::unique_ptr<DistanceCalculator>> distance_calculator_from_id(uint32_t id) const override;
  Result<float> distance_between(uint32_t a, uint32_t b) const override;
  size_t memory_size() const override;

  const ScalarQuantizer& quantizer() const { return quantizer_; }
  const std::vector<uint32_t>& offsets() const { return offsets_; }
  const std::vector<SQStorageChunk>& chunks() const { return chunks_; }
  // The chunk holding `id` and that chunk's first id (id below len()).
  std::pair<const SQStorageChunk*, uint32_t> chunk(uint32_t id) const;
  // The stored codes of a vector (id below len()).
  std::span<const uint8_t> codes_of(uint32_t id) const;

 private:
  ScalarQuantizationStorage() = default;
  ScalarQuantizer quantizer_;
  DistanceType distance_type_ = DistanceType::L2;
  std::vector<uint32_t> offsets_;
  std::vector<SQStorageChunk> chunks_;
};

// Byte codes compared with integer arithmetic: L2 and Cosine the sum of
// squared differences, Dot 1 minus the sum of products, over the shorter of
// the two codes.
Result<float> sq_distance(std::span<const uint8_t> query, std::span<const uint8_t> code, DistanceType distance_type);

class SQDistCalculator final : public DistanceCalculator {
 public:
  SQDistCalculator(std::vector<uint8_t> query_code, const ScalarQuantizationStorage& storage)
      : query_code_(std::move(query_code)), storage_(storage) {}
  Result<float> distance(uint32_t id) const override;
  std::vector<float> distance_all() const override;
  void prefetch(uint32_t id) const override;
  const std::vector<uint8_t>& query_code() const { return query_code_; }

 private:
  std::vector<uint8_t> query_code_;
  const ScalarQuantizationStorage& storage_;
};

// The calculator of a Float32 query over the storage.
Result<std::unique_ptr<SQDistCalculator>> new_sq_query_calculator(const ScalarQuantizationStorage& storage,
                                                                  const col::Array& query);

Result<std::shared_ptr<const ScalarQuantizationStorage>> sq_storage_from_batch(const col::RecordBatch& batch,
                                                                               DistanceType distance_type);

}  // namespace vexil_index::vector::sq::storage
