/*
 * Builds and queries an ordered map from row id coverage to row addresses. Building pairs each
 * non-empty segment with an equally long run of addresses, sorts the pairs by smallest id and
 * rejects overlaps; a lookup turns an id into a position in its segment and reads the address at
 * that position.
 */
#include "vexil_table/rowids/index.h"

#include <algorithm>

namespace vexil_table::rowids {
namespace {

struct Chunk {
  uint64_t first, last;
  U64Segment row_ids;
  U64Segment addresses;
};

}  // namespace

vexil_core::Result<RowIdLookup> row_id_index_new(const std::vector<FragmentRowIds>& fragments) {
  std::vector<Chunk> chunks;
  for (const auto& [fragment_id, seq] : fragments) {
    if (!seq) continue;
    // The fragment id fills the high 32 bits and the row offset counts up from there: row 5 of
    // fragment 3 gets (3 << 32) + 5.
    uint64_t address = static_cast<uint64_t>(fragment_id) << 32;
    for (const auto& seg : seq->segments) {
      uint64_t n = seg.count();
      segment::Range addrs{address, address + n};
      address += n;
      if (auto cover = seg.id_range()) chunks.push_back(Chunk{cover->first, cover->second, seg, addrs});
    }
  }
  std::stable_sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) { return a.first < b.first; });
  for (size_t i = 0; i + 1 < chunks.size(); ++i) {
    // Coverage is compared, not the ids themselves: {1, 5} and {3} are refused although they share
    // no id. Sorted order makes checking neighbours enough.
    if (chunks[i].last >= chunks[i + 1].first) {
      return pv::Err(vexil_core::error::not_supported_from_str("Overlapping ranges are not yet supported"));
    }
  }
  RowIdLookup index;
  for (auto& c : chunks) {
    index.entries.emplace_hint(index.entries.end(), c.first,
                               RowIdLookupEntry{c.last, std::move(c.row_ids), std::move(c.addresses)});
  }
  return index;
}

std::optional<uint64_t> row_id_index_get(const RowIdLookup& index, uint64_t row_id) {
  // With coverages 0..9 and 20..29, id 15 finds the entry at 20, steps back to 0 and fails the
  // test against last = 9.
  auto it = index.entries.upper_bound(row_id);
  if (it == index.entries.begin()) return std::nullopt;
  --it;
  const RowIdLookupEntry& e = it->second;
  if (row_id > e.last) return std::nullopt;
  auto pos = e.row_ids.position_of(row_id);
  if (!pos) return std::nullopt;
  return e.addresses.id_at(*pos);
}

uint64_t row_id_index_memory(const RowIdLookup& index) {
  uint64_t n = sizeof(RowIdLookup);
  for (const auto& [first, e] : index.entries) {
    n += 2 * sizeof(uint64_t) + 2 * sizeof(U64Segment) + e.row_ids.heap_size() + e.addresses.heap_size();
  }
  return n;
}

}  // namespace vexil_table::rowids
