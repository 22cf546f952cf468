#include "vexil_core/utils/runtime.h"

#include <atomic>

#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "pv/base/own_line.h"
#include "pv/base/parse.h"
#include "pv/base/utf8.h"
#include "pv/tracing/tracing.h"

namespace vexil_core::utils::runtime {

namespace {
constexpr std::string_view kTarget = "vexil_core::utils::runtime";

// A value that is not valid UTF-8 counts as unset.
std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !pv::is_valid_utf8(v)) return std::nullopt;
  return std::string_view(v);
}

// Counted once: callers ask on every search and take to size their
// concurrency (the pools keep the size they were created with anyway).
uint64_t processor_count() {
  static const uint64_t count = available_processors();
  return count;
}
}  // namespace

uint64_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return uint64_t(n);
  }
  // More processors than a fixed set holds, or no affinity to read.
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? uint64_t(n) : uint64_t(1);
}

Result<uint64_t> parse_thread_setting(std::string_view name, std::string_view value, bool allow_zero) {
  auto r = pv::parse_int<uint64_t>(value, pv::ParseOptions{.allow_plus = true});
  if (!r)
    return pv::Err(error::invalid_input_from_string(
        fmt::format("invalid configuration: {}={:?} is not a thread count: {}", name, value, r.error().display())));
  if (*r == 0 && !allow_zero)
    return pv::Err(error::invalid_input_from_string(fmt::format("invalid configuration: {} must be at least 1", name)));
  return *r;
}

Result<uint64_t> io_core_reservation() {
  static const auto value = [] {
    auto v = env("VEXIL_IO_CORE_RESERVATION");
    return parse_thread_setting("VEXIL_IO_CORE_RESERVATION", v ? *v : "2", true);
  }();
  if (!value) return pv::Err(error::invalid_input_from_string(value.error().boxed()->display()));
  return *value;
}

Result<uint64_t> compute_cpu_count_from(std::optional<std::string_view> cpu_threads, uint64_t processors,
                                        uint64_t reservation) {
  if (cpu_threads) return parse_thread_setting("VEXIL_CPU_THREADS", *cpu_threads, false);
  if (processors <= reservation) {
    if (processors >= 2)
      pv::tracing::event(pv::tracing::Level::warn, kTarget,
                         "Number of CPUs is less than or equal to the number of IO core reservations. This is not a "
                         "supported configuration. using 1 CPU for compute intensive tasks.");
    return 1;
  }
  return processors - reservation;
}

Result<uint64_t> compute_cpu_count() {
  if (auto v = env("VEXIL_CPU_THREADS")) return compute_cpu_count_from(v, 0, 0);
  auto reservation = PV_TRY(io_core_reservation());
  return compute_cpu_count_from(std::nullopt, processor_count(), reservation);
}

namespace {
// Names every thread of a new pool: one job per thread, each waiting until
// all have arrived, so that no thread runs two of them.
void name_pool_threads(boost::asio::thread_pool& pool, size_t threads) {
  struct Arrivals {
    std::mutex mu;
    std::condition_variable cv;
    size_t waiting;
  };
  auto arrivals = std::make_shared<Arrivals>();
  arrivals->waiting = threads;
  for (size_t i = 0; i < threads; ++i) {
    boost::asio::post(pool, [arrivals] {
      name_current_thread_cpu();
      std::unique_lock lock(arrivals->mu);
      if (--arrivals->waiting == 0) arrivals->cv.notify_all();
      arrivals->cv.wait(lock, [&] { return arrivals->waiting == 0; });
    });
  }
  std::unique_lock lock(arrivals->mu);
  arrivals->cv.wait(lock, [&] { return arrivals->waiting == 0; });
}
}  // namespace

CpuRuntime build_cpu_runtime() {
  auto n = compute_cpu_count();
  if (!n)
    pv::tracing::event(pv::tracing::Level::error, kTarget,
                       fmt::format("compute runtime uses 1 thread: {}", n.error().display()));
  size_t threads = n ? size_t(*n) : 1;
  std::unique_ptr<boost::asio::thread_pool> pool;
  // A count the system cannot start (VEXIL_CPU_THREADS is taken as it is)
  // would end the process at its first compute job: the pool falls back to
  // one thread and says why.
  try {
    pool = std::make_unique<boost::asio::thread_pool>(threads);
  } catch (const std::exception& e) {
    pv::tracing::event(
        pv::tracing::Level::error, kTarget,
        fmt::format("compute runtime uses 1 thread: {} threads could not be started: {}", threads, e.what()));
    threads = 1;
    pool = std::make_unique<boost::asio::thread_pool>(threads);
  }
  name_pool_threads(*pool, threads);
  return CpuRuntime{std::move(pool), threads};
}

namespace {
// The process's compute pool and the thread count it was made with. Never
// destroyed: its threads are never joined.
struct CpuPool {
  boost::asio::thread_pool* pool;
  size_t threads;
};
const CpuPool& cpu_pool() {
  static const CpuPool p = [] {
    auto made = build_cpu_runtime();
    return CpuPool{made.pool.release(), made.threads};
  }();
  return p;
}
}  // namespace

boost::asio::thread_pool& cpu_runtime() { return *cpu_pool().pool; }

size_t cpu_runtime_threads() { return cpu_pool().threads; }

namespace {
// Written as every search starts and ends, by every thread.
pv::OwnLine<std::atomic<size_t>> held_slots{0};
}  // namespace

ComputeSlot ComputeSlot::held() {
  held_slots.value.fetch_add(1, std::memory_order_relaxed);
  return ComputeSlot();
}

std::optional<ComputeSlot> ComputeSlot::try_take() {
  const size_t limit = cpu_runtime_threads();
  size_t now = held_slots.value.load(std::memory_order_relaxed);
  while (now < limit)
    if (held_slots.value.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) return ComputeSlot();
  return std::nullopt;
}

ComputeSlot::~ComputeSlot() {
  if (held_) held_slots.value.fetch_sub(1, std::memory_order_relaxed);
}

void name_current_thread_cpu() {
  thread_local bool named = false;
  if (!named) {
    pthread_setname_np(pthread_self(), "vexil-cpu");
    named = true;
  }
}

}  // namespace vexil_core::utils::runtime

namespace vexil_core {

uint8_t simd_support_level() {
  static const uint8_t level = [] {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) {
      unsigned a, b, c, d;
      if (__get_cpuid_count(7, 0, &a, &b, &c, &d) && (d >> 23) & 1) return uint8_t(4);
    }
    if (__builtin_cpu_supports("avx2")) return uint8_t(3);
#endif
    return uint8_t(0);
  }();
  return level;
}

}  // namespace vexil_core

namespace vexil_core::utils::bit {

uint32_t bit_width(uint32_t v) {
  static const auto table = [] {
    std::array<uint8_t, 256> t{};
    for (int i = 1; i < 256; ++i) t[i] = uint8_t(t[i / 2] + 1);
    return t;
  }();
  if (v < (1u << 8)) return table[v];
  if (v < (1u << 16)) return table[v >> 8] + 8;
  if (v < (1u << 24)) return table[v >> 16] + 16;
  return table[v >> 24] + 24;
}

}  // namespace vexil_core::utils::bit
