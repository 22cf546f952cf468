// Bit-packed 2.0 pages of non-negative integers: the width rule, the reads a
// set of row ranges makes, and pages written by the 2.1 array strategy read
// back through the 2.0 pipeline.
#include <gtest/gtest.h>

#include "test_util.h"
#include "vexil_encoding/encodings/physical/bitpack_fastlanes.h"

namespace vexil_encoding::encodings::physical {
namespace {

namespace col = pv::columnar;
using namespace vexil_encoding::testing;

// The width of a page is the bit count of its largest value that is not null, with two special
// cases: a page of zeros still takes 1 bit, and one negative value takes the full width of the
// type. So 200 needs 8 bits, 5 needs 3, and a null beside 3 leaves the width at 2. A float array
// gets no width and is refused.
TEST(V21Bitpacked, PageWidth) {
  struct Case {
    const char* name;
    col::ArrayRef array;
    uint64_t width;
  };
  std::vector<Case> cases = {
      {"u8 up to 200", col::UInt8Array::from_values({0, 200, 17}), 8},
      {"u8 {0, 1, 5}", col::UInt8Array::from_values({0, 1, 5}), 3},
      {"all zero", col::Int32Array::from_values({0, 0}), 1},
      {"a negative i32", col::Int32Array::from_values({3, -1}), 32},
      {"null slots do not count", col::Int64Array::from({std::optional<int64_t>(3), std::nullopt}), 2},
  };
  for (const auto& c : cases) EXPECT_EQ(page_bit_width({c.array}).value(), c.width) << c.name;
  auto refused = page_bit_width({col::Float32Array::from_values({1.0f})});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::NotSupported);
}

// An encoder made for a width its values cannot take is refused as the
// packing entry points refuse that width, whether the page has values or not.
TEST(V21Bitpacked, EncoderOfAWidthOutsideTheValuesIsRefused) {
  // Widths just below and just above what an 8-bit value can take, 1 to 8. The constructor accepts
  // either one; the refusal comes from encode.
  for (uint64_t width : {0u, 9u}) {
    for (bool empty : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "width " << width << (empty ? ", no values" : ""));
      BitpackedForNonNegArrayEncoder enc(width, col::DataType::uint8());
      DataBlock block = empty ? DataBlock(data::FixedWidthDataBlock{VexilBuffer(), 8, 0, statistics::new_block_info()})
                              : expect_ok(data::from_array(col::UInt8Array::from_values({1, 2, 3})));
      uint32_t index = 0;
      auto r = enc.encode(std::move(block), col::DataType::uint8(), index);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::Internal);
      EXPECT_EQ(r.error().message(),
                fmt::format("internal error: entered unreachable code: Unsupported width: {}", width));
      // The counter the caller passes in must not move when the call is refused.
      EXPECT_EQ(index, 0u);
    }
  }
}

// A block the encoder cannot pack is refused for its kind, also when the
// column's type is one the encoder does not take either.
TEST(V21Bitpacked, BlocksOfAnotherKindAreRefusedForTheirKind) {
  struct Case {
    const char* name;
    col::ArrayRef array;
    col::DataType type;
  } cases[] = {
      {"strings of a string column", col::StringArray::from({"ab", "c"}), col::DataType::utf8()},
      {"strings of an integer column", col::StringArray::from({"ab", "c"}), col::DataType::int32()},
      {"nullable strings", col::StringArray::from({"ab", std::nullopt}), col::DataType::utf8()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    BitpackedForNonNegArrayEncoder enc(3, col::DataType::int32());
    // Starting at 4 rather than 0 lets the last check tell an untouched counter from one that was
    // reset.
    uint32_t index = 4;
    auto r = enc.encode(expect_ok(data::from_array(c.array)), c.type, index);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::InvalidInput);
    EXPECT_NE(r.error().display().find("Bitpacking only supports fixed width data blocks or a nullable data block "
                                       "with fixed width data block inside or a all null data block"),
              std::string::npos)
        << r.error().display();
    EXPECT_EQ(index, 4u);
  }
}

TEST(V21Bitpacked, ReadsWholeChunksOnce) {
  // At 5 bits a value, a chunk of 1,024 values takes 5 * 1024 / 8 = 640 bytes; the page starts at
  // byte 1000 and has three chunks.
  BitpackedForNonNegScheduler s(5, 16, 1000, 640 * 3);
  // Rows 1000 to 1029 cross from chunk 0 into chunk 1. Both ranges need chunk 0, so they share one
  // read of bytes 1000 to 2280, and that read carries two entries.
  auto one = s.plan({{0, 10}, {1000, 1030}});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].first, (io::ByteRange{1000, 1000 + 2 * 640}));
  EXPECT_EQ(one[0].second.size(), 2u);
  // Ranges that meet at a chunk boundary have no chunk in common and stay two reads, though their
  // bytes touch at 1640.
  auto two = s.plan({{0, 1024}, {1024, 2048}});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].first, (io::ByteRange{1000 + 640, 1000 + 1280}));
  auto single = s.plan({{5, 6}});
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].first.size(), 640u);
}

TEST(V21Bitpacked, PagesOfTheArrayStrategyReadBack) {
  const int64_t n = 3000;
  std::vector<std::optional<uint16_t>> u16;
  std::vector<int32_t> i32;
  for (int64_t i = 0; i < n; ++i) {
    u16.push_back(i % 13 == 0 ? std::nullopt : std::optional<uint16_t>(uint16_t(i % 31)));
    // Runs from -500 to 20493 and changes sign between rows 71 (-3) and 72 (4), so negative values
    // go through the page as well.
    i32.push_back(int32_t(i * 7 - 500));
  }
  auto batch = make_batch({{"u16", col::UInt16Array::from(u16)}, {"i32", col::Int32Array::from_values(i32)}});
  auto strategy = std::make_shared<encoder::CoreFieldEncodingStrategy>(
      std::make_shared<encoder::CoreArrayEncodingStrategy>(version::VexilFileVersion::V2_1));
  auto e = pv::runtime::block_on(encoder::encode_batch(batch, {}, strategy));
  ASSERT_TRUE(e.has_value()) << e.error().display();
  const auto* enc = e->page_table[1]->page_infos[0].encoding.as_legacy();
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(format::array_encoding_kind(*enc), "BitpackedForNonNeg");
  // Rows [0, 10) and [1000, 1030) in one read, and indices.
  for (auto sel : {decoder::RowSelection::ranges({{0, 10}, {1000, 1030}}), decoder::RowSelection::ranges({{0, 3000}}),
                   decoder::RowSelection::indices({5, 1023, 1024, 2999})}) {
    // The 3,000 rows fill two chunks of 1,024 and part of a third. Indices 1023 and 1024 sit on
    // either side of the first boundary, and 2999 is the last row.
    auto got = read(*e, sel, 16);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    expect_same_rows(concat(batch.schema(), *got), expected_rows(batch, sel));
  }
}

TEST(V21Bitpacked, DamagedDescriptionsAndPages) {
  auto batch = make_batch({{"x", col::UInt8Array::from_values(std::vector<uint8_t>(2000, 3))}});
  auto strategy = std::make_shared<encoder::CoreFieldEncodingStrategy>(
      std::make_shared<encoder::CoreArrayEncodingStrategy>(version::VexilFileVersion::V2_1));
  auto e = pv::runtime::block_on(encoder::encode_batch(batch, {}, strategy)).value();
  auto damaged = e;
  // The column description is copied before it is changed: page_table holds pointers, so a plain
  // copy of e would share them, and the second half of the test needs e undamaged.
  auto info = std::make_shared<decoder::ColumnInfo>(*e.page_table[0]);
  auto desc = *info->page_infos[0].encoding.as_legacy();
  std::get<pb::BitpackedForNonNeg>(desc.array_encoding).compressed_bits_per_value = 9;
  info->page_infos[0].encoding = PageEncoding::legacy(desc);
  damaged.page_table = {info};
  auto r = read(damaged, decoder::RowSelection::ranges({{0, 10}}), 16);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::CorruptFile);
  // A page buffer shorter than its chunks.
  auto short_page = e;
  auto info2 = std::make_shared<decoder::ColumnInfo>(*e.page_table[0]);
  // The value 3 takes 2 bits, so a chunk is 256 bytes and rows 1500 to 1599 lie in the second one,
  // past the 100 bytes the page now claims.
  info2->page_infos[0].buffer_offsets_and_sizes[0].second = 100;
  short_page.page_table = {info2};
  auto r2 = read(short_page, decoder::RowSelection::ranges({{1500, 1600}}), 16);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().kind(), vexil_core::ErrorKind::CorruptFile);
}

}  // namespace
}  // namespace vexil_encoding::encodings::physical
