// Adding and altering columns of datasets written by the insert path: SQL,
// constants, functions and streams of values, renames and type changes, and
// the requests that are refused without a new version.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <numeric>

#include "dataset_test_support.h"
#include "pv/columnar/columnar.h"
#include "pv/columnar/compute.h"
#include "pv/query/stream.h"
#include "store_fakes/emulator.h"
#include "vexil/dataset/commit.h"
#include "vexil/dataset/delete.h"
#include "vexil/dataset/fragment/updater.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/take/dataset_take.h"
#include "vexil/dataset/transaction.h"
#include "vexil/dataset/write/columns.h"
#include "vexil/dataset/write/insert.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_file/v2/reader.h"
#include "vexil_io/scheduler_store.h"
#include "vexil_query/planner.h"

namespace vexil::dataset::schema_evolution {
namespace {

namespace cl = pv::columnar;
using pv::runtime::block_on;
using vexil_core::ErrorKind;

// The shared layout of most tests. `id` is the non-nullable key that expected values are computed
// from, `price` is the nullable integer that gets renamed, widened and narrowed, and `vec` holds
// lists of exactly four floats. Tests depend on the details: one counts three columns, another
// expects `price` to be nullable already.
cl::SchemaRef base_schema() {
  auto item = cl::Field::make("item", cl::DataType::float32(), true);
  return cl::Schema::make({cl::Field::make("id", cl::DataType::int64(), false),
                           cl::Field::make("price", cl::DataType::int32(), true),
                           cl::Field::make("vec", cl::DataType::fixed_size_list(item, 4), true)});
}

// Every value is derived from the id, so a test can check whichever rows survive a deletion
// without a separate table of expected data. With the default scale, rows(7, 1) gives id 7, price
// 70 and vec {7, 8, 9, 10}. The ids run from `first` to first + n - 1.
cl::RecordBatch rows(int32_t first, int32_t n, int32_t price_scale = 10) {
  std::vector<int64_t> ids;
  std::vector<int32_t> prices;
  std::vector<float> flat;
  for (int32_t id = first; id < first + n; ++id) {
    ids.push_back(id);
    prices.push_back(price_scale * id);
    for (int j = 0; j < 4; ++j) flat.push_back(float(id + j));
  }
  // `flat` holds four floats per row back to back, and the list size given here must match the 4
  // in base_schema, or the batch would not fit its schema.
  auto vec = cl::FixedSizeListArray::from_values(cl::Float32Array::from_values(flat), 4).value();
  return cl::RecordBatch::try_new(base_schema(),
                                  {cl::Int64Array::from_values(ids), cl::Int32Array::from_values(prices), vec})
      .value();
}

// Needs at least one batch, because the schema is taken from batches[0]. It is fetched before the
// vector is moved into the reader.
std::unique_ptr<cl::RecordBatchReader> reader_of(std::vector<cl::RecordBatch> batches) {
  auto schema = batches[0].schema();
  return std::make_unique<cl::VectorRecordBatchReader>(schema, std::move(batches));
}

class ColumnsTest : public ::testing::Test {
 protected:
  // Each test starts on a scratch directory that TearDown removes. Tests that write one dataset
  // per loop pass empty and recreate dir_ themselves, so that no pass finds the files of the one
  // before.
  void SetUp() override { dir_ = dataset::testing::scratch_dir("columns"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Ten rows in two fragments of five; rows 3 and 4 deleted when asked.
  Dataset write_ten(bool delete_two = false, int32_t price_scale = 10) {
    write::DatasetWriteParams p;
    // Five rows per file cut the ids into fragments 0 to 4 and 5 to 9. Both deletable rows lie in
    // the first fragment, which then has three live rows while the second keeps five.
    p.max_file_rows = 5;
    auto ds = block_on(write::write_dataset(dir_.string(), p, reader_of({rows(0, 10, price_scale)})));
    // gtest evaluates the streamed text only when the check fails, so error() is not called on a
    // result that holds a value. The same pattern is used throughout.
    EXPECT_TRUE(ds.has_value()) << ds.error().display();
    Dataset out = std::move(ds).value();
    if (delete_two) {
      // The delete commits a version of its own and moves `out` on to it. A dataset from
      // write_ten() is therefore at version 1 and one from write_ten(true) at version 2, which the
      // version checks further down count on.
      auto d = block_on(delete_rows(out, "id = 3 OR id = 4"));
      EXPECT_TRUE(d.has_value()) << d.error().display();
    }
    return out;
  }

  // Four rows of an Int32 column `other` and a struct column s {x} whose
  // rows 1 and 3 are null, in a layout that stores null structs.
  static cl::DataType struct_of_x() {
    return cl::DataType::struct_({cl::Field::make("x", cl::DataType::int32(), true)});
  }
  // The file holds `other` first and `s` second. Callers pick the name of the first column, and
  // the out-of-order test depends on this sequence because it asks for `s` before `b`.
  Dataset four_rows_with_null_structs(const std::string& other) {
    const bool valid[] = {true, false, true, false};
    // The child array keeps the values 2 and 4 under the null structs, so the nulls exist only in
    // the struct's own validity. A read that lost that buffer would show four valid rows.
    auto s = cl::StructArray::try_new(struct_of_x().fields(), {cl::Int32Array::from_values({1, 2, 3, 4})},
                                      cl::NullBuffer(cl::BooleanBuffer::from_bools(std::span<const bool>(valid, 4))))
                 .value();
    auto schema = cl::Schema::make(
        {cl::Field::make(other, cl::DataType::int32(), true), cl::Field::make("s", struct_of_x(), true)});
    auto batch = cl::RecordBatch::try_new(schema, {cl::Int32Array::from_values({10, 20, 30, 40}), s}).value();
    write::DatasetWriteParams p;
    p.storage_version = vexil_encoding::version::VexilFileVersion::V2_1;
    auto written = block_on(write::write_dataset(dir_.string(), p, reader_of({batch})));
    EXPECT_TRUE(written.has_value()) << written.error().display();
    // A helper that returns a value cannot use ASSERT macros, so a failed write is recorded by
    // EXPECT and an empty Dataset comes back. Callers check HasFailure() before they use it.
    return written ? std::move(written).value() : Dataset{};
  }

  // The recursive iterator visits directories as well as files, so the number is only good for
  // comparing two moments of the same test, not as an exact count of files.
  size_t file_count() const {
    return size_t(std::distance(std::filesystem::recursive_directory_iterator(dir_),
                                std::filesystem::recursive_directory_iterator()));
  }
  std::filesystem::path dir_;
};

// Scans the dataset and joins the batches into one, so that tests can index rows without regard to
// fragment or batch borders. The schema comes from the scan's plan and not from the first batch,
// which leaves a schema to join with even when the scan yields no batch.
cl::RecordBatch read_all(const Dataset& ds) {
  auto s = scanner::scan(ds);
  auto batches = block_on(s.try_into_batches());
  EXPECT_TRUE(batches.has_value()) << batches.error().display();
  auto schema = block_on(s.create_plan()).value()->schema();
  return cl::concat_batches(schema, batches.value()).value();
}

// Casts the named column to the array class A and copies its values out. A missing column and a
// column of another type both make the cast null, which records a failure and returns an empty
// vector, so callers compare sizes before they index. Validity is not looked at: a null row
// contributes whatever its slot holds.
template <class A>
std::vector<typename A::Native> values_of(const cl::RecordBatch& b, std::string_view name) {
  std::vector<typename A::Native> out;
  auto c = std::dynamic_pointer_cast<const A>(b.column_by_name(name));
  EXPECT_TRUE(c) << "no column " << name << " of the expected type";
  // EXPECT_TRUE does not stop the function, so the loop condition has to guard against the null
  // pointer itself.
  for (int64_t i = 0; c && i < c->len(); ++i) out.push_back(c->value(i));
  return out;
}

// The ids a scan should return in order: 0 to 9, or 0, 1, 2, 5, 6, 7, 8, 9 once rows 3 and 4 are
// deleted.
std::vector<int64_t> live_ids(bool deleted_two) {
  std::vector<int64_t> out;
  for (int64_t i = 0; i < 10; ++i)
    if (!deleted_two || (i != 3 && i != 4)) out.push_back(i);
  return out;
}

// The steps that plan new columns from expressions: what they read, their
// fields and their values; and the dotted names of fields.
TEST(ExpressionColumnsTest, InputsFieldsValuesAndPathNames) {
  namespace planner = vexil_query::planner;
  // The two inputs differ in nullability on purpose of the field checks below: `a` cannot be null
  // and `b` can, so a result over both has to come out nullable.
  auto input = cl::Schema::make(
      {cl::Field::make("a", cl::DataType::int32(), false), cl::Field::make("b", cl::DataType::int32(), true)});
  auto p = planner::new_planner(input);
  auto logical = [&](const char* text) {
    auto e = planner::parse_expr(p, text);
    EXPECT_TRUE(e.has_value()) << text;
    return std::move(e).value();
  };
  using Logical = std::vector<std::pair<std::string, pv::query::ExprRef>>;
  // The inputs of all expressions are merged into one set. "a + b" reads both columns and "b * 2"
  // reads b again, yet b is listed once.
  EXPECT_EQ(expression_input_columns(Logical{{"s", logical("a + b")}, {"d", logical("b * 2")}}),
            (std::set<std::string>{"a", "b"}));
  // A constant reads no column, so the set is empty. ConstantReadsNoColumn runs the same situation
  // against a stored dataset.
  EXPECT_EQ(expression_input_columns(Logical{{"c", logical("7")}}), std::set<std::string>{});

  std::vector<ExpressionColumn> columns;
  for (auto [name, text] : {std::pair{"s", "a + b"}, std::pair{"seven", "7"}}) {
    auto physical = planner::create_physical_expr(p, logical(text));
    ASSERT_TRUE(physical.has_value()) << physical.error().display();
    columns.emplace_back(name, std::move(physical).value());
  }
  // Fields follow the order of the expressions and take their names from them. Nullability comes
  // from the expression and its inputs: the sum can be null through b, while the literal 7 cannot.
  auto fields = expression_fields(columns, *input);
  ASSERT_TRUE(fields.has_value()) << fields.error().display();
  ASSERT_EQ(fields.value().size(), 2u);
  EXPECT_EQ(fields.value()[0]->name(), "s");
  EXPECT_TRUE(fields.value()[0]->nullable());
  EXPECT_EQ(fields.value()[1]->name(), "seven");
  EXPECT_FALSE(fields.value()[1]->nullable());

  auto batch = cl::RecordBatch::try_new(
                   input, {cl::Int32Array::from_values({1, 2, 3}), cl::Int32Array::from_values({10, 20, 30})})
                   .value();
  // The sums are 1+10, 2+20 and 3+30. The literal must be spread to one value per row of the
  // batch, which is why its length is checked to be 3 and not 1.
  auto arrays = evaluate_expression_columns(columns, batch);
  ASSERT_TRUE(arrays.has_value()) << arrays.error().display();
  ASSERT_EQ(arrays.value().size(), 2u);
  auto sums = std::dynamic_pointer_cast<const cl::Int32Array>(arrays.value()[0]);
  ASSERT_TRUE(sums);
  EXPECT_EQ(std::vector<int32_t>(sums->values().begin(), sums->values().end()), (std::vector<int32_t>{11, 22, 33}));
  ASSERT_EQ(arrays.value()[1]->len(), 3);
  EXPECT_EQ(arrays.value()[1]->null_count(), 0);

  auto leaf = cl::Field::make("c", cl::DataType::int32(), true);
  auto middle = cl::Field::make("b", cl::DataType::struct_({leaf}), true);
  // A struct two levels deep next to a plain column: `a` holds `b`, which holds `c`. This gives a
  // leaf at depth three, a top-level field and a struct in the middle to name.
  auto nested = cl::Schema::make({cl::Field::make("text", cl::DataType::utf8(), true),
                                  cl::Field::make("a", cl::DataType::struct_({middle}), true)});
  auto schema = vexil_core::datatypes::schema::schema_from_arrow_schema(*nested);
  ASSERT_TRUE(schema.has_value()) << schema.error().display();
  namespace vs = vexil_core::datatypes::schema;
  // These pointers refer into schema.value(), which has to stay alive and unmoved while they are
  // used. They are picked out of schema order, because the names must come back in the order of
  // this list.
  std::vector<const vexil_core::datatypes::Field*> picked = {vs::schema_field_by_path(schema.value(), "a.b.c"),
                                                             vs::schema_field_by_path(schema.value(), "text"),
                                                             vs::schema_field_by_path(schema.value(), "a.b")};
  for (const auto* f : picked) ASSERT_NE(f, nullptr);
  EXPECT_EQ(field_path_names(schema.value(), picked), (std::vector<std::string>{"a.b.c", "text", "a.b"}));
}

// The main path of add_columns with SQL: one column computed from `price` and one constant, added
// in a single call. It is run with and without deleted rows and followed from the new field ids
// through a scan and a take to a read of the previous version.
TEST_F(ColumnsTest, SqlColumnsOverLiveAndDeletedRows) {
  for (bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "with deletions" : "no deletions");
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    Dataset ds = write_ten(deleted);
    const uint64_t before = ds.version();
    // Taken before the columns are added, since the new fields must be numbered max_id + 1 and
    // max_id + 2 in the order they were given.
    const int32_t max_id = vexil_table::format::manifest_max_field_id(ds.manifest());
    auto s = block_on(add_columns(ds, FromSql{{{"double_price", "price * 2"}, {"one", "1"}}}));
    ASSERT_TRUE(s.has_value()) << s.error().display();
    EXPECT_EQ(ds.version(), before + 1);
    auto b = read_all(ds);
    auto ids = values_of<cl::Int64Array>(b, "id");
    EXPECT_EQ(ids, live_ids(deleted));
    auto doubled = values_of<cl::Int32Array>(b, "double_price");
    // The literal 1 becomes an int64 column, while price * 2 keeps the int32 type of `price`.
    // values_of fails on a different type, so these two lines check the result types as well.
    auto ones = values_of<cl::Int64Array>(b, "one");
    ASSERT_EQ(doubled.size(), ids.size());
    ASSERT_EQ(ones.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      // `price` is 10 times the id, so its double is 20 times the id: id 7 has price 70 and
      // double_price 140. Comparing with the id of the same row shows that the new file lines up
      // with the old one.
      EXPECT_EQ(doubled[i], 20 * ids[i]);
      EXPECT_EQ(ones[i], 1);
    }
    // New ids above every id listed so far; each fragment gained one file.
    const auto* f1 = vexil_core::datatypes::schema::schema_field_by_path(ds.schema(), "double_price");
    const auto* f2 = vexil_core::datatypes::schema::schema_field_by_path(ds.schema(), "one");
    ASSERT_TRUE(f1 && f2);
    EXPECT_EQ(f1->id, max_id + 1);
    EXPECT_EQ(f2->id, max_id + 2);
    for (const auto& f : ds.fragments()) EXPECT_EQ(f.files.size(), 2u);
    // A small take joins both files of a fragment row for row, deleted rows
    // skipped in the offsets.
    auto taken = block_on(
        ds.take({7, 2, 5}, take::ProjectionSpec::schema(vexil_core::datatypes::schema::schema_try_copy(ds.schema()))));
    ASSERT_TRUE(taken.has_value()) << taken.error().display();
    const auto taken_ids = values_of<cl::Int64Array>(taken.value(), "id");
    // The take counts live rows. With rows 3 and 4 gone the ids are 0, 1, 2, 5, 6, 7, 8, 9, so
    // offsets 7, 2 and 5 name the ids 9, 2 and 7. The result keeps the order of the request.
    const std::vector<int64_t> want_ids = deleted ? std::vector<int64_t>{9, 2, 7} : std::vector<int64_t>{7, 2, 5};
    EXPECT_EQ(taken_ids, want_ids);
    const auto taken_doubled = values_of<cl::Int32Array>(taken.value(), "double_price");
    ASSERT_EQ(taken_doubled.size(), want_ids.size());
    for (size_t i = 0; i < want_ids.size(); ++i) EXPECT_EQ(taken_doubled[i], 20 * want_ids[i]);
    // The older version reads as it was.
    auto old = block_on(ds.checkout_version(before));
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(read_all(old.value()).num_columns(), 3);
    EXPECT_EQ(values_of<cl::Int64Array>(read_all(old.value()), "id"), live_ids(deleted));
  }
}

// The same computation over first-format files, with a read size of 2 passed in. The deleted rows
// are the last two of the first five-row file, so the new column has to account for physical rows
// that lie beyond the last live one.
TEST_F(ColumnsTest, FirstFormatFilesWithDeletions) {
  write::DatasetWriteParams p;
  p.max_file_rows = 5;
  p.storage_version = vexil_encoding::version::VexilFileVersion::Legacy;
  auto written = block_on(write::write_dataset(dir_.string(), p, reader_of({rows(0, 10)})));
  ASSERT_TRUE(written.has_value()) << written.error().display();
  Dataset ds = std::move(written).value();
  ASSERT_TRUE(block_on(delete_rows(ds, "id = 3 OR id = 4")).has_value());
  auto s = block_on(add_columns(ds, FromSql{{{"double_price", "price * 2"}}}, std::nullopt, 2));
  ASSERT_TRUE(s.has_value()) << s.error().display();
  auto b = read_all(ds);
  auto ids = values_of<cl::Int64Array>(b, "id");
  EXPECT_EQ(ids, live_ids(true));
  auto doubled = values_of<cl::Int32Array>(b, "double_price");
  ASSERT_EQ(doubled.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(doubled[i], 20 * ids[i]);
}

// The expression names no column, so the number of values cannot come from the data it reads. All
// ten rows across both fragments must still get one.
TEST_F(ColumnsTest, ConstantReadsNoColumn) {
  Dataset ds = write_ten();
  auto s = block_on(add_columns(ds, FromSql{{{"flag", "true"}}}));
  ASSERT_TRUE(s.has_value()) << s.error().display();
  auto b = read_all(ds);
  auto flags = std::dynamic_pointer_cast<const cl::BooleanArray>(b.column_by_name("flag"));
  ASSERT_TRUE(flags);
  ASSERT_EQ(flags->len(), 10);
  for (int64_t i = 0; i < 10; ++i) EXPECT_TRUE(flags->value(i));
}

// A column computed by a mapper. The read list {"id"} settles what the mapper sees and the final
// argument asks for batches of two rows. `neg` is not nullable although two rows are deleted, so
// the rows written in their place must hold real values.
TEST_F(ColumnsTest, FunctionColumns) {
  Dataset ds = write_ten(true);
  auto out = cl::Schema::make({cl::Field::make("neg", cl::DataType::int64(), false)});
  FromFunction fn;
  fn.output_schema = out;
  // `out` is captured by value because `fn` is moved into add_columns along with its mapper.
  fn.mapper = [out](const cl::RecordBatch& b) -> vexil_core::Result<cl::RecordBatch> {
    // The cast result is used without a check, which relies on "id" being in the read list passed
    // below.
    auto ids = std::dynamic_pointer_cast<const cl::Int64Array>(b.column_by_name("id"));
    std::vector<int64_t> neg;
    for (int64_t i = 0; i < ids->len(); ++i) neg.push_back(-ids->value(i));
    return cl::RecordBatch::try_new(out, {cl::Int64Array::from_values(neg)}).value();
  };
  auto s = block_on(add_columns(ds, std::move(fn), std::vector<std::string>{"id"}, 2));
  ASSERT_TRUE(s.has_value()) << s.error().display();
  auto b = read_all(ds);
  auto ids = values_of<cl::Int64Array>(b, "id");
  auto neg = values_of<cl::Int64Array>(b, "neg");
  ASSERT_EQ(ids.size(), neg.size());
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(neg[i], -ids[i]);
}

// New columns whose one column is the first column of every batch handed
// to the mapper.
FromFunction first_column_as(std::string name, cl::DataType type) {
  // `type` has to be the type of the first column the mapper will be given. If the batch cannot be
  // made, the error is returned through the Result, so add_columns reports it instead of the test
  // dying in value().
  auto out = cl::Schema::make({cl::Field::make(name, type, true)});
  FromFunction fn;
  fn.output_schema = out;
  fn.mapper = [out](const cl::RecordBatch& b) -> vexil_core::Result<cl::RecordBatch> {
    auto made = cl::RecordBatch::try_new(out, {b.column(0)});
    if (!made) return pv::Err(vexil_core::error_from_arrow_error(made.error()));
    return std::move(made).value();
  };
  return fn;
}

// New columns get their inputs in the order asked for, whatever the order
// in which the fragment's data files hold them: a SQL column over columns
// stored as (b, a), a function asking for (a, b), and a function reading
// every column once one of them was rewritten into a newer file.
TEST_F(ColumnsTest, InputsComeInTheOrderAskedFor) {
  // Stored as b, then a, with values a hundred times apart, so a mix-up of the two inputs shows in
  // every row.
  auto schema = cl::Schema::make(
      {cl::Field::make("b", cl::DataType::int32(), true), cl::Field::make("a", cl::DataType::int32(), true)});
  auto batch = cl::RecordBatch::try_new(
                   schema, {cl::Int32Array::from_values({100, 200, 300}), cl::Int32Array::from_values({1, 2, 3})})
                   .value();
  auto written = block_on(write::write_dataset(dir_.string(), reader_of({batch})));
  ASSERT_TRUE(written.has_value()) << written.error().display();
  Dataset ds = std::move(written).value();

  // For the first row a - b is 1 - 100 = -99. Inputs bound in file order instead would give 99.
  auto sql = block_on(add_columns(ds, FromSql{{{"d", "a - b"}}}));
  ASSERT_TRUE(sql.has_value()) << sql.error().display();
  EXPECT_EQ(values_of<cl::Int32Array>(read_all(ds), "d"), (std::vector<int32_t>{-99, -198, -297}));

  // The mapper copies its first column, so {1, 2, 3} proves that it was handed `a` first, as
  // asked. {100, 200, 300} would mean the file's order was kept.
  auto asked =
      block_on(add_columns(ds, first_column_as("e", cl::DataType::int32()), std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(asked.has_value()) << asked.error().display();
  EXPECT_EQ(values_of<cl::Int32Array>(read_all(ds), "e"), (std::vector<int32_t>{1, 2, 3}));

  // The type change moves `b` into a newer data file while `a` stays in the older one. With no
  // read list, the next mapper gets every column in schema order, so `b` must still come first,
  // now as int64.
  ASSERT_TRUE(block_on(alter_columns(ds, {ColumnChange{"b", std::nullopt, std::nullopt, cl::DataType::int64()}})));
  auto all = block_on(add_columns(ds, first_column_as("f", cl::DataType::int64())));
  ASSERT_TRUE(all.has_value()) << all.error().display();
  EXPECT_EQ(values_of<cl::Int64Array>(read_all(ds), "f"), (std::vector<int64_t>{100, 200, 300}));
}

// A struct column handed to a mapper in another order than its files hold
// it keeps its null rows: the new column computed from it sees them.
TEST_F(ColumnsTest, AStructTakenOutOfOrderKeepsItsNullRows) {
  Dataset ds = four_rows_with_null_structs("b");
  // Stops here when the helper failed, since `ds` would then be an empty Dataset.
  ASSERT_FALSE(HasFailure());
  // The file holds b before s and the request turns that round, so the struct column has to be
  // moved to the front of the batch. The mapper passes it on unchanged as `e`.
  auto added = block_on(add_columns(ds, first_column_as("e", struct_of_x()), std::vector<std::string>{"s", "b"}));
  ASSERT_TRUE(added.has_value()) << added.error().display();
  auto e = read_all(ds).column_by_name("e");
  ASSERT_TRUE(e);
  std::vector<bool> got;
  // Only validity is compared. A rebuilt struct that dropped its validity buffer would report true
  // for all four rows.
  for (int64_t r = 0; r < e->len(); ++r) got.push_back(e->is_valid(r));
  EXPECT_EQ(got, (std::vector<bool>{true, false, true, false}));
}

// A member added to a struct column goes to a data file of its own; the
// column read back from its two files keeps its null rows, in a scan and in
// a take.
TEST_F(ColumnsTest, AStructHeldByTwoFilesKeepsItsNullRows) {
  Dataset ds = four_rows_with_null_structs("id");
  ASSERT_FALSE(HasFailure());
  const bool valid[] = {true, false, true, false};
  auto nulls = cl::NullBuffer(cl::BooleanBuffer::from_bools(std::span<const bool>(valid, 4)));

  // s.y, null where s is, written through the fragment updater.
  auto second = cl::DataType::struct_({cl::Field::make("y", cl::DataType::int32(), true)});
  // Names the existing column `s` again but with only the member y, so that it is merged into the
  // struct instead of becoming a second column.
  auto added = cl::Schema::make({cl::Field::make("s", second, true)});
  auto schemas = fragment::schemas_with_columns(ds.schema(), ds.manifest(), *added);
  ASSERT_TRUE(schemas.has_value()) << schemas.error().display();
  // Copied before `schemas` is moved into map_fragment_columns, because the Merge operation below
  // still needs the final schema.
  const vexil_core::datatypes::Schema final_schema = vexil_core::datatypes::schema::schema_try_copy(schemas->second);
  // `id` is read only to give the mapper a batch of four rows. It returns `s` with the member y
  // alone and with the same null rows as the stored struct.
  fragment::BatchMapper mapper = [&](const cl::RecordBatch& read) -> vexil_core::Result<cl::RecordBatch> {
    EXPECT_EQ(read.num_rows(), 4);
    auto y = cl::StructArray::try_new(second.fields(), {cl::Int32Array::from_values({5, 6, 7, 8})}, nulls).value();
    return cl::RecordBatch::try_new(added, {y}).value();
  };
  auto frag =
      block_on(fragment::map_fragment_columns(fragment::list_file_fragments(ds).at(0), std::vector<std::string>{"id"},
                                              std::move(schemas).value(), std::nullopt, mapper));
  ASSERT_TRUE(frag.has_value()) << frag.error().display();
  // The fragment's record now lists the original file and the one that holds s.y.
  ASSERT_EQ(frag->files.size(), 2u);
  // map_fragment_columns writes the file and returns a new fragment record but commits nothing.
  // The column becomes part of the dataset once the Merge, which pairs that record with the final
  // schema, is committed on top of the version read.
  Operation merge{op::Merge{{std::move(frag).value()}, vexil_core::datatypes::schema::schema_try_copy(final_schema)}};
  auto committed =
      block_on(CommitRequest(std::make_shared<const Dataset>(ds)).commit(new_transaction(ds.version(), merge)));
  ASSERT_TRUE(committed.has_value()) << committed.error().display();
  ds = std::move(committed).value();

  // Two child fields show that x and y were joined back into one struct. An ASSERT inside a lambda
  // leaves only the lambda, so a failed scan check does not stop the take check.
  auto check = [](const cl::ArrayRef& column, std::vector<bool> want) {
    ASSERT_TRUE(column);
    auto st = std::dynamic_pointer_cast<const cl::StructArray>(column);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->fields().size(), 2u);
    std::vector<bool> got;
    for (int64_t r = 0; r < st->len(); ++r) got.push_back(st->is_valid(r));
    EXPECT_EQ(got, want);
  };
  {
    SCOPED_TRACE("scan");
    check(read_all(ds).column_by_name("s"), {true, false, true, false});
  }
  {
    SCOPED_TRACE("take");
    auto taken = block_on(
        ds.take({3, 0, 1}, take::ProjectionSpec::schema(vexil_core::datatypes::schema::schema_try_copy(ds.schema()))));
    ASSERT_TRUE(taken.has_value()) << taken.error().display();
    // Rows 3, 0 and 1 are null, valid and null, in the order requested.
    check(taken.value().column_by_name("s"), {false, true, false});
  }
}

// The rows a fragment reads hold the dataset's fields without its schema
// metadata, in the fragment's own reads and in the batches a new column is
// computed from; the dataset and a scan of it keep the metadata.
TEST_F(ColumnsTest, ReadBatchesHoldTheFieldsWithoutTheSchemaMetadata) {
  auto schema = cl::Schema::make({cl::Field::make("id", cl::DataType::int32(), false)}, {{"owner", "team"}});
  auto batch = cl::RecordBatch::try_new(schema, {cl::Int32Array::from_values({1, 2, 3})}).value();
  auto written = block_on(write::write_dataset(dir_.string(), write::DatasetWriteParams{}, reader_of({batch})));
  ASSERT_TRUE(written.has_value()) << written.error().display();
  Dataset ds = std::move(written).value();
  const cl::Metadata owner{{"owner", "team"}};
  ASSERT_EQ(ds.schema().metadata, owner);

  auto frag = fragment::list_file_fragments(ds).at(0);
  auto projection = std::make_shared<const vexil_core::datatypes::Schema>(
      vexil_core::datatypes::schema::schema_try_copy(ds.schema()));
  auto reader = block_on(frag.open(projection, fragment::FragmentReadOptions{}));
  ASSERT_TRUE(reader.has_value()) << reader.error().display();
  // The reader itself still reports the dataset's metadata in its output schema. Only the batches
  // it produces, checked below, come without it.
  EXPECT_EQ(reader.value().output_schema()->metadata(), owner);
  auto read = block_on(fragment::collect_pending_batches(reader.value().read_all_rows(1024).value(), 1));
  ASSERT_TRUE(read.has_value()) << read.error().display();
  // Without this check the loop below would pass on an empty list without having compared
  // anything.
  ASSERT_FALSE(read.value().empty());
  for (const auto& b : read.value()) {
    EXPECT_TRUE(b.schema()->metadata().empty());
    EXPECT_EQ(b.schema()->field(0).name(), "id");
  }

  // Captures `ds` by reference, so the second call, made after add_columns, scans the new version.
  // Each batch contributes one entry, and the comparisons therefore also expect the scan to give a
  // single batch.
  auto scan_metadata = [&] {
    std::vector<cl::Metadata> out;
    auto scan = scanner::scan(ds);
    auto batches = block_on(scan.try_into_batches());
    EXPECT_TRUE(batches.has_value()) << batches.error().display();
    if (batches)
      for (const auto& b : batches.value()) out.push_back(b.schema()->metadata());
    return out;
  };
  EXPECT_EQ(scan_metadata(), std::vector<cl::Metadata>{owner});

  std::vector<cl::Metadata> seen;
  auto out = cl::Schema::make({cl::Field::make("twice", cl::DataType::int32(), true)});
  FromFunction fn;
  fn.output_schema = out;
  // `seen` is captured by reference and outlives the run, because block_on returns only when the
  // work is done. The checks go on the recorded values afterwards instead of inside the mapper.
  fn.mapper = [&seen, out](const cl::RecordBatch& b) -> vexil_core::Result<cl::RecordBatch> {
    seen.push_back(b.schema()->metadata());
    return cl::RecordBatch::try_new(out, {b.column(0)}).value();
  };
  auto added = block_on(add_columns(ds, std::move(fn), std::vector<std::string>{"id"}));
  ASSERT_TRUE(added.has_value()) << added.error().display();
  ASSERT_FALSE(seen.empty());
  for (const auto& m : seen) EXPECT_TRUE(m.empty());
  EXPECT_EQ(ds.schema().metadata, owner);
  EXPECT_EQ(scan_metadata(), std::vector<cl::Metadata>{owner});
  EXPECT_EQ(values_of<cl::Int32Array>(read_all(ds), "twice"), (std::vector<int32_t>{1, 2, 3}));
}

// The updater of one fragment of ten physical rows, rows 3 and 4 deleted.
class UpdaterTest : public ColumnsTest {
 protected:
  // Ten rows per file put everything into a single fragment, so physical offsets and ids coincide.
  // The dataset is kept in dataset_ because physical_values and the tests need its manifest after
  // the fragment has been returned.
  fragment::FileFragment ten_rows_two_deleted() {
    write::DatasetWriteParams p;
    p.max_file_rows = 10;
    auto ds = block_on(write::write_dataset(dir_.string(), p, reader_of({rows(0, 10)})));
    EXPECT_TRUE(ds.has_value()) << ds.error().display();
    dataset_ = std::move(ds).value();
    EXPECT_TRUE(block_on(delete_rows(dataset_, "id = 3 OR id = 4")).has_value());
    return fragment::list_file_fragments(dataset_).at(0);
  }
  // Every physical row of the column `field` of `f`'s last data file,
  // deleted ones included.
  std::vector<int64_t> physical_values(const Fragment& f, vexil_core::datatypes::Field field) {
    // Works on a copy of the fragment record. Without its deletion file the reader skips no row,
    // and with only the last data file listed just the newly written column is read.
    Fragment only_new = f;
    only_new.deletion_file.reset();
    only_new.files = {f.files.back()};
    // The version as it will be once the new field is in its schema.
    auto with_field = std::make_shared<fragment::FragmentDataset>(*fragment::fragment_dataset_of(dataset_));
    // The manifest is copied before the field is added, and the copy then replaces the pointer in
    // `with_field`. Adding to the shared manifest would change the schema of dataset_ itself.
    auto manifest = std::make_shared<vexil_table::format::Manifest>(*with_field->manifest);
    manifest->schema.fields.push_back(field);
    with_field->manifest = manifest;
    fragment::FileFragment file(with_field, only_new);
    vexil_core::datatypes::Schema schema;
    // The name is saved first because the next line moves `field` away, and the column is looked
    // up by name further down.
    const std::string name = field.name;
    schema.fields.push_back(std::move(field));
    auto reader = block_on(file.open(std::move(schema), {}));
    EXPECT_TRUE(reader.has_value()) << reader.error().display();
    if (!reader) return {};
    auto batches = block_on(fragment::collect_pending_batches(reader.value().read_all_rows(1024).value(), 1));
    EXPECT_TRUE(batches.has_value());
    std::vector<int64_t> out;
    for (const auto& b : batches.value()) {
      auto c = std::dynamic_pointer_cast<const cl::Int64Array>(b.column_by_name(name));
      for (int64_t i = 0; c && i < c->len(); ++i) out.push_back(c->value(i));
    }
    return out;
  }
  // The replacement batch the updater tests hand in: one non-nullable value per row, twice the id.
  // It keeps the row count of the batch it is given, which write_replacement demands.
  static cl::RecordBatch doubled(const cl::RecordBatch& read) {
    auto ids = std::dynamic_pointer_cast<const cl::Int64Array>(read.column_by_name("id"));
    std::vector<int64_t> v;
    for (int64_t i = 0; ids && i < ids->len(); ++i) v.push_back(2 * ids->value(i));
    auto schema = cl::Schema::make({cl::Field::make("twice", cl::DataType::int64(), false)});
    return cl::RecordBatch::try_new(schema, {cl::Int64Array::from_values(v)}).value();
  }
  Dataset dataset_;
};

// The batch read holds the live rows only; the new file holds one row per
// physical row, a copy of the batch's first row at each deleted one, and
// the new field is numbered above every id the version used.
TEST_F(UpdaterTest, DeletedRowsGetFillerRowsInTheNewFile) {
  auto frag = ten_rows_two_deleted();
  auto opened = block_on(fragment::open_updater(frag, std::vector<std::string>{"id"}, std::nullopt, std::nullopt));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  auto updater = std::move(opened).value();
  auto read = block_on(updater.read_next_batch());
  ASSERT_TRUE(read.has_value()) << read.error().display();
  ASSERT_TRUE(read.value().has_value());
  // Eight rows arrive in one batch; the deleted offsets 3 and 4 are already left out when the
  // caller sees it.
  EXPECT_EQ(values_of<cl::Int64Array>(*read.value(), "id"), (std::vector<int64_t>{0, 1, 2, 5, 6, 7, 8, 9}));
  // The replacement has the eight rows of the batch just read, not ten. The rows for the deleted
  // offsets are put in by the updater.
  ASSERT_TRUE(block_on(updater.write_replacement(doubled(*read.value()))).has_value());
  auto end = block_on(updater.read_next_batch());
  ASSERT_TRUE(end.has_value()) << end.error().display();
  EXPECT_FALSE(end.value().has_value());
  auto again = block_on(updater.read_next_batch());
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again.value().has_value()) << "the end is reported again";
  auto finished = block_on(updater.finish_fragment());
  ASSERT_TRUE(finished.has_value()) << finished.error().display();
  const Fragment& f = finished.value();
  ASSERT_EQ(f.files.size(), frag.metadata().files.size() + 1);
  // The updater has committed nothing, so dataset_ still has the old manifest and its highest id
  // plus one is the id the new field must have received.
  const int32_t next_id = vexil_table::format::manifest_max_field_id(dataset_.manifest()) + 1;
  EXPECT_EQ(f.files.back().fields, (std::vector<int32_t>{next_id}));
  // The deletion file stays with the fragment and the physical row count is unchanged. The new
  // file must therefore have ten rows, or its offsets would no longer match those of the older
  // file.
  EXPECT_EQ(f.deletion_file.has_value(), true);
  EXPECT_EQ(f.physical_rows, frag.metadata().physical_rows);

  auto twice = vexil_core::datatypes::schema::schema_from_arrow_schema(*doubled(*read.value()).schema()).value();
  // A schema converted from a batch does not know the id assigned in the fragment, so it is set by
  // hand before the new file is read through it.
  twice.fields[0].id = next_id;
  // Offsets 3 and 4 hold 0, which is twice the id 0 of the batch's first row. Offset 5 holds 10,
  // so the live values sit at their physical places.
  EXPECT_EQ(physical_values(f, twice.fields[0]), (std::vector<int64_t>{0, 2, 4, 0, 0, 10, 12, 14, 16, 18}));
}

TEST_F(UpdaterTest, RefusalsAndAFragmentLeftUnchanged) {
  auto frag = ten_rows_two_deleted();
  // Each block opens its own updater, since reading and writing advance its state and one case
  // would otherwise affect the next.
  auto open = [&]() {
    auto u = block_on(fragment::open_updater(frag, std::vector<std::string>{"id"}, std::nullopt, std::nullopt));
    EXPECT_TRUE(u.has_value()) << u.error().display();
    return std::move(u).value();
  };
  {
    auto u = open();
    // No batch has been read yet, so there is nothing this one could replace.
    auto early = block_on(u.write_replacement(doubled(rows(0, 1))));
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().kind(), ErrorKind::IO);
    EXPECT_NE(early.error().display().find("Fragment Updater: no input data is available before update"),
              std::string::npos);
  }
  {
    auto u = open();
    auto read = block_on(u.read_next_batch());
    ASSERT_TRUE(read.has_value() && read.value().has_value());
    // Nine rows against the eight live ones that were read. The message puts the source size first
    // and the new size second.
    auto longer = block_on(u.write_replacement(doubled(rows(0, 9))));
    ASSERT_FALSE(longer.has_value());
    EXPECT_EQ(longer.error().kind(), ErrorKind::IO);
    EXPECT_NE(
        longer.error().display().find("Fragment Updater: new batch has different size with the source batch: 8 != 9"),
        std::string::npos);
  }
  {
    // Nothing written: the record comes back as it was, and no file is made.
    const size_t files = file_count();
    auto u = open();
    auto finished = block_on(u.finish_fragment());
    ASSERT_TRUE(finished.has_value()) << finished.error().display();
    EXPECT_EQ(finished.value().files.size(), frag.metadata().files.size());
    EXPECT_EQ(file_count(), files);
  }
  {
    // Deleted rows past the last batch written, that no filler row covered.
    auto u = open();
    // The batch is read but no replacement is written, so nothing covers offsets 3 and 4. The next
    // read reaches the end with these offsets still open and reports the error there, without
    // waiting for finish_fragment.
    ASSERT_TRUE(block_on(u.read_next_batch()).has_value());
    auto end = block_on(u.read_next_batch());
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().kind(), ErrorKind::NotSupported);
    EXPECT_NE(
        end.error().display().find("Missing too many rows in merge, run compaction to materialize deletions first"),
        std::string::npos)
        << end.error().display();
  }
}

// The widening of replacement batches, batch after batch: each step hands
// in a batch of the given values and expects the widened values (placeholder
// rows copy the batch's first row) or an error, and the physical offset the
// filler stands at afterwards.
TEST(DeletedRowFillerTest, PlaceholdersAtDeletedOffsets) {
  // One call of fill_batch. next_row_offset is the physical offset expected after it, which counts
  // live and placeholder rows together; it is checked after a failing step too.
  struct Step {
    std::vector<int32_t> in;
    std::vector<int32_t> out;  // when no error is expected
    std::optional<ErrorKind> error;
    std::string message;
    uint32_t next_row_offset = 0;
  };
  // legacy_batch_size is set for first-format files, whose batches have a fixed number of physical
  // rows, and empty otherwise. offsets_left tells whether deleted offsets should remain untaken
  // once all steps have run.
  struct Case {
    const char* name;
    std::optional<uint32_t> legacy_batch_size;
    std::vector<uint32_t> deleted;
    std::vector<Step> steps;
    bool offsets_left = false;
  };
  const std::vector<int32_t> ten{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<int32_t> ninety_eight(98);
  std::iota(ninety_eight.begin(), ninety_eight.end(), 0);
  std::vector<int32_t> widened_98 = ninety_eight;  // deleted offsets 10 and 50
  // Inserting in ascending order makes each index a final physical offset: after the first insert,
  // position 50 already counts the placeholder at 10. The reverse order would push the later
  // placeholder to 51. The 98 values grow to 100.
  widened_98.insert(widened_98.begin() + 10, 0);
  widened_98.insert(widened_98.begin() + 50, 0);
  // Comes from 98 rows with deletions at 10 and 200: only offset 10 falls inside the batch, giving
  // 99 rows where a first-format batch must have 100 while deletions remain.
  const std::string mismatch = "Fragment Updater: batch size mismatch: 99 != 100";
  const std::string missing = "Missing too many rows in merge, run compaction to materialize deletions first";
  // In the worked example the second batch starts at offset 10. 65 goes to 10, a copy of 65 fills
  // deleted 11, 66 and 67 go to 12 and 13, and another copy fills 14, so the filler stands at 15.
  // With a batch size of 4 and offset 4 deleted, the first batch is already full, so the
  // placeholder opens the next one. An empty batch has no first row to copy and fails only when a
  // deletion is due.
  const Case cases[] = {
      {"no deletions", std::nullopt, {}, {{{1, 2}, {1, 2}, {}, "", 2}, {{3}, {3}, {}, "", 3}}},
      // Reads that end before any batch was widened miss no row.
      {"no deletions and no batch widened", std::nullopt, {}, {}},
      {"the worked example: a row due right after the batch joins it",
       std::nullopt,
       {11, 14},
       {{ten, ten, {}, "", 10}, {{65, 66, 67}, {65, 65, 66, 67, 65}, {}, "", 15}}},
      {"deleted rows at the very end join the last batch", std::nullopt, {2, 3, 4}, {{{7, 8}, {7, 8, 7, 7, 7}, {}, "", 5}}},
      {"a run of deleted rows at the start", std::nullopt, {0, 1}, {{{5, 6}, {5, 5, 5, 6}, {}, "", 4}}},
      {"a full first-format batch keeps the next row's deletion pending",
       4,
       {4},
       {{{1, 2, 3, 4}, {1, 2, 3, 4}, {}, "", 4}, {{5, 6, 7}, {5, 5, 6, 7}, {}, "", 8}}},
      {"a short first-format batch takes it", 4, {3}, {{{1, 2, 3}, {1, 2, 3, 1}, {}, "", 4}}},
      {"first-format batches of 100 rows", 100, {10, 50}, {{ninety_eight, widened_98, {}, "", 100}}},
      {"a first-format batch one row short while deletions remain",
       100,
       {10, 200},
       {{ninety_eight, {}, ErrorKind::Internal, mismatch, 0}},
       true},
      {"the last first-format batch may be short once the offsets ran out",
       4,
       {1},
       {{{1, 2, 3}, {1, 1, 2, 3}, {}, "", 4}, {{4, 5}, {4, 5}, {}, "", 6}}},
      {"an empty batch while a deletion is due",
       std::nullopt,
       {0},
       {{{}, {}, ErrorKind::NotSupported, missing, 0}}},
      {"an empty batch with no deletion due", std::nullopt, {5}, {{{}, {}, {}, "", 0}, {{1, 2}, {1, 2}, {}, "", 2}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One filler serves all steps of a case, because its offset and its remaining deletions carry
    // over from batch to batch.
    fragment::DeletedRowFiller filler(c.legacy_batch_size, c.deleted);
    auto schema = cl::Schema::make({cl::Field::make("v", cl::DataType::int32(), false)});
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      auto batch = cl::RecordBatch::try_new(schema, {cl::Int32Array::from_values(step.in)}).value();
      auto filled = filler.fill_batch(std::move(batch));
      if (step.error) {
        ASSERT_FALSE(filled.has_value());
        EXPECT_EQ(filled.error().kind(), *step.error);
        EXPECT_NE(filled.error().display().find(step.message), std::string::npos) << filled.error().display();
      } else {
        ASSERT_TRUE(filled.has_value()) << filled.error().display();
        EXPECT_EQ(values_of<cl::Int32Array>(filled.value(), "v"), step.out);
      }
      // Checked in both branches: a refused batch must leave the offset where it was, 0 in the
      // failing cases here.
      EXPECT_EQ(filler.next_row_offset(), step.next_row_offset);
    }
    // False means every deleted offset got its placeholder. It is true after the refused batch
    // with offset 200 outstanding, and where offset 5 lies beyond the two rows written.
    EXPECT_EQ(filler.has_untaken_offsets(), c.offsets_left);
  }
}

// Reads come in batches of the size asked, else of VEXIL_DEFAULT_BATCH_SIZE,
// else of 1024 rows; deleted rows leave the batches they fall in.
TEST_F(UpdaterTest, BatchSizeFromTheCallerOrTheEnvironment) {
  auto frag = ten_rows_two_deleted();
  struct Case {
    const char* name;
    std::optional<uint32_t> size;
    const char* env;
    std::vector<int64_t> first_batch;
  };
  // The size counts physical rows before deleted ones are dropped. A size of 4 covers offsets 0 to
  // 3, and as 3 is deleted the batch holds {0, 1, 2}. A size of 2 gives {0, 1}, and the default
  // takes in all ten offsets.
  const std::vector<Case> cases = {
      {"default", std::nullopt, nullptr, {0, 1, 2, 5, 6, 7, 8, 9}},
      {"environment", std::nullopt, "4", {0, 1, 2}},
      {"caller over environment", 2, "4", {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env) {
      ::setenv("VEXIL_DEFAULT_BATCH_SIZE", c.env, 1);
    } else {
      ::unsetenv("VEXIL_DEFAULT_BATCH_SIZE");
    }
    // The variable is removed again right after opening and before the first read, yet the
    // expected batches still follow it, so the size is settled while opening. Unsetting ahead of
    // the assertions also keeps a failure from leaving the variable set for later tests.
    auto u = block_on(fragment::open_updater(frag, std::vector<std::string>{"id"}, std::nullopt, c.size));
    ::unsetenv("VEXIL_DEFAULT_BATCH_SIZE");
    ASSERT_TRUE(u.has_value()) << u.error().display();
    auto read = block_on(u.value().read_next_batch());
    ASSERT_TRUE(read.has_value() && read.value().has_value());
    EXPECT_EQ(values_of<cl::Int64Array>(*read.value(), "id"), c.first_batch);
  }
}

// A checkpoint store in memory, as a caller would keep one on disk.
struct MemoryCheckpoints final : fragment::UpdateCheckpointStore {
  std::map<fragment::BatchKey, cl::RecordBatch> batches;
  std::map<uint32_t, Fragment> fragments;
  // A key that was not saved is a success with an empty optional, which lets the caller tell "not
  // computed yet" from a store that failed. A hit returns a copy, so the stored batch can be
  // loaded again.
  Result<std::optional<cl::RecordBatch>> load_batch(const fragment::BatchKey& key) override {
    auto it = batches.find(key);
    if (it == batches.end()) return std::optional<cl::RecordBatch>();
    return std::optional<cl::RecordBatch>(it->second);
  }
  Status save_batch(const fragment::BatchKey& key, cl::RecordBatch batch) override {
    // Saving under a key that exists replaces the entry instead of keeping the older one.
    batches.insert_or_assign(key, std::move(batch));
    return {};
  }
  Result<std::optional<Fragment>> load_fragment(uint32_t id) override {
    auto it = fragments.find(id);
    if (it == fragments.end()) return std::optional<Fragment>();
    return std::optional<Fragment>(it->second);
  }
  Status save_fragment(const Fragment& f) override {
    // The id is cast to uint32_t so that the key has the type load_fragment looks up by.
    fragments.insert_or_assign(uint32_t(f.id), f);
    return {};
  }
};

// An interrupted computation resumes: the finished fragment is not read
// again and the batches computed before the failure are not recomputed.
TEST_F(ColumnsTest, CheckpointSkipsFinishedWork) {
  Dataset ds = write_ten();
  auto out = cl::Schema::make({cl::Field::make("neg", cl::DataType::int64(), false)});
  auto checkpoints = std::make_shared<MemoryCheckpoints>();
  // fail_at is compared with the number of calls made before the current one, so it counts from
  // zero, and -1 matches no call. The struct is shared with the mapper, so the test can change it
  // between runs.
  struct Calls {
    int count = 0;
    int fail_at = -1;
  };
  auto calls = std::make_shared<Calls>();
  // Builds a fresh source for each run, as the source is handed over to add_dataset_columns. Both
  // runs share the checkpoint store and the call counter, which is what makes the second one a
  // resumption.
  auto function = [&] {
    FromFunction fn;
    fn.output_schema = out;
    fn.checkpoint = checkpoints;
    fn.mapper = [out, calls](const cl::RecordBatch& b) -> vexil_core::Result<cl::RecordBatch> {
      // The counter goes up before the outcome is decided, so a failing call is counted as well.
      if (calls->count++ == calls->fail_at) return pv::Err(vexil_core::Error::io(pv::BoxError::msg("interrupted")));
      auto ids = std::dynamic_pointer_cast<const cl::Int64Array>(b.column_by_name("id"));
      std::vector<int64_t> neg;
      for (int64_t i = 0; i < ids->len(); ++i) neg.push_back(-ids->value(i));
      return cl::RecordBatch::try_new(out, {cl::Int64Array::from_values(neg)}).value();
    };
    return fn;
  };
  // Batches of two rows: three per fragment; the fifth call (the second
  // fragment's second batch) fails.
  calls->fail_at = 4;
  // Five rows in batches of two make 2, 2 and 1. Calls 0 to 2 complete the first fragment, call 3
  // computes the second fragment's first batch and call 4 fails. That leaves one saved fragment
  // and four saved batches, and no new version.
  auto failed = block_on(add_dataset_columns(ds, function(), std::vector<std::string>{"id"}, 2));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(block_on(ds.latest_version()).value(), 1u);
  EXPECT_EQ(checkpoints->fragments.size(), 1u);
  EXPECT_EQ(checkpoints->batches.size(), 4u);

  // The counter restarts so that it measures the resumed run alone, and -1 switches the failure
  // off.
  calls->count = 0;
  calls->fail_at = -1;
  // The arguments are the same as in the failed run, including the batch size, so that the saved
  // batches match the ones now needed. Of six batches four are stored, which leaves two calls.
  auto resumed = block_on(add_dataset_columns(ds, function(), std::vector<std::string>{"id"}, 2));
  ASSERT_TRUE(resumed.has_value()) << resumed.error().display();
  // Only the second fragment's last two batches were computed.
  EXPECT_EQ(calls->count, 2);
  auto b = read_all(ds);
  auto ids = values_of<cl::Int64Array>(b, "id");
  auto neg = values_of<cl::Int64Array>(b, "neg");
  ASSERT_EQ(ids.size(), 10u);
  ASSERT_EQ(neg.size(), 10u);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(neg[i], -ids[i]);
}

// A mapper that answers with another row count, and a read of columns that
// live in the blob dataset, fail before any version is made.
TEST_F(ColumnsTest, RefusedFunctionColumns) {
  auto out = cl::Schema::make({cl::Field::make("x", cl::DataType::int64(), true)});
  // Returns a single row whatever it is given, so it disagrees with the five-row batch of the
  // first fragment.
  auto one_row = [out](const cl::RecordBatch&) -> vexil_core::Result<cl::RecordBatch> {
    return cl::RecordBatch::try_new(out, {cl::Int64Array::from_values({1})}).value();
  };
  {
    Dataset ds = write_ten();
    // The members are the mapper, the output schema and the checkpoint store; a null store means
    // that nothing is saved between runs.
    auto s = block_on(add_columns(ds, FromFunction{one_row, out, nullptr}));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), ErrorKind::IO);
    // The first batch of a fragment holds its five rows.
    EXPECT_NE(s.error().display().find("Fragment Updater: new batch has different size with the source batch: 5 != 1"),
              std::string::npos)
        << s.error().display();
    EXPECT_EQ(block_on(ds.latest_version()).value(), 1u);
  }
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  // This metadata on the field is what marks `body` for the blob storage class. `id` has none and
  // stays in default storage.
  cl::Metadata blob{{std::string(vexil_core::datatypes::kStorageClassKey), "blob"}};
  auto schema = cl::Schema::make({cl::Field::make("id", cl::DataType::int64(), false),
                                  cl::Field::make("body", cl::DataType::large_binary(), true, blob)});
  auto batch = cl::RecordBatch::try_new(
                   schema, {cl::Int64Array::from_values({1, 2}), cl::LargeBinaryArray::from_values({"ab", "cd"})})
                   .value();
  write::DatasetWriteParams p;
  auto written = block_on(write::write_dataset(dir_.string(), p, reader_of({batch})));
  ASSERT_TRUE(written.has_value()) << written.error().display();
  Dataset ds = std::move(written).value();
  // Answers with the right number of rows, so the refusals below can only come from the columns
  // asked for and not from the mapper's result.
  auto same_rows = [out](const cl::RecordBatch& b) -> vexil_core::Result<cl::RecordBatch> {
    return cl::RecordBatch::try_new(out, {cl::Int64Array::from_values(std::vector<int64_t>(b.num_rows(), 7))}).value();
  };
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> read;
  };
  // Leaving out the read list means every column, which includes `body`, so it is refused just
  // like naming `body` outright.
  for (const Case& c :
       {Case{"every column", std::nullopt}, Case{"the blob column", std::vector<std::string>{"body"}}}) {
    SCOPED_TRACE(c.name);
    auto s = block_on(add_columns(ds, FromFunction{same_rows, out, nullptr}, c.read));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), ErrorKind::NotSupported);
    EXPECT_NE(s.error().display().find("adding columns whose value depends on scanning non-default storage"),
              std::string::npos)
        << s.error().display();
  }
  // The same mapper over `id` alone succeeds on a dataset that has a blob column. The version goes
  // from 1 to 2, which also shows that the refused requests made none.
  auto plain = block_on(add_columns(ds, FromFunction{same_rows, out, nullptr}, std::vector<std::string>{"id"}));
  EXPECT_TRUE(plain.has_value()) << plain.error().display();
  EXPECT_EQ(block_on(ds.latest_version()).value(), 2u);
}

// A stream of values for the live rows, cut into batches that do not line
// up with the fragments.
std::vector<cl::RecordBatch> labels(int64_t n, int64_t per_batch) {
  // Value i is the text "L" followed by i, so a row shows which place in the stream it came from.
  // labels(8, 3) makes batches of 3, 3 and 2 rows, and n = 0 gives an empty list.
  auto schema = cl::Schema::make({cl::Field::make("label", cl::DataType::utf8(), false)});
  std::vector<cl::RecordBatch> out;
  for (int64_t start = 0; start < n; start += per_batch) {
    std::vector<std::string> v;
    for (int64_t i = start; i < std::min(n, start + per_batch); ++i) v.push_back("L" + std::to_string(i));
    out.push_back(cl::RecordBatch::try_new(schema, {cl::StringArray::from_values(v)}).value());
  }
  return out;
}

// The schema is spelled out instead of taken from the first batch, so an empty list works too. It
// has to stay equal to the one in labels.
pv::query::SendableRecordBatchStream stream_of(std::vector<cl::RecordBatch> batches) {
  auto schema = cl::Schema::make({cl::Field::make("label", cl::DataType::utf8(), false)});
  return pv::query::memory_stream(schema, std::move(batches));
}

// Runs the same eight values through both kinds of source, a query stream and a batch reader. The
// source supplies values for live rows only, three for the first fragment and five for the second,
// and the deleted rows take none from it.
TEST_F(ColumnsTest, StreamAndReaderValuesFollowLiveRows) {
  for (bool from_reader : {false, true}) {
    SCOPED_TRACE(from_reader ? "reader" : "stream");
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    Dataset ds = write_ten(true);
    NewColumnSource source = FromStream{stream_of(labels(8, 3))};
    if (from_reader) {
      auto batches = labels(8, 3);
      // The schema is fetched in its own statement, because the next one moves `batches` and the
      // evaluation order of arguments is not fixed.
      auto schema = batches[0].schema();
      source = FromReader{std::make_unique<cl::VectorRecordBatchReader>(schema, std::move(batches))};
    }
    auto s = block_on(add_columns(ds, std::move(source)));
    ASSERT_TRUE(s.has_value()) << s.error().display();
    auto b = read_all(ds);
    auto text = std::dynamic_pointer_cast<const cl::StringArray>(b.column_by_name("label"));
    ASSERT_TRUE(text);
    ASSERT_EQ(text->len(), 8);
    // Label i belongs to the i-th live row and not to id i: after the deletion, id 5 is the fourth
    // live row and carries L3.
    for (int64_t i = 0; i < 8; ++i) EXPECT_EQ(std::string(text->value(i)), "L" + std::to_string(i));
    // The deleted rows hold copies of live values, not nulls, so the
    // non-nullable column's file is whole: every fragment has its rows.
    for (const auto& f : ds.fragments()) EXPECT_EQ(f.files.size(), 2u);
  }
}

// New columns that read no existing column (a constant, values from a
// stream) over first-format files are written in those files' batches: a
// new file cut otherwise would leave fragments that no scan can open.
TEST_F(ColumnsTest, ColumnsReadingNothingKeepTheFirstFormatBatches) {
  for (bool from_stream : {false, true}) {
    SCOPED_TRACE(from_stream ? "stream" : "constant");
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    write::DatasetWriteParams p;
    // Ten rows in groups of at most four, with id 5 inside the second group. The stream's batches
    // of five and four rows do not fall on these borders, so the values have to be cut again to
    // fit the file.
    p.max_group_rows = 4;
    p.storage_version = vexil_encoding::version::VexilFileVersion::Legacy;
    auto written = block_on(write::write_dataset(dir_.string(), p, reader_of({rows(0, 10)})));
    ASSERT_TRUE(written.has_value()) << written.error().display();
    Dataset ds = std::move(written).value();
    ASSERT_TRUE(block_on(delete_rows(ds, "id = 5")).has_value());
    NewColumnSource source = FromSql{{{"label", "'L'"}}};
    // One row is deleted, so the stream supplies nine values for the ten physical rows.
    if (from_stream) source = FromStream{stream_of(labels(9, 5))};
    auto s = block_on(add_columns(ds, std::move(source)));
    ASSERT_TRUE(s.has_value()) << s.error().display();
    auto b = read_all(ds);
    EXPECT_EQ(values_of<cl::Int64Array>(b, "id"), (std::vector<int64_t>{0, 1, 2, 3, 4, 6, 7, 8, 9}));
    auto text = std::dynamic_pointer_cast<const cl::StringArray>(b.column_by_name("label"));
    ASSERT_TRUE(text);
    ASSERT_EQ(text->len(), 9);
    // The constant is the same in all rows, whereas the stream's labels count live rows, so id 6
    // carries L5. The successful scan matters as much as the values, because it has to open the
    // old and the new file together.
    for (int64_t i = 0; i < 9; ++i)
      EXPECT_EQ(std::string(text->value(i)), from_stream ? "L" + std::to_string(i) : "L") << i;
  }
}

TEST_F(ColumnsTest, StreamOfTheWrongLength) {
  // Ten rows, two deleted: the stream must give exactly eight. Anything
  // after the eighth row, an empty batch or an error included, is too much.
  auto schema = cl::Schema::make({cl::Field::make("label", cl::DataType::utf8(), false)});
  // Builds the stream as a list of results instead of batches, so an error can be one of its
  // items. The labels come in batches of four, and the optional empty batch or error follows the
  // last of them.
  auto items = [&](int64_t rows, bool empty_after, bool error_after) {
    std::vector<pv::query::QResult<cl::RecordBatch>> out;
    for (auto& b : labels(rows, 4)) out.push_back(std::move(b));
    if (empty_after) out.push_back(cl::RecordBatch::new_empty(schema));
    if (error_after) out.push_back(pv::Err(pv::query::QueryError::execution("the source broke")));
    return out;
  };
  struct Case {
    const char* name;
    // The results are moved into the stream when the case runs, so each case can be used once.
    // That is why the list is filled with push_back and walked by non-const reference.
    std::vector<pv::query::QResult<cl::RecordBatch>> items;
    const char* text;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"one row short", items(7, false, false), "Stream ended before producing values for all rows in dataset"});
  cases.push_back({"one row over", items(9, false, false), "Stream produced more values than expected for dataset"});
  cases.push_back({"an empty batch after the last row", items(8, true, false),
                   "Stream produced more values than expected for dataset"});
  cases.push_back(
      {"an error after the last row", items(8, false, true), "Stream produced more values than expected for dataset"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    Dataset ds = write_ten(true);
    // The error case sends all eight values first. The request fails because an item follows the
    // last needed row, and the expected text is the length message, not the source's own "the
    // source broke".
    auto s = block_on(add_columns(ds, FromStream{pv::query::items_stream(schema, std::move(c.items))}));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), ErrorKind::InvalidInput);
    EXPECT_NE(s.error().display().find(c.text), std::string::npos) << s.error().display();
    // Version 2 is the one made by the deletion in write_ten, so the refused request added
    // nothing.
    EXPECT_EQ(block_on(ds.latest_version()).value(), 2u);
  }
}

// An expression may name a child of a struct column by its dotted path.
TEST_F(ColumnsTest, SqlOverANestedField) {
  auto child = cl::Field::make("x", cl::DataType::int64(), true);
  auto schema = cl::Schema::make({cl::Field::make("id", cl::DataType::int64(), false),
                                  cl::Field::make("s", cl::DataType::struct_({child}), true)});
  std::vector<int64_t> ids{0, 1, 2, 3};
  // The struct has no null rows, so the result depends only on the child's values: 10 to 13
  // doubled are 20 to 26.
  auto s_col = cl::StructArray::try_new({child}, {cl::Int64Array::from_values({10, 11, 12, 13})}, std::nullopt).value();
  auto batch = cl::RecordBatch::try_new(schema, {cl::Int64Array::from_values(ids), s_col}).value();
  auto written = block_on(write::write_dataset(dir_.string(), {}, reader_of({batch})));
  ASSERT_TRUE(written.has_value()) << written.error().display();
  Dataset ds = std::move(written).value();
  auto added = block_on(add_columns(ds, FromSql{{{"x2", "s.x * 2"}}}));
  ASSERT_TRUE(added.has_value()) << added.error().display();
  EXPECT_EQ(values_of<cl::Int64Array>(read_all(ds), "x2"), (std::vector<int64_t>{20, 22, 24, 26}));
  // The dataset has no column `t`, so the path cannot be resolved and the request is refused.
  auto missing = block_on(add_columns(ds, FromSql{{{"y2", "t.x * 2"}}}));
  ASSERT_FALSE(missing.has_value());
}

// All three requests fail before anything is written: the version stays at 1 and the number of
// entries in the directory does not change.
TEST_F(ColumnsTest, RefusedAdditions) {
  Dataset ds = write_ten();
  const size_t files = file_count();
  auto clash = block_on(add_columns(ds, FromSql{{{"price", "price + 1"}}}));
  ASSERT_FALSE(clash.has_value());
  EXPECT_NE(clash.error().display().find("Column price already exists in the dataset"), std::string::npos)
      << clash.error().display();
  auto unknown = block_on(add_columns(ds, FromSql{{{"x", "nope + 1"}}}));
  ASSERT_FALSE(unknown.has_value());
  // "1 FROM t" begins with a valid expression but goes on after it. The whole text has to be one
  // expression, so the rest must not be silently dropped.
  auto trailing = block_on(add_columns(ds, FromSql{{{"x", "1 FROM t"}}}));
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(block_on(ds.latest_version()).value(), 1u);
  EXPECT_EQ(file_count(), files);
}

TEST_F(ColumnsTest, RenameIsAProjectWithoutData) {
  Dataset ds = write_ten();
  const size_t files_before = file_count();
  const int32_t price_id = vexil_core::datatypes::schema::schema_field_by_path(ds.schema(), "price")->id;
  // The nullable flag is given as true, which `price` already is, so the rename is the only real
  // change.
  ColumnChange rename{"price", "cost", true, std::nullopt};
  auto s = block_on(alter_columns(ds, {rename}));
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_EQ(ds.version(), 2u);
  const auto* cost = vexil_core::datatypes::schema::schema_field_by_path(ds.schema(), "cost");
  ASSERT_TRUE(cost);
  // The field keeps its id. Data files list their columns by field id, so the existing files serve
  // the new name without being rewritten.
  EXPECT_EQ(cost->id, price_id);
  EXPECT_EQ(values_of<cl::Int32Array>(read_all(ds), "cost")[7], 70);
  // Only the manifest and transaction files are new.
  std::set<std::string> data;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir_ / "data")) data.insert(e.path().string());
  // Still one data file for each of the two fragments. At most two more entries may appear in the
  // whole directory.
  EXPECT_EQ(data.size(), 2u);
  EXPECT_LE(file_count(), files_before + 2);
}

// A type change cannot reuse the stored column, so its values are cast and written anew. This runs
// with deleted rows, and each price is checked against the id in the same row to show that the
// rewritten column still lines up.
TEST_F(ColumnsTest, WideningTypeRewritesTheColumn) {
  Dataset ds = write_ten(true);
  ColumnChange widen{"price", std::nullopt, std::nullopt, cl::DataType::int64()};
  auto s = block_on(alter_columns(ds, {widen}));
  ASSERT_TRUE(s.has_value()) << s.error().display();
  auto b = read_all(ds);
  auto prices = values_of<cl::Int64Array>(b, "price");
  auto ids = values_of<cl::Int64Array>(b, "id");
  ASSERT_EQ(prices.size(), 8u);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(prices[i], 10 * ids[i]);
  // Version 1 is the write, 2 the deletion and 3 the type change. Version 2 must still give
  // `price` as int32, hence from the file written before the change.
  auto old = block_on(ds.checkout_version(2));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(values_of<cl::Int32Array>(read_all(old.value()), "price").size(), 8u);
}

TEST_F(ColumnsTest, RefusedAlterations) {
  auto item = [](int n) {
    return cl::DataType::fixed_size_list(cl::Field::make("item", cl::DataType::float32(), true), n);
  };
  struct Case {
    const char* name;
    ColumnChange change;
    const char* text;
  };
  // An unknown name, two casts that are not allowed (integer to text and lists of four to lists of
  // two), and an attempt to make a nullable column non-nullable. All run on one dataset, which
  // works because a refusal leaves it as it was.
  const std::vector<Case> cases = {
      {"unknown", {"nope", "x", std::nullopt, std::nullopt}, "Column \"nope\" does not exist in the dataset"},
      {"to text", {"price", std::nullopt, std::nullopt, cl::DataType::utf8()}, "Cannot cast column \"price\""},
      {"shorter vectors", {"vec", std::nullopt, std::nullopt, item(2)}, "Cannot cast column \"vec\""},
      {"non-nullable", {"price", std::nullopt, false, std::nullopt}, "is already nullable"},
  };
  Dataset ds = write_ten();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = block_on(alter_columns(ds, {c.change}));
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().display().find(c.text), std::string::npos) << s.error().display();
  }
  EXPECT_EQ(block_on(ds.latest_version()).value(), 1u);
}

// The changes of one run each find their column by its path before the run,
// and type changes asked in another order than the schema's keep every
// column's own values.
TEST_F(ColumnsTest, SeveralChangesInOneRun) {
  namespace vs = vexil_core::datatypes::schema;
  Dataset ds = write_ten(true);
  // The second change names `cost`, which would exist only after the first one. Paths are looked
  // up in the schema as it stands before the call, so the whole request fails and `price` is not
  // renamed either.
  auto chained = block_on(alter_columns(ds, {ColumnChange{"price", "cost", std::nullopt, std::nullopt},
                                             ColumnChange{"cost", "amount", std::nullopt, std::nullopt}}));
  ASSERT_FALSE(chained.has_value());
  EXPECT_NE(chained.error().display().find("Column \"cost\" does not exist in the dataset"), std::string::npos)
      << chained.error().display();
  EXPECT_EQ(block_on(ds.latest_version()).value(), 2u);

  // Asks for `price` before `id`, the reverse of the schema, and renames and casts `id` in one
  // change. If values were matched by position, keys would hold prices: for id 5 that is 50 in
  // place of 5.
  auto cast = block_on(alter_columns(ds, {ColumnChange{"price", std::nullopt, std::nullopt, cl::DataType::int64()},
                                          ColumnChange{"id", "key", std::nullopt, cl::DataType::int32()}}));
  ASSERT_TRUE(cast.has_value()) << cast.error().display();
  EXPECT_EQ(ds.version(), 3u);
  EXPECT_FALSE(vs::schema_field_by_path(ds.schema(), "id"));
  auto b = read_all(ds);
  auto keys = values_of<cl::Int32Array>(b, "key");
  auto prices = values_of<cl::Int64Array>(b, "price");
  const auto ids = live_ids(true);
  ASSERT_EQ(keys.size(), ids.size());
  ASSERT_EQ(prices.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(keys[i], ids[i]);
    // `price` is ten times the id, so this fails if the two rewritten columns were swapped.
    EXPECT_EQ(prices[i], 10 * ids[i]);
  }

  // No change at all still commits a version, with the schema as it was.
  const std::string before = vs::schema_display(ds.schema());
  // An empty list is accepted and still moves the dataset from version 3 to 4.
  ASSERT_TRUE(block_on(alter_columns(ds, {})).has_value());
  EXPECT_EQ(ds.version(), 4u);
  EXPECT_EQ(vs::schema_display(ds.schema()), before);
}

// Three rows of two int32 columns under the schema metadata {owner: team}.
Dataset write_owned_rows(const std::filesystem::path& dir) {
  // `price` is ten times `id`, so swapped columns are noticed, and the values are small enough for
  // the tests to list them in full.
  auto schema = cl::Schema::make(
      {cl::Field::make("id", cl::DataType::int32(), false), cl::Field::make("price", cl::DataType::int32(), true)},
      {{"owner", "team"}});
  auto batch = cl::RecordBatch::try_new(
                   schema, {cl::Int32Array::from_values({1, 2, 3}), cl::Int32Array::from_values({10, 20, 30})})
                   .value();
  auto written = block_on(write::write_dataset(dir.string(), write::DatasetWriteParams{}, reader_of({batch})));
  EXPECT_TRUE(written.has_value()) << written.error().display();
  return std::move(written).value();
}

// The schema stored in a data file's footer, read back with the file reader.
vexil_core::datatypes::Schema stored_schema(const std::filesystem::path& dir,
                                            const vexil_table::format::DataFile& file) {
  // Opens the file directly through a local store instead of through the dataset. What comes back
  // is what the file declares about itself, independent of the manifest.
  auto store = std::make_shared<const vexil_io::ObjectStore>(vexil_io::object_store::new_local_object_store());
  auto opened = block_on(vexil_io::scheduler::scan_scheduler_open_file(
      vexil_io::scheduler::scan_scheduler_new(store, 1 << 20),
      pv::objectstore::Path::from_absolute_path(dir / "data" / file.path).value()));
  EXPECT_TRUE(opened.has_value()) << opened.error().display();
  // A function with a return value cannot use ASSERT, so it returns an empty schema here, and the
  // caller's check of the field count then fails in an orderly way.
  if (!opened) return {};
  auto reader = block_on(vexil_file::v2::reader::FileReader::try_open(std::move(opened).value(), std::nullopt,
                                                                      vexil_core::cache::metadata_cache_new(0)));
  EXPECT_TRUE(reader.has_value()) << reader.error().display();
  if (!reader) return {};
  // Returned as a copy, since the reader and its metadata go away when the function ends.
  return *reader.value()->metadata()->file_schema;
}

// The data file of a type change declares the altered fields as the new
// schema holds them, in its order and with its metadata, whatever order the
// changes were asked in.
TEST_F(ColumnsTest, TypeChangeFilesFollowTheNewSchema) {
  namespace vs = vexil_core::datatypes::schema;
  Dataset ds = write_owned_rows(dir_);

  // Requested as price, then id, while the schema has id first. The file must follow the schema
  // and not the request.
  auto altered = block_on(alter_columns(ds, {ColumnChange{"price", std::nullopt, std::nullopt, cl::DataType::int64()},
                                             ColumnChange{"id", std::nullopt, std::nullopt, cl::DataType::int64()}}));
  ASSERT_TRUE(altered.has_value()) << altered.error().display();
  const int32_t id = vs::schema_field_by_path(ds.schema(), "id")->id;
  const int32_t price = vs::schema_field_by_path(ds.schema(), "price")->id;
  ASSERT_EQ(ds.fragments().size(), 1u);
  const auto& files = ds.fragments()[0].files;
  // Both columns were rewritten, so nothing of the original file is in use and the fragment lists
  // only the new one. With one column left alone, the old file would have to stay listed.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].fields, (std::vector<int32_t>{id, price}));

  const auto stored = stored_schema(dir_, files[0]);
  ASSERT_EQ(stored.fields.size(), 2u);
  EXPECT_EQ(stored.fields[0].name, "id");
  EXPECT_EQ(stored.fields[1].name, "price");
  EXPECT_EQ(stored.metadata, (cl::Metadata{{"owner", "team"}}));

  auto b = read_all(ds);
  EXPECT_EQ(values_of<cl::Int64Array>(b, "id"), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(values_of<cl::Int64Array>(b, "price"), (std::vector<int64_t>{10, 20, 30}));
}

// A file of added columns holds the new columns in the order they were
// given, under their new ids, and carries the dataset's schema metadata
// joined with the new columns' own.
TEST_F(ColumnsTest, AddedColumnFilesCarryTheSchemaMetadata) {
  namespace vs = vexil_core::datatypes::schema;
  // "zeta" comes before "alpha" so that any sorting by name would show up in the order of fields
  // in the file. The stream's schema has metadata of its own to join with the dataset's.
  auto fed = cl::Schema::make(
      {cl::Field::make("zeta", cl::DataType::int32(), false), cl::Field::make("alpha", cl::DataType::int32(), false)},
      {{"source", "feed"}});
  struct Case {
    const char* name;
    // A function instead of a stored value, because a source is used up by add_columns and the
    // cases are const. Each call makes a new one.
    std::function<NewColumnSource()> source;
    cl::Metadata metadata;
  };
  // Both cases give the same values: price * 2 is 20, 40, 60 and id + price is 11, 22, 33, which
  // the stream supplies directly. Only the expected metadata differs, as SQL columns bring none.
  const std::vector<Case> cases = {
      {"sql",
       [] {
         return NewColumnSource{FromSql{{{"zeta", "price * 2"}, {"alpha", "id + price"}}}};
       },
       {{"owner", "team"}}},
      {"stream",
       [&] {
         auto values = cl::RecordBatch::try_new(
                           fed, {cl::Int32Array::from_values({20, 40, 60}), cl::Int32Array::from_values({11, 22, 33})})
                           .value();
         return NewColumnSource{FromStream{pv::query::memory_stream(fed, {values})}};
       },
       {{"owner", "team"}, {"source", "feed"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    Dataset ds = write_owned_rows(dir_);
    auto added = block_on(add_columns(ds, c.source()));
    ASSERT_TRUE(added.has_value()) << added.error().display();
    EXPECT_EQ(ds.schema().metadata, c.metadata);
    const int32_t zeta = vs::schema_field_by_path(ds.schema(), "zeta")->id;
    const int32_t alpha = vs::schema_field_by_path(ds.schema(), "alpha")->id;
    ASSERT_EQ(ds.fragments().size(), 1u);
    const auto& files = ds.fragments()[0].files;
    ASSERT_EQ(files.size(), 2u);
    // files[0] is the file from the first write and files[1] the added one. Its field ids appear
    // in the order in which the columns were given.
    EXPECT_EQ(files[1].fields, (std::vector<int32_t>{zeta, alpha}));
    const auto stored = stored_schema(dir_, files[1]);
    ASSERT_EQ(stored.fields.size(), 2u);
    EXPECT_EQ(stored.fields[0].name, "zeta");
    EXPECT_EQ(stored.fields[0].id, zeta);
    EXPECT_EQ(stored.fields[1].name, "alpha");
    EXPECT_EQ(stored.fields[1].id, alpha);
    EXPECT_EQ(stored.metadata, c.metadata);
    auto b = read_all(ds);
    EXPECT_EQ(values_of<cl::Int32Array>(b, "zeta"), (std::vector<int32_t>{20, 40, 60}));
    EXPECT_EQ(values_of<cl::Int32Array>(b, "alpha"), (std::vector<int32_t>{11, 22, 33}));
  }
}

TEST_F(ColumnsTest, NarrowingThatOverflowsFails) {
  // A scale of 100000 makes prices from 0 to 900000. They fit int32, but int16 ends at 32767, so
  // the row with id 1 is already too large.
  Dataset ds = write_ten(false, 100000);
  ColumnChange narrow{"price", std::nullopt, std::nullopt, cl::DataType::int16()};
  auto s = block_on(alter_columns(ds, {narrow}));
  // `price` is nullable, yet a value that does not fit must fail the change and not turn into a
  // null. No new version is made.
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(block_on(ds.latest_version()).value(), 1u);
}

// The same changes on an object store: a SQL column, then a type change,
// each a new version while the older ones read as they were.
TEST(ColumnsS3Test, AddAndAlterOnTheEmulator) {
  store_fakes::S3rver server("columns");
  // Without a running emulator there is nothing to test against, so the test is skipped and not
  // reported as a failure.
  if (!server.proc->running()) GTEST_SKIP() << "s3rver did not start";
  vexil_io::StoreParams params;
  params.storage_options = std::unordered_map<std::string, std::string>{{"aws_endpoint", server.proc->endpoint()},
                                                                        {"allow_http", "true"},
                                                                        {"aws_access_key_id", "S3RVER"},
                                                                        {"aws_secret_access_key", "S3RVER"},
                                                                        {"aws_region", "us-east-1"}};
  write::DatasetWriteParams p;
  p.max_file_rows = 5;
  // The store settings are passed only to the write. Later calls work through `ds`, which has to
  // keep using the same store for its reads, writes and checkouts.
  p.object_store_params = params;
  auto written = block_on(write::write_dataset("s3://columns/ds", p, reader_of({rows(0, 10)})));
  ASSERT_TRUE(written.has_value()) << written.error().display();
  Dataset ds = std::move(written).value();
  auto added = block_on(add_columns(ds, FromSql{{{"double_price", "price * 2"}}}));
  ASSERT_TRUE(added.has_value()) << added.error().display();
  ColumnChange widen{"price", std::nullopt, std::nullopt, cl::DataType::int64()};
  auto altered = block_on(alter_columns(ds, {widen}));
  ASSERT_TRUE(altered.has_value()) << altered.error().display();
  EXPECT_EQ(ds.version(), 3u);
  auto b = read_all(ds);
  auto ids = values_of<cl::Int64Array>(b, "id");
  auto prices = values_of<cl::Int64Array>(b, "price");
  // double_price was computed while `price` was int32 and keeps that type after `price` is widened
  // to int64. A type change affects only the columns it names.
  auto doubled = values_of<cl::Int32Array>(b, "double_price");
  ASSERT_EQ(ids.size(), 10u);
  ASSERT_EQ(prices.size(), 10u);
  ASSERT_EQ(doubled.size(), 10u);
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(prices[i], 10 * ids[i]);
    EXPECT_EQ(doubled[i], 20 * ids[i]);
  }
  // Version 1 is the plain write, 2 adds double_price and 3 widens `price`. Version 1 must
  // therefore lack the added column and give `price` as int32.
  auto first = block_on(ds.checkout_version(1));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  auto old = read_all(first.value());
  EXPECT_FALSE(old.column_by_name("double_price"));
  EXPECT_EQ(values_of<cl::Int32Array>(old, "price").size(), 10u);
  auto second = block_on(ds.checkout_version(2));
  ASSERT_TRUE(second.has_value()) << second.error().display();
  // Row 7 has price 70, doubled to 140.
  EXPECT_EQ(values_of<cl::Int32Array>(read_all(second.value()), "double_price")[7], 140);
}

}  // namespace
}  // namespace vexil::dataset::schema_evolution
