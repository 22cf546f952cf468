// Hex helpers shared by the message tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace proto_test {

// "0a 04 10 64" -> bytes; blanks are ignored.
inline std::vector<uint8_t> hex(const std::string& s) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : s)
    if (c != ' ') digits += c;
  // Pairs form after the blanks are gone, so "0a04" and "0a 04" give the same two bytes.
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes lower-case pairs with single blanks between them, a form hex() reads back; 0x9b becomes
// "9b".
inline std::string to_hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += d[b[i] >> 4];
    out += d[b[i] & 15];
  }
  return out;
}

// Copies by range, so zero bytes stay in the string.
inline std::string str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

}  // namespace proto_test
