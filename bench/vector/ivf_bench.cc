// The two heavy steps of an IVF build on fixed-seed data:
//
// - nearest-centroid assignment of 1,000,000 x 128 vectors to 1,024
//   centroids and of 100,000 x 768 to 256 (vectors/s), through our exact
//   kernels (the blocked matrix kernels, and the former one-vector row loop
//   for comparison) beside FAISS IndexFlatL2::assign, which goes through a
//   matrix product of whatever BLAS libblas.so.3 resolves to (the label
//   names it). Installing OpenBLAS may make it the system's default, so
//   name each library's folder to see both:
//     LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/blas \
//       build-bench/bench/vector/bench_ivf --benchmark_filter=Assign
//     LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-pthread OPENBLAS_NUM_THREADS=4 \
//       build-bench/bench/vector/bench_ivf --benchmark_filter=Assign
//   The share of vectors whose FAISS label equals ours is a counter (they
//   differ only where two centroids are within rounding of each other).
// - the partition shuffle of 1,000,000 rows (128 floats, a row id, the
//   partition id) into 1,024 partition files (MB/s of input rows), beside
//   one sequential write of the same number of bytes, with the growth of the
//   resident set over the run (peak minus the start).
//
//   PV_BENCH_THREADS=n   threads of TBB and OpenMP (default 4); give
//                        OpenBLAS the same with OPENBLAS_NUM_THREADS and
//                        the shuffle's compute pool with VEXIL_CPU_THREADS.
//   PV_BENCH_SCALE=s     divides the row counts by s (quick runs)
//   TMPDIR               where the shuffle writes (removed afterwards)
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <faiss/IndexFlat.h>
#include <omp.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pv/columnar/array.h"
#include "pv/columnar/record_batch.h"
#include "pv/query/stream.h"
#include "pv/runtime/runtime.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_index/vector/common.h"
#include "vexil_index/vector/v3/shuffler.h"
#include "vexil_linalg/distance/kernels.h"
#include "vexil_linalg/kmeans/kmeans.h"
#include "vexil_linalg/simd.h"
#include "../common/process_status.h"

extern "C" void sgemm_(const char*, const char*, const int*, const int*, const int*, const float*, const float*,
                       const int*, const float*, const int*, const float*, float*, const int*);

namespace {

using pv_bench::status_kb;

namespace km = vexil_linalg::kmeans;
namespace dist = vexil_linalg::distance;
namespace col = pv::columnar;
namespace shuf = vexil_index::vector::v3::shuffler;
namespace fs = std::filesystem;

size_t env_size(const char* name, size_t fallback) {
  if (const char* e = std::getenv(name)) return std::max<size_t>(1, std::strtoull(e, nullptr, 10));
  return fallback;
}

size_t threads() { return env_size("PV_BENCH_THREADS", 4); }
size_t scale() { return env_size("PV_BENCH_SCALE", 1); }

void set_threads() {
  static tbb::global_control c(tbb::global_control::max_allowed_parallelism, threads());
  omp_set_num_threads(int(threads()));
}

std::string blas_library() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&sgemm_), &info) && info.dli_fname) return info.dli_fname;
  return "unknown";
}

// A Gaussian mixture: `centres` centres with unit spread around them, the
// rows drawn in parallel from per-block seeds (fixed output).
std::vector<float> mixture(size_t rows, size_t dim, size_t centres, uint64_t seed) {
  std::vector<float> c(centres * dim);
  {
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> n(0.0f, 4.0f);
    for (auto& x : c) x = n(rng);
  }
  std::vector<float> out(rows * dim);
  constexpr size_t kBlock = 4096;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, (rows + kBlock - 1) / kBlock, 1),
                    [&](const tbb::blocked_range<size_t>& r) {
                      for (size_t b = r.begin(); b != r.end(); ++b) {
                        std::mt19937_64 rng(seed * 1000003 + b);
                        std::normal_distribution<float> n;
                        std::uniform_int_distribution<size_t> pick(0, centres - 1);
                        for (size_t i = b * kBlock; i < std::min(rows, (b + 1) * kBlock); ++i) {
                          const float* centre = c.data() + pick(rng) * dim;
                          for (size_t d = 0; d < dim; ++d) out[i * dim + d] = centre[d] + n(rng);
                        }
                      }
                    });
  return out;
}

struct AssignCase {
  size_t rows, dim, k;
  std::vector<float> vectors, centroids;
  std::vector<uint32_t> ours;  // labels of the blocked kernels, for the agreement counter
};

AssignCase& assign_case(size_t which) {
  static AssignCase cases[2] = {{1000000, 128, 1024, {}, {}, {}}, {100000, 768, 256, {}, {}, {}}};
  AssignCase& c = cases[which];
  if (c.vectors.empty()) {
    set_threads();
    c.rows /= scale();
    c.vectors = mixture(c.rows, c.dim, 1000, 17 + which);
    // Centroids as a training step would start them: rows of the data.
    std::mt19937_64 rng(99 + which);
    auto rows = km::sample_without_replacement(c.rows, c.k, rng);
    c.centroids.resize(c.k * c.dim);
    for (size_t j = 0; j < c.k; ++j) {
      std::copy_n(c.vectors.begin() + rows[j] * c.dim, c.dim, c.centroids.begin() + j * c.dim);
    }
  }
  return c;
}

void counters(benchmark::State& state, const AssignCase& c) {
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(c.rows));
  state.counters["vectors/s"] =
      benchmark::Counter(double(c.rows) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["threads"] = double(threads());
}

void BM_Assign_Vexil(benchmark::State& state) {
  AssignCase& c = assign_case(size_t(state.range(0)));
  std::vector<std::optional<uint32_t>> ids;
  for (auto _ : state) {
    ids = km::compute_partitions(std::span<const float>(c.centroids), c.dim, std::span<const float>(c.vectors), c.dim,
                                 km::DistanceType::L2)
              .value();
    benchmark::DoNotOptimize(ids.data());
  }
  c.ours.resize(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) c.ours[i] = ids[i].value_or(UINT32_MAX);
  state.SetLabel(std::string(vexil_linalg::simd_level_name(vexil_linalg::active_simd_level())));
  counters(state, c);
}

// One vector at a time against every centroid with the row kernel: the
// assignment as it was before the matrix kernels.
void BM_Assign_VexilRows(benchmark::State& state) {
  AssignCase& c = assign_case(size_t(state.range(0)));
  std::vector<uint32_t> ids(c.rows);
  for (auto _ : state) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, c.rows, 64), [&](const tbb::blocked_range<size_t>& r) {
      std::vector<float> d(c.k);
      for (size_t i = r.begin(); i != r.end(); ++i) {
        (void)dist::l2_distances_into(std::span<const float>(c.vectors.data() + i * c.dim, c.dim), c.centroids, c.dim,
                                      d);
        ids[i] = uint32_t(std::min_element(d.begin(), d.end()) - d.begin());
      }
    });
    benchmark::DoNotOptimize(ids.data());
  }
  counters(state, c);
}

void BM_Assign_Faiss(benchmark::State& state) {
  AssignCase& c = assign_case(size_t(state.range(0)));
  faiss::IndexFlatL2 index(int(c.dim));
  index.add(faiss::Index::idx_t(c.k), c.centroids.data());
  std::vector<faiss::Index::idx_t> labels(c.rows);
  for (auto _ : state) {
    index.assign(faiss::Index::idx_t(c.rows), c.vectors.data(), labels.data());
    benchmark::DoNotOptimize(labels.data());
  }
  if (c.ours.size() == c.rows) {
    size_t same = 0;
    for (size_t i = 0; i < c.rows; ++i) same += labels[i] == faiss::Index::idx_t(c.ours[i]);
    state.counters["same_label"] = double(same) / double(c.rows);
  }
  state.SetLabel(blas_library());
  counters(state, c);
}

BENCHMARK(BM_Assign_Vexil)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Assign_VexilRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Assign_Faiss)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// ---- the shuffle ----

constexpr size_t kShuffleDim = 128;
constexpr uint32_t kShufflePartitions = 1024;
constexpr size_t kShuffleBatch = 8192;

struct ShuffleInput {
  std::vector<col::RecordBatch> batches;
  uint64_t bytes = 0;  // of the row values: vector, row id, partition id
};

const ShuffleInput& shuffle_input() {
  static ShuffleInput in = [] {
    set_threads();
    const size_t rows = 1000000 / scale();
    auto values = mixture(rows, kShuffleDim, 1000, 5);
    std::mt19937_64 rng(3);
    std::uniform_int_distribution<uint32_t> part(0, kShufflePartitions - 1);
    ShuffleInput out;
    for (size_t start = 0; start < rows; start += kShuffleBatch) {
      const size_t n = std::min(kShuffleBatch, rows - start);
      std::vector<uint64_t> ids(n);
      std::vector<uint32_t> parts(n);
      for (size_t i = 0; i < n; ++i) {
        ids[i] = start + i;
        parts[i] = part(rng);
      }
      auto flat = col::PrimitiveArray<col::Float32Type>::from_values(
          std::vector<float>(values.begin() + start * kShuffleDim, values.begin() + (start + n) * kShuffleDim));
      col::ArrayRef vec = *vexil_arrow::fixed_size_list_from_values(flat, int32_t(kShuffleDim));
      col::ArrayRef rowid = col::UInt64Array::from_values(std::move(ids));
      col::ArrayRef pid = col::UInt32Array::from_values(std::move(parts));
      col::Fields fields = {col::Field::make("_rowid", rowid->type(), true), col::Field::make("vec", vec->type(), true),
                            col::Field::make("__ivf_part_id", pid->type(), true)};
      out.batches.push_back(*col::RecordBatch::try_new(col::Schema::make(std::move(fields), {}), {rowid, vec, pid}));
    }
    out.bytes = uint64_t(rows) * (kShuffleDim * sizeof(float) + sizeof(uint64_t) + sizeof(uint32_t));
    return out;
  }();
  return in;
}

// A fresh directory under TMPDIR, removed with the object.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    path = fs::temp_directory_path() / ("vexil_ivf_bench_" + std::to_string(::getpid()));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~ScratchDir() { fs::remove_all(path); }
};

uint64_t dir_bytes(const fs::path& p) {
  uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(p)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

// Sets the peak back to the current resident set.
void reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

void BM_Shuffle_V3(benchmark::State& state) {
  const ShuffleInput& in = shuffle_input();
  uint64_t written = 0, growth_kb = 0, flushes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ScratchDir dir;
    auto batches = in.batches;  // shares the buffers
    auto schema = batches.front().schema();
    auto path = pv::objectstore::Path::from_absolute_path(dir.path).value();
    shuf::PartitionShuffler shuffler(path, kShufflePartitions);
    reset_peak();
    const uint64_t start_kb = status_kb("VmRSS");
    state.ResumeTiming();
    auto reader = pv::runtime::block_on(shuffler.shuffle(pv::query::memory_stream(schema, std::move(batches))));
    state.PauseTiming();
    if (!reader) {
      state.SkipWithError("shuffle failed");
      break;
    }
    growth_kb = std::max(growth_kb, status_kb("VmHWM") - std::min(start_kb, status_kb("VmHWM")));
    written = dir_bytes(dir.path);
    flushes = shuffler.flushes();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.bytes));
  state.counters["file_MB"] = double(written) / 1e6;
  state.counters["rss_growth_MB"] = double(growth_kb) / 1024.0;
  state.counters["flush_budget_MB"] = double(shuf::kFlushBytes) / double(1 << 20);
  state.counters["flushes"] = double(flushes);
}

// The same number of bytes written front to back into one file, 4 MiB per
// write call, then closed (no sync, as the shuffle's store).
void BM_Shuffle_SequentialWrite(benchmark::State& state) {
  const ShuffleInput& in = shuffle_input();
  std::vector<char> chunk(size_t(4) << 20, 'x');
  for (auto _ : state) {
    state.PauseTiming();
    ScratchDir dir;
    state.ResumeTiming();
    std::FILE* f = std::fopen((dir.path / "one.bin").c_str(), "wb");
    if (!f) {
      state.SkipWithError("cannot create the file");
      break;
    }
    std::setvbuf(f, nullptr, _IONBF, 0);
    uint64_t left = in.bytes;
    while (left > 0) {
      const size_t n = size_t(std::min<uint64_t>(left, chunk.size()));
      if (std::fwrite(chunk.data(), 1, n, f) != n) break;
      left -= n;
    }
    std::fclose(f);
    state.PauseTiming();
    if (left != 0) state.SkipWithError("short write");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.bytes));
}

BENCHMARK(BM_Shuffle_V3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Shuffle_SequentialWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
