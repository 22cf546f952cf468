/*
 * Cuts a stream of record batches into groups of adjacent rows with equal partition values. Each
 * input batch is split into runs, which wait in pending_; poll_next_group moves them one at a time
 * into collected_ while their key equals current_. A group stays open across batches and closes
 * when a different key or the end of the input arrives.
 */
#include "vexil_query/dataframe.h"

#include "pv/columnar/compute.h"
#include "vexil_arrow/vexil_arrow.h"

namespace vexil_query::dataframe {

namespace cl = pv::columnar;
namespace q = pv::query;

PartitionGroupStream::PartitionGroupStream(q::SendableRecordBatchStream input, std::string partition_column)
    : input_(std::move(input)), column_(std::move(partition_column)) {}

// Needs current_ to be set. Both members are emptied so that the next run starts a new group.
PartitionGroup PartitionGroupStream::finish_group() {
  PartitionGroup g{{std::move(*current_)}, std::move(collected_)};
  current_.reset();
  collected_.clear();
  return g;
}

// Runs are stored last first, so the back is the earliest one. The slice is taken before pending_
// is reset, since the batch lives inside it.
q::QResult<cl::RecordBatch> PartitionGroupStream::take_next_run() {
  Run run = std::move(pending_->runs.back());
  pending_->runs.pop_back();
  auto slice = pending_->batch.slice(run.start, run.length);
  if (pending_->runs.empty()) pending_.reset();
  return q::from_columnar(vexil_arrow::record_batch_drop_column(slice, column_));
}

q::QResult<void> PartitionGroupStream::split_into_runs(cl::RecordBatch batch) {
  const auto idx = batch.schema()->index_of(column_);
  if (!idx) return pv::Err(q::QueryError::execution("Partition column not found"));
  const auto& values = batch.column(*idx);
  auto ranges = PV_TRY(q::from_columnar(cl::partition({values})));
  // An empty batch leaves pending_ unset, and the caller's loop goes on to the next input batch.
  if (ranges.empty()) return {};
  Pending p{std::move(batch), {}};
  p.runs.reserve(ranges.size());
  // Values a, a, b give the ranges 0 to 2 and 2 to 3, stored as b (start 2, length 1) and then a
  // (start 0, length 2).
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
    const auto start = static_cast<int64_t>(it->first);
    p.runs.push_back(Run{cl::ScalarValue::from_array(*values, start), start, static_cast<int64_t>(it->second) - start});
  }
  pending_ = std::move(p);
  return {};
}

pv::runtime::Task<std::optional<PartitionGroupStream::Item>> PartitionGroupStream::poll_next_group() {
  for (;;) {
    if (pending_) {
      // Copied, because take_next_run removes the run and may drop pending_ altogether.
      const cl::ScalarValue key = pending_->runs.back().key;
      if (!current_ || *current_ == key) {
        if (!current_) current_ = key;
        auto slice = take_next_run();
        if (!slice.has_value()) {
          // Only a slice without any other column fails; its rows are lost.
          if (collected_.empty()) current_.reset();
          co_return std::optional<Item>(pv::Err(std::move(slice.error())));
        }
        collected_.push_back(std::move(slice.value()));
      }
      // A different key follows within the batch: the group is complete.
      if (pending_ && current_) co_return std::optional<Item>(finish_group());
    }
    // Reached only with no run pending, so the split below overwrites nothing. With batches [a, b]
    // and [b, c], the b group is still open here and gains its second slice from the next batch.
    auto item = co_await input_->next();
    if (!item) {
      if (!current_) co_return std::nullopt;
      co_return std::optional<Item>(finish_group());
    }
    if (!item->has_value()) co_return std::optional<Item>(pv::Err(std::move(item->error())));
    auto split = split_into_runs(std::move(item->value()));
    if (!split.has_value()) co_return std::optional<Item>(pv::Err(std::move(split.error())));
  }
}

q::QResult<std::unique_ptr<PartitionGroupStream>> group_stream_by_partition(
    q::DataFrame frame, const std::vector<std::string>& partition_columns) {
  // The column checks come before execution, so a bad request fails without starting the plan.
  if (partition_columns.empty()) return pv::Err(q::QueryError::execution("No partition columns specified"));
  if (partition_columns.size() > 1)
    return pv::Err(q::QueryError::not_implemented("Only one partition column supported"));
  const auto& name = partition_columns.front();
  if (!frame.schema().field_with_unqualified_name(name).has_value())
    return pv::Err(q::QueryError::execution("Partition column '" + name + "' not found"));
  auto stream = PV_TRY(frame.execute_stream());
  return std::make_unique<PartitionGroupStream>(std::move(stream), name);
}

}  // namespace vexil_query::dataframe
