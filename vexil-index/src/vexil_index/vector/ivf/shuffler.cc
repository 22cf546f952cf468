/*
 * Gives the rows of a batch stream their partition ids, spills the batches to one file and maps
 * chunks of spilled batches back onto files. `partitioned_batches` runs input items in rounds of
 * concurrent tasks, which share the lookup and the transformer read-only. `spill_unsorted` demands
 * the partition id column, so assignment has to come before it. `count_spilled_batches` then gives
 * the per-file counts from which `plan_spill_ranges` turns a global batch range into local ones. A
 * failed item does not stop the assigning stream, whereas the spill stops at the first one it
 * meets.
 */
#include "vexil_index/vector/ivf/shuffler.h"

#include <fmt/format.h>

#include <deque>
#include "pv/base/debug.h"
#include "pv/tracing/tracing.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_file/writer.h"

#include "pv/runtime/buffered.h"
#include "vexil_index/vector/ivf/shuffle_error.h"
#include "vexil_index/vector/ivf/transform.h"
#include "vexil_io/object_store.h"
#include "vexil_table/format/self_described.h"

namespace vexil_index::vector::ivf::shuffler {

namespace {
constexpr std::string_view kTarget = "vexil_index::vector::ivf::shuffler";

Error spill_error(std::string text) { return Error::io(pv::BoxError::msg(std::move(text))); }
}  // namespace

// The first batch is pulled before the file is opened, because the writer needs its schema. An
// empty stream is therefore an error and creates no file. A failure in that first item is
// rewrapped as an IO error with its text, while later ones are returned as `from_query` gives
// them.
pv::runtime::Task<Result<std::vector<std::string>>> spill_unsorted(pv::objectstore::Path work_dir,
                                                                   pv::query::SendableRecordBatchStream data) {
  auto store = vexil_io::object_store::new_local_object_store();
  auto path = work_dir.child(kUnsortedSpillName);
  auto first = co_await data->next();
  if (!first) co_return pv::Err(spill_error("empty stream"));
  if (!*first) {
    auto e = vexil_core::from_query(std::move(*first));
    co_return pv::Err(spill_error(e.error().display()));
  }
  col::SchemaRef schema = (*first)->schema();
  // Both columns are looked for in the first batch only; later batches go to the writer without
  // this check.
  if (!schema->field_with_name(kRowIdColumn)) co_return pv::Err(spill_error("row ID column not found"));
  if (!schema->field_with_name(kPartIdColumn)) co_return pv::Err(spill_error("partition ID column not found"));
  PV_INFO(kTarget, "Writing unsorted data to disk at {}", path.as_str());
  PV_INFO(kTarget, "with schema: {}", schema->to_string());
  auto engine = vexil_core::datatypes::schema::schema_from_arrow_schema(*schema);
  if (!engine) co_return pv::Err(std::move(engine).error());
  vexil_file::writer::FileWriterSettings settings;
  auto manifest = vexil_table::format::first_format_schema_manifest();
  auto writer = co_await vexil_file::writer::FileWriter::try_new(store, path, std::move(engine).value(),
                                                                 std::move(settings), std::move(manifest));
  if (!writer) co_return pv::Err(std::move(writer).error());
  int32_t progress = 0;
  std::optional<pv::query::QResult<col::RecordBatch>> item = std::move(first);
  while (item) {
    // Logs ahead of batches 0, 1000, 2000 and so on; the total is unknown while streaming, hence
    // the "?".
    if (progress % 1000 == 0) PV_INFO(kTarget, "Partition assignment progress {}/?", progress);
    ++progress;
    auto batch = vexil_core::from_query(std::move(*item));
    if (!batch) co_return pv::Err(std::move(batch).error());
    // Each write call gets a single batch, so that stored batches match input batches one to one
    // and chunk sizes can be counted in input batches.
    std::vector<col::RecordBatch> one{std::move(batch).value()};
    auto st = co_await (*writer)->write(std::move(one));
    if (!st) co_return pv::Err(std::move(st).error());
    item = co_await data->next();
  }
  // The name is handed back only after `finish` has succeeded, so a caller holding a spill list
  // has a completed file.
  auto finished = co_await (*writer)->finish();
  if (!finished) co_return pv::Err(std::move(finished).error());
  co_return std::vector<std::string>{std::string(kUnsortedSpillName)};
}

// Counts come back in the order of `spill_files`, so position i here is what `SpillRange::file`
// refers to later. The first file that cannot be opened ends the whole count.
pv::runtime::Task<Result<std::vector<uint64_t>>> count_spilled_batches(pv::objectstore::Path work_dir,
                                                                       std::vector<std::string> spill_files) {
  std::vector<uint64_t> counts;
  for (const auto& name : spill_files) {
    auto store = vexil_io::object_store::new_local_object_store();
    auto reader = co_await vexil_table::format::open_self_described_file(store, work_dir.child(name), nullptr);
    if (!reader) co_return pv::Err(std::move(reader).error());
    counts.push_back(uint64_t(reader->num_batches()));
  }
  co_return counts;
}

// Lays the files end to end on one global batch axis and cuts the chunk's window out of each. With
// counts {3, 5}, start 2 and 4 batches per chunk, the window is [2, 6): file 0 gives [2, 3) and
// file 1 gives [0, 3). A start at or past the total yields an empty plan, not an error.
Result<std::vector<SpillRange>> plan_spill_ranges(const std::vector<uint64_t>& batch_counts, uint64_t start,
                                                  uint64_t batches_per_chunk) {
  if (batches_per_chunk == 0)
    return pv::Err(Error::invalid_input(pv::BoxError::msg("a chunk needs at least one batch")));
  uint64_t total = 0;
  for (uint64_t n : batch_counts) total += n;
  const uint64_t end = std::min(start + batches_per_chunk, total);
  std::vector<SpillRange> out;
  // Global number of the current file's first batch.
  uint64_t o = 0;
  for (size_t i = 0; i < batch_counts.size(); ++i) {
    const uint64_t n = batch_counts[i];
    // The file covers [o, o + n) and is taken when that overlaps [start, end). Subtracting `o`
    // makes both bounds local: a window that began in an earlier file starts here at 0, and one
    // that runs on into the next file stops at n.
    if (end > o && start < o + n) out.push_back({i, start >= o ? start - o : 0, std::min(n, end - o)});
    o += n;
  }
  return out;
}

pv::runtime::Task<Result<PartitionLookup>> read_partition_assignments(pv::query::SendableRecordBatchStream stream,
                                                                      uint64_t size_hint,
                                                                      std::optional<uint32_t> num_partitions) {
  PartitionLookup lookup;
  // Only saves rehashing; a wrong hint changes no result.
  lookup.reserve(size_t(size_hint));
  while (auto item = co_await stream->next()) {
    auto batch = vexil_core::from_query(std::move(*item));
    if (!batch) co_return pv::Err(std::move(batch).error());
    auto row_col = batch->column_by_name("row_id");
    if (!row_col) co_return pv::Err(Error::index("malformed partition file: missing row_id column"));
    auto part_col = batch->column_by_name("partition");
    if (!part_col) co_return pv::Err(Error::index("malformed partition file: missing partition column"));
    auto* rows = col::as_primitive<col::UInt64Type>(*row_col);
    if (!rows)
      co_return pv::Err(
          Error::index("malformed partition file: row_id column is " + type_name(row_col->type()) + ", not UInt64"));
    auto* parts = col::as_primitive<col::UInt32Type>(*part_col);
    if (!parts)
      co_return pv::Err(Error::index("malformed partition file: partition column is " + type_name(part_col->type()) +
                                     ", not UInt32"));
    auto r = rows->values();
    auto p = parts->values();
    for (size_t i = 0; i < r.size(); ++i) {
      // Ids are zero-based, so with 256 partitions 255 passes and 256 is refused. One bad row
      // fails the whole read, and no partial lookup gets out.
      if (num_partitions && p[i] >= *num_partitions)
        co_return pv::Err(
            Error::index(fmt::format("partition file: partition id {} of row id {} is not below the {} partitions",
                                     p[i], r[i], *num_partitions)));
      lookup[r[i]] = p[i];
    }
  }
  co_return lookup;
}

// Walks the rows once, noting each covered row's position and its partition id side by side. Row
// ids {7, 8, 9} with a lookup of 7 to 2 and 9 to 0 give positions {0, 2} and ids {2, 0}. If no row
// is covered, the result is built from empty position and id lists.
Result<col::RecordBatch> assign_precomputed_partitions(const col::RecordBatch& batch, const PartitionLookup& lookup) {
  auto row_col = batch.column_by_name(kRowIdColumn);
  if (!row_col) return pv::Err(Error::index("row ID column not found"));
  auto* rows = col::as_primitive<col::UInt64Type>(*row_col);
  // The scan that feeds the shuffle gives UInt64 row ids: another type is
  // the engine's own fault.
  if (!rows) return pv::Err(Error::internal("row ID column is " + type_name(row_col->type()) + ", not UInt64"));
  std::vector<uint32_t> keep;
  std::vector<uint32_t> ids;
  auto r = rows->values();
  for (size_t i = 0; i < r.size(); ++i) {
    auto it = lookup.find(r[i]);
    if (it == lookup.end()) continue;
    keep.push_back(uint32_t(i));
    ids.push_back(it->second);
  }
  col::RecordBatch kept = batch;
  // When every row is covered the take is skipped and the batch's columns are reused. Otherwise
  // `keep` is ascending, so the taken rows stay in batch order and line up with `ids`.
  if (keep.size() != r.size()) {
    auto indices = array_from_vector<col::UInt32Type>(std::move(keep));
    kept = VEXIL_TRY_ARROW(vexil_arrow::record_batch_take(batch, *indices));
  }
  col::ArrayRef part_ids = array_from_vector<col::UInt32Type>(std::move(ids));
  auto field = col::Field::make(std::string(kPartIdColumn), col::DataType::uint32(), true);
  return VEXIL_TRY_ARROW(vexil_arrow::record_batch_try_with_column(kept, field, part_ids));
}

Result<col::RecordBatch> assign_batch_partitions(pv::query::QResult<col::RecordBatch> item,
                                                 std::shared_ptr<const PartitionLookup> lookup,
                                                 const std::string& column, const IvfTransformer& transformer) {
  col::RecordBatch batch = PV_TRY(vexil_core::from_query(std::move(item)));
  // A null or an empty lookup means no precomputed ids, not that all rows should be dropped; the
  // batch then goes on without an id column added here.
  if (lookup && !lookup->empty()) {
    if (!batch.column_by_name(kRowIdColumn)) return pv::Err(Error::index("column does not exist"));
    // Taken now because `batch` is overwritten by the filtered one, and the log needs the
    // difference.
    const int64_t before = batch.num_rows();
    batch = PV_TRY(assign_precomputed_partitions(batch, *lookup));
    if (batch.num_rows() != before)
      PV_INFO(kTarget, "Filter out rows without valid partition IDs: null_count={}", before - batch.num_rows());
  }
  // Runs after the lookup step, so precomputed ids are already a column of the batch when rows
  // with non-finite vectors are removed.
  batch = PV_TRY(transform::KeepFiniteVectors(column).transform(batch));
  return transformer.transform(batch);
}

namespace {

// Everything is taken by value, so the coroutine frame owns the item and its shares of the lookup
// and transformer however late the task runs. The references passed on are used only within this
// one synchronous call.
pv::runtime::Task<Result<col::RecordBatch>> batch_task(pv::query::QResult<col::RecordBatch> item,
                                                       std::shared_ptr<const PartitionLookup> lookup,
                                                       std::string column,
                                                       std::shared_ptr<const IvfTransformer> transformer) {
  co_return assign_batch_partitions(std::move(item), std::move(lookup), column, *transformer);
}

// Works in rounds: pulls up to `tasks_` items, runs them together, queues the results in `ready_`
// and hands them out singly. With 4 tasks and 10 items the rounds hold 4, 4 and 2. Order within a
// round follows completion, but a round's results all precede the next round's.
class PartitionedBatches final : public pv::query::RecordBatchStream {
 public:
  PartitionedBatches(pv::query::SendableRecordBatchStream input, col::SchemaRef schema, std::string column,
                     std::shared_ptr<const IvfTransformer> transformer, std::shared_ptr<const PartitionLookup> lookup,
                     size_t tasks)
      : input_(std::move(input)),
        schema_(std::move(schema)),
        column_(std::move(column)),
        transformer_(std::move(transformer)),
        lookup_(std::move(lookup)),
        tasks_(tasks == 0 ? 1 : tasks) {}

  // The schema given at construction; batches are not compared with it here.
  col::SchemaRef schema() const override { return schema_; }

  pv::runtime::Task<std::optional<Item>> next() override {
    while (ready_.empty() && !ended_) {
      std::vector<pv::runtime::Task<Result<col::RecordBatch>>> work;
      while (work.size() < tasks_) {
        auto item = co_await input_->next();
        if (!item) {
          ended_ = true;
          break;
        }
        // A failed input item is queued as well; its error surfaces inside the task and becomes
        // one failed result, so reading continues.
        work.push_back(batch_task(std::move(*item), lookup_, column_, transformer_));
      }
      // The limit equals the largest round, so no task waits for a slot.
      pv::runtime::BufferUnordered<Result<col::RecordBatch>> running(tasks_, std::move(work));
      for (;;) {
        std::optional<Result<col::RecordBatch>> r;
        std::exception_ptr broke;
        try {
          r = co_await running.next();
        } catch (...) {
          broke = std::current_exception();
        }
        // A task that broke down is one failed item; the others go on.
        if (broke) {
          ready_.push_back(Item(pv::Err(vexil_core::error_into_query_engine_error(shuffle_task_failure(broke)))));
          continue;
        }
        if (!r) break;
        // Turned into an IO error first, then wrapped again because the stream's item type carries
        // query engine errors.
        auto converted = convert_shuffle_result(std::move(*r));
        if (converted) {
          ready_.push_back(Item(std::move(converted).value()));
        } else {
          ready_.push_back(Item(pv::Err(vexil_core::error_into_query_engine_error(std::move(converted).error()))));
        }
      }
    }
    // An empty queue here means the input has ended, since the loop above leaves only with a
    // result or at the end.
    if (ready_.empty()) co_return std::nullopt;
    Item out = std::move(ready_.front());
    ready_.pop_front();
    co_return out;
  }

 private:
  pv::query::SendableRecordBatchStream input_;
  col::SchemaRef schema_;
  std::string column_;
  std::shared_ptr<const IvfTransformer> transformer_;
  std::shared_ptr<const PartitionLookup> lookup_;
  // At least 1: with 0 a round would pull nothing, `ended_` would stay false and `next` would loop
  // forever.
  size_t tasks_;
  std::deque<Item> ready_;
  // Set once the input reports its end, after which it is not polled again.
  bool ended_ = false;
};

}  // namespace

pv::query::SendableRecordBatchStream partitioned_batches(pv::query::SendableRecordBatchStream input,
                                                         col::SchemaRef output_schema, std::string column,
                                                         std::shared_ptr<const IvfTransformer> transformer,
                                                         std::shared_ptr<const PartitionLookup> lookup, size_t tasks) {
  return std::make_unique<PartitionedBatches>(std::move(input), std::move(output_schema), std::move(column),
                                              std::move(transformer), std::move(lookup), tasks);
}

}  // namespace vexil_index::vector::ivf::shuffler
