#include "vexil_core/utils/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "pv/tracing/tracing.h"

namespace vexil_core::utils::runtime {
namespace {

TEST(ComputeRuntimeTest, ThreadCountTable) {
  struct Case {
    std::optional<std::string_view> var;
    uint64_t processors, reservation;
    std::optional<uint64_t> want;  // none: configuration error
  };
  Case cases[] = {
      {std::nullopt, 8, 2, 6},
      {std::nullopt, 2, 2, 1},
      {std::nullopt, 1, 2, 1},
      {std::nullopt, 8, 0, 8},
      {"32", 1, 2, 32},
      {"+4", 8, 2, 4},
      {"4 ", 8, 2, {}},
      {"-1", 8, 2, {}},
      {"", 8, 2, {}},
      {"0", 8, 2, {}},
      // Taken as it is: no upper limit.
      {"4096", 8, 2, 4096},
      {"5000", 8, 2, 5000},
      {"18446744073709551615", 8, 2, 18446744073709551615ull},
      {"99999999999999999999", 8, 2, {}},
  };
  for (const auto& c : cases) {
    auto r = compute_cpu_count_from(c.var, c.processors, c.reservation);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << (c.var ? *c.var : "<unset>");
    if (c.want) {
      EXPECT_EQ(*r, *c.want);
    } else {
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
      EXPECT_NE(r.error().display().find("VEXIL_CPU_THREADS"), std::string::npos) << r.error().display();
    }
  }
  EXPECT_TRUE(parse_thread_setting("VEXIL_IO_CORE_RESERVATION", "0", true));
}

// Sets VEXIL_CPU_THREADS (unsets it for none) and puts back the value the
// process had.
class CpuThreadsVariable {
 public:
  explicit CpuThreadsVariable(std::optional<std::string> value) {
    if (const char* v = std::getenv("VEXIL_CPU_THREADS")) kept_ = v;
    if (value) {
      ::setenv("VEXIL_CPU_THREADS", value->c_str(), 1);
    } else {
      ::unsetenv("VEXIL_CPU_THREADS");
    }
  }
  CpuThreadsVariable(const CpuThreadsVariable&) = delete;
  CpuThreadsVariable& operator=(const CpuThreadsVariable&) = delete;
  ~CpuThreadsVariable() {
    if (kept_) {
      ::setenv("VEXIL_CPU_THREADS", kept_->c_str(), 1);
    } else {
      ::unsetenv("VEXIL_CPU_THREADS");
    }
  }

 private:
  std::optional<std::string> kept_;
};

// The variable as the process sees it: a value that is not valid UTF-8
// counts as unset, any other is read on every call.
TEST(ComputeRuntimeTest, ThreadCountFromTheEnvironment) {
  std::optional<CpuThreadsVariable> var;
  var.emplace(std::nullopt);
  const auto derived = compute_cpu_count();
  ASSERT_TRUE(derived.has_value()) << derived.error().display();
  var.emplace("\xff\xfe");
  auto not_text = compute_cpu_count();
  var.emplace("+7");
  auto seven = compute_cpu_count();
  var.emplace("seven");
  auto refused = compute_cpu_count();
  var.reset();
  ASSERT_TRUE(not_text.has_value()) << not_text.error().display();
  EXPECT_EQ(*not_text, *derived);
  EXPECT_EQ(seven.value(), 7u);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
}

TEST(ComputeRuntimeTest, WarningWhenProcessorsDoNotExceedReservation) {
  pv::tracing::ScopedCapture capture(pv::tracing::Level::warn);
  EXPECT_EQ(compute_cpu_count_from(std::nullopt, 2, 2).value(), 1u);
  EXPECT_EQ(compute_cpu_count_from(std::nullopt, 1, 2).value(), 1u);
  auto events = capture->find("vexil_core::utils::runtime");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].message.starts_with("Number of CPUs is less than or equal"));
}

// A process confined to some processors (taskset, a container's CPU set)
// sizes its pools by those, not by the machine's.
TEST(ComputeRuntimeTest, ProcessorsAreThoseTheThreadMayUse) {
  std::thread confined([] {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    EXPECT_EQ(available_processors(), 1u);
  });
  confined.join();
  EXPECT_GE(available_processors(), 1u);
}

TEST(ComputeRuntimeTest, SpawnCpuRunsOnTheComputePool) {
  auto job = []() -> Result<std::string> {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return std::string(name);
  };
  EXPECT_EQ(pv::runtime::block_on(spawn_cpu(job)).value(), "vexil-cpu");
  // The work runs on a thread of the compute pool, and the caller resumes
  // on its own executor afterwards.
  auto on_pool = []() -> Result<bool> { return cpu_runtime().get_executor().running_in_this_thread(); };
  auto caller = [](decltype(on_pool) work) -> pv::runtime::Task<std::pair<bool, bool>> {
    auto ran_on_pool = co_await spawn_cpu(work);
    const bool back_home = !cpu_runtime().get_executor().running_in_this_thread();
    co_return std::pair<bool, bool>{ran_on_pool.value(), back_home};
  };
  auto [ran_on_pool, back_home] = pv::runtime::block_on(caller(on_pool));
  EXPECT_TRUE(ran_on_pool);
  EXPECT_TRUE(back_home);
  auto failing = []() -> Result<int> { return pv::Err(Error::index("no", Location{"F", 1, 2})); };
  auto r = pv::runtime::block_on(spawn_cpu(failing));
  EXPECT_EQ(r.error().display(), "VexilError(Index): no, F:1:2");
  auto throwing = []() -> Result<int> { throw std::runtime_error("boom"); };
  auto t = pv::runtime::block_on(spawn_cpu(throwing));
  EXPECT_EQ(t.error().kind(), ErrorKind::IO);
}

// The names of all `threads` threads of a pool, by work handed to it
// directly (not through spawn_cpu): each job waits for the others, so every
// thread runs one.
std::vector<std::string> pool_thread_names(boost::asio::thread_pool& pool, size_t threads) {
  // Shared with the jobs, which may still be leaving their wait when the
  // caller has its answer.
  struct Gathered {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> names;
  };
  auto g = std::make_shared<Gathered>();
  for (size_t i = 0; i < threads; ++i) {
    boost::asio::post(pool, [g, threads] {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof(name));
      std::unique_lock lock(g->mu);
      g->names.emplace_back(name);
      g->cv.notify_all();
      g->cv.wait(lock, [&] { return g->names.size() == threads; });
    });
  }
  std::unique_lock lock(g->mu);
  g->cv.wait(lock, [&] { return g->names.size() == threads; });
  return g->names;
}

// Every thread of the compute runtime bears its name from the start, also
// for work that components hand to the pool themselves.
TEST(ComputeRuntimeTest, EveryThreadOfTheRuntimeIsNamed) {
  const size_t n = cpu_runtime_threads();
  EXPECT_EQ(pool_thread_names(cpu_runtime(), n), std::vector<std::string>(n, "vexil-cpu"));

  auto made = [] {
    const CpuThreadsVariable three("3");
    return build_cpu_runtime();
  }();
  ASSERT_EQ(made.threads, 3u);
  EXPECT_EQ(pool_thread_names(*made.pool, 3), std::vector<std::string>(3, "vexil-cpu"));
}

// The work is handed to the pool when spawn_cpu is called: it starts
// before the result is awaited, and runs to its end when the result is
// never awaited.
TEST(ComputeRuntimeTest, SpawnedWorkRunsWithoutBeingAwaited) {
  // Waits at most five seconds for `cond`.
  auto within = [](auto cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!cond() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return cond();
  };
  auto started = std::make_shared<std::atomic<int>>(0);
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto work = [started, finished, release]() -> Result<int> {
    ++*started;
    while (!release->load()) std::this_thread::yield();
    ++*finished;
    return 7;
  };
  auto waiting = spawn_cpu(work);
  EXPECT_TRUE(within([&] { return started->load() == 1; })) << "running before any await";
  release->store(true);
  EXPECT_EQ(pv::runtime::block_on(std::move(waiting)).value(), 7);
  EXPECT_EQ(finished->load(), 1);

  release->store(false);
  { auto dropped = spawn_cpu(work); }
  EXPECT_TRUE(within([&] { return started->load() == 2; })) << "a dropped result still runs its work";
  release->store(true);
  EXPECT_TRUE(within([&] { return finished->load() == 2; }));
}

TEST(ComputeRuntimeTest, SpawnedWorkLogsUnderTheSpawnersSpan) {
  pv::tracing::ScopedCapture capture(pv::tracing::Level::debug);
  auto work = []() -> Result<int> {
    pv::tracing::event(pv::tracing::Level::info, "vexil_core::tests", "in the work");
    return 1;
  };
  // The spawning side runs on this thread alone, inside the span, so the
  // span stays entered where it was entered.
  auto run_here = [&](bool in_span) {
    boost::asio::io_context here;
    std::optional<Result<int>> got;
    auto span = pv::tracing::Span::make(pv::tracing::Level::info, "vexil_core::tests", "spawner");
    auto entered = in_span ? std::optional(span.enter()) : std::nullopt;
    boost::asio::co_spawn(here, spawn_cpu(work), [&](std::exception_ptr, Result<int> r) { got.emplace(std::move(r)); });
    here.run();
    return got ? got->value() : -1;
  };
  EXPECT_EQ(run_here(true), 1);
  EXPECT_EQ(run_here(false), 1);
  auto events = capture->find("vexil_core::tests");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].spans, std::vector<std::string>{"spawner"});
  EXPECT_EQ(events[0].thread, "vexil-cpu");
  EXPECT_TRUE(events[1].spans.empty()) << "no span was current when the second job was spawned";
}

TEST(BitWidthTest, Table) {
  std::pair<uint32_t, uint32_t> cases[] = {{1, 1},   {2, 2},      {3, 2},      {255, 8},
                                           {256, 9}, {65535, 16}, {65536, 17}, {4294967295u, 32}};
  for (auto [v, w] : cases) EXPECT_EQ(bit::bit_width(v), w) << v;
  auto level = simd_support_level();
  EXPECT_TRUE(level == 0 || level == 3 || level == 4);
}

}  // namespace
}  // namespace vexil_core::utils::runtime
