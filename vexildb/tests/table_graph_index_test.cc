// Vector queries through a graph-partitioned index (IVF with HNSW
// sub-indexes over scalar-quantized vectors) built by the table: the
// query's candidate-list size reaches the graph search, a size below the
// rows asked for is refused by that search, and a wider list finds more of
// the true neighbours.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "chunk_tables.h"
#include "pv/base/debug.h"
#include "pv/columnar/array.h"
#include "pv/columnar/builder.h"
#include "test_support.h"
#include "vexil/dataset/builder.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil/dataset/scanner/scanner.h"
#include "vexildb/connection.h"
#include "vexildb/table.h"

namespace vexildb {
namespace {

using testing::run;
using testing::TempDir;
namespace col = pv::columnar;

constexpr int kDim = 16;
constexpr int kRows = 3000;
constexpr int kQueries = 20;
constexpr uint64_t kK = 10;

std::vector<std::string> ids_of(const std::vector<col::RecordBatch>& batches) {
  std::vector<std::string> out;
  for (const auto& b : batches) {
    auto id = std::dynamic_pointer_cast<const col::StringArray>(b.column_by_name("id"));
    EXPECT_TRUE(id);
    for (int64_t i = 0; id && i < b.num_rows(); ++i) out.emplace_back(id->value(i));
  }
  return out;
}

// The ids of the k rows nearest to `q` by squared L2.
std::set<std::string> brute_force(const testing::Rows& rows, const std::vector<float>& q, size_t k) {
  std::vector<std::pair<float, size_t>> d;
  for (size_t r = 0; r < rows.vectors.size(); ++r) {
    float s = 0;
    for (int j = 0; j < kDim; ++j) s += (rows.vectors[r][j] - q[j]) * (rows.vectors[r][j] - q[j]);
    d.emplace_back(s, r);
  }
  std::partial_sort(d.begin(), d.begin() + k, d.end());
  std::set<std::string> out;
  for (size_t i = 0; i < k; ++i) out.insert(rows.ids[d[i].second]);
  return out;
}

class GraphIndexQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    rows_ = testing::random_rows("r", kRows, kDim, 17);
    db_ = run(connection::connect(dir_.str()).execute()).value();
    connection::TableCreateOptions o;
    o.name = "graph";
    auto t = run(db_->create_table(std::move(o), testing::chunk_reader(rows_, kDim)));
    ASSERT_TRUE(t.has_value()) << t.error().display();
    table_.emplace(std::move(t).value());
    // A sparse graph, so that a short candidate list misses neighbours.
    index::IvfHnswSq sq;
    sq.num_partitions = 1;
    sq.m = 4;
    sq.ef_construction = 16;
    IndexRequest r;
    r.index = sq;
    r.columns = {"vector"};
    auto built = run((*table_)->create_index(std::move(r)));
    ASSERT_TRUE(built.has_value()) << built.error().display();
    queries_ = testing::random_rows("q", kQueries, kDim, 91).vectors;
  }

  VectorSearchQuery query(const std::vector<float>& q, std::optional<uint64_t> ef) const {
    auto v = VectorSearchQuery::nearest_to(q, kK);
    v.nprobes = 1;
    v.ef = ef;
    return v;
  }

  // Mean share of the true k nearest rows found, over every query.
  double recall(std::optional<uint64_t> ef) const {
    size_t found = 0;
    for (const auto& q : queries_) {
      auto got = run(table_->vector_search(query(q, ef)));
      EXPECT_TRUE(got.has_value()) << got.error().display();
      if (!got) return 0;
      auto ids = ids_of(got.value());
      EXPECT_EQ(ids.size(), kK);
      const auto truth = brute_force(rows_, q, kK);
      for (const auto& id : ids) found += truth.count(id);
    }
    return double(found) / double(kK * queries_.size());
  }

  TempDir dir_;
  testing::Rows rows_;
  std::vector<std::vector<float>> queries_;
  connection::DatabaseRef db_;
  std::optional<Table> table_;
};

TEST_F(GraphIndexQueries, CandidateListSizeReachesTheGraphSearch) {
  auto listed = run((*table_)->list_indices());
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "vector_idx");
  EXPECT_EQ((*listed)[0].index_type, TableIndexType::IvfHnswSq);
  EXPECT_EQ((*listed)[0].columns, (std::vector<std::string>{"vector"}));
  auto stats = run((*table_)->index_stats("vector_idx"));
  ASSERT_TRUE(stats.has_value()) << stats.error().display();
  ASSERT_TRUE(stats->has_value());
  EXPECT_EQ((*stats)->index_type, TableIndexType::IvfHnswSq);
  EXPECT_EQ((*stats)->num_indexed_rows, uint64_t(kRows));
  EXPECT_EQ((*stats)->num_unindexed_rows, 0u);
  EXPECT_EQ((*stats)->distance_type, std::optional(vexil_linalg::distance::DistanceType::L2));

  auto plan = run(table_->explain_plan(query(queries_[0], 40), false));
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  EXPECT_NE(plan->find("ANNSubIndex: name=vector_idx, k=10, deltas=1"), std::string::npos) << *plan;
  EXPECT_NE(plan->find("ANNIvfPartition: uuid="), std::string::npos) << *plan;

  // The list size equal to k is the smallest accepted; a wider one finds
  // more of the true neighbours, and the widest nearly all of them.
  const double narrow = recall(kK);
  const double wide = recall(400);
  EXPECT_LT(narrow, wide);
  EXPECT_GE(wide, 0.9);
  // Without a size the search takes one and a half times k.
  const double fallback = recall(std::nullopt);
  EXPECT_LE(narrow, fallback);
  EXPECT_LE(fallback, wide);
}

TEST_F(GraphIndexQueries, ListSizesBelowTheRowsAskedForAreRefused) {
  struct Case {
    uint64_t ef;
    std::optional<uint32_t> refine_factor;
  };
  // With a refine factor the graph is asked for k times that many rows.
  const Case cases[] = {{kK - 1, std::nullopt}, {1, std::nullopt}, {20, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ef);
    auto q = query(queries_[0], c.ef);
    q.refine_factor = c.refine_factor;
    auto r = run(table_->vector_search(std::move(q)));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().display().find("ef must be greater than or equal to k"), std::string::npos)
        << r.error().display();
  }
  auto accepted = query(queries_[0], 30);
  accepted.refine_factor = 3;
  auto r = run(table_->vector_search(std::move(accepted)));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(ids_of(r.value()).size(), kK);
}

// The scanner's own setter: refused without a vector, dropped when the
// vector is replaced, and shown in the query's debug line in field order.
TEST_F(GraphIndexQueries, ScannerSetterAndDebugLine) {
  auto ds = run(vexil::dataset::builder::DatasetBuilder::from_uri((dir_.path() / "graph.vexil").string()).load());
  ASSERT_TRUE(ds.has_value()) << ds.error().display();
  auto scanner = vexil::dataset::scanner::scan(ds.value());
  auto refused = scanner.ef(5);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("ef requires a nearest query"), std::string::npos)
      << refused.error().display();

  col::Float32Builder b;
  for (float x : queries_[0]) b.append_value(x);
  col::ArrayRef key = b.finish();
  ASSERT_TRUE(scanner.set_nearest("vector", key, kK).has_value());
  ASSERT_TRUE(scanner.ef(kK - 1).has_value());
  auto below = run(scanner.try_into_batches());
  ASSERT_FALSE(below.has_value());
  EXPECT_NE(below.error().display().find("ef must be greater than or equal to k"), std::string::npos)
      << below.error().display();
  // A new query starts without the old one's candidate-list size.
  ASSERT_TRUE(scanner.set_nearest("vector", key, kK).has_value());
  auto replaced = run(scanner.try_into_batches());
  ASSERT_TRUE(replaced.has_value()) << replaced.error().display();
  EXPECT_EQ(ids_of(replaced.value()).size(), kK);
  ASSERT_TRUE(scanner.ef(kK).has_value());
  auto rows = run(scanner.try_into_batches());
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  EXPECT_EQ(ids_of(rows.value()).size(), kK);

  vexil::dataset::scanner::Query q;
  q.column = "vector";
  q.k = 4;
  q.ef = 40;
  EXPECT_EQ(pv::debug_string(q),
            "Query { column: \"vector\", key: None, k: 4, nprobes: 1, ef: Some(40), "
            "refine_factor: None, metric_type: L2, use_index: true }");
}

// Compaction cannot carry the graph index along: the table's optimize
// answers with the engine's refusal and the table stays as it was.
TEST_F(GraphIndexQueries, OptimizeFailsWithTheGraphRefusal) {
  ASSERT_TRUE(run(table_->delete_rows("id < 'r2'")).has_value());  // more than a tenth of the rows
  const uint64_t live = run(table_->count_rows()).value();
  ASSERT_LT(live, uint64_t(kRows) * 9 / 10);
  auto refused = run((*table_)->optimize(table::optimize::All{}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Vexil);
  ASSERT_NE(refused.error().source(), nullptr);
  const auto* engine = refused.error().source()->downcast<vexil_core::Error>();
  ASSERT_NE(engine, nullptr) << refused.error().display();
  EXPECT_EQ(engine->kind(), vexil_core::ErrorKind::Index);
  EXPECT_EQ(engine->message(), "Remapping is not supported for index type IVF_HNSW_SQ");
  // Nothing was published: the rows and the index answer as before.
  EXPECT_EQ(run(table_->count_rows()).value(), live);
  auto got = run(table_->vector_search(query(queries_[0], std::nullopt)));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(ids_of(got.value()).size(), kK);
}

}  // namespace
}  // namespace vexildb
