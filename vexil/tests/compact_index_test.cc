// Compaction of indexed datasets: B-tree, bitmap, label-list and full-text
// indexes follow their rows into the rewritten fragments and answer the same
// rows afterwards; an index kind that cannot follow fails the compaction.
#include <gtest/gtest.h>

#include "index_fixture.h"
#include "pv/base/random.h"
#include "vexil/dataset/commit.h"
#include "vexil/dataset/delete.h"
#include "vexil/dataset/optimize/optimize.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil_index/prefilter.h"
#include "vexil_index/scalar/query.h"

namespace vexil::index {
namespace {

namespace vs = vexil_index::scalar;
namespace col = pv::columnar;
namespace optimize = vexil::dataset::optimize;
using testing::block_on;
using testing::IndexDatasetTest;
using vexil::dataset::write::WriteMode;

std::string uuid_of(const IndexMetadata& m) { return vexil_table::format::uuid_to_string(m.uuid); }

// Returns the first entry of that name, or null. The pointer leads into the list, so the list has
// to outlive it.
const IndexMetadata* by_name(const IndexList& l, const std::string& name) {
  for (const auto& m : l)
    if (m.name == name) return &m;
  return nullptr;
}

// One question to one index, with the filter a scan answers it by.
struct Question {
  // The query and the filter must describe the same rows, because the tests compare the index's
  // answer with a scan by the filter.
  std::string index;
  std::string column;
  vs::ScalarQueryRef query;  // null: the full-text search below
  std::string filter;
};

std::vector<Question> questions() {
  using col::ScalarValue;
  // The order is relied on: one test pairs answers by position, another takes the first entry as
  // the id range. The range keeps 15 and leaves out 72, so over ids 0 to 99 it selects 57 rows. Id
  // 44 is in none of the deletions made before these questions are asked, so its question keeps an
  // answer.
  return {
      {"id_idx", "id",
       vs::SargableQuery::range(vs::Included{ScalarValue::int64(15)}, vs::Excluded{ScalarValue::int64(72)}),
       "id >= 15 AND id < 72"},
      {"id_idx", "id", vs::SargableQuery::equals_value(ScalarValue::int64(44)), "id = 44"},
      {"cat_idx", "cat", vs::SargableQuery::equals_value(ScalarValue::utf8(std::string("c3"))), "cat = 'c3'"},
      {"tags_idx", "tags", vs::LabelListQuery::has_any({ScalarValue::utf8(std::string("four"))}), "id % 4 = 0"},
      {"body_idx", "body", nullptr, "body LIKE '%apple%'"},
  };
}

// The ids of the live rows the index returns for the question.
std::vector<int64_t> answer(const vexil::dataset::Dataset& ds, const IndexList& list, const Question& q,
                            const std::map<uint64_t, int64_t>& live) {
  // Opens the named index at this version, collects the row ids it returns and turns them into
  // `id` values through `live`. A failure is recorded with EXPECT and an empty result, since
  // gtest's fatal assertions cannot be used in a function that returns a value.
  const IndexMetadata* m = by_name(list, q.index);
  EXPECT_NE(m, nullptr) << q.index;
  if (!m) return {};
  auto opened = block_on(open_scalar_index(ds, q.column, uuid_of(*m)));
  EXPECT_TRUE(opened.has_value()) << opened.error().display();
  if (!opened) return {};
  std::vector<uint64_t> rows;
  if (q.query) {
    auto found = block_on(opened.value()->scalar->search(q.query));
    EXPECT_TRUE(found.has_value()) << found.error().display();
    if (!found) return {};
    // The result set may have no plain list of row ids; that case counts as no rows and shows up
    // in the caller's comparison.
    rows = vexil_core::utils::mask::row_id_tree_map_row_ids(found.value()).value_or(std::vector<uint64_t>{});
  } else {
    vs::inverted::FullTextSearchQuery fts;
    fts.columns = {q.column};
    fts.query = "apple";
    fts.limit = -1;
    // Nothing is filtered inside the search, so deleted rows can come back here; the lookup in
    // `live` below drops them.
    auto pass = std::make_shared<const vexil_index::prefilter::PassAllPrefilter>();
    auto found = block_on(opened.value()->inverted->full_text_search(fts, pass));
    EXPECT_TRUE(found.has_value()) << found.error().display();
    if (!found) return {};
    for (const auto& [row, score] : found.value()) rows.push_back(row);
  }
  std::vector<int64_t> out;
  // An index built before a deletion still holds the deleted rows. They have no entry in `live`
  // and are left out silently, which is why the compaction test also looks at the raw row ids.
  for (uint64_t r : rows)
    if (auto it = live.find(r); it != live.end()) out.push_back(it->second);
  // Row ids and search hits come in their own order, so both sides of a comparison are sorted by
  // id.
  std::sort(out.begin(), out.end());
  return out;
}

// Compacts every fragment of `ds` into one, checked on a fresh open.
void compact_into_one(vexil::dataset::Dataset& ds) {
  // The target of 1000 rows is far above the 100 the tests write, so all fragments fit into one.
  // The assertions return only from this helper; callers check HasFatalFailure before going on.
  optimize::CompactionConfig config;
  config.fragment_row_target = 1000;
  auto stats = block_on(optimize::compact_dataset(ds, config, std::nullopt));
  ASSERT_TRUE(stats.has_value()) << stats.error().display();
  auto fresh = vexil::dataset::DatasetBuilder::from_uri(ds.uri());
  auto opened = block_on(std::move(fresh).load());
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  ASSERT_EQ(opened.value().fragments().size(), 1u);
}

// Builds one index of each kind, one after another on the same handle. No names are given, so
// questions() relies on the default of the column name followed by "_idx".
void build_all(vexil::dataset::Dataset& ds) {
  struct Build {
    std::string column;
    IndexType type;
    // Held through the base type because the full-text index takes a different parameter class
    // from the other three.
    std::shared_ptr<const IndexParams> params;
  };
  std::vector<Build> builds = {{"id", IndexType::BTree, std::make_shared<ScalarIndexParams>()},
                               {"cat", IndexType::Bitmap, std::make_shared<ScalarIndexParams>()},
                               {"tags", IndexType::LabelList, std::make_shared<ScalarIndexParams>()},
                               {"body", IndexType::Inverted, std::make_shared<InvertedIndexParams>()}};
  for (const auto& b : builds) {
    auto st = block_on(create_index(ds, {b.column}, b.type, std::nullopt, *b.params, false));
    ASSERT_TRUE(st.has_value()) << b.column << ": " << st.error().display();
  }
}

TEST_F(IndexDatasetTest, CompactedIndexesAnswerTheSameRows) {
  write(0, 100, WriteMode::Create);  // five fragments of 20 rows
  auto ds = reopen();
  build_all(ds);
  ASSERT_FALSE(HasFatalFailure());
  // Deleting after the index build leaves rows in the indexes that no longer exist. It takes the
  // 14 ids 3, 10, up to 94, at least two from each fragment, and 86 rows stay live.
  auto del = block_on(vexil::dataset::delete_rows(ds, "id % 7 = 3"));
  ASSERT_TRUE(del.has_value()) << del.error().display();

  auto before_list = block_on(load_indices(ds));
  ASSERT_TRUE(before_list.has_value()) << before_list.error().display();
  // Maps row id to `id` for this version. Compaction moves rows to new addresses, so the map is
  // read again afterwards.
  const auto before_live = id_by_rowid(ds);
  std::vector<std::vector<int64_t>> before;
  for (const auto& q : questions()) {
    before.push_back(answer(ds, *before_list.value(), q, before_live));
    // Ties the starting point to a scan, so the later comparison is with a correct answer and not
    // just an unchanged one. The check for an empty answer keeps a question from passing without
    // matching anything.
    EXPECT_EQ(before.back(), scan_ids(ds, q.filter)) << q.filter;
    EXPECT_FALSE(before.back().empty()) << q.filter;
  }

  optimize::CompactionConfig config;
  config.fragment_row_target = 1000;
  auto stats = block_on(optimize::compact_dataset(ds, config, std::nullopt));
  ASSERT_TRUE(stats.has_value()) << stats.error().display();
  EXPECT_EQ(stats.value().fragments_dropped, 5u);
  EXPECT_EQ(stats.value().fragments_written, 1u);

  // A fresh session reads the compacted version: each index has a new id
  // covering the one new fragment, and answers as before without the
  // deleted rows, which no fragment holds any more.
  auto fresh = reopen();
  ASSERT_EQ(fresh.fragments().size(), 1u);
  // Only live rows are copied into the new fragment, so it starts without a deletion file.
  ASSERT_FALSE(fresh.fragments()[0].deletion_file.has_value());
  auto after_list = block_on(load_indices(fresh));
  ASSERT_TRUE(after_list.has_value()) << after_list.error().display();
  ASSERT_EQ(after_list.value()->size(), 4u);
  for (const auto& m : *after_list.value()) {
    const IndexMetadata* old = by_name(*before_list.value(), m.name);
    ASSERT_NE(old, nullptr) << m.name;
    // The new id shows that the index was written anew and not carried over, while the older
    // version keeps its own entry.
    EXPECT_NE(m.uuid, old->uuid) << m.name;
    ASSERT_TRUE(m.fragment_bitmap.has_value()) << m.name;
    EXPECT_EQ(m.fragment_bitmap->cardinality(), 1u) << m.name;
    EXPECT_TRUE(m.fragment_bitmap->contains(uint32_t(fresh.fragments()[0].id))) << m.name;
  }
  const auto after_live = id_by_rowid(fresh);
  // The row ids differ but the number of live rows must not: 86 before and after.
  EXPECT_EQ(after_live.size(), before_live.size());
  const auto qs = questions();
  for (size_t i = 0; i < qs.size(); ++i) {
    // questions() gives the same order on each call, so entry i belongs to before[i]. For the id
    // range that is 49 ids: 57 in the range less the eight deleted ones from 17 to 66.
    EXPECT_EQ(answer(fresh, *after_list.value(), qs[i], after_live), before[i]) << qs[i].filter;
    // Every address the rewritten index returns is a live row: nothing
    // points at a deleted or vanished row.
    const IndexMetadata* m = by_name(*after_list.value(), qs[i].index);
    // The full-text question has no scalar query and is covered by the comparison above only.
    if (!m || !qs[i].query) continue;
    auto opened = block_on(open_scalar_index(fresh, qs[i].column, uuid_of(*m)));
    ASSERT_TRUE(opened.has_value());
    auto found = block_on(opened.value()->scalar->search(qs[i].query));
    ASSERT_TRUE(found.has_value());
    auto rows = vexil_core::utils::mask::row_id_tree_map_row_ids(found.value());
    ASSERT_TRUE(rows.has_value());
    // Works on the raw row ids, because answer() would hide a stale one by leaving it out.
    for (uint64_t r : rows.value()) EXPECT_TRUE(after_live.count(r)) << qs[i].filter << " row " << r;
  }
}

// The scanner's indexed road over rewritten indexes: every filter of the
// table returns the rows of the road that ignores indexes, after an append
// brought in by the index optimize and after a compaction.
TEST_F(IndexDatasetTest, FilteredScansThroughRewrittenIndexesEqualPlainScans) {
  write(0, 60, WriteMode::Create);
  auto ds = reopen();
  build_all(ds);
  ASSERT_FALSE(HasFatalFailure());
  // These 40 rows arrive after the index build, so the indexes cover them only once
  // optimize_indices has run.
  write(60, 40, WriteMode::Append);
  // The old handle stands at the version before the append, so it is replaced before the indexes
  // are optimized.
  ds = reopen();
  ASSERT_TRUE(block_on(optimize_indices(ds, OptimizeOptions{})).has_value());
  // Deleted last, so the merged indexes still hold these rows and the scan has to leave them out.
  // Ids 13, 40 and 58 are among them: "id = 40 OR id = 41" must give only 41, and "id IN (3, 13,
  // 58, 99)" only 3 and 99.
  ASSERT_TRUE(block_on(vexil::dataset::delete_rows(ds, "id % 9 = 4")).has_value());
  // The filters mix what one index can answer alone with conjunctions, alternatives across two
  // columns and a negation, where index results have to be combined or inverted.
  const std::vector<std::string> filters = {
      "id < 17",
      "id >= 30 AND id <= 75",
      "id = 40 OR id = 41",
      "id IN (3, 13, 58, 99)",
      "cat = 'c4'",
      "cat IN ('c0', 'c2') AND id > 50",
      "NOT cat = 'c1'",
      "array_has_any(tags, ['four'])",
      "id > 90 OR cat = 'c3'",
  };
  // Runs one filter with or without the scalar indexes and returns the ids sorted, since the two
  // roads may deliver rows in different orders.
  auto ids = [](const vexil::dataset::Dataset& d, const std::string& filter, bool indexes) {
    auto s = vexil::dataset::scanner::scan(d);
    EXPECT_TRUE(s.project_str_columns({"id"}).has_value());
    s.set_sql_filter(filter);
    s.use_scalar_indices(indexes);
    auto batches = block_on(s.try_into_batches());
    EXPECT_TRUE(batches.has_value()) << filter << ": " << batches.error().display();
    std::vector<int64_t> out;
    for (const auto& b : batches.value_or(std::vector<col::RecordBatch>{})) {
      auto c = std::dynamic_pointer_cast<const col::Int64Array>(b.column_by_name("id"));
      for (int64_t i = 0; c && i < c->len(); ++i) out.push_back(c->value(i));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto check = [&](const vexil::dataset::Dataset& d, const char* when) {
    for (const auto& f : filters) {
      const auto plain = ids(d, f, false);
      // Two empty results would be equal too, so each filter must match something.
      EXPECT_FALSE(plain.empty()) << f << " " << when;
      EXPECT_EQ(ids(d, f, true), plain) << f << " " << when;
    }
    auto s = vexil::dataset::scanner::scan(d);
    s.set_sql_filter("id < 17");
    auto plan = block_on(s.explain_plan(false));
    ASSERT_TRUE(plan.has_value()) << plan.error().display();
    // Equal rows alone would also come from a scan that ignored the indexes both times; the plan
    // has to show that an index is used.
    EXPECT_NE(plan.value().find("MaterializeIndex"), std::string::npos) << when << "\n" << plan.value();
  };
  check(reopen(), "after the index optimize");
  if (HasFatalFailure()) return;

  compact_into_one(ds);
  if (HasFatalFailure()) return;
  // The same filters run over the single new fragment, where the indexes have to return the new
  // row addresses.
  check(reopen(), "after compaction");
}

// An index whose details spell their type URL with another prefix is
// opened to learn its kind like any other and follows its rows: the
// compaction rewrites it under a new id instead of failing.
TEST_F(IndexDatasetTest, AnIndexWithAnotherSpellingOfItsDetailsUrlFollowsItsRows) {
  write(0, 100, WriteMode::Create);
  auto ds = reopen();
  auto st = block_on(create_index(ds, {"id"}, IndexType::BTree, std::nullopt, ScalarIndexParams(), false));
  ASSERT_TRUE(st.has_value()) << st.error().display();
  auto made = block_on(load_indices(ds));
  ASSERT_TRUE(made.has_value()) << made.error().display();
  // Points into the list held by `made`, which therefore stays alive until the files are copied
  // below.
  const IndexMetadata* built = by_name(*made.value(), "id_idx");
  ASSERT_NE(built, nullptr);
  ASSERT_TRUE(built->index_details.has_value());

  // The same index files under a second entry whose details name the B-tree
  // kind through a full type URL.
  IndexMetadata copy = *built;
  // Index files live in a directory named by the id, so the second entry needs an id of its own
  // and a copy of the files under it.
  pv::os_random_bytes(copy.uuid);
  copy.name = "id_copy";
  copy.index_details->type_url = "type.googleapis.com/vexil.table.BTreeIndexDetails";
  const auto indices_dir = dir_ / "ds.vexil" / "_indices";
  std::filesystem::copy(indices_dir / uuid_of(*built), indices_dir / uuid_of(copy),
                        std::filesystem::copy_options::recursive);
  auto target = std::make_shared<const vexil::dataset::Dataset>(ds);
  // Commits only the metadata entry: the first list holds the index to add, the second, of indexes
  // to remove, is empty. The version read is that of `ds`, the same one the commit is made
  // against.
  auto tx = vexil::dataset::new_transaction(ds.version(),
                                            vexil::dataset::Operation{vexil::dataset::op::CreateIndex{{copy}, {}}});
  auto committed = block_on(vexil::dataset::CommitRequest(target).commit(std::move(tx)));
  ASSERT_TRUE(committed.has_value()) << committed.error().display();
  // Later steps must start from the version that holds both entries, so the handle is replaced by
  // the committed one.
  ds = std::move(committed).value();
  ASSERT_TRUE(block_on(vexil::dataset::delete_rows(ds, "id % 6 = 1")).has_value());

  compact_into_one(ds);
  if (HasFatalFailure()) return;

  auto fresh = reopen();
  auto after = block_on(load_indices(fresh));
  ASSERT_TRUE(after.has_value()) << after.error().display();
  const IndexMetadata* m = by_name(*after.value(), "id_copy");
  ASSERT_NE(m, nullptr);
  // A changed id means the compaction rewrote this entry instead of keeping the one committed
  // above.
  EXPECT_NE(m->uuid, copy.uuid);
  ASSERT_TRUE(m->fragment_bitmap.has_value());
  EXPECT_TRUE(m->fragment_bitmap->contains(uint32_t(fresh.fragments()[0].id)));
  const auto live = id_by_rowid(fresh);
  // Taken by value so the question can be pointed at id_copy; only the two questions on the id
  // column apply.
  for (Question q : questions()) {
    if (q.index != "id_idx") continue;
    q.index = "id_copy";
    const auto got = answer(fresh, *after.value(), q, live);
    EXPECT_FALSE(got.empty()) << q.filter;
    // For the range this is 48 ids: the 57 from 15 to 71 less the nine deleted ones, 19, 25, up to
    // 67.
    EXPECT_EQ(got, scan_ids(fresh, q.filter)) << q.filter;
  }
}

// An index of a kind this version does not know fails the compaction with
// the refusal of its opening. The scalar index rewritten before it under a
// new id is never published: the version's indexes and rows are those of
// before.
TEST_F(IndexDatasetTest, AnIndexOfAKindWithoutRewriteFailsTheCompaction) {
  write(0, 100, WriteMode::Create);
  auto ds = reopen();
  auto st = block_on(create_index(ds, {"id"}, IndexType::BTree, std::nullopt, ScalarIndexParams(), false));
  ASSERT_TRUE(st.has_value()) << st.error().display();

  // An entry made by hand, with no index files behind it. The refusal therefore has to come from
  // its details and not from reading index data.
  IndexMetadata vec;
  pv::os_random_bytes(vec.uuid);
  vec.name = "vec_idx";
  vec.fields = {0};
  vec.dataset_version = ds.version();
  vec.fragment_bitmap = vexil_core::utils::mask::Bitmap{};
  // It claims the first two fragments, both of which the compaction rewrites, so its row addresses
  // would have to follow.
  vec.fragment_bitmap->add(uint32_t(ds.fragments()[0].id));
  vec.fragment_bitmap->add(uint32_t(ds.fragments()[1].id));
  vec.index_details = ::pb::vexil::table::Any{};
  vec.index_details->type_url = "/vexil.table.UnknownIndexDetails";
  auto target = std::make_shared<const vexil::dataset::Dataset>(ds);
  auto tx = vexil::dataset::new_transaction(ds.version(),
                                            vexil::dataset::Operation{vexil::dataset::op::CreateIndex{{vec}, {}}});
  auto committed = block_on(vexil::dataset::CommitRequest(target).commit(std::move(tx)));
  ASSERT_TRUE(committed.has_value()) << committed.error().display();
  ds = std::move(committed).value();
  // A copy taken before the compaction, to compare the fragment ids with afterwards.
  const auto fragments = ds.fragments();

  const auto q = questions()[0];
  auto before_list = block_on(load_indices(ds));
  ASSERT_TRUE(before_list.has_value());
  // No rows were deleted here, so the range question gives all 57 ids from 15 to 71.
  auto before = answer(ds, *before_list.value(), q, id_by_rowid(ds));
  const IndexMetadata* id_before = by_name(*before_list.value(), "id_idx");
  ASSERT_NE(id_before, nullptr);

  optimize::CompactionConfig config;
  config.fragment_row_target = 1000;
  auto stats = block_on(optimize::compact_dataset(ds, config, std::nullopt));
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(stats.error().kind(), vexil_core::ErrorKind::Internal);
  // The message carries the id of the hand-made entry, which shows that this index stopped the
  // compaction and not the B-tree.
  EXPECT_EQ(stats.error().message(),
            "Index details for index " + uuid_of(vec) + " are not a recognized scalar index type");

  auto fresh = reopen();
  // Equal count and equal ids in the same order mean that no rewritten fragment was published.
  ASSERT_EQ(fresh.fragments().size(), fragments.size());
  for (size_t i = 0; i < fragments.size(); ++i) EXPECT_EQ(fresh.fragments()[i].id, fragments[i].id);
  auto after_list = block_on(load_indices(fresh));
  ASSERT_TRUE(after_list.has_value());
  ASSERT_EQ(after_list.value()->size(), 2u);
  const IndexMetadata* v = by_name(*after_list.value(), "vec_idx");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->uuid, vec.uuid);
  const IndexMetadata* b = by_name(*after_list.value(), "id_idx");
  ASSERT_NE(b, nullptr);
  // The B-tree entry must be the one from before, with its id and its fragment coverage; a new id
  // here would mean that part of the failed compaction was committed.
  EXPECT_EQ(b->uuid, id_before->uuid);
  EXPECT_EQ(*b->fragment_bitmap, *id_before->fragment_bitmap);
  EXPECT_EQ(answer(fresh, *after_list.value(), q, id_by_rowid(fresh)), before);
  // Checks the unchanged answer against the rows themselves, so an index that was wrong both times
  // would not pass.
  EXPECT_EQ(before, scan_ids(fresh, q.filter));
}

}  // namespace
}  // namespace vexil::index
