/*
 * Removes expired versions of a dataset and the files that no kept version needs. The tags are
 * read first, then all manifests are inspected concurrently, and each adds its file references to
 * one survey guarded by a mutex, on the kept or the old side. Deletion starts only when the survey
 * is complete and the tag check has passed, because a file can be judged only against the
 * references of every manifest. Expired manifests are removed first, then the dataset is listed
 * and each file is decided by its path, its age and the survey. Times are signed 64-bit
 * nanoseconds since the epoch, clamped at the ends of the range.
 */
#include "vexil/dataset/cleanup/cleanup.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "pv/base/debug.h"
#include "pv/objectstore/local.h"
#include "pv/runtime/buffered.h"
#include "vexil_io/object_store.h"
#include "vexil_table/io/deletion.h"
#include "vexil_table/io/manifest.h"

namespace vexil::dataset::cleanup {

namespace tf = vexil_table::format;
namespace ost = vexil_io::object_store;
using vexil_core::Result;
using vexil_core::Status;

namespace {

constexpr size_t kDeleteBatch = 1000;

// The fate of one listed object.
enum class Verdict { Keep, Delete };

// Clamps instead of wrapping, since a wrapped time would turn a far future into a distant past and
// reverse the age comparisons.
TimeNanos saturate(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Compares characters, not path segments, so a prefix may end inside a name: "_versions/.tmp"
// matches "_versions/.tmp42". A string shorter than the prefix does not match.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Looks only at the last segment, so a dot in a directory name does not count: "data/a.b.vexil"
// gives "vexil" and "v1.0/file" gives an empty extension.
std::string_view extension_of(std::string_view rel) {
  auto slash = rel.rfind('/');
  std::string_view last = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  return last.substr(dot + 1);
}

// The member pointer selects the set, so data, deletion and transaction files follow one rule. A
// reference from a kept version always wins. Without one, an older file goes, while a recent one
// goes only if an expired manifest names it: an unnamed recent file may belong to a write that has
// not committed yet.
Verdict by_refs(const std::string& rel, bool maybe_in_progress, std::unordered_set<std::string> FileRefs::*set,
                const ManifestSurvey& findings) {
  if ((findings.kept_refs.*set).count(rel)) return Verdict::Keep;
  if (!maybe_in_progress) return Verdict::Delete;
  if ((findings.old_refs.*set).count(rel)) return Verdict::Delete;
  return Verdict::Keep;
}

// On a local store: true when no segment of `path` below `base`, nor the
// object itself, is a symbolic link and the object is a plain file. Other
// stores have no links and always pass.
bool safe_to_remove(const vexil_io::ObjectStore& store, const os::Path& base, const os::Path& path) {
  if (!ost::object_store_is_local(store)) return true;
  std::filesystem::path root = "/";
  std::filesystem::path full;
  // A plain local file system maps the base to its own place on disk; for any other store type
  // that counts as local, the base is taken from the file system root.
  if (auto* local = dynamic_cast<const pv::objectstore::LocalFileSystem*>(store.inner.get())) {
    full = local->path_to_filesystem(base);
  } else {
    full = root / base.as_str();
  }
  auto parts = path.parts();
  auto base_parts = base.parts();
  // The object must lie deeper than the base. This also ensures that the loop runs at least once,
  // so that the file status read after it has been filled in.
  if (parts.size() <= base_parts.size()) return false;
  struct stat st;
  for (size_t i = base_parts.size(); i < parts.size(); ++i) {
    full /= std::string(parts[i]);
    // lstat reports a link itself instead of following it. The path grows by one segment each
    // round, so a linked directory halfway down is caught as well as a linked file. If the status
    // cannot be read, the file is left alone.
    if (::lstat(full.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return false;
  }
  // At this point the status is that of the last segment, the object itself.
  return S_ISREG(st.st_mode);
}

// Store and path are taken by value because the tasks are created first and run later; each frame
// owns what it reads.
Task<Result<uint64_t>> manifest_size(vexil_io::ObjectStorePtr store, os::Path path) {
  co_return co_await ost::object_store_size(*store, path);
}

// Deletes `batch` and returns the first failure.
Task<Status> remove_batch(vexil_io::ObjectStorePtr store, std::vector<Result<os::Path>> batch) {
  // The outcomes of the whole batch are collected before any is checked, so other paths of the
  // batch may already be gone when a failure is returned.
  auto outcomes = co_await ost::object_store_remove_stream(*store, std::move(batch));
  for (auto& o : outcomes) {
    if (!o) co_return pv::Err(std::move(o).error());
  }
  co_return Status{};
}

// Paths removed kDeleteBatch at a time, in the order they are added.
class BatchedRemoval {
 public:
  explicit BatchedRemoval(vexil_io::ObjectStorePtr store) : store_(std::move(store)) {}
  Task<Status> add(os::Path p) {
    batch_.emplace_back(std::move(p));
    if (batch_.size() < kDeleteBatch) co_return Status{};
    co_return co_await flush();
  }
  // Must be called after the last add, or the final partial batch is never removed. With 2500
  // paths, add sends two batches of 1000 and this call sends the remaining 500.
  Task<Status> flush() {
    if (batch_.empty()) co_return Status{};
    // The batch is taken out and the member cleared before the wait, which leaves the object ready
    // for further paths even if this removal fails.
    std::vector<Result<os::Path>> taken = std::move(batch_);
    batch_.clear();
    co_return co_await remove_batch(store_, std::move(taken));
  }

 private:
  vexil_io::ObjectStorePtr store_;
  std::vector<Result<os::Path>> batch_;
};

}  // namespace

TimeNanos timestamp_nanos(os::Timestamp t) {
  return saturate(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

TimeNanos now_nanos() { return timestamp_nanos(std::chrono::system_clock::now()); }

namespace {
TimeNanos date_time_nanos(const tf::DateTimeUtc& ts) {
  // The product is formed in 128 bits because it can exceed 64: 10,000,000,000 seconds are 10^19
  // nanoseconds, above the limit of about 9.22 * 10^18, and are clamped to it.
  return saturate(static_cast<__int128>(ts.seconds) * 1000000000 + ts.nanos);
}
}  // namespace

TimeNanos manifest_time_nanos(const tf::Manifest& m) { return date_time_nanos(tf::manifest_timestamp(m)); }

// With now at 10 s and an age of 3 s and 500 ns, the cut-off is 6,999,999,500 ns. An age too large
// for the range gives the smallest time, and then every manifest counts as recent.
TimeNanos cutoff_from(TimeNanos now, MaxAge age) {
  __int128 a = static_cast<__int128>(age.seconds) * 1000000000 + age.nanos;
  return saturate(static_cast<__int128>(now) - a);
}

void CleanupStats::debug_fmt(pv::DebugWriter& w) const {
  w.record("CleanupStats").field("removed_bytes", removed_bytes).field("removed_versions", removed_versions).finish();
}

// Strict and by whole segments: "a/b/c" lies under "a/b", but "a/bc" and "a/b" itself do not.
bool lies_under(const os::Path& path, const os::Path& base) {
  auto p = path.parts();
  auto b = base.parts();
  if (p.size() <= b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i)
    if (p[i] != b[i]) return false;
  return true;
}

// Gives the key under which files are compared. References and listed files both have to pass
// through the same form, or a file in use would not be found in the survey. A path outside the
// base comes back whole, the base itself as an empty string.
std::string relative_path(const os::Path& path, const os::Path& base) {
  auto p = path.parts();
  auto b = base.parts();
  bool under = p.size() >= b.size();
  for (size_t i = 0; under && i < b.size(); ++i) under = p[i] == b[i];
  if (!under) return path.as_str();
  std::string out;
  for (size_t i = b.size(); i < p.size(); ++i) {
    if (p[i].empty()) continue;
    if (!out.empty()) out += '/';
    out += p[i];
  }
  return out;
}

void collect_manifest_files(const os::Path& base, const tf::Manifest& manifest,
                            const std::vector<tf::IndexMetadata>& indices, FileRefs& refs) {
  for (const auto& frag : *manifest.fragments) {
    // Recorded names are joined as the readers join them, so a name with an
    // escaped byte matches the file that was written for it.
    for (const auto& file : frag.files)
      refs.data_files.insert(relative_path(base.child("data").child(file.path), base));
    if (frag.deletion_file) {
      auto p = vexil_table::io::deletion::deletion_file_path(base, frag.id, *frag.deletion_file);
      refs.deletion_files.insert(relative_path(p, base));
    }
  }
  // Starting from an empty path yields the key relative to the base directly, in the form the
  // listing is compared with.
  if (manifest.transaction_file)
    refs.transaction_files.insert(os::Path().child("_transactions").child(*manifest.transaction_file).as_str());
  // An index is recorded by its UUID alone, as everything in its directory is kept or removed
  // together.
  for (const auto& idx : indices) refs.index_ids.insert(tf::uuid_to_string(idx.uuid));
}

void record_manifest_references(const os::Path& base, const tf::Manifest& manifest,
                                const std::vector<tf::IndexMetadata>& indices, bool kept, ManifestSurvey& findings) {
  // A file used by both a kept and an expired version ends up in both sets; lookups ask the kept
  // set first, which is what protects it.
  collect_manifest_files(base, manifest, indices, kept ? findings.kept_refs : findings.old_refs);
}

VersionFate version_fate(uint64_t handle_version, TimeNanos cutoff, const std::set<uint64_t>& tagged_versions,
                         const tf::Manifest& manifest) {
  VersionFate f;
  // Versions at or above the one the handle has open count as latest. With the handle at 7,
  // versions 7 and 8 both do, so a commit made after the dataset was opened is not expired.
  f.latest = handle_version <= manifest.version;
  // A manifest exactly as old as the cut-off still counts as recent.
  f.recent = manifest_time_nanos(manifest) >= cutoff;
  f.tagged = tagged_versions.count(manifest.version) > 0;
  return f;
}

Task<Status> inspect_manifest_file(CleanupRun run, std::set<uint64_t> tagged_versions, os::Path path,
                                   std::shared_ptr<std::mutex> mu, std::shared_ptr<ManifestSurvey> findings) {
  const auto& store = run.dataset.object_store();
  auto manifest = co_await vexil_table::io::manifest::read_manifest(store, path, std::nullopt);
  if (!manifest) co_return pv::Err(std::move(manifest).error());
  // The indexes are read along with the manifest, before anything is recorded, so a failed read
  // leaves no partial entry in the survey.
  auto indices = co_await vexil_table::io::manifest::read_manifest_indexes(store, path, manifest.value());
  if (!indices) co_return pv::Err(std::move(indices).error());
  auto fate = version_fate(run.dataset.version(), run.cutoff, tagged_versions, manifest.value());
  // Taken after the last wait, so the mutex is never held across a suspension; from here to the
  // end the survey is updated as one step.
  std::lock_guard lock(*mu);
  if (fate.tagged) findings->tagged_versions_found.insert(manifest.value().version);
  // Collects the versions that only a tag keeps alive, which the caller may want to treat as an
  // error.
  if (fate.tagged && !fate.latest && !fate.recent) findings->tagged_expired_versions.insert(manifest.value().version);
  record_manifest_references(run.dataset.base(), manifest.value(), indices.value(), fate.kept(), *findings);
  if (!fate.kept()) findings->expired_manifests.push_back(std::move(path));
  co_return Status{};
}

namespace {

// Decides from the path and the survey alone, and what no rule recognizes is kept. A file must
// have both a known extension and the directory that goes with it before its references are even
// looked up.
Verdict deletion_verdict(const os::Path& base, const os::Path& path, bool maybe_in_progress,
                         const ManifestSurvey& findings) {
  if (!lies_under(path, base)) return Verdict::Keep;
  std::string rel = relative_path(path, base);
  // Temporary manifests are named by no version, so age alone decides.
  if (starts_with(rel, "_versions/.tmp")) return maybe_in_progress ? Verdict::Keep : Verdict::Delete;
  if (starts_with(rel, "_indices")) {
    auto slash = rel.find('/');
    if (slash == std::string::npos) return Verdict::Keep;
    auto rest = std::string_view(rel).substr(slash + 1);
    // The segment after the first slash is the index UUID: "_indices/U/part" gives U. Without a
    // slash or with an empty segment, nothing identifies an index and the file is kept.
    auto uuid = std::string(rest.substr(0, rest.find('/')));
    if (uuid.empty()) return Verdict::Keep;
    if (findings.kept_refs.index_ids.count(uuid)) return Verdict::Keep;
    if (!maybe_in_progress) return Verdict::Delete;
    // A recent file of an index that no manifest names falls through to the extension rules, and
    // as its path begins with "_indices", each of them keeps it.
    if (findings.old_refs.index_ids.count(uuid)) return Verdict::Delete;
  }
  auto ext = extension_of(rel);
  if (ext == "vexil") {
    return starts_with(rel, "data") ? by_refs(rel, maybe_in_progress, &FileRefs::data_files, findings) : Verdict::Keep;
  }
  if (ext == "arrow" || ext == "bin") {
    return starts_with(rel, "_deletions") ? by_refs(rel, maybe_in_progress, &FileRefs::deletion_files, findings)
                                          : Verdict::Keep;
  }
  if (ext == "txn") {
    return starts_with(rel, "_transactions") ? by_refs(rel, maybe_in_progress, &FileRefs::transaction_files, findings)
                                             : Verdict::Keep;
  }
  return Verdict::Keep;
}

}  // namespace

std::optional<os::Path> path_if_unreferenced(const os::Path& base, const os::Path& path, bool maybe_in_progress,
                                             const ManifestSurvey& findings) {
  if (deletion_verdict(base, path, maybe_in_progress, findings) == Verdict::Delete) return path;
  return std::nullopt;
}

vexil_core::Error tagged_versions_error(const std::unordered_map<std::string, refs::TagContents>& tags,
                                        const std::set<uint64_t>& tagged_expired_versions) {
  // An ordered map makes the message list the tags by name, whatever order the hash map yields.
  // The count is of tags, not versions: two tags on version 3 count as two.
  std::map<std::string, uint64_t> found;
  for (const auto& [name, contents] : tags)
    if (tagged_expired_versions.count(contents.version)) found.emplace(name, contents.version);
  std::string listed;
  for (const auto& [name, version] : found) {
    if (!listed.empty()) listed += ", ";
    listed += fmt::format("{}: {}", pv::debug_string(name), version);
  }
  return vexil_core::Error::cleanup(
      fmt::format("{} tagged version(s) have been marked for cleanup. Either set `error_if_tagged_old_versions=false` "
                  "or delete the following tag(s) to enable cleanup: {{{}}}",
                  found.size(), listed));
}

Task<Result<CleanupStats>> delete_unreferenced(CleanupRun run, std::shared_ptr<ManifestSurvey> findings,
                                               TimeNanos now) {
  const auto store = run.dataset.object_store();
  const auto& base = run.dataset.base();
  // Files modified at or after this time may belong to a write still under way. It is measured
  // from the current time, independently of the cut-off.
  const TimeNanos grace = saturate(static_cast<__int128>(now) - __int128{kUnverifiedGracePeriodSeconds} * 1000000000);
  auto io = ost::object_store_io_parallelism(*store);
  if (!io) co_return pv::Err(std::move(io).error());

  // Sizes of the expired manifests, before anything is removed.
  uint64_t manifest_bytes = 0;
  std::optional<vexil_core::Error> size_error;
  {
    std::vector<Task<Result<uint64_t>>> sizes;
    for (const auto& p : findings->expired_manifests) sizes.push_back(manifest_size(store, p));
    pv::runtime::Buffered<Result<uint64_t>> runner(io.value(), std::move(sizes));
    while (auto r = co_await runner.next()) {
      // After a first failure the remaining results are still drained but no longer added. The
      // error is held until the removals are done, so an unreadable size does not stop the
      // cleanup, only its report.
      if (size_error) continue;
      if (!*r) {
        size_error = std::move(*r).error();
        continue;
      }
      manifest_bytes += r->value();
    }
  }

  // Expired manifests go first: once they are gone no published version
  // references the files removed below (removing those first could leave,
  // after a crash, a published manifest naming files that are gone).
  {
    BatchedRemoval removal(store);
    for (const auto& p : findings->expired_manifests) {
      if (!lies_under(p, base)) continue;
      auto st = co_await removal.add(p);
      if (!st) co_return pv::Err(std::move(st).error());
    }
    // The last partial batch must be gone before the listing below starts to remove files, or the
    // order manifests first would not hold.
    auto st = co_await removal.flush();
    if (!st) co_return pv::Err(std::move(st).error());
  }

  // Then each listed file is decided as the listing comes in, never gathered
  // whole, and the decided ones are removed in batches meanwhile: a listing
  // that fails midway has removed what was decided before it failed.
  uint64_t removed_bytes = 0;
  {
    auto listing = ost::object_store_list_all(
        *store, base,
        os::Timestamp(std::chrono::duration_cast<os::Timestamp::duration>(std::chrono::nanoseconds(run.cutoff))));
    BatchedRemoval removal(store);
    std::optional<vexil_core::Error> listing_error;
    for (;;) {
      auto item = co_await listing.next();
      if (!item) break;
      // Leaves the loop without returning, so files already queued are still flushed before the
      // listing's error is reported.
      if (!*item) {
        listing_error = std::move(*item).error();
        break;
      }
      const auto& meta = item->value();
      // With unverified removal requested no file counts as in progress, and recent unreferenced
      // files are deleted too.
      bool maybe_in_progress = !run.remove_unverified && timestamp_nanos(meta.last_modified) >= grace;
      if (!path_if_unreferenced(base, meta.location, maybe_in_progress, *findings)) continue;
      // A symbolic link, or what is no plain file, is left alone: following
      // it could remove files outside the dataset.
      if (!safe_to_remove(*store, base, meta.location)) continue;
      // Counted when queued rather than when removed; the sum is returned only if every batch
      // succeeded.
      removed_bytes += meta.size;
      auto st = co_await removal.add(meta.location);
      if (!st) co_return pv::Err(std::move(st).error());
    }
    auto st = co_await removal.flush();
    if (!st) co_return pv::Err(std::move(st).error());
    if (listing_error) co_return pv::Err(std::move(*listing_error));
  }
  if (size_error) co_return pv::Err(std::move(*size_error));
  co_return CleanupStats{removed_bytes + manifest_bytes, findings->expired_manifests.size()};
}

Task<Result<CleanupStats>> remove_old_versions(CleanupRun run) {
  // Nothing has been removed yet at this point, so unreadable tags end the cleanup with the
  // dataset unchanged.
  auto tags = co_await run.dataset.tags().list();
  if (!tags) co_return pv::Err(std::move(tags).error());
  std::set<uint64_t> tagged_versions;
  for (const auto& [name, contents] : tags.value()) tagged_versions.insert(contents.version);

  auto findings = std::make_shared<ManifestSurvey>();
  auto mu = std::make_shared<std::mutex>();
  auto stream =
      co_await run.dataset.commit_handler()->list_manifest_paths(run.dataset.base(), run.dataset.object_store()->inner);
  if (!stream) co_return pv::Err(std::move(stream).error());
  // The paths are gathered in full before any manifest is read: a listing cut short would hide
  // versions whose files are still needed.
  std::vector<os::Path> paths;
  for (;;) {
    auto item = co_await stream.value()->next();
    if (!item) break;
    if (!*item) co_return pv::Err(std::move(*item).error());
    paths.push_back(std::move(*item).value());
  }
  auto io = ost::object_store_io_parallelism(*run.dataset.object_store());
  if (!io) co_return pv::Err(std::move(io).error());
  {
    std::vector<Task<Status>> inspections;
    for (auto& p : paths)
      inspections.push_back(inspect_manifest_file(run, tagged_versions, std::move(p), mu, findings));
    // Up to the store's I/O parallelism at once (0: no limit), taken as they
    // finish, so a slow manifest never holds back the next reads.
    const size_t limit = io.value() == 0 ? inspections.size() : io.value();
    pv::runtime::BufferUnordered<Status> runner(limit, std::move(inspections));
    // One failed inspection stops the whole cleanup. The files of an unread manifest are missing
    // from the survey, and going on could delete what that version still uses.
    while (auto st = co_await runner.next()) {
      if (!*st) co_return pv::Err(std::move(*st).error());
    }
  }
  // Checked after every manifest is known and before the first removal, so a refusal changes
  // nothing.
  if (run.error_if_tagged_old_versions && !findings->tagged_expired_versions.empty()) {
    co_return pv::Err(tagged_versions_error(tags.value(), findings->tagged_expired_versions));
  }
  co_return co_await delete_unreferenced(std::move(run), std::move(findings), now_nanos());
}

Task<vexil_core::Result<CleanupStats>> cleanup_old_versions(Dataset dataset, tf::DateTimeUtc cutoff,
                                                            std::optional<bool> remove_unverified,
                                                            std::optional<bool> error_if_tagged_old_versions) {
  // Unset options take the cautious values: recent unreferenced files stay, and tagged versions
  // past the cut-off raise an error.
  return remove_old_versions(CleanupRun{std::move(dataset), date_time_nanos(cutoff), remove_unverified.value_or(false),
                                        error_if_tagged_old_versions.value_or(true)});
}

}  // namespace vexil::dataset::cleanup

namespace vexil::dataset {

Task<vexil_core::Result<cleanup::CleanupStats>> prune_old_versions(Dataset dataset, cleanup::MaxAge max_age,
                                                                   std::optional<bool> remove_unverified,
                                                                   std::optional<bool> error_if_tagged_old_versions) {
  // The cut-off is taken from the clock now, when the cleanup is asked for;
  // the cleanup itself runs only once it is awaited.
  cleanup::CleanupRun run{std::move(dataset), cleanup::cutoff_from(cleanup::now_nanos(), max_age),
                          remove_unverified.value_or(false), error_if_tagged_old_versions.value_or(true)};
  // The run is moved into the task, which therefore owns the dataset handle and the fixed cut-off
  // however late it is awaited.
  return cleanup::remove_old_versions(std::move(run));
}

}  // namespace vexil::dataset
