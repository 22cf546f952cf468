/*
 * Tests UTF-8 validation, truncation, lossy decoding and single-character coding, then conversion
 * from UTF-16. The inputs are mostly tables of raw bytes at the edges of the encoding rules, such
 * as overlong forms, surrogates and characters cut short. Where a function promises well-formed
 * output, its result is passed back through is_valid_utf8.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pv/base/utf8.h"

namespace {

using pv::LoneSurrogate;

TEST(Utf8, ValidationReportsPositionAndLength) {
  struct Case {
    std::string bytes;
    // Number of bytes before the fault, which is also the index where the bad sequence starts.
    std::optional<size_t> valid_up_to;  // absent: valid
    // Length of the bad sequence. Absent on an invalid row means the input ended inside a
    // character that more bytes could still complete.
    std::optional<uint8_t> error_len;
  };
  // In the last row "ok" and one whole four-byte character give 6 good bytes; the next three start
  // another character that z breaks off, hence 6 and 3.
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {"plain ascii", std::nullopt, std::nullopt},
      {"d\xC3\xA9j\xC3\xA0 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt, std::nullopt},
      {"\xF4\x8F\xBF\xBF", std::nullopt, std::nullopt},  // U+10FFFF
      {"\xED\x9F\xBF", std::nullopt, std::nullopt},      // U+D7FF
      {"abc\x80", 3, 1},                                 // lone continuation byte
      {"ab\xC3", 2, std::nullopt},                       // truncated two-byte character
      {"ab\xE2\x82", 2, std::nullopt},                   // truncated three-byte character
      {"\xF0\x9F\x98", 0, std::nullopt},                 // truncated four-byte character
      {"ab\xE2\x82z", 2, 2},                             // broken three-byte character
      {"\xC0\xAF", 0, 1},                                // overlong '/'
      {"\xC1\xBF", 0, 1},                                // overlong
      {"\xE0\x80\xAF", 0, 1},                            // overlong three-byte form
      {"\xF0\x80\x80\xAF", 0, 1},                        // overlong four-byte form
      {"\xED\xA0\x80", 0, 1},                            // surrogate U+D800
      {"\xF4\x90\x80\x80", 0, 1},                        // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 1},
      {"\xFF", 0, 1},
      {"ok\xF0\x9F\x98\x80\xF0\x9F\x98z", 6, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    auto r = pv::validate_utf8(c.bytes);
    if (!c.valid_up_to) {
      EXPECT_TRUE(r.has_value());
      // A valid row has no error to inspect, and reading r.error() below would be wrong for it.
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().valid_up_to, *c.valid_up_to);
    // Compares the optionals themselves, so a truncated input must report no length rather than
    // zero.
    EXPECT_EQ(r.error().error_len, c.error_len);
  }
  EXPECT_EQ(pv::validate_utf8(std::string("abc\x80")).error().display(),
            "invalid utf-8 sequence of 1 bytes from index 3");
  EXPECT_EQ(pv::validate_utf8(std::string("ab\xC3")).error().display(), "incomplete utf-8 byte sequence from index 2");
}

TEST(Utf8, CutsKeepCharactersWhole) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀: 1 + 2 + 3 + 4 bytes
  struct Case {
    size_t max;
    size_t cut;
  };
  // The characters end at bytes 1, 3, 6 and 10. A limit of 5 falls inside the three-byte character
  // and backs up to 3; a limit of 99 is held to the string's length of 10.
  const Case cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {7, 6}, {9, 6}, {10, 10}, {99, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    EXPECT_EQ(pv::utf8_floor_boundary(s, c.max), c.cut);
    auto cut = pv::utf8_truncate(s, c.max);
    EXPECT_EQ(cut.size(), c.cut);
    EXPECT_TRUE(pv::is_valid_utf8(cut));
  }
  // Malformed input still gets a cut at or below the limit.
  const std::string junk(10, '\x80');
  // Ten continuation bytes contain no character start, so only the upper bound is checked and not
  // an exact cut.
  EXPECT_LE(pv::utf8_floor_boundary(junk, 5), 5u);
}

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string R = "\xEF\xBF\xBD";
  // Some literals are split in two because a hex escape takes as many hex digits as follow:
  // "\x80b" would be read as one escape.
  const Case cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\x80"
       "b",
       "a" + R + "b"},
      {"a\xE2\x82"
       "b",
       "a" + R + "b"},              // one replacement for the broken character
      {"\xC0\xAF", R + R},          // overlong: two bad bytes
      {"\xED\xA0\x80", R + R + R},  // surrogate: three bad bytes
      {"\xF0\x9F\x98", R},          // truncated at the end
      {"\xF0\x9F\x98\x80\xFF", "\xF0\x9F\x98\x80" + R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    std::string got = pv::utf8_lossy(c.in);
    EXPECT_EQ(got, c.out);
    EXPECT_TRUE(pv::is_valid_utf8(got));
  }
}

TEST(Utf8, DecodeAndEncodeCharacters) {
  // The values lie at the edges of the encoded lengths: U+07FF is the last two-byte character,
  // U+0800 the first with three bytes and U+10000 the first with four.
  for (char32_t c : {U'\0', U'A', U'\u00E9', U'\u07FF', U'\u0800', U'\uFFFD', U'\U00010000', U'\U0010FFFF'}) {
    std::string s;
    pv::append_utf8(s, c);
    auto d = pv::decode_utf8_char(s);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->code_point, c);
    EXPECT_EQ(d->length, s.size());
  }
  std::string s;
  // Neither a surrogate nor a value above U+10FFFF can be encoded, so each is written as U+FFFD.
  pv::append_utf8(s, 0xD800);
  pv::append_utf8(s, 0x110000);
  EXPECT_EQ(s, "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_FALSE(pv::decode_utf8_char("").has_value());
  EXPECT_FALSE(pv::decode_utf8_char("\xC3").has_value());
}

TEST(Utf16, PairsAndLoneSurrogates) {
  const std::u16string text = u"Caf\u00E9 \U0001F600";
  EXPECT_EQ(pv::utf16_to_utf8(text).value(), "Caf\xC3\xA9 \xF0\x9F\x98\x80");

  struct Case {
    std::u16string units;
    std::string replace, drop;
    // Index in 16-bit units of the first lone surrogate; absent when the text is well formed.
    std::optional<size_t> reject_at;
  };
  const Case cases[] = {
      {u"a\xD800"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       "ab", 1},                                             // high surrogate without low
      {u"a\xDC00", "a\xEF\xBF\xBD", "a", 1},                 // low surrogate alone
      {u"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD", "", 0},  // reversed pair
      {u"\xD83D", "\xEF\xBF\xBD", "", 0},                    // high surrogate at the end
      {u"\xD83D\xDE00", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", std::nullopt},
  };
  // Runs each row under the three policies. Replace and Drop succeed even on broken text, and only
  // Reject reports an error.
  for (const auto& c : cases) {
    EXPECT_EQ(pv::utf16_to_utf8(c.units, LoneSurrogate::Replace).value(), c.replace);
    EXPECT_EQ(pv::utf16_to_utf8(c.units, LoneSurrogate::Drop).value(), c.drop);
    auto r = pv::utf16_to_utf8(c.units, LoneSurrogate::Reject);
    if (c.reject_at) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().unit_index, *c.reject_at);
      EXPECT_EQ(r.error().display(), "invalid utf-16: lone surrogate found");
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }

  // Seven bytes make three units, low byte first: 3D D8 becomes 0xD83D. Units are only assembled
  // here, and surrogates are not paired up or checked.
  const std::vector<uint8_t> le = {0x41, 0x00, 0x3D, 0xD8, 0x00, 0xDE, 0x7F};  // odd last byte ignored
  EXPECT_EQ(pv::utf16le_units(le), (std::vector<char16_t>{0x41, 0xD83D, 0xDE00}));
  const std::vector<uint8_t> be = {0x00, 0x41, 0xD8, 0x3D};
  EXPECT_EQ(pv::utf16be_units(be), (std::vector<char16_t>{0x41, 0xD83D}));
}

}  // namespace
