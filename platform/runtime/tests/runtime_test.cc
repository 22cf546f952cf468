#include "pv/runtime/runtime.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "pv/base/result.h"
#include "pv/runtime/buffered.h"
#include "pv/runtime/oneshot.h"
#include "pv/runtime/scope.h"
#include "pv/runtime/task_set.h"

namespace pv::runtime {
namespace {

using namespace std::chrono_literals;

std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(Runtime, BlockOnReturnsValueAndRethrows) {
  EXPECT_EQ(block_on([]() -> Task<int> { co_return 41 + 1; }()), 42);
  EXPECT_THROW(block_on([]() -> Task<int> {
                 throw std::runtime_error("boom");
                 co_return 0;
               }()),
               std::runtime_error);
  // Results that have no default value travel too.
  struct NoDefault {
    explicit NoDefault(int v) : v(v) {}
    int v;
  };
  EXPECT_EQ(block_on([]() -> Task<NoDefault> { co_return NoDefault(7); }()).v, 7);
}

TEST(Runtime, PoolsRunOnTheirNamedThreads) {
  auto name_on = [](Executor ex) {
    return block_on([](Executor ex) -> Task<std::string> {
      co_return co_await boost::asio::co_spawn(
          ex, []() -> Task<std::string> { co_return thread_name(); }(), boost::asio::use_awaitable);
    }(ex));
  };
  EXPECT_EQ(name_on(io_executor()), "pv-io");
  EXPECT_EQ(name_on(cpu_executor()), "pv-cpu");
  EXPECT_EQ(name_on(blocking_executor()), "pv-blocking");
  EXPECT_FALSE(set_cpu_threads(3)) << "the CPU pool already exists";
  EXPECT_GE(cpu_threads(), 1u);
}

TEST(Runtime, ThreadPoolOfGivenSizeAndName) {
  ThreadPool pool(3, "vexil-cpu");
  EXPECT_EQ(pool.size(), 3u);
  // All three threads must be able to hold a job at once.
  std::atomic<int> arrived{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> named{0};
  for (int i = 0; i < 3; ++i) {
    boost::asio::post(pool.executor(), [&] {
      if (thread_name() == "vexil-cpu") named++;
      arrived++;
      gate.wait();
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (arrived.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(arrived.load(), 3);
  release.set_value();
  pool.shutdown();
  EXPECT_EQ(named.load(), 3);
}

// The task of a block_on runs on the calling thread, through its waits;
// what it spawns runs on the pools.
TEST(BlockOn, RunsItsTaskOnTheCallingThread) {
  const auto caller = std::this_thread::get_id();
  auto wrong = block_on([](std::thread::id caller) -> Task<std::vector<std::string>> {
    std::vector<std::string> wrong;
    auto check = [&](const char* where) {
      if (std::this_thread::get_id() != caller) wrong.push_back(std::string(where) + ": another thread");
      if (!on_pool_thread()) wrong.push_back(std::string(where) + ": not seen as a task's thread");
    };
    check("start");
    co_await sleep_for(1ms);
    check("after a timer");
    auto blocking = co_await spawn_blocking([] { return thread_name(); });
    if (blocking.value() != "pv-blocking") wrong.push_back("blocking job on " + blocking.value());
    check("after a blocking job");
    auto spawned = spawn_joinable(co_await boost::asio::this_coro::executor,
                                  []() -> Task<std::string> { co_return thread_name(); }());
    auto name = co_await spawned.join();
    if (name.value() != "pv-io") wrong.push_back("spawned task on " + name.value());
    check("after a join");
    co_return wrong;
  }(caller));
  EXPECT_THAT(wrong, ::testing::IsEmpty());
  EXPECT_FALSE(on_pool_thread());
}

// Handlers queued on the call's executor run in the order they came, also
// while each one queues another, so that the queue never runs empty and
// its room is reused from the front while work keeps arriving.
TEST(BlockOn, HandlersRunInTheOrderQueued) {
  constexpr int kFirst = 150;
  auto order = block_on([]() -> Task<std::vector<int>> {
    auto here = co_await boost::asio::this_coro::executor;
    auto order = std::make_shared<std::vector<int>>();
    for (int i = 0; i < kFirst; ++i) {
      boost::asio::post(here, [here, order, i] {
        order->push_back(i);
        boost::asio::post(here, [order, i] { order->push_back(kFirst + i); });
      });
    }
    // Behind every handler queued so far; the second wave is queued
    // behind this resumption, so the task waits once more for it.
    co_await boost::asio::post(here, boost::asio::use_awaitable);
    while (order->size() < size_t(2 * kFirst)) co_await boost::asio::post(here, boost::asio::use_awaitable);
    co_return *order;
  }());
  ASSERT_EQ(order.size(), size_t(2 * kFirst));
  for (int i = 0; i < 2 * kFirst; ++i) ASSERT_EQ(order[size_t(i)], i) << "position " << i;
}

// Tasks started from inside a block_on that are still waiting when it
// returns go on, on the I/O pool: whether spawned onto the call's executor,
// left running behind a dropped handle, or started by co_spawn on the call's
// own executor (whose later work goes to the pool once the call is over).
TEST(BlockOn, TasksItStartedOutliveTheCall) {
  enum class Start { Spawn, DroppedHandle, CoSpawnHere };
  const std::pair<Start, const char*> cases[] = {{Start::Spawn, "spawn"},
                                                 {Start::DroppedHandle, "dropped join handle"},
                                                 {Start::CoSpawnHere, "co_spawn on the call's executor"}};
  for (const auto& [how, name] : cases) {
    SCOPED_TRACE(name);
    auto ended = std::make_shared<std::promise<std::string>>();
    auto later = [](std::shared_ptr<std::promise<std::string>> ended) -> Task<void> {
      // Still waiting when the call returns; its timer is made with the
      // executor it runs on.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 300ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
      ended->set_value(thread_name());
    };
    block_on([](Start how, Task<void> t) -> Task<void> {
      auto here = co_await boost::asio::this_coro::executor;
      switch (how) {
        case Start::Spawn: spawn(here, std::move(t)); break;
        case Start::DroppedHandle: (void)spawn_joinable(here, std::move(t)); break;
        case Start::CoSpawnHere: boost::asio::co_spawn(here, std::move(t), boost::asio::detached); break;
      }
      co_return;
    }(how, later(ended)));
    auto fut = ended->get_future();
    EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout) << "the call waited for the task";
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(fut.get(), "pv-io");
  }
}

// Two pieces of work that each wait for the other to arrive without giving
// up their thread: both see the other only when they run side by side (run
// one after the other, the first gives up waiting before the second comes).
struct Meeting {
  std::atomic<int> arrived{0};
  std::atomic<int> met{0};

  void attend() {
    ++arrived;
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (arrived.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (arrived.load() >= 2) ++met;
  }
};

Task<int> attend(std::shared_ptr<Meeting> m) {
  m->attend();
  co_return 1;
}

// Work handed out to run side by side runs so, by every way of handing it
// out, from a task of a pool onto its own pool (which would otherwise start
// each piece at once on the spawning thread and run it there to its end) and
// from a block_on's task onto the call's executor.
TEST(Spawning, PiecesHandedOutRunSideBySide) {
  enum class Way { Spawn, Joinable, Set, Ordered, Unordered };
  const std::pair<Way, const char*> ways[] = {{Way::Spawn, "spawn"},
                                              {Way::Joinable, "spawn_joinable"},
                                              {Way::Set, "TaskSet"},
                                              {Way::Ordered, "Buffered"},
                                              {Way::Unordered, "BufferUnordered"}};
  auto hand_out = [](Way way, std::shared_ptr<Meeting> m) -> Task<int> {
    auto ex = co_await boost::asio::this_coro::executor;
    int done = 0;
    switch (way) {
      case Way::Spawn: {
        auto ended = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < 2; ++i)
          spawn(ex, [](std::shared_ptr<Meeting> m, std::shared_ptr<std::atomic<int>> ended) -> Task<void> {
            co_await attend(m);
            ++*ended;
          }(m, ended));
        while (ended->load() < 2) co_await sleep_for(1ms);
        done = 2;
        break;
      }
      case Way::Joinable: {
        auto a = spawn_joinable(ex, attend(m));
        auto b = spawn_joinable(ex, attend(m));
        done += (co_await a.join()).value() + (co_await b.join()).value();
        break;
      }
      case Way::Set: {
        TaskSet<int> set(ex);
        set.spawn(attend(m));
        set.spawn(attend(m));
        while (auto r = co_await set.join_next()) done += r->value();
        break;
      }
      case Way::Ordered:
      case Way::Unordered: {
        std::vector<Task<int>> pieces;
        pieces.push_back(attend(m));
        pieces.push_back(attend(m));
        if (way == Way::Ordered) {
          Buffered<int> stream(2, std::move(pieces), ex);
          while (auto v = co_await stream.next()) done += *v;
        } else {
          BufferUnordered<int> stream(2, std::move(pieces), ex);
          while (auto v = co_await stream.next()) done += *v;
        }
        break;
      }
    }
    co_return done;
  };
  for (const auto& [way, name] : ways) {
    for (bool from_pool : {true, false}) {
      SCOPED_TRACE(std::string(name) + (from_pool ? " from a task of the I/O pool" : " from a block_on's task"));
      auto m = std::make_shared<Meeting>();
      const int done = block_on([](bool from_pool, Task<int> t) -> Task<int> {
        if (!from_pool) co_return co_await std::move(t);
        co_return co_await boost::asio::co_spawn(io_executor(), std::move(t), boost::asio::use_awaitable);
      }(from_pool, hand_out(way, m)));
      EXPECT_EQ(done, 2);
      EXPECT_EQ(m->met.load(), 2);
    }
  }
}

TEST(Runtime, SpawnBlockingDeliversValueOrJoinError) {
  auto r = block_on([]() -> Task<Result<std::string, JoinError>> {
    co_return co_await spawn_blocking([] { return thread_name(); });
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "pv-blocking");

  auto failed = block_on([]() -> Task<Result<int, JoinError>> {
    co_return co_await spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  }());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "disk on fire");
  EXPECT_FALSE(failed.error().is_cancelled());

  auto unit = block_on([]() -> Task<Result<void, JoinError>> { co_return co_await spawn_blocking([] {}); }());
  EXPECT_TRUE(unit.has_value());
}

TEST(Runtime, SpawnBlockingResumesOnTheCallersExecutor) {
  UiExecutor ui;
  std::string resumed_on;
  bool finished = false;
  boost::asio::co_spawn(
      ui.executor(),
      [&]() -> Task<void> {
        auto r = co_await spawn_blocking([] { return 5; });
        EXPECT_EQ(r.value(), 5);
        EXPECT_TRUE(ui.on_ui_thread());
        finished = true;
        ui.stop();
      },
      boost::asio::detached);
  ui.run();
  EXPECT_TRUE(finished);
}

// The depth of scopes entered on this thread.
thread_local int tl_scopes = 0;
struct CountingScope final : WorkScope {
  void run(void (*work)(void*), void* context) const override {
    ++tl_scopes;
    work(context);
    --tl_scopes;
  }
};

// A task awaited in a scope runs its start and every resumption inside it,
// wherever it resumes; the awaiting task goes on outside it, and what the
// task spawns runs outside it too, on the pools when spawned from a
// block_on. The same whether the awaiting task runs in a block_on or on the
// I/O pool; a scope's result and exception reach the awaiting task.
TEST(Runtime, TasksAwaitedInAScopeRunEachStepInsideIt) {
  // Whether each step ran inside a scope (an inner piece of work may
  // enter it once more).
  struct Seen {
    std::vector<bool> steps;
    int after = -1;
    std::string spawned_on;
    int spawned_scopes = -1;
  };
  auto scoped = [](std::shared_ptr<Seen> seen) -> Task<int> {
    seen->steps.push_back(tl_scopes > 0);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 5ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    seen->steps.push_back(tl_scopes > 0);
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    seen->steps.push_back(tl_scopes > 0);
    auto [done, ended] = oneshot<int>();
    spawn(co_await boost::asio::this_coro::executor,
          [](std::shared_ptr<Seen> seen, OneshotSender<int> done) -> Task<void> {
            seen->spawned_scopes = tl_scopes;
            seen->spawned_on = thread_name();
            (void)done.send(7);
            co_return;
          }(seen, std::move(done)));
    auto v = co_await ended.recv();
    seen->steps.push_back(tl_scopes > 0);
    co_return v.value();
  };
  auto awaiting = [](std::shared_ptr<Seen> seen, Task<int> task) -> Task<int> {
    int v = co_await in_scope(std::make_shared<const CountingScope>(), std::move(task));
    seen->after = tl_scopes;
    co_return v;
  };
  for (bool on_pool : {false, true}) {
    SCOPED_TRACE(on_pool ? "on the I/O pool" : "in a block_on");
    auto seen = std::make_shared<Seen>();
    auto task = awaiting(seen, scoped(seen));
    int v = on_pool ? block_on(boost::asio::co_spawn(io_executor(), std::move(task), boost::asio::use_awaitable))
                    : block_on(std::move(task));
    EXPECT_EQ(v, 7);
    EXPECT_EQ(seen->steps, (std::vector<bool>{true, true, true, true}));
    EXPECT_EQ(seen->after, 0);
    EXPECT_EQ(seen->spawned_scopes, 0);
    EXPECT_EQ(seen->spawned_on, "pv-io");
  }
  EXPECT_THROW(block_on(in_scope(std::make_shared<const CountingScope>(), []() -> Task<int> {
                 throw std::runtime_error("boom");
                 co_return 0;
               }())),
               std::runtime_error);
}

// Scoped tasks awaited one after another, ending in their first step or
// after waits, or failing there: each step of each runs inside the scope and
// the awaiting task goes on outside it every time, with the task's result
// or failure; a long run of them leaves the awaiting task's stack as it was.
TEST(Runtime, ScopedTasksEndingAtOnceOrAfterAWaitResumeTheAwaitingTaskOutsideTheScope) {
  enum class Ends { at_once, after_posts, fails_at_once, fails_after_a_post };
  auto scoped = [](Ends ends, int i, std::shared_ptr<std::vector<bool>> steps) -> Task<int> {
    steps->push_back(tl_scopes > 0);
    if (ends == Ends::after_posts || ends == Ends::fails_after_a_post) {
      for (int k = 0; k <= i % 3; ++k) {
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        steps->push_back(tl_scopes > 0);
      }
    }
    if (ends == Ends::fails_at_once || ends == Ends::fails_after_a_post) throw std::runtime_error("boom");
    co_return i;
  };
  auto awaiting = [&](int rounds) -> Task<std::vector<bool>> {
    auto scope = std::make_shared<const CountingScope>();
    std::vector<bool> outside;
    auto steps = std::make_shared<std::vector<bool>>();
    for (int i = 0; i < rounds; ++i) {
      const auto ends = static_cast<Ends>(i % 4);
      const bool fails = ends == Ends::fails_at_once || ends == Ends::fails_after_a_post;
      try {
        EXPECT_EQ(co_await in_scope(scope, scoped(ends, i, steps)), i);
        EXPECT_FALSE(fails) << i;
      } catch (const std::runtime_error& e) {
        EXPECT_TRUE(fails) << i;
        EXPECT_STREQ(e.what(), "boom");
      }
      outside.push_back(tl_scopes == 0);
    }
    EXPECT_EQ(*steps, std::vector<bool>(steps->size(), true));
    co_return outside;
  };
  const int rounds = 40000;
  for (bool on_pool : {false, true}) {
    SCOPED_TRACE(on_pool ? "on the I/O pool" : "in a block_on");
    auto outside = on_pool
                       ? block_on(boost::asio::co_spawn(io_executor(), awaiting(rounds), boost::asio::use_awaitable))
                       : block_on(awaiting(rounds));
    EXPECT_EQ(outside, std::vector<bool>(rounds, true));
  }
}

TEST(Runtime, SpawnReportsEscapedException) {
  std::promise<std::string> seen;
  set_failure_hook([&](std::string_view what) { seen.set_value(std::string(what)); });
  spawn(io_executor(), []() -> Task<void> {
    throw std::logic_error("escaped");
    co_return;
  }());
  auto fut = seen.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "escaped");
  set_failure_hook(nullptr);
}

TEST(Runtime, SleepForWaitsAtLeastTheDuration) {
  auto start = std::chrono::steady_clock::now();
  block_on(sleep_for(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

// Two tasks awaited together (the engine evaluates index branches this way).
TEST(Runtime, TasksAwaitedTogether) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto slow = [](int v) -> Task<int> {
    co_await sleep_for(2ms);
    co_return v;
  };
  auto both = block_on([&]() -> Task<std::tuple<int, int>> { co_return co_await (slow(1) && slow(2)); }());
  EXPECT_EQ(both, std::make_tuple(1, 2));
  // The first to fail cancels the other; its exception comes first.
  auto fails = []() -> Task<int> {
    throw std::runtime_error("left failed");
    co_return 0;
  };
  std::string first;
  try {
    block_on([&]() -> Task<void> { (void)co_await (fails() && slow(3)); }());
  } catch (const boost::asio::multiple_exceptions& e) {
    first = describe_exception(e.first_exception());
  } catch (const std::exception& e) {
    first = e.what();
  }
  EXPECT_EQ(first, "left failed");
}

// Counts its lives, so that a copy destroyed twice shows as one death too many.
struct Counted {
  static inline std::atomic<int> made{0};
  static inline std::atomic<int> gone{0};
  int v = 1;
  Counted() { ++made; }
  Counted(const Counted& o) : v(o.v) { ++made; }
  Counted(Counted&& o) noexcept : v(o.v) { ++made; }
  ~Counted() { ++gone; }
};
struct Holder {
  Counted c;
};

Task<int> call_after_sleep(std::function<int()> f) {
  co_await sleep_for(0ms);
  co_return f();
}
Task<int> read_after_sleep(Holder h) {
  co_await sleep_for(0ms);
  co_return h.c.v;
}

// A closure with captures, or an aggregate, built inside an awaiting
// full-expression loses a member twice with g++ 12; the forms the code base
// uses instead must destroy each object exactly once.
TEST(Runtime, AwaitedArgumentsAreDestroyedOnce) {
  struct Form {
    const char* name;
    Task<int> (*run)();
  };
  const Form forms[] = {
      {"named closure moved in",
       []() -> Task<int> {
         auto f = [c = Counted()] { return c.v; };
         co_return co_await call_after_sleep(std::move(f));
       }},
      {"named std::function moved in, in an initialiser",
       []() -> Task<int> {
         std::function<int()> f = [c = Counted()] { return c.v; };
         int v = co_await call_after_sleep(std::move(f));
         co_return v;
       }},
      {"named aggregate moved in",
       []() -> Task<int> {
         Holder h{Counted()};
         co_return co_await read_after_sleep(std::move(h));
       }},
      {"task made before the await",
       []() -> Task<int> {
         auto task = call_after_sleep([c = Counted()] { return c.v; });
         co_return co_await std::move(task);
       }},
  };
  for (const auto& form : forms) {
    Counted::made = 0;
    Counted::gone = 0;
    EXPECT_EQ(block_on(form.run()), 1) << form.name;
    EXPECT_GT(Counted::made.load(), 0) << form.name;
    EXPECT_EQ(Counted::gone.load(), Counted::made.load()) << form.name;
  }
}

Result<int, std::string> parse_positive(int v) {
  if (v <= 0) return Err(std::string("not positive"));
  return v;
}

// Error propagation inside a coroutine.
Task<Result<int, std::string>> doubled(int v) {
  int x = PV_CO_TRY(parse_positive(v));
  co_return x * 2;
}

TEST(Runtime, TryMacroWorksInCoroutines) {
  EXPECT_EQ(block_on(doubled(4)).value(), 8);
  auto err = block_on(doubled(-1));
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error(), "not positive");
}

}  // namespace
}  // namespace pv::runtime
