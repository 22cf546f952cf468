// The only road from a native table to its dataset handle: which version
// reads see (the newest, re-checked no more often than the table's
// interval allows, or one pinned version), and reads shared against
// exclusive changes on a fair asynchronous reader-writer lock. The newest
// handle is also published as an immutable snapshot, replaced by every
// change before its exclusive access ends: a read that finds it fresh takes
// it without the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "pv/base/debug.h"
#include "pv/runtime/sync.h"
#include "vexil/dataset/dataset.h"
#include "vexildb/error.h"
#include "vexildb/table.h"

namespace vexildb {

namespace dataset_state {
struct Latest {
  vexil::dataset::Dataset dataset;
  ConsistencyInterval read_consistency_interval;
  std::optional<std::chrono::steady_clock::time_point> last_consistency_check;
};
struct TimeTravel {
  vexil::dataset::Dataset dataset;
  uint64_t version = 0;
};
// What a read of the newest handle needs, as of the last change.
struct Published {
  vexil::dataset::Dataset dataset;
  ConsistencyInterval read_consistency_interval;
  std::optional<std::chrono::steady_clock::time_point> last_consistency_check;
};
}  // namespace dataset_state

struct DatasetState {
  std::variant<dataset_state::Latest, dataset_state::TimeTravel> mode;
  vexil::dataset::Dataset& dataset() {
    return std::visit([](auto& m) -> vexil::dataset::Dataset& { return m.dataset; }, mode);
  }
  const vexil::dataset::Dataset& dataset() const {
    return std::visit([](const auto& m) -> const vexil::dataset::Dataset& { return m.dataset; }, mode);
  }
  bool is_latest() const { return std::holds_alternative<dataset_state::Latest>(mode); }
  void debug_fmt(pv::DebugWriter& w) const;
};

// Shared access to a handle: the lock held for reading, or the published
// snapshot of the newest handle held (which no change alters).
class DatasetReadGuard {
 public:
  explicit DatasetReadGuard(pv::runtime::RwLockReadGuard<DatasetState> g) : g_(std::move(g)), ds_(&(*g_)->dataset()) {}
  explicit DatasetReadGuard(std::shared_ptr<const dataset_state::Published> p)
      : snapshot_(std::move(p)), ds_(&snapshot_->dataset) {}
  DatasetReadGuard(DatasetReadGuard&& o) noexcept
      : g_(std::move(o.g_)), snapshot_(std::move(o.snapshot_)), ds_(o.ds_) {}
  DatasetReadGuard& operator=(DatasetReadGuard&&) = delete;
  const vexil::dataset::Dataset& operator*() const { return *ds_; }
  const vexil::dataset::Dataset* operator->() const { return ds_; }

 private:
  std::optional<pv::runtime::RwLockReadGuard<DatasetState>> g_;
  std::shared_ptr<const dataset_state::Published> snapshot_;
  const vexil::dataset::Dataset* ds_;
};

class DatasetConsistencyWrapper;

// One change asking for or holding the exclusive access, counted from
// before it waits until after it let go.
class WriterMark {
 public:
  explicit WriterMark(std::atomic<uint32_t>& writers) : writers_(&writers) {
    writers_->fetch_add(1, std::memory_order_acq_rel);
  }
  WriterMark(WriterMark&& o) noexcept : writers_(std::exchange(o.writers_, nullptr)) {}
  WriterMark& operator=(WriterMark&&) = delete;
  ~WriterMark() {
    if (writers_) writers_->fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  std::atomic<uint32_t>* writers_;
};

// Exclusive access to the handle; what was changed through it is published
// before the access ends.
class DatasetWriteGuard {
 public:
  DatasetWriteGuard(WriterMark mark, pv::runtime::RwLockWriteGuard<DatasetState> g,
                    const DatasetConsistencyWrapper* owner)
      : mark_(std::move(mark)), g_(std::move(g)), owner_(owner) {}
  DatasetWriteGuard(DatasetWriteGuard&& o) noexcept
      : mark_(std::move(o.mark_)), g_(std::move(o.g_)), owner_(std::exchange(o.owner_, nullptr)) {}
  DatasetWriteGuard& operator=(DatasetWriteGuard&&) = delete;
  ~DatasetWriteGuard();
  vexil::dataset::Dataset& operator*() const { return g_->dataset(); }
  vexil::dataset::Dataset* operator->() const { return &g_->dataset(); }

 private:
  friend class DatasetConsistencyWrapper;
  DatasetState& state() const { return *g_; }

  // Declared first: let go of last, once the lock is released.
  WriterMark mark_;
  pv::runtime::RwLockWriteGuard<DatasetState> g_;
  const DatasetConsistencyWrapper* owner_;
};

class DatasetConsistencyWrapper {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // A wrapper in latest mode; its last check is now. `clock` is the
  // monotonic clock (tests give their own).
  static std::shared_ptr<DatasetConsistencyWrapper> new_latest(vexil::dataset::Dataset dataset,
                                                               ConsistencyInterval interval, Clock clock = {});

  // Shared access to a fresh handle.
  Task<Result<DatasetReadGuard>> acquire_read() const;
  // The read `acquire_read` gives at once, with no task: the newest handle
  // as the last change published it, while still fresh and while no change
  // holds or waits for the exclusive access (a read then waits for it, and
  // sees what it left). None when the read must go through the lock (then
  // `acquire_read`).
  std::optional<DatasetReadGuard> read_published() const;
  // Exclusive access to a fresh handle in latest mode; refused while a
  // version is checked out, also when that happened while this call waited.
  Task<Result<DatasetWriteGuard>> acquire_write() const;
  Task<Result<void>> ensure_writable() const;
  Task<Result<void>> refresh_if_stale() const;
  Task<Result<void>> reload_if_newer() const;
  // Stores a newer handle committed through a copy. While a version is
  // checked out the handle is refused (writers are refused there already).
  Task<Result<void>> replace_latest(vexil::dataset::Dataset dataset) const;
  Task<Result<void>> switch_to_latest(ConsistencyInterval interval) const;
  // Pins `version`. The version pinned already is not opened again.
  Task<Result<void>> switch_to_version(uint64_t version) const;
  Task<std::optional<uint64_t>> pinned_version() const;
  // Commits a version with the content of the pinned one, under the write
  // lock, without the writability check (restoring is the one change a
  // pinned table allows). The handle then describes the new version.
  Task<Result<void>> commit_restore_of_pinned() const;
  // A copy of the handle taken under read access.
  Task<Result<vexil::dataset::Dataset>> snapshot() const;

  void debug_fmt(pv::DebugWriter& w) const { w.write("DatasetConsistencyWrapper"); }
  // Storage queries for the newest version number so far (for tests).
  uint64_t version_queries() const { return version_queries_.load(); }

  explicit DatasetConsistencyWrapper(DatasetState state, Clock clock);

 private:
  friend class DatasetWriteGuard;
  std::chrono::steady_clock::time_point now() const;
  bool is_fresh(const DatasetState& s) const;
  bool is_fresh(const dataset_state::Published& p) const;
  Task<Result<bool>> needs_reload(const DatasetState& s) const;
  // Publishes `s` (under exclusive access): its newest handle, or nothing
  // while a version is pinned.
  void publish(const DatasetState& s) const;
  // The exclusive access, counted in `writers_` while awaited and held.
  Task<DatasetWriteGuard> write_access() const;

  mutable pv::runtime::RwLock<DatasetState> lock_;
  mutable std::atomic<uint32_t> writers_{0};
  mutable std::atomic<std::shared_ptr<const dataset_state::Published>> published_;
  Clock clock_;
  mutable std::atomic<uint64_t> version_queries_{0};
};

// "table cannot be modified when a specific version is checked out".
Error checked_out_error();

}  // namespace vexildb
