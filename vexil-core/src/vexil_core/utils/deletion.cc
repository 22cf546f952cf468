/*
 * Answers queries on a deletion vector by trying its set form, then its bitmap form, and otherwise
 * treating it as holding no deletions. The conversions build new values and leave their input as
 * it was. Only deletion_vector_extend changes a vector in place, and it moves the form only
 * towards the bitmap, never back.
 */
#include "vexil_core/utils/deletion.h"

#include <algorithm>

namespace vexil_core::utils::deletion {

using Set = std::unordered_set<uint32_t>;

uint64_t deletion_vector_len(const DeletionVector& dv) {
  if (auto* s = std::get_if<Set>(&dv.value)) return s->size();
  if (auto* b = std::get_if<mask::Bitmap>(&dv.value)) return b->cardinality();
  return 0;
}

bool deletion_vector_contains(const DeletionVector& dv, uint32_t offset) {
  if (auto* s = std::get_if<Set>(&dv.value)) return s->count(offset) != 0;
  if (auto* b = std::get_if<mask::Bitmap>(&dv.value)) return b->contains(offset);
  return false;
}

bool deletion_vector_contains_range(const DeletionVector& dv, uint32_t start, uint32_t end) {
  // An empty range counts as contained even without deletions, so this test comes before any look
  // at the form.
  if (start >= end) return true;
  if (auto* s = std::get_if<Set>(&dv.value)) {
    if (s->empty()) return false;
    for (uint64_t i = start; i < end; ++i)
      if (!s->count(uint32_t(i))) return false;
    return true;
  }
  if (auto* b = std::get_if<mask::Bitmap>(&dv.value)) return b->containsRange(start, end);
  return false;
}

std::vector<uint32_t> deletion_vector_iter(const DeletionVector& dv) {
  if (auto* s = std::get_if<Set>(&dv.value)) return std::vector<uint32_t>(s->begin(), s->end());
  if (auto* b = std::get_if<mask::Bitmap>(&dv.value)) return std::vector<uint32_t>(b->begin(), b->end());
  return {};
}

std::vector<uint32_t> deletion_vector_to_sorted_iter(const DeletionVector& dv) {
  auto v = deletion_vector_iter(dv);
  // A bitmap already iterates in ascending order; only the set needs sorting.
  if (std::holds_alternative<Set>(dv.value)) std::sort(v.begin(), v.end());
  return v;
}

std::vector<uint32_t> deletion_vector_into_sorted_iter(DeletionVector dv) { return deletion_vector_to_sorted_iter(dv); }

std::optional<std::shared_ptr<pv::columnar::BooleanArray>> deletion_vector_build_predicate(
    const DeletionVector& dv, const std::vector<uint64_t>& row_addrs) {
  if (std::holds_alternative<NoDeletions>(dv.value)) return std::nullopt;
  std::vector<bool> keep;
  keep.reserve(row_addrs.size());
  // The cast keeps the low 32 bits as the row offset, so 0x0000000300000007 tests offset 7. The
  // upper bits are ignored: addresses must belong to this vector's fragment.
  for (uint64_t a : row_addrs) keep.push_back(!deletion_vector_contains(dv, uint32_t(a)));
  return pv::columnar::BooleanArray::from_values(keep);
}

size_t deletion_vector_deep_size(const DeletionVector& dv) {
  if (auto* s = std::get_if<Set>(&dv.value)) {
    // Entries the set holds before it must grow.
    size_t capacity = size_t(double(s->bucket_count()) * double(s->max_load_factor()));
    // Counts key bytes only: 13 buckets at load factor 1.0 give 52 bytes, even for 5 entries.
    return std::max(capacity, s->size()) * sizeof(uint32_t);
  }
  if (auto* b = std::get_if<mask::Bitmap>(&dv.value)) return mask::bitmap_portable_size_no_runs(*b);
  return 0;
}

mask::Bitmap deletion_vector_to_bitmap(const DeletionVector& dv) {
  if (auto* s = std::get_if<Set>(&dv.value)) {
    mask::Bitmap b;
    for (uint32_t v : *s) b.add(v);
    return b;
  }
  if (auto* b = std::get_if<mask::Bitmap>(&dv.value)) return *b;
  return {};
}

void deletion_vector_extend(DeletionVector& dv, std::span<const uint32_t> offsets, bool count_known) {
  if (std::holds_alternative<NoDeletions>(dv.value)) {
    if (count_known && offsets.empty()) return;
    // The span's length includes repeats, so 5000 copies of one offset also give a bitmap.
    if (count_known && offsets.size() >= kDeletionSetMaxLen) {
      dv.value = mask::Bitmap(offsets.size(), offsets.data());
      return;
    }
    // With an unknown count, even an empty span leaves an empty set, for which
    // deletion_vector_build_predicate returns an array, not nullopt.
    dv.value = Set{};
  }
  if (auto* s = std::get_if<Set>(&dv.value)) {
    s->insert(offsets.begin(), offsets.end());
    // Measured after duplicates collapse: 5000 distinct offsets stay a set, 5001 convert.
    if (s->size() <= kDeletionSetMaxLen) return;
    mask::Bitmap b;
    for (uint32_t v : *s) b.add(v);
    // This assignment destroys the set `s` points into, so the bitmap must be complete first.
    dv.value = std::move(b);
    return;
  }
  // The offsets are made a bitmap of their own (in one pass, each
  // container filled in order) and merged container by container: added
  // one by one, each offset landing among earlier deletions would shift
  // the rest of its container.
  auto& b = std::get<mask::Bitmap>(dv.value);
  if (offsets.empty()) return;
  b |= mask::Bitmap(offsets.size(), offsets.data());
}

}  // namespace vexil_core::utils::deletion
