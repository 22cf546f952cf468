// 2.0 pages of non-negative integers bit-packed at one width per page, in
// chunks of 1024 values laid out for the FastLanes kernels; any set of row
// ranges reads only the chunks that hold them.
#pragma once

#include <cstdint>
#include <vector>

#include "vexil_encoding/encodings/physical/physical.h"

namespace vexil_encoding::encodings::physical {

// The width every non-null value of `arrays` (one integer type) fits in; 1 at least.
Result<uint64_t> page_bit_width(const std::vector<col::ArrayRef>& arrays);

class BitpackedForNonNegArrayEncoder final : public ArrayEncoder {
 public:
  BitpackedForNonNegArrayEncoder(uint64_t compressed_bit_width, col::DataType original_data_type)
      : compressed_bit_width_(compressed_bit_width), original_data_type_(std::move(original_data_type)) {}
  void debug_fmt(pv::DebugWriter& w) const override;
  Result<EncodedArray> encode(DataBlock data, const col::DataType& data_type, uint32_t& buffer_index) const override;

 private:
  uint64_t compressed_bit_width_;
  col::DataType original_data_type_;
};

class BitpackedForNonNegScheduler final : public PageScheduler {
 public:
  BitpackedForNonNegScheduler(uint64_t compressed_bit_width, uint64_t uncompressed_bits_per_value,
                              uint64_t buffer_offset, uint64_t buffer_size)
      : compressed_bit_width_(compressed_bit_width),
        uncompressed_bits_per_value_(uncompressed_bits_per_value),
        buffer_offset_(buffer_offset),
        buffer_size_(buffer_size) {}
  void debug_fmt(pv::DebugWriter& w) const override;
  PageLoad schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoPtr& io,
                           uint64_t top_level_row) const override;
  // The byte ranges a read of `ranges` fetches and the ranges of each.
  std::vector<std::pair<io::ByteRange, std::vector<RowRange>>> plan(const std::vector<RowRange>& ranges) const;

 private:
  uint64_t compressed_bit_width_;
  uint64_t uncompressed_bits_per_value_;
  uint64_t buffer_offset_;
  uint64_t buffer_size_;
};

}  // namespace vexil_encoding::encodings::physical
