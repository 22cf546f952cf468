// Folding appended rows into single-file IVF_PQ indexes: the rows of the
// unindexed fragments are assigned and encoded with the first index's model
// and quantizer, and written with the rows every merged index holds into a
// new file under a new uuid. The old files are not touched.
#pragma once

#include <string>
#include <vector>

#include "pv/query/stream.h"
#include "pv/runtime/runtime.h"
#include "vexil/dataset/dataset.h"
#include "vexil_core/error.h"
#include "vexil_index/vector/ivf/transform.h"

namespace vexil::index::vector::ivf::v1 {

// The vector column and row ids of `fragments`.
pv::runtime::Task<vexil_core::Result<pv::query::SendableRecordBatchStream>> scan_fragments(
    vexil::dataset::Dataset ds, std::string column, std::vector<vexil_table::format::Fragment> fragments);

// The rows of `fragments` (the vector column and row ids), assigned to their
// partitions by `transformer` and shuffled into per-partition streams, 10000
// batches a chunk.
pv::runtime::Task<vexil_core::Result<std::vector<pv::query::SendableRecordBatchStream>>> shuffle_fragments(
    vexil::dataset::Dataset ds, std::string column, std::vector<vexil_table::format::Fragment> fragments,
    std::shared_ptr<const ::vexil_index::vector::ivf::IvfTransformer> transformer, uint32_t partitions);

// The new file is coded with the model and codebook of `model_uuid` (the
// index's first entry); `merged` are the uuids of the entries whose rows it
// takes over (possibly none), which must share that model and codebook.
// Returns the new index's uuid.
pv::runtime::Task<vexil_core::Result<std::string>> optimize_ivf_pq_index(
    vexil::dataset::Dataset ds, std::string column, std::string model_uuid, std::vector<std::string> merged,
    std::vector<vexil_table::format::Fragment> unindexed);

// The optimize of a first-generation index, chosen by its first entry's
// sub-index: PQ partitions or HNSW graphs.
pv::runtime::Task<vexil_core::Result<std::string>> optimize_first_generation_index(
    vexil::dataset::Dataset ds, std::string column, std::string model_uuid, std::vector<std::string> merged,
    std::vector<vexil_table::format::Fragment> unindexed);

}  // namespace vexil::index::vector::ivf::v1
