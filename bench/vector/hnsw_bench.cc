// The HNSW graph on the shared vector data (20,000 rows unless
// PV_BENCH_ROWS says otherwise): build time, queries per second at each beam
// width with its recall@10, and the bytes per vector of a loaded graph.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <set>

#include "dataset.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_index/vector/flat/storage.h"
#include "vexil_index/vector/hnsw/builder.h"

namespace {

namespace v = vexil_index::vector;
namespace col = pv::columnar;
namespace hb = v::hnsw::builder;

const vexil_bench::Dataset& data() {
  static const vexil_bench::Dataset& d = [&]() -> const vexil_bench::Dataset& {
    setenv("PV_BENCH_ROWS", "20000", 0);
    return vexil_bench::dataset();
  }();
  return d;
}

std::shared_ptr<const v::flat::storage::FlatFloatStorage> storage() {
  static auto s = [] {
    const auto& d = data();
    auto values = col::Float32Array::from_values(d.base);
    return v::flat::storage::FlatFloatStorage::from_vectors(
        *vexil_arrow::fixed_size_list_from_values(values, int32_t(d.dim)), v::DistanceType::L2);
  }();
  return s;
}

v::HnswBuildParams params() {
  auto p = v::graph::default_build_params();
  p.m = 20;
  p.ef_construction = 150;
  return p;
}

const v::graph::HnswGraph& loaded_graph() {
  static v::graph::HnswGraph g = [] {
    auto built = hb::build_hnsw_graph(*storage(), params(), hb::HnswBuildOptions{std::nullopt, 15});
    auto batch = hb::hnsw_graph_to_batch(*built);
    return *hb::hnsw_graph_from_batch(*batch);
  }();
  return g;
}

void BM_HnswBuild(benchmark::State& state) {
  auto s = storage();
  for (auto _ : state) {
    auto g = hb::build_hnsw_graph(*s, params(), hb::HnswBuildOptions{std::nullopt, size_t(state.range(0))});
    benchmark::DoNotOptimize(g);
  }
  state.counters["rows"] = double(s->len());
}
BENCHMARK(BM_HnswBuild)->Arg(15)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_HnswSearch(benchmark::State& state) {
  const auto& d = data();
  const auto& g = loaded_graph();
  auto s = storage();
  size_t ef = size_t(state.range(0));
  vexil_index::prefilter::PassThroughPrefilter none;
  std::vector<col::ArrayRef> queries;
  for (size_t q = 0; q < d.queries; ++q)
    queries.push_back(col::Float32Array::from_values(std::vector<float>(
        d.query.begin() + std::ptrdiff_t(q * d.dim), d.query.begin() + std::ptrdiff_t((q + 1) * d.dim))));
  size_t q = 0, hits = 0, asked = 0;
  for (auto _ : state) {
    auto r = g.search(*queries[q], 10, {ef}, *s, none);
    state.PauseTiming();
    auto* ids = col::as_primitive<col::UInt64Type>(*r->column(1));
    std::set<uint64_t> want(d.truth.begin() + std::ptrdiff_t(q * vexil_bench::kTruthK),
                            d.truth.begin() + std::ptrdiff_t(q * vexil_bench::kTruthK + 10));
    for (uint64_t id : ids->values()) hits += want.count(id);
    asked += 10;
    q = (q + 1) % queries.size();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["recall@10"] = double(hits) / double(asked);
  state.counters["bytes_per_vector"] = double(g.size_of_children()) / double(g.len());
}
BENCHMARK(BM_HnswSearch)->Arg(10)->Arg(20)->Arg(40)->Arg(80)->Arg(100)->Arg(160)->Arg(320);

}  // namespace

BENCHMARK_MAIN();
