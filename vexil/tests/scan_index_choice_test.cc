// A filter the indexes can answer is read through them however many rows it
// selects, on a table large enough for a wide filter to cost more that way
// than a scan; the rows and counts are those of the road without indexes.
#include <gtest/gtest.h>

#include "index_fixture.h"

namespace vexil::dataset::scanner {
namespace {

namespace col = pv::columnar;
using vexil::index::testing::block_on;
using vexil::index::testing::IndexDatasetTest;

class ScanIndexChoiceTest : public IndexDatasetTest {
 protected:
  // 80,000 rows of `batch` in fragments of 20,000, each column of `indexed`
  // with its index.
  Dataset large(const col::RecordBatch& batch,
                const std::vector<std::pair<std::string, vexil::index::IndexType>>& indexed) {
    write::DatasetWriteParams p;
    p.max_file_rows = 20000;
    auto reader = std::make_unique<col::VectorRecordBatchReader>(batch.schema(), std::vector<col::RecordBatch>{batch});
    auto ds = block_on(write::write_dataset(uri(), p, std::move(reader)));
    EXPECT_TRUE(ds.has_value()) << ds.error().display();
    for (const auto& [column, type] : indexed) {
      auto st = block_on(vexil::index::create_index(ds.value(), {column}, type, std::nullopt,
                                                    vexil::index::ScalarIndexParams(), false));
      EXPECT_TRUE(st.has_value()) << st.error().display();
    }
    return std::move(ds).value();
  }

  // The plan reads through the indexes, and rows and counts are those of
  // the road without indexes.
  void check(const Dataset& ds, const std::vector<std::string>& filters) {
    for (const auto& filter : filters) {
      SCOPED_TRACE(filter);
      auto indexed = scan(ds);
      ASSERT_TRUE(indexed.project_str_columns({"id"}).has_value());
      indexed.set_sql_filter(filter);
      auto plan = block_on(indexed.explain_plan(false));
      ASSERT_TRUE(plan.has_value()) << plan.error().display();
      EXPECT_NE(plan.value().find("MaterializeIndex"), std::string::npos) << plan.value();

      auto plain = scan(ds);
      ASSERT_TRUE(plain.project_str_columns({"id"}).has_value());
      plain.set_sql_filter(filter);
      plain.use_scalar_indices(false);
      auto want = block_on(plain.try_into_batches());
      ASSERT_TRUE(want.has_value());
      EXPECT_EQ(scan_ids(ds, filter), sorted_ids(want.value()));

      auto counting = scan(ds);
      counting.set_sql_filter(filter);
      auto n = block_on(counting.count_rows());
      ASSERT_TRUE(n.has_value()) << n.error().display();
      EXPECT_EQ(n.value(), sorted_ids(want.value()).size());
    }
  }
};

// ids 0-79,999, cat c0-c4 in turn; a B-tree on id and a bitmap on cat.
TEST_F(ScanIndexChoiceTest, NarrowAndWideFiltersAreReadThroughTheIndexes) {
  auto ds = large(vexil::index::testing::rows(0, 80000),
                  {{"id", vexil::index::IndexType::BTree}, {"cat", vexil::index::IndexType::Bitmap}});
  check(ds, {
                "id = 4321",
                "id >= 1000 AND id < 2000",
                "id IN (5, 70000, 123, 4096)",
                // Half of the rows, and nearly all of them.
                "id < 40000",
                "id >= 100 AND id < 79900",
                // A fifth of the table, and no row at all.
                "cat = 'c1'",
                "cat = 'c9'",
                "id < 100 OR cat = 'c9'",
                "id < 500 AND cat = 'c3'",
                "id < 100 OR cat = 'c2'",
            });
}

}  // namespace
}  // namespace vexil::dataset::scanner
