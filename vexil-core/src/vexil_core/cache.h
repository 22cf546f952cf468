// A size-bounded, typed cache of parsed file metadata, keyed by the path a
// value was read from and by the value's type.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "pv/runtime/runtime.h"
#include "vexil_core/error.h"
#include "vexil_core/utils/deletion.h"
#include "vexil_core/utils/mask.h"

namespace vexil_core::utils::path {
// The base followed by every "/"-separated segment of `path`.
std::string child_path(std::string_view base, std::string_view path);
}  // namespace vexil_core::utils::path

namespace vexil_core::cache {

enum class CapacityMode { Items, Bytes };

// Deep size of a cached value: its own record plus the heap it owns. Types
// with heap data provide `size_t vexil_deep_size(const T&)` next to them;
// others weigh their record only.
template <class T>
size_t sized_record_size(const T& v) {
  if constexpr (requires { vexil_deep_size(v); }) {
    return sizeof(T) + vexil_deep_size(v);
  } else {
    return sizeof(T);
  }
}

struct SizedRecord {
  std::shared_ptr<const void> record;
  std::function<size_t(const void*)> size_accessor;

  void debug_fmt(pv::DebugWriter& w) const {
    w.record("SizedRecord").field_with("record", [](pv::DebugWriter& ww) { ww.write("Any { .. }"); }).finish();
  }
};

// Entry weight in CapacityMode::Bytes: the deep size, saturated to 32 bits.
uint32_t metadata_cache_weigher(const SizedRecord& r);

// The shared store: LRU eviction under one mutex. Besides its capacity (in
// entries or in bytes, by its mode) a store may bound the deep size of what
// it holds: with `max_bytes` set, the least recently used entries go until
// both bounds hold, and an entry deeper than `max_bytes` is not kept.
class MetadataStore {
 public:
  MetadataStore(uint64_t capacity, CapacityMode mode, uint64_t max_bytes = 0)
      : capacity_(capacity), mode_(mode), max_bytes_(max_bytes) {}

  std::optional<SizedRecord> get(const std::string& path, std::type_index type);
  void insert(std::string path, std::type_index type, SizedRecord record);
  size_t size() const;
  uint64_t total_weight() const;
  size_t deep_size() const;
  uint64_t hits() const;
  uint64_t misses() const;
  uint64_t capacity() const { return capacity_; }
  CapacityMode mode() const { return mode_; }
  // The bound on the deep size of the entries; 0: none.
  uint64_t max_bytes() const { return max_bytes_; }
  // The deep size of the entries, as weighed when each was kept.
  uint64_t held_bytes() const;

 private:
  struct Key {
    std::string path;
    std::type_index type;
    friend bool operator==(const Key& a, const Key& b) { return a.path == b.path && a.type == b.type; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return std::hash<std::string>()(k.path) ^ (k.type.hash_code() * 31); }
  };
  struct Entry {
    Key key;
    SizedRecord record;
    uint64_t weight;
    uint64_t bytes;
  };
  void evict_locked();

  const uint64_t capacity_;
  const CapacityMode mode_;
  const uint64_t max_bytes_;
  uint64_t bytes_ = 0;
  mutable std::mutex mu_;
  std::list<Entry> lru_;  // most recent first
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index_;
  uint64_t weight_ = 0;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
};

struct FileMetadataCache {
  std::shared_ptr<MetadataStore> cache;
  std::optional<std::string> base_path;

  // The same store seen under another base path.
  FileMetadataCache with_base_path(std::string base) const { return FileMetadataCache{cache, std::move(base)}; }
  std::string key_path(std::string_view path) const {
    return base_path ? utils::path::child_path(*base_path, path) : std::string(path);
  }
  void debug_fmt(pv::DebugWriter& w) const;
};

// Bounded to `capacity` entries (and, with `max_bytes` set, to that deep
// size).
FileMetadataCache metadata_cache_new(uint64_t capacity, uint64_t max_bytes = 0);
FileMetadataCache metadata_cache_with_capacity(uint64_t capacity, CapacityMode mode);
// A cache that stores nothing.
inline FileMetadataCache metadata_cache_no_store() { return {}; }
size_t metadata_cache_size(const FileMetadataCache& c);
size_t metadata_cache_deep_size(const FileMetadataCache& c);

template <class T>
std::shared_ptr<const T> metadata_cache_get(const FileMetadataCache& c, std::string_view path) {
  if (!c.cache) return nullptr;
  auto r = c.cache->get(c.key_path(path), std::type_index(typeid(T)));
  if (!r) return nullptr;
  return std::static_pointer_cast<const T>(r->record);
}

template <class T>
void metadata_cache_insert(const FileMetadataCache& c, std::string path, std::shared_ptr<const T> value) {
  if (!c.cache) return;
  SizedRecord rec{std::move(value), [](const void* p) { return sized_record_size(*static_cast<const T*>(p)); }};
  c.cache->insert(c.key_path(path), std::type_index(typeid(T)), std::move(rec));
}

// Lookup, else await `loader(path)` (a Task<Result<T>>) and store its value.
// A failing loader stores nothing.
template <class T, class Loader>
pv::runtime::Task<Result<std::shared_ptr<const T>>> metadata_cache_get_or_insert(FileMetadataCache c, std::string path,
                                                                                 Loader loader) {
  if (auto hit = metadata_cache_get<T>(c, path)) co_return hit;
  Result<T> loaded = co_await loader(path);
  if (!loaded) co_return pv::Err(std::move(loaded).error());
  auto value = std::make_shared<const T>(std::move(loaded).value());
  metadata_cache_insert<T>(c, path, value);
  co_return value;
}

}  // namespace vexil_core::cache

namespace vexil_core::utils::mask {
inline size_t vexil_deep_size(const RowIdMask& m) { return row_id_mask_deep_size(m); }
}  // namespace vexil_core::utils::mask
namespace vexil_core::utils::deletion {
inline size_t vexil_deep_size(const DeletionVector& d) { return deletion_vector_deep_size(d); }
}  // namespace vexil_core::utils::deletion
