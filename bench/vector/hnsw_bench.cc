// The HNSW graph on the shared vector data (20,000 rows unless
// PV_BENCH_ROWS says otherwise): build time, queries per second at each beam
// width with its recall@10, and the bytes per vector of a loaded graph;
// beside hnswlib and FAISS (IndexHNSWFlat over floats, IndexHNSWSQ over 8-bit
// codes) with the same m 20 and ef_construction 150.
#include <benchmark/benchmark.h>
#include <faiss/IndexFlat.h>
#include <faiss/IndexHNSW.h>
#include <hnswlib/hnswlib.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "dataset.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_index/vector/flat/distance.h"
#include "vexil_index/vector/flat/storage.h"
#include "vexil_index/vector/hnsw/builder.h"
#include "vexil_index/vector/sq/sq.h"
#include "vexil_index/vector/storage_builder.h"

namespace {

namespace v = vexil_index::vector;
namespace col = pv::columnar;
namespace hb = v::hnsw::builder;

// Sets the smaller row count without overriding one the user gave. This has to happen before the
// first call to vexil_bench::dataset(), which reads the variable once and keeps its result, so
// code here should reach the data through this function.
const vexil_bench::Dataset& data() {
  static const vexil_bench::Dataset& d = [&]() -> const vexil_bench::Dataset& {
    setenv("PV_BENCH_ROWS", "20000", 0);
    return vexil_bench::dataset();
  }();
  return d;
}

// The base vectors as a fixed-size-list column, converted once. The graph build, the float search
// and the scalar-quantised storage all start from this one object.
std::shared_ptr<const v::flat::storage::FlatFloatStorage> storage() {
  static auto s = [] {
    const auto& d = data();
    auto values = col::Float32Array::from_values(d.base);
    return v::flat::storage::FlatFloatStorage::from_vectors(
        *vexil_arrow::fixed_size_list_from_values(values, int32_t(d.dim)), v::DistanceType::L2);
  }();
  return s;
}

// These two values repeat kM and kEfConstruction, which configure hnswlib and FAISS below. Change
// them together, or the libraries are no longer compared at equal settings.
v::HnswBuildParams params() {
  auto p = v::graph::default_build_params();
  p.m = 20;
  p.ef_construction = 150;
  return p;
}

// Builds the graph, turns it into a record batch and reads it back, so the searches and the size
// figure use the graph in its loaded form rather than as the builder left it.
const v::graph::HnswGraph& loaded_graph() {
  static v::graph::HnswGraph g = [] {
    auto built = hb::build_hnsw_graph(*storage(), params(), hb::HnswBuildOptions{std::nullopt, 15});
    auto batch = hb::hnsw_graph_to_batch(*built);
    return *hb::hnsw_graph_from_batch(*batch);
  }();
  return g;
}

void BM_HnswBuild(benchmark::State& state) {
  // Fetched before the loop, so the conversion of the vectors isn't part of the build time.
  auto s = storage();
  for (auto _ : state) {
    auto g = hb::build_hnsw_graph(*s, params(), hb::HnswBuildOptions{std::nullopt, size_t(state.range(0))});
    benchmark::DoNotOptimize(g);
  }
  state.counters["rows"] = double(s->len());
}
BENCHMARK(BM_HnswBuild)->Arg(15)->Unit(benchmark::kMillisecond)->Iterations(1);

constexpr size_t kM = 20;
constexpr size_t kEfConstruction = 150;
constexpr size_t kBuildThreads = 15;
constexpr size_t kK = 10;

// Vectors lie one after another: at dimension 128, query 3 starts at float 384.
const float* query_at(size_t q) { return data().query.data() + q * data().dim; }

// recall@10 of `search` (which writes the ten ids of a query) over every query.
template <typename Search>
double recall_at_10(Search&& search) {
  const auto& d = data();
  size_t hits = 0;
  std::vector<uint64_t> ids;
  for (size_t q = 0; q < d.queries; ++q) {
    ids.clear();
    search(q, ids);
    // The truth holds 100 neighbours per query, nearest first, so the stride is kTruthK while only
    // the first ten are wanted. Results are matched by id, whatever their order.
    std::set<uint64_t> want(d.truth.begin() + std::ptrdiff_t(q * vexil_bench::kTruthK),
                            d.truth.begin() + std::ptrdiff_t(q * vexil_bench::kTruthK + kK));
    for (uint64_t id : ids) hits += want.count(id);
  }
  // With 1,000 queries the divisor is 10,000, so 9,500 hits give 0.95.
  return double(hits) / double(d.queries * kK);
}

// Latency of every query alone, in microseconds: p50 and p99 as counters
// (one-thread runs only; measured after the timed loop).
template <typename Search>
void latency_counters(benchmark::State& state, Search&& search) {
  if (state.threads() != 1) return;
  const auto& d = data();
  std::vector<double> us;
  std::vector<uint64_t> ids;
  us.reserve(d.queries);
  for (size_t q = 0; q < d.queries; ++q) {
    // The search functions append to the vector, so it has to be emptied before each query. Doing
    // this before the clock starts also keeps it out of the sample.
    ids.clear();
    auto start = std::chrono::steady_clock::now();
    search(q, ids);
    auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ids.data());
    us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  // For 1,000 queries, p50 is the sorted sample at index 500 and p99 the one at index 990. The min
  // keeps the index inside the list.
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Times one query per call; with ->Threads(n) every thread walks the queries.
template <typename Search>
void run_queries(benchmark::State& state, Search&& search) {
  // Spreads the threads over the query set: thread 0 starts at query 0, thread 1 at 919 and thread
  // 2 at 838 of 1,000. They don't all run the same query at the same moment.
  size_t q = size_t(state.thread_index()) * 7919 % data().queries;
  std::vector<uint64_t> ids;
  for (auto _ : state) {
    ids.clear();
    search(q, ids);
    benchmark::DoNotOptimize(ids.data());
    q = (q + 1) % data().queries;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// Each query is wrapped as an array once, so the searches don't pay for building their argument.
const std::vector<col::ArrayRef>& query_arrays() {
  static std::vector<col::ArrayRef> qs = [] {
    const auto& d = data();
    std::vector<col::ArrayRef> out;
    for (size_t q = 0; q < d.queries; ++q)
      out.push_back(col::Float32Array::from_values(std::vector<float>(query_at(q), query_at(q) + d.dim)));
    return out;
  }();
  return qs;
}

void vexil_search(size_t q, size_t ef, std::vector<uint64_t>& out) {
  static vexil_index::prefilter::PassThroughPrefilter none;
  // Column 1 of the result holds the row ids. They are compared with row numbers in the truth, so
  // recall is meaningful only while ids equal row positions.
  auto r = loaded_graph().search(*query_arrays()[q], kK, {ef}, *storage(), none);
  auto* ids = col::as_primitive<col::UInt64Type>(*r->column(1));
  for (uint64_t id : ids->values()) out.push_back(id);
}

void BM_HnswSearch(benchmark::State& state) {
  size_t ef = size_t(state.range(0));
  // Builds the shared objects before the loop. Threads wait for each other at its start, so no
  // thread's timing includes the graph build.
  if (state.thread_index() == 0) {
    (void)loaded_graph();
    (void)query_arrays();
  }
  run_queries(state, [&](size_t q, std::vector<uint64_t>& out) { vexil_search(q, ef, out); });
  // One thread reports, because the library adds up counters set by several threads and a recall
  // of 0.95 would otherwise be multiplied.
  if (state.thread_index() == 0) {
    state.counters["recall@10"] = recall_at_10([&](size_t q, std::vector<uint64_t>& out) { vexil_search(q, ef, out); });
    latency_counters(state, [&](size_t q, std::vector<uint64_t>& out) { vexil_search(q, ef, out); });
    const auto& g = loaded_graph();
    state.counters["bytes_per_vector"] = double(g.size_of_children()) / double(g.len());
  }
}

// The same graph over 8-bit scalar codes, as an IVF_HNSW_SQ partition
// searches it.
std::shared_ptr<const v::graph::VectorStorageInterface> sq_storage() {
  static std::shared_ptr<const v::graph::VectorStorageInterface> s = [] {
    const auto& fl = *storage();
    // The quantiser is built from the same vectors it then encodes.
    auto q = v::sq::build_sq_from_vectors(*fl.vectors(), v::DistanceType::L2, {});
    // Reuses the row ids of the flat storage, so results from the codes can be checked against the
    // same truth. The batch is made without checks, so columns and fields must be kept in the same
    // order by hand.
    auto batch =
        col::RecordBatch::new_unchecked(col::Schema::make({col::Field::make("_rowid", col::DataType::uint64(), true),
                                                           col::Field::make("vector", fl.vectors()->type(), true)}),
                                        {fl.batch().column(0), fl.vectors()}, int64_t(fl.len()));
    return std::shared_ptr<const v::graph::VectorStorageInterface>(
        *v::storage::build_sq_storage("vector", *q, v::DistanceType::L2, batch));
  }();
  return s;
}

void vexil_sq_search(size_t q, size_t ef, std::vector<uint64_t>& out) {
  static vexil_index::prefilter::PassThroughPrefilter none;
  // The graph comes from the float vectors and only the distances during the search come from the
  // codes, so a recall gap to BM_HnswSearch at the same ef reflects the quantisation and not a
  // different graph.
  auto r = loaded_graph().search(*query_arrays()[q], kK, {ef}, *sq_storage(), none);
  auto* ids = col::as_primitive<col::UInt64Type>(*r->column(1));
  for (uint64_t id : ids->values()) out.push_back(id);
}

void BM_HnswSearchSQ(benchmark::State& state) {
  size_t ef = size_t(state.range(0));
  if (state.thread_index() == 0) {
    (void)loaded_graph();
    (void)query_arrays();
    (void)sq_storage();
  }
  run_queries(state, [&](size_t q, std::vector<uint64_t>& out) { vexil_sq_search(q, ef, out); });
  if (state.thread_index() == 0) {
    state.counters["recall@10"] =
        recall_at_10([&](size_t q, std::vector<uint64_t>& out) { vexil_sq_search(q, ef, out); });
    latency_counters(state, [&](size_t q, std::vector<uint64_t>& out) { vexil_sq_search(q, ef, out); });
  }
}

// ------------------------------------------------------------- hnswlib

// Adds rows [0, n) from `threads` threads, each taking the next row.
template <typename Add>
void add_in_parallel(size_t n, size_t threads, Add&& add) {
  // The shared counter hands each index to exactly one thread. Every thread stops at its first
  // index past the end, so with 19,999 rows and 15 threads the counter finishes at 20,014.
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (size_t i = next++; i < n; i = next++) add(i);
    });
  for (auto& t : pool) t.join();
}

// The index keeps a pointer to the space, so the space must be declared first, to be built before
// it and destroyed after it. For the same reason an object of this type shouldn't be copied or
// moved. Capacity equals the row count, and the constructor fills it completely.
struct Hnswlib {
  hnswlib::L2Space space;
  hnswlib::HierarchicalNSW<float> alg;
  Hnswlib() : space(data().dim), alg(&space, data().rows, kM, kEfConstruction, 100) {
    const auto& d = data();
    // The first row alone, as hnswlib's own parallel loader does.
    alg.addPoint(d.base.data(), 0);
    // Indices are shifted by one because row 0 is already in. Labels equal row numbers, which is
    // what the recall check compares.
    add_in_parallel(d.rows - 1, kBuildThreads,
                    [&](size_t i) { alg.addPoint(d.base.data() + (i + 1) * d.dim, hnswlib::labeltype(i + 1)); });
  }
  // Graph bytes only (links of every level), and everything it holds.
  double graph_bytes_per_vector() const {
    size_t n = alg.cur_element_count;
    // A level 0 record holds links, vector and label, and the last two are taken off. At m 20 and
    // dimension 128 that is 684 - 512 - 8 = 164 bytes: 40 links of 4 bytes and a 4-byte count.
    size_t bytes = n * (alg.size_data_per_element_ - alg.data_size_ - sizeof(hnswlib::labeltype));
    // Each level above 0 adds one link block, 84 bytes at m 20, so a node whose top level is 2
    // adds 168.
    for (size_t i = 0; i < n; ++i) bytes += size_t(alg.element_levels_[i]) * alg.size_links_per_element_;
    return double(bytes) / double(n);
  }
  double total_bytes_per_vector() const {
    size_t n = alg.cur_element_count;
    size_t bytes = n * alg.size_data_per_element_;
    for (size_t i = 0; i < n; ++i) bytes += size_t(alg.element_levels_[i]) * alg.size_links_per_element_;
    return double(bytes) / double(n);
  }
  // The beam width is set once per run (setEf), before the queries.
  void search(size_t q, std::vector<uint64_t>& out) const {
    // The result is a heap with the farthest neighbour on top, so ids come out farthest first.
    // That does no harm to recall, which ignores order.
    auto top = alg.searchKnn(query_at(q), kK);
    while (!top.empty()) {
      out.push_back(top.top().second);
      top.pop();
    }
  }
};

Hnswlib& hnswlib_index() {
  // Built at the first call and shared by the search and graph shape benchmarks. BM_HnswlibBuild
  // makes its own instances instead.
  static Hnswlib* h = new Hnswlib;
  return *h;
}

void BM_HnswlibBuild(benchmark::State& state) {
  (void)data();
  // The index is also destroyed inside the loop, so the measured time covers construction, all
  // insertions and the release.
  for (auto _ : state) {
    auto h = std::make_unique<Hnswlib>();
    benchmark::DoNotOptimize(h.get());
  }
  state.counters["rows"] = double(data().rows);
}

void BM_HnswlibSearch(benchmark::State& state) {
  size_t ef = size_t(state.range(0));
  auto& h = hnswlib_index();
  // The beam width is state of the shared index. One thread sets it before the loop starts; during
  // the loop the threads only read it.
  if (state.thread_index() == 0) h.alg.setEf(ef);
  run_queries(state, [&](size_t q, std::vector<uint64_t>& out) { h.search(q, out); });
  if (state.thread_index() == 0) {
    state.counters["recall@10"] = recall_at_10([&](size_t q, std::vector<uint64_t>& out) { h.search(q, out); });
    latency_counters(state, [&](size_t q, std::vector<uint64_t>& out) { h.search(q, out); });
    state.counters["bytes_per_vector"] = h.graph_bytes_per_vector();
    state.counters["bytes_per_vector_with_data"] = h.total_bytes_per_vector();
  }
}

// ------------------------------------------------------------- FAISS

std::unique_ptr<faiss::IndexHNSW> build_faiss(bool sq) {
  const auto& d = data();
  std::unique_ptr<faiss::IndexHNSW> index;
  if (sq)
    index = std::make_unique<faiss::IndexHNSWSQ>(int(d.dim), faiss::ScalarQuantizer::QT_8bit_uniform, int(kM));
  else
    index = std::make_unique<faiss::IndexHNSWFlat>(int(d.dim), int(kM));
  index->hnsw.efConstruction = int(kEfConstruction);
  omp_set_num_threads(int(kBuildThreads));
  // The scalar quantiser must learn its value range before vectors can be encoded, so training
  // comes before add. The float index needs no such step.
  if (sq) index->train(faiss::Index::idx_t(d.rows), d.base.data());
  index->add(faiss::Index::idx_t(d.rows), d.base.data());
  // Back to one thread, so that queries made later from this thread don't spread over several
  // cores.
  omp_set_num_threads(1);
  return index;
}

faiss::IndexHNSW& faiss_index(bool sq) {
  static faiss::IndexHNSW* flat = nullptr;
  static faiss::IndexHNSW* quantized = nullptr;
  auto*& slot = sq ? quantized : flat;
  if (!slot) slot = build_faiss(sq).release();
  return *slot;
}

void faiss_search(const faiss::IndexHNSW& index, size_t q, size_t ef, std::vector<uint64_t>& out) {
  (void)ef;  // set on the index before the run (hnsw.efSearch)
  float dist[kK];
  faiss::Index::idx_t ids[kK];
  index.search(1, query_at(q), faiss::Index::idx_t(kK), dist, ids);
  // FAISS fills missing results with -1. Cast to unsigned that would become a huge id, so such
  // entries are dropped.
  for (auto id : ids)
    if (id >= 0) out.push_back(uint64_t(id));
}

void BM_FaissHnswBuild(benchmark::State& state) {
  (void)data();
  bool sq = state.range(0) != 0;
  for (auto _ : state) {
    auto index = build_faiss(sq);
    benchmark::DoNotOptimize(index.get());
  }
  state.SetLabel(sq ? "IndexHNSWSQ 8-bit" : "IndexHNSWFlat");
}

void BM_FaissHnswSearch(benchmark::State& state) {
  bool sq = state.range(0) != 0;
  size_t ef = size_t(state.range(1));
  omp_set_num_threads(1);  // one query per call, on the calling thread
  auto& index = faiss_index(sq);
  if (state.thread_index() == 0) index.hnsw.efSearch = int(ef);  // before the loop's start barrier
  run_queries(state, [&](size_t q, std::vector<uint64_t>& out) { faiss_search(index, q, ef, out); });
  if (state.thread_index() == 0) {
    state.counters["recall@10"] =
        recall_at_10([&](size_t q, std::vector<uint64_t>& out) { faiss_search(index, q, ef, out); });
    latency_counters(state, [&](size_t q, std::vector<uint64_t>& out) { faiss_search(index, q, ef, out); });
    state.SetLabel(sq ? "IndexHNSWSQ 8-bit" : "IndexHNSWFlat");
  }
}

// No width is below kK, since a beam narrower than ten couldn't hold the ten results asked for.
void efs(benchmark::internal::Benchmark* b) {
  for (int ef : {10, 20, 40, 80, 100, 160, 320}) b->Arg(ef);
}
// The pair order must match BM_FaissHnswSearch, which reads range(0) as the quantised flag and
// range(1) as the beam width. It gives 14 runs, the float index first.
void faiss_efs(benchmark::internal::Benchmark* b) {
  for (int sq : {0, 1})
    for (int ef : {10, 20, 40, 80, 100, 160, 320}) b->Args({sq, ef});
}

// Shape of both graphs: nodes and mean out-degree of the first levels.
void BM_GraphShape(benchmark::State& state) {
  const auto& g = loaded_graph();
  auto& h = hnswlib_index();
  // Nothing is timed: the empty loop only satisfies the library, and the counters are worked out
  // once after it.
  for (auto _ : state) {
  }
  for (size_t level = 0; level < 3; ++level) {
    // A loaded graph gives every node every level; the stored counts say
    // how many nodes a level had.
    double edges = 0, nodes = double(g.level_count(level));
    v::graph::LevelView view{&g.state(), level};
    // Runs over all nodes but divides by the stored count of the level. With 18,000 links on a
    // level of 1,000 nodes the mean is 18, where dividing by all 20,000 nodes would give 0.9.
    for (uint32_t id = 0; id < g.len(); ++id) edges += double(view.neighbors(id).size());
    state.counters["ours_nodes_l" + std::to_string(level)] = nodes;
    state.counters["ours_degree_l" + std::to_string(level)] = nodes ? edges / nodes : 0;
    double hedges = 0, hnodes = 0;
    for (size_t id = 0; id < h.alg.cur_element_count; ++id) {
      // A node takes part in each level up to its own top level, so lower-topped nodes have no
      // list to read here and must be skipped.
      if (int(level) > h.alg.element_levels_[id]) continue;
      hnodes += 1;
      auto* ll = level == 0 ? h.alg.get_linklist0(id) : h.alg.get_linklist(id, int(level));
      hedges += double(h.alg.getListCount(ll));
    }
    state.counters["hnswlib_nodes_l" + std::to_string(level)] = hnodes;
    state.counters["hnswlib_degree_l" + std::to_string(level)] = hnodes ? hedges / hnodes : 0;
  }
}

// ------------------------------------------- exact distances, one core

// 100,000 x 1,024 Float32 values (400 MB, past every cache), one batch.
constexpr size_t kFlatRows = 100000;
constexpr size_t kFlatDim = 1024;

// Fills the array with a xorshift generator from a fixed seed, so each run sees the same values.
// The seed must not be zero, because xorshift would then give only zeros.
const std::vector<float>& flat_values() {
  static const std::vector<float> values = [] {
    std::vector<float> v(kFlatRows * kFlatDim);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (auto& f : v) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      // The shift keeps the top 24 bits, which a float holds exactly. Dividing by 2^24 gives a
      // value from 0 up to but not including 1, and the result lies in [-0.5, 0.5).
      f = float(x >> 40) * (1.0f / 16777216.0f) - 0.5f;
    }
    return v;
  }();
  return values;
}

// The values as one batch with ids 0 to 99,999 beside them, under the column names that
// BM_ComputeDistance and the storage code use.
const col::RecordBatch& flat_batch() {
  static const col::RecordBatch batch = [] {
    auto values = col::Float32Array::from_values(flat_values());
    auto vectors = *vexil_arrow::fixed_size_list_from_values(values, int32_t(kFlatDim));
    std::vector<uint64_t> ids(kFlatRows);
    for (size_t i = 0; i < kFlatRows; ++i) ids[i] = i;
    auto schema = col::Schema::make(
        {col::Field::make("_rowid", col::DataType::uint64(), true), col::Field::make("vector", vectors->type(), true)});
    return col::RecordBatch::new_unchecked(schema, {v::array_from_vector<col::UInt64Type>(std::move(ids)), vectors},
                                           int64_t(kFlatRows));
  }();
  return batch;
}

const col::ArrayRef& flat_query() {
  static const col::ArrayRef q = [] {
    std::vector<float> v(kFlatDim);
    // Repeats the seven values from -0.3 to 0.3 in steps of 0.1, so the query is fixed and within
    // the range of the data.
    for (size_t i = 0; i < kFlatDim; ++i) v[i] = float(i % 7) * 0.1f - 0.3f;
    return col::Float32Array::from_values(std::move(v));
  }();
  return q;
}

// The three benchmarks below count the same 409.6 MB per iteration, so their bytes per second can
// be compared directly, with the plain read as the ceiling.
void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFlatRows * kFlatDim * sizeof(float)));
}

// One core reading the 400 MB once: integer sums the compiler vectorises
// freely, so the loop waits on memory only.
void BM_ReadBandwidth(benchmark::State& state) {
  const auto& v = flat_values();
  const auto* words = reinterpret_cast<const uint64_t*>(v.data());
  // Two floats fill one 8-byte word, so the 102,400,000 values are read as 51,200,000 words.
  size_t n = v.size() * sizeof(float) / sizeof(uint64_t);
  for (auto _ : state) {
    uint64_t acc = 0;
    for (size_t i = 0; i < n; ++i) acc += words[i];
    benchmark::DoNotOptimize(acc);
  }
  set_bytes(state);
}
BENCHMARK(BM_ReadBandwidth)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The distance column of the flat search over the whole batch, on the
// calling thread.
void BM_ComputeDistance(benchmark::State& state) {
  const auto& batch = flat_batch();
  for (auto _ : state) {
    auto out = v::flat::compute_distance_now(*flat_query(), v::DistanceType::L2, "vector", batch);
    if (!out) state.SkipWithError("compute_distance failed");
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state);
}
BENCHMARK(BM_ComputeDistance)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// FAISS's exact index over the same vectors: one query, its top 10.
void BM_FaissFlatL2(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count. The
  // static keeps the index between calls, and the copy into it stays outside the loop.
  static faiss::IndexFlatL2* index = [] {
    auto* i = new faiss::IndexFlatL2(int(kFlatDim));
    i->add(faiss::Index::idx_t(kFlatRows), flat_values().data());
    return i;
  }();
  omp_set_num_threads(1);
  auto* q = col::as_primitive<col::Float32Type>(*flat_query());
  float dist[kK];
  faiss::Index::idx_t ids[kK];
  for (auto _ : state) {
    index->search(1, q->values().data(), faiss::Index::idx_t(kK), dist, ids);
    benchmark::DoNotOptimize(ids);
  }
  set_bytes(state);
}
BENCHMARK(BM_FaissFlatL2)->Unit(benchmark::kMillisecond)->MinTime(1.0);

BENCHMARK(BM_GraphShape)->Iterations(1);
BENCHMARK(BM_HnswSearch)->Apply(efs);
// With several threads the wall clock turns the item rate into throughput of the whole group. The
// latency counters are missing from these runs, as latency_counters returns early for more than
// one thread.
BENCHMARK(BM_HnswSearch)->Apply(efs)->Threads(15)->UseRealTime();
BENCHMARK(BM_HnswSearchSQ)->Apply(efs);
BENCHMARK(BM_HnswSearchSQ)->Apply(efs)->Threads(8)->UseRealTime();
BENCHMARK(BM_HnswSearchSQ)->Apply(efs)->Threads(15)->UseRealTime();
// A build takes long enough that one iteration is measured, as for the other two libraries.
BENCHMARK(BM_HnswlibBuild)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_HnswlibSearch)->Apply(efs);
BENCHMARK(BM_HnswlibSearch)->Apply(efs)->Threads(8)->UseRealTime();
BENCHMARK(BM_HnswlibSearch)->Apply(efs)->Threads(15)->UseRealTime();
BENCHMARK(BM_FaissHnswBuild)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FaissHnswSearch)->Apply(faiss_efs);
BENCHMARK(BM_FaissHnswSearch)->Apply(faiss_efs)->Threads(15)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
