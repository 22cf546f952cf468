// Training the IVF model of a new vector index: the centroids by which every
// vector of the column is later assigned to a partition.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pv/columnar/array.h"
#include "pv/runtime/runtime.h"
#include "vexil/dataset/dataset.h"
#include "vexil/index/params.h"
#include "vexil_core/error.h"
#include "vexil_index/vector/ivf_model.h"
#include "vexil_linalg/distance/distance_type.h"

namespace vexil::index::vector::ivf {

using vexil_index::vector::ivf::IvfModel;
using LinalgDistance = vexil_linalg::distance::DistanceType;

inline constexpr std::string_view kIvfTarget = "vexil::index::vector::ivf";

// Hooks for reproducible runs (tests, benchmarks); a normal build leaves
// them unset and seeds from the operating system.
struct TrainingOptions {
  std::optional<uint64_t> seed;
};

// The engine's distance type of the index parameters.
LinalgDistance to_linalg_distance(DistanceType d);
DistanceType from_linalg_distance(LinalgDistance d);

// The rows of `vectors` a training may use: not null, every value finite,
// and (when `cosine`) of non-zero length. Byte vectors only lose null rows.
// Lists of length 0 are refused. Training on the others would be wrong: a
// NaN (or a zero vector normalised) makes a centroid or code word NaN, which
// every distance then misses or always takes, and a null slot trains on
// whatever values it stores.
vexil_core::Result<std::shared_ptr<const pv::columnar::FixedSizeListArray>> usable_training_vectors(
    const std::shared_ptr<const pv::columnar::FixedSizeListArray>& vectors, bool cosine);

// Every vector scaled to unit length (float element types only).
vexil_core::Result<std::shared_ptr<const pv::columnar::FixedSizeListArray>> normalize_vectors(
    const pv::columnar::FixedSizeListArray& vectors);

// Centroids trained by k-means over `vectors` (already filtered and, for
// cosine, normalised; `distance` is never cosine here).
vexil_core::Result<std::shared_ptr<const pv::columnar::FixedSizeListArray>> train_ivf_centroids(
    const pv::columnar::FixedSizeListArray& vectors, uint64_t num_partitions, uint64_t max_iters, uint64_t sample_rate,
    DistanceType distance, const TrainingOptions& options);

// The given centroids after a size check, or centroids trained on a sample
// of `column` (num_partitions x sample_rate vectors; nulls, non-finite and,
// for cosine, zero vectors dropped, then cosine normalised and trained with
// L2). A sample left with fewer vectors than partitions is refused.
pv::runtime::Task<vexil_core::Result<IvfModel>> build_ivf_model(dataset::Dataset dataset, std::string column,
                                                                uint64_t dim, DistanceType distance,
                                                                IvfBuildParams params, TrainingOptions options = {});

}  // namespace vexil::index::vector::ivf
