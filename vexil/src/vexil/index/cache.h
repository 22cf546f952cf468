// The index caches of a session: opened scalar and vector indexes by uuid
// text, index lists by "<base>:<version>" and scalar kinds by uuid text.
// Every lookup counts one hit or one miss in counters shared by the four.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "vexil/dataset/dataset.h"
#include "vexil_core/utils/derived.h"
#include "vexil_index/scalar/inverted/index.h"
#include "vexil_index/scalar/query.h"
#include "vexil_table/format/index.h"

namespace vexil::index {

using vexil_index::scalar::IndexType;
using vexil_index::scalar::ScalarIndexKind;
using IndexList = std::vector<vexil_table::format::IndexMetadata>;
using IndexListRef = std::shared_ptr<const IndexList>;

struct CacheStats {
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> misses{0};
};

}  // namespace vexil::index

namespace vexil::dataset {
// `sixteenths` of a byte budget, at least one byte of a set one (0: none).
uint64_t budget_share(uint64_t max_bytes, uint64_t sixteenths);
}  // namespace vexil::dataset

namespace vexil::index {

// A size-bounded map that drops the least recently used entry first, until
// it holds at most `capacity` entries and, with `max_bytes` set, at most
// that many bytes by the weights given (the newest entry always stays).
// Values are shared handles: an evicted value stays usable by its holders.
//
// Lookups share the lock: many searches read one cache at once (every
// query finds its index and its partitions here), and a lookup only stamps
// the entry with the next tick of the cache's clock; inserts order the
// entries by their stamps when some must go.
template <class V>
class BoundedCache {
 public:
  BoundedCache(size_t capacity, std::shared_ptr<CacheStats> stats, size_t max_bytes = 0)
      : capacity_(capacity == 0 ? 1 : capacity), max_bytes_(max_bytes), stats_(std::move(stats)) {}

  // The most entries the cache holds.
  size_t capacity() const { return capacity_; }

  std::optional<V> get(std::string_view key) {
    std::shared_lock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) {
      stats_->misses.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    stats_->hits.fetch_add(1, std::memory_order_relaxed);
    it->second.used.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return it->second.value;
  }
  // The values of several keys (none where a key is absent), found in one
  // hold of the lock; each is counted and stamped as get does, in key order.
  std::vector<std::optional<V>> get_many(std::span<const std::string_view> keys) {
    std::vector<std::optional<V>> out(keys.size());
    std::shared_lock lock(mu_);
    uint64_t tick = clock_.fetch_add(keys.size(), std::memory_order_relaxed);
    uint64_t hits = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      auto it = map_.find(keys[i]);
      if (it == map_.end()) continue;
      ++hits;
      it->second.used.store(++tick, std::memory_order_relaxed);
      out[i] = it->second.value;
    }
    if (hits) stats_->hits.fetch_add(hits, std::memory_order_relaxed);
    if (hits < keys.size()) stats_->misses.fetch_add(keys.size() - hits, std::memory_order_relaxed);
    return out;
  }
  // The values of every key, each counted and stamped as get does, when
  // the cache holds all of them; none when it lacks any, and then nothing
  // is counted or stamped. One hold of the lock.
  std::optional<std::vector<V>> get_all(std::span<const std::string_view> keys) {
    std::shared_lock lock(mu_);
    std::vector<typename Map::iterator> found;
    found.reserve(keys.size());
    for (auto key : keys) {
      auto it = map_.find(key);
      if (it == map_.end()) return std::nullopt;
      found.push_back(it);
    }
    uint64_t tick = clock_.fetch_add(keys.size(), std::memory_order_relaxed);
    std::vector<V> out;
    out.reserve(found.size());
    for (auto it : found) {
      it->second.used.store(++tick, std::memory_order_relaxed);
      out.push_back(it->second.value);
    }
    if (!found.empty()) stats_->hits.fetch_add(found.size(), std::memory_order_relaxed);
    return out;
  }
  void insert(std::string key, V value, size_t weight) {
    std::unique_lock lock(mu_);
    if (auto it = map_.find(key); it != map_.end()) {
      bytes_ -= it->second.weight;
      map_.erase(it);
    }
    const uint64_t tick = clock_.fetch_add(1, std::memory_order_relaxed) + 1;
    map_.emplace(std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                 std::forward_as_tuple(std::move(value), weight, tick));
    bytes_ += weight;
    if (!over_bounds()) return;
    // Usually one entry must go: the oldest stamp, found in one pass (a full
    // cache evicts on every insert, so no sort there). The entry just put
    // has the newest stamp and goes last.
    evict(std::min_element(map_.begin(), map_.end(), [](const auto& a, const auto& b) {
      return a.second.used.load(std::memory_order_relaxed) < b.second.used.load(std::memory_order_relaxed);
    }));
    if (!over_bounds()) return;
    // A heavy entry can push out several: oldest stamp first.
    std::vector<std::pair<uint64_t, typename Map::iterator>> order;
    order.reserve(map_.size());
    for (auto it = map_.begin(); it != map_.end(); ++it)
      order.emplace_back(it->second.used.load(std::memory_order_relaxed), it);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [used, it] : order) {
      if (!over_bounds()) break;
      evict(it);
    }
  }
  size_t size() const {
    std::shared_lock lock(mu_);
    return map_.size();
  }
  size_t size_bytes() const {
    std::shared_lock lock(mu_);
    return bytes_;
  }
  size_t max_bytes() const { return max_bytes_; }

 private:
  struct Entry {
    Entry(V v, size_t w, uint64_t tick) : value(std::move(v)), weight(w), used(tick) {}
    V value;
    size_t weight;
    // The clock's tick at the last lookup or insert of the entry.
    std::atomic<uint64_t> used;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>>;

  void evict(typename Map::iterator it) {
    bytes_ -= it->second.weight;
    map_.erase(it);
  }
  bool over_bounds() const {
    return map_.size() > capacity_ || (max_bytes_ != 0 && bytes_ > max_bytes_ && map_.size() > 1);
  }

  size_t capacity_;
  size_t max_bytes_;
  std::shared_ptr<CacheStats> stats_;
  mutable std::shared_mutex mu_;
  std::atomic<uint64_t> clock_{0};
  Map map_;
  size_t bytes_ = 0;
};

// The lookups of one version's index list: the first single-column index
// of each column path and the entries of each name, as positions in the
// list (list order). Built once per version and kept beside the list.
struct VersionIndexes {
  IndexListRef list;
  std::unordered_map<std::string, size_t> first_by_column;
  std::unordered_map<std::string, std::vector<size_t>> by_name;

  // The first single-column index on that dotted column path, or null.
  // Fields are told apart by their whole path, not by their own name
  // alone: an index on a nested meta.cat must never answer for a top-level
  // column cat (a search or filter on cat would read meta.cat's values and
  // return rows of another column).
  const vexil_table::format::IndexMetadata* for_column(const std::string& column) const;
  // Copies of the entries of that name, in list order.
  std::vector<vexil_table::format::IndexMetadata> named(const std::string& name) const;

  // What planners work out once per version from the lookups above (the
  // entries and coverage of a column's vector index, say), under a key of
  // their own; null when not held yet. The first value put under a key
  // stays.
  std::shared_ptr<const void> derived(const std::string& key) const { return derived_.get(key); }
  // The value under `key`, with no hold of its own (valid while these
  // lookups live), or null.
  template <class T>
  const T* find_derived(std::string_view key) const {
    return derived_.find_as<T>(key);
  }
  std::shared_ptr<const void> put_derived(const std::string& key, std::shared_ptr<const void> value) const {
    return derived_.put(key, std::move(value));
  }

 private:
  vexil_core::utils::DerivedValues derived_;
};
using VersionIndexesRef = std::shared_ptr<const VersionIndexes>;

// An opened scalar index: the B-tree, bitmap and label-list indexes answer
// scalar queries; the full-text index answers text searches.
struct OpenedScalarIndex {
  ScalarIndexKind kind = ScalarIndexKind::BTree;
  vexil_index::scalar::ScalarIndexRef scalar;
  std::shared_ptr<const vexil_index::scalar::inverted::index::InvertedIndex> inverted;

  // The statistics object of the index.
  vexil_core::Result<pv::json::Value> statistics() const;
  IndexType index_type() const;
};
using OpenedScalarIndexRef = std::shared_ptr<const OpenedScalarIndex>;

// The index caches of one session, owned by it (`Session::indexes`).
class IndexCache {
 public:
  // `max_bytes` bounds the weights the caches hold (0: entry counts only):
  // 7/16 of it for the opened scalar indexes, 6/16 for the opened vector
  // indexes, 1/16 for the index lists and 1/16 for their lookups; the
  // session's own list cache has the remaining 1/16.
  explicit IndexCache(size_t capacity = vexil::dataset::kDefaultIndexCacheSize,
                      size_t metadata_capacity = vexil::dataset::kDefaultMetadataCacheSize, size_t max_bytes = 0);

  BoundedCache<OpenedScalarIndexRef>& scalar_cache() { return scalar_; }
  BoundedCache<std::shared_ptr<const void>>& vector_cache() { return vector_; }
  BoundedCache<IndexListRef>& metadata_cache() { return metadata_; }
  BoundedCache<ScalarIndexKind>& kind_cache() { return kinds_; }
  // The lookups of the lists above, under the same keys. Counted apart:
  // a lookup here is not a hit or a miss of the list cache.
  BoundedCache<VersionIndexesRef>& lookup_cache() { return lookups_; }

  uint64_t hits() const { return stats_->hits.load(); }
  uint64_t misses() const { return stats_->misses.load(); }
  // Entries of the index and list caches.
  size_t len() const;
  size_t size_bytes() const;
  // "IndexCache(items=N, size_bytes=B)".
  std::string debug() const;

 private:
  std::shared_ptr<CacheStats> stats_;
  BoundedCache<OpenedScalarIndexRef> scalar_;
  BoundedCache<std::shared_ptr<const void>> vector_;
  BoundedCache<IndexListRef> metadata_;
  BoundedCache<ScalarIndexKind> kinds_;
  BoundedCache<VersionIndexesRef> lookups_;
};

}  // namespace vexil::index
