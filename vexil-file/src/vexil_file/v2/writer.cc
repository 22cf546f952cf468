#include "vexil_file/v2/writer.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <array>
#include <cstring>
#include <functional>

#include "proto/encodings.pv.h"
#include "pv/tracing/tracing.h"
#include "vexil_core/utils/names.h"
#include "vexil_encoding/format.h"
#include "vexil_file/datatypes/fields.h"
#include "vexil_file/writer/row_span.h"
#include "vexil_io/io_error.h"

namespace vexil_file::v2::writer {

namespace pb2 = ::pb::vexil::file::v2;
namespace enc = vexil_encoding::encoder;
using vexil_core::error::invalid_input_from_str;
using vexil_core::error::invalid_input_from_string;

namespace {

using vexil_file::writer::child_rows;
using vexil_file::writer::nulls_within;
using vexil_file::writer::Rows;

constexpr std::array<uint8_t, 64> kPadding = [] {
  std::array<uint8_t, 64> a{};
  for (auto& b : a) b = kPadByte;
  return a;
}();

// An I/O error of the object writer, located where the failing write was
// asked for.
Error io_error(vexil_io::IoError e, vexil_core::Location loc = vexil_core::Location::current()) {
  return vexil_core::error_from_io_error(pv::BoxError::from(std::move(e)), loc);
}

// Offers `bytes` until all are taken. A failure carries the location of the
// caller's write (`loc`), so that the data and the padding of one buffer
// report their own sites.
Task<Status> write_all(vexil_io::ObjectWriter& w, std::span<const uint8_t> bytes,
                       vexil_core::Location loc = vexil_core::Location::current()) {
  while (!bytes.empty()) {
    auto n = co_await w.write(bytes);
    if (!n) co_return pv::Err(io_error(std::move(n).error(), loc));
    if (n.value() == 0) {
      co_return pv::Err(io_error(vexil_io::IoError(vexil_io::IoErrorKind::WriteZero, "write zero"), loc));
    }
    bytes = bytes.subspan(n.value());
  }
  co_return Status{};
}

void append_u64(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t b[8];
  std::memcpy(b, &v, 8);
  out.insert(out.end(), b, b + 8);
}
void append_u32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  out.insert(out.end(), b, b + 4);
}
void append_u16(std::vector<uint8_t>& out, uint16_t v) {
  uint8_t b[2];
  std::memcpy(b, &v, 2);
  out.insert(out.end(), b, b + 2);
}

// The field's nulls among `rows`, then its children's among the rows those
// reach, each child array paired with the field's child at its position:
// the struct encoders give a struct's child arrays to their children's
// encoders in that order, whatever the arrays are named.
Status check_field_nulls(const col::ArrayData& data, Rows rows, const vd::Field& field) {
  if (!field.nullable && nulls_within(data, rows) > 0) {
    return pv::Err(invalid_input_from_string(fmt::format(
        "The field `{}` contained null values even though the field is marked non-null in the schema", field.name)));
  }
  for (size_t i = 0; i < field.children.size() && i < data.child_data().size(); ++i) {
    PV_TRY(check_field_nulls(data.child(i), child_rows(data, i, rows), field.children[i]));
  }
  return {};
}

pv::tracing::Span debug_span(const char* name) {
  if (!pv::tracing::enabled(pv::tracing::Level::debug)) return {};
  return pv::tracing::Span::make(pv::tracing::Level::debug, kTarget, name);
}

}  // namespace

Result<std::pair<uint16_t, uint16_t>> version_to_parts(std::optional<VexilFileVersion> version) {
  switch (version.value_or(VexilFileVersion::V2_0)) {
    case VexilFileVersion::V2_0:
    case VexilFileVersion::Stable:
      return std::make_pair(uint16_t(0), uint16_t(3));
    case VexilFileVersion::V2_1:
    case VexilFileVersion::Next:
      return std::make_pair(uint16_t(2), uint16_t(1));
    case VexilFileVersion::Legacy:
      break;
  }
  return pv::Err(invalid_input_from_str("Unsupported version: 0.1"));
}

Result<pb2::FileDescriptor> make_file_descriptor(const vd::Schema& schema, uint64_t num_rows) {
  pb2::FileDescriptor d;
  d.schema = datatypes::schema_message_from_field_list(PV_TRY(datatypes::pb_fields_from_schema(schema)));
  d.length = num_rows;
  return d;
}

// The padding bytes that bring a buffer of `size` bytes to the alignment.
size_t padding_for(size_t size) {
  return (PAGE_BUFFER_ALIGNMENT - size % PAGE_BUFFER_ALIGNMENT) % PAGE_BUFFER_ALIGNMENT;
}

Task<Status> write_page_buffer(vexil_io::ObjectWriter& writer, std::span<const uint8_t> bytes) {
  auto r = co_await write_all(writer, bytes);
  if (!r) co_return r;
  const size_t pad = padding_for(bytes.size());
  co_return co_await write_all(writer, std::span<const uint8_t>(kPadding.data(), pad));
}

Task<Status> write_page_buffer(vexil_io::ObjectWriter& writer, vexil_encoding::buffer::VexilBuffer buffer) {
  size_t size = buffer.size();
  // A buffer held in pieces is written piece by piece, never joined.
  for (auto& piece : std::move(buffer).into_pieces()) {
    auto r = co_await writer.write_all_bytes(std::move(piece));
    if (!r) co_return pv::Err(io_error(std::move(r).error()));
  }
  const size_t pad = padding_for(size);
  co_return co_await write_all(writer, std::span<const uint8_t>(kPadding.data(), pad));
}

Status check_batch_rows(uint64_t num_rows) {
  if (num_rows >= (uint64_t(1) << 32)) {
    return pv::Err(invalid_input_from_str("cannot write Vexil files with more than 2^32 rows"));
  }
  return {};
}

Result<uint64_t> add_batch_rows(uint64_t total_rows, uint64_t num_rows) {
  uint64_t sum;
  if (__builtin_add_overflow(total_rows, num_rows, &sum)) {
    return pv::Err(invalid_input_from_string(
        fmt::format("cannot write batch with {} rows because {} rows have already been written and Vexil files cannot "
                    "contain more than 2^64 rows",
                    num_rows, total_rows)));
  }
  return sum;
}

// ---------------------------------------------------------------------------

void ColumnMetadataTable::reset(uint32_t columns) {
  bytes_.clear();
  pages_.clear();
  columns_.assign(columns, Column{});
}

namespace {

// The message's direct encoding, set up once and refilled afterwards.
std::string& direct_encoding(std::optional<pb2::Encoding>& e) {
  if (!e) e.emplace();
  if (auto* d = e->get_direct()) return d->encoding;
  return e->set_direct().encoding;
}

}  // namespace

void ColumnMetadataTable::begin_page() {
  page_.buffer_offsets.clear();
  page_.buffer_sizes.clear();
}

void ColumnMetadataTable::add_page_buffer(uint64_t offset, uint64_t size) {
  page_.buffer_offsets.push_back(offset);
  page_.buffer_sizes.push_back(size);
}

void ColumnMetadataTable::end_page(uint32_t column, uint64_t rows,
                                   const vexil_encoding::format::PageEncoding& description, uint64_t first_row) {
  page_.length = rows;
  packer_.pack(description, direct_encoding(page_.encoding));
  page_.priority = first_row;
  // Stored as one entry of the column's repeated `pages` field.
  const uint64_t begin = bytes_.size();
  page_.encode_field(2, bytes_);
  pages_.push_back(Page{column, Piece{begin, bytes_.size() - begin}});
}

void ColumnMetadataTable::finish_column(uint32_t column, const ::pb::vexil::encodings::ColumnEncoding& encoding,
                                        std::span<const uint64_t> offsets, std::span<const uint64_t> sizes) {
  // The stored message is the encoding, the pages and the buffers, in
  // field order: the encoding alone before the pages, the buffers alone
  // after them.
  Column& c = columns_[column];
  packer_.pack(encoding, direct_encoding(head_.encoding));
  c.head.begin = bytes_.size();
  head_.encode_append(bytes_);
  c.head.size = bytes_.size() - c.head.begin;
  tail_.buffer_offsets.assign(offsets.begin(), offsets.end());
  tail_.buffer_sizes.assign(sizes.begin(), sizes.end());
  c.tail.begin = bytes_.size();
  tail_.encode_append(bytes_);
  c.tail.size = bytes_.size() - c.tail.begin;
}

void ColumnMetadataTable::append_column(uint32_t column, std::span<const size_t> pages,
                                        std::vector<uint8_t>& out) const {
  auto put = [&](const Piece& p) {
    const auto b = std::span<const uint8_t>(bytes_).subspan(p.begin, p.size);
    out.insert(out.end(), b.begin(), b.end());
  };
  put(columns_[column].head);
  for (size_t p : pages) put(pages_[p].bytes);
  put(columns_[column].tail);
}

std::vector<std::pair<uint64_t, uint64_t>> ColumnMetadataTable::append_stored(std::vector<uint8_t>& out,
                                                                              uint64_t base) const {
  // The pages grouped by column, each column's in the order written.
  std::vector<size_t> starts(columns_.size() + 1, 0);
  for (const auto& p : pages_) ++starts[p.column + 1];
  for (size_t c = 0; c < columns_.size(); ++c) starts[c + 1] += starts[c];
  std::vector<size_t> order(pages_.size());
  {
    std::vector<size_t> next(starts.begin(), starts.end() - 1);
    for (size_t i = 0; i < pages_.size(); ++i) order[next[pages_[i].column]++] = i;
  }
  out.reserve(out.size() + bytes_.size());
  std::vector<std::pair<uint64_t, uint64_t>> entries;
  entries.reserve(columns_.size());
  for (uint32_t c = 0; c < columns_.size(); ++c) {
    const size_t before = out.size();
    append_column(c, std::span<const size_t>(order).subspan(starts[c], starts[c + 1] - starts[c]), out);
    entries.emplace_back(base + before, out.size() - before);
  }
  return entries;
}

pb2::ColumnMetadata ColumnMetadataTable::column(uint32_t column) const {
  if (column >= columns_.size()) return {};
  std::vector<size_t> pages;
  for (size_t i = 0; i < pages_.size(); ++i)
    if (pages_[i].column == column) pages.push_back(i);
  std::vector<uint8_t> stored;
  append_column(column, pages, stored);
  // Bytes this table wrote itself always decode.
  return pb2::ColumnMetadata::decode(std::span<const uint8_t>(stored)).value();
}

// ---------------------------------------------------------------------------

FileWriter::FileWriter(std::unique_ptr<vexil_io::ObjectWriter> object_writer, FileWriterOptions options)
    : options_(std::move(options)), object_writer_(std::move(object_writer)) {}

std::unique_ptr<FileWriter> FileWriter::file_writer_without_schema(
    std::unique_ptr<vexil_io::ObjectWriter> object_writer, FileWriterOptions options) {
  return std::make_unique<FileWriter>(std::move(object_writer), std::move(options));
}

Result<std::unique_ptr<FileWriter>> FileWriter::file_writer_try_new(
    std::unique_ptr<vexil_io::ObjectWriter> object_writer, vd::Schema schema, FileWriterOptions options) {
  auto w = file_writer_without_schema(std::move(object_writer), std::move(options));
  PV_TRY(w->initialize_with_schema(std::move(schema)));
  return w;
}

Status FileWriter::usable() const {
  if (finished_) return pv::Err(invalid_input_from_str("the file writer has already finished its file"));
  if (failed_) {
    return pv::Err(invalid_input_from_str("the file writer failed earlier and cannot write a valid file any more"));
  }
  return {};
}

Status FileWriter::initialize_with_schema(vd::Schema schema) {
  PV_TRY(usable());
  PV_TRY(version_to_parts(options_.file_version));
  // Without top-level fields there is nothing to divide the cache between.
  uint64_t cache = kDefaultEncoderCacheBytes;
  if (options_.encoder_cache_bytes && !schema.fields.empty()) {
    cache = *options_.encoder_cache_bytes / schema.fields.size();
  }
  enc::EncodingOptions settings;
  settings.cache_bytes_per_column = cache;
  settings.max_page_bytes = options_.page_bytes_limit.value_or(kDefaultPageBytesLimit);
  settings.keep_original_array = options_.retain_source_arrays.value_or(false);
  settings.buffer_alignment = PAGE_BUFFER_ALIGNMENT;
  PV_TRY(vd::schema::schema_validate(schema));
  enc::FieldEncodingStrategyPtr strategy = options_.field_encoding_strategy;
  if (!strategy)
    strategy = PV_TRY(enc::default_encoding_strategy(options_.file_version.value_or(VexilFileVersion::V2_0)));
  auto encoders = PV_TRY(enc::BatchEncoder::try_new(schema, *strategy, settings));
  column_count_ = encoders.num_columns();
  column_encoders_ = std::move(encoders.field_encoders);
  field_columns_ = std::move(encoders.field_id_to_column_index);
  column_table_.reset(column_count_);
  columns_schema_.reset();
  for (auto& [k, v] : schema.metadata) metadata_entries_[k] = std::move(v);
  schema.metadata.clear();
  schema_ = std::move(schema);
  return {};
}

Result<const vd::Schema*> FileWriter::ensure_schema(const col::RecordBatch& batch) {
  if (!schema_) {
    auto s = PV_TRY(vd::schema::schema_from_arrow_schema(*batch.schema()));
    PV_TRY(initialize_with_schema(std::move(s)));
  }
  return &*schema_;
}

void FileWriter::insert_schema_metadata(std::string key, std::string value) {
  metadata_entries_[std::move(key)] = std::move(value);
}

uint64_t FileWriter::tell() const { return object_writer_ ? object_writer_->position() : handed_over_size_; }

const std::vector<std::optional<size_t>>& FileWriter::batch_columns(const col::RecordBatch& batch) {
  // Batches mostly share their schema: the columns found for it stay
  // until a batch of another schema comes.
  if (columns_schema_ && batch.schema() == columns_schema_) return columns_;
  columns_schema_ = batch.schema();
  const auto& batch_fields = batch.schema()->fields();
  return columns_ = vexil_core::utils::positions_by_name(
      schema_->fields.size(), [&](size_t i) -> const std::string& { return schema_->fields[i].name; },
      batch_fields.size(), [&](size_t i) -> const std::string& { return batch_fields[i]->name(); });
}

Status FileWriter::check_non_nullable_fields(const col::RecordBatch& batch,
                                             const std::vector<std::optional<size_t>>& columns) const {
  // Each field is checked against the column the encoder will be given:
  // the batch column of the same name. Pairing by position instead would
  // test another column than the one written when the batch's columns come
  // in another order than the schema's, and let nulls into a non-null field.
  for (size_t f = 0; f < schema_->fields.size(); ++f) {
    if (!columns[f]) continue;
    const col::ArrayData& data = batch.column(*columns[f])->data();
    PV_TRY(check_field_nulls(data, Rows{0, data.len()}, schema_->fields[f]));
  }
  return {};
}

Result<std::vector<enc::EncodeTask>> FileWriter::encode_batch(
    const col::RecordBatch& batch, const std::vector<std::optional<size_t>>& columns, enc::OutOfLineBuffers& external) {
  // Every column is found before any encoder is given an array, so that a
  // missing one leaves the encoders as they were.
  size_t n = std::min(schema_->fields.size(), column_encoders_.size());
  for (size_t f = 0; f < n; ++f) {
    if (!columns[f]) {
      return pv::Err(invalid_input_from_string(
          fmt::format("Cannot write batch.  The batch was missing the column `{}`", schema_->fields[f].name)));
    }
  }
  // The page tasks of every column, in column order.
  std::vector<enc::EncodeTask> out;
  for (size_t f = 0; f < n; ++f) {
    const auto& array = batch.column(*columns[f]);
    auto tasks =
        column_encoders_[f]->maybe_encode(array, external, nullptr, total_rows_, static_cast<uint64_t>(array->len()));
    if (!tasks) {
      failed_ = true;
      return pv::Err(std::move(tasks).error());
    }
    for (auto& t : tasks.value()) out.push_back(std::move(t));
  }
  return out;
}

Task<Status> FileWriter::write_bytes(std::span<const uint8_t> bytes) {
  co_return co_await write_all(*object_writer_, bytes);
}

Task<Status> FileWriter::write_external(enc::OutOfLineBuffers& external) {
  for (auto& b : external.take_buffers()) {
    auto r = co_await write_page_buffer(*object_writer_, std::move(b));
    if (!r) co_return r;
  }
  co_return Status{};
}

bool FileWriter::buffer_padded(const enc::VexilBuffer& buffer) {
  const size_t pad = padding_for(buffer.size());
  if (buffer.size() + pad > object_writer_->buffered_room()) return false;
  buffer.for_each_piece([this](std::span<const uint8_t> piece) { object_writer_->write_buffered(piece); });
  object_writer_->write_buffered(std::span<const uint8_t>(kPadding.data(), pad));
  return true;
}

Task<Status> FileWriter::write_page(enc::EncodedPage page, pv::tracing::Span span) {
  std::optional<pv::tracing::Span::Entered> entered(span.enter());
  if (page.column_idx >= column_count_) {
    co_return pv::Err(Error::internal(fmt::format("a page of column {} was encoded but the file has only {} columns",
                                                  page.column_idx, column_count_)));
  }
  // Pages are written one after another, never two at once; each buffer
  // is let go as soon as it is written.
  column_table_.begin_page();
  for (auto& b : page.data) {
    column_table_.add_page_buffer(tell(), b.size());
    if (buffer_padded(b)) {
      b = enc::VexilBuffer();
      continue;
    }
    entered.reset();
    auto r = co_await write_page_buffer(*object_writer_, std::exchange(b, enc::VexilBuffer()));
    entered.emplace(span.enter());
    if (!r) co_return r;
  }
  column_table_.end_page(page.column_idx, page.num_rows, page.page_description, page.row_number);
  co_return Status{};
}

Task<Status> FileWriter::write_pages(std::vector<enc::EncodeTask> queue, bool flush) {
  const auto span = debug_span("write_pages");
  // Every page is encoded at once, in runs of neighbouring pages on the CPU
  // pool; pages are written strictly in queue order, each inside the span.
  if (!queue.empty()) {
    // Named, and holding the span by reference: the callback is a plain
    // pair of pointers wherever the awaited call moves it.
    std::function<Task<Status>(enc::EncodedPage)> take = [this, &span](enc::EncodedPage page) {
      return write_page(std::move(page), span);
    };
    auto written = co_await enc::take_pages_in_order(std::move(queue), std::move(take));
    if (!written) co_return written;
  }
  if (!flush || object_writer_->flushed()) co_return Status{};
  auto f = co_await object_writer_->flush();
  if (!f) co_return pv::Err(io_error(std::move(f).error()));
  co_return Status{};
}

Task<Status> FileWriter::write_batch(const col::RecordBatch& batch) {
  if (auto u = usable(); !u) co_return u;
  auto r = co_await write_batch_inner(batch);
  co_return r;
}

Task<Status> FileWriter::write_batch_inner(const col::RecordBatch& batch, bool flush) {
  if (pv::tracing::enabled(pv::tracing::Level::debug)) {
    size_t bytes = 0;
    for (const auto& c : batch.columns()) bytes += c->get_array_memory_size();
    PV_DEBUG(kTarget, "write_batch called with {} bytes of data", bytes);
  }
  // Refusals before anything is handed to the encoders leave the writer
  // as it was.
  auto schema = ensure_schema(batch);
  if (!schema) co_return pv::Err(std::move(schema).error());
  const auto& columns = batch_columns(batch);
  if (auto c = check_non_nullable_fields(batch, columns); !c) co_return c;
  uint64_t n = static_cast<uint64_t>(batch.num_rows());
  if (n == 0) co_return Status{};
  if (auto c = check_batch_rows(n); !c) co_return c;

  enc::OutOfLineBuffers external(tell(), PAGE_BUFFER_ALIGNMENT);
  auto tasks = [&] {
    const auto span = debug_span("encode_batch");
    auto entered = span.enter();
    return encode_batch(batch, columns, external);
  }();
  if (!tasks) co_return pv::Err(std::move(tasks).error());
  auto ext = external.empty() ? Status{} : co_await write_external(external);
  if (!ext) {
    failed_ = true;
    co_return ext;
  }
  auto total = add_batch_rows(total_rows_, n);
  if (!total) {
    failed_ = true;
    co_return pv::Err(std::move(total).error());
  }
  total_rows_ = total.value();
  // A batch whose rows all stay with the encoders has nothing to write,
  // and nothing to wait for when no part of the object is in flight or
  // the parts in flight are left running.
  if (tasks->empty() && (!flush || object_writer_->flushed()) && !pv::tracing::enabled(pv::tracing::Level::debug))
    co_return Status{};
  auto w = co_await write_pages(std::move(tasks).value(), flush);
  if (!w) failed_ = true;
  co_return w;
}

Task<Status> FileWriter::write_batch_series(size_t count, const std::function<col::RecordBatch(size_t)>& batch_at) {
  if (auto u = usable(); !u) co_return u;
  // Pages are written as their batch cuts them, without waiting for the
  // parts in flight between batches.
  for (size_t i = 0; i < count; ++i) {
    const col::RecordBatch batch = batch_at(i);
    auto w = co_await write_batch_inner(batch, false);
    if (!w) co_return w;
  }
  co_return Status{};
}

Task<Status> FileWriter::write_batches(const std::vector<col::RecordBatch>& batches) {
  for (const auto& b : batches) {
    auto r = co_await write_batch(b);
    if (!r) co_return r;
  }
  co_return Status{};
}

Task<Result<uint32_t>> FileWriter::append_global_buffer(pv::Bytes buffer) {
  if (auto u = usable(); !u) co_return pv::Err(std::move(u).error());
  uint64_t position = tell();
  auto r = co_await write_page_buffer(*object_writer_, std::span<const uint8_t>(buffer.data(), buffer.size()));
  if (!r) {
    failed_ = true;
    co_return pv::Err(std::move(r).error());
  }
  file_buffers_.emplace_back(position, buffer.size());
  co_return static_cast<uint32_t>(file_buffers_.size());
}

Task<Result<uint64_t>> FileWriter::finish() {
  if (auto u = usable(); !u) co_return pv::Err(std::move(u).error());
  auto r = co_await finish_inner();
  if (r) {
    finished_ = true;
  } else {
    failed_ = true;
  }
  co_return r;
}

Task<Result<std::pair<uint64_t, FileWriter::Completion>>> FileWriter::finish_in_background() {
  if (auto u = usable(); !u) co_return pv::Err(std::move(u).error());
  auto r = co_await finish_inner(false);
  if (!r) {
    failed_ = true;
    co_return pv::Err(std::move(r).error());
  }
  finished_ = true;
  handed_over_size_ = object_writer_->position();
  // The last part goes out now, beside those still in flight.
  (void)object_writer_->send_last_part();
  // What finish waits for after the pages and at the end, in the same
  // order and with the same errors: a part cut before that first wait
  // fails as the wait does, a later one as the object's completion.
  auto complete = [](std::unique_ptr<vexil_io::ObjectWriter> w, uint32_t waited_parts) -> Task<Status> {
    if (!w->flushed()) {
      auto f = co_await w->flush_keeping_from(waited_parts);
      if (!f) co_return pv::Err(io_error(std::move(f).error()));
    }
    co_return co_await vexil_io::object_writer::object_writer_shutdown(*w);
  };
  auto ex = co_await boost::asio::this_coro::executor;
  co_return std::make_pair(r.value(),
                           pv::runtime::spawn_joinable(ex, complete(std::move(object_writer_), finish_flush_parts_)));
}

Task<Result<uint64_t>> FileWriter::finish_inner(bool complete) {
  // 1-3: what the encoders still buffer, with the buffers they place.
  {
    enc::OutOfLineBuffers external(tell(), PAGE_BUFFER_ALIGNMENT);
    std::vector<enc::EncodeTask> queue;
    for (auto& e : column_encoders_) {
      auto tasks = e->flush(external);
      if (!tasks) co_return pv::Err(std::move(tasks).error());
      for (auto& t : tasks.value()) queue.push_back(std::move(t));
    }
    auto ext = co_await write_external(external);
    if (!ext) co_return pv::Err(std::move(ext).error());
    auto w = co_await write_pages(std::move(queue), complete);
    if (!w) co_return pv::Err(std::move(w).error());
    // The parts cut so far are those `finish` waits for here; the later
    // ones are waited for by the object's completion.
    finish_flush_parts_ = object_writer_->parts_cut();
  }

  // 4: the encoders' final pages and column buffers, column by column.
  auto encoders = std::move(column_encoders_);
  column_encoders_.clear();
  uint32_t k = 0;
  for (auto& e : encoders) {
    enc::OutOfLineBuffers external(tell(), PAGE_BUFFER_ALIGNMENT);
    auto columns = co_await e->finish(external);
    if (!columns) co_return pv::Err(std::move(columns).error());
    auto ext = co_await write_external(external);
    if (!ext) co_return pv::Err(std::move(ext).error());
    for (auto& column : columns.value()) {
      if (k >= column_count_) {
        co_return pv::Err(Error::internal(
            fmt::format("Column writers finished with {} columns but we expected {}", k + 1, column_count_)));
      }
      for (auto& page : column.final_pages) {
        auto w = co_await write_page(std::move(page));
        if (!w) co_return pv::Err(std::move(w).error());
      }
      std::vector<uint64_t> offsets, sizes;
      for (auto& b : column.column_buffers) {
        offsets.push_back(tell());
        sizes.push_back(b.size());
        auto w = co_await write_page_buffer(*object_writer_, b.as_bytes());
        if (!w) co_return pv::Err(std::move(w).error());
      }
      column_table_.finish_column(k, column.encoding, offsets, sizes);
      ++k;
    }
    e.reset();
  }
  if (k != column_count_) {
    co_return pv::Err(
        Error::internal(fmt::format("Column writers finished with {} columns but we expected {}", k, column_count_)));
  }

  // 5: the descriptor, global buffer 0.
  if (!schema_) {
    co_return pv::Err(invalid_input_from_str(
        "No schema provided on writer open and no data provided.  Schema is unknown and file cannot be created"));
  }
  auto parts = version_to_parts(options_.file_version);
  if (!parts) co_return pv::Err(std::move(parts).error());
  schema_->metadata = std::move(metadata_entries_);
  metadata_entries_.clear();
  auto made = make_file_descriptor(*schema_, total_rows_);
  if (!made) co_return pv::Err(std::move(made).error());
  auto descriptor = made.value().encode();
  uint64_t descriptor_position = tell();
  if (auto w = co_await write_bytes(descriptor); !w) co_return pv::Err(std::move(w).error());
  std::vector<std::pair<uint64_t, uint64_t>> global_buffers;
  global_buffers.emplace_back(descriptor_position, descriptor.size());
  for (auto& b : file_buffers_) global_buffers.push_back(b);
  file_buffers_.clear();

  // 6-9: column metadata and both offset tables.
  uint64_t column_metadata_start = tell();
  std::vector<uint8_t> metadata_bytes;
  const auto column_entries = column_table_.append_stored(metadata_bytes, column_metadata_start);
  column_table_.reset(0);
  uint64_t column_metadata_offsets_start = column_metadata_start + metadata_bytes.size();
  for (const auto& [p, s] : column_entries) {
    append_u64(metadata_bytes, p);
    append_u64(metadata_bytes, s);
  }
  uint64_t global_buffer_offsets_start = column_metadata_start + metadata_bytes.size();
  for (const auto& [p, s] : global_buffers) {
    append_u64(metadata_bytes, p);
    append_u64(metadata_bytes, s);
  }
  // 10-11: the footer.
  append_u64(metadata_bytes, column_metadata_start);
  append_u64(metadata_bytes, column_metadata_offsets_start);
  append_u64(metadata_bytes, global_buffer_offsets_start);
  append_u32(metadata_bytes, static_cast<uint32_t>(global_buffers.size()));
  append_u32(metadata_bytes, column_count_);
  append_u16(metadata_bytes, parts.value().first);
  append_u16(metadata_bytes, parts.value().second);
  metadata_bytes.insert(metadata_bytes.end(), {'V', 'E', 'X', 'L'});
  if (auto w = co_await write_bytes(metadata_bytes); !w) co_return pv::Err(std::move(w).error());

  // 12: complete the object.
  if (!complete) co_return total_rows_;
  auto s = co_await vexil_io::object_writer::object_writer_shutdown(*object_writer_);
  if (!s) co_return pv::Err(std::move(s).error());
  co_return total_rows_;
}

Task<Result<uint64_t>> write_file_from_batches(const vexil_io::ObjectStore& store, const pv::objectstore::Path& path,
                                               vd::Schema schema, const std::vector<col::RecordBatch>& batches,
                                               FileWriterOptions options) {
  auto object_writer = co_await vexil_io::object_store::object_store_create(store, path);
  if (!object_writer) co_return pv::Err(std::move(object_writer).error());
  auto writer =
      FileWriter::file_writer_try_new(std::move(object_writer).value(), std::move(schema), std::move(options));
  if (!writer) co_return pv::Err(std::move(writer).error());
  for (const auto& b : batches) {
    auto r = co_await writer.value()->write_batch(b);
    if (!r) co_return pv::Err(std::move(r).error());
  }
  co_return co_await writer.value()->finish();
}

}  // namespace vexil_file::v2::writer
