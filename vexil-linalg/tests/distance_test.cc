/*
 * Checks the distance kernels on plain spans, the parsing and naming of distance types, the
 * forcing of an instruction set, and the scan that skips rows which cannot enter a top-k. Expected
 * values are small enough to work out by hand, and refusals are checked by their exact message.
 * The row kernels cut a flat run of values into rows, either all at once or one by one through a
 * row sequence. The forced level is shared by the whole process, so the test that changes it also
 * puts it back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "pv/base/debug.h"
#include "vexil_linalg/distance/distance_type.h"
#include "vexil_linalg/distance/kernels.h"
#include "vexil_linalg/simd.h"

namespace {

namespace dist = vexil_linalg::distance;
using dist::DistanceType;
using vexil_linalg::ErrorKind;

// A view of the whole vector without a copy; the vector must outlive every use of the span.
template <class T>
std::span<const T> s(const std::vector<T>& v) {
  return {v.data(), v.size()};
}

TEST(DistanceType, ParsesNamesCaseInsensitively) {
  struct Case {
    const char* text;
    std::optional<DistanceType> want;
  };
  // Case is ignored but nothing else is: a space before or after the name, an empty text or a near
  // miss is refused. A case without a wanted type expects that refusal.
  const Case cases[] = {
      {"L2", DistanceType::L2},
      {"l2", DistanceType::L2},
      {"Euclidean", DistanceType::L2},
      {"EUCLIDEAN", DistanceType::L2},
      {"cosine", DistanceType::Cosine},
      {"Dot", DistanceType::Dot},
      {"Hamming", DistanceType::Hamming},
      {" l2", std::nullopt},
      {"", std::nullopt},
      {"COSINUS", std::nullopt},
      {"l2 ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = dist::parse_distance_type(c.text);
    if (c.want) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidArgument);
      // The message quotes the text as it was given, with its case and spaces kept.
      EXPECT_EQ(r.error().message, std::string("Metric type '") + c.text + "' is not supported");
    }
  }
  EXPECT_EQ(dist::parse_distance_type("COSINUS").error().display(),
            "Invalid argument error: Metric type 'COSINUS' is not supported");
}

TEST(DistanceType, NamesAndSelectors) {
  EXPECT_EQ(fmt::format("{}", DistanceType::Dot), "dot");
  EXPECT_EQ(pv::debug_string(DistanceType::Dot), "Dot");
  EXPECT_EQ(pv::debug_string(std::optional<DistanceType>(DistanceType::L2)), "Some(L2)");
  EXPECT_EQ(dist::distance_type_from_display_name("dot"), DistanceType::Dot);
  // Unlike parsing, this lookup takes only the exact display name: neither another case nor the
  // alias "euclidean" is accepted.
  EXPECT_FALSE(dist::distance_type_from_display_name("Dot").has_value());
  EXPECT_FALSE(dist::distance_type_from_display_name("euclidean").has_value());

  const std::vector<float> x = {1, 2}, y = {4, 6};
  EXPECT_EQ(dist::pair_function(DistanceType::L2).value()(x, y), 25.0f);
  EXPECT_EQ(dist::pair_function(DistanceType::Dot).value()(x, y), 1.0f - 16.0f);
  EXPECT_EQ(dist::pair_function(DistanceType::Cosine).value()(x, y), dist::cosine_distance(x, y));
  // Hamming has no pair function here, and asking for one returns an error the caller must check
  // before calling.
  auto h = dist::pair_function(DistanceType::Hamming);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().kind, ErrorKind::NotYetImplemented);
  EXPECT_EQ(h.error().message, "not yet implemented");
}

TEST(Distances, WorkedValues) {
  const std::vector<float> a12 = {1, 2}, b46 = {4, 6}, e1 = {1, 0}, two = {2, 0}, three = {3, 0};
  EXPECT_EQ(dist::l2::l2_distance(s(a12), s(b46)), 25.0f);
  EXPECT_EQ(dist::dot::dot_distance(s(e1), s(e1)), 0.0f);
  // One minus the product: 1 - 2 * 3 = -5. The vectors are not normalized first.
  EXPECT_EQ(dist::dot::dot_distance(s(two), s(three)), -5.0f);
  // Lengths of none, 8 + 2, 64, 64 + 8 and 64 + 8 + 3 values, so whole blocks and leftovers of
  // different sizes are summed. Sums of ones are exact, so a value dropped or counted twice shows
  // at once.
  for (size_t n : {0, 10, 64, 72, 75}) {
    const std::vector<float> ones(n, 1.0f);
    EXPECT_EQ(dist::dot::dot_product(s(ones), s(ones)), static_cast<float>(n)) << n;
  }
  // A 64-bit dot product of 1 + 2^-40 rounds to 1 before the subtraction.
  const std::vector<double> a = {1.0, std::ldexp(1.0, -20)}, b = {1.0, std::ldexp(1.0, -20)};
  // The product is 1 + 2^-40, which a 32-bit float cannot tell from 1, so the distance is exactly
  // 0. Subtracting in 64 bits first would leave -2^-40.
  EXPECT_EQ(dist::dot_distance(s(a), s(b)), 0.0f);

  const std::vector<float> u = {0.6f, 0.8f}, neg = {-0.6f, -0.8f}, orth = {0.8f, -0.6f};
  // The distance runs from 0 for the same direction through 1 for a right angle to 2 for the
  // opposite one. The tolerance is needed because 0.6 and 0.8 are not exact in binary.
  EXPECT_NEAR(dist::cosine_distance(u, u), 0.0f, 1e-6);
  EXPECT_NEAR(dist::cosine_distance(u, neg), 2.0f, 1e-6);
  EXPECT_NEAR(dist::cosine_distance(u, orth), 1.0f, 1e-6);
  const std::vector<float> z2 = {0, 0};
  EXPECT_TRUE(std::isnan(dist::cosine_distance(z2, u)));
}

TEST(Distances, RowsAndTheirErrors) {
  const std::vector<float> q(8, 1.0f);
  std::vector<float> v(20, 0.0f);
  auto d = dist::l2_distances(s(q), s(v), 8).value();
  EXPECT_EQ(d, (std::vector<float>{8.0f, 8.0f}));  // the last 4 values are ignored

  auto zero = dist::l2_distances(s(q), s(v), 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message, "chunk size must be non-zero");
  // The query must be exactly one row long; a longer one is refused, not cut.
  EXPECT_EQ(dist::dot_distances(s(q), s(v), 4).error().message, "query has 8 values, expected 4");
  // Having no rows is not an error and gives an empty result.
  EXPECT_TRUE(dist::cosine_distances(s(q), std::span<const float>(), 8).value().empty());

  // Cosine: a zero query gives NaN everywhere, a zero candidate only at its place.
  const std::vector<float> zq(3, 0.0f), cands = {1, 2, 3, 0, 0, 0};
  const auto from_zero = dist::cosine_distances(s(zq), s(cands), 3).value();
  for (float x : from_zero) EXPECT_TRUE(std::isnan(x));
  const std::vector<float> q123 = {1, 2, 3};
  auto c = dist::cosine_distances(s(q123), s(cands), 3).value();
  EXPECT_NEAR(c[0], 0.0f, 1e-6);
  EXPECT_TRUE(std::isnan(c[1]));
  // The same through kept roots, and their refusals.
  std::vector<float> roots(2), rooted(2);
  ASSERT_TRUE(dist::cosine_roots_into(s(cands), 3, roots).has_value());
  EXPECT_EQ(roots[1], 0.0f);
  // The caller supplies the query's norm and one root for each row, and the result must equal the
  // direct call exactly. The zero row's root of 0 still leads to NaN.
  ASSERT_TRUE(
      dist::cosine_distances_with_roots_into(s(q123), dist::l2_norm(s(q123)), s(cands), roots, 3, rooted).has_value());
  EXPECT_EQ(rooted[0], c[0]);
  EXPECT_TRUE(std::isnan(rooted[1]));
  EXPECT_EQ(dist::cosine_roots_into(s(cands), 0, roots).error().message, "chunk size must be non-zero");
  // Six values in rows of three make two rows, so room for one result is too little. The next call
  // is refused in the same way for having one root.
  EXPECT_EQ(dist::cosine_roots_into(s(cands), 3, std::span<float>(roots).first(1)).error().message,
            "output holds too few values");
  EXPECT_EQ(
      dist::cosine_distances_with_roots_into(s(q123), 1.0f, s(cands), std::span<const float>(roots).first(1), 3, rooted)
          .error()
          .message,
      "too few roots for the rows");
  EXPECT_EQ(dist::cosine_distances_with_roots_into(s(q), 1.0f, s(cands), roots, 3, rooted).error().message,
            "query has 8 values, expected 3");

  // Hamming cuts by the query length.
  const std::vector<uint8_t> hq = {0xFF, 0x00}, hv = {0xFF, 0x00, 0x00, 0xFF, 0x0F};
  // The query is two bytes long, so the five bytes make two rows and the last byte is ignored. The
  // second row differs in all 16 bits.
  EXPECT_EQ(dist::hamming_distances(hq, hv).value(), (std::vector<float>{0.0f, 16.0f}));
  // An empty query would mean rows of length zero, so it gets the same refusal as a zero
  // dimension.
  EXPECT_EQ(dist::hamming_distances(std::span<const uint8_t>(), hv).error().message, "chunk size must be non-zero");
}

TEST(Distances, RowSequencesSkipAndHint) {
  const std::vector<float> q = {1, 0, 0, 0};
  const std::vector<float> v = {1, 0, 0, 0, 0, 1, 0, 0, 9, 9};  // two full rows and two extra values
  auto seq = dist::dot::dot_distance_iter<float>(q, v, 4).value();
  // The hint is the exact number of rows left: it counts full rows only and falls by one with each
  // next.
  EXPECT_EQ(seq.size_hint(), 2u);
  EXPECT_EQ(seq.next(), 0.0f);
  EXPECT_EQ(seq.size_hint(), 1u);
  EXPECT_EQ(seq.next(), 1.0f);
  EXPECT_EQ(seq.next(), std::nullopt);

  auto skip = dist::dot_distance_iter<float>(q, v, 4).value();
  // The return value is how many steps could not be made: of three asked, two rows were there, so
  // one is left over and the sequence is at its end.
  EXPECT_EQ(skip.advance_by(3), 1u);
  EXPECT_EQ(skip.next(), std::nullopt);

  auto nth = dist::l2::l2_distance_iter<float>(q, v, 4).value();
  // Counting starts at 0, so this skips the first row and measures the second: 1 + 1 = 2.
  EXPECT_EQ(nth.nth(1), 2.0f);
  EXPECT_FALSE(dist::l2_distance_iter<float>(q, v, 0).has_value());

  const std::vector<pv::f16> hq = {pv::f16(1.0f), pv::f16(2.0f)};
  const std::vector<pv::f16> hv = {pv::f16(1.0f), pv::f16(2.0f), pv::f16(0.0f), pv::f16(0.0f)};
  auto h = dist::l2_distance_iter<pv::f16>(hq, hv, 2).value();
  EXPECT_EQ(h.next(), 0.0f);
  EXPECT_EQ(h.next(), 5.0f);

  // 64-bit values: ten values in runs of three give three distances, the
  // tenth value belongs to no run.
  const std::vector<double> dq = {1, 2, 3};
  const std::vector<double> dv = {1, 2, 3, 0, 0, 0, 2, 2, 2.5, 7};
  auto d = dist::l2_distance_iter<double>(dq, dv, 3).value();
  EXPECT_EQ(d.size_hint(), 3u);
  // The free function steps the same sequence as next would. The rows give 0, then 1 + 4 + 9 = 14,
  // then 1 + 0 + 0.25 = 1.25, and after that nothing.
  EXPECT_EQ(dist::l2_f64_iter_next(d), 0.0f);
  EXPECT_EQ(dist::l2_f64_iter_next(d), 14.0f);
  EXPECT_EQ(dist::l2_f64_iter_next(d), 1.25f);
  EXPECT_EQ(dist::l2_f64_iter_next(d), std::nullopt);
}

}  // namespace

namespace {

TEST(Simd, NamesAndForcing) {
  using vexil_linalg::SimdLevel;
  for (SimdLevel l : {SimdLevel::Portable, SimdLevel::Avx2, SimdLevel::Avx512}) {
    EXPECT_EQ(vexil_linalg::parse_simd_level(vexil_linalg::simd_level_name(l)), l);
  }
  EXPECT_FALSE(vexil_linalg::parse_simd_level("sse9").has_value());
  EXPECT_EQ(vexil_linalg::force_simd_level(SimdLevel::Portable), SimdLevel::Portable);
  EXPECT_EQ(vexil_linalg::active_simd_level(), SimdLevel::Portable);
  // A level above the processor's is lowered to what it has.
  EXPECT_EQ(vexil_linalg::force_simd_level(SimdLevel::Avx512), vexil_linalg::detected_simd_level());
  // Without this the tests that follow in the same process would run at the level forced last.
  vexil_linalg::force_simd_level(std::nullopt);
}

}  // namespace

// The scan a top-k selection passes rows over with: it stops at the first
// distance that is not greater than the bound, whichever of the sixteen of a
// block it is, at NaNs, and at the end; a NaN bound passes nothing over.
TEST(Distances, FirstNotAboveStopsAtTheFirstRowThatMayEnter) {
  const float nan = std::nanf("");
  struct Case {
    std::vector<float> d;
    size_t from;
    float bound;
    size_t want;
  };
  // Nine is greater than each bound used below except NaN, so only the value planted by with can
  // stop the scan.
  auto above = [](size_t n) { return std::vector<float>(n, 9.0f); };
  auto with = [](std::vector<float> d, size_t at, float v) {
    d[at] = v;
    return d;
  };
  // The test for stopping is "not greater than", which differs from "less or equal" at NaNs.
  // Blocks are counted from the starting index: from 0, 40 values are two blocks and a tail of 8,
  // so 37 lies in the tail; from 1, 33 values are exactly two blocks, and 32 is the last place of
  // the second. The result is an index into the whole list, not an offset from the start, and
  // equals its size when nothing stops the scan.
  const Case cases[] = {
      {{}, 0, 1.0f, 0},
      {above(40), 0, 1.0f, 40},                   // all above: the end
      {above(40), 40, 1.0f, 40},                  // starting at the end
      {with(above(40), 0, 1.0f), 0, 1.0f, 0},     // equal to the bound
      {with(above(40), 17, 0.5f), 0, 1.0f, 17},   // inside the second block
      {with(above(40), 17, 0.5f), 18, 1.0f, 40},  // past it
      {with(above(40), 15, nan), 3, 1.0f, 15},    // NaN may enter
      {with(above(40), 37, -1.0f), 0, 1.0f, 37},  // in the tail past the blocks
      {with(above(40), 31, 0.0f), 0, -0.0f, 31},  // +0 is not greater than -0
      {above(40), 5, nan, 5},                     // a NaN bound passes nothing over
      {with(above(33), 32, 1.0f), 1, 2.0f, 32},   // a block started off the sixteens
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vexil_linalg::distance::first_not_above(c.d, c.from, c.bound), c.want)
        << "n " << c.d.size() << " from " << c.from << " bound " << c.bound;
  }
}
