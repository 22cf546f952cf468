/*
 * Checks who gets a permit, signal or lock, in what order, and what is left when a waiter, its
 * executor or the primitive itself goes away. The ordering tests start coroutines on a UiExecutor
 * and call drain between steps, so that a task is parked at its await before the test releases,
 * closes or destroys something; a log or flag then shows who resumed. The tests of contention put
 * tasks in a TaskSet, join them all from a block_on and compare a peak, total or count. Coroutines
 * here refer to locals of the test, so declaration order and the join loops matter.
 */
#include "pv/runtime/sync.h"

#include <atomic>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/system/system_error.hpp>

#include "pv/runtime/task_set.h"
#include "test_support.h"

namespace pv::runtime {
namespace {

using testing::drain;
using ::testing::ElementsAre;
using testing::owned;
using testing::start;

// --- Semaphore -------------------------------------------------------------

TEST(Semaphore, PermitsComeBackWhenGuardsAreDropped) {
  UiExecutor ui;
  Semaphore sem(2);
  std::vector<std::string> log;
  // Lives outside the coroutine, so the two permits stay taken after the holder task has ended.
  std::optional<SemaphorePermit> held;
  start(ui, [&]() -> Task<void> {
    auto two = co_await sem.acquire(2);
    EXPECT_TRUE(two.has_value());
    EXPECT_EQ(sem.available_permits(), 0u);
    held.emplace(std::move(two).value());
    log.push_back("holder has 2");
  });
  start(ui, [&]() -> Task<void> {
    auto one = co_await sem.acquire();
    EXPECT_TRUE(one.has_value());
    log.push_back("waiter got 1");
  });
  drain(ui);
  EXPECT_THAT(log, ElementsAre("holder has 2"));
  EXPECT_FALSE(sem.try_acquire().has_value());

  held.reset();  // gives both permits back; the waiter takes one and drops it
  drain(ui);
  EXPECT_THAT(log, ElementsAre("holder has 2", "waiter got 1"));
  EXPECT_EQ(sem.available_permits(), 2u);

  // forget() keeps the permit out for good.
  sem.try_acquire()->forget();
  EXPECT_EQ(sem.available_permits(), 1u);
  // Adding is not capped at the starting count: the 1 left after forget() plus 3 makes 4, though
  // the semaphore began with 2.
  sem.add_permits(3);
  EXPECT_EQ(sem.available_permits(), 4u);
}

TEST(Semaphore, WaitersAreServedInArrivalOrder) {
  UiExecutor ui;
  Semaphore sem(0);
  std::vector<std::string> log;
  // The coroutines reach sem and log through this closure's captures, so it has to be a named
  // object that outlives them; n and name are parameters and live in each coroutine's frame.
  auto want = [&](std::size_t n, std::string name) -> Task<void> {
    auto p = co_await sem.acquire(n);
    log.push_back(name);
    // Keeps the permits from coming back. Otherwise "big" could pay for "small" with its own
    // returned permits, and the 1 + 2 added below would no longer be matched exactly by the 2 + 1
    // wanted.
    p->forget();
  };
  start(ui, want(2, "big"));
  start(ui, want(1, "small"));
  drain(ui);
  sem.add_permits(1);  // enough for "small", but "big" came first
  drain(ui);
  EXPECT_TRUE(log.empty());
  sem.add_permits(2);
  drain(ui);
  EXPECT_THAT(log, ElementsAre("big", "small"));
}

TEST(Semaphore, CancelledHeadWaiterHandsOn) {
  UiExecutor ui;
  Semaphore sem(1);
  auto held = sem.try_acquire();
  std::vector<std::string> log;
  {
    // Only the head waiter belongs to this set; "second" is started on the executor directly, so
    // the end of the block cancels the one and leaves the other queued.
    TaskSet<void> head(ui.executor());
    head.spawn(owned([&]() -> Task<void> {
      auto p = co_await sem.acquire(1);
      log.push_back("head");
    }));
    drain(ui);
    start(ui, [&]() -> Task<void> {
      auto p = co_await sem.acquire(1);
      log.push_back("second");
    });
    drain(ui);
  }  // the head waiter is cancelled
  drain(ui);
  // The only permit is released after the cancellation. Were the dead head entry still to take it,
  // "second" would never be logged.
  held.reset();
  drain(ui);
  EXPECT_THAT(log, ElementsAre("second"));
  EXPECT_EQ(sem.available_permits(), 1u);
}

// A grant already on its way to a task whose executor then goes away must
// not be lost with it.
TEST(Semaphore, GrantInFlightToAVanishedExecutorComesBack) {
  // Declared outside the block, so both outlive the executor and can take back what its dropped
  // tasks had been granted.
  Semaphore sem(1);
  RwLock<int> lock(0);
  auto held = sem.try_acquire();
  auto reading = lock.try_read();
  {
    UiExecutor ui;
    start(ui, [&]() -> Task<void> {
      auto p = co_await sem.acquire();
      ADD_FAILURE() << "the executor never runs again";
    });
    start(ui, [&]() -> Task<void> {
      auto w = co_await lock.write();
      ADD_FAILURE() << "the executor never runs again";
    });
    drain(ui);
    held.reset();     // grants the permit to the parked task...
    reading.reset();  // ...and the write access
    // No drain has run since the release, so this shows that the grant is made on release and not
    // when the waiter resumes.
    EXPECT_EQ(sem.available_permits(), 0u);
    EXPECT_FALSE(lock.try_read().has_value());
  }  // ...whose resumption is dropped here
  EXPECT_EQ(sem.available_permits(), 1u);
  EXPECT_TRUE(lock.try_write().has_value());
}

TEST(Semaphore, CloseFailsPendingAndLaterAcquires) {
  UiExecutor ui;
  Semaphore sem(0);
  // The outer optional tells an acquire that is still pending from one that has finished with an
  // error.
  std::optional<Result<SemaphorePermit, AcquireError>> got;
  start(ui, [&]() -> Task<void> { got.emplace(co_await sem.acquire()); });
  drain(ui);
  sem.close();
  drain(ui);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().message, "semaphore closed");
  EXPECT_FALSE(block_on(sem.acquire()).has_value());
}

TEST(Semaphore, LimitsConcurrencyAcrossThreads) {
  Semaphore sem(3);
  std::atomic<int> inside{0}, peak{0};
  // Declared after the semaphore and counters its tasks refer to, so it is destroyed before them.
  TaskSet<void> set;
  for (int i = 0; i < 40; ++i) {
    set.spawn(owned([&]() -> Task<void> {
      auto p = co_await sem.acquire();
      int now = ++inside;
      int seen = peak.load();
      // Raises peak to now unless another task has recorded as much. A failed exchange reloads
      // seen: with now = 3 and seen = 2, if another task stores 3 first, seen becomes 3 and the
      // loop ends.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      co_await sleep_for(std::chrono::microseconds(300));
      // Runs before p is destroyed at the end of the coroutine, so inside counts only tasks that
      // still hold a permit.
      --inside;
    }));
  }
  block_on([&]() -> Task<void> {
    while (auto r = co_await set.join_next()) EXPECT_TRUE(r->has_value());
  }());
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 1);
  EXPECT_EQ(sem.available_permits(), 3u);
}

// --- Notify ----------------------------------------------------------------

TEST(Notify, RemembersExactlyOneSignal) {
  UiExecutor ui;
  Notify n;
  n.notify_one();
  n.notify_one();  // still a single stored signal
  int woken = 0;
  start(ui, [&]() -> Task<void> {
    co_await n.notified();
    ++woken;
    co_await n.notified();
    ++woken;
  });
  drain(ui);
  // The first await used up the stored signal and the second is parked; a count of 2 would mean
  // that both early calls had been stored.
  EXPECT_EQ(woken, 1);
  n.notify_one();
  drain(ui);
  EXPECT_EQ(woken, 2);
}

TEST(Notify, WakesWaitersInOrderAndNotifyWaitersStoresNothing) {
  UiExecutor ui;
  Notify n;
  std::vector<int> log;
  for (int i = 0; i < 3; ++i) {
    // Captures nothing, since the closure is a temporary that is gone before the task resumes;
    // what the task needs travels as parameters in its frame.
    start(ui, [](Notify& n, std::vector<int>& log, int i) -> Task<void> {
      co_await n.notified();
      log.push_back(i);
    }(n, log, i));
  }
  drain(ui);
  n.notify_one();
  drain(ui);
  EXPECT_THAT(log, ElementsAre(0));
  n.notify_waiters();
  drain(ui);
  EXPECT_THAT(log, ElementsAre(0, 1, 2));

  bool late = false;
  start(ui, [&]() -> Task<void> {
    co_await n.notified();
    late = true;
  });
  drain(ui);
  EXPECT_FALSE(late) << "notify_waiters must not leave a signal behind";
  n.notify_one();
  drain(ui);
  EXPECT_TRUE(late);
}

// Waiters that come while earlier ones are being woken one by one are
// served after them, in order, however long the queue has grown.
TEST(Notify, ManyWaitersComingAndGoingAreWokenInOrder) {
  UiExecutor ui;
  Notify n;
  std::vector<int> log;
  auto wait = [&](int i) {
    start(ui, [](Notify& n, std::vector<int>& log, int i) -> Task<void> {
      co_await n.notified();
      log.push_back(i);
    }(n, log, i));
  };
  // The numbers: 80 wait and 60 are woken (0 to 59), leaving 20; 70 more make 90; 50 signals wake
  // 60 to 109, so 110 are logged; notify_waiters wakes the last 40, 110 to 149.
  for (int i = 0; i < 80; ++i) wait(i);
  drain(ui);
  // No drain between the calls: with waiters queued, each signal must go to a different one
  // instead of merging into a single stored signal.
  for (int i = 0; i < 60; ++i) n.notify_one();
  drain(ui);
  for (int i = 80; i < 150; ++i) wait(i);
  drain(ui);
  for (int i = 0; i < 50; ++i) n.notify_one();
  drain(ui);
  ASSERT_EQ(log.size(), 110u);
  n.notify_waiters();
  drain(ui);
  std::vector<int> all(150);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(log, all);
  // Nobody waits: one signal is stored for the next waiter.
  n.notify_one();
  wait(150);
  drain(ui);
  EXPECT_EQ(log.back(), 150);
}

TEST(Notify, CancelledWaiterDoesNotSwallowTheSignal) {
  UiExecutor ui;
  Notify n;
  {
    TaskSet<void> set(ui.executor());
    set.spawn(owned([&]() -> Task<void> { co_await n.notified(); }));
    drain(ui);
  }
  drain(ui);
  n.notify_one();  // nobody waits any more: the signal is stored
  bool woken = false;
  start(ui, [&]() -> Task<void> {
    co_await n.notified();
    woken = true;
  });
  drain(ui);
  EXPECT_TRUE(woken);
}

TEST(Notify, DestroyedWhileWaitedOnAbortsTheWaiter) {
  UiExecutor ui;
  // Held by pointer so that it can be destroyed while the executor and the parked coroutine live
  // on.
  auto n = std::make_unique<Notify>();
  std::string outcome;
  start(ui, [&]() -> Task<void> {
    try {
      co_await n->notified();
      outcome = "woken";
    } catch (const boost::system::system_error& e) {
      outcome = e.code() == boost::asio::error::operation_aborted ? "aborted" : "other";
    }
  });
  drain(ui);
  n.reset();
  drain(ui);
  EXPECT_EQ(outcome, "aborted");
}

TEST(Notify, SignalFromAnotherThread) {
  Notify n;
  // Either order works: a signal sent before the wait is stored, and one sent after it wakes the
  // waiter.
  std::thread t([&] { n.notify_one(); });
  block_on(n.notified());
  // The wait can end while notify_one is still returning on the other thread, so the join must
  // come before n is destroyed.
  t.join();
}

// --- RwLock and Mutex --------------------------------------------------------

TEST(RwLock, WaitingWriterHoldsBackLaterReaders) {
  UiExecutor ui;
  RwLock<std::vector<std::string>> lock;
  std::optional<RwLockReadGuard<std::vector<std::string>>> first = lock.try_read();
  ASSERT_TRUE(first.has_value());
  std::vector<std::string> order;
  start(ui, [&]() -> Task<void> {
    auto w = co_await lock.write();
    w->push_back("written");
    order.push_back("writer");
  });
  drain(ui);
  start(ui, [&]() -> Task<void> {
    auto r = co_await lock.read();
    order.push_back("reader saw " + std::to_string(r->size()));
  });
  drain(ui);
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(lock.try_read().has_value()) << "a writer is queued";

  // Lets the writer in first, then the reader queued behind it, which therefore sees a size of 1;
  // a reader that overtook would have seen 0.
  first.reset();
  drain(ui);
  EXPECT_THAT(order, ElementsAre("writer", "reader saw 1"));
  EXPECT_TRUE(lock.try_write().has_value());
}

TEST(RwLock, ReadersShareWritersExclude) {
  RwLock<int> lock(5);
  auto a = lock.try_read();
  auto b = lock.try_read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(**a + **b, 10);
  EXPECT_FALSE(lock.try_write().has_value());
  a.reset();
  b.reset();
  {
    // The block ends the write guard's life; the read after it could not succeed otherwise.
    auto w = lock.try_write();
    ASSERT_TRUE(w.has_value());
    **w = 6;
    EXPECT_FALSE(lock.try_read().has_value());
  }
  EXPECT_EQ(**lock.try_read(), 6);
}

TEST(Mutex, SerialisesTasksOnThePool) {
  Mutex<long> m(0);
  TaskSet<void> set;
  for (int i = 0; i < 16; ++i) {
    set.spawn(owned([&]() -> Task<void> {
      for (int k = 0; k < 50; ++k) {
        auto g = co_await m.lock();
        long v = *g;
        // Every tenth round sleeps between reading and writing back, with the guard held. If a
        // second task got in here, its increments would be overwritten and the total would fall
        // short of 16 * 50 = 800.
        if (k % 10 == 0) co_await sleep_for(std::chrono::microseconds(50));
        *g = v + 1;
      }
    }));
  }
  block_on([&]() -> Task<void> {
    while (auto r = co_await set.join_next()) EXPECT_TRUE(r->has_value());
  }());
  EXPECT_EQ(**m.try_lock(), 16 * 50);
}

// --- OnceCell ----------------------------------------------------------------

TEST(OnceCell, InitialisesOnceUnderConcurrentCallers) {
  OnceCell<std::string> cell;
  std::atomic<int> inits{0};
  TaskSet<std::string> set;
  for (int i = 0; i < 8; ++i) {
    set.spawn(owned([&]() -> Task<std::string> {
      const std::string* v = co_await cell.get_or_init([&]() -> Task<std::string> {
        ++inits;
        // Keeps the first initialisation unfinished long enough for other callers to arrive and
        // find the cell still empty.
        co_await sleep_for(std::chrono::milliseconds(2));
        co_return std::string("schema");
      });
      co_return *v;
    }));
  }
  block_on([&]() -> Task<void> {
    while (auto r = co_await set.join_next()) EXPECT_EQ(r->value(), "schema");
  }());
  EXPECT_EQ(inits.load(), 1);
  // Setting a filled cell is refused and leaves the stored value as it was.
  EXPECT_FALSE(cell.set("other"));
  EXPECT_EQ(*cell.get(), "schema");
}

TEST(OnceCell, FailedInitLeavesTheCellEmpty) {
  OnceCell<int> cell;
  auto failed =
      block_on(cell.get_or_try_init([]() -> Task<Result<int, std::string>> { co_return Err(std::string("no")); }));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "no");
  EXPECT_EQ(cell.get(), nullptr);
  // The earlier failure must not stick: a new initialiser runs and its value is kept. The result
  // holds a pointer to that value, hence the double dereference below.
  auto ok = block_on(cell.get_or_try_init([]() -> Task<Result<int, std::string>> { co_return 7; }));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(**ok, 7);
  EXPECT_EQ(*cell.get(), 7);
}

}  // namespace
}  // namespace pv::runtime
