// One fragment's deleted row offsets.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <variant>
#include <vector>

#include "pv/columnar/array.h"
#include "vexil_core/utils/mask.h"

namespace vexil_core::utils::deletion {

struct NoDeletions {};

struct DeletionVector {
  std::variant<NoDeletions, std::unordered_set<uint32_t>, mask::Bitmap> value;

  static DeletionVector none() { return {}; }
  static DeletionVector set(std::unordered_set<uint32_t> s) { return {std::move(s)}; }
  static DeletionVector bitmap(mask::Bitmap b) { return {std::move(b)}; }
};

uint64_t deletion_vector_len(const DeletionVector& dv);
bool deletion_vector_contains(const DeletionVector& dv, uint32_t offset);
bool deletion_vector_contains_range(const DeletionVector& dv, uint32_t start, uint32_t end);
// In the form's own order (unordered for a set).
std::vector<uint32_t> deletion_vector_iter(const DeletionVector& dv);
std::vector<uint32_t> deletion_vector_to_sorted_iter(const DeletionVector& dv);
std::vector<uint32_t> deletion_vector_into_sorted_iter(DeletionVector dv);
// Per address, whether the row survives; absent without deletions.
std::optional<std::shared_ptr<pv::columnar::BooleanArray>> deletion_vector_build_predicate(
    const DeletionVector& dv, const std::vector<uint64_t>& row_addrs);
size_t deletion_vector_deep_size(const DeletionVector& dv);
// Above this many offsets a set becomes a bitmap.
inline constexpr size_t kDeletionSetMaxLen = 5000;
// Adds offsets in place; repeated offsets count once. `count_known` says
// the span's length is known up front (it picks the form for an empty
// vector: none for no offsets, a bitmap from kDeletionSetMaxLen on, else a
// set). A set holding more than kDeletionSetMaxLen offsets afterwards
// becomes a bitmap; a bitmap stays one.
void deletion_vector_extend(DeletionVector& dv, std::span<const uint32_t> offsets, bool count_known = true);
mask::Bitmap deletion_vector_to_bitmap(const DeletionVector& dv);

}  // namespace vexil_core::utils::deletion
