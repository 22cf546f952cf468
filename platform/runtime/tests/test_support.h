// Helpers shared by the runtime tests.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "pv/runtime/runtime.h"

namespace pv::runtime::testing {

// Runs the UI executor until nothing is queued: every task driven by it is
// then either finished or parked waiting on something.
inline void drain(UiExecutor& ui) {
  while (ui.run_pending() > 0) {
  }
}

// A task made by a capturing lambda refers to the lambda object: this keeps
// the lambda alive for as long as the task runs.
template <class F>
auto owned(F f) -> decltype(f()) {
  if constexpr (std::is_void_v<typename decltype(f())::value_type>) {
    co_await f();
  } else {
    co_return co_await f();
  }
}

inline void start(UiExecutor& ui, Task<void> t) {
  boost::asio::co_spawn(ui.executor(), std::move(t), boost::asio::detached);
}

// Starts `make()` (a callable returning Task<void>) on the UI executor.
template <class F>
void start(UiExecutor& ui, F make) {
  boost::asio::co_spawn(ui.executor(), owned(std::move(make)), boost::asio::detached);
}

// Counts its own destruction: proves that a coroutine frame that owns it
// was destroyed.
struct DropCounter {
  explicit DropCounter(std::shared_ptr<std::atomic<int>> c) : c(std::move(c)) {}
  DropCounter(DropCounter&& o) noexcept = default;
  ~DropCounter() {
    if (c) ++*c;
  }
  std::shared_ptr<std::atomic<int>> c;
};

// Waits up to `limit` for `pred` to hold; true when it did.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace pv::runtime::testing
