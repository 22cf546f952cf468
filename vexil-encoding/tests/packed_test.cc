// Packed structs: the row layout, ranged reads of rows, round trips, the
// 2.1 mini-block form and the descriptions and data they refuse.
#include <gtest/gtest.h>

#include "test_util.h"
#include "vexil_encoding/encodings/physical/packed_struct.h"
#include "vexil_encoding/encodings/physical/physical.h"
#include "vexil_encoding/format.h"

namespace vexil_encoding::testing {
namespace {

namespace phys = encodings::physical;
namespace pb = ::pb::vexil::encodings;
using data::DataBlock;
using data::FixedWidthDataBlock;
using data::StructDataBlock;
using decoder::RowRange;
using decoder::RowSelection;

// Gives row i the values x = i + 1, y = i + 4 and z = i + 7, so the three columns differ in each
// row and a swapped field shows up. The field widths are 1, 4 and 8 bytes, which is where the 13
// in the offsets of the tests below comes from. Tests that need only the type call it with one
// row. x wraps to 0 at row 255, as it is a uint8.
col::ArrayRef xyz(int rows) {
  std::vector<uint8_t> x;
  std::vector<int32_t> y;
  std::vector<int64_t> z;
  for (int i = 0; i < rows; ++i) {
    x.push_back(uint8_t(i + 1));
    y.push_back(i + 4);
    z.push_back(int64_t(i) + 7);
  }
  col::Fields f{col::Field::make("x", col::DataType::uint8(), false),
                col::Field::make("y", col::DataType::int32(), false),
                col::Field::make("z", col::DataType::int64(), false)};
  return col::StructArray::try_new(
             f, {col::UInt8Array::from_values(x), col::Int32Array::from_values(y), col::Int64Array::from_values(z)},
             std::nullopt)
      .value();
}

// Each child gets its own encoder instance, in field order, so the count passed in has to match
// the number of fields of the struct being encoded. The value encoders suit the plain fixed-width
// children of xyz; other child kinds need encoders of their own, as RefusedChildren builds.
phys::PackedStructEncoder encoder_for(size_t children) {
  std::vector<encoder::ArrayEncoderPtr> inner;
  for (size_t i = 0; i < children; ++i)
    inner.push_back(std::make_shared<phys::BasicEncoder>(std::make_shared<phys::ValueEncoder>()));
  return phys::PackedStructEncoder(std::move(inner));
}

TEST(PackedStruct, RowsOfThirteenBytes) {
  auto array = xyz(3);
  auto block = expect_ok(data::from_array(array));
  // Starting at 3 instead of 0 tells an index taken from the counter apart from a constant: the
  // packed buffer must get index 3 and leave the counter at 4. It moves by one for the whole
  // struct, not by one per child.
  uint32_t counter = 3;
  auto encoded = expect_ok(encoder_for(3).encode(std::move(block), array->type(), counter));
  EXPECT_EQ(counter, 4u);
  const auto* ps = encoded.encoding.get_packed_struct();
  ASSERT_NE(ps, nullptr);
  EXPECT_EQ(ps->inner.size(), 3u);
  EXPECT_EQ(ps->buffer->buffer_index, 3u);
  const auto& rows = encoded.data.as<FixedWidthDataBlock>();
  // 1 + 4 + 8 bytes with no alignment padding; a C struct with the same members would usually take
  // 16. Three rows therefore fill 39 bytes.
  EXPECT_EQ(rows.bits_per_value, 13u * 8);
  ASSERT_EQ(rows.data.size(), 39u);
  // Row 1 starts at byte 13: x at +0, y at +1, z at +5.
  const uint8_t* r1 = rows.data.data() + 13;
  EXPECT_EQ(r1[0], 2);
  int32_t y;
  int64_t z;
  // Within the packed row y and z sit at odd or otherwise unaligned offsets, so they are copied
  // out with memcpy; reading them through a cast pointer would be undefined behaviour.
  std::memcpy(&y, r1 + 1, 4);
  std::memcpy(&z, r1 + 5, 8);
  EXPECT_EQ(y, 5);
  EXPECT_EQ(z, 8);

  // The decoder gets its own copy of the 39 row bytes. The last argument holds the byte width of
  // each field in field order, and the widths must add up to the 13-byte row.
  phys::PackedStructPageDecoder decoder(
      pv::Bytes::from_vector(std::vector<uint8_t>(rows.data.data(), rows.data.data() + 39)), array->type().fields(),
      {1, 4, 8});
  // The second argument is a number of rows, not an end: this reads rows 1 and 2 and is compared
  // with slice(1, 2). By the same reading decode(2, 2) below asks for rows 2 and 3 of a three-row
  // page and has to fail.
  auto two = expect_ok(decoder.decode(1, 2));
  auto back = col::make_array(expect_ok(DataBlock::into_arrow(std::move(two), array->type(), true)));
  EXPECT_TRUE(col::array_equal(*back, *array->slice(1, 2))) << back->to_string();
  // Zero rows still yield a struct block with a child per field, so a caller can rely on its
  // shape.
  auto none = expect_ok(decoder.decode(0, 0));
  EXPECT_EQ(none.as<StructDataBlock>().children.size(), 3u);
  auto past = decoder.decode(2, 2);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind(), vexil_core::ErrorKind::CorruptFile);
}

// A stored packed-struct description gives each field of the struct the
// scheduler of its own child description; one child short is damage, one
// more than the fields is not read.
TEST(PackedStruct, DescriptionsNeedAChildPerField) {
  // 130 bytes is ten rows of the 13-byte struct.
  const std::vector<std::pair<uint64_t, uint64_t>> page_buffers{{0, 130}};
  phys::PageBufferLocations loc{page_buffers, {}, {}};
  const auto type = xyz(1)->type();
  for (size_t children : {2u, 3u, 4u}) {
    SCOPED_TRACE(children);
    pb::ArrayEncoding e;
    auto& ps = e.set_packed_struct();
    // Every child is described as 8 bits wide although y and z are wider. The case with three
    // children is still expected to succeed, so what this test varies is the number of children
    // alone.
    for (size_t i = 0; i < children; ++i) ps.inner.push_back(format::flat_encoding(8, 0));
    ps.buffer = pb::Buffer{0, pb::Buffer_BufferType::page};
    auto s = phys::scheduler_for_encoding(e, loc, type);
    if (children < 3) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().kind(), vexil_core::ErrorKind::CorruptFile);
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().display();
    // rfind with position 0 can match only at the start, which makes this a prefix check that does
    // not search the rest of the string.
    EXPECT_EQ(pv::debug_string(*s.value()).rfind("PackedStructPageScheduler { _inner_schedulers: [", 0), 0u);
  }
}

TEST(PackedStruct, RangesReadOneByteRangeEach) {
  std::vector<uint8_t> image(1200, 0);
  // Each byte from 1000 on holds its own distance from the page start, so a decoded x value tells
  // which stored byte it was read from.
  for (size_t i = 0; i < 200; ++i) image[1000 + i] = uint8_t(i);
  auto mem = InMemoryEncodingsIo::make(pv::Bytes::from_vector(std::move(image)));
  auto type = xyz(1)->type();
  // The page starts at byte 1000 and holds ten rows.
  auto scheduler = expect_ok(phys::make_packed_struct_scheduler({}, type, 1000, 13 * 10));
  // Row ranges are half-open and scale by 13: {0, 2} becomes bytes 0 to 26 and {5, 6} becomes 65
  // to 78, each shifted by 1000. Both travel in one request, which is already recorded before
  // anything waits on the load, and the priority 7 is handed on unchanged.
  auto load = scheduler->schedule_ranges(std::vector<RowRange>{{0, 2}, {5, 6}}, mem, 7);
  ASSERT_EQ(mem->num_requests(), 1u);
  auto request = mem->requests()[0];
  EXPECT_EQ(request.priority, 7u);
  ASSERT_EQ(request.ranges.size(), 2u);
  EXPECT_EQ(request.ranges[0].start, 1000u);
  EXPECT_EQ(request.ranges[0].end, 1026u);
  EXPECT_EQ(request.ranges[1].start, 1065u);
  EXPECT_EQ(request.ranges[1].end, 1078u);
  // The fetched ranges are joined in order, so decoder rows 0, 1 and 2 are stored rows 0, 1 and 5.
  auto decoder = expect_ok(pv::runtime::block_on(std::move(load).wait()));
  // Row 2 of the decoder is stored row 5: its x byte is at 65.
  auto block = expect_ok(decoder->decode(2, 1));
  EXPECT_EQ(block.as<StructDataBlock>().children[0].as<FixedWidthDataBlock>().data.data()[0], 65);
  // Rows past the page buffer are refused before anything is read.
  auto past = pv::runtime::block_on(scheduler->schedule_ranges(std::vector<RowRange>{{9, 11}}, mem, 0).wait());
  // Row 10 would end at byte 143 of a 130-byte page. The error comes out of the awaited load, not
  // out of schedule_ranges itself.
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind(), vexil_core::ErrorKind::CorruptFile);
  // The count is still the one from the first load, which shows that the refused range never
  // reached the io.
  EXPECT_EQ(mem->num_requests(), 1u);
}

TEST(PackedStruct, RoundTripWithVectorChildren) {
  constexpr int kRows = 50;
  std::vector<float> f;
  // Quarters are exact in a float, so the rows can be compared for equality after the round trip.
  for (int i = 0; i < kRows * 3; ++i) f.push_back(float(i) / 4);
  auto vec = col::FixedSizeListArray::from_values(col::Float32Array::from_values(f), 3).value();
  std::vector<int64_t> ids;
  for (int i = 0; i < kRows; ++i) ids.push_back(i * 11);
  col::Fields children{col::Field::make("id", col::DataType::int64(), false),
                       col::Field::make("v", vec->type(), false)};
  auto s = col::StructArray::try_new(children, {col::Int64Array::from_values(ids), vec}, std::nullopt).value();
  // The "packed" metadata on the struct field asks for the packed layout; the two checks after the
  // encode confirm that it took effect. A row here is 8 bytes of id and 3 * 4 bytes of vector, 20
  // in all.
  auto field = col::Field::make("p", s->type(), false, {{"packed", "true"}});
  auto batch = col::RecordBatch::try_new(col::Schema::make({field}), {s}).value();
  auto e = encode(batch);
  ASSERT_EQ(e.page_table.size(), 1u) << "one column for the whole struct";
  EXPECT_NE(e.page_table[0]->page_infos[0].encoding.as_legacy()->get_packed_struct(), nullptr);
  // The selections cover the whole column, two ranges with a gap, and indices. In the last one row
  // 4 is named twice and has to come back twice, and 49 is the final row.
  for (const auto& sel : {RowSelection::ranges({RowRange{0, 50}}),
                          RowSelection::ranges({RowRange{0, 2}, RowRange{5, 6}}), RowSelection::indices({4, 4, 49})}) {
    auto got = expect_ok(read(e, sel, 16));
    expect_same_rows(concat(batch.schema(), got), expected_rows(batch, sel));
  }
}

TEST(PackedStruct, RefusedChildren) {
  struct Case {
    const char* name;
    col::ArrayRef child;
    std::string message;
  };
  // With two items per vector the null is an item of the first vector; both vectors themselves are
  // valid.
  auto nullable_items = col::FixedSizeListArray::from_values(col::Int16Array::from({1, std::nullopt, 3, 4}), 2).value();
  std::vector<Case> cases = {
      {"strings", col::StringArray::from_values({"a", "b"}),
       "Packed struct encoder currently only implemented for fixed-width data blocks"},
      {"vectors with null items", nullable_items, "Packed struct encoder cannot pack nullable fixed-width data blocks"},
  };
  for (const auto& c : cases) {
    col::Fields f{col::Field::make("c", c.child->type(), true)};
    auto s = col::StructArray::try_new(f, {c.child}, std::nullopt).value();
    auto block = expect_ok(data::from_array(s));
    uint32_t counter = 0;
    // The strings get the string path's encoder, the vectors the value one.
    std::vector<encoder::ArrayEncoderPtr> inner{
        c.child->type().is_byte_array()
            ? encoder::ArrayEncoderPtr(std::make_shared<phys::BinaryEncoder>(
                  std::make_shared<phys::BasicEncoder>(std::make_shared<phys::ValueEncoder>()), std::nullopt, nullptr))
            : encoder::ArrayEncoderPtr(std::make_shared<phys::FslEncoder>(
                  std::make_shared<phys::BasicEncoder>(std::make_shared<phys::ValueEncoder>()), 2))};
    auto r = phys::PackedStructEncoder(inner).encode(std::move(block), s->type(), counter);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::InvalidInput) << c.name;
    // Both cases share the InvalidInput kind, so the message is what tells which refusal was hit.
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << c.name << ": " << r.error().display();
  }
  // A struct without fields would have rows of zero bytes, and a buffer size could not be turned
  // into a row count. It has to be an error, not an empty list of widths.
  auto empty = phys::packed_child_widths(col::DataType::struct_({}));
  ASSERT_FALSE(empty.has_value());
  auto strings =
      phys::packed_child_widths(col::DataType::struct_({col::Field::make("s", col::DataType::utf8(), true)}));
  ASSERT_FALSE(strings.has_value());
  // The same unsuitable child type has another kind here: asking for widths from the type gives
  // NotSupported, while encoding a block gives InvalidInput.
  EXPECT_EQ(strings.error().kind(), vexil_core::ErrorKind::NotSupported);
}

// Answers every range with one byte less than asked.
class ShortIo final : public EncodingsIo {
 public:
  std::string debug() const override { return "ShortIo"; }
  PendingIo submit_request(std::span<const io::ByteRange> ranges, uint64_t) const override {
    std::vector<pv::Bytes> out;
    // Still one reply per range, so only the length is off. Ranges must not be empty, because the
    // unsigned size would wrap below zero.
    for (const auto& r : ranges) out.push_back(pv::Bytes::from_vector(std::vector<uint8_t>(r.end - r.start - 1, 0)));
    return PendingIo(io::IoResult(std::move(out)));
  }
};

TEST(PackedStruct, ShortFetchedRowsAreRefused) {
  auto scheduler = expect_ok(phys::make_packed_struct_scheduler({}, xyz(1)->type(), 0, 13 * 4));
  auto r = pv::runtime::block_on(
      scheduler->schedule_ranges(std::vector<RowRange>{{0, 2}}, std::make_shared<ShortIo>(), 0).wait());
  // The missing byte is caught while loading: two rows need 26 bytes and 25 arrive, so no decoder
  // is handed out.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::CorruptFile);
  EXPECT_NE(r.error().display().find("returned 25 bytes where its rows need 26"), std::string::npos)
      << r.error().display();
}

// ---------------------------------------------------------------------------
// 2.1 mini-blocks.

DataBlock two_children(uint64_t rows) {
  std::vector<uint32_t> a;
  std::vector<uint64_t> b;
  for (uint64_t i = 0; i < rows; ++i) {
    a.push_back(uint32_t(i * 3));
    // The shift leaves the low five bytes of b zero, so a copy from the wrong offset is unlikely
    // to match by chance. Values stay distinct for fewer than 2^24 rows.
    b.push_back(i << 40);
  }
  std::vector<DataBlock> children;
  children.push_back(
      DataBlock(FixedWidthDataBlock{buffer::VexilBuffer::from_typed_list(a), 32, rows, statistics::new_block_info()}));
  children.push_back(
      DataBlock(FixedWidthDataBlock{buffer::VexilBuffer::from_typed_list(b), 64, rows, statistics::new_block_info()}));
  return DataBlock(StructDataBlock{std::move(children), statistics::new_block_info()});
}

TEST(PackedMiniBlock, CompressAndDecompress) {
  constexpr uint64_t kRows = 1000;
  auto [chunks, encoding] = expect_ok(phys::PackedStructFixedWidthMiniBlockEncoder().compress(two_children(kRows)));
  const auto* d = encoding.get_packed_struct_fixed_width_mini_block();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->bits_per_values, (std::vector<uint32_t>{32, 64}));
  ASSERT_TRUE(d->flat && d->flat->get_flat());
  // The flat description covers the whole row, 32 + 64 bits, while bits_per_values keeps the split
  // needed to take it apart again.
  EXPECT_EQ(d->flat->get_flat()->bits_per_value, 96u);
  EXPECT_EQ(chunks.num_values, kRows);
  // 12-byte rows: 512 rows (6144 bytes) per chunk, the rest in the last.
  ASSERT_EQ(chunks.chunks.size(), 2u);
  // The second number is the base-2 logarithm of the row count, 2^9 = 512. The last chunk carries
  // 0, and its 488 rows follow from num_values less the rows before it.
  EXPECT_EQ(chunks.chunks[0], (phys::MiniBlockChunk{512 * 12, 9}));
  EXPECT_EQ(chunks.chunks[1], (phys::MiniBlockChunk{(1000 - 512) * 12, 0}));

  auto decompressor = expect_ok(phys::PackedStructFixedWidthMiniBlockDecompressor::make(*d));
  auto all = std::move(chunks.data).into_bytes();
  // Decompresses the second chunk alone, so its row 0 is row 512 of the block. The caller supplies
  // the row count.
  auto block = expect_ok(decompressor->decompress(buffer::VexilBuffer(all.slice(512 * 12, 488 * 12)), 488));
  const auto& kids = block.as<StructDataBlock>().children;
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[0].as<FixedWidthDataBlock>().bits_per_value, 32u);
  EXPECT_EQ(kids[1].as<FixedWidthDataBlock>().bits_per_value, 64u);
  uint32_t a;
  uint64_t b;
  // The children are separate columns again, so row 1 lies at 4 bytes in the first and 8 in the
  // second. It is row 513 of the block, where a is 1539.
  std::memcpy(&a, kids[0].as<FixedWidthDataBlock>().data.data() + 4, 4);
  std::memcpy(&b, kids[1].as<FixedWidthDataBlock>().data.data() + 8, 8);
  EXPECT_EQ(a, 513u * 3);
  EXPECT_EQ(b, uint64_t(513) << 40);

  // 256 rows of 12 bytes need 3072 bytes, and only 100 are given.
  auto short_chunk = decompressor->decompress(buffer::VexilBuffer(all.slice(0, 100)), 256);
  ASSERT_FALSE(short_chunk.has_value());
  EXPECT_EQ(short_chunk.error().kind(), vexil_core::ErrorKind::CorruptFile);
}

TEST(PackedMiniBlock, RefusedBlocksAndDescriptions) {
  auto not_struct = phys::PackedStructFixedWidthMiniBlockEncoder().compress(DataBlock(FixedWidthDataBlock{
      buffer::VexilBuffer::from_typed_list(std::vector<uint32_t>{1}), 32, 1, statistics::new_block_info()}));
  ASSERT_FALSE(not_struct.has_value());
  EXPECT_NE(not_struct.error().display().find("Cannot compress a data block of type FixedWidth"), std::string::npos);

  std::vector<DataBlock> bits;
  // One-bit values have no whole-byte place in a row, so a struct with such a child is refused.
  bits.push_back(DataBlock(FixedWidthDataBlock{buffer::VexilBuffer::from_typed_list(std::vector<uint8_t>{1}), 1, 8,
                                               statistics::new_block_info()}));
  auto sub_byte = phys::PackedStructFixedWidthMiniBlockEncoder().compress(
      DataBlock(StructDataBlock{std::move(bits), statistics::new_block_info()}));
  ASSERT_FALSE(sub_byte.has_value());

  using Desc = ::pb::vexil::encodings::PackedStructFixedWidthMiniBlock;
  struct Case {
    const char* name;
    Desc description;
    vexil_core::ErrorKind kind;
  };
  // The other descriptions start as copies of this one, so each changes only what its case is
  // about.
  Desc no_flat;
  no_flat.bits_per_values = {32};
  Desc not_flat = no_flat;
  not_flat.flat = format::nullable_all_nulls();
  Desc odd_width = no_flat;
  odd_width.flat = format::flat_encoding(36, 0);
  // The child width agrees with the flat width of 36, so the sum is right and only the part byte
  // is left to object to. In the mismatch case below, both widths are whole bytes but 32 does not
  // add up to 64.
  odd_width.bits_per_values = {36};
  Desc mismatch = no_flat;
  mismatch.flat = format::flat_encoding(64, 0);
  std::vector<Case> cases = {{"no flat", no_flat, vexil_core::ErrorKind::NotSupported},
                             {"not Flat", not_flat, vexil_core::ErrorKind::NotSupported},
                             {"36 bits", odd_width, vexil_core::ErrorKind::CorruptFile},
                             {"widths do not add up", mismatch, vexil_core::ErrorKind::CorruptFile}};
  for (const auto& c : cases) {
    // The refusal comes from make, before any chunk data is involved. A missing or non-flat inner
    // description counts as NotSupported, while contradictory widths count as damage.
    auto r = phys::PackedStructFixedWidthMiniBlockDecompressor::make(c.description);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().display();
  }
}

}  // namespace
}  // namespace vexil_encoding::testing
