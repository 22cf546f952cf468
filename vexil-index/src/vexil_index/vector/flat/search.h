// The flat sub-index's search: every vector of the partition's storage is
// measured (those the prefilter admits) and the k nearest are returned.
#pragma once

#include <optional>
#include <span>

#include "vexil_index/prefilter.h"
#include "vexil_index/vector/storage.h"

namespace vexil_index::vector::flat {

// "_distance" (Float32, nullable), without metadata; one field shared by
// every flat search.
const col::FieldRef& distance_field();

// distance_field() and "_rowid" (the engine's row id field), both
// nullable; one schema shared by every flat search.
col::SchemaRef distance_schema();

}  // namespace vexil_index::vector::flat

namespace vexil_index::vector::flat::index {

// At most k rows in ascending distance (IEEE total order). Without a filter
// the distances come from one pass over the storage; with one, rows the mask
// rejects are never measured. The prefilter must be ready. Rows farther than
// `cutoff` (under the same order) are left out: the caller knows k nearer
// ones already. `heads`: storage::bounded_heads of the storage, which a
// scan past a bound then reads instead of the rows' own first values
// (same distances).
Result<col::RecordBatch> flat_search(const col::Array& query, size_t k, const storage::VectorStorageInterface& storage,
                                     const prefilter::IndexPrefilter& prefilter,
                                     std::optional<float> cutoff = std::nullopt, std::span<const float> heads = {});
// The same through a calculator the caller made over the storage.
Result<col::RecordBatch> flat_search_with(const storage::DistanceCalculatorInterface& calc, size_t k,
                                          const storage::VectorStorageInterface& storage,
                                          const prefilter::IndexPrefilter& prefilter,
                                          std::optional<float> cutoff = std::nullopt);

// The FLAT sub-index of an IVF partition. It keeps no graph and no state of
// its own: a search measures the vectors of the storage handed to it (the
// partition's flat, binary or product-quantized storage) and takes no query
// parameters.
struct FlatIndex {
  // flat_search over the storage, without a cutoff.
  Result<col::RecordBatch> search(const col::Array& query, size_t k, const storage::VectorStorageInterface& storage,
                                  const prefilter::IndexPrefilter& prefilter) const {
    return flat_search(query, k, storage, prefilter);
  }
};

}  // namespace vexil_index::vector::flat::index
