// The flat sub-index's search: every vector of the partition's storage is
// measured (those the prefilter admits) and the k nearest are returned.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "vexil_index/prefilter.h"
#include "vexil_index/vector/graph/graph.h"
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

// The nearest rows of several searches, one search's after another's, in
// one block: each search appends its k nearest (ascending distance, as its
// own batch would hold them) and the rows not yet handed out leave as one
// batch of distance_schema(), without a batch of each search's own.
class JoinedNearest {
 public:
  // Room for `rows` rows at first (more make a larger block).
  explicit JoinedNearest(size_t rows);

  size_t len() const { return len_; }
  // The distances of the rows from `first` on.
  std::span<const float> distances_from(size_t first) const {
    return {distances() + first, len_ - std::min(first, len_)};
  }
  // The k nearest of `candidates` (reordered here) after the rows so far.
  // A failed row id appends nothing.
  Status append(std::vector<graph::Neighbor>& candidates, size_t k, const storage::VectorStorageInterface& storage);
  // Whether rows came since the last batch taken.
  bool has_rows() const { return len_ > taken_; }
  // The rows since the last batch taken, as one batch.
  col::RecordBatch take_batch();

 private:
  float* distances() const { return reinterpret_cast<float*>(block_.get() + room_); }
  // The row ids, then the distances (room_ of each).
  std::shared_ptr<uint64_t[]> block_;
  size_t room_ = 0;
  size_t len_ = 0;
  size_t taken_ = 0;
};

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
// flat_search and flat_search_with, their rows appended to `into`.
Status flat_search_into(const col::Array& query, size_t k, const storage::VectorStorageInterface& storage,
                        const prefilter::IndexPrefilter& prefilter, std::optional<float> cutoff,
                        std::span<const float> heads, JoinedNearest& into);
Status flat_search_with_into(const storage::DistanceCalculatorInterface& calc, size_t k,
                             const storage::VectorStorageInterface& storage, const prefilter::IndexPrefilter& prefilter,
                             std::optional<float> cutoff, JoinedNearest& into);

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
