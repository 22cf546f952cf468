// Binary pages: the value bytes of every row back to back, followed by a
// table of length + 1 absolute file positions (signed 64-bit little-endian).
// Row i is the bytes [positions[i], positions[i + 1]). In a nullable column a
// row of zero bytes reads back as null.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vexil_io/encodings/encoding.h"

namespace vexil_io::encodings::binary {

// How far (in file bytes) a value may start after its chunk's first value
// and still share the chunk's read across a gap.
inline constexpr int64_t TAKE_CHUNK_SPAN_LIMIT = 65536;

// Writes Utf8, Binary, LargeUtf8 or LargeBinary arrays as one binary page
// and returns the position of its positions table.
class VarBinaryEncoder : public Encoder {
 public:
  explicit VarBinaryEncoder(ObjectWriter& writer) : writer_(&writer) {}
  Task<Result<uint64_t>> encode(std::vector<col::ArrayRef> arrays) override;

 private:
  ObjectWriter* writer_;
};

// One read of a take: window indices (a slice of the rebased index list).
struct TakeChunkPlan {
  IndicesRef indices;
  bool is_contiguous = true;
};

// Groups the take's indices into chunks: a run of consecutive indices stays
// in one chunk; a gap or a repeat joins the chunk while its value starts at
// most `limit` bytes after the chunk's first value. `window[k]` is the start
// of the value of rebased index k.
Result<std::vector<TakeChunkPlan>> plan_take_chunks(const col::Int64Array& window, const col::UInt32Array& indices,
                                                    int64_t limit);

// The same grouping as the writer-side readers name it.
struct TakeGroup {
  IndicesRef indices;
  bool contiguous = true;
};
Result<std::vector<TakeGroup>> group_take_indices(const col::Int64Array& positions, const col::UInt32Array& indices,
                                                  int64_t threshold);

// The sum of the value lengths the indices choose (repeats counted each time).
Result<uint64_t> take_value_byte_total(const col::UInt32Array& indices, uint32_t first, const col::Int64Array& window);

// Validity of m - 1 rows from m positions or offsets: a row is null when
// its two bounds are equal. No bitmap when nothing is null.
struct Validity {
  size_t null_count = 0;
  std::optional<col::NullBuffer> nulls;
};
Validity validity_from_positions(std::span<const int64_t> positions);
Validity validity_from_positions(std::span<const int32_t> offsets);

class BinaryDecoder;

// The rows of one take chunk: `array` holds window rows [first, last + 1).
struct TakeChunkRead {
  col::ArrayRef array;
  TakeChunkPlan chunk;
  uint32_t first = 0;
};

// Reads a binary page of `length` rows whose positions table starts at
// `position`, producing arrays of `result_type` (Binary, LargeBinary, Utf8
// or LargeUtf8).
class BinaryDecoder : public Decoder {
 public:
  BinaryDecoder(ReaderRef reader, uint64_t position, uint64_t length, bool nullable, col::DataType result_type)
      : reader_(std::move(reader)),
        position_(position),
        length_(length),
        nullable_(nullable),
        result_type_(std::move(result_type)) {}
  // A decoder for a column of `data_type`; other types than the four
  // variable-width ones are refused ("Unsupported binary type: ...").
  static Result<BinaryDecoder> for_type(const col::DataType& data_type, ReaderRef reader, uint64_t position,
                                        uint64_t length, bool nullable);

  Task<Result<col::ArrayRef>> get(RowRangeSelection selection) const override;
  Task<Result<col::ArrayRef>> decode() const override;
  Task<Result<col::ArrayRef>> take(IndicesRef indices) const override;
  // Rows [start, end).
  Task<Result<col::ArrayRef>> get_range(uint64_t start, uint64_t end) const;
  Task<Result<col::ArrayRef>> get(uint64_t start, uint64_t end) const { return get_range(start, end); }
  Task<Result<col::ArrayRef>> get_full() const { return get_range(0, length_); }
  Task<Result<col::ArrayRef>> get_prefix(uint64_t end) const { return get_range(0, end); }
  Task<Result<col::ArrayRef>> get_suffix(uint64_t start) const { return get_range(start, length_); }

  // Window rows [a, b) of a positions window (window entry k bounds row k).
  Task<Result<col::ArrayRef>> decode_range(std::shared_ptr<const col::Int64Array> window, uint64_t a, uint64_t b) const;
  Task<Result<TakeChunkRead>> read_take_chunk(std::shared_ptr<const col::Int64Array> window, TakeChunkPlan chunk) const;

  const ReaderRef& reader() const { return reader_; }
  uint64_t position() const { return position_; }
  uint64_t length() const { return length_; }
  bool nullable() const { return nullable_; }
  const col::DataType& result_type() const { return result_type_; }

 private:
  ReaderRef reader_;
  uint64_t position_;
  uint64_t length_;
  bool nullable_;
  col::DataType result_type_;
};

// Appends one chunk's chosen rows to a take's buffers: the value bytes (in
// one copy for a contiguous chunk), and one running offset per index.
vexil_core::Status append_chunk_values(TakeChunkRead read, col::MutableBuffer& values, int64_t& running_offset,
                                       col::MutableBuffer& offsets);

}  // namespace vexil_io::encodings::binary
