// Which rows of a version still exist: deletion vectors through the session
// cache, and the live subset of a list of row addresses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vexil/dataset/rowids/rowids.h"
#include "vexil_core/utils/deletion.h"

namespace vexil::dataset::rowids {

using DeletionVector = vexil_core::utils::deletion::DeletionVector;
using DeletionVectorPtr = std::shared_ptr<const DeletionVector>;

// The fragment's deletion vector, cached under its deletion file's path;
// none when the fragment has no deletion file or the file yields no vector
// (then nothing is looked up or cached).
Task<Result<std::optional<DeletionVectorPtr>>> deletion_vector_if_any(DatasetContext ctx, Fragment fragment);

// The row-id sequence and the deletion vector of one fragment, loaded side
// by side; each result stands on its own.
struct RowIdsAndDeletions {
  Result<RowIdSequencePtr> row_ids;
  Result<std::optional<DeletionVectorPtr>> deletions;
};
Task<RowIdsAndDeletions> load_row_ids_and_deletions(DatasetContext ctx, Fragment fragment);

// For each of the strictly ascending `ids`, the fragment of `fragments`
// (in the version's order, which need not be by id) with that id, or none. Ids not strictly ascending are
// an `Internal` error.
Result<std::vector<std::optional<Fragment>>> fragments_by_ordered_ids(const std::vector<Fragment>& fragments,
                                                                      const std::vector<uint32_t>& ids);

// The `row_values` whose address (same position in `row_addresses`) names a
// live row of the version: its fragment exists and the offset is not
// deleted. Input order is kept; every copy of a deleted or missing address
// is dropped. Each involved fragment's deletion vector is read once.
Task<Result<std::vector<uint64_t>>> filter_deleted_addresses(DatasetContext ctx, FragmentList fragments,
                                                             std::vector<uint64_t> row_values,
                                                             std::vector<uint64_t> row_addresses);

}  // namespace vexil::dataset::rowids
