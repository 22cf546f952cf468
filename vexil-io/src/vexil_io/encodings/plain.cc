/*
 * Writes columns as bare value bytes and reads them back by computing byte ranges from row
 * numbers. Encoding peels fixed-size lists down to their items and writes those; reading goes the
 * other way, scaling a row range to a range of bytes or items and running a second decoder at the
 * same position. Every read ends in range_read, and a take is split into runs of nearby indices,
 * each served by one such read. The coroutines hold their own copy of the decoder. Nothing in the
 * page records type or length, so the reader must be given both.
 */
#include "vexil_io/encodings/plain.h"

#include <fmt/format.h>

#include <bit>
#include <optional>

#include "pv/columnar/compute.h"
#include "pv/runtime/buffered.h"
#include "vexil_arrow/vexil_arrow.h"

namespace vexil_io::encodings::plain {

using col::TypeId;

namespace {

using vexil_core::from_arrow;

// Bytes per value of a fixed-width type, as an internal error for the others.
Result<uint64_t> byte_width(const col::DataType& t) {
  auto w = vexil_arrow::fixed_stride_byte_width(t);
  if (!w) return pv::Err(Error::internal(w.error().message()));
  return uint64_t(w.value());
}

Error out_of_range(uint64_t start, uint64_t end, uint64_t length,
                   vexil_core::Location loc = vexil_core::Location::current()) {
  return io_error(fmt::format("PlainDecoder: request([{}..{}]) out of range: [0..{}]", start, end, length), loc);
}

// The item types a fixed-size list page may hold: the fixed-width types
// but intervals, booleans and nested fixed-size lists.
bool is_fixed_stride_item(const col::DataType& t) {
  // Only the outermost item type is judged here; the items of a nested list are checked when
  // range_read runs again for the inner list.
  return t.id() == TypeId::Boolean || t.id() == TypeId::FixedSizeList ||
         (t.primitive_width().has_value() && t.id() != TypeId::Interval);
}

// ---- writing -----------------------------------------------------------------

Task<Result<uint64_t>> encode_step(ObjectWriter& writer, std::vector<col::ArrayRef> arrays, col::DataType type) {
  // Each call strips one list level from both the arrays and the type, so nested lists arrive
  // below as one flat run of leaf values.
  if (type.id() == TypeId::FixedSizeList) {
    std::vector<col::ArrayRef> items;
    items.reserve(arrays.size());
    for (const auto& a : arrays) {
      const auto* fsl = col::as_fixed_size_list(*a);
      if (!fsl) co_return pv::Err(Error::schema("Needed a FixedSizeListArray but got " + a->type().to_string()));
      items.push_back(fsl->visible_values());
    }
    col::DataType item_type = type.item_type();
    co_return co_await encode_step(writer, std::move(items), std::move(item_type));
  }
  if (arrays.empty()) co_return pv::Err(Error::internal("a plain page needs at least one array"));
  // The leaf layout follows the first array, not `type`. Later fixed-width arrays are cut with its
  // width, so all arrays must have the same type.
  const col::DataType first_type = arrays.front()->type();
  auto told = co_await object_writer::object_writer_tell(writer);
  if (!told) co_return pv::Err(std::move(told).error());
  const uint64_t position = told.value();
  if (first_type.id() == TypeId::Boolean) {
    size_t total = 0;
    for (const auto& a : arrays) total += size_t(a->len());
    col::BooleanBufferBuilder bits(total);
    for (const auto& a : arrays) {
      const auto* b = col::as_boolean(*a);
      if (!b) co_return pv::Err(Error::internal("Needed a BooleanArray but got " + a->type().to_string()));
      // Bits run on across arrays without padding: arrays of 3 and 6 rows fill 9 bits, hence 2
      // bytes. A null is written as false.
      for (int64_t i = 0; i < b->len(); ++i) bits.append(b->is_valid(i) && b->value(i));
    }
    auto buffer = bits.finish().inner();
    auto r = co_await write_all_bytes(writer, std::span<const uint8_t>(buffer.data(), col::bit_bytes(total)));
    if (!r) co_return pv::Err(std::move(r).error());
    co_return position;
  }
  const uint64_t w = PV_CO_TRY(byte_width(first_type));
  for (const auto& a : arrays) {
    if (a->len() == 0) continue;
    const auto& data = a->data();
    if (data.buffers().empty()) co_return pv::Err(Error::internal("array without a value buffer"));
    const col::Buffer& values = data.buffer(0);
    // Starts at the slice's offset: 3 rows of 4 bytes at offset 5 are bytes 20 to 32 of the
    // buffer. Slots of null rows are written with whatever bytes they hold.
    std::span<const uint8_t> bytes(values.data() + uint64_t(data.offset()) * w, uint64_t(data.len()) * w);
    auto r = co_await write_all_bytes(writer, bytes);
    if (!r) co_return pv::Err(std::move(r).error());
  }
  co_return position;
}

// ---- reading -----------------------------------------------------------------

Task<Result<col::ArrayRef>> range_read(PlainDecoder d, uint64_t start, uint64_t end);

// [start * n, end * n) of a page of length * n values, or an out-of-range
// error when the products do not fit.
struct Scaled {
  uint64_t start, end, length;
};
// Without the overflow checks a huge row number could wrap to a small product and read other rows
// of the object.
std::optional<Scaled> scale(uint64_t start, uint64_t end, uint64_t length, uint64_t n) {
  Scaled s{};
  if (__builtin_mul_overflow(start, n, &s.start) || __builtin_mul_overflow(end, n, &s.end) ||
      __builtin_mul_overflow(length, n, &s.length))
    return std::nullopt;
  return s;
}

// `d` is a copy living in the coroutine frame, which keeps the reader alive and the reference to
// its type valid across the waits.
Task<Result<col::ArrayRef>> range_read(PlainDecoder d, uint64_t start, uint64_t end) {
  const col::DataType& type = d.data_type();
  // Comes before any bounds check, so an empty or reversed range succeeds even past the end of the
  // page.
  if (start >= end) co_return col::new_empty_array(type);
  if (type.id() == TypeId::FixedSizeBinary) {
    const int32_t n = type.fixed_size();
    // Rows become bytes: with 16-byte values, rows [2, 5) are bytes [32, 80) of a uint8 page. The
    // inner decoder does the bounds check.
    auto s = scale(start, end, d.length(), uint64_t(n < 0 ? 0 : n));
    if (!s) co_return pv::Err(out_of_range(start, end, d.length()));
    PlainDecoder bytes_decoder(d.reader(), col::DataType::uint8(), d.position(), s->length);
    auto bytes = co_await bytes_decoder.get_range(s->start, s->end);
    if (!bytes) co_return bytes;
    auto fsb = col::fixed_size_binary_from_bytes(*bytes.value(), n);
    if (!fsb) co_return pv::Err(vexil_core::error_from_arrow_error(fsb.error()));
    co_return col::ArrayRef(std::move(fsb).value());
  }
  if (type.id() == TypeId::FixedSizeList) {
    const col::DataType& item = type.item_type();
    if (!is_fixed_stride_item(item))
      co_return pv::Err(Error::schema("Items for fixed size list should be primitives but found " + item.to_string()));
    const int32_t n = type.fixed_size();
    // The inner decoder checks the bounds in items, and its error names items too: rows [8, 12) of
    // 10 lists of 4 are reported as [32..48] out of [0..40].
    auto s = scale(start, end, d.length(), uint64_t(n < 0 ? 0 : n));
    if (!s) co_return pv::Err(out_of_range(start, end, d.length()));
    PlainDecoder items_decoder(d.reader(), item, d.position(), s->length);
    auto items = co_await items_decoder.get_range(s->start, s->end);
    if (!items) co_return items;
    // The list has no buffers of its own, only the items as its child. For boolean items the child
    // keeps the bit offset: lists [1, 3) of 3 start at bit 3 of the first fetched byte.
    auto data = col::ArrayData::try_new(type, int64_t(end - start), std::nullopt, {}, {items.value()->data()});
    if (!data) co_return pv::Err(vexil_core::error_from_arrow_error(data.error()));
    co_return col::make_array(std::move(data).value());
  }
  if (end > d.length()) co_return pv::Err(out_of_range(start, end, d.length()));
  uint64_t b0 = 0, b1 = 0, bit_offset = 0;
  if (type.id() == TypeId::Boolean) {
    // Whole bytes are fetched and the leading bits skipped later: rows [10, 21) need bytes [1, 3)
    // and start at bit 2. Rounding up by the remainder cannot overflow, as adding 7 to `end`
    // could.
    b0 = start / 8;
    b1 = end / 8 + (end % 8 != 0);
    bit_offset = start % 8;
  } else {
    const uint64_t w = PV_CO_TRY(byte_width(type));
    // The length was checked in rows above, so 0 stands in for it and only the two ends are
    // scaled.
    auto s = scale(start, end, 0, w);
    if (!s) co_return pv::Err(out_of_range(start, end, d.length()));
    b0 = s->start;
    b1 = s->end;
  }
  uint64_t first = 0, last = 0;
  if (__builtin_add_overflow(d.position(), b0, &first) || __builtin_add_overflow(d.position(), b1, &last))
    co_return pv::Err(out_of_range(start, end, d.length()));
  auto fetched = co_await d.reader()->read_range(first, last);
  if (!fetched)
    co_return pv::Err(vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(fetched).error())));
  co_return array_from_page_bytes(type, std::move(fetched).value(), end - start, bit_offset);
}

// Reads the span from the first to the last index in one go, then picks the wanted rows from it.
// The chunk must be non-empty and ascending, since its ends are taken as the bounds.
Task<Result<col::ArrayRef>> take_chunk(PlainDecoder d, col::ArrayRef chunk) {
  const auto& indices = static_cast<const col::UInt32Array&>(*chunk);
  const uint32_t first = indices.value(0);
  const uint32_t last = indices.value(indices.len() - 1);
  // Widened before adding 1, so the largest 32-bit index does not wrap to 0.
  auto values = co_await d.get_range(first, uint64_t(last) + 1);
  if (!values) co_return values;
  // Indices become relative to the rows read: {100, 103, 103} reads [100, 104) and picks {0, 3,
  // 3}.
  auto rebased = col::sub_scalar_checked_u32(indices, first);
  if (!rebased) co_return pv::Err(vexil_core::error_from_arrow_error(rebased.error()));
  auto picked = col::take(*values.value(), *rebased.value());
  if (!picked) co_return pv::Err(vexil_core::error_from_arrow_error(picked.error()));
  co_return std::move(picked).value();
}

Task<Result<col::ArrayRef>> take_rows(PlainDecoder d, IndicesRef indices) {
  if (!indices || indices->len() == 0) co_return col::new_empty_array(d.data_type());
  // Must precede the grouping, which, like take_chunk, relies on ascending order.
  if (auto ok = check_take_indices(*indices); !ok) co_return pv::Err(std::move(ok).error());
  auto runs = plain_take_runs(d.data_type(), indices->values(), d.reader()->block_size());
  std::vector<Task<Result<col::ArrayRef>>> tasks;
  tasks.reserve(runs.size());
  for (const auto& run : runs)
    tasks.push_back(take_chunk(d, indices->slice(int64_t(run.begin), int64_t(run.end - run.begin))));
  pv::runtime::Buffered<Result<col::ArrayRef>> stream(d.reader()->io_parallelism(), std::move(tasks));
  std::vector<col::ArrayRef> parts;
  parts.reserve(runs.size());
  // Parts are joined in the order they are handed out, so the result is in index order only as
  // long as that is the order of the tasks.
  while (auto next = co_await stream.next()) {
    if (!*next) co_return pv::Err(std::move(*next).error());
    parts.push_back(std::move(*next).value());
  }
  if (parts.size() == 1) co_return parts.front();
  auto joined = col::concat(parts);
  if (!joined) co_return pv::Err(vexil_core::error_from_arrow_error(joined.error()));
  co_return std::move(joined).value();
}

}  // namespace

Task<Result<uint64_t>> PlainEncoder::encode(std::vector<col::ArrayRef> arrays) {
  // The type is copied into the coroutine, while the writer is held by reference and must outlive
  // the task.
  return encode_step(*writer_, std::move(arrays), data_type_);
}

Task<Result<uint64_t>> plain_encoder_encode(PlainEncoder& encoder, std::vector<col::ArrayRef> arrays) {
  return encoder.encode(std::move(arrays));
}

Task<Result<uint64_t>> plain_encoder_write(ObjectWriter& writer, std::vector<col::ArrayRef> arrays) {
  auto told = co_await object_writer::object_writer_tell(writer);
  if (!told) co_return pv::Err(std::move(told).error());
  const uint64_t position = told.value();
  if (arrays.empty()) co_return position;
  // Built before `arrays` is moved away below, because the type comes from the first array.
  PlainEncoder encoder(writer, arrays.front()->type());
  auto r = co_await plain_encoder_encode(encoder, std::move(arrays));
  if (!r) co_return r;
  co_return position;
}

Task<Result<col::ArrayRef>> PlainDecoder::get_range(uint64_t start, uint64_t end) const {
  return range_read(*this, start, end);
}

Task<Result<col::ArrayRef>> PlainDecoder::get(RowRangeSelection selection) const {
  return get_selection(*this, std::move(selection));
}

Task<Result<col::ArrayRef>> PlainDecoder::decode() const { return get_range(0, length_); }

Task<Result<col::ArrayRef>> PlainDecoder::take(IndicesRef indices) const {
  return take_rows(*this, std::move(indices));
}

Result<col::ArrayRef> array_from_page_bytes(const col::DataType& data_type, pv::Bytes bytes, uint64_t len,
                                            uint64_t offset) {
  col::Buffer buffer;
  if (data_type.id() == TypeId::Boolean) {
    buffer = col::Buffer::copy_from(bytes.span());
  } else if (auto w = data_type.primitive_width()) {
    const uint64_t width = uint64_t(*w);
    uint64_t need = 0;
    // The bytes must cover the skipped values as well as the `len` wanted ones.
    if (__builtin_mul_overflow(len + offset, width, &need))
      return pv::Err(Error::internal("page byte count overflows"));
    if (bytes.size() < need) {
      buffer = col::copy_to_aligned_buffer(bytes, need);
    } else {
      // An alignment has to be a power of two, so widths that are not ask for 1.
      buffer = col::buffer_from_bytes_aligned(std::move(bytes), std::has_single_bit(width) ? width : 1);
    }
  } else {
    return pv::Err(
        Error::internal("Can only convert datatypes that require one buffer, found " + data_type.to_string()));
  }
  auto data = col::ArrayData::try_new(data_type, int64_t(len), std::nullopt, {std::move(buffer)}, {}, int64_t(offset));
  if (!data) return pv::Err(vexil_core::error_from_arrow_error(data.error()));
  return col::make_array(std::move(data).value());
}

// The runs cover the index list in order, without gaps or overlap; `s` marks where the open run
// starts.
std::vector<IndexRun> plain_take_runs(const col::DataType& data_type, std::span<const uint32_t> indices,
                                      size_t block_size) {
  std::vector<IndexRun> runs;
  const size_t n = indices.size();
  if (n == 0) return runs;
  size_t s = 0;
  if (data_type.id() == TypeId::Boolean) {
    // Rows whose bits share one reader block, in 32-bit arithmetic.
    uint32_t rows_per_block = uint32_t(block_size) * 8u;
    // A block size that is a multiple of 2^29 bytes, zero included, wraps to 0 here and would make
    // the divisions below divide by zero.
    if (rows_per_block == 0) rows_per_block = 1;
    for (size_t j = 0; j + 1 < n; ++j) {
      // With 4-byte blocks, 32 rows share a block: {3, 31, 32} gives the runs [0, 2) and [2, 3).
      if (indices[j + 1] / rows_per_block > indices[s] / rows_per_block) {
        runs.push_back({s, j + 1});
        s = j + 1;
      }
    }
  } else {
    // A fixed-size list of booleans has no byte width; its lists are
    // measured in whole bytes of their bits.
    uint64_t w = 0;
    if (auto bw = vexil_arrow::fixed_stride_byte_width(data_type)) {
      w = uint64_t(bw.value());
    } else {
      uint64_t bits = 1;
      const col::DataType* t = &data_type;
      while (t->id() == TypeId::FixedSizeList) {
        // Sizes of nested lists multiply: 4 lists of 3 booleans are 12 bits, counted as 2 bytes.
        bits *= uint64_t(std::max(t->fixed_size(), 0));
        t = &t->item_type();
      }
      w = (bits + 7) / 8;
    }
    const uint64_t bs = block_size;
    for (size_t i = 0; i + 1 < n; ++i) {
      // A row directly after the previous one never starts a new run, however long the run has
      // grown.
      if (indices[i + 1] == uint32_t(indices[i] + 1)) continue;
      // The distance is measured from the run's first index, not the previous one. With 4-byte
      // values and 4096-byte blocks, {0, 1024, 1026} keeps 1024, exactly one block away, and
      // splits before 1026.
      if (uint64_t(indices[i + 1]) * w > uint64_t(indices[s]) * w + bs) {
        runs.push_back({s, i + 1});
        s = i + 1;
      }
    }
  }
  // The loops record a run only when the next one starts, so the last is still open here; with n
  // above 0 it is never empty.
  runs.push_back({s, n});
  return runs;
}

}  // namespace vexil_io::encodings::plain
