// The data files a dataset version has opened, kept for every later scan
// and take of the same version: the open file and, for second-format
// files, their decoded footer and column metadata, for first-format files
// the whole file reader. A version never changes the files it lists (new
// versions write new files), so an entry stays valid for as long as the
// version's handle lives; a handle moved to another version starts a new
// cache, which keeps the opened files the other version still lists (a
// file's name is never given to other bytes) and nothing else. The cache
// holds at most `capacity` files and forgets the least recently used
// beyond that.
//
// Because the files never change, local ones are read through a read-only
// mapping (vexil_io/mapped.h; the setting VEXIL_MAP_DATA_FILES=0 turns it
// off): a read is a view of the page cache. A cleanup that removes them
// leaves an entry, and every batch read from it, valid.
//
// Also here: the I/O queue of reads made outside a scan (takes), made once
// per version; the opened fragment readers of takes, so that a take of a
// few rows from a warm version opens nothing; and the I/O that small takes
// read through on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "pv/base/spin_mutex.h"
#include "vexil_encoding/encodings_io.h"
#include "vexil_encoding/in_place_io.h"
#include "vexil_file/reader.h"
#include "vexil_file/v2/reader.h"
#include "vexil_io/object_reader.h"
#include "vexil_io/object_store.h"
#include "vexil_io/scheduler.h"

namespace vexil::dataset {

namespace fragment {
class FragmentReader;
}

inline constexpr size_t kDefaultOpenedFiles = 128;
// Opened fragment readers kept for takes (one per fragment, projection and
// read options).
inline constexpr size_t kDefaultTakeReaders = 256;

// The most recently used values under their keys, at most `capacity`.
template <class T, class Key = std::string, class Hash = std::hash<Key>>
class LruMap {
 public:
  explicit LruMap(size_t capacity) : capacity_(capacity) {}
  // The value under `key`, or null; a hit makes it the most recently used.
  std::shared_ptr<const T> find(const Key& key) {
    auto it = slots_.find(key);
    if (it == slots_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second.at);
    return it->second.value;
  }
  // Keeps `value` under `key` unless a value is there already; drops the
  // least recently used beyond the capacity.
  void insert(const Key& key, std::shared_ptr<const T> value) {
    if (!value || capacity_ == 0 || slots_.count(key)) return;
    order_.push_front(key);
    slots_.emplace(key, Slot{std::move(value), order_.begin()});
    while (slots_.size() > capacity_) {
      slots_.erase(order_.back());
      order_.pop_back();
    }
  }
  size_t size() const { return slots_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  using Order = std::list<Key>;
  struct Slot {
    std::shared_ptr<const T> value;
    typename Order::iterator at;
  };
  size_t capacity_;
  Order order_;  // most recently used first
  std::unordered_map<Key, Slot, Hash> slots_;
};

// The key of a take's opened fragment reader: the fragment's id and the id
// `OpenedFiles::projection_id` gave the projection and read options.
struct TakeReaderKey {
  uint64_t fragment = 0;
  uint64_t projection = 0;
  bool operator==(const TakeReaderKey&) const = default;
};
struct TakeReaderKeyHash {
  size_t operator()(const TakeReaderKey& k) const noexcept {
    return std::hash<uint64_t>()(k.fragment * 0x9e3779b97f4a7c15ull ^ k.projection);
  }
};

// A projection object as the cache of take readers knows it: its address,
// and a watch on it, made only when the object is new there. Made from a
// shared handle without copying it (a copy would count on an object every
// take of the version shares); it lives for the call it is passed to.
class WatchedObject {
 public:
  template <class T>
  WatchedObject(const std::shared_ptr<T>& handle)  // NOLINT(google-explicit-constructor)
      : at_(handle.get()), handle_(&handle), watch_(&watch_of<T>) {}
  const void* at() const { return at_; }
  std::weak_ptr<const void> watch() const { return watch_(handle_); }

 private:
  template <class T>
  static std::weak_ptr<const void> watch_of(const void* handle) {
    return std::weak_ptr<const void>(*static_cast<const std::shared_ptr<T>*>(handle));
  }
  const void* at_;
  const void* handle_;
  std::weak_ptr<const void> (*watch_)(const void*);
};

// One opened data file.
struct OpenedFile {
  // Second-format files: the open file and its metadata.
  std::shared_ptr<const vexil_io::ObjectReader> reader;
  std::shared_ptr<const vexil_file::v2::reader::CachedFileMetadata> metadata;
  // First-format files: the file reader over the whole file.
  std::optional<vexil_file::reader::FileReader> legacy;
};
using OpenedFileRef = std::shared_ptr<const OpenedFile>;

class OpenedFiles {
 public:
  explicit OpenedFiles(size_t capacity = kDefaultOpenedFiles, size_t take_readers = kDefaultTakeReaders)
      : files_(capacity), readers_(take_readers) {}
  OpenedFiles(const OpenedFiles&) = delete;
  OpenedFiles& operator=(const OpenedFiles&) = delete;

  // The cache of another version of the same table, holding the entries of
  // the files under `listed` (the paths it lists) that this one holds; its
  // take readers, projection ids and I/O queue start afresh.
  std::shared_ptr<OpenedFiles> for_version_listing(const std::vector<std::string>& listed);
  // The entry of the file at `path`, or null; a hit makes it the most
  // recently used.
  OpenedFileRef find(const std::string& path);
  // Keeps `file` under `path` (an entry already there stays: both are
  // opens of the same file), dropping the least recently used beyond the
  // capacity.
  void insert(const std::string& path, OpenedFileRef file);

  size_t size() const;
  size_t capacity() const { return files_.capacity(); }
  // How many files were opened because no entry held them.
  uint64_t misses() const;
  void count_miss();

  // The I/O queue of reads that no scan's queue carries, made on first use
  // over `store`.
  vexil_io::scheduler::ScanSchedulerPtr scheduler(const vexil_io::ObjectStorePtr& store);

  // The id of the projection and read options `description` tells apart
  // from every other (the same text, the same id). Ids are never given
  // twice: when the table of descriptions grows past its bound it starts
  // afresh, and readers under the ids it forgets age out of the cache.
  uint64_t projection_id(const std::string& description);
  // The id `projection_id` gives a projection object with these read
  // options, found by the object's address while it lives: takes of one
  // version over the same columns pass the same object (their plans' take
  // schemas are kept by the version's source), so its description is
  // written once. `describe` writes it when the object is new here.
  uint64_t projection_id_of(const WatchedObject& projection, uint8_t options,
                            const std::function<std::string()>& describe);
  // The id `projection_id_of` gives, and the readers of takes of
  // `fragments` under it into `out` (as many; null where none is kept):
  // one lock when the projection object is known here, which is the case
  // for every take of a warm version after its first.
  uint64_t find_take_readers_of(const WatchedObject& projection, uint8_t options,
                                const std::function<std::string()>& describe, std::span<const uint64_t> fragments,
                                std::span<std::shared_ptr<const fragment::FragmentReader>> out);
  // The opened fragment reader of takes under `key`, or null.
  std::shared_ptr<const fragment::FragmentReader> find_take_reader(const TakeReaderKey& key);
  void insert_take_reader(const TakeReaderKey& key, std::shared_ptr<const fragment::FragmentReader> reader);
  size_t take_readers() const;
  // How many take readers were opened because no entry held them.
  uint64_t take_reader_misses() const;

 private:
  // Held for lookups a take makes at every query, by searches at once.
  mutable pv::SpinMutex mu_;
  LruMap<OpenedFile> files_;
  LruMap<fragment::FragmentReader, TakeReaderKey, TakeReaderKeyHash> readers_;
  std::unordered_map<std::string, uint64_t> projection_ids_;
  // The last projection objects given an id, by address (a ring).
  struct ProjectionObject {
    std::weak_ptr<const void> object;
    const void* at = nullptr;
    uint8_t options = 0;
    uint64_t id = 0;
  };
  // The id of a projection object given one, or 0; under `mu_`.
  uint64_t known_projection_locked(const void* at, uint8_t options) const;
  std::vector<ProjectionObject> projection_objects_;
  size_t next_projection_object_ = 0;
  uint64_t next_projection_id_ = 1;
  uint64_t misses_ = 0;
  uint64_t reader_misses_ = 0;
  vexil_io::scheduler::ScanSchedulerPtr scheduler_;
};
using OpenedFilesRef = std::shared_ptr<OpenedFiles>;

// Reads of a file made at once on the calling thread when its reader reads
// in place (local files), the file named from the table's data directory.
using vexil_encoding::io::InPlaceEncodingsIo;

// The answer of an in-place read of `ranges` (any order, empty ranges
// allowed) from `reader`, one buffer per range in request order; ranges
// closer than `block_size` are read as one.
vexil_encoding::io::IoResult read_ranges_in_place(const vexil_io::ObjectReader& reader,
                                                  const std::vector<vexil_io::scheduler::ByteRange>& ranges,
                                                  uint64_t block_size);

}  // namespace vexil::dataset
