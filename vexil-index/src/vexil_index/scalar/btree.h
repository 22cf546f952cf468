// The B-tree index: the column's (value, row address) pairs sorted by value
// and cut into pages of `batch_size` rows ("page_data.vexil", one flat-index
// batch per page), plus one summary row per page ("page_lookup.vexil": min,
// max, null count, page number) that loading keeps in memory as an ordered
// map from page minimum to pages.
#pragma once

#include <compare>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "pv/base/debug.h"
#include "vexil_index/scalar/flat.h"
#include "vexil_index/scalar/query.h"
#include "vexil_index/scalar/vexil_format.h"

namespace vexil_index::scalar::btree {

inline constexpr std::string_view kPageDataFile = "page_data.vexil";
inline constexpr std::string_view kPageLookupFile = "page_lookup.vexil";
inline constexpr std::string_view kBatchSizeKey = "batch_size";
inline constexpr uint64_t kDefaultBatchSize = 4096;

// One index key with the total order of index keys.
struct OrderableScalarValue {
  ScalarValue value;

  // Three-way order of two keys; keys of different kinds fail with
  // "Attempt to compare <K> with non-<K>" (see the key table in btree.cc).
  static Result<std::strong_ordering> compare_keys(const OrderableScalarValue& a, const OrderableScalarValue& b);
  friend bool operator==(const OrderableScalarValue& a, const OrderableScalarValue& b) { return a.value == b.value; }
  // The key as its typed literal: OrderableScalarValue(Int32(7)).
  void debug_fmt(pv::DebugWriter& w) const;
};

// The ordering of maps keyed by index keys. Keys of one index share a kind;
// should two fail to compare, the columnar total order decides.
struct KeyLess {
  bool operator()(const OrderableScalarValue& a, const OrderableScalarValue& b) const;
};

struct PageRecord {
  OrderableScalarValue max;
  uint32_t page_number;
  void debug_fmt(pv::DebugWriter& w) const;
};

// The pages holding numbers, by the sortable keys of their bounds (those of
// `flat::SortedPageQuery` over the column's type), in value order: numbers
// are found by binary search over these keys instead of by comparing scalar
// values.
struct KeyedPages {
  // The key order of the column's type (only its `type` is set).
  flat::SortedPageQuery order;
  std::vector<uint64_t> min, max;
  // The bounds again, `order.ordered`: searched as plain numbers.
  std::vector<uint64_t> ordered_min, ordered_max;
  std::vector<uint32_t> page;

  // Positions [first, last) of the pages whose bounds hold `key`; `from`
  // skips the positions below it (keys looked up in ascending order).
  std::pair<size_t, size_t> holding(uint64_t key, size_t from = 0) const;
};

struct BTreeLookup {
  std::map<OrderableScalarValue, std::vector<PageRecord>, KeyLess> tree;
  std::vector<uint32_t> null_pages;
  // Made when the column holds plain numbers and the pages ascend.
  std::optional<KeyedPages> keyed;

  // Largest key strictly below v.
  const OrderableScalarValue* key_before(const OrderableScalarValue& v) const;
  std::vector<uint32_t> candidate_pages_for_range(const Bound& lower, const Bound& upper) const;
  // Calls f(page minimum, page record) for each page a range can find rows
  // in, in key order.
  template <class F>
  void visit_candidates(const Bound& lower, const Bound& upper, F&& f) const {
    if (tree.empty()) return;
    const ScalarValue* lv = bound_value(lower);
    const ScalarValue* uv = bound_value(upper);
    KeyLess less;
    // A range whose lower end lies above its upper end holds nothing: no walk.
    if (lv && uv && less(OrderableScalarValue{*uv}, OrderableScalarValue{*lv})) return;
    auto start = tree.begin();
    if (lv) {
      auto it = tree.lower_bound(OrderableScalarValue{*lv});
      if (it != tree.begin()) start = std::prev(it);
    }
    auto stop = uv ? tree.upper_bound(OrderableScalarValue{*uv}) : tree.end();
    if (uv && less(OrderableScalarValue{*uv}, start->first)) return;
    const OrderableScalarValue& target = start->first;
    for (auto it = start; it != stop; ++it) {
      for (const auto& rec : it->second) {
        if (less(rec.max, target)) continue;
        f(it->first, rec);
      }
    }
  }
  std::vector<uint32_t> candidate_pages_for_value(const ScalarValue& v) const;
  // One page list per value, in value order.
  std::vector<std::vector<uint32_t>> in_list_page_lists(const std::vector<ScalarValue>& values) const;
  // The pages a query can find rows in, ascending for IsIn.
  Result<std::vector<uint32_t>> candidate_pages(const SargableQuery& q) const;
};

// An estimate of the rows holding `value` in a page of `page_rows` rows
// whose values run from `min` to `max`: all of them when the page holds that
// value alone; for integers the page's rows shared among the values its
// span can hold; else half the page.
uint64_t value_rows_in_page(const ScalarValue& value, const OrderableScalarValue& min, const OrderableScalarValue& max,
                            uint64_t page_rows);

// `value_rows_in_page` for the page at `at` of the keyed view and a key.
uint64_t keyed_rows_in_page(const KeyedPages& pages, size_t at, uint64_t key, uint64_t page_rows);

// Builds the lookup from the rows of "page_lookup.vexil".
Result<BTreeLookup> btree_lookup_from_batch(const RecordBatch& batch);
// The "batch_size" metadata value: an optional "+" then decimal digits
// without overflow; anything else gives 4096.
uint64_t parse_batch_size(const pv::columnar::Metadata& metadata);

struct BTreeStatistics {
  std::optional<OrderableScalarValue> min;
  std::optional<OrderableScalarValue> max;
  uint32_t num_pages = 0;
};
// "N/A" without a key, else the key's display text.
std::string key_display_text(const std::optional<OrderableScalarValue>& key);
Result<pv::json::Value> btree_statistics_to_json(const BTreeStatistics& s);

struct PageStatistics {
  ScalarValue min;
  ScalarValue max;
  uint32_t null_count = 0;
};
struct PageSummary {
  PageStatistics stats;
  uint32_t page_number = 0;
};
// Smallest and largest non-null value and the null count of column 0.
Result<PageStatistics> page_statistics(const RecordBatch& chunk);
// NaN values cannot bound a page.
Result<ScalarValue> reject_nan_bound(ScalarValue v);
Result<RecordBatch> lookup_batch_from_pages(const std::vector<PageSummary>& pages);

class BTreeIndex final : public ScalarIndexInterface, public std::enable_shared_from_this<BTreeIndex> {
 public:
  BTreeIndex(std::shared_ptr<const BTreeLookup> lookup, IndexFileStoreRef store,
             std::shared_ptr<const flat::SubIndexInterface> sub_index, uint64_t batch_size)
      : lookup_(std::move(lookup)),
        store_(std::move(store)),
        sub_index_(std::move(sub_index)),
        batch_size_(batch_size) {}

  const BTreeLookup& lookup() const { return *lookup_; }
  const IndexFileStoreRef& store() const { return store_; }
  const std::shared_ptr<const flat::SubIndexInterface>& sub_index() const { return sub_index_; }
  uint64_t batch_size() const { return batch_size_; }

  std::string debug() const override;
  size_t total_size() const override;
  size_t size_of_children(SizeContext& ctx) const override;
  Result<std::shared_ptr<const VectorIndex>> as_vector_index() const override;
  Result<pv::json::Value> statistics() const override;
  IndexType index_type() const override { return IndexType::BTree; }
  Task<Result<Roaring>> included_fragments() const override;
  Task<Result<RowIdTreeMap>> search(ScalarQueryRef query) const override;
  // Ranges of plain numbers whose pages' bounds the lookup holds as keys,
  // over pages without nulls: the ids `search` finds there, sorted.
  Task<Result<std::optional<std::vector<uint64_t>>>> search_addresses(ScalarQueryRef query) const override;
  // The same ranges found here, once the page file is open and its bytes
  // are in memory.
  std::optional<Result<std::vector<uint64_t>>> search_addresses_at_once(
      const ScalarQueryInterface& query) const override;
  // Ranges of plain numbers over pages without nulls: the pages that lie
  // wholly within the range count all their rows, and the range's ends are
  // found by probes in the pages they cut; no row id is read. Anything else
  // gives none, as do rows left out of the count (the pages cannot tell
  // them) and fragments of the index outside it.
  Task<Result<std::optional<uint64_t>>> count_rows(ScalarQueryRef query, CountScope scope) const override;
  // Ranges: the candidate pages' rows. Values looked up: their estimated
  // rows in each candidate page (see `value_rows_in_page`).
  std::optional<uint64_t> estimated_rows(const ScalarQueryInterface& query) const override;
  Task<Status> remap(const RowAddrMapping& mapping, IndexFileStoreRef dest) const override;
  Task<Status> update(SendableRecordBatchStream new_data, IndexFileStoreRef dest) const override;

  BTreeStatistics btree_statistics() const;
  // Every page once, ascending (null-only pages included).
  std::vector<uint32_t> all_pages() const;
  // The stored rows, page by page, with the page schema.
  SendableRecordBatchStream stored_rows_stream() const;

 private:
  // The page file, opened on the first search and kept (its segment table
  // read once); a failed open is not kept.
  Task<Result<std::shared_ptr<const IndexFileReader>>> page_data() const;
  // The pages, ascending, that the keys of a lookup of numbers lie in, found
  // through the keyed view; none when that view does not serve it.
  std::optional<std::vector<uint32_t>> keyed_lookup_pages(const flat::SortedPageQuery* sorted) const;
  // The query's keys when the pages hold plain numbers; else null.
  std::shared_ptr<const flat::SortedPageQuery> sorted_query(const SargableQuery& query) const;
  // Whether `sorted` is a range without nulls over pages whose bounds the
  // lookup holds as keys of its type.
  bool keyed_range(const flat::SortedPageQuery* sorted) const;
  // The row ids of such a range found by probes, in the pages' order; none
  // when the probes do not serve the file.
  Task<Result<std::optional<std::vector<uint64_t>>>> probed_range(
      const SargableQuery& query, std::shared_ptr<const flat::SortedPageQuery> sorted) const;

  std::shared_ptr<const BTreeLookup> lookup_;
  IndexFileStoreRef store_;
  std::shared_ptr<const flat::SubIndexInterface> sub_index_;
  uint64_t batch_size_;
  mutable std::mutex page_data_mu_;
  mutable std::shared_ptr<const IndexFileReader> page_data_;
};

Task<Result<std::shared_ptr<const BTreeIndex>>> load_btree_index(IndexFileStoreRef store);

// Writes both files; the feed's sorted chunks are cut into pages of
// `batch_size` rows.
Task<Status> train_btree_index(std::unique_ptr<TrainingFeed> source,
                               std::shared_ptr<const flat::SubIndexInterface> sub_index, IndexFileStoreRef store,
                               uint32_t batch_size);

}  // namespace vexil_index::scalar::btree
