// Filters and projections over a filter hand their per-batch step to an
// input that takes it, and run it themselves over one that declines: the
// batches and errors are the same on every road.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "batch_text.h"
#include "pv/columnar/columnar.h"
#include "pv/query/batch_step.h"
#include "pv/query/nodes.h"

namespace pv::query {
namespace {

namespace cl = pv::columnar;
using cl::ScalarValue;
using runtime::block_on;
using testing::render;

SchemaRef schema() {
  return cl::Schema::make(
      {cl::Field::make("id", cl::DataType::int64()), cl::Field::make("name", cl::DataType::utf8())});
}

RecordBatch batch(std::vector<int64_t> ids, std::vector<std::string> names) {
  return cl::RecordBatch::try_new(schema(), std::vector<cl::ArrayRef>{cl::Int64Array::from_values(std::move(ids)),
                                                                      cl::StringArray::from_values(names)})
      .value();
}

ExecutionPlanRef table() {
  return MemoryExec::try_new(
             {{batch({1, 2, 3}, {"a", "b", "c"}), batch({4, 5}, {"d", "e"}), batch({6, 7, 8}, {"f", "g", "h"})}},
             schema())
      .value();
}

// Batches of a memory table; when `takes`, it takes steps and runs them
// as its batches come, counting the steps it was handed.
class StepTakingExec final : public ExecutionPlan, public BatchStepSource {
 public:
  StepTakingExec(ExecutionPlanRef inner, bool takes) : inner_(std::move(inner)), takes_(takes) {}
  std::string display_line(DisplayFormat) const override { return "StepTakingExec"; }
  std::string_view name() const override { return "StepTakingExec"; }
  const PlanProperties& properties() const override { return inner_->properties(); }
  std::vector<ExecutionPlanRef> children() const override { return {}; }
  QResult<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef>) const override {
    return shared_from_this();
  }
  QResult<SendableRecordBatchStream> execute(size_t partition, TaskContextRef context) const override {
    return inner_->execute(partition, std::move(context));
  }
  QResult<Statistics> statistics() const override { return inner_->statistics(); }
  QResult<std::optional<SendableRecordBatchStream>> execute_with_step(size_t partition, TaskContextRef context,
                                                                      BatchStepRef step,
                                                                      SchemaRef schema) const override {
    if (!takes_) return std::optional<SendableRecordBatchStream>();
    ++*handed_;
    return std::optional<SendableRecordBatchStream>(
        PV_TRY(execute_with_batch_step(inner_, partition, std::move(context), std::move(step), std::move(schema))));
  }
  int handed() const { return handed_->load(); }

 private:
  ExecutionPlanRef inner_;
  bool takes_;
  std::shared_ptr<std::atomic<int>> handed_ = std::make_shared<std::atomic<int>>(0);
};

PhysicalExprRef physical(const ExprRef& e, const cl::Schema& s) { return create_physical_expr(*e, s).value(); }

// Every item of one execution: "ok <rows>" or "error <text>".
std::vector<std::string> items(const ExecutionPlanRef& plan) {
  std::vector<std::string> out;
  auto stream = plan->execute(0, TaskContext::from_session(SessionContext(SessionConfig{8192, 1})));
  EXPECT_TRUE(stream.has_value());
  if (!stream.has_value()) return out;
  auto s = std::move(stream).value();
  for (;;) {
    auto item = block_on(s->next());
    if (!item) break;
    if (item->has_value()) {
      EXPECT_EQ(item->value().schema()->to_string(), plan->schema()->to_string());
      // A batch of no column shows how many rows it stands for.
      const auto& b = item->value();
      out.push_back("ok " + (b.num_columns() == 0 ? std::to_string(b.num_rows()) + " rows" : render({b})));
    } else {
      out.push_back("error " + item->error().display());
    }
  }
  return out;
}

TEST(BatchStep, FilterAndProjectionGiveTheSameItemsOnEveryRoad) {
  // 12 / (id - 4) <> 0 holds for every id but 4, which divides by zero: the
  // middle batch fails and the stream goes on with the last one.
  auto divides = binary(binary(lit(ScalarValue::int64(12)), Operator::Divide,
                               binary(col("id"), Operator::Minus, lit(ScalarValue::int64(4)))),
                        Operator::NotEq, lit(ScalarValue::int64(0)));
  // Rows above 4 are true, the others unknown (a comparison with null).
  auto above_or_unknown = binary(binary(col("id"), Operator::Gt, lit(ScalarValue::int64(4))), Operator::Or,
                                 binary(col("id"), Operator::Eq, lit(ScalarValue::int64(std::nullopt))));
  enum class Project { None, Name, NoColumn };
  struct Case {
    const char* what;
    ExprRef predicate;
    Project project;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"filter", binary(col("id"), Operator::Gt, lit(ScalarValue::int64(4))), Project::None,
       {"ok 5:e", "ok 6:f 7:g 8:h"}},
      {"projection over a filter",
       binary(col("id"), Operator::Gt, lit(ScalarValue::int64(4))),
       Project::Name,
       {"ok e", "ok f g h"}},
      {"a filter dropping every row", binary(col("id"), Operator::Gt, lit(ScalarValue::int64(40))), Project::Name, {}},
      // Unknown rows do not pass: only the true ones are counted.
      {"no column kept over a filter", above_or_unknown, Project::NoColumn, {"ok 1 rows", "ok 3 rows"}},
      {"no column kept over a filter dropping every row", binary(col("id"), Operator::Gt, lit(ScalarValue::int64(40))),
       Project::NoColumn, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<std::string>> roads;
    std::vector<int> handed;
    for (int road = 0; road < 3; ++road) {
      // Road 0: an input taking the step; 1: one declining it; 2: a plain
      // memory table.
      ExecutionPlanRef input = table();
      std::shared_ptr<const StepTakingExec> taking;
      if (road < 2) input = taking = std::make_shared<const StepTakingExec>(input, road == 0);
      ExecutionPlanRef plan = FilterExec::try_new(physical(c.predicate, *schema()), input).value();
      if (c.project == Project::Name)
        plan = ProjectionExec::try_new({{physical(col("name"), *schema()), "name"}}, plan).value();
      if (c.project == Project::NoColumn) plan = ProjectionExec::try_new({}, plan).value();
      roads.push_back(items(plan));
      handed.push_back(taking ? taking->handed() : 0);
    }
    EXPECT_EQ(roads[0], c.want) << c.what;
    EXPECT_EQ(roads[1], roads[0]) << c.what;
    EXPECT_EQ(roads[2], roads[0]) << c.what;
    EXPECT_EQ(handed, (std::vector<int>{1, 0, 0})) << c.what;
  }
  // An error of the step in one batch is that batch's item; the batches
  // after it still come, on every road.
  std::vector<std::vector<std::string>> roads;
  for (int road = 0; road < 3; ++road) {
    ExecutionPlanRef input = table();
    if (road < 2) input = std::make_shared<const StepTakingExec>(input, road == 0);
    ExecutionPlanRef plan = FilterExec::try_new(physical(divides, *schema()), input).value();
    plan = ProjectionExec::try_new({{physical(col("id"), *schema()), "id"}}, plan).value();
    roads.push_back(items(plan));
  }
  ASSERT_EQ(roads[0].size(), 3u);
  EXPECT_EQ(roads[0][0], "ok 1 2 3");
  EXPECT_EQ(roads[0][1].rfind("error ", 0), 0u) << roads[0][1];
  EXPECT_EQ(roads[0][2], "ok 6 7 8");
  EXPECT_EQ(roads[1], roads[0]);
  EXPECT_EQ(roads[2], roads[0]);
}

}  // namespace
}  // namespace pv::query
