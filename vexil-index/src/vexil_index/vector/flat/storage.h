// Full-precision partition storage: Float32 vectors (FlatFloatStorage) or
// binary vectors packed in bytes (FlatBinStorage), stored as a batch of
// "_rowid" (UInt64) and "flat" (fixed-size list).
#pragma once

#include <memory>

#include "vexil_index/vector/storage.h"

namespace vexil_index::vector::flat::storage {

using vector::storage::DistanceCalculator;
using vector::storage::VectorStorage;

class FlatStorageBase : public VectorStorage {
 public:
  col::SchemaRef schema() const override { return batch_.schema(); }
  Result<std::vector<col::RecordBatch>> to_batches() const override { return std::vector<col::RecordBatch>{batch_}; }
  size_t len() const override { return size_t(vectors_->len()); }
  DistanceType distance_type() const override { return distance_type_; }
  Result<uint64_t> row_id(uint32_t position) const override;
  std::vector<uint64_t> row_ids() const override;
  size_t memory_size() const override { return sizeof(*this) + batch_.get_array_memory_size(); }

  const col::RecordBatch& batch() const { return batch_; }
  const std::shared_ptr<const col::FixedSizeListArray>& vectors() const { return vectors_; }

 protected:
  FlatStorageBase(col::RecordBatch batch, DistanceType dt, std::shared_ptr<const col::UInt64Array> row_ids,
                  std::shared_ptr<const col::FixedSizeListArray> vectors)
      : batch_(std::move(batch)), distance_type_(dt), row_ids_(std::move(row_ids)), vectors_(std::move(vectors)) {}

  struct Columns {
    std::shared_ptr<const col::UInt64Array> row_ids;
    std::shared_ptr<const col::FixedSizeListArray> vectors;
  };
  static Result<Columns> columns_of(const col::RecordBatch& batch);

  col::RecordBatch batch_;
  DistanceType distance_type_;
  std::shared_ptr<const col::UInt64Array> row_ids_;
  std::shared_ptr<const col::FixedSizeListArray> vectors_;
};

class FlatFloatStorage final : public FlatStorageBase {
 public:
  static Result<std::shared_ptr<const FlatFloatStorage>> from_batch(const col::RecordBatch& batch,
                                                                    DistanceType distance_type);
  // Row ids 0..n-1 beside the vectors.
  static std::shared_ptr<const FlatFloatStorage> from_vectors(std::shared_ptr<const col::FixedSizeListArray> vectors,
                                                              DistanceType distance_type);

  Result<std::shared_ptr<const VectorStorage>> from_batch_like(const col::RecordBatch& batch,
                                                               DistanceType distance_type) const override;
  Result<std::unique_ptr<DistanceCalculator>> distance_calculator(const col::Array& query) const override;
  Result<std::unique_ptr<DistanceCalculator>> distance_calculator_from_id(uint32_t position) const override;
  Result<float> distance_between(uint32_t a, uint32_t b) const override;

 private:
  using FlatStorageBase::FlatStorageBase;
};

class FlatBinStorage final : public FlatStorageBase {
 public:
  static Result<std::shared_ptr<const FlatBinStorage>> from_batch(const col::RecordBatch& batch,
                                                                  DistanceType distance_type);

  Result<std::shared_ptr<const VectorStorage>> from_batch_like(const col::RecordBatch& batch,
                                                               DistanceType distance_type) const override;
  // Always Hamming distances, whatever the storage's distance type.
  Result<std::unique_ptr<DistanceCalculator>> distance_calculator(const col::Array& query) const override;

 private:
  using FlatStorageBase::FlatStorageBase;
};

Result<std::shared_ptr<const FlatFloatStorage>> flat_float_storage_from_batch(const col::RecordBatch& batch,
                                                                              DistanceType distance_type);
Result<std::shared_ptr<const FlatBinStorage>> flat_bin_storage_from_batch(const col::RecordBatch& batch,
                                                                          DistanceType distance_type);

}  // namespace vexil_index::vector::flat::storage
