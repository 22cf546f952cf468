#include "pv/runtime/runtime.h"
#include "pv/runtime/scope.h"
#include "pv/runtime/detail/vector_queue.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/thread_info_base.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

namespace pv::runtime {

namespace {

thread_local const ThreadPool* tl_pool = nullptr;
// What the thread is, as tl_pool says it for pool threads: set while the
// thread runs the task of a block_on (it then runs the runtime's tasks).
thread_local bool tl_in_block_on = false;

std::size_t hardware_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : n;
}

// Never destroyed: pool threads may report failures while the process exits.
std::mutex& hook_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::function<void(std::string_view)>& hook() {
  static auto* h = new std::function<void(std::string_view)>;
  return *h;
}

}  // namespace

struct ThreadPool::Impl {
  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ctx.get_executor()};
  std::vector<std::thread> threads;
  std::once_flag stopped;
};

ThreadPool::ThreadPool(std::size_t threads, std::string name)
    : impl_(std::make_unique<Impl>()), size_(std::max<std::size_t>(threads, 1)), name_(std::move(name)) {
  impl_->threads.reserve(size_);
  std::string short_name = name_.substr(0, 15);
  for (std::size_t i = 0; i < size_; ++i) {
    impl_->threads.emplace_back([this, short_name] {
      pthread_setname_np(pthread_self(), short_name.c_str());
      tl_pool = this;
      for (;;) {
        try {
          impl_->ctx.run();
          return;
        } catch (...) {
          // A handler that throws must not take the thread down with it.
          report_task_failure(describe_exception(std::current_exception()));
        }
      }
    });
  }
}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::shutdown() {
  std::call_once(impl_->stopped, [this] {
    impl_->guard.reset();
    impl_->ctx.stop();
    for (auto& t : impl_->threads) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // a pool thread ending the process: it cannot join itself
      } else {
        t.join();
      }
    }
  });
}

Executor ThreadPool::executor() { return impl_->ctx.get_executor(); }

namespace {

std::atomic<std::size_t> g_cpu_threads{0};
std::atomic<bool> g_cpu_started{false};
std::mutex g_cpu_mutex;

// The process-wide pools are never destroyed: a thread of one pool may still
// post to another while the process exits, and posting to a destroyed pool is
// a use after free. At exit each pool is stopped and its threads joined, the
// newest pool first; work posted after that stays queued and never runs.
ThreadPool* process_pool(std::size_t threads, const char* name, void (*stop_at_exit)()) {
  auto* pool = new ThreadPool(threads, name);
  std::atexit(stop_at_exit);
  return pool;
}

ThreadPool& io_pool() {
  static ThreadPool* pool =
      process_pool(std::max<std::size_t>(2, hardware_threads()), "pv-io", [] { io_pool().shutdown(); });
  return *pool;
}

std::size_t default_cpu_threads() {
  if (const char* env = std::getenv("PV_CPU_THREADS")) {
    char* end = nullptr;
    unsigned long v = std::strtoul(env, &end, 10);
    if (end != env && *end == '\0' && v > 0 && v <= 4096) return v;
  }
  return hardware_threads();
}

std::size_t start_cpu_pool() {
  std::lock_guard lock(g_cpu_mutex);
  std::size_t n = g_cpu_threads.load();
  if (n == 0) n = default_cpu_threads();
  g_cpu_threads.store(n);
  g_cpu_started.store(true);
  return n;
}

ThreadPool& cpu_pool() {
  static ThreadPool* pool = process_pool(start_cpu_pool(), "pv-cpu", [] { cpu_pool().shutdown(); });
  return *pool;
}

ThreadPool& blocking_pool() {
  static ThreadPool* pool =
      process_pool(std::max<std::size_t>(8, 2 * hardware_threads()), "pv-blocking", [] { blocking_pool().shutdown(); });
  return *pool;
}

}  // namespace

Executor io_executor() { return io_pool().executor(); }
Executor cpu_executor() { return cpu_pool().executor(); }
Executor blocking_executor() { return blocking_pool().executor(); }

bool set_cpu_threads(std::size_t n) {
  std::lock_guard lock(g_cpu_mutex);
  if (g_cpu_started.load() || n == 0) return false;
  g_cpu_threads.store(n);
  return true;
}

std::size_t cpu_threads() {
  std::lock_guard lock(g_cpu_mutex);
  std::size_t n = g_cpu_threads.load();
  return n == 0 ? default_cpu_threads() : n;
}

bool on_pool_thread() { return tl_pool != nullptr || tl_in_block_on; }

void set_failure_hook(std::function<void(std::string_view)> h) {
  std::lock_guard lock(hook_mutex());
  hook() = std::move(h);
}

void report_task_failure(std::string_view what) {
  std::function<void(std::string_view)> h;
  {
    std::lock_guard lock(hook_mutex());
    h = hook();
  }
  if (h) {
    h(what);
  } else {
    std::fprintf(stderr, "task failed: %.*s\n", static_cast<int>(what.size()), what.data());
  }
}

std::string describe_exception(const std::exception_ptr& e) {
  if (!e) return "no exception";
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    return x.what();
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

namespace {

// The work of one block_on: the handlers of its task (its resumptions), run
// by the calling thread until the task ends. What arrives after that (a
// resumption of a task that was started on this executor and outlives the
// call) goes to the I/O pool.
class CallerQueue {
 public:
  void push(UniqueFunction<void()> fn) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        items_.push(std::move(fn));
        wake = waiting_;
        waiting_ = false;
      }
    }
    if (fn) {
      // The call is over (fn was not queued).
      boost::asio::post(io_executor(), std::move(fn));
    } else if (wake) {
      cv_.notify_one();
    }
  }

  // Runs queued work until `done` holds (it is set by that work).
  void run_until(const bool& done) {
    while (!done) {
      UniqueFunction<void()> fn;
      {
        std::unique_lock lock(mu_);
        while (items_.empty()) {
          waiting_ = true;
          cv_.wait(lock);
        }
        fn = items_.pop();
      }
      try {
        fn();
      } catch (...) {
        // A handler that throws must not end the call with its task unfinished.
        report_task_failure(describe_exception(std::current_exception()));
      }
    }
  }

  // Hands what is still queued, and all that comes later, to the I/O pool.
  void close() {
    std::vector<UniqueFunction<void()>> rest;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      rest = items_.take_all();
    }
    for (auto& fn : rest) boost::asio::post(io_executor(), std::move(fn));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // A call queues a few handlers at a time: a vector makes no room until
  // the first arrives, and none again once it has it.
  detail::VectorQueue<UniqueFunction<void()>> items_;
  bool waiting_ = false;
  bool closed_ = false;
};

// The executor of a block_on's task. Timers and sockets made with it live
// on the I/O pool's reactor; their completions come back to the caller.
class CallerExecutor {
 public:
  explicit CallerExecutor(std::shared_ptr<CallerQueue> q) : q_(std::move(q)) {}

  template <class F>
  void execute(F&& f) const {
    q_->push(UniqueFunction<void()>(std::forward<F>(f)));
  }
  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(io_executor(), boost::asio::execution::context);
  }
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  CallerExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }
  friend bool operator==(const CallerExecutor& a, const CallerExecutor& b) noexcept { return a.q_ == b.q_; }
  friend bool operator!=(const CallerExecutor& a, const CallerExecutor& b) noexcept { return a.q_ != b.q_; }

 private:
  std::shared_ptr<CallerQueue> q_;
};

}  // namespace

void spawn(Executor ex, Task<void> task) {
  detail::start_queued(detail::spawn_target(std::move(ex)), std::move(task), [](std::exception_ptr e) {
    if (e) report_task_failure(describe_exception(e));
  });
}

namespace detail {
void check_not_on_pool(const char* what) {
  if (on_pool_thread()) {
    std::fprintf(stderr, "%s called from a runtime pool thread; this would deadlock\n", what);
    std::abort();
  }
}

bool on_thread_pool() { return tl_pool != nullptr; }

Executor spawn_target(Executor ex) {
  // A scope covers the work of the task it was made for alone.
  while (const auto* scoped = ex.target<ScopedExecutor>()) {
    Executor inner = scoped->inner();
    ex = std::move(inner);
  }
  if (ex.target<CallerExecutor>() != nullptr) return io_executor();
  return ex;
}

namespace {

// Asio keeps the memory of a thread's last freed coroutine frames (and
// handlers) for its next ones, on the threads that run its contexts. A thread
// inside block_on runs the frames of its task as well: it is marked as such a
// thread while it does, with a store of its own that lasts as long as the
// thread. The mark's key is no context of Asio's, so nothing takes the thread
// for one of theirs.
class CallerFrames : boost::asio::detail::thread_context {
 public:
  CallerFrames() : mark_(&key(), memory()) {}

 private:
  static boost::asio::detail::thread_context& key() {
    static boost::asio::detail::thread_context k;
    return k;
  }
  static boost::asio::detail::thread_info_base& memory() {
    thread_local boost::asio::detail::thread_info_base m;
    return m;
  }
  thread_call_stack::context mark_;
};

}  // namespace

void run_here(Task<void> root) {
  const CallerFrames frames;
  auto queue = std::make_shared<CallerQueue>();
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(Executor(CallerExecutor(queue)), std::move(root), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  tl_in_block_on = true;
  queue->run_until(done);
  tl_in_block_on = false;
  queue->close();
  if (failure) std::rethrow_exception(failure);
}
}  // namespace detail

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace pv::runtime
