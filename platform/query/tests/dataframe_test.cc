/*
 * Runs small dataframe queries over a six-row staff table and compares plans, schemas, rows and
 * error messages as plain text. A query is built from a frame on a fresh session, then either
 * displayed as a logical, optimized or physical plan, or collected and rendered. The builder calls
 * return results, so a mistaken column or predicate shows up when the frame is built, while memory
 * and stream errors show up on collection. Expected rows depend on the fixed staff data, including
 * its nulls and its split into two batches.
 */
#include <gtest/gtest.h>

#include <string>

#include "batch_text.h"
#include "pv/columnar/columnar.h"
#include "pv/query/dataframe.h"

namespace pv::query {
namespace {

namespace cl = pv::columnar;
using cl::ScalarValue;
using runtime::block_on;
using testing::render;

// The column order matters beyond this function: physical plans show it as id@0, name@1, dept@2
// and score@3, and the rendered rows follow it.
SchemaRef staff_schema() {
  return cl::Schema::make({cl::Field::make("id", cl::DataType::int64()), cl::Field::make("name", cl::DataType::utf8()),
                           cl::Field::make("dept", cl::DataType::utf8()),
                           cl::Field::make("score", cl::DataType::float64())});
}

// Takes one vector per column, in the order of staff_schema(), and all four need the same length
// to form a batch. The ids cannot be null; the other columns use nullopt for null.
RecordBatch staff(std::vector<int64_t> id, std::vector<std::optional<std::string>> name,
                  std::vector<std::optional<std::string>> dept, std::vector<std::optional<double>> score) {
  return RecordBatch::try_new(
             staff_schema(),
             std::vector<cl::ArrayRef>{cl::Int64Array::from_values(std::move(id)), cl::StringArray::from(name),
                                       cl::StringArray::from(dept), cl::Float64Array::from(score)})
      .value();
}

//   id  name  dept  score
//   1   ana   eng   3.5
//   2   bob   ops   null
//   3   cyd   eng   9.0
//   ---- (second batch)
//   4   dan   null  1.0
//   5   eve   ops   7.5
//   6   fay   eng   4.0
std::vector<RecordBatch> staff_batches() {
  // Two batches rather than one, so that plans show partition_sizes=[2] and the tests can tell
  // whether batch borders survive a query.
  return {staff({1, 2, 3}, {"ana", "bob", "cyd"}, {"eng", "ops", "eng"}, {3.5, std::nullopt, 9.0}),
          staff({4, 5, 6}, {"dan", "eve", "fay"}, {std::nullopt, "ops", "eng"}, {1.0, 7.5, 4.0})};
}

// Each call makes its own runtime environment, so a test that passes a small memory pool does not
// affect the others. The default batch size of 8192 is the number that CoalesceBatchesExec shows
// in the expected plans.
SessionContext session(size_t batch_size = 8192, std::shared_ptr<MemoryPool> pool = unbounded_memory_pool()) {
  auto env = std::make_shared<RuntimeEnv>();
  env->memory_pool = std::move(pool);
  return SessionContext(SessionConfig{batch_size, 1}, env);
}

// No table name is given here; the expected plans and names show that such a frame is called "t",
// as in t.id.
DataFrame staff_frame(SessionContext s = session()) {
  return DataFrame::read_batches(std::move(s), staff_schema(), staff_batches()).value();
}

ExprRef i64(int64_t v) { return lit(ScalarValue::int64(v)); }

// A failed collection becomes text starting with "ERROR: ", so one string comparison covers both
// rows and failures, and a test expecting rows prints the error when it fails.
std::string collect_text(const DataFrame& df) {
  auto out = block_on(df.collect());
  if (!out.has_value()) return "ERROR: " + out.error().display();
  return render(*out);
}

// filter → sort by score → limit → projection
DataFrame top_scores() {
  // The filter leaves ids 2 to 6. By descending score with nulls last they are 3 (9.0), 5 (7.5), 6
  // (4.0), 4 (1.0) and 2 (null); skipping one and taking two gives 5 and 6. The literal true in
  // the predicate is there for the optimiser to remove.
  auto df = staff_frame()
                .filter(and_(binary(col("id"), Operator::Gt, i64(1)), lit(ScalarValue::boolean(true))))
                .value()
                .sort({SortExpr{col("score"), false, false}})
                .value()
                .limit(1, 2)
                .value();
  // The columns id and name pass through under their own names and keep the qualifier t, while the
  // computed column has only its new name.
  return df
      .select_named(
          {{col("id"), "id"}, {col("name"), "name"}, {binary(col("score"), Operator::Multiply, i64(2)), "double"}})
      .value();
}

TEST(DataFrame, FilterSortLimitProjection) {
  const auto df = top_scores();
  EXPECT_EQ(collect_text(df), "5:eve:15.0 6:fay:8.0");
  const auto& schema = df.schema();
  ASSERT_EQ(schema.num_fields(), 3u);
  EXPECT_EQ(schema.field(0).qualified_name(), "t.id");
  EXPECT_EQ(schema.field(2).qualified_name(), "double");
  EXPECT_EQ(schema.field(2).field->type(), cl::DataType::float64());
}

TEST(DataFrame, PlansDisplayAsIndentedTrees) {
  const auto df = top_scores();
  // The logical plan is shown as it was built, with the redundant true still in the filter and no
  // fetch on the sort.
  EXPECT_EQ(df.logical_plan()->display_indent(),
            "Projection: id, name, score * Int64(2) AS double\n"
            "  Limit: skip=1, fetch=2\n"
            "    Sort: score DESC NULLS LAST\n"
            "      Filter: id > Int64(1) AND Boolean(true)\n"
            "        TableScan: t\n");
  // The optimisation simplifies the filter and gives the sort the limit's rows.
  EXPECT_EQ(df.into_optimized_plan().value()->display_indent(),
            "Projection: id, name, score * Int64(2) AS double\n"
            "  Limit: skip=1, fetch=2\n"
            "    Sort: score DESC NULLS LAST, fetch=3\n"
            "      Filter: id > Int64(1)\n"
            "        TableScan: t\n");
  // The physical sort needs only the top 3 rows, the limit's skip of 1 plus its fetch of 2. Column
  // references now carry their position in the input, and a batch coalescing step sits above the
  // filter.
  EXPECT_EQ(display_plan(*df.create_physical_plan().value()),
            "ProjectionExec: expr=[id@0, name@1, score@3 * 2 as double]\n"
            "  GlobalLimitExec: skip=1, fetch=2\n"
            "    SortExec: TopK(fetch=3), expr=[score@3 DESC NULLS LAST]\n"
            "      CoalesceBatchesExec: target_batch_size=8192\n"
            "        FilterExec: id@0 > 1\n"
            "          MemoryExec: partitions=1, partition_sizes=[2]\n");
}

TEST(DataFrame, OptimisationStep) {
  const auto df = staff_frame();
  // With no flags given, the sort is ascending with nulls last, as the expected plans below show.
  auto by_score = [&](const DataFrame& d) { return d.sort({SortExpr{col("score")}}).value(); };
  struct Case {
    std::string label;
    DataFrame frame;
    std::string plan;
  } cases[] = {
      {"a filter that is always true goes", df.filter(lit(ScalarValue::boolean(true))).value(), "TableScan: t\n"},
      {"constants fold in projections and filters",
       df.filter(binary(col("id"), Operator::Lt, binary(i64(2), Operator::Plus, i64(3))))
           .value()
           .select_named({{binary(i64(6), Operator::Multiply, i64(7)), "answer"}})
           .value(),
       "Projection: Int64(42) AS answer\n  Filter: id < Int64(5)\n    TableScan: t\n"},
      {"a limit without fetch leaves the sort whole", by_score(df).limit(2, std::nullopt).value(),
       "Limit: skip=2, fetch=None\n  Sort: score ASC NULLS LAST\n    TableScan: t\n"},
      {"a smaller fetch of the sort stays", by_score(df).limit(0, 1).value().limit(0, 4).value(),
       "Limit: skip=0, fetch=4\n  Limit: skip=0, fetch=1\n    Sort: score ASC NULLS LAST, fetch=1\n      TableScan: "
       "t\n"},
  };
  // Only the optimized plan text is compared in this loop; two of the cases are also run below,
  // picked by their position, so reordering the array would break those checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.frame.into_optimized_plan().value()->display_indent(), c.plan);
  }
  // Ids 1 to 4 pass id < 5, so the folded constant appears four times, once for each row.
  EXPECT_EQ(collect_text(cases[1].frame), "42 42 42 42");
  // Ascending scores order the ids 4, 1, 6, 5, 3, 2, with the null last; skipping two leaves 6, 5,
  // 3 and 2.
  EXPECT_EQ(collect_text(cases[2].frame), "6:fay:eng:4.0 5:eve:ops:7.5 3:cyd:eng:9.0 2:bob:ops:null");
}

TEST(DataFrame, Aggregates) {
  auto by_dept =
      staff_frame().aggregate({col("dept")}, {count_star(), max(col("score")).as("best"), min(col("name"))}).value();
  // The null department forms a group of its own and sorts first here. In ops, bob's null score is
  // ignored by max, which gives eve's 7.5, but his row still counts towards count(*).
  EXPECT_EQ(collect_text(by_dept.sort({SortExpr{col("dept"), true, true}}).value()),
            "null:1:1.0:dan eng:3:9.0:ana ops:2:7.5:bob");
  // The aggregate's columns are addressable by their names.
  auto big = by_dept.filter(binary(col("count(*)"), Operator::Gt, i64(1))).value().select_columns({"dept", "best"});
  ASSERT_TRUE(big.has_value()) << big.error().display();
  // The null group has one row and is dropped by the filter. There is no sort here, so the text
  // also relies on eng coming before ops, the order in which they first appear in the data.
  EXPECT_EQ(collect_text(*big), "eng:9.0 ops:7.5");
  EXPECT_EQ(display_plan(*by_dept.create_physical_plan().value()),
            "AggregateExec: mode=Single, gby=[dept@2 as dept], aggr=[count(*), max(score@3) as best, min(name@1) as "
            "min(name)]\n"
            "  MemoryExec: partitions=1, partition_sizes=[2]\n");

  // Without group columns the whole table is one group. count(score) skips bob's null and gives 5
  // of the 6 rows.
  auto global = staff_frame().aggregate({}, {count(col("score")), max(col("id"))}).value();
  EXPECT_EQ(collect_text(global), "5:6");
  EXPECT_EQ(global.schema().field(0).name(), "count(score)");

  // No id exceeds 100, yet an aggregate without groups still returns one row: a count of 0 and a
  // null maximum.
  auto none = staff_frame().filter(binary(col("id"), Operator::Gt, i64(100))).value();
  EXPECT_EQ(collect_text(none.aggregate({}, {count_star(), max(col("score"))}).value()), "0:null");

  // The dataframe's session pool holds the group table.
  auto tight = staff_frame(session(8192, fair_spill_pool(64))).aggregate({col("name")}, {count_star()}).value();
  // The plan builds without trouble; the pool limit of 64 is hit only when the groups are
  // collected, so the error arrives through collect_text.
  EXPECT_NE(collect_text(tight).find("Resources exhausted"), std::string::npos);
}

TEST(DataFrame, ColumnLookupErrors) {
  const auto df = staff_frame();
  const std::string valid = "Valid fields are t.id, t.name, t.dept, t.score.";
  // The expression is copied so that its qualifier can be set.
  auto qualified = std::make_shared<Expr>(*col("id"));
  qualified->qualifier = "u";
  // Two output columns named id: one from t, one without a qualifier.
  auto twice = df.select_named({{col("id"), "id"}, {col("name"), "id"}}).value();
  // Each result comes straight from the call that builds the frame, so these errors must be
  // reported before anything is executed.
  struct Case {
    std::string label;
    QResult<DataFrame> result;
    std::string error;
  } cases[] = {
      {"unknown column in a filter", df.filter(binary(col("nope"), Operator::Gt, i64(1))),
       "Schema error: No field named nope. " + valid},
      {"unknown qualifier", df.select({qualified}), "Schema error: No field named u.id. " + valid},
      {"unknown group column", df.aggregate({col("team")}, {count_star()}),
       "Schema error: No field named team. " + valid},
      {"unknown sort column", df.sort({SortExpr{col("rank")}}), "Schema error: No field named rank. " + valid},
      {"ambiguous unqualified column", twice.select({col("id")}),
       "Schema error: Ambiguous reference to unqualified field id"},
      {"predicate not boolean", df.filter(col("score")),
       "Error during planning: Filter predicate must return BOOLEAN values, got Float64"},
      {"duplicate output names", df.select_named({{col("id"), "x"}, {col("name"), "x"}}),
       "Error during planning: Projections require unique names, x appears twice"},
      {"aggregate of two arguments", df.aggregate({}, {AggregateCall{count_star().fun, {col("id"), col("name")}, {}}}),
       "Error during planning: count takes 0 to 1 arguments, got 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Stops at a case that succeeded, since reading error() needs a failed result.
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().display(), c.error);
  }
  EXPECT_EQ(df.schema().index_of_column_by_name("score").value(), 3u);
  EXPECT_EQ(df.schema().field_with_unqualified_name("dept").value()->qualifier, "t");
  // Names are matched with their case: "Score" does not find score.
  EXPECT_EQ(df.schema().index_of_column_by_name("Score").error().display(),
            "Schema error: No field named Score. " + valid);
  // A qualified reference picks the qualified one of two same-named columns.
  auto t_id = std::make_shared<Expr>(*col("id"));
  t_id->qualifier = "t";
  // The second column called id holds names, so a wrong pick would give "ana bob" instead of "1
  // 2".
  EXPECT_EQ(collect_text(twice.select({t_id}).value().limit(0, 2).value()), "1 2");
}

TEST(DataFrame, WithColumnReplacesOrAppends) {
  auto df = staff_frame()
                .with_column("score", binary(col("score"), Operator::Multiply, lit(ScalarValue::float64(10))))
                .value()
                .with_column("next", binary(col("id"), Operator::Plus, i64(1)))
                .value()
                .limit(0, 2)
                .value();
  std::vector<std::string> names;
  for (const auto& f : df.schema().fields()) names.push_back(f.qualified_name());
  // The replaced score keeps its place but loses the qualifier t, being a computed column now;
  // next is added at the end.
  EXPECT_EQ(names, (std::vector<std::string>{"t.id", "t.name", "t.dept", "score", "next"}));
  // For ana, 3.5 * 10 is 35.0 and 1 + 1 is 2. Bob's null score stays null through the
  // multiplication.
  EXPECT_EQ(collect_text(df), "1:ana:eng:35.0:2 2:bob:ops:null:3");
}

TEST(DataFrame, StreamSourceRunsOnce) {
  auto df = DataFrame::read_stream(session(), memory_stream(staff_schema(), staff_batches()))
                .value()
                .filter(binary(col("score"), Operator::Gt, lit(ScalarValue::float64(2))))
                .value()
                .select_columns({"name"})
                .value();
  // Making a physical plan does not use up the stream: the first collection after it still gets
  // its rows.
  EXPECT_EQ(display_plan(*df.create_physical_plan().value()),
            "ProjectionExec: expr=[name@1]\n"
            "  CoalesceBatchesExec: target_batch_size=8192\n"
            "    FilterExec: score@3 > 2.0\n"
            "      OneShotStream: columns=[id,name,dept,score]\n");
  // The filter's partial batches are joined up again.
  EXPECT_EQ(collect_text(df), "ana cyd eve fay");
  // The first collection consumed the source, so the same frame cannot run again and reports an
  // error instead of an empty result.
  EXPECT_EQ(collect_text(df), "ERROR: Execution error: OneShotExec has already been executed");
}

TEST(DataFrame, PartitionedTableRunsAsOneStream) {
  auto parts = staff_batches();
  // The outer list holds partitions and the inner ones their batches: two partitions of one batch
  // each.
  auto table = MemTable::try_new(staff_schema(), {{parts[0]}, {parts[1]}}).value();
  auto df = DataFrame::read_table(session(), table, "staff").value().select_columns({"id"}).value();
  auto plan = df.create_physical_plan().value();
  EXPECT_EQ(plan->output_partition_count(), 1u);
  // Both partitions arrive through the single output in table order, and their batches are not
  // joined.
  EXPECT_EQ(collect_text(df), "1 2 3 | 4 5 6");
  // Skip and fetch count across the batch border: ids 1 and 2 are skipped, 3 ends the first batch
  // and 4 begins the second.
  EXPECT_EQ(collect_text(df.limit(2, 2).value()), "3 | 4");
  EXPECT_EQ(df.schema().field(0).qualified_name(), "staff.id");

  auto bad = MemTable::try_new(staff_schema(),
                               {{RecordBatch::try_new(cl::Schema::make({cl::Field::make("id", cl::DataType::int32())}),
                                                      {cl::Int32Array::from_values({1})})
                                     .value()}});
  // A batch whose schema differs from the table's is refused when the table is made, not when it
  // is scanned.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), QueryErrorKind::Schema);
}

}  // namespace
}  // namespace pv::query
