// Rewriting a single-file IVF_PQ index under new row ids (after
// compaction): every partition keeps its rows in their order, minus the
// rows mapped to nothing, under a new uuid. The old file is not touched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "pv/runtime/runtime.h"
#include "vexil/dataset/dataset.h"
#include "vexil/index/vector/ivf/v1/index.h"
#include "vexil_core/error.h"

namespace vexil::index::vector::ivf::v1 {

using RowIdMap = std::unordered_map<uint64_t, std::optional<uint64_t>>;

// `index` is the opened index of `old_uuid`; `name` and `dataset_version`
// are those of its manifest entry. Graph partitions cannot be remapped
// this way: the first one loaded refuses.
pv::runtime::Task<vexil_core::Status> remap_ivf_pq_index(vexil::dataset::Dataset ds, std::string column,
                                                         std::string old_uuid, std::string new_uuid, std::string name,
                                                         uint64_t dataset_version, IVFIndexRef index,
                                                         const RowIdMap& mapping);

}  // namespace vexil::index::vector::ivf::v1
