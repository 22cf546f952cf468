#include <gtest/gtest.h>

#include <deque>
#include <numeric>
#include <set>
#include <thread>

#include "take_fixture.h"
#include "vexil/dataset/count.h"
#include "vexil/dataset/delete.h"
#include "vexil/dataset/fragment/opened_files.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/take/dataset_take.h"
#include "vexil_table/io/deletion.h"

namespace vexil::dataset {
namespace {

using pv::runtime::block_on;
using testing::ids_of;
using vexil_core::ErrorKind;

std::vector<int64_t> iota(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

class DeleteByPredicate : public testing::ModelDataset {
 protected:
  // Two fragments of ids 0..9 and 10..19, fragment 1 with 10 and 11 deleted.
  DatasetPtr two_fragments() {
    add_fragment(0, iota(0, 10));
    add_fragment(1, iota(10, 20));
    mark_deleted(1, {0, 1});
    return publish();
  }
  std::vector<int64_t> all_ids(const DatasetPtr& ds) {
    auto n = block_on(count_rows_unfiltered(ds));
    EXPECT_TRUE(n.has_value());
    std::vector<uint64_t> offsets(n.value());
    std::iota(offsets.begin(), offsets.end(), uint64_t{0});
    auto b = block_on(ds->take(offsets, take::ProjectionSpec::schema(testing::chunk_schema())));
    EXPECT_TRUE(b.has_value()) << b.error().display();
    return ids_of(b.value());
  }
  DatasetPtr at_version(uint64_t v) {
    auto ds = block_on(DatasetBuilder::from_uri(dir_.string()).with_version(v).load());
    EXPECT_TRUE(ds.has_value()) << ds.error().display();
    return std::make_shared<const Dataset>(std::move(ds).value());
  }
  Dataset writable(const DatasetPtr& ds) { return *ds; }
};

TEST_F(DeleteByPredicate, PredicatesAndVersionHistory) {
  auto v1 = two_fragments();
  const auto before = all_ids(v1);
  ASSERT_EQ(before.size(), 18u);

  struct Case {
    std::string predicate;
    std::vector<int64_t> deleted;  // ids gone after this step
    size_t fragments_after;
  };
  std::vector<Case> steps = {
      {" False ", {}, 2},
      {"id = 3 OR id = 12", {3, 12}, 2},
      {"id > 1000", {}, 2},           // matches nothing
      {"_rowaddr = 2", {2}, 2},       // the row columns are there to filter on
      {"id >= 10", iota(10, 20), 1},  // empties fragment 1: dropped
      {"1 = 0", {}, 1},               // plans to false
      {"  TRUE\t", iota(0, 10), 0},   // everything, without reading
  };
  Dataset ds = writable(v1);
  std::vector<std::vector<int64_t>> history = {before};
  std::set<int64_t> gone = {10, 11};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.predicate);
    const uint64_t version = ds.version();
    auto r = block_on(dataset::delete_rows(ds, step.predicate));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(ds.version(), version + 1);
    EXPECT_EQ(ds.fragments().size(), step.fragments_after);
    for (int64_t id : step.deleted) gone.insert(id);
    std::vector<int64_t> want;
    for (int64_t id : iota(0, 20))
      if (!gone.count(id)) want.push_back(id);
    auto now = std::make_shared<const Dataset>(ds);
    EXPECT_EQ(all_ids(now), want);
    auto filtered = block_on(count_rows(now, std::string("id < 5")));
    ASSERT_TRUE(filtered.has_value()) << filtered.error().display();
    EXPECT_EQ(filtered.value(), uint64_t(std::count_if(want.begin(), want.end(), [](int64_t i) { return i < 5; })));
    history.push_back(want);
  }
  // Every older version keeps its own rows.
  for (uint64_t v = 1; v <= history.size(); ++v) {
    SCOPED_TRACE(v);
    EXPECT_EQ(all_ids(at_version(v)), history[v - 1]);
  }
}

TEST_F(DeleteByPredicate, FragmentOutcomes) {
  auto ds = two_fragments();
  const Fragment f0 = ds->fragments()[0];
  struct Case {
    std::string predicate;
    bool emptied;
    bool unchanged;
    std::vector<uint32_t> offsets;  // the new vector when changed
  };
  std::vector<Case> cases = {
      {"TRUE", true, false, {}},
      {"false", false, true, {}},
      // Unicode white space around the literal: no-break, ideographic and
      // line-separator spaces, next line.
      {"\u00a0TRUE\u3000", true, false, {}},
      {"\u2028False\u0085\u202f", false, true, {}},
      {"id = 99", false, true, {}},
      {"id < 10", true, false, {}},
      {"id % 3 = 0", false, false, {0, 3, 6, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.predicate);
    auto r = block_on(delete_fragment_rows(ds, f0, c.predicate));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r.value().first, f0);
    if (c.emptied) {
      EXPECT_FALSE(r.value().second.has_value());
      continue;
    }
    ASSERT_TRUE(r.value().second.has_value());
    if (c.unchanged) {
      EXPECT_EQ(*r.value().second, f0);
      continue;
    }
    const Fragment& updated = *r.value().second;
    ASSERT_TRUE(updated.deletion_file.has_value());
    auto dv = block_on(vexil_table::io::deletion::read_deletion_file(base_, updated, *store_));
    ASSERT_TRUE(dv.has_value() && dv.value().has_value());
    EXPECT_EQ(vexil_core::utils::deletion::deletion_vector_to_sorted_iter(*dv.value()), c.offsets);
  }
  // A control character is no white space: the text is no literal, and the
  // filter it makes is refused, not taken for "true".
  auto control = block_on(delete_fragment_rows(ds, f0, "\x1ftrue"));
  ASSERT_FALSE(control.has_value());
  EXPECT_EQ(control.error().kind(), ErrorKind::IO);
  EXPECT_NE(control.error().display().find("sql parser error"), std::string::npos) << control.error().display();
  // Rows deleted already count: matching only them changes nothing.
  const Fragment f1 = ds->fragments()[1];
  auto again = block_on(delete_fragment_rows(ds, f1, "id = 10 OR id = 11"));
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(*again.value().second, f1);
}

// The delete as an operation of a listed fragment: its new handle carries
// the deletion file, an unchanged one the same record, an emptied one none;
// a fragment handle made without the dataset handle is refused.
TEST_F(DeleteByPredicate, FragmentHandleDelete) {
  auto ds = two_fragments();
  const auto listed = fragment::list_file_fragments(*ds);
  ASSERT_EQ(listed.size(), 2u);
  const Fragment f1 = listed[1].metadata();

  auto changed = block_on(delete_rows(listed[1], "id % 2 = 0"));
  ASSERT_TRUE(changed.has_value()) << changed.error().display();
  ASSERT_TRUE(changed.value().has_value());
  EXPECT_EQ(changed.value()->id(), 1u);
  const Fragment& updated = changed.value()->metadata();
  ASSERT_TRUE(updated.deletion_file.has_value());
  EXPECT_NE(updated.deletion_file, f1.deletion_file);
  auto dv = block_on(vexil_table::io::deletion::read_deletion_file(base_, updated, *store_));
  ASSERT_TRUE(dv.has_value() && dv.value().has_value());
  // 10 and 11 were deleted before; the even ids 12..18 are added.
  EXPECT_EQ(vexil_core::utils::deletion::deletion_vector_to_sorted_iter(*dv.value()),
            (std::vector<uint32_t>{0, 1, 2, 4, 6, 8}));
  // The new handle reads the fragment with those rows gone.
  auto live = block_on(changed.value()->live_row_count());
  ASSERT_TRUE(live.has_value()) << live.error().display();
  EXPECT_EQ(live.value(), 4u);

  auto same = block_on(delete_rows(listed[1], " FALSE "));
  ASSERT_TRUE(same.has_value()) << same.error().display();
  ASSERT_TRUE(same.value().has_value());
  EXPECT_EQ(same.value()->metadata(), f1);

  auto emptied = block_on(delete_rows(listed[0], "id < 10"));
  ASSERT_TRUE(emptied.has_value()) << emptied.error().display();
  EXPECT_FALSE(emptied.value().has_value());

  auto bad = block_on(delete_rows(listed[0], "missing_column = 1"));
  ASSERT_FALSE(bad.has_value());

  auto bare = std::make_shared<fragment::FragmentDataset>(*listed[0].dataset());
  bare->handle = nullptr;
  auto refused = block_on(delete_rows(fragment::FileFragment(bare, listed[0].metadata()), "id = 1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Internal);
}

// The rows of a delete's scan as deletion files, each fragment's written
// once its rows have moved on. Row addresses in fragment order, a fragment
// met again after its file was written (all its rows must end in the
// file), a fragment emptied, rows already deleted, a fragment the version
// lacks; an error of the batches after files were written.
TEST_F(DeleteByPredicate, MatchedRowsBecomeDeletionFiles) {
  add_fragment(0, iota(0, 10));
  add_fragment(1, iota(10, 20));
  add_fragment(2, iota(20, 24));
  mark_deleted(1, {0, 1});
  auto ds = publish();
  auto addr = [](uint64_t f, uint64_t o) { return (f << 32) | o; };
  auto batch = [](std::vector<uint64_t> addrs) -> vexil_core::Result<pv::columnar::RecordBatch> {
    auto schema = pv::columnar::Schema::make({pv::columnar::Field::make("_rowaddr", pv::columnar::DataType::uint64(), false)});
    return pv::columnar::RecordBatch::try_new(schema, {pv::columnar::UInt64Array::from_values(std::move(addrs))}).value();
  };
  auto pull = [](std::vector<vexil_core::Result<pv::columnar::RecordBatch>> items) {
    auto q = std::make_shared<std::deque<vexil_core::Result<pv::columnar::RecordBatch>>>(
        std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    return PullFn<vexil_core::Result<pv::columnar::RecordBatch>>(
        [q]() -> Task<std::optional<vexil_core::Result<pv::columnar::RecordBatch>>> {
          if (q->empty()) co_return std::nullopt;
          auto v = std::move(q->front());
          q->pop_front();
          co_return std::optional<vexil_core::Result<pv::columnar::RecordBatch>>(std::move(v));
        });
  };
  auto deleted_offsets = [&](const Fragment& f) {
    auto dv = block_on(vexil_table::io::deletion::read_deletion_file(base_, f, *store_));
    EXPECT_TRUE(dv.has_value() && dv.value().has_value());
    if (!dv || !dv.value()) return std::vector<uint32_t>{};
    return vexil_core::utils::deletion::deletion_vector_to_sorted_iter(*dv.value());
  };

  {
    std::vector<vexil_core::Result<pv::columnar::RecordBatch>> items;
    items.push_back(batch({addr(0, 1), addr(0, 2)}));
    items.push_back(batch({addr(0, 5), addr(1, 3), addr(1, 1)}));  // fragment 0 is done here
    items.push_back(batch({addr(9, 0), addr(2, 0), addr(2, 1)}));
    items.push_back(batch({addr(0, 7), addr(2, 2), addr(2, 3)}));  // fragment 0 again
    std::vector<Fragment> updated;
    std::vector<uint64_t> emptied;
    auto r = block_on(delete_matched_rows(ds, pull(std::move(items)), 1, updated, emptied));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(emptied, std::vector<uint64_t>{2});
    ASSERT_EQ(updated.size(), 2u);
    EXPECT_EQ(updated[0].id, 0u);
    EXPECT_EQ(deleted_offsets(updated[0]), (std::vector<uint32_t>{1, 2, 5, 7}));
    EXPECT_EQ(updated[1].id, 1u);
    EXPECT_EQ(deleted_offsets(updated[1]), (std::vector<uint32_t>{0, 1, 3}));
  }
  {
    // Rows deleted already change nothing.
    std::vector<vexil_core::Result<pv::columnar::RecordBatch>> items;
    items.push_back(batch({addr(1, 0), addr(1, 1)}));
    std::vector<Fragment> updated;
    std::vector<uint64_t> emptied;
    ASSERT_TRUE(block_on(delete_matched_rows(ds, pull(std::move(items)), 4, updated, emptied)).has_value());
    EXPECT_TRUE(updated.empty());
    EXPECT_TRUE(emptied.empty());
  }
  {
    std::vector<vexil_core::Result<pv::columnar::RecordBatch>> items;
    items.push_back(batch({addr(0, 1)}));
    items.push_back(batch({addr(1, 2)}));
    items.push_back(pv::Err(vexil_core::Error::io(pv::BoxError::msg("the scan broke off"))));
    std::vector<Fragment> updated;
    std::vector<uint64_t> emptied;
    auto r = block_on(delete_matched_rows(ds, pull(std::move(items)), 4, updated, emptied));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().display().find("the scan broke off"), std::string::npos) << r.error().display();
    EXPECT_TRUE(updated.empty());
    EXPECT_TRUE(emptied.empty());
  }
  // Nothing was committed: the version still reads every row but the two it
  // had deleted.
  EXPECT_EQ(all_ids(ds).size(), 22u);
}

// Rows deleted by a filter are stored as a set of offsets up to the set's
// limit of 5,000 and as a bitmap beyond it.
TEST_F(DeleteByPredicate, TheDeletionFileKindFollowsTheNumberOfRowsDeleted) {
  add_fragment(0, iota(0, 5001));
  add_fragment(1, iota(10000, 15002));
  Dataset ds = writable(publish());
  auto r = block_on(dataset::delete_rows(ds, "id < 4999 OR (id >= 10000 AND id < 15000)"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const auto& fragments = *ds.manifest().fragments;
  ASSERT_EQ(fragments.size(), 2u);
  struct Case {
    uint64_t deleted;
    vexil_table::format::DeletionFileType kind;
  };
  // Fewer than 5000 offsets are a set; 5000 or more a bitmap.
  const Case cases[] = {{4999, vexil_table::format::DeletionFileType::Array},
                        {5000, vexil_table::format::DeletionFileType::Bitmap}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(fragments[i].deletion_file.has_value());
    EXPECT_EQ(fragments[i].deletion_file->file_type, cases[i].kind);
    EXPECT_EQ(fragments[i].deletion_file->num_deleted_rows, cases[i].deleted);
  }
  EXPECT_EQ(all_ids(std::make_shared<const Dataset>(ds)), (std::vector<int64_t>{4999, 5000, 15000, 15001}));
}

// What a version opened (files, take readers, the scan source) goes with
// its last handle: a read that planned a take over it and the delete that
// moved the handle on keep nothing of it, on any thread.
TEST_F(DeleteByPredicate, AVersionLeftBehindIsReleased) {
  Dataset ds = writable(two_fragments());
  const std::weak_ptr<OpenedFiles> opened = ds.opened_files();
  {
    auto scan = scanner::scan(ds);
    scan.set_sql_filter("id < 5");
    ASSERT_TRUE(scan.project_str_columns({"text"}).has_value());
    auto batches = block_on(scan.try_into_batches());
    ASSERT_TRUE(batches.has_value()) << batches.error().display();
    size_t rows = 0;
    for (const auto& b : batches.value()) rows += size_t(b.num_rows());
    EXPECT_EQ(rows, 5u);
  }
  ASSERT_FALSE(opened.expired());
  ASSERT_TRUE(block_on(dataset::delete_rows(ds, "id = 1")).has_value());
  EXPECT_NE(ds.opened_files(), opened.lock());
  EXPECT_TRUE(opened.expired());
}

TEST_F(DeleteByPredicate, BadPredicateLeavesTheDatasetAlone) {
  auto v1 = two_fragments();
  Dataset ds = writable(v1);
  for (std::string bad : {"nope = 1", "id = ", "id +"}) {
    SCOPED_TRACE(bad);
    auto r = block_on(dataset::delete_rows(ds, bad));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(ds.version(), 1u);
  }
  auto latest = block_on(DatasetBuilder::from_uri(dir_.string()).load());
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest.value().version(), 1u);
  EXPECT_EQ(all_ids(std::make_shared<const Dataset>(latest.value())).size(), 18u);

  // A version without fragments has nothing to filter: any predicate
  // commits an empty delete.
  ASSERT_TRUE(block_on(dataset::delete_rows(ds, "true")).has_value());
  ASSERT_TRUE(ds.fragments().empty());
  const uint64_t empty_version = ds.version();
  auto r = block_on(dataset::delete_rows(ds, "nope = 1"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(ds.version(), empty_version + 1);
}

TEST_F(DeleteByPredicate, ConcurrentDeletes) {
  auto v1 = two_fragments();
  // Threads deleting rows of the same fragment from the same version: one
  // lands, the others are refused as conflicts.
  constexpr int kThreads = 4;
  std::vector<vexil_core::Status> results(kThreads);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Dataset mine = *v1;
        mine.set_session(new_session());
        results[t] = block_on(dataset::delete_rows(mine, "id = " + std::to_string(t)));
      });
    }
    for (auto& th : threads) th.join();
  }
  int landed = 0;
  for (auto& r : results) {
    if (r.has_value()) {
      ++landed;
    } else {
      EXPECT_EQ(r.error().kind(), ErrorKind::CommitConflict) << r.error().display();
    }
  }
  EXPECT_EQ(landed, 1);
  auto latest = std::make_shared<const Dataset>(block_on(DatasetBuilder::from_uri(dir_.string()).load()).value());
  EXPECT_EQ(latest->version(), 2u);
  EXPECT_EQ(all_ids(latest).size(), 17u);

  // Deletes of different fragments all land, each on the newest version.
  std::vector<vexil_core::Status> split(2);
  {
    std::thread a([&] {
      Dataset mine = *latest;
      split[0] = block_on(dataset::delete_rows(mine, "id = 5 OR id = 6"));
    });
    std::thread b([&] {
      Dataset mine = *latest;
      split[1] = block_on(dataset::delete_rows(mine, "id = 15"));
    });
    a.join();
    b.join();
  }
  for (auto& r : split) EXPECT_TRUE(r.has_value()) << r.error().display();
  auto last = std::make_shared<const Dataset>(block_on(DatasetBuilder::from_uri(dir_.string()).load()).value());
  EXPECT_EQ(last->version(), 4u);
  auto ids = all_ids(last);
  EXPECT_EQ(ids.size(), 14u);
  for (int64_t id : {5, 6, 15, 10, 11}) EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 0) << id;
}

}  // namespace
}  // namespace vexil::dataset
