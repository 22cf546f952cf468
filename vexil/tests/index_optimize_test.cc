// Indexes after appends and deletions: optimize brings every name up to the
// new fragments in one commit, and the dataset prefilter hides deleted rows
// from index searches.
#include <gtest/gtest.h>

#include "../../testing/span_recorder/span_recorder.h"
#include "index_fixture.h"
#include "pv/tracing/tracing.h"
#include "vexil/dataset/delete.h"
#include "vexil/index/dataset_prefilter.h"
#include "vexil_index/scalar/query.h"

namespace vexil::index {
namespace {

namespace vs = vexil_index::scalar;
namespace mask = vexil_core::utils::mask;
using testing::block_on;
using testing::IndexDatasetTest;
using vexil::dataset::write::WriteMode;

// Runs one scalar query against the index with this uuid and returns the sorted id values of the
// rows found, ready to compare with scan_ids. The ids map goes from row address to id and holds
// the rows the caller counts as live. A row missing from it comes back as -1 instead of being
// dropped, so a test can count stale hits.
std::vector<int64_t> search_ids(const Dataset& ds, const std::string& column, const std::string& uuid,
                                vs::ScalarQueryRef q, const std::map<uint64_t, int64_t>& ids,
                                const RowPrefilter* filter = nullptr) {
  auto idx = block_on(open_scalar_index(ds, column, uuid));
  EXPECT_TRUE(idx.has_value()) << idx.error().display();
  if (!idx.has_value()) return {};
  auto found = block_on(idx.value()->scalar->search(std::move(q)));
  EXPECT_TRUE(found.has_value()) << found.error().display();
  std::vector<uint64_t> rows = mask::row_id_tree_map_row_ids(found.value()).value_or(std::vector<uint64_t>{});
  std::vector<uint64_t> kept = rows;
  if (filter) {
    kept.clear();
    // filter_row_ids returns positions within rows, not row ids, so each one is turned back into
    // an address here.
    for (uint64_t pos : filter->filter_row_ids(rows)) kept.push_back(rows[pos]);
  }
  std::vector<int64_t> out;
  for (uint64_t r : kept) {
    auto it = ids.find(r);
    // A row the index returns must be a live row unless a prefilter is
    // expected to drop it.
    if (it == ids.end()) {
      out.push_back(-1);
      continue;
    }
    out.push_back(it->second);
  }
  // Sorting removes the index's own result order, and any -1 entries move to the front.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(IndexDatasetTest, OptimizeCoversAppendedFragmentsInOneCommit) {
  auto ds = write(0, 40, WriteMode::Create);
  ASSERT_TRUE(block_on(create_index(ds, {"id"}, IndexType::BTree, {}, ScalarIndexParams(), false)).has_value());
  ASSERT_TRUE(block_on(create_index(ds, {"cat"}, IndexType::Bitmap, {}, ScalarIndexParams(), false)).has_value());
  ds = write(40, 40, WriteMode::Append);
  // The 80 rows sit in four fragments of 20. Both indexes were created before the append, so they
  // cover only the first two.
  ASSERT_EQ(ds.fragments().size(), 4u);

  // Nothing selected: no commit.
  const uint64_t before = ds.version();
  // An empty name list selects no index, and an unknown name is not an error. Leaving the names
  // unset, as the later call does, selects every index.
  ASSERT_TRUE(block_on(optimize_indices(ds, OptimizeOptions{1, std::vector<std::string>{}})).has_value());
  ASSERT_TRUE(block_on(optimize_indices(ds, OptimizeOptions{1, std::vector<std::string>{"nope"}})).has_value());
  EXPECT_EQ(ds.version(), before);

  // The old list is taken before optimizing, so that its uuids can be compared with the new ones
  // below.
  auto old_list = block_on(load_indices(ds)).value();
  auto st = block_on(optimize_indices(ds, OptimizeOptions{}));
  ASSERT_TRUE(st.has_value()) << st.error().display();
  // Both indexes change, yet the version rises by one: they share a single commit.
  EXPECT_EQ(ds.version(), before + 1);

  auto fresh = reopen();
  auto list = block_on(load_indices(fresh)).value();
  ASSERT_EQ(list->size(), 2u);
  auto ids = id_by_rowid(fresh);
  for (const auto& m : *list) {
    ASSERT_TRUE(m.fragment_bitmap.has_value());
    EXPECT_EQ(m.fragment_bitmap->cardinality(), 4u) << m.name;
    // The recorded version is the one the index data was read from, not the one its commit
    // produced, so it stays one behind the dataset.
    EXPECT_EQ(m.dataset_version, before);
    // Optimize writes each index under a new uuid instead of changing the old one in place.
    for (const auto& o : *old_list) EXPECT_NE(o.uuid, m.uuid);
  }
  // The order of the list is not assumed, so each index is picked by name.
  const auto& id_idx = (*list)[0].name == "id_idx" ? (*list)[0] : (*list)[1];
  const auto& cat_idx = (*list)[0].name == "cat_idx" ? (*list)[0] : (*list)[1];
  ASSERT_EQ(id_idx.index_details->type_url, kBTreeDetailsUrl);
  // The range straddles the append at id 40: ids 30 to 39 come from the first write and 40 to 54
  // from the second. Losing either part of the merged index would show.
  auto range = vs::SargableQuery::range(vs::Included{pv::columnar::ScalarValue::int64(30)},
                                        vs::Excluded{pv::columnar::ScalarValue::int64(55)});
  EXPECT_EQ(search_ids(fresh, "id", vexil_table::format::uuid_to_string(id_idx.uuid), range, ids),
            scan_ids(fresh, "id >= 30 AND id < 55"));
  auto eq = vs::SargableQuery::equals_value(pv::columnar::ScalarValue::utf8(std::string("c3")));
  auto expected = scan_ids(fresh, "cat = 'c3'");
  // cat repeats every five rows, so c3 matches 80 / 5 = 16 rows, eight from each write. The fixed
  // count keeps the next comparison from passing on two empty lists.
  EXPECT_EQ(expected.size(), 16u);
  EXPECT_EQ(search_ids(fresh, "cat", vexil_table::format::uuid_to_string(cat_idx.uuid), eq, ids), expected);

  auto stats = block_on(index_statistics(fresh, "cat_idx"));
  ASSERT_TRUE(stats.has_value()) << stats.error().display();
  EXPECT_NE(stats.value().find("\"num_unindexed_fragments\":0,\"num_unindexed_rows\":0"), std::string::npos)
      << stats.value();
}

// An index of a field inside a struct takes in the appended rows of that
// field, not of the top-level column that shares its name (cat), and a
// second optimize with nothing appended rebuilds it from no new rows.
TEST_F(IndexDatasetTest, OptimizeReadsANestedFieldThroughItsStruct) {
  for (IndexType type : {IndexType::BTree, IndexType::Bitmap}) {
    SCOPED_TRACE(vs::index_type_variant_name(type));
    // Each index type starts from an empty directory, because the write below creates the dataset
    // anew.
    std::filesystem::remove_all(uri());
    auto ds = write(0, 40, WriteMode::Create);
    auto created = block_on(create_index(ds, {"meta.cat"}, type, {}, ScalarIndexParams(), false));
    ASSERT_TRUE(created.has_value()) << created.error().display();
    ds = write(40, 40, WriteMode::Append);
    // Round 0 takes in the two appended fragments. Round 1 finds nothing new and must leave the
    // index contents intact.
    for (int round = 0; round < 2; ++round) {
      auto st = block_on(optimize_indices(ds, OptimizeOptions{}));
      ASSERT_TRUE(st.has_value()) << st.error().display();
    }
    auto fresh = reopen();
    auto list = block_on(load_indices(fresh)).value();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].fragment_bitmap->cardinality(), 4u);
    // The expected ids are computed rather than scanned: the nested cat holds i % 7, which gives
    // 3, 10, 17 and so on up to 73. The top-level cat holds strings such as c3, so indexing that
    // column by mistake could not produce this answer.
    std::vector<int64_t> expected;
    for (int64_t i = 0; i < 80; ++i)
      if (i % 7 == 3) expected.push_back(i);
    auto eq = vs::SargableQuery::equals_value(pv::columnar::ScalarValue::int32(3));
    EXPECT_EQ(
        search_ids(fresh, "meta.cat", vexil_table::format::uuid_to_string((*list)[0].uuid), eq, id_by_rowid(fresh)),
        expected);
    auto stats = block_on(index_statistics(fresh, "meta.cat_idx"));
    ASSERT_TRUE(stats.has_value()) << stats.error().display();
    // A count of 80 also shows that the second round did not add the appended rows twice.
    EXPECT_NE(stats.value().find("\"num_indexed_rows\":80,\"num_unindexed_fragments\":0,\"num_unindexed_rows\":0"),
              std::string::npos)
        << stats.value();
  }
}

// A row whose struct is null has a null field inside it, as a scan reads
// it: an index of the field finds the row under no value, however the
// field's own column is filled below the null, at build and optimize alike.
TEST_F(IndexDatasetTest, ARowWhoseStructIsNullIsIndexedUnderNoValue) {
  // Builds n rows starting at first in which the meta struct is null wherever i % 5 is 0. Only the
  // struct's validity is replaced and its child columns keep their values, so row 10 still stores
  // 10 % 7 = 3 beneath a null struct.
  auto with_null_structs = [](int64_t first, int64_t n) {
    auto b = testing::rows(first, n);
    std::vector<bool> valid;
    for (int64_t i = first; i < first + n; ++i) valid.push_back(i % 5 != 0);
    // std::vector<bool> packs its bits and cannot back a span of bool, so the flags are copied
    // into a plain array first.
    std::unique_ptr<bool[]> bits(new bool[valid.size()]);
    std::copy(valid.begin(), valid.end(), bits.get());
    auto nulls = pv::columnar::NullBuffer(
        pv::columnar::BooleanBuffer::from_bools(std::span<const bool>(bits.get(), valid.size())));
    auto meta = pv::columnar::downcast<pv::columnar::StructArray>(b.column_by_name("meta"));
    auto nulled = pv::columnar::StructArray::try_new(meta->fields(), meta->columns(), nulls).value();
    std::vector<pv::columnar::ArrayRef> columns = b.columns();
    // Columns are matched to the schema by position, and meta is expected at position 4.
    columns[4] = nulled;
    return pv::columnar::RecordBatch::try_new(b.schema(), std::move(columns)).value();
  };
  for (IndexType type : {IndexType::BTree, IndexType::Bitmap}) {
    SCOPED_TRACE(vs::index_type_variant_name(type));
    std::filesystem::remove_all(uri());
    // The first pass creates the dataset and builds the index over it. The second only appends,
    // leaving those rows for optimize, so both paths meet null structs.
    for (auto [first, mode] : {std::pair{int64_t(0), WriteMode::Create}, std::pair{int64_t(40), WriteMode::Append}}) {
      vexil::dataset::write::DatasetWriteParams p;
      p.mode = mode;
      p.max_file_rows = 20;
      p.storage_version = vexil_encoding::version::VexilFileVersion::V2_1;  // stores struct nulls
      auto batch = with_null_structs(first, 40);
      auto reader = std::make_unique<pv::columnar::VectorRecordBatchReader>(
          batch.schema(), std::vector<pv::columnar::RecordBatch>{batch});
      auto written = block_on(vexil::dataset::write::write_dataset(uri(), p, std::move(reader)));
      ASSERT_TRUE(written.has_value()) << written.error().display();
      if (first == 0) {
        auto ds = reopen();
        auto created = block_on(create_index(ds, {"meta.cat"}, type, {}, ScalarIndexParams(), false));
        ASSERT_TRUE(created.has_value()) << created.error().display();
      }
    }
    auto ds = reopen();
    ASSERT_TRUE(block_on(optimize_indices(ds, OptimizeOptions{})).has_value());
    auto fresh = reopen();
    auto list = block_on(load_indices(fresh)).value();
    ASSERT_EQ(list->size(), 1u);
    const std::string uuid = vexil_table::format::uuid_to_string((*list)[0].uuid);
    const auto ids = id_by_rowid(fresh);
    auto three = scan_ids(fresh, "meta.cat = 3");
    EXPECT_EQ(three.size(), 9u);  // i % 7 = 3 in 0..79, but 10 and 45
    EXPECT_EQ(
        search_ids(fresh, "meta.cat", uuid, vs::SargableQuery::equals_value(pv::columnar::ScalarValue::int32(3)), ids),
        three);
    auto nulls = scan_ids(fresh, "meta.cat IS NULL");
    // The multiples of 5 from 0 to 79 are 16 rows, eight in the built part and eight in the
    // appended part.
    EXPECT_EQ(nulls.size(), 16u);
    // The null query must find these rows even though their child values are filled in.
    EXPECT_EQ(search_ids(fresh, "meta.cat", uuid, vs::SargableQuery::is_null(), ids), nulls);
  }
}

TEST_F(IndexDatasetTest, PrefilterHidesDeletedRowsFromSearches) {
  auto ds = write(0, 60, WriteMode::Create);
  ASSERT_TRUE(block_on(create_index(ds, {"cat"}, IndexType::Bitmap, {}, ScalarIndexParams(), false)).has_value());
  auto list = block_on(load_indices(ds)).value();
  const std::string uuid = vexil_table::format::uuid_to_string((*list)[0].uuid);

  // Nothing deleted: the prefilter has no part and keeps every row.
  // Its mask is there at once, before any wait.
  auto none = DatasetPrefilter::create(ds, *list, nullptr);
  EXPECT_TRUE(none->is_empty());
  EXPECT_TRUE(none->ready());
  EXPECT_FALSE(none->mask()->allow_list || none->mask()->block_list);
  ASSERT_TRUE(block_on(none->wait_for_ready()).has_value());
  EXPECT_FALSE(none->mask()->allow_list || none->mask()->block_list);

  ASSERT_TRUE(block_on(vexil::dataset::delete_rows(ds, "id < 12 OR id = 45")).has_value());
  // This map is made after the deletion, so deleted rows are absent from it and search_ids reports
  // them as -1.
  auto ids = id_by_rowid(ds);
  auto eq = vs::SargableQuery::equals_value(pv::columnar::ScalarValue::utf8(std::string("c0")));
  // The index still holds the deleted rows.
  auto raw = search_ids(ds, "cat", uuid, eq, ids);
  EXPECT_EQ(std::count(raw.begin(), raw.end(), -1), 4);  // ids 0, 5, 10 and 45

  // The deletions must be waited for.
  auto pre = DatasetPrefilter::create(ds, *list, nullptr);
  EXPECT_FALSE(pre->is_empty());
  EXPECT_FALSE(pre->ready());
  {
    // Reading the mask first is a search's bug: the process stops and says
    // so. The forked child only reads the mask, so it needs no fresh process
    // (which would leave its own scratch dataset behind).
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "fast");
    // A separate prefilter is used so that the death check leaves pre untouched for the steps
    // below.
    auto early = DatasetPrefilter::create(ds, *list, nullptr);
    EXPECT_DEATH((void)early->mask(), "mask called without call to wait_for_ready");
    GTEST_FLAG_SET(death_test_style, style);
  }
  ASSERT_TRUE(block_on(pre->wait_for_ready()).has_value());
  EXPECT_TRUE(pre->ready());
  // c0 covers the 12 multiples of 5 below 60. With the four deleted ones hidden, eight remain.
  auto filtered = search_ids(ds, "cat", uuid, eq, ids, pre.get());
  EXPECT_EQ(filtered, scan_ids(ds, "cat = 'c0'"));
  EXPECT_EQ(std::count(filtered.begin(), filtered.end(), -1), 0);

  // Every deleted address is refused, every live one kept.
  std::vector<uint64_t> addrs;
  // A row address holds the fragment id in its upper 32 bits and the row offset in its lower 32.
  // Id 45 is offset 5 of fragment 2, or (2 << 32) | 5.
  for (uint64_t f = 0; f < 3; ++f)
    for (uint64_t o = 0; o < 20; ++o) addrs.push_back((f << 32) | o);
  auto kept = pre->filter_row_ids(addrs);
  // Of 60 addresses 13 are deleted, which leaves 47. Equal counts, together with the liveness
  // check on each kept address, prove that the two sets match.
  ASSERT_EQ(kept.size(), ids.size());
  for (uint64_t pos : kept) EXPECT_TRUE(ids.count(addrs[pos])) << addrs[pos];

  // The pass-all prefilter keeps every position.
  PassAllPrefilter all;
  EXPECT_TRUE(all.is_empty());
  EXPECT_EQ(all.filter_row_ids(addrs).size(), addrs.size());
}

// A filter mask combined with the deletions keeps only rows both allow.
struct FixedLoader final : prefilter::PrefilterLoader {
  // Set by the test before the loader is handed over; load returns a copy of it.
  mask::RowIdMask m;
  Task<Result<mask::RowIdMask>> load() override { co_return m; }
};
// A loader whose load always fails, used to see how the error reaches whoever waits on the
// prefilter.
struct FailingLoader final : prefilter::PrefilterLoader {
  Task<Result<mask::RowIdMask>> load() override {
    co_return pv::Err(vexil_core::Error::io(vexil_core::error::box_text("filter broke")));
  }
};

TEST_F(IndexDatasetTest, PrefilterCombinesFilterAndDeletions) {
  auto ds = write(0, 40, WriteMode::Create);
  ASSERT_TRUE(block_on(create_index(ds, {"id"}, IndexType::BTree, {}, ScalarIndexParams(), false)).has_value());
  ASSERT_TRUE(block_on(vexil::dataset::delete_rows(ds, "id = 25")).has_value());
  auto list = block_on(load_indices(ds)).value();

  auto loader = std::make_unique<FixedLoader>();
  // The filter allows offsets 0 and 5 of fragment 1, which are ids 20 and 25. Id 25 is also
  // deleted, so the two masks disagree on it.
  mask::RowIdTreeMap allow;
  mask::row_id_tree_map_insert(allow, (uint64_t{1} << 32) | 0);
  mask::row_id_tree_map_insert(allow, (uint64_t{1} << 32) | 5);
  loader->m.allow_list = allow;
  auto pre = DatasetPrefilter::create(ds, *list, std::move(loader));
  EXPECT_FALSE(pre->ready());
  ASSERT_TRUE(block_on(pre->wait_for_ready()).has_value());
  // Position 0 is allowed but deleted, position 1 is live but not allowed, and position 2 passes
  // both, so only 2 is returned.
  std::vector<uint64_t> rows{(uint64_t{1} << 32) | 5, (uint64_t{1} << 32) | 1, (uint64_t{1} << 32) | 0};
  EXPECT_EQ(pre->filter_row_ids(rows), (std::vector<uint64_t>{2}));

  auto failing = DatasetPrefilter::create(ds, *list, std::make_unique<FailingLoader>());
  // The second wait must report the same failure as the first, not succeed or lose the error.
  for (int i = 0; i < 2; ++i) {
    auto r = block_on(failing->wait_for_ready());
    ASSERT_FALSE(r.has_value());
    // The loader's io error arrives under a different kind, but its text is kept in the message.
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::PrerequisiteFailed);
    EXPECT_NE(r.error().display().find("filter broke"), std::string::npos);
  }
}

// The deletion loader reads the deletion files inside its span.
TEST_F(IndexDatasetTest, PrefilterReadsDeletionsInsideItsLoaderSpan) {
  auto ds = write(0, 40, WriteMode::Create);
  ASSERT_TRUE(block_on(create_index(ds, {"id"}, IndexType::BTree, {}, ScalarIndexParams(), false)).has_value());
  // Ids 25 and 3 lie in different fragments, so there are two deletion files to read.
  ASSERT_TRUE(block_on(vexil::dataset::delete_rows(ds, "id = 25 OR id = 3")).has_value());
  auto reopened = reopen();
  auto list = block_on(load_indices(reopened)).value();
  auto log = std::make_shared<pvtest::SpanParents>();
  pv::tracing::ScopedCapture debug(pv::tracing::Level::debug);
  // The subscriber must be in place before the prefilter is created and awaited, or spans opened
  // while loading would not reach the log.
  pv::tracing::ScopedSubscriber installed(log);
  auto pre = DatasetPrefilter::create(reopened, *list, nullptr);
  ASSERT_TRUE(block_on(pre->wait_for_ready()).has_value());
  // One entry is expected per deletion file, and both reads must name the mask-building span as
  // their parent.
  EXPECT_EQ(log->parents_of("vexil_table::io::deletion read_deletion_file"),
            std::vector<std::string>(2, "vexil::index::prefilter do_create_deletion_mask"));
}

}  // namespace
}  // namespace vexil::index
