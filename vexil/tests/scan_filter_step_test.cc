// A filter (and the plain columns kept above it) handed to the scan's
// fragment streams, which run it on each batch as they read it: the rows,
// their order and the errors are those of the filter run above the scan,
// and no batch holds more rows than the batch size.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <tuple>

#include "dataset_test_support.h"
#include "scan_files.h"
#include "scan_fixture.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/write/insert.h"

namespace vexil::dataset::scanner {
namespace {

namespace fs = std::filesystem;
namespace q = pv::query;
using namespace io::exec::testing::fixture;

// The dataset's own source, with its batch steps on or off, counting the
// fragment reads that were handed a step.
class SteppingSource final : public io::exec::DatasetSource {
 public:
  SteppingSource(const Dataset& ds, bool steps)
      : inner_(std::make_shared<const DatasetScanSource>(ds)), steps_(steps) {}

  const Schema& schema() const override { return inner_->schema(); }
  std::string data_dir() const override { return inner_->data_dir(); }
  io::exec::FragmentList fragments() const override { return inner_->fragments(); }
  bool runs_batch_steps() const override { return steps_; }
  pv::runtime::Task<Result<q::SendableRecordBatchStream>> read_fragment(
      Fragment fragment, io::exec::SchemaPtr projection, io::exec::FragmentReadOptions options) const override {
    if (options.step) ++*stepped_;
    return inner_->read_fragment(std::move(fragment), std::move(projection), std::move(options));
  }
  pv::runtime::Task<Result<cl::RecordBatch>> take_rows(std::vector<uint64_t> ids,
                                                       io::exec::SchemaPtr projection) const override {
    return inner_->take_rows(std::move(ids), std::move(projection));
  }
  pv::runtime::Task<Result<uint64_t>> count_live_rows(Fragment fragment) const override {
    return inner_->count_live_rows(std::move(fragment));
  }
  vexil_io::scheduler::ScanSchedulerPtr new_scan_scheduler(uint64_t io_buffer_size) const override {
    return inner_->new_scan_scheduler(io_buffer_size);
  }

  int stepped() const { return stepped_->load(); }

 private:
  std::shared_ptr<const DatasetScanSource> inner_;
  bool steps_;
  std::shared_ptr<std::atomic<int>> stepped_ = std::make_shared<std::atomic<int>>(0);
};

class ScanFilterStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::scratch_dir("scan-step");
    io::exec::testing::files::DatasetFiles files(dir_, false, *table_schema());
    std::vector<io::exec::testing::files::FragmentSpec> specs;
    for (uint64_t id = 0; id < 3; ++id) specs.push_back({id, fragment_rows(id), deleted_in(id), 6});
    files.write(specs);
    ds_.emplace(files.open());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A scanner over the dataset with steps on or off, batches of 3 rows.
  std::pair<Scanner, std::shared_ptr<const SteppingSource>> scanner(bool steps) const {
    auto source = std::make_shared<const SteppingSource>(*ds_, steps);
    Scanner s(source);
    s.batch_size(3);
    return {std::move(s), source};
  }

  fs::path dir_;
  std::optional<Dataset> ds_;
};

struct Batches {
  std::vector<cl::RecordBatch> batches;
  std::string error;
};

Batches run_scan(const Scanner& s) {
  auto out = run(s.try_into_batches());
  if (!out.has_value()) return {{}, out.error().display()};
  return {std::move(out).value(), ""};
}

TEST_F(ScanFilterStepTest, RowsOrderAndBatchesEqualTheFilterAboveTheScan) {
  struct Case {
    std::string filter;
    std::vector<std::string> columns;
    bool row_id = false;
    std::optional<std::pair<int64_t, int64_t>> limit_offset;
    std::function<bool(const Row&)> keep;
  };
  auto cat_below_2 = [](const Row& r) { return r.category && *r.category < 2; };
  const std::vector<Case> cases = {
      {"category < 2", {"id"}, false, std::nullopt, cat_below_2},
      {"category < 2", {"text", "id"}, false, std::nullopt, cat_below_2},
      {"category < 2", {"id", "category"}, true, std::nullopt, cat_below_2},
      // Null categories pass neither side of a comparison.
      {"category >= 2 OR id % 7 = 0",
       {"id", "text"},
       false,
       std::nullopt,
       [](const Row& r) { return (r.category && *r.category >= 2) || r.id % 7 == 0; }},
      {"id < 0", {"id"}, false, std::nullopt, [](const Row&) { return false; }},
      {"id >= 0", {"id"}, true, std::nullopt, [](const Row&) { return true; }},
      // Limit and offset above the filter count the filtered rows.
      {"category < 2", {"id"}, false, std::pair<int64_t, int64_t>{4, 3}, cat_below_2},
      {"category < 2", {"id", "text"}, true, std::pair<int64_t, int64_t>{50, 9}, cat_below_2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter + (c.limit_offset ? " with a limit" : ""));
    std::vector<Batches> roads;
    for (bool steps : {true, false}) {
      auto [s, source] = scanner(steps);
      ASSERT_TRUE(s.project_owned_columns(c.columns).has_value());
      s.set_sql_filter(c.filter);
      if (c.row_id) s.set_with_row_id();
      if (c.limit_offset) ASSERT_TRUE(s.set_limit_offset(c.limit_offset->first, c.limit_offset->second).has_value());
      roads.push_back(run_scan(s));
      ASSERT_EQ(roads.back().error, "");
      // Only the source that runs steps is handed them.
      if (steps)
        EXPECT_GT(source->stepped(), 0);
      else
        EXPECT_EQ(source->stepped(), 0);
    }
    const auto& stepped = roads[0].batches;
    const auto& plain = roads[1].batches;
    // The stepped scan reads larger batches and cuts what passes to the
    // batch size: the same rows in the same order, in batches of at most 3
    // (a later take of `text` gathers them again, to at least 3).
    auto flat = [](const std::vector<cl::RecordBatch>& batches) {
      std::vector<int64_t> ids;
      std::vector<std::string> texts;
      std::vector<uint64_t> rowids;
      for (const auto& b : batches) {
        for (auto id : ids_of(b)) ids.push_back(id);
        for (auto& t : texts_of(b)) texts.push_back(std::move(t));
        for (auto id : u64_of(b, "_rowid")) rowids.push_back(id);
      }
      return std::make_tuple(ids, texts, rowids);
    };
    EXPECT_EQ(flat(stepped), flat(plain));
    for (const auto& b : stepped) {
      if (!plain.empty()) EXPECT_EQ(b.schema()->to_string(), plain[0].schema()->to_string());
      EXPECT_GT(b.num_rows(), 0);
      if (std::find(c.columns.begin(), c.columns.end(), "text") == c.columns.end()) EXPECT_LE(b.num_rows(), 3);
    }
    // And both are the fixture's live rows that pass, in fragment order.
    std::vector<int64_t> want;
    std::vector<uint64_t> want_rowids;
    for (const auto& r : live_rows())
      if (c.keep(r)) {
        want.push_back(r.id);
        want_rowids.push_back(r.rowid);
      }
    if (c.limit_offset) {
      const size_t skip = std::min(want.size(), size_t(c.limit_offset->second));
      const size_t take = std::min(want.size() - skip, size_t(c.limit_offset->first));
      want = std::vector<int64_t>(want.begin() + ptrdiff_t(skip), want.begin() + ptrdiff_t(skip + take));
      want_rowids =
          std::vector<uint64_t>(want_rowids.begin() + ptrdiff_t(skip), want_rowids.begin() + ptrdiff_t(skip + take));
    }
    std::vector<int64_t> got;
    std::vector<uint64_t> got_rowids;
    for (const auto& b : stepped) {
      for (auto id : ids_of(b)) got.push_back(id);
      for (auto id : u64_of(b, "_rowid")) got_rowids.push_back(id);
    }
    EXPECT_EQ(got, want);
    if (c.row_id) EXPECT_EQ(got_rowids, want_rowids);
  }
}

TEST_F(ScanFilterStepTest, PredicateErrorsComeThroughTheStreamAsAboveTheScan) {
  // The text of the first rows does not cast to a number: evaluating the
  // predicate fails on the first batch.
  std::vector<std::string> errors;
  for (bool steps : {true, false}) {
    auto [s, source] = scanner(steps);
    ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
    s.set_sql_filter("CAST(text AS INT) > 3");
    auto stream = run(s.try_into_stream());
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    auto first = run(stream.value()->next());
    ASSERT_TRUE(first.has_value());
    ASSERT_FALSE(first->has_value());
    errors.push_back(first->error().display());
    EXPECT_EQ(source->stepped() > 0, steps);
  }
  EXPECT_NE(errors[0], "");
  EXPECT_EQ(errors[0], errors[1]);
}

// A fragment large enough for several stepped reads at once: the reads
// finish in any order, the batches come out in row order, every passing
// row once, with its own row id, and a limit stops at the right rows.
TEST(ScanFilterStepLargeFragmentTest, ReadsRunningTogetherKeepRowOrder) {
  const fs::path dir = testing::scratch_dir("scan-step-large");
  constexpr int64_t kRows = 300000;
  std::vector<int64_t> ids(kRows);
  for (int64_t i = 0; i < kRows; ++i) ids[size_t(i)] = i;
  auto schema = cl::Schema::make({cl::Field::make("id", cl::DataType::int64(), false)});
  auto batch = cl::RecordBatch::try_new(schema, {cl::Int64Array::from_values(std::move(ids))}).value();
  write::DatasetWriteParams p;
  p.max_file_rows = size_t(kRows);
  auto reader = std::make_unique<cl::VectorRecordBatchReader>(schema, std::vector<cl::RecordBatch>{batch});
  auto ds = run(write::write_dataset((dir / "ds.vexil").string(), p, std::move(reader)));
  ASSERT_TRUE(ds.has_value()) << ds.error().display();
  ASSERT_EQ(ds.value().fragments().size(), 1u);

  struct Case {
    std::optional<int64_t> limit;
    std::vector<int64_t> want;
  };
  std::vector<int64_t> passing;
  for (int64_t i = 0; i < kRows; ++i)
    if (i % 1000 < 3) passing.push_back(i);
  const std::vector<Case> cases = {{std::nullopt, passing},
                                   {int64_t(500), std::vector<int64_t>(passing.begin(), passing.begin() + 500)}};
  for (const auto& c : cases) {
    auto s = scan(ds.value());
    ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
    s.set_sql_filter("id % 1000 < 3");
    s.set_with_row_id();
    if (c.limit) ASSERT_TRUE(s.set_limit_offset(c.limit, std::nullopt).has_value());
    auto out = run(s.try_into_batches());
    ASSERT_TRUE(out.has_value()) << out.error().display();
    std::vector<int64_t> got;
    for (const auto& b : out.value()) {
      auto id = std::dynamic_pointer_cast<const cl::Int64Array>(b.column_by_name("id"));
      auto rowid = std::dynamic_pointer_cast<const cl::UInt64Array>(b.column_by_name("_rowid"));
      ASSERT_TRUE(id && rowid);
      for (int64_t i = 0; i < b.num_rows(); ++i) {
        got.push_back(id->value(i));
        EXPECT_EQ(rowid->value(i), uint64_t(id->value(i)));
      }
    }
    EXPECT_EQ(got, c.want) << (c.limit ? "with a limit" : "without a limit");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vexil::dataset::scanner
