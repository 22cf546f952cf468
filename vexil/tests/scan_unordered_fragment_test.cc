// One fragment read with its order given up: its batches come as their
// reads finish, and together they hold every live row once, with the same
// values and row ids as the fragment read in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "dataset_test_support.h"
#include "scan_files.h"
#include "scan_fixture.h"
#include "vexil/dataset/scanner/dataset_source.h"

namespace vexil::dataset::scanner {
namespace {

namespace fs = std::filesystem;
using namespace io::exec::testing::fixture;

constexpr int kWideRows = 300;

// id -> (row id, text) of every row of the batches; a row seen twice fails.
std::map<int64_t, std::pair<uint64_t, std::string>> rows_by_id(const std::vector<cl::RecordBatch>& batches) {
  std::map<int64_t, std::pair<uint64_t, std::string>> out;
  for (const auto& b : batches) {
    auto ids = ids_of(b);
    auto rowids = u64_of(b, "_rowid");
    auto text = std::dynamic_pointer_cast<const cl::StringArray>(b.column_by_name("text"));
    EXPECT_EQ(rowids.size(), ids.size());
    EXPECT_TRUE(text);
    for (size_t i = 0; i < ids.size() && i < rowids.size() && text; ++i) {
      bool fresh = out.emplace(ids[i], std::make_pair(rowids[i], std::string(text->value(int64_t(i))))).second;
      EXPECT_TRUE(fresh) << "row " << ids[i] << " came twice";
    }
  }
  return out;
}

class ScanUnorderedFragmentTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dir_ = testing::scratch_dir("scan-unordered-fragment");
    io::exec::testing::files::DatasetFiles files(dir_, GetParam(), *table_schema());
    // Batches of 16 rows (first format) or reads of 16 rows: many batches
    // in one fragment, and a few deleted rows.
    files.write({{0, wide_rows(0, kWideRows, 1000, 4), {3, 40, 41, 299}, 16}});
    ds_ = std::make_unique<Dataset>(files.open());
  }
  void TearDown() override {
    ds_.reset();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::unique_ptr<Dataset> ds_;
};

TEST_P(ScanUnorderedFragmentTest, EveryLiveRowOnceWithItsValues) {
  auto source = std::make_shared<const DatasetScanSource>(*ds_);
  auto projection = std::make_shared<const vexil_core::datatypes::Schema>(
      vexil_core::datatypes::schema::schema_project_strings(source->schema(), {"id", "text"}, false).value());
  const auto fragment = source->fragments()->front();
  std::vector<std::vector<cl::RecordBatch>> reads;
  for (bool ordered : {true, false}) {
    io::exec::FragmentReadOptions options;
    options.with_row_id = true;
    options.batch_size = 16;
    options.ordered = ordered;
    auto stream = run(source->read_fragment(fragment, projection, options));
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    std::vector<cl::RecordBatch> batches;
    while (auto item = run(stream.value()->next())) {
      ASSERT_TRUE(item->has_value()) << item->error().display();
      EXPECT_EQ(item->value().num_columns(), 3u);
      batches.push_back(std::move(*item).value());
    }
    EXPECT_GT(batches.size(), 10u);
    reads.push_back(std::move(batches));
  }
  std::map<int64_t, std::pair<uint64_t, std::string>> want;
  for (int i = 0; i < kWideRows; ++i)
    if (i != 3 && i != 40 && i != 41 && i != 299) want.emplace(i, std::make_pair(uint64_t(i), "t" + std::to_string(i)));
  EXPECT_EQ(rows_by_id(reads[0]), want);
  EXPECT_EQ(rows_by_id(reads[1]), want);
}

// Through the scanner: order off gives the rows of order on, filtered or
// not.
TEST_P(ScanUnorderedFragmentTest, ScannerWithOrderOffGivesTheSameRows) {
  for (const std::string filter : {"", "category < 2"}) {
    SCOPED_TRACE(filter);
    std::vector<std::map<int64_t, std::pair<uint64_t, std::string>>> got;
    for (bool ordered : {true, false}) {
      auto s = scan(*ds_);
      s.use_statistics(false);
      ASSERT_TRUE(s.project_str_columns({"id", "text"}).has_value());
      if (!filter.empty()) s.set_sql_filter(filter);
      s.set_with_row_id().set_ordered(ordered);
      auto batches = run(s.try_into_batches());
      ASSERT_TRUE(batches.has_value()) << batches.error().display();
      got.push_back(rows_by_id(batches.value()));
    }
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(got[0].size(), filter.empty() ? size_t(kWideRows - 4) : size_t(kWideRows / 2 - 2));
  }
}

INSTANTIATE_TEST_SUITE_P(BothFormats, ScanUnorderedFragmentTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FirstFormat" : "SecondFormat"; });

}  // namespace
}  // namespace vexil::dataset::scanner
