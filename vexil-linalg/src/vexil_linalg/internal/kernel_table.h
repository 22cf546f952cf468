// The inner loops of the vector kernels, compiled once per instruction set.
// Every entry follows one fixed order of additions and rounding steps, so
// all instruction sets give the same bits; only the speed differs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexil_linalg::internal {

struct KernelTable {
  const char* name;
  // Pair kernels. Half-precision values are passed as their 16 bits.
  float (*l2_f16)(const uint16_t* x, const uint16_t* y, size_t n);
  float (*l2_f32)(const float* x, const float* y, size_t n);
  float (*l2_f64)(const double* x, const double* y, size_t n);
  float (*l2_f32_d8)(const float* x, const float* y);
  float (*l2_f32_d16)(const float* x, const float* y);
  float (*dot_f16)(const uint16_t* x, const uint16_t* y, size_t n);
  float (*dot_f32)(const float* x, const float* y, size_t n);
  float (*dot_f64)(const double* x, const double* y, size_t n);
  float (*norm_f16)(const uint16_t* v, size_t n);
  float (*norm_f32)(const float* v, size_t n);
  double (*norm_f64)(const double* v, size_t n);
  float (*cosine_f32)(const float* x, const float* y, size_t n, float x_norm);
  float (*cosine_f32_d8)(const float* x, const float* y, float x_norm);
  float (*cosine_f32_d16)(const float* x, const float* y, float x_norm);
  uint32_t (*hamming)(const uint8_t* x, const uint8_t* y, size_t n);

  // Row loops: the distance from q to each of `rows` consecutive runs of
  // `dim` values, written to out[0..rows). The f32 L2 and cosine loops pick
  // the dimension-8 and dimension-16 kernels themselves.
  void (*l2_rows_f16)(const uint16_t* q, const uint16_t* v, size_t dim, size_t rows, float* out);
  void (*l2_rows_f32)(const float* q, const float* v, size_t dim, size_t rows, float* out);
  void (*l2_rows_f64)(const double* q, const double* v, size_t dim, size_t rows, float* out);
  void (*dot_rows_f16)(const uint16_t* q, const uint16_t* v, size_t dim, size_t rows, float* out);
  void (*dot_rows_f32)(const float* q, const float* v, size_t dim, size_t rows, float* out);
  void (*dot_rows_f64)(const double* q, const double* v, size_t dim, size_t rows, float* out);
  void (*cosine_rows_f16)(const uint16_t* q, const uint16_t* v, size_t dim, size_t rows, float q_norm, float* out);
  void (*cosine_rows_f32)(const float* q, const float* v, size_t dim, size_t rows, float q_norm, float* out);
  void (*cosine_rows_f64)(const double* q, const double* v, size_t dim, size_t rows, float q_norm, float* out);
  void (*hamming_rows)(const uint8_t* q, const uint8_t* v, size_t dim, size_t rows, float* out);

  // Matrix loops: out[i * nc + j] is the distance from vector i of `v` to
  // row j of `c` (nv and nc runs of `dim` values), with the bits of the row
  // loops above (L2, 1 - dot, cosine with the vectors' norms), computed
  // several pairs at a time.
  void (*l2_matrix_f32)(const float* v, size_t nv, const float* c, size_t nc, size_t dim, float* out);
  void (*dot_matrix_f32)(const float* v, size_t nv, const float* c, size_t nc, size_t dim, float* out);
  void (*cosine_matrix_f32)(const float* v, size_t nv, const float* v_norms, const float* c, size_t nc, size_t dim,
                            float* out);

  // Byte codes against byte codes, n of each, in integers (exact): the sum
  // of (q[i] - c[i])^2, and the sums of q[i], of c[i] and of q[i] * c[i]
  // written to sums[0..3).
  uint32_t (*code_l2_u8)(const uint8_t* q, const uint8_t* c, size_t n);
  void (*code_sums_u8)(const uint8_t* q, const uint8_t* c, size_t n, uint64_t* sums);

  // l2_rows_f32 (same bits) over rows stored by columns: element j of row r
  // at cols[j * rows + r].
  void (*l2_cols_f32)(const float* q, const float* cols, size_t dim, size_t rows, float* out);
  // The dot products of q with rows stored by columns, each the sum of the
  // products in element order.
  void (*dot_cols_f32)(const float* q, const float* cols, size_t dim, size_t rows, float* out);

  // The root of the squared norm cosine_rows_f32 divides by for one row of
  // `dim` values, and cosine_rows_f32 (same bits) of rows whose roots are
  // given: stored rows that keep their roots cost only their dot products.
  float (*cosine_root_f32)(const float* y, size_t dim);
  void (*cosine_rows_rooted_f32)(const float* q, const float* v, const float* roots, size_t dim, size_t rows,
                                 float q_norm, float* out);
  // The dot products of q's first `head` values (a multiple of 16) with the
  // first `head` values of each row of `dim`: bounds on rows that need not
  // be read whole, their sums in no particular order.
  void (*head_dots_f32)(const float* q, const float* v, size_t dim, size_t head, size_t rows, float* out);
  // The squared L2 distances over those first `head` values, the same way.
  void (*head_l2_f32)(const float* q, const float* v, size_t dim, size_t head, size_t rows, float* out);
  // Rows 0..n against a bound, given each row's least distance `lows[i]`:
  // a row whose least distance is greater than `bound` takes it as its
  // distance (d[i] = lows[i]); the others are listed, as first + i, in
  // order from within[0] on. Returns how many are listed; `within` has room
  // for n of them and may be written up to within[n - 1] whatever the count.
  size_t (*rows_not_past_f32)(const float* lows, float* d, size_t n, float bound, uint32_t first, uint32_t* within);
  // The least distances those bounds give, each in these very steps:
  // under cosine, from the head dot products `dots` of rows of roots
  // `roots` and tail norms `tails`, 1 - ((dot + q_tail * tail + room *
  // (q_norm * root)) / q_norm) / root, NaN for a root not above zero or
  // not finite; under L2, from the head distances `heads`, (head + (q_tail -
  // tail)^2) * (1 - room) - room * (q_tail + tail)^2.
  void (*cosine_least_f32)(const float* dots, const float* roots, const float* tails, size_t n, float q_norm,
                           float q_tail, float room, float* out);
  void (*l2_least_f32)(const float* heads, const float* tails, size_t n, float q_tail, float room, float* out);
  // l2_rows_f32 with the bits of the pair kernel l2_f32 for every `dim`,
  // 8 and 16 included (where l2_rows_f32 sums in the straight-line order):
  // the distances the flat float storage answers.
  void (*l2_rows_pair_f32)(const float* q, const float* v, size_t dim, size_t rows, float* out);
};

extern const KernelTable kPortableKernels;
extern const KernelTable kAvx2Kernels;
extern const KernelTable kAvx512Kernels;

// The table of the current instruction-set choice (see simd.h).
const KernelTable& kernels();

}  // namespace vexil_linalg::internal
