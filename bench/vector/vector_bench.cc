// Product and scalar quantization beside FAISS on the same data and threads:
// PQ encoding (m = d / 8, 8- and 4-bit codes) beside ProductQuantizer::
// compute_codes, the top-10 of one query over every code (asymmetric
// distances) beside IndexPQ::search and IndexPQFastScan::search, SQ encoding
// beside ScalarQuantizer (8-bit uniform) and a memcpy of the same bytes, and
// PQ training on 65,536 rows beside ProductQuantizer::train. Recall@10 of
// the exhaustive search against the exact neighbours and the bytes kept per
// vector are reported as counters.
//
//   build-bench/bench/vector/bench_vector --benchmark_counters_tabular=true
//   PV_BENCH_THREADS=n      threads of both libraries (default 1)
//   PV_BENCH_DATASET, PV_BENCH_ROWS, PV_BENCH_CACHE: see dataset.h
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <faiss/IndexPQ.h>
#include <faiss/IndexPQFastScan.h>
#include <faiss/impl/ProductQuantizer.h>
#include <faiss/impl/ScalarQuantizer.h>
#include <omp.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <queue>

#include "dataset.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_index/vector/pq/storage.h"
#include "vexil_index/vector/sq/sq.h"
#include "vexil_linalg/simd.h"

// The Fortran-style BLAS symbol is declared by hand because only its address is needed:
// BM_PqTrain_Faiss looks up which library provides it, and nothing here calls it.
extern "C" void sgemm_(const char*, const char*, const int*, const int*, const int*, const float*, const float*,
                       const int*, const float*, const int*, const float*, float*, const int*);

namespace {

namespace v = vexil_index::vector;
namespace col = pv::columnar;
using vexil_bench::dataset;

// Upper bound, not a fixed size: every PQ training takes the first min(65536, rows) base vectors,
// so both libraries learn from the same sample.
constexpr size_t kTrainRows = 65536;
constexpr int kIters = 25;

// Read from the environment on each call. Text that is not a number parses as 0, which the max
// raises to 1, as it does an explicit 0.
size_t threads() {
  if (const char* e = std::getenv("PV_BENCH_THREADS")) return std::max<size_t>(1, std::strtoull(e, nullptr, 10));
  return 1;
}

// The TBB limit holds only while its global_control object lives, so a function-local static keeps
// it until exit. It is fixed at the first call, while the OpenMP count is set again each time;
// call this before any work that is to be timed.
tbb::global_control& tbb_threads() {
  static tbb::global_control c(tbb::global_control::max_allowed_parallelism, threads());
  omp_set_num_threads(int(threads()));
  return c;
}

// Copies rows * dim floats into a new array, in which row r occupies values r * dim up to (r + 1)
// * dim.
std::shared_ptr<const col::FixedSizeListArray> as_list(const float* data, size_t rows, size_t dim) {
  auto values = v::array_from_vector<col::Float32Type>(std::vector<float>(data, data + rows * dim));
  return *vexil_arrow::fixed_size_list_from_values(values, int32_t(dim));
}

// One quantizer of each library per code width, trained once.
struct Trained {
  v::pq::ProductQuantizer vexil;
  std::unique_ptr<faiss::ProductQuantizer> faiss;
  // Holds the codes of every base row, not just of the training sample.
  std::shared_ptr<const v::pq::storage::ProductQuantizationStorage> storage;
  std::unique_ptr<faiss::Index> faiss_index;
  // Fractions from 0 to 1, worked out once in trained() so that the search benchmarks only report
  // them.
  double vexil_recall = 0, faiss_recall = 0;
};

// Built on first use and then shared, which keeps the copy of the base vectors out of the timed
// loops.
std::shared_ptr<const col::FixedSizeListArray> base_list() {
  static auto l = as_list(dataset().base.data(), dataset().rows, dataset().dim);
  return l;
}

// Returns positions in d, nearest first, sorting only the first k. For d = {3, 1, 2} k is 3 and
// the result is {1, 2, 0}; equal distances come out in no fixed order.
std::vector<uint32_t> top10(const std::vector<float>& d) {
  std::vector<uint32_t> ids(d.size());
  for (uint32_t i = 0; i < ids.size(); ++i) ids[i] = i;
  const size_t k = std::min<size_t>(10, ids.size());
  std::partial_sort(ids.begin(), ids.begin() + long(k), ids.end(), [&](uint32_t a, uint32_t b) { return d[a] < d[b]; });
  ids.resize(k);
  return ids;
}

// Entry q of found must belong to query q. Order within the ten does not matter: 200 queries with
// 1,900 hits give 1900 / 2000 = 0.95. found must not be empty, since its size is part of the
// divisor.
double recall(const std::vector<std::vector<int64_t>>& found) {
  const auto& d = dataset();
  size_t hit = 0;
  for (size_t q = 0; q < found.size(); ++q) {
    // The truth table is strided by kTruthK entries per query, of which only the first 10 are
    // compared.
    const uint32_t* t = d.truth.data() + q * vexil_bench::kTruthK;
    for (auto id : found[q]) hit += std::count(t, t + 10, uint32_t(id));
  }
  return double(hit) / double(found.size() * 10);
}

// The first call for a code width trains, encodes, indexes and measures recall; later calls return
// the same slot. Benchmarks call it ahead of their loops so that none of this is timed. Width 4
// uses slot 0 and anything else slot 1, so callers should pass only 4 or 8.
Trained& trained(uint32_t bits) {
  static std::unique_ptr<Trained> slots[2];
  auto& slot = slots[bits == 4 ? 0 : 1];
  if (slot) return *slot;
  tbb_threads();
  const auto& d = dataset();
  const size_t m = d.dim / 8;
  const size_t train_rows = std::min(kTrainRows, d.rows);
  slot = std::make_unique<Trained>();
  v::pq::PQBuildParams p;
  p.num_sub_vectors = m;
  p.num_bits = bits;
  p.max_iters = kIters;
  p.seed = 42;
  slot->vexil = *v::pq::build_pq_from_data(*as_list(d.base.data(), train_rows, d.dim), v::DistanceType::L2, p);
  slot->faiss = std::make_unique<faiss::ProductQuantizer>(d.dim, m, bits);
  slot->faiss->cp.niter = kIters;
  slot->faiss->cp.seed = 42;
  slot->faiss->train(train_rows, d.base.data());

  auto codes = *v::pq::quantize_vectors(slot->vexil, *base_list());
  std::vector<uint64_t> ids(d.rows);
  // Row numbers serve as row ids. top10 yields positions in the distance array rather than these
  // ids, so the recall relies on distances coming back in batch order.
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = i;
  auto schema = col::Schema::make(
      {col::Field::make("_rowid", col::DataType::uint64(), true), col::Field::make("__pq_code", codes->type(), true)});
  auto batch = col::RecordBatch::new_unchecked(schema, {col::UInt64Array::from_values(ids), codes}, int64_t(d.rows));
  slot->storage = *v::pq::storage::ProductQuantizationStorage::make(slot->vexil.codebook, batch, bits, m, d.dim,
                                                                    v::DistanceType::L2, false);
  if (bits == 8) {
    auto index = std::make_unique<faiss::IndexPQ>(d.dim, m, 8);
    // Copying in the quantizer trained above and setting is_trained lets add() run without a
    // second training, so the index searches with the same codebook that the encoding benchmark
    // uses.
    index->pq = *slot->faiss;
    index->is_trained = true;
    index->add(d.rows, d.base.data());
    slot->faiss_index = std::move(index);
  } else {
    // The fast-scan index works on 4-bit codes, that is 16 centroids per sub-vector, hence the
    // separate branch.
    auto index = std::make_unique<faiss::IndexPQFastScan>(d.dim, m, 4);
    index->pq = *slot->faiss;
    index->is_trained = true;
    index->add(d.rows, d.base.data());
    slot->faiss_index = std::move(index);
  }
  // Recall@10 of the exhaustive search over all codes, both libraries.
  const size_t nq = std::min<size_t>(d.queries, 200);
  std::vector<std::vector<int64_t>> vf(nq), ff(nq);
  for (size_t q = 0; q < nq; ++q) {
    auto query = col::Float32Array::from_values(
        std::vector<float>(d.query.begin() + long(q * d.dim), d.query.begin() + long((q + 1) * d.dim)));
    auto all = (*slot->storage->distance_calculator(*query))->distance_all();
    for (auto id : top10(all)) vf[q].push_back(id);
    std::vector<float> dist(10);
    std::vector<faiss::Index::idx_t> lab(10);
    slot->faiss_index->search(1, d.query.data() + q * d.dim, 10, dist.data(), lab.data());
    ff[q].assign(lab.begin(), lab.end());
  }
  slot->vexil_recall = recall(vf);
  slot->faiss_recall = recall(ff);
  return *slot;
}

void label(benchmark::State& state) {
  state.SetLabel(std::string(vexil_linalg::simd_level_name(vexil_linalg::active_simd_level())) + ", " +
                 std::to_string(threads()) + " thread(s)");
}

// ---- PQ encoding ----

void BM_PqEncode_Vexil(benchmark::State& state) {
  const uint32_t bits = uint32_t(state.range(0));
  auto& t = trained(bits);
  auto list = base_list();
  for (auto _ : state) {
    auto codes = v::pq::quantize_vectors(t.vexil, *list);
    benchmark::DoNotOptimize(codes);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * dataset().rows));
  label(state);
}

void BM_PqEncode_Faiss(benchmark::State& state) {
  const uint32_t bits = uint32_t(state.range(0));
  auto& t = trained(bits);
  const auto& d = dataset();
  // code_size is the bytes per encoded vector: with 128 dimensions and m = 16 it is 16 at 8 bits
  // and 8 at 4 bits. The buffer is allocated once and overwritten by each pass.
  std::vector<uint8_t> codes(d.rows * t.faiss->code_size);
  for (auto _ : state) {
    t.faiss->compute_codes(d.base.data(), codes.data(), d.rows);
    benchmark::DoNotOptimize(codes.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * d.rows));
}

// ---- top-10 over every code of one query ----

void BM_AdcTop10_Vexil(benchmark::State& state) {
  const uint32_t bits = uint32_t(state.range(0));
  auto& t = trained(bits);
  const auto& d = dataset();
  size_t q = 0;
  for (auto _ : state) {
    // Building the query array and the distance calculator is part of the measured time, along
    // with the scan and the selection of the ten nearest.
    auto query = col::Float32Array::from_values(
        std::vector<float>(d.query.begin() + long(q * d.dim), d.query.begin() + long((q + 1) * d.dim)));
    auto calc = t.storage->distance_calculator(*query);
    auto top = top10((*calc)->distance_all());
    benchmark::DoNotOptimize(top);
    // Moves to another query each iteration and wraps around after the last.
    q = (q + 1) % d.queries;
  }
  state.SetItemsProcessed(int64_t(state.iterations() * d.rows));
  // Comes from the fixed set of up to 200 queries in trained(), not from the queries timed here.
  state.counters["recall@10"] = t.vexil_recall;
  // Bytes of the stored batch (codes and row ids) per vector.
  state.counters["bytes/vector"] = double(t.storage->batch().get_array_memory_size()) / double(d.rows);
  label(state);
}

void BM_AdcTop10_Faiss(benchmark::State& state) {
  const uint32_t bits = uint32_t(state.range(0));
  auto& t = trained(bits);
  const auto& d = dataset();
  std::vector<float> dist(10);
  std::vector<faiss::Index::idx_t> lab(10);
  size_t q = 0;
  for (auto _ : state) {
    t.faiss_index->search(1, d.query.data() + q * d.dim, 10, dist.data(), lab.data());
    benchmark::DoNotOptimize(lab.data());
    q = (q + 1) % d.queries;
  }
  state.SetItemsProcessed(int64_t(state.iterations() * d.rows));
  state.counters["recall@10"] = t.faiss_recall;
}

// ---- SQ encoding ----

void BM_SqEncode_Vexil(benchmark::State& state) {
  tbb_threads();
  auto list = base_list();
  // The quantizer is built before the loop, so only encoding is timed.
  auto q = *v::sq::build_sq_from_vectors(*list, v::DistanceType::L2, {});
  for (auto _ : state) {
    auto codes = v::sq::sq_quantize_vectors(q, *list);
    benchmark::DoNotOptimize(codes);
  }
  // Counts the float input, 4 bytes a value, rather than the smaller codes, so the rate compares
  // directly with the memcpy benchmark.
  state.SetBytesProcessed(int64_t(state.iterations() * dataset().base.size() * 4));
  label(state);
}

void BM_SqEncode_Faiss(benchmark::State& state) {
  tbb_threads();
  const auto& d = dataset();
  faiss::ScalarQuantizer sq(d.dim, faiss::ScalarQuantizer::QT_8bit_uniform);
  sq.train(d.rows, d.base.data());
  std::vector<uint8_t> codes(d.rows * sq.code_size);
  for (auto _ : state) {
    sq.compute_codes(d.base.data(), codes.data(), d.rows);
    benchmark::DoNotOptimize(codes.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * d.base.size() * 4));
}

// A baseline for plain memory traffic: one memcpy call on the calling thread, whatever the thread
// setting.
void BM_SqEncode_Memcpy(benchmark::State& state) {
  const auto& d = dataset();
  std::vector<float> out(d.base.size());
  for (auto _ : state) {
    std::memcpy(out.data(), d.base.data(), d.base.size() * 4);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * d.base.size() * 4));
}

// ---- PQ training ----

void BM_PqTrain_Vexil(benchmark::State& state) {
  tbb_threads();
  const auto& d = dataset();
  auto sample = as_list(d.base.data(), std::min(kTrainRows, d.rows), d.dim);
  v::pq::PQBuildParams p;
  p.num_sub_vectors = d.dim / 8;
  p.num_bits = 8;
  p.max_iters = kIters;
  p.seed = 42;
  for (auto _ : state) {
    auto pq = v::pq::build_pq_from_data(*sample, v::DistanceType::L2, p);
    benchmark::DoNotOptimize(pq);
  }
  label(state);
}

void BM_PqTrain_Faiss(benchmark::State& state) {
  tbb_threads();
  const auto& d = dataset();
  Dl_info info{};
  // dladdr reports the shared object that contains the address. info starts zeroed, so a failed
  // lookup leaves the name null and the label shows "?".
  dladdr(reinterpret_cast<void*>(&sgemm_), &info);
  state.SetLabel(std::string("BLAS: ") + (info.dli_fname ? info.dli_fname : "?"));
  for (auto _ : state) {
    // A new quantizer per iteration makes each training start from scratch.
    faiss::ProductQuantizer pq(d.dim, d.dim / 8, 8);
    pq.cp.niter = kIters;
    pq.train(std::min(kTrainRows, d.rows), d.base.data());
    benchmark::DoNotOptimize(pq.centroids.data());
  }
}

// The argument is the code width in bits, which picks the slot in trained().
BENCHMARK(BM_PqEncode_Vexil)->Arg(8)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PqEncode_Faiss)->Arg(8)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdcTop10_Vexil)->Arg(8)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdcTop10_Faiss)->Arg(8)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqEncode_Vexil)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqEncode_Faiss)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqEncode_Memcpy)->Unit(benchmark::kMillisecond);
// Training is pinned to a single iteration, so the reported time is that of one run, not an
// average.
BENCHMARK(BM_PqTrain_Vexil)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PqTrain_Faiss)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
