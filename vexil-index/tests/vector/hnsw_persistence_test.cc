/*
 * Checks that an HNSW graph survives the trip into a record batch and back. Graphs are built from
 * random points or spelled out row by row, written with hnsw_graph_to_batch, read with
 * hnsw_graph_from_batch, and compared by lists, counts, search answers or whole batches. Rows are
 * grouped level after level, and a JSON record in the schema metadata holds the level_offsets that
 * cut them into levels, so rows and offsets must agree. The last test reads a graph whose bottom
 * distances stay in the stored rows and fetches them through with_stored_distances before writing.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "graph_support.h"

namespace vexil_index::vector::hnsw::builder {
namespace {

using namespace vector::testing;
using graph::GraphNode;
using graph::Neighbor;

// Flattens the lists into one value array and a running end offset per list, after a leading 0:
// {{1, 2}, {0}} gives values 1, 2, 0 and offsets 0, 2, 3. An empty list repeats the previous
// offset.
col::ArrayRef u32_lists(const std::vector<std::vector<uint32_t>>& lists) {
  std::vector<int32_t> offsets{0};
  std::vector<uint32_t> values;
  for (const auto& l : lists) {
    values.insert(values.end(), l.begin(), l.end());
    offsets.push_back(int32_t(values.size()));
  }
  return *col::ListArray::try_new(col::Field::make("item", col::DataType::uint32(), true),
                                  buffer_from_vector(std::move(offsets)),
                                  col::UInt32Array::from_values(std::move(values)), std::nullopt);
}
// Row i here pairs with row i of u32_lists. Each column carries its own offsets, so a test can
// give the two lists of one row different lengths.
col::ArrayRef f32_lists(const std::vector<std::vector<float>>& lists) {
  std::vector<int32_t> offsets{0};
  std::vector<float> values;
  for (const auto& l : lists) {
    values.insert(values.end(), l.begin(), l.end());
    offsets.push_back(int32_t(values.size()));
  }
  return *col::ListArray::try_new(col::Field::make("item", col::DataType::float32(), true),
                                  buffer_from_vector(std::move(offsets)),
                                  col::Float32Array::from_values(std::move(values)), std::nullopt);
}

// The level limit goes only into the stored parameters. It is independent of how many ranges the
// offsets describe, so a test can make the two disagree.
std::string metadata_text(std::vector<uint64_t> offsets, uint16_t max_level = 2) {
  HnswMetadata m{0, params_with(2, 10, max_level), std::move(offsets)};
  return encode_record(m);
}

// A stored graph written by hand: three nodes on level 0, node 0 and 2 on
// level 1.
col::RecordBatch hand_batch(std::optional<std::string> meta, std::vector<uint32_t> ids = {0, 1, 2, 0, 2}) {
  // Rows 0 to 2 form level 0 and rows 3 and 4 form level 1, so the matching offsets are {0, 3, 5}.
  // Tests pass offsets or ids that contradict this layout to get a damaged batch; with no metadata
  // text the key is left out altogether.
  col::Metadata md;
  if (meta) md[std::string(kHnswMetadataKey)] = *meta;
  return batch_of({{"__vector_id", col::UInt32Array::from_values(ids)},
                   {"__neighbors", u32_lists({{1, 2}, {0}, {0}, {2}, {0}})},
                   {"_distance", f32_lists({{1, 4}, {1}, {4}, {4}, {4}})}},
                  md);
}

// A read graph gives every node every stored level: the levels a node of
// `built` occupies hold the same lists, the others are empty.
bool same_graph(const HnswGraph& built, const HnswGraph& read) {
  // Equal lengths must be established first, because the loop below uses the built graph's ids to
  // take snapshots of both graphs.
  if (built.len() != read.len() || built.num_levels() != read.num_levels() || !(built.params() == read.params()))
    return false;
  for (uint32_t i = 0; i < built.len(); ++i) {
    GraphNode a = built.node_snapshot(i), b = read.node_snapshot(i);
    if (b.num_levels() != read.num_levels()) return false;
    // The comparison is one-sided, so the argument order matters: for a node built on one level of
    // seven, the read graph must hold the same list at level 0 and empty lists at levels 1 to 6.
    for (size_t l = 0; l < b.num_levels(); ++l)
      if (b.neighbors[l] != (l < a.num_levels() ? a.neighbors[l] : std::vector<Neighbor>{})) return false;
  }
  return true;
}

TEST(HnswPersistence, RoundTripsABuiltGraph) {
  auto pts = random_points(800, 8, 11);
  auto s = pts.storage();
  auto g = build_hnsw_graph(*s, params_with(6, 30));
  ASSERT_TRUE(g);
  auto batch = hnsw_graph_to_batch(*g);
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_EQ(batch->schema()->fields(), build_graph_schema()->fields());
  auto meta = parse_record<HnswMetadata>(batch->schema()->metadata().at(std::string(kHnswMetadataKey)));
  ASSERT_TRUE(meta);
  // Eight boundaries delimit seven levels: level l owns the rows from entry l up to entry l + 1,
  // and the last entry is the total row count. Level 0 holds every node, hence 800 at index 1.
  ASSERT_EQ(meta->level_offsets.size(), 8u);
  EXPECT_EQ(meta->level_offsets[1], 800u);
  EXPECT_EQ(uint64_t(batch->num_rows()), meta->level_offsets.back());
  auto* ids = col::as_primitive<col::UInt32Type>(*batch->column(0));
  for (size_t l = 0; l < 7; ++l) {
    EXPECT_EQ(meta->level_offsets[l + 1] - meta->level_offsets[l], g->level_count(l));
    EXPECT_EQ(ids->values()[meta->level_offsets[l]], 0u) << "node 0 opens level " << l;
  }

  auto read = hnsw_graph_from_batch(*batch);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(same_graph(*g, *read));
  // Written again, every node has a row on every level; from then on the
  // stored form is stable.
  auto again = hnsw_graph_to_batch(*read);
  ASSERT_TRUE(again);
  // 800 nodes on seven levels make 5600 rows. The first batch had rows only for the levels a node
  // was built on, which is why the whole-batch comparison below starts from this second batch and
  // not from the first.
  EXPECT_EQ(again->num_rows(), 800 * 7);
  auto reread = hnsw_graph_from_batch(*again);
  ASSERT_TRUE(reread);
  EXPECT_TRUE(same_graph(*read, *reread));
  EXPECT_EQ(*hnsw_graph_to_batch(*reread), *again);

  prefilter::PassThroughPrefilter none;
  // The first, an inner and the last point serve as queries. Equal lists lead to equal walks, so
  // the answers are compared exactly, without a tolerance.
  for (size_t q : {0u, 123u, 799u}) {
    auto a = g->search(*pts.query(q), 10, {30}, *s, none);
    auto b = read->search(*pts.query(q), 10, {30}, *s, none);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
  }
}

TEST(HnswPersistence, EmptyGraphs) {
  auto written = hnsw_graph_to_batch(HnswGraph::empty());
  ASSERT_TRUE(written);
  EXPECT_EQ(written->num_rows(), 0);
  auto meta = parse_record<HnswMetadata>(written->schema()->metadata().at(std::string(kHnswMetadataKey)));
  ASSERT_TRUE(meta);
  // The empty graph is written with the default seven levels, each an empty range, which takes
  // eight zeros. The default metadata checked at the end of this test has one offset fewer.
  EXPECT_EQ(meta->level_offsets, std::vector<uint64_t>(8, 0));

  // The stored parameters of an empty batch are not read back.
  auto built = build_hnsw_graph(*Points{{}, 2}.storage(), params_with(3, 9, 2));
  auto batch = hnsw_graph_to_batch(*built);
  ASSERT_TRUE(batch);
  for (const col::RecordBatch& b : {*batch, col::RecordBatch::new_empty(build_graph_schema())}) {
    auto g = hnsw_graph_from_batch(b);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->len(), 0u);
    EXPECT_EQ(g->num_levels(), 0u);
    EXPECT_EQ(g->params(), graph::default_build_params());
    EXPECT_EQ(g->visited_queue_capacity(), 1u);
    EXPECT_EQ(g->visited_queue_size(), 0u);
  }
  // A partition without rows records the default metadata, whose stored
  // form keeps the prefetch distance and seven level offsets; it goes by
  // two names.
  for (auto make : {&default_hnsw_metadata, &hnsw_metadata_default})
    EXPECT_EQ(encode_record(make()),
              "{\"entry_point\":0,\"params\":{\"max_level\":7,\"m\":20,\"ef_construction\":150,"
              "\"prefetch_distance\":2},\"level_offsets\":[0,0,0,0,0,0,0]}");
}

TEST(HnswPersistence, GraphsDisplayTheirLevelCount) {
  auto built = build_hnsw_graph(*random_points(12, 4, 3).storage(), params_with(4, 10, 7));
  EXPECT_EQ(format_hnsw(*built), "HNSW(max_layers: 7)");
  // A stored graph shows the level count of its stored parameters, 0 too.
  for (uint16_t max_level : {uint16_t(3), uint16_t(0)}) {
    // The offsets describe two levels in both rounds while the parameters say 3 or 0, so the
    // displayed number can come only from the parameters.
    auto read = hnsw_graph_from_batch(hand_batch(metadata_text({0, 3, 5}, max_level)));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(format_hnsw(*read), "HNSW(max_layers: " + std::to_string(max_level) + ")");
  }
}

TEST(HnswPersistence, OneLevelGraph) {
  auto pts = random_points(30, 4, 2);
  auto g = build_hnsw_graph(*pts.storage(), params_with(4, 10, 1));
  auto batch = hnsw_graph_to_batch(*g);
  ASSERT_TRUE(batch);
  auto meta = parse_record<HnswMetadata>(batch->schema()->metadata().at(std::string(kHnswMetadataKey)));
  // A single level needs just its start and its end, and all 30 nodes have a row on it.
  EXPECT_EQ(meta->level_offsets, (std::vector<uint64_t>{0, 30}));
}

TEST(HnswPersistence, ReadsHandWrittenBatches) {
  auto g = hnsw_graph_from_batch(hand_batch(metadata_text({0, 3, 5})));
  ASSERT_TRUE(g) << g.error().message();
  ASSERT_EQ(g->len(), 3u);
  EXPECT_EQ(g->level_count(0), 3u);
  // Level 1 counts the nodes that have a row there, 0 and 2. The empty list that node 1 receives
  // does not add to the count.
  EXPECT_EQ(g->level_count(1), 2u);
  // Ids and distances are joined by position: row 0 has ids {1, 2} and distances {1, 4}, which
  // become the pairs (1, 1) and (2, 4).
  EXPECT_EQ(g->node_snapshot(0).neighbors[0], (std::vector<Neighbor>{{1, 1}, {2, 4}}));
  // The bottom level's ids are also available as a plain list without distances, and it must match
  // the pairs above.
  EXPECT_EQ(*g->node_snapshot(0).bottom_ids, (std::vector<uint32_t>{1, 2}));
  // Node 1 has no row on level 1: an empty list there; written again it
  // gets a row.
  EXPECT_TRUE(g->node_snapshot(1).neighbors[1].empty());
  auto rewritten = hnsw_graph_to_batch(*g);
  ASSERT_TRUE(rewritten);
  // Three nodes on two levels make six rows, one more than the five that were read.
  EXPECT_EQ(rewritten->num_rows(), 6);

  // A later row of the same node wins; unequal lists keep the shorter length;
  // extra columns, another order and other metadata are accepted.
  col::Metadata md{{std::string(kHnswMetadataKey), metadata_text({0, 2}, 1)}, {"other", "x"}};
  // The offsets {0, 2} make one level of two rows, and the length of that first range sets the
  // node count to 2. Row 1 repeats id 0 and replaces row 0; its ids {0, 1} and lone distance 5
  // shrink to the pair (0, 5). Row 2 lies past the last offset. The shuffled columns also require
  // lookup by name.
  auto odd = batch_of({{"extra", col::Int32Array::from_values({7, 7, 7})},
                       {"_distance", f32_lists({{1, 2, 3}, {5}, {9}})},
                       {"__neighbors", u32_lists({{1}, {0, 1}, {1}})},
                       {"__vector_id", col::UInt32Array::from_values({0, 0, 1})}},
                      md);
  auto g2 = hnsw_graph_from_batch(odd);
  ASSERT_TRUE(g2) << g2.error().message();
  ASSERT_EQ(g2->len(), 2u) << "rows outside every level are ignored";
  EXPECT_EQ(g2->node_snapshot(0).neighbors[0], (std::vector<Neighbor>{{0, 5}}));
}

// The stored entry point is read as it stands, whatever its value: the
// searches start from node 0, and writing the graph again keeps it.
TEST(HnswPersistence, TheStoredEntryPointIsReadAsItStands) {
  // With nodes 0 to 2, entry point 7 names none of them. A range check on this field would make
  // the read below fail.
  HnswMetadata m{7, params_with(2, 10, 2), {0, 3, 5}};
  auto g = hnsw_graph_from_batch(hand_batch(encode_record(m)));
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->len(), 3u);
  auto rewritten = hnsw_graph_to_batch(*g);
  ASSERT_TRUE(rewritten) << rewritten.error().message();
  auto meta = parse_record<HnswMetadata>(rewritten->schema()->metadata().at(std::string(kHnswMetadataKey)));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->entry_point, 7u);
}

TEST(HnswPersistence, DamagedBatchesAreRefused) {
  struct Case {
    const char* what;
    col::RecordBatch batch;
    std::string message;  // empty: any Index error
  };
  // Keeping columns 1 and 2 drops the id column and leaves the metadata case otherwise as in a
  // good batch.
  auto no_ids = hand_batch(metadata_text({0, 3, 5})).project({1, 2});
  // Row count, lists and offsets agree here and in the null case below, so the id column alone is
  // what the reader has to refuse.
  auto wrong_type = batch_of({{"__vector_id", col::Int64Array::from_values({0, 1, 2})},
                              {"__neighbors", u32_lists({{}, {}, {}})},
                              {"_distance", f32_lists({{}, {}, {}})}},
                             {{std::string(kHnswMetadataKey), metadata_text({0, 3})}});
  auto null_id = batch_of({{"__vector_id", col::UInt32Array::from({0, std::nullopt})},
                           {"__neighbors", u32_lists({{}, {}})},
                           {"_distance", f32_lists({{}, {}})}},
                          {{std::string(kHnswMetadataKey), metadata_text({0, 2})}});
  // The measure is five rows and, under {0, 3, 5}, three nodes. Id 3 is then out of range; {0, 2,
  // 5} leaves nodes 0 and 1 while row 0 lists neighbour 2; {0} bounds no level; {0, 3, 6} claims a
  // sixth row.
  std::vector<Case> cases = {
      {"no key", hand_batch(std::nullopt), "vexil:hnsw not found"},
      {"bad json", hand_batch("{\"entry_point\": 0"), ""},
      {"missing column", *no_ids, ""},
      {"wrong type", wrong_type, ""},
      {"null id", null_id, ""},
      {"id past the nodes", hand_batch(metadata_text({0, 3, 5}), {0, 1, 2, 0, 3}), ""},
      {"neighbour past the nodes", hand_batch(metadata_text({0, 2, 5})), ""},
      {"one offset", hand_batch(metadata_text({0})), ""},
      {"decreasing offsets", hand_batch(metadata_text({0, 3, 2})), ""},
      {"offsets past the end", hand_batch(metadata_text({0, 3, 6})), ""},
  };
  for (const Case& c : cases) {
    auto r = hnsw_graph_from_batch(c.batch);
    ASSERT_FALSE(r) << c.what;
    // The kind must be Index whichever step notices the damage, JSON decoding and column lookup
    // included.
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::Index) << c.what;
    if (!c.message.empty()) EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
  // The decoder's own wording sits in the middle of the message, so only both ends are pinned. The
  // tail repeats the raw text that failed to decode.
  auto bad_json = hnsw_graph_from_batch(hand_batch("{\"entry_point\": 0"));
  EXPECT_TRUE(bad_json.error().message().starts_with("Failed to decode HNSW metadata: ")) << bad_json.error().message();
  EXPECT_TRUE(bad_json.error().message().ends_with(", json: {\"entry_point\": 0"));
}

TEST(HnswPersistence, FixedSeedAndOneThreadGiveTheSameBytes) {
  auto pts = random_points(1500, 16, 5);
  auto s = pts.storage();
  // Seed first, then thread count. Equal bytes are expected only with one thread.
  HnswBuildOptions one{1234, 1};
  auto a = hnsw_graph_to_batch(*build_hnsw_graph(*s, params_with(8, 40), one));
  auto b = hnsw_graph_to_batch(*build_hnsw_graph(*s, params_with(8, 40), one));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Without this check, a builder that ignored its seed would pass the comparison above.
  auto other_seed = hnsw_graph_to_batch(*build_hnsw_graph(*s, params_with(8, 40), HnswBuildOptions{99, 1}));
  EXPECT_FALSE(*a == *other_seed);

  // Many threads change the graph, not the quality of the answers.
  auto queries = random_points(100, 16, 6);
  auto serial = build_hnsw_graph(*s, params_with(8, 40), one);
  auto parallel = build_hnsw_graph(*s, params_with(8, 40), HnswBuildOptions{1234, 15});
  ASSERT_TRUE(serial && parallel);
  // With 100 queries and 10 neighbours each, a tolerance of 0.01 allows the two graphs to differ
  // by about ten answers in 1000.
  double r1 = recall_at(*serial, *s, pts, queries, 10, 100);
  double r15 = recall_at(*parallel, *s, pts, queries, 10, 100);
  EXPECT_GT(r1, 0.9);
  EXPECT_NEAR(r1, r15, 0.01) << "one thread " << r1 << ", fifteen " << r15;
}

}  // namespace
}  // namespace vexil_index::vector::hnsw::builder

namespace vexil_index::vector::hnsw::builder {
namespace {

using vector::testing::Points;
using vector::testing::random_points;

// Stored rows read again: the batch given (none: a failed read), reads
// counted.
pv::runtime::Task<Result<col::RecordBatch>> stored_rows(std::optional<col::RecordBatch> rows, int* reads) {
  // Counted before the outcome is known, so a failed read counts too. The coroutine owns its copy
  // of the rows, but the counter is a bare pointer and must outlive the task.
  ++*reads;
  if (!rows) co_return pv::Err(vexil_core::Error::index("disk gone"));
  co_return *rows;
}

// A graph read with its stored rows at hand leaves the bottom level's
// distances there: searches answer as before, the graph holds 4 bytes an
// entry less, and it is written again only once they are read back, from
// rows that must still hold its lists.
TEST(HnswPersistence, ReadWithItsRowsLeavesTheBottomDistancesThere) {
  Points pts = random_points(900, 8, 5);
  auto s = pts.storage();
  auto built = build_hnsw_graph(*s, params_with(8, 40), HnswBuildOptions{3, 1});
  ASSERT_TRUE(built);
  auto batch = *hnsw_graph_to_batch(*built);
  // Same points and parameters under another seed: a well-formed batch whose lists differ, used
  // below as the wrong rows.
  auto other = *hnsw_graph_to_batch(*build_hnsw_graph(*s, params_with(8, 40), HnswBuildOptions{99, 1}));
  int reads = 0;
  auto held = hnsw_graph_from_batch(batch);
  // Passing a way to read the rows again is what lets the graph drop its bottom distances; the
  // call above without one keeps them. The lambda refers to locals declared before the graph, so
  // they outlive it.
  auto lean = hnsw_graph_from_batch(batch, [&] { return stored_rows(batch, &reads); });
  ASSERT_TRUE(held && lean);
  const auto& bottom = lean->state().compact[0];
  ASSERT_FALSE(bottom.slots.empty()) << "the case needs a slotted bottom level";
  EXPECT_TRUE(bottom.dists_stored);
  EXPECT_TRUE(bottom.dists.empty());
  for (size_t l = 1; l < lean->state().compact.size(); ++l) EXPECT_FALSE(lean->state().compact[l].dists_stored) << l;
  // The saving is measured by capacity and not by size, because the vector's whole allocation is
  // counted.
  EXPECT_EQ(held->size_of_children() - lean->size_of_children(),
            held->state().compact[0].dists.capacity() * sizeof(float));
  EXPECT_EQ(reads, 0) << "nothing is read again to open the graph";

  prefilter::PassThroughPrefilter none;
  // Distances in the answers must match too, so a search may not depend on the distances kept in
  // the lists.
  for (size_t q : {0u, 17u, 444u}) {
    auto a = held->search(*pts.query(q), 10, {40}, *s, none);
    auto b = lean->search(*pts.query(q), 10, {40}, *s, none);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b) << q;
  }
  for (uint32_t id : {0u, 1u, 450u, 899u}) {
    GraphNode h = held->node_snapshot(id), n = lean->node_snapshot(id);
    ASSERT_EQ(n.num_levels(), h.num_levels());
    ASSERT_EQ(n.neighbors[0].size(), h.neighbors[0].size()) << id;
    // Ids and distances are checked separately: an absent distance reads as NaN, which equals
    // nothing, so comparing whole neighbours would fail.
    for (size_t i = 0; i < n.neighbors[0].size(); ++i) {
      EXPECT_EQ(n.neighbors[0][i].id, h.neighbors[0][i].id) << id;
      EXPECT_TRUE(std::isnan(n.neighbors[0][i].dist)) << id;
    }
    for (size_t l = 1; l < n.num_levels(); ++l) EXPECT_EQ(n.neighbors[l], h.neighbors[l]) << id << " " << l;
  }
  // The graph has only NaN to offer for the bottom distances, so writing must fail until they are
  // fetched.
  auto refused = hnsw_graph_to_batch(*lean);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::Index);
  EXPECT_NE(refused.error().message().find("read them back"), std::string::npos) << refused.error().message();

  struct Case {
    const char* name;
    std::optional<col::RecordBatch> rows;
    const char* error;  // null: the distances come back
  };
  Case cases[] = {
      {"the same rows", batch, nullptr},
      {"rows of another graph", other, "no longer hold its lists"},
      {"a failed read", std::nullopt, "disk gone"},
  };
  for (auto& c : cases) {
    // Declared ahead of the graph, whose callback holds a reference to it.
    int n = 0;
    auto g = hnsw_graph_from_batch(batch, [&] { return stored_rows(c.rows, &n); });
    ASSERT_TRUE(g) << c.name;
    auto full = pv::runtime::block_on(with_stored_distances(*g));
    // One read is made in all three cases, including the one that fails: there is no retry.
    EXPECT_EQ(n, 1) << c.name;
    if (c.error) {
      ASSERT_FALSE(full) << c.name;
      EXPECT_NE(full.error().message().find(c.error), std::string::npos) << c.name << ": " << full.error().message();
      continue;
    }
    ASSERT_TRUE(full) << c.name << ": " << full.error().message();
    auto again = hnsw_graph_to_batch(*full);
    ASSERT_TRUE(again) << c.name;
    // The yardstick is the held graph written again and not the original batch, because a graph
    // that was read writes a row for each node on every level.
    EXPECT_EQ(*again, *hnsw_graph_to_batch(*held)) << c.name << ": as the graph that held its distances writes";
  }
  // A graph that holds its distances is given back as it is.
  auto same = pv::runtime::block_on(with_stored_distances(*held));
  ASSERT_TRUE(same);
  // Equal addresses show that the state is shared, neither copied nor rebuilt.
  EXPECT_EQ(&same->state(), &held->state());
}

}  // namespace
}  // namespace vexil_index::vector::hnsw::builder
