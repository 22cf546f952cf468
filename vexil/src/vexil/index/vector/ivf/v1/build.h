// Building an IVF_PQ index in the single-file layout: train the IVF model
// and the product quantizer, shuffle the column's rows by partition, write
// every partition's codes and row ids, then the metadata and the footer.
#pragma once

#include <optional>
#include <string>

#include "pv/runtime/runtime.h"
#include "vexil/dataset/dataset.h"
#include "vexil/index/params.h"
#include "vexil_core/datatypes/field.h"
#include "vexil_core/error.h"

namespace vexil::index::vector::ivf {

// Parameter combinations the build cannot run with.
vexil_core::Status check_ivf_pq_params(const IvfBuildParams& ivf, const PQBuildParams& pq);

// The field of a vector column (fixed-size list of Float16/32/64).
vexil_core::Result<vexil_core::datatypes::Field> check_vector_column(const vexil::dataset::Dataset& ds,
                                                                     const std::string& column);

struct IvfPqBuildOptions {
  // Seeds of the two trainings (tests, benchmarks).
  std::optional<uint64_t> seed;
};

// Writes "<base>/_indices/<uuid>/index.idx". Registering the index is the
// caller's. A failed build leaves no file at that path.
pv::runtime::Task<vexil_core::Status> build_ivf_pq(vexil::dataset::Dataset ds, std::string column, std::string name,
                                                   std::string uuid, DistanceType distance, IvfBuildParams ivf,
                                                   PQBuildParams pq, IvfPqBuildOptions options = {});

}  // namespace vexil::index::vector::ivf
