/*
 * Checks how literals in a filter are brought to the type of the column they meet. One table of
 * scalar conversions drives two tests, first on bare scalars and then on literal nodes, so both
 * layers have to agree row by row. The later tests run whole expression trees over one small
 * schema: field types are looked up through nested get_field calls, literals are retyped, and the
 * outcome is compared as display text. Lookups and retyping run with and without the Arrow form of
 * the schema, and both runs must give the same answers. The last test covers the separate step
 * that turns a bare regexp_match into a boolean.
 */
#include "vexil_query/logical_expr.h"

#include <gtest/gtest.h>

#include <cmath>

#include "pv/columnar/array.h"
#include "pv/columnar/native.h"
#include "pv/query/functions.h"

namespace vexil_query::logical_expr {
namespace {

namespace cn = pv::columnar;
using cn::TimeUnit;
using S = cn::ScalarValue;
using T = cn::DataType;

// Builds a scalar by way of a one-element array of the given type. The table uses it for its
// time32 and time64 values.
template <class Ty>
S one(typename Ty::Native v) {
  return *S::from_one_element(cn::PrimitiveArray<Ty>::from_values({v}));
}

// Makes one list scalar holding all of v, not one scalar per number: int32_list({1, 2}) is the
// single value [1, 2].
S int32_list(std::vector<int32_t> v) {
  return *S::list(T::list_of(T::int32()), cn::Int32Array::from_values(std::move(v)));
}

struct Conversion {
  const char* name;
  S value;
  T target;
  // No value here means the conversion must be refused. That differs from S(), the untyped null,
  // and from a typed null, which are both successful results.
  std::optional<S> expected;
};

// The rows live in a function-local static, built at the first call and shared by the scalar test
// and the literal test. A row added here is therefore checked in both.
const std::vector<Conversion>& conversions() {
  // Integers convert only when the value fits: 300 fits Int16 but not Int8, whose top is 127.
  // Integer to float may round, so 2^53+1 becomes 9007199254740992, while float to integer is
  // refused even for 1.0. Coarser time units cut toward zero: -1999 ms gives -1 s, and date64 -1
  // gives day 0. Typed nulls change type among texts and dates, but not among numbers or between
  // timestamp units.
  static const std::vector<Conversion> cases = {
      {"null to anything", S(), T::int8(), S()},
      {"bool", S::boolean(true), T::boolean(), S::boolean(true)},
      {"i32 to i32", S::int32(-7), T::int32(), S::int32(-7)},
      {"f64 to f64", S::float64(0.5), T::float64(), S::float64(0.5)},
      {"utf8 to utf8", S::utf8("ab"), T::utf8(), S::utf8("ab")},
      {"large to large", S::large_utf8("ab"), T::large_utf8(), S::large_utf8("ab")},
      {"date32 to date32", S::date32(3), T::date32(), S::date32(3)},
      {"ts ms to ts ms", S::timestamp(TimeUnit::Millisecond, 5), T::timestamp(TimeUnit::Millisecond),
       S::timestamp(TimeUnit::Millisecond, 5)},
      {"bool to int", S::boolean(true), T::int32(), std::nullopt},
      {"i64 300 to i8", S::int64(300), T::int8(), std::nullopt},
      {"i64 300 to i16", S::int64(300), T::int16(), S::int16(300)},
      {"i64 -1 to u64", S::int64(-1), T::uint64(), std::nullopt},
      {"u64 2^63 to i64", S::uint64(uint64_t(1) << 63), T::int64(), std::nullopt},
      {"u64 max to u64", S::uint64(UINT64_MAX), T::uint64(), S::uint64(UINT64_MAX)},
      {"i32 -5 to u16", S::int32(-5), T::uint16(), std::nullopt},
      {"i8 -128 to i64", S::int8(-128), T::int64(), S::int64(-128)},
      {"u32 max to i64", S::uint32(UINT32_MAX), T::int64(), S::int64(UINT32_MAX)},
      {"null i32 to i64", S::int32(std::nullopt), T::int64(), std::nullopt},
      {"null i32 to i32", S::int32(std::nullopt), T::int32(), S::int32(std::nullopt)},
      {"i64 2^53+1 to f64", S::int64((int64_t(1) << 53) + 1), T::float64(), S::float64(9007199254740992.0)},
      {"u64 max to f32", S::uint64(UINT64_MAX), T::float32(), S::float32(18446744073709551616.0f)},
      {"i32 to f16", S::int32(1), T::float16(), std::nullopt},
      {"f64 1e300 to f32", S::float64(1e300), T::float32(), S::float32(INFINITY)},
      {"f64 -1e300 to f32", S::float64(-1e300), T::float32(), S::float32(-INFINITY)},
      {"f32 to f64", S::float32(1.5f), T::float64(), S::float64(1.5)},
      {"f32 to i64", S::float32(1.0f), T::int64(), std::nullopt},
      {"f64 to i64", S::float64(1.0), T::int64(), std::nullopt},
      {"null f64 to f32", S::float64(std::nullopt), T::float32(), std::nullopt},
      {"utf8 to large", S::utf8("ab"), T::large_utf8(), S::large_utf8("ab")},
      {"large to utf8", S::large_utf8("ab"), T::utf8(), S::utf8("ab")},
      {"null utf8 to large", S::utf8(std::nullopt), T::large_utf8(), S::large_utf8(std::nullopt)},
      {"utf8 to timestamp", S::utf8("2020-01-01"), T::timestamp(TimeUnit::Second), std::nullopt},
      {"utf8 to int", S::utf8("1"), T::int64(), std::nullopt},
      {"utf8 to dictionary", S::utf8("a"), T::dictionary(T::int32(), T::utf8()), std::nullopt},
      {"date64 -1 to date32", S::date64(-1), T::date32(), S::date32(0)},
      {"date32 1 to date64", S::date32(1), T::date64(), S::date64(86400000)},
      {"null date32 to date64", S::date32(std::nullopt), T::date64(), S::date64(std::nullopt)},
      {"date32 to timestamp", S::date32(1), T::timestamp(TimeUnit::Second), std::nullopt},
      {"time64 ns to time32 s", one<cn::Time64NanosecondType>(1999999999), T::time32(TimeUnit::Second),
       one<cn::Time32SecondType>(1)},
      {"time32 s to time64 ns", one<cn::Time32SecondType>(86399), T::time64(TimeUnit::Nanosecond),
       one<cn::Time64NanosecondType>(86399000000000)},
      {"time32 ms to time32 s", one<cn::Time32MillisecondType>(-1999), T::time32(TimeUnit::Second),
       one<cn::Time32SecondType>(-1)},
      {"time32 s to time32 µs", one<cn::Time32SecondType>(1), T::time32(TimeUnit::Microsecond), std::nullopt},
      {"ts s zone A to s zone B", S::timestamp(TimeUnit::Second, 5, "A"), T::timestamp(TimeUnit::Second, "B"),
       S::timestamp(TimeUnit::Second, 5, "A")},
      {"ts s zone A to ms zone B", S::timestamp(TimeUnit::Second, 5, "A"), T::timestamp(TimeUnit::Millisecond, "B"),
       S::timestamp(TimeUnit::Millisecond, 5000, "B")},
      {"ts s 2^62 to ms overflows", S::timestamp(TimeUnit::Second, int64_t(1) << 62),
       T::timestamp(TimeUnit::Millisecond), std::nullopt},
      {"ts ms -1999 to s", S::timestamp(TimeUnit::Millisecond, -1999), T::timestamp(TimeUnit::Second),
       S::timestamp(TimeUnit::Second, -1)},
      {"null ts to other unit", S::timestamp(TimeUnit::Second, std::nullopt), T::timestamp(TimeUnit::Millisecond),
       std::nullopt},
      {"ts to date", S::timestamp(TimeUnit::Second, 1), T::date32(), std::nullopt},
      {"decimal to itself", S::decimal128(5, 10, 2), T::decimal128(10, 2), std::nullopt},
      {"f16 to f16", S::float16_bits(0x3c00), T::float16(), std::nullopt},
      {"binary to binary", S::binary("x"), T::binary(), std::nullopt},
      {"list to utf8", int32_list({1}), T::utf8(), std::nullopt},
      {"list i32 to list i64", int32_list({1, 2}), T::list_of(T::int64()),
       *S::list(T::list_of(T::int64()), cn::Int64Array::from_values({1, 2}))},
      {"list to fixed size list", int32_list({1, 2}), T::fixed_size_list_of(T::int32(), 2),
       *S::list(T::fixed_size_list_of(T::int32(), 2), cn::Int32Array::from_values({1, 2}))},
  };
  return cases;
}

TEST(ScalarToType, ConversionTable) {
  for (const auto& c : conversions()) {
    auto got = scalar_to_type(c.value, c.target);
    if (!c.expected) {
      // The message streamed here reads the value only when the check fails, which is the one case
      // where there is a value to read.
      EXPECT_FALSE(got.has_value()) << c.name << ": " << got->to_string();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name;
    // The type is compared with the expected value's, not with the target. In the row from zone A
    // to zone B at the same unit the value comes back unchanged, still in zone A, so the target's
    // type would be the wrong yardstick.
    EXPECT_EQ(got->type(), c.expected->type()) << c.name << ": " << got->type().to_string();
    EXPECT_TRUE(*got == *c.expected) << c.name << ": " << got->to_string();
  }
}

// A literal converts as its value does; one that needs no conversion,
// of the target's very type or untyped, comes back as the same node.
TEST(LiteralAsType, FollowsTheConversionTable) {
  for (const auto& c : conversions()) {
    pv::query::ExprRef e = pv::query::lit(c.value);
    auto got = literal_as_type(e, c.target);
    if (!c.expected) {
      ASSERT_FALSE(got.has_value()) << c.name << ": " << (*got)->to_string();
      EXPECT_EQ(got.error().kind(), vexil_core::ErrorKind::InvalidInput) << c.name;
      // The message is put together from the node's own display and the target type, so each
      // refused row checks its exact text, such as Int64(300) against 'Int8'.
      EXPECT_EQ(got.error().boxed()->display(), "Received literal " + e->to_string() +
                                                    " and could not convert to literal of type '" +
                                                    c.target.to_string() + "'")
          << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
    EXPECT_EQ((*got)->kind, pv::query::ExprKind::Literal) << c.name;
    EXPECT_EQ((*got)->value.type(), c.expected->type()) << c.name << ": " << (*got)->value.type().to_string();
    EXPECT_TRUE((*got)->value == *c.expected) << c.name << ": " << (*got)->to_string();
    // ExprRef equality is identity of the node here, so this catches a needless copy. The zone A
    // to zone B row falls under it too, because its expected type equals the type it started with.
    if (c.expected->type() == c.value.type()) EXPECT_EQ(*got, e) << c.name;
  }
}

// Engine schema: x Int32, i8 Int8, i16 Int16, y Int32, name Utf8,
// s {a Float32, t {u Int64}}, a {b Int8}.
vexil_core::datatypes::Schema engine_schema() {
  auto f = [](const char* n, T t) { return cn::Field::make(n, std::move(t)); };
  // Both s and the top-level a matter to the path tests: "a" names a Float32 child inside s and
  // also a struct column of its own, so a lookup that starts at the wrong level gives a different
  // type.
  auto s = T::struct_({f("a", T::float32()), f("t", T::struct_({f("u", T::int64())}))});
  cn::Schema arrow({f("x", T::int32()), f("i8", T::int8()), f("i16", T::int16()), f("y", T::int32()),
                    f("name", T::utf8()), f("s", s), f("a", T::struct_({f("b", T::int8())}))});
  // The fields are written in Arrow form and converted, since the functions under test take the
  // vexil_core schema. Tests that need both forms convert this one back.
  return *vexil_core::datatypes::schema::schema_from_arrow_schema(arrow);
}

using pv::query::col;
using pv::query::ExprRef;
using pv::query::lit;
using pv::query::Operator;

// The key becomes a Utf8 literal argument, which is why expected texts read get_field(s, Utf8(a)).
ExprRef gf(ExprRef e, const char* name) { return pv::query::get_field(std::move(e), name); }
ExprRef bin(ExprRef l, Operator op, ExprRef r) { return pv::query::binary(std::move(l), op, std::move(r)); }

// A type is found for a column or for a chain of two-argument get_field calls with Utf8 literal
// keys. Whatever else is asked gives no value rather than an error.
TEST(ReferencedFieldType, ColumnsAndNestedPaths) {
  auto schema = engine_schema();
  auto regexp = pv::query::FunctionRegistry::defaults().get("regexp_match").value();
  struct Case {
    const char* name;
    ExprRef e;
    std::optional<T> expected;
  };
  // The dotted name "a.b" walks into struct a and finds Int8. The key given as large_utf8 finds
  // nothing, although s does have a child of that name.
  const Case cases[] = {
      {"column", col("x"), T::int32()},
      {"missing column", col("zz"), std::nullopt},
      {"struct child", gf(col("s"), "a"), T::float32()},
      {"two levels", gf(gf(col("s"), "t"), "u"), T::int64()},
      {"dotted column name", col("a.b"), T::int8()},
      {"no such child", gf(col("s"), "b"), std::nullopt},
      {"child of a non-struct", gf(col("x"), "a"), std::nullopt},
      {"non-utf8 key",
       pv::query::call(pv::query::FunctionRegistry::defaults().get("get_field").value(),
                       {col("s"), lit(S::large_utf8("a"))}),
       std::nullopt},
      {"one argument", pv::query::call(pv::query::FunctionRegistry::defaults().get("get_field").value(), {col("s")}),
       std::nullopt},
      {"other function", pv::query::call(regexp, {col("name"), lit(S::utf8("a"))}), std::nullopt},
      {"literal", lit(S::int64(1)), std::nullopt},
  };
  // With the engine's form of the schema beside it, a column's type is read
  // from there: the answers stay the same.
  const auto arrow = vexil_core::datatypes::schema::schema_to_arrow_schema(schema);
  // The cast gives both list items the same pointer type; a bare nullptr beside &arrow would leave
  // the loop's element type undeducible.
  for (const cn::Schema* with : {static_cast<const cn::Schema*>(nullptr), &arrow}) {
    for (const auto& c : cases) {
      auto t = referenced_field_type(*c.e, schema, with);
      // Presence is compared before the types, so a row where only one side has a type fails here
      // without either being dereferenced.
      EXPECT_EQ(t.has_value(), c.expected.has_value()) << c.name << (with ? " (engine schema)" : "");
      if (t && c.expected) {
        EXPECT_EQ(*t, *c.expected) << c.name << ": " << t->to_string();
      }
    }
  }
}

TEST(AlignLiteralTypes, ResolutionTable) {
  auto schema = engine_schema();
  struct Case {
    const char* name;
    ExprRef e;
    const char* expected;
  };
  // A literal compared directly with a column takes the column's type or the whole expression
  // fails. A literal inside arithmetic is treated more gently: one the column cannot hold stays as
  // written, so i8 + 300 keeps Int64(300) and x * 0.25 keeps Float64(0.25). The type comes from
  // the other side of the comparison, hence Int16(1) in i16 = y + 1 although y is Int32. An IN
  // list over get_field is left alone, whereas an equality over the same get_field is retyped.
  const Case cases[] = {
      {"column = literal", bin(col("x"), Operator::Eq, lit(S::int64(5))), "x = Int32(5)"},
      {"literal < column", bin(lit(S::int64(5)), Operator::Lt, col("x")), "Int32(5) < x"},
      {"untyped null stays", bin(col("x"), Operator::Eq, lit(S())), "x = Null(NULL)"},
      {"arithmetic of literals", bin(col("i16"), Operator::Eq, bin(lit(S::int64(1)), Operator::Plus, lit(S::int64(2)))),
       "i16 = Int16(1) + Int16(2)"},
      {"column in arithmetic stays", bin(col("i16"), Operator::Eq, bin(col("y"), Operator::Plus, lit(S::int64(1)))),
       "i16 = y + Int16(1)"},
      {"arithmetic with a literal the column holds", bin(col("i16"), Operator::Plus, lit(S::int64(1))),
       "i16 + Int16(1)"},
      {"arithmetic with a literal the column cannot hold", bin(col("x"), Operator::Multiply, lit(S::float64(0.25))),
       "x * Float64(0.25)"},
      {"same, literal first", bin(lit(S::float64(0.25)), Operator::Multiply, col("x")), "Float64(0.25) * x"},
      {"integer arithmetic beyond the column's range", bin(col("i8"), Operator::Plus, lit(S::int64(300))),
       "i8 + Int64(300)"},
      {"compared arithmetic keeps what the column cannot hold",
       bin(col("x"), Operator::Eq, bin(col("y"), Operator::Plus, lit(S::float64(0.5)))), "x = y + Float64(0.5)"},
      {"two columns", bin(col("x"), Operator::Eq, col("y")), "x = y"},
      {"unknown column", bin(col("zz"), Operator::Eq, lit(S::int64(300))), "zz = Int64(300)"},
      {"AND resolves both sides",
       pv::query::and_(bin(col("x"), Operator::Eq, lit(S::int64(5))),
                       bin(col("name"), Operator::Eq, lit(S::utf8("a")))),
       "x = Int32(5) AND name = Utf8(a)"},
      {"NOT is not descended", pv::query::not_(bin(col("i8"), Operator::Eq, lit(S::int64(300)))),
       "NOT i8 = Int64(300)"},
      {"IN list", pv::query::in_list(col("x"), {lit(S::int64(1)), lit(S::int64(2)), col("y")}),
       "x IN ([Int32(1), Int32(2), y])"},
      {"NOT IN keeps the flag", pv::query::in_list(col("x"), {lit(S::int64(1))}, true), "x NOT IN ([Int32(1)])"},
      {"IN over get_field stays", pv::query::in_list(gf(col("s"), "a"), {lit(S::int64(1))}),
       "get_field(s, Utf8(a)) IN ([Int64(1)])"},
      {"struct child", bin(gf(col("s"), "a"), Operator::Eq, lit(S::int64(1))), "get_field(s, Utf8(a)) = Float32(1.0)"},
      {"missing struct child", bin(gf(col("s"), "b"), Operator::Eq, lit(S::int64(1))),
       "get_field(s, Utf8(b)) = Int64(1)"},
  };
  const auto arrow = vexil_core::datatypes::schema::schema_to_arrow_schema(schema);
  for (const cn::Schema* with : {static_cast<const cn::Schema*>(nullptr), &arrow}) {
    for (const auto& c : cases) {
      auto r = align_literal_types(c.e, schema, with);
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
      // Comparing display text checks the literal types as well as the shape, because each literal
      // prints its type: x = Int32(5) differs from x = Int64(5).
      EXPECT_EQ((*r)->to_string(), c.expected) << c.name << (with ? " (engine schema)" : "");
    }
  }
}

TEST(AlignLiteralTypes, RefusedLiteralFailsTheWholeExpression) {
  auto schema = engine_schema();
  // 300 lies above 127, the top of Int8, so this comparison is refused wherever the walk reaches
  // it.
  auto bad = bin(col("i8"), Operator::Eq, lit(S::int64(300)));
  struct Case {
    const char* name;
    ExprRef e;
  };
  // In the AND row the right side would be refused as well, with a message about Utf8(zz).
  // Expecting the message about 300 shows that the left side is resolved first and ends the walk.
  const Case cases[] = {
      {"comparison", bad},
      {"left of AND, right not looked at", pv::query::and_(bad, bin(col("x"), Operator::Eq, lit(S::utf8("zz"))))},
      {"right of OR", pv::query::or_(bin(col("x"), Operator::Eq, lit(S::int64(1))), bad)},
      {"IN item", pv::query::in_list(col("i8"), {lit(S::int64(1)), lit(S::int64(300))})},
  };
  for (const auto& c : cases) {
    auto r = align_literal_types(c.e, schema);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().boxed()->display(),
              "Received literal Int64(300) and could not convert to literal of type 'Int8'")
        << c.name;
  }
  // A text compared with an integer column is refused too (no parsing of texts).
  auto r = align_literal_types(bin(col("x"), Operator::Eq, lit(S::utf8("zz"))), schema);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().boxed()->display(), "Received literal Utf8(zz) and could not convert to literal of type 'Int32'");
}

// A regexp_match at the root of the filter is wrapped in IS NOT NULL, since its own result is not
// a boolean. The same call under NOT stays as it is, which shows that the children are not
// searched.
TEST(RegexFilterToBoolean, OnlyTheTopNode) {
  auto regexp = pv::query::FunctionRegistry::defaults().get("regexp_match").value();
  auto call = pv::query::call(regexp, {col("name"), lit(S::utf8("x"))});
  EXPECT_EQ(regex_filter_to_boolean(call)->to_string(), "regexp_match(name, Utf8(x)) IS NOT NULL");
  EXPECT_EQ(regex_filter_to_boolean(pv::query::not_(call))->to_string(), "NOT regexp_match(name, Utf8(x))");
  auto x = bin(col("x"), Operator::Eq, lit(S::int64(1)));
  // Any other root comes back as the very node passed in, so this compares nodes and not their
  // texts.
  EXPECT_EQ(regex_filter_to_boolean(x), x);
}

}  // namespace
}  // namespace vexil_query::logical_expr
