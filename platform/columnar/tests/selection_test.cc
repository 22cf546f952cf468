/*
 * Checks the operations that pick or join rows: take, filter, concat and interleave, on arrays and
 * on record batches. The broad tests run over sliced_samples(), whose arrays start at a non-zero
 * offset, and compare rendered rows with tables matched to the samples by position. Outputs there
 * also go through validate_full(), since rendering shows values but not whether the buffers behind
 * them are consistent. Smaller tests cover index errors, mask length, dictionary merging and key
 * overflow.
 */
#include <gtest/gtest.h>

#include "test_util.h"

namespace pv::columnar {
namespace {

using testing::err;
using testing::i32s;
using testing::ok;
using testing::render;
using testing::strs;

// One array of each layout, with nulls, seen through a slice that starts at 1.
std::vector<ArrayRef> sliced_samples() {
  // Order matters: kTaken and the table in the filter test are matched to these arrays by index,
  // so a new layout needs an entry at the same place in both. Each array has five rows and the
  // slice drops the first, leaving four.
  std::vector<ArrayRef> out;
  out.push_back(i32s({0, 1, std::nullopt, 3, 4})->slice(1, 4));
  out.push_back(BooleanArray::from({false, true, std::nullopt, false, true})->slice(1, 4));
  out.push_back(strs({"skip", "b", std::nullopt, "dd", ""})->slice(1, 4));
  out.push_back(LargeBinaryArray::from({"skip", "b", std::nullopt, "dd", ""})->slice(1, 4));
  out.push_back(
      testing::ok(FixedSizeBinaryArray::from(2, {std::vector<uint8_t>{0, 0}, std::vector<uint8_t>{1, 1}, std::nullopt,
                                                 std::vector<uint8_t>{3, 3}, std::vector<uint8_t>{4, 4}}))
          ->slice(1, 4));
  // Offsets 0, 1, 3, 3, 4, 6 cut the items into [9], [1, 2], an empty null row, [3] and [null, 5].
  // After the slice, row 0 is [1, 2] and row 3 is [null, 5].
  auto list_items = i32s({9, 1, 2, 3, std::nullopt, 5});
  out.push_back(
      testing::ok(ListArray::try_new(Field::make("item", DataType::int32()),
                                     Buffer::from_vector(std::vector<int32_t>{0, 1, 3, 3, 4, 6}), list_items,
                                     NullBuffer::from_bits_if_nulls(
                                         BooleanArray::from_values({true, true, false, true, true})->values())))
          ->slice(1, 4));
  // Two items make a row, and no row is null here: the null sits inside the fourth row, [3, null].
  // The other samples have a null row at index 1 of the slice.
  auto fsl_items = i32s({0, 0, 1, 1, 2, 2, 3, std::nullopt, 4, 4});
  out.push_back(testing::ok(FixedSizeListArray::from_values(fsl_items, 2))->slice(1, 4));
  // Only the struct's own null buffer marks row 2; the children still hold 2 and "b" there, so
  // output that ignored the parent's nulls would show them.
  auto st = testing::ok(StructArray::try_new(
      {Field::make("k", DataType::int32()), Field::make("v", DataType::utf8())},
      {i32s({0, 1, 2, 3, 4}), strs({"z", "a", "b", "c", "d"})},
      NullBuffer::from_bits_if_nulls(BooleanArray::from_values({true, true, false, true, true})->values())));
  out.push_back(st->slice(1, 4));
  // Keys 1, 0, null, 1, 0 read as y, x, null, y, x, so the slice is x, null, y, x.
  auto dict = testing::ok(DictionaryArray::try_new(*Int8Array::from({1, 0, std::nullopt, 1, 0}), strs({"x", "y"})));
  out.push_back(dict->slice(1, 4));
  return out;
}

// What take([3, null, 0, 0]) must give for each sample (by rendering).
const char* kTaken[] = {
    "[4, null, 1, 1]",
    "[true, null, true, true]",
    "[, null, b, b]",
    "[, null, 62, 62]",
    "[0404, null, 0101, 0101]",
    "[[null, 5], null, [1, 2], [1, 2]]",
    "[[4, 4], null, [1, 1], [1, 1]]",
    "[{k: 4, v: d}, null, {k: 1, v: a}, {k: 1, v: a}]",
    "[x, null, x, x]",
};

TEST(ColumnarTakeTest, EveryLayoutWithNullIndicesAndSlices) {
  // Picks the last row, a null and the first row twice, so the output is neither in input order
  // nor free of repeats. In the string sample row 3 is empty, hence the bare comma that opens "[,
  // null, b, b]"; binary values render as hex, with 62 for "b".
  auto idx = UInt32Array::from({3, std::nullopt, 0, 0});
  auto samples = sliced_samples();
  for (size_t i = 0; i < samples.size(); ++i) {
    auto out = ok(take(*samples[i], *idx));
    EXPECT_EQ(render(*out), kTaken[i]) << samples[i]->type().to_string();
    ok(out->data().validate_full());
  }
}

TEST(ColumnarTakeTest, RejectsIndicesOutOfRange) {
  auto a = i32s({1, 2, 3});
  EXPECT_EQ(err(take(*a, *UInt32Array::from({9}))),
            "Compute error: Array index out of bounds, cannot get item at index 9 from 3 entries");
  // A signed index is reported as given, so -1 must not turn into a large unsigned number in the
  // message.
  EXPECT_EQ(err(take(*a, *Int64Array::from({-1}))),
            "Compute error: Array index out of bounds, cannot get item at index -1 from 3 entries");
  // The first index out of range is named, not the largest, with or
  // without nulls among the indices.
  EXPECT_EQ(err(take(*a, *UInt32Array::from({0, 5, 2, 9}))),
            "Compute error: Array index out of bounds, cannot get item at index 5 from 3 entries");
  EXPECT_EQ(err(take(*a, *UInt64Array::from({std::nullopt, 7, 9}))),
            "Compute error: Array index out of bounds, cannot get item at index 7 from 3 entries");
  // Index 3 equals the length and is the smallest one out of range. This entry point takes plain
  // indices, without a null buffer, and must give the same message.
  const std::vector<uint32_t> past = {1, 3};
  EXPECT_EQ(err(take_u32(*a, past)),
            "Compute error: Array index out of bounds, cannot get item at index 3 from 3 entries");
  // Null indices into no values: null slots of zeros.
  auto none = ok(take(*i32s({}), *UInt32Array::from({std::nullopt, std::nullopt})));
  EXPECT_EQ(render(*none), "[null, null]");
  ok(none->data().validate_full());
  // Indices must be integers; a string array is refused even though its text reads as a valid
  // index.
  EXPECT_FALSE(take(*a, *strs({"0"})).has_value());
  // A null index may hold any value.
  auto nulls = UInt32Array::from({std::nullopt});
  EXPECT_EQ(render(*ok(take(*a, *nulls))), "[null]");
}

TEST(ColumnarFilterTest, NullMaskSlotsDropRowsOnEveryLayout) {
  // Rows 0 and 3 are kept. The null slot drops row 1 just as false drops row 2, and adds no null
  // to the output.
  auto mask = BooleanArray::from({true, std::nullopt, false, true});
  const char* want[] = {
      "[1, 4]",
      "[true, true]",
      "[b, ]",
      "[62, ]",
      "[0101, 0404]",
      "[[1, 2], [null, 5]]",
      "[[1, 1], [4, 4]]",
      "[{k: 1, v: a}, {k: 4, v: d}]",
      "[x, x]",
  };
  auto samples = sliced_samples();
  for (size_t i = 0; i < samples.size(); ++i) {
    auto out = ok(filter(*samples[i], *mask));
    EXPECT_EQ(render(*out), want[i]) << samples[i]->type().to_string();
    ok(out->data().validate_full());
  }
  // One mask slot for four rows is an error: a short mask is not padded.
  EXPECT_FALSE(filter(*samples[0], *BooleanArray::from_values({true})).has_value());
  // A sliced mask: bits start mid-byte.
  auto long_mask = BooleanArray::from_values({false, false, false, true, true, false, true, false, true, true});
  // Slots 3 to 6 of the mask are true, true, false, true, which keeps rows 0, 1 and 3. Row 1 stays
  // as a null because the null is in the data, not in the mask.
  EXPECT_EQ(render(*ok(filter(*samples[0], *as_boolean(*long_mask->slice(3, 4))))), "[1, null, 4]");
}

TEST(ColumnarConcatTest, JoinsSlicesOfEveryLayout) {
  for (const auto& s : sliced_samples()) {
    // The pieces are rows 2 and 3, then row 0, then all four, seven in total. Two of them are
    // slices of a slice, so their offsets have to add up.
    auto out = ok(concat(std::vector<ArrayRef>{s->slice(2, 2), s->slice(0, 1), s}));
    ok(out->data().validate_full());
    EXPECT_EQ(out->len(), 7);
    for (int64_t i = 0; i < 2; ++i) EXPECT_EQ(out->value_to_string(i), s->value_to_string(2 + i));
    EXPECT_EQ(out->value_to_string(2), s->value_to_string(0));
    for (int64_t i = 0; i < 4; ++i) EXPECT_EQ(out->value_to_string(3 + i), s->value_to_string(i));
  }
  EXPECT_EQ(err(concat(std::vector<ArrayRef>{i32s({1}), strs({"a"})})),
            "Invalid argument error: It is not possible to concatenate arrays of different data types (Int32, Utf8).");
}

TEST(ColumnarConcatTest, DictionariesAreMergedAndKeyOverflowIsItsOwnError) {
  auto a = ok(DictionaryArray::try_new(*Int8Array::from({0, 1}), strs({"x", "y"})));
  // Here key 1 means x, while in the first dictionary it means y. The merge has to rewrite keys,
  // not just append them: the rows read x, null, z.
  auto b = ok(DictionaryArray::try_new(*Int8Array::from({1, std::nullopt, 0}), strs({"z", "x"})));
  auto out = ok(concat(std::vector<ArrayRef>{a, b}));
  EXPECT_EQ(render(*out), "[x, y, x, null, z]");
  const auto* d = as_dictionary(*out);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->values()->len(), 3);  // x, y, z
  // Same dictionary: shared, not copied.
  auto c = ok(DictionaryArray::try_new(*Int8Array::from({1}), a->values()));
  auto joined = ok(concat(std::vector<ArrayRef>{a, c}));
  auto same = as_dictionary(*joined);
  // Compares addresses, so an equal copy of the values would fail.
  EXPECT_EQ(same->values()->data().buffer(1).data(), a->values()->data().buffer(1).data());
  // 129 distinct values cannot be keyed by Int8 ... but 128 can.
  auto make = [](int from, int n) {
    std::vector<std::optional<std::string>> v;
    std::vector<std::optional<int8_t>> k;
    for (int i = 0; i < n; ++i) {
      v.push_back(std::to_string(from + i));
      k.push_back(int8_t(i));
    }
    return ok(DictionaryArray::try_new(*Int8Array::from(k), StringArray::from(v)));
  };
  // The ranges 0 to 99 and 72 to 127 overlap in 28 strings. Merged, they leave 128 distinct
  // values, which just fill the keys 0 to 127; without merging, 156 entries would not fit.
  EXPECT_TRUE(concat(std::vector<ArrayRef>{make(0, 100), make(72, 56)}).has_value());
  // Ranges 0 to 99 and 100 to 128 share nothing, so 129 values need one key too many.
  auto overflow = concat(std::vector<ArrayRef>{make(0, 100), make(100, 29)});
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().kind(), ErrorKind::DictionaryKeyOverflow);
}

TEST(ColumnarInterleaveTest, PicksRowsAcrossArraysAndBatches) {
  auto a = strs({"a0", "a1"});
  auto b = strs({"b0", std::nullopt});
  // Each pair is array, then row: {1, 1} is the null in b and {0, 1} is a1.
  EXPECT_EQ(render(*ok(interleave({a, b}, {{1, 1}, {0, 0}, {1, 0}, {0, 1}}))), "[null, a0, b0, a1]");
  // Both halves of a pair are range-checked: first an array that isn't there, then a row past the
  // end of a.
  EXPECT_FALSE(interleave({a, b}, {{2, 0}}).has_value());
  EXPECT_FALSE(interleave({a, b}, {{0, 2}}).has_value());
  auto schema = Schema::make({Field::make("s", DataType::utf8())});
  auto b1 = ok(RecordBatch::try_new(schema, {a}));
  auto b2 = ok(RecordBatch::try_new(schema, {b}));
  auto out = ok(interleave_record_batch({b1, b2}, {{1, 0}, {0, 1}}));
  EXPECT_EQ(render(*out.column(0)), "[b0, a1]");
  // A null schema is accepted when there are batches to join. With no batches, the next call
  // passes the schema and gets a batch of zero rows.
  auto cat = ok(concat_batches(nullptr, {b1, b2}));
  EXPECT_EQ(render(*cat.column(0)), "[a0, a1, b0, null]");
  auto empty = ok(concat_batches(schema, {}));
  EXPECT_EQ(empty.num_rows(), 0);
}

TEST(ColumnarTakeTest, RecordBatchesThroughStructView) {
  auto schema = Schema::make({Field::make("i", DataType::int32()), Field::make("s", DataType::utf8())});
  auto batch = ok(RecordBatch::try_new(schema, {i32s({1, 2, 3}), strs({"a", "b", "c"})}));
  // The same indices apply to each column, so rows stay whole: row 2 comes out first as 3 and c.
  auto out = ok(take_record_batch(batch, *UInt32Array::from({2, 0})));
  EXPECT_EQ(render(*out.to_struct_array()), "[{i: 3, s: c}, {i: 1, s: a}]");
  auto f = ok(filter_record_batch(batch, *BooleanArray::from_values({false, true, true})));
  EXPECT_EQ(render(*f.column(1)), "[b, c]");
}

}  // namespace
}  // namespace pv::columnar
