// The reads of a fragment under a step run side by side on the pool, not
// one after another on the thread that hands them out: with its pages at
// hand a read never waits, so a read task started on the spawning thread
// would run its decode and the step there to the end before the next read
// is even handed out.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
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
// 4 MiB, holds about a thousand of them and one fragment takes two. The
// fragments after the first are opened ahead, their pages loaded before
// their reads are handed out.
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

TEST(ScanStepReads, ReadsOfAFragmentRunSideBySide) {
  // Two reads at once at least, whatever the machine.
  const char* threads = std::getenv("VEXIL_CPU_THREADS");
  const std::string kept = threads ? threads : "";
  setenv("VEXIL_CPU_THREADS", "4", 1);
  const auto dir = vexil::dataset::testing::scratch_dir("scan-step-reads");
  {
    vexil::dataset::write::DatasetWriteParams p;
    p.max_file_rows = kFragmentRows;
    auto batch = wide_rows();
    auto reader = std::make_unique<col::VectorRecordBatchReader>(batch.schema(), std::vector<col::RecordBatch>{batch});
    auto ds = block_on(vexil::dataset::write::write_dataset((dir / "ds.vexil").string(), p, std::move(reader)));
    ASSERT_TRUE(ds.has_value()) << ds.error().display();
    ASSERT_EQ(ds->manifest().fragments->size(), size_t(kFragments));

    DatasetSourceRef src = std::make_shared<const vexil::dataset::scanner::DatasetScanSource>(*ds);
    auto base = std::make_shared<vexil_core::datatypes::SchemaProjectionBase>(src->schema());
    auto projection = sch::projection_union_owned_columns(sch::projection_empty(base), {"id", "v"},
                                                          vexil_core::datatypes::MissingFieldPolicy::Fail)
                          .value();
    scan::VexilScanConfig config;
    config.batch_size = 256;
    auto read = std::make_shared<const vexil_core::datatypes::Schema>(sch::projection_to_schema(projection));
    auto node = scan::new_scan_exec(src, src->fragments(), std::nullopt, read, config);

    auto overlap = std::make_shared<std::array<Overlap, kFragments>>();
    auto step = std::make_shared<const q::BatchStep>(
        [overlap](const col::RecordBatch& b) -> q::QResult<std::optional<col::RecordBatch>> {
          const auto& id = dynamic_cast<const col::Int64Array&>(*b.column(0));
          (*overlap)[size_t(id.value(0) / kFragmentRows)].enter();
          return std::optional<col::RecordBatch>(b.project({0}).value());
        });
    auto ids_only = col::Schema::make({col::Field::make("id", col::DataType::int64(), false)});
    auto stream = node->execute_with_step(0, vexil::index::testing::task_ctx(), step, ids_only);
    ASSERT_TRUE(stream.has_value() && stream.value()) << (stream.has_value() ? "no stream" : stream.error().display());
    auto batches = block_on(q::collect(std::move(*stream.value())));
    ASSERT_TRUE(batches.has_value()) << batches.error().display();
    std::vector<int64_t> ids;
    for (const auto& b : batches.value()) {
      const auto& a = dynamic_cast<const col::Int64Array&>(*b.column(0));
      for (int64_t i = 0; i < a.len(); ++i) ids.push_back(a.value(i));
    }
    ASSERT_EQ(ids.size(), size_t(kRows));
    for (int64_t i = 0; i < kRows; ++i) ASSERT_EQ(ids[size_t(i)], i);
    for (int64_t f = 0; f < kFragments; ++f) EXPECT_GE((*overlap)[size_t(f)].most.load(), 2) << "fragment " << f;
  }
  std::filesystem::remove_all(dir);
  if (threads)
    setenv("VEXIL_CPU_THREADS", kept.c_str(), 1);
  else
    unsetenv("VEXIL_CPU_THREADS");
}

}  // namespace
}  // namespace vexil::io::exec
