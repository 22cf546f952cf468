/*
 * Checks the variable-width page format from both ends: the bytes the encoder lays down, and the
 * values and byte ranges the decoder reads back. A helper writes pages to a local file after
 * optional filler. Decoder tests mostly copy those bytes into a reader that records its reads, so
 * they pin the I/O pattern as well as the result. The grouping tests need no file, because they
 * work on a window of positions held in memory. The damaged-table test builds its bytes by hand,
 * and the round trip reads the local file itself.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "encodings_test_support.h"
#include "pv/columnar/compute.h"
#include "vexil_io/encodings/binary.h"

namespace vexil_io::encodings::binary {
namespace {

using namespace vexil_io::encodings::testing;
using col::DataType;
using Strings = std::vector<std::optional<std::string>>;

// Prefers the boxed inner message, so that tests can compare the exact text without what the outer
// error adds.
std::string io_text(const Error& e) { return e.boxed() ? e.boxed()->display() : e.text(); }

// An absent entry becomes a null. Any type other than the three named falls through to
// LargeBinary, so pass only variable-width types.
col::ArrayRef array_of(const DataType& type, const Strings& v) {
  switch (type.id()) {
    case col::TypeId::Utf8:
      return col::StringArray::from(v);
    case col::TypeId::LargeUtf8:
      return col::LargeStringArray::from(v);
    case col::TypeId::Binary:
      return col::BinaryArray::from(v);
    default:
      return col::LargeBinaryArray::from(v);
  }
}

// Copies instead of casting, because a table may start at any byte, such as 106, which is not a
// multiple of 8. Ask for one entry more than there are values, and keep the range inside `bytes`.
std::vector<int64_t> table_at(const std::string& bytes, uint64_t pos, size_t entries) {
  std::vector<int64_t> out(entries);
  std::memcpy(out.data(), bytes.data() + pos, entries * 8);
  return out;
}

// A page written by the encoder into a local file after `lead` filler bytes.
struct Page {
  // The whole file, filler included, so offsets in the positions table index straight into it.
  std::string bytes;
  // Start of the positions table, which comes after the value bytes.
  uint64_t position = 0;
  std::shared_ptr<const ObjectReader> file;
};
Page write_page(const LocalFiles& files, const std::vector<col::ArrayRef>& arrays, size_t lead = 0) {
  auto w = files.create("page.bin");
  // Filler moves the page away from offset 0, which shows whether stored positions count from the
  // start of the file or of the page.
  std::string filler(lead, 'x');
  EXPECT_TRUE(block_on(write_all_bytes(*w, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(filler.data()),
                                                                    filler.size())))
                  .has_value());
  // The encoder returns where the positions table starts, and a decoder needs exactly that number.
  auto r = block_on(VarBinaryEncoder(*w).encode(arrays));
  EXPECT_TRUE(r.has_value()) << r.error().display();
  Page p;
  p.position = r.value();
  // The file is finished before its contents are read back. Each call uses the same file name, so
  // `bytes` is what a test should keep when it writes several pages.
  p.file = files.finish(*w, "page.bin");
  p.bytes = files.contents("page.bin");
  return p;
}

// Two arrays become one page with a single table. With 100 filler bytes, the 6 value bytes end at
// 106, and 4 values need 5 entries of 8 bytes, so the file ends at 146. The empty string shows up
// as 103 twice.
TEST(VarBinaryEncoderTest, ValueBytesThenPositions) {
  LocalFiles files;
  auto page =
      write_page(files, {col::StringArray::from_values({"ab", "c"}), col::StringArray::from_values({"", "def"})}, 100);
  EXPECT_EQ(page.position, 106u);
  EXPECT_EQ(page.bytes.substr(100, 6), "abcdef");
  EXPECT_EQ(page.bytes.size(), 146u);
  EXPECT_EQ(table_at(page.bytes, 106, 5), (std::vector<int64_t>{100, 102, 103, 103, 106}));

  struct Case {
    std::string name;
    std::vector<col::ArrayRef> arrays;
    std::string values;
    std::vector<int64_t> table;
  };
  // The slice used below covers "one" and "two"; "zero" and "three" must not reach the file, and
  // the table must not count them.
  auto longer = col::LargeBinaryArray::from_values({"zero", "one", "two", "three"});
  std::vector<Case> cases = {
      {"no values", {col::StringArray::from_values({}), col::StringArray::from_values({})}, "", {10}},
      {"a slice writes only its bytes",
       {col::LargeBinaryArray::from_values({"q"}), longer->slice(1, 2)},
       "qonetwo",
       {10, 11, 14, 17}},
      {"a null keeps its empty span", {col::StringArray::from({"a", std::nullopt, "b"})}, "ab", {10, 11, 11, 12}},
  };
  // With 10 filler bytes the first entry is 10 in each case, even with no values, where the table
  // is that one closing entry.
  for (const auto& c : cases) {
    auto p = write_page(files, c.arrays, 10);
    EXPECT_EQ(p.bytes.substr(10, c.values.size()), c.values) << c.name;
    EXPECT_EQ(p.position, 10 + c.values.size()) << c.name;
    EXPECT_EQ(table_at(p.bytes, p.position, c.table.size()), c.table) << c.name;
    EXPECT_EQ(p.bytes.size(), p.position + 8 * c.table.size()) << c.name;
  }
}

TEST(VarBinaryEncoderTest, RefusesOtherTypesBeforeWriting) {
  LocalFiles files;
  auto w = files.create("refused.bin");
  // FixedSizeBinary is refused along with Int32: its values have a fixed stride and need no
  // positions table.
  for (auto a : {col::ArrayRef(col::Int32Array::from_values({1})),
                 col::ArrayRef(col::FixedSizeBinaryArray::from(16, {std::vector<uint8_t>(16, 1)}).value())}) {
    auto r = block_on(VarBinaryEncoder(*w).encode({a}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::IO);
    EXPECT_EQ(io_text(r.error()), "Binary encoder does not support " + a->type().to_string());
  }
  // The writer still stands at 0, so the type check came before any byte was written.
  EXPECT_EQ(block_on(w->tell()).value(), 0u);
}

// ---- grouping ---------------------------------------------------------------

std::vector<std::vector<uint32_t>> chunk_indices(const std::vector<TakeChunkPlan>& plan) {
  // These indices are relative to the first row taken, so row 9 in a take that starts at row 3
  // appears as 6.
  std::vector<std::vector<uint32_t>> out;
  for (const auto& c : plan) out.emplace_back(c.indices->values().begin(), c.indices->values().end());
  return out;
}

// A row joins the current chunk when it follows or repeats the previous one, or when it starts no
// more than the limit after the chunk's first byte. In the worked example row 9 starts 60000 bytes
// after row 3 and joins, while row 12 starts 90000 after it and opens a new chunk. Row 20 starts
// 80000 after row 12 and opens another.
TEST(TakeGroupingTest, GapsJoinWithinTheSpanLimit) {
  struct Case {
    std::string name;
    std::vector<int64_t> window;
    std::vector<uint32_t> indices;
    std::vector<std::vector<uint32_t>> chunks;
    // One flag per chunk, true when each index is one more than the index before it. Both a
    // skipped row and a repeated row clear it.
    std::vector<bool> contiguous;
  };
  // Rows of 10000 bytes from row 3 on.
  std::vector<int64_t> rows10k;
  // Twenty entries describe nineteen rows, 3 to 21; the last entry only closes row 21.
  for (int64_t k = 0; k <= 19; ++k) rows10k.push_back(500 + 10000 * k);
  std::vector<Case> cases = {
      {"worked example", rows10k, {3, 4, 5, 9, 12, 20, 21}, {{0, 1, 2, 6}, {9}, {17, 18}}, {false, true, true}},
      {"a run", {0, 1, 2, 3}, {7, 8, 9}, {{0, 1, 2}}, {true}},
      {"gap at exactly the limit", {0, 5, 65536, 70000}, {7, 9}, {{0, 2}}, {false}},
      {"gap one byte past the limit", {0, 5, 65537, 70000}, {7, 9}, {{0}, {2}}, {true, true}},
      {"a repeat is not contiguous", {0, 4, 8}, {5, 5}, {{0, 0}}, {false}},
      {"a run never splits", {0, 100000, 200000, 300000}, {0, 1, 2}, {{0, 1, 2}}, {true}},
  };
  for (const auto& c : cases) {
    auto window = col::Int64Array::from_values(c.window);
    auto plan = plan_take_chunks(*window, *u32(c.indices), TAKE_CHUNK_SPAN_LIMIT);
    ASSERT_TRUE(plan.has_value()) << c.name;
    EXPECT_EQ(chunk_indices(plan.value()), c.chunks) << c.name;
    std::vector<bool> flags;
    for (const auto& chunk : plan.value()) flags.push_back(chunk.is_contiguous);
    EXPECT_EQ(flags, c.contiguous) << c.name;
    // The grouping step has to agree with the full plan on the number of chunks and on each flag.
    auto groups = group_take_indices(*window, *u32(c.indices), 65536);
    ASSERT_TRUE(groups.has_value());
    ASSERT_EQ(groups.value().size(), plan.value().size());
    for (size_t i = 0; i < groups.value().size(); ++i) EXPECT_EQ(groups.value()[i].contiguous, flags[i]);
  }
  // The window starts at the first index, 7, so row 3 would have a negative relative index.
  auto below = group_take_indices(*col::Int64Array::from_values({0, 1, 2}), *u32({7, 3}), 65536);
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error().kind(), vexil_core::ErrorKind::Arrow);
  // Indices beyond the window are refused, not read.
  auto outside = plan_take_chunks(*col::Int64Array::from_values({0, 1}), *u32({0, 5}), 65536);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().kind(), vexil_core::ErrorKind::Internal);
}

TEST(TakeGroupingTest, ByteTotalAndValidity) {
  // Four entries for rows 4, 5 and 6, with lengths 3, 0 and 7.
  auto window = col::Int64Array::from_values({10, 13, 13, 20});
  // A repeated row counts each time it is taken, because its bytes are copied out each time: 13 in
  // total.
  EXPECT_EQ(take_value_byte_total(*u32({4, 4, 5, 6}), 4, *window).value(), 3u + 3u + 0u + 7u);
  // Row 7 maps to entry 3, the closing one, which has no entry after it to give an end.
  EXPECT_FALSE(take_value_byte_total(*u32({4, 7}), 4, *window).has_value());
  auto with_null = col::UInt32Array::from({4, std::nullopt});
  EXPECT_FALSE(take_value_byte_total(*with_null, 4, *window).has_value());

  // Validity comes from lengths alone: two equal neighbouring positions mark a null.
  auto v = validity_from_positions(std::span<const int64_t>(window->values()));
  EXPECT_EQ(v.null_count, 1u);
  ASSERT_TRUE(v.nulls.has_value());
  EXPECT_TRUE(v.nulls->is_valid(0));
  EXPECT_TRUE(v.nulls->is_null(1));
  EXPECT_TRUE(v.nulls->is_valid(2));
  // With no zero-length row there is no null buffer at all, not one with every bit set.
  std::vector<int32_t> no_nulls = {0, 1, 2};
  EXPECT_FALSE(validity_from_positions(std::span<const int32_t>(no_nulls)).nulls.has_value());
}

// ---- reads --------------------------------------------------------------------

struct Fixture {
  std::shared_ptr<CountingReader> reader;
  // Reads through the same reader object as the field above, so the ranges a test inspects are the
  // ones this decoder asked for.
  BinaryDecoder decoder;
  uint64_t p0;  // where the value bytes start
};
Fixture fixture(const LocalFiles& files, const DataType& type, const Strings& values, bool nullable, size_t lead = 16) {
  auto page = write_page(files, {array_of(type, values)}, lead);
  // Works from a copy of the page's bytes, so a later fixture that rewrites the local file leaves
  // this one intact.
  auto reader = std::make_shared<CountingReader>(page.bytes);
  return Fixture{reader, BinaryDecoder(reader, page.position, values.size(), nullable, type), lead};
}

// Reading n rows takes n + 1 positions. The values are 5, 0, 5 and 5 bytes from offset 16, so the
// table holds 16, 21, 21, 26, 31. Row 2 therefore reads entries 2 and 3, bytes t + 16 to t + 32,
// and then value bytes 21 to 26.
TEST(BinaryDecoderTest, RowRangeReads) {
  LocalFiles files;
  const Strings values = {"alpha", "", "gamma", "delta"};
  auto f = fixture(files, DataType::utf8(), values, false);
  const uint64_t t = f.decoder.position();
  struct Case {
    std::string name;
    RowRangeSelection selection;
    Strings expected;
    std::vector<Range> reads;
  };
  // Empty ranges still read the one entry at their start but no values. The two indices 0 and 3
  // lie close enough for a single value read that also covers the rows between them.
  std::vector<Case> cases = {
      {"all", RowRangeSelection::full(), values, {{t, t + 40}, {16, 31}}},
      {"one row", RowRangeSelection::range(2, 3), {"gamma"}, {{t + 16, t + 32}, {21, 26}}},
      {"the last row uses the closing entry", RowRangeSelection::from(3), {"delta"}, {{t + 24, t + 40}, {26, 31}}},
      {"an empty value reads no bytes", RowRangeSelection::range(1, 2), {""}, {{t + 8, t + 24}}},
      {"RangeTo(0)", RowRangeSelection::to(0), {}, {{t, t + 8}}},
      {"RangeFrom(length)", RowRangeSelection::from(4), {}, {{t + 32, t + 40}}},
      {"indices", RowRangeSelection::indices(u32({0, 3})), {"alpha", "delta"}, {{t, t + 40}, {16, 31}}},
  };
  for (auto& c : cases) {
    // The cases share one reader, so the record is cleared to leave only this case's reads.
    f.reader->clear();
    auto r = block_on(f.decoder.get(c.selection));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
    EXPECT_TRUE(col::array_equal(*r.value(), *col::StringArray::from(c.expected))) << c.name;
    EXPECT_EQ(f.reader->reads(), c.reads) << c.name;
  }
  auto decoded = block_on(f.decoder.decode());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(col::array_equal(*decoded.value(), *col::StringArray::from(values)));
  // The read over a row range, as the selection's Range reads it.
  auto middle = block_on(f.decoder.get(1, 3));
  ASSERT_TRUE(middle.has_value());
  EXPECT_TRUE(col::array_equal(*middle.value(), *col::StringArray::from(Strings{"", "gamma"})));

  // Five rows need entries 0 to 5, but four stored rows have only five entries, hence the [0..6]
  // against [0..5] in the message.
  auto past = block_on(f.decoder.get(RowRangeSelection::to(5)));
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind(), vexil_core::ErrorKind::IO);
  EXPECT_EQ(io_text(past.error()), "PlainDecoder: request([0..6]) out of range: [0..5]");

  auto empty_page = fixture(files, DataType::binary(), {}, true);
  auto none = block_on(empty_page.decoder.get(RowRangeSelection::full()));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none.value()->len(), 0);
  // Even a page without rows costs one read, for its closing entry.
  EXPECT_EQ(empty_page.reader->reads().size(), 1u);
}

TEST(BinaryDecoderTest, ZeroLengthRowsAreNullInNullableColumns) {
  LocalFiles files;
  for (const auto& type : {DataType::utf8(), DataType::large_utf8(), DataType::binary(), DataType::large_binary()}) {
    // The empty string and the null are stored alike, as a zero-length span, so only the decoder's
    // nullable flag decides how they read back.
    const Strings stored = {"x", "", std::nullopt, "yz"};
    auto nullable = fixture(files, type, stored, true);
    auto r = block_on(nullable.decoder.decode()).value();
    EXPECT_TRUE(col::array_equal(*r, *array_of(type, {"x", std::nullopt, std::nullopt, "yz"}))) << type.to_string();
    // The take path must apply the same null rule as the full decode.
    auto t = block_on(nullable.decoder.take(u32({1, 3}))).value();
    EXPECT_TRUE(col::array_equal(*t, *array_of(type, {std::nullopt, "yz"}))) << type.to_string();

    auto plain = fixture(files, type, stored, false);
    auto p = block_on(plain.decoder.decode()).value();
    EXPECT_EQ(p->null_count(), 0);
    EXPECT_TRUE(col::array_equal(*p, *array_of(type, {"x", "", "", "yz"}))) << type.to_string();

    // When the positions show no value bytes, the second read is skipped, for a decode and for a
    // take alike.
    auto all_empty = fixture(files, type, {"", "", ""}, true);
    auto e = block_on(all_empty.decoder.decode()).value();
    EXPECT_EQ(e->null_count(), 3);
    EXPECT_EQ(all_empty.reader->reads().size(), 1u) << "positions only";
    all_empty.reader->clear();
    auto et = block_on(all_empty.decoder.take(u32({0, 2}))).value();
    EXPECT_EQ(et->null_count(), 2);
    EXPECT_EQ(all_empty.reader->reads().size(), 1u);

    // A nullable column without empty rows comes back with no null buffer.
    auto none_empty = fixture(files, type, {"a", "b"}, true);
    auto ne = block_on(none_empty.decoder.decode()).value();
    EXPECT_FALSE(ne->nulls().has_value());
  }
}

TEST(BinaryDecoderTest, TakesReadPositionsOnceAndChunkedValues) {
  LocalFiles files;
  Strings values;
  // Each value has its own letter, so a mixed-up row shows. With no filler, row i starts at byte
  // 10000 * i.
  for (int i = 0; i < 25; ++i) values.push_back(std::string(10000, char('a' + i)));
  auto f = fixture(files, DataType::large_binary(), values, false, 0);
  const uint64_t t = f.decoder.position();
  const std::vector<uint32_t> picks = {3, 4, 5, 9, 12, 20, 21};
  auto r = block_on(f.decoder.take(u32(picks)));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  auto reads = f.reader->reads();
  // The positions of rows 3 to 22, then rows [3, 10), [12, 13) and [20, 22).
  ASSERT_EQ(reads.size(), 4u);
  // Rows 3 to 21 need entries 3 to 22, so one read covers bytes t + 24 up to t + 184, including
  // entries of rows that were not picked.
  EXPECT_EQ(reads[0], (Range{t + 24, t + 8 * 23}));
  std::vector<Range> value_reads(reads.begin() + 1, reads.end());
  // Chunks may be read in any order, so the ranges are sorted before they are compared.
  std::sort(value_reads.begin(), value_reads.end());
  EXPECT_EQ(value_reads, (std::vector<Range>{{30000, 100000}, {120000, 130000}, {200000, 220000}}));
  Strings expected;
  for (auto i : picks) expected.push_back(values[i]);
  EXPECT_TRUE(col::array_equal(*r.value(), *array_of(DataType::large_binary(), expected)));

  struct Case {
    std::string name;
    std::vector<uint32_t> indices;
    size_t reads;
  };
  // Two reads mean one for positions and one for values. Repeats add none, and the run of eight
  // rows stays one read although its 80000 bytes pass the span limit. An empty take reads nothing.
  std::vector<Case> cases = {
      {"one index", {7}, 2}, {"a repeated index", {7, 7, 7}, 2},     {"repeats then the next", {5, 5, 6}, 2},
      {"empty", {}, 0},      {"a run", {0, 1, 2, 3, 4, 5, 6, 7}, 2},
  };
  for (const auto& c : cases) {
    f.reader->clear();
    auto got = block_on(f.decoder.take(u32(c.indices)));
    ASSERT_TRUE(got.has_value()) << c.name;
    Strings want;
    for (auto i : c.indices) want.push_back(values[i]);
    EXPECT_TRUE(col::array_equal(*got.value(), *array_of(DataType::large_binary(), want))) << c.name;
    EXPECT_EQ(f.reader->reads().size(), c.reads) << c.name;
  }

  // Chunk results keep plan order when a later chunk's read ends first.
  f.reader->clear();
  // The two offsets are where the first and the last chunk start.
  f.reader->hold_until(30000, 200000);
  auto ordered = block_on(f.decoder.take(u32(picks)));
  ASSERT_TRUE(ordered.has_value());
  EXPECT_TRUE(col::array_equal(*ordered.value(), *array_of(DataType::large_binary(), expected)));
}

TEST(BinaryDecoderTest, Failures) {
  LocalFiles files;
  auto f = fixture(files, DataType::utf8(), {"a", "b", "c"}, true);
  // Rows 1 to 3 would need entries 1 to 4, but three stored rows have only entries 0 to 3. The
  // bounds are checked before the first read, so the count stays 0.
  auto beyond = block_on(f.decoder.take(u32({1, 3})));
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(io_text(beyond.error()), "PlainDecoder: request([1..5]) out of range: [0..4]");
  EXPECT_EQ(f.reader->reads().size(), 0u);

  // Indices must not decrease: the positions window runs from the first index to the last.
  auto unsorted = block_on(f.decoder.take(u32({2, 0})));
  ASSERT_FALSE(unsorted.has_value());
  EXPECT_EQ(unsorted.error().kind(), vexil_core::ErrorKind::InvalidInput);

  // Offset 16 is the first value byte, past the filler, so the error concerns the values and not
  // the positions table.
  f.reader->fail_at(16);
  auto failed = block_on(f.decoder.take(u32({0})));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), vexil_core::ErrorKind::IO);

  // Bytes that are not UTF-8 fail as strings and read as binary.
  std::string bad = "\xff\xfe";
  // Written as binary so that the encoder accepts bytes a string array could not validly hold;
  // 0xff never occurs in UTF-8.
  auto bad_page = write_page(files, {col::BinaryArray::from_values({bad})});
  auto reader = std::make_shared<CountingReader>(bad_page.bytes);
  auto as_text = block_on(BinaryDecoder(reader, bad_page.position, 1, false, DataType::utf8()).decode());
  ASSERT_FALSE(as_text.has_value());
  EXPECT_EQ(as_text.error().kind(), vexil_core::ErrorKind::Arrow);
  auto as_text_take = block_on(BinaryDecoder(reader, bad_page.position, 1, false, DataType::utf8()).take(u32({0})));
  ASSERT_FALSE(as_text_take.has_value());
  EXPECT_EQ(as_text_take.error().kind(), vexil_core::ErrorKind::Arrow);
  // The same page reads as binary, so the failures above come from the text check and not from a
  // broken page.
  EXPECT_TRUE(block_on(BinaryDecoder(reader, bad_page.position, 1, false, DataType::binary()).decode()).has_value());

  // The type is refused when the decoder is made, so the position and length given here do not
  // matter.
  auto not_binary = BinaryDecoder::for_type(DataType::int32(), reader, 0, 1, true);
  ASSERT_FALSE(not_binary.has_value());
  EXPECT_EQ(io_text(not_binary.error()), "Unsupported binary type: Int32");
}

// Positions tables as a damaged file may hold them: every one is an error.
TEST(BinaryDecoderTest, DamagedPositionsAreErrors) {
  struct Case {
    std::string name;
    std::vector<int64_t> positions;
    DataType type;
    // Checked for the full decode only; a take has to fail too, but with any kind.
    vexil_core::ErrorKind kind;
  };
  // Each table breaks a different rule. A value of 2^31 bytes is one more than a signed 32-bit
  // offset can hold, which matters for Binary but not for LargeBinary. The distance from the
  // smallest to the largest 64-bit position is 2^64 - 1, which overflows a signed subtraction.
  std::vector<Case> cases = {
      {"positions that decrease", {8, 4, 9}, DataType::binary(), vexil_core::ErrorKind::Arrow},
      {"a negative start", {-5, 3}, DataType::binary(), vexil_core::ErrorKind::IO},
      {"values beyond the file", {0, 1 << 20}, DataType::large_binary(), vexil_core::ErrorKind::IO},
      {"more than 32-bit offsets address",
       {0, int64_t(1) << 31, int64_t(1) << 32},
       DataType::binary(),
       vexil_core::ErrorKind::Arrow},
      {"the largest distance",
       {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()},
       DataType::large_binary(),
       vexil_core::ErrorKind::Arrow},
  };
  for (const auto& c : cases) {
    // Sixteen value bytes come first, so the table starts at 16 and the row count is one less than
    // the number of positions.
    std::string bytes(16, 'v');
    for (int64_t p : c.positions) bytes += le(p);
    auto reader = std::make_shared<CountingReader>(bytes);
    BinaryDecoder d(reader, 16, c.positions.size() - 1, true, c.type);
    auto whole = block_on(d.decode());
    ASSERT_FALSE(whole.has_value()) << c.name;
    EXPECT_EQ(whole.error().kind(), c.kind) << c.name << ": " << whole.error().display();
    std::vector<uint32_t> all;
    // Takes every row, so that the take meets the same damaged entries as the decode.
    for (uint32_t i = 0; i + 1 < c.positions.size(); ++i) all.push_back(i);
    auto taken = block_on(d.take(u32(all)));
    EXPECT_FALSE(taken.has_value()) << c.name;
  }
}

TEST(BinaryRoundTripTest, EveryVariableWidthTypeThroughALocalFile) {
  // The fixed seed gives the same data on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  LocalFiles files;
  for (const auto& type : {DataType::utf8(), DataType::large_utf8(), DataType::binary(), DataType::large_binary()}) {
    Strings first, second;
    for (int i = 0; i < 3000; ++i) {
      auto& v = i < 1200 ? first : second;
      if (rng() % 7 == 0) {
        v.push_back(std::nullopt);
      } else {
        // Lengths start at 1 because an empty string in a nullable column would read back as null
        // and differ from the expected array.
        std::string s(1 + rng() % 40, 'a');
        for (auto& ch : s) ch = char('a' + rng() % 26);
        v.push_back(s);
      }
    }
    auto a = array_of(type, first);
    // The slice starts inside its array and drops its tail, so the encoder must honour offsets for
    // values and nulls. The page then holds 1200 + 1500 = 2700 rows.
    auto b = array_of(type, second)->slice(100, 1500);
    auto page = write_page(files, {a, b}, 33);
    auto expected = col::concat(std::vector<col::ArrayRef>{a, b}).value();
    BinaryDecoder d(page.file, page.position, uint64_t(expected->len()), true, type);
    auto all = block_on(d.decode());
    ASSERT_TRUE(all.has_value()) << type.to_string() << ": " << all.error().display();
    EXPECT_TRUE(col::array_equal(*all.value(), *expected)) << type.to_string();
    // Rows 1100 to 1399 straddle row 1200, where the second array begins, so the join must not
    // show.
    auto part = block_on(d.get(RowRangeSelection::range(1100, 1400)));
    ASSERT_TRUE(part.has_value());
    EXPECT_TRUE(col::array_equal(*part.value(), *expected->slice(1100, 300))) << type.to_string();
    std::vector<uint32_t> picks;
    // Steps are at most 400 rows, so 2700 rows give at least seven picks and index 3 exists.
    for (uint32_t i = 0; i < uint32_t(expected->len()); i += 1 + rng() % 400) picks.push_back(i);
    // Repeats the fourth pick next to itself, which adds a duplicate and keeps the indices in
    // order.
    picks.insert(picks.begin() + 3, picks[3]);
    auto taken = block_on(d.take(u32(picks)));
    ASSERT_TRUE(taken.has_value()) << taken.error().display();
    // The general take on the in-memory array is the reference for the decoder's own take.
    EXPECT_TRUE(col::array_equal(*taken.value(), *col::take(*expected, *u32(picks)).value())) << type.to_string();
  }
}

}  // namespace
}  // namespace vexil_io::encodings::binary
