// What a search plan keeps per version (the vector index's entries and the
// fragments they leave uncovered) is that version's only: handles on an
// older version, on a newer one with appended rows and on one whose index
// gained a delta each plan and find their own rows, like exact search.
#include <fmt/format.h>

#include "vector_index_fixture.h"
#include "vexil/index/vector/build.h"
#include "vexil/index/vector/ivf/ivf.h"

namespace vexil::index::vector::testing {
namespace {

using vexil::dataset::write::WriteMode;
namespace vp = ::vexil::index;

constexpr int32_t kDim = 8;
constexpr size_t kFirst = 600;
constexpr size_t kMore = 100;

struct Search {
  std::optional<uint32_t> refine;
  std::string filter;
  DistanceType metric = DistanceType::L2;
  size_t k = 10;
};

struct Found {
  std::string plan;
  std::vector<int64_t> ids;
  std::vector<float> distances;
};

class ScanPlanVersionTest : public VectorDatasetTest {
 protected:
  void SetUp() override {
    VectorDatasetTest::SetUp();
    install_vector_index_builder();
    values_ = clustered(kFirst + kMore, kDim, 4, 5);
  }

  // The 10 nearest rows to row `row` with every partition probed.
  Found search(const vexil::dataset::Dataset& ds, size_t row, const Search& how) {
    Found out;
    auto s = vexil::dataset::scanner::scan(ds);
    EXPECT_TRUE(s.project_str_columns({"id"}).has_value());
    auto key = col::Float32Array::from_values(
        std::vector<float>(values_.begin() + row * kDim, values_.begin() + (row + 1) * kDim));
    EXPECT_TRUE(s.set_nearest("vec", key, how.k).has_value());
    EXPECT_TRUE(s.distance_metric(ivf::to_linalg_distance(how.metric)).has_value());
    EXPECT_TRUE(s.nprobes(4).has_value());
    if (how.refine) EXPECT_TRUE(s.refine(*how.refine).has_value());
    if (!how.filter.empty()) {
      s.set_sql_filter(how.filter);
      s.prefilter(true);
    }
    auto plan = block_on(s.explain_plan(false));
    EXPECT_TRUE(plan.has_value()) << plan.error().display();
    out.plan = plan.value_or("");
    auto batches = block_on(s.try_into_batches());
    EXPECT_TRUE(batches.has_value()) << batches.error().display();
    for (const auto& b : batches.value_or(std::vector<col::RecordBatch>{})) {
      auto id = std::dynamic_pointer_cast<const col::Int64Array>(b.column_by_name("id"));
      for (int64_t i = 0; id && i < b.num_rows(); ++i) out.ids.push_back(id->value(i));
      auto d = std::dynamic_pointer_cast<const col::Float32Array>(b.column_by_name("_distance"));
      for (int64_t i = 0; d && i < b.num_rows(); ++i) out.distances.push_back(d->value(i));
    }
    return out;
  }

  std::vector<int64_t> exact(size_t row, size_t rows, bool even_only = false, DistanceType metric = DistanceType::L2,
                             size_t k = 10) const {
    std::set<int64_t> live;
    for (size_t i = 0; i < rows; ++i)
      if (!even_only || i % 2 == 0) live.insert(int64_t(i));
    return brute_force(values_, kDim, &values_[row * kDim], k, metric, &live);
  }

  std::vector<float> values_;
};

TEST_F(ScanPlanVersionTest, EachVersionPlansWithItsOwnIndexEntries) {
  std::vector<float> first(values_.begin(), values_.begin() + kFirst * kDim);
  auto v1 = write(f32_rows(0, first, kDim), WriteMode::Create, 200);
  ASSERT_TRUE(block_on(
      vp::create_index(v1, {"vec"}, IndexType::Vector, "v", vp::vector::ivf_flat_params(4, DistanceType::L2), false)));
  // The index covers every row of this version: no merge of other rows.
  for (size_t row : {7, 420}) {
    SCOPED_TRACE(row);
    auto found = search(v1, row, {});
    EXPECT_EQ(found.plan.find("UnionExec"), std::string::npos) << found.plan;
    EXPECT_EQ(found.ids, exact(row, kFirst));
  }

  // Rows appended after the build: the next version searches them exactly
  // beside the index, while the first version's handles still do not.
  std::vector<float> more(values_.begin() + kFirst * kDim, values_.end());
  auto v2 = write(f32_rows(int64_t(kFirst), more, kDim), WriteMode::Append, 200);
  auto old = block_on(v2.checkout_version(v1.version()));
  ASSERT_TRUE(old.has_value()) << old.error().display();
  for (size_t row : {7, 650}) {
    SCOPED_TRACE(row);
    auto now = search(v2, row, {});
    EXPECT_NE(now.plan.find("UnionExec"), std::string::npos) << now.plan;
    EXPECT_EQ(now.ids, exact(row, kFirst + kMore));
    for (const auto* before : {&v1, &old.value()}) {
      auto then = search(*before, row, {});
      EXPECT_EQ(then.plan.find("UnionExec"), std::string::npos) << then.plan;
      EXPECT_EQ(then.ids, exact(row, kFirst));
    }
  }

  // A delta of the index for the appended rows: both entries searched, no
  // merge, and re-ranking and a prefilter give exact search's rows too.
  auto v3 = v2;
  vp::OptimizeOptions options;
  options.num_indices_to_merge = 0;
  auto optimized = block_on(vp::optimize_indices(v3, options));
  ASSERT_TRUE(optimized.has_value()) << optimized.error().display();
  ASSERT_EQ(block_on(vp::load_indices_by_name(v3, "v")).value().size(), 2u);
  const std::vector<std::pair<std::string, Search>> cases = {
      {"plain", {}}, {"refined", {2, ""}}, {"prefiltered", {std::nullopt, "id % 2 = 0"}}};
  for (size_t row : {7, 650}) {
    for (const auto& [name, how] : cases) {
      SCOPED_TRACE(name + " row " + std::to_string(row));
      auto found = search(v3, row, how);
      EXPECT_NE(found.plan.find("deltas=2"), std::string::npos) << found.plan;
      EXPECT_EQ(found.plan.find("UnionExec"), std::string::npos) << found.plan;
      EXPECT_EQ(found.ids, exact(row, kFirst + kMore, !how.filter.empty()));
    }
  }
  // The version before the delta still merges its uncovered rows.
  auto merged = search(v2, 650, {});
  EXPECT_NE(merged.plan.find("UnionExec"), std::string::npos) << merged.plan;
  EXPECT_EQ(merged.ids, exact(650, kFirst + kMore));
}

// A version without the index plans the exact search, and keeps doing so
// once a later version has the index, which plans through it.
TEST_F(ScanPlanVersionTest, AVersionWithoutTheIndexKeepsTheExactSearch) {
  std::vector<float> first(values_.begin(), values_.begin() + kFirst * kDim);
  auto v1 = write(f32_rows(0, first, kDim), WriteMode::Create, 200);
  auto plain = search(v1, 33, {});
  EXPECT_EQ(plain.plan.find("ANNSubIndex"), std::string::npos) << plain.plan;
  EXPECT_EQ(plain.ids, exact(33, kFirst));
  auto v2 = v1;
  ASSERT_TRUE(block_on(
      vp::create_index(v2, {"vec"}, IndexType::Vector, "v", vp::vector::ivf_flat_params(4, DistanceType::L2), false)));
  auto indexed = search(v2, 33, {});
  EXPECT_NE(indexed.plan.find("ANNSubIndex"), std::string::npos) << indexed.plan;
  EXPECT_EQ(indexed.ids, exact(33, kFirst));
  auto again = search(v1, 33, {});
  EXPECT_EQ(again.plan.find("ANNSubIndex"), std::string::npos) << again.plan;
}

// Searches of one version share what the version keeps for them (the
// distance node's output, the filter on its distances), never what a query
// brings: each, in turn on one handle, finds the rows of its own metric,
// key, k and filter, before and after the version has the index.
TEST_F(ScanPlanVersionTest, SearchesOfOneVersionEachFindTheirOwnRows) {
  std::vector<float> first(values_.begin(), values_.begin() + kFirst * kDim);
  auto v1 = write(f32_rows(0, first, kDim), WriteMode::Create, 200);
  struct Case {
    size_t row;
    Search how;
  };
  const std::vector<Case> exact_cases = {
      {7, {std::nullopt, "", DistanceType::L2, 10}},
      {33, {std::nullopt, "id % 2 = 0", DistanceType::Cosine, 5}},
      {420, {std::nullopt, "", DistanceType::Dot, 12}},
      {33, {std::nullopt, "", DistanceType::Cosine, 10}},
      {7, {std::nullopt, "id % 2 = 0", DistanceType::L2, 3}},
  };
  auto check = [&](const vexil::dataset::Dataset& ds, const std::vector<Case>& cases, bool indexed) {
    for (int pass = 0; pass < 2; ++pass)
      for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("pass {} row {} metric {} k {} filter '{}'", pass, c.row,
                                 vexil_linalg::distance::display_name(ivf::to_linalg_distance(c.how.metric)), c.how.k, c.how.filter));
        auto found = search(ds, c.row, c.how);
        EXPECT_NE(found.plan.find(fmt::format("KNNVectorDistance: metric={}",
                                              vexil_linalg::distance::display_name(ivf::to_linalg_distance(c.how.metric)))),
                  std::string::npos)
            << found.plan;
        EXPECT_EQ(found.plan.find("ANNSubIndex") != std::string::npos, indexed) << found.plan;
        EXPECT_EQ(found.ids, exact(c.row, kFirst, !c.how.filter.empty(), c.how.metric, c.how.k));
        // Each row's own distance, by the query's metric.
        ASSERT_EQ(found.distances.size(), found.ids.size());
        for (size_t i = 0; i < found.ids.size(); ++i) {
          float want = distance_of(c.how.metric, &values_[size_t(found.ids[i]) * kDim], &values_[c.row * kDim], kDim);
          // The dot distance is 1 - a.b (the fixture ranks by -a.b).
          if (c.how.metric == DistanceType::Dot) want += 1;
          EXPECT_NEAR(found.distances[i], want, 1e-3f * std::max(1.0f, std::abs(want))) << "row " << found.ids[i];
        }
      }
  };
  check(v1, exact_cases, false);

  // Re-ranked by the index's metric (L2), so the cases differ in key, k,
  // refine factor and filter.
  auto v2 = v1;
  ASSERT_TRUE(block_on(
      vp::create_index(v2, {"vec"}, IndexType::Vector, "v", vp::vector::ivf_flat_params(4, DistanceType::L2), false)));
  check(v2,
        {{7, {2, "", DistanceType::L2, 10}},
         {650 % kFirst, {3, "id % 2 = 0", DistanceType::L2, 4}},
         {420, {1, "", DistanceType::L2, 12}}},
        true);
}

}  // namespace
}  // namespace vexil::index::vector::testing
