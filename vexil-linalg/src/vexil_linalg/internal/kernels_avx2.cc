// The kernels on 256-bit AVX2 vectors with FMA and F16C. This file is
// compiled for those extensions; nothing here may be shared with other
// files (all of it has internal linkage), so no code of it runs on a
// processor without them unless the dispatcher chose it.
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "vexil_linalg/internal/kernel_table.h"

namespace vexil_linalg::internal {
namespace {

inline float widen_h(uint16_t h) { return _cvtsh_ss(h); }

struct V8f {
  __m256 v;
  static V8f zero() { return {_mm256_setzero_ps()}; }
  static V8f set1(float x) { return {_mm256_set1_ps(x)}; }
  static V8f load(const float* p) { return {_mm256_loadu_ps(p)}; }
  static V8f load_h(const uint16_t* p) {
    return {_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))};
  }
  // Eight bytes, each widened to the float of its value (exact).
  static void store(float* p, V8f a) { _mm256_storeu_ps(p, a.v); }
  static V8f add(V8f a, V8f b) { return {_mm256_add_ps(a.v, b.v)}; }
  static V8f sub(V8f a, V8f b) { return {_mm256_sub_ps(a.v, b.v)}; }
  static V8f mul(V8f a, V8f b) { return {_mm256_mul_ps(a.v, b.v)}; }
  static V8f fma(V8f a, V8f b, V8f c) { return {_mm256_fmadd_ps(a.v, b.v, c.v)}; }
};

// r[i] lane j <-> r[j] lane i.
inline void transpose8(V8f (&r)[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0].v, r[1].v), t1 = _mm256_unpackhi_ps(r[0].v, r[1].v);
  const __m256 t2 = _mm256_unpacklo_ps(r[2].v, r[3].v), t3 = _mm256_unpackhi_ps(r[2].v, r[3].v);
  const __m256 t4 = _mm256_unpacklo_ps(r[4].v, r[5].v), t5 = _mm256_unpackhi_ps(r[4].v, r[5].v);
  const __m256 t6 = _mm256_unpacklo_ps(r[6].v, r[7].v), t7 = _mm256_unpackhi_ps(r[6].v, r[7].v);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0].v = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1].v = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2].v = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3].v = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4].v = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5].v = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6].v = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7].v = _mm256_permute2f128_ps(u3, u7, 0x31);
}

struct V16f {
  __m256 lo, hi;
  static V16f zero() { return {_mm256_setzero_ps(), _mm256_setzero_ps()}; }
  static V16f load(const float* p) { return {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)}; }
  static V16f load_h(const uint16_t* p) {
    return {_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
            _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)))};
  }
  static void store(float* p, V16f a) {
    _mm256_storeu_ps(p, a.lo);
    _mm256_storeu_ps(p + 8, a.hi);
  }
  static V16f add(V16f a, V16f b) { return {_mm256_add_ps(a.lo, b.lo), _mm256_add_ps(a.hi, b.hi)}; }
  static V16f sub(V16f a, V16f b) { return {_mm256_sub_ps(a.lo, b.lo), _mm256_sub_ps(a.hi, b.hi)}; }
  static V16f mul(V16f a, V16f b) { return {_mm256_mul_ps(a.lo, b.lo), _mm256_mul_ps(a.hi, b.hi)}; }
  static V16f fma(V16f a, V16f b, V16f c) {
    return {_mm256_fmadd_ps(a.lo, b.lo, c.lo), _mm256_fmadd_ps(a.hi, b.hi, c.hi)};
  }
  static V8f lo_plus_hi(V16f a) { return {_mm256_add_ps(a.lo, a.hi)}; }
  static V8f low_half(V16f a) { return {a.lo}; }
  static V8f high_half(V16f a) { return {a.hi}; }
};

struct V8d {
  __m256d lo, hi;
  static V8d zero() { return {_mm256_setzero_pd(), _mm256_setzero_pd()}; }
  static V8d load(const double* p) { return {_mm256_loadu_pd(p), _mm256_loadu_pd(p + 4)}; }
  static void store(double* p, V8d a) {
    _mm256_storeu_pd(p, a.lo);
    _mm256_storeu_pd(p + 4, a.hi);
  }
  static V8d add(V8d a, V8d b) { return {_mm256_add_pd(a.lo, b.lo), _mm256_add_pd(a.hi, b.hi)}; }
  static V8d sub(V8d a, V8d b) { return {_mm256_sub_pd(a.lo, b.lo), _mm256_sub_pd(a.hi, b.hi)}; }
  static V8d mul(V8d a, V8d b) { return {_mm256_mul_pd(a.lo, b.lo), _mm256_mul_pd(a.hi, b.hi)}; }
};

uint32_t hamming_blocks(const uint8_t* x, const uint8_t* y, size_t blocks) {
  uint64_t total = 0;
  for (size_t b = 0; b < blocks * 8; ++b) {
    uint64_t a, c;
    std::memcpy(&a, x + b * 8, 8);
    std::memcpy(&c, y + b * 8, 8);
    total += static_cast<uint64_t>(_mm_popcnt_u64(a ^ c));
  }
  return static_cast<uint32_t>(total);
}

// For each mask of eight lanes, the numbers of its set lanes in order, then
// zeros: the permutation that packs those lanes into the low ones.
struct PackTable {
  uint32_t lanes[256][8];
  constexpr PackTable() : lanes{} {
    for (unsigned m = 0; m < 256; ++m) {
      unsigned k = 0;
      for (unsigned j = 0; j < 8; ++j)
        if (m & (1u << j)) lanes[m][k++] = j;
    }
  }
};
constexpr PackTable kPack;

// Eight rows at a time: the rows past the bound take their least distance
// through a blend, the others' numbers are packed into the low lanes of a
// register by a permutation from a table and stored whole, the next eight
// written after them (no branch a row: the share of rows left varies from
// block to block).
size_t rows_not_past_lanes(const float* lows, float* d, size_t n, float bound, uint32_t first, uint32_t* within,
                           size_t& kept) {
  const __m256 b = _mm256_set1_ps(bound);
  const __m256i step = _mm256_set1_epi32(8);
  __m256i at = _mm256_add_epi32(_mm256_set1_epi32(int(first)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 l = _mm256_loadu_ps(lows + i);
    // Greater, ordered: a NaN is not past the bound, as with `>`.
    const __m256 past = _mm256_cmp_ps(l, b, _CMP_GT_OQ);
    _mm256_storeu_ps(d + i, _mm256_blendv_ps(_mm256_loadu_ps(d + i), l, past));
    const unsigned left = ~unsigned(_mm256_movemask_ps(past)) & 0xffu;
    const __m256i perm = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kPack.lanes[left]));
    // kept <= i: the eight lanes end within the first n entries.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(within + kept), _mm256_permutevar8x32_epi32(at, perm));
    kept += size_t(__builtin_popcount(left));
    at = _mm256_add_epi32(at, step);
  }
  return i;
}
#define VEXIL_LINALG_ROWS_NOT_PAST_LANES

// The least distances of eight rows a step, every lane computed and those
// of rows without a usable root replaced by NaN: on this instruction set the
// compiler keeps the portable loop's branch (the divisions may not be made
// for the rows that skip them) and goes one row at a time.
size_t cosine_least_lanes(const float* dots, const float* roots, const float* tails, size_t n, float q_norm,
                          float q_tail, float room, float* out) {
  const __m256 zero = _mm256_setzero_ps(), inf = _mm256_set1_ps(__builtin_inff()), one = _mm256_set1_ps(1.0f);
  const __m256 nan = _mm256_set1_ps(__builtin_nanf("")), norm = _mm256_set1_ps(q_norm);
  const __m256 qt = _mm256_set1_ps(q_tail), rm = _mm256_set1_ps(room);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 root = _mm256_loadu_ps(roots + i);
    const __m256 usable = _mm256_and_ps(_mm256_cmp_ps(root, zero, _CMP_GT_OQ), _mm256_cmp_ps(root, inf, _CMP_LT_OQ));
    const __m256 most =
        _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(dots + i), _mm256_mul_ps(qt, _mm256_loadu_ps(tails + i))),
                      _mm256_mul_ps(rm, _mm256_mul_ps(norm, root)));
    const __m256 least = _mm256_sub_ps(one, _mm256_div_ps(_mm256_div_ps(most, norm), root));
    _mm256_storeu_ps(out + i, _mm256_blendv_ps(nan, least, usable));
  }
  return i;
}
#define VEXIL_LINALG_COSINE_LEAST_LANES

#include "vexil_linalg/internal/kernels_body.inc"

}  // namespace

const KernelTable kAvx2Kernels = make_table("avx2");

}  // namespace vexil_linalg::internal
