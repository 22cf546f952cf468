// Streams of deferred batch reads of one fragment: the column-wise join of
// several data files' streams, and the step that gives each batch its row
// ids and row addresses and applies the fragment's deletions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pv/columnar/record_batch.h"
#include "pv/query/physical_expr.h"
#include "pv/query/stream.h"
#include "pv/runtime/runtime.h"
#include "vexil_core/error.h"
#include "vexil_core/utils/deletion.h"
#include "vexil_io/row_range.h"
#include "vexil_table/rowids/rowids.h"

namespace vexil_table::utils::stream {

namespace col = pv::columnar;
using pv::runtime::Task;
using vexil_core::Result;
using DeletionVector = vexil_core::utils::deletion::DeletionVector;
using RowIdSequence = vexil_table::rowids::RowIdSequence;

// One deferred batch read: the rows it will yield (known before it runs)
// and the read itself, which does nothing until awaited.
struct BatchTask {
  uint32_t num_rows = 0;
  Task<Result<col::RecordBatch>> task;
};

// Batch tasks in row order; one consumer pulls them.
class BatchTaskStream {
 public:
  virtual ~BatchTaskStream() = default;
  // The next task, or nothing at the end.
  virtual Task<std::optional<BatchTask>> next() = 0;
  virtual pv::query::SizeHint size_hint() const { return {0, std::nullopt}; }
};
using BatchTaskStreamPtr = std::unique_ptr<BatchTaskStream>;

// A stream over tasks made beforehand.
BatchTaskStreamPtr batch_task_stream_from_vector(std::vector<BatchTask> tasks);
// Every task awaited in order; the first error ends the collection.
Task<Result<std::vector<col::RecordBatch>>> collect_batch_tasks(BatchTaskStreamPtr stream);

// The predicate of a filter that runs right above a read, when it reads
// the read's data columns alone and no row can make it fail. Evaluated on
// each batch before its row columns are made, the rows it does not pass
// are dropped with the deleted ones: they cost neither a row address nor a
// copy, and the filter above meets only rows it keeps.
struct RowFilter {
  pv::query::PhysicalExprRef predicate;
  // The data columns of the batches the predicate is bound to, by name and
  // in order; a batch of other columns is read without it.
  std::vector<std::string> columns;
};

// What the row step needs to know of a read; shared read-only by the stream
// and every task it hands out.
struct RowMetaConfig {
  vexil_io::RowRangeSelection selection = vexil_io::RowRangeSelection::full();
  std::shared_ptr<const DeletionVector> deletion_vector;
  std::shared_ptr<const RowIdSequence> row_id_sequence;
  bool with_row_id = false;
  bool with_row_addr = false;
  // Keep deleted rows, with null `_rowid` and `_rowaddr`.
  bool make_deletions_null = false;
  // Not used where deleted rows are kept.
  std::shared_ptr<const RowFilter> row_filter;
};

// Appends `_rowid` / `_rowaddr` to a batch that holds the selection's rows
// [batch_offset, batch_offset + rows) and removes (or, in null mode, marks)
// the deleted rows. A batch with none of the flags and no deletions comes
// back unchanged.
Result<col::RecordBatch> apply_row_meta(col::RecordBatch batch, uint32_t batch_offset, uint32_t fragment_id,
                                        const RowMetaConfig& config);

// Wraps a task stream so that each task runs `apply_row_meta` on its batch.
// Positions are fixed when a task is pulled, so the handed-out tasks may run
// concurrently and end in any order. Row counts are those of the inner
// tasks (before deletions).
BatchTaskStreamPtr attach_row_meta(BatchTaskStreamPtr stream, uint32_t fragment_id, RowMetaConfig config);

// Zips the task streams of a fragment's data files (at least one): the i-th
// task reads the i-th tasks of every stream concurrently and merges their
// batches column-wise, in stream order. Row counts come from the first
// stream. The stream ends as soon as any input ends.
BatchTaskStreamPtr combine_column_streams(std::vector<BatchTaskStreamPtr> streams);

}  // namespace vexil_table::utils::stream
