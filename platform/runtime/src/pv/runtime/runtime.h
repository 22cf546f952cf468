// The async runtime: coroutine tasks on Boost.Asio, the process-wide pools
// (I/O, CPU, blocking), spawning, blocking waits and timers.
//
// The rest of the library:
//   pv/runtime/oneshot.h      oneshot channel (sender learns the receiver is gone)
//   pv/runtime/mpsc.h         unbounded and bounded multi-producer channels
//   pv/runtime/sync.h         Semaphore, Notify, RwLock, Mutex, OnceCell
//   pv/runtime/task_set.h     TaskSet (cancels on destruction), JoinHandle
//   pv/runtime/buffered.h     Buffered / BufferUnordered (bounded concurrency)
//   pv/runtime/ui_executor.h  UiExecutor (included here)
//
// A lambda coroutine refers to its closure object: a capturing lambda that
// is called on the spot and whose task outlives the statement dangles. Pass
// what the task needs as parameters, or keep the closure alive.
//
// g++ 12 destroys twice a member of an aggregate temporary made in a
// full-expression that awaits: a lambda with captures whose types have
// destructors (a shared_ptr, a string, a std::function...), or a braced
// aggregate (`Options{...}`, a defaulted `Options options = {}` argument)
// with such members. Constructor calls (`std::string(...)`, `Probe()`)
// and plain values are safe. Name such an object first and move it in:
//   auto search = [shared](...) { ... };
//   auto found = co_await run(std::move(search));
//
// Cancellation follows Asio: a cancelled task sees boost::system::system_error
// (operation_aborted) thrown from the co_await it is suspended in, or from its
// next co_await. Every waiting operation of this library supports it.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pv/base/result.h"
#include "pv/runtime/unique_function.h"

namespace pv::runtime {

// The one coroutine type.
template <class T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

// A task that failed (threw) or was cancelled, as seen by whoever waits for it.
struct JoinError {
  std::string message;
  bool cancelled = false;

  bool is_cancelled() const { return cancelled; }
  friend bool operator==(const JoinError&, const JoinError&) = default;
};

// A fixed set of named threads running one io_context. Its executor runs
// tasks, timers and I/O; the threads live as long as the pool.
class ThreadPool {
 public:
  // `name` is the thread name the OS shows (at most 15 bytes are kept).
  ThreadPool(std::size_t threads, std::string name);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  Executor executor();
  std::size_t size() const { return size_; }
  const std::string& name() const { return name_; }
  // Stops the pool and joins its threads; queued work is dropped. Called by
  // the destructor; safe to call twice.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::size_t size_;
  std::string name_;
};

// Process-wide multi-thread I/O pool (threads "pv-io"), created on first use.
Executor io_executor();

// Process-wide CPU pool (threads "pv-cpu"), created on first use. Its size is
// the last value given to set_cpu_threads() before that, else the
// PV_CPU_THREADS environment variable, else the number of cores.
Executor cpu_executor();
// Returns false (and changes nothing) once the CPU pool exists.
bool set_cpu_threads(std::size_t n);
std::size_t cpu_threads();

// Process-wide pool for blocking calls (threads "pv-blocking").
Executor blocking_executor();

// True on a thread that runs the runtime's tasks: a thread of one of the
// pools above (or of any ThreadPool), or a thread inside block_on, which
// runs the task it was given itself.
bool on_pool_thread();

// Where failures of detached tasks are reported. The default writes one line
// to standard error; the logging layer may install its own.
void set_failure_hook(std::function<void(std::string_view)> hook);
void report_task_failure(std::string_view what);

// The text of a caught exception.
std::string describe_exception(const std::exception_ptr& e);

// Spawning hands a task out to run beside its spawner: the spawner goes on
// at once and the task starts on a thread of `ex` when one is free (spawn,
// spawn_joinable, TaskSet, Buffered, BufferUnordered). Awaiting a task
// (`co_await task`) runs it on the awaiting thread, without a hand-off.

// Runs `task` detached on `ex`. An exception that escapes it is reported
// through the failure hook, never lost silently.
void spawn(Executor ex, Task<void> task);

namespace detail {
void check_not_on_pool(const char* what);
// True on a thread of a ThreadPool.
bool on_thread_pool();

// The executor a task spawned on `ex` runs on. The executor of a block_on
// serves the task of that call alone: a task spawned on it goes to the I/O
// pool, where it runs beside the call's task and may outlive the call.
Executor spawn_target(Executor ex);

// co_spawn of `task` on `ex` (an executor or a strand made by spawn_target),
// queued. From a thread of a pool, co_spawn would start the task on the
// spawning thread at once and run it there until it first waits: work
// handed out to run side by side would run one piece after another. The
// task's later resumptions keep the executor's own rules.
//
// A spawned task that ends without ever having waited would have its end
// queued once more by co_spawn before `done` runs (so that `done` never
// runs inside the call that started the task): one more hand-off, and one
// more thread woken, for every such task. A task that ends on a pool's
// thread runs in a handler of that pool, never inside its spawner, which
// either queued its start or is no thread of a pool: it is told it has
// left its spawner, and `done` runs as it ends.
template <class T>
Task<T> ending_in_place(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    if (on_thread_pool()) (co_await boost::asio::detail::awaitable_thread_has_context_switched{}) = true;
  } else {
    T value = co_await std::move(task);
    if (on_thread_pool()) (co_await boost::asio::detail::awaitable_thread_has_context_switched{}) = true;
    co_return value;
  }
}

template <class Ex, class T, class Done>
void start_queued(const Ex& ex, Task<T> task, Done done) {
  if (!on_thread_pool()) {
    // Off the pools' threads co_spawn queues the start itself.
    boost::asio::co_spawn(ex, ending_in_place(std::move(task)), std::move(done));
    return;
  }
  boost::asio::post(ex, [ex, task = std::move(task), done = std::move(done)]() mutable {
    boost::asio::co_spawn(ex, ending_in_place(std::move(task)), std::move(done));
  });
}

// Runs `root` on the calling thread until it ends, then rethrows what
// escaped it. Work that reaches the call's executor after that runs on the
// I/O pool.
void run_here(Task<void> root);
}  // namespace detail

// Runs `task` to completion on the calling thread and returns its value:
// the thread runs the task itself, waiting while the task waits, so a task
// whose work is at hand answers with no thread hand-off. What the task
// spawns runs on the pools, and goes on after the call if it outlives it.
// For tests and synchronous entry points; never call it from a pool thread
// or inside another block_on (it would block a thread the task may need).
// An exception of the task is rethrown.
template <class T>
T block_on(Task<T> task) {
  detail::check_not_on_pool("block_on");
  if constexpr (std::is_void_v<T>) {
    detail::run_here(std::move(task));
  } else {
    std::optional<T> out;
    detail::run_here([](Task<T> t, std::optional<T>& o) -> Task<void> { o.emplace(co_await std::move(t)); }(
        std::move(task), out));
    return std::move(*out);
  }
}

template <class F>
using BlockingResult = pv::Result<std::invoke_result_t<F>, JoinError>;

namespace detail {
template <class F>
BlockingResult<F> run_catching(F& f) noexcept {
  using R = std::invoke_result_t<F>;
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      return BlockingResult<F>();
    } else {
      return BlockingResult<F>(f());
    }
  } catch (...) {
    return pv::Err(JoinError{describe_exception(std::current_exception())});
  }
}
}  // namespace detail

// Runs `f` on the blocking pool; the awaiting task resumes on its own
// executor with f's value, or a JoinError when f threw.
template <class F>
Task<BlockingResult<F>> spawn_blocking(F f) {
  using Out = BlockingResult<F>;
  // Boxed so that results need not be default-constructible.
  // The job lives in a shared box and the initiation is a named object: a
  // lambda temporary with non-trivial captures inside the co_await
  // expression is destroyed twice by g++ 12.
  auto job = std::make_shared<F>(std::move(f));
  auto initiation = [job](auto handler) {
    boost::asio::post(blocking_executor(), [job, h = std::move(handler)]() mutable {
      auto r = std::make_shared<Out>(detail::run_catching(*job));
      // What the job holds goes before the awaiting task resumes, not
      // whenever this thread gets to leave the handler.
      job.reset();
      auto ex = boost::asio::get_associated_executor(h);
      boost::asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable {
        std::move(h)(boost::system::error_code(), std::move(r));
      });
    });
  };
  auto out = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                  void(boost::system::error_code, std::shared_ptr<Out>)>(
      initiation, boost::asio::use_awaitable);
  co_return std::move(*out);
}

// Suspends the current task for `d` (cancellable).
Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace pv::runtime

#include "pv/runtime/ui_executor.h"  // IWYU pragma: export
