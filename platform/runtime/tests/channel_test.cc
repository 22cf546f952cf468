/*
 * Exercises the oneshot, unbounded and bounded channels through delivery, ordering, closing and
 * cancellation. Tests on a UiExecutor run everything on the test thread: they start a coroutine,
 * drain the executor until it waits, change one end of the channel, then drain again to see the
 * effect. Tests with real threads or the I/O pool use block_on to receive on the test thread. An
 * end is dropped by moving it into a local whose block closes at once.
 */
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pv/runtime/mpsc.h"
#include "pv/runtime/oneshot.h"
#include "pv/runtime/task_set.h"
#include "test_support.h"

namespace pv::runtime {
namespace {

using testing::drain;
using ::testing::ElementsAre;
using testing::owned;
using testing::start;

// --- oneshot -----------------------------------------------------------------

TEST(Oneshot, ValueCrossesThreads) {
  auto tx_rx = oneshot<std::unique_ptr<int>>();
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  // The closure owns the sender and must be mutable, since send() is called on the captured
  // object.
  std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(std::make_unique<int>(9)).has_value()); });
  auto got = block_on(rx.recv());
  t.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 9);
}

TEST(Oneshot, SenderLearnsTheReceiverIsGone) {
  UiExecutor ui;
  auto tx_rx = oneshot<std::string>();
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  bool closed_seen = false;
  start(ui, [&]() -> Task<void> {
    co_await tx.closed();
    closed_seen = true;
  });
  // Runs the coroutine up to its wait in closed(), so the checks below see a sender that is
  // waiting while the receiver still exists.
  drain(ui);
  EXPECT_FALSE(tx.is_closed());
  EXPECT_FALSE(closed_seen);

  { auto gone = std::move(rx); }
  // The receiver is already destroyed, but the waiting coroutine resumes only when the executor is
  // driven.
  drain(ui);
  EXPECT_TRUE(closed_seen);
  EXPECT_TRUE(tx.is_closed());
  auto sent = tx.send("answer");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().value, "answer") << "the value comes back to the sender";
}

TEST(Oneshot, ReceiverLearnsTheSenderIsGone) {
  UiExecutor ui;
  auto tx_rx = oneshot<int>();
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  std::optional<Result<int, RecvError>> got;
  // The receiver is passed as a by-value parameter, so it lives in the coroutine frame and not in
  // the temporary lambda; `got` is a reference and must outlive the task.
  start(ui,
        [](OneshotReceiver<int> rx, auto& got) -> Task<void> { got.emplace(co_await rx.recv()); }(std::move(rx), got));
  drain(ui);
  EXPECT_FALSE(got.has_value());
  { auto gone = std::move(tx); }
  drain(ui);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().message, "channel closed");
}

TEST(Oneshot, ValueSentBeforeReceiveAndTryRecv) {
  auto tx_rx = oneshot<int>();
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_TRUE(tx.send(3).has_value());
  EXPECT_EQ(rx.try_recv(), 3);
  // The value can be taken once; a second try finds nothing.
  EXPECT_FALSE(rx.try_recv().has_value());

  auto tx2_rx2 = oneshot<int>();

  auto& tx2 = tx2_rx2.first;

  auto& rx2 = tx2_rx2.second;
  EXPECT_TRUE(tx2.send(4).has_value());
  EXPECT_EQ(block_on(rx2.recv()).value(), 4);
}

TEST(Oneshot, ReceiveCancelledThenRetried) {
  UiExecutor ui;
  auto tx_rx = oneshot<int>();
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  {
    // Leaving this block destroys the set, which only posts the cancellation to the task's strand.
    // The first drain gets the task waiting in recv(), and the one after the block delivers the
    // cancellation.
    TaskSet<void> set(ui.executor());
    set.spawn(owned([&]() -> Task<void> { (void)co_await rx.recv(); }));
    drain(ui);
  }
  drain(ui);
  EXPECT_FALSE(tx.is_closed()) << "a cancelled receive does not drop the receiver";
  EXPECT_TRUE(tx.send(5).has_value());
  // The same receiver is used again, which shows that the cancelled wait neither consumed the
  // value nor left the channel unusable.
  EXPECT_EQ(block_on(rx.recv()).value(), 5);
}

// --- unbounded mpsc ----------------------------------------------------------

TEST(Unbounded, KeepsEachSendersOrderAcrossThreads) {
  auto tx_rx = unbounded_channel<std::pair<int, int>>();
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  constexpr int kSenders = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    // Each thread owns a copy of the sender. The original is dropped after the loop, or the
    // receive loop would never see the end of the channel.
    threads.emplace_back([s, tx = tx]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({s, i}).has_value());
    });
  }
  { auto last = std::move(tx); }
  std::vector<int> next(kSenders, 0);
  int total = block_on([&]() -> Task<int> {
    int n = 0;
    while (auto v = co_await rx.recv()) {
      // next[s] is the index expected from sender s. Values of different senders may interleave
      // freely, so order is checked per sender.
      EXPECT_EQ(v->second, next[v->first]) << "sender " << v->first;
      next[v->first] = v->second + 1;
      ++n;
    }
    co_return n;
  }());
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, kSenders * kEach) << "the end comes only after every value";
}

TEST(Unbounded, ReceiverGoneRefusesSendsAndWakesClosed) {
  UiExecutor ui;
  auto tx_rx = unbounded_channel<std::string>();
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  // The coroutine waits on this copy while the checks use the original, so both senders must learn
  // that the receiver is gone.
  auto tx2 = tx;
  bool closed_seen = false;
  start(ui, [&]() -> Task<void> {
    co_await tx2.closed();
    closed_seen = true;
  });
  drain(ui);
  EXPECT_TRUE(tx.send("queued").has_value());
  { auto gone = std::move(rx); }
  drain(ui);
  EXPECT_TRUE(closed_seen);
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.send("late");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().value, "late");
}

TEST(Unbounded, CloseStillDrainsQueuedValues) {
  auto tx_rx = unbounded_channel<int>();
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  EXPECT_TRUE(tx.send(1).has_value());
  EXPECT_TRUE(tx.send(2).has_value());
  // Closing refuses new sends but keeps 1 and 2, which are still received before the end is
  // reported.
  rx.close();
  EXPECT_FALSE(tx.send(3).has_value());
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(block_on(rx.recv()), std::optional<int>(2));
  EXPECT_EQ(block_on(rx.recv()), std::nullopt);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::disconnected);
}

TEST(Unbounded, WaitingReceiverWokenBySendAndByLastSenderGone) {
  UiExecutor ui;
  auto tx_rx = unbounded_channel<int>();
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  std::vector<std::optional<int>> got;
  start(ui, [&]() -> Task<void> {
    got.push_back(co_await rx.recv());
    got.push_back(co_await rx.recv());
  });
  drain(ui);
  // With a sender alive an empty queue reports `empty`; `disconnected` is for a channel that can
  // deliver nothing more.
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);
  EXPECT_TRUE(tx.send(8).has_value());
  drain(ui);
  { auto gone = std::move(tx); }
  drain(ui);
  // The first receive was woken by the send, the second by the loss of the last sender, which
  // yields nullopt.
  EXPECT_THAT(got, ElementsAre(std::optional<int>(8), std::nullopt));
}

// --- bounded mpsc ------------------------------------------------------------

TEST(Bounded, SendWaitsForRoomAndOrderHolds) {
  UiExecutor ui;
  // With room for two, sends 0 and 1 complete and the send of 2 suspends, so the log holds two
  // lines until something is received.
  auto tx_rx = channel<int>(2);
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  std::vector<std::string> log;
  start(ui, [&]() -> Task<void> {
    for (int i = 0; i < 5; ++i) {
      auto r = co_await tx.send(i);
      EXPECT_TRUE(r.has_value());
      log.push_back("sent " + std::to_string(i));
    }
  });
  drain(ui);
  EXPECT_THAT(log, ElementsAre("sent 0", "sent 1"));
  EXPECT_EQ(rx.size(), 2u);
  // try_send does not wait: it reports `full` and 99 never enters the queue, as the received
  // values confirm.
  EXPECT_EQ(tx.try_send(99).error().kind, TrySendError<int>::full);

  std::vector<int> got;
  start(ui, [&]() -> Task<void> {
    while (auto v = co_await rx.recv()) got.push_back(*v);
  });
  drain(ui);
  EXPECT_THAT(got, ElementsAre(0, 1, 2, 3, 4));
  EXPECT_EQ(log.size(), 5u);
}

TEST(Bounded, ReceiverGoneReturnsTheWaitingSendersValue) {
  UiExecutor ui;
  auto tx_rx = channel<std::string>(1);
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  // Takes the only slot, so the send below has to wait and is still pending when the receiver
  // goes.
  EXPECT_TRUE(tx.try_send("fills").has_value());
  std::optional<Result<void, SendError<std::string>>> r;
  start(ui, [&]() -> Task<void> { r.emplace(co_await tx.send("waits")); });
  drain(ui);
  EXPECT_FALSE(r.has_value());
  { auto gone = std::move(rx); }
  drain(ui);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  // The waiting send fails and hands its own value back, so the caller loses nothing.
  EXPECT_EQ(r->error().value, "waits");
  EXPECT_EQ(tx.try_send("x").error().kind, TrySendError<std::string>::closed);
}

TEST(Bounded, ManyProducersOnThePool) {
  // Four slots for 2000 values make the producers wait for room again and again.
  auto tx_rx = channel<int>(4);
  auto& tx = tx_rx.first;
  auto& rx = tx_rx.second;
  TaskSet<void> producers;
  for (int p = 0; p < 4; ++p) {
    // Sender and index are parameters, so the coroutine frame keeps them after the temporary
    // lambda is gone, and the sender copy goes away with the finished task.
    producers.spawn([](Sender<int> tx, int p) -> Task<void> {
      for (int i = 0; i < 500; ++i) EXPECT_TRUE((co_await tx.send(p * 1000 + i)).has_value());
    }(tx, p));
  }
  { auto last = std::move(tx); }
  std::vector<int> next(4, 0);
  int n = block_on([&]() -> Task<int> {
    int count = 0;
    while (auto v = co_await rx.recv()) {
      // Undoes p * 1000 + i, which is unambiguous because i stays below 500: 2037 gives producer
      // 2, item 37.
      int p = *v / 1000, i = *v % 1000;
      EXPECT_EQ(i, next[p]);
      next[p] = i + 1;
      ++count;
    }
    co_return count;
  }());
  EXPECT_EQ(n, 2000);
}

}  // namespace
}  // namespace pv::runtime
