/*
 * Grows an IVF model and answers questions about it. The list of lengths decides which partitions
 * exist, while the centroid matrix, which may be absent, decides which centroids do. Assigning
 * partitions passes the query and that matrix to the k-means nearest-centroid search.
 */
#include "vexil_index/vector/ivf/model.h"

#include <fmt/format.h>

#include "vexil_linalg/arrow/batch.h"

namespace vexil_index::vector::ivf::storage {

void ivf_model_add_partition(IvfModel& model, uint32_t length) { model.add_partition(length); }

void ivf_model_add_partition_with_offset(IvfModel& model, uint64_t offset, uint32_t length) {
  // Entry p of both lists describes partition p, so the two pushes belong together.
  model.offsets.push_back(offset);
  model.lengths.push_back(length);
}

Result<uint64_t> ivf_partition_size(const IvfModel& model, size_t p) {
  if (p >= model.lengths.size())
    return pv::Err(Error::index(
        fmt::format("partition {} is not below the {} partitions of the IVF model", p, model.lengths.size())));
  return uint64_t(model.lengths[p]);
}

col::ArrayRef ivf_model_centroid(const IvfModel& model, size_t p) {
  // The bound is the centroid count, not the partition count.
  if (!model.centroids || p >= size_t(model.centroids->len())) return nullptr;
  return model.centroids->value(int64_t(p));
}

}  // namespace vexil_index::vector::ivf::storage

namespace vexil_index::vector::ivf {

Result<std::shared_ptr<const col::UInt32Array>> ivf_assign_partitions(const IvfModel& model, const col::Array& query,
                                                                      uint64_t nprobes, DistanceType distance_type) {
  if (!model.centroids) return pv::Err(Error::index("IVF model has no centroids to assign partitions with"));
  auto ids = VEXIL_TRY_ARROW(vexil_linalg::kmeans::find_partitions(*model.centroids, query, nprobes, distance_type));
  // The cast is unchecked and relies on find_partitions giving 32-bit unsigned ids.
  return std::static_pointer_cast<const col::UInt32Array>(ids);
}

}  // namespace vexil_index::vector::ivf
