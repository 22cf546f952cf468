/*
 * Builds PowerPoint record streams byte by byte and checks how they are parsed, decoded, indexed
 * and turned into slide text. The path under test runs from raw bytes to a record tree, from the
 * holder records in that tree to a directory of persist ids and offsets, and from that directory
 * back into the stream to load slides. The offsets are positions in the same stream that carries
 * the directory, so test data has to be laid out before its holder is written. Later tests wrap
 * such a stream in a compound file and take the same path through the public classes.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mangou/ole/ppt/presentation.h"
#include "mangou/ole/ppt/records.h"
#include "support/builders.h"

namespace mangou::ole::ppt {
namespace {

using namespace mangou::testing;
using records::RecordType;

pv::Bytes B(const ByteVec& v) { return to_bytes(v); }

// Two raw numbers, 6001 and 6002, share one type, so the mapping cannot be reversed from type to
// number. Numbers without a type of their own, such as 1234, give Unknown instead of an error.
TEST(PptRecordType, FromNumberAndName) {
  struct Case {
    uint16_t raw;
    RecordType type;
    const char* name;
  };
  const Case cases[] = {
      {1006, RecordType::Slide, "Slide"},
      {6001, RecordType::PersistPtrHolder, "PersistPtrHolder"},
      {6002, RecordType::PersistPtrHolder, "PersistPtrHolder"},
      {2022, RecordType::Unknown, "Unknown"},
      {4026, RecordType::CString, "CString"},
      {12001, RecordType::Comment2000Atom, "Comment2000Atom"},
      {1234, RecordType::Unknown, "Unknown"},
  };
  // The name is checked both directly and through fmt, which must agree; the raw number is printed
  // on failure because the cases share one assertion.
  for (const auto& c : cases) {
    EXPECT_EQ(records::record_type_from_u16(c.raw), c.type) << c.raw;
    EXPECT_EQ(records::record_type_name(records::record_type_from_u16(c.raw)), c.name) << c.raw;
    EXPECT_EQ(fmt::format("{}", records::record_type_from_u16(c.raw)), c.name) << c.raw;
  }
}

// Two inputs are refused: fewer than the 8 header bytes, and a header that promises data when none
// follows. If at least some data follows, an excessive length is cut down instead.
TEST(PptRecords, ParseAndCut) {
  auto r = records::parse_record(B(ByteVec(7, 0)), 0);
  EXPECT_EQ(r.error().to_error().display(), "Corrupted file: Not enough data for PPT record header");
  auto none = records::parse_record(B(record_declared(4000, {}, 10)), 0);
  EXPECT_EQ(none.error().to_error().display(),
            "Corrupted file: Record extends beyond data bounds and no data available");
  // A container claiming more than the stream keeps what is there, children included.
  ByteVec slide = record_declared(1006, text_chars(u"Titre"), 500);
  auto cut = records::parse_record(B(slide), 0);
  ASSERT_TRUE(cut);
  // The text record takes 8 + 10 bytes, so the declared 500 becomes 18, and the child is still
  // parsed from those 18 bytes.
  EXPECT_EQ(cut->record.length, slide.size() - 8);
  ASSERT_EQ(cut->record.children.size(), 1u);
  EXPECT_EQ(records::record_text(cut->record), "Titre");
  // The declared gigabyte must not decide how much is read: six bytes are present, and they give
  // the three characters.
  ByteVec long_text = record_declared(4000, utf16le(u"abc"), 1 << 30);
  EXPECT_EQ(records::record_text(records::parse_record(B(long_text), 0)->record), "abc");
}

// Input too short for one header adds nothing to either output vector, which is why the same two
// vectors can be used again for the real stream below.
TEST(PptRecords, StreamWalkAndText) {
  std::vector<records::PptRecord> recs;
  std::vector<std::string> texts;
  records::parse_stream(recs, texts, B({}));
  EXPECT_TRUE(recs.empty());
  EXPECT_TRUE(texts.empty());
  records::parse_stream(recs, texts, B(ByteVec(7, 1)));
  EXPECT_TRUE(recs.empty());
  EXPECT_TRUE(texts.empty());
  EXPECT_EQ(records::stream_text({}), "No text content found");

  ByteVec stream = concat(
      {record(1006, concat({text_chars(u"  Titre \r\n"), text_chars(u"Corps")})), record(4008, bytes_of("\xE9t\xE9"))});
  records::parse_stream(recs, texts, B(stream));
  ASSERT_EQ(recs.size(), 2u);
  // A container's text joins its children with a newline and keeps their spaces and line ends; the
  // collected texts checked next are trimmed piece by piece and joined into one string.
  EXPECT_EQ(records::record_text(recs[0]), "  Titre \r\n\nCorps");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "Titre\nCorps\n\u00E9t\u00E9");
  auto fresh = records::parse_records(B(stream));
  EXPECT_EQ(fresh.records.size(), 2u);
  EXPECT_EQ(fresh.texts, texts);

  // A stray byte shifts the headers; the first bogus length takes the rest.
  ByteVec shifted = concat({text_chars(u"un"), ByteVec{0xFF}, text_chars(u"deux")});
  // The first record fills 12 bytes, so the second header starts at the stray 0xFF. Its length
  // field then reads 0F 08 00 00, which is 2063, and is cut to the 9 bytes left of the 29.
  auto walked = records::walk_records(B(shifted));
  ASSERT_EQ(walked.size(), 2u);
  EXPECT_EQ(walked[1].length, shifted.size() - 12 - 8);
}

TEST(PptRecords, Decoders) {
  EXPECT_EQ(records::decode_text_chars(utf16le(u"mot\0autre")), "mot");
  // A surrogate pair becomes one character, while the lone low surrogate on the next line is
  // dropped without a replacement character. Trailing carriage returns go too.
  EXPECT_EQ(records::decode_text_chars(utf16le(u"a\xD83D\xDE00z")), "a\U0001F600z");
  EXPECT_EQ(records::decode_text_chars(utf16le(u"a\xDE00z\r\r")), "az");
  // An odd last byte cannot form a UTF-16 unit and is ignored.
  EXPECT_EQ(records::decode_text_chars(ByteVec{'a', 0, 'b'}), "a");
  EXPECT_EQ(records::decode_text_bytes(ByteVec{0xE9}), "\u00E9");
  EXPECT_EQ(records::decode_text_bytes(ByteVec{'x', 0, '\r'}), "x");
  // A carriage return followed by a zero is kept. Cutting at the zero first and trimming
  // afterwards would give "x" here, so the order of those two steps is visible in the result.
  EXPECT_EQ(records::decode_text_bytes(ByteVec{'x', '\r', 0}), "x\r");
  // This decoder returns an empty string for names that are not worth showing as text, such as
  // built-in labels or strings made up largely of control characters; ordinary text with accents,
  // digits and punctuation passes.
  EXPECT_EQ(records::decode_cstring(utf16le(u"___PPT10")), "");
  EXPECT_EQ(records::decode_cstring(utf16le(u"Default Design")), "");
  // The literal is in two parts because a hex escape takes in as many hex digits as follow: \x04ab
  // would be a single escape.
  EXPECT_EQ(records::decode_cstring(utf16le(u"\x01\x02\x03\x04"
                                            u"ab")),
            "");
  EXPECT_EQ(records::decode_cstring(utf16le(u"Mon th\u00E8me, 2024!")), "Mon th\u00E8me, 2024!");
}

TEST(PptRecords, DeepNestingIsBounded) {
  ByteVec inner = nested(1006, 100000, text_chars(u"fond"));
  auto parsed = records::parse_record(B(inner), 0);
  ASSERT_TRUE(parsed);
  int depth = 0;
  const records::PptRecord* r = &parsed->record;
  while (!r->children.empty()) r = &r->children[0], ++depth;
  // The count goes up once per step down from the outermost record, which itself is not counted.
  // The text sits below 100000 levels, far past the limit, so the next check finds no text.
  EXPECT_EQ(depth, records::kMaxDepth);
  EXPECT_EQ(records::record_text(parsed->record), "");
}

// Builds a holder record from groups of consecutive ids. Each group starts with a word holding the
// first id in its low 20 bits and the number of offsets above them: {5, {100}} gives 0x00100005,
// then 100. Ids must therefore stay below 1 << 20. `extra` adds zero bytes at the end, to imitate
// a tail too short for another group.
ByteVec holder(const std::vector<std::pair<uint32_t, std::vector<uint32_t>>>& groups, size_t extra = 0) {
  ByteVec d;
  for (const auto& [first, offsets] : groups) {
    append_u32(d, first | (static_cast<uint32_t>(offsets.size()) << 20));
    for (uint32_t o : offsets) append_u32(d, o);
  }
  d.resize(d.size() + extra, 0);
  return record(6001, d);
}

// The flattened list holds pointers into `recs`, so `recs` has to stay alive and unchanged until
// the directory has been built.
PersistDirectory dir_of(const ByteVec& stream) {
  auto recs = records::walk_records(B(stream));
  std::vector<const records::PptRecord*> all;
  records::flatten(recs, all);
  return build_persist_directory(all);
}

TEST(PptPersist, Directory) {
  // When two holders name the same id, the later one in the stream wins.
  EXPECT_EQ(dir_of(concat({holder({{5, {100}}}), holder({{5, {900}}})}))[5], 900u);
  auto trailing = dir_of(holder({{1, {77}}}, 2));
  EXPECT_EQ(trailing.size(), 1u);
  EXPECT_EQ(trailing[1], 77u);
  ByteVec cut;
  // The group announces three offsets for ids 1 to 3 but carries one, so id 1 is the single entry
  // kept.
  append_u32(cut, 1 | (3u << 20));
  append_u32(cut, 40);
  auto partial = dir_of(record(6001, cut));
  EXPECT_EQ(partial.size(), 1u);
  ByteVec old_type = holder({{2, {8}}});
  // Bytes 2 and 3 of a record header hold its type, so this patch turns the 6001 record into a
  // 6002 one without touching its data.
  put_u16(old_type, 2, 6002);
  EXPECT_EQ(dir_of(old_type)[2], 8u);
  records::PptRecord not_holder;
  not_holder.record_type = RecordType::Slide;
  EXPECT_EQ(parse_persist_ptr_holder(not_holder).error().to_error().display(),
            "Invalid format: Expected PersistPtrHolder, got Slide");
}

// A main stream: records laid out in order; `ids` names the persist id of each
// record that gets a directory entry.
struct Stream {
  ByteVec bytes;
  std::vector<std::pair<uint32_t, uint32_t>> entries;
  // The offset is taken before the record is appended, so it points at the record's header; the
  // first record added gets offset 0.
  void add(uint32_t id, const ByteVec& rec) {
    entries.emplace_back(id, static_cast<uint32_t>(bytes.size()));
    bytes.insert(bytes.end(), rec.begin(), rec.end());
  }
  // The holder goes after the records, so the offsets noted by add() stay valid. Each id is
  // written as a group of its own with a count of one, which lets ids come in any order and with
  // gaps.
  PptPresentation presentation(std::vector<std::pair<uint32_t, uint32_t>> extra = {}) const {
    ByteVec all = bytes;
    ByteVec d;
    for (auto [id, off] : entries) append_u32(d, id | (1u << 20)), append_u32(d, off);
    for (auto [id, off] : extra) append_u32(d, id | (1u << 20)), append_u32(d, off);
    ByteVec h = record(6001, d);
    all.insert(all.end(), h.begin(), h.end());
    PptPresentation p;
    p.stream = B(all);
    records::parse_stream(p.records, p.stream_texts, p.stream);
    // These pointers refer to p.records and are used up before `p` is returned.
    std::vector<const records::PptRecord*> flat;
    records::flatten(p.records, flat);
    p.persist_directory = build_persist_directory(flat);
    return p;
  }
};

// The records lie in the stream as 7, 3, 5, but the text follows the ids. Id 5 points at a Notes
// record and is passed over without an error, and slide numbers count from 1 over the slides that
// remain.
TEST(PptSlides, OrderByPersistIdAndSkipNonSlides) {
  Stream s;
  s.add(7, record(1006, text_chars(u"sept")));
  s.add(3, record(1006, text_chars(u"trois")));
  s.add(5, record(1008, text_chars(u"notes")));
  auto p = s.presentation();
  EXPECT_EQ(presentation_slide_text(p).value(), "trois\n\nsept");
  auto ids = slide_persist_ids(sorted_persist_ids(p.persist_directory), p.stream, p.persist_directory);
  EXPECT_EQ(ids, (std::vector<uint32_t>{3, 7}));
  auto slides = load_slides(ids, p.stream, p.persist_directory).value();
  ASSERT_EQ(slides.size(), 2u);
  EXPECT_EQ(slides[0].number, 1u);
  EXPECT_EQ(slides[1].persist_id, 7u);
}

TEST(PptSlides, LoadErrors) {
  Stream s;
  s.add(1, record(1006, text_chars(u"un")));
  s.add(2, record(1008, {}));
  auto p = s.presentation();
  EXPECT_EQ(load_slide(9, p.stream, p.persist_directory).error().to_error().display(),
            "Invalid format: No offset found for persist_id 9");
  EXPECT_EQ(load_slide(2, p.stream, p.persist_directory).error().to_error().display(),
            "Invalid format: Expected Slide record, got Notes");
  // The offset lies inside the stream, but 6 bytes are fewer than a record header needs, so
  // loading fails as if it were past the end.
  PersistDirectory near_end{{4, static_cast<uint32_t>(p.stream.size() - 6)}};
  EXPECT_EQ(load_slide(4, p.stream, near_end).error().to_error().display(),
            fmt::format("Corrupted file: Offset {} exceeds document length", p.stream.size() - 6));
}

// A slide whose offset points into the last bytes of the stream passes the
// slide filter, then fails to load, and that ends the whole text.
TEST(PptSlides, ADamagedSlideFailsThePresentation) {
  ByteVec slide = record(1006, text_chars(u"bonne"));
  // The holder stores the tail's offset, so its size has to be known before it is built: 8 header
  // bytes plus two entries of 8. With a slide of 26 bytes the tail starts at 26 + 24 = 50. Adding
  // an entry means changing this sum.
  const uint32_t holder_size = 8 + 16;
  const uint32_t tail_offset = static_cast<uint32_t>(slide.size()) + holder_size;
  ByteVec d;
  append_u32(d, 1 | (1u << 20));
  append_u32(d, 0);
  append_u32(d, 2 | (1u << 20));
  append_u32(d, tail_offset);
  // The type, 1006, is complete in bytes 2 and 3, but two of the four length bytes are absent.
  ByteVec tail{0, 0, 0xEE, 0x03, 0, 0};  // a Slide header cut short by the end of the stream
  ByteVec stream = concat({slide, record(6001, d), tail});
  PptPresentation p;
  p.stream = B(stream);
  records::parse_stream(p.records, p.stream_texts, p.stream);
  std::vector<const records::PptRecord*> flat;
  records::flatten(p.records, flat);
  p.persist_directory = build_persist_directory(flat);
  ASSERT_EQ(p.persist_directory.size(), 2u);
  const std::string expected = fmt::format("Corrupted file: Offset {} exceeds document length", tail_offset);
  EXPECT_EQ(load_slide(2, p.stream, p.persist_directory).error().to_error().display(), expected);
  // Slide 1 is intact, yet the result is the error alone, with no partial list.
  EXPECT_EQ(load_slides({1, 2}, p.stream, p.persist_directory).error().to_error().display(), expected);
  EXPECT_EQ(presentation_slide_text(p).error().to_error().display(), expected);
}

// Many persist ids pointing into one slide load it once: the work stays
// proportional to the stream.
TEST(PptSlides, OverlappingSlidesLoadOnce) {
  ByteVec inner = record(1006, text_chars(u"dedans"));
  ByteVec outer = record(1006, concat({text_chars(u"dehors"), inner}));
  ByteVec d;
  // The inner slide starts after the outer header (8) and the text record (8 + 12), hence 28.
  // Changing the outer text moves it.
  for (uint32_t id = 1; id <= 50000; ++id)
    append_u32(d, id | (1u << 20)), append_u32(d, id % 2 ? 0 : 28);  // 28: the inner slide
  PptPresentation p;
  p.stream = B(concat({outer, record(6001, d)}));
  records::parse_stream(p.records, p.stream_texts, p.stream);
  std::vector<const records::PptRecord*> flat;
  records::flatten(p.records, flat);
  p.persist_directory = build_persist_directory(flat);
  ASSERT_EQ(p.persist_directory.size(), 50000u);
  // The inner text already belongs to the outer slide. A second load of it would show up as
  // another block after a blank line.
  EXPECT_EQ(presentation_slide_text(p).value(), "dehors\ndedans");
}

TEST(PptSlides, NoTextAndDrawings) {
  Stream empty;
  empty.add(1, record(1006, record(1007, ByteVec(8, 0))));
  EXPECT_EQ(presentation_slide_text(empty.presentation()).value(), "No text content found in presentation");

  ByteVec box1 = record(0xF00D, text_chars(u"forme un"));
  ByteVec box2 = record(0xF00D, text_chars(u"forme deux"));
  // The text lies four levels below the slide: 1036, 0xF002, 0xF004, 0xF00D. Two such drawings are
  // added, and the expected text contains the first one's words but not the second's.
  ByteVec drawing1 = record(0xF002, record(0xF004, box1, 0xF), 0xF);
  ByteVec drawing2 = record(0xF002, record(0xF004, box2, 0xF), 0xF);
  Stream s;
  s.add(1, record(1006, concat({text_chars(u"titre"), record(1036, drawing1), record(1036, drawing2)})));
  EXPECT_EQ(presentation_slide_text(s.presentation()).value(), "titre\nforme un");
}

// The presentation road over a compound file: the container is checked, opened
// into a presentation, and its slides are fetched by persist id.
TEST(PptSlides, PresentationOfACompoundFile) {
  Stream s;
  s.add(4, record(1006, text_chars(u"quatre")));
  s.add(2,
        record(1006,
               concat({text_chars(u"deux"),
                       record(1036, record(0xF002, record(0xF004, record(0xF00D, text_chars(u"forme")), 0xF), 0xF))})));
  s.add(6, record(1008, text_chars(u"notes")));
  const PptPresentation built = s.presentation();

  CfbBuilder b;
  b.add_stream("PowerPoint Document", ByteVec(built.stream.span().begin(), built.stream.span().end()));
  auto file = PptFile::from_ole(OleFile::open(to_bytes(b.build().bytes)).value());
  ASSERT_TRUE(file) << file.error().display();
  auto p = Presentation::open(file->ole);
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->persist_directory, built.persist_directory);
  // The file stores id 4 before id 2, and the output still starts with id 2. The Notes record
  // under id 6 is left out here, whereas asking for it by id below is an error.
  EXPECT_EQ(p->text().value(), "deux\nforme\n\nquatre");

  auto slide = p->slide_by_persist_id(2);
  ASSERT_TRUE(slide) << slide.error().display();
  EXPECT_EQ(slide->persist_id, 2u);
  EXPECT_EQ(slide->offset, built.persist_directory.at(2));
  EXPECT_EQ(slide->text().value(), "deux\nforme");
  EXPECT_EQ(p->slide_by_persist_id(6).error().to_error().display(), "Invalid format: Expected Slide record, got Notes");
  EXPECT_EQ(p->slide_by_persist_id(9).error().to_error().display(), "Invalid format: No offset found for persist_id 9");

  CfbBuilder other;
  other.add_stream("Current User", ByteVec(16, 0));
  auto refused = PptFile::from_ole(OleFile::open(to_bytes(other.build().bytes)).value());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), 8);
  EXPECT_EQ(refused.error().to_error().display(),
            "Invalid format: Not a valid PowerPoint document: PowerPoint Document stream not found");
  // The file is opened again because the earlier one was passed straight into from_ole. Opening a
  // presentation directly reports the absent stream without the prefix that from_ole puts in
  // front.
  auto no_stream = OleFile::open(to_bytes(other.build().bytes)).value();
  auto unopened = Presentation::open(no_stream);
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error().to_error().display(), "Invalid format: PowerPoint Document stream not found");
}

}  // namespace
}  // namespace mangou::ole::ppt
