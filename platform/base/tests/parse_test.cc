/*
 * Checks the text-to-number parsers against tables of accepted and refused input, for integers of
 * several widths and for f32 and f64. The integer tables go through outcome(), which folds a value
 * or an error into one string, so a single table cell can expect either. The float tests compare
 * values exactly, and use signbit and isnan where == cannot tell the results apart.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "pv/base/parse.h"

namespace {

using pv::ParseIntErrorKind;
using pv::ParseOptions;

constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kDigit = "invalid digit found in string";
constexpr const char* kLarge = "number too large to fit in target type";
constexpr const char* kSmall = "number too small to fit in target type";

// Gives the value in decimal, or the error's display text on failure. std::to_string promotes the
// 8-bit types to int, so a uint8_t of 7 yields "7" and not a control character.
template <class I>
std::string outcome(std::string_view s, ParseOptions o = {}) {
  auto r = pv::parse_int<I>(s, o);
  if (!r) return r.error().display();
  return std::to_string(*r);
}

TEST(ParseInt, WidthsSignsAndErrors) {
  struct Case {
    const char* text;
    std::string u8, i8, u32, i64, u64;
  };
  // Several rows sit on either side of a limit, such as 127 and 128 for i8. For the unsigned types
  // a leading minus is an invalid digit, not a value too small, so even "-0" fails there while the
  // signed types read it as 0.
  const Case cases[] = {
      {"0", "0", "0", "0", "0", "0"},
      {"007", "7", "7", "7", "7", "7"},
      {"255", "255", kLarge, "255", "255", "255"},
      {"256", kLarge, kLarge, "256", "256", "256"},
      {"127", "127", "127", "127", "127", "127"},
      {"128", "128", kLarge, "128", "128", "128"},
      {"-128", kDigit, "-128", kDigit, "-128", kDigit},
      {"-129", kDigit, kSmall, kDigit, "-129", kDigit},
      {"-0", kDigit, "0", kDigit, "0", kDigit},
      {"4294967295", kLarge, kLarge, "4294967295", "4294967295", "4294967295"},
      {"4294967296", kLarge, kLarge, kLarge, "4294967296", "4294967296"},
      {"9223372036854775807", kLarge, kLarge, kLarge, "9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", kDigit, kSmall, kDigit, "-9223372036854775808", kDigit},
      {"-9223372036854775809", kDigit, kSmall, kDigit, kSmall, kDigit},
      {"18446744073709551615", kLarge, kLarge, kLarge, kLarge, "18446744073709551615"},
      {"18446744073709551616", kLarge, kLarge, kLarge, kLarge, kLarge},
      {"", kEmpty, kEmpty, kEmpty, kEmpty, kEmpty},
      {"-", kDigit, kDigit, kDigit, kDigit, kDigit},
      {"+", kDigit, kDigit, kDigit, kDigit, kDigit},
      {"+5", kDigit, kDigit, kDigit, kDigit, kDigit},
      {" 5", kDigit, kDigit, kDigit, kDigit, kDigit},
      {"5 ", kDigit, kDigit, kDigit, kDigit, kDigit},
      {"1_000", kDigit, kDigit, kDigit, kDigit, kDigit},
      {"0x10", kDigit, kDigit, kDigit, kDigit, kDigit},
      {"2K", kDigit, kDigit, kDigit, kDigit, kDigit},
      {"--1", kDigit, kDigit, kDigit, kDigit, kDigit},
      {"1.0", kDigit, kDigit, kDigit, kDigit, kDigit},
      {"\xD9\xA3", kDigit, kDigit, kDigit, kDigit, kDigit},  // a non-ASCII digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<uint8_t>(c.text), c.u8);
    EXPECT_EQ(outcome<int8_t>(c.text), c.i8);
    EXPECT_EQ(outcome<uint32_t>(c.text), c.u32);
    EXPECT_EQ(outcome<int64_t>(c.text), c.i64);
    EXPECT_EQ(outcome<uint64_t>(c.text), c.u64);
  }
}

TEST(ParseInt, PlusOnlyWhenAllowedAndFirstFaultWins) {
  const ParseOptions plus{.allow_plus = true};
  EXPECT_EQ(outcome<uint32_t>("+42", plus), "42");
  EXPECT_EQ(outcome<int16_t>("+32767", plus), "32767");
  // The accepted plus does not shift the range: 32768 is one above the int16_t maximum of 32767.
  EXPECT_EQ(outcome<int16_t>("+32768", plus), kLarge);
  // A sign with nothing after it counts as an invalid digit, not as empty input.
  EXPECT_EQ(outcome<uint32_t>("+", plus), kDigit);
  EXPECT_EQ(outcome<uint32_t>("++1", plus), kDigit);
  EXPECT_EQ(outcome<uint32_t>("+-1", plus), kDigit);
  // Left to right: a bad character before the overflow is an invalid digit,
  // after it the overflow is reported.
  EXPECT_EQ(outcome<uint8_t>("2x99"), kDigit);
  // The running value goes 2, 29, 299 and passes 255 before the x is reached.
  EXPECT_EQ(outcome<uint8_t>("2999x"), kLarge);
  EXPECT_EQ(pv::parse_u32("12").value(), 12u);
  EXPECT_EQ(pv::parse_i32("-12").value(), -12);
}

TEST(ParseInt, NonZero) {
  EXPECT_EQ(pv::parse_nonzero<uint32_t>("0").error().display(), "number would be zero for non-zero type");
  // Zero is judged by value, so extra leading zeros do not hide it.
  EXPECT_EQ(pv::parse_nonzero<uint32_t>("000").error().kind, ParseIntErrorKind::Zero);
  EXPECT_EQ(pv::parse_nonzero<uint32_t>("3").value(), 3u);
  EXPECT_EQ(pv::parse_nonzero<uint32_t>("").error().kind, ParseIntErrorKind::Empty);
}

TEST(ParseFloat, AcceptedForms) {
  struct Case {
    const char* text;
    double v;
  };
  // Magnitudes out of range are not errors: 1e400 becomes infinity and 1e-400 becomes zero. The
  // last row is the smallest positive subnormal double.
  const Case cases[] = {
      {"0", 0.0},
      {"1", 1.0},
      {"-1.5", -1.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"1E3", 1000.0},
      {"1e+3", 1000.0},
      {"2.5e-3", 0.0025},
      {"007.25", 7.25},
      {"0.1", 0.1},
      {"1e400", INFINITY},
      {"-1e400", -INFINITY},
      {"1e-400", 0.0},
      {"inf", INFINITY},
      {"Infinity", INFINITY},
      {"-INF", -INFINITY},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},

  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = pv::parse_f64(c.text);
    // Must be an ASSERT, since the next line dereferences r.
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, c.v);
  }
  // The largest double written out in full, and one digit longer.
  const std::string max_digits = "17976931348623157" + std::string(292, '0');
  // 17 digits and 292 zeros make 309 digits, so the value is 1.7976931348623157e308. One more zero
  // multiplies it by ten and overflows.
  EXPECT_EQ(pv::parse_f64(max_digits).value(), 1.7976931348623157e308);
  EXPECT_EQ(pv::parse_f64(max_digits + "0").value(), INFINITY);
  EXPECT_EQ(pv::parse_f64("0." + std::string(400, '0') + "1").value(), 0.0);
  // -0.0 == 0.0 holds, so a lost sign would show only through signbit.
  EXPECT_TRUE(std::signbit(pv::parse_f64("-0").value()));
  EXPECT_TRUE(std::signbit(pv::parse_f64("-1e-400").value()));
  EXPECT_TRUE(std::isnan(pv::parse_f64("NaN").value()));
  EXPECT_TRUE(std::isnan(pv::parse_f64("-nan").value()));
  EXPECT_EQ(pv::parse_f32("0.7").value(), 0.7f);
  // 1e39 fits a double but lies above the float maximum of about 3.4e38.
  EXPECT_EQ(pv::parse_f32("1e39").value(), INFINITY);
  EXPECT_EQ(pv::parse_f32("+0.5", {.allow_plus = true}).value(), 0.5f);
}

TEST(ParseFloat, Rejected) {
  EXPECT_EQ(pv::parse_f64("").error().display(), "cannot parse float from empty string");
  // The whole text has to match: digits are required in the mantissa and after an exponent mark,
  // and trailing characters fail. Forms that strtod would take, such as "0x1p3", are refused too.
  for (const char* bad : {"+1", "-", ".", "e5", "1e", "1e+", "1.2.3", " 1", "1 ", "0x1p3", "nan(1)", "infinit", "--1",
                          "-+1", "1,5", "1f", "in", "+inf"}) {
    SCOPED_TRACE(bad);
    auto r = pv::parse_f64(bad);
    ASSERT_FALSE(r.has_value()) << *r;
    EXPECT_EQ(r.error().display(), "invalid float literal");
    EXPECT_FALSE(pv::parse_f32(bad).has_value());
  }
}

}  // namespace
