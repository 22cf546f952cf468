// Updates and column changes through a table on a real directory: each is
// one new version, refused requests leave the version as it was, and a
// checked-out table refuses them all.
#include <gtest/gtest.h>

#include "chunk_tables.h"
#include "test_support.h"
#include "vexildb/connection.h"

namespace vexildb {
namespace {

using testing::chunk_reader;
using testing::random_rows;
using testing::run;
using testing::TempDir;

// The vector width, given both to the row generator and to the reader over its rows; the two must
// match.
constexpr int kDim = 8;

// One handle goes through four versions: create, update, added column, rename. Each step checks
// the version number and then counts rows by the column it changed, so a later step depends on the
// earlier ones having committed.
TEST(TableEvolve, UpdateAddAndAlterColumns) {
  TempDir dir;
  auto db = run(connection::connect(dir.str()).execute()).value();
  connection::TableCreateOptions o;
  o.name = "docs";
  auto created = run(db->create_table(std::move(o), chunk_reader(random_rows("id", 10, kDim, 1), kDim)));
  ASSERT_TRUE(created.has_value()) << created.error().display();
  Table t = std::move(created).value();

  table::TableUpdate up;
  up.filter = "id = 'id3' OR id = 'id4'";
  // The new value is an SQL expression, not plain text, hence the inner quotes; a bare word would
  // be read as a column name.
  up.columns = {{"text", "'changed'"}};
  auto updated = run(t->update(up));
  ASSERT_TRUE(updated.has_value()) << updated.error().display();
  // The update returns the number of rows it changed, here id3 and id4.
  EXPECT_EQ(updated.value(), 2u);
  EXPECT_EQ(run(t->version()).value(), 2u);
  EXPECT_EQ(run(t.count_rows(std::string("text = 'changed'"))).value(), 2u);
  EXPECT_EQ(run(t.count_rows()).value(), 10u);

  table::TableUpdate bad;
  // There is no filter, so the unknown target column is the reason for the refusal.
  bad.columns = {{"nope", "1"}};
  auto refused = run(t->update(bad));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("Column 'nope' does not exist"), std::string::npos)
      << refused.error().display();
  EXPECT_EQ(run(t->version()).value(), 2u);

  // The expression is evaluated for the existing rows, so all ten hold 1 at once.
  auto added = run(t->add_columns(vexil::dataset::schema_evolution::FromSql{{{"one", "1"}}}, std::nullopt));
  ASSERT_TRUE(added.has_value()) << added.error().display();
  EXPECT_EQ(run(t->version()).value(), 3u);
  EXPECT_EQ(run(t.count_rows(std::string("one = 1"))).value(), 10u);

  // Only the name changes, the last two settings being left empty. The two updated rows are then
  // found under the new name.
  table::ColumnAlteration rename{"text", "body", std::nullopt, std::nullopt};
  auto altered = run(t->alter_columns({rename}));
  ASSERT_TRUE(altered.has_value()) << altered.error().display();
  EXPECT_EQ(run(t->version()).value(), 4u);
  EXPECT_EQ(run(t.count_rows(std::string("body = 'changed'"))).value(), 2u);

  // Version 2 predates the rename, so the filter has to use the old name "text" again.
  ASSERT_TRUE(run(t->checkout(2)).has_value());
  EXPECT_EQ(run(t.count_rows(std::string("text = 'changed'"))).value(), 2u);
  // The same update succeeded earlier, so the checkout is what refuses it now.
  auto pinned = run(t->update(up));
  ASSERT_FALSE(pinned.has_value());
  EXPECT_EQ(pinned.error().display(), "Invalid input, table cannot be modified when a specific version is checked out");
  auto pinned_add = run(t->add_columns(vexil::dataset::schema_evolution::FromSql{{{"two", "2"}}}, std::nullopt));
  ASSERT_FALSE(pinned_add.has_value());
}

// New columns from a function of the columns read and from a stream of
// values, one per row in table order; an engine refusal comes as a Vexil
// error.
TEST(TableEvolve, AddColumnsFromAFunctionAndAStream) {
  namespace ve = vexil::dataset::schema_evolution;
  namespace cl = pv::columnar;
  TempDir dir;
  auto db = run(connection::connect(dir.str()).execute()).value();
  connection::TableCreateOptions o;
  o.name = "docs";
  auto created = run(db->create_table(std::move(o), chunk_reader(random_rows("id", 6, kDim, 1), kDim)));
  ASSERT_TRUE(created.has_value()) << created.error().display();
  Table t = std::move(created).value();

  auto length = cl::Schema::make({cl::Field::make("id_length", cl::DataType::int64(), false)});
  ve::FromFunction fn;
  fn.output_schema = length;
  // The schema is captured by value, so the mapper does not depend on the local variable. It has
  // to return one value per input row, in the declared output schema.
  fn.mapper = [length](const cl::RecordBatch& b) -> vexil_core::Result<cl::RecordBatch> {
    const auto& ids = dynamic_cast<const cl::StringArray&>(*b.column_by_name("id"));
    std::vector<int64_t> v;
    // Lengths are in bytes: "id" and one digit make 3 for all six rows.
    for (int64_t i = 0; i < ids.len(); ++i) v.push_back(int64_t(ids.value(i).size()));
    return cl::RecordBatch::try_new(length, {cl::Int64Array::from_values(v)}).value();
  };
  // Only `id` is read for the mapper, the one column it looks up.
  auto from_function = run(t->add_columns(std::move(fn), std::vector<std::string>{"id"}));
  ASSERT_TRUE(from_function.has_value()) << from_function.error().display();
  EXPECT_EQ(run(t.count_rows(std::string("id_length = 3"))).value(), 6u);

  auto rank = cl::Schema::make({cl::Field::make("rank", cl::DataType::int64(), false)});
  // Six values for six rows; 4, 5 and 6 are the three above 3.
  std::vector<cl::RecordBatch> values{cl::RecordBatch::try_new(rank, {cl::Int64Array::from_values({1, 2, 3, 4, 5, 6})}).value()};
  auto from_stream = run(t->add_columns(
      ve::FromReader{std::make_unique<cl::VectorRecordBatchReader>(rank, std::move(values))}, std::nullopt));
  ASSERT_TRUE(from_stream.has_value()) << from_stream.error().display();
  EXPECT_EQ(run(t.count_rows(std::string("rank > 3"))).value(), 3u);

  // The stream has just added `rank`, so adding it again clashes.
  auto clash = run(t->add_columns(ve::FromSql{{{"rank", "1"}}}, std::nullopt));
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().kind(), ErrorKind::Vexil) << clash.error().display();
}

}  // namespace
}  // namespace vexildb
