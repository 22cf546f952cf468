/*
 * Runs the compute kernels and scalar values over small columns whose results can be worked out by
 * hand, and compares rendered text, error messages or index lists. The kernel tests share a few
 * rules: nulls pass through unless the operation is about nulls, integer arithmetic reports
 * overflow where floats follow IEEE, and floats sort in a total order. The scalar tests compare
 * literals, which are laid out by hand, with arrays made by the builders. The last test fixes the
 * bit patterns of the 16-bit float conversions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <typeinfo>

#include "test_util.h"

namespace pv::columnar {
namespace {

using testing::err;
using testing::i32s;
using testing::ok;
using testing::render;
using testing::strs;

TEST(ColumnarCompareTest, ArraysAndScalarsWithNulls) {
  auto a = i32s({1, 5, std::nullopt, 7});
  auto b = i32s({1, 6, 3, std::nullopt});
  EXPECT_EQ(render(*ok(eq(a, b))), "[true, false, null, null]");
  EXPECT_EQ(render(*ok(lt(a, b))), "[false, true, null, null]");
  EXPECT_EQ(render(*ok(gt_eq(a, ScalarValue::int32(5)))), "[false, true, null, true]");
  // A null scalar makes every row null, including those where the array has a value.
  EXPECT_EQ(render(*ok(neq(a, ScalarValue::int32(std::nullopt)))), "[null, null, null, null]");
  // This comparison treats null as a value of its own, so the answer is true or false in each row:
  // null against 3 and 7 against null are both false.
  EXPECT_EQ(render(*ok(not_distinct(a, b))), "[true, false, false, false]");
  // Sliced input, strings, floats in total order (NaN equals NaN, above inf).
  EXPECT_EQ(render(*ok(lt_eq(strs({"x", "b", "a"})->slice(1, 2), ScalarValue::utf8("az")))), "[false, true]");
  auto f = Float64Array::from({std::nan(""), INFINITY, -0.0});
  // NaN ranks above infinity, so it is the one value greater than it. IEEE comparison would say
  // false.
  EXPECT_EQ(render(*ok(gt(f, ScalarValue::float64(INFINITY)))), "[true, false, false]");
  EXPECT_EQ(render(*ok(eq(f, ScalarValue::float64(std::nan(""))))), "[true, false, false]");
  EXPECT_EQ(err(eq(a, i32s({1}))),
            "Compute error: Cannot perform comparison operation on arrays of different length (4 and 1)");
  // The types must match; integers are not converted to strings for the comparison.
  EXPECT_FALSE(eq(a, strs({"1", "2", "3", "4"})).has_value());
}

TEST(ColumnarArithmeticTest, CheckedIntegersAndIeeeFloats) {
  // The values sit at the edges of int8: 100 + 27 is the largest sum that fits, and -128 has no
  // positive counterpart.
  auto a = Int8Array::from({100, std::nullopt, -128, 6});
  EXPECT_EQ(err(add(a, ScalarValue::int8(28))), "Arithmetic overflow: Overflow happened on: 100 + 28");
  EXPECT_EQ(render(*ok(add(a, ScalarValue::int8(27)))), "[127, null, -101, 33]");
  EXPECT_EQ(err(sub(a, ScalarValue::int8(1))), "Arithmetic overflow: Overflow happened on: -128 - 1");
  EXPECT_EQ(err(div(a, ScalarValue::int8(0))), "Divide by zero error");
  // -128 / -1 would be 128, one more than int8 holds, so division needs an overflow check besides
  // the one for zero.
  EXPECT_EQ(err(div(a, ScalarValue::int8(-1))), "Arithmetic overflow: Overflow happened on: -128 / -1");
  // The remainder takes the sign of the dividend: -7 is -2 * 3 - 1.
  EXPECT_EQ(render(*ok(rem(Int8Array::from({7, -7}), ScalarValue::int8(3)))), "[1, -1]");
  EXPECT_EQ(err(negate(*a)), "Arithmetic overflow: Overflow happened on: - -128");
  // A null slot never fails, whatever value it holds.
  auto hidden = ok(Int8Array::try_new(Buffer::from_vector(std::vector<int8_t>{127, 1}),
                                      NullBuffer(BooleanArray::from_values({false, true})->values())));
  // The slot under the null holds 127, and adding 1 would overflow if the check looked at it.
  EXPECT_EQ(render(*ok(add(hidden, ScalarValue::int8(1)))), "[null, 2]");
  // Float division by zero gives an infinity with the sign of the dividend, not the error that
  // integers get.
  EXPECT_EQ(render(*ok(div(Float64Array::from({1.0, -1.0}), ScalarValue::float64(0.0)))), "[inf, -inf]");
  auto halves = Float16Array::from({pv::f16(1.5f)});
  EXPECT_EQ(render(*ok(mul(halves, halves))), "[2.25]");
  // 5 - 3 is fine; 2 - 3 falls below zero, which an unsigned column can't hold.
  EXPECT_EQ(err(sub_scalar_checked_u32(*UInt32Array::from({5, 2}), 3)),
            "Arithmetic overflow: Overflow happened on: 2 - 3");
  // An int8 column and an int32 column are not widened to a common type.
  EXPECT_FALSE(add(a, i32s({1, 2, 3, 4})).has_value());
}

TEST(ColumnarArithmeticTest, ShiftsWrapTheAmount) {
  auto v = UInt64Array::from({1, 0x8000000000000000ull, std::nullopt});
  EXPECT_EQ(render(*ok(shift_right(v, ScalarValue::uint64(63)))), "[0, 1, null]");
  // The amount is taken modulo the 64-bit width, so 65 shifts by 1: 1 becomes 2, and the lone top
  // bit of the second value falls off.
  EXPECT_EQ(render(*ok(shift_left(v, ScalarValue::uint64(65)))), "[2, 0, null]");
  // Signed values keep their sign when shifted right, so -8 gives -4.
  EXPECT_EQ(render(*ok(shift_right(Int32Array::from({-8}), ScalarValue::int32(1)))), "[-4]");
}

TEST(ColumnarBooleanTest, ThreeValuedLogic) {
  // Together the two columns hold all nine pairs of true, false and null, one per row.
  auto t = BooleanArray::from({true, true, true, false, false, false, std::nullopt, std::nullopt, std::nullopt});
  auto u = BooleanArray::from({true, false, std::nullopt, true, false, std::nullopt, true, false, std::nullopt});
  // False decides an AND whatever the other side is, so false with null is false. Only true with
  // null, and null with null, stay unknown.
  EXPECT_EQ(render(*ok(and_kleene(t, u))), "[true, false, null, false, false, false, null, false, null]");
  EXPECT_EQ(render(*ok(or_kleene(t, u))), "[true, true, true, true, false, null, true, null, null]");
  // In the plain form a null on either side makes the row null, even next to false.
  EXPECT_EQ(render(*ok(and_(t, u))), "[true, false, null, false, false, null, null, null, null]");
  EXPECT_EQ(render(*ok(not_(*t->slice(5, 3)))), "[true, null, null]");
  EXPECT_EQ(render(*is_null(*u)), "[false, false, true, false, false, true, false, false, true]");
  // Null counts as not true, so the result has no nulls of its own.
  EXPECT_EQ(render(*ok(is_not_true(*t))), "[false, false, false, true, true, true, true, true, true]");
  auto dict = ok(DictionaryArray::try_new(*Int8Array::from({0, 1}), strs({"a", std::nullopt})));
  // Both keys are valid, but the second points at a null value, so the test for null has to look
  // through the dictionary.
  EXPECT_EQ(render(*is_not_null(*dict)), "[true, false]");
}

TEST(ColumnarLikeTest, PatternsEscapesAndCase) {
  // The row "a%c" tells an escaped percent sign from a wildcard, and "ÉTÉ" has letters of two
  // bytes each, so it shows whether the matcher works in characters.
  auto v = strs({"abc", "aXc", "a%c", "ÉTÉ", std::nullopt, ""});
  // The options are, in order, ignore case, negate the result and the escape character. A null
  // input stays null even when the result is negated.
  struct Case {
    const char* pattern;
    LikeOptions opts;
    const char* want;
  } cases[] = {
      {"a_c", {}, "[true, true, true, false, null, false]"},
      {"a%", {}, "[true, true, true, false, null, false]"},
      {"%", {}, "[true, true, true, true, null, true]"},
      {"a\\%c", {false, false, U'\\'}, "[false, false, true, false, null, false]"},
      {"é_é", {true, false, std::nullopt}, "[false, false, false, true, null, false]"},
      {"_T_", {}, "[false, false, false, true, null, false]"},
      {"abc", {false, true, std::nullopt}, "[false, true, true, true, null, true]"},
      {"ABC", {true, false, std::nullopt}, "[true, false, false, false, null, false]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(render(*ok(like(v, ScalarValue::utf8(c.pattern), c.opts))), c.want) << c.pattern;
  // An escape character at the end has nothing to escape, so the pattern is an error and not a
  // pattern that matches nothing.
  EXPECT_EQ(err(like(v, ScalarValue::utf8("a\\"), {false, false, U'\\'})),
            "Compute error: LIKE pattern must not end with escape character");
  // One pattern per row.
  EXPECT_EQ(render(*ok(like(strs({"ab", "ab"}), strs({"a%", "b%"})))), "[true, false]");
}

TEST(ColumnarStringTest, ConcatAndInList) {
  EXPECT_EQ(render(*ok(concat_strings(strs({"a", std::nullopt, "c"}), ScalarValue::utf8("!")))), "[a!, null, c!]");
  auto v = i32s({1, 2, std::nullopt, 4});
  EXPECT_EQ(render(*ok(in_list(*v, {ScalarValue::int32(2), ScalarValue::int32(4)}))), "[false, true, null, true]");
  // With a null in the list, a row that matches nothing might equal that unknown value, so it
  // gives null. The row holding 2 is still true.
  EXPECT_EQ(render(*ok(in_list(*v, {ScalarValue::int32(2), ScalarValue::int32(std::nullopt)}))),
            "[null, true, null, null]");
  // The last argument negates the test: found gives false, not found gives true, and null stays
  // null.
  EXPECT_EQ(render(*ok(in_list(*v, {ScalarValue::int32(2)}, true))), "[true, false, null, true]");
  EXPECT_FALSE(in_list(*v, {ScalarValue::utf8("2")}).has_value());
}

TEST(ColumnarSortTest, DirectionNullOrderAndLimit) {
  auto v = Float32Array::from({3.0f, std::nullopt, -1.0f, std::nanf(""), 3.0f, -0.0f, 0.0f});
  auto idx = [](const Result<std::shared_ptr<UInt32Array>>& r) { return render(*r.value()); };
  // The defaults are ascending with nulls first. Minus zero comes before plus zero, NaN comes
  // last, and the two 3.0 rows keep their input order 0, 4.
  EXPECT_EQ(idx(sort_to_indices(*v)), "[1, 2, 5, 6, 0, 4, 3]");
  // The options are descending, then nulls first. Equal rows keep their input order in descending
  // sorts too: 0 still comes before 4, so this is not the ascending result read backwards.
  EXPECT_EQ(idx(sort_to_indices(*v, {true, false})), "[3, 0, 4, 6, 5, 2, 1]");
  EXPECT_EQ(idx(sort_to_indices(*v, {false, false}, 3)), "[2, 5, 6]");
  // The limit counts the null row as well: the null and NaN use up both places.
  EXPECT_EQ(idx(sort_to_indices(*v, {true, true}, 2)), "[1, 3]");
  // Several keys: strings descending, then ints ascending with nulls last.
  auto s = strs({"b", "a", "b", "b", std::nullopt});
  auto n = i32s({2, 9, std::nullopt, 1, 0});
  auto lex = ok(lexsort_to_indices({{s, {true, false}}, {n, {false, false}}}));
  // The three "b" rows come first, ordered by their numbers 1, 2, null. Then comes "a", and the
  // null string goes last whatever its number is.
  EXPECT_EQ(render(*lex), "[3, 0, 2, 1, 4]");
  EXPECT_EQ(render(*ok(sort(*strs({"b", "a"})))), "[a, b]");
  // The key columns have five rows and one row, and sorting needs equal lengths.
  EXPECT_FALSE(lexsort_to_indices({{s, {}}, {i32s({1}), {}}}).has_value());
}

TEST(ColumnarPartitionTest, RunsOfEqualRowsWithNullsEqual) {
  auto a = i32s({1, 1, std::nullopt, std::nullopt, 2, 2});
  auto b = strs({"x", "x", "y", "y", "y", "z"});
  auto runs = ok(partition({a, b}));
  // Each pair is a start and an end one past the run. A change in either column starts a new run:
  // row 4 differs in the first, row 5 only in the second.
  std::vector<std::pair<size_t, size_t>> want{{0, 2}, {2, 4}, {4, 5}, {5, 6}};
  EXPECT_EQ(runs, want);
  EXPECT_TRUE(ok(partition({i32s({})})).empty());
}

TEST(ColumnarScalarTest, EqualityAndTotalOrder) {
  EXPECT_EQ(ScalarValue::int32(std::nullopt), ScalarValue::null(DataType::int32()));
  EXPECT_NE(ScalarValue::int32(1), ScalarValue::int64(1));
  EXPECT_NE(ScalarValue::int32(std::nullopt), ScalarValue::int64(std::nullopt));
  EXPECT_EQ(ScalarValue::float64(std::nan("")), ScalarValue::float64(std::nan("")));
  // A null ranks below every value here, also below negative numbers.
  EXPECT_LT(ScalarValue::int32(std::nullopt), ScalarValue::int32(-5));
  EXPECT_LT(ScalarValue::utf8("a"), ScalarValue::utf8("b"));
  // Scalars of different types have no order, so the comparison gives no answer instead of less or
  // greater.
  EXPECT_FALSE(ScalarValue::int32(1).partial_cmp(ScalarValue::utf8("1")).has_value());
  auto list = ok(ScalarValue::list(DataType::list_of(DataType::int32()), i32s({1, 2})));
  EXPECT_EQ(list.to_string(), "[1, 2]");
  EXPECT_EQ(ScalarValue::from_array(*i32s({5, 6}), 1).as_i64(), 6);
  EXPECT_EQ(render(*ok(ScalarValue::utf8("k").to_array(3))), "[k, k, k]");
  // The stored integer -5 at scale 2 means -0.05; the sign and the leading zero must both survive.
  EXPECT_EQ(ScalarValue::decimal128(i128(-5), 5, 2).to_string(), "-0.05");
  EXPECT_EQ(ScalarValue::utf8(std::nullopt).to_string(), "NULL");
}

// A valid literal's array is laid out by hand: it must be the array the
// builders make of the same value, pass the layout checks, and keep its
// bytes alive through a buffer taken from it after the scalar is gone.
TEST(ColumnarScalarTest, ValidLiteralsMatchTheBuiltArrays) {
  const std::string long_text(37, 'x');
  // One literal with its counterpart from the builders. An empty text in the last field means that
  // the printed form is not compared, unless the literal is a string that is itself empty.
  struct Case {
    ScalarValue value;
    ArrayRef built;
    std::string shown;
  };
  const Case cases[] = {
      {ScalarValue::int64(INT64_MIN), Int64Array::from({INT64_MIN}), "-9223372036854775808"},
      {ScalarValue::int32(-7), Int32Array::from({-7}), "-7"},
      {ScalarValue::float64(0.25), Float64Array::from({0.25}), "0.25"},
      {ScalarValue::utf8(""), StringArray::from({std::string()}), ""},
      {ScalarValue::utf8("abc"), StringArray::from({std::string("abc")}), "abc"},
      {ScalarValue::utf8(long_text), StringArray::from({long_text}), long_text},
      {ScalarValue::large_utf8("éa"), LargeStringArray::from({std::string("éa")}), "éa"},
      {ScalarValue::binary(std::string_view("\0\1\2", 3)), BinaryArray::from({std::string("\0\1\2", 3)}), ""},
      {ScalarValue::large_binary("zz"), LargeBinaryArray::from({std::string("zz")}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.built->type().to_string() + " " + c.shown);
    const ArrayData& d = c.value.as_array()->data();
    EXPECT_EQ(d.len(), 1);
    EXPECT_FALSE(c.value.is_null());
    EXPECT_EQ(c.value.type(), c.built->type());
    EXPECT_TRUE(array_equal(*c.value.as_array(), *c.built));
    // Passes the parts of the literal's array through the checked constructor, which refuses a bad
    // layout.
    EXPECT_TRUE(ArrayData::try_new(d.type(), d.len(), d.nulls(), d.buffers(), d.child_data()).has_value());
    // Binary literals are kept out of the text comparison because their rows leave the expected
    // text empty.
    if (c.value.as_str() && c.value.type().id() != TypeId::Binary && c.value.type().id() != TypeId::LargeBinary)
      EXPECT_EQ(*c.value.as_str(), c.shown);
    else if (!c.shown.empty())
      EXPECT_EQ(c.value.to_string(), c.shown);
  }
  // The bytes outlive the scalar through the buffers taken from it.
  Buffer text_bytes, number_bytes;
  {
    const ScalarValue text = ScalarValue::utf8(long_text);
    const ScalarValue number = ScalarValue::int64(42);
    // Buffer 0 of a string array holds the offsets and buffer 1 the characters, while a number
    // keeps its values in buffer 0.
    text_bytes = text.as_array()->data().buffer(1);
    number_bytes = number.as_array()->data().buffer(0);
  }
  // Both scalars are gone by now, so the buffers alone must be holding the memory.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(text_bytes.data()), text_bytes.size()), long_text);
  EXPECT_EQ(*number_bytes.typed_data<int64_t>(), 42);
}

// Nulls, booleans and parameterised values are laid out by hand too (a
// null's value and validity share one block): each must read, slice,
// repeat and validate like the same value built by the builders.
TEST(ColumnarScalarTest, NullsBooleansAndParameterisedLiteralsMatchTheBuiltArrays) {
  // The time zone is part of the type, so the arrays built for comparison must be given the same
  // type to count as equal.
  const DataType ts = DataType::timestamp(TimeUnit::Millisecond, "UTC");
  struct Case {
    const char* name;
    ScalarValue scalar;
    ArrayRef built;
  } cases[] = {
      {"null int64", ScalarValue::int64(std::nullopt), Int64Array::from({std::nullopt})},
      {"null uint8", ScalarValue::uint8(std::nullopt), UInt8Array::from({std::nullopt})},
      {"float16", ScalarValue::float16_bits(0x3c00), Float16Array::from({pv::f16::from_bits(0x3c00)})},
      {"null float16", ScalarValue::float16_bits(std::nullopt), Float16Array::from({std::nullopt})},
      {"null decimal", ScalarValue::decimal128(std::nullopt, 10, 2),
       Decimal128Array::from({std::nullopt}, DataType::decimal128(10, 2))},
      {"decimal", ScalarValue::decimal128(i128(12345), 10, 2),
       Decimal128Array::from({i128(12345)}, DataType::decimal128(10, 2))},
      {"timestamp", ScalarValue::timestamp(TimeUnit::Millisecond, 1000, "UTC"),
       PrimitiveArray<TimestampMillisecondType>::from({1000}, ts)},
      {"null timestamp", ScalarValue::timestamp(TimeUnit::Millisecond, std::nullopt, "UTC"),
       PrimitiveArray<TimestampMillisecondType>::from({std::nullopt}, ts)},
      {"true", ScalarValue::boolean(true), BooleanArray::from({true})},
      {"false", ScalarValue::boolean(false), BooleanArray::from({false})},
      {"null boolean", ScalarValue::boolean(std::nullopt), BooleanArray::from({std::nullopt})},
      {"null text", ScalarValue::utf8(std::nullopt), strs({std::nullopt})},
      {"null large binary", ScalarValue::large_binary(std::nullopt), LargeBinaryArray::from({std::nullopt})},
  };
  // Each case is checked as one row, then as an empty slice, and last as three repeated rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ArrayRef& a = c.scalar.as_array();
    EXPECT_EQ(a->type(), c.built->type());
    EXPECT_TRUE(array_equal(*a, *c.built));
    EXPECT_EQ(c.scalar.is_null(), c.built->is_null(0));
    EXPECT_EQ(a->null_count(), c.built->null_count());
    EXPECT_TRUE(a->data().validate_full().has_value());
    EXPECT_EQ(render(*a), render(*c.built));
    // The class of the array is the one its type calls for.
    EXPECT_EQ(typeid(*a), typeid(*make_array(c.built->to_data())));
    // Starting at the end with length 0 is a valid slice, even of a one-row array.
    EXPECT_EQ(a->slice(1, 0)->len(), 0);
    EXPECT_TRUE(array_equal(*a->slice(0, 1), *c.built));
    auto three = ok(c.scalar.to_array(3));
    auto expected = ok(concat(std::vector<ArrayRef>{c.built, c.built, c.built}));
    EXPECT_TRUE(array_equal(*three, *expected));
    // Slicing off the first row catches repeats that are right only from offset 0, such as
    // booleans packed into a shared byte.
    EXPECT_EQ(render(*three->slice(1, 2)), render(*expected->slice(1, 2)));
    // Reads the last repeated row back into a scalar, which must equal the one it started from,
    // null or not.
    EXPECT_EQ(c.scalar, ScalarValue::from_array(*expected, 2));
  }
}

TEST(ColumnarHalfTest, ConversionsMatchTheBaseTypes) {
  // 65504 is the largest finite half. 65520 below lies midway between it and 65536, which is out
  // of range.
  EXPECT_EQ(f32_to_f16_bits(65504.0f), 0x7BFF);
  EXPECT_EQ(f32_to_f16_bits(65520.0f), 0x7C00);  // ties to even: up to infinity
  // This value is midway between 1 and the next half, 1 + 1/1024, and the tie goes to the even
  // pattern, back to 1.
  EXPECT_EQ(f32_to_f16_bits(1.0f + 1.0f / 2048), 0x3C00);
  // The lowest bit alone is the smallest subnormal half, 2 to the power of -24.
  EXPECT_EQ(f16_bits_to_f32(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(bf16_bits_to_f32(0x3F80), 1.0f);
}

}  // namespace
}  // namespace pv::columnar
