// The compressors of 2.1 pages and the strategies that choose them:
// plain values, constants, fixed-size lists, variable-width chunks and
// blocks, FSST over variable-width chunks, bit-packed chunks.
#include "vexil_encoding/encodings/physical/miniblock.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "fsst/fsst.h"
#include "vexil_encoding/compression_algo/fastlanes.h"
#include "vexil_encoding/encodings/physical/fsst.h"
#include "vexil_encoding/encodings/physical/packed_struct.h"
#include "vexil_encoding/errors.h"
#include "vexil_encoding/format.h"
#include "vexil_encoding/statistics.h"
#include "vexil_encoding/version.h"

namespace vexil_encoding::encodings::physical {

using data::FixedWidthDataBlock;
using data::VariableWidthBlock;
using statistics::Stat;
using vexil_core::Error;
using vexil_core::Status;

// The default for decompressors that cannot write plain values to a caller's memory, such as the
// variable-width ones below. ValueDecompressor and BitpackMiniBlockDecompressor override it,
// together with fixed_value_bytes, which tells whether values have a whole number of bytes.
Status MiniBlockDecompressor::decompress_into(const VexilBuffer&, uint64_t, uint64_t, uint64_t, uint8_t*) const {
  return pv::Err(Error::internal("this mini-block decompressor writes no values into a buffer"));
}

void MiniBlockChunk::debug_fmt(pv::DebugWriter& w) const {
  w.record("MiniBlockChunk").field("num_bytes", num_bytes).field("log_num_values", log_num_values).finish();
}

namespace {

// Plain values in the page's buffer 0, uncompressed.
pb::ArrayEncoding flat(uint64_t bits) { return format::flat_encoding(bits, 0, std::nullopt); }

}  // namespace

// Describes values stored behind their lengths: `indices` carries the width of a length and
// `bytes` is 8-bit data. For 32-bit offsets that is Flat 32 and Flat 8.
// variable_per_value_offset_bits reads the same shape back, so the two must change together.
pb::ArrayEncoding variable_per_value_encoding(uint64_t bits_per_offset) {
  pb::Binary b;
  b.indices = flat(bits_per_offset);
  b.bytes = flat(8);
  pb::ArrayEncoding e;
  e.array_encoding = std::move(b);
  return e;
}

// Recognises the description built by variable_per_value_encoding and returns the length width.
// Any other shape gives nullopt rather than an error: not a Binary, a missing part, a part that is
// not Flat, or bytes that are not 8 bits wide.
std::optional<uint64_t> variable_per_value_offset_bits(const pb::ArrayEncoding& e) {
  const auto* b = std::get_if<pb::Binary>(&e.array_encoding);
  if (!b || !b->indices || !b->bytes) return std::nullopt;
  const auto* i = std::get_if<pb::Flat>(&b->indices->array_encoding);
  const auto* v = std::get_if<pb::Flat>(&b->bytes->array_encoding);
  if (!i || !v || v->bits_per_value != 8) return std::nullopt;
  return i->bits_per_value;
}

namespace {

// A compressor's refusal of a block kind, recorded at the compressor's line.
Error refuse_kind(const DataBlock& block, std::string_view compressor,
                  vexil_core::Location loc = vexil_core::Location::current()) {
  return invalid_input(fmt::format("Cannot compress a data block of type {} with {}", block.name(), compressor), loc);
}

// The plain compressor's per-value and block roles take fixed-width values only.
Error unsupported_kind(const DataBlock& block, vexil_core::Location loc = vexil_core::Location::current()) {
  return not_supported(fmt::format("Cannot compress block of type {} with ValueEncoder", block.name()), loc);
}

template <class T>
std::span<const T> typed(const VexilBuffer& b) {
  return {reinterpret_cast<const T*>(b.data()), b.size() / sizeof(T)};
}

// An aligned private copy of a buffer's bytes as T values.
template <class T>
std::vector<T> copy_as(std::span<const uint8_t> bytes) {
  // Bytes left over after the last whole T are dropped: 10 bytes read as uint32_t give 2 values.
  // Callers that care must check the length themselves.
  std::vector<T> out(bytes.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// ---------------------------------------------------------------------------
// Plain values.

class ValueCompressor final : public MiniBlockCompressor {
 public:
  void debug_fmt(pv::DebugWriter& w) const override { w.write("ValueEncoder"); }

  // Cuts fixed-width values into chunks without changing their bytes; what is produced is the list
  // of chunk sizes. Values of whole bytes go through chunk_fixed_width, narrower ones are cut
  // here. Other widths above 8 bits, such as 12, are refused.
  Result<std::pair<MiniBlockCompressed, pb::ArrayEncoding>> compress(DataBlock block) const override {
    if (!block.is<FixedWidthDataBlock>()) return pv::Err(refuse_kind(block, "ValueEncoder"));
    auto& fw = block.as<FixedWidthDataBlock>();
    const uint64_t w = fw.bits_per_value, n = fw.num_values;
    MiniBlockCompressed out;
    out.num_values = n;
    if (w >= 8) {
      if (w % 8 != 0) return pv::Err(not_supported(fmt::format("Mini-block values of {} bits", w)));
      auto chunked = PV_TRY(chunk_fixed_width(std::move(fw)));
      return std::pair{std::move(chunked), flat(w)};
    } else {
      // Sub-byte values (booleans): chunks of 4096 values, whole bytes each.
      const uint64_t count = kMaxMiniBlockValues, log = 12;
      // At 1 bit per value a full chunk takes 4096 * 1 / 8 = 512 bytes. As that is a whole number
      // of bytes, a chunk never starts in the middle of one and the data needs no shifting.
      const uint64_t bytes = count * w / 8;
      uint64_t counted = 0, chunks = 0;
      // The comparison is strict, so the last chunk is left for the code after the loop even when
      // it is full. 5000 one-bit values give one full chunk and 904 values left over; 8192 give
      // one full chunk here and a last one of 4096.
      while ((chunks + 1) * count < n) {
        out.chunks.push_back({static_cast<uint16_t>(bytes), static_cast<uint8_t>(log)});
        counted += bytes;
        ++chunks;
      }
      uint64_t rest_bits = (n - chunks * count) * w;
      // The size is rounded up to whole bytes: 904 bits take 113. The last chunk records 0 instead
      // of a power of two, since its count is whatever remains of num_values.
      out.chunks.push_back({static_cast<uint16_t>((rest_bits + 7) / 8), 0});
      // The chunk sizes were worked out from the value count alone. Without this test a short
      // buffer would be described as holding chunks that run past its end.
      if (fw.data.size() < counted + (rest_bits + 7) / 8)
        return pv::Err(Error::internal("bit-packed block shorter than its values"));
    }
    out.data = std::move(fw.data);
    return std::pair{std::move(out), flat(w)};
  }

  // Nothing is rewritten: the block goes out as it came, with a description of its width. The
  // width is read before the move.
  Result<std::pair<DataBlock, pb::ArrayEncoding>> compress_per_value(DataBlock block) const {
    if (!block.is<FixedWidthDataBlock>()) return pv::Err(unsupported_kind(block));
    uint64_t w = block.as<FixedWidthDataBlock>().bits_per_value;
    return std::pair{std::move(block), flat(w)};
  }

  // Returns the bare bytes without a value count. ValueDecompressor's one-argument decompress
  // therefore has to work the count out from the buffer's size.
  Result<VexilBuffer> compress_block(DataBlock block) const {
    if (!block.is<FixedWidthDataBlock>()) return pv::Err(unsupported_kind(block));
    return std::move(block.as<FixedWidthDataBlock>().data);
  }
};

// The three roles share one object; these adapters pick the operation.
class ValuePerValue final : public PerValueCompressor {
 public:
  void debug_fmt(pv::DebugWriter& w) const override { w.write("ValueEncoder"); }
  Result<std::pair<DataBlock, pb::ArrayEncoding>> compress(DataBlock block) const override {
    return ValueCompressor().compress_per_value(std::move(block));
  }
};
// Variable-width values of full-zip pages, stored as they are: each value
// goes behind its length. Described as Binary with the length width in
// `indices` and byte-wide `bytes`.
class VariablePerValue final : public PerValueCompressor {
 public:
  void debug_fmt(pv::DebugWriter& w) const override { w.write("VariablePerValueEncoder"); }
  Result<std::pair<DataBlock, pb::ArrayEncoding>> compress(DataBlock block) const override {
    if (!block.is<VariableWidthBlock>()) return pv::Err(refuse_kind(block, "VariablePerValueEncoder"));
    uint64_t bits = block.as<VariableWidthBlock>().bits_per_offset;
    return std::pair{std::move(block), variable_per_value_encoding(bits)};
  }
};
class ValueBlock final : public BlockCompressor {
 public:
  void debug_fmt(pv::DebugWriter& w) const override { w.write("ValueEncoder"); }
  Result<VexilBuffer> compress(DataBlock block) const override {
    return ValueCompressor().compress_block(std::move(block));
  }
};

// Reads plain values in three settings: a chunk with a known count, full-zip values, and a block
// whose count follows from its size. The values are handed on in the buffer they came in, so
// decompressing costs no copy of them, except in decompress_into.
class ValueDecompressor final : public MiniBlockDecompressor,
                                public FixedPerValueDecompressor,
                                public BlockDecompressor {
 public:
  explicit ValueDecompressor(uint64_t bits_per_value) : bits_(bits_per_value) {}
  void debug_fmt(pv::DebugWriter& w) const override {
    w.record("ValueDecompressor").field("bytes_per_value", bits_ / 8).finish();
  }
  Result<DataBlock> decompress(VexilBuffer chunk, uint64_t num_values) const override {
    // Rounded up to whole bytes: 13 one-bit values need 2. The chunk may be longer than this, as
    // with padding, but not shorter.
    uint64_t need = (num_values * bits_ + 7) / 8;
    // The product above can wrap for a huge count and look small. This bound refuses such counts
    // whatever `need` came to, and the max keeps the division defined for a width of 0.
    if (num_values > (UINT64_MAX - 7) / std::max<uint64_t>(bits_, 1) || chunk.size() < need)
      return pv::Err(corrupt_page(
          fmt::format("A chunk of {} bytes cannot hold {} values of {} bits", chunk.size(), num_values, bits_)));
    return DataBlock(FixedWidthDataBlock{std::move(chunk), bits_, num_values, statistics::new_block_info()});
  }
  // Tells callers whether decompress_into can serve them. Bit-wide values such as booleans have no
  // byte position of their own, so they give nullopt and must go through decompress.
  std::optional<uint64_t> fixed_value_bytes() const override {
    if (bits_ == 0 || bits_ % 8 != 0) return std::nullopt;
    return bits_ / 8;
  }
  Status decompress_into(const VexilBuffer& chunk, uint64_t num_values, uint64_t from, uint64_t to,
                         uint8_t* out) const override {
    // Whole bytes per value, which suits the widths that fixed_value_bytes answers for. `from` and
    // `to` are value numbers within the chunk: with 4-byte values, 2..5 copies the 12 bytes from
    // byte 8 on.
    const uint64_t b = bits_ / 8;
    if (num_values > UINT64_MAX / std::max<uint64_t>(b, 1) || chunk.size() < num_values * b)
      return pv::Err(corrupt_page(
          fmt::format("A chunk of {} bytes cannot hold {} values of {} bits", chunk.size(), num_values, bits_)));
    if (from > to || to > num_values) return pv::Err(Error::internal("values asked outside their chunk"));
    if (to > from) std::memcpy(out, chunk.data() + from * b, (to - from) * b);
    return {};
  }
  Result<DataBlock> decompress(VexilBuffer data) const override {
    if (bits_ == 0 || (bits_ >= 8 && (bits_ % 8 != 0 || data.size() % (bits_ / 8) != 0)))
      return pv::Err(corrupt_page(
          fmt::format("A buffer of {} bytes is not a whole number of values of {} bits", data.size(), bits_)));
    // With no stored count, the buffer size decides. 24 bytes of 64-bit values are 3 values. Below
    // 8 bits, the padding bits of the last byte are counted too: 2 bytes of one-bit values give
    // 16.
    uint64_t n = bits_ >= 8 ? data.size() / (bits_ / 8) : data.size() * 8 / bits_;
    return DataBlock(FixedWidthDataBlock{std::move(data), bits_, n, statistics::new_block_info()});
  }
  uint64_t bits_per_value() const override { return bits_; }

 private:
  uint64_t bits_;
};

// A constant page keeps its value and count in the description, so the buffer passed to decompress
// is ignored and the result is built from the two members.
class ConstantDecompressor final : public BlockDecompressor {
 public:
  ConstantDecompressor(std::vector<uint8_t> scalar, uint64_t num_values)
      : scalar_(pv::Bytes::copy_from(scalar)), num_values_(num_values) {}
  void debug_fmt(pv::DebugWriter& w) const override {
    w.record("ConstantDecompressor")
        .field_with("scalar", [&](pv::DebugWriter& w) { VexilBuffer(scalar_).debug_fmt(w); })
        .field("num_values", num_values_)
        .finish();
  }
  Result<DataBlock> decompress(VexilBuffer) const override {
    return DataBlock(data::ConstantDataBlock{VexilBuffer(scalar_), num_values_});
  }

 private:
  pv::Bytes scalar_;
  uint64_t num_values_;
};

// ---------------------------------------------------------------------------
// Fixed-size lists, value by value.

class FslPerValueCompressor final : public PerValueCompressor {
 public:
  FslPerValueCompressor(PerValueCompressorPtr items, uint64_t dimension)
      : items_(std::move(items)), dimension_(dimension) {}
  void debug_fmt(pv::DebugWriter& w) const override {
    w.record("FslPerValueCompressor").field("items_compressor", *items_).field("dimension", dimension_).finish();
  }
  // Treats each list as one wide value, so that the items compressor stores whole rows back to
  // back. That works for flat fixed-width items alone; nullable, nested and variable-width
  // children are each refused with a message of their own.
  Result<std::pair<DataBlock, pb::ArrayEncoding>> compress(DataBlock block) const override {
    if (!block.is<data::FixedSizeListBlock>())
      return pv::Err(Error::internal(fmt::format("FslPerValueCompressor was given a {} block", block.name())));
    auto& fsl = block.as<data::FixedSizeListBlock>();
    if (fsl.child->is<data::NullableDataBlock>())
      return pv::Err(not_supported("Fixed-size lists with nullable items in full-zip pages"));
    if (fsl.child->is<data::FixedSizeListBlock>())
      return pv::Err(not_supported("Nested fixed-size lists in full-zip pages"));
    if (fsl.child->is<VariableWidthBlock>())
      return pv::Err(not_supported("Fixed-size lists of variable-width items in full-zip pages"));
    if (!fsl.child->is<FixedWidthDataBlock>())
      return pv::Err(not_supported(fmt::format("Fixed-size lists of {} items in full-zip pages", fsl.child->name())));
    // Must come before the division by dimension_ below.
    if (dimension_ == 0) return pv::Err(not_supported("Fixed-size lists of dimension 0 in full-zip pages"));
    // Each value of the flattened block is one whole list, its items back
    // to back; the items compressor sees lists, not items.
    auto& items = fsl.child->as<FixedWidthDataBlock>();
    // Twelve 32-bit items with dimension 4 become 3 values of 128 bits. The bytes stay where they
    // are; only the way they are counted changes.
    FixedWidthDataBlock flat{std::move(items.data), items.bits_per_value * dimension_, items.num_values / dimension_,
                             statistics::new_block_info()};
    auto [out, enc] = PV_TRY(items_->compress(DataBlock(std::move(flat))));
    pb::ArrayEncoding e;
    pb::FixedSizeList l;
    l.dimension = static_cast<uint32_t>(dimension_);
    // The items description now holds the width of a whole list, 128 in the example above, not of
    // one item. FslPerValueDecompressor relies on that unless it is made with per_item.
    l.items = std::move(enc);
    e.array_encoding = std::move(l);
    return std::pair{std::move(out), std::move(e)};
  }

 private:
  PerValueCompressorPtr items_;
  uint64_t dimension_;
};

// Reverses FslPerValueCompressor by splitting wide values into items again. The two forms of the
// description differ in what the items decompressor counts, lists or single items, while the list
// block returned has the same shape for both.
class FslPerValueDecompressor final : public FixedPerValueDecompressor {
 public:
  // `per_item` reads the form whose items description gives the width of
  // one item rather than of one list (pages written by earlier builds).
  FslPerValueDecompressor(FixedPerValueDecompressorPtr items, uint64_t dimension, bool per_item = false)
      : items_(std::move(items)), dimension_(dimension), per_item_(per_item) {}
  void debug_fmt(pv::DebugWriter& w) const override {
    w.record("FslPerValueDecompressor").field("items_decompressor", *items_).field("dimension", dimension_).finish();
  }
  Result<DataBlock> decompress(VexilBuffer data, uint64_t num_values) const override {
    if (per_item_) {
      // Here the items decompressor counts single items, so the number of rows is multiplied by
      // the dimension first.
      auto items = PV_TRY(items_->decompress(std::move(data), num_values * dimension_));
      return DataBlock(data::FixedSizeListBlock{std::make_unique<DataBlock>(std::move(items)), dimension_});
    }
    auto lists = PV_TRY(items_->decompress(std::move(data), num_values));
    // A nested list description yields a list block here, which cannot be split by width.
    if (!lists.is<FixedWidthDataBlock>())
      return pv::Err(not_supported(fmt::format("Fixed-size lists of {} values in full-zip pages", lists.name())));
    auto& fw = lists.as<FixedWidthDataBlock>();
    // Lists of 128 bits with dimension 4 split into 32-bit items; with dimension 3 they would
    // leave a remainder, which marks the description as corrupt. dimension_ must not be 0: the
    // decompressor strategy refuses such descriptions before making this object.
    if (fw.bits_per_value % dimension_ != 0)
      return pv::Err(corrupt_page(
          fmt::format("Lists of {} bits cannot hold {} items of a whole number of bits", fw.bits_per_value, dimension_)));
    FixedWidthDataBlock items{std::move(fw.data), fw.bits_per_value / dimension_, fw.num_values * dimension_,
                              statistics::new_block_info()};
    return DataBlock(data::FixedSizeListBlock{std::make_unique<DataBlock>(std::move(items)), dimension_});
  }
  // The width of one row in both forms. With 32-bit items and dimension 4 the answer is 128,
  // whether the description says 128 or 32. RowsDecompressorStrategy compares this number with the
  // real row width.
  uint64_t bits_per_value() const override {
    return per_item_ ? items_->bits_per_value() * dimension_ : items_->bits_per_value();
  }

 private:
  FixedPerValueDecompressorPtr items_;
  uint64_t dimension_;
  bool per_item_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Variable-width chunks and blocks.

namespace {
// The size in bytes, offsets included, that a chunk is kept within. A chunk of a single value may
// exceed it, as a value is not split.
constexpr uint64_t kBinaryChunkAim = 4096;
constexpr uint8_t kBinaryPadding = 0x48;
}  // namespace

// Cuts strings into chunks that can be read on their own. A chunk is a table of 32-bit offsets,
// one more than its values, then the bytes, then padding to a multiple of 4. Chunks other than the
// last hold a power of two of values, because the chunk list stores just the logarithm of the
// count.
class BinaryMiniBlockEncoder final : public MiniBlockCompressor {
 public:
  void debug_fmt(pv::DebugWriter& w) const override { w.write("BinaryMiniBlockEncoder"); }
  Result<std::pair<MiniBlockCompressed, pb::ArrayEncoding>> compress(DataBlock block) const override {
    if (!block.is<VariableWidthBlock>()) return pv::Err(refuse_kind(block, "BinaryMiniBlockEncoder"));
    const auto& vw = block.as<VariableWidthBlock>();
    // A chunk's offsets are relative to the chunk and 32 bits wide whatever
    // the block's offsets are: values with 64-bit offsets (large strings and
    // binaries) give the same chunks as the same values with 32-bit ones.
    if (vw.bits_per_offset == 64) return cut(copy_as<uint64_t>(vw.offsets.as_bytes()), vw);
    if (vw.bits_per_offset != 32)
      return pv::Err(Error::internal(fmt::format("variable-width offsets of {} bits", int(vw.bits_per_offset))));
    return cut(copy_as<uint32_t>(vw.offsets.as_bytes()), vw);
  }

 private:
  template <class T>
  static Result<std::pair<MiniBlockCompressed, pb::ArrayEncoding>> cut(const std::vector<T>& offsets,
                                                                       const VariableWidthBlock& vw) {
    const uint64_t n = vw.num_values;
    if (offsets.size() < n + 1) return pv::Err(Error::internal("variable-width block with too few offsets"));
    // The loops below subtract offsets and copy byte ranges without further tests, so order and
    // bounds are settled here once for the whole block.
    for (uint64_t i = 0; i < n; ++i)
      if (offsets[i + 1] < offsets[i] || uint64_t(offsets[i + 1]) > vw.data.size())
        return pv::Err(Error::internal("variable-width offsets outside their data"));
    // The unpadded size of a chunk of m values from s on. Two strings of 3 and 4 bytes take 4 * 3
    // + 7 = 19 bytes. The offsets alone limit a chunk to 1023 values, since 1024 would need 4100
    // bytes.
    auto size_of = [&](uint64_t s, uint64_t m) { return 4 * (m + 1) + uint64_t(offsets[s + m] - offsets[s]); };
    std::vector<std::pair<uint64_t, uint64_t>> cuts;  // (start, count)
    MiniBlockCompressed out;
    out.num_values = n;
    uint64_t s = 0;
    // The second condition lets an empty block through once, so it still gets one chunk.
    while (s < n || cuts.empty()) {
      uint64_t m = 0;
      bool last = false;
      if (s + 1 >= n) {
        m = n - s;
        last = true;
      } else if (size_of(s, 2) > kBinaryChunkAim) {
        // Two values would already exceed the aim, so this one goes alone, however long it is. The
        // test against 0xFFFF below sets the final limit.
        m = 1;
      } else {
        // Two values are known to fit here. The loop then tries 4, 8, 16 and so on, and `accepted`
        // keeps the last count that fitted, so it remains a power of two.
        uint64_t accepted = 2;
        uint64_t c = 4;
        bool passed_end = false;
        while (true) {
          if (s + c > n) {
            passed_end = true;
            break;
          }
          if (size_of(s, c) > kBinaryChunkAim) break;
          accepted = c;
          c *= 2;
        }
        // Doubling ran past the end of the block, so all remaining values are tried as the last
        // chunk, which is free to hold any count. With 10 short strings, 4 and 8 fit and 16 is too
        // many; all 10 then go into one chunk instead of 8 and 2.
        if (passed_end && size_of(s, n - s) <= kBinaryChunkAim) {
          m = n - s;
          last = true;
        } else {
          m = accepted;
        }
      }
      // A power of two can also end exactly at n, as with 8 of 8 values. That chunk is the last
      // one too and must be marked so.
      if (s + m == n) last = true;
      cuts.push_back({s, m});
      // The size with padding: 19 bytes are stored as 20. This must agree with the padding loop
      // further down, since the chunk sizes are how a reader finds the next chunk.
      uint64_t stored = (size_of(s, m) + 3) / 4 * 4;
      // num_bytes is a 16-bit field. A lone value has 8 bytes of offsets in front, so the longest
      // one that fits has 65524 bytes; 65525 would be padded to 65536.
      if (stored > 0xFFFF)
        return pv::Err(not_supported(fmt::format("A value of {} bytes is too large for a mini-block chunk",
                                                 uint64_t(offsets[s + m] - offsets[s]))));
      // m is a power of two unless the chunk is the last, so counting trailing zeros gives its
      // logarithm: 8 values record 3. A chunk of one value in the middle records 0 as well,
      // meaning 2 to the power 0.
      out.chunks.push_back({static_cast<uint16_t>(stored), static_cast<uint8_t>(last ? 0 : std::countr_zero(m))});
      s += m;
      if (n == 0) break;
    }
    uint64_t total = 0;
    for (auto& c : out.chunks) total += c.num_bytes;
    std::vector<uint8_t> bytes;
    bytes.reserve(total);
    const uint8_t* d = vw.data.data();
    for (auto [start, m] : cuts) {
      // Offsets are rewritten relative to the chunk. The first equals the size of the offset
      // table, so it also tells where the bytes begin. Strings of 3 and 4 bytes get 12, 15, 19.
      const uint64_t base = offsets[start];
      for (uint64_t i = 0; i <= m; ++i) {
        // Below 64 KiB: the chunk's size was checked above.
        uint32_t v = static_cast<uint32_t>(offsets[start + i] - base + 4 * (m + 1));
        // Written byte by byte, lowest first, so the layout does not depend on the machine's byte
        // order.
        for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<uint8_t>(v >> (8 * b)));
      }
      // Every chunk ends on a multiple of 4 and the first starts at 0, so padding the whole
      // buffer's size pads the current chunk correctly.
      bytes.insert(bytes.end(), d + base, d + offsets[start + m]);
      while (bytes.size() % 4 != 0) bytes.push_back(kBinaryPadding);
    }
    out.data = VexilBuffer(std::move(bytes));
    pb::ArrayEncoding e;
    e.array_encoding = pb::BinaryMiniBlock{};
    return std::pair{std::move(out), std::move(e)};
  }
};

// Reads one chunk back into strings whose offsets start at 0. The chunk comes from a page and is
// not assumed to be well formed: each offset is checked before it is used to reach into the bytes.
class BinaryMiniBlockDecompressor final : public MiniBlockDecompressor {
 public:
  void debug_fmt(pv::DebugWriter& w) const override { w.write("BinaryMiniBlockDecompressor"); }
  Result<DataBlock> decompress(VexilBuffer chunk, uint64_t m) const override {
    const uint64_t len = chunk.size();
    if (len < 8) return pv::Err(corrupt_page(fmt::format("A variable-width chunk of {} bytes", len)));
    if (len % 4 != 0) return pv::Err(corrupt_page("casting buffer failed during BinaryMiniBlock decompression"));
    auto words = copy_as<uint32_t>(chunk.as_bytes());
    // m values need m + 1 offsets. This must hold before the loop below and the final read of
    // words[m].
    if (m + 1 > words.size())
      return pv::Err(corrupt_page(fmt::format("A variable-width chunk of {} bytes cannot hold {} values", len, m)));
    uint32_t first = words[0];
    // The first offset says where the bytes start. A value below 4 * (m + 1) would put them inside
    // the offset table: for 2 values it must be at least 12.
    if (first < 4 * (m + 1) || first > len)
      return pv::Err(corrupt_page("A variable-width chunk's offsets point outside it"));
    std::vector<uint32_t> offsets(m + 1);
    for (uint64_t i = 0; i <= m; ++i) {
      uint32_t o = words[i];
      // Compared with the previous stored word, so a falling pair is caught before the lengths are
      // used. The lower bound keeps `o - first` from wrapping.
      if (o < first || o > len || (i > 0 && o < words[i - 1]))
        return pv::Err(corrupt_page("A variable-width chunk's offsets point outside it"));
      offsets[i] = o - first;
    }
    // The end is the last offset, not the end of the chunk, so the padding is left behind.
    std::vector<uint8_t> bytes(chunk.data() + first, chunk.data() + words[m]);
    return DataBlock(VariableWidthBlock{VexilBuffer(std::move(bytes)), VexilBuffer::from_typed_list(std::move(offsets)),
                                        32, m, statistics::new_block_info()});
  }
};

// Writes a whole block of strings as one buffer: the count, the position where the bytes start,
// the offsets, then the bytes. Unlike in the mini-block chunks, the offsets are stored as the
// block has them and count from the start of the bytes.
class BinaryBlockEncoder final : public BlockCompressor {
 public:
  void debug_fmt(pv::DebugWriter& w) const override { w.write("BinaryBlockEncoder"); }
  Result<VexilBuffer> compress(DataBlock block) const override {
    if (!block.is<VariableWidthBlock>())
      return pv::Err(Error::internal("BinaryBlockEncoder can only work with Variable Width DataBlock."));
    auto& vw = block.as<VariableWidthBlock>();
    if (vw.bits_per_offset != 32)
      return pv::Err(Error::internal("BinaryBlockEncoder only works with 32 bits per offset VariableWidth DataBlock."));
    const uint64_t n = vw.num_values;
    if (n > UINT32_MAX) return pv::Err(Error::internal("too many values for one binary block"));
    std::vector<uint8_t> out;
    auto put = [&](uint32_t v) {
      for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
    };
    put(static_cast<uint32_t>(n));
    // The header takes 8 bytes and the offsets follow it: 2 values give 8 + 4 * 3 = 20.
    // BinaryBlockDecompressor demands exactly this number.
    put(static_cast<uint32_t>(8 + 4 * (n + 1)));
    auto off = vw.offsets.as_bytes();
    // The offset buffer may be longer than the block's values need. The surplus is cut off, as it
    // would otherwise push the bytes away from the position just written.
    out.insert(out.end(), off.begin(), off.begin() + std::min<size_t>(off.size(), 4 * (n + 1)));
    auto d = vw.data.as_bytes();
    out.insert(out.end(), d.begin(), d.end());
    return VexilBuffer(std::move(out));
  }
};

class BinaryBlockDecompressor final : public BlockDecompressor {
 public:
  void debug_fmt(pv::DebugWriter& w) const override { w.write("BinaryBlockDecompressor"); }
  Result<DataBlock> decompress(VexilBuffer data) const override {
    if (data.size() < 8) return pv::Err(corrupt_page("A binary block shorter than its header"));
    auto head = copy_as<uint32_t>(data.as_bytes().subspan(0, 8));
    uint64_t n = head[0], p = head[1];
    // The position could be derived from the count, so it serves as a cross-check: 2 values must
    // say 20. The comparison with the buffer's size then guarantees that the subspan and the
    // subtraction below stay within it.
    if (p != 8 + 4 * (n + 1) || p > data.size())
      return pv::Err(corrupt_page("A binary block's data start lies outside it"));
    auto offsets = copy_as<uint32_t>(data.as_bytes().subspan(8, p - 8));
    uint64_t dlen = data.size() - p;
    // Offsets may not decrease and may not pass the end of the bytes. The last one need not reach
    // the end.
    for (size_t i = 0; i < offsets.size(); ++i)
      if (offsets[i] > dlen || (i > 0 && offsets[i] < offsets[i - 1]))
        return pv::Err(corrupt_page("A binary block's offsets point outside its data"));
    auto bytes = PV_TRY(data.slice_bytes(p, dlen));
    return DataBlock(VariableWidthBlock{std::move(bytes), VexilBuffer::from_typed_list(std::move(offsets)), 32, n,
                                        statistics::new_block_info()});
  }
};

// ---------------------------------------------------------------------------
// FSST over variable-width chunks.

class FsstMiniBlockEncoder final : public MiniBlockCompressor {
 public:
  void debug_fmt(pv::DebugWriter& w) const override { w.write("FsstMiniBlockEncoder"); }
  Result<std::pair<MiniBlockCompressed, pb::ArrayEncoding>> compress(DataBlock block) const override {
    if (!block.is<VariableWidthBlock>()) return pv::Err(refuse_kind(block, "BinaryMiniBlockEncoder"));
    auto& vw = block.as<VariableWidthBlock>();
    // fsst_code_strings takes 32-bit offsets alone. The compression strategy keeps to this by
    // sending blocks with 64-bit offsets to BinaryMiniBlockEncoder directly.
    if (vw.bits_per_offset != 32) return pv::Err(not_supported("FSST over 64-bit offsets"));
    // The strings are coded first and cut afterwards, so one table covers every chunk of the page
    // and chunk sizes are measured on the codes, not on the plain bytes.
    auto coded = PV_TRY(fsst_code_strings(vw));
    auto [chunks, inner] = PV_TRY(BinaryMiniBlockEncoder().compress(DataBlock(std::move(coded.block))));
    pb::ArrayEncoding e;
    pb::FsstMiniBlock f;
    f.binary_mini_block = std::move(inner);
    f.symbol_table = std::string(coded.symbol_table.begin(), coded.symbol_table.end());
    e.array_encoding = std::move(f);
    return std::pair{std::move(chunks), std::move(e)};
  }
};

// Undoes the two steps in reverse order: the chunk is first read as ordinary variable-width data,
// which yields the codes, then these are expanded with the page's table. The table is kept as a
// member because all chunks of a page share it.
class FsstMiniBlockDecompressor final : public MiniBlockDecompressor {
 public:
  explicit FsstMiniBlockDecompressor(std::vector<uint8_t> table) : table_(std::move(table)) {}
  void debug_fmt(pv::DebugWriter& w) const override {
    w.record("FsstMiniBlockDecompressor").field("symbol_table", table_).finish();
  }
  Result<DataBlock> decompress(VexilBuffer chunk, uint64_t n) const override {
    auto coded = PV_TRY(BinaryMiniBlockDecompressor().decompress(std::move(chunk), n));
    // Sized from the chunk, not from a fixed chunk aim.
    return DataBlock(PV_TRY(fsst_expand_strings(table_, coded.as<VariableWidthBlock>(), n)));
  }

 private:
  std::vector<uint8_t> table_;
};

// ---------------------------------------------------------------------------
// Bit-packed chunks of 1024 values, one width per chunk.

namespace fl = compression_algo::fastlanes;

// Packs integers of 8, 16, 32 or 64 bits into chunks, each with the smallest width the statistics
// give for it. A chunk starts with one word of the value type holding that width, so it can be
// unpacked without looking at the others.
class BitpackMiniBlockEncoder final : public MiniBlockCompressor {
 public:
  void debug_fmt(pv::DebugWriter& w) const override { w.write("BitpackMiniBlockEncoder"); }
  Result<std::pair<MiniBlockCompressed, pb::ArrayEncoding>> compress(DataBlock block) const override {
    if (!block.is<FixedWidthDataBlock>()) return pv::Err(refuse_kind(block, "BitpackMiniBlockEncoder"));
    auto& fw = block.as<FixedWidthDataBlock>();
    // The value width is refused before the chunk widths are looked for: a
    // block of another width has none to give.
    const uint64_t bits = fw.bits_per_value;
    if (bits != 8 && bits != 16 && bits != 32 && bits != 64)
      return pv::Err(not_supported(fmt::format("Bit-packing values of {} bits", bits)));
    auto widths = PV_TRY(statistics::require_stat_numbers(block, Stat::BitWidth));
    switch (bits) {
      case 8:
        return run<uint8_t>(fw, widths);
      case 16:
        return run<uint16_t>(fw, widths);
      case 32:
        return run<uint32_t>(fw, widths);
      default:
        return run<uint64_t>(fw, widths);
    }
  }

 private:
  template <class T>
  static Result<std::pair<MiniBlockCompressed, pb::ArrayEncoding>> run(const FixedWidthDataBlock& fw,
                                                                       const statistics::StatNumbers& widths) {
    constexpr uint64_t T_BITS = 8 * sizeof(T);
    const uint64_t n = fw.num_values;
    const uint64_t num_chunks = (n + fl::ELEMS_PER_CHUNK - 1) / fl::ELEMS_PER_CHUNK;
    // There must be one width for each group of 1024 values, the last partial group included: 2500
    // values need 3.
    if (widths.size() < num_chunks) return pv::Err(Error::internal("bit widths do not cover every chunk"));
    auto values = copy_as<T>(fw.data.as_bytes());
    if (values.size() < n) return pv::Err(Error::internal("fixed-width block shorter than its values"));
    MiniBlockCompressed out;
    out.num_values = n;
    size_t total_words = 0;
    // The added 1 is the word that holds the width.
    for (uint64_t i = 0; i < num_chunks; ++i) total_words += 1 + fl::packed_len<T>(widths[i]);
    std::vector<T> words;
    words.reserve(total_words);
    std::vector<T> scratch(fl::ELEMS_PER_CHUNK);
    for (uint64_t i = 0; i < num_chunks; ++i) {
      uint64_t w = widths[i];
      uint64_t start = i * fl::ELEMS_PER_CHUNK;
      uint64_t count = std::min<uint64_t>(fl::ELEMS_PER_CHUNK, n - start);
      // Packing takes a full chunk, so a short last one is filled up with zeros, which fit any
      // width. Without the fill, values of the previous chunk would be packed behind the last
      // ones.
      std::fill(scratch.begin(), scratch.end(), T(0));
      std::copy(values.begin() + start, values.begin() + start + count, scratch.begin());
      words.push_back(static_cast<T>(w));
      size_t at = words.size();
      words.resize(at + fl::packed_len<T>(w));
      // The span is taken after the resize, since growing the vector may move its storage.
      PV_TRY(fl::pack_chunk<T>(w, scratch, std::span<T>(words.data() + at, fl::packed_len<T>(w))));
      bool last = i + 1 == num_chunks;
      // One width word plus 1024 values at w bits, that is 128 * w bytes. 32-bit values at width 5
      // take 4 + 640 = 644 bytes. The largest case, 64-bit values at width 64, is 8200 and fits
      // the 16-bit size. The 10 stands for 1024 values.
      out.chunks.push_back(
          {static_cast<uint16_t>((1 + fl::packed_len<T>(w)) * sizeof(T)), static_cast<uint8_t>(last ? 0 : 10)});
    }
    (void)T_BITS;
    out.data = VexilBuffer::from_typed_list(std::move(words));
    pb::ArrayEncoding e;
    pb::Bitpack2 b;
    b.uncompressed_bits_per_value = 8 * sizeof(T);
    e.array_encoding = b;
    return std::pair{std::move(out), std::move(e)};
  }
};

// Unpacks chunks made by BitpackMiniBlockEncoder. The value width comes from the description and
// the packed width from the chunk's first word. decompress returns a block of its own, while
// decompress_into writes a part of the chunk straight into the caller's memory.
class BitpackMiniBlockDecompressor final : public MiniBlockDecompressor {
 public:
  explicit BitpackMiniBlockDecompressor(uint64_t bits) : bits_(bits) {}
  void debug_fmt(pv::DebugWriter& w) const override {
    w.record("BitpackMiniBlockDecompressor").field("uncompressed_bit_width", bits_).finish();
  }
  Result<DataBlock> decompress(VexilBuffer chunk, uint64_t n) const override {
    PV_TRY(check_chunk(chunk, n));
    switch (bits_) {
      case 8:
        return run<uint8_t>(chunk, n);
      case 16:
        return run<uint16_t>(chunk, n);
      case 32:
        return run<uint32_t>(chunk, n);
      case 64:
        return run<uint64_t>(chunk, n);
      default:
        return pv::Err(not_supported(fmt::format("Bit-packed values of {} bits", bits_)));
    }
  }

  std::optional<uint64_t> fixed_value_bytes() const override {
    if (bits_ != 8 && bits_ != 16 && bits_ != 32 && bits_ != 64) return std::nullopt;
    return bits_ / 8;
  }

  Status decompress_into(const VexilBuffer& chunk, uint64_t n, uint64_t from, uint64_t to,
                         uint8_t* out) const override {
    PV_TRY(check_chunk(chunk, n));
    switch (bits_) {
      case 8:
        return unpack_into<uint8_t>(chunk, n, from, to, out);
      case 16:
        return unpack_into<uint16_t>(chunk, n, from, to, out);
      case 32:
        return unpack_into<uint32_t>(chunk, n, from, to, out);
      case 64:
        return unpack_into<uint64_t>(chunk, n, from, to, out);
      default:
        return pv::Err(not_supported(fmt::format("Bit-packed values of {} bits", bits_)));
    }
  }

 private:
  // A chunk too short to be one, or for more values than a chunk holds, is
  // refused before its value width is looked at.
  static Status check_chunk(const VexilBuffer& chunk, uint64_t n) {
    // Eight bytes are enough to read the first word at the widest value type, so words[0] can be
    // read later without a test. The count is bounded because the output holds no more than one
    // chunk.
    if (chunk.size() < 8 || n > fl::ELEMS_PER_CHUNK)
      return pv::Err(corrupt_page(fmt::format("A bit-packed chunk of {} bytes for {} values", chunk.size(), n)));
    return {};
  }

  // The packed words after the width word must be exactly those of its
  // width. A width outside 1 ... T is left to the unpacking, which refuses
  // it by its value.
  template <class T>
  static Status check_length(const VexilBuffer& chunk, uint64_t w) {
    const uint64_t packed = chunk.size() - sizeof(T);
    // A packed width of w bits takes 1024 * w / 8 = 128 * w bytes. At width 5 there must be 640
    // bytes after the width word; a length that is not a multiple of 128 cannot match any width.
    if (packed % 128 != 0 || packed / 128 != w)
      return pv::Err(corrupt_page(fmt::format("A bit-packed chunk of {} bytes at width {}", chunk.size(), w)));
    return {};
  }

  // The chunk's width and packed words, read in place when the chunk is
  // aligned for T.
  template <class T>
  static Result<std::pair<uint64_t, std::span<const T>>> packed_words(const VexilBuffer& chunk, uint64_t n,
                                                                      std::vector<T>& copy) {
    std::span<const T> words;
    if (reinterpret_cast<uintptr_t>(chunk.data()) % alignof(T) == 0) {
      words = std::span<const T>(reinterpret_cast<const T*>(chunk.data()), chunk.size() / sizeof(T));
    } else {
      // The copy is kept in the caller's vector because the returned span points into it. A vector
      // local to this function would be gone by the time the words are read.
      copy = copy_as<T>(chunk.as_bytes());
      words = copy;
    }
    const uint64_t w = words[0];
    PV_TRY(check_length<T>(chunk, w));
    return std::pair{w, words.subspan(1)};
  }

  template <class T>
  static Status unpack_into(const VexilBuffer& chunk, uint64_t n, uint64_t from, uint64_t to, uint8_t* out) {
    std::vector<T> copy;
    auto [w, words] = PV_TRY(packed_words<T>(chunk, n, copy));
    if (from > to || to > n) return pv::Err(Error::internal("values asked outside their chunk"));
    // A whole chunk can be unpacked in place, without the scratch array, if the target is aligned
    // for T. As `to` may not exceed n, this also means that the chunk really holds 1024 values.
    if (from == 0 && to == fl::ELEMS_PER_CHUNK && reinterpret_cast<uintptr_t>(out) % alignof(T) == 0)
      return fl::unpack_chunk<T>(w, words, std::span<T>(reinterpret_cast<T*>(out), fl::ELEMS_PER_CHUNK));
    // Unpacking yields 1024 values at a time, more than the caller asked for and perhaps more than
    // `out` has room for. The wanted part is therefore copied out of a full-size scratch array.
    alignas(64) T scratch[fl::ELEMS_PER_CHUNK];
    PV_TRY(fl::unpack_chunk<T>(w, words, std::span<T>(scratch, fl::ELEMS_PER_CHUNK)));
    if (to > from) std::memcpy(out, scratch + from, (to - from) * sizeof(T));
    return {};
  }

  template <class T>
  Result<DataBlock> run(const VexilBuffer& chunk, uint64_t n) const {
    auto words = copy_as<T>(chunk.as_bytes());
    const uint64_t w = words[0];
    PV_TRY(check_length<T>(chunk, w));
    std::vector<T> out(fl::ELEMS_PER_CHUNK);
    PV_TRY(fl::unpack_chunk<T>(w, std::span<const T>(words.data() + 1, words.size() - 1), out));
    // Drops the zeros that filled up a short last chunk when it was packed.
    out.resize(n);
    return DataBlock(FixedWidthDataBlock{VexilBuffer::from_typed_list(std::move(out)), 8 * sizeof(T), n,
                                         statistics::new_block_info()});
  }
  uint64_t bits_;
};

// ---------------------------------------------------------------------------
// Strategies.

namespace {

// Picks a compressor by the kind of block and, for mini-blocks, by its statistics. A compressor is
// chosen by looking at the block but is handed it later, so some kinds are accepted here and
// refused once their compress runs.
class CoreCompressionStrategy final : public CompressionStrategy {
 public:
  explicit CoreCompressionStrategy(version::VexilFileVersion version) : version_(version) {}
  // The array encoding strategy of 2.0 pages serves as this strategy; its
  // version (2.0 in the default strategies) plays no part in the choices
  // below.
  void debug_fmt(pv::DebugWriter& w) const override {
    w.record("CoreArrayEncodingStrategy").field("version", version_).finish();
  }

  Result<std::pair<BlockCompressorPtr, pb::ArrayEncoding>> create_block_compressor(
      const Field&, const DataBlock& block) const override {
    if (block.is<FixedWidthDataBlock>())
      return std::pair{BlockCompressorPtr(std::make_unique<ValueBlock>()),
                       flat(block.as<FixedWidthDataBlock>().bits_per_value)};
    if (block.is<VariableWidthBlock>()) {
      if (block.as<VariableWidthBlock>().bits_per_offset != 32)
        return pv::Err(not_supported(
            "not yet implemented: Implement BlockCompression for VariableWidth DataBlock with 64 bits offsets."));
      pb::ArrayEncoding e;
      e.array_encoding = pb::BinaryBlock{};
      return std::pair{BlockCompressorPtr(std::make_unique<BinaryBlockEncoder>()), std::move(e)};
    }
    return pv::Err(not_supported(fmt::format("No block compressor for a {} block", block.name())));
  }

  // Goes down through fixed-size lists by calling itself on the child and wraps the result once
  // per level. Nested lists thus get a compressor, whose compress then refuses them.
  Result<PerValueCompressorPtr> create_per_value_compressor(const Field& field, const DataBlock& block) const override {
    if (block.is<FixedWidthDataBlock>()) return PerValueCompressorPtr(std::make_unique<ValuePerValue>());
    // Strings and binaries whose longest value has 256 bytes or more are
    // written full-zip; without a per-value compressor for them every such
    // page would fail, and a valid write of long strings with it.
    if (block.is<VariableWidthBlock>()) return PerValueCompressorPtr(std::make_unique<VariablePerValue>());
    if (block.is<data::FixedSizeListBlock>()) {
      const auto& fsl = block.as<data::FixedSizeListBlock>();
      // Items that keep a validity of their own (null items of valid lists)
      // have no per-value form at any depth: the refusal names the column.
      if (data::list_items_have_validity(block)) return pv::Err(null_list_items(field.name));
      const col::DataType type = vexil_core::datatypes::field::field_arrow_data_type(field);
      if (type.id() != col::TypeId::FixedSizeList) return pv::Err(Error::internal("FSL data block without FSL field"));
      // A list of primitives is one leaf field; its items field comes from
      // the list type.
      std::optional<Field> converted;
      // The converted field is kept in a local optional because `item` is a reference that may
      // point to it and is used by the recursive call.
      if (field.children.empty())
        converted = PV_TRY(vexil_core::datatypes::field::field_from_arrow_field(*type.item_field()));
      const Field& item = converted ? *converted : field.children[0];
      auto items = PV_TRY(create_per_value_compressor(item, *fsl.child));
      return PerValueCompressorPtr(std::make_unique<FslPerValueCompressor>(std::move(items), fsl.dimension));
    }
    return pv::Err(not_supported(fmt::format("No per-value compressor for a {} block", block.name())));
  }

  Result<MiniBlockCompressorPtr> create_miniblock_compressor(const Field&, const DataBlock& block) const override {
    if (block.is<FixedWidthDataBlock>()) {
      const auto& fw = block.as<FixedWidthDataBlock>();
      uint64_t w = fw.bits_per_value;
      if (w == 8 || w == 16 || w == 32 || w == 64) {
        // One width per chunk. Values that are not 8, 16, 32 or 64 bits wide, such as booleans or
        // 128-bit ones, skip this and are stored plain.
        auto widths = PV_TRY(statistics::require_stat_numbers(block, Stat::BitWidth));
        bool any_zero = false;
        for (uint64_t w : widths) any_zero |= w == 0;
        // A single chunk of width 0 sends the whole block to the plain compressor, because
        // unpacking accepts widths from 1 up and one description covers all chunks. An empty list
        // of widths, which would give no chunks to pack, is stored plain too.
        if (!any_zero && !widths.empty()) return MiniBlockCompressorPtr(std::make_unique<BitpackMiniBlockEncoder>());
      }
      return MiniBlockCompressorPtr(std::make_unique<ValueCompressor>());
    }
    if (block.is<VariableWidthBlock>() && block.as<VariableWidthBlock>().bits_per_offset == 64) {
      // Large strings and binaries of short values: the plain compressor
      // takes fixed-width values only and would fail every such page, and
      // with it the write of an ordinary column. Their chunks are the same
      // as for 32-bit offsets; the reader widens the offsets for the type.
      return MiniBlockCompressorPtr(std::make_unique<BinaryMiniBlockEncoder>());
    }
    if (block.is<VariableWidthBlock>() && block.as<VariableWidthBlock>().bits_per_offset == 32) {
      uint64_t size = PV_TRY(statistics::require_single_stat(block, Stat::DataSize));
      uint64_t max_len = PV_TRY(statistics::require_single_stat(block, Stat::MaxLength));
      // Both conditions must hold for FSST: enough bytes in total, and at least one string of 5
      // bytes or more. Otherwise the strings are cut into chunks as they are.
      if (size >= fsst::FSST_LEAST_INPUT_SIZE && max_len >= 5)
        return MiniBlockCompressorPtr(std::make_unique<FsstMiniBlockEncoder>());
      return MiniBlockCompressorPtr(std::make_unique<BinaryMiniBlockEncoder>());
    }
    if (block.is<data::StructDataBlock>()) {
      // All children are checked before the compressor is made, so one variable-width field
      // refuses the whole struct.
      for (const auto& c : block.as<data::StructDataBlock>().children)
        if (!c.is<FixedWidthDataBlock>())
          return pv::Err(not_supported("packed struct encoding currently only supports fixed-width fields."));
      return MiniBlockCompressorPtr(std::make_unique<PackedStructFixedWidthMiniBlockEncoder>());
    }
    // Other kinds of blocks end up here. ValueCompressor refuses anything but fixed-width values,
    // so their error comes from compress and not from this choice.
    return MiniBlockCompressorPtr(std::make_unique<ValueCompressor>());
  }

 private:
  version::VexilFileVersion version_;
};

Result<uint64_t> flat_bits(const pb::ArrayEncoding& e) {
  // Callers must have made sure that the description is a Flat; std::get throws for any other.
  const auto& f = std::get<pb::Flat>(e.array_encoding);
  // Values of 0 bits would be values of no bytes: no page holds them.
  if (f.bits_per_value == 0) return pv::Err(corrupt_page("A Flat description of 0 bits"));
  if (f.bits_per_value % 8 != 0)
    return pv::Err(not_supported(fmt::format("A Flat description of {} bits: 2.1 pages hold values of whole bytes",
                                             f.bits_per_value)));
  return f.bits_per_value;
}

// A description the strategy has no decompressor of this shape for,
// recorded at the strategy's line.
Error refused(const pb::ArrayEncoding& e, std::string_view shape,
              vexil_core::Location loc = vexil_core::Location::current()) {
  return not_supported(fmt::format("not yet implemented: {} as a {} decompressor",
                                   e.array_encoding.index() == 0 ? "an unset encoding" : "this encoding", shape),
                       loc);
}

// Maps a page's description to the object that can read it, with one method for each way of
// storing values. The descriptions come from the page, so missing parts and zero sizes are refused
// here, before a decompressor that divides by them is made.
class CoreDecompressorStrategy final : public DecompressorStrategy {
 public:
  void debug_fmt(pv::DebugWriter& w) const override { w.write("CoreDecompressorStrategy"); }

  Result<MiniBlockDecompressorPtr> create_miniblock_decompressor(const pb::ArrayEncoding& e) const override {
    if (std::holds_alternative<pb::Flat>(e.array_encoding)) {
      // Mini-block pages hold booleans as 1-bit values (the plain compressor
      // writes them so): refusing this width, as for other widths that are
      // not whole bytes, would leave every boolean column of a 2.1 file
      // unreadable.
      const auto& f = std::get<pb::Flat>(e.array_encoding);
      if (f.bits_per_value == 1) return MiniBlockDecompressorPtr(std::make_shared<ValueDecompressor>(1));
      return MiniBlockDecompressorPtr(std::make_shared<ValueDecompressor>(PV_TRY(flat_bits(e))));
    }
    if (const auto* b = std::get_if<pb::Bitpack2>(&e.array_encoding))
      return MiniBlockDecompressorPtr(std::make_shared<BitpackMiniBlockDecompressor>(b->uncompressed_bits_per_value));
    if (std::holds_alternative<pb::BinaryMiniBlock>(e.array_encoding))
      return MiniBlockDecompressorPtr(std::make_shared<BinaryMiniBlockDecompressor>());
    if (const auto* f = std::get_if<pb::FsstMiniBlock>(&e.array_encoding))
      return MiniBlockDecompressorPtr(std::make_shared<FsstMiniBlockDecompressor>(
          std::vector<uint8_t>(f->symbol_table.begin(), f->symbol_table.end())));
    if (const auto* p = std::get_if<pb::PackedStructFixedWidthMiniBlock>(&e.array_encoding))
      return MiniBlockDecompressorPtr(PV_TRY(PackedStructFixedWidthMiniBlockDecompressor::make(*p)));
    return pv::Err(refused(e, "mini-block"));
  }

  Result<FixedPerValueDecompressorPtr> create_fixed_per_value_decompressor(const pb::ArrayEncoding& e) const override {
    if (std::holds_alternative<pb::Flat>(e.array_encoding))
      return FixedPerValueDecompressorPtr(std::make_shared<ValueDecompressor>(PV_TRY(flat_bits(e))));
    if (const auto* l = std::get_if<pb::FixedSizeList>(&e.array_encoding)) {
      if (!l->items) return pv::Err(corrupt_page("A FixedSizeList description without items"));
      if (l->dimension == 0) return pv::Err(corrupt_page("A FixedSizeList description of dimension 0"));
      // The items may again be a list, hence the recursive call. The object made here expects the
      // items description to give the width of a whole list; the other form is handled by
      // RowsDecompressorStrategy.
      auto items = PV_TRY(create_fixed_per_value_decompressor(*l->items));
      return FixedPerValueDecompressorPtr(std::make_shared<FslPerValueDecompressor>(std::move(items), l->dimension));
    }
    return pv::Err(refused(e, "per-value"));
  }

  Result<BlockDecompressorPtr> create_block_decompressor(const pb::ArrayEncoding& e) const override {
    if (std::holds_alternative<pb::Flat>(e.array_encoding))
      return BlockDecompressorPtr(std::make_shared<ValueDecompressor>(PV_TRY(flat_bits(e))));
    if (const auto* c = std::get_if<pb::Constant>(&e.array_encoding))
      return BlockDecompressorPtr(std::make_shared<ConstantDecompressor>(
          std::vector<uint8_t>(c->value.begin(), c->value.end()), c->num_values));
    if (std::holds_alternative<pb::BinaryBlock>(e.array_encoding))
      return BlockDecompressorPtr(std::make_shared<BinaryBlockDecompressor>());
    return pv::Err(refused(e, "block"));
  }
};

}  // namespace

CompressionStrategyPtr core_compression_strategy(version::VexilFileVersion version) {
  return std::make_shared<CoreCompressionStrategy>(version);
}
namespace {

// Wraps another strategy and changes one of its answers: for fixed-size lists in full-zip pages it
// uses the known row width to tell which form of the description the page has. The mini-block and
// block methods just forward.
class RowsDecompressorStrategy final : public DecompressorStrategy {
 public:
  RowsDecompressorStrategy(DecompressorStrategyPtr inner, uint64_t row_bits)
      : inner_(std::move(inner)), row_bits_(row_bits) {}
  void debug_fmt(pv::DebugWriter& w) const override { inner_->debug_fmt(w); }
  Result<MiniBlockDecompressorPtr> create_miniblock_decompressor(const pb::ArrayEncoding& e) const override {
    return inner_->create_miniblock_decompressor(e);
  }
  Result<BlockDecompressorPtr> create_block_decompressor(const pb::ArrayEncoding& e) const override {
    return inner_->create_block_decompressor(e);
  }
  Result<FixedPerValueDecompressorPtr> create_fixed_per_value_decompressor(const pb::ArrayEncoding& e) const override {
    auto d = PV_TRY(inner_->create_fixed_per_value_decompressor(e));
    const auto* l = std::get_if<pb::FixedSizeList>(&e.array_encoding);
    // The normal reading is kept when it matches the row width. A description that is not a list
    // has no second form, so it is returned without comparing widths.
    if (!l || d->bits_per_value() == row_bits_) return d;
    auto items = PV_TRY(inner_->create_fixed_per_value_decompressor(*l->items));
    // The second reading takes the items description as the width of one item. For rows of 128
    // bits with dimension 4, a Flat of 128 passed the test above, a Flat of 32 gives 32 * 4 = 128
    // and is read per item, and a Flat of 64 fits neither form.
    if (items->bits_per_value() * l->dimension != row_bits_)
      return pv::Err(corrupt_page(fmt::format("A full-zip page of {}-bit values for rows of {} bits",
                                              d->bits_per_value(), row_bits_)));
    return FixedPerValueDecompressorPtr(
        std::make_shared<FslPerValueDecompressor>(std::move(items), l->dimension, /*per_item=*/true));
  }

 private:
  DecompressorStrategyPtr inner_;
  uint64_t row_bits_;
};

}  // namespace

// row_bits is the width of one whole row in bits, not of one item. It must come from a source
// other than the page's description, or the comparison would tell nothing.
DecompressorStrategyPtr decompressor_strategy_for_rows(DecompressorStrategyPtr strategy, uint64_t row_bits) {
  return std::make_shared<RowsDecompressorStrategy>(std::move(strategy), row_bits);
}

DecompressorStrategyPtr core_decompressor_strategy() { return std::make_shared<CoreDecompressorStrategy>(); }

}  // namespace vexil_encoding::encodings::physical
