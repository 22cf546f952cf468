// Scans of datasets written to a local directory: data files of both
// formats, deletion files, a published manifest, opened by the builder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <filesystem>
#include <mutex>
#include <random>

#include "dataset_test_support.h"
#include "pv/objectstore/memory.h"
#include "pv/tracing/tracing.h"
#include "scan_files.h"
#include "scan_fixture.h"
#include "vexil/dataset/builder.h"
#include "vexil/dataset/count.h"
#include "vexil/dataset/query_table.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/write/insert.h"
#include "vexil/io/exec/rowids.h"
#include "vexil_query/exec.h"
#include "vexil_table/io/commit/rename.h"

namespace vexil::dataset::scanner {
namespace {

namespace fs = std::filesystem;
using namespace io::exec::testing::fixture;
using pv::runtime::block_on;

class ScanDatasetTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { dir_ = testing::scratch_dir("scan"); }
  void TearDown() override { fs::remove_all(dir_); }

  bool legacy() const { return GetParam(); }

  // Three fragments of ten rows; first-format files hold two batches each
  // (six rows, then four), so reads cross a batch boundary.
  Dataset write_dataset() {
    io::exec::testing::files::DatasetFiles files(dir_, legacy(), *table_schema());
    std::vector<io::exec::testing::files::FragmentSpec> specs;
    for (uint64_t id = 0; id < 3; ++id) specs.push_back({id, fragment_rows(id, !legacy()), deleted_in(id), 6});
    files.write(specs);
    return files.open();
  }

  fs::path dir_;
};

TEST_P(ScanDatasetTest, ScansBackEqualWithRowColumnsAndDeletions) {
  auto ds = write_dataset();
  auto s = scan(ds);
  s.set_with_row_id().with_row_address();
  s.batch_size(4);
  auto b = collect(s);
  std::vector<int64_t> ids;
  std::vector<uint64_t> rowids;
  for (const auto& r : live_rows()) {
    ids.push_back(r.id);
    rowids.push_back(r.rowid);
  }
  EXPECT_EQ(ids_of(b), ids);
  EXPECT_EQ(u64_of(b, "_rowid"), rowids);
  EXPECT_EQ(u64_of(b, "_rowaddr"), rowids);
  auto text = std::dynamic_pointer_cast<const cl::StringArray>(b.column_by_name("text"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->value(0), "t0");
  EXPECT_EQ(text->value(int64_t(ids.size()) - 1), "t209");
  EXPECT_EQ(block_on(s.count_rows()).value(), ids.size());
  // An empty filter text is a filter the planner refuses, not "every row":
  // the parser's error, as the filter parser gives it.
  auto empty_filter = block_on(count_rows(std::make_shared<const Dataset>(ds), std::string("")));
  ASSERT_FALSE(empty_filter.has_value());
  EXPECT_EQ(empty_filter.error().kind(), vexil_core::ErrorKind::IO);
  EXPECT_NE(empty_filter.error().display().find("sql parser error"), std::string::npos);
}

// A batch size of zero is a plain setting: a read whose readers cut batches
// by it refuses it when it starts, with their error; any other read gives
// the rows of the default size. None loops or loses a row.
TEST_P(ScanDatasetTest, ZeroBatchSizeIsRefusedByTheReadOrIgnored) {
  auto ds = write_dataset();
  for (const char* filter : {"", "id > 3"}) {
    SCOPED_TRACE(filter);
    auto s = scan(ds);
    if (*filter) s.set_sql_filter(filter);
    const auto want = ids_of(collect(s));
    s.batch_size(0);
    auto b = block_on(s.try_into_batches());
    if (!b.has_value()) {
      EXPECT_NE(b.error().display().find("batch size must be at least 1"), std::string::npos) << b.error().display();
      continue;
    }
    std::vector<int64_t> got;
    for (const auto& x : b.value()) {
      const auto more = ids_of(x);
      got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, want);
  }
}

TEST_P(ScanDatasetTest, RangeSkipsDeletedRows) {
  auto ds = write_dataset();
  auto s = scan(ds);
  ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
  ASSERT_TRUE(s.set_limit_offset(4, 5).has_value());
  // Skipping 5 live rows past the deleted row 2 starts at row 6; the four
  // rows then cross into the second fragment.
  EXPECT_EQ(ids_of(collect(s)), (std::vector<int64_t>{6, 7, 8, 9}));
  ASSERT_TRUE(s.set_limit_offset(3, 8).has_value());
  EXPECT_EQ(ids_of(collect(s)), (std::vector<int64_t>{9, 100, 101}));

  // With no fragment to scan the range is still worked out over the whole
  // version; a dataset stored in the first format keeps its limit node all
  // the same.
  auto none = scan(ds);
  none.set_fragments({});
  ASSERT_TRUE(none.project_str_columns({"id"}).has_value());
  ASSERT_TRUE(none.set_limit_offset(3, std::nullopt).has_value());
  auto text = block_on(none.explain_plan(false));
  ASSERT_TRUE(text.has_value()) << text.error().display();
  EXPECT_EQ(text.value().find("GlobalLimitExec") != std::string::npos, legacy()) << text.value();
  EXPECT_EQ(collect(none).num_rows(), 0);
}

TEST_P(ScanDatasetTest, FilterOrderingAndFragments) {
  auto ds = write_dataset();
  auto s = scan(ds);
  ASSERT_TRUE(s.project_str_columns({"text", "id"}).has_value());
  s.set_sql_filter("category = 1 AND id > 5");
  ASSERT_TRUE(s.set_ordering(std::vector{OrderingColumn::desc_nulls_last("id")}).has_value());
  std::vector<int64_t> want;
  for (const auto& r : live_rows(!legacy()))
    if (r.category == 1 && r.id > 5) want.push_back(r.id);
  std::reverse(want.begin(), want.end());
  EXPECT_EQ(ids_of(collect(s)), want);

  auto only = scan(ds);
  only.set_fragments({ds.fragments()[2], ds.fragments()[0]});
  ASSERT_TRUE(only.project_str_columns({"id"}).has_value());
  only.set_sql_filter("id % 3 = 0");
  EXPECT_EQ(ids_of(collect(only)), (std::vector<int64_t>{201, 204, 207, 0, 3, 6, 9}));

  // A scanner of one fragment reads that fragment's live rows only.
  auto one = new_fragment_scanner(ds, ds.fragments()[1]);
  ASSERT_TRUE(one.project_str_columns({"id"}).has_value());
  std::vector<int64_t> want_one;
  for (const auto& r : live_rows(!legacy()))
    if (r.id >= 100 && r.id < 200) want_one.push_back(r.id);
  ASSERT_FALSE(want_one.empty());
  EXPECT_EQ(ids_of(collect(one)), want_one);
  EXPECT_EQ(ids_of(collect(new_scanner(ds))).size(), live_rows(!legacy()).size());
}

// The columns a filter may name depend on the scanner's settings; scanners
// of one version with different settings plan against their own columns,
// whichever plans first.
TEST_P(ScanDatasetTest, FiltersNameTheColumnsTheirScannerAdds) {
  auto ds = write_dataset();
  auto addressed = [&](bool statistics) {
    auto s = scan(ds);
    s.with_row_address();
    s.use_statistics(statistics);
    EXPECT_TRUE(s.project_str_columns({"id"}).has_value());
    s.set_sql_filter("_rowaddr < 3");
    return s;
  };
  auto plain_refused = [&] {
    auto s = scan(ds);
    EXPECT_TRUE(s.project_str_columns({"id"}).has_value());
    s.set_sql_filter("_rowaddr < 3");
    auto batches = run(s.try_into_batches());
    ASSERT_FALSE(batches.has_value());
    EXPECT_NE(batches.error().display().find("_rowaddr"), std::string::npos) << batches.error().display();
  };
  plain_refused();
  // Row 2 of the first fragment is deleted.
  EXPECT_EQ(ids_of(collect(addressed(false))), (std::vector<int64_t>{0, 1}));
  // First-format files are filtered by their statistics scan, which reads
  // dataset columns only: a filter on the row columns is its refusal.
  auto by_statistics = run(addressed(true).try_into_batches());
  if (legacy()) {
    ASSERT_FALSE(by_statistics.has_value());
    EXPECT_NE(by_statistics.error().display().find("references columns [\"_rowaddr\"]"), std::string::npos)
        << by_statistics.error().display();
  } else {
    ASSERT_TRUE(by_statistics.has_value()) << by_statistics.error().display();
    EXPECT_EQ(ids_of(collect(addressed(true))), (std::vector<int64_t>{0, 1}));
  }
  plain_refused();
}

TEST_P(ScanDatasetTest, PlanAndExecuteUnderSpillingOptions) {
  auto ds = write_dataset();
  auto s = scan(ds);
  s.set_with_row_id();
  ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
  // An ordering gives up the scan's fragment order: ties break by id.
  ASSERT_TRUE(
      s.set_ordering(std::vector{OrderingColumn::asc_nulls_first("category"), OrderingColumn::asc_nulls_first("id")})
          .has_value());
  vexil_query::exec::ExecutionOptions options;
  options.use_spilling = true;
  auto stream = block_on(plan_and_execute(s, options));
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  auto batches = block_on(pv::query::collect(std::move(stream).value())).value();
  auto b = cl::concat_batches(batches[0].schema(), batches).value();
  // Nulls first, then ascending categories; ids ascend in storage order.
  std::vector<Row> want = live_rows(!legacy());
  std::stable_sort(want.begin(), want.end(), [](const Row& a, const Row& b) {
    if (!a.category || !b.category) return !a.category && b.category;
    return *a.category < *b.category;
  });
  std::vector<int64_t> ids;
  for (const auto& r : want) ids.push_back(r.id);
  EXPECT_EQ(ids_of(b), ids);
}

TEST_P(ScanDatasetTest, FlatSearchSkipsDeletedRowsAndNullVectors) {
  auto ds = write_dataset();
  auto s = scan(ds);
  ASSERT_TRUE(s.project_str_columns({"id", "text"}).has_value());
  ASSERT_TRUE(s.set_nearest("vec", cl::Float32Array::from_values({0.1f, 0.2f}), 100).has_value());
  auto b = collect(s);
  auto ids = ids_of(b);
  // Every live row with a vector, nearest first.
  size_t want = 0;
  for (const auto& r : live_rows()) want += legacy() || r.id % 7 != 3;
  EXPECT_EQ(ids.size(), want);
  auto d = std::dynamic_pointer_cast<const cl::Float32Array>(b.column_by_name("_distance"));
  ASSERT_TRUE(d);
  for (int64_t i = 1; i < d->len(); ++i) EXPECT_LE(d->value(i - 1), d->value(i));
  for (int64_t id : ids) EXPECT_TRUE(id != 2 && id != 200 && id != 205 && (legacy() || id % 7 != 3)) << id;
  auto text = std::dynamic_pointer_cast<const cl::StringArray>(b.column_by_name("text"));
  ASSERT_TRUE(text);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(text->value(int64_t(i)), "t" + std::to_string(ids[i]));
}

TEST_P(ScanDatasetTest, QueryEngineTables) {
  namespace df = vexil::query::dataframe;
  namespace q = pv::query;
  auto ds = write_dataset();
  auto frame = vexil::query::dataframe::read_dataset(q::SessionContext(), ds, true, true).value();
  auto rows = block_on(frame.collect());
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  auto all = cl::concat_batches(rows.value()[0].schema(), rows.value()).value();
  std::vector<std::string> names;
  for (const auto& f : all.schema()->fields()) names.push_back(f->name());
  EXPECT_EQ(names, (std::vector<std::string>{"id", "category", "vec", "text", "_rowid", "_rowaddr"}));
  EXPECT_EQ(all.num_rows(), int64_t(live_rows().size()));

  // Positions in another order, the row-id position as a flag, three
  // filters joined by AND, a limit.
  auto made = df::dataset_table_new(std::make_shared<const DatasetScanSource>(ds), true, false);
  ASSERT_TRUE(made.has_value()) << made.error().display();
  const df::DatasetTable& table = *made.value();
  EXPECT_EQ(table.row_id_index(), std::optional<size_t>(4));
  EXPECT_EQ(table.row_addr_index(), std::nullopt);
  std::vector<q::ExprRef> filters{
      q::binary(q::col("id"), q::Operator::Gt, q::lit(cl::ScalarValue::int64(3))),
      q::binary(q::col("id"), q::Operator::Lt, q::lit(cl::ScalarValue::int64(200))),
      q::binary(q::binary(q::col("id"), q::Operator::Modulo, q::lit(cl::ScalarValue::int64(2))), q::Operator::Eq,
                q::lit(cl::ScalarValue::int64(0)))};
  // Every filter is answered as applied in full by the scan.
  EXPECT_EQ(df::dataset_table_filter_pushdown(table, filters),
            std::vector<df::FilterPushdown>(filters.size(), df::FilterPushdown::Exact));
  auto plan = block_on(df::dataset_table_scan(table, std::vector<size_t>{3, 4, 0}, filters, 4));
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  auto text = q::display_plan(*plan.value());
  // First-format files take the filter into the scan, with their statistics.
  EXPECT_NE(text.find(legacy() ? "predicate=id > Int64(3) AND id < Int64(200) AND id % Int64(2) = Int64(0)"
                               : "FilterExec: id@0 > 3 AND id@0 < 200 AND id@0 % 2 = 0"),
            std::string::npos)
      << text;
  auto stream = vexil_query::exec::run_plan_stream(plan.value()).value();
  auto got = block_on(q::collect(std::move(stream))).value();
  auto b = cl::concat_batches(plan.value()->schema(), got).value();
  EXPECT_EQ(b.schema()->field(0).name(), "text");
  EXPECT_EQ(b.schema()->field(2).name(), "_rowid");
  EXPECT_EQ(ids_of(b), (std::vector<int64_t>{4, 6, 8, 100}));

  // A limit past the signed range is refused as the scanner refuses it.
  auto too_far = block_on(df::dataset_table_scan(table, std::nullopt, {}, uint64_t(INT64_MAX) + 1));
  ASSERT_FALSE(too_far.has_value());
  EXPECT_NE(too_far.error().display().find("Limit must be non-negative"), std::string::npos)
      << too_far.error().display();

  // The stream's source keeps the stream's schema and hands the stream out
  // once.
  {
    auto stream = q::memory_stream(all.schema(), {all});
    auto source = df::single_use_source_new(std::move(stream));
    EXPECT_EQ(source->schema()->to_string(), all.schema()->to_string());
    auto first = df::single_use_source_execute(*source);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    auto read = block_on(q::collect(std::move(first).value()));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(cl::concat_batches(all.schema(), read.value()).value().num_rows(), all.num_rows());
    auto second = df::single_use_source_execute(*source);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), "Attempt to consume a one shot dataframe multiple times");
    EXPECT_EQ(source->schema()->to_string(), all.schema()->to_string());
  }

  // A stream table collects once, then refuses.
  auto batches = block_on(scan(ds).try_into_batches()).value();
  auto once =
      vexil::query::dataframe::read_stream_once(q::SessionContext(), q::memory_stream(batches[0].schema(), batches))
          .value();
  auto first = block_on(once.collect());
  ASSERT_TRUE(first.has_value());
  auto second = block_on(once.collect());
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().display().find("Attempt to consume a one shot dataframe multiple times"), std::string::npos)
      << second.error().display();

  // The stream goes to the first plan executed, not the first one made.
  auto again =
      vexil::query::dataframe::read_stream_once(q::SessionContext(), q::memory_stream(batches[0].schema(), batches))
          .value();
  auto made_first = again.create_physical_plan();
  auto made_second = again.create_physical_plan();
  ASSERT_TRUE(made_first.has_value()) << made_first.error().display();
  ASSERT_TRUE(made_second.has_value()) << made_second.error().display();
  EXPECT_EQ(made_first.value()->schema()->fields().size(), batches[0].schema()->fields().size());
  auto read = block_on(q::collect(vexil_query::exec::run_plan_stream(made_second.value()).value()));
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(cl::concat_batches(batches[0].schema(), read.value()).value().num_rows(),
            cl::concat_batches(batches[0].schema(), batches).value().num_rows());
  auto late = block_on(q::collect(vexil_query::exec::run_plan_stream(made_first.value()).value()));
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(late.error().display().find("Attempt to consume a one shot dataframe multiple times"), std::string::npos)
      << late.error().display();
}

// A table read for its row columns alone, or for no column (a count), gives
// those columns and no other: the query engine takes the plan's columns for
// the ones it listed.
TEST_P(ScanDatasetTest, QueryEngineTableReadsOnlyTheListedRowColumns) {
  namespace df = vexil::query::dataframe;
  namespace q = pv::query;
  auto ds = write_dataset();
  auto made = df::dataset_table_new(std::make_shared<const DatasetScanSource>(ds), true, true);
  ASSERT_TRUE(made.has_value()) << made.error().display();
  const df::DatasetTable& table = *made.value();
  const size_t rowid = *table.row_id_index();
  const size_t rowaddr = *table.row_addr_index();
  struct Case {
    const char* name;
    std::vector<size_t> projection;
    std::vector<std::string> columns;
  };
  const std::vector<Case> cases{
      {"row ids", {rowid}, {"_rowid"}},
      {"row addresses", {rowaddr}, {"_rowaddr"}},
      {"both, in the table's order", {rowid, rowaddr}, {"_rowid", "_rowaddr"}},
      {"no column", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool with_task : {false, true}) {
      auto plan = with_task ? block_on(df::dataset_table_scan(table, c.projection, {}, std::nullopt))
                            : table.scan(q::SessionContext(), c.projection);
      ASSERT_TRUE(plan.has_value()) << plan.error().display();
      std::vector<std::string> names;
      for (const auto& f : plan.value()->schema()->fields()) names.push_back(f->name());
      EXPECT_EQ(names, c.columns);
      auto got = block_on(q::collect(vexil_query::exec::run_plan_stream(plan.value()).value()));
      ASSERT_TRUE(got.has_value()) << got.error().display();
      int64_t rows = 0;
      for (const auto& b : got.value()) rows += b.num_rows();
      EXPECT_EQ(rows, int64_t(live_rows().size()));
    }
  }
}

// The dataset's own source, recording the read queue each fragment read
// is given and how many queues are made.
class QueueRecordingSource final : public io::exec::DatasetSource {
 public:
  explicit QueueRecordingSource(const Dataset& ds) : inner_(std::make_shared<const DatasetScanSource>(ds)) {}
  const Schema& schema() const override { return inner_->schema(); }
  std::string data_dir() const override { return inner_->data_dir(); }
  io::exec::FragmentList fragments() const override { return inner_->fragments(); }
  pv::runtime::Task<Result<pv::query::SendableRecordBatchStream>> read_fragment(
      Fragment fragment, io::exec::SchemaPtr projection, io::exec::FragmentReadOptions options) const override {
    {
      std::lock_guard lock(mu_);
      given_.emplace_back(options.priority, options.scheduler);
    }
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
    ++made_;
    return inner_->new_scan_scheduler(io_buffer_size);
  }
  std::vector<std::pair<uint32_t, vexil_io::scheduler::ScanSchedulerPtr>> take_given() const {
    std::lock_guard lock(mu_);
    return std::exchange(given_, {});
  }
  mutable std::atomic<int> made_{0};

 private:
  std::shared_ptr<const DatasetScanSource> inner_;
  mutable std::mutex mu_;
  mutable std::vector<std::pair<uint32_t, vexil_io::scheduler::ScanSchedulerPtr>> given_;
};

// Every batch a fragment read gives is handed on in its place, one whose
// rows are all deleted as a batch of no rows; order given up, the same
// batches come in some order.
TEST_P(ScanDatasetTest, ABatchWhoseRowsAreAllDeletedIsHandedOnEmpty) {
  namespace q = pv::query;
  io::exec::testing::files::DatasetFiles files(dir_, legacy(), *table_schema());
  files.write({{0, fragment_rows(0, !legacy()), {6, 7, 8, 9}, 6}, {1, fragment_rows(1, !legacy()), {}, 6}});
  auto ds = files.open();
  auto source = std::make_shared<const DatasetScanSource>(ds);
  auto projection = std::make_shared<const Schema>(
      vexil_core::datatypes::schema::schema_project_strings(source->schema(), {"id"}, false).value());
  for (bool ordered : {true, false}) {
    SCOPED_TRACE(ordered ? "ordered" : "unordered");
    io::exec::scan::VexilScanConfig config;
    config.batch_size = 6;
    config.ordered_output = ordered;
    auto node = io::exec::scan::new_scan_exec(source, source->fragments(), std::nullopt, projection, config);
    auto stream = node->execute(0, q::TaskContext::from_session(q::SessionContext()));
    ASSERT_TRUE(stream.has_value()) << stream.error().display();
    std::vector<int64_t> rows;
    std::vector<int64_t> ids;
    while (auto item = block_on(stream.value()->next())) {
      ASSERT_TRUE(item->has_value()) << item->error().display();
      rows.push_back(item->value().num_rows());
      for (auto id : ids_of(item->value())) ids.push_back(id);
    }
    if (!ordered) {
      std::sort(rows.begin(), rows.end());
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(rows, (std::vector<int64_t>{0, 4, 6, 6}));
    } else {
      EXPECT_EQ(rows, (std::vector<int64_t>{6, 0, 6, 4}));
    }
    EXPECT_EQ(ids, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109}));
  }
}

TEST_P(ScanDatasetTest, SecondFormatFragmentsOfOneExecutionShareOneReadQueue) {
  auto ds = write_dataset();
  auto source = std::make_shared<QueueRecordingSource>(ds);
  Scanner s(source);
  ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
  for (int execution = 0; execution < 2; ++execution) {
    EXPECT_EQ(ids_of(collect(s)).size(), live_rows().size());
    auto given = source->take_given();
    // collect() plans twice and runs once: the reads are those of one run.
    // Fragments opened ahead open side by side, in any order: each has its
    // place in the scan as its priority.
    ASSERT_EQ(given.size(), 3u);
    std::sort(given.begin(), given.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (uint32_t i = 0; i < given.size(); ++i) {
      EXPECT_EQ(given[i].first, i);
      if (legacy()) {
        EXPECT_FALSE(given[i].second);
      } else {
        ASSERT_TRUE(given[i].second);
        EXPECT_EQ(given[i].second, given[0].second);
      }
    }
  }
  // A queue per execution, none for first-format files.
  EXPECT_EQ(source->made_.load(), legacy() ? 0 : 2);
}

// The environment's fragment read-ahead, read once per process, is the
// scan's default for current-format files whether the scan is planned by a
// scanner or made directly; first-format files keep their own default of
// four. The setting is read once, so the scans run in a process of their
// own that sets it first.
TEST_P(ScanDatasetTest, EnvironmentFragmentReadaheadIsTheDefaultOfCurrentFormatScans) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string want = legacy() ? "Scanning v1 dataset with frag_readahead=4 "
                                    : "we will read 3 fragments at once while scanning v2 dataset";
  EXPECT_EXIT(
      {
        ::setenv("VEXIL_DEFAULT_FRAGMENT_READAHEAD", "3", 1);
        auto ds = write_dataset();
        auto src = std::make_shared<const DatasetScanSource>(ds);
        int failures = 0;
        // Each way of scanning must read every live row and log the default.
        auto check = [&](const char* how, const std::function<size_t()>& run) {
          pv::tracing::ScopedCapture capture(pv::tracing::Level::debug);
          const size_t rows = run();
          if (rows != live_rows().size() ||
              !capture->contains("vexil::io::exec::scan", pv::tracing::Level::debug, want)) {
            std::fprintf(stderr, "%s: %zu rows, no log \"%s\"\n", how, rows, want.c_str());
            ++failures;
          }
        };
        check("node", [&] {
          auto read = std::make_shared<const vexil_core::datatypes::Schema>(src->schema());
          auto node = io::exec::scan::new_scan_exec(src, src->fragments(), std::nullopt, read, {});
          auto stream = node->execute(0, pv::query::TaskContext::from_session(pv::query::SessionContext()));
          if (!stream.has_value()) return size_t(0);
          auto batches = block_on(pv::query::collect(std::move(stream).value()));
          size_t n = 0;
          if (batches.has_value())
            for (const auto& b : batches.value()) n += size_t(b.num_rows());
          return n;
        });
        check("scanner", [&] {
          Scanner s(src);
          return ids_of(collect(s)).size();
        });
        // The process ends here, before the fixture's TearDown.
        fs::remove_all(dir_);
        std::exit(failures);
      },
      ::testing::ExitedWithCode(0), "");
}

// A VEXIL_IO_THREADS that does not read as a number is a configuration
// error: a current-format scan, which sizes its reads by it, fails with it
// although local files are read in place, beside the I/O queue; no count is
// guessed instead. (First-format scans do not ask for it.)
TEST_P(ScanDatasetTest, AnIoThreadCountThatIsNoNumberFailsTheScan) {
  if (legacy()) GTEST_SKIP() << "first-format scans do not size their reads by the I/O thread count";
  auto ds = write_dataset();
  const char* before = std::getenv("VEXIL_IO_THREADS");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("VEXIL_IO_THREADS", "eight", 1);
  auto s = scan(ds);
  auto batches = run(s.try_into_batches());
  if (saved) {
    ::setenv("VEXIL_IO_THREADS", saved->c_str(), 1);
  } else {
    ::unsetenv("VEXIL_IO_THREADS");
  }
  ASSERT_FALSE(batches.has_value()) << "the scan read " << batches.value().size() << " batches";
  EXPECT_NE(batches.error().display().find("VEXIL_IO_THREADS must be a number"), std::string::npos)
      << batches.error().display();
  // With the variable gone the same dataset scans as before.
  EXPECT_EQ(ids_of(collect(scan(ds))).size(), live_rows().size());
}

// The scan's debug record names the read-ahead its configuration sets, or
// the default of the file format: four fragments for first-format files,
// twice the store's parallelism for current-format ones. The narrower bound
// a limited read puts beside the configuration is not what it reports.
TEST_P(ScanDatasetTest, TheReadaheadRecordNamesTheConfiguredReadahead) {
  auto ds = write_dataset();
  auto src = std::make_shared<const DatasetScanSource>(ds);
  auto read = std::make_shared<const vexil_core::datatypes::Schema>(src->schema());
  // The environment's default stands before the store's parallelism.
  const std::string fragments_at_once =
      std::to_string(io::exec::scan::default_fragment_readahead().value_or(2 * src->io_parallelism()));
  struct Case {
    const char* name;
    std::optional<size_t> set;
    bool ordered;
    std::string want;
  };
  const std::string v2 = "we will read ";
  const std::vector<Case> cases = {
      {"unset, ordered", std::nullopt, true,
       legacy() ? "frag_readahead=4 and batch_readahead=16" : v2 + fragments_at_once + " fragments at once"},
      {"unset, unordered", std::nullopt, false,
       legacy() ? "frag_readahead=4 and batch_readahead=16" : v2 + fragments_at_once + " fragments at once"},
      {"set", size_t(2), true, legacy() ? "frag_readahead=2 and batch_readahead=16" : v2 + "2 fragments at once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    io::exec::scan::VexilScanConfig config;
    config.fragment_readahead = c.set;
    config.ordered_output = c.ordered;
    // What a limit of a few rows puts beside the configuration.
    config.limit_fragment_readahead = 1;
    auto node = io::exec::scan::new_scan_exec(src, src->fragments(), std::nullopt, read, config);
    pv::tracing::ScopedCapture capture(pv::tracing::Level::debug);
    auto stream = node->execute(0, pv::query::TaskContext::from_session(pv::query::SessionContext()));
    ASSERT_TRUE(stream.has_value());
    auto batches = block_on(pv::query::collect(std::move(stream).value()));
    ASSERT_TRUE(batches.has_value());
    size_t rows = 0;
    for (const auto& b : batches.value()) rows += size_t(b.num_rows());
    EXPECT_EQ(rows, live_rows().size());
    EXPECT_TRUE(capture->contains("vexil::io::exec::scan", pv::tracing::Level::debug, c.want)) << c.want;
  }
}

// A take of many scattered rows of one fragment is read in pieces at the
// same time; the rows still come in the order of the ids, repeats
// included, across fragments.
TEST_P(ScanDatasetTest, LargeTakesKeepTheOrderOfTheIds) {
  auto big = [](int64_t base) {
    std::vector<int64_t> ids;
    std::vector<int32_t> cats;
    std::vector<float> flat;
    std::vector<std::string> texts;
    for (int64_t i = 0; i < 5000; ++i) {
      ids.push_back(base + i);
      cats.push_back(int32_t(i % 4));
      flat.push_back(float(i));
      flat.push_back(-float(i));
      texts.push_back("t" + std::to_string(base + i));
    }
    auto item = cl::Field::make("item", cl::DataType::float32(), true);
    auto vec = cl::FixedSizeListArray::try_new(item, 2, cl::Float32Array::from_values(flat), std::nullopt).value();
    return cl::RecordBatch::try_new(table_schema(),
                                    {cl::Int64Array::from_values(ids), cl::Int32Array::from_values(cats), vec,
                                     cl::StringArray::from_values(texts)})
        .value();
  };
  io::exec::testing::files::DatasetFiles files(dir_, legacy(), *table_schema());
  files.write({{0, big(0), {5}, 64}, {1, big(10000), {}, 64}});
  auto ds = files.open();
  std::mt19937 rng(5);
  std::vector<uint64_t> ids;
  std::vector<std::string> want;
  // Enough distinct rows per fragment to be read in several pieces.
  for (int i = 0; i < 12000; ++i) {
    uint64_t frag = rng() % 2;
    uint64_t offset = rng() % 5000;
    if (frag == 0 && offset == 5) continue;
    ids.push_back((frag << 32) | offset);
    want.push_back("t" + std::to_string(frag * 10000 + offset));
  }
  auto source = std::make_shared<const DatasetScanSource>(ds);
  auto projection = std::make_shared<const vexil_core::datatypes::Schema>(
      vexil_core::datatypes::schema::schema_project_strings(source->schema(), {"text", "vec"}, false).value());
  auto rows = block_on(source->take_rows(ids, projection));
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  auto text = std::dynamic_pointer_cast<const cl::StringArray>(rows.value().column_by_name("text"));
  ASSERT_TRUE(text);
  std::vector<std::string> got;
  for (int64_t i = 0; i < text->len(); ++i) got.emplace_back(text->value(i));
  EXPECT_EQ(got, want);
  auto vec = std::dynamic_pointer_cast<const cl::FixedSizeListArray>(rows.value().column_by_name("vec"));
  ASSERT_TRUE(vec);
  auto values = std::dynamic_pointer_cast<const cl::Float32Array>(vec->values());
  for (size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(values->value(int64_t(vec->offset() + int64_t(i)) * 2), float(ids[i] & 0xffffffffu)) << i;
}

// Each fragment reads under the projection's columns as the scan made them,
// row columns asked or not: the fragment adds the row columns itself, after
// the projection's.
TEST_P(ScanDatasetTest, FragmentsReadUnderTheProjectionsColumnsWithRowColumnsOrNot) {
  auto ds = write_dataset();
  auto source = std::make_shared<const DatasetScanSource>(ds);
  auto projection = std::make_shared<const Schema>(
      vexil_core::datatypes::schema::schema_project_strings(source->schema(), {"id", "text"}, true).value());
  struct Case {
    bool row_id, row_address;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {false, false, {"id", "text"}},
      {true, false, {"id", "text", "_rowid"}},
      {false, true, {"id", "text", "_rowaddr"}},
      {true, true, {"id", "text", "_rowid", "_rowaddr"}},
  };
  std::vector<int64_t> live_ids;
  std::vector<uint64_t> live_rowids;
  for (const auto& r : live_rows(!legacy())) {
    live_ids.push_back(r.id);
    live_rowids.push_back(r.rowid);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    io::exec::scan::VexilScanConfig config;
    config.with_row_id = c.row_id;
    config.with_row_address = c.row_address;
    config.batch_size = 4;
    auto node = io::exec::scan::new_scan_exec(source, source->fragments(), std::nullopt, projection, config);
    auto stream = node->execute(0, nullptr);
    ASSERT_TRUE(stream.has_value()) << stream.error().message();
    auto batches = block_on(pv::query::collect(std::move(stream).value()));
    ASSERT_TRUE(batches.has_value()) << batches.error().message();
    ASSERT_FALSE(batches.value().empty());
    std::vector<int64_t> ids;
    std::vector<uint64_t> row_ids, row_addresses;
    for (const auto& b : batches.value()) {
      std::vector<std::string> names;
      for (const auto& f : b.schema()->fields()) names.push_back(f->name());
      ASSERT_EQ(names, c.names);
      for (auto id : ids_of(b)) ids.push_back(id);
      for (auto id : u64_of(b, "_rowid")) row_ids.push_back(id);
      for (auto a : u64_of(b, "_rowaddr")) row_addresses.push_back(a);
    }
    EXPECT_EQ(ids, live_ids);
    // Without stable row ids a row's id is its address.
    EXPECT_EQ(row_ids, c.row_id ? live_rowids : std::vector<uint64_t>{});
    EXPECT_EQ(row_addresses, c.row_address ? live_rowids : std::vector<uint64_t>{});
  }
}

// The scan's reads are work of whoever started the scan: the spans they
// open while the stream is read, on whatever thread, sit under the span
// that was current when the node was executed.
TEST_P(ScanDatasetTest, ReadsRunInsideTheSpanCurrentWhenTheScanStarted) {
  struct Spans final : pv::tracing::Subscriber {
    void on_event(const pv::tracing::Event&) override {}
    void on_span_new(const pv::tracing::SpanData& s) override {
      bool inside = false;
      for (const pv::tracing::SpanData* p = s.parent.data(); p; p = p->parent.data())
        inside = inside || (p->target == "scan_test" && p->name == "caller");
      if (inside) ++under_caller;
    }
    std::atomic<int> under_caller{0};
  };
  auto ds = write_dataset();
  auto source = std::make_shared<const DatasetScanSource>(ds);
  auto projection = std::make_shared<const Schema>(
      vexil_core::datatypes::schema::schema_project_strings(source->schema(), {"id", "text"}, true).value());
  auto spans = std::make_shared<Spans>();
  pv::tracing::ScopedCapture debug(pv::tracing::Level::debug);
  pv::tracing::ScopedSubscriber watching(spans);
  auto node = io::exec::scan::new_scan_exec(source, source->fragments(), std::nullopt, projection, {});
  auto caller = pv::tracing::Span::make(pv::tracing::Level::debug, "scan_test", "caller");
  pv::query::SendableRecordBatchStream stream;
  {
    const auto entered = caller.enter();
    auto started = node->execute(0, nullptr);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    stream = std::move(started).value();
  }
  const int at_start = spans->under_caller.load();
  auto batches = block_on(pv::query::collect(std::move(stream)));
  ASSERT_TRUE(batches.has_value()) << batches.error().message();
  size_t rows = 0;
  for (const auto& b : batches.value()) rows += size_t(b.num_rows());
  EXPECT_EQ(rows, live_rows(!legacy()).size());
  EXPECT_GT(spans->under_caller.load(), at_start);
}

// Nodes over a dataset show it in its own debug form, not as its path.
TEST_P(ScanDatasetTest, NodesShowTheirDatasetInItsOwnDebugForm) {
  auto ds = write_dataset();
  auto source = std::make_shared<const DatasetScanSource>(ds);
  auto scan_node = io::exec::scan::new_scan_exec(source, source->fragments(), std::nullopt,
                                                 std::make_shared<const Schema>(), {.with_row_id = true});
  auto addr_node = io::exec::rowids::new_add_row_addr_exec(scan_node, source, 1).value();
  const std::string dataset = "dataset: " + pv::debug_string(*source);
  EXPECT_NE(scan_node->debug().find(dataset), std::string::npos) << scan_node->debug();
  EXPECT_NE(addr_node->debug().find(dataset), std::string::npos) << addr_node->debug();
}

// The columns read before a filter, by width: a store in memory counts as
// local like the file system, where only values under 10 bytes are read
// first; a wider fixed-width column is fetched for the rows that pass.
TEST(ScanLocalStores, AColumnOfSixteenBytesIsFetchedAfterTheFilter) {
  auto schema = cl::Schema::make({cl::Field::make("id", cl::DataType::int64(), false),
                                  cl::Field::make("code", cl::DataType::fixed_size_binary(16), false)});
  cl::FixedSizeBinaryBuilder codes(16);
  std::vector<int64_t> ids;
  for (int64_t i = 0; i < 30; ++i) {
    ids.push_back(i);
    std::vector<uint8_t> code(16, uint8_t(i));
    ASSERT_TRUE(codes.append_value(code).has_value());
  }
  auto rows = cl::RecordBatch::try_new(schema, {cl::Int64Array::from_values(ids), codes.finish()}).value();
  const auto dir = testing::scratch_dir("scan-stores");
  struct Store {
    const char* what;
    std::string uri;
    std::optional<vexil_io::StoreParams> params;
  };
  vexil_io::StoreParams memory;
  memory.given_store = std::make_pair(pv::objectstore::InMemory::make(), *vexil_io::Url::parse("memory://b/ds"));
  const Store stores[] = {{"memory", "memory://b/ds", memory}, {"local files", (dir / "ds").string(), std::nullopt}};
  for (const auto& store : stores) {
    SCOPED_TRACE(store.what);
    write::DatasetWriteParams p;
    if (store.params) p.commit_handler = std::make_shared<vexil_table::io::commit::RenameCommitHandler>();
    p.object_store_params = store.params;
    auto reader = std::make_unique<cl::VectorRecordBatchReader>(schema, std::vector<cl::RecordBatch>{rows});
    auto written = block_on(write::write_dataset(store.uri, p, std::move(reader)));
    ASSERT_TRUE(written.has_value()) << written.error().display();
    auto s = scan(written.value());
    ASSERT_TRUE(s.project_str_columns({"id", "code"}).has_value());
    s.set_sql_filter("id > 26");
    auto plan = block_on(s.explain_plan(false));
    ASSERT_TRUE(plan.has_value()) << plan.error().display();
    EXPECT_NE(plan.value().find("Take: columns=code\n"), std::string::npos) << plan.value();
    EXPECT_NE(plan.value().find("projection=[id], row_id=true"), std::string::npos) << plan.value();
    auto b = collect(s);
    EXPECT_EQ(ids_of(b), (std::vector<int64_t>{27, 28, 29}));
    auto got = std::dynamic_pointer_cast<const cl::FixedSizeBinaryArray>(b.column_by_name("code"));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->len(), 3);
    EXPECT_EQ(got->value(2)[0], 29);
  }
  fs::remove_all(dir);
}

// A source whose own schema already holds the row columns' names; it
// holds no rows.
class RowColumnNamedSource final : public io::exec::DatasetSource {
 public:
  explicit RowColumnNamedSource(std::vector<pv::columnar::FieldRef> fields)
      : schema_(vexil_core::datatypes::schema::schema_from_arrow_schema(pv::columnar::Schema(std::move(fields), {}))
                    .value()) {}
  const Schema& schema() const override { return schema_; }
  std::string data_dir() const override { return "memory://row-columns"; }
  io::exec::FragmentList fragments() const override { return std::make_shared<const std::vector<Fragment>>(); }
  pv::runtime::Task<Result<pv::query::SendableRecordBatchStream>> read_fragment(
      Fragment, io::exec::SchemaPtr, io::exec::FragmentReadOptions) const override {
    co_return pv::Err(vexil_core::Error::internal("no fragments"));
  }
  pv::runtime::Task<Result<pv::columnar::RecordBatch>> take_rows(std::vector<uint64_t>,
                                                                 io::exec::SchemaPtr) const override {
    co_return pv::Err(vexil_core::Error::internal("no rows"));
  }
  pv::runtime::Task<Result<uint64_t>> count_live_rows(Fragment) const override { co_return 0u; }

 private:
  Schema schema_;
};

// Appending a row column to a schema that already has one by that name is
// refused; the other row column is still appended beside a clashing one
// that was not asked for.
TEST(QueryEngineTableSchema, RowColumnsAlreadyInTheDatasetAreRefused) {
  namespace df = vexil::query::dataframe;
  namespace cl = pv::columnar;
  auto id = std::make_shared<const cl::Field>("id", cl::DataType::int64(), true);
  struct Case {
    const char* name;
    std::vector<cl::FieldRef> fields;
    bool with_row_id, with_row_addr;
    std::optional<std::vector<std::string>> columns;  // none: refused
  };
  const std::vector<Case> cases{
      {"`_rowid` asked and present", {id, vexil_core::row_id_field()}, true, false, std::nullopt},
      {"`_rowaddr` asked and present", {id, vexil_core::row_addr_field()}, true, true, std::nullopt},
      {"`_rowaddr` present, not asked",
       {id, vexil_core::row_addr_field()},
       true,
       false,
       std::vector<std::string>{"id", "_rowaddr", "_rowid"}},
      {"neither present", {id}, true, true, std::vector<std::string>{"id", "_rowid", "_rowaddr"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table =
        df::dataset_table_new(std::make_shared<const RowColumnNamedSource>(c.fields), c.with_row_id, c.with_row_addr);
    if (!c.columns) {
      ASSERT_FALSE(table.has_value());
      EXPECT_EQ(table.error().kind(), vexil_core::ErrorKind::Arrow) << table.error().display();
      EXPECT_NE(table.error().display().find(std::string("Can not append column ") +
                                             (c.with_row_addr ? "_rowaddr" : "_rowid")),
                std::string::npos)
          << table.error().display();
      continue;
    }
    ASSERT_TRUE(table.has_value()) << table.error().display();
    std::vector<std::string> names;
    for (const auto& f : table.value()->schema()->fields()) names.push_back(f->name());
    EXPECT_EQ(names, *c.columns);
    // The indexes are the positions of the appended columns.
    EXPECT_EQ(table.value()->row_id_index(), std::optional<size_t>(names.size() - 1 - c.with_row_addr));
    EXPECT_EQ(table.value()->row_addr_index(),
              c.with_row_addr ? std::optional<size_t>(names.size() - 1) : std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(BothFormats, ScanDatasetTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FirstFormat" : "SecondFormat"; });

}  // namespace
}  // namespace vexil::dataset::scanner
