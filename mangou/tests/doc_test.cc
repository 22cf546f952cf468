/*
 * Checks the reading of binary Word files from the lowest layer up, on byte images built in
 * memory. The header (FIB) holds offset and length pairs that point into a separate table stream,
 * and the cases write those pairs by hand at fixed offsets. The piece table found there ties
 * character positions to file positions, for the text as well as for the character runs. The last
 * cases put such streams into a compound file and open it whole.
 */
#include <gtest/gtest.h>

#include "mangou/ole/doc/char_properties.h"
#include "mangou/ole/doc/document.h"
#include "mangou/ole/doc/fields.h"
#include "mangou/ole/doc/runs.h"
#include "mangou/ole/doc/text.h"
#include "mangou/ole/plcf.h"
#include "mangou/ole/sprm.h"
#include "support/builders.h"

namespace mangou::ole::doc {
namespace {

using namespace mangou::testing;

std::string text_of(const WordFiles& w) {
  auto fib = Fib::parse(to_bytes(w.word_document));
  EXPECT_TRUE(fib);
  auto t = read_document_text(*fib, w.word_document, w.table);
  EXPECT_TRUE(t) << t.error().display();
  return t ? *t : "";
}

TEST(WordFib, ParseErrors) {
  auto short_fib = Fib::parse(to_bytes(ByteVec(31, 0)));
  EXPECT_EQ(short_fib.error().to_error().display(), "Corrupted file: WordDocument stream too short for FIB");
  ByteVec bad(64, 0);
  put_u16(bad, 0, 0x00AB);
  EXPECT_EQ(Fib::parse(to_bytes(bad)).error().to_error().display(), "Invalid format: Invalid FIB magic number: 0x00AB");
  ByteVec good = fib(64);
  // Bit 0x0200 of the 16-bit word at offset 10 selects 1Table as the table stream.
  put_u16(good, 10, 0x0200);
  put_u16(good, 2, 0x00C1);
  auto f = Fib::parse(to_bytes(good));
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->which_table);
  EXPECT_EQ(f->n_fib, 0xC1);
  EXPECT_STREQ(f->table_stream_name(), "1Table");
}

TEST(WordText, PiecesInBothEncodings) {
  // The literal is split after \x93 because a hex escape takes in every hex digit that follows,
  // and the letter a is one. In 8-bit text 0x93 and 0x94 both become a plain double quote.
  auto w = word_with_pieces({{bytes_of("\x93"
                                       "a\x94 \x80"),
                              true},
                             {utf16le(u" \xD83D\xDE00!"), false}});
  EXPECT_EQ(text_of(w), "\"a\" \u20AC \U0001F600!");
}

TEST(WordText, ControlCharactersStayAndLoneSurrogatesGo) {
  // Field marks and the instruction between them stay in the text. The high surrogate before Z has
  // no partner and is dropped without taking Z along.
  auto w = word_with_pieces({{utf16le(u"A\r\x07\x13 FIELD \x14r\x15\xD83DZ"), false}});
  EXPECT_EQ(text_of(w), "A\r\x07\x13 FIELD \x14r\x15Z");
}

TEST(WordText, FallbackText) {
  struct Case {
    const char* name;
    ByteVec word_document;
    ByteVec table;
    std::string expected;
  };
  ByteVec hello = fib(600);
  std::copy_n("Hello\0rest", 10, hello.begin() + 512);
  ByteVec with_clx = hello;
  put_u32(with_clx, 422, 1);
  ByteVec prc_then_pcdt_empty = hello;
  ByteVec clx{0x01, 10, 0};
  clx.resize(13, 0);
  // A single piece takes two 4-byte positions and an 8-byte descriptor, 16 bytes in all, so 15
  // bytes hold no piece and the text comes from offset 512 up to its zero byte.
  ByteVec pcdt15{0x02, 15, 0, 0, 0};
  pcdt15.resize(20, 0);
  put_u32(prc_then_pcdt_empty, 422, static_cast<uint32_t>(clx.size() + pcdt15.size()));
  const Case cases[] = {
      {"no CLX", hello, {}, "Hello"},
      {"426 bytes, no CLX", fib(426), {}, ""},
      {"a lone unknown byte", with_clx, {0x07}, "Hello"},
      {"Prc then a piece table of 15 bytes", prc_then_pcdt_empty, concat({clx, pcdt15}), "Hello"},
  };
  for (const auto& c : cases) {
    auto f = Fib::parse(to_bytes(c.word_document));
    // With 426 bytes the header just holds the CLX length at 422 to 425, but the stream ends
    // before offset 512, so the fallback text is empty.
    auto t = read_document_text(*f, c.word_document, c.table.empty() ? ByteVec{0} : c.table);
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(*t, c.expected) << c.name;
  }
}

TEST(WordText, PrcIsSkippedBeforeThePieceTable) {
  auto w = word_with_pieces({{bytes_of("after prc"), true}});
  // A Prc is the byte 0x01, a 16-bit size and that many bytes: 1 + 2 + 10 = 13. The length at 422
  // must grow with it, or the piece table would be cut.
  ByteVec prc{0x01, 10, 0};
  prc.resize(13, 0xAA);
  w.table = concat({prc, w.table});
  put_u32(w.word_document, 422, static_cast<uint32_t>(w.table.size()));
  EXPECT_EQ(text_of(w), "after prc");
}

TEST(WordText, ClxPointerErrors) {
  ByteVec wd = fib(600);
  // The offset is checked first: 10 is already outside a table of 10 bytes. With 12 bytes it fits,
  // but 10 + 5 = 15 does not.
  put_u32(wd, 418, 10);
  put_u32(wd, 422, 5);
  auto f = Fib::parse(to_bytes(wd));
  EXPECT_EQ(read_document_text(*f, wd, ByteVec(10, 0)).error().to_error().display(),
            "Corrupted file: CLX offset 10 is beyond table stream length 10");
  EXPECT_EQ(read_document_text(*f, wd, ByteVec(12, 0)).error().to_error().display(),
            "Corrupted file: CLX extends beyond table stream: offset=10, length=5, stream_len=12");
  auto small = Fib::parse(to_bytes(fib(425)));
  EXPECT_EQ(read_document_text(*small, fib(425), ByteVec(12, 0)).error().to_error().display(),
            "Corrupted file: CLX pointer not found in FIB");
}

TEST(WordText, PiecesOutsideTheStreamAreSkippedOrCut) {
  ByteVec wd = fib(1030);
  std::copy_n("abcdef", 6, wd.begin() + 1024);
  // A piece is a file position, a first and an end character position, and a flag that is true for
  // 8-bit text. The second asks for 97 bytes from 1027, of which three exist, giving def. In the
  // third the unsigned count 5 - 10 wraps to a huge number.
  std::vector<Piece> pieces{{5000, 0, 3, true}, {1027, 3, 100, true}, {1024, 10, 5, true}};
  ::testing::internal::CaptureStderr();
  std::string text = decode_pieces(pieces, wd);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text, "defabcdef");  // the wrapped count runs to the end as well
  EXPECT_NE(err.find("Warning: Piece file position 5000 beyond document length 1030"), std::string::npos);
  EXPECT_NE(err.find("Warning: Piece extends beyond document: start=1027, end=1124, doc_len=1030"), std::string::npos);
}

// A table that names the same bytes again and again cannot make the text
// larger than the stream.
TEST(WordText, RepeatedPiecesAreBoundedByTheStream) {
  ByteVec wd = fib(1024);
  for (int i = 0; i < 100; ++i) wd.push_back('a' + i % 26);
  // These pieces ask for 100,000 characters, but the output stops at the stream's 1024 + 100 =
  // 1124 bytes. Two repeats stay below that and come out whole.
  std::vector<Piece> pieces(1000, Piece{1024, 0, 100, true});
  EXPECT_EQ(decode_pieces(pieces, wd).size(), wd.size());
  EXPECT_EQ(decode_pieces(std::vector<Piece>(2, Piece{1024, 0, 100, true}), wd).size(), 200u);
}

TEST(WordPlcf, Shapes) {
  EXPECT_FALSE(plcf::Plcf::parse(ByteVec(3, 0), 8));
  EXPECT_FALSE(plcf::Plcf::parse(ByteVec(20, 0), 0));
  // With 8-byte elements n entries take 4 * (n + 1) + 8 * n bytes. One entry needs 16, so 15 bytes
  // parse as an empty table, while 3 bytes are refused.
  auto empty = plcf::Plcf::parse(ByteVec(15, 0), 8);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
  ByteVec b;
  for (uint32_t v : {0u, 4u, 8u}) append_u32(b, v);
  // Here (12 + 18 - 4) / 12 gives two entries, with two bytes left over. The data counts up from
  // 0, so the second element starts with 8.
  for (int i = 0; i < 18; ++i) b.push_back(static_cast<uint8_t>(i));
  auto two = plcf::Plcf::parse(b, 8);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->positions(), (std::vector<uint32_t>{0, 4, 8}));
  EXPECT_EQ(two->element(1)[0], 8);
}

TEST(WordSprm, Splitting) {
  EXPECT_TRUE(sprm::parse_grpprl({}).empty());
  EXPECT_TRUE(sprm::parse_grpprl(ByteVec{1}).empty());
  auto one = sprm::parse_grpprl(ByteVec{0x35, 0x08, 0x81});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].total_length(), 3u);
  EXPECT_EQ(one[0].operand_length(), 1u);
  // Code 0xC001 has a variable operand: its length byte counts toward the total, 2 + 1 + 2 = 5,
  // but not toward the operand.
  auto var = sprm::parse_grpprl(ByteVec{0x01, 0xC0, 2, 0xAA, 0xBB, 0x35, 0x08, 1});
  ASSERT_EQ(var.size(), 2u);
  EXPECT_EQ(var[0].total_length(), 5u);
  EXPECT_EQ(var[0].operand()[0], 0xAA);
  auto cut = sprm::parse_grpprl(ByteVec{0x35, 0x08, 1, 0x00, 0x60, 1, 2});  // 4-byte operand, 2 present
  EXPECT_EQ(cut.size(), 1u);
  EXPECT_TRUE(sprm::parse_grpprl(ByteVec{0x01, 0xC0, 0}).empty());
  ByteVec long_operand{0x01, 0xC0, 12};
  long_operand.resize(15, 7);
  auto heap = sprm::parse_grpprl(long_operand);
  ASSERT_EQ(heap.size(), 1u);
  EXPECT_EQ(heap[0].operand().size(), 12u);
}

// Modifier code with a one-byte operand class for the given low nine bits.
ByteVec mod1(uint16_t ispmd, uint8_t b) {
  return ByteVec{static_cast<uint8_t>(ispmd), static_cast<uint8_t>(ispmd >> 8), b};
}
ByteVec mod2(uint16_t ispmd, uint16_t v) {
  uint16_t code = 0x4000 | ispmd;
  return ByteVec{static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(v),
                 static_cast<uint8_t>(v >> 8)};
}
// The operand is appended at whatever length it has, so a caller can pass three bytes to make a
// cut modifier.
ByteVec mod4(uint16_t ispmd, ByteVec op) {
  uint16_t code = 0x6000 | ispmd;
  ByteVec b;
  append_u16(b, code);
  for (uint8_t x : op) b.push_back(x);
  return b;
}

CharProperties props(const ByteVec& g) { return CharProperties::from_grpprl(g).value(); }

TEST(WordCharProperties, Defaults) {
  CharProperties p = props({});
  EXPECT_EQ(p, CharProperties{});
  EXPECT_EQ(p.highlight, 17);
  EXPECT_EQ(p.bold, Toggle::Unset);
}

TEST(WordCharProperties, Rules) {
  // Operand 0x80 keeps the value reached so far and 0x81 inverts it, with Unset counted as off:
  // 0x81 alone gives True, but after a 1 it gives False.
  EXPECT_EQ(props(mod1(53, 0x81)).bold, Toggle::True);
  EXPECT_EQ(props(mod1(53, 0x80)).bold, Toggle::False);
  EXPECT_EQ(props(mod1(53, 0x02)).bold, Toggle::False);
  EXPECT_EQ(props(concat({mod1(53, 1), mod1(53, 0x81)})).bold, Toggle::False);
  EXPECT_EQ(props(concat({mod1(54, 1), mod1(54, 0x80)})).italic, Toggle::True);
  // Relative sizes start from 24 when none is set: 24 + 2 * 4 = 32. Going down by 30 stops at 8,
  // and adding 150 percent to 20 gives 20 + 30 = 50.
  EXPECT_EQ(props(mod1(68, 4)).font_size, 32);
  EXPECT_EQ(props(mod2(74, static_cast<uint16_t>(-30))).font_size, 8);
  EXPECT_EQ(props(concat({mod2(67, 20), mod2(77, 150)})).font_size, 50);
  EXPECT_EQ(props(mod1(12, 200)).highlight, 17);
  EXPECT_EQ(props(concat({mod1(66, 6), mod4(112, {0x10, 0x20, 0x30, 0})})).color, (Rgb{0x10, 0x20, 0x30}));
  EXPECT_EQ(props(concat({mod4(112, {0x10, 0x20, 0x30, 0}), mod1(66, 6)})).color, (Rgb{255, 0, 0}));
  EXPECT_EQ(props(mod1(62, 2)).underline, 7);
  EXPECT_EQ(props(mod1(62, 40)).underline, 1);
  EXPECT_EQ(props(mod1(72, 2)).vertical_position, 2);
  EXPECT_EQ(props(mod4(63, {0, 0, 0})).font_size, std::nullopt);  // a 3-byte operand is ignored
  EXPECT_EQ(props(mod4(63, {20, 0, 0, 0})).font_size, 20);
  EXPECT_EQ(props(mod4(63, {0, 0xFC, 0, 0})).font_size, 20);  // 24 + 2 * (-4 >> 1)
}

TEST(WordCharProperties, ResetModifiers) {
  // A reset acts on what stands before it, so it is appended last. Modifier 51 restores every
  // default, bold Unset included; modifier 50 sets bold to False and keeps size, double strike and
  // emboss.
  ByteVec many = concat({mod1(53, 1), mod2(67, 30), mod1(83, 1), mod1(88, 1), mod1(66, 2), mod1(62, 1)});
  CharProperties all_default = props(concat({many, ByteVec{51, 0, 0}}));
  EXPECT_EQ(all_default, CharProperties{});
  CharProperties partial = props(concat({many, ByteVec{50, 0, 0}}));
  EXPECT_EQ(partial.bold, Toggle::False);
  EXPECT_EQ(partial.underline, 0);
  EXPECT_FALSE(partial.color);
  EXPECT_EQ(partial.double_strike, Toggle::True);
  EXPECT_EQ(partial.emboss, Toggle::True);
  EXPECT_EQ(partial.font_size, 30);
}

// Builds a 512-byte page: file positions first, then one offset byte per run, and the run count in
// the last byte. fcs needs one entry more than word_offsets, as n runs have n + 1 bounds. Offsets
// count 2-byte units, and 0 means no modifiers.
ByteVec fkp_page(const std::vector<uint32_t>& fcs, const std::vector<uint8_t>& word_offsets) {
  ByteVec p(512, 0);
  for (size_t i = 0; i < fcs.size(); ++i) put_u32(p, 4 * i, fcs[i]);
  for (size_t i = 0; i < word_offsets.size(); ++i) p[4 * fcs.size() + i] = word_offsets[i];
  p[511] = static_cast<uint8_t>(word_offsets.size());
  return p;
}

TEST(WordFkp, Pages) {
  ByteVec zero(512, 0);
  EXPECT_FALSE(parse_chpx_page(zero));
  // 102 runs would need 103 * 4 bytes of positions and 102 offsets, 514 in all, more than the page
  // holds.
  zero[511] = 102;
  EXPECT_FALSE(parse_chpx_page(zero));
  EXPECT_FALSE(parse_chpx_page(ByteVec(511, 1)));
  auto plain = parse_chpx_page(fkp_page({10, 20}, {0}));
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_TRUE((*plain)[0].grpprl.empty());
  EXPECT_EQ((*plain)[0].fc, 10u);
  ByteVec over = fkp_page({10, 20}, {255});
  // Offset 255 points at byte 510. Two modifier bytes after that length byte would run past the
  // page, so the page is refused.
  over[510] = 2;
  EXPECT_FALSE(parse_chpx_page(over));
  ByteVec with = fkp_page({10, 20}, {200});
  with[400] = 3;
  with[401] = 0x35, with[402] = 0x08, with[403] = 0x81;
  EXPECT_EQ((*parse_chpx_page(with))[0].grpprl, (ByteVec{0x35, 0x08, 0x81}));
}

TEST(WordRuns, MappingSortingAndOverlaps) {
  // The flag here is true for two-byte text, the reverse of the flag in Piece. File position 2006
  // lies 6 bytes into the second piece, hence 10 + 6 / 2 = 13.
  std::vector<PieceSpan> pieces{{0, 10, 1000, false}, {10, 20, 2000, true}};
  EXPECT_EQ(fc_to_cp(1004, pieces), 4u);
  EXPECT_EQ(fc_to_cp(2006, pieces), 13u);
  EXPECT_EQ(fc_to_cp(50, pieces), 50u);  // in no piece: kept as it is
  // Page 1 is named twice, page 2 starts inside page 1's runs.
  ByteVec wd(3 * 512, 0);
  ByteVec p1 = fkp_page({1000, 1004, 1008}, {0, 0});
  ByteVec p2 = fkp_page({1002, 1006, 1009}, {0, 0});
  std::copy(p1.begin(), p1.end(), wd.begin() + 512);
  std::copy(p2.begin(), p2.end(), wd.begin() + 1024);
  ByteVec bin;
  // Page n lies at offset 512 * n of the main stream. The run bounds come from the pages, not from
  // these positions.
  for (uint32_t v : {0u, 10u, 20u, 30u}) append_u32(bin, v);
  for (uint32_t page : {1u, 2u, 1u}) append_u32(bin, page);
  // Sorted by start, the runs are 0 to 4, 2 to 6, 4 to 1001004 and 6 to 1001006. Each is then cut
  // to begin no earlier than the end of the one before, so 2 to 6 becomes 4 to 6. The repeated
  // page adds nothing.
  auto runs = build_char_runs(bin, wd, pieces);
  ASSERT_TRUE(runs);
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  for (const auto& r : *runs) spans.emplace_back(r.cp_start, r.cp_end);
  // A page's last run ends 1,000,000 positions on (no piece maps that far).
  const std::vector<std::pair<uint32_t, uint32_t>> expected{{0, 4}, {4, 6}, {6, 1001004}, {1001004, 1001006}};
  EXPECT_EQ(spans, expected);
}

TEST(WordRuns, ManyRunsOverManyPiecesMapInOnePass) {
  // 500,000 empty pieces far beyond every run, then 700,000 one-character
  // pieces of 8-bit text, piece k at file position base + 2k; 1,000 pages of
  // 100 runs, run j of page i at base + 2 (100 i + j). Each of the 200,000 run
  // bounds maps to its piece without a pass over all pieces before it.
  constexpr uint32_t kBase = 100000000;
  std::vector<PieceSpan> pieces(500000, PieceSpan{0, 0, 0xFFFFFF00u, false});
  for (uint32_t k = 0; k < 700000; ++k) pieces.push_back({k, k + 1, kBase + 2 * k, false});
  constexpr uint32_t kPages = 1000;
  ByteVec wd((kPages + 1) * 512, 0);
  ByteVec bin;
  for (uint32_t i = 0; i <= kPages; ++i) append_u32(bin, i);
  for (uint32_t i = 0; i < kPages; ++i) {
    std::vector<uint32_t> fcs;
    for (uint32_t j = 0; j <= 100; ++j) fcs.push_back(kBase + 2 * (100 * i + j));
    ByteVec page = fkp_page(fcs, std::vector<uint8_t>(100, 0));
    std::copy(page.begin(), page.end(), wd.begin() + 512 * (i + 1));
    append_u32(bin, i + 1);
  }
  auto runs = build_char_runs(bin, wd, pieces);
  ASSERT_TRUE(runs);
  // Page 0's runs are one character long; its last run reaches 1,000,000
  // positions (500,000 characters) on, and each later page keeps only the
  // part of its own last run beyond the run before it.
  ASSERT_EQ(runs->size(), 99u + 1u + 999u);
  EXPECT_EQ(std::make_pair((*runs)[5].cp_start, (*runs)[5].cp_end), std::make_pair(5u, 6u));
  // Run 99 starts at kBase + 198 and ends 1,000,000 on, at kBase + 2 * 500099. The last run of
  // page 1 reaches 199 + 500000 = 500199, of which the part after 500099 remains.
  EXPECT_EQ(std::make_pair((*runs)[99].cp_start, (*runs)[99].cp_end), std::make_pair(99u, 500099u));
  EXPECT_EQ(std::make_pair((*runs)[100].cp_start, (*runs)[100].cp_end), std::make_pair(500099u, 500199u));
  EXPECT_EQ(std::make_pair(runs->back().cp_start, runs->back().cp_end), std::make_pair(599899u, 599999u));
}

TEST(WordRuns, NoRunsWithoutClxOrBinTable) {
  auto w = word_with_pieces({{bytes_of("abc"), true}});
  auto f = Fib::parse(to_bytes(w.word_document));
  EXPECT_FALSE(read_char_runs(*f, w.table, w.word_document));  // no bin table
  auto small = Fib::parse(to_bytes(fib(425)));
  EXPECT_FALSE(read_char_runs(*small, w.table, fib(425)));
}

ByteVec field_table(const std::vector<uint32_t>& cps, const std::vector<std::pair<uint8_t, uint8_t>>& flds) {
  ByteVec b;
  for (uint32_t c : cps) append_u32(b, c);
  for (auto [m, t] : flds) b.push_back(m), b.push_back(t);
  return b;
}

std::vector<parts::fields::Field> fields_of(const ByteVec& table) {
  ByteVec wd = fib(600);
  put_u32(wd, 282, 0);
  put_u32(wd, 286, static_cast<uint32_t>(table.size()));
  auto f = Fib::parse(to_bytes(wd));
  return parts::fields::parse_fields(*f, table).value();
}

TEST(WordFields, Table) {
  using parts::fields::Field;
  EXPECT_TRUE(fields_of(ByteVec(5, 0)).empty());
  EXPECT_TRUE(fields_of(ByteVec(8, 0)).empty());
  // A begin mark without an end mark ends at the next position in the table, here the closing 9.
  auto one = fields_of(field_table({3, 9}, {{0x13, 37}}));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (Field{std::nullopt, 3, 9, 37, 37, false}));
  auto kinds = fields_of(field_table({0, 1, 2, 3}, {{0x13, 3}, {0x14, 0}, {0x15, 0}}));
  ASSERT_EQ(kinds.size(), 1u);
  EXPECT_EQ(kinds[0], (Field{1, 0, 2, 38, 3, true}));
  auto two_seps = fields_of(field_table({0, 1, 2, 3, 4}, {{0x13, 88}, {0x14, 0}, {0x14, 0}, {0x15, 0}}));
  EXPECT_EQ(two_seps[0].separator, 2u);
  // Nesting is not counted: the outer begin takes the first end mark, at 2, and the marks left
  // after it open no field.
  auto nested = fields_of(field_table({0, 1, 2, 3, 4, 5}, {{0x13, 58}, {0x13, 37}, {0x15, 0}, {0x14, 0}, {0x15, 0}}));
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0].begin, 0u);
  EXPECT_EQ(nested[0].end, 2u);
  // The length field at 286 needs 290 bytes of header. One byte less counts as no fields, not as
  // an error.
  ByteVec short_fib_wd = fib(289);
  EXPECT_TRUE(parts::fields::parse_fields(*Fib::parse(to_bytes(short_fib_wd)), ByteVec(20, 0x13))->empty());
}

TEST(WordFields, ManyBeginMarksWithoutEndStayLinear) {
  std::vector<uint32_t> cps;
  std::vector<std::pair<uint8_t, uint8_t>> marks;
  // Searching the rest of the table for each begin would take about 20,000,000,000 steps, so the
  // cost must not grow with the square of the marks.
  for (uint32_t i = 0; i < 200000; ++i) cps.push_back(i), marks.push_back({0x13, 37});
  cps.push_back(200000);
  auto fields = fields_of(field_table(cps, marks));
  ASSERT_EQ(fields.size(), 200000u);
  EXPECT_EQ(fields[5].end, 6u);
}

TEST(WordDocument, OpeningErrors) {
  auto w = word_with_pieces({{bytes_of("texte"), true}});
  struct Case {
    const char* name;
    bool which_table;
    const char* table_name;
    bool with_word;
    std::string expected;
  };
  const Case cases[] = {
      {"1Table wanted, only 0Table", true, "0Table", true, "Component not found: 1Table"},
      {"no WordDocument", false, "0Table", false, "Component not found: WordDocument"},
      {"0Table present", false, "0Table", true, ""},
  };
  for (const auto& c : cases) {
    ByteVec wd = w.word_document;
    if (c.which_table) put_u16(wd, 10, 0x0200);
    CfbBuilder b;
    if (c.with_word) b.add_stream("WordDocument", wd);
    b.add_stream(c.table_name, w.table);
    auto file = OleFile::open(to_bytes(b.build().bytes));
    ASSERT_TRUE(file);
    auto doc = BinaryDocument::open(*file);
    if (c.expected.empty()) {
      ASSERT_TRUE(doc) << c.name;
      EXPECT_EQ(doc->text, "texte");
      EXPECT_FALSE(doc->data);  // no Data stream: absent, not an error
      EXPECT_TRUE(doc->fields);
    } else {
      ASSERT_FALSE(doc) << c.name;
      EXPECT_EQ(doc.error().display(), c.expected) << c.name;
    }
  }
}

// The Word entry's road: the container is checked for its WordDocument stream,
// then its streams give the text; a container without one is refused.
TEST(WordDocument, WordFileFromCompoundFile) {
  auto w = word_with_pieces({{bytes_of("bonjour"), true}});
  CfbBuilder with_word;
  with_word.add_stream("WordDocument", w.word_document);
  with_word.add_stream("0Table", w.table);
  auto word = WordFile::from_ole(OleFile::open(to_bytes(with_word.build().bytes)).value());
  ASSERT_TRUE(word) << word.error().display();
  auto wd = word->ole.open_stream({"WordDocument"}).value();
  // The header must be parsed before the table stream is opened, as it decides between 0Table and
  // 1Table.
  auto fib = Fib::parse(wd).value();
  auto table = word->ole.open_stream({fib.table_stream_name()}).value();
  auto text = extract_text(fib, wd.span(), table.span());
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, "bonjour");

  CfbBuilder without;
  without.add_stream("0Table", w.table);
  auto refused = WordFile::from_ole(OleFile::open(to_bytes(without.build().bytes)).value());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), 8);
  EXPECT_TRUE(std::holds_alternative<OleDocumentError::InvalidFormat>(refused.error().value()));
  EXPECT_EQ(refused.error().to_error().display(),
            "Invalid format: Not a valid Word document: WordDocument stream not found");
  auto again = require_word_stream(OleFile::open(to_bytes(without.build().bytes)).value());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_error().display(), refused.error().to_error().display());
}

}  // namespace
}  // namespace mangou::ole::doc
