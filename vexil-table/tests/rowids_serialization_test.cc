/*
 * Checks how row id sequences turn into stored bytes and back, how they expand into a set of ids,
 * and how an index finds the address of an id. The encoding tests compare exact bytes or go
 * through encode and decode together, and the refusal tests show that checking happens while
 * decoding. The index tests build on fragments paired with shared sequences, where an address is
 * the fragment number in the upper 32 bits and the position within that fragment's sequence in the
 * lower 32.
 */
#include <gtest/gtest.h>

#include "vexil_table/rowids/index.h"
#include "vexil_table/rowids/serialization.h"

namespace vexil_table::rowids {
namespace {

using namespace segment;  // NOLINT(google-build-using-namespace)
using encoded_array::EncodedU64Array;
using encoded_array::U16Array;
using encoded_array::U32Array;
using encoded_array::U64Array;
using Bytes = std::vector<uint8_t>;
namespace mask = vexil_core::utils::mask;

// Wraps a literal list of segments without going through append or any check, so a test can also
// build sequences that break the rules of their form.
RowIdSequence seq(std::vector<U64Segment> s) { return RowIdSequence{std::move(s)}; }

std::string error_text(const vexil_core::Error& e) { return e.display(); }

TEST(RowIdSerializationTest, EncodesKnownBytes) {
  struct Case {
    RowIdSequence seq;
    Bytes bytes;
  };
  // The bytes are protobuf wire format, in which fields equal to zero are left out. For the range
  // 0 to 100, 0x0a 0x04 opens a four-byte segment, 0x0a 0x02 opens the range member, and 0x10 0x64
  // is field 2 (the end) with value 100; the start is zero and is absent. A sequence without
  // segments therefore encodes to no bytes.
  const Case cases[] = {
      {seq({Range{0, 100}}), {0x0a, 0x04, 0x0a, 0x02, 0x10, 0x64}},
      {seq({RangeWithHoles{0, 100, EncodedU64Array(U16Array{50, {0}})}}),
       {0x0a, 0x0e, 0x12, 0x0c, 0x10, 0x64, 0x1a, 0x08, 0x0a, 0x06, 0x08, 0x32, 0x12, 0x02, 0x00, 0x00}},
      {seq({RangeWithBitmap{10, 21, Bitmap{{0x21, 0x04}, 11}}}),
       {0x0a, 0x0a, 0x1a, 0x08, 0x08, 0x0a, 0x10, 0x15, 0x1a, 0x02, 0x21, 0x04}},
      {seq({SortedValues{EncodedU64Array(U32Array{0, {0, 99999}})}}),
       {0x0a, 0x0e, 0x22, 0x0c, 0x12, 0x0a, 0x12, 0x08, 0x00, 0x00, 0x00, 0x00, 0x9f, 0x86, 0x01, 0x00}},
      {seq({UnsortedValues{EncodedU64Array(U64Array{})}}), {0x0a, 0x04, 0x2a, 0x02, 0x1a, 0x00}},
      {seq({Range{0, 0}}), {0x0a, 0x02, 0x0a, 0x00}},
      {seq({}), {}},
  };
  // Both directions are checked, because a matching mistake in encoder and decoder would survive a
  // plain round trip.
  for (const auto& c : cases) {
    EXPECT_EQ(encode_row_id_sequence(c.seq), c.bytes);
    auto back = decode_row_id_sequence(c.bytes);
    ASSERT_TRUE(back.has_value()) << error_text(back.error());
    EXPECT_EQ(*back, c.seq);
  }
}

TEST(RowIdSerializationTest, RoundTripsRemovalResults) {
  // Starting at 2^33 keeps the ids beyond 32 bits. Removing every third of the 5000 positions
  // takes away 1667 ids and leaves 3333, and the three appended values make 3336.
  auto s = RowIdSequence::from_range(1ull << 33, (1ull << 33) + 5000);
  std::vector<uint32_t> pos;
  for (uint32_t i = 0; i < 5000; i += 3) pos.push_back(i);
  ASSERT_TRUE(s.remove_positions(pos).has_value());
  s.append(seq({UnsortedValues{EncodedU64Array::from_values({9, 1ull << 50, 4})}}));
  auto back = decode_row_id_sequence(encode_row_id_sequence(s));
  ASSERT_TRUE(back.has_value());
  // Ids are compared rather than segments, so the test does not depend on which segment form the
  // removal chooses.
  EXPECT_EQ(back->to_vector(), s.to_vector());
}

TEST(RowIdSerializationTest, RejectsBadMessages) {
  struct Case {
    Bytes bytes;
    vexil_core::ErrorKind kind;
    std::string text;
  };
  // An empty text means that only the error kind is checked. Messages that parse but lack a part
  // or hold a wrong byte count give InvalidInput, while bytes that cannot be parsed give IO:
  // {0x0a, 0x05, 0x0a} announces five bytes and supplies one.
  const Case cases[] = {
      {{0x0a, 0x00}, vexil_core::ErrorKind::InvalidInput, "missing segment type"},
      {{0x0a, 0x06, 0x12, 0x04, 0x08, 0x01, 0x10, 0x05}, vexil_core::ErrorKind::InvalidInput, "missing hole"},
      {{0x0a, 0x02, 0x22, 0x00}, vexil_core::ErrorKind::InvalidInput, "missing array type"},
      {{0x0a, 0x09, 0x22, 0x07, 0x0a, 0x05, 0x08, 0x01, 0x12, 0x01, 0x00},
       vexil_core::ErrorKind::InvalidInput,
       "Must have even number of bytes to store u16 array"},
      {{0x0a, 0x07, 0x22, 0x05, 0x12, 0x03, 0x12, 0x01, 0x00},
       vexil_core::ErrorKind::InvalidInput,
       "Must have even number of bytes to store u32 array"},
      {{0x0a, 0x07, 0x2a, 0x05, 0x1a, 0x03, 0x12, 0x01, 0x00},
       vexil_core::ErrorKind::InvalidInput,
       "Must have even number of bytes to store u64 array"},
      {{0x0a, 0x05, 0x0a}, vexil_core::ErrorKind::IO, ""},
      {{0x0a, 0x02, 0x10, 0x01}, vexil_core::ErrorKind::IO, ""},  // member 2 as a varint
  };
  for (const auto& c : cases) {
    auto r = decode_row_id_sequence(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    if (!c.text.empty()) {
      EXPECT_NE(error_text(r.error()).find(c.text), std::string::npos) << error_text(r.error());
    }
  }
}

// Stored segments that would make the segment operations misbehave.
TEST(RowIdSerializationTest, RejectsSegmentsBreakingTheirForm) {
  // In order, the first six are a range that ends before it starts, holes that are not ascending,
  // a hole at 12 outside 0 to 10, 8 bits for a range of 20 ids, a set bit 4 in a range of only 4
  // ids, and a repeated value among sorted ones.
  const RowIdSequence bad[] = {
      seq({Range{9, 3}}),
      seq({RangeWithHoles{0, 10, EncodedU64Array(U16Array{0, {5, 2}})}}),
      seq({RangeWithHoles{0, 10, EncodedU64Array(U16Array{0, {3, 12}})}}),
      seq({RangeWithBitmap{0, 20, Bitmap{{0xFF}, 8}}}),
      seq({RangeWithBitmap{0, 4, Bitmap{{0x1F}, 4}}}),
      seq({SortedValues{EncodedU64Array(U16Array{0, {4, 4}})}}),
      // Empty ranges of the two forms that always hold ids.
      seq({RangeWithHoles{5, 5, EncodedU64Array(U64Array{})}}),
      seq({RangeWithBitmap{0, 0, Bitmap{{}, 0}}}),
      // Offsets that pass 64 bits from their base.
      seq({UnsortedValues{EncodedU64Array(U16Array{UINT64_MAX - 2, {0, 5}})}}),
      seq({RangeWithHoles{0, 10, EncodedU64Array(U32Array{UINT64_MAX, {1}})}}),
  };
  // Encoding writes these sequences without refusing them, so the error has to come from the
  // decoder.
  for (const auto& s : bad) {
    auto r = decode_row_id_sequence(encode_row_id_sequence(s));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::InvalidInput);
  }
  // Zero padding past the range is harmless; the bit length follows the range.
  auto ok =
      decode_row_id_sequence(encode_row_id_sequence(seq({RangeWithBitmap{0, 4, Bitmap{{0x09, 0x00}, 4}}})));
  ASSERT_TRUE(ok.has_value());
  // Two bytes were stored, yet the length comes back as 4, the size of the range. In 0x09 bits 0
  // and 3 are set, which gives the ids 0 and 3.
  EXPECT_EQ(std::get<RangeWithBitmap>(ok->segments[0].form()).bitmap.len, 4u);
  EXPECT_EQ(ok->to_vector(), (std::vector<uint64_t>{0, 3}));
}

TEST(RowIdSerializationTest, LaterOneofMembersReplaceEarlierOnes) {
  // Range {start 1, end 5} then sorted values U16 {base 7, offsets [0]}.
  Bytes b = {0x0a, 0x10, 0x0a, 0x04, 0x08, 0x01, 0x10, 0x05, 0x22,
             0x08, 0x0a, 0x06, 0x08, 0x07, 0x12, 0x02, 0x00, 0x00};
  auto r = decode_row_id_sequence(b);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->segments[0], U64Segment(SortedValues{EncodedU64Array(U16Array{7, {0}})}));
  // Two ranges merge field by field: start 1 from the first, end 9 from the second.
  Bytes m = {0x0a, 0x0a, 0x0a, 0x04, 0x08, 0x01, 0x10, 0x05, 0x0a, 0x02, 0x10, 0x09};
  // The second range carries only field 2, so the start from the first one must survive the merge.
  auto r2 = decode_row_id_sequence(m);
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->segments[0], U64Segment(Range{1, 9}));
  // An empty U16 array then a U32 array {base 3, offsets [0]}: the U32 array stays.
  Bytes a = {0x0a, 0x0e, 0x22, 0x0c, 0x0a, 0x00, 0x12, 0x08, 0x08, 0x03, 0x12, 0x04, 0x00, 0x00, 0x00, 0x00};
  auto r3 = decode_row_id_sequence(a);
  ASSERT_TRUE(r3.has_value());
  EXPECT_EQ(r3->segments[0], U64Segment(SortedValues{EncodedU64Array(U32Array{3, {0}})}));
  // The member is written even when its message is empty.
  EXPECT_EQ(encode_row_id_sequence(seq({SortedValues{EncodedU64Array(U16Array{})}})),
            (Bytes{0x0a, 0x04, 0x22, 0x02, 0x0a, 0x00}));
}

TEST(RowIdSetTest, HoldsEveryIdOfTheSequence) {
  struct Case {
    RowIdSequence seq;
    std::vector<uint64_t> want;
  };
  const uint64_t k = 1ull << 32;
  // The set yields ids in ascending order whatever the order in the sequence, so 7, 3, 9 comes out
  // as 3, 7, 9. For the bitmap, 0b10110001 has bits 0, 4, 5 and 7 set, counted from the lowest,
  // and with start 100 that means 100, 104, 105 and 107.
  const Case cases[] = {
      {seq({Range{0, 5}}), {0, 1, 2, 3, 4}},
      {seq({Range{0, 0}, Range{7, 7}}), {}},
      {seq({RangeWithHoles{10, 20, EncodedU64Array::from_values({12, 15})}}), {10, 11, 13, 14, 16, 17, 18, 19}},
      {seq({RangeWithBitmap{100, 108, Bitmap{{0b10110001}, 8}}}), {100, 104, 105, 107}},
      {seq({UnsortedValues{EncodedU64Array::from_values({7, 3, 9})}}), {3, 7, 9}},
      {seq({Range{k - 2, k + 2}}), {k - 2, k - 1, k, k + 1}},
      {seq({}), {}},
  };
  for (const auto& c : cases) {
    auto m = row_id_tree_map_from_sequence(c.seq);
    EXPECT_EQ(mask::row_id_tree_map_row_ids(m), c.want);
  }
  // A range that crosses 2^32 has to be split into two inner entries, one on each side of the
  // boundary.
  auto across = row_id_tree_map_from_sequence(seq({Range{k - 2, k + 2}}));
  EXPECT_EQ(across.inner.size(), 2u);
}

TEST(RowIdSetTest, MemorySizeCountsCapacities) {
  RowIdSequence empty;
  EXPECT_EQ(row_id_sequence_memory_size(empty), sizeof(RowIdSequence));
  auto one = RowIdSequence::from_range(0, 10);
  EXPECT_EQ(row_id_sequence_memory_size(one), sizeof(RowIdSequence) + one.segments.capacity() * sizeof(U64Segment));
  auto arr = seq(
      {SortedValues{EncodedU64Array::from_values({1, 1ull << 20})}, RangeWithBitmap{0, 9, Bitmap::new_full(9)}});
  // The values 1 and 2^20 lie too far apart for 16-bit offsets, so each offset takes 4 bytes. The
  // 9 bits of the bitmap need 2 bytes.
  uint64_t heap = 2 * 4 + 2;
  EXPECT_EQ(row_id_sequence_memory_size(arr),
            sizeof(RowIdSequence) + arr.segments.capacity() * sizeof(U64Segment) + heap);
}

std::shared_ptr<const RowIdSequence> shared(RowIdSequence s) {
  return std::make_shared<const RowIdSequence>(std::move(s));
}

TEST(RowIdIndexTest, MapsRowIdsToAddresses) {
  const uint64_t k = 1ull << 32;
  auto idx =
      row_id_index_new({{3, shared(RowIdSequence::from_range(0, 10))}, {5, shared(RowIdSequence::from_range(10, 15))}});
  ASSERT_TRUE(idx.has_value());
  // Id 7 is at position 7 of fragment 3, and id 12 is at position 2 of fragment 5, whose ids start
  // at 10. Id 15 is the excluded end of the last range and finds nothing.
  EXPECT_EQ(row_id_index_get(*idx, 7), 3 * k + 7);
  EXPECT_EQ(row_id_index_get(*idx, 12), 5 * k + 2);
  EXPECT_EQ(row_id_index_get(*idx, 15), std::nullopt);

  // Positions run on across the segments of a fragment. The first range takes 0 to 4, the empty
  // one takes none, and 100 and 101 take 5 and 6. The range with a hole starts at 7 and holds 9
  // ids, so 205 is its fifth id at 7 + 4, and 305 comes at 7 + 9 + 1.
  auto gaps = row_id_index_new({{1, shared(seq({Range{0, 5}, Range{}, Range{100, 102},
                                                RangeWithHoles{200, 210, EncodedU64Array::from_values({204})},
                                                SortedValues{EncodedU64Array::from_values({300, 305})}}))}});
  ASSERT_TRUE(gaps.has_value());
  EXPECT_EQ(row_id_index_get(*gaps, 100), k + 5);
  EXPECT_EQ(row_id_index_get(*gaps, 205), k + 7 + 4);
  EXPECT_EQ(row_id_index_get(*gaps, 204), std::nullopt);
  EXPECT_EQ(row_id_index_get(*gaps, 305), k + 7 + 9 + 1);
  EXPECT_EQ(row_id_index_get(*gaps, 302), std::nullopt);
  EXPECT_EQ(row_id_index_get(*gaps, 50), std::nullopt);
  EXPECT_GT(row_id_index_memory(*gaps), row_id_index_memory(*idx));

  auto empty = row_id_index_new({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(row_id_index_get(*empty, 0), std::nullopt);
  EXPECT_EQ(row_id_index_memory(*empty), sizeof(RowIdLookup));
}

TEST(RowIdIndexTest, RefusesOverlappingCoverage) {
  // Ends are exclusive, so 0 to 10 followed by 10 to 20 shares no id and is accepted.
  auto touching =
      row_id_index_new({{1, shared(RowIdSequence::from_range(0, 10))}, {2, shared(RowIdSequence::from_range(10, 20))}});
  EXPECT_TRUE(touching.has_value());
  struct Case {
    std::vector<FragmentRowIds> fragments;
  };
  // Overlap is judged by the span a segment covers, not by the ids in it. In the second case 50 is
  // a hole of the first fragment, so no id is shared, and the index is still refused. The third
  // case shows that segments of a single fragment are checked against each other too.
  const Case cases[] = {
      {{{1, shared(RowIdSequence::from_range(0, 11))}, {2, shared(RowIdSequence::from_range(10, 20))}}},
      {{{1, shared(seq({RangeWithHoles{0, 101, EncodedU64Array::from_values({50})}}))},
        {2, shared(seq({SortedValues{EncodedU64Array::from_values({50})}}))}}},
      {{{1, shared(seq({Range{20, 30}, Range{0, 21}}))}}},
  };
  for (const auto& c : cases) {
    auto r = row_id_index_new(c.fragments);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::NotSupported);
    EXPECT_NE(r.error().display().find("Overlapping ranges are not yet supported"), std::string::npos);
  }
}

}  // namespace
}  // namespace vexil_table::rowids
