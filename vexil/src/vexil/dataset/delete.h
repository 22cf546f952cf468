// Deleting rows: the offsets a filtered scan of one fragment matched become
// deletions, and the per-fragment outcomes become the two lists of a delete.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "pv/columnar/record_batch.h"
#include "pv/runtime/runtime.h"
#include "vexil_core/error.h"
#include "vexil_core/utils/deletion.h"
#include "vexil_table/format/table.h"

namespace vexil::dataset {

template <class T>
using Task = pv::runtime::Task<T>;
using vexil_table::format::Fragment;

// A pull stream: the next item, or none at the end.
template <class T>
using PullFn = std::function<Task<std::optional<T>>()>;

// The fragment as it was and as the delete left it (none: no live row left).
using FragmentDeleteOutcome = std::pair<Fragment, std::optional<Fragment>>;

// Appends the outcomes in the order they come: a fragment left without rows
// goes to `deleted_fragment_ids`, a changed one to `updated_fragments`, an
// unchanged one nowhere. The first error ends the walk; what was appended
// before it stays.
Task<vexil_core::Status> collect_delete_results(PullFn<vexil_core::Result<FragmentDeleteOutcome>> outcomes,
                                                std::vector<Fragment>& updated_fragments,
                                                std::vector<uint64_t>& deleted_fragment_ids);

}  // namespace vexil::dataset

namespace vexil::dataset::fragment {

// Adds the row offset (low 32 bits) of every `_rowaddr` value of the batches
// to `dv`. A batch without a UInt64 `_rowaddr` column is an `Internal` error.
Task<vexil_core::Status> collect_deleted_row_offsets(PullFn<vexil_core::Result<pv::columnar::RecordBatch>> batches,
                                                     vexil_core::utils::deletion::DeletionVector& dv);

}  // namespace vexil::dataset::fragment
