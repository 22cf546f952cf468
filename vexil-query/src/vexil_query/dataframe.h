// Grouping the rows of a dataframe by one partition column: consecutive rows
// with equal values form a group, handed out as the value and the batches
// holding the group's rows (without the partition column). Nothing is
// sorted here: rows with equal values that are not adjacent form separate
// groups, so callers deliver them clustered.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pv/columnar/scalar.h"
#include "pv/query/dataframe.h"
#include "pv/query/stream.h"

namespace vexil_query::dataframe {

struct PartitionGroup {
  // One value per partition column: the column's value at the group's first
  // row (a typed null for nulls).
  std::vector<pv::columnar::ScalarValue> key;
  // The group's rows in input order: one zero-copy slice per input batch.
  std::vector<pv::columnar::RecordBatch> batches;
};

class PartitionGroupStream final : public pv::query::ItemStream<PartitionGroup> {
 public:
  PartitionGroupStream(pv::query::SendableRecordBatchStream input, std::string partition_column);

  // The next group; errors are items (an input error unchanged; a batch that
  // lacks the column, "Partition column not found") and the stream goes on
  // with the next input batch and the group being collected.
  pv::runtime::Task<std::optional<Item>> poll_next_group();
  pv::runtime::Task<std::optional<Item>> next() override { return poll_next_group(); }

 private:
  struct Run {
    pv::columnar::ScalarValue key;
    int64_t start;
    int64_t length;
  };
  struct Pending {
    pv::columnar::RecordBatch batch;
    std::vector<Run> runs;  // last run first
  };

  // The earliest pending run's rows without the partition column.
  pv::query::QResult<pv::columnar::RecordBatch> take_next_run();
  // The runs of `batch`, stored as pending (nothing for an empty batch).
  pv::query::QResult<void> split_into_runs(pv::columnar::RecordBatch batch);
  PartitionGroup finish_group();

  pv::query::SendableRecordBatchStream input_;
  std::string column_;
  std::optional<pv::columnar::ScalarValue> current_;
  std::optional<Pending> pending_;
  std::vector<pv::columnar::RecordBatch> collected_;
};

// Runs the dataframe (optimised, planned and executed in its session) and
// groups its rows by the one partition column. Fails with "No partition
// columns specified", "Only one partition column supported" (not
// implemented) or "Partition column 'x' not found"; errors of planning and
// starting pass unchanged.
pv::query::QResult<std::unique_ptr<PartitionGroupStream>> group_stream_by_partition(
    pv::query::DataFrame frame, const std::vector<std::string>& partition_columns);

}  // namespace vexil_query::dataframe
