// The row ids of one fragment, one per row in row order, as a list of
// segments; views of consecutive rows; the id set and memory weight.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vexil_core/error.h"
#include "vexil_core/utils/mask.h"
#include "vexil_table/rowids/segment.h"

namespace vexil_table::rowids {

using segment::U64Segment;

struct RowIdSequenceSlice;

struct RowIdSequence {
  std::vector<U64Segment> segments;

  static RowIdSequence from_range(uint64_t start, uint64_t end);
  uint64_t count() const;
  // Appends `other`'s ids; two touching ranges at the seam become one.
  void append(RowIdSequence other);
  // Drops the ids at the ascending positions (positions past the end are
  // ignored); emptied segments leave the list. Fails only on unsorted or
  // repeated positions.
  vexil_core::Result<void> remove_positions(std::span<const uint32_t> positions);
  // Every id in order.
  std::vector<uint64_t> to_vector() const;
  // The rows [offset, offset + len); fails when they pass the end.
  vexil_core::Result<RowIdSequenceSlice> view(uint64_t offset, uint64_t len) const;

  friend bool operator==(const RowIdSequence&, const RowIdSequence&) = default;
};

// Consecutive rows of a sequence: the segments touched, the start inside
// the first and the exclusive end inside the last.
struct RowIdSequenceSlice {
  std::span<const U64Segment> segments;
  uint64_t offset_start = 0;
  uint64_t offset_last = 0;

  std::vector<uint64_t> to_vector() const;
};

// Every id of the sequence, each stored as if it were a row address.
vexil_core::utils::mask::RowIdTreeMap row_id_tree_map_from_sequence(const RowIdSequence& seq);
// Bytes the sequence occupies in memory (allocated capacities).
uint64_t row_id_sequence_memory_size(const RowIdSequence& seq);

}  // namespace vexil_table::rowids
