#include <gtest/gtest.h>

#include "mangou/ole/summary.h"
#include "support/builders.h"

namespace mangou::ole {
namespace {

using namespace mangou::testing;

// A property-set stream with one section holding the given (id, typed value) pairs.
ByteVec property_stream(const std::vector<std::pair<uint32_t, ByteVec>>& props, uint32_t declared_count = 0) {
  ByteVec s(48, 0);
  put_u32(s, 44, 48);
  ByteVec section(8 + 8 * props.size(), 0);
  put_u32(section, 4, declared_count ? declared_count : static_cast<uint32_t>(props.size()));
  ByteVec values;
  for (size_t i = 0; i < props.size(); ++i) {
    put_u32(section, 8 + 8 * i, props[i].first);
    put_u32(section, 12 + 8 * i, static_cast<uint32_t>(section.size() + values.size()));
    values.insert(values.end(), props[i].second.begin(), props[i].second.end());
  }
  return concat({s, section, values});
}
ByteVec vt_i16(int16_t v) {
  ByteVec b;
  append_u16(b, 2), append_u16(b, 0), append_u16(b, static_cast<uint16_t>(v));
  return b;
}
ByteVec vt_i32(uint16_t vt, int32_t v) {
  ByteVec b;
  append_u16(b, vt), append_u16(b, 0), append_u32(b, static_cast<uint32_t>(v));
  return b;
}
ByteVec vt_str8(const ByteVec& raw) {
  ByteVec b;
  append_u16(b, 30), append_u16(b, 0), append_u32(b, static_cast<uint32_t>(raw.size()));
  b.insert(b.end(), raw.begin(), raw.end());
  return b;
}
ByteVec vt_str16(std::u16string_view text, uint32_t count) {
  ByteVec b;
  append_u16(b, 31), append_u16(b, 0), append_u32(b, count);
  ByteVec u = utf16le(text);
  u.resize(2 * count, 0);
  b.insert(b.end(), u.begin(), u.end());
  return b;
}
ByteVec vt_filetime(uint64_t v) {
  ByteVec b;
  append_u16(b, 64), append_u16(b, 0), append_u32(b, static_cast<uint32_t>(v)), append_u32(b, v >> 32);
  return b;
}

DocumentProperties read(const std::vector<std::pair<std::string, ByteVec>>& streams) {
  CfbBuilder b(true);
  b.add_stream("WordDocument", ByteVec(10, 0));
  for (const auto& [name, data] : streams) b.add_stream("\x05" + name, data);
  auto file = OleFile::open(to_bytes(b.build().bytes));
  EXPECT_TRUE(file);
  return read_document_properties(*file);
}

TEST(SummaryProperties, ParseErrorsLeaveFieldsAbsent) {
  EXPECT_EQ(parse_property_set(to_bytes(ByteVec(47, 0))).error().display(),
            "Invalid format: Property stream too short");
  ByteVec bad(60, 0);
  put_u32(bad, 44, 56);
  EXPECT_EQ(parse_property_set(to_bytes(bad)).error().display(), "Invalid format: Invalid section offset");
  EXPECT_TRUE(read({{"SummaryInformation", ByteVec(47, 0)}}).is_empty());
  EXPECT_TRUE(read({}).is_empty());
}

TEST(SummaryProperties, FieldsAndCodePages) {
  auto p = read({{"SummaryInformation", property_stream({{1, vt_i16(1252)},
                                                         {2, vt_str8({'T', 0xE9, 't', 0xE9, 0})},
                                                         {4, vt_str8({0, 'x'})},
                                                         {14, vt_i32(3, 12)},
                                                         {15, vt_i32(19, 99)},
                                                         {12, vt_filetime(116444736000000000ULL)}})},
                 {"DocumentSummaryInformation", property_stream({{15, vt_str8({'S', 0xE9, 'n'})}})}});
  EXPECT_EQ(p.code_page, 1252);
  EXPECT_EQ(p.title, "T\u00E9t\u00E9");
  EXPECT_EQ(p.creator, "");  // first byte zero: present and empty
  EXPECT_EQ(p.page_count, 12);
  EXPECT_FALSE(p.word_count);  // unsigned type is not accepted
  ASSERT_TRUE(p.created);
  EXPECT_EQ(p.created->time_since_epoch().count(), 0);
  EXPECT_EQ(p.company, "S\u00E9n");

  auto wide = read({{"SummaryInformation", property_stream({{2, vt_str16(u"Titre \xD83D\xDE00\0reste", 14)},
                                                            {3, vt_str16(u"a\xD800", 2)},
                                                            {4, vt_str16(u"", 1)}})}});
  EXPECT_EQ(wide.title, "Titre \U0001F600");
  EXPECT_EQ(wide.subject, "a\uFFFD");
  EXPECT_FALSE(wide.creator);  // an empty UTF-16 string is absent

  auto no_cp = read({{"SummaryInformation", property_stream({{2, vt_str8({'a', 'b'})}})},
                     {"DocumentSummaryInformation", property_stream({{2, vt_str8({'c'})}})}});
  EXPECT_FALSE(no_cp.title);
  EXPECT_FALSE(no_cp.category);

  auto utf8 = read({{"SummaryInformation", property_stream({{1, vt_i16(static_cast<int16_t>(0xFDE9))},
                                                            {2, vt_str8({0xC3, 0xA9})},
                                                            {3, vt_str8({0xEF, 0xBB, 0xBF, 'o', 'k'})}})}});
  EXPECT_EQ(utf8.code_page, 65001);
  EXPECT_EQ(utf8.title, "\u00E9");
  EXPECT_EQ(utf8.subject, "ok");
}

TEST(SummaryProperties, DecodeStrings) {
  EXPECT_EQ(decode_property_string(ByteVec{0xEF, 0xBB, 0xBF, 0xC3, 0xA9}, 1251), "\u00E9");
  EXPECT_EQ(decode_property_string(ByteVec{0xFF, 0xFE, 'h', 'i'}, 1252), "\u6968");  // UTF-16LE by its mark
  EXPECT_EQ(decode_property_string(ByteVec{0xE9}, 1251), "\u0439");
  EXPECT_EQ(decode_property_string(ByteVec{0x82, 0xA0}, 932), "\u3042");
  EXPECT_EQ(decode_property_string(ByteVec{'a'}, 12345), std::nullopt);
  EXPECT_EQ(decode_property_string(ByteVec{0}, std::nullopt), "");
}

// UTF-16 strings, by code page or by mark, end at their first zero unit:
// their zero bytes belong to the characters.
TEST(SummaryProperties, Utf16StringsEndAtAZeroUnit) {
  struct Case {
    std::optional<uint16_t> code_page;
    ByteVec bytes;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {1200, {'A', 0, 0xE9, 0, 0, 0, 'x', 0}, "A\u00E9"},
      {1200, {0x00, 0x4E, 0, 0}, "\u4E00"},  // a zero low byte is part of the character
      {1201, {0, 'A', 0, 'B', 0, 0}, "AB"},
      {1252, {0xFF, 0xFE, 'h', 0, 'i', 0, 0, 0}, "hi"},
      {1252, {0xFE, 0xFF, 0, 'h', 0, 'i'}, "hi"},
      {1200, {0, 0, 'A', 0}, ""},
      {1200, {'A', 0, 'B'}, "A\uFFFD"},                    // a broken last unit
      {1200, {0xEF, 0xBB, 0xBF, 'o', 'k', 0, 'x'}, "ok"},  // a UTF-8 mark still wins
      // Other strings still end at their first zero byte.
      {1252, {'a', 0, 'b'}, "a"},
      {std::nullopt, {'A', 0}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_property_string(c.bytes, c.code_page), c.want)
        << "code page " << (c.code_page ? *c.code_page : 0) << ", " << c.bytes.size() << " bytes";
}

// Each code page decodes as its Encoding Standard character set does, with
// its own replacement rules: an ASCII byte that breaks a sequence is read
// again, bytes that map nowhere give U+FFFD.
TEST(SummaryProperties, CodePagesDecodeAsTheEncodingStandard) {
  struct Case {
    uint16_t code_page;
    ByteVec bytes;
    const char* want;
  };
  const Case cases[] = {
      {949, {0x8C, 0x63}, "\uB620"},  // the extended Hangul rows of EUC-KR
      {949, {0xA1, 0x41}, "\uC8A5"},
      {949, {0xC9, 0xA1}, "\uFFFD"},  // user-defined rows map nowhere
      {949, {0x80, 0xFF}, "\uFFFD\uFFFD"},
      {1042, {0x81, ' '}, "\uFFFD "},
      {950, {0x88, 0x40}, "\u31C0"},  // Hong Kong supplement
      {950, {0x88, 0x62}, "\u00CA\u0304"},
      {3076, {0xA4, 0x40, 0xA1, 0x41}, "\u4E00\uFF0C"},
      {950, {0x81, 0x40}, "\uFFFD@"},
      {950, {0xA1}, "\uFFFD"},
      {932, {0x80, 0xA0, 0xFD}, "\u0080\uFFFD\uFFFD"},
      {932, {0x5C, 0x82, 0xA0, 0xB1}, "\\\u3042\uFF71"},
      {932, {0xF0, 0x40}, "\uE000"},
      {936, {0x80, 0xA2, 0xE3, 0xFF}, "\u20AC\u20AC\uFFFD"},
      {936, {0x81, 0x30, 0x81, 0x30}, "\u0080"},
      {936, {0x81, 0x30, 0x81, 0x41}, "\uFFFD0\u4E04"},
      {54936, {0x84, 0x31, 0xA4, 0x39, 0x90, 0x30, 0x81, 0x30}, "\uFFFF\U00010000"},
      {874, {0x80, 0x81, 0xA1, 0xDB}, "\u20AC\u0081\u0E01\uFFFD"},
      {20932, {0x8E, 0xA1, 0x8F, 0xA2, 0xAF, 0xA4, 0xA2}, "\uFF61\u02D8\u3042"},
      {20932, {0x8F, 0xA2}, "\uFFFD"},
      {437, {0x80}, "\u0410"},
      {10000, {0xF0}, "\uF8FF"},
      {28598, {0xA1}, "\uFFFD"},
      {28591, {0x80, 0x81, 0xE9}, "\u20AC\u0081\u00E9"},
      {1200, {0x3D, 0xD8, 0x01, 0xDE}, "\U0001F601"},
      {1200, {0x41, 0xD8, 0x41}, "\uFFFD"},  // a lone lead surrogate and an odd byte: one error
      {1201, {0xD8, 0x3D, 0xDE, 0x01}, "\U0001F601"},
      {65001, {0xF0, 0x9F, 0x98, 'A'}, "\uFFFDA"},  // one U+FFFD per broken sequence
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_property_string(c.bytes, c.code_page), c.want) << "code page " << c.code_page;
}

TEST(SummaryProperties, ManyPropertiesAreCapped) {
  std::vector<std::pair<uint32_t, ByteVec>> props;
  for (uint32_t i = 0; i < 1200; ++i) props.push_back({1000 + i, vt_i32(3, static_cast<int32_t>(i))});
  auto set = parse_property_set(to_bytes(property_stream(props, 5000)));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), 1000u);
}

// FILETIME values are converted without wrapping: dates the result type
// cannot hold are absent instead of turning into a wrong instant.
TEST(SummaryProperties, FiletimeConversion) {
  EXPECT_EQ(filetime_to_datetime(116444736000000000ULL)->time_since_epoch().count(), 0);
  EXPECT_EQ(filetime_to_datetime(116444736000000000ULL + 10)->time_since_epoch().count(), 1000);
  EXPECT_EQ(filetime_to_datetime(0x8000000000000000ULL), std::nullopt);  // negative
  EXPECT_EQ(filetime_to_datetime(0x7FFFFFFFFFFFFFFFULL), std::nullopt);  // year ~30828
  EXPECT_EQ(filetime_to_datetime(0), std::nullopt);                      // 1601, before the nanosecond range
  EXPECT_EQ(filetime_to_duration(36000000000ULL)->count(), 3600'000'000'000LL);
  EXPECT_EQ(filetime_to_duration(0x7FFFFFFFFFFFFFFFULL), std::nullopt);
}

}  // namespace
}  // namespace mangou::ole
