// Choice of the instruction set that the vector kernels run on. By default
// the best one the processor offers is used; a setting can force a lower one
// (tests run every path this way). All choices give bit-identical results.
#pragma once

#include <optional>
#include <string_view>

namespace vexil_linalg {

enum class SimdLevel {
  Portable,  // plain C++, any x86-64 processor
  Avx2,      // AVX2 with FMA, F16C and POPCNT
  Avx512,    // AVX-512 F, BW, DQ, VL and VPOPCNTDQ on top of the above
};

// The best level this processor and operating system support.
SimdLevel detected_simd_level();
// The level the kernels use now: the forced one, else the one named by the
// environment variable VEXIL_LINALG_SIMD ("portable", "avx2", "avx512") at
// the first call, else the detected one. A request above what the processor
// supports is lowered to the detected level.
SimdLevel active_simd_level();
// Forces a level for the whole process (nullopt returns to the default).
// Returns the level actually in force.
SimdLevel force_simd_level(std::optional<SimdLevel> level);

std::string_view simd_level_name(SimdLevel level);
std::optional<SimdLevel> parse_simd_level(std::string_view name);

}  // namespace vexil_linalg
