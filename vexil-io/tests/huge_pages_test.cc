#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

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
  const size_t sizes[] = {0, 1, 4096, kHugePageBytes / 8, kHugePageBytes - 1, kHugePageBytes, 5 * kHugePageBytes + 3};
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

uintptr_t block_of(const uint8_t* p) { return reinterpret_cast<uintptr_t>(p) & ~uintptr_t(kHugePageBytes - 1); }

// Blocks of an eighth of a huge page up to one are carved side by side from
// shared 2 MB blocks, each on a 64-byte boundary and none over another; a
// block that does not fit in what is left of the shared one starts another;
// the shared block being carved starts again from its beginning once every
// block carved from it is given back.
TEST(HugePageBlocks, MiddleSizedBlocksShareHugePages) {
  const size_t most = kHugePageBytes - kSharedBlockHeaderBytes;
  EXPECT_FALSE(shares_huge_pages(kHugePageBytes / 8 - 1));
  EXPECT_TRUE(shares_huge_pages(kHugePageBytes / 8));
  EXPECT_TRUE(shares_huge_pages(most));
  EXPECT_FALSE(shares_huge_pages(most + 1));
  EXPECT_FALSE(shares_huge_pages(kHugePageBytes));
  // The largest fills a shared block whatever was carved before; given back,
  // it leaves that block empty for the next ones.
  uint8_t* whole = allocate_placed(most);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(whole), block_of(whole) + kSharedBlockHeaderBytes);
  free_placed(whole, most);
  const size_t n = (700 << 10) + 5;
  uint8_t* a = allocate_placed(n);
  uint8_t* b = allocate_placed(n);
  uint8_t* c = allocate_placed(n);
  EXPECT_EQ(a, whole);
  EXPECT_EQ(block_of(b), block_of(a));
  EXPECT_GE(b, a + n);
  EXPECT_NE(block_of(c), block_of(a)) << "a third does not fit beside two";
  for (const uint8_t* p : {a, b, c}) EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  std::memset(a, 0xa1, n);
  std::memset(b, 0xb2, n);
  std::memset(c, 0xc3, n);
  EXPECT_TRUE(std::all_of(a, a + n, [](uint8_t v) { return v == 0xa1; }));
  EXPECT_TRUE(std::all_of(b, b + n, [](uint8_t v) { return v == 0xb2; }));
  EXPECT_TRUE(std::all_of(c, c + n, [](uint8_t v) { return v == 0xc3; }));
  // The first shared block holds two blocks: it stays while one is out.
  free_placed(a, n);
  EXPECT_EQ(b[n - 1], 0xb2);
  free_placed(b, n);
  free_placed(c, n);
  uint8_t* again = allocate_placed(n);
  EXPECT_EQ(again, c) << "the shared block being carved starts again";
  free_placed(again, n);
}

// Threads carving and giving back blocks at once each find their bytes as
// they wrote them.
TEST(HugePageBlocks, SharedBlocksServeThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &bad] {
      std::vector<std::pair<uint8_t*, size_t>> held;
      for (int i = 0; i < 200; ++i) {
        const size_t n = kHugePageBytes / 8 + size_t((t * 7919 + i * 104729) % (kHugePageBytes / 2));
        uint8_t* p = allocate_placed(n);
        const uint8_t mark = uint8_t(t * 31 + i);
        std::memset(p, mark, n);
        held.emplace_back(p, n);
        if (held.size() > 3) {
          auto [q, m] = held.front();
          const uint8_t want = uint8_t(t * 31 + i - 3);
          if (q[0] != want || q[m / 2] != want || q[m - 1] != want) ++bad;
          free_placed(q, m);
          held.erase(held.begin());
        }
      }
      for (auto [q, m] : held) free_placed(q, m);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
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
