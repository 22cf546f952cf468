// Operations on the IVF model shared by builders, partition writers and
// searches: growing it partition by partition, reading a partition's size,
// rows and centroid, and choosing the partitions a query probes.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "vexil_index/vector/ivf_model.h"

namespace vexil_index::vector::ivf::storage {

// Appends a partition right after the last one.
void ivf_model_add_partition(IvfModel& model, uint32_t length);
// Appends a partition at a position already known (no check against the
// earlier partitions).
void ivf_model_add_partition_with_offset(IvfModel& model, uint64_t offset, uint32_t length);
// Rows of partition `p`; a partition past the model is refused.
Result<uint64_t> ivf_partition_size(const IvfModel& model, size_t p);
// The centroid of partition `p` (a view on the matrix's values), absent when
// the model has no centroids or `p` is past them.
col::ArrayRef ivf_model_centroid(const IvfModel& model, size_t p);

}  // namespace vexil_index::vector::ivf::storage

namespace vexil_index::vector::ivf {

// The ids of at most `nprobes` centroids nearest to `query`, nearest first.
// A model without centroids is refused.
Result<std::shared_ptr<const col::UInt32Array>> ivf_assign_partitions(const IvfModel& model, const col::Array& query,
                                                                      uint64_t nprobes, DistanceType distance_type);

}  // namespace vexil_index::vector::ivf
