// Building a new vector index over one vector column: the stage list picks
// the pair of sub-index and quantizer, the builder writes the two index
// files under "<base>/_indices/<uuid>".
#pragma once

#include <string>

#include "pv/runtime/runtime.h"
#include "vexil/dataset/dataset.h"
#include "vexil/index/params.h"
#include "vexil/index/vector/builder/builder.h"
#include "vexil_core/error.h"

namespace vexil::index::vector {

// The pair a stage list builds, given the element type of the column (read
// only for a lone IVF stage). Refusals carry the build entry's texts.
Result<IndexPair> pair_of_stages(const VectorIndexParams& params, const col::DataType* element_type);

// "[Ivf(IvfBuildParams { .. }), PQ(..)]".
std::string stages_debug_text(const std::vector<BuildStage>& stages);

pv::runtime::Task<vexil_core::Status> build_vector_index(dataset::Dataset ds, std::string column, std::string name,
                                                         std::string uuid, VectorIndexParams params,
                                                         BuilderOptions options);

// The form index management calls.
pv::runtime::Task<vexil_core::Status> build_vector_index_entry(dataset::Dataset ds, std::string column,
                                                               std::string name, std::string uuid,
                                                               const VectorIndexParams& params);

// Installs the vector builds into index management.
void install_vector_index_builder();

}  // namespace vexil::index::vector
