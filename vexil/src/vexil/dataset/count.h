// Counting the live rows of a dataset version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "pv/runtime/runtime.h"
#include "vexil/dataset/dataset.h"
#include "vexil_core/error.h"

namespace vexil::dataset {

// Physical minus deleted rows of every fragment, at most 16 fragments
// counted at once; read from the fragments' records, data-file metadata and
// deletion files only. The first failure ends the count.
pv::runtime::Task<vexil_core::Result<uint64_t>> count_rows_unfiltered(DatasetPtr dataset);
// Live rows, all of them or those passing an SQL filter (then counted by
// a scan that reads only what the filter needs).
pv::runtime::Task<vexil_core::Result<uint64_t>> count_rows(DatasetPtr dataset, std::optional<std::string> filter);
// The same count under the scanner's name.
pv::runtime::Task<vexil_core::Result<uint64_t>> total_row_count(DatasetPtr dataset);
// The same count as the plan builder names it (the bound of a limited
// plain scan's row range).
inline pv::runtime::Task<vexil_core::Result<uint64_t>> sum_fragment_row_counts(DatasetPtr dataset) {
  return count_rows_unfiltered(std::move(dataset));
}

}  // namespace vexil::dataset
