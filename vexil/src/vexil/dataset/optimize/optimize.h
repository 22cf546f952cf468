// Compaction: small fragments and fragments with many deleted rows are
// rewritten into fuller ones and published as one `Rewrite` version.
//
//   auto stats = co_await compact_dataset(dataset, CompactionConfig{}, std::nullopt);
//
// Planning groups adjacent candidate fragments covered by the same indexes
// into tasks; each task reads the live rows of its fragments in ascending
// fragment id order, writes them into new data files and records where
// every old row went (or, with stable row ids, carries the ids along). The
// commit rewrites the indexes covering rewritten fragments and replaces
// the old fragments by the new ones. Until that commit readers see the old
// fragments; a compaction stopped earlier leaves only unreferenced files
// (and reservation versions that change no fragment).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "pv/base/debug.h"
#include "vexil/dataset/dataset.h"
#include "vexil/dataset/fragment/fragment.h"
#include "vexil/dataset/optimize/remapping/remapping.h"
#include "vexil_core/error.h"
#include "vexil_table/format/table.h"

namespace vexil::dataset::optimize {

using remapping::AddressMap;
using remapping::IndexRemapperSource;
using vexil_table::format::Fragment;

struct CompactionConfig {
  uint64_t fragment_row_target = 1048576;
  uint64_t rows_per_group = 1024;
  std::optional<uint64_t> file_byte_limit;
  bool purge_deletions = true;
  float purge_threshold = 0.1f;
  std::optional<uint64_t> task_concurrency;
  std::optional<uint64_t> scan_batch_size;
};

struct CompactionStats {
  uint64_t fragments_dropped = 0;
  uint64_t fragments_written = 0;
  uint64_t files_dropped = 0;
  uint64_t files_written = 0;
  CompactionStats& operator+=(const CompactionStats& o);
  friend bool operator==(const CompactionStats&, const CompactionStats&) = default;
  void debug_fmt(pv::DebugWriter& w) const;
};

struct FragmentMeasure {
  uint64_t physical_rows = 0;
  uint64_t deleted_rows = 0;
  float deletion_fraction() const;
  uint64_t live_rows() const { return physical_rows - deleted_rows; }
};

enum class CandidateReason : uint8_t { TooSmall = 0, OwnDeletions = 1 };

struct CandidateRun {
  std::vector<Fragment> fragments;
  std::vector<CandidateReason> reasons;
  std::vector<uint64_t> live_rows;
  std::vector<size_t> index_set;
  std::pair<size_t, size_t> positions{0, 0};
};

struct RewriteTask {
  std::vector<Fragment> fragments;
};

struct CompactionSchedule {
  std::vector<RewriteTask> tasks;
  uint64_t read_version = 0;
  CompactionConfig config;
};

struct RewriteOutcome {
  CompactionStats stats;
  std::vector<Fragment> new_fragments;
  uint64_t read_version = 0;
  std::vector<Fragment> old_fragments;
  AddressMap address_map;
};

// `InvalidInput` for a row target or task concurrency of 0;
// a purge threshold of 1 or more turns deletion-based selection off.
vexil_core::Result<CompactionConfig> validate_config(CompactionConfig config);

bool run_changes_nothing(const CandidateRun& run);
// Cuts a run into pieces of at least `target` live rows; a tail that could
// not fill a piece stays with the piece before it.
std::vector<CandidateRun> split_run_by_rows(CandidateRun run, uint64_t target);

// One fragment's record with its physical and deleted row counts; the
// first failed count is the task's error.
Task<vexil_core::Result<std::pair<Fragment, FragmentMeasure>>> measure_fragment(fragment::FileFragment fragment);
// The same measurement under the name the engine's task routines give it.
inline Task<vexil_core::Result<std::pair<Fragment, FragmentMeasure>>> fragment_metrics_task(
    fragment::FileFragment fragment) {
  return measure_fragment(std::move(fragment));
}

// The fragments each index of the version covers, in index-list order.
Task<vexil_core::Result<std::vector<vexil_core::utils::mask::Bitmap>>> load_index_fragment_sets(Dataset dataset);

// The walk over measured fragments (manifest order).
std::vector<CandidateRun> plan_runs(const std::vector<std::pair<Fragment, FragmentMeasure>>& measured,
                                    const std::vector<vexil_core::utils::mask::Bitmap>& index_sets,
                                    const CompactionConfig& config);

// Runs become tasks: runs that change nothing are dropped, the others cut
// by live rows.
std::vector<RewriteTask> tasks_from_runs(std::vector<CandidateRun> runs, uint64_t target);

Task<vexil_core::Result<CompactionSchedule>> build_compaction_plan(Dataset dataset, CompactionConfig config);

// Numbers `fragments` with the ids a committed reservation hands out.
Task<vexil_core::Status> assign_reserved_fragment_ids(Dataset dataset, std::vector<Fragment>& fragments);

Task<vexil_core::Result<RewriteOutcome>> run_rewrite_task(Dataset dataset, RewriteTask task, CompactionConfig config);

// Plans, rewrites and commits; `dataset` moves to the committed version.
// The caller must not use the handle until the task ends.
Task<vexil_core::Result<CompactionStats>> compact_dataset(
    Dataset& dataset, CompactionConfig config, std::optional<std::shared_ptr<const IndexRemapperSource>> source);

}  // namespace vexil::dataset::optimize
