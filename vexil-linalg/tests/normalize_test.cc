#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "vexil_linalg/kernels/normalize.h"

namespace {

namespace k = vexil_linalg::kernels;
using pv::f16;

TEST(Normalize, ThreeFourInEveryWidth) {
  const std::vector<float> f = {3, 4};
  const std::vector<double> d = {3, 4};
  EXPECT_EQ(k::normalize_rows(std::span<const float>(f), 2).value(), (std::vector<float>{0.6f, 0.8f}));
  EXPECT_EQ(k::normalize_rows(std::span<const double>(d), 2).value(), (std::vector<double>{0.6, 0.8}));
  const std::vector<f16> h = {f16(3.0f), f16(4.0f)};
  auto out = k::normalize_rows(std::span<const f16>(h), 2).value();
  EXPECT_EQ(out[0].to_bits(), f16(0.6f).to_bits());
  EXPECT_EQ(out[1].to_bits(), f16(0.8f).to_bits());
  auto whole = k::normalize_vector(std::span<const f16>(h));
  EXPECT_EQ(whole[0].to_bits(), out[0].to_bits());
}

TEST(Normalize, RunsZerosAndPartialTail) {
  // The last run of a buffer that is not a multiple of dim stands alone.
  const std::vector<float> five = {3, 4, 0, 0, -3};
  auto r = k::normalize_rows(std::span<const float>(five), 2).value();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0], 0.6f);
  EXPECT_TRUE(std::isnan(r[2]) && std::isnan(r[3]));
  EXPECT_EQ(r[4], -1.0f);
  EXPECT_EQ(k::normalize_rows(std::span<const float>(), 3).value().size(), 0u);
  const std::vector<float> one = {1}, with_inf = {INFINITY, 1};
  EXPECT_EQ(k::normalize_rows(std::span<const float>(one), 0).error().message, "chunk size must be non-zero");
  // An infinity: its own value becomes NaN, the finite ones zero.
  auto inf = k::normalize_vector(std::span<const float>(with_inf));
  EXPECT_TRUE(std::isnan(inf[0]));
  EXPECT_EQ(inf[1], 0.0f);
}

TEST(Normalize, SequentialNormOrder) {
  // The sum is taken strictly in index order: compare with a plain loop.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-100, 100);
  for (size_t n : {1, 3, 4, 5, 17, 100, 1000}) {
    std::vector<float> v(n);
    for (auto& x : v) x = u(rng);
    float s = -0.0f;
    for (float x : v) s = s + x * x;
    const float norm = std::sqrt(s);
    auto out = k::normalize_vector(std::span<const float>(v));
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(v[i] / norm));
  }
}

TEST(Normalize, HalfPrecisionSteps) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-8, 8);
  std::vector<f16> v(37);
  for (auto& x : v) x = f16(u(rng));
  // The model: squares rounded to f16, summed in f32 from -0, sum and root rounded to f16.
  float s = -0.0f;
  for (f16 x : v) s = s + f16(x.to_f32() * x.to_f32()).to_f32();
  const f16 norm(std::sqrt(f16(s).to_f32()));
  EXPECT_EQ(k::half_norm(v).to_bits(), norm.to_bits());
  auto out = k::divide_by_norm(v, norm);
  for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(out[i].to_bits(), f16(v[i].to_f32() / norm.to_f32()).to_bits());

  // A sum of squares of 65520 or more rounds to infinity: the vector becomes
  // zeros signed as its values.
  const std::vector<f16> big = {f16(200.0f), f16(-200.0f)};  // 80000 > 65520
  auto z = k::normalize_vector(std::span<const f16>(big));
  EXPECT_EQ(z[0].to_bits(), 0x0000);
  EXPECT_EQ(z[1].to_bits(), 0x8000);
  // Division by +0: NaN for zero, infinity of the value's sign otherwise.
  const std::vector<f16> zero_two = {f16(0.0f), f16(-2.0f)};
  auto d = k::divide_by_norm(zero_two, f16(0.0f));
  EXPECT_TRUE(d[0].is_nan());
  EXPECT_EQ(d[1].to_bits(), 0xFC00);
}

}  // namespace
