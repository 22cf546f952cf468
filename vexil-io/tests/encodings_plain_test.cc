/*
 * Checks plain pages, in which fixed-width values lie back to back and booleans are packed into
 * bits, from the bytes written to the byte ranges fetched on reading. The encoder tests compare a
 * file's contents with hex strings. The decoder tests put a PlainDecoder on a CountingReader,
 * which records the ranges asked for, so they can check both the values and the cost of getting
 * them. The round trips at the end write each type to a real file and read it back whole, by range
 * and by index. A decoder needs the type, position and number of values from its caller.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "encodings_test_support.h"
#include "pv/columnar/compute.h"
#include "vexil_io/encodings/plain.h"

namespace vexil_io::encodings::plain {
namespace {

using namespace vexil_io::encodings::testing;
using col::DataType;

// Prefers the message of a wrapped error over the outer text, so that one comparison serves the
// table of failures whether or not an error wraps another.
std::string io_text(const Error& e) { return e.boxed() ? e.boxed()->display() : e.text(); }

// Writes each page of `pages` after the other into one local file; returns
// the file's bytes and each page's position.
struct Written {
  std::string bytes;
  std::vector<uint64_t> positions;
  std::shared_ptr<const ObjectReader> reader;
};
// Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value and do not
// compile in a function that returns one. The contents are fetched after the writer is finished.
Written write_pages(const LocalFiles& files, const std::vector<std::vector<col::ArrayRef>>& pages) {
  auto w = files.create("pages.bin");
  Written out;
  for (const auto& page : pages) {
    auto r = block_on(write_plain_page(*w, page));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    out.positions.push_back(r.value());
  }
  out.reader = files.finish(*w, "pages.bin");
  out.bytes = files.contents("pages.bin");
  return out;
}

// One flag a row, where true marks a valid row and false a null.
col::NullBuffer validity(std::initializer_list<bool> v) {
  return col::NullBuffer(col::BooleanBuffer::from_bools(std::span<const bool>(v.begin(), v.size())));
}

col::ArrayRef bools(std::vector<std::optional<bool>> v) { return col::BooleanArray::from(v); }

// Packs `items` into lists of n, so six items with n = 3 make two lists; `nulls` has one flag a
// list, not one an item. The type must be worked out before `items` is moved from.
col::ArrayRef fsl(col::ArrayRef items, int32_t n, std::optional<col::NullBuffer> nulls = std::nullopt) {
  auto type = DataType::fixed_size_list_of(items->type(), n);
  return col::FixedSizeListArray::try_new(type.item_field(), n, std::move(items), std::move(nulls)).value();
}

// Fixes the byte layout, including what becomes of null slots: a null boolean is written as false,
// while a null int64 keeps whatever bytes its slot holds. Plain pages carry no validity, so a
// reader gets no nulls back.
TEST(PlainEncoderTest, PageBytes) {
  // Int64 with a null whose slot holds bytes of its own.
  std::vector<int64_t> raw = {1, 0x1122334455667788, 3};
  auto nulls = validity({true, false, true});
  auto int64_with_null = col::make_array(
      col::ArrayData::try_new(DataType::int64(), 3, nulls, {col::Buffer::from_vector(raw)}, {}).value());
  auto ints = col::Int32Array::from_values({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  auto list_nulls = validity({false, true});
  // The null slot's value bit is set: it must still be written as false.
  const bool ten[] = {true, false, true, true, false, false, false, false, true, true};
  auto null_true_at_2 =
      col::BooleanArray::from_buffers(col::BooleanBuffer::from_bools(ten), validity({1, 1, 0, 1, 1, 1, 1, 1, 1, 1}));

  struct Case {
    std::string name;
    std::vector<col::ArrayRef> arrays;
    std::string expected_hex;
  };
  // Booleans fill each byte from its lowest bit. Ten values with bits 0 and 3 set, and bit 2
  // cleared for the null, give 09, and the last two give 03. Bits run on across arrays without
  // padding: three values and then six make 1, 0, 1, 1, 1, 0, 0, 0 (1d) and a final 1 (01).
  // Slicing lists counts in lists, so slice(1, 2) of pairs starts at the third item.
  std::vector<Case> cases = {
      {"ten booleans, the null one written false", {null_true_at_2}, "09 03"},
      {"booleans across arrays", {bools({true, false, true}), bools({true, true, false, false, false, true})}, "1d 01"},
      {"sliced int32", {ints->slice(4, 3)}, "04 00 00 00 05 00 00 00 06 00 00 00"},
      {"null int64 keeps its slot",
       {int64_with_null},
       hex(le<int64_t>(1) + le<int64_t>(0x1122334455667788) + le<int64_t>(3))},
      {"empty arrays add nothing", {col::Int16Array::from_values({}), col::Int16Array::from_values({7})}, "07 00"},
      {"fixed-size list of int32, list validity ignored",
       {fsl(col::Int32Array::from_values({1, 2, 3, 4, 5, 6}), 3, list_nulls)},
       hex(le(1) + le(2) + le(3) + le(4) + le(5) + le(6))},
      {"fixed-size list of booleans",
       {fsl(bools({true, false, false, true, true, true, false, false, true}), 3)},
       "39 01"},
      {"nested fixed-size lists", {fsl(fsl(col::UInt8Array::from_values({1, 2, 3, 4}), 2), 2)}, "01 02 03 04"},
      {"sliced fixed-size list",
       {fsl(col::UInt8Array::from_values({1, 2, 3, 4, 5, 6}), 2)->slice(1, 2)},
       "03 04 05 06"},
  };
  LocalFiles files;
  std::vector<std::vector<col::ArrayRef>> pages;
  for (const auto& c : cases) pages.push_back(c.arrays);
  pages.push_back({});  // an empty page list writes nothing
  auto written = write_pages(files, pages);
  for (size_t i = 0; i < cases.size(); ++i) {
    // A page ends where the next begins. The empty page added above gives the last case such a
    // successor.
    const uint64_t end = i + 1 < written.positions.size() ? written.positions[i + 1] : written.bytes.size();
    EXPECT_EQ(hex(written.bytes.substr(written.positions[i], end - written.positions[i])), cases[i].expected_hex)
        << cases[i].name;
  }
  EXPECT_EQ(written.positions.back(), written.bytes.size());
}

// The odd array comes last, after two good ones, so a writer still at 0 shows that every array is
// checked before the first is written. Its int32 values match the lists' item type, so it is
// refused for not being a list rather than for its values.
TEST(PlainEncoderTest, ListColumnWithAnArrayOfAnotherKindWritesNothing) {
  LocalFiles files;
  auto w = files.create("bad.bin");
  auto list = fsl(col::Int32Array::from_values({1, 2}), 2);
  PlainEncoder encoder(*w, list->type());
  auto r = block_on(plain_encoder_encode(encoder, {list, list, col::Int32Array::from_values({1, 2})}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::Schema);
  EXPECT_EQ(r.error().text(), "Needed a FixedSizeListArray but got Int32");
  EXPECT_EQ(block_on(w->tell()).value(), 0u);
}

// ---- reads ----------------------------------------------------------------

// A page of `count` values of `type` with distinct bytes at `position`.
struct Page {
  // Shared with the decoder, so a test can ask for the recorded reads after decoding, or set up
  // failures and delays beforehand.
  std::shared_ptr<CountingReader> reader;
  PlainDecoder decoder;
};
// Byte i is i * 7 + 3 modulo 256. As 7 is odd, the pattern repeats only after 256 bytes, so values
// fetched from a wrong place nearby differ. The bytes before `position` are filled too, which
// exposes a decoder that forgets the page's offset.
Page page_of(const DataType& type, uint64_t count, uint64_t position, uint64_t page_bytes, size_t block_size = 4096) {
  std::string bytes(position + page_bytes, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7 + 3);
  auto reader = std::make_shared<CountingReader>(bytes, block_size);
  return Page{reader, PlainDecoder(reader, type, position, count)};
}

TEST(PlainDecoderTest, RangeReadsFetchExactlyTheirBytes) {
  struct Case {
    std::string name;
    DataType type;
    uint64_t count, position, page_bytes;
    RowRangeSelection selection;
    // Byte ranges in the whole file, with the page's position already added; the end is exclusive.
    std::vector<Range> reads;
    int64_t rows;
  };
  const auto fsl4 = DataType::fixed_size_list_of(DataType::float32(), 4);
  // For fixed widths a range is position + row * width: int64 rows [2, 5) at 1000 give 1016 to
  // 1040, and vectors of four floats move in steps of 16 bytes. Booleans round outwards to whole
  // bytes, so rows [3, 13) need bytes 0 and 1. An empty selection yields an empty array of the
  // right type without a read, even when its bounds are reversed and lie past the page.
  std::vector<Case> cases = {
      {"int64 [2, 5) at 1000", DataType::int64(), 10, 1000, 80, RowRangeSelection::range(2, 5), {{1016, 1040}}, 3},
      {"booleans [3, 13)", DataType::boolean(), 16, 0, 2, RowRangeSelection::range(3, 13), {{0, 2}}, 10},
      {"booleans [8, 16)", DataType::boolean(), 16, 0, 2, RowRangeSelection::range(8, 16), {{1, 2}}, 8},
      {"all of ten booleans", DataType::boolean(), 10, 0, 2, RowRangeSelection::full(), {{0, 2}}, 10},
      {"vectors [1, 3)", fsl4, 3, 100, 48, RowRangeSelection::range(1, 3), {{116, 148}}, 2},
      {"fixed-size binary [0, 2)",
       DataType::fixed_size_binary(16),
       2,
       0,
       32,
       RowRangeSelection::range(0, 2),
       {{0, 32}},
       2},
      {"empty range past the page", DataType::int32(), 10, 0, 40, RowRangeSelection::range(30, 20), {}, 0},
      {"RangeTo(0)", DataType::int32(), 10, 0, 40, RowRangeSelection::to(0), {}, 0},
      {"RangeFrom(length)", DataType::int32(), 10, 0, 40, RowRangeSelection::from(10), {}, 0},
      {"page of zero values", DataType::int32(), 0, 0, 0, RowRangeSelection::full(), {}, 0},
      {"suffix", DataType::uint16(), 10, 4, 20, RowRangeSelection::from(7), {{18, 24}}, 3},
  };
  for (auto& c : cases) {
    auto p = page_of(c.type, c.count, c.position, c.page_bytes);
    auto r = block_on(p.decoder.get(c.selection));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
    EXPECT_EQ(r.value()->len(), c.rows) << c.name;
    EXPECT_EQ(r.value()->type(), c.type) << c.name;
    EXPECT_EQ(r.value()->null_count(), 0) << c.name;
    EXPECT_EQ(p.reader->reads(), c.reads) << c.name;
  }
}

// Six rows are wanted from bit 3 on: five from the first byte and one from the second. The decoder
// must drop the three leading bits that come along with the fetched byte.
TEST(PlainDecoderTest, BooleanRangeStartsInsideAByte) {
  // 0x39 0x01: true false false true true true false false true
  auto reader = std::make_shared<CountingReader>("\x39\x01");
  PlainDecoder d(reader, DataType::boolean(), 0, 9);
  auto r = block_on(d.get(3, 9));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(col::array_equal(*r.value(), *bools({true, true, true, false, false, true})));
}

TEST(PlainDecoderTest, ReadFailures) {
  const auto fsl4 = DataType::fixed_size_list_of(DataType::float32(), 4);
  struct Case {
    std::string name;
    DataType type;
    uint64_t count;
    RowRangeSelection selection;
    vexil_core::ErrorKind kind;
    std::string message;
  };
  // List ranges are checked and reported in items: rows [2, 4) of four-wide vectors become [8..16]
  // against 3 * 4 = 12. A take is reported as the span from its first index to one past its last,
  // so {3, 10} reads as [3..11].
  std::vector<Case> cases = {
      {"past the end", DataType::int32(), 10, RowRangeSelection::range(5, 12), vexil_core::ErrorKind::IO,
       "PlainDecoder: request([5..12]) out of range: [0..10]"},
      {"vectors past the end, in items", fsl4, 3, RowRangeSelection::range(2, 4), vexil_core::ErrorKind::IO,
       "PlainDecoder: request([8..16]) out of range: [0..12]"},
      {"take at the length", DataType::int32(), 10, RowRangeSelection::indices(u32({3, 10})), vexil_core::ErrorKind::IO,
       "PlainDecoder: request([3..11]) out of range: [0..10]"},
      {"take on an empty page", DataType::int32(), 0, RowRangeSelection::indices(u32({0})), vexil_core::ErrorKind::IO,
       "PlainDecoder: request([0..1]) out of range: [0..0]"},
      {"list of intervals", DataType::fixed_size_list_of(DataType::interval(col::IntervalUnit::DayTime), 2), 4,
       RowRangeSelection::full(), vexil_core::ErrorKind::Schema,
       "Items for fixed size list should be primitives but found Interval(DayTime)"},
      {"a page of strings", DataType::utf8(), 4, RowRangeSelection::full(), vexil_core::ErrorKind::Internal,
       "Expecting fixed stride data type, found Utf8"},
      {"descending take", DataType::int32(), 10, RowRangeSelection::indices(u32({4, 2})),
       vexil_core::ErrorKind::InvalidInput, "take indices must be in ascending order, found 2 after 4"},
  };
  for (auto& c : cases) {
    // The 64 bytes reach beyond the declared rows: row 11 of an int32 page ends at byte 48,
    // although 10 rows take 40. The refusal therefore has to come from the row count and not from
    // the reader running out of data.
    auto p = page_of(c.type, c.count, 0, 64);
    auto r = block_on(p.decoder.get(c.selection));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().display();
    EXPECT_EQ(io_text(r.error()), c.message) << c.name;
    // Each of these requests must be turned down before any I/O is started.
    EXPECT_TRUE(p.reader->reads().empty()) << c.name;
  }

  auto p = page_of(DataType::int32(), 10, 0, 40);
  // Rows [2, 4) of int32 start at byte 2 * 4 = 8, the offset made to fail here. The request itself
  // is valid, so this covers an error from storage being passed on to the caller.
  p.reader->fail_at(8);
  auto r = block_on(p.decoder.get_range(2, 4));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::IO);
  EXPECT_NE(r.error().display().find("read refused"), std::string::npos);

  // A short answer from storage does not pass for a page: booleans are
  // refused, fixed-width values are padded with zeros.
  auto short_bytes = array_from_page_bytes(DataType::boolean(), pv::Bytes::copy_from(std::string_view("\x01")), 10, 0);
  // Ten booleans need two bytes and one was given.
  ASSERT_FALSE(short_bytes.has_value());
  EXPECT_EQ(short_bytes.error().kind(), vexil_core::ErrorKind::Arrow);
  // Two int32 values need eight bytes and two are given. Padding turns 05 00 into 5 and makes the
  // second value 0. The explicit length keeps the zero byte in the string view.
  auto padded = array_from_page_bytes(DataType::int32(), pv::Bytes::copy_from(std::string_view("\x05\x00", 2)), 2, 0);
  ASSERT_TRUE(padded.has_value());
  EXPECT_TRUE(col::array_equal(*padded.value(), *col::Int32Array::from_values({5, 0})));
  // Strings need an offsets buffer as well as their data, so the type is refused even for zero
  // values.
  auto utf8 = array_from_page_bytes(DataType::utf8(), pv::Bytes(), 0, 0);
  ASSERT_FALSE(utf8.has_value());
  EXPECT_EQ(utf8.error().text(), "Can only convert datatypes that require one buffer, found Utf8");
}

// Checks how nearby indices are merged into one read and distant ones split, with the reader's
// default block size of 4096 bytes, and that merging does not change the rows returned.
TEST(PlainDecoderTest, TakesGroupIndicesIntoReads) {
  struct Case {
    std::string name;
    DataType type;
    uint64_t count;
    std::vector<uint32_t> indices;
    std::vector<Range> reads;
  };
  std::vector<uint32_t> run(100000);
  for (uint32_t i = 0; i < run.size(); ++i) run[i] = i;
  // Rows 0 to 1000 of int32 share the read [0, 4004), while row 1025 starts at byte 4100, more
  // than a block from the start, and gets its own. Consecutive rows are not split at the block
  // size, so 100000 int64 values stay one read of 800000 bytes. In the last case row 512 starts
  // exactly 4096 bytes in and 513 follows it directly, so the read ends at 514 * 8 = 4112. A
  // repeated index is fetched once but returned twice.
  std::vector<Case> cases = {
      // Rows [0, 1001), [1025, 1026) and [5000, 5001).
      {"int32 worked example",
       DataType::int32(),
       6000,
       {0, 1, 2, 1000, 1025, 5000},
       {{0, 4004}, {4100, 4104}, {20000, 20004}}},
      // Rows [5, 6), [40000, 40002) and [70000, 70001), in bytes.
      {"boolean worked example",
       DataType::boolean(),
       80000,
       {5, 40000, 40001, 70000},
       {{0, 1}, {5000, 5001}, {8750, 8751}}},
      {"one index twice", DataType::int32(), 10, {7, 7}, {{28, 32}}},
      {"one index", DataType::uint8(), 10, {9}, {{9, 10}}},
      {"a long run is one read", DataType::int64(), 100000, run, {{0, 800000}}},
      {"within a block of the chunk's first index", DataType::int64(), 2000, {0, 300, 512, 513}, {{0, 4112}}},
  };
  for (auto& c : cases) {
    // Booleans have no whole-byte width, so their size is rounded up from bits: 80000 rows take
    // 10000 bytes.
    auto page_bytes =
        c.type.id() == col::TypeId::Boolean ? (c.count + 7) / 8 : c.count * c.type.primitive_width().value();
    auto p = page_of(c.type, c.count, 0, page_bytes);
    auto r = block_on(p.decoder.take(u32(c.indices)));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
    // Copied before the whole page is decoded below, which adds a read of its own. Sorting is
    // needed because the reads may be issued in any order.
    auto reads = p.reader->reads();
    std::sort(reads.begin(), reads.end());
    EXPECT_EQ(reads, c.reads) << c.name;
    // The values are those of the whole page at the indices.
    auto whole = block_on(p.decoder.decode()).value();
    auto expected = col::take(*whole, *u32(c.indices)).value();
    EXPECT_TRUE(col::array_equal(*r.value(), *expected)) << c.name;
  }
}

// The three indices lie more than a block apart, so each becomes its own read, at bytes 0, 4100
// and 20000. Holding the first until the last is answered works only if the reads are in flight
// together, and it makes results that are joined in order of completion come out wrong.
TEST(PlainDecoderTest, TakeResultsStayInIndexOrderWhenALaterReadEndsFirst) {
  auto p = page_of(DataType::int32(), 6000, 0, 24000);
  // The first chunk's read waits until the last chunk's read is answered.
  p.reader->hold_until(0, 20000);
  auto r = block_on(p.decoder.take(u32({0, 1025, 5000})));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // One read a chunk, handed out side by side (in no fixed order).
  EXPECT_THAT(p.reader->reads(), ::testing::UnorderedElementsAre(Range{0, 4}, Range{4100, 4104}, Range{20000, 20004}));
  auto whole = block_on(p.decoder.decode()).value();
  EXPECT_TRUE(col::array_equal(*r.value(), *col::take(*whole, *u32({0, 1025, 5000})).value()));
}

// ---- round trips through real files -----------------------------------------

col::ArrayRef random_array(const DataType& type, int64_t len, std::mt19937& rng) {
  // Booleans are built one by one from the lowest random bit, since they are packed and cannot
  // take the byte-filled path below.
  if (type.id() == col::TypeId::Boolean) {
    std::vector<bool> v(static_cast<size_t>(len));
    for (size_t i = 0; i < v.size(); ++i) v[i] = rng() & 1;
    return col::BooleanArray::from_values(v);
  }
  if (type.id() == col::TypeId::FixedSizeList) {
    // The items are made by a recursive call with len * n rows, so 700 rows of pairs of uint8
    // pairs become 1400 inner lists and then 2800 bytes. No level has nulls, as a plain page could
    // not bring them back.
    auto items = random_array(type.item_type(), len * type.fixed_size(), rng);
    return col::FixedSizeListArray::try_new(type.item_field(), type.fixed_size(), items, std::nullopt).value();
  }
  const size_t w = size_t(type.primitive_width().value());
  std::vector<uint8_t> bytes(size_t(len) * w);
  for (auto& b : bytes) b = uint8_t(rng());
  return col::make_array(
      col::ArrayData::try_new(type, len, std::nullopt, {col::Buffer::from_vector(bytes)}, {}).value());
}

TEST(PlainRoundTripTest, EveryFixedWidthTypeThroughALocalFile) {
  const std::vector<DataType> types = {
      DataType::boolean(),
      DataType::int8(),
      DataType::int16(),
      DataType::int32(),
      DataType::int64(),
      DataType::uint8(),
      DataType::uint16(),
      DataType::uint32(),
      DataType::uint64(),
      DataType::float16(),
      DataType::float32(),
      DataType::float64(),
      DataType::timestamp(col::TimeUnit::Millisecond, "Europe/Paris"),
      DataType::date32(),
      DataType::date64(),
      DataType::time32(col::TimeUnit::Millisecond),
      DataType::time64(col::TimeUnit::Nanosecond),
      DataType::duration(col::TimeUnit::Second),
      DataType::interval(col::IntervalUnit::YearMonth),
      DataType::interval(col::IntervalUnit::DayTime),
      DataType::interval(col::IntervalUnit::MonthDayNano),
      DataType::decimal128(20, 3),
      DataType::decimal256(50, 2),
      DataType::fixed_size_binary(3),
      DataType::fixed_size_list_of(DataType::float32(), 4),
      DataType::fixed_size_list_of(DataType::fixed_size_list_of(DataType::uint8(), 2), 2),
      DataType::fixed_size_list_of(DataType::boolean(), 3),
  };
  // A fixed seed gives the same data on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  LocalFiles files;
  auto w = files.create("round_trip.bin");
  std::vector<std::pair<uint64_t, col::ArrayRef>> written;
  for (const auto& type : types) {
    // Two arrays, the second a slice, make one page.
    auto a = random_array(type, 700, rng);
    // With 700 rows before it, the second array's booleans start in the middle of a byte (700 = 87
    // * 8 + 4), and its own slice starts at bit 13. Both the source and the target are thus out of
    // step with byte borders.
    auto b = random_array(type, 900, rng)->slice(13, 600);
    auto pos = block_on(plain_encoder_write(*w, {a, b}));
    ASSERT_TRUE(pos.has_value()) << type.to_string() << ": " << pos.error().display();
    written.emplace_back(pos.value(), col::concat(std::vector<col::ArrayRef>{a, b}).value());
  }
  auto reader = files.finish(*w, "round_trip.bin");
  // Takes need ascending indices, though repeats such as 1, 1 are allowed. 699 and 700 are the
  // rows on either side of the join between the two arrays, and 1299 is the last of the 1300.
  std::vector<uint32_t> picks = {0, 1, 1, 2, 64, 65, 699, 700, 701, 1000, 1299};
  for (const auto& [pos, expected] : written) {
    const std::string name = expected->type().to_string();
    PlainDecoder d(reader, expected->type(), pos, uint64_t(expected->len()));
    auto all = block_on(d.decode());
    ASSERT_TRUE(all.has_value()) << name << ": " << all.error().display();
    EXPECT_TRUE(col::array_equal(*all.value(), *expected)) << name;
    // The range starts inside a byte for booleans and runs across the join at row 700. Its
    // arguments are start and end, while slice takes an offset and a length, hence 1003 against
    // 1000.
    auto part = block_on(d.get(RowRangeSelection::range(3, 1003)));
    ASSERT_TRUE(part.has_value()) << name;
    EXPECT_TRUE(col::array_equal(*part.value(), *expected->slice(3, 1000))) << name;
    auto taken = block_on(d.get(RowRangeSelection::indices(u32(picks))));
    ASSERT_TRUE(taken.has_value()) << name << ": " << taken.error().display();
    // The reference picks rows from the array in memory, so an error shared by the decoder's
    // whole-page and indexed reads would still show up.
    EXPECT_TRUE(col::array_equal(*taken.value(), *col::take(*expected, *u32(picks)).value())) << name;
  }
}

}  // namespace
}  // namespace vexil_io::encodings::plain
