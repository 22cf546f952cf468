/*
 * Checks the encoded arrays, bitmaps, segments and sequences that hold row ids, from the smallest
 * piece up. Many cases compare the chosen form as well as the ids, because equal ids can be held
 * in several forms and the code picks among them by size. Positions count ids from zero in stored
 * order, while ids are the values themselves, and much of the code turns one into the other. The
 * last test checks removals, views and sub-segments against a plain vector of ids.
 */
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "vexil_table/rowids/rowids.h"

namespace vexil_table::rowids {
namespace {

using namespace segment;  // NOLINT(google-build-using-namespace)
using bitmap::BitmapSlice;
using encoded_array::EncodedU64Array;
using encoded_array::SearchResult;
using encoded_array::U16Array;
using encoded_array::U32Array;
using encoded_array::U64Array;
using V = std::vector<uint64_t>;
using P = std::pair<uint64_t, uint64_t>;

TEST(RowIdEncodedArrayTest, ChoosesNarrowestForm) {
  struct Case {
    V in;
    EncodedU64Array::Form want;
  };
  // The spread between the smallest and largest value picks the offset width: up to 65535 fits
  // U16, up to 0xFFFFFFFF fits U32, and beyond that the values are stored whole. {3, 1, 2} has
  // base 1 and offsets 2, 0, 1, so the order survives. No values at all give an empty U64Array.
  const Case cases[] = {
      {{}, U64Array{}},
      {{5}, U16Array{5, {0}}},
      {{0, 65535}, U16Array{0, {0, 65535}}},
      {{0, 65536}, U32Array{0, {0, 65536}}},
      {{0, 0xFFFFFFFFull}, U32Array{0, {0, 0xFFFFFFFFu}}},
      {{0, 0x100000000ull}, U64Array{{0, 0x100000000ull}}},
      {{3, 1, 2}, U16Array{1, {2, 0, 1}}},
  };
  for (const auto& c : cases) {
    auto a = EncodedU64Array::from_values(c.in);
    EXPECT_EQ(a.form(), c.want);
    EXPECT_EQ(a.to_vector(), c.in);
    EXPECT_EQ(a.count(), c.in.size());
    EXPECT_EQ(a.value_at(c.in.size()), std::nullopt);
  }
}

TEST(RowIdEncodedArrayTest, SearchAndWindow) {
  EncodedU64Array a(U16Array{10, {0, 5, 9}});
  // The values are 10, 15 and 19. A miss returns the place where the value would be inserted: 3 is
  // below the base and gives 0, 17 falls before 19 and gives 2.
  EXPECT_EQ(a.search(3), (SearchResult{false, 0}));
  EXPECT_EQ(a.search(15), (SearchResult{true, 1}));
  EXPECT_EQ(a.search(17), (SearchResult{false, 2}));
  EXPECT_EQ(a.search(100000), (SearchResult{false, 3}));
  EXPECT_EQ(EncodedU64Array(U64Array{}).search(4), (SearchResult{false, 0}));
  // Cut to 32 bits, 1 << 40 would be 0 and land at position 0; the answer 2 needs the full width.
  EXPECT_EQ(EncodedU64Array(U32Array{0, {1, 70000}}).search(1ull << 40), (SearchResult{false, 2}));

  uint64_t big = 1ull << 40;
  EncodedU64Array w(U64Array{{big, big + 1, 7}});
  // The 7 forces the whole array to U64, but the window without it is encoded anew and fits U16
  // with base big.
  EXPECT_EQ(w.window(0, 2)->form(), (EncodedU64Array::Form{U16Array{big, {0, 1}}}));
  EXPECT_FALSE(w.window(2, 2).has_value());
  EXPECT_EQ(w.window(3, 0)->count(), 0u);
  // Iteration from either end.
  V back;
  for (auto it = w.end(); it != w.begin();) back.push_back(*--it);
  EXPECT_EQ(back, (V{7, big + 1, big}));
  EncodedU64Array unsorted(U16Array{10, {2, 0, 9}});
  auto values = unsorted.values();
  EXPECT_EQ(V(values.begin(), values.end()), (V{12, 10, 19}));
  auto last = values.end();
  EXPECT_EQ(*--last, 19u);
}

TEST(BitmapTest, Operations) {
  EXPECT_EQ(bitmap::SegmentBitmap::new_full(3).data, (std::vector<uint8_t>{0x07}));
  EXPECT_EQ(Bitmap::new_full(16).data, (std::vector<uint8_t>{0xFF, 0xFF}));
  // Bits 0, 5 and 10 are set. The slice from 5 of length 6 moves bits 5 and 10 to 0 and 5, which
  // is again 0x21.
  Bitmap b{{0x21, 0x04}, 11};
  EXPECT_EQ(b.count_ones(), 3u);
  EXPECT_EQ((BitmapSlice{b, 1, 9}.count_ones()), 1u);
  EXPECT_EQ((BitmapSlice{b, 4, 0}.count_ones()), 0u);
  auto s = Bitmap::from_slice(BitmapSlice{b, 5, 6});
  EXPECT_EQ(s.len, 6u);
  EXPECT_EQ(s.data, (std::vector<uint8_t>{0x21}));
  b.clear(5);
  EXPECT_EQ(b.data, (std::vector<uint8_t>{0x01, 0x04}));
  EXPECT_EQ(Bitmap::new_empty(10), (Bitmap{{0x00, 0x00}, 10}));
  // A bit past the byte list is caught before anything is written.
  EXPECT_THROW(b.set(16), std::out_of_range);
  EXPECT_THROW(b.clear(23), std::out_of_range);
  // Reading past the bytes gives false where writing throws.
  EXPECT_FALSE(b.get(16));
  EXPECT_EQ(b.data, (std::vector<uint8_t>{0x01, 0x04}));
}

TEST(BitmapTest, WindowCountsMatchTheBitsInEveryWindow) {
  // Every window of a few bytes, against the bits one by one: the edge
  // bytes and the whole bytes between them must add up exactly.
  Bitmap wide{{0xA5, 0xFF, 0x00, 0x3C, 0x81}, 40};
  for (uint64_t offset = 0; offset <= 40; ++offset) {
    for (uint64_t n = 0; offset + n <= 40; ++n) {
      uint64_t expected = 0;
      for (uint64_t i = offset; i < offset + n; ++i) expected += wide.get(i) ? 1 : 0;
      ASSERT_EQ((BitmapSlice{wide, offset, n}.count_ones()), expected) << offset << "+" << n;
    }
  }
}

U64Segment holes(uint64_t s, uint64_t e, V h) {
  return RangeWithHoles{s, e, EncodedU64Array::from_values(std::move(h))};
}

TEST(RowIdSegmentTest, ReadsEveryForm) {
  struct Case {
    U64Segment seg;
    V ids;
    // First and last id, both included, whereas the end in Range is excluded: Range{3, 7} gives 3
    // and 6.
    std::optional<std::pair<uint64_t, uint64_t>> range;
  };
  // The bitmap 0b10110001 has bits 0, 4, 5 and 7 set, counted from the right, hence 100, 104, 105
  // and 107.
  const Case cases[] = {
      {Range{3, 7}, {3, 4, 5, 6}, P{3ull, 6ull}},
      {Range{5, 5}, {}, std::nullopt},
      {holes(0, 10, {2, 5}), {0, 1, 3, 4, 6, 7, 8, 9}, P{0ull, 9ull}},
      {RangeWithBitmap{100, 108, Bitmap{{0b10110001}, 8}}, {100, 104, 105, 107}, P{100ull, 107ull}},
      {SortedValues{EncodedU64Array::from_values({2, 9, 1ull << 40})}, {2, 9, 1ull << 40}, P{2ull, 1ull << 40}},
      {UnsortedValues{EncodedU64Array::from_values({7, 3, 9})}, {7, 3, 9}, P{3ull, 9ull}},
      {UnsortedValues{EncodedU64Array::from_values({1ull << 40, 3})}, {1ull << 40, 3}, P{3ull, 1ull << 40}},
      {SortedValues{}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const U64Segment& s = c.seg;
    EXPECT_EQ(s.count(), c.ids.size());
    EXPECT_EQ(s.to_vector(), c.ids);
    EXPECT_EQ(s.id_range(), c.range);
    for (size_t i = 0; i < c.ids.size(); ++i) {
      EXPECT_EQ(s.id_at(i), c.ids[i]);
      EXPECT_EQ(s.position_of(c.ids[i]), i);
    }
    EXPECT_EQ(s.id_at(c.ids.size()), std::nullopt);
    // Backward and skipping walks agree with the forward one.
    V back;
    auto it = s.ids();
    while (auto v = it.next_back()) back.insert(back.begin(), *v);
    EXPECT_EQ(back, c.ids);
    if (c.ids.size() >= 3) {
      auto sk = s.ids();
      EXPECT_EQ(sk.nth(1), c.ids[1]);
      EXPECT_EQ(sk.nth_back(0), c.ids.back());
      EXPECT_EQ(sk.nth(c.ids.size()), std::nullopt);
    }
  }
  U64Segment h = holes(0, 10, {2, 5});
  // Holes below an id lower its position: 7 less the two holes at 2 and 5 is 5.
  EXPECT_EQ(h.position_of(7), 5u);
  EXPECT_EQ(h.position_of(2), std::nullopt);
  EXPECT_EQ(h.position_of(10), std::nullopt);
  EXPECT_EQ(U64Segment(Range{4, 9}).position_of(3), std::nullopt);
  EXPECT_EQ(holes(4, 9, {6}).id_range(), (P{4ull, 8ull}));
  // The one id here is ~0 - 1; its successor is the excluded end, so it must not be returned.
  EXPECT_EQ(U64Segment(Range{~0ull - 1, ~0ull}).id_at(1), std::nullopt);
  auto hint = U64Segment(Range{0, 4}).ids().size_hint();
  EXPECT_EQ(hint.first, 4u);
  // With holes the hint gives bounds, not a count: ten slots at most and zero at least, although
  // eight ids remain.
  EXPECT_EQ(h.ids().size_hint(), (std::pair<uint64_t, std::optional<uint64_t>>{0, 10}));
}

TEST(RowIdSegmentTest, SubSegment) {
  U64Segment h = holes(0, 10, {2, 5});
  // Positions 1 to 3 are ids 1, 3 and 4; the new bounds close around them, and of the holes just 2
  // stays.
  EXPECT_EQ(*h.sub_segment(1, 3), holes(1, 5, {2}));
  EXPECT_EQ(*h.sub_segment(2, 2), U64Segment(Range{3, 5}));
  EXPECT_EQ(*h.sub_segment(0, 0), U64Segment(Range{}));
  EXPECT_FALSE(h.sub_segment(7, 2).has_value());
  EXPECT_EQ(*U64Segment(Range{10, 20}).sub_segment(2, 3), U64Segment(Range{12, 15}));

  U64Segment bm = RangeWithBitmap{10, 21, Bitmap{{0x21, 0x04}, 11}};  // 10, 15, 20
  EXPECT_EQ(*bm.sub_segment(1, 1), U64Segment(Range{15, 16}));
  EXPECT_EQ(*bm.sub_segment(0, 2), U64Segment(RangeWithBitmap{10, 16, Bitmap{{0x21}, 6}}));
  U64Segment sv = SortedValues{EncodedU64Array::from_values({1, 1ull << 40, (1ull << 40) + 3})};
  EXPECT_EQ(*sv.sub_segment(1, 2), U64Segment(SortedValues{EncodedU64Array(U16Array{1ull << 40, {0, 3}})}));
}

// Returns the positions in ascending order, as remove_positions requires, whatever the order of
// keep.
std::vector<uint32_t> all_but(uint32_t n, std::vector<uint32_t> keep) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < n; ++i) {
    if (std::find(keep.begin(), keep.end(), i) == keep.end()) out.push_back(i);
  }
  return out;
}

TEST(RowIdSegmentTest, RemovalPicksSmallestForm) {
  struct Case {
    U64Segment seg;
    std::vector<uint32_t> remove;
    U64Segment want;
  };
  // The figures fit 24 plus 4 per hole for holes, 24 plus one per 8 slots for a bitmap and 24 plus
  // 2 per id for sorted values. With 48 slots and 3 ids, B and S both come to 30 and the bitmap
  // wins. Removed ends shorten the range, and unsorted values stay unsorted in their old order.
  const Case cases[] = {
      {Range{0, 100}, {50}, holes(0, 100, {50})},  // H 28, B 37, S 222
      {Range{0, 32}, {5}, holes(0, 32, {5})},      // H = B: holes
      {Range{0, 48}, all_but(48, {0, 20, 47}),     // B = S: bitmap
       RangeWithBitmap{0, 48, Bitmap{{0x01, 0x00, 0x10, 0x00, 0x00, 0x80}, 48}}},
      {Range{10, 21}, all_but(11, {0, 5, 10}), RangeWithBitmap{10, 21, Bitmap{{0x21, 0x04}, 11}}},
      {Range{0, 100000}, all_but(100000, {0, 99999}), SortedValues{EncodedU64Array::from_values({0, 99999})}},
      {Range{0, 10}, {0, 9}, Range{1, 9}},
      {Range{0, 10}, all_but(10, {}), Range{0, 0}},
      {UnsortedValues{EncodedU64Array::from_values({7, 3, 9, 1})},
       {1, 2},
       UnsortedValues{EncodedU64Array::from_values({7, 1})}},
      {holes(0, 10, {2, 5}), {1, 2}, RangeWithBitmap{0, 10, Bitmap{{0xD1, 0x03}, 10}}},
      {holes(0, 10, {2, 5}), {0, 7}, RangeWithBitmap{1, 9, Bitmap{{0xED}, 8}}},
      {holes(0, 1000, {2, 5}), {0}, holes(1, 1000, {2, 5})},
      {Range{0, 5}, {}, Range{0, 5}},
  };
  for (const auto& c : cases) {
    U64Segment s = c.seg;
    ASSERT_TRUE(s.remove_positions(c.remove).has_value());
    EXPECT_EQ(s, c.want);
  }
  struct Bad {
    std::vector<uint32_t> remove;
  };
  // Positions must strictly ascend and lie within the segment; out of order, repeated or past the
  // end, the call fails and leaves the segment as it was.
  for (const auto& b : {Bad{{3, 1}}, Bad{{1, 1}}, Bad{{5}}}) {
    U64Segment s = Range{0, 5};
    EXPECT_FALSE(s.remove_positions(b.remove).has_value());
    EXPECT_EQ(s, U64Segment(Range{0, 5}));
  }
}

RowIdSequence seq(std::vector<U64Segment> s) { return RowIdSequence{std::move(s)}; }

TEST(RowIdSequenceTest, AppendRemoveAndView) {
  auto a = RowIdSequence::from_range(0, 10);
  a.append(seq({Range{10, 20}, Range{30, 40}}));
  // A range that starts where the last one ends is joined to it, while the gap before 30 starts a
  // new segment.
  EXPECT_EQ(a, seq({Range{0, 20}, Range{30, 40}}));
  auto b = RowIdSequence::from_range(0, 10);
  b.append(RowIdSequence::from_range(11, 20));
  EXPECT_EQ(b.segments.size(), 2u);

  auto r = seq({Range{0, 5}, Range{10, 15}});
  // Positions count across segments, so 5 is the first id of the second one, 10. Position 12 is
  // past the ten ids and is passed over here, whereas a single segment refuses one past its end.
  ASSERT_TRUE(r.remove_positions(std::vector<uint32_t>{0, 4, 5, 12}).has_value());
  EXPECT_EQ(r, seq({Range{1, 4}, Range{11, 15}}));
  auto gone = seq({Range{0, 2}, Range{5, 6}});
  ASSERT_TRUE(gone.remove_positions(std::vector<uint32_t>{0, 1}).has_value());
  // A segment left without ids is dropped.
  EXPECT_EQ(gone, seq({Range{5, 6}}));
  EXPECT_FALSE(gone.remove_positions(std::vector<uint32_t>{1, 0}).has_value());

  auto v = seq({Range{0, 5}, Range{10, 15}});
  auto s1 = *v.view(3, 4);
  EXPECT_EQ(s1.segments.size(), 2u);
  EXPECT_EQ(s1.offset_start, 3u);
  // Counted from the start of the last segment: its first two ids, 10 and 11, belong to the view.
  EXPECT_EQ(s1.offset_last, 2u);
  EXPECT_EQ(s1.to_vector(), (V{3, 4, 10, 11}));
  auto s2 = *v.view(5, 5);
  EXPECT_EQ(s2.segments.size(), 1u);
  EXPECT_EQ(s2.segments[0], U64Segment(Range{10, 15}));
  EXPECT_EQ(P(s2.offset_start, s2.offset_last), P(0, 5));
  auto s3 = *v.view(0, 5);
  EXPECT_EQ(s3.segments.size(), 1u);
  EXPECT_EQ(s3.offset_last, 5u);
  EXPECT_TRUE(v.view(7, 0)->segments.empty());
  EXPECT_FALSE(v.view(8, 3).has_value());
  EXPECT_FALSE(v.view(10, 1).has_value());
  auto with_empty = seq({Range{0, 2}, Range{}, Range{7, 9}});
  EXPECT_EQ(with_empty.view(2, 1)->to_vector(), (V{7}));
}

// Random removals, views and sub-segments against a plain list of ids.
TEST(RowIdSequenceTest, MatchesPlainListModel) {
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 200; ++round) {
    RowIdSequence s;
    V model;
    uint64_t next = rng() % 1000;
    int parts = 1 + static_cast<int>(rng() % 4);
    for (int p = 0; p < parts; ++p) {
      uint64_t len = 1 + rng() % 300;
      // One time in three a random gap is added; otherwise the next range adjoins and can merge.
      // Ids only grow, so none repeats and position_of has one answer.
      if (rng() % 3 == 0) next += rng() % 100000;
      s.append(RowIdSequence::from_range(next, next + len));
      for (uint64_t i = 0; i < len; ++i) model.push_back(next + i);
      next += len;
    }
    for (int step = 0; step < 4 && !model.empty(); ++step) {
      std::vector<uint32_t> pos;
      for (uint32_t i = 0; i < model.size(); ++i) {
        if (rng() % 100 < static_cast<uint64_t>(1 + step * 20)) pos.push_back(i);
      }
      ASSERT_TRUE(s.remove_positions(pos).has_value());
      // Erased from the back, so the earlier positions still point at the right ids.
      for (size_t j = pos.size(); j > 0; --j) model.erase(model.begin() + pos[j - 1]);
      ASSERT_EQ(s.to_vector(), model);
      ASSERT_EQ(s.count(), model.size());
      // Needed before the next line, which would divide by zero on an empty list.
      if (model.empty()) break;
      uint64_t off = rng() % model.size();
      uint64_t len = rng() % (model.size() - off + 1);
      auto sl = s.view(off, len);
      ASSERT_TRUE(sl.has_value());
      ASSERT_EQ(sl->to_vector(), V(model.begin() + off, model.begin() + off + len));
      uint64_t base = 0;
      for (const auto& seg : s.segments) {
        uint64_t n = seg.count();
        // n + 1 lets the start equal the end, where just a length of zero is possible.
        uint64_t o = rng() % (n + 1);
        uint64_t l = rng() % (n - o + 1);
        auto sub = seg.sub_segment(o, l);
        ASSERT_TRUE(sub.has_value());
        ASSERT_EQ(sub->to_vector(), V(model.begin() + base + o, model.begin() + base + o + l));
        for (uint64_t i = 0; i < n; i += 7) {
          ASSERT_EQ(seg.position_of(model[base + i]), i);
          ASSERT_EQ(seg.id_at(i), model[base + i]);
        }
        base += n;
      }
    }
  }
}

}  // namespace
}  // namespace vexil_table::rowids
