/*
 * Checks, decodes, cuts and writes UTF-8, and converts UTF-16 to it. One routine classifies the
 * bytes at a position as a character, an invalid run or a cut-off character; validation,
 * single-character decoding and lossy decoding all rely on its answer and the length it reports.
 * Bits are assembled into a code point only after that check has passed, so the arithmetic has no
 * checks of its own. In the other direction one encoder writes code points, and the UTF-16
 * conversion goes through it. No state is kept between calls.
 */
#include "pv/base/utf8.h"

#include <fmt/format.h>

namespace pv {

namespace {

// `len` is at least 1 in every outcome, so a loop that advances by it cannot stall.
struct Step {
  size_t len;  // bytes taken: the character, or the invalid subpart
  bool ok;
  bool incomplete;  // the input ended inside a character
};

// Needs `avail` >= 1, because p[0] is read unconditionally. The lead byte sets the number of
// continuation bytes and may narrow the range of the first one.
Step step(const uint8_t* p, size_t avail) {
  const uint8_t b0 = p[0];
  if (b0 < 0x80) return {1, true, false};
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2;
    // E0 80..9F would encode a value below 0x800, which has a shorter form.
    lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2;
    // ED A0 80 would be U+D800, the first surrogate.
    hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3;
    // F0 80..8F would encode a value below 0x10000, which fits in three bytes.
    lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3;
    // F4 8F BF BF is U+10FFFF, so a second byte of 90 is already too high.
    hi = 0x8F;
  } else {
    // Stray continuation bytes, C0 and C1 (only overlong forms) and F5..FF cannot start a
    // character.
    return {1, false, false};
  }
  for (size_t i = 1; i <= need; ++i) {
    // Tested before the read, so nothing past the input is touched. E2 82 at the end gives len 2,
    // incomplete.
    if (i >= avail) return {i, false, true};
    const uint8_t b = p[i];
    const uint8_t l = i == 1 ? lo : 0x80;
    const uint8_t h = i == 1 ? hi : 0xBF;
    // The offending byte is not counted, as it may start a character itself: E2 41 gives len 1 and
    // 41 is examined next.
    if (b < l || b > h) return {i, false, false};
  }
  return {need + 1, true, false};
}

// Takes bytes and length from a successful step(). E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
char32_t decode_valid(const uint8_t* p, size_t len) {
  switch (len) {
    case 1:
      return p[0];
    case 2:
      return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3:
      return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
             (p[3] & 0x3F);
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string Utf8Error::display() const {
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

Result<void, Utf8Error> validate_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    // Runs of ASCII are the common case.
    while (i < n && p[i] < 0x80) ++i;
    if (i == n) break;
    Step s = step(p + i, n - i);
    if (!s.ok) {
      Utf8Error e;
      e.valid_up_to = i;
      if (!s.incomplete) e.error_len = static_cast<uint8_t>(s.len);
      return Err(e);
    }
    i += s.len;
  }
  return {};
}

bool is_utf8_boundary(std::string_view s, size_t pos) {
  if (pos == 0 || pos == s.size()) return true;
  if (pos > s.size()) return false;
  return (static_cast<uint8_t>(s[pos]) & 0xC0) != 0x80;
}

// With the bytes 61 C3 A9 and a limit of 2, index 2 is a continuation byte, so the cut moves back
// to 1.
size_t utf8_floor_boundary(std::string_view s, size_t max_bytes) {
  if (max_bytes >= s.size()) return s.size();
  size_t i = max_bytes;
  // A character is at most 4 bytes; on malformed input stop looking after 3
  // continuation bytes and cut there.
  for (size_t k = 0; k < 3 && i > 0 && !is_utf8_boundary(s, i); ++k) --i;
  return is_utf8_boundary(s, i) ? i : max_bytes;
}

std::optional<Utf8Char> decode_utf8_char(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  Step st = step(p, s.size());
  if (!st.ok) return std::nullopt;
  return Utf8Char{decode_valid(p, st.len), st.len};
}

void append_utf8(std::string& out, char32_t c) {
  // Must come before the length tests: surrogates lie in the three-byte range and would be encoded
  // there.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
    out += kReplacement;
  } else if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    size_t start = i;
    while (i < n && p[i] < 0x80) ++i;
    out.append(bytes.data() + start, i - start);
    if (i == n) break;
    Step s = step(p + i, n - i);
    if (s.ok) {
      out.append(bytes.data() + i, s.len);
    } else {
      // A character cut off by the end of input also lands here; its `len` covers all the bytes
      // left, so it gives one replacement.
      out += kReplacement;
    }
    i += s.len;
  }
  return out;
}

std::string Utf16Error::display() const { return "invalid utf-16: lone surrogate found"; }

Result<std::string, Utf16Error> utf16_to_utf8(std::span<const char16_t> units, LoneSurrogate lone) {
  std::string out;
  out.reserve(units.size());
  const size_t n = units.size();
  for (size_t i = 0; i < n; ++i) {
    const char16_t u = units[i];
    if (u < 0xD800 || u > 0xDFFF) {
      append_utf8(out, u);
      continue;
    }
    // A high unit must come first and a low one directly after. Otherwise only this unit is lone,
    // and the next is judged on its own.
    if (u <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      const char32_t c = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00);
      append_utf8(out, c);
      ++i;
      continue;
    }
    switch (lone) {
      case LoneSurrogate::Replace:
        out += kReplacement;
        break;
      case LoneSurrogate::Drop:
        break;
      case LoneSurrogate::Reject:
        return Err(Utf16Error{i});
    }
  }
  return out;
}

std::vector<char16_t> utf16le_units(std::span<const uint8_t> bytes) {
  std::vector<char16_t> units(bytes.size() / 2);
  for (size_t i = 0; i < units.size(); ++i) units[i] = char16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return units;
}

std::vector<char16_t> utf16be_units(std::span<const uint8_t> bytes) {
  std::vector<char16_t> units(bytes.size() / 2);
  for (size_t i = 0; i < units.size(); ++i) units[i] = char16_t((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  return units;
}

bool is_unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view s) noexcept {
  size_t start = 0;
  while (start < s.size()) {
    auto ch = decode_utf8_char(s.substr(start));
    if (!ch || !is_unicode_white_space(ch->code_point)) break;
    start += ch->length;
  }
  size_t end = s.size();
  while (end > start) {
    size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80 && end - begin < 4) --begin;
    auto ch = decode_utf8_char(s.substr(begin, end - begin));
    // The character must fill the tail exactly. With 20 80 at the end, the walk back finds a space
    // of length 1 for 2 bytes, so trimming stops and the stray 80 stays.
    if (!ch || ch->length != end - begin || !is_unicode_white_space(ch->code_point)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

bool is_unicode_blank(std::string_view s) noexcept { return trim_unicode_white_space(s).empty(); }

}  // namespace pv
