/*
 * Casts columns between types and compares the rendered result, or the error text, with a literal.
 * A table runs value casts in two modes: strict, where a value that does not fit fails the whole
 * cast, and tolerant, where it turns into null. Leaving the options out gives the strict mode. The
 * other tests cover dictionaries and lists, and check that the up-front question whether a cast
 * exists gives the same answer as running it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "test_util.h"

namespace pv::columnar {
namespace {

using testing::err;
using testing::i32s;
using testing::ok;
using testing::render;
using testing::strs;

// One row of the table. A strict result and a strict error are both kept as text in the same
// field, so a cast that fails where it should succeed shows its message in the mismatch.
struct CastCase {
  const char* name;
  ArrayRef input;
  DataType to;
  const char* strict;    // rendering, or the error of the strict cast
  const char* tolerant;  // rendering of the tolerant cast
};

TEST(ColumnarCastTest, StrictAndTolerantModes) {
  // The strict error names the first value that does not fit. For int8 that is 300; for uint16,
  // 300 fits and -129 is reported instead.
  auto big = Int64Array::from({1, std::nullopt, 300, -129});
  // Some expected values need working out. 123456 at scale 2 has eight digits, too many for
  // precision 5. The double nearest 1.005 lies just below it and gives 1.00, while 0.125 is an
  // exact tie and goes up to 0.13. Decimal to integer drops the fraction, so -19.99 gives -19, but
  // string to decimal rounds 1.239 to 1.24. A time of 01:00 at +01:00 is midnight UTC, hence 0.
  // One millisecond before the epoch belongs to day -1, not day 0.
  std::vector<CastCase> cases = {
      {"int64 to int8", big, DataType::int8(), "Cast error: Can't cast value 300 to type Int8",
       "[1, null, null, null]"},
      {"int64 to uint16", big, DataType::uint16(), "Cast error: Can't cast value -129 to type UInt16",
       "[1, null, 300, null]"},
      {"float to int truncates", Float64Array::from({1.9, -1.9, std::nan(""), 1e20}), DataType::int32(),
       "Cast error: Can't cast value NaN to type Int32", "[1, -1, null, null]"},
      {"int to decimal", i32s({12, std::nullopt, 123456}), DataType::decimal128(5, 2),
       "Cast error: Can't cast value 123456 to type Decimal128(5, 2)", "[12.00, null, null]"},
      {"float to decimal rounds", Float64Array::from({1.005, -2.5, 0.125}), DataType::decimal128(10, 2),
       "[1.00, -2.50, 0.13]", "[1.00, -2.50, 0.13]"},
      {"decimal to int truncates",
       *Decimal128Array::from({i128(-1999), i128(250)})->with_data_type(DataType::decimal128(10, 2)), DataType::int64(),
       "[-19, 2]", "[-19, 2]"},
      {"decimal rescale", *Decimal128Array::from({i128(12345)})->with_data_type(DataType::decimal128(10, 3)),
       DataType::decimal128(10, 1), "[12.3]", "[12.3]"},
      {"f64 to f32 and f16", Float64Array::from({1.5, 65520.0}), DataType::float16(), "[1.5, inf]", "[1.5, inf]"},
      {"string to int", strs({"12", " 3", std::nullopt, "-7"}), DataType::int16(),
       "Cast error: Cannot cast string ' 3' to value of Int16 type", "[12, null, null, -7]"},
      {"string to float", strs({"1.25", "x", "1e3"}), DataType::float64(),
       "Cast error: Cannot cast string 'x' to value of Float64 type", "[1.25, null, 1000.0]"},
      {"string to decimal", strs({"1.239", "-0.5", "abc"}), DataType::decimal128(6, 2),
       "Cast error: Cannot cast string 'abc' to value of Decimal128(6, 2) type", "[1.24, -0.50, null]"},
      {"string to bool", strs({"true", "F", "maybe"}), DataType::boolean(),
       "Cast error: Cannot cast string 'maybe' to value of Boolean type", "[true, false, null]"},
      {"string to date32", strs({"1970-01-02", "2024-02-29", "2023-02-29"}), DataType::date32(),
       "Cast error: Cannot cast string '2023-02-29' to value of Date32 type", "[1, 19782, null]"},
      {"string to timestamp", strs({"1970-01-01T00:00:01.5Z", "1970-01-01 01:00:00+01:00", "noon"}),
       DataType::timestamp(TimeUnit::Millisecond),
       "Cast error: Cannot cast string 'noon' to value of "
       "Timestamp(Millisecond, None) type",
       "[1500, 0, null]"},
      {"numbers to string", Float32Array::from({1.5f, std::nullopt, 0.1f}), DataType::utf8(), "[1.5, null, 0.1]",
       "[1.5, null, 0.1]"},
      {"bool to string", BooleanArray::from({true, false}), DataType::large_utf8(), "[true, false]", "[true, false]"},
      {"date to string", Date32Array::from({19782}), DataType::utf8(), "[2024-02-29]", "[2024-02-29]"},
      {"timestamp unit change", PrimitiveArray<TimestampSecondType>::from({1, -1}),
       DataType::timestamp(TimeUnit::Millisecond), "[1000, -1000]", "[1000, -1000]"},
      {"timestamp to date floors", PrimitiveArray<TimestampMillisecondType>::from({-1, 86400000}), DataType::date32(),
       "[-1, 1]", "[-1, 1]"},
      {"binary to utf8 checks UTF-8", BinaryArray::from({"ok", "\xFF"}), DataType::utf8(),
       "Cast error: Cannot cast binary to string: invalid UTF-8 at index 1", "[ok, null]"},
      {"utf8 to large utf8", strs({"a", std::nullopt})->slice(0, 2), DataType::large_utf8(), "[a, null]", "[a, null]"},
      {"null to int", NullArray::make(2), DataType::int32(), "[null, null]", "[null, null]"},
  };
  for (const auto& c : cases) {
    // The type query has to say yes even for rows whose strict cast fails, because it looks at
    // types and not at values.
    ASSERT_TRUE(can_cast_types(c.input->type(), c.to)) << c.name;
    auto strict = cast(*c.input, c.to, {true});
    // The error text stands in for the rendering when the cast fails, so one comparison covers
    // both outcomes.
    EXPECT_EQ(strict.has_value() ? render(*strict.value()) : strict.error().display(), c.strict) << c.name;
    auto tolerant = cast(*c.input, c.to, {false});
    // Stops here on failure, since the lines below read the value.
    ASSERT_TRUE(tolerant.has_value()) << c.name << ": " << tolerant.error().display();
    EXPECT_EQ(render(*tolerant.value()), c.tolerant) << c.name;
    // Rendered text alone can't tell an int8 column from an int64 one, so the type is compared
    // too.
    EXPECT_EQ(tolerant.value()->type(), c.to) << c.name;
  }
}

TEST(ColumnarCastTest, DictionariesAndLists) {
  // The keys 1, 0, null pick "y", "x" and null from the values.
  auto dict = ok(DictionaryArray::try_new(*UInt8Array::from({1, 0, std::nullopt}), strs({"x", "y"})));
  EXPECT_EQ(render(*ok(cast(*dict, DataType::utf8()))), "[y, x, null]");
  auto redict =
      ok(cast(*strs({"b", "a", "b", std::nullopt}), DataType::dictionary(DataType::int8(), DataType::utf8())));
  EXPECT_EQ(render(*redict), "[b, a, b, null]");
  // The repeated "b" is stored once, and the null lives in the keys, so only "b" and "a" are
  // values.
  EXPECT_EQ(as_dictionary(*redict)->values()->len(), 2);

  // List <-> fixed-size list with an element-wise cast.
  auto item = Field::make("item", DataType::int32());
  // The offsets cut the seven items into [1, 2], [3, 4], [5] and [6, 7]. The second list is null
  // although its offsets still span two items.
  auto lists = ok(ListArray::try_new(
      item, Buffer::from_vector(std::vector<int32_t>{0, 2, 4, 5, 7}), i32s({1, 2, 3, 4, 5, 6, 7}),
      NullBuffer::from_bits_if_nulls(BooleanArray::from_values({true, false, true, true})->values())));
  auto to_fsl = DataType::fixed_size_list_of(DataType::float32(), 2);
  // Only row 2 has the wrong length. Row 1 is null and raises no error.
  EXPECT_EQ(err(cast(*lists, to_fsl)), "Cast error: Cannot cast to FixedSizeList(2): value at index 2 has length 1");
  // In tolerant mode the list of the wrong length becomes a null row as a whole, and the last row
  // still lines up with its own items.
  EXPECT_EQ(render(*ok(cast(*lists, to_fsl, {false}))), "[[1.0, 2.0], null, null, [6.0, 7.0]]");
  auto fsl = ok(FixedSizeListArray::from_values(Float64Array::from_values({1.5, 2.5, 3.5, 4.5}), 2));
  // The input is a slice, so the cast must start at the second pair: 3.5 and 4.5 truncate to 3 and
  // 4.
  EXPECT_EQ(render(*ok(cast(*fsl->slice(1, 1), DataType::large_list_of(DataType::int64())))), "[[3, 4]]");
  auto fsl16 = ok(cast(*fsl, DataType::fixed_size_list_of(DataType::float16(), 2)));
  EXPECT_EQ(render(*fsl16), "[[1.5, 2.5], [3.5, 4.5]]");
  // Non-nullable target items reject nulls that the cast makes.
  auto strict_item = DataType::fixed_size_list(Field::make("item", DataType::int8(), false), 2);
  auto wide = ok(FixedSizeListArray::from_values(Int32Array::from_values({1, 1000}), 2));
  // 1000 does not fit int8 and would become null, which the target item forbids, so even the
  // tolerant cast fails.
  EXPECT_FALSE(cast(*wide, strict_item, {false}).has_value());
}

TEST(ColumnarCastTest, CanCastMatchesWhatCastDoes) {
  struct Pair {
    DataType from, to;
    bool ok;
  } pairs[] = {
      {DataType::int32(), DataType::decimal256(40, 0), true},
      {DataType::utf8(), DataType::time32(TimeUnit::Second), false},
      {DataType::date32(), DataType::time64(TimeUnit::Microsecond), false},
      {DataType::binary(), DataType::fixed_size_binary(2), false},
      {DataType::fixed_size_list_of(DataType::float32(), 4), DataType::fixed_size_list_of(DataType::float16(), 4),
       true},
      {DataType::fixed_size_list_of(DataType::float32(), 4), DataType::fixed_size_list_of(DataType::float32(), 8),
       false},
      {DataType::list_of(DataType::utf8()), DataType::list_of(DataType::int32()), true},
      {DataType::struct_({Field::make("a", DataType::int8())}), DataType::struct_({Field::make("a", DataType::utf8())}),
       true},
      {DataType::utf8_view(), DataType::utf8(), false},
      {DataType::int64(), DataType::timestamp(TimeUnit::Second), true},
  };
  for (const auto& p : pairs) {
    EXPECT_EQ(can_cast_types(p.from, p.to), p.ok) << p.from.to_string() << " -> " << p.to.to_string();
    // The only row is null, so no value can fail to convert and the outcome depends on the types
    // alone.
    auto arr = new_null_array(p.from, 1);
    auto r = cast(*arr, p.to);
    EXPECT_EQ(r.has_value(), p.ok) << p.from.to_string() << " -> " << p.to.to_string();
    if (!p.ok && !r.has_value()) {
      // A pair without a cast must report a cast error and not some other kind.
      EXPECT_EQ(r.error().kind(), ErrorKind::Cast);
    }
  }
  EXPECT_EQ(err(cast(*strs({"x"}), DataType::time32(TimeUnit::Second))),
            "Cast error: Casting from Utf8 to Time32(Second) not supported");
}

}  // namespace
}  // namespace pv::columnar
