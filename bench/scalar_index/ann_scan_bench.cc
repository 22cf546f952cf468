// Nearest-neighbour search through the dataset scanner beside the same
// search on the opened vector index, in one process and interleaved query
// by query so that both sides see the same machine load. The rows are
// PV_BENCH_ROWS (default 100,000) vectors of 128 floats drawn around 256
// seeded centres, one second-format fragment on local disk, with an IVF_PQ
// index of 256 partitions and 16 sub-vectors of 8 bits. Each query asks the
// top 10 at nprobes 20: the index side calls the index's search with every
// row allowed; the scanner side plans and runs the whole read (the
// prefilter, the partition and sub-index nodes, the take of `id` and the
// sort of the candidates) and collects the batches.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPV_BENCH=ON
//   cmake --build build-bench --target bench_scan_index_ann
//   build-bench/bench/scalar_index/bench_scan_index_ann
//
// Counters: microseconds per query on each side and the scanner's overhead
// in per cent of the index's own time. PV_BENCH_RUNS: passes over the 100
// queries (default 5).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "../common/seeded_data.h"
#include "plan_depth.h"
#include "pv/columnar/columnar.h"
#include "pv/runtime/runtime.h"
#include "usage.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/write/insert.h"
#include "vexil/index/index.h"
#include "vexil/index/params.h"
#include "vexil/index/vector/open.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_index/prefilter.h"
#include "vexil_query/exec.h"

namespace {

namespace col = pv::columnar;
namespace fs = std::filesystem;
namespace vi = vexil::index;
namespace vs = vexil::dataset::scanner;
using pv::runtime::block_on;

constexpr int32_t kDim = 128;
constexpr size_t kCentres = 256;
constexpr size_t kQueries = 100;
constexpr size_t kK = 10;
constexpr size_t kProbes = 20;

size_t rows() {
  const char* e = std::getenv("PV_BENCH_ROWS");
  return e ? std::max<size_t>(20000, std::strtoull(e, nullptr, 10)) : 100000;
}

template <class T>
T expect(vexil_core::Result<T> r, const char* what) {
  if (!r.has_value()) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().display().c_str());
    std::abort();
  }
  return std::move(r).value();
}

struct Data {
  fs::path dir;
  vexil::dataset::Dataset ds;
  vexil_index::vector::VectorIndexRef index;
  std::vector<std::vector<float>> queries;
  double build_s = 0;

  Data() {
    const size_t n = rows();
    std::mt19937_64 rng(11);
    pv_bench::ClusteredPoints points(rng, kCentres, kDim);
    auto point = [&](std::vector<float>& out) { points.draw(out); };
    std::vector<float> values;
    values.reserve(n * kDim);
    std::vector<int64_t> ids(n);
    for (size_t i = 0; i < n; ++i) {
      ids[i] = int64_t(i);
      point(values);
    }
    for (size_t q = 0; q < kQueries; ++q) {
      std::vector<float> v;
      point(v);
      queries.push_back(std::move(v));
    }
    dir = fs::temp_directory_path() / ("vexil-ann-scan-bench-" + std::to_string(std::random_device{}()));
    col::ArrayRef vec = vexil_arrow::fixed_size_list_from_values(col::Float32Array::from_values(values), kDim).value();
    auto schema = col::Schema::make(
        {col::Field::make("id", col::DataType::int64(), false),
         col::Field::make("vec", col::DataType::fixed_size_list_of(col::DataType::float32(), kDim), true)});
    auto batch = col::RecordBatch::try_new(schema, {col::Int64Array::from_values(ids), vec}).value();
    auto reader = std::make_unique<col::VectorRecordBatchReader>(schema, std::vector<col::RecordBatch>{batch});
    vexil::dataset::write::DatasetWriteParams p;
    ds = expect(block_on(vexil::dataset::write::write_dataset((dir / "ds.vexil").string(), p, std::move(reader))),
                "write");
    auto start = std::chrono::steady_clock::now();
    auto built =
        block_on(vi::create_index(ds, {"vec"}, vi::IndexType::Vector, "vec_idx",
                                  vi::vector::ivf_pq_params(kCentres, 8, kDim / 8, vi::DistanceType::L2, 50), false));
    if (!built.has_value()) {
      std::fprintf(stderr, "index build failed: %s\n", built.error().display().c_str());
      std::abort();
    }
    build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto entries = expect(block_on(vi::load_indices_by_name(ds, "vec_idx")), "index list");
    index = expect(
        block_on(vi::vector::open_vector_index(ds, "vec", vexil_table::format::uuid_to_string(entries.front().uuid))),
        "open");
  }
  ~Data() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static Data& get() {
    static Data d;
    return d;
  }
};

col::ArrayRef key_of(const std::vector<float>& v) { return col::Float32Array::from_values(v); }

size_t search_index(const Data& d, size_t q) {
  vexil_index::vector::VectorQuery query;
  query.key = key_of(d.queries[q]);
  query.k = kK;
  query.nprobes = kProbes;
  auto r = expect(block_on(d.index->search(query, std::make_shared<vexil_index::prefilter::PassAllPrefilter>())),
                  "index search");
  return size_t(r.num_rows());
}

size_t search_scanner(const Data& d, size_t q) {
  auto s = vs::scan(d.ds);
  if (!s.project_str_columns({"id"}).has_value() || !s.set_nearest("vec", key_of(d.queries[q]), kK).has_value() ||
      !s.nprobes(kProbes).has_value()) {
    std::fprintf(stderr, "scanner setup failed\n");
    std::abort();
  }
  auto out = expect(block_on(s.try_into_batches()), "scanner search");
  size_t n = 0;
  for (const auto& b : out) n += size_t(b.num_rows());
  return n;
}

vs::Scanner scanner_of(const Data& d, size_t q) {
  auto s = vs::scan(d.ds);
  if (!s.project_str_columns({"id"}).has_value() || !s.set_nearest("vec", key_of(d.queries[q]), kK).has_value() ||
      !s.nprobes(kProbes).has_value()) {
    std::fprintf(stderr, "scanner setup failed\n");
    std::abort();
  }
  return s;
}

using pv_bench::Usage;

// The rows of a run of a plan built beforehand.
size_t run_plan(const pv::query::ExecutionPlanRef& plan) {
  auto stream = expect(vexil_query::exec::run_plan_stream(plan), "run");
  auto out = block_on(pv::query::collect(std::move(stream)));
  if (!out.has_value()) {
    std::fprintf(stderr, "plan run failed: %s\n", out.error().display().c_str());
    std::abort();
  }
  size_t n = 0;
  for (const auto& b : out.value()) n += size_t(b.num_rows());
  return n;
}

// The scanner's query split into planning and running the plan (with
// PV_BENCH_PHASES set): where the scanner's time beyond the index's goes.
// PV_BENCH_INDEX_ONLY=n times n index searches alone, PV_BENCH_RUN_ONLY=n
// n runs of plans built beforehand (the subtree at PV_BENCH_DEPTH of the
// first-child chain, default the whole plan), each with the CPU time and
// the context switches per operation.
void BM_Ann_ScannerPhases(benchmark::State& state) {
  auto& d = Data::get();
  if (!std::getenv("PV_BENCH_PHASES")) {
    state.SkipWithError("set PV_BENCH_PHASES to run");
    return;
  }
  std::fprintf(stderr, "%s\n", expect(block_on(scanner_of(d, 0).explain_plan(true)), "explain").c_str());
  using clock = std::chrono::steady_clock;
  const char* index_only = std::getenv("PV_BENCH_INDEX_ONLY");
  const char* run_only = std::getenv("PV_BENCH_RUN_ONLY");
  if (index_only || run_only) {
    const long count = std::max(1L, std::atol(index_only ? index_only : run_only));
    std::vector<pv::query::ExecutionPlanRef> plans;
    if (run_only) {
      plans = pv_bench::subtrees_at_depth(
          kQueries, [&](size_t q) { return expect(block_on(scanner_of(d, q).create_plan()), "plan"); });
    }
    double spent = 0;
    const Usage before = Usage::now();
    for (auto _ : state) {
      auto t0 = clock::now();
      for (long i = 0; i < count; ++i)
        benchmark::DoNotOptimize(index_only ? search_index(d, size_t(i) % kQueries)
                                            : run_plan(plans[size_t(i) % kQueries]));
      spent += std::chrono::duration<double>(clock::now() - t0).count();
    }
    Usage::report(state, before, double(state.iterations() * count));
    state.counters[index_only ? "index_us" : "run_us"] = spent / double(state.iterations() * count) * 1e6;
    return;
  }
  if (const char* n = std::getenv("PV_BENCH_PLAN_ONLY")) {
    // Planning alone, for a profiler.
    for (long i = 0, e = std::atol(n); i < e; ++i)
      expect(block_on(scanner_of(d, size_t(i) % kQueries).create_plan()), "plan");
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
  // Each subtree of the plan's first-child chain run alone: the difference
  // between two depths is the cost of the node between them.
  auto top = expect(block_on(scanner_of(d, 0).create_plan()), "plan");
  std::vector<pv::query::ExecutionPlanRef> chain{top};
  while (!chain.back()->children().empty()) chain.push_back(chain.back()->children().front());
  {
    double t = 0;
    for (size_t q = 0; q < kQueries; ++q) {
      auto t0 = clock::now();
      search_index(d, q);
      t += std::chrono::duration<double>(clock::now() - t0).count();
    }
    std::fprintf(stderr, "%8.1f us  the index's own search\n", t / double(kQueries) * 1e6);
  }
  {
    vs::DatasetScanSource src(d.ds);
    auto proj = std::make_shared<const vexil_core::datatypes::Schema>(
        vexil_core::datatypes::schema::schema_project_strings(d.ds.schema(), {"id"}, true).value());
    std::mt19937_64 rng(5);
    for (size_t n : {1, 10, 100}) {
      double t = 0;
      for (size_t q = 0; q < kQueries; ++q) {
        std::vector<uint64_t> ids;
        for (size_t i = 0; i < n; ++i) ids.push_back(rng() % rows());
        auto t0 = clock::now();
        auto r = block_on(src.take_rows(ids, proj));
        t += std::chrono::duration<double>(clock::now() - t0).count();
        if (!r.has_value()) std::abort();
      }
      std::fprintf(stderr, "%8.1f us  take_rows of %zu ids\n", t / double(kQueries) * 1e6, n);
    }
  }
  for (const auto& node : chain) {
    double t = 0;
    for (size_t q = 0; q < kQueries; ++q) {
      auto t0 = clock::now();
      auto started = vexil_query::exec::run_plan_stream(node);
      // A node of several output partitions does not run alone.
      if (!started.has_value()) return;
      auto stream = std::move(started).value();
      auto out = block_on(pv::query::collect(std::move(stream)));
      t += std::chrono::duration<double>(clock::now() - t0).count();
      if (!out.has_value()) std::abort();
    }
    std::fprintf(stderr, "%8.1f us  %s\n", t / double(kQueries) * 1e6,
                 node->display_line(pv::query::DisplayFormat::Default).c_str());
  }
}

void BM_Ann_ScannerBesideIndex(benchmark::State& state) {
  auto& d = Data::get();
  // Warm-up: every probed partition in the caches on both sides.
  for (size_t q = 0; q < kQueries; ++q) {
    search_index(d, q);
    search_scanner(d, q);
  }
  using clock = std::chrono::steady_clock;
  double index_s = 0, scanner_s = 0;
  size_t runs = 0;
  for (auto _ : state) {
    for (size_t q = 0; q < kQueries; ++q) {
      // Alternate which side goes first.
      for (int side = 0; side < 2; ++side) {
        const bool index_side = (side == 0) == (q % 2 == 0);
        auto t0 = clock::now();
        const size_t found = index_side ? search_index(d, q) : search_scanner(d, q);
        const double dt = std::chrono::duration<double>(clock::now() - t0).count();
        (index_side ? index_s : scanner_s) += dt;
        if (found != kK) {
          std::fprintf(stderr, "query %zu found %zu rows\n", q, found);
          std::abort();
        }
      }
      ++runs;
    }
  }
  state.counters["index_us"] = index_s / double(runs) * 1e6;
  state.counters["scanner_us"] = scanner_s / double(runs) * 1e6;
  state.counters["overhead_pct"] = (scanner_s / index_s - 1.0) * 100.0;
  state.counters["rows"] = double(rows());
  state.counters["build_s"] = d.build_s;
}

// Both sides of a pass over the queries on one task of the runtime, so
// that neither pays a round trip to the pool: the index's search beside the
// scanner's planning, then the scanner's run of the plan.
struct OnePass {
  double index_s = 0, setup_s = 0, plan_s = 0, run_s = 0;
  size_t wrong = 0;
};

pv::runtime::Task<OnePass> one_task_pass(const Data* d) {
  using clock = std::chrono::steady_clock;
  OnePass out;
  for (size_t q = 0; q < kQueries; ++q) {
    vexil_index::vector::VectorQuery query;
    query.key = key_of(d->queries[q]);
    query.k = kK;
    query.nprobes = kProbes;
    auto all = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
    auto t0 = clock::now();
    auto found = co_await d->index->search(query, all);
    auto t1 = clock::now();
    auto s = scanner_of(*d, q);
    auto ts = clock::now();
    auto plan = co_await s.create_plan();
    auto t2 = clock::now();
    if (!found.has_value() || !plan.has_value()) std::abort();
    auto stream = expect(vexil_query::exec::run_plan_stream(plan.value()), "run");
    auto batches = co_await pv::query::collect(std::move(stream));
    auto t3 = clock::now();
    if (!batches.has_value()) std::abort();
    size_t n = 0;
    for (const auto& b : batches.value()) n += size_t(b.num_rows());
    if (n != kK || size_t(found.value().num_rows()) != kK) ++out.wrong;
    out.index_s += std::chrono::duration<double>(t1 - t0).count();
    out.setup_s += std::chrono::duration<double>(ts - t1).count();
    out.plan_s += std::chrono::duration<double>(t2 - ts).count();
    out.run_s += std::chrono::duration<double>(t3 - t2).count();
  }
  co_return out;
}

// The whole query on one task: the engine's own overhead over the index's
// search (plan_us, run_us and their sum against index_us).
void BM_Ann_OneTaskBesideIndex(benchmark::State& state) {
  auto& d = Data::get();
  block_on(one_task_pass(&d));  // warm-up
  OnePass total;
  size_t runs = 0;
  for (auto _ : state) {
    auto p = block_on(one_task_pass(&d));
    if (p.wrong) {
      std::fprintf(stderr, "%zu queries found other than %zu rows\n", p.wrong, kK);
      std::abort();
    }
    total.index_s += p.index_s;
    total.setup_s += p.setup_s;
    total.plan_s += p.plan_s;
    total.run_s += p.run_s;
    runs += kQueries;
  }
  state.counters["index_us"] = total.index_s / double(runs) * 1e6;
  state.counters["setup_us"] = total.setup_s / double(runs) * 1e6;
  state.counters["plan_us"] = total.plan_s / double(runs) * 1e6;
  state.counters["run_us"] = total.run_s / double(runs) * 1e6;
  const double scanner_s = total.setup_s + total.plan_s + total.run_s;
  state.counters["scanner_us"] = scanner_s / double(runs) * 1e6;
  state.counters["overhead_pct"] = (scanner_s / total.index_s - 1.0) * 100.0;
  state.counters["run_overhead_pct"] = (total.run_s / total.index_s - 1.0) * 100.0;
}

pv::runtime::Task<double> plan_pass(const Data* d) {
  using clock = std::chrono::steady_clock;
  double t = 0;
  for (size_t q = 0; q < kQueries; ++q) {
    auto s = scanner_of(*d, q);
    auto t0 = clock::now();
    auto plan = co_await s.create_plan();
    t += std::chrono::duration<double>(clock::now() - t0).count();
    if (!plan.has_value()) std::abort();
  }
  co_return t;
}

// Planning alone, on one task: the CPU cost of building a search plan.
void BM_Ann_PlanOnly(benchmark::State& state) {
  auto& d = Data::get();
  block_on(plan_pass(&d));
  double t = 0;
  size_t runs = 0;
  for (auto _ : state) {
    t += block_on(plan_pass(&d));
    runs += kQueries;
  }
  state.counters["plan_us"] = t / double(runs) * 1e6;
}

struct RunPass {
  double index_s = 0;
  // Per depth of the plan's first-child chain, from the top.
  std::vector<double> depth_s;
};

std::vector<pv::query::ExecutionPlanRef> first_child_chain(pv::query::ExecutionPlanRef plan) {
  std::vector<pv::query::ExecutionPlanRef> chain{plan};
  while (!chain.back()->children().empty()) chain.push_back(chain.back()->children().front());
  return chain;
}

pv::runtime::Task<RunPass> run_pass(const Data* d, std::vector<pv::query::ExecutionPlanRef> plans) {
  using clock = std::chrono::steady_clock;
  RunPass out;
  for (size_t q = 0; q < plans.size(); ++q) {
    vexil_index::vector::VectorQuery query;
    query.key = key_of(d->queries[q]);
    query.k = kK;
    query.nprobes = kProbes;
    auto all = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
    auto t0 = clock::now();
    auto found = co_await d->index->search(query, all);
    out.index_s += std::chrono::duration<double>(clock::now() - t0).count();
    if (!found.has_value()) std::abort();
    auto chain = first_child_chain(plans[q]);
    out.depth_s.resize(chain.size());
    // Every other query runs the subtrees from the bottom up, so that no
    // depth always comes first after the index's search.
    for (size_t i = 0; i < chain.size(); ++i) {
      const size_t depth = q % 2 == 0 ? i : chain.size() - 1 - i;
      auto t1 = clock::now();
      auto started = vexil_query::exec::run_plan_stream(chain[depth]);
      // A node of several output partitions does not run alone.
      if (!started.has_value()) continue;
      auto batches = co_await pv::query::collect(std::move(started).value());
      out.depth_s[depth] += std::chrono::duration<double>(clock::now() - t1).count();
      if (!batches.has_value()) std::abort();
    }
  }
  co_return out;
}

// Plans built beforehand; on one task, the index's search beside the run of
// each plan and of each subtree of its first-child chain (the difference
// between two depths is the node between them): what executing the search
// plan costs over the search itself (run_us, run_overhead_pct), and the
// search without the take above it (search_us: the subtree at the sort of
// the candidates).
void BM_Ann_RunOnlyBesideIndex(benchmark::State& state) {
  auto& d = Data::get();
  std::vector<pv::query::ExecutionPlanRef> plans;
  for (size_t q = 0; q < kQueries; ++q) plans.push_back(expect(block_on(scanner_of(d, q).create_plan()), "plan"));
  block_on(run_pass(&d, plans));
  RunPass total;
  size_t runs = 0;
  for (auto _ : state) {
    auto p = block_on(run_pass(&d, plans));
    total.index_s += p.index_s;
    total.depth_s.resize(p.depth_s.size());
    for (size_t i = 0; i < p.depth_s.size(); ++i) total.depth_s[i] += p.depth_s[i];
    runs += kQueries;
  }
  auto chain = first_child_chain(plans.front());
  for (size_t i = 0; i < chain.size() && i < total.depth_s.size(); ++i) {
    const auto line = chain[i]->display_line(pv::query::DisplayFormat::Default);
    std::fprintf(stderr, "%8.1f us  %s\n", total.depth_s[i] / double(runs) * 1e6, line.c_str());
    if (line.starts_with("SortExec")) {
      state.counters["search_us"] = total.depth_s[i] / double(runs) * 1e6;
      state.counters["search_overhead_pct"] = (total.depth_s[i] / total.index_s - 1.0) * 100.0;
    }
  }
  std::fprintf(stderr, "%8.1f us  the index's own search\n", total.index_s / double(runs) * 1e6);
  state.counters["index_us"] = total.index_s / double(runs) * 1e6;
  state.counters["run_us"] = total.depth_s.front() / double(runs) * 1e6;
  state.counters["run_overhead_pct"] = (total.depth_s.front() / total.index_s - 1.0) * 100.0;
}

int64_t runs() {
  const char* e = std::getenv("PV_BENCH_RUNS");
  return e ? std::max<int64_t>(1, std::atoll(e)) : 5;
}

BENCHMARK(BM_Ann_ScannerBesideIndex)->Unit(benchmark::kMillisecond)->Iterations(runs());
BENCHMARK(BM_Ann_ScannerPhases)->Unit(benchmark::kMillisecond)->Iterations(runs());
BENCHMARK(BM_Ann_OneTaskBesideIndex)->Unit(benchmark::kMillisecond)->Iterations(runs());
BENCHMARK(BM_Ann_PlanOnly)->Unit(benchmark::kMillisecond)->Iterations(runs());
BENCHMARK(BM_Ann_RunOnlyBesideIndex)->Unit(benchmark::kMillisecond)->Iterations(runs());

}  // namespace
