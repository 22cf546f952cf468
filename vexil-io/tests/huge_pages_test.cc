#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "vexil_io/huge_pages.h"

namespace vexil_io {
namespace {

bool all_zero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// Every block is zeroed and writable to its last byte; a block of at least
// one huge page starts on a 2 MB boundary and is advised, smaller ones are
// ordinary memory; a moved block keeps its bytes and leaves an empty one.
TEST(HugePageBlocks, AreZeroedWritableAndPlacedByTheirSize) {
  const size_t sizes[] = {0, 1, 4096, kHugePageBytes - 1, kHugePageBytes, 5 * kHugePageBytes + 3};
  for (size_t n : sizes) {
    HugePageBlock b = HugePageBlock::allocate(n);
    ASSERT_EQ(b.size(), n);
    if (n == 0) {
      EXPECT_EQ(b.data(), nullptr);
      continue;
    }
    ASSERT_NE(b.data(), nullptr);
    EXPECT_TRUE(all_zero(b.data(), n)) << n;
    const bool large = n >= kHugePageBytes;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % kHugePageBytes == 0, large) << n;
    EXPECT_EQ(b.advised(), large) << n;
    for (size_t i = 0; i < n; ++i) b.data()[i] = uint8_t(i * 7 + 1);
    const uint8_t* at = b.data();
    HugePageBlock moved(std::move(b));
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.size(), 0u);
    ASSERT_EQ(moved.data(), at);
    EXPECT_EQ(moved.data()[n - 1], uint8_t((n - 1) * 7 + 1));
    HugePageBlock other = HugePageBlock::allocate(16);
    other = std::move(moved);
    EXPECT_EQ(other.data(), at);
    EXPECT_EQ(other.size(), n);
  }
}

TEST(HugePageBlocks, ArraysHoldTheirValueInEverySlot) {
  for (size_t n : {size_t(3), kHugePageBytes / sizeof(uint32_t) + 5}) {
    HugePageArray<uint32_t> a(n, 0xabcdef01u);
    ASSERT_EQ(a.size(), n);
    EXPECT_EQ(a.heap_bytes(), n * sizeof(uint32_t));
    EXPECT_TRUE(std::all_of(a.span().begin(), a.span().end(), [](uint32_t v) { return v == 0xabcdef01u; })) << n;
  }
  HugePageArray<uint32_t> none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.heap_bytes(), 0u);
}

}  // namespace
}  // namespace vexil_io
