#pragma once

#include <atomic>
#include <cstdint>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace pv {

// A mutex for sections of a few hundred nanoseconds that many threads enter
// at once (a cache's lookup, say): a thread that finds it held spins a
// while before it sleeps, so that a holder leaving soon wakes no one. Eight
// searches taking a std::mutex around their cache lookup spent about 3 % of
// their time in the kernel, each release of a contended lock a futex wake of
// a thread that had gone to sleep for a section shorter than the wake-up.
// A thread still waiting after the spin sleeps on the lock word (a futex)
// and is woken by the release, so a holder descheduled on a loaded machine
// costs the waiters no cores. Not recursive; meets Lockable.
class SpinMutex {
 public:
  SpinMutex() = default;
  SpinMutex(const SpinMutex&) = delete;
  SpinMutex& operator=(const SpinMutex&) = delete;

  void lock() {
    uint32_t seen = kFree;
    if (state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) return;
    lock_slow();
  }
  bool try_lock() {
    uint32_t seen = kFree;
    return state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kSleepers) wake_one();
  }

 private:
  // kHeld: held, no thread asleep on it; kSleepers: held, and a thread may
  // sleep on it (the release then wakes one).
  static constexpr uint32_t kFree = 0, kHeld = 1, kSleepers = 2;
  // Spins before sleeping: about the length of a short section held by a
  // running thread (one to a few microseconds, by the pause's length).
  static constexpr int kSpins = 256;

  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  void lock_slow() {
    for (int i = 0; i < kSpins; ++i) {
      relax();
      uint32_t seen = state_.load(std::memory_order_relaxed);
      if (seen == kSleepers) break;
      if (seen == kFree &&
          state_.compare_exchange_weak(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
        return;
    }
    // Marked as slept on from here: whoever releases it next wakes a
    // sleeper, and a thread taking it here keeps the mark for those still
    // asleep.
    while (state_.exchange(kSleepers, std::memory_order_acquire) != kFree) sleep_while_marked();
  }

  void sleep_while_marked() {
#if defined(__linux__)
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAIT_PRIVATE, kSleepers, nullptr, nullptr, 0);
#else
    state_.wait(kSleepers, std::memory_order_relaxed);
#endif
  }
  void wake_one() {
#if defined(__linux__)
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#else
    state_.notify_one();
#endif
  }

  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  std::atomic<uint32_t> state_{kFree};
};

}  // namespace pv
