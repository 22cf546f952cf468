// Asymmetric distances of product-quantized vectors: the per-query table of
// sub-vector distances to every centroid, and the sums of its entries over a
// block of codes held sub-vector-major (one row of N bytes per sub-vector,
// or per pair of sub-vectors for 4-bit codes).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vexil_index/vector/common.h"

namespace vexil_index::vector::pq::distance {

// The m x k table (k = 16 or 256): entry i * k + c is the distance between
// query values [i * w, (i + 1) * w) and centroid c of sub-vector i, w being
// query length / m. Squared L2, or 1 - dot product.
template <class T>
Result<std::vector<float>> build_l2_distance_table(std::span<const T> codebook, uint32_t num_bits,
                                                   size_t num_sub_vectors, std::span<const T> query);
// The codebook of 32-bit floats ([sub-vector][centroid][value]) held by
// columns: for each sub-vector, its values j of all centroids side by side
// ([sub-vector][value][centroid]), which build_l2_distance_table_by_columns
// measures several centroids at a time.
std::vector<float> codebook_by_columns(std::span<const float> codebook, uint32_t num_bits, size_t num_sub_vectors,
                                       size_t dimension);
// build_l2_distance_table from the columns, with the same bits.
Result<std::vector<float>> build_l2_distance_table_by_columns(std::span<const float> columns, uint32_t num_bits,
                                                              size_t num_sub_vectors, std::span<const float> query);
template <class T>
Result<std::vector<float>> build_dot_distance_table(std::span<const T> codebook, uint32_t num_bits,
                                                    size_t num_sub_vectors, std::span<const T> query);

// ---- L2 tables of residual queries ----
// Codes of residuals (a vector minus its partition's centroid c) are read
// through the L2 table of the residual query r = q - c, whose entry for code
// word y of sub-vector i is
//   |r_i - y|^2 = |r_i|^2 + (|y|^2 + 2 <c_i, y>) - 2 <q_i, y>.
// The bracket depends on the centroid and the codebook alone, the last term
// on the query and the codebook alone: a partition keeps its terms from the
// time it is loaded, a query makes its terms once for all the partitions it
// probes, and each of its tables then costs m x k additions instead of m x k
// distances of w values. The entries equal build_l2_distance_table's up to
// rounding; an entry that rounding takes below zero is zero. The codebook
// (32-bit floats) is given by columns, as codebook_by_columns makes it.

// |y|^2 + 2 <c_i, y> for every code word, in the table's order.
Result<std::vector<float>> residual_centroid_terms(std::span<const float> columns, uint32_t num_bits,
                                                   size_t num_sub_vectors, std::span<const float> centroid);

// A query's share of its residual tables: the query values as the
// partitions measure them and -2 <q_i, y> for every code word.
struct ResidualQuery {
  std::vector<float> query;
  std::vector<float> terms;
  bool finite = false;  // every term is finite (all_finite)
};
Result<ResidualQuery> residual_query_terms(std::span<const float> columns, uint32_t num_bits, size_t num_sub_vectors,
                                           std::span<const float> query);

// The table of the residual of the query to `centroid`, written to `out`
// (m x k entries) from the centroid's and the query's terms.
Status residual_table(std::span<const float> centroid_terms, const ResidualQuery& query,
                      std::span<const float> centroid, uint32_t num_bits, size_t num_sub_vectors,
                      std::span<float> out);

// Whether every value is finite.
bool all_finite(std::span<const float> values);

// The distances of 8-bit codes (N vectors) through the residual table
// residual_table writes: the same bits as distances_within over it (with a
// bound) or distances_from_table (without), the table's rows made only as
// the sums reach them. `terms_finite` tells that every centroid term is
// finite: only then (and with the query's terms finite) may a row stop
// before its last sub-vector, every entry being a number >= 0.
Result<std::vector<float>> residual_distances(std::span<const float> centroid_terms, bool terms_finite,
                                              const ResidualQuery& query, std::span<const float> centroid,
                                              size_t num_sub_vectors, std::span<const uint8_t> codes,
                                              std::optional<float> bound);

// A 4-bit table as bytes: each entry v becomes ceil((v - qmin) * 255 /
// (qmax - qmin)) clamped to 0..255 (NaN: 0), qmin being the smallest entry
// and qmax the largest sum of the largest entries of two neighbouring rows.
struct QuantizedTable {
  std::vector<uint8_t> bytes;  // m x 16
  float qmin = 0;
  float qmax = 0;
  size_t num_sub_vectors = 0;

  // An accumulated byte sum back on the distance scale: every one of the m
  // entries of a sum was shifted by qmin, so m * qmin is added back.
  float dequantize(float sum) const { return (sum * (qmax - qmin)) / 255.0f + float(num_sub_vectors) * qmin; }
};
QuantizedTable quantize_table(std::span<const float> table, size_t num_sub_vectors);

// The distance of every vector of a block of codes, in block order. 8-bit
// codes (any num_bits but 4): exact float sums of the entries in sub-vector
// order. 4-bit codes: sums of the quantized table, dequantized. Sizes that
// do not agree are refused.
Result<std::vector<float>> distances_from_table(std::span<const float> table, uint32_t num_bits, size_t num_sub_vectors,
                                                std::span<const uint8_t> codes);

// distances_from_table for a search that keeps only the rows whose distance
// is not greater than `bound`. 8-bit codes: a row may stop being summed once
// the sum of its first sub-vectors' entries is greater than `bound` and no
// entry still to come is negative or NaN (its whole sum would be greater
// too); its distance is then that partial sum. Every other row gets the bits
// distances_from_table gives it. 4-bit codes are summed in full.
Result<std::vector<float>> distances_within(std::span<const float> table, uint32_t num_bits, size_t num_sub_vectors,
                                            std::span<const uint8_t> codes, float bound);

// The 4-bit sums over a quantized table (before dequantization).
Result<std::vector<float>> quantized_sums(const QuantizedTable& table, std::span<const uint8_t> codes);

// One vector of a block of N: its codes at position p, p + N, p + 2N, ...
// 8-bit: the exact float sum; 4-bit: the quantized sum dequantized, equal to
// entry p of distances_from_table.
float distance_at(std::span<const float> table, size_t num_sub_vectors, std::span<const uint8_t> codes, size_t n,
                  size_t p);
float distance_at_4bit(const QuantizedTable& table, std::span<const uint8_t> codes, size_t n, size_t p);

}  // namespace vexil_index::vector::pq::distance
