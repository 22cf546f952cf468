// Distances per second of the L2 and dot row kernels over a buffer of f32
// vectors, beside FAISS's fvec_L2sqr_ny and fvec_inner_products_ny on the
// same thread (the calling one), and k-means training time beside FAISS's
// k-means with the same sample, k and iteration count.
//
//   build-bench/bench/linalg/bench_linalg --benchmark_counters_tabular=true
//   VEXIL_LINALG_SIMD=avx2 ...   forces an instruction set
//   PV_BENCH_ROWS=1000000 ...    rows of the distance buffers (default 1,000,000)
#include <benchmark/benchmark.h>
#include <faiss/Clustering.h>
#include <faiss/IndexFlat.h>
#include <faiss/utils/distances.h>
#include <omp.h>
#include <tbb/global_control.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "vexil_linalg/distance/kernels.h"
#include "vexil_linalg/kmeans/kmeans.h"
#include "vexil_linalg/simd.h"

namespace {

namespace dist = vexil_linalg::distance;
namespace km = vexil_linalg::kmeans;

// Read from the environment on each call, so the variable must not change during a run: data()
// sizes its buffers by it once, while the FAISS benchmarks pass it as the row count and the
// counters multiply by it.
size_t rows() {
  if (const char* e = std::getenv("PV_BENCH_ROWS")) return std::strtoull(e, nullptr, 10);
  return 1'000'000;
}

// `values` holds the rows one after another, rows() * dim floats in all; `out` has room for one
// distance per row.
struct Data {
  std::vector<float> query;
  std::vector<float> values;
  std::vector<float> out;
};

// One buffer per dimension, made on first use and kept for the run.
const Data& data(size_t dim) {
  // Both dimensions stay in memory until exit. With the default million rows, 128 dimensions take
  // about 512 MB and 1024 about 4 GB, so the row count is what to lower on a small machine. The
  // cache has no lock and expects calls from one thread.
  static std::map<size_t, std::unique_ptr<Data>> cache;
  auto& d = cache[dim];
  if (!d) {
    d = std::make_unique<Data>();
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1, 1);
    d->query.resize(dim);
    for (auto& x : d->query) x = u(rng);
    d->values.resize(rows() * dim);
    for (auto& x : d->values) x = u(rng);
    d->out.resize(rows());
  }
  return *d;
}

void label(benchmark::State& state) {
  state.SetLabel(std::string(vexil_linalg::simd_level_name(vexil_linalg::active_simd_level())));
}

void BM_L2_Vexil(benchmark::State& state) {
  const size_t dim = static_cast<size_t>(state.range(0));
  // Only `out` is written through this cast; the Data object itself was not created const, so the
  // write is allowed. The query and values must stay untouched, since the other benchmarks of the
  // same dimension read the same buffer.
  auto& d = const_cast<Data&>(data(dim));
  for (auto _ : state) {
    auto s = dist::l2_distances_into(d.query, d.values, dim, d.out);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(d.out.data());
  }
  // One item is one row, so the items per second printed are distances per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows()));
  label(state);
}

void BM_L2_Faiss(benchmark::State& state) {
  const size_t dim = static_cast<size_t>(state.range(0));
  auto& d = const_cast<Data&>(data(dim));
  for (auto _ : state) {
    // FAISS takes the output first, then the query and the rows, as bare pointers: nothing checks
    // that `out` holds rows() floats, which data() ensures.
    faiss::fvec_L2sqr_ny(d.out.data(), d.query.data(), d.values.data(), dim, rows());
    benchmark::DoNotOptimize(d.out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows()));
}

void BM_Dot_Vexil(benchmark::State& state) {
  const size_t dim = static_cast<size_t>(state.range(0));
  auto& d = const_cast<Data&>(data(dim));
  for (auto _ : state) {
    auto s = dist::dot_distances_into(d.query, d.values, dim, d.out);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(d.out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows()));
  label(state);
}

void BM_Dot_Faiss(benchmark::State& state) {
  const size_t dim = static_cast<size_t>(state.range(0));
  auto& d = const_cast<Data&>(data(dim));
  for (auto _ : state) {
    faiss::fvec_inner_products_ny(d.out.data(), d.query.data(), d.values.data(), dim, rows());
    benchmark::DoNotOptimize(d.out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows()));
}

// k-means: 65,536 training vectors of 128 dimensions, k = 256, 10 iterations,
// one run, no sub-sampling; both on every core.
constexpr size_t kTrainRows = 65536, kTrainDim = 128, kTrainK = 256;
constexpr int kTrainIters = 10;

const std::vector<float>& train_data() {
  // Drawn once from a fixed seed and shared, so both trainers see the same vectors and the drawing
  // falls outside the timed loops.
  static const std::vector<float> v = [] {
    std::mt19937 rng(2);
    std::normal_distribution<float> n(0, 1);
    std::vector<float> out(kTrainRows * kTrainDim);
    for (auto& x : out) x = n(rng);
    return out;
  }();
  return v;
}

void BM_KMeans_Vexil(benchmark::State& state) {
  const auto& x = train_data();
  km::KMeansParams p;
  p.max_iters = kTrainIters;
  p.tolerance = 0;  // never converges early: every iteration runs
  p.redos = 1;
  km::TrainOptions o;
  o.seed = 3;
  for (auto _ : state) {
    auto m = km::KMeans::train(std::span<const float>(x), kTrainDim, kTrainK, p, o);
    benchmark::DoNotOptimize(m);
  }
  label(state);
}

void BM_KMeans_Faiss(benchmark::State& state) {
  const auto& x = train_data();
  faiss::ClusteringParameters cp;
  cp.niter = kTrainIters;
  cp.nredo = 1;
  // FAISS samples the input down when it exceeds k times this cap. Here the cap comes to 256 *
  // 2^30 vectors, far above 65,536, so it trains on all of them.
  cp.max_points_per_centroid = 1 << 30;
  // FAISS warns when there are fewer training points than k times this minimum; 1 asks for only
  // 256 points.
  cp.min_points_per_centroid = 1;
  cp.seed = 3;
  for (auto _ : state) {
    // Made anew on each iteration: Clustering keeps its centroids, and a second train on the same
    // object would start from those already found instead of from scratch.
    faiss::Clustering c(kTrainDim, kTrainK, cp);
    faiss::IndexFlatL2 index(kTrainDim);
    c.train(kTrainRows, x.data(), index);
    benchmark::DoNotOptimize(c.centroids.data());
  }
  // FAISS runs its parallel parts on OpenMP threads; the count is reported so that times from
  // different machines or settings can be compared.
  state.counters["omp_threads"] = omp_get_max_threads();
}

BENCHMARK(BM_L2_Vexil)->Arg(128)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_L2_Faiss)->Arg(128)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dot_Vexil)->Arg(128)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dot_Faiss)->Arg(128)->Arg(1024)->Unit(benchmark::kMillisecond);
// A fixed count of two trainings, in place of the library's own search for an iteration count,
// keeps these slow benchmarks short.
BENCHMARK(BM_KMeans_Vexil)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_KMeans_Faiss)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
