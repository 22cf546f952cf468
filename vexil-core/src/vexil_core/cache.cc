/*
 * Joins slash-separated paths and keeps a mutex-guarded, least-recently-used store of records
 * keyed by path and type. An index finds an entry, a list orders the entries by use, and running
 * totals of weight and bytes decide when the tail is evicted. Index, list and totals have to
 * change together under the one lock.
 */
#include "vexil_core/cache.h"

#include <fmt/format.h>

#include <limits>

namespace vexil_core::utils::path {
// Empty segments are skipped, so base "a" with path "/b//c/" gives "a/b/c", and an empty base gets
// no leading slash.
std::string child_path(std::string_view base, std::string_view path) {
  std::string out(base);
  size_t start = 0;
  while (start <= path.size()) {
    size_t p = path.find('/', start);
    if (p == std::string_view::npos) p = path.size();
    auto seg = path.substr(start, p - start);
    if (!seg.empty()) {
      if (!out.empty()) out += '/';
      out += seg;
    }
    start = p + 1;
  }
  return out;
}
}  // namespace vexil_core::utils::path

namespace vexil_core::cache {

// Caps the size instead of letting the cast wrap: 2^32 + 1 bytes would otherwise weigh 1.
uint32_t metadata_cache_weigher(const SizedRecord& r) {
  size_t n = r.size_accessor(r.record.get());
  return n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : uint32_t(n);
}

std::optional<SizedRecord> MetadataStore::get(const std::string& path, std::type_index type) {
  std::lock_guard lock(mu_);
  auto it = index_.find(Key{path, type});
  if (it == index_.end()) {
    ++misses_;
    return std::nullopt;
  }
  ++hits_;
  // Splicing relinks the node without invalidating iterators, so the one held in the index stays
  // good.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->record;
}

void MetadataStore::insert(std::string path, std::type_index type, SizedRecord record) {
  // The deep size is weighed once, outside the lock, when either bound
  // needs it.
  const bool weighed = mode_ == CapacityMode::Bytes || max_bytes_ != 0;
  const uint64_t bytes = weighed ? metadata_cache_weigher(record) : 0;
  const uint64_t w = mode_ == CapacityMode::Items ? 1 : bytes;
  std::lock_guard lock(mu_);
  Key key{std::move(path), type};
  // The old entry leaves before the admission check, so a replacement that is too heavy still
  // removes the record stored under its key.
  if (auto it = index_.find(key); it != index_.end()) {
    weight_ -= it->second->weight;
    bytes_ -= it->second->bytes;
    lru_.erase(it->second);
    index_.erase(it);
  }
  // An entry heavier than the whole capacity is not admitted.
  if (w > capacity_ || (max_bytes_ != 0 && bytes > max_bytes_)) return;
  // The entry carries its own key because eviction starts from the list and has to find the index
  // slot.
  lru_.push_front(Entry{key, std::move(record), w, bytes});
  index_.emplace(std::move(key), lru_.begin());
  weight_ += w;
  bytes_ += bytes;
  evict_locked();
}

// The caller holds mu_. A new entry sits at the front and fits both bounds by itself, so the loop
// stops before reaching it.
void MetadataStore::evict_locked() {
  while ((weight_ > capacity_ || (max_bytes_ != 0 && bytes_ > max_bytes_)) && !lru_.empty()) {
    auto& last = lru_.back();
    weight_ -= last.weight;
    bytes_ -= last.bytes;
    index_.erase(last.key);
    lru_.pop_back();
  }
}

// Stays 0 in Items mode without a byte limit, since insert doesn't weigh records then.
uint64_t MetadataStore::held_bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

size_t MetadataStore::size() const {
  std::lock_guard lock(mu_);
  return index_.size();
}
uint64_t MetadataStore::total_weight() const {
  std::lock_guard lock(mu_);
  return weight_;
}
// Measures each record afresh and without the 32-bit cap, so the result can differ from
// held_bytes.
size_t MetadataStore::deep_size() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& e : lru_) n += e.record.size_accessor(e.record.record.get());
  return n;
}
uint64_t MetadataStore::hits() const {
  std::lock_guard lock(mu_);
  return hits_;
}
uint64_t MetadataStore::misses() const {
  std::lock_guard lock(mu_);
  return misses_;
}

void FileMetadataCache::debug_fmt(pv::DebugWriter& w) const {
  w.record("FileMetadataCache")
      .field_with(
          "cache",
          [&](pv::DebugWriter& ww) {
            if (!cache) return ww.write("None");
            // Through the writer, so that the multi-line form breaks and
            // indents the store's record like any other nested value.
            ww.tuple("Some")
                .item_with([&](pv::DebugWriter& store) {
                  store.record("Cache").field("items", cache->size()).field("capacity", cache->capacity()).finish();
                })
                .finish();
          })
      .field("base_path", base_path)
      .finish();
}

FileMetadataCache metadata_cache_new(uint64_t capacity, uint64_t max_bytes) {
  return FileMetadataCache{std::make_shared<MetadataStore>(capacity, CapacityMode::Items, max_bytes), std::nullopt};
}
FileMetadataCache metadata_cache_with_capacity(uint64_t capacity, CapacityMode mode) {
  return FileMetadataCache{std::make_shared<MetadataStore>(capacity, mode), std::nullopt};
}
size_t metadata_cache_size(const FileMetadataCache& c) { return c.cache ? c.cache->size() : 0; }
size_t metadata_cache_deep_size(const FileMetadataCache& c) { return c.cache ? c.cache->deep_size() : 0; }

}  // namespace vexil_core::cache
