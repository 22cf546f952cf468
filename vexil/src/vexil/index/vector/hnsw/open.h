// Opening an index directory of two first-format files, "index.idx" (the
// HNSW graphs of every partition, the IVF model) and "auxiliary.idx" (the
// quantized vectors), as the single-file IVF index over an HNSW sub-index.
#pragma once

#include <memory>
#include <string>

#include "pv/runtime/runtime.h"
#include "vexil/dataset/dataset.h"
#include "vexil/index/vector/ivf/v1/index.h"
#include "vexil_file/reader.h"
#include "vexil_index/vector/index.h"

namespace vexil::index::vector::hnsw {

inline constexpr std::string_view kAuxiliaryFileName = "auxiliary.idx";

// The index described under "vexil:index" of `reader` (the opened
// "index.idx"): IVF_HNSW_PQ (residual codes) or IVF_HNSW_SQ, as the IVF
// index over its HNSW sub-index; any other type is opened by the vector
// index extension registered in the session for it, else it is
// "Unsupported index type: <type>".
pv::runtime::Task<vexil_core::Result<::vexil_index::vector::VectorIndexRef>> open_vector_index_v2(
    dataset::Dataset ds, std::string column, std::string uuid,
    std::shared_ptr<const vexil_file::reader::FileReader> reader);

}  // namespace vexil::index::vector::hnsw
