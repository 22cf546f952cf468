// Compressors and decompressors of 2.1 pages.
//
// A 2.1 page lays its values out in one of three ways, and each way has its
// compressor interface:
//   MiniBlockCompressor   values cut into small chunks (at most
//                         kMaxMiniBlockBytes of values each, a power of two
//                         values per chunk but the last), each decodable alone
//   PerValueCompressor    every value on its own (full-zip pages)
//   BlockCompressor       a whole block as one buffer (levels, dictionaries)
// Each compressor returns the `ArrayEncoding` that names its decompressor;
// the decompressor strategy turns a stored description back into one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "proto/encodings.pv.h"
#include "pv/base/debug.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_core/error.h"
#include "vexil_encoding/buffer.h"
#include "vexil_encoding/data.h"
#include "vexil_encoding/version.h"

namespace vexil_encoding::encodings::physical {

namespace pb = ::pb::vexil::encodings;
using buffer::VexilBuffer;
using data::DataBlock;
using vexil_core::Result;
using vexil_core::Status;
using vexil_core::datatypes::Field;

// Largest number of value bytes a mini-block compressor puts in a chunk of
// more than one value (a chunk must fit a 16 KiB page chunk with its levels).
inline constexpr uint64_t kMaxMiniBlockBytes = 8186;
// Largest value a chunk of one value holds (a 16 KiB page chunk less its
// header and the levels of one value).
inline constexpr uint64_t kMaxSingleValueBytes = 16368;
// Largest number of values in a chunk.
inline constexpr uint64_t kMaxMiniBlockValues = 4096;

struct MiniBlockChunk {
  uint16_t num_bytes = 0;      // bytes of the chunk in MiniBlockCompressed::data
  uint8_t log_num_values = 0;  // 2^log values; 0 for the last chunk (the rest)
  void debug_fmt(pv::DebugWriter& w) const;
  friend bool operator==(const MiniBlockChunk&, const MiniBlockChunk&) = default;
};

struct MiniBlockCompressed {
  VexilBuffer data;  // the chunks back to back
  std::vector<MiniBlockChunk> chunks;
  uint64_t num_values = 0;
};

// Values of chunk `index` of `num_chunks` holding `num_values` in all, given
// the values of the chunks before it.
inline uint64_t chunk_num_values(const MiniBlockChunk& c, bool last, uint64_t num_values, uint64_t values_before) {
  return last ? num_values - values_before : (uint64_t{1} << c.log_num_values);
}

class MiniBlockCompressor {
 public:
  virtual ~MiniBlockCompressor() = default;
  virtual void debug_fmt(pv::DebugWriter& w) const = 0;
  virtual Result<std::pair<MiniBlockCompressed, pb::ArrayEncoding>> compress(DataBlock block) const = 0;
};

class PerValueCompressor {
 public:
  virtual ~PerValueCompressor() = default;
  virtual void debug_fmt(pv::DebugWriter& w) const = 0;
  // A FixedWidth block (each value one fixed-size slot) or a VariableWidth one.
  virtual Result<std::pair<DataBlock, pb::ArrayEncoding>> compress(DataBlock block) const = 0;
};

class BlockCompressor {
 public:
  virtual ~BlockCompressor() = default;
  virtual void debug_fmt(pv::DebugWriter& w) const = 0;
  virtual Result<VexilBuffer> compress(DataBlock block) const = 0;
};

class MiniBlockDecompressor {
 public:
  virtual ~MiniBlockDecompressor() = default;
  virtual void debug_fmt(pv::DebugWriter& w) const = 0;
  // One chunk's bytes, exactly as stored, holding `num_values` values.
  virtual Result<DataBlock> decompress(VexilBuffer chunk, uint64_t num_values) const = 0;
  // Bytes per value of decompressors that can write the values of a chunk
  // straight into a caller's buffer (fixed-width values of whole bytes);
  // none for the others.
  virtual std::optional<uint64_t> fixed_value_bytes() const { return std::nullopt; }
  // Writes values [from, to) of a chunk of `num_values` values to `out`,
  // (to - from) * fixed_value_bytes() bytes. Only for decompressors with a
  // fixed_value_bytes().
  virtual Status decompress_into(const VexilBuffer& chunk, uint64_t num_values, uint64_t from, uint64_t to,
                                 uint8_t* out) const;
};

class FixedPerValueDecompressor {
 public:
  virtual ~FixedPerValueDecompressor() = default;
  virtual void debug_fmt(pv::DebugWriter& w) const = 0;
  // `num_values` consecutive values of bits_per_value() bits each.
  virtual Result<DataBlock> decompress(VexilBuffer data, uint64_t num_values) const = 0;
  virtual uint64_t bits_per_value() const = 0;
};

class BlockDecompressor {
 public:
  virtual ~BlockDecompressor() = default;
  virtual void debug_fmt(pv::DebugWriter& w) const = 0;
  virtual Result<DataBlock> decompress(VexilBuffer data) const = 0;
};

using MiniBlockCompressorPtr = std::unique_ptr<const MiniBlockCompressor>;
using PerValueCompressorPtr = std::unique_ptr<const PerValueCompressor>;
using BlockCompressorPtr = std::unique_ptr<const BlockCompressor>;
using MiniBlockDecompressorPtr = std::shared_ptr<const MiniBlockDecompressor>;
using FixedPerValueDecompressorPtr = std::shared_ptr<const FixedPerValueDecompressor>;
using BlockDecompressorPtr = std::shared_ptr<const BlockDecompressor>;

// Chooses the compressors of a 2.1 page from its block's kind and statistics.
class CompressionStrategy {
 public:
  virtual ~CompressionStrategy() = default;
  virtual void debug_fmt(pv::DebugWriter& w) const = 0;
  virtual Result<std::pair<BlockCompressorPtr, pb::ArrayEncoding>> create_block_compressor(
      const Field& field, const DataBlock& block) const = 0;
  virtual Result<PerValueCompressorPtr> create_per_value_compressor(const Field& field,
                                                                    const DataBlock& block) const = 0;
  virtual Result<MiniBlockCompressorPtr> create_miniblock_compressor(const Field& field,
                                                                     const DataBlock& block) const = 0;
};
using CompressionStrategyPtr = std::shared_ptr<const CompressionStrategy>;

// Builds the decompressor a stored description names.
class DecompressorStrategy {
 public:
  virtual ~DecompressorStrategy() = default;
  virtual void debug_fmt(pv::DebugWriter& w) const = 0;
  virtual Result<MiniBlockDecompressorPtr> create_miniblock_decompressor(const pb::ArrayEncoding& e) const = 0;
  virtual Result<FixedPerValueDecompressorPtr> create_fixed_per_value_decompressor(
      const pb::ArrayEncoding& e) const = 0;
  virtual Result<BlockDecompressorPtr> create_block_decompressor(const pb::ArrayEncoding& e) const = 0;
};
using DecompressorStrategyPtr = std::shared_ptr<const DecompressorStrategy>;

// The strategies of this library.
// The description of variable-width full-zip values (each stored behind its
// length of `bits_per_offset` bits), and the length width such a
// description names (none for any other description).
pb::ArrayEncoding variable_per_value_encoding(uint64_t bits_per_offset);
std::optional<uint64_t> variable_per_value_offset_bits(const pb::ArrayEncoding& e);

CompressionStrategyPtr core_compression_strategy(version::VexilFileVersion version = version::VexilFileVersion::V2_0);
DecompressorStrategyPtr core_decompressor_strategy();
// `strategy` for the full-zip pages of a column whose rows are `row_bits`
// wide: a fixed-size-list description whose items give the width of one
// item (as earlier builds wrote them) reads rows of `row_bits`, and one
// that gives neither width is a corrupt page.
DecompressorStrategyPtr decompressor_strategy_for_rows(DecompressorStrategyPtr strategy, uint64_t row_bits);

}  // namespace vexil_encoding::encodings::physical
