#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "../../../testing/span_recorder/span_recorder.h"
#include "graph_support.h"
#include "pv/tracing/tracing.h"
#include "vexil_index/vector/graph/heap.h"
#include "vexil_index/vector/sq/storage.h"

namespace vexil_index::vector::graph {
namespace {

using namespace vector::testing;
using hnsw::builder::build_hnsw_graph;

// The graph's float kernels: the squared L2 distance, without a root, and
// 1 - the dot product, over the lane blocks and a remainder alike.
TEST(GraphKernels, SquaredL2AndOneMinusTheDotProduct) {
  for (size_t n : {0u, 3u, 16u, 19u, 35u}) {
    SCOPED_TRACE(n);
    std::vector<float> a(n), b(n);
    float l2 = 0, dot = 0;
    for (size_t i = 0; i < n; ++i) {
      a[i] = float(i % 5) * 0.5f;
      b[i] = float((i * 3) % 4) - 1.0f;
      l2 += (a[i] - b[i]) * (a[i] - b[i]);
      dot += a[i] * b[i];
    }
    // Values in halves keep every sum exact, whatever its order.
    EXPECT_EQ(l2_distance_f32(a, b), l2);
    EXPECT_EQ(dot_distance_f32(a, b), 1.0f - dot);
  }
}

TEST(GraphOrder, IeeeTotalOrder) {
  float inf = std::numeric_limits<float>::infinity();
  float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> ascending = {-nan, -inf, -1, -0.0f, 0.0f, 1e-30f, 1, inf, nan};
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_TRUE(total_less(ascending[i], ascending[i + 1])) << i;
    EXPECT_FALSE(total_less(ascending[i + 1], ascending[i])) << i;
  }
}

// The search heaps against the standard heap functions over a copy: push
// and pop leave the same arrangement (so the same entry wins among equal
// distances, and answers keep their bits), replace_top leaves a heap of the
// same entries as a pop then a push. Distances drawn from a few values, so
// that ties are common; sizes cross the odd and even lengths.
template <class Cmp>
void check_heap_against_the_standard(uint32_t seed) {
  std::mt19937 rng(seed);
  const float values[] = {0.5f, 1.0f, 1.0f, 2.0f, 3.0f, -0.0f, 0.0f, std::numeric_limits<float>::infinity()};
  std::vector<Neighbor> items;
  Heap<Cmp> heap(items, 64);
  std::vector<Neighbor> ref;
  uint32_t next_id = 0;
  auto fresh = [&] { return Neighbor{next_id++, values[rng() % std::size(values)]}; };
  auto multiset = [](std::vector<Neighbor> v) {
    std::sort(v.begin(), v.end(), [](const Neighbor& a, const Neighbor& b) { return a.id < b.id; });
    return v;
  };
  for (int step = 0; step < 3000; ++step) {
    const uint32_t op = rng() % 3;
    SCOPED_TRACE(::testing::Message() << "step " << step << ", size " << ref.size() << ", op " << op);
    if (op == 0 && ref.size() < 40) {
      Neighbor n = fresh();
      heap.push(n);
      ref.push_back(n);
      std::push_heap(ref.begin(), ref.end(), Cmp{});
      ASSERT_EQ(items, ref);
    } else if (op == 1 && !ref.empty()) {
      const Neighbor* after = heap.after_top();
      const std::optional<float> next = after ? std::optional<float>(after->dist) : std::nullopt;
      std::pop_heap(ref.begin(), ref.end(), Cmp{});
      const Neighbor want = ref.back();
      ref.pop_back();
      ASSERT_EQ(heap.pop(), want);
      ASSERT_EQ(items, ref);
      // after_top named an entry as near as the one now on top.
      ASSERT_EQ(next.has_value(), !ref.empty());
      if (next) ASSERT_EQ(total_order_key(*next), total_order_key(heap.top().dist));
    } else if (op == 2 && !ref.empty()) {
      Neighbor n = fresh();
      heap.replace_top(n);
      std::pop_heap(ref.begin(), ref.end(), Cmp{});
      ref.back() = n;
      std::push_heap(ref.begin(), ref.end(), Cmp{});
      ASSERT_TRUE(std::is_heap(items.begin(), items.end(), Cmp{}));
      ASSERT_EQ(multiset(items), multiset(ref));
      ASSERT_EQ(total_order_key(heap.top().dist), total_order_key(ref.front().dist));
      ref = items;
    }
  }
}

TEST(GraphHeaps, MoveEntriesAsTheStandardHeapFunctions) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    check_heap_against_the_standard<NearerFirst>(seed);
    check_heap_against_the_standard<FartherFirst>(seed);
  }
}

// A search that returns k of its results orders only those: the first k
// are the nearest, ascending, as a full sort leaves them (by distance where
// distances tie), and every entry is still there after them.
TEST(GraphHeaps, SortTheNearestFirst) {
  struct Case {
    size_t size, first;
    bool ties;
  };
  const Case cases[] = {{0, 10, false},   {1, 10, false},  {10, 10, false},   {128, 10, false},
                        {128, 1, false},  {128, 0, false}, {128, 127, false}, {128, 128, false},
                        {57, 200, false}, {128, 10, true}, {33, 16, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << ", first " << c.first << ", ties " << c.ties);
    std::mt19937 rng(uint32_t(c.size * 31 + c.first));
    std::vector<Neighbor> items;
    Heap<FartherFirst> heap(items, c.size);
    // Without ties, distances are a shuffle of distinct values.
    std::vector<uint32_t> rank(c.size);
    std::iota(rank.begin(), rank.end(), 0u);
    std::shuffle(rank.begin(), rank.end(), rng);
    for (uint32_t id = 0; id < c.size; ++id) heap.push({id, c.ties ? float(rng() % 5) : 0.25f * float(rank[id])});
    std::vector<Neighbor> sorted = items;
    std::sort(sorted.begin(), sorted.end());
    heap.sort_ascending(c.first);
    ASSERT_EQ(items.size(), c.size);
    const size_t n = std::min(c.first, c.size);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(total_order_key(items[i].dist), total_order_key(sorted[i].dist)) << i;
      if (!c.ties) EXPECT_EQ(items[i].id, sorted[i].id) << i;
    }
    for (size_t i = n; i < c.size; ++i)
      if (n > 0) EXPECT_FALSE(total_less(items[i].dist, items[n - 1].dist)) << "a nearer entry left behind at " << i;
    auto by_id = [](std::vector<Neighbor> v) {
      std::sort(v.begin(), v.end(), [](const Neighbor& a, const Neighbor& b) { return a.id < b.id; });
      return v;
    };
    EXPECT_EQ(by_id(items), by_id(sorted));
  }
}

TEST(VisitedSets, GrowInPowersOfTwoAndComeBackClean) {
  VisitedGenerator fresh = VisitedGenerator::make(1000);
  { auto v = fresh.generate(1000); }
  EXPECT_EQ(fresh.capacity(), 1000u) << "large enough: not grown";
  VisitedGenerator pooled = VisitedGenerator::make(0);
  {
    auto v = pooled.generate(1000);
    EXPECT_EQ(pooled.capacity(), 1024u);
    v.insert(3);
    EXPECT_FALSE(v.insert_new(3)) << "taken once";
    EXPECT_TRUE(v.insert_new(999));
    EXPECT_FALSE(v.insert_new(1024)) << "past the row";
    EXPECT_TRUE(v.contains(999));
    EXPECT_FALSE(v.contains(4));
    EXPECT_FALSE(v.contains(1024));
    EXPECT_EQ(v.count(), 2u);
  }
  auto again = pooled.generate(10);
  EXPECT_FALSE(again.contains(3) || again.contains(999)) << "a new set starts empty";
  EXPECT_EQ(again.count(), 0u);
  EXPECT_EQ(pooled.capacity(), 1024u);
  VisitedGenerator tiny;
  tiny.generate(1);
  EXPECT_EQ(tiny.capacity(), 1u);
}

// The debug text lists the row's bits, then its size; one given back to a
// pool shows none set.
TEST(VisitedSets, DebugTextListsTheBitsThenTheSize) {
  auto g = std::make_unique<VisitedGenerator>(VisitedGenerator::make(0));
  EXPECT_EQ(pv::debug_string(*g), "VisitedGenerator { visited: [], capacity: 0 }");
  {
    auto v = g->generate(3);
    v.insert(2);
    EXPECT_EQ(pv::debug_string(*g), "VisitedGenerator { visited: [false, false, true, false], capacity: 4 }");
  }
  VisitedPool pool;
  pool.set_capacity(1);
  ASSERT_TRUE(pool.put(std::move(g)));
  auto back = pool.take();
  ASSERT_TRUE(back);
  EXPECT_EQ(pv::debug_string(*back), "VisitedGenerator { visited: [false, false, false, false], capacity: 4 }");
}

// Each set of a generator starts empty, however many sets came before it
// and when the row grows under ids that earlier sets never reached.
TEST(VisitedSets, EverySetOfAGeneratorStartsEmpty) {
  VisitedGenerator g = VisitedGenerator::make(0);
  for (uint32_t round = 0; round < 600; ++round) {
    const size_t n = round < 300 ? 1000 : 4000;
    auto v = g.generate(n);
    size_t in = 0;
    for (uint32_t id = 0; id < v.len(); ++id) in += v.contains(id);
    ASSERT_EQ(in, 0u) << "round " << round;
    v.insert(round);
    v.insert(round + 1);
    ASSERT_TRUE(v.contains(round) && v.contains(round + 1));
    ASSERT_EQ(v.count(), 2u);
  }
  EXPECT_EQ(g.capacity(), 4096u);
}

// An expansion takes the fresh ids of a list in one pass: each id not in
// the set yet, once, in list order; ids already in (by this set, not by an
// earlier one of the generator) and ids past the row are left out.
TEST(VisitedSets, AListsFreshIdsAreTakenOnceInTheirOrder) {
  struct Case {
    const char* name;
    std::vector<uint32_t> before;
    std::vector<uint32_t> list;
    std::vector<uint32_t> fresh;
  };
  const std::vector<Case> cases = {
      {"all new", {}, {5, 2, 9}, {5, 2, 9}},        {"some in already", {2, 700}, {5, 2, 9, 700}, {5, 9}},
      {"named twice", {}, {4, 4, 7, 4, 7}, {4, 7}}, {"past the row", {}, {1023, 1024, 5000, 1}, {1023, 1}},
      {"none new", {3, 8}, {8, 3, 8}, {}},          {"empty list", {1}, {}, {}},
  };
  VisitedGenerator g = VisitedGenerator::make(0);
  for (const Case& c : cases) {
    {
      // Every id marked by the set before: its marks must not count.
      auto earlier = g.generate(1000);
      for (uint32_t id = 0; id < earlier.len(); ++id) earlier.insert(id);
    }
    auto v = g.generate(1000);
    for (uint32_t id : c.before) v.insert(id);
    std::vector<uint32_t> out(c.list.size() + 1, 77);
    const size_t n = v.insert_fresh(c.list, out.data());
    EXPECT_EQ(std::vector<uint32_t>(out.begin(), out.begin() + long(n)), c.fresh) << c.name;
    EXPECT_EQ(v.count(), c.before.size() + c.fresh.size()) << c.name;
    for (uint32_t id : c.list) EXPECT_EQ(v.contains(id), id < v.len()) << c.name << " id " << id;
    EXPECT_FALSE(v.contains(6)) << c.name;
  }
}

// The spare-set pool never hands one generator to two callers at once,
// refuses a generator beyond its slots, and ends as full as it began once
// every caller has given back what it took (its own ones included).
TEST(VisitedSets, APoolHandsEachGeneratorToOneCallerAtATime) {
  VisitedPool pool;
  pool.set_capacity(4);
  EXPECT_EQ(pool.take(), nullptr) << "empty slots";
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(pool.put(std::make_unique<VisitedGenerator>()));
  EXPECT_FALSE(pool.put(std::make_unique<VisitedGenerator>())) << "full";
  EXPECT_EQ(pool.size(), 4u);

  std::mutex mu;
  std::set<VisitedGenerator*> out;
  std::atomic<int> shared{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < 3000; ++i) {
        auto g = pool.take();
        if (!g) g = std::make_unique<VisitedGenerator>();
        {
          std::lock_guard lock(mu);
          if (!out.insert(g.get()).second) ++shared;
        }
        {
          // A set in use: another holder would find its ids.
          auto v = g->generate(64);
          for (uint32_t id = 0; id < 64; ++id) shared += v.contains(id);
          v.insert(uint32_t(i % 64));
        }
        {
          std::lock_guard lock(mu);
          out.erase(g.get());
        }
        pool.put(std::move(g));
      }
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(shared.load(), 0);
  EXPECT_EQ(pool.size(), 4u);
  pool.set_capacity(2);
  EXPECT_EQ(pool.capacity(), 2u);
  EXPECT_EQ(pool.size(), 0u) << "a new row of slots starts empty";
}

// A graph of one level with the given lists, entry point 0.
HnswGraph one_level_graph(const std::vector<std::vector<uint32_t>>& neighbours) {
  std::vector<int32_t> off{0};
  std::vector<uint32_t> v;
  for (const auto& x : neighbours) {
    v.insert(v.end(), x.begin(), x.end());
    off.push_back(int32_t(v.size()));
  }
  std::vector<int32_t> doff = off;
  auto lists =
      *col::ListArray::try_new(col::Field::make("item", col::DataType::uint32(), true),
                               buffer_from_vector(std::move(off)), col::UInt32Array::from_values(v), std::nullopt);
  auto dists = *col::ListArray::try_new(
      col::Field::make("item", col::DataType::float32(), true), buffer_from_vector(std::move(doff)),
      col::Float32Array::from_values(std::vector<float>(v.size(), 1.0f)), std::nullopt);
  std::vector<uint32_t> ids(neighbours.size());
  std::iota(ids.begin(), ids.end(), 0u);
  HnswMetadata meta{0, params_with(2, 10, 1), {0, neighbours.size()}};
  auto batch = batch_of(
      {{"__vector_id", col::UInt32Array::from_values(std::move(ids))}, {"__neighbors", lists}, {"_distance", dists}},
      {{"vexil:hnsw", encode_record(meta)}});
  return *hnsw::builder::hnsw_graph_from_batch(batch);
}

// Three nodes on one level: 0 links to `from_zero`, 1 and 2 link back to 0.
HnswGraph line_graph(std::vector<uint32_t> from_zero) { return one_level_graph({std::move(from_zero), {0}, {0}}); }

// The greedy descent runs down to level 0 included, and the bottom beam
// starts where it ended. Here the greedy walk from node 0 stops at node 1,
// a dead end, and a beam of two from there finds nothing better; a beam
// started at node 0 would have reached node 3 through node 2.
TEST(GraphTraversals, TheBeamStartsWhereTheGreedyWalkOfTheBottomLevelEnds) {
  auto s = Points{{10, 6, 7.5, 0.1f}, 1}.storage();
  auto graph = one_level_graph({{1, 2}, {}, {0, 3}, {2}});
  prefilter::PassThroughPrefilter none;
  HnswQueryParams params;
  params.ef = 2;
  auto r = graph.search(*col::Float32Array::from_values({0}), 1, params, *s, none);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(row_ids_of(*r), (std::vector<uint64_t>{1}));
  EXPECT_EQ(distances_of(*r), (std::vector<float>{36}));
}

TEST(GraphTraversals, NanDistancesNeverWinTheDescentAndSortLast) {
  float nan = std::numeric_limits<float>::quiet_NaN();
  auto s = Points{{10, nan, 9}, 1}.storage();
  auto calc = *s->distance_calculator(*col::Float32Array::from_values({0}));
  auto only_nan = line_graph({1});
  LevelView v1{&only_nan.state(), 0};
  EXPECT_EQ(greedy_search(v1, {0, 100}, *calc, std::nullopt).id, 0u);
  auto both = line_graph({1, 2});
  LevelView v2{&both.state(), 0};
  EXPECT_EQ(greedy_search(v2, {0, 100}, *calc, size_t(1)).id, 2u);

  VisitedGenerator g = VisitedGenerator::make(3);
  auto visited = g.generate(3);
  auto r = beam_search(v2, {0, 100}, *calc, visited, 3, nullptr, std::nullopt);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].id, 2u);
  EXPECT_EQ(r[1].id, 0u);
  EXPECT_EQ(r[2].id, 1u) << "a positive NaN ranks after every number";

  // An allowed set steers nothing away: node 0 is expanded, never returned.
  VisitedGenerator ga = VisitedGenerator::make(3);
  auto allowed = ga.generate(3);
  allowed.insert(1);
  VisitedGenerator gb = VisitedGenerator::make(3);
  auto visited2 = gb.generate(3);
  auto only1 = beam_search(v2, {0, 100}, *calc, visited2, 3, &allowed, std::nullopt);
  ASSERT_EQ(only1.size(), 1u);
  EXPECT_EQ(only1[0].id, 1u);
}

// A stored list that names a node twice still measures it once: it enters
// the candidates and the results a single time.
TEST(GraphTraversals, ANodeNamedTwiceInAListIsFoundOnce) {
  auto s = Points{{10, 5, 9}, 1}.storage();
  auto calc = *s->distance_calculator(*col::Float32Array::from_values({0}));
  auto twice = line_graph({1, 1, 2});
  LevelView view{&twice.state(), 0};
  ASSERT_EQ(view.neighbors(0)->size(), 3u);
  for (size_t look_ahead : {0, 1, 8}) {
    VisitedGenerator g = VisitedGenerator::make(3);
    auto visited = g.generate(3);
    auto r = beam_search(view, {0, 100}, *calc, visited, 3, nullptr,
                         look_ahead ? std::optional<size_t>(look_ahead) : std::nullopt);
    ASSERT_EQ(r.size(), 3u) << look_ahead;
    EXPECT_EQ(r[0].id, 1u) << look_ahead;
    EXPECT_EQ(r[1].id, 2u) << look_ahead;
    EXPECT_EQ(r[2].id, 0u) << look_ahead;
  }
}

// The edges of a walk, with and without a filter that allows every node: a
// start node with no neighbour; neighbours at the same distance competing
// for the last room (the one listed first is kept); and the last room taken
// in list order by a neighbour farther than every result, before a nearer
// one later in the same list, which the results' farthest distance from
// before that list then keeps out.
TEST(GraphTraversals, ALoneStartEqualNeighboursAndTheLastRoom) {
  auto s = Points{{10, 4, 6}, 1}.storage();
  struct Case {
    std::vector<uint32_t> from_zero;
    float query;
    size_t width;
    std::vector<Neighbor> want;
  };
  const Case cases[] = {{{}, 5, 3, {{0, 25}}},
                        {{1, 2}, 5, 1, {{1, 1}}},
                        {{2, 1}, 5, 1, {{2, 1}}},
                        {{1, 2}, 5, 2, {{1, 1}, {2, 1}}},
                        {{1, 2}, 5, 3, {{1, 1}, {2, 1}, {0, 25}}},
                        {{1, 2}, 10, 2, {{0, 0}, {1, 36}}},
                        {{2, 1}, 10, 2, {{0, 0}, {2, 16}}},
                        {{2, 1}, 10, 3, {{0, 0}, {2, 16}, {1, 36}}}};
  auto by_distance_then_id = [](std::vector<Neighbor> v) {
    std::sort(v.begin(), v.end(), [](const Neighbor& a, const Neighbor& b) {
      return total_less(a.dist, b.dist) || (!total_less(b.dist, a.dist) && a.id < b.id);
    });
    return v;
  };
  VisitedGenerator ga = VisitedGenerator::make(3);
  auto all = ga.generate(3);
  for (uint32_t i = 0; i < 3; ++i) all.insert(i);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from_zero.size() << " neighbours, query " << c.query << ", width "
                                      << c.width);
    auto calc = *s->distance_calculator(*col::Float32Array::from_values({c.query}));
    auto graph = line_graph(c.from_zero);
    LevelView view{&graph.state(), 0};
    for (const VisitedSet* allowed : std::initializer_list<const VisitedSet*>{nullptr, &all}) {
      VisitedGenerator g = VisitedGenerator::make(3);
      auto visited = g.generate(3);
      auto r = beam_search(view, {0, distance_or_inf(*calc, 0)}, *calc, visited, c.width, allowed, std::nullopt);
      EXPECT_EQ(by_distance_then_id(r), c.want) << (allowed ? "allowing all" : "unfiltered");
    }
  }
}

// A candidate as far as the farthest of full results is still expanded,
// though it is no result itself: a node it leads to may be nearer. One
// farther than the farthest once nearer nodes came in is not. Query 0 over
// one-dimensional points, so that +x and -x tie; each case's answer is the
// same whichever of its tied entries a walk takes first.
TEST(GraphTraversals, CandidatesTyingTheFarthestResultAreExpanded) {
  struct Case {
    const char* name;
    std::vector<float> points;
    std::vector<std::vector<uint32_t>> lists;
    size_t width;
    std::vector<Neighbor> want;
  };
  const std::vector<Case> cases = {
      {"a tie leads to a nearer node", {5, -5, 1}, {{1}, {0, 2}, {1}}, 1, {{2, 1}}},
      {"a run of ties is followed", {5, -5, 1, 5}, {{1}, {0, 3}, {3}, {1, 2}}, 1, {{2, 1}}},
      {"a tie behind a narrowed bound stays closed", {5, -5, 1, 3}, {{1, 3}, {0, 2}, {1}, {0}}, 1, {{3, 9}}},
      {"a result pushed out at the distance of the farthest kept",
       {5, -4, 4, 3, 1},
       {{1, 2, 3}, {0}, {0, 4}, {0}, {2}},
       2,
       {{4, 1}, {3, 9}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = c.points.size();
    auto s = Points{c.points, 1}.storage();
    auto calc = *s->distance_calculator(*col::Float32Array::from_values({0}));
    auto graph = one_level_graph(c.lists);
    LevelView view{&graph.state(), 0};
    VisitedGenerator ga = VisitedGenerator::make(n);
    auto all = ga.generate(n);
    for (uint32_t i = 0; i < n; ++i) all.insert(i);
    for (const VisitedSet* allowed : std::initializer_list<const VisitedSet*>{nullptr, &all}) {
      VisitedGenerator g = VisitedGenerator::make(n);
      auto visited = g.generate(n);
      auto r = beam_search(view, {0, distance_or_inf(*calc, 0)}, *calc, visited, c.width, allowed, std::nullopt);
      EXPECT_EQ(r, c.want) << (allowed ? "allowing all" : "unfiltered");
    }
  }
  // Through the search: the descent stays on node 0 (its neighbour only
  // ties it), and the bottom walk goes on through the tie.
  auto s = Points{{5, -5, 1}, 1}.storage();
  auto graph = one_level_graph({{1}, {0, 2}, {1}});
  prefilter::PassThroughPrefilter none;
  HnswQueryParams params;
  params.ef = 1;
  auto r = graph.search(*col::Float32Array::from_values({0}), 1, params, *s, none);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(row_ids_of(*r), (std::vector<uint64_t>{2}));
  EXPECT_EQ(distances_of(*r), (std::vector<float>{1}));
}

// A dense level's fixed slots hold each node's list as the arrays do, a
// shorter list filled up to the stride; the stride is whole cache lines
// when that room stays within twice the arrays'. A level whose lists vary
// too much keeps the arrays alone.
TEST(CompactLevels, SlotsHoldTheListsOfTheArrays) {
  struct Case {
    std::vector<std::vector<uint32_t>> lists;
    bool slotted;
    size_t stride;
  };
  auto ids = [](uint32_t n) {
    std::vector<uint32_t> v(n);
    for (uint32_t i = 0; i < n; ++i) v[i] = (i * 7 + 3) % 40;
    return v;
  };
  auto every_length = [&](uint32_t longest) {
    std::vector<std::vector<uint32_t>> lists;
    for (uint32_t n = 0; n <= longest; ++n) lists.push_back(ids(n));
    return lists;
  };
  const Case cases[] = {
      // Lines would take 64 ids for 8 held: the longest list sets the stride.
      {{{1, 2}, {0, 2}, {0, 1, 3}, {2}}, true, 3},
      {{{1}, {0}, {1}, {0}, {1}, {0}, {1}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}}, false, 0},
      // Lists of up to 32 ids, as a bottom level of m 16 holds: two lines each.
      {{ids(32), ids(30), ids(32), ids(17)}, true, 32},
      // One line each, the full list and the one shorter by one alike.
      {{ids(16), ids(15), ids(16), ids(16)}, true, 16},
      // Two lists of 33 ids and two empty ones: three lines a slot (48 ids)
      // would pass twice the room, 33 ids a slot do not.
      {{ids(33), ids(33), {}, {}}, true, 33},
      // Every length from none to a full slot: a shorter list ends wherever
      // its fillers begin, at a whole-line stride and at an odd one.
      {every_length(32), true, 32},
      {every_length(21), true, 21},
  };
  for (const auto& c : cases) {
    CompactLevel level;
    level.dense = true;
    for (const auto& l : c.lists) {
      level.ids.insert(level.ids.end(), l.begin(), l.end());
      level.dists.insert(level.dists.end(), l.size(), 1.0f);
      level.offsets.push_back(uint32_t(level.ids.size()));
    }
    for (size_t i = 0; i < level.dists.size(); ++i) level.dists[i] = float(i);
    level.make_slots();
    EXPECT_EQ(!level.slots.empty(), c.slotted);
    EXPECT_EQ(level.stride, c.stride);
    // Each node's list and distances read back the same with or without
    // slots (the slots replace the ids).
    size_t at = 0;
    for (uint32_t i = 0; i < c.lists.size(); ++i) {
      auto ids = level.ids_of(i);
      EXPECT_EQ(std::vector<uint32_t>(ids.begin(), ids.end()), c.lists[i]) << i;
      auto dists = level.dists_of(i);
      ASSERT_EQ(dists.size(), c.lists[i].size()) << i;
      for (float d : dists) EXPECT_EQ(d, float(at++)) << i;
    }
    if (!c.slotted) continue;
    EXPECT_TRUE(level.ids.empty());
    if (level.stride % 16 == 0)
      EXPECT_EQ(reinterpret_cast<uintptr_t>(level.slots.data()) % 64, 0u) << "slots of whole lines start on a line";
    for (uint32_t i = 0; i < c.lists.size(); ++i) {
      const uint32_t* slot = level.slots.data() + i * level.stride;
      std::vector<uint32_t> held(c.lists[i]);
      held.resize(level.stride, CompactLevel::kNoNeighbor);
      EXPECT_EQ(std::vector<uint32_t>(slot, slot + level.stride), held) << i;
    }
  }
}

class GraphSearch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = new Points(random_points(1000, 8, 3));
    storage_ = new std::shared_ptr<const FlatFloatStorage>(data_->storage());
    // Read back from its stored form, as searches meet it: compact levels.
    auto built = build_hnsw_graph(**storage_, params_with(8, 64));
    graph_ = new HnswGraph(*hnsw::builder::hnsw_graph_from_batch(*hnsw::builder::hnsw_graph_to_batch(*built)));
  }
  static void TearDownTestSuite() {
    delete graph_;
    delete storage_;
    delete data_;
  }
  static std::span<const float> q(size_t i) { return std::span<const float>(data_->values).subspan(i * 8, 8); }
  static inline Points* data_;
  static inline std::shared_ptr<const FlatFloatStorage>* storage_;
  static inline HnswGraph* graph_;
};

TEST_F(GraphSearch, EfBelowKIsRefused) {
  prefilter::PassThroughPrefilter none;
  auto qa = data_->query(5);
  auto bad = graph_->search(*qa, 10, {9}, **storage_, none);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), vexil_core::ErrorKind::Index);
  EXPECT_EQ(bad.error().message(), "ef must be greater than or equal to k");
  auto ok = graph_->search(*qa, 10, {10}, **storage_, none);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->num_rows(), 10);
  EXPECT_EQ(row_ids_of(*ok)[0], 5u) << "the query's own vector comes first";
  auto none_wanted = graph_->search(*qa, 0, {0}, **storage_, none);
  ASSERT_TRUE(none_wanted);
  EXPECT_EQ(none_wanted->num_rows(), 0);
  EXPECT_EQ(*none_wanted->schema(), *hnsw::distance_schema());
}

// A storage that is not the graph's is refused before any walk: one of
// fewer than a tenth of the nodes searched with nothing left out as the
// flat search refuses a missing allowed set, any other by its size.
TEST_F(GraphSearch, AStorageOfAnotherSizeIsRefused) {
  prefilter::PassThroughPrefilter none;
  auto some = allow_only({1, 2, 3});
  struct Case {
    size_t rows;
    const prefilter::IndexPrefilter* filter;
    vexil_core::ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {50, &none, vexil_core::ErrorKind::Internal, "the prefilter bitset must be set for flat search"},
      {99, &none, vexil_core::ErrorKind::Internal, "the prefilter bitset must be set for flat search"},
      {100, &none, vexil_core::ErrorKind::Index, "the storage holds 100 vectors but the graph has 1000 nodes"},
      {999, &none, vexil_core::ErrorKind::Index, "the storage holds 999 vectors but the graph has 1000 nodes"},
      {50, &some, vexil_core::ErrorKind::Index, "the storage holds 50 vectors but the graph has 1000 nodes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto small = random_points(c.rows, 8, 9).storage();
    auto r = graph_->search(*data_->query(5), 10, {20}, *small, *c.filter);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST_F(GraphSearch, ResultsAscendWithTheStorageRowIds) {
  prefilter::PassThroughPrefilter none;
  auto r = graph_->search(*data_->query(17), 20, {40}, **storage_, none);
  ASSERT_TRUE(r);
  auto d = distances_of(*r);
  EXPECT_TRUE(std::is_sorted(d.begin(), d.end()));
  auto ids = row_ids_of(*r);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_FLOAT_EQ(d[i], l2(q(17), q(ids[i])));
}

TEST_F(GraphSearch, FewAllowedRowsAreAnsweredExactly) {
  // 99 of 1000 pass: brute force over them. 100 pass: the graph.
  for (size_t allowed : {99u, 100u}) {
    std::vector<uint64_t> ids;
    for (uint64_t i = 0; i < allowed; ++i) ids.push_back(i * 10 + 1);
    auto pf = allow_only(ids);
    std::set<uint32_t> set(ids.begin(), ids.end());
    for (size_t query : {0u, 500u, 999u}) {
      auto r = graph_->search(*data_->query(query), 10, {10}, **storage_, pf);
      ASSERT_TRUE(r);
      auto want = brute_force(*data_, q(query), 10, [&](uint32_t i) { return set.count(i) > 0; });
      auto got = row_ids_of(*r);
      for (uint64_t id : got) EXPECT_TRUE(set.count(uint32_t(id))) << id;
      if (allowed == 99) EXPECT_EQ(got, std::vector<uint64_t>(want.begin(), want.end()));
    }
  }
}

TEST_F(GraphSearch, ExcludedEntryStillStartsTheDescent) {
  auto pf = block({0});
  auto r = graph_->search(*data_->query(0), 10, {50}, **storage_, pf);
  ASSERT_TRUE(r);
  auto ids = row_ids_of(*r);
  EXPECT_EQ(ids.size(), 10u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 0u), 0);
  auto want = brute_force(*data_, q(0), 11);
  EXPECT_EQ(ids[0], want[1]) << "the next nearest moves up";
}

TEST_F(GraphSearch, APrefilterPassingNothingGivesNoRow) {
  auto pf = allow_only({});
  auto r = graph_->search(*data_->query(0), 10, {10}, **storage_, pf);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->num_rows(), 0);
  // Under 10 nodes the graph search runs; still nothing is allowed.
  auto small = random_points(5, 8, 9);
  auto ss = small.storage();
  auto g = build_hnsw_graph(*ss, params_with(4, 10));
  auto r2 = g->search(*small.query(0), 3, {3}, *ss, pf);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->num_rows(), 0);
  // Fewer reachable allowed nodes than k: fewer rows.
  auto two = allow_only({1, 2});
  auto r3 = g->search(*small.query(0), 3, {3}, *ss, two);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->num_rows(), 2);
}

// The walk's visited set goes back to the graph's spare sets before the
// allowed set does: with room for one spare set, a filtered walk keeps its
// own and drops the allowed one without a word, as an unfiltered one keeps
// its walk's.
TEST_F(GraphSearch, AWalksSetGoesBackBeforeTheAllowedSet) {
  auto pts = random_points(200, 8, 11);
  auto storage = pts.storage();
  auto g = build_hnsw_graph(*storage, params_with(8, 32));
  ASSERT_TRUE(g);
  prefilter::PassThroughPrefilter none;
  std::vector<uint64_t> half;
  for (uint64_t i = 0; i < 200; i += 2) half.push_back(i);
  auto even = allow_only(half);
  const prefilter::IndexPrefilter* filters[] = {&none, &even};
  for (const auto* filter : filters) {
    auto& pool = g->mutable_state().visited_pool;
    pool.set_capacity(1);
    ASSERT_TRUE(pool.put(std::make_unique<VisitedGenerator>()));
    pv::tracing::ScopedCapture capture(pv::tracing::Level::warn);
    auto r = g->search(*pts.query(4), 5, {20}, *storage, *filter);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->num_rows(), 5);
    EXPECT_TRUE(capture->find("vexil_index::vector::hnsw::builder", pv::tracing::Level::warn).empty())
        << (filter == &none ? "unfiltered" : "filtered");
    EXPECT_EQ(g->visited_queue_size(), 1u);
  }
}

// The allowed nodes are the ones the prefilter's own selection keeps, not
// a reading of its mask behind its back: a prefilter that leaves rows out
// yet holds a mask of neither list (as a filter whose parts are joined by OR
// can make) keeps what its selection keeps, and the search is answered.
TEST_F(GraphSearch, ThePrefiltersSelectionDecidesTheAllowedNodes) {
  struct EvenRows final : prefilter::RowPrefilter {
    pv::runtime::Task<vexil_core::Status> wait_for_ready() override { co_return vexil_core::Status{}; }
    bool is_empty() const override { return false; }
    std::shared_ptr<const prefilter::RowIdMask> mask() const override {
      return std::make_shared<const prefilter::RowIdMask>();
    }
    std::vector<uint64_t> filter_row_ids(std::span<const uint64_t> row_ids) const override {
      std::vector<uint64_t> out;
      for (size_t i = 0; i < row_ids.size(); ++i)
        if (row_ids[i] % 2 == 0) out.push_back(i);
      return out;
    }
  };
  struct FewRows final : prefilter::RowPrefilter {
    pv::runtime::Task<vexil_core::Status> wait_for_ready() override { co_return vexil_core::Status{}; }
    bool is_empty() const override { return false; }
    std::shared_ptr<const prefilter::RowIdMask> mask() const override {
      return std::make_shared<const prefilter::RowIdMask>();
    }
    std::vector<uint64_t> filter_row_ids(std::span<const uint64_t>) const override { return {7, 70, 700}; }
  };
  EvenRows even;
  auto r = graph_->search(*data_->query(4), 10, {40}, **storage_, even);
  ASSERT_TRUE(r) << r.error().display();
  auto ids = row_ids_of(*r);
  ASSERT_EQ(ids.size(), 10u);
  EXPECT_EQ(ids[0], 4u);
  for (uint64_t id : ids) EXPECT_EQ(id % 2, 0u) << id;
  // Fewer than a tenth pass: the exact answer over those the selection kept.
  FewRows few;
  auto f = graph_->search(*data_->query(4), 2, {2}, **storage_, few);
  ASSERT_TRUE(f) << f.error().display();
  auto want = brute_force(*data_, q(4), 2, [](uint32_t i) { return i == 7 || i == 70 || i == 700; });
  EXPECT_EQ(row_ids_of(*f), std::vector<uint64_t>(want.begin(), want.end()));
}

// Both walks run inside the search's span: a filter that passes few rows
// takes the flat search, none the basic one.
TEST_F(GraphSearch, TheWalksRunInsideTheSearchSpan) {
  prefilter::PassThroughPrefilter none;
  auto few = allow_only({3, 30, 300});
  const std::string search = "vexil_index::vector::hnsw::builder search";
  struct Case {
    const prefilter::IndexPrefilter* filter;
    std::string walk;
  };
  const Case cases[] = {
      {&none, "vexil_index::vector::hnsw::builder search_basic"},
      {&few, "vexil_index::vector::hnsw::builder flat_search"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.walk);
    auto log = std::make_shared<pvtest::SpanParents>();
    pv::tracing::ScopedCapture debug(pv::tracing::Level::debug);
    pv::tracing::ScopedSubscriber installed(log);
    ASSERT_TRUE(graph_->search(*data_->query(3), 3, {10}, **storage_, *c.filter));
    EXPECT_EQ(log->parents_of(c.walk), std::vector<std::string>{search});
  }
}

TEST_F(GraphSearch, ConcurrentSearchesBeyondThePool) {
  size_t pool = graph_->visited_queue_capacity();
  size_t threads = pool + 4;
  std::vector<std::thread> workers;
  std::vector<int> failures(threads, 0);
  prefilter::PassThroughPrefilter none;
  for (size_t t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (size_t i = 0; i < 30; ++i) {
        size_t query = (t * 31 + i * 7) % 1000;
        auto r = graph_->search(*data_->query(query), 5, {20}, **storage_, none);
        if (!r || r->num_rows() != 5) ++failures[t];
      }
    });
  for (auto& w : workers) w.join();
  for (size_t t = 0; t < threads; ++t) EXPECT_EQ(failures[t], 0) << t;
  EXPECT_LE(graph_->visited_queue_size(), pool);
}

// The points as 8-bit codes over [-4, 4] under the given row ids, in chunks
// cut at `cuts` (from 0 to the number of points).
Result<std::shared_ptr<const sq::storage::ScalarQuantizationStorage>> code_storage(const Points& pts,
                                                                                   const std::vector<uint64_t>& ids,
                                                                                   const std::vector<size_t>& cuts) {
  const size_t dim = pts.dim;
  std::vector<uint8_t> codes(pts.values.size());
  for (size_t i = 0; i < codes.size(); ++i)
    codes[i] = uint8_t(std::clamp(std::lround((pts.values[i] + 4.0f) / 8.0f * 255.0f), 0L, 255L));
  std::vector<col::RecordBatch> batches;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    const size_t a = cuts[i], b = cuts[i + 1];
    batches.push_back(
        batch_of({{"_rowid", row_ids(std::vector<uint64_t>(ids.begin() + long(a), ids.begin() + long(b)))},
                  {"__sq_code", vectors_of<col::UInt8Type>(
                                    std::vector<uint8_t>(codes.begin() + long(a * dim), codes.begin() + long(b * dim)),
                                    int32_t(dim))}}));
  }
  return sq::storage::ScalarQuantizationStorage::try_new(8, DistanceType::L2, {-4, 4}, batches);
}

// A graph over 8-bit codes, held in one chunk or in several: the query is
// measured in a room the search keeps from one query to the next, and each
// position found is reported under the row id the storage gives it. A beam
// as wide as the graph reaches every node it can reach, so the answer is the
// exact top k over the codes. The graph is built by one thread from a fixed
// seed, the same on every run: threads racing on the lists may leave a node
// out of every list (this graph is sparse, m 8), and the test would then
// fail on some runs only.
TEST(GraphOverCodes, AnswersAreTheCodesTopKWhateverCameBefore) {
  const size_t n = 600, dim = 40, k = 10;
  const auto pts = random_points(n, dim, 21);
  std::vector<uint64_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = 1000 + 3 * i;
  struct Case {
    const char* name;
    std::vector<size_t> cuts;
    // Read back from its stored form: lists at a fixed stride, the codes
    // of a whole expansion measured in one call of the row kernel.
    bool read_back;
  };
  const Case cases[] = {{"one chunk", {0, n}, false},
                        {"three chunks", {0, 250, 251, n}, false},
                        {"one chunk, read back", {0, n}, true},
                        {"three chunks, read back", {0, 250, 251, n}, true}};
  prefilter::PassThroughPrefilter none;
  for (const Case& c : cases) {
    auto s = code_storage(pts, ids, c.cuts);
    ASSERT_TRUE(s) << c.name;
    auto g = build_hnsw_graph(**s, params_with(8, 64), hnsw::builder::HnswBuildOptions{21, 1});
    ASSERT_TRUE(g) << c.name;
    if (c.read_back) {
      g = hnsw::builder::hnsw_graph_from_batch(*hnsw::builder::hnsw_graph_to_batch(*g));
      ASSERT_TRUE(g) << c.name;
      ASSERT_TRUE(g->state().read_only) << c.name;
    }
    auto exact = [&](size_t query) {
      auto calc = sq::storage::SQDistCalculator::for_values(pts.values_of(query), **s);
      std::vector<std::pair<float, uint64_t>> all;
      for (uint32_t p = 0; p < n; ++p) all.push_back({*calc->distance(p), ids[p]});
      std::partial_sort(all.begin(), all.begin() + long(k), all.end());
      all.resize(k);
      return all;
    };
    std::map<size_t, std::vector<std::pair<float, uint64_t>>> first;
    for (size_t query : {3u, 250u, 599u, 3u, 250u}) {
      auto r = g->search(*pts.query(query), k, {n}, **s, none);
      ASSERT_TRUE(r) << c.name;
      std::vector<std::pair<float, uint64_t>> got;
      const auto d = distances_of(*r);
      const auto found = row_ids_of(*r);
      for (size_t i = 0; i < found.size(); ++i) got.push_back({d[i], found[i]});
      EXPECT_EQ(got, exact(query)) << c.name << ", query " << query;
      if (auto [it, fresh] = first.emplace(query, got); !fresh)
        EXPECT_EQ(got, it->second) << c.name << ", query " << query << " asked again";
    }
  }
}

// A generator keeps the heaps of the searches it served: a narrow search
// after a wide one, or one with an allowed set after one without, must not
// see what the earlier search left behind.
TEST_F(GraphSearch, AReusedGeneratorAnswersAsAFreshOne) {
  struct Case {
    size_t query;
    size_t width;
    bool even_only;
  };
  const Case cases[] = {{4, 64, false}, {9, 3, false}, {9, 40, true}, {4, 1, false}, {11, 64, false}, {11, 2, true}};
  VisitedGenerator evens_gen = VisitedGenerator::make(1000);
  auto evens = evens_gen.generate(1000);
  for (uint32_t i = 0; i < 1000; i += 2) evens.insert(i);
  VisitedGenerator reused = VisitedGenerator::make(0);
  LevelView bottom{&graph_->state(), 0};
  for (const Case& c : cases) {
    auto calc = *(*storage_)->distance_calculator(*data_->query(c.query));
    Neighbor start{0, distance_or_inf(*calc, 0)};
    const VisitedSet* allowed = c.even_only ? &evens : nullptr;
    std::vector<Neighbor> again, fresh;
    {
      auto visited = reused.generate(1000);
      again = beam_search(bottom, start, *calc, visited, c.width, allowed, size_t(2));
    }
    VisitedGenerator once = VisitedGenerator::make(1000);
    auto visited = once.generate(1000);
    fresh = beam_search(bottom, start, *calc, visited, c.width, allowed, size_t(2));
    EXPECT_EQ(again, fresh) << "query " << c.query << " width " << c.width;
    EXPECT_LE(again.size(), c.width);
    EXPECT_TRUE(std::is_sorted(again.begin(), again.end()));
    for (const Neighbor& n : again)
      if (c.even_only) EXPECT_EQ(n.id % 2, 0u) << n.id;
  }
}

// A calculator the walk knows only through its interface; `whole` rounds
// each distance down to a whole number, so that many distances tie.
class ThroughTheInterface final : public DistanceCalculatorInterface {
 public:
  ThroughTheInterface(const DistanceCalculatorInterface& inner, bool whole) : inner_(inner), whole_(whole) {}
  Result<float> distance(uint32_t position) const override {
    auto d = inner_.distance(position);
    if (d && whole_) return std::floor(*d);
    return d;
  }
  std::vector<float> distance_all() const override {
    std::vector<float> all = inner_.distance_all();
    if (whole_)
      for (float& d : all) d = std::floor(d);
    return all;
  }

 private:
  const DistanceCalculatorInterface& inner_;
  bool whole_;
};

// A walk without a filter keeps its candidates among its results; one that
// allows every node keeps them apart. Both expand the nearest node not yet
// expanded among the `width` best and stop when none is left, so where no
// two distances tie they return the same entries and measure the same
// nodes, over floats, codes or any calculator, on a graph being built or
// read back, as narrow as one entry or wider than the nodes it can reach.
// Where distances tie they may keep different nodes of the same distance;
// a walk that reaches every node returns every node either way.
TEST_F(GraphSearch, AWalkWithoutAFilterMatchesOneThatAllowsEveryNode) {
  const size_t n = 1000;
  std::vector<uint64_t> ids(n);
  std::iota(ids.begin(), ids.end(), uint64_t(0));
  auto codes = code_storage(*data_, ids, {0, n});
  ASSERT_TRUE(codes);
  auto building = build_hnsw_graph(**storage_, params_with(8, 64), hnsw::builder::HnswBuildOptions{5, 1});
  ASSERT_TRUE(building);
  ASSERT_FALSE(building->state().read_only);
  auto over_codes = build_hnsw_graph(**codes, params_with(8, 64), hnsw::builder::HnswBuildOptions{5, 1});
  ASSERT_TRUE(over_codes);
  over_codes = hnsw::builder::hnsw_graph_from_batch(*hnsw::builder::hnsw_graph_to_batch(*over_codes));
  ASSERT_TRUE(over_codes);

  enum class Measure { floats, interface, whole_numbers, codes };
  struct Case {
    const char* name;
    const HnswGraph* graph;
    Measure measure;
  };
  const Case cases[] = {{"floats, read back", graph_, Measure::floats},
                        {"floats, being built", &*building, Measure::floats},
                        {"a calculator, read back", graph_, Measure::interface},
                        {"whole-number distances, read back", graph_, Measure::whole_numbers},
                        {"codes, read back", &*over_codes, Measure::codes}};
  VisitedGenerator every_gen = VisitedGenerator::make(n);
  auto every = every_gen.generate(n);
  for (uint32_t i = 0; i < n; ++i) every.insert(i);
  // The fixture's graph is built on several threads, so which nodes a
  // narrow walk meets varies from run to run: the whole-number case must tie
  // in some walks, not in every one.
  size_t whole_number_walks_that_tie = 0;
  for (const Case& c : cases)
    for (size_t query : {0u, 333u, 777u})
      for (size_t width : {1u, 2u, 10u, 64u, 2000u})
        for (std::optional<size_t> look_ahead : {std::optional<size_t>(), std::optional<size_t>(8)}) {
          SCOPED_TRACE(::testing::Message()
                       << c.name << ", query " << query << ", width " << width << (look_ahead ? ", asking ahead" : ""));
          std::unique_ptr<DistanceCalculatorInterface> floats = *(*storage_)->distance_calculator(*data_->query(query));
          std::unique_ptr<DistanceCalculatorInterface> calc;
          if (c.measure == Measure::codes)
            calc = sq::storage::SQDistCalculator::for_values(data_->values_of(query), **codes);
          else if (c.measure != Measure::floats)
            calc = std::make_unique<ThroughTheInterface>(*floats, c.measure == Measure::whole_numbers);
          const DistanceCalculatorInterface& m = calc ? *calc : *floats;
          const LevelView bottom{&c.graph->state(), 0};
          const Neighbor start{0, distance_or_inf(m, 0)};
          VisitedGenerator g1 = VisitedGenerator::make(n), g2 = VisitedGenerator::make(n);
          auto v1 = g1.generate(n), v2 = g2.generate(n);
          const auto one = beam_search(bottom, start, m, v1, width, nullptr, look_ahead);
          const auto two = beam_search(bottom, start, m, v2, width, &every, look_ahead);
          ASSERT_TRUE(std::is_sorted(one.begin(), one.end()));
          ASSERT_EQ(one.size(), two.size());
          ASSERT_EQ(one.size(), std::min(width, v1.count())) << "every node measured is a result while there is room";
          // Ties among the distances the walk met.
          std::vector<int32_t> keys;
          for (uint32_t i = 0; i < n; ++i)
            if (v1.contains(i) || v2.contains(i)) keys.push_back(total_order_key(distance_or_inf(m, i)));
          std::sort(keys.begin(), keys.end());
          const bool ties = std::adjacent_find(keys.begin(), keys.end()) != keys.end();
          if (c.measure == Measure::whole_numbers && ties) ++whole_number_walks_that_tie;
          if (!ties || width >= n) {
            auto by_id = [](std::vector<Neighbor> v) {
              std::sort(v.begin(), v.end(), [](const Neighbor& a, const Neighbor& b) { return a.id < b.id; });
              return v;
            };
            EXPECT_EQ(by_id(one), by_id(two));
            if (!ties) EXPECT_EQ(one, two);
            size_t measured_by_one_only = 0;
            for (uint32_t i = 0; i < n; ++i) measured_by_one_only += v1.contains(i) != v2.contains(i);
            EXPECT_EQ(measured_by_one_only, 0u);
          }
        }
  EXPECT_GT(whole_number_walks_that_tie, 0u) << "the case meant to tie does";
}

// A thread keeps the visited sets it used: one sized for a small graph must
// grow for a large one, one from a large graph must serve a small one clean.
TEST_F(GraphSearch, OneThreadSearchesGraphsOfEverySize) {
  Points small_points = random_points(20, 8, 5);
  auto small_storage = small_points.storage();
  HnswGraph small = *build_hnsw_graph(*small_storage, params_with(4, 32));
  prefilter::PassThroughPrefilter none;
  auto small_answer = [&] {
    auto r = small.search(*small_points.query(3), 5, {20}, *small_storage, none);
    EXPECT_TRUE(r);
    return r ? row_ids_of(*r) : std::vector<uint64_t>{};
  };
  auto large_answer = [&] {
    auto r = graph_->search(*data_->query(7), 5, {40}, **storage_, none);
    EXPECT_TRUE(r);
    return r ? row_ids_of(*r) : std::vector<uint64_t>{};
  };
  // The graphs are built with random levels by several threads, so a node
  // may have no way in: what a search gives is each graph's own answer, as
  // a thread that never searched before finds it.
  std::vector<uint64_t> small_alone, large_alone;
  std::thread([&] { small_alone = small_answer(); }).join();
  std::thread([&] { large_alone = large_answer(); }).join();
  ASSERT_EQ(small_alone.size(), 5u);
  ASSERT_EQ(large_alone.size(), 5u);
  for (const auto* answer : {&small_alone, &large_alone})
    EXPECT_EQ(std::set<uint64_t>(answer->begin(), answer->end()).size(), 5u) << "five distinct rows";
  for (uint64_t id : small_alone) EXPECT_LT(id, 20u);

  std::vector<uint64_t> small_first, large_after, large_first, small_after;
  std::thread([&] {
    small_first = small_answer();
    large_after = large_answer();
  }).join();
  std::thread([&] {
    large_first = large_answer();
    small_after = small_answer();
  }).join();
  EXPECT_EQ(small_first, small_alone);
  EXPECT_EQ(large_after, large_alone) << "the small graph's visited set grew for the large one";
  EXPECT_EQ(large_first, large_alone);
  EXPECT_EQ(small_after, small_alone) << "the large graph's visited set serves the small one clean";
}

}  // namespace
}  // namespace vexil_index::vector::graph
