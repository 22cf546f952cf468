/*
 * Holds a table's dataset handle, either following the newest version or pinned to one, and
 * decides when it must be reloaded from storage. A read first tries the published snapshot, then
 * refreshes a stale handle and reads under the shared lock. Changes go through write_access, which
 * counts the writer before it waits, and the guard's destructor publishes the result before the
 * lock is released. State seen under the shared lock may change before the exclusive lock is held,
 * so reloads, mode switches and acquire_write test it again there.
 */
#include "vexildb/table/dataset.h"

#include <fmt/format.h>

#include "vexil/dataset/commit.h"
#include "vexil/dataset/transaction.h"

namespace vexildb {

using vexil::dataset::Dataset;
namespace ds = dataset_state;

Error checked_out_error() {
  return Error::invalid_input("table cannot be modified when a specific version is checked out");
}

void DatasetState::debug_fmt(pv::DebugWriter& w) const {
  // Wraps a handle as a callable for field_with. It keeps only a reference, so the state must live
  // until the record is finished.
  auto dataset = [](const Dataset& d) { return [&d](pv::DebugWriter& dw) { d.debug_fmt(dw); }; };
  if (const auto* l = std::get_if<ds::Latest>(&mode)) {
    w.record("Latest")
        .field_with("dataset", dataset(l->dataset))
        .field_with("read_consistency_interval",
                    [&](pv::DebugWriter& dw) { interval_debug(dw, l->read_consistency_interval); })
        .field_with(
            "last_consistency_check",
            [&](pv::DebugWriter& dw) {
              if (!l->last_consistency_check) {
                dw.write("None");
              } else {
                // The monotonic clock's own reading, in nanoseconds.
                dw.write(fmt::format("Some(Instant({}ns))", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                l->last_consistency_check->time_since_epoch())
                                                                .count()));
              }
            })
        .finish();
  } else {
    const auto& t = std::get<ds::TimeTravel>(mode);
    w.record("TimeTravel").field_with("dataset", dataset(t.dataset)).field("version", t.version).finish();
  }
}

// The body runs before the members are destroyed, so publishing still happens under the lock. Then
// the lock is released and last the writer count drops: a reader that sees no writers finds the
// new snapshot. A moved-from guard has no owner and publishes nothing.
DatasetWriteGuard::~DatasetWriteGuard() {
  if (owner_) owner_->publish(*g_);
}

DatasetConsistencyWrapper::DatasetConsistencyWrapper(DatasetState state, Clock clock)
    : lock_(std::move(state)), clock_(std::move(clock)) {
  // Nothing else holds the lock yet.
  auto g = lock_.try_read();
  publish(**g);
}

// Stores a new object each time and never changes an old one, so readers that hold an earlier
// snapshot keep it intact. For a pinned version the stored pointer is null, which sends reads to
// the lock.
void DatasetConsistencyWrapper::publish(const DatasetState& s) const {
  std::shared_ptr<const ds::Published> p;
  if (const auto* l = std::get_if<ds::Latest>(&s.mode))
    p = std::make_shared<const ds::Published>(
        ds::Published{l->dataset, l->read_consistency_interval, l->last_consistency_check});
  published_.store(std::move(p), std::memory_order_release);
}

std::shared_ptr<DatasetConsistencyWrapper> DatasetConsistencyWrapper::new_latest(Dataset dataset,
                                                                                 ConsistencyInterval interval,
                                                                                 Clock clock) {
  // The clock is read before it is moved into the wrapper.
  auto now = clock ? clock() : std::chrono::steady_clock::now();
  DatasetState state{ds::Latest{std::move(dataset), interval, now}};
  return std::make_shared<DatasetConsistencyWrapper>(std::move(state), std::move(clock));
}

std::chrono::steady_clock::time_point DatasetConsistencyWrapper::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// Without an interval the newest handle counts as fresh for good. With one of 5 seconds, a check 3
// seconds ago is fresh and one exactly 5 seconds ago is stale; an interval of zero is never fresh.
// A pinned handle is fresh when it is open at the pinned version.
bool DatasetConsistencyWrapper::is_fresh(const DatasetState& s) const {
  if (const auto* l = std::get_if<ds::Latest>(&s.mode)) {
    if (!l->read_consistency_interval) return true;
    if (!l->last_consistency_check) return false;
    return now() - *l->last_consistency_check < *l->read_consistency_interval;
  }
  const auto& t = std::get<ds::TimeTravel>(s.mode);
  return t.dataset.version() == t.version;
}

// The same rule as for a state in latest mode. The two must stay in step, or reads with and
// without the lock would disagree on when to check storage.
bool DatasetConsistencyWrapper::is_fresh(const ds::Published& p) const {
  if (!p.read_consistency_interval) return true;
  if (!p.last_consistency_check) return false;
  return now() - *p.last_consistency_check < *p.read_consistency_interval;
}

// A pinned version is compared in memory; only latest mode asks storage, and counts the query.
Task<Result<bool>> DatasetConsistencyWrapper::needs_reload(const DatasetState& s) const {
  if (const auto* t = std::get_if<ds::TimeTravel>(&s.mode)) co_return t->dataset.version() != t->version;
  const auto& l = std::get<ds::Latest>(s.mode);
  ++version_queries_;
  auto newest = co_await l.dataset.latest_version();
  if (!newest) co_return pv::Err(Error::vexil(std::move(newest).error()));
  co_return newest.value() != l.dataset.version();
}

// Asks under the shared lock first, so other reads can go on during the query and the exclusive
// lock is taken only when there is something to load. The block ends the shared access before
// write_access: waiting for the exclusive lock while holding the shared one would never finish.
Task<Result<void>> DatasetConsistencyWrapper::reload_if_newer() const {
  {
    auto g = co_await lock_.read();
    auto needed = co_await needs_reload(*g);
    if (!needed) co_return pv::Err(std::move(needed).error());
    if (!needed.value()) co_return Result<void>{};
  }
  DatasetWriteGuard w = co_await write_access();
  DatasetState* g = &w.state();
  // Another task may have reloaded while this one waited, so the question is asked again under the
  // exclusive lock.
  auto needed = co_await needs_reload(*g);
  if (!needed) co_return pv::Err(std::move(needed).error());
  if (!needed.value()) co_return Result<void>{};
  if (auto* l = std::get_if<ds::Latest>(&g->mode)) {
    // Moved forward on a copy, so a failed checkout leaves the old handle and its check time in
    // place.
    Dataset moved = l->dataset;
    auto st = co_await moved.checkout_latest();
    if (!st) co_return pv::Err(Error::vexil(std::move(st).error()));
    l->dataset = std::move(moved);
    l->last_consistency_check = now();
    co_return Result<void>{};
  }
  // Reached only when the open handle is not at the pinned version; it is opened again at that
  // version.
  auto& t = std::get<ds::TimeTravel>(g->mode);
  auto opened = co_await t.dataset.checkout_version(t.version);
  if (!opened) co_return pv::Err(Error::vexil(std::move(opened).error()));
  t.dataset = std::move(opened).value();
  co_return Result<void>{};
}

Task<Result<void>> DatasetConsistencyWrapper::refresh_if_stale() const {
  bool fresh = false;
  {
    // The shared lock is let go before the reload, which may need the exclusive one.
    auto g = co_await lock_.read();
    fresh = is_fresh(*g);
  }
  if (fresh) co_return Result<void>{};
  co_return co_await reload_if_newer();
}

// The answer holds only while the lock is held here, so acquire_write tests the mode again under
// its own lock.
Task<Result<void>> DatasetConsistencyWrapper::ensure_writable() const {
  auto g = co_await lock_.read();
  if (!g->is_latest()) co_return pv::Err(checked_out_error());
  co_return Result<void>{};
}

Task<DatasetWriteGuard> DatasetConsistencyWrapper::write_access() const {
  // Counted before the wait: from here on read_published gives nothing, so later reads queue at
  // the lock instead of passing this change.
  WriterMark mark(writers_);
  auto g = co_await lock_.write();
  co_return DatasetWriteGuard(std::move(mark), std::move(g), this);
}

std::optional<DatasetReadGuard> DatasetConsistencyWrapper::read_published() const {
  // A change holding or awaiting the lock goes first: a read that came
  // after it waits for it, as on the lock.
  if (writers_.load(std::memory_order_acquire) != 0) return std::nullopt;
  // Loaded after the writer count: a count of zero left by a finished change guarantees that its
  // snapshot is visible here.
  if (auto p = published_.load(std::memory_order_acquire); p && is_fresh(*p)) return DatasetReadGuard(std::move(p));
  return std::nullopt;
}

Task<Result<DatasetReadGuard>> DatasetConsistencyWrapper::acquire_read() const {
  // The newest handle as the last change published it, when still fresh
  // and no change is under way: a read of it needs no lock. A pinned
  // version is read under the lock.
  if (auto now = read_published()) co_return std::move(*now);
  auto fresh = co_await refresh_if_stale();
  if (!fresh) co_return pv::Err(std::move(fresh).error());
  // The mode may change between the refresh and this lock; the read then sees what the lock holds,
  // such as a version pinned meanwhile.
  co_return DatasetReadGuard(co_await lock_.read());
}

Task<Result<DatasetWriteGuard>> DatasetConsistencyWrapper::acquire_write() const {
  // Tested first, so a pinned table is refused without a storage query.
  auto writable = co_await ensure_writable();
  if (!writable) co_return pv::Err(std::move(writable).error());
  auto fresh = co_await refresh_if_stale();
  if (!fresh) co_return pv::Err(std::move(fresh).error());
  DatasetWriteGuard g = co_await write_access();
  // A checkout may have pinned a version between the checks and the lock.
  if (!g.state().is_latest()) co_return pv::Err(checked_out_error());
  co_return std::move(g);
}

Task<Result<void>> DatasetConsistencyWrapper::replace_latest(Dataset dataset) const {
  DatasetWriteGuard w = co_await write_access();
  DatasetState* g = &w.state();
  auto* l = std::get_if<ds::Latest>(&g->mode);
  if (!l) co_return pv::Err(checked_out_error());
  // Stored without comparing versions, so the caller must not pass an older handle. The interval
  // and the time of the last check stay as they were.
  l->dataset = std::move(dataset);
  co_return Result<void>{};
}

// Does nothing in latest mode, so the interval given is then ignored too. The checkout runs on a
// copy: if it fails, the version stays pinned.
Task<Result<void>> DatasetConsistencyWrapper::switch_to_latest(ConsistencyInterval interval) const {
  {
    auto g = co_await lock_.read();
    if (g->is_latest()) co_return Result<void>{};
  }
  DatasetWriteGuard w = co_await write_access();
  DatasetState* g = &w.state();
  if (g->is_latest()) co_return Result<void>{};
  Dataset moved = g->dataset();
  auto st = co_await moved.checkout_latest();
  if (!st) co_return pv::Err(Error::vexil(std::move(st).error()));
  g->mode = ds::Latest{std::move(moved), interval, now()};
  co_return Result<void>{};
}

Task<Result<void>> DatasetConsistencyWrapper::switch_to_version(uint64_t version) const {
  DatasetWriteGuard w = co_await write_access();
  DatasetState* g = &w.state();
  if (const auto* t = std::get_if<ds::TimeTravel>(&g->mode); t && t->version == version) co_return Result<void>{};
  auto opened = co_await g->dataset().checkout_version(version);
  if (!opened) co_return pv::Err(Error::vexil(std::move(opened).error()));
  // Set only once the version is open, so a version that cannot be opened leaves the mode
  // unchanged.
  g->mode = ds::TimeTravel{std::move(opened).value(), version};
  co_return Result<void>{};
}

Task<std::optional<uint64_t>> DatasetConsistencyWrapper::pinned_version() const {
  auto g = co_await lock_.read();
  if (const auto* t = std::get_if<ds::TimeTravel>(&g->mode)) co_return t->version;
  co_return std::nullopt;
}

// With version 3 pinned and 7 the newest, the transaction is based on 7 and restores 3. The mode
// stays pinned to 3 while the handle moves to the committed version, so until switch_to_latest is
// called, a refresh would open 3 again.
Task<Result<void>> DatasetConsistencyWrapper::commit_restore_of_pinned() const {
  DatasetWriteGuard w = co_await write_access();
  DatasetState* g = &w.state();
  Dataset& pinned = g->dataset();
  auto newest = co_await pinned.latest_version();
  if (!newest) co_return pv::Err(Error::vexil(std::move(newest).error()));
  vexil::dataset::Operation op{vexil::dataset::op::Restore{pinned.version()}};
  auto txn = vexil::dataset::new_transaction(newest.value(), std::move(op));
  vexil::dataset::CommitRequest req(std::make_shared<const Dataset>(pinned));
  auto committed = co_await std::move(req).commit(std::move(txn));
  if (!committed) co_return pv::Err(Error::vexil(std::move(committed).error()));
  pinned = std::move(committed).value();
  co_return Result<void>{};
}

Task<Result<Dataset>> DatasetConsistencyWrapper::snapshot() const {
  auto g = co_await acquire_read();
  if (!g) co_return pv::Err(std::move(g).error());
  co_return *g.value();
}

}  // namespace vexildb
