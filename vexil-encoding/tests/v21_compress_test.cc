// Compressors of 2.1 pages: chunk layouts, round trips through the
// decompressors the stored descriptions name, and the strategies' choices.
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <optional>
#include <random>

#include "pv/columnar/array.h"
#include "test_util.h"
#include "vexil_encoding/data.h"
#include "vexil_encoding/encodings/physical/fsst.h"
#include "vexil_encoding/encodings/physical/miniblock.h"

namespace vexil_encoding::encodings::physical {
namespace {

namespace col = pv::columnar;
using data::FixedWidthDataBlock;
using data::VariableWidthBlock;
using vexil_core::ErrorKind;
using testing::flat;

// Failure is reported with EXPECT because gtest's ASSERT cannot be used in a function that returns
// a value. The call then goes on to value(), so pass arrays that from_array takes. The blocks
// carry the statistics that the bit-packer asks for later, which a block built by hand may lack.
DataBlock block_of(const col::ArrayRef& a) {
  auto b = data::from_array(a);
  EXPECT_TRUE(b.has_value()) << b.error().display();
  return std::move(b).value();
}

// The type is ignored: whatever is passed, the result is a field with just the name v. Tests whose
// outcome depends on the field's type build one with field_new_arrow instead.
Field field_of(col::DataType t) {
  Field f;
  f.name = "v";
  (void)t;
  return f;
}

std::string kind_of(const MiniBlockCompressor& c) { return pv::debug_string(c); }

// Decompresses every chunk through the decompressor named by `enc` and
// joins the values.
DataBlock decompress_all(const MiniBlockCompressed& c, const pb::ArrayEncoding& enc) {
  // The decompressor is picked from the description alone, so a compressor whose description does
  // not match its chunks fails here.
  auto d = core_decompressor_strategy()->create_miniblock_decompressor(enc);
  EXPECT_TRUE(d.has_value()) << d.error().display();
  data::DataBlockBuilder builder(c.data.size() * 2 + 64);
  uint64_t offset = 0, values = 0;
  for (size_t i = 0; i < c.chunks.size(); ++i) {
    bool last = i + 1 == c.chunks.size();
    // The last chunk stores 0 for its power of two and takes what is left, which is why the values
    // counted so far are passed in: of 1,500 values, chunk 0 gives 1,024 and the last one 1500 -
    // 1024 = 476.
    uint64_t n = chunk_num_values(c.chunks[i], last, c.num_values, values);
    auto bytes = c.data.slice_bytes(offset, c.chunks[i].num_bytes);
    EXPECT_TRUE(bytes.has_value());
    auto block = (*d)->decompress(std::move(bytes).value(), n);
    EXPECT_TRUE(block.has_value()) << block.error().display();
    EXPECT_TRUE(builder.append(*block, 0, n).has_value());
    // Chunks lie back to back with no gaps, so a chunk starts where the sizes before it add up to.
    offset += c.chunks[i].num_bytes;
    values += n;
  }
  EXPECT_EQ(values, c.num_values);
  auto out = std::move(builder).finish();
  EXPECT_TRUE(out.has_value());
  return std::move(out).value();
}

std::vector<uint8_t> bytes_of(const VexilBuffer& b) { return {b.data(), b.data() + b.size()}; }

TEST(V21Compress, BitpackChunksCarryTheirWidths) {
  // 1,500 8-bit values: the first 1,024 fit 3 bits, the rest 5 bits.
  std::vector<uint8_t> v(1500);
  // i % 8 reaches 7 (3 bits) and i % 32 reaches 31 (5 bits); the switch falls exactly on the chunk
  // boundary, so each chunk gets a width of its own.
  for (size_t i = 0; i < v.size(); ++i) v[i] = i < 1024 ? uint8_t(i % 8) : uint8_t(i % 32);
  auto block = block_of(col::UInt8Array::from_values(v));
  auto comp = core_compression_strategy()->create_miniblock_compressor(field_of(col::DataType::uint8()), block);
  ASSERT_TRUE(comp.has_value());
  EXPECT_EQ(kind_of(**comp), "BitpackMiniBlockEncoder");
  auto r = (*comp)->compress(std::move(block));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  auto& [chunks, enc] = *r;
  ASSERT_EQ(chunks.chunks.size(), 2u);
  // A chunk is its width, stored in the bytes of one value, followed by 1,024 packed values: 1 + 3
  // * 128 = 385 bytes. The 10 says that it holds 2^10 values.
  EXPECT_EQ(chunks.chunks[0], (MiniBlockChunk{385, 10}));
  // The last chunk has just 476 values but is packed as a full 1,024: 1 + 5 * 128 = 641 bytes. Its
  // count is left at 0 and found from the total.
  EXPECT_EQ(chunks.chunks[1], (MiniBlockChunk{641, 0}));
  EXPECT_EQ(chunks.data.size(), 1026u);
  EXPECT_EQ(chunks.data.data()[0], 3);
  EXPECT_EQ(chunks.data.data()[385], 5);
  ASSERT_TRUE(std::holds_alternative<pb::Bitpack2>(enc.array_encoding));
  auto back = decompress_all(chunks, enc);
  EXPECT_EQ(bytes_of(back.as<FixedWidthDataBlock>().data), v);
}

TEST(V21Compress, BitpackWidthsRoundTrip) {
  std::mt19937_64 rng(3);
  for (int bits : {8, 16, 32, 64}) {
    for (uint64_t width : {uint64_t(1), uint64_t(bits / 2), uint64_t(bits)}) {
      SCOPED_TRACE(::testing::Message() << bits << " bits at width " << width);
      // Two full chunks and one of 17 values, which makes the three chunks expected below.
      size_t n = 2048 + 17;
      col::ArrayRef a;
      std::vector<uint8_t> raw;
      // Shifting a 64-bit value by 64 is undefined in C++, so the full width gets its mask
      // separately.
      auto mask = width == 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1;
      // The top bit of the width is set in every value. Without it a chunk of small random numbers
      // could be packed narrower than width, and the size check below would fail. It also rules
      // out an all-zero chunk, which can send the block to another compressor.
      auto gen = [&] { return (rng() & mask) | (uint64_t(1) << (width - 1)); };
      if (bits == 8) {
        std::vector<uint8_t> v(n);
        for (auto& x : v) x = uint8_t(gen());
        a = col::UInt8Array::from_values(v);
      } else if (bits == 16) {
        std::vector<uint16_t> v(n);
        for (auto& x : v) x = uint16_t(gen());
        a = col::UInt16Array::from_values(v);
      } else if (bits == 32) {
        std::vector<int32_t> v(n);
        // At width 32 the forced top bit is the sign bit, so these values are negative; they must
        // survive packing as plain bit patterns.
        for (auto& x : v) x = int32_t(uint32_t(gen()));
        a = col::Int32Array::from_values(v);
      } else {
        std::vector<int64_t> v(n);
        for (auto& x : v) x = int64_t(gen());
        a = col::Int64Array::from_values(v);
      }
      auto block = block_of(a);
      // Copied out now because compress takes the block over.
      raw = bytes_of(block.as<FixedWidthDataBlock>().data);
      auto comp = core_compression_strategy()->create_miniblock_compressor(Field{}, block);
      ASSERT_TRUE(comp.has_value());
      auto r = (*comp)->compress(std::move(block));
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->first.chunks.size(), 3u);
      // The width word has the size of one value, and 1,024 values of width bits take 128 * width
      // bytes: 16-bit values at width 8 give 2 + 1024 = 1026.
      EXPECT_EQ(r->first.chunks[0].num_bytes, bits / 8 + 128 * width);
      EXPECT_EQ(bytes_of(decompress_all(r->first, r->second).as<FixedWidthDataBlock>().data), raw);
    }
  }
}

// The mini-block decompressor a stored Bitpack2 description of values of
// `bits` bits names.
Result<MiniBlockDecompressorPtr> bitpack_decompressor(uint64_t bits) {
  pb::ArrayEncoding e;
  pb::Bitpack2 b;
  // A count such as 12 still gets a decompressor; the refusal comes when a chunk is decompressed.
  b.uncompressed_bits_per_value = bits;
  e.array_encoding = b;
  return core_decompressor_strategy()->create_miniblock_decompressor(e);
}

TEST(V21Compress, DamagedBitpackChunksAreRefused) {
  auto d = bitpack_decompressor(16);
  ASSERT_TRUE(d.has_value());
  auto d64 = bitpack_decompressor(64);
  ASSERT_TRUE(d64.has_value());
  struct Case {
    const char* name;
    // A reference, so d and d64 must outlive the cases.
    const MiniBlockDecompressor& decompressor;
    std::vector<uint8_t> bytes;
    uint64_t n;
    ErrorKind kind;
    const char* text;
  };
  // A sound chunk for 16-bit values: a 2-byte width word, then 1,024 values of 1 bit in 128 bytes.
  // Three cases differ from it in one thing each (the width, the length or the value count), and
  // the check after the loop shows that the chunk itself is accepted.
  std::vector<uint8_t> ok(2 + 128, 0);
  ok[0] = 1;
  // A width past the values' own, with as many packed bytes as it names:
  // the unpacking refuses the width itself.
  std::vector<uint8_t> wide(2 + 128 * 17, 0);
  wide[0] = 17;
  auto zero = ok;
  zero[0] = 0;
  auto shortened = ok;
  shortened.pop_back();
  // Here the length agrees with the width, so the chunk gets past the length check and the
  // unpacking refuses it, with Internal rather than CorruptFile.
  const std::vector<uint8_t> bare_zero(8, 0);  // a 64-bit width word of 0 and nothing packed
  std::vector<Case> cases = {
      {"too short", **d, {1, 0, 0}, 1, ErrorKind::CorruptFile, "A bit-packed chunk of 3 bytes"},
      {"width above 16", **d, wide, 10, ErrorKind::Internal, "Unsupported width: 17"},
      {"width 0 with bytes packed", **d, zero, 10, ErrorKind::CorruptFile, "A bit-packed chunk of 130 bytes at width 0"},
      {"width 0 alone", **d64, bare_zero, 10, ErrorKind::Internal, "Unsupported width: 0"},
      {"length disagrees with width", **d, shortened, 10, ErrorKind::CorruptFile, "of 129 bytes at width 1"},
      {"more than 1024 values", **d, ok, 1025, ErrorKind::CorruptFile, "for 1025 values"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.decompressor.decompress(VexilBuffer(c.bytes), c.n);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    EXPECT_NE(r.error().display().find(c.text), std::string::npos) << r.error().display();
    // Values written straight into a buffer are refused alike.
    std::vector<uint8_t> out(1024 * 8);
    // c.n stays as it is while the last argument before the output is capped at 1,024, which out
    // can take at 8 bytes each. The case of 1,025 values therefore still claims too many.
    auto into = c.decompressor.decompress_into(VexilBuffer(c.bytes), c.n, 0, std::min<uint64_t>(c.n, 1024), out.data());
    ASSERT_FALSE(into.has_value());
    EXPECT_EQ(into.error().kind(), c.kind) << into.error().display();
  }
  EXPECT_TRUE((*d)->decompress(VexilBuffer(ok), 1024).has_value());

  // A stored value width other than 8, 16, 32 or 64 bits is not handled;
  // a chunk that is damaged as well is refused as damaged first.
  auto odd = bitpack_decompressor(12);
  ASSERT_TRUE(odd.has_value());
  const std::vector<uint8_t> chunk(2 + 128, 0);
  const std::pair<std::vector<uint8_t>, ErrorKind> odd_cases[] = {{{1, 0, 0}, ErrorKind::CorruptFile},
                                                                  {chunk, ErrorKind::NotSupported}};
  for (const auto& [bytes, kind] : odd_cases) {
    SCOPED_TRACE(bytes.size());
    auto r = (*odd)->decompress(VexilBuffer(std::vector<uint8_t>(bytes)), 10);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), kind) << r.error().display();
  }
}

TEST(V21Compress, ValueChunks) {
  struct Case {
    const char* name;
    col::ArrayRef array;
    std::vector<MiniBlockChunk> chunks;
  };
  // Zeros send the integers to the plain compressor; other values could be bit-packed, and the
  // sizes below would not hold.
  std::vector<int32_t> i32(1000, 0);
  std::vector<int64_t> i64(2048, 0);
  std::vector<bool> b(5000, true);
  // Full chunks hold a power of two of values: 4,096 bytes are 512 Int64 (2^9), and 512 bytes are
  // 4,096 booleans (2^12). The last chunk takes the rest, 5000 - 4096 = 904 bits or 113 bytes.
  // 2,048 Int64 fill four chunks exactly, and a last chunk of no bytes and no values still follows
  // them.
  std::vector<Case> cases = {
      {"1,000 Int32", col::Int32Array::from_values(i32), {{4000, 0}}},
      {"2,048 Int64", col::Int64Array::from_values(i64), {{4096, 9}, {4096, 9}, {4096, 9}, {4096, 9}, {0, 0}}},
      {"5,000 booleans", col::BooleanArray::from_values(b), {{512, 12}, {113, 0}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = block_of(c.array);
    auto comp = core_compression_strategy()->create_miniblock_compressor(Field{}, block);
    ASSERT_TRUE(comp.has_value());
    EXPECT_EQ(kind_of(**comp), "ValueEncoder");
    auto raw = bytes_of(block.as<FixedWidthDataBlock>().data);
    auto r = (*comp)->compress(std::move(block));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first.chunks, c.chunks);
    auto back = decompress_all(r->first, r->second);
    auto got = bytes_of(back.as<FixedWidthDataBlock>().data);
    got.resize(raw.size());
    EXPECT_EQ(got, raw);
  }
}

TEST(V21Compress, BinaryChunks) {
  struct Case {
    const char* name;
    std::vector<std::string> values;
    std::vector<MiniBlockChunk> chunks;
  };
  // A chunk is n + 1 offsets of 4 bytes, then the strings. One value of 10,000 bytes takes 8 +
  // 10000; 1,000 empty strings take 1001 * 4 = 4004. With 3,000, four chunks of 512 take 513 * 4 =
  // 2052 each and the last holds 952, so 953 * 4 = 3812. The 3-byte values give 2052 + 1536 =
  // 3588, then 88 values in 356 + 264 = 620, already a multiple of 4.
  std::vector<Case> cases = {
      {"one value of 10,000 bytes", {std::string(10000, 'x')}, {{10008, 0}}},
      {"1,000 empty strings", std::vector<std::string>(1000), {{4004, 0}}},
      {"3,000 empty strings", std::vector<std::string>(3000), {{2052, 9}, {2052, 9}, {2052, 9}, {2052, 9}, {3812, 0}}},
      {"3-byte values", std::vector<std::string>(600, "abc"), {{3588, 9}, {(4 * 89 + 3 * 88 + 3) / 4 * 4, 0}}},
  };
  // Values with 64-bit offsets give the very chunks of the same values with
  // 32-bit ones: a chunk's offsets are its own, 32 bits wide.
  const std::vector<std::pair<const char*, std::function<col::ArrayRef(const std::vector<std::string>&)>>> widths = {
      {"32-bit offsets", [](const auto& v) -> col::ArrayRef { return col::StringArray::from_values(v); }},
      {"64-bit offsets", [](const auto& v) -> col::ArrayRef { return col::LargeStringArray::from_values(v); }},
      {"64-bit binary offsets", [](const auto& v) -> col::ArrayRef { return col::LargeBinaryArray::from_values(v); }},
  };
  for (auto& c : cases) {
    // Filled by the first offset width and compared against by the others; declared inside the
    // loop so that each case starts afresh.
    std::optional<std::vector<uint8_t>> first_bytes;
    for (const auto& [width, make] : widths) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << width);
      auto block = block_of(make(c.values));
      auto comp = core_compression_strategy()->create_miniblock_compressor(Field{}, block);
      ASSERT_TRUE(comp.has_value());
      EXPECT_EQ(kind_of(**comp), "BinaryMiniBlockEncoder");
      auto r = (*comp)->compress(std::move(block));
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r->first.chunks, c.chunks);
      EXPECT_TRUE(std::holds_alternative<pb::BinaryMiniBlock>(r->second.array_encoding));
      if (!first_bytes)
        first_bytes = bytes_of(r->first.data);
      else
        EXPECT_EQ(bytes_of(r->first.data), *first_bytes);
      auto back = decompress_all(r->first, r->second);
      const auto& vw = back.as<VariableWidthBlock>();
      ASSERT_EQ(vw.num_values, c.values.size());
      // The chunks carry 32-bit offsets, so the joined block has them too, even where the input's
      // were 64 bits wide. There are n + 1 of them, which lets o[i + 1] be read for the last
      // value.
      auto* o = reinterpret_cast<const uint32_t*>(vw.offsets.data());
      for (size_t i = 0; i < c.values.size(); ++i)
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(vw.data.data()) + o[i], o[i + 1] - o[i]), c.values[i]);
    }
  }
}

TEST(V21Compress, DamagedBinaryChunksAreRefused) {
  auto d = core_decompressor_strategy()->create_miniblock_decompressor([] {
    pb::ArrayEncoding e;
    e.array_encoding = pb::BinaryMiniBlock{};
    return e;
  }());
  ASSERT_TRUE(d.has_value());
  struct Case {
    std::vector<uint8_t> bytes;
    uint64_t n;
    std::string text;
  };
  // Offsets count from the start of the chunk, so the first one also tells where the offsets end:
  // 8 leaves room for two of them, which is one value. Hence 5 values cannot fit in front of byte
  // 8. The other chunks are 3 bytes long, 10 bytes long (not whole 4-byte words), end a value at
  // byte 40 of 8, and step back from 12 to 10.
  std::vector<Case> cases = {
      {{8, 0, 0}, 1, "A variable-width chunk of 3 bytes"},
      {{8, 0, 0, 0, 9, 0, 0, 0, 'a', 0}, 1, "casting buffer failed during BinaryMiniBlock decompression"},
      {{8, 0, 0, 0, 40, 0, 0, 0}, 1, "offsets point outside it"},
      {{8, 0, 0, 0, 8, 0, 0, 0}, 5, "cannot hold 5 values"},
      {{12, 0, 0, 0, 10, 0, 0, 0, 1, 2, 3, 4}, 1, "offsets point outside it"},  // decreasing
  };
  for (auto& c : cases) {
    auto r = (*d)->decompress(VexilBuffer(c.bytes), c.n);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::CorruptFile);
    EXPECT_NE(r.error().display().find(c.text), std::string::npos) << r.error().display();
  }
}

TEST(V21Compress, BinaryBlockRoundTrip) {
  auto block = block_of(col::StringArray::from_values({"b", "", "ccc"}));
  auto [comp, enc] = core_compression_strategy()->create_block_compressor(Field{}, block).value();
  ASSERT_TRUE(std::holds_alternative<pb::BinaryBlock>(enc.array_encoding));
  auto buf = comp->compress(std::move(block));
  ASSERT_TRUE(buf.has_value());
  // The layout is the value count (3), the position of the string bytes (24), four 32-bit offsets
  // (0, 1, 1, 4) and the bytes. The position is 4 + 4 + 4 * 4 = 24, and the equal offsets 1 and 1
  // are the empty second string.
  EXPECT_EQ(bytes_of(*buf), (std::vector<uint8_t>{3, 0, 0, 0, 24, 0, 0, 0, 0, 0, 0,   0,   1,   0,
                                                  0, 0, 1, 0, 0,  0, 4, 0, 0, 0, 'b', 'c', 'c', 'c'}));
  auto d = core_decompressor_strategy()->create_block_decompressor(enc).value();
  auto back = d->decompress(std::move(buf).value());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->as<VariableWidthBlock>().num_values, 3u);
  EXPECT_EQ(bytes_of(back->as<VariableWidthBlock>().data), (std::vector<uint8_t>{'b', 'c', 'c', 'c'}));
  // Here the strings are said to start at byte 99 of an 8-byte buffer.
  EXPECT_FALSE(d->decompress(VexilBuffer(std::vector<uint8_t>{3, 0, 0, 0, 99, 0, 0, 0})).has_value());
}

TEST(V21Compress, FsstChunksAboveFourMebibytes) {
  std::vector<std::string> v;
  size_t total = 0;
  std::mt19937 rng(11);
  const char* words[] = {"bonjour", "documents", "recherche", "vectorielle", "parlevox"};
  // The total passes 4 MiB (4194304 bytes) by at least 100 bytes, and the strategy picks FSST; the
  // 10,000-byte string of BinaryChunks, far below that, gets the binary compressor.
  while (total < 4 * 1024 * 1024 + 100) {
    std::string s = std::string(words[rng() % 5]) + "-" + std::to_string(rng() % 1000);
    total += s.size();
    v.push_back(std::move(s));
  }
  auto block = block_of(col::StringArray::from_values(v));
  auto comp = core_compression_strategy()->create_miniblock_compressor(Field{}, block);
  ASSERT_TRUE(comp.has_value());
  EXPECT_EQ(kind_of(**comp), "FsstMiniBlockEncoder");
  auto r = (*comp)->compress(std::move(block));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_LT(r->first.data.size(), total);  // coded, not stored
  auto back = decompress_all(r->first, r->second);
  const auto& vw = back.as<VariableWidthBlock>();
  ASSERT_EQ(vw.num_values, v.size());
  auto* o = reinterpret_cast<const uint32_t*>(vw.offsets.data());
  for (size_t i = 0; i < v.size(); i += 997)
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(vw.data.data()) + o[i], o[i + 1] - o[i]), v[i]);
}

TEST(V21Compress, StrategyChoices) {
  auto s = core_compression_strategy();
  // One all-zero chunk sends 32-bit values to the plain compressor.
  std::vector<int32_t> sevens(2048, 7), with_zero_chunk(2048, 7);
  std::fill(with_zero_chunk.begin() + 1024, with_zero_chunk.end(), 0);
  EXPECT_EQ(kind_of(**s->create_miniblock_compressor(Field{}, block_of(col::Int32Array::from_values(sevens)))),
            "BitpackMiniBlockEncoder");
  EXPECT_EQ(kind_of(**s->create_miniblock_compressor(Field{}, block_of(col::Int32Array::from_values(with_zero_chunk)))),
            "ValueEncoder");
  // 64-bit offsets: chunks of variable-width values, no block compressor.
  auto large = block_of(col::LargeStringArray::from_values({"a"}));
  EXPECT_EQ(kind_of(**s->create_miniblock_compressor(Field{}, large)), "BinaryMiniBlockEncoder");
  auto no_block = s->create_block_compressor(Field{}, large);
  ASSERT_FALSE(no_block.has_value());
  EXPECT_NE(no_block.error().display().find("64 bits offsets"), std::string::npos);
  // Block compressor of 16-bit levels: Flat 16 in buffer 0.
  auto levels = block_of(col::UInt16Array::from_values({1, 2}));
  auto [c, e] = s->create_block_compressor(Field{}, levels).value();
  ASSERT_TRUE(std::holds_alternative<pb::Flat>(e.array_encoding));
  EXPECT_EQ(std::get<pb::Flat>(e.array_encoding).bits_per_value, 16u);
  // Strings per value (full-zip pages) are stored as they are, behind
  // lengths of their offsets' width.
  auto per_value = s->create_per_value_compressor(Field{}, block_of(col::StringArray::from_values({"a"})));
  ASSERT_TRUE(per_value.has_value()) << per_value.error().display();
  auto [strings, se] = per_value.value()->compress(block_of(col::StringArray::from_values({"a", "bc"}))).value();
  // The strings were made with 32-bit offsets, so their lengths are stored in 32 bits as well.
  EXPECT_EQ(variable_per_value_offset_bits(se), std::optional<uint64_t>(32));
  EXPECT_EQ(strings.as<data::VariableWidthBlock>().num_values, 2u);
  // e is the Flat description of the levels above; fixed-width values have no length in front of
  // them, so there is no offset width to give.
  EXPECT_FALSE(variable_per_value_offset_bits(e).has_value());
}

TEST(V21Compress, PlainCompressorRefusesOtherBlocks) {
  auto s = core_compression_strategy();
  // Creating a compressor leaves the block in place, so ints serves all three roles, while
  // compress takes its block over and strings makes a new one each time.
  auto ints = block_of(col::Int32Array::from_values({0, 0}));  // an all-zero chunk: the plain compressor
  auto strings = [] { return block_of(col::StringArray::from_values({"a", "bc"})); };
  struct Case {
    const char* role;
    Result<int> outcome;
    ErrorKind kind;
    const char* text;
  };
  // The three compressors return different result types; reducing each to Result<int> lets them
  // share one table.
  auto status = [](auto r) -> Result<int> {
    if (!r) return pv::Err(std::move(r).error());
    return 0;
  };
  // The mini-block role reports a block of the wrong kind as InvalidInput, the other two as
  // NotSupported with a slightly different text.
  std::vector<Case> cases;
  cases.push_back({"mini-block", status((*s->create_miniblock_compressor(Field{}, ints))->compress(strings())),
                   ErrorKind::InvalidInput, "Cannot compress a data block of type VariableWidth with ValueEncoder"});
  cases.push_back({"per-value", status((*s->create_per_value_compressor(Field{}, ints))->compress(strings())),
                   ErrorKind::NotSupported, "Cannot compress block of type VariableWidth with ValueEncoder"});
  cases.push_back({"block", status(s->create_block_compressor(Field{}, ints).value().first->compress(strings())),
                   ErrorKind::NotSupported, "Cannot compress block of type VariableWidth with ValueEncoder"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.role);
    ASSERT_FALSE(c.outcome.has_value());
    EXPECT_EQ(c.outcome.error().kind(), c.kind);
    EXPECT_NE(c.outcome.error().display().find(c.text), std::string::npos) << c.outcome.error().display();
  }
}

// The bit-packer refuses a block of another kind, then a value width it
// does not pack, before it looks for the block's chunk widths.
TEST(V21Compress, BitpackCompressorRefusesOtherBlocksBeforeReadingWidths) {
  // The choice is made on two sevens, and the packer is then handed blocks it was not chosen for.
  // One packer serves all the cases, so a refusal must leave it usable.
  auto packer =
      core_compression_strategy()->create_miniblock_compressor(Field{}, block_of(col::Int32Array::from_values({7, 7})));
  ASSERT_TRUE(packer.has_value());
  ASSERT_EQ(kind_of(**packer), "BitpackMiniBlockEncoder");
  // Blocks made by hand carry no statistics.
  auto fixed = [](uint64_t bits) {
    return DataBlock(FixedWidthDataBlock{VexilBuffer(std::vector<uint8_t>(bits / 8 * 4)), bits, 4});
  };
  struct Case {
    const char* what;
    DataBlock block;
    ErrorKind kind;
    const char* text;
  };
  // The order of the checks shows in the results: the 24-bit and 128-bit blocks lack statistics
  // too, yet are refused for their width. 32 bits can be packed, so that block gets as far as the
  // missing statistics.
  Case cases[] = {
      {"strings", block_of(col::StringArray::from_values({"a", "bc"})), ErrorKind::InvalidInput,
       "Cannot compress a data block of type VariableWidth with BitpackMiniBlockEncoder"},
      {"24-bit values", fixed(24), ErrorKind::NotSupported, "Bit-packing values of 24 bits"},
      {"128-bit values", fixed(128), ErrorKind::NotSupported, "Bit-packing values of 128 bits"},
      {"32-bit values without statistics", fixed(32), ErrorKind::Internal,
       "get_stat should be called after statistics are computed."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = (*packer)->compress(std::move(c.block));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    EXPECT_NE(r.error().display().find(c.text), std::string::npos) << r.error().display();
  }
}

// Fixed-size lists are compressed value by value as whole lists: n rows of
// d float32 items are n values of 32 × d bits, and read back as n × d items.
TEST(V21Compress, FixedSizeListsPerValue) {
  const int32_t dim = 4;
  std::vector<float> items;
  for (int i = 0; i < 5 * dim; ++i) items.push_back(float(i) / 8);
  auto vectors = col::FixedSizeListArray::from_values(col::Float32Array::from_values(items), dim).value();
  auto block = block_of(vectors);
  auto raw = bytes_of(block.as<data::FixedSizeListBlock>().child->as<FixedWidthDataBlock>().data);
  auto field = vexil_core::datatypes::field::field_new_arrow("v", vectors->type(), true).value();
  // A list block under a field of another type is the caller's mistake.
  auto plain = vexil_core::datatypes::field::field_new_arrow("v", col::DataType::float32(), true).value();
  auto refused = core_compression_strategy()->create_per_value_compressor(plain, block);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(refused.error().text(), "FSL data block without FSL field");
  auto comp = core_compression_strategy()->create_per_value_compressor(field, block);
  ASSERT_TRUE(comp.has_value()) << comp.error().display();
  auto out = (*comp)->compress(std::move(block));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  auto [values, enc] = std::move(out).value();
  ASSERT_TRUE(values.is<FixedWidthDataBlock>());
  // A value is now one whole list, 4 * 32 = 128 bits, and there are 5 values instead of 20 items.
  EXPECT_EQ(values.as<FixedWidthDataBlock>().bits_per_value, 32u * dim);
  EXPECT_EQ(values.as<FixedWidthDataBlock>().num_values, 5u);
  // The description wraps a Flat of 128 bits, the width of the list and not of an item; the items
  // read back at 128 / 4 = 32 bits.
  const auto* l = std::get_if<pb::FixedSizeList>(&enc.array_encoding);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->dimension, uint32_t(dim));
  ASSERT_TRUE(l->items.has_value());
  ASSERT_TRUE(std::holds_alternative<pb::Flat>(l->items->array_encoding));
  EXPECT_EQ(std::get<pb::Flat>(l->items->array_encoding).bits_per_value, 32u * dim);

  auto d = core_decompressor_strategy()->create_fixed_per_value_decompressor(enc);
  ASSERT_TRUE(d.has_value()) << d.error().display();
  EXPECT_EQ((*d)->bits_per_value(), 32u * dim);
  auto back = (*d)->decompress(std::move(values.as<FixedWidthDataBlock>().data), 5);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  ASSERT_TRUE(back->is<data::FixedSizeListBlock>());
  const auto& fsl = back->as<data::FixedSizeListBlock>();
  EXPECT_EQ(fsl.dimension, uint64_t(dim));
  ASSERT_TRUE(fsl.child->is<FixedWidthDataBlock>());
  EXPECT_EQ(fsl.child->as<FixedWidthDataBlock>().bits_per_value, 32u);
  EXPECT_EQ(fsl.child->as<FixedWidthDataBlock>().num_values, 5u * dim);
  EXPECT_EQ(bytes_of(fsl.child->as<FixedWidthDataBlock>().data), raw);
}

// A list of lists gets nested compressors, but a value of a full-zip page
// holds one level of list: the lists of lists are refused on both sides,
// and nothing is produced.
TEST(V21Compress, NestedFixedSizeListsPerValueAreNotSupported) {
  std::vector<float> items(2 * 3 * 4);
  std::iota(items.begin(), items.end(), 0.0f);
  auto inner = col::FixedSizeListArray::from_values(col::Float32Array::from_values(items), 4).value();
  auto outer = col::FixedSizeListArray::from_values(inner, 3).value();
  auto field = vexil_core::datatypes::field::field_new_arrow("v", outer->type(), true).value();
  auto comp = core_compression_strategy()->create_per_value_compressor(field, block_of(outer));
  // Making the compressor succeeds for nested lists; the refusal comes from compress.
  ASSERT_TRUE(comp.has_value()) << comp.error().display();
  const std::string shape = pv::debug_string(**comp);
  // rfind with position 0 can match at the start of the string alone, so this is a prefix test.
  EXPECT_EQ(shape.rfind("FslPerValueCompressor { items_compressor: FslPerValueCompressor { items_compressor: ", 0), 0u)
      << shape;
  EXPECT_NE(shape.find("dimension: 4 }, dimension: 3 }"), std::string::npos) << shape;
  auto out = (*comp)->compress(block_of(outer));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), ErrorKind::NotSupported);
  EXPECT_NE(out.error().display().find("Nested fixed-size lists in full-zip pages"), std::string::npos)
      << out.error().display();

  // A stored description of lists of lists: the lists the inner level gives
  // back are not values of one width.
  pb::FixedSizeList l;
  // l is used twice: a copy with dimension 4 becomes the inner encoding, then l is changed to
  // dimension 3 around it. The innermost Flat is 32 * 12 = 384 bits, one whole row of 3 * 4
  // floats.
  l.dimension = 4;
  l.items = flat(32 * 12);
  pb::ArrayEncoding nested_items;
  nested_items.array_encoding = l;
  l.dimension = 3;
  l.items = nested_items;
  pb::ArrayEncoding nested;
  nested.array_encoding = l;
  auto d = core_decompressor_strategy()->create_fixed_per_value_decompressor(nested);
  ASSERT_TRUE(d.has_value()) << d.error().display();
  // Two rows of 384 / 8 = 48 bytes, so the length fits the description and the nesting is what
  // gets refused.
  auto back = (*d)->decompress(VexilBuffer(std::vector<uint8_t>(2 * 48, 1)), 2);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().kind(), ErrorKind::NotSupported) << back.error().display();
}

TEST(V21Compress, DecompressorChoices) {
  auto d = core_decompressor_strategy();
  EXPECT_EQ((*d->create_fixed_per_value_decompressor(flat(32)))->bits_per_value(), 32u);
  EXPECT_FALSE(d->create_fixed_per_value_decompressor(flat(1)).has_value());
  EXPECT_FALSE(d->create_block_decompressor(flat(1)).has_value());
  EXPECT_TRUE(d->create_miniblock_decompressor(flat(1)).has_value());  // booleans of mini-block pages
  // A whole block holds a whole number of values.
  auto values = d->create_block_decompressor(flat(32));
  ASSERT_TRUE(values.has_value());
  // 12 bytes at 4 bytes a value are 3 values; the 10 bytes below would leave half a value over,
  // and are refused rather than cut to 2.
  auto three = (*values)->decompress(VexilBuffer(std::vector<uint8_t>(12, 1)));
  ASSERT_TRUE(three.has_value()) << three.error().display();
  EXPECT_EQ(three->as<FixedWidthDataBlock>().num_values, 3u);
  auto partial = (*values)->decompress(VexilBuffer(std::vector<uint8_t>(10, 1)));
  ASSERT_FALSE(partial.has_value());
  EXPECT_EQ(partial.error().kind(), ErrorKind::CorruptFile);
  pb::ArrayEncoding fsl;
  pb::FixedSizeList l;
  l.dimension = 3;
  // As in the list compressor's own descriptions, the Flat width is that of a whole list: 48 bits
  // are 3 items of 16, or 6 bytes a value.
  l.items = flat(48);
  fsl.array_encoding = l;
  auto per_value = d->create_fixed_per_value_decompressor(fsl);
  ASSERT_TRUE(per_value.has_value());
  EXPECT_EQ((*per_value)->bits_per_value(), 48u);
  EXPECT_EQ(pv::debug_string(**per_value),
            "FslPerValueDecompressor { items_decompressor: ValueDecompressor { bytes_per_value: 6 }, dimension: 3 }");
  pb::ArrayEncoding bp;
  bp.array_encoding = pb::Bitpack2{};
  EXPECT_FALSE(d->create_block_decompressor(bp).has_value());
  EXPECT_FALSE(d->create_fixed_per_value_decompressor(bp).has_value());
  pb::ArrayEncoding constant;
  pb::Constant c;
  // The length is given because the value contains a zero byte, at which a string made from the
  // literal alone would end.
  c.value = std::string("\x05\x00", 2);
  c.num_values = 7;
  constant.array_encoding = c;
  auto cd = d->create_block_decompressor(constant);
  ASSERT_TRUE(cd.has_value());
  // A constant needs no stored bytes: the count of 7 comes from the description, and the buffer is
  // empty.
  auto cb = (*cd)->decompress(VexilBuffer());
  ASSERT_TRUE(cb.has_value());
  EXPECT_EQ(cb->as<data::ConstantDataBlock>().num_values, 7u);
  EXPECT_FALSE(d->create_miniblock_decompressor(pb::ArrayEncoding{}).has_value());
}

// A stored Flat description whose values are not whole bytes is a width the
// 2.1 decompressors do not handle; one of 0 bits cannot be right.
TEST(V21Compress, FlatWidthsOfPartBytesAreNotSupported) {
  auto d = core_decompressor_strategy();
  enum class Op { Block, PerValue, MiniBlock };
  struct Case {
    Op op;
    uint64_t bits;
    ErrorKind kind;
  };
  // 1 bit is missing from the mini-block rows because that role accepts it; 4 and 20 bits stand in
  // its place. 0 bits is CorruptFile in all three roles.
  const Case cases[] = {
      {Op::Block, 1, ErrorKind::NotSupported},     {Op::Block, 12, ErrorKind::NotSupported},
      {Op::PerValue, 1, ErrorKind::NotSupported},  {Op::PerValue, 33, ErrorKind::NotSupported},
      {Op::MiniBlock, 4, ErrorKind::NotSupported}, {Op::MiniBlock, 20, ErrorKind::NotSupported},
      {Op::Block, 0, ErrorKind::CorruptFile},      {Op::PerValue, 0, ErrorKind::CorruptFile},
      {Op::MiniBlock, 0, ErrorKind::CorruptFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "op " << int(c.op) << ", " << c.bits << " bits");
    // The refusal's kind and text, or none when the description was taken.
    auto error_of = [](const auto& r) -> std::optional<std::pair<ErrorKind, std::string>> {
      if (r.has_value()) return std::nullopt;
      return std::pair{r.error().kind(), r.error().display()};
    };
    std::optional<std::pair<ErrorKind, std::string>> st;
    switch (c.op) {
      case Op::Block:
        st = error_of(d->create_block_decompressor(flat(c.bits)));
        break;
      case Op::PerValue:
        st = error_of(d->create_fixed_per_value_decompressor(flat(c.bits)));
        break;
      case Op::MiniBlock:
        st = error_of(d->create_miniblock_decompressor(flat(c.bits)));
        break;
    }
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->first, c.kind) << st->second;
  }
}

// An error names the line that raised it: refusals of different compressors,
// decompressor roles and FSST calls point at their own steps, not at one
// shared line that builds their text.
TEST(V21Compress, RefusalsNameTheStepThatRaisedThem) {
  struct Raised {
    std::string what;
    vexil_core::Error error;
  };
  std::vector<Raised> raised;
  // ASSERT returns from this lambda alone, not from the test. A call that does not fail is
  // reported but adds nothing to raised, and the later entries move down by one.
  auto keep = [&](std::string what, auto r) {
    ASSERT_FALSE(r.has_value()) << what;
    raised.push_back({std::move(what), std::move(r).error()});
  };
  auto all_null = [] { return DataBlock(data::AllNullDataBlock{8}); };
  auto strategy = core_compression_strategy();
  const Field field = field_of(col::DataType::int32());
  auto ints = [] { return block_of(col::Int32Array::from_values({1, 2, 3})); };
  auto strings = [] { return block_of(col::StringArray::from_values({"a", "bc"})); };
  keep("ValueEncoder", (*strategy->create_miniblock_compressor(field, block_of(col::Int8Array::from_values({0}))))
                           ->compress(all_null()));
  keep("BitpackMiniBlockEncoder", (*strategy->create_miniblock_compressor(field, ints()))->compress(all_null()));
  keep("BinaryMiniBlockEncoder", (*strategy->create_miniblock_compressor(field, strings()))->compress(all_null()));
  keep("ValueEncoder per value", (*strategy->create_per_value_compressor(field, ints()))->compress(all_null()));
  keep("ValueEncoder block", (*strategy->create_block_compressor(field, ints())).first->compress(all_null()));
  pb::ArrayEncoding bitpack;
  bitpack.array_encoding = pb::Bitpack2{};
  auto d = core_decompressor_strategy();
  keep("block decompressor", d->create_block_decompressor(bitpack));
  keep("per-value decompressor", d->create_fixed_per_value_decompressor(bitpack));
  keep("mini-block decompressor", d->create_miniblock_decompressor(pb::ArrayEncoding{}));
  // FSST refuses offsets past the strings (coding) and a table without its
  // magic (expanding).
  VariableWidthBlock past{VexilBuffer(std::vector<uint8_t>(4194304, 'x')),
                          VexilBuffer::from_typed_list(std::vector<int32_t>{0, 4194305}), 32, 1,
                          statistics::new_block_info()};
  // The data is 4194304 bytes and the one string ends at 4194305, a single byte past it.
  keep("FSST coding", fsst_code_strings(past));
  VariableWidthBlock codes{VexilBuffer(std::vector<uint8_t>{1}),
                           VexilBuffer::from_typed_list(std::vector<int32_t>{0, 1}), 32, 1,
                           statistics::new_block_info()};
  keep("FSST expanding", fsst_expand_strings(std::vector<uint8_t>(2312, 0), codes, 1));

  for (size_t i = 0; i < raised.size(); ++i) {
    SCOPED_TRACE(raised[i].what + ": " + raised[i].error.display());
    auto at = raised[i].error.location();
    ASSERT_TRUE(at.has_value());
    const std::string file = at->file;
    const std::string expected = raised[i].what.starts_with("FSST") ? "fsst.cc" : "miniblock.cc";
    EXPECT_TRUE(file.ends_with(expected)) << file;
    // Each refusal is compared with those before it, which covers every pair once. Lines are
    // compared within one file, since equal numbers in different files are different places.
    for (size_t j = 0; j < i; ++j) {
      if (std::string_view(raised[j].error.location()->file) == file) {
        EXPECT_NE(raised[j].error.location()->line, at->line) << "same line as " << raised[j].what;
      }
    }
  }
  // Entries 8 and 9 are the two FSST calls, the last ones kept; a keep added before them shifts
  // these numbers.
  EXPECT_EQ(raised[8].error.kind(), ErrorKind::IO);
  EXPECT_EQ(raised[9].error.kind(), ErrorKind::IO);
}

}  // namespace
}  // namespace vexil_encoding::encodings::physical
