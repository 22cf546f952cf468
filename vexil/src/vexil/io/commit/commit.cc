/*
 * Turns a transaction into a published manifest: a dataset's first version, its next regular
 * version or a detached one. A regular commit checks the transaction against versions committed
 * since it was read, builds a candidate on the newest version and publishes it, starting over from
 * the newest version when another writer takes the number. A blobs operation is committed first,
 * because the main manifest records the resulting blob version. Committed transactions are shared
 * through the metadata cache, and the row counter and index coverage hooks are process-wide
 * atomics. The last part opens the blob dataset a manifest names.
 */
#include "vexil/io/commit/commit.h"

#include <atomic>
#include <random>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "pv/base/random.h"
#include "pv/objectstore/local.h"
#include "pv/runtime/buffered.h"
#include "pv/runtime/task_set.h"
#include "pv/tracing/tracing.h"
#include "vexil/dataset/fragment/fragment.h"
#include "vexil/io/commit/conflicts.h"
#include "vexil/io/commit/fixups.h"
#include "vexil/io/commit/transaction_file.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_core/utils/deletion.h"
#include "vexil_table/io/deletion.h"
#include "vexil_table/io/manifest.h"

namespace vexil::io::commit {

namespace tf = vexil_table::format;
namespace vc = vexil_table::io::commit;
namespace vos = vexil_io::object_store;
using vexil_core::Error;
using vexil_core::ErrorKind;
using vexil_core::Result;
using vexil_core::Status;
using TxnPtr = std::shared_ptr<const Transaction>;
using TxnPair = std::pair<uint64_t, TxnPtr>;
using Published = std::pair<Manifest, os::Path>;

constexpr std::string_view kTarget = "vexil::io::commit";

namespace {

Error internal(std::string text) { return Error::internal(std::move(text)); }

Error detached_range_error() {
  return internal(
      "more than 2^65 versions have been created and so regular version numbers are appearing as 'detached' "
      "versions.");
}

Task<void> default_backoff(uint32_t, std::chrono::milliseconds delay) { co_await pv::runtime::sleep_for(delay); }

// A caller's `backoff` replaces the sleep altogether. It still receives the delay computed for
// this attempt and may wait for that long, or not at all.
Task<void> back_off(const CommitOptions& o, uint32_t attempt) {
  auto delay = retry_delay(attempt);
  if (o.backoff) {
    co_await o.backoff(attempt, delay);
  } else {
    co_await default_backoff(attempt, delay);
  }
}

// Draws all 64 bits from the operating system's random source. The detached commit uses it when
// the caller supplies no source of version numbers.
uint64_t random_u64() {
  uint64_t v = 0;
  pv::os_random_bytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v;
}

// Raised to at least 1, since a limit of 0 would let no load start.
Task<Result<size_t>> io_limit(const Dataset& ds) {
  auto limit = vos::object_store_io_parallelism(*ds.object_store());
  if (!limit) co_return pv::Err(std::move(limit).error());
  co_return std::max<size_t>(*limit, 1);
}

}  // namespace

// ---- transactions of committed versions --------------------------------------------

Task<Result<TxnPtr>> committed_transaction_at(Dataset ds, uint64_t version) {
  // The key is built from the base path and the version number, not from the file name in the
  // manifest. Both commit paths below insert under the same key, so a transaction they have just
  // published can be found here without opening its version.
  const std::string key = transaction_file_path(ds.base(), version).as_str();
  const auto& cache = ds.session()->file_metadata_cache();
  // A hit skips both reads that a miss needs: the version's manifest, to learn the file name, and
  // then the transaction file itself.
  if (auto hit = vexil_core::cache::metadata_cache_get<Transaction>(cache, key)) co_return hit;
  auto at = co_await dataset::checkout_number(ds, version);
  if (!at) co_return pv::Err(std::move(at).error());
  const auto& name = at.value().manifest().transaction_file;
  // A version that names no transaction file is an error and not an empty result: without its
  // transaction nobody can tell whether it conflicts.
  if (!name) co_return pv::Err(internal(fmt::format("Dataset version {} does not have a transaction file", version)));
  auto read = co_await load_transaction_file(at.value().object_store(), ds.base(), *name);
  if (!read) co_return pv::Err(std::move(read).error());
  auto shared = std::make_shared<const Transaction>(std::move(read).value());
  vexil_core::cache::metadata_cache_insert<Transaction>(cache, key, shared);
  co_return shared;
}

namespace {

// Keeps the version number next to its transaction, because loads finish in no fixed order and the
// conflict check needs to know which version it is looking at.
Task<Result<TxnPair>> load_pair(Dataset ds, uint64_t version) {
  auto t = co_await committed_transaction_at(std::move(ds), version);
  if (!t) co_return pv::Err(std::move(t).error());
  co_return TxnPair{version, std::move(t).value()};
}

// Loads of [first, last], at most `limit` in flight, in completion order.
pv::runtime::BufferUnordered<Result<TxnPair>> range_loads(Dataset ds, uint64_t first, uint64_t last, size_t limit) {
  // The counter is shared with the source, which starts one load per call until it has passed
  // `last`. For 6 to 8 it hands out 6, 7 and 8 and then reports the end. Every load gets its own
  // copy of the dataset handle.
  auto next = std::make_shared<uint64_t>(first);
  auto source = [ds = std::move(ds), next, last]() mutable -> std::optional<Task<Result<TxnPair>>> {
    if (*next > last) return std::nullopt;
    return load_pair(ds, (*next)++);
  };
  return pv::runtime::BufferUnordered<Result<TxnPair>>(limit, std::move(source));
}

}  // namespace

// A version of the range that cannot be found fails the walk like any other
// load: stopping there without an error would leave the versions not yet
// loaded unchecked, and a change that conflicts with one of them (rows it
// deleted, fragments it rewrote) would be published over it, its effect
// lost.
Task<Result<std::vector<TxnPair>>> collect_committed_transactions(Dataset ds, uint64_t first, uint64_t last,
                                                                  size_t limit) {
  std::vector<TxnPair> out;
  // An empty range means nothing was committed in between, which is a normal answer.
  if (first > last) co_return out;
  auto loads = range_loads(std::move(ds), first, last, limit);
  // Two tests for two things: the loop ends when no load is left, while `*r` tells whether this
  // load succeeded. The result may be ordered 7, 6, 8; callers go by the version in each pair and
  // not by its position.
  while (auto r = co_await loads.next()) {
    if (!*r) co_return pv::Err(std::move(*r).error());
    out.push_back(std::move(*r).value());
  }
  co_return out;
}

// Checks each transaction as it arrives instead of collecting them, so the first conflict or
// failed load ends the walk without waiting for the rest. When several versions conflict, the one
// reported is the one whose load finished first. `own` is taken by value, so it lives in the
// coroutine for as long as the walk does.
Task<Status> check_committed_transactions(Dataset ds, uint64_t first, uint64_t last, size_t limit, Transaction own) {
  if (first > last) co_return Status{};
  auto loads = range_loads(std::move(ds), first, last, limit);
  while (auto r = co_await loads.next()) {
    if (!*r) co_return pv::Err(std::move(*r).error());
    auto st = check_transaction_conflict(own, r->value().first, r->value().second.get());
    if (!st) co_return st;
  }
  co_return Status{};
}

// ---- fragment statistics ------------------------------------------------------------

namespace {
// Both hooks start at their default functions and are never set to null: the setters below turn a
// null argument back into the default, so callers can invoke what they load without testing it.
std::atomic<PhysicalRowCounter> g_row_counter{&count_fragment_physical_rows};
std::atomic<IndexCoverage> g_index_coverage{&recorded_index_coverage};
}  // namespace

void set_physical_row_counter(PhysicalRowCounter counter) {
  g_row_counter.store(counter ? counter : &count_fragment_physical_rows);
}
PhysicalRowCounter physical_row_counter() { return g_row_counter.load(); }

// The default row counter. It opens a file handle on the fragment and asks that for the count,
// ignoring any count already recorded in the metadata.
Task<Result<uint64_t>> count_fragment_physical_rows(Dataset ds, Fragment fragment) {
  const dataset::fragment::FileFragment handle(dataset::fragment::fragment_dataset_of(ds), std::move(fragment));
  co_return co_await handle.physical_row_count();
}

// Works on its own copy of the fragment and returns it completed. Without `recompute` only missing
// numbers are fetched: a fragment that knows its 100 rows but not its deleted ones costs one read
// of the deletion file and no row count. With `recompute` recorded numbers are replaced too.
Task<Result<Fragment>> fragment_statistics_task(Dataset ds, Fragment fragment, bool recompute) {
  if (recompute || !fragment.physical_rows) {
    auto rows = co_await physical_row_counter()(ds, fragment);
    if (!rows) co_return pv::Err(std::move(rows).error());
    fragment.physical_rows = *rows;
  }
  if (fragment.deletion_file && (recompute || !fragment.deletion_file->num_deleted_rows)) {
    // Reads through the fragment as updated above, so its row count is already known at this
    // point.
    auto dv = co_await vexil_table::io::deletion::read_deletion_file(ds.base(), fragment, *ds.object_store());
    if (!dv) co_return pv::Err(std::move(dv).error());
    // No vector read: the count stays unknown rather than a zero nobody
    // counted.
    fragment.deletion_file->num_deleted_rows =
        dv.value() ? std::optional<uint64_t>(vexil_core::utils::deletion::deletion_vector_len(*dv.value()))
                   : std::nullopt;
  }
  co_return fragment;
}

namespace {

// A fragment without a deletion file is complete with its row count alone. A list with no
// fragments is complete as well.
bool statistics_complete(const std::vector<Fragment>& fragments) {
  for (const auto& f : fragments) {
    if (!f.physical_rows) return false;
    if (f.deletion_file && !f.deletion_file->num_deleted_rows) return false;
  }
  return true;
}

}  // namespace

// Runs one statistics task per fragment, with as many in flight as the object store's parallelism
// allows. The first failure fails the whole recount, so a caller never gets a partly counted list.
Task<Result<std::vector<Fragment>>> recount_fragment_statistics(Dataset ds, std::vector<Fragment> fragments,
                                                                bool recompute) {
  auto limit = co_await io_limit(ds);
  if (!limit) co_return pv::Err(std::move(limit).error());
  // The list is shared with the source, which may be called long after this line, and each task is
  // given a copy of its fragment. `next` is the index of the next fragment to start; an empty list
  // ends at once, as 0 equals its size.
  auto shared = std::make_shared<std::vector<Fragment>>(std::move(fragments));
  auto next = std::make_shared<size_t>(0);
  auto source = [ds, shared, next, recompute]() mutable -> std::optional<Task<Result<Fragment>>> {
    if (*next == shared->size()) return std::nullopt;
    return fragment_statistics_task(ds, (*shared)[(*next)++], recompute);
  };
  pv::runtime::Buffered<Result<Fragment>> tasks(*limit, std::move(source));
  std::vector<Fragment> out;
  out.reserve(shared->size());
  while (auto r = co_await tasks.next()) {
    if (!*r) co_return pv::Err(std::move(*r).error());
    out.push_back(std::move(*r).value());
  }
  co_return out;
}

// The early return spares the common case, a manifest whose numbers are all there, from any I/O.
Task<Status> fill_fragment_statistics(Dataset ds, Manifest& manifest, bool recompute) {
  if (!recompute && statistics_complete(*manifest.fragments)) co_return Status{};
  auto counted = co_await recount_fragment_statistics(std::move(ds), *manifest.fragments, recompute);
  if (!counted) co_return pv::Err(std::move(counted).error());
  // The fragment list is replaced as a whole, not edited in place. The offsets are derived from
  // it, so they must be computed again after the replacement; the old ones would still reflect the
  // previous row counts.
  manifest.fragments = tf::make_fragments(std::move(counted).value());
  manifest.fragment_offsets = tf::compute_fragment_offsets(*manifest.fragments);
  co_return Status{};
}

// ---- index coverage ------------------------------------------------------------------

void set_index_coverage(IndexCoverage coverage) {
  g_index_coverage.store(coverage ? coverage : &recorded_index_coverage);
}

// The default answers with the bitmap the index already carries, so a refresh through it changes
// nothing. Another coverage function has to be set for a refresh to work out the coverage anew.
Task<Result<std::optional<vexil_core::utils::mask::Bitmap>>> recorded_index_coverage(Dataset, tf::IndexMetadata index,
                                                                                     std::string) {
  co_return std::move(index.fragment_bitmap);
}

// Edits the list in place. The writer version tested is that of the version the candidate is built
// on, as `ds` is that version.
Task<Status> refresh_index_fragment_bitmaps(Dataset ds, IndexList& indices) {
  for (auto& index : indices) {
    const std::string uuid = tf::uuid_to_string(index.uuid);
    if (index_bitmap_needs_refresh(index, ds.manifest().writer_version)) {
      // Must come before the look-up below, which takes the first field id and would read past the
      // end of an empty list.
      if (index.fields.empty()) co_return pv::Err(internal(fmt::format("Index with uuid {} names no field", uuid)));
      auto ancestry = vexil_core::datatypes::schema::schema_field_ancestry_by_id(ds.schema(), index.fields.front());
      if (!ancestry || ancestry->empty()) {
        co_return pv::Err(
            internal(fmt::format("Index with uuid {} referred to field with id {} which did not exist in dataset", uuid,
                                 index.fields.front())));
      }
      // Only the first field of the index is looked up, and only the name of the last entry in its
      // ancestry is passed on, not a dotted path.
      std::string name = ancestry->back()->name;
      auto covered = co_await g_index_coverage.load()(ds, index, std::move(name));
      if (!covered) co_return pv::Err(std::move(covered).error());
      // An empty answer means the coverage is not known: the recorded bitmap then stays and is not
      // cleared.
      if (covered.value()) index.fragment_bitmap = std::move(*covered.value());
    }
    if (!index.index_details && pv::tracing::enabled(pv::tracing::Level::debug)) {
      pv::tracing::event(pv::tracing::Level::debug, kTarget,
                         fmt::format("the index with uuid {} is missing index metadata.  This probably means it was "
                                     "written with Vexil version <= 0.19.2.  This is not a problem.",
                                     uuid));
    }
  }
  co_return Status{};
}

// ---- the commits -----------------------------------------------------------------------

Task<Result<std::pair<Manifest, IndexList>>> load_restore_manifest(vexil_io::ObjectStorePtr store,
                                                                   CommitHandlerPtr handler, os::Path base,
                                                                   uint64_t version, ManifestBuildOptions options,
                                                                   std::string transaction_file,
                                                                   std::optional<Manifest> newest) {
  // Looks the version up by number in the base path, so the restored version need not be the one
  // the caller has open.
  auto location = co_await handler->version_location(base, version, store->inner);
  if (!location) co_return pv::Err(std::move(location).error());
  // Read as any version found after opening: a version that is not there
  // is the read's own error, not a dataset that does not exist. The reader
  // flags are checked as on opening (republishing a manifest this build
  // cannot read would drop what it does not understand), and dictionary
  // values are loaded so that the new manifest keeps them.
  auto manifest = co_await dataset::read_version_manifest(store, location.value());
  if (!manifest) co_return pv::Err(std::move(manifest).error());
  Manifest m = std::move(manifest).value();
  const auto when = options.commit_time.value_or(std::chrono::system_clock::now());
  auto nanos = vexil_table::io::manifest::commit_timestamp_nanos(when);
  if (!nanos) co_return pv::Err(std::move(nanos).error());
  // The content is old but the commit is new: timestamp and transaction file name are those of
  // this commit. The version number is still the restored one here, and `build_candidate` sets the
  // new one.
  m.timestamp_nanos = *nanos;
  m.transaction_file = std::move(transaction_file);
  if (newest) {
    // Ids handed out after the restored version stay used: handing them
    // out again would give two fragments or rows one id, and caches keyed
    // by them would serve the wrong ones.
    m.max_fragment_id = std::max(m.max_fragment_id, newest->max_fragment_id);
    m.next_row_id = std::max(m.next_row_id, newest->next_row_id);
  }
  // The indices come from the restored version's own file, so they match the fragments restored
  // with them and not those of the newest version.
  auto indices = co_await vexil_table::io::manifest::read_manifest_indexes(store, location.value().path, m);
  if (!indices) co_return pv::Err(std::move(indices).error());
  co_return std::make_pair(std::move(m), std::move(indices).value());
}

// Publishes a manifest that has no predecessor: `compose_manifest` gets a null manifest and an
// empty index list. There is one attempt and no retry, since losing the race means somebody else
// has created the dataset.
Task<Result<Published>> commit_first_manifest(std::optional<uint64_t> blob_version, vexil_io::ObjectStorePtr store,
                                              CommitHandlerPtr handler, os::Path base, Transaction transaction,
                                              ManifestBuildOptions options, vexil_core::cache::FileMetadataCache cache,
                                              ManifestNamingScheme naming_scheme) {
  // Waited for in full before the manifest is built, so the published manifest cannot name a file
  // that is still being written.
  auto name = co_await write_transaction_file(store, base, transaction);
  if (!name) co_return pv::Err(std::move(name).error());
  auto built = compose_manifest(transaction, nullptr, {}, *name, options, blob_version);
  if (!built) co_return pv::Err(std::move(built).error());
  auto [manifest, indices] = std::move(built).value();
  manifest.blob_dataset_version = blob_version;
  std::optional<std::vector<tf::IndexMetadata>> index_arg;
  if (!indices.empty()) index_arg = std::move(indices);
  auto published =
      co_await dataset::publish_manifest(store, handler, base, manifest, std::move(index_arg), options, naming_scheme);
  if (!published) {
    // A conflict on the first version means the place is taken, so it is reported as an existing
    // dataset and not as a commit conflict.
    if (published.error().is_conflict()) co_return pv::Err(Error::dataset_already_exists(base.as_str()));
    co_return pv::Err(std::move(published).error().into_engine_error(manifest.version));
  }
  // Done only after publishing, so a failed commit leaves no entry for a version that does not
  // exist. This is also the last use of `transaction`, which is moved away.
  vexil_core::cache::metadata_cache_insert<Transaction>(cache, transaction_file_path(base, manifest.version).as_str(),
                                                        std::make_shared<const Transaction>(std::move(transaction)));
  co_return Published{std::move(manifest), std::move(published).value()};
}

namespace {

// One candidate manifest on top of `on`, completed and fixed up.
Task<Result<std::pair<Manifest, IndexList>>> build_candidate(
    const Dataset& on, const vexil_io::ObjectStorePtr& store, const CommitHandlerPtr& handler,
    const Transaction& transaction, const ManifestBuildOptions& options, const std::string& transaction_file,
    std::optional<uint64_t> blob_version, uint64_t version, bool recompute) {
  // Both branches fill the same pair, and everything after them applies to restored and composed
  // manifests alike.
  std::pair<Manifest, IndexList> built;
  if (const auto* r = transaction.operation.get<dataset::op::Restore>()) {
    // A restore takes its content from the old version, but needs the newest manifest for the ids
    // already handed out.
    std::optional<Manifest> newest = on.manifest();
    auto restored = co_await load_restore_manifest(store, handler, on.base(), r->version, options, transaction_file,
                                                   std::move(newest));
    if (!restored) co_return pv::Err(std::move(restored).error());
    built = std::move(restored).value();
  } else {
    // Read from `on` for every candidate: after a lost race the newest version may have gained or
    // lost indices, and those of the previous attempt would undo that.
    auto indices = co_await on.load_indices();
    if (!indices) co_return pv::Err(std::move(indices).error());
    auto composed =
        compose_manifest(transaction, &on.manifest(), *indices.value(), transaction_file, options, blob_version);
    if (!composed) co_return pv::Err(std::move(composed).error());
    built = std::move(composed).value();
  }
  auto& [manifest, indices] = built;
  // Replaces whatever number the manifest came with; for a restore that would be the number of the
  // old version.
  manifest.version = version;
  // The statistics go in before the manifest is checked and returned, so no candidate is published
  // with row counts still to be filled in.
  auto filled = co_await fill_fragment_statistics(on, manifest, recompute);
  if (!filled) co_return pv::Err(std::move(filled).error());
  // The field ids are put right on the candidate itself, before its storage version is checked and
  // its index bitmaps refreshed.
  fix_duplicate_field_ids(manifest);
  auto checked = check_storage_version(manifest);
  if (!checked) co_return pv::Err(std::move(checked).error());
  auto refreshed = co_await refresh_index_fragment_bitmaps(on, indices);
  if (!refreshed) co_return pv::Err(std::move(refreshed).error());
  co_return built;
}

// An empty list becomes no list at all, the form in which the manifest writer is told that a
// version has no indices.
std::optional<std::vector<tf::IndexMetadata>> index_argument(IndexList indices) {
  if (indices.empty()) return std::nullopt;
  return indices;
}

}  // namespace

namespace {

// A transaction file being written: its outcome, waited for once and then
// kept for every later attempt of the commit.
class PendingTransactionFile {
 public:
  explicit PendingTransactionFile(pv::runtime::JoinHandle<Result<std::string>> write) : write_(std::move(write)) {}

  // A copy of the write's error; the error itself is kept for `take`.
  Task<Status> wait() {
    if (!done_) {
      // Set before the join, which may be done only once. Waits must therefore follow one another:
      // a second wait begun while the first is still joining would find `done_` set and no failure
      // yet.
      done_ = true;
      failure_ = error_of_joined(co_await write_.join());
    }
    // Handing out copies lets every attempt of a commit see the same failure, while the original
    // stays here for `take`.
    if (failure_) co_return pv::Err(vexil_core::clone_error(*failure_));
    co_return Status{};
  }

  // The write's own error, once the write has ended; nothing after that.
  Task<std::optional<Error>> take() {
    (void)co_await wait();
    // Moving from an optional leaves it engaged with a moved-from error, so the reset is needed to
    // make later calls find nothing.
    std::optional<Error> out = std::move(failure_);
    failure_.reset();
    co_return out;
  }

 private:
  pv::runtime::JoinHandle<Result<std::string>> write_;
  bool done_ = false;
  std::optional<Error> failure_;
};

// The transaction file, then the other files the caller still writes.
Task<Status> transaction_and_files_complete(std::shared_ptr<PendingTransactionFile> written,
                                            std::function<Task<Status>()> files) {
  // A failed transaction file ends the wait here and the caller's files are not asked for. With no
  // `files` callback the transaction file's result is the answer.
  auto st = co_await written->wait();
  if (!st || !files) co_return st;
  co_return co_await files();
}

}  // namespace

namespace {

// A detached version of `ds`'s blob dataset holding the transaction's blobs
// operation, and its number; nothing without a blobs operation.
Task<Result<std::optional<uint64_t>>> commit_blob_side(const Dataset& ds, vexil_io::ObjectStorePtr store,
                                                       CommitHandlerPtr handler, const Transaction& transaction,
                                                       const ManifestBuildOptions& options,
                                                       const CommitOptions& commit_options) {
  // No blobs operation is the ordinary case and gives an empty number, not an error.
  if (!transaction.blobs_op) co_return std::optional<uint64_t>();
  auto blobs = co_await ds.blobs_dataset();
  if (!blobs) co_return pv::Err(std::move(blobs).error());
  if (!blobs.value()) {
    co_return pv::Err(vexil_core::error::invalid_input_from_str(
        "The transaction carries a blobs operation but the dataset has no blob dataset"));
  }
  const Dataset& blob_ds = *blobs.value().value();
  // The blob transaction is read at the blob dataset's own version, which is counted separately
  // from that of the main dataset.
  Transaction blob_txn = dataset::new_transaction(blob_ds.version(), *transaction.blobs_op);
  if (commit_options.uuid_source) blob_txn.uuid = commit_options.uuid_source();
  // Committed detached, so the blob dataset's regular line of versions does not move. The new
  // version is reached through its number, which the main manifest records. No blob version is
  // passed on, as a blob dataset has no blob side of its own here.
  auto blob = co_await commit_detached_version(blob_ds, std::move(store), std::move(handler), std::move(blob_txn),
                                               options, commit_options, std::nullopt);
  if (!blob) co_return pv::Err(std::move(blob).error());
  co_return std::optional<uint64_t>(blob.value().first.version);
}

}  // namespace

// Publishes the next regular version. The blob side and the transaction file are written once and
// reused by every attempt; only the candidate manifest, its number and the conflict check are
// repeated.
Task<Result<Published>> commit_transaction(Dataset ds, vexil_io::ObjectStorePtr store, CommitHandlerPtr handler,
                                           Transaction transaction, ManifestBuildOptions options,
                                           CommitOptions commit_options, ManifestNamingScheme naming_scheme) {
  // 1. The blob side first, as a detached version of the blob dataset.
  auto blob_side = co_await commit_blob_side(ds, store, handler, transaction, options, commit_options);
  if (!blob_side) co_return pv::Err(std::move(blob_side).error());
  const std::optional<uint64_t> blob_version = blob_side.value();

  // 2. The transaction file, once, written while the manifest is made: a
  // manifest naming it is published only once it is complete (the
  // manifest's writer waits for it).
  const std::string name = transaction_file_name(transaction);
  // Spawned on the executor this coroutine runs on, so that the checks below go on during the
  // write. That is possible because the file's name is worked out from the transaction and is
  // known before the write has ended.
  auto written = std::make_shared<PendingTransactionFile>(pv::runtime::spawn_joinable(
      co_await boost::asio::this_coro::executor, write_transaction_file(store, ds.base(), transaction)));
  auto transaction_file_complete = [written, files = commit_options.files_complete]() {
    // Passes its captures as arguments to a coroutine taking them by value, so each wait holds its
    // own reference to the pending write.
    return transaction_and_files_complete(written, files);
  };

  // A refused commit still waits for its transaction file: nothing is
  // written after the commit has answered.
  auto committed = co_await [&]() -> Task<Result<Published>> {
    // 3. and 4. The newest version and everything committed since ours.
    Dataset working = ds;
    // `working` moves on to the newest version, here and after every lost race, while `ds` stays
    // at the version the caller opened.
    if (auto st = co_await working.checkout_latest(); !st) co_return pv::Err(std::move(st).error());
    auto limit = co_await io_limit(working);
    if (!limit) co_return pv::Err(std::move(limit).error());
    uint64_t latest = working.version();
    // A read version at or past the newest (a detached one, say) has nothing
    // committed after it on the main line.
    const uint64_t first = transaction.read_version < latest ? transaction.read_version + 1 : latest + 1;
    auto since = co_await collect_committed_transactions(working, first, latest, *limit);
    if (!since) co_return pv::Err(std::move(since).error());
    uint64_t target = latest + 1;
    if (target & kDetachedBit) co_return pv::Err(detached_range_error());
    // The order of the loads does not matter here, as the transaction has to be compatible with
    // each of these versions.
    for (const auto& [version, committed] : since.value()) {
      auto st = check_transaction_conflict(transaction, version, committed.get());
      if (!st) co_return pv::Err(std::move(st).error());
    }

    // 5. Attempts.
    for (uint32_t attempt = 0; attempt < commit_options.max_attempts; ++attempt) {
      // Checked again at every retry: a writer that lost its race to the
      // last regular number would otherwise publish its version with bit 63
      // set, a regular commit filed among the detached versions, where no
      // newest-version lookup finds it.
      if (target & kDetachedBit) co_return pv::Err(detached_range_error());
      // A newest manifest with no writer version does not have its recorded statistics relied on:
      // every fragment is counted again instead of just the incomplete ones.
      const bool recompute = !working.manifest().writer_version.has_value();
      auto built = co_await build_candidate(working, store, handler, transaction, options, name, blob_version, target,
                                            recompute);
      if (!built) co_return pv::Err(std::move(built).error());
      auto [manifest, indices] = std::move(built).value();
      auto index_arg = index_argument(std::move(indices));
      // The callback holds publication back until the transaction file and the caller's files are
      // complete. It is passed again at each attempt; a write that has already ended answers at
      // once from its kept outcome.
      auto published =
          co_await dataset::publish_manifest(store, handler, working.base(), manifest, std::move(index_arg), options,
                                             naming_scheme, transaction_file_complete);
      if (published) {
        // `transaction` is moved away here, which is possible because this branch leaves the loop.
        // The entry lets a later conflict check find this version without reading it back.
        vexil_core::cache::metadata_cache_insert<Transaction>(
            working.session()->file_metadata_cache(), transaction_file_path(working.base(), target).as_str(),
            std::make_shared<const Transaction>(std::move(transaction)));
        co_return Published{std::move(manifest), std::move(published).value()};
      }
      // Only a conflict, meaning the number was taken, is worth another attempt. Any other failure
      // would not be cured by a new number and is returned as it is.
      if (!published.error().is_conflict()) co_return pv::Err(std::move(published).error().into_engine_error(target));

      co_await back_off(commit_options, attempt);
      if (auto st = co_await working.checkout_latest(); !st) co_return pv::Err(std::move(st).error());
      latest = working.version();
      // Only versions not checked before are loaded. If 9 was lost and the newest is now 11,
      // versions 9 to 11 are checked and 12 is tried next. If the newest is still 8, the range is
      // empty and 9 is tried again.
      auto checked = co_await check_committed_transactions(working, target, latest, *limit, transaction);
      if (!checked) co_return pv::Err(std::move(checked).error());
      target = latest + 1;
    }
    // Reached when every attempt lost its race. The wait and the conflict check also run after the
    // last attempt, so a real conflict found there is reported in place of this error.
    co_return pv::Err(Error::commit_conflict(
        target, vexil_core::error::box_text(
                    fmt::format("Failed to commit the transaction after {} retries.", commit_options.max_attempts))));
  }();
  // The transaction file is written before anything else of the commit
  // can fail as far as the caller can tell: its failure is the commit's,
  // whatever the attempts met meanwhile.
  if (!committed) {
    // `take` also waits for the write, even when the commit was refused before its first attempt,
    // say by a conflict in step 4. On success no wait is needed, because publication has already
    // waited.
    if (auto failure = co_await written->take()) co_return pv::Err(std::move(*failure));
  }
  co_return committed;
}

// Publishes a version outside the regular line. It builds on `ds` as given, without looking for a
// newer version or checking for conflicts, because it does not claim to follow the newest version.
// The caller has dealt with any blobs operation and passes the resulting number.
Task<Result<Published>> commit_detached_version(Dataset ds, vexil_io::ObjectStorePtr store, CommitHandlerPtr handler,
                                                Transaction transaction, ManifestBuildOptions options,
                                                CommitOptions commit_options, std::optional<uint64_t> blob_version) {
  auto name = co_await write_transaction_file(store, ds.base(), transaction);
  if (!name) co_return pv::Err(std::move(name).error());
  for (uint32_t attempt = 0; attempt < commit_options.max_attempts; ++attempt) {
    // A number is drawn afresh for each attempt, since the one just tried was taken.
    const uint64_t drawn =
        commit_options.detached_version_source ? commit_options.detached_version_source() : random_u64();
    // Setting bit 63 keeps detached numbers apart from regular ones. A drawn 5 becomes
    // 9223372036854775813, and a draw with the bit already set is unchanged.
    const uint64_t version = drawn | kDetachedBit;
    // The dataset does not change between attempts, so the candidates differ by their version
    // number and not by what they are built on. Recorded statistics are kept and only missing ones
    // are filled in.
    auto built =
        co_await build_candidate(ds, store, handler, transaction, options, *name, blob_version, version, false);
    if (!built) co_return pv::Err(std::move(built).error());
    auto [manifest, indices] = std::move(built).value();
    auto index_arg = index_argument(std::move(indices));
    auto published = co_await dataset::publish_manifest(store, handler, ds.base(), manifest, std::move(index_arg),
                                                        options, ManifestNamingScheme::V2);
    // Unlike a regular commit, this leaves no entry in the transaction cache.
    if (published) co_return Published{std::move(manifest), std::move(published).value()};
    if (!published.error().is_conflict()) co_return pv::Err(std::move(published).error().into_engine_error(version));
    co_await back_off(commit_options, attempt);
  }
  // No single version was being aimed at, so the conflict is reported with 0 as its number.
  co_return pv::Err(
      Error::commit_conflict(0, vexil_core::error::box_text(fmt::format(
                                    "Failed find unused random u64 after {} retries.", commit_options.max_attempts))));
}

// Creates a dataset, and first its blob dataset when the transaction carries a blobs operation.
// The order is fixed, as the main manifest needs the number of the blob version.
Task<Result<Published>> commit_first_version(vexil_io::ObjectStorePtr store, CommitHandlerPtr handler, os::Path base,
                                             Transaction transaction, ManifestBuildOptions options,
                                             const CommitOptions& commit_options,
                                             vexil_core::cache::FileMetadataCache cache,
                                             ManifestNamingScheme naming_scheme) {
  std::optional<uint64_t> blob_version;
  if (transaction.blobs_op) {
    // Read version 0: there is no earlier version the blob dataset could have been read at.
    Transaction blob_txn = dataset::new_transaction(0, *transaction.blobs_op);
    if (commit_options.uuid_source) blob_txn.uuid = commit_options.uuid_source();
    // (Named: a temporary inside a co_await is destroyed twice by g++ 12.)
    os::Path blob_base = base.child(dataset::kBlobsDir);
    // The blob dataset is an ordinary first version in a directory below the base. It gets no blob
    // version, which ends the nesting at one level.
    auto blob = co_await commit_first_manifest(std::nullopt, store, handler, blob_base, std::move(blob_txn), options,
                                               cache, naming_scheme);
    if (!blob) co_return pv::Err(std::move(blob).error());
    blob_version = blob.value().first.version;
  }
  co_return co_await commit_first_manifest(blob_version, std::move(store), std::move(handler), std::move(base),
                                           std::move(transaction), std::move(options), std::move(cache), naming_scheme);
}

// The detached form of a commit with its blob side: both versions are detached, and the main
// manifest records the number of the blob one, if there is one.
Task<Result<Published>> commit_detached(Dataset ds, vexil_io::ObjectStorePtr store, CommitHandlerPtr handler,
                                        Transaction transaction, ManifestBuildOptions options,
                                        CommitOptions commit_options) {
  auto blob_side = co_await commit_blob_side(ds, store, handler, transaction, options, commit_options);
  if (!blob_side) co_return pv::Err(std::move(blob_side).error());
  co_return co_await commit_detached_version(std::move(ds), std::move(store), std::move(handler),
                                             std::move(transaction), std::move(options), std::move(commit_options),
                                             blob_side.value());
}

}  // namespace vexil::io::commit

namespace vexil::dataset {

// The single way the commits here hand a manifest to the writer. It translates the build options
// into the writer's configuration and decides what must be finished between writing the manifest
// and publishing it. The manifest is taken by reference, and the commits return that same object
// once it is published.
Task<vexil_table::io::commit::CommitResult<os::Path>> publish_manifest(
    vexil_io::ObjectStorePtr store, CommitHandlerPtr handler, os::Path base, Manifest& manifest,
    vexil_table::io::commit::IndexList indices, const io::commit::ManifestBuildOptions& options,
    ManifestNamingScheme naming_scheme, std::function<Task<vexil_core::Status>()> before_publish) {
  vexil_table::io::manifest::ManifestWriteConfig config;
  config.auto_set_feature_flags = options.set_feature_flags;
  // The candidate's own flag counts too: a dataset never loses its stable
  // row ids (see `compose_manifest`).
  config.use_move_stable_row_ids =
      options.stable_row_ids || (manifest.reader_feature_flags & vexil_table::format::kFlagStableRowIds) != 0;
  config.timestamp = options.commit_time;
  // Files written through a deferring view of the store (data, deletions,
  // the transaction file, the manifest itself) are made durable together,
  // after the manifest is written and before it is published.
  if (auto flushes = store->deferred_flushes) {
    // The earlier callback runs first because it waits for files still being written; flushing
    // before it would miss them. Its failure ends the chain without a flush, and a failed flush is
    // returned as an error so that the manifest is not published over files that may not last.
    before_publish = [earlier = std::move(before_publish), flushes]() -> Task<vexil_core::Status> {
      if (earlier) {
        auto ready = co_await earlier();
        if (!ready) co_return ready;
      }
      auto flushed = co_await flushes->flush();
      if (!flushed)
        co_return pv::Err(vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(flushed).error())));
      co_return vexil_core::Status{};
    };
  }
  config.before_publish = std::move(before_publish);
  co_return co_await vexil_table::io::manifest::write_manifest_file(
      std::move(store), std::move(handler), std::move(base), manifest, std::move(indices), config, naming_scheme);
}

Task<vexil_core::Result<std::optional<DatasetPtr>>> open_blob_dataset(Dataset ds) {
  using R = vexil_core::Result<std::optional<DatasetPtr>>;
  // A dataset without a blob side is a success with nothing in it, so callers must test both the
  // result and the optional inside it.
  if (!ds.manifest().blob_dataset_version) co_return R(std::optional<DatasetPtr>{});
  os::Path blob_base = ds.base().child(kBlobsDir);
  // Asks for exactly the version the manifest recorded and not the newest one. That version may be
  // detached, as later commits make it, and keeps the blobs in step with the main version being
  // read.
  auto location = co_await ds.commit_handler()->version_location(blob_base, *ds.manifest().blob_dataset_version,
                                                                 ds.object_store()->inner);
  if (!location) co_return pv::Err(std::move(location).error());
  // The side manifest meets the reader flags check of every other version
  // read: blobs written with a reader feature this build lacks would be
  // read without it and could come back wrong.
  auto manifest = co_await read_version_manifest(ds.object_store(), location.value());
  if (!manifest) co_return pv::Err(std::move(manifest).error());
  // The blob dataset shares the parent's object store, session and commit handler; its base path,
  // URI and manifest are its own.
  auto blob = std::make_shared<const Dataset>(
      ds.object_store(), std::move(blob_base), fmt::format("{}/{}", ds.uri(), kBlobsDir),
      std::make_shared<const Manifest>(std::move(manifest).value()), location.value().path, ds.session(),
      ds.commit_handler(), ManifestNamingScheme::V2);
  co_return R(std::optional<DatasetPtr>(std::move(blob)));
}

// The dataset is copied into the task, so the task does not depend on this object staying alive
// while it runs.
Task<vexil_core::Result<std::optional<DatasetPtr>>> Dataset::blobs_dataset() const { return open_blob_dataset(*this); }

}  // namespace vexil::dataset
