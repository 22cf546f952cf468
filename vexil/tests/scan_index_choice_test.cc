// The planner's choice between an index and a scan: on a table large enough
// for it to matter, a filter the indexes estimate at more than a tenth of
// the rows they cover is scanned, a narrower one read through them; the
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
  // 80,000 rows (ids 0-79,999, cat c0-c4 in turn) in fragments of 20,000,
  // a B-tree on id and a bitmap on cat.
  Dataset large() {
    write::DatasetWriteParams p;
    p.max_file_rows = 20000;
    auto batch = vexil::index::testing::rows(0, 80000);
    auto reader = std::make_unique<col::VectorRecordBatchReader>(batch.schema(), std::vector<col::RecordBatch>{batch});
    auto ds = block_on(write::write_dataset(uri(), p, std::move(reader)));
    EXPECT_TRUE(ds.has_value()) << ds.error().display();
    for (auto [column, type] : {std::pair{"id", vexil::index::IndexType::BTree},
                                std::pair{"cat", vexil::index::IndexType::Bitmap}}) {
      auto st = block_on(vexil::index::create_index(ds.value(), {column}, type, std::nullopt,
                                                    vexil::index::ScalarIndexParams(), false));
      EXPECT_TRUE(st.has_value()) << st.error().display();
    }
    return std::move(ds).value();
  }
};

TEST_F(ScanIndexChoiceTest, WideFiltersAreScannedNarrowOnesReadThroughTheIndexes) {
  auto ds = large();
  struct Case {
    std::string filter;
    bool through_index;
  };
  const std::vector<Case> cases = {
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
      {"id < 100 OR cat = 'c2'", false},
      // An AND is as narrow as its narrowest part.
      {"id < 500 AND cat = 'c3'", true},
  };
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

}  // namespace
}  // namespace vexil::dataset::scanner
