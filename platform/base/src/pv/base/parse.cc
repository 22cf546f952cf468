/*
 * Parses decimal numbers strictly and words the parse errors. The integer helpers take digits
 * whose sign the caller has already stripped, and test the bound before each step so that the
 * accumulator cannot overflow. Floats take two stages: a scan settles the grammar and estimates
 * the size, then std::from_chars computes the rounded value. The estimate matters only when
 * from_chars reports a value out of range.
 */
#include "pv/base/parse.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace pv {

std::string ParseIntError::display() const {
  switch (kind) {
    case ParseIntErrorKind::Empty:
      return "cannot parse integer from empty string";
    case ParseIntErrorKind::InvalidDigit:
      return "invalid digit found in string";
    case ParseIntErrorKind::PosOverflow:
      return "number too large to fit in target type";
    case ParseIntErrorKind::NegOverflow:
      return "number too small to fit in target type";
    case ParseIntErrorKind::Zero:
      return "number would be zero for non-zero type";
  }
  return "invalid integer";
}

std::string ParseFloatError::display() const {
  return kind == ParseFloatErrorKind::Empty ? "cannot parse float from empty string" : "invalid float literal";
}

namespace detail {

// Empty input yields 0 here, so the caller has to refuse empty text and lone signs first.
Result<uint64_t, ParseIntError> parse_unsigned_digits(std::string_view digits, uint64_t max) {
  // Left to right, reporting the first fault met: "1x" is an invalid digit,
  // while a run of digits that overflows before a bad character is an
  // overflow.
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Err(ParseIntError{ParseIntErrorKind::InvalidDigit});
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d against max without computing it. With max 255 and v 25, digit 5 passes
    // because 250 / 10 is 25; digit 6 fails because 249 / 10 is 24.
    if (v > (max - d) / 10) return Err(ParseIntError{ParseIntErrorKind::PosOverflow});
    v = v * 10 + d;
  }
  return v;
}

Result<int64_t, ParseIntError> parse_signed_digits(std::string_view digits, bool negative, int64_t min, int64_t max) {
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Err(ParseIntError{ParseIntErrorKind::InvalidDigit});
    const int64_t d = c - '0';
    if (negative) {
      // Negative numbers are built downwards, since the magnitude of min does not fit in the
      // positive range. Division truncates towards zero, which rounds this bound up: with min -128
      // and v -12, digit 8 gives -120 / 10 = -12 and passes, digit 9 gives -119 / 10 = -11 and
      // fails.
      if (v < (min + d) / 10) return Err(ParseIntError{ParseIntErrorKind::NegOverflow});
      v = v * 10 - d;
    } else {
      if (v > (max - d) / 10) return Err(ParseIntError{ParseIntErrorKind::PosOverflow});
      v = v * 10 + d;
    }
  }
  return v;
}

}  // namespace detail

namespace {

// Folds ASCII capitals in a only, so b must be given in lower case. The locale plays no part.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the decimal grammar and estimates the decimal magnitude of a
// non-zero value (the power of ten of its leading digit, plus one).
// Returns false when the text is not a decimal literal.
bool scan_decimal(std::string_view s, bool* all_zero, long long* magnitude) {
  size_t i = 0;
  const size_t n = s.size();
  size_t int_digits = 0, frac_digits = 0;
  long long lead = 0;  // magnitude of the first non-zero digit
  bool seen_nonzero = false;
  while (i < n && is_digit(s[i])) {
    if (s[i] != '0' && !seen_nonzero) seen_nonzero = true;
    if (seen_nonzero) ++lead;
    ++int_digits;
    ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && is_digit(s[i])) {
      if (!seen_nonzero) {
        if (s[i] != '0') {
          seen_nonzero = true;
        } else {
          // Each zero between the point and the first non-zero digit lowers the magnitude by one:
          // "0.05" ends with lead -1, while "123" ends with 3.
          --lead;
        }
      }
      ++frac_digits;
      ++i;
    }
  }
  // Refuses a lone "." but lets "5." and ".5" through.
  if (int_digits + frac_digits == 0) return false;
  long long exp = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
      neg = s[i] == '-';
      ++i;
    }
    if (i == n) return false;
    while (i < n && is_digit(s[i])) {
      // Past a billion further digits are consumed but not added, which keeps exp within long long
      // however long the exponent is.
      if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
      ++i;
    }
    if (neg) exp = -exp;
  }
  if (i != n) return false;
  *all_zero = !seen_nonzero;
  *magnitude = lead + exp;
  return true;
}

template <class F>
Result<F, ParseFloatError> parse_float(std::string_view s, ParseOptions opts) {
  if (s.empty()) return Err(ParseFloatError{ParseFloatErrorKind::Empty});
  bool negative = false;
  std::string_view body = s;
  if (s[0] == '+' || s[0] == '-') {
    if (s[0] == '+' && !opts.allow_plus) return Err(ParseFloatError{ParseFloatErrorKind::Invalid});
    negative = s[0] == '-';
    body.remove_prefix(1);
  }
  F v;
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    v = std::numeric_limits<F>::infinity();
  } else if (iequals(body, "nan")) {
    v = std::numeric_limits<F>::quiet_NaN();
  } else {
    bool all_zero = false;
    long long magnitude = 0;
    // The sign is already gone and the scan accepts none before the digits, so "-" and "--1" both
    // fail here.
    if (!scan_decimal(body, &all_zero, &magnitude)) return Err(ParseFloatError{ParseFloatErrorKind::Invalid});
    auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars leaves v unset and does not say which end was passed. "1e400" has magnitude 401
      // and becomes infinity; "1e-400" has -399 and becomes zero.
      v = magnitude > 0 ? std::numeric_limits<F>::infinity() : F(0);
    } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
      return Err(ParseFloatError{ParseFloatErrorKind::Invalid});
    }
  }
  // Negating at the end gives "-0" a negative zero and "-inf" its sign.
  return negative ? -v : v;
}

}  // namespace

Result<double, ParseFloatError> parse_f64(std::string_view s, ParseOptions opts) {
  return parse_float<double>(s, opts);
}
Result<float, ParseFloatError> parse_f32(std::string_view s, ParseOptions opts) { return parse_float<float>(s, opts); }

}  // namespace pv
