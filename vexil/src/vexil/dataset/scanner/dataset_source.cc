#include "vexil/dataset/scanner/dataset_source.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <span>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <boost/container/static_vector.hpp>

#include "pv/columnar/compute.h"
#include "pv/runtime/sync.h"
#include "pv/runtime/task_set.h"
#include "vexil/dataset/rowids/rowids.h"
#include "vexil/dataset/scanner/index_access.h"
#include "vexil/dataset/utils/handle.h"
#include "vexil/io/exec/step_reads.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_core/utils/mask.h"
#include "vexil_core/utils/names.h"
#include "vexil_core/utils/runtime.h"
#include "vexil_io/mapped.h"
#include "vexil_io/scheduler_store.h"
#include "vexil_query/projection.h"

namespace vexil::dataset::scanner {

namespace q = pv::query;
namespace sch = vexil_core::datatypes::schema;

namespace {

// The fewest rows one concurrent piece of a take reads. Each piece opens
// the fragment and runs a read of its own, whose hand-offs between threads
// cost more than decoding a few thousand rows; the reads of one piece are
// already served a few at once, so pieces pay only for large takes.
constexpr size_t kMinTakePiece = 2048;
// The most pieces of a take read one after another on the calling task
// when each of them is small.
constexpr size_t kInPlaceTakePieces = 4;

// The reader gives the columns file by file; the scan wants them in the
// projection's order.
q::RecordBatchStream::Item in_schema_order(const col::SchemaRef& schema, col::RecordBatch batch) {
  // Read under the scan's own columns: in its order already.
  if (batch.schema() == schema) return batch;
  const auto& wanted = schema->fields();
  const auto& given = batch.schema()->fields();
  // Read under the scan's fields without its metadata: only the schema
  // changes.
  if (wanted.size() == given.size() && std::equal(wanted.begin(), wanted.end(), given.begin()))
    return col::RecordBatch::new_unchecked(schema, batch.columns(), batch.num_rows());
  std::vector<col::ArrayRef> columns;
  columns.reserve(schema->num_fields());
  const auto at = vexil_core::utils::positions_by_name(
      wanted.size(), [&](size_t i) -> const std::string& { return wanted[i]->name(); }, given.size(),
      [&](size_t i) -> const std::string& { return given[i]->name(); });
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (!at[i]) {
      return pv::Err(q::QueryError::execution(fmt::format("the fragment reader gave no column {}", wanted[i]->name())));
    }
    columns.push_back(batch.column(*at[i]));
  }
  col::RecordBatchOptions opts;
  opts.row_count = batch.num_rows();
  auto out = col::RecordBatch::try_new(schema, std::move(columns), opts);
  if (!out.has_value()) return pv::Err(q::QueryError::arrow(out.error()));
  return std::move(out).value();
}

// A fragment's batch read tasks, up to `limit` pulled at once, handed out
// in row order. The readers start each batch's decode on a pool as its task
// is pulled, so keeping `limit` pulled keeps that many reads under way.
class PulledReads {
 public:
  using Read = pv::runtime::Task<Result<col::RecordBatch>>;
  PulledReads(fragment::PendingBatchStream tasks, size_t limit)
      : tasks_(std::move(tasks)), limit_(std::max<size_t>(limit, 1)) {}

  // The next read in row order; none once every read was handed out.
  pv::runtime::Task<std::optional<Read>> next() {
    while (!tasks_done_ && pulled_.size() < limit_) {
      auto t = co_await tasks_->next();
      if (!t) {
        tasks_done_ = true;
        break;
      }
      pulled_.push_back(std::move(t->task));
    }
    if (pulled_.empty()) co_return std::nullopt;
    std::optional<Read> read(std::move(pulled_.front()));
    pulled_.pop_front();
    co_return std::move(read);
  }

 private:
  fragment::PendingBatchStream tasks_;
  size_t limit_;
  std::deque<Read> pulled_;
  bool tasks_done_ = false;
};

// A fragment's batch reads in row order. The stream awaits the front read
// itself: a finished decode wakes the consumer directly, with no task of
// the stream's own in between.
class FragmentStream final : public q::RecordBatchStream {
 public:
  FragmentStream(fragment::FragmentReader reader, fragment::PendingBatchStream tasks, col::SchemaRef schema,
                 size_t limit)
      : reader_(std::move(reader)), reads_(std::move(tasks), limit), schema_(std::move(schema)) {}
  col::SchemaRef schema() const override { return schema_; }

  pv::runtime::Task<std::optional<Item>> next() override {
    if (failed_) co_return std::nullopt;
    auto read = co_await reads_.next();
    if (!read) co_return std::nullopt;
    auto r = co_await std::move(*read);
    if (!r.has_value()) {
      failed_ = true;
      co_return std::optional<Item>(pv::Err(io::exec::to_query_error(std::move(r).error())));
    }
    auto out = in_schema_order(schema_, std::move(r).value());
    if (!out.has_value()) failed_ = true;
    co_return std::optional<Item>(std::move(out));
  }

 private:
  fragment::FragmentReader reader_;
  PulledReads reads_;
  col::SchemaRef schema_;
  bool failed_ = false;
};

// One batch read with the step run on its rows, in the read's own task, and
// what the step kept already cut into the scan's batches there: the
// consumer only hands the pieces on.
struct SteppedBatch {
  // The read itself failed: the fragment's stream ends after it.
  bool read_failed = false;
  // In row order; none when the step kept no row.
  q::QResult<std::vector<col::RecordBatch>> out = std::vector<col::RecordBatch>();
};

// `b` in pieces of at most `rows` rows (whole when `rows` is 0).
std::vector<col::RecordBatch> cut_into_batches(col::RecordBatch b, uint32_t rows) {
  std::vector<col::RecordBatch> pieces;
  const int64_t n = b.num_rows();
  if (rows == 0 || n <= int64_t(rows)) {
    pieces.push_back(std::move(b));
    return pieces;
  }
  pieces.reserve(size_t((n + int64_t(rows) - 1) / int64_t(rows)));
  for (int64_t at = 0; at < n; at += int64_t(rows)) pieces.push_back(b.slice(at, std::min<int64_t>(rows, n - at)));
  return pieces;
}

pv::runtime::Task<SteppedBatch> read_with_step(pv::runtime::Task<Result<col::RecordBatch>> read, col::SchemaRef schema,
                                               q::BatchStepRef step, uint32_t batch_rows, bool external_errors) {
  SteppedBatch done;
  auto r = co_await std::move(read);
  if (!r.has_value()) {
    done.read_failed = true;
    done.out = pv::Err(io::exec::scan_read_error(std::move(r).error(), external_errors));
    co_return done;
  }
  auto batch = in_schema_order(schema, std::move(r).value());
  if (!batch.has_value()) {
    done.read_failed = true;
    done.out = pv::Err(io::exec::scan_read_error(batch.error(), external_errors));
    co_return done;
  }
  if (batch.value().num_rows() == 0) co_return done;
  auto kept = (*step)(batch.value());
  if (!kept.has_value()) {
    done.out = pv::Err(std::move(kept).error());
  } else if (kept.value()) {
    done.out = cut_into_batches(std::move(*kept.value()), batch_rows);
  }
  co_return done;
}

// One stepped batch under way in a task of its own; a read started before
// the scan reached its fragment holds a permit of the scan's until its
// batch is handed on.
struct SteppedSlot {
  bool done = false;
  SteppedBatch batch;
  std::optional<io::exec::StepReads::Permit> permit;
};

// What a fragment's stepped reads and their consumer share. The reader and
// its read tasks stay open until the last read and the consumer are done;
// only the task that hands out the reads pulls them.
struct SteppedShared {
  SteppedShared(fragment::FragmentReader reader, fragment::PendingBatchStream tasks)
      : reader(std::move(reader)), tasks(std::move(tasks)) {}
  fragment::FragmentReader reader;
  fragment::PendingBatchStream tasks;
  std::mutex mu;
  // Wakes the consumer: a read finished, or every read was handed out.
  pv::runtime::Notify changed;
  // Wakes the task handing out the reads: the consumer took a batch or
  // came to this fragment, a permit came back, or the consumer is gone.
  pv::runtime::Notify wake;
  // In row order, from the first not handed on.
  std::deque<std::shared_ptr<SteppedSlot>> slots;
  // The consumer reads this fragment now: its reads need no permit.
  bool current = false;
  // Every read was handed out (or the reads were stopped).
  bool handed_out = false;
  // The consumer is gone or stopped after a failed read.
  bool stopped = false;
};

pv::runtime::Task<void> run_stepped(std::shared_ptr<SteppedShared> shared, std::shared_ptr<SteppedSlot> slot,
                                    pv::runtime::Task<Result<col::RecordBatch>> read, col::SchemaRef schema,
                                    q::BatchStepRef step, uint32_t batch_rows, bool external_errors) {
  SteppedBatch done =
      co_await read_with_step(std::move(read), std::move(schema), std::move(step), batch_rows, external_errors);
  {
    std::lock_guard lock(shared->mu);
    slot->batch = std::move(done);
    slot->done = true;
  }
  shared->changed.notify_one();
}

// Hands out a fragment's reads, each on a task of its own but the last,
// which this task runs itself: up to `limit` not yet handed on while the
// consumer reads this fragment, and before that as many as the scan's
// permits allow (none without `reads`). Each read is pulled before the one
// before it starts, so that the end of the reads is known at once, and a
// fragment read at once costs no task beyond this one.
pv::runtime::Task<void> hand_out_stepped(std::shared_ptr<SteppedShared> shared, io::exec::StepReadsRef reads,
                                         size_t limit, col::SchemaRef schema, q::BatchStepRef step, uint32_t batch_rows,
                                         bool external_errors, pv::runtime::Executor ex) {
  std::weak_ptr<SteppedShared> weak = shared;
  // A fragment the consumer has reached, or left, takes no permit: it lets
  // the next waiting fragment have it.
  auto waker = [weak] {
    auto s = weak.lock();
    if (!s) return false;
    {
      std::lock_guard lock(s->mu);
      if (s->current || s->stopped) return false;
    }
    s->wake.notify_one();
    return true;
  };
  auto t = co_await shared->tasks->next();
  for (;;) {
    {
      std::lock_guard lock(shared->mu);
      if (shared->stopped) break;
    }
    if (!t) break;
    std::optional<io::exec::StepReads::Permit> permit;
    bool go = false;
    for (;;) {
      bool current = false;
      {
        std::lock_guard lock(shared->mu);
        if (shared->stopped) break;
        current = shared->current;
        go = current && shared->slots.size() < limit;
      }
      // The reads of the fragment being read count among the scan's reads
      // while permits are free, so that fewer reads of later fragments are
      // queued ahead of them; they never wait for one.
      if (go && reads) permit = reads->try_take();
      if (!go && !current && reads) {
        if (reads->closed()) break;
        permit = reads->take_or_wait(waker);
        go = permit.has_value();
      }
      if (go) break;
      co_await shared->wake.notified();
    }
    if (!go) break;
    auto slot = std::make_shared<SteppedSlot>();
    slot->permit = std::move(permit);
    {
      std::lock_guard lock(shared->mu);
      shared->slots.push_back(slot);
    }
    auto read = std::move(t->task);
    t = co_await shared->tasks->next();
    if (!t) {
      // The last read: the consumer learns the end with its batch.
      {
        std::lock_guard lock(shared->mu);
        shared->handed_out = true;
      }
      co_await run_stepped(shared, std::move(slot), std::move(read), schema, step, batch_rows, external_errors);
      co_return;
    }
    pv::runtime::spawn(
        ex, run_stepped(shared, std::move(slot), std::move(read), schema, step, batch_rows, external_errors));
  }
  {
    std::lock_guard lock(shared->mu);
    shared->handed_out = true;
  }
  shared->changed.notify_one();
}

// A fragment's batch reads under a step: each batch's read, its row columns
// and the step run as one task on the consumer's pool (the last in the task
// handing the reads out), and their batches are handed out in row order. A
// batch is filtered, and what it keeps cut into the scan's batches, on the
// thread that decoded it, while its rows are still in cache, and the rows
// and columns the step drops are never handed on. Reads start as soon as
// the fragment opens, beside those of the fragment the scan is at, within
// the scan's permits (see `StepReads`). The reads under a step are large
// (see the scan's read size under a step), so one task a batch costs far
// less than the batch's own work.
class SteppedFragmentStream final : public q::RecordBatchStream {
 public:
  SteppedFragmentStream(std::shared_ptr<SteppedShared> shared, col::SchemaRef schema)
      : shared_(std::move(shared)), schema_(std::move(schema)) {}
  ~SteppedFragmentStream() override { stop(); }
  col::SchemaRef schema() const override { return schema_; }

  pv::runtime::Task<std::optional<Item>> next() override {
    for (;;) {
      if (next_piece_ < pieces_.size()) co_return std::optional<Item>(std::move(pieces_[next_piece_++]));
      if (failed_) co_return std::nullopt;
      std::shared_ptr<SteppedSlot> front;
      bool ended = false;
      bool arrived = false;
      {
        std::lock_guard lock(shared_->mu);
        arrived = !shared_->current;
        shared_->current = true;
        if (!shared_->slots.empty() && shared_->slots.front()->done) {
          front = std::move(shared_->slots.front());
          shared_->slots.pop_front();
        } else {
          ended = shared_->slots.empty() && shared_->handed_out;
        }
      }
      // A place for another read: the one taken, or the consumer's arrival.
      if (front || arrived) shared_->wake.notify_one();
      if (ended) co_return std::nullopt;
      if (!front) {
        co_await shared_->changed.notified();
        continue;
      }
      SteppedBatch done = std::move(front->batch);
      front->permit.reset();
      if (done.read_failed) {
        failed_ = true;
        stop();
      }
      if (!done.out.has_value()) co_return std::optional<Item>(pv::Err(std::move(done.out).error()));
      pieces_ = std::move(done.out).value();
      next_piece_ = 0;
    }
  }

 private:
  void stop() {
    {
      std::lock_guard lock(shared_->mu);
      shared_->stopped = true;
    }
    shared_->wake.notify_one();
  }
  std::shared_ptr<SteppedShared> shared_;
  col::SchemaRef schema_;
  // The pieces of the read taken last, handed on from `next_piece_`.
  std::vector<col::RecordBatch> pieces_;
  size_t next_piece_ = 0;
  bool failed_ = false;
};

// Batches of finished reads, in the order they finished.
struct Finished {
  std::mutex mu;
  std::deque<Result<col::RecordBatch>> batches;
  pv::runtime::Notify changed;
};

pv::runtime::Task<void> run_read(std::shared_ptr<Finished> finished, pv::runtime::Task<Result<col::RecordBatch>> read) {
  auto r = co_await std::move(read);
  {
    std::lock_guard lock(finished->mu);
    finished->batches.push_back(std::move(r));
  }
  finished->changed.notify_one();
}

// A fragment's batch reads, up to `limit` at once, each batch delivered as
// soon as its read finishes, whatever its place in the fragment.
class UnorderedFragmentStream final : public q::RecordBatchStream {
 public:
  UnorderedFragmentStream(fragment::FragmentReader reader, fragment::PendingBatchStream tasks, col::SchemaRef schema,
                          size_t limit)
      : reader_(std::move(reader)),
        tasks_(std::move(tasks)),
        schema_(std::move(schema)),
        limit_(std::max<size_t>(limit, 1)),
        finished_(std::make_shared<Finished>()) {}
  col::SchemaRef schema() const override { return schema_; }

  pv::runtime::Task<std::optional<Item>> next() override {
    if (failed_) co_return std::nullopt;
    auto ex = co_await boost::asio::this_coro::executor;
    while (!tasks_done_ && running_ < limit_) {
      auto t = co_await tasks_->next();
      if (!t) {
        tasks_done_ = true;
        break;
      }
      ++running_;
      pv::runtime::spawn(ex, run_read(finished_, std::move(t->task)));
    }
    if (running_ == 0) co_return std::nullopt;
    std::optional<Result<col::RecordBatch>> r;
    for (;;) {
      {
        std::lock_guard lock(finished_->mu);
        if (!finished_->batches.empty()) {
          r.emplace(std::move(finished_->batches.front()));
          finished_->batches.pop_front();
        }
      }
      if (r) break;
      co_await finished_->changed.notified();
    }
    --running_;
    if (!r->has_value()) {
      failed_ = true;
      co_return std::optional<Item>(pv::Err(io::exec::to_query_error(std::move(*r).error())));
    }
    auto out = in_schema_order(schema_, std::move(*r).value());
    if (!out.has_value()) failed_ = true;
    co_return std::optional<Item>(std::move(out));
  }

 private:
  fragment::FragmentReader reader_;
  fragment::PendingBatchStream tasks_;
  col::SchemaRef schema_;
  size_t limit_;
  std::shared_ptr<Finished> finished_;
  size_t running_ = 0;
  bool tasks_done_ = false;
  bool failed_ = false;
};

// The version's schema as its reads give it (see
// `keeps_blob_values_apart`), or null when that is the version's own.
std::shared_ptr<const Schema> blob_read_schema(const Dataset& dataset) {
  if (!utils::keeps_blob_values_apart(dataset)) return nullptr;
  const auto& manifest = dataset.manifest_ptr();
  std::shared_ptr<const Schema> stored(manifest, &manifest->schema);
  auto read = vexil_query::projection::unload_blob_columns(stored);
  return read == stored ? nullptr : read;
}

}  // namespace

DatasetScanSource::DatasetScanSource(const Dataset& dataset, bool stored_values) {
  auto fd = std::make_shared<fragment::FragmentDataset>();
  fd->object_store = dataset.object_store();
  fd->base = dataset.base();
  fd->manifest = dataset.manifest_ptr();
  if (dataset.session()) fd->metadata_cache = dataset.session()->file_metadata_cache();
  fd->opened_files = dataset.opened_files();
  fragment_dataset_ = fd;
  data_dir_ = dataset.base().child(fragment::kDataDir).as_str();
  const auto& store = *dataset.object_store();
  block_size_ = store.block_size;
  local_ = vexil_io::object_store::object_store_is_local(store);
  cloud_ = vexil_io::object_store::object_store_is_cloud(store);
  mapped_ = local_ && vexil_io::local::map_data_files();
  legacy_storage_ = utils::is_legacy_storage(dataset);
  if (!stored_values) read_schema_ = blob_read_schema(dataset);
  // The handle the access keeps goes without the scan slot: a source kept
  // in the slot would otherwise keep itself alive.
  index_access_ = std::make_shared<const DatasetIndexAccess>(dataset.without_scan_slot(), fragment_dataset_);
}

void DatasetScanSource::debug_fmt(pv::DebugWriter& w) const {
  w.value(static_cast<const DatasetIndexAccess&>(*index_access_).dataset());
}

uint64_t DatasetScanSource::io_parallelism() const {
  const auto& store = *fragment_dataset_->object_store;
  return vexil_io::object_store::object_store_io_parallelism(store).value_or(store.io_parallelism);
}

pv::runtime::Task<Result<q::SendableRecordBatchStream>> DatasetScanSource::read_fragment(
    Fragment fragment, io::exec::SchemaPtr projection, io::exec::FragmentReadOptions options) const {
  fragment::FileFragment file(fragment_dataset_, std::move(fragment));
  fragment::FragmentReadOptions open;
  open.with_row_id = options.with_row_id;
  open.with_row_address = options.with_row_address;
  if (options.scheduler) open.scan_scheduler = fragment::SchedulerHandle{options.scheduler, options.priority};
  // The fragment and its files read under the projection's columns as the
  // scan made them: without row columns they are the scan's columns.
  open.columns = options.projection_columns;
  if (!open.columns && !options.with_row_id && !options.with_row_address) open.columns = options.columns;
  auto reader = co_await file.open(projection, open);
  if (!reader.has_value()) co_return pv::Err(std::move(reader).error());
  auto r = std::move(reader).value();
  if (options.make_deletions_null) r.set_make_deletions_null(true);
  if (options.row_filter) r.set_row_filter(std::move(options.row_filter));
  auto tasks = options.range ? r.read_row_range(options.range->first, options.range->second, options.batch_size, true)
                             : r.read_all_rows(options.batch_size);
  if (!tasks.has_value()) co_return pv::Err(std::move(tasks).error());
  auto schema = options.columns
                    ? std::move(options.columns)
                    : io::exec::scan::scan_output_schema(*projection, options.with_row_id, options.with_row_address);
  auto threads = vexil_core::utils::runtime::compute_cpu_count();
  size_t limit = threads.has_value() ? size_t(threads.value()) : 1;
  if (options.step) {
    if (!options.ordered)
      co_return pv::Err(Error::not_supported(
          vexil_core::error::box_text("a step over the batches of an unordered fragment read is not supported")));
    auto shared = std::make_shared<SteppedShared>(std::move(r), std::move(tasks).value());
    auto ex = co_await boost::asio::this_coro::executor;
    pv::runtime::spawn(
        ex, hand_out_stepped(shared, std::move(options.step_reads), limit, std::move(schema), std::move(options.step),
                             options.step_batch_rows, options.external_read_errors, ex));
    co_return q::SendableRecordBatchStream(
        std::make_unique<SteppedFragmentStream>(std::move(shared), std::move(options.step_schema)));
  }
  if (!options.ordered)
    co_return q::SendableRecordBatchStream(
        std::make_unique<UnorderedFragmentStream>(std::move(r), std::move(tasks).value(), std::move(schema), limit));
  co_return q::SendableRecordBatchStream(
      std::make_unique<FragmentStream>(std::move(r), std::move(tasks).value(), std::move(schema), limit));
}

namespace {

// The row addresses of `row_ids` in place: through the version's row-id
// index when the dataset keeps stable row ids, else the ids are the
// addresses already. The caller awaits at once, so `row_ids` outlives the
// task.
pv::runtime::Task<Status> ids_to_addresses(fragment::FragmentDatasetRef ds, std::vector<uint64_t>& row_ids) {
  const auto& m = *ds->manifest;
  if ((m.reader_feature_flags & vexil_table::format::kFlagStableRowIds) == 0) co_return Status{};
  rowids::DatasetContext ctx{ds->base, *ds->object_store, ds->metadata_cache};
  auto index = co_await rowids::get_row_id_index(std::move(ctx), m.reader_feature_flags, m.version, m.fragments);
  if (!index.has_value()) co_return pv::Err(std::move(index).error());
  if (!index.value()) co_return Status{};
  const auto& lookup = **index.value();
  for (auto& id : row_ids) {
    auto address = vexil_table::rowids::row_id_index_get(lookup, id);
    if (!address)
      co_return pv::Err(Error::invalid_input(
          vexil_core::error::box_text(fmt::format("Row id {} is not in this version of the dataset", id))));
    id = *address;
  }
  co_return Status{};
}

// One fragment's share of a take: its distinct offsets, ascending, read in
// pieces of `piece_rows`, the first of them at `first_piece` of the take.
// `as_given`: the addresses named them ascending, without repeats.
struct TakeGroup {
  uint64_t fragment = 0;
  size_t first_piece = 0;
  size_t piece_rows = 0;
  std::vector<uint32_t> offsets;
  bool as_given = true;
};

// The groups of a take's addresses, by fragment, and for each address its
// group and its row among the group's offsets; fragments appear in the
// order of their first address.
struct TakeGroups {
  std::vector<TakeGroup> groups;
  std::vector<std::pair<size_t, size_t>> order;
};

TakeGroups group_addresses(const std::vector<uint64_t>& addresses) {
  TakeGroups out;
  const size_t n = addresses.size();
  out.order.resize(n);
  // Ascending distinct addresses (an index's matches, listed): each
  // fragment's offsets are a run of them, found by bisection.
  if (std::adjacent_find(addresses.begin(), addresses.end(), std::greater_equal<uint64_t>()) == addresses.end()) {
    for (size_t i = 0; i < n;) {
      const uint64_t frag = addresses[i] >> 32;
      const size_t end =
          size_t(vexil_core::utils::mask::fragment_run_end(addresses.begin() + ptrdiff_t(i), addresses.end()) -
                 addresses.begin());
      TakeGroup group{frag, 0, 0, std::vector<uint32_t>(end - i), true};
      const size_t g = out.groups.size();
      for (size_t k = i; k < end; ++k) {
        group.offsets[k - i] = uint32_t(addresses[k] & 0xffffffffu);
        out.order[k] = {g, k - i};
      }
      out.groups.push_back(std::move(group));
      i = end;
    }
    return out;
  }
  size_t cur = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t a = addresses[i];
    const uint64_t frag = a >> 32;
    // Addresses mostly come grouped: the group of the address before, else
    // a walk over the few fragments a take names, which beats a map.
    if (cur == out.groups.size() || out.groups[cur].fragment != frag) {
      cur = 0;
      while (cur < out.groups.size() && out.groups[cur].fragment != frag) ++cur;
      if (cur == out.groups.size()) out.groups.push_back(TakeGroup{frag, 0, 0, {}, true});
    }
    auto& group = out.groups[cur];
    const uint32_t offset = uint32_t(a & 0xffffffffu);
    group.as_given = group.as_given && (group.offsets.empty() || group.offsets.back() < offset);
    out.order[i] = {cur, group.offsets.size()};
    group.offsets.push_back(offset);
  }
  // A group whose offsets did not come ascending: its rows found among
  // them once sorted.
  for (auto& g : out.groups) {
    if (g.as_given) continue;
    std::sort(g.offsets.begin(), g.offsets.end());
    g.offsets.erase(std::unique(g.offsets.begin(), g.offsets.end()), g.offsets.end());
  }
  for (size_t i = 0; i < n; ++i) {
    auto& [g, at] = out.order[i];
    const auto& group = out.groups[g];
    if (group.as_given) continue;
    at = size_t(std::lower_bound(group.offsets.begin(), group.offsets.end(), uint32_t(addresses[i] & 0xffffffffu)) -
                group.offsets.begin());
  }
  return out;
}

// A take of fewer than `kSmallTakeRows` addresses grouped by fragment in
// place: each fragment's offsets in `offsets`, in the order the addresses
// give them (repeats kept: the resident copy takes rows one by one, in any
// order), and for each address its piece and its place among the piece's
// offsets. No sort and no search: the rows of a refined search come in the
// order of their distances, an index's matches ascending, and either is
// copied as it stands.
struct SmallTake {
  boost::container::static_vector<fragment::TakeRows, fragment::kSmallTakeRows> pieces;
  std::array<uint32_t, fragment::kSmallTakeRows> offsets;
  boost::container::static_vector<std::pair<size_t, size_t>, fragment::kSmallTakeRows> order;
};

// False when an address names a fragment the version does not hold (the
// general road reports it). Fragments come in the order of their first
// address, as `group_addresses` gives them.
bool group_small_take(std::span<const uint64_t> addresses, const std::vector<Fragment>& fragments, SmallTake& out) {
  constexpr size_t kMax = fragment::kSmallTakeRows;
  const size_t n = addresses.size();
  if (n == 0 || n >= kMax) return false;
  std::array<uint64_t, kMax> fragment_of;
  std::array<uint32_t, kMax> count;
  std::array<uint8_t, kMax> group_of;
  size_t groups = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t frag = addresses[i] >> 32;
    size_t g = 0;
    while (g < groups && fragment_of[g] != frag) ++g;
    if (g == groups) {
      fragment_of[g] = frag;
      count[g] = 0;
      ++groups;
    }
    ++count[g];
    group_of[i] = uint8_t(g);
  }
  for (size_t g = 0; g < groups; ++g) {
    // Fragments are mostly listed at the place of their id.
    const uint64_t id = fragment_of[g];
    if (id < fragments.size() && fragments[size_t(id)].id == id) continue;
    auto held = std::find_if(fragments.begin(), fragments.end(), [&](const Fragment& f) { return f.id == id; });
    if (held == fragments.end()) return false;
  }
  // Where each piece's offsets start, and how many it holds so far.
  std::array<uint32_t, kMax> first;
  std::array<uint32_t, kMax> held;
  uint32_t begin = 0;
  for (size_t g = 0; g < groups; ++g) {
    first[g] = begin;
    held[g] = 0;
    out.pieces.push_back(
        fragment::TakeRows{fragment_of[g], std::span<const uint32_t>(out.offsets.data() + begin, count[g])});
    begin += count[g];
  }
  for (size_t i = 0; i < n; ++i) {
    const size_t g = group_of[i];
    out.offsets[first[g] + held[g]] = uint32_t(addresses[i] & 0xffffffffu);
    out.order.emplace_back(g, size_t(held[g]++));
  }
  return true;
}

// The rows of a small take copied straight from mapped files, in the order
// of the addresses; none when the take is of another kind.
std::optional<Result<col::RecordBatch>> small_resident_take(const fragment::FragmentDataset& ds,
                                                            std::span<const uint64_t> addresses,
                                                            const io::exec::SchemaPtr& projection) {
  if (!ds.opened_files) return std::nullopt;
  SmallTake take;
  if (!group_small_take(addresses, *ds.manifest->fragments, take)) return std::nullopt;
  return fragment::take_resident_in_order(ds, take.pieces, projection, take.order);
}

// A resident take copied in runs of `kCopyRunRows` rows of the answer by
// the task asking for it and by helpers on other threads, each run by
// whoever claims it first, into its place in one output: a helper that
// starts late finds the runs taken and leaves, and the asking task waits
// only for runs still being copied, woken once by the copy of the last.
// The asking task hands out one helper; each helper hands out the next
// before it copies, while runs are left, so the asking task starts copying
// after one hand-off.
constexpr size_t kCopyRunRows = 1024;

// A fragment's read that gave fewer rows than the offsets asked of it, its
// deletions aside: the rows missing cannot be told apart, and any of the
// others put in their places would be the wrong rows.
Error short_take(uint64_t fragment, size_t rows, size_t asked) {
  return Error::invalid_input(vexil_core::error::box_text(
      fmt::format("Fragment {} gave {} rows for the {} live row offsets taken from it", fragment, rows, asked)));
}

// For each of a fragment's `offsets`, whether its row is deleted: a take
// leaves deleted rows out, and the rows read for the others are matched to
// them by this.
pv::runtime::Task<Result<std::vector<bool>>> deleted_offsets(fragment::FileFragment file,
                                                             std::span<const uint32_t> offsets) {
  auto dv = co_await file.deletion_vector_if_any();
  if (!dv.has_value()) co_return pv::Err(std::move(dv).error());
  std::vector<bool> out(offsets.size(), false);
  if (dv.value() && *dv.value()) {
    for (size_t i = 0; i < offsets.size(); ++i)
      out[i] = vexil_core::utils::deletion::deletion_vector_contains(**dv.value(), offsets[i]);
  }
  co_return out;
}

// Takes of fewer rows never read their fragments' ranges whole.
constexpr size_t kSpanTakeRows = 4096;

struct SharedCopy {
  SharedCopy(fragment::ResidentCopy c, size_t helpers) : copy(std::move(c)), helpers_left(helpers) {}

  // Hands out the next helper on `ex`, if one is left and so are runs.
  static void hand_out(const std::shared_ptr<SharedCopy>& self, const pv::runtime::Executor& ex);

  // Copies runs until none is left to claim.
  void claim_runs() {
    const size_t runs = copy.runs();
    for (;;) {
      const size_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= runs) return;
      if (refused.load(std::memory_order_relaxed) || !copy.copy(k)) refused.store(true, std::memory_order_relaxed);
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == runs) all_done.notify_one();
    }
  }
  bool all_copied() const { return done.load(std::memory_order_acquire) == copy.runs(); }

  fragment::ResidentCopy copy;
  std::atomic<size_t> helpers_left;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  // A run held a row of another kind: the take goes by the general road.
  std::atomic<bool> refused{false};
  pv::runtime::Notify all_done;
};

pv::runtime::Task<void> help_copy(std::shared_ptr<SharedCopy> shared) {
  SharedCopy::hand_out(shared, co_await boost::asio::this_coro::executor);
  shared->claim_runs();
}

void SharedCopy::hand_out(const std::shared_ptr<SharedCopy>& self, const pv::runtime::Executor& ex) {
  if (self->next.load(std::memory_order_relaxed) >= self->copy.runs()) return;
  size_t left = self->helpers_left.load(std::memory_order_relaxed);
  do {
    if (left == 0) return;
  } while (!self->helpers_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed));
  pv::runtime::spawn(ex, help_copy(self));
}

// The resident copy of a take, with one helper for each `kMinTakePiece`
// rows past the first, one per compute thread at most: each row copied from
// a mapping waits on memory (the rows of an index's matches lie spread over
// the files), and rows copied on several threads wait at once. None when a
// row is not resident.
pv::runtime::Task<std::optional<Result<col::RecordBatch>>> resident_take_in_parts(
    fragment::FragmentDatasetRef dataset, std::span<const fragment::TakeRows> rows, io::exec::SchemaPtr projection,
    std::span<const std::pair<size_t, size_t>> order) {
  using Out = std::optional<Result<col::RecordBatch>>;
  size_t parts = order.size() / kMinTakePiece;
  if (parts > 1) {
    auto threads = vexil_core::utils::runtime::compute_cpu_count();
    parts = std::min(parts, threads.has_value() ? std::max<size_t>(size_t(threads.value()), 1) : 1);
  }
  if (parts <= 1) co_return fragment::take_resident_in_order(*dataset, rows, projection, order);
  auto prepared = fragment::ResidentCopy::prepare(*dataset, rows, projection, order, kCopyRunRows);
  if (!prepared) co_return Out();
  if (!*prepared) co_return Out(pv::Err(std::move(*prepared).error()));
  auto shared = std::make_shared<SharedCopy>(std::move(*prepared).value(), parts - 1);
  SharedCopy::hand_out(shared, co_await boost::asio::this_coro::executor);
  // The rows are looked up among their fragments' deletions while the
  // helpers start copying, not before (the 8,900 rows of a 1 % update's
  // take: 70-125 us before the first run). A deleted one sends the take
  // by the general road; the runs left are not copied.
  if (shared->copy.takes_deleted_row()) shared->refused.store(true, std::memory_order_relaxed);
  shared->claim_runs();
  // The spans the runs read stay until every claimed run is copied.
  if (!shared->all_copied()) co_await shared->all_done.notified();
  if (shared->refused.load(std::memory_order_relaxed)) co_return Out();
  co_return shared->copy.finish();
}

// The take of `row_ids` (row addresses by now) that `take_rows` does not
// answer at once; `resident_tried`: the rows were found not to be resident.
pv::runtime::Task<Result<col::RecordBatch>> take_addresses(fragment::FragmentDatasetRef dataset, bool local,
                                                           std::vector<uint64_t> row_ids,
                                                           io::exec::SchemaPtr projection, bool resident_tried) {
  // Group by fragment and read each fragment's rows once (ascending
  // offsets), a large take in pieces read at the same time. Then put the
  // rows back in the order of the ids.
  auto [groups, idx] = group_addresses(row_ids);
  const auto& fragments = dataset->manifest->fragments;
  std::vector<const Fragment*> metas;
  metas.reserve(groups.size());
  for (const auto& g : groups) {
    const Fragment* meta = nullptr;
    for (const auto& f : *fragments)
      if (f.id == g.fragment) meta = &f;
    if (!meta)
      co_return pv::Err(Error::invalid_input(vexil_core::error::box_text(
          fmt::format("Row id {} names fragment {}, which is not in this version", g.fragment << 32, g.fragment))));
    metas.push_back(meta);
  }
  // Ascending ids of a wide filter fill most rows of their fragments: each
  // fragment's range of them is read whole and the rows between dropped,
  // where a copy of each row would cost more than the range's decode.
  if (row_ids.size() >= kSpanTakeRows &&
      std::adjacent_find(row_ids.begin(), row_ids.end(), std::greater_equal<uint64_t>()) == row_ids.end() &&
      std::all_of(groups.begin(), groups.end(),
                  [](const TakeGroup& g) { return fragment::reads_as_span(g.offsets); })) {
    std::vector<col::RecordBatch> spans;
    spans.reserve(groups.size());
    for (size_t gi = 0; gi < groups.size(); ++gi) {
      fragment::FileFragment file(dataset, std::shared_ptr<const Fragment>(fragments, metas[gi]));
      size_t live = groups[gi].offsets.size();
      const std::vector<uint32_t>& offsets = groups[gi].offsets;
      auto read = co_await file.fetch_rows_in_span(offsets, projection);
      if (!read.has_value()) co_return pv::Err(std::move(read).error());
      // Distinct ascending ids: the live rows read are the answer in order,
      // the deleted ones left out.
      if (size_t(read.value().num_rows()) != live) {
        auto deleted = co_await deleted_offsets(file, offsets);
        if (!deleted.has_value()) co_return pv::Err(std::move(deleted).error());
        live -= size_t(std::count(deleted.value().begin(), deleted.value().end(), true));
        if (size_t(read.value().num_rows()) != live)
          co_return pv::Err(short_take(groups[gi].fragment, size_t(read.value().num_rows()), live));
      }
      spans.push_back(std::move(read).value());
    }
    if (spans.size() == 1) co_return std::move(spans.front());
    co_return vexil_core::from_arrow(col::concat_batches(spans.front().schema(), spans));
  }
  // Rows of mapped files are copied straight into the answer, in the order
  // of the ids, here: a copy per value costs less than any decode, and the
  // rows are ready without a hand-off. Strings too, at any count: against
  // the general decoder on the same rows (768-float vectors beside texts of
  // 500 characters, random rows, load 14-18) the copy was 1.15 × faster at
  // 1 row, 2.0 × at 10, 3.2 × at 100 and 1.6 × at 1,000; no count where the
  // decoder won, so no threshold.
  if (!resident_tried) {
    std::vector<fragment::TakeRows> rows;
    rows.reserve(groups.size());
    for (const auto& g : groups) rows.push_back(fragment::TakeRows{g.fragment, g.offsets});
    // The first take of a version over local files opens their readers
    // here, as its pieces would, so that it is copied straight into its
    // answer too: read in pieces, the rows would be copied again to put
    // them in order (a 1 % update's take of its rows' vectors, the first
    // of each new version, read its 5 MB twice).
    if (local && dataset->opened_files) {
      std::vector<fragment::FileFragment> files;
      files.reserve(groups.size());
      for (size_t gi = 0; gi < groups.size(); ++gi)
        files.emplace_back(dataset, std::shared_ptr<const Fragment>(fragments, metas[gi]));
      co_await fragment::keep_take_readers(std::move(files), projection);
    }
    if (auto whole = co_await resident_take_in_parts(dataset, rows, projection, idx)) co_return std::move(*whole);
  }
  // The compute threads matter only to a group of more than one piece.
  std::optional<size_t> pieces;
  using Piece = fragment::TakePiece;
  std::vector<Piece> todo;
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    auto& g = groups[gi];
    const Fragment* meta = metas[gi];
    // The fragment's record is the version's own, shared, not copied.
    fragment::FileFragment file(dataset, std::shared_ptr<const Fragment>(fragments, meta));
    g.first_piece = todo.size();
    g.piece_rows = kMinTakePiece;
    if (g.offsets.size() > kMinTakePiece) {
      if (!pieces) {
        auto threads = vexil_core::utils::runtime::compute_cpu_count();
        pieces = threads.has_value() ? std::max<size_t>(size_t(threads.value()), 1) : 1;
      }
      g.piece_rows = std::max<size_t>(kMinTakePiece, (g.offsets.size() + *pieces - 1) / *pieces);
    }
    if (g.offsets.size() <= g.piece_rows) {
      // The whole group is one piece: its offsets are read as they stand.
      todo.push_back(Piece{std::move(file), g.offsets});
      continue;
    }
    for (size_t at = 0; at < g.offsets.size(); at += g.piece_rows) {
      std::vector<uint32_t> piece(g.offsets.begin() + ptrdiff_t(at),
                                  g.offsets.begin() + ptrdiff_t(std::min(g.offsets.size(), at + g.piece_rows)));
      todo.push_back(Piece{file, std::move(piece)});
    }
  }
  // For each id, its piece and its row among the piece's rows.
  bool in_order = true;
  for (size_t i = 0; i < idx.size(); ++i) {
    const auto& g = groups[idx[i].first];
    const size_t pos = idx[i].second;
    idx[i] = {g.first_piece + pos / g.piece_rows, pos % g.piece_rows};
    in_order = in_order && idx[i] == std::pair<size_t, size_t>(0, i);
  }
  std::vector<col::RecordBatch> batches;
  batches.reserve(todo.size());
  // On the local store, a few pieces of fewer than `kSmallTakeRows` rows
  // each are read in place too: each is some microseconds of work, less
  // than the hand-off of a task to a worker and back costs. Many of them,
  // or pieces that wait on a remote store, run side by side.
  const bool few_small =
      todo.size() <= kInPlaceTakePieces && local &&
      std::all_of(todo.begin(), todo.end(), [](const Piece& p) { return p.offsets.size() < fragment::kSmallTakeRows; });
  if (todo.size() == 1 || row_ids.size() < fragment::kSmallTakeRows || few_small) {
    // One piece, or the few rows of a small take, are read here without a
    // task of their own.
    auto read = co_await fragment::fetch_pieces_at_offsets(std::move(todo), projection);
    if (!read.has_value()) co_return pv::Err(std::move(read).error());
    batches = std::move(read).value();
  } else {
    std::vector<pv::runtime::JoinHandle<Result<col::RecordBatch>>> reads;
    reads.reserve(todo.size());
    auto ex = co_await boost::asio::this_coro::executor;
    for (auto& piece : todo)
      reads.push_back(pv::runtime::spawn_joinable(
          ex, piece.file.fetch_rows_at_offsets(std::move(piece.offsets), projection, false)));
    std::optional<Error> failed;
    for (auto& r : reads) {
      auto joined = co_await r.join();
      if (!joined) {
        if (!failed) failed = vexil_core::error_from_join_error(joined.error());
        continue;
      }
      if (!joined.value().has_value()) {
        if (!failed) failed = std::move(joined.value()).error();
        continue;
      }
      batches.push_back(std::move(joined.value()).value());
    }
    if (failed) co_return pv::Err(std::move(*failed));
  }
  // Every piece gives one row per offset asked of it but for deleted rows,
  // which are left out of the answer. A piece that gives fewer rows is
  // matched offset by offset to what it read: its rows past a deleted one
  // are not where the order says.
  std::vector<std::vector<int64_t>> read_at;
  bool short_read = false;
  for (size_t g = 0; g < groups.size(); ++g) {
    const auto& group = groups[g];
    size_t rows = 0;
    const size_t end = g + 1 < groups.size() ? groups[g + 1].first_piece : batches.size();
    for (size_t b = group.first_piece; b < end; ++b) rows += size_t(batches[b].num_rows());
    if (rows == group.offsets.size()) continue;
    short_read = true;
    read_at.resize(groups.size());
    auto deleted = co_await deleted_offsets(
        fragment::FileFragment(dataset, std::shared_ptr<const Fragment>(fragments, metas[g])), group.offsets);
    if (!deleted.has_value()) co_return pv::Err(std::move(deleted).error());
    // Per offset of the group, its row among its piece's rows; -1: deleted.
    auto& at = read_at[g];
    at.resize(group.offsets.size());
    for (size_t b = group.first_piece; b < end; ++b) {
      const size_t from = (b - group.first_piece) * group.piece_rows;
      const size_t to = std::min(group.offsets.size(), from + group.piece_rows);
      int64_t next = 0;
      for (size_t k = from; k < to; ++k) at[k] = deleted.value()[k] ? -1 : next++;
      if (size_t(next) != size_t(batches[b].num_rows()))
        co_return pv::Err(short_take(group.fragment, size_t(batches[b].num_rows()), size_t(next)));
    }
  }
  if (short_read) {
    // The ids of deleted rows drop out; the others keep their order.
    size_t piece_group = 0;
    std::vector<size_t> group_of(batches.size());
    for (size_t b = 0; b < batches.size(); ++b) {
      while (piece_group + 1 < groups.size() && groups[piece_group + 1].first_piece <= b) ++piece_group;
      group_of[b] = piece_group;
    }
    size_t kept = 0;
    in_order = true;
    for (size_t i = 0; i < idx.size(); ++i) {
      auto [piece, pos] = idx[i];
      const auto& group = groups[group_of[piece]];
      const auto& at = read_at[group_of[piece]];
      if (!at.empty()) {
        const int64_t row = at[(piece - group.first_piece) * group.piece_rows + pos];
        if (row < 0) continue;
        pos = size_t(row);
      }
      idx[kept] = {piece, pos};
      in_order = in_order && idx[kept] == std::pair<size_t, size_t>(0, kept);
      ++kept;
    }
    idx.resize(kept);
    if (kept == 0)
      co_return batches.empty() ? col::RecordBatch::new_empty(sch::schema_to_arrow_schema_ref(*projection))
                                : batches[0].slice(0, 0);
  }
  // Ascending distinct ids of one piece (a filtered scan's): the piece's
  // rows are the answer as read.
  if (in_order && batches.size() == 1 && size_t(batches[0].num_rows()) == idx.size()) co_return std::move(batches[0]);
  co_return vexil_core::from_arrow(vexil_arrow::interleave_record_batches(batches, idx));
}

}  // namespace

pv::runtime::Task<Result<col::RecordBatch>> DatasetScanSource::take_rows(std::vector<uint64_t> row_ids,
                                                                         io::exec::SchemaPtr projection) const {
  if (row_ids.empty()) co_return col::RecordBatch::new_empty(sch::schema_to_arrow_schema_ref(*projection));
  if (fragment_dataset_->manifest->reader_feature_flags & vexil_table::format::kFlagStableRowIds) {
    auto resolved = co_await ids_to_addresses(fragment_dataset_, row_ids);
    if (!resolved.has_value()) co_return pv::Err(std::move(resolved).error());
  }
  // A few rows of mapped files are copied straight into the answer, here;
  // anything else is read by the general road.
  const bool small = row_ids.size() < fragment::kSmallTakeRows;
  if (small) {
    if (auto now = small_resident_take(*fragment_dataset_, row_ids, projection)) co_return std::move(*now);
  }
  co_return co_await take_addresses(fragment_dataset_, local_, std::move(row_ids), std::move(projection), small);
}

std::optional<Result<col::RecordBatch>> DatasetScanSource::take_rows_at_once(
    std::span<const uint64_t> row_ids, const io::exec::SchemaPtr& projection) const {
  if (row_ids.empty() || row_ids.size() >= fragment::kSmallTakeRows) return std::nullopt;
  if (fragment_dataset_->manifest->reader_feature_flags & vexil_table::format::kFlagStableRowIds) return std::nullopt;
  return small_resident_take(*fragment_dataset_, row_ids, projection);
}

pv::runtime::Task<Result<std::optional<io::exec::RowAddressLookup>>> DatasetScanSource::row_address_lookup() const {
  using Out = std::optional<io::exec::RowAddressLookup>;
  const auto& m = *fragment_dataset_->manifest;
  rowids::DatasetContext ctx{fragment_dataset_->base, *fragment_dataset_->object_store,
                             fragment_dataset_->metadata_cache};
  auto index = co_await rowids::get_row_id_index(std::move(ctx), m.reader_feature_flags, m.version, m.fragments);
  if (!index.has_value()) co_return pv::Err(std::move(index).error());
  if (!index.value()) co_return Out();
  rowids::RowIdIndexPtr shared = *index.value();
  co_return Out(
      io::exec::RowAddressLookup([shared](uint64_t id) { return vexil_table::rowids::row_id_index_get(*shared, id); }));
}

vexil_io::scheduler::ScanSchedulerPtr DatasetScanSource::new_scan_scheduler(uint64_t io_buffer_size) const {
  return vexil_io::scheduler::scan_scheduler_new(fragment_dataset_->object_store, io_buffer_size);
}

pv::runtime::Task<Result<uint64_t>> DatasetScanSource::count_live_rows(Fragment fragment) const {
  fragment::FileFragment file(fragment_dataset_, std::move(fragment));
  co_return co_await file.live_row_count();
}

pv::runtime::Task<Result<std::optional<io::exec::LegacyLayout>>> DatasetScanSource::legacy_layout(
    Fragment fragment, io::exec::SchemaPtr fields) const {
  using Out = std::optional<io::exec::LegacyLayout>;
  if (fragment.files.empty() || !io::exec::scan::is_legacy_fragment(fragment)) co_return Out();
  fragment::FileFragment file(fragment_dataset_, std::move(fragment));
  fragment::FragmentReadOptions options;
  auto reader = co_await file.open(sch::schema_try_copy(schema()), std::move(options));
  if (!reader.has_value()) co_return pv::Err(std::move(reader).error());
  io::exec::LegacyLayout layout;
  for (uint32_t b = 0;; ++b) {
    auto rows = reader.value().legacy_batch_row_count(b);
    if (!rows) break;
    layout.batch_rows.push_back(*rows);
  }
  for (const auto& r : reader.value().readers()) {
    const auto* v1 = r->v1_reader_if_any();
    if (!v1) continue;
    const size_t offsets = v1->batch_offsets().size();
    layout.file_batches.push_back(offsets == 0 ? 0 : offsets - 1);
  }
  // Statistics of the asked fields, from whichever file holds them: the
  // fields inside a struct have statistics of their own, under their ids.
  std::vector<int32_t> ids;
  for (const auto* f : sch::schema_fields_pre_order_vec(*fields)) ids.push_back(f->id);
  if (ids.empty()) co_return layout;
  col::Fields stat_fields;
  std::vector<col::ArrayRef> stat_columns;
  auto opened = co_await file.open_data_files(sch::schema_try_copy(*fields), std::nullopt);
  if (!opened.has_value()) co_return pv::Err(std::move(opened).error());
  for (const auto& r : opened.value()) {
    const auto* v1 = r->v1_reader_if_any();
    if (!v1) continue;
    auto st = co_await v1->file_reader().read_page_stats(ids);
    if (!st.has_value()) co_return pv::Err(std::move(st).error());
    if (!st.value()) continue;
    const auto& batch = *st.value();
    if (size_t(batch.num_rows()) != layout.batch_rows.size()) continue;
    for (size_t i = 0; i < batch.num_columns(); ++i) {
      stat_fields.push_back(batch.schema()->field_ref(i));
      stat_columns.push_back(batch.column(i));
    }
  }
  if (!stat_fields.empty()) {
    col::RecordBatchOptions opts;
    opts.row_count = int64_t(layout.batch_rows.size());
    auto stats = col::RecordBatch::try_new(col::Schema::make(std::move(stat_fields)), std::move(stat_columns), opts);
    if (!stats.has_value()) co_return pv::Err(vexil_core::error_from_arrow_error(stats.error()));
    layout.page_stats = std::move(stats).value();
  }
  co_return layout;
}

pv::runtime::Task<Result<col::RecordBatch>> DatasetScanSource::read_legacy_batch(
    Fragment fragment, uint32_t batch, io::exec::SchemaPtr projection, io::exec::FragmentReadOptions options) const {
  auto opened = co_await open_legacy_batches(std::move(fragment), std::move(projection), std::move(options));
  if (!opened.has_value()) co_return pv::Err(std::move(opened).error());
  co_return co_await opened.value()->read(batch);
}

std::shared_ptr<const DatasetScanSource> version_source(const Dataset& dataset) {
  const auto& slot = dataset.scan_slot();
  if (!slot) return std::make_shared<const DatasetScanSource>(dataset);
  if (auto held = slot->get()) return std::static_pointer_cast<const DatasetScanSource>(held);
  auto made = std::make_shared<const DatasetScanSource>(dataset);
  return std::static_pointer_cast<const DatasetScanSource>(slot->put(std::move(made)));
}

Scanner scan(const Dataset& dataset) { return Scanner(version_source(dataset)); }

Scanner scan_stored_values(const Dataset& dataset) {
  auto source = version_source(dataset);
  if (&source->read_schema() == &source->schema()) return Scanner(std::move(source));
  // Rows rewritten from where their values lie would write positions and
  // sizes in place of the values (the writer refuses them, so no update or
  // compaction of the dataset could run): this source reads the values.
  // It keeps plans of its own, apart from the version's.
  return Scanner(std::make_shared<const DatasetScanSource>(dataset, true));
}

Scanner new_fragment_scanner(const Dataset& dataset, const Fragment& fragment) {
  auto out = scanner::new_scanner(dataset);
  out.set_fragments({fragment});
  return out;
}

}  // namespace vexil::dataset::scanner
