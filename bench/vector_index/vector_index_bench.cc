// Second-generation IVF_FLAT and IVF_PQ indexes beside FAISS IndexIVFFlat
// and IndexIVFPQ on the same seeded Gaussian mixture (bench/vector's data
// set) and the same number of threads. Our side runs the whole road: the
// rows are a dataset on disk, the build trains, shuffles, builds every
// partition and merges the part files; the index is reopened from its
// files and searched through IVFIndex::search, one query at a time, after
// one warm-up pass (partitions cached). FAISS trains and adds in memory.
// Both use nlist partitions (default 256), k-means of 50 iterations over
// 256 x nlist training rows; PQ has d / 8 sub-vectors of 8 bits over
// residuals. Recall@10 against the exact neighbours and the build seconds
// are counters. BM_PqScan_* measure one query's scan of product-quantized
// codes alone (table, sums, 10 nearest) beside FAISS's ProductQuantizer
// search over the same codebook and codes.
//
//   PV_BENCH_ROWS=200000 build-bench/bench/vector_index/bench_vector_index \
//       --benchmark_counters_tabular=true
//   PV_BENCH_THREADS=n   threads of both libraries (default 1)
//   PV_BENCH_NLIST=n     partitions (default 256)
//   PV_BENCH_DATASET, PV_BENCH_ROWS, PV_BENCH_CACHE: see bench/vector/dataset.h
#include <benchmark/benchmark.h>
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFFlat.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/impl/ProductQuantizer.h>
#include <omp.h>
#include <stdlib.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "dataset.h"
#include "pv/columnar/columnar.h"
#include "pv/runtime/runtime.h"
#include "vexil/dataset/write/insert.h"
#include "vexil/index/index.h"
#include "vexil/index/params.h"
#include "vexil/index/vector/build.h"
#include "vexil/index/vector/ivf/v2/index.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_index/prefilter.h"
#include "vexil_index/vector/pq/distance.h"
#include "vexil_linalg/simd.h"

namespace {

namespace col = pv::columnar;
namespace vp = vexil::index;
namespace vv = vexil::index::vector;
using pv::runtime::block_on;

size_t env(const char* name, size_t fallback) {
  if (const char* e = std::getenv(name)) return std::strtoull(e, nullptr, 10);
  return fallback;
}

size_t threads() {
  static const size_t n = std::max<size_t>(env("PV_BENCH_THREADS", 1), 1);
  return n;
}
size_t nlist() { return env("PV_BENCH_NLIST", 256); }

// Both libraries get the same number of threads before either starts.
void pin_threads() {
  static bool done = [] {
    const std::string n = std::to_string(threads());
    ::setenv("VEXIL_CPU_THREADS", n.c_str(), 1);
    pv::runtime::set_cpu_threads(threads());
    omp_set_num_threads(int(threads()));
    static tbb::global_control tbb_threads(tbb::global_control::max_allowed_parallelism, threads());
    return true;
  }();
  (void)done;
}

double recall_at_10(const std::vector<std::vector<int64_t>>& found) {
  const auto& d = vexil_bench::dataset();
  size_t hit = 0;
  for (size_t q = 0; q < found.size(); ++q) {
    const uint32_t* truth = d.truth.data() + q * vexil_bench::kTruthK;
    for (int64_t id : found[q])
      for (size_t j = 0; j < 10; ++j) hit += uint64_t(id) == truth[j];
  }
  return double(hit) / double(found.size() * 10);
}

// ---- our side ----

struct Ours {
  std::filesystem::path dir;
  std::optional<vexil::dataset::Dataset> ds;
  std::map<std::string, std::shared_ptr<const vv::ivf::v2::IVFIndex>> indexes;
  std::map<std::string, double> build_seconds;
  ~Ours() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Ours& ours() {
  static Ours o = [] {
    pin_threads();
    const auto& d = vexil_bench::dataset();
    Ours o;
    o.dir = std::filesystem::temp_directory_path() / ("vexil_ivf_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(o.dir);
    std::vector<int64_t> ids(d.rows);
    for (size_t i = 0; i < d.rows; ++i) ids[i] = int64_t(i);
    auto vec = vexil_arrow::fixed_size_list_from_values(col::Float32Array::from_values(d.base), int32_t(d.dim)).value();
    auto schema = col::Schema::make(
        {col::Field::make("id", col::DataType::int64(), true),
         col::Field::make("vec", col::DataType::fixed_size_list_of(col::DataType::float32(), int32_t(d.dim)), true)});
    auto batch = col::RecordBatch::try_new(schema, {col::Int64Array::from_values(ids), vec}).value();
    vexil::dataset::write::DatasetWriteParams p;
    // One fragment: row ids are row numbers.
    p.max_file_rows = d.rows;
    auto reader = std::make_unique<col::VectorRecordBatchReader>(schema, std::vector<col::RecordBatch>{batch});
    auto ds = block_on(vexil::dataset::write::write_dataset((o.dir / "ds.vexil").string(), p, std::move(reader)));
    if (!ds) {
      std::fprintf(stderr, "writing the dataset failed: %s\n", ds.error().display().c_str());
      std::abort();
    }
    o.ds = std::move(ds).value();
    return o;
  }();
  return o;
}

vp::VectorIndexParams params_of(const std::string& kind) {
  const auto& d = vexil_bench::dataset();
  if (kind == "IVF_FLAT") return vp::vector::ivf_flat_params(nlist(), vp::DistanceType::L2);
  auto p = vp::vector::ivf_pq_params(nlist(), 8, d.dim / 8, vp::DistanceType::L2, 50);
  p.version = vp::IndexLayoutVersion::V3;
  return p;
}

const std::shared_ptr<const vv::ivf::v2::IVFIndex>& our_index(const std::string& kind) {
  auto& o = ours();
  auto it = o.indexes.find(kind);
  if (it != o.indexes.end()) return it->second;
  const std::string uuid =
      kind == "IVF_FLAT" ? "11111111-1111-4111-8111-111111111111" : "22222222-2222-4222-8222-222222222222";
  vv::BuilderOptions options;
  options.seed = 7;
  auto start = std::chrono::steady_clock::now();
  auto built = block_on(vv::build_vector_index(*o.ds, "vec", kind, uuid, params_of(kind), options));
  o.build_seconds[kind] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!built) {
    std::fprintf(stderr, "building %s failed: %s\n", kind.c_str(), built.error().display().c_str());
    std::abort();
  }
  auto index =
      block_on(vv::ivf::v2::IVFIndex::open(o.ds->object_store(), vp::index_dir_for_uuid(*o.ds, uuid).value(), uuid,
                                           vexil_core::cache::metadata_cache_new(0), col::DataType::float32()));
  if (!index) {
    std::fprintf(stderr, "opening %s failed: %s\n", kind.c_str(), index.error().display().c_str());
    std::abort();
  }
  return o.indexes[kind] = std::move(index).value();
}

pv::runtime::Task<std::vector<std::vector<int64_t>>> search_all(std::shared_ptr<const vv::ivf::v2::IVFIndex> index,
                                                                uint64_t nprobes) {
  const auto& d = vexil_bench::dataset();
  auto pass = std::make_shared<vexil_index::prefilter::PassAllPrefilter>();
  std::vector<std::vector<int64_t>> out(d.queries);
  for (size_t q = 0; q < d.queries; ++q) {
    vv::ivf::v2::VectorQuery query;
    query.key = col::Float32Array::from_values(
        std::vector<float>(d.query.begin() + long(q * d.dim), d.query.begin() + long((q + 1) * d.dim)));
    query.k = 10;
    query.nprobes = nprobes;
    auto r = co_await index->search(query, pass);
    if (!r) {
      std::fprintf(stderr, "search failed: %s\n", r.error().display().c_str());
      std::abort();
    }
    auto ids = std::dynamic_pointer_cast<const col::UInt64Array>(r.value().column_by_name("_rowid"));
    for (int64_t i = 0; ids && i < ids->len(); ++i) out[q].push_back(int64_t(ids->value(i)));
  }
  co_return out;
}

void BM_Search_Vexil(benchmark::State& state, const std::string& kind) {
  auto index = our_index(kind);
  const uint64_t nprobes = uint64_t(state.range(0));
  auto found = block_on(search_all(index, nprobes));  // warm-up: every probed partition cached
  for (auto _ : state) found = block_on(search_all(index, nprobes));
  const auto& d = vexil_bench::dataset();
  state.counters["QPS"] = benchmark::Counter(double(d.queries), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["recall@10"] = recall_at_10(found);
  state.counters["build_s"] = ours().build_seconds[kind];
}

// ---- FAISS ----

struct Faiss {
  std::unique_ptr<faiss::IndexFlatL2> quantizer;
  std::unique_ptr<faiss::IndexIVF> index;
  double build_seconds = 0;
};

Faiss& faiss_index(const std::string& kind) {
  static std::map<std::string, Faiss> built;
  auto it = built.find(kind);
  if (it != built.end()) return it->second;
  pin_threads();
  const auto& d = vexil_bench::dataset();
  Faiss f;
  f.quantizer = std::make_unique<faiss::IndexFlatL2>(int(d.dim));
  if (kind == "IVF_FLAT") {
    f.index = std::make_unique<faiss::IndexIVFFlat>(f.quantizer.get(), d.dim, nlist());
  } else {
    f.index = std::make_unique<faiss::IndexIVFPQ>(f.quantizer.get(), d.dim, nlist(), d.dim / 8, 8);
  }
  f.index->cp.niter = 50;
  f.index->cp.seed = 7;
  // The same training sample size as ours: 256 rows per partition.
  const size_t train = std::min(d.rows, 256 * nlist());
  auto start = std::chrono::steady_clock::now();
  f.index->train(faiss::Index::idx_t(train), d.base.data());
  f.index->add(faiss::Index::idx_t(d.rows), d.base.data());
  f.build_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return built[kind] = std::move(f);
}

void BM_Search_Faiss(benchmark::State& state, const std::string& kind) {
  auto& f = faiss_index(kind);
  const auto& d = vexil_bench::dataset();
  f.index->nprobe = size_t(state.range(0));
  std::vector<std::vector<int64_t>> found(d.queries);
  std::vector<float> dist(10);
  std::vector<faiss::Index::idx_t> lab(10);
  auto run = [&] {
    for (size_t q = 0; q < d.queries; ++q) {
      f.index->search(1, d.query.data() + q * d.dim, 10, dist.data(), lab.data());
      found[q].assign(lab.begin(), lab.end());
    }
  };
  run();
  for (auto _ : state) run();
  state.counters["QPS"] = benchmark::Counter(double(d.queries), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["recall@10"] = recall_at_10(found);
  state.counters["build_s"] = f.build_seconds;
}

// ---- one scan of product-quantized codes ----
// What a query does in the probed partitions of an IVF_PQ index, without
// the index around it: the distance table of one 128-value query over a
// codebook of 8-bit codes, the table sums over N stored vectors and the 10
// nearest kept. FAISS's ProductQuantizer::search does the same over the
// same codebook and codes (row-major, as it stores them).

struct PqScan {
  size_t m = 0, n = 0;
  std::vector<float> codebook, columns, query;
  std::vector<uint8_t> transposed, row_major;
};

const PqScan& pq_scan(size_t m, size_t n) {
  static std::map<std::pair<size_t, size_t>, std::unique_ptr<PqScan>> made;
  auto& s = made[{m, n}];
  if (s) return *s;
  s = std::make_unique<PqScan>();
  constexpr size_t dim = 128;
  std::mt19937 rng(5);
  std::normal_distribution<float> g;
  s->m = m;
  s->n = n;
  s->codebook.resize(256 * dim);
  for (auto& v : s->codebook) v = g(rng);
  s->query.resize(dim);
  for (auto& v : s->query) v = g(rng);
  s->columns = vexil_index::vector::pq::distance::codebook_by_columns(s->codebook, 8, m, dim);
  s->row_major.resize(n * m);
  for (auto& c : s->row_major) c = uint8_t(rng());
  s->transposed.resize(n * m);
  for (size_t r = 0; r < n; ++r)
    for (size_t i = 0; i < m; ++i) s->transposed[i * n + r] = s->row_major[r * m + i];
  return *s;
}

void BM_PqScan_Vexil(benchmark::State& state) {
  namespace pqd = vexil_index::vector::pq::distance;
  const auto& s = pq_scan(size_t(state.range(0)), size_t(state.range(1)));
  std::vector<std::pair<float, uint32_t>> heap;
  for (auto _ : state) {
    auto table = pqd::build_l2_distance_table_by_columns(s.columns, 8, s.m, s.query).value();
    auto d = pqd::distances_from_table(table, 8, s.m, s.transposed).value();
    heap.clear();
    for (uint32_t j = 0; j < d.size(); ++j) {
      if (heap.size() < 10) {
        heap.emplace_back(d[j], j);
        std::push_heap(heap.begin(), heap.end());
      } else if (d[j] < heap.front().first) {
        std::pop_heap(heap.begin(), heap.end());
        heap.back() = {d[j], j};
        std::push_heap(heap.begin(), heap.end());
      }
    }
    benchmark::DoNotOptimize(heap.data());
  }
  state.SetLabel(std::string(vexil_linalg::simd_level_name(vexil_linalg::active_simd_level())));
  state.counters["codes/s"] = benchmark::Counter(double(s.n), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PqScan_Faiss(benchmark::State& state) {
  const auto& s = pq_scan(size_t(state.range(0)), size_t(state.range(1)));
  omp_set_num_threads(1);  // one query: no team to wake
  faiss::ProductQuantizer pq(128, s.m, 8);
  pq.centroids = s.codebook;
  std::vector<float> dist(10);
  std::vector<int64_t> ids(10);
  for (auto _ : state) {
    faiss::float_maxheap_array_t res{1, 10, ids.data(), dist.data()};
    pq.search(s.query.data(), 1, s.row_major.data(), s.n, &res, true);
    benchmark::DoNotOptimize(dist.data());
  }
  state.counters["codes/s"] = benchmark::Counter(double(s.n), benchmark::Counter::kIsIterationInvariantRate);
}

void pq_scans(benchmark::internal::Benchmark* b) {
  for (int m : {16, 32})
    for (int n : {781, 6250}) b->Args({m, n});
}
BENCHMARK(BM_PqScan_Vexil)->Apply(pq_scans);
BENCHMARK(BM_PqScan_Faiss)->Apply(pq_scans);

void probes(benchmark::internal::Benchmark* b) {
  for (int n : {1, 4, 16, 64}) b->Arg(n);
  b->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
}

BENCHMARK_CAPTURE(BM_Search_Vexil, IVF_FLAT, std::string("IVF_FLAT"))->Apply(probes);
BENCHMARK_CAPTURE(BM_Search_Faiss, IVF_FLAT, std::string("IVF_FLAT"))->Apply(probes);
BENCHMARK_CAPTURE(BM_Search_Vexil, IVF_PQ, std::string("IVF_PQ"))->Apply(probes);
BENCHMARK_CAPTURE(BM_Search_Faiss, IVF_PQ, std::string("IVF_PQ"))->Apply(probes);

}  // namespace

BENCHMARK_MAIN();
