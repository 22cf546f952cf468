// UTF-8 helpers: validation with the position of the first bad byte, cuts at
// character boundaries, lossy decoding and UTF-16 conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pv/base/result.h"

namespace pv {

// Where validation stopped. `valid_up_to` bytes from the start are valid
// UTF-8; `error_len` is the length of the invalid sequence that follows
// (1 to 3 bytes), absent when the input ends inside a character that could
// still be completed.
struct Utf8Error {
  size_t valid_up_to = 0;
  std::optional<uint8_t> error_len;

  // "invalid utf-8 sequence of 1 bytes from index 5" or
  // "incomplete utf-8 byte sequence from index 5".
  std::string display() const;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// Checks the bytes against the UTF-8 encoding form: no overlong forms, no
// surrogates, nothing above U+10FFFF.
Result<void, Utf8Error> validate_utf8(std::string_view bytes);
inline Result<void, Utf8Error> validate_utf8(std::span<const uint8_t> bytes) {
  return validate_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
inline bool is_valid_utf8(std::string_view bytes) { return validate_utf8(bytes).has_value(); }

// True when `pos` is 0, the end of `s`, or the index of a byte that does not
// continue a character.
bool is_utf8_boundary(std::string_view s, size_t pos);
// The largest character boundary not above `max_bytes` (at most s.size()).
size_t utf8_floor_boundary(std::string_view s, size_t max_bytes);
// `s` cut to at most `max_bytes` bytes without splitting a character.
inline std::string_view utf8_truncate(std::string_view s, size_t max_bytes) {
  return s.substr(0, utf8_floor_boundary(s, max_bytes));
}

// Decodes one character at the front of `s`. Returns the code point and the
// number of bytes it takes, or nothing when the front is not a valid
// character (or `s` is empty).
struct Utf8Char {
  char32_t code_point;
  size_t length;
};
std::optional<Utf8Char> decode_utf8_char(std::string_view s);

// True for the code points with the Unicode White_Space property (RE2's and
// many libraries' "space" is ASCII only).
bool is_unicode_white_space(char32_t c) noexcept;
// `s` without Unicode white space at both ends (invalid bytes are never removed).
std::string_view trim_unicode_white_space(std::string_view s) noexcept;
// True when `s` is empty or only Unicode white space (invalid bytes are not space).
bool is_unicode_blank(std::string_view s) noexcept;

// Appends the UTF-8 form of a code point; surrogates and values above
// U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// The bytes decoded as UTF-8, every maximal invalid subsequence replaced by
// one U+FFFD.
std::string utf8_lossy(std::string_view bytes);
inline std::string utf8_lossy(std::span<const uint8_t> bytes) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// What UTF-16 decoding does with a surrogate unit that is not part of a pair.
enum class LoneSurrogate {
  Replace,  // becomes U+FFFD
  Drop,     // is left out
  Reject,   // fails the conversion
};

struct Utf16Error {
  size_t unit_index = 0;  // index of the lone surrogate
  // "invalid utf-16: lone surrogate found"
  std::string display() const;
  friend bool operator==(const Utf16Error&, const Utf16Error&) = default;
};

// UTF-16 code units (surrogate pairs joined) to UTF-8.
Result<std::string, Utf16Error> utf16_to_utf8(std::span<const char16_t> units,
                                              LoneSurrogate lone = LoneSurrogate::Replace);
// The code units of little- or big-endian UTF-16 bytes; an odd last byte is
// ignored.
std::vector<char16_t> utf16le_units(std::span<const uint8_t> bytes);
std::vector<char16_t> utf16be_units(std::span<const uint8_t> bytes);

}  // namespace pv
