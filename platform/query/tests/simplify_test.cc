/*
 * Checks two rewrites of logical expression trees: simplify(), which folds constants, reduces
 * boolean algebra and uses known ranges and nulls of columns, and coerce_types(), which writes
 * type conversions into the tree. The case tables feed in a tree and compare its printed form with
 * expected text. Printed text can hide how a tree is grouped or whether it was rebuilt, so some
 * tests also compare structure, node addresses or the masks that expressions give on a small
 * batch. Column knowledge reaches simplify() through SimplifyOptions, keyed by column name, while
 * coerce_types() takes column types from a schema.
 */
#include "pv/query/simplify.h"

#include <gtest/gtest.h>

#include "pv/query/physical_expr.h"

namespace pv::query {
namespace {

namespace cl = pv::columnar;
using cl::ScalarValue;

ExprRef i64(int64_t v) { return lit(ScalarValue::int64(v)); }
// std::nullopt makes a null boolean literal, which prints as Boolean(NULL) and is distinct from
// false.
ExprRef b(std::optional<bool> v) { return lit(ScalarValue::boolean(v)); }

struct Case {
  const char* name;
  ExprRef before;
  const char* after;
};

// An error becomes text starting with "ERROR: ", so a failed rewrite shows its message in the
// comparison instead of being dereferenced.
std::string simplified(const ExprRef& e, const SimplifyOptions& o = {}) {
  auto r = simplify(e, o);
  return r.has_value() ? (*r)->to_string() : "ERROR: " + r.error().display();
}

TEST(Simplify, FoldingAndBooleanAlgebra) {
  // One node shared by many cases. "x AND x" has this very node on both sides, while the case of
  // trees built apart pairs it with an equal copy, so duplicates must be found by structure and
  // not by address.
  auto a = binary(col("a"), Operator::Gt, i64(1));
  // Constants are folded only where evaluation succeeds: 1 / 0 fails, so it stays, and so does the
  // sum built on it. x AND NULL is false where x is false and null elsewhere, so neither side
  // decides it. 1 >= a under two NOTs beside true needs several rules in turn: drop true, cancel
  // the NOTs, then turn the comparison round to a <= 1.
  const Case cases[] = {
      {"arithmetic of literals", binary(col("a"), Operator::Eq, binary(i64(2), Operator::Plus, i64(3))),
       "a = Int64(5)"},
      {"comparison of literals", binary(i64(2), Operator::Lt, i64(3)), "Boolean(true)"},
      {"a failing constant stays for run time",
       binary(col("a"), Operator::Eq, binary(i64(1), Operator::Divide, i64(0))), "a = Int64(1) / Int64(0)"},
      {"x AND true", and_(a, b(true)), "a > Int64(1)"},
      {"true AND x", and_(b(true), a), "a > Int64(1)"},
      {"x AND false", and_(a, b(false)), "Boolean(false)"},
      {"x OR true", or_(a, b(true)), "Boolean(true)"},
      {"x OR false", or_(b(false), a), "a > Int64(1)"},
      {"x AND NULL is kept", and_(a, b(std::nullopt)), "a > Int64(1) AND Boolean(NULL)"},
      {"x AND x", and_(a, a), "a > Int64(1)"},
      {"NOT NOT x", not_(not_(col("flag"))), "flag"},
      {"NOT of a comparison", not_(a), "a <= Int64(1)"},
      {"NOT of IS NULL", not_(unary(ExprKind::IsNull, col("a"))), "a IS NOT NULL"},
      {"NOT of LIKE", not_(like(col("s"), lit(ScalarValue::utf8("x%")))), "s NOT LIKE Utf8(x%)"},
      {"NOT of IN", not_(in_list(col("a"), {i64(1)})), "a NOT IN ([Int64(1)])"},
      {"literal moves right", binary(i64(5), Operator::Lt, col("a")), "a > Int64(5)"},
      {"several passes", and_(b(true), not_(not_(binary(i64(1), Operator::GtEq, col("a"))))), "a <= Int64(1)"},
      {"constant function call", call(*FunctionRegistry::defaults().get("upper"), {lit(ScalarValue::utf8("é"))}),
       "Utf8(É)"},
      {"a failing constant stays below its parents",
       binary(col("a"), Operator::Eq, binary(binary(i64(1), Operator::Divide, i64(0)), Operator::Plus, i64(1))),
       "a = Int64(1) / Int64(0) + Int64(1)"},
      {"x AND x of equal trees built apart", and_(binary(col("a"), Operator::Gt, i64(1)), a), "a > Int64(1)"},
      {"0.0 and -0.0 are different literals",
       or_(binary(col("f"), Operator::Eq, lit(ScalarValue::float64(0.0))),
           binary(col("f"), Operator::Eq, lit(ScalarValue::float64(-0.0)))),
       "f = Float64(0.0) OR f = Float64(-0.0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(simplified(c.before), c.after) << c.name;
}

// "(p OR q AND r) AND ((p OR q) AND r)" displays its two sides alike, but
// they differ on rows where p holds and r does not: neither side may be
// dropped as a copy of the other.
TEST(Simplify, SidesThatDisplayAlikeAreKept) {
  auto p = binary(col("a"), Operator::Eq, i64(1));
  auto q = binary(col("a"), Operator::Eq, i64(2));
  auto r = col("flag");
  // AND binds tighter than OR, so the left tree is p OR (q AND r) and the right one (p OR q) AND
  // r. With a = 1 and flag false the left is true and the right is false.
  auto left = or_(p, and_(q, r));
  auto right = and_(or_(p, q), r);
  // The test needs two trees with the same text; if printing ever told them apart, the checks
  // below would no longer cover this situation.
  ASSERT_EQ(left->to_string(), right->to_string());
  auto e = and_(left, right);
  auto out = simplify(e);
  ASSERT_TRUE(out.has_value());
  // The trees are compared by structure, since text cannot tell the two sides from each other.
  EXPECT_TRUE(same_expr(**out, *e)) << (*out)->to_string();

  auto schema =
      cl::Schema::make({cl::Field::make("a", cl::DataType::int64()), cl::Field::make("flag", cl::DataType::boolean())});
  // The first row has a = 1 and flag false: keeping only the left side would make it true, while
  // the whole conjunction is false. The other two rows satisfy both sides.
  auto batch = cl::RecordBatch::try_new(
                   schema, {cl::Int64Array::from_values({1, 2, 1}), cl::BooleanArray::from_values({false, true, true})})
                   .value();
  auto mask = evaluate_predicate(*create_physical_expr(**out, *schema).value(), batch);
  ASSERT_TRUE(mask.has_value()) << mask.error().display();
  EXPECT_EQ((*mask)->to_string(), cl::BooleanArray::from_values({false, true, true})->to_string());
}

TEST(Simplify, Guarantees) {
  SimplifyOptions o;
  using N = ColumnGuarantee::Nulls;
  o.guarantees["gone"] = {N::Always, {}, {}};
  // Both bounds are inclusive: x > 20 is impossible, but x >= 20 stays open because x may be 20.
  // The bounds are Int32 and most literals below Int64, so values of different integer widths have
  // to compare by number.
  o.guarantees["x"] = {N::Never, ScalarValue::int32(10), ScalarValue::int32(20)};
  o.guarantees["m"] = {N::Maybe, ScalarValue::int32(10), ScalarValue::int32(20)};
  o.guarantees["one"] = {N::Never, ScalarValue::int32(7), ScalarValue::int32(7)};
  // For m, a folded comparison has to stay null on null rows. m > 20 is false for each value in
  // 10..20, so it becomes NULL AND m IS NULL: NULL AND false is false on values, NULL AND true is
  // null on nulls. m < 21 likewise becomes NULL OR m IS NOT NULL, true on values and null on
  // nulls. x > 19.5 stays, since 20 passes and 19 does not.
  const Case cases[] = {
      {"always null IS NULL", unary(ExprKind::IsNull, col("gone")), "Boolean(true)"},
      {"always null compares to null", binary(col("gone"), Operator::Eq, i64(1)), "Boolean(NULL)"},
      {"never null IS NOT NULL", unary(ExprKind::IsNotNull, col("x")), "Boolean(true)"},
      {"above the range", binary(col("x"), Operator::Gt, i64(20)), "Boolean(false)"},
      {"at the top of the range", binary(col("x"), Operator::GtEq, i64(20)), "x >= Int64(20)"},
      {"below the range", binary(col("x"), Operator::Lt, i64(10)), "Boolean(false)"},
      {"whole range below", binary(col("x"), Operator::LtEq, i64(20)), "Boolean(true)"},
      {"outside for equality", binary(col("x"), Operator::Eq, i64(3)), "Boolean(false)"},
      {"outside for inequality", binary(col("x"), Operator::NotEq, i64(3)), "Boolean(true)"},
      {"single value", binary(col("one"), Operator::Eq, i64(7)), "Boolean(true)"},
      {"literal on the left", binary(i64(30), Operator::Gt, col("x")), "Boolean(true)"},
      {"decided in a conjunction", and_(binary(col("x"), Operator::Gt, i64(25)), col("flag")), "Boolean(false)"},
      {"a fraction is not truncated", binary(col("x"), Operator::Gt, lit(ScalarValue::float64(19.5))),
       "x > Float64(19.5)"},
      {"maybe null, false on values", binary(col("m"), Operator::Gt, i64(20)), "Boolean(NULL) AND m IS NULL"},
      {"maybe null, true on values", binary(col("m"), Operator::Lt, i64(21)), "Boolean(NULL) OR m IS NOT NULL"},
      {"maybe null IS NULL is unknown", unary(ExprKind::IsNull, col("m")), "m IS NULL"},
      {"no guarantee", binary(col("y"), Operator::Gt, i64(20)), "y > Int64(20)"},
  };
  for (const auto& c : cases) EXPECT_EQ(simplified(c.before, o), c.after) << c.name;
}

// The forms used for columns that may be null keep the meaning on every
// row, under NOT too.
TEST(Simplify, MaybeNullFoldingKeepsRowResults) {
  // The values are both ends of the guaranteed range and a null. The batch has to obey the
  // guarantee set below, because simplify() relies on it without seeing the rows.
  auto values = cl::Int32Array::from({10, std::nullopt, 20});
  auto schema = cl::Schema::make({cl::Field::make("m", cl::DataType::int32())});
  auto batch = cl::RecordBatch::try_new(schema, std::vector<cl::ArrayRef>{values}).value();
  SimplifyOptions o;
  o.guarantees["m"] = {ColumnGuarantee::Nulls::Maybe, ScalarValue::int32(10), ScalarValue::int32(20)};
  auto run = [&](const ExprRef& e) {
    auto p = create_physical_expr(*e, *schema);
    EXPECT_TRUE(p.has_value());
    auto m = evaluate_predicate(**p, batch);
    EXPECT_TRUE(m.has_value());
    std::string out;
    // One letter per row keeps null apart from false: m > 20 over 10, null, 20 reads "fnf", and
    // its negation "tnt".
    for (int64_t i = 0; i < (*m)->len(); ++i) out += (*m)->is_null(i) ? "n" : (*m)->value(i) ? "t" : "f";
    return out;
  };
  // The negated forms matter because NOT turns false into true but leaves null as null. Folding m
  // > 20 to plain false would make its negation true on the null row.
  for (const auto& e : {binary(col("m"), Operator::Gt, i64(20)), not_(binary(col("m"), Operator::Gt, i64(20))),
                        binary(col("m"), Operator::LtEq, i64(20)), not_(binary(col("m"), Operator::Lt, i64(5)))}) {
    auto s = simplify(e, o);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(run(*s), run(e)) << e->to_string() << " became " << (*s)->to_string();
  }
}

}  // namespace
}  // namespace pv::query

namespace pv::query {
namespace {

TEST(CoerceTypes, ConversionsBecomeExplicit) {
  namespace cl = pv::columnar;
  using cl::ScalarValue;
  auto schema =
      cl::Schema::make({cl::Field::make("i", cl::DataType::int32()), cl::Field::make("f", cl::DataType::float32()),
                        cl::Field::make("s", cl::DataType::utf8())});
  // Hides the Case declared earlier: this unnamed namespace is the same one, reopened in the same
  // translation unit. The lambda below hides the function i64 in the same way.
  struct Case {
    const char* name;
    ExprRef before;
    const char* after;
  };
  auto i64 = [](int64_t v) { return lit(ScalarValue::int64(v)); };
  // A literal that fits the column's type is converted, leaving the column without a cast: i > 5
  // gets Int32(5). 1.5 has no Int32 form, so there the column is cast to Float64. Int32 and
  // Float32 columns meet in Float64, so both sides get a cast. Items of an IN list follow the
  // column, whether given as literals or as an array.
  const Case cases[] = {
      {"literal takes the column type", binary(col("i"), Operator::Gt, i64(5)), "i > Int32(5)"},
      {"fraction widens the column", binary(col("i"), Operator::Lt, lit(ScalarValue::float64(1.5))),
       "CAST(i AS Float64) < Float64(1.5)"},
      {"two columns widen", binary(col("i"), Operator::Plus, col("f")), "CAST(i AS Float64) + CAST(f AS Float64)"},
      {"IN list items", in_list(col("i"), {i64(1), i64(2)}), "i IN ([Int32(1), Int32(2)])"},
      {"IN array items of another type", in_values(col("i"), cl::Int64Array::from({1, 2})),
       "i IN ([Int32(1), Int32(2)])"},
      {"IN array items of the column's type", in_values(col("i"), cl::Int32Array::from({1, 2})),
       "i IN ([Int32(1), Int32(2)])"},
      {"BETWEEN bounds", between(col("i"), i64(1), i64(9)), "i BETWEEN Int32(1) AND Int32(9)"},
      {"inside AND",
       and_(binary(col("i"), Operator::Eq, i64(1)), binary(col("s"), Operator::Eq, lit(ScalarValue::utf8("x")))),
       "i = Int32(1) AND s = Utf8(x)"},
  };
  for (const auto& c : cases) {
    auto r = coerce_types(c.before, *schema);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
    EXPECT_EQ((*r)->to_string(), c.after) << c.name;
  }
  // An operand that does not compile fails coercion only where its type is
  // needed; elsewhere it is left for compiling to report.
  auto unneeded =
      coerce_types(and_(like(col("i"), lit(ScalarValue::utf8("1%"))), binary(col("i"), Operator::Eq, i64(1))), *schema);
  // The right side still gets its Int32 literal, so an operand that cannot compile does not stop
  // the conversion of its sibling.
  ASSERT_TRUE(unneeded.has_value()) << unneeded.error().display();
  EXPECT_EQ((*unneeded)->to_string(), "i LIKE Utf8(1%) AND i = Int32(1)");
  // Here the outer comparison needs the type of s + 1 to choose a common type, and a text plus an
  // integer has none.
  auto needed = coerce_types(binary(binary(col("s"), Operator::Plus, i64(1)), Operator::Gt, i64(1)), *schema);
  ASSERT_FALSE(needed.has_value());
  EXPECT_EQ(needed.error().display(),
            "Error during planning: Cannot coerce arithmetic expression Utf8 + Int64 to valid types");
  auto bad = coerce_types(binary(col("nope"), Operator::Eq, i64(1)), *schema);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "Schema error: No field named nope. Valid fields are i, f, s.");
}

// Trees already typed as evaluation types them come back as they stand;
// one operand of another type anywhere in them still brings the conversion.
TEST(CoerceTypes, WellTypedTreesComeBackAsTheyStand) {
  namespace cl = pv::columnar;
  using cl::ScalarValue;
  auto schema = cl::Schema::make({cl::Field::make("i", cl::DataType::int64()),
                                  cl::Field::make("s", cl::DataType::utf8()), cl::Field::make("b", cl::DataType::boolean())});
  auto i64 = [](int64_t v) { return lit(ScalarValue::int64(v)); };
  // Column and literals are both Int64 here, so this part needs no conversion. In the mixed case
  // below it sits beside an Int32 literal and must still print unchanged.
  auto range = and_(binary(col("i"), Operator::GtEq, i64(5)), binary(col("i"), Operator::Lt, i64(15)));
  struct Case {
    const char* name;
    ExprRef before;
    const char* after;  // null: the same tree
  };
  // Only the operand that differs is converted: Int32(7) and UInt8(7) become Int64(7), also below
  // AND and NOT. Against a text column it is the number that turns into text, so s stays without a
  // cast.
  const Case cases[] = {
      {"a range of one column", range, nullptr},
      {"NOT, OR and a boolean column",
       or_(not_(binary(col("s"), Operator::Eq, lit(ScalarValue::utf8("x")))), col("b")), nullptr},
      {"two columns of one type", binary(col("i"), Operator::NotEq, col("i")), nullptr},
      {"a literal of another type inside", and_(range, binary(col("i"), Operator::Eq, lit(ScalarValue::int32(7)))),
       "i >= Int64(5) AND i < Int64(15) AND i = Int64(7)"},
      {"a text column compared with a number", or_(col("b"), binary(col("s"), Operator::Gt, i64(1))),
       "b OR s > Utf8(1)"},
      {"a literal of another type under NOT", not_(binary(col("i"), Operator::Eq, lit(ScalarValue::uint8(7)))),
       "NOT i = Int64(7)"},
  };
  for (const auto& c : cases) {
    auto r = coerce_types(c.before, *schema);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
    if (!c.after) {
      // Addresses are compared because a rebuilt but equal tree would print the same text. In the
      // other branch a changed tree must be a new node.
      EXPECT_EQ(r->get(), c.before.get()) << c.name;
    } else {
      EXPECT_NE(r->get(), c.before.get()) << c.name;
      EXPECT_EQ((*r)->to_string(), c.after) << c.name;
    }
  }
  // A column the schema lacks is still the schema's error.
  auto bad = coerce_types(and_(range, binary(col("nope"), Operator::Eq, i64(1))), *schema);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "Schema error: No field named nope. Valid fields are i, s, b.");
}

}  // namespace
}  // namespace pv::query
