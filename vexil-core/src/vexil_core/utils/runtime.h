// The compute runtime: a process-wide pool for CPU-heavy engine work, sized
// from the processor count and the environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pv/runtime/oneshot.h"
#include "pv/runtime/runtime.h"
#include "pv/tracing/tracing.h"
#include "vexil_core/error.h"

namespace vexil_core::utils::runtime {

// Threads for compute work: VEXIL_CPU_THREADS when set (taken as it is),
// else the processor count less the I/O core reservation (at least 1). A
// value that does not parse, or 0, is a configuration error.
Result<uint64_t> compute_cpu_count();
// The same with an explicit processor count and variable value (for tests
// and for callers that already read the environment).
Result<uint64_t> compute_cpu_count_from(std::optional<std::string_view> cpu_threads, uint64_t processors,
                                        uint64_t reservation);
// The processors this thread may run on (its affinity set, which a process
// inherits from its launcher: taskset, a container's CPU set), or the online
// processors when the set cannot be read.
uint64_t available_processors();
// VEXIL_IO_CORE_RESERVATION (default 2), read once per process.
Result<uint64_t> io_core_reservation();
// Parses a thread-count variable: "+digits" or digits, nothing else.
Result<uint64_t> parse_thread_setting(std::string_view name, std::string_view value, bool allow_zero);

// A new compute pool of compute_cpu_count() threads, every one named
// "vexil-cpu" before it takes any work (one thread when the configuration
// is invalid or the threads cannot be started; the reason is logged).
struct CpuRuntime {
  std::unique_ptr<boost::asio::thread_pool> pool;
  size_t threads = 0;
};
CpuRuntime build_cpu_runtime();
// The process's compute pool, made by build_cpu_runtime() on first use and
// kept to the end of the process.
boost::asio::thread_pool& cpu_runtime();
// The compute pool's thread count: the configuration as it was read when the
// pool was made (creates the pool on first use).
size_t cpu_runtime_threads();
void name_current_thread_cpu();

// One compute thread's worth of shared work in progress. Work that any
// thread may take (the runs of one search, which its own task takes too)
// holds a slot for the task that does it and one for each job it hands to
// the pool, from the post to the job's end; a job is handed out only while
// the slots held leave one of the pool's threads free. One search alone
// spreads over the idle pool; searches side by side keep to their own tasks
// instead of queueing for threads the others hold.
class ComputeSlot {
 public:
  // The slot of a task working in its own thread: always granted.
  static ComputeSlot held();
  // A slot for a job, when fewer than cpu_runtime_threads() are held.
  static std::optional<ComputeSlot> try_take();
  ComputeSlot(ComputeSlot&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  ComputeSlot& operator=(ComputeSlot&&) = delete;
  ComputeSlot(const ComputeSlot&) = delete;
  ~ComputeSlot();

 private:
  ComputeSlot() = default;
  bool held_ = true;
};

// The result of work handed to the compute pool, as the work returned it,
// through the one-shot channel the work always completes. The receiver
// resumes this task on its own executor.
template <class R>
pv::runtime::Task<R> poll_spawn_cpu_result(pv::runtime::OneshotReceiver<R> rx) {
  auto got = co_await rx.recv();
  if (!got) co_return pv::Err(error_from_join_error(pv::runtime::JoinError{"the compute job ended unsent", false}));
  co_return std::move(got).value();
}

// Hands `work` (returning a Result) to the compute pool at once, detached,
// and returns a task that waits for its result and resumes the caller on
// its own executor. Dropping the task does not cancel the work: it runs to
// its end and its result is dropped. A job that throws reaches the caller
// as an IO error over the join failure.
template <class F>
pv::runtime::Task<std::invoke_result_t<F>> spawn_cpu(F work) {
  using R = std::invoke_result_t<F>;
  auto [tx, rx] = pv::runtime::oneshot<R>();
  // What the work logs belongs under the span of the code that spawned it.
  boost::asio::post(cpu_runtime(), [work = std::move(work), tx = std::move(tx),
                                    span = pv::tracing::Span::current()]() mutable {
    std::optional<R> result;
    try {
      auto entered = span.enter();
      result.emplace(work());
    } catch (const std::exception& e) {
      result.emplace(pv::Err(error_from_join_error(pv::runtime::JoinError{e.what(), false})));
    } catch (...) {
      result.emplace(pv::Err(error_from_join_error(pv::runtime::JoinError{"unknown failure", false})));
    }
    (void)tx.send(std::move(*result));
  });
  return poll_spawn_cpu_result<R>(std::move(rx));
}

}  // namespace vexil_core::utils::runtime

namespace vexil_core {
// 0 none, 3 AVX2, 4 AVX-512 with FP16.
uint8_t simd_support_level();
}  // namespace vexil_core

namespace vexil_core::utils::bit {
// Significant bits of v (v > 0).
uint32_t bit_width(uint32_t v);
}  // namespace vexil_core::utils::bit
