// One run of row ids in one of five compact forms.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "vexil_core/error.h"
#include "vexil_table/rowids/bitmap.h"
#include "vexil_table/rowids/encoded_array.h"

namespace vexil_table::rowids::segment {

using bitmap::Bitmap;
using encoded_array::EncodedU64Array;

// Every id of [start, end).
struct Range {
  uint64_t start = 0, end = 0;
  friend bool operator==(const Range&, const Range&) = default;
};
// Every id of [start, end) not listed in the ascending `holes`.
struct RangeWithHoles {
  uint64_t start = 0, end = 0;
  EncodedU64Array holes;
  friend bool operator==(const RangeWithHoles&, const RangeWithHoles&) = default;
};
// start + i for every set bit i.
struct RangeWithBitmap {
  uint64_t start = 0, end = 0;
  Bitmap bitmap;
  friend bool operator==(const RangeWithBitmap&, const RangeWithBitmap&) = default;
};
// Strictly ascending ids.
struct SortedValues {
  EncodedU64Array values;
  friend bool operator==(const SortedValues&, const SortedValues&) = default;
};
// Ids in stored order.
struct UnsortedValues {
  EncodedU64Array values;
  friend bool operator==(const UnsortedValues&, const UnsortedValues&) = default;
};

class U64Segment;

// Double-ended walk over a segment's ids.
class IdIter {
 public:
  explicit IdIter(const U64Segment& s);
  std::optional<uint64_t> next();
  std::optional<uint64_t> next_back();
  // Skips k ids, then gives the next one.
  std::optional<uint64_t> nth(uint64_t k);
  std::optional<uint64_t> nth_back(uint64_t k);
  // Lower and upper bound of the ids left.
  std::pair<uint64_t, std::optional<uint64_t>> size_hint() const;

 private:
  bool holds(uint64_t cursor) const;
  const U64Segment* s_;
  // Range forms: ids [lo, hi); array forms: indexes [lo, hi).
  uint64_t lo_ = 0, hi_ = 0;
};

class U64Segment {
 public:
  using Form = std::variant<Range, RangeWithHoles, RangeWithBitmap, SortedValues, UnsortedValues>;

  U64Segment() : form_(Range{}) {}
  template <class F>
  requires std::is_constructible_v<Form, F&&> U64Segment(F&& f)
      : form_(std::forward<F>(f)) {}  // NOLINT(google-explicit-constructor)

  const Form& form() const { return form_; }

  uint64_t count() const;
  std::optional<uint64_t> id_at(uint64_t i) const;
  IdIter ids() const { return IdIter(*this); }
  // Every id in iteration order.
  std::vector<uint64_t> to_vector() const;
  // Smallest and largest id, both included.
  std::optional<std::pair<uint64_t, uint64_t>> id_range() const;
  std::optional<uint64_t> position_of(uint64_t id) const;
  // The ids at positions [offset, offset + len).
  vexil_core::Result<U64Segment> sub_segment(uint64_t offset, uint64_t len) const;
  // Drops the ids at `positions` (ascending, unique, each below count()),
  // choosing the most compact form for what remains.
  vexil_core::Result<void> remove_positions(std::span<const uint32_t> positions);
  // Heap bytes owned by the segment (allocated, not used).
  uint64_t heap_size() const;

  friend bool operator==(const U64Segment&, const U64Segment&) = default;

 private:
  friend class IdIter;
  Form form_;
};

}  // namespace vexil_table::rowids::segment
