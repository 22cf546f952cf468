// The dataset handle's takes and samples (Dataset::take,
// Dataset::take_by_row_ids, Dataset::sample_rows) and the draw of a sample.
#pragma once

#include <cstdint>
#include <vector>

#include "vexil/dataset/take/take.h"

namespace vexil::dataset {

// Reservoir sampling of min(n, count) distinct offsets of [0, count).
std::vector<uint64_t> reservoir_offsets(uint64_t n, uint64_t count);

}  // namespace vexil::dataset
