#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "pv/base/half.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

using pv::bf16;
using pv::f16;

TEST(F16, EveryPatternWidensAndNarrowsBack) {
  for (uint32_t b = 0; b <= 0xFFFF; ++b) {
    const f16 h = f16::from_bits(static_cast<uint16_t>(b));
    const float f = h.to_f32();
    if (h.is_nan()) {
      ASSERT_TRUE(std::isnan(f)) << b;
      ASSERT_TRUE(f16(f).is_nan()) << b;
      ASSERT_EQ(std::signbit(f), (b & 0x8000) != 0);
    } else {
      ASSERT_EQ(f16(f).to_bits(), b) << b;
      ASSERT_EQ(f16::from_f64(f).to_bits(), b) << b;
    }
  }
}

TEST(F16, KnownValuesAndRounding) {
  struct Case {
    float in;
    uint16_t bits;
  };
  const Case cases[] = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {65504.0f, 0x7BFF},   // largest finite
      {65519.99f, 0x7BFF},  // below the halfway point to 65536
      {65520.0f, 0x7C00},   // halfway: rounds to even, that is infinity
      {1e9f, 0x7C00},       // overflow
      {-1e9f, 0xFC00},
      {6.103515625e-05f, 0x0400},          // smallest normal
      {5.9604644775390625e-08f, 0x0001},   // smallest subnormal 2^-24
      {2.98023223876953125e-08f, 0x0000},  // 2^-25: halfway to the smallest subnormal, ties to even (zero)
      {2.9802326e-08f, 0x0001},            // just above 2^-25
      {1.0f + 1.0f / 2048, 0x3C00},        // halfway between 1 and its successor: even is 1
      {1.0f + 3.0f / 2048, 0x3C02},        // halfway between odd and even: up to even
      {std::numeric_limits<float>::infinity(), 0x7C00},
      {1e-40f, 0x0000},  // f32 subnormal
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(f16(c.in).to_bits(), c.bits);
  }
  // Narrowing straight from f64 rounds once: 1 + 2^-11 + 2^-40 is above the
  // halfway point, although its f32 rounding lands on it.
  const double just_above_half = 1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40);
  EXPECT_EQ(f16::from_f64(just_above_half).to_bits(), 0x3C01);
  EXPECT_EQ(f16(static_cast<float>(just_above_half)).to_bits(), 0x3C00);
  EXPECT_TRUE(f16::from_f64(std::nan("")).is_nan());
  EXPECT_EQ(f16::from_f64(1e300).to_bits(), 0x7C00);
  EXPECT_EQ(f16::from_f64(1e-300).to_bits(), 0x0000);
}

TEST(F16, NaNStaysNaNWithSign) {
  // A signalling NaN whose payload sits only in the low bits must not turn
  // into an infinity.
  const float snan = std::bit_cast<float>(0x7F800001u);
  EXPECT_TRUE(f16(snan).is_nan());
  EXPECT_TRUE(f16(-std::numeric_limits<float>::quiet_NaN()).is_nan());
  EXPECT_EQ(f16(-std::numeric_limits<float>::quiet_NaN()).to_bits() & 0x8000, 0x8000);
  EXPECT_TRUE(bf16(snan).is_nan());
  EXPECT_TRUE(std::isnan(bf16(snan).to_f32()));
}

#if defined(__x86_64__)
__attribute__((target("f16c"))) uint16_t hardware_f16(float f) {
  return static_cast<uint16_t>(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT));
}

bool has_f16c() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const unsigned osxsave = 1u << 27, avx = 1u << 28, f16c = 1u << 29;
  return (c & (osxsave | avx | f16c)) == (osxsave | avx | f16c);
}

TEST(F16, MatchesTheProcessorConversion) {
  if (!has_f16c()) GTEST_SKIP() << "no F16C on this processor";
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; ++i) {
    // Concentrate on the binary16 range so that rounding is exercised.
    uint32_t bits = rng();
    if (i % 2) bits = (bits & 0x807FFFFFu) | ((100u + rng() % 50) << 23);
    const float f = std::bit_cast<float>(bits);
    if (std::isnan(f)) continue;
    ASSERT_EQ(f16(f).to_bits(), hardware_f16(f)) << std::hex << bits;
  }
}
#endif

TEST(BF16, RoundsToNearestEven) {
  struct Case {
    uint32_t in;
    uint16_t bits;
  };
  const Case cases[] = {
      {0x3F800000, 0x3F80},                        // 1.0
      {0x3F808000, 0x3F80},                        // halfway, even below
      {0x3F818000, 0x3F82},                        // halfway, even above
      {0x3F808001, 0x3F81},                        // above halfway
      {0x3F807FFF, 0x3F80}, {0x7F7FFFFF, 0x7F80},  // the largest f32 rounds to infinity
      {0x7F800000, 0x7F80}, {0xFF800000, 0xFF80}, {0x80000000, 0x8000}, {0x00000001, 0x0000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(bf16(std::bit_cast<float>(c.in)).to_bits(), c.bits);
  }
  for (uint32_t b = 0; b <= 0xFFFF; ++b) {
    const bf16 h = bf16::from_bits(static_cast<uint16_t>(b));
    if (h.is_nan()) continue;
    ASSERT_EQ(bf16(h.to_f32()).to_bits(), b);
  }
  EXPECT_EQ(bf16(3.140625f).to_f32(), 3.140625f);
}

}  // namespace
