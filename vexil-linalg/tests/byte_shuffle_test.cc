/*
 * Checks that the 16-byte table lookup gives the same bytes at each forced level and through the
 * portable function called directly.
 */
#include "vexil_linalg/byte_shuffle.h"

#include <gtest/gtest.h>

#include <array>

#include "vexil_linalg/simd.h"

namespace vexil_linalg::simd {
namespace {

TEST(ByteShuffle16, EveryLevelLooksUpTheSameBytes) {
  std::array<uint8_t, 16> table{};
  for (int i = 0; i < 16; ++i) table[i] = uint8_t(200 + i);
  // Low nibbles select, the high bit clears, other high bits are ignored.
  const std::array<uint8_t, 16> index{0, 15, 3, 0x80, 0x8F, 0x13, 0x7E, 7, 7, 1, 2, 0xFF, 0x40, 9, 10, 11};
  // Index 0x13 has low nibble 3 and gives 203; 0x8F has its high bit set and gives 0, whatever its
  // low nibble.
  const std::array<uint8_t, 16> want{200, 215, 203, 0, 0, 203, 214, 207, 207, 201, 202, 0, 200, 209, 210, 211};
  for (auto level : {SimdLevel::Portable, SimdLevel::Avx2, SimdLevel::Avx512}) {
    // A level the processor lacks is lowered, so this runs anywhere.
    force_simd_level(level);
    std::array<uint8_t, 16> out{};
    byte_shuffle_16(table.data(), index.data(), out.data());
    EXPECT_EQ(out, want) << simd_level_name(level);
  }
  force_simd_level(std::nullopt);
  std::array<uint8_t, 16> out{};
  byte_shuffle_16_portable(table.data(), index.data(), out.data());
  EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace vexil_linalg::simd
