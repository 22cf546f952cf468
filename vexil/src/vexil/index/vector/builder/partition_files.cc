/*
 * Turns one partition's batches into part files and reads such a file back as a single batch. Both
 * single-file writes take the schema from the batches they are given and go through write_one,
 * which converts it for the file writer and hands back the writer's result. The combined write
 * runs the storage write first and starts the index write only if that succeeded. Reading collects
 * the whole stream before joining it, and returns the schema metadata apart from the rows.
 */
#include "vexil/index/vector/builder/partition_files.h"

#include <fmt/format.h>

#include "pv/columnar/compute.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_file/v2/reader.h"
#include "vexil_file/v2/writer.h"
#include "vexil_io/scheduler_store.h"

namespace vexil::index::vector {

using pv::runtime::Task;
using vexil_core::Error;

// The number is not padded, so as text storage_part10 sorts before storage_part2; a sorted listing
// does not give partition order.
std::string storage_part_name(uint64_t partition) { return fmt::format("storage_part{}", partition); }
std::string index_part_name(uint64_t partition) { return fmt::format("index_part{}", partition); }

namespace {

// The store and schema references are held across a suspension, so they must outlive the task; the
// callers here await it at once with objects from their own frames.
Task<Result<uint64_t>> write_one(const vexil_io::ObjectStore& store, pv::objectstore::Path path,
                                 const col::SchemaRef& schema, std::vector<col::RecordBatch> batches) {
  auto engine = vexil_core::datatypes::schema::schema_from_arrow_schema(*schema);
  if (!engine) co_return pv::Err(std::move(engine).error());
  vexil_file::v2::writer::FileWriterOptions options;
  auto written =
      co_await vexil_file::v2::writer::write_file_from_batches(store, path, std::move(engine).value(), batches,
                                                               std::move(options));
  co_return written;
}

}  // namespace

Task<Result<uint64_t>> write_storage_part(vexil_io::ObjectStore local, pv::objectstore::Path dir, uint64_t partition,
                                          std::vector<col::RecordBatch> storage) {
  // Taking the schema from front() needs at least one batch, so a partition without rows still has
  // to pass an empty batch.
  if (storage.empty()) co_return pv::Err(Error::internal("a partition's storage holds no batch"));
  // The storage's batches share the first one's schema.
  const col::SchemaRef storage_schema = storage.front().schema();
  // The schema is held in its own variable because the batches are moved away in this same call.
  co_return co_await write_one(local, dir.child(storage_part_name(partition)), storage_schema, std::move(storage));
}

Task<Result<uint64_t>> write_index_part(vexil_io::ObjectStore local, pv::objectstore::Path dir, uint64_t partition,
                                        col::RecordBatch sub_index) {
  const col::SchemaRef index_schema = sub_index.schema();
  std::vector<col::RecordBatch> index_batches;
  index_batches.push_back(std::move(sub_index));
  co_return co_await write_one(local, dir.child(index_part_name(partition)), index_schema, std::move(index_batches));
}

Task<Result<PartitionSize>> write_partition_files(vexil_io::ObjectStore local, pv::objectstore::Path dir,
                                                  uint64_t partition, std::vector<col::RecordBatch> storage,
                                                  col::RecordBatch sub_index) {
  // This write gets copies of the store and directory, since the index write below still needs
  // them and takes them by move.
  auto stored = co_await write_storage_part(local, dir, partition, std::move(storage));
  if (!stored) co_return pv::Err(std::move(stored).error());
  auto indexed = co_await write_index_part(std::move(local), std::move(dir), partition, std::move(sub_index));
  if (!indexed) co_return pv::Err(std::move(indexed).error());
  co_return PartitionSize{stored.value(), indexed.value()};
}

Task<Result<PartitionFile>> read_partition_file(vexil_io::scheduler::ScanSchedulerPtr scheduler,
                                                pv::objectstore::Path path) {
  auto file = co_await vexil_io::scheduler::scan_scheduler_open_file(scheduler, path);
  if (!file) co_return pv::Err(std::move(file).error());
  auto reader = co_await vexil_file::v2::reader::FileReader::try_open(std::move(file).value(), std::nullopt,
                                                                      vexil_core::cache::metadata_cache_new(0));
  if (!reader) co_return pv::Err(std::move(reader).error());
  const auto& schema = *reader.value()->metadata()->file_schema;
  PartitionFile out;
  // Copied out because the schema reference points into the reader, which ends with this
  // coroutine.
  out.metadata = col::Metadata(schema.metadata.begin(), schema.metadata.end());
  auto stream = reader.value()->read_stream_with_base_projection(vexil_io::RowRangeSelection::full(), UINT32_MAX, 1);
  if (!stream) co_return pv::Err(std::move(stream).error());
  auto batches = co_await vexil_file::v2::reader::collect_stream(std::move(stream).value());
  if (!batches) co_return pv::Err(std::move(batches).error());
  if (batches.value().empty())
    co_return pv::Err(Error::index(fmt::format("the part file {} yields no batch", path.as_str())));
  // The joined batch takes its fields from the first batch, hence the check for an empty stream
  // above, and drops the metadata, which callers find in the result's other field.
  auto bare = col::Schema::make(batches.value().front().schema()->fields(), {});
  auto joined = col::concat_batches(bare, batches.value());
  if (!joined) co_return pv::Err(Error::arrow(joined.error().display()));
  out.batch = std::move(joined).value();
  co_return out;
}

}  // namespace vexil::index::vector
