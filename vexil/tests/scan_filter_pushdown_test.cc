// Filtered scans of first-format files, where each batch is read only when
// its statistics allow a match: the rows equal a direct evaluation over
// several batches and fragments with deletions, whatever the number of
// reads in flight; each fragment is opened once for all its batches, and
// several batches are read at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>

#include "dataset_test_support.h"
#include "pv/runtime/sync.h"
#include "scan_files.h"
#include "scan_fixture.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/io/exec/pushdown_scan.h"
#include "vexil_table/io/deletion.h"

namespace vexil::dataset::scanner {
namespace {

namespace fs = std::filesystem;
namespace q = pv::query;
using namespace io::exec::testing::fixture;

constexpr int64_t kFragmentRows = 40;
constexpr int64_t kIdStride = 1000;
constexpr int32_t kCategories = 7;
// Seven batches a fragment, the last one short.
constexpr size_t kBatchRows = 6;

std::set<uint32_t> deleted_at(uint64_t fragment) {
  if (fragment == 0) return {3, 17};
  if (fragment == 2) return {0, 12, 39};
  return {};
}

class ScanFilterPushdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::scratch_dir("scan-filter-pushdown");
    io::exec::testing::files::DatasetFiles files(dir_, true, *table_schema());
    std::vector<io::exec::testing::files::FragmentSpec> specs;
    for (uint64_t f = 0; f < 3; ++f)
      specs.push_back({f, wide_rows(f, kFragmentRows, kIdStride, kCategories), deleted_at(f), kBatchRows});
    files.write(specs);
    ds_ = std::make_unique<Dataset>(files.open());
  }
  void TearDown() override {
    ds_.reset();
    fs::remove_all(dir_);
  }

  struct Expected {
    std::vector<int64_t> ids;
    std::vector<uint64_t> rowids;
    std::vector<std::string> texts;
  };
  // The live rows for which `keep(id, category)` holds, in fragment order.
  static Expected direct(const std::function<bool(int64_t, int32_t)>& keep) {
    Expected out;
    for (uint64_t f = 0; f < 3; ++f) {
      const auto deleted = deleted_at(f);
      for (int64_t i = 0; i < kFragmentRows; ++i) {
        const int64_t id = int64_t(f) * kIdStride + i;
        if (deleted.count(uint32_t(i)) || !keep(id, int32_t(i % kCategories))) continue;
        out.ids.push_back(id);
        out.rowids.push_back((f << 32) | uint64_t(i));
        out.texts.push_back("t" + std::to_string(id));
      }
    }
    return out;
  }

  fs::path dir_;
  std::unique_ptr<Dataset> ds_;
};

TEST_F(ScanFilterPushdownTest, RowsEqualADirectEvaluation) {
  struct Case {
    const char* filter;
    std::function<bool(int64_t, int32_t)> keep;
  };
  const std::vector<Case> cases = {
      {"category < 3", [](int64_t, int32_t c) { return c < 3; }},
      // Statistics prune most batches; the range crosses a fragment.
      {"id >= 1010 AND id < 2013", [](int64_t id, int32_t) { return id >= 1010 && id < 2013; }},
      {"category = 6 OR id < 4", [](int64_t id, int32_t c) { return c == 6 || id < 4; }},
      // Every batch pruned; every batch passing as a whole.
      {"id > 5000", [](int64_t id, int32_t) { return id > 5000; }},
      {"category >= 0", [](int64_t, int32_t c) { return c >= 0; }},
  };
  for (const auto& c : cases) {
    const Expected want = direct(c.keep);
    for (size_t readahead : {size_t(1), size_t(3), size_t(16)}) {
      SCOPED_TRACE(::testing::Message() << c.filter << ", " << readahead << " reads at once");
      auto s = scan(*ds_);
      ASSERT_TRUE(s.project_str_columns({"id", "text"}).has_value());
      s.set_sql_filter(c.filter);
      s.set_with_row_id();
      s.batch_readahead(readahead);
      auto plan = run(s.explain_plan(false));
      ASSERT_TRUE(plan.has_value()) << plan.error().display();
      ASSERT_NE(plan.value().find("VexilPushdownScan"), std::string::npos) << plan.value();
      auto b = collect(s);
      EXPECT_EQ(ids_of(b), want.ids);
      EXPECT_EQ(u64_of(b, "_rowid"), want.rowids);
      EXPECT_EQ(texts_of(b), want.texts);
    }
  }
}

// The statistics scan takes every filter no index answers, when every
// fragment scanned is of the first format: an empty fragment list is one,
// and a filter on the row columns reaches the node, which reads dataset
// columns only and refuses it. Without the statistics, the filtered scan
// reads the row ids and keeps the rows that pass.
TEST_F(ScanFilterPushdownTest, WhichFiltersTheStatisticsScanTakes) {
  auto none = scan(*ds_);
  ASSERT_TRUE(none.project_str_columns({"id"}).has_value());
  none.set_fragments({});
  none.set_sql_filter("id < 4");
  auto plan = run(none.explain_plan(false));
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  EXPECT_NE(plan.value().find("VexilPushdownScan"), std::string::npos) << plan.value();
  EXPECT_EQ(collect(none).num_rows(), 0u);

  auto by_rowid = [&](bool statistics) {
    auto s = scan(*ds_);
    EXPECT_TRUE(s.project_str_columns({"id"}).has_value());
    s.set_with_row_id();
    s.set_sql_filter("_rowid < 3");
    s.use_statistics(statistics);
    return s;
  };
  auto refused = by_rowid(true);
  auto failed = run(refused.explain_plan(false));
  ASSERT_FALSE(failed.has_value());
  // The node's refusal travels as the query engine's execution error.
  EXPECT_EQ(failed.error().kind(), vexil_core::ErrorKind::Execution) << failed.error().display();
  EXPECT_NE(failed.error().display().find("references columns [\"_rowid\"], but some of them were not found in the "
                                          "dataset schema"),
            std::string::npos)
      << failed.error().display();
  auto rows = run(by_rowid(true).try_into_batches());
  EXPECT_FALSE(rows.has_value());

  auto filtered = by_rowid(false);
  plan = run(filtered.explain_plan(false));
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  EXPECT_EQ(plan.value().find("VexilPushdownScan"), std::string::npos) << plan.value();
  auto b = collect(filtered);
  EXPECT_EQ(ids_of(b), (std::vector<int64_t>{0, 1, 2}));
}

// The dataset's own source, counting how fragments are opened and read;
// the first batch read waits until a second one has started.
class WatchedSource final : public io::exec::DatasetSource {
 public:
  explicit WatchedSource(const Dataset& ds) : inner_(std::make_shared<const DatasetScanSource>(ds)) {}

  const Schema& schema() const override { return inner_->schema(); }
  std::string data_dir() const override { return inner_->data_dir(); }
  io::exec::FragmentList fragments() const override { return inner_->fragments(); }
  pv::runtime::Task<Result<q::SendableRecordBatchStream>> read_fragment(
      Fragment fragment, io::exec::SchemaPtr projection, io::exec::FragmentReadOptions options) const override {
    return inner_->read_fragment(std::move(fragment), std::move(projection), std::move(options));
  }
  pv::runtime::Task<Result<cl::RecordBatch>> take_rows(std::vector<uint64_t> ids,
                                                       io::exec::SchemaPtr projection) const override {
    return inner_->take_rows(std::move(ids), std::move(projection));
  }
  pv::runtime::Task<Result<uint64_t>> count_live_rows(Fragment fragment) const override {
    return inner_->count_live_rows(std::move(fragment));
  }
  pv::runtime::Task<Result<std::optional<io::exec::LegacyLayout>>> legacy_layout(
      Fragment fragment, io::exec::SchemaPtr fields) const override {
    return inner_->legacy_layout(std::move(fragment), std::move(fields));
  }
  pv::runtime::Task<Result<cl::RecordBatch>> read_legacy_batch(Fragment fragment, uint32_t batch,
                                                               io::exec::SchemaPtr projection,
                                                               io::exec::FragmentReadOptions options) const override {
    ++state_->single_reads;
    return inner_->read_legacy_batch(std::move(fragment), batch, std::move(projection), std::move(options));
  }
  pv::runtime::Task<Result<io::exec::LegacyBatchesRef>> open_legacy_batches(
      Fragment fragment, io::exec::SchemaPtr projection, io::exec::FragmentReadOptions options) const override {
    return open(inner_, state_, std::move(fragment), std::move(projection), std::move(options));
  }

  int opens() const { return state_->opens; }
  int reads() const { return state_->reads; }
  int single_reads() const { return state_->single_reads; }
  void release() const { state_->second_started.notify_one(); }
  // The read of the first fragment's first batch waits for `release_first`,
  // and no read waits for a second one.
  void hold_first_read() const { state_->hold_first = true; }
  void release_first() const { state_->first_released.notify_one(); }
  // The read of batch `batch` of the fragment opened `opened_as`-th throws
  // instead of ending (a fault of the runtime's, not an error it returns).
  void throw_on_read(int opened_as, uint32_t batch) const {
    state_->throw_batch = batch;
    state_->throw_fragment = opened_as;
  }

 private:
  struct State {
    std::atomic<int> opens{0};
    std::atomic<int> reads{0};
    std::atomic<int> single_reads{0};
    pv::runtime::Notify second_started;
    std::atomic<bool> hold_first{false};
    pv::runtime::Notify first_released;
    std::atomic<int> throw_fragment{0};
    std::atomic<uint32_t> throw_batch{0};
  };

  class Batches final : public io::exec::LegacyBatches {
   public:
    Batches(io::exec::LegacyBatchesRef inner, std::shared_ptr<State> state, int opened_as)
        : inner_(std::move(inner)), state_(std::move(state)), opened_as_(opened_as) {}
    pv::runtime::Task<Result<cl::RecordBatch>> read(uint32_t batch) const override {
      return watched_read(inner_, state_, batch, opened_as_);
    }

   private:
    io::exec::LegacyBatchesRef inner_;
    std::shared_ptr<State> state_;
    // 1 for the fragment opened first, and so on.
    int opened_as_;
  };

  static pv::runtime::Task<Result<cl::RecordBatch>> watched_read(io::exec::LegacyBatchesRef inner,
                                                                 std::shared_ptr<State> state, uint32_t batch,
                                                                 int opened_as) {
    const int n = ++state->reads;
    if (opened_as == state->throw_fragment && batch == state->throw_batch)
      throw std::runtime_error("the read was torn down");
    if (state->hold_first) {
      // The first batch of the first fragment, whichever read starts first.
      if (opened_as == 1 && batch == 0) co_await state->first_released.notified();
    } else if (n == 1) {
      co_await state->second_started.notified();
    } else if (n == 2) {
      state->second_started.notify_one();
    }
    co_return co_await inner->read(batch);
  }

  static pv::runtime::Task<Result<io::exec::LegacyBatchesRef>> open(std::shared_ptr<const DatasetScanSource> inner,
                                                                    std::shared_ptr<State> state, Fragment fragment,
                                                                    io::exec::SchemaPtr projection,
                                                                    io::exec::FragmentReadOptions options) {
    const int opened_as = ++state->opens;
    auto opened = co_await inner->open_legacy_batches(std::move(fragment), std::move(projection), std::move(options));
    if (!opened.has_value() || !opened.value()) co_return opened;
    co_return io::exec::LegacyBatchesRef(
        std::make_shared<const Batches>(std::move(opened).value(), state, opened_as));
  }

  std::shared_ptr<const DatasetScanSource> inner_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(ScanFilterPushdownTest, EachFragmentOpensOnceAndBatchesAreReadTogether) {
  auto source = std::make_shared<const WatchedSource>(*ds_);
  Scanner s(source);
  ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
  s.set_sql_filter("category < 3");
  s.batch_readahead(4);
  // With one read at a time the first read would wait for a second one
  // forever: the gate opens after a generous bound, so that the test ends
  // and fails.
  auto pending = std::async(std::launch::async, [&] { return run(s.try_into_batches()); });
  if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    source->release();
    ADD_FAILURE() << "the first batch read waited alone";
  }
  auto out = pending.get();
  ASSERT_TRUE(out.has_value()) << out.error().display();
  std::vector<int64_t> got;
  for (const auto& b : out.value())
    for (auto id : ids_of(b)) got.push_back(id);
  EXPECT_EQ(got, direct([](int64_t, int32_t c) { return c < 3; }).ids);
  EXPECT_EQ(source->opens(), 3);
  // Seven batches in each of three fragments, each read once, through the
  // opened fragments only.
  EXPECT_EQ(source->reads(), 21);
  EXPECT_EQ(source->single_reads(), 0);
}

// Out of order, a fragment's batches are handed out as their reads end: with
// the read of the first batch held back, later batches of the first
// fragment come first; the fragments still come one after another, and the
// rows are those of the scan in order.
TEST_F(ScanFilterPushdownTest, OutOfOrderScansHandOutEachBatchWhenItsReadEnds) {
  auto source = std::make_shared<const WatchedSource>(*ds_);
  source->hold_first_read();
  Scanner s(source);
  ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
  s.set_sql_filter("category < 3");
  s.batch_readahead(4);
  s.set_ordered(false);
  auto stream = run(s.try_into_stream());
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  // In row order the first batch would wait for its read forever: the
  // gate opens after a generous bound, so that the test ends and fails.
  auto first = std::async(std::launch::async, [&] { return run(stream.value()->next()); });
  if (first.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    source->release_first();
    ADD_FAILURE() << "the first batch was handed out only after its read";
  }
  auto item = first.get();
  ASSERT_TRUE(item.has_value());
  ASSERT_TRUE(item->has_value()) << item->error().display();
  std::vector<int64_t> got = ids_of(item->value());
  ASSERT_FALSE(got.empty());
  // Batch 0 of fragment 0 holds ids 0-5.
  EXPECT_GE(got.front(), int64_t(kBatchRows));
  EXPECT_LT(got.front(), kIdStride);
  source->release_first();
  while (auto next = run(stream.value()->next())) {
    ASSERT_TRUE(next->has_value()) << next->error().display();
    for (auto id : ids_of(next->value())) got.push_back(id);
  }
  // Every row of fragment 0 before any of fragment 1, and so on.
  for (size_t i = 1; i < got.size(); ++i) EXPECT_LE(got[i - 1] / kIdStride, got[i] / kIdStride) << i;
  auto want = direct([](int64_t, int32_t c) { return c < 3; }).ids;
  EXPECT_NE(got, want);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(source->reads(), 21);
}

TEST_F(ScanFilterPushdownTest, AFragmentWhoseBatchesAreAllPrunedIsNotOpenedForReading) {
  auto source = std::make_shared<const WatchedSource>(*ds_);
  source->release();
  Scanner s(source);
  ASSERT_TRUE(s.project_str_columns({"id"}).has_value());
  s.set_sql_filter("id >= 1010 AND id < 1020");
  auto b = collect(s);
  EXPECT_EQ(ids_of(b), direct([](int64_t id, int32_t) { return id >= 1010 && id < 1020; }).ids);
  // The pruned fragments' readers are opened for their statistics only.
  EXPECT_EQ(source->opens(), 1);
  // Rows 1010-1019 lie in batches 1, 2 and 3 of fragment 1.
  EXPECT_EQ(source->reads(), 3);
}

// The ids a pushdown scan of `predicate` over the dataset's fragments
// hands out, and how many of them came before each error item.
struct Drained {
  std::vector<int64_t> ids;
  std::vector<size_t> errors_after;
  std::vector<std::string> errors;
};

Drained drain_pushdown(io::exec::DatasetSourceRef source, const q::ExprRef& predicate, size_t readahead) {
  Drained out;
  auto ids = std::make_shared<const Schema>(
      vexil_core::datatypes::schema::schema_project_strings(source->schema(), {"id"}, true).value());
  io::exec::pushdown_scan::ScanConfig config;
  config.batch_readahead = readahead;
  auto node = io::exec::pushdown_scan::new_pushdown_scan_exec(source, source->fragments(), ids, predicate, config);
  EXPECT_TRUE(node.has_value()) << node.error().display();
  if (!node.has_value()) return out;
  auto stream = node.value()->execute(0, q::TaskContext::from_session(q::SessionContext()));
  EXPECT_TRUE(stream.has_value());
  if (!stream.has_value()) return out;
  while (auto item = run(stream.value()->next())) {
    if (!item->has_value()) {
      out.errors_after.push_back(out.ids.size());
      out.errors.push_back(item->error().display());
      continue;
    }
    for (auto id : ids_of(item->value())) out.ids.push_back(id);
  }
  return out;
}

Drained drain_pushdown(const Dataset& ds, const q::ExprRef& predicate, size_t readahead) {
  return drain_pushdown(std::make_shared<const DatasetScanSource>(ds), predicate, readahead);
}

// Eighteen rows in batches of six: id, and meta {a: -id, n: 10 × id}, so
// n spans 0-50, 60-110 and 120-170 by batch.
Dataset nested_dataset(const fs::path& dir) {
  namespace cl = pv::columnar;
  auto meta_type = cl::DataType::struct_(
      {cl::Field::make("a", cl::DataType::int64(), false), cl::Field::make("n", cl::DataType::int64(), false)});
  auto schema = cl::Schema::make(
      {cl::Field::make("id", cl::DataType::int64(), false), cl::Field::make("meta", meta_type, false)});
  std::vector<int64_t> ids, as, ns;
  for (int64_t i = 0; i < 18; ++i) {
    ids.push_back(i);
    as.push_back(-i);
    ns.push_back(10 * i);
  }
  auto meta = cl::StructArray::try_new(meta_type.fields(),
                                       {cl::Int64Array::from_values(as), cl::Int64Array::from_values(ns)}, std::nullopt)
                  .value();
  io::exec::testing::files::DatasetFiles files(dir, true, *schema);
  files.write(
      {{0, cl::RecordBatch::try_new(schema, {cl::Int64Array::from_values(ids), meta}).value(), {}, kBatchRows}});
  return files.open();
}

// The statistics of a struct's fields are read from the files like those of
// top-level columns: a filter on a nested field, alone or beside a
// top-level one, reads only the batches whose ranges allow a match.
TEST_F(ScanFilterPushdownTest, AFilterOnANestedFieldReadsOnlyTheBatchesItsStatisticsAllow) {
  namespace cl = pv::columnar;
  const Dataset ds = nested_dataset(dir_ / "nested");

  const auto n = q::get_field(q::col("meta"), "n");
  const auto at_least = [](const q::ExprRef& e, int64_t v) {
    return q::binary(e, q::Operator::GtEq, q::lit(cl::ScalarValue::int64(v)));
  };
  struct Case {
    const char* name;
    q::ExprRef predicate;
    std::vector<int64_t> want;
    int reads;
  };
  const std::vector<Case> cases = {
      {"nested field", at_least(n, 150), {15, 16, 17}, 1},
      {"nested beside top level",
       q::and_(at_least(n, 100), at_least(q::col("id"), 0)),
       {10, 11, 12, 13, 14, 15, 16, 17},
       2},
      {"no batch can match", at_least(n, 1000), {}, 0},
      {"a test for null on a field without nulls", q::unary(q::ExprKind::IsNull, n), {}, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto source = std::make_shared<const WatchedSource>(ds);
    source->release();
    Drained got = drain_pushdown(source, tc.predicate, 4);
    EXPECT_TRUE(got.errors.empty()) << (got.errors.empty() ? "" : got.errors.front());
    EXPECT_EQ(got.ids, tc.want);
    EXPECT_EQ(source->reads(), tc.reads);
  }
}

// A filter on a field of a struct of which the output keeps other fields:
// the filter's field is read beside them, and the output holds only the
// fields asked for.
TEST_F(ScanFilterPushdownTest, AFilterOnAStructFieldTheOutputLeavesOut) {
  const Dataset ds = nested_dataset(dir_ / "nested");
  auto rows = [&](bool statistics) {
    auto s = scan(ds);
    EXPECT_TRUE(s.project_str_columns({"id", "meta.a"}).has_value());
    s.set_sql_filter("meta.n >= 150");
    s.use_statistics(statistics);
    auto plan = run(s.explain_plan(false));
    EXPECT_TRUE(plan.has_value()) << plan.error().display();
    if (plan.has_value())
      EXPECT_EQ(plan.value().find("VexilPushdownScan") != std::string::npos, statistics) << plan.value();
    auto batches = run(s.try_into_batches());
    EXPECT_TRUE(batches.has_value()) << (batches.has_value() ? "" : batches.error().display());
    if (!batches.has_value() || batches.value().empty()) return pv::columnar::RecordBatch();
    return pv::columnar::concat_batches(batches.value().front().schema(), batches.value()).value();
  };
  const auto direct = rows(false);
  const auto pushed = rows(true);
  EXPECT_EQ(ids_of(direct), (std::vector<int64_t>{15, 16, 17}));
  EXPECT_EQ(ids_of(pushed), ids_of(direct));
  ASSERT_EQ(pushed.num_columns(), 2u);
  EXPECT_EQ(pushed.schema()->to_string(), direct.schema()->to_string());
  EXPECT_EQ(pushed.column(1)->to_string(), direct.column(1)->to_string());
}

// A batch the statistics show to pass whole is read and handed on as the
// read gives it, even with all its rows deleted (then with no rows); a
// batch whose rows the filter drops gives nothing.
TEST_F(ScanFilterPushdownTest, ABatchThatPassesWholeIsHandedOnAsItIsRead) {
  const fs::path dir = dir_ / "whole";
  io::exec::testing::files::DatasetFiles files(dir, true, *table_schema());
  std::set<uint32_t> second_batch;
  for (uint32_t i = 6; i < 12; ++i) second_batch.insert(i);
  files.write({{0, wide_rows(0, 18, kIdStride, kCategories), second_batch, kBatchRows}});
  auto ds = files.open();
  auto source = std::make_shared<const DatasetScanSource>(ds);
  auto ids = std::make_shared<const Schema>(
      vexil_core::datatypes::schema::schema_project_strings(source->schema(), {"id"}, true).value());
  struct Case {
    const char* name;
    q::ExprRef predicate;
    std::vector<int64_t> rows;
  };
  const Case cases[] = {
      {"every batch passes whole",
       q::binary(q::col("id"), q::Operator::GtEq, q::lit(cl::ScalarValue::int64(0))),
       {6, 0, 6}},
      {"rows filtered", q::binary(q::col("category"), q::Operator::Lt, q::lit(cl::ScalarValue::int32(3))), {3, 3}},
  };
  for (const auto& c : cases) {
    for (bool ordered : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.name << (ordered ? ", ordered" : ", unordered"));
      io::exec::pushdown_scan::ScanConfig config;
      config.ordered_output = ordered;
      auto node =
          io::exec::pushdown_scan::new_pushdown_scan_exec(source, source->fragments(), ids, c.predicate, config);
      ASSERT_TRUE(node.has_value()) << node.error().display();
      auto stream = node.value()->execute(0, q::TaskContext::from_session(q::SessionContext()));
      ASSERT_TRUE(stream.has_value());
      std::vector<int64_t> rows;
      while (auto item = run(stream.value()->next())) {
        ASSERT_TRUE(item->has_value()) << item->error().display();
        rows.push_back(item->value().num_rows());
      }
      if (!ordered) {
        std::sort(rows.begin(), rows.end());
        auto want = c.rows;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(rows, want);
      } else {
        EXPECT_EQ(rows, c.rows);
      }
    }
  }
}

// A batch read that throws gives one execution error carrying the
// runtime's own text in that batch's place; the other batches follow.
TEST_F(ScanFilterPushdownTest, AReadThatThrowsGivesTheRuntimesTextInItsPlace) {
  const auto predicate = q::binary(q::col("category"), q::Operator::Lt, q::lit(cl::ScalarValue::int32(3)));
  const auto want = direct([](int64_t, int32_t c) { return c < 3; }).ids;
  ASSERT_TRUE(std::is_sorted(want.begin(), want.end()));
  for (size_t readahead : {size_t(1), size_t(4)}) {
    auto source = std::make_shared<const WatchedSource>(*ds_);
    source->release();
    source->throw_on_read(2, 3);
    auto got = drain_pushdown(source, predicate, readahead);
    EXPECT_EQ(got.errors, std::vector<std::string>{q::QueryError::execution("the read was torn down").display()})
        << readahead;
    // Every row but those of the thrown batch, in order.
    EXPECT_LT(got.ids.size(), want.size()) << readahead;
    EXPECT_TRUE(std::includes(want.begin(), want.end(), got.ids.begin(), got.ids.end())) << readahead;
    ASSERT_EQ(got.errors_after.size(), 1u) << readahead;
    EXPECT_GT(got.ids.size(), got.errors_after.front()) << readahead;
  }
}

// A fragment that cannot be read gives one error in its place; the
// fragments after it are still read.
TEST_F(ScanFilterPushdownTest, AnUnreadableFragmentGivesOneErrorAndTheOthersFollow) {
  const fs::path lost = dir_ / "data" / (*ds_->manifest().fragments)[1].files.front().path;
  ASSERT_TRUE(fs::exists(lost)) << lost;
  fs::remove(lost);
  const auto predicate = q::binary(q::col("category"), q::Operator::Lt, q::lit(cl::ScalarValue::int32(3)));
  std::vector<int64_t> want;
  for (auto id : direct([](int64_t, int32_t c) { return c < 3; }).ids)
    if (id / kIdStride != 1) want.push_back(id);
  // The fragment before the failed one is out by then.
  const size_t before = direct([](int64_t id, int32_t c) { return id < kIdStride && c < 3; }).ids.size();
  for (size_t readahead : {size_t(1), size_t(4)}) {
    SCOPED_TRACE(readahead);
    auto got = drain_pushdown(*ds_, predicate, readahead);
    EXPECT_EQ(got.errors_after, std::vector<size_t>{before});
    EXPECT_EQ(got.ids, want);
  }
}

// A fragment whose batches are all pruned is still opened for its
// statistics: when its deletions cannot be read it gives its error in its
// place, and the matching rows of the others come.
TEST_F(ScanFilterPushdownTest, APrunedFragmentThatCannotBeOpenedGivesItsError) {
  const auto& f0 = (*ds_->manifest().fragments)[0];
  ASSERT_TRUE(f0.deletion_file.has_value());
  const auto stored = vexil_table::io::deletion::deletion_file_path(pv::objectstore::Path(), f0.id, *f0.deletion_file);
  const fs::path lost = dir_ / stored.as_str();
  ASSERT_TRUE(fs::exists(lost)) << lost;
  fs::remove(lost);
  const auto predicate =
      q::binary(q::binary(q::col("id"), q::Operator::GtEq, q::lit(cl::ScalarValue::int64(1010))), q::Operator::And,
                q::binary(q::col("id"), q::Operator::Lt, q::lit(cl::ScalarValue::int64(1020))));
  auto got = drain_pushdown(*ds_, predicate, 4);
  EXPECT_EQ(got.errors_after, std::vector<size_t>{0});
  EXPECT_EQ(got.ids, direct([](int64_t id, int32_t) { return id >= 1010 && id < 1020; }).ids);
}

// The node refuses what it could not read when it is built, not at its
// first batch; its row columns lead its output.
TEST_F(ScanFilterPushdownTest, TheNodeChecksItsPredicateAndRowColumnsWhenBuilt) {
  using io::exec::pushdown_scan::new_pushdown_scan_exec;
  auto source = std::make_shared<const WatchedSource>(*ds_);
  source->release();
  auto id_only = std::make_shared<const Schema>(
      vexil_core::datatypes::schema::schema_project_strings(source->schema(), {"id"}, true).value());
  Schema with_rowid_field = *id_only;
  with_rowid_field.fields.push_back(with_rowid_field.fields.front());
  with_rowid_field.fields.back().name = "_rowid";
  auto taken_rowid = std::make_shared<const Schema>(std::move(with_rowid_field));
  auto id_below = [](int64_t v) { return q::binary(q::col("id"), q::Operator::Lt, q::lit(cl::ScalarValue::int64(v))); };

  struct Case {
    const char* name;
    q::ExprRef predicate;
    io::exec::SchemaPtr projection;
    bool row_id;
    bool deletions_null;
    std::string text;
  };
  const Case cases[] = {
      {"missing column", q::and_(id_below(4), q::binary(q::col("nope"), q::Operator::Eq, q::lit(cl::ScalarValue::int64(1)))),
       id_only, false, false,
       "' references columns [\"id\", \"nope\"], but some of them were not found in the dataset schema: "},
      {"deleted rows as nulls without row ids", id_below(4), id_only, false, true,
       "make_deletions_null is only valid if with_row_id is true"},
      {"row id name taken", id_below(4), taken_rowid, true, false,
       "Inserting column _rowid would create a duplicate column in schema"},
  };
  for (const auto& c : cases) {
    io::exec::pushdown_scan::ScanConfig config;
    config.with_row_id = c.row_id;
    config.make_deletions_null = c.deletions_null;
    auto node = new_pushdown_scan_exec(source, source->fragments(), c.projection, c.predicate, config);
    ASSERT_FALSE(node.has_value()) << c.name;
    EXPECT_NE(node.error().display().find(c.text), std::string::npos) << c.name << ": " << node.error().display();
  }
  auto missing = new_pushdown_scan_exec(source, source->fragments(), id_only, cases[0].predicate, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().display().find("Filter predicate '" + cases[0].predicate->to_string() + "'"),
            std::string::npos)
      << missing.error().display();
  // The dataset's schema is shown as it prints (one line a field), then the
  // projection's own error.
  EXPECT_NE(missing.error().display().find(
                "not found in the dataset schema: " + vexil_core::datatypes::schema::schema_display(source->schema()) +
                "\nInner error: "),
            std::string::npos)
      << missing.error().display();
  io::exec::pushdown_scan::ScanConfig nulls_without_ids;
  nulls_without_ids.make_deletions_null = true;
  auto bad_config = new_pushdown_scan_exec(source, source->fragments(), id_only, id_below(4), nulls_without_ids);
  ASSERT_FALSE(bad_config.has_value());
  EXPECT_EQ(bad_config.error().kind(), q::QueryErrorKind::Configuration);
  EXPECT_EQ(bad_config.error().display(),
            "Invalid or Unsupported Configuration: make_deletions_null is only valid if with_row_id is true");
  EXPECT_EQ(vexil_core::error_from_query_engine_error(bad_config.error()).kind(), vexil_core::ErrorKind::InvalidInput);

  io::exec::pushdown_scan::ScanConfig config;
  config.with_row_id = true;
  config.with_row_address = true;
  auto node = new_pushdown_scan_exec(source, source->fragments(), id_only, id_below(4), config);
  ASSERT_TRUE(node.has_value()) << node.error().display();
  std::vector<std::string> names;
  const auto node_schema = node.value()->schema();
  for (const auto& f : node_schema->fields()) names.push_back(f->name());
  EXPECT_EQ(names, (std::vector<std::string>{"_rowid", "_rowaddr", "id"}));
  // Its debug form: the node's fields in their order, its settings as the
  // node's own record of six.
  const std::string debug = node.value()->debug();
  EXPECT_TRUE(debug.starts_with("VexilPushdownScanExec { dataset: ")) << debug;
  size_t at = 0;
  for (const std::string& field : std::vector<std::string>{
           ", fragments: [", ", projection: ", ", predicate_projection: ", ", predicate: " + id_below(4)->to_string(),
        ", config: ScanConfig { batch_readahead: 16, fragment_readahead: 4, with_row_id: true, with_row_address: "
        "true, make_deletions_null: false, ordered_output: true }, output_schema: ",
        ", properties: PlanProperties { "}) {
    const size_t found = debug.find(field, at);
    ASSERT_NE(found, std::string::npos) << field << " in " << debug;
    at = found + field.size();
  }
  EXPECT_TRUE(debug.ends_with(", execution_mode: Bounded } }")) << debug;
  auto stream = node.value()->execute(0, q::TaskContext::from_session(q::SessionContext()));
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  auto batches = run(q::collect(std::move(stream).value()));
  ASSERT_TRUE(batches.has_value()) << batches.error().display();
  std::vector<int64_t> ids;
  std::vector<uint64_t> rowids;
  for (const auto& b : batches.value()) {
    EXPECT_EQ(b.schema()->field(0).name(), "_rowid");
    for (auto id : ids_of(b)) ids.push_back(id);
    for (auto r : u64_of(b, "_rowid")) rowids.push_back(r);
  }
  const Expected want = direct([](int64_t id, int32_t) { return id < 4; });
  EXPECT_EQ(ids, want.ids);
  EXPECT_EQ(rowids, want.rowids);
}

// With deleted rows kept as nulls, a batch that is filtered never hands
// out a deleted row, while a batch whose statistics make the predicate
// hold everywhere comes out as read, its deleted rows without row ids.
TEST_F(ScanFilterPushdownTest, DeletedRowsKeptAsNullsNeverPassAFilter) {
  using io::exec::pushdown_scan::new_pushdown_scan_exec;
  auto source = std::make_shared<const DatasetScanSource>(*ds_);
  auto id_only = std::make_shared<const Schema>(
      vexil_core::datatypes::schema::schema_project_strings(source->schema(), {"id"}, true).value());
  auto id_below = [](int64_t v) { return q::binary(q::col("id"), q::Operator::Lt, q::lit(cl::ScalarValue::int64(v))); };
  // Row 3 of fragment 0 is deleted; the first batch holds ids 0 to 5.
  struct Case {
    const char* what;
    q::ExprRef predicate;
    std::vector<int64_t> ids;
    std::vector<std::optional<uint64_t>> rowids;
  };
  const Case cases[] = {
      {"filtered", id_below(4), {0, 1, 2}, {0, 1, 2}},
      {"whole batch", q::and_(id_below(6), q::lit(cl::ScalarValue::boolean(true))), {0, 1, 2, 3, 4, 5},
       {0, 1, 2, std::nullopt, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    io::exec::pushdown_scan::ScanConfig config;
    config.with_row_id = true;
    config.make_deletions_null = true;
    auto node = new_pushdown_scan_exec(source, source->fragments(), id_only, c.predicate, config);
    ASSERT_TRUE(node.has_value()) << node.error().display();
    auto stream = node.value()->execute(0, q::TaskContext::from_session(q::SessionContext()));
    ASSERT_TRUE(stream.has_value());
    auto batches = run(q::collect(std::move(stream).value()));
    ASSERT_TRUE(batches.has_value()) << batches.error().display();
    std::vector<int64_t> ids;
    std::vector<std::optional<uint64_t>> rowids;
    for (const auto& b : batches.value()) {
      for (auto id : ids_of(b)) ids.push_back(id);
      const auto& r = static_cast<const cl::UInt64Array&>(*b.column_by_name("_rowid"));
      for (int64_t i = 0; i < r.len(); ++i)
        rowids.push_back(r.is_valid(i) ? std::optional<uint64_t>(r.value(i)) : std::nullopt);
    }
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(rowids, c.rowids);
  }
}

// A predicate that gives no boolean, or that does not compile, fails each
// batch it is evaluated on; the scan goes on with the next batch.
TEST_F(ScanFilterPushdownTest, APredicateThatCannotFilterFailsEachBatchItReads) {
  auto source = std::make_shared<const DatasetScanSource>(*ds_);
  auto id_only = std::make_shared<const Schema>(
      vexil_core::datatypes::schema::schema_project_strings(source->schema(), {"id"}, true).value());
  struct Case {
    const char* what;
    q::ExprRef predicate;
    q::QueryErrorKind kind;
    std::string message_start;
  };
  const Case cases[] = {
      {"an integer result", q::binary(q::col("id"), q::Operator::Plus, q::lit(cl::ScalarValue::int64(1))),
       q::QueryErrorKind::Internal, "Unexpected result from predicate evaluation: Array("},
      // The compiler's refusal reaches the caller as an execution error
      // with the engine's text of it.
      {"a pattern match on an integer", q::like(q::col("id"), q::lit(cl::ScalarValue::utf8("1%"))),
       q::QueryErrorKind::Execution,
       "Invalid user input: Error during planning: LIKE needs string operands, got Int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto node = io::exec::pushdown_scan::new_pushdown_scan_exec(source, source->fragments(), id_only, c.predicate,
                                                                io::exec::pushdown_scan::ScanConfig{});
    ASSERT_TRUE(node.has_value()) << node.error().display();
    auto stream = node.value()->execute(0, q::TaskContext::from_session(q::SessionContext()));
    ASSERT_TRUE(stream.has_value());
    size_t errors = 0;
    while (auto item = run(stream.value()->next())) {
      ASSERT_FALSE(item->has_value());
      ++errors;
      EXPECT_EQ(item->error().kind(), c.kind);
      EXPECT_TRUE(item->error().message().starts_with(c.message_start)) << item->error().message();
    }
    // Seven batches in each of the three fragments.
    EXPECT_EQ(errors, 21u);
  }
}

// Batch predicates from the statistics of nested and top-level fields: a
// nested field's range decides its batches, a nullable field without null
// counts and a field whose statistics are not a struct decide nothing, and
// data files holding different numbers of batches are refused.
TEST(SimplifyPredicatePerBatch, NestedFieldsAndRefusedLayouts) {
  namespace cl = pv::columnar;
  using io::exec::pushdown_scan::simplify_predicate_per_batch;
  auto arrow =
      cl::Schema::make({cl::Field::make("a",
                                        cl::DataType::struct_({cl::Field::make("b", cl::DataType::int64(), false),
                                                               cl::Field::make("c", cl::DataType::int64(), true)}),
                                        true),
                        cl::Field::make("x", cl::DataType::int64(), true)});
  auto fields = vexil_core::datatypes::schema::schema_from_arrow_schema(*arrow).value();
  ASSERT_EQ(fields.fields[0].children[0].id, 1);
  ASSERT_EQ(fields.fields[1].id, 3);
  auto stats_of = [](bool with_nulls, std::vector<int64_t> lo, std::vector<int64_t> hi) {
    cl::Fields kf;
    std::vector<cl::ArrayRef> kids;
    if (with_nulls) {
      kf.push_back(cl::Field::make("null_count", cl::DataType::int64()));
      kids.push_back(cl::Int64Array::from_values(std::vector<int64_t>(lo.size(), 0)));
    }
    kf.push_back(cl::Field::make("min_value", cl::DataType::int64()));
    kf.push_back(cl::Field::make("max_value", cl::DataType::int64()));
    kids.push_back(cl::Int64Array::from_values(lo));
    kids.push_back(cl::Int64Array::from_values(hi));
    return cl::ArrayRef(cl::StructArray::try_new(kf, kids, std::nullopt).value());
  };
  std::vector<cl::ArrayRef> columns{stats_of(true, {0, 90}, {50, 200}), stats_of(false, {0, 0}, {50, 50}),
                                    cl::Int64Array::from_values(std::vector<int64_t>{0, 0})};
  cl::Fields sf;
  for (size_t i = 0; i < columns.size(); ++i) sf.push_back(cl::Field::make(std::to_string(i + 1), columns[i]->type()));
  io::exec::LegacyLayout layout;
  layout.batch_rows = {10, 10};
  layout.file_batches = {2, 2};
  layout.page_stats = cl::RecordBatch::try_new(cl::Schema::make(sf), columns).value();

  const auto hundred = q::lit(cl::ScalarValue::int64(100));
  const auto b = q::get_field(q::col("a"), "b");
  const auto c = q::get_field(q::col("a"), "c");
  struct Case {
    const char* name;
    q::ExprRef predicate;
    std::vector<std::string> want;
  };
  const auto on_b = q::binary(b, q::Operator::Gt, hundred);
  const auto on_c = q::binary(c, q::Operator::Gt, hundred);
  const auto on_x = q::binary(q::col("x"), q::Operator::Gt, hundred);
  const auto both = q::and_(on_b, on_x);
  const std::vector<Case> cases = {
      {"nested range", on_b, {"Boolean(false)", on_b->to_string()}},
      {"nested, no null counts", on_c, {on_c->to_string(), on_c->to_string()}},
      {"statistics not a struct", on_x, {on_x->to_string(), on_x->to_string()}},
      {"nested beside top level", both, {"Boolean(false)", both->to_string()}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = simplify_predicate_per_batch(tc.predicate, fields, layout);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    std::vector<std::string> texts;
    for (const auto& e : got.value()) texts.push_back(e->to_string());
    EXPECT_EQ(texts, tc.want);
  }

  layout.file_batches = {2, 3};
  auto refused = simplify_predicate_per_batch(on_b, fields, layout);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("Data files have varying number of batches, which is not yet supported."),
            std::string::npos);
  auto checked = io::exec::pushdown_scan::check_batch_counts(layout);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().kind(), vexil_core::ErrorKind::NotSupported);
}

}  // namespace
}  // namespace vexil::dataset::scanner
