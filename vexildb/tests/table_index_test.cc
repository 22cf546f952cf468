// Indexes and maintenance through a table on a real directory: each scalar
// kind and the full-text index built, listed and described; after appends
// the index optimize covers the new rows; optimize compacts, rewrites the
// indexes and removes old versions, and a pinned table refuses it.
#include <gtest/gtest.h>

#include "pv/columnar/array.h"
#include "pv/columnar/builder.h"
#include "pv/tracing/tracing.h"
#include "test_support.h"
#include "vexil/dataset/optimize/remapping/remapping.h"
#include "vexil/dataset/write/insert.h"
#include "vexildb/connection.h"
#include "vexildb/table.h"
#include "vexildb/table/dataset.h"
#include "vexildb/table/engine.h"

namespace vexildb {
namespace {

using testing::run;
using testing::TempDir;
namespace col = pv::columnar;

// The order here is the order `rows` must push its columns, and the list's inner field (name,
// type, nullability) has to match the one `rows` builds the tags array with.
col::SchemaRef rows_schema() {
  return col::Schema::make(
      {col::Field::make("id", col::DataType::int64(), true), col::Field::make("cat", col::DataType::utf8(), true),
       col::Field::make("tags", col::DataType::list(col::Field::make("item", col::DataType::utf8(), true)), true),
       col::Field::make("body", col::DataType::utf8(), true)});
}

// Picked by id modulo 3. Entries 0 and 2 contain "chat", so the full-text kind's LIKE filter
// selects the rows whose id modulo 3 is not 1.
const char* const kBodies[] = {"le chat dort", "le chien court", "un chat et un chien"};

// Rows [first, first + n).
std::unique_ptr<col::RecordBatchReader> rows(int64_t first, int64_t n) {
  // Each value depends on the id and not on the position in the batch, so `rows(0, 10)` followed
  // by `rows(10, 10)` holds the same rows as `rows(0, 20)`. That lets the tests work out expected
  // counts from id ranges alone, however the table was split into appends.
  std::vector<int64_t> ids;
  std::vector<std::string> cats, bodies, items;
  // List offsets need one entry more than there are rows, hence the leading 0. Row i's tags are
  // the items from offsets[i] up to offsets[i + 1].
  std::vector<int32_t> offsets{0};
  for (int64_t i = first; i < first + n; ++i) {
    ids.push_back(i);
    cats.push_back("c" + std::to_string(i % 4));
    bodies.push_back(kBodies[i % 3]);
    items.push_back(i % 2 ? "odd" : "even");
    // Multiples of five get a second tag. Starting at id 0 the items run even, five, odd, even and
    // so on, and the offsets run 0, 2, 3, 4.
    if (i % 5 == 0) items.push_back("five");
    offsets.push_back(int32_t(items.size()));
  }
  auto schema = rows_schema();
  auto tags =
      col::ListArray::try_new(col::Field::make("item", col::DataType::utf8(), true), col::Buffer::from_vector(offsets),
                              col::StringArray::from_values(items), std::nullopt)
          .value();
  std::vector<col::ArrayRef> columns{col::Int64Array::from_values(ids), col::StringArray::from_values(cats), tags,
                                     col::StringArray::from_values(bodies)};
  auto batch = col::RecordBatch::try_new(schema, std::move(columns)).value();
  return std::make_unique<col::VectorRecordBatchReader>(schema, std::vector<col::RecordBatch>{batch});
}

// `db` is initialised from `dir`, so `dir` must stay declared first. Members are destroyed in
// reverse, which also drops the connection before the directory object.
struct Db {
  TempDir dir;
  connection::DatabaseRef db = run(connection::connect(dir.str()).execute()).value();

  // The new table holds ids 0 to n - 1 as version 1, so a test that appends starts at n to keep
  // the ids distinct.
  Table create(const std::string& name, int64_t n) {
    connection::TableCreateOptions o;
    o.name = name;
    auto t = run(db->create_table(std::move(o), rows(0, n)));
    EXPECT_TRUE(t.has_value()) << t.error().display();
    return std::move(t).value();
  }
  // Finds a table by name in the directory, including one that did not come from `create`: the
  // stable row id test writes its dataset there directly.
  Table open(const std::string& name) {
    auto t = run(db->open_table(name));
    EXPECT_TRUE(t.has_value()) << t.error().display();
    return std::move(t).value();
  }
};

// Leaves the request's name and replace flag at their defaults. The tests rely on the default
// name, the column followed by "_idx". The result is returned unchecked so that each caller can
// assert on it with its own message.
Result<void> build(const Table& t, IndexChoice choice, const std::string& column) {
  IndexRequest r;
  r.index = std::move(choice);
  r.columns = {column};
  return run(t->create_index(std::move(r)));
}

// One row of the table-driven tests: what to build, on which column, the type the listing must
// then report, and a filter whose count must survive maintenance.
struct Kind {
  IndexChoice choice;
  std::string column;
  TableIndexType type;
  std::string filter;  // rows a scan selects, for the counts below
};

// The order matters: tests build in this order and expect the listing and the version numbers to
// follow it. The label list's filter is written on id, not tags; it picks the rows that carry the
// "five" tag.
std::vector<Kind> kinds() {
  return {
      {index::BTree{}, "id", TableIndexType::BTree, "id >= 7 AND id < 31"},
      {index::Bitmap{}, "cat", TableIndexType::Bitmap, "cat = 'c2'"},
      {index::LabelList{}, "tags", TableIndexType::LabelList, "id % 5 = 0"},
      {index::FTS{}, "body", TableIndexType::FTS, "body LIKE '%chat%'"},
  };
}

TEST(TableIndexes, EachKindIsBuiltListedAndDescribed) {
  Db d;
  Table t = d.create("docs", 40);
  const auto ks = kinds();
  for (size_t i = 0; i < ks.size(); ++i) {
    auto st = build(t, ks[i].choice, ks[i].column);
    ASSERT_TRUE(st.has_value()) << ks[i].column << ": " << st.error().display();
    // Creating the table was version 1 and each build commits one more, so the first index gives
    // version 2 and the fourth gives version 5.
    EXPECT_EQ(run(t->version()).value(), 2 + i) << ks[i].column;
  }
  // A second index of the same name is refused by the engine, as a table
  // layer error carrying it; nothing is written.
  IndexRequest again;
  again.index = index::BTree{};
  again.columns = {"id"};
  // The refusal depends on this flag: the request resolves to the name `id_idx`, which the loop
  // above has already taken.
  again.replace = false;
  auto refused = run(t->create_index(std::move(again)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Vexil);
  EXPECT_NE(refused.error().display().find("Index name 'id_idx' already exists"), std::string::npos)
      << refused.error().display();
  // Still 1 + 4 = 5, the version the last successful build left.
  EXPECT_EQ(run(t->version()).value(), 1 + ks.size());

  // A fresh connection sees the indexes in creation order.
  Table reopened = d.open("docs");
  auto listed = run(reopened->list_indices());
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  ASSERT_EQ(listed->size(), ks.size());
  for (size_t i = 0; i < ks.size(); ++i) {
    EXPECT_EQ((*listed)[i].name, ks[i].column + "_idx");
    EXPECT_EQ((*listed)[i].index_type, ks[i].type) << ks[i].column;
    EXPECT_EQ((*listed)[i].columns, std::vector<std::string>{ks[i].column});
    auto stats = run(reopened->index_stats(ks[i].column + "_idx"));
    ASSERT_TRUE(stats.has_value()) << stats.error().display();
    ASSERT_TRUE(stats->has_value()) << ks[i].column;
    EXPECT_EQ((*stats)->index_type, ks[i].type);
    EXPECT_EQ((*stats)->num_indexed_rows, 40u);
    EXPECT_EQ((*stats)->num_unindexed_rows, 0u);
    // One build leaves one index part under the name. The distance type checked next stays empty
    // because these are not vector indexes.
    EXPECT_EQ((*stats)->num_indices, 1u);
    EXPECT_FALSE((*stats)->distance_type.has_value());
  }
  // An unknown name is not an error: the call succeeds and holds an empty optional, so both layers
  // have to be looked at.
  EXPECT_FALSE(run(reopened->index_stats("nope")).value().has_value());

  // Appended rows are unindexed until the index optimize; filtered counts
  // stay those of the rows.
  ASSERT_TRUE(run(reopened.add(rows(40, 20))).has_value());
  EXPECT_EQ(run(reopened->index_stats("cat_idx")).value()->num_unindexed_rows, 20u);
  // An empty list of names brings no index up to date.
  table::optimize::OptimizeIndices no_index;
  // This sets the optional to an empty list, which differs from leaving it unset.
  no_index.options.index_names = std::vector<std::string>{};
  ASSERT_TRUE(run(reopened->optimize(no_index)).has_value());
  EXPECT_EQ(run(reopened->index_stats("cat_idx")).value()->num_unindexed_rows, 20u);
  EXPECT_EQ(run(reopened->index_stats("id_idx")).value()->num_unindexed_rows, 20u);
  // Read after the empty optimize, so the check for exactly one new version below measures the
  // `cat_idx` run alone.
  const uint64_t before = run(reopened->version()).value();
  table::optimize::OptimizeIndices only_cat;
  only_cat.options.index_names = {"cat_idx"};
  auto optimized = run(reopened->optimize(only_cat));
  ASSERT_TRUE(optimized.has_value()) << optimized.error().display();
  EXPECT_FALSE(optimized->compaction_metrics.has_value());
  EXPECT_FALSE(optimized->cleanup_stats.has_value());
  EXPECT_EQ(run(reopened->version()).value(), before + 1);
  auto cat = run(reopened->index_stats("cat_idx")).value();
  EXPECT_EQ(cat->num_indexed_rows, 60u);
  EXPECT_EQ(cat->num_unindexed_rows, 0u);
  // The 20 appended rows are still missing from this index, which shows that the name list limited
  // the work to `cat_idx`.
  EXPECT_EQ(run(reopened->index_stats("id_idx")).value()->num_unindexed_rows, 20u);
  // Ids 0 to 59 with remainder 2 modulo 4 are 2, 6, up to 58, which makes 15.
  EXPECT_EQ(run(reopened.count_rows(std::string("cat = 'c2'"))).value(), 15u);
}

TEST(TableIndexes, OptimizeCompactsRewritesIndexesAndPrunes) {
  Db d;
  Table t = d.create("docs", 10);
  // Every append writes a fragment of its own, so the table has four fragments of ten rows, ids 0
  // to 39, for the compaction to merge.
  for (int64_t k = 1; k < 4; ++k) ASSERT_TRUE(run(t.add(rows(10 * k, 10))).has_value());
  for (const auto& k : kinds()) ASSERT_TRUE(build(t, k.choice, k.column).has_value()) << k.column;
  // Removes 1, 7, 13, 19, 25, 31 and 37, leaving 40 - 7 = 33 rows. Deleting after the index builds
  // means the indexes still cover removed rows, which the compaction then has to drop.
  ASSERT_TRUE(run(t.delete_rows("id % 6 = 1")).has_value());
  std::vector<uint64_t> counts;
  // Baseline taken before compaction and compared by position afterwards. For the id range it is
  // 24 rows less the deleted 7, 13, 19 and 25, so 20; for the bodies it is 27, as every deleted
  // row had the one text without "chat".
  for (const auto& k : kinds()) counts.push_back(run(t.count_rows(k.filter)).value());
  const uint64_t live = run(t.count_rows()).value();
  ASSERT_EQ(live, 33u);
  const uint64_t before = run(t->version()).value();

  auto all = run(t->optimize(table::optimize::All{}));
  ASSERT_TRUE(all.has_value()) << all.error().display();
  ASSERT_TRUE(all->compaction_metrics.has_value());
  EXPECT_EQ(all->compaction_metrics->fragments_removed, 4u);
  EXPECT_EQ(all->compaction_metrics->fragments_added, 1u);
  // The default age keeps every version of a table written just now.
  ASSERT_TRUE(all->cleanup_stats.has_value());
  EXPECT_EQ(all->cleanup_stats->old_versions, 0u);
  EXPECT_GT(run(t->version()).value(), before);

  // Every index followed its rows into the one new fragment.
  const auto ks = kinds();
  for (size_t i = 0; i < ks.size(); ++i) {
    auto stats = run(t->index_stats(ks[i].column + "_idx")).value();
    ASSERT_TRUE(stats.has_value());
    // 33 and not 40: the rewritten index counts only the rows that survived the delete.
    EXPECT_EQ(stats->num_indexed_rows, live) << ks[i].column;
    EXPECT_EQ(stats->num_unindexed_rows, 0u) << ks[i].column;
    EXPECT_EQ(run(t.count_rows(ks[i].filter)).value(), counts[i]) << ks[i].filter;
  }
  EXPECT_EQ(run(t.count_rows()).value(), live);
  // Older versions are still there to check out.
  ASSERT_TRUE(run(t->checkout(1)).has_value());
  EXPECT_EQ(run(t.count_rows()).value(), 10u);

  // Pinned: every optimize step is refused before anything runs.
  const std::string pinned = "Invalid input, table cannot be modified when a specific version is checked out";
  std::vector<table::OptimizeRequest> requests = {table::optimize::All{}, table::optimize::Compact{},
                                                  table::optimize::PruneVersions{}, table::optimize::OptimizeIndices{}};
  for (auto& r : requests) {
    auto refused = run(t->optimize(r));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), pinned);
  }
  // Releases the pin; without this the prune below would be refused like the requests above.
  ASSERT_TRUE(run(t->checkout_latest()).has_value());
  const uint64_t latest = run(t->version()).value();

  // Pruning with no age limit removes every version but the latest, which
  // reads as before.
  table::optimize::PruneVersions now;
  now.age_limit = std::chrono::seconds(0);
  auto pruned = run(t->optimize(now));
  ASSERT_TRUE(pruned.has_value()) << pruned.error().display();
  ASSERT_TRUE(pruned->cleanup_stats.has_value());
  // Versions are numbered from 1 without gaps and none was removed earlier, so everything before
  // the latest amounts to latest - 1.
  EXPECT_EQ(pruned->cleanup_stats->old_versions, latest - 1);
  EXPECT_GT(pruned->cleanup_stats->bytes_removed, 0u);
  EXPECT_FALSE(pruned->compaction_metrics.has_value());
  EXPECT_EQ(run(t->version()).value(), latest);
  auto versions = run(t->list_versions()).value();
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].version, latest);
  EXPECT_FALSE(run(t->checkout(1)).has_value());
  // Opening by name again checks that the prune left behind what the latest version needs: its
  // rows and all four indexes.
  Table fresh = d.open("docs");
  EXPECT_EQ(run(fresh.count_rows()).value(), live);
  for (size_t i = 0; i < ks.size(); ++i)
    EXPECT_EQ(run(fresh.count_rows(ks[i].filter)).value(), counts[i]) << ks[i].filter;
  EXPECT_EQ(run(fresh->list_indices()).value().size(), ks.size());
}

// Compaction publishes its data in one Rewrite version. Before it, the new
// fragments' ids are reserved in versions of their own that change no
// data: one per rewrite task on a table without stable row ids (what the
// table layer creates), one for all tasks with stable row ids (a dataset
// the engine wrote with them).
TEST(TableIndexes, CompactionVersions) {
  Db d;
  // Fragments of 10, 10, 30, 10 and 10 rows: the large one parts the small
  // ones into two rewrite tasks.
  const std::pair<int64_t, int64_t> parts[] = {{0, 10}, {10, 10}, {20, 30}, {50, 10}, {60, 10}};
  // The first part is written by `create`, so the append loop starts at index 1.
  Table plain = d.create("docs", 10);
  for (size_t k = 1; k < 5; ++k) ASSERT_TRUE(run(plain.add(rows(parts[k].first, parts[k].second))).has_value());

  vexil::dataset::write::DatasetWriteParams p;
  p.move_stable_row_ids = true;
  // The suffix is what lets `open("stable")` find this dataset as a table of the database.
  const std::string stable_uri = d.dir.str() + "/stable.vexil";
  for (size_t k = 0; k < 5; ++k) {
    p.mode = k ? vexil::dataset::write::WriteMode::Append : vexil::dataset::write::WriteMode::Create;
    auto written = run(vexil::dataset::write::write_dataset(stable_uri, p, rows(parts[k].first, parts[k].second)));
    ASSERT_TRUE(written.has_value()) << written.error().display();
  }
  Table stable = d.open("stable");

  struct Case {
    const Table* table;
    uint64_t reservations;
  };
  for (const Case& c : {Case{&plain, 2}, Case{&stable, 1}}) {
    const Table& t = *c.table;
    SCOPED_TRACE(t.name());
    // One row goes from the first fragment and one from the last, so each rewrite task has a
    // deletion to apply. 70 - 2 leaves the 68 rows counted below.
    ASSERT_TRUE(run(t.delete_rows("id = 3 OR id = 63")).has_value());
    const uint64_t before = run(t->version()).value();
    table::optimize::Compact compact;
    // The 30-row fragment is already above this target and stays as it is. The pairs around it
    // merge into 19 rows each, so five fragments become three: 19, 30 and 19.
    compact.options.target_rows_per_fragment = 20;
    auto r = run(t->optimize(compact));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_TRUE(r->compaction_metrics.has_value());
    EXPECT_EQ(r->compaction_metrics->fragments_removed, 4u);
    EXPECT_EQ(r->compaction_metrics->fragments_added, 2u);
    // `inner` hands out the general table interface; the fragments are only reachable through the
    // native table's dataset. The cast is unchecked and relies on these directory tables being
    // native ones.
    auto native = std::static_pointer_cast<table::NativeTable>(t.inner());
    EXPECT_EQ(run(native->dataset()->snapshot())->fragments().size(), 3u);
    // The reservations come first and the rewrite is one version after them. With before = 6, the
    // plain table ends at 9 and the stable one at 8.
    const uint64_t rewrite = before + c.reservations + 1;
    EXPECT_EQ(run(t->version()).value(), rewrite);
    EXPECT_EQ(run(t.count_rows()).value(), 68u);
    // Ids 8 to 61 are 54 rows, untouched by the delete. The range reaches into all three resulting
    // fragments.
    EXPECT_EQ(run(t.count_rows(std::string("id >= 8 AND id < 62"))).value(), 54u);
    // The reservations read as the version before them, fragments and all.
    for (uint64_t v = before; v < rewrite; ++v) {
      // The snapshot has to be taken after the checkout, since it shows the version the handle is
      // pinned to.
      ASSERT_TRUE(run(t->checkout(v)).has_value());
      EXPECT_EQ(run(t.count_rows()).value(), 68u) << v;
      auto snap = run(native->dataset()->snapshot());
      ASSERT_TRUE(snap.has_value());
      EXPECT_EQ(snap->fragments().size(), 5u) << v;
    }
    ASSERT_TRUE(run(t->checkout_latest()).has_value());
  }
}

// Hands the engine's remapper out and records the fragments it was asked
// to follow.
struct RecordingRemapperSource final : vexil::dataset::optimize::remapping::IndexRemapperSource {
  // Shared with every remapper the source makes, so the test can read the list after the
  // compaction is done with its remapper.
  mutable std::shared_ptr<std::vector<uint64_t>> affected = std::make_shared<std::vector<uint64_t>>();
  struct Remapper final : vexil::dataset::optimize::remapping::IndexIdRemapper {
    std::unique_ptr<vexil::dataset::optimize::remapping::IndexIdRemapper> inner;
    std::shared_ptr<std::vector<uint64_t>> affected;
    pv::runtime::Task<vexil_core::Result<std::vector<vexil::dataset::optimize::remapping::IndexIdChange>>>
    remap_touched_indices(vexil::dataset::optimize::remapping::AddressMap map,
                          std::vector<uint64_t> fragments) override {
      // Record first: the next line moves `fragments` away.
      affected->insert(affected->end(), fragments.begin(), fragments.end());
      co_return co_await inner->remap_touched_indices(std::move(map), std::move(fragments));
    }
  };
  vexil_core::Result<std::unique_ptr<vexil::dataset::optimize::remapping::IndexIdRemapper>> make_remapper(
      const vexil::dataset::Dataset& ds) const override {
    auto r = std::make_unique<Remapper>();
    // The engine's own remapper does the real work, so the indexes end up rewritten as they would
    // be without the recording.
    r->inner = std::make_unique<vexil::dataset::optimize::remapping::DatasetIndexRemapping>(ds);
    r->affected = affected;
    return std::unique_ptr<vexil::dataset::optimize::remapping::IndexIdRemapper>(std::move(r));
  }
};

TEST(TableIndexes, CompactionUsesTheCallersRemapper) {
  Db d;
  Table t = d.create("docs", 10);
  ASSERT_TRUE(run(t.add(rows(10, 10))).has_value());
  ASSERT_TRUE(build(t, index::BTree{}, "id").has_value());
  auto source = std::make_shared<RecordingRemapperSource>();
  table::optimize::Compact c;
  c.remap_options = source;
  auto r = run(t->optimize(c));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_TRUE(r->compaction_metrics.has_value());
  EXPECT_EQ(r->compaction_metrics->fragments_removed, 2u);
  // Both source fragments were reported to the caller's remapper, which proves it was the one
  // used.
  EXPECT_EQ(source->affected->size(), 2u);
  EXPECT_EQ(run(t.count_rows(std::string("id >= 5 AND id < 15"))).value(), 10u);
  EXPECT_EQ(run(t->index_stats("id_idx")).value()->num_unindexed_rows, 0u);
}

// The remapper reached through the dataset helpers' names rewrites the
// indexes that cover an affected fragment under fresh ids, in list order,
// and leaves the others alone; the per-index step names an unknown id.
TEST(TableIndexes, TheRemapperUnderItsHelperNames) {
  namespace di = vexil::dataset::index;
  namespace remapping = vexil::dataset::optimize::remapping;
  Db d;
  Table t = d.create("docs", 10);
  ASSERT_TRUE(run(t.add(rows(10, 10))).has_value());
  ASSERT_TRUE(build(t, index::BTree{}, "id").has_value());
  auto native = std::static_pointer_cast<table::NativeTable>(t.inner());
  auto snap = run(native->dataset()->snapshot());
  ASSERT_TRUE(snap.has_value());
  const vexil::dataset::Dataset ds = *snap;
  auto indices = run(ds.load_indices());
  ASSERT_TRUE(indices.has_value());
  ASSERT_EQ(indices.value()->size(), 1u);
  // Copied before any remapping, to compare with the ids the remapper reports.
  const auto old_id = indices.value()->front().uuid;
  // Every row stays where it is.
  remapping::AddressMap same;
  // A row address is the fragment id in the upper 32 bits and the offset in the lower, so row 3 of
  // fragment 1 is 4294967299. Mapping each address to itself keeps the test about which indexes
  // are rewritten, not where rows go.
  for (const auto& f : ds.fragments())
    for (uint64_t off = 0; off < *f.physical_rows; ++off) same[(f.id << 32) + off] = (f.id << 32) + off;

  const std::shared_ptr<const di::IndexRemapperFactory> factory = std::make_shared<di::DatasetIndexRemapperFactory>();
  auto remapper = factory->create_remapper(ds);
  ASSERT_TRUE(remapper.has_value()) << remapper.error().display();
  std::unique_ptr<di::IndexRemapper> r = std::move(remapper).value();

  // The index covers no fragment 7, so the result is an empty list and not an error.
  auto untouched = run(r->remap_indices(same, {7}));
  ASSERT_TRUE(untouched.has_value()) << untouched.error().display();
  EXPECT_TRUE(untouched->empty());

  // One covered fragment is enough to have the whole index rewritten.
  auto touched = run(r->remap_indices(same, {ds.fragments().back().id}));
  ASSERT_TRUE(touched.has_value()) << touched.error().display();
  ASSERT_EQ(touched->size(), 1u);
  EXPECT_EQ(touched->front().old_id, old_id);
  EXPECT_NE(touched->front().new_id, old_id);
  EXPECT_EQ(touched->front().new_id[6] >> 4, 4);  // a version-4 id
  // The top two bits of byte 8 must be 10, giving values from 0x80 to 0xBF.
  EXPECT_EQ(touched->front().new_id[8] & 0xC0, 0x80);

  remapping::Uuid unknown{};
  // The high half of byte 6 becomes the 4 in the third group of the printed id; the rest stays
  // zero, so the message can be compared in full.
  unknown[6] = 0x40;
  auto missing = run(vexil::index::remap_index(ds, unknown, std::make_shared<const remapping::AddressMap>(same)));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), vexil_core::ErrorKind::Index);
  EXPECT_EQ(missing.error().message(), "Index with id 00000000-0000-4000-0000-000000000000 does not exist");
}

TEST(TableIndexes, IndexOptimizeIsLoggedEvenWhenRefused) {
  Db d;
  Table t = d.create("docs", 10);
  ASSERT_TRUE(run(t.add(rows(10, 10))).has_value());
  // Pinning the table is what makes the optimize fail.
  ASSERT_TRUE(run(t->checkout(1)).has_value());
  // Started after the setup and before the optimize, since it has to be in place when the line is
  // logged.
  pv::tracing::ScopedCapture capture(pv::tracing::Level::info);
  table::optimize::OptimizeIndices named;
  named.options.index_names = {"a", "b"};
  auto refused = run(t->optimize(named));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(capture->contains(
      "vexildb::table", pv::tracing::Level::info,
      "VexilDB: optimizing indices: OptimizeOptions { num_indices_to_merge: 1, index_names: Some([\"a\", \"b\"]) }"));
}

// An age limit reaches the cleanup as seconds plus the nanoseconds past
// them, below a second and before the epoch's side alike.
TEST(TableIndexes, AgeLimitsKeepTheirNanoseconds) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::nanoseconds age;
    int64_t seconds;
    uint32_t nanos;
  };
  const Case cases[] = {
      {0ns, 0, 0},
      {1500ms, 1, 500'000'000},
      {250us, 0, 250'000},
      {std::chrono::hours(24 * 7) + 1ns, 604'800, 1},
      {-1ns, -1, 999'999'999},
      {-2500ms, -3, 500'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age.count());
    // The seconds are rounded down, not towards zero, so the nanoseconds are never negative. For
    // -2500ms that gives -3 seconds plus 500,000,000 nanoseconds, and for -1ns it gives -1 plus
    // 999,999,999.
    const auto age = table::cleanup_age(c.age);
    EXPECT_EQ(age.seconds, c.seconds);
    EXPECT_EQ(age.nanos, c.nanos);
  }
}

}  // namespace
}  // namespace vexildb
