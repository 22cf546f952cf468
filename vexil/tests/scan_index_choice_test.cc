// The planner's choice between an index and a scan: on a table large enough
// for it to matter, a filter the indexes estimate at more than a sixteenth
// of the rows they cover is scanned, a narrower one read through them; the
// rows and counts are those of the road without indexes either way.
#include <gtest/gtest.h>

#include "index_fixture.h"

namespace vexil::dataset::scanner {
namespace {

namespace col = pv::columnar;
using vexil::index::testing::block_on;
using vexil::index::testing::IndexDatasetTest;

class ScanIndexChoiceTest : public IndexDatasetTest {
 protected:
  struct Case {
    std::string filter;
    bool through_index;
  };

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

  // The plan reads through the indexes exactly when the case says so, and
  // rows and counts are those of the road without indexes.
  void check(const Dataset& ds, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.filter);
      auto indexed = scan(ds);
      ASSERT_TRUE(indexed.project({"id"}).has_value());
      ASSERT_TRUE(indexed.filter(c.filter).has_value());
      auto plan = block_on(indexed.explain_plan(false));
      ASSERT_TRUE(plan.has_value()) << plan.error().display();
      EXPECT_EQ(plan.value().find("MaterializeIndex") != std::string::npos, c.through_index) << plan.value();

      auto plain = scan(ds);
      ASSERT_TRUE(plain.project({"id"}).has_value());
      ASSERT_TRUE(plain.filter(c.filter).has_value());
      plain.use_scalar_index(false);
      auto want = block_on(plain.try_into_batches());
      ASSERT_TRUE(want.has_value());
      EXPECT_EQ(scan_ids(ds, c.filter), sorted_ids(want.value()));

      auto counting = scan(ds);
      ASSERT_TRUE(counting.filter(c.filter).has_value());
      auto n = block_on(counting.count_rows());
      ASSERT_TRUE(n.has_value()) << n.error().display();
      EXPECT_EQ(n.value(), sorted_ids(want.value()).size());
    }
  }
};

// ids 0-79,999, cat c0-c4 in turn; a B-tree on id and a bitmap on cat.
TEST_F(ScanIndexChoiceTest, WideFiltersAreScannedNarrowOnesReadThroughTheIndexes) {
  auto ds = large(vexil::index::testing::rows(0, 80000),
                  {{"id", vexil::index::IndexType::BTree}, {"cat", vexil::index::IndexType::Bitmap}});
  check(ds, {
                {"id = 4321", true},
                {"id >= 1000 AND id < 2000", true},
                {"id IN (5, 70000, 123, 4096)", true},
                // The B-tree's pages bound its estimate: 40,000 rows of 80,000.
                {"id < 40000", false},
                {"id >= 100 AND id < 79900", false},
                // The bitmap knows each value's rows: a fifth of the table.
                {"cat = 'c1'", false},
                {"cat = 'c9'", true},
                // Two narrow parts of an OR add up, still narrow; a wide one does not.
                {"id < 100 OR cat = 'c9'", true},
                {"id < 500 AND cat = 'c3'", true},
                {"id < 100 OR cat = 'c2'", false},
            });
}

// A bitmap on k = id % 100: each value is 1 % of the rows. Past a
// sixteenth of the rows (6.25 %) the scan is the cheaper road.
TEST_F(ScanIndexChoiceTest, TheShareOfTheRowsDecidesBetweenBitmapAndScan) {
  std::vector<int64_t> ids(80000), ks(80000);
  for (int64_t i = 0; i < 80000; ++i) {
    ids[size_t(i)] = i;
    ks[size_t(i)] = i % 100;
  }
  auto schema = col::Schema::make({col::Field::make("id", col::DataType::int64(), false),
                                   col::Field::make("k", col::DataType::int64(), false)});
  auto batch = col::RecordBatch::try_new(
      schema, {col::Int64Array::from_values(std::move(ids)), col::Int64Array::from_values(std::move(ks))});
  ASSERT_TRUE(batch.has_value());
  auto ds = large(batch.value(), {{"k", vexil::index::IndexType::Bitmap}});
  check(ds, {
                {"k = 3", true},
                {"k < 6", true},
                {"k >= 20 AND k < 26", true},
                {"k < 7", false},
                {"k IN (1, 2, 3, 4, 5, 6, 7)", false},
                {"k >= 90", false},
            });
}

}  // namespace
}  // namespace vexil::dataset::scanner
