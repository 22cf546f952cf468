// The scalar-quantized vectors of one partition, in chunks of stored
// batches ("_rowid" UInt64, "__sq_code" fixed-size list of UInt8) sharing
// the batches' buffers. Vector ids are dense across the chunks.
#pragma once

#include <memory>
#include <optional>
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

// One query against the codes, in the vectors' own units: the stored codes
// stand for the values lower bound + code x step (step = range / 255), and
// the query keeps its full precision. Under L2 and Cosine the query is held
// in code units, (x - lower bound) / step, and a distance is step^2 times
// the sum of squared differences: the squared L2 distance from the query to
// the vector the codes stand for. Under Dot the query keeps its values and a
// distance is 1 minus its dot product with that vector. Measured code
// against code, distances would be in code units, which the exact
// distances of rows the index does not cover (merged with its results by
// distance) do not compare with, and a product of raw codes ranks vectors
// by their offset from the lower bound, not by their dot product.
class SQDistCalculator final : public DistanceCalculator {
 public:
  // A query of vector values (its first dim values count, or all of a
  // shorter one).
  static std::unique_ptr<SQDistCalculator> for_values(std::span<const float> values,
                                                      const ScalarQuantizationStorage& storage);
  // A stored vector's codes as the query.
  static std::unique_ptr<SQDistCalculator> for_codes(std::span<const uint8_t> codes,
                                                     const ScalarQuantizationStorage& storage);
  // A Float32 query held in `room`, whose memory is reused (a search keeps
  // one per search room and takes it back with `take_room`).
  static Result<SQDistCalculator> in_room(const ScalarQuantizationStorage& storage, const col::Array& query,
                                          std::vector<float> room);
  std::vector<float> take_room() && { return std::move(query_); }

  SQDistCalculator(SQDistCalculator&& o) noexcept
      : query_(std::move(o.query_)), storage_(o.storage_), form_(o.form_) {
    form_.query = query_.data();
  }
  SQDistCalculator(const SQDistCalculator&) = delete;
  SQDistCalculator& operator=(const SQDistCalculator&) = delete;
  SQDistCalculator& operator=(SQDistCalculator&&) = delete;

  Result<float> distance(uint32_t id) const override;
  std::vector<float> distance_all() const override;
  void prefetch(uint32_t id) const override;
  // The query as the codes meet it (code units, or values under Dot).
  const std::vector<float>& query() const { return query_; }

  // What a loop over many positions needs to measure them without the
  // calculator: the codes of a storage held in one chunk.
  struct Rows {
    const float* query = nullptr;
    size_t len = 0;  // query values measured
    const uint8_t* codes = nullptr;
    size_t dim = 0;
    size_t rows = 0;
    float scale = 1;  // step^2 (L2)
    bool dot = false;
    float dot_offset = 0;  // Dot: 1 - lower bound x the query's sum
    float step = 0;        // Dot
    // Every distance equals `constant` (bounds of zero width under L2).
    std::optional<float> constant;
    float (*l2)(const float*, const uint8_t*, size_t) = nullptr;
    float (*dot_product)(const float*, const uint8_t*, size_t) = nullptr;
    void (*l2_gather)(const float*, const uint8_t*, size_t, const uint32_t*, size_t, float*) = nullptr;
    float distance(uint32_t p) const {
      if (constant) return *constant;
      const uint8_t* c = codes + size_t(p) * dim;
      if (dot) return dot_offset - step * dot_product(query, c, len);
      return scale * l2(query, c, len);
    }
    // distance(ps[i]) into out[i] for n positions, each below `rows`: the
    // codes of each are asked for some positions ahead of their turn (the
    // caller asks for the first ones).
    void distances(const uint32_t* ps, size_t n, float* out) const {
      if (constant || dot || len != dim) {
        for (size_t i = 0; i < n; ++i) {
          if (i + 8 < n) prefetch(ps[i + 8]);
          out[i] = distance(ps[i]);
        }
        return;
      }
      l2_gather(query, codes, dim, ps, n, out);
      for (size_t i = 0; i < n; ++i) out[i] = scale * out[i];
    }
    void prefetch(uint32_t p) const {
      const char* start = reinterpret_cast<const char*>(codes + size_t(p) * dim);
      for (size_t off = 0; off < dim; off += 64) __builtin_prefetch(start + off, 0, 3);
    }
  };
  // None when the storage has more than one chunk.
  std::optional<Rows> rows() const;

 private:
  SQDistCalculator(std::vector<float> query, const ScalarQuantizationStorage& storage, bool values_given);
  float measure(const uint8_t* code) const;

  std::vector<float> query_;
  const ScalarQuantizationStorage& storage_;
  Rows form_;
};

// The calculator of a Float32 query over the storage.
Result<std::unique_ptr<SQDistCalculator>> new_sq_query_calculator(const ScalarQuantizationStorage& storage,
                                                                  const col::Array& query);

Result<std::shared_ptr<const ScalarQuantizationStorage>> sq_storage_from_batch(const col::RecordBatch& batch,
                                                                               DistanceType distance_type);

}  // namespace vexil_index::vector::sq::storage
