// A filtered scan always reads row ids; a take by them follows only when the
// passing rows still miss a column (an output column or an ordering column
// the scan did not read), and only the caller who asks for them gets
// `_rowid` in the output. The rows are those a direct evaluation gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "dataset_test_support.h"
#include "scan_files.h"
#include "scan_fixture.h"
#include "vexil/dataset/scanner/dataset_source.h"

namespace vexil::dataset::scanner {
namespace {

namespace fs = std::filesystem;
using namespace io::exec::testing::fixture;

// Scans a small three-fragment dataset under several combinations of projection, filter, row id
// request and ordering, and checks both the plan text and the rows. Each case builds one scanner,
// explains it, then collects from that same scanner, so the plan inspected and the rows compared
// come from the same settings. Expected rows come from filtering and sorting the fixture's live
// rows in plain C++, without the scanner. This helper lists the output columns in order, so a
// swapped or extra column fails the comparison.
std::vector<std::string> column_names(const cl::RecordBatch& b) {
  std::vector<std::string> out;
  for (const auto& f : b.schema()->fields()) out.push_back(f->name());
  return out;
}

// Both formats; statistics off, so that first-format files go through the
// same filtered scan as second-format ones.
class ScanFilterRowIdTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dir_ = testing::scratch_dir("scan-filter-rowid");
    io::exec::testing::files::DatasetFiles files(dir_, GetParam(), *table_schema());
    std::vector<io::exec::testing::files::FragmentSpec> specs;
    // Nulls are written only for the second format. The expected rows must be built with the same
    // flag, or the null categories at offsets 4 and 9 would be counted differently.
    for (uint64_t f = 0; f < 3; ++f) specs.push_back({f, fragment_rows(f, !GetParam()), deleted_in(f), 4});
    files.write(specs);
    ds_ = std::make_unique<Dataset>(files.open());
  }
  // The dataset is released before its directory is deleted, so it does not outlive its files.
  void TearDown() override {
    ds_.reset();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::unique_ptr<Dataset> ds_;
};

TEST_P(ScanFilterRowIdTest, TakesOnlyWhereColumnsAreMissing) {
  struct Case {
    std::string name;
    std::vector<std::string> project;
    std::string filter;
    bool with_row_id;
    bool order_by_text;
    // Whether a take must appear in the plan. Ordering by `text` needs one even though `text` is
    // not in the output.
    bool takes;
    std::vector<std::string> columns;
  };
  const std::vector<Case> cases = {
      {"the filter's columns are the output", {"id"}, "category < 2", false, false, false, {"id"}},
      {"output read with the filter", {"category", "id"}, "id >= 105", false, false, false, {"category", "id"}},
      {"a column fetched for passing rows", {"id", "text"}, "category < 2", false, false, true, {"id", "text"}},
      {"row ids asked", {"id"}, "category < 2", true, false, false, {"id", "_rowid"}},
      {"ordered by a column fetched by id", {"id"}, "category < 2", false, true, true, {"id"}},
  };
  const auto rows = live_rows(!GetParam());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = scan(*ds_);
    s.use_statistics(false);
    ASSERT_TRUE(s.project_owned_columns(c.project).has_value());
    s.set_sql_filter(c.filter);
    if (c.with_row_id) s.set_with_row_id();
    if (c.order_by_text)
      ASSERT_TRUE(s.set_ordering(std::vector<OrderingColumn>{OrderingColumn::desc_nulls_last("text")}).has_value());
    auto plan = run(s.explain_plan(false));
    ASSERT_TRUE(plan.has_value()) << plan.error().display();
    const std::string& text = plan.value();
    const auto scan_line = text.find("VexilScan: ");
    ASSERT_NE(scan_line, std::string::npos) << text;
    // The search stops at the end of the scan's own line, so a match in another plan node does not
    // count. If that line is the last, `substr` clamps the oversized length.
    EXPECT_NE(text.substr(scan_line, text.find('\n', scan_line) - scan_line).find("row_id=true"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("Take") != std::string::npos, c.takes) << text;

    std::vector<Row> want;
    for (const auto& r : rows) {
      // Any filter text other than "id >= 105" is judged as "category < 2", so a case with a new
      // filter needs its own branch here. A null category does not pass.
      const bool pass = c.filter == "id >= 105" ? r.id >= 105 : (r.category && *r.category < 2);
      if (pass) want.push_back(r);
    }
    if (c.order_by_text) {
      // Texts compare as strings, not numbers: with nulls present the ids come out as 8, 5, 208,
      // 201, 108, 105, 101, 100, 1, 0.
      std::stable_sort(want.begin(), want.end(), [](const Row& a, const Row& b) {
        return "t" + std::to_string(a.id) > "t" + std::to_string(b.id);
      });
    }
    std::vector<int64_t> want_ids;
    std::vector<uint64_t> want_rowids;
    std::vector<std::string> want_texts;
    for (const auto& r : want) {
      want_ids.push_back(r.id);
      want_rowids.push_back(r.rowid);
      want_texts.push_back("t" + std::to_string(r.id));
    }
    auto b = collect(s);
    EXPECT_EQ(column_names(b), c.columns);
    EXPECT_EQ(ids_of(b), want_ids);
    // A missing `_rowid` column reads back as an empty list, which fails here because every case
    // expects rows.
    if (c.with_row_id) EXPECT_EQ(u64_of(b, "_rowid"), want_rowids);
    if (b.column_by_name("text")) EXPECT_EQ(texts_of(b), want_texts);
  }
}

INSTANTIATE_TEST_SUITE_P(BothFormats, ScanFilterRowIdTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FirstFormat" : "SecondFormat"; });

}  // namespace
}  // namespace vexil::dataset::scanner
