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
#include "vexil/index/vector/builder/builder.h"
#include "vexil/index/vector/ivf/v2/index.h"

namespace vexil::index::vector::ivf {

struct OptimizeResult {
  // The new index's uuid text; its files lie in "<base>/_indices/<uuid>".
  std::string uuid;
  // How many existing indexes it took over.
  uint64_t merged = 0;
};

// `unindexed`: batches of the column and "_rowid" to add (absent: no new
// row). The model, quantizer, distance and graph parameters come from the
// first existing index; the rows of the last `num_indices_to_merge` are
// carried over (read again from the dataset, so deleted rows leave).
pv::runtime::Task<Result<OptimizeResult>> optimize_vector_index_v2(
    dataset::Dataset ds, std::optional<pv::query::SendableRecordBatchStream> unindexed, std::string column,
    std::vector<v2::IVFIndexRef> existing, uint64_t num_indices_to_merge, BuilderOptions options = {});

// The rows of the version's fragments that `existing`'s entries do not
// cover, as the batches optimize takes (column and "_rowid").
pv::runtime::Task<Result<pv::query::SendableRecordBatchStream>> unindexed_rows(dataset::Dataset ds, std::string column,
                                                                               std::string index_name);

}  // namespace vexil::index::vector::ivf
