// The first-generation shuffle from input batches to per-chunk partition
// streams.
#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <filesystem>

#include "pv/runtime/buffered.h"
#include "pv/tracing/tracing.h"
#include "vexil_core/utils/runtime.h"
#include "vexil_file/v2/reader.h"
#include "vexil_index/scalar/inverted/builder.h"
#include "vexil_index/vector/ivf/shuffle_error.h"
#include "vexil_index/vector/ivf/shuffler.h"
#include "vexil_io/object_store.h"
#include "vexil_io/scheduler.h"
#include "vexil_io/scheduler_store.h"

namespace vexil_index::vector::ivf::shuffler {

namespace {

constexpr std::string_view kTarget = "vexil_index::vector::ivf::shuffler";
// Chunk-file rows decoded ahead of the reader.
constexpr uint32_t kChunkReadAhead = 32;

using pv::runtime::Task;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot distort the logged durations.
std::string elapsed_since(Clock::time_point start) {
  return scalar::inverted::builder::format_elapsed(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start));
}

// A working directory the shuffle made: removed when the last holder (the
// shuffle itself, then its chunk streams) lets go of it. Nobody else knows
// its name, so left on disk every build (failed ones included) would leave
// a whole copy of the vector column in the temporary directory for good.
class OwnedDirectory {
 public:
  explicit OwnedDirectory(std::string path) : path_(std::move(path)) {}
  // Copying is forbidden because each destructor removes the tree: the end of one copy would
  // delete the files under the other holders.
  OwnedDirectory(const OwnedDirectory&) = delete;
  OwnedDirectory& operator=(const OwnedDirectory&) = delete;
  ~OwnedDirectory() {
    // The error_code form reports a failed removal without throwing, which matters in a
    // destructor; the failure is only logged.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) PV_INFO(kTarget, "could not remove the shuffle directory {}: {}", path_, ec.message());
  }

 private:
  std::string path_;
};
using DirectoryHold = std::shared_ptr<const OwnedDirectory>;

// Turns a sorted chunk file back into record batches. Each row of the file is a list of structs,
// and next() unpacks one such row into one batch. The stream also owns the reader and a share of
// the directory hold, so the file stays in place while it is being read.
class ChunkStream final : public pv::query::RecordBatchStream {
 public:
  ChunkStream(col::SchemaRef schema, vexil_file::v2::reader::RecordBatchStream rows,
              std::shared_ptr<const vexil_file::v2::reader::FileReader> reader, DirectoryHold hold)
      : schema_(std::move(schema)), rows_(std::move(rows)), reader_(std::move(reader)), hold_(std::move(hold)) {}

  col::SchemaRef schema() const override { return schema_; }

  // The end of the rows ends the stream. A failed read or a failed conversion is delivered as an
  // item, translated to the query engine's error type.
  Task<std::optional<Item>> next() override {
    auto row = co_await rows_.next();
    if (!row) co_return std::nullopt;
    if (!*row) co_return Item(pv::Err(vexil_core::error_into_query_engine_error(std::move(*row).error())));
    auto batch = chunk_row_to_batch(**row);
    if (!batch) co_return Item(pv::Err(vexil_core::error_into_query_engine_error(std::move(batch).error())));
    co_return Item(std::move(batch).value());
  }

 private:
  // Schema of the unpacked batches, not of the file, whose column is a list.
  col::SchemaRef schema_;
  vexil_file::v2::reader::RecordBatchStream rows_;
  std::shared_ptr<const vexil_file::v2::reader::FileReader> reader_;
  // Null when the spill directory belongs to the caller; then nothing is removed.
  DirectoryHold hold_;
};

// Builds its own local store and scheduler for each chunk file, so the streams share nothing but
// the directory hold.
Task<Result<pv::query::SendableRecordBatchStream>> open_chunk_stream(pv::objectstore::Path path, DirectoryHold hold) {
  auto store = std::make_shared<const vexil_io::ObjectStore>(vexil_io::object_store::new_local_object_store());
  auto sstore = vexil_io::scheduler::scheduler_store(store);
  auto scheduler =
      vexil_io::scheduler::scan_scheduler_new(sstore, vexil_io::scheduler::default_io_buffer_size(*sstore));
  auto file = co_await vexil_io::scheduler::scan_scheduler_open_file(scheduler, path);
  if (!file) co_return pv::Err(std::move(file).error());
  auto reader = co_await vexil_file::v2::reader::FileReader::try_open(std::move(file).value(), std::nullopt,
                                                                      vexil_core::cache::metadata_cache_no_store());
  if (!reader) co_return pv::Err(std::move(reader).error());
  // A batch size of 1 makes each batch hold exactly one list row, which is the unit next()
  // converts.
  auto rows = (*reader)->read_stream_with_base_projection(vexil_io::RowRangeSelection::full(), 1, kChunkReadAhead);
  if (!rows) co_return pv::Err(std::move(rows).error());
  // The rows' schema: the fields of the list's struct items.
  const col::SchemaRef rows_schema = rows->schema();
  const col::Schema& file_schema = *rows_schema;
  // The order of the tests matters: a field must exist before its type is read, and it must be a
  // list before its item type is.
  if (file_schema.fields().empty() || file_schema.field(0).type().id() != col::TypeId::List ||
      file_schema.field(0).type().item_field()->type().id() != col::TypeId::Struct)
    co_return pv::Err(Error::internal(fmt::format("chunk file {} is not a list of structs", path.as_str())));
  // A file column of type list of struct with fields a and b gives a stream schema of a and b.
  auto schema = col::Schema::make(file_schema.field(0).type().item_field()->type().fields());
  std::shared_ptr<const vexil_file::v2::reader::FileReader> shared = std::move(reader).value();
  pv::query::SendableRecordBatchStream out =
      std::make_unique<ChunkStream>(std::move(schema), std::move(rows).value(), std::move(shared), std::move(hold));
  co_return out;
}

// Parameters by value give each task its own counts and shuffler in the coroutine frame, so tasks
// running side by side do not depend on the captures of the lambda that started them.
Task<Result<std::optional<std::string>>> run_chunk_task(std::vector<uint64_t> batch_counts, SortingShuffler shuffler,
                                                        uint64_t start, uint64_t batches_per_chunk) {
  co_return co_await sort_spill_chunk(std::move(batch_counts), std::move(shuffler), start, batches_per_chunk);
}

// Sorts every chunk, at most `concurrent_jobs` outstanding, results in
// chunk order; chunks without rows give no name.
Task<Result<std::vector<std::string>>> sort_into_chunks(const SortingShuffler& shuffler, uint64_t batches_per_chunk,
                                                        uint64_t concurrent_jobs) {
  const auto started = Clock::now();
  auto counts = co_await count_spilled_batches(shuffler.output_dir, shuffler.buffer_names);
  if (!counts) co_return pv::Err(std::move(counts).error());
  // Chunks are cut from the batches of all spill files counted together, not file by file.
  uint64_t total = 0;
  for (uint64_t n : *counts) total += n;
  PV_INFO(kTarget, "Sorting unsorted data into sorted chunks (batches_per_chunk={} concurrent_jobs={})",
          batches_per_chunk, concurrent_jobs);
  // The counter sits behind a pointer because the lambda's call operator is const and could not
  // advance a captured integer.
  auto next_start = std::make_shared<uint64_t>(0);
  auto source = [counts = std::move(counts).value(), shuffler, next_start, total,
                 batches_per_chunk]() -> std::optional<Task<Result<std::optional<std::string>>>> {
    // With 10 batches in total and 4 per chunk, tasks start at 0, 4 and 8, and the next call sees
    // 12 and ends the source. A total of 0 starts no task. The step must not be zero, or the start
    // would never advance; shuffle_by_partition refuses that setting.
    if (*next_start >= total) return std::nullopt;
    const uint64_t start = *next_start;
    *next_start += batches_per_chunk;
    return run_chunk_task(counts, shuffler, start, batches_per_chunk);
  };
  // Zero concurrent jobs counts as one, so that the queue can make progress.
  pv::runtime::Buffered<Result<std::optional<std::string>>> tasks(size_t(concurrent_jobs == 0 ? 1 : concurrent_jobs),
                                                                  std::move(source));
  std::vector<std::string> names;
  for (;;) {
    std::optional<Result<std::optional<std::string>>> done;
    // An exception thrown by a chunk task is kept here and turned into an error result below, so
    // it does not escape to the caller.
    std::exception_ptr broke;
    try {
      done = co_await tasks.next();
    } catch (...) {
      broke = std::current_exception();
    }
    if (broke) co_return pv::Err(shuffle_task_failure(broke));
    // Three layers are unwrapped in turn: no value means all tasks are done, an error stops the
    // sort, and an empty name marks a chunk without rows, which is skipped.
    if (!done) break;
    if (!*done) co_return pv::Err(std::move(*done).error());
    if (**done) names.push_back(std::move(***done));
  }
  PV_INFO(kTarget, "created sorted chunks in {}", elapsed_since(started));
  co_return names;
}

}  // namespace

// Runs in three stages: obtain unsorted spill files, sort them into chunk files, and open one
// stream per chunk. Given a precomputed spill, the first stage is skipped, and the input data,
// column, transformer and partition lookup are not used.
Task<Result<std::vector<pv::query::SendableRecordBatchStream>>> shuffle_by_partition(
    pv::query::SendableRecordBatchStream data, std::string column, std::shared_ptr<const IvfTransformer> transformer,
    std::optional<PartitionLookup> precomputed_partitions, ShuffleSettings settings,
    std::optional<PrecomputedSpill> precomputed_spill) {
  if (settings.batches_per_chunk == 0)
    co_return pv::Err(Error::invalid_input(pv::BoxError::msg("a chunk needs at least one batch")));
  SortingShuffler shuffler;
  DirectoryHold hold;
  if (precomputed_spill) {
    PV_INFO(kTarget, "Precomputed shuffle files provided, skip calculation of IVF partition.");
    // No hold is made in this branch, since the directory is the caller's and must outlive the
    // shuffle.
    auto made = SortingShuffler::create(settings.num_partitions, precomputed_spill->dir, true, std::nullopt);
    if (!made) co_return pv::Err(std::move(made).error());
    shuffler = std::move(made).value();
    shuffler.buffer_names = precomputed_spill->files;
  } else {
    if (!transformer)
      co_return pv::Err(Error::invalid_input(pv::BoxError::msg("a shuffle without spill files needs a transformer")));
    PV_INFO(kTarget, "Calculating IVF partitions for vectors (num_partitions={}, precomputed_partitions={})",
            settings.num_partitions, precomputed_partitions.has_value());
    auto made = SortingShuffler::create(settings.num_partitions, std::nullopt, true, std::nullopt);
    if (!made) co_return pv::Err(std::move(made).error());
    shuffler = std::move(made).value();
    // Taken right after the directory is made, so every later failure also removes it. The slash
    // turns the object store path into an absolute file system path.
    hold = std::make_shared<const OwnedDirectory>(std::string("/") + shuffler.output_dir.as_str());
    size_t tasks = settings.assignment_tasks;
    // Zero asks for one task per CPU, falling back to a single task when the CPU count is
    // unavailable or zero.
    if (tasks == 0) {
      auto cpus = vexil_core::utils::runtime::compute_cpu_count();
      tasks = cpus && *cpus > 0 ? size_t(*cpus) : 1;
    }
    std::shared_ptr<const PartitionLookup> lookup;
    if (precomputed_partitions) lookup = std::make_shared<const PartitionLookup>(std::move(*precomputed_partitions));
    // Read before the call because data is moved there, and the order in which arguments are
    // evaluated is not fixed.
    auto schema = data->schema();
    auto per_batch = partitioned_batches(std::move(data), std::move(schema), std::move(column), std::move(transformer),
                                         std::move(lookup), tasks);
    const auto started = Clock::now();
    auto spilled = co_await spill_unsorted(shuffler.output_dir, std::move(per_batch));
    if (!spilled) co_return pv::Err(std::move(spilled).error());
    // Must be set before sorting, which finds the spill files by these names.
    shuffler.buffer_names = std::move(spilled).value();
    PV_INFO(kTarget, "wrote partition assignment to unsorted tmp file in {}", elapsed_since(started));
  }

  auto names = co_await sort_into_chunks(shuffler, settings.batches_per_chunk, settings.concurrent_jobs);
  if (!names) co_return pv::Err(std::move(names).error());

  const auto started = Clock::now();
  std::vector<pv::query::SendableRecordBatchStream> streams;
  for (const auto& name : *names) {
    // Each stream gets a share of the hold, so a directory made here lasts until the last stream
    // is dropped. With no chunks, it is removed when this function ends.
    auto stream = co_await open_chunk_stream(shuffler.output_dir.child(name), hold);
    if (!stream) co_return pv::Err(std::move(stream).error());
    streams.push_back(std::move(stream).value());
  }
  PV_INFO(kTarget, "merged partitioned shuffles in {}", elapsed_since(started));
  co_return streams;
}

}  // namespace vexil_index::vector::ivf::shuffler
