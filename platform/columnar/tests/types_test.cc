#include <gtest/gtest.h>

#include "test_util.h"

namespace pv::columnar {
namespace {

TEST(ColumnarDataTypeTest, DisplayNamesAsMessagesUseThem) {
  struct Case {
    DataType type;
    const char* text;
  } cases[] = {
      {DataType::int32(), "Int32"},
      {DataType::utf8(), "Utf8"},
      {DataType::utf8_view(), "Utf8View"},
      {DataType::large_utf8(), "LargeUtf8"},
      {DataType::fixed_size_binary(16), "FixedSizeBinary(16)"},
      {DataType::interval(IntervalUnit::MonthDayNano), "Interval(MonthDayNano)"},
      {DataType::timestamp(TimeUnit::Millisecond), "Timestamp(Millisecond, None)"},
      {DataType::timestamp(TimeUnit::Microsecond, "UTC"), "Timestamp(Microsecond, Some(\"UTC\"))"},
      {DataType::time32(TimeUnit::Second), "Time32(Second)"},
      {DataType::duration(TimeUnit::Nanosecond), "Duration(Nanosecond)"},
      {DataType::decimal128(10, 2), "Decimal128(10, 2)"},
      {DataType::dictionary(DataType::int8(), DataType::utf8()), "Dictionary(Int8, Utf8)"},
      {DataType::list_of(DataType::int32()),
       "List(Field { name: \"item\", data_type: Int32, nullable: true, dict_id: 0, dict_is_ordered: false, "
       "metadata: {} })"},
      {DataType::fixed_size_list_of(DataType::float32(), 4, false),
       "FixedSizeList(Field { name: \"item\", data_type: Float32, nullable: false, dict_id: 0, dict_is_ordered: "
       "false, metadata: {} }, 4)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.type.to_string(), c.text);
}

TEST(ColumnarDataTypeTest, PrimitiveWidthsFollowTheLayout) {
  EXPECT_FALSE(DataType::boolean().primitive_width());
  EXPECT_FALSE(DataType::utf8().primitive_width());
  EXPECT_EQ(DataType::float16().primitive_width(), 2);
  EXPECT_EQ(DataType::time32(TimeUnit::Millisecond).primitive_width(), 4);
  EXPECT_EQ(DataType::timestamp(TimeUnit::Second, "UTC").primitive_width(), 8);
  EXPECT_EQ(DataType::interval(IntervalUnit::YearMonth).primitive_width(), 4);
  EXPECT_EQ(DataType::interval(IntervalUnit::DayTime).primitive_width(), 8);
  EXPECT_EQ(DataType::interval(IntervalUnit::MonthDayNano).primitive_width(), 16);
  EXPECT_EQ(DataType::decimal256(40, 2).primitive_width(), 32);
  EXPECT_EQ(DataType::fixed_size_binary(16).primitive_width(), 16);
}

TEST(ColumnarDataTypeTest, EqualityCountsNestedFieldsButEqualsDatatypeDoesNot) {
  auto a = DataType::list(Field::make("item", DataType::int32()));
  auto b = DataType::list(Field::make("element", DataType::int32()));
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.equals_datatype(b));
  EXPECT_EQ(a, DataType::list_of(DataType::int32()));
  EXPECT_NE(DataType::timestamp(TimeUnit::Second), DataType::timestamp(TimeUnit::Second, "UTC"));
  EXPECT_NE(DataType::decimal128(10, 2), DataType::decimal128(10, 3));
  EXPECT_NE(DataType::dictionary(DataType::int8(), DataType::utf8()),
            DataType::dictionary(DataType::int16(), DataType::utf8()));
  EXPECT_TRUE(DataType::utf8_view().is_unsupported_layout());
  EXPECT_FALSE(DataType::utf8().is_unsupported_layout());
}

TEST(ColumnarSchemaTest, EqualityIncludesFieldAndSchemaMetadata) {
  auto f = Field::make("a", DataType::int32(), false);
  auto g = Field::make("a", DataType::int32(), false, {{"k", "v"}});
  EXPECT_NE(*f, *g);
  EXPECT_EQ(*g, Field("a", DataType::int32(), false, {{"k", "v"}}));
  Schema s1({f}), s2({f}, {{"m", "1"}});
  EXPECT_NE(s1, s2);
  EXPECT_TRUE(s1.fields_equal(s2));
  EXPECT_EQ(s2.to_string(),
            "Schema { fields: [Field { name: \"a\", data_type: Int32, nullable: false, dict_id: 0, dict_is_ordered: "
            "false, metadata: {} }], metadata: {\"m\": \"1\"} }");
}

TEST(ColumnarSchemaTest, LookupAndProjection) {
  Schema s({Field::make("a", DataType::int32()), Field::make("b", DataType::utf8())}, {{"x", "y"}});
  EXPECT_EQ(s.index_of("b"), 1u);
  EXPECT_EQ(testing::err(s.try_index_of("c")),
            "Schema error: Unable to get field named \"c\". Valid fields: [\"a\", \"b\"]");
  auto p = testing::ok(s.project({1}));
  EXPECT_EQ(p.field(0).name(), "b");
  EXPECT_EQ(p.metadata().at("x"), "y");
  EXPECT_EQ(testing::err(s.project({2})), "Schema error: project index 2 out of bounds, max field 2");
}

TEST(ColumnarErrorTest, DisplayPrefixes) {
  EXPECT_EQ(Error::invalid_argument("x").display(), "Invalid argument error: x");
  EXPECT_EQ(Error::compute("x").display(), "Compute error: x");
  EXPECT_EQ(Error::schema("x").display(), "Schema error: x");
  EXPECT_EQ(Error::cast("x").display(), "Cast error: x");
  EXPECT_EQ(Error::divide_by_zero().display(), "Divide by zero error");
  auto ext = Error::external(pv::BoxError::msg("disk full"));
  EXPECT_EQ(ext.display(), "External error: disk full");
  ASSERT_NE(ext.source(), nullptr);
  EXPECT_EQ(ext.source()->display(), "disk full");
  // Boxed whole, the kind stays readable.
  auto boxed = pv::BoxError::from(Error::cast("bad"));
  ASSERT_NE(boxed.downcast<Error>(), nullptr);
  EXPECT_EQ(boxed.downcast<Error>()->kind(), ErrorKind::Cast);
}

}  // namespace
}  // namespace pv::columnar
