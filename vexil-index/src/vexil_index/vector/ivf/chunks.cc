// Sorting spilled batches into partition chunk files.
#include <fmt/format.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <memory>

#include "pv/columnar/buffer.h"
#include "pv/runtime/buffered.h"
#include "pv/tracing/tracing.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_file/reader.h"
#include "vexil_file/v2/writer.h"
#include "vexil_index/vector/ivf/shuffler.h"
#include "vexil_index/vector/v3/shuffler.h"
#include "vexil_io/object_store.h"
#include "vexil_table/format/self_described.h"

namespace vexil_index::vector::ivf::shuffler {

namespace {

constexpr std::string_view kTarget = "vexil_index::vector::ivf::shuffler";
// Spill batch reads in flight while a chunk reads one spill file.
constexpr size_t kSpillReadAhead = 16;

using pv::runtime::Task;
namespace vd = vexil_core::datatypes;

Error io_error(std::string text) { return Error::io(pv::BoxError::msg(std::move(text))); }

enum class ColumnKind { U32, U64, Codes };

// Only these three column shapes can be regrouped, because PartitionBuffers copies raw fixed-width
// values. A fixed-size list passes only with UInt8 items; any other type is an index error, which
// callers meet before the column's bytes are touched.
Result<ColumnKind> column_kind(const col::DataType& type) {
  if (type.id() == col::TypeId::UInt32) return ColumnKind::U32;
  if (type.id() == col::TypeId::UInt64) return ColumnKind::U64;
  if (type.id() == col::TypeId::FixedSizeList) {
    if (type.item_field()->type().id() != col::TypeId::UInt8)
      return pv::Err(Error::index("Unexpected fixed size list item type in shuffled file"));
    return ColumnKind::Codes;
  }
  return pv::Err(Error::index("Unexpected column type in shuffled file"));
}

// The bytes of a column's visible values.
std::span<const uint8_t> column_bytes(const col::Array& a, ColumnKind kind) {
  switch (kind) {
    case ColumnKind::U32: {
      auto v = col::as_primitive<col::UInt32Type>(a)->values();
      return {reinterpret_cast<const uint8_t*>(v.data()), v.size_bytes()};
    }
    case ColumnKind::U64: {
      auto v = col::as_primitive<col::UInt64Type>(a)->values();
      return {reinterpret_cast<const uint8_t*>(v.data()), v.size_bytes()};
    }
    case ColumnKind::Codes: {
      // The child array holds the list's items flattened, so 3 rows of 16 codes give 48 bytes.
      // Taking the visible items matters because a batch may be a slice of a larger one.
      auto items = static_cast<const col::FixedSizeListArray&>(a).visible_values();
      auto v = col::as_primitive<col::UInt8Type>(*items)->values();
      return {v.data(), v.size_bytes()};
    }
  }
  return {};
}

// A spill file opened with its stored schema, shared by its batch reads.
Task<Result<std::shared_ptr<const vexil_file::reader::FileReader>>> open_spill(const SortingShuffler& shuffler,
                                                                               const std::string& name) {
  auto store = vexil_io::object_store::new_local_object_store();
  auto reader = co_await vexil_table::format::open_self_described_file(store, shuffler.output_dir.child(name), nullptr);
  if (!reader) co_return pv::Err(std::move(reader).error());
  co_return std::make_shared<const vexil_file::reader::FileReader>(std::move(reader).value());
}

Task<Result<col::RecordBatch>> read_spill_batch(std::shared_ptr<const vexil_file::reader::FileReader> reader,
                                                int32_t batch, vd::Schema projection) {
  co_return co_await reader->read_batch(batch, vexil_io::RowRangeSelection::full(), projection);
}

// Reads batches [range.first, range.end) of the file, up to 16 at once,
// results in batch order.
pv::runtime::Buffered<Result<col::RecordBatch>> read_range(std::shared_ptr<const vexil_file::reader::FileReader> reader,
                                                           SpillRange range, vd::Schema projection) {
  // The next batch number lives behind a pointer because the closure below is not mutable and
  // could not advance a counter it held by value.
  auto next = std::make_shared<uint64_t>(range.first);
  auto source = [reader = std::move(reader), end = range.end, next,
                 projection = std::move(projection)]() -> std::optional<Task<Result<col::RecordBatch>>> {
    if (*next >= end) return std::nullopt;
    // The narrowing cast relies on check_range having accepted the range first, which both callers
    // of read_range see to.
    return read_spill_batch(reader, int32_t((*next)++), projection);
  };
  return pv::runtime::Buffered<Result<col::RecordBatch>>(kSpillReadAhead, std::move(source));
}

Status check_range(const vexil_file::reader::FileReader& reader, const SpillRange& range, const std::string& name) {
  if (range.end > reader.num_batches() || range.first > range.end)
    return pv::Err(Error::index(fmt::format("spill file {} holds {} batches, the chunk reads batches {}..{}", name,
                                            reader.num_batches(), range.first, range.end)));
  if (range.end > uint64_t(std::numeric_limits<int32_t>::max()))
    return pv::Err(Error::index(fmt::format("spill file {} has more batches than can be numbered", name)));
  return Status();
}

}  // namespace

// A given output directory is used as it stands. Without one, a fresh directory is made under the
// system's temporary directory, so two shufflers created this way do not share spill or chunk
// files. The number of partitions is stored unchecked; the passes below compare each partition id
// with it.
Result<SortingShuffler> SortingShuffler::create(uint32_t num_partitions,
                                                std::optional<pv::objectstore::Path> output_dir, bool legacy_format,
                                                std::optional<std::string> buffer_prefix) {
  SortingShuffler out;
  out.num_partitions = num_partitions;
  out.legacy_format = legacy_format;
  out.buffer_prefix = buffer_prefix ? std::move(*buffer_prefix) : std::string("sorted");
  if (output_dir) {
    out.output_dir = std::move(*output_dir);
    return out;
  }
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return pv::Err(vexil_core::error_from_io_error(ec));
  // mkdtemp needs the six trailing X characters and overwrites them in place, so after the call
  // this string holds the name of the directory that was really created.
  std::string tmpl = (base / ".tmpXXXXXX").string();
  if (!::mkdtemp(tmpl.data()))
    return pv::Err(vexil_core::error_from_io_error(std::error_code(errno, std::generic_category())));
  auto path = pv::objectstore::Path::from_absolute_path(std::filesystem::path(tmpl));
  if (!path) return pv::Err(io_error(fmt::format("the directory {} has no object-store path", tmpl)));
  out.output_dir = std::move(path).value();
  return out;
}

// ---------------------------------------------------------------------------

struct PartitionBuffers::Partition {
  // Rows appended so far. Element i of the values below is the raw bytes of column i, and after
  // each successful append every one of them covers exactly this many rows.
  int64_t rows = 0;
  std::vector<col::MutableBuffer> values;
};

PartitionBuffers::PartitionBuffers(std::vector<uint64_t> partition_sizes)
    : partition_sizes_(std::move(partition_sizes)) {}
// The move operations and the destructor are defaulted here, after Partition is complete, because
// destroying the owned partitions needs the full type.
PartitionBuffers::PartitionBuffers(PartitionBuffers&&) noexcept = default;
PartitionBuffers& PartitionBuffers::operator=(PartitionBuffers&&) noexcept = default;
PartitionBuffers::~PartitionBuffers() = default;

// Appends the rows of one slice to the buffers of its partition. All rows of the slice must belong
// to the same partition, since the id is read from the first row only. An empty slice is skipped
// up front, as it has no first row to read and must not fix the column layout.
Status PartitionBuffers::append_partition_slice(const col::RecordBatch& batch) {
  if (batch.num_rows() == 0) return Status();
  const col::Fields& fields = batch.schema()->fields();
  // The first slice with rows fixes the columns for the whole chunk and reserves room for each
  // partition at its counted size. For a partition of 1000 rows, a UInt64 column gets 8000 bytes
  // and a column of 16-byte codes 16000, so the appends need not regrow the buffers. A partition
  // counted as 0 keeps a null entry.
  if (builders_.empty()) {
    fields_ = fields;
    builders_.resize(partition_sizes_.size());
    for (size_t p = 0; p < partition_sizes_.size(); ++p) {
      const uint64_t n = partition_sizes_[p];
      if (n == 0) continue;
      auto part = std::make_unique<Partition>();
      for (const auto& f : fields) {
        // A column of a type that cannot be held gets no room; it is refused
        // once the rows are appended.
        auto kind = column_kind(f->type());
        const uint64_t width = !kind                      ? 0
                               : *kind == ColumnKind::U32 ? 4
                               : *kind == ColumnKind::U64 ? 8
                                                          : uint64_t(f->type().fixed_size());
        part->values.emplace_back(size_t(n * width));
      }
      builders_[p] = std::move(part);
    }
  }
  // The partition first, then the columns as they are appended.
  auto ids = batch.column_by_name(kPartIdColumn);
  if (!ids) return pv::Err(Error::index("Partition ID column not found"));
  auto* typed = col::as_primitive<col::UInt32Type>(*ids);
  if (!typed)
    return pv::Err(Error::index(fmt::format("Partition ID column is {}, not UInt32", type_name(ids->type()))));
  // Reads the partition of the whole slice from its first row; the bound is tested next because
  // the id indexes the builders.
  const uint32_t p = typed->value(0);
  if (p >= partition_sizes_.size())
    return pv::Err(Error::index(
        fmt::format("partition id {} is not below the {} partitions of the shuffle", p, partition_sizes_.size())));
  Partition* part = builders_[p].get();
  if (!part) return pv::Err(Error::index("partition size was zero but received data for partition"));
  // Buffers are matched to columns by position, so names, types and order must all agree with the
  // first slice. Otherwise the bytes of one column would land in the buffer of another.
  bool same = fields.size() == fields_.size();
  for (size_t i = 0; same && i < fields.size(); ++i)
    same = fields[i]->name() == fields_[i]->name() && fields[i]->type() == fields_[i]->type();
  if (!same)
    return pv::Err(Error::index(fmt::format("shuffled batch has the columns {}, the chunk's first batch had {}",
                                            batch.schema()->to_string(), col::Schema(fields_).to_string())));
  std::vector<ColumnKind> kinds;
  // All kinds are resolved before any byte is copied, so a refused column cannot leave some
  // buffers of the partition longer than others.
  for (const auto& f : fields) kinds.push_back(PV_TRY(column_kind(f->type())));
  for (size_t i = 0; i < fields.size(); ++i) {
    auto bytes = column_bytes(*batch.column(i), kinds[i]);
    part->values[i].extend_from_slice(bytes.data(), bytes.size());
  }
  part->rows += batch.num_rows();
  return Status();
}

// Turns the filled buffers into one single-row list array per partition and uses up the builders.
// Partitions counted as 0 are left out, so a position in the result is not a partition id: with
// rows only in partitions 0, 3 and 7 the result has three entries. The id can still be read from
// the partition id column inside each list.
Result<std::vector<std::shared_ptr<col::ListArray>>> PartitionBuffers::into_partition_lists() && {
  std::vector<std::shared_ptr<col::ListArray>> out;
  auto partitions = std::move(builders_);
  for (auto& part : partitions) {
    if (!part) continue;
    // List offsets are 32-bit, so a partition may have at most 2147483647 rows.
    if (part->rows > int64_t(std::numeric_limits<int32_t>::max()))
      return pv::Err(Error::arrow(fmt::format("a partition of {} rows does not fit a list", part->rows)));
    std::vector<col::ArrayRef> columns;
    for (size_t i = 0; i < fields_.size(); ++i) {
      col::Buffer values = part->values[i].into_buffer();
      const col::DataType& type = fields_[i]->type();
      if (type.id() == col::TypeId::UInt32) {
        columns.push_back(VEXIL_TRY_ARROW(col::UInt32Array::try_new(std::move(values), std::nullopt)));
      } else if (type.id() == col::TypeId::UInt64) {
        columns.push_back(VEXIL_TRY_ARROW(col::UInt64Array::try_new(std::move(values), std::nullopt)));
      } else {
        // Only lists of UInt8 reach this branch, because append_partition_slice refuses every
        // other remaining type. The flat bytes become the child array and the fixed size cuts them
        // back into rows.
        auto items = VEXIL_TRY_ARROW(col::UInt8Array::try_new(std::move(values), std::nullopt));
        columns.push_back(VEXIL_TRY_ARROW(
            col::FixedSizeListArray::try_new(type.item_field(), type.fixed_size(), std::move(items), std::nullopt)));
      }
    }
    auto rows = VEXIL_TRY_ARROW(col::StructArray::try_new(fields_, std::move(columns), std::nullopt));
    auto item = col::Field::make("item", rows->type(), true);
    // Two offsets make one list row that spans the whole partition: 5 rows give the offsets 0 and
    // 5.
    std::vector<int32_t> offsets{0, int32_t(part->rows)};
    out.push_back(
        VEXIL_TRY_ARROW(col::ListArray::try_new(item, col::Buffer::from_vector(offsets), rows, std::nullopt)));
    part.reset();
  }
  return out;
}

// ---------------------------------------------------------------------------

Task<Result<std::vector<uint64_t>>> count_partition_rows(SortingShuffler shuffler, std::vector<SpillRange> ranges) {
  // One counter per partition, indexed by id. The totals become the buffer sizes of the second
  // pass, so both passes must be given the same ranges. The file index of each range is checked
  // here, before load_chunk_by_partition uses it.
  std::vector<uint64_t> counts(shuffler.num_partitions, 0);
  for (const auto& range : ranges) {
    if (range.file >= shuffler.buffer_names.size())
      co_return pv::Err(
          Error::index(fmt::format("spill file {} of {} does not exist", range.file, shuffler.buffer_names.size())));
    const std::string& name = shuffler.buffer_names[range.file];
    auto reader = co_await open_spill(shuffler, name);
    if (!reader) co_return pv::Err(std::move(reader).error());
    auto checked = check_range(**reader, range, name);
    if (!checked) co_return pv::Err(std::move(checked).error());
    // Counting needs nothing but the partition ids, so the codes and row ids are left out of this
    // pass's projection.
    std::vector<std::string> only{std::string(kPartIdColumn)};
    auto projection = vd::schema::schema_project_strings((*reader)->schema(), only, true);
    if (!projection)
      co_return pv::Err(Error::index(fmt::format("part id should exist: {}", projection.error().display())));
    // The schema check and the projection both read from the reader, so they have to come before
    // it is moved into the read stream.
    auto reads = read_range(std::move(reader).value(), range, std::move(projection).value());
    // The loop ends when the stream has no more batches; a batch that failed to read still arrives
    // as a value and is tested inside.
    while (auto batch = co_await reads.next()) {
      if (!*batch) co_return pv::Err(std::move(*batch).error());
      auto column = (*batch)->column_by_name(kPartIdColumn);
      if (!column) co_return pv::Err(Error::index("Partition ID column not found"));
      auto* ids = col::as_primitive<col::UInt32Type>(*column);
      if (!ids)
        co_return pv::Err(
            Error::index(fmt::format("Partition ID column is {}, not UInt32", type_name(column->type()))));
      auto values = ids->values();
      for (size_t i = 0; i < values.size(); ++i) {
        // Refused as the partition shuffler refuses it (see plan_batch).
        if (ids->is_null(int64_t(i)))
          co_return pv::Err(Error::index(fmt::format("a row of spill file {} has no partition id", name)));
        // The id is used as an index into the counters right below, so an id equal to the number
        // of partitions must already be refused.
        if (values[i] >= shuffler.num_partitions)
          co_return pv::Err(Error::index(fmt::format("partition id {} is not below the {} partitions of the shuffle",
                                                     values[i], shuffler.num_partitions)));
        ++counts[values[i]];
      }
    }
  }
  co_return counts;
}

// Second pass over the ranges: reads all columns, splits each batch by partition and gathers the
// pieces in memory. The counts must come from count_partition_rows over the same ranges, because a
// partition counted as 0 refuses rows. The batch total serves only the progress messages. The
// whole chunk is held in memory until it is written.
Task<Result<std::vector<std::shared_ptr<col::ListArray>>>> load_chunk_by_partition(SortingShuffler shuffler,
                                                                                   std::vector<SpillRange> ranges,
                                                                                   std::vector<uint64_t> counts,
                                                                                   uint64_t chunk_batches) {
  PV_INFO(kTarget, "Shuffling into memory");
  PartitionBuffers buffers(std::move(counts));
  int32_t counter = 0;
  for (const auto& range : ranges) {
    const std::string& name = shuffler.buffer_names.at(range.file);
    auto reader = co_await open_spill(shuffler, name);
    if (!reader) co_return pv::Err(std::move(reader).error());
    auto checked = check_range(**reader, range, name);
    if (!checked) co_return pv::Err(std::move(checked).error());
    vd::Schema projection = (*reader)->schema();
    auto reads = read_range(std::move(reader).value(), range, std::move(projection));
    while (auto batch = co_await reads.next()) {
      if (counter % 100 == 0) PV_INFO(kTarget, "Shuffle Progress {}/{}", counter, chunk_batches);
      ++counter;
      if (!*batch) co_return pv::Err(std::move(*batch).error());
      if ((*batch)->num_rows() == 0) continue;
      if (!(*batch)->column_by_name(kPartIdColumn)) co_return pv::Err(Error::index("Partition ID column not found"));
      // The ids were checked by the counting pass; a file changed between
      // the passes still fails here or in the buffers.
      auto split = v3::shuffler::split_by_partition(**batch, shuffler.num_partitions);
      if (!split) co_return pv::Err(std::move(split).error());
      for (const auto& slices : *split) {
        for (const auto& slice : slices) {
          auto appended = buffers.append_partition_slice(slice);
          if (!appended) co_return pv::Err(std::move(appended).error());
        }
      }
    }
  }
  co_return std::move(buffers).into_partition_lists();
}

// The first batch number of the chunk is part of the name, which keeps chunks with different
// starts apart in one directory: prefix "sorted" and start 200 give "sorted_200.vexil".
std::string chunk_file_name(const SortingShuffler& shuffler, uint64_t start) {
  return fmt::format("{}_{}.vexil", shuffler.buffer_prefix, start);
}

// Sorts one chunk of spilled batches into a file with one row per non-empty partition. It plans
// which batches of which spill files belong to the chunk, counts rows per partition, loads the
// rows grouped by partition and writes them out. The result is the file's name within the output
// directory, or nothing when the chunk has no rows, in which case no file is created.
Task<Result<std::optional<std::string>>> sort_spill_chunk(std::vector<uint64_t> batch_counts, SortingShuffler shuffler,
                                                          uint64_t start, uint64_t batches_per_chunk) {
  auto ranges = plan_spill_ranges(batch_counts, start, batches_per_chunk);
  if (!ranges) co_return pv::Err(std::move(ranges).error());
  uint64_t chunk_batches = 0;
  // Ranges are half open, so 4..10 of one file and 0..3 of the next make 6 + 3 = 9 batches.
  for (const auto& r : *ranges) chunk_batches += r.end - r.first;
  auto counts = co_await count_partition_rows(shuffler, *ranges);
  if (!counts) co_return pv::Err(std::move(counts).error());
  auto lists = co_await load_chunk_by_partition(shuffler, *ranges, std::move(counts).value(), chunk_batches);
  if (!lists) co_return pv::Err(std::move(lists).error());
  // A chunk without rows has nothing to write.
  if (lists->empty()) co_return std::optional<std::string>();

  std::string name = chunk_file_name(shuffler, start);
  auto path = shuffler.output_dir.child(name);
  auto store = vexil_io::object_store::new_local_object_store();
  auto object = co_await vexil_io::object_store::object_store_create(store, path);
  if (!object) co_return pv::Err(std::move(object).error());
  PV_INFO(kTarget, "Chunk loaded into memory and sorted, writing to disk at {}", path.as_str());
  // The first list's type can stand for all of them, since every list is built from the same fixed
  // set of columns.
  auto schema = col::Schema::make({col::Field::make("partitions", lists->front()->type(), true)});
  auto engine = vd::schema::schema_from_arrow_schema(*schema);
  if (!engine) co_return pv::Err(std::move(engine).error());
  auto writer =
      vexil_file::v2::writer::FileWriter::file_writer_try_new(std::move(object).value(), std::move(engine).value(), {});
  if (!writer) co_return pv::Err(std::move(writer).error());
  // Each partition becomes a batch of its own with a single row, the shape chunk_row_to_batch
  // expects. The index counts the partitions present, not partition ids. Each list is let go after
  // its write, so memory shrinks as the file grows.
  for (size_t k = 0; k < lists->size(); ++k) {
    if (k % 1000 == 0) PV_INFO(kTarget, "Writing partition {}/{}", k, shuffler.num_partitions);
    std::vector<col::ArrayRef> columns{(*lists)[k]};
    auto row = col::RecordBatch::try_new(schema, std::move(columns));
    if (!row) co_return pv::Err(Error::arrow(row.error().display()));
    auto written = co_await (*writer)->write_batch(*row);
    if (!written) co_return pv::Err(std::move(written).error());
    (*lists)[k].reset();
  }
  // The name is returned only once finish has succeeded, so a caller that gets a name has a
  // completed file.
  auto finished = co_await (*writer)->finish();
  if (!finished) co_return pv::Err(std::move(finished).error());
  co_return std::optional<std::string>(std::move(name));
}

// Undoes the layout written by sort_spill_chunk: a batch whose single row is a list of 5 structs
// becomes a batch of 5 rows with the structs' fields as columns. Any other shape is reported as an
// internal error.
Result<col::RecordBatch> chunk_row_to_batch(const col::RecordBatch& row) {
  if (row.num_columns() == 0) return pv::Err(Error::internal("a chunk file row has no column"));
  auto* list = dynamic_cast<const col::ListArray*>(row.column(0).get());
  if (!list || list->values()->type().id() != col::TypeId::Struct)
    return pv::Err(Error::internal(
        fmt::format("a chunk file row is {}, not a list of structs", type_name(row.column(0)->type()))));
  // Exactly one row is required: with none there would be no element 0 to read, and with more the
  // later rows would be dropped silently.
  if (list->len() != 1)
    return pv::Err(Error::internal(fmt::format("a chunk file batch holds {} rows, not one", list->len())));
  // The cast below holds because the list's item type was already checked to be a struct.
  auto items = list->value(0);
  return VEXIL_TRY_ARROW(col::RecordBatch::from_struct_array(static_cast<const col::StructArray&>(*items)));
}

}  // namespace vexil_index::vector::ivf::shuffler
