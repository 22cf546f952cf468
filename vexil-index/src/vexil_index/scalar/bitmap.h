// The bitmap index: for each distinct value of the column the set of row
// addresses holding it, plus one set for the null rows, all in one file
// ("bitmap_page_lookup.vexil": keys, serialized row sets) that loading reads
// whole into memory.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vexil_index/scalar/btree.h"
#include "vexil_index/scalar/query.h"
#include "vexil_index/scalar/vexil_format.h"

namespace vexil_index::scalar::bitmap {

inline constexpr std::string_view kBitmapLookupFile = "bitmap_page_lookup.vexil";
// The serialized sets of one file share 32-bit offsets.
inline constexpr uint64_t kMaxBitmapBytes = (uint64_t(1) << 31) - 1;

using btree::OrderableScalarValue;

// Distinct values with their row sets, in no defined order.
using ValueEntries = std::vector<std::pair<ScalarValue, RowIdTreeMap>>;

// Groups (value, row address) rows by value.
class ValueGrouper {
 public:
  explicit ValueGrouper(DataType type);
  // Column 0 values, column 1 row addresses.
  Status add_batch(const RecordBatch& batch);
  void add_entry(ScalarValue value, RowIdTreeMap rows);
  ValueEntries take();

 private:
  struct Slot {
    ScalarValue value;
    RowIdTreeMap rows;
  };
  bool fast_;
  DataType type_;
  std::unordered_map<std::string, size_t> fast_keys_;
  std::map<OrderableScalarValue, size_t, btree::KeyLess> slow_keys_;
  std::optional<size_t> null_slot_;
  std::vector<Slot> slots_;
};

// The rows of one value and how many they are (counted once, on load).
struct ValueRows {
  RowIdTreeMap rows;
  uint64_t len = 0;

  explicit ValueRows(RowIdTreeMap r);
  friend bool operator==(const ValueRows& a, const ValueRows& b) { return a.rows == b.rows; }
};

using ValueRowsMap = std::map<OrderableScalarValue, ValueRows, btree::KeyLess>;

class BitmapIndex final : public ScalarIndexInterface {
 public:
  BitmapIndex(ValueRowsMap index_map, RowIdTreeMap null_map, uint64_t index_map_size_bytes, IndexFileStoreRef store,
              DataType value_type)
      : index_map_(std::move(index_map)),
        null_map_(std::move(null_map)),
        index_map_size_bytes_(index_map_size_bytes),
        store_(std::move(store)),
        value_type_(std::move(value_type)) {}

  const ValueRowsMap& index_map() const { return index_map_; }
  const RowIdTreeMap& null_map() const { return null_map_.rows; }
  uint64_t index_map_size_bytes() const { return index_map_size_bytes_; }
  const DataType& value_type() const { return value_type_; }

  std::string debug() const override;
  size_t total_size() const override;
  size_t size_of_children(SizeContext& ctx) const override;
  Result<std::shared_ptr<const VectorIndex>> as_vector_index() const override;
  Result<pv::json::Value> statistics() const override;
  IndexType index_type() const override { return IndexType::Bitmap; }
  Task<Result<Roaring>> included_fragments() const override;
  Task<Result<RowIdTreeMap>> search(ScalarQueryRef query) const override;
  // The rows of a union of many sets gathered from the flat layout (see
  // `flat_rows`), listed from it without the set made; none for other
  // searches.
  Task<Result<std::optional<std::vector<uint64_t>>>> search_addresses(ScalarQueryRef query) const override;
  std::optional<Result<std::vector<uint64_t>>> search_addresses_at_once(
      const ScalarQueryInterface& query) const override;
  // Exact: the sizes of the selected values' row sets.
  std::optional<uint64_t> estimated_rows(const ScalarQueryInterface& query) const override;
  // Each row has one value, so the sets of distinct values are disjoint:
  // the count is the sum of their sizes, no union made.
  Task<Result<std::optional<uint64_t>>> count_rows(ScalarQueryRef query, CountScope scope) const override;
  // The count itself, synchronous: the rows the query selects in
  // `fragments` (ascending ids), less the rows `blocked` names.
  std::optional<uint64_t> count_selected(const ScalarQueryInterface& query, std::span<const uint32_t> fragments,
                                         const RowIdTreeMap* blocked) const;
  Task<Status> remap(const RowAddrMapping& mapping, IndexFileStoreRef dest) const override;
  Task<Status> update(SendableRecordBatchStream new_data, IndexFileStoreRef dest) const override;

  // The search itself, synchronous.
  Result<RowIdTreeMap> search_sync(const ScalarQueryInterface& query) const;

 private:
  // The row sets of the values the query selects.
  Result<std::vector<const ValueRows*>> selected_sets(const ScalarQueryInterface& query) const;
  // The entries of `index_map_` a range selects, [first, stop); first is
  // stop when it selects none.
  std::pair<ValueRowsMap::const_iterator, ValueRowsMap::const_iterator> range_entries(
      const SargableQuery::Range& range) const;
  // Whether the query is a range that selects more than half of the rows
  // (`selected`, its sets) and the index's rows are known whole (see
  // `all_rows`): its rows are then every row less those of the sets it
  // leaves out.
  bool selects_most_rows(const ScalarQueryInterface& query, const std::vector<const ValueRows*>& selected) const;
  // For such a range, the row sets of the values it leaves out (the null
  // rows' among them); none otherwise.
  std::optional<std::vector<const ValueRows*>> left_out_sets(const ScalarQueryInterface& query,
                                                             const std::vector<const ValueRows*>& selected) const;
  // Every row the index holds, fragment by fragment, when each fragment's
  // rows are the offsets from 0 to its last one: the sets of distinct
  // values (and the null rows') are disjoint and cover their fragments'
  // rows. None when some fragment has gaps. Worked out on first use.
  const std::optional<ValueRows>& all_rows() const;
  // Every set's rows laid out fragment by fragment, the sets in a fixed
  // order (the null rows', then the values' in key order): a fragment's
  // rows of a run of consecutive sets are one stretch of its offsets. A
  // union of many sets (a wide range) then sets their rows in one bit
  // array per fragment, reading stretches, where a walk over each set's
  // small containers would cost far more. None when a set holds a
  // fragment whole. Worked out on first use.
  struct FlatRows {
    struct Fragment {
      uint32_t id = 0;
      // One past the largest offset of any set.
      uint32_t end = 0;
      std::vector<uint32_t> offsets;
      // Where each set's offsets start, and one more entry: where the last
      // ends.
      std::vector<uint32_t> starts;
    };
    std::vector<Fragment> fragments;
    std::unordered_map<const ValueRows*, uint32_t> position;
  };
  const std::optional<FlatRows>& flat_rows() const;
  // Positions [from, to) of consecutive sets in the flat layout.
  using SetRuns = std::vector<std::pair<uint32_t, uint32_t>>;
  // The flat layout, when the search of `selected` gathers its union from
  // it (many sets, not a range that leaves out only a few); null otherwise.
  const FlatRows* flat_road(const ScalarQueryInterface& query, const std::vector<const ValueRows*>& selected) const;
  // The positions of `selected`, each once, in runs, ascending.
  static SetRuns flat_runs(const FlatRows& flat, const ScalarQueryInterface& query,
                           const std::vector<const ValueRows*>& selected);
  // How a search is answered from the flat layout: the runs of sets whose
  // rows it selects, or with `others` the runs it leaves out (a range over
  // most rows that leaves out a few values); none when the search is not
  // answered so (fewer than hundreds of sets, or no layout).
  struct FlatPlan {
    const FlatRows* flat = nullptr;
    SetRuns runs;
    bool others = false;
  };
  std::optional<FlatPlan> flat_plan(const ScalarQueryInterface& query) const;
  // The union of the sets of `runs` through `flat_rows`.
  static RowIdTreeMap flat_union(const FlatRows& flat, const SetRuns& runs);
  // The row addresses of that union, ascending; with `others`, those of
  // each fragment's rows below its end that the sets do not hold.
  static std::vector<uint64_t> flat_addresses(const FlatRows& flat, const SetRuns& runs, bool others);

  ValueRowsMap index_map_;
  ValueRows null_map_;
  uint64_t index_map_size_bytes_;
  IndexFileStoreRef store_;
  DataType value_type_;
  mutable std::once_flag all_rows_once_;
  mutable std::optional<ValueRows> all_rows_;
  mutable std::once_flag flat_rows_once_;
  mutable std::optional<FlatRows> flat_rows_;
};

Task<Result<std::shared_ptr<const BitmapIndex>>> load_bitmap_index(IndexFileStoreRef store);
// The index from the rows of its file.
Result<std::shared_ptr<const BitmapIndex>> bitmap_index_from_batch(const RecordBatch& batch, IndexFileStoreRef store);

Task<Status> build_bitmap_index(std::unique_ptr<TrainingFeed> source, IndexFileStoreRef store);
Task<Status> store_bitmap_index(ValueEntries entries, IndexFileStoreRef store);

// The row-set form of the file: u32 fragment count, then per fragment the
// u32 id, the u32 byte length and the portable bitmap without runs.
void serialize_row_set(const RowIdTreeMap& set, std::vector<uint8_t>& out);

// The entry's rows under the mapping.
RowIdTreeMap remap_row_set(const RowIdTreeMap& rows, const RowAddrMapping& mapping);

}  // namespace vexil_index::scalar::bitmap
