#include "vexil_index/vector/v3/shuffler.h"

#include <algorithm>

#include <fmt/format.h>

#include "pv/columnar/compute.h"
#include "pv/runtime/buffered.h"
#include "pv/tracing/tracing.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_core/utils/runtime.h"
#include "vexil_file/v2/reader.h"
#include "vexil_index/scalar/data_file_store.h"
#include "vexil_io/scheduler_store.h"

namespace vexil_index::vector::v3::shuffler {

namespace {

constexpr std::string_view kTarget = "vexil_index::vector::v3::shuffler";
constexpr std::string_view kPartIdColumn = "__ivf_part_id";
// Partition writes of one flush running at once.
constexpr size_t kWriteConcurrency = 64;

using pv::runtime::Task;
namespace v2r = vexil_file::v2::reader;
namespace vd = vexil_core::datatypes;

// Every partition file stays open for the whole shuffle, and a file's
// writer keeps its unencoded rows until it cuts a page: with the default
// cache per file, a thousand small partitions would hold the whole output in
// memory until they close. Their caches together get one flush budget.
constexpr uint64_t kMinWriterCacheBytes = uint64_t(64) << 10;

// The private cache of the reader of partition files, by weight.
constexpr uint64_t kPartitionReaderCacheBytes = 134217728;
// Batches of a partition decoded ahead of the consumer.
constexpr uint32_t kReadAhead = 16;

std::shared_ptr<const scalar::vexil_format::VexilIndexStore> partition_writer_store(vexil_io::ObjectStore store,
                                                                                    pv::objectstore::Path dir,
                                                                                    uint64_t num_partitions,
                                                                                    uint64_t flush_bytes) {
  const uint64_t per_file = std::max(kMinWriterCacheBytes, flush_bytes / std::max<uint64_t>(1, num_partitions));
  return scalar::vexil_format::index_store_new(std::move(store), std::move(dir),
                                               vexil_core::cache::metadata_cache_new(1 << 20), per_file);
}

// The rows of one partition file as the reader's stream yields them.
class PartitionStream final : public pv::query::RecordBatchStream {
 public:
  PartitionStream(v2r::RecordBatchStream inner, col::SchemaRef schema)
      : inner_(std::move(inner)), schema_(std::move(schema)) {}
  col::SchemaRef schema() const override { return schema_; }
  Task<std::optional<Item>> next() override {
    auto batch = co_await inner_.next();
    if (!batch) co_return std::nullopt;
    // A read or decode failure reaches the reader of the stream as the engine
    // error it is, kind and text unchanged.
    if (!*batch) co_return Item(pv::Err(vexil_core::carry_engine_error(std::move(*batch).error())));
    co_return Item(std::move(*batch).value());
  }

 private:
  v2r::RecordBatchStream inner_;
  col::SchemaRef schema_;
};

// Where each partition's rows sit in one input batch: rows of partition p
// are order[starts[p] .. starts[p + 1]), in input order.
struct BatchPlan {
  std::vector<uint32_t> order;
  std::vector<uint64_t> starts;
  uint64_t bytes = 0;
};

// Checks the partition ids of `batch` and groups its rows by partition
// (a stable counting sort).
Result<BatchPlan> plan_batch(const col::RecordBatch& batch, uint64_t num_partitions) {
  auto column = batch.column_by_name(kPartIdColumn);
  if (!column) return pv::Err(Error::index("Partition ID column not found"));
  auto* ids = col::as_primitive<col::UInt32Type>(*column);
  if (!ids)
    return pv::Err(Error::index(
        fmt::format("Partition ID column {} is {}, not UInt32", kPartIdColumn, type_name(column->type()))));
  auto values = ids->values();
  BatchPlan plan;
  plan.starts.assign(num_partitions + 1, 0);
  auto& counts = plan.starts;
  for (size_t i = 0; i < values.size(); ++i) {
    // A row without a partition is refused rather than grouped by the value
    // its slot holds: kept, it would land in that partition (0 for most),
    // and a search of it could return the row at a meaningless distance.
    // The assignment chain drops such rows before they come here.
    if (ids->is_null(int64_t(i))) return pv::Err(Error::index(fmt::format("row {} has no partition id", i)));
    if (values[i] >= num_partitions)
      return pv::Err(Error::index(
          fmt::format("partition id {} of row {} is not below the {} partitions", values[i], i, num_partitions)));
    ++counts[values[i] + 1];
  }
  for (size_t p = 1; p < counts.size(); ++p) counts[p] += counts[p - 1];
  plan.order.resize(values.size());
  std::vector<uint64_t> next(counts.begin(), counts.end() - 1);
  for (size_t i = 0; i < values.size(); ++i) plan.order[next[values[i]]++] = uint32_t(i);
  plan.bytes = uint64_t(batch.get_array_memory_size());
  return plan;
}

Task<Result<BatchPlan>> plan_on_cpu(col::RecordBatch batch, uint64_t num_partitions) {
  auto work = [batch = std::move(batch), num_partitions]() { return plan_batch(batch, num_partitions); };
  co_return co_await vexil_core::utils::runtime::spawn_cpu(std::move(work));
}

// Input batches held until the next flush, with each partition's rows in
// them as (batch, row) pairs in input order.
struct HeldRows {
  std::vector<col::RecordBatch> batches;
  std::vector<std::vector<std::pair<size_t, size_t>>> rows;  // by partition
  uint64_t bytes = 0;
};

// Gathers one partition's held rows into one batch (on the compute pool)
// and appends it to the partition's file.
Task<Status> write_partition(scalar::IndexFileWriter* writer, std::shared_ptr<const std::vector<col::RecordBatch>> held,
                             std::vector<std::pair<size_t, size_t>> rows) {
  if (rows.empty()) co_return Status();
  auto gather = [held, rows = std::move(rows)]() -> Result<col::RecordBatch> {
    auto joined = col::interleave_record_batch(*held, rows);
    if (!joined) return pv::Err(Error::arrow(joined.error().display()));
    return std::move(joined).value();
  };
  auto joined = co_await vexil_core::utils::runtime::spawn_cpu(std::move(gather));
  if (!joined) co_return pv::Err(std::move(joined).error());
  auto written = co_await writer->append_batch(std::move(joined).value());
  if (!written) co_return pv::Err(std::move(written).error());
  co_return Status();
}

// Adds the held rows to the sizes, then writes every partition's rows, 64
// partitions at a time, and empties the buffers.
Task<Status> flush_buffers(std::vector<std::unique_ptr<scalar::IndexFileWriter>>& writers, HeldRows& held,
                           std::vector<uint64_t>& sizes) {
  auto batches = std::make_shared<const std::vector<col::RecordBatch>>(std::move(held.batches));
  held.batches.clear();
  held.bytes = 0;
  std::vector<Task<Status>> writes;
  for (size_t p = 0; p < held.rows.size(); ++p) {
    if (held.rows[p].empty()) continue;
    sizes[p] += held.rows[p].size();
    writes.push_back(write_partition(writers[p].get(), batches, std::move(held.rows[p])));
    held.rows[p] = {};
  }
  pv::runtime::Buffered<Status> running(kWriteConcurrency, std::move(writes));
  Status first;
  while (auto st = co_await running.next()) {
    if (!*st && first) first = std::move(*st);
  }
  co_return first;
}

Task<Status> close_writer(scalar::IndexFileWriter* writer) {
  auto closed = co_await writer->close();
  if (!closed) co_return pv::Err(std::move(closed).error());
  co_return Status();
}

}  // namespace

std::vector<size_t> columns_without_part_id(const col::Fields& fields) {
  std::vector<size_t> out;
  out.reserve(4);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i]->name() != kPartIdColumn) out.push_back(i);
  }
  return out;
}

std::string partition_file_name(uint64_t partition) { return fmt::format("ivf_{}.vexil", partition); }

Result<std::vector<std::vector<col::RecordBatch>>> split_by_partition(const col::RecordBatch& batch,
                                                                      uint64_t num_partitions) {
  auto plan = PV_TRY(plan_batch(batch, num_partitions));
  std::vector<std::vector<col::RecordBatch>> out(num_partitions);
  if (plan.order.empty()) return out;
  auto indices = array_from_vector<col::UInt32Type>(std::move(plan.order));
  auto sorted = VEXIL_TRY_ARROW(vexil_arrow::record_batch_take(batch, *indices));
  for (uint64_t p = 0; p < num_partitions; ++p) {
    const uint64_t begin = plan.starts[p], end = plan.starts[p + 1];
    if (end > begin) out[p].push_back(sorted.slice(int64_t(begin), int64_t(end - begin)));
  }
  return out;
}

PartitionShuffleReader::PartitionShuffleReader(vexil_io::ObjectStore store, pv::objectstore::Path output_dir,
                                               std::vector<uint64_t> partition_sizes)
    : output_dir_(std::move(output_dir)),
      metadata_cache_(vexil_core::cache::metadata_cache_with_capacity(kPartitionReaderCacheBytes,
                                                                      vexil_core::cache::CapacityMode::Bytes)),
      partition_sizes_(std::move(partition_sizes)) {
  auto shared = std::make_shared<const vexil_io::ObjectStore>(std::move(store));
  scheduler_ = vexil_io::scheduler::scan_scheduler_new(shared, vexil_io::scheduler::default_io_buffer_size(shared));
}

pv::runtime::Task<Result<SendableRecordBatchStream>> read_shuffled_partition(const PartitionShuffleReader& reader,
                                                                             uint64_t partition) {
  auto file = co_await vexil_io::scheduler::scan_scheduler_open_file(
      reader.scheduler_, reader.output_dir_.child(partition_file_name(partition)));
  if (!file) co_return pv::Err(std::move(file).error());
  // A first-format file is refused as the reader refuses it.
  auto opened = co_await v2r::FileReader::try_open(std::move(file).value(), std::nullopt, reader.metadata_cache_);
  if (!opened) co_return pv::Err(std::move(opened).error());
  const vd::Schema& file_schema = *opened.value()->metadata()->file_schema;
  auto arrow = vd::schema::schema_to_arrow_schema_ref(file_schema);
  auto projected = arrow->project(columns_without_part_id(arrow->fields()));
  if (!projected) co_return pv::Err(Error::arrow(projected.error().display()));
  auto schema = std::make_shared<col::Schema>(std::move(projected).value());
  std::vector<std::string> names;
  names.reserve(schema->fields().size());
  for (const auto& f : schema->fields()) names.push_back(f->name());
  auto projection = v2r::projection_from_column_names(file_schema, names, opened.value()->version());
  if (!projection) co_return pv::Err(std::move(projection).error());
  auto stream = opened.value()->read_stream_with_projection(
      vexil_io::RowRangeSelection::full(), uint32_t(kReadBatchRows), kReadAhead, std::move(projection).value());
  if (!stream) co_return pv::Err(std::move(stream).error());
  co_return SendableRecordBatchStream(std::make_unique<PartitionStream>(std::move(stream).value(), std::move(schema)));
}

pv::runtime::Task<Result<std::optional<SendableRecordBatchStream>>> PartitionShuffleReader::read_partition(
    uint64_t partition) const {
  auto stream = co_await read_shuffled_partition(*this, partition);
  if (!stream) co_return pv::Err(std::move(stream).error());
  co_return std::optional<SendableRecordBatchStream>(std::move(stream).value());
}

Result<uint64_t> PartitionShuffleReader::partition_size(uint64_t partition) const {
  if (partition >= partition_sizes_.size())
    return pv::Err(Error::index(
        fmt::format("partition {} is not below the {} partitions of the shuffle", partition, partition_sizes_.size())));
  return partition_sizes_[partition];
}

ShuffleReaderRef new_shuffle_reader(vexil_io::ObjectStore store, pv::objectstore::Path output_dir,
                                    std::vector<uint64_t> partition_sizes) {
  return std::make_shared<PartitionShuffleReader>(std::move(store), std::move(output_dir), std::move(partition_sizes));
}

PartitionShuffler::PartitionShuffler(pv::objectstore::Path output_dir, uint64_t num_partitions,
                                     ShufflerSettings settings)
    : output_dir_(std::move(output_dir)),
      num_partitions_(num_partitions),
      settings_(settings),
      store_(vexil_io::object_store::new_local_object_store()) {
  if (settings_.flush_batches == 0) settings_.flush_batches = 1;
}

std::unique_ptr<PartitionShuffler> new_ivf_shuffler(pv::objectstore::Path output_dir, uint64_t num_partitions) {
  return std::make_unique<PartitionShuffler>(std::move(output_dir), num_partitions);
}

pv::runtime::Task<Result<ShuffleReaderRef>> PartitionShuffler::shuffle(SendableRecordBatchStream data) const {
  const uint64_t n = num_partitions_;
  flushes_ = 0;
  if (n == 0) co_return pv::Err(Error::index("a shuffle needs at least one partition"));
  auto store = partition_writer_store(store_, output_dir_, n, settings_.flush_bytes);
  std::vector<std::unique_ptr<scalar::IndexFileWriter>> writers;
  col::SchemaRef schema;
  std::vector<uint64_t> sizes(n, 0);
  HeldRows held;
  held.rows.resize(n);
  uint64_t batches = 0;
  auto cpus = vexil_core::utils::runtime::compute_cpu_count();
  const size_t window = cpus && *cpus > 0 ? size_t(*cpus) : 1;

  bool ended = false;
  while (!ended) {
    std::vector<col::RecordBatch> inputs;
    std::vector<Task<Result<BatchPlan>>> plans;
    while (plans.size() < window) {
      auto item = co_await data->next();
      if (!item) {
        ended = true;
        break;
      }
      if (!*item) co_return pv::Err(vexil_core::carried_engine_error(std::move(*item).error()));
      inputs.push_back(std::move(*item).value());
      plans.push_back(plan_on_cpu(inputs.back(), n));
    }
    // The plans come back in input order.
    pv::runtime::Buffered<Result<BatchPlan>> running(window, std::move(plans));
    size_t next_input = 0;
    while (auto planned = co_await running.next()) {
      if (!*planned) co_return pv::Err(std::move(*planned).error());
      BatchPlan& plan = planned->value();
      col::RecordBatch batch = std::move(inputs[next_input++]);
      ++batches;
      if (!schema) {
        // The first batch gives the files their schema: it must hold rows.
        if (batch.num_rows() == 0) co_return pv::Err(Error::index("there should be at least one batch"));
        schema = batch.schema();
        writers.reserve(n);
        for (uint64_t p = 0; p < n; ++p) {
          std::string name = partition_file_name(p);
          auto w = co_await store->create_file(std::move(name), schema);
          if (!w) co_return pv::Err(std::move(w).error());
          writers.push_back(std::move(w).value());
        }
      }
      if (batch.num_rows() > 0) {
        const size_t b = held.batches.size();
        held.batches.push_back(std::move(batch));
        for (uint64_t p = 0; p < n; ++p) {
          auto& rows = held.rows[p];
          for (uint64_t k = plan.starts[p]; k < plan.starts[p + 1]; ++k) rows.emplace_back(b, plan.order[k]);
        }
        held.bytes += plan.bytes;
      }
      // Besides every flush_batches batches, the held rows are written out
      // once they reach flush_bytes: counting batches alone would hold as
      // many batches of any width in memory, which wide vectors or large
      // batches turn into an exhausted memory.
      const bool by_count = batches % settings_.flush_batches == 0;
      if (by_count || held.bytes >= settings_.flush_bytes) {
        if (by_count)
          PV_INFO(kTarget, "shuffle {} batches, flushing", batches);
        else
          PV_INFO(kTarget, "shuffle buffers hold {} bytes, flushing", held.bytes);
        ++flushes_;
        auto st = co_await flush_buffers(writers, held, sizes);
        if (!st) co_return pv::Err(std::move(st).error());
      }
    }
  }
  if (!schema) co_return pv::Err(Error::index("there should be at least one batch"));
  auto st = co_await flush_buffers(writers, held, sizes);
  if (!st) co_return pv::Err(std::move(st).error());
  // Every file is finished on its own: closing them several at a time
  // changes no byte of any.
  std::vector<Task<Status>> closes;
  closes.reserve(writers.size());
  for (auto& w : writers) closes.push_back(close_writer(w.get()));
  pv::runtime::Buffered<Status> closing(kWriteConcurrency, std::move(closes));
  Status first;
  while (auto closed = co_await closing.next()) {
    if (!*closed && first) first = std::move(*closed);
  }
  if (!first) co_return pv::Err(std::move(first).error());
  ShuffleReaderRef reader = std::make_shared<PartitionShuffleReader>(store_, output_dir_, std::move(sizes));
  co_return reader;
}

}  // namespace vexil_index::vector::v3::shuffler
