// Removal of old versions and of the files no kept version references.
//
// A run reads every manifest of the dataset, sorts versions into kept
// (the handle's own and newer ones, versions committed at or after the
// cut-off, tagged versions) and expired ones, and records which data,
// deletion, transaction and index files each group references. It then
// removes the expired manifests first and only afterwards the files that
// no kept version references, so a run stopped half-way never leaves a
// published version pointing at removed files. Only objects under the
// dataset's base are ever removed, and on local stores never through a
// symbolic link. A run writes nothing and commits nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pv/objectstore/path.h"
#include "vexil/dataset/dataset.h"
#include "vexil/dataset/refs.h"
#include "vexil_core/error.h"
#include "vexil_table/format/index.h"
#include "vexil_table/format/table.h"

namespace vexil::dataset::cleanup {

// A file modified less than this long ago may belong to an operation that
// is still running.
inline constexpr int64_t kUnverifiedGracePeriodSeconds = 604800;
// The age the table layer uses when it is given none.
inline constexpr int64_t kDefaultCleanupAgeSeconds = 604800;

// A point in time as signed nanoseconds since the epoch; the extremes stand
// for every time before or after what a 64-bit count can hold.
using TimeNanos = int64_t;
TimeNanos now_nanos();
TimeNanos manifest_time_nanos(const vexil_table::format::Manifest& m);
TimeNanos timestamp_nanos(os::Timestamp t);

// A duration of whole seconds plus nanoseconds.
struct MaxAge {
  int64_t seconds = kDefaultCleanupAgeSeconds;
  uint32_t nanos = 0;
};
// `now` minus `age`, saturated: an age reaching before the earliest time
// gives the earliest time (nothing is older, so nothing expires).
TimeNanos cutoff_from(TimeNanos now, MaxAge age);

struct CleanupStats {
  uint64_t removed_bytes = 0;
  uint64_t removed_versions = 0;
  friend bool operator==(const CleanupStats&, const CleanupStats&) = default;
  void debug_fmt(pv::DebugWriter& w) const;
};

struct CleanupRun {
  Dataset dataset;
  TimeNanos cutoff = 0;
  bool remove_unverified = false;
  bool error_if_tagged_old_versions = true;
};

// Files referenced by a group of versions, as paths relative to the base
// (index directories by their uuid text).
struct FileRefs {
  std::unordered_set<std::string> data_files;
  std::unordered_set<std::string> deletion_files;
  std::unordered_set<std::string> transaction_files;
  std::unordered_set<std::string> index_ids;
};

struct ManifestSurvey {
  std::vector<os::Path> expired_manifests;
  FileRefs kept_refs;
  FileRefs old_refs;
  // Every tagged version inspected, whatever else keeps it.
  std::set<uint64_t> tagged_versions_found;
  // The tagged versions that would expire: what the tag check refuses.
  std::set<uint64_t> tagged_expired_versions;
};

// The path with the base's segments taken off its front, the rest joined by
// "/"; a path not under the base stays whole.
std::string relative_path(const os::Path& path, const os::Path& base);
// Whether `path` lies strictly under `base`.
bool lies_under(const os::Path& path, const os::Path& base);

// Adds one manifest's files to `refs`.
void collect_manifest_files(const os::Path& base, const vexil_table::format::Manifest& manifest,
                            const std::vector<vexil_table::format::IndexMetadata>& indices, FileRefs& refs);
// Adds one manifest's files to the kept group of `findings` when `kept`,
// else to its removed group.
void record_manifest_references(const os::Path& base, const vexil_table::format::Manifest& manifest,
                                const std::vector<vexil_table::format::IndexMetadata>& indices, bool kept,
                                ManifestSurvey& findings);

// Whether one version is kept: latest (at or after the handle's version),
// recent (committed at or after the cut-off) or tagged.
struct VersionFate {
  bool latest = false;
  bool recent = false;
  bool tagged = false;
  bool kept() const { return latest || recent || tagged; }
};
VersionFate version_fate(uint64_t handle_version, TimeNanos cutoff, const std::set<uint64_t>& tagged_versions,
                         const vexil_table::format::Manifest& manifest);

// Reads one manifest and its index section and records them in `findings`
// (under `mu`, held only for the recording).
Task<vexil_core::Status> inspect_manifest_file(CleanupRun run, std::set<uint64_t> tagged_versions, os::Path path,
                                               std::shared_ptr<std::mutex> mu,
                                               std::shared_ptr<ManifestSurvey> findings);

// The listed object `path` when it is to be deleted, none when it is kept.
std::optional<os::Path> path_if_unreferenced(const os::Path& base, const os::Path& path, bool maybe_in_progress,
                                             const ManifestSurvey& findings);

// The `Cleanup` error listing the tags that hold expired versions.
vexil_core::Error tagged_versions_error(const std::unordered_map<std::string, refs::TagContents>& tags,
                                        const std::set<uint64_t>& tagged_expired_versions);

// Removes the expired manifests, then every unreferenced object the
// verdict gives up. `now` is the time the grace period is measured from.
Task<vexil_core::Result<CleanupStats>> delete_unreferenced(CleanupRun run, std::shared_ptr<ManifestSurvey> findings,
                                                           TimeNanos now);

Task<vexil_core::Result<CleanupStats>> remove_old_versions(CleanupRun run);

// The same run with its cut-off given as a UTC date-time; the two settings
// default as for `prune_old_versions`.
Task<vexil_core::Result<CleanupStats>> cleanup_old_versions(Dataset dataset, vexil_table::format::DateTimeUtc cutoff,
                                                            std::optional<bool> remove_unverified = {},
                                                            std::optional<bool> error_if_tagged_old_versions = {});

}  // namespace vexil::dataset::cleanup

namespace vexil::dataset {

// Cleanup with the cut-off `max_age` before the time of this call (not of
// the first wait on the result, which starts the work); `remove_unverified`
// defaults to false, `error_if_tagged_old_versions` to true.
Task<vexil_core::Result<cleanup::CleanupStats>> prune_old_versions(
    Dataset dataset, cleanup::MaxAge max_age, std::optional<bool> remove_unverified = {},
    std::optional<bool> error_if_tagged_old_versions = {});

// The dataset handle's name for the same cleanup: the cut-off is
// `older_than` before the time of this call.
inline Task<vexil_core::Result<cleanup::CleanupStats>> start_version_cleanup(
    Dataset dataset, cleanup::MaxAge older_than, std::optional<bool> remove_unverified = {},
    std::optional<bool> error_if_tagged_old_versions = {}) {
  return prune_old_versions(std::move(dataset), older_than, remove_unverified, error_if_tagged_old_versions);
}

}  // namespace vexil::dataset
