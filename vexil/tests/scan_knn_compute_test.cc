// The exact nearest chain measures its wide batches as jobs of the compute pool,
// which hand their results to the stream themselves: an input that fails
// after batches were handed out ends the stream with its error, a stream
// dropped with jobs still running leaves them to finish on their own, and
// many wide batches in flight give the rows of a direct evaluation.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "pv/query/nodes.h"
#include "scan_memory_source.h"
#include "vexil/io/exec/knn.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_index/vector/flat/distance.h"

namespace vexil::io::exec {
namespace {

namespace cl = pv::columnar;
namespace q = pv::query;
using vexil_linalg::distance::DistanceType;

constexpr int32_t kDim = 64;
// Rows of a batch wider than what the stream measures itself (2 MiB of
// vectors): such batches go to the compute pool.
constexpr size_t kWide = 9000;

q::TaskContextRef ctx() { return q::TaskContext::from_session(q::SessionContext()); }

// `rows` rows from row id `first`: vectors v[d] = (id * 31 + d * 7) % 101.
cl::RecordBatch batch_of(uint64_t first, size_t rows) {
  std::vector<float> flat;
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < rows; ++i) {
    ids.push_back(first + i);
    for (int32_t d = 0; d < kDim; ++d) flat.push_back(float(((first + i) * 31 + uint64_t(d) * 7) % 101));
  }
  auto vec = cl::FixedSizeListArray::from_values(cl::Float32Array::from_values(std::move(flat)), kDim).value();
  auto schema = cl::Schema::make({cl::Field::make("vec", vec->type(), true), vexil_core::row_id_field()});
  return cl::RecordBatch::try_new(schema, {vec, cl::UInt64Array::from_values(std::move(ids))}).value();
}

std::vector<cl::RecordBatch> batches_of(size_t count, size_t rows) {
  std::vector<cl::RecordBatch> out;
  for (size_t b = 0; b < count; ++b) out.push_back(batch_of(b * rows, rows));
  return out;
}

class ScriptedExec final : public q::ExecutionPlan {
 public:
  ScriptedExec(std::vector<cl::RecordBatch> batches, std::optional<std::string> error)
      : batches_(std::move(batches)),
        error_(std::move(error)),
        props_(q::PlanProperties::make(batches_.front().schema(), q::Partitioning::unknown(1))) {}
  std::string display_line(q::DisplayFormat) const override { return "ScriptedExec"; }
  std::string_view name() const override { return "ScriptedExec"; }
  const q::PlanProperties& properties() const override { return props_; }
  std::vector<q::ExecutionPlanRef> children() const override { return {}; }
  q::QResult<q::ExecutionPlanRef> with_new_children(std::vector<q::ExecutionPlanRef>) const override {
    return q::ExecutionPlanRef(std::make_shared<ScriptedExec>(batches_, error_));
  }
  q::QResult<q::SendableRecordBatchStream> execute(size_t, q::TaskContextRef) const override {
    return q::SendableRecordBatchStream(
        std::make_unique<testing::ScriptedStream>(batches_, error_, batches_.front().schema(), taken));
  }
  std::shared_ptr<std::atomic<size_t>> taken = std::make_shared<std::atomic<size_t>>(0);

 private:
  std::vector<cl::RecordBatch> batches_;
  std::optional<std::string> error_;
  q::PlanProperties props_;
};

std::shared_ptr<const knn::DistanceTopKExec> top_k_over(q::ExecutionPlanRef input, size_t k) {
  auto query = cl::Float32Array::from_values(std::vector<float>(kDim, 50.0f));
  auto dist = knn::new_knn_distance_exec(std::move(input), "vec", query, DistanceType::L2).value();
  return knn::DistanceTopKExec::try_new(dist, k).value();
}

std::vector<uint64_t> row_ids(const std::vector<cl::RecordBatch>& out) {
  std::vector<uint64_t> ids;
  for (const auto& b : out) {
    const auto* col = dynamic_cast<const cl::UInt64Array*>(b.column_by_name("_rowid").get());
    for (int64_t i = 0; col && i < b.num_rows(); ++i) ids.push_back(col->value(i));
  }
  return ids;
}

TEST(ScanKnnCompute, ManyWideBatchesInFlightGiveTheRowsOfADirectEvaluation) {
  // More batches than jobs run at once, of sizes that finish out of order.
  std::vector<cl::RecordBatch> batches;
  uint64_t first = 0;
  for (size_t b = 0; b < 40; ++b) {
    const size_t rows = b % 3 == 0 ? kWide : 37;
    batches.push_back(batch_of(first, rows));
    first += rows;
  }
  auto mem = q::MemoryExec::try_new({batches}, batches[0].schema()).value();
  auto plan = top_k_over(mem, 15);
  auto got = pv::runtime::block_on(q::collect(plan->execute(0, ctx()).value()));
  ASSERT_TRUE(got.has_value()) << got.error().display();

  std::vector<cl::RecordBatch> measured;
  for (const auto& b : batches)
    measured.push_back(vexil_index::vector::flat::compute_distance_now(
                           *cl::Float32Array::from_values(std::vector<float>(kDim, 50.0f)), DistanceType::L2, "vec", b)
                           .value());
  auto schema = measured[0].schema();
  auto want = knn::top_k_rows(schema, measured, size_t(*schema->index_of("_distance")), 15).value();
  EXPECT_EQ(row_ids(got.value()), row_ids({want}));
}

// The distance node alone hands out every row once with its distance, small
// batches measured by the stream, wide ones on the compute pool, in any
// order; an input error after batches in flight ends it with that error.
TEST(ScanKnnCompute, TheDistanceNodeAloneMeasuresEveryRowOnce) {
  struct Case {
    const char* name;
    std::vector<size_t> rows;  // per batch
    bool fails;
  };
  const Case cases[] = {
      {"small batches", {3, 0, 40, 17}, false},
      {"wide batches", {kWide, kWide + 1}, false},
      {"both, wide first", {kWide, 2, 600, 1, kWide, 9}, false},
      {"both, then an error", {kWide, 2, kWide, 9}, true},
  };
  const auto query = cl::Float32Array::from_values(std::vector<float>(kDim, 50.0f));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<cl::RecordBatch> batches;
    uint64_t first = 0;
    for (size_t rows : c.rows) {
      batches.push_back(batch_of(first, rows));
      first += rows;
    }
    auto input = std::make_shared<ScriptedExec>(batches, c.fails ? std::optional<std::string>("the input broke")
                                                                 : std::nullopt);
    auto dist = knn::new_knn_distance_exec(input, "vec", query, DistanceType::L2).value();
    auto got = pv::runtime::block_on(q::collect(dist->execute(0, ctx()).value()));
    if (c.fails) {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().display().find("the input broke"), std::string::npos) << got.error().display();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().display();
    std::map<uint64_t, float> seen;
    for (const auto& b : got.value()) {
      const auto* ids = dynamic_cast<const cl::UInt64Array*>(b.column_by_name("_rowid").get());
      const auto* d = dynamic_cast<const cl::Float32Array*>(b.column_by_name("_distance").get());
      ASSERT_TRUE(ids && d);
      for (int64_t i = 0; i < b.num_rows(); ++i) EXPECT_TRUE(seen.emplace(ids->value(i), d->value(i)).second);
    }
    std::map<uint64_t, float> want;
    for (const auto& b : batches) {
      if (b.num_rows() == 0) continue;
      auto m = vexil_index::vector::flat::compute_distance_now(*query, DistanceType::L2, "vec", b).value();
      const auto* ids = dynamic_cast<const cl::UInt64Array*>(m.column_by_name("_rowid").get());
      const auto* d = dynamic_cast<const cl::Float32Array*>(m.column_by_name("_distance").get());
      for (int64_t i = 0; i < m.num_rows(); ++i) want.emplace(ids->value(i), d->value(i));
    }
    EXPECT_EQ(seen, want);
    EXPECT_EQ(input->taken->load(), c.rows.size());
  }
}

TEST(ScanKnnCompute, AnInputErrorAfterBatchesInFlightEndsTheStreamWithIt) {
  for (size_t before : {size_t(0), size_t(1), size_t(16)}) {
    SCOPED_TRACE(std::to_string(before) + " batches before the error");
    std::vector<cl::RecordBatch> batches = before ? batches_of(before, kWide) : std::vector<cl::RecordBatch>{};
    if (batches.empty()) batches.push_back(batch_of(0, 0));
    auto input = std::make_shared<ScriptedExec>(batches, "the input broke");
    auto got = pv::runtime::block_on(q::collect(top_k_over(input, 5)->execute(0, ctx()).value()));
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().display().find("the input broke"), std::string::npos) << got.error().display();
  }
}

// A batch of the input that lacks the vector column is refused as a batch
// lacking it, by the distance node alone and by the top-k node running its
// work, small and wide batches alike.
TEST(ScanKnnCompute, ABatchWithoutTheVectorColumnIsRefusedNamingIt) {
  for (size_t rows : {size_t(4), kWide}) {
    for (bool top_k : {false, true}) {
      SCOPED_TRACE(std::to_string(rows) + " rows, top-k " + std::to_string(top_k));
      auto ids_only = cl::RecordBatch::try_new(cl::Schema::make({vexil_core::row_id_field()}),
                                               {cl::UInt64Array::from_values(std::vector<uint64_t>(rows, 7))})
                          .value();
      auto input = std::make_shared<ScriptedExec>(std::vector<cl::RecordBatch>{batch_of(0, rows), ids_only},
                                                  std::nullopt);
      auto query = cl::Float32Array::from_values(std::vector<float>(kDim, 50.0f));
      q::ExecutionPlanRef plan = knn::new_knn_distance_exec(input, "vec", query, DistanceType::L2).value();
      if (top_k) plan = knn::DistanceTopKExec::try_new(plan, 5).value();
      auto got = pv::runtime::block_on(q::collect(plan->execute(0, ctx()).value()));
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().display().find("column vec does not exist in dataset"), std::string::npos)
          << got.error().display();
    }
  }
}

// Collects only the first item of the stream, then drops it.
pv::runtime::Task<bool> first_item_then_drop(q::SendableRecordBatchStream stream) {
  auto item = co_await stream->next();
  co_return item.has_value() && item->has_value();
}

TEST(ScanKnnCompute, AStreamDroppedWithJobsRunningLetsThemFinish) {
  // The error comes after many wide batches: the stream ends while their
  // jobs still run, and is dropped at once. The jobs keep what they use
  // alive; a later query runs as usual.
  auto input = std::make_shared<ScriptedExec>(batches_of(16, kWide), "stop here");
  for (int round = 0; round < 3; ++round) {
    auto ok = pv::runtime::block_on(first_item_then_drop(top_k_over(input, 3)->execute(0, ctx()).value()));
    EXPECT_FALSE(ok);
  }
  auto clean = std::make_shared<ScriptedExec>(batches_of(6, 100), std::nullopt);
  auto got = pv::runtime::block_on(q::collect(top_k_over(clean, 4)->execute(0, ctx()).value()));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(row_ids(got.value()).size(), 4u);
  EXPECT_EQ(clean->taken->load(), 6u);
}

}  // namespace
}  // namespace vexil::io::exec
