// Shortest round-trip text of floating-point numbers.
#pragma once

#include <string>

namespace pv::json {

// The JSON form: the shortest digits that read back to the same value, in
// plain notation for moderate magnitudes ("0.7", "1.0", "1234.5", "0.0001")
// and exponent notation otherwise ("1e20", "1.5e-7"). A float uses the
// shortest digits of the float itself (0.7f gives "0.7"). Not finite: "null".
std::string format_json(double v);
std::string format_json(float v);

// Plain decimal notation, never an exponent, with ".0" after a whole number
// ("0.699999988079071", "1.0", "100000000000000000000.0"). Not finite:
// "nan", "inf", "-inf".
std::string format_plain(double v);

}  // namespace pv::json
