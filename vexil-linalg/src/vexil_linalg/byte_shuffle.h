// The processor's 16-byte table lookup: each index byte selects one byte of
// a 16-byte table (its low four bits), or gives 0 when its high bit is set.
#pragma once

#include <cstdint>

namespace vexil_linalg::simd {

// out[i] = index[i] & 0x80 ? 0 : table[index[i] & 0x0F], for i in 0..15.
// Uses the shuffle instruction unless the portable level is in force; both
// give the same bytes.
void byte_shuffle_16(const uint8_t* table, const uint8_t* index, uint8_t* out);

// The plain C++ form.
void byte_shuffle_16_portable(const uint8_t* table, const uint8_t* index, uint8_t* out);

}  // namespace vexil_linalg::simd
