/*
 * Checks the null count and the lowest and highest value computed for a page, and how these are
 * gathered into one batch of statistics. A page is a list of arrays that compute_page_statistics
 * reduces to a single result; a collector holds a builder per supported leaf field, and pages are
 * appended to it one by one. Finishing turns the builders into a record batch with a struct column
 * per field and a row per page, so all builders must have received the same number of pages, and
 * it leaves them empty. The bounds may be wider than the data but must not be narrower, which
 * explains the cases for missing values, signed zeros and cut text.
 */
#include "vexil_file/writer/statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vexil_file::writer::statistics {
namespace {

namespace field = vexil_core::datatypes::field;
using vexil_core::datatypes::Field;

// Treats the arrays as one page. An EXPECT is used because ASSERT macros cannot stand in a
// function that returns a value.
PageStatistics stats_of(std::vector<col::ArrayRef> arrays) {
  auto s = compute_page_statistics(arrays);
  EXPECT_TRUE(s.has_value()) << s.error().display();
  return std::move(s).value();
}

// Copies the bytes out of the scalar and maps a null bound to nullopt, so that missing and empty
// bounds stay distinct. It serves binary bounds as well as text.
std::optional<std::string> text(const col::ScalarValue& v) {
  auto s = v.as_str();
  if (!s) return std::nullopt;
  return std::string(*s);
}

TEST(PageStatisticsTest, AllNullPagesGetTheWidestBounds) {
  auto dec = col::Decimal128Array::from({std::nullopt}, col::DataType::decimal128(10, 2));
  // This is the largest signed 128-bit value. The shift is done unsigned because 1 << 127 does not
  // fit the signed type, and the smallest value is written as -top - 1 for the same reason.
  const col::i128 top = col::i128((static_cast<unsigned __int128>(1) << 127) - 1);
  struct Case {
    const char* name;
    col::ArrayRef array;
    col::ScalarValue lo, hi;
  };
  // Number and boolean types fall back to the ends of their range, and floats to the infinities.
  // The decimal bounds are those of the 128-bit storage, not of its ten digits. Text and binary
  // have no greatest value, so their bounds are null.
  std::vector<Case> cases = {
      {"int32", col::Int32Array::from({std::nullopt, std::nullopt}), col::ScalarValue::int32(INT32_MIN),
       col::ScalarValue::int32(INT32_MAX)},
      {"uint16", col::UInt16Array::from({std::nullopt, std::nullopt}), col::ScalarValue::uint16(0),
       col::ScalarValue::uint16(65535)},
      {"float64", col::Float64Array::from({std::nullopt, std::nullopt}), col::ScalarValue::float64(-INFINITY),
       col::ScalarValue::float64(INFINITY)},
      {"boolean", col::BooleanArray::from({std::nullopt, std::nullopt}), col::ScalarValue::boolean(false),
       col::ScalarValue::boolean(true)},
      {"decimal", dec, col::ScalarValue::decimal128(-top - 1, 10, 2), col::ScalarValue::decimal128(top, 10, 2)},
      {"utf8", col::StringArray::from({std::nullopt, std::nullopt}), col::ScalarValue::utf8(std::nullopt),
       col::ScalarValue::utf8(std::nullopt)},
      {"binary", col::BinaryArray::from({std::nullopt, std::nullopt}), col::ScalarValue::binary(std::nullopt),
       col::ScalarValue::binary(std::nullopt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = stats_of({c.array});
    EXPECT_EQ(s.null_count, c.array->len());
    EXPECT_EQ(s.min_value, c.lo) << s.min_value.to_string();
    EXPECT_EQ(s.max_value, c.hi) << s.max_value.to_string();
    // The bounds keep the type of the column, for decimals including precision and scale, even
    // when no value was seen.
    EXPECT_EQ(s.min_value.type(), c.array->type());
  }
  // A page with no rows at all gets the same wide bounds as one full of nulls, but a null count of
  // 0.
  auto empty = stats_of({col::Int8Array::from_values({}), col::Int8Array::from_values({})});
  EXPECT_EQ(empty.null_count, 0);
  EXPECT_EQ(empty.min_value, col::ScalarValue::int8(-128));
  EXPECT_EQ(empty.max_value, col::ScalarValue::int8(127));
}

TEST(PageStatisticsTest, FloatsIgnoreNanAndSignZeros) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN does not take part in the comparison, so the one real number becomes both bounds.
  auto s = stats_of({col::Float32Array::from_values({nan, 2.5f, nan})});
  EXPECT_EQ(s.min_value, col::ScalarValue::float32(2.5f));
  EXPECT_EQ(s.max_value, col::ScalarValue::float32(2.5f));
  // With nothing but NaN there is no usable value, and the bounds open up to the infinities as for
  // a page of nulls.
  auto only_nan = stats_of({col::Float32Array::from_values({nan})});
  EXPECT_EQ(only_nan.min_value, col::ScalarValue::float32(-INFINITY));
  EXPECT_EQ(only_nan.max_value, col::ScalarValue::float32(INFINITY));
  struct Case {
    std::vector<double> values;
    double lo, hi;
  };
  // A lower bound of zero is stored as -0.0 and an upper bound of zero as 0.0, whichever sign the
  // data had. So {-3.0, -0.0} gets the upper bound 0.0, and both zeros lie within the bounds even
  // for a reader that orders them by sign.
  std::vector<Case> cases = {{{0.0}, -0.0, 0.0}, {{0.0, 7.0}, -0.0, 7.0}, {{-3.0, -0.0}, -3.0, 0.0}};
  for (const auto& c : cases) {
    auto z = stats_of({col::Float64Array::from_values(c.values)});
    EXPECT_EQ(z.min_value.as_f64(), c.lo);
    // The sign needs its own check, because -0.0 == 0.0 holds and the comparison above would
    // accept either.
    EXPECT_EQ(std::signbit(*z.min_value.as_f64()), std::signbit(c.lo));
    EXPECT_EQ(z.max_value.as_f64(), c.hi);
    EXPECT_EQ(std::signbit(*z.max_value.as_f64()), std::signbit(c.hi));
  }
}

TEST(PageStatisticsTest, BooleansAndIntegers) {
  // The second array adds two nulls to the count and leaves the bounds from the first as they are.
  auto both = stats_of({col::BooleanArray::from({true, false}), col::BooleanArray::from({std::nullopt, std::nullopt})});
  EXPECT_EQ(both.null_count, 2);
  EXPECT_EQ(both.min_value, col::ScalarValue::boolean(false));
  EXPECT_EQ(both.max_value, col::ScalarValue::boolean(true));
  // One false value is enough to narrow the upper bound to false; the null beside it does not
  // widen it again.
  auto only_false = stats_of({col::BooleanArray::from({false, std::nullopt})});
  EXPECT_EQ(only_false.null_count, 1);
  EXPECT_EQ(only_false.max_value, col::ScalarValue::boolean(false));
  // The bounds run across the arrays of a page: -9 comes from the first and 40 from the second.
  auto ints = stats_of({col::Int64Array::from({5, std::nullopt, -9}), col::Int64Array::from_values({3, 40})});
  EXPECT_EQ(ints.null_count, 1);
  EXPECT_EQ(ints.min_value, col::ScalarValue::int64(-9));
  EXPECT_EQ(ints.max_value, col::ScalarValue::int64(40));
  auto dates = stats_of({col::Date32Array::from_values({10, 2}, col::DataType::date32())});
  EXPECT_EQ(dates.min_value, col::ScalarValue::date32(2));
}

TEST(PageStatisticsTest, TextBoundsAreCutAndRaised) {
  // Bounds hold at most 64 bytes, so these two strings are the longest that fits and the shortest
  // that has to be cut.
  const std::string a64(64, 'a'), a65(65, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> values;
    std::optional<std::string> lo, hi;
  };
  const std::string e_acute = "\xC3\xA9";
  // A cut prefix sorts below the full string, which suits a lower bound but not an upper one, so
  // the upper one has its last character raised: 65 letters a become 63 a and a b. The two-byte
  // character starts at byte 63 and would be split at 64, so the cut moves back to 63 bytes and
  // the last x becomes y. In the last case the cut happens in the lower value, yet the upper bound
  // b is raised to c.
  std::vector<Case> cases = {
      {"exactly 64 bytes", {a64}, a64, a64},
      {"65 letters", {a65}, a64, std::string(63, 'a') + "b"},
      {"cut at a character",
       {std::string(63, 'x') + e_acute + "tail"},
       std::string(63, 'x'),
       std::string(62, 'x') + "y"},
      {"cut raises a maximum that was not cut", {std::string(100, 'a'), "b"}, a64, "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::optional<std::string>> vals(c.values.begin(), c.values.end());
    auto s = stats_of({col::StringArray::from(vals)});
    EXPECT_EQ(text(s.min_value), c.lo);
    EXPECT_EQ(text(s.max_value), c.hi);
  }
  // The wide-offset string type must be kept in the bounds, not turned into plain utf8.
  auto large = stats_of({col::LargeStringArray::from({std::string("q")})});
  EXPECT_EQ(large.max_value.type(), col::DataType::large_utf8());
}

TEST(PageStatisticsTest, ByteBoundsRaiseWithCarry) {
  std::string ff(70, '\xFF');
  // The maximum is cut to 64 bytes of FF, and none of them can be raised. No upper bound of that
  // length exists, so it is null, while the lower bound is still stored.
  auto top = stats_of({col::BinaryArray::from({ff, std::string("\x01")})});
  EXPECT_EQ(text(top.min_value), std::string("\x01"));
  EXPECT_TRUE(top.max_value.is_null());
  // The first 64 bytes end in a and FF. Raising FF wraps it to 00 and carries into the a, which
  // becomes b; the trailing "more" is cut off.
  std::string carry = std::string(62, 'z') + "a\xFF" + "more";
  auto raised = stats_of({col::BinaryArray::from({carry})});
  // The length is given explicitly because the string ends in a zero byte, at which a plain
  // literal would stop.
  EXPECT_EQ(text(raised.max_value), std::string(62, 'z') + std::string("b\x00", 2));
  auto large = stats_of({col::LargeBinaryArray::from({std::string("q")})});
  EXPECT_EQ(large.max_value.type(), col::DataType::large_binary());
}

TEST(PageStatisticsTest, RaiseUtf8UpperBound) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Raising works on whole characters: C3 A9 becomes C3 AA. After 7F the next character would need
  // two bytes, so it stays and the a before it becomes b, unlike the byte carry, which resets to
  // 00. The last Unicode code point and the empty string have nothing that can be raised.
  std::vector<Case> cases = {
      {"abc", "abd"},     {"\xC3\xA9", "\xC3\xAA"}, {"a\x7F", "b\x7F"}, {"\xF4\x8F\xBF\xBF", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(raise_utf8_upper_bound(c.in), c.out) << c.in;
}

// An empty list of arrays and a column of the null type are both refused, in contrast to an empty
// array of a supported type, which gets wide bounds.
TEST(PageStatisticsTest, CallerErrors) {
  auto none = compute_page_statistics({});
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().display().find("No arrays to collect statistics from"), std::string::npos);
  EXPECT_FALSE(compute_page_statistics({col::NullArray::make(2)}).has_value());
}

// Sets the id by hand, since the collector finds its builders by field id and not by name.
Field make(const std::string& name, const col::DataType& t, int32_t id, bool nullable = true) {
  auto f = field::field_new_arrow(name, t, nullable).value();
  f.id = id;
  return f;
}

TEST(StatisticsCollectorTest, BuildersForSupportedLeaves) {
  Field s = make("s", col::DataType::struct_({}), 0);
  s.children.push_back(make("a", col::DataType::int32(), 1));
  Field l = make("b", col::DataType::list_of(col::DataType::int64()), 2);
  l.children.push_back(make("item", col::DataType::int64(), 3));
  // The list is copied in, so l can be used again below as a top-level field.
  s.children.push_back(l);
  auto c = new_statistics_collector({s, make("t", col::DataType::utf8(), 4)});
  ASSERT_TRUE(c.has_value());
  std::vector<int32_t> ids;
  for (auto& [id, _] : c->builders) ids.push_back(id);
  // Leaves inside a struct count, so a and t get builders. The struct itself, the list and the
  // list's item get none.
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 4}));

  // With no supported leaf among the fields there is no collector at all, rather than an empty
  // one, so callers must check before using it.
  auto none = new_statistics_collector(
      {l, make("d", col::DataType::dictionary(col::DataType::int32(), col::DataType::utf8()), 7)});
  EXPECT_FALSE(none.has_value());

  // The ids are given as 5, 1, -2 and the columns come out by ascending id, each named with its id
  // in decimal.
  auto ordered = new_statistics_collector(
      {make("x", col::DataType::int8(), 5), make("y", col::DataType::int8(), 1), make("z", col::DataType::int8(), -2)});
  auto batch = finish_statistics_batch(*ordered);
  ASSERT_TRUE(batch.has_value()) << batch.error().display();
  ASSERT_EQ(batch->num_columns(), 3u);
  EXPECT_EQ(batch->schema()->field(0).name(), "-2");
  EXPECT_EQ(batch->schema()->field(1).name(), "1");
  EXPECT_EQ(batch->schema()->field(2).name(), "5");
  // No page was appended, and the result is a valid batch of zero rows.
  EXPECT_EQ(batch->num_rows(), 0);
}

TEST(StatisticsCollectorTest, RowsPerPageAndBoundNullability) {
  auto c = new_statistics_collector(
      {make("n", col::DataType::int32(), 0, true), make("m", col::DataType::int32(), 1, false),
       make("t", col::DataType::utf8(), 2, false), make("d", col::DataType::decimal128(10, 2), 3)});
  ASSERT_TRUE(c.has_value());
  for (int page = 0; page < 3; ++page) {
    for (int32_t id : {0, 1}) {
      auto* b = builder_for_field(*c, id);
      ASSERT_NE(b, nullptr);
      // Page 2 holds 2, null and 20, so its row should read null count 1, lowest 2, highest 20.
      // Row 2 is checked below for just these numbers.
      ASSERT_TRUE(append_page_statistics(*b, stats_of({col::Int32Array::from({page, std::nullopt, page * 10})})));
    }
    // A page without values gives null text bounds, even for a field declared non-nullable.
    ASSERT_TRUE(append_page_statistics(*builder_for_field(*c, 2), stats_of({col::StringArray::from_values({})})));
    ASSERT_TRUE(append_page_statistics(
        *builder_for_field(*c, 3),
        stats_of({col::Decimal128Array::from({col::i128(5)}, col::DataType::decimal128(10, 2))})));
  }
  // An id without a builder gives a null pointer, so a caller can pass over unsupported fields.
  EXPECT_EQ(builder_for_field(*c, 9), nullptr);
  auto batch = finish_statistics_batch(*c);
  ASSERT_TRUE(batch.has_value()) << batch.error().display();
  EXPECT_EQ(batch->num_rows(), 3);
  // The struct's children are the null count, the lowest and the highest value, in this order.
  const auto& n = static_cast<const col::StructArray&>(*batch->column(0));
  EXPECT_EQ(static_cast<const col::Int64Array&>(*n.column(0)).value(2), 1);
  EXPECT_EQ(static_cast<const col::Int32Array&>(*n.column(1)).value(2), 2);
  EXPECT_EQ(static_cast<const col::Int32Array&>(*n.column(2)).value(2), 20);
  auto child_nullable = [&](size_t col_index, size_t child) {
    return batch->schema()->field(col_index).type().fields()[child]->nullable();
  };
  // The count cannot be null. Bounds follow the field, so n has nullable ones and m does not, but
  // t has them nullable despite its declaration because null bounds were stored.
  EXPECT_FALSE(child_nullable(0, 0));
  EXPECT_TRUE(child_nullable(0, 1));
  EXPECT_FALSE(child_nullable(1, 1));
  EXPECT_TRUE(child_nullable(2, 1));
  EXPECT_TRUE(child_nullable(2, 2));
  EXPECT_EQ(batch->schema()->field(3).type().fields()[1]->type(), col::DataType::decimal128(10, 2));
  EXPECT_FALSE(batch->schema()->field(0).nullable());
  EXPECT_TRUE(batch->column(2)->data().child(1).is_null(0));
  auto again = finish_statistics_batch(*c);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->num_rows(), 0) << "finishing empties every builder";
}

TEST(StatisticsCollectorTest, TextBoundsOfNonNullableFieldsAreNullableOnlyWhenANullBoundIsStored) {
  auto c = new_statistics_collector({make("t", col::DataType::utf8(), 0, false),
                                     make("b", col::DataType::binary(), 1, false),
                                     make("u", col::DataType::utf8(), 2, false)});
  ASSERT_TRUE(c.has_value());
  // Pages with values: both bounds present.
  ASSERT_TRUE(append_page_statistics(*builder_for_field(*c, 0), stats_of({col::StringArray::from_values({"a", "b"})})));
  ASSERT_TRUE(append_page_statistics(*builder_for_field(*c, 1),
                                     stats_of({col::BinaryArray::from({std::string("x"), std::string("yz")})})));
  ASSERT_TRUE(append_page_statistics(*builder_for_field(*c, 2), stats_of({col::StringArray::from_values({"q"})})));
  ASSERT_TRUE(append_page_statistics(*builder_for_field(*c, 0), stats_of({col::StringArray::from_values({"c"})})));
  ASSERT_TRUE(
      append_page_statistics(*builder_for_field(*c, 1), stats_of({col::BinaryArray::from({std::string("w")})})));
  // A page without values: null bounds, which only nullable children can hold.
  ASSERT_TRUE(append_page_statistics(*builder_for_field(*c, 2), stats_of({col::StringArray::from_values({})})));
  auto batch = finish_statistics_batch(*c);
  ASSERT_TRUE(batch.has_value()) << batch.error().display();
  // Each of the three fields was given two pages above, which is what lets the columns form one
  // batch.
  ASSERT_EQ(batch->num_rows(), 2);
  auto child_nullable = [&](size_t col_index, size_t child) {
    return batch->schema()->field(col_index).type().fields()[child]->nullable();
  };
  for (size_t column : {0u, 1u}) {
    EXPECT_FALSE(child_nullable(column, 1)) << column;
    EXPECT_FALSE(child_nullable(column, 2)) << column;
  }
  EXPECT_TRUE(child_nullable(2, 1));
  EXPECT_TRUE(child_nullable(2, 2));
  // The page with "q" is row 0 and the page without values is row 1, so the null bound is expected
  // in row 1.
  EXPECT_TRUE(batch->column(2)->data().child(1).is_null(1));
}

TEST(StatisticsCollectorTest, UnevenBuildersFailAndAreEmptied) {
  auto c = new_statistics_collector({make("a", col::DataType::int32(), 0), make("b", col::DataType::int32(), 1)});
  ASSERT_TRUE(c.has_value());
  // Field a gets two pages and field b three, so their columns differ in length and cannot share a
  // batch.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(append_page_statistics(*builder_for_field(*c, 0), stats_of({col::Int32Array::from_values({i})})));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(append_page_statistics(*builder_for_field(*c, 1), stats_of({col::Int32Array::from_values({i})})));
  auto r = finish_statistics_batch(*c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::Arrow);
  EXPECT_NE(r.error().display().find("Schema error: all columns in a record batch must have the same length"),
            std::string::npos)
      << r.error().display();
  // The builders are emptied although finishing failed, so the pages of the failed batch cannot
  // leak into the next one.
  EXPECT_EQ(builder_for_field(*c, 1)->null_counts.len(), 0u);
}

}  // namespace
}  // namespace vexil_file::writer::statistics
