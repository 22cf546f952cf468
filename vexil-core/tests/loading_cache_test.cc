#include "vexil_core/utils/loading_cache.h"

#include <gtest/gtest.h>

#include "pv/runtime/oneshot.h"
#include "pv/runtime/task_set.h"

namespace {

TEST(LoadingCacheTest, CoalescesLoadsAndEvictsByWeight) {
  vexil_core::utils::cache::LoadingCache<int, int> cache(10, [](const int& v) { return uint64_t(v); });
  int calls = 0;
  auto load = [&calls](int v) {
    return [&calls, v]() -> pv::runtime::Task<vexil_core::Result<int>> {
      ++calls;
      co_await pv::runtime::sleep_for(std::chrono::milliseconds(1));
      co_return v;
    };
  };
  // Two callers of a cold key: one load.
  auto both = [&]() -> pv::runtime::Task<std::pair<int, int>> {
    auto a = pv::runtime::spawn_joinable(pv::runtime::io_executor(), cache.get_or_load(1, load(4)));
    auto b = pv::runtime::spawn_joinable(pv::runtime::io_executor(), cache.get_or_load(1, load(4)));
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    co_return std::make_pair(ra.value().value(), rb.value().value());
  };
  EXPECT_EQ(pv::runtime::block_on(both()), std::make_pair(4, 4));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(pv::runtime::block_on(cache.get_or_load(1, load(99))).value(), 4);  // a hit
  EXPECT_EQ(calls, 1);
  // 4 + 5 fit; 4 + 5 + 3 exceed 10: the least recently used leaves.
  EXPECT_EQ(pv::runtime::block_on(cache.get_or_load(2, load(5))).value(), 5);
  EXPECT_EQ(pv::runtime::block_on(cache.get_or_load(3, load(3))).value(), 3);
  EXPECT_FALSE(cache.get(1).has_value());
  EXPECT_LE(cache.weight(), 10u);
  // A failed load stores nothing; the next caller loads again.
  auto fail = []() -> pv::runtime::Task<vexil_core::Result<int>> {
    co_return pv::Err(vexil_core::Error::io(pv::BoxError::msg("disk gone")));
  };
  EXPECT_FALSE(pv::runtime::block_on(cache.get_or_load(7, fail)).has_value());
  EXPECT_EQ(pv::runtime::block_on(cache.get_or_load(7, load(2))).value(), 2);
}

// A lookup of several keys answers each as a hit would (misses none), counts
// only the hits and makes them the most recently used, in the keys' order.
TEST(LoadingCacheTest, LookupOfSeveralKeysCountsAndRefreshesItsHits) {
  vexil_core::utils::cache::LoadingCache<int, int> cache(3, [](const int&) { return uint64_t(1); });
  auto value = [](int v) { return [v]() -> pv::runtime::Task<vexil_core::Result<int>> { co_return v * 10; }; };
  for (int k : {1, 2, 3}) EXPECT_EQ(pv::runtime::block_on(cache.get_or_load(k, value(k))).value(), k * 10);
  const std::vector<int> keys = {3, 9, 1};
  const auto found = cache.lookup(std::span<const int>(keys));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], std::optional<int>(30));
  EXPECT_EQ(found[1], std::nullopt);
  EXPECT_EQ(found[2], std::optional<int>(10));
  EXPECT_EQ(cache.hits(), 2u);
  EXPECT_EQ(cache.loads(), 3u);
  // 2 is now the least recently used: the next entry pushes it out, then 3.
  EXPECT_EQ(pv::runtime::block_on(cache.get_or_load(4, value(4))).value(), 40);
  EXPECT_FALSE(cache.get(2).has_value());
  EXPECT_EQ(pv::runtime::block_on(cache.get_or_load(5, value(5))).value(), 50);
  EXPECT_FALSE(cache.get(3).has_value());
  EXPECT_TRUE(cache.get(1).has_value());
  EXPECT_TRUE(cache.lookup(std::span<const int>()).empty());
}

// A caller that waited for a load which failed gets the load's error, or
// loads again itself under Waiters::load_again; a load that was dropped (its
// caller cancelled) fails no waiter: the waiter loads.
TEST(LoadingCacheTest, WaitersOfAFailedOrDroppedLoad) {
  using vexil_core::utils::cache::LoadingCache;
  using vexil_core::utils::cache::Waiters;
  struct Case {
    const char* name;
    Waiters waiters;
    bool dropped;
    bool waiter_loads;
  };
  const Case cases[] = {
      {"failed, shared", Waiters::share_failure, false, false},
      {"dropped, shared", Waiters::share_failure, true, true},
      {"failed, loaded again", Waiters::load_again, false, true},
      {"dropped, loaded again", Waiters::load_again, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadingCache<int, int> cache(10, [](const int&) { return uint64_t(1); }, c.waiters);
    auto [release, released] = pv::runtime::oneshot<bool>();
    // The first caller's load fails once released, or waits until cancelled.
    auto first = [&released, dropped = c.dropped]() -> pv::runtime::Task<vexil_core::Result<int>> {
      if (dropped) co_await pv::runtime::sleep_for(std::chrono::hours(1));
      (void)co_await released.recv();
      co_return pv::Err(vexil_core::Error::io(pv::BoxError::msg("store did not answer")));
    };
    int second_loads = 0;
    auto second = [&second_loads]() -> pv::runtime::Task<vexil_core::Result<int>> {
      ++second_loads;
      co_return 7;
    };
    auto run = [&]() -> pv::runtime::Task<vexil_core::Result<int>> {
      auto a = pv::runtime::spawn_joinable(pv::runtime::io_executor(), cache.get_or_load(1, first));
      while (cache.loads() == 0) co_await pv::runtime::sleep_for(std::chrono::milliseconds(1));
      auto b = pv::runtime::spawn_joinable(pv::runtime::io_executor(), cache.get_or_load(1, second));
      while (cache.waiting(1) == 0) co_await pv::runtime::sleep_for(std::chrono::milliseconds(1));
      if (c.dropped) {
        a.abort();
      } else {
        (void)release.send(true);
      }
      auto ra = co_await a.join();
      EXPECT_TRUE(!ra.has_value() || !ra.value().has_value());
      auto rb = co_await b.join();
      if (!rb) co_return pv::Err(vexil_core::Error::internal(rb.error().message));
      co_return std::move(rb).value();
    };
    auto got = pv::runtime::block_on(run());
    if (c.waiter_loads) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(got.value(), 7);
      EXPECT_EQ(second_loads, 1);
      EXPECT_EQ(cache.get(1), std::optional<int>(7));
    } else {
      ASSERT_FALSE(got.has_value());
      // One copy of the load's error: a Cloned error of its text.
      EXPECT_EQ(got.error().kind(), vexil_core::ErrorKind::Cloned);
      EXPECT_EQ(got.error().message().rfind("VexilError(IO): store did not answer, ", 0), 0u) << got.error().display();
      EXPECT_EQ(second_loads, 0);
      EXPECT_FALSE(cache.get(1).has_value());
    }
  }
}

}  // namespace
