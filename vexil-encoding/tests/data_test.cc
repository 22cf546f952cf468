/*
 * Checks the conversion of Arrow arrays into data blocks and back, and the operations on blocks in
 * between. Arrays enter through from_arrays or from_array, which pick a block shape from the data
 * type and from the nulls, and leave through into_arrow, which is given the target type and a flag
 * for validation. Most expectations look at raw buffers, so offsets, bitmaps and key widths are
 * pinned down along with the values. The later tests cover dictionary keys and the builders that
 * join row ranges of several blocks. Conversions that take a block consume it, so tests inspect a
 * block before moving it.
 */
#include "vexil_encoding/data.h"

#include <gtest/gtest.h>

#include <cstring>

#include "pv/columnar/cast.h"
#include "pv/columnar/compute.h"

namespace vexil_encoding::data {
namespace {

namespace col = pv::columnar;
using statistics::Stat;

std::vector<uint8_t> bytes_of(const VexilBuffer& b) { return {b.as_bytes().begin(), b.as_bytes().end()}; }

// Gives the in-memory bytes of the values, which are little-endian on a little-endian host. T sets
// the width, so the caller must choose it to match the offsets or values under test.
template <class T>
std::vector<uint8_t> le_bytes(std::initializer_list<T> values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  size_t i = 0;
  for (T v : values) std::memcpy(out.data() + sizeof(T) * i++, &v, sizeof(T));
  return out;
}

// Derives the value count from the byte count: 48 bytes at 32 bits are 48 * 8 / 32 = 12 values.
// Bits left over after the last whole value are dropped by the division. The count is taken before
// the bytes are moved away.
FixedWidthDataBlock fixed(std::vector<uint8_t> bytes, uint64_t bits) {
  uint64_t n = bytes.size() * 8 / bits;
  return FixedWidthDataBlock{VexilBuffer(std::move(bytes)), bits, n};
}

// Unwraps a result that the test expects to succeed and prints the error's text if it did not.
// EXPECT is used because gtest's ASSERT macros need a function that returns void.
DataBlock ok(Result<DataBlock> r) {
  EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error().display());
  return std::move(r).value();
}

// A fixed-width array of any type from a byte pattern; every third row null when `nulls`.
col::ArrayRef fixed_array(const col::DataType& type, int64_t n, bool nulls) {
  // The type must have a fixed byte width, since the optional is dereferenced without a check.
  const auto w = size_t(*type.primitive_width());
  std::vector<uint8_t> bytes(size_t(n) * w);
  // The bytes run 3, 10, 17 and so on, wrapping at 256. Neighbouring values differ, so a copy
  // taken from the wrong offset shows up in the comparison.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + 3);
  std::optional<col::NullBuffer> validity;
  if (nulls) {
    // A plain bool array is needed because std::vector<bool> packs its bits and cannot be viewed
    // as a span of bool.
    std::unique_ptr<bool[]> raw(new bool[size_t(n)]);
    // Rows 1, 4, 7 and so on become null; row 0 stays valid.
    for (int64_t i = 0; i < n; ++i) raw[size_t(i)] = i % 3 != 1;
    validity = col::NullBuffer(col::BooleanBuffer::from_bools(std::span<const bool>(raw.get(), size_t(n))));
  }
  auto data = col::ArrayData::try_new(type, n, validity, {col::Buffer::copy_from(bytes)}, {});
  EXPECT_TRUE(data.has_value());
  return col::make_array(std::move(data).value());
}

// Converts the arrays into a block and back, and compares with their concatenation.
void expect_round_trip(const std::vector<col::ArrayRef>& arrays, const std::string& label) {
  // The arrays must be non-empty in number and share one type: the row total is summed over all of
  // them, but the type for the way back is taken from the first.
  uint64_t n = 0;
  for (const auto& a : arrays) n += uint64_t(a->len());
  auto block = from_arrays(arrays, n);
  ASSERT_TRUE(block.has_value()) << label << ": " << block.error().display();
  // Arrow's own concat serves as the reference, so the expected result does not depend on the code
  // under test.
  auto expected = col::concat(arrays);
  ASSERT_TRUE(expected.has_value()) << label;
  auto back = DataBlock::into_arrow(std::move(block).value(), arrays[0]->type(), true);
  ASSERT_TRUE(back.has_value()) << label << ": " << back.error().display();
  // Logical equality is compared rather than buffers, since slices and joined arrays may lay out
  // the same rows differently.
  auto actual = col::make_array(std::move(back).value());
  EXPECT_TRUE(col::array_equal(*actual, *expected.value()))
      << label << "\nexpected " << expected.value()->to_string() << "\nactual " << actual->to_string();
}

TEST(FromArraysTest, RoundTripsEveryFixedWidthTypeWithSlicesAndNulls) {
  const col::DataType types[] = {
      col::DataType::int8(),
      col::DataType::int16(),
      col::DataType::int32(),
      col::DataType::int64(),
      col::DataType::uint8(),
      col::DataType::uint16(),
      col::DataType::uint32(),
      col::DataType::uint64(),
      col::DataType::float16(),
      col::DataType::float32(),
      col::DataType::float64(),
      col::DataType::date32(),
      col::DataType::date64(),
      col::DataType::timestamp(col::TimeUnit::Millisecond, "UTC"),
      col::DataType::time32(col::TimeUnit::Second),
      col::DataType::time64(col::TimeUnit::Nanosecond),
      col::DataType::duration(col::TimeUnit::Microsecond),
      col::DataType::interval(col::IntervalUnit::YearMonth),
      col::DataType::interval(col::IntervalUnit::DayTime),
      col::DataType::interval(col::IntervalUnit::MonthDayNano),
      col::DataType::fixed_size_binary(3),
      col::DataType::decimal128(20, 2),
      col::DataType::decimal256(40, 2),
  };
  for (const auto& t : types) {
    for (bool nulls : {false, true}) {
      auto a = fixed_array(t, 10, nulls);
      auto b = fixed_array(t, 7, false);
      // Gives 6 + 7 + 1 = 14 rows. With nulls on, the first slice starts at bit 2 of its bitmap
      // and has nulls at its rows 2 and 5, while b has no bitmap at all, so its rows must be
      // filled in as valid when the bitmaps are merged.
      std::vector<col::ArrayRef> arrays = {a->slice(2, 6), b, a->slice(0, 1)};
      expect_round_trip(arrays, t.to_string() + (nulls ? " with nulls" : ""));
      // One array alone, sliced, is taken from where its values lie.
      expect_round_trip({a->slice(3, 5)}, t.to_string() + (nulls ? " with nulls" : "") + ", one slice");
    }
  }
}

TEST(FromArraysTest, RoundTripsBooleansStringsListsAndStructs) {
  // Values are single bits here. The slices start at bits 3 and 1 and the lengths 5, 10 and 2 do
  // not end on byte boundaries, so the join has to shift bits rather than copy bytes.
  auto bools = col::BooleanArray::from({true, std::nullopt, false, true, true, false, std::nullopt, true, false, true});
  expect_round_trip({bools->slice(3, 5), bools, bools->slice(1, 2)}, "Boolean");

  // Entirely null columns come back as nulls of their type.
  expect_round_trip({col::new_null_array(col::DataType::null(), 3)}, "Null");
  expect_round_trip(
      {col::Int32Array::from({std::nullopt, std::nullopt}), col::new_null_array(col::DataType::int32(), 1)},
      "all-null Int32");

  // The first slice begins at a null row whose offset is 2, after "ab", and the last begins at
  // offset 9. Both need their offsets shifted when the parts are joined.
  auto strings = col::StringArray::from({"ab", std::nullopt, "", "def", "ghij", "k"});
  expect_round_trip({strings->slice(1, 4), strings, strings->slice(5, 1)}, "Utf8");
  auto large = col::LargeStringArray::from({"x", "", std::nullopt, "yz"});
  expect_round_trip({large, large->slice(1, 3)}, "LargeUtf8");
  auto binary = col::BinaryArray::from_values({"\x01\x02", "", "\xff"});
  expect_round_trip({binary->slice(1, 2), binary}, "Binary");
  auto large_binary = col::LargeBinaryArray::from({"\x01", std::nullopt});
  expect_round_trip({large_binary}, "LargeBinary");

  // Twelve items make four lists of three. Nulls occur on two levels, item 2 inside the first list
  // and the whole second list, and must come back on the level where they started. The slice from
  // list 1 starts at item 3 of the child.
  auto items = col::Float32Array::from({1.f, 2.f, std::nullopt, 4.f, 5.f, 6.f, 7.f, 8.f, 9.f, 10.f, 11.f, 12.f});
  bool list_valid[] = {true, false, true, true};
  auto vectors = col::FixedSizeListArray::try_new(col::Field::make("item", col::DataType::float32()), 3, items,
                                                  col::NullBuffer(col::BooleanBuffer::from_bools(list_valid)));
  ASSERT_TRUE(vectors.has_value()) << vectors.error().display();
  col::ArrayRef vec = vectors.value();
  expect_round_trip({vec->slice(1, 3), vec}, "FixedSizeList");

  // Row 1 is null in one child, and row 2 is null both in the other child and in the struct
  // itself, so the struct's bitmap and the children's must be kept apart.
  auto ints = col::Int32Array::from({1, std::nullopt, 3, 4});
  auto names = col::StringArray::from({"a", "b", std::nullopt, "d"});
  bool struct_valid[] = {true, true, false, true};
  auto st = col::StructArray::try_new(
      {col::Field::make("i", col::DataType::int32()), col::Field::make("s", col::DataType::utf8())}, {ints, names},
      col::NullBuffer(col::BooleanBuffer::from_bools(struct_valid)));
  ASSERT_TRUE(st.has_value()) << st.error().display();
  col::ArrayRef sa = st.value();
  expect_round_trip({sa->slice(1, 3), sa}, "Struct");
}

TEST(FromArraysTest, BlockShapesFollowTheDataType) {
  // Empty input, or no rows, gives an all-null block of 0 values.
  auto empty = ok(from_arrays({}, 0));
  ASSERT_TRUE(empty.is<AllNullDataBlock>());
  EXPECT_EQ(empty.as<AllNullDataBlock>().num_values, 0u);

  // Validity merged across arrays.
  auto nullable = ok(
      from_arrays({col::Int32Array::from({1, std::nullopt}), col::Int32Array::from({std::nullopt, std::nullopt})}, 4));
  // Rows 1 to 3 are null, so bit 0 alone is set. The block beneath still counts all 4 rows, as
  // null rows keep their slots.
  ASSERT_TRUE(nullable.is<NullableDataBlock>());
  EXPECT_EQ(bytes_of(nullable.as<NullableDataBlock>().nulls), std::vector<uint8_t>{0x01});
  const auto& inner = nullable.as<NullableDataBlock>().data->as<FixedWidthDataBlock>();
  EXPECT_EQ(inner.bits_per_value, 32u);
  EXPECT_EQ(inner.num_values, 4u);

  // Entirely null input is all-null whatever the type, even one without a block shape.
  auto list_type = col::DataType::list_of(col::DataType::int32());
  auto all_null = ok(from_arrays({col::new_null_array(list_type, 2), col::new_null_array(list_type, 2)}, 4));
  ASSERT_TRUE(all_null.is<AllNullDataBlock>());
  EXPECT_EQ(all_null.as<AllNullDataBlock>().num_values, 4u);

  // Strings are stitched into offsets that start at 0.
  auto utf8 =
      ok(from_arrays({col::StringArray::from_values({"ab", "c"}), col::StringArray::from_values({"", "def"})}, 4));
  const auto& vw = utf8.as<VariableWidthBlock>();
  // The second array's own offsets 0, 0, 3 are moved up by the 3 bytes already held, which gives
  // 3, 3, 6 after the shared boundary.
  EXPECT_EQ(vw.bits_per_offset, 32);
  EXPECT_EQ(bytes_of(vw.offsets), le_bytes<int32_t>({0, 2, 3, 3, 6}));
  EXPECT_EQ(bytes_of(vw.data), std::vector<uint8_t>({'a', 'b', 'c', 'd', 'e', 'f'}));

  // A single sliced array keeps a view of its own bytes only.
  auto source = col::StringArray::from_values({"0123456789", "xy", "z"});
  auto sliced = source->slice(1, 2);
  auto one = ok(from_array(sliced));
  const auto& view = one.as<VariableWidthBlock>();
  // In the source these rows have offsets 10, 12 and 13. They are rebased to 0, while the data
  // view moves forward by the same 10 bytes, so the pair still lines up.
  EXPECT_EQ(bytes_of(view.offsets), le_bytes<int32_t>({0, 2, 3}));
  EXPECT_TRUE(view.data.is_borrowed());
  EXPECT_EQ(view.data.data(), source->data().buffer(1).data() + 10);
  EXPECT_EQ(view.data.size(), 3u);

  // So does a single sliced fixed-width array.
  auto ints = col::Int32Array::from_values(std::vector<int32_t>{1, 2, 3, 4});
  auto fixed = ok(from_array(ints->slice(1, 2)));
  const auto& fw = fixed.as<FixedWidthDataBlock>();
  EXPECT_TRUE(fw.data.is_borrowed());
  // Row 1 of a 4-byte type starts at byte 4.
  EXPECT_EQ(fw.data.data(), ints->data().buffer(0).data() + 4);
  EXPECT_EQ(bytes_of(fw.data), le_bytes<int32_t>({2, 3}));

  EXPECT_EQ(ok(from_array(col::LargeStringArray::from_values({"a"}))).as<VariableWidthBlock>().bits_per_offset, 64);

  auto fsl = ok(from_array(
      col::FixedSizeListArray::from_values(col::Float32Array::from_values(std::vector<float>(12, 1.f)), 3).value()));
  ASSERT_TRUE(fsl.is<FixedSizeListBlock>());
  EXPECT_EQ(fsl.as<FixedSizeListBlock>().dimension, 3u);
  EXPECT_EQ(fsl.as<FixedSizeListBlock>().child->as<FixedWidthDataBlock>().num_values, 12u);
  // The count is in lists, not items: 12 items of dimension 3 are 4 rows.
  EXPECT_EQ(fsl.num_values().value(), 4u);

  auto bools = ok(from_array(col::BooleanArray::from_values(std::vector<bool>(10, true))));
  EXPECT_EQ(bools.as<FixedWidthDataBlock>().bits_per_value, 1u);
  // Ten 1-bit values round up to 2 bytes.
  EXPECT_EQ(bools.as<FixedWidthDataBlock>().data.size(), 2u);

  // Struct validity wraps the struct; a child without nulls stays bare.
  bool valid[] = {true, false};
  auto st =
      col::StructArray::try_new({col::Field::make("a", col::DataType::int32())}, {col::Int32Array::from_values({1, 2})},
                                col::NullBuffer(col::BooleanBuffer::from_bools(valid)));
  auto sb = ok(from_array(st.value()));
  ASSERT_TRUE(sb.is<NullableDataBlock>());
  const auto& sblock = sb.as<NullableDataBlock>().data->as<StructDataBlock>();
  ASSERT_EQ(sblock.children.size(), 1u);
  EXPECT_TRUE(sblock.children[0].is<FixedWidthDataBlock>());
}

TEST(FromArraysTest, RefusesTypesWithoutABlockShape) {
  // This list has a valid row, unlike the all-null lists above that were accepted, so the missing
  // shape matters and the conversion is refused.
  auto list = col::ListArray::try_new(col::Field::make("item", col::DataType::int32()),
                                      col::Buffer::from_vector(std::vector<int32_t>{0, 1}),
                                      col::Int32Array::from_values({5}), std::nullopt);
  ASSERT_TRUE(list.has_value());
  auto r = from_array(list.value());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::NotSupported);
  EXPECT_NE(r.error().display().find("Field with data type List("), std::string::npos) << r.error().display();
  EXPECT_NE(r.error().display().find(") cannot be converted to data block"), std::string::npos);
}

TEST(DataBlockTest, CountsSizesAndNames) {
  // 48 bytes at 32 bits are 12 items, and 12 / 3 gives 4 lists.
  DataBlock fsl(FixedSizeListBlock{std::make_unique<DataBlock>(fixed(std::vector<uint8_t>(48), 32)), 3});
  EXPECT_EQ(fsl.num_values().value(), 4u);
  EXPECT_EQ(fsl.name(), "FixedSizeList");

  // 40 bytes at 32 bits are 10 values. The size adds the 2 bitmap bytes to those 40.
  DataBlock nullable(NullableDataBlock{std::make_unique<DataBlock>(fixed(std::vector<uint8_t>(40), 32)),
                                       VexilBuffer(std::vector<uint8_t>{0xff, 0x03})});
  EXPECT_EQ(nullable.num_values().value(), 10u);
  EXPECT_EQ(nullable.data_size().value(), 42u);

  DataBlock vw(
      VariableWidthBlock{VexilBuffer(std::vector<uint8_t>(7)), VexilBuffer(le_bytes<int32_t>({0, 1, 3, 7})), 32, 3});
  // 7 data bytes plus four 4-byte offsets are 23; three values need four offsets.
  EXPECT_EQ(vw.data_size().value(), 23u);

  // The row count follows the 5 keys, not the 3 dictionary entries. The size is refused with an
  // error rather than given as a partial sum.
  DataBlock dict(DictionaryDataBlock{fixed({0, 1, 1, 0, 2}, 8), std::make_unique<DataBlock>(AllNullDataBlock{3})});
  EXPECT_EQ(dict.num_values().value(), 5u);
  auto ds = dict.data_size();
  ASSERT_FALSE(ds.has_value());
  EXPECT_NE(ds.error().display().find("the data_size method for DictionaryDataBlock is not implemented yet"),
            std::string::npos);
  std::vector<DataBlock> children;
  children.emplace_back(fixed({1, 2}, 8));
  EXPECT_FALSE(DataBlock(StructDataBlock{std::move(children)}).data_size().has_value());
  EXPECT_EQ(DataBlock().name(), "Empty");
  EXPECT_EQ(DataBlock().num_values().value(), 0u);
}

TEST(DataBlockTest, RemoveValidityStripsOneLevel) {
  // The two bitmaps differ, 1 inside and 3 outside, so the one that remains shows that the outer
  // level was removed and the two were not merged.
  auto inner = std::make_unique<DataBlock>(
      NullableDataBlock{std::make_unique<DataBlock>(fixed({1, 2}, 8)), VexilBuffer(std::vector<uint8_t>{1})});
  DataBlock twice(NullableDataBlock{std::move(inner), VexilBuffer(std::vector<uint8_t>{3})});
  auto once = ok(DataBlock::remove_validity(std::move(twice)));
  ASSERT_TRUE(once.is<NullableDataBlock>());
  EXPECT_EQ(bytes_of(once.as<NullableDataBlock>().nulls), std::vector<uint8_t>{1});

  // For a dictionary the keys alone remain; the dictionary's values are dropped with the wrapper.
  DataBlock dict(DictionaryDataBlock{fixed({0, 1}, 8), std::make_unique<DataBlock>(fixed({7, 8}, 8))});
  auto keys = ok(DataBlock::remove_validity(std::move(dict)));
  ASSERT_TRUE(keys.is<FixedWidthDataBlock>());
  EXPECT_EQ(bytes_of(keys.as<FixedWidthDataBlock>().data), std::vector<uint8_t>({0, 1}));

  auto refused = DataBlock::remove_validity(DataBlock(AllNullDataBlock{3}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Cannot remove validity on all-null data");
}

TEST(DataBlockTest, CloneNeedsSharedBuffersAndSharesStatistics) {
  // Only the validity bitmap is owned.
  DataBlock values(FixedWidthDataBlock{VexilBuffer(pv::Bytes::from_vector(le_bytes<int32_t>({1, 0, 3}))), 32, 3});
  // Statistics are computed before the block is wrapped and cloned, so that there is something for
  // the clones to carry.
  ASSERT_TRUE(statistics::compute_stat(values).has_value());
  DataBlock block(
      NullableDataBlock{std::make_unique<DataBlock>(std::move(values)), VexilBuffer(std::vector<uint8_t>{5})});
  // One owned buffer at any level is enough to refuse the clone, although the values beneath are
  // already shared.
  auto refused = block.try_clone();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "try_clone called on an owned buffer");

  // Sharing happens in place, so the bitmap of block itself becomes borrowed, and the plain
  // try_clone that just failed now succeeds.
  auto shared = block.share_and_clone();
  EXPECT_TRUE(block.as<NullableDataBlock>().nulls.is_borrowed());
  auto clone = block.try_clone();
  ASSERT_TRUE(clone.has_value());
  const auto& a = block.as<NullableDataBlock>().data->as<FixedWidthDataBlock>();
  const auto& b = clone.value().as<NullableDataBlock>().data->as<FixedWidthDataBlock>();
  EXPECT_EQ(a.data.data(), b.data.data());
  EXPECT_EQ(block.as<NullableDataBlock>().nulls.data(), shared.as<NullableDataBlock>().nulls.data());
  EXPECT_EQ(a.block_info, b.block_info);
  // The clone answers without its own compute_stat call. The 12 bytes are three 4-byte values; the
  // bitmap is not counted.
  EXPECT_EQ(statistics::require_single_stat(shared, Stat::DataSize).value(), 12u);
  EXPECT_EQ(statistics::require_stat(clone.value(), Stat::BitWidth).value()->len(), 1);
}

TEST(DataBlockTest, IntoBuffersOrder) {
  // Row 1 is null, so the bitmap is binary 101, or 0x05, and the offset 2 repeats because the null
  // row holds no bytes.
  auto block = ok(from_array(col::StringArray::from({"ab", std::nullopt, "c"})));
  auto buffers = DataBlock::into_buffers(std::move(block));
  ASSERT_EQ(buffers.size(), 3u);
  EXPECT_EQ(bytes_of(buffers[0]), std::vector<uint8_t>{0x05});             // nulls
  EXPECT_EQ(bytes_of(buffers[1]), le_bytes<int32_t>({0, 2, 2, 3}));        // offsets
  EXPECT_EQ(bytes_of(buffers[2]), std::vector<uint8_t>({'a', 'b', 'c'}));  // data
}

TEST(DataBlockTest, IntoArrowRefusals) {
  auto opaque = DataBlock::into_arrow(DataBlock(OpaqueBlock{{}, 0}), col::DataType::int32(), false);
  ASSERT_FALSE(opaque.has_value());
  EXPECT_EQ(opaque.error().message(), "Cannot convert OpaqueBlock to Arrow");

  // A struct block needs a struct type as its target, and the mismatch is reported even with
  // validation off.
  std::vector<DataBlock> children;
  children.emplace_back(fixed({1, 2}, 8));
  auto st = DataBlock::into_arrow(DataBlock(StructDataBlock{std::move(children)}), col::DataType::int32(), false);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "Expected Struct, got Int32");

  // An all-null block stores a count and no type, so the target type alone decides what kind of
  // nulls come out.
  auto all_null = DataBlock::into_arrow(DataBlock(AllNullDataBlock{5}), col::DataType::utf8(), true);
  ASSERT_TRUE(all_null.has_value());
  EXPECT_EQ(all_null.value().len(), 5);
  EXPECT_EQ(all_null.value().null_count(), 5);
  auto empty = DataBlock::into_arrow(DataBlock(), col::DataType::int64(), true);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty.value().len(), 0);

  // Validation catches bytes that do not fit the type.
  DataBlock bad(
      VariableWidthBlock{VexilBuffer(std::vector<uint8_t>{0xff}), VexilBuffer(le_bytes<int32_t>({0, 1})), 32, 1});
  // The byte 0xff cannot occur in UTF-8, so Arrow's validation rejects it. The failure carries the
  // Arrow kind, unlike damage that the conversion detects itself.
  auto invalid = DataBlock::into_arrow(std::move(bad), col::DataType::utf8(), true);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind(), vexil_core::ErrorKind::Arrow);
}

// Values with 32-bit offsets come out as large strings or binaries with
// 64-bit offsets; offsets of the other width for a plain type are damaged.
TEST(DataBlockTest, IntoArrowTakesTheOffsetsOfTheType) {
  // Built anew on each call, because into_arrow consumes the block and the loop needs one for each
  // type.
  auto narrow = [] {
    return DataBlock(
        VariableWidthBlock{VexilBuffer(std::vector<uint8_t>{'a', 'b', 'c'}), VexilBuffer(le_bytes<int32_t>({0, 2, 2, 3})),
                           32, 3});
  };
  // The empty middle value, offsets 2 and 2, checks that widening keeps zero-length rows.
  const std::vector<std::pair<col::DataType, col::ArrayRef>> widened = {
      {col::DataType::large_utf8(), col::LargeStringArray::from_values({"ab", "", "c"})},
      {col::DataType::large_binary(), col::LargeBinaryArray::from_values({"ab", "", "c"})},
  };
  for (const auto& [type, want] : widened) {
    SCOPED_TRACE(type.to_string());
    auto got = DataBlock::into_arrow(narrow(), type, true);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_TRUE(col::array_equal(*col::make_array(std::move(got).value()), *want));
  }
  DataBlock wide(VariableWidthBlock{VexilBuffer(std::vector<uint8_t>{'a', 'b', 'c'}),
                                    VexilBuffer(le_bytes<int64_t>({0, 2, 2, 3})), 64, 3});
  // Validation is off, so the refusal comes from the check on the offset width and not from Arrow.
  auto refused = DataBlock::into_arrow(std::move(wide), col::DataType::utf8(), false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::CorruptFile);
}

// A builder's 32-bit offsets run to 4 GiB of values (here: offsets claimed
// past 2 GiB over a few bytes, not read unvalidated). Large strings and
// binaries take them as unsigned; strings and binaries, whose offsets are
// signed, refuse them instead of pointing before their values.
TEST(DataBlockTest, ThirtyTwoBitOffsetsPastTwoGiB) {
  // This is 2^31 + 1. Read as a signed 32-bit offset it would be -2147483647.
  const uint32_t past = 2147483649u;
  auto block = [&] {
    return DataBlock(VariableWidthBlock{VexilBuffer(std::vector<uint8_t>{'a', 'b'}),
                                        VexilBuffer(le_bytes<uint32_t>({0, 1, past})), 32, 2});
  };
  for (auto type : {col::DataType::large_utf8(), col::DataType::large_binary()}) {
    SCOPED_TRACE(type.to_string());
    // Validation must stay off: the last offset claims over 2 GiB while the block holds two bytes.
    auto wide = DataBlock::into_arrow(block(), type, false);
    ASSERT_TRUE(wide.has_value()) << wide.error().display();
    const auto& offsets = wide->buffer(0);
    ASSERT_EQ(offsets.size(), 3 * sizeof(int64_t));
    // The third 64-bit offset sits at byte 16. A sign-extending conversion would make it negative,
    // so equality shows that the source was read as unsigned.
    int64_t last;
    std::memcpy(&last, offsets.data() + 2 * sizeof(int64_t), sizeof last);
    EXPECT_EQ(last, int64_t{past});
  }
  for (auto type : {col::DataType::utf8(), col::DataType::binary()}) {
    SCOPED_TRACE(type.to_string());
    // The limit is enforced with validation off too, since Arrow would otherwise be handed a
    // negative offset.
    auto refused = DataBlock::into_arrow(block(), type, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::NotSupported);
    EXPECT_NE(refused.error().display().find("variable-width values past 2 GiB in one block of 32-bit offsets"),
              std::string::npos)
        << refused.error().display();
  }

  // The builder's bound counts the bytes it holds, whatever the sources'
  // offsets start at; up to it the offsets stay 32-bit, and the append that
  // passes it widens them all (one read batch of large strings past 4 GiB
  // was refused).
  DataBlock source(VariableWidthBlock{VexilBuffer(std::vector<uint8_t>{'x', 'a', 'b', 'c', 'd'}),
                                      VexilBuffer(le_bytes<uint32_t>({1, 3, 5})), 32, 2});
  // The second argument is the byte bound, here 6. The source's rows are "ab" and "cd", with 'x'
  // lying before the first offset. Two rows and then one add 4 + 2 = 6 bytes, which meets the
  // bound without passing it.
  VariableWidthDataBlockBuilder at_bound(0, 6);
  ASSERT_TRUE(at_bound.append(source, 0, 2).has_value());
  ASSERT_TRUE(at_bound.append(source, 0, 1).has_value());
  auto narrow = ok(at_bound.finish());
  EXPECT_EQ(narrow.as<VariableWidthBlock>().bits_per_offset, 32);
  EXPECT_EQ(bytes_of(narrow.as<VariableWidthBlock>().offsets), le_bytes<uint32_t>({0, 2, 4, 6}));

  VariableWidthDataBlockBuilder past_bound(0, 6);
  ASSERT_TRUE(past_bound.append(source, 0, 2).has_value());
  ASSERT_TRUE(past_bound.append(source, 0, 1).has_value());
  // Adding "cd" brings the total to 8, past the bound of 6. The append succeeds and the offsets
  // written earlier are widened with the new one, so the block never mixes widths.
  auto over = past_bound.append(source, 1, 2);
  ASSERT_TRUE(over.has_value()) << over.error().display();
  EXPECT_EQ(pv::debug_string(past_bound),
            "VariableWidthDataBlockBuilder { offsets: [0, 2, 4, 6, 8], bytes: [97, 98, 99, 100, 97, 98, 99, 100] }");
  auto widened = ok(past_bound.finish());
  ASSERT_EQ(widened.as<VariableWidthBlock>().bits_per_offset, 64);
  EXPECT_EQ(widened.as<VariableWidthBlock>().num_values, 4u);
  EXPECT_EQ(bytes_of(widened.as<VariableWidthBlock>().offsets), le_bytes<uint64_t>({0, 2, 4, 6, 8}));
  auto strings = DataBlock::into_arrow(std::move(widened), col::DataType::large_utf8(), false);
  ASSERT_TRUE(strings.has_value()) << strings.error().display();
  auto array = col::make_array(std::move(strings).value());
  EXPECT_TRUE(col::array_equal(*array, *col::LargeStringArray::from_values({"ab", "cd", "ab", "cd"})))
      << array->to_string();

  // Widened offsets past 2 GiB are refused for strings and binaries as the
  // narrow ones are; 64-bit offsets below that are not a builder's and mark
  // the page as damaged.
  DataBlock wide_past(VariableWidthBlock{VexilBuffer(std::vector<uint8_t>{'a', 'b'}),
                                         VexilBuffer(le_bytes<uint64_t>({0, 1, uint64_t{past}})), 64, 2});
  // The kind differs from the refusal of small 64-bit offsets in the test above: the size of the
  // last offset decides between NotSupported and CorruptFile.
  auto wide_refused = DataBlock::into_arrow(std::move(wide_past), col::DataType::utf8(), false);
  ASSERT_FALSE(wide_refused.has_value());
  EXPECT_EQ(wide_refused.error().kind(), vexil_core::ErrorKind::NotSupported);
  EXPECT_NE(wide_refused.error().display().find("variable-width values past 2 GiB in one block of 32-bit offsets"),
            std::string::npos)
      << wide_refused.error().display();
}

// Dictionary keys stored at another width than the column's key type are
// read at the key type's width, key for key; a key the key type cannot hold
// marks the page as damaged.
TEST(DataBlockTest, DictionaryKeysOfAnotherWidthAreReadAsTheKeyType) {
  struct Case {
    const char* label;
    std::vector<uint8_t> stored;
    uint64_t bits;
    col::DataType key_type;
    std::vector<int64_t> keys;  // empty: refused
  };
  // The refused rows fail for two reasons. 200 exceeds the Int8 maximum of 127 and 256 the UInt8
  // maximum of 255, while 12-bit keys do not fill whole bytes.
  const Case cases[] = {
      {"8-bit keys of an Int32 column", {2, 0, 1}, 8, col::DataType::int32(), {2, 0, 1}},
      {"32-bit keys of an Int8 column", le_bytes<int32_t>({1, 2, 0}), 32, col::DataType::int8(), {1, 2, 0}},
      {"16-bit keys of a UInt64 column", le_bytes<uint16_t>({2, 1}), 16, col::DataType::uint64(), {2, 1}},
      {"64-bit keys of a UInt16 column", le_bytes<uint64_t>({0, 2}), 64, col::DataType::uint16(), {0, 2}},
      {"a key past an Int8", le_bytes<int16_t>({1, 200}), 16, col::DataType::int8(), {}},
      {"a key past a UInt8", le_bytes<uint32_t>({256}), 32, col::DataType::uint8(), {}},
      {"keys of 12 bits", {1, 0, 2}, 12, col::DataType::int32(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto type = col::DataType::dictionary(c.key_type, col::DataType::utf8());
    DataBlock words(VariableWidthBlock{VexilBuffer(std::vector<uint8_t>{'a', 'b', 'c'}),
                                       VexilBuffer(le_bytes<int32_t>({0, 1, 2, 3})), 32, 3});
    // The key count comes from the stored width, not the key type's: the three 32-bit keys take 12
    // bytes, and 12 * 8 / 32 = 3.
    FixedWidthDataBlock keys{VexilBuffer(c.stored), c.bits, c.stored.size() * 8 / c.bits};
    auto got = DataBlock::into_arrow(
        DataBlock(DictionaryDataBlock{std::move(keys), std::make_unique<DataBlock>(std::move(words))}), type, true);
    if (c.keys.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), vexil_core::ErrorKind::CorruptFile) << got.error().display();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().display();
    auto array = col::make_array(std::move(got).value());
    // The type is asserted first because the static_cast below relies on the array being a
    // dictionary.
    ASSERT_EQ(array->type(), type);
    const auto& dict = static_cast<const col::DictionaryArray&>(*array);
    // Casting the keys to Int64 lets one comparison serve all the key types; wide must outlive k,
    // which points into it.
    auto wide = col::cast(*dict.keys(), col::DataType::int64());
    ASSERT_TRUE(wide.has_value());
    const auto* k = col::as_primitive<col::Int64Type>(*wide.value());
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(std::vector<int64_t>(k->values().begin(), k->values().end()), c.keys);
  }
}

TEST(DataBlockTest, FlattenAndUnflattenFixedSizeLists) {
  // The 48 single bytes form lists of 3 inside lists of 2. Flattening makes each outer row one
  // value of 8 * 3 * 2 = 48 bits, which leaves 48 / 6 = 8 values.
  auto nested = std::make_unique<DataBlock>(
      FixedSizeListBlock{std::make_unique<DataBlock>(fixed(std::vector<uint8_t>(48), 8)), 3});
  auto flat = FixedSizeListBlock::try_flatten(FixedSizeListBlock{std::move(nested), 2});
  ASSERT_TRUE(flat.has_value());
  ASSERT_TRUE(flat.value().has_value());
  EXPECT_EQ(flat.value()->bits_per_value, 48u);
  EXPECT_EQ(flat.value()->num_values, 8u);

  auto type = col::DataType::fixed_size_list_of(col::DataType::fixed_size_list_of(col::DataType::uint8(), 3), 2);
  // A flat block has lost the dimensions, so unflatten takes them from the type, outermost first:
  // 2, then 3, ending at 48 values of 8 bits.
  auto back = FixedSizeListBlock::unflatten(std::move(*flat.value()), type);
  ASSERT_TRUE(back.has_value());
  const auto& outer = back.value().as<FixedSizeListBlock>();
  EXPECT_EQ(outer.dimension, 2u);
  const auto& inner = outer.child->as<FixedSizeListBlock>();
  EXPECT_EQ(inner.dimension, 3u);
  EXPECT_EQ(inner.child->as<FixedWidthDataBlock>().bits_per_value, 8u);
  EXPECT_EQ(inner.child->as<FixedWidthDataBlock>().num_values, 48u);

  // Nulls on single items cannot be expressed once three items become one wide value. This is
  // reported as a success holding no block, so a caller must check both levels.
  auto with_nulls = std::make_unique<DataBlock>(
      NullableDataBlock{std::make_unique<DataBlock>(fixed({1, 2, 3}, 8)), VexilBuffer(std::vector<uint8_t>{5})});
  auto none = FixedSizeListBlock::try_flatten(FixedSizeListBlock{std::move(with_nulls), 3});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none.value().has_value());
}

TEST(DataBlockTest, DebugText) {
  DataBlock block(fixed({1, 0}, 16));
  EXPECT_EQ(pv::debug_string(block),
            "FixedWidth(FixedWidthDataBlock { data: VexilBuffer::Owned(bytes=0x0100 #bytes=2), bits_per_value: 16, "
            "num_values: 1, block_info: BlockInfo({}) })");
  EXPECT_EQ(pv::debug_string(DataBlock(AllNullDataBlock{2})), "AllNull(AllNullDataBlock { num_values: 2 })");
  EXPECT_EQ(pv::debug_string(DataBlock()), "Empty");
}

TEST(DictionaryTest, KeysAndNullEntries) {
  // Describes a dictionary and the block expected from it. The value count includes an entry for
  // null if one is present.
  struct Case {
    const char* label;
    col::DataType key;
    int dict_size;
    int dict_null_at;  // -1: none
    bool null_row;
    uint64_t key_bits;
    uint64_t null_key;
    uint64_t dict_values;
  };
  // Null rows become keys to a null entry. With 10 words it is appended at index 10, making 11. An
  // existing null at index 3 is reused and the size stays 6. A full Int8 dictionary would need
  // index 128, past 127, so its keys widen to 32 bits. Without null rows nothing is added.
  const Case cases[] = {
      {"Int8 keys, full dictionary", col::DataType::int8(), 128, -1, true, 32, 128, 129},
      {"UInt8 keys", col::DataType::uint8(), 10, -1, true, 8, 10, 11},
      {"null entry present", col::DataType::int16(), 6, 3, true, 16, 3, 6},
      {"no null rows", col::DataType::int32(), 5, -1, false, 32, 0, 5},
  };
  for (const auto& c : cases) {
    std::vector<std::optional<std::string>> words;
    for (int i = 0; i < c.dict_size; ++i)
      words.push_back(i == c.dict_null_at ? std::nullopt : std::optional<std::string>("w" + std::to_string(i)));
    auto values = col::StringArray::from(words);
    // Keys 0, 1, 2, and a null key in row 3 when asked for.
    std::vector<std::optional<int64_t>> keys = {0, 1, 2};
    if (c.null_row) keys.push_back(std::nullopt);
    auto key_array = col::cast(*col::Int64Array::from(keys), c.key);
    ASSERT_TRUE(key_array.has_value()) << c.label;
    auto dict = col::DictionaryArray::try_new(*key_array.value(), values);
    ASSERT_TRUE(dict.has_value()) << c.label;
    auto block = ok(from_array(dict.value()));
    ASSERT_TRUE(block.is<DictionaryDataBlock>()) << c.label;
    const auto& d = block.as<DictionaryDataBlock>();
    EXPECT_EQ(d.indices.bits_per_value, c.key_bits) << c.label;
    EXPECT_EQ(d.indices.num_values, keys.size()) << c.label;
    const size_t w = size_t(c.key_bits / 8);
    auto raw = bytes_of(d.indices.data);
    ASSERT_EQ(raw.size(), keys.size() * w);
    // Copies the w low bytes into a zeroed 64-bit integer, so keys of different widths compare
    // alike on a little-endian host.
    auto key_at = [&](size_t i) {
      uint64_t v = 0;
      std::memcpy(&v, raw.data() + i * w, w);
      return v;
    };
    EXPECT_EQ(key_at(1), 1u) << c.label;
    // The no-null case has three keys, so there is no key 3 to read and its null_key is not used.
    if (c.null_row) {
      EXPECT_EQ(key_at(3), c.null_key) << c.label;
    }
    EXPECT_EQ(d.dictionary->num_values().value(), c.dict_values) << c.label;
    // A null in either place, a row or an original entry, leaves the dictionary nullable and the
    // keys plain.
    EXPECT_EQ(d.dictionary->is<NullableDataBlock>(), c.null_row || c.dict_null_at >= 0) << c.label;

    // Back to Arrow: the same strings, nulls included (now carried by the dictionary).
    const col::DataType key_type =
        c.key_bits == 32 && c.key.id() == col::TypeId::Int8 ? col::DataType::uint32() : c.key;
    // This consumes the block that d refers to, so the checks through d have to come before it.
    auto back =
        DataBlock::into_arrow(std::move(block), col::DataType::dictionary(key_type, col::DataType::utf8()), true);
    ASSERT_TRUE(back.has_value()) << c.label << ": " << back.error().display();
    // Both sides are cast to plain strings, because the original marks nulls on its keys and the
    // result marks them in its dictionary, and the key types may differ as well.
    auto decoded = col::cast(*col::make_array(std::move(back).value()), col::DataType::utf8());
    auto expected = col::cast(*dict.value(), col::DataType::utf8());
    ASSERT_TRUE(decoded.has_value() && expected.has_value()) << c.label;
    EXPECT_TRUE(col::array_equal(*decoded.value(), *expected.value())) << c.label << "\n"
                                                                       << decoded.value()->to_string() << "\n"
                                                                       << expected.value()->to_string();
  }

  // Merging dictionaries beyond Int8 keys falls back to UInt32 keys.
  std::vector<col::ArrayRef> parts;
  // The two dictionaries have no word in common, so together they hold 200 entries. Key 99 of the
  // second then becomes 199, which Int8 cannot hold.
  for (int p = 0; p < 2; ++p) {
    std::vector<std::string> words;
    for (int i = 0; i < 100; ++i) words.push_back("p" + std::to_string(p) + "_" + std::to_string(i));
    auto keys = col::cast(*col::Int32Array::from_values({0, 99}), col::DataType::int8());
    parts.push_back(col::DictionaryArray::try_new(*keys.value(), col::StringArray::from_values(words)).value());
  }
  auto merged = ok(from_arrays(parts, 4));
  EXPECT_EQ(merged.as<DictionaryDataBlock>().indices.bits_per_value, 32u);
}

TEST(BuilderTest, JoinsRowRanges) {
  // The kind of builder is settled by the first block appended. The row arguments are a start and
  // an end that is left out, so 0 to 2 takes two rows and 5 to 6 takes the single value 25.
  DataBlockBuilder fw(1000);
  DataBlock a(fixed(le_bytes<uint64_t>({10, 11, 12}), 64));
  DataBlock b(fixed(le_bytes<uint64_t>({20, 21, 22, 23, 24, 25}), 64));
  ASSERT_TRUE(fw.append(a, 0, 2).has_value());
  ASSERT_TRUE(fw.append(b, 5, 6).has_value());
  // The unchecked cast holds because the first append was a fixed-width block, and it must come
  // before finish, which consumes the builder.
  EXPECT_GE(static_cast<const FixedWidthDataBlockBuilder*>(fw.builder())->capacity(), 1000u);
  auto joined = ok(std::move(fw).finish());
  EXPECT_EQ(joined.as<FixedWidthDataBlock>().num_values, 3u);
  EXPECT_EQ(bytes_of(joined.as<FixedWidthDataBlock>().data), le_bytes<uint64_t>({10, 11, 25}));

  VariableWidthDataBlockBuilder vw(64);
  // The offsets start at 5, so the rows are "ab", "cde" and "fg" and the leading digits belong to
  // none. Rows 1 to 3 add 3 and 2 bytes and "wxyz" adds 4, giving offsets 0, 3, 5, 9.
  DataBlock first(
      VariableWidthBlock{VexilBuffer(std::vector<uint8_t>{'0', '1', '2', '3', '4', 'a', 'b', 'c', 'd', 'e', 'f', 'g'}),
                         VexilBuffer(le_bytes<uint32_t>({5, 7, 10, 12})), 32, 3});
  DataBlock second(VariableWidthBlock{VexilBuffer(std::vector<uint8_t>{'w', 'x', 'y', 'z'}),
                                      VexilBuffer(le_bytes<uint32_t>({0, 4})), 32, 1});
  ASSERT_TRUE(vw.append(first, 1, 3).has_value());
  ASSERT_TRUE(vw.append(second, 0, 1).has_value());
  // The debug texts show the offsets and bytes held so far.
  EXPECT_EQ(pv::debug_string(vw),
            "VariableWidthDataBlockBuilder { offsets: [0, 3, 5, 9], bytes: [99, 100, 101, 102, 103, 119, 120, 121, "
            "122] }");
  auto made = FixedWidthDataBlockBuilder::make(16, 8);
  ASSERT_TRUE(made.has_value());
  auto& pair = made.value();
  // Takes 258 and 9. Since 258 is 0x0102, its bytes show as 2, 1, which makes the byte order
  // visible in the debug text.
  ASSERT_TRUE(pair->append(DataBlock(fixed(le_bytes<uint16_t>({7, 258, 9}), 16)), 1, 3).has_value());
  EXPECT_EQ(pv::debug_string(*pair),
            "FixedWidthDataBlockBuilder { bits_per_value: 16, bytes_per_value: 2, values: [2, 1, 9, 0] }");
  auto strings = ok(vw.finish());
  EXPECT_EQ(bytes_of(strings.as<VariableWidthBlock>().offsets), le_bytes<uint32_t>({0, 3, 5, 9}));
  EXPECT_EQ(bytes_of(strings.as<VariableWidthBlock>().data),
            std::vector<uint8_t>({'c', 'd', 'e', 'f', 'g', 'w', 'x', 'y', 'z'}));

  // A block of n rows has n + 1 offsets, so even without rows the single offset 0 must be there.
  auto fresh = ok(VariableWidthDataBlockBuilder(0).finish());
  EXPECT_EQ(fresh.as<VariableWidthBlock>().num_values, 0u);
  EXPECT_EQ(bytes_of(fresh.as<VariableWidthBlock>().offsets), le_bytes<uint32_t>({0}));

  DataBlock list(FixedSizeListBlock{
      std::make_unique<DataBlock>(fixed(le_bytes<uint16_t>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), 16)), 3});
  DataBlockBuilder lb(0);
  // Rows are lists of 3 here, so rows 2 to 4 become items 6 to 12 of the child.
  ASSERT_TRUE(lb.append(list, 2, 4).has_value());
  auto lists = ok(std::move(lb).finish());
  EXPECT_EQ(bytes_of(lists.as<FixedSizeListBlock>().child->as<FixedWidthDataBlock>().data),
            le_bytes<uint16_t>({6, 7, 8, 9, 10, 11}));

  // A row takes 4 + 2 = 6 bytes, so 600 bytes are room for 100 rows: 400 bytes for the first child
  // and 200 for the second.
  auto sb = StructDataBlockBuilder::make({32, 16}, 600);
  ASSERT_TRUE(sb.has_value());
  EXPECT_GE(sb.value()->children()[0]->capacity(), 400u);
  EXPECT_GE(sb.value()->children()[1]->capacity(), 200u);

  // Without an append there is no block to tell the builder which kind to produce, so finishing is
  // an error and not an empty block.
  auto none = DataBlockBuilder(10).finish();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "DataBlockBuilder didn't see any data");

  std::vector<DataBlock> children;
  children.emplace_back(VariableWidthBlock{VexilBuffer(), VexilBuffer(le_bytes<uint32_t>({0})), 32, 0});
  auto refused = DataBlock(StructDataBlock{std::move(children)}).make_builder(10);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("only fixed-width fields are supported."), std::string::npos);
  // A builder starting from 64-bit offsets is refused, even though a 32-bit one can widen to them
  // as it grows.
  EXPECT_FALSE(DataBlock(VariableWidthBlock{VexilBuffer(), VexilBuffer(le_bytes<uint64_t>({0})), 64, 0})
                   .make_builder(10)
                   .has_value());

  // Mismatched sources are refused, not copied out of bounds.
  DataBlockBuilder mismatch(0);
  // Fixes the builder at 64-bit values. The next two appends then fail for different reasons: rows
  // 2 to 5 run past the 3 rows of a, and the last source has 8-bit values.
  ASSERT_TRUE(mismatch.append(a, 0, 1).has_value());
  EXPECT_FALSE(mismatch.append(a, 2, 5).has_value());
  EXPECT_FALSE(mismatch.append(DataBlock(fixed({1, 2}, 8)), 0, 1).has_value());
}

}  // namespace
}  // namespace vexil_encoding::data
