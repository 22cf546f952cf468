/*
 * Turns candidate row ids into the positions of those that pass, so that callers can pick the
 * matching entries of their own arrays; without a mask every position passes.
 */
#include "vexil_index/prefilter.h"

namespace vexil_index::prefilter {

namespace mask = vexil_core::utils::mask;

std::vector<uint64_t> select_row_ids(const RowIdMask& m, std::span<const uint64_t> row_ids) {
  std::vector<uint64_t> out;
  out.reserve(row_ids.size());
  for (size_t i = 0; i < row_ids.size(); ++i) {
    const uint64_t id = row_ids[i];
    // A missing list restricts nothing, while an allow list that is present but empty rejects
    // every id.
    if (m.allow_list && !mask::row_id_tree_map_contains(*m.allow_list, id)) continue;
    if (m.block_list && mask::row_id_tree_map_contains(*m.block_list, id)) continue;
    // Ids 7, 9, 7 with 9 blocked give positions 0 and 2.
    out.push_back(i);
  }
  return out;
}

std::vector<uint64_t> PassAllPrefilter::filter_row_ids(std::span<const uint64_t> row_ids) const {
  std::vector<uint64_t> out(row_ids.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = i;
  return out;
}

}  // namespace vexil_index::prefilter
