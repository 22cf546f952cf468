/*
 * Converts between UTF-8, UTF-16, Windows-1252 and code points, and adds trimming, hex and decimal
 * helpers. The UTF-8 work rests on two functions: next_code_point reads one character and moves
 * the position, and append_utf8 writes one. Malformed UTF-8 reads as U+FFFD while moving on by a
 * single byte, and the validity check and the trimming both rely on how far the position moved.
 */
#include "mangou/common/text.h"

#include <unicode/uchar.h>

namespace mangou::common {

void append_utf8(std::string& out, char32_t cp) {
  // Replacing surrogates and values above U+10FFFF first means that what is appended is
  // well-formed UTF-8.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Needs `pos` to be below the size of `s`. Each failure moves on by one byte only, so loops make
// progress and a good character after a broken lead is not lost.
char32_t next_code_point(std::string_view s, size_t& pos) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(pos);
  if (c < 0x80) {
    ++pos;
    return c;
  }
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    ++pos;
    return 0xFFFD;
  }
  // A sequence cut off by the end fails byte by byte: a final E2 82 reads as two U+FFFD.
  if (pos + len > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (size_t i = 1; i < len; ++i) {
    uint8_t cc = b(pos + i);
    if ((cc & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // `min` refuses overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return cp;
}

bool is_valid_utf8(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t before = pos;
    char32_t cp = next_code_point(s, pos);
    // A genuine U+FFFD in the text takes three bytes, so an advance of one is what marks an error.
    if (cp == 0xFFFD && pos == before + 1 && static_cast<uint8_t>(s[before]) >= 0x80) return false;
  }
  return true;
}

std::string utf8_lossy(std::span<const uint8_t> bytes) {
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) append_utf8(out, next_code_point(s, pos));
  return out;
}

void append_utf16(std::string& out, std::span<const uint16_t> units, LoneSurrogate lone) {
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    // The bounds test comes before the look at the next unit, so a lead surrogate at the very end
    // counts as lone.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // With any other setting the lone surrogate is dropped without a trace.
      if (lone == LoneSurrogate::Replace) append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
}

// Checks all units before building the string, so the Replace option passed below never takes
// effect. Empty input gives an empty string, not nullopt.
std::optional<std::string> decode_utf16_strict(std::span<const uint16_t> units) {
  for (size_t i = 0; i < units.size(); ++i) {
    uint16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
  }
  std::string out;
  out.reserve(units.size());
  append_utf16(out, units, LoneSurrogate::Replace);
  return out;
}

std::vector<uint16_t> utf16le_units(std::span<const uint8_t> bytes) {
  // Halving rounds down, so an odd last byte is ignored.
  std::vector<uint16_t> units(bytes.size() / 2);
  for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return units;
}

namespace {
// Windows-1252 0x80..0x9F; 0 marks the bytes the code page leaves undefined.
constexpr char16_t kCp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
}  // namespace

char32_t windows_1252_char(uint8_t b) {
  if (b < 0x80 || b >= 0xA0) return b;
  char16_t c = kCp1252High[b - 0x80];
  // An undefined byte stands for itself: 0x81 gives U+0081.
  return c ? c : b;
}

char32_t word_8bit_char(uint8_t b) {
  // Both curly double quotes become the straight one, ahead of the table that would keep them
  // curly.
  if (b == 0x93 || b == 0x94) return U'"';
  return windows_1252_char(b);
}

void append_word_8bit(std::string& out, std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) append_utf8(out, word_8bit_char(b));
}

bool is_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

bool is_alphanumeric(char32_t cp) {
  auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::string_view trim_end_white_space(std::string_view s) {
  // Walk backwards one code point at a time; only the tail is looked at.
  size_t end = s.size();
  while (end > 0) {
    // Steps back over at most three continuation bytes to a possible lead, as four bytes is the
    // longest sequence.
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    size_t pos = start;
    char32_t cp = next_code_point(s, pos);
    // If decoding doesn't stop exactly at `end`, the tail is malformed and counts as text to keep.
    if (pos != end || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_white_space(std::string_view s) {
  size_t pos = 0;
  // Stays at the end when nothing but white space is found, which makes the result empty.
  size_t start = s.size();
  while (pos < s.size()) {
    size_t before = pos;
    char32_t cp = next_code_point(s, pos);
    if (!is_white_space(cp)) {
      start = before;
      break;
    }
  }
  return trim_end_white_space(s.substr(start));
}

void hex_encode(std::span<const uint8_t> bytes, std::string& out, bool lower_case) {
  const char* digits = lower_case ? "0123456789abcdef" : "0123456789ABCDEF";
  // Output is appended to what `out` already holds, two digits a byte.
  out.reserve(out.size() + bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
}

// Accepts one leading plus sign. A lone "+", an empty string, a minus sign or a space gives
// nullopt.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view v) {
  if (v.starts_with("+")) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With n =
    // 1844674407370955161 the digit 5 still fits and gives UINT64_MAX, while 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace mangou::common
