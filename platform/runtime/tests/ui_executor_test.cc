/*
 * Checks on which thread UiExecutor runs its work, how much one run_pending call takes on, and
 * what becomes of work when the executor is destroyed. The thread that calls run or run_pending
 * plays the UI thread, while other threads and coroutines feed it.
 */
#include "pv/runtime/ui_executor.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "pv/runtime/runtime.h"
#include "test_support.h"

namespace pv::runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(UiExecutor, PostFromWorkerRunsOnTheUiThread) {
  UiExecutor ui;
  const auto ui_thread = std::this_thread::get_id();
  std::vector<int> order;
  std::thread::id ran_on;
  std::thread worker([&] {
    // The vector needs no lock: the worker only posts, and the pushes all happen on the thread
    // inside run().
    for (int i = 0; i < 3; ++i) ui.post([&, i] { order.push_back(i); });
    // Posted last, so the three pushes have run before stop() lets run() return.
    ui.post([&] {
      ran_on = std::this_thread::get_id();
      ui.stop();
    });
  });
  ui.run();
  worker.join();
  EXPECT_EQ(ran_on, ui_thread);
  EXPECT_THAT(order, ElementsAre(0, 1, 2));
  EXPECT_TRUE(ui.on_ui_thread());
}

TEST(UiExecutor, RunPendingRunsOnlyWhatWasQueuedAndWakes) {
  UiExecutor ui;
  std::atomic<int> wakes{0};
  ui.set_wakeup([&] { ++wakes; });
  int runs = 0;
  ui.post([&] {
    ++runs;
    ui.post([&] { ++runs; });  // queued for the next round
  });
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_EQ(ui.run_pending(), 1u);
  EXPECT_EQ(runs, 1);
  // The inner post arrived during the round and was left for the next one, so work that reposts
  // itself cannot keep run_pending from returning.
  EXPECT_EQ(ui.pending(), 1u);
  EXPECT_EQ(wakes.load(), 2);
  EXPECT_EQ(ui.run_pending(), 1u);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(ui.run_pending(), 0u);
}

TEST(UiExecutor, CoroutineResumesOnUiThreadAfterTimerAndPoolWork) {
  UiExecutor ui;
  const auto ui_thread = std::this_thread::get_id();
  std::vector<bool> on_ui;
  boost::asio::co_spawn(
      ui.executor(),
      [&]() -> Task<void> {
        co_await sleep_for(2ms);
        on_ui.push_back(std::this_thread::get_id() == ui_thread);
        // The inner task runs on the I/O executor, but use_awaitable resumes the outer coroutine
        // on its own executor, which the second entry checks.
        int v = co_await boost::asio::co_spawn(
            io_executor(), []() -> Task<int> { co_return 4; }(), boost::asio::use_awaitable);
        on_ui.push_back(std::this_thread::get_id() == ui_thread && v == 4);
        ui.stop();
      },
      boost::asio::detached);
  ui.run();
  EXPECT_THAT(on_ui, ElementsAre(true, true));
}

TEST(UiExecutor, PostsAfterDestructionAreDropped) {
  boost::asio::any_io_executor ex;
  auto counter = std::make_shared<std::atomic<int>>(0);
  {
    UiExecutor ui;
    ex = ui.executor();
    ui.post([d = testing::DropCounter(counter)] {});
  }
  EXPECT_EQ(counter->load(), 1) << "queued work is released with the executor";
  // The saved executor outlives its UiExecutor. The handler is destroyed within the post call, so
  // the count is already 2 on the next line.
  boost::asio::post(ex, [d = testing::DropCounter(counter)] { ADD_FAILURE() << "ran after destruction"; });
  EXPECT_EQ(counter->load(), 2);
}

}  // namespace
}  // namespace pv::runtime
