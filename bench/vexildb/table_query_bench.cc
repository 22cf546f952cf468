// k = 5 over 100,000 rows of 1,024 floats (VEXILDB_BENCH_ROWS to change the
// row count): the table's road (read access, schema check, scanner setters,
// plan, run) beside the scanner's plan built and run on the same dataset.
// Both roads build the same plan (checked once at start-up), so the plan
// building alone, timed apart, is what the layer adds to a query.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "pv/base/random.h"
#include "pv/columnar/builder.h"
#include "pv/query/plan.h"
#include "pv/query/stream.h"
#include "pv/runtime/runtime.h"
#include "vexil/dataset/builder.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil_query/exec.h"
#include "vexildb/connection.h"

namespace {

namespace col = pv::columnar;
// The query vector is filled to this same width, so that it matches the fixed-size list column it
// is compared with.
constexpr int kDim = 1024;
constexpr int kBatchRows = 10000;

col::SchemaRef schema() {
  return col::Schema::make(
      {col::Field::make("id", col::DataType::int64(), false),
       col::Field::make("vector", col::DataType::fixed_size_list_of(col::DataType::float32(), kDim))});
}

// Builds one batch whose ids run on from `first`. The generator comes in by reference, so
// successive batches continue a single random sequence; a copy would give every batch the same
// vectors.
col::RecordBatch batch(int64_t first, int rows, std::mt19937& gen) {
  std::uniform_real_distribution<float> d(-1, 1);
  col::Int64Builder ids;
  col::Float32Builder values;
  for (int i = 0; i < rows; ++i) {
    ids.append_value(first + i);
    for (int j = 0; j < kDim; ++j) values.append_value(d(gen));
  }
  col::ArrayRef id = ids.finish(), flat = values.finish();
  // Regroups the flat values, rows * kDim floats in row order, into one list per row without any
  // offsets.
  col::ArrayRef vec = col::FixedSizeListArray::from_values(flat, kDim).value();
  return col::RecordBatch::try_new(schema(), {id, vec}).value();
}

// Owns a temporary directory holding one data set, opened twice: as a table and directly as a
// dataset. Both roads therefore read the same files.
struct Fixture {
  std::filesystem::path dir;
  std::optional<vexildb::Table> table;
  std::optional<vexil::dataset::Dataset> dataset;
  std::vector<float> query;

  Fixture() {
    int64_t rows = 100000;
    if (const char* env = std::getenv("VEXILDB_BENCH_ROWS")) rows = std::atoll(env);
    dir = std::filesystem::temp_directory_path() / ("vexildb-bench-" + pv::uuid_v4());
    auto db = pv::runtime::block_on(vexildb::connection::connect(dir.string()).execute()).value();
    // The fixed seed makes the rows and the query repeat from run to run.
    std::mt19937 gen(42);
    std::vector<col::RecordBatch> batches;
    for (int64_t first = 0; first < rows; first += kBatchRows) {
      // The last batch takes what is left: 25,000 rows give batches of 10,000, 10,000 and 5,000.
      batches.push_back(batch(first, static_cast<int>(std::min<int64_t>(kBatchRows, rows - first)), gen));
    }
    vexildb::connection::TableCreateOptions o;
    o.name = "document_chunks";
    auto reader = std::make_unique<col::VectorRecordBatchReader>(schema(), std::move(batches));
    table = pv::runtime::block_on(db->create_table(std::move(o), std::move(reader))).value();
    // Opens the directory the table layer has just written, so this path must follow the table
    // name set above and the load must come after the create.
    dataset = pv::runtime::block_on(
                  vexil::dataset::builder::DatasetBuilder::from_uri((dir / "document_chunks.vexil").string()).load())
                  .value();
    std::uniform_real_distribution<float> d(-1, 1);
    // Drawn after all the rows from the same generator, so a different row count also gives a
    // different query vector.
    for (int j = 0; j < kDim; ++j) query.push_back(d(gen));
  }
  ~Fixture() {
    // The error-code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Takes the vector by value so the coroutine owns it across suspension; the table is only
// referenced and must outlive the task. Counting the rows makes use of the result.
pv::runtime::Task<size_t> table_query(const vexildb::Table& table, std::vector<float> q) {
  auto rows = co_await table.vector_search(vexildb::VectorSearchQuery::nearest_to(std::move(q), 5));
  size_t n = 0;
  for (const auto& b : rows.value()) n += static_cast<size_t>(b.num_rows());
  co_return n;
}

// Takes the table's road for the same k = 5 request as table_query but stops once the plan exists,
// so nothing is executed.
pv::runtime::Task<pv::query::ExecutionPlanRef> table_plan(const vexildb::Table& table, std::vector<float> q) {
  auto plan = co_await table.inner()->plan_vector_query(vexildb::VectorSearchQuery::nearest_to(std::move(q), 5),
                                                        vexildb::ExecutionOptions{});
  co_return plan.value();
}

// Sets by hand what the table layer has to arrive at: the key as a Float32 array, the column, k,
// the limit and the batch size. Changing one of them can make the plan comparison in fixture()
// report a difference.
pv::runtime::Task<pv::query::ExecutionPlanRef> scanner_plan(const vexil::dataset::Dataset& ds, std::vector<float> q) {
  auto scanner = vexil::dataset::scanner::scan(ds);
  col::Float32Builder b;
  for (float x : q) b.append_value(x);
  col::ArrayRef key = b.finish();
  (void)scanner.set_nearest("vector", key, 5);
  (void)scanner.set_limit_offset(5, std::nullopt);
  scanner.batch_size(1024);
  auto plan = co_await scanner.create_plan();
  co_return plan.value();
}

// Ends like table_query, with collected batches and a row count, so the two timings cover the same
// work after planning.
pv::runtime::Task<size_t> scanner_query(const vexil::dataset::Dataset& ds, std::vector<float> q) {
  auto plan = co_await scanner_plan(ds, std::move(q));
  auto stream = vexil_query::exec::run_plan_stream(plan);
  auto batches = co_await pv::query::collect(std::move(stream).value());
  size_t n = 0;
  for (const auto& bt : batches.value()) n += static_cast<size_t>(bt.num_rows());
  co_return n;
}

// The function-local statics are set up on the first call, the data before the comparison that
// needs it, and then serve all four benchmarks. Plans are compared as displayed text; a difference
// is printed to stderr and the benchmarks still run.
Fixture& fixture() {
  static Fixture f;
  static const bool same = [] {
    auto a = pv::query::display_plan(*pv::runtime::block_on(table_plan(*f.table, f.query)));
    auto b = pv::query::display_plan(*pv::runtime::block_on(scanner_plan(*f.dataset, f.query)));
    if (a != b) std::fprintf(stderr, "the two roads plan differently:\n%s\n%s\n", a.c_str(), b.c_str());
    return a == b;
  }();
  (void)same;
  return f;
}

void BM_TableVectorQuery(benchmark::State& state) {
  // Called before the loop, so writing the data set is not timed. The copy of the query vector
  // made for each call is timed, on both roads alike.
  auto& f = fixture();
  for (auto _ : state) {
    size_t n = pv::runtime::block_on(table_query(*f.table, f.query));
    benchmark::DoNotOptimize(n);
  }
}
// Wall time is used because the CPU time of the calling thread would leave out work done on other
// threads.
BENCHMARK(BM_TableVectorQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScannerPlanAlone(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    size_t n = pv::runtime::block_on(scanner_query(*f.dataset, f.query));
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ScannerPlanAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// Plan building only: what the table adds before the shared execution.
void BM_TablePlanOnly(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(pv::runtime::block_on(table_plan(*f.table, f.query)));
}
BENCHMARK(BM_TablePlanOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ScannerPlanOnly(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(pv::runtime::block_on(scanner_plan(*f.dataset, f.query)));
}
BENCHMARK(BM_ScannerPlanOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
