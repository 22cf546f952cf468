/*
 * Treats a list of segments as one run of row ids, addressed by position. Methods that take
 * positions walk the segments with a running count and translate each position into one local to
 * its segment. A view borrows the segments it touches instead of copying them, so the sequence
 * must outlive it and keep its segment list unchanged meanwhile. The free functions turn a
 * sequence into a set keyed by the high 32 bits of the id, and add up its memory.
 */
#include "vexil_table/rowids/rowids.h"

#include <string>

namespace vexil_table::rowids {
namespace mask = vexil_core::utils::mask;
using namespace segment;  // NOLINT(google-build-using-namespace)

RowIdSequence RowIdSequence::from_range(uint64_t start, uint64_t end) {
  RowIdSequence s;
  s.segments.emplace_back(Range{start, end});
  return s;
}

uint64_t RowIdSequence::count() const {
  uint64_t n = 0;
  for (const auto& s : segments) n += s.count();
  return n;
}

void RowIdSequence::append(RowIdSequence other) {
  auto from = other.segments.begin();
  if (!segments.empty() && !other.segments.empty()) {
    auto* mine = std::get_if<Range>(&segments.back().form());
    const auto* theirs = std::get_if<Range>(&other.segments.front().form());
    // Ranges [0, 10) and [10, 15) meet here and become [0, 15); advancing from then keeps the
    // merged segment from being inserted a second time.
    if (mine && theirs && mine->end == theirs->start) {
      segments.back() = Range{mine->start, theirs->end};
      ++from;
    }
  }
  segments.insert(segments.end(), std::make_move_iterator(from), std::make_move_iterator(other.segments.end()));
}

vexil_core::Result<void> RowIdSequence::remove_positions(std::span<const uint32_t> positions) {
  // The whole list is checked before a segment is touched, so bad input leaves the sequence
  // unchanged.
  for (size_t j = 1; j < positions.size(); ++j) {
    if (positions[j] <= positions[j - 1]) {
      return pv::Err(vexil_core::error::invalid_input_from_str("removal positions must be ascending and unique"));
    }
  }
  uint64_t base = 0;
  size_t j = 0;
  std::vector<uint32_t> local;
  for (auto& seg : segments) {
    // Positions refer to the sequence before removal, so the count is taken before the segment
    // shrinks. With two segments of 5 ids, positions 1 and 7 become local 1 in the first and local
    // 2 in the second.
    uint64_t n = seg.count();
    local.clear();
    for (; j < positions.size() && positions[j] < base + n; ++j)
      local.push_back(static_cast<uint32_t>(positions[j] - base));
    if (!local.empty()) PV_TRY(seg.remove_positions(local));
    base += n;
  }
  std::erase_if(segments, [](const U64Segment& s) { return s.count() == 0; });
  return {};
}

std::vector<uint64_t> RowIdSequence::to_vector() const {
  std::vector<uint64_t> out;
  out.reserve(count());
  for (const auto& s : segments) {
    auto it = s.ids();
    while (auto v = it.next()) out.push_back(*v);
  }
  return out;
}

std::vector<uint64_t> RowIdSequenceSlice::to_vector() const {
  std::vector<uint64_t> out;
  for (size_t i = 0; i < segments.size(); ++i) {
    // A slice within a single segment is both first and last, so both offsets apply to it.
    uint64_t from = i == 0 ? offset_start : 0;
    uint64_t to = i + 1 == segments.size() ? offset_last : segments[i].count();
    auto it = segments[i].ids();
    auto v = from > 0 ? it.nth(from) : it.next();
    for (uint64_t p = from; p < to && v; ++p, v = it.next()) out.push_back(*v);
  }
  return out;
}

vexil_core::Result<RowIdSequenceSlice> RowIdSequence::view(uint64_t offset, uint64_t len) const {
  const RowIdSequence& seq = *this;
  // A zero length succeeds whatever the offset, even one past the end.
  if (len == 0) return RowIdSequenceSlice{};
  auto beyond = [&] {
    return vexil_core::error::invalid_input_from_string("view [" + std::to_string(offset) + ", +" +
                                                        std::to_string(len) + ") passes the end of a sequence of " +
                                                        std::to_string(seq.count()) + " ids");
  };
  const auto& segs = seq.segments;
  // For segments of 4 and 6 ids, view(3, 4) starts at off = 3 in the first; end = 7 exceeds 4, so
  // it becomes 3 in the second. An offset on a boundary starts in the next segment, while an end
  // on a boundary stays in the earlier one.
  size_t first = 0;
  uint64_t off = offset;
  while (first < segs.size() && off >= segs[first].count()) off -= segs[first++].count();
  if (first == segs.size()) return pv::Err(beyond());
  uint64_t end = off + len;
  size_t last = first;
  while (last < segs.size() && segs[last].count() < end) end -= segs[last++].count();
  if (last == segs.size()) return pv::Err(beyond());
  return RowIdSequenceSlice{std::span(segs).subspan(first, last - first + 1), off, end};
}

namespace {
// Adds [start, end) key by key.
void insert_range(mask::RowIdTreeMap& m, uint64_t start, uint64_t end) {
  while (start < end) {
    uint32_t key = static_cast<uint32_t>(start >> 32);
    uint64_t key_end = (static_cast<uint64_t>(key) + 1) << 32;
    // For the highest key, key_end wraps to 0, which here means that no further key follows. A
    // range from 2^32 - 2 to 2^32 + 3 is split into the last two values of key 0 and the first
    // three of key 1.
    uint64_t stop = (key_end == 0 || end < key_end) ? end : key_end;
    auto [it, fresh] = m.inner.try_emplace(key, mask::Bitmap());
    if (auto* b = std::get_if<mask::Bitmap>(&it->second)) {
      uint64_t key_base = static_cast<uint64_t>(key) << 32;
      b->addRange(start - key_base, stop - key_base);
    }
    if (stop == end) break;
    start = stop;
  }
}
}  // namespace

mask::RowIdTreeMap row_id_tree_map_from_sequence(const RowIdSequence& seq) {
  mask::RowIdTreeMap m;
  for (const auto& seg : seq.segments) {
    std::visit(
        [&](const auto& f) {
          using F = std::decay_t<decltype(f)>;
          if constexpr (std::is_same_v<F, Range>) {
            insert_range(m, f.start, f.end);
          } else if constexpr (std::is_same_v<F, RangeWithHoles>) {
            insert_range(m, f.start, f.end);
            // The holes come out after the range is filled; in the reverse order the fill would
            // put them back.
            for (uint64_t h : f.holes) mask::row_id_tree_map_remove(m, h);
          } else if constexpr (std::is_same_v<F, RangeWithBitmap>) {
            insert_range(m, f.start, f.end);
            for (uint64_t k = 0; f.start + k < f.end; ++k) {
              if (!f.bitmap.get(k)) mask::row_id_tree_map_remove(m, f.start + k);
            }
          } else {
            for (uint64_t v : f.values) mask::row_id_tree_map_insert(m, v);
          }
        },
        seg.form());
  }
  return m;
}

uint64_t row_id_sequence_memory_size(const RowIdSequence& seq) {
  uint64_t n = sizeof(RowIdSequence) + seq.segments.capacity() * sizeof(U64Segment);
  for (const auto& s : seq.segments) n += s.heap_size();
  return n;
}

}  // namespace vexil_table::rowids
