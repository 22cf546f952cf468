// The IVF model: the centroids and where each partition's rows lie, with its
// protobuf form.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vexil_index/vector/utils.h"

namespace vexil_index::vector::ivf {

struct IvfModel {
  // One row per partition (absent before training).
  std::shared_ptr<const col::FixedSizeListArray> centroids;
  // First row of each partition in the partitioned storage.
  std::vector<uint64_t> offsets;
  // Rows of each partition.
  std::vector<uint32_t> lengths;

  size_t num_partitions() const { return lengths.size(); }
  // Appends a partition after the last one.
  void add_partition(uint32_t length);
  // Memory held by the centroids and the two lists.
  size_t size_of_children() const;
};

void debug_fmt(pv::DebugWriter& w, const IvfModel& m);

// The message: offsets and lengths copied, the centroids as a tensor (the
// float list stays empty).
Result<pb::Ivf> ivf_model_to_pb(const IvfModel& model);

// The Pq message of a product quantizer's sizes and codebook.
Result<pb::Pq> product_quantizer_to_pb(uint32_t num_bits, uint64_t num_sub_vectors, uint64_t dimension,
                                       const col::FixedSizeListArray& codebook);

}  // namespace vexil_index::vector::ivf

namespace vexil_index::vector::ivf::storage {

// The model of a decoded message. Centroids come from the tensor when there
// is one, else from the float list; missing offsets are the running sums of
// the lengths. Offsets and lengths of different counts, and float centroids
// without lengths, are refused.
Result<IvfModel> ivf_model_from_pb(pb::Ivf message);

// Rows [offset, offset + length) of partition `p`; a partition past the
// model is refused.
Result<std::pair<uint64_t, uint64_t>> ivf_partition_row_range(const IvfModel& model, size_t p);

}  // namespace vexil_index::vector::ivf::storage
