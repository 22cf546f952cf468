/*
 * Keeps the position and row count of pages by field and batch, and moves that table to and from
 * one dense block of 64-bit cells. Writing fills a rectangle of fields by batches from the sparse
 * map, and loading walks the same rectangle in the same order. The block does not store its own
 * shape, so the loader must be given the id range and batch count it was written with; a wrong
 * batch count would assign cells to the wrong pages.
 */
#include "vexil_file/page_table.h"

#include <fmt/format.h>

#include "vexil_io/encodings/plain.h"

namespace vexil_file::page_table {

using vexil_core::Error;

namespace {

// The default argument is evaluated at the call, so the error carries the caller's place.
Error invalid_input(std::string message, vexil_core::Location loc = vexil_core::Location::current()) {
  return Error::invalid_input(vexil_core::error::box_text(std::move(message)), loc);
}

// The table and writer are held by reference across the awaits, so both must outlive the task.
Task<Result<uint64_t>> write_task(const PageTable& table, vexil_io::ObjectWriter& writer, int32_t field_id_offset) {
  if (table.empty()) co_return pv::Err(invalid_input("empty page table"));
  const int32_t min_field_id = table.begin()->first;
  // An offset above the smallest id would leave that field out of the block. One below it is
  // allowed and adds rows of zeros.
  if (field_id_offset > min_field_id)
    co_return pv::Err(invalid_input(
        fmt::format("field_id_offset {} is greater than the minimum field_id {}", field_id_offset, min_field_id)));
  // The position is asked for before the write, since it is the start of the block that is
  // returned.
  auto told = co_await vexil_io::object_writer::object_writer_tell(writer);
  if (!told) co_return pv::Err(std::move(told).error());
  const uint64_t position = told.value();
  const int32_t max_field_id = table.rbegin()->first;
  int64_t num_batches = 0;
  for (const auto& [field, batches] : table) {
    if (!batches.empty()) num_batches = std::max<int64_t>(num_batches, int64_t(batches.rbegin()->first) + 1);
  }
  // Counted in 64 bits, as is the loop variable below, so a largest id of 2147483647 neither wraps
  // nor loops forever. Fields 0 and 2 with offset 0 and two batches make 3 x 2 pairs, 96 bytes.
  const int64_t fields = int64_t(max_field_id) - field_id_offset + 1;
  std::vector<int64_t> cells;
  cells.reserve(size_t(fields * num_batches * 2));
  for (int64_t f = field_id_offset; f <= max_field_id; ++f) {
    for (int64_t b = 0; b < num_batches; ++b) {
      const PageEntry* e = page_table_get(table, int32_t(f), int32_t(b));
      cells.push_back(e ? int64_t(e->position) : 0);
      cells.push_back(e ? int64_t(e->length) : 0);
    }
  }
  auto written = co_await vexil_io::encodings::write_all_bytes(
      writer, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(cells.data()), cells.size() * sizeof(int64_t)));
  if (!written) co_return pv::Err(std::move(written).error());
  co_return position;
}

// The widest field-id range a page table without batches is built for.
constexpr uint64_t kMaxFieldsWithoutBatches = uint64_t{1} << 20;

Task<Result<PageTable>> load_task(vexil_io::encodings::ReaderRef reader, uint64_t position, int32_t min_field_id,
                                  int32_t max_field_id, int32_t num_batches) {
  if (max_field_id < min_field_id)
    co_return pv::Err(
        Error::internal(fmt::format("max_field_id {} is less than min_field_id {}", max_field_id, min_field_id)));
  if (num_batches < 0) co_return pv::Err(Error::internal(fmt::format("negative batch count {}", num_batches)));
  // The widest id range holds 2^32 fields, which would not fit 32 bits.
  const uint64_t fields = uint64_t(int64_t(max_field_id) - min_field_id + 1);
  uint64_t cells = 0;
  if (__builtin_mul_overflow(fields, uint64_t(num_batches) * 2, &cells))
    co_return pv::Err(
        Error::internal(fmt::format("a page table of {} fields and {} batches is too large", fields, num_batches)));
  PageTable table;
  // The range holds at least one field here, so no cells means no batches.
  if (cells == 0) {
    // No batch: every field id of the range is there, with no entries. A
    // file that claims an id range of billions with no batch to check it
    // against would make this exhaust memory: refused as too large.
    if (fields > kMaxFieldsWithoutBatches)
      co_return pv::Err(
          Error::internal(fmt::format("a page table of {} fields and {} batches is too large", fields, num_batches)));
    for (uint64_t f = 0; f < fields; ++f) table[int32_t(int64_t(min_field_id) + int64_t(f))];
    co_return table;
  }
  vexil_io::encodings::plain::PlainDecoder decoder(std::move(reader), pv::columnar::DataType::int64(), position, cells);
  auto read = co_await decoder.decode();
  if (!read) co_return pv::Err(std::move(read).error());
  // The reference points into the array that `read` holds, so `read` has to stay alive through the
  // loop.
  const auto& values = static_cast<const pv::columnar::Int64Array&>(*read.value());
  for (uint64_t f = 0; f < fields; ++f) {
    for (uint64_t b = 0; b < uint64_t(num_batches); ++b) {
      // Two cells per page: with two batches, the second field's batch 0 starts at cell (1 x 2 +
      // 0) x 2 = 4.
      const uint64_t k = (f * uint64_t(num_batches) + b) * 2;
      const uint64_t pos = uint64_t(values.value(int64_t(k)));
      const uint64_t len = uint64_t(values.value(int64_t(k + 1)));
      // A pair written as zeros for a missing page comes back as an entry of position 0 and length
      // 0, which later lookups do find.
      page_table_set(table, int32_t(int64_t(min_field_id) + int64_t(f)), int32_t(b), pos, len);
    }
  }
  co_return table;
}

}  // namespace

// Uses find rather than the index operator, so a lookup adds no empty rows to the table.
const PageEntry* page_table_get(const PageTable& table, int32_t field_id, int32_t batch_id) {
  auto f = table.find(field_id);
  if (f == table.end()) return nullptr;
  auto b = f->second.find(batch_id);
  if (b == f->second.end()) return nullptr;
  return &b->second;
}

void page_table_set(PageTable& table, int32_t field_id, int32_t batch_id, uint64_t position, uint64_t length) {
  table[field_id][batch_id] = PageEntry{position, length};
}

Result<PageEntry> page_for_field(const PageTable& table, const std::string& field_name, int32_t field_id,
                                 int32_t batch_id) {
  if (const PageEntry* e = page_table_get(table, field_id, batch_id)) return *e;
  return pv::Err(vexil_io::encodings::io_error(
      fmt::format("No page info found for field: {}, field_id={} batch={}", field_name, field_id, batch_id)));
}

Task<Result<uint64_t>> page_table_write(const PageTable& table, vexil_io::ObjectWriter& writer,
                                        int32_t field_id_offset) {
  return write_task(table, writer, field_id_offset);
}

Task<Result<PageTable>> page_table_load(vexil_io::encodings::ReaderRef reader, uint64_t position, int32_t min_field_id,
                                        int32_t max_field_id, int32_t num_batches) {
  return load_task(std::move(reader), position, min_field_id, max_field_id, num_batches);
}

}  // namespace vexil_file::page_table
