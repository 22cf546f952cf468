// Indexes made of several entries, each covering fragments of its own (an
// index extended without being rebuilt): the entries open one after the
// other in list order; full-text searches and filtered reads answer from
// the first entry and scan the rest, and key lookups find the rows of every
// entry.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "index_fixture.h"
#include "pv/base/random.h"
#include "pv/columnar/compute.h"
#include "pv/query/one_shot.h"
#include "pv/query/plan.h"
#include "pv/tracing/tracing.h"
#include "scan_index_entries.h"
#include "vexil/dataset/commit.h"
#include "vexil/dataset/delete.h"
#include "vexil/dataset/scanner/index_access.h"
#include "vexil/dataset/write/merge_insert.h"
#include "vexil/index/scalar/scalar.h"
#include "vexil/io/exec/scalar_index.h"

namespace vexil::dataset::scanner {
namespace {

namespace col = pv::columnar;
namespace q = pv::query;
using vexil::index::ScalarIndexKind;
using vexil::index::testing::block_on;
using vexil::index::testing::body_of;
using vexil::index::testing::IndexDatasetTest;
using vexil_table::format::IndexMetadata;
using write::WriteMode;

using index_entries::entry;
using index_entries::new_uuid;

class ScanIndexDeltasTest : public IndexDatasetTest {
 protected:
  // Rows 0-59 in three fragments: the B-tree "id_idx" and the full-text
  // "body_idx" each have one entry over fragments 0-1 and one over
  // fragment 2. Rows 60-79 are appended after (no entry covers them); ids
  // 7 (first entry), 45 and 46 (second entry) and 70 are deleted.
  void SetUp() override {
    IndexDatasetTest::SetUp();
    ds_ = write(0, 60, WriteMode::Create);
    ASSERT_EQ(ds_.fragments().size(), 3u);
    ids_ = {entry(ds_, "id_idx", "id", false, {0, 1}), entry(ds_, "id_idx", "id", false, {2})};
    bodies_ = {entry(ds_, "body_idx", "body", true, {0, 1}), entry(ds_, "body_idx", "body", true, {2})};
    std::vector<IndexMetadata> all{ids_[0], ids_[1], bodies_[0], bodies_[1]};
    auto target = std::make_shared<const Dataset>(ds_);
    auto tx = new_transaction(ds_.version(), Operation{op::CreateIndex{all, {}}});
    auto committed = block_on(CommitRequest(target).commit(std::move(tx)));
    ASSERT_TRUE(committed.has_value()) << committed.error().display();
    ds_ = write(60, 20, WriteMode::Append);
    ASSERT_TRUE(block_on(delete_rows(ds_, "id IN (7, 45, 46, 70)")).has_value());
  }

  static bool deleted(int64_t id) { return id == 7 || id == 45 || id == 46 || id == 70; }

  Dataset ds_;
  std::vector<IndexMetadata> ids_, bodies_;
};

TEST_F(ScanIndexDeltasTest, EntriesOpenInListOrder) {
  auto opened = block_on(vexil::index::open_index_deltas(ds_, "id", ids_));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  ASSERT_EQ(opened.value().size(), 2u);
  // Each entry holds the rows of its own fragments: 40 and 20 values.
  std::vector<col::ScalarValue> every_id;
  for (int64_t id = 0; id < 80; ++id) every_id.push_back(col::ScalarValue::int64(id));
  const auto query = vexil_index::scalar::SargableQuery::is_in(every_id);
  const std::vector<uint64_t> sizes = {40, 20};
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(opened.value()[i].scalar && opened.value()[i].scalar->scalar);
    auto found = block_on(opened.value()[i].scalar->scalar->search(query));
    ASSERT_TRUE(found.has_value()) << found.error().display();
    auto rows = vexil_core::utils::mask::row_id_tree_map_row_ids(found.value());
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->size(), sizes[i]) << "entry " << i;
  }

  auto none = block_on(vexil::index::open_index_deltas(ds_, "id", {}));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none.value().empty());

  // An entry whose files are gone ends the walk with its own error.
  IndexMetadata missing = ids_[1];
  missing.uuid = new_uuid();
  auto failed = block_on(vexil::index::open_index_deltas(ds_, "id", {ids_[0], missing, ids_[1]}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().display().find(vexil_table::format::uuid_to_string(missing.uuid)), std::string::npos)
      << failed.error().display();
}

TEST_F(ScanIndexDeltasTest, FullTextSearchFindsTheRowsOfEveryFragment) {
  struct Case {
    const char* query;
    std::function<bool(int64_t)> matches;
  };
  const std::vector<Case> cases = {
      {"apple", [](int64_t id) { return body_of(id).find("apple") != std::string::npos; }},
      {"green", [](int64_t id) { return body_of(id).find("green") != std::string::npos; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto s = scan(ds_);
    ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
    vexil_index::scalar::inverted::FullTextSearchQuery fts;
    fts.query = c.query;
    ASSERT_TRUE(s.set_full_text_query(fts).has_value());
    auto batches = block_on(s.try_into_batches());
    ASSERT_TRUE(batches.has_value()) << batches.error().display();
    std::vector<int64_t> got;
    for (const auto& b : batches.value()) {
      auto id = std::dynamic_pointer_cast<const col::Int64Array>(b.column_by_name("id"));
      for (int64_t i = 0; id && i < id->len(); ++i) got.push_back(id->value(i));
    }
    std::sort(got.begin(), got.end());
    std::vector<int64_t> want;
    for (int64_t id = 0; id < 80; ++id)
      if (!deleted(id) && c.matches(id)) want.push_back(id);
    EXPECT_EQ(got, want);
  }
}

TEST_F(ScanIndexDeltasTest, KeyLookupsFindTheRowsOfEveryEntry) {
  // Keys in the first entry, the second (one deleted), the appended rows,
  // and one nowhere.
  col::Int64Builder keys;
  for (int64_t k : {3, 7, 44, 45, 50, 65, 99}) keys.append_value(k);
  auto key_schema = col::Schema::make({col::Field::make("id", col::DataType::int64(), true)});
  auto batch = col::RecordBatch::try_new(key_schema, {keys.finish()}).value();
  auto source = std::make_shared<const DatasetScanSource>(ds_);
  q::ExecutionPlanRef input = std::make_shared<const q::OneShotExec>(q::memory_stream(key_schema, {batch}));
  auto lookup = io::exec::scalar_index::new_map_index_exec(source, "id", input);
  // The entries are searched as the key query's evaluation searches an
  // index: inside an "evaluate" span of the expression's target.
  struct Evaluations final : pv::tracing::Subscriber {
    void on_event(const pv::tracing::Event&) override {}
    void on_span_new(const pv::tracing::SpanData& s) override {
      if (s.name == "evaluate" && s.target == "vexil_index::scalar::expression") ++count;
    }
    std::atomic<int> count{0};
  };
  auto evaluations = std::make_shared<Evaluations>();
  std::optional<q::QResult<std::vector<col::RecordBatch>>> collected;
  {
    pv::tracing::ScopedCapture levels(pv::tracing::Level::debug);
    pv::tracing::ScopedSubscriber recording(evaluations);
    auto stream = lookup->execute(0, q::TaskContext::from_session(q::SessionContext()));
    ASSERT_TRUE(stream.has_value());
    collected.emplace(block_on(q::collect(std::move(stream).value())));
  }
  EXPECT_EQ(evaluations->count.load(), 1);
  auto& batches = *collected;
  ASSERT_TRUE(batches.has_value()) << batches.error().display();
  std::vector<int64_t> found;
  const auto by_rowid = id_by_rowid(ds_);
  for (const auto& b : batches.value()) {
    auto rid = std::dynamic_pointer_cast<const col::UInt64Array>(b.column(0));
    for (int64_t i = 0; rid && i < rid->len(); ++i) found.push_back(by_rowid.at(rid->value(i)));
  }
  std::sort(found.begin(), found.end());
  // Rows of fragments no entry covers are not the lookup's.
  EXPECT_EQ(found, (std::vector<int64_t>{3, 44, 50}));

  // A merge through the index updates rows of both entries and of the
  // appended fragment, and inserts only the keys that are nowhere.
  auto ds = std::make_shared<const Dataset>(ds_);
  auto builder = write::merge_insert::MergeInsertBuilder::try_new(ds, {"id"});
  ASSERT_TRUE(builder.has_value());
  builder.value().when_matched(write::merge_insert::WhenMatched::update_all());
  auto index = block_on(write::merge_insert::find_key_index(ds, builder.value().params()));
  ASSERT_TRUE(index.has_value() && index.value().has_value());
  auto job = builder.value().try_build();
  ASSERT_TRUE(job.has_value());
  auto rows = vexil::index::testing::rows(0, 100);
  std::vector<uint64_t> pick = {3, 44, 50, 65, 99};
  auto picked = col::take_record_batch(rows, *col::UInt64Array::from_values(pick));
  ASSERT_TRUE(picked.has_value());
  auto reader = std::make_unique<col::VectorRecordBatchReader>(picked.value().schema(),
                                                               std::vector<col::RecordBatch>{picked.value()});
  auto r = block_on(std::move(job).value().execute_reader(std::move(reader)));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r.value().stats, (write::merge_insert::MergeRowCounts{1, 4, 0}));
  std::vector<int64_t> want;
  for (int64_t id = 0; id < 80; ++id)
    if (!deleted(id)) want.push_back(id);
  want.push_back(99);
  EXPECT_EQ(scan_ids(*r.value().dataset, ""), want);
}

TEST_F(ScanIndexDeltasTest, FilteredReadsEqualTheUnindexedRoad) {
  for (const char* filter : {"id = 50", "id < 5 OR id > 42", "id >= 44 AND id < 47", "id IN (7, 45, 65)"}) {
    SCOPED_TRACE(filter);
    auto want = [&] {
      auto s = scan(ds_);
      EXPECT_TRUE(s.project_str_columns({"id"}).has_value());
      s.set_sql_filter(filter);
      s.use_scalar_indices(false);
      auto b = block_on(s.try_into_batches());
      std::vector<int64_t> out;
      for (const auto& x : b.value()) {
        auto c = std::dynamic_pointer_cast<const col::Int64Array>(x.column_by_name("id"));
        for (int64_t i = 0; c && i < c->len(); ++i) out.push_back(c->value(i));
      }
      std::sort(out.begin(), out.end());
      return out;
    }();
    EXPECT_EQ(scan_ids(ds_, filter), want);
  }
}

}  // namespace
}  // namespace vexil::dataset::scanner
