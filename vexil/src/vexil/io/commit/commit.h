// Committing a transaction: the first version of a dataset, the next regular
// version (with the check against everything committed meanwhile and
// retries against concurrent writers) and detached versions.
//
// No lock is taken anywhere: writers are separated by the commit handler's
// publication alone, which refuses a version number that exists already.
// Every file a version references (data, deletion and transaction files) is
// complete before its manifest is published; a writer that stops half-way
// leaves only unreferenced files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pv/objectstore/path.h"
#include "pv/runtime/runtime.h"
#include "vexil/dataset/dataset.h"
#include "vexil/dataset/transaction.h"
#include "vexil/io/commit/compose.h"
#include "vexil_core/cache.h"
#include "vexil_core/error.h"
#include "vexil_io/object_store.h"
#include "vexil_table/io/commit/commit_handler.h"

namespace vexil::io::commit {

namespace os = pv::objectstore;
using dataset::Dataset;
using dataset::Transaction;
using vexil_table::format::Fragment;
using vexil_table::format::Manifest;
using vexil_table::io::commit::CommitHandlerPtr;
using vexil_table::io::commit::ManifestNamingScheme;
template <class T = void>
using Task = pv::runtime::Task<T>;

inline constexpr uint32_t kDefaultCommitAttempts = 20;
inline constexpr uint64_t kDetachedBit = uint64_t{1} << 63;

// The wait after a lost race: receives the attempt number and the delay
// drawn for it. The default sleeps for the delay on the runtime's timer.
using BackoffSleep = std::function<Task<void>(uint32_t attempt, std::chrono::milliseconds delay)>;

struct CommitOptions {
  // Manifests built and offered to the handler before giving up.
  uint32_t max_attempts = kDefaultCommitAttempts;
  // Empty: sleep for `retry_delay(attempt)`.
  BackoffSleep backoff;
  // Empty: a random 64-bit draw. The detached bit is set on whatever it gives.
  std::function<uint64_t()> detached_version_source;
  // Empty: fresh random version-4 uuids for the blob side's transactions.
  std::function<std::string()> uuid_source;
  // Awaited, once the transaction file is complete, before any version is
  // published (before the flush of files written through a deferring
  // view): files the transaction names that were still being written when
  // the commit began. Its error fails the attempt as the transaction
  // file's does. Empty: nothing to wait for.
  std::function<Task<vexil_core::Status>()> files_complete;
};

// The error of a job joined for a result: the join's own failure, else the
// job's error; none when the job succeeded. For writes the commit waits for.
template <class T>
std::optional<vexil_core::Error> error_of_joined(pv::Result<vexil_core::Result<T>, pv::runtime::JoinError> joined) {
  if (!joined) return vexil_core::error_from_join_error(joined.error());
  if (!joined.value()) return std::move(joined.value()).error();
  return std::nullopt;
}

// ---- transactions of committed versions --------------------------------------------

// The transaction committed as `version`: from the session's metadata cache,
// else read from the file that version's manifest names and then cached.
Task<vexil_core::Result<std::shared_ptr<const Transaction>>> committed_transaction_at(Dataset ds, uint64_t version);

inline Task<vexil_core::Result<std::shared_ptr<const Transaction>>> read_version_transaction(Dataset ds,
                                                                                             uint64_t version) {
  return committed_transaction_at(std::move(ds), version);
}

// The transactions of versions [first, last], loaded at most `limit` at a
// time, in the order their loads finish. Any failed load fails the whole
// walk, a missing version included: skipping one would let a conflicting
// change through unchecked.
Task<vexil_core::Result<std::vector<std::pair<uint64_t, std::shared_ptr<const Transaction>>>>>
collect_committed_transactions(Dataset ds, uint64_t first, uint64_t last, size_t limit);

// Loads the transactions of [first, last] like `collect_committed_transactions`
// and checks each against `own` as it arrives; the first conflict or failed
// load ends the walk.
Task<vexil_core::Status> check_committed_transactions(Dataset ds, uint64_t first, uint64_t last, size_t limit,
                                                      Transaction own);

// ---- completing a candidate manifest -----------------------------------------------

// Counts the rows in a fragment's data files (deleted ones included).
using PhysicalRowCounter = Task<vexil_core::Result<uint64_t>> (*)(Dataset ds, Fragment fragment);
// The counter the commit uses when a fragment has no recorded count (or its
// count is distrusted). Initially `count_fragment_physical_rows`; tests may
// install their own. Null restores the initial one.
void set_physical_row_counter(PhysicalRowCounter counter);
PhysicalRowCounter physical_row_counter();
// The fragment's own physical row count: the recorded one when the version
// has a writer version, else the row count of its first data file. A
// fragment without data files is an `IO` error, one whose first file holds
// no field of the dataset's schema an `Internal` one.
Task<vexil_core::Result<uint64_t>> count_fragment_physical_rows(Dataset ds, Fragment fragment);
// One fragment's record with its counts brought up to date: the physical
// rows counted when `recompute` is set or none is recorded, else kept; the
// deleted rows likewise, read from its deletion file (none when the read
// finds no deletion vector). A fragment without a deletion file keeps none.
// Every other member of the record is kept as it is; the first failed count
// is the task's error.
Task<vexil_core::Result<Fragment>> fragment_statistics_task(Dataset ds, Fragment fragment, bool recompute);

// Fills missing `physical_rows` and `num_deleted_rows` (all of them when
// `recompute`), reading at most the store's I/O parallelism of fragments at
// a time. Without anything to do the fragment list is left as it is. On
// failure the manifest keeps its old list.
Task<vexil_core::Status> fill_fragment_statistics(Dataset ds, Manifest& manifest, bool recompute);
inline Task<vexil_core::Status> complete_fragment_counts(Dataset ds, Manifest& manifest, bool recompute) {
  return fill_fragment_statistics(std::move(ds), manifest, recompute);
}
Task<vexil_core::Result<std::vector<Fragment>>> recount_fragment_statistics(Dataset ds, std::vector<Fragment> fragments,
                                                                            bool recompute);

// The fragments an index covers, asked of the index itself; none when the
// index cannot tell, and then the entry keeps what it records.
using IndexCoverage = Task<vexil_core::Result<std::optional<vexil_core::utils::mask::Bitmap>>> (*)(
    Dataset ds, vexil_table::format::IndexMetadata index, std::string field_name);
void set_index_coverage(IndexCoverage coverage);
// Until index management can open indexes, the coverage an index records is
// kept as it is: an entry recording none keeps none (it is then kept by
// every commit), never an empty set that would drop it.
Task<vexil_core::Result<std::optional<vexil_core::utils::mask::Bitmap>>> recorded_index_coverage(
    Dataset ds, vexil_table::format::IndexMetadata index, std::string field_name);

// Recomputes the fragment bitmap of every index whose writer predates
// reliable bitmaps (or that has none).
Task<vexil_core::Status> refresh_index_fragment_bitmaps(Dataset ds, IndexList& indices);
inline Task<vexil_core::Status> complete_index_bitmaps(Dataset ds, IndexList& indices) {
  return refresh_index_fragment_bitmaps(std::move(ds), indices);
}

// ---- the commits -------------------------------------------------------------------

// The index list of a restored version and its manifest, marked with the
// restoring transaction's file and the commit time. The larger
// `max_fragment_id` and `next_row_id` of the restored and the `newest`
// manifest are kept, so later writes never reuse an id issued after the
// restored version.
Task<vexil_core::Result<std::pair<Manifest, IndexList>>> load_restore_manifest(
    vexil_io::ObjectStorePtr store, CommitHandlerPtr handler, os::Path base, uint64_t version,
    ManifestBuildOptions options, std::string transaction_file, std::optional<Manifest> newest);
// The restored version read alone: its own ids, no newer manifest weighed
// in (the commit loop passes the newest one to `load_restore_manifest`).
inline Task<vexil_core::Result<std::pair<Manifest, IndexList>>> restore_old_manifest(
    vexil_io::ObjectStorePtr store, CommitHandlerPtr commit_handler, os::Path base, uint64_t version,
    ManifestBuildOptions options, std::string transaction_file) {
  return load_restore_manifest(std::move(store), std::move(commit_handler), std::move(base), version,
                               std::move(options), std::move(transaction_file), std::nullopt);
}

// Version 1 of a dataset that has none: no retries; a version 1 that exists
// already is `DatasetAlreadyExists` naming the base path.
Task<vexil_core::Result<std::pair<Manifest, os::Path>>> commit_first_manifest(
    std::optional<uint64_t> blob_version, vexil_io::ObjectStorePtr store, CommitHandlerPtr handler, os::Path base,
    Transaction transaction, ManifestBuildOptions options, vexil_core::cache::FileMetadataCache cache,
    ManifestNamingScheme naming_scheme);

// The next regular version of `ds`'s dataset, built on the newest version.
Task<vexil_core::Result<std::pair<Manifest, os::Path>>> commit_transaction(
    Dataset ds, vexil_io::ObjectStorePtr store, CommitHandlerPtr handler, Transaction transaction,
    ManifestBuildOptions options, CommitOptions commit_options, ManifestNamingScheme naming_scheme);

// A version with a random number whose top bit is set, built on `ds`'s
// manifest; never the newest version.
Task<vexil_core::Result<std::pair<Manifest, os::Path>>> commit_detached_version(
    Dataset ds, vexil_io::ObjectStorePtr store, CommitHandlerPtr handler, Transaction transaction,
    ManifestBuildOptions options, CommitOptions commit_options, std::optional<uint64_t> blob_version);
inline Task<vexil_core::Result<std::pair<Manifest, os::Path>>> commit_detached_transaction(
    Dataset ds, vexil_io::ObjectStorePtr store, CommitHandlerPtr handler, Transaction transaction,
    ManifestBuildOptions options, CommitOptions commit_options, std::optional<uint64_t> blob_version) {
  return commit_detached_version(std::move(ds), std::move(store), std::move(handler), std::move(transaction),
                                 std::move(options), std::move(commit_options), blob_version);
}

// Version 1 of a new dataset: version 1 of its blob dataset (under
// "_blobs") first when the transaction carries a blobs operation, then the
// dataset's own, which records the blob version.
Task<vexil_core::Result<std::pair<Manifest, os::Path>>> commit_first_version(
    vexil_io::ObjectStorePtr store, CommitHandlerPtr handler, os::Path base, Transaction transaction,
    ManifestBuildOptions options, const CommitOptions& commit_options, vexil_core::cache::FileMetadataCache cache,
    ManifestNamingScheme naming_scheme);

// A detached version of `ds`'s dataset, with a detached version of its blob
// dataset first when the transaction carries a blobs operation.
Task<vexil_core::Result<std::pair<Manifest, os::Path>>> commit_detached(Dataset ds, vexil_io::ObjectStorePtr store,
                                                                        CommitHandlerPtr handler,
                                                                        Transaction transaction,
                                                                        ManifestBuildOptions options,
                                                                        CommitOptions commit_options);

}  // namespace vexil::io::commit

namespace vexil::dataset::transaction {
using vexil::io::commit::load_restore_manifest;
}  // namespace vexil::dataset::transaction

namespace vexil::dataset {

// Finishes a candidate manifest (feature flags when asked, commit time,
// largest fragment id) and hands it to the handler, which writes and
// publishes it. The handler's outcome is returned unchanged.
// `before_publish`, when given, is awaited after the manifest file is
// written and before it is published; its error publishes nothing.
Task<vexil_table::io::commit::CommitResult<os::Path>> publish_manifest(
    vexil_io::ObjectStorePtr store, CommitHandlerPtr handler, os::Path base, Manifest& manifest,
    vexil_table::io::commit::IndexList indices, const io::commit::ManifestBuildOptions& options,
    ManifestNamingScheme naming_scheme, std::function<Task<vexil_core::Status>()> before_publish = {});
// The same step, its arguments in the order the write paths give them.
inline Task<vexil_table::io::commit::CommitResult<os::Path>> commit_manifest_file(
    Manifest& manifest, const io::commit::ManifestWriteSettings& settings, vexil_table::io::commit::IndexList indices,
    CommitHandlerPtr handler, os::Path base, vexil_io::ObjectStorePtr store, ManifestNamingScheme naming_scheme) {
  return publish_manifest(std::move(store), std::move(handler), std::move(base), manifest, std::move(indices), settings,
                          naming_scheme);
}

// The same step, its arguments in the order of the handler's commit.
inline Task<vexil_table::io::commit::CommitResult<os::Path>> finish_and_commit_manifest(
    CommitHandlerPtr handler, vexil_io::ObjectStorePtr store, os::Path base, Manifest& manifest,
    vexil_table::io::commit::IndexList indices, const io::commit::ManifestWriteSettings& settings,
    ManifestNamingScheme naming_scheme) {
  return publish_manifest(std::move(store), std::move(handler), std::move(base), manifest, std::move(indices), settings,
                          naming_scheme);
}

// The companion dataset of blob columns at the version this handle's
// manifest records; none when it records none.
Task<vexil_core::Result<std::optional<DatasetPtr>>> open_blob_dataset(Dataset ds);

}  // namespace vexil::dataset
