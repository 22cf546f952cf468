// The benchmark data of the vector indexes: a Gaussian mixture of 1,000
// centres (fixed seed), queries drawn from the same mixture, and the exact
// top-100 of every query by brute force. Made once and cached on disk.
//
//   PV_BENCH_DATASET=128 (default): 1,000,000 x 128;  768: 100,000 x 768
//   PV_BENCH_ROWS=n                 fewer rows (a separate cache file)
//   PV_BENCH_CENTRES=n              mixture centres (default 1,000)
//   PV_BENCH_CACHE=dir              where the cache lives (default /tmp)
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexil_bench {

struct Dataset {
  size_t dim = 0;
  size_t rows = 0;
  size_t queries = 0;
  std::vector<float> base;      // rows x dim
  std::vector<float> query;     // queries x dim
  std::vector<uint32_t> truth;  // queries x 100, nearest first (squared L2)
};

inline constexpr size_t kTruthK = 100;

const Dataset& dataset();

}  // namespace vexil_bench
