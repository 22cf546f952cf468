/*
 * Builds a layered proximity graph over a vector storage and converts it to and from a record
 * batch. Node levels are drawn on one thread, then worker threads insert the nodes in parallel:
 * each walks down from node 0, takes its own lists from a beam search, and offers itself to the
 * nodes in them. The same diversity rule cuts the lists on both sides of a link. Shared lists
 * change under the lock of their node and must be published afterwards for readers to see the
 * change. Reading a batch back checks its rows and fills compact arrays, whose distances may be
 * left in storage and fetched again later.
 */
#include "vexil_index/vector/hnsw/builder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <shared_mutex>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "pv/base/random.h"
#include "pv/tracing/tracing.h"
#include "vexil_core/unsupported.h"
#include "vexil_core/utils/runtime.h"
#include "vexil_index/vector/flat/storage.h"
#include "vexil_index/vector/index.h"

namespace vexil_index::vector::hnsw::builder {

using graph::GraphNode;
using graph::GraphState;
using graph::LevelView;
using graph::LockedNode;
using graph::Neighbor;
using graph::VisitedGenerator;

namespace {

constexpr std::string_view kTarget = "vexil_index::vector::hnsw::builder";

// Falls back to 1 when the count is unavailable or zero, so the visited pools sized from it have
// at least one slot.
size_t compute_threads() {
  auto n = vexil_core::utils::runtime::compute_cpu_count();
  return n && *n > 0 ? size_t(*n) : 1;
}

// Each thread seeds its own generator from the operating system once, on its first call, so no
// lock is needed and later calls just step the generator.
uint32_t os_seeded_word() {
  thread_local std::mt19937 rng = [] {
    uint32_t seed[4];
    pv::os_random_bytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(seed), sizeof seed));
    std::seed_seq seq(std::begin(seed), std::end(seed));
    return std::mt19937(seq);
  }();
  return rng();
}

}  // namespace

// The entries of a list that the diversity rule keeps, nearest first.
Result<std::vector<Neighbor>> select_diverse(const HnswBuildParams& params,
                                             const graph::VectorStorageInterface& storage,
                                             const std::vector<Neighbor>& list, size_t level);

namespace {

// Offers the new node x to every node of its final list on a level; a link
// is added only when it beats the target's last entry (or the list is short).
// A full list that takes one more entry is cut by the diversity rule, which
// measures many pairs: that work runs on a copy without the lock, and the
// result goes in only if the list did not change meanwhile (else the cut is
// made again under the lock). Readers of a popular node so never wait on it.
Status connect_back(GraphState& g, const graph::VectorStorageInterface& storage, uint32_t x, size_t level,
                    const std::vector<Neighbor>& edges) {
  // A list below this limit reports +infinity as its worst distance and so accepts a link of
  // finite distance. A cut can leave a list well below the limit, which opens it to new links
  // again.
  size_t limit = graph::max_neighbors(g.params, level);
  std::vector<Neighbor> before, grown;
  for (const Neighbor& e : edges) {
    LockedNode& y = g.nodes[e.id];
    float worst;
    {
      std::shared_lock lock(y.lock);
      worst = y.node.worst_distance(level, limit);
      // The copy is taken just for a full list. An empty `before` therefore tells the code below
      // that the link fits without a cut prepared in advance.
      if (graph::total_less(e.dist, worst) && y.node.neighbors[level].size() >= limit)
        before = y.node.neighbors[level];
      else
        before.clear();
    }
    if (!graph::total_less(e.dist, worst)) continue;
    std::optional<std::vector<Neighbor>> cut;
    if (!before.empty()) {
      grown = before;
      grown.push_back({x, e.dist});
      cut = PV_TRY(select_diverse(g.params, storage, grown, level));
    }
    std::unique_lock lock(y.lock);
    // The comparison covers ids and distances in order, so a cut made from the copy cannot
    // overwrite a link that another thread added in between.
    if (cut && y.node.neighbors[level] == before) {
      y.node.neighbors[level] = std::move(*cut);
      y.node.refresh_neighbor_ids(level);
      continue;
    }
    // Reached when the list had room or has changed since the copy. The worst distance read
    // earlier may be out of date here, but it need not be tested again: if the list is now too
    // long, the cut sorts it and decides which entries stay, the new one included.
    y.node.push_neighbor(level, x, e.dist);
    PV_TRY(shrink_neighbors(g.params, storage, e.id, y.node, level));
  }
  return {};
}

// Levels above the node's own serve to find a good start; its own levels get a full beam search.
// With max_level 7 and a node of 2 levels, the greedy walk covers levels 6 to 2 and the beam
// search levels 1 and 0. `gen` must belong to the calling thread, since its bits are reused for
// every level.
Status insert_node(GraphState& g, uint32_t x, VisitedGenerator& gen, const graph::VectorStorageInterface& storage) {
  LockedNode& node = g.nodes[x];
  size_t levels;
  {
    std::shared_lock lock(node.lock);
    levels = node.node.num_levels();
  }
  auto calc = PV_TRY(storage.distance_calculator_from_id(x));
  Neighbor e{g.entry_point, PV_TRY(storage.distance_between(x, g.entry_point))};
  for (int level = int(g.params.max_level) - 1; level >= int(levels); --level)
    e = graph::greedy_search(LevelView{&g, size_t(level)}, e, *calc, g.params.prefetch_distance);
  std::vector<std::vector<Neighbor>> finals(levels);
  {
    // The node's write lock is held through its own searches. That cannot block on itself: x
    // appears in no other node's list until connect_back runs, so the search does not meet x, and
    // the entry node 0 is not inserted here.
    std::unique_lock lock(node.lock);
    for (int level = int(levels) - 1; level >= 0; --level) {
      g.level_count[size_t(level)].fetch_add(1, std::memory_order_relaxed);
      // Each level needs a fresh set, because marks left from the level above would hide nodes
      // that also exist on this one.
      auto visited = gen.generate(g.num_nodes);
      auto r = graph::beam_search(LevelView{&g, size_t(level)}, e, *calc, visited, g.params.ef_construction, nullptr,
                                  g.params.prefetch_distance);
      // The beam may return up to ef_construction entries, more than a list may hold. They arrive
      // nearest first, and shrink_neighbors cuts them to the level's limit and publishes the ids.
      for (const Neighbor& n : r) node.node.push_neighbor(size_t(level), n.id, n.dist);
      PV_TRY(shrink_neighbors(g.params, storage, x, node.node, size_t(level)));
      // A copy is kept because, once x is linked from elsewhere, other threads can change its
      // lists while connect_back is still going through the edges.
      finals[size_t(level)] = node.node.neighbors[size_t(level)];
      // The nearest node found here starts the next level down; an empty result keeps the previous
      // start.
      if (!r.empty()) e = r.front();
    }
  }
  // The back links come last, when x's lists are published on each of its levels: from the first
  // link on, other insertions can walk through x. Its lock is released by now, so they do not wait
  // for the rest of the linking.
  for (size_t level = 0; level < levels; ++level) PV_TRY(connect_back(g, storage, x, level, finals[level]));
  return {};
}

}  // namespace

uint16_t draw_level(const HnswBuildParams& params, uint32_t word) {
  float ml = -1.0f / std::log(float(params.m));
  // The top 24 bits fit a float exactly, so u lies in [0, 1) and cannot round up to 1. A u of 0
  // makes the logarithm infinite, which the clamp and the cap below turn into the highest level.
  float u = float(word >> 8) * (1.0f / 16777216.0f);
  float x = std::log(u) * ml;
  // Must precede the clamp, which lets NaN through, and converting NaN to an integer is undefined.
  // It arises for m = 0 with u = 0, where minus infinity is multiplied by zero.
  if (std::isnan(x)) x = 0;
  x = std::clamp(x, 0.0f, 65535.0f);
  auto level = uint32_t(x);
  uint32_t cap = params.max_level == 0 ? 0 : uint32_t(params.max_level) - 1;
  return uint16_t(std::min(level, cap));
}

// A candidate stays when it is strictly nearer to the list's owner than to every entry kept before
// it. For an owner at 0 on a line with squared distances, candidates 1, 2 and -3 have distances 1,
// 4 and 9: 1 is kept, 2 is dropped because it lies at 1 from the kept 1, and -3 is kept because it
// lies at 16 from it. The result may be shorter than the limit; dropped entries do not fill the
// gap.
Result<std::vector<Neighbor>> select_diverse(const HnswBuildParams& params,
                                             const graph::VectorStorageInterface& storage,
                                             const std::vector<Neighbor>& list, size_t level) {
  size_t limit = graph::max_neighbors(params, level);
  std::vector<Neighbor> sorted = list;
  // The rule depends on this order: each candidate is compared with nearer ones already kept, and
  // the nearest is kept without any comparison.
  std::sort(sorted.begin(), sorted.end());
  std::vector<Neighbor> selected;
  selected.reserve(limit);
  // Float rows are measured in place; any other storage through a
  // calculator made for each candidate.
  std::optional<flat::storage::FloatRows> rows;
  if (auto* f = dynamic_cast<const flat::storage::FlatFloatStorage*>(&storage)) rows = f->float_rows();
  for (const Neighbor& u : sorted) {
    if (selected.size() >= limit) break;
    bool keep = true;
    if (!selected.empty()) {
      std::unique_ptr<graph::DistanceCalculatorInterface> from_u;
      // A candidate outside the directly readable rows falls back to a calculator. The first
      // candidate needs neither, as nothing has been kept yet.
      if (!rows || u.id >= rows->rows) from_u = PV_TRY(storage.distance_calculator_from_id(u.id));
      for (const Neighbor& w : selected) {
        // A pair that cannot be measured counts as infinitely far apart, so it gives no reason to
        // drop a candidate of finite distance.
        float d = from_u ? graph::distance_or_inf(*from_u, w.id)
                         : (w.id < rows->rows ? rows->distance(rows->row(u.id), w.id)
                                              : std::numeric_limits<float>::infinity());
        // A tie drops the candidate. Under L2, a second copy of a kept vector is at distance 0
        // from it and so is dropped as well.
        if (!graph::total_less(u.dist, d)) {
          keep = false;
          break;
        }
      }
    }
    if (keep) selected.push_back(u);
  }
  return selected;
}

// The caller must hold the node's write lock. A list within the limit keeps its entries and order,
// but its ids are published all the same, so this also completes a plain push. If the cut fails,
// the list stays uncut and unpublished, and the error goes up to the caller.
Status shrink_neighbors(const HnswBuildParams& params, const graph::VectorStorageInterface& storage, uint32_t node,
                        GraphNode& n, size_t level) {
  (void)node;
  auto& list = n.neighbors[level];
  if (list.size() > graph::max_neighbors(params, level)) list = PV_TRY(select_diverse(params, storage, list, level));
  n.refresh_neighbor_ids(level);
  return {};
}

Result<HnswGraph> build_hnsw_graph(const graph::VectorStorageInterface& storage, const HnswBuildParams& params,
                                   const HnswBuildOptions& options) {
  if (params.max_level == 0) return pv::Err(Error::index("HNSW build: max_level must be at least 1"));
  size_t n = storage.len();
  // Ids run to n - 1, so this bound also keeps the largest 32-bit value free, which the compact
  // lists use as their filler.
  if (n > size_t(std::numeric_limits<uint32_t>::max()))
    return pv::Err(Error::index(fmt::format("HNSW build: {} vectors do not fit 32-bit node ids", n)));
  auto state = std::make_shared<GraphState>();
  state->params = params;
  state->level_count = std::vector<std::atomic<uint64_t>>(params.max_level);
  size_t threads = compute_threads();
  state->visited_pool.set_capacity(threads);
  // These generators are for later searches on the finished graph; the insertions below make their
  // own.
  for (size_t i = 0; i < threads; ++i) state->visited_pool.put(std::make_unique<VisitedGenerator>());
  state->num_nodes = n;
  state->nodes = std::make_unique<LockedNode[]>(n);
  std::optional<std::mt19937> seeded;
  // Both halves of the seed are folded into 32 bits, so different seeds can draw the same levels:
  // 1 and 4294967296 both give 1.
  if (options.seed) seeded.emplace(uint32_t(*options.seed ^ (*options.seed >> 32)));
  for (size_t j = 0; j < n; ++j) {
    // Levels are drawn here, before any worker starts, so a seed gives the same levels whatever
    // the thread count. Node 0 takes every level without using up a word, since each descent
    // begins there. The number of levels of a node does not change afterwards.
    size_t levels = j == 0 ? params.max_level : size_t(draw_level(params, seeded ? (*seeded)() : os_seeded_word())) + 1;
    state->nodes[j].node = GraphNode::make(levels);
  }
  pv::tracing::event(
      pv::tracing::Level::info, kTarget,
      fmt::format("Building HNSW graph: num={}, max_levels={}, m={}, ef_construction={}, distance_type:{}", n,
                  params.max_level, params.m, params.ef_construction,
                  vexil_linalg::distance::display_name(storage.distance_type())));
  if (n == 0) return HnswGraph(std::move(state));
  // Node 0 is counted here because the parallel loop starts at node 1, and the level 0 check at
  // the end expects it.
  for (size_t l = 0; l < params.max_level; ++l) state->level_count[l].fetch_add(1);
  if (n > 1) {
    // A storage that cannot measure its own vectors fails here, once.
    PV_TRY(storage.distance_calculator_from_id(0));
    std::mutex failure_mutex;
    std::optional<Error> failure;
    GraphState& g = *state;
    auto work = [&] {
      tbb::parallel_for(tbb::blocked_range<uint32_t>(1, uint32_t(n)), [&](const tbb::blocked_range<uint32_t>& r) {
        // One generator per range suffices: the range's nodes are inserted one after another, each
        // ending the set before it.
        VisitedGenerator gen = VisitedGenerator::make(n);
        for (uint32_t x = r.begin(); x != r.end(); ++x) {
          auto st = insert_node(g, x, gen, storage);
          if (!st) {
            std::lock_guard lock(failure_mutex);
            if (!failure) failure.emplace(std::move(st).error());
            // Ends this range alone; other ranges carry on until they finish or fail themselves.
            // The first recorded error is returned after the loop, and the partly linked graph is
            // dropped.
            return;
          }
        }
      });
    };
    // The arena limits how many threads insert at once, with a request of 0 raised to 1. Without
    // the option, the loop runs in the caller's current arena.
    if (options.threads) {
      tbb::task_arena arena(int(std::max<size_t>(1, *options.threads)));
      arena.execute(work);
    } else {
      work();
    }
    if (failure) return pv::Err(std::move(*failure));
  }
  if (state->level_count[0].load() != n)
    return pv::Err(Error::internal(
        fmt::format("HNSW build: level 0 counts {} nodes, expected {}", state->level_count[0].load(), n)));
  return HnswGraph(std::move(state));
}

// ---- stored form ----

namespace {

// The writer picks the list item fields by position (1 and 2), so the order matters there; the
// reader finds the columns by name.
const col::Fields& graph_fields() {
  static const col::Fields fields = [] {
    return col::Fields{
        col::Field::make("__vector_id", col::DataType::uint32(), true),
        col::Field::make("__neighbors", col::DataType::list(col::Field::make("item", col::DataType::uint32(), true)),
                         true),
        col::Field::make("_distance", col::DataType::list(col::Field::make("item", col::DataType::float32(), true)),
                         true),
    };
  }();
  return fields;
}

Error bad_batch(const std::string& what) { return Error::index("HNSW graph batch: " + what); }

}  // namespace

}  // namespace vexil_index::vector::hnsw::builder

namespace vexil_index::vector::hnsw {

col::SchemaRef build_graph_schema() { return col::Schema::make(builder::graph_fields()); }

}  // namespace vexil_index::vector::hnsw

namespace vexil_index::vector::hnsw::builder {

// Rows are written level by level, in ascending node id within each, and level_offsets marks where
// each level starts. For three nodes with only node 0 on a second level, a built graph gives the
// ids 0, 1, 2, 0 and the offsets 0, 3, 4. A graph that was read back writes a row for every node
// on every level, empty lists included, giving the offsets 0, 3, 6.
Result<col::RecordBatch> hnsw_graph_to_batch(const HnswGraph& graph) {
  const GraphState& g = graph.state();
  // Such a level still returns ids but an empty span of distances, so the copying below would read
  // past its end.
  for (const auto& c : g.compact)
    if (c.dists_stored)
      return pv::Err(Error::index(
          "HNSW graph: the distances of a level are only in the stored rows; read them back before writing it"));
  size_t levels = g.params.max_level;
  size_t n = g.num_nodes;
  std::vector<uint32_t> ids;
  std::vector<int32_t> nbr_offsets{0};
  std::vector<int32_t> dist_offsets{0};
  std::vector<uint32_t> nbr_values;
  std::vector<float> dist_values;
  ids.reserve(n);
  nbr_values.reserve(1024);
  dist_values.reserve(1024);
  std::vector<uint64_t> level_offsets{0};
  for (size_t level = 0; level < levels; ++level) {
    size_t rows = 0;
    size_t level_start = nbr_values.size();
    auto append = [&](uint32_t id, std::span<const uint32_t> list, auto&& dist_at, size_t len) -> Status {
      // List offsets are signed 32-bit and run on across levels, so the running total has to fit,
      // not just one level's share. The test comes before anything is appended.
      if (nbr_values.size() - level_start + len > size_t(std::numeric_limits<int32_t>::max()) ||
          nbr_values.size() + len > size_t(std::numeric_limits<int32_t>::max()))
        return pv::Err(
            Error::index(fmt::format("HNSW graph: the lists of level {} need more than 2147483647 entries", level)));
      ids.push_back(id);
      nbr_values.insert(nbr_values.end(), list.begin(), list.begin() + std::ptrdiff_t(len));
      for (size_t i = 0; i < len; ++i) dist_values.push_back(dist_at(i));
      nbr_offsets.push_back(int32_t(nbr_values.size()));
      dist_offsets.push_back(int32_t(dist_values.size()));
      ++rows;
      return {};
    };
    for (size_t id = 0; id < n; ++id) {
      if (g.read_only) {
        // Every node of a read graph has a slot on each of its levels.
        if (level >= g.compact.size()) continue;
        auto list = g.compact[level].ids_of(uint32_t(id));
        auto dists = g.compact[level].dists_of(uint32_t(id));
        PV_TRY(append(
            uint32_t(id), list, [&](size_t i) { return dists[i]; }, list.size()));
        continue;
      }
      const LockedNode& node = g.nodes[id];
      // Held while the row is copied, so that the published ids and the working list's distances,
      // paired by position, come from the same state of the node.
      std::shared_lock lock(node.lock);
      if (level >= node.node.num_levels()) continue;
      const auto& list = *node.node.neighbor_ids[level];
      const auto& neighbors = node.node.neighbors[level];
      PV_TRY(append(
          uint32_t(id), list, [&](size_t i) { return neighbors[i].dist; }, std::min(list.size(), neighbors.size())));
    }
    level_offsets.push_back(level_offsets.back() + rows);
  }
  // The entry point, the parameters and the level boundaries appear in no column; without this
  // metadata entry the rows cannot be read back as a graph.
  HnswMetadata meta{g.entry_point, g.params, level_offsets};
  col::Metadata md{{std::string(kHnswMetadataKey), encode_record(meta)}};
  const auto& fields = graph_fields();
  auto nbr = PV_TRY(vexil_core::from_arrow(
      col::ListArray::try_new(fields[1]->type().item_field(), buffer_from_vector(std::move(nbr_offsets)),
                              array_from_vector<col::UInt32Type>(std::move(nbr_values)), std::nullopt)));
  auto dist = PV_TRY(vexil_core::from_arrow(
      col::ListArray::try_new(fields[2]->type().item_field(), buffer_from_vector(std::move(dist_offsets)),
                              array_from_vector<col::Float32Type>(std::move(dist_values)), std::nullopt)));
  return vexil_core::from_arrow(col::RecordBatch::try_new(
      col::Schema::make(fields, std::move(md)), {array_from_vector<col::UInt32Type>(std::move(ids)), nbr, dist}));
}

// A batch without rows gives the empty graph before any metadata is looked for. Otherwise the
// number of levels comes from level_offsets, not from the stored max_level, and the number of
// nodes is the row count of level 0. `stored` may be empty; then every level keeps its distances
// in memory.
Result<HnswGraph> hnsw_graph_from_batch(const col::RecordBatch& batch, StoredGraphRows stored) {
  if (batch.num_rows() == 0) return HnswGraph::empty();
  const auto& md = batch.schema()->metadata();
  auto it = md.find(std::string(kHnswMetadataKey));
  if (it == md.end()) return pv::Err(Error::index(std::string(kHnswMetadataKey) + " not found"));
  auto decoded = decode_record<HnswMetadata>(it->second);
  if (!decoded)
    return pv::Err(
        Error::index("Failed to decode HNSW metadata: " + decoded.error().display() + ", json: " + it->second));
  HnswMetadata meta = std::move(decoded).value();

  auto id_col = batch.column_by_name("__vector_id");
  auto nbr_col = batch.column_by_name("__neighbors");
  auto dist_col = batch.column_by_name("_distance");
  if (!id_col || !nbr_col || !dist_col) return pv::Err(bad_batch("a graph column is missing"));
  auto* ids = col::as_primitive<col::UInt32Type>(*id_col);
  auto* nbrs = col::as_list(*nbr_col);
  auto* dists = col::as_list(*dist_col);
  if (!ids || !nbrs || !dists) return pv::Err(bad_batch("a graph column has the wrong type"));
  auto* nbr_values = col::as_primitive<col::UInt32Type>(*nbrs->values());
  auto* dist_values = col::as_primitive<col::Float32Type>(*dists->values());
  if (!nbr_values || !dist_values) return pv::Err(bad_batch("a neighbour list has the wrong item type"));

  const auto& offsets = meta.level_offsets;
  auto rows = uint64_t(batch.num_rows());
  if (offsets.size() < 2) return pv::Err(bad_batch("level_offsets needs at least two entries"));
  if (offsets.size() - 1 > 65535) return pv::Err(bad_batch("more than 65535 levels"));
  // Boundaries must not decrease or pass the last row, since the loops below index the columns
  // with them directly.
  for (size_t i = 0; i + 1 < offsets.size(); ++i)
    if (offsets[i] > offsets[i + 1] || offsets[i + 1] > rows)
      return pv::Err(
          bad_batch(fmt::format("level_offsets {} to {} fall outside the {} rows", offsets[i], offsets[i + 1], rows)));
  size_t levels = offsets.size() - 1;
  uint64_t n = offsets[1] - offsets[0];
  if (n > std::numeric_limits<uint32_t>::max()) return pv::Err(bad_batch("too many nodes"));

  auto state = std::make_shared<GraphState>();
  state->params = meta.params;
  state->entry_point = meta.entry_point;
  state->num_nodes = size_t(n);
  state->level_count = std::vector<std::atomic<uint64_t>>(levels);
  state->compact.resize(levels);

  auto nbr_off = nbrs->value_offsets();
  auto dist_off = dists->value_offsets();
  auto nv = nbr_values->values();
  auto dv = dist_values->values();
  for (size_t level = 0; level < levels; ++level) {
    state->level_count[level].store(offsets[level + 1] - offsets[level]);
    // The row of each node on this level (a later row for the same node
    // replaces an earlier one); every row is checked, kept or not.
    std::vector<std::pair<uint32_t, uint64_t>> rows_of;
    rows_of.reserve(size_t(offsets[level + 1] - offsets[level]));
    for (uint64_t row = offsets[level]; row < offsets[level + 1]; ++row) {
      auto r = int64_t(row);
      if (ids->is_null(r) || nbrs->is_null(r) || dists->is_null(r))
        return pv::Err(bad_batch(fmt::format("row {} holds a null", row)));
      uint32_t id = ids->values()[row];
      if (id >= n) return pv::Err(bad_batch(fmt::format("vector id {} is not below {} nodes", id, n)));
      int64_t nb = nbr_off[row], ne = nbr_off[row + 1], db = dist_off[row], de = dist_off[row + 1];
      if (nb < 0 || ne < nb || size_t(ne) > nv.size() || db < 0 || de < db || size_t(de) > dv.size())
        return pv::Err(bad_batch(fmt::format("row {} has lists outside their values", row)));
      // When the two lists of a row differ in length, the longer one's tail is ignored; the size
      // count and push_row take the same minimum.
      size_t len = size_t(std::min(ne - nb, de - db));
      for (size_t i = 0; i < len; ++i) {
        if (nbr_values->is_null(nb + int64_t(i)) || dist_values->is_null(db + int64_t(i)))
          return pv::Err(bad_batch(fmt::format("row {} holds a null list value", row)));
        uint32_t to = nv[size_t(nb) + i];
        // A neighbour past the nodes would send every walk that meets it
        // outside the node lists, the visited sets and the storage.
        if (to >= n) return pv::Err(bad_batch(fmt::format("neighbour id {} is not below {} nodes", to, n)));
      }
      rows_of.push_back({id, row});
    }
    // Stability keeps rows of one node in batch order, so the last of a run is the latest. Rows
    // 10, 11 and 12 for nodes 5, 2 and 5 sort to 11, 10, 12, and the loop below keeps 11 and 12.
    // It compacts in place: `kept` does not pass `i`, so no unread entry is overwritten.
    std::stable_sort(rows_of.begin(), rows_of.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Last row of each node.
    size_t kept = 0;
    for (size_t i = 0; i < rows_of.size(); ++i) {
      if (i + 1 < rows_of.size() && rows_of[i + 1].first == rows_of[i].first) continue;
      rows_of[kept++] = rows_of[i];
    }
    rows_of.resize(kept);

    graph::CompactLevel& c = state->compact[level];
    // Level 0 names every node in a built graph: one list per node id. The
    // levels above hold few nodes and name them.
    c.dense = kept * 2 > n;
    size_t lists = c.dense ? size_t(n) : kept;
    size_t total = 0;
    for (const auto& [id, row] : rows_of)
      total += size_t(std::min(nbr_off[row + 1] - nbr_off[row], dist_off[row + 1] - dist_off[row]));
    // This also keeps every running offset within the 32-bit type it is stored in.
    if (total > size_t(std::numeric_limits<int32_t>::max()))
      return pv::Err(bad_batch(fmt::format("the lists of level {} hold more than 2147483647 entries", level)));
    c.offsets.assign(1, 0);
    c.offsets.reserve(lists + 1);
    c.ids.reserve(total);
    c.dists.reserve(total);
    if (!c.dense) c.nodes.reserve(kept);
    size_t next = 0;
    auto push_row = [&](uint64_t row) {
      int64_t nb = nbr_off[row], db = dist_off[row];
      size_t len = size_t(std::min(nbr_off[row + 1] - nb, dist_off[row + 1] - db));
      c.ids.insert(c.ids.end(), nv.begin() + nb, nv.begin() + nb + std::ptrdiff_t(len));
      c.dists.insert(c.dists.end(), dv.begin() + db, dv.begin() + db + std::ptrdiff_t(len));
    };
    if (c.dense) {
      // An offset is added for each id, named or not, so a node without a row gets an empty list.
      // Three nodes with 3, no and 1 neighbours give the offsets 0, 3, 3, 4.
      for (uint32_t id = 0; id < n; ++id) {
        if (next < rows_of.size() && rows_of[next].first == id) push_row(rows_of[next++].second);
        c.offsets.push_back(uint32_t(c.ids.size()));
      }
      c.make_slots();
      // Distances are let go when the level has slots and the rows can be read again. Swapping
      // with an empty vector gives its memory back, which clear() would not do.
      if (stored && !c.slots.empty()) {
        std::vector<float>().swap(c.dists);
        c.dists_stored = true;
      }
    } else {
      for (const auto& [id, row] : rows_of) {
        c.nodes.push_back(id);
        push_row(row);
        c.offsets.push_back(uint32_t(c.ids.size()));
      }
    }
  }
  size_t queue = 2 * compute_threads();
  state->visited_pool.set_capacity(queue);
  for (size_t i = 0; i < queue; ++i) state->visited_pool.put(std::make_unique<VisitedGenerator>());
  state->read_only = true;
  // Moved after the loop, because each dense level tests `stored` to decide whether to keep its
  // distances.
  state->stored_rows = std::move(stored);
  return HnswGraph(std::move(state));
}

// Returns the graph itself when no level lacks its distances, otherwise a new graph with its own
// state. `graph` is taken by value, so the coroutine holds the state that `g` refers to while it
// waits for the rows.
pv::runtime::Task<Result<HnswGraph>> with_stored_distances(HnswGraph graph) {
  const GraphState& g = graph.state();
  if (std::none_of(g.compact.begin(), g.compact.end(), [](const auto& c) { return c.dists_stored; })) co_return graph;
  if (!g.stored_rows) co_return pv::Err(Error::internal("HNSW graph: distances stored only, with no stored rows"));
  auto rows = co_await g.stored_rows();
  if (!rows) co_return pv::Err(std::move(rows).error());
  // Called without a source of stored rows, so this copy keeps its distances in memory.
  auto full = hnsw_graph_from_batch(*rows);
  if (!full) co_return pv::Err(std::move(full).error());
  // The rows read again must be those the graph was read from.
  const GraphState& f = full->state();
  bool same = f.num_nodes == g.num_nodes && f.entry_point == g.entry_point && f.compact.size() == g.compact.size();
  for (size_t l = 0; same && l < g.compact.size(); ++l)
    for (uint32_t id = 0; same && id < g.num_nodes; ++id) {
      // Ids and list lengths are compared node by node; the distances cannot be, as the first
      // graph no longer has them.
      auto a = g.compact[l].ids_of(id), b = f.compact[l].ids_of(id);
      same = std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
  if (!same) co_return pv::Err(Error::index("HNSW graph: its stored rows no longer hold its lists"));
  co_return std::move(full).value();
}

Status remap_hnsw() { return pv::Err(not_implemented(vexil_core::unsupported::kHnswRemap)); }

}  // namespace vexil_index::vector::hnsw::builder

namespace vexil_index::vector {

// The storage lives just for the build and the graph keeps no hold on it. A later search has to be
// given a storage with the same vectors in the same positions.
Result<graph::HnswGraph> HnswBuildParams::build_graph_from_vectors(
    std::shared_ptr<const col::FixedSizeListArray> vectors, DistanceType distance_type) const {
  auto storage = flat::storage::FlatFloatStorage::from_vectors(std::move(vectors), distance_type);
  return hnsw::builder::build_hnsw_graph(*storage, *this);
}

}  // namespace vexil_index::vector

namespace vexil_index::vector::hnsw {

HnswMetadata default_hnsw_metadata() {
  HnswMetadata m;
  m.entry_point = 0;
  m.params = graph::default_build_params();
  m.level_offsets.assign(7, 0);
  return m;
}

HnswMetadata hnsw_metadata_default() { return default_hnsw_metadata(); }

std::string format_hnsw(const graph::HnswGraph& graph) { return graph.debug_text(); }

}  // namespace vexil_index::vector::hnsw
