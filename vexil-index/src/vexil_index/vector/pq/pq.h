// Product quantization: training the codebooks, encoding vectors into codes,
// the metadata record and the distances of a query to stored codes.
//
// A vector of D components is cut into m sub-vectors of w = D / m values;
// each sub-vector position has 2^num_bits centroids. The codebook is a
// fixed-size list of list size D and 2^num_bits rows whose flat values are
// sub-vector-major: centroid c of sub-vector i starts at (i * k + c) * w.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pv/json/value.h"
#include "vexil_index/vector/common.h"
#include "vexil_index/vector/records.h"
#include "vexil_index/vector/utils.h"

namespace vexil_index::vector::pq {

struct PQBuildParams {
  uint64_t num_sub_vectors = 16;
  uint64_t num_bits = 8;
  uint64_t max_iters = 50;
  uint64_t kmeans_redos = 1;
  // Flat values of a ready-made codebook: no training then.
  col::ArrayRef codebook;
  // Training rows per centroid.
  uint64_t sample_rate = 256;
  // Seed hook for reproducible training (tests, benchmarks): sub-vector i
  // trains with a generator derived from it; unset draws from the system.
  std::optional<uint64_t> seed;
};

// sample_rate * 2^num_bits, wrapping.
uint64_t pq_training_sample_size(const PQBuildParams& params);

struct ProductQuantizer {
  uint64_t num_sub_vectors = 0;
  uint32_t num_bits = 0;
  uint64_t dimension = 0;
  std::shared_ptr<const col::FixedSizeListArray> codebook;
  DistanceType distance_type = DistanceType::L2;

  // The distances of a query (D floats of the codebook's type) to codes held
  // sub-vector-major. Cosine reports half the L2 distance; Hamming is refused.
  Result<std::shared_ptr<const col::Float32Array>> distances_to_codes(const col::Array& query,
                                                                      const col::UInt8Array& codes) const;

  size_t memory_size() const { return sizeof(*this) + (codebook ? codebook->get_array_memory_size() : 0); }
};

// The refusal of codes measured by a distance no quantizer's tables
// measure (Hamming): NotSupported "ProductQuantization: distance type
// {name} not supported".
Error unsupported_distance(DistanceType distance_type);

// Trains (or wraps the given codebook) on a fixed-size list of floats.
Result<ProductQuantizer> build_pq_from_data(const col::Array& vectors, DistanceType distance_type,
                                            const PQBuildParams& params);

namespace builder {
Result<ProductQuantizer> train_product_quantizer(const PQBuildParams& params, const col::Array& vectors,
                                                 DistanceType distance_type);
}  // namespace builder

namespace utils {
// Sequence i holds sub-vector i of every row (rows of `dim` values), rows in
// order.
template <class T>
Result<std::vector<std::vector<T>>> divide_to_subvectors(std::span<const T> values, size_t dim, size_t m);
}  // namespace utils

// The code column: one byte per sub-vector (8-bit) or two codes per byte,
// the even sub-vector in the low four bits (4-bit).
Result<col::ArrayRef> quantize_vectors(const ProductQuantizer& pq, const col::Array& vectors);

// The codes of one vector, appended one byte per sub-vector (not packed).
template <class T>
Status encode_sub_vectors(std::span<const T> vector, size_t w, std::span<const T> codebook, size_t dimension,
                          size_t num_sub_vectors, size_t num_centroids, DistanceType distance_type,
                          std::vector<uint8_t>& out);

// Each distance times 0.5, every entry valid.
std::shared_ptr<const col::Float32Array> halve_distances(std::span<const float> distances);

// The optional argument of the metadata writer.
struct QuantizationMetadata {
  std::optional<uint64_t> codebook_position;
  std::shared_ptr<const col::FixedSizeListArray> codebook;
  bool transposed = false;
};

// The metadata record with the codebook as encoded tensor bytes.
Result<ProductQuantizationMetadata> product_quantizer_metadata(const ProductQuantizer& pq,
                                                               const std::optional<QuantizationMetadata>& args);
Result<pv::json::Value> product_quantizer_metadata_json(const ProductQuantizer& pq,
                                                        const std::optional<QuantizationMetadata>& args);

// The quantizer of a metadata record, with the caller's distance type.
Result<ProductQuantizer> product_quantizer_from_metadata_record(const ProductQuantizationMetadata& metadata,
                                                                DistanceType distance_type);

// The quantizer of a stored Pq message; Cosine is recorded as L2.
Result<ProductQuantizer> product_quantizer_from_proto(const pb::Pq& message, DistanceType distance_type);

// The Pq message of a quantizer.
Result<pb::Pq> product_quantizer_to_pb(const ProductQuantizer& pq);

}  // namespace vexil_index::vector::pq
