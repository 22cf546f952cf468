// Every kernel against a scalar model written from its summation scheme,
// bit for bit, on every instruction-set path this processor offers.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "pv/base/half.h"
#include "vexil_linalg/distance/kernels.h"
#include "vexil_linalg/internal/kernel_table.h"
#include "vexil_linalg/simd.h"

namespace {

using pv::f16;
using vexil_linalg::SimdLevel;
namespace dist = vexil_linalg::distance;

// ---- the models ----

float widen(f16 h) { return h.to_f32(); }
// These identity overloads let model_l2 use one spelling for its element types. The double one
// keeps full width, so a difference of doubles is not rounded to f32 before it is squared.
float widen(float f) { return f; }
double widen(double d) { return d; }

// Tail first (index order, from the first term), then L lanes over the full
// blocks, summed left to right; result tail + lanes.
template <int L, class Acc, class Term>
Acc lane_scheme(size_t n, Term term) {
  // The tail is the last n % L indices, not the first: with n = 35 and L = 16 the lanes take 0 to
  // 31 and the tail 32, 33 and 34. When n is below L the whole sum is in the tail, and n = 0 gives
  // +0.
  const size_t r = n % L;
  Acc tail = 0;
  // The first term is assigned instead of added to zero, so that the tail starts from the term
  // itself, sign of zero included.
  for (size_t i = n - r; i < n; ++i) tail = (i == n - r) ? term(i) : tail + term(i);
  Acc acc[L] = {};
  // n - r is a multiple of L, so both halves of the condition stop the loop at the same b.
  for (size_t b = 0; b + L <= n - r + 0 && b < n - r; b += L) {
    // The model's bits count on the product inside term(i) being rounded before this add. A build
    // that contracts the two into one fused step would change them.
    for (int j = 0; j < L; ++j) acc[j] = acc[j] + term(b + j);
  }
  // Float addition is not associative, so this left-to-right order, ((a0 + a1) + a2) and so on, is
  // part of what is tested. It is not interchangeable with the pairwise order of hsum8.
  Acc lanes = acc[0];
  for (int j = 1; j < L; ++j) lanes = lanes + acc[j];
  return tail + lanes;
}

// Lane j is joined with lane j + 4 first, then the even and the odd pairs are summed apart and
// joined last. For 1 to 8 that is (6 + 10) + (8 + 12) = 36; with inexact values another grouping
// may round differently.
float hsum8(const float* v) { return ((v[0] + v[4]) + (v[2] + v[6])) + ((v[1] + v[5]) + (v[3] + v[7])); }

// Double input is accumulated in double and rounded to f32 once, at the end; f32 and f16 input is
// accumulated in f32 throughout.
template <class T>
float model_l2(const std::vector<T>& x, const std::vector<T>& y) {
  using Acc = std::conditional_t<std::is_same_v<T, double>, double, float>;
  // The lane count is part of the result, since it decides which terms are added together. For f16
  // it is 16 here but 32 in the dot product and the norm.
  constexpr int L = std::is_same_v<T, double> ? 8 : 16;
  return static_cast<float>(lane_scheme<L, Acc>(x.size(), [&](size_t i) {
    const Acc d = widen(x[i]) - widen(y[i]);
    return d * d;
  }));
}

// Three sums are kept apart until the end: whole blocks of 64, then whole eights, then single
// values. With n = 85, indices 0 to 63 go to lo and hi, 64 to 79 to a8 in two steps, and 80 to 84
// to the tail.
float model_dot(const std::vector<float>& x, const std::vector<float>& y) {
  const size_t n = x.size(), n64 = n / 64 * 64, n8 = n / 8 * 8;
  float tail = 0;
  for (size_t i = n8; i < n; ++i) tail = (i == n8) ? x[i] * y[i] : tail + x[i] * y[i];
  float a8[8] = {};
  for (size_t b = n64; b < n8; b += 8) {
    for (int j = 0; j < 8; ++j) a8[j] = a8[j] + x[b + j] * y[b + j];
  }
  float lo[8] = {}, hi[8] = {};
  for (size_t b = 0; b < n64; b += 64) {
    for (int j = 0; j < 8; ++j) {
      // p[k] is lane j of the k-th group of eight in the block. The four even groups are summed
      // pairwise before they touch lo, and the four odd ones before hi, so a block costs each
      // accumulator one rounding add, not four.
      float p[8];
      for (int k = 0; k < 8; ++k) p[k] = x[b + 8 * k + j] * y[b + 8 * k + j];
      lo[j] = lo[j] + ((p[0] + p[2]) + (p[4] + p[6]));
      hi[j] = hi[j] + ((p[1] + p[3]) + (p[5] + p[7]));
    }
  }
  float s[8];
  for (int j = 0; j < 8; ++j) s[j] = lo[j] + hi[j];
  // The 64-blocks and the eights are reduced separately and joined first; the scalar tail comes
  // last. Folding a8 into s before the reduction would be shorter but could round differently.
  return tail + (hsum8(s) + hsum8(a8));
}

// Unlike the f32 dot product this has no separate stage for blocks of 64: 32 plain lanes, with up
// to 31 products in the tail.
float model_dot(const std::vector<f16>& x, const std::vector<f16>& y) {
  return lane_scheme<32, float>(x.size(), [&](size_t i) { return widen(x[i]) * widen(y[i]); });
}

// The sum is rounded to f32 on return, so callers that go on computing, such as the cosine checks,
// continue in f32.
float model_dot(const std::vector<double>& x, const std::vector<double>& y) {
  return static_cast<float>(lane_scheme<8, double>(x.size(), [&](size_t i) { return x[i] * y[i]; }));
}

// This uses 16 plain lanes while the f32 dot product uses the 64-block scheme, so the norm may
// differ in its last bits from the root of model_dot(v, v). Do not substitute one for the other.
float model_norm(const std::vector<float>& v) {
  return std::sqrt(lane_scheme<16, float>(v.size(), [&](size_t i) { return v[i] * v[i]; }));
}
// Here the scheme is that of the f16 dot product, 32 lanes, so the norm does equal the root of
// model_dot(v, v).
float model_norm(const std::vector<f16>& v) {
  return std::sqrt(lane_scheme<32, float>(v.size(), [&](size_t i) { return widen(v[i]) * widen(v[i]); }));
}
// The root stays in double; a caller that needs the f32 norm has to narrow it, as the row test
// does for its query.
double model_norm(const std::vector<double>& v) {
  return std::sqrt(lane_scheme<8, double>(v.size(), [&](size_t i) { return v[i] * v[i]; }));
}

// Eight values go through hsum8 here, whereas model_l2 at n = 8 would add them in index order as a
// tail. The two can differ in the last bit, which is why the row test chooses by dimension.
float model_l2_d8(const float* x, const float* y) {
  float d[8];
  for (int j = 0; j < 8; ++j) d[j] = (x[j] - y[j]) * (x[j] - y[j]);
  return hsum8(d);
}
// Value j and value j + 8 are joined first, then the eight pair sums are reduced. model_l2 at n =
// 16 would instead add sixteen lanes left to right.
float model_l2_d16(const float* x, const float* y) {
  float d[8];
  for (int j = 0; j < 8; ++j) d[j] = (x[j] - y[j]) * (x[j] - y[j]) + (x[j + 8] - y[j + 8]) * (x[j + 8] - y[j + 8]);
  return hsum8(d);
}

// Takes the query's norm xn ready made and gathers the products x*y and y*y in one pass. With n =
// 29 the loop covers 0 to 15, the single eight 16 to 23, and the scalar part 24 to 28. A row of
// zeros with a finite nonzero xn ends in 0 / 0, a NaN.
float model_cosine_generic(const std::vector<float>& x, const float* y, size_t n, float xn) {
  float xy16[16] = {}, yy16[16] = {}, xy8[8] = {}, yy8[8] = {};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (int j = 0; j < 16; ++j) {
      // These accumulations are fused: product and sum are rounded once. Writing them as a * b + c
      // would give other bits than std::fma, unlike the other models here, which keep the two
      // steps apart.
      xy16[j] = std::fma(x[i + j], y[i + j], xy16[j]);
      yy16[j] = std::fma(y[i + j], y[i + j], yy16[j]);
    }
  }
  // i is now n - n % 16, and at most one more group of eight fits. It has its own accumulators,
  // which are reduced separately below.
  if (n % 16 >= 8) {
    for (int j = 0; j < 8; ++j) {
      xy8[j] = std::fma(x[i + j], y[i + j], xy8[j]);
      yy8[j] = std::fma(y[i + j], y[i + j], yy8[j]);
    }
  }
  const size_t t = n - n % 8;
  // At most seven values remain, possibly none; an empty tail gives a norm of 0 and leaves both
  // sums unchanged.
  std::vector<float> ytail(y + t, y + n);
  const float tn = model_norm(ytail);
  float tail_xy = 0;
  for (size_t k = t; k < n; ++k) tail_xy = (k == t) ? x[k] * y[k] : tail_xy + x[k] * y[k];
  float s_yy[8], s_xy[8];
  for (int j = 0; j < 8; ++j) {
    s_yy[j] = yy16[j] + yy16[j + 8];
    s_xy[j] = xy16[j] + xy16[j + 8];
  }
  // The tail's square sum is rooted by model_norm and squared again here. That round trip rounds,
  // so adding the plain sum of squares would not reproduce the bits.
  const float yy = tn * tn + (hsum8(s_yy) + hsum8(yy8));
  const float xy = (hsum8(s_xy) + hsum8(xy8)) + tail_xy;
  // Two divisions in sequence, first by xn and then by the row's root. The f16 and f64 rows divide
  // once, by the product of the norms, and round differently.
  return 1.0f - (xy / xn) / std::sqrt(yy);
}

// Holds for dim 8 and 16 alone: it reads eight values whatever dim says, and folds in the second
// eight when dim is 16. Unlike the generic model it uses separate multiplications and adds, with
// no fused steps.
float model_cosine_small(const std::vector<float>& x, const float* y, size_t dim, float xn) {
  float p[8], q[8];
  for (int j = 0; j < 8; ++j) {
    p[j] = x[j] * y[j];
    q[j] = y[j] * y[j];
    if (dim == 16) {
      p[j] = p[j] + x[j + 8] * y[j + 8];
      q[j] = q[j] + y[j + 8] * y[j + 8];
    }
  }
  return 1.0f - (hsum8(p) / xn) / std::sqrt(hsum8(q));
}

// Tests the xor of each byte pair bit by bit, using no popcount that could share a mistake with a
// kernel. y must be at least as long as x.
uint32_t model_hamming(const std::vector<uint8_t>& x, const std::vector<uint8_t>& y) {
  uint32_t c = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    for (int b = 0; b < 8; ++b) c += ((x[i] ^ y[i]) >> b) & 1;
  }
  return c;
}

// ---- inputs ----

template <class T>
std::vector<T> random_vector(std::mt19937& rng, size_t n, float scale) {
  // Values are drawn as f32 for every T: double vectors hold widened f32 values and f16 vectors
  // rounded ones. Fixed seeds give each instruction-set path the same inputs.
  std::uniform_real_distribution<float> u(-scale, scale);
  std::vector<T> v(n);
  for (auto& e : v) e = T(u(rng));
  return v;
}

// Comparing bit patterns tells +0 from -0 and lets a NaN equal an identical NaN; a comparison of
// floats does neither.
uint32_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }
uint64_t bits_of(double d) { return std::bit_cast<uint64_t>(d); }

// 0 to 130 meets every remainder of blocks of 8, 16, 32 and 64, up to two full 64-blocks and two
// values. The larger sizes add long runs and the neighbours of 192 and 256.
std::vector<size_t> dimensions() {
  std::vector<size_t> dims;
  for (size_t d = 0; d <= 130; ++d) dims.push_back(d);
  for (size_t d : {191, 192, 255, 256, 257, 768, 1000, 1024}) dims.push_back(d);
  return dims;
}

// Runs a test body once per instruction-set level, with that level forced for the duration of the
// body.
class EveryPath : public testing::TestWithParam<SimdLevel> {
 protected:
  void SetUp() override {
    // This relies on the SimdLevel enumerators being ordered from least to most capable. A skip in
    // SetUp also keeps the test body from running.
    if (static_cast<int>(GetParam()) > static_cast<int>(vexil_linalg::detected_simd_level())) {
      GTEST_SKIP() << "this processor lacks " << vexil_linalg::simd_level_name(GetParam());
    }
    // Checks that the requested level is the one in force; otherwise the body could pass while
    // measuring another path.
    ASSERT_EQ(vexil_linalg::force_simd_level(GetParam()), GetParam());
  }
  // GoogleTest calls this after a skip or a failed assertion too, so a forced level does not
  // outlive its test.
  void TearDown() override { vexil_linalg::force_simd_level(std::nullopt); }
};

// A failed ASSERT returns from this helper, not from the test that called it, so later calls for
// other types and scales still run.
template <class T>
void check_pairs(std::mt19937& rng, float scale) {
  for (size_t n : dimensions()) {
    SCOPED_TRACE(testing::Message() << "n = " << n);
    const auto x = random_vector<T>(rng, n, scale);
    const auto y = random_vector<T>(rng, n, scale);
    ASSERT_EQ(bits_of(dist::l2_distance(std::span<const T>(x), std::span<const T>(y))), bits_of(model_l2(x, y)));
    ASSERT_EQ(bits_of(dist::dot_product(std::span<const T>(x), std::span<const T>(y))), bits_of(model_dot(x, y)));
    // model_dot has already rounded to f32, so the subtraction from 1 is done in f32 for double
    // input as well.
    ASSERT_EQ(bits_of(dist::dot_distance(std::span<const T>(x), std::span<const T>(y))),
              bits_of(1.0f - model_dot(x, y)));
    ASSERT_EQ(bits_of(dist::l2_norm(std::span<const T>(x))), bits_of(model_norm(x)));
  }
}

TEST_P(EveryPath, PairKernelsMatchTheirModels) {
  // One generator serves all four calls, so reordering them or adding one in front changes the
  // inputs of those that follow.
  std::mt19937 rng(1234);
  check_pairs<float>(rng, 1.0f);
  check_pairs<float>(rng, 1000.0f);
  check_pairs<double>(rng, 1.0f);
  check_pairs<f16>(rng, 4.0f);
}

TEST_P(EveryPath, RowKernelsMatchTheirModels) {
  std::mt19937 rng(99);
  // The dimensions include 8 and 16, which have kernels of their own, and the neighbours of the
  // block sizes.
  for (size_t dim : {1, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 72, 100, 128, 130}) {
    SCOPED_TRACE(testing::Message() << "dim = " << dim);
    const size_t rows = 21;  // runs of eight rows and a tail
    const auto q = random_vector<float>(rng, dim, 1.0f);
    // The dim / 2 extra values are less than a row and must be ignored; the size checks below
    // expect 21 results, not 22. At dim 1 there are none.
    const auto v = random_vector<float>(rng, dim * rows + dim / 2, 1.0f);  // a partial run at the end
    auto l2 = dist::l2_distances(std::span<const float>(q), std::span<const float>(v), dim).value();
    // The row loop with the pair kernel's bits at every dimension.
    std::vector<float> l2_pair(rows);
    // Called through the kernel table because l2_distances gives the bits of the small-dimension
    // models at 8 and 16, while this loop must match model_l2 there too.
    vexil_linalg::internal::kernels().l2_rows_pair_f32(q.data(), v.data(), dim, rows, l2_pair.data());
    auto dot = dist::dot_distances(std::span<const float>(q), std::span<const float>(v), dim).value();
    auto cos = dist::cosine_distances(std::span<const float>(q), std::span<const float>(v), dim).value();
    ASSERT_EQ(l2.size(), rows);
    ASSERT_EQ(cos.size(), rows);
    const float qn = model_norm(q);
    // Rows that keep their roots give the same bits from their dot products.
    std::vector<float> roots(rows), rooted(rows);
    ASSERT_TRUE(dist::cosine_roots_into(v, dim, roots).has_value());
    ASSERT_TRUE(
        dist::cosine_distances_with_roots_into(q, dist::l2_norm(std::span<const float>(q)), v, roots, dim, rooted)
            .has_value());
    // This shows that the two cosine forms agree with each other; the loop below ties cos itself
    // to the model.
    for (size_t r = 0; r < rows; ++r) ASSERT_EQ(bits_of(rooted[r]), bits_of(cos[r])) << "row " << r;
    for (size_t r = 0; r < rows; ++r) {
      const float* y = v.data() + r * dim;
      std::vector<float> row(y, y + dim);
      // The special cases are chosen exactly as the row kernel is expected to choose them: dim 8
      // and 16 by hsum8, the rest by the sixteen-lane scheme.
      const float want_l2 = dim == 8    ? model_l2_d8(q.data(), y)
                            : dim == 16 ? model_l2_d16(q.data(), y)
                                        : model_l2(q, row);
      ASSERT_EQ(bits_of(l2[r]), bits_of(want_l2));
      ASSERT_EQ(bits_of(l2_pair[r]), bits_of(model_l2(q, row))) << "row " << r;
      ASSERT_EQ(bits_of(dot[r]), bits_of(1.0f - model_dot(q, row)));
      const float want_cos =
          (dim == 8 || dim == 16) ? model_cosine_small(q, y, dim, qn) : model_cosine_generic(q, y, dim, qn);
      ASSERT_EQ(bits_of(cos[r]), bits_of(want_cos));
      // The pair form always takes the generic kernel.
      ASSERT_EQ(bits_of(dist::cosine_distance(std::span<const float>(q), std::span<const float>(row))),
                bits_of(model_cosine_generic(q, y, dim, qn)));
    }

    const auto qh = random_vector<f16>(rng, dim, 2.0f);
    const auto vh = random_vector<f16>(rng, dim * rows, 2.0f);
    auto l2h = dist::l2_distances(std::span<const f16>(qh), std::span<const f16>(vh), dim).value();
    auto cosh = dist::cosine_distances(std::span<const f16>(qh), std::span<const f16>(vh), dim).value();
    const auto qd = random_vector<double>(rng, dim, 1.0f);
    const auto vd = random_vector<double>(rng, dim * rows, 1.0f);
    auto cosd = dist::cosine_distances(std::span<const double>(qd), std::span<const double>(vd), dim).value();
    const float qhn = model_norm(qh);
    // The query's norm is narrowed to f32 before it is used, so the whole f64 cosine formula below
    // runs in f32.
    const float qdn = static_cast<float>(model_norm(qd));
    for (size_t r = 0; r < rows; ++r) {
      std::vector<f16> rowh(vh.begin() + r * dim, vh.begin() + (r + 1) * dim);
      std::vector<double> rowd(vd.begin() + r * dim, vd.begin() + (r + 1) * dim);
      ASSERT_EQ(bits_of(l2h[r]), bits_of(model_l2(qh, rowh)));
      // One division by the product of both norms, where the f32 kernels divide twice. The row's
      // norm is the root of its f32 dot product.
      const float want_h = 1.0f - model_dot(qh, rowh) / (std::sqrt(model_dot(rowh, rowh)) * qhn);
      ASSERT_EQ(bits_of(cosh[r]), bits_of(want_h));
      // The row's square sum is rounded to f32 inside model_dot and only then rooted; rooting in
      // double first could change the last bit.
      const float want_d = 1.0f - model_dot(qd, rowd) / (qdn * std::sqrt(model_dot(rowd, rowd)));
      ASSERT_EQ(bits_of(cosd[r]), bits_of(want_d));
    }
  }
}

// Queries measured side by side over the same rows (in runs of rows, each
// run measured by every query in turn) give each query the bits of its own
// row loop: eights of rows, the rows past the last eight, odd dimensions,
// several runs and a partial last run.
TEST_P(EveryPath, QueriesSideBySideHaveTheRowLoopsBits) {
  std::mt19937 rng(7);
  for (size_t dim : {1, 3, 8, 9, 16, 17, 31, 100, 128, 130}) {
    // A run is about 16 KiB of rows: past three runs and a few rows more.
    const size_t run_rows = std::max<size_t>(8, 16384 / (dim * 4) / 8 * 8);
    for (size_t rows :
         {size_t(0), size_t(1), size_t(7), size_t(8), size_t(13), run_rows - 1, run_rows + 1, 3 * run_rows + 5}) {
      SCOPED_TRACE(testing::Message() << "dim = " << dim << ", rows = " << rows);
      const auto v = random_vector<float>(rng, dim * rows + dim / 2, 2.0f);  // a partial row at the end
      std::vector<std::vector<float>> qs, got;
      for (int i = 0; i < 3; ++i) {
        qs.push_back(random_vector<float>(rng, dim, 2.0f));
        // A squared distance cannot be -1, so a write past the last row shows. The output is
        // deliberately one longer than needed, which must be accepted.
        got.emplace_back(rows + 1, -1.0f);  // the one past the rows stays as it is
      }
      // The spans point into qs and got, so they are built after both have stopped growing.
      std::vector<std::span<const float>> queries(qs.begin(), qs.end());
      std::vector<std::span<float>> outs(got.begin(), got.end());
      ASSERT_TRUE(dist::l2_distances_of_queries_into(queries, v, dim, outs).has_value());
      for (size_t i = 0; i < qs.size(); ++i) {
        std::vector<float> want(rows);
        ASSERT_TRUE(dist::l2_distances_into(qs[i], v, dim, want).has_value());
        for (size_t r = 0; r < rows; ++r) {
          ASSERT_EQ(bits_of(got[i][r]), bits_of(want[r])) << "query " << i << ", row " << r;
          const std::vector<float> row(v.begin() + r * dim, v.begin() + (r + 1) * dim);
          const float model = dim == 8    ? model_l2_d8(qs[i].data(), row.data())
                              : dim == 16 ? model_l2_d16(qs[i].data(), row.data())
                                          : model_l2(qs[i], row);
          // Checked against the model as well, so a mistake shared by both row loops would still
          // show.
          ASSERT_EQ(bits_of(got[i][r]), bits_of(model)) << "query " << i << ", row " << r;
        }
        EXPECT_EQ(got[i][rows], -1.0f);
      }
    }
  }
  // The refusals of the one-query loop, and one output per query.
  const std::vector<float> q(4, 1.0f), q3(3, 1.0f), v(8, 0.0f);
  std::vector<float> a(2), b(2), small(1);
  // With dim 4, v holds two rows. mixed has a second query of three values, one has an output too
  // few, and short_out has a second output with room for one row.
  const std::vector<std::span<const float>> two = {q, q}, mixed = {q, q3};
  const std::vector<std::span<float>> outs = {a, b}, one = {a}, short_out = {a, small};
  EXPECT_EQ(dist::l2_distances_of_queries_into(two, v, 4, one).error().message, "one output is needed for each query");
  EXPECT_EQ(dist::l2_distances_of_queries_into(mixed, v, 4, outs).error().message, "query has 3 values, expected 4");
  EXPECT_EQ(dist::l2_distances_of_queries_into(two, v, 4, short_out).error().message, "output holds too few values");
  EXPECT_FALSE(dist::l2_distances_of_queries_into(two, v, 0, outs).has_value());
  // No queries and no outputs is a valid call, not an error.
  EXPECT_TRUE(dist::l2_distances_of_queries_into({}, v, 4, {}).has_value());
}

TEST_P(EveryPath, CodeKernelsMatchTheirModels) {
  std::mt19937 rng(77);
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t n : dimensions()) {
    SCOPED_TRACE(testing::Message() << "n = " << n);
    std::vector<uint8_t> q(n), c(n);
    for (auto& b : q) b = static_cast<uint8_t>(byte(rng));
    for (auto& b : c) b = static_cast<uint8_t>(byte(rng));
    uint32_t l2 = 0;
    // The sums are kept in 64 bits, while l2 fits in 32: 1024 values of at most 255 * 255 come to
    // 66,585,600.
    uint64_t sum_q = 0, sum_c = 0, products = 0;
    for (size_t i = 0; i < n; ++i) {
      // Widened to signed before subtracting, since a byte difference can be negative.
      const int32_t d = int32_t(q[i]) - int32_t(c[i]);
      l2 += uint32_t(d * d);
      sum_q += q[i];
      sum_c += c[i];
      products += uint64_t(q[i]) * c[i];
    }
    ASSERT_EQ(dist::code_l2_distance(q, c), l2);
    const auto sums = dist::code_sums(q, c);
    ASSERT_EQ(sums.query, sum_q);
    ASSERT_EQ(sums.codes, sum_c);
    ASSERT_EQ(sums.products, products);
  }
  // Extreme bytes, and a longer side measured over the shorter's length.
  const std::vector<uint8_t> q = {0, 255, 17}, c = {255, 0, 20, 99};
  EXPECT_EQ(dist::code_l2_distance(q, c), 2u * 255u * 255u + 9u);
  const auto sums = dist::code_sums(q, c);
  EXPECT_EQ(sums.query, 272u);
  EXPECT_EQ(sums.codes, 275u);
  EXPECT_EQ(sums.products, 340u);
  // Product sums past 32 bits over a long run of full bytes.
  const std::vector<uint8_t> full(70000, 255);
  EXPECT_EQ(dist::code_sums(full, full).products, uint64_t(70000) * 255 * 255);
}

TEST_P(EveryPath, ColumnKernelsHaveTheirModelsBits) {
  std::mt19937 rng(31);
  for (size_t dim : {1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 100, 128}) {
    for (size_t rows : {5, 21, 45, 256}) {
      SCOPED_TRACE(testing::Message() << "dim = " << dim << ", rows = " << rows);
      const auto q = random_vector<float>(rng, dim, 1.0f);
      const auto v = random_vector<float>(rng, dim * rows, 3.0f);
      std::vector<float> columns(dim * rows);
      // Transposes the rows: value j of row r moves to j * rows + r, so with 5 rows, value 2 of
      // row 3 lands at 13.
      for (size_t r = 0; r < rows; ++r)
        for (size_t j = 0; j < dim; ++j) columns[j * rows + r] = v[r * dim + j];
      // The row loop is the reference, so the column kernel must also follow its special summation
      // at dim 8 and 16.
      auto want = dist::l2_distances(std::span<const float>(q), std::span<const float>(v), dim).value();
      std::vector<float> got(rows);
      ASSERT_TRUE(dist::l2_distances_of_columns_into(q, columns, dim, got).has_value());
      for (size_t r = 0; r < rows; ++r) ASSERT_EQ(bits_of(got[r]), bits_of(want[r])) << r;
      // Dot products: the products added in element order, from zero.
      ASSERT_TRUE(dist::dot_products_of_columns_into(q, columns, dim, got).has_value());
      for (size_t r = 0; r < rows; ++r) {
        // A single running sum in element order, not the blocked scheme of model_dot, so these
        // bits need not match dot_product.
        float dot = 0.0f;
        for (size_t j = 0; j < dim; ++j) dot += q[j] * v[r * dim + j];
        ASSERT_EQ(bits_of(got[r]), bits_of(dot)) << r;
      }
    }
  }
  std::vector<float> q(4), cols(8), out(1);
  EXPECT_FALSE(dist::l2_distances_of_columns_into(q, cols, 4, out).has_value());  // two rows, room for one
  EXPECT_FALSE(dist::dot_products_of_columns_into(q, cols, 4, out).has_value());
}

// The head kernels add q's first `head` values' terms with each row's, in no
// set order: near the exact sums, and blind to the rest of every row.
TEST_P(EveryPath, HeadKernelsReadOnlyTheFirstValuesOfEachRow) {
  std::mt19937 rng(47);
  const auto& k = vexil_linalg::internal::kernels();
  for (size_t dim : {64, 80, 128, 256}) {
    // A quarter of the row, rounded down to a multiple of 16: dims 64 and 80 both give 16, 128
    // gives 32 and 256 gives 64.
    const size_t head = dim / 4 / 16 * 16;
    for (size_t rows : {5, 21, 45}) {
      SCOPED_TRACE(testing::Message() << "dim = " << dim << ", rows = " << rows);
      const auto q = random_vector<float>(rng, dim, 1.0f);
      auto v = random_vector<float>(rng, dim * rows, 3.0f);
      // Everything past the head is NaN, so one stray value in a sum makes it NaN and fails the
      // comparison.
      for (size_t r = 0; r < rows; ++r) std::fill(v.begin() + r * dim + head, v.begin() + (r + 1) * dim, NAN);
      std::vector<float> l2(rows), dots(rows);
      k.head_l2_f32(q.data(), v.data(), dim, head, rows, l2.data());
      k.head_dots_f32(q.data(), v.data(), dim, head, rows, dots.data());
      for (size_t r = 0; r < rows; ++r) {
        double want_l2 = 0, want_dot = 0, scale = 0;
        for (size_t j = 0; j < head; ++j) {
          const double a = q[j], b = v[r * dim + j];
          want_l2 += (a - b) * (a - b);
          want_dot += a * b;
          // The l2 terms cannot cancel, so their tolerance is relative to the sum itself. Products
          // can cancel to nearly zero, so theirs is relative to the sum of magnitudes.
          scale += std::abs(a * b);
        }
        ASSERT_NEAR(l2[r], want_l2, 1e-5 * want_l2) << r;
        ASSERT_NEAR(dots[r], want_dot, 1e-5 * scale) << r;
      }
    }
  }
}

// Rows past a bound take their least distance; the others are listed in
// order, a NaN among them (it is not past any bound), and nothing else of
// `d` changes: every count around the eight and sixteen lanes of the
// vectors, rows all past, none past and mixed, a bound that some rows equal.
TEST_P(EveryPath, RowsPastABoundTakeTheirLeastAndTheOthersAreListed) {
  std::mt19937 rng(61);
  std::uniform_int_distribution<int> pick(0, 3);
  const auto& k = vexil_linalg::internal::kernels();
  const float bound = 0.5f;
  for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 100, 1024}) {
    for (int mix = 0; mix < 3; ++mix) {
      SCOPED_TRACE(testing::Message() << "n = " << n << ", mix = " << mix);
      std::vector<float> lows(n);
      for (size_t i = 0; i < n; ++i) {
        // 0: all past; 1: none past; 2: mixed, with the bound and NaN among them.
        const int kind = mix == 0 ? 3 : mix == 1 ? 0 : pick(rng);
        lows[i] = kind == 0 ? 0.25f : kind == 1 ? bound : kind == 2 ? std::nanf("") : 0.75f + float(i);
      }
      std::vector<float> d(n), before(n);
      // The values set beforehand are negative and distinct, while the lows are positive or NaN,
      // so an unwanted write to d cannot go unnoticed.
      for (size_t i = 0; i < n; ++i) d[i] = before[i] = -float(i) - 1.0f;
      // A nonzero offset shows that row i is listed as first + i: with n = 7 and none past, the
      // list is 40 to 46.
      const uint32_t first = 40;
      std::vector<uint32_t> within(n, 0xFFFFFFFFu);
      const size_t kept = k.rows_not_past_f32(lows.data(), d.data(), n, bound, first, within.data());
      std::vector<uint32_t> want;
      for (size_t i = 0; i < n; ++i) {
        // The strict comparison settles both edge cases: a low equal to the bound and a NaN are
        // not past it, so they are listed and d keeps its value.
        if (lows[i] > bound) {
          ASSERT_EQ(bits_of(d[i]), bits_of(lows[i])) << i;
        } else {
          ASSERT_EQ(bits_of(d[i]), bits_of(before[i])) << i;
          want.push_back(first + uint32_t(i));
        }
      }
      // Asserted before the list is read, since kept is used as an iterator offset just below.
      ASSERT_EQ(kept, want.size());
      EXPECT_EQ(std::vector<uint32_t>(within.begin(), within.begin() + long(kept)), want);
    }
  }
}

// The least distances of the bounds have the bits of their steps taken one
// by one, on every path and at every count around the vectors' widths; a
// cosine root of zero, below zero, infinite or NaN bounds nothing.
TEST_P(EveryPath, LeastDistancesHaveTheBitsOfTheirSteps) {
  std::mt19937 rng(67);
  std::uniform_real_distribution<float> any(-4.0f, 4.0f), positive(0.01f, 8.0f);
  std::uniform_int_distribution<int> pick(0, 9);
  const auto& k = vexil_linalg::internal::kernels();
  const float inf = std::numeric_limits<float>::infinity();
  // room is 1056 * 2^-24, about 6.3e-5, and is exact in f32.
  const float q_norm = 1.3f, q_tail = 0.7f, room = float(8 * (128 + 4)) * 0x1p-24f;
  for (size_t n : {1, 7, 8, 15, 16, 17, 33, 100}) {
    SCOPED_TRACE(testing::Message() << "n = " << n);
    std::vector<float> heads(n), roots(n), tails(n);
    for (size_t i = 0; i < n; ++i) {
      heads[i] = any(rng);
      tails[i] = positive(rng);
      const int odd = pick(rng);
      // About four roots in ten are one of the unusable kinds, mixed among good ones so that they
      // share vectors with them.
      roots[i] = odd == 0 ? 0.0f : odd == 1 ? -1.0f : odd == 2 ? inf : odd == 3 ? std::nanf("") : positive(rng);
    }
    std::vector<float> cosine(n), l2(n);
    k.cosine_least_f32(heads.data(), roots.data(), tails.data(), n, q_norm, q_tail, room, cosine.data());
    k.l2_least_f32(heads.data(), tails.data(), n, q_tail, room, l2.data());
    for (size_t i = 0; i < n; ++i) {
      const float root = roots[i];
      // Written as a negated range test so that a NaN root, which fails both comparisons, takes
      // this branch. The result is checked for being NaN, not for a particular bit pattern.
      if (!(root > 0.0f && root < inf)) {
        EXPECT_TRUE(std::isnan(cosine[i])) << i;
      } else {
        // The grouping is part of the contract: room multiplies the finished product q_norm *
        // root, and the result is divided by q_norm first and by root second.
        const float most = heads[i] + q_tail * tails[i] + room * (q_norm * root);
        EXPECT_EQ(bits_of(cosine[i]), bits_of(1.0f - (most / q_norm) / root)) << i;
      }
      const float apart = q_tail - tails[i], sum = q_tail + tails[i];
      EXPECT_EQ(bits_of(l2[i]), bits_of((heads[i] + apart * apart) * (1.0f - room) - room * (sum * sum))) << i;
    }
  }
}

TEST_P(EveryPath, HammingCountsEveryBit) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t n : {1, 2, 63, 64, 65, 127, 128, 129, 200, 1000}) {
    std::vector<uint8_t> x(n), y(n);
    for (auto& b : x) b = static_cast<uint8_t>(byte(rng));
    for (auto& b : y) b = static_cast<uint8_t>(byte(rng));
    // The kernel returns the count as f32, which is exact here: the largest case is 8000 bits.
    EXPECT_EQ(dist::hamming_distance(x, y), static_cast<float>(model_hamming(x, y))) << n;
    std::vector<uint8_t> complement(n);
    for (size_t i = 0; i < n; ++i) complement[i] = static_cast<uint8_t>(~x[i]);
    EXPECT_EQ(dist::hamming_distance(x, complement), 8.0f * n);
    EXPECT_EQ(dist::hamming_distance(x, x), 0.0f);
  }
}

TEST_P(EveryPath, SpecialValuesPropagate) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> x(40, 1.0f), y(40, 1.0f);
  // Of 40 values, index 37 is in the scalar tail of the sixteen-lane l2 scheme and in the last
  // group of eight of the dot product, so neither special value sits in a first block.
  x[37] = std::nanf("");
  EXPECT_TRUE(std::isnan(dist::l2_distance(std::span<const float>(x), std::span<const float>(y))));
  x[37] = inf;
  EXPECT_EQ(dist::dot_product(std::span<const float>(x), std::span<const float>(y)), inf);
  // f16 infinities and subnormals widen exactly.
  std::vector<f16> h = {f16::from_bits(0x7C00), f16::from_bits(0x0001)};
  std::vector<f16> one = {f16(1.0f), f16(0.0f)};
  EXPECT_EQ(dist::dot_product(std::span<const f16>(h), std::span<const f16>(one)), inf);
  std::vector<f16> sub = {f16::from_bits(0x0001)};
  std::vector<f16> unit = {f16(1.0f)};
  EXPECT_EQ(dist::dot_product(std::span<const f16>(sub), std::span<const f16>(unit)), std::ldexp(1.0f, -24));
  // An f64 distance beyond the f32 range becomes +inf after the final rounding.
  std::vector<double> a = {1e30, 0}, b = {-1e30, 0};
  EXPECT_EQ(dist::l2_distance(std::span<const double>(a), std::span<const double>(b)), inf);
}

// GoogleTest uses these names as test suffixes, so they must be unique and made of letters, digits
// and underscores. A level the processor lacks still appears, as skipped.
INSTANTIATE_TEST_SUITE_P(Simd, EveryPath, testing::Values(SimdLevel::Portable, SimdLevel::Avx2, SimdLevel::Avx512),
                         [](const auto& info) { return std::string(vexil_linalg::simd_level_name(info.param)); });

}  // namespace
