/*
 * Checks how Escher records are parsed from bytes and how drawing_text collects the text of the
 * shapes in a drawing. The record tests separate types that are cut down to the bytes present from
 * types that are refused when they overrun. The text tests nest character atoms with box, shape
 * and drawing, then compare the whole resulting string.
 */
#include <gtest/gtest.h>

#include "mangou/ole/escher/records.h"
#include "mangou/ole/escher/text.h"
#include "support/builders.h"

namespace mangou::ole::escher {
namespace {

using namespace mangou::testing;

TEST(EscherRecords, ParseAndCut) {
  // The header declares 1000 bytes but only 40 follow: type 0xF004 is cut to length 40, and used
  // is 48 because it counts the 8-byte header too.
  ByteVec sp = record_declared(0xF004, ByteVec(40, 0), 1000, 0xF);
  auto r = parse_record(sp, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->record.length, 40u);
  EXPECT_EQ(r->used, 48u);
  ByteVec opt = record_declared(0xF00B, ByteVec(40, 0), 1000, 3);
  auto e = parse_record(opt, 0);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(e.error().message, "Escher record data extends beyond bounds: offset=0, length=1000, data_len=48");
  auto unknown = parse_record(record(0xF00C, ByteVec(4, 0)), 0);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->record.record_type, 0);
  EXPECT_EQ(unknown->record.raw_type, 0xF00C);
  EXPECT_FALSE(parse_record(record_declared(0xF00C, {}, 9), 0));
  auto eof = parse_record(ByteVec(7, 0), 0);
  EXPECT_EQ(eof.error().kind, IoErrorKind::UnexpectedEof);
  EXPECT_EQ(eof.error().message, "Not enough data for Escher record header");
  // An odd last byte is dropped: 5 bytes give 2 units.
  EXPECT_EQ(utf16_units(ByteVec(5, 1)).size(), 2u);
}

TEST(EscherRecords, IterationSkipsBadOffsets) {
  auto count = [](const ByteVec& b) {
    EscherRecordIter it(b);
    int n = 0;
    while (it.next()) ++n;
    return n;
  };
  // The overrunning 0xF00B is not counted, while the overrunning 0xF004 is cut and still counts.
  EXPECT_EQ(count(concat({record(0xF00A, {}), record_declared(0xF00B, {}, 20)})), 1);
  EXPECT_EQ(count(concat({record(0xF00A, {}), record_declared(0xF004, {}, 20)})), 2);
}

ByteVec box(const ByteVec& inner) { return record(0xF00D, inner); }
ByteVec shape(const ByteVec& inner) { return record(0xF004, inner, 0xF); }
ByteVec drawing(std::initializer_list<ByteVec> shapes) { return record(0xF002, concat(shapes), 0xF); }

TEST(EscherText, TextBoxes) {
  struct Case {
    const char* name;
    ByteVec data;
    std::string expected;
  };
  const Case cases[] = {
      {"7 bytes", ByteVec(7, 0), ""},
      {"first record is a shape", record(0xF00A, ByteVec(8, 0)), ""},
      {"two boxes", drawing({shape(box(text_chars(u"Title"))), shape(box(text_chars(u"  Body  ")))}), "Title\nBody\n"},
      {"two atoms in one box", drawing({shape(box(concat({text_chars(u"a"), text_chars(u"b")})))}), "a\nb\n"},
      {"blank box removes the line feed",
       drawing({shape(box(text_chars(u"un"))), shape(box(text_chars(u"   "))), shape(box(text_chars(u"deux")))}),
       "un\ndeux\n"},
      {"odd atom and lone surrogate",
       drawing({shape(box(
           concat({record(4000, ByteVec(5, 'a')), record(4000, utf16le(u"\xD800")), record(4008, ByteVec{0xE9})})))}),
       "\u00E9\n"},
      {"surrogate pair", drawing({shape(box(text_chars(u"\xD83D\xDE00")))}), "\U0001F600\n"},
      {"atom longer than its box", drawing({shape(box(record_declared(4000, utf16le(u"cut"), 999)))}), "cut\n"},
      {"records walked inside the box", drawing({shape(box(record(4080, record(1006, text_chars(u"in")))))}), "in\n"},
  };
  for (const auto& c : cases) {
    auto r = drawing_text(c.data);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.expected) << c.name;
  }
  // An overrunning 0xF00B at the top is an error, unlike the 7 bytes above, which are too few for
  // a header and give empty text.
  auto bad = drawing_text(record_declared(0xF00B, ByteVec(4, 0), 50));
  EXPECT_FALSE(bad);
}

TEST(EscherText, DeepNestingIsBounded) {
  // The text lies 100,000 levels down, deeper than the walk follows, so the call succeeds with
  // empty text.
  ByteVec d = nested(0xF004, 100000, box(text_chars(u"loin")), 0xF);
  auto r = drawing_text(d);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  ByteVec t = nested(4080, 100000, text_chars(u"loin"));
  EXPECT_EQ(drawing_text(drawing({shape(box(t))})).value(), "");
}

}  // namespace
}  // namespace mangou::ole::escher
