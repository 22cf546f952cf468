// One round of changes on a dataset in each data-file format: write, delete,
// add a column, update, merge-insert, then count, scan and take. Each
// format must give the same rows.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "dataset_test_support.h"
#include "pv/columnar/columnar.h"
#include "vexil/dataset/count.h"
#include "vexil/dataset/delete.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/take/dataset_take.h"
#include "vexil/dataset/write/columns.h"
#include "vexil/dataset/write/insert.h"
#include "vexil/dataset/write/merge_insert.h"
#include "vexil/dataset/write/update.h"

namespace vexil::dataset {
namespace {

namespace cl = pv::columnar;
using pv::runtime::block_on;
using vexil_encoding::version::VexilFileVersion;

cl::SchemaRef row_schema() {
  return cl::Schema::make(
      {cl::Field::make("id", cl::DataType::int64(), false), cl::Field::make("price", cl::DataType::int64(), true)});
}

// The price is derived from the id, so expected values can be computed: scale 10 gives id 4 the
// price 40.
cl::RecordBatch rows(std::vector<int64_t> ids, int64_t scale) {
  std::vector<int64_t> prices;
  for (int64_t id : ids) prices.push_back(scale * id);
  return cl::RecordBatch::try_new(row_schema(), {cl::Int64Array::from_values(ids), cl::Int64Array::from_values(prices)})
      .value();
}

// The schema is taken before the batch is moved into the vector; the order in which the arguments
// are evaluated would otherwise decide whether b still has one.
std::unique_ptr<cl::RecordBatchReader> reader_of(cl::RecordBatch b) {
  auto schema = b.schema();
  return std::make_unique<cl::VectorRecordBatchReader>(schema, std::vector<cl::RecordBatch>{std::move(b)});
}

// id -> (price, twice) of every live row.
using Rows = std::map<int64_t, std::pair<int64_t, int64_t>>;

// Columns are found by name and rows keyed by id, so column order, batch boundaries and row order
// do not affect the comparison. A test that cares about order has to check it separately.
Rows rows_of(const std::vector<cl::RecordBatch>& batches) {
  Rows out;
  for (const auto& b : batches) {
    auto id = std::dynamic_pointer_cast<const cl::Int64Array>(b.column_by_name("id"));
    auto price = std::dynamic_pointer_cast<const cl::Int64Array>(b.column_by_name("price"));
    auto twice = std::dynamic_pointer_cast<const cl::Int64Array>(b.column_by_name("twice"));
    EXPECT_TRUE(id && price && twice) << b.schema()->to_string();
    // The function returns a value, so it cannot use ASSERT; it stops here with the rows gathered
    // so far instead of reading through a null column.
    if (!(id && price && twice)) return out;
    for (int64_t i = 0; i < b.num_rows(); ++i) {
      // Checked before the assignment, which would silently overwrite the first row of a
      // duplicated id.
      EXPECT_EQ(out.count(id->value(i)), 0u) << "id " << id->value(i) << " twice";
      out[id->value(i)] = {price->value(i), twice->value(i)};
    }
  }
  return out;
}

TEST(WriteFormats, OneRoundOfChangesGivesTheSameRowsInEveryFormat) {
  struct Format {
    const char* name;
    VexilFileVersion version;
    bool stable_row_ids;
  };
  for (const Format& f :
       {Format{"first format", VexilFileVersion::Legacy, false}, Format{"2.0", VexilFileVersion::V2_0, false},
        Format{"2.1", VexilFileVersion::V2_1, false}, Format{"2.0, stable row ids", VexilFileVersion::V2_0, true},
        Format{"2.1, stable row ids", VexilFileVersion::V2_1, true}}) {
    SCOPED_TRACE(f.name);
    auto dir = testing::scratch_dir("formats");
    write::DatasetWriteParams p;
    // Ten rows make two files in every format: 5 and 5 in version 2, but 6 and 4 in the first
    // format, which closes a file only after a whole group of 2. Ids 3 and 8 then lie in different
    // files, so the delete touches both.
    p.max_file_rows = 5;
    p.max_group_rows = 2;
    p.storage_version = f.version;
    p.move_stable_row_ids = f.stable_row_ids;
    auto written = block_on(write::write_dataset(dir.string(), p, reader_of(rows({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10))));
    ASSERT_TRUE(written.has_value()) << written.error().display();
    Dataset ds = std::move(written).value();

    ASSERT_TRUE(block_on(delete_rows(ds, "id = 3 OR id = 8")).has_value());
    // Computed from the prices as they are now, for the eight rows left: id 6 gets 120. The later
    // update changes price only, so this column keeps the old product.
    auto added = block_on(schema_evolution::add_columns(ds, schema_evolution::FromSql{{{"twice", "price * 2"}}}));
    ASSERT_TRUE(added.has_value()) << added.error().display();
    write::update::UpdateBuilder builder(ds);
    auto where = std::move(builder).update_where("id >= 6");
    ASSERT_TRUE(where.has_value()) << where.error().display();
    // Applies to ids 6, 7 and 9, taking 60 to 61 for id 6. Id 8 also meets the condition but is
    // deleted and must not come back.
    auto set = std::move(where).value().set("price", "price + 1");
    ASSERT_TRUE(set.has_value()) << set.error().display();
    auto job = std::move(set).value().build();
    ASSERT_TRUE(job.has_value()) << job.error().display();
    auto update_result = block_on(std::move(job).value().execute());
    ASSERT_TRUE(update_result.has_value()) << update_result.error().display();
    // The update returns a new dataset, unlike the delete and the added column, whose effects are
    // seen through ds itself. Without this assignment the merge would start from the state before
    // the update.
    ds = *update_result.value().new_dataset;

    auto merge = write::merge_insert::MergeInsertBuilder::try_new(std::make_shared<const Dataset>(ds), {"id"});
    ASSERT_TRUE(merge.has_value()) << merge.error().display();
    // Covers id 2, which exists. Id 20 has no match and is expected to be inserted without a
    // further setting.
    merge.value().when_matched(write::merge_insert::WhenMatched::update_all());
    auto merge_job = merge.value().try_build();
    ASSERT_TRUE(merge_job.has_value()) << merge_job.error().display();
    auto source = rows({2, 20}, 100);
    // Negative on purpose: price * 2 would give 400 and 4000 here, so these values show that the
    // column was taken from the source.
    auto twice = cl::Int64Array::from_values({-2, -20});
    auto with_twice =
        cl::RecordBatch::try_new(cl::Schema::make({row_schema()->fields()[0], row_schema()->fields()[1],
                                                   cl::Field::make("twice", cl::DataType::int64(), true)}),
                                 {source.column(0), source.column(1), twice})
            .value();
    auto merged = block_on(std::move(merge_job).value().execute_reader(reader_of(with_twice)));
    ASSERT_TRUE(merged.has_value()) << merged.error().display();
    ds = *merged.value().dataset;

    Rows want;
    for (int64_t id : {0, 1, 4, 5}) want[id] = {10 * id, 20 * id};
    for (int64_t id : {6, 7, 9}) want[id] = {10 * id + 1, 20 * id};
    // Id 2 is left out of the loops above because the merge replaces its whole row. The total is 4
    // + 3 + 2 = 9 rows, that is 10 - 2 deleted + 1 inserted.
    want[2] = {200, -2};
    want[20] = {2000, -20};

    auto count = block_on(count_rows(std::make_shared<const Dataset>(ds), std::nullopt));
    ASSERT_TRUE(count.has_value()) << count.error().display();
    EXPECT_EQ(count.value(), want.size());
    auto scanned = block_on(scanner::scan(ds).try_into_batches());
    ASSERT_TRUE(scanned.has_value()) << scanned.error().display();
    EXPECT_EQ(rows_of(scanned.value()), want);

    // Every live row by dataset offset, asked for backwards.
    std::vector<uint64_t> offsets;
    // The test comes before the decrement, so the unsigned i runs from 8 down to 0 and stops
    // without wrapping.
    for (uint64_t i = want.size(); i-- > 0;) offsets.push_back(i);
    auto shared = std::make_shared<const Dataset>(ds);
    auto taken = block_on(shared->take(
        offsets, take::ProjectionSpec::schema(vexil_core::datatypes::schema::schema_try_copy(ds.schema()))));
    ASSERT_TRUE(taken.has_value()) << taken.error().display();
    EXPECT_EQ(rows_of({taken.value()}), want);
    // The map drops duplicates, so the row count is compared as well.
    EXPECT_EQ(taken.value().num_rows(), int64_t(want.size()));
    if (f.stable_row_ids) {
      // Rows no change rewrote keep their first ids; rewritten ones do not.
      auto by_id = block_on(shared->take_by_row_ids(
          {5, 0, 2, 4, 1}, take::ProjectionSpec::schema(vexil_core::datatypes::schema::schema_try_copy(ds.schema()))));
      ASSERT_TRUE(by_id.has_value()) << by_id.error().display();
      auto ids = std::dynamic_pointer_cast<const cl::Int64Array>(by_id.value().column_by_name("id"));
      ASSERT_TRUE(ids);
      std::vector<int64_t> got;
      for (int64_t i = 0; i < ids->len(); ++i) got.push_back(ids->value(i));
      // The first write held ids 0 to 9 in order, so row ids and id values coincide for untouched
      // rows. Row id 2 belonged to the row the merge rewrote and finds nothing; the other four
      // come back in the order asked, with no gap.
      EXPECT_EQ(got, (std::vector<int64_t>{5, 0, 4, 1}));
    }
    // A failed ASSERT returns before this line and leaves the directory in place; a failed EXPECT
    // does not.
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace vexil::dataset
