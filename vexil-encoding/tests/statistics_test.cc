/*
 * Checks the statistics that data blocks carry, such as bit width, data size, longest value and
 * cardinality, against values worked out by hand or taken from a second block over the same
 * values. Most tests build a block, run `compute_stat` on it and then look statistics up; that
 * order matters, because a lookup on a block whose statistics were not computed is an error, and
 * so is computing them twice. A statistic that a kind of block lacks comes back as an empty
 * result, which is no error. Blocks made from arrays answer without an explicit compute step, also
 * when several threads ask at once. The last tests check the hashing and the distinct-value
 * estimate behind cardinality.
 */
#include "vexil_encoding/statistics.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "vexil_encoding/data.h"

namespace vexil_encoding::statistics {
namespace {

namespace col = pv::columnar;
using data::DataBlock;
using data::FixedWidthDataBlock;
using data::VariableWidthBlock;
using data::VexilBuffer;

// Copies the values as they lie in memory, so the bytes are little-endian on a little-endian host.
// `T` must be trivially copyable.
template <class T>
std::vector<uint8_t> le_bytes(const std::vector<T>& values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// The two pointers select the iterator-range constructor of the vector. The statistic's array is
// read as 64-bit values, so it must hold that type.
std::vector<uint64_t> values_of(const StatValue& v) {
  return {v->data().values<uint64_t>(), v->data().values<uint64_t>() + v->len()};
}

// Gives nullopt both when the lookup fails and when the block has no such statistic, but a failure
// also fails the test. `EXPECT_FALSE(stat(...).has_value())` therefore passes cleanly only for a
// statistic that is absent without an error.
std::optional<std::vector<uint64_t>> stat(const DataBlock& b, Stat s) {
  auto r = get_stat(b, s);
  EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error().display());
  if (!r.has_value() || !r.value()) return std::nullopt;
  return values_of(*r.value());
}

// Fills the record of the block it was given and hands the block back. It must get a block whose
// statistics are not computed yet, since a second computation is refused.
DataBlock computed(DataBlock b) {
  auto st = compute_stat(b);
  EXPECT_TRUE(st.has_value()) << (st.has_value() ? "" : st.error().display());
  return b;
}

// `bits` is the width of one value and `n` the number of values, so `bytes` must hold at least `n
// * bits` bits, rounded up to whole bytes.
DataBlock fixed_block(std::vector<uint8_t> bytes, uint64_t bits, uint64_t n) {
  return computed(DataBlock(FixedWidthDataBlock{VexilBuffer(std::move(bytes)), bits, n}));
}

using V = std::vector<uint64_t>;

TEST(StatisticsTest, FixedWidthBitWidthsPerChunk) {
  std::vector<uint64_t> counting(2500);
  for (uint64_t i = 0; i < 2500; ++i) counting[i] = i;
  struct Case {
    const char* label;
    DataBlock block;
    // Bit widths come one per chunk of 1024 values. `max_length` is the value width in whole
    // bytes, so 1-bit values give 0.
    V bit_width, data_size, max_length;
    bool cardinality;
  };
  // Read as unsigned, -1 has all 32 bits set, so one negative value raises its chunk to the full
  // width.
  std::vector<int32_t> minus_one(5, 0);
  minus_one[3] = -1;
  // In the first case the chunks end at 1023, 2047 and 2499, which need 10, 11 and 12 bits, and
  // 2500 values of 8 bytes make 20000. The 128-bit and 24-bit cases report their full width
  // although their values would fit in fewer bits.
  Case cases[] = {
      {"0..2499 as u64", fixed_block(le_bytes(counting), 64, 2500), {10, 11, 12}, {20000}, {8}, false},
      {"all zero u16", fixed_block(std::vector<uint8_t>(20, 0), 16, 10), {0}, {20}, {2}, false},
      {"one -1 in i32", fixed_block(le_bytes(minus_one), 32, 5), {32}, {20}, {4}, false},
      {"bits", fixed_block({0xff, 0x01}, 1, 9), {1}, {2}, {0}, false},
      {"u8", fixed_block({1, 4, 2}, 8, 3), {3}, {3}, {1}, false},
      {"128-bit", fixed_block(std::vector<uint8_t>(48, 7), 128, 3), {128}, {48}, {16}, true},
      {"24-bit", fixed_block(std::vector<uint8_t>(9, 7), 24, 3), {24}, {9}, {3}, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(stat(c.block, Stat::BitWidth), c.bit_width) << c.label;
    EXPECT_EQ(stat(c.block, Stat::DataSize), c.data_size) << c.label;
    EXPECT_EQ(stat(c.block, Stat::MaxLength), c.max_length) << c.label;
    EXPECT_EQ(stat(c.block, Stat::Cardinality).has_value(), c.cardinality) << c.label;
    EXPECT_FALSE(stat(c.block, Stat::FixedSize).has_value()) << c.label;
    EXPECT_FALSE(stat(c.block, Stat::NullCount).has_value()) << c.label;
  }
}

TEST(StatisticsTest, VariableWidthSizesAndLengths) {
  // The data size counts the offsets too: two 4-byte offsets and no value bytes make 8. The single
  // empty string still counts as one distinct value.
  auto one_empty =
      computed(DataBlock(VariableWidthBlock{VexilBuffer(), VexilBuffer(le_bytes(std::vector<int32_t>{0, 0})), 32, 1}));
  EXPECT_EQ(stat(one_empty, Stat::DataSize), V{8});
  EXPECT_EQ(stat(one_empty, Stat::MaxLength), V{0});
  EXPECT_EQ(stat(one_empty, Stat::Cardinality), V{1});

  // The offsets 0, 3, 3, 8 give lengths 3, 0 and 5, so the longest is 5. Eight value bytes and
  // four 8-byte offsets make 40.
  auto wide = computed(DataBlock(VariableWidthBlock{VexilBuffer(std::vector<uint8_t>(8, 'x')),
                                                    VexilBuffer(le_bytes(std::vector<int64_t>{0, 3, 3, 8})), 64, 3}));
  EXPECT_EQ(stat(wide, Stat::MaxLength), V{5});
  EXPECT_EQ(stat(wide, Stat::DataSize), V{40});
  EXPECT_FALSE(stat(wide, Stat::BitWidth).has_value());

  // Computed once only.
  auto& block = wide.as<VariableWidthBlock>();
  auto again = compute_stat(block);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "compute_stat should only be called once during DataBlock construction");

  // Offsets pointing past the data are refused instead of read.
  DataBlock bad(VariableWidthBlock{VexilBuffer(std::vector<uint8_t>(2)),
                                   VexilBuffer(le_bytes(std::vector<int32_t>{0, 5})), 32, 1});
  // The last offset is 5 but only 2 bytes of values exist.
  EXPECT_FALSE(compute_stat(bad).has_value());
}

// A block without a record (as decoded blocks are) reads and shows as one
// whose statistics were not computed; computing them makes its record.
TEST(StatisticsTest, BlocksWithoutARecordGetOneWhenComputed) {
  auto with_record = [] {
    return DataBlock(FixedWidthDataBlock{VexilBuffer(le_bytes(std::vector<uint32_t>{1, 7})), 32, 2});
  };
  // Differs from `with_record` only in the explicit null `block_info`; leaving that member out
  // gives the block an empty record.
  auto without = [] {
    return DataBlock(FixedWidthDataBlock{VexilBuffer(le_bytes(std::vector<uint32_t>{1, 7})), 32, 2, nullptr});
  };
  DataBlock a = with_record(), b = without();
  EXPECT_EQ(pv::debug_string(b), pv::debug_string(a));
  auto unread = get_stat(b, Stat::DataSize);
  ASSERT_FALSE(unread.has_value());
  // Both blocks must fail with the same message, so a caller cannot tell a null record from an
  // empty one.
  EXPECT_EQ(unread.error().message(), get_stat(a, Stat::DataSize).error().message());

  ASSERT_TRUE(compute_stat(a).has_value());
  ASSERT_TRUE(compute_stat(b).has_value());
  ASSERT_NE(b.as<FixedWidthDataBlock>().block_info, nullptr);
  EXPECT_EQ(pv::debug_string(b), pv::debug_string(a));
  // The larger value, 7, needs 3 bits, and two 4-byte values make 8 bytes.
  EXPECT_EQ(stat(b, Stat::BitWidth), V{3});
  EXPECT_EQ(stat(b, Stat::DataSize), V{8});
  auto again = compute_stat(b);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "compute_stat should only be called once during DataBlock construction");
}

TEST(StatisticsTest, LookupByBlockKind) {
  DataBlock all_null(data::AllNullDataBlock{7});
  // The null count is simply the number of values, and no bytes are stored for them.
  EXPECT_EQ(stat(all_null, Stat::NullCount), V{7});
  EXPECT_EQ(stat(all_null, Stat::DataSize), V{0});
  EXPECT_FALSE(stat(all_null, Stat::MaxLength).has_value());

  // A Nullable block answers from its data block; its own record stays empty.
  auto block = data::from_array(col::Int32Array::from({1, std::nullopt, 3}));
  ASSERT_TRUE(block.has_value());
  const auto& nullable = block.value().as<data::NullableDataBlock>();
  EXPECT_TRUE(nullable.block_info->empty());
  // The null row still takes up its slot, so three 4-byte values make 12. The largest value, 3,
  // needs 2 bits.
  EXPECT_EQ(stat(block.value(), Stat::DataSize), V{12});
  EXPECT_EQ(stat(block.value(), Stat::BitWidth), V{2});

  // A struct of a 32-bit and a 64-bit child.
  bool valid[] = {true, true};
  auto st = col::StructArray::try_new(
      {col::Field::make("a", col::DataType::int32()), col::Field::make("b", col::DataType::int64())},
      {col::Int32Array::from_values({1, 2}), col::Int64Array::from_values({3, 4})},
      col::NullBuffer(col::BooleanBuffer::from_bools(valid)));
  auto sb = data::from_array(st.value());
  ASSERT_TRUE(sb.has_value());
  // One row spans 4 + 8 = 12 bytes across the children, and two rows make 24.
  EXPECT_EQ(stat(sb.value(), Stat::MaxLength), V{12});
  EXPECT_EQ(stat(sb.value(), Stat::DataSize), V{24});
  EXPECT_EQ(require_single_stat(sb.value(), Stat::DataSize).value(), 24u);

  // Kinds without statistics, and lookups before they are computed.
  EXPECT_FALSE(stat(DataBlock(), Stat::DataSize).has_value());
  DataBlock raw(FixedWidthDataBlock{VexilBuffer(std::vector<uint8_t>{1}), 8, 1});
  // Unlike the default block above, which merely has no statistics, a block that could have them
  // reports an early lookup as an error.
  auto early = get_stat(raw, Stat::DataSize);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message(), "get_stat should be called after statistics are computed.");

  // `require_stat` turns an absent statistic into an error that carries the block's debug text and
  // the name of the statistic.
  auto missing = require_stat(all_null, Stat::MaxLength);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "AllNull(AllNullDataBlock { num_values: 7 }) DataBlock does not have `MaxLength` statistics.");
  // 4096 bytes are 2048 values of 16 bits, hence two chunks and two bit widths, where
  // `require_single_stat` accepts one value.
  auto many = require_single_stat(fixed_block(std::vector<uint8_t>(4096, 1), 16, 2048), Stat::BitWidth);
  ASSERT_FALSE(many.has_value());
  EXPECT_NE(many.error().message().find("DataBlock does not have exactly one value for `BitWidth` statistics."),
            std::string::npos);
}

// Blocks over an array's own bytes (one array, a slice of one, several
// arrays whose chunks of values run across them) give the bit widths and
// the debug text of a block over a copy of the same values, read once or
// from several threads at once.
TEST(StatisticsTest, BlocksOverArraysMatchBlocksOverCopies) {
  std::vector<uint32_t> wide(3000);
  // The outlier at index 1029 lies in the second chunk and needs 21 bits; the other values are at
  // most 6 and need 3.
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = uint32_t(i == 1029 ? 1u << 20 : i % 7);
  std::vector<uint8_t> small(2100);
  // Slicing off the first element moves index 1024, with value 24, into the first chunk. That
  // chunk then needs 5 bits instead of 2, so chunks counted from the start of the array rather
  // than of the slice would show.
  for (size_t i = 0; i < small.size(); ++i) small[i] = uint8_t(i < 1024 ? 3 : i % 200);
  std::vector<uint64_t> longs = {1, uint64_t(1) << 40, 9};
  auto u32 = [&](size_t from, size_t n) {
    return col::UInt32Array::from_values(std::vector<uint32_t>(wide.begin() + from, wide.begin() + from + n));
  };
  struct Case {
    const char* label;
    std::vector<col::ArrayRef> arrays;
    std::vector<uint8_t> bytes;  // the same values, copied
    uint64_t bits;
  };
  const std::vector<uint8_t> all_wide = le_bytes(wide);
  Case cases[] = {
      {"one u32 array", {u32(0, 3000)}, all_wide, 32},
      {"slice of a u32 array",
       {u32(0, 3000)->slice(1000, 1500)},
       le_bytes(std::vector<uint32_t>(wide.begin() + 1000, wide.begin() + 2500)),
       32},
      {"u32 pieces across chunks", {u32(0, 700), u32(700, 700), u32(1400, 1600)}, all_wide, 32},
      {"u8 at an odd offset",
       {col::UInt8Array::from_values(small)->slice(1, 2099)},
       std::vector<uint8_t>(small.begin() + 1, small.end()),
       8},
      {"u64", {col::UInt64Array::from_values(longs)}, le_bytes(longs), 64},
  };
  for (auto& c : cases) {
    uint64_t n = 0;
    for (const auto& a : c.arrays) n += uint64_t(a->len());
    auto block = data::from_arrays(c.arrays, n);
    ASSERT_TRUE(block.has_value()) << c.label;
    DataBlock copy = fixed_block(c.bytes, c.bits, n);
    auto expected = stat(copy, Stat::BitWidth);
    ASSERT_TRUE(expected.has_value()) << c.label;
    // Sized before the threads start, so that each reader writes to its own element and nothing
    // reallocates under them.
    std::vector<std::optional<V>> seen(4);
    {
      // The inner scope joins the threads when the vector is destroyed, before `seen` is read.
      std::vector<std::jthread> readers;
      for (auto& s : seen) readers.emplace_back([&] { s = stat(block.value(), Stat::BitWidth); });
    }
    for (const auto& s : seen) EXPECT_EQ(s, expected) << c.label;
    const auto& info = block.value().as<FixedWidthDataBlock>().block_info;
    EXPECT_EQ(pv::debug_string(block_info_of(info)),
              pv::debug_string(block_info_of(copy.as<FixedWidthDataBlock>().block_info)))
        << c.label;
  }
  // Shared bytes that do not start on a whole value (read through an aligned copy).
  std::vector<uint8_t> shifted(1 + all_wide.size());
  std::memcpy(shifted.data() + 1, all_wide.data(), all_wide.size());
  auto shared = pv::Bytes::copy_from(std::span<const uint8_t>(shifted));
  // The slice starts one byte into the shared allocation, past the padding byte, so the 4-byte
  // values are not aligned to it.
  DataBlock misaligned =
      computed(DataBlock(FixedWidthDataBlock{VexilBuffer(shared.slice(1, all_wide.size())), 32, wide.size()}));
  EXPECT_EQ(stat(misaligned, Stat::BitWidth), stat(fixed_block(all_wide, 32, wide.size()), Stat::BitWidth));

  // The debug text alone, before any read, shows the widths too.
  auto unread = data::from_arrays({u32(0, 3000)}, 3000);
  ASSERT_TRUE(unread.has_value());
  DataBlock copy = fixed_block(all_wide, 32, 3000);
  EXPECT_EQ(pv::debug_string(block_info_of(unread.value().as<FixedWidthDataBlock>().block_info)),
            pv::debug_string(block_info_of(copy.as<FixedWidthDataBlock>().block_info)));
  EXPECT_NE(pv::debug_string(block_info_of(copy.as<FixedWidthDataBlock>().block_info)).find("BitWidth: [3, 21, 3]"),
            std::string::npos)
      << pv::debug_string(block_info_of(copy.as<FixedWidthDataBlock>().block_info));
}

TEST(StatisticsTest, SipHashRoundsAndStreaming) {
  // Published SipHash-2-4 outputs for key 00 01 .. 0F over the messages 00 01 .. (n-1)
  // check the shared construction; SipHash-1-3 differs only in its round counts.
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0F0E0D0C0B0A0908ULL;
  std::vector<uint8_t> msg(16);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i);
  // Lengths 0, 1 and 15 cover no input, a lone tail byte, and one full 8-byte word followed by a
  // 7-byte tail.
  EXPECT_EQ(siphash24(k0, k1, {msg.data(), 0}), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash24(k0, k1, {msg.data(), 1}), 0x74f839c593dc67fdULL);
  EXPECT_EQ(siphash24(k0, k1, {msg.data(), 15}), 0xa129ca6149be45e5ULL);
  EXPECT_NE(siphash13(k0, k1, {msg.data(), 15}), siphash24(k0, k1, {msg.data(), 15}));
  EXPECT_NE(siphash13(k0, k1, {msg.data(), 8}), siphash13(k0 + 1, k1, {msg.data(), 8}));

  // A length-prefixed value hashes as its 8-byte length followed by its bytes, written in pieces.
  HyperLogLogPlus a(4, 25, k0, k1), b(4, 25, k0, k1);
  a.insert_length_prefixed({msg.data(), 5});
  std::vector<uint8_t> prefixed = {5, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
  // Inserting the same 13 bytes twice must not raise the estimate.
  b.insert_bytes(prefixed);
  b.insert_bytes(prefixed);
  EXPECT_EQ(a.count(), b.count());
  // Without the length prefix the same five bytes hash as another value, so the count grows.
  a.insert_bytes({msg.data(), 5});
  EXPECT_GT(a.count(), b.count());
}

TEST(StatisticsTest, CardinalityEstimateTracksDistinctValues) {
  struct Case {
    uint64_t distinct;
    uint64_t repeats;
    double low, high;
  };
  // Small counts must be exact, while larger ones only need to fall in a wide band. The repeats
  // check that duplicates add nothing.
  const Case cases[] = {{1, 50, 1, 1}, {3, 10, 3, 3}, {10, 20, 6, 15}, {100, 5, 40, 250}, {5000, 1, 2000, 12000}};
  for (const auto& c : cases) {
    HyperLogLogPlus hll(4, 25, 0x1234, 0x5678);
    for (uint64_t r = 0; r < c.repeats; ++r)
      for (uint64_t v = 0; v < c.distinct; ++v) {
        uint8_t bytes[8];
        std::memcpy(bytes, &v, 8);
        hll.insert_bytes(bytes);
      }
    uint64_t e = estimate_to_u64(hll.count());
    EXPECT_GE(e, c.low) << c.distinct;
    EXPECT_LE(e, c.high) << c.distinct;
  }
  // The conversion clamps negative estimates to 0, drops the fraction and saturates at the top of
  // the range.
  EXPECT_EQ(estimate_to_u64(-3.0), 0u);
  EXPECT_EQ(estimate_to_u64(2.9), 2u);
  EXPECT_EQ(estimate_to_u64(1e30), UINT64_MAX);

  // Strings: a column of 2 distinct values estimates 2 (sparse counting is exact at this size).
  auto strings = data::from_array(col::StringArray::from_values({"a", "b", "a", "b", "a"}));
  ASSERT_TRUE(strings.has_value());
  EXPECT_EQ(stat(strings.value(), Stat::Cardinality), V{2});
}

}  // namespace
}  // namespace vexil_encoding::statistics
