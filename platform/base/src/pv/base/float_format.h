// Shortest round-trip printing of f32 and f64 values.
//
// Every style prints the fewest significant digits that read back to the same
// value of the same width (an f32 is printed as an f32: 0.7f gives "0.7").
// The styles differ only in layout:
//
//   Debug    record-style forms: "1.0", "0.1", "1e-7", "1.5e16", "NaN", "inf",
//            "-inf"; exponent form when the magnitude is below 1e-4 or at
//            least 1e16, a ".0" on whole numbers otherwise.
//   Display  plain decimal, never an exponent, no ".0" on whole numbers:
//            "1", "0.1", "0.0000001"; "NaN", "inf", "-inf".
//   Json     "1.0", "0.1", "1e-7", "1e21"; plain decimal for magnitudes in
//            [1e-6, 1e21) (f32: [1e-6, 1e13)), exponent form outside;
//            non-finite values are "null".
//   Toml     plain decimal with ".0" on whole numbers: "1.0", "0.25",
//            "0.0000001"; "nan", "inf", "-inf".
//
// Configuration files keep single-precision settings but write them widened
// to double precision: format_f32_widened(0.7f, FloatStyle::Toml) is
// "0.699999988079071".
#pragma once

#include <string>
#include <string_view>

namespace pv {

enum class FloatStyle { Debug, Display, Json, Toml };

void append_f64(std::string& out, double v, FloatStyle style = FloatStyle::Debug);
void append_f32(std::string& out, float v, FloatStyle style = FloatStyle::Debug);

inline std::string format_f64(double v, FloatStyle style = FloatStyle::Debug) {
  std::string s;
  append_f64(s, v, style);
  return s;
}
inline std::string format_f32(float v, FloatStyle style = FloatStyle::Debug) {
  std::string s;
  append_f32(s, v, style);
  return s;
}
// The f32 value widened to f64, printed in the shortest f64 form.
inline std::string format_f32_widened(float v, FloatStyle style = FloatStyle::Toml) {
  return format_f64(static_cast<double>(v), style);
}

// The shortest decimal digits of a finite value: value = 0.digits * 10^point
// (digits without leading or trailing zeros, "0" for zero with point 1).
struct DecimalDigits {
  bool negative = false;
  std::string digits;
  int point = 0;
};
DecimalDigits shortest_digits_f64(double v);
DecimalDigits shortest_digits_f32(float v);

}  // namespace pv
