/*
 * Supplies the vector benchmarks with base vectors, queries and exact nearest neighbours. The
 * first call to dataset() reads the settings from the environment and tries the cache file; if
 * that is absent or too short, it generates the data, finds the neighbours by brute force and
 * writes the file. The three arrays are stored back to back as raw values without a header, so the
 * read and write orders must agree and the file name must tell sizes apart.
 */
#include "dataset.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>

#include "vexil_linalg/distance/kernels.h"

namespace vexil_bench {

namespace {

// A set variable wins even if it isn't a number, in which case the result is 0. The number of
// centres is therefore clamped to at least 1 below.
size_t env(const char* name, size_t fallback) {
  if (const char* e = std::getenv(name)) return std::strtoull(e, nullptr, 10);
  return fallback;
}

void generate(Dataset& d, size_t centres) {
  std::mt19937_64 rng(20240601);
  std::normal_distribution<float> n01;
  std::vector<float> c(centres * d.dim);
  for (auto& x : c) x = n01(rng);
  std::uniform_int_distribution<size_t> pick(0, centres - 1);
  // Centres, base and queries draw from one generator in turn, so another row count also changes
  // the queries.
  auto draw = [&](std::vector<float>& out, size_t count) {
    out.resize(count * d.dim);
    for (size_t r = 0; r < count; ++r) {
      const float* centre = c.data() + pick(rng) * d.dim;
      for (size_t j = 0; j < d.dim; ++j) out[r * d.dim + j] = centre[j] + 0.35f * n01(rng);
    }
  };
  draw(d.base, d.rows);
  draw(d.query, d.queries);
  d.truth.resize(d.queries * kTruthK);
  tbb::parallel_for(size_t(0), d.queries, [&](size_t q) {
    std::vector<float> dist(d.rows);
    (void)vexil_linalg::distance::l2_distances_into(std::span<const float>(d.query.data() + q * d.dim, d.dim), d.base,
                                                    d.dim, dist);
    std::vector<uint32_t> ids(d.rows);
    std::iota(ids.begin(), ids.end(), 0u);
    const size_t k = std::min(kTruthK, d.rows);
    // Equal distances are ordered by row id, which makes the result independent of the sort and of
    // thread timing.
    std::partial_sort(ids.begin(), ids.begin() + long(k), ids.end(),
                      [&](uint32_t a, uint32_t b) { return dist[a] < dist[b] || (dist[a] == dist[b] && a < b); });
    std::copy(ids.begin(), ids.begin() + long(k), d.truth.begin() + long(q * kTruthK));
  });
}

template <class T>
bool read_all(std::ifstream& in, std::vector<T>& v, size_t n) {
  // Returns false when fewer than n values remain, which sends dataset() on to generate.
  v.resize(n);
  return bool(in.read(reinterpret_cast<char*>(v.data()), std::streamsize(n * sizeof(T))));
}

}  // namespace

const Dataset& dataset() {
  static Dataset d = [] {
    Dataset d;
    const size_t which = env("PV_BENCH_DATASET", 128);
    d.dim = which == 768 ? 768 : 128;
    d.rows = env("PV_BENCH_ROWS", which == 768 ? 100'000 : 1'000'000);
    d.queries = 1000;
    const size_t centres = std::max<size_t>(1, env("PV_BENCH_CENTRES", 1000));
    const char* dir = std::getenv("PV_BENCH_CACHE");
    // By default this is vexil_vector_bench_1000000x128.bin; 500 centres add "_c500".
    auto path = std::filesystem::path(dir ? dir : "/tmp") /
                ("vexil_vector_bench_" + std::to_string(d.rows) + "x" + std::to_string(d.dim) +
                 (centres == 1000 ? std::string() : "_c" + std::to_string(centres)) + ".bin");
    std::ifstream in(path, std::ios::binary);
    if (in && read_all(in, d.base, d.rows * d.dim) && read_all(in, d.query, d.queries * d.dim) &&
        read_all(in, d.truth, d.queries * kTruthK)) {
      return d;
    }
    std::fprintf(stderr, "generating %zu x %zu vectors and their exact neighbours into %s\n", d.rows, d.dim,
                 path.c_str());
    generate(d, centres);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(d.base.data()), std::streamsize(d.base.size() * 4));
    out.write(reinterpret_cast<const char*>(d.query.data()), std::streamsize(d.query.size() * 4));
    out.write(reinterpret_cast<const char*>(d.truth.data()), std::streamsize(d.truth.size() * 4));
    return d;
  }();
  return d;
}

}  // namespace vexil_bench
