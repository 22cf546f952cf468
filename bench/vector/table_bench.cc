// Every vector index kind of the table layer beside its nearest peer, in one
// process on the same data: the rows are a table on disk, each index is built
// through the table's create_index and searched through its vector queries
// (the whole road: plan, partitions, sub-index search, take of "id"); the
// peers (FAISS, and hnswlib built for this machine) index the same vectors in
// memory. Per operating point and per side:
//   recall@10 against the exact neighbours (cosine ones for the cosine case),
//   p50 / p99 latency of one caller, process CPU per query of that caller,
//   QPS of one caller and of PV_BENCH_CALLERS (default 8) callers at once,
// and the ratios ours / peer (cpu_ratio is ours / peer too: below 1 is less
// CPU). Sides run in turn, PV_BENCH_ROUNDS rounds (default 3), medians kept.
//
//   PV_BENCH_ROWS=n        rows (default 50,000; the figure: 200000)
//   PV_BENCH_CENTRES=n     mixture centres (default 256)
//   PV_BENCH_QUERIES=n     queries per pass (default 1,000, at most 1,000)
//   PV_BENCH_PARTITIONS=n  partitions of every IVF index, both sides (default
//                          256; a smaller table with as many rows a
//                          partition: PV_BENCH_ROWS=20000
//                          PV_BENCH_PARTITIONS=26)
//   PV_BENCH_BUILD_THREADS threads of the peers' builds (default 3); the
//                          table's build uses the compute pool
//                          (VEXIL_CPU_THREADS)
//   PV_BENCH_CACHE=dir     where the data set is cached (default /tmp)
//   PV_BENCH_PROFILE=ours  only our side, after its build, for a profiler
//                          (perf record --delay, callgrind --toggle-collect);
//                          ours_callers: the same in every caller at once;
//                          peer: only the peer's side, the same way.
//                          Run it with OPENBLAS_NUM_THREADS=1 where the
//                          process's CPU or context switches are compared
//                          (perf stat): the BLAS library's idle threads
//                          otherwise spin in sched_yield after the set-up's
//                          calls, and their CPU (about 0.9 s a run) and
//                          switches (70,000-210,000) count as ours
//   TMPDIR                 where the tables are written (removed at exit)
//   PV_BENCH_TABLES=dir    the tables are kept in dir instead, and a table
//                          already there is opened, not built again: two
//                          builds of this program search one built index
//   PV_BENCH_ANSWERS=file  only our side's answers (per query its ids and
//                          "_distance" values, bit for bit) appended to
//                          file, one line a query, nothing measured; with
//                          PV_BENCH_TABLES, the answers of two builds over
//                          the same index compare with cmp
//
// MEMORY_READ reads the data set's vectors as a flat point's probes read
// theirs, by one reader and by PV_BENCH_CALLERS at once (the machine's
// bound for those points).
//
// The flat IVF points also print, per side, the rows a query's probes read
// and the spread of the partition sizes.
//
//   PV_BENCH_ROWS=200000 build-bench/bench/vector/bench_vector_table
//       --benchmark_filter=IVF_PQ --benchmark_counters_tabular=true
//
// The peers search one query per call with one OpenMP thread in every
// calling thread (FAISS parallelises over queries, not within one).
#include <benchmark/benchmark.h>
#include <faiss/IndexFlat.h>
#include <faiss/IndexHNSW.h>
#include <faiss/IndexIVFFlat.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/IndexRefine.h>
#include <faiss/IndexScalarQuantizer.h>
#include <hnswlib/hnswlib.h>
#include <omp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "dataset.h"
#include "pv/columnar/builder.h"
#include "pv/columnar/record_batch.h"
#include "pv/json/reader.h"
#include "pv/runtime/runtime.h"
#include "vexil/index/index.h"
#include "vexil/index/vector/open.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_linalg/distance/kernels.h"
#include "vexil_index/vector/storage_builder.h"
#include "vexildb/connection.h"
#include "vexildb/index.h"
#include "vexildb/query.h"
#include "vexildb/table.h"
#include "vexildb/table/dataset.h"

namespace {

namespace col = pv::columnar;
using pv::runtime::block_on;
using Clock = std::chrono::steady_clock;

size_t env(const char* name, size_t fallback) {
  if (const char* e = std::getenv(name)) return std::max<size_t>(1, std::strtoull(e, nullptr, 10));
  return fallback;
}

constexpr size_t kK = 10;

const vexil_bench::Dataset& data() {
  static const vexil_bench::Dataset& d = []() -> const vexil_bench::Dataset& {
    setenv("PV_BENCH_ROWS", "50000", 0);
    setenv("PV_BENCH_CENTRES", "256", 0);
    return vexil_bench::dataset();
  }();
  return d;
}
size_t queries() { return std::min(env("PV_BENCH_QUERIES", 1000), data().queries); }
size_t callers() { return env("PV_BENCH_CALLERS", 8); }
size_t rounds() { return env("PV_BENCH_ROUNDS", 3); }
int build_threads() { return int(env("PV_BENCH_BUILD_THREADS", 3)); }
const float* query_at(size_t q) { return data().query.data() + q * data().dim; }

// ---- unit vectors and their exact neighbours by cosine ----

std::vector<float> normalised(const std::vector<float>& v, size_t dim) {
  std::vector<float> out(v.size());
  for (size_t r = 0; r * dim < v.size(); ++r) {
    double n = 0;
    for (size_t j = 0; j < dim; ++j) n += double(v[r * dim + j]) * v[r * dim + j];
    const float s = n > 0 ? float(1.0 / std::sqrt(n)) : 0.0f;
    for (size_t j = 0; j < dim; ++j) out[r * dim + j] = v[r * dim + j] * s;
  }
  return out;
}

struct Unit {
  std::vector<float> base, query;
  std::vector<uint32_t> truth;  // queries x kK, by cosine, in double precision
};

const Unit& unit() {
  static const Unit u = [] {
    const auto& d = data();
    Unit u{normalised(d.base, d.dim), normalised(d.query, d.dim), {}};
    u.truth.resize(d.queries * kK);
    const size_t threads = size_t(build_threads());
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        std::vector<std::pair<double, uint32_t>> scored(d.rows);
        for (size_t q = t; q < d.queries; q += threads) {
          const float* x = u.query.data() + q * d.dim;
          for (size_t r = 0; r < d.rows; ++r) {
            double dot = 0;
            const float* y = u.base.data() + r * d.dim;
            for (size_t j = 0; j < d.dim; ++j) dot += double(x[j]) * y[j];
            scored[r] = {-dot, uint32_t(r)};
          }
          std::partial_sort(scored.begin(), scored.begin() + kK, scored.end());
          for (size_t i = 0; i < kK; ++i) u.truth[q * kK + i] = scored[i].second;
        }
      });
    }
    for (auto& th : pool) th.join();
    return u;
  }();
  return u;
}

// ---- measuring one side ----

// One query's ids into `out` (cleared first).
using SearchOne = std::function<void(size_t q, std::vector<int64_t>& out)>;

struct Figures {
  // cpu8_us: process CPU per query while every caller runs; above cpu_us
  // when queries at once make each other's work dearer (memory bandwidth,
  // shared cache lines, spinning), where waiting would leave it equal.
  // wait8_us / sleep8_us: per query, the time the callers' threads stood
  // ready without a core (others' load on a shared machine) and the time
  // they slept (hand-offs to other threads, locks, I/O).
  double recall = 0, p50_us = 0, p99_us = 0, cpu_us = 0, qps1 = 0, qps8 = 0, cpu8_us = 0, wait8_us = 0,
         sleep8_us = 0;
};

// The calling thread's time on a core and time ready without one, in
// seconds (the kernel's scheduler statistics; zero where it keeps none).
std::pair<double, double> thread_sched_seconds() {
  std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
  if (!f) return {0, 0};
  unsigned long long run = 0, wait = 0;
  const int got = std::fscanf(f, "%llu %llu", &run, &wait);
  std::fclose(f);
  if (got != 2) return {0, 0};
  return {double(run) * 1e-9, double(wait) * 1e-9};
}

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

double recall_of(const std::vector<std::vector<int64_t>>& found, const uint32_t* truth, size_t stride) {
  size_t hit = 0;
  for (size_t q = 0; q < found.size(); ++q)
    for (int64_t id : found[q])
      for (size_t j = 0; j < kK; ++j) hit += uint64_t(id) == truth[q * stride + j];
  return double(hit) / double(found.size() * kK);
}

Figures measure_once(const SearchOne& search, const uint32_t* truth, size_t stride) {
  const size_t n = queries();
  Figures f;
  std::vector<std::vector<int64_t>> found(n);
  std::vector<double> lat(n);
  const double cpu0 = process_cpu_seconds();
  const auto t0 = Clock::now();
  for (size_t q = 0; q < n; ++q) {
    const auto s = Clock::now();
    search(q, found[q]);
    lat[q] = std::chrono::duration<double, std::micro>(Clock::now() - s).count();
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  f.cpu_us = (process_cpu_seconds() - cpu0) * 1e6 / double(n);
  f.qps1 = double(n) / wall;
  f.recall = recall_of(found, truth, stride);
  std::sort(lat.begin(), lat.end());
  f.p50_us = lat[n / 2];
  f.p99_us = lat[std::min(n - 1, n * 99 / 100)];

  // Every caller takes the next query until two passes are done.
  const size_t total = 2 * n;
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  std::vector<double> ran(callers(), 0), waited(callers(), 0), lived(callers(), 0);
  const double cpu8 = process_cpu_seconds();
  const auto c0 = Clock::now();
  for (size_t t = 0; t < callers(); ++t) {
    threads.emplace_back([&, t] {
      omp_set_num_threads(1);
      const auto [run0, wait0] = thread_sched_seconds();
      const auto s = Clock::now();
      std::vector<int64_t> out;
      for (size_t q; (q = next.fetch_add(1)) < total;) search(q % n, out);
      const auto [run1, wait1] = thread_sched_seconds();
      lived[t] = std::chrono::duration<double>(Clock::now() - s).count();
      ran[t] = run1 - run0;
      waited[t] = wait1 - wait0;
    });
  }
  for (auto& th : threads) th.join();
  f.qps8 = double(total) / std::chrono::duration<double>(Clock::now() - c0).count();
  f.cpu8_us = (process_cpu_seconds() - cpu8) * 1e6 / double(total);
  double wait = 0, sleep = 0;
  for (size_t t = 0; t < callers(); ++t) {
    wait += waited[t];
    sleep += std::max(0.0, lived[t] - ran[t] - waited[t]);
  }
  f.wait8_us = wait * 1e6 / double(total);
  f.sleep8_us = sleep * 1e6 / double(total);
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Figures median_of(const std::vector<Figures>& runs) {
  auto pick = [&](double Figures::*m) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.*m);
    return median(v);
  };
  return {pick(&Figures::recall), pick(&Figures::p50_us), pick(&Figures::p99_us),
          pick(&Figures::cpu_us), pick(&Figures::qps1),   pick(&Figures::qps8), pick(&Figures::cpu8_us),
          pick(&Figures::wait8_us), pick(&Figures::sleep8_us)};
}

// ---- our side: tables ----

struct Tables {
  std::filesystem::path dir;
  bool kept = false;
  vexildb::connection::DatabaseRef db;
  std::map<std::string, vexildb::Table> tables;
  std::map<std::string, double> build_seconds;
  ~Tables() {
    tables.clear();
    db.reset();
    std::error_code ec;
    if (!kept) std::filesystem::remove_all(dir, ec);
  }
};

Tables& tables() {
  static Tables t = [] {
    Tables t;
    if (const char* keep = std::getenv("PV_BENCH_TABLES"); keep && *keep) {
      t.dir = keep;
      t.kept = true;
    } else {
      t.dir = std::filesystem::temp_directory_path() / ("vexil_table_ann_bench_" + std::to_string(::getpid()));
    }
    std::filesystem::create_directories(t.dir);
    t.db = block_on(vexildb::connection::connect(t.dir.string()).execute()).value();
    return t;
  }();
  return t;
}

col::SchemaRef row_schema() {
  const int32_t dim = int32_t(data().dim);
  return col::Schema::make(
      {col::Field::make("id", col::DataType::int64(), false),
       col::Field::make("vec", col::DataType::fixed_size_list_of(col::DataType::float32(), dim), true)});
}

std::unique_ptr<col::RecordBatchReader> rows_reader() {
  const auto& d = data();
  std::vector<col::RecordBatch> batches;
  constexpr size_t kBatch = 10000;
  for (size_t first = 0; first < d.rows; first += kBatch) {
    const size_t n = std::min(kBatch, d.rows - first);
    std::vector<int64_t> ids(n);
    std::iota(ids.begin(), ids.end(), int64_t(first));
    std::vector<float> values(d.base.begin() + long(first * d.dim), d.base.begin() + long((first + n) * d.dim));
    col::ArrayRef flat = col::Float32Array::from_values(std::move(values));
    col::ArrayRef vec = col::FixedSizeListArray::from_values(flat, int32_t(d.dim)).value();
    batches.push_back(col::RecordBatch::try_new(row_schema(), {col::Int64Array::from_values(std::move(ids)), vec}).value());
  }
  return std::make_unique<col::VectorRecordBatchReader>(row_schema(), std::move(batches));
}

// The table of one index kind (none for the exact search), built once.
const vexildb::Table& table_for(const std::string& name, std::optional<vexildb::IndexChoice> index) {
  auto& t = tables();
  if (auto it = t.tables.find(name); it != t.tables.end()) return it->second;
  if (t.kept) {
    auto names = block_on(t.db->table_names());
    if (names && std::find(names.value().begin(), names.value().end(), name) != names.value().end()) {
      auto opened = block_on(t.db->open_table(name));
      if (!opened) {
        std::fprintf(stderr, "opening table %s failed: %s\n", name.c_str(), opened.error().display().c_str());
        std::abort();
      }
      return t.tables.emplace(name, std::move(opened).value()).first->second;
    }
  }
  vexildb::connection::TableCreateOptions o;
  o.name = name;
  auto made = block_on(t.db->create_table(std::move(o), rows_reader()));
  if (!made) {
    std::fprintf(stderr, "creating table %s failed: %s\n", name.c_str(), made.error().display().c_str());
    std::abort();
  }
  if (index) {
    vexildb::IndexRequest r;
    r.index = *index;
    r.columns = {"vec"};
    const auto start = Clock::now();
    auto built = block_on(made.value()->create_index(std::move(r)));
    t.build_seconds[name] = std::chrono::duration<double>(Clock::now() - start).count();
    if (!built) {
      std::fprintf(stderr, "building the index of %s failed: %s\n", name.c_str(), built.error().display().c_str());
      std::abort();
    }
  }
  return t.tables.emplace(name, std::move(made).value()).first->second;
}

struct OurParams {
  uint64_t nprobes = 1;
  std::optional<uint64_t> ef;
  std::optional<uint32_t> refine;
  std::optional<vexildb::DistanceType> distance;
  bool unit_queries = false;
};

// Our answer to query q with the point's parameters, its batches holding
// `columns`.
std::vector<col::RecordBatch> our_answer(const vexildb::Table& table, const OurParams& p, size_t q,
                                         std::vector<std::string> columns) {
  const float* x = p.unit_queries ? unit().query.data() + q * data().dim : query_at(q);
  auto v = vexildb::VectorSearchQuery::nearest_to(std::vector<float>(x, x + data().dim), kK);
  v.nprobes = p.nprobes;
  v.ef = p.ef;
  v.refine_factor = p.refine;
  v.distance_type = p.distance;
  v.base.select = vexildb::select::Columns{std::move(columns)};
  auto r = block_on(table.vector_search(std::move(v)));
  if (!r) {
    std::fprintf(stderr, "vector search failed: %s\n", r.error().display().c_str());
    std::abort();
  }
  return std::move(r).value();
}

SearchOne our_search(const vexildb::Table& table, OurParams p) {
  return [&table, p](size_t q, std::vector<int64_t>& out) {
    out.clear();
    for (const auto& b : our_answer(table, p, q, {"id"})) {
      auto ids = std::dynamic_pointer_cast<const col::Int64Array>(b.column_by_name("id"));
      for (int64_t i = 0; ids && i < ids->len(); ++i) out.push_back(ids->value(i));
    }
  };
}

// Our answers to every query, ids and distances bit for bit, one line a
// query, into PV_BENCH_ANSWERS (appended: a run of several points writes
// each point's lines after its name).
bool write_answers(const std::string& point, const vexildb::Table& table, const OurParams& p) {
  const char* path = std::getenv("PV_BENCH_ANSWERS");
  if (!path || !*path) return false;
  std::FILE* f = std::fopen(path, "a");
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", path);
    std::abort();
  }
  std::fprintf(f, "%s\n", point.c_str());
  for (size_t q = 0; q < queries(); ++q) {
    for (const auto& b : our_answer(table, p, q, {"id", "_distance"})) {
      auto ids = std::dynamic_pointer_cast<const col::Int64Array>(b.column_by_name("id"));
      auto dist = std::dynamic_pointer_cast<const col::Float32Array>(b.column_by_name("_distance"));
      for (int64_t i = 0; ids && dist && i < ids->len(); ++i)
        std::fprintf(f, " %lld:%08x", static_cast<long long>(ids->value(i)), std::bit_cast<uint32_t>(dist->value(i)));
    }
    std::fprintf(f, "\n");
  }
  std::fclose(f);
  return true;
}

// ---- peers ----

using FaissIdx = faiss::Index::idx_t;

void with_build_threads(const std::function<void()>& f) {
  omp_set_num_threads(build_threads());
  f();
  omp_set_num_threads(1);
}

SearchOne faiss_search(const faiss::Index& index, bool unit_queries) {
  return [&index, unit_queries](size_t q, std::vector<int64_t>& out) {
    out.clear();
    float dist[kK];
    FaissIdx ids[kK];
    const float* x = unit_queries ? unit().query.data() + q * data().dim : query_at(q);
    index.search(1, x, FaissIdx(kK), dist, ids);
    for (size_t i = 0; i < kK; ++i)
      if (ids[i] >= 0) out.push_back(ids[i]);
  };
}

template <class T>
T& keep(std::unique_ptr<T> p) {
  static std::vector<std::shared_ptr<void>> kept;
  T* raw = p.get();
  kept.emplace_back(std::shared_ptr<T>(std::move(p)));
  return *raw;
}

// Partitions of every IVF index, ours and the peers' (PV_BENCH_PARTITIONS,
// default 256): with fewer rows, fewer partitions keep the rows a probe reads.
int partitions() {
  static const int n = int(env("PV_BENCH_PARTITIONS", 256));
  return n;
}

faiss::IndexIVF& faiss_ivf(const std::string& kind) {
  static std::map<std::string, faiss::IndexIVF*> built;
  if (auto it = built.find(kind); it != built.end()) return *it->second;
  const auto& d = data();
  const int dim = int(d.dim);
  const bool ip = kind == "flat_ip";
  auto& quantizer = ip ? keep(std::unique_ptr<faiss::IndexFlat>(std::make_unique<faiss::IndexFlatIP>(dim)))
                       : keep(std::unique_ptr<faiss::IndexFlat>(std::make_unique<faiss::IndexFlatL2>(dim)));
  std::unique_ptr<faiss::IndexIVF> index;
  if (kind == "flat" || ip) {
    index = std::make_unique<faiss::IndexIVFFlat>(&quantizer, dim, partitions(),
                                                  ip ? faiss::METRIC_INNER_PRODUCT : faiss::METRIC_L2);
  } else if (kind == "pq16" || kind == "pq32") {
    index = std::make_unique<faiss::IndexIVFPQ>(&quantizer, dim, partitions(), kind == "pq16" ? 16 : 32, 8);
  } else {
    index = std::make_unique<faiss::IndexIVFScalarQuantizer>(&quantizer, dim, partitions(),
                                                             faiss::ScalarQuantizer::QT_8bit_uniform);
  }
  const float* x = ip ? unit().base.data() : d.base.data();
  with_build_threads([&] {
    index->train(FaissIdx(d.rows), x);
    index->add(FaissIdx(d.rows), x);
  });
  return *(built[kind] = &keep(std::move(index)));
}

faiss::IndexRefineFlat& faiss_refined(const std::string& kind, float k_factor) {
  static std::map<std::string, faiss::IndexRefineFlat*> built;
  if (auto it = built.find(kind); it != built.end()) {
    it->second->k_factor = k_factor;
    return *it->second;
  }
  // The base index holds the rows already: the refine index is made over
  // the same rows (adding through the pair would add them to the base again).
  auto& base = faiss_ivf(kind);
  auto r = std::make_unique<faiss::IndexRefineFlat>(&base, data().base.data());
  r->k_factor = k_factor;
  return *(built[kind] = &keep(std::move(r)));
}

faiss::IndexHNSW& faiss_hnsw(const std::string& kind, int m, int ef_construction) {
  static std::map<std::string, faiss::IndexHNSW*> built;
  if (auto it = built.find(kind); it != built.end()) return *it->second;
  const auto& d = data();
  std::unique_ptr<faiss::IndexHNSW> index;
  if (kind == "sq")
    index = std::make_unique<faiss::IndexHNSWSQ>(int(d.dim), faiss::ScalarQuantizer::QT_8bit_uniform, m);
  else
    index = std::make_unique<faiss::IndexHNSWPQ>(int(d.dim), 32, m);
  index->hnsw.efConstruction = ef_construction;
  with_build_threads([&] {
    index->train(FaissIdx(d.rows), d.base.data());
    index->add(FaissIdx(d.rows), d.base.data());
  });
  return *(built[kind] = &keep(std::move(index)));
}

struct Hnswlib {
  hnswlib::L2Space space;
  hnswlib::HierarchicalNSW<float> alg;
  Hnswlib(size_t dim, size_t rows, size_t m, size_t ef_construction)
      : space(dim), alg(&space, rows, m, ef_construction, 100) {}
};

Hnswlib& hnswlib_index(size_t m, size_t ef_construction) {
  static Hnswlib* built = nullptr;
  if (built) return *built;
  const auto& d = data();
  auto h = std::make_unique<Hnswlib>(d.dim, d.rows, m, ef_construction);
  h->alg.addPoint(d.base.data(), 0);
  std::atomic<size_t> next{1};
  std::vector<std::thread> pool;
  for (int t = 0; t < build_threads(); ++t)
    pool.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < d.rows;) h->alg.addPoint(d.base.data() + i * d.dim, i);
    });
  for (auto& th : pool) th.join();
  built = &keep(std::move(h));
  return *built;
}

SearchOne hnswlib_search(Hnswlib& h) {
  return [&h](size_t q, std::vector<int64_t>& out) {
    out.clear();
    auto found = h.alg.searchKnn(query_at(q), kK);
    while (!found.empty()) {
      out.push_back(int64_t(found.top().second));
      found.pop();
    }
    std::reverse(out.begin(), out.end());
  };
}

// ---- the operating points ----

struct Point {
  std::string name;
  std::string table;
  std::optional<vexildb::IndexChoice> index;
  OurParams ours;
  std::string peer_name;
  // Sets the peer up for this point and returns its search.
  std::function<SearchOne()> peer;
};

vexildb::IndexChoice ivf_flat(vexildb::DistanceType d) {
  vexildb::index::IvfFlat c;
  c.distance_type = d;
  c.num_partitions = uint32_t(partitions());
  return c;
}
vexildb::IndexChoice ivf_pq(uint32_t sub_vectors) {
  vexildb::index::IvfPq c;
  c.num_partitions = uint32_t(partitions());
  c.num_sub_vectors = sub_vectors;
  return c;
}
vexildb::IndexChoice hnsw_sq(uint32_t partitions) {
  vexildb::index::IvfHnswSq c;
  c.num_partitions = partitions;
  c.m = 16;
  c.ef_construction = 100;
  return c;
}
vexildb::IndexChoice hnsw_pq() {
  vexildb::index::IvfHnswPq c;
  c.num_partitions = 1;
  c.num_sub_vectors = 32;
  c.m = 16;
  c.ef_construction = 100;
  return c;
}

OurParams probes(uint64_t n) {
  OurParams p;
  p.nprobes = n;
  return p;
}
OurParams graph(uint64_t ef, std::optional<uint32_t> refine = std::nullopt, uint64_t nprobes = 1) {
  OurParams p;
  p.nprobes = nprobes;
  p.ef = ef;
  p.refine = refine;
  return p;
}

std::function<SearchOne()> faiss_ivf_at(std::string kind, size_t nprobe) {
  return [kind, nprobe] {
    auto& index = faiss_ivf(kind);
    index.nprobe = nprobe;
    return faiss_search(index, kind == "flat_ip");
  };
}
std::function<SearchOne()> faiss_refine_at(std::string kind, size_t nprobe, float factor) {
  return [kind, nprobe, factor] {
    faiss_ivf(kind).nprobe = nprobe;
    return faiss_search(faiss_refined(kind, factor), false);
  };
}
std::function<SearchOne()> faiss_hnsw_at(std::string kind, int ef) {
  return [kind, ef] {
    auto& index = faiss_hnsw(kind, 16, 100);
    index.hnsw.efSearch = ef;
    return faiss_search(index, false);
  };
}
std::function<SearchOne()> hnswlib_at(size_t ef) {
  return [ef] {
    auto& h = hnswlib_index(16, 100);
    h.alg.setEf(ef);
    return hnswlib_search(h);
  };
}

std::vector<Point> points() {
  using DT = vexildb::DistanceType;
  std::vector<Point> p;
  p.push_back({"EXACT", "exact", std::nullopt, probes(1), "FAISS IndexFlatL2", [] {
                 static auto& flat = [] () -> faiss::IndexFlatL2& {
                   auto f = std::make_unique<faiss::IndexFlatL2>(int(data().dim));
                   f->add(FaissIdx(data().rows), data().base.data());
                   return keep(std::move(f));
                 }();
                 return faiss_search(flat, false);
               }});
  // 64 probes read about 26 MB: where one query's partitions would be
  // searched side by side.
  for (uint64_t n : {4, 8, 16, 32, 64})
    p.push_back({"IVF_FLAT_L2/nprobe:" + std::to_string(n), "ivf_flat_l2", ivf_flat(DT::L2), probes(n),
                 "FAISS IVFFlat", faiss_ivf_at("flat", n)});
  for (uint64_t n : {4, 8, 16, 32}) {
    OurParams o = probes(n);
    o.distance = DT::Cosine;
    o.unit_queries = false;
    p.push_back({"IVF_FLAT_COSINE/nprobe:" + std::to_string(n), "ivf_flat_cos", ivf_flat(DT::Cosine), o,
                 "FAISS IVFFlat IP on unit vectors", faiss_ivf_at("flat_ip", n)});
  }
  for (uint64_t n : {8, 16})
    p.push_back({"IVF_PQ16x8/nprobe:" + std::to_string(n), "ivf_pq16", ivf_pq(16), probes(n), "FAISS IVFPQ",
                 faiss_ivf_at("pq16", n)});
  for (uint64_t n : {8, 16})
    p.push_back({"IVF_PQ32x8/nprobe:" + std::to_string(n), "ivf_pq32", ivf_pq(32), probes(n), "FAISS IVFPQ",
                 faiss_ivf_at("pq32", n)});
  {
    OurParams o = probes(16);
    o.refine = 10;
    p.push_back({"IVF_PQ32x8_REFINE10/nprobe:16", "ivf_pq32", ivf_pq(32), o, "FAISS IVFPQ + RefineFlat",
                 faiss_refine_at("pq32", 16, 10)});
  }
  // Narrow beams give the peer's recall curve below ours, so that the two
  // can be compared at equal recall.
  for (uint64_t ef : {10, 16, 32, 64, 128, 256})
    p.push_back({"HNSW_SQ/ef:" + std::to_string(ef), "hnsw_sq1", hnsw_sq(1), graph(ef), "hnswlib",
                 hnswlib_at(ef)});
  for (uint64_t ef : {64, 128, 256})
    p.push_back({"HNSW_SQ_VS_FAISS/ef:" + std::to_string(ef), "hnsw_sq1", hnsw_sq(1), graph(ef), "FAISS HNSWSQ",
                 faiss_hnsw_at("sq", int(ef))});
  for (uint64_t ef : {64, 128})
    p.push_back({"HNSW_SQ_REFINE4/ef:" + std::to_string(ef), "hnsw_sq1", hnsw_sq(1), graph(ef, 4), "hnswlib",
                 hnswlib_at(ef)});
  for (uint64_t ef : {32, 64})
    p.push_back({"HNSW_PQ32x8/ef:" + std::to_string(ef), "hnsw_pq1", hnsw_pq(), graph(ef), "FAISS HNSWPQ",
                 faiss_hnsw_at("pq", int(ef))});
  // Beam width 32 in each partition; wider beams at 8 probes show how much
  // of the gap to a flat scan of the same partitions is the graph's.
  for (auto [n, ef] : {std::pair<uint64_t, uint64_t>{2, 32}, {4, 32}, {8, 32}, {8, 64}, {8, 128}, {16, 32}})
    p.push_back({"IVF_HNSW_SQ256/nprobe:" + std::to_string(n) + (ef == 32 ? "" : "/ef:" + std::to_string(ef)),
                 "ivf_hnsw_sq256", hnsw_sq(uint32_t(partitions())), graph(ef, {}, n), "FAISS IVFSQ8", faiss_ivf_at("sq8", n)});
  for (uint64_t ef : {512})
    p.push_back({"HNSW_SQ_VS_FAISS/ef:" + std::to_string(ef), "hnsw_sq1", hnsw_sq(1), graph(ef), "FAISS HNSWSQ",
                 faiss_hnsw_at("sq", int(ef))});
  return p;
}

// ---- rows a probe reads, on both sides ----
//
// For the flat IVF points: each side's partition sizes (smallest, largest,
// standard deviation over mean) and the rows one query's probes read on
// average, ours from the index's statistics (its centroids and partition
// sizes, the query assigned as the index assigns it), FAISS's from its own
// count of measured vectors.

struct SizeSpread {
  size_t min = 0, max = 0;
  double cv = 0;
};

SizeSpread spread_of(const std::vector<size_t>& sizes) {
  SizeSpread s;
  if (sizes.empty()) return s;
  s.min = *std::min_element(sizes.begin(), sizes.end());
  s.max = *std::max_element(sizes.begin(), sizes.end());
  double mean = 0, var = 0;
  for (size_t n : sizes) mean += double(n);
  mean /= double(sizes.size());
  for (size_t n : sizes) var += (double(n) - mean) * (double(n) - mean);
  s.cv = mean > 0 ? std::sqrt(var / double(sizes.size())) / mean : 0;
  return s;
}

struct OurPartitions {
  std::vector<size_t> sizes;
  std::vector<std::vector<float>> centroids;
};

OurPartitions our_partitions(const vexildb::Table& table) {
  OurPartitions out;
  const auto* native = table->as_native_table();
  if (!native) return out;
  auto names = block_on(table->list_indices());
  if (!names || names.value().empty()) return out;
  auto guard = block_on(native->dataset()->acquire_read());
  if (!guard) return out;
  const vexil::dataset::Dataset ds = *guard.value();
  auto text = block_on(vexil::index::index_statistics_boxed(ds, names.value().front().name));
  if (!text) return out;
  pv::json::Reader reader(text.value());
  auto parsed = reader.parse_value();
  if (!parsed) return out;
  const pv::json::Value* indices = parsed.value().find("indices");
  if (!indices || !indices->is_array()) return out;
  for (const auto& index : indices->as_array()) {
    const pv::json::Value* parts = index.find("partitions");
    const pv::json::Value* centroids = index.find("centroids");
    if (!parts || !centroids || !parts->is_array() || !centroids->is_array()) continue;
    for (const auto& p : parts->as_array())
      if (const auto* size = p.find("size"); size && size->is_number())
        out.sizes.push_back(size_t(size->as_number().as_double()));
    for (const auto& c : centroids->as_array()) {
      std::vector<float> v;
      for (const auto& x : c.as_array()) v.push_back(x.is_number() ? float(x.as_number().as_double()) : 0.0f);
      out.centroids.push_back(std::move(v));
    }
  }
  return out;
}

// The rows our probes read per query: the partitions whose centroids are
// nearest by L2 to the query (made unit length for cosine).
double our_rows_read(const OurPartitions& parts, bool cosine, size_t nprobes) {
  const auto& d = data();
  if (parts.sizes.size() != parts.centroids.size() || parts.sizes.empty()) return 0;
  double total = 0;
  std::vector<std::pair<double, size_t>> order(parts.centroids.size());
  for (size_t q = 0; q < queries(); ++q) {
    const float* x = cosine ? unit().query.data() + q * d.dim : query_at(q);
    for (size_t c = 0; c < parts.centroids.size(); ++c) {
      double s = 0;
      for (size_t j = 0; j < d.dim && j < parts.centroids[c].size(); ++j) {
        const double t = double(x[j]) - parts.centroids[c][j];
        s += t * t;
      }
      order[c] = {s, c};
    }
    const size_t probe = std::min(nprobes, order.size());
    std::partial_sort(order.begin(), order.begin() + long(probe), order.end());
    for (size_t i = 0; i < probe; ++i) total += double(parts.sizes[order[i].second]);
  }
  return total / double(queries());
}

void print_rows_read(const Point& point, const SearchOne& peer) {
  const auto& table = table_for(point.table, point.index);
  const bool cosine = point.ours.distance == vexildb::DistanceType::Cosine;
  const OurPartitions ours = our_partitions(table);
  // The peer's own lists: its flat index, or its product-code one.
  const std::string kind = point.table.starts_with("ivf_pq") ? point.table.substr(4) : cosine ? "flat_ip" : "flat";
  auto& index = faiss_ivf(kind);
  std::vector<size_t> theirs;
  for (size_t l = 0; l < index.nlist; ++l) theirs.push_back(index.invlists->list_size(l));
  faiss::indexIVF_stats.reset();
  std::vector<int64_t> out;
  for (size_t q = 0; q < queries(); ++q) peer(q, out);
  const double peer_rows = double(faiss::indexIVF_stats.ndis) / double(queries());
  const SizeSpread a = spread_of(ours.sizes), b = spread_of(theirs);
  const double our_rows = our_rows_read(ours, cosine, point.ours.nprobes);
  const double row_mb = double(data().dim * sizeof(float)) * 1e-6;
  std::fprintf(stderr,
               "%-32s rows read a query %.0f / %.0f (%.2f / %.2f MB)  partition sizes min %zu / %zu  max %zu / %zu  "
               "sd/mean %.2f / %.2f\n",
               point.name.c_str(), our_rows, peer_rows, our_rows * row_mb, peer_rows * row_mb, a.min, b.min, a.max,
               b.max, a.cv, b.cv);
}

// ---- the most any search over a graph index's codes can reach ----
//
// The graph of an IVF_HNSW_SQ index walks the 8-bit codes of the index's
// own quantizer: the recall@10 of an exhaustive search over those codes,
// with the distance the graph uses, bounds whatever the graph reaches at
// any beam width. Our quantizer is taken from the opened index (its bounds
// were learned from a sample at build), the codes made again over every row.

double codes_recall(const vexildb::Table& table) {
  static std::map<const vexildb::Table*, double> known;
  if (auto it = known.find(&table); it != known.end()) return it->second;
  namespace vv = vexil_index::vector;
  const auto& d = data();
  const auto* native = table->as_native_table();
  auto guard = block_on(native->dataset()->acquire_read());
  const vexil::dataset::Dataset ds = *guard.value();
  auto names = block_on(table->list_indices());
  auto indices = block_on(vexil::index::load_indices_by_name(ds, names.value().front().name));
  if (!indices || indices.value().empty()) {
    std::fprintf(stderr, "no index on vec: %s\n", indices ? "none" : indices.error().display().c_str());
    std::abort();
  }
  auto opened = block_on(vexil::index::vector::open_vector_index(
      ds, "vec", vexil_table::format::uuid_to_string(indices.value().front().uuid)));
  auto quantizer = opened.value()->quantizer();
  auto sq = std::move(quantizer).value().into_scalar().value();
  std::vector<uint64_t> row_ids(d.rows);
  std::iota(row_ids.begin(), row_ids.end(), uint64_t(0));
  col::ArrayRef vectors = vexil_arrow::fixed_size_list_from_values(col::Float32Array::from_values(d.base),
                                                                   int32_t(d.dim)).value();
  auto batch = col::RecordBatch::try_new(
      col::Schema::make({col::Field::make("_rowid", col::DataType::uint64(), true),
                         col::Field::make("vector", vectors->type(), true)}),
      {vv::array_from_vector<col::UInt64Type>(std::move(row_ids)), vectors}).value();
  auto storage = vv::storage::build_sq_storage("vector", sq, vv::DistanceType::L2, batch).value();
  std::vector<std::vector<int64_t>> found(queries());
  std::vector<std::thread> pool;
  const size_t threads = size_t(build_threads());
  for (size_t t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      std::vector<std::pair<float, uint32_t>> scored(d.rows);
      for (size_t q = t; q < queries(); q += threads) {
        auto query = col::Float32Array::from_values(std::vector<float>(query_at(q), query_at(q) + d.dim));
        auto dist = storage->distance_calculator(*query).value()->distance_all();
        for (size_t r = 0; r < d.rows; ++r) scored[r] = {dist[r], uint32_t(r)};
        std::partial_sort(scored.begin(), scored.begin() + kK, scored.end());
        for (size_t i = 0; i < kK; ++i) found[q].push_back(scored[i].second);
      }
    });
  for (auto& th : pool) th.join();
  return known[&table] = recall_of(found, d.truth.data(), vexil_bench::kTruthK);
}

// One side alone, one caller, every query once: what a profiler looks at.
__attribute__((noinline)) void profile_side(const SearchOne& side) {
  std::vector<int64_t> out;
  const size_t n = queries();
  for (size_t q = 0; q < n; ++q) side(q, out);
}

void run_point(benchmark::State& state, const Point& point) {
  omp_set_num_threads(1);
  const auto& d = data();
  const bool cosine = point.ours.distance == vexildb::DistanceType::Cosine;
  const char* only = std::getenv("PV_BENCH_PROFILE");
  if (only && std::string(only) == "peer") {
    const SearchOne peer = point.peer();
    for (auto _ : state) {
      for (size_t r = 0; r < rounds(); ++r) profile_side(peer);
    }
    return;
  }
  const auto& table = table_for(point.table, point.index);
  const SearchOne ours = our_search(table, point.ours);
  if (only && std::string(only).starts_with("ours")) {
    const bool callers_too = std::string(only) == "ours_callers";
    for (auto _ : state) {
      for (size_t r = 0; r < rounds(); ++r) {
        if (!callers_too) {
          profile_side(ours);
          continue;
        }
        std::vector<std::thread> threads;
        for (size_t t = 0; t < callers(); ++t) threads.emplace_back([&] { profile_side(ours); });
        for (auto& th : threads) th.join();
      }
    }
    return;
  }
  // Answers only: nothing measured, no peer built.
  if (write_answers(point.name, table, point.ours)) {
    for (auto _ : state) {
    }
    return;
  }
  // The exact neighbours are only needed for recall (not while profiling).
  const uint32_t* truth = cosine ? unit().truth.data() : d.truth.data();
  const size_t stride = cosine ? kK : vexil_bench::kTruthK;
  const SearchOne peer = point.peer();
  // The first pass of each side, one caller, timed: cold where this point
  // is the first to search its table (partitions read from the index
  // files); it leaves them loaded and cached for the measured rounds.
  std::vector<int64_t> scratch;
  auto first_pass = [&](const SearchOne& side) {
    const auto t0 = Clock::now();
    for (size_t q = 0; q < queries(); ++q) side(q, scratch);
    return double(queries()) / std::chrono::duration<double>(Clock::now() - t0).count();
  };
  const double cold_ours = first_pass(ours), cold_peer = first_pass(peer);
  if (point.table.starts_with("ivf_flat") || point.table.starts_with("ivf_pq")) print_rows_read(point, peer);
  std::vector<Figures> our_runs, peer_runs;
  for (auto _ : state) {
    for (size_t r = 0; r < rounds(); ++r) {
      if (r % 2 == 0) {
        our_runs.push_back(measure_once(ours, truth, stride));
        peer_runs.push_back(measure_once(peer, truth, stride));
      } else {
        peer_runs.push_back(measure_once(peer, truth, stride));
        our_runs.push_back(measure_once(ours, truth, stride));
      }
    }
  }
  const Figures o = median_of(our_runs), p = median_of(peer_runs);
  auto& c = state.counters;
  const std::pair<const char*, double Figures::*> figures[] = {
      {"recall", &Figures::recall}, {"p50_us", &Figures::p50_us}, {"p99_us", &Figures::p99_us},
      {"cpu_us", &Figures::cpu_us}, {"qps1", &Figures::qps1},     {"qps8", &Figures::qps8},
      {"cpu8_us", &Figures::cpu8_us}, {"wait8_us", &Figures::wait8_us}, {"sleep8_us", &Figures::sleep8_us}};
  for (const auto& [name, member] : figures) {
    c[name] = o.*member;
    c[std::string("peer_") + name] = p.*member;
  }
  c["cold_qps1"] = cold_ours;
  c["peer_cold_qps1"] = cold_peer;
  c["qps1_ratio"] = o.qps1 / p.qps1;
  c["qps8_ratio"] = o.qps8 / p.qps8;
  c["cpu_ratio"] = o.cpu_us / p.cpu_us;
  c["scaling"] = o.qps8 / o.qps1;
  c["peer_scaling"] = p.qps8 / p.qps1;
  if (auto it = tables().build_seconds.find(point.table); it != tables().build_seconds.end())
    c["build_s"] = it->second;
  if (point.table.starts_with("hnsw_sq") || point.table.starts_with("ivf_hnsw_sq")) {
    c["codes_recall"] = codes_recall(table);
    std::fprintf(stderr, "%-32s recall@10 of an exhaustive search over the index's 8-bit codes %.3f\n",
                 point.name.c_str(), c["codes_recall"].value);
  }
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) c["load"] = load[0];
  state.SetLabel(point.peer_name);
  std::fprintf(stderr,
               "%-32s recall %.3f / %.3f  p50 %.0f / %.0f us  p99 %.0f / %.0f us  cpu %.0f / %.0f us  "
               "first pass %.0f / %.0f (%.2fx)  qps1 %.0f / %.0f (%.2fx)  qps%zu %.0f / %.0f (%.2fx)  "
               "scaling %.1f / %.1f  "
               "at %zu callers: cpu %.0f / %.0f us, waiting for a core %.0f / %.0f us, asleep %.0f / %.0f us  "
               "load %.1f\n",
               point.name.c_str(), o.recall, p.recall, o.p50_us, p.p50_us, o.p99_us, p.p99_us, o.cpu_us, p.cpu_us,
               cold_ours, cold_peer, cold_ours / cold_peer, o.qps1, p.qps1, o.qps1 / p.qps1, callers(), o.qps8, p.qps8,
               o.qps8 / p.qps8, o.qps8 / o.qps1, p.qps8 / p.qps1, callers(), o.cpu8_us, p.cpu8_us, o.wait8_us,
               p.wait8_us, o.sleep8_us, p.sleep8_us, load[0]);
}

// ---- the machine's read bandwidth, as a flat probe reads ----
//
// The data set's vectors read as the flat IVF points' probes read theirs:
// one query reads PV_BENCH_READ_PROBES (default 8) runs of one partition's
// rows each (rows / partitions), at places drawn at random, and adds their
// words up. GB/s of one reader and of PV_BENCH_CALLERS readers at once,
// and the queries a second those bytes allow: where a flat point's 8
// callers come near this, the memory bounds them, not the search.

__attribute__((noinline)) uint64_t sum_words(const uint64_t* w, size_t n) {
  uint64_t a[8] = {};
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (size_t j = 0; j < 8; ++j) a[j] += w[i + j];
  for (; i < n; ++i) a[0] += w[i];
  return a[0] + a[1] + a[2] + a[3] + a[4] + a[5] + a[6] + a[7];
}

struct ReadFigures {
  double gbps = 0, qps = 0;
};

ReadFigures read_like_probes(size_t threads, size_t total, size_t probes) {
  const auto& d = data();
  const size_t row_words = d.dim * sizeof(float) / sizeof(uint64_t);
  const size_t run_rows = std::max<size_t>(1, d.rows / size_t(partitions()));
  const size_t runs = d.rows / run_rows;
  const auto* words = reinterpret_cast<const uint64_t*>(d.base.data());
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> sink{0};
  std::vector<std::thread> pool;
  const auto t0 = Clock::now();
  for (size_t t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      uint64_t s = 0;
      for (size_t q; (q = next.fetch_add(1)) < total;) {
        uint64_t x = (q + 1) * 0x9E3779B97F4A7C15ull;
        for (size_t i = 0; i < probes; ++i) {
          x ^= x >> 29;
          x *= 0xBF58476D1CE4E5B9ull;
          x ^= x >> 32;
          const size_t run = size_t(x % runs);
          s += sum_words(words + run * run_rows * row_words, run_rows * row_words);
        }
      }
      sink.fetch_add(s);
    });
  for (auto& th : pool) th.join();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  benchmark::DoNotOptimize(sink.load());
  const double bytes = double(total) * double(probes * run_rows * row_words * sizeof(uint64_t));
  return {bytes / wall * 1e-9, double(total) / wall};
}

// The flat scan's own kernel over 48 rows that stay in the core's first
// cache: no memory read, so its scaling from one thread to callers()
// threads is what this machine's cores give to the arithmetic alone.
// Millions of rows a second.
double kernel_rows_in_cache(size_t threads, size_t passes) {
  const auto& d = data();
  constexpr size_t kRows = 48;
  std::atomic<uint64_t> sink{0};
  std::vector<std::thread> pool;
  const auto t0 = Clock::now();
  // Each thread its own share of the passes: nothing shared while they run.
  for (size_t t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      const std::span<const float> rows(d.base.data() + (t % 16) * kRows * d.dim, kRows * d.dim);
      std::vector<float> out(kRows);
      uint64_t s = 0;
      for (size_t q = t; q < passes; q += threads) {
        (void)vexil_linalg::distance::l2_distances_into(std::span<const float>(query_at(q % queries()), d.dim), rows,
                                                        d.dim, out);
        s += std::bit_cast<uint32_t>(out[q % kRows]);
      }
      sink.fetch_add(s);
    });
  for (auto& th : pool) th.join();
  benchmark::DoNotOptimize(sink.load());
  return double(passes * kRows) / std::chrono::duration<double>(Clock::now() - t0).count() * 1e-6;
}

void run_memory_read(benchmark::State& state) {
  const size_t probes = env("PV_BENCH_READ_PROBES", 8);
  const size_t n = 4 * queries();
  read_like_probes(1, n / 4, probes);  // the pages touched once first
  std::vector<double> one, many, qps1, qps8, rows1, rows8;
  for (auto _ : state) {
    for (size_t r = 0; r < rounds(); ++r) {
      const ReadFigures a = read_like_probes(1, n, probes);
      const ReadFigures b = read_like_probes(callers(), 8 * n, probes);
      one.push_back(a.gbps);
      qps1.push_back(a.qps);
      many.push_back(b.gbps);
      qps8.push_back(b.qps);
      rows1.push_back(kernel_rows_in_cache(1, 200'000));
      rows8.push_back(kernel_rows_in_cache(callers(), 8 * 200'000));
    }
  }
  auto& c = state.counters;
  c["gbps1"] = median(one);
  c["gbps8"] = median(many);
  c["qps1"] = median(qps1);
  c["qps8"] = median(qps8);
  c["scaling"] = median(many) / median(one);
  c["kernel_mrows1"] = median(rows1);
  c["kernel_mrows8"] = median(rows8);
  c["kernel_scaling"] = median(rows8) / median(rows1);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) c["load"] = load[0];
  std::fprintf(stderr,
               "MEMORY_READ %zu runs of %zu rows a query (%.2f MB of a %.0f MB table): one reader %.1f GB/s "
               "(%.0f queries/s), %zu readers %.1f GB/s (%.0f queries/s), scaling %.1f; the flat kernel over rows in "
               "the first cache %.0f / %.0f M rows/s, scaling %.1f  load %.1f\n",
               probes, std::max<size_t>(1, data().rows / size_t(partitions())),
               double(probes * std::max<size_t>(1, data().rows / size_t(partitions())) * data().dim * 4) * 1e-6,
               double(data().base.size() * 4) * 1e-6, c["gbps1"].value, c["qps1"].value, callers(),
               c["gbps8"].value, c["qps8"].value, c["scaling"].value, c["kernel_mrows1"].value,
               c["kernel_mrows8"].value, c["kernel_scaling"].value, load[0]);
}

const bool registered = [] {
  static const std::vector<Point> all = points();
  for (const auto& p : all) {
    benchmark::RegisterBenchmark(p.name.c_str(), [&p](benchmark::State& s) { run_point(s, p); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("MEMORY_READ", run_memory_read)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
