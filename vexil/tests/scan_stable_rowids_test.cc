// Scans of a dataset that keeps stable row ids: `_rowid` carries the stable
// ids, and the late take of a filtered scan finds rows by those ids.
#include <gtest/gtest.h>

#include <map>

#include "pv/columnar/compute.h"
#include "take_fixture.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/scanner/scanner.h"

namespace vexil::dataset {
namespace {

namespace colr = pv::columnar;
using pv::runtime::block_on;

class ScanStableRowIds : public testing::ModelDataset {};

colr::RecordBatch all_of(const scanner::Scanner& s) {
  auto batches = block_on(s.try_into_batches());
  EXPECT_TRUE(batches.has_value()) << batches.error().display();
  if (!batches || batches->empty()) return colr::RecordBatch::new_empty(colr::Schema::make({}));
  return colr::concat_batches(batches->front().schema(), batches.value()).value();
}

TEST_F(ScanStableRowIds, RowIdsAreStableAndLateTakesResolveThem) {
  stable_ = true;
  std::vector<int64_t> first, second;
  for (int64_t i = 0; i < 10; ++i) first.push_back(i);
  for (int64_t i = 10; i < 20; ++i) second.push_back(i);
  add_fragment(3, first);
  add_fragment(7, second);
  mark_deleted(3, {2, 5});
  mark_deleted(7, {0, 4});
  auto ds = publish();
  std::map<int64_t, uint64_t> want;  // id -> stable row id
  for (const auto& r : live_rows()) want[r.id] = r.row_id;
  // Row ids of the fragment written second are not its row addresses.
  ASSERT_NE(want.at(11), (uint64_t(7) << 32) | 1);

  auto s = scanner::scan(*ds);
  s.set_with_row_id();
  auto b = all_of(s);
  const auto* ids = colr::as_primitive<colr::Int64Type>(*b.column_by_name("id"));
  const auto* rowids = colr::as_primitive<colr::UInt64Type>(*b.column_by_name("_rowid"));
  ASSERT_TRUE(ids && rowids);
  std::map<int64_t, uint64_t> got;
  for (int64_t i = 0; i < b.num_rows(); ++i) got[ids->value(i)] = rowids->value(i);
  EXPECT_EQ(got, want);

  // A filter on one column, another projected: the projected column is
  // taken by row id after the filter.
  auto f = scanner::scan(*ds);
  ASSERT_TRUE(f.project_str_columns({"text"}).has_value());
  f.set_sql_filter("id >= 12");
  auto plan = block_on(f.explain_plan(false));
  ASSERT_TRUE(plan.has_value());
  auto rows = all_of(f);
  const auto* texts = colr::as_string(*rows.column_by_name("text"));
  ASSERT_TRUE(texts);
  std::vector<std::string> seen;
  for (int64_t i = 0; i < rows.num_rows(); ++i) seen.emplace_back(texts->value(i));
  std::vector<std::string> expected;
  for (const auto& [id, row_id] : want)
    if (id >= 12) expected.push_back(testing::text_of(id));
  std::sort(seen.begin(), seen.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected) << plan.value();
}

}  // namespace
}  // namespace vexil::dataset
