// Plan building of index searches: a take and its coalescing step are built
// once and only when something is left to fetch, and the flat half of a
// full-text search opens no index for a column without unindexed rows.
#include <gtest/gtest.h>

#include "index_fixture.h"
#include "pv/query/nodes.h"
#include "pv/query/one_shot.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/io/exec/fts.h"
#include "vexil/io/exec/scan.h"
#include "vexil/io/exec/take.h"

namespace vexil::io::exec {
namespace {

namespace q = pv::query;
namespace col = pv::columnar;
namespace sch = vexil_core::datatypes::schema;
using vexil::dataset::write::WriteMode;
using vexil::index::testing::block_on;
using vexil::index::testing::IndexDatasetTest;
using vexil::index::testing::run_plan;
using vexil::index::testing::task_ctx;
using vexil_core::datatypes::Projection;

class ScanIndexPlanningTest : public IndexDatasetTest {
 protected:
  static DatasetSourceRef source(const vexil::dataset::Dataset& ds) {
    return std::make_shared<const vexil::dataset::scanner::DatasetScanSource>(ds);
  }
  static Projection project(const DatasetSourceRef& src, std::vector<std::string> names) {
    auto base = std::make_shared<vexil_core::datatypes::SchemaProjectionBase>(src->schema());
    return sch::projection_union_owned_columns(sch::projection_empty(base), names,
                                               vexil_core::datatypes::MissingFieldPolicy::Fail)
        .value();
  }
  // A scan of `names` with the row ids, in batches of 7.
  static q::ExecutionPlanRef scan_of(const DatasetSourceRef& src, std::vector<std::string> names) {
    scan::VexilScanConfig config;
    config.with_row_id = true;
    config.batch_size = 7;
    auto read = std::make_shared<const vexil_core::datatypes::Schema>(sch::projection_to_schema(project(src, names)));
    return scan::new_scan_exec(src, src->fragments(), std::nullopt, read, config);
  }
};

TEST_F(ScanIndexPlanningTest, TakeOverAStepIsBuiltOnceAndOnlyWhenSomethingIsLeft) {
  auto src = source(write(0, 45, WriteMode::Create));
  auto child = scan_of(src, {"id"});
  struct Case {
    const char* what;
    std::vector<std::string> wanted;  // empty: an empty projection
    bool takes;
  };
  const std::vector<Case> cases = {
      {"nothing asked", {}, false},
      {"only what the child has", {"id"}, false},
      {"one new column", {"body"}, true},
      {"a new column beside the child's", {"id", "cat"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Projection wanted =
        c.wanted.empty()
            ? sch::projection_empty(std::make_shared<vexil_core::datatypes::SchemaProjectionBase>(src->schema()))
            : project(src, c.wanted);
    int wraps = 0;
    auto coalesce = [&](q::ExecutionPlanRef in) -> q::ExecutionPlanRef {
      ++wraps;
      return std::make_shared<const q::CoalesceBatchesExec>(std::move(in), 16);
    };
    auto over = take::new_take_exec_over(src, child, wanted, 2, coalesce);
    ASSERT_TRUE(over.has_value()) << over.error().display();
    auto direct = take::new_take_exec(src, child, wanted, 2);
    ASSERT_TRUE(direct.has_value()) << direct.error().display();
    EXPECT_EQ(bool(over.value()), c.takes);
    EXPECT_EQ(bool(direct.value()), c.takes);
    EXPECT_EQ(wraps, c.takes ? 1 : 0);
    if (!c.takes) continue;
    // The node reads through the step and gives what a take straight over
    // the child gives.
    const auto& node = *over.value();
    ASSERT_NE(node->children().at(0)->as<q::CoalesceBatchesExec>(), nullptr);
    EXPECT_EQ(*node->schema(), *(*direct.value())->schema());
    auto a = run_plan(node);
    auto b = run_plan(*direct.value());
    ASSERT_TRUE(a.has_value()) << a.error().display();
    ASSERT_TRUE(b.has_value()) << b.error().display();
    auto all_a = col::concat_batches(node->schema(), a.value()).value();
    auto all_b = col::concat_batches(node->schema(), b.value()).value();
    ASSERT_EQ(all_a.num_rows(), 45);
    EXPECT_EQ(all_a, all_b);
  }
}

TEST_F(ScanIndexPlanningTest, TakeOverAStepKeepsItsErrorsAndRefusesAStepChangingColumns) {
  auto src = source(write(0, 20, WriteMode::Create));
  int wraps = 0;
  auto coalesce = [&](q::ExecutionPlanRef in) -> q::ExecutionPlanRef {
    ++wraps;
    return std::make_shared<const q::CoalesceBatchesExec>(std::move(in), 16);
  };
  // A child without row ids cannot be taken from; the step is never built.
  {
    scan::VexilScanConfig config;
    auto read = std::make_shared<const vexil_core::datatypes::Schema>(sch::projection_to_schema(project(src, {"id"})));
    auto bare = scan::new_scan_exec(src, src->fragments(), std::nullopt, read, config);
    auto r = take::new_take_exec_over(src, bare, project(src, {"body"}), 2, coalesce);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().display().find("_rowid"), std::string::npos) << r.error().display();
    EXPECT_EQ(wraps, 0);
  }
  // A step giving other columns than its input is an error, not a take over
  // the wrong columns.
  {
    auto child = scan_of(src, {"id"});
    auto other = scan_of(src, {"cat"});
    auto swap = [&](q::ExecutionPlanRef) -> q::ExecutionPlanRef { return other; };
    auto r = take::new_take_exec_over(src, child, project(src, {"body"}), 2, swap);
    ASSERT_FALSE(r.has_value());
  }
}

// The flat half opens every column's index, also for a column whose input
// is an empty plan (every fragment indexed, no rows to score).
TEST_F(ScanIndexPlanningTest, FlatFullTextOpensTheIndexOfEveryColumn) {
  auto src = source(write(0, 30, WriteMode::Create));
  IndexMetadata missing;
  missing.name = "body_idx";
  missing.uuid[0] = 0x5a;
  fts::FullTextSearchQuery query;
  query.query = "apple";
  query.columns = {"body"};

  // With rows to score or none, the column's index is opened: a missing
  // one fails the search.
  fts::FlatColumnInputs empty_input;
  empty_input.push_back({"body", {missing}, std::make_shared<const q::EmptyExec>(fts::fts_schema())});
  EXPECT_FALSE(run_plan(fts::new_flat_fts_exec(src, empty_input, query)).has_value());

  fts::FlatColumnInputs scanned;
  scanned.push_back({"body", {missing}, scan_of(src, {"body"})});
  EXPECT_FALSE(run_plan(fts::new_flat_fts_exec(src, scanned, query)).has_value());
}

}  // namespace
}  // namespace vexil::io::exec
