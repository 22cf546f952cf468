/*
 * Builds expression trees, compiles them against the schema of a small fixed batch, evaluates them
 * and compares the result, rendered as one comma-separated text, with an expected text. Failures
 * go the same way: the helpers turn a planning or evaluation error into a text that starts with
 * ERROR, so tables can list good and failing expressions side by side. The tests share no mutable
 * state, since the fixtures build a new batch at each call. The column order of the fixtures
 * matters, because some tests expect column positions in texts or look a field up by its index.
 */
#include "pv/query/physical_expr.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>

#include "pv/columnar/columnar.h"
#include "pv/query/simplify.h"

namespace pv::query {
namespace {

namespace cl = pv::columnar;
using cl::ScalarValue;

// Rows:     0      1      2      3
// i:        1      null   3      4
// s:        "abc"  "a%c"  null   "ABd"
// b:        true   null   false  null
// f:        0.5    -1.0   2.0    null
// st:       {1,x}  {2,y}  null   {4,null}
cl::RecordBatch fixture() {
  // These values are repeated in the expected texts of many tests, so changing one row here means
  // recomputing that row in the tables below. The nulls fall in different rows per column, which
  // lets a two-column expression meet null on one side at a time.
  auto i = cl::Int32Array::from({1, std::nullopt, 3, 4});
  auto s = cl::StringArray::from({"abc", "a%c", std::nullopt, "ABd"});
  auto b = cl::BooleanArray::from({true, std::nullopt, false, std::nullopt});
  auto f = cl::Float64Array::from({0.5, -1.0, 2.0, std::nullopt});
  cl::Fields st_fields{cl::Field::make("x", cl::DataType::int64()), cl::Field::make("name", cl::DataType::utf8())};
  auto st_x = cl::Int64Array::from({1, 2, 3, 4});
  // Row 2 holds 3 and "z" below a struct that is itself null, so a field read from st must take
  // the parent's null into account: the expected x is 1,2,null,4 and not 1,2,3,4. Row 3 is the
  // reverse case, a valid struct whose name is null.
  auto st_name = cl::StringArray::from({"x", "y", "z", std::nullopt});
  const bool valid[] = {true, true, false, true};
  auto nulls = cl::NullBuffer(cl::BooleanBuffer::from_bools(valid));
  auto st = cl::StructArray::try_new(st_fields, {st_x, st_name}, nulls).value();
  auto schema =
      cl::Schema::make({cl::Field::make("i", cl::DataType::int32()), cl::Field::make("s", cl::DataType::utf8()),
                        cl::Field::make("b", cl::DataType::boolean()), cl::Field::make("f", cl::DataType::float64()),
                        cl::Field::make("st", cl::DataType::struct_(st_fields))});
  // The order given here fixes the positions that compiled texts show: i@0, s@1, b@2, f@3 and
  // st@4. It must agree with the order of the fields in the schema.
  return cl::RecordBatch::try_new(schema, std::vector<cl::ArrayRef>{i, s, b, f, st}).value();
}

// Gives the rows joined by commas without quoting. An empty text leaves nothing between its
// commas, so ",,null," stands for two empty texts, a null and another empty text.
std::string render(const cl::Array& a) {
  std::string out;
  for (int64_t r = 0; r < a.len(); ++r) {
    if (r) out += ",";
    // The null check comes first so that a null row is shown as such and its underlying value is
    // not read.
    out += a.is_null(r) ? "null" : a.value_to_string(r);
  }
  return out;
}

// Runs the whole road from logical tree to text: compile against the schema, evaluate over the
// batch, widen to an array, render. Each step may fail, and its error text becomes the answer, so
// the wording after the prefix, not the helper, tells a planning error from an execution error.
std::string eval(const ExprRef& e) {
  auto batch = fixture();
  auto p = create_physical_expr(*e, *batch.schema());
  if (!p.has_value()) return "ERROR: " + p.error().display();
  auto v = (*p)->evaluate(batch);
  if (!v.has_value()) return "ERROR: " + v.error().display();
  // An expression without columns may evaluate to a single scalar. Asking for an array of the
  // batch's length repeats it, which is why a constant expression is expected as four equal
  // values.
  auto a = v->into_array(batch.num_rows());
  if (!a.has_value()) return "ERROR: " + a.error().display();
  return render(**a);
}

ExprRef i64(int64_t v) { return lit(ScalarValue::int64(v)); }
ExprRef str(const char* v) { return lit(ScalarValue::utf8(v)); }
// An empty optional gives a null that still has the boolean type, unlike the untyped null made by
// a default ScalarValue.
ExprRef boolean(std::optional<bool> v) { return lit(ScalarValue::boolean(v)); }

struct Case {
  const char* name;
  ExprRef expr;
  const char* expected;
};

// Uses EXPECT rather than ASSERT, so one wrong row of a table does not hide the results of the
// rows after it. The name and the logical text of the expression identify the failing row.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(eval(c.expr), c.expected) << c.name << ": " << c.expr->to_string();
}

TEST(Evaluate, ComparisonsAndThreeValuedLogic) {
  // Null means unknown here: b AND false is false even where b is null, and b OR true is true,
  // while the other combinations with null stay null. IS NULL, IS NOT TRUE and IS DISTINCT FROM
  // answer true or false for a null row as well. Comparisons must meet at a type that holds both
  // sides: with 1.5 cut to 1, the row i = 1 would no longer be below it. Texts compare by code, so
  // "ABd" is less than "b".
  run({
      {"gt with a literal of a wider type", binary(col("i"), Operator::Gt, i64(2)), "false,null,true,true"},
      {"eq", binary(col("i"), Operator::Eq, i64(3)), "false,null,true,false"},
      // A fractional literal is not truncated to the integer column's type.
      {"int column below a fraction", binary(col("i"), Operator::Lt, lit(ScalarValue::float64(1.5))),
       "true,null,false,false"},
      {"int column equal to a fraction", binary(col("i"), Operator::Eq, lit(ScalarValue::float64(3.5))),
       "false,null,false,false"},
      // A literal beyond the column's range widens the comparison.
      {"int column against a huge literal", binary(col("i"), Operator::Lt, i64(int64_t(1) << 40)),
       "true,null,true,true"},
      {"literal on the left", binary(i64(2), Operator::Lt, col("i")), "false,null,true,true"},
      {"string lt", binary(col("s"), Operator::Lt, str("b")), "true,true,null,true"},
      {"false AND null is false", and_(col("b"), boolean(false)), "false,false,false,false"},
      {"true AND null is null", and_(col("b"), boolean(true)), "true,null,false,null"},
      {"true OR null is true", or_(col("b"), boolean(true)), "true,true,true,true"},
      {"false OR null is null", or_(col("b"), boolean(false)), "true,null,false,null"},
      {"NOT keeps null", not_(col("b")), "false,null,true,null"},
      {"null literal comparison", binary(col("i"), Operator::Eq, lit(ScalarValue())), "null,null,null,null"},
      {"IS NULL", unary(ExprKind::IsNull, col("i")), "false,true,false,false"},
      {"IS NOT NULL", unary(ExprKind::IsNotNull, col("s")), "true,true,false,true"},
      {"IS NOT TRUE", unary(ExprKind::IsNotTrue, col("b")), "false,true,true,true"},
      {"IS FALSE", unary(ExprKind::IsFalse, col("b")), "false,false,true,false"},
      {"IS DISTINCT FROM", binary(col("i"), Operator::IsDistinctFrom, lit(ScalarValue::int32(std::nullopt))),
       "true,false,true,true"},
      {"BETWEEN", between(col("i"), i64(2), i64(3)), "false,null,true,false"},
      {"NOT BETWEEN", between(col("i"), i64(2), i64(3), true), "true,null,false,true"},
      {"scalar only", and_(boolean(true), boolean(std::nullopt)), "null,null,null,null"},
  });
}

TEST(Evaluate, LikeAndInLists) {
  // In a pattern, % matches any run and _ exactly one character, so "a_c" matches both "abc" and
  // "a%c"; with ! as the escape, "a!%c" matches "a%c" alone. A null among IN items leaves a row
  // that has no match unknown: for items 1 and null, i = 1 gives true and i = 3 gives null. NOT IN
  // over 3 and null therefore gives false for i = 3 and never true.
  run({
      {"prefix", like(col("s"), str("a%")), "true,true,null,false"},
      {"escaped percent", like(col("s"), str("a!%c"), false, U'!'), "false,true,null,false"},
      {"unescaped percent matches any run", like(col("s"), str("a%c")), "true,true,null,false"},
      {"NOT LIKE", like(col("s"), str("a_c"), true), "false,false,null,true"},
      {"ILIKE", like(col("s"), str("ab%"), false, {}, true), "true,false,null,true"},
      {"IN", in_list(col("i"), {i64(1), i64(4)}), "true,null,false,true"},
      {"NOT IN", in_list(col("i"), {i64(1), i64(4)}, true), "false,null,true,false"},
      {"IN with a null item", in_list(col("i"), {i64(1), lit(ScalarValue::int64(std::nullopt))}),
       "true,null,null,null"},
      {"string IN", in_list(col("s"), {str("abc"), str("ABd")}), "true,false,null,true"},
      // Items given as one array answer as the same items listed.
      {"IN an array of the column's type", in_values(col("i"), cl::Int32Array::from({4, 1})), "true,null,false,true"},
      {"IN an array of another type", in_values(col("i"), cl::Int64Array::from({1, 4})), "true,null,false,true"},
      {"NOT IN an array", in_values(col("i"), cl::Int32Array::from({1, 4}), true), "false,null,true,false"},
      {"IN an array holding a null", in_values(col("i"), cl::Int64Array::from({1, std::nullopt})),
       "true,null,null,null"},
      {"NOT IN an array holding a null", in_values(col("i"), cl::Int32Array::from({3, std::nullopt}), true),
       "null,null,false,null"},
      {"string IN an array", in_values(col("s"), cl::StringArray::from({"ABd", "abc"})), "true,false,null,true"},
      {"literal IN an array", in_values(i64(3), cl::Int64Array::from({2, 3})), "true,true,true,true"},
  });
}

TEST(Evaluate, ArithmeticCastsAndFields) {
  // Operands are brought to one type first: i times f runs as floats and gives 3 * 2.0 = 6.0,
  // while the text literal "2" is read as an integer because it meets an integer column. A strict
  // cast or a division by zero fails the whole expression rather than making the affected row
  // null.
  run({
      {"plus", binary(col("i"), Operator::Plus, i64(10)), "11,null,13,14"},
      {"int column times float column widens", binary(col("i"), Operator::Multiply, col("f")), "0.5,null,6.0,null"},
      {"negative", negative(col("f")), "-0.5,1.0,-2.0,null"},
      {"modulo", binary(col("i"), Operator::Modulo, i64(2)), "1,null,1,0"},
      {"a text literal that reads as the column's number", binary(col("i"), Operator::Multiply, str("2")),
       "2,null,6,8"},
      {"divide by zero", binary(col("i"), Operator::Divide, i64(0)), "ERROR: Arrow error: Divide by zero error"},
      {"cast to string", cast(col("i"), cl::DataType::utf8()), "1,null,3,4"},
      {"cast string to int, strict", cast(col("s"), cl::DataType::int32()),
       "ERROR: Arrow error: Cast error: Cannot cast string 'abc' to value of Int32 type"},
      {"concat", binary(col("s"), Operator::StringConcat, str("!")), "abc!,a%c!,null,ABd!"},
      {"nested field", get_field(col("st"), "x"), "1,2,null,4"},
      {"nested field in a predicate", binary(get_field(col("st"), "name"), Operator::Eq, str("y")),
       "false,true,null,null"},
  });
}

TEST(Evaluate, PlanningErrors) {
  // A text column or a number literal gets no implied conversion in arithmetic, so s + 1 is
  // refused by type. A text literal beside a number column is converted, which is why "x" reports
  // a failed cast instead of a coercion error. Two text literals offer no number type to convert
  // to and are refused too.
  run({
      {"unknown column", col("nope"), "ERROR: Schema error: No field named nope. Valid fields are i, s, b, f, st."},
      {"unknown struct field", get_field(col("st"), "zz"),
       "ERROR: Error during planning: Field zz not found in a struct of the fields x, name"},
      {"field of a non-struct", get_field(col("i"), "x"),
       "ERROR: Error during planning: get_field needs a struct, got Int32"},
      {"AND of a number", and_(col("i"), col("b")),
       "ERROR: Error during planning: AND needs a boolean operand, got i@0 of type Int32"},
      {"LIKE on numbers", like(col("i"), str("1%")),
       "ERROR: Error during planning: LIKE needs string operands, got Int32"},
      {"text plus a number column", binary(col("s"), Operator::Plus, col("i")),
       "ERROR: Error during planning: Cannot coerce arithmetic expression Utf8 + Int32 to valid types"},
      {"text plus a number literal", binary(col("s"), Operator::Plus, lit(cl::ScalarValue::int64(1))),
       "ERROR: Error during planning: Cannot coerce arithmetic expression Utf8 + Int64 to valid types"},
      {"number times a text literal that is no number", binary(col("i"), Operator::Multiply, str("x")),
       "ERROR: Arrow error: Cast error: Cannot cast string 'x' to value of Int32 type"},
      {"boolean minus a number", binary(col("b"), Operator::Minus, lit(cl::ScalarValue::int64(1))),
       "ERROR: Error during planning: Cannot coerce arithmetic expression Boolean - Int64 to valid types"},
      {"texts modulo", binary(str("7"), Operator::Modulo, str("2")),
       "ERROR: Error during planning: Cannot coerce arithmetic expression Utf8 % Utf8 to valid types"},
  });
}

TEST(Evaluate, PredicateOverBatchAndConjunction) {
  auto batch = fixture();
  // Row by row the three terms give true,null,true,true for i, true,true,null,false for s and
  // true,true,true,false for f. Joined by AND, row 1 is null through i, row 2 is null through s,
  // and row 3 is false whatever else holds.
  auto pred = conjunction(
      {binary(col("i"), Operator::GtEq, i64(1)), like(col("s"), str("a%")), unary(ExprKind::IsNotNull, col("f"))});
  // The logical tree prints its literals with their type, as in Int64(1); the compiled form prints
  // the bare value and adds positions to columns.
  EXPECT_EQ(pred->to_string(), "i >= Int64(1) AND s LIKE Utf8(a%) AND f IS NOT NULL");
  auto p = create_physical_expr(*pred, *batch.schema());
  ASSERT_TRUE(p.has_value()) << p.error().display();
  auto mask = evaluate_predicate(**p, batch);
  ASSERT_TRUE(mask.has_value()) << mask.error().display();
  EXPECT_EQ(render(**mask), "true,null,null,false");
  // Filtering keeps a row only where the mask is true. The two null rows are dropped along with
  // the false one, which leaves row 0.
  auto kept = cl::filter_record_batch(batch, **mask);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->num_rows(), 1);
  // A non-boolean expression is no predicate.
  auto num = create_physical_expr(*col("i"), *batch.schema());
  // Compiling a plain Int32 column succeeds, because any value may be an expression. The type is
  // refused only when it is used as a predicate.
  ASSERT_TRUE(num.has_value());
  auto bad = evaluate_predicate(**num, batch);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "Error during planning: A predicate must be boolean, got Int32");
}

// Looks a function up in the default registry by its exact name and wraps it in a call node.
// Argument count and types are not checked at this point, so a call with wrong arguments can be
// built here and is reported once it is compiled.
ExprRef fn(const char* name, std::vector<ExprRef> args) {
  auto f = FunctionRegistry::defaults().get(name);
  // ASSERT_TRUE needs a function that returns void, so the check in this value-returning helper is
  // an EXPECT that prints the name.
  EXPECT_TRUE(f.has_value()) << name;
  return call(*f, std::move(args));
}

// Makes one literal whose value is a whole list, so that every row of a batch sees the same list.
// An empty optional becomes a null item inside the list; an empty vector becomes a list without
// items, which is not a null list.
ExprRef str_list(std::vector<std::optional<std::string>> items) {
  auto values = cl::StringArray::from(items);
  return lit(ScalarValue::list(cl::DataType::list_of(cl::DataType::utf8()), values).value());
}

// Covers regular expressions, case mapping, structs and lists, together with the errors for wrong
// argument types and counts.
TEST(Functions, DefaultCatalogue) {
  auto tags = str_list({"a", "b", std::nullopt});
  // A match without groups gives the whole match as a list of one, with groups it gives the
  // groups, and no match gives null. Two null items do not count as shared, so [a, b, null] and
  // [z, null] have nothing in common. List positions start at 1: for these three items, 2 gives b,
  // while 0 and 4 give null rather than an error. Length counts characters, so "été" is 3 although
  // it takes five bytes in UTF-8.
  run({
      {"regexp_match groups", fn("regexp_match", {col("s"), str("^(a)(.)")}), "[a, b],[a, %],null,null"},
      {"regexp_match whole match", fn("regexp_match", {col("s"), str("b.")}), "[bc],null,null,null"},
      {"regexp_match flags", fn("regexp_match", {col("s"), str("^ab"), str("i")}), "[ab],null,null,[AB]"},
      {"regexp_match bad pattern", fn("regexp_match", {col("s"), str("(")}),
       "ERROR: Execution error: Regular expression did not compile: missing ): ("},
      {"upper is Unicode aware", fn("upper", {str("prénom")}), "PRÉNOM,PRÉNOM,PRÉNOM,PRÉNOM"},
      {"lower", fn("lower", {col("s")}), "abc,a%c,null,abd"},
      {"length counts characters", fn("length", {str("été")}), "3,3,3,3"},
      {"named_struct then get_field", get_field(fn("named_struct", {str("k"), col("i"), str("t"), col("s")}), "t"),
       "abc,a%c,null,ABd"},
      {"array_has_any", fn("array_has_any", {tags, str_list({"z", "b"})}), "true,true,true,true"},
      {"array_has_any without a shared item", fn("array_has_any", {tags, str_list({"z", std::nullopt})}),
       "false,false,false,false"},
      {"array_has_all", fn("array_has_all", {tags, str_list({"a", "z"})}), "false,false,false,false"},
      {"array_has_all of a subset", fn("array_has_all", {tags, str_list({"b", "a"})}), "true,true,true,true"},
      {"array_element at a position", fn("array_element", {tags, i64(2)}), "b,b,b,b"},
      {"array_element past the end", fn("array_element", {tags, i64(4)}), "null,null,null,null"},
      {"array_element before the start", fn("array_element", {tags, i64(0)}), "null,null,null,null"},
      {"array_element of a text", fn("array_element", {col("s"), i64(1)}),
       "ERROR: Error during planning: array_element needs a list, got Utf8"},
      {"map_entry of a text", fn("map_entry", {col("s"), str("k")}),
       "ERROR: Error during planning: map_entry needs a map, got Utf8"},
      {"wrong argument type", fn("upper", {col("i")}),
       "ERROR: Error during planning: upper needs a string argument, got Int32"},
      {"wrong arity", fn("length", {}), "ERROR: Error during planning: length takes 1 arguments, got 0"},
  });
  // A failed lookup is returned as an error value that carries the requested name, so it can be
  // inspected here without compiling anything.
  auto unknown = FunctionRegistry::defaults().get("no_such_function");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().display(), "Error during planning: Invalid function 'no_such_function'");
  // Lookups are exact: no case folding.
  EXPECT_FALSE(FunctionRegistry::defaults().get("UPPER").has_value());
}

// Cutting, trimming and matching texts: s = "abc", "a%c", null, "ABd"; i = 1, null, 3, 4.
TEST(Functions, TextsCutTrimmedAndMatched) {
  // The two extremes probe the sum of position and count. Starting at 2 with a count of kMax, the
  // end would pass the 64-bit range, yet the text must simply run to its end. Starting at kMin
  // with kMax the window ends at -1, before the first character, and is empty.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  // substr takes a window of positions and keeps what lies in the text: from 0 for 2 covers
  // positions 0 and 1, so only "a" remains. overlay without a count replaces as many characters as
  // the new text has; a count of 0 inserts, and a start past the end appends. The trim functions
  // read their second argument as a set of characters, not as a prefix or suffix. strpos counts
  // from 1, gives 0 for no match and 1 for an empty part.
  run({
      {"substr to the end", fn("substr", {col("s"), i64(2)}), "bc,%c,null,Bd"},
      {"substr of a count", fn("substr", {col("s"), i64(2), i64(1)}), "b,%,null,B"},
      {"substr from before the start", fn("substr", {col("s"), i64(0), i64(2)}), "a,a,null,A"},
      {"substr far before the start", fn("substr", {col("s"), i64(-5), i64(7)}), "a,a,null,A"},
      {"substr past the end", fn("substr", {col("s"), i64(4)}), ",,null,"},
      {"substr from each row's position", fn("substr", {col("s"), col("i")}), "abc,null,null,"},
      {"substr counts characters", fn("substr", {str("été"), i64(2), i64(2)}), "té,té,té,té"},
      {"substr of the widest count", fn("substr", {col("s"), i64(2), i64(kMax)}), "bc,%c,null,Bd"},
      {"substr from the lowest position", fn("substr", {col("s"), i64(kMin), i64(kMax)}), ",,null,"},
      {"substr of a negative count", fn("substr", {col("s"), i64(1), i64(-1)}),
       "ERROR: Execution error: negative substring length not allowed: -1"},
      {"substr of a number", fn("substr", {col("i"), i64(1)}),
       "ERROR: Error during planning: substr needs a string argument, got Int32"},
      {"substr at a text position", fn("substr", {col("s"), str("1")}),
       "ERROR: Error during planning: substr needs an integer position and count, got Utf8"},
      {"overlay", fn("overlay", {col("s"), str("XY"), i64(2)}), "aXY,aXY,null,AXY"},
      {"overlay of a count", fn("overlay", {col("s"), str("é"), i64(2), i64(0)}), "aébc,aé%c,null,AéBd"},
      {"overlay past the end", fn("overlay", {col("s"), str("z"), i64(9), i64(2)}), "abcz,a%cz,null,ABdz"},
      {"overlay counts characters", fn("overlay", {str("étés"), str("a"), i64(3), i64(1)}), "étas,étas,étas,étas"},
      {"overlay from each row's position", fn("overlay", {col("s"), str("-"), col("i")}), "-bc,null,null,ABd-"},
      {"overlay from before the start", fn("overlay", {col("s"), str("-"), i64(0)}),
       "ERROR: Execution error: overlay needs a start of 1 or more, got 0"},
      {"overlay of a negative count", fn("overlay", {col("s"), str("-"), i64(1), i64(-1)}),
       "ERROR: Execution error: negative overlay length not allowed: -1"},
      {"btrim of spaces", fn("btrim", {str("  a b  ")}), "a b,a b,a b,a b"},
      {"btrim of given characters", fn("btrim", {col("s"), str("abc%")}), ",,null,ABd"},
      {"btrim of a character of two bytes", fn("btrim", {str("ééaé"), str("é")}), "a,a,a,a"},
      {"ltrim", fn("ltrim", {col("s"), str("a")}), "bc,%c,null,ABd"},
      {"rtrim", fn("rtrim", {col("s"), str("dc")}), "ab,a%,null,AB"},
      {"rtrim of a null set", fn("rtrim", {col("s"), lit(ScalarValue::utf8(std::nullopt))}), "null,null,null,null"},
      {"strpos", fn("strpos", {col("s"), str("c")}), "3,3,null,0"},
      {"strpos counts characters", fn("strpos", {str("étés"), str("s")}), "4,4,4,4"},
      {"strpos of an empty part", fn("strpos", {col("s"), str("")}), "1,1,null,1"},
      {"strpos of a null part", fn("strpos", {col("s"), lit(ScalarValue::utf8(std::nullopt))}), "null,null,null,null"},
      {"strpos of a number", fn("strpos", {col("i"), str("1")}),
       "ERROR: Error during planning: strpos needs a string argument, got Int32"},
      {"regexp_like", fn("regexp_like", {col("s"), str("^a")}), "true,true,null,false"},
      {"regexp_like with a flag", fn("regexp_like", {col("s"), str("^a"), str("i")}), "true,true,null,true"},
      {"regexp_like of each row's pattern", fn("regexp_like", {str("abc"), col("s")}), "true,false,null,false"},
      {"regexp_like of a null pattern", fn("regexp_like", {col("s"), lit(ScalarValue::utf8(std::nullopt))}),
       "null,null,null,null"},
      {"regexp_like bad pattern", fn("regexp_like", {col("s"), str("(")}),
       "ERROR: Execution error: Regular expression did not compile: missing ): ("},
      {"regexp_like bad flag", fn("regexp_like", {col("s"), str("a"), str("x")}),
       "ERROR: Execution error: regexp_like does not support the flag 'x'"},
  });
}

// Dates and timestamps. Rows: d = 2024-02-29, 2021-01-03 (a Sunday of the
// ISO year 2020), null; ts = 2024-02-29 13:45:30.123, 1969-12-31
// 23:59:59.5, null (milliseconds, no zone); in zones, the instants
// 2024-07-01 00:30 and 2024-01-01 00:30 UTC, and null.
cl::RecordBatch dates_fixture() {
  // Makes a timestamp column from raw counts since the epoch. The cast takes each number as
  // already being in the given unit, so the zone becomes part of the type and does not shift the
  // stored value.
  auto timestamps = [](std::vector<std::optional<int64_t>> v, cl::TimeUnit unit, std::optional<std::string> tz) {
    return cl::cast(*cl::Int64Array::from(v), cl::DataType::timestamp(unit, std::move(tz))).value();
  };
  // The numbers are days since 1970-01-01: 19782 * 86400 = 1709164800 seconds, the start of
  // 2024-02-29.
  auto d = cl::cast(*cl::Int32Array::from({19782, 18630, std::nullopt}), cl::DataType::date32()).value();
  // The value -500 lies half a second before the epoch. Code that rounds toward zero would put it
  // in 1970, so this row checks that fields and unit starts are found by rounding down.
  auto ts = timestamps({1709214330123, -500, std::nullopt}, cl::TimeUnit::Millisecond, std::nullopt);
  std::vector<cl::ArrayRef> columns{d, ts};
  cl::Fields fields{cl::Field::make("d", d->type()), cl::Field::make("ts", ts->type())};
  // Each column is named after its zone, which lets a test pick a zone by picking a column. The
  // zone Mars/Olympus is not known, yet a column can carry it; the error appears only when a
  // function has to read the time in that zone.
  for (const char* zone : {"Europe/Paris", "+05:30", "-01:00", "Mars/Olympus"}) {
    // The same two instants go into every zone column. Differences between the expected values of
    // these columns thus come from the zone alone.
    columns.push_back(timestamps({1719793800, 1704069000, std::nullopt}, cl::TimeUnit::Second, zone));
    // Takes the type from the column just added, so the field includes the zone; columns and
    // fields must be extended in step to stay aligned. The first zone column lands at index 2,
    // behind d and ts.
    fields.push_back(cl::Field::make(zone, columns.back()->type()));
  }
  // A text column of the same three rows, used to provoke the errors for values that are no date
  // and for units or parts that are not literal.
  columns.push_back(cl::StringArray::from_values({"a", "b", "c"}));
  fields.push_back(cl::Field::make("t", cl::DataType::utf8()));
  return cl::RecordBatch::try_new(cl::Schema::make(fields), columns).value();
}

// `function`(`args`...) over the dates fixture.
std::string on_dates(const char* function, std::vector<ExprRef> args) {
  const auto batch = dates_fixture();
  auto p = create_physical_expr(*fn(function, std::move(args)), *batch.schema());
  if (!p.has_value()) return "ERROR: " + p.error().display();
  auto v = (*p)->evaluate(batch);
  if (!v.has_value()) return "ERROR: " + v.error().display();
  return render(*v->into_array(batch.num_rows()).value());
}

// Parts of dates and timestamps, read in the timestamp's time zone.
TEST(Functions, DatePartsOfDatesAndTimestamps) {
  // Takes the part as an expression and not as a plain text, so that the last check can pass a
  // column where a literal is required.
  auto part = [](ExprRef field, const char* column) { return on_dates("date_part", {std::move(field), col(column)}); };
  // The ISO week of Sunday 2021-01-03 is 53, that of the year 2020, and Sunday counts as day 0.
  // Below the second, the parts hold the fraction alone: millisecond gives 123, not 30123. At
  // +05:30 the instant 00:30 UTC reads 06:00, hence hour 6 and minute 0; at -01:00 it is 23:30 of
  // the day before, which moves the day and, for January, the year. The epoch does not depend on
  // the zone. Part names may be written in capitals.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"year", "d", "2024,2021,null"},
      {"quarter", "d", "1,1,null"},
      {"month", "d", "2,1,null"},
      {"day", "d", "29,3,null"},
      {"dow", "d", "4,0,null"},
      {"doy", "d", "60,3,null"},
      {"week", "d", "9,53,null"},
      {"hour", "d", "0,0,null"},
      {"YEAR", "ts", "2024,1969,null"},
      {"hour", "ts", "13,23,null"},
      {"minute", "ts", "45,59,null"},
      {"second", "ts", "30,59,null"},
      {"millisecond", "ts", "123,500,null"},
      {"microsecond", "ts", "123000,500000,null"},
      {"nanosecond", "ts", "123000000,500000000,null"},
      {"epoch", "ts", "1709214330.123,-0.5,null"},
      {"epoch", "d", "1709164800.0,1609632000.0,null"},
      // Summer and winter time in a zone of the database, and fixed offsets.
      {"hour", "Europe/Paris", "2,1,null"},
      {"hour", "+05:30", "6,6,null"},
      {"minute", "+05:30", "0,0,null"},
      {"day", "-01:00", "30,31,null"},
      {"year", "-01:00", "2024,2023,null"},
      {"epoch", "Europe/Paris", "1719793800.0,1704069000.0,null"},
      {"hour", "Mars/Olympus", "ERROR: Execution error: date_part does not know the time zone 'Mars/Olympus'"},
      {"fortnight", "d", "ERROR: Error during planning: date_part does not know the part 'fortnight'"},
      {"year", "t", "ERROR: Error during planning: date_part needs a date or timestamp, got Utf8"},
  };
  for (const auto& [field, column, want] : cases)
    EXPECT_EQ(part(str(field), column), want) << field << " of " << column;
  // The part has to be known when the expression is compiled, so a column is refused at planning
  // even though its rows hold texts.
  EXPECT_EQ(part(col("t"), "d"), "ERROR: Error during planning: date_part needs the part to extract as a literal text");
}

// A timestamp in another zone: one with a zone keeps its instant, one
// without is the wall-clock time of the new zone.
TEST(Functions, TimestampsAtATimeZone) {
  auto at = [](const char* column, const char* zone) { return on_dates("at_time_zone", {col(column), str(zone)}); };
  // ts (no zone) 2024-02-29 13:45:30.123 in Paris (+01:00) is 12:45:30.123 UTC.
  EXPECT_EQ(at("ts", "Europe/Paris"), "1709210730123,-3600500,null");
  // At -01:00 the wall-clock time 13:45:30.123 is 14:45:30.123 UTC, so 3600000 ms are added:
  // 1709214330123 becomes 1709217930123, and -500 becomes 3599500.
  EXPECT_EQ(at("ts", "-01:00"), "1709217930123,3599500,null");
  // This column already has a zone, so the stored numbers stay as they are and only the zone in
  // the type changes.
  EXPECT_EQ(at("Europe/Paris", "+05:30"), "1719793800,1704069000,null");
  // The new zone is a literal and is looked up while compiling, so this is a planning error. In
  // date_part the zone comes from the column, and an unknown one is reported as an execution
  // error.
  EXPECT_EQ(at("ts", "Mars/Olympus"),
            "ERROR: Error during planning: at_time_zone does not know the time zone 'Mars/Olympus'");
  EXPECT_EQ(at("d", "UTC"), "ERROR: Error during planning: at_time_zone needs a timestamp, got Date32");
  // The result is read in its new zone.
  auto hour = fn("date_part", {str("hour"), fn("at_time_zone", {col("Europe/Paris"), str("+05:30")})});
  const auto batch = dates_fixture();
  auto p = create_physical_expr(*hour, *batch.schema());
  ASSERT_TRUE(p.has_value()) << p.error().display();
  // The rendered numbers of a zoned timestamp do not show its zone, so the hour is used to prove
  // it: the answer is 6, as at +05:30, and not the 2 and 1 that the Paris column gives.
  EXPECT_EQ(render(*(*p)->evaluate(batch).value().into_array(3).value()), "6,6,null");
  EXPECT_EQ((*p)->data_type(), cl::DataType::int32());
}

// Dates and timestamps brought down or up to the start of a unit, counted
// in the timestamp's time zone; a value on a start stays.
TEST(Functions, DatesRoundedToAUnit) {
  // Results are in the column's own unit: days for d, milliseconds for ts, seconds for the zone
  // columns. Truncating goes to the earlier start even before the epoch, so -500 becomes -1000 by
  // the second and -3600000 by the hour, while rounding up gives 0. In Paris the first instant is
  // 02:30 local time, so its day starts 9000 seconds earlier: 1719793800 - 9000 = 1719784800. At
  // +05:30 the local time is exactly 06:00, so truncating by the hour changes nothing, although in
  // UTC it would go back half an hour.
  const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
      {"date_trunc", "month", "d", "19754,18628,null"},  // 2024-02-01, 2021-01-01
      {"date_ceil", "month", "d", "19783,18659,null"},   // 2024-03-01, 2021-02-01
      {"date_trunc", "week", "d", "19779,18624,null"},   // Mondays 2024-02-26, 2020-12-28
      {"date_ceil", "week", "d", "19786,18631,null"},    // 2024-03-04, 2021-01-04
      {"date_ceil", "day", "d", "19782,18630,null"},
      {"date_trunc", "quarter", "ts", "1704067200000,-7948800000,null"},  // 2024-01-01, 1969-10-01
      {"date_ceil", "year", "ts", "1735689600000,0,null"},                // 2025-01-01, 1970-01-01
      {"date_trunc", "hour", "ts", "1709211600000,-3600000,null"},
      {"date_ceil", "minute", "ts", "1709214360000,0,null"},
      {"date_trunc", "second", "ts", "1709214330000,-1000,null"},
      {"date_ceil", "second", "ts", "1709214331000,0,null"},
      {"date_ceil", "millisecond", "ts", "1709214330123,-500,null"},
      // Local midnights: 2024-07-01 00:00 +02:00, 2024-01-01 00:00 +01:00.
      {"date_trunc", "day", "Europe/Paris", "1719784800,1704063600,null"},
      {"date_ceil", "day", "Europe/Paris", "1719871200,1704150000,null"},
      {"date_trunc", "hour", "+05:30", "1719793800,1704069000,null"},  // 06:00 there already
      {"date_trunc", "day", "-01:00", "1719709200,1703984400,null"},   // 2024-06-30, 2023-12-31 there
      {"date_trunc", "day", "Mars/Olympus",
       "ERROR: Execution error: date_trunc does not know the time zone 'Mars/Olympus'"},
      {"date_ceil", "fortnight", "d", "ERROR: Error during planning: date_ceil does not know the unit 'fortnight'"},
      {"date_trunc", "day", "t", "ERROR: Error during planning: date_trunc needs a date or timestamp, got Utf8"},
  };
  for (const auto& [function, unit, column, want] : cases)
    EXPECT_EQ(on_dates(function, {str(unit), col(column)}), want) << function << " " << unit << " of " << column;
  // Like the part in date_part, the unit is settled at planning and cannot vary by row.
  EXPECT_EQ(on_dates("date_trunc", {col("t"), col("d")}),
            "ERROR: Error during planning: date_trunc needs the unit as a literal text");
  // The result keeps the value's type, its time zone included.
  const auto batch = dates_fixture();
  auto p = create_physical_expr(*fn("date_ceil", {str("day"), col("Europe/Paris")}), *batch.schema());
  ASSERT_TRUE(p.has_value()) << p.error().display();
  // Field 2 is the Europe/Paris column. Comparing whole types checks the unit and the zone
  // together, which the rendered numbers could not show.
  EXPECT_EQ((*p)->data_type(), batch.schema()->field(2).type());
}

// i = 1, null, 3, 4 (Int32); s = "abc", "a%c", null, "ABd"; b = true,
// null, false, null. A branch's value is computed over the rows that take
// it alone.
TEST(Evaluate, CaseBranches) {
  auto i_is = [](int64_t v) { return binary(col("i"), Operator::Eq, i64(v)); };
  // Computes 12 / (i - v) as a probe for rows that should not be computed. With v = 3 the row i =
  // 3 divides by zero, while i = 1 gives -6 and i = 4 gives 12, so an expression succeeds only if
  // row 2 is kept away from it.
  auto twelve_over = [](int64_t v) {
    return binary(i64(12), Operator::Divide, binary(col("i"), Operator::Minus, i64(v)));
  };
  // A condition that is null does not take its branch: for i > 2, the null row falls through to
  // ELSE. Later conditions and WHEN values are computed only for rows that no earlier branch took,
  // so a first branch on i = 3 shields twelve_over(3) after it. When i > 2 leads to
  // twelve_over(3), row 2 does reach the division and the whole CASE fails. Types are settled over
  // all values at planning, so b's branch giving i and an ELSE of f yield floats.
  run({
      {"searched with ELSE", case_(nullptr, {{binary(col("i"), Operator::Gt, i64(2)), col("s")}}, str("none")),
       "none,none,null,ABd"},
      {"searched without ELSE", case_(nullptr, {{col("b"), str("yes")}, {boolean(true), str("no")}}, nullptr),
       "yes,no,no,no"},
      {"first branch that holds",
       case_(nullptr, {{i_is(3), i64(1)}, {binary(col("i"), Operator::Gt, i64(0)), i64(2)}}, nullptr), "2,null,1,2"},
      {"with an operand", case_(col("i"), {{i64(1), str("one")}, {i64(4), str("four")}}, col("s")),
       "one,a%c,null,four"},
      {"operand without ELSE", case_(col("s"), {{str("abc"), i64(1)}}, nullptr), "1,null,null,null"},
      {"values meet at a common type", case_(nullptr, {{col("b"), col("i")}}, col("f")), "1.0,-1.0,2.0,null"},
      {"division by zero in a branch not taken", case_(nullptr, {{i_is(3), i64(0)}}, twelve_over(3)), "-6,null,0,12"},
      {"division by zero in a condition not reached",
       case_(nullptr, {{i_is(3), i64(0)}, {binary(twelve_over(3), Operator::Gt, i64(0)), i64(1)}}, i64(2)), "2,2,0,1"},
      {"operand compared after earlier branches",
       case_(col("i"), {{i64(3), i64(0)}, {twelve_over(3), i64(1)}}, nullptr), "null,null,0,null"},
      {"no row reaches a failing value",
       case_(nullptr, {{binary(col("i"), Operator::Gt, i64(100)), twelve_over(3)}}, nullptr), "null,null,null,null"},
      {"a value the rows reach fails",
       case_(nullptr, {{binary(col("i"), Operator::Gt, i64(2)), twelve_over(3)}}, nullptr),
       "ERROR: Arrow error: Divide by zero error"},
      {"condition of a text", case_(nullptr, {{col("s"), i64(1)}}, nullptr),
       "ERROR: Error during planning: CASE WHEN needs a boolean operand, got s@1 of type Utf8"},
      {"values without a common type", case_(nullptr, {{col("b"), col("s")}}, col("i")),
       "ERROR: Error during planning: CASE THEN and ELSE values have no common type: Utf8 and Int32"},
      {"operand and WHEN values without a common type", case_(col("s"), {{i64(1), i64(1)}}, nullptr),
       "ERROR: Error during planning: CASE operand and WHEN values have no common type: Utf8 and Int64"},
  });
  const auto batch = fixture();
  auto plain = case_(col("i"), {{i64(1), str("one")}}, nullptr);
  EXPECT_EQ(plain->to_string(), "CASE i WHEN Int64(1) THEN Utf8(one) END");
  auto compiled = create_physical_expr(*plain, *batch.schema());
  ASSERT_TRUE(compiled.has_value()) << compiled.error().display();
  // A compiled CASE shows its logical text, with Int64(1) and a bare i, unlike a compiled
  // comparison, which would show i@0.
  EXPECT_EQ((*compiled)->to_string(), plain->to_string());
  EXPECT_EQ((*compiled)->data_type(), cl::DataType::utf8());
  // A row that takes no branch is null; with an ELSE, only the values decide.
  EXPECT_EQ((*compiled)->nullable(*batch.schema()).value(), true);
  // The condition b holds nulls, but a null condition only sends the row to ELSE. Both values are
  // non-null literals, so the result can never be null.
  auto always = create_physical_expr(*case_(nullptr, {{col("b"), i64(1)}}, i64(2)), *batch.schema());
  ASSERT_TRUE(always.has_value()) << always.error().display();
  EXPECT_EQ((*always)->nullable(*batch.schema()).value(), false);
  // No rows, no values.
  auto none = (*compiled)->evaluate(batch.slice(0, 0));
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_EQ(none->array->len(), 0);
  // The type must hold without rows too, since it comes from the plan and not from the values.
  EXPECT_EQ(none->array->type(), cl::DataType::utf8());
  // Without columns a CASE folds to its value; one over a branch that
  // cannot be folded is kept, and gives its value where it runs.
  auto folded = simplify(case_(nullptr, {{boolean(false), i64(1)}}, i64(2)));
  // The false branch can never be taken, so the ELSE value is all that remains.
  ASSERT_TRUE(folded.has_value()) << folded.error().display();
  EXPECT_EQ((*folded)->to_string(), "Int64(2)");
  // Folding must not turn the division by zero in ELSE into an error of simplify itself, because
  // no row would ever get there: the condition is true in every row.
  auto kept = simplify(case_(nullptr, {{boolean(true), i64(1)}}, binary(i64(1), Operator::Divide, i64(0))));
  ASSERT_TRUE(kept.has_value()) << kept.error().display();
  EXPECT_EQ((*kept)->kind, ExprKind::Case);
  // Running the kept expression gives 1 in each of the four rows, which confirms that the ELSE
  // value is not computed when all rows take the branch.
  EXPECT_EQ(eval(*kept), "1,1,1,1");
  // The form with an operand and the one with an ELSE are told apart even
  // over the same operands.
  auto with_operand = case_(col("b"), {{boolean(true), i64(1)}}, nullptr);
  // Listed in order, the operands of both forms are b, true and 1. An equality that compared only
  // kind and operands would confuse them, although the first tests b against true and the second
  // uses b as its condition.
  auto with_else = case_(nullptr, {{col("b"), boolean(true)}}, i64(1));
  EXPECT_FALSE(same_expr(*with_operand, *with_else));
  // Equality goes by structure: the second tree is built separately and shares no node with the
  // first.
  EXPECT_TRUE(same_expr(*with_operand, *case_(col("b"), {{boolean(true), i64(1)}}, nullptr)));
}

// i = 1, null, 3, 4 (Int32); b = true, null, false, null.
TEST(Evaluate, BitwiseOperators) {
  // Unlike the logical operators, the bitwise ones give null as soon as one side is null: b | true
  // is null in the null rows, where b OR true would be true. Or-ing with 8 sets a bit that 1, 3
  // and 4 do not have, hence 9, 11 and 12. Integers and booleans are accepted, but not mixed, and
  // floats and texts are refused.
  run({
      {"and", binary(col("i"), Operator::BitwiseAnd, i64(1)), "1,null,1,0"},
      {"or", binary(col("i"), Operator::BitwiseOr, i64(8)), "9,null,11,12"},
      {"xor", binary(col("i"), Operator::BitwiseXor, col("i")), "0,null,0,0"},
      {"shift left", binary(col("i"), Operator::BitwiseShiftLeft, i64(1)), "2,null,6,8"},
      {"shift right", binary(col("i"), Operator::BitwiseShiftRight, i64(1)), "0,null,1,2"},
      {"xor of booleans", binary(col("b"), Operator::BitwiseXor, boolean(true)), "false,null,true,null"},
      {"or of booleans", binary(col("b"), Operator::BitwiseOr, boolean(true)), "true,null,true,null"},
      {"and of a text", binary(col("s"), Operator::BitwiseAnd, i64(1)),
       "ERROR: Error during planning: Cannot coerce bitwise expression Utf8 & Int64 to valid types"},
      {"shift of a float", binary(col("f"), Operator::BitwiseShiftLeft, i64(1)),
       "ERROR: Error during planning: Cannot coerce bitwise expression Float64 << Int64 to valid types"},
      {"boolean and integer", binary(col("b"), Operator::BitwiseXor, i64(1)),
       "ERROR: Error during planning: Cannot coerce bitwise expression Boolean ^ Int64 to valid types"},
  });
  // The shifted value keeps its type; the amount takes it.
  auto shifted = create_physical_expr(*binary(col("i"), Operator::BitwiseShiftLeft, i64(1)), *fixture().schema());
  ASSERT_TRUE(shifted.has_value()) << shifted.error().display();
  EXPECT_EQ((*shifted)->data_type(), cl::DataType::int32());
}

// The value under a key of each row's map, the key a literal or a column:
// maps {a: 1, b: 2}, {b: 2}, {} and a null map; keys "b", "b", "a", "a".
TEST(Functions, MapEntryByKey) {
  auto entries = cl::Field::make("entries",
                                 cl::DataType::struct_({cl::Field::make("key", cl::DataType::utf8(), false),
                                                        cl::Field::make("value", cl::DataType::int64())}),
                                 false);
  // The pairs of all maps lie in one flat array: (a, 1) and (b, 2) belong to the first map and the
  // last (b, 2) to the second. Which map owns which pair is decided by the offsets alone.
  auto pairs = cl::StructArray::try_new(entries->type().fields(),
                                        {cl::StringArray::from_values({"a", "b", "b"}),
                                         cl::Int64Array::from_values({1, 2, 2})},
                                        std::nullopt);
  ASSERT_TRUE(pairs.has_value());
  const bool valid[] = {true, true, true, false};
  // Map r owns the pairs from offset r up to offset r + 1: 0 to 2, 2 to 3, then two empty ranges.
  // Four rows need five offsets, and the last equals the number of pairs. The third and fourth map
  // have the same empty range and differ only in the validity bits.
  auto maps = cl::make_array(cl::ArrayData::new_unchecked(
      cl::DataType::map(entries, false), 4, cl::NullBuffer(cl::BooleanBuffer::from_bools(valid)),
      {cl::Buffer::from_vector(std::vector<int32_t>{0, 2, 3, 3, 3})}, {pairs.value()->to_data()}));
  auto schema = cl::Schema::make({cl::Field::make("m", maps->type()), cl::Field::make("k", cl::DataType::utf8())});
  auto batch = cl::RecordBatch::try_new(schema, {maps, cl::StringArray::from_values({"b", "b", "a", "a"})});
  ASSERT_TRUE(batch.has_value()) << batch.error().display();
  // Checks each step with EXPECT, since a lambda that returns a text cannot use ASSERT, and
  // includes the error text in the report.
  auto answer = [&](const ExprRef& e) {
    auto p = create_physical_expr(*e, *schema);
    EXPECT_TRUE(p.has_value()) << p.error().display();
    auto v = (*p)->evaluate(batch.value());
    EXPECT_TRUE(v.has_value()) << v.error().display();
    return render(*v->into_array(batch.value().num_rows()).value());
  };
  // Only the first map has the key a. A key that is not there, an empty map and a null map all
  // answer null.
  EXPECT_EQ(answer(fn("map_entry", {col("m"), str("a")})), "1,null,null,null");
  // With a column as the key, each row looks up its own: b in the first two maps, then a in the
  // empty one and in the null one.
  EXPECT_EQ(answer(fn("map_entry", {col("m"), col("k")})), "2,2,null,null");
}

// A list column against a literal list: the literal's items are made ready
// once for the batch. Each answer is the one of the row-by-row road, which
// takes the same list as a column (a value per row).
TEST(Functions, ListColumnAgainstALiteralList) {
  // Item 0 belongs to a list that the slice leaves out. Code that read from the start of the items
  // instead of from the first offset would see this "a" and give wrong answers.
  auto items = cl::StringArray::from({"a", "b", "b", std::nullopt, "c", "c", "c", "a", "d"});
  // Rows: [b, b], [], null, [null, c, c], [c], [a, d] (sliced from a
  // longer array, so that offsets do not start at 0).
  std::vector<int32_t> offsets{0, 1, 3, 3, 3, 6, 7, 9};
  // The false entry is list 3 of the whole array, which becomes row 2 after the slice. Its range
  // is empty like that of list 2, so only this flag makes it null instead of empty.
  const bool valid[] = {true, true, true, false, true, true, true};
  auto whole = cl::ListArray::try_new(cl::Field::make("item", cl::DataType::utf8()), cl::Buffer::from_vector(offsets),
                                      items, cl::NullBuffer(cl::BooleanBuffer::from_bools(valid)))
                   .value();
  // Skips the first list and keeps six, so the offsets in use run from 1 to 9.
  cl::ArrayRef tags = whole->slice(1, 6);
  auto schema = cl::Schema::make({cl::Field::make("tags", tags->type())});
  auto batch = cl::RecordBatch::try_new(schema, {tags}).value();
  auto answer = [&](const ExprRef& e) {
    auto p = create_physical_expr(*e, *schema);
    EXPECT_TRUE(p.has_value());
    auto v = (*p)->evaluate(batch);
    EXPECT_TRUE(v.has_value()) << v.error().display();
    return render(*v->into_array(batch.num_rows()).value());
  };
  // The literals cover an item found, one not found, several items, repeated items, no items, a
  // null alone, a null beside a text, and a list longer than any row.
  const std::vector<std::vector<std::optional<std::string>>> needles{
      {"b"}, {"z"}, {"c", "b"}, {"a", "a"}, {}, {std::nullopt}, {"b", std::nullopt}, {"d", "a", "d"},
  };
  for (const char* name : {"array_has_any", "array_has_all"}) {
    for (const auto& n : needles) {
      auto literal = str_list(n);
      // The same list in every row, as a column.
      std::vector<cl::ArrayRef> rows(size_t(batch.num_rows()), literal->value.as_array());
      // Joins one copy of the literal per row into a column as long as tags, which a batch
      // requires. Since the argument is now a column, the function has to compare the lists row by
      // row.
      auto as_column = cl::concat(rows).value();
      auto with_column = cl::RecordBatch::try_new(
                             cl::Schema::make({cl::Field::make("tags", tags->type()),
                                               cl::Field::make("n", as_column->type())}),
                             {tags, as_column})
                             .value();
      auto row_by_row = create_physical_expr(*fn(name, {col("tags"), col("n")}), *with_column.schema());
      ASSERT_TRUE(row_by_row.has_value());
      auto want = (*row_by_row)->evaluate(with_column);
      ASSERT_TRUE(want.has_value());
      // The expected text is computed rather than written down, so this checks only that both ways
      // agree, for both functions and every literal.
      EXPECT_EQ(answer(fn(name, {col("tags"), literal})), render(*want->array)) << name << " " << literal->to_string();
    }
  }
  // Fixed answers guard against both ways being wrong alike. For c and b, the rows [b, b], [null,
  // c, c] and [c] share an item; the empty list does not, and the null list stays null.
  EXPECT_EQ(answer(fn("array_has_any", {col("tags"), str_list({"c", "b"})})), "true,false,null,true,true,false");
  // The repeated d asks for no second d in the row: [a, d] holds every distinct item and is the
  // one true answer.
  EXPECT_EQ(answer(fn("array_has_all", {col("tags"), str_list({"d", "a", "d"})})), "false,false,null,false,false,true");
}

TEST(ExprTree, VisitAndRewrite) {
  // The tree is only walked and rewritten, not compiled, so it does not matter that s is a text
  // column and has no field a.
  auto e = and_(binary(get_field(col("s"), "a"), Operator::Eq, i64(1)), not_(unary(ExprKind::IsNull, col("b"))));
  std::vector<std::string> seen;
  // The value returned by the callback decides whether the walk goes on below the node just seen.
  visit(e, [&](const Expr& x) {
    if (x.kind == ExprKind::Column) seen.push_back(x.name);
    return x.kind != ExprKind::Not;  // do not look below NOT
  });
  // Column b stands below NOT and is not reached. The field name "a" is a literal and not a
  // column, so s is the only name collected.
  EXPECT_EQ(seen, std::vector<std::string>{"s"});

  // Replace every Int64 literal by an Int32 one; the untouched half is shared.
  auto rewritten = transform_up(e, [](const ExprRef& x) -> ExprRef {
    // The type test leaves the text literal "a" alone and lets only Int64 values through to the
    // conversion.
    if (x->kind == ExprKind::Literal && x->value.type() == cl::DataType::int64())
      return lit(ScalarValue::int32(int32_t(*x->value.as_i64())));
    // Returning the same reference marks the node as unchanged, which is what allows a parent
    // without changed operands to be reused.
    return x;
  });
  EXPECT_EQ(rewritten->to_string(), "get_field(s, Utf8(a)) = Int32(1) AND NOT b IS NULL");
  // The rewrite builds new nodes along the changed path and leaves the original tree as it was.
  EXPECT_EQ(e->to_string(), "get_field(s, Utf8(a)) = Int64(1) AND NOT b IS NULL");
  // This compares references, not contents: the NOT half holds no Int64 literal and must be the
  // very same node. The comparison half holds the replaced literal and must be a new one.
  EXPECT_EQ(rewritten->args[1], e->args[1]);
  EXPECT_NE(rewritten->args[0], e->args[0]);
}

// A compiled expression shows its operands as written, before they met at
// one type (a column is shown, not the cast around it).
TEST(Compile, TextsShowTheExpressionAsWritten) {
  auto batch = fixture();
  struct Shown {
    ExprRef expr;
    const char* text;
  };
  // Literals appear without their type, and BETWEEN is shown as the two comparisons it is compiled
  // to. The cast around f is shown because the expression asks for it, whereas the one that brings
  // i to f's type stays hidden.
  const Shown cases[] = {
      {binary(col("i"), Operator::Gt, i64(1)), "i@0 > 1"},
      {binary(col("f"), Operator::Gt, col("i")), "f@3 > i@0"},
      {and_(not_(col("b")), unary(ExprKind::IsNull, col("s"))), "NOT b@2 AND s IS NULL"},
      {cast(negative(col("f")), cl::DataType::utf8()), "CAST((- f@3) AS Utf8)"},
      {between(col("i"), i64(2), i64(3)), "i@0 >= 2 AND i@0 <= 3"},
      {get_field(col("st"), "x"), "get_field(st@4, x)"},
  };
  for (const auto& c : cases) {
    auto p = create_physical_expr(*c.expr, *batch.schema());
    ASSERT_TRUE(p.has_value()) << c.text << ": " << p.error().display();
    EXPECT_EQ((*p)->to_string(), c.text);
  }
  // The kinds shown by their logical text: an IN list, a negated BETWEEN.
  for (const auto& e : {in_list(col("i"), {i64(1), i64(4)}, true), between(col("i"), i64(2), i64(3), true)}) {
    auto p = create_physical_expr(*e, *batch.schema());
    ASSERT_TRUE(p.has_value()) << p.error().display();
    // For these kinds the compiled text equals the logical one, so columns carry no position here.
    EXPECT_EQ((*p)->to_string(), e->to_string());
  }
}

// The IN list's set is made by the first evaluation, which every thread
// may be the one to run.
TEST(Evaluate, OneCompiledExpressionServesManyThreads) {
  auto batch = fixture();
  // By row, i > 1 gives false,null,true,true, the pattern gives false,false,null,true and the list
  // gives false,null,true,true. Row 1 is false because false wins over null in AND, and row 2 is
  // null through the text alone.
  auto pred = and_(and_(binary(col("i"), Operator::Gt, i64(1)), like(col("s"), str("%d"))),
                   in_list(col("i"), {i64(3), i64(4)}));
  auto p = create_physical_expr(*pred, *batch.schema());
  ASSERT_TRUE(p.has_value());
  // Each thread writes only its own slot, and the vector has its full size before any thread
  // starts, so the results need no lock.
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t) {
    // The index is captured by value because the loop changes it while threads run. The rest is
    // captured by reference and stays alive until the threads are joined.
    threads.emplace_back([&, t] {
      std::string last;
      for (int k = 0; k < 200; ++k) {
        auto m = evaluate_predicate(**p, batch);
        // An error is stored as text in place of the mask, so it shows up in the comparison after
        // the threads have ended. Only the last of the 200 rounds is kept.
        last = m.has_value() ? render(**m) : m.error().display();
      }
      results[t] = last;
    });
  }
  // Joining comes before the results are read; without it the slots could still be changing, and
  // destroying a running thread object would end the program.
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, "false,false,null,true");
}

}  // namespace
}  // namespace pv::query
