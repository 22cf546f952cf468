// Table maintenance: compaction of the fragments, removal of old versions
// and bringing indexes up to the newest fragments, each under the table's
// write access; `All` runs the three in that order with the defaults.
#include <fmt/format.h>

#include "pv/tracing/tracing.h"
#include "vexil/dataset/cleanup/cleanup.h"
#include "vexil/dataset/optimize/optimize.h"
#include "vexil/index/index.h"
#include "vexildb/table.h"
#include "vexildb/table/dataset.h"
#include "vexildb/table/engine.h"

namespace vexildb::table {

// Division in C++ rounds toward zero, so a negative age needs a correction to round down. For
// -1500000000 ns it first gives -1 s and -500000000 ns, then -2 s and 500000000 ns, which is the
// same age. Afterwards nanos lies in 0 to 999999999, so the cast to uint32_t loses nothing.
vexil::dataset::cleanup::MaxAge cleanup_age(std::chrono::nanoseconds age) {
  constexpr int64_t kNanos = 1'000'000'000;
  const int64_t n = age.count();
  int64_t seconds = n / kNanos;
  int64_t nanos = n % kNanos;
  if (nanos < 0) {
    seconds -= 1;
    nanos += kNanos;
  }
  return vexil::dataset::cleanup::MaxAge{seconds, uint32_t(nanos)};
}

void OptimizeOptions::debug_fmt(pv::DebugWriter& w) const {
  w.record("OptimizeOptions")
      .field("num_indices_to_merge", num_indices_to_merge)
      .field("index_names", index_names)
      .finish();
}

namespace {

Result<vexil::dataset::optimize::CompactionConfig> compaction_config(const CompactionOptions& o) {
  vexil::dataset::optimize::CompactionConfig c;
  c.fragment_row_target = o.target_rows_per_fragment;
  c.rows_per_group = o.max_rows_per_group;
  c.file_byte_limit = o.max_bytes_per_file;
  c.purge_deletions = o.materialize_deletions;
  c.purge_threshold = o.materialize_deletions_threshold;
  // Without a thread count the engine's own default concurrency stays in place.
  if (o.num_threads) c.task_concurrency = *o.num_threads;
  c.scan_batch_size = o.batch_size;
  return c;
}

Task<Result<OptimizeResult>> compact(
    std::shared_ptr<DatasetConsistencyWrapper> dataset, CompactionOptions options,
    std::shared_ptr<const vexil::dataset::optimize::remapping::IndexRemapperSource> remap_options) {
  // Built before the write access is requested, so a refused configuration never waits for or
  // blocks another writer.
  auto config = compaction_config(options);
  if (!config) co_return pv::Err(std::move(config).error());
  auto guard = co_await dataset->acquire_write();
  if (!guard) co_return pv::Err(std::move(guard).error());
  std::optional<std::shared_ptr<const vexil::dataset::optimize::IndexRemapperSource>> remapper;
  // A null pointer leaves the optional empty, so the engine sees that no remapper was given
  // instead of a remapper that is null.
  if (remap_options) remapper = remap_options;
  // Gets the guarded handle itself, not a copy as in prune; no later line here stores a new
  // version into the table.
  auto stats = co_await vexil::dataset::optimize::compact_dataset(*guard.value(), config.value(), remapper);
  if (!stats) co_return pv::Err(Error::vexil(std::move(stats).error()));
  OptimizeResult out;
  out.compaction_metrics =
      CompactionMetrics{stats->fragments_dropped, stats->fragments_written, stats->files_dropped, stats->files_written};
  co_return out;
}

Task<Result<OptimizeResult>> prune(std::shared_ptr<DatasetConsistencyWrapper> dataset,
                                   optimize::PruneVersions request) {
  auto guard = co_await dataset->acquire_write();
  if (!guard) co_return pv::Err(std::move(guard).error());
  vexil::dataset::cleanup::MaxAge age;  // a week unless the caller says
  if (request.age_limit) age = cleanup_age(*request.age_limit);
  // The cleanup runs on a copy, and nothing is written back to the table's handle. The guard still
  // lives to the end of the task, which keeps other writers of this table out while files are
  // removed.
  const vexil::dataset::Dataset ds = *guard.value();
  auto stats = co_await vexil::dataset::prune_old_versions(ds, age, request.delete_unverified_files,
                                                           request.error_if_tagged_old_versions);
  if (!stats) co_return pv::Err(Error::vexil(std::move(stats).error()));
  OptimizeResult out;
  out.cleanup_stats = RemovalStats{stats->removed_bytes, stats->removed_versions};
  co_return out;
}

Task<Result<OptimizeResult>> optimize_indices(std::shared_ptr<DatasetConsistencyWrapper> dataset,
                                              optimize::OptimizeIndices request) {
  // Logged before waiting for the write access, so a refused step is seen too.
  PV_INFO("vexildb::table", "VexilDB: optimizing indices: {}", pv::debug_string(request.options));
  vexil::index::OptimizeOptions options;
  options.num_indices_to_merge = request.options.num_indices_to_merge;
  // Moves the names out of the request, so the log line above has to stay ahead of it to show
  // them.
  options.index_names = std::move(request.options.index_names);
  auto guard = co_await dataset->acquire_write();
  if (!guard) co_return pv::Err(std::move(guard).error());
  auto st = co_await vexil::index::optimize_indices(*guard.value(), std::move(options));
  if (!st) co_return pv::Err(Error::vexil(std::move(st).error()));
  // This step has no figures to report; success is an empty result.
  co_return OptimizeResult{};
}

}  // namespace

// Runs the one step the request names, or all three when it holds none of these alternatives. Each
// helper receives its own shared pointer to the wrapper, which keeps the wrapper alive for as long
// as that step runs.
Task<Result<OptimizeResult>> NativeTable::optimize(OptimizeRequest request) const {
  if (auto* c = std::get_if<optimize::Compact>(&request))
    co_return co_await compact(dataset_, c->options, c->remap_options);
  if (auto* p = std::get_if<optimize::PruneVersions>(&request)) co_return co_await prune(dataset_, *p);
  if (auto* i = std::get_if<optimize::OptimizeIndices>(&request)) co_return co_await optimize_indices(dataset_, *i);
  // All: compaction, then cleanup, then indexes; the first failure stops.
  const CompactionOptions compaction_defaults;
  const optimize::PruneVersions prune_defaults;
  const optimize::OptimizeIndices index_defaults;
  const std::shared_ptr<const vexil::dataset::optimize::remapping::IndexRemapperSource> no_remapper;
  // Each step takes and releases write access by itself, so another writer can get in between two
  // steps. Work already done is not undone when a later step fails: if cleanup fails after
  // compaction, the compaction stands, but the caller gets only the error and no metrics.
  auto compacted = co_await compact(dataset_, compaction_defaults, no_remapper);
  if (!compacted) co_return pv::Err(std::move(compacted).error());
  auto pruned = co_await prune(dataset_, prune_defaults);
  if (!pruned) co_return pv::Err(std::move(pruned).error());
  auto indexed = co_await optimize_indices(dataset_, index_defaults);
  if (!indexed) co_return pv::Err(std::move(indexed).error());
  OptimizeResult out;
  // Each helper fills only its own part of the result, so the parts are gathered here; the index
  // step adds none.
  out.compaction_metrics = compacted->compaction_metrics;
  out.cleanup_stats = pruned->cleanup_stats;
  co_return out;
}

}  // namespace vexildb::table
