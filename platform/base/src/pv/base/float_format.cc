/*
 * Formats floats as text in the Debug, Display, Toml and Json styles. A finite number is first
 * reduced to its shortest round-trip digits and the position of the decimal point; append_float
 * then picks plain or exponent notation by style and magnitude. NaN and infinity are settled
 * before that step, as they have no digits.
 */
#include "pv/base/float_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace pv {

namespace {

// Splits the scientific form "d.ddde±x" that to_chars gives for the shortest
// round trip into digits and point.
template <class F>
DecimalDigits shortest_digits(F v) {
  // The value equals 0.DIGITS times 10^point: 1234.5 arrives as 1.2345e+03 and gives "12345" with
  // point 4, while 0.001 gives "1" with point -2.
  DecimalDigits d;
  // signbit also catches -0.0, which v < 0 would miss.
  d.negative = std::signbit(v);
  if (v == 0) {
    d.digits = "0";
    d.point = 1;
    return d;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = s.find('e');
  for (size_t i = 0; i < e; ++i) {
    if (s[i] != '.') d.digits.push_back(s[i]);
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  int exp10 = 0;
  std::string_view ex = s.substr(e + 1);
  bool neg_exp = false;
  // The sign is taken off by hand because from_chars does not accept a leading '+'.
  if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) {
    neg_exp = ex[0] == '-';
    ex.remove_prefix(1);
  }
  std::from_chars(ex.data(), ex.data() + ex.size(), exp10);
  d.point = (neg_exp ? -exp10 : exp10) + 1;
  return d;
}

// Digits "15" give 0.015 at point -1, 1.5 at point 1 and 1500 at point 4; only the last kind, a
// whole number, can take the ".0".
void append_plain(std::string& out, const DecimalDigits& d, bool whole_suffix) {
  const std::string& g = d.digits;
  const int len = static_cast<int>(g.size());
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += g;
  } else if (d.point < len) {
    out.append(g, 0, static_cast<size_t>(d.point));
    out.push_back('.');
    out.append(g, static_cast<size_t>(d.point), std::string::npos);
  } else {
    out += g;
    out.append(static_cast<size_t>(d.point - len), '0');
    if (whole_suffix) out += ".0";
  }
}

void append_exponent(std::string& out, const DecimalDigits& d) {
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1, std::string::npos);
  }
  out.push_back('e');
  // One digit stands before the point here, hence the - 1: "15" with point -6 becomes 1.5e-7.
  out += std::to_string(d.point - 1);
}

template <class F>
void append_float(std::string& out, F v, FloatStyle style, int json_plain_limit) {
  if (std::isnan(v)) {
    switch (style) {
      case FloatStyle::Json:
        out += "null";
        return;
      case FloatStyle::Toml:
        out += "nan";
        return;
      default:
        out += "NaN";
        return;
    }
  }
  if (std::isinf(v)) {
    if (style == FloatStyle::Json) {
      out += "null";
      return;
    }
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  DecimalDigits d = shortest_digits(v);
  if (d.negative) out.push_back('-');
  switch (style) {
    case FloatStyle::Debug: {
      F a = std::fabs(v);
      // Zero is excluded since it lies below 1e-4 and would otherwise print as 0e0 instead of 0.0.
      if (a != 0 && (a < static_cast<F>(1e-4) || a >= static_cast<F>(1e16))) {
        append_exponent(out, d);
      } else {
        append_plain(out, d, true);
      }
      return;
    }
    case FloatStyle::Display:
      append_plain(out, d, false);
      return;
    case FloatStyle::Toml:
      append_plain(out, d, true);
      return;
    case FloatStyle::Json:
      // At the low end 1e-6 (point -5) stays plain and 1e-7 (point -6) takes the exponent.
      if (d.point > -6 && d.point <= json_plain_limit) {
        append_plain(out, d, true);
      } else {
        append_exponent(out, d);
      }
      return;
  }
}

}  // namespace

DecimalDigits shortest_digits_f64(double v) { return shortest_digits(v); }
DecimalDigits shortest_digits_f32(float v) { return shortest_digits(v); }

// With these limits on point, Json writes 1e20 in full and 1e21 with an exponent for f64; for f32
// the change falls between 1e12 and 1e13.
void append_f64(std::string& out, double v, FloatStyle style) { append_float(out, v, style, 21); }
void append_f32(std::string& out, float v, FloatStyle style) { append_float(out, v, style, 13); }

}  // namespace pv
