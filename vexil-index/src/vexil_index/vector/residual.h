// Residual vectors: each vector minus the centroid of its IVF partition, and
// the chain step that replaces a batch's vectors by their residuals.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vexil_index/vector/transform.h"

namespace vexil_index::vector::residual {

// Row i of the result is vectors[i] - centroids[ids[i]] in the vectors'
// element type (Float16, Float32 or Float64). Without ids every vector is
// first assigned to its nearest centroid under `distance_type`. A null or
// out-of-range id (or a vector that no centroid takes) is refused, naming the
// row: a row is never taken against a centroid it does not belong to.
Result<std::shared_ptr<const col::FixedSizeListArray>> compute_residual(const col::FixedSizeListArray& centroids,
                                                                        const col::FixedSizeListArray& vectors,
                                                                        std::optional<DistanceType> distance_type,
                                                                        const col::UInt32Array* partitions);

class ResidualTransform final : public transform::VectorTransformer {
 public:
  ResidualTransform(std::shared_ptr<const col::FixedSizeListArray> centroids, std::string part_col, std::string vec_col)
      : part_col_(std::move(part_col)), vec_col_(std::move(vec_col)), centroids_(std::move(centroids)) {}
  std::string debug_text() const override { return "ResidualTransform"; }
  Result<col::RecordBatch> transform(const col::RecordBatch& batch) const override;

 private:
  std::string part_col_;
  std::string vec_col_;
  std::shared_ptr<const col::FixedSizeListArray> centroids_;
};

std::shared_ptr<ResidualTransform> new_residual_transform(std::shared_ptr<const col::FixedSizeListArray> centroids,
                                                          std::string_view part_col, std::string_view vec_col);

}  // namespace vexil_index::vector::residual
