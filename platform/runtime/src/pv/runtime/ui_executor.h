// UiExecutor: a single-thread executor for the UI thread. Any thread may
// post work to it; the work runs on the thread that drives it, either the
// GUI toolkit's main loop (calling run_pending() when woken) or run().
//
// Timers and sockets created with its executor() live on the I/O pool's
// reactor; their completions come back to the UI thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

#include "pv/runtime/unique_function.h"

namespace pv::runtime {

namespace detail {
class UiQueue;
void ui_queue_push(const std::shared_ptr<UiQueue>& q, UniqueFunction<void()> fn);
boost::asio::execution_context& ui_timer_context();
}  // namespace detail

class UiExecutor {
 public:
  // The Asio executor of a UiExecutor (cheap to copy, comparable).
  class executor_type {
   public:
    explicit executor_type(std::shared_ptr<detail::UiQueue> q) : q_(std::move(q)) {}

    template <class F>
    void execute(F&& f) const {
      detail::ui_queue_push(q_, UniqueFunction<void()>(std::forward<F>(f)));
    }
    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
      return detail::ui_timer_context();
    }
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
      return boost::asio::execution::blocking.never;
    }
    executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }
    friend bool operator==(const executor_type& a, const executor_type& b) noexcept { return a.q_ == b.q_; }
    friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return a.q_ != b.q_; }

   private:
    std::shared_ptr<detail::UiQueue> q_;
  };

  UiExecutor();
  // Drops the work still queued; later posts are discarded.
  ~UiExecutor();
  UiExecutor(const UiExecutor&) = delete;
  UiExecutor& operator=(const UiExecutor&) = delete;

  // Any thread: queue `fn` to run on the UI thread.
  void post(UniqueFunction<void()> fn);
  // An executor for co_spawn, timers and bind_executor.
  boost::asio::any_io_executor executor() const;
  executor_type raw_executor() const { return executor_type(q_); }

  // UI thread: runs the work queued so far (not work those items queue) and
  // returns how many ran. The first thread to drive the executor becomes
  // its UI thread.
  std::size_t run_pending();
  // UI thread: runs work until stop() is called.
  void run();
  // Any thread: makes run() return after the item in progress.
  void stop();
  // Any thread: called whenever work is queued, so that a main loop can wake
  // and call run_pending() (for GLib, g_main_context_invoke or an idle
  // source). Called outside any lock of this executor.
  void set_wakeup(std::function<void()> wake);

  bool on_ui_thread() const;
  std::size_t pending() const;

 private:
  std::shared_ptr<detail::UiQueue> q_;
};

}  // namespace pv::runtime
