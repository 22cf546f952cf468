/*
 * Turns bytes in a given character set into UTF-8. decode_charset picks a decoder by set, and the
 * decoder walks the input once, appending to one output string. Sets with one byte per character
 * use a 128-entry table for the high half. The East Asian ones compute a pointer from two or more
 * bytes and look it up in an index, where 0 means no code point. Malformed input does not stop
 * decoding: it becomes U+FFFD, with emit_pair and ends_inside holding the shared rules for bad
 * pairs and cut-off sequences.
 */
#include "mangou/common/charset.h"

#include <algorithm>
#include <iterator>

#include "mangou/common/charset_indexes.h"
#include "pv/base/utf8.h"

namespace mangou::common {

namespace ix = charset_indexes;

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool in(uint8_t b, uint8_t lo, uint8_t hi) { return b >= lo && b <= hi; }

// The code point of `pointer` in a multi-byte index, 0 when it has none.
template <typename T>
char32_t at(const T* index, size_t size, size_t pointer) {
  // An out-of-range pointer gives the same 0 as an empty slot, so callers have a single failure
  // value to test. Entries may be 16 or 32 bits wide, as kBig5 is the latter.
  return pointer < size ? static_cast<char32_t>(index[pointer]) : 0;
}

// Returns null for the Unicode and multi-byte sets, which have no such table. decode_charset must
// therefore give each of those its own case before falling back to this lookup.
const uint16_t* single_byte_table(Charset c) {
  switch (c) {
    case Charset::Ibm866: return ix::kIbm866;
    case Charset::Iso8859_2: return ix::kIso8859_2;
    case Charset::Iso8859_3: return ix::kIso8859_3;
    case Charset::Iso8859_4: return ix::kIso8859_4;
    case Charset::Iso8859_5: return ix::kIso8859_5;
    case Charset::Iso8859_6: return ix::kIso8859_6;
    case Charset::Iso8859_7: return ix::kIso8859_7;
    case Charset::Iso8859_8: return ix::kIso8859_8;
    case Charset::Iso8859_13: return ix::kIso8859_13;
    case Charset::Iso8859_15: return ix::kIso8859_15;
    case Charset::Koi8R: return ix::kKoi8R;
    case Charset::Koi8U: return ix::kKoi8U;
    case Charset::Macintosh: return ix::kMacintosh;
    case Charset::Windows874: return ix::kWindows874;
    case Charset::Windows1250: return ix::kWindows1250;
    case Charset::Windows1251: return ix::kWindows1251;
    case Charset::Windows1252: return ix::kWindows1252;
    case Charset::Windows1253: return ix::kWindows1253;
    case Charset::Windows1254: return ix::kWindows1254;
    case Charset::Windows1255: return ix::kWindows1255;
    case Charset::Windows1256: return ix::kWindows1256;
    case Charset::Windows1257: return ix::kWindows1257;
    case Charset::Windows1258: return ix::kWindows1258;
    default: return nullptr;
  }
}

// Needs a non-null table of 128 entries, as neither is checked here.
void decode_single_byte(const uint16_t* table, std::span<const uint8_t> b, std::string& out) {
  for (uint8_t c : b) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Byte 0x80 reads entry 0 and byte 0xFF entry 127, so the index stays within the table.
      char32_t cp = table[c - 0x80];
      pv::append_utf8(out, cp ? cp : kReplacement);
    }
  }
}

// A lead surrogate is held over to the next round of the loop, since its partner arrives as a
// separate unit.
void decode_utf16(bool big_endian, std::span<const uint8_t> b, std::string& out) {
  std::optional<uint16_t> lead_surrogate;
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) {
    auto unit = big_endian ? static_cast<uint16_t>((b[i] << 8) | b[i + 1])
                           : static_cast<uint16_t>(b[i] | (b[i + 1] << 8));
    if (lead_surrogate) {
      char32_t lead = *lead_surrogate;
      lead_surrogate.reset();
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        pv::append_utf8(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      // The unit after an unpaired lead surrogate is read again on its own.
      pv::append_utf8(out, kReplacement);
    }
    // Reached also by the unit that failed to complete a pair. D800 D800 thus gives one U+FFFD
    // when the second unit is read and another at the end of the input.
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead_surrogate = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      pv::append_utf8(out, kReplacement);
    } else {
      pv::append_utf8(out, unit);
    }
  }
  // A pending lead surrogate, an odd last byte, or both, end in one error.
  if (lead_surrogate || i < b.size()) pv::append_utf8(out, kReplacement);
}

// In the decoders below, an ASCII byte that ends a sequence without completing
// it is read again on its own, as the standard prescribes.

// Emits `cp`, or U+FFFD when it is 0; on U+FFFD an ASCII `trail` at `i` is
// read again.
void emit_pair(std::string& out, char32_t cp, uint8_t trail, size_t& i) {
  if (cp) {
    pv::append_utf8(out, cp);
    return;
  }
  // Stepping back works because the caller's loop then increments `i` and lands on the trail
  // again. In Shift_JIS, 0x81 0x20 gives U+FFFD and then a space. A trail of 0x80 or more is
  // swallowed with its lead under one U+FFFD.
  if (trail < 0x80) --i;
  pv::append_utf8(out, kReplacement);
}

// True when the input ends after position `i` in the middle of a sequence; the
// unfinished sequence is one error.
bool ends_inside(std::span<const uint8_t> b, size_t i, std::string& out) {
  // `i` is the last byte consumed. Callers must leave their loop on true, as the error is already
  // written and the next read would pass the end.
  if (i + 1 < b.size()) return false;
  pv::append_utf8(out, kReplacement);
  return true;
}

void decode_shift_jis(std::span<const uint8_t> b, std::string& out) {
  for (size_t i = 0; i < b.size(); ++i) {
    uint8_t c = b[i];
    // 0x80 maps to U+0080, which takes two bytes in UTF-8, so it can't be pushed as a plain char.
    if (c < 0x80 || c == 0x80) {
      pv::append_utf8(out, c);
    } else if (in(c, 0xA1, 0xDF)) {
      // Half-width katakana in one byte: 0xA1 gives U+FF61 and 0xDF gives U+FF9F.
      pv::append_utf8(out, 0xFF61 - 0xA1 + c);
    } else if (in(c, 0x81, 0x9F) || in(c, 0xE0, 0xFC)) {
      if (ends_inside(b, i, out)) break;
      uint8_t t = b[++i];
      char32_t cp = 0;
      if (in(t, 0x40, 0x7E) || in(t, 0x80, 0xFC)) {
        // Each lead covers 188 trails. The leads skip 0xA0-0xDF and the trails skip 0x7F, so both
        // offsets change past the gap to keep pointers contiguous. For 0x82 0xA0 this is 1 * 188 +
        // 0xA0 - 0x41 = 283, the hiragana U+3042.
        size_t pointer = (c - (c < 0xA0 ? 0x81 : 0xC1)) * 188 + t - (t < 0x7F ? 0x40 : 0x41);
        // Leads 0xF0 to 0xF9 are user-defined characters, mapped by arithmetic to the private use
        // range U+E000 to U+E757 without touching the index.
        cp = pointer >= 8836 && pointer <= 10715 ? static_cast<char32_t>(0xE000 - 8836 + pointer)
                                                 : at(ix::kJis0208, ix::kJis0208Size, pointer);
      }
      emit_pair(out, cp, t, i);
    } else {
      pv::append_utf8(out, kReplacement);
    }
  }
}

// Handles two-byte JIS X 0208 pairs, 0x8E plus one byte for half-width katakana, and 0x8F plus two
// bytes for JIS X 0212.
void decode_euc_jp(std::span<const uint8_t> b, std::string& out) {
  for (size_t i = 0; i < b.size(); ++i) {
    uint8_t c = b[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (c != 0x8E && c != 0x8F && !in(c, 0xA1, 0xFE)) {
      pv::append_utf8(out, kReplacement);
      continue;
    }
    if (ends_inside(b, i, out)) break;
    uint8_t t = b[++i];
    if (c == 0x8E && in(t, 0xA1, 0xDF)) {
      pv::append_utf8(out, 0xFF61 - 0xA1 + t);
      continue;
    }
    bool jis0212 = false;
    uint8_t lead = c;
    // After 0x8F the real lead is the second byte, so lead and trail both move along by one and
    // share the pointer formula below.
    if (c == 0x8F && in(t, 0xA1, 0xFE)) {
      if (ends_inside(b, i, out)) break;
      jis0212 = true;
      lead = t;
      t = b[++i];
    }
    char32_t cp = 0;
    // 0x8E or 0x8F followed by an unsuitable byte is still in `lead` here and fails this test,
    // which leaves `cp` at 0 and so ends in an error.
    if (in(lead, 0xA1, 0xFE) && in(t, 0xA1, 0xFE)) {
      // Rows of 94 cells: 0xA4 0xA2 gives 3 * 94 + 1 = 283, the same pointer that Shift_JIS
      // reaches with 0x82 0xA0.
      size_t pointer = (lead - 0xA1) * 94 + t - 0xA1;
      cp = jis0212 ? at(ix::kJis0212, ix::kJis0212Size, pointer) : at(ix::kJis0208, ix::kJis0208Size, pointer);
    }
    emit_pair(out, cp, t, i);
  }
}

void decode_euc_kr(std::span<const uint8_t> b, std::string& out) {
  for (size_t i = 0; i < b.size(); ++i) {
    uint8_t c = b[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (in(c, 0x81, 0xFE)) {
      if (ends_inside(b, i, out)) break;
      uint8_t t = b[++i];
      // Rows are 190 wide with no gap in the trails: 0xB0 0xA1 gives 47 * 190 + 96 = 9026.
      char32_t cp = in(t, 0x41, 0xFE) ? at(ix::kEucKr, ix::kEucKrSize, (c - 0x81) * 190 + (t - 0x41)) : 0;
      emit_pair(out, cp, t, i);
    } else {
      pv::append_utf8(out, kReplacement);
    }
  }
}

void decode_big5(std::span<const uint8_t> b, std::string& out) {
  for (size_t i = 0; i < b.size(); ++i) {
    uint8_t c = b[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (in(c, 0x81, 0xFE)) {
      if (ends_inside(b, i, out)) break;
      uint8_t t = b[++i];
      char32_t cp = 0;
      if (in(t, 0x40, 0x7E) || in(t, 0xA1, 0xFE)) {
        // Trails come in two runs, 63 from 0x40 and 94 from 0xA1, 157 in all. Subtracting 0x62
        // makes 0xA1 follow 0x7E directly, as cell 63 after cell 62.
        size_t pointer = (c - 0x81) * 157 + t - (t < 0x7F ? 0x40 : 0x62);
        // Four pointers stand for a letter followed by a combining mark.
        switch (pointer) {
          // The index holds one code point per pointer, so these pairs are written out as strings.
          // 0x88 0x62 gives 7 * 157 + 34 = 1133. `continue` goes on with the outer loop and skips
          // emit_pair, which would see `cp` as 0 and report an error.
          case 1133: out += "\u00CA\u0304"; continue;
          case 1135: out += "\u00CA\u030C"; continue;
          case 1164: out += "\u00EA\u0304"; continue;
          case 1166: out += "\u00EA\u030C"; continue;
          default: cp = at(ix::kBig5, ix::kBig5Size, pointer);
        }
      }
      emit_pair(out, cp, t, i);
    } else {
      pv::append_utf8(out, kReplacement);
    }
  }
}

// The code point of a four-byte gb18030 pointer, 0 when it has none.
char32_t gb18030_ranges_code_point(uint32_t pointer) {
  // Pointers between the two blocks, or past the one that ends at U+10FFFF, have no code point.
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
  // A single exception to the range table, so it must be tested before the search.
  if (pointer == 7457) return 0xE7C7;
  // The supplementary planes are linear: 189000 is U+10000 and 1237575 is U+10FFFF.
  if (pointer >= 189000) return 0x10000 + pointer - 189000;
  const uint32_t(*ranges)[2] = ix::kGb18030Ranges;
  // Finds the first range that starts beyond the pointer; the one before it holds the pointer.
  // Stepping back relies on the table's first range starting at pointer 0.
  auto last = std::upper_bound(ranges, ranges + ix::kGb18030RangesSize, pointer,
                               [](uint32_t p, const uint32_t(&r)[2]) { return p < r[0]; });
  const auto& r = *std::prev(last);
  return r[1] + pointer - r[0];
}

void decode_gb18030(std::span<const uint8_t> b, std::string& out) {
  for (size_t i = 0; i < b.size(); ++i) {
    uint8_t c = b[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (c == 0x80) {
      pv::append_utf8(out, 0x20AC);
      continue;
    }
    if (c == 0xFF) {
      pv::append_utf8(out, kReplacement);
      continue;
    }
    // Running out here or at either later check gives one U+FFFD for the whole sequence, so a
    // final 0x81 0x30 does not also output the digit.
    if (ends_inside(b, i, out)) break;
    uint8_t t = b[++i];
    if (in(t, 0x30, 0x39)) {
      // Four-byte form: lead, digit, lead, digit.
      if (ends_inside(b, i, out)) break;
      uint8_t u = b[++i];
      if (!in(u, 0x81, 0xFE)) {
        // The digit and this byte are read again.
        i -= 2;
        pv::append_utf8(out, kReplacement);
        continue;
      }
      if (ends_inside(b, i, out)) break;
      uint8_t v = b[++i];
      if (!in(v, 0x30, 0x39)) {
        // Back to the lead, so that the loop's increment resumes at the first digit; the three
        // bytes after the lead are all read again.
        i -= 3;
        pv::append_utf8(out, kReplacement);
        continue;
      }
      // The digits count 10 values and the second lead 126, giving weights 12600, 1260, 10 and 1.
      // 0x90 0x30 0x81 0x30 gives 15 * 12600 = 189000, which is U+10000.
      uint32_t pointer = ((c - 0x81) * 10 * 126 * 10) + ((t - 0x30) * 10 * 126) + ((u - 0x81) * 10) + v - 0x30;
      char32_t cp = gb18030_ranges_code_point(pointer);
      pv::append_utf8(out, cp ? cp : kReplacement);
      continue;
    }
    char32_t cp = 0;
    if (in(t, 0x40, 0x7E) || in(t, 0x80, 0xFE))
      cp = at(ix::kGb18030, ix::kGb18030Size, (c - 0x81) * 190 + t - (t < 0x7F ? 0x40 : 0x41));
    emit_pair(out, cp, t, i);
  }
}

}  // namespace

// The switch has no default, so a compiler can warn when a new enumerator lacks a name. The views
// point at string literals and stay valid.
std::string_view charset_name(Charset c) {
  switch (c) {
    case Charset::Utf8: return "UTF-8";
    case Charset::Utf16Le: return "UTF-16LE";
    case Charset::Utf16Be: return "UTF-16BE";
    case Charset::Ibm866: return "IBM866";
    case Charset::Iso8859_2: return "ISO-8859-2";
    case Charset::Iso8859_3: return "ISO-8859-3";
    case Charset::Iso8859_4: return "ISO-8859-4";
    case Charset::Iso8859_5: return "ISO-8859-5";
    case Charset::Iso8859_6: return "ISO-8859-6";
    case Charset::Iso8859_7: return "ISO-8859-7";
    case Charset::Iso8859_8: return "ISO-8859-8";
    case Charset::Iso8859_13: return "ISO-8859-13";
    case Charset::Iso8859_15: return "ISO-8859-15";
    case Charset::Koi8R: return "KOI8-R";
    case Charset::Koi8U: return "KOI8-U";
    case Charset::Macintosh: return "macintosh";
    case Charset::Windows874: return "windows-874";
    case Charset::Windows1250: return "windows-1250";
    case Charset::Windows1251: return "windows-1251";
    case Charset::Windows1252: return "windows-1252";
    case Charset::Windows1253: return "windows-1253";
    case Charset::Windows1254: return "windows-1254";
    case Charset::Windows1255: return "windows-1255";
    case Charset::Windows1256: return "windows-1256";
    case Charset::Windows1257: return "windows-1257";
    case Charset::Windows1258: return "windows-1258";
    case Charset::Gbk: return "GBK";
    case Charset::Gb18030: return "gb18030";
    case Charset::Big5: return "Big5";
    case Charset::EucJp: return "EUC-JP";
    case Charset::ShiftJis: return "Shift_JIS";
    case Charset::EucKr: return "EUC-KR";
  }
  return "";
}

std::string decode_charset(Charset charset, std::span<const uint8_t> bytes) {
  std::string out;
  // Only a first guess: one input byte can become three in UTF-8, and the string then grows.
  out.reserve(bytes.size());
  switch (charset) {
    case Charset::Utf8: return pv::utf8_lossy(bytes);
    case Charset::Utf16Le: decode_utf16(false, bytes, out); break;
    case Charset::Utf16Be: decode_utf16(true, bytes, out); break;
    case Charset::Gbk:  // GBK decodes as gb18030 does
    case Charset::Gb18030: decode_gb18030(bytes, out); break;
    case Charset::Big5: decode_big5(bytes, out); break;
    case Charset::EucJp: decode_euc_jp(bytes, out); break;
    case Charset::ShiftJis: decode_shift_jis(bytes, out); break;
    case Charset::EucKr: decode_euc_kr(bytes, out); break;
    // Only sets with a table may get here; a new multi-byte set without its own case would pass a
    // null table on.
    default: decode_single_byte(single_byte_table(charset), bytes, out); break;
  }
  return out;
}

}  // namespace mangou::common
