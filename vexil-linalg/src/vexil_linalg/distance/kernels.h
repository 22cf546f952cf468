// Distance kernels on vectors held as contiguous slices: squared L2, dot
// product and dot distance, cosine distance, L2 norm and Hamming distance,
// for 16-, 32- and 64-bit floats (Hamming: bytes). Every result is a 32-bit
// float (the 64-bit norm excepted), and the order of every addition is fixed,
// so the results are reproducible to the bit whatever the instruction set.
//
// Operands of one call have the same length; the row functions measure a
// query against each full run of `dim` values of a flat buffer, in order (a
// trailing partial run yields nothing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pv/base/half.h"
#include "vexil_linalg/error.h"

namespace vexil_linalg::distance {

// ---- pairs ----

// Sum of (x[i] - y[i])^2. 16 lanes for f16 (widened) and f32, 8 for f64 (in
// 64-bit, rounded once to 32).
float l2_distance(std::span<const pv::f16> x, std::span<const pv::f16> y);
float l2_distance(std::span<const float> x, std::span<const float> y);
float l2_distance(std::span<const double> x, std::span<const double> y);

// Sum of x[i] * y[i]: f32 in 64-value blocks, 8-value blocks and a tail;
// f16 widened, 32 lanes; f64 in 64-bit, 8 lanes, rounded once to 32.
float dot_product(std::span<const pv::f16> x, std::span<const pv::f16> y);
float dot_product(std::span<const float> x, std::span<const float> y);
float dot_product(std::span<const double> x, std::span<const double> y);

// 1 - dot_product(x, y), in 32-bit.
float dot_distance(std::span<const pv::f16> x, std::span<const pv::f16> y);
float dot_distance(std::span<const float> x, std::span<const float> y);
float dot_distance(std::span<const double> x, std::span<const double> y);

// Euclidean norm: 32 lanes for f16 (widened), 16 for f32, 8 for f64.
float l2_norm(std::span<const pv::f16> v);
float l2_norm(std::span<const float> v);
double l2_norm(std::span<const double> v);

// 1 - x.y / (|x| |y|) with the generic fused-multiply-add kernel, for every
// length. A zero vector gives NaN.
float cosine_distance(std::span<const float> x, std::span<const float> y);

// Number of differing bits, as a float.
float hamming_distance(std::span<const uint8_t> x, std::span<const uint8_t> y);

// Byte codes against byte codes, over the shorter of the two, in exact
// integers: the sum of (q[i] - c[i])^2, and the sums of each side's bytes
// and of their products.
uint32_t code_l2_distance(std::span<const uint8_t> query, std::span<const uint8_t> codes);
struct CodeSums {
  uint64_t query = 0, codes = 0, products = 0;
};
CodeSums code_sums(std::span<const uint8_t> query, std::span<const uint8_t> codes);

// ---- rows of a flat buffer ----
// Each fails only for dim == 0 ("chunk size must be non-zero"); the query
// must hold dim values (checked: "query has <n> values, expected <dim>").

// f32 picks the straight-line kernel for dim 8 and 16 (which may differ in
// the last bit from l2_distance on the same pair).
Result<std::vector<float>> l2_distances(std::span<const pv::f16> query, std::span<const pv::f16> values, size_t dim);
Result<std::vector<float>> l2_distances(std::span<const float> query, std::span<const float> values, size_t dim);
Result<std::vector<float>> l2_distances(std::span<const double> query, std::span<const double> values, size_t dim);
Result<std::vector<float>> dot_distances(std::span<const pv::f16> query, std::span<const pv::f16> values, size_t dim);
Result<std::vector<float>> dot_distances(std::span<const float> query, std::span<const float> values, size_t dim);
Result<std::vector<float>> dot_distances(std::span<const double> query, std::span<const double> values, size_t dim);
// The query norm is taken once (an f64 query's norm rounded to 32 bits); f32
// picks the straight-line kernels for dim 8 and 16.
Result<std::vector<float>> cosine_distances(std::span<const pv::f16> query, std::span<const pv::f16> values,
                                            size_t dim);
Result<std::vector<float>> cosine_distances(std::span<const float> query, std::span<const float> values, size_t dim);
Result<std::vector<float>> cosine_distances(std::span<const double> query, std::span<const double> values, size_t dim);
// Runs of query.size() bytes.
Result<std::vector<float>> hamming_distances(std::span<const uint8_t> query, std::span<const uint8_t> values);

// The same, written into `out` (which must hold values.size() / dim floats).
Status l2_distances_into(std::span<const float> query, std::span<const float> values, size_t dim, std::span<float> out);
Status dot_distances_into(std::span<const float> query, std::span<const float> values, size_t dim,
                          std::span<float> out);
// l2_distances_into of each query (outs[i] receives the distances of
// queries[i]) with the same bits, in one pass over `values`: the rows are
// measured in runs small enough to stay in the nearest cache while every
// query measures them, so the values come from memory once for all. Errors:
// those of l2_distances_into for any query, and "one output is needed for
// each query" when the counts differ.
Status l2_distances_of_queries_into(std::span<const std::span<const float>> queries, std::span<const float> values,
                                    size_t dim, std::span<const std::span<float>> outs);
// The root of the squared norm that cosine_distances divides by, for each
// run of dim values of `values`, into `out` (which must hold values.size() /
// dim floats). Rows that keep their roots are measured by
// cosine_distances_with_roots_into at the cost of their dot products.
Status cosine_roots_into(std::span<const float> values, size_t dim, std::span<float> out);
// cosine_distances (same bits) of the query, whose l2_norm is `query_norm`,
// to the rows of `values` whose roots (cosine_roots_into) are `roots`.
Status cosine_distances_with_roots_into(std::span<const float> query, float query_norm, std::span<const float> values,
                                        std::span<const float> roots, size_t dim, std::span<float> out);
// l2_distances_into of columns.size() / dim vectors held by columns (value j
// of vector r at columns[j * rows + r]), with the same bits.
Status l2_distances_of_columns_into(std::span<const float> query, std::span<const float> columns, size_t dim,
                                    std::span<float> out);
// The dot products (not 1 - dot) of the query with columns.size() / dim
// vectors held by columns, each summed in element order.
Status dot_products_of_columns_into(std::span<const float> query, std::span<const float> columns, size_t dim,
                                    std::span<float> out);

// ---- every vector against every row ----
// out[i * rows + j] is the distance from run i of `vectors` to run j of
// `rows` (each `dim` values; trailing partial runs yield nothing), with the
// bits of l2_distances / dot_distances / cosine_distances for that pair. The
// pairs are computed several at a time, which makes these much faster than a
// row call per vector once there are a few of each. Errors: dim == 0
// ("chunk size must be non-zero"), `out` too small ("output holds too few
// values"), and for cosine a norm count other than the vector count.
Status l2_distance_matrix(std::span<const float> vectors, std::span<const float> rows, size_t dim,
                          std::span<float> out);
Status dot_distance_matrix(std::span<const float> vectors, std::span<const float> rows, size_t dim,
                           std::span<float> out);
// `vector_norms` holds l2_norm of each vector (the query norm of
// cosine_distances).
Status cosine_distance_matrix(std::span<const float> vectors, std::span<const float> vector_norms,
                              std::span<const float> rows, size_t dim, std::span<float> out);

enum class RowMeasure { L2, Dot };

// A sequence of distances from a query to the runs of a flat buffer, one at
// a time, with an exact size hint. The kernel is chosen when it is created.
template <class T>
class RowDistances {
 public:
  // The next distance, or nothing at the end.
  std::optional<float> next();
  // Number of full runs left.
  size_t size_hint() const { return (values_.size() - pos_) / dim_; }
  // Moves n runs ahead; returns how many could not be skipped (0 when all
  // could).
  size_t advance_by(size_t n);
  // Skips n runs and returns the next distance.
  std::optional<float> nth(size_t n) {
    if (advance_by(n) != 0) return std::nullopt;
    return next();
  }

 private:
  template <class U>
  friend Result<RowDistances<U>> make_row_distances(RowMeasure, std::span<const U>, std::span<const U>, size_t);
  RowDistances(RowMeasure m, std::span<const T> q, std::span<const T> v, size_t dim)
      : m_(m), q_(q), values_(v), dim_(dim) {}
  RowMeasure m_;
  std::span<const T> q_;
  std::span<const T> values_;
  size_t dim_;
  size_t pos_ = 0;
};

template <class T>
Result<RowDistances<T>> make_row_distances(RowMeasure m, std::span<const T> query, std::span<const T> values,
                                           size_t dim);

// ---- selection ----

// The first index from `from` on whose distance is not above `bound` (not
// greater, or NaN), or distances.size(). A top-k selection turns most rows
// away by this one test: sixteen distances are compared a step.
size_t first_not_above(std::span<const float> distances, size_t from, float bound);

// The first index from `from` on whose distance `enters` takes, or
// distances.size(), where no distance greater than `bound` enters: those
// are passed over by first_not_above, the others tested one by one.
template <class Enters>
size_t first_entering(std::span<const float> distances, size_t from, float bound, Enters enters) {
  size_t at = from;
  while ((at = first_not_above(distances, at, bound)) < distances.size() && !enters(distances[at])) ++at;
  return at;
}

template <class T>
Result<RowDistances<T>> l2_distance_iter(std::span<const T> query, std::span<const T> values, size_t dim) {
  return make_row_distances<T>(RowMeasure::L2, query, values, dim);
}
// The squared L2 distance of the iterator's next whole run of 64-bit
// values to its query, or nothing at the end; for an iterator made by
// l2_distance_iter.
inline std::optional<float> l2_f64_iter_next(RowDistances<double>& it) { return it.next(); }

template <class T>
Result<RowDistances<T>> dot_distance_iter(std::span<const T> query, std::span<const T> values, size_t dim) {
  return make_row_distances<T>(RowMeasure::Dot, query, values, dim);
}

// The pair and row functions under their measure's own module.
namespace l2 {
using distance::l2_distance;
using distance::l2_distance_iter;
}  // namespace l2
namespace dot {
using distance::dot_distance;
using distance::dot_distance_iter;
using distance::dot_product;
}  // namespace dot

}  // namespace vexil_linalg::distance
