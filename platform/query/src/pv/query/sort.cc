// SortExec: sorting in memory while the memory pool allows it, with sorted
// runs spilled to disk and merged when it does not.
#include <algorithm>

#include <iterator>
#include <span>

#include <fmt/format.h>
#include <boost/container/small_vector.hpp>

#include "pv/query/internal/partitions.h"
#include "pv/query/merge.h"
#include "pv/query/nodes.h"
#include "pv/query/spill.h"

namespace pv::query {

namespace {

using Item = QResult<RecordBatch>;

// At most this many runs are merged at once; more are first merged in
// groups into longer runs.
constexpr size_t kMaxMergeFanIn = 32;
// Spill files are cut into frames of about 1/64 of the memory the sort
// held, so that a merge of kMaxMergeFanIn files holds about half of it.
constexpr size_t kFramesPerRun = 64;

size_t memory_size(std::span<const RecordBatch> batches) {
  size_t n = 0;
  for (const auto& b : batches) n += b.get_array_memory_size();
  return n;
}

// Sorts `batches` and writes them as one run; runs on the blocking pool.
QResult<SpillFile> write_sorted_run(const SchemaRef& schema, std::span<const RecordBatch> batches,
                                    const std::vector<PhysicalSortExpr>& expr, std::optional<size_t> fetch,
                                    size_t chunk_rows, DiskManager& disks, size_t frame_bytes) {
  auto sorted = PV_TRY(sort_batches(schema, batches, expr, fetch, chunk_rows));
  auto writer = PV_TRY(SpillWriter::create(disks, schema, "sorting", frame_bytes));
  for (const auto& b : sorted) PV_TRY(writer.write(b));
  return writer.finish();
}

class SortStream final : public RecordBatchStream {
 public:
  // The sort keys are read from the node, which the stream keeps.
  SortStream(SchemaRef schema, std::shared_ptr<const SortExec> node, std::optional<size_t> fetch,
             TaskContextRef context, SortExec::SpillCounters& counters)
      : schema_(std::move(schema)),
        node_(std::move(node)),
        input_(node_->input()),
        expr_(node_->expr()),
        fetch_(fetch),
        context_(std::move(context)),
        counters_(counters),
        batch_size_(std::max<size_t>(1, context_->config().batch_size)) {}
  SchemaRef schema() const override { return schema_; }

  runtime::Task<std::optional<Item>> next() override {
    if (done_) co_return std::nullopt;
    if (!prepared_) {
      auto ready = co_await prepare();
      prepared_ = true;
      if (!ready.has_value()) {
        release();
        co_return std::optional<Item>(pv::Err(std::move(ready.error())));
      }
    }
    if (!output_) co_return sorted_chunk();
    auto item = co_await output_->next();
    if (!item) release();
    co_return item;
  }

  // Over an input whose items are all in hand, sorted in memory, the sort
  // and its chunks come without a wait; otherwise not ready, and `next()`
  // goes on from what was read.
  InHand<Item> next_in_hand() override {
    if (done_) return InHand<Item>::of(std::nullopt);
    if (!prepared_) {
      auto read = read_in_hand();
      // Runs on disk are merged by `next()`.
      if (read.has_value() && (!read.value() || !runs_.empty())) return InHand<Item>::later();
      prepared_ = true;
      auto ready = read.has_value() ? finish_in_memory() : QResult<void>(pv::Err(std::move(read.error())));
      if (!ready.has_value()) {
        release();
        return InHand<Item>::of(Item(pv::Err(std::move(ready.error()))));
      }
    }
    if (!output_) return InHand<Item>::of(sorted_chunk());
    auto now = output_->next_in_hand();
    if (now.ready && !now.item) release();
    return now;
  }

 private:
  // Sorted in memory: the chunks are handed out from here, then the end.
  std::optional<Item> sorted_chunk() {
    if (next_sorted_ < sorted_.size()) return std::optional<Item>(std::move(sorted_[next_sorted_++]));
    release();
    return std::nullopt;
  }

  runtime::Task<QResult<void>> prepare() {
    for (;;) {
      auto read = read_in_hand();
      if (!read.has_value()) co_return pv::Err(std::move(read.error()));
      if (read.value()) break;
      if (pending_) {
        RecordBatch batch = std::move(*pending_);
        pending_.reset();
        const size_t size = batch.get_array_memory_size();
        auto held = co_await hold(std::move(batch), size);
        if (!held.has_value()) co_return held;
        continue;
      }
      auto item = co_await reading_->next();
      if (!item) break;
      auto taken = take(std::move(*item));
      if (!taken.has_value()) co_return taken;
    }
    // Without runs on disk the sort ends here, without another task.
    if (runs_.empty()) co_return finish_in_memory();
    co_return co_await finish();
  }

  // Takes the items the input has in hand, its partitions one after the
  // other: true once every partition is read; false when the next item is
  // to be awaited, or a batch waits for room (`pending_`).
  QResult<bool> read_in_hand() {
    if (!reading_) {
      reservation_ = context_->memory_pool()->reserve("SortExec", /*can_spill=*/true);
      reading_ = internal::sequential_partitions(input_, context_);
    }
    if (pending_) return false;
    // A batch left waiting for room stops the reading in hand.
    return internal::take_in_hand(*reading_, [this](Item item) -> QResult<bool> {
      PV_TRY(take(std::move(item)));
      return !pending_;
    });
  }

  // One item of the input: a batch is kept when the pool has room for it,
  // else left for `hold`, which may spill.
  QResult<void> take(Item item) {
    if (!item.has_value()) return pv::Err(std::move(item.error()));
    RecordBatch& batch = item.value();
    if (batch.num_rows() == 0) return {};
    const size_t size = batch.get_array_memory_size();
    if (reservation_->try_grow(size).has_value()) return keep(std::move(batch));
    pending_ = std::move(batch);
    return {};
  }

  // Keeps a batch, spilling what is held since the pool refused the room.
  runtime::Task<QResult<void>> hold(RecordBatch batch, size_t size) {
    if (!held_.empty()) {
      auto spilled = co_await spill();
      if (!spilled.has_value()) co_return spilled;
    }
    if (!reservation_->try_grow(size).has_value()) {
      // Larger than all the pool gives this sort: it goes to disk at once.
      held_.push_back(std::move(batch));
      co_return co_await spill();
    }
    co_return keep(std::move(batch));
  }

  // Keeps a batch whose room is reserved.
  QResult<void> keep(RecordBatch batch) {
    held_rows_ += size_t(batch.num_rows());
    held_.push_back(std::move(batch));
    if (fetch_ && held_.size() > 1 && held_rows_ >= 2 * std::max<size_t>(*fetch_, batch_size_)) {
      // Top-k: only the first `fetch` rows can ever be output.
      auto kept = sort_batches(schema_, held_, expr_, fetch_, batch_size_);
      if (!kept.has_value()) return pv::Err(std::move(kept.error()));
      held_.assign(std::make_move_iterator(kept.value().begin()), std::make_move_iterator(kept.value().end()));
      held_rows_ = std::min(held_rows_, *fetch_);
      shrink_to(memory_size(held_));
    }
    return {};
  }

  // The rows held, sorted, when nothing went to disk.
  QResult<void> finish_in_memory() {
    sorted_ = PV_TRY(sort_held());
    return {};
  }

  // Sorts the rows held; what is held from then on is the sorted rows
  // (fewer with a fetch).
  QResult<std::vector<RecordBatch>> sort_held() {
    auto sorted = PV_TRY(sort_batches(schema_, held_, expr_, fetch_, batch_size_));
    held_.clear();
    shrink_to(memory_size(sorted));
    return sorted;
  }

  runtime::Task<QResult<void>> spill() {
    const size_t frame_bytes = std::max<size_t>(1, std::max(reservation_->size(), memory_size(held_)) / kFramesPerRun);
    frame_bytes_ = std::max(frame_bytes_, frame_bytes);
    auto job = [schema = schema_, batches = std::move(held_), expr = expr_, fetch = fetch_, chunk = batch_size_,
                disks = context_->disk_manager(),
                frame_bytes]() { return write_sorted_run(schema, batches, expr, fetch, chunk, *disks, frame_bytes); };
    held_.clear();
    held_rows_ = 0;
    auto done = co_await runtime::spawn_blocking(std::move(job));
    reservation_->free();
    if (!done.has_value())
      co_return pv::Err(QueryError::execution("writing a sorted run failed: " + done.error().message));
    if (!done.value().has_value()) co_return pv::Err(std::move(done.value().error()));
    counters_.runs.fetch_add(1);
    counters_.bytes.fetch_add(done.value().value().bytes);
    runs_.push_back(std::move(done.value().value()));
    co_return QResult<void>();
  }

  runtime::Task<QResult<void>> finish() {
    auto sorted = sort_held();
    if (!sorted.has_value()) co_return pv::Err(std::move(sorted.error()));
    while (runs_.size() + 1 > kMaxMergeFanIn) {
      auto merged = co_await merge_runs();
      if (!merged.has_value()) co_return merged;
    }
    std::vector<SendableRecordBatchStream> inputs;
    for (const auto& run : runs_) {
      auto stream = read_spill_file(run);
      if (!stream.has_value()) co_return pv::Err(std::move(stream.error()));
      inputs.push_back(std::move(stream.value()));
    }
    runs_.clear();  // the readers keep the files while they need them
    // The rows still held came last, so they rank after the runs on ties.
    inputs.push_back(memory_stream(schema_, std::move(sorted.value())));
    output_ = merge_sorted_streams(schema_, std::move(inputs), expr_, batch_size_, fetch_);
    co_return QResult<void>();
  }

  // One pass over the runs: each group of consecutive runs becomes one
  // longer run, so that ties keep the input order.
  runtime::Task<QResult<void>> merge_runs() {
    std::vector<SpillFile> merged;
    for (size_t at = 0; at < runs_.size(); at += kMaxMergeFanIn) {
      const size_t end = std::min(runs_.size(), at + kMaxMergeFanIn);
      if (end - at == 1) {
        merged.push_back(std::move(runs_[at]));
        continue;
      }
      std::vector<SendableRecordBatchStream> inputs;
      uint64_t rows = 0, bytes = 0;
      for (size_t i = at; i < end; ++i) {
        auto stream = read_spill_file(runs_[i]);
        if (!stream.has_value()) co_return pv::Err(std::move(stream.error()));
        inputs.push_back(std::move(stream.value()));
        rows += runs_[i].rows;
        bytes += runs_[i].bytes;
      }
      const size_t frame_rows =
          std::max<size_t>(1, std::min<size_t>(batch_size_, rows * frame_bytes_ / std::max<uint64_t>(1, bytes)));
      auto stream = merge_sorted_streams(schema_, std::move(inputs), expr_, frame_rows, fetch_);
      auto writer = SpillWriter::create(*context_->disk_manager(), schema_, "sorting", frame_bytes_);
      if (!writer.has_value()) co_return pv::Err(std::move(writer.error()));
      for (;;) {
        auto item = co_await stream->next();
        if (!item) break;
        if (!item->has_value()) co_return pv::Err(std::move(item->error()));
        auto written = writer.value().write(item->value());
        if (!written.has_value()) co_return written;
      }
      auto file = writer.value().finish();
      if (!file.has_value()) co_return pv::Err(std::move(file.error()));
      merged.push_back(std::move(file.value()));
    }
    runs_ = std::move(merged);
    co_return QResult<void>();
  }

  void shrink_to(size_t bytes) {
    if (bytes < reservation_->size()) reservation_->shrink(reservation_->size() - bytes);
  }

  void release() {
    done_ = true;
    reading_.reset();
    pending_.reset();
    output_.reset();
    sorted_.clear();
    held_.clear();
    runs_.clear();
    reservation_.reset();
  }

  SchemaRef schema_;
  std::shared_ptr<const SortExec> node_;
  const ExecutionPlanRef& input_;
  const std::vector<PhysicalSortExpr>& expr_;
  std::optional<size_t> fetch_;
  TaskContextRef context_;
  SortExec::SpillCounters& counters_;
  size_t batch_size_;
  std::unique_ptr<MemoryReservation> reservation_;
  // The input's partitions being read, and a batch read from them that
  // waits for room.
  SendableRecordBatchStream reading_;
  std::optional<RecordBatch> pending_;
  // The batches kept in memory; most often one.
  boost::container::small_vector<RecordBatch, 1> held_;
  size_t held_rows_ = 0;
  std::vector<SpillFile> runs_;
  size_t frame_bytes_ = 1;
  SendableRecordBatchStream output_;
  // The sorted chunks when nothing went to disk, and the next one out.
  std::vector<RecordBatch> sorted_;
  size_t next_sorted_ = 0;
  bool prepared_ = false;
  bool done_ = false;
};

}  // namespace

SortExec::SortExec(std::vector<PhysicalSortExpr> expr, ExecutionPlanRef input, std::optional<size_t> fetch)
    : expr_(std::move(expr)),
      input_(std::move(input)),
      fetch_(fetch),
      props_(PlanProperties::make(input_->schema(), Partitioning::unknown(1))) {}

std::string SortExec::display_line(DisplayFormat) const {
  if (fetch_) return fmt::format("SortExec: TopK(fetch={}), expr=[{}]", *fetch_, join_sort_exprs(expr_));
  return fmt::format("SortExec: expr=[{}]", join_sort_exprs(expr_));
}

std::shared_ptr<const SortExec> SortExec::over_sorted(std::vector<PhysicalSortExpr> expr, ExecutionPlanRef input,
                                                     std::optional<size_t> fetch) {
  auto node = std::make_shared<SortExec>(std::move(expr), std::move(input), fetch);
  node->input_sorted_ = fetch && node->input_->output_partition_count() == 1;
  return node;
}

QResult<ExecutionPlanRef> SortExec::with_new_children(std::vector<ExecutionPlanRef> children) const {
  if (children.size() != 1) {
    return pv::Err(QueryError::internal(fmt::format("SortExec takes 1 child(ren), {} were given", children.size())));
  }
  // The same input keeps its order; another one is sorted.
  if (input_sorted_ && children[0] == input_) return over_sorted(expr_, std::move(children[0]), fetch_);
  return ExecutionPlanRef(std::make_shared<const SortExec>(expr_, std::move(children[0]), fetch_));
}

QResult<SendableRecordBatchStream> SortExec::execute(size_t partition, TaskContextRef context) const {
  // Nothing to order, cut or split into the session's batches: the input's
  // rows come as they are, without a stream of the sort's own in between.
  // The sort has one partition, the first.
  if (input_sorted_ && partition == 0 && *fetch_ <= std::max<size_t>(1, context->config().batch_size)) {
    return input_->execute(0, std::move(context));
  }
  PV_TRY(check_partition(partition));
  auto self = std::static_pointer_cast<const SortExec>(shared_from_this());
  return SendableRecordBatchStream(
      std::make_unique<SortStream>(schema(), std::move(self), fetch_, std::move(context), spills_));
}

QResult<Statistics> SortExec::statistics() const {
  auto in = PV_TRY(input_->statistics());
  Statistics s = Statistics::unknown(*schema());
  s.num_rows = in.num_rows;
  if (fetch_ && in.num_rows.value() && *in.num_rows.value() > *fetch_) {
    s.num_rows = in.num_rows.is_exact() ? Precision<size_t>::exact(*fetch_) : Precision<size_t>::inexact(*fetch_);
  }
  return s;
}

std::optional<ExecutionPlanRef> SortExec::with_fetch(std::optional<size_t> fetch) const {
  // The input gives at most the old fetch: a new one no smaller cuts nothing.
  if (input_sorted_ && fetch && *fetch >= *fetch_) return ExecutionPlanRef(over_sorted(expr_, input_, fetch));
  return ExecutionPlanRef(std::make_shared<const SortExec>(expr_, input_, fetch));
}

}  // namespace pv::query
