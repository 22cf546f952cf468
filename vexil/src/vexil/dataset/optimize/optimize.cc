/*
 * Rewrites small fragments and fragments with many deleted rows into new ones and commits the swap
 * as one Rewrite transaction. The plan measures the fragments, joins neighbouring candidates into
 * runs and cuts these into tasks, which compact_dataset runs concurrently against one version.
 * Without stable row ids, a task reserves its fragment ids and returns a map from old to new row
 * addresses, by which indices are remapped before the commit. With them, row ids are carried over
 * and one reservation serves all tasks. The caller's handle is replaced only after the final
 * commit succeeds.
 */
#include "vexil/dataset/optimize/optimize.h"

#include <algorithm>

#include <fmt/format.h>

#include "pv/base/random.h"
#include "pv/runtime/buffered.h"
#include "pv/tracing/tracing.h"
#include "vexil/dataset/blob.h"
#include "vexil/dataset/commit.h"
#include "vexil/dataset/fragment/fragment.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/scanner/scanner.h"
#include "vexil/dataset/transaction.h"
#include "vexil/dataset/utils/capture.h"
#include "vexil/dataset/write/fragments.h"
#include "vexil/index/index.h"
#include "vexil/io/commit/commit.h"
#include "vexil_core/utils/runtime.h"
#include "vexil_io/object_store.h"
#include "vexil_table/format/flags.h"

namespace vexil::dataset::optimize {

using vexil_core::Error;
using vexil_core::Result;
using vexil_core::Status;
using vexil_core::utils::mask::Bitmap;

Task<Result<std::pair<Fragment, FragmentMeasure>>> measure_fragment(fragment::FileFragment fragment) {
  auto physical = co_await fragment.physical_row_count();
  if (!physical) co_return pv::Err(std::move(physical).error());
  auto deleted = co_await fragment.deleted_row_count();
  if (!deleted) co_return pv::Err(std::move(deleted).error());
  co_return std::make_pair(fragment.metadata(), FragmentMeasure{physical.value(), deleted.value()});
}

namespace {

constexpr std::string_view kTarget = "vexil::dataset::optimize";

// A deletion file counts like a data file: a fragment with two data files and a deletion file adds
// 3.
uint64_t files_of(const std::vector<Fragment>& fragments) {
  uint64_t n = 0;
  for (const auto& f : fragments) n += f.files.size() + (f.deletion_file ? 1 : 0);
  return n;
}

// Both run_rewrite_task and compact_dataset branch on this and must agree, since it settles which
// of them reserves the ids of the new fragments.
bool uses_stable_row_ids(const Dataset& ds) {
  return vexil_table::feature_flags::has_stable_row_ids(ds.manifest().reader_feature_flags);
}

// Passes batches on and logs the rows read so far.
class ProgressStream final : public blob::BatchResultStream {
 public:
  ProgressStream(blob::BatchResultStreamPtr inner, std::string task_id, uint64_t total)
      : inner_(std::move(inner)), task_id_(std::move(task_id)), total_(total) {}
  pv::columnar::SchemaRef schema() const override { return inner_->schema(); }
  pv::runtime::Task<std::optional<Result<pv::columnar::RecordBatch>>> next() override {
    auto item = co_await inner_->next();
    // The end of the stream and a failed batch are passed on uncounted; the value may be read only
    // when both checks hold.
    if (item && *item) {
      read_ += uint64_t(item->value().num_rows());
      PV_INFO(kTarget, "Compaction task {}: Read progress {}/{}", task_id_, read_, total_);
    }
    co_return item;
  }

 private:
  blob::BatchResultStreamPtr inner_;
  std::string task_id_;
  uint64_t total_;
  uint64_t read_ = 0;
};

}  // namespace

CompactionStats& CompactionStats::operator+=(const CompactionStats& o) {
  fragments_dropped += o.fragments_dropped;
  fragments_written += o.fragments_written;
  files_dropped += o.files_dropped;
  files_written += o.files_written;
  return *this;
}

void CompactionStats::debug_fmt(pv::DebugWriter& w) const {
  w.record("CompactionStats")
      .field("fragments_dropped", fragments_dropped)
      .field("fragments_written", fragments_written)
      .field("files_dropped", files_dropped)
      .field("files_written", files_written)
      .finish();
}

// A fragment without physical rows gives 0 instead of dividing 0 by 0. 25 deleted rows of 100 give
// 0.25.
float FragmentMeasure::deletion_fraction() const {
  if (physical_rows == 0) return 0.0f;
  return float(deleted_rows) / float(physical_rows);
}

// A row target of 0 has to be refused here, because split_run_by_rows would never take a fragment
// and would loop forever. A purge threshold of 1 or more switches purging off: plan_runs asks for
// a fraction strictly above the threshold, and a fraction of deleted rows does not exceed 1.
Result<CompactionConfig> validate_config(CompactionConfig config) {
  if (config.fragment_row_target == 0) {
    return pv::Err(vexil_core::error::invalid_input_from_string("fragment_row_target must be at least 1"));
  }
  if (config.task_concurrency && *config.task_concurrency == 0) {
    return pv::Err(vexil_core::error::invalid_input_from_string("task_concurrency must be at least 1"));
  }
  // Rows per group and the scan's batch size go to the writer and the
  // scanner as they are, which refuse a 0 when a task runs.
  if (config.purge_deletions && config.purge_threshold >= 1.0f) config.purge_deletions = false;
  return config;
}

// A lone small fragment would be written back as it was, so it is left alone. A lone fragment
// chosen for its deletions is still rewritten, as that drops its deleted rows.
bool run_changes_nothing(const CandidateRun& run) {
  if (run.fragments.empty()) return true;
  return run.fragments.size() == 1 && run.reasons[0] == CandidateReason::TooSmall;
}

// Cuts a run from the front into pieces of at least `target` live rows, as long as what remains
// also reaches the target; a shorter remainder stays with the last piece. With target 100 and live
// rows 60, 50, 30, 80, 40, the first piece is 60 and 50, as 150 rows remain. The next cut after 30
// and 80 would leave 40, so 30, 80 and 40 form the last piece. `target` must be at least 1.
std::vector<CandidateRun> split_run_by_rows(CandidateRun run, uint64_t target) {
  std::vector<CandidateRun> out;
  for (;;) {
    size_t n = 0;
    uint64_t sum = 0;
    while (n < run.fragments.size() && sum < target) sum += run.live_rows[n++];
    // Here the whole rest of the run was needed to reach the target, or did not reach it, so there
    // is nothing to cut off.
    if (n == run.fragments.size()) break;
    uint64_t rest = 0;
    for (size_t i = n; i < run.live_rows.size(); ++i) rest += run.live_rows[i];
    if (rest < target) break;
    CandidateRun piece;
    piece.fragments.assign(std::make_move_iterator(run.fragments.begin()),
                           std::make_move_iterator(run.fragments.begin() + ptrdiff_t(n)));
    piece.reasons.assign(run.reasons.begin(), run.reasons.begin() + ptrdiff_t(n));
    piece.live_rows.assign(run.live_rows.begin(), run.live_rows.begin() + ptrdiff_t(n));
    // Positions are half-open and follow the cut: a run at {4, 9} that gives up two fragments
    // yields {4, 6} and goes on as {6, 9}.
    piece.positions = {run.positions.first, run.positions.first + n};
    run.fragments.erase(run.fragments.begin(), run.fragments.begin() + ptrdiff_t(n));
    run.reasons.erase(run.reasons.begin(), run.reasons.begin() + ptrdiff_t(n));
    run.live_rows.erase(run.live_rows.begin(), run.live_rows.begin() + ptrdiff_t(n));
    run.positions.first += n;
    out.push_back(std::move(piece));
  }
  out.push_back(std::move(run));
  return out;
}

// Gives one set of fragment ids per index, in the order the indices are loaded. plan_runs
// identifies an index by its place in this vector, so no index may be skipped.
Task<Result<std::vector<Bitmap>>> load_index_fragment_sets(Dataset dataset) {
  auto indices = co_await dataset.load_indices();
  if (!indices) co_return pv::Err(std::move(indices).error());
  std::vector<Bitmap> out;
  for (const auto& idx : *indices.value()) {
    if (idx.fragment_bitmap) {
      out.push_back(*idx.fragment_bitmap);
      continue;
    }
    // Without a bitmap the ids have to come from the manifest of the version the index records, so
    // planning fails if that version can't be checked out.
    auto old = co_await dataset.checkout_version(idx.dataset_version);
    if (!old) co_return pv::Err(std::move(old).error());
    Bitmap all;
    uint32_t max_id = old.value().manifest().max_fragment_id;
    if (max_id > 0) all.addRange(0, max_id);
    out.push_back(std::move(all));
  }
  co_return out;
}

// Groups neighbouring candidates into runs. A fragment that is no candidate ends the open run, so
// a run never reaches across a fragment that stays. `measured` must therefore be in the dataset's
// fragment order.
std::vector<CandidateRun> plan_runs(const std::vector<std::pair<Fragment, FragmentMeasure>>& measured,
                                    const std::vector<Bitmap>& index_sets, const CompactionConfig& config) {
  std::vector<CandidateRun> runs;
  std::optional<CandidateRun> open;
  for (size_t i = 0; i < measured.size(); ++i) {
    const auto& [frag, m] = measured[i];
    std::optional<CandidateReason> reason;
    // Deletions are tested first because the reason matters later: a small fragment alone in its
    // run is dropped as TooSmall but kept as OwnDeletions. With threshold 0.1, 200 deleted rows of
    // 1000 qualify. The size test looks at physical rows, so with target 1000 a fragment of 1000
    // rows, 50 of them deleted, is no candidate.
    if (config.purge_deletions && m.deletion_fraction() > config.purge_threshold) {
      reason = CandidateReason::OwnDeletions;
    } else if (m.physical_rows < config.fragment_row_target) {
      reason = CandidateReason::TooSmall;
    }
    if (!reason) {
      if (open) {
        runs.push_back(std::move(*open));
        open.reset();
      }
      continue;
    }
    // A fragment id beyond 32 bits is covered by no index: cut to its low
    // 32 bits it would be taken for another fragment an index covers.
    std::vector<size_t> set;
    for (size_t k = 0; k < index_sets.size(); ++k)
      if (frag.id <= 0xFFFFFFFFull && index_sets[k].contains(uint32_t(frag.id))) set.push_back(k);
    // Fragments covered by different indices must not share a run, or a new fragment could mix
    // rows that an index covers with rows it does not.
    if (open && open->index_set != set) {
      runs.push_back(std::move(*open));
      open.reset();
    }
    if (!open) {
      open = CandidateRun{};
      open->index_set = std::move(set);
      // The range starts empty and grows with each fragment added: fragments 2, 3 and 4 end as {2,
      // 5}.
      open->positions = {i, i};
    }
    open->fragments.push_back(frag);
    open->reasons.push_back(*reason);
    open->live_rows.push_back(m.live_rows());
    open->positions.second = i + 1;
  }
  if (open) runs.push_back(std::move(*open));
  return runs;
}

std::vector<RewriteTask> tasks_from_runs(std::vector<CandidateRun> runs, uint64_t target) {
  std::vector<RewriteTask> tasks;
  for (auto& run : runs) {
    // Checking before the split is enough. A piece cut off holds at least `target` live rows,
    // which a single fragment with fewer physical rows than that can't supply, provided plan_runs
    // used the same target.
    if (run_changes_nothing(run)) continue;
    for (auto& piece : split_run_by_rows(std::move(run), target))
      tasks.push_back(RewriteTask{std::move(piece.fragments)});
  }
  return tasks;
}

Task<Result<CompactionSchedule>> build_compaction_plan(Dataset dataset, CompactionConfig config) {
  auto sets = co_await load_index_fragment_sets(dataset);
  if (!sets) co_return pv::Err(std::move(sets).error());

  auto io = vexil_io::object_store::object_store_io_parallelism(*dataset.object_store());
  if (!io) co_return pv::Err(std::move(io).error());
  auto frag_ds = fragment::fragment_dataset_of(dataset);
  std::vector<Task<Result<std::pair<Fragment, FragmentMeasure>>>> measures;
  // The measurements have to come back in the order of the fragments, since plan_runs joins them
  // by position.
  for (const auto& f : dataset.fragments()) measures.push_back(measure_fragment(fragment::FileFragment(frag_ds, f)));
  std::vector<std::pair<Fragment, FragmentMeasure>> measured;
  {
    pv::runtime::Buffered<Result<std::pair<Fragment, FragmentMeasure>>> runner(io.value(), std::move(measures));
    while (auto r = co_await runner.next()) {
      if (!*r) co_return pv::Err(std::move(*r).error());
      measured.push_back(std::move(*r).value());
    }
  }

  CompactionSchedule schedule;
  schedule.read_version = dataset.version();
  schedule.config = config;
  schedule.tasks = tasks_from_runs(plan_runs(measured, sets.value(), config), config.fragment_row_target);
  co_return schedule;
}

// Commits a reservation for as many ids as there are fragments and numbers them in order. This
// makes a new dataset version even though no data changes; the caller's own handle stays at the
// version it had.
Task<Status> assign_reserved_fragment_ids(Dataset dataset, std::vector<Fragment>& fragments) {
  // More ids than a reservation counts would wrap the count and hand out
  // ids that are already taken.
  if (fragments.size() > 0xFFFFFFFFull) {
    co_return pv::Err(vexil_core::error::invalid_input_from_string("Too many fragments to reserve ids for"));
  }
  uint32_t n = uint32_t(fragments.size());
  Operation op{op::ReserveFragments{n}};
  Transaction txn = new_transaction(dataset.version(), std::move(op));
  auto target = std::make_shared<const Dataset>(std::move(dataset));
  CommitRequest request(target);
  request.retries = io::commit::kDefaultCommitAttempts;
  auto committed = co_await std::move(request).commit(std::move(txn));
  if (!committed) co_return pv::Err(std::move(committed).error());
  // The range is counted back from the committed manifest, not the version passed in, since other
  // writers may have taken ids in the meantime. If the maximum is now 14 and three ids were
  // reserved, the fragments get 12, 13 and 14.
  uint64_t max_id = committed.value().manifest().max_fragment_id;
  for (uint32_t k = 0; k < n; ++k) fragments[k].id = max_id + 1 - n + k;
  co_return Status{};
}

Task<Result<RewriteOutcome>> run_rewrite_task(Dataset dataset, RewriteTask task, CompactionConfig config) {
  RewriteOutcome out;
  out.read_version = dataset.version();
  if (task.fragments.empty()) co_return out;
  // The sibling rows of blob columns are found by the rows' ids, which a
  // rewrite would move.
  for (const auto& f : dataset.schema().fields)
    if (f.storage_class != vexil_core::datatypes::StorageClass::Default)
      co_return pv::Err(vexil_core::error::not_supported_from_str("Compaction does not rewrite blob columns"));

  const bool recompute = !dataset.manifest().writer_version.has_value();
  auto completed = co_await io::commit::recount_fragment_statistics(dataset, task.fragments, recompute);
  if (!completed) co_return pv::Err(std::move(completed).error());
  std::vector<Fragment> old_fragments = std::move(completed).value();
  const bool stable = uses_stable_row_ids(dataset);
  // Without stable row ids the captured addresses are paired, in ascending
  // order, with the rows as they were rewritten: the rows are then read in
  // ascending fragment id order, whatever the order of the fragments in the
  // manifest, or rows would be mapped to the wrong new addresses. Stable row
  // ids travel with their rows, so the rows keep the task's order.
  if (!stable) {
    std::stable_sort(old_fragments.begin(), old_fragments.end(),
                     [](const Fragment& a, const Fragment& b) { return a.id < b.id; });
  }
  // Physical rows include deleted ones, so the logged progress need not reach this total.
  uint64_t total_rows = 0;
  for (const auto& f : old_fragments) total_rows += f.physical_rows.value_or(0);
  const std::string task_id = pv::uuid_v4();
  PV_INFO(kTarget, "Compaction task {}: Begin compacting {} rows across {} fragments", task_id, total_rows,
          old_fragments.size());

  // The rows are written again: their blob-encoded values are read as
  // stored.
  auto scan = scanner::scan_stored_values(dataset);
  scan.set_fragments(old_fragments);
  // The fragment order set up above would be worth nothing if the scan could return its batches in
  // another order.
  scan.set_ordered(true);
  if (config.scan_batch_size) scan.batch_size(size_t(*config.scan_batch_size));
  utils::CapturedRowIdsPtr captured;
  if (!stable) scan.set_with_row_id();
  auto planned = co_await scan.try_into_stream();
  if (!planned) co_return pv::Err(std::move(planned).error());
  auto stream = std::move(planned).value();
  if (!stable) {
    captured = std::make_shared<utils::CapturedRowIds>();
    auto wrapped = utils::make_rowid_capture_stream(captured, std::move(stream));
    if (!wrapped) co_return pv::Err(std::move(wrapped).error());
    stream = std::move(wrapped).value();
  }
  blob::BatchResultStreamPtr data =
      std::make_unique<ProgressStream>(blob::from_query_stream(std::move(stream)), task_id, total_rows);

  write::DatasetWriteParams params;
  params.max_file_rows = config.fragment_row_target;
  params.max_group_rows = config.rows_per_group;
  if (config.file_byte_limit) params.max_file_bytes = *config.file_byte_limit;
  params.mode = write::WriteMode::Append;
  params.move_stable_row_ids = stable;
  auto written = co_await write::write_fragments_internal(dataset.manifest_ptr(), dataset.object_store(),
                                                          dataset.base(), dataset.schema(), std::move(data), params);
  if (!written) co_return pv::Err(std::move(written).error());
  std::vector<Fragment> new_fragments = std::move(written.value().main.fragments);
  PV_INFO(kTarget, "Compaction task {}: file written", task_id);

  if (!stable) {
    PV_INFO(kTarget, "Compaction task {}: reserving fragment ids and transposing row ids", task_id);
    // The ids must be final before the address map is built, because the map is made from the new
    // fragments.
    auto st = co_await assign_reserved_fragment_ids(dataset, new_fragments);
    if (!st) co_return pv::Err(std::move(st).error());
    Roaring64Map ids;
    {
      // The set fills while the writer drains the stream, so it is complete only now that the
      // write has returned.
      std::unique_lock lock(captured->mu);
      ids = std::move(captured->ids);
    }
    auto map = remapping::build_address_map(ids, old_fragments, new_fragments);
    if (!map) co_return pv::Err(std::move(map).error());
    out.address_map = std::move(map).value();
  } else {
    PV_INFO(kTarget, "Compaction task {}: rechunking stable row ids", task_id);
    auto st = co_await remapping::carry_stable_row_ids(dataset, new_fragments, old_fragments);
    if (!st) co_return pv::Err(std::move(st).error());
  }

  // The counts are taken before the moves below give the fragment lists away.
  out.stats.fragments_dropped = task.fragments.size();
  out.stats.fragments_written = new_fragments.size();
  out.stats.files_dropped = files_of(task.fragments);
  out.stats.files_written = files_of(new_fragments);
  PV_INFO(kTarget, "Compaction task {}: completed", task_id);
  out.new_fragments = std::move(new_fragments);
  // The outcome carries the task's own fragments, not the recounted and perhaps reordered copy
  // used for reading.
  out.old_fragments = std::move(task.fragments);
  co_return out;
}

// Plans, runs the tasks, and commits their results together. If any task fails, its error is
// returned and no Rewrite is committed, though id reservations made by then remain. When there is
// nothing to do, the stats are zero and `dataset` is untouched.
Task<Result<CompactionStats>> compact_dataset(Dataset& dataset, CompactionConfig config,
                                              std::optional<std::shared_ptr<const IndexRemapperSource>> source) {
  // The index kinds that can follow their rows are known before planning.
  vexil::index::install_index_hooks();
  auto valid = validate_config(std::move(config));
  if (!valid) co_return pv::Err(std::move(valid).error());
  auto plan = co_await build_compaction_plan(dataset, valid.value());
  if (!plan) co_return pv::Err(std::move(plan).error());
  CompactionSchedule schedule = std::move(plan).value();
  if (schedule.tasks.empty()) co_return CompactionStats{};

  uint64_t limit = 0;
  if (schedule.config.task_concurrency) {
    limit = *schedule.config.task_concurrency;
  } else {
    auto cpus = vexil_core::utils::runtime::compute_cpu_count();
    if (!cpus) co_return pv::Err(std::move(cpus).error());
    limit = cpus.value();
  }
  const Dataset reader = dataset;
  std::vector<RewriteOutcome> outcomes;
  {
    std::vector<Task<Result<RewriteOutcome>>> tasks;
    for (auto& t : schedule.tasks) tasks.push_back(run_rewrite_task(reader, std::move(t), schedule.config));
    pv::runtime::BufferUnordered<Result<RewriteOutcome>> runner(size_t(limit), std::move(tasks));
    while (auto r = co_await runner.next()) {
      if (!*r) co_return pv::Err(std::move(*r).error());
      outcomes.push_back(std::move(*r).value());
    }
  }
  if (outcomes.empty()) co_return CompactionStats{};

  CompactionStats stats;
  std::vector<RewriteGroup> groups;
  groups.reserve(outcomes.size());
  AddressMap combined;
  const bool stable = uses_stable_row_ids(dataset);
  for (auto& o : outcomes) {
    stats += o.stats;
    // Each old fragment belongs to one task, so the maps of different tasks have no old address in
    // common.
    if (!stable) combined.insert(o.address_map.begin(), o.address_map.end());
    groups.push_back(RewriteGroup{std::move(o.old_fragments), std::move(o.new_fragments)});
  }

  std::vector<RewrittenIndex> rewritten;
  if (stable) {
    // The ids are set on copies and written back by walking the groups in the same order; groups
    // with two and one new fragments take entries 0 and 1, then 2.
    std::vector<Fragment> all;
    for (auto& g : groups) all.insert(all.end(), g.new_fragments.begin(), g.new_fragments.end());
    auto st = co_await assign_reserved_fragment_ids(dataset, all);
    if (!st) co_return pv::Err(std::move(st).error());
    size_t k = 0;
    for (auto& g : groups)
      for (auto& f : g.new_fragments) f.id = all[k++].id;
  } else {
    // An absent source and a present but null pointer both fall back to the default remapper.
    std::shared_ptr<const IndexRemapperSource> src =
        source && *source ? *source : std::make_shared<const remapping::DatasetIndexRemapperSource>();
    auto remapper = src->make_remapper(dataset);
    if (!remapper) co_return pv::Err(std::move(remapper).error());
    std::vector<uint64_t> affected;
    for (const auto& g : groups)
      for (const auto& f : g.old_fragments) affected.push_back(f.id);
    // Indices are remapped before the commit so that fragments and indices change in the same
    // transaction; otherwise a version could pair the new fragments with indices that hold old
    // addresses.
    auto changes = co_await remapper.value()->remap_touched_indices(std::move(combined), std::move(affected));
    if (!changes) co_return pv::Err(std::move(changes).error());
    for (const auto& c : changes.value()) rewritten.push_back(RewrittenIndex{c.before, c.after});
  }

  Operation op{op::Rewrite{std::move(groups), std::move(rewritten)}};
  // The transaction is based on the version the tasks read, which is older than the id
  // reservations committed since.
  Transaction txn = new_transaction(dataset.version(), std::move(op));
  auto target = std::make_shared<const Dataset>(dataset);
  CommitRequest request(target);
  request.retries = io::commit::kDefaultCommitAttempts;
  auto committed = co_await std::move(request).commit(std::move(txn));
  if (!committed) co_return pv::Err(std::move(committed).error());
  dataset = std::move(committed).value();
  co_return stats;
}

}  // namespace vexil::dataset::optimize
