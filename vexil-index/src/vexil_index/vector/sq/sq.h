// Scalar quantization: one value range learned over every component of the
// training vectors, each component then coded as one byte (256 levels).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pv/json/value.h"
#include "vexil_index/vector/common.h"
#include "vexil_index/vector/records.h"

namespace vexil_index::vector::sq {

struct SQBuildParams {
  uint16_t num_bits = 8;
  size_t sample_rate = 256;
};

// The rows an SQ build trains on: sample_rate * 2^num_bits in wrapping
// 64-bit arithmetic (num_bits 0: sample_rate; 64 or more: 0).
uint64_t sq_training_sample_size(const SQBuildParams& params);

struct ScalarQuantizer {
  size_t dim = 0;
  uint16_t num_bits = 8;
  Range bounds;

  // Codes of every component (fixed-size list of UInt8 of list size dim).
  Result<col::ArrayRef> transform(const col::Array& vectors) const;
  ScalarQuantizationMetadata metadata_record() const { return {dim, num_bits, bounds}; }

  friend bool operator==(const ScalarQuantizer&, const ScalarQuantizer&) = default;
};

// The quantizer's storage metadata as a JSON value: "dim", "num_bits" and
// "bounds", in that order.
Result<pv::json::Value> scalar_quantizer_metadata_json(const ScalarQuantizer& q);

// Trains the bounds: the smallest and largest component of every vector that
// is not null (NaN skipped). With no value the bounds stay at the largest
// finite float and its negative. The distance type is not used.
Result<ScalarQuantizer> build_sq_from_vectors(const col::Array& vectors, DistanceType distance_type,
                                              const SQBuildParams& params);

// One byte per value: 0 below lo, 255 above hi, else round((v - lo) * 255 /
// range) with halves away from zero. A quotient that is not a number (a NaN
// value, bounds of zero width, infinite bounds) gives 0.
template <class T>
std::vector<uint8_t> quantize_values_to_codes(std::span<const T> values, double lo, double hi, double range);
// The same codes into `out` (resized to the values' count; its memory kept
// where it suffices).
template <class T>
void quantize_values_into(std::span<const T> values, double lo, double hi, double range, std::vector<uint8_t>& out);

// The code column of a vector column, by its element type.
Result<col::ArrayRef> sq_quantize_vectors(const ScalarQuantizer& quantizer, const col::Array& vectors);
template <class T>
Result<col::ArrayRef> sq_quantize_typed(const ScalarQuantizer& quantizer, const col::Array& vectors);
inline Result<col::ArrayRef> quantize_vector_column(const ScalarQuantizer& q, const col::Array& vectors) {
  return sq_quantize_vectors(q, vectors);
}

}  // namespace vexil_index::vector::sq
