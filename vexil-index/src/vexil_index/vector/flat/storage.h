// Full-precision partition storage: Float32 vectors (FlatFloatStorage) or
// binary vectors packed in bytes (FlatBinStorage), stored as a batch of
// "_rowid" (UInt64) and "flat" (fixed-size list).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "vexil_index/vector/storage.h"

namespace vexil_index::vector::flat::storage {

using vector::storage::DistanceCalculatorInterface;
using vector::storage::VectorStorageInterface;

// The rows behind a Float32 measure under L2 or Dot: loops that measure many
// positions (graph searches and builds) call the row kernel on them directly
// and get the same bits as the calculator's `distance`.
struct FloatRows {
  const float* query = nullptr;  // null for the rows of a storage
  const float* values = nullptr;
  size_t dim = 0;
  size_t rows = 0;
  void (*kernel)(const float* q, const float* v, size_t dim, size_t rows, float* out) = nullptr;
  // Under L2, the norms of the rows' values from `head` on (none where head
  // is 0): with them, the first `head` values of a row bound its distance.
  const float* tails = nullptr;
  size_t head = 0;
  // Those first values of every row again, one row after another (none:
  // they are read in the rows), so that a bounded scan reads them as one
  // run of memory (bounded_heads).
  const float* heads = nullptr;

  float distance(const float* q, uint32_t p) const {
    float out;
    kernel(q, values + size_t(p) * dim, dim, 1, &out);
    return out;
  }
  float distance(uint32_t p) const { return distance(query, p); }
  const float* row(uint32_t p) const { return values + size_t(p) * dim; }
  // The kernel's distances of rows first .. first + count for a search that
  // keeps only the rows whose distance is not greater than `bound`: a row
  // whose first `head` values show that its distance is greater (the rest
  // add at least the square of the difference of the two tails' norms,
  // q_tail being the query's) is not read further, and its distance is that
  // bound from below, greater than `bound` too. Every other row has the
  // kernel's bits. Rows without tails are all measured.
  void measure_within(float q_tail, size_t first, size_t count, float bound, float* out) const;
  void prefetch(uint32_t p) const {
    const char* start = reinterpret_cast<const char*>(row(p));
    for (size_t off = 0; off < dim * sizeof(float); off += 64) __builtin_prefetch(start + off, 0, 3);
  }
};

// The rows behind a Float32 measure under Cosine, with the root each row's
// cosine distance divides by, taken once when the storage was made: a query
// then costs one dot product a row (the bits of the cosine row kernel).
struct CosineRows {
  const float* values = nullptr;
  const float* roots = nullptr;
  size_t dim = 0;
  size_t rows = 0;
  // The norms of the rows' values from `head` on (none where head is 0):
  // with them, the first `head` values of a row bound its distance.
  const float* tails = nullptr;
  size_t head = 0;
  // Those first values of every row again, one row after another (none:
  // they are read in the rows), as FloatRows::heads.
  const float* heads = nullptr;

  // The distances of rows first .. first + count to q, whose l2_norm is
  // q_norm; a zero-length query or row measures 1.0 instead of the NaN that
  // would rank first.
  void measure(const float* q, float q_norm, size_t first, size_t count, float* out) const;
  // measure() for a search that keeps only the rows whose distance is not
  // greater than `bound`: a row whose first `head` values show that its
  // distance is greater (the rest can add at most the product of their norms
  // to its dot product, q_tail being the query's) is not read further, and
  // its distance is that bound from below, greater than `bound` too. Every
  // other row has measure()'s bits.
  void measure_within(const float* q, float q_norm, float q_tail, size_t first, size_t count, float bound,
                      float* out) const;
};

// The calculator of both flat storages, bound to one query: an owned copy
// of the query's values (Float32 for FlatFloatStorage, bytes for
// FlatBinStorage), a view of every stored vector's values back to back,
// their dimension, and the measure chosen when it was made. Over Float32 it
// measures the storage's L2, Dot or Cosine (1.0 against a vector of zero
// length instead of a NaN that would rank first); over bytes always Hamming.
// It borrows its storage and never outlives it.
template <class T>
class FlatDistanceCalculator final : public DistanceCalculatorInterface {
 public:
  // `roots`: the rows' roots under Cosine (CosineRows).
  FlatDistanceCalculator(std::vector<T> query, std::span<const T> values, size_t dim, DistanceType dt,
                         const float* roots = nullptr);

  Result<float> distance(uint32_t position) const override;
  std::vector<float> distance_all() const override;
  void prefetch(uint32_t position) const override;
  // The rows behind the measure under L2 or Dot; nullopt otherwise.
  std::optional<FloatRows> rows() const requires std::is_same_v<T, float>;

 private:
  // Rows first .. first + out.size(); the row kernels serve one vector and
  // many alike, so distance(p) equals entry p of distance_all().
  void measure(size_t first, std::span<float> out) const;

  std::vector<T> query_;
  std::span<const T> values_;
  size_t dim_;
  DistanceType dt_;
  const float* roots_;
  float query_norm_ = 0;
};

extern template class FlatDistanceCalculator<float>;
extern template class FlatDistanceCalculator<uint8_t>;

// The values of a row that bound its distance (FloatRows::head and
// CosineRows::head): a quarter of them, in whole blocks of sixteen, for rows
// of 64 values or more; none for shorter rows.
size_t bound_head(size_t dim);

// The first values of every row of `storage` that bound their distances,
// one row after another (FloatRows::heads, CosineRows::heads), for a
// storage that is scanned often; none where its rows keep no bound.
std::vector<float> bounded_heads(const VectorStorageInterface& storage);

// The rows of a calculator made by a FlatFloatStorage under L2 or Dot;
// nullopt for every other calculator.
std::optional<FloatRows> float_rows_of(const DistanceCalculatorInterface& calc);

class FlatStorageBase : public VectorStorageInterface {
 public:
  col::SchemaRef schema() const override { return batch_.schema(); }
  Result<std::vector<col::RecordBatch>> to_batches() const override { return std::vector<col::RecordBatch>{batch_}; }
  size_t len() const override { return rows_; }
  DistanceType distance_type() const override { return distance_type_; }
  Result<uint64_t> row_id(uint32_t position) const override;
  std::vector<uint64_t> row_ids() const override;
  size_t memory_size() const override { return sizeof(*this) + batch_.get_array_memory_size(); }

  const col::RecordBatch& batch() const { return batch_; }
  const std::shared_ptr<const col::FixedSizeListArray>& vectors() const { return vectors_; }

 protected:
  FlatStorageBase(col::RecordBatch batch, DistanceType dt, std::shared_ptr<const col::UInt64Array> row_ids,
                  std::shared_ptr<const col::FixedSizeListArray> vectors)
      : batch_(std::move(batch)),
        distance_type_(dt),
        row_ids_(std::move(row_ids)),
        vectors_(std::move(vectors)),
        ids_(row_ids_->values()),
        rows_(size_t(vectors_->len())) {}

  struct Columns {
    std::shared_ptr<const col::UInt64Array> row_ids;
    std::shared_ptr<const col::FixedSizeListArray> vectors;
  };
  static Result<Columns> columns_of(const col::RecordBatch& batch);

  col::RecordBatch batch_;
  DistanceType distance_type_;
  std::shared_ptr<const col::UInt64Array> row_ids_;
  std::shared_ptr<const col::FixedSizeListArray> vectors_;
  // The row ids and the row count as every search reads them, from this
  // object alone (the arrays behind them are mostly out of the cache).
  std::span<const uint64_t> ids_;
  size_t rows_;
};

class FlatFloatStorage final : public FlatStorageBase {
 public:
  static Result<std::shared_ptr<const FlatFloatStorage>> from_batch(const col::RecordBatch& batch,
                                                                    DistanceType distance_type);
  // Row ids 0..n-1 beside the vectors.
  static std::shared_ptr<const FlatFloatStorage> from_vectors(std::shared_ptr<const col::FixedSizeListArray> vectors,
                                                              DistanceType distance_type);
  // The rows kept point into this storage's own norms.
  FlatFloatStorage(const FlatFloatStorage&) = delete;
  FlatFloatStorage& operator=(const FlatFloatStorage&) = delete;

  Result<std::shared_ptr<const VectorStorageInterface>> from_batch_like(const col::RecordBatch& batch,
                                                                        DistanceType distance_type) const override;
  Result<std::unique_ptr<DistanceCalculatorInterface>> distance_calculator(const col::Array& query) const override;
  Result<std::unique_ptr<DistanceCalculatorInterface>> distance_calculator_from_id(uint32_t position) const override;
  Result<float> distance_between(uint32_t a, uint32_t b) const override;
  // The stored rows under L2 or Dot over Float32 values (no query; under L2
  // with the norms of their tails); nullopt otherwise.
  const std::optional<FloatRows>& float_rows() const { return float_rows_; }
  // The stored rows and their roots under Cosine over Float32 values;
  // nullopt otherwise.
  const std::optional<CosineRows>& cosine_rows() const { return cosine_rows_; }
  size_t memory_size() const override {
    return FlatStorageBase::memory_size() + (roots_.capacity() + tails_.capacity()) * sizeof(float);
  }

 private:
  using FlatStorageBase::FlatStorageBase;
  // Takes the rows' roots and the norms of their tails when the storage
  // measures Cosine over Float32, the norms of their tails under L2, and the
  // rows a search measures: every search of a partition reads them, and
  // made once they are read from this object alone, not from the arrays and
  // types behind it (which a scan over other rows has left out of the
  // cache).
  void keep_norms();
  std::optional<FloatRows> make_float_rows() const;
  std::optional<CosineRows> make_cosine_rows() const;

  std::vector<float> roots_;
  std::vector<float> tails_;
  std::optional<FloatRows> float_rows_;
  std::optional<CosineRows> cosine_rows_;
};

class FlatBinStorage final : public FlatStorageBase {
 public:
  static Result<std::shared_ptr<const FlatBinStorage>> from_batch(const col::RecordBatch& batch,
                                                                  DistanceType distance_type);

  Result<std::shared_ptr<const VectorStorageInterface>> from_batch_like(const col::RecordBatch& batch,
                                                                        DistanceType distance_type) const override;
  // Always Hamming distances, whatever the storage's distance type.
  Result<std::unique_ptr<DistanceCalculatorInterface>> distance_calculator(const col::Array& query) const override;

 private:
  using FlatStorageBase::FlatStorageBase;
};

Result<std::shared_ptr<const FlatFloatStorage>> flat_float_storage_from_batch(const col::RecordBatch& batch,
                                                                              DistanceType distance_type);
Result<std::shared_ptr<const FlatBinStorage>> flat_bin_storage_from_batch(const col::RecordBatch& batch,
                                                                          DistanceType distance_type);

}  // namespace vexil_index::vector::flat::storage
