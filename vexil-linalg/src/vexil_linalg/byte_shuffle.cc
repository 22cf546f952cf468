/*
 * Looks up sixteen bytes in a 16-byte table, by a plain loop or the SSSE3 instruction as the
 * active SIMD level decides at each call.
 */
#include "vexil_linalg/byte_shuffle.h"

#include <immintrin.h>

#include "vexil_linalg/simd.h"

namespace vexil_linalg::simd {

namespace {

// The attribute enables SSSE3 in this function alone, so a caller must know the processor has it.
// Unaligned loads and store accept pointers of any alignment.
__attribute__((target("ssse3"))) void shuffle_ssse3(const uint8_t* table, const uint8_t* index, uint8_t* out) {
  __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table));
  __m128i i = _mm_loadu_si128(reinterpret_cast<const __m128i*>(index));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(t, i));
}

}  // namespace

void byte_shuffle_16_portable(const uint8_t* table, const uint8_t* index, uint8_t* out) {
  // Index 0x83 gives 0; 0x13 gives table[3], as bits 4 to 6 are ignored.
  for (int i = 0; i < 16; ++i) out[i] = (index[i] & 0x80) ? 0 : table[index[i] & 0x0F];
}

void byte_shuffle_16(const uint8_t* table, const uint8_t* index, uint8_t* out) {
  // Every level above the portable one implies the shuffle instruction.
  if (active_simd_level() == SimdLevel::Portable) {
    byte_shuffle_16_portable(table, index, out);
  } else {
    shuffle_ssse3(table, index, out);
  }
}

}  // namespace vexil_linalg::simd
