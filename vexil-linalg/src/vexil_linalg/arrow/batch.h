// Entry points over columnar arrays: one query against every vector of a
// FixedSizeList array, and normalisation of list arrays and single arrays.
// Results share the candidates' validity bitmap; errors are the columnar
// library's (the kinds and texts the index and dataset layers expect).
#pragma once

#include <span>
#include <vector>

#include "pv/columnar/array.h"
#include "pv/columnar/error.h"
#include "vexil_linalg/distance/distance_type.h"
#include "vexil_linalg/kmeans/kmeans.h"

namespace vexil_linalg {

// The columnar error with the same kind and message.
pv::columnar::Error to_columnar_error(const Error& e);

namespace distance {

using BatchFunction = pv::columnar::Result<pv::columnar::ArrayRef> (*)(
    const pv::columnar::Array& query, const pv::columnar::FixedSizeListArray& candidates);
BatchFunction batch_function(DistanceType t);

namespace l2 {
pv::columnar::Result<pv::columnar::ArrayRef> batch_l2_distance(const pv::columnar::Array& query,
                                                               const pv::columnar::FixedSizeListArray& candidates);
struct QueryAndCandidates {
  const pv::columnar::Array* query;
  const pv::columnar::FixedSizeListArray* candidates;
};
// batch_l2_distance of each pair (result i is that of pairs[i], with the
// same values, validity and errors). Pairs of f32 vectors over the same
// values (one table's rows read by several searches) are measured in one
// pass over those values.
std::vector<pv::columnar::Result<pv::columnar::ArrayRef>> batch_l2_distances(std::span<const QueryAndCandidates> pairs);
}  // namespace l2
namespace dot {
pv::columnar::Result<pv::columnar::ArrayRef> batch_dot_distance(const pv::columnar::Array& query,
                                                                const pv::columnar::FixedSizeListArray& candidates);
}
namespace cosine {
pv::columnar::Result<pv::columnar::ArrayRef> batch_cosine_distance(const pv::columnar::Array& query,
                                                                   const pv::columnar::FixedSizeListArray& candidates);
}
namespace hamming {
pv::columnar::Result<pv::columnar::ArrayRef> batch_hamming_distance(const pv::columnar::Array& query,
                                                                    const pv::columnar::FixedSizeListArray& candidates);
}

}  // namespace distance

namespace kernels {
// Every vector of the list array divided by its norm: a new list array with
// the same list size, child "item" (nullable, the input's float type) and no
// validity bitmap.
pv::columnar::Result<std::shared_ptr<pv::columnar::FixedSizeListArray>> normalize_fsl(
    const pv::columnar::FixedSizeListArray& vectors);
// All values of one float array as one vector, divided by their norm.
pv::columnar::Result<pv::columnar::ArrayRef> normalize_array(const pv::columnar::Array& values);
}  // namespace kernels

namespace kmeans {
// The values of a primitive array as a flat buffer (a type without a
// kernel becomes UnsupportedType with its name, for the messages).
FlatValues flat_values(const pv::columnar::Array& values);
// The centroids as an array of their element type (byte centroids of empty
// clusters are null).
pv::columnar::ArrayRef centroids_array(const Centroids& c);
// Training on the vectors of a list array (list size = dimension).
pv::columnar::Result<KMeans> train_fsl(const pv::columnar::FixedSizeListArray& data, uint64_t k,
                                       const KMeansParams& params);
// Membership of every vector of `vectors` (nulls for vectors without a
// centroid); the list sizes must agree.
pv::columnar::Result<std::vector<std::optional<uint32_t>>> compute_partitions(
    const pv::columnar::FixedSizeListArray& centroids, const pv::columnar::FixedSizeListArray& vectors,
    DistanceType dt);
// The `nprobes` nearest centroid ids of one query, nearest first, as a
// UInt32 array.
pv::columnar::Result<pv::columnar::ArrayRef> find_partitions(const pv::columnar::FixedSizeListArray& centroids,
                                                             const pv::columnar::Array& query, uint64_t nprobes,
                                                             DistanceType dt);
}  // namespace kmeans

}  // namespace vexil_linalg
