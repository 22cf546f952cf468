// Merge-inserts whose source carries only some of the dataset's columns:
// the touched fragments get one new file of those columns, older files
// give them up, and rows cannot be deleted. Also the pieces the job is made
// of: the schema check, the row sides of joined batches and the batch the
// update condition reads.
#include <gtest/gtest.h>

#include <map>

#include "dataset_test_support.h"
#include "pv/columnar/columnar.h"
#include "pv/columnar/compute.h"
#include "pv/columnar/scalar_debug.h"
#include "vexil/dataset/delete.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/take/dataset_take.h"
#include "vexil/dataset/write/insert.h"
#include "vexil/dataset/write/merge_insert.h"

namespace vexil::dataset::write::merge_insert {
namespace {

namespace cl = pv::columnar;
using pv::runtime::block_on;
using vexil_core::ErrorKind;
using vexil_encoding::version::VexilFileVersion;

cl::SchemaRef row_schema() {
  return cl::Schema::make({cl::Field::make("id", cl::DataType::int64(), false),
                           cl::Field::make("price", cl::DataType::int64(), true),
                           cl::Field::make("a", cl::DataType::int32(), true)});
}

// price and a of each id; nullopt for null.
using Row = std::pair<std::optional<int64_t>, std::optional<int32_t>>;
using Table = std::map<int64_t, Row>;

Table model(int64_t n) {
  Table t;
  for (int64_t id = 0; id < n; ++id) t[id] = Row{10 * id, int32_t(id)};
  return t;
}

// The map iterates by ascending id, so rows are written in id order. With the five-row file limit
// of write_ten that puts ids 0 to 4 in fragment 0 and 5 to 9 in fragment 1, which the tests rely
// on when they pick source ids.
cl::RecordBatch full_rows(const Table& t) {
  cl::Int64Builder id, price;
  cl::Int32Builder a;
  for (const auto& [k, r] : t) {
    id.append_value(k);
    price.append_option(r.first);
    a.append_option(r.second);
  }
  std::vector<cl::ArrayRef> columns{id.finish(), price.finish(), a.finish()};
  return cl::RecordBatch::try_new(row_schema(), std::move(columns)).value();
}

// A source of (price, id): the dataset's columns in another order.
cl::RecordBatch price_rows(const std::map<int64_t, int64_t>& prices) {
  // The key comes second here although it is first in the dataset, so a merge that paired columns
  // by position would take prices for ids. Column a is absent, which makes this a source of some
  // columns only.
  auto schema = cl::Schema::make(
      {cl::Field::make("price", cl::DataType::int64(), true), cl::Field::make("id", cl::DataType::int64(), false)});
  cl::Int64Builder id, price;
  for (const auto& [k, p] : prices) {
    id.append_value(k);
    price.append_value(p);
  }
  std::vector<cl::ArrayRef> columns{price.finish(), id.finish()};
  return cl::RecordBatch::try_new(schema, std::move(columns)).value();
}

// Collects the rows in a map by id, so comparing with an expected table does not depend on the
// order in which fragments or batches are scanned. A failed scan records a test failure and gives
// an empty table.
Table read_all(const Dataset& ds) {
  auto batches = block_on(scanner::scan(ds).try_into_batches());
  EXPECT_TRUE(batches.has_value()) << batches.error().display();
  Table t;
  if (!batches) return t;
  for (const auto& b : batches.value()) {
    auto id = std::dynamic_pointer_cast<const cl::Int64Array>(b.column_by_name("id"));
    auto price = std::dynamic_pointer_cast<const cl::Int64Array>(b.column_by_name("price"));
    auto a = std::dynamic_pointer_cast<const cl::Int32Array>(b.column_by_name("a"));
    EXPECT_TRUE(id && price && a);
    if (!(id && price && a)) return t;
    for (int64_t i = 0; i < b.num_rows(); ++i) {
      // Assigning to the map would silently replace an earlier row of the same id, so a row that
      // the scan returns twice has to be caught before the assignment.
      EXPECT_EQ(t.count(id->value(i)), 0u);
      Row r;
      if (!price->is_null(i)) r.first = price->value(i);
      if (!a->is_null(i)) r.second = a->value(i);
      t[id->value(i)] = r;
    }
  }
  return t;
}

std::unique_ptr<cl::RecordBatchReader> reader_of(std::vector<cl::RecordBatch> batches) {
  auto schema = batches[0].schema();
  return std::make_unique<cl::VectorRecordBatchReader>(schema, std::move(batches));
}

DatasetPtr write_ten(const std::string& uri, std::optional<VexilFileVersion> version, bool stable = false) {
  DatasetWriteParams p;
  p.move_stable_row_ids = stable;
  p.max_file_rows = 5;
  p.max_group_rows = 2;  // first-format files of batches of two rows
  p.storage_version = version;
  auto ds = block_on(write_dataset(uri, p, reader_of({full_rows(model(10))})));
  EXPECT_TRUE(ds.has_value()) << ds.error().display();
  return std::make_shared<const Dataset>(std::move(ds).value());
}

// Runs one merge keyed on id that updates the matched rows; insert decides about source rows
// without a match and by_source about dataset rows without one. PV_TRY hands back an error from
// building the job, so callers see refusals the same way whether they arise in building or in
// running.
Result<MergeInsertResult> upsert(DatasetPtr ds, cl::RecordBatch source, bool insert,
                                 WhenNotMatchedBySource by_source = WhenNotMatchedBySource::keep()) {
  auto builder = PV_TRY(MergeInsertBuilder::try_new(ds, {"id"}));
  builder.when_matched(WhenMatched::update_all());
  builder.when_not_matched(insert ? WhenNotMatched::InsertAll : WhenNotMatched::DoNothing);
  builder.when_not_matched_by_source(std::move(by_source));
  auto job = PV_TRY(builder.try_build());
  return block_on(std::move(job).execute_reader(reader_of({std::move(source)})));
}

class MergeInsertColumnsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = dataset::testing::scratch_dir("merge-columns"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Tests that loop over the formats write to the same path each time. The directory has to be
  // empty before write_ten runs again, because they count on version 1 and on fragment ids 0 and 1
  // belonging to the new dataset.
  void reset() {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  std::string uri() const { return dir_.string(); }
  std::filesystem::path dir_;
};

struct Format {
  const char* name;
  std::optional<VexilFileVersion> version;
  bool stable_row_ids = false;
};
const std::vector<Format> kFormats = {{"second format", std::nullopt},
                                      {"second format, 2.1 layout", VexilFileVersion::V2_1},
                                      {"first format", VexilFileVersion::Legacy},
                                      {"stable row ids", std::nullopt, true}};

// Follows one upsert from counts to rows to fragment metadata, then checks that version 1 is
// untouched and that a second merge works on top of the first. The metadata checks matter because
// a merge that rewrote whole rows could return the same table.
TEST_F(MergeInsertColumnsTest, RewritesOnlyTheSourceColumns) {
  for (const auto& format : kFormats) {
    SCOPED_TRACE(format.name);
    reset();
    auto ds = write_ten(uri(), format.version, format.stable_row_ids);
    const int32_t price_id = vexil_core::datatypes::schema::schema_field_by_path(ds->schema(), "price")->id;
    const int32_t id_id = vexil_core::datatypes::schema::schema_field_by_path(ds->schema(), "id")->id;
    const int32_t a_id = vexil_core::datatypes::schema::schema_field_by_path(ds->schema(), "a")->id;
    // Ids 3 and 4 fall in fragment 0 and 7 in fragment 1, so both old fragments are touched but
    // neither completely. 12 and 13 match nothing and become new rows.
    const auto source = price_rows({{3, 1003}, {4, 1004}, {7, 1007}, {12, 1012}, {13, 1013}});
    // New rows of some columns read the others as nulls, in every format.
    auto r = upsert(ds, source, true);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // The counts are inserted, updated, deleted: 12 and 13 are new, and 3, 4 and 7 are matched.
    EXPECT_EQ(r.value().stats, (MergeRowCounts{2u, 3, 0}));
    const Dataset& next = *r.value().dataset;
    Table want = model(10);
    want[3].first = 1003;
    want[4].first = 1004;
    want[7].first = 1007;
    want[12] = Row{1012, std::nullopt};
    want[13] = Row{1013, std::nullopt};
    EXPECT_EQ(read_all(next), want);

    // Both old fragments kept their ids, counts and deletions, and gained a
    // file holding the source's columns; the older file gave them up.
    std::map<uint64_t, const Fragment*> by_id;
    for (const auto& f : next.fragments()) by_id[f.id] = &f;
    for (uint64_t id : {0u, 1u}) {
      ASSERT_TRUE(by_id.count(id)) << id;
      const Fragment& f = *by_id[id];
      EXPECT_EQ(f.physical_rows, ds->fragment(id)->physical_rows);
      // No deletion file means that the matched rows stayed where they were. An update that moved
      // them to a new fragment would have to mark the old copies deleted.
      EXPECT_FALSE(f.deletion_file.has_value());
      ASSERT_EQ(f.files.size(), 2u);
      auto newest = f.files[1].fields;
      // The order of field ids inside the new file is not fixed by this test, so both lists are
      // put in ascending order before they are compared.
      std::sort(newest.begin(), newest.end());
      EXPECT_EQ(newest, (std::vector<int32_t>{std::min(price_id, id_id), std::max(price_id, id_id)}));
      // The older file's list keeps its three slots in order. Those of id and price now hold -2
      // and just a keeps its own id, so id and price are to be found in the second file and a in
      // the first. The key is handed over too, because the source carries it.
      EXPECT_EQ(f.files[0].fields, (std::vector<int32_t>{-2, -2, a_id}));
    }
    EXPECT_EQ(next.fragments().size(), 3u);

    auto old = block_on(next.checkout_version(1));
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(read_all(old.value()), model(10));

    // A second rewrite of the same column finds the newer file.
    auto again = upsert(r.value().dataset, price_rows({{3, 2003}, {12, 2012}}), false);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    want[3].first = 2003;
    want[12].first = 2012;
    EXPECT_EQ(read_all(*again.value().dataset), want);
  }
}

// Inserted rows lack the column the source does not carry: it reads as
// nulls, row for row, also once some of those rows are deleted.
TEST_F(MergeInsertColumnsTest, ColumnsMissingFromInsertedRowsStayAlignedAfterDeletes) {
  // Ids 12 to 15 are added after the ten old rows, at positions 0 to 3 of their fragment. Deleting
  // 12 and 14 leaves gaps at 0 and 2, so a null column made for four rows where two are live, or
  // the reverse, would no longer match the id column in length.
  auto ds = write_ten(uri(), std::nullopt);
  auto r = upsert(ds, price_rows({{3, 1003}, {12, 1012}, {13, 1013}, {14, 1014}, {15, 1015}}), true);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  Dataset next = *r.value().dataset;
  ASSERT_TRUE(block_on(delete_rows(next, "id = 12 OR id = 14")).has_value());
  Table want = model(10);
  want[3].first = 1003;
  want[13] = Row{1013, std::nullopt};
  want[15] = Row{1015, std::nullopt};
  EXPECT_EQ(read_all(next), want);
  // The inserted fragment by dataset offsets: rows 10 and 11 are ids 13 and 15.
  auto shared = std::make_shared<const Dataset>(next);
  auto taken = block_on(shared->take(
      {11, 10}, take::ProjectionSpec::schema(vexil_core::datatypes::schema::schema_try_copy(next.schema()))));
  ASSERT_TRUE(taken.has_value()) << taken.error().display();
  auto id = std::dynamic_pointer_cast<const cl::Int64Array>(taken.value().column_by_name("id"));
  auto a = taken.value().column_by_name("a");
  ASSERT_TRUE(id && a);
  ASSERT_EQ(id->len(), 2);
  EXPECT_EQ(id->value(0), 15);
  EXPECT_EQ(id->value(1), 13);
  EXPECT_EQ(a->null_count(), 2);
}

// Replaces all live rows of a fragment, first with no deletions and then with one. In the second
// case the number of source rows equals the live rows (4) but not the physical rows (5).
TEST_F(MergeInsertColumnsTest, WholeFragmentAndFragmentsWithDeletedRows) {
  for (const auto& format : kFormats) {
    SCOPED_TRACE(format.name);
    reset();
    auto ds = write_ten(uri(), format.version, format.stable_row_ids);
    // Every row of the second fragment: written without reading it.
    auto whole = upsert(ds, price_rows({{5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9}}), false);
    ASSERT_TRUE(whole.has_value()) << whole.error().display();
    Table want = model(10);
    for (int64_t id = 5; id < 10; ++id) want[id].first = id;
    EXPECT_EQ(read_all(*whole.value().dataset), want);

    // Row 1 deleted, then every live row of the first fragment replaced.
    Dataset deleting = *whole.value().dataset;
    ASSERT_TRUE(block_on(delete_rows(deleting, "id = 1")).has_value());
    auto after_delete = std::make_shared<const Dataset>(deleting);
    // Row 1 left a gap, so the four prices belong to physical rows 0, 2, 3 and 4. Were they
    // written one after another, id 2 would read -13 instead of -12.
    auto r = upsert(after_delete, price_rows({{0, -10}, {2, -12}, {3, -13}, {4, -14}}), false);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    want.erase(1);
    want[0].first = -10;
    want[2].first = -12;
    want[3].first = -13;
    want[4].first = -14;
    EXPECT_EQ(read_all(*r.value().dataset), want);
    EXPECT_EQ(block_on(scanner::scan(*r.value().dataset).count_rows()).value(), 9u);
  }
}

TEST_F(MergeInsertColumnsTest, DeletingIsRefusedAndAnIdleRunStillCommits) {
  auto ds = write_ten(uri(), std::nullopt);
  // The source lacks a, and that is what both refusals are about: the text names the differing
  // schema, not the condition. Deleting every unmatched row and deleting some of them are refused
  // alike.
  for (auto by_source :
       {WhenNotMatchedBySource::delete_all(), WhenNotMatchedBySource::delete_if(*ds, "id > 3").value()}) {
    auto r = upsert(ds, price_rows({{3, 1}}), true, by_source);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::NotSupported);
    EXPECT_NE(r.error().display().find("Deleting rows from the target table when there is no match in the source table "
                                       "is not supported when the source data has a different schema than the target "
                                       "data"),
              std::string::npos)
        << r.error().display();
  }
  // A condition that gives no booleans is the classifier's refusal, which
  // comes before the refusal of deleting.
  auto bad = upsert(ds, price_rows({{3, 1}}), true, WhenNotMatchedBySource::delete_if(*ds, "price + 1").value());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidInput);
  EXPECT_NE(bad.error().display().find("Merge insert conditions must be expressions that return a boolean value, "
                                       "received expression ("),
            std::string::npos)
      << bad.error().display();
  EXPECT_EQ(block_on(ds->latest_version()).value(), 1u);

  // Ids 42 and 43 match nothing and inserting is off, so no row changes. The run still makes
  // version 2, with the same two fragments and zero counts.
  auto idle = upsert(ds, price_rows({{42, 1}, {43, 2}}), false);
  ASSERT_TRUE(idle.has_value()) << idle.error().display();
  EXPECT_EQ(idle.value().stats, (MergeRowCounts{0, 0, 0}));
  EXPECT_EQ(idle.value().dataset->version(), 2u);
  EXPECT_EQ(idle.value().dataset->fragments().size(), 2u);
  EXPECT_EQ(read_all(*idle.value().dataset), model(10));
}

// The check answers in three ways: false when the source has exactly the dataset's columns in
// order, true when it has some of them or has them in another order, and a SchemaMismatch error
// when a column is unknown or of another type. True therefore does not mean that a column is
// missing.
TEST_F(MergeInsertColumnsTest, SourceSchemaCheck) {
  auto ds = write_ten(uri(), std::nullopt);
  auto f = [](const char* name, cl::DataType t, bool nullable = true) { return cl::Field::make(name, t, nullable); };
  struct Case {
    const char* name;
    cl::SchemaRef schema;
    std::optional<bool> subset;  // none: SchemaMismatch
  };
  const std::vector<Case> cases = {
      {"the dataset's columns", row_schema(), false},
      {"two columns in another order",
       cl::Schema::make({f("a", cl::DataType::int32()), f("id", cl::DataType::int64(), false)}), true},
      {"every column in another order",
       cl::Schema::make(
           {f("a", cl::DataType::int32()), f("price", cl::DataType::int64()), f("id", cl::DataType::int64(), false)}),
       true},
      {"a column the dataset lacks",
       cl::Schema::make({f("id", cl::DataType::int64(), false), f("other", cl::DataType::int32())}), std::nullopt},
      {"a column of another type",
       cl::Schema::make({f("id", cl::DataType::int64(), false), f("a", cl::DataType::int64())}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_source_schema(*c.schema, *ds);
    if (c.subset) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r.value(), *c.subset);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::SchemaMismatch);
    }
  }
}

// A null slot counts as false, and is_null is asked first so that value is not read for it.
std::vector<bool> bools(const cl::BooleanArray& a) {
  std::vector<bool> out;
  for (int64_t i = 0; i < a.len(); ++i) out.push_back(!a.is_null(i) && a.value(i));
  return out;
}

// Existing rows take the updated row that carries their address, in the
// order of the existing rows; updated rows may come in several batches.
TEST(MergeInsertPieces, MergeSelection) {
  auto updated = [](std::vector<uint64_t> addresses) {
    auto schema = cl::Schema::make({cl::Field::make("_rowaddr", cl::DataType::uint64(), false)});
    return cl::RecordBatch::try_new(schema, {cl::UInt64Array::from_values(std::move(addresses))}).value();
  };
  using Selection = std::vector<std::pair<size_t, size_t>>;
  struct Case {
    const char* name;
    std::vector<cl::RecordBatch> batches;
    Selection want;
  };
  const std::vector<uint64_t> existing = {10, 11, 12, 13};
  std::vector<Case> cases;
  // 10 and 12 have no update and point to their own places, {0, 0} and {0, 2}; 11 and 13 are rows
  // 0 and 1 of the updated batch, {1, 0} and {1, 1}.
  cases.push_back({"one batch", {updated({11, 13})}, {{0, 0}, {1, 0}, {0, 2}, {1, 1}}});
  cases.push_back({"no batches", {}, {{0, 0}, {0, 1}, {0, 2}, {0, 3}}});
  cases.push_back({"two batches", {updated({11}), updated({13})}, {{0, 0}, {1, 0}, {0, 2}, {2, 0}}});
  // The empty batch still takes a number. 12 and 13 are therefore found in batch 3, not 2, and
  // numbering that skipped empty batches would point at the wrong one.
  cases.push_back(
      {"an empty batch between", {updated({10}), updated({}), updated({12, 13})}, {{1, 0}, {0, 1}, {3, 0}, {3, 1}}});
  for (const auto& c : cases) {
    auto got = merge_selection(existing, c.batches);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
    EXPECT_EQ(got.value(), c.want) << c.name;
  }
  // The address column must be unsigned. A signed one is refused as an internal error even though
  // 11 would convert without loss.
  auto schema = cl::Schema::make({cl::Field::make("_rowaddr", cl::DataType::int64(), false)});
  auto signed_addresses = cl::RecordBatch::try_new(schema, {cl::Int64Array::from_values({11})}).value();
  auto refused = merge_selection(existing, {signed_addresses});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::Internal);
}

TEST(MergeInsertPieces, RowSidesAndTheConditionBatch) {
  // Three columns a side and a row id: (k1, k2, v | k1, k2, v | rowid).
  auto i32 = [](std::vector<std::optional<int32_t>> v) {
    cl::Int32Builder b;
    for (auto x : v) b.append_option(x);
    return cl::ArrayRef(b.finish());
  };
  std::vector<cl::FieldRef> fields;
  // Both sides use the same three names, so the columns of a joined batch can be told apart only
  // by position: 0 to 2 for the first side, 3 to 5 for the second and 6 for the row id.
  for (const char* n : {"k1", "k2", "v", "k1", "k2", "v"}) fields.push_back(cl::Field::make(n, cl::DataType::int32()));
  fields.push_back(cl::Field::make("_rowid", cl::DataType::uint64()));
  cl::UInt64Builder ids;
  for (uint64_t i = 0; i < 4; ++i) ids.append_value(i);
  std::vector<cl::ArrayRef> columns{i32({1, std::nullopt, std::nullopt, 4}),
                                    i32({std::nullopt, std::nullopt, std::nullopt, 4}),
                                    i32({1, 2, std::nullopt, 4}),
                                    i32({std::nullopt, std::nullopt, 3, 4}),
                                    i32({std::nullopt, 2, std::nullopt, 4}),
                                    i32({7, 8, 9, 10}),
                                    ids.finish()};
  auto batch = cl::RecordBatch::try_new(cl::Schema::make(fields), columns).value();
  // Row 0: first side by one key; row 1: second side only (its first side's
  // non-key value does not count with two key columns); row 2: second side
  // only; row 3: both.
  auto sides = classify_joined_rows(batch, 3, 2);
  ASSERT_TRUE(sides.has_value()) << sides.error().display();
  EXPECT_EQ(bools(*sides.value().first_only), (std::vector<bool>{true, false, false, false}));
  EXPECT_EQ(bools(*sides.value().both), (std::vector<bool>{false, false, false, true}));
  EXPECT_EQ(bools(*sides.value().second_only), (std::vector<bool>{false, true, true, false}));
  // Row 1 counts here although both its first-side keys are null, and its v there is 2; the
  // two-key split above leaves that value out. Row 2 is null in all three first-side columns and
  // is the one row not present.
  auto present = side_present(batch, 2, 0);
  ASSERT_TRUE(present.has_value());
  EXPECT_EQ(bools(*present.value()), (std::vector<bool>{true, true, false, true}));

  cl::Fields named = {cl::Field::make("x", cl::DataType::int32()), cl::Field::make("y", cl::DataType::int32()),
                      cl::Field::make("z", cl::DataType::int32())};
  auto st = make_source_target_batch(batch, named);
  ASSERT_TRUE(st.has_value()) << st.error().display();
  ASSERT_EQ(st.value().num_columns(), 2u);
  EXPECT_EQ(st.value().schema()->field(0).name(), "source");
  EXPECT_EQ(st.value().schema()->field(1).name(), "target");
  const auto* target = dynamic_cast<const cl::StructArray*>(st.value().column(1).get());
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->type().fields()[2]->name(), "z");
  // This is the second side's v in row 3. The first side holds 4 in the same place, so swapped
  // sides would show.
  EXPECT_EQ(target->column(2)->value_to_string(3), "10");

  // By key positions rather than by a run of leading columns: the same
  // rows split otherwise when the key is the third column.
  struct KeyCase {
    std::vector<size_t> keys;
    std::vector<bool> source_only, matched, target_only;
  };
  // With key 2 the first side has 1, 2, null, 4 and the second 7, 8, 9, 10, so rows 0, 1 and 3 are
  // matched and row 2 is the target's alone. Adding key 1 changes nothing, because in no row does
  // k2 have a value where v is null.
  for (const KeyCase& c :
       {KeyCase{{0, 1}, {true, false, false, false}, {false, false, false, true}, {false, true, true, false}},
        KeyCase{{2}, {false, false, false, false}, {true, true, false, true}, {false, false, true, false}},
        KeyCase{{1, 2}, {false, false, false, false}, {true, true, false, true}, {false, false, true, false}}}) {
    auto split = split_join_sides(batch, 3, c.keys);
    ASSERT_TRUE(split.has_value()) << split.error().display();
    EXPECT_EQ(bools(*split.value().first_only), c.source_only) << c.keys.size();
    EXPECT_EQ(bools(*split.value().both), c.matched) << c.keys.size();
    EXPECT_EQ(bools(*split.value().second_only), c.target_only) << c.keys.size();
  }
  // These are positions in the whole batch, k2 of either side. One value is enough: row 1 is null
  // in column 1 but has 2 in column 4, and counts.
  const std::vector<size_t> second_keys{1, 4};
  auto keyed = key_presence_mask(batch, second_keys);
  ASSERT_TRUE(keyed.has_value());
  EXPECT_EQ(bools(*keyed.value()), (std::vector<bool>{false, true, false, true}));
  auto no_keys = key_presence_mask(batch, {});
  ASSERT_TRUE(no_keys.has_value());
  EXPECT_EQ(bools(*no_keys.value()), (std::vector<bool>(4, false)));
  const std::vector<size_t> past{7};
  auto refused = key_presence_mask(batch, past);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Internal);

  // Joined rows of a column rewrite end with `_rowaddr` as well: the
  // condition still reads three columns a side.
  cl::UInt64Builder addrs;
  for (uint64_t i = 0; i < 4; ++i) addrs.append_value((uint64_t(1) << 32) | i);
  auto with_addr_fields = fields;
  with_addr_fields.push_back(cl::Field::make("_rowaddr", cl::DataType::uint64()));
  auto with_addr_columns = columns;
  with_addr_columns.push_back(addrs.finish());
  auto with_addr = cl::RecordBatch::try_new(cl::Schema::make(with_addr_fields), with_addr_columns).value();
  // Eight columns are refused here while seven were accepted above, so a batch with both row
  // columns has to go through build_condition_batch.
  ASSERT_FALSE(make_source_target_batch(with_addr, named).has_value());
  auto cond = build_condition_batch(with_addr, *cl::Schema::make(named));
  ASSERT_TRUE(cond.has_value()) << cond.error().display();
  ASSERT_EQ(cond.value().num_columns(), 2u);
  EXPECT_EQ(*cond.value().schema(), *condition_schema(*cl::Schema::make(named)));
  const auto* source = dynamic_cast<const cl::StructArray*>(cond.value().column(0).get());
  const auto* cond_target = dynamic_cast<const cl::StructArray*>(cond.value().column(1).get());
  ASSERT_TRUE(source && cond_target);
  EXPECT_EQ(source->column(2)->value_to_string(1), "2");
  // Halving the eight columns would start the target at column 4 and put _rowid, which is 1 in row
  // 1, in the place of its third field. The 8 expected here is column 5, the second side's v.
  EXPECT_EQ(cond_target->column(2)->value_to_string(1), "8");
}

// The key of a group decides where its rows go: an unsigned 64-bit value is the id of their
// fragment, and a null, with that type or with none, means rows to insert.
TEST(MergeInsertPieces, GroupKeysRouteToTheirFragmentOrTheInsertedRows) {
  struct Case {
    cl::ScalarValue key;
    std::optional<uint64_t> fragment;  // none: the inserted rows
  };
  for (const Case& c : {Case{cl::ScalarValue::uint64(3), 3}, Case{cl::ScalarValue::uint64(std::nullopt), {}},
                        Case{cl::ScalarValue(), {}}}) {
    auto routed = group_fragment_id({c.key});
    ASSERT_TRUE(routed.has_value()) << pv::debug_string(c.key) << ": " << routed.error().display();
    EXPECT_EQ(routed.value(), c.fragment) << pv::debug_string(c.key);
  }
  // Any other key is refused with the key values in their debug form.
  struct Refused {
    cl::ScalarValue key;
    std::string shown;
  };
  // The type is checked and not just the value: a signed 3 is refused though an unsigned 3 is an
  // id above, and an Int32 null is refused though the other two nulls are not.
  for (const Refused& c : {Refused{cl::ScalarValue::int64(3), "[Int64(3)]"},
                           Refused{cl::ScalarValue::int32(std::nullopt), "[Int32(NULL)]"},
                           Refused{cl::ScalarValue::utf8("x"), "[Utf8(\"x\")]"}}) {
    auto routed = group_fragment_id({c.key});
    ASSERT_FALSE(routed.has_value()) << c.shown;
    EXPECT_EQ(routed.error().kind(), ErrorKind::Internal);
    EXPECT_EQ(routed.error().message(), "Got non-fragment id from merge result: " + c.shown);
  }
}

}  // namespace
}  // namespace vexil::dataset::write::merge_insert
