// Physical page encodings of 2.0 files: the array encoders that write a
// page's buffers and the page schedulers and decoders that read them back.
//
//   value            fixed-width values as they lie in memory (Flat)
//   bitmap           1-bit values (Flat of 1 bit), e.g. validity
//   bitpacked        read side of plain bit-packed pages (Bitpacked)
//   basic            the null layer around another encoding (Nullable)
//   fixed_size_list  lists of `dimension` items (FixedSizeList)
//   fixed_size_binary strings of one common width (FixedSizeBinary)
//   binary           variable-width values: indices then bytes (Binary)
//   dictionary       u8 keys over a page dictionary (Dictionary)
//   block_compress   whole-buffer compression ("none", "zstd")
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "pv/columnar/array.h"
#include "vexil_encoding/decoder.h"
#include "vexil_encoding/encoder.h"

namespace vexil_encoding::encodings::physical {

namespace col = pv::columnar;
namespace pb = ::pb::vexil::encodings;

// The trace line of a page's read request: "Scheduling I/O for {n} ranges
// spread across byte range {first}..{last}" ("across" alone for bitmaps).
void trace_page_reads(std::string_view target, std::span<const io::ByteRange> reads, bool spread = true);
using buffer::VexilBuffer;
using data::DataBlock;
using decoder::LoadingPageDecoder;
using decoder::PageDecoderPtr;
using decoder::PageLoad;
using decoder::PageScheduler;
using decoder::PageSchedulerPtr;
using decoder::PrimitivePageDecoder;
using decoder::RowRange;
using encoder::ArrayEncoder;
using encoder::ArrayEncoderPtr;
using encoder::EncodedArray;
using vexil_core::Result;
using vexil_core::Status;

// ---------------------------------------------------------------------------
// Block compression.

enum class CompressionScheme : uint8_t { None, Zstd };

struct CompressionConfig {
  CompressionScheme scheme = CompressionScheme::None;
  std::optional<int32_t> level;
  void debug_fmt(pv::DebugWriter& w) const;
  friend bool operator==(const CompressionConfig&, const CompressionConfig&) = default;
};

// "none" or "zstd", exactly; anything else is InvalidInput "Unknown compression scheme: {}".
Result<CompressionScheme> parse_compression_scheme(std::string_view text);
std::string_view compression_scheme_name(CompressionScheme s);
// A signed 32-bit decimal (optional sign, digits only), or none.
std::optional<int32_t> parse_compression_level(std::string_view text);

class BufferCompressor {
 public:
  virtual ~BufferCompressor() = default;
  virtual void debug_fmt(pv::DebugWriter& w) const = 0;
  // Both append to `out`.
  virtual Status compress(std::span<const uint8_t> input, std::vector<uint8_t>& out) const = 0;
  virtual Status decompress(std::span<const uint8_t> input, std::vector<uint8_t>& out) const = 0;
};

class NoopBufferCompressor final : public BufferCompressor {
 public:
  void debug_fmt(pv::DebugWriter& w) const override { w.write("NoopBufferCompressor"); }
  Status compress(std::span<const uint8_t> input, std::vector<uint8_t>& out) const override;
  Status decompress(std::span<const uint8_t> input, std::vector<uint8_t>& out) const override;
};

class ZstdBufferCompressor final : public BufferCompressor {
 public:
  explicit ZstdBufferCompressor(int32_t level) : compression_level_(level) {}
  void debug_fmt(pv::DebugWriter& w) const override;
  Status compress(std::span<const uint8_t> input, std::vector<uint8_t>& out) const override;
  Status decompress(std::span<const uint8_t> input, std::vector<uint8_t>& out) const override;

 private:
  int32_t compression_level_;
};

std::unique_ptr<BufferCompressor> create_buffer_compressor(const CompressionConfig& config);

// ---------------------------------------------------------------------------
// Encoders.

class ValueEncoder final : public ArrayEncoder {
 public:
  void debug_fmt(pv::DebugWriter& w) const override { w.write("ValueEncoder"); }
  Result<EncodedArray> encode(DataBlock data, const col::DataType& data_type, uint32_t& buffer_index) const override;
};

class BasicEncoder final : public ArrayEncoder {
 public:
  explicit BasicEncoder(ArrayEncoderPtr values_encoder) : values_encoder_(std::move(values_encoder)) {}
  void debug_fmt(pv::DebugWriter& w) const override;
  Result<EncodedArray> encode(DataBlock data, const col::DataType& data_type, uint32_t& buffer_index) const override;

 private:
  ArrayEncoderPtr values_encoder_;
};

class FslEncoder final : public ArrayEncoder {
 public:
  FslEncoder(ArrayEncoderPtr items_encoder, uint32_t dimension)
      : items_encoder_(std::move(items_encoder)), dimension_(dimension) {}
  void debug_fmt(pv::DebugWriter& w) const override;
  Result<EncodedArray> encode(DataBlock data, const col::DataType& data_type, uint32_t& buffer_index) const override;

 private:
  ArrayEncoderPtr items_encoder_;
  uint32_t dimension_;
};

class FixedSizeBinaryEncoder final : public ArrayEncoder {
 public:
  FixedSizeBinaryEncoder(ArrayEncoderPtr bytes_encoder, uint64_t byte_width)
      : bytes_encoder_(std::move(bytes_encoder)), byte_width_(byte_width) {}
  void debug_fmt(pv::DebugWriter& w) const override;
  Result<EncodedArray> encode(DataBlock data, const col::DataType& data_type, uint32_t& buffer_index) const override;

 private:
  ArrayEncoderPtr bytes_encoder_;
  uint64_t byte_width_;
};

class BinaryEncoder final : public ArrayEncoder {
 public:
  BinaryEncoder(ArrayEncoderPtr indices_encoder, std::optional<CompressionConfig> compression_config,
                std::shared_ptr<const BufferCompressor> buffer_compressor)
      : indices_encoder_(std::move(indices_encoder)),
        compression_config_(compression_config),
        buffer_compressor_(std::move(buffer_compressor)) {}
  void debug_fmt(pv::DebugWriter& w) const override;
  Result<EncodedArray> encode(DataBlock data, const col::DataType& data_type, uint32_t& buffer_index) const override;
  const std::optional<CompressionConfig>& compression_config() const { return compression_config_; }

 private:
  ArrayEncoderPtr indices_encoder_;
  std::optional<CompressionConfig> compression_config_;
  std::shared_ptr<const BufferCompressor> buffer_compressor_;
};

// Plain strings as u8 keys (0 = null, k = entry k - 1) over at most 255
// entries; a page that holds more distinct strings is written by `fallback`.
class DictionaryEncoder final : public ArrayEncoder {
 public:
  DictionaryEncoder(ArrayEncoderPtr indices_encoder, ArrayEncoderPtr items_encoder, ArrayEncoderPtr fallback)
      : indices_encoder_(std::move(indices_encoder)),
        items_encoder_(std::move(items_encoder)),
        fallback_(std::move(fallback)) {}
  void debug_fmt(pv::DebugWriter& w) const override;
  Result<EncodedArray> encode(DataBlock data, const col::DataType& data_type, uint32_t& buffer_index) const override;

 private:
  ArrayEncoderPtr indices_encoder_;
  ArrayEncoderPtr items_encoder_;
  ArrayEncoderPtr fallback_;
};

inline constexpr size_t kMaxDictionaryEntries = 255;

// Arrow dictionary arrays: their keys and values as stored.
class AlreadyDictionaryEncoder final : public ArrayEncoder {
 public:
  AlreadyDictionaryEncoder(ArrayEncoderPtr indices_encoder, ArrayEncoderPtr items_encoder)
      : indices_encoder_(std::move(indices_encoder)), items_encoder_(std::move(items_encoder)) {}
  void debug_fmt(pv::DebugWriter& w) const override;
  Result<EncodedArray> encode(DataBlock data, const col::DataType& data_type, uint32_t& buffer_index) const override;

 private:
  ArrayEncoderPtr indices_encoder_;
  ArrayEncoderPtr items_encoder_;
};

// ---------------------------------------------------------------------------
// Page schedulers.

class ValuePageScheduler final : public PageScheduler {
 public:
  ValuePageScheduler(uint64_t bytes_per_value, uint64_t buffer_offset, uint64_t buffer_size,
                     CompressionConfig compression_config)
      : bytes_per_value_(bytes_per_value),
        buffer_offset_(buffer_offset),
        buffer_size_(buffer_size),
        compression_config_(compression_config) {}
  void debug_fmt(pv::DebugWriter& w) const override;
  PageLoad schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoPtr& io,
                           uint64_t top_level_row) const override;

 private:
  uint64_t bytes_per_value_;
  uint64_t buffer_offset_;
  uint64_t buffer_size_;
  CompressionConfig compression_config_;
};

class DenseBitmapScheduler final : public PageScheduler {
 public:
  DenseBitmapScheduler(uint64_t buffer_offset, uint64_t buffer_size)
      : buffer_offset_(buffer_offset), buffer_size_(buffer_size) {}
  void debug_fmt(pv::DebugWriter& w) const override;
  PageLoad schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoPtr& io,
                           uint64_t top_level_row) const override;

 private:
  uint64_t buffer_offset_;
  uint64_t buffer_size_;
};

// Plain LSB-first bit streams of `bits_per_value` bits, sign-extended when
// `signed` to values of `uncompressed_bits_per_value` bits.
class BitpackedScheduler final : public PageScheduler {
 public:
  BitpackedScheduler(uint64_t bits_per_value, uint64_t uncompressed_bits_per_value, uint64_t buffer_offset,
                     uint64_t buffer_size, bool is_signed)
      : bits_per_value_(bits_per_value),
        uncompressed_bits_per_value_(uncompressed_bits_per_value),
        buffer_offset_(buffer_offset),
        buffer_size_(buffer_size),
        signed_(is_signed) {}
  void debug_fmt(pv::DebugWriter& w) const override;
  PageLoad schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoPtr& io,
                           uint64_t top_level_row) const override;

 private:
  uint64_t bits_per_value_;
  uint64_t uncompressed_bits_per_value_;
  uint64_t buffer_offset_;
  uint64_t buffer_size_;
  bool signed_;
};

enum class BasicMode : uint8_t { None, Some, All };

class BasicPageScheduler final : public PageScheduler {
 public:
  // None: `values` only; Some: `validity` and `values`; All: neither.
  BasicPageScheduler(BasicMode mode, PageSchedulerPtr validity, PageSchedulerPtr values)
      : mode_(mode), validity_(std::move(validity)), values_(std::move(values)) {}
  void debug_fmt(pv::DebugWriter& w) const override;
  PageLoad schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoPtr& io,
                           uint64_t top_level_row) const override;

 private:
  BasicMode mode_;
  PageSchedulerPtr validity_;
  PageSchedulerPtr values_;
};

// Values under a layer that holds no nulls, the layer and its values one
// object: the page kind of most fixed-width columns. Described as the
// layer over its values is.
class NoNullValuesScheduler final : public PageScheduler {
 public:
  explicit NoNullValuesScheduler(ValuePageScheduler values) : values_(std::move(values)) {}
  void debug_fmt(pv::DebugWriter& w) const override;
  PageLoad schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoPtr& io,
                           uint64_t top_level_row) const override {
    return values_.schedule_ranges(ranges, io, top_level_row);
  }

 private:
  ValuePageScheduler values_;
};

class FixedListScheduler final : public PageScheduler {
 public:
  FixedListScheduler(PageSchedulerPtr items_scheduler, uint32_t dimension)
      : items_scheduler_(std::move(items_scheduler)), dimension_(dimension) {}
  void debug_fmt(pv::DebugWriter& w) const override;
  PageLoad schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoPtr& io,
                           uint64_t top_level_row) const override;

 private:
  PageSchedulerPtr items_scheduler_;
  uint32_t dimension_;
};

class FixedSizeBinaryPageScheduler final : public PageScheduler {
 public:
  FixedSizeBinaryPageScheduler(PageSchedulerPtr bytes_scheduler, uint32_t byte_width, uint32_t bytes_per_offset)
      : bytes_scheduler_(std::move(bytes_scheduler)), byte_width_(byte_width), bytes_per_offset_(bytes_per_offset) {}
  void debug_fmt(pv::DebugWriter& w) const override;
  PageLoad schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoPtr& io,
                           uint64_t top_level_row) const override;

 private:
  PageSchedulerPtr bytes_scheduler_;
  uint32_t byte_width_;
  uint32_t bytes_per_offset_;
};

class BinaryPageScheduler final : public PageScheduler, public std::enable_shared_from_this<BinaryPageScheduler> {
 public:
  BinaryPageScheduler(PageSchedulerPtr indices_scheduler, PageSchedulerPtr bytes_scheduler, uint32_t offset_bits,
                      uint64_t null_adjustment)
      : indices_scheduler_(std::move(indices_scheduler)),
        bytes_scheduler_(std::move(bytes_scheduler)),
        offset_bits_(offset_bits),
        null_adjustment_(null_adjustment) {}
  void debug_fmt(pv::DebugWriter& w) const override;
  PageLoad schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoPtr& io,
                           uint64_t top_level_row) const override;

  PageSchedulerPtr indices_scheduler_;
  PageSchedulerPtr bytes_scheduler_;
  uint32_t offset_bits_;  // 32 or 64
  uint64_t null_adjustment_;
};

// The normalised offsets of the requested rows of a binary page.
struct DecodedIndices {
  std::vector<uint64_t> offsets{0};  // requested rows + 1 entries
  std::vector<bool> validity;
  std::vector<RowRange> byte_ranges;  // of the bytes page, in request order
};
// From the indices fetched for `ranges` (a range starting past row 0 also
// fetched the index of the row before it). Decreasing valid positions or
// fewer indices than the ranges need are a corrupt page.
Result<DecodedIndices> normalize_binary_indices(const std::vector<RowRange>& ranges, std::span<const uint64_t> fetched,
                                                uint64_t null_adjustment);

class DictionaryPageScheduler final : public PageScheduler {
 public:
  DictionaryPageScheduler(PageSchedulerPtr indices_scheduler, PageSchedulerPtr items_scheduler,
                          uint32_t num_dictionary_items, bool should_decode_dict, col::DataType data_type)
      : indices_scheduler_(std::move(indices_scheduler)),
        items_scheduler_(std::move(items_scheduler)),
        num_dictionary_items_(num_dictionary_items),
        should_decode_dict_(should_decode_dict),
        data_type_(std::move(data_type)) {}
  void debug_fmt(pv::DebugWriter& w) const override;
  PageLoad schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoPtr& io,
                           uint64_t top_level_row) const override;

 private:
  PageSchedulerPtr indices_scheduler_;
  PageSchedulerPtr items_scheduler_;
  uint32_t num_dictionary_items_;
  bool should_decode_dict_;
  col::DataType data_type_;  // the column's type
};

// ---------------------------------------------------------------------------
// Selection.

// The (position, size) tables a page description's buffers index, seen
// where the column's description keeps them.
struct PageBufferLocations {
  std::span<const std::pair<uint64_t, uint64_t>> page;
  std::span<const std::pair<uint64_t, uint64_t>> column;
  std::span<const std::pair<uint64_t, uint64_t>> file;
};

// (position, size) of a stored buffer reference; a type above 2 or an index
// outside its table is a corrupt description.
Result<std::pair<uint64_t, uint64_t>> locate_buffer(const std::optional<pb::Buffer>& buffer,
                                                    const PageBufferLocations& locations);

// The page scheduler of a stored 2.0 page description.
Result<PageSchedulerPtr> scheduler_for_encoding(const pb::ArrayEncoding& encoding, const PageBufferLocations& locations,
                                                const col::DataType& data_type);

// The scheduler of one stored page, held where the page is described: in
// place for fixed-width values stored as they are (alone or under a layer
// without nulls), the pages a column of one plain type is made of, and on
// the heap for every other kind. A column of a wide table so costs no
// allocation for its page schedulers.
class PageSchedulerSlot {
 public:
  bool empty() const { return held_.index() == 0; }
  // The scheduler built, null while empty. It lives as long as the slot.
  const PageScheduler* get() const;
  // Builds the scheduler of a stored page description, with the checks and
  // refusals of `scheduler_for_encoding`; the slot is unchanged on error.
  Status build(const pb::ArrayEncoding& encoding, const PageBufferLocations& locations, const col::DataType& data_type);

 private:
  std::variant<std::monostate, ValuePageScheduler, NoNullValuesScheduler, PageSchedulerPtr> held_;
};

// Decodes all rows of a page decoder into one block (helper of the
// schedulers that read a nested page whole).
Result<DataBlock> decode_all(const PrimitivePageDecoder& decoder, uint64_t num_rows);

}  // namespace vexil_encoding::encodings::physical
