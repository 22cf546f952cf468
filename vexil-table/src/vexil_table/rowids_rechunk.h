// Cutting the row-id sequences of rewritten fragments into one sequence per
// new fragment, keeping every id and its order across the cut.
#pragma once

#include <vector>

#include "vexil_core/error.h"
#include "vexil_table/format/table.h"
#include "vexil_table/rowids/rowids.h"

namespace vexil_table::rowids {

// One sequence per new fragment, holding exactly its `physical_rows` ids,
// taken in order from the segments of `sequences`. `InvalidInput` "Got too
// few segments for the provided chunk lengths" when the ids run out, "Got
// too many segments for the provided chunk lengths" when some are left;
// a new fragment without a recorded row count is `InvalidInput` too.
vexil_core::Result<std::vector<RowIdSequence>> rechunk_row_id_sequences(
    std::vector<RowIdSequence> sequences, const std::vector<format::Fragment>& new_fragments);

}  // namespace vexil_table::rowids
