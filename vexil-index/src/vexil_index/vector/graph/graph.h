// The layered proximity graph of one partition and its searches. Node i is
// the vector at position i of the partition's storage; node 0 is the entry
// of every descent and occupies every level. While a graph is being built
// each node sits behind a small reader-writer lock and readers copy the
// handle of a published, immutable id list and walk it without any lock; a
// graph read back from storage never changes and keeps its lists back to
// back in one pair of arrays (ids, distances) per level.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vexil_index/prefilter.h"
#include "vexil_index/vector/common.h"
#include "vexil_index/vector/records.h"
#include "vexil_index/vector/storage.h"
#include "vexil_io/huge_pages.h"
#include "vexil_linalg/distance/kernels.h"

namespace vexil_index::vector::hnsw {

// The schema of graph search results: "_distance" (Float32, not nullable)
// and "_rowid" (the engine's row id field); one schema shared by every search.
col::SchemaRef distance_schema();

}  // namespace vexil_index::vector::hnsw

namespace vexil_index::vector::graph {

using storage::DistanceCalculatorInterface;
using storage::VectorStorageInterface;

// The float kernels the flat float storage measures graph nodes with: the
// squared L2 distance and 1 - the dot product of two slices of one length,
// those of the vector math library.
inline float l2_distance_f32(std::span<const float> a, std::span<const float> b) {
  return vexil_linalg::distance::l2_distance(a, b);
}
inline float dot_distance_f32(std::span<const float> a, std::span<const float> b) {
  return vexil_linalg::distance::dot_distance(a, b);
}

// Key of the IEEE-754 total order of a float: -0 before +0, positive NaN
// after +infinity, negative NaN before every number.
inline int32_t total_order_key(float f) {
  int32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits ^ int32_t(uint32_t(bits >> 31) >> 1);
}
inline bool total_less(float a, float b) { return total_order_key(a) < total_order_key(b); }

struct Neighbor {
  uint32_t id = 0;
  float dist = 0;
  friend bool operator<(const Neighbor& a, const Neighbor& b) { return total_less(a.dist, b.dist); }
  friend bool operator==(const Neighbor& a, const Neighbor& b) {
    return a.id == b.id && total_order_key(a.dist) == total_order_key(b.dist);
  }
};

class VisitedGenerator;

// The working room of one best-first search: the fresh ids of the node being
// expanded and the storage of the candidate and result heaps (or, for a walk
// without a filter, of its one ordered array and its marks). It belongs to a
// visited-set generator, so a search borrows it with the generator and keeps
// the room of the searches before it.
struct BeamScratch {
  // Room for them: an expansion's fresh ids are the first of these (the
  // count is the expansion's own), the rest is left from earlier ones.
  std::vector<uint32_t> fresh;
  // Their distances, in the same order.
  std::vector<float> fresh_dists;
  // The order keys of the distances of those a walk without a filter takes.
  std::vector<int32_t> fresh_keys;
  std::vector<Neighbor> candidates;
  std::vector<Neighbor> results;
  // Which results a walk without a filter has expanded, in the same order.
  std::vector<uint8_t> expanded;
  // The candidates of a walk without a filter that are not among its full
  // results but as far as the farthest of them: still to be expanded.
  std::vector<Neighbor> ties;
  // The query as a calculator that can take its room measures it.
  std::vector<uint8_t> query;
};

// The nodes one traversal has reached: one bit a node in the generator's
// row, which a new set finds wiped (one pass of stores over the row). For
// the 200k-node bottom level of the vector bench that is 32 KB a generator
// instead of the 256 KB of a byte a node, so the row a walk tests keeps to
// the core's cache beside the codes it measures, and a generator taken up
// by another thread brings less with it. Measured at ef 128 with eight
// callers (medians of four alternating runs on a loaded machine): process
// CPU a query 124 -> 114 us; one caller unchanged, answers the same.
class VisitedSet {
 public:
  VisitedSet(uint64_t* words, size_t len, BeamScratch* scratch = nullptr)
      : words_(words), len_(len), scratch_(scratch) {}
  VisitedSet(VisitedSet&&) noexcept = default;
  VisitedSet& operator=(VisitedSet&&) = delete;
  VisitedSet(const VisitedSet&) = delete;

  // The ids the set can hold: 0 .. len() - 1.
  size_t len() const { return len_; }
  // Ids past the row are ignored (the searches size it for every node).
  void insert(uint32_t id) { insert_new(id); }
  // Takes the id in: true when it was not in yet. An id past the row is
  // never taken (false).
  bool insert_new(uint32_t id) {
    if (size_t(id) >= len_) return false;
    uint64_t& w = words_[id >> 6];
    const uint64_t bit = uint64_t(1) << (id & 63);
    if (w & bit) return false;
    w |= bit;
    ++count_;
    return true;
  }
  // Takes in the ids of `ids` not in yet, each once, and writes them to
  // `out` (room for ids.size()) in their order; returns how many. Ids past
  // the row are skipped. Whether a neighbour is new is not predictable: the
  // bits are tested and set without a branch on them, so their reads
  // overlap instead of waiting on each other behind a mispredicted jump.
  // The row and its length are read once: a store to `out` could be one to
  // them as far as the compiler knows, which read them again for every id.
  size_t insert_fresh(std::span<const uint32_t> ids, uint32_t* out) {
    uint64_t* const words = words_;
    const size_t len = len_;
    size_t n = 0;
    for (uint32_t id : ids) {
      if (size_t(id) >= len) continue;
      uint64_t& w = words[id >> 6];
      const uint64_t bit = uint64_t(1) << (id & 63);
      const uint64_t was = w;
      out[n] = id;
      n += (was & bit) == 0;
      w = was | bit;
    }
    count_ += n;
    return n;
  }
  bool contains(uint32_t id) const { return size_t(id) < len_ && (words_[id >> 6] >> (id & 63)) & 1; }
  // The ids taken in so far.
  size_t count() const { return count_; }
  // The search room of the generator the set came from (null for a set
  // made without one).
  BeamScratch* scratch() const { return scratch_; }

 private:
  uint64_t* words_;
  size_t len_;
  size_t count_ = 0;
  BeamScratch* scratch_ = nullptr;
};

// A reusable visited set: a row of bits that only grows, in powers of two,
// with the room of the search that uses them. One set at a time (a new set
// ends the one before it); the generator must not move while its set lives.
class VisitedGenerator {
 public:
  VisitedGenerator() = default;
  // Room for n ids.
  static VisitedGenerator make(size_t n);
  // An empty set; the row grows to the next power of two not below n when
  // it is shorter than n.
  VisitedSet generate(size_t n);
  size_t capacity() const { return capacity_; }
  // The search room that comes with the bits.
  BeamScratch& scratch() { return scratch_; }
  // VisitedGenerator { visited: [false, true, ...], capacity: n }: one
  // entry per bit of the row. A generator given back to its pool shows no
  // bit set: its row is cleared before the next set reads it.
  void debug_fmt(pv::DebugWriter& w) const;

 private:
  friend class VisitedPool;
  std::vector<uint64_t> words_;
  // A set was handed out and the generator has not gone back to a pool since.
  bool in_use_ = false;
  BeamScratch scratch_;
  size_t capacity_ = 0;
};

// Spare visited-set generators of one graph, held in a fixed row of slots
// (one cache line each). A search takes one with a single exchange on the
// first slot that holds one and puts it back with a single compare-exchange
// on the first empty slot, each looking from the slot the calling thread's
// id hashes to: concurrent callers mostly meet different slots, and a
// thread mostly gets back the generator whose bits its cache still holds.
// Nobody waits or yields: when every slot is empty the caller makes a
// generator of its own, and one given back to a full pool is dropped.
class VisitedPool {
 public:
  VisitedPool() = default;
  VisitedPool(const VisitedPool&) = delete;
  VisitedPool& operator=(const VisitedPool&) = delete;
  ~VisitedPool() { set_capacity(0); }

  // Drops every generator held and leaves `n` empty slots. Not to be called
  // while searches run.
  void set_capacity(size_t n);
  size_t capacity() const { return capacity_; }
  // Generators held now.
  size_t size() const;
  // A held generator, or null when every slot is empty.
  std::unique_ptr<VisitedGenerator> take();
  // False (and `g` dropped) when every slot holds one already.
  bool put(std::unique_ptr<VisitedGenerator> g);

 private:
  struct alignas(64) Slot {
    std::atomic<VisitedGenerator*> held{nullptr};
  };
  size_t first_slot() const;
  std::unique_ptr<Slot[]> slots_;
  size_t capacity_ = 0;
};

// A reader-writer spin lock of four bytes: the writer bit plus a reader count.
// A reader counts itself in with one increment (no compare-and-swap for many
// readers of one popular node to fight over) and backs out while a writer
// holds the lock; so the writer leaves by clearing its bit only.
class NodeLock {
 public:
  void lock_shared() {
    for (;;) {
      uint32_t s = state_.fetch_add(1, std::memory_order_acquire);
      if (!(s & kWriter)) return;
      state_.fetch_sub(1, std::memory_order_relaxed);
      while (state_.load(std::memory_order_relaxed) & kWriter) pause();
    }
  }
  void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }
  void lock() {
    for (;;) {
      uint32_t s = 0;
      if (state_.compare_exchange_weak(s, kWriter, std::memory_order_acquire)) return;
      pause();
    }
  }
  void unlock() { state_.fetch_sub(kWriter, std::memory_order_release); }

 private:
  static constexpr uint32_t kWriter = 0x80000000u;
  static void pause() {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }
  std::atomic<uint32_t> state_{0};
};

using IdList = std::shared_ptr<const std::vector<uint32_t>>;

// One node: per level a working neighbour list and the published ids.
struct GraphNode {
  std::vector<std::vector<Neighbor>> neighbors;
  std::vector<IdList> neighbor_ids;
  IdList bottom_ids;

  static GraphNode make(size_t levels);
  size_t num_levels() const { return neighbors.size(); }
  void push_neighbor(size_t level, uint32_t id, float dist) { neighbors[level].push_back({id, dist}); }
  // Publishes the level's ids (level 0 also as bottom_ids).
  void refresh_neighbor_ids(size_t level);
  // +infinity while the list is shorter than limit, else its last distance.
  float worst_distance(size_t level, size_t limit) const;
};

struct LockedNode {
  mutable NodeLock lock;
  GraphNode node;
};

// The lists of one level of a graph that no longer changes, back to back:
// list i holds ids[offsets[i] .. offsets[i + 1]) and the distances beside
// them. On a dense level list i is node i's; on a sparse level it belongs to
// nodes[i] (ascending), and a node not named there has an empty list.
struct CompactLevel {
  bool dense = false;
  std::vector<uint32_t> nodes;
  std::vector<uint32_t> offsets{0};
  std::vector<uint32_t> ids;
  std::vector<float> dists;
  // A dense level's lists at a fixed stride instead (node i's at
  // slots[i * stride], a shorter list followed by kNoNeighbor up to the
  // stride): the place of a node's list is known without reading its
  // offset, so a search reaches it with one memory access and can ask for
  // it ahead. The stride is a whole number of cache lines where that keeps
  // the room within bounds, so that a list of up to 2 m = 32 ids is two
  // lines, not three. Once they are made `ids` is emptied (the offsets
  // still place the distances). Empty when the lists vary too much in
  // length. A walk reaches them at random: they sit in memory offered for
  // huge pages.
  vexil_io::HugePageArray<uint32_t> slots;
  size_t stride = 0;
  static constexpr uint32_t kNoNeighbor = std::numeric_limits<uint32_t>::max();
  void make_slots();
  // The list in the slot at `s` (stride ids from there).
  __attribute__((always_inline)) std::span<const uint32_t> slot_list(const uint32_t* s) const {
    // Most lists fill their slot; a shorter one ends at its first filler,
    // found by halving (the ids come first, then only fillers) without a
    // branch on the ids.
    if (s[stride - 1] != kNoNeighbor) return {s, stride};
    const uint32_t* base = s;
    size_t len = stride;
    while (len > 1) {
      const size_t half = len / 2;
      base = base[half] != kNoNeighbor ? base + half : base;
      len -= half;
    }
    return {s, size_t(base - s) + (*base != kNoNeighbor)};
  }
  // The distances are not held (`dists` is empty): only the stored rows the
  // graph was read from have them. Searches never read distances of the
  // lists; a slotted level of a graph opened from an index leaves them there
  // (4 bytes an entry).
  bool dists_stored = false;

  // The list index of a node, or -1 when the level holds no list for it.
  int64_t slot(uint32_t node) const {
    if (dense) return size_t(node) + 1 < offsets.size() ? int64_t(node) : -1;
    auto it = std::lower_bound(nodes.begin(), nodes.end(), node);
    return it != nodes.end() && *it == node ? int64_t(it - nodes.begin()) : -1;
  }
  std::span<const uint32_t> ids_of(uint32_t node) const {
    int64_t i = slot(node);
    if (i < 0) return {};
    if (!slots.empty()) return slot_list(slots.data() + size_t(i) * stride);
    return {ids.data() + offsets[size_t(i)], ids.data() + offsets[size_t(i) + 1]};
  }
  // Empty when the distances are stored only.
  std::span<const float> dists_of(uint32_t node) const {
    int64_t i = slot(node);
    if (i < 0 || dists_stored) return {};
    return {dists.data() + offsets[size_t(i)], dists.data() + offsets[size_t(i) + 1]};
  }
  size_t heap_bytes() const {
    return nodes.capacity() * sizeof(uint32_t) + offsets.capacity() * sizeof(uint32_t) +
           ids.capacity() * sizeof(uint32_t) + dists.capacity() * sizeof(float) + slots.heap_bytes();
  }
};

// The graph's parameters, counters, nodes and visited-set pool.
struct GraphState {
  HnswBuildParams params;
  std::vector<std::atomic<uint64_t>> level_count;
  // The nodes of a graph under construction (null once compact).
  std::unique_ptr<LockedNode[]> nodes;
  size_t num_nodes = 0;
  VisitedPool visited_pool;
  uint32_t entry_point = 0;
  // A graph that no longer changes (read back from storage): every node has
  // a slot on each of these levels, and searches read the arrays without
  // any lock or reference count.
  std::vector<CompactLevel> compact;
  bool read_only = false;
  // Reads again the rows a read-only graph was read from, when it was read
  // with them at hand (its levels may then leave their distances there).
  std::function<pv::runtime::Task<Result<col::RecordBatch>>()> stored_rows;
};

// The neighbour ids of one node on one level: a view of the stored arrays
// on a read-only graph, else a reference to the list published when it was
// asked for.
class NeighborIds {
 public:
  static NeighborIds borrowed(std::span<const uint32_t> ids) { return NeighborIds(nullptr, ids); }
  static NeighborIds held(IdList list) {
    std::span<const uint32_t> ids(*list);
    return NeighborIds(std::move(list), ids);
  }
  std::span<const uint32_t> operator*() const { return ids_; }
  const std::span<const uint32_t>* operator->() const { return &ids_; }
  size_t size() const { return ids_.size(); }

 private:
  NeighborIds(IdList held, std::span<const uint32_t> ids) : held_(std::move(held)), ids_(ids) {}
  IdList held_;
  std::span<const uint32_t> ids_;
};

// Neighbours of a node on one level (empty when the node lacks the level).
struct LevelView {
  const GraphState* graph;
  size_t level;
  NeighborIds neighbors(uint32_t id) const;
};

struct HnswQueryParams {
  size_t ef = 0;
};

// Ids and limits of a search or insertion at one level.
Neighbor greedy_search(const LevelView& view, Neighbor start, const DistanceCalculatorInterface& calc,
                       std::optional<size_t> look_ahead);
// At most `width` entries, ascending. Nodes outside `allowed` steer the search
// but never enter the results.
std::vector<Neighbor> beam_search(const LevelView& view, Neighbor start, const DistanceCalculatorInterface& calc,
                                  VisitedSet& visited, size_t width, const VisitedSet* allowed,
                                  std::optional<size_t> look_ahead);

// The distance of a position, +infinity when the calculator refuses it.
inline float distance_or_inf(const DistanceCalculatorInterface& calc, uint32_t id) {
  auto d = calc.distance(id);
  return d ? *d : std::numeric_limits<float>::infinity();
}

// A shared handle: copies share the nodes and the pool.
class HnswGraph {
 public:
  HnswGraph() = default;
  explicit HnswGraph(std::shared_ptr<GraphState> s) : state_(std::move(s)) {}

  // Default parameters, no counter, no node, a pool of capacity 1 and empty.
  static HnswGraph empty();

  const HnswBuildParams& params() const { return state_->params; }
  size_t len() const { return state_ ? state_->num_nodes : 0; }
  size_t num_levels() const { return state_->level_count.size(); }
  uint64_t level_count(size_t level) const { return state_->level_count[level].load(std::memory_order_relaxed); }
  uint32_t entry_point() const { return state_->entry_point; }
  const GraphState& state() const { return *state_; }
  GraphState& mutable_state() { return *state_; }
  // A copy of a node's lists (taken under its read lock while the graph is
  // being built). On a level whose distances are stored only (see
  // CompactLevel::dists_stored) they are NaN: the builder's
  // with_stored_distances gives the graph with them read back.
  GraphNode node_snapshot(uint32_t id) const;
  size_t visited_queue_capacity() const { return state_->visited_pool.capacity(); }
  size_t visited_queue_size() const { return state_->visited_pool.size(); }

  // The k nearest stored vectors to `query` that the prefilter allows, as a
  // batch under hnsw::distance_schema() in ascending distance. The storage
  // must hold exactly the graph's vectors; the prefilter must be ready.
  Result<col::RecordBatch> search(const col::Array& query, size_t k, const HnswQueryParams& params,
                                  const VectorStorageInterface& storage,
                                  const prefilter::IndexPrefilter& prefilter) const;

  // The display text: "HNSW(max_layers: N)", N the build's max_level.
  std::string debug_text() const;

  // Heap bytes held by nodes and lists.
  size_t size_of_children() const;

 private:
  std::unique_ptr<VisitedGenerator> borrow(size_t n) const;
  // Gives a generator back; false when the pool is full (it is dropped).
  bool give_back(std::unique_ptr<VisitedGenerator> g) const;
  std::vector<Neighbor> flat_search(const DistanceCalculatorInterface& calc, size_t k, const VisitedSet& allowed) const;
  // The k nearest, ascending, in the search room of `g` (valid until its
  // next search).
  std::span<const Neighbor> search_basic(const DistanceCalculatorInterface& calc, size_t k, size_t ef,
                                         size_t storage_len, const VisitedSet* allowed, VisitedGenerator& g) const;
  // The search behind `search`, walking with `walk`; `walked` is set when
  // the basic search ran. The generator of the allowed set, when one was
  // made, is left in `allowed_from` for the caller to give back after `walk`.
  Result<col::RecordBatch> search_with(const DistanceCalculatorInterface& calc, size_t k, const HnswQueryParams& params,
                                       const VectorStorageInterface& storage,
                                       const prefilter::IndexPrefilter& prefilter, VisitedGenerator& walk, bool& walked,
                                       std::unique_ptr<VisitedGenerator>& allowed_from) const;

  std::shared_ptr<GraphState> state_;
};

// Limits of the lists of one level: 2 m on level 0, m above.
inline size_t max_neighbors(const HnswBuildParams& p, size_t level) { return level == 0 ? 2 * p.m : p.m; }

// The parameters of a default build: 7 levels, m 20, ef_construction 150,
// prefetch distance 2.
HnswBuildParams default_build_params();

}  // namespace vexil_index::vector::graph
