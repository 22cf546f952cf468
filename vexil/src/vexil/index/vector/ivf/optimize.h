// Optimizing a second-generation IVF index after appends: a new index of
// the same pair, model and quantizer holding the rows of the last few
// existing indexes and the rows not yet indexed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pv/query/stream.h"
#include "pv/runtime/runtime.h"
#include "vexil/dataset/dataset.h"
#include "vexil/index/index.h"
#include "vexil/index/vector/builder/builder.h"
#include "vexil/index/vector/ivf/v2/index.h"
#include "vexil_index/vector/index.h"
#include "vexil_table/format/index.h"

namespace vexil::index::vector::ivf {

struct OptimizeResult {
  // The new index's uuid text; its files lie in "<base>/_indices/<uuid>".
  // Empty when no index was written (see optimize_vector_index_group).
  std::string uuid;
  // How many existing indexes it took over.
  uint64_t merged = 0;
};

// `unindexed`: batches of the column and "_rowid" to add (absent: no new
// row when indexes are taken over, else every row of the column). The model, quantizer, distance and graph parameters come from the
// first existing index (of the two-file layout); the rows of the last
// `num_indices_to_merge` are carried over (read again from the dataset, so
// deleted rows leave); an index of another layout among them is refused.
pv::runtime::Task<Result<OptimizeResult>> optimize_vector_index_v2(
    dataset::Dataset ds, std::optional<pv::query::SendableRecordBatchStream> unindexed, std::string column,
    std::vector<::vexil_index::vector::VectorIndexRef> existing, uint64_t num_indices_to_merge,
    BuilderOptions options = {});
// The same with the caller's optimize options: their `num_indices_to_merge`
// (their index names are not read here).
pv::runtime::Task<Result<OptimizeResult>> optimize_vector_index_v2(
    dataset::Dataset ds, std::optional<pv::query::SendableRecordBatchStream> unindexed, std::string column,
    std::vector<::vexil_index::vector::VectorIndexRef> existing, const OptimizeOptions& options);

// The rows of the version's fragments that `existing`'s entries do not
// cover, as the batches optimize takes (column and "_rowid").
pv::runtime::Task<Result<pv::query::SendableRecordBatchStream>> unindexed_rows(dataset::Dataset ds, std::string column,
                                                                               std::string index_name);

// Index management's road for a vector index group (an index and its
// deltas, in list order): opens every entry, adds the rows of the
// fragments none of them covers and takes over the last
// `num_indices_to_merge` entries. With every fragment covered the optimizer
// gets no stream; with that and no entry to take over, nothing is written
// and the result has no uuid: the group stays as it is.
pv::runtime::Task<Result<OptimizeResult>> optimize_vector_index_group(
    dataset::Dataset ds, std::string column, std::string index_name,
    std::vector<vexil_table::format::IndexMetadata> entries, uint64_t num_indices_to_merge);

}  // namespace vexil::index::vector::ivf
