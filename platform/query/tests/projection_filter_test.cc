/*
 * Runs column projections over a filter on a small in-memory table and compares the output with
 * hand-written rows and with the same projections over rows filtered beforehand. table() supplies
 * the input plan, physical() binds logical expressions to a schema, and run() reads partition 0 of
 * a plan to its end. The last test only builds projections, one after another over inputs with
 * slightly differing schemas, and checks each reported schema before going on. The order of its
 * steps matters, because a schema carried over from an earlier projection would show as a mismatch
 * in a later one.
 */
#include <gtest/gtest.h>

#include <string>

#include "batch_text.h"
#include "pv/columnar/columnar.h"
#include "pv/query/nodes.h"
#include "pv/query/one_shot.h"

namespace pv::query {
namespace {

namespace cl = pv::columnar;
using cl::ScalarValue;
using runtime::block_on;
using testing::render;

SchemaRef schema() {
  return cl::Schema::make({cl::Field::make("id", cl::DataType::int64()), cl::Field::make("name", cl::DataType::utf8()),
                           cl::Field::make("score", cl::DataType::float64())});
}

// The columns stand in the order of schema(). Ids come as plain integers and so hold no nulls,
// while std::nullopt in names or scores makes a null.
RecordBatch batch(std::vector<int64_t> ids, std::vector<std::optional<std::string>> names,
                  std::vector<std::optional<double>> scores) {
  return cl::RecordBatch::try_new(
             schema(), std::vector<cl::ArrayRef>{cl::Int64Array::from_values(std::move(ids)),
                                                 cl::StringArray::from(names), cl::Float64Array::from(scores)})
      .value();
}

// One partition of three batches; the middle one has no row with a score
// above 2.5, so the filter drops it whole.
ExecutionPlanRef table() {
  // The outer braces list partitions, the inner ones batches. Under score > 2.5 the first batch
  // keeps ids 2 and 3, the second none (null and 1.0), the third 6 and 8, which gives "2 3 | 6 8".
  return MemoryExec::try_new(
             {{batch({1, 2, 3}, {"a", "b", std::nullopt}, {0.5, 3.0, 9.0}),
               batch({4, 5}, {"d", "e"}, {std::nullopt, 1.0}), batch({6, 7, 8}, {"f", "g", "h"}, {4.0, 2.0, 7.0})}},
             schema())
      .value();
}

PhysicalExprRef physical(const ExprRef& e, const cl::Schema& s) { return create_physical_expr(*e, s).value(); }

std::vector<RecordBatch> run(const ExecutionPlanRef& plan) {
  auto stream = plan->execute(0, TaskContext::from_session(SessionContext(SessionConfig{8192, 1})));
  EXPECT_TRUE(stream.has_value());
  // EXPECT only records a failure and lets the function go on, so a plan that cannot start has to
  // return here before its stream is touched. ASSERT would not compile in a function that returns
  // a value.
  if (!stream.has_value()) return {};
  auto out = block_on(collect(std::move(stream.value())));
  EXPECT_TRUE(out.has_value()) << out.error().display();
  return out.has_value() ? std::move(out).value() : std::vector<RecordBatch>{};
}

// A projection over a filter gives the rows, batches and schema the same
// projection gives over the filter's rows already collected.
TEST(ProjectionOverFilter, EqualsTheProjectionOfTheFilteredRows) {
  struct Case {
    const char* what;
    std::vector<std::pair<ExprRef, std::string>> exprs;
    // A colon joins the columns of a row, a space the rows and a bar the batches, so the text also
    // fixes where batches end.
    std::string rows;
  };
  const std::vector<Case> cases = {
      {"one column", {{col("id"), "id"}}, "2 3 | 6 8"},
      {"reordered", {{col("score"), "score"}, {col("name"), "name"}}, "3.0:b 9.0:null | 4.0:f 7.0:h"},
      {"the same column twice, renamed", {{col("id"), "id"}, {col("id"), "key"}}, "2:2 3:3 | 6:6 8:8"},
      {"every column",
       {{col("id"), "id"}, {col("name"), "name"}, {col("score"), "score"}},
       "2:b:3.0 3:null:9.0 | 6:f:4.0 8:h:7.0"},
      {"with an expression",
       {{col("name"), "name"}, {binary(col("id"), Operator::Multiply, lit(ScalarValue::int64(10))), "x"}},
       "b:20 null:30 | f:60 h:80"},
  };
  auto scan = table();
  // A null score makes the comparison null rather than true, and the filter drops such a row: id 4
  // appears in no expected text.
  auto predicate = physical(binary(col("score"), Operator::Gt, lit(ScalarValue::float64(2.5))), *scan->schema());
  ExecutionPlanRef filter = FilterExec::try_new(predicate, scan).value();
  // The filter runs once by itself and its batches become a table, so the reference projection
  // never sits on a filter node.
  auto filtered = run(filter);
  ExecutionPlanRef collected = MemoryExec::try_new({filtered}, scan->schema()).value();
  for (const auto& c : cases) {
    std::vector<ProjectionExec::NamedExpr> exprs;
    // Both projections share the same compiled expressions, so a difference in the results can
    // only come from the input below them.
    for (const auto& [e, name] : c.exprs) exprs.push_back({physical(e, *scan->schema()), name});
    auto over_filter = ProjectionExec::try_new(exprs, filter).value();
    auto over_rows = ProjectionExec::try_new(exprs, collected).value();
    auto got = run(over_filter);
    auto want = run(over_rows);
    EXPECT_EQ(render(got), c.rows) << c.what;
    EXPECT_EQ(render(got), render(want)) << c.what;
    ASSERT_EQ(got.size(), want.size()) << c.what;
    // Batches must carry the names given by the projection, such as "key" or "x", not those of the
    // input columns.
    for (const auto& b : got) EXPECT_EQ(b.schema()->to_string(), over_filter->schema()->to_string()) << c.what;
  }
}

TEST(ProjectionOverFilter, NoRowPassingGivesNoBatch) {
  auto scan = table();
  auto predicate = physical(binary(col("score"), Operator::Gt, lit(ScalarValue::float64(100.0))), *scan->schema());
  ExecutionPlanRef filter = FilterExec::try_new(predicate, scan).value();
  auto ids = ProjectionExec::try_new({{physical(col("id"), *scan->schema()), "id"}}, filter).value();
  // run() also returns nothing when the plan fails, but it has then recorded a failure already, so
  // an error cannot pass for an empty result.
  EXPECT_TRUE(run(ids).empty());
}

// Projections made one after the other, over the same input, an equal one
// or one whose fields or schema differ in nullability or metadata, each get
// the schema of their own names, types, nullability and metadata.
TEST(Projection, EachProjectionGetsTheSchemaOfItsOwnExpressionsAndInput) {
  // These inputs have no partitions: the projections are built and never executed, so only the
  // schemas count.
  auto plain = MemoryExec::try_new({}, schema()).value();
  auto strict = MemoryExec::try_new(
                    {}, cl::Schema::make({cl::Field::make("id", cl::DataType::int64(), false),
                                          cl::Field::make("name", cl::DataType::utf8(), true, {{"origin", "import"}})}))
                    .value();
  // The same fields under a schema of its own, and with schema metadata.
  auto plain_again = MemoryExec::try_new({}, cl::Schema::make(schema()->fields())).value();
  auto tagged = MemoryExec::try_new({}, cl::Schema::make(schema()->fields(), {{"source", "feed"}})).value();
  // Compiled once against schema() and used over strict too, where id and name stand at the same
  // positions.
  auto id = physical(col("id"), *schema());
  auto name = physical(col("name"), *schema());
  struct Step {
    ExecutionPlanRef input;
    std::vector<ProjectionExec::NamedExpr> exprs;
    std::string fields;
  };
  // The step over plain with id and name returns after strict and after renamed columns, and
  // plain_again returns after tagged. The fifth step gives the name column the name "id", so its
  // type must follow the expression and be Utf8.
  const std::vector<Step> steps = {
      {plain, {{id, "id"}, {name, "name"}}, "id: Int64 null, name: Utf8 null"},
      {plain, {{id, "id"}, {name, "name"}}, "id: Int64 null, name: Utf8 null"},
      {plain, {{id, "id"}, {name, "label"}}, "id: Int64 null, label: Utf8 null"},
      {strict, {{id, "id"}, {name, "label"}}, "id: Int64, label: Utf8 null {origin: import}"},
      {plain, {{name, "id"}, {id, "label"}}, "id: Utf8 null, label: Int64 null"},
      {strict, {{id, "id"}, {name, "name"}}, "id: Int64, name: Utf8 null {origin: import}"},
      {plain, {{id, "id"}, {name, "name"}}, "id: Int64 null, name: Utf8 null"},
      {plain_again, {{id, "id"}, {name, "name"}}, "id: Int64 null, name: Utf8 null"},
      {tagged, {{id, "id"}, {name, "name"}}, "id: Int64 null, name: Utf8 null | source: feed"},
      {plain_again, {{id, "id"}, {name, "name"}}, "id: Int64 null, name: Utf8 null"},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    auto p = ProjectionExec::try_new(steps[i].exprs, steps[i].input);
    ASSERT_TRUE(p.has_value()) << p.error().display();
    const auto out_schema = p.value()->schema();
    const auto& out = *out_schema;
    std::string fields;
    for (const auto& f : out.fields()) {
      if (!fields.empty()) fields += ", ";
      fields += f->name() + ": " + f->type().to_string() + (f->nullable() ? " null" : "");
      for (const auto& [k, v] : f->metadata()) fields += " {" + k + ": " + v + "}";
    }
    for (const auto& [k, v] : out.metadata()) fields += " | " + k + ": " + v;
    EXPECT_EQ(fields, steps[i].fields) << "step " << i;
  }
  // A missing expression is still refused after a projection was made.
  auto missing = ProjectionExec::try_new({{id, "id"}, {nullptr, "name"}}, plain);
  // The same input and column names succeeded in the first step, so the check for a null
  // expression must not be skipped on account of an earlier success.
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Internal error: a projection has no expression for column name");
}

}  // namespace
}  // namespace pv::query
