/*
 * Pins down k-means training, nearest-centroid assignment, row gathering and sampling, including
 * the exact text of log lines and errors. A test typically lays its rows end to end in one vector,
 * wraps that in a non-owning view and reads the trained centroids back by element type. Where
 * exact centroids matter, the starting rows are fixed through the options, so the outcome can be
 * worked out by hand. Log checks need the capture object to exist before the training call,
 * because it reports the events recorded during its lifetime.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "pv/tracing/tracing.h"
#include "vexil_linalg/kmeans/kmeans.h"

namespace {

namespace km = vexil_linalg::kmeans;
using km::DistanceType;
using km::FlatValues;
using pv::f16;

// The events of the two k-means targets during one test, as
// "LEVEL target|message", in the order they were recorded. `level` is the
// most verbose level the tracing layer lets through meanwhile.
class LogCapture {
 public:
  // At the default level the progress and convergence lines are captured; passing warn leaves just
  // the warnings.
  explicit LogCapture(pv::tracing::Level level = pv::tracing::Level::info) : capture_(level) {}
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // Events of other targets are dropped, so the exact comparisons of whole line lists do not
    // depend on what else is logged.
    for (const auto& e : capture_->events()) {
      if (e.target != "vexil_linalg::kmeans" && e.target != "vexil_index::vector::kmeans") continue;
      out.push_back(std::string(pv::tracing::level_name(e.level)) + " " + e.target + "|" + e.message);
    }
    return out;
  }
  void clear() { capture_->clear(); }

 private:
  pv::tracing::ScopedCapture capture_;
};

// The result is a view: the vector must outlive it, so a temporary may be passed only if the view
// is used within the same expression.
template <class T>
FlatValues flat(const std::vector<T>& v) {
  return std::span<const T>(v.data(), v.size());
}

// The defaults are one run of at most 50 iterations with L2; fields not set here keep their own
// defaults.
km::KMeansParams params(uint64_t redos = 1, uint32_t iters = 50, DistanceType dt = DistanceType::L2) {
  km::KMeansParams p;
  p.redos = redos;
  p.max_iters = iters;
  p.distance_type = dt;
  return p;
}

TEST(KMeans, WorkedExampleConvergesAtIterationThree) {
  LogCapture logs;
  const std::vector<float> data = {0, 0, 0, 1, 10, 10, 10, 11};
  km::TrainOptions opts;
  // Starting from (0,1) and (10,11), the first loss is 1 + 0 + 1 + 0 = 2 and the means move to
  // (0,0.5) and (10,10.5). The second iteration gives 4 * 0.25 = 1, and the third gives 1 again,
  // so the difference is 0 and training stops there.
  opts.first_initial_rows = {1, 3};
  auto m = km::KMeans::train(flat(data), 2, 2, params(), opts).value();
  EXPECT_EQ(std::get<std::vector<float>>(m.centroids.values), (std::vector<float>{0, 0.5f, 10, 10.5f}));
  EXPECT_EQ(m.dimension, 2u);
  EXPECT_EQ(m.distance_type, DistanceType::L2);
  EXPECT_EQ(
      logs.lines(),
      (std::vector<std::string>{
          "INFO vexil_linalg::kmeans|KMeans training: converged at iteration 3 / 50, redo=1, loss=1, last_loss=1, "
          "loss_diff=0"}));
}

TEST(KMeans, ZeroLossNeverConvergesAndProgressIsLoggedEveryTenIterations) {
  LogCapture logs;
  // n = k: every vector is its own centroid, the loss is 0 in every iteration.
  const std::vector<float> data = {1, 2, 3, 4};
  auto m = km::KMeans::train(flat(data), 2, 2, params(1, 20)).value();
  auto c = std::get<std::vector<float>>(m.centroids.values);
  // The starting rows are not fixed here, so the two centroids can come out in either order; they
  // are put into the order of the data before comparing.
  if (c[0] > c[2]) {
    std::swap(c[0], c[2]);
    std::swap(c[1], c[3]);
  }
  EXPECT_EQ(c, data);
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"INFO vexil_linalg::kmeans|KMeans training: iteration 10 / 20, redo=1",
                                      "INFO vexil_linalg::kmeans|KMeans training: iteration 20 / 20, redo=1"}));
}

TEST(KMeans, RecoversGeneratedClusters) {
  // Four well separated blobs in 16 dimensions, in f32, f64 and f16.
  std::mt19937 rng(17);
  std::normal_distribution<float> noise(0, 0.05f);
  const size_t dim = 16, per = 200, k = 4;
  std::vector<float> data;
  std::vector<int> truth;
  for (size_t c = 0; c < k; ++c) {
    for (size_t i = 0; i < per; ++i) {
      // Blob c has 5 in the four coordinates with j % 4 == c and 0 elsewhere, so two centres
      // differ in eight coordinates and lie 8 * 25 = 200 apart in squared distance, far beyond the
      // noise.
      for (size_t j = 0; j < dim; ++j) data.push_back((j % k == c ? 5.0f : 0.0f) + noise(rng));
      truth.push_back(static_cast<int>(c));
    }
  }
  km::TrainOptions opts;
  opts.seed = 7;
  // Trained ids come in no known order, so this checks the partition and not the labels. A failed
  // ASSERT leaves the lambda alone, and the test goes on.
  auto check = [&](const FlatValues& values, const std::vector<std::optional<uint32_t>>& membership) {
    (void)values;
    // Every true cluster maps to exactly one trained cluster.
    std::vector<int> map(k, -1);
    for (size_t p = 0; p < truth.size(); ++p) {
      ASSERT_TRUE(membership[p].has_value());
      int& m = map[truth[p]];
      // The first row of a true cluster fixes the trained id that all its other rows must share.
      if (m < 0) m = static_cast<int>(*membership[p]);
      ASSERT_EQ(m, static_cast<int>(*membership[p])) << p;
    }
    // Sorted, the ids must be exactly 0 to 3; two true clusters merged into one trained cluster
    // would show as a repeated id.
    std::sort(map.begin(), map.end());
    EXPECT_EQ(map, (std::vector<int>{0, 1, 2, 3}));
  };
  // Six runs, since a random start with two centroids in one blob can settle with two other blobs
  // merged.
  auto m32 = km::KMeans::train(flat(data), dim, k, params(6), opts).value();
  const auto& c32 = std::get<std::vector<float>>(m32.centroids.values);
  check(flat(data), km::compute_partition_ids<float>(c32, data, dim, DistanceType::L2).value());

  std::vector<double> d64(data.begin(), data.end());
  auto m64 = km::KMeans::train(flat(d64), dim, k, params(6), opts).value();
  const auto& c64 = std::get<std::vector<double>>(m64.centroids.values);
  check(flat(d64), km::compute_partition_ids<double>(c64, d64, dim, DistanceType::L2).value());

  // Near 5 the f16 step is 1/256, about 0.004, well below the noise of 0.05, so rounding does not
  // blur the clusters.
  std::vector<f16> d16;
  for (float x : data) d16.push_back(f16(x));
  auto m16 = km::KMeans::train(flat(d16), dim, k, params(6), opts).value();
  const auto& c16 = std::get<std::vector<f16>>(m16.centroids.values);
  check(flat(d16), km::compute_partition_ids<f16>(c16, d16, dim, DistanceType::L2).value());

  // The same seed gives the same model.
  auto again = km::KMeans::train(flat(data), dim, k, params(6), opts).value();
  // Exact equality, not closeness: the seed has to determine every random choice of the training.
  EXPECT_EQ(std::get<std::vector<float>>(again.centroids.values), c32);
}

TEST(KMeans, EmptyClustersAreSplitFromTheLargest) {
  LogCapture logs;
  // Three copies of one vector and one other: with k = 3 and initial rows
  // {0, 1, 3}, cluster 1 (a duplicate of cluster 0) loses every vector to
  // cluster 0, the lower id at equal distance.
  const std::vector<float> data = {1, 1, 1, 1, 1, 1, 5, 5};
  km::TrainOptions opts;
  opts.first_initial_rows = {0, 1, 3};
  // A single iteration, so the split centroids are seen just as they were made, before another
  // assignment could move them.
  auto m = km::KMeans::train(flat(data), 2, 3, params(1, 1), opts).value();
  const auto& c = std::get<std::vector<float>>(m.centroids.values);
  // f is the next f32 after 1. The two halves of the split therefore end up just below and just
  // above 1, distinct but almost equal.
  const float f = 1.0f + std::numeric_limits<float>::epsilon();
  EXPECT_EQ(c[0], 1.0f / f);  // the donor divided by 1 + eps
  EXPECT_EQ(c[2], 1.0f * f);  // the empty cluster takes the donor times 1 + eps
  EXPECT_EQ(c[4], 5.0f);
  // 1 of 3 empty: more than 10%.
  EXPECT_EQ(
      logs.lines(),
      (std::vector<std::string>{
          "WARN vexil_linalg::kmeans|KMeans: more than 10% of clusters are empty: 1 of 3.\nHelp: this could mean your "
          "dataset is too small to have a meaningful index (less than 5000 vectors) or has many duplicate vectors."}));
}

TEST(KMeans, LinesFollowTheTracingLevel) {
  // Only warnings let through: the progress and convergence lines of a run
  // are left out, the empty-cluster warning of another is written.
  LogCapture logs(pv::tracing::Level::warn);
  km::TrainOptions worked;
  worked.first_initial_rows = {1, 3};
  const std::vector<float> apart = {0, 0, 0, 1, 10, 10, 10, 11};
  // This run converges at iteration 3 and would log an info line, so an empty list shows that the
  // level filters it.
  ASSERT_TRUE(km::KMeans::train(flat(apart), 2, 2, params(1, 20), worked).has_value());
  EXPECT_TRUE(logs.lines().empty());

  km::TrainOptions duplicated;
  duplicated.first_initial_rows = {0, 1, 3};
  const std::vector<float> same = {1, 1, 1, 1, 1, 1, 5, 5};
  ASSERT_TRUE(km::KMeans::train(flat(same), 2, 3, params(1, 1), duplicated).has_value());
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 is a starts-with test; the help text after the first sentence is left
  // out of the comparison.
  EXPECT_EQ(lines[0].rfind("WARN vexil_linalg::kmeans|KMeans: more than 10% of clusters are empty: 1 of 3.", 0), 0u);
}

TEST(KMeans, TenPercentEmptyDoesNotWarnAndTiesPickTheLowerDonor) {
  LogCapture logs;
  // Ten clusters: nine distinct vectors, one duplicated initial centroid.
  std::vector<float> data;
  for (int i = 0; i < 9; ++i) data.push_back(static_cast<float>(i * 10));
  data.push_back(0.0f);  // row 9 duplicates row 0
  km::TrainOptions opts;
  // Centroids 0 and 1 both start at 0. Rows 0 and 9 go to the lower id, so cluster 1 is empty: 1
  // of 10 is exactly 10%, not more, and no warning is due.
  opts.first_initial_rows = {0, 9, 1, 2, 3, 4, 5, 6, 7, 8};
  auto m = km::KMeans::train(flat(data), 1, 10, params(1, 1), opts).value();
  EXPECT_TRUE(logs.lines().empty());
  // Cluster 0 holds rows 0 and 9 (count 2), the largest: it donates to cluster 1.
  const auto& c = std::get<std::vector<float>>(m.centroids.values);
  // Zero stays zero under the split factor, so the value identifies the donor; a split of any
  // other cluster would give about 10 or more.
  EXPECT_EQ(c[1], 0.0f);
}

TEST(KMeans, FailuresAndTheirTexts) {
  const std::vector<float> data = {0, 0, 1, 1};
  // data is a view, so the vectors behind the cases are declared before the list and outlive it.
  struct Case {
    FlatValues data;
    uint64_t k;
    km::KMeansParams p;
    std::string message;
  };
  const std::vector<uint8_t> bytes = {1, 2, 3, 4};
  km::KMeansParams pp = params();
  pp.init = km::KMeansInit::KMeansPlusPlus;
  // The second case asks for no runs at all and still fails, so the row count is checked before
  // any run starts. The last case allows no iterations, so no membership is ever computed.
  const std::vector<Case> cases = {
      {flat(data), 3, params(), "KMeans: training does not have sufficient data points: n(2) is smaller than k(3)"},
      {flat(data), 3, params(0), "KMeans: training does not have sufficient data points: n(2) is smaller than k(3)"},
      {flat(bytes), 2, params(), "KMeans: can not train data type UInt8 with distance type: l2"},
      {km::UnsupportedType{"Int32", 4}, 2, params(1, 50, DistanceType::L2),
       "KMeans: can not train data type Int32 with distance type: l2"},
      {flat(data), 2, params(1, 50, DistanceType::Cosine), "KMeans::find_partitions: cosine is not supported"},
      {flat(data), 2, params(1, 50, DistanceType::Hamming), "KMeans::find_partitions: hamming is not supported"},
      {flat(data), 2, pp, "not implemented"},
      {flat(data), 2, params(1, 0), "Last membership should already set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = km::KMeans::train(c.data, 2, c.k, c.p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, vexil_linalg::ErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().message, c.message);
  }
  // No run: the initial best model, an empty f32 array.
  auto none = km::KMeans::train(flat(data), 2, 2, params(0)).value();
  EXPECT_TRUE(std::get<std::vector<float>>(none.centroids.values).empty());
  EXPECT_EQ(none.dimension, 2u);
}

TEST(KMeans, HammingMajorityAndNullCentroids) {
  // Two-byte vectors; cluster members 0b0011, 0b0001 (bit 1 set in half of
  // them: clear), far away 0xF0.
  const std::vector<uint8_t> data = {0x03, 0x00, 0x01, 0x00, 0xF0, 0xFF, 0xF0, 0xFF};
  km::TrainOptions opts;
  opts.first_initial_rows = {0, 2, 3};  // rows 2 and 3 are equal: cluster 2 stays empty
  auto m = km::KMeans::train(flat(data), 2, 3, params(1, 1, DistanceType::Hamming), opts).value();
  const auto& c = std::get<std::vector<uint8_t>>(m.centroids.values);
  // Rows 0 and 1 form cluster 0: bit 0 is set in both and stays, bit 1 in one of two and is
  // cleared, giving 0x01. The empty cluster is not split as it is under L2; its bytes are zero.
  EXPECT_EQ(c, (std::vector<uint8_t>{0x01, 0x00, 0xF0, 0xFF, 0x00, 0x00}));
  // Validity is kept per value, not per centroid: three centroids of two bytes give six flags, and
  // the empty one accounts for the last two.
  EXPECT_EQ(m.centroids.valid, (std::vector<bool>{true, true, true, true, false, false}));
  EXPECT_EQ(m.distance_type, DistanceType::Hamming);
}

TEST(KMeans, ClusterSizeDeviation) {
  using M = std::vector<std::optional<uint32_t>>;
  // The cluster sizes 3 and 1 are compared with the even share 4 / 2 = 2, and the squares 1 + 1
  // are divided by 4.
  EXPECT_FLOAT_EQ(km::cluster_size_deviation(M{0u, 0u, 0u, 1u}, 2), std::sqrt(2.0f / 4.0f));
  // The unassigned row still counts towards the even share: sizes 2 and 1 against 2 give 1 / 4,
  // whose root is 0.5.
  EXPECT_EQ(km::cluster_size_deviation(M{0u, 0u, std::nullopt, 1u}, 2), 0.5f);
  EXPECT_EQ(km::cluster_size_deviation(M{0u, 1u}, 2), 0.0f);
}

TEST(Assignment, NearestCentroidRules) {
  const std::vector<float> centroids = {0, 0, 2, 0, 2, 0};  // centroids 1 and 2 equal
  const std::vector<float> vectors = {2, 0, NAN, 0, -1, 0};
  auto r = km::compute_membership_and_loss<float>(centroids, vectors, 2, DistanceType::L2).value();
  // The first vector is equally near centroids 1 and 2 and gets the lower id; the one with a NaN
  // gets none.
  EXPECT_EQ(r.membership, (std::vector<std::optional<uint32_t>>{1u, std::nullopt, 0u}));
  // The NaN row adds nothing to the loss: 0 for the first vector plus 1 for the last.
  EXPECT_EQ(r.loss, 1.0);
  // Under Dot the largest product wins: the products are 0, 4 and 4, and the tie again goes to the
  // lower id.
  EXPECT_EQ(
      km::compute_partition<float>(centroids, std::span<const float>(vectors.data(), 2), DistanceType::Dot).value(),
      1u);
  EXPECT_EQ(km::compute_partition<float>(centroids, std::span<const float>(vectors.data(), 2), DistanceType::Cosine)
                .error()
                .message,
            "KMeans::compute_partition: distance type cosine is not supported");
  EXPECT_EQ(km::compute_membership_and_loss<float>(centroids, vectors, 2, DistanceType::Cosine).error().message,
            "KMeans::find_partitions: cosine is not supported");
}

TEST(Assignment, FindPartitions) {
  const std::vector<float> c = {0, 0, 10, 10, 5, 5};
  const std::vector<float> q = {1, 1};
  // The squared distances are 2, 162 and 32, so the order is 0, 2, 1. Asking for ten probes of
  // three centroids returns all three instead of failing.
  EXPECT_EQ(km::find_partitions(flat(c), 2, flat(q), 2, DistanceType::L2).value(), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(km::find_partitions(flat(c), 2, flat(q), 10, DistanceType::L2).value(), (std::vector<uint32_t>{0, 2, 1}));
  const std::vector<float> q7(7, 0.0f);
  const std::vector<float> c8(16, 0.0f);
  EXPECT_EQ(km::find_partitions(flat(c8), 8, flat(q7), 1, DistanceType::L2).error().message,
            "Centroids and vectors have different dimensions: 8 != 7");
  const std::vector<double> qd = {1, 1};
  EXPECT_EQ(km::find_partitions(flat(c), 2, flat(qd), 1, DistanceType::L2).error().message,
            "Centroids and vectors have different types: Float32 != Float64");
  EXPECT_EQ(km::find_partitions(flat(c), 2, flat(q), 1, DistanceType::Cosine).error().message,
            "KMeans::find_partitions: cosine is not supported");
  const std::vector<uint8_t> cb = {0x00, 0xFF}, qb = {0xFE};
  // 0xFE differs from 0x00 in seven bits and from 0xFF in one.
  EXPECT_EQ(km::find_partitions(flat(cb), 1, flat(qb), 1, DistanceType::Hamming).value(), (std::vector<uint32_t>{1}));

  // Many centroids at whole distances (ties kept in centroid order), one of
  // them NaN (last): the nearest nprobes are those of a stable sort.
  std::vector<float> line(100);
  // A hundred values over 23 residues repeat each residue at least four times, so many centroids
  // tie and the order among equals is really tested.
  for (size_t i = 0; i < line.size(); ++i) line[i] = float((i * 37) % 23);
  line[41] = std::nanf("");
  const std::vector<float> at = {3.0f};
  std::vector<uint32_t> order(line.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const float da = (line[a] - 3.0f) * (line[a] - 3.0f), db = (line[b] - 3.0f) * (line[b] - 3.0f);
    // A NaN distance sorts after all others, and two NaNs compare as equal. A bare da < db would
    // not be a strict weak ordering with NaN present, which the sort requires.
    return !std::isnan(da) && (std::isnan(db) || da < db);
  });
  // 99 probes stop just short of the NaN centroid, 100 include it as the last entry, and 300 are
  // cut to the number of centroids.
  for (size_t nprobes : {1, 7, 16, 17, 99, 100, 300}) {
    const std::vector<uint32_t> want(order.begin(), order.begin() + std::min(nprobes, order.size()));
    EXPECT_EQ(km::find_partitions(flat(line), 1, flat(at), nprobes, DistanceType::L2).value(), want) << nprobes;
  }

  EXPECT_EQ(km::compute_partitions(flat(c), 2, flat(qd), 2, DistanceType::L2).error().message,
            "Centroids and vectors have different types");
  // Matching type names do not help: a type that is not supported is reported with the same text
  // as a mismatch.
  EXPECT_EQ(
      km::compute_partitions(km::UnsupportedType{"Int32", 4}, 2, km::UnsupportedType{"Int32", 4}, 2, DistanceType::L2)
          .error()
          .message,
      "Centroids and vectors have different types");
  EXPECT_EQ(km::compute_partitions(flat(c), 2, flat(q), 1, DistanceType::L2).error().message,
            "Centroids and vectors have different dimensions");
  EXPECT_EQ(km::compute_partitions(flat(c), 2, flat(q), 2, DistanceType::L2).value(),
            (std::vector<std::optional<uint32_t>>{0u}));
}

TEST(Assignment, GatherRows) {
  const std::vector<int> dummy;
  const std::vector<float> v = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<size_t> rows = {2, 0};
  // Rows come back in the order asked for, not in storage order; an empty request gives an empty
  // result.
  EXPECT_EQ(km::gather_rows<float>(v, 3, rows).value(), (std::vector<float>{6, 7, 8, 0, 1, 2}));
  EXPECT_TRUE(km::gather_rows<float>(v, 3, {}).value().empty());
  // Nine values in rows of three make rows 0 to 2, so 3 is the first index past the end and must
  // be refused.
  const std::vector<size_t> past = {3};
  EXPECT_FALSE(km::gather_rows<float>(v, 3, past).has_value());
}

TEST(TrainEntry, SamplingAndErrors) {
  LogCapture logs;
  std::vector<float> data;
  for (int i = 0; i < 9; ++i) data.push_back(static_cast<float>(i % 3) * 10.0f);
  km::Rng rng(1);
  // 9 rows, k = 2, sample rate 4: 8 rows are drawn.
  auto c = km::train_kmeans(flat(data), 1, 2, 20, 1, rng, DistanceType::L2, 4).value();
  EXPECT_EQ(std::get<std::vector<float>>(c.values).size(), 2u);
  ASSERT_FALSE(logs.lines().empty());
  // The sampling line comes first, and from the index target, which is why the capture lets two
  // targets through.
  EXPECT_EQ(logs.lines()[0], "INFO vexil_index::vector::kmeans|Sample 8 out of 9 to train kmeans of 1 dim, 2 clusters");

  // Without this the sampling line of the first call would still be listed and fail the search
  // below.
  logs.clear();
  auto all = km::train_kmeans(flat(data), 1, 3, 20, 1, rng, DistanceType::L2, 3).value();  // 9 = 3 x 3: no sample
  EXPECT_EQ(std::get<std::vector<float>>(all.values).size(), 3u);
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("Sample"), std::string::npos);

  // More clusters than rows is refused with an error kind of its own, and the text names the row
  // count as the limit for K.
  auto few = km::train_kmeans(flat(data), 1, 10, 20, 1, rng, DistanceType::L2, 4);
  ASSERT_FALSE(few.has_value());
  EXPECT_EQ(few.error().kind, km::TrainKMeansError::Kind::Index);
  EXPECT_EQ(few.error().message, "KMeans: can not train 10 centroids with 9 vectors, choose a smaller K (< 9) instead");

  const std::vector<uint8_t> bytes = {1, 2, 3, 4};
  auto bad = km::train_kmeans(flat(bytes), 1, 2, 20, 1, rng, DistanceType::L2, 4);
  ASSERT_FALSE(bad.has_value());
  // Errors from the training itself come back under the other kind, with "Invalid argument error:
  // " put in front of their text.
  EXPECT_EQ(bad.error().kind, km::TrainKMeansError::Kind::Arrow);
  EXPECT_EQ(bad.error().message,
            "Invalid argument error: KMeans: can not train data type UInt8 with distance type: l2");
}

TEST(Sampling, DistinctAndUniform) {
  km::Rng rng(42);
  // The first pair draws all the positions there are, so the result must be a permutation; the
  // second draws very few of many.
  for (auto [m, k] : {std::pair<size_t, size_t>{10, 10}, {1000, 3}, {50, 20}}) {
    auto s = km::sample_without_replacement(m, k, rng);
    ASSERT_EQ(s.size(), k);
    std::vector<size_t> sorted = s;
    std::sort(sorted.begin(), sorted.end());
    // Duplicates are neighbours after sorting, so std::unique finding nothing to remove means that
    // all positions differ. The last element is then the largest, which makes it the one to hold
    // against m.
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
    EXPECT_LT(sorted.back(), m);
  }
  // Each position is drawn about equally often.
  std::vector<int> hits(10, 0);
  for (int i = 0; i < 5000; ++i) {
    for (size_t p : km::sample_without_replacement(10, 2, rng)) ++hits[p];
  }
  // 5000 draws of 2 out of 10 give an expected 1000 hits per position. The standard deviation is
  // about 28, so 150 leaves roughly five of them.
  for (int h : hits) EXPECT_NEAR(h, 1000, 150);
}

}  // namespace
