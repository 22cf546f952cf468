// Datasets with indexable columns written through the insert road into a
// temporary directory: id (Int64), cat (Utf8, five values), tags
// (List<Utf8>), body (Utf8 words), and a struct meta with a child named cat.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dataset_test_support.h"
#include "pv/columnar/array.h"
#include "pv/columnar/builder.h"
#include "pv/columnar/columnar.h"
#include "pv/query/plan.h"
#include "pv/query/stream.h"
#include "vexil/dataset/builder.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/write/insert.h"
#include "vexil/index/index.h"

namespace vexil::index::testing {

namespace col = pv::columnar;
using pv::runtime::block_on;

// A task context of a default session, and a plan's partition 0 run to the end.
inline pv::query::TaskContextRef task_ctx() {
  return pv::query::TaskContext::from_session(pv::query::SessionContext());
}

// Runs partition 0 alone, so rows a plan puts in other partitions are not returned. Errors go back
// to the caller instead of failing the test here, which lets a test assert on a plan that fails.
inline pv::query::QResult<std::vector<col::RecordBatch>> run_plan(const pv::query::ExecutionPlanRef& plan) {
  auto stream = plan->execute(0, task_ctx());
  if (!stream.has_value()) return pv::Err(std::move(stream).error());
  return block_on(pv::query::collect(std::move(stream).value()));
}

// The field order is a contract with rows(), which lists its arrays in the same order and takes
// meta as field 4. The child cat is an Int32 while the top-level cat is a Utf8, so a lookup by
// bare name that picks the wrong one meets another type.
inline col::SchemaRef rows_schema() {
  auto item = col::Field::make("item", col::DataType::utf8(), true);
  auto child = col::Field::make("cat", col::DataType::int32(), true);
  return col::Schema::make(
      {col::Field::make("id", col::DataType::int64(), true), col::Field::make("cat", col::DataType::utf8(), true),
       col::Field::make("tags", col::DataType::list(item), true), col::Field::make("body", col::DataType::utf8(), true),
       col::Field::make("meta", col::DataType::struct_({child}), true)});
}

// Ids 2, 7 and 12 all give "c2", so an equality on cat matches every fifth row.
inline std::string cat_of(int64_t id) { return "c" + std::to_string(id % 5); }
// Over three consecutive ids, "red" occurs in two bodies, "pear" in two, and both together in one,
// so single terms and combinations give different row sets.
inline std::string body_of(int64_t id) { return id % 3 == 0 ? "red apple" : (id % 3 == 1 ? "green pear" : "red pear"); }

// Rows [first, first + n).
inline col::RecordBatch rows(int64_t first, int64_t n) {
  std::vector<int64_t> ids;
  std::vector<std::string> cats, bodies, items;
  // The offsets start with 0 and gain one entry per row, so row k of the batch owns the items from
  // offsets[k] up to offsets[k + 1].
  std::vector<int32_t> offsets{0}, meta_cats;
  for (int64_t i = first; i < first + n; ++i) {
    ids.push_back(i);
    cats.push_back(cat_of(i));
    bodies.push_back(body_of(i));
    items.push_back("t" + std::to_string(i % 2));
    // Ids divisible by 4 carry a second tag. Rows 4 and 5 give the items t0, four, t1 and the
    // offsets 0, 2, 3.
    if (i % 4 == 0) items.push_back("four");
    // Taken after the row's items are pushed, since it marks where the row ends.
    offsets.push_back(int32_t(items.size()));
    meta_cats.push_back(int32_t(i % 7));
  }
  auto schema = rows_schema();
  auto tags =
      col::ListArray::try_new(col::Field::make("item", col::DataType::utf8(), true), col::Buffer::from_vector(offsets),
                              col::StringArray::from_values(items), std::nullopt)
          .value();
  // The child fields are taken from the schema itself, so the struct's type cannot drift from the
  // declared one.
  col::ArrayRef meta = col::StructArray::try_new(schema->field(4).type().fields(),
                                                 {col::Int32Array::from_values(meta_cats)}, std::nullopt)
                           .value();
  std::vector<col::ArrayRef> columns{col::Int64Array::from_values(ids), col::StringArray::from_values(cats), tags,
                                     col::StringArray::from_values(bodies), meta};
  return col::RecordBatch::try_new(schema, std::move(columns)).value();
}

// A test calls write() with Create first, then appends or changes the dataset through handles from
// reopen(). Everything lives in one scratch directory per test, removed at the end.
class IndexDatasetTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = vexil::dataset::testing::scratch_dir("index"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string uri() const { return (dir_ / "ds.vexil").string(); }

  // `n` rows from `first`, in fragments of 20 rows.
  vexil::dataset::Dataset write(int64_t first, int64_t n, vexil::dataset::write::WriteMode mode) {
    vexil::dataset::write::DatasetWriteParams p;
    p.mode = mode;
    // Writing 60 rows gives three fragments, and an append of 20 more adds a fourth; tests count
    // on these numbers.
    p.max_file_rows = 20;
    auto batch = rows(first, n);
    auto reader = std::make_unique<col::VectorRecordBatchReader>(batch.schema(), std::vector<col::RecordBatch>{batch});
    auto ds = block_on(vexil::dataset::write::write_dataset(uri(), p, std::move(reader)));
    EXPECT_TRUE(ds.has_value()) << ds.error().display();
    return std::move(ds).value();
  }

  // Loads the dataset from its location again, so it sees what other handles have committed.
  // Handles opened before a commit serve as writers that do not know of each other.
  vexil::dataset::Dataset reopen() {
    auto ds = block_on(vexil::dataset::DatasetBuilder::from_uri(uri()).load());
    EXPECT_TRUE(ds.has_value()) << ds.error().display();
    return std::move(ds).value();
  }

  // The `id` values of the batches, sorted.
  static std::vector<int64_t> sorted_ids(const std::vector<col::RecordBatch>& batches) {
    std::vector<int64_t> out;
    for (const auto& b : batches) {
      auto c = std::dynamic_pointer_cast<const col::Int64Array>(b.column_by_name("id"));
      // A batch whose id column is missing or not Int64 fails the cast and adds nothing.
      // Duplicates are kept, so a row returned twice is visible to the caller.
      for (int64_t i = 0; c && i < c->len(); ++i) out.push_back(c->value(i));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The ids of the rows a scan with that filter returns, sorted.
  std::vector<int64_t> scan_ids(const vexil::dataset::Dataset& ds, const std::string& filter) {
    auto s = vexil::dataset::scanner::scan(ds);
    EXPECT_TRUE(s.project_str_columns({"id"}).has_value());
    // An empty filter leaves the scan unfiltered.
    if (!filter.empty()) s.set_sql_filter(filter);
    auto batches = block_on(s.try_into_batches());
    EXPECT_TRUE(batches.has_value()) << batches.error().display();
    // A failed scan is recorded as a test failure above and then yields an empty list, so the
    // error result is never unwrapped.
    return batches.has_value() ? sorted_ids(batches.value()) : std::vector<int64_t>{};
  }

  // id and row address of every live row.
  std::map<uint64_t, int64_t> id_by_rowid(const vexil::dataset::Dataset& ds) {
    auto s = vexil::dataset::scanner::scan(ds);
    EXPECT_TRUE(s.project_str_columns({"id"}).has_value());
    // Needed for the _rowid column read below; the projection names id alone.
    s.set_with_row_id();
    auto batches = block_on(s.try_into_batches());
    EXPECT_TRUE(batches.has_value()) << batches.error().display();
    std::map<uint64_t, int64_t> out;
    for (const auto& b : batches.value()) {
      auto c = std::dynamic_pointer_cast<const col::Int64Array>(b.column_by_name("id"));
      auto r = std::dynamic_pointer_cast<const col::UInt64Array>(b.column_by_name("_rowid"));
      // Keyed by row id, so a row id seen twice keeps its last value and the map comes out smaller
      // than the row count.
      for (int64_t i = 0; c && r && i < c->len(); ++i) out[r->value(i)] = c->value(i);
    }
    return out;
  }

  // Set in SetUp, before uri() is first used; the dataset is a child of this directory, so a test
  // can place other files beside it.
  std::filesystem::path dir_;
};

}  // namespace vexil::index::testing
