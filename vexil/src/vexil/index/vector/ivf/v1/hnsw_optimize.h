// Two-file IVF_HNSW indexes of the first-format files: writing one from a
// trained model (IVF centroids, product or scalar quantizer, graph
// parameters), and folding appended rows into a new one under a new uuid.
#pragma once

#include <string>
#include <vector>

#include "pv/runtime/runtime.h"
#include "vexil/dataset/dataset.h"
#include "vexil/index/vector/ivf/io/hnsw_partitions.h"
#include "vexil_core/error.h"

namespace vexil::index::vector::ivf::v1 {

// What the two files are coded with.
struct IvfHnswModel {
  std::shared_ptr<const pv::columnar::FixedSizeListArray> centroids;
  // Product (IVF_HNSW_PQ) or scalar (IVF_HNSW_SQ).
  ::vexil_index::vector::Quantizer quantizer{::vexil_index::vector::pq::ProductQuantizer{}};
  io::DistanceType distance_type = io::DistanceType::L2;
  ::vexil_index::vector::HnswBuildParams params;
};

// Writes "index.idx" and "auxiliary.idx" of `uuid`: partition p holds the
// live rows of `partition_rows[p]`. On failure the files written are
// removed again.
pv::runtime::Task<vexil_core::Status> write_ivf_hnsw_index(dataset::Dataset ds, std::string column, std::string uuid,
                                                           IvfHnswModel model,
                                                           std::vector<std::vector<uint64_t>> partition_rows);

// The rows of `fragments`, with their partition under the model: one list
// of row ids per partition, in scan order.
pv::runtime::Task<vexil_core::Result<std::vector<std::vector<uint64_t>>>> assign_fragment_rows(
    dataset::Dataset ds, std::string column, IvfHnswModel model, std::vector<vexil_table::format::Fragment> fragments);

// The optimize of a two-file IVF_HNSW index: the model and quantizer of
// `model_uuid`, the rows of every `merged` index partition by partition,
// then the shuffled rows of `unindexed`. Partitions with rows are built for
// product quantizers only. Returns the new uuid.
pv::runtime::Task<vexil_core::Result<std::string>> optimize_ivf_hnsw_index(
    dataset::Dataset ds, std::string column, std::string model_uuid, std::vector<std::string> merged,
    std::vector<vexil_table::format::Fragment> unindexed);

}  // namespace vexil::index::vector::ivf::v1
