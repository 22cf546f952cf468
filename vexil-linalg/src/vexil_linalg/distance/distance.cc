/*
 * Checks the shapes of vector arguments and hands the arithmetic to function pointers in the table
 * that kernels() returns. The pair functions go straight to a kernel and leave equal lengths to
 * the caller, while the row, column and matrix functions first reject a bad dimension or a short
 * output and derive the row count by integer division. That order matters, since the dimension is
 * the divisor. RowDistances walks the same row kernels one run at a time and keeps only spans and
 * a position. Name parsing for the distance types and a vectorized threshold scan complete the
 * set.
 */
#include <fmt/format.h>
#include <immintrin.h>

#include <algorithm>

#include "vexil_linalg/distance/distance_type.h"
#include "vexil_linalg/distance/kernels.h"
#include "vexil_linalg/internal/kernel_table.h"

namespace vexil_linalg::distance {

using internal::kernels;

namespace {

// The f16 kernels take raw 16-bit patterns. Nothing is converted here, so pv::f16 must keep the
// size and layout of uint16_t.
const uint16_t* bits(const pv::f16* p) { return reinterpret_cast<const uint16_t*>(p); }

// Callers run this before they divide by dim. Zero is tested first, so dim 0 is reported as a zero
// chunk size whatever the query length.
Status check_rows(size_t query_len, size_t dim) {
  if (dim == 0) return pv::Err(Error::zero_chunk_size());
  if (query_len != dim) {
    return pv::Err(Error::invalid_argument(fmt::format("query has {} values, expected {}", query_len, dim)));
  }
  return {};
}

}  // namespace

std::string_view display_name(DistanceType t) {
  // There is no default case, so compilers can warn when a new enumerator is left out. The return
  // after the switch serves values outside the enumeration.
  switch (t) {
    case DistanceType::L2:
      return "l2";
    case DistanceType::Cosine:
      return "cosine";
    case DistanceType::Dot:
      return "dot";
    case DistanceType::Hamming:
      return "hamming";
  }
  return "unknown";
}

std::string_view debug_name(DistanceType t) {
  switch (t) {
    case DistanceType::L2:
      return "L2";
    case DistanceType::Cosine:
      return "Cosine";
    case DistanceType::Dot:
      return "Dot";
    case DistanceType::Hamming:
      return "Hamming";
  }
  return "Unknown";
}

Result<DistanceType> parse_distance_type(std::string_view text) {
  // The accepted names are ASCII and no non-ASCII character lower-cases to
  // one of their plain ASCII letters on its own, so ASCII lower-casing
  // decides the same as full Unicode lower-casing.
  std::string lower(text);
  // Explicit ranges keep the result independent of the locale, and the bytes of multi-byte UTF-8
  // characters fall outside them and stay as they are.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "l2" || lower == "euclidean") return DistanceType::L2;
  if (lower == "cosine") return DistanceType::Cosine;
  if (lower == "dot") return DistanceType::Dot;
  if (lower == "hamming") return DistanceType::Hamming;
  // The message quotes the caller's spelling, not the lowered copy.
  return pv::Err(Error::invalid_argument(fmt::format("Metric type '{}' is not supported", text)));
}

std::optional<DistanceType> distance_type_from_display_name(std::string_view text) {
  // Comparing against display_name keeps the two directions in step. The match is exact: "l2" is
  // found, while "L2" and "euclidean" give nullopt although parse_distance_type takes both. A new
  // enumerator has to be added to this list as well.
  for (DistanceType t : {DistanceType::L2, DistanceType::Cosine, DistanceType::Dot, DistanceType::Hamming}) {
    if (display_name(t) == text) return t;
  }
  return std::nullopt;
}

Result<PairFunction> pair_function(DistanceType t) {
  switch (t) {
    case DistanceType::L2:
      // A lambda without captures converts to a plain function pointer, and its float spans pick
      // the 32-bit overload of l2_distance. cosine_distance has a single signature, so its address
      // is enough.
      return static_cast<PairFunction>(
          [](std::span<const float> x, std::span<const float> y) { return l2_distance(x, y); });
    case DistanceType::Cosine:
      return static_cast<PairFunction>(&cosine_distance);
    case DistanceType::Dot:
      return static_cast<PairFunction>(
          [](std::span<const float> x, std::span<const float> y) { return dot_distance(x, y); });
    // Leaves the switch for the shared error below, which a value outside the enumeration reaches
    // too.
    case DistanceType::Hamming:
      break;
  }
  return pv::Err(Error::not_yet_implemented("not yet implemented"));
}

// Only x.size() reaches the kernel, here and in the other pair functions on floats, so y must hold
// at least as many values; no check is made.
float l2_distance(std::span<const pv::f16> x, std::span<const pv::f16> y) {
  return kernels().l2_f16(bits(x.data()), bits(y.data()), x.size());
}
float l2_distance(std::span<const float> x, std::span<const float> y) {
  return kernels().l2_f32(x.data(), y.data(), x.size());
}
float l2_distance(std::span<const double> x, std::span<const double> y) {
  return kernels().l2_f64(x.data(), y.data(), x.size());
}

float dot_product(std::span<const pv::f16> x, std::span<const pv::f16> y) {
  return kernels().dot_f16(bits(x.data()), bits(y.data()), x.size());
}
float dot_product(std::span<const float> x, std::span<const float> y) {
  return kernels().dot_f32(x.data(), y.data(), x.size());
}
float dot_product(std::span<const double> x, std::span<const double> y) {
  return kernels().dot_f64(x.data(), y.data(), x.size());
}

// The product is already rounded to 32 bits when it is subtracted, for doubles too. A product of
// 0.25 gives 0.75, and one above 1 gives a negative distance.
float dot_distance(std::span<const pv::f16> x, std::span<const pv::f16> y) { return 1.0f - dot_product(x, y); }
float dot_distance(std::span<const float> x, std::span<const float> y) { return 1.0f - dot_product(x, y); }
float dot_distance(std::span<const double> x, std::span<const double> y) { return 1.0f - dot_product(x, y); }

float l2_norm(std::span<const pv::f16> v) { return kernels().norm_f16(bits(v.data()), v.size()); }
float l2_norm(std::span<const float> v) { return kernels().norm_f32(v.data(), v.size()); }
double l2_norm(std::span<const double> v) { return kernels().norm_f64(v.data(), v.size()); }

float cosine_distance(std::span<const float> x, std::span<const float> y) {
  // The kernel receives the norm of x ready-made, the same split that lets the row versions take
  // the query norm once for many rows.
  const auto& k = kernels();
  return k.cosine_f32(x.data(), y.data(), x.size(), k.norm_f32(x.data(), x.size()));
}

float hamming_distance(std::span<const uint8_t> x, std::span<const uint8_t> y) {
  // A float holds whole numbers exactly up to 2^24, so counts beyond 16777216 differing bits may
  // be rounded.
  return static_cast<float>(kernels().hamming(x.data(), y.data(), x.size()));
}

uint32_t code_l2_distance(std::span<const uint8_t> query, std::span<const uint8_t> codes) {
  // The shorter length bounds the reads on both sides, so unequal spans are allowed here, unlike
  // in the float pair functions.
  return kernels().code_l2_u8(query.data(), codes.data(), std::min(query.size(), codes.size()));
}
CodeSums code_sums(std::span<const uint8_t> query, std::span<const uint8_t> codes) {
  // Left unset, so the kernel has to write all three, even for length 0. Their order (query,
  // codes, products) must match the fields of CodeSums.
  uint64_t sums[3];
  kernels().code_sums_u8(query.data(), codes.data(), std::min(query.size(), codes.size()), sums);
  return {sums[0], sums[1], sums[2]};
}

// Defines one row function per element type. CONV adapts the data pointers to the kernel's
// signature: bits for f16, PV_SAME for types passed as they are. The check comes before the
// division, which rounds down: 10 values with dim 4 give 2 distances, and the last 2 values are
// not measured.
#define PV_ROWS(NAME, T, FIELD, CONV)                                                                \
  Result<std::vector<float>> NAME(std::span<const T> query, std::span<const T> values, size_t dim) { \
    PV_TRY(check_rows(query.size(), dim));                                                           \
    std::vector<float> out(values.size() / dim);                                                     \
    kernels().FIELD(CONV(query.data()), CONV(values.data()), dim, out.size(), out.data());           \
    return out;                                                                                      \
  }
#define PV_SAME(p) (p)

PV_ROWS(l2_distances, pv::f16, l2_rows_f16, bits)
PV_ROWS(l2_distances, float, l2_rows_f32, PV_SAME)
PV_ROWS(l2_distances, double, l2_rows_f64, PV_SAME)
PV_ROWS(dot_distances, pv::f16, dot_rows_f16, bits)
PV_ROWS(dot_distances, float, dot_rows_f32, PV_SAME)
PV_ROWS(dot_distances, double, dot_rows_f64, PV_SAME)
#undef PV_ROWS

Result<std::vector<float>> cosine_distances(std::span<const pv::f16> query, std::span<const pv::f16> values,
                                            size_t dim) {
  PV_TRY(check_rows(query.size(), dim));
  const auto& k = kernels();
  // Taken once, outside the row loop, because it is the same for every row.
  const float q_norm = k.norm_f16(bits(query.data()), query.size());
  std::vector<float> out(values.size() / dim);
  k.cosine_rows_f16(bits(query.data()), bits(values.data()), dim, out.size(), q_norm, out.data());
  return out;
}

Result<std::vector<float>> cosine_distances(std::span<const float> query, std::span<const float> values, size_t dim) {
  PV_TRY(check_rows(query.size(), dim));
  const auto& k = kernels();
  const float q_norm = k.norm_f32(query.data(), query.size());
  std::vector<float> out(values.size() / dim);
  k.cosine_rows_f32(query.data(), values.data(), dim, out.size(), q_norm, out.data());
  return out;
}

Result<std::vector<float>> cosine_distances(std::span<const double> query, std::span<const double> values, size_t dim) {
  PV_TRY(check_rows(query.size(), dim));
  const auto& k = kernels();
  // The 64-bit norm is narrowed because the row kernel takes a 32-bit one. The narrowing is part
  // of the result's exact bits.
  const float q_norm = static_cast<float>(k.norm_f64(query.data(), query.size()));
  std::vector<float> out(values.size() / dim);
  k.cosine_rows_f64(query.data(), values.data(), dim, out.size(), q_norm, out.data());
  return out;
}

Result<std::vector<float>> hamming_distances(std::span<const uint8_t> query, std::span<const uint8_t> values) {
  // The query's own length is the run length and the divisor below, so an empty query is refused
  // here and no separate length check is needed.
  if (query.empty()) return pv::Err(Error::zero_chunk_size());
  std::vector<float> out(values.size() / query.size());
  kernels().hamming_rows(query.data(), values.data(), query.size(), out.size(), out.data());
  return out;
}

Status l2_distances_into(std::span<const float> query, std::span<const float> values, size_t dim,
                         std::span<float> out) {
  PV_TRY(check_rows(query.size(), dim));
  // A larger output is accepted, since the row count passed on comes from values and not from out.
  if (out.size() < values.size() / dim) return pv::Err(Error::invalid_argument("output holds too few values"));
  kernels().l2_rows_f32(query.data(), values.data(), dim, values.size() / dim, out.data());
  return {};
}

Status l2_distances_of_queries_into(std::span<const std::span<const float>> queries, std::span<const float> values,
                                    size_t dim, std::span<const std::span<float>> outs) {
  if (outs.size() != queries.size()) return pv::Err(Error::invalid_argument("one output is needed for each query"));
  // Every query and output is checked before the first distance is written, so an error leaves all
  // outputs untouched.
  for (size_t i = 0; i < queries.size(); ++i) {
    PV_TRY(check_rows(queries[i].size(), dim));
    if (outs[i].size() < values.size() / dim) return pv::Err(Error::invalid_argument("output holds too few values"));
  }
  // With no queries the loop above checked nothing and dim may still be 0, so this return must
  // stay ahead of the division.
  if (queries.empty()) return {};
  const size_t rows = values.size() / dim;
  // Runs of about 16 KiB in whole eights of rows: the row loop measures
  // eight rows at a time and the rows past the last eight one by one, so a
  // run that starts on an eight measures each row as one call over all rows.
  constexpr size_t kRunBytes = size_t(16) << 10;
  // For dim 100 a row takes 400 bytes: 16384 / 400 = 40, already a multiple of eight. For dim 300
  // it is 13, cut to 8. For dim 1000 it is 4, cut to 0, and the lower limit of 8 keeps the loop
  // advancing, at the price of a run larger than 16 KiB.
  const size_t run = std::max<size_t>(8, kRunBytes / (dim * sizeof(float)) / 8 * 8);
  const auto l2 = kernels().l2_rows_f32;
  for (size_t r = 0; r < rows; r += run) {
    // Only the last run can be short: 100 rows in runs of 32 start at 0, 32, 64 and 96, the last
    // with 4 rows. Each query writes at the same offset r in its own output.
    const size_t n = std::min(run, rows - r);
    for (size_t i = 0; i < queries.size(); ++i)
      l2(queries[i].data(), values.data() + r * dim, dim, n, outs[i].data() + r);
  }
  return {};
}

Status cosine_roots_into(std::span<const float> values, size_t dim, std::span<float> out) {
  // No query takes part here, so dim is tested directly instead of through check_rows.
  if (dim == 0) return pv::Err(Error::zero_chunk_size());
  const size_t rows = values.size() / dim;
  if (out.size() < rows) return pv::Err(Error::invalid_argument("output holds too few values"));
  const auto root = kernels().cosine_root_f32;
  for (size_t r = 0; r < rows; ++r) out[r] = root(values.data() + r * dim, dim);
  return {};
}

Status cosine_distances_with_roots_into(std::span<const float> query, float query_norm, std::span<const float> values,
                                        std::span<const float> roots, size_t dim, std::span<float> out) {
  PV_TRY(check_rows(query.size(), dim));
  const size_t rows = values.size() / dim;
  // Both spans need one entry per full row and either may be longer. When both are short, the
  // roots are the ones reported.
  if (out.size() < rows || roots.size() < rows)
    return pv::Err(
        Error::invalid_argument(roots.size() < rows ? "too few roots for the rows" : "output holds too few values"));
  // Neither the norm nor the roots are recomputed or compared with the vectors, so a caller that
  // changes a vector must renew its value first.
  kernels().cosine_rows_rooted_f32(query.data(), values.data(), roots.data(), dim, rows, query_norm, out.data());
  return {};
}

namespace {

// A column kernel of the table over vectors held by columns.
using ColumnKernel = void (*)(const float* q, const float* cols, size_t dim, size_t rows, float* out);
// Shared checks for the column kernels. The row count is also the stride between the values of one
// vector: 12 floats with dim 4 are 3 vectors, and value 2 of vector 1 lies at 2 * 3 + 1 = 7.
// Appending vectors therefore changes the position of existing values.
Status columns_into(ColumnKernel kernel, std::span<const float> query, std::span<const float> columns, size_t dim,
                    std::span<float> out) {
  PV_TRY(check_rows(query.size(), dim));
  const size_t rows = columns.size() / dim;
  if (out.size() < rows) return pv::Err(Error::invalid_argument("output holds too few values"));
  kernel(query.data(), columns.data(), dim, rows, out.data());
  return {};
}

}  // namespace

Status l2_distances_of_columns_into(std::span<const float> query, std::span<const float> columns, size_t dim,
                                    std::span<float> out) {
  return columns_into(kernels().l2_cols_f32, query, columns, dim, out);
}

Status dot_products_of_columns_into(std::span<const float> query, std::span<const float> columns, size_t dim,
                                    std::span<float> out) {
  return columns_into(kernels().dot_cols_f32, query, columns, dim, out);
}

Status dot_distances_into(std::span<const float> query, std::span<const float> values, size_t dim,
                          std::span<float> out) {
  PV_TRY(check_rows(query.size(), dim));
  if (out.size() < values.size() / dim) return pv::Err(Error::invalid_argument("output holds too few values"));
  kernels().dot_rows_f32(query.data(), values.data(), dim, values.size() / dim, out.data());
  return {};
}

namespace {

// The output needs one float per pair of full runs: 2 vectors against 3 rows need 6. Both counts
// round down, as they do in the kernel calls that follow.
Status check_matrix(std::span<const float> vectors, std::span<const float> rows, size_t dim, std::span<float> out) {
  if (dim == 0) return pv::Err(Error::zero_chunk_size());
  if (out.size() < (vectors.size() / dim) * (rows.size() / dim)) {
    return pv::Err(Error::invalid_argument("output holds too few values"));
  }
  return {};
}

}  // namespace

Status l2_distance_matrix(std::span<const float> vectors, std::span<const float> rows, size_t dim,
                          std::span<float> out) {
  PV_TRY(check_matrix(vectors, rows, dim, out));
  kernels().l2_matrix_f32(vectors.data(), vectors.size() / dim, rows.data(), rows.size() / dim, dim, out.data());
  return {};
}

Status dot_distance_matrix(std::span<const float> vectors, std::span<const float> rows, size_t dim,
                           std::span<float> out) {
  PV_TRY(check_matrix(vectors, rows, dim, out));
  kernels().dot_matrix_f32(vectors.data(), vectors.size() / dim, rows.data(), rows.size() / dim, dim, out.data());
  return {};
}

Status cosine_distance_matrix(std::span<const float> vectors, std::span<const float> vector_norms,
                              std::span<const float> rows, size_t dim, std::span<float> out) {
  PV_TRY(check_matrix(vectors, rows, dim, out));
  // The count must match exactly, unlike the output, which may be larger. The kernel gets no
  // separate norm count, so this is the only place where a mismatch is noticed.
  if (vector_norms.size() != vectors.size() / dim) {
    return pv::Err(Error::invalid_argument(
        fmt::format("{} norms given for {} vectors", vector_norms.size(), vectors.size() / dim)));
  }
  kernels().cosine_matrix_f32(vectors.data(), vectors.size() / dim, vector_norms.data(), rows.data(), rows.size() / dim,
                              dim, out.data());
  return {};
}

template <class T>
Result<RowDistances<T>> make_row_distances(RowMeasure m, std::span<const T> query, std::span<const T> values,
                                           size_t dim) {
  // The constructor is private, so this check establishes that dim_ is not 0. size_hint divides by
  // it, and next relies on it to move forward. The iterator holds spans only: the query and value
  // buffers must outlive it.
  PV_TRY(check_rows(query.size(), dim));
  return RowDistances<T>(m, query, values, dim);
}

template <class T>
std::optional<float> RowDistances<T>::next() {
  // pos_ grows only by whole runs that were found to be present, so it never passes values_.size()
  // and the unsigned subtraction cannot wrap. A trailing partial run ends the sequence.
  if (values_.size() - pos_ < dim_) return std::nullopt;
  float d;
  // One run through the row loop: it picks the same kernel for every run.
  if constexpr (std::is_same_v<T, pv::f16>) {
    // The element type is settled at compile time and the measure at run time. A row count of 1
    // makes the row kernel write just d.
    const auto& k = kernels();
    if (m_ == RowMeasure::L2) {
      k.l2_rows_f16(bits(q_.data()), bits(values_.data() + pos_), dim_, 1, &d);
    } else {
      k.dot_rows_f16(bits(q_.data()), bits(values_.data() + pos_), dim_, 1, &d);
    }
  } else if constexpr (std::is_same_v<T, float>) {
    const auto& k = kernels();
    if (m_ == RowMeasure::L2) {
      k.l2_rows_f32(q_.data(), values_.data() + pos_, dim_, 1, &d);
    } else {
      k.dot_rows_f32(q_.data(), values_.data() + pos_, dim_, 1, &d);
    }
  } else {
    const auto& k = kernels();
    if (m_ == RowMeasure::L2) {
      k.l2_rows_f64(q_.data(), values_.data() + pos_, dim_, 1, &d);
    } else {
      k.dot_rows_f64(q_.data(), values_.data() + pos_, dim_, 1, &d);
    }
  }
  // Moves past the run just measured; at the end of the sequence the early return leaves pos_
  // alone, so further calls keep giving nothing.
  pos_ += dim_;
  return d;
}

template <class T>
size_t RowDistances<T>::advance_by(size_t n) {
  const size_t left = size_hint();
  // Clamping before the multiplication keeps step * dim_ within the buffer however large n is.
  // With 3 runs left and n = 5, the position moves by 3 runs and 2 is returned, which makes nth
  // give nothing.
  const size_t step = n < left ? n : left;
  pos_ += step * dim_;
  return n - step;
}

// The member and factory templates are defined in this source file, so each element type used
// elsewhere needs its instantiations here. A new type also needs its own branch in next, where the
// last else takes whatever is neither f16 nor float.
template class RowDistances<pv::f16>;
template class RowDistances<float>;
template class RowDistances<double>;
template Result<RowDistances<pv::f16>> make_row_distances(RowMeasure, std::span<const pv::f16>,
                                                          std::span<const pv::f16>, size_t);
template Result<RowDistances<float>> make_row_distances(RowMeasure, std::span<const float>, std::span<const float>,
                                                        size_t);
template Result<RowDistances<double>> make_row_distances(RowMeasure, std::span<const double>, std::span<const double>,
                                                         size_t);

// The SSE operations used here belong to the x86-64 baseline, so no SIMD level is consulted.
size_t first_not_above(std::span<const float> distances, size_t from, float bound) {
  const float* d = distances.data();
  const size_t n = distances.size();
  const __m128 b = _mm_set1_ps(bound);
  size_t at = from;
  // Blocks start at from, not at a multiple of 16, hence the unaligned loads. With 40 distances
  // and from = 3, blocks start at 3 and 19, and the last five go through the scalar loop.
  for (; at + 16 <= n; at += 16) {
    const __m128 above =
        _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(_mm_loadu_ps(d + at), b), _mm_cmpgt_ps(_mm_loadu_ps(d + at + 4), b)),
                   _mm_and_ps(_mm_cmpgt_ps(_mm_loadu_ps(d + at + 8), b), _mm_cmpgt_ps(_mm_loadu_ps(d + at + 12), b)));
    // Bit k of the mask stands for entries k, k + 4, k + 8 and k + 12 together, so it tells that
    // some entry failed but not which. If only entry 6 is not above the bound, bit 2 clears and
    // the mask is 0xB; at stays at the block's start and the scalar loop finds the entry. A
    // greater-than test with NaN is false in both loops, so a NaN distance stops the scan.
    if (_mm_movemask_ps(above) != 0xF) break;
  }
  while (at < n && d[at] > bound) ++at;
  // Equals distances.size() when every entry from a valid start is above the bound.
  return at;
}

}  // namespace vexil_linalg::distance
