// Sets of row addresses grouped by fragment, and the allow/block masks
// that decide which rows a scan or search keeps.
//
// A row address is fragment id << 32 | row offset.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <roaring/roaring.hh>

#include "pv/columnar/array.h"
#include "vexil_core/error.h"

namespace vexil_core::utils::mask {

// A compressed set of 32-bit row offsets.
using Bitmap = Roaring;

struct Full {
  friend bool operator==(const Full&, const Full&) = default;
};
// Full: every row of the fragment. Bitmap: exactly those offsets.
using RowIdSelection = std::variant<Full, Bitmap>;

struct RowIdTreeMap {
  std::map<uint32_t, RowIdSelection> inner;

  friend bool operator==(const RowIdTreeMap& a, const RowIdTreeMap& b) { return a.inner == b.inner; }
  void debug_fmt(pv::DebugWriter& w) const;
};

struct RowIdMask {
  std::optional<RowIdTreeMap> allow_list;
  std::optional<RowIdTreeMap> block_list;

  static RowIdMask all_rows() { return {}; }
  static RowIdMask allow_nothing() { return RowIdMask{RowIdTreeMap{}, std::nullopt}; }
  friend bool operator==(const RowIdMask& a, const RowIdMask& b) = default;
};

bool row_id_tree_map_insert(RowIdTreeMap& m, uint64_t addr);
// Every address of `addrs`, in any order, repeats allowed: sorted once and
// added fragment by fragment, far cheaper than one insert per address when
// they come unordered (an index's row ids in value order).
void row_id_tree_map_insert_many(RowIdTreeMap& m, std::span<const uint64_t> addrs);
// `addrs` ascending, each once.
void sort_row_addresses(std::vector<uint64_t>& addrs);
// In ascending row addresses from `at` (before `last`), the end of the run
// that lies in `at`'s fragment.
template <class It>
It fragment_run_end(It at, It last) {
  const uint64_t fragment = *at >> 32;
  // The last fragment id has no next one to bound its run.
  return fragment == 0xffffffffu ? last : std::lower_bound(at, last, (fragment + 1) << 32);
}
void row_id_tree_map_insert_bitmap(RowIdTreeMap& m, uint32_t fragment, Bitmap bitmap);
void row_id_tree_map_insert_fragment(RowIdTreeMap& m, uint32_t fragment);
bool row_id_tree_map_remove(RowIdTreeMap& m, uint64_t addr);
bool row_id_tree_map_contains(const RowIdTreeMap& m, uint64_t addr);
std::optional<uint64_t> row_id_tree_map_len(const RowIdTreeMap& m);
// Every address in ascending order; absent when a fragment is Full.
std::optional<std::vector<uint64_t>> row_id_tree_map_row_ids(const RowIdTreeMap& m);
void row_id_tree_map_union_assign(RowIdTreeMap& m, RowIdTreeMap other);
void row_id_tree_map_intersect_assign(RowIdTreeMap& m, RowIdTreeMap other);
void row_id_tree_map_difference_assign(RowIdTreeMap& m, const RowIdTreeMap& other);
RowIdTreeMap row_id_tree_map_union_all(const std::vector<const RowIdTreeMap*>& maps);
RowIdSelection row_id_selection_union_all(const std::vector<const RowIdSelection*>& selections);

// Serialized form: u32 N, then N × (u32 fragment, u32 L, L bitmap bytes);
// L = 0 means Full. Bitmaps are written in the portable format without run
// containers, except a bitmap whose run-free form would exceed
// kRunFormThreshold bytes, which is written run-compressed (cookie 12347):
// the run-free form of a fragment of billions of rows (a Full fragment less
// one row is 512 MiB) would make a write fail for memory over a set that
// runs describe in a few bytes. Readers take both forms.
inline constexpr size_t kRunFormThreshold = size_t(128) << 20;
size_t row_id_tree_map_serialized_size(const RowIdTreeMap& m);
void row_id_tree_map_serialize_into(const RowIdTreeMap& m, std::vector<uint8_t>& out);
// Into a fixed region; fails when it is too short. Gives the bytes written.
Result<size_t> row_id_tree_map_serialize_into(const RowIdTreeMap& m, std::span<uint8_t> out);
Result<RowIdTreeMap> row_id_tree_map_deserialize_from(std::span<const uint8_t> in);

// One bitmap in the portable format (both cookies), fully validated. On
// success `used` is the number of bytes the bitmap took.
Result<Bitmap> bitmap_deserialize_portable(std::span<const uint8_t> in, size_t* used = nullptr);
// The run-free portable form, byte for byte.
void bitmap_serialize_portable_no_runs(const Bitmap& b, std::vector<uint8_t>& out);
// Size of the run-free portable form.
size_t bitmap_portable_size_no_runs(const Bitmap& b);

// Memory estimate: per entry one fragment id and one selection, plus the
// run-free portable size of every Partial bitmap.
size_t row_id_tree_map_size_estimate(const RowIdTreeMap& m);
inline size_t row_id_tree_map_deep_size(const RowIdTreeMap& m) { return row_id_tree_map_size_estimate(m); }

bool row_id_mask_selected(const RowIdMask& mask, uint64_t addr);
// Positions (0-based, ascending) of the row ids the mask admits. A mask with
// neither list is refused: there is nothing to filter with.
Result<std::vector<uint64_t>> selected_indices(const RowIdMask& mask, std::span<const uint64_t> row_ids);
RowIdMask row_id_mask_and(RowIdMask a, RowIdMask b);
RowIdMask row_id_mask_or(RowIdMask a, RowIdMask b);
Result<std::shared_ptr<pv::columnar::BinaryArray>> row_id_mask_into_arrow(const RowIdMask& mask);
Result<RowIdMask> row_id_mask_from_arrow(const pv::columnar::Array& array);
size_t row_id_mask_deep_size(const RowIdMask& mask);

}  // namespace vexil_core::utils::mask
