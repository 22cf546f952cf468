// Adding a data file to a fragment: every physical row of the fragment is
// read (deleted rows included, so the new file lines up with the old ones),
// the caller turns each batch into the new columns, and the batches are
// written into one new data file appended to the fragment's file list.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "pv/columnar/record_batch.h"
#include "vexil/dataset/fragment/fragment.h"
#include "vexil/dataset/write/file_writer.h"

namespace vexil::dataset::fragment {

inline constexpr uint32_t kDefaultUpdaterBatchSize = 1024;

// Turns a batch of the read columns into a batch of the new columns, with
// as many rows.
using BatchMapper = std::function<Result<col::RecordBatch>(const col::RecordBatch&)>;

// The fragment with one more data file holding `new_columns` (a schema with
// field ids), each row computed by `mapper` from the same physical row's
// `read_columns` (none: only the row count is read). A mapper batch of
// another row count, or of other columns than `new_columns`, fails the
// fragment; the file written so far stays unreferenced.
Task<Result<Fragment>> map_fragment_columns(FileFragment fragment, Schema read_columns, Schema new_columns,
                                            std::optional<uint32_t> batch_size, BatchMapper mapper);

// The fragment with one more data file holding `values` for its live rows,
// in physical order. Each deleted row gets a copy of a live row's values,
// never nulls, so the file keeps the column's nullability. `values` must
// have exactly one row per live row.
Task<Result<Fragment>> write_fragment_values(FileFragment fragment, Schema new_columns, col::RecordBatch values,
                                             std::optional<uint32_t> batch_size);

}  // namespace vexil::dataset::fragment
