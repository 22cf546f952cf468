#include "vexil_index/scalar/data_file_store.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "pv/columnar/compute.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_encoding/in_place_io.h"
#include "vexil_file/v2/reader.h"
#include "vexil_file/v2/writer.h"
#include "vexil_index/scalar/co_try.h"
#include "vexil_io/mapped.h"
#include "vexil_io/scheduler_store.h"
#include "vexil_table/format/self_described.h"

namespace vexil_index::scalar::vexil_format {

namespace col = pv::columnar;
namespace vd = vexil_core::datatypes;
namespace v2r = vexil_file::v2::reader;
namespace v2w = vexil_file::v2::writer;
using vexil_core::Error;

namespace {

// The table's directory of index files: errors name an index file from
// there on.
constexpr std::string_view kTableIndexDir = "_indices";
// The longest run of rows a range read of named columns takes through the
// direct road rather than a decode stream. Measured on the first read of
// posting lists (150,000 documents, page-cached files, load 27-31): lists
// of 1-3 rows 300 -> 76-129 us, of 200-2,000 rows 490-670 (a limit of 64)
// -> 390-450 (4,096) and 385-484 (no limit); lists of 10,000 rows and more
// showed no clear gain, and keep the stream's read-ahead and decode tasks.
constexpr uint64_t kDirectRangeRows = 4096;

class V2Writer final : public IndexFileWriter {
 public:
  explicit V2Writer(std::unique_ptr<v2w::FileWriter> w) : w_(std::move(w)) {}
  Task<Result<uint64_t>> append_batch(RecordBatch batch) override {
    const uint64_t pos = w_->tell();
    VX_CO_AWAIT_OK(w_->write_batch(batch));
    co_return pos;
  }
  Task<Status> append_batch_series(size_t count, const std::function<RecordBatch(size_t)>& batch_at) override {
    co_return co_await w_->write_batch_series(count, batch_at);
  }
  Task<Status> close() override {
    VX_CO_AWAIT_OK(w_->finish());
    co_return Status{};
  }
  Task<Status> close_with_metadata(std::map<std::string, std::string> metadata) override {
    for (auto& [k, v] : metadata) w_->insert_schema_metadata(k, v);
    VX_CO_AWAIT_OK(w_->finish());
    co_return Status{};
  }

 private:
  std::unique_ptr<v2w::FileWriter> w_;
};

class V2Reader final : public IndexFileReader {
 public:
  explicit V2Reader(std::shared_ptr<v2r::FileReader> r)
      : r_(std::move(r)),
        schema_(vexil_core::datatypes::schema::schema_to_arrow_schema_ref(*r_->metadata()->file_schema)),
        whole_(whole_projection(*r_, schema_)),
        fields_(fields_of(*r_->metadata()->file_schema)) {}

  Task<Result<RecordBatch>> read_chunk(uint64_t n, uint64_t size) const override {
    const uint64_t rows = r_->num_rows();
    if (size == 0 || n > rows / size) co_return RecordBatch::new_empty(schema_);
    const uint64_t start = n * size;
    co_return co_await read_rows(start, start + std::min(size, rows - start), std::nullopt);
  }

  // Rows come as the file reader gives them: the file's fields, whole or
  // the named ones, without its schema metadata, which callers read from
  // `schema()`. An index file's metadata can be large (the posting-list
  // file keeps every token's offset and bound there), so no read copies
  // it. An empty range is an empty batch of the whole file schema.
  Task<Result<RecordBatch>> read_rows(uint64_t start, uint64_t end,
                                      std::optional<std::vector<std::string>> columns) const override {
    if (start >= end) co_return RecordBatch::new_empty(schema_);
    // A short run of rows of columns with a direct road is taken row by
    // row: that needs one read request and no decode stream to set up. A
    // run past the file's end goes to the stream, which refuses the range
    // as asked. A traced read takes the stream, whose requests the file's
    // queue tells as it runs them.
    if (columns && !traced() && end - start <= kDirectRangeRows && end <= r_->num_rows() && end <= UINT32_MAX) {
      auto plan = direct_plan(*columns);
      if (plan && *plan) {
        // Still a range read of the file, and recorded as one.
        r_->trace_range_read(start, end, UINT32_MAX, plan.value()->projection().schema->fields.size());
        std::vector<uint32_t> offsets(size_t(end - start));
        for (size_t i = 0; i < offsets.size(); ++i) offsets[i] = uint32_t(start + i);
        co_return co_await take_direct_rows(std::move(plan).value(), std::move(offsets), v2r::ReadTrace::None);
      }
    }
    v2r::ReaderProjection projection;
    if (columns) {
      auto p = named_projection(*columns);
      if (!p) co_return pv::Err(std::move(p).error());
      projection = std::move(p).value();
    } else {
      projection = whole_;
    }
    auto stream = r_->read_stream_with_projection(vexil_io::RowRangeSelection::range(size_t(start), size_t(end)),
                                                  UINT32_MAX, UINT32_MAX, std::move(projection));
    if (!stream) co_return pv::Err(std::move(stream).error());
    VX_CO_AWAIT_TRY(auto batches, v2r::collect_stream(std::move(stream).value()));
    if (batches.size() == 1) co_return std::move(batches[0]);
    if (batches.empty()) co_return pv::Err(Error::internal("a range read of an index file gave no batch"));
    co_return vexil_core::from_arrow(col::concat_batches(batches[0].schema(), batches));
  }

  Task<Result<std::optional<RecordBatch>>> take_rows(std::vector<uint32_t> offsets,
                                                     std::vector<std::string> columns) const override {
    using Out = std::optional<RecordBatch>;
    auto plan = PV_CO_TRY(direct_plan(columns));
    if (!plan || offsets.empty()) co_return Out();
    VX_CO_AWAIT_TRY(auto batch, take_direct_rows(std::move(plan), std::move(offsets)));
    co_return Out(std::move(batch));
  }

  std::optional<Result<std::optional<RecordBatch>>> take_rows_at_once(
      const std::vector<uint32_t>& offsets, const std::vector<std::string>& columns) const override {
    using Out = Result<std::optional<RecordBatch>>;
    auto plan = direct_plan(columns);
    if (!plan.has_value()) return Out(pv::Err(std::move(plan).error()));
    if (!plan.value() || offsets.empty()) return Out(std::optional<RecordBatch>());
    if (traced()) return std::nullopt;
    auto now = r_->take_direct_resident(*plan.value(), offsets);
    if (!now) return std::nullopt;
    if (!now->has_value()) return Out(pv::Err(std::move(*now).error()));
    return Out(std::optional<RecordBatch>(std::move(*now).value()));
  }

  bool append_u64_runs_at_once(const std::vector<std::pair<uint64_t, uint64_t>>& runs, const std::string& column,
                               std::vector<uint64_t>& out) const override {
    if (traced()) return false;
    auto plan = direct_plan(std::vector<std::string>(1, column));
    if (!plan.has_value() || !plan.value() || !r_->io()) return false;
    const auto& direct = *plan.value()->direct();
    const std::span<const uint8_t> file = r_->io()->resident_bytes();
    if (file.empty() || !direct.resident_in(file) || direct.columns().size() != 1) return false;
    const auto& layout = direct.columns().front();
    if (layout.width != sizeof(uint64_t) || layout.dimension != 0 || layout.type.id() != col::TypeId::UInt64)
      return false;
    const size_t before = out.size();
    size_t total = 0;
    for (const auto& [start, end] : runs) {
      if (end > r_->num_rows() || start > end) return false;
      total += size_t(end - start);
    }
    // Room made once, not zeroed: each page's values are put at the end.
    out.reserve(before + total);
    // Each run page by page: a page's values lie end to end in the file.
    size_t hint = 0;
    for (const auto& [start, end] : runs) {
      for (uint64_t row = start; row < end;) {
        const auto& page = direct.page_of(0, row, hint);
        if (page.nulls != vexil_encoding::decoder::DirectTake::Page::Nulls::None) {
          out.resize(before);
          return false;
        }
        const uint64_t stop = std::min(end, page.first_row + page.num_rows);
        if (stop <= row) {
          out.resize(before);
          return false;
        }
        const uint8_t* from = direct.value_at(0, page, row, file.data());
        const size_t n = size_t(stop - row);
        if (reinterpret_cast<uintptr_t>(from) % alignof(uint64_t) == 0) {
          const auto* values = reinterpret_cast<const uint64_t*>(from);
          out.insert(out.end(), values, values + n);
        } else {
          // Values the file does not align are copied as bytes.
          const size_t at = out.size();
          out.resize(at + n);
          std::memcpy(out.data() + at, from, n * sizeof(uint64_t));
        }
        row = stop;
      }
    }
    return true;
  }

  Task<Result<uint64_t>> stored_batch_count() const override {
    co_return pv::Err(not_supported("not implemented: v2 format has no concept of row groups"));
  }
  uint64_t row_count() const override { return r_->num_rows(); }
  SchemaRef schema() const override { return schema_; }

 private:
  // Every column, under the file's own schema rather than a copy of it,
  // and its batches under the columnar fields of it, made once.
  static v2r::ReaderProjection whole_projection(const v2r::FileReader& r, const SchemaRef& schema) {
    v2r::ReaderProjection p = v2r::default_projection(*r.metadata()->file_schema, r.version());
    p.schema = r.metadata()->file_schema;
    p.batch_schema = col::Schema::make(schema->fields());
    return p;
  }
  // The named columns, found among the file's fields (the engine schema
  // without the metadata, so that none is copied); their batches carry
  // those fields alone.
  Result<v2r::ReaderProjection> named_projection(const std::vector<std::string>& columns) const {
    auto p = PV_TRY(v2r::projection_from_column_names(*fields_, columns, r_->version()));
    p.batch_schema = col::Schema::make(vd::schema::schema_to_arrow_schema(*p.schema).fields());
    return p;
  }
  static std::shared_ptr<const vd::Schema> fields_of(const vd::Schema& file_schema) {
    auto fields = std::make_shared<vd::Schema>(vd::schema::schema_try_copy(file_schema));
    fields->metadata.clear();
    return fields;
  }

  static bool traced() { return vexil_encoding::io::reads_traced(); }

  // Rows at `offsets` by the direct road: made at once from mapped bytes,
  // else (and always while traced) through one read request.
  Task<Result<RecordBatch>> take_direct_rows(v2r::IndexReadPlanRef plan, std::vector<uint32_t> offsets,
                                             v2r::ReadTrace trace = v2r::ReadTrace::Take) const {
    if (!traced())
      if (auto now = r_->take_direct_resident(*plan, offsets, nullptr, trace)) co_return std::move(*now);
    co_return co_await r_->take_direct(std::move(plan), std::move(offsets), trace);
  }

  // The read set-up of a column list whose takes decode stored values in
  // place; null when those columns have no such road (a 2.1 file's reads
  // build their own set-up each time: its rows are taken by range reads).
  // Made once a column list and kept with the file.
  Result<v2r::IndexReadPlanRef> direct_plan(const std::vector<std::string>& columns) const {
    std::lock_guard lock(mu_);
    for (const auto& [names, plan] : plans_)
      if (names == columns) return plan;
    auto projection = PV_TRY(named_projection(columns));
    if (r_->version() >= v2r::VexilFileVersion::V2_1) {
      plans_.emplace_back(columns, nullptr);
      return v2r::IndexReadPlanRef();
    }
    auto plan = PV_TRY(r_->index_read_plan(std::move(projection)));
    if (!plan->direct()) plan = nullptr;
    plans_.emplace_back(columns, plan);
    return plan;
  }

  std::shared_ptr<v2r::FileReader> r_;
  SchemaRef schema_;
  // The projection of every column, and the file's fields without its
  // metadata, made once for all reads.
  v2r::ReaderProjection whole_;
  std::shared_ptr<const vd::Schema> fields_;
  mutable std::mutex mu_;
  mutable std::vector<std::pair<std::vector<std::string>, v2r::IndexReadPlanRef>> plans_;
};

// A legacy index file of the first data-file format: its stored batches are
// its chunks.
class V1Reader final : public IndexFileReader {
 public:
  explicit V1Reader(vexil_file::reader::FileReader r)
      : r_(std::move(r)), schema_(vexil_core::datatypes::schema::schema_to_arrow_schema_ref(r_.schema())) {}

  // Stored batch n, whatever size is asked; a batch the file does not hold
  // is the reader's error (a lookup naming it is damaged), not an empty one.
  Task<Result<RecordBatch>> read_chunk(uint64_t n, uint64_t /*size*/) const override {
    const int32_t batch = n > uint64_t(INT32_MAX) ? INT32_MAX : int32_t(n);
    co_return co_await r_.read_batch(batch, vexil_io::RowRangeSelection::full(), r_.schema());
  }

  Task<Result<RecordBatch>> read_rows(uint64_t start, uint64_t end,
                                      std::optional<std::vector<std::string>> columns) const override {
    vd::Schema projection = r_.schema();
    if (columns) {
      auto p = vd::schema::schema_project_strings(r_.schema(), *columns, true);
      if (!p) co_return pv::Err(std::move(p).error());
      projection = std::move(p).value();
    }
    co_return co_await r_.read_range(start, end, projection);
  }

  Task<Result<uint64_t>> stored_batch_count() const override { co_return uint64_t(r_.num_batches()); }
  std::optional<uint64_t> stored_batches() const override { return uint64_t(r_.num_batches()); }
  uint64_t row_count() const override { return r_.num_rows(); }
  SchemaRef schema() const override { return schema_; }

 private:
  vexil_file::reader::FileReader r_;
  SchemaRef schema_;
};

}  // namespace

namespace {

std::shared_ptr<const VexilIndexStore> new_store(vexil_io::ObjectStore object_store, pv::objectstore::Path index_dir,
                                                 vexil_core::cache::FileMetadataCache metadata_cache,
                                                 std::optional<uint64_t> writer_cache_bytes) {
  auto shared = std::make_shared<const vexil_io::ObjectStore>(std::move(object_store));
  auto sstore = vexil_io::scheduler::scheduler_store(shared);
  auto scheduler =
      vexil_io::scheduler::scan_scheduler_new(sstore, vexil_io::scheduler::default_io_buffer_size(*sstore));
  return std::make_shared<const VexilIndexStore>(std::move(shared), std::move(index_dir), std::move(metadata_cache),
                                                 std::move(scheduler), writer_cache_bytes);
}

}  // namespace

std::shared_ptr<const VexilIndexStore> index_store_new(vexil_io::ObjectStore object_store,
                                                       pv::objectstore::Path index_dir,
                                                       vexil_core::cache::FileMetadataCache metadata_cache) {
  return new_store(std::move(object_store), std::move(index_dir), std::move(metadata_cache), std::nullopt);
}

std::shared_ptr<const VexilIndexStore> index_store_new(vexil_io::ObjectStore object_store,
                                                       pv::objectstore::Path index_dir,
                                                       vexil_core::cache::FileMetadataCache metadata_cache,
                                                       uint64_t writer_cache_bytes) {
  return new_store(std::move(object_store), std::move(index_dir), std::move(metadata_cache), writer_cache_bytes);
}

std::string VexilIndexStore::debug() const {
  return fmt::format(
      "VexilIndexStore {{ object_store: {}, index_dir: {}, metadata_cache: FileMetadataCache, scheduler: {} }}",
      object_store_->inner ? object_store_->inner->display() : "None", index_dir_.debug(), scheduler_->debug());
}

size_t VexilIndexStore::total_size() const {
  SizeContext ctx;
  return sizeof(*this) + size_of_children(ctx);
}

size_t VexilIndexStore::size_of_children(SizeContext& ctx) const {
  size_t n = index_dir_.as_str().capacity();
  if (ctx.first_visit(object_store_.get())) n += sizeof(vexil_io::ObjectStore) + object_store_->scheme.capacity();
  if (ctx.first_visit(scheduler_.get())) n += sizeof(vexil_io::scheduler::ScanScheduler);
  return n;
}

size_t VexilIndexStore::io_parallelism() const {
  auto p = vexil_io::object_store::object_store_io_parallelism(*object_store_);
  return p ? std::max<size_t>(1, p.value()) : std::max<size_t>(1, object_store_->io_parallelism);
}

Task<Result<std::unique_ptr<IndexFileWriter>>> VexilIndexStore::create_file(std::string name, SchemaRef schema) const {
  return create(std::move(name), std::move(schema), false);
}

Task<Result<std::unique_ptr<IndexFileWriter>>> VexilIndexStore::create_file_of_views(std::string name,
                                                                                      SchemaRef schema) const {
  return create(std::move(name), std::move(schema), true);
}

Task<Result<std::unique_ptr<IndexFileWriter>>> VexilIndexStore::create(std::string name, SchemaRef schema,
                                                                        bool keep_views) const {
  auto path = index_dir_.child(name);
  auto engine_schema = vexil_core::datatypes::schema::schema_from_arrow_schema(*schema);
  if (!engine_schema) co_return pv::Err(std::move(engine_schema).error());
  auto ow = co_await vexil_io::object_store::object_store_create(*object_store_, path);
  if (!ow) co_return pv::Err(std::move(ow).error());
  v2w::FileWriterOptions options;
  options.encoder_cache_bytes = writer_cache_bytes_;
  if (keep_views) options.retain_source_arrays = true;
  auto w = v2w::FileWriter::file_writer_try_new(std::move(ow).value(), std::move(engine_schema).value(), options);
  if (!w) co_return pv::Err(std::move(w).error());
  std::unique_ptr<IndexFileWriter> out = std::make_unique<V2Writer>(std::move(w).value());
  co_return out;
}

Task<Result<std::shared_ptr<const IndexFileReader>>> VexilIndexStore::open_file(std::string name) const {
  return open(std::move(name), false);
}

Task<Result<std::shared_ptr<const IndexFileReader>>> VexilIndexStore::open_file_for_lookups(std::string name) const {
  return open(std::move(name), true);
}

Task<Result<std::shared_ptr<const IndexFileReader>>> VexilIndexStore::open(std::string name, bool in_place) const {
  auto path = index_dir_.child(name);
  VX_CO_AWAIT_TRY(auto file, vexil_io::scheduler::scan_scheduler_open_file(scheduler_, path));
  auto m = co_await v2r::load_file_metadata(file, kTableIndexDir);
  if (!m) {
    // A legacy first-format index file reports a version conflict: open it
    // with the first-format reader and the schema stored inside it.
    if (m.error().kind() != vexil_core::ErrorKind::VersionConflict) co_return pv::Err(std::move(m).error());
    VX_CO_AWAIT_TRY(auto legacy, vexil_table::format::open_self_described_file(*object_store_, path, &metadata_cache_));
    std::shared_ptr<const IndexFileReader> out = std::make_shared<V1Reader>(std::move(legacy));
    co_return out;
  }
  auto metadata = std::make_shared<const v2r::CachedFileMetadata>(std::move(m).value());
  v2r::FileReaderOptions options;
  options.table_dir = kTableIndexDir;
  Result<std::shared_ptr<v2r::FileReader>> r = pv::Err(Error::internal("unopened"));
  if (in_place) {
    // An index file is written once, under a temporary name renamed into
    // place, and never rewritten in place: a local one is read through a
    // mapping, as data files are, and a lookup's reads are views of it.
    vexil_io::FileScheduler mapped(vexil_io::local::reader_for_immutable_file(file.reader()), file.root(),
                                   file.block_size(), file.base_priority());
    const uint64_t size = metadata->file_size;
    auto io = std::make_shared<const vexil_encoding::io::InPlaceEncodingsIo>(
        mapped, size ? std::optional<uint64_t>(size) : std::nullopt, std::string(kTableIndexDir));
    r = v2r::FileReader::open_from_metadata_with_io(std::move(mapped), std::move(io), std::nullopt, metadata_cache_,
                                                    std::move(options), metadata);
  } else {
    r = v2r::FileReader::open_from_metadata(std::move(file), std::nullopt, metadata_cache_, std::move(options),
                                            metadata);
  }
  if (!r) co_return pv::Err(std::move(r).error());
  std::shared_ptr<const IndexFileReader> out = std::make_shared<V2Reader>(std::move(r).value());
  co_return out;
}

Task<Status> VexilIndexStore::copy_file(std::string name, std::shared_ptr<const IndexFileStore> dest) const {
  // An object copy only works inside one object store: made by this store
  // into another one's directory, it would write the file here, at that
  // directory's path, and the other store would have nothing. A store over
  // another object store gets the rows rewritten.
  if (auto* same = dynamic_cast<const VexilIndexStore*>(dest.get());
      same && same->object_store_->inner && same->object_store_->inner == object_store_->inner) {
    auto to = same->index_dir_.child(name);
    co_return co_await vexil_io::object_store::object_store_copy(*object_store_, index_dir_.child(name), to);
  }
  co_return co_await copy_file_by_rewrite(shared_from_this(), std::move(name), std::move(dest));
}

}  // namespace vexil_index::scalar::vexil_format
