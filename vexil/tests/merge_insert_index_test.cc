// Merge-inserts whose single key column has a scalar index look the
// source's keys up in it instead of reading the whole target. Every job is
// run twice, on a dataset with the index and on an identical one without,
// and both must end with the same rows and counts; the plan shows the
// lookup, the take and the scan of the fragments the index does not cover.
#include <gtest/gtest.h>

#include <map>

#include "dataset_test_support.h"
#include "pv/columnar/columnar.h"
#include "pv/query/plan.h"
#include "store_fakes/emulator.h"
#include "vexil/dataset/builder.h"
#include "vexil/dataset/delete.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/scanner/scanner.h"
#include "vexil/dataset/write/insert.h"
#include "vexil/dataset/write/merge_insert.h"
#include "vexil/index/index.h"

namespace vexil::dataset::write::merge_insert {
namespace {

namespace cl = pv::columnar;
using pv::runtime::block_on;
using vexil::index::IndexType;
using vexil::index::ScalarIndexKind;
using vexil::index::ScalarIndexParams;

cl::SchemaRef row_schema() {
  return cl::Schema::make({cl::Field::make("id", cl::DataType::int64(), false),
                           cl::Field::make("price", cl::DataType::int64(), true),
                           cl::Field::make("a", cl::DataType::int32(), true)});
}
// Leaves out a, so a merge from this source updates columns instead of whole rows.
cl::SchemaRef price_schema() {
  return cl::Schema::make(
      {cl::Field::make("id", cl::DataType::int64(), false), cl::Field::make("price", cl::DataType::int64(), true)});
}
// The dataset's columns in another order.
cl::SchemaRef reordered_schema() {
  return cl::Schema::make({cl::Field::make("a", cl::DataType::int32(), true),
                           cl::Field::make("price", cl::DataType::int64(), true),
                           cl::Field::make("id", cl::DataType::int64(), false)});
}

struct Row {
  std::optional<int64_t> price;
  std::optional<int32_t> a;
  friend bool operator==(const Row&, const Row&) = default;
};
using Table = std::map<int64_t, Row>;

// Defined in the same namespace as Row so that GoogleTest finds it, and a failed table comparison
// prints rows such as {30,3} in place of raw bytes.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << (r.price ? std::to_string(*r.price) : "null") << "," << (r.a ? std::to_string(*r.a) : "null")
            << "}";
}

// Builds all three columns and then picks those the schema names, in its order, so one table
// serves the whole-row, the price-only and the reordered source. For the price-only schema the a
// column is built and dropped. A field name outside id, price and a makes at() throw.
cl::RecordBatch batch_of(const cl::SchemaRef& schema, const Table& t) {
  cl::Int64Builder id, price;
  cl::Int32Builder a;
  for (const auto& [k, r] : t) {
    id.append_value(k);
    price.append_option(r.price);
    a.append_option(r.a);
  }
  std::map<std::string, cl::ArrayRef> by_name{{"id", id.finish()}, {"price", price.finish()}, {"a", a.finish()}};
  std::vector<cl::ArrayRef> columns;
  for (const auto& f : schema->fields()) columns.push_back(by_name.at(f->name()));
  return cl::RecordBatch::try_new(schema, std::move(columns)).value();
}

std::unique_ptr<cl::RecordBatchReader> reader_of(const cl::SchemaRef& schema, const Table& t) {
  return std::make_unique<cl::VectorRecordBatchReader>(schema, std::vector<cl::RecordBatch>{batch_of(schema, t)});
}

// The end is not included: rows_between(10, 15) gives ids 10 to 14, and id 12 has price 120 and a
// 12.
Table rows_between(int64_t first, int64_t end) {
  Table t;
  for (int64_t id = first; id < end; ++id) t[id] = Row{10 * id, int32_t(id)};
  return t;
}

Table read_all(const Dataset& ds) {
  auto batches = block_on(scanner::scan(ds).try_into_batches());
  EXPECT_TRUE(batches.has_value()) << batches.error().display();
  Table t;
  for (const auto& b : batches.value_or(std::vector<cl::RecordBatch>{})) {
    auto id = std::dynamic_pointer_cast<const cl::Int64Array>(b.column_by_name("id"));
    auto price = std::dynamic_pointer_cast<const cl::Int64Array>(b.column_by_name("price"));
    auto a = std::dynamic_pointer_cast<const cl::Int32Array>(b.column_by_name("a"));
    for (int64_t i = 0; i < b.num_rows(); ++i) {
      // A target row that reached the join through both the lookup and the scan could end up
      // written twice. The map would hide that by keeping the last copy, so the id is checked
      // before it is assigned.
      EXPECT_EQ(t.count(id->value(i)), 0u) << "row " << id->value(i) << " read twice";
      Row r;
      if (!price->is_null(i)) r.price = price->value(i);
      if (!a->is_null(i)) r.a = a->value(i);
      t[id->value(i)] = r;
    }
  }
  return t;
}

// The defaults describe the partly covered case: a BTree index built before the append. Switching
// off index alone gives the dataset to compare with, which goes through the same writes and
// deletes.
struct Options {
  bool stable_row_ids = false;
  bool index = true;
  bool index_everything = false;  // the index is built after the last append
  ScalarIndexKind kind = ScalarIndexKind::BTree;
  std::optional<vexil_io::StoreParams> store;
};

// Ids 0-9 in two fragments of five, covered by the index on id unless
// `index_everything` waits; then ids 10-14 in a fragment of their own.
// Deleted: 2 (covered) and 11 (not covered).
Dataset partially_indexed(const std::string& uri, const Options& o) {
  // The order of the steps makes the cases. By default the index is built first, so it was made
  // with id 2 still present and before the third fragment existed. With index_everything it is
  // built last, when 2 and 11 are already deleted and all three fragments are there.
  DatasetWriteParams p;
  p.max_file_rows = 5;
  p.move_stable_row_ids = o.stable_row_ids;
  p.object_store_params = o.store;
  auto written = block_on(write_dataset(uri, p, reader_of(row_schema(), rows_between(0, 10))));
  EXPECT_TRUE(written.has_value()) << written.error().display();
  Dataset ds = std::move(written).value();
  // Captures ds by reference because it is called at one of two points, and by the second one ds
  // has been replaced with the appended dataset.
  auto build = [&] {
    if (!o.index) return;
    auto st = block_on(
        vexil::index::create_index(ds, {"id"}, o.kind == ScalarIndexKind::BTree ? IndexType::BTree : IndexType::Bitmap,
                                   std::nullopt, ScalarIndexParams(o.kind), false));
    EXPECT_TRUE(st.has_value()) << st.error().display();
  };
  if (!o.index_everything) build();
  EXPECT_TRUE(block_on(delete_rows(ds, "id = 2")).has_value());
  // The same parameters are reused with just the mode changed, so the append keeps the five-row
  // limit, the row id setting and the store of the first write.
  p.mode = WriteMode::Append;
  auto appended = block_on(write_dataset(uri, p, reader_of(row_schema(), rows_between(10, 15))));
  EXPECT_TRUE(appended.has_value()) << appended.error().display();
  ds = std::move(appended).value();
  EXPECT_TRUE(block_on(delete_rows(ds, "id = 11")).has_value());
  if (o.index_everything) build();
  return ds;
}

// The label arrays in name_of are indexed with these values, so the order here and there must stay
// the same; the same holds for BySource.
enum class Matched { DoNothing, UpdateAll, UpdateIfA };  // UpdateIf: "target.a > 3"
enum class BySource { Keep, Delete, DeleteIfId };        // DeleteIf: "id < 5"
struct Choice {
  Matched matched;
  bool insert;
  BySource by_source;
};

std::string name_of(const Choice& c) {
  const char* m[] = {"nothing", "update all", "update if"};
  const char* s[] = {"keep", "delete", "delete if"};
  return fmt::format("{} / {} / {}", m[int(c.matched)], c.insert ? "insert" : "no insert", s[int(c.by_source)]);
}

// Matched::DoNothing and BySource::Keep make no call and so rest on the builder's defaults, while
// the insert choice is set in both cases. An error in making a condition is returned through
// PV_TRY.
Result<MergeInsertJob> job_of(DatasetPtr ds, const Choice& c, std::vector<std::string> keys = {"id"}) {
  auto builder = PV_TRY(MergeInsertBuilder::try_new(ds, std::move(keys)));
  if (c.matched == Matched::UpdateAll) builder.when_matched(WhenMatched::update_all());
  // The condition reads the dataset's a, not the source's. In the first round id 3 has a = 3 and
  // is left alone while 7 and 12 are updated; their new a is -7 and -12, so in the second round
  // the condition fails for them.
  if (c.matched == Matched::UpdateIfA) builder.when_matched(PV_TRY(WhenMatched::update_if(*ds, "target.a > 3")));
  builder.when_not_matched(c.insert ? WhenNotMatched::InsertAll : WhenNotMatched::DoNothing);
  if (c.by_source == BySource::Delete) builder.when_not_matched_by_source(WhenNotMatchedBySource::delete_all());
  // This concerns only rows that the source does not name: in the first round ids 0, 1 and 4 go,
  // while 3 is below 5 too but is matched.
  if (c.by_source == BySource::DeleteIfId)
    builder.when_not_matched_by_source(PV_TRY(WhenNotMatchedBySource::delete_if(*ds, "id < 5")));
  return builder.try_build();
}

// Matches in both indexed fragments (3, 7), a row deleted there (2), a row
// of the uncovered fragment (12) and one deleted in it (11), and new ids.
Table source_rows(int64_t round) {
  // In round 0 id 3 gets price 1003 and a -3, in round 1 price 2003. Apart from id 20 in round 1,
  // the price tells which round wrote a row, and a negative a cannot be mistaken for a value of
  // the original data.
  Table t;
  for (int64_t id : {2, 3, 7, 11, 12, 20, 21}) t[id] = Row{1000 * (round + 1) + id, int32_t(-id)};
  // The second round also meets rows the first wrote into new fragments.
  if (round > 0) t[20] = Row{5, 5};
  return t;
}

class MergeInsertIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = dataset::testing::scratch_dir("merge-insert-index"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string uri(const std::string& name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

// Entry i of both lists belongs to round i. A round that fails ends the run, so a shorter list
// marks the failure, and expect_same checks the length before it indexes.
struct Outcome {
  std::vector<Table> tables;
  std::vector<MergeRowCounts> counts;
};

// Two merges of the same job on one dataset.
Outcome run_rounds(const std::string& uri, const Options& o, const Choice& c, const cl::SchemaRef& schema) {
  Outcome out;
  DatasetPtr ds = std::make_shared<const Dataset>(partially_indexed(uri, o));
  for (int64_t round = 0; round < 2; ++round) {
    auto job = job_of(ds, c);
    EXPECT_TRUE(job.has_value()) << job.error().display();
    if (!job) return out;
    auto r = block_on(std::move(job).value().execute_reader(reader_of(schema, source_rows(round))));
    EXPECT_TRUE(r.has_value()) << "round " << round << ": " << r.error().display();
    if (!r) return out;
    out.counts.push_back(r.value().stats);
    out.tables.push_back(read_all(*r.value().dataset));
    // The next round starts from the result of this one. The index was built before that merge, so
    // round 1 can meet index entries for rows that have since been rewritten, and fragments the
    // index does not cover.
    ds = r.value().dataset;
  }
  return out;
}

void expect_same(const Outcome& indexed, const Outcome& plain) {
  // ASSERT leaves only this helper when a run fell short; the calling test goes on to its next
  // case.
  ASSERT_EQ(indexed.tables.size(), 2u);
  ASSERT_EQ(plain.tables.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(::testing::Message() << "round " << i);
    EXPECT_EQ(indexed.counts[i], plain.counts[i])
        << "indexed inserted " << indexed.counts[i].inserted_rows << " updated " << indexed.counts[i].updated_rows
        << " deleted " << indexed.counts[i].deleted_rows;
    EXPECT_EQ(indexed.tables[i], plain.tables[i]);
  }
}

TEST_F(MergeInsertIndexTest, EveryChoiceEqualsTheFullJoin) {
  int n = 0;
  for (Matched m : {Matched::DoNothing, Matched::UpdateAll, Matched::UpdateIfA})
    for (bool insert : {false, true})
      for (BySource s : {BySource::Keep, BySource::Delete, BySource::DeleteIfId}) {
        // This is the one choice of the eighteen that would change nothing, so seventeen jobs are
        // compared.
        if (m == Matched::DoNothing && !insert && s == BySource::Keep) continue;
        const Choice c{m, insert, s};
        SCOPED_TRACE(name_of(c));
        ++n;
        // The number keeps the paths of the jobs apart, since each needs a dataset of its own that
        // no earlier merge has changed.
        auto indexed = run_rounds(uri(fmt::format("i{}", n)), Options{}, c, row_schema());
        auto plain = run_rounds(uri(fmt::format("p{}", n)), Options{.index = false}, c, row_schema());
        expect_same(indexed, plain);
      }
  // The deleted rows 2 and 11 are not matched: an upsert inserts them again.
  auto upsert = run_rounds(uri("upsert"), Options{}, {Matched::UpdateAll, true, BySource::Keep}, row_schema());
  ASSERT_EQ(upsert.counts.size(), 2u);
  // Of the seven source ids, 3, 7 and 12 are live in the dataset, which gives three updates; 2 and
  // 11 are deleted and 20 and 21 are new, which gives four inserts.
  EXPECT_EQ(upsert.counts[0], (MergeRowCounts{4, 3, 0}));
  EXPECT_EQ(upsert.tables[0].at(2), (Row{1002, -2}));
  EXPECT_EQ(upsert.tables[0].at(12), (Row{1012, -12}));
}

// The rows of a covered fragment all deleted: the fragment is gone from the
// version, no fragment has deleted rows, and the index still names the gone
// rows. Their keys are not matched: an upsert inserts them again.
TEST_F(MergeInsertIndexTest, KeysOfAFragmentGoneSinceTheIndexAreNotMatched) {
  for (bool index : {true, false}) {
    SCOPED_TRACE(index ? "through the index" : "full join");
    DatasetWriteParams p;
    p.max_file_rows = 5;
    auto written =
        block_on(write_dataset(uri(index ? "gone-i" : "gone-p"), p, reader_of(row_schema(), rows_between(0, 10))));
    ASSERT_TRUE(written.has_value()) << written.error().display();
    Dataset ds = std::move(written).value();
    if (index) {
      auto st = block_on(vexil::index::create_index(ds, {"id"}, IndexType::BTree, std::nullopt,
                                                    ScalarIndexParams(ScalarIndexKind::BTree), false));
      ASSERT_TRUE(st.has_value()) << st.error().display();
    }
    ASSERT_TRUE(block_on(delete_rows(ds, "id < 5")).has_value());
    // These two checks establish the setup: one fragment remains and it has no deletion file, so
    // nothing in the version's fragments lists ids 0 to 4 as deleted. A lookup that consulted
    // deletion files alone would take the index's entry for 2 as a live row.
    ASSERT_EQ(ds.fragments().size(), 1u);
    ASSERT_FALSE(ds.fragments()[0].deletion_file.has_value());
    auto job = job_of(std::make_shared<const Dataset>(ds), {Matched::UpdateAll, true, BySource::Keep});
    ASSERT_TRUE(job.has_value()) << job.error().display();
    const Table source{{2, Row{102, -2}}, {7, Row{107, -7}}, {20, Row{120, -20}}};
    auto r = block_on(std::move(job).value().execute_reader(reader_of(row_schema(), source)));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // 2 and 20 are inserted and 7 is updated. The stale entry for 2 counting as a match would
    // change these numbers.
    EXPECT_EQ(r.value().stats, (MergeRowCounts{2, 1, 0}));
    Table expected = rows_between(5, 10);
    for (const auto& [id, row] : source) expected[id] = row;
    EXPECT_EQ(read_all(*r.value().dataset), expected);
  }
}

TEST_F(MergeInsertIndexTest, LayoutsAndIndexKinds) {
  struct Case {
    const char* name;
    Options options;
    Choice choice;
    cl::SchemaRef schema;
  };
  // Empty options mean the default dataset, with a BTree index that does not cover the third
  // fragment. The cases with price_schema use the same source tables but without a, so ids
  // inserted there end with a null a while matched ids keep theirs.
  const std::vector<Case> cases = {
      {"stable row ids", {.stable_row_ids = true}, {Matched::UpdateAll, true, BySource::Keep}, row_schema()},
      {"stable row ids, update if",
       {.stable_row_ids = true},
       {Matched::UpdateIfA, false, BySource::Keep},
       row_schema()},
      {"bitmap index", {.kind = ScalarIndexKind::Bitmap}, {Matched::UpdateAll, true, BySource::Keep}, row_schema()},
      {"every fragment covered", {.index_everything = true}, {Matched::UpdateAll, true, BySource::Keep}, row_schema()},
      {"column update with inserts", {}, {Matched::UpdateAll, true, BySource::Keep}, price_schema()},
      {"column update without inserts", {}, {Matched::UpdateAll, false, BySource::Keep}, price_schema()},
      {"column update, stable row ids",
       {.stable_row_ids = true},
       {Matched::UpdateAll, true, BySource::Keep},
       price_schema()},
      {"columns in another order", {}, {Matched::UpdateAll, true, BySource::Keep}, reordered_schema()},
      {"columns in another order, update if", {}, {Matched::UpdateIfA, true, BySource::Keep}, reordered_schema()},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    Options plain = c.options;
    plain.index = false;
    auto indexed = run_rounds(uri(fmt::format("i{}", n)), c.options, c.choice, c.schema);
    auto unindexed = run_rounds(uri(fmt::format("p{}", n)), plain, c.choice, c.schema);
    expect_same(indexed, unindexed);
  }
}

std::string plan_text(const DatasetPtr& ds, bool with_row_addr, const cl::SchemaRef& schema) {
  // Builds the join plan without running it and returns its text. A plan needs the index that
  // find_key_index returns, so a missing index and a failed plan are both recorded as failures
  // here and give an empty string.
  auto index = block_on(find_key_index(ds, MergeInsertParams{.on = {"id"}}));
  EXPECT_TRUE(index.has_value() && index.value().has_value());
  if (!index || !index.value()) return "";
  auto stream = pv::query::memory_stream(schema, {batch_of(schema, source_rows(0))});
  auto plan = block_on(plan_key_index_join(ds, std::move(stream), "id", *index.value(), with_row_addr,
                                           std::make_shared<CarriedError>()));
  EXPECT_TRUE(plan.has_value()) << plan.error().display();
  if (!plan) return "";
  return pv::query::display_plan(*plan.value());
}

TEST_F(MergeInsertIndexTest, PlanGoesThroughTheIndex) {
  auto partial = std::make_shared<const Dataset>(partially_indexed(uri("partial"), Options{}));
  // The source appears twice under Replay, because its rows feed the left side of the join and its
  // ids feed the lookup. Below the union, the first input takes the rows the lookup found in the
  // covered fragments and the second scans the appended fragment. The projection moves _rowid from
  // first place to last, so that both inputs of the union have the same column order.
  EXPECT_EQ(plan_text(partial, false, row_schema()),
            "HashJoinExec: mode=CollectLeft, join_type=Full, on=[(id@0, id@0)]\n"
            "  Replay: capacity=Unbounded\n"
            "    OneShotStream: columns=[id,price,a]\n"
            "  RepartitionExec: partitioning=RoundRobinBatch(1), input_partitions=2\n"
            "    UnionExec\n"
            "      ProjectionExec: expr=[id@1, price@2, a@3, _rowid@0]\n"
            "        Take: columns=id, price, a\n"
            "          IndexedLookup\n"
            "            ProjectionExec: expr=[id@0]\n"
            "              Replay: capacity=Unbounded\n"
            "                OneShotStream: columns=[id,price,a]\n"
            "      VexilScan: uri=" +
                partial->base().as_str() +
                "/data, projection=[id, price, a], row_id=true, row_addr=false, "
                "ordered=true\n");
  // With every fragment covered nothing is scanned: no union.
  auto full = std::make_shared<const Dataset>(partially_indexed(uri("full"), Options{.index_everything = true}));
  const auto covered = plan_text(full, true, price_schema());
  EXPECT_EQ(covered.find("UnionExec"), std::string::npos) << covered;
  EXPECT_EQ(covered.find("VexilScan"), std::string::npos) << covered;
  // An empty text would pass the two checks before this one as well; this check shows that a plan
  // was made, and with the row address that was asked for.
  EXPECT_NE(covered.find("AddRowAddrExec"), std::string::npos) << covered;
}

TEST_F(MergeInsertIndexTest, WhenTheIndexIsNotUsed) {
  auto ds = std::make_shared<const Dataset>(partially_indexed(uri("ds"), Options{}));
  struct Case {
    const char* name;
    MergeInsertParams params;
    bool used;
  };
  MergeInsertParams deleting{.on = {"id"}};
  // The rows to delete are those that no source key names. Looking up the source's keys cannot
  // find them, so the whole target has to be read.
  deleting.when_not_matched_by_source = WhenNotMatchedBySource::delete_all();
  // An index on one of two keys is not used either. In the unused cases find_key_index returns no
  // index and no error, which leaves the merge to the full join.
  const std::vector<Case> cases = {
      {"one indexed key", {.on = {"id"}}, true},
      {"two keys, one indexed", {.on = {"id", "price"}}, false},
      {"an unindexed key", {.on = {"price"}}, false},
      {"rows to delete", deleting, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = block_on(find_key_index(ds, c.params));
    ASSERT_TRUE(found.has_value()) << found.error().display();
    EXPECT_EQ(found.value().has_value(), c.used);
  }
}

TEST_F(MergeInsertIndexTest, SourceErrorsThroughTheIndex) {
  auto ds = std::make_shared<const Dataset>(partially_indexed(uri("ds"), Options{}));
  const auto version = ds->version();
  // A null key fails the job.
  auto nullable = cl::Schema::make({cl::Field::make("id", cl::DataType::int64(), true),
                                    cl::Field::make("price", cl::DataType::int64(), true),
                                    cl::Field::make("a", cl::DataType::int32(), true)});
  // The schema above declares id nullable, unlike row_schema, so that the batch can carry a null
  // as far as the merge. Row 0 has id 3, which would match; row 1 has no id, and that alone fails
  // the job.
  cl::Int64Builder ids, prices;
  cl::Int32Builder as;
  ids.append_value(3);
  ids.append_null();
  for (int i = 0; i < 2; ++i) {
    prices.append_value(i);
    as.append_value(i);
  }
  std::vector<cl::ArrayRef> columns{ids.finish(), prices.finish(), as.finish()};
  auto null_key = cl::RecordBatch::try_new(nullable, std::move(columns)).value();
  struct Case {
    const char* name;
    cl::RecordBatch source;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"a null key", null_key, "id is null in 1 row"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = job_of(ds, {Matched::UpdateAll, true, BySource::Keep});
    ASSERT_TRUE(job.has_value());
    auto reader =
        std::make_unique<cl::VectorRecordBatchReader>(c.source.schema(), std::vector<cl::RecordBatch>{c.source});
    auto r = block_on(std::move(job).value().execute_reader(std::move(reader)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::InvalidInput) << r.error().display();
    EXPECT_NE(r.error().display().find(c.text), std::string::npos) << r.error().display();
    // The shared dataset is const and stays at its version, so a copy is moved to the latest one.
    // An equal number shows that the failed merge committed nothing.
    Dataset latest = *ds;
    ASSERT_TRUE(block_on(latest.checkout_latest()).has_value());
    EXPECT_EQ(latest.version(), version);
  }
}

// A full-text index on the key answers "holds this word", not "is one of
// these keys": the keys are never looked up in it (it would refuse the
// lookup and fail the merge), the whole target is joined instead.
TEST_F(MergeInsertIndexTest, AKeyWithAFullTextIndexIsJoinedWhole) {
  auto schema = cl::Schema::make(
      {cl::Field::make("name", cl::DataType::utf8(), false), cl::Field::make("v", cl::DataType::int64(), true)});
  auto rows = [&](std::vector<std::pair<std::string, int64_t>> t) {
    cl::StringBuilder names;
    cl::Int64Builder vs;
    for (const auto& [n, v] : t) {
      names.append_value(n);
      vs.append_value(v);
    }
    std::vector<cl::ArrayRef> columns{names.finish().value(), vs.finish()};
    return std::make_unique<cl::VectorRecordBatchReader>(
        schema, std::vector<cl::RecordBatch>{cl::RecordBatch::try_new(schema, std::move(columns)).value()});
  };
  // The names share words: red is in two of them and apple in two. A search by word for "red
  // apple" could therefore bring up other rows, while the merge needs equality of the whole name.
  auto written = block_on(write_dataset(uri("words"), rows({{"red apple", 1}, {"red pear", 2}, {"green apple", 3}})));
  ASSERT_TRUE(written.has_value()) << written.error().display();
  Dataset indexed = std::move(written).value();
  ASSERT_TRUE(block_on(vexil::index::create_index(indexed, {"name"}, IndexType::Inverted, std::nullopt,
                                                  vexil::index::InvertedIndexParams(), false))
                  .has_value());
  auto ds = std::make_shared<const Dataset>(std::move(indexed));
  auto found = block_on(find_key_index(ds, MergeInsertParams{.on = {"name"}}));
  ASSERT_TRUE(found.has_value()) << found.error().display();
  EXPECT_FALSE(found.value().has_value());

  auto builder = MergeInsertBuilder::try_new(ds, {"name"}).value();
  builder.when_matched(WhenMatched::update_all());
  auto r = block_on(builder.try_build().value().execute_reader(rows({{"red apple", 10}, {"blue", 20}})));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // The job was built without a call of when_not_matched, and blue is inserted all the same:
  // inserting is the builder's default. The other count is the update of red apple.
  EXPECT_EQ(r.value().stats, (MergeRowCounts{1, 1, 0}));
  auto batches = block_on(scanner::scan(*r.value().dataset).try_into_batches());
  ASSERT_TRUE(batches.has_value()) << batches.error().display();
  std::map<std::string, int64_t> got;
  for (const auto& b : batches.value()) {
    auto names = std::dynamic_pointer_cast<const cl::StringArray>(b.column_by_name("name"));
    auto vs = std::dynamic_pointer_cast<const cl::Int64Array>(b.column_by_name("v"));
    ASSERT_TRUE(names && vs);
    for (int64_t i = 0; i < b.num_rows(); ++i) got.emplace(std::string(names->value(i)), vs->value(i));
  }
  EXPECT_EQ(got, (std::map<std::string, int64_t>{{"blue", 20}, {"green apple", 3}, {"red apple", 10}, {"red pear", 2}}));
}

// Index entries an older writer left without the fragments they cover: the
// join cannot tell which fragments to scan beside the lookup.
TEST_F(MergeInsertIndexTest, AnIndexWithoutItsFragmentsIsRefused) {
  const std::string at = uri("old");
  Dataset written = partially_indexed(at, Options{});
  // The callback edits the list of index entries in place; resetting fragment_bitmap drops the
  // record of which fragments an entry covers.
  vexil::dataset::testing::rewrite_as_old_writer(written, [](std::vector<vexil_table::format::IndexMetadata>& list) {
    ASSERT_EQ(list.size(), 1u);
    for (auto& e : list) e.fragment_bitmap.reset();
  });
  // The dataset is loaded from its path again, so that the job sees the entries as they are now
  // stored.
  auto reopened = block_on(DatasetBuilder::from_uri(at).load());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  auto ds = std::make_shared<const Dataset>(std::move(reopened).value());
  const auto version = ds->version();
  // Building the job succeeds; the refusal comes when it runs and has to divide the fragments
  // between lookup and scan.
  auto job = job_of(ds, {Matched::UpdateAll, true, BySource::Keep});
  ASSERT_TRUE(job.has_value()) << job.error().display();
  auto r = block_on(std::move(job).value().execute_reader(reader_of(row_schema(), rows_between(3, 4))));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::Index) << r.error().display();
  EXPECT_NE(r.error().display().find("Please upgrade vexil to 0.8+ to use this function"), std::string::npos)
      << r.error().display();
  Dataset latest = *ds;
  ASSERT_TRUE(block_on(latest.checkout_latest()).has_value());
  EXPECT_EQ(latest.version(), version);
}

// A key column the source lacks fails each road with its own error: the
// lookup cannot find the key in the source, the full join cannot pair it.
TEST_F(MergeInsertIndexTest, AKeyTheSourceLacks) {
  auto no_key = cl::Schema::make(
      {cl::Field::make("price", cl::DataType::int64(), true), cl::Field::make("a", cl::DataType::int32(), true)});
  cl::Int64Builder prices;
  cl::Int32Builder as;
  prices.append_value(1);
  as.append_value(1);
  std::vector<cl::ArrayRef> columns{prices.finish(), as.finish()};
  auto source = cl::RecordBatch::try_new(no_key, std::move(columns)).value();
  struct Case {
    const char* name;
    bool index;
    vexil_core::ErrorKind kind;
    const char* text;
  };
  // The two texts tell the roads apart: the first lists the source's fields, as the key is looked
  // for there, and the second comes from the join, where the source is the left side.
  const std::vector<Case> cases = {
      {"through the index", true, vexil_core::ErrorKind::Arrow,
       "Unable to get field named \"id\". Valid fields: [\"price\", \"a\"]"},
      {"full join", false, vexil_core::ErrorKind::InvalidInput, "No field named id on the left side of the join"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.index = c.index;
    // Each case gets its own path, since one dataset has the index and the other must not.
    auto ds = std::make_shared<const Dataset>(partially_indexed(uri(c.index ? "indexed" : "plain"), o));
    const auto version = ds->version();
    auto job = job_of(ds, {Matched::UpdateAll, false, BySource::Keep});
    ASSERT_TRUE(job.has_value()) << job.error().display();
    auto r = block_on(std::move(job).value().execute_reader(
        std::make_unique<cl::VectorRecordBatchReader>(no_key, std::vector<cl::RecordBatch>{source})));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    EXPECT_NE(r.error().display().find(c.text), std::string::npos) << r.error().display();
    Dataset latest = *ds;
    ASSERT_TRUE(block_on(latest.checkout_latest()).has_value());
    EXPECT_EQ(latest.version(), version);
  }
}

TEST(MergeInsertIndexS3Test, ThroughTheIndexOnTheEmulator) {
  store_fakes::S3rver server("keyindex");
  // An emulator that does not start gives a skipped test and not a failure.
  if (!server.proc->running()) GTEST_SKIP() << "s3rver did not start";
  vexil_io::StoreParams params;
  params.storage_options = std::unordered_map<std::string, std::string>{{"aws_endpoint", server.proc->endpoint()},
                                                                        {"allow_http", "true"},
                                                                        {"aws_access_key_id", "S3RVER"},
                                                                        {"aws_secret_access_key", "S3RVER"},
                                                                        {"aws_region", "us-east-1"}};
  struct Case {
    const char* name;
    Choice choice;
    cl::SchemaRef schema;
  };
  const std::vector<Case> cases = {
      {"whole rows", {Matched::UpdateAll, true, BySource::Keep}, row_schema()},
      {"some columns", {Matched::UpdateAll, true, BySource::Keep}, price_schema()},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // The bucket in the path is the name given to the emulator above. The store parameters are
    // used for writing the dataset in partially_indexed; the merges and scans that follow get just
    // the dataset it returns.
    auto indexed = run_rounds(fmt::format("s3://keyindex/i{}", n), Options{.store = params}, c.choice, c.schema);
    auto plain =
        run_rounds(fmt::format("s3://keyindex/p{}", n), Options{.index = false, .store = params}, c.choice, c.schema);
    expect_same(indexed, plain);
  }
}

}  // namespace
}  // namespace vexil::dataset::write::merge_insert
