// Scans of a dataset of {id Int64, category Int32 of 100 values, vector of
// 768 Float32} in second-format files on the local store (written once,
// then read warm), against a hand-written loop over the decoded arrays:
//   - category = 7 -> id, vector (1 % of the rows)
//   - category < 50 -> id (50 %)
//   - exact top-10 by L2 over every vector (the loop: the linear-algebra
//     kernel, one heap per thread)
// and a memcpy of the vector bytes for the bandwidth figure.
//
// PV_BENCH_ROWS sets the rows (default 100,000; 1,000,000 is 3 GB).
// PV_BENCH_FORMAT sets the data files' version ("legacy" for first-format
// files, whose filtered scans read only the batches their statistics allow;
// default 2.0).
#include <benchmark/benchmark.h>

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <queue>
#include <random>

#include "pv/columnar/array.h"
#include "pv/columnar/ipc.h"
#include "pv/runtime/runtime.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/write/insert.h"
#include "vexil_encoding/version.h"
#include "vexil_linalg/distance/kernels.h"

namespace {

namespace col = pv::columnar;
namespace fs = std::filesystem;
namespace vw = vexil::dataset::write;
namespace vs = vexil::dataset::scanner;
using pv::runtime::block_on;

// Length of each vector in floats. The schema, the query and the pointer arithmetic over the flat
// value arrays share it, so one vector takes 768 * 4 = 3,072 bytes.
constexpr int32_t kDim = 768;
constexpr int64_t kBatchRows = 10000;

// A set PV_BENCH_ROWS is raised to at least one batch, so text that atoll reads as 0 gives 10,000
// rows, not an empty table.
int64_t table_rows() {
  const char* v = std::getenv("PV_BENCH_ROWS");
  return v ? std::max<int64_t>(kBatchRows, std::atoll(v)) : 100000;
}

// Column order matters: the hand-written loops and vector_values fetch id, category and vector by
// position 0, 1 and 2, while the scans go by name.
col::SchemaRef schema() {
  auto item = col::Field::make("item", col::DataType::float32(), true);
  return col::Schema::make({col::Field::make("id", col::DataType::int64(), false),
                            col::Field::make("category", col::DataType::int32(), false),
                            col::Field::make("vector", col::DataType::fixed_size_list(item, kDim), true)});
}

// The seed depends only on the first row's number, so each run draws the same data for a batch
// while different batches differ. The batch at 20,000 holds ids 20,000 to 29,999.
col::RecordBatch make_batch(int64_t first) {
  std::mt19937_64 rng(uint64_t(first) + 11);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<int64_t> ids(kBatchRows);
  std::vector<int32_t> cats(kBatchRows);
  std::vector<float> values(size_t(kBatchRows) * kDim);
  for (int64_t r = 0; r < kBatchRows; ++r) {
    ids[size_t(r)] = first + r;
    // Categories are drawn before the vectors from the same generator, so changing the order of
    // the draws changes the data. About 100 of a batch's 10,000 rows fall on any one value.
    cats[size_t(r)] = int32_t(rng() % 100);
  }
  for (auto& v : values) v = u(rng);
  auto vec = col::FixedSizeListArray::from_values(col::Float32Array::from_values(std::move(values)), kDim).value();
  return col::RecordBatch::try_new(schema(), {col::Int64Array::from_values(std::move(ids)),
                                              col::Int32Array::from_values(std::move(cats)), vec})
      .value();
}

// The dataset on disk and the same rows decoded in memory.
struct Table {
  fs::path dir;
  vexil::dataset::Dataset dataset;
  std::vector<col::RecordBatch> batches;
  std::vector<float> query;

  Table() {
    dir = fs::temp_directory_path() / ("vexil-scan-bench-" + std::to_string(std::random_device{}()));
    int64_t rows = table_rows();
    // make_batch yields full batches, so the default 100,000 rows become 10 batches, about 307 MB
    // of vector values kept in memory until exit.
    for (int64_t at = 0; at < rows; at += kBatchRows) batches.push_back(make_batch(at));
    // The batches are passed without a move because the loop benchmarks read these same rows
    // later; that is what makes scan and loop comparable.
    auto reader = std::make_unique<col::VectorRecordBatchReader>(schema(), batches);
    vw::DatasetWriteParams p;
    p.max_file_rows = 250000;
    // Without the variable the writer's own default version stays. A value that does not parse
    // stops the run, so that no figures are reported for a format other than the one asked for.
    if (const char* format = std::getenv("PV_BENCH_FORMAT")) {
      auto version = vexil_encoding::version::parse(format);
      if (!version.has_value()) {
        std::fprintf(stderr, "PV_BENCH_FORMAT: %s\n", version.error().display().c_str());
        std::abort();
      }
      p.storage_version = version.value();
    }
    auto ds = block_on(vw::write_dataset(dir.string(), p, std::move(reader)));
    if (!ds.has_value()) {
      std::fprintf(stderr, "write failed: %s\n", ds.error().display().c_str());
      std::abort();
    }
    dataset = std::move(ds).value();
    // One fixed query, every component 0.25, serves both the scanner's top 10 and the loop's, so
    // both rank the same distances.
    query.assign(kDim, 0.25f);
    warm_page_cache();
  }
  // Reads every file of the dataset once, so that the first benchmark does
  // not pay for pages the write left to the disk (the figures are of a warm
  // cache; scattered reads of a cold file cost seconds at 1,000,000 rows).
  void warm_page_cache() const {
    std::vector<char> buf(size_t(1) << 22);
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      std::FILE* f = std::fopen(e.path().c_str(), "rb");
      if (!f) continue;
      // A short read marks the end of the file. With the 4 MiB buffer a 10 MiB file takes reads of
      // 4, 4 and 2 MiB, and the third ends the loop.
      while (std::fread(buf.data(), 1, buf.size(), f) == buf.size()) {
      }
      std::fclose(f);
    }
  }
  ~Table() { fs::remove_all(dir); }
  // Built on the first call and shared by every benchmark after it. The library may call a
  // benchmark function several times while it settles the iteration count, and the static keeps
  // the dataset from being written again each time. Its destructor removes the directory at normal
  // exit.
  static Table& get() {
    static Table t;
    return t;
  }
  // Bytes of vector data one pass counts for in the GB/s figures: 100,000 * 768 * 4 = 307,200,000,
  // or 0.3072 GB.
  double vector_bytes() const { return double(table_rows()) * kDim * sizeof(float); }
};

// Start of the batch's vectors as one flat run of floats, row i at i * kDim. The list offset
// counts rows, hence the multiplication: a slice starting at row 3 skips 2,304 floats. The casts
// are not checked, so column 2 must be a fixed-size list of Float32. The pointer borrows the
// batch's memory and must not outlive it.
const float* vector_values(const col::RecordBatch& b) {
  auto fsl = std::dynamic_pointer_cast<const col::FixedSizeListArray>(b.column(2));
  auto values = std::dynamic_pointer_cast<const col::Float32Array>(fsl->values());
  return values->values().data() + fsl->offset() * kDim;
}

// Context switches of the whole process (every pool's threads) over the
// timed loop, per iteration: the hand-offs between threads, which the time
// alone hides on a loaded machine.
class SwitchCount {
 public:
  // Counting starts at construction, so create it after Table::get() and any other set-up: the
  // first get() writes the whole dataset, and its switches would otherwise be charged to the
  // scans.
  SwitchCount() : start_(now()) {}
  void report(benchmark::State& state) const {
    // For example, 1,200 switches over 40 iterations are reported as 30. The guard avoids a
    // division by zero when no iteration ran.
    if (state.iterations() > 0) state.counters["switches"] = double(now() - start_) / double(state.iterations());
  }

 private:
  static int64_t now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Voluntary switches (a thread blocked) and involuntary ones (it was preempted) are added, so
    // load from other processes raises the figure too.
    return int64_t(u.ru_nvcsw) + int64_t(u.ru_nivcsw);
  }
  int64_t start_;
};

// Runs the scan to its end with all result batches collected, and returns their row count. A
// failed scan aborts, since its short time would otherwise pass for a fast result.
uint64_t scan_rows(const vs::Scanner& s) {
  auto out = block_on(s.try_into_batches());
  if (!out.has_value()) {
    std::fprintf(stderr, "scan failed: %s\n", out.error().display().c_str());
    std::abort();
  }
  uint64_t n = 0;
  for (const auto& b : out.value()) n += uint64_t(b.num_rows());
  return n;
}

void BM_ScanEqualsOnePercent(benchmark::State& state) {
  auto& t = Table::get();
  uint64_t rows = 0;
  SwitchCount switches;
  for (auto _ : state) {
    // The scanner is made anew in each iteration, so its set-up is part of the measured time. The
    // filter names category, which the projection leaves out of the result.
    auto s = vs::scan(t.dataset);
    (void)s.project_str_columns({"id", "vector"});
    s.set_sql_filter("category = 7");
    rows = scan_rows(s);
  }
  switches.report(state);
  state.counters["rows"] = double(rows);
  // The rate counts the rows of the table, not the matches: 100,000 rows at 5 ms an iteration give
  // 20 million rows/s, whatever share the filter keeps.
  state.counters["rows/s"] = benchmark::Counter(double(table_rows()), benchmark::Counter::kIsIterationInvariantRate);
}

// The two halves of the 1 % scan: the filter over the cheap columns, and
// the take of the matching rows' vectors by row id.
void BM_ScanEqualsOnePercentIdsOnly(benchmark::State& state) {
  auto& t = Table::get();
  SwitchCount switches;
  for (auto _ : state) {
    auto s = vs::scan(t.dataset);
    (void)s.project_str_columns({"id"});
    s.set_sql_filter("category = 7");
    benchmark::DoNotOptimize(scan_rows(s));
  }
  switches.report(state);
}

// Only take_rows is timed. The scan that finds the matching row ids, the source and the projection
// are all prepared before the switch counter and the loop start.
void BM_TakeOnePercentVectors(benchmark::State& state) {
  auto& t = Table::get();
  auto s = vs::scan(t.dataset);
  (void)s.project_str_columns({"id"});
  s.set_sql_filter("category = 7");
  s.set_with_row_id();
  std::vector<uint64_t> ids;
  auto batches = block_on(s.try_into_batches()).value();
  for (const auto& b : batches) {
    auto c = std::dynamic_pointer_cast<const col::UInt64Array>(b.column_by_name("_rowid"));
    for (int64_t i = 0; i < c->len(); ++i) ids.push_back(c->value(i));
  }
  // Argument 0 keeps every match, about 1,000 at the default size; 1 and 100 keep only the first
  // ids. The min stops resize from padding a shorter list with zeros, which would be taken as row
  // id 0.
  if (state.range(0) > 0) ids.resize(std::min(ids.size(), size_t(state.range(0))));
  auto source = std::make_shared<const vs::DatasetScanSource>(t.dataset);
  auto projection = std::make_shared<const vexil_core::datatypes::Schema>(
      vexil_core::datatypes::schema::schema_project_strings(source->schema(), {"vector"}, false).value());
  SwitchCount switches;
  for (auto _ : state) {
    auto rows = block_on(source->take_rows(ids, projection));
    // A take that returned fewer rows would look faster, so the row count is checked in each
    // iteration.
    if (!rows.has_value() || rows.value().num_rows() != int64_t(ids.size())) std::abort();
  }
  switches.report(state);
  state.counters["rows"] = double(ids.size());
}

// Selected rows copied out (id and vector), as a result would hold them.
void BM_LoopEqualsOnePercent(benchmark::State& state) {
  auto& t = Table::get();
  uint64_t rows = 0;
  for (auto _ : state) {
    // The result vectors start empty in every iteration and reserve nothing, so their growth is
    // part of the loop's time.
    std::vector<int64_t> ids;
    std::vector<float> vecs;
    for (const auto& b : t.batches) {
      auto id = std::dynamic_pointer_cast<const col::Int64Array>(b.column(0))->values();
      auto cat = std::dynamic_pointer_cast<const col::Int32Array>(b.column(1))->values();
      const float* v = vector_values(b);
      for (size_t i = 0; i < cat.size(); ++i) {
        if (cat[i] != 7) continue;
        ids.push_back(id[i]);
        // Copies one whole vector: row 2 is floats 1,536 up to but not including 2,304.
        vecs.insert(vecs.end(), v + i * kDim, v + (i + 1) * kDim);
      }
    }
    rows = ids.size();
    // Makes the copied data count as used, so the compiler cannot drop the work.
    benchmark::DoNotOptimize(vecs.data());
  }
  state.counters["rows"] = double(rows);
  state.counters["rows/s"] = benchmark::Counter(double(table_rows()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ScanLessHalf(benchmark::State& state) {
  auto& t = Table::get();
  uint64_t rows = 0;
  SwitchCount switches;
  for (auto _ : state) {
    auto s = vs::scan(t.dataset);
    (void)s.project_str_columns({"id"});
    // Categories run from 0 to 99, so 50 of the 100 values match.
    s.set_sql_filter("category < 50");
    rows = scan_rows(s);
  }
  switches.report(state);
  state.counters["rows"] = double(rows);
  state.counters["rows/s"] = benchmark::Counter(double(table_rows()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LoopLessHalf(benchmark::State& state) {
  auto& t = Table::get();
  uint64_t rows = 0;
  for (auto _ : state) {
    std::vector<int64_t> ids;
    for (const auto& b : t.batches) {
      auto id = std::dynamic_pointer_cast<const col::Int64Array>(b.column(0))->values();
      auto cat = std::dynamic_pointer_cast<const col::Int32Array>(b.column(1))->values();
      for (size_t i = 0; i < cat.size(); ++i)
        if (cat[i] < 50) ids.push_back(id[i]);
    }
    rows = ids.size();
    benchmark::DoNotOptimize(ids.data());
  }
  state.counters["rows"] = double(rows);
  state.counters["rows/s"] = benchmark::Counter(double(table_rows()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ScanTopTen(benchmark::State& state) {
  auto& t = Table::get();
  for (auto _ : state) {
    auto s = vs::scan(t.dataset);
    (void)s.project_str_columns({"id"});
    (void)s.set_nearest("vector", col::Float32Array::from_values(t.query), 10);
    // The table has at least 10,000 rows, so an exact top 10 must return ten; any other count
    // stops the run.
    if (scan_rows(s) != 10) std::abort();
  }
  state.counters["GB/s"] = benchmark::Counter(t.vector_bytes() / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

// The read alone: every vector with its row id, as the search reads them.
void BM_ScanVectors(benchmark::State& state) {
  auto& t = Table::get();
  for (auto _ : state) {
    auto s = vs::scan(t.dataset);
    (void)s.project_str_columns({"vector"});
    s.set_with_row_id();
    benchmark::DoNotOptimize(scan_rows(s));
  }
  // Only the vector bytes are counted; the row ids read along with them are not.
  state.counters["GB/s"] = benchmark::Counter(t.vector_bytes() / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

// Each thread keeps its ten nearest rows over all the batches it happens to process, and the
// calling thread then merges these heaps into one. No lock is needed, because a heap is touched by
// its own thread until parallel_for returns.
void BM_LoopTopTen(benchmark::State& state) {
  auto& t = Table::get();
  using Entry = std::pair<float, int64_t>;
  for (auto _ : state) {
    // Declared inside the loop so that no candidates carry over from one iteration to the next.
    tbb::enumerable_thread_specific<std::priority_queue<Entry>> heaps;
    tbb::parallel_for(size_t(0), t.batches.size(), [&](size_t bi) {
      const auto& b = t.batches[bi];
      auto d = vexil_linalg::distance::l2_distances(
                   std::span<const float>(t.query),
                   std::span<const float>(vector_values(b), size_t(b.num_rows()) * kDim), kDim)
                   .value();
      auto ids = std::dynamic_pointer_cast<const col::Int64Array>(b.column(0))->values();
      auto& h = heaps.local();
      for (size_t i = 0; i < d.size(); ++i) {
        if (h.size() < 10) {
          // The priority queue keeps its largest entry on top, so top() is the worst of the ten
          // kept. A new row enters only if it is strictly nearer; with a top distance of 5.0, a
          // row at 4.9 replaces it and a row at 5.0 does not.
          h.emplace(d[i], ids[i]);
        } else if (d[i] < h.top().first) {
          h.pop();
          h.emplace(d[i], ids[i]);
        }
      }
    });
    std::priority_queue<Entry> all;
    for (auto& h : heaps)
      while (!h.empty()) {
        // Pushing first and then dropping the largest keeps the ten nearest seen so far. Two
        // threads with ten entries each make 20 pushes and 10 pops. Equal distances are ordered by
        // id here, so the larger id goes first.
        all.push(h.top());
        h.pop();
        if (all.size() > 10) all.pop();
      }
    benchmark::DoNotOptimize(all.top());
  }
  state.counters["GB/s"] = benchmark::Counter(t.vector_bytes() / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_MemcpyVectors(benchmark::State& state) {
  auto& t = Table::get();
  // Allocated and zero-filled before the timed loop, so the copy does not pay for the first touch
  // of its pages.
  std::vector<float> out(size_t(table_rows()) * kDim);
  for (auto _ : state) {
    size_t at = 0;
    for (const auto& b : t.batches) {
      size_t n = size_t(b.num_rows()) * kDim;
      std::memcpy(out.data() + at, vector_values(b), n * sizeof(float));
      // The position counts floats, not bytes: each batch moves it on by 7,680,000.
      at += n;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["GB/s"] = benchmark::Counter(t.vector_bytes() / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

// Wall time is used here and below because work done on pool threads would not show in the calling
// thread's CPU time. The per-second counters are divided by the same wall time.
BENCHMARK(BM_ScanEqualsOnePercent)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanEqualsOnePercentIdsOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
// The argument is the number of rows to take, with 0 for all matches.
BENCHMARK(BM_TakeOnePercentVectors)->Arg(0)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoopEqualsOnePercent)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanLessHalf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoopLessHalf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanTopTen)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanVectors)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoopTopTen)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyVectors)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The same rows as Arrow IPC streams for the DuckDB comparison
// (bench/scan/duckdb): PV_BENCH_ARROW_OUT=<dir> writes <dir>/part-NNNNN.arrows,
// 100,000 rows each, once; without it the case is not registered.
void BM_WriteArrowParts(benchmark::State& state) {
  // Not null here, since the benchmark is registered only when the variable is set.
  const char* out = std::getenv("PV_BENCH_ARROW_OUT");
  auto& t = Table::get();
  constexpr size_t kPartBatches = 10;
  double bytes = 0;
  for (auto _ : state) {
    fs::create_directories(out);
    // Reset in each iteration, so the GB counter is the size of one full set of parts.
    bytes = 0;
    // The last part may be shorter: 25 batches give parts of 10, 10 and 5.
    for (size_t first = 0, part = 0; first < t.batches.size(); first += kPartBatches, ++part) {
      auto w = col::ipc::StreamWriter::try_new(schema()).value();
      for (size_t i = first; i < std::min(t.batches.size(), first + kPartBatches); ++i) {
        if (!w.write(t.batches[i]).has_value()) std::abort();
      }
      auto data = w.finish().value();
      char name[32];
      std::snprintf(name, sizeof name, "part-%05zu.arrows", part);
      std::FILE* f = std::fopen((fs::path(out) / name).c_str(), "wb");
      // The result of fclose is checked as well, because buffered bytes may reach the disk only
      // then, and a full disk can show up as late as that.
      if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write %s\n", (fs::path(out) / name).c_str());
        std::abort();
      }
      bytes += double(data.size());
    }
  }
  state.counters["GB"] = bytes / 1e9;
}
// Runs during static initialisation, before the benchmarks start. When the variable is unset, the
// && stops before RegisterBenchmark is called. A single iteration is set because each one would
// write the same files again.
const bool kArrowPartsRegistered =
    std::getenv("PV_BENCH_ARROW_OUT") && benchmark::RegisterBenchmark("BM_WriteArrowParts", BM_WriteArrowParts)
                                             ->Unit(benchmark::kMillisecond)
                                             ->UseRealTime()
                                             ->Iterations(1);
