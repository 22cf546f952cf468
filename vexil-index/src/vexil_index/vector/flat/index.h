// The flat sub-index (no structure of its own) and the uncompressed
// quantizers; the sub-index kinds of an IVF partition.
#pragma once

#include <optional>
#include <string_view>

#include "pv/json/value.h"
#include "vexil_index/vector/common.h"
#include "vexil_index/vector/records.h"

namespace vexil_index::vector {

namespace pq {
struct QuantizationMetadata;
}  // namespace pq

namespace flat::index {

// Vectors kept as they are.
struct FlatQuantizer {
  size_t dim = 0;
  DistanceType distance_type = DistanceType::L2;
  friend bool operator==(const FlatQuantizer&, const FlatQuantizer&) = default;
};

// Binary vectors compared by Hamming distance.
struct FlatBinQuantizer {
  size_t dim = 0;
  DistanceType distance_type = DistanceType::Hamming;
  friend bool operator==(const FlatBinQuantizer&, const FlatBinQuantizer&) = default;
};

// One non-nullable UInt64 field "__flat_marker"; a new schema each call.
col::SchemaRef flat_marker_schema();
// A batch of no column and no row.
col::RecordBatch flat_empty_batch();

// `dim` is the list size of the (fixed-size-list) training vectors.
Result<FlatQuantizer> build_flat_quantizer(const col::Array& vectors, DistanceType distance_type);
// {"dim": ...}. The optional metadata arguments (those of the product
// quantizer's codebook) are taken and not read.
Result<pv::json::Value> flat_quantizer_metadata_json(const FlatQuantizer& q,
                                                     const std::optional<pq::QuantizationMetadata>& args);
Result<pv::json::Value> flat_quantizer_metadata_json(const FlatQuantizer& q);
Result<pv::json::Value> flat_bin_quantizer_metadata_json(const FlatBinQuantizer& q,
                                                         const std::optional<pq::QuantizationMetadata>& args);
Result<pv::json::Value> flat_bin_quantizer_metadata_json(const FlatBinQuantizer& q);
// The vectors themselves, as a new shared view of the whole array.
col::ArrayRef flat_quantize(const FlatQuantizer& q, const col::ArrayRef& vectors);

}  // namespace flat::index

namespace v3::subindex {

enum class SubIndexType { Flat, Hnsw };
// "FLAT" or "HNSW", exactly.
Result<SubIndexType> parse_sub_index_type(std::string_view name);
// The name parse_sub_index_type reads: "FLAT" or "HNSW".
std::string_view sub_index_type_display(SubIndexType type);

}  // namespace v3::subindex

}  // namespace vexil_index::vector
