// The matrix kernels give, for every pair, the bits of the row kernels, on
// every instruction-set path; the assignment built on them picks the centroid
// a plain scan picks.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "vexil_linalg/distance/kernels.h"
#include "vexil_linalg/kmeans/kmeans.h"
#include "vexil_linalg/simd.h"

namespace {

using vexil_linalg::SimdLevel;
namespace dist = vexil_linalg::distance;
namespace km = vexil_linalg::kmeans;

// Values of widely spread magnitudes, so that any change in the order of the
// additions shows in the last bits.
std::vector<float> spread_values(std::mt19937& rng, size_t n) {
  std::uniform_real_distribution<float> mant(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exp(-6, 6);
  std::vector<float> v(n);
  for (auto& e : v) e = std::ldexp(mant(rng), exp(rng));
  return v;
}

class MatrixPaths : public testing::TestWithParam<SimdLevel> {
 protected:
  void SetUp() override {
    if (static_cast<int>(GetParam()) > static_cast<int>(vexil_linalg::detected_simd_level())) {
      GTEST_SKIP() << "this processor lacks " << vexil_linalg::simd_level_name(GetParam());
    }
    ASSERT_EQ(vexil_linalg::force_simd_level(GetParam()), GetParam());
  }
  void TearDown() override { vexil_linalg::force_simd_level(std::nullopt); }
};

TEST_P(MatrixPaths, EveryPairHasTheRowKernelsBits) {
  std::mt19937 rng(41);
  const std::vector<size_t> dims = {1, 3, 7, 8, 9, 15, 16, 17, 24, 31, 33, 63, 64, 65, 100, 127, 128, 129, 200, 768};
  // Counts below, at and above the tile sides, so whole tiles and the pairs
  // around them are both covered.
  const std::vector<std::pair<size_t, size_t>> shapes = {{1, 1}, {2, 4}, {3, 5}, {5, 9}, {8, 3}, {7, 70}};
  for (size_t dim : dims) {
    for (auto [nv, nc] : shapes) {
      SCOPED_TRACE(testing::Message() << "dim " << dim << ", " << nv << " x " << nc);
      const auto v = spread_values(rng, nv * dim + dim / 2);  // a partial run at the end is ignored
      const auto c = spread_values(rng, nc * dim);
      std::vector<float> norms(nv);
      for (size_t i = 0; i < nv; ++i) norms[i] = dist::l2_norm(std::span<const float>(v.data() + i * dim, dim));
      std::vector<float> l2(nv * nc), dot(nv * nc), cos(nv * nc);
      ASSERT_TRUE(dist::l2_distance_matrix(v, c, dim, l2).has_value());
      ASSERT_TRUE(dist::dot_distance_matrix(v, c, dim, dot).has_value());
      ASSERT_TRUE(dist::cosine_distance_matrix(v, norms, c, dim, cos).has_value());
      for (size_t i = 0; i < nv; ++i) {
        const std::span<const float> q(v.data() + i * dim, dim);
        const auto want_l2 = dist::l2_distances(q, c, dim).value();
        const auto want_dot = dist::dot_distances(q, c, dim).value();
        const auto want_cos = dist::cosine_distances(q, c, dim).value();
        for (size_t j = 0; j < nc; ++j) {
          ASSERT_EQ(std::bit_cast<uint32_t>(l2[i * nc + j]), std::bit_cast<uint32_t>(want_l2[j])) << i << "," << j;
          ASSERT_EQ(std::bit_cast<uint32_t>(dot[i * nc + j]), std::bit_cast<uint32_t>(want_dot[j])) << i << "," << j;
          ASSERT_EQ(std::bit_cast<uint32_t>(cos[i * nc + j]), std::bit_cast<uint32_t>(want_cos[j])) << i << "," << j;
        }
      }
    }
  }
}

TEST_P(MatrixPaths, NonFiniteValuesStayInTheirPair) {
  const size_t dim = 40, nv = 4, nc = 4;
  std::vector<float> v(nv * dim, 0.5f), c(nc * dim, 0.25f);
  v[1 * dim + 37] = std::numeric_limits<float>::quiet_NaN();
  c[2 * dim + 3] = std::numeric_limits<float>::infinity();
  std::vector<float> l2(nv * nc);
  ASSERT_TRUE(dist::l2_distance_matrix(v, c, dim, l2).has_value());
  for (size_t i = 0; i < nv; ++i) {
    for (size_t j = 0; j < nc; ++j) {
      const float d = l2[i * nc + j];
      if (i == 1) {
        EXPECT_TRUE(std::isnan(d)) << i << "," << j;
      } else if (j == 2) {
        EXPECT_EQ(d, std::numeric_limits<float>::infinity()) << i << "," << j;
      } else {
        EXPECT_EQ(d, dim * 0.0625f) << i << "," << j;
      }
    }
  }
}

// Brute force: every centroid in id order, a strictly smaller distance wins.
std::vector<std::optional<uint32_t>> scan_nearest(const std::vector<float>& c, const std::vector<float>& v, size_t dim,
                                                  km::DistanceType dt) {
  std::vector<std::optional<uint32_t>> out;
  for (size_t i = 0; i < v.size() / dim; ++i) {
    const std::span<const float> q(v.data() + i * dim, dim);
    const auto d =
        dt == km::DistanceType::L2 ? dist::l2_distances(q, c, dim).value() : dist::dot_distances(q, c, dim).value();
    std::optional<uint32_t> best;
    float bd = std::numeric_limits<float>::infinity();
    for (size_t j = 0; j < d.size(); ++j) {
      if (d[j] < bd) {
        bd = d[j];
        best = uint32_t(j);
      }
    }
    out.push_back(best);
  }
  return out;
}

TEST_P(MatrixPaths, AssignmentPicksTheScansCentroidAcrossBlocks) {
  std::mt19937 rng(7);
  // 300 centroids span several centroid blocks at every dimension here, and
  // 1,000 vectors several vector blocks.
  for (size_t dim : {5, 16, 128, 300}) {
    for (auto dt : {km::DistanceType::L2, km::DistanceType::Dot}) {
      SCOPED_TRACE(testing::Message() << "dim " << dim << " " << dist::display_name(dt));
      const size_t k = 300, n = 1000;
      auto c = spread_values(rng, k * dim);
      auto v = spread_values(rng, n * dim);
      // Duplicates of low ids far into later blocks: the low id must win.
      for (size_t dup : {257, 299}) std::copy_n(c.begin() + 3 * dim, dim, c.begin() + dup * dim);
      for (size_t d = 0; d < dim; ++d) {
        v[10 * dim + d] = c[3 * dim + d];                           // exactly on centroid 3 and its copies
        v[11 * dim + d] = std::numeric_limits<float>::quiet_NaN();  // no centroid qualifies
      }
      const auto got =
          km::compute_partitions(std::span<const float>(c), dim, std::span<const float>(v), dim, dt).value();
      const auto want = scan_nearest(c, v, dim, dt);
      ASSERT_EQ(got, want);
      EXPECT_FALSE(got[11].has_value());
      if (dt == km::DistanceType::L2) {
        EXPECT_EQ(got[10], std::optional<uint32_t>(3));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Simd, MatrixPaths, testing::Values(SimdLevel::Portable, SimdLevel::Avx2, SimdLevel::Avx512),
                         [](const auto& info) { return std::string(vexil_linalg::simd_level_name(info.param)); });

TEST(MatrixArguments, Refusals) {
  std::vector<float> v(8), c(12), out(6), small(5);
  EXPECT_EQ(dist::l2_distance_matrix(v, c, 0, out).error().message, "chunk size must be non-zero");
  EXPECT_EQ(dist::dot_distance_matrix(v, c, 4, small).error().message, "output holds too few values");
  std::vector<float> norms(3);
  EXPECT_EQ(dist::cosine_distance_matrix(v, norms, c, 4, out).error().message, "3 norms given for 2 vectors");
  // No rows: nothing to write, nothing refused.
  std::vector<float> none;
  EXPECT_TRUE(dist::l2_distance_matrix(v, std::span<const float>(), 4, none).has_value());
}

}  // namespace
