#include "vexil_index/vector/sq/sq.h"

#include <cmath>
#include <limits>

#include "vexil_arrow/vexil_arrow.h"

namespace vexil_index::vector::sq {

namespace {

inline double widen(pv::f16 v) { return v.to_f64(); }
inline double widen(float v) { return double(v); }
inline double widen(double v) { return v; }

template <class T>
struct ArrowOf;
template <>
struct ArrowOf<pv::f16> {
  using type = col::Float16Type;
};
template <>
struct ArrowOf<float> {
  using type = col::Float32Type;
};
template <>
struct ArrowOf<double> {
  using type = col::Float64Type;
};

template <class T>
void extend_bounds(const col::FixedSizeListArray& list, const col::Array& child, Range& b) {
  auto values = col::as_primitive<typename ArrowOf<T>::type>(child)->values();
  const size_t dim = size_t(list.value_length());
  for (int64_t r = 0; r < list.len(); ++r) {
    if (list.is_null(r)) continue;  // a null vector's stored values mean nothing
    for (size_t i = 0; i < dim; ++i) {
      double v = widen(values[size_t(r) * dim + i]);
      if (std::isnan(b.end) || v > b.end) b.end = v;
      if (std::isnan(b.start) || v < b.start) b.start = v;
    }
  }
}

}  // namespace

size_t SQBuildParams::sample_size() const {
  size_t p = 1, base = 2;
  for (uint16_t e = num_bits; e > 0; e >>= 1) {
    if (e & 1) p *= base;
    base *= base;
  }
  return sample_rate * p;
}

Result<ScalarQuantizer> build_sq_from_vectors(const col::Array& vectors, DistanceType, const SQBuildParams& params) {
  auto* list = col::as_fixed_size_list(vectors);
  if (!list) return pv::Err(Error::index("SQ builder: input is not a FixedSizeList: " + type_name(vectors.type())));
  const auto& et = list->item_field()->type();
  auto child = list->visible_values();
  Range b{std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()};
  switch (et.id()) {
    case col::TypeId::Float16:
    case col::TypeId::Float32:
    case col::TypeId::Float64:
      break;
    default:
      return pv::Err(Error::index("SQ builder: unsupported data type: " + type_name(et)));
  }
  bool ok = (et.id() == col::TypeId::Float16 && col::as_primitive<col::Float16Type>(*child)) ||
            (et.id() == col::TypeId::Float32 && col::as_primitive<col::Float32Type>(*child)) ||
            (et.id() == col::TypeId::Float64 && col::as_primitive<col::Float64Type>(*child));
  if (!ok) return pv::Err(Error::index("Expect to be a float vector array, got: " + type_name(et)));
  if (et.id() == col::TypeId::Float16) extend_bounds<pv::f16>(*list, *child, b);
  if (et.id() == col::TypeId::Float32) extend_bounds<float>(*list, *child, b);
  if (et.id() == col::TypeId::Float64) extend_bounds<double>(*list, *child, b);
  return ScalarQuantizer{size_t(list->value_length()), params.num_bits, b};
}

template <class T>
std::vector<uint8_t> quantize_values_to_codes(std::span<const T> values, double lo, double hi, double range) {
  std::vector<uint8_t> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const double v = widen(values[i]);
    uint8_t code;
    if (lo > v) {
      code = 0;
    } else if (v > hi) {
      code = 255;
    } else {
      // A true division, as stored codes were made.
      const double x = std::round(((v - lo) * 255.0) / range);
      code = (x > -1.0 && x < 256.0) ? uint8_t(x) : 0;
    }
    out[i] = code;
  }
  return out;
}

template std::vector<uint8_t> quantize_values_to_codes<pv::f16>(std::span<const pv::f16>, double, double, double);
template std::vector<uint8_t> quantize_values_to_codes<float>(std::span<const float>, double, double, double);
template std::vector<uint8_t> quantize_values_to_codes<double>(std::span<const double>, double, double, double);

template <class T>
Result<col::ArrayRef> sq_quantize_typed(const ScalarQuantizer& q, const col::Array& vectors) {
  auto* list = col::as_fixed_size_list(vectors);
  if (!list)
    return pv::Err(
        Error::index("Expect to be a FixedSizeList<float> vector array, got: " + type_name(vectors.type()) + " array"));
  auto child = list->visible_values();
  auto* prim = col::as_primitive<typename ArrowOf<T>::type>(*child);
  if (!prim) return pv::Err(Error::index("Expect to be a float vector array, got: " + type_name(child->type())));
  auto codes = quantize_values_to_codes<T>(prim->values(), q.bounds.start, q.bounds.end, q.bounds.end - q.bounds.start);
  auto flat = array_from_vector<col::UInt8Type>(std::move(codes));
  auto out = VEXIL_TRY_ARROW(vexil_arrow::fixed_size_list_from_values(flat, list->value_length()));
  return col::ArrayRef(std::move(out));
}

template Result<col::ArrayRef> sq_quantize_typed<pv::f16>(const ScalarQuantizer&, const col::Array&);
template Result<col::ArrayRef> sq_quantize_typed<float>(const ScalarQuantizer&, const col::Array&);
template Result<col::ArrayRef> sq_quantize_typed<double>(const ScalarQuantizer&, const col::Array&);

Result<col::ArrayRef> sq_quantize_vectors(const ScalarQuantizer& q, const col::Array& vectors) {
  auto* list = col::as_fixed_size_list(vectors);
  if (!list)
    return pv::Err(
        Error::index("Expect to be a FixedSizeList<float> vector array, got: " + type_name(vectors.type()) + " array"));
  const auto& et = list->item_field()->type();
  switch (et.id()) {
    case col::TypeId::Float16:
      return sq_quantize_typed<pv::f16>(q, vectors);
    case col::TypeId::Float32:
      return sq_quantize_typed<float>(q, vectors);
    case col::TypeId::Float64:
      return sq_quantize_typed<double>(q, vectors);
    default:
      return pv::Err(
          Error::invalid_input(pv::BoxError::msg("unsupported data type " + type_name(et) + " for scalar quantizer")));
  }
}

Result<col::ArrayRef> ScalarQuantizer::transform(const col::Array& vectors) const {
  return sq_quantize_vectors(*this, vectors);
}

}  // namespace vexil_index::vector::sq
