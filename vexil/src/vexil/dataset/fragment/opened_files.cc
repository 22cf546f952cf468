/*
 * Runs the cache's lookups and changes under one lock, with the describing of a projection left
 * outside it. A take first turns its projection into an id, by the object's address and otherwise
 * by its description, then looks up readers under fragment and id; a reader it had to open comes
 * back through insert_take_reader. Files go through find and insert, with count_miss as a separate
 * call. Entries are handed out as shared pointers, so dropping one leaves its holders unaffected.
 */
#include "vexil/dataset/fragment/opened_files.h"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "pv/runtime/runtime.h"
#include "vexil/dataset/fragment/fragment.h"
#include "vexil_io/mapped.h"
#include "vexil_io/range_order.h"
#include "vexil_io/scheduler_store.h"
#include "vexil_io/utils.h"

namespace vexil::dataset {

using vexil_core::Error;
using vexil_io::scheduler::ByteRange;

std::shared_ptr<OpenedFiles> OpenedFiles::for_version_listing(const std::vector<std::string>& listed) {
  auto next = std::make_shared<OpenedFiles>(files_.capacity(), readers_.capacity());
  // The lookups below reorder this cache too, so they need the lock; next is not shared yet and
  // needs none. With room for two files and a, b, c listed, c goes in first and is the one
  // dropped.
  std::lock_guard lock(mu_);
  // Listed last to first, so that the first listed are the most recently
  // used of the new cache, as a scan in listing order would leave them.
  for (auto it = listed.rbegin(); it != listed.rend(); ++it)
    if (auto file = files_.find(*it)) next->files_.insert(*it, std::move(file));
  return next;
}

OpenedFileRef OpenedFiles::find(const std::string& path) {
  std::lock_guard lock(mu_);
  return files_.find(path);
}

void OpenedFiles::insert(const std::string& path, OpenedFileRef file) {
  std::lock_guard lock(mu_);
  files_.insert(path, std::move(file));
}

size_t OpenedFiles::size() const {
  std::lock_guard lock(mu_);
  return files_.size();
}

namespace {
// Projection descriptions a version keeps ids for.
constexpr size_t kMaxProjectionIds = 4096;
}  // namespace

uint64_t OpenedFiles::projection_id(const std::string& description) {
  std::lock_guard lock(mu_);
  if (auto it = projection_ids_.find(description); it != projection_ids_.end()) return it->second;
  // Numbering continues after the clear, so a description seen again gets a new id and at worst
  // misses readers kept under its old one. It starts at 1, leaving 0 to mean "not known".
  if (projection_ids_.size() >= kMaxProjectionIds) projection_ids_.clear();
  const uint64_t id = next_projection_id_++;
  projection_ids_.emplace(description, id);
  return id;
}

uint64_t OpenedFiles::known_projection_locked(const void* at, uint8_t options) const {
  // An address names the same object for as long as that object lives.
  for (const ProjectionObject& o : projection_objects_)
    if (o.at == at && o.options == options && !o.object.expired()) return o.id;
  return 0;
}

uint64_t OpenedFiles::projection_id_of(const WatchedObject& projection, uint8_t options,
                                       const std::function<std::string()>& describe) {
  constexpr size_t kProjectionObjects = 64;
  {
    std::lock_guard lock(mu_);
    if (const uint64_t id = known_projection_locked(projection.at(), options)) return id;
  }
  // projection_id takes mu_ itself, so the lock is released first. Two threads may describe the
  // same new object here; the equal texts lead to one id unless the table is cleared in between.
  const uint64_t id = projection_id(describe());
  std::lock_guard lock(mu_);
  ProjectionObject entry{projection.watch(), projection.at(), options, id};
  if (projection_objects_.size() < kProjectionObjects) {
    projection_objects_.push_back(std::move(entry));
  } else {
    // With 64 entries held, the 65th object overwrites slot 0 and the 66th slot 1. An overwritten
    // object still in use is simply described again.
    projection_objects_[next_projection_object_] = std::move(entry);
    next_projection_object_ = (next_projection_object_ + 1) % kProjectionObjects;
  }
  return id;
}

std::shared_ptr<const fragment::FragmentReader> OpenedFiles::find_take_reader(const TakeReaderKey& key) {
  std::lock_guard lock(mu_);
  return readers_.find(key);
}

uint64_t OpenedFiles::find_take_readers_of(const WatchedObject& projection, uint8_t options,
                                           const std::function<std::string()>& describe,
                                           std::span<const uint64_t> fragments,
                                           std::span<std::shared_ptr<const fragment::FragmentReader>> out) {
  // Slots of out beyond n keep what they held.
  const size_t n = std::min(fragments.size(), out.size());
  {
    std::lock_guard lock(mu_);
    if (const uint64_t id = known_projection_locked(projection.at(), options)) {
      for (size_t i = 0; i < n; ++i) out[i] = readers_.find(TakeReaderKey{fragments[i], id});
      return id;
    }
  }
  // A projection new here is described outside the lock.
  const uint64_t id = projection_id_of(projection, options, describe);
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < n; ++i) out[i] = readers_.find(TakeReaderKey{fragments[i], id});
  return id;
}

void OpenedFiles::insert_take_reader(const TakeReaderKey& key, std::shared_ptr<const fragment::FragmentReader> reader) {
  std::lock_guard lock(mu_);
  // Counted even when the key is already taken and LruMap keeps the earlier reader, so two takes
  // opening the same one count two.
  ++reader_misses_;
  readers_.insert(key, std::move(reader));
}

size_t OpenedFiles::take_readers() const {
  std::lock_guard lock(mu_);
  return readers_.size();
}

uint64_t OpenedFiles::take_reader_misses() const {
  std::lock_guard lock(mu_);
  return reader_misses_;
}

uint64_t OpenedFiles::misses() const {
  std::lock_guard lock(mu_);
  return misses_;
}

void OpenedFiles::count_miss() {
  std::lock_guard lock(mu_);
  ++misses_;
}

vexil_io::scheduler::ScanSchedulerPtr OpenedFiles::scheduler(const vexil_io::ObjectStorePtr& store) {
  std::lock_guard lock(mu_);
  // store matters only to the call that makes the queue; later calls get that queue whatever they
  // pass.
  if (!scheduler_)
    scheduler_ = vexil_io::scheduler::scan_scheduler_new(store, vexil_io::scheduler::default_io_buffer_size(store));
  return scheduler_;
}

vexil_encoding::io::IoResult read_ranges_in_place(const vexil_io::ObjectReader& reader,
                                                  const std::vector<ByteRange>& ranges, uint64_t block_size) {
  return vexil_encoding::io::read_ranges_in_place(reader, ranges, block_size, fragment::kDataDir);
}

}  // namespace vexil::dataset
