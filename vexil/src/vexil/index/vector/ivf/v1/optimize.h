// Folding appended rows into single-file IVF_PQ indexes: the rows of the
// unindexed fragments are assigned and encoded with the first index's model
// and quantizer, and written with the rows every merged index holds into a
// new file under a new uuid. The old files are not touched.
#pragma once

#include <string>
#include <vector>

#include "pv/runtime/runtime.h"
#include "vexil/dataset/dataset.h"
#include "vexil_core/error.h"

namespace vexil::index::vector::ivf::v1 {

// `merged` are the uuids of the indexes whose rows the new one takes over
// (at least one); all must share the first one's centroids and codebook.
// Returns the new index's uuid.
pv::runtime::Task<vexil_core::Result<std::string>> optimize_ivf_pq_index(
    vexil::dataset::Dataset ds, std::string column, std::vector<std::string> merged,
    std::vector<vexil_table::format::Fragment> unindexed);

}  // namespace vexil::index::vector::ivf::v1
