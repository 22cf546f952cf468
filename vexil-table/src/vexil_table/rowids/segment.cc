/*
 * Implements a run of row ids held in one of five forms: a plain range, a range with holes, a
 * range with a bitmap, a sorted list or an unsorted list. IdIter walks them through a pair of
 * cursors, and the position and id lookups convert between an id and its rank among the ids held.
 * sub_segment and remove_positions build new segments, falling back to a plain range when no gaps
 * remain. The numeric form indexes used throughout must match the order of the alternatives in the
 * variant.
 */
#include "vexil_table/rowids/segment.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "pv/base/overload.h"

namespace vexil_table::rowids::segment {
namespace {

using pv::Overload;

vexil_core::Error caller_error(std::string what) {
  return vexil_core::error::invalid_input_from_string(std::move(what));
}

// The inclusive id span [start, end) of a range form, empty when end < start.
uint64_t span_of(uint64_t start, uint64_t end) { return end > start ? end - start : 0; }

}  // namespace

// The cursors mean different things by form: indexes into the list for the value forms, candidate
// ids for the range forms. The iterator keeps a pointer, so the segment must outlive it and keep
// its form while it is in use.
IdIter::IdIter(const U64Segment& s) : s_(&s) {
  std::visit(Overload{[&](const SortedValues& v) { hi_ = v.values.count(); },
                      [&](const UnsortedValues& v) { hi_ = v.values.count(); },
                      [&](const auto& r) {
                        lo_ = r.start;
                        // An end below start would otherwise leave hi_ under lo_ and make the
                        // subtraction in size_hint wrap.
                        hi_ = std::max(r.start, r.end);
                      }},
             s.form_);
}

// Tells whether candidate c is really present. Hole and bitmap forms test it; in the other forms
// each cursor position is an id.
bool IdIter::holds(uint64_t c) const {
  switch (s_->form_.index()) {
    case 1:
      return !std::get<1>(s_->form_).holes.search(c).found;
    case 2: {
      const auto& b = std::get<2>(s_->form_);
      return b.bitmap.get(c - b.start);
    }
    default:
      return true;
  }
}

namespace {
uint64_t value_of(const U64Segment::Form& f, uint64_t c) {
  if (f.index() == 3) return std::get<3>(f).values.at(c);
  if (f.index() == 4) return std::get<4>(f).values.at(c);
  return c;
}
}  // namespace

std::optional<uint64_t> IdIter::next() {
  while (lo_ < hi_) {
    // The cursor moves before the test, so a hole is passed over and not met again: 10..14 with
    // hole 12 yields 10, 11, 13, 14.
    uint64_t c = lo_++;
    if (holds(c)) return value_of(s_->form_, c);
  }
  return std::nullopt;
}

std::optional<uint64_t> IdIter::next_back() {
  while (lo_ < hi_) {
    // hi_ is exclusive, so it is lowered before use. Both directions share the cursors, so mixed
    // calls meet in the middle without repeating an id.
    uint64_t c = --hi_;
    if (holds(c)) return value_of(s_->form_, c);
  }
  return std::nullopt;
}

// k counts from zero and k + 1 ids are consumed. The cost grows with k, because gaps have to be
// stepped through.
std::optional<uint64_t> IdIter::nth(uint64_t k) {
  for (uint64_t i = 0; i < k; ++i) {
    if (!next()) return std::nullopt;
  }
  return next();
}

std::optional<uint64_t> IdIter::nth_back(uint64_t k) {
  for (uint64_t i = 0; i < k; ++i) {
    if (!next_back()) return std::nullopt;
  }
  return next_back();
}

std::pair<uint64_t, std::optional<uint64_t>> IdIter::size_hint() const {
  uint64_t left = hi_ - lo_;
  // The candidates left may all be gaps, so the lower bound is 0 for these two forms.
  if (s_->form_.index() == 1 || s_->form_.index() == 2) return {0, left};
  return {left, left};
}

uint64_t U64Segment::count() const {
  return std::visit(Overload{[](const Range& r) { return span_of(r.start, r.end); },
                             [](const RangeWithHoles& r) { return span_of(r.start, r.end) - r.holes.count(); },
                             [](const RangeWithBitmap& r) { return r.bitmap.count_ones(); },
                             [](const auto& v) -> uint64_t { return v.values.count(); }},
                    form_);
}

std::optional<uint64_t> U64Segment::id_at(uint64_t i) const {
  return std::visit(Overload{[&](const Range& r) -> std::optional<uint64_t> {
                               // The first test catches wraparound: start 10 with i = 2^64 - 5
                               // sums to 5, which is below start.
                               if (r.start + i < r.start || r.start + i >= r.end) return std::nullopt;
                               return r.start + i;
                             },
                             [&](const SortedValues& v) { return v.values.value_at(i); },
                             [&](const UnsortedValues& v) { return v.values.value_at(i); },
                             [&](const auto& r) -> std::optional<uint64_t> {
                               // This is a quick bound on the span, not on the count. For an i
                               // between the two, nth runs out and returns nothing.
                               if (i >= span_of(r.start, r.end)) return std::nullopt;
                               return ids().nth(i);
                             }},
                    form_);
}

std::vector<uint64_t> U64Segment::to_vector() const {
  std::vector<uint64_t> out;
  out.reserve(count());
  IdIter it = ids();
  while (auto v = it.next()) out.push_back(*v);
  return out;
}

// Returns the smallest and largest id, both inclusive, or nothing for an empty plain range or
// list.
std::optional<std::pair<uint64_t, uint64_t>> U64Segment::id_range() const {
  using R = std::optional<std::pair<uint64_t, uint64_t>>;
  return std::visit(Overload{[](const Range& r) -> R {
                               if (r.start >= r.end) return std::nullopt;
                               return std::pair{r.start, r.end - 1};
                             },
                             [](const SortedValues& v) -> R {
                               size_t n = v.values.count();
                               if (n == 0) return std::nullopt;
                               return std::pair{v.values.at(0), v.values.at(n - 1)};
                             },
                             [](const UnsortedValues& v) -> R {
                               return std::visit(
                                   Overload{[](const encoded_array::U64Array& a) -> R {
                                              if (a.values.empty()) return std::nullopt;
                                              auto [mn, mx] = std::minmax_element(a.values.begin(), a.values.end());
                                              return std::pair{*mn, *mx};
                                            },
                                            [](const auto& a) -> R {
                                              if (a.offsets.empty()) return std::nullopt;
                                              uint64_t mx = *std::max_element(a.offsets.begin(), a.offsets.end());
                                              // Depends on base being the smallest value, as
                                              // from_values sets it, so the offsets need a scan
                                              // for the maximum alone.
                                              return std::pair{a.base, a.base + mx};
                                            }},
                                   v.values.form());
                             },
                             [](const auto& r) -> R {
                               // The bounds are taken as they stand. Segments made by sub_segment
                               // and remove_positions have a held id at both ends, which makes
                               // them exact.
                               return std::pair{r.start, r.end - 1};
                             }},
                    form_);
}

std::optional<uint64_t> U64Segment::position_of(uint64_t id) const {
  using R = std::optional<uint64_t>;
  return std::visit(Overload{[&](const Range& r) -> R {
                               if (id < r.start || id >= r.end) return std::nullopt;
                               return id - r.start;
                             },
                             [&](const RangeWithHoles& r) -> R {
                               if (id < r.start || id >= r.end) return std::nullopt;
                               // [10, 20) with holes 12 and 15 places id 17 at (17 - 10) - 2 = 5,
                               // after 10, 11, 13, 14 and 16.
                               auto s = r.holes.search(id);
                               if (s.found) return std::nullopt;
                               // The insertion point counts the holes below id.
                               return (id - r.start) - s.index;
                             },
                             [&](const RangeWithBitmap& r) -> R {
                               if (id < r.start || id >= r.end || !r.bitmap.get(id - r.start)) return std::nullopt;
                               // The slice stops just before the bit of id, so the set bits in it
                               // are the ids that precede it.
                               return bitmap::BitmapSlice{r.bitmap, 0, id - r.start}.count_ones();
                             },
                             [&](const SortedValues& v) -> R {
                               auto s = v.values.search(id);
                               if (!s.found) return std::nullopt;
                               return s.index;
                             },
                             [&](const UnsortedValues& v) -> R {
                               uint64_t i = 0;
                               // Without an order to search by, this is a linear scan; a repeated
                               // id reports its first position.
                               for (uint64_t x : v.values) {
                                 if (x == id) return i;
                                 ++i;
                               }
                               return std::nullopt;
                             }},
                    form_);
}

vexil_core::Result<U64Segment> U64Segment::sub_segment(uint64_t offset, uint64_t len) const {
  uint64_t n = count();
  if (offset > n || len > n - offset) {
    return pv::Err(caller_error("sub-segment [" + std::to_string(offset) + ", +" + std::to_string(len) +
                                ") exceeds a segment of " + std::to_string(n) + " ids"));
  }
  // Value lists keep their sorted or unsorted form, even for an empty window, and are encoded
  // anew.
  switch (form_.index()) {
    case 3: {
      auto w = PV_TRY(std::get<3>(form_).values.window(offset, len));
      return U64Segment(SortedValues{std::move(w)});
    }
    case 4: {
      auto w = PV_TRY(std::get<4>(form_).values.window(offset, len));
      return U64Segment(UnsortedValues{std::move(w)});
    }
    default:
      break;
  }
  // Must come before the id_at calls: with len 0, offset may equal the count, and then there is no
  // first id to read.
  if (len == 0) return U64Segment(Range{});
  if (const auto* r = std::get_if<Range>(&form_)) return U64Segment(Range{r->start + offset, r->start + offset + len});
  uint64_t first = *id_at(offset);
  uint64_t last = *id_at(offset + len - 1);
  if (const auto* h = std::get_if<RangeWithHoles>(&form_)) {
    // The two insertion points bracket the holes strictly inside the piece. From [10, 20) with
    // holes 12 and 15, offset 2 and len 3 select 13, 14 and 16: a = 1, b = 2, giving [13, 17) with
    // hole 15.
    size_t a = h->holes.search(first).index;
    size_t b = h->holes.search(last + 1).index;
    if (a == b) return U64Segment(Range{first, last + 1});
    auto holes = PV_TRY(h->holes.window(a, b - a));
    return U64Segment(RangeWithHoles{first, last + 1, std::move(holes)});
  }
  const auto& bm = std::get<RangeWithBitmap>(form_);
  // w is the width in ids including gaps, so it can exceed len. When as many bits are set as the
  // width, there are no gaps and a plain range is enough.
  uint64_t w = last + 1 - first;
  uint64_t at = first - bm.start;
  if (bitmap::BitmapSlice{bm.bitmap, at, w}.count_ones() == w) return U64Segment(Range{first, last + 1});
  return U64Segment(RangeWithBitmap{first, last + 1, Bitmap::from_slice(bitmap::BitmapSlice{bm.bitmap, at, w})});
}

vexil_core::Result<void> U64Segment::remove_positions(std::span<const uint32_t> positions) {
  uint64_t n_all = count();
  for (size_t j = 0; j < positions.size(); ++j) {
    // Unlike the sequence's method of the same name, a position at or past the end is an error
    // here. The check finishes before form_ changes.
    if (positions[j] >= n_all || (j > 0 && positions[j] <= positions[j - 1])) {
      return pv::Err(caller_error("removal positions must be ascending, unique and below " + std::to_string(n_all)));
    }
  }
  uint64_t k = positions.size();
  if (k == 0) return {};
  if (k == n_all) {
    form_ = Range{};
    return {};
  }
  // lo and hi skip removed ids at the two ends, so the new bounds are ids that stay. Of 10 ids
  // with 0, 1, 5 and 9 removed, lo = 2 and hi = 8. They cannot cross, since at least one id is
  // kept.
  uint64_t lo = 0;
  for (size_t j = 0; j < k && positions[j] == lo; ++j) ++lo;
  uint64_t hi = n_all - 1;
  for (size_t j = k; j > 0 && positions[j - 1] == hi; --j) --hi;
  // Both ids, and the kept list below, must be read before form_ is overwritten.
  uint64_t first = *id_at(lo);
  uint64_t last = *id_at(hi);

  std::vector<uint64_t> kept;
  kept.reserve(n_all - k);
  {
    IdIter it = ids();
    size_t j = 0;
    for (uint64_t pos = 0; pos < n_all; ++pos) {
      uint64_t id = *it.next();
      if (j < k && positions[j] == pos) {
        ++j;
        continue;
      }
      kept.push_back(id);
    }
  }
  // An unsorted list keeps its row order, so the span arithmetic below, which needs ascending
  // unique ids, does not apply to it.
  if (form_.index() == 4) {
    form_ = UnsortedValues{EncodedU64Array::from_values(std::move(kept))};
    return {};
  }
  uint64_t n = kept.size();
  uint64_t span = last + 1 - first;
  // Ids absent between first and last, including gaps from before this call. Trimming just the
  // ends of a plain range gives 0 and leaves a range.
  uint64_t missing = span - n;
  if (missing == 0) {
    form_ = Range{first, last + 1};
    return {};
  }
  // Estimated sizes: 4 bytes per hole, one bit per id of the span, or 2 bytes per kept id; ties
  // favour holes, then the bitmap. Removing 500 from [0, 1000) gives 28, 149 and 2022, so holes
  // win. Removing the middle of 0, 500, 1000 gives 4020, 150 and 28, so the list wins.
  uint64_t h = 24 + 4 * missing;
  uint64_t b = 24 + static_cast<uint64_t>(std::ceil(static_cast<double>(span) * 0.125));
  uint64_t s = 24 + 2 * n;
  if (h <= b && h <= s) {
    std::vector<uint64_t> holes;
    holes.reserve(missing);
    // next is the lowest id not yet accounted for. Kept ids 101, 102, 104 push 103 when 104 is
    // reached.
    uint64_t next = first;
    for (uint64_t id : kept) {
      for (; next < id; ++next) holes.push_back(next);
      next = id + 1;
    }
    form_ = RangeWithHoles{first, last + 1, EncodedU64Array::from_values(std::move(holes))};
  } else if (b <= s) {
    // Starts full and clears the gaps. The padding bits must stay clear, because count() adds up
    // whole bytes.
    Bitmap bm = Bitmap::new_full(span);
    uint64_t next = first;
    for (uint64_t id : kept) {
      for (; next < id; ++next) bm.clear(next - first);
      next = id + 1;
    }
    form_ = RangeWithBitmap{first, last + 1, std::move(bm)};
  } else {
    form_ = SortedValues{EncodedU64Array::from_values(std::move(kept))};
  }
  return {};
}

// Counts allocated capacity, not used elements, and leaves out the segment object itself, which
// the callers add with sizeof.
uint64_t U64Segment::heap_size() const {
  return std::visit(Overload{[](const Range&) -> uint64_t { return 0; },
                             [](const RangeWithHoles& r) -> uint64_t { return r.holes.capacity() * r.holes.width(); },
                             [](const RangeWithBitmap& r) -> uint64_t { return r.bitmap.data.capacity(); },
                             [](const auto& v) -> uint64_t { return v.values.capacity() * v.values.width(); }},
                    form_);
}

}  // namespace vexil_table::rowids::segment
