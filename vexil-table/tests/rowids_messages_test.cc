/*
 * Checks the encoded bytes of the row id range messages, the values of encoded arrays and the bits
 * of bitmaps. Expected bytes and numbers are literals rather than computed, so a change in layout
 * shows up as a mismatch. The array tests walk and skip from both ends; the bitmap tests count and
 * copy windows, some of which cross a byte edge.
 */
#include <gtest/gtest.h>

#include "vexil_table/rowids/bitmap.h"
#include "vexil_table/rowids/encoded_array.h"
#include "vexil_table/rowids/serialization.h"

namespace vexil_table::rowids {
namespace {

namespace tpb = ::pb::vexil::table;
using bitmap::Bitmap;
using bitmap::BitmapSlice;
using Bytes = std::vector<uint8_t>;

TEST(RowIdRangeMessages, Bytes) {
  // Protobuf leaves out fields at their default, so a range of zeros encodes to nothing, and
  // nothing decodes back to zeros.
  EXPECT_EQ((tpb::U64Segment_Range{0, 0}.encode()), Bytes{});
  EXPECT_EQ((tpb::U64Segment_Range::decode(std::span<const uint8_t>()).value()), (tpb::U64Segment_Range{0, 0}));
  // 0x08 and 0x10 are the tags of varint fields 1 and 2; the empty bitmap adds no third field.
  EXPECT_EQ((tpb::U64Segment_RangeWithBitmap{5, 9, ""}.encode()), (Bytes{0x08, 0x05, 0x10, 0x09}));
  // The record form writes the same message.
  auto m = segment_to_message(segment::RangeWithBitmap{5, 9, Bitmap{{}, 0}});
  ASSERT_NE(std::get_if<tpb::U64Segment_RangeWithBitmap>(&m.segment), nullptr);
  EXPECT_EQ(std::get<tpb::U64Segment_RangeWithBitmap>(m.segment).encode(), (Bytes{0x08, 0x05, 0x10, 0x09}));

  // Holes present but empty: present, with no form set.
  Bytes holes = {0x08, 0x01, 0x10, 0x05, 0x1A, 0x00};
  // 0x1A 0x00 is field 3 with length zero, so the inner message exists although nothing in it is
  // set.
  auto h = tpb::U64Segment_RangeWithHoles::decode(std::span<const uint8_t>(holes)).value();
  ASSERT_TRUE(h.holes.has_value());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(h.holes->array));
}

TEST(RowIdRangeMessages, EncodedArrayRunsBothWays) {
  encoded_array::EncodedU64Array a(encoded_array::U16Array{1000, {0, 2, 7}});
  std::vector<uint64_t> forward(a.begin(), a.end());
  EXPECT_EQ(forward, (std::vector<uint64_t>{1000, 1002, 1007}));
  std::vector<uint64_t> backward;
  for (auto it = a.end(); it != a.begin();) backward.push_back(*--it);
  EXPECT_EQ(backward, (std::vector<uint64_t>{1007, 1002, 1000}));
}

TEST(RowIdRangeMessages, EncodedArraySkipsFromEitherEnd) {
  // Skips from the front (+) or the back (-), in turn; what is left
  // unskipped of each, and the values that remain.
  struct Case {
    std::vector<int> skips;
    std::vector<size_t> left;
    std::vector<uint64_t> rest;
  };
  const Case cases[] = {
      {{2}, {0}, {1007}},    {{3}, {0}, {}},
      {{5}, {2}, {}},        {{-1}, {0}, {1000, 1002}},
      {{-4}, {1}, {}},       {{1, -1}, {0, 0}, {1002}},
      {{1, -3}, {0, 1}, {}}, {{0}, {0}, {1000, 1002, 1007}},
  };
  const encoded_array::EncodedU64Array forms[] = {
      encoded_array::EncodedU64Array(encoded_array::U16Array{1000, {0, 2, 7}}),
      encoded_array::EncodedU64Array(encoded_array::U32Array{1000, {0, 2, 7}}),
      encoded_array::EncodedU64Array(encoded_array::U64Array{{1000, 1002, 1007}}),
  };
  for (const auto& a : forms) {
    for (const auto& c : cases) {
      auto values = a.values();
      std::vector<size_t> left;
      for (int n : c.skips) {
        // Both calls return how many steps could not be taken: with {1, -3}, one value goes from
        // the front, two from the back, and 1 is left over.
        left.push_back(n >= 0 ? values.advance_by(size_t(n)) : values.advance_back_by(size_t(-n)));
      }
      EXPECT_EQ(left, c.left) << a.form().index() << " " << c.skips.front();
      EXPECT_EQ(std::vector<uint64_t>(values.begin(), values.end()), c.rest)
          << a.form().index() << " " << c.skips.front();
    }
  }
}

TEST(RowIdBitmap, FullBitmapsAndCounts) {
  struct Full {
    uint64_t n;
    Bytes bytes;
  };
  // Ten bits take two bytes, and the six unused bits of the second stay zero: 0x03.
  for (const auto& c : {Full{0, {}}, Full{8, {0xFF}}, Full{10, {0xFF, 0x03}}, Full{16, {0xFF, 0xFF}}}) {
    auto b = Bitmap::new_full(c.n);
    EXPECT_EQ(b.data, c.bytes) << c.n;
    EXPECT_EQ(b.len, c.n);
  }
  struct View {
    Bytes bytes;
    uint64_t start;
    uint64_t len;
    uint64_t ones;
  };
  // Bits count from the lowest of each byte: 0x38 sets bits 3 to 5, so the window 2+2 holds one of
  // them.
  const View views[] = {
      {{0x38}, 3, 3, 3}, {{0x38}, 2, 2, 1}, {{0xC0, 0x03}, 6, 4, 4}, {{0xC0, 0x03}, 7, 2, 2}, {{0xC0, 0x03}, 4, 0, 0},
  };
  for (const auto& v : views) {
    Bitmap b{v.bytes, v.bytes.size() * 8};
    EXPECT_EQ((BitmapSlice{b, v.start, v.len}.count_ones()), v.ones) << v.start << "+" << v.len;
  }
  EXPECT_EQ(Bitmap::from_slice(BitmapSlice{Bitmap{{0x38}, 8}, 3, 0}), (Bitmap{{}, 0}));
  const Bitmap full16 = Bitmap::new_full(16);
  // Bits 5 to 10 straddle two bytes and move down to bit 0, giving six ones, 0x3F.
  auto s = Bitmap::from_slice(BitmapSlice{full16, 5, 6});
  EXPECT_EQ(s.data, (Bytes{0x3F}));
  EXPECT_EQ(s.len, 6u);
}

}  // namespace
}  // namespace vexil_table::rowids
