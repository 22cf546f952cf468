/*
 * Takes filter and expression texts through the planner's stages: parsing into a logical tree,
 * optimizing, compiling to a physical expression, and evaluating over a small batch. The early
 * tests look only at the parsed tree or at the error that refused the text, the later ones at
 * computed rows. Many SQL forms are refused at the top level of an expression yet accepted among a
 * function call's arguments, so several tests wrap the same form in upper or length to reach that
 * second reading. Most tests share one immutable planner over a fixed schema, and the batch
 * follows that schema column by column.
 */
#include "vexil_query/planner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pv/columnar/array.h"
#include "pv/columnar/record_batch.h"
#include "pv/query/error.h"

namespace vexil_query::planner {
namespace {

namespace cn = pv::columnar;
using pv::query::Expr;
using pv::query::ExprKind;
using S = cn::ScalarValue;
using T = cn::DataType;
using vexil_core::ErrorKind;

// The columns are chosen to pull rules apart. name and Name differ only in case, small is an Int8
// that common integers overflow, y is an Int64 that integer literals already match, and s nests a
// struct two levels deep. The order matters as well: test_batch fills the first five columns by
// position, and one expected compile error names name@3.
cn::SchemaRef test_schema() {
  auto f = [](const char* n, T t) { return cn::Field::make(n, std::move(t)); };
  auto s = T::struct_({f("a", T::float32()), f("b", T::struct_({f("c", T::int32())}))});
  return cn::Schema::make({f("x", T::int32()), f("y", T::int64()), f("small", T::int8()), f("name", T::utf8()),
                           f("Name", T::utf8()), f("s", s), f("flag", T::boolean()),
                           f("v", T::fixed_size_list_of(T::float32(), 3))});
}

// Built once, at the first call, and handed out as const to the tests. Initialization of a local
// static is thread-safe in C++, so the threaded test can call this from all its threads.
const Planner& planner() {
  static const Planner p = new_planner(test_schema());
  return p;
}

// The same schema, with the table's fields held by the planner.
const Planner& planner_with_fields() {
  // The lambda runs once, when the static is first reached. It allows a conversion and a check
  // before the planner is built, while the planner itself stays const.
  static const Planner p = [] {
    auto fields = vexil_core::datatypes::schema::schema_from_arrow_schema(*test_schema());
    EXPECT_TRUE(fields.has_value());
    return new_planner(test_schema(),
                       std::make_shared<const vexil_core::datatypes::Schema>(std::move(fields).value()));
  }();
  return p;
}

// The logical tree with binary and NOT nodes in parentheses.
std::string tree(const Expr& e) {
  // Plain display text leaves out the grouping, so two different trees can print alike; the
  // parentheses make precedence visible. For "x = 1 + 2 * 3" the result is (x = (Int32(1) +
  // (Int32(2) * Int32(3)))). Nodes of other kinds print through to_string, so nothing below them
  // is given parentheses here.
  if (e.kind == ExprKind::Binary)
    return "(" + tree(*e.args[0]) + " " + std::string(pv::query::operator_sql(e.op)) + " " + tree(*e.args[1]) + ")";
  if (e.kind == ExprKind::Not) return "(NOT " + tree(*e.args[0]) + ")";
  return e.to_string();
}

// The expected trees are those of parse_filter alone, before optimizing: 1 + 2 * 3 is not folded,
// and NOT stays where it was written. Only the types of literals have been settled.
TEST(PlannerParseFilter, ConvertedTrees) {
  struct Case {
    const char* filter;
    const char* tree;
  };
  // Double quotes around a lone word make a string, while backticks make a name. A bare name is
  // lowered, so Name finds name and `Name` finds the other column; the head of a dotted path is
  // lowered even in backticks. A literal takes the column's type only when the column itself is
  // compared: x = 5 gives Int32(5), but -x > 1 keeps Int64(1). is_valid looks at its first
  // argument only, and a top-level regexp_match gains IS NOT NULL. TRY_CAST prints as a plain
  // CAST.
  const Case cases[] = {
      {"\"abc\" = name", "(Utf8(abc) = name)"},
      {"`Name` = 'a'", "(Name = Utf8(a))"},
      {"Name = 'a'", "(name = Utf8(a))"},
      {"NAME == 'a' AND x=1", "((name = Utf8(a)) AND (x = Int32(1)))"},
      {"s.b.c IS NULL", "get_field(get_field(s, Utf8(b)), Utf8(c)) IS NULL"},
      {"`S`.b IS NOT NULL", "get_field(s, Utf8(b)) IS NOT NULL"},
      {"x = 5", "(x = Int32(5))"},
      {"5 < x", "(Int32(5) < x)"},
      {"-5 = x", "(Int32(-5) = x)"},
      {"-x > 1", "((- x) > Int64(1))"},
      {"~flag", "(NOT flag)"},
      {"NOT flag OR x <> 2", "((NOT flag) OR (x != Int32(2)))"},
      {"x != 2", "(x != Int32(2))"},
      {"x = 1 + 2 * 3", "(x = (Int32(1) + (Int32(2) * Int32(3))))"},
      {"y % 2 = 0 AND name || 'z' = 'az'", "(((y % Int64(2)) = Int64(0)) AND ((name || Utf8(z)) = Utf8(az)))"},
      {"x - 1 >= 2 / y OR x <= -3 OR x > 4 AND x < 5",
       "((((x - Int64(1)) >= (Int64(2) / y)) OR (x <= Int32(-3))) OR ((x > Int32(4)) AND (x < Int32(5))))"},
      {"x IN (1, 2)", "x IN ([Int32(1), Int32(2)])"},
      {"x NOT IN (1, y)", "x NOT IN ([Int32(1), y])"},
      {"x NOT BETWEEN 1 AND 2", "x NOT BETWEEN Int64(1) AND Int64(2)"},
      {"name NOT LIKE 'a%'", "name NOT LIKE Utf8(a%)"},
      {"name ILIKE 'a!%' ESCAPE '!'", "name ILIKE Utf8(a!%) ESCAPE '!'"},
      {"flag IS NOT TRUE", "flag IS NOT TRUE"},
      {"flag IS FALSE", "flag IS FALSE"},
      {"TRY_CAST(x AS INT) = 1", "(CAST(x AS Int32) = Int64(1))"},
      {"x::BIGINT > 1", "(CAST(x AS Int64) > Int64(1))"},
      {"is_valid(x, y)", "x IS NOT NULL"},
      {"is_valid(upper(Name))", "upper(Name) IS NOT NULL"},
      {"s['a'] = 1", "(get_field(s, Utf8(a)) = Float32(1.0))"},
      {"s[\"b\"]['c'] = 1", "(get_field(get_field(s, Utf8(b)), Utf8(c)) = Int32(1))"},
      {"(x) = (1)", "(x = Int32(1))"},
      {"regexp_match(name, 'a')", "regexp_match(name, Utf8(a)) IS NOT NULL"},
      {"NOT regexp_match(name, 'a')", "(NOT regexp_match(name, Utf8(a)))"},
      {"upper(Name) = 'A'", "(upper(Name) = Utf8(A))"},
      // A call's arguments: unary plus is its numeric operand, minus as anywhere.
      {"array_element(v, +1) > 0.5", "(array_element(v, Int64(1)) > Float64(0.5))"},
      {"array_element(v, +x) > 0.5", "(array_element(v, x) > Float64(0.5))"},
      {"array_element(v, -(-x)) > 0.5", "(array_element(v, (- (- x))) > Float64(0.5))"},
      {"array_element(v, -9223372036854775808) IS NULL", "array_element(v, Int64(-9223372036854775808)) IS NULL"},
      {"upper(CAST((s).a AS STRING)) = 'A'", "(upper(CAST(get_field(s, Utf8(a)) AS Utf8)) = Utf8(A))"},
      // and the further SQL names of the types.
      {"upper(CAST(x AS VARCHAR(8))) = 'A'", "(upper(CAST(x AS Utf8)) = Utf8(A))"},
      {"length(CAST(flag AS TEXT)) > length(CAST(CAST(y AS DOUBLE PRECISION) AS STRING))",
       "(length(CAST(flag AS Utf8)) > length(CAST(CAST(y AS Float64) AS Utf8)))"},
      {"array_element(v, CAST(y AS NUMERIC(4, 1))) IS NULL", "array_element(v, CAST(y AS Decimal128(4, 1))) IS NULL"},
      {"_rowid = 1", "(_rowid = Int64(1))"},
      // Literals take the field's type through AND, OR and parentheses only.
      {"(x = 1 OR ((small = 2))) AND NOT small = 3",
       "(((x = Int32(1)) OR (small = Int8(2))) AND (NOT (small = Int64(3))))"},
      {"small IN (1, 2) AND (small = 1) = flag", "(small IN ([Int8(1), Int8(2)]) AND ((small = Int64(1)) = flag))"},
  };
  // The second planner carries the table's fields beside the schema. Both must give the same tree
  // for each row, so the extra fields may not change a result.
  for (const Planner* p : {&planner(), &planner_with_fields()}) {
    for (const auto& c : cases) {
      auto r = parse_filter(*p, c.filter);
      ASSERT_TRUE(r.has_value()) << c.filter << ": " << r.error().display();
      EXPECT_EQ(tree(**r), c.tree) << c.filter;
    }
  }
}

// A list of integers is read into one array, other lists item by item:
// either way each item is the literal that comparing the column with it
// alone gives (signs, the 64-bit bounds, numbers past them, floats, nulls
// and strings among integers), and an item the column's type cannot hold
// refuses the list as it refuses the comparison.
TEST(PlannerParseFilter, ListItemsAreTheLiteralsOfTheirComparisons) {
  struct Case {
    const char* column;
    // The items are SQL texts, not values, because the way a number is written (its sign, size or
    // decimal point) is what decides how it is read.
    std::vector<const char*> items;
  };
  // For small with (1, 300), "small = 1" passes and "small = 300" is refused, so the list must be
  // refused with that same message. For x the items reach both ends of Int32, and for y they pass
  // the ends of Int64.
  const Case cases[] = {
      {"y", {"1", "-2", "0", "-0", "9223372036854775807", "-9223372036854775807"}},
      {"y", {"3", "-9223372036854775808"}},
      {"y", {"9223372036854775808", "4"}},
      {"y", {"5", "2.5", "-6"}},
      {"y", {"7", "NULL", "-8"}},
      {"x", {"1", "-2147483648", "2147483647"}},
      {"small", {"1", "-1", "127"}},
      {"small", {"1", "300"}},
      {"name", {"'a'", "1", "-2"}},
  };
  for (const auto& c : cases) {
    std::string list;
    // The separator goes in front of every item but the first, giving "1, -2, 0".
    for (const char* item : c.items) list += std::string(list.empty() ? "" : ", ") + item;
    for (const char* op : {" IN (", " NOT IN ("}) {
      const std::string filter = std::string(c.column) + op + list + ")";
      auto r = parse_filter(planner(), filter);
      // The first item its comparison refuses, if any.
      std::optional<std::string> refused;
      std::vector<std::string> want;
      for (const char* item : c.items) {
        // The comparison planned on its own is the reference. Its right side, args[1], is the
        // literal that the list has to contain at the same place.
        auto alone = parse_filter(planner(), std::string(c.column) + " = " + item);
        if (!alone.has_value()) {
          // Only the first refusal is kept, since the list is expected to report the first item
          // that does not fit. The loop goes on, but what it gathers in want no longer counts once
          // refused is set.
          if (!refused) refused = alone.error().display();
          continue;
        }
        want.push_back((**alone).args[1]->to_string());
      }
      if (refused) {
        ASSERT_FALSE(r.has_value()) << filter << " gave " << (*r)->to_string();
        EXPECT_EQ(r.error().display(), *refused) << filter;
        continue;
      }
      ASSERT_TRUE(r.has_value()) << filter << ": " << r.error().display();
      ASSERT_EQ((*r)->kind, ExprKind::InList) << filter;
      // Spells the list out as one literal node per item, whichever way the parser stored it.
      // args[0] is then the tested column, and the items start at index 1.
      const auto in = pv::query::in_list_of_literals(*r);
      EXPECT_EQ(in->negated, std::string(op) == " NOT IN (") << filter;
      // The stored form and the spelled-out form must print the same, so a reader of the filter
      // cannot tell how the list is held.
      EXPECT_EQ(in->to_string(), (*r)->to_string()) << filter;
      std::vector<std::string> got;
      for (size_t i = 1; i < in->args.size(); ++i) got.push_back(in->args[i]->to_string());
      EXPECT_EQ(got, want) << filter;
    }
  }
}

// Each refusal is pinned by its kind and, where given, by the exact text of the underlying error.
// The text quotes the smallest refused expression and not the whole filter: "(s).a = 1" complains
// of '(s).a' alone.
TEST(PlannerParseFilter, RefusedConstructs) {
  struct Case {
    const char* text;
    ErrorKind kind;
    const char* message;  // display text of the error's source
  };
  // The order of checks shows in the rows with two faults. "small = 300 AND no_such(x)" reports
  // the unknown function, because the whole tree is converted before literals are fitted to
  // columns. "x <=> (y IS DISTINCT FROM x)" reports the operator before looking at its operand.
  // Rows with a null message fix only the kind of error.
  const Case cases[] = {
      {"x IS DISTINCT FROM y", ErrorKind::InvalidInput,
       "Expression 'x IS DISTINCT FROM y' is not supported SQL in vexil"},
      {"CASE WHEN flag THEN 1 END = 1", ErrorKind::InvalidInput,
       "Expression 'CASE WHEN flag THEN 1 END' is not supported SQL in vexil"},
      {"name COLLATE de_DE = 'a'", ErrorKind::InvalidInput,
       "Expression 'name COLLATE de_DE' is not supported SQL in vexil"},
      {"CONVERT(x, INT) = 1", ErrorKind::InvalidInput, "Expression 'CONVERT(x, INT)' is not supported SQL in vexil"},
      {"CONVERT(name USING utf8) = 'a'", ErrorKind::InvalidInput,
       "Expression 'CONVERT(name USING utf8)' is not supported SQL in vexil"},
      {"OVERLAY(name PLACING 'a' FROM 1 FOR 2) = 'a'", ErrorKind::InvalidInput,
       "Expression 'OVERLAY(name PLACING 'a' FROM 1 FOR 2)' is not supported SQL in vexil"},
      {"(s).a = 1", ErrorKind::InvalidInput, "Expression '(s).a' is not supported SQL in vexil"},
      {"SUBSTRING(name, 1, 2) = 'a'", ErrorKind::InvalidInput,
       "Expression 'SUBSTRING(name, 1, 2)' is not supported SQL in vexil"},
      {"SUBSTRING(name FROM 1 FOR 2) = 'a'", ErrorKind::InvalidInput,
       "Expression 'SUBSTRING(name FROM 1 FOR 2)' is not supported SQL in vexil"},
      {"name = _utf8'a'", ErrorKind::InvalidInput, "Expression '_utf8'a'' is not supported SQL in vexil"},
      {"x <=> (y IS DISTINCT FROM x)", ErrorKind::InvalidInput, "Operator <=> is not supported"},
      {"x XOR y", ErrorKind::InvalidInput, "Operator XOR is not supported"},
      {"x -> y", ErrorKind::InvalidInput, "Operator -> is not supported"},
      {"+x = 1", ErrorKind::InvalidInput, "Unary operator 'Plus' is not supported"},
      {"is_valid(*)", ErrorKind::InvalidInput, "Unsupported function args: *"},
      {"s[1:2] = 1", ErrorKind::InvalidInput, "Slice subscript is not supported"},
      {"s[x -> 'k'] = 1", ErrorKind::InvalidInput, "JSON access is not supported"},
      {"s[x] = 1", ErrorKind::InvalidInput, "Field access could not be planned"},
      {"small = 300", ErrorKind::InvalidInput,
       "Received literal Int64(300) and could not convert to literal of type 'Int8'"},
      {"x = 1 AND small = 300", ErrorKind::InvalidInput,
       "Received literal Int64(300) and could not convert to literal of type 'Int8'"},
      // The first literal that does not fit; any refused construct before it.
      {"small = 300 OR small = -400", ErrorKind::InvalidInput,
       "Received literal Int64(300) and could not convert to literal of type 'Int8'"},
      {"small = 300 AND no_such(x)", ErrorKind::InvalidInput, "Error during planning: Invalid function 'no_such'"},
      {"no_such(x)", ErrorKind::InvalidInput, "Error during planning: Invalid function 'no_such'"},
      {"UPPER(name) = 'A'", ErrorKind::InvalidInput, "Error during planning: Invalid function 'UPPER'"},
      {"upper(zz) = 'A'", ErrorKind::Schema, nullptr},
      {"upper((SELECT name FROM t2)) = 'A'", ErrorKind::NotSupported,
       "This feature is not implemented: Attempt to reference inner table t2 not supported"},
      {"(SELECT name FROM t2) = 'A'", ErrorKind::InvalidInput,
       "Expression '(SELECT name FROM t2)' is not supported SQL in vexil"},
      // A query inside the refused expression is quoted as written.
      {"x NOT IN (SELECT DISTINCT y AS z, s.* FROM t2 AS u, t3 WHERE y > 1 GROUP BY y HAVING y < 9 "
       "ORDER BY y DESC NULLS LAST, z LIMIT 2 OFFSET 1)",
       ErrorKind::InvalidInput,
       "Expression 'x NOT IN (SELECT DISTINCT y AS z, s.* FROM t2 AS u, t3 WHERE y > 1 GROUP BY y HAVING y < 9 "
       "ORDER BY y DESC NULLS LAST, z LIMIT 2 OFFSET 1)' is not supported SQL in vexil"},
      {"NOT EXISTS (SELECT 1 FROM t2 UNION ALL (SELECT * FROM t3))", ErrorKind::InvalidInput,
       "Expression 'NOT EXISTS (SELECT 1 FROM t2 UNION ALL (SELECT * FROM t3))' is not supported SQL in vexil"},
      {"x = $1", ErrorKind::InvalidInput, nullptr},
      {"name = E'a'", ErrorKind::InvalidInput, nullptr},
      {"is_valid()", ErrorKind::InvalidInput, nullptr},
      {"is_valid.x(y)", ErrorKind::InvalidInput, "Function name must have 1 part, got: [\"is_valid\", \"x\"]"},
      // Inside another call's arguments is_valid is looked up like any function.
      {"upper(is_valid(name)) = 'A'", ErrorKind::InvalidInput, "Error during planning: Invalid function 'is_valid'"},
      // Nor is "~" a logical NOT there: a bitwise not, of integers and booleans.
      {"upper(name) = 'A' AND length(~name) = 1", ErrorKind::InvalidInput,
       "Error during planning: Bitwise not needs an integer or boolean operand, got Utf8"},
      {"length(CAST(X'GG' AS STRING)) = 1", ErrorKind::InvalidInput,
       "Error during planning: Invalid hexadecimal literal X'GG': only the digits 0-9, a-f and A-F may stand "
       "between the quotes"},
      {"CAST(x AS VARCHAR) = 'A'", ErrorKind::InvalidInput, nullptr},
      {"upper(CAST(x AS INTERVAL)) = 'A'", ErrorKind::InvalidInput, nullptr},
      {"upper(+name) = 'A'", ErrorKind::InvalidInput,
       "Error during planning: Unary operator '+' only supports numeric operands, got Utf8"},
      {"a = 1 UNION SELECT 1 FROM t", ErrorKind::IO, "Filter is not valid: a = 1 UNION SELECT 1 FROM t"},
  };
  // Refusals must not depend on whether the planner holds the table's fields, so each text runs
  // against both.
  for (const Planner* p : {&planner(), &planner_with_fields()}) {
    for (const auto& c : cases) {
      auto r = parse_filter(*p, c.text);
      ASSERT_FALSE(r.has_value()) << c.text << " gave " << (*r)->to_string();
      EXPECT_EQ(r.error().kind(), c.kind) << c.text << ": " << r.error().display();
      if (c.message) {
        // The expected text is that of the wrapped source error, so the source has to exist before
        // it is read.
        ASSERT_NE(r.error().boxed(), nullptr) << c.text;
        EXPECT_EQ(r.error().boxed()->display(), c.message) << c.text;
      }
    }
  }
  // The unknown column in upper(zz) had no text in the table because this kind of error is read
  // through message() here. A lone "zz = 1" does parse, as a later test shows; the column is
  // looked up this early when it is a call's argument.
  auto schema_error = parse_filter(planner(), "upper(zz) = 'A'");
  EXPECT_NE(schema_error.error().message().find("No field named zz"), std::string::npos)
      << schema_error.error().display();
}

// The text holds 5000 comparisons joined by 4999 ORs. Parsing, name collection, optimizing and
// compiling each have to get through that depth, so a stage that recursed once per OR would be at
// risk here. The nesting limit of 256 that stops a long chain of plus signs in a later test does
// not stop this one.
TEST(PlannerParseFilter, LongDisjunctionPlansWithoutExhaustingTheStack) {
  std::string filter = "x = 0";
  for (int i = 1; i < 5000; ++i) filter += " OR x = " + std::to_string(i);
  auto f = parse_filter(planner(), filter);
  ASSERT_TRUE(f.has_value()) << f.error().display();
  // The column occurs 5000 times but is listed once: names are reported without duplicates.
  EXPECT_EQ(column_names_in_expr(*f), std::vector<std::string>{"x"});
  auto o = optimize_expr(planner(), *f);
  ASSERT_TRUE(o.has_value()) << o.error().display();
  EXPECT_TRUE(create_physical_expr(planner(), *o).has_value());
}

// parse_expr differs from parse_filter in leaving regexp_match as it is, without IS NOT NULL.
// Literals are still fitted to columns: 1 beside the Int32 column x becomes Int32(1). Of the two
// items in "x + 1, y" only the first is returned.
TEST(PlannerParseExpr, BareCallAndFirstItem) {
  auto r = parse_expr(planner(), "regexp_match(name, 'a')");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->to_string(), "regexp_match(name, Utf8(a))");
  auto e = parse_expr(planner(), "x + 1, y");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)->to_string(), "x + Int32(1)");
  // An alias is not an expression of its own, so the text is refused as a whole, with the IO kind
  // that parse_filter gives for a text it cannot read as a filter.
  auto alias = parse_expr(planner(), "x AS z");
  ASSERT_FALSE(alias.has_value());
  EXPECT_EQ(alias.error().kind(), ErrorKind::IO);
}

// Gives the value when the text parses to a single literal node. A refusal and a node of another
// kind both come back as no value, so a caller cannot tell them apart.
std::optional<S> literal_of(const char* text) {
  auto r = parse_expr(planner(), text);
  if (!r.has_value() || (*r)->kind != ExprKind::Literal) return std::nullopt;
  return (*r)->value;
}

TEST(PlannerLiterals, ValuesAndNumbers) {
  struct Case {
    const char* text;
    S expected;
  };
  // Integers past Int64 become Float64: 99999999999999999999 reads as 1e20. The lowest Int64
  // written with its minus also reads as Float64 here, although parse_number returns it as an
  // integer when told of the sign. Binary literals with an odd number of digits get a leading
  // zero, so X'ABC' holds the bytes 0a and bc. Digits that are not hexadecimal give a null binary
  // and not an error.
  const Case cases[] = {
      {"42", S::int64(42)},
      {"4.2", S::float64(4.2)},
      {"1e3", S::float64(1000.0)},
      {"99999999999999999999", S::float64(1e20)},
      {"9223372036854775807", S::int64(INT64_MAX)},
      {"-5", S::int64(-5)},
      {"-4.5", S::float64(-4.5)},
      {"-9223372036854775808", S::float64(-9223372036854775808.0)},
      {"'it''s'", S::utf8("it's")},
      {"\"dq\"", S::utf8("dq")},
      {"TRUE", S::boolean(true)},
      {"false", S::boolean(false)},
      {"NULL", S()},
      {"X'0F'", S::binary(std::string("\x0f"))},
      {"X'F'", S::binary(std::string("\x0f"))},
      {"X'ABC'", S::binary(std::string("\x0a\xbc"))},
      {"X'abcd'", S::binary(std::string("\xab\xcd"))},
      {"X'GG'", S::binary(std::nullopt)},
  };
  for (const auto& c : cases) {
    auto v = literal_of(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    // The type is checked apart from the value, so that 42 read as a float is reported as a wrong
    // type.
    EXPECT_EQ(v->type(), c.expected.type()) << c.text << ": " << v->type().to_string();
    EXPECT_TRUE(*v == c.expected) << c.text << ": " << v->to_string();
  }
  // Minus over anything but a number literal is a negation node.
  auto neg = parse_expr(planner(), "-x");
  ASSERT_TRUE(neg.has_value());
  // A column has no value to negate at this stage, so the minus stays in the tree as a node of its
  // own, unlike -5, which is a literal.
  EXPECT_EQ((*neg)->kind, ExprKind::Negative);
}

// parse_number takes the digits and the sign separately. With the flag set, 9223372036854775808
// becomes INT64_MIN, a value whose magnitude is one more than Int64 can hold as a positive number.
TEST(PlannerLiterals, NumberTexts) {
  EXPECT_TRUE((*parse_number("+7", false))->value == S::int64(7));
  EXPECT_TRUE((*parse_number("9223372036854775808", true))->value == S::int64(INT64_MIN));
  EXPECT_TRUE((*parse_number(".5", false))->value == S::float64(0.5));
  // Each of these looks like a number to some reader: a hexadecimal form, an exponent with no
  // digits, two decimal points, a named infinity. All are refused, and the message quotes the text
  // unchanged.
  for (const char* bad : {"0x10", "1e", "abc", "", "1.2.3", "inf"}) {
    auto r = parse_number(bad, false);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().boxed()->display(), std::string("'") + bad + "' is not supported number value.");
  }
  auto r = parse_number("abc", true);
  ASSERT_FALSE(r.has_value());
  // The sign passed by the flag is put back in front of the text, so the message shows the number
  // as the user wrote it.
  EXPECT_EQ(r.error().boxed()->display(), "'-abc' is not supported number value.");
}

// Numbers past the range of a double read as infinity or as zero of their
// sign, whichever side of the range they lie on, with or without an
// exponent; a long run of leading zeros makes a tiny number.
TEST(PlannerLiterals, NumbersPastTheRangeOfADouble) {
  // Four hundred zeros carry a number past either end of a double's range, which runs to about
  // 1.8e308 at the top and about 4.9e-324 at the bottom.
  const std::string zeros(400, '0');
  struct Case {
    std::string text;
    bool negated;
    double value;
  };
  // Digits and exponent have to be weighed together. In "0.0", 400 zeros and "5e401", the 5 stands
  // at decimal place 402, so the number is 5e-402 times 1e401, which is 0.5. Likewise 1 followed
  // by 400 zeros and "e-450" is 1e-50. Judging by the length of the digits or by the exponent
  // alone would give zero or infinity for these.
  const Case cases[] = {
      {"1e400", false, HUGE_VAL},
      {"1E+400", false, HUGE_VAL},
      {"1" + zeros, false, HUGE_VAL},
      {"1" + zeros + ".5", true, -HUGE_VAL},
      {"0.0" + zeros + "1e-5", false, 0.0},
      {"1e-400", false, 0.0},
      {"0." + zeros + "1", false, 0.0},
      {"0." + zeros + "1", true, -0.0},
      {"0." + zeros + "1e5", false, 0.0},
      {"0." + zeros + "1e800", false, HUGE_VAL},
      {"0.0" + zeros + "5e401", false, 5e-1},
      {"1" + zeros + "e-800", false, 0.0},
      {"1" + zeros + "e-450", false, 1e-50},
  };
  for (const auto& c : cases) {
    auto r = parse_number(c.text, c.negated);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().display();
    const S& got = (*r)->value;
    ASSERT_EQ(got.type(), T::float64()) << c.text;
    const double v = got.as_array()->data().values<double>()[0];
    EXPECT_EQ(v, c.value) << c.text.size() << " chars, negated " << c.negated;
    // Zero and minus zero compare equal, so the check above cannot tell them apart. The sign bit
    // is what shows that a negated tiny number became -0.0.
    EXPECT_EQ(std::signbit(v), std::signbit(c.value)) << c.text.size() << " chars, negated " << c.negated;
  }
  // A minus before a number in the text reads it the same way.
  auto e = parse_expr(planner(), "-0." + zeros + "1");
  ASSERT_TRUE(e.has_value()) << e.error().display();
  // The minus has to be folded into the literal. A negation node over a positive zero would fail
  // here, before the value is read.
  ASSERT_EQ((*e)->kind, ExprKind::Literal) << (*e)->to_string();
  ASSERT_EQ((*e)->value.type(), T::float64());
  const double v = (*e)->value.as_array()->data().values<double>()[0];
  EXPECT_EQ(v, 0.0);
  EXPECT_TRUE(std::signbit(v));
}

// Covers the type names a cast accepts outside a function call. The list is narrower than among a
// call's arguments, where VARCHAR(8), TEXT, DOUBLE PRECISION and NUMERIC are taken, as the parsed
// trees above show.
TEST(PlannerTypes, CastTargets) {
  struct Case {
    const char* type;
    std::optional<T> expected;
    const char* error;  // beginning of the message when refused
  };
  // A length in brackets is dropped for INT, FLOAT, STRING and BINARY. For timestamps it picks the
  // unit: 0 is seconds, 3 milliseconds, 9 nanoseconds, and leaving it out means microseconds; 4
  // has no unit and is refused. DECIMAL needs both numbers, because neither precision nor scale
  // has a default. A time zone clause is refused even when it says WITHOUT, and before the
  // precision 4 beside it is reported.
  const Case cases[] = {
      {"BOOLEAN", T::boolean(), nullptr},
      {"TINYINT", T::int8(), nullptr},
      {"TINYINT UNSIGNED", T::uint8(), nullptr},
      {"SMALLINT", T::int16(), nullptr},
      {"SMALLINT UNSIGNED", T::uint16(), nullptr},
      {"INT", T::int32(), nullptr},
      {"INT(11)", T::int32(), nullptr},
      {"INTEGER UNSIGNED", T::uint32(), nullptr},
      {"BIGINT", T::int64(), nullptr},
      {"BIGINT UNSIGNED", T::uint64(), nullptr},
      {"FLOAT", T::float32(), nullptr},
      {"FLOAT(24)", T::float32(), nullptr},
      {"DOUBLE", T::float64(), nullptr},
      {"STRING", T::utf8(), nullptr},
      {"STRING(20)", T::utf8(), nullptr},
      {"BINARY(16)", T::binary(), nullptr},
      {"DATE", T::date32(), nullptr},
      {"TIMESTAMP", T::timestamp(cn::TimeUnit::Microsecond), nullptr},
      {"TIMESTAMP(0)", T::timestamp(cn::TimeUnit::Second), nullptr},
      {"TIMESTAMP(3)", T::timestamp(cn::TimeUnit::Millisecond), nullptr},
      {"DATETIME(9)", T::timestamp(cn::TimeUnit::Nanosecond), nullptr},
      {"DECIMAL(10, 2)", T::decimal128(10, 2), nullptr},
      {"TIMESTAMP(4)", std::nullopt, "Unsupported datetime resolution: Some(4)"},
      // Precisions are numbers, leading zeros and all.
      {"DATETIME(009)", T::timestamp(cn::TimeUnit::Nanosecond), nullptr},
      {"TIMESTAMP(00)", T::timestamp(cn::TimeUnit::Second), nullptr},
      {"TIMESTAMP(04)", std::nullopt, "Unsupported datetime resolution: Some(4)"},
      {"DECIMAL(010)", std::nullopt, "Must provide precision and scale for decimal: Precision(10)"},
      {"TIMESTAMP WITH TIME ZONE", std::nullopt, "Timezone not supported in timestamp"},
      {"TIMESTAMP(4) WITHOUT TIME ZONE", std::nullopt, "Timezone not supported in timestamp"},
      {"DECIMAL", std::nullopt, "Must provide precision and scale for decimal: None"},
      {"DECIMAL(10)", std::nullopt, "Must provide precision and scale for decimal: Precision(10)"},
      {"VARCHAR", std::nullopt,
       "Unsupported data type: VARCHAR. Supported types: [\"int [unsigned]\", \"tinyint [unsigned]\", "
       "\"smallint [unsigned]\", \"bigint [unsigned]\", \"float\", \"double\", \"string\", \"binary\", \"date\", "
       "\"timestamp(precision)\", \"datetime(precision)\", \"decimal(precision,scale)\", \"boolean\"]"},
      {"BOOL", std::nullopt, "Unsupported data type: BOOL."},
      {"TEXT", std::nullopt, "Unsupported data type: TEXT."},
      {"REAL", std::nullopt, "Unsupported data type: REAL."},
      {"DOUBLE PRECISION", std::nullopt, "Unsupported data type: DOUBLE PRECISION."},
      {"NUMERIC(10, 2)", std::nullopt, "Unsupported data type: NUMERIC(10, 2)."},
  };
  for (const auto& c : cases) {
    std::string text = std::string("CAST(x AS ") + c.type + ")";
    auto r = parse_expr(planner(), text);
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << text << ": " << r.error().display();
      ASSERT_EQ((*r)->kind, ExprKind::Cast);
      EXPECT_EQ((*r)->type, *c.expected) << text << ": " << (*r)->type.to_string();
    } else {
      ASSERT_FALSE(r.has_value()) << text;
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
      // rfind with start position 0 can match only at the beginning, so this is a prefix test. It
      // lets the rows for BOOL, TEXT and others give just the start, while the VARCHAR row spells
      // out the list of supported types.
      EXPECT_EQ(r.error().boxed()->display().rfind(c.error, 0), 0u) << r.error().boxed()->display();
    }
  }
  // A typed string is a cast of its text.
  auto d = parse_expr(planner(), "DATE '2020-01-01'");
  ASSERT_TRUE(d.has_value());
  // The text is not turned into a date while parsing: the tree still holds the Utf8 literal, with
  // the cast around it.
  EXPECT_EQ((*d)->to_string(), "CAST(Utf8(2020-01-01) AS Date32)");
}

// An array written on its own may hold only literals, and the first item sets the element type.
// The test below this one shows the looser rules that apply among a call's arguments.
TEST(PlannerArrays, ArrayLiterals) {
  struct Case {
    const char* text;
    const char* value;  // null: refused with `error`
    const char* item_type;
    const char* error;
  };
  // [1.5, 2] is accepted, with 2 widened to 2.0, but [1, 2.5] is refused because Int64 was fixed
  // by the first item. Positions in the messages count from 0. The lowest Int64 stays an integer
  // inside an array, although the same text on its own reads as Float64. An empty array has items
  // of type Null.
  const Case cases[] = {
      {"[1, 2, 3]", "[1, 2, 3]", "Int64", nullptr},
      {"[1.5, 2]", "[1.5, 2.0]", "Float64", nullptr},
      {"[1, -2]", "[1, -2]", "Int64", nullptr},
      {"[-9223372036854775808]", "[-9223372036854775808]", "Int64", nullptr},
      {"['a', \"b\"]", "[a, b]", "Utf8", nullptr},
      {"[]", "[]", "Null", nullptr},
      {"[1, 2.5]", nullptr, nullptr,
       "Array expressions must have a consistent datatype. Expected: Int64, got: Float64"},
      {"[1, +2]", nullptr, nullptr, "Expected a literal value in array, instead got +2 at position 1"},
      {"[x]", nullptr, nullptr, "Expected a literal value in array, instead got x at position 0"},
      {"[1, -x]", nullptr, nullptr, "Expected a literal value in array, instead got x at position 1"},
      {"[[1]]", nullptr, nullptr, "Expected a literal value in array, instead got [1] at position 0"},
  };
  for (const auto& c : cases) {
    auto r = parse_expr(planner(), c.text);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().display();
      ASSERT_EQ((*r)->kind, ExprKind::Literal) << c.text;
      const S& v = (*r)->value;
      ASSERT_EQ(v.type().id(), cn::TypeId::List) << c.text;
      // The item field's name and nullability are part of the list's type, so a different name
      // here would make the literal's type unequal to a column's that is otherwise the same.
      EXPECT_EQ(v.type().item_field()->name(), "item");
      EXPECT_TRUE(v.type().item_field()->nullable());
      EXPECT_EQ(v.type().item_type().to_string(), c.item_type) << c.text;
      // A list scalar is held as an array of length 1 whose single row is the whole list. The
      // length is thus 1 for [1, 2, 3] and for [] alike.
      EXPECT_EQ(v.as_array()->len(), 1);
      EXPECT_EQ(v.to_string(), c.value) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(r.error().boxed()->display(), c.error) << c.text;
    }
  }
  // An untyped NULL after a typed value cannot be concatenated: an Arrow error.
  auto mixed = parse_expr(planner(), "[1, NULL]");
  ASSERT_FALSE(mixed.has_value());
  // The failure comes from joining the items and not from a check on their types, which is why its
  // kind is Arrow instead of InvalidInput.
  EXPECT_EQ(mixed.error().kind(), ErrorKind::Arrow) << mixed.error().display();
}

// Among a call's arguments an array takes the call conversion's rules: its
// elements are any constant expressions, brought to their common type.
TEST(PlannerArrays, ArraysAmongCallArguments) {
  struct Case {
    const char* array;
    const char* value;  // null: refused with `kind` and `error`
    const char* item_type;
    // Read only for refused rows; accepted rows leave it as {}.
    ErrorKind kind;
    const char* error;
  };
  // Several of these are refused by the bare form: [1, 2.5, NULL] settles on Float64 whatever the
  // order, 1 + 1 is computed to 2, and arrays may nest. What remains refused is an element that
  // depends on a row, such as x, or a mix with no common type, such as 1 and 'a'. An unknown
  // column is reported as such, not as an element that fails to be constant.
  const Case cases[] = {
      {"[1, 2.5, NULL]", "[1.0, 2.5, null]", "Float64", {}, nullptr},
      {"['a', NULL]", "[a, null]", "Utf8", {}, nullptr},
      {"[CAST(1 AS INT), 2]", "[1, 2]", "Int64", {}, nullptr},
      {"[1 + 1, -2, +3]", "[2, -2, 3]", "Int64", {}, nullptr},
      {"[[1], [2, 3]]",
       "[[1], [2, 3]]",
       "List(Field { name: \"item\", data_type: Int64, nullable: true, dict_id: 0, "
       "dict_is_ordered: false, metadata: {} })",
       {},
       nullptr},
      {"[NULL]", "[null]", "Null", {}, nullptr},
      {"[]", "[]", "Null", {}, nullptr},
      {"[x]", nullptr, nullptr, ErrorKind::NotSupported,
       "This feature is not implemented: Array elements must be constants, got x"},
      {"[1, 'a']", nullptr, nullptr, ErrorKind::InvalidInput,
       "Error during planning: Array elements have no common type: Int64 and Utf8"},
      {"[zz]", nullptr, nullptr, ErrorKind::Schema, nullptr},
  };
  for (const auto& c : cases) {
    // array_has_any only serves to put the array in an argument position. The text is parsed and
    // not compiled, so the array's item type need not match the Float32 items of v.
    const std::string text = std::string("array_has_any(v, ") + c.array + ")";
    auto r = parse_expr(planner(), text);
    if (!c.value) {
      ASSERT_FALSE(r.has_value()) << text << " gave " << (*r)->to_string();
      EXPECT_EQ(r.error().kind(), c.kind) << text << ": " << r.error().display();
      if (c.error) {
        EXPECT_EQ(r.error().boxed()->display(), c.error) << text;
      }
      continue;
    }
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().display();
    ASSERT_EQ((*r)->kind, ExprKind::ScalarFunction) << text;
    // Argument 0 is the column v and argument 1 the array. It must already be a single literal,
    // which shows that the elements were computed while parsing.
    const Expr& arg = *(*r)->args[1];
    ASSERT_EQ(arg.kind, ExprKind::Literal) << text;
    ASSERT_EQ(arg.value.type().id(), cn::TypeId::List) << text;
    EXPECT_EQ(arg.value.type().item_field()->name(), "item");
    EXPECT_EQ(arg.value.type().item_type().to_string(), c.item_type) << text;
    EXPECT_EQ(arg.value.as_array()->len(), 1) << text;
    EXPECT_EQ(arg.value.to_string(), c.value) << text;
  }
}

// Sorts the names so the expectations do not depend on the order in which the tree is walked. If
// the filter does not parse, the failure is recorded and an empty list returned, so the caller's
// own check fails too instead of reading a missing tree.
std::vector<std::string> names_of(const char* filter) {
  auto r = parse_filter(planner(), filter);
  EXPECT_TRUE(r.has_value()) << filter << ": " << r.error().display();
  if (!r.has_value()) return {};
  auto names = column_names_in_expr(*r);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PlannerColumnNames, NestedPathsAndPlainNames) {
  using V = std::vector<std::string>;
  // A chain of get_field calls with constant keys is joined into one dotted name, s.b.c, and s
  // itself is not listed beside it. The bracket form below gives the same names as the dotted
  // form.
  EXPECT_EQ(names_of("s.b.c = 1 AND x > 2"), (V{"s.b.c", "x"}));
  EXPECT_EQ(names_of("x = y OR x > 1"), (V{"x", "y"}));
  EXPECT_EQ(names_of("s['b']['c'] = 1 OR s.a > 0"), (V{"s.a", "s.b.c"}));
  // A get_field whose key is a column: the base under its plain name.
  EXPECT_EQ(names_of("get_field(s, name) IS NULL"), (V{"name", "s"}));
  // Through another function, the column is plain.
  EXPECT_EQ(names_of("upper(name) = 'A' AND length(get_field(s, 'a')) > 1"), (V{"name", "s.a"}));
  // The column is found below the IS NOT NULL that parse_filter adds, and the pattern literal adds
  // no name.
  EXPECT_EQ(names_of("regexp_match(name, 'a')"), (V{"name"}));
  EXPECT_EQ(names_of("1 = 1"), V{});
}

// Compiling takes the tree as it stands, so 1 and 2 are both still visible in the physical
// expression. Folding them into 3 is the work of optimize_expr, and a caller who skips that step
// keeps the sum to be evaluated.
TEST(PlannerOptimize, SimplifiesAndCoercesButCompilingDoesNot) {
  auto e = parse_expr(planner(), "y + (1 + 2)");
  ASSERT_TRUE(e.has_value());
  auto physical = create_physical_expr(planner(), *e);
  ASSERT_TRUE(physical.has_value()) << physical.error().display();
  EXPECT_NE((*physical)->to_string().find("1"), std::string::npos);
  EXPECT_NE((*physical)->to_string().find("2"), std::string::npos);

  auto optimized = optimize_expr(planner(), *e);
  ASSERT_TRUE(optimized.has_value()) << optimized.error().display();
  EXPECT_EQ((*optimized)->to_string(), "y + Int64(3)");

  // Parsing leaves the literal under NOT as Int64, because literals are not fitted there.
  // Optimizing does both remaining things: it turns NOT x > 1 into x <= 1 and brings the literal
  // to Int32.
  auto f = parse_filter(planner(), "NOT x > 1 AND flag = true");
  ASSERT_TRUE(f.has_value());
  auto of = optimize_expr(planner(), *f);
  ASSERT_TRUE(of.has_value());
  EXPECT_EQ(tree(**of), "((x <= Int32(1)) AND (flag = Boolean(true)))");

  // Failures of the query engine arrive converted.
  auto missing = parse_filter(planner(), "zz = 1");
  // An unknown column in a comparison is no error for the parser, which just leaves its literal
  // alone. Optimizing and compiling each find it on their own, so neither relies on the other
  // having run first.
  ASSERT_TRUE(missing.has_value());
  auto compiled = create_physical_expr(planner(), *missing);
  ASSERT_FALSE(compiled.has_value());
  EXPECT_EQ(compiled.error().kind(), ErrorKind::Schema) << compiled.error().display();
  auto coerced = optimize_expr(planner(), *missing);
  ASSERT_FALSE(coerced.has_value());
  EXPECT_EQ(coerced.error().kind(), ErrorKind::Schema) << coerced.error().display();
}

TEST(PlannerOptimize, DuplicateFieldNamesAreRefused) {
  // Fields c0, c1, ... with some renamed; the name reported is the first
  // one met a second time, in narrow and in wide schemas alike.
  struct Case {
    size_t fields;
    std::vector<std::pair<size_t, std::string>> renamed;
    const char* duplicate;
  };
  // In the row of 9 fields the names run c0 to c4, c8, c1, c7, c1. c8 occurs once, because the
  // field that had that name was renamed, and c1 is met again at index 6. In the row of 40, c30
  // comes at 12 and again at 30, while c2 is repeated only at 33, so c30 is reported.
  const Case cases[] = {
      {2, {{1, "c0"}}, "c0"},
      {9, {{5, "c8"}, {6, "c1"}, {8, "c1"}}, "c1"},
      {40, {{12, "c30"}, {33, "c2"}}, "c30"},
  };
  for (const auto& c : cases) {
    cn::Fields fields;
    for (size_t i = 0; i < c.fields; ++i) {
      std::string name = "c" + std::to_string(i);
      for (const auto& [at, as] : c.renamed)
        if (at == i) name = as;
      fields.push_back(cn::Field::make(name, T::int32()));
    }
    // Neither building the planner nor parsing looks for duplicates; the refusal is left to
    // optimizing and compiling.
    Planner p = new_planner(cn::Schema::make(fields));
    auto e = parse_filter(p, "c0 = 1");
    ASSERT_TRUE(e.has_value()) << e.error().display();
    // Both stages start from the same parsed tree, so each has to find the duplicate by itself,
    // and the loop below demands the same message of both.
    auto optimized = optimize_expr(p, *e);
    auto compiled = create_physical_expr(p, *e);
    ASSERT_FALSE(optimized.has_value()) << c.fields;
    ASSERT_FALSE(compiled.has_value()) << c.fields;
    for (const auto* err : {&optimized.error(), &compiled.error()}) {
      EXPECT_EQ(err->kind(), ErrorKind::Schema);
      EXPECT_EQ(err->message(), std::string("Schema error: Schema contains duplicate unqualified field name ") +
                                    c.duplicate)
          << c.fields;
    }
  }
  // Distinct names pass, on both sides of the pairwise bound.
  for (size_t n : {3, 16, 17, 40}) {
    cn::Fields fields;
    for (size_t i = 0; i < n; ++i) fields.push_back(cn::Field::make("c" + std::to_string(i), T::int32()));
    Planner p = new_planner(cn::Schema::make(fields));
    auto e = parse_filter(p, "c0 = 1");
    ASSERT_TRUE(e.has_value()) << e.error().display();
    EXPECT_TRUE(optimize_expr(p, *e).has_value()) << n;
  }
}

// Four rows that follow test_schema. The null in the last row of x makes comparisons on x null
// there, which is how the evaluation tests see three-valued logic.
cn::RecordBatch test_batch() {
  auto x = cn::Int32Array::from({1, 2, 3, std::nullopt});
  auto y = cn::Int64Array::from_values({10, 20, 30, 40});
  auto small = cn::Int8Array::from_values({1, 2, 3, 4});
  auto name = cn::StringArray::from_values({"ab", "b", "ac", "a"});
  auto name2 = cn::StringArray::from_values({"A", "B", "C", "D"});
  auto schema = test_schema();
  std::vector<cn::ArrayRef> columns{x, y, small, name, name2};
  // Starts at the first column not given above, index 5, and adds a column of four nulls for s,
  // flag and v. Adding a field to the end of the schema needs no change here, but one inserted
  // earlier would shift the five written columns.
  for (size_t i = columns.size(); i < schema->num_fields(); ++i)
    columns.push_back(cn::new_null_array(schema->field(i).type(), 4));
  return cn::RecordBatch::try_new(schema, columns).value();
}

// AND binds tighter than OR. Row 1 fails x > 1, row 2 has a name without a leading a, and row 3
// passes both. In row 4 the AND gives null, since x is null, but y = 40 is true and null OR true
// is true.
TEST(PlannerEvaluate, FilterTextOverABatch) {
  auto f = parse_filter(planner(), "x > 1 AND name LIKE 'a%' OR y = 40");
  ASSERT_TRUE(f.has_value());
  auto o = optimize_expr(planner(), *f);
  ASSERT_TRUE(o.has_value()) << o.error().display();
  auto p = create_physical_expr(planner(), *o);
  ASSERT_TRUE(p.has_value()) << p.error().display();
  auto mask = pv::query::evaluate_predicate(**p, test_batch());
  ASSERT_TRUE(mask.has_value()) << mask.error().display();
  std::vector<std::string> got;
  for (int64_t i = 0; i < (*mask)->len(); ++i) got.push_back((*mask)->value_to_string(i));
  EXPECT_EQ(got, (std::vector<std::string>{"false", "false", "true", "true"}));
}

// The filter text down the whole road: the rows it keeps as "false,true,..."
// (null shown as "null"), or the stage and message of the first error.
std::string rows_of(const std::string& filter) {
  // Some errors carry their text in the message and others only in the wrapped source, as the
  // refused constructs do. This takes whichever is present, so the expected strings leave out the
  // outer prefix.
  auto text = [](const vexil_core::Error& e) {
    return e.message().empty() && e.boxed() ? e.boxed()->display() : e.message();
  };
  auto f = parse_filter(planner(), filter);
  if (!f.has_value()) return "parse: " + text(f.error());
  // Each stage needs the result of the one before. The stage's name goes in front of the error
  // text, so a test also fixes how far a filter gets before it is refused.
  auto o = optimize_expr(planner(), *f);
  if (!o.has_value()) return "optimize: " + text(o.error());
  auto p = create_physical_expr(planner(), *o);
  if (!p.has_value()) return "compile: " + text(p.error());
  auto mask = pv::query::evaluate_predicate(**p, test_batch());
  if (!mask.has_value()) return "evaluate: " + mask.error().display();
  std::string out;
  // Every row prints as a non-empty word, so an empty out can only mean the first row.
  for (int64_t i = 0; i < (*mask)->len(); ++i) out += (out.empty() ? "" : ",") + (*mask)->value_to_string(i);
  return out;
}

// Among a call's arguments, null tests and distinctness that the engine
// writes with its own nodes. Rows: x = 1, 2, 3, null.
TEST(PlannerEvaluate, DistinctnessAmongCallArguments) {
  struct Case {
    const char* inner;  // a boolean, shown through length(CAST(.. AS STRING)) = 4: true
    const char* rows;
  };
  // Distinctness treats null as a value of its own and therefore answers true or false on every
  // row. x <=> 3 gives false for the null row, where x = 3 would give null.
  const Case cases[] = {
      {"x IS DISTINCT FROM 2", "true,false,true,true"},
      {"x IS NOT DISTINCT FROM 2", "false,true,false,false"},
      {"x IS NOT DISTINCT FROM NULL", "false,false,false,true"},
      {"x IS DISTINCT FROM NULL", "true,true,true,false"},
      {"x <=> 3", "false,false,true,false"},
      {"(x > 1) IS UNKNOWN", "false,false,false,true"},
      {"(x > 1) IS NOT UNKNOWN", "true,true,true,false"},
  };
  for (const auto& c : cases) {
    // As a string, true has 4 characters and false has 5, so the comparison with 4 gives the
    // boolean back. The detour places the inner expression among a call's arguments, where these
    // forms are accepted.
    const std::string filter = std::string("length(CAST(") + c.inner + " AS STRING)) = 4";
    EXPECT_EQ(rows_of(filter), c.rows) << filter;
  }
  // Outside a call they stay refused.
  EXPECT_EQ(rows_of("x IS DISTINCT FROM 2"), "parse: Expression 'x IS DISTINCT FROM 2' is not supported SQL in vexil");
}

// The values of an expression text over the test batch ("a,b,null"), or
// the stage and message of the first error.
std::string values_of(const std::string& expr) {
  // Uses parse_expr, so the result may be of any type and is not reshaped into a filter. Errors
  // are shown with their full display, including the prefix "Invalid user input:" that rows_of
  // leaves out.
  auto f = parse_expr(planner(), expr);
  if (!f.has_value()) return "parse: " + f.error().display();
  auto o = optimize_expr(planner(), *f);
  if (!o.has_value()) return "optimize: " + o.error().display();
  auto p = create_physical_expr(planner(), *o);
  if (!p.has_value()) return "compile: " + p.error().display();
  const auto batch = test_batch();
  auto v = (*p)->evaluate(batch);
  if (!v.has_value()) return "evaluate: " + v.error().display();
  // An expression without columns may come back as a single value. Asking for the batch's row
  // count repeats it, so TRIM of a constant shows the same text four times.
  auto a = v->into_array(batch.num_rows());
  if (!a.has_value()) return "evaluate: " + a.error().display();
  std::string out;
  // The separator depends on the index and not on whether out is empty, because a value can itself
  // be an empty string. For ",,C," the first two values are empty, and testing out would lose a
  // comma.
  for (int64_t i = 0; i < (*a)->len(); ++i) out += (i == 0 ? "" : ",") + (*a)->value_to_string(i);
  return out;
}

// Among a call's arguments, SUBSTRING, OVERLAY, TRIM, RLIKE / REGEXP and
// binary literals read as the call conversion reads them. Rows: name = ab, b, ac, a;
// x = 1, 2, 3, null.
TEST(PlannerEvaluate, TextFormsAmongCallArguments) {
  // Positions count characters, not bytes, so the second character of 'été' is t. SUBSTRING from 0
  // for 2 covers positions 0 and 1, and only the second of these exists. OVERLAY without FOR
  // replaces as many characters as it inserts: 'xy' at 2 turns ab into axy. With FOR 0 it only
  // inserts, so '-' at position x gives -ab, b- and ac- for the first three rows.
  const std::pair<const char*, const char*> cases[] = {
      {"upper(SUBSTRING(name FROM 2))", "B,,C,"},
      {"upper(SUBSTRING(name, 1, 1))", "A,B,A,A"},
      {"upper(SUBSTRING(name FROM 0 FOR 2))", "A,B,A,A"},
      {"upper(SUBSTRING(name FOR 1))", "A,B,A,A"},
      {"upper(SUBSTRING(name FROM x))", "AB,,,null"},
      {"upper(SUBSTRING('été' FROM 2 FOR 1))", "T,T,T,T"},
      {"upper(SUBSTRING(name FROM 1 FOR -1))", "evaluate: Execution error: negative substring length not allowed: -1"},
      {"upper(OVERLAY(name PLACING 'xy' FROM 2))", "AXY,BXY,AXY,AXY"},
      {"upper(OVERLAY(name PLACING 'é' FROM 1 FOR 1))", "ÉB,É,ÉC,É"},
      {"upper(OVERLAY(name PLACING '-' FROM x FOR 0))", "-AB,B-,AC-,null"},
      {"upper(TRIM('  a b  '))", "A B,A B,A B,A B"},
      {"upper(TRIM(LEADING 'a' FROM name))", "B,B,C,"},
      {"upper(TRIM(TRAILING FROM ' é '))", " É, É, É, É"},
      {"upper(TRIM(BOTH 'ab' FROM name))", ",,C,"},
      {"upper(TRIM('é' FROM 'éaé'))", "A,A,A,A"},
      {"upper(CAST(name RLIKE '^a' AS STRING))", "TRUE,FALSE,TRUE,TRUE"},
      {"upper(CAST(name NOT REGEXP 'c$' AS STRING))", "TRUE,TRUE,FALSE,TRUE"},
      {"upper(CAST(CAST(x AS STRING) RLIKE '1|3' AS STRING))", "TRUE,FALSE,TRUE,null"},
      {"upper(CAST(name RLIKE '(' AS STRING))",
       "evaluate: Execution error: Regular expression did not compile: missing ): ("},
      {"upper(CAST(X'6162' AS STRING))", "AB,AB,AB,AB"},
      {"upper(CAST(X'GG' AS STRING))",
       "parse: Invalid user input: Error during planning: Invalid hexadecimal literal X'GG': only the digits 0-9, "
       "a-f and A-F may stand between the quotes"},
  };
  for (const auto& [expr, want] : cases) {
    const std::string got = values_of(expr);
    // Error texts end with the raising place: compare what comes before it.
    EXPECT_EQ(got.substr(0, std::string_view(want).size()), want) << expr << " gave " << got;
    // A colon marks a row that expects an error, where the prefix test above is enough. Rows of
    // values need the full comparison, or extra rows at the end would go unnoticed.
    if (std::string_view(want).find(':') == std::string_view::npos) {
      EXPECT_EQ(got, want) << expr;
    }
  }
  // Outside a call they keep their reading: refused, and X'GG' the null binary.
  EXPECT_EQ(rows_of("SUBSTRING(name FOR 1) = 'a'"),
            "parse: Expression 'SUBSTRING(name FOR 1)' is not supported SQL in vexil");
  // The same forms, without a surrounding call, are refused by the parser. Each of these rows
  // guards against the looser reading leaking to the top level.
  EXPECT_EQ(rows_of("TRIM(name) = 'a'"), "parse: Expression 'TRIM(name)' is not supported SQL in vexil");
  EXPECT_EQ(rows_of("OVERLAY(name PLACING 'x' FROM 1) = 'x'"),
            "parse: Expression 'OVERLAY(name PLACING 'x' FROM 1)' is not supported SQL in vexil");
  EXPECT_EQ(rows_of("name RLIKE 'a'"), "parse: Expression 'name RLIKE 'a'' is not supported SQL in vexil");
  EXPECT_EQ(rows_of("X'GG' IS NULL"), "true,true,true,true");
}

// Among a call's arguments, CASE in both forms. Each branch's value is
// computed only for the rows that take it: a division by zero in a branch
// no row reaches is no error. Rows: x = 1, 2, 3, null; y = 10, 20, 30, 40;
// small = 1, 2, 3, 4; name = ab, b, ac, a.
TEST(PlannerEvaluate, CaseAmongCallArguments) {
  // A null condition counts as not met, so row 4 falls to ELSE, or to null without one. The first
  // matching branch wins: x = 3 gives 'three' and does not reach the later tests. In "CASE WHEN x
  // = 2 THEN y ELSE y / (x - 2) END" row 2 would divide by zero but takes the first branch; the
  // others give 10 / -1 = -10, 30 / 1 = 30 and null. With "small > 1" row 2 does reach the
  // division by small - 2, and the error is raised.
  const std::pair<const char*, const char*> cases[] = {
      {"upper(CASE WHEN x > 1 THEN name ELSE 'z' END)", "Z,B,AC,Z"},
      {"upper(CASE WHEN x > 1 THEN name END)", "null,B,AC,null"},
      {"upper(CASE WHEN x = 3 THEN 'three' WHEN x > 1 THEN 'more' WHEN x > 2 THEN 'never' END)",
       "null,MORE,THREE,null"},
      {"upper(CASE x WHEN 1 THEN 'one' WHEN 3 THEN 'three' ELSE name END)", "ONE,B,THREE,A"},
      {"upper(CASE name WHEN 'a' THEN 'x' END)", "null,null,null,X"},
      {"upper(CASE WHEN NULL THEN 'x' ELSE name END)", "AB,B,AC,A"},
      {"upper(CASE WHEN x > 0 THEN name END)", "AB,B,AC,null"},
      // Branches meet at a common type: Int8 and Int64 give Int64.
      {"upper(CAST(CASE WHEN x > 1 THEN small ELSE y END AS STRING))", "10,2,3,40"},
      {"upper(CAST(CASE small WHEN y THEN 0 WHEN 2 THEN x END AS STRING))", "null,2,null,null"},
      // Conditions and values over the rows that reach them only.
      {"upper(CAST(CASE WHEN x = 2 THEN y ELSE y / (x - 2) END AS STRING))", "-10,20,30,null"},
      {"upper(CAST(CASE WHEN x <> 2 THEN y / (x - 2) END AS STRING))", "-10,null,30,null"},
      {"upper(CAST(CASE WHEN small = 2 THEN 0 WHEN y / (small - 2) > 0 THEN 1 ELSE 2 END AS STRING))", "2,0,1,1"},
      {"upper(CAST(CASE x WHEN 2 THEN 0 WHEN y / (x - 2) THEN 1 END AS STRING))", "null,0,null,null"},
      {"upper(CAST(CASE WHEN small > 0 THEN y ELSE y / 0 END AS STRING))", "10,20,30,40"},
      // A value every row reaches is computed like any other.
      {"upper(CAST(CASE WHEN small > 1 THEN y / (small - 2) END AS STRING))",
       "evaluate: Arrow error: Divide by zero error"},
      {"upper(CAST(y / (x - 2) AS STRING))", "evaluate: Arrow error: Divide by zero error"},
      // Refusals of what no type reconciles.
      {"upper(CASE WHEN x > 1 THEN name ELSE 1 END)",
       "compile: Invalid user input: Error during planning: CASE THEN and ELSE values have no common type: Utf8 "
       "and Int64"},
      {"upper(CASE name WHEN 1 THEN 'a' END)",
       "compile: Invalid user input: Error during planning: CASE operand and WHEN values have no common type: Utf8 "
       "and Int64"},
      {"upper(CASE WHEN name THEN 'a' END)",
       "compile: Invalid user input: Error during planning: CASE WHEN needs a boolean operand, got name@3 of type "
       "Utf8"},
  };
  for (const auto& [expr, want] : cases) {
    const std::string got = values_of(expr);
    EXPECT_EQ(got.substr(0, std::string_view(want).size()), want) << expr << " gave " << got;
    // Rows that expect values are compared whole. Rows with a colon hold only the beginning of an
    // error text.
    if (std::string_view(want).find(':') == std::string_view::npos) {
      EXPECT_EQ(got, want) << expr;
    }
  }
  // As a filter, through a call, with its display.
  EXPECT_EQ(rows_of("length(CASE WHEN x > 1 THEN name ELSE 'zzz' END) = 2"), "false,false,true,false");
  // The literals inside the CASE keep Int64 although x is Int32, since fitting literals to columns
  // does not go into a call's arguments. The 0 keeps Int64 too, its other side being a call and
  // not a column.
  auto f = parse_filter(planner(), "length(CASE x WHEN 1 THEN 'one' END) > 0");
  ASSERT_TRUE(f.has_value()) << f.error().display();
  EXPECT_EQ((*f)->to_string(), "length(CASE x WHEN Int64(1) THEN Utf8(one) END) > Int64(0)");
  // Every column a branch reads is one the filter needs.
  auto read = parse_expr(planner(), "upper(CASE x WHEN 1 THEN name WHEN y THEN 'b' ELSE Name END)");
  ASSERT_TRUE(read.has_value()) << read.error().display();
  // The operand, the WHEN value, the THEN value and the ELSE value each bring a different column
  // here, so a part of the CASE left out of the walk would show as a missing name.
  auto names = column_names_in_expr(*read);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Name", "name", "x", "y"}));
  // Outside a call it stays refused.
  EXPECT_EQ(rows_of("CASE WHEN x > 1 THEN flag ELSE flag END"),
            "parse: Expression 'CASE WHEN x > 1 THEN flag ELSE flag END' is not supported SQL in vexil");
}

// Among a call's arguments, DIV gives the quotient cut toward zero,
// POSITION the 1-based character position of a text in another (0 when
// absent), EXTRACT a part of a date or timestamp, FLOOR / CEIL to a unit
// the start of the unit at or before / after it, and AT TIME ZONE the
// timestamp in a zone. Rows: x = 1, 2, 3,
// null (Int32); y = 10, 20, 30, 40 (Int64); name = ab, b, ac, a.
TEST(PlannerEvaluate, DivisionPositionAndDatesAmongCallArguments) {
  // Cutting toward zero shows with negative numbers: -10 DIV 3 is -3, where rounding down would
  // give -4. February 29 is day 60 of 2024, so adding x gives 61, 62 and 63. A timestamp without a
  // zone is taken as local time in the zone named, so 13:45 stays 13 in Paris. A second AT TIME
  // ZONE moves the same instant: 13:45 in Paris is 12:45 UTC in winter and 18:15 at +05:30, hence
  // 18.
  const std::pair<const char*, const char*> cases[] = {
      {"upper(CAST(y DIV 3 AS STRING))", "3,6,10,13"},
      {"upper(CAST(-y DIV 3 AS STRING))", "-3,-6,-10,-13"},
      {"upper(CAST(y DIV x AS STRING))", "10,10,10,null"},
      {"upper(CAST(7.5 DIV 2 AS STRING))", "3,3,3,3"},
      {"upper(CAST(-7.5 DIV 2 AS STRING))", "-3,-3,-3,-3"},
      {"upper(CAST(y DIV (x - 2) AS STRING))", "evaluate: Arrow error: Divide by zero error"},
      {"upper(CAST(name DIV 2 AS STRING))",
       "parse: Invalid user input: Error during planning: Cannot coerce integer division Utf8 DIV Int64 to valid "
       "types"},
      {"upper(CAST(POSITION('b' IN name) AS STRING))", "2,1,0,0"},
      {"upper(CAST(POSITION('' IN name) AS STRING))", "1,1,1,1"},
      {"upper(CAST(POSITION('s' IN 'étés') AS STRING))", "4,4,4,4"},
      {"upper(CAST(POSITION(name IN 'cab') AS STRING))", "2,3,0,2"},
      {"upper(CAST(POSITION(CAST(x AS STRING) IN '123') AS STRING))", "1,2,3,null"},
      {"upper(CAST(EXTRACT(YEAR FROM DATE '2024-02-29') AS STRING))", "2024,2024,2024,2024"},
      {"upper(CAST(EXTRACT(doy FROM DATE '2024-02-29') + x AS STRING))", "61,62,63,null"},
      {"upper(CAST(EXTRACT(MINUTE FROM CAST('2024-02-29 13:45:30' AS TIMESTAMP)) AS STRING))", "45,45,45,45"},
      {"upper(CAST(EXTRACT(DAY FROM FLOOR(DATE '2024-02-29' TO MONTH)) AS STRING))", "1,1,1,1"},
      {"upper(CAST(EXTRACT(MONTH FROM CEIL(DATE '2024-02-29' TO MONTH)) AS STRING))", "3,3,3,3"},
      {"upper(CAST(EXTRACT(HOUR FROM CEIL(CAST('2024-02-29 13:45:30' AS TIMESTAMP) TO HOUR)) AS STRING))",
       "14,14,14,14"},
      {"upper(CAST(EXTRACT(HOUR FROM CAST('2024-02-29 13:45:30' AS TIMESTAMP) AT TIME ZONE 'Europe/Paris') AS "
       "STRING))",
       "13,13,13,13"},
      {"upper(CAST(EXTRACT(HOUR FROM CAST('2024-02-29 13:45:30' AS TIMESTAMP) AT TIME ZONE 'Europe/Paris' AT TIME "
       "ZONE '+05:30') AS STRING))",
       "18,18,18,18"},
      {"upper(CAST(name AT TIME ZONE 'UTC' AS STRING))",
       "compile: Invalid user input: Error during planning: at_time_zone needs a timestamp, got Utf8"},
      {"upper(CAST(CEIL(name TO DAY) AS STRING))",
       "compile: Invalid user input: Error during planning: date_ceil needs a date or timestamp, got Utf8"},
      {"upper(CAST(EXTRACT(CENTURY FROM DATE '2024-02-29') AS STRING))",
       "compile: Invalid user input: Error during planning: date_part does not know the part 'CENTURY'"},
      {"upper(CAST(EXTRACT(YEAR FROM name) AS STRING))",
       "compile: Invalid user input: Error during planning: date_part needs a date or timestamp, got Utf8"},
  };
  for (const auto& [expr, want] : cases) {
    const std::string got = values_of(expr);
    EXPECT_EQ(got.substr(0, std::string_view(want).size()), want) << expr << " gave " << got;
    // Only the value rows are compared to the end; the error rows stop where the expected text
    // stops.
    if (std::string_view(want).find(':') == std::string_view::npos) {
      EXPECT_EQ(got, want) << expr;
    }
  }
  // Outside a call they stay refused.
  EXPECT_EQ(rows_of("y DIV 3 = 3"), "parse: Operator DIV is not supported");
  // POSITION, EXTRACT, AT TIME ZONE and FLOOR to a unit are refused by quoting the expression,
  // while DIV above is refused as an operator, by its name alone.
  EXPECT_EQ(rows_of("POSITION('b' IN name) = 1"),
            "parse: Expression 'POSITION('b' IN name)' is not supported SQL in vexil");
  EXPECT_EQ(rows_of("EXTRACT(YEAR FROM DATE '2024-02-29') = 2024"),
            "parse: Expression 'EXTRACT(YEAR FROM DATE '2024-02-29')' is not supported SQL in vexil");
  EXPECT_EQ(rows_of("CAST('2024-02-29 13:45:30' AS TIMESTAMP) AT TIME ZONE 'UTC' IS NULL"),
            "parse: Expression 'CAST('2024-02-29 13:45:30' AS TIMESTAMP) AT TIME ZONE 'UTC'' is not supported SQL in "
            "vexil");
  EXPECT_EQ(rows_of("FLOOR(DATE '2024-02-29' TO MONTH) IS NULL"),
            "parse: Expression 'FLOOR(DATE '2024-02-29' TO MONTH)' is not supported SQL in vexil");
}

// Among a call's arguments, the bitwise operators and XOR. Rows: x = 1, 2,
// 3, null (Int32); y = 10, 20, 30, 40 (Int64); small = 1, 2, 3, 4 (Int8).
TEST(PlannerEvaluate, BitwiseOperatorsAmongCallArguments) {
  // On integers ^ and XOR give the same result. For x & y the third row is 3 & 30, binary 00011
  // and 11110, which share only the bit worth 2. The result of ~ depends on the width and sign of
  // the type: ~1 is -2 for a signed Int8 but 254 for an unsigned one, and for an unsigned 64-bit
  // 10 it is 2^64 - 1 - 10.
  const std::pair<const char*, const char*> cases[] = {
      {"upper(CAST(x & 2 AS STRING))", "0,2,2,null"},
      {"upper(CAST(x | 4 AS STRING))", "5,6,7,null"},
      {"upper(CAST(x ^ 3 AS STRING))", "2,1,0,null"},
      {"upper(CAST(x XOR 3 AS STRING))", "2,1,0,null"},
      {"upper(CAST(x & y AS STRING))", "0,0,2,null"},
      {"upper(CAST(x << 2 AS STRING))", "4,8,12,null"},
      {"upper(CAST(y >> 1 AS STRING))", "5,10,15,20"},
      {"upper(CAST(~x AS STRING))", "-2,-3,-4,null"},
      {"upper(CAST(~small AS STRING))", "-2,-3,-4,-5"},
      {"upper(CAST(~CAST(small AS TINYINT UNSIGNED) AS STRING))", "254,253,252,251"},
      {"upper(CAST(~CAST(y AS BIGINT UNSIGNED) AS STRING))",
       "18446744073709551605,18446744073709551595,18446744073709551585,18446744073709551575"},
      // Of booleans: exclusive or, and NOT for "~"; a null gives null.
      {"upper(CAST((x > 1) XOR (y > 25) AS STRING))", "FALSE,TRUE,FALSE,null"},
      {"upper(CAST((x > 1) & (y > 25) AS STRING))", "FALSE,FALSE,TRUE,null"},
      {"upper(CAST(~(x > 1) AS STRING))", "TRUE,FALSE,FALSE,null"},
  };
  // No row here expects an error, so the texts are compared in full without the prefix step.
  for (const auto& [expr, want] : cases) EXPECT_EQ(values_of(expr), want) << expr;
  // Texts and floats have no bits to work on.
  for (const char* refused : {"upper(CAST(name & 1 AS STRING))", "upper(CAST(CAST(x AS DOUBLE) | 1 AS STRING))",
                              "upper(CAST(flag << 1 AS STRING))"}) {
    const std::string got = values_of(refused);
    // The message is searched for anywhere in the text, so these rows do not fix which stage
    // raises it.
    EXPECT_NE(got.find("Cannot coerce bitwise expression"), std::string::npos) << refused << " gave " << got;
  }
  // Outside a call they stay refused.
  EXPECT_EQ(rows_of("x & 1 = 1"), "parse: Operator & is not supported");
}

// Gives an empty string when n is 0 or less.
std::string repeat(const char* text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

// Joins n operands with n - 1 plus signs: chain("x", 3) is "x + x + x". Without parentheses the
// sum nests to the left, one level for each plus sign. The operand appears once even when n is
// below 1.
std::string chain(const char* operand, int n) {
  std::string out = operand;
  for (int i = 1; i < n; ++i) out += std::string(" + ") + operand;
  return out;
}

// A subscript reaches what the base's type holds: a list's element by its
// 1-based position, named or computed, a struct's field by name only. Rows:
// lists [10, 20], [30], []; positions 2, 1, 1. (The engine's table types
// hold no map, so no table column can be one.)
TEST(PlannerEvaluate, SubscriptsOfListsAndStructs) {
  auto f = [](const char* n, T t) { return cn::Field::make(n, std::move(t)); };
  auto schema = cn::Schema::make(
      {f("l", T::list_of(T::int32())), f("i", T::int64()), f("s", T::struct_({f("a", T::int32())}))});
  // The offsets 0, 2, 3, 3 cut the flat values into [10, 20], [30] and an empty list, each row
  // running from one offset to the next.
  auto l = cn::ListArray::try_new(schema->field(0).type().item_field(),
                                  cn::Buffer::from_vector(std::vector<int32_t>{0, 2, 3, 3}),
                                  cn::Int32Array::from_values({10, 20, 30}), std::nullopt);
  ASSERT_TRUE(l.has_value()) << l.error().display();
  auto s = cn::StructArray::try_new(schema->field(2).type().fields(), {cn::Int32Array::from_values({1, 2, 3})},
                                    std::nullopt);
  ASSERT_TRUE(s.has_value()) << s.error().display();
  auto made = cn::RecordBatch::try_new(schema, {l.value(), cn::Int64Array::from_values({2, 1, 1}), s.value()});
  ASSERT_TRUE(made.has_value()) << made.error().display();
  const cn::RecordBatch batch = made.value();
  const Planner p = new_planner(schema);
  // Runs the same stages as rows_of, but against this test's own planner and batch, whose schema
  // has a list of integers and a position column.
  auto rows = [&](const std::string& filter) -> std::string {
    auto e = parse_filter(p, filter);
    if (!e.has_value()) return "parse: " + e.error().display();
    auto o = optimize_expr(p, *e);
    if (!o.has_value()) return "optimize: " + o.error().display();
    auto c = create_physical_expr(p, *o);
    if (!c.has_value()) return "compile: " + c.error().display();
    auto mask = pv::query::evaluate_predicate(**c, batch);
    if (!mask.has_value()) return "evaluate: " + mask.error().display();
    std::string out;
    for (int64_t i = 0; i < (*mask)->len(); ++i) out += (out.empty() ? "" : ",") + (*mask)->value_to_string(i);
    return out;
  };
  // l[1] = 10 is true for [10, 20], false for [30] and null for the empty list, which has no first
  // element. With the positions taken from i, row 1 reads element 2, which is 20. Positions past
  // the end and position 0 give null instead of an error, so the third filter is true on each row.
  const std::pair<const char*, const char*> cases[] = {
      {"l[1] = 10", "true,false,null"},
      {"l[i] = 20", "true,false,null"},
      {"l[3] IS NULL AND l[0] IS NULL", "true,true,true"},
      {"s['a'] = 2", "false,true,false"},
  };
  for (const auto& [filter, want] : cases) EXPECT_EQ(rows(filter), want) << filter;
  // An indexed access of a struct and a named one of a list have no meaning.
  for (const char* refused : {"s[i] = 1", "l['a'] = 1"}) {
    // Both are turned down while parsing, where the base's type is already known, so no mismatch
    // of this sort is left for evaluation.
    auto e = parse_filter(p, refused);
    ASSERT_FALSE(e.has_value()) << refused;
    EXPECT_EQ(e.error().kind(), ErrorKind::InvalidInput) << refused;
    EXPECT_NE(e.error().display().find("Field access could not be planned"), std::string::npos)
        << e.error().display();
  }
}

// Texts that once crashed, overflowed the stack, gave a wrong answer or
// failed only when run; x is 1, 2, 3, null and y 10, 20, 30, 40.
TEST(PlannerEvaluate, HostileTexts) {
  struct Case {
    // A std::string, because some of the texts are put together at run time by chain and repeat.
    std::string filter;
    const char* result;
  };
  // 250 copies of x stay within the nesting limit and give 250, 500 and 750 for the first three
  // rows, so only the third exceeds 600; 600 copies are refused by the parser. A path of 200 parts
  // parses too and fails later, where the struct's fields are looked up. In the row of two
  // look-alike conditions, row 1 meets the left one through x = 1 but not the right one, as y is
  // 10 there, so the answer is false.
  const Case cases[] = {
      {"name + 1 = 2",
       "optimize: Error during planning: Cannot coerce arithmetic expression Utf8 + Int64 to valid types"},
      {"name + y > 0",
       "optimize: Error during planning: Cannot coerce arithmetic expression Utf8 + Int64 to valid types"},
      {"flag - 1 = 0",
       "optimize: Error during planning: Cannot coerce arithmetic expression Boolean - Int64 to valid types"},
      {"x * '2' = 4", "false,true,false,null"},
      // Both sides display as "x = 1 OR x = 2 AND y = 20" but differ on
      // the first row; neither may be dropped as a copy of the other.
      {"(x = 1 OR x = 2 AND y = 20) AND ((x = 1 OR x = 2) AND y = 20)", "false,true,false,false"},
      {"x = 1 OR x = 1", "true,false,false,null"},
      {chain("x", 250) + " > 600", "false,false,true,null"},
      {chain("x", 600) + " > 0",
       "parse: sql parser error: Expression nested more than 256 levels deep at Line: 1, Column: 23"},
      {"x = 1 / 0 + " + chain("1", 200), "evaluate: Arrow error: Divide by zero error"},
      // A dotted name is one field access per part.
      {"s" + repeat(".b", 2000) + " IS NULL",
       "parse: sql parser error: Expression nested more than 256 levels deep at Line: 1, Column: 23"},
      {"(s)" + repeat(".b", 2000) + " IS NULL",
       "parse: sql parser error: Expression nested more than 256 levels deep at Line: 1, Column: 23"},
      {"s.b.c IS NULL OR s" + repeat(".b", 200) + " IS NULL",
       "compile: Error during planning: Field b not found in a struct of the fields c"},
  };
  // Only the first 80 characters are shown on failure, since some of the texts run to thousands.
  for (const auto& c : cases) EXPECT_EQ(rows_of(c.filter), c.result) << c.filter.substr(0, 80);
}

TEST(PlannerEvaluate, OnePlannerServesManyThreads) {
  // The part with _cast_list_f16 brings the planner's own function into every thread. v is null on
  // all rows, so IS NULL holds and row 4 is kept through y = 40.
  const char* filter = "x > 1 AND name LIKE 'a%' OR y = 40 AND _cast_list_f16(v) IS NULL";
  // Sized before any thread starts and not resized afterwards. Each thread writes only the slot of
  // its own number, so the strings need no lock.
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t)
    threads.emplace_back([&, t] {
      // Twenty rounds make it likely that the threads overlap in each stage. A stage that fails in
      // the first round leaves the slot empty, which the final comparison does not accept.
      for (int i = 0; i < 20; ++i) {
        auto f = parse_filter(planner(), filter);
        if (!f.has_value()) return;
        auto o = optimize_expr(planner(), *f);
        if (!o.has_value()) return;
        auto p = create_physical_expr(planner(), *o);
        if (!p.has_value()) return;
        auto mask = pv::query::evaluate_predicate(**p, test_batch());
        if (!mask.has_value()) return;
        std::string got;
        for (int64_t r = 0; r < (*mask)->len(); ++r) got += (*mask)->value_to_string(r) + " ";
        // Once a round differs from the one before, the slot holds "changed". Later results differ
        // from that word too, so the mark stays and a passing change is still seen at the end.
        if (i > 0 && got != results[t]) got = "changed";
        results[t] = got;
      }
    });
  // All threads are joined before the slots are read.
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, "false false true true ");
}

TEST(CastListF16, ReturnTypes) {
  // The item field departs from the usual one in name, nullability and metadata, so the checks
  // show which of these survive. Name, nullability and the list's size are kept; the metadata is
  // dropped.
  auto item = cn::Field::make("element", T::float32(), false, {{"k", "v"}});
  auto r = cast_list_f16_return_type(T::fixed_size_list(item, 768));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->id(), cn::TypeId::FixedSizeList);
  EXPECT_EQ(r->fixed_size(), 768);
  EXPECT_EQ(r->item_field()->name(), "element");
  EXPECT_FALSE(r->item_field()->nullable());
  EXPECT_EQ(r->item_type(), T::float16());
  EXPECT_TRUE(r->item_field()->metadata().empty());

  // A list that already holds Float16 is accepted, and its type comes back unchanged.
  auto h = cast_list_f16_return_type(T::list_of(T::float16()));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, T::list_of(T::float16()));

  struct Bad {
    T type;
    const char* message;
  };
  // The kind of list is checked as well as its items: a large list of Float32 is refused with the
  // same message as a value that is no list at all.
  const Bad bad[] = {
      {T::list_of(T::int32()), "Execution error: cast_list_f16 only supports list of float32 or float16"},
      {T::large_list_of(T::float32()), "Execution error: cast_list_f16 only supports FixedSizeList/List arguments"},
      {T::float32(), "Execution error: cast_list_f16 only supports FixedSizeList/List arguments"},
  };
  for (const auto& b : bad) {
    auto e = cast_list_f16_return_type(b.type);
    ASSERT_FALSE(e.has_value()) << b.type.to_string();
    EXPECT_EQ(e.error().display(), b.message);
  }
}

// Six values in lists of three make two rows. The first holds numbers that a half float represents
// exactly, so it prints unchanged. The second, with 65504, the largest finite half float, and 1e6
// beyond it, only has to go through without an error.
TEST(CastListF16, Evaluation) {
  auto values = cn::Float32Array::from_values({1.0f, 0.5f, -2.0f, 65504.0f, 3.0f, 1e6f});
  auto list = cn::FixedSizeListArray::from_values(values, 3).value();
  CastListF16Udf udf;
  std::vector<pv::query::ColumnarValue> args{{list, false}};
  auto r = udf.invoke(args, 2);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->array->type(), T::fixed_size_list_of(T::float16(), 3));
  EXPECT_EQ(r->array->value_to_string(0), "[1.0, 0.5, -2.0]");

  // The same data with the scalar flag set is refused, although its type is right: the function
  // works on whole arrays. A plain Float32 array gets the same message below.
  std::vector<pv::query::ColumnarValue> scalar{{list->slice(0, 1), true}};
  auto s = udf.invoke(scalar, 1);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().display(), "Execution error: cast_list_f16 only supports array arguments");
  std::vector<pv::query::ColumnarValue> flat{{values, false}};
  EXPECT_EQ(udf.invoke(flat, 6).error().display(), "Execution error: cast_list_f16 only supports array arguments");
}

TEST(CastListF16, CallableFromExpressionText) {
  auto e = parse_expr(planner(), "_cast_list_f16(v)");
  ASSERT_TRUE(e.has_value()) << e.error().display();
  auto p = create_physical_expr(planner(), *e);
  ASSERT_TRUE(p.has_value()) << p.error().display();
  // The compiled expression reports a fixed size list of Float16 with the 3 items of v, so the
  // type rule tested above is the one the planner uses.
  EXPECT_EQ((*p)->data_type(), T::fixed_size_list_of(T::float16(), 3));
  // An unsuitable argument fails when the return type is asked, before data.
  auto bad = parse_expr(planner(), "_cast_list_f16(x)");
  // Parsing resolves the function's name without asking for its return type, so the Int32 argument
  // passes here and is refused when compiled.
  ASSERT_TRUE(bad.has_value());
  auto c = create_physical_expr(planner(), *bad);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind(), ErrorKind::Execution);
  EXPECT_NE(c.error().message().find("cast_list_f16 only supports FixedSizeList/List arguments"), std::string::npos);
}

TEST(PlannerCatalogTest, Answers) {
  const PlannerCatalog& cat = planner().catalog();
  auto a = cat.get_function_meta("_cast_list_f16");
  auto b = cat.get_function_meta("_cast_list_f16");
  ASSERT_NE(a, nullptr);
  // Two lookups give two separate objects, both alive at this point, so callers cannot rely on
  // pointer equality to recognise the function.
  EXPECT_NE(a, b);
  EXPECT_NE(dynamic_cast<const CastListF16Udf*>(a.get()), nullptr);
  // Function names are matched by exact case, in line with the refusal of UPPER in the filter
  // tests.
  EXPECT_EQ(cat.get_function_meta("_CAST_LIST_F16"), nullptr);
  EXPECT_NE(cat.get_function_meta("get_field"), nullptr);
  EXPECT_EQ(cat.get_function_meta("nope"), nullptr);
  EXPECT_FALSE(cat.get_variable_type({"@x"}).has_value());

  // Tables cannot be resolved by this catalog. The message here is bare; the words "This feature
  // is not implemented:" that the subquery test expects are added when the error is displayed.
  auto t = cat.get_table_source("t2");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().kind(), pv::query::QueryErrorKind::NotImplemented);
  EXPECT_EQ(t.error().message(), "Attempt to reference inner table t2 not supported");
  EXPECT_EQ(cat.get_file_type("csv").error().message(), "Registered file types are not supported");
  EXPECT_EQ(cat.get_table_function_source("f").error().message(), "Table Functions are not supported");
  EXPECT_EQ(cat.create_cte_work_table("w").error().message(), "Recursive CTE is not implemented");

  // The names listed as scalar functions must include the engine's own, such as get_field, and
  // leave out aggregates such as count.
  auto udfs = cat.udf_names();
  EXPECT_NE(std::find(udfs.begin(), udfs.end(), "get_field"), udfs.end());
  EXPECT_EQ(std::find(udfs.begin(), udfs.end(), "count"), udfs.end());
  auto udafs = cat.udaf_names();
  // Every aggregate name that is listed must also be found by lookup, while a scalar function's
  // name must not be found as an aggregate.
  for (const auto& n : udafs) EXPECT_NE(cat.get_aggregate_meta(n), nullptr) << n;
  EXPECT_EQ(cat.get_aggregate_meta("get_field"), nullptr);
  EXPECT_TRUE(cat.udwf_names().empty());
}

}  // namespace
}  // namespace vexil_query::planner
