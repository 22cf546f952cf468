/*
 * Picks which of three kernel tables the library runs on, from what the processor and operating
 * system support. Detection runs once and is cached; the active level starts from it or from the
 * VEXIL_LINALG_SIMD variable, and sits in one process-wide atomic that kernels() reads on every
 * call. Requested levels are capped at the detected one, so a request can lower the level but not
 * exceed the hardware.
 */
#include "vexil_linalg/simd.h"

#include <cpuid.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "vexil_linalg/internal/kernel_table.h"

namespace vexil_linalg {

namespace {

// Executing xgetbv faults unless the OSXSAVE bit is set, so detect() tests that bit first.
uint64_t xgetbv0() {
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (uint64_t(hi) << 32) | lo;
}

SimdLevel detect() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return SimdLevel::Portable;
  const bool osxsave = c & (1u << 27);
  const bool avx = c & (1u << 28);
  const bool fma = c & (1u << 12);
  const bool f16c = c & (1u << 29);
  const bool popcnt = c & (1u << 23);
  if (!(osxsave && avx && fma && f16c && popcnt)) return SimdLevel::Portable;
  const uint64_t xcr0 = xgetbv0();
  if ((xcr0 & 0x6) != 0x6) return SimdLevel::Portable;  // XMM and YMM state
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return SimdLevel::Portable;
  const bool avx2 = b & (1u << 5);
  if (!avx2) return SimdLevel::Portable;
  const bool avx512f = b & (1u << 16), avx512dq = b & (1u << 17), avx512bw = b & (1u << 30), avx512vl = b & (1u << 31);
  const bool vpopcntdq = c & (1u << 14);
  // With xcr0 = 0x07 the 0x6 test above passes but this one fails, so an AVX-512 processor still
  // gets Avx2.
  const bool zmm_state = (xcr0 & 0xE6) == 0xE6;  // opmask and ZMM state too
  if (avx512f && avx512dq && avx512bw && avx512vl && vpopcntdq && zmm_state) return SimdLevel::Avx512;
  return SimdLevel::Avx2;
}

// Compares numeric values, so the enumerators must ascend from least to most demanding.
SimdLevel clamp(SimdLevel want) {
  const SimdLevel best = detected_simd_level();
  return static_cast<int>(want) > static_cast<int>(best) ? best : want;
}

SimdLevel initial_level() {
  if (const char* env = std::getenv("VEXIL_LINALG_SIMD")) {
    // An unrecognised name falls through to the detected level.
    if (auto l = parse_simd_level(env)) return clamp(*l);
  }
  return detected_simd_level();
}

std::atomic<int>& current() {
  static std::atomic<int> level{static_cast<int>(initial_level())};
  return level;
}

}  // namespace

SimdLevel detected_simd_level() {
  static const SimdLevel level = detect();
  return level;
}

SimdLevel active_simd_level() { return static_cast<SimdLevel>(current().load(std::memory_order_relaxed)); }

SimdLevel force_simd_level(std::optional<SimdLevel> level) {
  // Passing nullopt reads the environment again rather than restoring the earlier level.
  const SimdLevel l = level ? clamp(*level) : initial_level();
  current().store(static_cast<int>(l), std::memory_order_relaxed);
  return l;
}

std::string_view simd_level_name(SimdLevel level) {
  switch (level) {
    case SimdLevel::Portable:
      return "portable";
    case SimdLevel::Avx2:
      return "avx2";
    case SimdLevel::Avx512:
      return "avx512";
  }
  return "portable";
}

std::optional<SimdLevel> parse_simd_level(std::string_view name) {
  for (SimdLevel l : {SimdLevel::Portable, SimdLevel::Avx2, SimdLevel::Avx512}) {
    // The match is exact: "avx2" parses, "AVX2" gives nullopt.
    if (simd_level_name(l) == name) return l;
  }
  return std::nullopt;
}

namespace internal {

const KernelTable& kernels() {
  switch (active_simd_level()) {
    case SimdLevel::Avx512:
      return kAvx512Kernels;
    case SimdLevel::Avx2:
      return kAvx2Kernels;
    case SimdLevel::Portable:
      break;
  }
  return kPortableKernels;
}

}  // namespace internal

}  // namespace vexil_linalg
