// The reads of a fragment under a step run side by side on the pool, not
// one after another on the thread that hands them out: with its pages at
// hand a read never waits, so a read task started on the spawning thread
// would run its decode and the step there to the end before the next read
// is even handed out.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dataset_test_support.h"
#include "index_fixture.h"
#include "pv/columnar/array.h"
#include "pv/query/stream.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/write/insert.h"
#include "vexil/io/exec/scan.h"

namespace vexil::io::exec {
namespace {

namespace col = pv::columnar;
namespace q = pv::query;
namespace sch = vexil_core::datatypes::schema;
using pv::runtime::block_on;

// Wide rows (4 KiB of vector each), so that a read under a step, about
// 4 MiB, holds about a thousand of them and one fragment takes two (the
// source reads the mapped files under the bound of reads that copy, see
// `CopyBoundSource`). The fragments after the first are opened ahead, their
// pages loaded before their reads are handed out.
constexpr int kDim = 1024;
constexpr int64_t kFragmentRows = 2044;
constexpr int64_t kFragments = 3;
constexpr int64_t kRows = kFragmentRows * kFragments;

col::RecordBatch wide_rows() {
  std::vector<int64_t> ids(kRows);
  std::vector<float> items(size_t(kRows) * kDim);
  for (int64_t i = 0; i < kRows; ++i) {
    ids[size_t(i)] = i;
    items[size_t(i) * kDim] = float(i);
  }
  auto schema = col::Schema::make({col::Field::make("id", col::DataType::int64(), false),
                                   col::Field::make("v", col::DataType::fixed_size_list_of(col::DataType::float32(), kDim),
                                                    false)});
  col::ArrayRef vectors = col::FixedSizeListArray::from_values(col::Float32Array::from_values(std::move(items)), kDim).value();
  return col::RecordBatch::try_new(schema, {col::Int64Array::from_values(std::move(ids)), vectors}).value();
}

// How many calls of a step on one fragment's rows were inside it at once,
// at most. Each call waits (up to a second) for a second call to come in
// beside it.
struct Overlap {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};

  void enter() {
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (most.load() < 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --inside;
  }
};

using vexil::dataset::testing::CpuThreads;

// The dataset's own source, except that it reads under the bound of reads
// that copy: a fragment under the bound of mapped reads would need eight
// times the rows (and the bytes) to take two reads.
class CopyBoundSource final : public DatasetSource {
 public:
  explicit CopyBoundSource(DatasetSourceRef inner) : inner_(std::move(inner)) {}
  const Schema& schema() const override { return inner_->schema(); }
  std::string data_dir() const override { return inner_->data_dir(); }
  FragmentList fragments() const override { return inner_->fragments(); }
  uint64_t io_parallelism() const override { return inner_->io_parallelism(); }
  uint64_t block_size() const override { return inner_->block_size(); }
  bool is_local() const override { return inner_->is_local(); }
  bool maps_data_files() const override { return false; }
  bool runs_batch_steps() const override { return inner_->runs_batch_steps(); }
  pv::runtime::Task<Result<q::SendableRecordBatchStream>> read_fragment(Fragment fragment, SchemaPtr projection,
                                                                        FragmentReadOptions options) const override {
    return inner_->read_fragment(std::move(fragment), std::move(projection), std::move(options));
  }
  pv::runtime::Task<Result<col::RecordBatch>> take_rows(std::vector<uint64_t> row_ids,
                                                        SchemaPtr projection) const override {
    return inner_->take_rows(std::move(row_ids), std::move(projection));
  }
  pv::runtime::Task<Result<uint64_t>> count_live_rows(Fragment fragment) const override {
    return inner_->count_live_rows(std::move(fragment));
  }
  vexil_io::scheduler::ScanSchedulerPtr new_scan_scheduler(uint64_t io_buffer_size) const override {
    return inner_->new_scan_scheduler(io_buffer_size);
  }

 private:
  DatasetSourceRef inner_;
};

// The wide rows written in `kFragments` fragments, and a scan of them.
struct ScanFixture {
  std::filesystem::path dir = vexil::dataset::testing::scratch_dir("scan-step-reads");
  std::optional<vexil::dataset::Dataset> ds;
  std::shared_ptr<const scan::VexilScanExec> node;

  ScanFixture() {
    vexil::dataset::write::DatasetWriteParams p;
    p.max_file_rows = kFragmentRows;
    auto batch = wide_rows();
    auto reader = std::make_unique<col::VectorRecordBatchReader>(batch.schema(), std::vector<col::RecordBatch>{batch});
    auto written = block_on(vexil::dataset::write::write_dataset((dir / "ds.vexil").string(), p, std::move(reader)));
    EXPECT_TRUE(written.has_value()) << written.error().display();
    if (!written) return;
    ds.emplace(std::move(written).value());
    EXPECT_EQ(ds->manifest().fragments->size(), size_t(kFragments));
    DatasetSourceRef src = std::make_shared<const CopyBoundSource>(
        std::make_shared<const vexil::dataset::scanner::DatasetScanSource>(*ds));
    auto base = std::make_shared<vexil_core::datatypes::SchemaProjectionBase>(src->schema());
    auto projection = sch::projection_union_owned_columns(sch::projection_empty(base), {"id", "v"},
                                                          vexil_core::datatypes::MissingFieldPolicy::Fail)
                          .value();
    scan::VexilScanConfig config;
    config.batch_size = 256;
    auto read = std::make_shared<const vexil_core::datatypes::Schema>(sch::projection_to_schema(projection));
    node = scan::new_scan_exec(src, src->fragments(), std::nullopt, read, config);
  }
  ~ScanFixture() {
    node.reset();
    ds.reset();
    std::filesystem::remove_all(dir);
  }

  // The scan with `step`, which keeps the ids.
  q::SendableRecordBatchStream stream(q::BatchStepRef step) {
    auto ids_only = col::Schema::make({col::Field::make("id", col::DataType::int64(), false)});
    auto s = node->execute_with_step(0, vexil::index::testing::task_ctx(), std::move(step), ids_only);
    EXPECT_TRUE(s.has_value() && s.value()) << (s.has_value() ? "no stream" : s.error().display());
    return std::move(*s.value());
  }
};

int64_t first_id(const col::RecordBatch& b) { return dynamic_cast<const col::Int64Array&>(*b.column(0)).value(0); }

std::vector<int64_t> ids_of(const std::vector<col::RecordBatch>& batches) {
  std::vector<int64_t> ids;
  for (const auto& b : batches) {
    const auto& a = dynamic_cast<const col::Int64Array&>(*b.column(0));
    for (int64_t i = 0; i < a.len(); ++i) ids.push_back(a.value(i));
  }
  return ids;
}

// The scan with `step` gives every row once, in order.
void expect_every_row(ScanFixture& f, q::BatchStepRef step) {
  auto batches = block_on(q::collect(f.stream(std::move(step))));
  ASSERT_TRUE(batches.has_value()) << batches.error().display();
  auto ids = ids_of(batches.value());
  ASSERT_EQ(ids.size(), size_t(kRows));
  for (int64_t i = 0; i < kRows; ++i) ASSERT_EQ(ids[size_t(i)], i);
}

q::QResult<std::optional<col::RecordBatch>> ids_kept(const col::RecordBatch& b) {
  return std::optional<col::RecordBatch>(b.project({0}).value());
}

TEST(ScanStepReads, ReadsOfAFragmentRunSideBySide) {
  // Two reads at once at least, whatever the machine.
  CpuThreads threads("4");
  ScanFixture f;
  ASSERT_TRUE(f.node);
  auto overlap = std::make_shared<std::array<Overlap, kFragments>>();
  auto step = std::make_shared<const q::BatchStep>(
      [overlap](const col::RecordBatch& b) -> q::QResult<std::optional<col::RecordBatch>> {
        (*overlap)[size_t(first_id(b) / kFragmentRows)].enter();
        return ids_kept(b);
      });
  expect_every_row(f, step);
  for (int64_t k = 0; k < kFragments; ++k) EXPECT_GE((*overlap)[size_t(k)].most.load(), 2) << "fragment " << k;
}

// A scan of a single large fragment under a step reads it in several reads
// side by side, one for each thread the fragment's rows give: the whole
// fragment would otherwise be read and filtered on the one task that opens
// it. The rows still come once each, in order.
TEST(ScanStepReads, ASingleLargeFragmentIsReadInPiecesSideBySide) {
  CpuThreads threads("4");
  // 520 bytes a row: within the bound of one mapped read, and three times
  // the fewest bytes a read is cut down to.
  constexpr int kWide = 128;
  constexpr int64_t kRows = 24198;
  const auto dir = vexil::dataset::testing::scratch_dir("scan-step-one-fragment");
  {
    std::vector<int64_t> ids(kRows);
    std::vector<float> items(size_t(kRows) * kWide);
    for (int64_t i = 0; i < kRows; ++i) {
      ids[size_t(i)] = i;
      items[size_t(i) * kWide] = float(i);
    }
    auto schema = col::Schema::make(
        {col::Field::make("id", col::DataType::int64(), false),
         col::Field::make("v", col::DataType::fixed_size_list_of(col::DataType::float32(), kWide), false)});
    col::ArrayRef vectors =
        col::FixedSizeListArray::from_values(col::Float32Array::from_values(std::move(items)), kWide).value();
    auto batch = col::RecordBatch::try_new(schema, {col::Int64Array::from_values(std::move(ids)), vectors}).value();
    auto reader = std::make_unique<col::VectorRecordBatchReader>(schema, std::vector<col::RecordBatch>{batch});
    auto ds = block_on(vexil::dataset::write::write_dataset((dir / "ds.vexil").string(), {}, std::move(reader)));
    ASSERT_TRUE(ds.has_value()) << ds.error().display();
    ASSERT_EQ(ds->manifest().fragments->size(), 1u);
    DatasetSourceRef src = std::make_shared<const vexil::dataset::scanner::DatasetScanSource>(*ds);
    auto read = std::make_shared<const vexil_core::datatypes::Schema>(src->schema());
    auto node = scan::new_scan_exec(src, src->fragments(), std::nullopt, read, scan::VexilScanConfig{});
    auto overlap = std::make_shared<Overlap>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto step = std::make_shared<const q::BatchStep>(
        [overlap, calls](const col::RecordBatch& b) -> q::QResult<std::optional<col::RecordBatch>> {
          ++*calls;
          overlap->enter();
          return ids_kept(b);
        });
    auto ids_only = col::Schema::make({col::Field::make("id", col::DataType::int64(), false)});
    auto stream = node->execute_with_step(0, vexil::index::testing::task_ctx(), step, ids_only);
    ASSERT_TRUE(stream.has_value() && stream.value()) << (stream.has_value() ? "no stream" : stream.error().display());
    auto batches = block_on(q::collect(std::move(*stream.value())));
    ASSERT_TRUE(batches.has_value()) << batches.error().display();
    auto got = ids_of(batches.value());
    ASSERT_EQ(got.size(), size_t(kRows));
    for (int64_t i = 0; i < kRows; ++i) ASSERT_EQ(got[size_t(i)], i);
    EXPECT_GE(calls->load(), 2);
    EXPECT_GE(overlap->most.load(), 2);
  }
  std::filesystem::remove_all(dir);
}

// The reads of the fragments opened ahead start while the reads of the
// fragment the scan is at are still under way, not once the scan has handed
// on every batch of that one.
TEST(ScanStepReads, ReadsOfFragmentsOpenedAheadStartBesideTheCurrentOnes) {
  CpuThreads threads("4");
  ScanFixture f;
  ASSERT_TRUE(f.node);
  struct Seen {
    std::atomic<bool> later_started{false};
    std::atomic<int> first_reads{0};
    std::atomic<int> first_reads_met{0};
  };
  auto seen = std::make_shared<Seen>();
  auto step = std::make_shared<const q::BatchStep>(
      [seen](const col::RecordBatch& b) -> q::QResult<std::optional<col::RecordBatch>> {
        if (first_id(b) >= kFragmentRows) {
          seen->later_started = true;
          return ids_kept(b);
        }
        // A read of the first fragment waits (up to a second) for a read of
        // a later fragment to start.
        ++seen->first_reads;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!seen->later_started.load() && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (seen->later_started.load()) ++seen->first_reads_met;
        return ids_kept(b);
      });
  expect_every_row(f, step);
  EXPECT_EQ(seen->first_reads.load(), 2);
  EXPECT_EQ(seen->first_reads_met.load(), 2);
}

// Reads of fragments opened ahead that wait for a permit give up when the
// scan is dropped early; a step error is handed on and the scan goes on after it.
TEST(ScanStepReads, ErrorsAndEarlyEndsLeaveNoReadWaiting) {
  CpuThreads threads("2");
  ScanFixture f;
  ASSERT_TRUE(f.node);
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto step = std::make_shared<const q::BatchStep>(
      [calls](const col::RecordBatch& b) -> q::QResult<std::optional<col::RecordBatch>> {
        ++*calls;
        if (first_id(b) == kFragmentRows) return pv::Err(q::QueryError::execution("refused"));
        return ids_kept(b);
      });
  {
    // Every batch but the refused one, in order, with the error in its place.
    auto stream = f.stream(step);
    std::vector<int64_t> ids;
    int errors = 0;
    for (;;) {
      auto item = block_on(stream->next());
      if (!item) break;
      if (!item->has_value()) {
        EXPECT_NE(item->error().display().find("refused"), std::string::npos) << item->error().display();
        ++errors;
        continue;
      }
      for (int64_t id : ids_of({item->value()})) ids.push_back(id);
    }
    EXPECT_EQ(errors, 1);
    ASSERT_FALSE(ids.empty());
    for (size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]);
    EXPECT_EQ(ids.front(), 0);
    EXPECT_EQ(ids.back(), kRows - 1);
    EXPECT_TRUE(std::find(ids.begin(), ids.end(), kFragmentRows) == ids.end());
  }
  // Dropped after its first batch: the reads of the fragments opened ahead
  // stop, and the fragments' readers close with them.
  const int before = calls->load();
  std::weak_ptr<const q::BatchStep> held = step;
  {
    auto stream = f.stream(step);
    step.reset();
    auto item = block_on(stream->next());
    ASSERT_TRUE(item && item->has_value());
    EXPECT_EQ(first_id(item->value()), 0);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!held.expired() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(held.expired()) << "a read of the dropped scan still holds its step";
  EXPECT_LT(calls->load() - before, kFragments * 2);
}

}  // namespace
}  // namespace vexil::io::exec
