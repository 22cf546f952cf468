// Training the product quantizer of an IVF_PQ build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pv/runtime/runtime.h"
#include "vexil/dataset/dataset.h"
#include "vexil/index/params.h"
#include "vexil_index/vector/ivf_model.h"
#include "vexil_index/vector/pq/pq.h"

namespace vexil::index::vector::pq {

// The given codebook wrapped, or a quantizer trained (always with L2) on a
// sample of 2^num_bits x sample_rate vectors of `column`: null and
// non-finite vectors left out, normalised for Cosine, replaced by their
// residuals to the nearest centroid of `residual_model` when one is given.
// A sample left with fewer vectors than 2^num_bits is refused.
pv::runtime::Task<vexil_core::Result<::vexil_index::vector::pq::ProductQuantizer>> build_pq_model(
    vexil::dataset::Dataset dataset, std::string column, uint64_t dim, DistanceType distance, PQBuildParams params,
    std::optional<::vexil_index::vector::ivf::IvfModel> residual_model, std::optional<uint64_t> seed = std::nullopt);

}  // namespace vexil::index::vector::pq
