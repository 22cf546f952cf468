/*
 * Flattens the old sequences into one list of segments and cuts it in a single pass. The cursor, a
 * segment index plus an offset into that segment, carries over between new fragments, so one
 * segment may be split among several.
 */
#include "vexil_table/rowids_rechunk.h"

#include "vexil_core/error.h"

namespace vexil_table::rowids {

vexil_core::Result<std::vector<RowIdSequence>> rechunk_row_id_sequences(
    std::vector<RowIdSequence> sequences, const std::vector<format::Fragment>& new_fragments) {
  // Empty segments hold no ids; skipping them keeps every cut exact.
  std::vector<U64Segment> segments;
  for (auto& seq : sequences)
    for (auto& s : seq.segments)
      if (s.count() > 0) segments.push_back(std::move(s));
  size_t current = 0;
  uint64_t offset = 0;
  std::vector<RowIdSequence> out;
  out.reserve(new_fragments.size());
  for (const auto& frag : new_fragments) {
    if (!frag.physical_rows) {
      return pv::Err(vexil_core::error::invalid_input_from_string("Fragment doesn't have physical rows recorded"));
    }
    uint64_t needed = *frag.physical_rows;
    RowIdSequence chunk;
    while (needed > 0) {
      if (current >= segments.size()) {
        return pv::Err(
            vexil_core::error::invalid_input_from_string("Got too few segments for the provided chunk lengths"));
      }
      const auto& seg = segments[current];
      // Never 0, since empty segments were skipped and a used-up one moves the cursor on. Segments
      // of 5 and 3 ids cut for 4 and 4 rows give parts of 4, then 1 and 3.
      uint64_t available = seg.count() - offset;
      uint64_t take = needed < available ? needed : available;
      auto part = seg.sub_segment(offset, take);
      if (!part) return pv::Err(std::move(part).error());
      chunk.segments.push_back(std::move(part).value());
      needed -= take;
      if (take == available) {
        ++current;
        offset = 0;
      } else {
        offset += take;
      }
    }
    out.push_back(std::move(chunk));
  }
  // A partly used segment still counts as left over, because current moves on only once its last
  // id is taken.
  if (current < segments.size()) {
    return pv::Err(
        vexil_core::error::invalid_input_from_string("Got too many segments for the provided chunk lengths"));
  }
  return out;
}

}  // namespace vexil_table::rowids
