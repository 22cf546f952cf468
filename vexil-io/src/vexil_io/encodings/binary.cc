/*
 * Writes variable-width columns as value bytes followed by a table of absolute file positions, and
 * reads them back by range or by a list of row indices. A read first loads the window of the table
 * that bounds the wanted rows, then fetches the value bytes and rebases the positions into the
 * offsets of the result. A take also sums the chosen lengths, splits its indices into chunks that
 * are read concurrently, and appends the chunks in index order to one shared pair of buffers.
 * Positions come from storage, so they are checked for order, overflow and offset width along the
 * way.
 */
#include "vexil_io/encodings/binary.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "pv/columnar/compute.h"
#include "pv/runtime/buffered.h"
#include "vexil_io/encodings/plain.h"

namespace vexil_io::encodings::binary {

using col::TypeId;

namespace {

// Reservation of the take's value buffer is capped: the byte total comes
// from stored positions, and a damaged page must not make us allocate
// beyond what the reads can deliver.
constexpr uint64_t kMaxValueReservation = uint64_t(64) << 20;

bool is_variable_width(const col::DataType& t) { return t.is_byte_array(); }

Error arrow_error(std::string message, vexil_core::Location loc = vexil_core::Location::current()) {
  return vexil_core::error_from_arrow_error(col::Error::invalid_argument(std::move(message)), loc);
}

template <class T>
Validity validity_of(std::span<const T> positions) {
  // Bounds 100, 102, 102, 105 describe three rows with the bits 1, 0, 1 and a null count of 1.
  // Fewer than two bounds describe no row at all.
  Validity v;
  if (positions.size() < 2) return v;
  const size_t rows = positions.size() - 1;
  col::BooleanBufferBuilder bits(rows);
  for (size_t k = 0; k < rows; ++k) {
    const bool valid = positions[k] != positions[k + 1];
    if (!valid) ++v.null_count;
    bits.append(valid);
  }
  if (v.null_count > 0) v.nulls = col::NullBuffer(bits.finish(), v.null_count);
  return v;
}

// Offsets of window rows [a, a + n] rebased to the first, at the result's
// offset width.
template <class O>
Result<col::Buffer> rebased_offsets(const int64_t* p, size_t n) {
  col::MutableBuffer out((n + 1) * sizeof(O));
  const int64_t start = p[0];
  // Runs to n inclusive because n rows have n + 1 bounds: positions 100, 102, 102, 105 become
  // offsets 0, 2, 2, 5.
  for (size_t k = 0; k <= n; ++k) {
    int64_t d = 0;
    // Stored positions may lie so far apart that their difference leaves 64 bits, which would be
    // undefined behaviour with a plain minus.
    if (__builtin_sub_overflow(p[k], start, &d))
      return pv::Err(vexil_core::error_from_arrow_error(
          col::Error::overflow(fmt::format("Overflow happened on: {} - {}", p[k], start))));
    if (d < int64_t(std::numeric_limits<O>::min()) || d > int64_t(std::numeric_limits<O>::max()))
      return pv::Err(arrow_error(fmt::format("offset {} does not fit {}-bit offsets", d, sizeof(O) * 8)));
    out.push(O(d));
  }
  return out.into_buffer();
}

// Takes the decoder by value, so the coroutine frame owns a copy and the caller's decoder may go
// away while the task is pending. The other tasks here that take a decoder do the same.
Task<Result<col::ArrayRef>> decode_range_task(BinaryDecoder d, std::shared_ptr<const col::Int64Array> window,
                                              uint64_t a, uint64_t b) {
  const uint64_t entries = uint64_t(window->len());
  if (entries < b) co_return pv::Err(Error::internal("assertion failed: positions.len() >= range.end"));
  const uint64_t n = b > a ? b - a : 0;
  // Row b - 1 ends at entry b, so that entry must exist too: a window of 4 entries serves [1, 3)
  // but not [1, 4). The sum cannot wrap, being either b, which the check above bounds, or a
  // itself.
  if (a + n >= entries) co_return pv::Err(Error::internal("assertion failed: positions.len() > range.end"));
  const int64_t* p = window->values().data() + a;
  const int64_t start = p[0];
  const int64_t end = p[n];
  auto offsets = d.result_type().offset_width() == 4 ? rebased_offsets<int32_t>(p, n) : rebased_offsets<int64_t>(p, n);
  if (!offsets) co_return pv::Err(std::move(offsets).error());
  pv::Bytes bytes;
  // When the rows hold no bytes nothing is fetched, and the array is built over an empty value
  // buffer. The sign test must come before the casts, which would turn a negative start into a
  // huge file position.
  if (start < end) {
    if (start < 0)
      co_return pv::Err(io_error(fmt::format("BinaryDecoder: value bytes [{}..{}) lie outside the file", start, end)));
    auto fetched = co_await d.reader()->read_range(uint64_t(start), uint64_t(end));
    if (!fetched)
      co_return pv::Err(vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(fetched).error())));
    bytes = std::move(fetched).value();
  }
  std::optional<col::NullBuffer> nulls;
  // Without nullable, a row of zero bytes stays an empty value and no bitmap is made.
  if (d.nullable()) nulls = validity_of(std::span<const int64_t>(p, n + 1)).nulls;
  auto data =
      col::ArrayData::try_new(d.result_type(), int64_t(n), std::move(nulls),
                              {std::move(offsets).value(), col::buffer_from_bytes_aligned(std::move(bytes), 1)}, {});
  if (!data) co_return pv::Err(vexil_core::error_from_arrow_error(data.error()));
  co_return col::make_array(std::move(data).value());
}

Task<Result<TakeChunkRead>> read_take_chunk_task(BinaryDecoder d, std::shared_ptr<const col::Int64Array> window,
                                                 TakeChunkPlan chunk) {
  if (!chunk.indices || chunk.indices->len() == 0) co_return pv::Err(Error::internal("empty take chunk"));
  // The first and last entries serve as the lowest and highest row, which needs ascending indices.
  // A chunk of 2, 3, 7 decodes rows [2, 8); rows 4 to 6 are fetched with the rest, and
  // append_chunk_values passes over them.
  const uint64_t first = chunk.indices->value(0);
  const uint64_t last = chunk.indices->value(chunk.indices->len() - 1);
  auto array = co_await d.decode_range(std::move(window), first, last + 1);
  if (!array) co_return pv::Err(std::move(array).error());
  co_return TakeChunkRead{std::move(array).value(), std::move(chunk), uint32_t(first)};
}

Task<Result<col::ArrayRef>> range_task(BinaryDecoder d, uint64_t start, uint64_t end) {
  const uint64_t n = end > start ? end - start : 0;
  uint64_t entries = 0, window_end = 0;
  // The table has one entry more than the page has rows, and the window one more than the request.
  // Rows [2, 5) need entries 2 to 5, read as [2, 6), and are then decoded as window rows [0, 3).
  if (__builtin_add_overflow(d.length(), 1, &entries) || __builtin_add_overflow(end, 1, &window_end))
    co_return pv::Err(io_error(fmt::format("BinaryDecoder: request([{}..{}]) out of range", start, end)));
  plain::PlainDecoder positions(d.reader(), col::DataType::int64(), d.position(), entries);
  auto window = co_await positions.get_range(start, window_end);
  if (!window) co_return window;
  auto w = col::downcast<col::Int64Array>(window.value());
  co_return co_await d.decode_range(std::move(w), 0, n);
}

template <class O>
Task<Result<col::ArrayRef>> take_task(BinaryDecoder d, IndicesRef indices) {
  const size_t n = indices ? size_t(indices->len()) : 0;
  if (n == 0) co_return col::new_empty_array(d.result_type());
  if (auto ok = check_take_indices(*indices); !ok) co_return pv::Err(std::move(ok).error());
  // The first and last index set the window to load, so the indices must ascend.
  const uint32_t first = indices->value(0);
  const uint32_t last = indices->value(int64_t(n) - 1);
  uint64_t entries = 0;
  if (__builtin_add_overflow(d.length(), 1, &entries))
    co_return pv::Err(io_error("BinaryDecoder: page length out of range"));
  plain::PlainDecoder positions(d.reader(), col::DataType::int64(), d.position(), entries);
  // Row `last` needs the entry after its own, and the range end is exclusive, hence + 2. Indices
  // 5, 6, 9 load entries [5, 11). The widening keeps the sum from wrapping near the 32-bit
  // maximum.
  auto read = co_await positions.get_range(first, uint64_t(last) + 2);
  if (!read) co_return read;
  auto window = col::downcast<col::Int64Array>(read.value());

  // Summed before any value is read, so disordered positions or a result too large for its offset
  // width fail without fetching values. The bound also keeps the narrowing to the offset type in
  // append_chunk_values exact.
  auto total = take_value_byte_total(*indices, first, *window);
  if (!total) co_return pv::Err(std::move(total).error());
  if (uint64_t(total.value()) > uint64_t(std::numeric_limits<O>::max()))
    co_return pv::Err(arrow_error(fmt::format("the chosen values hold {} bytes, more than {}-bit offsets address",
                                              total.value(), sizeof(O) * 8)));
  col::MutableBuffer values(std::min(total.value(), kMaxValueReservation));
  col::MutableBuffer offsets((n + 1) * sizeof(O));
  // The leading zero; each chosen index then adds one offset, which makes n + 1 in all.
  offsets.push(O(0));
  int64_t running = 0;

  auto plan = plan_take_chunks(*window, *indices, TAKE_CHUNK_SPAN_LIMIT);
  if (!plan) co_return pv::Err(std::move(plan).error());
  std::vector<Task<Result<TakeChunkRead>>> reads;
  reads.reserve(plan.value().size());
  for (auto& chunk : plan.value()) reads.push_back(read_take_chunk_task(d, window, std::move(chunk)));
  // Up to io_parallelism reads are in flight together. Their results must still come out in plan
  // order, because the loop below appends at the running end of both buffers.
  pv::runtime::Buffered<Result<TakeChunkRead>> stream(d.reader()->io_parallelism(), std::move(reads));
  while (auto next = co_await stream.next()) {
    if (!*next) co_return pv::Err(std::move(*next).error());
    auto appended = append_chunk_values(std::move(*next).value(), values, running, offsets);
    if (!appended) co_return pv::Err(std::move(appended).error());
  }

  col::Buffer offsets_buffer = offsets.into_buffer();
  std::optional<col::NullBuffer> nulls;
  // Taken from the result's own offsets rather than from the window, since chosen rows need not be
  // neighbours in the file. It has to happen before the offsets buffer is moved into the array
  // data.
  if (d.nullable()) nulls = validity_from_positions(offsets_buffer.typed<O>().subspan(0, n + 1)).nulls;
  auto data = col::ArrayData::try_new(d.result_type(), int64_t(n), std::move(nulls),
                                      {std::move(offsets_buffer), values.into_buffer()}, {});
  if (!data) co_return pv::Err(vexil_core::error_from_arrow_error(data.error()));
  co_return col::make_array(std::move(data).value());
}

template <class O>
Task<Result<uint64_t>> encode_task(ObjectWriter& writer, std::vector<col::ArrayRef> arrays) {
  size_t count = 0;
  for (const auto& a : arrays) count += size_t(a->len());
  std::vector<int64_t> table;
  table.reserve(count + 1);
  auto told = co_await object_writer::object_writer_tell(writer);
  if (!told) co_return pv::Err(std::move(told).error());
  // Positions in the table are absolute, so the writer's place before the first value byte is the
  // base of all of them.
  const int64_t p0 = int64_t(told.value());
  table.push_back(p0);
  int64_t last = p0;
  for (const auto& a : arrays) {
    // Offsets are read below as type O, so an array of the other width would be misread.
    if (a->type().offset_width() != int(sizeof(O)))
      co_return pv::Err(io_error("Binary encoder does not support " + a->type().to_string()));
    const auto& data = a->data();
    const size_t len = size_t(data.len());
    const O* o = data.values<O>(0);
    const uint8_t* bytes = data.buffer(1).data();
    if (o[len] > o[0]) {
      // The first offset need not be 0, as in a slice, so just the bytes between the first and
      // last offset are written. Offsets 7, 9, 9, 12 write 5 bytes.
      auto r = co_await write_all_bytes(writer, std::span<const uint8_t>(bytes + o[0], size_t(o[len] - o[0])));
      if (!r) co_return pv::Err(std::move(r).error());
    }
    // Rebases the array's offsets onto the end of the previous array. With `last` at 100, offsets
    // 7, 9, 9, 12 add 102, 102, 105, and the next array goes on from 105.
    for (size_t k = 1; k <= len; ++k) table.push_back(last + (int64_t(o[k]) - int64_t(o[0])));
    last = table.back();
  }
  // Asked after the values are written: this is the position a BinaryDecoder needs to find the
  // table.
  auto table_told = co_await object_writer::object_writer_tell(writer);
  if (!table_told) co_return pv::Err(std::move(table_told).error());
  const uint64_t table_position = table_told.value();
  auto r = co_await write_all_bytes(
      writer, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(table.data()), table.size() * sizeof(int64_t)));
  if (!r) co_return pv::Err(std::move(r).error());
  co_return table_position;
}

}  // namespace

Validity validity_from_positions(std::span<const int64_t> positions) { return validity_of(positions); }
Validity validity_from_positions(std::span<const int32_t> offsets) { return validity_of(offsets); }

Result<std::vector<TakeChunkPlan>> plan_take_chunks(const col::Int64Array& window, const col::UInt32Array& indices,
                                                    int64_t limit) {
  std::vector<TakeChunkPlan> plan;
  if (indices.len() == 0) return plan;
  // Makes the indices relative to the window, whose entry 0 belongs to the first index: 10, 11, 14
  // become 0, 1, 4.
  auto rebased_r = col::sub_scalar_checked_u32(indices, indices.value(0));
  if (!rebased_r) return pv::Err(vexil_core::error_from_arrow_error(rebased_r.error()));
  std::shared_ptr<const col::UInt32Array> rebased = std::move(rebased_r).value();
  auto c = rebased->values();
  auto w = window.values();
  // All indices are checked up front because the loop below uses them to address the window
  // directly.
  for (uint32_t k : c) {
    if (k >= w.size())
      return pv::Err(
          Error::internal(fmt::format("take index {} lies outside the positions window of {} entries", k, w.size())));
  }
  auto close = [&](size_t s, size_t e, bool contiguous) {
    plan.push_back(
        TakeChunkPlan{col::downcast<col::UInt32Array>(rebased->slice(int64_t(s), int64_t(e - s))), contiguous});
  };
  size_t s = 0;
  bool contiguous = true;
  for (size_t j = 1; j < c.size(); ++j) {
    // A consecutive index joins without a look at the limit, so a long run may span far more bytes
    // than that. The widening keeps the maximum 32-bit index plus one from wrapping to 0.
    if (c[j] == uint64_t(c[j - 1]) + 1) continue;
    // In 128 bits: stored positions may be anything.
    if (__int128(w[c[j]]) - __int128(w[c[s]]) > __int128(limit)) {
      close(s, j, contiguous);
      s = j;
      contiguous = true;
    } else {
      // One gap or repeat marks the whole chunk, whatever follows. With a limit of 100, values
      // starting 40 bytes apart and indices 0, 2, 4, index 2 joins at distance 80, while index 4
      // at 160 opens a new chunk.
      contiguous = false;
    }
  }
  // The last chunk is still open when the loop ends. It holds at least one index, as an empty list
  // returned earlier.
  close(s, c.size(), contiguous);
  return plan;
}

Result<std::vector<TakeGroup>> group_take_indices(const col::Int64Array& positions, const col::UInt32Array& indices,
                                                  int64_t threshold) {
  auto plan = PV_TRY(plan_take_chunks(positions, indices, threshold));
  std::vector<TakeGroup> groups;
  groups.reserve(plan.size());
  for (auto& chunk : plan) groups.push_back(TakeGroup{std::move(chunk.indices), chunk.is_contiguous});
  return groups;
}

Result<uint64_t> take_value_byte_total(const col::UInt32Array& indices, uint32_t first, const col::Int64Array& window) {
  // The loop reads the raw values, where a null slot would pass for a real index.
  if (indices.null_count() > 0) return pv::Err(Error::internal("take indices hold a null"));
  auto w = window.values();
  uint64_t total = 0;
  for (uint32_t i : indices.values()) {
    // For an index below `first` this wraps to a huge number, so the next line tests i < first
    // before it uses k.
    const uint64_t k = uint64_t(i) - first;
    if (i < first || k + 1 >= w.size())
      return pv::Err(Error::internal(fmt::format("take index {} lies outside the positions window", i)));
    int64_t len = 0;
    // Falling positions are refused before the length is cast to unsigned. For the window 100,
    // 102, 102, 105 with `first` 5, indices 5 and 7 give 2 + 3 = 5 bytes.
    if (w[k + 1] < w[k] || __builtin_sub_overflow(w[k + 1], w[k], &len) ||
        __builtin_add_overflow(total, uint64_t(len), &total))
      return pv::Err(arrow_error(fmt::format("invalid positions at row {}: {} then {}", i, w[k], w[k + 1])));
  }
  return total;
}

vexil_core::Status append_chunk_values(TakeChunkRead read, col::MutableBuffer& values, int64_t& running_offset,
                                     col::MutableBuffer& offsets) {
  const col::ArrayData& a = read.array->data();
  // The argument carries nothing but the offset type, chosen at the end of the function by the
  // width of the decoded array.
  auto append = [&](auto zero) -> vexil_core::Status {
    using O = decltype(zero);
    const O* off = a.values<O>(0);
    const uint8_t* bytes = a.buffer(1).data();
    const auto& chunk = *read.chunk.indices;
    // A contiguous chunk chooses all rows of its array, so the bytes go over in one copy and the
    // loop adds offsets alone. Otherwise the loop copies row by row, which skips unchosen rows and
    // copies repeated ones again.
    if (read.chunk.is_contiguous) values.extend_from_slice(bytes + off[0], size_t(off[a.len()] - off[0]));
    for (uint32_t c : chunk.values()) {
      const uint64_t r = uint64_t(c) - read.first;
      if (c < read.first || r >= uint64_t(a.len()))
        return pv::Err(Error::internal(fmt::format("take index {} lies outside its chunk", c)));
      const O len = off[r + 1] - off[r];
      if (!read.chunk.is_contiguous) values.extend_from_slice(bytes + off[r], size_t(len));
      // With offsets 0, 2, 2, 5, chosen rows 0 and 2 and a running offset of 10, the offsets 12
      // and 15 are appended.
      running_offset += int64_t(len);
      offsets.push(O(running_offset));
    }
    return {};
  };
  if (a.type().offset_width() == 4) return append(int32_t{0});
  return append(int64_t{0});
}

Result<BinaryDecoder> BinaryDecoder::for_type(const col::DataType& data_type, ReaderRef reader, uint64_t position,
                                              uint64_t length, bool nullable) {
  if (!is_variable_width(data_type)) return pv::Err(io_error("Unsupported binary type: " + data_type.to_string()));
  return BinaryDecoder(std::move(reader), position, length, nullable, data_type);
}

Task<Result<col::ArrayRef>> BinaryDecoder::get(RowRangeSelection selection) const {
  return get_selection(*this, std::move(selection));
}

Task<Result<col::ArrayRef>> BinaryDecoder::decode() const { return get_full(); }

Task<Result<col::ArrayRef>> BinaryDecoder::take(IndicesRef indices) const {
  // The result's offset width picks the instantiation, so that the offsets built there match the
  // result type.
  if (result_type_.offset_width() == 4) return take_task<int32_t>(*this, std::move(indices));
  return take_task<int64_t>(*this, std::move(indices));
}

Task<Result<col::ArrayRef>> BinaryDecoder::get_range(uint64_t start, uint64_t end) const {
  return range_task(*this, start, end);
}

Task<Result<col::ArrayRef>> BinaryDecoder::decode_range(std::shared_ptr<const col::Int64Array> window, uint64_t a,
                                                        uint64_t b) const {
  return decode_range_task(*this, std::move(window), a, b);
}

Task<Result<TakeChunkRead>> BinaryDecoder::read_take_chunk(std::shared_ptr<const col::Int64Array> window,
                                                           TakeChunkPlan chunk) const {
  return read_take_chunk_task(*this, std::move(window), std::move(chunk));
}

Task<Result<uint64_t>> VarBinaryEncoder::encode(std::vector<col::ArrayRef> arrays) {
  // The first array decides the type for the whole call. An empty list counts as the null type and
  // is therefore refused.
  const col::DataType type = arrays.empty() ? col::DataType::null() : arrays.front()->type();
  if (!is_variable_width(type)) {
    auto message = "Binary encoder does not support " + type.to_string();
    return
        [](std::string m) -> Task<Result<uint64_t>> { co_return pv::Err(io_error(std::move(m))); }(std::move(message));
  }
  // The task keeps a reference to the writer, which must outlive it; the arrays are moved in and
  // owned by the task.
  if (type.offset_width() == 4) return encode_task<int32_t>(*writer_, std::move(arrays));
  return encode_task<int64_t>(*writer_, std::move(arrays));
}

}  // namespace vexil_io::encodings::binary
