#include <gtest/gtest.h>

#include "pv/columnar/builder.h"
#include "pv/query/nodes.h"
#include "pv/query/one_shot.h"
#include "pv/query/stream.h"
#include "test_support.h"
#include "vexildb/table.h"

namespace vexildb::table {
namespace {

namespace col = pv::columnar;
namespace q = pv::query;
using testing::run;

col::FieldRef vec(const char* name, col::DataType item, int dim) {
  return col::Field::make(name, col::DataType::fixed_size_list_of(item, dim));
}

TEST(InferVectorColumn, CandidatesByTypeAndDimension) {
  col::Schema one({col::Field::make("id", col::DataType::int64()), vec("v", col::DataType::float32(), 4)});
  EXPECT_EQ(infer_vector_column(one, 4).value(), "v");
  EXPECT_EQ(infer_vector_column(one, std::nullopt).value(), "v");

  col::Schema two({vec("a", col::DataType::float32(), 4), vec("b", col::DataType::float16(), 4),
                   vec("c", col::DataType::float32(), 8), vec("ints", col::DataType::int32(), 4)});
  auto many = infer_vector_column(two, 4);
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().display(),
            "Schema Error: More than one vector columns found, please specify which column to create index or "
            "query: [\"a\", \"b\"]");
  EXPECT_EQ(infer_vector_column(two, 8).value(), "c");
  auto none = infer_vector_column(two, 3);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(),
            "Invalid input, No vector column found to match with the query vector dimension: 3");
  auto bytes = infer_vector_column(col::Schema({vec("u", col::DataType::uint8(), 16)}), 16);
  EXPECT_EQ(bytes.value(), "u");
  auto empty = infer_vector_column(col::Schema(col::Fields{}), std::nullopt);
  EXPECT_EQ(empty.error().display(),
            "Invalid input, No vector column found to match with the query vector dimension: 0");
}

q::ExecutionPlanRef rows(std::vector<int64_t> ids, std::vector<float> distances) {
  auto schema = col::Schema::make(
      {col::Field::make("id", col::DataType::int64()), col::Field::make("_distance", col::DataType::float32())});
  col::Int64Builder ib;
  for (auto v : ids) ib.append_value(v);
  col::Float32Builder db;
  for (auto v : distances) db.append_value(v);
  col::ArrayRef a = ib.finish(), d = db.finish();
  auto batch = col::RecordBatch::try_new(schema, {a, d}).value();
  return q::MemoryExec::try_new({{batch}}, schema).value();
}

TEST(MultiVectorPlan, LeadsWithQueryIndex) {
  auto empty = multi_vector_plan({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display(), "Invalid input, No plans provided");

  auto plan = multi_vector_plan({rows({7, 8}, {0.5f, 1.5f}), rows({9}, {0.25f})});
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  EXPECT_EQ(plan.value()->properties().partitioning.partition_count(), 1u);
  auto schema = plan.value()->schema();
  ASSERT_EQ(schema->num_fields(), 3u);
  EXPECT_EQ(schema->field(0).name(), "query_index");
  EXPECT_EQ(schema->field(0).type().id(), col::TypeId::Int32);
  auto batches = run(collect_plan(plan.value()));
  ASSERT_TRUE(batches.has_value()) << batches.error().display();
  std::vector<std::pair<int32_t, int64_t>> seen;
  for (const auto& b : *batches) {
    const auto& qi = static_cast<const col::Int32Array&>(*b.column(0));
    const auto& id = static_cast<const col::Int64Array&>(*b.column(1));
    for (int64_t i = 0; i < b.num_rows(); ++i) seen.emplace_back(qi.value(i), id.value(i));
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<int32_t, int64_t>>{{0, 7}, {0, 8}, {1, 9}}));
}

// Labelling goes on from the position it is given, one plan after another,
// and each plan keeps only the columns it is given after its label.
TEST(MultiVectorPlan, LabelsFromTheRunningPosition) {
  auto first = rows({7, 8}, {0.5f, 1.5f});
  std::vector<q::ProjectionExec::NamedExpr> columns{{q::column_at(*first->schema(), 0).value(), "id"}};
  auto labelled = add_query_index_column({first, rows({9}, {0.25f})}, columns, 2);
  ASSERT_TRUE(labelled.has_value()) << labelled.error().display();
  ASSERT_EQ(labelled->size(), 2u);
  std::vector<std::vector<std::pair<int32_t, int64_t>>> seen;
  for (const auto& plan : *labelled) {
    auto schema = plan->schema();
    ASSERT_EQ(schema->num_fields(), 2u);
    EXPECT_EQ(schema->field(0).name(), "query_index");
    EXPECT_EQ(schema->field(1).name(), "id");
    auto batches = run(collect_plan(plan));
    ASSERT_TRUE(batches.has_value()) << batches.error().display();
    auto& out = seen.emplace_back();
    for (const auto& b : *batches) {
      const auto& qi = static_cast<const col::Int32Array&>(*b.column(0));
      const auto& id = static_cast<const col::Int64Array&>(*b.column(1));
      for (int64_t i = 0; i < b.num_rows(); ++i) out.emplace_back(qi.value(i), id.value(i));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::vector<std::pair<int32_t, int64_t>>>{{{2, 7}, {2, 8}}, {{3, 9}}}));
}

// Each column of the joined plan is the input column at its own position,
// also where two input columns share a name.
TEST(MultiVectorPlan, ColumnsKeepTheirPositions) {
  auto schema = col::Schema::make(
      {col::Field::make("x", col::DataType::int64()), col::Field::make("x", col::DataType::float32())});
  col::Int64Builder ib;
  ib.append_value(3);
  col::Float32Builder fb;
  fb.append_value(0.5f);
  col::ArrayRef a = ib.finish(), f = fb.finish();
  auto batch = col::RecordBatch::try_new(schema, {a, f}).value();
  auto plan = multi_vector_plan({q::MemoryExec::try_new({{batch}}, schema).value()});
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  auto out = plan.value()->schema();
  ASSERT_EQ(out->num_fields(), 3u);
  EXPECT_EQ(out->field(1).name(), "x");
  EXPECT_EQ(out->field(1).type().id(), col::TypeId::Int64);
  EXPECT_EQ(out->field(2).name(), "x");
  EXPECT_EQ(out->field(2).type().id(), col::TypeId::Float32);
  auto batches = run(collect_plan(plan.value()));
  ASSERT_TRUE(batches.has_value()) << batches.error().display();
  ASSERT_EQ(batches->size(), 1u);
  EXPECT_EQ(static_cast<const col::Int64Array&>(*(*batches)[0].column(1)).value(0), 3);
  EXPECT_EQ(static_cast<const col::Float32Array&>(*(*batches)[0].column(2)).value(0), 0.5f);
}

std::string ids_of(const std::vector<col::RecordBatch>& batches) {
  std::string out;
  for (const auto& b : batches) {
    const auto& id = static_cast<const col::Int64Array&>(*b.column(0));
    for (int64_t i = 0; i < b.num_rows(); ++i) out += (out.empty() ? "" : " ") + std::to_string(id.value(i));
  }
  return out;
}

// A started plan's stream is the scan's: its batches as they come, a plan
// that cannot start refused with the engine's reason, and a failure of the
// running plan read as the scan reports it.
TEST(ExecutePlan, StartsTheScanOrSaysWhyNot) {
  auto started = execute_plan(rows({7, 8}, {0.5f, 1.5f}));
  ASSERT_TRUE(started.has_value()) << started.error().display();
  auto batches = run(q::collect(std::move(started).value()));
  ASSERT_TRUE(batches.has_value()) << batches.error().display();
  EXPECT_EQ(ids_of(*batches), "7 8");

  auto one = rows({1}, {0.f});
  auto two_partitions = q::MemoryExec::try_new({{}, {}}, one->schema()).value();
  auto refused = execute_plan(two_partitions);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("exactly one output partition"), std::string::npos)
      << refused.error().display();

  // A plan that can be started once only: the second start is refused.
  auto once = std::make_shared<const q::OneShotExec>(q::memory_stream(one->schema(), {}));
  ASSERT_TRUE(execute_plan(once).has_value());
  auto again = execute_plan(once);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().display().find("OneShotExec has already been executed"), std::string::npos)
      << again.error().display();

  // The running plan's failure comes out as the scan's IO error, not as the
  // plan's own error.
  std::vector<q::QResult<col::RecordBatch>> items;
  items.emplace_back(pv::Err(q::QueryError::execution("disk went away")));
  auto failing = std::make_shared<const q::OneShotExec>(q::items_stream(one->schema(), std::move(items)));
  auto running = execute_plan(failing);
  ASSERT_TRUE(running.has_value()) << running.error().display();
  auto failed = run(q::collect(std::move(running).value()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display().rfind("Execution error: VexilError(IO): Execution error: disk went away, ", 0), 0u)
      << failed.error().display();
}

}  // namespace
}  // namespace vexildb::table
