#include "vexil_index/vector/pq/distance.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "vexil_linalg/byte_shuffle.h"
#include "vexil_linalg/distance/kernels.h"
#include "vexil_linalg/simd.h"

namespace vexil_index::vector::pq::distance {

namespace ld = vexil_linalg::distance;

namespace {

Result<size_t> centroids_of(uint32_t num_bits) {
  if (num_bits == 4) return size_t(16);
  if (num_bits == 8) return size_t(256);
  return pv::Err(Error::not_supported(pv::BoxError::msg("Unsupported number of bits: " + std::to_string(num_bits))));
}

// The code words per sub-vector (k) and the sub-vector width (w) of a table
// for a query of `query_len` values over a codebook of `codebook_len`.
struct TableShape {
  size_t k, w;
};
Result<TableShape> table_shape(size_t codebook_len, uint32_t num_bits, size_t m, size_t query_len) {
  const size_t k = PV_TRY(centroids_of(num_bits));
  if (m == 0 || query_len < m)
    return pv::Err(Error::index("PQ distance table: a query of " + std::to_string(query_len) +
                                " values cannot be cut into " + std::to_string(m) + " sub-vectors"));
  const size_t w = query_len / m;
  if (codebook_len / k / w < m)
    return pv::Err(Error::index("PQ distance table: the codebook holds " + std::to_string(codebook_len) +
                                " values, fewer than " + std::to_string(m * k * w)));
  return TableShape{k, w};
}

template <class T>
Result<std::vector<float>> build_table(std::span<const T> codebook, uint32_t num_bits, size_t m,
                                       std::span<const T> query, bool dot) {
  const auto [k, w] = PV_TRY(table_shape(codebook.size(), num_bits, m, query.size()));
  std::vector<float> table(m * k);
  for (size_t i = 0; i < m; ++i) {
    auto sub = query.subspan(i * w, w);
    auto block = codebook.subspan(i * k * w, k * w);
    std::span<float> out(table.data() + i * k, k);
    if constexpr (std::is_same_v<T, float>) {
      auto st = dot ? ld::dot_distances_into(sub, block, w, out) : ld::l2_distances_into(sub, block, w, out);
      if (!st) return pv::Err(Error::index(st.error().display()));
    } else {
      auto r = dot ? ld::dot_distances(sub, block, w) : ld::l2_distances(sub, block, w);
      if (!r) return pv::Err(Error::index(r.error().display()));
      std::copy(r->begin(), r->end(), out.begin());
    }
  }
  return table;
}

// ---- 8-bit sums: per vector, entries added in sub-vector order ----

// The sums of rows [begin, end) over sub-vectors [first, last): added to
// the sums so far in `out` (from zero when `first` is 0).
void sums_8bit_portable(const float* table, const uint8_t* codes, size_t n, float* out, size_t begin, size_t end,
                        size_t first, size_t last) {
  for (size_t j = begin; j < end; j += 16) {
    const size_t lanes = std::min<size_t>(16, end - j);
    float acc[16] = {};
    if (first > 0) std::copy(out + j, out + j + lanes, acc);
    for (size_t i = first; i < last; ++i) {
      const float* row = table + i * 256;
      const uint8_t* c = codes + i * n + j;
      for (size_t l = 0; l < lanes; ++l) acc[l] += row[c[l]];
    }
    for (size_t l = 0; l < lanes; ++l) out[j + l] = acc[l];
  }
}

// Eight vectors at a time with scalar loads: one 8-byte load brings a
// sub-vector's codes of all eight, and the eight sums are independent, so
// the loads (not the additions) set the pace. Gathers are slower than this
// on processors that split them into single loads. Sub-vectors [first,
// last), as sums_8bit_portable.
void sums_8bit_lanes(const float* table, const uint8_t* codes, size_t n, float* out, size_t first, size_t last) {
  const size_t blocks = n / 8 * 8;
  for (size_t j = 0; j < blocks; j += 8) {
    float a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0, a7 = 0;
    if (first > 0) {
      a0 = out[j], a1 = out[j + 1], a2 = out[j + 2], a3 = out[j + 3];
      a4 = out[j + 4], a5 = out[j + 5], a6 = out[j + 6], a7 = out[j + 7];
    }
    const uint8_t* c = codes + first * n + j;
    for (size_t i = first; i < last; ++i, c += n) {
      const float* row = table + i * 256;
      uint64_t b;
      std::memcpy(&b, c, 8);
      a0 += row[b & 0xFF];
      a1 += row[(b >> 8) & 0xFF];
      a2 += row[(b >> 16) & 0xFF];
      a3 += row[(b >> 24) & 0xFF];
      a4 += row[(b >> 32) & 0xFF];
      a5 += row[(b >> 40) & 0xFF];
      a6 += row[(b >> 48) & 0xFF];
      a7 += row[b >> 56];
    }
    out[j] = a0;
    out[j + 1] = a1;
    out[j + 2] = a2;
    out[j + 3] = a3;
    out[j + 4] = a4;
    out[j + 5] = a5;
    out[j + 6] = a6;
    out[j + 7] = a7;
  }
  sums_8bit_portable(table, codes, n, out, blocks, n, first, last);
}

// The entries of one row of 256 (held in t[0..15]) at sixteen codes.
__attribute__((target("avx512f,avx512bw"), always_inline)) inline __m512 row_entries(const __m512* t, __m512i idx) {
  const __m512i bit5 = _mm512_set1_epi32(32), bit6 = _mm512_set1_epi32(64), bit7 = _mm512_set1_epi32(128);
  const __mmask16 m5 = _mm512_test_epi32_mask(idx, bit5);
  const __mmask16 m6 = _mm512_test_epi32_mask(idx, bit6);
  const __mmask16 m7 = _mm512_test_epi32_mask(idx, bit7);
  const __m512 e0 =
      _mm512_mask_blend_ps(m5, _mm512_permutex2var_ps(t[0], idx, t[1]), _mm512_permutex2var_ps(t[2], idx, t[3]));
  const __m512 e1 =
      _mm512_mask_blend_ps(m5, _mm512_permutex2var_ps(t[4], idx, t[5]), _mm512_permutex2var_ps(t[6], idx, t[7]));
  const __m512 e2 =
      _mm512_mask_blend_ps(m5, _mm512_permutex2var_ps(t[8], idx, t[9]), _mm512_permutex2var_ps(t[10], idx, t[11]));
  const __m512 e3 =
      _mm512_mask_blend_ps(m5, _mm512_permutex2var_ps(t[12], idx, t[13]), _mm512_permutex2var_ps(t[14], idx, t[15]));
  return _mm512_mask_blend_ps(m7, _mm512_mask_blend_ps(m6, e0, e1), _mm512_mask_blend_ps(m6, e2, e3));
}

// Sixteen codes widened to 32-bit lanes; `lanes` masks the codes read.
__attribute__((target("avx512f,avx512bw"), always_inline)) inline __m512i codes_at(const uint8_t* p) {
  return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
__attribute__((target("avx512f,avx512bw"), always_inline)) inline __m512i codes_at(const uint8_t* p, __mmask16 lanes) {
  return _mm512_cvtepu8_epi32(_mm512_castsi512_si128(_mm512_maskz_loadu_epi8(lanes, p)));
}

// One pass over the sums of `n` vectors: the entries of sub-vector `i`
// (its row held in registers) and of the kGathered sub-vectors after it
// (gathered from the table) added to them, in sub-vector order.
template <int kGathered>
__attribute__((target("avx512f,avx512bw"))) void sums_8bit_pass(const float* table, size_t i, const uint8_t* codes,
                                                                size_t n, float* out) {
  const float* row = table + i * 256;
  __m512 t[16];
  for (int r = 0; r < 16; ++r) t[r] = _mm512_loadu_ps(row + 16 * r);
  const uint8_t* c = codes + i * n;
  const size_t blocks = n / 16 * 16;
  for (size_t j = 0; j < blocks; j += 16) {
    __m512 acc = i == 0 ? _mm512_setzero_ps() : _mm512_loadu_ps(out + j);
    acc = _mm512_add_ps(acc, row_entries(t, codes_at(c + j)));
    for (int g = 1; g <= kGathered; ++g)
      acc = _mm512_add_ps(acc, _mm512_i32gather_ps(codes_at(c + g * n + j), row + g * 256, 4));
    _mm512_storeu_ps(out + j, acc);
  }
  if (const auto tail = __mmask16((1u << (n - blocks)) - 1u)) {
    __m512 acc = i == 0 ? _mm512_setzero_ps() : _mm512_maskz_loadu_ps(tail, out + blocks);
    acc = _mm512_add_ps(acc, row_entries(t, codes_at(c + blocks, tail)));
    for (int g = 1; g <= kGathered; ++g)
      acc = _mm512_add_ps(acc, _mm512_mask_i32gather_ps(_mm512_setzero_ps(), tail, codes_at(c + g * n + blocks, tail),
                                                        row + g * 256, 4));
    _mm512_mask_storeu_ps(out + blocks, tail, acc);
  }
}

// Sixteen vectors at a time, three sub-vectors a pass over the sums: the
// first's row of 256 entries is held in sixteen registers while its whole
// row of codes is read, and each code picks its entry by permutes within
// pairs of registers followed by three blends on the code's top bits; the
// other two's entries are gathered from the table. The two lookups keep
// different units busy (the shuffle port, the load ports), so a pass costs
// less than either alone (a code by permutes 0.25 ns on a Xeon with
// AVX-512, by gathers 0.19; one permuted to one gathered 0.18, to two
// gathered 0.16). The sums stay in `out` between passes, and each pass adds
// its sub-vectors' entries in their order, so every vector's entries are
// still added in sub-vector order, starting from zero, as the scalar
// kernels add them. The last vectors short of sixteen go through the same
// steps under a lane mask (masked lanes read no code and write no sum).
// The pass over sub-vectors [i, last) (one, two or three of them).
__attribute__((target("avx512f,avx512bw"))) void sums_8bit_avx512(const float* table, size_t i, size_t last,
                                                                  const uint8_t* codes, size_t n, float* out) {
  if (last - i == 3)
    sums_8bit_pass<2>(table, i, codes, n, out);
  else if (last - i == 2)
    sums_8bit_pass<1>(table, i, codes, n, out);
  else
    sums_8bit_pass<0>(table, i, codes, n, out);
}

// ---- 8-bit sums of a search with a bound ----
// A search that keeps only the rows not past a bound need not finish a row
// whose sum is already past it: when every entry still to come is a number
// >= 0, each addition can only keep or raise a sum (rounding is monotone),
// so the whole sum is past the bound too. The kernels sum a few sub-vectors
// for all the rows at a time; once at most a quarter of the rows remain
// within the bound, those are summed on one at a time, in the same order,
// and the others keep their partial sums.

// Whether every entry of the table's rows [first, m) is a number >= 0.
__attribute__((target_clones("avx512f", "avx2", "default"))) bool entries_at_least_zero(const float* table,
                                                                                        size_t first, size_t m) {
  int below = 0;  // (an int, so that the loop is vectorized)
  for (size_t i = first; i < m; ++i) {
    const float* row = table + i * 256;
    for (size_t e = 0; e < 256; ++e) below |= row[e] >= 0.0f ? 0 : 1;
  }
  return below == 0;
}

// out[e] = max((norm + a[e]) + b[e], 0): the same bits on every clone (no
// product, no reordering); the wider ones only do more entries at once.
__attribute__((target_clones("avx512f", "avx2", "default"))) void add_terms(const float* a, const float* b, float norm,
                                                                            float* out, size_t k) {
  for (size_t e = 0; e < k; ++e) out[e] = std::max((norm + a[e]) + b[e], 0.0f);
}

// The table the sums read, whole.
struct WholeTable {
  static constexpr bool kLazy = false;
  const float* table;

  const float* rows() const { return table; }
  void make(size_t, size_t) const {}
  float entry(size_t s, uint8_t c) const { return table[s * 256 + c]; }
  bool at_least_zero(size_t first, size_t m) const { return entries_at_least_zero(table, first, m); }
};

// A residual table (residual_table's entries), its rows made as the sums
// reach them; rows never reached give their entries one at a time.
struct ResidualRows {
  static constexpr bool kLazy = true;
  float* table;
  const float* centroid_terms;
  const float* query_terms;
  const float* norms;
  // Every term is finite: an entry is then NaN only where its norm is.
  bool finite;

  const float* rows() const { return table; }
  void make(size_t first, size_t last) const {
    for (size_t i = first; i < last; ++i)
      add_terms(centroid_terms + i * 256, query_terms + i * 256, norms[i], table + i * 256, 256);
  }
  float entry(size_t s, uint8_t c) const {
    return std::max((norms[s] + centroid_terms[s * 256 + c]) + query_terms[s * 256 + c], 0.0f);
  }
  bool at_least_zero(size_t first, size_t m) const {
    if (!finite) return false;
    for (size_t i = first; i < m; ++i)
      if (std::isnan(norms[i])) return false;
    return true;
  }
};

// The rows within `bound` (not greater than it, or NaN), sixty-four at a
// time (so that the loop is vectorized).
__attribute__((target_clones("avx512f", "avx2", "default"))) size_t rows_within(const float* sums, size_t n,
                                                                                float bound) {
  size_t within = 0, j = 0;
  for (; j + 64 <= n; j += 64) {
    int block = 0;
    for (size_t l = 0; l < 64; ++l) block += sums[j + l] > bound ? 0 : 1;
    within += size_t(block);
  }
  for (; j < n; ++j) within += sums[j] > bound ? 0 : 1;
  return within;
}

// The rows within `bound` into `live` (room for all of them): their
// positions in order.
size_t collect_within(const float* sums, size_t n, float bound, uint32_t* live) {
  const std::span<const float> all(sums, n);
  size_t count = 0;
  for (size_t j = ld::first_not_above(all, 0, bound); j < n; j = ld::first_not_above(all, j + 1, bound))
    live[count++] = uint32_t(j);
  return count;
}

// The same, sixteen rows at a time by one comparison.
__attribute__((target("avx512f,avx512bw"))) size_t collect_within_avx512(const float* sums, size_t n, float bound,
                                                                         uint32_t* live) {
  const __m512 b = _mm512_set1_ps(bound);
  const __m512i step = _mm512_set1_epi32(16);
  __m512i at = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  size_t count = 0;
  for (size_t j = 0; j < n; j += 16, at = _mm512_add_epi32(at, step)) {
    const auto lanes = __mmask16(n - j >= 16 ? 0xFFFF : (1u << (n - j)) - 1u);
    // Not greater than the bound, unordered (NaN) included.
    const __mmask16 within = _mm512_mask_cmp_ps_mask(lanes, _mm512_maskz_loadu_ps(lanes, sums + j), b, _CMP_NGT_UQ);
    _mm512_mask_compressstoreu_epi32(live + count, within, at);
    count += size_t(__builtin_popcount(within));
  }
  return count;
}

// The rows `live` (within `bound`) summed on from sub-vector `i`, four
// sub-vectors at a time, a row left once its sum is past `bound`. The rows
// of the table a step reads are made first only for enough rows to pay for
// it (a row of 256 entries costs about as much as a score of entries
// looked up one at a time where they are not made).
template <class Rows>
void finish_within(const Rows& rows, size_t m, size_t i, const uint8_t* codes, size_t n, float* sums, float bound,
                   uint32_t* live, size_t count) {
  constexpr size_t kRowsPayingForATable = 24;
  const float* table = rows.rows();
  for (size_t s = i; s < m && count > 0;) {
    const size_t last = std::min(m, s + 4);
    // Sub-vectors [s, last) of the live rows, each entry by `entry`.
    auto step = [&](auto entry) {
      size_t kept = 0;
      for (size_t l = 0; l < count; ++l) {
        const size_t j = live[l];
        float acc = sums[j];
        for (size_t t = s; t < last; ++t) acc += entry(t, codes[t * n + j]);
        sums[j] = acc;
        if (!(acc > bound)) live[kept++] = uint32_t(j);
      }
      count = kept;
    };
    if (count >= kRowsPayingForATable || !Rows::kLazy) {
      rows.make(s, last);
      step([table](size_t t, uint8_t c) { return table[t * 256 + c]; });
    } else {
      step([&rows](size_t t, uint8_t c) { return rows.entry(t, c); });
    }
    s = last;
  }
}

// Every row's sum in sub-vector order (from zero), or, given a bound, a
// partial sum past it for rows whose whole sum is past it.
template <class Rows>
void sums_8bit(const Rows& rows, size_t m, const uint8_t* codes, size_t n, float* out, std::optional<float> bound) {
  if (n == 0) return;
  // Gathers of 16 entries measured slower than the lanes kernel's scalar
  // loads (AMD EPYC, AVX2, 16 and 32 sub-vectors); AVX-512 looks a third of
  // its entries up in registers.
  const auto level = vexil_linalg::active_simd_level();
  for (size_t i = 0; i < m;) {
    // A pass of the AVX-512 kernel; eight sub-vectors of the others between
    // looks at the bound (the lanes kernel reloads its sums at each start).
    const size_t last = level == vexil_linalg::SimdLevel::Avx512 ? (i + 3 <= m ? i + 3 : m)
                        : bound                                  ? std::min(m, i + 8)
                                                                 : m;
    rows.make(i, last);
    if (level == vexil_linalg::SimdLevel::Avx512)
      sums_8bit_avx512(rows.rows(), i, last, codes, n, out);
    else if (level == vexil_linalg::SimdLevel::Avx2)
      sums_8bit_lanes(rows.rows(), codes, n, out, i, last);
    else
      sums_8bit_portable(rows.rows(), codes, n, out, 0, n, i, last);
    i = last;
    if (!bound || i == m || rows_within(out, n, *bound) * 4 > n) continue;
    if (rows.at_least_zero(i, m)) {
      std::vector<uint32_t> live(n / 4 + 1);
      const size_t count = level == vexil_linalg::SimdLevel::Avx512 ? collect_within_avx512(out, n, *bound, live.data())
                                                                    : collect_within(out, n, *bound, live.data());
      finish_within(rows, m, i, codes, n, out, *bound, live.data(), count);
      return;
    }
    bound.reset();
  }
}

// ---- 4-bit sums over the byte table ----
// Every addend is an integer, and the sums stay below 2^24 for any m of
// fewer than 65,000 sub-vectors, so every path gives the same floats.

void sums_4bit_portable(const uint8_t* qt, size_t pairs, const uint8_t* codes, size_t n, float* out, size_t begin) {
  const size_t blocks = begin + (n - begin) / 16 * 16;
  for (size_t j = begin; j < blocks; j += 16) {
    float acc[16] = {};
    for (size_t t = 0; t < pairs; ++t) {
      const uint8_t* c = codes + t * n + j;
      uint8_t lo_idx[16], hi_idx[16], lo[16], hi[16];
      for (int l = 0; l < 16; ++l) {
        lo_idx[l] = c[l] & 0x0F;
        hi_idx[l] = c[l] >> 4;
      }
      vexil_linalg::simd::byte_shuffle_16(qt + 2 * t * 16, lo_idx, lo);
      vexil_linalg::simd::byte_shuffle_16(qt + (2 * t + 1) * 16, hi_idx, hi);
      for (int l = 0; l < 16; ++l) acc[l] += float(uint16_t(lo[l]) + uint16_t(hi[l]));
    }
    for (int l = 0; l < 16; ++l) out[j + l] = acc[l];
  }
  for (size_t j = blocks; j < n; ++j) {
    float acc = 0;
    for (size_t t = 0; t < pairs; ++t) {
      uint8_t b = codes[t * n + j];
      acc += float(qt[2 * t * 16 + (b & 0x0F)]);
      acc += float(qt[(2 * t + 1) * 16 + (b >> 4)]);
    }
    out[j] = acc;
  }
}

__attribute__((target("avx2"))) void sums_4bit_avx2(const uint8_t* qt, size_t pairs, const uint8_t* codes, size_t n,
                                                    float* out) {
  const size_t blocks = n / 32 * 32;
  const __m256i low_mask = _mm256_set1_epi8(0x0F);
  for (size_t j = 0; j < blocks; j += 32) {
    __m256i acc32[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    size_t t = 0;
    while (t < pairs) {
      // 16-bit lanes hold up to 128 sums of at most 510 each.
      const size_t stop = std::min(pairs, t + 128);
      __m256i acc_lo = _mm256_setzero_si256(), acc_hi = _mm256_setzero_si256();
      for (; t < stop; ++t) {
        __m256i lo_t = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(qt + 2 * t * 16)));
        __m256i hi_t =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(qt + (2 * t + 1) * 16)));
        __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + t * n + j));
        __m256i lo = _mm256_shuffle_epi8(lo_t, _mm256_and_si256(c, low_mask));
        __m256i hi = _mm256_shuffle_epi8(hi_t, _mm256_and_si256(_mm256_srli_epi16(c, 4), low_mask));
        // Widen to 16 bits: bytes 0-7 and 16-23 go to acc_lo, 8-15 and 24-31 to acc_hi.
        __m256i zero = _mm256_setzero_si256();
        acc_lo =
            _mm256_add_epi16(acc_lo, _mm256_add_epi16(_mm256_unpacklo_epi8(lo, zero), _mm256_unpacklo_epi8(hi, zero)));
        acc_hi =
            _mm256_add_epi16(acc_hi, _mm256_add_epi16(_mm256_unpackhi_epi8(lo, zero), _mm256_unpackhi_epi8(hi, zero)));
      }
      // acc_lo lanes: vectors 0-7 (low half) and 16-23 (high half); acc_hi: 8-15 and 24-31.
      acc32[0] = _mm256_add_epi32(acc32[0], _mm256_cvtepu16_epi32(_mm256_castsi256_si128(acc_lo)));
      acc32[1] = _mm256_add_epi32(acc32[1], _mm256_cvtepu16_epi32(_mm256_castsi256_si128(acc_hi)));
      acc32[2] = _mm256_add_epi32(acc32[2], _mm256_cvtepu16_epi32(_mm256_extracti128_si256(acc_lo, 1)));
      acc32[3] = _mm256_add_epi32(acc32[3], _mm256_cvtepu16_epi32(_mm256_extracti128_si256(acc_hi, 1)));
    }
    for (int q = 0; q < 4; ++q) _mm256_storeu_ps(out + j + 8 * q, _mm256_cvtepi32_ps(acc32[q]));
  }
  // The rest in blocks of 16 and one at a time.
  sums_4bit_portable(qt, pairs, codes, n, out, blocks);
}

}  // namespace

template <class T>
Result<std::vector<float>> build_l2_distance_table(std::span<const T> codebook, uint32_t num_bits,
                                                   size_t num_sub_vectors, std::span<const T> query) {
  return build_table(codebook, num_bits, num_sub_vectors, query, false);
}
template <class T>
Result<std::vector<float>> build_dot_distance_table(std::span<const T> codebook, uint32_t num_bits,
                                                    size_t num_sub_vectors, std::span<const T> query) {
  return build_table(codebook, num_bits, num_sub_vectors, query, true);
}

std::vector<float> codebook_by_columns(std::span<const float> codebook, uint32_t num_bits, size_t m,
                                       size_t dimension) {
  auto k = centroids_of(num_bits);
  if (!k || m == 0 || dimension % m != 0) return {};
  const size_t w = dimension / m;
  if (w == 0 || codebook.size() < m * *k * w) return {};
  std::vector<float> cols(m * *k * w);
  for (size_t i = 0; i < m; ++i) {
    const float* block = codebook.data() + i * *k * w;
    float* out = cols.data() + i * *k * w;
    for (size_t c = 0; c < *k; ++c)
      for (size_t j = 0; j < w; ++j) out[j * *k + c] = block[c * w + j];
  }
  return cols;
}

Result<std::vector<float>> build_l2_distance_table_by_columns(std::span<const float> columns, uint32_t num_bits,
                                                              size_t m, std::span<const float> query) {
  const auto [k, w] = PV_TRY(table_shape(columns.size(), num_bits, m, query.size()));
  std::vector<float> table(m * k);
  for (size_t i = 0; i < m; ++i) {
    auto st = ld::l2_distances_of_columns_into(query.subspan(i * w, w), columns.subspan(i * k * w, k * w), w,
                                               std::span<float>(table.data() + i * k, k));
    if (!st) return pv::Err(Error::index(st.error().display()));
  }
  return table;
}

namespace {

// -2 <v_i, y> (scale -2) or 2 <v_i, y> (scale 2) for every code word y, in
// the table's order.
Result<std::vector<float>> scaled_dots(std::span<const float> columns, uint32_t num_bits, size_t m,
                                       std::span<const float> v, float scale) {
  const auto [k, w] = PV_TRY(table_shape(columns.size(), num_bits, m, v.size()));
  std::vector<float> out(m * k);
  for (size_t i = 0; i < m; ++i) {
    std::span<float> row(out.data() + i * k, k);
    auto st = ld::dot_products_of_columns_into(v.subspan(i * w, w), columns.subspan(i * k * w, k * w), w, row);
    if (!st) return pv::Err(Error::index(st.error().display()));
    for (float& x : row) x *= scale;
  }
  return out;
}

}  // namespace

Result<std::vector<float>> residual_centroid_terms(std::span<const float> columns, uint32_t num_bits, size_t m,
                                                   std::span<const float> centroid) {
  auto out = PV_TRY(scaled_dots(columns, num_bits, m, centroid, 2.0f));
  const size_t k = out.size() / m, w = centroid.size() / m;
  // |y|^2 of each code word, its values summed in order.
  for (size_t i = 0; i < m; ++i) {
    const float* cols = columns.data() + i * k * w;
    for (size_t c = 0; c < k; ++c) {
      float norm = 0.0f;
      for (size_t j = 0; j < w; ++j) norm += cols[j * k + c] * cols[j * k + c];
      out[i * k + c] += norm;
    }
  }
  return out;
}

Result<ResidualQuery> residual_query_terms(std::span<const float> columns, uint32_t num_bits, size_t m,
                                           std::span<const float> query) {
  ResidualQuery out;
  out.terms = PV_TRY(scaled_dots(columns, num_bits, m, query, -2.0f));
  out.query.assign(query.begin(), query.end());
  out.finite = all_finite(out.terms);
  return out;
}

namespace {

// residual_table's checks (a table of `room` entries).
Status check_residual(std::span<const float> centroid_terms, const ResidualQuery& query,
                      std::span<const float> centroid, size_t k, size_t m, size_t room) {
  const size_t len = m * k;
  if (m == 0 || query.query.size() < m || centroid.size() != query.query.size() || centroid_terms.size() != len ||
      query.terms.size() != len || room < len)
    return pv::Err(Error::index("PQ residual table: the terms, the query (" + std::to_string(query.query.size()) +
                                " values) and the centroid (" + std::to_string(centroid.size()) +
                                " values) do not agree"));
  return {};
}

// The squared norm of sub-vector i of the residual query (its values minus
// the centroid's), w values wide.
float residual_norm(const ResidualQuery& query, std::span<const float> centroid, size_t i, size_t w) {
  const float* q = query.query.data();
  const float* c = centroid.data();
  float norm = 0.0f;
  for (size_t j = i * w; j < (i + 1) * w; ++j) norm += (q[j] - c[j]) * (q[j] - c[j]);
  return norm;
}

}  // namespace

Status residual_table(std::span<const float> centroid_terms, const ResidualQuery& query,
                      std::span<const float> centroid, uint32_t num_bits, size_t m, std::span<float> out) {
  const size_t k = PV_TRY(centroids_of(num_bits));
  PV_TRY(check_residual(centroid_terms, query, centroid, k, m, out.size()));
  const size_t w = query.query.size() / m;
  for (size_t i = 0; i < m; ++i)
    add_terms(centroid_terms.data() + i * k, query.terms.data() + i * k, residual_norm(query, centroid, i, w),
              out.data() + i * k, k);
  return {};
}

bool all_finite(std::span<const float> values) {
  int other = 0;  // (an int, so that the loop is vectorized)
  for (float v : values) other |= std::isfinite(v) ? 0 : 1;
  return other == 0;
}

#define VEXIL_PQ_TABLE(T)                                                                               \
  template Result<std::vector<float>> build_l2_distance_table<T>(std::span<const T>, uint32_t, size_t,  \
                                                                 std::span<const T>);                   \
  template Result<std::vector<float>> build_dot_distance_table<T>(std::span<const T>, uint32_t, size_t, \
                                                                  std::span<const T>);
VEXIL_PQ_TABLE(pv::f16)
VEXIL_PQ_TABLE(float)
VEXIL_PQ_TABLE(double)
#undef VEXIL_PQ_TABLE

QuantizedTable quantize_table(std::span<const float> table, size_t m) {
  QuantizedTable q;
  q.num_sub_vectors = m;
  float qmin = std::numeric_limits<float>::infinity();
  std::vector<float> row_max(m, -std::numeric_limits<float>::infinity());
  for (size_t i = 0; i < m; ++i) {
    for (size_t c = 0; c < 16; ++c) {
      float v = table[i * 16 + c];
      if (std::isnan(v)) continue;
      qmin = std::min(qmin, v);
      row_max[i] = std::max(row_max[i], v);
    }
  }
  float qmax = -std::numeric_limits<float>::infinity();
  for (size_t r = 0; r + 1 < m; ++r) {
    float s = row_max[r] + row_max[r + 1];
    if (!std::isnan(s)) qmax = std::max(qmax, s);
  }
  if (!std::isfinite(qmin)) qmin = 0;  // no entry that is a number
  if (!std::isfinite(qmax)) qmax = qmin;
  q.qmin = qmin;
  q.qmax = qmax;
  q.bytes.resize(m * 16);
  const float range = qmax - qmin;
  for (size_t e = 0; e < m * 16; ++e) {
    float s = std::ceil((table[e] - qmin) * 255.0f / range);
    if (!(s >= 0.0f)) s = 0.0f;  // NaN and negatives
    if (s > 255.0f) s = 255.0f;
    q.bytes[e] = uint8_t(s);
  }
  return q;
}

namespace {

Status check_codes(size_t table_len, size_t k, size_t m, size_t code_bytes_per_vector, size_t codes_len) {
  if (m == 0) return pv::Err(Error::index("PQ distances: num_sub_vectors must be positive"));
  if (table_len / k < m)
    return pv::Err(Error::index("PQ distances: a table of " + std::to_string(table_len) + " entries has fewer than " +
                                std::to_string(m) + " rows"));
  if (codes_len % code_bytes_per_vector != 0)
    return pv::Err(Error::index("PQ distances: " + std::to_string(codes_len) +
                                " code bytes are not a whole number of " + std::to_string(code_bytes_per_vector) +
                                "-byte vectors"));
  return {};
}

}  // namespace

Result<std::vector<float>> quantized_sums(const QuantizedTable& table, std::span<const uint8_t> codes) {
  const size_t m = table.num_sub_vectors;
  if (m < 2 || m % 2 != 0)
    return pv::Err(Error::index("PQ distances: 4-bit codes need an even num_sub_vectors, got " + std::to_string(m)));
  PV_TRY(check_codes(table.bytes.size(), 16, m, m / 2, codes.size()));
  const size_t n = codes.size() * 2 / m;
  std::vector<float> out(n, 0.0f);
  if (n == 0) return out;
  if (vexil_linalg::active_simd_level() != vexil_linalg::SimdLevel::Portable) {
    sums_4bit_avx2(table.bytes.data(), m / 2, codes.data(), n, out.data());
  } else {
    sums_4bit_portable(table.bytes.data(), m / 2, codes.data(), n, out.data(), 0);
  }
  return out;
}

namespace {

Result<std::vector<float>> distances_of(std::span<const float> table, uint32_t num_bits, size_t m,
                                        std::span<const uint8_t> codes, std::optional<float> bound) {
  if (codes.empty()) return std::vector<float>{};
  if (num_bits == 4) {
    if (m < 2 || m % 2 != 0)
      return pv::Err(Error::index("PQ distances: 4-bit codes need an even num_sub_vectors, got " + std::to_string(m)));
    PV_TRY(check_codes(table.size(), 16, m, m / 2, codes.size()));
    auto q = quantize_table(table, m);
    auto sums = PV_TRY(quantized_sums(q, codes));
    for (float& s : sums) s = q.dequantize(s);
    return sums;
  }
  PV_TRY(check_codes(table.size(), 256, m, m, codes.size()));
  const size_t n = codes.size() / m;
  std::vector<float> out(n);
  sums_8bit(WholeTable{table.data()}, m, codes.data(), n, out.data(), bound);
  return out;
}

}  // namespace

Result<std::vector<float>> distances_from_table(std::span<const float> table, uint32_t num_bits, size_t m,
                                                std::span<const uint8_t> codes) {
  return distances_of(table, num_bits, m, codes, std::nullopt);
}

Result<std::vector<float>> distances_within(std::span<const float> table, uint32_t num_bits, size_t m,
                                            std::span<const uint8_t> codes, float bound) {
  return distances_of(table, num_bits, m, codes, bound);
}

Result<std::vector<float>> residual_distances(std::span<const float> centroid_terms, bool terms_finite,
                                              const ResidualQuery& query, std::span<const float> centroid, size_t m,
                                              std::span<const uint8_t> codes, std::optional<float> bound) {
  // The table's entries, then the norms.
  const size_t len = m * 256;
  auto table = std::make_unique_for_overwrite<float[]>(len + m);
  float* norms = table.get() + len;
  PV_TRY(check_residual(centroid_terms, query, centroid, 256, m, len));
  for (size_t i = 0, w = query.query.size() / m; i < m; ++i) norms[i] = residual_norm(query, centroid, i, w);
  PV_TRY(check_codes(len, 256, m, m, codes.size()));
  const size_t n = codes.size() / m;
  std::vector<float> out(n);
  const ResidualRows rows{table.get(), centroid_terms.data(), query.terms.data(), norms, terms_finite && query.finite};
  sums_8bit(rows, m, codes.data(), n, out.data(), bound);
  return out;
}

float distance_at(std::span<const float> table, size_t m, std::span<const uint8_t> codes, size_t n, size_t p) {
  float acc = 0;
  for (size_t i = 0; i < m; ++i) acc += table[i * 256 + codes[i * n + p]];
  return acc;
}

float distance_at_4bit(const QuantizedTable& table, std::span<const uint8_t> codes, size_t n, size_t p) {
  float acc = 0;
  const size_t pairs = table.num_sub_vectors / 2;
  for (size_t t = 0; t < pairs; ++t) {
    uint8_t b = codes[t * n + p];
    acc += float(uint16_t(table.bytes[2 * t * 16 + (b & 0x0F)]) + uint16_t(table.bytes[(2 * t + 1) * 16 + (b >> 4)]));
  }
  return table.dequantize(acc);
}

}  // namespace vexil_index::vector::pq::distance
