// Scalar indexes of several entries answer filters through their first
// entry, for the fragments it covers; the fragments of the other entries
// are scanned. Reads and counts equal the unindexed road's with deletions
// in every entry and rows appended after the builds, and the index
// statistics open every entry.
#include <gtest/gtest.h>

#include "index_fixture.h"
#include "pv/json/reader.h"
#include "scan_index_entries.h"
#include "vexil/dataset/commit.h"
#include "vexil/dataset/delete.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/io/exec/scalar_index.h"

namespace vexil::dataset::scanner {
namespace {

namespace col = pv::columnar;
using index_entries::entry;
using vexil::index::ScalarIndexKind;
using vexil::index::testing::block_on;
using vexil::index::testing::IndexDatasetTest;
using vexil_table::format::IndexMetadata;
using write::WriteMode;

class ScanIndexEntriesTest : public IndexDatasetTest {
 protected:
  // Rows 0-59 in three fragments: the B-tree "id_idx" has an entry over
  // fragments 0-1 and one over fragment 2, the bitmap "cat_idx" one over
  // fragment 0 and one over fragments 1-2. Ids 7 (first entries) and 45
  // (second entries) are deleted.
  void SetUp() override {
    IndexDatasetTest::SetUp();
    ds_ = write(0, 60, WriteMode::Create);
    ASSERT_EQ(ds_.fragments().size(), 3u);
    std::vector<IndexMetadata> all{
        entry(ds_, "id_idx", "id", false, {0, 1}),
        entry(ds_, "id_idx", "id", false, {2}),
        entry(ds_, "cat_idx", "cat", false, {0}, ScalarIndexKind::Bitmap),
        entry(ds_, "cat_idx", "cat", false, {1, 2}, ScalarIndexKind::Bitmap),
    };
    auto target = std::make_shared<const Dataset>(ds_);
    auto tx = new_transaction(ds_.version(), Operation{op::CreateIndex{all, {}}});
    auto committed = block_on(CommitRequest(target).commit(std::move(tx)));
    ASSERT_TRUE(committed.has_value()) << committed.error().display();
    ds_ = reopen();
    ASSERT_TRUE(block_on(delete_rows(ds_, "id IN (7, 45)")).has_value());
  }

  struct Answer {
    std::vector<int64_t> ids;
    uint64_t count = 0;
    std::string plan;
  };

  Answer run(const std::string& filter, bool indexed) {
    Answer out;
    auto s = scan(ds_);
    EXPECT_TRUE(s.project_str_columns({"id", "cat"}).has_value());
    s.set_sql_filter(filter);
    s.use_scalar_indices(indexed);
    auto batches = block_on(s.try_into_batches());
    EXPECT_TRUE(batches.has_value()) << batches.error().display();
    for (const auto& b : batches.value_or(std::vector<col::RecordBatch>{})) {
      auto id = std::dynamic_pointer_cast<const col::Int64Array>(b.column_by_name("id"));
      auto cat = std::dynamic_pointer_cast<const col::StringArray>(b.column_by_name("cat"));
      EXPECT_TRUE(id && cat);
      for (int64_t i = 0; id && cat && i < id->len(); ++i) {
        EXPECT_EQ(cat->value(i), vexil::index::testing::cat_of(id->value(i)));
        out.ids.push_back(id->value(i));
      }
    }
    std::sort(out.ids.begin(), out.ids.end());
    auto n = block_on(s.count_rows());
    EXPECT_TRUE(n.has_value()) << n.error().display();
    out.count = n.value_or(0);
    auto plan = block_on(s.explain_plan(false));
    EXPECT_TRUE(plan.has_value());
    out.plan = plan.value_or("");
    return out;
  }

  static size_t scans_in(const std::string& plan) {
    size_t n = 0;
    for (size_t at = plan.find("VexilScan"); at != std::string::npos; at = plan.find("VexilScan", at + 1)) ++n;
    return n;
  }

  Dataset ds_;
};

const char* const kFilters[] = {
    "id = 50",
    "id = 45",
    "id >= 10 AND id < 47",
    "id > 38 AND id <= 41",
    "id < 5 OR id > 42",
    "NOT (id < 30)",
    "id != 44",
    "cat = 'c2'",
    "cat IN ('c1', 'c3') AND id < 50",
    "cat = 'c0' OR id = 46",
};

TEST_F(ScanIndexEntriesTest, TheFirstEntryAnswersAndTheOtherFragmentsAreScanned) {
  for (const char* filter : kFilters) {
    SCOPED_TRACE(filter);
    auto want = run(filter, false);
    if (std::string(filter) != "id = 45") {
      ASSERT_FALSE(want.ids.empty());
    }
    auto got = run(filter, true);
    EXPECT_EQ(got.ids, want.ids);
    EXPECT_EQ(got.count, want.ids.size());
    // The first entries cover fragments 0-1 (ids) and 0 (cats): the
    // fragments the later entries cover are scanned beside the index.
    EXPECT_NE(got.plan.find("MaterializeIndex"), std::string::npos) << got.plan;
    EXPECT_EQ(scans_in(got.plan), 1u) << got.plan;
  }
}

TEST_F(ScanIndexEntriesTest, RowsAppendedAfterTheEntriesAreScanned) {
  ds_ = write(60, 20, WriteMode::Append);
  ASSERT_TRUE(block_on(delete_rows(ds_, "id IN (44, 70)")).has_value());
  for (const char* filter : kFilters) {
    SCOPED_TRACE(filter);
    auto want = run(filter, false);
    auto got = run(filter, true);
    EXPECT_EQ(got.ids, want.ids);
    EXPECT_EQ(got.count, want.ids.size());
    EXPECT_NE(got.plan.find("MaterializeIndex"), std::string::npos) << got.plan;
    EXPECT_EQ(scans_in(got.plan), 1u) << got.plan;
  }
}

TEST_F(ScanIndexEntriesTest, AnEntryWhoseFilesAreGoneFailsTheRead) {
  // The first entry of "id_idx", the one that answers, loses its files: a
  // filter the index answers fails through the stream with an error, never
  // a partial answer.
  auto entries = block_on(vexil::index::load_indices_by_name(ds_, "id_idx"));
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries.value().size(), 2u);
  auto dir = std::filesystem::path(uri()) / "_indices" / vexil_table::format::uuid_to_string(entries.value()[0].uuid);
  ASSERT_TRUE(std::filesystem::exists(dir)) << dir;
  std::filesystem::remove_all(dir);
  auto fresh = reopen();
  auto s = scan(fresh);
  ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
  s.set_sql_filter("id = 50");
  auto batches = block_on(s.try_into_batches());
  EXPECT_FALSE(batches.has_value());
}

TEST_F(ScanIndexEntriesTest, StatisticsOpenEveryEntry) {
  auto text = block_on(vexil::index::index_statistics(ds_, "cat_idx"));
  ASSERT_TRUE(text.has_value()) << text.error().display();
  pv::json::Reader reader(text.value());
  auto json = reader.parse_value();
  ASSERT_TRUE(json.has_value()) << text.value();
  const auto* indices = json.value().find("indices");
  ASSERT_NE(indices, nullptr);
  ASSERT_TRUE(indices->is_array()) << text.value();
  ASSERT_EQ(indices->as_array().size(), 2u) << text.value();
  EXPECT_EQ(text.value().rfind("{\"index_type\":\"Bitmap\",\"name\":\"cat_idx\",\"num_indices\":2,", 0), 0u)
      << text.value();
  // 59 live rows of 60, and a delta of one fragment (20 rows) beside one of
  // two (40 rows less the deleted two).
  EXPECT_NE(text.value().find("\"num_indexed_rows_per_delta\":[19,39]"), std::string::npos) << text.value();

  // An entry whose files are gone fails the call with that entry's error.
  auto entries = block_on(vexil::index::load_indices_by_name(ds_, "cat_idx"));
  ASSERT_TRUE(entries.has_value());
  const auto uuid = vexil_table::format::uuid_to_string(entries.value()[1].uuid);
  std::filesystem::remove_all(std::filesystem::path(uri()) / "_indices" / uuid);
  auto failed = block_on(vexil::index::index_statistics(reopen(), "cat_idx"));
  ASSERT_FALSE(failed.has_value());
}

}  // namespace
}  // namespace vexil::dataset::scanner
