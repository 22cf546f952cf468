/*
 * Builds HNSW graphs over small generated point sets and checks them in two ways: by structure,
 * reading every node back through snapshots, and by outcome, comparing searches with brute-force
 * answers. The level draw and the neighbour shrinking are also called directly, on inputs small
 * enough to work out by hand. Builds draw node levels at random, so most checks state rules that
 * hold for whichever levels come out; where two builds are compared list by list, both get the
 * same seed and a single thread.
 */
#include <gtest/gtest.h>

#include <set>

#include "graph_support.h"

namespace vexil_index::vector::hnsw::builder {
namespace {

using namespace vector::testing;
using graph::GraphNode;
using graph::Neighbor;

// Every structural rule a built graph keeps.
void expect_invariants(const HnswGraph& g) {
  const auto& p = g.params();
  // Stops here on a mismatch, because the per-level counts below are sized and indexed by
  // max_level.
  ASSERT_EQ(g.num_levels(), p.max_level);
  std::vector<uint64_t> counted(p.max_level, 0);
  std::vector<size_t> levels(g.len());
  // The level counts are collected in a pass of their own because an edge may lead to a node with
  // a higher id, whose height the edge check below already needs.
  for (uint32_t i = 0; i < g.len(); ++i) levels[i] = g.node_snapshot(i).num_levels();
  EXPECT_EQ(levels[0], p.max_level) << "node 0 occupies every level";
  for (uint32_t i = 0; i < g.len(); ++i) {
    GraphNode n = g.node_snapshot(i);
    for (size_t l = 0; l < n.num_levels(); ++l) {
      ++counted[l];
      const auto& list = n.neighbors[l];
      EXPECT_LE(list.size(), graph::max_neighbors(p, l)) << "node " << i << " level " << l;
      std::set<uint32_t> seen;
      for (const Neighbor& e : list) {
        EXPECT_NE(e.id, i) << "self link at node " << i;
        EXPECT_TRUE(seen.insert(e.id).second) << "duplicate " << e.id << " at node " << i;
        // Must come before the next check, which uses the id as an index into levels.
        ASSERT_LT(e.id, g.len());
        // A node with 2 levels exists on levels 0 and 1 only, so an edge to it on level 2 would
        // lead a search to a node that has no list there.
        EXPECT_GT(levels[e.id], l) << "edge " << i << "->" << e.id << " leaves level " << l;
      }
      std::vector<uint32_t> ids;
      for (const Neighbor& e : list) ids.push_back(e.id);
      // The comparison includes the order, so the ids have to match the list entry by entry.
      EXPECT_EQ(*n.neighbor_ids[l], ids) << "published ids follow the list";
    }
    EXPECT_EQ(n.bottom_ids, n.neighbor_ids[0]);
  }
  for (size_t l = 0; l < p.max_level; ++l) EXPECT_EQ(g.level_count(l), counted[l]) << "level " << l;
}

TEST(HnswBuild, KeepsTheGraphRules) {
  struct Case {
    size_t n, dim, m, ef;
  };
  for (Case c : {Case{1500, 8, 8, 40}, Case{600, 4, 2, 10}, Case{300, 16, 20, 150}}) {
    SCOPED_TRACE(::testing::Message() << "n=" << c.n << " m=" << c.m);
    auto pts = random_points(c.n, c.dim, c.n + c.m);
    auto s = pts.storage();
    auto g = build_hnsw_graph(*s, params_with(c.m, c.ef));
    ASSERT_TRUE(g) << g.error().message();
    ASSERT_EQ(g->len(), c.n);
    expect_invariants(*g);
    EXPECT_GT(g->level_count(1), 0u) << "some node drew an upper level";
  }
}

TEST(HnswBuild, OneAndTwoVectors) {
  auto one = Points{{1, 2}, 2}.storage();
  auto g1 = build_hnsw_graph(*one, graph::default_build_params());
  ASSERT_TRUE(g1);
  ASSERT_EQ(g1->len(), 1u);
  // 7 is the default level cap. Node 0 occupies every level even when it is alone, so each level
  // counts one node and has no edges.
  for (size_t l = 0; l < 7; ++l) {
    EXPECT_EQ(g1->level_count(l), 1u);
    EXPECT_TRUE(g1->node_snapshot(0).neighbors[l].empty());
  }
  prefilter::PassThroughPrefilter none;
  // k is 5 but only one row exists, so one result comes back. Its distance is squared: (1 - 1)² +
  // (3 - 2)² = 1.
  auto r = g1->search(*col::Float32Array::from_values({1, 3}), 5, {5}, *one, none);
  ASSERT_TRUE(r);
  EXPECT_EQ(row_ids_of(*r), std::vector<uint64_t>{0});
  EXPECT_EQ(distances_of(*r), std::vector<float>{1});

  // Built straight from the vectors, through a storage of their own.
  auto g2 = graph::default_build_params().build_graph_from_vectors(f32_vectors({0, 0, 1, 1}, 2), DistanceType::L2);
  ASSERT_TRUE(g2);
  GraphNode n1 = g2->node_snapshot(1), n0 = g2->node_snapshot(0);
  // Node 1's height is drawn at random, so the loop follows it. On each level the two nodes share,
  // they link to each other at squared distance 1 + 1 = 2.
  for (size_t l = 0; l < n1.num_levels(); ++l) {
    ASSERT_EQ(n1.neighbors[l].size(), 1u);
    EXPECT_EQ(n1.neighbors[l][0], (Neighbor{0, 2}));
    ASSERT_EQ(n0.neighbors[l].size(), 1u);
    EXPECT_EQ(n0.neighbors[l][0], (Neighbor{1, 2}));
  }
  // Above node 1's top level node 0 is alone, so its lists there stay empty.
  for (size_t l = n1.num_levels(); l < 7; ++l) EXPECT_TRUE(n0.neighbors[l].empty());
}

TEST(HnswBuild, EdgeParameters) {
  auto empty = Points{{}, 4}.storage();
  // Building over no rows succeeds, and the empty graph still carries the parameters it was given.
  auto g0 = build_hnsw_graph(*empty, params_with(5, 10, 3));
  ASSERT_TRUE(g0);
  EXPECT_EQ(g0->len(), 0u);
  EXPECT_EQ(g0->params(), params_with(5, 10, 3));
  prefilter::PassThroughPrefilter none;
  auto r = g0->search(*col::Float32Array::from_values({0, 0, 0, 0}), 3, {3}, *empty, none);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->num_rows(), 0);

  auto pts = random_points(50, 4, 1);
  auto s = pts.storage();
  // A cap of 0 levels leaves no bottom level to hold the nodes, and the build refuses it with an
  // Index error.
  auto bad = build_hnsw_graph(*s, params_with(5, 10, 0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), vexil_core::ErrorKind::Index);

  auto single = build_hnsw_graph(*s, params_with(5, 10, 1));
  ASSERT_TRUE(single);
  EXPECT_EQ(single->num_levels(), 1u);
  for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(single->node_snapshot(i).num_levels(), 1u);

  // Prefetching changes no choice: with one thread and one seed, the lists
  // are the same with and without it.
  HnswBuildParams with = params_with(4, 20), without = with;
  without.prefetch_distance.reset();
  HnswBuildOptions opts{42, 1};
  auto a = build_hnsw_graph(*s, with, opts), b = build_hnsw_graph(*s, without, opts);
  for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(a->node_snapshot(i).neighbors, b->node_snapshot(i).neighbors);

  auto hamming = pts.storage(DistanceType::Hamming);
  EXPECT_FALSE(build_hnsw_graph(*hamming, params_with(4, 20)));
}

TEST(HnswBuild, DrawsLevelsFromTheExponentialLaw) {
  HnswBuildParams p = graph::default_build_params();
  // ln(0) is minus infinity, so the draw is cut to the highest level index, 7 - 1 = 6.
  EXPECT_EQ(draw_level(p, 0), 6) << "U = 0 gives the cap";
  EXPECT_EQ(draw_level(p, 0xffffffffu), 0);
  // U = 1/400 exactly: ln(U) * -1/ln(20) = 2 (up to rounding, so 1 or 2).
  uint16_t l = draw_level(p, uint32_t((16777216u / 400) << 8));
  // The division above gives 41943, and the shift moves it into the top 24 bits of the draw: 41943
  // / 16777216 is about 1/400. The product lands right at 2, where a tiny rounding error decides
  // between 1 and 2.
  EXPECT_TRUE(l == 1 || l == 2) << l;
  p.max_level = 1;
  EXPECT_EQ(draw_level(p, 0), 0);
  p.max_level = 7;
  // ln(1) is 0, so the scale -1/ln(m) is infinite, and a draw that would be ordinary for a larger
  // m must still end at the cap.
  p.m = 1;
  EXPECT_EQ(draw_level(p, 12345), 6);
}

TEST(HnswBuild, DiversityRuleKeepsOnlyTheNearestOnALine) {
  // x at 0, candidates at 1, 2 and 3 on the same line; limit 2 (m = 1).
  auto s = Points{{0, 1, 2, 3}, 1}.storage();
  GraphNode x = GraphNode::make(1);
  // Three entries exceed the limit of 2, and they are pushed out of distance order, so the nearest
  // one cannot win by being first. Once 1 is kept, 2 is nearer to it (1) than to x (4), and so is
  // 3 (4 against 9). Both are dropped, leaving one neighbour although two would fit.
  x.push_neighbor(0, 3, 9);
  x.push_neighbor(0, 1, 1);
  x.push_neighbor(0, 2, 4);
  ASSERT_TRUE(shrink_neighbors(params_with(1, 10), *s, 0, x, 0));
  EXPECT_EQ(x.neighbors[0], std::vector<Neighbor>{(Neighbor{1, 1})});
  EXPECT_EQ(*x.neighbor_ids[0], std::vector<uint32_t>{1});

  // Within the limit the list is only published, in its own order.
  GraphNode y = GraphNode::make(1);
  // Two entries just meet the limit, so the diversity rule is not applied; it would have dropped 2
  // here as it did above.
  y.push_neighbor(0, 2, 4);
  y.push_neighbor(0, 1, 1);
  ASSERT_TRUE(shrink_neighbors(params_with(1, 10), *s, 0, y, 0));
  EXPECT_EQ(*y.neighbor_ids[0], (std::vector<uint32_t>{2, 1}));
}

// recall@10 at ef 100 against brute force; the full 20k set runs in the
// benchmark.
TEST(HnswBuild, FindsTheNearestNeighbours) {
  auto data = random_points(4000, 128, 7);
  // A different seed from the data's, so the queries are not copies of stored rows.
  auto queries = random_points(100, 128, 8);
  auto s = data.storage();
  auto g = build_hnsw_graph(*s, params_with(20, 150));
  ASSERT_TRUE(g);
  double recall = recall_at(*g, *s, data, queries, 10, 100);
  EXPECT_GE(recall, 0.95);
}

// Tight clusters far apart: finding the right cluster is the hard part; a
// beam twice as wide as k, started where the greedy descent ends on the
// bottom level, must reach it.
TEST(HnswBuild, ANarrowBeamReachesTheQuerysCluster) {
  // 150 clusters of 20 make 3000 rows. With k = 10, a beam of 20 has room for just one cluster's
  // worth of rows.
  constexpr size_t kDim = 32, kCentres = 150, kPerCentre = 20;
  auto centres = gaussian(kCentres * kDim, 21);
  auto noise = gaussian(kCentres * kPerCentre * kDim, 22);
  auto query_noise = gaussian(200 * kDim, 23);
  Points data{{}, kDim}, queries{{}, kDim};
  // Rows are dealt to the centres in turn, so members of one cluster sit 150 positions apart and
  // are not inserted next to each other. Centres are scaled by 4 and noise by 0.5, which keeps the
  // clusters tight.
  for (size_t i = 0; i < kCentres * kPerCentre; ++i)
    for (size_t d = 0; d < kDim; ++d)
      data.values.push_back(4 * centres[(i % kCentres) * kDim + d] + 0.5f * noise[i * kDim + d]);
  // 7 shares no factor with 150, so the first 150 queries visit every centre once and the last 50
  // start over from centre 0.
  for (size_t q = 0; q < 200; ++q)
    for (size_t d = 0; d < kDim; ++d)
      queries.values.push_back(4 * centres[(q * 7 % kCentres) * kDim + d] + 0.5f * query_noise[q * kDim + d]);
  auto s = data.storage();
  auto built = build_hnsw_graph(*s, params_with(20, 150), HnswBuildOptions{uint64_t(5), size_t(1)});
  ASSERT_TRUE(built);
  // The graph is also written to a batch and read back, so the recall bound covers the stored form
  // as well as the one in memory.
  auto read = hnsw_graph_from_batch(*hnsw_graph_to_batch(*built));
  ASSERT_TRUE(read);
  for (const HnswGraph* g : {&*built, &*read}) EXPECT_GE(recall_at(*g, *s, data, queries, 10, 20), 0.95);
}

}  // namespace
}  // namespace vexil_index::vector::hnsw::builder
