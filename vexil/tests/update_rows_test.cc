// Updates of datasets written by the insert path: new values under a
// filter, every row, no row, swapped columns, vectors, the refused requests
// and the version history each leaves.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <tuple>

#include "../../testing/fault_store/fault_store.h"
#include "dataset_test_support.h"
#include "pv/columnar/columnar.h"
#include "pv/columnar/compute.h"
#include "pv/objectstore/local.h"
#include "store_fakes/emulator.h"
#include "vexil/dataset/builder.h"
#include "vexil/dataset/delete.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/take/take.h"
#include "vexil/dataset/write/columns.h"
#include "vexil/dataset/write/insert.h"
#include "vexil/dataset/write/merge_insert.h"
#include "vexil/dataset/write/update.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_query/planner.h"
#include "vexil_table/io/commit/rename.h"
#include "vexil_table/io/deletion.h"

namespace vexil::dataset::write::update {
namespace {

namespace cl = pv::columnar;
using pv::runtime::block_on;
using vexil_core::ErrorKind;

cl::SchemaRef row_schema() {
  auto item = cl::Field::make("item", cl::DataType::float32(), true);
  return cl::Schema::make(
      {cl::Field::make("id", cl::DataType::int64(), false), cl::Field::make("price", cl::DataType::int64(), true),
       cl::Field::make("a", cl::DataType::int32(), true), cl::Field::make("b", cl::DataType::int32(), true),
       cl::Field::make("vec", cl::DataType::fixed_size_list(item, 2), true)});
}

// Rows first .. first+n-1: price = 10 * id, a = id, b = 100 + id, vec = (id, -id).
cl::RecordBatch rows(int64_t first, int64_t n) {
  std::vector<int64_t> ids, prices;
  std::vector<int32_t> as, bs;
  std::vector<float> flat;
  for (int64_t id = first; id < first + n; ++id) {
    ids.push_back(id);
    prices.push_back(10 * id);
    as.push_back(int32_t(id));
    bs.push_back(int32_t(100 + id));
    flat.push_back(float(id));
    flat.push_back(-float(id));
  }
  auto vec = cl::FixedSizeListArray::from_values(cl::Float32Array::from_values(flat), 2).value();
  return cl::RecordBatch::try_new(row_schema(), {cl::Int64Array::from_values(ids), cl::Int64Array::from_values(prices),
                                                 cl::Int32Array::from_values(as), cl::Int32Array::from_values(bs), vec})
      .value();
}

// One row as read back: price, a, b, vec.
using Row = std::tuple<int64_t, int32_t, int32_t, std::vector<float>>;
using Table = std::map<int64_t, Row>;

Table model(int64_t n) {
  Table t;
  for (int64_t id = 0; id < n; ++id) t[id] = Row{10 * id, int32_t(id), int32_t(100 + id), {float(id), -float(id)}};
  return t;
}

Table read_all(const Dataset& ds) {
  auto batches = block_on(scanner::scan(ds).try_into_batches());
  EXPECT_TRUE(batches.has_value()) << batches.error().display();
  Table t;
  if (!batches) return t;
  for (const auto& b : batches.value()) {
    auto id = std::dynamic_pointer_cast<const cl::Int64Array>(b.column_by_name("id"));
    auto price = std::dynamic_pointer_cast<const cl::Int64Array>(b.column_by_name("price"));
    auto a = std::dynamic_pointer_cast<const cl::Int32Array>(b.column_by_name("a"));
    auto bb = std::dynamic_pointer_cast<const cl::Int32Array>(b.column_by_name("b"));
    auto vec = std::dynamic_pointer_cast<const cl::FixedSizeListArray>(b.column_by_name("vec"));
    EXPECT_TRUE(id && price && a && bb && vec);
    if (!(id && price && a && bb && vec)) return t;
    auto values = std::dynamic_pointer_cast<const cl::Float32Array>(vec->values());
    for (int64_t i = 0; i < b.num_rows(); ++i) {
      EXPECT_EQ(t.count(id->value(i)), 0u) << "row " << id->value(i) << " read twice";
      t[id->value(i)] = Row{price->value(i),
                            a->value(i),
                            bb->value(i),
                            {values->value((vec->offset() + i) * 2), values->value((vec->offset() + i) * 2 + 1)}};
    }
  }
  return t;
}

std::unique_ptr<cl::RecordBatchReader> reader_of(std::vector<cl::RecordBatch> batches) {
  auto schema = batches[0].schema();
  return std::make_unique<cl::VectorRecordBatchReader>(schema, std::move(batches));
}

// Ten rows in two fragments of five.
Dataset write_ten(const std::string& uri, std::optional<vexil_io::StoreParams> store = std::nullopt) {
  DatasetWriteParams p;
  p.max_file_rows = 5;
  p.object_store_params = std::move(store);
  auto ds = block_on(write_dataset(uri, p, reader_of({rows(0, 10)})));
  EXPECT_TRUE(ds.has_value()) << ds.error().display();
  return std::move(ds).value();
}

// Builds and runs an update of `sets` under `filter`.
Result<UpdateResult> run_update(const Dataset& ds, std::optional<std::string> filter,
                                std::vector<std::pair<std::string, std::string>> sets) {
  UpdateBuilder b(ds);
  if (filter) {
    auto w = std::move(b).update_where(*filter);
    if (!w) return pv::Err(std::move(w).error());
    b = std::move(w).value();
  }
  for (auto& [c, v] : sets) {
    auto s = std::move(b).set(c, v);
    if (!s) return pv::Err(std::move(s).error());
    b = std::move(s).value();
  }
  auto job = build_update_job(std::move(b));
  if (!job) return pv::Err(std::move(job).error());
  return block_on(std::move(job).value().execute());
}

class UpdateRowsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = dataset::testing::scratch_dir("update"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string uri() const { return dir_.string(); }
  std::filesystem::path dir_;
};

void expect_versions_intact(const Dataset& latest, const Table& v1) {
  auto old = block_on(latest.checkout_version(1));
  ASSERT_TRUE(old.has_value()) << old.error().display();
  EXPECT_EQ(read_all(old.value()), v1);
}

TEST_F(UpdateRowsTest, DoublesPriceUnderFilterAndKeepsHistory) {
  auto ds = write_ten(uri());
  auto r = run_update(ds, "id >= 3 AND id < 7", {{"price", "price * 2"}});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r.value().rows_updated, 4u);
  const Dataset& next = *r.value().new_dataset;
  EXPECT_EQ(next.version(), 2u);
  Table want = model(10);
  for (int64_t id = 3; id < 7; ++id) std::get<0>(want[id]) *= 2;
  EXPECT_EQ(read_all(next), want);
  // Both old fragments lost rows but kept live ones; one new fragment.
  ASSERT_EQ(next.fragments().size(), 3u);
  EXPECT_TRUE(next.fragments()[0].deletion_file.has_value());
  EXPECT_TRUE(next.fragments()[1].deletion_file.has_value());
  EXPECT_EQ(block_on(scanner::scan(next).count_rows()).value(), 10u);
  expect_versions_intact(next, model(10));
  // The handle the update started from still reads its own version.
  EXPECT_EQ(read_all(ds), model(10));
}

// The deletions an update and a delete write are kept in the session's
// cache as they were written: what the cache holds equals the files, and a
// handle of another session reads the same rows as the one that changed
// them.
TEST_F(UpdateRowsTest, DeletionsKeptAfterAChangeAreTheWrittenOnes) {
  auto ds = write_ten(uri());
  auto r = run_update(ds, "id % 2 = 0", {{"price", "price + 1"}});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  Dataset next = *r.value().new_dataset;
  ASSERT_TRUE(block_on(vexil::dataset::delete_rows(next, "id = 3 OR id = 7")).has_value());
  Table want = model(10);
  for (auto& [id, row] : want)
    if (id % 2 == 0) std::get<0>(row) += 1;
  want.erase(3);
  want.erase(7);

  size_t with_deletions = 0;
  for (const auto& f : next.fragments()) {
    if (!f.deletion_file) continue;
    ++with_deletions;
    const auto path = vexil_table::io::deletion::deletion_file_path(next.base(), f.id, *f.deletion_file);
    auto kept = vexil_core::cache::metadata_cache_get<vexil_core::utils::deletion::DeletionVector>(
        next.session()->file_metadata_cache(), path.as_str());
    ASSERT_TRUE(kept) << "fragment " << f.id;
    auto stored = block_on(vexil_table::io::deletion::read_deletion_file(next.base(), f, *next.object_store()));
    ASSERT_TRUE(stored.has_value() && stored.value().has_value()) << "fragment " << f.id;
    EXPECT_EQ(vexil_core::utils::deletion::deletion_vector_to_sorted_iter(*kept),
              vexil_core::utils::deletion::deletion_vector_to_sorted_iter(*stored.value()))
        << "fragment " << f.id;
  }
  EXPECT_EQ(with_deletions, 2u);
  EXPECT_EQ(read_all(next), want);
  auto fresh = block_on(builder::DatasetBuilder::from_uri(uri()).load());
  ASSERT_TRUE(fresh.has_value()) << fresh.error().display();
  EXPECT_NE(fresh.value().session(), next.session());
  EXPECT_EQ(read_all(fresh.value()), want);
}

// Marking old rows: a partly hit fragment gets a deletion file, a fully hit
// one is listed as removed, an unknown fragment id is ignored.
TEST_F(UpdateRowsTest, MarkingOldRowsSplitsUpdatedFromRemovedFragments) {
  auto ds = std::make_shared<const Dataset>(write_ten(uri()));
  ASSERT_EQ(ds->fragments().size(), 2u);
  const uint64_t partly = ds->fragments()[0].id, fully = ds->fragments()[1].id;
  auto rows = std::make_shared<update::RowAddressSet>();
  (*rows)[uint32_t(partly)].add(1u);
  (*rows)[uint32_t(partly)].add(3u);
  for (uint32_t o = 0; o < 5; ++o) (*rows)[uint32_t(fully)].add(o);
  (*rows)[77].add(0u);
  auto marked = block_on(update::mark_old_rows_deleted(ds, rows));
  ASSERT_TRUE(marked.has_value()) << marked.error().display();
  ASSERT_EQ(marked.value().updated_fragments.size(), 1u);
  const auto& updated = marked.value().updated_fragments[0];
  EXPECT_EQ(updated.id, partly);
  ASSERT_TRUE(updated.deletion_file.has_value());
  auto stored = block_on(vexil_table::io::deletion::read_deletion_file(ds->base(), updated, *ds->object_store()));
  ASSERT_TRUE(stored.has_value() && stored.value().has_value());
  EXPECT_EQ(vexil_core::utils::deletion::deletion_vector_to_sorted_iter(*stored.value()),
            (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(marked.value().removed_fragment_ids, (std::vector<uint64_t>{fully}));
  EXPECT_FALSE(ds->fragments()[0].deletion_file.has_value()) << "the version itself is unchanged";
}

// The old copies' marks on fragments that already had rows deleted, on a
// fragment without data files and on a version without fragments: what the
// marks give, and which deletion files they leave behind.
TEST_F(UpdateRowsTest, MarkingOldRowsOverEarlierDeletionsAndMissingData) {
  Dataset base = write_ten(uri());
  // Fragment 1 (ids 5..9) already has offsets 0 and 1 deleted.
  ASSERT_TRUE(block_on(vexil::dataset::delete_rows(base, "id = 5 OR id = 6")).has_value());
  auto ds = std::make_shared<const Dataset>(base);
  ASSERT_EQ(ds->fragments().size(), 2u);
  const uint64_t first = ds->fragments()[0].id, second = ds->fragments()[1].id;

  // The same version with fragment 1's data files gone, and with no fragment.
  auto variant = [&](std::vector<Fragment> fragments) {
    auto m = std::make_shared<vexil_table::format::Manifest>(ds->manifest());
    m->fragments = vexil_table::format::make_fragments(std::move(fragments));
    Dataset d = *ds;
    d.set_manifest(std::move(m), ds->manifest_file());
    return std::make_shared<const Dataset>(std::move(d));
  };
  Fragment dataless = ds->fragments()[1];
  dataless.files.clear();
  auto without_data = variant({ds->fragments()[0], dataless});
  auto without_fragments = variant({});

  auto deletion_files = [&] {
    size_t n = 0;
    if (std::filesystem::exists(dir_ / "_deletions"))
      for (const auto& e : std::filesystem::directory_iterator(dir_ / "_deletions")) n += e.is_regular_file();
    return n;
  };

  struct Case {
    std::string name;
    std::shared_ptr<const Dataset> dataset;
    std::map<uint32_t, std::vector<uint32_t>> offsets;
    std::set<uint64_t> updated;
    std::vector<uint64_t> removed;
    size_t new_files;
    std::optional<ErrorKind> kind;
    std::string message;
  };
  const std::vector<Case> cases{
      {"old and new deletions cover the fragment",
       ds,
       {{uint32_t(first), {4}}, {uint32_t(second), {2, 3, 4}}},
       {first},
       {second},
       1,
       std::nullopt,
       ""},
      {"together as many as the rows, one past the end",
       ds,
       {{uint32_t(second), {2, 3, 7}}},
       {},
       {},
       0,
       ErrorKind::Internal,
       "Deletion vector includes rows that aren't in the fragment. Num physical rows 5; Deletion vector length: 5; "
       "Examples: [7]"},
      {"rows of a fragment without data files",
       without_data,
       {{uint32_t(second), {2}}},
       {},
       {},
       0,
       ErrorKind::IO,
       fmt::format("Fragment {} does not contain any data", second)},
      {"no rows of the fragment without data files",
       without_data,
       {{uint32_t(first), {0}}},
       {first},
       {},
       1,
       std::nullopt,
       ""},
      {"a version without fragments", without_fragments, {{uint32_t(first), {0}}}, {}, {}, 0, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = std::make_shared<RowAddressSet>();
    for (const auto& [fragment, offs] : c.offsets)
      for (uint32_t o : offs) (*rows)[fragment].add(o);
    const size_t files_before = deletion_files();
    auto marked = block_on(mark_old_rows_deleted(c.dataset, rows));
    if (c.kind) {
      ASSERT_FALSE(marked.has_value());
      EXPECT_EQ(marked.error().kind(), *c.kind);
      EXPECT_NE(marked.error().display().find(c.message), std::string::npos) << marked.error().display();
      EXPECT_EQ(deletion_files(), files_before);
      continue;
    }
    ASSERT_TRUE(marked.has_value()) << marked.error().display();
    std::set<uint64_t> updated;
    for (const auto& f : marked.value().updated_fragments) {
      updated.insert(f.id);
      ASSERT_TRUE(f.deletion_file.has_value());
      // The new file holds the earlier deletions and the new offsets.
      auto stored = block_on(vexil_table::io::deletion::read_deletion_file(ds->base(), f, *ds->object_store()));
      ASSERT_TRUE(stored.has_value() && stored.value().has_value());
      std::vector<uint32_t> want = c.offsets.at(uint32_t(f.id));
      if (f.id == second) want.insert(want.begin(), {0, 1});
      EXPECT_EQ(vexil_core::utils::deletion::deletion_vector_to_sorted_iter(*stored.value()), want);
    }
    EXPECT_EQ(updated, c.updated);
    EXPECT_EQ(marked.value().removed_fragment_ids, c.removed);
    EXPECT_EQ(deletion_files(), files_before + c.new_files) << "one file per updated fragment, none for an emptied one";
  }
}

// An update of more rows than the rewrite keeps as plain addresses (their
// first ones go into the set as the scan goes, the last ones when the
// marks start), over three fragments: every old copy is deleted, each
// exactly where its row was, and only those.
TEST_F(UpdateRowsTest, ManyRowsOverSeveralFragmentsLeaveNoOldCopy) {
  constexpr int64_t kRows = 150000;
  DatasetWriteParams p;
  p.max_file_rows = kRows / 3;
  auto written = block_on(write_dataset(uri(), p, reader_of({rows(0, kRows)})));
  ASSERT_TRUE(written.has_value()) << written.error().display();
  const Dataset ds = std::move(written).value();
  ASSERT_EQ(ds.fragments().size(), 3u);
  auto r = run_update(ds, "id % 3 <> 1", {{"price", "price + 1"}});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r.value().rows_updated, uint64_t(kRows - kRows / 3));
  const Dataset& next = *r.value().new_dataset;
  // Each old fragment keeps its third of rows with id % 3 = 1, and its
  // deletions are exactly the other offsets.
  size_t marked = 0;
  for (const auto& f : next.fragments()) {
    if (f.id >= 3) continue;
    ++marked;
    ASSERT_TRUE(f.deletion_file.has_value()) << "fragment " << f.id;
    auto stored = block_on(vexil_table::io::deletion::read_deletion_file(next.base(), f, *next.object_store()));
    ASSERT_TRUE(stored.has_value() && stored.value().has_value()) << "fragment " << f.id;
    std::vector<uint32_t> want;
    for (int64_t id = int64_t(f.id) * (kRows / 3); id < int64_t(f.id + 1) * (kRows / 3); ++id)
      if (id % 3 != 1) want.push_back(uint32_t(id - int64_t(f.id) * (kRows / 3)));
    EXPECT_EQ(vexil_core::utils::deletion::deletion_vector_to_sorted_iter(*stored.value()), want)
        << "fragment " << f.id;
  }
  EXPECT_EQ(marked, 3u);
  Table want = model(kRows);
  for (auto& [id, row] : want)
    if (id % 3 != 1) std::get<0>(row) += 1;
  EXPECT_EQ(read_all(next), want);
}

TEST_F(UpdateRowsTest, WithoutFilterEveryOldFragmentGoes) {
  auto ds = write_ten(uri());
  auto r = run_update(ds, std::nullopt, {{"a", "a + 1000"}});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r.value().rows_updated, 10u);
  const Dataset& next = *r.value().new_dataset;
  for (const auto& f : next.fragments()) EXPECT_GE(f.id, 2u) << "old fragment " << f.id << " left";
  Table want = model(10);
  for (auto& [id, row] : want) std::get<1>(row) += 1000;
  EXPECT_EQ(read_all(next), want);
  expect_versions_intact(next, model(10));
}

TEST_F(UpdateRowsTest, NoMatchStillCommits) {
  auto ds = write_ten(uri());
  auto r = run_update(ds, "id > 100", {{"price", "0"}});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r.value().rows_updated, 0u);
  EXPECT_EQ(r.value().new_dataset->version(), 2u);
  EXPECT_EQ(r.value().new_dataset->fragments().size(), 2u);
  EXPECT_EQ(read_all(*r.value().new_dataset), model(10));
}

// A dataset whose schema holds metadata and whose fragments keep their
// columns in two data files: the scan's rows are the dataset's rows, so
// updates that match rows and updates that match none both commit.
TEST_F(UpdateRowsTest, RowsSplitOverTwoDataFilesOfADatasetWithSchemaMetadata) {
  const auto base = rows(0, 10);
  const auto schema = cl::Schema::make(base.schema()->fields(), {{"owner", "parlevox"}});
  auto written = block_on(write_dataset(uri(), DatasetWriteParams{}, reader_of({base.with_schema(schema).value()})));
  ASSERT_TRUE(written.has_value()) << written.error().display();
  Dataset ds = std::move(written).value();
  ASSERT_TRUE(
      block_on(schema_evolution::add_columns(ds, schema_evolution::FromSql{{{"twice", "price * 2"}}})).has_value());
  ASSERT_EQ(ds.fragments().at(0).files.size(), 2u);
  for (const char* filter : {"id > 100", "id < 3"}) {
    SCOPED_TRACE(filter);
    auto r = run_update(ds, filter, {{"price", "price + twice"}});
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r.value().rows_updated, std::string_view(filter) == "id < 3" ? 3u : 0u);
    EXPECT_EQ(r.value().new_dataset->schema().metadata.at("owner"), "parlevox");
    Table want = model(10);
    if (r.value().rows_updated)
      for (int64_t id = 0; id < 3; ++id) std::get<0>(want[id]) *= 3;
    EXPECT_EQ(read_all(*r.value().new_dataset), want);
  }
}

TEST_F(UpdateRowsTest, AssignmentsReadTheRowAsItWas) {
  auto ds = write_ten(uri());
  auto r = run_update(ds, "id = 4", {{"a", "b"}, {"b", "a"}, {"price", "a + b"}});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  Table want = model(10);
  want[4] = Row{4 + 104, 104, 4, {4.0f, -4.0f}};
  EXPECT_EQ(read_all(*r.value().new_dataset), want);
}

TEST_F(UpdateRowsTest, ListLiteralIntoVectorColumn) {
  auto ds = write_ten(uri());
  auto r = run_update(ds, "id = 1", {{"vec", "[0.5, 1.5]"}});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  Table want = model(10);
  std::get<3>(want[1]) = {0.5f, 1.5f};
  EXPECT_EQ(read_all(*r.value().new_dataset), want);

  auto refused = run_update(*r.value().new_dataset, std::nullopt, {{"vec", "[1.0, 2.0, 3.0]"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Arrow);
  // The message names the literal's value, then the column's type.
  EXPECT_NE(refused.error().display().find("Failed to cast [1.0, 2.0, 3.0] to "), std::string::npos)
      << refused.error().display();
  EXPECT_NE(refused.error().display().find("during planning"), std::string::npos) << refused.error().display();
}

TEST_F(UpdateRowsTest, RefusedRequestsWriteNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> filter;
    std::vector<std::pair<std::string, std::string>> sets;
    ErrorKind kind;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"unknown column", std::nullopt, {{"nope", "1"}}, ErrorKind::InvalidInput, "Column 'nope' does not exist"},
      {"unknown dotted column", std::nullopt, {{"a.x", "1"}}, ErrorKind::InvalidInput, "does not exist"},
      {"bad filter", "id >>> 3", {{"a", "1"}}, ErrorKind::InvalidInput, ""},
      {"filter on unknown column", "missing = 3", {{"a", "1"}}, ErrorKind::InvalidInput, ""},
      {"value on unknown column", std::nullopt, {{"a", "missing + 1"}}, ErrorKind::InvalidInput, ""},
      {"trailing clause", std::nullopt, {{"a", "1 FROM t"}}, ErrorKind::InvalidInput, ""},
      {"two expressions", std::nullopt, {{"a", "1, 2"}}, ErrorKind::InvalidInput, ""},
      {"nothing to set", std::nullopt, {}, ErrorKind::InvalidInput, "No updates provided"},
  };
  auto ds = write_ten(uri());
  auto files_before = std::distance(std::filesystem::recursive_directory_iterator(dir_),
                                    std::filesystem::recursive_directory_iterator());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_update(ds, c.filter, c.sets);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    EXPECT_NE(r.error().display().find(c.text), std::string::npos) << r.error().display();
  }
  EXPECT_EQ(block_on(ds.latest_version()).value(), 1u);
  EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(dir_),
                          std::filesystem::recursive_directory_iterator()),
            files_before);
}

// A row condition the planner refuses is an invalid input that carries the
// planner's own error as its source, whatever kind the planner gave it: a
// text that does not parse, a column the table lacks, a comparison the
// simplifier cannot type.
TEST_F(UpdateRowsTest, ARefusedConditionCarriesThePlannersError) {
  auto ds = write_ten(uri());
  const auto schema = vexil_core::datatypes::schema::schema_to_arrow_schema_ref(ds.schema());
  for (const char* filter : {"id >>> 3", "missing = 3", "", "id = 'x' + 1"}) {
    SCOPED_TRACE(filter);
    auto r = UpdateBuilder(ds).update_where(filter);
    ASSERT_FALSE(r.has_value());
    dataset::testing::expect_planner_refusal(r.error(), schema, filter);
  }
}

// A value refused by the planner carries the planner's error; one the query
// engine cannot type or cast to its column carries the query engine's own
// error, whatever its kind.
TEST_F(UpdateRowsTest, ARefusedValueCarriesTheRefusingError) {
  auto ds = write_ten(uri());
  const auto schema = vexil_core::datatypes::schema::schema_to_arrow_schema_ref(ds.schema());
  for (const char* value : {"a >>> 1", "nosuchfn(a)", "a[1]"}) {
    SCOPED_TRACE(value);
    auto r = UpdateBuilder(ds).set("price", value);
    ASSERT_FALSE(r.has_value());
    dataset::testing::expect_planner_refusal(r.error(), schema, value, true);
  }
  struct Case {
    const char* value;
    pv::query::QueryErrorKind kind;
  };
  const Case typed[] = {{"price + 'x'", pv::query::QueryErrorKind::Arrow},
                        {"missing + 1", pv::query::QueryErrorKind::Schema},
                        {"'x' + 1", pv::query::QueryErrorKind::Plan},
                        {"regexp_match('a', '[')", pv::query::QueryErrorKind::Plan}};
  for (const auto& c : typed) {
    SCOPED_TRACE(c.value);
    auto r = UpdateBuilder(ds).set("price", c.value);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput) << r.error().display();
    ASSERT_NE(r.error().boxed(), nullptr) << r.error().display();
    const auto* source = r.error().boxed()->downcast<pv::query::QueryError>();
    ASSERT_NE(source, nullptr) << r.error().display();
    EXPECT_EQ(source->kind(), c.kind) << source->display();
  }
}

// A value whose type has no cast to its column's type is refused when it is
// set, before any job exists.
TEST_F(UpdateRowsTest, AValueWithoutCastIsRefusedWhenSet) {
  auto ds = write_ten(uri());
  const std::pair<const char*, const char*> sets[] = {{"vec", "a"}, {"a", "vec"}, {"price", "[1, 2]"}};
  for (const auto& [column, value] : sets) {
    SCOPED_TRACE(std::string(column) + " = " + value);
    auto s = UpdateBuilder(ds).set(column, value);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), ErrorKind::InvalidInput) << s.error().display();
  }
}

// A child of a struct column is found but cannot be assigned; a dotted
// name that leads nowhere is an unknown column, not a nested one.
TEST_F(UpdateRowsTest, NestedReferencesAreRefusedAfterTheLookup) {
  cl::Fields children{cl::Field::make("x", cl::DataType::int32(), true)};
  auto s = cl::StructArray::try_new(children, {cl::Int32Array::from_values({1, 2})}, std::nullopt).value();
  auto schema = cl::Schema::make({cl::Field::make("id", cl::DataType::int64(), false),
                                  cl::Field::make("s", cl::DataType::struct_(children), true)});
  auto batch = cl::RecordBatch::try_new(schema, {cl::Int64Array::from_values({0, 1}), s}).value();
  auto ds = block_on(write_dataset(uri(), DatasetWriteParams{}, reader_of({batch})));
  ASSERT_TRUE(ds.has_value()) << ds.error().display();
  struct Case {
    const char* column;
    ErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {"s.x", ErrorKind::NotSupported, "Nested column references are not yet supported. Referenced: s.x"},
      {"s.y", ErrorKind::InvalidInput, "Column 's.y' does not exist in dataset schema"},
      {"t.x", ErrorKind::InvalidInput, "Column 't.x' does not exist in dataset schema"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    auto r = run_update(ds.value(), std::nullopt, {{c.column, "1"}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_NE(r.error().display().find(c.text), std::string::npos) << r.error().display();
  }
  // An unknown column's refusal shows the schema's display text: each
  // top-level field on a line of its own, nested fields included.
  auto unknown = run_update(ds.value(), std::nullopt, {{"s.y", "1"}});
  ASSERT_FALSE(unknown.has_value());
  const std::string text = unknown.error().display();
  EXPECT_NE(text.find("Column 's.y' does not exist in dataset schema: Field(id=0, name=id, type=int64)\n"
                      "Field(id=1, name=s, type=struct, children=[Field(id=2, name=x, type=int32), ])\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(block_on(ds.value().latest_version()).value(), 1u);
}

TEST_F(UpdateRowsTest, AnOverflowFailsTheUpdate) {
  auto ds = write_ten(uri());
  auto r = run_update(ds, std::nullopt, {{"a", "a + 2147483647"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(block_on(ds.latest_version()).value(), 1u);
}

// The old rows' deletions are written while the new file is finished, and
// the commit begins while its last bytes are written; when that file cannot
// be written the update fails as a whole: no version is made, no
// transaction file is left, the rows read as before, nothing is still being
// written once the update has answered, and the same update succeeds once
// the store works.
TEST_F(UpdateRowsTest, AFailedFileWriteLeavesTheVersionAsItWas) {
  auto store = std::make_shared<vexil_io::testing::FaultStore>(pv::objectstore::LocalFileSystem::make());
  store->only_paths_with = "/data/";
  vexil_io::StoreParams params;
  params.given_store =
      std::make_pair(pv::objectstore::StorePtr(store), vexil_io::object_store::path_to_url(uri()).value());
  auto handler = std::make_shared<vexil_table::io::commit::RenameCommitHandler>();
  DatasetWriteParams p;
  p.max_file_rows = 5;
  p.object_store_params = params;
  p.commit_handler = handler;
  auto written = block_on(write_dataset(uri(), p, reader_of({rows(0, 10)})));
  ASSERT_TRUE(written.has_value()) << written.error().display();
  Dataset ds = std::move(written).value();
  auto listing = [&](const char* dir = "_deletions") {
    std::set<std::string> names;
    if (std::filesystem::exists(dir_ / dir))
      for (const auto& e : std::filesystem::directory_iterator(dir_ / dir)) names.insert(e.path().string());
    return names;
  };
  const auto transactions = listing("_transactions");
  const auto versions = listing("_versions");
  store->writes_left = 0;

  auto failed = run_update(ds, "id >= 3 AND id < 7", {{"price", "price * 2"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().display().find("injected"), std::string::npos) << failed.error().display();
  EXPECT_EQ(listing("_transactions"), transactions);
  EXPECT_EQ(listing("_versions"), versions);
  // The old rows' deletions were written beside the failed file; no
  // version names them.
  const auto at_answer = listing();
  EXPECT_FALSE(at_answer.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(listing(), at_answer) << "deletion files were still being written after the update answered";
  EXPECT_EQ(block_on(ds.latest_version()).value(), 1u);
  auto reopened =
      block_on(builder::DatasetBuilder::from_uri(uri()).with_store_params(params).with_commit_handler(handler).load());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  EXPECT_EQ(read_all(reopened.value()), model(10));

  store->heal();
  auto r = run_update(ds, "id >= 3 AND id < 7", {{"price", "price * 2"}});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  Table want = model(10);
  for (int64_t id = 3; id < 7; ++id) std::get<0>(want[id]) *= 2;
  EXPECT_EQ(read_all(*r.value().new_dataset), want);
}

// The old rows' deletion files of an update over more fragments than the
// store takes I/O operations at once are never put more at once than that.
TEST_F(UpdateRowsTest, DeletionFilesAreNotPutMoreAtOnceThanTheStoreTakes) {
  class Counting final : public vexil_io::testing::FaultStore {
   public:
    using FaultStore::FaultStore;
    pv::runtime::Task<pv::objectstore::Result<void>> put_opts(const pv::objectstore::Path& l, pv::Bytes d,
                                                              pv::objectstore::PutOptions o) override {
      const bool deletion = l.as_str().find("_deletions/") != std::string::npos;
      if (deletion) {
        const int now = ++in_flight;
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        co_await pv::runtime::sleep_for(std::chrono::milliseconds(20));
      }
      auto r = co_await FaultStore::put_opts(l, std::move(d), std::move(o));
      if (deletion) --in_flight;
      co_return r;
    }
    std::atomic<int> in_flight{0}, most{0};
  };
  auto store = std::make_shared<Counting>(pv::objectstore::LocalFileSystem::make());
  vexil_io::StoreParams params;
  params.given_store =
      std::make_pair(pv::objectstore::StorePtr(store), vexil_io::object_store::path_to_url(uri()).value());
  DatasetWriteParams p;
  p.max_file_rows = 2;
  p.object_store_params = params;
  p.commit_handler = std::make_shared<vexil_table::io::commit::RenameCommitHandler>();
  auto written = block_on(write_dataset(uri(), p, reader_of({rows(0, 12)})));
  ASSERT_TRUE(written.has_value()) << written.error().display();
  ASSERT_EQ(written.value().fragments().size(), 6u);

  const char* before = std::getenv("VEXIL_IO_THREADS");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("VEXIL_IO_THREADS", "2", 1);
  auto r = run_update(written.value(), "id % 2 = 0", {{"price", "price + 1"}});
  if (saved) {
    ::setenv("VEXIL_IO_THREADS", saved->c_str(), 1);
  } else {
    ::unsetenv("VEXIL_IO_THREADS");
  }
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_GE(store->most.load(), 1);
  EXPECT_LE(store->most.load(), 2);
  Table want = model(12);
  for (int64_t id = 0; id < 12; id += 2) std::get<0>(want[id]) += 1;
  EXPECT_EQ(read_all(*r.value().new_dataset), want);
}

TEST_F(UpdateRowsTest, TwoUpdatesInARow) {
  auto ds = write_ten(uri());
  auto first = run_update(ds, "id < 5", {{"price", "price + 1"}});
  ASSERT_TRUE(first.has_value()) << first.error().display();
  auto second = run_update(*first.value().new_dataset, "id >= 2", {{"price", "price + 1"}});
  ASSERT_TRUE(second.has_value()) << second.error().display();
  Table want = model(10);
  for (int64_t id = 0; id < 10; ++id) std::get<0>(want[id]) += (id < 5) + (id >= 2);
  EXPECT_EQ(read_all(*second.value().new_dataset), want);
  auto v2 = block_on(ds.checkout_version(2));
  ASSERT_TRUE(v2.has_value());
  EXPECT_EQ(read_all(v2.value()), read_all(*first.value().new_dataset));
  expect_versions_intact(*second.value().new_dataset, model(10));
}

// The update's count and commit as steps of their own: the count sums the
// new fragments' physical rows; the commit publishes the next version, or,
// when the files it names failed, answers their error and leaves neither a
// version nor its transaction file.
TEST_F(UpdateRowsTest, CountAndCommitSteps) {
  auto fragment_of = [](std::optional<uint64_t> rows) {
    Fragment f;
    f.physical_rows = rows;
    return f;
  };
  EXPECT_EQ(rows_written({}), 0u);
  EXPECT_EQ(rows_written({fragment_of(5), fragment_of(3)}), 8u);

  auto ds = std::make_shared<const Dataset>(write_ten(uri()));
  auto transactions = [&] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "_transactions")) names.insert(e.path().string());
    return names;
  };
  const auto before = transactions();
  op::Update drop_first;
  drop_first.removed_fragment_ids = {ds->fragments()[0].id};
  auto refused = block_on(commit_update(ds, ds->object_store(), drop_first, []() -> Task<vexil_core::Status> {
    co_return pv::Err(vexil_core::Error::io(pv::BoxError::msg("the new file failed")));
  }));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("the new file failed"), std::string::npos) << refused.error().display();
  EXPECT_EQ(block_on(ds->latest_version()).value(), 1u);
  EXPECT_EQ(transactions(), before);

  auto next = block_on(commit_update(ds, ds->object_store(), drop_first, nullptr));
  ASSERT_TRUE(next.has_value()) << next.error().display();
  EXPECT_EQ(next.value()->version(), 2u);
  Table want = model(10);
  for (int64_t id = 0; id < 5; ++id) want.erase(id);
  EXPECT_EQ(read_all(*next.value()), want);
  EXPECT_EQ(read_all(*ds), model(10));
}

// An update and a delete prepared against the same version and touching the
// same fragment: the second to commit must not silently drop the first.
TEST_F(UpdateRowsTest, UpdateBesideDeleteOfTheSameFragment) {
  auto ds = write_ten(uri());
  Dataset deleting = ds;
  auto deleted = block_on(delete_rows(deleting, "id = 1"));
  ASSERT_TRUE(deleted.has_value()) << deleted.error().display();
  auto r = run_update(ds, "id = 2", {{"price", "0"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::CommitConflict) << r.error().display();
  EXPECT_EQ(block_on(ds.latest_version()).value(), 2u);
}

// The same, with the two writers really running at once on two handles:
// whichever commits second must fail, never drop the other's change.
TEST_F(UpdateRowsTest, ConcurrentUpdateAndDeleteOfOneFragment) {
  const Dataset ds = write_ten(uri());
  Dataset deleting = ds;
  std::optional<vexil_core::Status> deleted;
  std::optional<Result<UpdateResult>> updated;
  std::thread a([&] { deleted.emplace(block_on(delete_rows(deleting, "id = 1"))); });
  std::thread b([&] { updated.emplace(run_update(ds, "id = 2", {{"price", "0"}})); });
  a.join();
  b.join();
  ASSERT_NE(deleted->has_value(), updated->has_value()) << "exactly one of the two may land";
  const auto& lost = deleted->has_value() ? updated->error() : deleted->error();
  EXPECT_EQ(lost.kind(), ErrorKind::CommitConflict) << lost.display();
  Dataset latest = ds;
  ASSERT_TRUE(block_on(latest.checkout_latest()).has_value());
  EXPECT_EQ(latest.version(), 2u);
  Table want = model(10);
  if (deleted->has_value()) {
    want.erase(1);
  } else {
    std::get<0>(want[2]) = 0;
  }
  EXPECT_EQ(read_all(latest), want);
}

// With stable row ids the rows an update rewrites get new ids; a second
// update of them must find them by those ids, not read the ids as
// addresses.
TEST_F(UpdateRowsTest, StableRowIds) {
  DatasetWriteParams p;
  p.max_file_rows = 5;
  p.move_stable_row_ids = true;
  auto written = block_on(write_dataset(uri(), p, reader_of({rows(0, 10)})));
  ASSERT_TRUE(written.has_value()) << written.error().display();
  ASSERT_NE(written.value().manifest().reader_feature_flags & vexil_table::format::kFlagStableRowIds, 0u);
  auto first = run_update(written.value(), "id >= 3 AND id < 7", {{"price", "price * 2"}});
  ASSERT_TRUE(first.has_value()) << first.error().display();
  auto second = run_update(*first.value().new_dataset, "id >= 5", {{"price", "price + 1"}});
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(second.value().rows_updated, 5u);
  Table want = model(10);
  for (int64_t id = 3; id < 7; ++id) std::get<0>(want[id]) *= 2;
  for (int64_t id = 5; id < 10; ++id) std::get<0>(want[id]) += 1;
  EXPECT_EQ(read_all(*second.value().new_dataset), want);
  EXPECT_EQ(block_on(scanner::scan(*second.value().new_dataset).count_rows()).value(), 10u);
  expect_versions_intact(*second.value().new_dataset, model(10));
}

// A dataset with stable row ids that a delete or a merge-insert leaves
// without any fragment keeps them: the rows appended next get the ids after
// the deleted ones, and are found by those ids.
TEST_F(UpdateRowsTest, AnEmptiedDatasetKeepsItsStableRowIds) {
  namespace mi = merge_insert;
  struct Case {
    const char* name;
    std::function<Result<DatasetPtr>(const Dataset&)> empty;
  };
  const std::vector<Case> cases{
      {"delete",
       [](const Dataset& ds) -> Result<DatasetPtr> {
         Dataset writable = ds;
         auto s = block_on(delete_rows(writable, "true"));
         if (!s) return pv::Err(std::move(s).error());
         return std::make_shared<const Dataset>(std::move(writable));
       }},
      {"merge insert",
       [](const Dataset& ds) -> Result<DatasetPtr> {
         auto b = mi::MergeInsertBuilder::try_new(std::make_shared<const Dataset>(ds), {"id"});
         if (!b) return pv::Err(std::move(b).error());
         b.value().when_not_matched(mi::WhenNotMatched::DoNothing);
         b.value().when_not_matched_by_source(mi::WhenNotMatchedBySource::delete_all());
         auto job = b.value().try_build();
         if (!job) return pv::Err(std::move(job).error());
         auto r = block_on(std::move(job).value().execute_reader(reader_of({rows(100, 1)})));
         if (!r) return pv::Err(std::move(r).error());
         return r.value().dataset;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string where = uri() + "_" + std::to_string(&c - cases.data());
    DatasetWriteParams p;
    p.move_stable_row_ids = true;
    auto written = block_on(write_dataset(where, p, reader_of({rows(0, 10)})));
    ASSERT_TRUE(written.has_value()) << written.error().display();
    auto emptied = c.empty(written.value());
    ASSERT_TRUE(emptied.has_value()) << emptied.error().display();
    ASSERT_TRUE(emptied.value()->manifest().fragments->empty());
    EXPECT_NE(emptied.value()->manifest().reader_feature_flags & vexil_table::format::kFlagStableRowIds, 0u);

    DatasetWriteParams append;
    append.mode = WriteMode::Append;
    auto appended = block_on(write_dataset(where, append, reader_of({rows(10, 2)})));
    ASSERT_TRUE(appended.has_value()) << appended.error().display();
    auto taken = block_on(appended.value().take_by_row_ids(
        {10, 11}, take::ProjectionSpec::schema(vexil_core::datatypes::schema::schema_from_arrow_schema(
                                                   *cl::Schema::make({row_schema()->field_ref(0)}))
                                                   .value())));
    ASSERT_TRUE(taken.has_value()) << taken.error().display();
    ASSERT_EQ(taken.value().num_rows(), 2);
    auto ids = std::dynamic_pointer_cast<const cl::Int64Array>(taken.value().column(0));
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->value(0), 10);
    EXPECT_EQ(ids->value(1), 11);
  }
}

// The update reads the rows in increasing address order and refuses a scan
// that is not: a version listing its fragments against their ids, or one
// fragment twice. Nothing is committed.
TEST_F(UpdateRowsTest, RowsOutOfAddressOrderAreRefused) {
  const Dataset ds = write_ten(uri());
  const std::vector<Fragment> stored = *ds.manifest().fragments;
  ASSERT_EQ(stored.size(), 2u);
  struct Case {
    const char* name;
    std::vector<Fragment> fragments;
  };
  const Case cases[] = {
      {"fragments listed against their ids", {stored[1], stored[0]}},
      {"one fragment listed twice", {stored[0], stored[1], stored[0]}},
  };
  for (const Case& c : cases) {
    for (std::optional<std::string> filter : {std::optional<std::string>(), std::optional<std::string>("id % 5 < 2")}) {
      SCOPED_TRACE(std::string(c.name) + ", " + filter.value_or("no filter"));
      auto manifest = std::make_shared<vexil_table::format::Manifest>(ds.manifest());
      manifest->fragments = vexil_table::format::make_fragments(c.fragments);
      Dataset listed = ds;
      listed.set_manifest(manifest, ds.manifest_file());
      auto r = run_update(listed, filter, {{"price", "0"}});
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::Execution) << r.error().display();
      EXPECT_TRUE(std::regex_search(
          r.error().display(),
          std::regex("Row ids did not arrive in sorted order: integers are ordered up to the [0-9]+th element")))
          << r.error().display();
      EXPECT_EQ(block_on(ds.latest_version()).value(), 1u);
    }
  }
  EXPECT_EQ(read_all(ds), model(10));
}

TEST_F(UpdateRowsTest, UpdateBesideAnAppendBothLand) {
  auto ds = write_ten(uri());
  DatasetWriteParams p;
  p.mode = WriteMode::Append;
  auto appended = block_on(write_dataset(uri(), p, reader_of({rows(10, 3)})));
  ASSERT_TRUE(appended.has_value()) << appended.error().display();
  auto r = run_update(ds, "id = 2", {{"price", "0"}});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  Table want = model(13);
  std::get<0>(want[2]) = 0;
  EXPECT_EQ(read_all(*r.value().new_dataset), want);
}

// First-format files, and every row rewritten twice: the rows are found by
// address, and a second update of the same rows finds the new copies.
TEST_F(UpdateRowsTest, RowsRewrittenTwice) {
  struct Case {
    const char* name;
    std::optional<vexil_encoding::version::VexilFileVersion> version;
  };
  for (const Case& c :
       {Case{"second format", std::nullopt}, Case{"first format", vexil_encoding::version::VexilFileVersion::Legacy}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    DatasetWriteParams p;
    p.max_file_rows = 5;
    p.storage_version = c.version;
    auto ds = block_on(write_dataset(uri(), p, reader_of({rows(0, 10)})));
    ASSERT_TRUE(ds.has_value()) << ds.error().display();
    auto first = run_update(ds.value(), "id >= 7", {{"price", "price + 1"}});
    ASSERT_TRUE(first.has_value()) << first.error().display();
    auto second = run_update(*first.value().new_dataset, "id >= 8", {{"price", "price + 1"}});
    ASSERT_TRUE(second.has_value()) << second.error().display();
    EXPECT_EQ(second.value().rows_updated, 2u);
    Table want = model(10);
    for (int64_t id = 7; id < 10; ++id) std::get<0>(want[id]) += 1 + (id >= 8);
    EXPECT_EQ(read_all(*second.value().new_dataset), want);
    EXPECT_EQ(block_on(scanner::scan(*second.value().new_dataset).count_rows()).value(), 10u);
    expect_versions_intact(*second.value().new_dataset, model(10));
  }
}

TEST(UpdateS3Test, DoublesPriceOnTheEmulator) {
  store_fakes::S3rver server("updates");
  if (!server.proc->running()) GTEST_SKIP() << "s3rver did not start";
  vexil_io::StoreParams params;
  params.storage_options = std::unordered_map<std::string, std::string>{{"aws_endpoint", server.proc->endpoint()},
                                                                        {"allow_http", "true"},
                                                                        {"aws_access_key_id", "S3RVER"},
                                                                        {"aws_secret_access_key", "S3RVER"},
                                                                        {"aws_region", "us-east-1"}};
  auto ds = write_ten("s3://updates/ds", params);
  auto r = run_update(ds, "id < 3", {{"price", "price * 2"}});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  Table want = model(10);
  for (int64_t id = 0; id < 3; ++id) std::get<0>(want[id]) *= 2;
  EXPECT_EQ(read_all(*r.value().new_dataset), want);
  expect_versions_intact(*r.value().new_dataset, model(10));
}

}  // namespace
}  // namespace vexil::dataset::write::update
