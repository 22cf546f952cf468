// Compaction: the plan over measured fragments, the address map, the cut of
// stable row ids, and whole compactions of real local datasets (rows kept,
// row ids followed, versions published, cleanup afterwards).
#include <gtest/gtest.h>

#include <set>

#include "compact_support.h"
#include "pv/base/random.h"
#include "pv/tracing/tracing.h"
#include "vexil/dataset/cleanup/cleanup.h"
#include "vexil/dataset/commit.h"
#include "vexil/dataset/optimize/optimize.h"
#include "vexil/io/commit/commit.h"
#include "vexil_table/rowids/serialization.h"
#include "vexil_table/rowids_rechunk.h"

namespace vexil::dataset::optimize {
namespace {

using testing::block_on;
using testing::LocalDataset;
using vexil_core::utils::mask::Bitmap;
using vexil_table::rowids::RowIdSequence;

// Metadata only: no such file exists on disk, which is enough for the planner, the address map and
// the rechunking. Passing nullopt for rows models a fragment whose physical row count is not
// recorded.
Fragment frag(uint64_t id, std::optional<uint64_t> rows) {
  Fragment f;
  f.id = id;
  f.physical_rows = rows;
  f.files.push_back(vexil_table::format::DataFile{fmt::format("{}.vexil", id), {0}, {0}, 2, 0});
  return f;
}

// Fragment ids of every task.
std::vector<std::vector<uint64_t>> plan(const std::vector<std::pair<uint64_t, uint64_t>>& physical_deleted,
                                        CompactionConfig config, std::vector<Bitmap> index_sets = {}) {
  // Fragment ids equal the positions in the input, so the expected plans can be read as indexes
  // into each case's list.
  std::vector<std::pair<Fragment, FragmentMeasure>> measured;
  for (size_t i = 0; i < physical_deleted.size(); ++i)
    measured.emplace_back(frag(i, physical_deleted[i].first),
                          FragmentMeasure{physical_deleted[i].first, physical_deleted[i].second});
  auto valid = validate_config(config).value();
  // Two stages: neighbouring candidates are first gathered into runs, then each run is cut by live
  // rows into tasks. The target must come from the validated configuration that planned the runs.
  auto tasks = tasks_from_runs(plan_runs(measured, index_sets, valid), valid.fragment_row_target);
  std::vector<std::vector<uint64_t>> out;
  for (auto& t : tasks) {
    out.emplace_back();
    for (auto& f : t.fragments) out.back().push_back(f.id);
  }
  return out;
}

// Each fragment is written as a pair of physical and deleted rows.
TEST(CompactionPlan, TableOfPlans) {
  using Ids = std::vector<std::vector<uint64_t>>;
  // Larger than the default target, so a fragment of this size becomes a candidate only through
  // its deletions.
  constexpr uint64_t big = 2'000'000;
  CompactionConfig def;
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> fragments;
    CompactionConfig config;
    Ids want;
  };
  CompactionConfig t1000;
  t1000.fragment_row_target = 1000;
  CompactionConfig no_purge;
  // A deleted share cannot exceed 1, so this switches the purge off: 900,000 of 2,000,000 stays
  // unplanned.
  no_purge.purge_threshold = 1.0f;
  // The share must be above the threshold: 200,000 of 2,000,000 is exactly a tenth and stays, one
  // row more is rewritten. A piece closes once its live rows reach the target, unless the rest
  // falls short of it and joins the piece: 900 + 100 reaches 1000, but the remaining 50 is carried
  // along. In the last case live rows 300 + 300 + 600 close the first piece at three fragments,
  // where physical rows would have closed it at two.
  const Case cases[] = {
      {"fraction equal to the threshold", {{big, 0}, {big, 200'000}, {big, 0}}, def, {}},
      {"fraction above the threshold", {{big, 0}, {big, 200'001}, {big, 0}}, def, {{1}}},
      {"purge switched off", {{big, 0}, {big, 900'000}, {big, 0}}, no_purge, {}},
      {"three of 600,000", {{600'000, 0}, {600'000, 0}, {600'000, 0}}, def, {{0, 1, 2}}},
      {"four of 600,000", {{600'000, 0}, {600'000, 0}, {600'000, 0}, {600'000, 0}}, def, {{0, 1}, {2, 3}}},
      {"600 x 4, target 1000", {{600, 0}, {600, 0}, {600, 0}, {600, 0}}, t1000, {{0, 1}, {2, 3}}},
      {"1000 then 100", {{900, 0}, {100, 0}, {50, 0}}, t1000, {{0, 1, 2}}},
      {"a small one between large ones", {{big, 0}, {10, 0}, {big, 0}}, def, {}},
      {"empty fragments are small", {{0, 0}, {0, 0}}, def, {{0, 1}}},
      {"live rows decide the cut", {{600, 300}, {600, 300}, {600, 0}, {600, 0}, {600, 0}}, t1000, {{0, 1, 2}, {3, 4}}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan(c.fragments, c.config), c.want) << c.name;
}

// A fragment merged from indexed and unindexed rows would be neither covered nor uncovered, so a
// run may not cross a change in index coverage.
TEST(CompactionPlan, IndexCoverageSplitsRuns) {
  Bitmap first;
  first.add(0);
  // Two small neighbours, only the first indexed: two runs of one, none kept.
  EXPECT_EQ(plan({{10, 0}, {10, 0}}, {}, {first}), (std::vector<std::vector<uint64_t>>{}));
  Bitmap both;
  both.add(0);
  both.add(1);
  // With both neighbours under the same index the boundary disappears and they merge.
  EXPECT_EQ(plan({{10, 0}, {10, 0}}, {}, {both}), (std::vector<std::vector<uint64_t>>{{0, 1}}));
}

TEST(CompactionPlan, SplitKeepsPositionsAndCarriesTheTail) {
  // The three vectors run in parallel, one entry per fragment, and must be filled together.
  CandidateRun run;
  for (uint64_t i = 0; i < 4; ++i) {
    run.fragments.push_back(frag(i, 600));
    run.reasons.push_back(CandidateReason::TooSmall);
    run.live_rows.push_back(600);
  }
  // A half-open range of places in the manifest, unrelated to the fragment ids 0 to 3. Each piece
  // must keep its own part of it.
  run.positions = {5, 9};
  auto pieces = split_run_by_rows(run, 1000);
  // 600 + 600 passes 1000, which closes the first piece after two fragments; the remaining 1200 is
  // enough for a second.
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].positions, (std::pair<size_t, size_t>{5, 7}));
  EXPECT_EQ(pieces[1].positions, (std::pair<size_t, size_t>{7, 9}));
  // Three fragments hold 1800, still short of 2000, so the run closes only at the fourth and
  // nothing is left to split off.
  EXPECT_EQ(split_run_by_rows(run, 2000).size(), 1u);

  CandidateRun one;
  one.fragments.push_back(frag(0, 10));
  one.live_rows.push_back(10);
  one.reasons.push_back(CandidateReason::TooSmall);
  // Rewriting a single small fragment would yield the same fragment again, so such a run is
  // dropped. Without this rule every compaction would find the same work once more.
  EXPECT_TRUE(run_changes_nothing(one));
  one.reasons[0] = CandidateReason::OwnDeletions;
  // Deletions of its own make a lone fragment worth rewriting, since the deleted rows go away.
  EXPECT_FALSE(run_changes_nothing(one));
  EXPECT_TRUE(run_changes_nothing(CandidateRun{}));
}

TEST(CompactionPlan, RefusesSettingsThatNeverFinish) {
  CompactionConfig zero_target;
  zero_target.fragment_row_target = 0;
  CompactionConfig zero_tasks;
  zero_tasks.task_concurrency = 0;
  // Both zeros are refused during validation, before any plan is made.
  for (const auto& c : {zero_target, zero_tasks}) {
    auto r = validate_config(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::InvalidInput);
  }
  CompactionConfig off;
  // A threshold over 1 is accepted, unlike the zeros above, and merely turns the purge off.
  off.purge_threshold = 1.5f;
  EXPECT_FALSE(validate_config(off).value().purge_deletions);
}

// A row address holds the fragment id in its upper 32 bits and the row's offset in the lower 32.
TEST(AddressMap, MovedAndVanishedRows) {
  // The bitmap holds the addresses that were read as live. Offset 1 of fragment 5 is left out, so
  // it must appear in the map with no new address; the other three close up to offsets 0, 1 and 2
  // of fragment 9.
  Roaring64Map kept;
  for (uint64_t off : {0, 2, 3}) kept.add((uint64_t{5} << 32) + off);
  auto map = remapping::build_address_map(kept, {frag(5, 4)}, {frag(9, 3)}).value();
  AddressMap want{{uint64_t{5} << 32, uint64_t{9} << 32},
                  {(uint64_t{5} << 32) + 2, (uint64_t{9} << 32) + 1},
                  {(uint64_t{5} << 32) + 3, (uint64_t{9} << 32) + 2},
                  {(uint64_t{5} << 32) + 1, std::nullopt}};
  EXPECT_EQ(map, want);

  // Two old fragments across two new ones, and a new fragment of 0 rows.
  Roaring64Map across;
  // Live addresses are dealt out in ascending order to the new fragments in turn. Fragment 7 takes
  // two rows, one from each old fragment, fragment 8 has room for none and is passed over, and
  // fragment 9 takes the last.
  for (uint64_t a : {(uint64_t{1} << 32) + 1, (uint64_t{2} << 32) + 0, (uint64_t{2} << 32) + 1}) across.add(a);
  auto m2 =
      remapping::build_address_map(across, {frag(1, 2), frag(2, 3)}, {frag(7, 2), frag(8, 0), frag(9, 1)}).value();
  EXPECT_EQ(m2.at((uint64_t{1} << 32) + 1), uint64_t{7} << 32);
  EXPECT_EQ(m2.at(uint64_t{2} << 32), (uint64_t{7} << 32) + 1);
  EXPECT_EQ(m2.at((uint64_t{2} << 32) + 1), uint64_t{9} << 32);
  EXPECT_EQ(m2.at(uint64_t{1} << 32), std::nullopt);
  EXPECT_EQ(m2.at((uint64_t{2} << 32) + 2), std::nullopt);
  // One entry for each physical row of the old fragments, 2 + 3, whether it moved or vanished.
  EXPECT_EQ(m2.size(), 5u);

  // All rows deleted.
  auto m3 = remapping::transpose_row_addresses(Roaring64Map{}, {frag(3, 2)}, {}).value();
  // Even with no live row and no new fragment, each old address is listed as gone. An address
  // absent from the map would be indistinguishable from one the compaction never touched.
  EXPECT_EQ(m3, (AddressMap{{uint64_t{3} << 32, std::nullopt}, {(uint64_t{3} << 32) + 1, std::nullopt}}));
}

TEST(AddressMap, RefusesWhatWouldGiveAPartialMap) {
  struct Case {
    const char* name;
    std::vector<Fragment> old_fragments;
  };
  // Without a physical row count the vanished offsets cannot be listed, and the bitmap yields
  // addresses in ascending order, so old fragments must ascend too.
  const Case cases[] = {{"no old fragments", {}},
                        {"no physical rows", {frag(1, std::nullopt)}},
                        {"descending ids", {frag(4, 1), frag(2, 1)}}};
  for (const auto& c : cases) {
    auto r = remapping::build_address_map(Roaring64Map{}, c.old_fragments, {});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::InvalidInput) << c.name;
  }
}

TEST(Rechunk, CutsAcrossSequences) {
  // Ranges exclude their end: three ids here and five in the next, eight together for two chunks
  // of four. The first chunk therefore borrows one id from the second sequence.
  auto a = RowIdSequence::from_range(100, 103);
  auto b = RowIdSequence::from_range(200, 205);
  auto cut = vexil_table::rowids::rechunk_row_id_sequences({a, b}, {frag(0, 4), frag(1, 4)});
  ASSERT_TRUE(cut.has_value()) << cut.error().display();
  EXPECT_EQ(cut.value()[0].to_vector(), (std::vector<uint64_t>{100, 101, 102, 200}));
  EXPECT_EQ(cut.value()[1].to_vector(), (std::vector<uint64_t>{201, 202, 203, 204}));

  struct Case {
    std::vector<Fragment> fragments;
    const char* message;
  };
  // The chunk lengths must add up to exactly the number of ids: 9 asked of 8 is too few, 7 leaves
  // one over.
  const Case errors[] = {{{frag(0, 4), frag(1, 5)}, "Got too few segments for the provided chunk lengths"},
                         {{frag(0, 7)}, "Got too many segments for the provided chunk lengths"}};
  for (const auto& c : errors) {
    auto r = vexil_table::rowids::rechunk_row_id_sequences({RowIdSequence::from_range(0, 8)}, c.fragments);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::InvalidInput);
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << r.error().display();
  }
}

// id -> row id (the address without stable row ids) of every live row.
std::map<int64_t, uint64_t> row_ids(const Dataset& ds) {
  auto scan = scanner::scan(ds);
  // The row id is a system column that a scan returns only on request; the loop below relies on it
  // being present.
  scan.set_with_row_id();
  auto batches = block_on(scan.try_into_batches());
  EXPECT_TRUE(batches.has_value()) << batches.error().display();
  std::map<int64_t, uint64_t> out;
  for (const auto& b : batches.value()) {
    auto ids = testing::ids_of(b);
    auto* rid = pv::columnar::as_primitive<pv::columnar::UInt64Type>(*b.column_by_name("_rowid"));
    for (size_t i = 0; i < ids.size(); ++i) out[ids[i]] = rid->value(int64_t(i));
  }
  return out;
}

// Records what the commit hands the index remapper.
struct RecordingSource final : remapping::IndexRemapperSource {
  // Shared between the test, the source and the remapper it makes, because the remapper is handed
  // over to the compaction and may be gone when the test looks at the results.
  struct Seen {
    AddressMap map;
    std::vector<uint64_t> affected;
    int calls = 0;
  };
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  struct Remapper final : remapping::IndexIdRemapper {
    std::shared_ptr<Seen> seen;
    Task<vexil_core::Result<std::vector<remapping::IndexIdChange>>> remap_touched_indices(
        AddressMap map, std::vector<uint64_t> affected) override {
      seen->map = std::move(map);
      seen->affected = std::move(affected);
      // The count tells a remapper that was called with an empty map from one that was never
      // called.
      ++seen->calls;
      // An empty answer reports that no index was replaced, which is true of these datasets: they
      // have none.
      co_return std::vector<remapping::IndexIdChange>{};
    }
  };
  vexil_core::Result<std::unique_ptr<remapping::IndexIdRemapper>> make_remapper(const Dataset&) const override {
    auto r = std::make_unique<Remapper>();
    // The remapper gets the same record, so what it stores is visible through the source
    // afterwards.
    r->seen = seen;
    return std::unique_ptr<remapping::IndexIdRemapper>(std::move(r));
  }
};

TEST(CompactDataset, KeepsEveryLiveRowAndMapsEveryAddress) {
  LocalDataset local("compact");
  local.write(testing::id_range(0, 100), 10);  // ten fragments of ten rows
  // Deletes the 15 multiples of 7 below 100 and leaves 85 rows.
  Dataset ds = local.remove("id % 7 = 0");
  auto before_rows = testing::digest(ds);
  auto before_ids = row_ids(ds);
  uint64_t v0 = ds.version();

  auto source = std::make_shared<RecordingSource>();
  CompactionConfig config;
  // The live rows per fragment are 8, 9, 8, 9, 8 and then 9, 9, 8, 9, 8. The first five reach 42,
  // and the other 43 are enough for a second task.
  config.fragment_row_target = 40;
  config.task_concurrency = 2;
  auto stats = block_on(compact_dataset(ds, config, source));
  ASSERT_TRUE(stats.has_value()) << stats.error().display();
  EXPECT_EQ(stats.value().fragments_dropped, 10u);
  // Ten data files and ten deletion files: any ten consecutive ids contain a multiple of 7, so no
  // fragment came without deletions.
  EXPECT_EQ(stats.value().files_dropped, 10u + 10u);  // every fragment had deletions
  EXPECT_EQ(stats.value().fragments_written, ds.fragments().size());
  EXPECT_EQ(stats.value().files_written, ds.fragments().size());
  // One reservation per task, then the Rewrite.
  EXPECT_GE(ds.version(), v0 + 2);
  // The compaction moves the caller's handle to the new version; the next line checks that a fresh
  // open sees the same.
  EXPECT_EQ(testing::digest(ds), before_rows);
  EXPECT_EQ(testing::digest(local.open()), before_rows);
  EXPECT_EQ(before_rows.size(), 85u);
  EXPECT_LT(ds.fragments().size(), 10u);
  for (const auto& f : ds.fragments()) EXPECT_FALSE(f.deletion_file.has_value());

  auto after_ids = row_ids(ds);
  // The maps of all tasks are joined and handed over once, not task by task.
  ASSERT_EQ(source->seen->calls, 1);
  EXPECT_EQ(source->seen->affected.size(), 10u);
  // Deleted rows are counted as well: 85 moved and 15 vanished.
  EXPECT_EQ(source->seen->map.size(), 100u);
  // Follows each live row by its id: its old address, looked up in the map, must be the address a
  // scan reports now.
  for (const auto& [id, old_addr] : before_ids) EXPECT_EQ(source->seen->map.at(old_addr), after_ids.at(id)) << id;
  size_t vanished = 0;
  for (const auto& [addr, moved] : source->seen->map) vanished += moved ? 0 : 1;
  EXPECT_EQ(vanished, 15u);

  // The old version still reads the same rows; compacting again changes
  // nothing.
  EXPECT_EQ(testing::digest(local.open(v0)), before_rows);
  uint64_t v1 = ds.version();
  // The new fragments hold 42 and 43 rows, at or above the target and without deletions, so
  // nothing is a candidate. The stats stay zero and no version is published.
  auto again = block_on(compact_dataset(ds, config, source));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again.value(), CompactionStats{});
  EXPECT_EQ(ds.version(), v1);
}

TEST(CompactDataset, StableRowIdsTravelWithTheRows) {
  LocalDataset local("compact-stable");
  local.write(testing::id_range(0, 60), 10, /*stable_row_ids=*/true);
  // Deletes 15 of 60 rows; the 45 left fit in one task under the target of 1000.
  Dataset ds = local.remove("id % 4 = 1");
  auto before_rows = testing::digest(ds);
  auto before_ids = row_ids(ds);
  uint64_t v0 = ds.version();
  auto source = std::make_shared<RecordingSource>();
  CompactionConfig config;
  config.fragment_row_target = 1000;
  auto stats = block_on(compact_dataset(ds, config, source));
  ASSERT_TRUE(stats.has_value()) << stats.error().display();
  // One reservation for every new fragment, then the Rewrite; no index
  // remapping asked for.
  EXPECT_EQ(ds.version(), v0 + 2);
  // Stable row ids do not change when rows move, so an index that stores them needs no new
  // addresses.
  EXPECT_EQ(source->seen->calls, 0);
  EXPECT_EQ(ds.fragments().size(), 1u);
  EXPECT_EQ(testing::digest(ds), before_rows);
  // Here the row id column holds the stable ids, so the map must be equal before and after, unlike
  // the addresses in the test above.
  EXPECT_EQ(row_ids(ds), before_ids);
  EXPECT_EQ(row_ids(local.open()), before_ids);
}

TEST(CompactDataset, NothingToDoCommitsNothing) {
  LocalDataset local("compact-none");
  // A lone fragment without deletions gives the planner nothing to merge or purge.
  local.write(testing::id_range(0, 30), 30);
  Dataset ds = local.open();
  auto stats = block_on(compact_dataset(ds, CompactionConfig{}, std::nullopt));
  ASSERT_TRUE(stats.has_value()) << stats.error().display();
  EXPECT_EQ(stats.value(), CompactionStats{});
  EXPECT_EQ(local.open().version(), 1u);
  CompactionConfig bad;
  bad.fragment_row_target = 0;
  // The configuration is validated even though there is no work, so a bad target is reported on an
  // idle dataset too.
  auto refused = block_on(compact_dataset(ds, bad, std::nullopt));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::InvalidInput);
}

TEST(CompactDataset, ThenCleanupRemovesTheRewrittenFiles) {
  LocalDataset local("compact-cleanup");
  local.write(testing::id_range(0, 40), 10);
  Dataset ds = local.remove("id < 3");
  auto rows = testing::digest(ds);
  CompactionConfig config;
  config.fragment_row_target = 100;
  ASSERT_TRUE(block_on(compact_dataset(ds, config, std::nullopt)).has_value());
  // Stops short of the latest version, whose commit time stays current.
  for (uint64_t v = 1; v < ds.version(); ++v) local.age_version(v, std::chrono::hours(240));
  // Must follow the loop above: rewriting a manifest gives the file a fresh modification time,
  // which would undo the ageing.
  local.age_files(std::chrono::hours(240));
  auto stats = block_on(prune_old_versions(local.open(), cleanup::MaxAge{86400, 0}));
  ASSERT_TRUE(stats.has_value()) << stats.error().display();
  // The compaction has moved ds to the latest version, so this is every version before it.
  EXPECT_EQ(stats.value().removed_versions, ds.version() - 1);
  size_t data_files = 0;
  for (const auto& f : local.files()) data_files += f.rfind("data/", 0) == 0 ? 1 : 0;
  // Each fragment has one data file here, so a leftover file of a replaced fragment would make the
  // count too high.
  EXPECT_EQ(data_files, local.open().fragments().size());
  EXPECT_EQ(testing::digest(local.open()), rows);
}

}  // namespace
}  // namespace vexil::dataset::optimize

namespace vexil::dataset::optimize {
namespace {

TEST(CompactDataset, TaskListedOutOfIdOrderStillMapsEveryRow) {
  // A task may list its fragments in any manifest order; rows are read in
  // ascending id order so the captured ids still rise.
  LocalDataset local("compact-order");
  local.write(testing::id_range(0, 30), 10);  // fragments 0..2 of ten rows
  Dataset ds = local.remove("id % 3 = 0");
  auto before_ids = row_ids(ds);
  // Lists fragment 2 before fragment 0 and leaves out fragment 1.
  RewriteTask task{{ds.fragments()[2], ds.fragments()[0]}};
  CompactionConfig config;
  config.fragment_row_target = 100;
  // Runs the task alone, without the commit that would publish its result as a Rewrite.
  auto outcome = block_on(run_rewrite_task(ds, task, validate_config(config).value()));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(outcome.value().old_fragments[0].id, 2u);  // as planned
  ASSERT_EQ(outcome.value().new_fragments.size(), 1u);
  const auto& map = outcome.value().address_map;
  // Covers the physical rows of the two listed fragments and nothing of fragment 1.
  EXPECT_EQ(map.size(), 20u);
  // Fragment 0's live rows come first in the new fragment, then fragment 2's.
  uint64_t new_id = outcome.value().new_fragments[0].id;
  // Ids were written in ascending order, so walking them also walks the old addresses upwards, and
  // the expected new offset is a plain counter.
  uint64_t k = 0;
  for (const auto& [id, addr] : before_ids) {
    // The upper half of the address is the fragment id; fragment 1 took no part in the task.
    if ((addr >> 32) == 1) continue;
    EXPECT_EQ(map.at(addr), (new_id << 32) + k++) << id;
  }
  // Six live rows from fragment 0 and seven from fragment 2.
  EXPECT_EQ(k, 13u);
}

TEST(CompactDataset, StableRowIdsKeepTheTaskOrder) {
  // With stable row ids the rows are rewritten in the order the task lists
  // its fragments, and the carried row ids follow them.
  LocalDataset local("compact-stable-order");
  local.write(testing::id_range(0, 30), 10, /*stable_row_ids=*/true);  // fragments 0..2
  Dataset ds = local.remove("id % 3 = 0");
  auto ids = row_ids(ds);
  std::vector<int64_t> task_order;  // fragment 2's live rows, then fragment 0's
  std::vector<uint64_t> expected;
  // Builds the expected order by hand: 20, 22, 23, 25, 26, 28, 29 and then the live ids below 10.
  // Deleted ids are missing from the map and are skipped.
  for (int64_t first : {20, 0})
    for (int64_t id = first; id < first + 10; ++id)
      if (ids.count(id)) {
        task_order.push_back(id);
        expected.push_back(ids.at(id));
      }
  ASSERT_EQ(expected.size(), 13u);
  RewriteTask task{{ds.fragments()[2], ds.fragments()[0]}};
  CompactionConfig config;
  config.fragment_row_target = 100;
  auto outcome = block_on(run_rewrite_task(ds, task, validate_config(config).value()));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  // With stable row ids no address map is made; the ids travel in the new fragment's metadata
  // instead.
  EXPECT_TRUE(outcome.value().address_map.empty());
  ASSERT_EQ(outcome.value().new_fragments.size(), 1u);
  const auto& meta = outcome.value().new_fragments[0].row_id_meta;
  ASSERT_TRUE(meta.has_value());
  // The ids may be stored in more than one way; get_if gives null unless they are embedded in the
  // fragment itself.
  const auto* inline_ids = std::get_if<vexil_table::format::RowIdMeta::Inline>(&meta->value);
  ASSERT_NE(inline_ids, nullptr);
  auto seq = vexil_table::rowids::decode_row_id_sequence(inline_ids->bytes);
  ASSERT_TRUE(seq.has_value()) << seq.error().display();
  // The order counts as well as the content: the sequence pairs ids with rows by position, so
  // sorted ids would attach to the wrong rows.
  EXPECT_EQ(seq.value().to_vector(), expected);

  // Published, every row keeps its id and the rewritten rows read in the
  // task's order.
  std::vector<Fragment> written = outcome.value().new_fragments;
  // With stable row ids the task leaves its fragments without reserved ids, so the caller numbers
  // them, in place, before the Rewrite may name them.
  auto reserved = block_on(assign_reserved_fragment_ids(ds, written));
  ASSERT_TRUE(reserved.has_value()) << reserved.error().display();
  Operation op{op::Rewrite{{RewriteGroup{task.fragments, written}}, {}}};
  CommitRequest request(std::make_shared<const Dataset>(ds));
  // The reservation published a version but did not move ds, so this transaction names an older
  // read version and has to be committed on top of the reservation.
  auto committed = block_on(std::move(request).commit(new_transaction(ds.version(), std::move(op))));
  ASSERT_TRUE(committed.has_value()) << committed.error().display();
  // Compares all live rows, including those of fragment 1, which was not rewritten.
  EXPECT_EQ(row_ids(committed.value()), ids);
  auto scan = scanner::scan(committed.value());
  auto batches = block_on(scan.try_into_batches());
  ASSERT_TRUE(batches.has_value()) << batches.error().display();
  // Ids 10 to 19 belong to the untouched fragment and are left out, so its place in the scan does
  // not matter.
  std::vector<int64_t> rewritten;
  for (const auto& b : batches.value())
    for (int64_t id : testing::ids_of(b))
      if (id < 10 || id >= 20) rewritten.push_back(id);
  EXPECT_EQ(rewritten, task_order);
}

}  // namespace
}  // namespace vexil::dataset::optimize

namespace vexil::dataset::optimize {
namespace {

// Fragments under an index that cannot be rewritten are planned like any
// other: the rewrite of the index fails and the compaction with it, before
// anything is published.
TEST(CompactDataset, AnIndexThatCannotBeRemappedFailsTheCompaction) {
  LocalDataset local("compact-index");
  Dataset ds = local.write(testing::id_range(0, 50), 10);  // fragments 0..4
  // Only the metadata entry is made and no index file is written, so the refusal has to come from
  // the entry itself.
  vexil_table::format::IndexMetadata index;
  pv::os_random_bytes(index.uuid);
  index.fields = {0};
  index.name = "id_idx";
  index.dataset_version = ds.version();
  // Covers fragments 0 and 1 only, which splits the five small fragments into two runs at the edge
  // of the coverage.
  index.fragment_bitmap = Bitmap();
  index.fragment_bitmap->add(0);
  index.fragment_bitmap->add(1);
  // A kind this build has no rewrite for.
  index.index_details = ::pb::vexil::table::Any{"/vexil.table.UnknownIndexDetails", ""};
  Operation op{op::CreateIndex{{index}, {}}};
  auto target = std::make_shared<const Dataset>(ds);
  auto indexed = block_on(CommitRequest(target).commit(new_transaction(ds.version(), std::move(op))));
  ASSERT_TRUE(indexed.has_value()) << indexed.error().display();
  ds = std::move(indexed).value();
  auto rows = testing::digest(ds);
  const uint64_t version = ds.version();

  CompactionConfig config;
  config.fragment_row_target = 100;
  // No remapper source is passed, so the compaction uses its own, and that is the one that meets
  // the unknown kind.
  auto stats = block_on(compact_dataset(ds, config, std::nullopt));
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(stats.error().kind(), vexil_core::ErrorKind::Internal);
  EXPECT_EQ(stats.error().message(), fmt::format("Index details for index {} are not a recognized scalar index type",
                                                 vexil_table::format::uuid_to_string(index.uuid)));
  // A failed compaction leaves the caller's handle where it was, although the store has moved on
  // by the reservations.
  EXPECT_EQ(ds.version(), version);
  // Fragments 0-1 (indexed) and 2-4 made one task each; their
  // reservations are the only versions added.
  Dataset latest = local.open();
  EXPECT_EQ(latest.version(), version + 2);
  std::vector<uint64_t> ids;
  for (const auto& f : latest.fragments()) ids.push_back(f.id);
  // The original fragments are still in place: the rewritten ones were numbered but never entered
  // a manifest.
  EXPECT_EQ(ids, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(testing::digest(latest), rows);
  auto indices = block_on(latest.load_indices());
  ASSERT_TRUE(indices.has_value());
  ASSERT_EQ(indices.value()->size(), 1u);
  EXPECT_EQ(indices.value()->front().uuid, index.uuid);
  // The entry must be untouched, coverage included, or queries would trust the index for the wrong
  // fragments.
  EXPECT_EQ(*indices.value()->front().fragment_bitmap, *index.fragment_bitmap);
}

}  // namespace
}  // namespace vexil::dataset::optimize

namespace vexil::dataset::optimize {
namespace {

// Rows per group and the scan's batch size are the writer's and the
// scanner's to refuse: a compaction with nothing to do ignores them, one
// with work fails before it writes or reserves anything.
TEST(CompactDataset, GroupAndBatchSizesAreRefusedWhereTheyAreUsed) {
  struct Case {
    const char* tag;
    CompactionConfig config;
    const char* refusal;
  };
  CompactionConfig no_groups;
  no_groups.rows_per_group = 0;
  CompactionConfig no_batch;
  no_batch.scan_batch_size = 0;
  // The expected texts name the writer's and the scanner's own settings, which shows that the
  // refusal comes from them and not from the validation.
  const Case cases[] = {
      {"groups", no_groups, "max_group_rows must be at least 1"},
      {"batch", no_batch, "batch size must be at least 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    LocalDataset idle(std::string("compact-idle-") + c.tag);
    // One fragment, so no task is planned and neither zero is ever used.
    idle.write(testing::id_range(0, 30), 30);
    Dataset one = idle.open();
    auto nothing = block_on(compact_dataset(one, c.config, std::nullopt));
    ASSERT_TRUE(nothing.has_value()) << nothing.error().display();
    EXPECT_EQ(nothing.value(), CompactionStats{});

    LocalDataset busy(std::string("compact-busy-") + c.tag);
    // Three small fragments make a task, which then runs into the zero.
    busy.write(testing::id_range(0, 30), 10);
    Dataset three = busy.open();
    auto refused = block_on(compact_dataset(three, c.config, std::nullopt));
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().display().find(c.refusal), std::string::npos) << refused.error().display();
    // An unchanged version in both the handle and the store shows that no reservation was
    // published before the failure.
    EXPECT_EQ(three.version(), 1u);
    EXPECT_EQ(busy.open().version(), 1u);
  }
}

// A reservation is committed even when it numbers no fragment.
TEST(CompactDataset, ReservingNoFragmentsStillCommitsAVersion) {
  LocalDataset local("compact-reserve-none");
  local.write(testing::id_range(0, 20), 10);
  Dataset ds = local.open();
  std::vector<Fragment> none;
  // The new version differs in its number only: the highest fragment id and the fragments stay the
  // same.
  ASSERT_TRUE(block_on(assign_reserved_fragment_ids(ds, none)).has_value());
  Dataset latest = local.open();
  EXPECT_EQ(latest.version(), 2u);
  EXPECT_EQ(latest.manifest().max_fragment_id, ds.manifest().max_fragment_id);
  EXPECT_EQ(latest.fragments().size(), 2u);
  // The reservation does not advance the handle it is given, so the caller must reopen to see the
  // new version.
  EXPECT_EQ(ds.version(), 1u);
}

// The versions a compaction publishes: without stable row ids one
// reservation per task, each of its own new fragments, then the Rewrite;
// with stable row ids one reservation of every new fragment, then the
// Rewrite. The Rewrite's new fragments carry the reserved ids.
TEST(CompactDataset, ReservationsThenOneRewrite) {
  struct Case {
    const char* name;
    bool stable;
    std::vector<uint32_t> reservations;  // num_fragments of each reservation version, in order
  };
  // Both cases reserve two ids in total, in two versions of one or in a single version of two.
  const Case cases[] = {{"addresses", false, {1, 1}}, {"stable row ids", true, {2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalDataset local(std::string("compact-versions-") + (c.stable ? "stable" : "plain"));
    local.write(testing::id_range(0, 40), 10, c.stable);  // four fragments of ten rows
    Dataset ds = local.open();
    const uint64_t v0 = ds.version();
    const auto rows = testing::digest(ds);
    CompactionConfig config;
    config.fragment_row_target = 20;  // two tasks of two fragments, each writing one
    auto stats = block_on(compact_dataset(ds, config, std::nullopt));
    ASSERT_TRUE(stats.has_value()) << stats.error().display();
    // Four fragments and their four data files are replaced by two of each; nothing was deleted,
    // so no deletion files are counted.
    EXPECT_EQ(stats.value(), (CompactionStats{4, 2, 4, 2}));
    // The extra one is the Rewrite.
    ASSERT_EQ(ds.version(), v0 + c.reservations.size() + 1);

    std::set<uint64_t> reserved;
    for (size_t k = 0; k < c.reservations.size(); ++k) {
      const uint64_t v = v0 + 1 + k;
      auto t = block_on(vexil::io::commit::committed_transaction_at(ds, v));
      ASSERT_TRUE(t.has_value()) << t.error().display();
      const auto* r = t.value()->operation.get<op::ReserveFragments>();
      ASSERT_NE(r, nullptr) << "version " << v;
      EXPECT_EQ(r->num_fragments, c.reservations[k]);
      // A reservation raises the highest fragment id by its count, so the ids it took are the top
      // ones of that version. With fragments 0 to 3, a reservation of two leaves the highest at 5
      // and yields 4 and 5.
      const uint64_t max_id = local.open(v).manifest().max_fragment_id;
      for (uint64_t id = max_id + 1 - r->num_fragments; id <= max_id; ++id) reserved.insert(id);
    }
    auto last = block_on(vexil::io::commit::committed_transaction_at(ds, ds.version()));
    ASSERT_TRUE(last.has_value()) << last.error().display();
    const auto* rewrite = last.value()->operation.get<op::Rewrite>();
    ASSERT_NE(rewrite, nullptr);
    // The Rewrite was built against the dataset as it stood before the reservations, and its
    // commit must accept those versions in between.
    EXPECT_EQ(last.value()->read_version, v0);
    EXPECT_TRUE(rewrite->rewritten_indices.empty());
    ASSERT_EQ(rewrite->groups.size(), 2u);
    std::set<uint64_t> written;
    for (const auto& g : rewrite->groups) {
      EXPECT_EQ(g.old_fragments.size(), 2u);
      ASSERT_EQ(g.new_fragments.size(), 1u);
      EXPECT_EQ(g.new_fragments[0].physical_rows, std::optional<uint64_t>(20));
      written.insert(g.new_fragments[0].id);
    }
    // Equality in both directions: no fragment carries an unreserved id and no reserved id is
    // wasted.
    EXPECT_EQ(written, reserved);
    EXPECT_EQ(testing::digest(local.open()), rows);
  }
}

// What one task logs, under the identifier it makes for itself: its rows
// and fragments, the rows read so far (live rows of the total, the deleted
// ones dropped), the write, how the new rows are found again, the end.
TEST(CompactDataset, ATaskLogsItsStepsUnderOneIdentifier) {
  struct Case {
    const char* name;
    bool stable;
    const char* follow;
  };
  const Case cases[] = {{"addresses", false, "reserving fragment ids and transposing row ids"},
                        {"stable row ids", true, "rechunking stable row ids"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalDataset local(std::string("compact-log-") + (c.stable ? "stable" : "plain"));
    local.write(testing::id_range(0, 30), 10, c.stable);  // three fragments of ten rows
    Dataset ds = local.remove("id % 5 = 0");              // 24 live rows of 30
    CompactionConfig config;
    // A small batch makes the scan report progress in steps, so the loop below has several lines
    // to check.
    config.scan_batch_size = 4;
    config.task_concurrency = 1;
    // Opened after the dataset is prepared, so the capture begins with the compaction.
    pv::tracing::ScopedCapture capture(pv::tracing::Level::info);
    auto stats = block_on(compact_dataset(ds, config, std::nullopt));
    ASSERT_TRUE(stats.has_value()) << stats.error().display();
    std::vector<std::string> lines;
    for (const auto& e : capture->find("vexil::dataset::optimize", pv::tracing::Level::info))
      lines.push_back(e.message);
    std::string shown;
    for (const auto& l : lines) shown += l + " | ";
    // One opening line, at least one progress line and three closing ones. The subtraction for
    // reads depends on this check, as it is unsigned.
    ASSERT_GE(lines.size(), 5u) << shown;
    const std::string head = "Compaction task ";
    ASSERT_EQ(lines[0].rfind(head, 0), 0u) << shown;
    // The identifier ends at the first colon, which a UUID's text cannot contain.
    const std::string id = lines[0].substr(head.size(), lines[0].find(':') - head.size());
    ASSERT_EQ(id.size(), 36u) << shown;  // a UUID in its text form
    const std::string prefix = head + id + ": ";
    EXPECT_EQ(lines[0], prefix + "Begin compacting 30 rows across 3 fragments");
    const size_t reads = lines.size() - 4;
    uint64_t last = 0;
    for (size_t i = 1; i <= reads; ++i) {
      const std::string progress = prefix + "Read progress ";
      ASSERT_EQ(lines[i].rfind(progress, 0), 0u) << lines[i];
      const std::string counts = lines[i].substr(progress.size());
      // The number before the slash: "8/30" gives 8.
      const uint64_t read = std::stoull(counts.substr(0, counts.find('/')));
      EXPECT_GT(read, last) << lines[i];
      EXPECT_EQ(counts.substr(counts.find('/')), "/30") << lines[i];
      last = read;
    }
    // Progress ends at 24 and not at 30, because the total counts physical rows while deleted ones
    // are never read.
    EXPECT_EQ(last, 24u) << shown;
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{prefix + "file written", prefix + c.follow, prefix + "completed"}));
  }
}

// The texts also fix the order of the fields, on which the brace-initialized stats in these tests
// depend.
TEST(MaintenanceStats, DebugTextsAreWholeRecords) {
  EXPECT_EQ(pv::debug_string(CompactionStats{4, 2, 5, 2}),
            "CompactionStats { fragments_dropped: 4, fragments_written: 2, files_dropped: 5, files_written: 2 }");
  EXPECT_EQ(pv::debug_string(cleanup::CleanupStats{1024, 3}),
            "CleanupStats { removed_bytes: 1024, removed_versions: 3 }");
}

}  // namespace
}  // namespace vexil::dataset::optimize
