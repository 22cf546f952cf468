#include "vexil_index/vector/graph/graph.h"
#include "vexil_index/vector/graph/heap.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <queue>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "pv/columnar/lasting_schema.h"
#include "pv/tracing/tracing.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_index/vector/flat/storage.h"
#include "vexil_index/vector/pq/storage.h"
#include "vexil_index/vector/sq/storage.h"

namespace vexil_index::vector::hnsw {

col::SchemaRef distance_schema() {
  static const col::SchemaRef schema = col::make_lasting_schema(
      {col::Field::make("_distance", col::DataType::float32(), false), vexil_core::row_id_field()});
  return schema;
}

}  // namespace vexil_index::vector::hnsw

namespace vexil_index::vector::graph {

namespace {

constexpr std::string_view kTarget = "vexil_index::vector::hnsw::builder";
constexpr float kInf = std::numeric_limits<float>::infinity();
// How far ahead the bottom level's search asks for vectors: a level-0 list
// holds up to 2 m ids, and eight vectors in flight hide most of the memory
// latency (a quarter more queries per second than two on 128-dimension
// floats); it changes no distance and no choice.
constexpr size_t kBottomLookAhead = 8;

size_t next_pow2(size_t n) { return n <= 1 ? 1 : std::bit_ceil(n); }

// Asks for the cache line holding `p`. GCC 12 at -O2 and above deletes a
// loop of __builtin_prefetch behind an early return in a small member such
// as CompactLists::prefetch_slot below (it finds no effect in it): written
// as an instruction the compiler must keep, the lists a walk asks for ahead
// are asked for.
inline void prefetch_line(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p, 0, 3);
#endif
}

const IdList& empty_ids() {
  static const IdList e = std::make_shared<const std::vector<uint32_t>>();
  return e;
}

}  // namespace

VisitedGenerator VisitedGenerator::make(size_t n) {
  VisitedGenerator g;
  g.words_.assign((n + 63) / 64, 0);
  g.capacity_ = n;
  return g;
}

VisitedSet VisitedGenerator::generate(size_t n) {
  if (capacity_ < n) {
    capacity_ = next_pow2(n);
    words_.assign((capacity_ + 63) / 64, 0);
  } else {
    std::fill(words_.begin(), words_.end(), uint64_t(0));
  }
  in_use_ = true;
  return VisitedSet(words_.data(), capacity_, &scratch_);
}

void VisitedGenerator::debug_fmt(pv::DebugWriter& w) const {
  w.record("VisitedGenerator")
      .field_with("visited",
                  [&](pv::DebugWriter& d) {
                    auto items = d.list();
                    for (size_t i = 0; i < capacity_; ++i) items.item(in_use_ && ((words_[i / 64] >> (i % 64)) & 1));
                    items.finish();
                  })
      .field("capacity", capacity_)
      .finish();
}

void VisitedPool::set_capacity(size_t n) {
  for (size_t i = 0; i < capacity_; ++i) delete slots_[i].held.exchange(nullptr, std::memory_order_acquire);
  slots_ = n ? std::make_unique<Slot[]>(n) : nullptr;
  capacity_ = n;
}

size_t VisitedPool::size() const {
  size_t n = 0;
  for (size_t i = 0; i < capacity_; ++i) n += slots_[i].held.load(std::memory_order_relaxed) != nullptr;
  return n;
}

size_t VisitedPool::first_slot() const {
  if (capacity_ <= 1) return 0;
  // Thread handles lie far apart at round addresses: mixed before the cut.
  const uint64_t h = uint64_t(std::hash<std::thread::id>{}(std::this_thread::get_id())) * 0x9E3779B97F4A7C15ull;
  return size_t((h >> 32) % capacity_);
}

std::unique_ptr<VisitedGenerator> VisitedPool::take() {
  const size_t first = first_slot();
  for (size_t i = 0; i < capacity_; ++i) {
    std::atomic<VisitedGenerator*>& slot = slots_[(first + i) % capacity_].held;
    if (!slot.load(std::memory_order_relaxed)) continue;
    if (VisitedGenerator* g = slot.exchange(nullptr, std::memory_order_acquire))
      return std::unique_ptr<VisitedGenerator>(g);
  }
  return nullptr;
}

bool VisitedPool::put(std::unique_ptr<VisitedGenerator> g) {
  if (g) g->in_use_ = false;
  const size_t first = first_slot();
  for (size_t i = 0; i < capacity_; ++i) {
    std::atomic<VisitedGenerator*>& slot = slots_[(first + i) % capacity_].held;
    VisitedGenerator* empty = nullptr;
    if (slot.load(std::memory_order_relaxed)) continue;
    if (slot.compare_exchange_strong(empty, g.get(), std::memory_order_release, std::memory_order_relaxed)) {
      g.release();
      return true;
    }
  }
  return false;
}

void CompactLevel::make_slots() {
  slots = {};
  stride = 0;
  if (!dense || offsets.size() < 2) return;
  const size_t n = offsets.size() - 1;
  size_t longest = 0;
  for (size_t i = 0; i < n; ++i) longest = std::max<size_t>(longest, offsets[i + 1] - offsets[i]);
  // The slots replace the ids: at most twice their room with the offsets
  // (a bottom level whose lists are filled to half their limit or more).
  const size_t budget = 2 * (ids.size() + n);
  if (longest == 0 || longest * n > budget) return;
  // Whole cache lines a slot where the room allows (the block starts on a
  // line, so every slot does).
  constexpr size_t kLineIds = 64 / sizeof(uint32_t);
  const size_t lined = (longest + kLineIds - 1) / kLineIds * kLineIds;
  stride = lined * n <= budget ? lined : longest;
  slots = vexil_io::HugePageArray<uint32_t>(n * stride, kNoNeighbor);
  for (size_t i = 0; i < n; ++i)
    std::copy(ids.begin() + offsets[i], ids.begin() + offsets[i + 1], slots.data() + i * stride);
  std::vector<uint32_t>().swap(ids);
}

GraphNode GraphNode::make(size_t levels) {
  GraphNode n;
  n.neighbors.resize(levels);
  n.neighbor_ids.assign(levels, empty_ids());
  n.bottom_ids = empty_ids();
  return n;
}

void GraphNode::refresh_neighbor_ids(size_t level) {
  auto ids = std::make_shared<std::vector<uint32_t>>();
  ids->reserve(neighbors[level].size());
  for (const auto& n : neighbors[level]) ids->push_back(n.id);
  neighbor_ids[level] = ids;
  if (level == 0) bottom_ids = neighbor_ids[0];
}

float GraphNode::worst_distance(size_t level, size_t limit) const {
  const auto& list = neighbors[level];
  if (list.size() < limit || list.empty()) return kInf;
  return list.back().dist;
}

NeighborIds LevelView::neighbors(uint32_t id) const {
  if (size_t(id) >= graph->num_nodes) return NeighborIds::borrowed({});
  if (graph->read_only) {
    if (level >= graph->compact.size()) return NeighborIds::borrowed({});
    return NeighborIds::borrowed(graph->compact[level].ids_of(id));
  }
  const LockedNode& n = graph->nodes[id];
  std::shared_lock lock(n.lock);
  if (level >= n.node.neighbor_ids.size()) return NeighborIds::held(empty_ids());
  return NeighborIds::held(level == 0 ? n.node.bottom_ids : n.node.neighbor_ids[level]);
}

namespace {

// The two ways to a node's list: through the locks of a graph being built,
// or straight into the arrays of a read-only one.
// The graph being built copies a list's ids under the node's read lock into
// the thread's buffer (valid until the next call): many threads walk the
// same popular nodes, and a reference count would be one more contended
// write per visit.
struct LockedLists {
  LevelView view;
  std::span<const uint32_t> operator()(uint32_t id) const {
    const GraphState& g = *view.graph;
    if (size_t(id) >= g.num_nodes) return {};
    thread_local std::vector<uint32_t> copy;
    const LockedNode& n = g.nodes[id];
    std::shared_lock lock(n.lock);
    if (view.level >= n.node.neighbor_ids.size()) return {};
    const auto& ids = view.level == 0 ? *n.node.bottom_ids : *n.node.neighbor_ids[view.level];
    copy.assign(ids.begin(), ids.end());
    return copy;
  }
  void prefetch_slot(uint32_t) const {}
};
struct CompactLists {
  const CompactLevel* level;  // null: a level the graph lacks
  size_t num_nodes;
  __attribute__((always_inline)) std::span<const uint32_t> operator()(uint32_t id) const {
    if (!level || size_t(id) >= num_nodes) return {};
    if (level->dense) {
      if (!level->slots.empty()) return level->slot_list(level->slots.data() + size_t(id) * level->stride);
      const uint32_t* o = level->offsets.data() + id;
      return {level->ids.data() + o[0], level->ids.data() + o[1]};
    }
    return level->ids_of(id);
  }
  // A node that may be expanded soon: its list (or where its list starts).
  __attribute__((always_inline)) void prefetch_slot(uint32_t id) const {
    if (!level || !level->dense || size_t(id) >= num_nodes) return;
    if (level->slots.empty()) {
      prefetch_line(level->offsets.data() + id);
      return;
    }
    const char* slot = reinterpret_cast<const char*>(level->slots.data() + size_t(id) * level->stride);
    for (size_t off = 0; off < level->stride * sizeof(uint32_t); off += 64) prefetch_line(slot + off);
  }
};

// The two ways to a distance: any calculator through its interface, or the
// row kernel of a float calculator called directly (the same bits).
struct CalcMeasure {
  const DistanceCalculatorInterface& calc;
  float distance(uint32_t id) const { return distance_or_inf(calc, id); }
  void prefetch(uint32_t id) const { calc.prefetch(id); }
};
struct RowsMeasure {
  flat::storage::FloatRows rows;
  float distance(uint32_t id) const { return id < rows.rows ? rows.distance(id) : kInf; }
  void prefetch(uint32_t id) const {
    if (id < rows.rows) rows.prefetch(id);
  }
};

template <class F>
auto with_lists(const LevelView& view, F&& f) {
  const GraphState& g = *view.graph;
  if (g.read_only)
    return f(CompactLists{view.level < g.compact.size() ? &g.compact[view.level] : nullptr, g.num_nodes});
  return f(LockedLists{view});
}

// The ids' distances through the codes' batch kernel when every id is a
// stored row, else one at a time (a row past them measures infinite).
template <class Measure>
void measure_rows_in_place(const Measure& m, std::span<const uint32_t> ids, float* out) {
  if (std::all_of(ids.begin(), ids.end(), [&](uint32_t id) { return id < m.rows.rows; })) {
    m.rows.distances(ids.data(), ids.size(), out);
    return;
  }
  for (size_t i = 0; i < ids.size(); ++i) out[i] = m.distance(ids[i]);
}

// Scalar-quantized codes of one chunk, measured in place.
struct CodesMeasure {
  sq::storage::SQDistCalculator::Rows rows;
  float distance(uint32_t id) const { return id < rows.rows ? rows.distance(id) : kInf; }
  void prefetch(uint32_t id) const {
    if (rows.codes && id < rows.rows) rows.prefetch(id);
  }
  // The codes of every id, the rows' place and shape read once for all.
  void prefetch_all(std::span<const uint32_t> ids) const {
    const uint8_t* const codes = rows.codes;
    const size_t dim = rows.dim;
    const size_t count = rows.rows;
    if (!codes) return;
    for (uint32_t id : ids) {
      if (id >= count) continue;
      const char* start = reinterpret_cast<const char*>(codes + size_t(id) * dim);
      for (size_t off = 0; off < dim; off += 64) prefetch_line(start + off);
    }
  }
  // The fresh neighbours of one expansion in one call of the row kernel.
  void distances(std::span<const uint32_t> ids, float* out, size_t) const {
    if (rows.codes)
      measure_rows_in_place(*this, ids, out);
    else
      for (size_t i = 0; i < ids.size(); ++i) out[i] = distance(ids[i]);
  }
};

// 8-bit product codes, measured in place against the query's table.
struct PqCodesMeasure {
  pq::storage::ProductQuantizationDistanceCalculator::Rows rows;
  float distance(uint32_t id) const { return id < rows.rows ? rows.distance(id) : kInf; }
  void prefetch(uint32_t id) const {
    if (id < rows.rows) rows.prefetch(id);
  }
  void distances(std::span<const uint32_t> ids, float* out, size_t) const { measure_rows_in_place(*this, ids, out); }
};

// distance(ids[i]) into out[i], each vector asked for `look_ahead` steps
// before its turn (the first ones are asked for by the caller).
template <class Measure>
void measure_each(const Measure& m, std::span<const uint32_t> ids, float* out, size_t look_ahead) {
  for (size_t i = 0; i < ids.size(); ++i) {
    if (look_ahead && i + look_ahead < ids.size()) m.prefetch(ids[i + look_ahead]);
    out[i] = m.distance(ids[i]);
  }
}
template <class Measure>
void measure_all(const Measure& m, std::span<const uint32_t> ids, float* out, size_t look_ahead) {
  if constexpr (requires { m.distances(ids, out, look_ahead); })
    m.distances(ids, out, look_ahead);
  else
    measure_each(m, ids, out, look_ahead);
}

template <class F>
auto with_measure(const DistanceCalculatorInterface& calc, F&& f) {
  if (auto rows = flat::storage::float_rows_of(calc)) return f(RowsMeasure{*rows});
  if (auto* codes = dynamic_cast<const sq::storage::SQDistCalculator*>(&calc))
    if (auto rows = codes->rows()) return f(CodesMeasure{*rows});
  if (auto* pq = dynamic_cast<const pq::storage::ProductQuantizationDistanceCalculator*>(&calc))
    if (auto rows = pq->rows()) return f(PqCodesMeasure{*rows});
  return f(CalcMeasure{calc});
}

std::span<const uint32_t> as_span(const NeighborIds& l) { return *l; }
std::span<const uint32_t> as_span(std::span<const uint32_t> l) { return l; }

template <class Lists, class Measure>
Neighbor greedy_impl(const Lists& lists, Neighbor start, const Measure& m, std::optional<size_t> look_ahead) {
  Neighbor current = start;
  for (;;) {
    auto held = lists(current.id);
    std::span<const uint32_t> ids = as_span(held);
    Neighbor best = current;
    if constexpr (requires(float* out) { m.distances(ids, out, size_t(0)); }) {
      // Codes measured several in one call: a part of the list at a time,
      // each part's codes asked for before the first is measured.
      constexpr size_t kPart = 32;
      float dists[kPart];
      for (size_t at = 0; at < ids.size(); at += kPart) {
        const std::span<const uint32_t> part = ids.subspan(at, std::min(kPart, ids.size() - at));
        if (look_ahead)
          for (uint32_t id : part) m.prefetch(id);
        m.distances(part, dists, 0);
        for (size_t i = 0; i < part.size(); ++i)
          if (dists[i] < best.dist) best = {part[i], dists[i]};
      }
    } else {
      for (size_t i = 0; i < ids.size(); ++i) {
        if (look_ahead && i + *look_ahead < ids.size()) m.prefetch(ids[i + *look_ahead]);
        float d = m.distance(ids[i]);
        if (d < best.dist) best = {ids[i], d};
      }
    }
    if (!(best.dist < current.dist)) return current;
    current = best;
  }
}

// The unvisited neighbours in `ids`, each once (marked visited as they are
// taken), into the first entries of `scratch.fresh` and their distances
// into those of `scratch.fresh_dists`; returns how many. The bits are
// tested in one pass, then every fresh vector is asked for, then they are
// measured: all are on their way before the first is measured.
// An id is fresh only until it is taken: were the fresh ones picked from
// the bits as they stood before the list, a list that names a node twice
// (a damaged stored graph) would measure it twice and could put the same
// row twice among the nearest.
template <class Measure>
__attribute__((always_inline)) inline size_t measure_fresh(std::span<const uint32_t> ids, const Measure& m,
                                                           VisitedSet& visited, std::optional<size_t> look_ahead,
                                                           BeamScratch& scratch) {
  if (scratch.fresh.size() < ids.size()) {
    scratch.fresh.resize(ids.size());
    scratch.fresh_dists.resize(ids.size());
  }
  const size_t n = visited.insert_fresh(ids, scratch.fresh.data());
  const std::span<const uint32_t> fresh(scratch.fresh.data(), n);
  if (look_ahead) {
    if constexpr (requires { m.prefetch_all(fresh); })
      m.prefetch_all(fresh);
    else
      for (uint32_t id : fresh) m.prefetch(id);
  }
  measure_all(m, fresh, scratch.fresh_dists.data(), look_ahead.value_or(0));
  return n;
}

// A walk with a filter: candidates nearest first and results farthest first
// in two heaps, as a candidate need not be a result. Leaves the results in
// `scratch.results`, the `sorted` nearest first in ascending distance (every
// result when `sorted` is at least `width`).
template <class Lists, class Measure>
void filtered_beam(const Lists& lists, Neighbor start, const Measure& m, VisitedSet& visited, size_t width,
                   const VisitedSet* allowed, std::optional<size_t> look_ahead, BeamScratch& scratch, size_t sorted) {
  Heap<NearerFirst> candidates(scratch.candidates, width);
  Heap<FartherFirst> results(scratch.results, width);
  candidates.push(start);
  if (width > 0 && (!allowed || allowed->contains(start.id))) results.push(start);
  while (!candidates.empty()) {
    Neighbor current = candidates.pop();
    float farthest = results.empty() ? kInf : results.top().dist;
    if (total_less(farthest, current.dist) && results.size() == width) break;
    auto held = lists(current.id);
    std::span<const uint32_t> ids = as_span(held);
    // The nearest candidate left is the likeliest next to be expanded: its
    // list is asked for now and arrives while this one is measured.
    if (!candidates.empty()) lists.prefetch_slot(candidates.top().id);
    if (const Neighbor* next = candidates.after_top()) lists.prefetch_slot(next->id);
    const size_t fresh_count = measure_fresh(ids, m, visited, look_ahead, scratch);
    const std::vector<uint32_t>& fresh = scratch.fresh;
    const std::vector<float>& dists = scratch.fresh_dists;
    for (size_t i = 0; i < fresh_count; ++i) {
      const uint32_t id = fresh[i];
      const float d = dists[i];
      if (!total_less(farthest, d) || results.size() < width) {
        if (!allowed || allowed->contains(id)) {
          if (results.size() < width) {
            results.push({id, d});
          } else if (width > 0 && total_less(d, results.top().dist)) {
            results.replace_top({id, d});
          }
        }
        candidates.push({id, d});
        // A candidate nearer than every other is the next to be expanded.
        if (candidates.top().id == id) lists.prefetch_slot(id);
      }
    }
  }
  results.sort_ascending(sorted);
}

// A walk without a filter, where every candidate worth expanding is one of
// the `width` nearest found so far or ties the farthest of them: one array
// of the nearest in ascending distance (`scratch.results`), each marked once
// expanded (`scratch.expanded`), and beside it the unexpanded candidates
// that a full array left out at the distance of its farthest entry
// (`scratch.ties`). The next to expand is the first unmarked entry of the
// array, else one of the ties; the walk ends when neither is left. Each
// expansion's new entries are sorted and merged in from the back, and the
// cursor goes back only as far as the nearest of them. Among equal
// distances the earlier entry stays ahead in the array, so a newcomer that
// only ties the farthest of a full array joins the ties: it is expanded
// unless a nearer entry pushes that distance out of the array first, as
// the walk with two heaps does. No second structure to sift: at ef 128
// over 200,000 nodes of 8-bit codes the walk took about a tenth less time
// than with the two heaps, with the same answers.
template <class Lists, class Measure>
void unfiltered_beam(const Lists& lists, Neighbor start, const Measure& m, VisitedSet& visited, size_t width,
                     std::optional<size_t> look_ahead, BeamScratch& scratch) {
  // The array and its marks have their whole room from the start (`width`
  // entries, or one more than the nodes the visited set can hold when that
  // is fewer) and are walked through plain pointers, their length held
  // here: a store through a vector's data could be one to its ends as far
  // as the compiler knows, which read them again after every store.
  std::vector<Neighbor>& pool_room = scratch.results;
  std::vector<uint8_t>& expanded_room = scratch.expanded;
  std::vector<Neighbor>& taken_room = scratch.candidates;
  // Every entry here is as far as the array's farthest, which is full.
  std::vector<Neighbor>& ties = scratch.ties;
  ties.clear();
  const size_t most = std::min(width, visited.len() + 1);
  pool_room.resize(most);
  expanded_room.resize(most);
  Neighbor* const pool = pool_room.data();
  uint8_t* const expanded = expanded_room.data();
  size_t size = 1;
  pool[0] = start;
  expanded[0] = 0;
  auto next_after = [&](size_t i) {
    while (i < size && expanded[i]) ++i;
    return i;
  };
  size_t cursor = 0;
  for (;;) {
    uint32_t current;
    size_t next = size;
    if (cursor < size) {
      expanded[cursor] = 1;
      current = pool[cursor].id;
      next = next_after(cursor + 1);
    } else if (!ties.empty()) {
      current = ties.back().id;
      ties.pop_back();
    } else {
      break;
    }
    auto held = lists(current);
    std::span<const uint32_t> ids = as_span(held);
    // The next entry to expand unless a neighbour lands before it, and the
    // one after: their lists arrive while this one is measured.
    if (next < size) {
      lists.prefetch_slot(pool[next].id);
      if (const size_t after = next_after(next + 1); after < size) lists.prefetch_slot(pool[after].id);
    }
    const size_t fresh_count = measure_fresh(ids, m, visited, look_ahead, scratch);
    if (taken_room.size() < fresh_count) taken_room.resize(fresh_count);
    if (scratch.fresh_keys.size() < fresh_count) scratch.fresh_keys.resize(fresh_count);
    uint32_t* const fresh = scratch.fresh.data();
    float* const dists = scratch.fresh_dists.data();
    int32_t* const keys = scratch.fresh_keys.data();
    Neighbor* const taken = taken_room.data();
    // The neighbours that can enter: in list order, as many as the array
    // has room for whatever their distance, then those not farther than
    // its farthest entry before this expansion; moved to the front of the
    // fresh ones, in list order.
    const size_t room = width - size;
    const int32_t farthest = total_order_key(pool[size - 1].dist);
    size_t taken_count = 0;
    for (size_t i = 0; i < fresh_count; ++i) {
      const int32_t key = total_order_key(dists[i]);
      if (taken_count >= room && farthest < key) continue;
      fresh[taken_count] = fresh[i];
      dists[taken_count] = dists[i];
      keys[taken_count] = key;
      ++taken_count;
    }
    // Sorted by rank, ties in list order: each one's place is the count of
    // those before it not farther and those after it nearer. The counts
    // take no branch on the distances, where an insertion would mispredict
    // once for each new entry.
    for (size_t a = 0; a < taken_count; ++a) {
      const int32_t key = keys[a];
      size_t rank = 0;
      for (size_t b = 0; b < a; ++b) rank += keys[b] <= key;
      for (size_t b = a + 1; b < taken_count; ++b) rank += keys[b] < key;
      taken[rank] = Neighbor{fresh[a], dists[a]};
    }
    if (taken_count == 0) {
      cursor = next;
      continue;
    }
    // A neighbour nearer than every entry left to expand is the next: its
    // list is asked for before the merge.
    const bool nearer = next == size || total_less(taken[0].dist, pool[next].dist);
    if (nearer) lists.prefetch_slot(taken[0].id);
    // Merged from the back: entries past `width` fall off (a new entry
    // before an old one at the same distance), then each new entry, the
    // farthest first, goes in after the old entries not farther than it:
    // the old entries farther than it move up as they are passed, so each
    // moves once for the whole merge and no search runs ahead of the moves
    // (a halving search made a chain of dependent loads for each new entry,
    // about a tenth of the walk at ef 128).
    const size_t old_size = size;
    size = std::min(old_size + taken_count, width);
    size_t i = old_size;     // old entries left: [0, i)
    size_t j = taken_count;  // new entries left: [0, j)
    while (i + j > size) {
      if (i == 0 || !total_less(taken[j - 1].dist, pool[i - 1].dist))
        --j;
      else
        --i;
    }
    // What fell off is as far as the new farthest entry or farther: those
    // as far, not expanded yet, join the ties (the nearest of each run
    // fell off last). Ties farther than the new farthest are done with.
    if (i < old_size || j < taken_count) {
      const int32_t last =
          j == 0 ? total_order_key(pool[i - 1].dist)
                 : (i == 0 ? total_order_key(taken[j - 1].dist)
                           : std::max(total_order_key(pool[i - 1].dist), total_order_key(taken[j - 1].dist)));
      if (!ties.empty() && total_order_key(ties.back().dist) != last) ties.clear();
      for (size_t t = j; t < taken_count && total_order_key(taken[t].dist) == last; ++t) ties.push_back(taken[t]);
      for (size_t t = i; t < old_size && total_order_key(pool[t].dist) == last; ++t)
        if (!expanded[t]) ties.push_back(pool[t]);
    }
    size_t lowest = size;
    for (; j > 0; --j) {
      const Neighbor n = taken[j - 1];
      const int32_t key = total_order_key(n.dist);
      while (i > 0 && total_order_key(pool[i - 1].dist) > key) {
        pool[i - 1 + j] = pool[i - 1];
        expanded[i - 1 + j] = expanded[i - 1];
        --i;
      }
      lowest = i + j - 1;
      pool[lowest] = n;
      expanded[lowest] = 0;
    }
    // Else every newcomer went after `next`, which kept its place.
    cursor = nearer ? lowest : next;
  }
  pool_room.resize(size);
  expanded_room.resize(size);
}

// Leaves the results in `scratch.results`, the `sorted` nearest first in
// ascending distance (every result when `sorted` is at least `width`).
template <class Lists, class Measure>
void beam_impl(const Lists& lists, Neighbor start, const Measure& m, VisitedSet& visited, size_t width,
               const VisitedSet* allowed, std::optional<size_t> look_ahead, BeamScratch& scratch, size_t sorted) {
  visited.insert(start.id);
  if (!allowed && width > 0) return unfiltered_beam(lists, start, m, visited, width, look_ahead, scratch);
  filtered_beam(lists, start, m, visited, width, allowed, look_ahead, scratch, sorted);
}

// The search room of the visited set's generator, else one of the call's own.
template <class F>
auto with_scratch(const VisitedSet& visited, F&& f) {
  if (BeamScratch* s = visited.scratch()) return f(*s);
  BeamScratch own;
  return f(own);
}

void beam_into(const LevelView& view, Neighbor start, const DistanceCalculatorInterface& calc, VisitedSet& visited,
               size_t width, const VisitedSet* allowed, std::optional<size_t> look_ahead, BeamScratch& scratch) {
  with_lists(view, [&](const auto& lists) {
    with_measure(
        calc, [&](const auto& m) { beam_impl(lists, start, m, visited, width, allowed, look_ahead, scratch, width); });
  });
}

}  // namespace

Neighbor greedy_search(const LevelView& view, Neighbor start, const DistanceCalculatorInterface& calc,
                       std::optional<size_t> look_ahead) {
  return with_lists(view, [&](const auto& lists) {
    return with_measure(calc, [&](const auto& m) { return greedy_impl(lists, start, m, look_ahead); });
  });
}

std::vector<Neighbor> beam_search(const LevelView& view, Neighbor start, const DistanceCalculatorInterface& calc,
                                  VisitedSet& visited, size_t width, const VisitedSet* allowed,
                                  std::optional<size_t> look_ahead) {
  return with_scratch(visited, [&](BeamScratch& scratch) {
    beam_into(view, start, calc, visited, width, allowed, look_ahead, scratch);
    return scratch.results;
  });
}

HnswBuildParams default_build_params() { return HnswBuildParams{7, 20, 150, 2}; }

HnswGraph HnswGraph::empty() {
  auto s = std::make_shared<GraphState>();
  s->params = default_build_params();
  s->visited_pool.set_capacity(1);
  return HnswGraph(std::move(s));
}

GraphNode HnswGraph::node_snapshot(uint32_t id) const {
  if (state_->read_only) {
    GraphNode n = GraphNode::make(state_->compact.size());
    for (size_t l = 0; l < state_->compact.size(); ++l) {
      auto ids = state_->compact[l].ids_of(id);
      auto dists = state_->compact[l].dists_of(id);
      for (size_t i = 0; i < ids.size(); ++i)
        n.push_neighbor(l, ids[i], i < dists.size() ? dists[i] : std::numeric_limits<float>::quiet_NaN());
      n.refresh_neighbor_ids(l);
    }
    return n;
  }
  const LockedNode& n = state_->nodes[id];
  std::shared_lock lock(n.lock);
  return n.node;
}

// The graph's own pool: a search takes a clean generator from it, or makes
// one when every generator is out, and puts it back when done.
std::unique_ptr<VisitedGenerator> HnswGraph::borrow(size_t n) const {
  if (auto g = state_->visited_pool.take()) return g;
  return std::make_unique<VisitedGenerator>(VisitedGenerator::make(n));
}

bool HnswGraph::give_back(std::unique_ptr<VisitedGenerator> g) const { return state_->visited_pool.put(std::move(g)); }

std::vector<Neighbor> HnswGraph::flat_search(const DistanceCalculatorInterface& calc, size_t k,
                                             const VisitedSet& allowed) const {
  pv::tracing::Span span;
  if (pv::tracing::enabled(pv::tracing::Level::debug))
    span = pv::tracing::Span::make(pv::tracing::Level::debug, std::string(kTarget), "flat_search",
                                   {{"k", std::to_string(k)}});
  const auto entered = span.enter();
  std::vector<uint32_t> ids;
  size_t n = std::min(allowed.len(), state_->num_nodes);
  for (size_t id = 0; id < n; ++id)
    if (allowed.contains(uint32_t(id))) ids.push_back(uint32_t(id));
  auto p = state_->params.prefetch_distance;
  std::vector<Neighbor> found;
  return with_measure(calc, [&](const auto& m) {
    Heap<FartherFirst> heap(found, k);
    for (size_t i = 0; i < ids.size(); ++i) {
      if (p && i + *p < ids.size()) m.prefetch(ids[i + *p]);
      float d = m.distance(ids[i]);
      if (heap.size() < k)
        heap.push({ids[i], d});
      else if (k > 0 && total_less(d, heap.top().dist)) {
        heap.pop();
        heap.push({ids[i], d});
      }
    }
    heap.sort_ascending();
    return std::move(found);
  });
}

std::span<const Neighbor> HnswGraph::search_basic(const DistanceCalculatorInterface& calc, size_t k, size_t ef,
                                                  size_t storage_len, const VisitedSet* allowed,
                                                  VisitedGenerator& g) const {
  pv::tracing::Span span;
  if (pv::tracing::enabled(pv::tracing::Level::debug))
    span = pv::tracing::Span::make(pv::tracing::Level::debug, std::string(kTarget), "search_basic",
                                   {{"k", std::to_string(k)}, {"ef", std::to_string(ef)}});
  const auto entered = span.enter();
  // The greedy descent runs down to level 0 included; the bottom level's
  // beam starts from the node it reached there.
  // The calculator's kind is found once for the whole descent, not once a
  // level (0.9 % of a walk's instructions at ef 64 over 200k nodes).
  Neighbor ep{0, distance_or_inf(calc, 0)};
  VisitedSet visited = g.generate(storage_len);
  BeamScratch& scratch = *visited.scratch();
  with_measure(calc, [&](const auto& m) {
    for (int level = int(state_->params.max_level) - 1; level >= 0; --level)
      ep = with_lists(LevelView{state_.get(), size_t(level)},
                      [&](const auto& lists) { return greedy_impl(lists, ep, m, state_->params.prefetch_distance); });
    with_lists(LevelView{state_.get(), 0},
               [&](const auto& lists) { beam_impl(lists, ep, m, visited, ef, allowed, kBottomLookAhead, scratch, k); });
  });
  return {scratch.results.data(), std::min(k, scratch.results.size())};
}

Result<col::RecordBatch> HnswGraph::search(const col::Array& query, size_t k, const HnswQueryParams& params,
                                           const VectorStorageInterface& storage,
                                           const prefilter::IndexPrefilter& prefilter) const {
  pv::tracing::Span span;
  if (pv::tracing::enabled(pv::tracing::Level::debug))
    span = pv::tracing::Span::make(
        pv::tracing::Level::debug, std::string(kTarget), "search",
        {{"k", std::to_string(k)}, {"params", fmt::format("HnswQueryParams {{ ef: {} }}", params.ef)}});
  // The walks, their spans and the queue's warning all sit inside the search.
  const auto entered = span.enter();
  if (params.ef < k) return pv::Err(Error::index("ef must be greater than or equal to k"));
  auto empty = [] { return col::RecordBatch::new_empty(hnsw::distance_schema()); };
  if (!state_ || state_->num_nodes == 0 || k == 0) return empty();
  size_t n = storage.len();
  // A storage of fewer than a tenth of the nodes sends a search that leaves
  // no row out to the flat search, which needs the allowed rows.
  if (n < state_->num_nodes / 10 && prefilter.filters_nothing()) {
    pv::tracing::Span flat;
    if (pv::tracing::enabled(pv::tracing::Level::debug))
      flat = pv::tracing::Span::make(pv::tracing::Level::debug, std::string(kTarget), "flat_search",
                                     {{"k", std::to_string(k)}});
    const auto flat_entered = flat.enter();
    return pv::Err(Error::internal("the prefilter bitset must be set for flat search"));
  }
  // A graph over another number of vectors than the storage holds (a
  // damaged or mismatched file) would read past the storage: refused.
  if (n != state_->num_nodes)
    return pv::Err(
        Error::index(fmt::format("the storage holds {} vectors but the graph has {} nodes", n, state_->num_nodes)));
  // The walk's generator comes first: a scalar-quantized query is held in
  // its search room, so that the search makes no calculator of its own.
  std::unique_ptr<VisitedGenerator> walk = borrow(n);
  std::unique_ptr<VisitedGenerator> allowed_from;
  bool walked = false;
  const auto* codes = dynamic_cast<const sq::storage::ScalarQuantizationStorage*>(&storage);
  auto found = [&]() -> Result<col::RecordBatch> {
    if (codes) {
      auto calc = PV_TRY(sq::storage::SQDistCalculator::in_room(*codes, query, std::move(walk->scratch().query)));
      auto out = search_with(calc, k, params, storage, prefilter, *walk, walked, allowed_from);
      walk->scratch().query = std::move(calc).take_room();
      return out;
    }
    auto calc = PV_TRY(storage.distance_calculator(query));
    return search_with(*calc, k, params, storage, prefilter, *walk, walked, allowed_from);
  }();
  // The walk's generator goes back first, then the allowed set's; only the
  // basic search's generator tells that the queue is full.
  if (!give_back(std::move(walk)) && walked)
    pv::tracing::event(pv::tracing::Level::warn, kTarget, "visited_generator_queue is full");
  if (allowed_from) give_back(std::move(allowed_from));
  return found;
}

Result<col::RecordBatch> HnswGraph::search_with(const DistanceCalculatorInterface& calc, size_t k,
                                                const HnswQueryParams& params, const VectorStorageInterface& storage,
                                                const prefilter::IndexPrefilter& prefilter, VisitedGenerator& walk,
                                                bool& walked, std::unique_ptr<VisitedGenerator>& allowed_from) const {
  const size_t n = storage.len();
  // The allowed set takes a generator of its own only when the prefilter
  // leaves rows out; the search walks with `walk`.
  std::optional<VisitedSet> allowed;
  if (!prefilter.filters_nothing()) {
    // The prefilter itself says which positions pass (with its own span):
    // a prefilter that leaves rows out may still hold a mask of neither
    // list, which it answers by keeping every position.
    const std::vector<uint64_t> positions = prefilter.filter_row_ids(storage.row_ids());
    allowed_from = borrow(n);
    allowed.emplace(allowed_from->generate(n));
    for (uint64_t p : positions) allowed->insert(uint32_t(p));
  }
  size_t count = allowed ? allowed->count() : n;

  // The row ids of a storage held in one piece are read in place.
  std::span<const uint64_t> dense;
  if (const auto* codes = dynamic_cast<const sq::storage::ScalarQuantizationStorage*>(&storage);
      codes && codes->chunks().size() == 1)
    dense = codes->chunks().front().row_ids->values();
  // The rows found, written straight into the result's columns while the
  // room they were found in is held.
  std::vector<float> dists;
  std::vector<uint64_t> ids;
  auto emit = [&](std::span<const Neighbor> found) -> Status {
    dists.reserve(found.size());
    ids.reserve(found.size());
    for (const auto& r : found) {
      dists.push_back(r.dist);
      ids.push_back(r.id < dense.size() ? dense[r.id] : PV_TRY(storage.row_id(r.id)));
    }
    return {};
  };
  Status emitted;
  if (allowed && count < state_->num_nodes / 10)
    emitted = emit(flat_search(calc, k, *allowed));
  else {
    walked = true;
    emitted = emit(search_basic(calc, k, params.ef, n, allowed ? &*allowed : nullptr, walk));
  }
  allowed.reset();
  PV_TRY(std::move(emitted));
  return vexil_core::from_arrow(col::RecordBatch::try_new(
      hnsw::distance_schema(),
      {array_from_vector<col::Float32Type>(std::move(dists)), array_from_vector<col::UInt64Type>(std::move(ids))}));
}

std::string HnswGraph::debug_text() const {
  return fmt::format("HNSW(max_layers: {})", state_ ? state_->params.max_level : 0);
}

size_t HnswGraph::size_of_children() const {
  if (!state_) return 0;
  size_t total = state_->level_count.size() * sizeof(uint64_t);
  if (state_->read_only) {
    total += state_->compact.capacity() * sizeof(CompactLevel);
    for (const auto& level : state_->compact) total += level.heap_bytes();
    return total;
  }
  total += state_->num_nodes * sizeof(LockedNode);
  for (size_t i = 0; i < state_->num_nodes; ++i) {
    const GraphNode& n = state_->nodes[i].node;
    for (size_t l = 0; l < n.neighbors.size(); ++l)
      total += n.neighbors[l].capacity() * sizeof(Neighbor) + n.neighbor_ids[l]->capacity() * sizeof(uint32_t) +
               sizeof(std::vector<uint32_t>) + sizeof(std::vector<Neighbor>) + sizeof(IdList);
  }
  return total;
}

}  // namespace vexil_index::vector::graph
