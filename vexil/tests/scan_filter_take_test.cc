// Filtered scans that read the filter's columns first and fetch the rest
// for the matching rows, and takes by row id: the rows, their values and
// their order, whichever way a take is read (one piece or several, the ids
// in scan order or not).
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>

#include "dataset_test_support.h"
#include "scan_files.h"
#include "scan_fixture.h"
#include "vexil/dataset/scanner/dataset_source.h"

namespace vexil::dataset::scanner {
namespace {

namespace fs = std::filesystem;
using namespace io::exec::testing::fixture;
using pv::runtime::block_on;

constexpr int64_t kFragmentRows = 6000;

// The first coordinate of each vector of a batch.
std::vector<float> firsts_of(const cl::RecordBatch& b) {
  std::vector<float> out;
  auto vec = std::dynamic_pointer_cast<const cl::FixedSizeListArray>(b.column_by_name("vec"));
  if (!vec) return out;
  auto values = std::dynamic_pointer_cast<const cl::Float32Array>(vec->values());
  for (int64_t i = 0; i < vec->len(); ++i) out.push_back(values->value((vec->offset() + i) * 2));
  return out;
}

class ScanFilterTakeTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dir_ = testing::scratch_dir("scan-filter-take");
    io::exec::testing::files::DatasetFiles files(dir_, GetParam(), *table_schema());
    files.write({{0, wide_rows(0, kFragmentRows, 100000, 100), deleted_, 512},
                 {1, wide_rows(1, kFragmentRows, 100000, 100), {}, 512}});
    ds_ = std::make_unique<Dataset>(files.open());
  }
  void TearDown() override {
    ds_.reset();
    fs::remove_all(dir_);
  }

  bool deleted(uint64_t frag, int64_t offset) const { return frag == 0 && deleted_.count(uint32_t(offset)); }

  const std::set<uint32_t> deleted_ = {7, 107, 3007};
  fs::path dir_;
  std::unique_ptr<Dataset> ds_;
};

// The fetched columns line up with the filtered rows, deleted rows left
// out, in fragment order.
TEST_P(ScanFilterTakeTest, FilteredRowsCarryTheirFetchedColumns) {
  struct Case {
    std::string filter;
    bool (*keep)(int32_t category);
  };
  const std::vector<Case> cases = {
      {"category = 7", [](int32_t c) { return c == 7; }},
      {"category < 50", [](int32_t c) { return c < 50; }},
      {"category >= 0", [](int32_t) { return true; }},
      {"category > 100", [](int32_t) { return false; }},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> want_ids;
    std::vector<float> want_firsts;
    std::vector<std::string> want_texts;
    for (uint64_t frag = 0; frag < 2; ++frag)
      for (int64_t i = 0; i < kFragmentRows; ++i) {
        if (deleted(frag, i) || !c.keep(int32_t(i % 100))) continue;
        const int64_t id = int64_t(frag) * 100000 + i;
        want_ids.push_back(id);
        want_firsts.push_back(float(id));
        want_texts.push_back("t" + std::to_string(id));
      }
    auto s = scan(*ds_);
    ASSERT_TRUE(s.project_str_columns({"id", "vec", "text"}).has_value());
    s.set_sql_filter(c.filter);
    auto b = collect(s);
    EXPECT_EQ(ids_of(b), want_ids) << c.filter;
    EXPECT_EQ(firsts_of(b), want_firsts) << c.filter;
    EXPECT_EQ(texts_of(b), want_texts) << c.filter;
  }
}

// Takes of the same fragment's rows in scan order, reversed, shuffled with
// repeats, and large enough to be read in several pieces.
TEST_P(ScanFilterTakeTest, TakesGiveTheRowsInTheOrderOfTheIds) {
  auto source = std::make_shared<const DatasetScanSource>(*ds_);
  auto projection = std::make_shared<const vexil_core::datatypes::Schema>(
      vexil_core::datatypes::schema::schema_project_strings(source->schema(), {"vec", "text"}, false).value());
  auto live = [&](uint64_t frag, int64_t step) {
    std::vector<uint64_t> out;
    for (int64_t i = 0; i < kFragmentRows; i += step)
      if (!deleted(frag, i)) out.push_back((frag << 32) | uint64_t(i));
    return out;
  };
  std::mt19937 rng(9);
  auto ascending = live(0, 97);
  auto reversed = std::vector<uint64_t>(ascending.rbegin(), ascending.rend());
  std::vector<uint64_t> repeated = ascending;
  repeated.insert(repeated.end(), ascending.begin(), ascending.begin() + 5);
  std::shuffle(repeated.begin(), repeated.end(), rng);
  auto many = live(0, 1);
  auto other = live(1, 1);
  many.insert(many.end(), other.begin(), other.end());
  std::shuffle(many.begin(), many.end(), rng);
  auto whole_in_order = live(1, 1);
  const std::vector<std::pair<std::string, std::vector<uint64_t>>> cases = {
      {"ascending", ascending}, {"one row", {(uint64_t(1) << 32) | 42}}, {"reversed", reversed}, {"repeated", repeated},
      {"many shuffled", many},  {"whole fragment", whole_in_order},
  };
  for (const auto& [name, ids] : cases) {
    auto rows = block_on(source->take_rows(ids, projection));
    ASSERT_TRUE(rows.has_value()) << name << ": " << rows.error().display();
    std::vector<float> want_firsts;
    std::vector<std::string> want_texts;
    for (uint64_t id : ids) {
      const int64_t value = int64_t(id >> 32) * 100000 + int64_t(id & 0xffffffffu);
      want_firsts.push_back(float(value));
      want_texts.push_back("t" + std::to_string(value));
    }
    EXPECT_EQ(rows.value().num_columns(), 2u) << name;
    EXPECT_EQ(firsts_of(rows.value()), want_firsts) << name;
    EXPECT_EQ(texts_of(rows.value()), want_texts) << name;
  }
}

// One fragment large enough to be read in several pieces side by side under
// the filter, with deleted rows among the matches, at the ends of the pieces
// and between: the matches, their row ids and addresses and their fetched
// columns, in fragment order, also under a limit whose rows straddle pieces.
TEST(ScanFilterPiecesTest, DeletedRowsRowIdsAndLimitsAcrossTheReadsOfOneFragment) {
  testing::CpuThreads threads("4");
  constexpr int64_t kRows = 1000000;
  std::set<uint32_t> deleted;
  for (uint32_t o = 7; o < kRows; o += 9973) deleted.insert(o);
  // The ends of the pieces when the fragment is read in two or in four.
  for (uint32_t mid : {250000u, 500000u, 750000u})
    for (uint32_t o = mid - 120; o < mid + 120; ++o) deleted.insert(o);
  const auto dir = testing::scratch_dir("scan-filter-pieces");
  {
    io::exec::testing::files::DatasetFiles files(dir, false, *table_schema());
    files.write({{0, wide_rows(0, kRows, 1000000, 100), deleted, 4096}});
    auto ds = files.open();
    struct Want {
      std::vector<int64_t> ids;
      std::vector<uint64_t> addresses;
      std::vector<std::string> texts;
    } all;
    for (int64_t i = 0; i < kRows; ++i) {
      if (i % 100 != 7 || deleted.count(uint32_t(i))) continue;
      all.ids.push_back(i);
      all.addresses.push_back(uint64_t(i));
      all.texts.push_back("t" + std::to_string(i));
    }
    struct Case {
      std::optional<std::pair<int64_t, int64_t>> limit_offset;
    };
    // No limit; a limit whose matches straddle offset 500,000; one from the
    // first match.
    for (const auto& c : std::vector<Case>{{std::nullopt}, {{{40, 4980}}}, {{{3, 0}}}}) {
      SCOPED_TRACE(c.limit_offset ? fmt::format("limit {} offset {}", c.limit_offset->first, c.limit_offset->second)
                                  : std::string("no limit"));
      auto s = scan(ds);
      s.set_with_row_id().with_row_address();
      ASSERT_TRUE(s.project_str_columns({"id", "vec", "text", "_rowid", "_rowaddr"}).has_value());
      s.set_sql_filter("category = 7");
      if (c.limit_offset) ASSERT_TRUE(s.set_limit_offset(c.limit_offset->first, c.limit_offset->second).has_value());
      auto b = collect(s);
      Want want = all;
      if (c.limit_offset) {
        auto cut = [&](auto& v) {
          const size_t from = std::min(v.size(), size_t(c.limit_offset->second));
          const size_t to = std::min(v.size(), from + size_t(c.limit_offset->first));
          v = std::vector<typename std::decay_t<decltype(v)>::value_type>(v.begin() + ptrdiff_t(from),
                                                                           v.begin() + ptrdiff_t(to));
        };
        cut(want.ids);
        cut(want.addresses);
        cut(want.texts);
      }
      EXPECT_EQ(ids_of(b), want.ids);
      EXPECT_EQ(u64_of(b, "_rowid"), want.addresses);
      EXPECT_EQ(u64_of(b, "_rowaddr"), want.addresses);
      EXPECT_EQ(texts_of(b), want.texts);
      std::vector<float> firsts;
      for (int64_t id : want.ids) firsts.push_back(float(id));
      EXPECT_EQ(firsts_of(b), firsts);
    }
  }
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(BothFormats, ScanFilterTakeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FirstFormat" : "SecondFormat"; });

}  // namespace
}  // namespace vexil::dataset::scanner
