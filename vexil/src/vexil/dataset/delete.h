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
#include "vexil/dataset/dataset.h"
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

// One fragment's delete: the fragment as it was and as it is after its
// rows matching `predicate` were added to its deletion vector (none: no live
// row left, nothing written). "true" / "false" in any case with white space
// around, and filters that plan to a boolean literal, read no data. Nothing
// is committed here; a deletion file written stays unreferenced until the
// dataset's delete commits.
Task<vexil_core::Result<FragmentDeleteOutcome>> delete_fragment_rows(DatasetPtr dataset, Fragment fragment,
                                                                     std::string predicate);

// Deletes the rows matching `predicate` from every fragment (at most the
// compute thread count of fragments at once) and commits a `Delete` of the
// changed and emptied fragments, even when nothing matched. On success
// `dataset` describes the new version; on any failure it is unchanged.
// (The handle has no member for it: `Dataset::delete` is this function.)
Task<vexil_core::Status> delete_rows(Dataset& dataset, std::string predicate);

}  // namespace vexil::dataset

namespace vexil::dataset::fragment {

// Adds the row offset (low 32 bits) of every `_rowaddr` value of the batches
// to `dv`. A batch without a UInt64 `_rowaddr` column is an `Internal` error.
Task<vexil_core::Status> collect_deleted_row_offsets(PullFn<vexil_core::Result<pv::columnar::RecordBatch>> batches,
                                                     vexil_core::utils::deletion::DeletionVector& dv);

}  // namespace vexil::dataset::fragment
