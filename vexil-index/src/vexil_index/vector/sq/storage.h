// The scalar-quantized vectors of one partition, in chunks of stored
// batches ("_rowid" UInt64, "__sq_code" fixed-size list of UInt8) sharing
// the batches' buffers. Vector ids are dense across the chunks.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "vexil_index/vector/sq/sq.h"
#include "vexil_index/vector/storage.h"
#include "vexil_linalg/distance/kernels.h"

namespace vexil_index::vector::sq::storage {

using vector::storage::DistanceCalculatorInterface;
using vector::storage::VectorStorageInterface;

struct SQStorageChunk {
  col::RecordBatch batch;
  int32_t dim = 0;
  std::shared_ptr<const col::UInt64Array> row_ids;
  std::shared_ptr<const col::UInt8Array> sq_codes;  // dim bytes per vector

  std::span<const uint8_t> codes_of(size_t row) const {
    return sq_codes->values().subspan(row * size_t(dim), size_t(dim));
  }
};

class ScalarQuantizationStorage final : public VectorStorageInterface {
 public:
  // At least one batch; the quantizer's dim is the first chunk's list size.
  static Result<std::shared_ptr<const ScalarQuantizationStorage>> try_new(uint16_t num_bits, DistanceType distance_type,
                                                                          Range bounds,
                                                                          const std::vector<col::RecordBatch>& batches);
  // Reads the quantizer from the batch's "storage_metadata".
  static Result<std::shared_ptr<const ScalarQuantizationStorage>> try_from_batch(const col::RecordBatch& batch,
                                                                                 DistanceType distance_type);

  // The first chunk's batch schema.
  col::SchemaRef schema() const override;
  // One batch per chunk, each carrying the quantizer's "storage_metadata".
  Result<std::vector<col::RecordBatch>> to_batches() const override;
  Result<std::shared_ptr<const VectorStorageInterface>> from_batch_like(const col::RecordBatch& batch,
                                                                        DistanceType distance_type) const override;
  size_t len() const override { return offsets_.back(); }
  DistanceType distance_type() const override { return distance_type_; }
  Result<uint64_t> row_id(uint32_t id) const override;
  std::vector<uint64_t> row_ids() const override;
  // Encodes a float query of dim values with the storage's bounds.
  Result<std::unique_ptr<DistanceCalculatorInterface>> distance_calculator(const col::Array& query) const override;
  Result<std::unique_ptr<DistanceCalculatorInterface>> distance_calculator_from_id(uint32_t id) const override;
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

// Codes against codes under the storage's distance type: L2 and Cosine the
// sum of squared differences of the bytes, over the shorter of the two
// codes, in unsigned 32-bit arithmetic. Dot is 1 minus the dot product of
// the values the codes stand for (lower bound + code x step, step = range /
// 255): 1 minus the product of the raw bytes would rank vectors by their
// offset from the lower bound, not by their dot product with the query (with
// bounds -1..1 the query (1, -0.5) would find (1, 1) nearer than (1, -1)).
// Hamming is refused.
Result<float> sq_distance(std::span<const uint8_t> query, std::span<const uint8_t> code, DistanceType distance_type,
                          Range bounds);

// One query, encoded into codes with the storage's bounds as a stored
// vector is, against the stored codes (see sq_distance).
class SQDistCalculator final : public DistanceCalculatorInterface {
 public:
  // A query of vector values, encoded with the storage's bounds (its first
  // dim values count, or all of a shorter one).
  static std::unique_ptr<SQDistCalculator> for_values(std::span<const float> values,
                                                      const ScalarQuantizationStorage& storage);
  // A stored vector's codes as the query.
  static std::unique_ptr<SQDistCalculator> for_codes(std::span<const uint8_t> codes,
                                                     const ScalarQuantizationStorage& storage);
  // A float query whose codes are held in `room`, whose memory is reused (a
  // search keeps one per search room and takes it back with `take_room`).
  static Result<SQDistCalculator> in_room(const ScalarQuantizationStorage& storage, const col::Array& query,
                                          std::vector<uint8_t> room);
  std::vector<uint8_t> take_room() && { return std::move(query_); }

  SQDistCalculator(SQDistCalculator&& o) noexcept : query_(std::move(o.query_)), storage_(o.storage_), form_(o.form_) {
    form_.query = query_.data();
  }
  SQDistCalculator(const SQDistCalculator&) = delete;
  SQDistCalculator& operator=(const SQDistCalculator&) = delete;
  SQDistCalculator& operator=(SQDistCalculator&&) = delete;

  Result<float> distance(uint32_t id) const override;
  std::vector<float> distance_all() const override;
  void prefetch(uint32_t id) const override;
  // The query's codes.
  const std::vector<uint8_t>& query_code() const { return query_; }

  // What a loop over many positions needs to measure them without the
  // calculator: the codes of a storage held in one chunk.
  struct Rows {
    const uint8_t* query = nullptr;
    size_t len = 0;  // query codes measured: the shorter of the query and dim
    const uint8_t* codes = nullptr;
    size_t dim = 0;
    size_t rows = 0;
    bool dot = false;
    double lower = 0;  // Dot: the value of code 0
    double step = 0;   // Dot: the value of one code step
    // The code kernels of the instruction set chosen when the query was made.
    uint32_t (*l2)(const uint8_t* q, const uint8_t* c, size_t n) = nullptr;
    void (*sums)(const uint8_t* q, const uint8_t* c, size_t n, uint64_t* out) = nullptr;

    float distance(uint32_t p) const { return measure(query, codes + size_t(p) * dim, len); }
    // distance(ps[i]) into out[i] for n positions, each below `rows`: the
    // codes of each are asked for some positions ahead of their turn (the
    // caller asks for the first ones).
    void distances(const uint32_t* ps, size_t n, float* out) const {
      for (size_t i = 0; i < n; ++i) {
        if (i + 8 < n) prefetch(ps[i + 8]);
        out[i] = distance(ps[i]);
      }
    }
    void prefetch(uint32_t p) const {
      const char* start = reinterpret_cast<const char*>(codes + size_t(p) * dim);
      for (size_t off = 0; off < dim; off += 64) __builtin_prefetch(start + off, 0, 3);
    }

    // The distance of n code bytes of q and c (see sq_distance).
    float measure(const uint8_t* q, const uint8_t* c, size_t n) const {
      if (!dot) return float(l2(q, c, n));
      uint64_t s[3];
      sums(q, c, n, s);
      return dot_distance(n, s[0], s[1], s[2], lower, step);
    }
    // 1 minus the dot product of the values n codes stand for, from the
    // sums of each side's codes and of their products.
    static float dot_distance(size_t n, uint64_t sum_q, uint64_t sum_c, uint64_t products, double lower, double step) {
      const double product =
          double(n) * lower * lower + lower * step * double(sum_q + sum_c) + step * step * double(products);
      return float(1.0 - product);
    }
  };
  // None when the storage has more than one chunk.
  std::optional<Rows> rows() const;

 private:
  SQDistCalculator(std::vector<uint8_t> query, const ScalarQuantizationStorage& storage);

  std::vector<uint8_t> query_;
  const ScalarQuantizationStorage& storage_;
  Rows form_;
};

// The calculator of a float query (Float16, Float32 or Float64 values) over
// the storage.
Result<std::unique_ptr<SQDistCalculator>> new_sq_query_calculator(const ScalarQuantizationStorage& storage,
                                                                  const col::Array& query);

Result<std::shared_ptr<const ScalarQuantizationStorage>> sq_storage_from_batch(const col::RecordBatch& batch,
                                                                               DistanceType distance_type);

// The storage's first chunk, whose batch schema is the storage's schema. A
// storage is never empty: it is made from one batch at least.
const SQStorageChunk& sq_storage_first_chunk(const ScalarQuantizationStorage& storage);

}  // namespace vexil_index::vector::sq::storage
