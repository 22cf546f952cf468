// The kernels on 512-bit AVX-512 vectors: one register holds the sixteen
// single-precision or eight double-precision lanes of a kernel. Compiled for
// AVX-512 F, BW, DQ, VL and VPOPCNTDQ; everything here has internal linkage.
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
  __m512 v;
  static V16f zero() { return {_mm512_setzero_ps()}; }
  static V16f load(const float* p) { return {_mm512_loadu_ps(p)}; }
  // Sixteen bytes, each widened to the float of its value (exact).
  static V16f load_h(const uint16_t* p) {
    return {_mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)))};
  }
  static void store(float* p, V16f a) { _mm512_storeu_ps(p, a.v); }
  static V16f add(V16f a, V16f b) { return {_mm512_add_ps(a.v, b.v)}; }
  static V16f sub(V16f a, V16f b) { return {_mm512_sub_ps(a.v, b.v)}; }
  static V16f mul(V16f a, V16f b) { return {_mm512_mul_ps(a.v, b.v)}; }
  static V16f fma(V16f a, V16f b, V16f c) { return {_mm512_fmadd_ps(a.v, b.v, c.v)}; }
  static V8f lo_plus_hi(V16f a) { return {_mm256_add_ps(_mm512_castps512_ps256(a.v), _mm512_extractf32x8_ps(a.v, 1))}; }
  static V8f low_half(V16f a) { return {_mm512_castps512_ps256(a.v)}; }
  static V8f high_half(V16f a) { return {_mm512_extractf32x8_ps(a.v, 1)}; }
};

struct V8d {
  __m512d v;
  static V8d zero() { return {_mm512_setzero_pd()}; }
  static V8d load(const double* p) { return {_mm512_loadu_pd(p)}; }
  static void store(double* p, V8d a) { _mm512_storeu_pd(p, a.v); }
  static V8d add(V8d a, V8d b) { return {_mm512_add_pd(a.v, b.v)}; }
  static V8d sub(V8d a, V8d b) { return {_mm512_sub_pd(a.v, b.v)}; }
  static V8d mul(V8d a, V8d b) { return {_mm512_mul_pd(a.v, b.v)}; }
};

uint32_t hamming_blocks(const uint8_t* x, const uint8_t* y, size_t blocks) {
  __m512i acc = _mm512_setzero_si512();
  for (size_t b = 0; b < blocks; ++b) {
    const __m512i a = _mm512_loadu_si512(x + b * 64);
    const __m512i c = _mm512_loadu_si512(y + b * 64);
    acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(_mm512_xor_si512(a, c)));
  }
  return static_cast<uint32_t>(_mm512_reduce_add_epi64(acc));
}

// Sixteen rows at a time: the rows past the bound take their least distance
// through a masked store, the others' numbers are packed into the low lanes
// of a register and stored whole (packing straight into memory costs this
// machine's processors far more), the next sixteen written after them.
size_t rows_not_past_lanes(const float* lows, float* d, size_t n, float bound, uint32_t first, uint32_t* within,
                           size_t& kept) {
  const __m512 b = _mm512_set1_ps(bound);
  const __m512i step = _mm512_set1_epi32(16);
  __m512i at = _mm512_add_epi32(_mm512_set1_epi32(int(first)),
                                _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 l = _mm512_loadu_ps(lows + i);
    // Greater, ordered: a NaN is not past the bound, as with `>`.
    const __mmask16 past = _mm512_cmp_ps_mask(l, b, _CMP_GT_OQ);
    _mm512_mask_storeu_ps(d + i, past, l);
    const __mmask16 left = static_cast<__mmask16>(~past);
    // kept <= i: the sixteen lanes end within the first n entries.
    _mm512_storeu_si512(within + kept, _mm512_maskz_compress_epi32(left, at));
    kept += size_t(__builtin_popcount(unsigned(left)));
    at = _mm512_add_epi32(at, step);
  }
  return i;
}
#define VEXIL_LINALG_ROWS_NOT_PAST_LANES

#include "vexil_linalg/internal/kernels_body.inc"

}  // namespace

const KernelTable kAvx512Kernels = make_table("avx512");

}  // namespace vexil_linalg::internal
