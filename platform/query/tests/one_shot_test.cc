/*
 * Checks a plan node that owns a single stream and can therefore be executed once. The first
 * execute() takes the stream out, whatever partition it names; later calls get an error, and the
 * display and debug texts show the changed state. That state belongs to the node, so a plan built
 * above it can run once too, and threads that share it compete for the one stream. ab_batch() and
 * ctx() supply the input and a default task context.
 */
#include "pv/query/one_shot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pv/columnar/columnar.h"
#include "pv/query/nodes.h"

namespace pv::query {
namespace {

namespace cl = pv::columnar;
using runtime::block_on;

RecordBatch ab_batch(std::vector<int32_t> a) {
  auto schema =
      cl::Schema::make({cl::Field::make("a", cl::DataType::int32()), cl::Field::make("b", cl::DataType::int32())});
  // The copy has to be made before a is moved into its array below. For {4, 5} column b becomes
  // {8, 10}.
  auto b = a;
  for (auto& v : b) v *= 2;
  return cl::RecordBatch::try_new(schema, std::vector<cl::ArrayRef>{cl::Int32Array::from_values(std::move(a)),
                                                                    cl::Int32Array::from_values(std::move(b))})
      .value();
}

TaskContextRef ctx() { return TaskContext::from_session(SessionContext()); }

TEST(OneShot, HandsOutItsStreamOnceForAnyPartition) {
  auto node = OneShotExec::from_batch(ab_batch({1, 2, 3}));
  EXPECT_EQ(node->display_line(DisplayFormat::Default), "OneShotStream: columns=[a,b]");
  EXPECT_NE(node->debug().find("exhausted: false"), std::string::npos);
  // The node reports one partition, yet index 3 is accepted: the index does not choose anything
  // here.
  auto first = node->execute(3, ctx());
  ASSERT_TRUE(first.has_value());
  auto out = block_on(collect(std::move(first.value())));
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].num_rows(), 3);

  // Index 0 was never asked for before, but it is refused like 3, since the one use counts for the
  // whole node and not per partition.
  for (size_t partition : {0u, 3u}) {
    auto again = node->execute(partition, ctx());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().display(), "Execution error: OneShotExec has already been executed");
  }
  EXPECT_EQ(node->display_line(DisplayFormat::Verbose), "OneShotStream: EXHAUSTEDcolumns=[a,b]");
  EXPECT_NE(node->debug().find("exhausted: true"), std::string::npos);
  // Even an empty list of children is refused, so the node cannot be rebuilt around a stream it
  // can give only once.
  EXPECT_FALSE(node->with_new_children({}).has_value());

  // Every field has its place in the list, also one without a name.
  auto unnamed = cl::Schema::make({cl::Field::make("", cl::DataType::int32()), cl::Field::make("b", cl::DataType::int32())});
  OneShotExec ready(memory_stream(unnamed, {}));
  EXPECT_EQ(ready.display_line(DisplayFormat::Default), "OneShotStream: columns=[,b]");
}

TEST(OneShot, EmptyBatchStatisticsAndPlanUse) {
  auto node = OneShotExec::from_batch(ab_batch({}));
  EXPECT_EQ(node->output_partition_count(), 1u);
  EXPECT_EQ(node->properties().partitioning, Partitioning::round_robin(1));
  auto stats = node->statistics();
  ASSERT_TRUE(stats.has_value());
  // The row count stays unknown although the batch is known to be empty; the column statistics
  // still have one entry for each of the two columns.
  EXPECT_EQ(stats->num_rows, Precision<size_t>::absent());
  ASSERT_EQ(stats->column_statistics.size(), 2u);
  EXPECT_EQ(stats->column_statistics[1].null_count, Precision<size_t>::absent());

  auto stream = run_plan_stream(node, ctx());
  ASSERT_TRUE(stream.has_value());
  auto out = block_on(collect(std::move(stream.value())));
  ASSERT_TRUE(out.has_value());
  // A batch without rows is still passed on: the result is one batch of zero rows, not an empty
  // list.
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].num_rows(), 0);
}

TEST(OneShot, UnderAProjectionAndRacedByThreads) {
  auto node = OneShotExec::from_batch(ab_batch({4, 5}));
  // The name is resolved against the node's schema to index 1, which is why the plan text below
  // shows b@1.
  auto b = create_physical_expr(*col("b"), *node->schema()).value();
  ExecutionPlanRef proj = ProjectionExec::try_new({{b, "b"}}, node).value();
  EXPECT_EQ(display_plan(*proj), "ProjectionExec: expr=[b@1]\n  OneShotStream: columns=[a,b]\n");
  auto out = block_on(collect(run_plan_stream(proj, ctx()).value()));
  ASSERT_TRUE(out.has_value());
  // The projection leaves b as column 0; its row 1 comes from a = 5, doubled by ab_batch().
  EXPECT_EQ(static_cast<const cl::Int32Array&>(*(*out)[0].column(0)).value(1), 10);
  // The projection itself keeps no such state, but running it executes the used-up child again,
  // and that error comes out of run_plan_stream().
  EXPECT_FALSE(run_plan_stream(proj, ctx()).has_value());

  auto raced = OneShotExec::from_batch(ab_batch({1}));
  // Atomic because several threads might count at once if more than one execute() succeeded, which
  // is the very failure this looks for.
  std::atomic<int> winners = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (raced->execute(0, ctx()).has_value()) ++winners;
    });
  }
  // The threads hold references to raced and winners, so they have to end before the count is read
  // and before these locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners, 1);
}

}  // namespace
}  // namespace pv::query
