// Plain pages: fixed-width values, booleans, fixed-size binary values and
// fixed-size lists, laid back to back with no header, length or validity.
#pragma once

#include <cstdint>
#include <vector>

#include "vexil_io/encodings/encoding.h"

namespace vexil_io::encodings::plain {

// Writes one page of `arrays` (the column's arrays in order, all of
// `data_type`) and returns the page's start position.
class PlainEncoder : public Encoder {
 public:
  PlainEncoder(ObjectWriter& writer, col::DataType data_type) : writer_(&writer), data_type_(std::move(data_type)) {}
  Task<Result<uint64_t>> encode(std::vector<col::ArrayRef> arrays) override;

 private:
  ObjectWriter* writer_;
  col::DataType data_type_;
};

// The page of `arrays` (not empty) under the encoder's data type; the result
// is the encoder's.
Task<Result<uint64_t>> plain_encoder_encode(PlainEncoder& encoder, std::vector<col::ArrayRef> arrays);

// The writer's position, then the page of `arrays` when there are any (the
// first array's type is the column's).
Task<Result<uint64_t>> plain_encoder_write(ObjectWriter& writer, std::vector<col::ArrayRef> arrays);
// The same, under its other name.
inline Task<Result<uint64_t>> write_plain_page(ObjectWriter& writer, std::vector<col::ArrayRef> arrays) {
  return plain_encoder_write(writer, std::move(arrays));
}

// Reads a plain page: `length` values of `data_type` starting at byte
// `position` of the object. Nulls are not stored: decoded arrays have none.
class PlainDecoder : public Decoder {
 public:
  PlainDecoder(ReaderRef reader, col::DataType data_type, uint64_t position, uint64_t length)
      : reader_(std::move(reader)), data_type_(std::move(data_type)), position_(position), length_(length) {}

  // Rows [start, end); empty without I/O when start >= end.
  Task<Result<col::ArrayRef>> get_range(uint64_t start, uint64_t end) const;
  Task<Result<col::ArrayRef>> get(uint64_t start, uint64_t end) const { return get_range(start, end); }
  Task<Result<col::ArrayRef>> get(RowRangeSelection selection) const override;
  Task<Result<col::ArrayRef>> decode() const override;
  Task<Result<col::ArrayRef>> take(IndicesRef indices) const override;

  const ReaderRef& reader() const { return reader_; }
  const col::DataType& data_type() const { return data_type_; }
  uint64_t position() const { return position_; }
  uint64_t length() const { return length_; }

 private:
  ReaderRef reader_;
  col::DataType data_type_;
  uint64_t position_;
  uint64_t length_;
};

// Turns fetched page bytes into an array of `len` values starting at
// `offset` within them (a bit offset for booleans).
Result<col::ArrayRef> array_from_page_bytes(const col::DataType& data_type, pv::Bytes bytes, uint64_t len,
                                            uint64_t offset);

// Chunks of a take: [begin, end) positions of the index list, each served by
// one range read. Exposed for the tests of the grouping rule.
struct IndexRun {
  size_t begin = 0;
  size_t end = 0;
  friend bool operator==(const IndexRun&, const IndexRun&) = default;
};
std::vector<IndexRun> plain_take_runs(const col::DataType& data_type, std::span<const uint32_t> indices,
                                      size_t block_size);

}  // namespace vexil_io::encodings::plain
