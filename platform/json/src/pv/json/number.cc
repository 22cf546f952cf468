/*
 * Formats floating-point numbers as decimal text. Both public forms settle non-finite values, the
 * sign and zero first, then let decompose split the magnitude into digits and a decimal exponent,
 * and place the point by comparing that exponent with the digit count.
 */
#include "pv/json/number.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace pv::json {
namespace {

// Shortest digits of a finite non-zero magnitude, and kk such that the value
// is 0.DIGITS x 10^kk.
struct Decimal {
  std::string digits;
  int kk = 0;
};

// With no precision given, std::to_chars yields the shortest digits that read back to the same F,
// so float and double need their own instantiation. 1234.5 becomes "1.2345e+03", hence digits
// "12345" and kk 4.
template <class F>
Decimal decompose(F v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  Decimal d;
  size_t e = s.find('e');
  for (size_t i = 0; i < e; ++i)
    if (s[i] >= '0' && s[i] <= '9') d.digits.push_back(s[i]);
  int exp = std::atoi(s.c_str() + e + 1);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // The scientific form has one digit before the point and 0.DIGITS has none, so the exponent
  // rises by one.
  d.kk = exp + 1;
  return d;
}

template <class F>
std::string format_json_impl(F v, int max_plain) {
  if (!std::isfinite(v)) return "null";
  std::string out;
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) return out + "0.0";
  Decimal d = decompose(std::fabs(v));
  int length = static_cast<int>(d.digits.size());
  int kk = d.kk;
  int k = kk - length;
  // A whole number short enough for plain notation: 100 has digits "1" and kk 3, so k = 2 zeros
  // follow.
  if (k >= 0 && kk <= max_plain) {
    out += d.digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_plain) {
    out += d.digits.substr(0, static_cast<size_t>(kk));
    out.push_back('.');
    out += d.digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.0001 has digits "1" and kk -3, which puts three zeros after the point; 1e-6 has kk -5 and
    // takes the exponent form.
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += d.digits;
  } else {
    out.push_back(d.digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += d.digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

std::string format_json(double v) { return format_json_impl(v, 16); }
std::string format_json(float v) { return format_json_impl(v, 13); }

std::string format_plain(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) return out + "0.0";
  Decimal d = decompose(std::fabs(v));
  int length = static_cast<int>(d.digits.size());
  int kk = d.kk;
  if (kk >= length) {
    out += d.digits;
    out.append(static_cast<size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0) {
    out += d.digits.substr(0, static_cast<size_t>(kk));
    out.push_back('.');
    out += d.digits.substr(static_cast<size_t>(kk));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += d.digits;
  }
  return out;
}

}  // namespace pv::json
