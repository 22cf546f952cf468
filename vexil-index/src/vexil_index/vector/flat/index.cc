/*
 * Builds the descriptors of uncompressed vectors, which carry only a dimension and a distance
 * type, and maps sub-index kinds to and from their names; no function here keeps state.
 */
#include "vexil_index/vector/flat/index.h"

#include "vexil_index/vector/pq/pq.h"

namespace vexil_index::vector {

namespace flat::index {

col::SchemaRef flat_marker_schema() {
  return col::Schema::make({col::Field::make("__flat_marker", col::DataType::uint64(), false)});
}

// The schema here is the empty one, not flat_marker_schema().
col::RecordBatch flat_empty_batch() { return col::RecordBatch::new_empty(col::Schema::empty()); }

// Nothing is trained: only the array's type is read, so lists of 128 values give dim 128 whatever
// they hold.
Result<FlatQuantizer> build_flat_quantizer(const col::Array& vectors, DistanceType distance_type) {
  auto* list = col::as_fixed_size_list(vectors);
  if (!list)
    return pv::Err(
        Error::index("Expect to be a FixedSizeList vector array, got: " + type_name(vectors.type()) + " array"));
  return FlatQuantizer{size_t(list->value_length()), distance_type};
}

Result<pv::json::Value> flat_quantizer_metadata_json(const FlatQuantizer& q,
                                                     const std::optional<pq::QuantizationMetadata>&) {
  // Only the dimension is written; the distance type has to reach a reader another way.
  return record_to_value(FlatMetadata{q.dim});
}

Result<pv::json::Value> flat_quantizer_metadata_json(const FlatQuantizer& q) {
  // Making the empty optional needs the complete metadata type, which the header only
  // forward-declares.
  return flat_quantizer_metadata_json(q, std::nullopt);
}

Result<pv::json::Value> flat_bin_quantizer_metadata_json(const FlatBinQuantizer& q,
                                                         const std::optional<pq::QuantizationMetadata>&) {
  return record_to_value(FlatMetadata{q.dim});
}

Result<pv::json::Value> flat_bin_quantizer_metadata_json(const FlatBinQuantizer& q) {
  return flat_bin_quantizer_metadata_json(q, std::nullopt);
}

// The quantizer is not consulted, so a list size other than its dim passes through unchanged.
col::ArrayRef flat_quantize(const FlatQuantizer&, const col::ArrayRef& vectors) {
  return vectors->slice(0, vectors->len());
}

}  // namespace flat::index

namespace v3::subindex {

Result<SubIndexType> parse_sub_index_type(std::string_view name) {
  if (name == "FLAT") return SubIndexType::Flat;
  if (name == "HNSW") return SubIndexType::Hnsw;
  return pv::Err(Error::index("unknown sub index type " + std::string(name)));
}

// Every value but Flat reads as "HNSW", so a new kind needs its own case here and in
// parse_sub_index_type.
std::string_view sub_index_type_display(SubIndexType type) { return type == SubIndexType::Flat ? "FLAT" : "HNSW"; }

}  // namespace v3::subindex

}  // namespace vexil_index::vector
