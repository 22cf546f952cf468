// Exact distances of every row of a batch to one query vector: the work of
// the flat nearest-neighbour search node.
#pragma once

#include <string>

#include "pv/runtime/runtime.h"
#include "vexil_index/vector/common.h"

namespace vexil_index::vector::flat {

// The batch, less any "_distance" column it had, with a last column
// "_distance" (Float32, nullable): the distance of the row's vector (column
// `column`, a fixed-size list) to `query` under `distance_type`. A row gets a
// null distance when its vector is null or when the batch has a "_rowid"
// column and its row id is null (deleted rows read as null rows). The
// kernels run on the blocking pool; no vector value is copied.
//
// Errors: a missing column is Schema "column {} does not exist in dataset";
// a column that is not a fixed-size list is Schema; kernel failures are
// Arrow; a failed append is Execution "Failed to adding distance column: {}".
pv::runtime::Task<Result<col::RecordBatch>> compute_distance(col::ArrayRef query, DistanceType distance_type,
                                                             std::string column, col::RecordBatch batch);

// The same computation, synchronously on the calling thread.
Result<col::RecordBatch> compute_distance_now(const col::Array& query, DistanceType distance_type,
                                              const std::string& column, const col::RecordBatch& batch);

}  // namespace vexil_index::vector::flat
