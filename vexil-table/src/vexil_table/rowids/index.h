// Maps a stable row id to the row address where the row lives in one
// version.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vexil_core/error.h"
#include "vexil_table/rowids/rowids.h"

namespace vexil_table::rowids {

struct RowIdLookupEntry {
  uint64_t last = 0;     // largest row id covered (inclusive)
  U64Segment row_ids;    // as held by the fragment's sequence
  U64Segment addresses;  // a Range, one address per position of row_ids
};

struct RowIdLookup {
  // Keyed by the smallest row id covered; coverages never overlap.
  std::map<uint64_t, RowIdLookupEntry> entries;
};

using FragmentRowIds = std::pair<uint32_t, std::shared_ptr<const RowIdSequence>>;

// Fails with NotSupported when two segments' coverages overlap.
vexil_core::Result<RowIdLookup> row_id_index_new(const std::vector<FragmentRowIds>& fragments);
std::optional<uint64_t> row_id_index_get(const RowIdLookup& index, uint64_t row_id);
uint64_t row_id_index_memory(const RowIdLookup& index);

}  // namespace vexil_table::rowids
