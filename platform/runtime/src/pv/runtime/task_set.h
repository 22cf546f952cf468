// Owned tasks: TaskSet runs tasks and hands their outcomes back one by one,
// cancelling what still runs when it is destroyed; JoinHandle is one spawned
// task that can be awaited or aborted (dropping it detaches the task).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "pv/base/result.h"
#include "pv/runtime/oneshot.h"
#include "pv/runtime/runtime.h"
#include "pv/runtime/sync.h"

namespace pv::runtime {

namespace detail {

// Where a task's value lands (results need not be default-constructible).
template <class T>
struct Outcome {
  std::optional<T> value;
};
template <>
struct Outcome<void> {};

// A running task that can be asked to stop. Cancellation is emitted on the
// task's own strand, so it never races the task.
class CancelHandle {
 public:
  CancelHandle() = default;
  explicit CancelHandle(boost::asio::strand<Executor> strand)
      : strand_(std::make_shared<boost::asio::strand<Executor>>(std::move(strand))),
        sig_(std::make_shared<boost::asio::cancellation_signal>()),
        finished_(std::make_shared<bool>(false)),
        aborted_(std::make_shared<std::atomic<bool>>(false)) {}

  void cancel() const {
    if (!sig_) return;
    aborted_->store(true);
    boost::asio::post(*strand_, [sig = sig_, finished = finished_] {
      if (!*finished) sig->emit(boost::asio::cancellation_type::terminal);
    });
  }
  bool abort_requested() const { return aborted_ && aborted_->load(); }

  boost::asio::strand<Executor>& strand() const { return *strand_; }
  boost::asio::cancellation_signal& signal() const { return *sig_; }
  void mark_finished() const { *finished_ = true; }

 private:
  std::shared_ptr<boost::asio::strand<Executor>> strand_;
  std::shared_ptr<boost::asio::cancellation_signal> sig_;
  std::shared_ptr<bool> finished_;
  std::shared_ptr<std::atomic<bool>> aborted_;
};

inline bool is_aborted(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    return x.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// The outcome of a finished task as a Result.
template <class T>
Result<T, JoinError> to_join_result(std::exception_ptr e, Outcome<T>& out, bool abort_requested) {
  if (e) {
    if (abort_requested && is_aborted(e)) return Err(JoinError{"task was cancelled", true});
    return Err(JoinError{describe_exception(e)});
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return Result<T, JoinError>(std::move(*out.value));
  }
}

// A handle for a task spawned on `ex`.
inline CancelHandle make_cancel_handle(Executor ex) {
  return CancelHandle(boost::asio::make_strand(spawn_target(std::move(ex))));
}

// Starts `task` on the strand of `h`, queued (it runs beside the caller);
// `done(exception_ptr, Outcome<T>&, bool abort_requested)` runs on that
// strand when it ends.
template <class T, class Done>
void spawn_cancellable(const CancelHandle& h, Task<T> task, Done done) {
  auto out = std::make_shared<Outcome<T>>();
  auto body = [](Task<T> t, std::shared_ptr<Outcome<T>> o) -> Task<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
    } else {
      o->value.emplace(co_await std::move(t));
    }
  };
  start_queued(
      h.strand(), body(std::move(task), out),
      boost::asio::bind_cancellation_slot(
          h.signal().slot(),
          boost::asio::bind_executor(h.strand(), [h, out, done = std::move(done)](std::exception_ptr e) mutable {
            h.mark_finished();
            done(e, *out, h.abort_requested());
          })));
}

}  // namespace detail

template <class T = void>
class TaskSet {
 public:
  explicit TaskSet(Executor ex = io_executor()) : ex_(std::move(ex)), s_(std::make_shared<State>()) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  // Cancels every task still running; does not wait for them.
  ~TaskSet() { abort_all(); }

  void spawn(Task<T> task) { spawn_on(ex_, std::move(task)); }
  void spawn_on(Executor ex, Task<T> task) {
    auto s = s_;
    auto h = detail::make_cancel_handle(std::move(ex));
    std::uint64_t id;
    {
      std::lock_guard lock(s->mu);
      id = s->next_id++;
      s->running.emplace(id, h);
    }
    detail::spawn_cancellable<T>(
        h, std::move(task),
        [s, id](std::exception_ptr e, detail::Outcome<T>& out, bool aborted) { s->finish(id, e, out, aborted); });
  }

  // The outcome of the next task to end (in completion order); nullopt when
  // the set is empty.
  Task<std::optional<Result<T, JoinError>>> join_next() {
    auto s = s_;
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        if (!s->finished.empty()) {
          auto r = std::move(s->finished.front());
          s->finished.pop_front();
          s->finished_count.store(s->finished.size(), std::memory_order_relaxed);
          co_return std::optional<Result<T, JoinError>>(std::move(r));
        }
        if (s->running.empty()) co_return std::nullopt;
      }
      co_await s->changed.notified();
    }
  }

  // The outcome of a task that has already ended, without waiting; nullopt
  // when none has.
  std::optional<Result<T, JoinError>> try_join_next() {
    std::lock_guard lock(s_->mu);
    if (s_->finished.empty()) return std::nullopt;
    auto r = std::move(s_->finished.front());
    s_->finished.pop_front();
    s_->finished_count.store(s_->finished.size(), std::memory_order_relaxed);
    return std::optional<Result<T, JoinError>>(std::move(r));
  }
  // Whether an ended task's outcome waits to be taken (no lock taken).
  bool has_finished() const { return s_->finished_count.load(std::memory_order_acquire) > 0; }

  // Asks every running task to stop; their outcomes are cancellation errors.
  void abort_all() {
    std::vector<detail::CancelHandle> hs;
    {
      std::lock_guard lock(s_->mu);
      for (auto& [id, h] : s_->running) hs.push_back(h);
    }
    for (auto& h : hs) h.cancel();
  }

  // Tasks not yet joined (running or finished).
  std::size_t size() const {
    std::lock_guard lock(s_->mu);
    return s_->running.size() + s_->finished.size();
  }
  bool empty() const { return size() == 0; }

 private:
  struct State {
    std::mutex mu;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, detail::CancelHandle> running;
    std::deque<Result<T, JoinError>> finished;
    // finished.size(), readable without the lock.
    std::atomic<std::size_t> finished_count{0};
    Notify changed;

    void finish(std::uint64_t id, std::exception_ptr e, detail::Outcome<T>& out, bool aborted) {
      {
        std::lock_guard lock(mu);
        finished.push_back(detail::to_join_result<T>(e, out, aborted));
        running.erase(id);
        finished_count.store(finished.size(), std::memory_order_release);
      }
      changed.notify_one();
    }
  };

  Executor ex_;
  std::shared_ptr<State> s_;
};

// One spawned task. join() waits for its outcome; abort() cancels it;
// destroying the handle lets the task run on, detached.
template <class T = void>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  Task<Result<T, JoinError>> join() {
    auto r = co_await rx_.recv();
    if (!r.has_value()) co_return Err(JoinError{"task was dropped", true});
    co_return std::move(r).value();
  }
  void abort() const { h_.cancel(); }

 private:
  template <class U>
  friend JoinHandle<U> spawn_joinable(Executor ex, Task<U> task);
  detail::CancelHandle h_;
  OneshotReceiver<Result<T, JoinError>> rx_;
};

template <class T>
JoinHandle<T> spawn_joinable(Executor ex, Task<T> task) {
  auto [tx, rx] = oneshot<Result<T, JoinError>>();
  JoinHandle<T> jh;
  jh.rx_ = std::move(rx);
  auto txp = std::make_shared<OneshotSender<Result<T, JoinError>>>(std::move(tx));
  jh.h_ = detail::make_cancel_handle(std::move(ex));
  detail::spawn_cancellable<T>(jh.h_, std::move(task),
                               [txp](std::exception_ptr e, detail::Outcome<T>& out, bool aborted) {
                                 (void)txp->send(detail::to_join_result<T>(e, out, aborted));
                               });
  return jh;
}

}  // namespace pv::runtime
