#include "vexil_index/scalar/vexil_format.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "pv/columnar/compute.h"
#include "pv/columnar/ipc.h"
#include "vexil_index/scalar/co_try.h"

namespace vexil_index::scalar {

namespace col = pv::columnar;
namespace os = pv::objectstore;
using vexil_core::Error;

Task<Status> IndexFileWriter::append_batch_series(size_t count, const std::function<RecordBatch(size_t)>& batch_at) {
  for (size_t i = 0; i < count; ++i) {
    auto w = co_await append_batch(batch_at(i));
    if (!w) co_return pv::Err(std::move(w).error());
  }
  co_return Status{};
}

Task<Result<std::optional<RecordBatch>>> IndexFileReader::take_rows(std::vector<uint32_t>,
                                                                    std::vector<std::string>) const {
  co_return std::optional<RecordBatch>();
}

namespace {

constexpr char kMagic[8] = {'P', 'V', 'I', 'X', 'S', 'E', 'G', '1'};
// table offset u64, segment count u32, schema offset u64, schema length u64, magic.
constexpr size_t kTailSize = 8 + 4 + 8 + 8 + 8;
constexpr size_t kEntrySize = 24;
constexpr uint64_t kCopyRows = 4096;

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint32_t get_u32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

Error corrupt(std::string_view what, vexil_core::Location loc = vexil_core::Location::current()) {
  return Error::io(pv::BoxError::msg(fmt::format("corrupt index file: {}", what)), loc);
}

Error io_error(const vexil_io::IoError& e, vexil_core::Location loc = vexil_core::Location::current()) {
  return vexil_core::error_from_io_error(pv::BoxError::from(e), loc);
}

// Where the bytes of an opened file come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Task<Result<uint64_t>> size() const = 0;
  virtual Task<Result<pv::Bytes>> read(uint64_t start, uint64_t end) const = 0;
};

class ObjectSource final : public ByteSource {
 public:
  explicit ObjectSource(std::shared_ptr<vexil_io::ObjectReader> r) : r_(std::move(r)) {}
  Task<Result<uint64_t>> size() const override {
    auto s = co_await r_->size();
    if (!s) co_return pv::Err(vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(s).error())));
    co_return uint64_t(s.value());
  }
  Task<Result<pv::Bytes>> read(uint64_t start, uint64_t end) const override {
    auto b = co_await r_->read_range(size_t(start), size_t(end));
    if (!b) co_return pv::Err(vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(b).error())));
    if (b.value().size() != end - start) co_return pv::Err(corrupt("short read"));
    co_return std::move(b).value();
  }

 private:
  std::shared_ptr<vexil_io::ObjectReader> r_;
};

struct Segment {
  uint64_t offset;
  uint64_t length;
  uint64_t first_row;
  uint64_t rows;
};

class SegmentReader final : public IndexFileReader {
 public:
  SegmentReader(std::shared_ptr<const ByteSource> src, SchemaRef schema, std::vector<Segment> segments, uint64_t rows)
      : src_(std::move(src)), schema_(std::move(schema)), segs_(std::move(segments)), rows_(rows) {}

  static Task<Result<std::shared_ptr<const IndexFileReader>>> open(std::shared_ptr<const ByteSource> src) {
    VX_CO_AWAIT_TRY(const uint64_t size, src->size());
    if (size < kTailSize) co_return pv::Err(corrupt("file is too small"));
    VX_CO_AWAIT_TRY(auto tail, src->read(size - kTailSize, size));
    const uint8_t* t = tail.data();
    if (std::memcmp(t + 28, kMagic, 8) != 0) co_return pv::Err(corrupt("not an index file (bad magic)"));
    const uint64_t table_off = get_u64(t);
    const uint64_t count = get_u32(t + 8);
    const uint64_t schema_off = get_u64(t + 12);
    const uint64_t schema_len = get_u64(t + 20);
    const uint64_t body_end = size - kTailSize;
    if (table_off > body_end || count > (body_end - table_off) / kEntrySize ||
        table_off + count * kEntrySize != schema_off || schema_len != body_end - schema_off)
      co_return pv::Err(corrupt("inconsistent footer"));
    VX_CO_AWAIT_TRY(auto meta, src->read(table_off, body_end));
    auto sch = col::ipc::StreamReader::open(meta.slice(size_t(count * kEntrySize), size_t(schema_len)));
    if (!sch) co_return pv::Err(corrupt("unreadable schema: " + sch.error().display()));
    if (!sch.value().batches().empty()) co_return pv::Err(corrupt("schema segment holds rows"));
    std::vector<Segment> segs;
    segs.reserve(size_t(count));
    uint64_t rows = 0;
    for (uint64_t i = 0; i < count; ++i) {
      const uint8_t* e = meta.data() + i * kEntrySize;
      Segment s{get_u64(e), get_u64(e + 8), rows, get_u64(e + 16)};
      if (s.offset > table_off || s.length > table_off - s.offset) co_return pv::Err(corrupt("segment out of range"));
      if (s.rows > (uint64_t(1) << 40) || rows + s.rows < rows) co_return pv::Err(corrupt("row count overflow"));
      rows += s.rows;
      segs.push_back(s);
    }
    std::shared_ptr<const IndexFileReader> r =
        std::make_shared<SegmentReader>(std::move(src), sch.value().schema(), std::move(segs), rows);
    co_return r;
  }

  Task<Result<RecordBatch>> read_chunk(uint64_t n, uint64_t size) const override {
    if (size == 0) co_return RecordBatch::new_empty(schema_);
    if (n > rows_ / size) co_return RecordBatch::new_empty(schema_);
    const uint64_t start = n * size;
    const uint64_t end = std::min(rows_, start + std::min(size, rows_ - start));
    co_return co_await read_rows(start, end, std::nullopt);
  }

  Task<Result<RecordBatch>> read_rows(uint64_t start, uint64_t end,
                                      std::optional<std::vector<std::string>> columns) const override {
    if (start >= end) co_return RecordBatch::new_empty(schema_);
    if (end > rows_)
      co_return pv::Err(vexil_core::error::invalid_input_from_string(
          fmt::format("row range {}..{} is past the end of a file of {} rows", start, end, rows_)));
    std::vector<size_t> proj;
    if (columns) {
      for (const auto& c : *columns) proj.push_back(PV_CO_TRY(vexil_core::from_arrow(schema_->try_index_of(c))));
    }
    // Segments [first, last] hold the rows.
    auto after = [](uint64_t row, const Segment& s) { return row < s.first_row + s.rows; };
    size_t first = size_t(std::upper_bound(segs_.begin(), segs_.end(), start, after) - segs_.begin());
    size_t last = size_t(std::upper_bound(segs_.begin(), segs_.end(), end - 1, after) - segs_.begin());
    if (last >= segs_.size()) co_return pv::Err(corrupt("row range not covered by segments"));
    // One read when the segments lie one after the other, as written.
    bool contiguous = true;
    for (size_t i = first; i < last; ++i) contiguous &= segs_[i].offset + segs_[i].length == segs_[i + 1].offset;
    std::vector<RecordBatch> parts;
    pv::Bytes span;
    uint64_t span_start = 0;
    if (contiguous) {
      span_start = segs_[first].offset;
      VX_CO_AWAIT_TRY(span, src_->read(span_start, segs_[last].offset + segs_[last].length));
    }
    for (size_t i = first; i <= last; ++i) {
      const Segment& s = segs_[i];
      pv::Bytes bytes;
      if (contiguous) {
        bytes = span.slice(size_t(s.offset - span_start), size_t(s.length));
      } else {
        auto one = co_await src_->read(s.offset, s.offset + s.length);
        if (!one) co_return pv::Err(std::move(one).error());
        bytes = std::move(one).value();
      }
      auto batch = PV_CO_TRY(decode(bytes, s));
      const uint64_t lo = std::max(start, s.first_row) - s.first_row;
      const uint64_t hi = std::min(end, s.first_row + s.rows) - s.first_row;
      parts.push_back(batch.slice(int64_t(lo), int64_t(hi - lo)));
    }
    RecordBatch all;
    if (parts.size() == 1) {
      all = std::move(parts[0]);
    } else {
      all = PV_CO_TRY(vexil_core::from_arrow(col::concat_batches(schema_, parts)));
    }
    if (columns) all = PV_CO_TRY(vexil_core::from_arrow(all.project(proj)));
    co_return all;
  }

  Task<Result<uint64_t>> stored_batch_count() const override { co_return uint64_t(segs_.size()); }
  uint64_t row_count() const override { return rows_; }
  SchemaRef schema() const override { return schema_; }

 private:
  Result<RecordBatch> decode(const pv::Bytes& bytes, const Segment& s) const {
    auto r = col::ipc::StreamReader::open(bytes);
    if (!r) return pv::Err(corrupt("unreadable segment: " + r.error().display()));
    const auto& batches = r.value().batches();
    if (batches.size() != 1 || uint64_t(batches[0].num_rows()) != s.rows)
      return pv::Err(corrupt("segment does not hold its rows"));
    if (!r.value().schema()->fields_equal(*schema_)) return pv::Err(corrupt("segment schema differs from the file's"));
    auto b = batches[0].with_schema(schema_);
    if (!b) return pv::Err(corrupt("segment schema differs from the file's"));
    return std::move(b).value();
  }

  std::shared_ptr<const ByteSource> src_;
  SchemaRef schema_;
  std::vector<Segment> segs_;
  uint64_t rows_;
};

class SegmentWriter final : public IndexFileWriter {
 public:
  SegmentWriter(std::unique_ptr<vexil_io::ObjectWriter> w, SchemaRef schema)
      : w_(std::move(w)), schema_(std::move(schema)) {}

  Task<Result<uint64_t>> append_batch(RecordBatch batch) override {
    if (done_) co_return pv::Err(Error::internal("index file writer used after close"));
    if (!batch.schema()->fields_equal(*schema_)) {
      auto fixed = batch.with_schema(schema_);
      if (!fixed)
        co_return pv::Err(vexil_core::Error::schema(fmt::format("batch schema {} does not match the file schema {}",
                                                                batch.schema()->to_string(), schema_->to_string())));
      batch = std::move(fixed).value();
    }
    auto told = co_await vexil_io::object_writer::object_writer_tell(*w_);
    if (!told) co_return pv::Err(std::move(told).error());
    const uint64_t pos = told.value();
    auto sw = PV_CO_TRY(vexil_core::from_arrow(col::ipc::StreamWriter::try_new(batch.schema())));
    PV_CO_TRY(vexil_core::from_arrow(sw.write(batch)));
    auto bytes = PV_CO_TRY(vexil_core::from_arrow(sw.finish()));
    auto wr = co_await w_->write_all(bytes.span());
    if (!wr) co_return pv::Err(io_error(wr.error()));
    segs_.push_back(Segment{pos, bytes.size(), 0, uint64_t(batch.num_rows())});
    co_return pos;
  }

  Task<Status> close() override { co_return co_await finish(schema_->metadata()); }

  Task<Status> close_with_metadata(std::map<std::string, std::string> metadata) override {
    auto m = schema_->metadata();
    for (auto& [k, v] : metadata) m[k] = std::move(v);
    co_return co_await finish(std::move(m));
  }

 private:
  Task<Status> finish(col::Metadata metadata) {
    if (done_) co_return pv::Err(Error::internal("index file writer closed twice"));
    done_ = true;
    if (segs_.size() > UINT32_MAX) co_return pv::Err(invalid_input("too many batches in one index file"));
    std::vector<uint8_t> tail;
    auto told = co_await vexil_io::object_writer::object_writer_tell(*w_);
    if (!told) co_return pv::Err(std::move(told).error());
    const uint64_t table_off = told.value();
    for (const auto& s : segs_) {
      put_u64(tail, s.offset);
      put_u64(tail, s.length);
      put_u64(tail, s.rows);
    }
    auto final_schema = col::Schema::make(schema_->fields(), std::move(metadata));
    auto sw = PV_CO_TRY(vexil_core::from_arrow(col::ipc::StreamWriter::try_new(final_schema)));
    auto schema_bytes = PV_CO_TRY(vexil_core::from_arrow(sw.finish()));
    const uint64_t schema_off = table_off + tail.size();
    tail.insert(tail.end(), schema_bytes.begin(), schema_bytes.end());
    put_u64(tail, table_off);
    put_u32(tail, uint32_t(segs_.size()));
    put_u64(tail, schema_off);
    put_u64(tail, schema_bytes.size());
    tail.insert(tail.end(), kMagic, kMagic + 8);
    auto wr = co_await w_->write_all(tail);
    if (!wr) co_return pv::Err(io_error(wr.error()));
    VX_CO_AWAIT_OK(vexil_io::object_writer::object_writer_shutdown(*w_));
    co_return Status{};
  }

  std::unique_ptr<vexil_io::ObjectWriter> w_;
  SchemaRef schema_;
  std::vector<Segment> segs_;
  bool done_ = false;
};

}  // namespace

Task<Status> copy_file_by_rewrite(std::shared_ptr<const IndexFileStore> src, std::string name,
                                  std::shared_ptr<const IndexFileStore> dest) {
  VX_CO_AWAIT_TRY(auto reader, src->open_file(name));
  VX_CO_AWAIT_TRY(auto writer, dest->create_file(name, reader->schema()));
  const uint64_t rows = reader->row_count();
  for (uint64_t start = 0; start < rows; start += kCopyRows) {
    VX_CO_AWAIT_TRY(auto batch, reader->read_rows(start, std::min(start + kCopyRows, rows), std::nullopt));
    VX_CO_AWAIT_OK(writer->append_batch(std::move(batch)));
  }
  VX_CO_AWAIT_OK(writer->close());
  co_return Status{};
}

std::string IpcIndexStore::debug() const {
  return fmt::format("IpcIndexStore {{ object_store: {}, index_dir: {} }}",
                     store_->inner ? store_->inner->display() : "None", dir_.debug());
}

size_t IpcIndexStore::total_size() const {
  SizeContext ctx;
  return sizeof(*this) + size_of_children(ctx);
}

size_t IpcIndexStore::size_of_children(SizeContext& ctx) const {
  size_t n = dir_.as_str().capacity();
  if (ctx.first_visit(store_.get())) n += sizeof(vexil_io::ObjectStore) + store_->scheme.capacity();
  return n;
}

size_t IpcIndexStore::io_parallelism() const {
  auto p = vexil_io::object_store::object_store_io_parallelism(*store_);
  return p ? std::max<size_t>(1, p.value()) : std::max<size_t>(1, store_->io_parallelism);
}

Task<Result<std::unique_ptr<IndexFileWriter>>> IpcIndexStore::create_file(std::string name, SchemaRef schema) const {
  auto path = dir_.child(name);
  auto created = co_await vexil_io::object_store::object_store_create(*store_, path);
  auto w = PV_CO_TRY(std::move(created));
  std::unique_ptr<IndexFileWriter> out = std::make_unique<SegmentWriter>(std::move(w), std::move(schema));
  co_return out;
}

Task<Result<std::shared_ptr<const IndexFileReader>>> IpcIndexStore::open_file(std::string name) const {
  auto path = dir_.child(name);
  VX_CO_AWAIT_TRY(auto r, vexil_io::object_store::object_store_open(*store_, path));
  std::shared_ptr<vexil_io::ObjectReader> shared(std::move(r));
  std::shared_ptr<const ByteSource> src = std::make_shared<ObjectSource>(std::move(shared));
  co_return co_await SegmentReader::open(std::move(src));
}

Task<Status> IpcIndexStore::copy_file(std::string name, std::shared_ptr<const IndexFileStore> dest) const {
  // An object copy only works inside one object store: a destination on
  // another store gets the rows rewritten.
  if (auto* same = dynamic_cast<const IpcIndexStore*>(dest.get());
      same && same->store_->inner == store_->inner && same->store_->inner) {
    auto to = same->dir_.child(name);
    co_return co_await vexil_io::object_store::object_store_copy(*store_, dir_.child(name), to);
  }
  co_return co_await copy_file_by_rewrite(shared_from_this(), std::move(name), std::move(dest));
}

std::shared_ptr<const IpcIndexStore> ipc_index_store_new(vexil_io::ObjectStore store, os::Path index_dir) {
  return std::make_shared<const IpcIndexStore>(std::make_shared<const vexil_io::ObjectStore>(std::move(store)),
                                               std::move(index_dir));
}

}  // namespace vexil_index::scalar
