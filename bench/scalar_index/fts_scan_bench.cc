// Full-text search through the dataset scanner beside the same search on
// the opened inverted index, in one process and interleaved query by query
// so that both sides see the same machine load. The rows are PV_BENCH_DOCS
// (default 100,000) documents {id, text} of 100-300 words drawn from a Zipf
// law (s = 1.07) over the words of /usr/share/dict/french (seed 7), in
// second-format fragments of 50,000 rows on local disk, with an inverted
// index on `text` (default analysis, positions not kept). Each of the 100
// queries is one or two words of the middle ranks (100-20,000) and asks the
// top 10: the index side calls the index's search with every row allowed;
// the scanner side plans and runs the whole read (the search node, the
// brute-force half over no fragment, the best score per row, the sort and
// the take of `id`) and collects the batches. With PV_BENCH_DATA_DIR set the
// dataset, its index and the queries are written there once and opened
// again by later runs of the same PV_BENCH_DOCS (for a profiler).
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPV_BENCH=ON
//   cmake --build build-bench --target bench_scan_index_fts
//   build-bench/bench/scalar_index/bench_scan_index_fts
//
// Counters: the mean and the median microseconds a query on each side
// (index_us, index_med_us, scanner_us, …) and the scanner's overhead in per
// cent of the index's own time by both (overhead_pct, overhead_med_pct), and
// the median of the per-query ratios of the two sides (overhead_paired_pct).
// PV_BENCH_RUNS: passes over the 100
// queries (default 5). BM_Fts_ScannerBesideIndexInTask runs both sides the
// same way inside one task (no `block_on` around each query).
// BM_Fts_ExecutionBesideIndex times the run of plans
// built beforehand, beside the index's search. With PV_BENCH_PHASES set,
// BM_Fts_ScannerPhases also prints the plan and the time of each subtree of
// the plan run alone; PV_BENCH_PLAN_ONLY=n times n plannings alone, each
// under its own block_on (the hand-off to the runtime and back included),
// PV_BENCH_PLAN_INSIDE=n n plannings inside one task (counters plan_us for
// create_plan and scan_us for the scanner's set-up), and
// PV_BENCH_TAKE_ONLY=n n takes of the first query's rows alone, each
// under its own block_on or, with PV_BENCH_TAKE_IN_TASK set, all in one task (for a
// profiler). PV_BENCH_RUN_ONLY=n times n runs of plans built beforehand
// (the subtree at PV_BENCH_DEPTH of the first-child chain, default the
// whole plan) and PV_BENCH_INDEX_ONLY=n n searches on the index alone, for
// a count of context switches or a profile of each side; PV_BENCH_SCANNER_ONLY=n
// n whole scanner searches alone. PV_BENCH_LADDER=n
// runs n rounds of each subtree of that chain beside the index's search,
// interleaved, and prints each side's median; PV_BENCH_LADDER_IN_TASK=n
// the same with all the rounds inside one task (wall and CPU time).
#include <benchmark/benchmark.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../common/seeded_data.h"
#include "plan_depth.h"
#include "pv/columnar/columnar.h"
#include "pv/runtime/runtime.h"
#include "usage.h"
#include "vexil/dataset/builder.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/write/insert.h"
#include "vexil/index/index.h"
#include "vexil/index/params.h"
#include "vexil_index/prefilter.h"
#include "vexil_query/exec.h"

namespace {

namespace col = pv::columnar;
namespace fs = std::filesystem;
namespace vi = vexil::index;
namespace vs = vexil::dataset::scanner;
using pv::runtime::block_on;
using vexil_index::scalar::inverted::FullTextSearchQuery;

constexpr size_t kQueries = 100;
constexpr int64_t kK = 10;

size_t docs() {
  const char* e = std::getenv("PV_BENCH_DOCS");
  return e ? std::max<size_t>(1000, std::strtoull(e, nullptr, 10)) : 100000;
}

template <class T>
T expect(vexil_core::Result<T> r, const char* what) {
  if (!r.has_value()) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().display().c_str());
    std::abort();
  }
  return std::move(r).value();
}

// Words of letters only, lower case, distinct.
std::vector<std::string> dictionary() {
  auto out = pv_bench::letter_words();
  if (out.size() < 30000) {
    std::fprintf(stderr, "/usr/share/dict/french holds too few words\n");
    std::abort();
  }
  return out;
}

struct Data {
  fs::path dir;
  vexil::dataset::Dataset ds;
  std::shared_ptr<const vexil_index::scalar::inverted::index::InvertedIndex> index;
  std::vector<std::string> queries;
  double build_s = 0;
  bool keep = false;

  Data() {
    if (const char* kept = std::getenv("PV_BENCH_DATA_DIR")) {
      dir = kept;
      keep = true;
      if (open_kept()) return;
    }
    auto words = dictionary();
    std::mt19937_64 rng(7);
    std::shuffle(words.begin(), words.end(), rng);
    pv_bench::ZipfRanks zipf(words.size(), 1.07);
    auto draw = [&] { return std::min(zipf(rng), words.size() - 1); };
    const size_t n = docs();
    std::vector<std::string> texts;
    std::vector<int64_t> ids(n);
    texts.reserve(n);
    for (size_t d = 0; d < n; ++d) {
      ids[d] = int64_t(d);
      std::string t;
      const size_t len = 100 + rng() % 201;
      for (size_t i = 0; i < len; ++i) {
        if (i) t += ' ';
        t += words[draw()];
      }
      texts.push_back(std::move(t));
    }
    for (size_t q = 0; q < kQueries; ++q) {
      std::string text = words[100 + rng() % 19900];
      if (q % 2) text += " " + words[100 + rng() % 19900];
      queries.push_back(std::move(text));
    }
    if (!keep) dir = fs::temp_directory_path() / ("vexil-fts-scan-bench-" + std::to_string(std::random_device{}()));
    auto schema = col::Schema::make(
        {col::Field::make("id", col::DataType::int64(), false), col::Field::make("text", col::DataType::utf8(), true)});
    // Batches of one file's rows: the texts of a million documents are more
    // bytes than one string array's 32-bit offsets reach.
    constexpr size_t kBatchRows = 50000;
    std::vector<col::RecordBatch> batches;
    for (size_t at = 0; at < n; at += kBatchRows) {
      const size_t end = std::min(n, at + kBatchRows);
      std::vector<int64_t> some_ids(ids.begin() + ptrdiff_t(at), ids.begin() + ptrdiff_t(end));
      std::vector<std::string> some_texts(std::make_move_iterator(texts.begin() + ptrdiff_t(at)),
                                          std::make_move_iterator(texts.begin() + ptrdiff_t(end)));
      batches.push_back(col::RecordBatch::try_new(schema, {col::Int64Array::from_values(std::move(some_ids)),
                                                           col::StringArray::from_values(some_texts)})
                            .value());
    }
    texts.clear();
    auto reader = std::make_unique<col::VectorRecordBatchReader>(schema, std::move(batches));
    vexil::dataset::write::DatasetWriteParams p;
    p.max_file_rows = 50000;
    ds = expect(block_on(vexil::dataset::write::write_dataset((dir / "ds.vexil").string(), p, std::move(reader))),
                "write");
    auto start = std::chrono::steady_clock::now();
    auto built =
        block_on(vi::create_index(ds, {"text"}, vi::IndexType::Inverted, "text_idx", vi::InvertedIndexParams(), false));
    if (!built.has_value()) {
      std::fprintf(stderr, "index build failed: %s\n", built.error().display().c_str());
      std::abort();
    }
    build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (keep) {
      std::ofstream out(dir / "queries.txt");
      out << n << '\n';
      for (const auto& q : queries) out << q << '\n';
    }
    open_index();
  }

  // The dataset, index and queries a run with the same PV_BENCH_DATA_DIR and
  // PV_BENCH_DOCS left behind; false when there are none.
  bool open_kept() {
    std::ifstream in(dir / "queries.txt");
    size_t n = 0;
    if (!(in >> n) || n != docs()) return false;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) queries.push_back(line);
    if (queries.size() != kQueries) return false;
    ds = expect(block_on(vexil::dataset::builder::DatasetBuilder::from_uri((dir / "ds.vexil").string()).load()),
                "open kept dataset");
    open_index();
    return true;
  }

  void open_index() {
    auto entries = expect(block_on(vi::load_indices_by_name(ds, "text_idx")), "index list");
    auto opened = expect(
        block_on(vi::open_scalar_index(ds, "text", vexil_table::format::uuid_to_string(entries.front().uuid))), "open");
    index = opened->inverted;
    if (!index) {
      std::fprintf(stderr, "the index on text is not an inverted index\n");
      std::abort();
    }
  }
  ~Data() {
    if (keep) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static Data& get() {
    static Data d;
    return d;
  }
};

FullTextSearchQuery query_of(const Data& d, size_t q) {
  FullTextSearchQuery query;
  query.query = d.queries[q];
  query.limit = kK;
  return query;
}

size_t search_index(const Data& d, size_t q) {
  auto found = expect(block_on(d.index->full_text_search(
                          query_of(d, q), std::make_shared<const vexil_index::prefilter::PassAllPrefilter>())),
                      "index search");
  return found.size();
}

vs::Scanner scanner_of(const Data& d, size_t q) {
  auto s = vs::scan(d.ds);
  FullTextSearchQuery query;
  query.query = d.queries[q];
  if (!s.project_str_columns({"id"}).has_value() || !s.set_full_text_query(query).has_value() ||
      !s.set_limit_offset(kK, std::nullopt).has_value()) {
    std::fprintf(stderr, "scanner setup failed\n");
    std::abort();
  }
  return s;
}

size_t search_scanner(const Data& d, size_t q) {
  auto out = expect(block_on(scanner_of(d, q).try_into_batches()), "scanner search");
  size_t n = 0;
  for (const auto& b : out) n += size_t(b.num_rows());
  return n;
}

using pv_bench::Usage;

// The middle value of `v` (0 when empty).
double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Each side's mean and median time a query, and the second side's overhead
// over the first by both.
void report_beside(benchmark::State& state, const char* first, const std::vector<double>& a, const char* second,
                   const std::vector<double>& b) {
  double sa = 0, sb = 0;
  for (double x : a) sa += x;
  for (double x : b) sb += x;
  const std::string f(first), g(second);
  state.counters[f + "_us"] = a.empty() ? 0.0 : sa / double(a.size()) * 1e6;
  state.counters[g + "_us"] = b.empty() ? 0.0 : sb / double(b.size()) * 1e6;
  state.counters["overhead_pct"] = (sb / sa - 1.0) * 100.0;
  const double ma = median(a), mb = median(b);
  state.counters[f + "_med_us"] = ma * 1e6;
  state.counters[g + "_med_us"] = mb * 1e6;
  state.counters["overhead_med_pct"] = (mb / ma - 1.0) * 100.0;
  // Sample i of both sides is the same query in the same pass: the median of
  // their ratios pairs like with like (the queries' own times differ widely,
  // so the medians above may fall on different queries).
  std::vector<double> ratios;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] > 0) ratios.push_back(b[i] / a[i]);
  state.counters["overhead_paired_pct"] = ratios.empty() ? 0.0 : (median(ratios) - 1.0) * 100.0;
}

int64_t runs() {
  const char* e = std::getenv("PV_BENCH_RUNS");
  return e ? std::max<int64_t>(1, std::atoll(e)) : 5;
}

// Warm-up: every list the queries read in the caches on both sides, and
// both sides find the same number of rows.
void warm_both_sides(const Data& d) {
  for (size_t q = 0; q < kQueries; ++q) {
    const size_t a = search_index(d, q), b = search_scanner(d, q);
    if (a != b || a == 0) {
      std::fprintf(stderr, "query \"%s\": the index finds %zu rows, the scanner %zu\n", d.queries[q].c_str(), a, b);
      std::abort();
    }
  }
}

void BM_Fts_ScannerBesideIndex(benchmark::State& state) {
  auto& d = Data::get();
  warm_both_sides(d);
  using clock = std::chrono::steady_clock;
  std::vector<double> index_s, scanner_s;
  for (auto _ : state) {
    for (size_t q = 0; q < kQueries; ++q) {
      // Alternate which side goes first.
      for (int side = 0; side < 2; ++side) {
        const bool index_side = (side == 0) == (q % 2 == 0);
        auto t0 = clock::now();
        const size_t found = index_side ? search_index(d, q) : search_scanner(d, q);
        const double dt = std::chrono::duration<double>(clock::now() - t0).count();
        (index_side ? index_s : scanner_s).push_back(dt);
        benchmark::DoNotOptimize(found);
      }
    }
  }
  report_beside(state, "index", index_s, "scanner", scanner_s);
  state.counters["docs"] = double(docs());
  state.counters["build_s"] = d.build_s;
}

// The same two sides inside one task: every query of a pass awaited one
// after another, alternating sides as above, without a hand-off to the
// runtime around each one (a caller that searches from a task, as the
// application's effects do, pays none).
void BM_Fts_ScannerBesideIndexInTask(benchmark::State& state) {
  auto& d = Data::get();
  warm_both_sides(d);
  std::vector<double> index_s, scanner_s;
  auto pass = [](const Data* d, std::vector<double>* index_s,
                 std::vector<double>* scanner_s) -> pv::runtime::Task<size_t> {
    using clock = std::chrono::steady_clock;
    auto allowed = std::make_shared<const vexil_index::prefilter::PassAllPrefilter>();
    size_t rows = 0;
    for (size_t q = 0; q < kQueries; ++q) {
      for (int side = 0; side < 2; ++side) {
        const bool index_side = (side == 0) == (q % 2 == 0);
        auto t0 = clock::now();
        size_t found = 0;
        if (index_side) {
          auto query = query_of(*d, q);
          auto hits = co_await d->index->full_text_search(query, allowed);
          if (!hits.has_value()) std::abort();
          found = hits.value().size();
        } else {
          auto scanner = scanner_of(*d, q);
          auto batches = co_await scanner.try_into_batches();
          if (!batches.has_value()) std::abort();
          for (const auto& b : batches.value()) found += size_t(b.num_rows());
        }
        const double dt = std::chrono::duration<double>(clock::now() - t0).count();
        (index_side ? index_s : scanner_s)->push_back(dt);
        rows += found;
      }
    }
    co_return rows;
  };
  for (auto _ : state) benchmark::DoNotOptimize(block_on(pass(&d, &index_s, &scanner_s)));
  report_beside(state, "index", index_s, "scanner", scanner_s);
  state.counters["docs"] = double(docs());
}

// The scanner's execution alone beside the index's own search: each
// query's plan is built once, before the timing, and run anew each time
// (the run and the collection of its batches under one `block_on`, as the
// index side's search is).
// The rows of one run, or the run's error as text.
pv::runtime::Task<pv::Result<size_t, std::string>> run_and_count(pv::query::ExecutionPlanRef plan) {
  auto stream = vexil_query::exec::run_plan_stream(plan);
  if (!stream.has_value()) co_return pv::Err(stream.error().display());
  auto out = co_await pv::query::collect(std::move(stream).value());
  if (!out.has_value()) co_return pv::Err(out.error().display());
  size_t n = 0;
  for (const auto& b : out.value()) n += size_t(b.num_rows());
  co_return n;
}

size_t run_plan(const pv::query::ExecutionPlanRef& plan) {
  auto n = block_on(run_and_count(plan));
  if (!n.has_value()) {
    std::fprintf(stderr, "plan run failed: %s\n", n.error().c_str());
    std::abort();
  }
  return n.value();
}

// Each query's plan with the subtrees of its first-child chain, and the
// depths of that chain whose subtree has one output partition.
std::pair<std::vector<std::vector<pv::query::ExecutionPlanRef>>, std::vector<size_t>> ladder_of(const Data& d) {
  std::vector<std::vector<pv::query::ExecutionPlanRef>> ladder;
  for (size_t q = 0; q < kQueries; ++q) {
    std::vector<pv::query::ExecutionPlanRef> chain{expect(block_on(scanner_of(d, q).create_plan()), "plan")};
    while (!chain.back()->children().empty()) chain.push_back(chain.back()->children().front());
    ladder.push_back(std::move(chain));
  }
  std::vector<size_t> depths;
  for (size_t k = 0; k < ladder[0].size(); ++k)
    if (ladder[0][k]->output_partition_count() == 1) depths.push_back(k);
  return {std::move(ladder), std::move(depths)};
}

void BM_Fts_ExecutionBesideIndex(benchmark::State& state) {
  auto& d = Data::get();
  std::vector<pv::query::ExecutionPlanRef> plans;
  for (size_t q = 0; q < kQueries; ++q) plans.push_back(expect(block_on(scanner_of(d, q).create_plan()), "plan"));
  for (size_t q = 0; q < kQueries; ++q) {
    const size_t a = search_index(d, q), b = run_plan(plans[q]);
    if (a != b || a == 0) {
      std::fprintf(stderr, "query \"%s\": the index finds %zu rows, the plan %zu\n", d.queries[q].c_str(), a, b);
      std::abort();
    }
  }
  using clock = std::chrono::steady_clock;
  std::vector<double> index_s, exec_s;
  for (auto _ : state) {
    for (size_t q = 0; q < kQueries; ++q) {
      for (int side = 0; side < 2; ++side) {
        const bool index_side = (side == 0) == (q % 2 == 0);
        auto t0 = clock::now();
        const size_t found = index_side ? search_index(d, q) : run_plan(plans[q]);
        const double dt = std::chrono::duration<double>(clock::now() - t0).count();
        (index_side ? index_s : exec_s).push_back(dt);
        benchmark::DoNotOptimize(found);
      }
    }
  }
  report_beside(state, "index", index_s, "exec", exec_s);
}

// Planning beside running the plan, and each subtree of the plan's
// first-child chain run alone (with PV_BENCH_PHASES set).
void BM_Fts_ScannerPhases(benchmark::State& state) {
  auto& d = Data::get();
  if (!std::getenv("PV_BENCH_PHASES")) {
    state.SkipWithError("set PV_BENCH_PHASES to run");
    return;
  }
  std::fprintf(stderr, "%s\n", expect(block_on(scanner_of(d, 0).explain_plan(true)), "explain").c_str());
  using clock = std::chrono::steady_clock;
  if (const char* n = std::getenv("PV_BENCH_PLAN_INSIDE")) {
    const long count = std::max(1L, std::atol(n));
    double spent = 0, scan_s = 0;
    for (auto _ : state) {
      auto r = block_on([](const Data* d, long count) -> pv::runtime::Task<std::pair<double, double>> {
        double plan = 0, sc = 0;
        for (long i = 0; i < count; ++i) {
          auto t0 = std::chrono::steady_clock::now();
          auto s = scanner_of(*d, size_t(i) % kQueries);
          auto t1 = std::chrono::steady_clock::now();
          auto p = co_await s.create_plan();
          plan += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
          sc += std::chrono::duration<double>(t1 - t0).count();
          if (!p.has_value()) std::abort();
        }
        co_return std::pair<double, double>(plan, sc);
      }(&d, count));
      spent += r.first;
      scan_s += r.second;
    }
    state.counters["plan_us"] = spent / double(state.iterations() * count) * 1e6;
    state.counters["scan_us"] = scan_s / double(state.iterations() * count) * 1e6;
    return;
  }
  if (const char* n = std::getenv("PV_BENCH_PLAN_ONLY")) {
    // Planning alone, for a profiler: n plans per iteration.
    const long count = std::max(1L, std::atol(n));
    double spent = 0;
    for (auto _ : state) {
      auto t0 = clock::now();
      for (long i = 0; i < count; ++i)
        benchmark::DoNotOptimize(expect(block_on(scanner_of(d, size_t(i) % kQueries).create_plan()), "plan"));
      spent += std::chrono::duration<double>(clock::now() - t0).count();
    }
    state.counters["plan_us"] = spent / double(state.iterations() * count) * 1e6;
    return;
  }
  if (const char* n = std::getenv("PV_BENCH_INDEX_ONLY")) {
    // The index's own searches alone, for a profiler or a count of context
    // switches beside PV_BENCH_RUN_ONLY: n searches per iteration.
    const long count = std::max(1L, std::atol(n));
    double spent = 0;
    for (size_t q = 0; q < kQueries; ++q) benchmark::DoNotOptimize(search_index(d, q));  // warm-up
    const Usage before = Usage::now();
    CALLGRIND_ZERO_STATS;
    for (auto _ : state) {
      auto t0 = clock::now();
      for (long i = 0; i < count; ++i) benchmark::DoNotOptimize(search_index(d, size_t(i) % kQueries));
      spent += std::chrono::duration<double>(clock::now() - t0).count();
    }
    CALLGRIND_DUMP_STATS;
    Usage::report(state, before, double(state.iterations() * count));
    state.counters["index_us"] = spent / double(state.iterations() * count) * 1e6;
    return;
  }
  if (const char* n = std::getenv("PV_BENCH_SCANNER_ONLY")) {
    // Whole scanner searches (planning, run and collection under one
    // `block_on` each) alone, for a profiler: n per iteration.
    const long count = std::max(1L, std::atol(n));
    double spent = 0;
    for (size_t q = 0; q < kQueries; ++q) benchmark::DoNotOptimize(search_scanner(d, q));  // warm-up
    const Usage before = Usage::now();
    CALLGRIND_ZERO_STATS;
    for (auto _ : state) {
      auto t0 = clock::now();
      for (long i = 0; i < count; ++i) benchmark::DoNotOptimize(search_scanner(d, size_t(i) % kQueries));
      spent += std::chrono::duration<double>(clock::now() - t0).count();
    }
    CALLGRIND_DUMP_STATS;
    Usage::report(state, before, double(state.iterations() * count));
    state.counters["scanner_us"] = spent / double(state.iterations() * count) * 1e6;
    return;
  }
  if (const char* n = std::getenv("PV_BENCH_RUN_ONLY")) {
    // Runs of plans built beforehand alone: n runs per iteration of the
    // subtree at PV_BENCH_DEPTH (default 0, the whole plan) of the plan's
    // first-child chain.
    const long count = std::max(1L, std::atol(n));
    const auto plans = pv_bench::subtrees_at_depth(
        kQueries, [&](size_t q) { return expect(block_on(scanner_of(d, q).create_plan()), "plan"); });
    double spent = 0;
    size_t rows = 0;
    for (size_t q = 0; q < kQueries; ++q) benchmark::DoNotOptimize(run_plan(plans[q]));  // warm-up
    const Usage before = Usage::now();
    for (auto _ : state) {
      auto t0 = clock::now();
      for (long i = 0; i < count; ++i) rows += run_plan(plans[size_t(i) % kQueries]);
      spent += std::chrono::duration<double>(clock::now() - t0).count();
    }
    Usage::report(state, before, double(state.iterations() * count));
    state.counters["rows"] = double(rows) / double(state.iterations() * count);
    state.counters["run_us"] = spent / double(state.iterations() * count) * 1e6;
    return;
  }
  if (const char* n = std::getenv("PV_BENCH_LADDER")) {
    // Each subtree of the first-child chain (of one output partition) and the
    // index's own search, interleaved: n rounds of the 100 queries on each
    // side in turn, the median of the rounds printed per side.
    const long rounds = std::max(1L, std::atol(n));
    auto [ladder, depths] = ladder_of(d);
    // Side 0 is the index; side i + 1 the subtree at depths[i].
    std::vector<std::vector<double>> per_round(depths.size() + 1);
    for (auto _ : state) {
      for (long r = 0; r < rounds; ++r) {
        for (size_t side = 0; side <= depths.size(); ++side) {
          auto t0 = clock::now();
          for (size_t q = 0; q < kQueries; ++q)
            benchmark::DoNotOptimize(side == 0 ? search_index(d, q) : run_plan(ladder[q][depths[side - 1]]));
          per_round[side].push_back(std::chrono::duration<double>(clock::now() - t0).count() / double(kQueries) * 1e6);
        }
      }
    }
    std::fprintf(stderr, "%8.1f us  the index's own search\n", median(per_round[0]));
    for (size_t i = 0; i < depths.size(); ++i) {
      std::fprintf(stderr, "%8.1f us  %s\n", median(per_round[i + 1]),
                   ladder[0][depths[i]]->display_line(pv::query::DisplayFormat::Default).c_str());
    }
    return;
  }
  if (const char* n = std::getenv("PV_BENCH_LADDER_IN_TASK")) {
    // The ladder with every round inside one task: the 100 queries of each
    // side awaited one after another, no hand-off to the runtime per run, so
    // that a node's own cost is the gap between two rungs. Per side the
    // median of the rounds' wall time and of the process's CPU time.
    const long rounds = std::max(1L, std::atol(n));
    auto [ladder, depths] = ladder_of(d);
    // PV_BENCH_LADDER_SIDE=s runs side s alone (0 the index, s the s-th
    // subtree from the top): for an instruction count under a simulator,
    // the difference of two sides' counts is the cost of the nodes between
    // (the rounds are dumped apart from the rest of the run).
    const char* only_env = std::getenv("PV_BENCH_LADDER_SIDE");
    const long only = only_env ? std::atol(only_env) : -1;
    struct Rounds {
      std::vector<std::vector<double>> wall, cpu;
    };
    Rounds per_round;
    // The last side plans each query anew and runs it: the whole scanner.
    per_round.wall.resize(depths.size() + 2);
    per_round.cpu.resize(depths.size() + 2);
    auto all = [](const Data* d, const std::vector<std::vector<pv::query::ExecutionPlanRef>>* ladder,
                  const std::vector<size_t>* depths, long rounds, long only, Rounds* out) -> pv::runtime::Task<size_t> {
      size_t rows = 0;
      auto pass = std::make_shared<const vexil_index::prefilter::PassAllPrefilter>();
      for (long r = 0; r < rounds; ++r) {
        for (size_t side = 0; side <= depths->size() + 1; ++side) {
          if (only >= 0 && side != size_t(only)) continue;
          const Usage before = Usage::now();
          auto t0 = std::chrono::steady_clock::now();
          for (size_t q = 0; q < kQueries; ++q) {
            if (side == depths->size() + 1) {
              auto plan = co_await scanner_of(*d, q).create_plan();
              if (!plan.has_value()) std::abort();
              auto counted = co_await run_and_count(std::move(plan).value());
              if (!counted.has_value()) std::abort();
              rows += counted.value();
            } else if (side == 0) {
              auto query = query_of(*d, q);
              auto found = co_await d->index->full_text_search(query, pass);
              if (!found.has_value()) std::abort();
              rows += found.value().size();
            } else {
              auto counted = co_await run_and_count((*ladder)[q][(*depths)[side - 1]]);
              if (!counted.has_value()) {
                std::fprintf(stderr, "plan run failed: %s\n", counted.error().c_str());
                std::abort();
              }
              rows += counted.value();
            }
          }
          const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
          const Usage after = Usage::now();
          out->wall[side].push_back(wall / double(kQueries) * 1e6);
          out->cpu[side].push_back((after.cpu_s - before.cpu_s) / double(kQueries) * 1e6);
        }
      }
      co_return rows;
    };
    for (size_t q = 0; q < kQueries; ++q) {  // warm-up: every list the queries read in the caches
      benchmark::DoNotOptimize(search_index(d, q));
      benchmark::DoNotOptimize(run_plan(ladder[q][0]));
    }
    for (auto _ : state) {
      // Under callgrind the rounds alone are counted, in a dump of their own.
      CALLGRIND_ZERO_STATS;
      benchmark::DoNotOptimize(block_on(all(&d, &ladder, &depths, rounds, only, &per_round)));
      CALLGRIND_DUMP_STATS;
    }
    std::fprintf(stderr, "    wall      cpu\n");
    std::fprintf(stderr, "%8.1f %8.1f us  the index's own search\n", median(per_round.wall[0]),
                 median(per_round.cpu[0]));
    for (size_t i = 0; i < depths.size(); ++i) {
      std::fprintf(stderr, "%8.1f %8.1f us  %s\n", median(per_round.wall[i + 1]), median(per_round.cpu[i + 1]),
                   ladder[0][depths[i]]->display_line(pv::query::DisplayFormat::Default).c_str());
    }
    std::fprintf(stderr, "%8.1f %8.1f us  planned and run\n", median(per_round.wall[depths.size() + 1]),
                 median(per_round.cpu[depths.size() + 1]));
    return;
  }
  if (const char* n = std::getenv("PV_BENCH_TAKE_ONLY")) {
    // Takes of `id` at the rows the first query finds, alone, for a profiler
    // or a system-call count: n takes per iteration.
    auto found = expect(block_on(d.index->full_text_search(
                            query_of(d, 0), std::make_shared<const vexil_index::prefilter::PassAllPrefilter>())),
                        "index search");
    std::vector<uint64_t> ids;
    for (const auto& [id, score] : found) ids.push_back(id);
    vs::DatasetScanSource src(d.ds);
    auto proj = std::make_shared<const vexil_core::datatypes::Schema>(
        expect(vexil_core::datatypes::schema::schema_project_strings(d.ds.schema(), {"id"}, true), "projection"));
    const long count = std::max(1L, std::atol(n));
    // With PV_BENCH_TAKE_IN_TASK set the takes are awaited one after
    // another inside one task, as the plan's take node awaits them: no
    // hand-off to the runtime per take.
    const bool in_task = std::getenv("PV_BENCH_TAKE_IN_TASK") != nullptr;
    std::set<uint64_t> fragments;
    for (uint64_t id : ids) fragments.insert(id >> 32);
    double spent = 0;
    for (auto _ : state) {
      auto t0 = clock::now();
      if (in_task) {
        auto takes = [](const vs::DatasetScanSource* src, const std::vector<uint64_t>* ids,
                        vexil::io::exec::SchemaPtr proj, long count) -> pv::runtime::Task<size_t> {
          size_t rows = 0;
          for (long i = 0; i < count; ++i)
            rows += size_t(expect(co_await src->take_rows(*ids, proj), "take").num_rows());
          co_return rows;
        };
        benchmark::DoNotOptimize(block_on(takes(&src, &ids, proj, count)));
      } else {
        for (long i = 0; i < count; ++i) benchmark::DoNotOptimize(expect(block_on(src.take_rows(ids, proj)), "take"));
      }
      spent += std::chrono::duration<double>(clock::now() - t0).count();
    }
    state.counters["take_us"] = spent / double(state.iterations() * count) * 1e6;
    state.counters["ids"] = double(ids.size());
    state.counters["fragments"] = double(fragments.size());
    return;
  }
  double plan_s = 0, run_s = 0;
  size_t runs = 0;
  for (auto _ : state) {
    for (size_t q = 0; q < kQueries; ++q) {
      auto s = scanner_of(d, q);
      auto t0 = clock::now();
      auto plan = expect(block_on(s.create_plan()), "plan");
      auto t1 = clock::now();
      auto stream = expect(vexil_query::exec::run_plan_stream(plan), "run");
      auto out = block_on(pv::query::collect(std::move(stream)));
      auto t2 = clock::now();
      if (!out.has_value()) std::abort();
      plan_s += std::chrono::duration<double>(t1 - t0).count();
      run_s += std::chrono::duration<double>(t2 - t1).count();
      ++runs;
    }
  }
  state.counters["plan_us"] = plan_s / double(runs) * 1e6;
  state.counters["run_us"] = run_s / double(runs) * 1e6;
  double t = 0;
  for (size_t q = 0; q < kQueries; ++q) {
    auto t0 = clock::now();
    search_index(d, q);
    t += std::chrono::duration<double>(clock::now() - t0).count();
  }
  std::fprintf(stderr, "%8.1f us  the index's own search\n", t / double(kQueries) * 1e6);
  auto top = expect(block_on(scanner_of(d, 0).create_plan()), "plan");
  std::vector<pv::query::ExecutionPlanRef> chain{top};
  while (!chain.back()->children().empty()) chain.push_back(chain.back()->children().front());
  for (const auto& node : chain) {
    double spent = 0;
    for (size_t q = 0; q < kQueries; ++q) {
      auto t0 = clock::now();
      auto started = vexil_query::exec::run_plan_stream(node);
      // A node of several output partitions does not run alone.
      if (!started.has_value()) return;
      auto stream = std::move(started).value();
      auto out = block_on(pv::query::collect(std::move(stream)));
      spent += std::chrono::duration<double>(clock::now() - t0).count();
      if (!out.has_value()) std::abort();
    }
    std::fprintf(stderr, "%8.1f us  %s\n", spent / double(kQueries) * 1e6,
                 node->display_line(pv::query::DisplayFormat::Default).c_str());
  }
}

BENCHMARK(BM_Fts_ScannerBesideIndex)->Unit(benchmark::kMillisecond)->Iterations(runs());
BENCHMARK(BM_Fts_ScannerBesideIndexInTask)->Unit(benchmark::kMillisecond)->Iterations(runs());
BENCHMARK(BM_Fts_ExecutionBesideIndex)->Unit(benchmark::kMillisecond)->Iterations(runs());
BENCHMARK(BM_Fts_ScannerPhases)->Unit(benchmark::kMillisecond)->Iterations(runs());

}  // namespace
