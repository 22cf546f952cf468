// Strict decimal parsers: the whole text must be the number, with no blanks,
// no separators and no prefix. A leading '+' is refused unless the options
// allow it; '-' is accepted only for signed targets and floats.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "pv/base/result.h"

namespace pv {

struct ParseOptions {
  bool allow_plus = false;  // accept one leading '+'
};

enum class ParseIntErrorKind {
  Empty,         // "cannot parse integer from empty string"
  InvalidDigit,  // "invalid digit found in string"
  PosOverflow,   // "number too large to fit in target type"
  NegOverflow,   // "number too small to fit in target type"
  Zero,          // "number would be zero for non-zero type"
};

struct ParseIntError {
  ParseIntErrorKind kind;
  std::string display() const;
  friend bool operator==(const ParseIntError&, const ParseIntError&) = default;
};

enum class ParseFloatErrorKind {
  Empty,    // "cannot parse float from empty string"
  Invalid,  // "invalid float literal"
};

struct ParseFloatError {
  ParseFloatErrorKind kind;
  std::string display() const;
  friend bool operator==(const ParseFloatError&, const ParseFloatError&) = default;
};

namespace detail {
Result<uint64_t, ParseIntError> parse_unsigned_digits(std::string_view digits, uint64_t max);
Result<int64_t, ParseIntError> parse_signed_digits(std::string_view digits, bool negative, int64_t min, int64_t max);
}  // namespace detail

// Decimal integer of type I (any standard integer type but bool and char).
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> &&
         !std::is_same_v<I, char>) Result<I, ParseIntError> parse_int(std::string_view s, ParseOptions opts = {}) {
  if (s.empty()) return Err(ParseIntError{ParseIntErrorKind::Empty});
  bool negative = false;
  std::string_view digits = s;
  if (s[0] == '+' || s[0] == '-') {
    // A lone sign is an invalid digit, as is '-' before an unsigned number
    // and '+' where it is not allowed.
    if (s.size() == 1) return Err(ParseIntError{ParseIntErrorKind::InvalidDigit});
    if (s[0] == '+' && !opts.allow_plus) return Err(ParseIntError{ParseIntErrorKind::InvalidDigit});
    if (s[0] == '-' && !std::is_signed_v<I>) return Err(ParseIntError{ParseIntErrorKind::InvalidDigit});
    negative = s[0] == '-';
    digits.remove_prefix(1);
  }
  if constexpr (std::is_signed_v<I>) {
    auto r =
        detail::parse_signed_digits(digits, negative, std::numeric_limits<I>::min(), std::numeric_limits<I>::max());
    if (!r) return Err(r.error());
    return static_cast<I>(*r);
  } else {
    auto r = detail::parse_unsigned_digits(digits, std::numeric_limits<I>::max());
    if (!r) return Err(r.error());
    return static_cast<I>(*r);
  }
}

inline Result<int8_t, ParseIntError> parse_i8(std::string_view s, ParseOptions o = {}) {
  return parse_int<int8_t>(s, o);
}
inline Result<int16_t, ParseIntError> parse_i16(std::string_view s, ParseOptions o = {}) {
  return parse_int<int16_t>(s, o);
}
inline Result<int32_t, ParseIntError> parse_i32(std::string_view s, ParseOptions o = {}) {
  return parse_int<int32_t>(s, o);
}
inline Result<int64_t, ParseIntError> parse_i64(std::string_view s, ParseOptions o = {}) {
  return parse_int<int64_t>(s, o);
}
inline Result<uint8_t, ParseIntError> parse_u8(std::string_view s, ParseOptions o = {}) {
  return parse_int<uint8_t>(s, o);
}
inline Result<uint16_t, ParseIntError> parse_u16(std::string_view s, ParseOptions o = {}) {
  return parse_int<uint16_t>(s, o);
}
inline Result<uint32_t, ParseIntError> parse_u32(std::string_view s, ParseOptions o = {}) {
  return parse_int<uint32_t>(s, o);
}
inline Result<uint64_t, ParseIntError> parse_u64(std::string_view s, ParseOptions o = {}) {
  return parse_int<uint64_t>(s, o);
}

// A positive integer: 0 fails with the Zero kind after a successful parse.
template <class I>
Result<I, ParseIntError> parse_nonzero(std::string_view s, ParseOptions opts = {}) {
  auto r = parse_int<I>(s, opts);
  if (r && *r == 0) return Err(ParseIntError{ParseIntErrorKind::Zero});
  return r;
}

// Decimal floating-point number: optional sign, digits with an optional '.'
// (at least one digit on either side), an optional exponent 'e'/'E' with
// optional sign; or "inf", "infinity", "nan" in any case. A value beyond the
// range becomes an infinity, one below it zero, as correct rounding gives.
Result<double, ParseFloatError> parse_f64(std::string_view s, ParseOptions opts = {});
Result<float, ParseFloatError> parse_f32(std::string_view s, ParseOptions opts = {});

}  // namespace pv
