// Packed structs: a struct whose children all have a fixed byte width,
// stored as one column of rows with the children's bytes side by side (no
// header, no padding). Row r lies at [r*R, (r+1)*R) where R is the sum of
// the children's widths; child i at offset w0 + ... + w(i-1) in the row.
//
// 2.0 pages hold all rows of the page in one page buffer (PackedStruct);
// 2.1 mini-block pages hold the packed rows as plain fixed-width values
// (PackedStructFixedWidthMiniBlock).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vexil_encoding/encodings/physical/miniblock.h"
#include "vexil_encoding/encodings/physical/physical.h"

namespace vexil_encoding::encodings::physical {

class PackedStructEncoder final : public ArrayEncoder {
 public:
  explicit PackedStructEncoder(std::vector<ArrayEncoderPtr> inner_encoders)
      : inner_encoders_(std::move(inner_encoders)) {}
  void debug_fmt(pv::DebugWriter& w) const override;
  Result<EncodedArray> encode(DataBlock data, const col::DataType& data_type, uint32_t& buffer_index) const override;

 private:
  std::vector<ArrayEncoderPtr> inner_encoders_;
};

// The byte width of each child of a packed struct type: its fixed stride.
// No children, or a child without a whole-byte fixed width, is refused.
Result<std::vector<uint64_t>> packed_child_widths(const col::DataType& struct_type);

class PackedStructPageScheduler final : public PageScheduler {
 public:
  PackedStructPageScheduler(std::vector<PageSchedulerPtr> inner_schedulers, col::Fields fields,
                            std::vector<uint64_t> widths, uint64_t buffer_offset, uint64_t buffer_size)
      : inner_schedulers_(std::move(inner_schedulers)),
        fields_(std::move(fields)),
        widths_(std::move(widths)),
        buffer_offset_(buffer_offset),
        buffer_size_(buffer_size) {}
  void debug_fmt(pv::DebugWriter& w) const override;
  PageLoad schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoPtr& io,
                           uint64_t top_level_row) const override;
  uint64_t bytes_per_row() const;

 private:
  std::vector<PageSchedulerPtr> inner_schedulers_;  // kept for their descriptions; rows are read whole
  col::Fields fields_;
  std::vector<uint64_t> widths_;
  uint64_t buffer_offset_;
  uint64_t buffer_size_;
};

// The scheduler of a stored PackedStruct description for a struct type.
Result<PageSchedulerPtr> make_packed_struct_scheduler(std::vector<PageSchedulerPtr> inner_schedulers,
                                                      const col::DataType& type, uint64_t buffer_offset,
                                                      uint64_t buffer_size);

// Cuts fetched rows back into one block per child.
class PackedStructPageDecoder final : public PrimitivePageDecoder {
 public:
  PackedStructPageDecoder(pv::Bytes data, col::Fields fields, std::vector<uint64_t> widths);
  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override;
  uint64_t bytes_per_row() const { return bytes_per_row_; }

 private:
  pv::Bytes data_;
  col::Fields fields_;
  std::vector<uint64_t> widths_;
  uint64_t bytes_per_row_ = 0;
};

// ---------------------------------------------------------------------------
// The 2.1 mini-block form.

// Chunks of plain fixed-width values of whole bytes, cut as the value
// mini-block compressor cuts them.
Result<MiniBlockCompressed> chunk_fixed_width(data::FixedWidthDataBlock block);

class PackedStructFixedWidthMiniBlockEncoder final : public MiniBlockCompressor {
 public:
  void debug_fmt(pv::DebugWriter& w) const override { w.write("PackedStructFixedWidthMiniBlockEncoder"); }
  // A struct block of plain fixed-width children of whole bytes.
  Result<std::pair<MiniBlockCompressed, pb::ArrayEncoding>> compress(DataBlock block) const override;
};

class PackedStructFixedWidthMiniBlockDecompressor final : public MiniBlockDecompressor {
 public:
  // A description without `flat`, with another member than Flat, with a
  // width that is not a whole number of bytes, or whose children's widths
  // do not add up to it is refused.
  static Result<std::shared_ptr<const PackedStructFixedWidthMiniBlockDecompressor>> make(
      const pb::PackedStructFixedWidthMiniBlock& description);
  void debug_fmt(pv::DebugWriter& w) const override;
  // The `num_values` rows of one chunk as a struct block; a chunk shorter
  // than its rows is CorruptFile.
  Result<DataBlock> decompress(VexilBuffer chunk, uint64_t num_values) const override;
  const std::vector<uint32_t>& bits_per_values() const { return bits_per_values_; }

 private:
  std::vector<uint32_t> bits_per_values_;
  MiniBlockDecompressorPtr array_encoding_;  // the packed rows' value decompressor
};

}  // namespace vexil_encoding::encodings::physical
