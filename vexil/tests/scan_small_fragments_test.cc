// Scans over many small fragments, more than the scan opens ahead: each
// fragment that fits in one read is read by the task that opens it, while
// the fragments before it are still being handed out. The rows still come
// in fragment order, each once, and an error of a fragment read ahead comes
// in its place, after the rows of every fragment before it.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dataset_test_support.h"
#include "scan_files.h"
#include "scan_fixture.h"
#include "vexil/dataset/scanner/dataset_source.h"

namespace vexil::dataset::scanner {
namespace {

namespace fs = std::filesystem;
using namespace io::exec::testing::fixture;

// More fragments than a local scan opens at once.
constexpr uint64_t kFragments = 40;

// Offsets deleted in a fragment: a few fragments keep deletions.
std::set<uint32_t> deleted_rows(uint64_t fragment) {
  if (fragment % 7 == 3) return {0, 4, 9};
  if (fragment == kFragments - 1) return {1};
  return {};
}

class ScanSmallFragmentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::scratch_dir("scan-small-fragments");
    io::exec::testing::files::DatasetFiles files(dir_, false, *table_schema());
    std::vector<io::exec::testing::files::FragmentSpec> specs;
    for (uint64_t id = 0; id < kFragments; ++id) specs.push_back({id, fragment_rows(id), deleted_rows(id), 6});
    files.write(specs);
    ds_.emplace(files.open());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The live ids of every fragment, in fragment order, that `keep` passes.
  template <class Keep>
  static std::vector<int64_t> live_ids(Keep keep) {
    std::vector<int64_t> out;
    for (uint64_t f = 0; f < kFragments; ++f) {
      const auto gone = deleted_rows(f);
      for (int i = 0; i < kRows; ++i) {
        const int64_t id = int64_t(f) * 100 + i;
        if (!gone.count(uint32_t(i)) && keep(id, i)) out.push_back(id);
      }
    }
    return out;
  }

  fs::path dir_;
  std::optional<Dataset> ds_;
};

TEST_F(ScanSmallFragmentsTest, RowsComeOnceInFragmentOrder) {
  struct Case {
    std::string name;
    std::optional<std::string> filter;
    std::vector<std::string> columns;
    bool row_address = false;
    std::function<bool(int64_t, int)> keep;
  };
  const std::vector<Case> cases = {
      {"every column, no filter",
       std::nullopt,
       {"id", "category", "vec", "text"},
       false,
       [](int64_t, int) { return true; }},
      {"row addresses, no filter", std::nullopt, {"id"}, true, [](int64_t, int) { return true; }},
      // A filter runs in the fragment's own read; `text` is taken after it.
      {"filter and a late column",
       "category = 1",
       {"id", "text"},
       false,
       [](int64_t, int i) { return i % 5 != 4 && i % 4 == 1; }},
      {"filter passing nothing in most fragments",
       "id % 1000 = 5",
       {"id"},
       true,
       [](int64_t id, int) { return id % 1000 == 5; }},
      // A branch is computed for the rows that take it only: the first row
      // of each fragment never divides by zero.
      {"filter with a CASE inside a call",
       "length(CASE WHEN id % 100 = 0 THEN 'x' ELSE CAST(10 / (id % 100) AS STRING) END) = 1",
       {"id", "text"},
       false,
       [](int64_t id, int) { return id % 100 == 0 || 10 / (id % 100) < 10; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scanner s = scan(*ds_);
    ASSERT_TRUE(s.project_owned_columns(c.columns).has_value());
    if (c.filter) s.set_sql_filter(*c.filter);
    if (c.row_address) s.with_row_address();
    auto batches = run(s.try_into_batches());
    ASSERT_TRUE(batches.has_value()) << batches.error().display();
    std::vector<int64_t> ids;
    std::vector<std::string> texts;
    std::vector<uint64_t> addresses;
    for (const auto& b : batches.value()) {
      for (auto id : ids_of(b)) ids.push_back(id);
      for (auto& t : texts_of(b)) texts.push_back(std::move(t));
      for (auto a : u64_of(b, "_rowaddr")) addresses.push_back(a);
    }
    const auto want = live_ids(c.keep);
    EXPECT_EQ(ids, want);
    if (std::find(c.columns.begin(), c.columns.end(), "text") != c.columns.end()) {
      std::vector<std::string> want_texts;
      for (auto id : want) want_texts.push_back("t" + std::to_string(id));
      EXPECT_EQ(texts, want_texts);
    }
    if (c.row_address) {
      std::vector<uint64_t> want_addresses;
      for (auto id : want) want_addresses.push_back((uint64_t(id / 100) << 32) | uint64_t(id % 100));
      EXPECT_EQ(addresses, want_addresses);
    }
  }
}

TEST_F(ScanSmallFragmentsTest, AnErrorOfALaterFragmentComesAfterTheRowsBeforeIt) {
  // Only row 0 of fragment 25 divides by zero: fragments 0-24 give their
  // rows first, whatever the scan had already read ahead.
  Scanner s = scan(*ds_);
  ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
  s.set_sql_filter("10 / (id - 2500) <> 7");
  auto stream = run(s.try_into_stream());
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  std::vector<int64_t> ids;
  std::string error;
  for (;;) {
    auto item = run(stream.value()->next());
    if (!item) break;
    if (!item->has_value()) {
      error = item->error().display();
      break;
    }
    for (auto id : ids_of(item->value())) ids.push_back(id);
  }
  EXPECT_NE(error.find("Divide by zero"), std::string::npos) << error;
  const auto before = live_ids([](int64_t id, int) { return id < 2500 && 10 / (id - 2500) != 7; });
  EXPECT_EQ(ids, before);
}

}  // namespace
}  // namespace vexil::dataset::scanner
