/*
 * Checks that floats print with the fewest digits that read back as the same value, and that each
 * style chooses its own notation and its own spelling of infinity and NaN. Tables pin known values
 * for f64 and f32. Random bit patterns then go through the formatter and back through the parser,
 * while a separate search with printf supplies the expected digit count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "pv/base/float_format.h"
#include "pv/base/parse.h"

namespace {

using pv::FloatStyle;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A null `display` or `toml` means that style is not compared. Both write large and tiny values
// without an exponent, so 5e-324 would need hundreds of zeros.
struct F64Case {
  double v;
  const char* debug;
  const char* display;
  const char* json;
  const char* toml;
};

TEST(FloatFormat, F64Styles) {
  // Rows sit on both sides of the switch to an exponent: Debug has it at 1e-5 and 1e16, Json only
  // at 1e-7 and 1e21.
  const F64Case cases[] = {
      {0.0, "0.0", "0", "0.0", "0.0"},
      {-0.0, "-0.0", "-0", "-0.0", "-0.0"},
      {1.0, "1.0", "1", "1.0", "1.0"},
      {-2.5, "-2.5", "-2.5", "-2.5", "-2.5"},
      {0.1, "0.1", "0.1", "0.1", "0.1"},
      {0.25, "0.25", "0.25", "0.25", "0.25"},
      {100.0, "100.0", "100", "100.0", "100.0"},
      {1e-4, "0.0001", "0.0001", "0.0001", "0.0001"},
      {1e-5, "1e-5", "0.00001", "0.00001", "0.00001"},
      {1e-6, "1e-6", "0.000001", "0.000001", "0.000001"},
      {1e-7, "1e-7", "0.0000001", "1e-7", "0.0000001"},
      {1.5e-7, "1.5e-7", "0.00000015", "1.5e-7", "0.00000015"},
      {1e15, "1000000000000000.0", "1000000000000000", "1000000000000000.0", "1000000000000000.0"},
      {1e16, "1e16", "10000000000000000", "10000000000000000.0", "10000000000000000.0"},
      {1.5e16, "1.5e16", "15000000000000000", "15000000000000000.0", "15000000000000000.0"},
      {1e21, "1e21", "1000000000000000000000", "1e21", "1000000000000000000000.0"},
      {123456.789, "123456.789", "123456.789", "123456.789", "123456.789"},
      {5e-324, "5e-324", nullptr, "5e-324", nullptr},
      {1.7976931348623157e308, "1.7976931348623157e308", nullptr, "1.7976931348623157e308", nullptr},
      {kInf, "inf", "inf", "null", "inf"},
      {-kInf, "-inf", "-inf", "null", "-inf"},
      {kNaN, "NaN", "NaN", "null", "nan"},
  };
  for (const auto& c : cases) {
    // `debug` is set in all rows, so it can serve as the label.
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(pv::format_f64(c.v, FloatStyle::Debug), c.debug);
    if (c.display) {
      EXPECT_EQ(pv::format_f64(c.v, FloatStyle::Display), c.display);
    }
    EXPECT_EQ(pv::format_f64(c.v, FloatStyle::Json), c.json);
    if (c.toml) {
      EXPECT_EQ(pv::format_f64(c.v, FloatStyle::Toml), c.toml);
    }
  }
}

TEST(FloatFormat, F32PrintsAsF32AndWidened) {
  struct Case {
    float v;
    const char* debug;
    const char* widened_toml;
  };
  // 0.7f is not exactly 0.7. As a double it needs 15 digits, 0.699999988079071, which is what the
  // widened form must show.
  const Case cases[] = {
      {0.7f, "0.7", "0.699999988079071"},
      {0.25f, "0.25", "0.25"},
      {1.0f, "1.0", "1.0"},
      {0.1f, "0.1", "0.10000000149011612"},
      {1e-7f, "1e-7", "0.00000010000000116860974"},
      {3.4028235e38f, "3.4028235e38", "340282346638528860000000000000000000000.0"},
      {1e16f, "1e16", "10000000272564224.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(pv::format_f32(c.v), c.debug);
    EXPECT_EQ(pv::format_f32_widened(c.v), c.widened_toml);
  }
  // The exponent threshold is judged in the value's own width: the f32 next to
  // 1e-4 is below the double 1e-4 but equals the f32 literal.
  EXPECT_EQ(pv::format_f32(1e-4f), "0.0001");
  // An f32 in Json switches to an exponent by 1e13, while an f64 of 1e16 is still written out.
  EXPECT_EQ(pv::format_f32(1e13f, FloatStyle::Json), "1e13");
  EXPECT_EQ(pv::format_f32(1e12f, FloatStyle::Json), "1000000000000.0");
}

// The fewest significant digits with which printf's %e reads back the value.
template <class F>
int minimal_digits(F v) {
  // 17 significant digits identify any finite double, so the search succeeds for the values passed
  // below.
  for (int p = 1; p <= 17; ++p) {
    char buf[64];
    // %e puts one digit before the point, hence p - 1 after it: p = 3 prints 0.25 as 2.50e-01.
    std::snprintf(buf, sizeof buf, "%.*e", p - 1, static_cast<double>(v));
    if constexpr (sizeof(F) == 4) {
      // Must round to float: read as a double, "0.7" would not equal 0.7f and the count would come
      // out too high.
      if (std::strtof(buf, nullptr) == v) return p;
    } else {
      if (std::strtod(buf, nullptr) == v) return p;
    }
  }
  return 17;
}

TEST(FloatFormat, RandomValuesRoundTripWithFewestDigits) {
  // The fixed seed makes a failure repeatable with the same patterns.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double v;
    // Random bits, not random values, spread the test over the whole exponent range.
    std::memcpy(&v, &bits, sizeof v);
    // Infinity and NaN have no digits to count, and NaN would fail the equality check.
    if (!std::isfinite(v)) continue;
    auto d = pv::shortest_digits_f64(v);
    ASSERT_EQ(static_cast<int>(d.digits.size()), minimal_digits(v)) << bits;
    for (FloatStyle s : {FloatStyle::Debug, FloatStyle::Display, FloatStyle::Json, FloatStyle::Toml}) {
      std::string text = pv::format_f64(v, s);
      auto back = pv::parse_f64(text);
      ASSERT_TRUE(back.has_value()) << text;
      ASSERT_EQ(*back, v) << text;
    }
  }
  for (int i = 0; i < 20000; ++i) {
    // Keeps the low 32 bits of the draw as one f32 pattern.
    uint32_t bits = static_cast<uint32_t>(rng());
    float v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    auto d = pv::shortest_digits_f32(v);
    ASSERT_EQ(static_cast<int>(d.digits.size()), minimal_digits(v)) << bits;
    std::string text = pv::format_f32(v);
    auto back = pv::parse_f32(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(*back, v) << text;
  }
}

}  // namespace
