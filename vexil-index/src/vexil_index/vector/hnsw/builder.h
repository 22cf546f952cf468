// Building the HNSW graph of one partition over its full-precision vectors,
// and storing a graph as a record batch and reading it back.
#pragma once

#include <functional>
#include <optional>

#include "vexil_index/vector/graph/graph.h"

namespace vexil_index::vector::hnsw {

// The schema of a stored graph: "__vector_id" (UInt32), "__neighbors"
// (List<UInt32>), "_distance" (List<Float32>), all nullable, no metadata.
col::SchemaRef build_graph_schema();

}  // namespace vexil_index::vector::hnsw

namespace vexil_index::vector::hnsw::builder {

using graph::HnswGraph;

struct HnswBuildOptions {
  // Levels drawn from a generator seeded with this value instead of the
  // per-thread generator seeded by the operating system.
  std::optional<uint64_t> seed;
  // Insertion threads; absent: the data-parallel pool's default.
  std::optional<size_t> threads;
};

// A random level for a new node from one uniform 32-bit word: an
// exponential law of parameter 1 / ln(m), capped at max_level - 1.
uint16_t draw_level(const HnswBuildParams& params, uint32_t word);

// Links every stored vector into a new graph. Node 0 occupies every level;
// nodes 1.. are inserted in parallel. Over no vector: a graph with the
// parameters and no node. max_level 0 is an Index error.
Result<HnswGraph> build_hnsw_graph(const graph::VectorStorageInterface& storage, const HnswBuildParams& params,
                                   const HnswBuildOptions& options = {});

// Cuts a node's list on one level to its limit by the diversity rule: an
// entry is kept only when it is nearer to the node than to every entry kept
// before it. The caller holds the node's write lock.
Status shrink_neighbors(const HnswBuildParams& params, const graph::VectorStorageInterface& storage, uint32_t node,
                        graph::GraphNode& n, size_t level);

// ---- stored form ----

inline constexpr std::string_view kHnswMetadataKey = "vexil:hnsw";

using hnsw::build_graph_schema;

// Rows level-major, node id order within a level; the metadata entry
// "vexil:hnsw" holds the entry point, the parameters and the level offsets.
Result<col::RecordBatch> hnsw_graph_to_batch(const HnswGraph& graph);

// Reads again the stored rows a graph was read from (the same batch).
using StoredGraphRows = std::function<pv::runtime::Task<Result<col::RecordBatch>>()>;

// The graph of a stored batch (HnswGraph::empty() for a batch of no rows).
// Damaged batches give Index errors. With `stored`, the rows can be read
// again: the distances of the slotted bottom level are then not held (a
// search never reads them) and hnsw_graph_to_batch refuses the graph until
// with_stored_distances has read them back.
Result<HnswGraph> hnsw_graph_from_batch(const col::RecordBatch& batch, StoredGraphRows stored = {});

// The graph with every distance held: `graph` itself when it holds them,
// else the graph of its stored rows read again, which must hold the same
// lists (an Index error otherwise).
pv::runtime::Task<Result<HnswGraph>> with_stored_distances(HnswGraph graph);

// The graph of a partition cannot be carried over to moved row ids: always
// the NotSupported error "not implemented: HNSW remap is not supported yet".
Status remap_hnsw();

}  // namespace vexil_index::vector::hnsw::builder

namespace vexil_index::vector::hnsw {

// The graph metadata recorded for a partition without rows: entry point 0,
// the default build parameters and seven level offsets of 0. Both names
// give the same record.
HnswMetadata default_hnsw_metadata();
HnswMetadata hnsw_metadata_default();

// The display text of a built graph: "HNSW(max_layers: N)", N its build's
// max_level.
std::string format_hnsw(const graph::HnswGraph& graph);

}  // namespace vexil_index::vector::hnsw
