// What the vector index code checks of a column before it trains or builds
// anything, and the lock of one IVF partition.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pv/columnar/record_batch.h"
#include "pv/columnar/types.h"
#include "pv/runtime/sync.h"
#include "vexil/dataset/dataset.h"
#include "vexil_core/error.h"

namespace vexil::index::vector {

// The number of elements of every vector of `column` (a dotted path): the
// column must be a fixed-size list.
vexil_core::Result<uint64_t> vector_dimension(const dataset::Dataset& ds, std::string_view column);
// The element type of the vectors of `column`.
vexil_core::Result<pv::columnar::DataType> vector_element_type(const dataset::Dataset& ds, std::string_view column);

// The column of `batch` that `path` names: a top-level column of that name,
// else the field reached through struct columns, one dot-separated name a
// level (null when there is none).
pv::columnar::ArrayRef column_at_path(const pv::columnar::RecordBatch& batch, std::string_view path);

using PartitionLock = std::shared_ptr<pv::runtime::Mutex<int>>;
// One more holder of partition `partition`'s mutex; the caller checks the
// id against the number of partitions first.
inline PartitionLock partition_lock(const std::vector<PartitionLock>& locks, size_t partition) {
  return locks[partition];
}

}  // namespace vexil::index::vector
