// Scans of datasets written by the insert path, on a local directory and on
// the S3 emulator, and the plan of the application's retrieval query.
#include <gtest/gtest.h>

#include "dataset_test_support.h"
#include "scan_fixture.h"
#include "store_fakes/emulator.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/write/insert.h"

namespace vexil::dataset::scanner {
namespace {

namespace fs = std::filesystem;
using namespace io::exec::testing::fixture;
using pv::runtime::block_on;

// The schema comes from the first batch, so the list must not be empty. It is read into its own
// variable before the vector is moved, because argument evaluation order is unspecified and the
// move could otherwise empty the vector first.
std::unique_ptr<cl::RecordBatchReader> rows_reader(std::vector<cl::RecordBatch> batches) {
  auto schema = batches[0].schema();
  return std::make_unique<cl::VectorRecordBatchReader>(schema, std::move(batches));
}

// Three fragments of ten rows (ids f * 100 + i), written in two appends.
Dataset write_three(const std::string& uri, std::optional<vexil_io::StoreParams> store) {
  write::DatasetWriteParams p;
  // Capping files at ten rows makes the first write, which passes two batches, end up as two
  // fragments; the append adds the third.
  p.max_file_rows = 10;
  p.object_store_params = store;
  p.mode = write::WriteMode::Create;
  auto first = block_on(write::write_dataset(uri, p, rows_reader({fragment_rows(0), fragment_rows(1)})));
  // EXPECT rather than ASSERT, since gtest's fatal assertions only compile in functions returning
  // void and this one returns a Dataset.
  EXPECT_TRUE(first.has_value()) << first.error().display();
  p.mode = write::WriteMode::Append;
  auto second = block_on(write::write_dataset(uri, p, rows_reader({fragment_rows(2)})));
  EXPECT_TRUE(second.has_value()) << second.error().display();
  // The handle from the append is the one returned, as it must show all three fragments that
  // check_scans requires.
  return std::move(second).value();
}

// Runs the same checks for either store. A failed ASSERT leaves only this function, so the caller
// still goes on to its own cleanup.
void check_scans(const Dataset& ds) {
  ASSERT_EQ(ds.fragments().size(), 3u);
  std::vector<int64_t> all;
  std::vector<uint64_t> rowids;
  for (uint64_t f = 0; f < 3; ++f)
    for (int i = 0; i < 10; ++i) {
      all.push_back(int64_t(f) * 100 + i);
      // A row id holds the fragment id in the high 32 bits and the row's offset in the low 32:
      // offset 3 in fragment 1 gives 4294967299. The fragment id is taken from the dataset, not
      // assumed equal to f.
      rowids.push_back((ds.fragments()[f].id << 32) | uint64_t(i));
    }
  auto s = scan(ds);
  s.set_with_row_id();
  auto b = collect(s);
  EXPECT_EQ(ids_of(b), all);
  EXPECT_EQ(u64_of(b, "_rowid"), rowids);

  auto ranged = scan(ds);
  ASSERT_TRUE(ranged.project_str_columns({"id"}).has_value());
  // Limit 4 after offset 8 straddles a fragment boundary: the last two rows of the first fragment,
  // then the first two of the second.
  ASSERT_TRUE(ranged.set_limit_offset(4, 8).has_value());
  EXPECT_EQ(ids_of(collect(ranged)), (std::vector<int64_t>{8, 9, 100, 101}));

  auto near = scan(ds);
  ASSERT_TRUE(near.project_str_columns({"text"}).has_value());
  // The query vector is built from the coordinates for id 105, so an exact match must come first,
  // at distance exactly 0. Only text is projected, yet _distance is still returned.
  ASSERT_TRUE(near.set_nearest("vec", cl::Float32Array::from_values({coord(105, 0), coord(105, 1)}), 3).has_value());
  auto n = collect(near);
  auto text = std::dynamic_pointer_cast<const cl::StringArray>(n.column_by_name("text"));
  ASSERT_TRUE(text);
  ASSERT_EQ(text->len(), 3);
  auto d = std::dynamic_pointer_cast<const cl::Float32Array>(n.column_by_name("_distance"));
  EXPECT_EQ(d->value(0), 0.0f);
  // Reuses the scanner already collected above; the count is three fragments times ten rows.
  EXPECT_EQ(block_on(s.count_rows()).value(), 30u);
}

TEST(ScanInsertedTest, LocalDirectory) {
  auto dir = testing::scratch_dir("scan-insert");
  check_scans(write_three(dir.string(), std::nullopt));
  fs::remove_all(dir);
}

TEST(ScanInsertedTest, S3Emulator) {
  store_fakes::S3rver server("scans");
  if (!server.proc->running()) GTEST_SKIP() << "s3rver did not start";
  vexil_io::StoreParams params;
  params.storage_options = std::unordered_map<std::string, std::string>{{"aws_endpoint", server.proc->endpoint()},
                                                                        {"allow_http", "true"},
                                                                        {"aws_access_key_id", "S3RVER"},
                                                                        {"aws_secret_access_key", "S3RVER"},
                                                                        {"aws_region", "us-east-1"}};
  check_scans(write_three("s3://scans/ds", params));
}

// The retrieval of the application: the five nearest chunks by L2, every
// column, no filter.
TEST(ScanInsertedTest, ApplicationQueryPlan) {
  auto item = cl::Field::make("item", cl::DataType::float32(), true);
  auto schema = cl::Schema::make({cl::Field::make("vector", cl::DataType::fixed_size_list(item, 2), true),
                                  cl::Field::make("text", cl::DataType::utf8(), true),
                                  cl::Field::make("filename", cl::DataType::utf8(), true),
                                  cl::Field::make("page_number", cl::DataType::int32(), true),
                                  cl::Field::make("chunk_number", cl::DataType::int32(), true),
                                  cl::Field::make("start_pos", cl::DataType::int32(), true),
                                  cl::Field::make("end_pos", cl::DataType::int32(), true)});
  std::vector<float> flat;
  std::vector<std::string> texts, files;
  std::vector<int32_t> nums;
  for (int i = 0; i < 8; ++i) {
    // Row i has the vector (i, 0), so its distance to a query on the first axis depends on i
    // alone.
    flat.push_back(float(i));
    flat.push_back(0);
    texts.push_back("chunk " + std::to_string(i));
    files.push_back("doc.pdf");
    nums.push_back(i);
  }
  auto vec = cl::FixedSizeListArray::from_values(cl::Float32Array::from_values(flat), 2).value();
  auto ints = cl::Int32Array::from_values(nums);
  // The arrays must follow the schema's field order. The four int32 columns share one array, so
  // chunk_number equals the row number and identifies the row in the results.
  auto rows = cl::RecordBatch::try_new(schema, {vec, cl::StringArray::from_values(texts),
                                                cl::StringArray::from_values(files), ints, ints, ints, ints})
                  .value();
  auto dir = testing::scratch_dir("scan-app");
  write::DatasetWriteParams p;
  auto ds = block_on(write::write_dataset(dir.string(), p, rows_reader({rows})));
  ASSERT_TRUE(ds.has_value()) << ds.error().display();
  auto s = scan(ds.value());
  ASSERT_TRUE(s.set_nearest("vector", cl::Float32Array::from_values({2.2f, 0}), 5).has_value());
  // Set explicitly because the value appears in the expected plan as target_batch_size.
  s.batch_size(1024);
  auto text = block_on(s.explain_plan(false)).value();
  // The scratch directory's path is only known at run time, so it is spliced into the expected
  // text.
  std::string data = ds.value().base().child("data").as_str();
  // Read the plan from the bottom up. The scan loads only the vector column and row ids, the
  // distance is computed, and the top five are kept before Take adds the remaining columns, so
  // those are fetched for the surviving rows only. The lower projection moves text and filename to
  // the end; the upper one restores schema order, drops _rowid and puts _distance last. The
  // comparison is exact, so a change in operator order, column index or spacing fails it.
  EXPECT_EQ(
      text,
      "ProjectionExec: expr=[vector@0, text@7, filename@8, page_number@3, chunk_number@4, start_pos@5, end_pos@6, "
      "_distance@2]\n"
      "  ProjectionExec: expr=[vector@0, _rowid@1, _distance@2, page_number@5, chunk_number@6, start_pos@7, "
      "end_pos@8, text@3, filename@4]\n"
      "    Take: columns=text, filename, page_number, chunk_number, start_pos, end_pos\n"
      "      CoalesceBatchesExec: target_batch_size=1024\n"
      "        FilterExec: _distance IS NOT NULL\n"
      "          SortExec: TopK(fetch=5), expr=[_distance@2 ASC NULLS LAST]\n"
      "            KNNVectorDistance: metric=l2\n"
      "              VexilScan: uri=" +
          data + ", projection=[vector], row_id=true, row_addr=false, ordered=false\n")
      << text;
  auto b = collect(s);
  auto chunk = std::dynamic_pointer_cast<const cl::Int32Array>(b.column_by_name("chunk_number"));
  ASSERT_EQ(chunk->len(), 5);
  std::vector<std::string> names;
  for (const auto& f : b.schema()->fields()) names.push_back(f->name());
  EXPECT_EQ(names, (std::vector<std::string>{"vector", "text", "filename", "page_number", "chunk_number", "start_pos",
                                             "end_pos", "_distance"}));
  auto t = std::dynamic_pointer_cast<const cl::StringArray>(b.column_by_name("text"));
  EXPECT_EQ(t->value(0), "chunk 2");
  // Squared L2 distances from 2.2 are 0.04 for row 2, 0.64 for row 3 and 1.44 for row 1, which
  // gives this order. Rows 4 (3.24) and 0 (4.84) fill the other two places.
  EXPECT_EQ((std::vector<int32_t>{chunk->value(0), chunk->value(1), chunk->value(2)}), (std::vector<int32_t>{2, 3, 1}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vexil::dataset::scanner
