// Reuse of read buffers: a buffer comes back only once nothing views it, the
// idle bytes stay under the bound, and local reads that reuse buffers still
// return the file's bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "vexil_io/huge_pages.h"
#include "vexil_io/local.h"
#include "vexil_io/read_buffer_pool.h"

namespace vexil_io {
namespace {

namespace fs = std::filesystem;
using pv::runtime::block_on;

constexpr size_t kBig = ReadBufferPool::kMinPooled * 4;

pv::Bytes filled(ReadBufferPool& pool, size_t n, uint8_t byte) {
  auto b = pool.acquire(n);
  EXPECT_EQ(b.size(), n);
  std::memset(b.data(), byte, n);
  return std::move(b).into_bytes();
}

TEST(ReadBufferPoolTest, CapacitiesCoverTheRequestWithLittleWaste) {
  for (size_t n : {size_t(1), ReadBufferPool::kMinPooled - 1, ReadBufferPool::kMinPooled,
                   ReadBufferPool::kMinPooled + 1, size_t(30720000), size_t(30720001), (size_t(1) << 30) - 3}) {
    const size_t cap = ReadBufferPool::capacity_for(n);
    EXPECT_GE(cap, n) << n;
    EXPECT_LE(cap, n + n / 8 + 1) << n;
    // Requests of like sizes share a capacity, so they share buffers.
    if (n >= ReadBufferPool::kMinPooled) EXPECT_EQ(ReadBufferPool::capacity_for(cap), cap) << n;
  }
  EXPECT_EQ(ReadBufferPool::capacity_for(30720000), ReadBufferPool::capacity_for(30000000));
}

TEST(ReadBufferPoolTest, ABufferReturnsOnlyWhenItsLastViewGoes) {
  auto pool = ReadBufferPool::make(size_t(64) << 20);
  pv::Bytes first = filled(*pool, kBig, 0x11);
  const uint8_t* at = first.data();
  pv::Bytes slice = first.slice(100, 1000);
  first = pv::Bytes();

  // A slice still views the first buffer: a new read gets other memory and
  // the slice keeps its bytes.
  pv::Bytes second = filled(*pool, kBig, 0x22);
  EXPECT_NE(second.data(), at);
  EXPECT_EQ(pool->stats().reused, 0u);
  for (size_t i = 0; i < slice.size(); ++i) ASSERT_EQ(slice.data()[i], 0x11) << i;

  slice = pv::Bytes();
  EXPECT_EQ(pool->stats().idle_buffers, 1u);
  pv::Bytes third = filled(*pool, kBig - 10, 0x33);  // same capacity class
  EXPECT_EQ(third.data(), at);
  EXPECT_EQ(third.size(), kBig - 10);
  EXPECT_EQ(pool->stats().reused, 1u);
  EXPECT_EQ(pool->stats().idle_buffers, 0u);
  for (size_t i = 0; i < second.size(); ++i) ASSERT_EQ(second.data()[i], 0x22) << i;

  // A buffer dropped before it was filled (a failed read) goes back too.
  { auto unused = pool->acquire(kBig); }
  EXPECT_EQ(pool->stats().idle_buffers, 1u);
}

TEST(ReadBufferPoolTest, ABriefBufferTakesTheSmallestLargerIdleOneAllowed) {
  auto pool = ReadBufferPool::make(size_t(64) << 20);
  const size_t small = ReadBufferPool::capacity_for(kBig), middle = ReadBufferPool::capacity_for(2 * kBig),
               large = ReadBufferPool::capacity_for(4 * kBig);
  const uint8_t* middle_at = nullptr;
  {
    pv::Bytes l = filled(*pool, large, 1), m = filled(*pool, middle, 2);
    middle_at = m.data();
  }
  ASSERT_EQ(pool->stats().idle_buffers, 2u);

  // An ordinary request takes no buffer of another capacity.
  { pv::Bytes x = filled(*pool, kBig, 3); }
  EXPECT_EQ(pool->stats().reused, 0u);
  EXPECT_EQ(pool->stats().idle_buffers, 3u);

  // With a buffer of its own capacity idle, that one serves.
  {
    pv::Bytes own = [&] {
      auto b = pool->acquire_up_to(kBig, large);
      std::memset(b.data(), 4, kBig);
      return std::move(b).into_bytes();
    }();
    EXPECT_EQ(pool->stats().reused, 1u);
    EXPECT_EQ(pool->stats().idle_bytes, middle + large);

    // Without one, the smallest larger buffer within the bound serves, with
    // all of the request's bytes, and goes back under its own capacity.
    pv::Bytes larger = [&] {
      auto b = pool->acquire_up_to(kBig + 1, large);
      EXPECT_EQ(b.size(), kBig + 1);
      std::memset(b.data(), 5, kBig + 1);
      return std::move(b).into_bytes();
    }();
    EXPECT_EQ(larger.data(), middle_at);
    EXPECT_EQ(pool->stats().idle_bytes, large);
    for (size_t i = 0; i < own.size(); ++i) ASSERT_EQ(own.data()[i], 4) << i;
  }
  EXPECT_EQ(pool->stats().idle_bytes, small + middle + large);
  {
    pv::Bytes again = filled(*pool, middle, 6);
    EXPECT_EQ(again.data(), middle_at);
  }

  // A request whose bound is under every idle larger buffer gets fresh memory.
  const uint64_t allocated = pool->stats().allocated;
  { auto fresh = pool->acquire_up_to(middle + 1, large - 1); }
  EXPECT_EQ(pool->stats().reused, 3u);
  EXPECT_EQ(pool->stats().allocated, allocated + 1);
}

// Fresh storage for a brief request is ordinary memory: it comes back to
// brief requests only, while an ordinary one (a read that may be kept) gets
// storage placed for huge pages; both kinds are freed as they were made,
// whether the pool drops them for its bound or at its end.
TEST(ReadBufferPoolTest, FreshBriefStorageServesBriefRequestsOnly) {
  for (const size_t n : {kBig * 3, size_t(3) << 21}) {
    const size_t cap = ReadBufferPool::capacity_for(n);
    auto pool = ReadBufferPool::make(size_t(64) << 20);
    const uint8_t* brief_at = nullptr;
    {
      auto b = pool->acquire_up_to(n, 2 * n);
      brief_at = b.data();
      EXPECT_EQ(reinterpret_cast<uintptr_t>(brief_at) % ReadBufferPool::kAlignment, 0u) << n;
      std::memset(b.data(), 0x5a, n);
      pv::Bytes bytes = std::move(b).into_bytes();
      EXPECT_EQ(bytes.data()[n - 1], 0x5a);
    }
    ASSERT_EQ(pool->stats().idle_buffers, 1u) << n;

    {
      pv::Bytes read = filled(*pool, n, 0x11);
      EXPECT_NE(read.data(), brief_at) << n;
      EXPECT_EQ(pool->stats().reused, 0u) << n;
      EXPECT_EQ(pool->stats().allocated, 2u) << n;
      if (placed_on_huge_pages(cap)) EXPECT_EQ(reinterpret_cast<uintptr_t>(read.data()) % kHugePageBytes, 0u) << n;

      // While the read holds its buffer, a brief request gets the first one back.
      auto again = pool->acquire_up_to(n - 1, n);
      EXPECT_EQ(again.data(), brief_at) << n;
      EXPECT_EQ(pool->stats().reused, 1u) << n;
    }
    EXPECT_EQ(pool->stats().idle_buffers, 2u) << n;

    // A brief request may still take an idle placed buffer.
    {
      pv::Bytes held = [&] {
        auto b = pool->acquire_up_to(n, n);
        std::memset(b.data(), 0x22, n);
        return std::move(b).into_bytes();
      }();
      auto second = pool->acquire_up_to(n, n);
      EXPECT_NE(second.data(), held.data());
      EXPECT_EQ(pool->stats().reused, 3u) << n;
      EXPECT_EQ(pool->stats().idle_buffers, 0u) << n;
    }

    // A pool that keeps one buffer drops the other kind first returned.
    auto small = ReadBufferPool::make(cap);
    {
      auto b = small->acquire_up_to(n, n);
      auto r = small->acquire(n);
    }
    EXPECT_EQ(small->stats().idle_buffers, 1u) << n;
    EXPECT_EQ(small->stats().idle_bytes, cap) << n;
  }
}

TEST(ReadBufferPoolTest, IdleBytesStayUnderTheBound) {
  const size_t cap = ReadBufferPool::capacity_for(kBig);
  auto pool = ReadBufferPool::make(2 * cap);
  std::vector<pv::Bytes> held;
  std::vector<const uint8_t*> addresses;
  for (int i = 0; i < 3; ++i) {
    held.push_back(filled(*pool, kBig, uint8_t(i)));
    addresses.push_back(held.back().data());
  }
  for (auto& h : held) h = pv::Bytes();  // returned in order 0, 1, 2: the oldest is freed
  auto s = pool->stats();
  EXPECT_EQ(s.idle_buffers, 2u);
  EXPECT_EQ(s.idle_bytes, 2 * cap);
  pv::Bytes a = filled(*pool, kBig, 7), b = filled(*pool, kBig, 8);
  EXPECT_EQ(pool->stats().reused, 2u);
  EXPECT_TRUE((a.data() == addresses[1] && b.data() == addresses[2]) ||
              (a.data() == addresses[2] && b.data() == addresses[1]));

  // A buffer larger than the whole bound is never kept.
  { pv::Bytes huge = filled(*pool, 4 * cap, 9); }
  EXPECT_LE(pool->stats().idle_bytes, 2 * cap);

  // Small reads and a pool bound of zero take ordinary allocations.
  auto off = ReadBufferPool::make(0);
  { pv::Bytes x = filled(*off, kBig, 1); }
  { pv::Bytes y = filled(*pool, 100, 1); }
  EXPECT_EQ(off->stats().idle_buffers, 0u);
  EXPECT_EQ(off->stats().allocated, 0u);
  EXPECT_EQ(pool->stats().idle_bytes, 0u);  // a and b are still held
}

class PoolTempDir {
 public:
  PoolTempDir() : path_(fs::temp_directory_path() / ("vexil-io-pool-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(path_);
  }
  ~PoolTempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(ReadBufferPoolTest, LocalReadsReuseBuffersAndKeepTheirBytes) {
  PoolTempDir dir;
  std::string content(kBig * 3, '\0');
  std::mt19937 rng(5);
  for (auto& c : content) c = char(rng());
  std::ofstream(dir.path() / "f.bin", std::ios::binary) << content;
  auto path = os::Path::from_absolute_path(dir.path() / "f.bin").value();
  auto reader = block_on(local::LocalObjectReader::open(path, 4096, std::nullopt));
  ASSERT_TRUE(reader.has_value()) << reader.error().display();
  const auto& r = *reader.value();
  auto expect_range = [&](const pv::Bytes& b, size_t start) {
    ASSERT_EQ(b.size(), kBig);
    EXPECT_EQ(std::memcmp(b.data(), content.data() + start, kBig), 0) << start;
  };

  const auto before = ReadBufferPool::global()->stats();
  // Every way of reading, each range read again after the first is released:
  // the bytes are the file's whichever buffer they land in.
  for (int round = 0; round < 3; ++round) {
    for (size_t start : {size_t(0), kBig, 2 * kBig}) {
      auto a = block_on(r.read_range(start, start + kBig));
      ASSERT_TRUE(a.has_value()) << a.error().display();
      expect_range(a.value(), start);
      auto held = a.value();
      // While `held` views its buffer, a read of the same size lands elsewhere.
      auto b = r.read_now({{(start + kBig) % (3 * kBig), (start + kBig) % (3 * kBig) + kBig}});
      ASSERT_TRUE(b.has_value()) << b.error().display();
      EXPECT_NE(b.value().data(), held.data());
      expect_range(b.value(), (start + kBig) % (3 * kBig));
      expect_range(held, start);
    }
  }
  const auto after = ReadBufferPool::global()->stats();
  EXPECT_GT(after.reused, before.reused);

  // A read past the end fails and hands out nothing; the next read is whole.
  auto bad = r.read_now({{0, kBig}, {content.size() - 10, content.size() + 10}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().display().find("failed to fill whole buffer"), std::string::npos) << bad.error().display();
  auto good = block_on(r.read_ranges({{kBig, 2 * kBig}}));
  ASSERT_TRUE(good.has_value());
  expect_range(good.value(), kBig);
}

TEST(ReadBufferPoolTest, LongReadsCopiedInPiecesKeepTheirBytes) {
  PoolTempDir dir;
  const size_t size = (size_t(9) << 20) + 12345;  // long enough to be read in pieces
  std::string content(size, '\0');
  std::mt19937 rng(8);
  for (auto& c : content) c = char(rng());
  std::ofstream(dir.path() / "long.bin", std::ios::binary) << content;
  auto path = os::Path::from_absolute_path(dir.path() / "long.bin").value();
  auto reader = block_on(local::LocalObjectReader::open(path, 4096, std::nullopt));
  ASSERT_TRUE(reader.has_value()) << reader.error().display();
  const auto& r = *reader.value();

  const std::vector<std::vector<std::pair<size_t, size_t>>> cases = {
      {{0, size}},                                           // the whole file
      {{7, size - 3}},                                       // unaligned ends
      {{size - (size_t(5) << 20), size}, {1, 4 << 20}},      // two ranges, out of order
      {{100, 200}, {300, (size_t(8) << 20) + 301}, {0, 1}},  // a long range between short ones
  };
  for (const auto& ranges : cases) {
    std::string expect;
    for (const auto& [a, b] : ranges) expect += content.substr(a, b - a);
    for (int round = 0; round < 2; ++round) {
      auto got = r.read_now(ranges);
      ASSERT_TRUE(got.has_value()) << got.error().display();
      ASSERT_EQ(got.value().size(), expect.size());
      EXPECT_EQ(std::memcmp(got.value().data(), expect.data(), expect.size()), 0) << ranges.size() << " " << round;
    }
  }
  // Long reads at once share the threads that copy them; each gets its bytes.
  std::vector<std::thread> threads;
  std::vector<int> equal(6, 0);
  for (size_t t = 0; t < equal.size(); ++t) {
    threads.emplace_back([&, t] {
      const size_t start = t * 1000;
      auto got = r.read_now({{start, start + (size_t(8) << 20)}});
      equal[t] = got.has_value() && got.value().size() == (size_t(8) << 20) &&
                 std::memcmp(got.value().data(), content.data() + start, got.value().size()) == 0;
    });
  }
  for (auto& t : threads) t.join();
  for (size_t t = 0; t < equal.size(); ++t) EXPECT_TRUE(equal[t]) << t;
  // A long read reaching past the end fails before reading.
  auto bad = r.read_now({{0, size + 1}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().display().find("failed to fill whole buffer"), std::string::npos) << bad.error().display();
}

}  // namespace
}  // namespace vexil_io
