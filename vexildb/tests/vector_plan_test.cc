/*
 * Checks how a vector query becomes a running scan, using in-memory plans instead of a table on
 * disk. The path under test is choosing the vector column from a schema, planning the vectors of a
 * query, labelling the rows of those plans with query_index, joining the plans into one and
 * starting the result as a stream. The rows helper builds small input plans, and labelled_ids and
 * ids_of turn output back into values that can be compared. Concurrent planning is observed
 * through a fake table whose atomic counters are shared by the plans in flight, so its sleeps and
 * the order of its counter updates matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>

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

// The list length dim is the dimension that infer_vector_column compares with the query's, so a
// test picks a candidate by item type and length alone.
col::FieldRef vec(const char* name, col::DataType item, int dim) {
  return col::Field::make(name, col::DataType::fixed_size_list_of(item, dim));
}

TEST(InferVectorColumn, CandidatesByTypeAndDimension) {
  col::Schema one({col::Field::make("id", col::DataType::int64()), vec("v", col::DataType::float32(), 4)});
  EXPECT_EQ(infer_vector_column(one, 4).value(), "v");
  // Without a dimension the length is not compared, and the single vector column is still found.
  EXPECT_EQ(infer_vector_column(one, std::nullopt).value(), "v");

  // Four lists with two lengths and three item types. For dimension 4 both a and b qualify, so the
  // choice is ambiguous; ints has the same length but is missing from the error's list because
  // int32 items do not make a vector column. For 8 just c is left, and for 3 nothing is.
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
  // Lists of uint8 do count as vectors, unlike the int32 list above.
  auto bytes = infer_vector_column(col::Schema({vec("u", col::DataType::uint8(), 16)}), 16);
  EXPECT_EQ(bytes.value(), "u");
  // A schema without fields fails even when no dimension is asked for, and the message then prints
  // the absent dimension as 0.
  auto empty = infer_vector_column(col::Schema(col::Fields{}), std::nullopt);
  EXPECT_EQ(empty.error().display(),
            "Invalid input, No vector column found to match with the query vector dimension: 0");
}

// Gives a plan with one partition holding one batch. Both vectors must have the same length, since
// they become columns of the same batch and a failed try_new is unwrapped here with value().
q::ExecutionPlanRef rows(std::vector<int64_t> ids, std::vector<float> distances) {
  auto schema = col::Schema::make(
      {col::Field::make("id", col::DataType::int64()), col::Field::make("_distance", col::DataType::float32())});
  col::Int64Builder ib;
  for (auto v : ids) ib.append_value(v);
  col::Float32Builder db;
  for (auto v : distances) db.append_value(v);
  col::ArrayRef a = ib.finish(), d = db.finish();
  auto batch = col::RecordBatch::try_new(schema, {a, d}).value();
  // The outer braces list partitions and the inner ones the batches of a partition, so this is one
  // partition with one batch.
  return q::MemoryExec::try_new({{batch}}, schema).value();
}

// The (query_index, id) pairs a joined plan gives, sorted.
std::vector<std::pair<int32_t, int64_t>> labelled_ids(const q::ExecutionPlanRef& plan) {
  // Expects query_index as Int32 in column 0 and an Int64 id in column 1; the casts below do not
  // check this. A failed run is recorded by the EXPECT and then read as no batches, so the
  // caller's comparison fails too instead of the test stopping here.
  auto batches = run(collect_plan(plan));
  EXPECT_TRUE(batches.has_value()) << batches.error().display();
  std::vector<std::pair<int32_t, int64_t>> seen;
  for (const auto& b : batches.value_or(std::vector<col::RecordBatch>{})) {
    const auto& qi = static_cast<const col::Int32Array&>(*b.column(0));
    const auto& id = static_cast<const col::Int64Array&>(*b.column(1));
    for (int64_t i = 0; i < b.num_rows(); ++i) seen.emplace_back(qi.value(i), id.value(i));
  }
  // Sorting makes the result independent of the order in which the joined plan delivers its
  // inputs. What ties a row to its vector is the label, not its place in the output.
  std::sort(seen.begin(), seen.end());
  return seen;
}

TEST(MultiVectorPlan, LeadsWithQueryIndex) {
  auto empty = multi_vector_plan({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display(), "Invalid input, No plans provided");

  // The plan's position in the list becomes the label: ids 7 and 8 come from plan 0 and id 9 from
  // plan 1, which gives (0,7), (0,8), (1,9).
  auto plan = multi_vector_plan({rows({7, 8}, {0.5f, 1.5f}), rows({9}, {0.25f})});
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  // The join must end in a single partition, because execute_plan refuses a plan with more than
  // one.
  EXPECT_EQ(plan.value()->properties().partitioning.partition_count(), 1u);
  auto schema = plan.value()->schema();
  // The label is put in front of the two input columns, id and _distance.
  ASSERT_EQ(schema->num_fields(), 3u);
  EXPECT_EQ(schema->field(0).name(), "query_index");
  EXPECT_EQ(schema->field(0).type().id(), col::TypeId::Int32);
  auto seen = labelled_ids(plan.value());
  EXPECT_EQ(seen, (std::vector<std::pair<int32_t, int64_t>>{{0, 7}, {0, 8}, {1, 9}}));
}

// Labelling goes on from the position it is given, one plan after another,
// and each plan keeps only the columns it is given after its label.
TEST(MultiVectorPlan, LabelsFromTheRunningPosition) {
  auto first = rows({7, 8}, {0.5f, 1.5f});
  // Column 0 is id; _distance is left out of the list, so the labelled plans have two fields, not
  // three.
  std::vector<q::ProjectionExec::NamedExpr> columns{{q::column_at(*first->schema(), 0).value(), "id"}};
  // Starting at 2, the first plan is labelled 2 and the second 3. The label advances by plan and
  // not by row: both rows of the first plan get 2.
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
    // Pairs are kept apart by plan and left unsorted, so this also checks which plan a label
    // landed in and the row order within it.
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
  // The two columns share the name x but differ in type and value. Looking them up by name would
  // yield the same column twice, which the type and value checks below would catch.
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

// A table that only plans vector queries: the plan of one vector takes a
// while and gives the vector's first value as its one row's id, and the
// table counts how many of those plans are being made at once.
class SlowPlanningTable final : public TableInterface {
 public:
  std::string display() const override { return "SlowPlanningTable"; }
  void debug_fmt(pv::DebugWriter& w) const override { w.write("SlowPlanningTable"); }
  std::any as_any() const override { return this; }
  const NativeTable* as_native_table() const override { return nullptr; }
  const std::string& name() const override { return name_; }
  const std::string& uri() const override { return name_; }
  Task<Result<q::ExecutionPlanRef>> plan_vector_query(VectorSearchQuery query,
                                                      ExecutionOptions options) const override {
    // A query with several vectors goes to the shared planner, which comes back through this
    // method with single-vector queries; those take the other branch and are counted in plan_one.
    // The planner gets the table by reference, so the table has to outlive the task.
    if (query.query_vectors.size() >= 2) return plan_multi_vector_query(*this, std::move(query), options);
    return plan_one(std::move(query));
  }
  size_t most_at_once() const { return most_.load(); }

  Task<Result<col::SchemaRef>> schema() const override { return refused<col::SchemaRef>(); }
  Task<Result<uint64_t>> count_rows(std::optional<std::string>) const override { return refused<uint64_t>(); }
  Task<Result<q::SendableRecordBatchStream>> execute_plain_query(TableQuery, ExecutionOptions) const override {
    return refused<q::SendableRecordBatchStream>();
  }
  Task<Result<void>> add(AddDataOptions, std::unique_ptr<col::RecordBatchReader>) const override {
    return refused<void>();
  }
  Task<Result<void>> delete_rows(std::string) const override { return refused<void>(); }
  Task<Result<uint64_t>> update(TableUpdate) const override { return refused<uint64_t>(); }
  Task<Result<void>> create_index(IndexRequest) const override { return refused<void>(); }
  Task<Result<std::vector<IndexConfig>>> list_indices() const override { return refused<std::vector<IndexConfig>>(); }
  Task<Result<std::optional<IndexStatistics>>> index_stats(std::string) const override {
    return refused<std::optional<IndexStatistics>>();
  }
  Task<Result<void>> merge_insert(MergeInsertRequest, std::unique_ptr<col::RecordBatchReader>) const override {
    return refused<void>();
  }
  Task<Result<OptimizeResult>> optimize(OptimizeRequest) const override { return refused<OptimizeResult>(); }
  Task<Result<void>> add_columns(NewColumnTransform, std::optional<std::vector<std::string>>) const override {
    return refused<void>();
  }
  Task<Result<void>> alter_columns(std::vector<ColumnAlteration>) const override { return refused<void>(); }
  Task<Result<void>> drop_columns(std::vector<std::string>) const override { return refused<void>(); }
  Task<Result<uint64_t>> version() const override { return refused<uint64_t>(); }
  Task<Result<void>> checkout(uint64_t) const override { return refused<void>(); }
  Task<Result<void>> checkout_latest() const override { return refused<void>(); }
  Task<Result<void>> restore() const override { return refused<void>(); }
  Task<Result<std::vector<VersionInfo>>> list_versions() const override { return refused<std::vector<VersionInfo>>(); }
  Task<Result<TableSchemaDefinition>> schema_definition() const override { return refused<TableSchemaDefinition>(); }

 private:
  template <class T>
  static Task<Result<T>> refused() {
    // The co_return makes this a coroutine, so the refusal arrives when the task is run, as it
    // would from a real method. It is static and touches no member.
    co_return pv::Err(Error::not_supported("only vector queries are planned here"));
  }
  // The query is taken by value so that it lives in the coroutine's frame across the sleeps; a
  // reference could dangle by the time the vector is read.
  Task<Result<q::ExecutionPlanRef>> plan_one(VectorSearchQuery query) const {
    // The increment comes before any suspension and returns the count with this plan included, so
    // overlapping plans get different values of now.
    const size_t now = ++at_once_;
    size_t most = most_.load();
    // Raises the recorded peak to now without losing a larger value stored by another plan: a
    // failed exchange reloads most and the test is repeated. After the loop, most holds the peak
    // as it was before this plan's update, so it is 0 just for the plan that first moved the peak
    // off zero.
    while (most < now && !most_.compare_exchange_weak(most, now)) {
    }
    // The first plan waits for a second one to start beside it (a while at
    // most): plans made one after another never see one.
    if (most == 0) {
      // Ends as soon as the peak reaches 2, or after 2000 sleeps of 1 ms. With sequential planning
      // the peak stays at 1, so the test fails on its lower bound after some seconds instead of
      // hanging.
      for (int i = 0; i < 2000 && most_.load() < 2; ++i) co_await pv::runtime::sleep_for(std::chrono::milliseconds(1));
    }
    // Keeps this plan counted for a while, so that others started beside it overlap and an excess
    // over the bound shows in the peak.
    co_await pv::runtime::sleep_for(std::chrono::milliseconds(20));
    --at_once_;
    const auto& v = static_cast<const col::Float32Array&>(*query.query_vectors.at(0));
    co_return rows({int64_t(v.value(0))}, {0.0f});
  }
  std::string name_ = "slow";
  // Mutable because planning is const, and atomic because plans in flight update both counters.
  mutable std::atomic<size_t> at_once_{0};
  mutable std::atomic<size_t> most_{0};
};

// The vectors of one query are planned side by side, but never more of
// them at once than the bound, and their plans are joined in the vectors'
// order.
TEST(MultiVectorPlan, VectorsArePlannedAFewAtATimeAndKeepTheirOrder) {
  auto table = std::make_shared<SlowPlanningTable>();
  // Four times the bound, so starting all the vectors together would push the peak past it.
  const int n = int(kVectorPlansInFlight) * 4;
  VectorSearchQuery query;
  // Vector i begins with the value i, which plan_one returns as the row's id.
  for (int i = 0; i < n; ++i) query.query_vectors.push_back(col::Float32Array::from_values({float(i), 0.0f}));
  auto plan = run(table->plan_vector_query(std::move(query), ExecutionOptions{}));
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  EXPECT_GE(table->most_at_once(), 2u);
  EXPECT_LE(table->most_at_once(), kVectorPlansInFlight);
  auto seen = labelled_ids(plan.value());
  ASSERT_EQ(seen.size(), size_t(n));
  // Label and id must agree: if the plans of vectors 0 and 1 were swapped in the join, the first
  // pair would be (0,1) instead of (0,0).
  for (int i = 0; i < n; ++i) EXPECT_EQ(seen[i], std::make_pair(int32_t(i), int64_t(i)));
}

// Unlike labelled_ids this does not sort, so batch and row order are part of the comparison.
// Column 0 must be the Int64 id.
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
  // Two partitions without batches: the refusal is about the number of partitions, whatever rows
  // they hold. The plan called one just lends its schema.
  auto two_partitions = q::MemoryExec::try_new({{}, {}}, one->schema()).value();
  auto refused = execute_plan(two_partitions);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("exactly one output partition"), std::string::npos)
      << refused.error().display();

  // A plan that can be started once only: the second start is refused.
  auto once = std::make_shared<const q::OneShotExec>(q::memory_stream(one->schema(), {}));
  // The stream is dropped unread, yet the plan counts as executed: starting it is what uses it up.
  ASSERT_TRUE(execute_plan(once).has_value());
  auto again = execute_plan(once);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().display().find("OneShotExec has already been executed"), std::string::npos)
      << again.error().display();

  // The running plan's failure comes out as the scan's IO error, not as the
  // plan's own error.
  std::vector<q::QResult<col::RecordBatch>> items;
  // The stream's single item is an error, so nothing goes wrong until the stream is read. That is
  // why the start below succeeds and collect is what fails.
  items.emplace_back(pv::Err(q::QueryError::execution("disk went away")));
  auto failing = std::make_shared<const q::OneShotExec>(q::items_stream(one->schema(), std::move(items)));
  auto running = execute_plan(failing);
  ASSERT_TRUE(running.has_value()) << running.error().display();
  auto failed = run(q::collect(std::move(running).value()));
  ASSERT_FALSE(failed.has_value());
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
  // The plan's own text, "Execution error: disk went away", has to appear inside the
  // VexilError(IO) wrapping; what follows the last comma is left open.
  EXPECT_EQ(failed.error().display().rfind("Execution error: VexilError(IO): Execution error: disk went away, ", 0), 0u)
      << failed.error().display();
}

}  // namespace
}  // namespace vexildb::table
