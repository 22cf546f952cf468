// Shared names and small helpers of the vector index code.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pv/base/half.h"
#include "pv/columnar/array.h"
#include "pv/columnar/record_batch.h"
#include "vexil_core/error.h"
#include "vexil_linalg/distance/distance_type.h"

namespace vexil_index::vector {

namespace col = pv::columnar;
using vexil_core::Error;
using vexil_core::Location;
using vexil_core::Result;
using vexil_core::Status;
using vexil_linalg::distance::DistanceType;

// Column names of stored vector batches.
inline constexpr std::string_view kRowIdColumn = "_rowid";
inline constexpr std::string_view kPqCodeColumn = "__pq_code";
inline constexpr std::string_view kSqCodeColumn = "__sq_code";
inline constexpr std::string_view kFlatColumn = "flat";
// Schema metadata key of a stored quantizer batch.
inline constexpr std::string_view kStorageMetadataKey = "storage_metadata";

// A buffer that takes over the vector's memory (no copy).
template <class T>
col::Buffer buffer_from_vector(std::vector<T> values) {
  auto owner = std::make_shared<std::vector<T>>(std::move(values));
  const auto* data = reinterpret_cast<const uint8_t*>(owner->data());
  size_t size = owner->size() * sizeof(T);
  return col::Buffer(pv::Bytes::with_owner(std::move(owner), data, size));
}

// A primitive array that takes over the vector's memory.
template <class ArrowType>
std::shared_ptr<col::PrimitiveArray<ArrowType>> array_from_vector(std::vector<typename ArrowType::Native> values) {
  int64_t n = int64_t(values.size());
  return std::make_shared<col::PrimitiveArray<ArrowType>>(col::ArrayData::new_unchecked(
      ArrowType::default_type(), n, std::nullopt, {buffer_from_vector(std::move(values))}, {}));
}

// The display form of a data type, as messages name it ("Float32", ...).
std::string type_name(const col::DataType& t);

// The visible child values of a fixed-size list (its own slice only).
inline col::ArrayRef list_values(const col::FixedSizeListArray& a) { return a.visible_values(); }

// Typed span over a primitive array of the given native type, or empty.
template <class ArrowType>
std::span<const typename ArrowType::Native> typed_values(const col::Array& a) {
  auto* p = col::as_primitive<ArrowType>(a);
  if (!p) return {};
  return p->values();
}

}  // namespace vexil_index::vector
