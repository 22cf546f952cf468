// Filtered reads through the dataset scanner over 10 million rows
// (SCALAR_BENCH_ROWS to change it) on local disk, in second-format files of
// one million rows: an Int64 column `i` of uniform values, a Utf8 column
// `s` of 1,000 distinct values and a Utf8 column `t` of 100,000 distinct
// values ("k" and six digits), a B-tree index on `i` and bitmap indexes on
// `s` and `t`. Each query runs twice: through the indexes, and with the scanner's
// scalar-index use switched off (a full read of the filter column and the
// query engine's predicate). The rows come back with both columns, so the
// indexed road includes the take of the matched rows.
//
// Queries: an Int64 equality (at most a few matches), a 0.1 % Int64 range,
// a 10-value Int64 IN list, one Utf8 value (0.1 %) and a 10-value Utf8 IN
// list (1 %); and the row count of the 0.1 % range.
//
// The crossover table (BM_Cross_*, argument: selectivity in units of
// 0.001 %, from 1 to 100,000, that is 0.001 % to 100 %, with 2 % and 5 %
// between 1 % and 10 %, and 20 % and 50 % past it): a range
// `i >= a AND i < b` over the B-tree, and a range `t >= 'k…' AND t < 'k…'`
// of as many distinct values over the bitmap, read with one more column, and
// the row count of the same filters.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPV_BENCH=ON
//   cmake --build build-bench --target bench_scalar_index_dataset
//   SCALAR_BENCH_ROWS=1000000 build-bench/bench/scalar_index/bench_scalar_index_dataset \
//       --benchmark_filter=Cross
//
// SCALAR_BENCH_DATA_DIR keeps the table with its indexes there between runs
// (one per row count; a table left incomplete by a stopped run is made
// again); SCALAR_BENCH_RUNS sets the runs of every case (default 3).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "pv/columnar/array.h"
#include "pv/columnar/builder.h"
#include "pv/runtime/runtime.h"
#include "vexil/dataset/builder.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/write/insert.h"
#include "vexil/index/index.h"

namespace {

namespace col = pv::columnar;
namespace fs = std::filesystem;
namespace vw = vexil::dataset::write;
namespace vs = vexil::dataset::scanner;
namespace vi = vexil::index;
using pv::runtime::block_on;

constexpr int64_t kDistinct = 1000;
constexpr int64_t kWideDistinct = 100000;
constexpr int64_t kBatchRows = 100000;

int64_t table_rows() {
  const char* e = std::getenv("SCALAR_BENCH_ROWS");
  return e ? std::max<int64_t>(kBatchRows, std::atoll(e)) : 10'000'000;
}

std::string label(int64_t k) { return "label_" + std::to_string(k * 7919 % 100003); }
std::string wide_label(int64_t k) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%06lld", static_cast<long long>(k));
  return buf;
}

col::SchemaRef schema() {
  return col::Schema::make({col::Field::make("i", col::DataType::int64(), false),
                            col::Field::make("s", col::DataType::utf8(), false),
                            col::Field::make("t", col::DataType::utf8(), false)});
}

template <class T>
T expect(vexil_core::Result<T> r, const char* what) {
  if (!r.has_value()) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().display().c_str());
    std::abort();
  }
  return std::move(r).value();
}

void expect_ok(vexil_core::Status s, const char* what) {
  if (!s.has_value()) {
    std::fprintf(stderr, "%s failed: %s\n", what, s.error().display().c_str());
    std::abort();
  }
}

struct Table {
  fs::path dir;
  vexil::dataset::Dataset dataset;
  int64_t n = 0;
  int64_t probe = 0;  // a value of `i` some row holds
  double write_s = 0, btree_s = 0, bitmap_s = 0, wide_bitmap_s = 0;

  bool keep = false;

  Table() {
    n = table_rows();
    if (const char* d = std::getenv("SCALAR_BENCH_DATA_DIR")) {
      dir = fs::path(d) / ("rows-" + std::to_string(n));
      keep = true;
    } else {
      dir = fs::temp_directory_path() / ("vexil-scalar-scan-bench-" + std::to_string(std::random_device{}()));
    }
    const fs::path done = dir / "complete";
    if (keep && fs::exists(done)) {
      std::ifstream in(done);
      in >> probe;
      dataset = expect(block_on(vexil::dataset::builder::DatasetBuilder::from_uri((dir / "ds").string()).load()),
                       "open");
      return;
    }
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::mt19937_64 rng(7);
    std::vector<col::RecordBatch> batches;
    for (int64_t at = 0; at < n; at += kBatchRows) {
      const int64_t len = std::min(kBatchRows, n - at);
      std::vector<int64_t> is(static_cast<size_t>(len));
      col::StringBuilder ss, ts;
      for (int64_t r = 0; r < len; ++r) {
        is[size_t(r)] = int64_t(rng() % uint64_t(n));
        if (at + r == n / 3) probe = is[size_t(r)];
        ss.append_value(label(int64_t(rng() % kDistinct)));
        ts.append_value(wide_label(int64_t(rng() % kWideDistinct)));
      }
      col::ArrayRef strings = ss.finish().value();
      col::ArrayRef wide = ts.finish().value();
      batches.push_back(
          col::RecordBatch::try_new(schema(), {col::Int64Array::from_values(std::move(is)), strings, wide}).value());
    }
    auto start = std::chrono::steady_clock::now();
    auto reader = std::make_unique<col::VectorRecordBatchReader>(schema(), std::move(batches));
    vw::DatasetWriteParams p;
    p.max_file_rows = 1'000'000;
    dataset = expect(block_on(vw::write_dataset((dir / "ds").string(), p, std::move(reader))), "write");
    auto built = std::chrono::steady_clock::now();
    write_s = std::chrono::duration<double>(built - start).count();
    expect_ok(
        block_on(vi::create_index(dataset, {"i"}, vi::IndexType::BTree, std::nullopt, vi::ScalarIndexParams(), false)),
        "B-tree");
    auto after_btree = std::chrono::steady_clock::now();
    btree_s = std::chrono::duration<double>(after_btree - built).count();
    expect_ok(
        block_on(vi::create_index(dataset, {"s"}, vi::IndexType::Bitmap, std::nullopt, vi::ScalarIndexParams(), false)),
        "bitmap");
    auto after_bitmap = std::chrono::steady_clock::now();
    bitmap_s = std::chrono::duration<double>(after_bitmap - after_btree).count();
    expect_ok(
        block_on(vi::create_index(dataset, {"t"}, vi::IndexType::Bitmap, std::nullopt, vi::ScalarIndexParams(), false)),
        "bitmap on t");
    wide_bitmap_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - after_bitmap).count();
    if (keep) std::ofstream(done) << probe;
  }
  ~Table() {
    if (!keep) fs::remove_all(dir);
  }
  static Table& get() {
    static Table t;
    return t;
  }
};

std::string int_eq() { return "i = " + std::to_string(Table::get().probe); }
std::string int_range() {
  const int64_t lo = table_rows() / 2;
  return "i >= " + std::to_string(lo) + " AND i < " + std::to_string(lo + table_rows() / 1000);
}
std::string int_in() {
  std::string list;
  for (int64_t k = 0; k < 10; ++k) list += (k ? ", " : "") + std::to_string(table_rows() / 11 * (k + 1));
  return "i IN (" + list + ")";
}
std::string str_eq() { return "s = '" + label(42) + "'"; }
std::string str_in() {
  std::string list;
  for (int64_t k = 0; k < 10; ++k) list += (k ? ", '" : "'") + label(k * 97) + "'";
  return "s IN (" + list + ")";
}

// Selectivity `units` × 0.001 %: a range from a quarter of the values, or
// from fewer when it would reach past the last.
std::string int_cross(int64_t units) {
  const int64_t width = std::max<int64_t>(1, table_rows() * units / 100000);
  const int64_t lo = std::min(table_rows() / 4, table_rows() - width);
  return "i >= " + std::to_string(lo) + " AND i < " + std::to_string(lo + width);
}
std::string str_cross(int64_t units) {
  const int64_t width = std::max<int64_t>(1, kWideDistinct * units / 100000);
  const int64_t lo = std::min(kWideDistinct / 4, kWideDistinct - width);
  return "t >= '" + wide_label(lo) + "' AND t < '" + wide_label(lo + width) + "'";
}

vs::Scanner scanner(const std::string& filter, bool indexed, std::vector<std::string> columns = {"i", "s"}) {
  auto s = vs::scan(Table::get().dataset);
  expect_ok(s.project_owned_columns(std::move(columns)), "project");
  s.set_sql_filter(filter);
  s.use_scalar_indices(indexed);
  return s;
}

void report(benchmark::State& state, uint64_t matched) {
  auto& t = Table::get();
  state.counters["rows_matched"] = double(matched);
  state.counters["rows_total"] = double(t.n);
  state.counters["write_s"] = t.write_s;
  state.counters["btree_build_s"] = t.btree_s;
  state.counters["bitmap_build_s"] = t.bitmap_s;
  state.counters["wide_bitmap_build_s"] = t.wide_bitmap_s;
}

// One untimed run first: the table is written and its indexes opened and
// cached before the clock starts.
void run_read(benchmark::State& state, const std::string& filter, bool indexed,
              std::vector<std::string> columns = {"i", "s"}) {
  uint64_t matched = 0;
  expect(block_on(scanner(filter, indexed, columns).try_into_batches()), "warm-up");
  for (auto _ : state) {
    auto s = scanner(filter, indexed, columns);
    auto out = expect(block_on(s.try_into_batches()), "scan");
    matched = 0;
    for (const auto& b : out) matched += uint64_t(b.num_rows());
  }
  report(state, matched);
}

void run_count(benchmark::State& state, const std::string& filter, bool indexed) {
  uint64_t matched = 0;
  expect(block_on(scanner(filter, indexed).count_rows()), "warm-up");
  for (auto _ : state) {
    auto s = scanner(filter, indexed);
    matched = expect(block_on(s.count_rows()), "count");
  }
  report(state, matched);
}

void BM_Plain_IntEq(benchmark::State& s) { run_read(s, int_eq(), false); }
void BM_BTree_IntEq(benchmark::State& s) { run_read(s, int_eq(), true); }
void BM_Plain_IntRange(benchmark::State& s) { run_read(s, int_range(), false); }
void BM_BTree_IntRange(benchmark::State& s) { run_read(s, int_range(), true); }
void BM_Plain_IntIn(benchmark::State& s) { run_read(s, int_in(), false); }
void BM_BTree_IntIn(benchmark::State& s) { run_read(s, int_in(), true); }
void BM_Plain_StrEq(benchmark::State& s) { run_read(s, str_eq(), false); }
void BM_Bitmap_StrEq(benchmark::State& s) { run_read(s, str_eq(), true); }
void BM_Plain_StrIn(benchmark::State& s) { run_read(s, str_in(), false); }
void BM_Bitmap_StrIn(benchmark::State& s) { run_read(s, str_in(), true); }
void BM_Plain_CountIntRange(benchmark::State& s) { run_count(s, int_range(), false); }
void BM_BTree_CountIntRange(benchmark::State& s) { run_count(s, int_range(), true); }

void BM_Cross_Int_Plain(benchmark::State& s) { run_read(s, int_cross(s.range(0)), false); }
void BM_Cross_Int_BTree(benchmark::State& s) { run_read(s, int_cross(s.range(0)), true); }
void BM_Cross_Str_Plain(benchmark::State& s) { run_read(s, str_cross(s.range(0)), false, {"t", "i"}); }
void BM_Cross_Str_Bitmap(benchmark::State& s) { run_read(s, str_cross(s.range(0)), true, {"t", "i"}); }
void BM_Cross_CountInt_Plain(benchmark::State& s) { run_count(s, int_cross(s.range(0)), false); }
void BM_Cross_CountInt_BTree(benchmark::State& s) { run_count(s, int_cross(s.range(0)), true); }
void BM_Cross_CountStr_Plain(benchmark::State& s) { run_count(s, str_cross(s.range(0)), false); }
void BM_Cross_CountStr_Bitmap(benchmark::State& s) { run_count(s, str_cross(s.range(0)), true); }

int64_t runs() {
  const char* e = std::getenv("SCALAR_BENCH_RUNS");
  return e ? std::max<int64_t>(1, std::atoll(e)) : 3;
}

// Selectivities 0.001 % to 100 %, each run SCALAR_BENCH_RUNS times (default 3).
void selectivities(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond);
  b->Iterations(runs());
  b->ArgName("sel_1e-5");
  for (int64_t units : {1, 10, 100, 1000, 2000, 5000, 10000, 20000, 50000, 100000}) b->Arg(units);
}

#define RUNS(b) BENCHMARK(b)->Unit(benchmark::kMillisecond)->Iterations(runs())
RUNS(BM_Plain_IntEq);
RUNS(BM_BTree_IntEq);
RUNS(BM_Plain_IntRange);
RUNS(BM_BTree_IntRange);
RUNS(BM_Plain_IntIn);
RUNS(BM_BTree_IntIn);
RUNS(BM_Plain_StrEq);
RUNS(BM_Bitmap_StrEq);
RUNS(BM_Plain_StrIn);
RUNS(BM_Bitmap_StrIn);
RUNS(BM_Plain_CountIntRange);
RUNS(BM_BTree_CountIntRange);

#define CROSS(b) BENCHMARK(b)->Apply(selectivities)
CROSS(BM_Cross_Int_Plain);
CROSS(BM_Cross_Int_BTree);
CROSS(BM_Cross_Str_Plain);
CROSS(BM_Cross_Str_Bitmap);
CROSS(BM_Cross_CountInt_Plain);
CROSS(BM_Cross_CountInt_BTree);
CROSS(BM_Cross_CountStr_Plain);
CROSS(BM_Cross_CountStr_Bitmap);

}  // namespace
