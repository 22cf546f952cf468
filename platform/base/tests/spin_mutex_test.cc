#include "pv/base/spin_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Threads that hold the lock now briefly, now past the spin (a sleep
// inside), so that waiters both spin and go to sleep on it: each section
// must run alone, and every waiter must be woken in the end.
TEST(SpinMutex, ExcludesAndWakesSleepersInBothShortAndLongSections) {
  struct Case {
    const char* name;
    int threads, rounds;
    int long_every;  // every n-th section sleeps inside (0: none)
  };
  const Case cases[] = {
      {"short sections only", 8, 20000, 0},
      {"long sections put waiters to sleep", 8, 400, 4},
      {"every section long", 4, 100, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pv::SpinMutex mu;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    uint64_t counter = 0;  // written only under the lock
    std::vector<std::thread> pool;
    for (int t = 0; t < c.threads; ++t) {
      pool.emplace_back([&, t] {
        for (int i = 0; i < c.rounds; ++i) {
          std::lock_guard lock(mu);
          if (inside.fetch_add(1) != 0) overlapped = true;
          ++counter;
          if (c.long_every != 0 && (i + t) % c.long_every == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          inside.fetch_sub(1);
        }
      });
    }
    for (auto& th : pool) th.join();
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(counter, uint64_t(c.threads) * uint64_t(c.rounds));
  }
}

TEST(SpinMutex, TryLockFailsWhileHeldElsewhere) {
  pv::SpinMutex mu;
  ASSERT_TRUE(mu.try_lock());
  bool other = true;
  std::thread([&] { other = mu.try_lock(); }).join();
  EXPECT_FALSE(other);
  mu.unlock();
  std::thread([&] {
    other = mu.try_lock();
    if (other) mu.unlock();
  }).join();
  EXPECT_TRUE(other);
}

}  // namespace
