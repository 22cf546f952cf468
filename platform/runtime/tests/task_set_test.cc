/*
 * Starts coroutines in task groups, joinable handles and buffered streams, then checks which
 * results come out, in what order, and what is released when the owner goes away. Tests built on a
 * UiExecutor advance their tasks by calling drain, so the checks between two drains see a settled
 * state. Tests whose tasks run on other threads wait with block_on or poll with eventually.
 * Oneshots and a Notify that is not signalled hold tasks at a chosen point, and a DropCounter
 * passed into a coroutine shows when its frame is destroyed.
 */
#include "pv/runtime/task_set.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pv/runtime/buffered.h"
#include "pv/runtime/mpsc.h"
#include "pv/runtime/oneshot.h"
#include "pv/runtime/sync.h"
#include "test_support.h"

namespace pv::runtime {
namespace {

using namespace std::chrono_literals;
using testing::drain;
using testing::DropCounter;
using ::testing::ElementsAre;
using testing::eventually;
using testing::start;
using ::testing::UnorderedElementsAre;

// --- TaskSet -----------------------------------------------------------------

TEST(TaskSet, DestroyCancelsEveryKindOfWait) {
  // Shared ownership lets a frame that is destroyed late still reach its counter.
  auto dropped = std::make_shared<std::atomic<int>>(0);
  auto started = std::make_shared<std::atomic<int>>(0);
  // Nothing signals this Notify and the semaphore starts with no permits, so neither wait can
  // complete. Both are declared before the set because tasks hold references to them and the set
  // must be destroyed first.
  Notify never;
  Semaphore empty(0);
  auto tx_rx = unbounded_channel<int>();
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  auto otx_orx = oneshot<int>();
  auto& orx = otx_orx.second;
  {
    TaskSet<void> set;
    // Coroutine parameters are moved into the frame, so the DropCounter lives exactly as long as
    // the frame does. The moved-from temporaries hold a null pointer and count nothing. The lambda
    // captures nothing because the closure is gone when this statement ends, while the task goes
    // on.
    set.spawn([](DropCounter /*owned*/, std::shared_ptr<std::atomic<int>> s) -> Task<void> {
      ++*s;
      co_await sleep_for(1h);
      ADD_FAILURE() << "timer task ran on";
    }(DropCounter(dropped), started));
    set.spawn([](DropCounter /*owned*/, std::shared_ptr<std::atomic<int>> s, Notify& n) -> Task<void> {
      ++*s;
      co_await n.notified();
      ADD_FAILURE() << "notify task ran on";
    }(DropCounter(dropped), started, never));
    set.spawn([](DropCounter /*owned*/, std::shared_ptr<std::atomic<int>> s, Semaphore& sem) -> Task<void> {
      ++*s;
      auto p = co_await sem.acquire();
      ADD_FAILURE() << "semaphore task ran on";
    }(DropCounter(dropped), started, empty));
    set.spawn([](DropCounter /*owned*/, std::shared_ptr<std::atomic<int>> s, Receiver<int>& rx) -> Task<void> {
      ++*s;
      (void)co_await rx.recv();
      ADD_FAILURE() << "channel task ran on";
    }(DropCounter(dropped), started, rx));
    set.spawn([](DropCounter /*owned*/, std::shared_ptr<std::atomic<int>> s, OneshotReceiver<int>& rx) -> Task<void> {
      ++*s;
      (void)co_await rx.recv();
      ADD_FAILURE() << "oneshot task ran on";
    }(DropCounter(dropped), started, orx));
    // Each task raises the counter just before its wait, so 5 means that every body was entered.
    // Closing the scope earlier could destroy tasks that had not begun, which would prove nothing
    // about cancelling a wait.
    ASSERT_TRUE(eventually([&] { return started->load() == 5; }));
    EXPECT_EQ(set.size(), 5u);
  }
  // Every frame is destroyed, so everything each task owned is released.
  EXPECT_TRUE(eventually([&] { return dropped->load() == 5; })) << dropped->load();
  // The primitives are usable afterwards: nothing was consumed by the dead waiters.
  EXPECT_TRUE(tx.send(1).has_value());
  EXPECT_EQ(rx.try_recv().value(), 1);
  // From 0 permits, adding 1 must read back as 1. A waiter left in the queue would take the permit
  // and leave 0.
  empty.add_permits(1);
  EXPECT_EQ(empty.available_permits(), 1u);
}

// join_next has two layers: an empty optional means that the set has nothing left to join, while a
// present one holds either a value or an error. The loop therefore ends on the outer layer, and a
// failed task does not stop it.
TEST(TaskSet, ReportsFailuresValuesAndCancellations) {
  TaskSet<int> set;
  set.spawn([]() -> Task<int> { co_return 1; }());
  set.spawn([]() -> Task<int> {
    // The co_return below is not reached, but it makes the lambda a coroutine. Without it the
    // exception would leave the call itself instead of being stored as the task's result.
    throw std::runtime_error("task exploded");
    co_return 0;
  }());
  std::vector<int> values;
  std::vector<std::string> errors;
  // The capturing closure is a temporary, yet it lives until the end of this full expression.
  // block_on returns only when the task has finished, so the captures stay valid throughout.
  block_on([&]() -> Task<void> {
    while (auto r = co_await set.join_next()) {
      if (r->has_value()) {
        values.push_back(r->value());
      } else {
        EXPECT_FALSE(r->error().is_cancelled());
        errors.push_back(r->error().message);
      }
    }
  }());
  // Values and errors are collected apart, so the checks hold whichever of the two tasks finishes
  // first.
  EXPECT_THAT(values, ElementsAre(1));
  EXPECT_THAT(errors, ElementsAre("task exploded"));
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(block_on(set.join_next()), std::nullopt);

  Notify never;
  set.spawn([](Notify& n) -> Task<int> {
    co_await n.notified();
    co_return 2;
  }(never));
  // Aborting does not discard the outcome: the cancelled task is still handed out by the next
  // join_next, as an error.
  set.abort_all();
  auto r = block_on(set.join_next());
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(r->error().is_cancelled());
  EXPECT_EQ(r->error().message, "task was cancelled");
}

TEST(TaskSet, JoinNextWaitsForTheNextToFinish) {
  UiExecutor ui;
  TaskSet<std::string> set(ui.executor());
  auto tx_rx = oneshot<std::string>();
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  // The receiver is moved into the frame, so the task owns its end of the channel and does not
  // depend on the test's pair.
  set.spawn([](OneshotReceiver<std::string> rx) -> Task<std::string> {
    co_return (co_await rx.recv()).value();
  }(std::move(rx)));
  std::vector<std::string> got;
  start(ui, [&]() -> Task<void> {
    while (auto r = co_await set.join_next()) got.push_back(r->value());
  });
  drain(ui);
  // After the drain both the child and the joining loop are parked, so an empty result here shows
  // that join_next really waits.
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(tx.send("done").has_value());
  drain(ui);
  EXPECT_THAT(got, ElementsAre("done"));
}

TEST(JoinHandle, JoinAbortAndDetach) {
  auto h = spawn_joinable(io_executor(), []() -> Task<int> { co_return 3; }());
  EXPECT_EQ(block_on(h.join()).value(), 3);

  Notify never;
  auto waiting = spawn_joinable(io_executor(), [](Notify& n) -> Task<int> {
    co_await n.notified();
    co_return 0;
  }(never));
  // An aborted task can still be joined: join returns an error marked as cancelled instead of
  // throwing or waiting for the Notify.
  waiting.abort();
  auto aborted = block_on(waiting.join());
  ASSERT_FALSE(aborted.has_value());
  EXPECT_TRUE(aborted.error().is_cancelled());

  // Dropping the handle does not stop the task.
  auto tx_rx = oneshot<int>();
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  {
    // The handle goes out of scope at the closing brace, normally while the task still sleeps. The
    // sender lives in the frame, so receiving 11 proves that the task ran to its end.
    auto detached = spawn_joinable(io_executor(), [](OneshotSender<int> tx) -> Task<void> {
      co_await sleep_for(1ms);
      (void)tx.send(11);
    }(std::move(tx)));
  }
  EXPECT_EQ(block_on(rx.recv()).value(), 11);
}

// --- Buffered ----------------------------------------------------------------

TEST(Buffered, YieldsInOrderUnderTheLimit) {
  // With a limit of 3, indexes 0, 1 and 2 of a window sleep 7, 5 and 3 ms, so completion tends to
  // run against the input order. A stream that yielded by completion would then fail the
  // comparison below.
  constexpr int kTasks = 12, kLimit = 3;
  std::atomic<int> running{0}, peak{0};
  std::vector<Task<int>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back([](int i, std::atomic<int>& running, std::atomic<int>& peak) -> Task<int> {
      // Raises peak to this count unless another task has stored a higher one. A failed exchange
      // reloads seen, so the loop ends once seen is at least now or the store succeeds.
      int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      // Later tasks of a window finish first.
      co_await sleep_for(std::chrono::milliseconds(1 + 2 * (kLimit - i % kLimit)));
      --running;
      co_return i;
    }(i, running, peak));
  }
  Buffered<int> stream(kLimit, std::move(tasks));
  std::vector<int> got = block_on([&]() -> Task<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await stream.next()) out.push_back(*v);
    co_return out;
  }());
  std::vector<int> want(kTasks);
  for (int i = 0; i < kTasks; ++i) want[i] = i;
  EXPECT_EQ(got, want);
  // The upper bound is a strict promise of the stream. The lower bound is only 2, not 3, because
  // real overlap depends on timing.
  EXPECT_LE(peak.load(), kLimit);
  EXPECT_GE(peak.load(), 2) << "tasks must overlap";
}

// Completion order is steered by the test: each task waits for its oneshot.
struct Gates {
  // Makes n channel pairs. Index i of senders releases task i, and this stays true after tasks()
  // has moved the receivers away.
  explicit Gates(int n) {
    for (int i = 0; i < n; ++i) {
      auto tx_rx = oneshot<int>();
      auto& tx = tx_rx.first;
      auto& rx = tx_rx.second;
      senders.push_back(std::move(tx));
      receivers.push_back(std::move(rx));
    }
  }
  // Moves every receiver into a task, so call it once per object. The tasks keep a reference to
  // the counter, which must outlive them.
  std::vector<Task<int>> tasks(std::atomic<int>& started) {
    std::vector<Task<int>> out;
    for (auto& rx : receivers) {
      out.push_back([](OneshotReceiver<int> rx, std::atomic<int>& started) -> Task<int> {
        ++started;
        co_return (co_await rx.recv()).value();
      }(std::move(rx), started));
    }
    return out;
  }
  std::vector<OneshotSender<int>> senders;
  std::vector<OneshotReceiver<int>> receivers;
};

TEST(Buffered, HeadOfLineWaitsAndLimitCountsUnyieldedValues) {
  UiExecutor ui;
  Gates g(4);
  std::atomic<int> started{0};
  Buffered<int> stream(2, g.tasks(started), ui.executor());
  std::vector<int> got;
  start(ui, [&]() -> Task<void> {
    while (auto v = co_await stream.next()) got.push_back(*v);
  });
  drain(ui);
  // Four tasks are on offer, but the limit of 2 lets only the first two begin.
  EXPECT_EQ(started.load(), 2);
  EXPECT_TRUE(g.senders[1].send(1).has_value());  // second finishes first
  drain(ui);
  EXPECT_TRUE(got.empty()) << "the first value must come first";
  EXPECT_EQ(started.load(), 2) << "a finished but unyielded task still holds its place";
  EXPECT_TRUE(g.senders[0].send(0).has_value());
  drain(ui);
  // Releasing task 0 lets the consumer take 0 and then the 1 that was already waiting. That frees
  // two places, so the same drain starts tasks 2 and 3 and the count goes from 2 to 4.
  EXPECT_THAT(got, ElementsAre(0, 1));
  EXPECT_EQ(started.load(), 4);
  EXPECT_TRUE(g.senders[3].send(3).has_value());
  EXPECT_TRUE(g.senders[2].send(2).has_value());
  drain(ui);
  EXPECT_THAT(got, ElementsAre(0, 1, 2, 3));
}

// A sequence of one task runs on the task that asks for its value: it
// finishes even though the executor given is never run. Two or more are
// handed to that executor, here run by the test's own thread.
TEST(Buffered, ASingleTaskRunsOnTheCallersTask) {
  struct Case {
    int tasks;
    bool unordered;
    bool from_source;
  };
  // The three rows with one task expect the consumer's thread, the others expect the thread that
  // pumps the UI executor. The last row has more tasks than the source stream's limit of 2, so its
  // third has to wait for a place.
  const Case cases[] = {{1, false, false}, {1, true, false}, {1, false, true},
                        {2, false, false}, {2, true, false}, {3, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.tasks) + (c.unordered ? " unordered" : " ordered") +
                 (c.from_source ? " from a source" : " from a vector"));
    UiExecutor ui;
    // Sized up front so that each task writes only its own slot and no lock is needed.
    std::vector<std::thread::id> ran_on(size_t(c.tasks));
    auto make = [&ran_on](int i) -> Task<int> {
      return [](int i, std::vector<std::thread::id>& ran_on) -> Task<int> {
        ran_on[size_t(i)] = std::this_thread::get_id();
        co_return 10 + i;
      }(i, ran_on);
    };
    // The caller's id is taken inside the coroutine, so it names the thread that really runs the
    // consumer under block_on.
    auto consume = [](auto& stream, std::thread::id& caller) -> Task<std::vector<int>> {
      caller = std::this_thread::get_id();
      std::vector<int> out;
      while (auto v = co_await stream.next()) out.push_back(*v);
      co_return out;
    };
    std::thread::id caller;
    // block_on holds its thread until the stream ends, so it gets a thread of its own. This one
    // stays free to pump the UI executor, without which the rows with several tasks would not
    // finish.
    auto done = std::async(std::launch::async, [&]() -> std::vector<int> {
      std::vector<Task<int>> tasks;
      for (int i = 0; i < c.tasks; ++i) tasks.push_back(make(i));
      int made = 0;
      auto source = [&]() -> std::optional<Task<int>> {
        // The counter stops at c.tasks, so asking again after the end gives nullopt again.
        if (made == c.tasks) return std::nullopt;
        return make(made++);
      };
      if (c.unordered) {
        BufferUnordered<int> stream(4, std::move(tasks), ui.executor());
        return block_on(consume(stream, caller));
      }
      if (c.from_source) {
        Buffered<int> stream(2, source, ui.executor());
        return block_on(consume(stream, caller));
      }
      Buffered<int> stream(4, std::move(tasks), ui.executor());
      return block_on(consume(stream, caller));
    });
    while (done.wait_for(1ms) != std::future_status::ready) ui.run_pending();
    // get() rethrows anything thrown on the other thread and makes its writes to ran_on and caller
    // visible here.
    std::vector<int> got = done.get();
    // Sorted because the unordered stream may yield in another order; only the set of values
    // matters in this test.
    std::sort(got.begin(), got.end());
    std::vector<int> want;
    for (int i = 0; i < c.tasks; ++i) want.push_back(10 + i);
    EXPECT_EQ(got, want);
    for (const auto& id : ran_on) EXPECT_EQ(id, c.tasks == 1 ? caller : std::this_thread::get_id());
  }
}

// A single task that fails fails the next() that runs it; the sequence
// then ends.
TEST(Buffered, ASingleTaskThatThrowsFailsItsNext) {
  std::vector<Task<int>> tasks;
  tasks.push_back([]() -> Task<int> {
    throw std::runtime_error("bad batch");
    co_return 0;
  }());
  Buffered<int> stream(2, std::move(tasks));
  EXPECT_THROW(block_on(stream.next()), std::runtime_error);
  // The failure is reported once: the next call sees the end of the sequence, not the same
  // exception again.
  EXPECT_EQ(block_on(stream.next()), std::nullopt);
  EXPECT_EQ(stream.in_flight(), 0u);
}

TEST(BufferUnordered, YieldsInCompletionOrder) {
  UiExecutor ui;
  Gates g(3);
  std::atomic<int> started{0};
  // The limit equals the number of tasks, so all three are running and any of them may finish
  // first.
  BufferUnordered<int> stream(3, g.tasks(started), ui.executor());
  std::vector<int> got;
  start(ui, [&]() -> Task<void> {
    while (auto v = co_await stream.next()) got.push_back(*v);
  });
  drain(ui);
  // Draining after each send lets one value reach the consumer before the next task is released,
  // which fixes the completion order at 2, 0, 1.
  for (int i : {2, 0, 1}) {
    EXPECT_TRUE(g.senders[i].send(i).has_value());
    drain(ui);
  }
  EXPECT_THAT(got, ElementsAre(2, 0, 1));
}

TEST(Buffered, FailureSurfacesInItsTurnAndDestroyCancels) {
  std::vector<Task<int>> tasks;
  tasks.push_back([]() -> Task<int> { co_return 1; }());
  tasks.push_back([]() -> Task<int> {
    throw std::runtime_error("bad batch");
    co_return 0;
  }());
  Buffered<int> stream(2, std::move(tasks));
  // The failing task may already be done by now, but its exception is held back until the value
  // ahead of it has been taken.
  EXPECT_EQ(block_on(stream.next()), std::optional<int>(1));
  EXPECT_THROW(block_on(stream.next()), std::runtime_error);
  EXPECT_EQ(block_on(stream.next()), std::nullopt);

  auto dropped = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> started{0};
  {
    // Declared before the stream so that they outlive it: the source refers to both and its tasks
    // wait on the Notify.
    Notify never;
    int made = 0;
    Buffered<int> slow(
        2,
        [&]() -> std::optional<Task<int>> {
          if (made++ == 5) return std::nullopt;
          return [](DropCounter /*owned*/, Notify& n, std::atomic<int>& s) -> Task<int> {
            ++s;
            co_await n.notified();
            co_return 0;
          }(DropCounter(dropped), never, started);
        },
        io_executor());
    // Start the first window without waiting for a value.
    UiExecutor ui;
    start(ui, [&]() -> Task<void> { (void)co_await slow.next(); });
    drain(ui);
    // The tasks run on the I/O executor's threads, so draining the UI executor does not guarantee
    // that they have started; hence the polling.
    ASSERT_TRUE(eventually([&] { return started.load() == 2; }));
    EXPECT_EQ(slow.in_flight(), 2u);
  }
  // Each of the two tasks in flight owned one DropCounter, so a count of 2 means that both frames
  // are gone although their Notify was not signalled.
  EXPECT_TRUE(eventually([&] { return dropped->load() == 2; }));
}

}  // namespace
}  // namespace pv::runtime
