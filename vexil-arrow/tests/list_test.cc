/*
 * Checks how lists are built from values and offsets, and how the values under null lists are
 * removed, for both 32-bit and 64-bit offsets.
 */
#include "vexil_arrow/list.h"

#include <gtest/gtest.h>

namespace vexil_arrow {
namespace {

std::vector<std::string> strings(const col::Array& a) {
  std::vector<std::string> out;
  col::StringArray s(a.data());
  for (int64_t i = 0; i < s.len(); ++i) out.emplace_back(s.value(i));
  return out;
}

// Distinct one-letter values from A upwards, so the expected strings show which positions
// survived; up to 26 of them stay within the capitals.
col::ArrayRef letters(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back(std::string(1, char('A' + i)));
  return col::StringArray::from_values(v);
}

TEST(ListArrayTryNewTest, BuildsAndValidates) {
  auto values = col::Int32Array::from_values({1, 2, 3, 4, 5});
  bool offset_valid[4] = {true, true, false, true};
  auto offsets =
      col::Int32Array::try_new(col::Buffer::from_vector(std::vector<int32_t>{0, 2, 2, 5}),
                               col::NullBuffer(col::BooleanBuffer::from_bools(std::span<const bool>(offset_valid, 4))))
          .value();
  // Four offsets bound three lists. The third offset slot is null, yet its stored 2 still counts,
  // giving lengths 2, 0 and 3 and no null list.
  auto list = list_array_try_new(*values, *offsets).value();
  ASSERT_EQ(list->len(), 3);
  EXPECT_EQ(list->value_length(0), 2);
  EXPECT_EQ(list->value_length(1), 0);
  EXPECT_EQ(list->value_length(2), 3);
  EXPECT_EQ(list->null_count(), 0);
  EXPECT_EQ(list->item_field()->name(), "item");
  EXPECT_TRUE(list->item_field()->nullable());
  // The last offset, 3, runs past the two values.
  EXPECT_FALSE(list_array_try_new(*col::Int32Array::from_values({1, 2}), *col::Int32Array::from_values({0, 3})));
  EXPECT_EQ(list_array_try_new(*values, *col::Int32Array::from_values({0})).value()->len(), 0);
  auto large = large_list_array_try_new(*values, *col::Int64Array::from_values({0, 5})).value();
  EXPECT_EQ(large->value_length(0), 5);
}

template <class T>
class DropNullSlotsTest : public ::testing::Test {};
using ListTypes = ::testing::Types<col::ListArray, col::LargeListArray>;
TYPED_TEST_SUITE(DropNullSlotsTest, ListTypes);

TYPED_TEST(DropNullSlotsTest, EmptiesNullSlots) {
  using O = typename TypeParam::Offset;
  bool raw[3] = {true, false, true};
  auto values = letters(10);
  auto item = col::Field::make("element", values->type(), false, {{"k", "v"}});
  auto nulls = col::NullBuffer(col::BooleanBuffer::from_bools(std::span<const bool>(raw, 3)));
  // The lists are C D E, a null one over F G, and H I; A, B and J belong to no list.
  auto arr = TypeParam::try_new(item, col::Buffer::from_vector(std::vector<O>{2, 5, 7, 9}), values, nulls).value();
  auto out = list::drop_null_slot_values(arr);
  auto offs = out->value_offsets();
  // The offsets restart at 0 and the null list shrinks to zero length.
  EXPECT_EQ(std::vector<O>(offs.begin(), offs.end()), (std::vector<O>{0, 3, 3, 5}));
  EXPECT_EQ(strings(*out->values()), (std::vector<std::string>{"C", "D", "E", "H", "I"}));
  EXPECT_TRUE(out->is_null(1));
  // The child field is renamed and loses its metadata, but stays non-nullable.
  EXPECT_EQ(out->item_field()->name(), "item");
  EXPECT_TRUE(out->item_field()->metadata().empty());
  EXPECT_FALSE(out->item_field()->nullable());

  // Without validity: unchanged, even with unreferenced values around.
  auto plain =
      TypeParam::try_new(item, col::Buffer::from_vector(std::vector<O>{2, 5, 9}), values, std::nullopt).value();
  EXPECT_EQ(list::drop_null_slot_values(plain), plain);
  // Offsets 2 to 9 select C through I, leaving out A, B and J.
  EXPECT_EQ(strings(*list::referenced_values(*plain)), (std::vector<std::string>{"C", "D", "E", "F", "G", "H", "I"}));
}

}  // namespace
}  // namespace vexil_arrow
