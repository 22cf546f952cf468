/*
 * Learns a value range from sample vectors and maps each vector element to a one-byte code within
 * it. build_sq_from_vectors scans for the smallest and largest value and stores them as the
 * quantizer's bounds. Encoding starts at sq_quantize_vectors, which picks the element type, and
 * ends in quantize_values_into, where f32 input may take an AVX2 path before the plain loop
 * finishes the rest. The two paths must give identical codes, so a change to rounding or clamping
 * in one has to be made in the other.
 */
#include "vexil_index/vector/sq/sq.h"

#include <immintrin.h>

#include <cmath>
#include <limits>

#include <cstring>

#include "vexil_arrow/vexil_arrow.h"
#include "vexil_linalg/simd.h"

namespace vexil_index::vector::sq {

namespace {

// Bounds and codes are computed in double for the three element types; widening to it is exact.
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

// Widens b to cover the list's values. The cast result is used without a null check, so the caller
// must have confirmed that child really holds T.
template <class T>
void extend_bounds(const col::FixedSizeListArray& list, const col::Array& child, Range& b) {
  auto values = col::as_primitive<typename ArrowOf<T>::type>(child)->values();
  const size_t dim = size_t(list.value_length());
  // Every stored value counts, those under null vectors as well; NaN is
  // skipped.
  for (int64_t r = 0; r < list.len(); ++r) {
    for (size_t i = 0; i < dim; ++i) {
      double v = widen(values[size_t(r) * dim + i]);
      // Comparisons with NaN are false, which is what skips it. Starting from the inverted range,
      // the values 0.5, NaN, -2 set both bounds to 0.5, change nothing, then lower start to -2.
      // The tests are separate ifs because the first number has to set both ends.
      if (std::isnan(b.end) || v > b.end) b.end = v;
      if (std::isnan(b.start) || v < b.start) b.start = v;
    }
  }
}

}  // namespace

uint64_t sq_training_sample_size(const SQBuildParams& params) {
  uint64_t p = 1, base = 2;
  // Raises 2 to num_bits by repeated squaring. For 8 bits base goes 2, 4, 16, 256 while e drops to
  // 1, and then p becomes 256; a sample_rate of 10 gives 2560.
  for (uint16_t e = params.num_bits; e > 0; e >>= 1) {
    if (e & 1) p *= base;
    base *= base;
  }
  return uint64_t(params.sample_rate) * p;
}

Result<pv::json::Value> scalar_quantizer_metadata_json(const ScalarQuantizer& q) {
  return record_to_value(q.metadata_record());
}

// The distance type is ignored: the bounds depend on the values alone.
Result<ScalarQuantizer> build_sq_from_vectors(const col::Array& vectors, DistanceType, const SQBuildParams& params) {
  auto* list = col::as_fixed_size_list(vectors);
  if (!list) return pv::Err(Error::index("SQ builder: input is not a FixedSizeList: " + type_name(vectors.type())));
  const auto& et = list->item_field()->type();
  auto child = list->visible_values();
  // Inverted on purpose, so that the first number replaces both ends. Input without any number
  // leaves this pair as the bounds.
  Range b{std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()};
  switch (et.id()) {
    case col::TypeId::Float16:
    case col::TypeId::Float32:
    case col::TypeId::Float64:
      break;
    default:
      return pv::Err(Error::index("SQ builder: unsupported data type: " + type_name(et)));
  }
  // Checks the child array itself and not just the declared item type, because extend_bounds
  // dereferences the same cast unchecked.
  bool ok = (et.id() == col::TypeId::Float16 && col::as_primitive<col::Float16Type>(*child)) ||
            (et.id() == col::TypeId::Float32 && col::as_primitive<col::Float32Type>(*child)) ||
            (et.id() == col::TypeId::Float64 && col::as_primitive<col::Float64Type>(*child));
  if (!ok) return pv::Err(Error::index("Expect to be a float vector array, got: " + type_name(et)));
  if (et.id() == col::TypeId::Float16) extend_bounds<pv::f16>(*list, *child, b);
  if (et.id() == col::TypeId::Float32) extend_bounds<float>(*list, *child, b);
  if (et.id() == col::TypeId::Float64) extend_bounds<double>(*list, *child, b);
  return ScalarQuantizer{size_t(list->value_length()), params.num_bits, b};
}

namespace {

// Four f32 values at a time, in the same double arithmetic as the loop
// below: the same branches, the true division, halves away from zero.
__attribute__((target("avx2"))) size_t codes_f32_avx2(const float* v, size_t n, double lo, double hi, double range,
                                                      uint8_t* out) {
  const __m256d vlo = _mm256_set1_pd(lo), vhi = _mm256_set1_pd(hi), vrange = _mm256_set1_pd(range);
  const __m256d k255 = _mm256_set1_pd(255.0), half = _mm256_set1_pd(0.5), one = _mm256_set1_pd(1.0);
  const __m256d lower = _mm256_set1_pd(-1.0), upper = _mm256_set1_pd(256.0), zero = _mm256_setzero_pd();
  const __m256d sign_mask = _mm256_set1_pd(-0.0);
  size_t i = 0;
  // Whole groups of four only. For n = 10 this handles 8 values and returns 8, and the caller's
  // loop does the last two.
  for (; i + 4 <= n; i += 4) {
    __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(v + i));
    // Multiplying before dividing matches the scalar loop; another order could round differently
    // and change a code.
    __m256d q = _mm256_div_pd(_mm256_mul_pd(_mm256_sub_pd(x, vlo), k255), vrange);
    // round(q), halves away from zero: trunc, then one step outward when the rest is at least one half.
    __m256d t = _mm256_round_pd(q, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    // Clearing the sign bit gives the absolute remainder, and step is 1 with the sign of q. So 2.5
    // truncates to 2, has rest 0.5 and becomes 3, while -2.5 becomes -3. Adding 0.5 before
    // truncating would wrongly lift the largest double below 0.5 to 1.
    __m256d rest = _mm256_andnot_pd(sign_mask, _mm256_sub_pd(q, t));
    __m256d step = _mm256_or_pd(_mm256_and_pd(q, sign_mask), one);
    t = _mm256_add_pd(t, _mm256_and_pd(_mm256_cmp_pd(rest, half, _CMP_GE_OQ), step));
    // Ordered comparisons are false for NaN, so a NaN quotient, such as 0/0 when both bounds are
    // equal, is masked to 0 as in the scalar loop.
    __m256d ok = _mm256_and_pd(_mm256_cmp_pd(t, lower, _CMP_GT_OQ), _mm256_cmp_pd(t, upper, _CMP_LT_OQ));
    __m256d code = _mm256_and_pd(t, ok);  // no defined quotient: 0
    // The clamps come last and override the quotient. The test against lo is applied after the one
    // against hi, so it wins if both hold, just as the scalar loop tests lo first.
    code = _mm256_blendv_pd(code, k255, _mm256_cmp_pd(x, vhi, _CMP_GT_OQ));
    code = _mm256_blendv_pd(code, zero, _mm256_cmp_pd(vlo, x, _CMP_GT_OQ));
    // The codes are whole numbers from 0 to 255 by now, so neither the truncation nor the
    // saturating packs alter them. The low four bytes end up holding the four codes in input
    // order.
    __m128i c32 = _mm256_cvttpd_epi32(code);
    __m128i c16 = _mm_packus_epi32(c32, c32);
    __m128i c8 = _mm_packus_epi16(c16, c16);
    uint32_t packed = uint32_t(_mm_cvtsi128_si32(c8));
    std::memcpy(out + i, &packed, 4);
  }
  return i;
}

}  // namespace

template <class T>
std::vector<uint8_t> quantize_values_to_codes(std::span<const T> values, double lo, double hi, double range) {
  std::vector<uint8_t> out;
  quantize_values_into(values, lo, hi, range, out);
  return out;
}

template <class T>
void quantize_values_into(std::span<const T> values, double lo, double hi, double range, std::vector<uint8_t>& out) {
  // Sizes the buffer before either path writes through it. Earlier contents are replaced, not
  // appended to, and a reused vector can keep its capacity.
  out.resize(values.size());
  size_t start = 0;
  if constexpr (std::is_same_v<T, float>) {
    // Any level other than Portable is taken to mean that AVX2 is present; running those
    // instructions on a processor without it would fault.
    if (vexil_linalg::active_simd_level() != vexil_linalg::SimdLevel::Portable)
      start = codes_f32_avx2(values.data(), values.size(), lo, hi, range, out.data());
  }
  for (size_t i = start; i < values.size(); ++i) {
    const double v = widen(values[i]);
    uint8_t code;
    // NaN fails both this test and the next, and so reaches the division.
    if (lo > v) {
      code = 0;
    } else if (v > hi) {
      code = 255;
    } else {
      // A true division, as stored codes were made.
      const double x = std::round(((v - lo) * 255.0) / range);
      // The window sends NaN to 0 and keeps the cast defined, since converting an out-of-range
      // double to uint8_t is undefined. With bounds -1 and 1, the value 0 gives 127.5, which
      // rounds to code 128, and 0.5 gives 191.25, code 191.
      code = (x > -1.0 && x < 256.0) ? uint8_t(x) : 0;
    }
    out[i] = code;
  }
}

// The template bodies live in this source file, so other sources can link against just the element
// types instantiated here.
template std::vector<uint8_t> quantize_values_to_codes<pv::f16>(std::span<const pv::f16>, double, double, double);
template std::vector<uint8_t> quantize_values_to_codes<float>(std::span<const float>, double, double, double);
template std::vector<uint8_t> quantize_values_to_codes<double>(std::span<const double>, double, double, double);
template void quantize_values_into<pv::f16>(std::span<const pv::f16>, double, double, double, std::vector<uint8_t>&);
template void quantize_values_into<float>(std::span<const float>, double, double, double, std::vector<uint8_t>&);
template void quantize_values_into<double>(std::span<const double>, double, double, double, std::vector<uint8_t>&);

// T must match the list's element type: a mismatch makes the cast null and returns an error, with
// no conversion attempted.
template <class T>
Result<col::ArrayRef> sq_quantize_typed(const ScalarQuantizer& q, const col::Array& vectors) {
  auto* list = col::as_fixed_size_list(vectors);
  if (!list)
    return pv::Err(
        Error::index("Expect to be a FixedSizeList<float> vector array, got: " + type_name(vectors.type()) + " array"));
  auto child = list->visible_values();
  auto* prim = col::as_primitive<typename ArrowOf<T>::type>(*child);
  if (!prim) return pv::Err(Error::index("Expect to be a float vector array, got: " + type_name(child->type())));
  // Values outside the trained bounds are not refused; they clamp to 0 or 255.
  auto codes = quantize_values_to_codes<T>(prim->values(), q.bounds.start, q.bounds.end, q.bounds.end - q.bounds.start);
  auto flat = array_from_vector<col::UInt8Type>(std::move(codes));
  // One code per value and the same list length keep row i of the codes matched to row i of the
  // input.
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
  // Dispatches on the item type, since the typed version has to be chosen at compile time. An
  // unsupported item type is reported as invalid input, whereas a non-list array is an Index
  // error.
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
