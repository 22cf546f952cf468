// The dataset handle's takes and samples (free functions over a shared
// handle: `take` is the name of the take module).
#pragma once

#include <cstdint>
#include <vector>

#include "vexil/dataset/take/take.h"

namespace vexil::dataset {

// The rows at dataset offsets (the n-th live row of the version), one per
// offset, in offset-list order; offsets past the end give no row.
take::Task<take::Result<take::RecordBatch>> dataset_take(DatasetPtr dataset, std::vector<uint64_t> offsets,
                                                         take::ProjectionSpec projection);

// The rows carrying the row ids, in list order; ids the version does not
// hold, and deleted rows, give no row.
take::Task<take::Result<take::RecordBatch>> dataset_take_rows(DatasetPtr dataset, std::vector<uint64_t> row_ids,
                                                              take::ProjectionSpec projection);

// min(n, live rows) distinct live rows chosen uniformly at random, in the
// order they were drawn.
take::Task<take::Result<take::RecordBatch>> sample_rows(DatasetPtr dataset, uint64_t n,
                                                        vexil_core::datatypes::Schema projection);

// Reservoir sampling of min(n, count) distinct offsets of [0, count).
std::vector<uint64_t> reservoir_offsets(uint64_t n, uint64_t count);

}  // namespace vexil::dataset
