// Sorting batches in memory and merging sorted streams: the pieces that the
// sort node (in memory and with spill files) and the sort-preserving merge
// node share.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "pv/query/plan.h"

namespace pv::query {

// The rows of `batches` ordered by `expr` (stable: equal keys keep their
// order), at most `fetch` of them, in batches of at most `chunk_rows` rows.
// No keys keep the input order.
QResult<std::vector<RecordBatch>> sort_batches(const SchemaRef& schema, std::span<const RecordBatch> batches,
                                               const std::vector<PhysicalSortExpr>& expr, std::optional<size_t> fetch,
                                               size_t chunk_rows);

// One stream ordered by `expr` from streams that each are. Rows with equal
// keys come in the order of the inputs, earlier inputs first. Holds one
// batch per input; output batches have at most `batch_size` rows, and with
// a fetch the stream ends after `fetch` rows without reading further. An
// input error is handed on and ends the stream.
SendableRecordBatchStream merge_sorted_streams(SchemaRef schema, std::vector<SendableRecordBatchStream> inputs,
                                               std::vector<PhysicalSortExpr> expr, size_t batch_size,
                                               std::optional<size_t> fetch);

// Merges the partitions of its input, each sorted by `expr`, into one
// partition sorted by `expr`, optionally only its first `fetch` rows.
class SortPreservingMergeExec final : public ExecutionPlan {
 public:
  SortPreservingMergeExec(std::vector<PhysicalSortExpr> expr, ExecutionPlanRef input,
                          std::optional<size_t> fetch = std::nullopt);

  const std::vector<PhysicalSortExpr>& expr() const noexcept { return expr_; }
  const ExecutionPlanRef& input() const noexcept { return input_; }
  // "SortPreservingMergeExec: [a@0 ASC NULLS FIRST]", with ", fetch=N" when set.
  std::string display_line(DisplayFormat format) const override;
  std::string_view name() const override { return "SortPreservingMergeExec"; }
  const PlanProperties& properties() const override { return props_; }
  std::vector<Distribution> required_input_distribution() const override {
    return {Distribution::UnspecifiedDistribution};
  }
  std::vector<std::optional<std::vector<PhysicalSortExpr>>> required_input_ordering() const override { return {expr_}; }
  std::vector<bool> maintains_input_order() const override { return {true}; }
  std::vector<bool> benefits_from_input_partitioning() const override { return {false}; }
  std::vector<ExecutionPlanRef> children() const override { return {input_}; }
  QResult<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> children) const override;
  QResult<SendableRecordBatchStream> execute(size_t partition, TaskContextRef context) const override;
  QResult<Statistics> statistics() const override;
  bool supports_limit_pushdown() const override { return true; }
  std::optional<ExecutionPlanRef> with_fetch(std::optional<size_t> fetch) const override;
  std::optional<size_t> fetch() const override { return fetch_; }

 private:
  std::vector<PhysicalSortExpr> expr_;
  ExecutionPlanRef input_;
  std::optional<size_t> fetch_;
  PlanProperties props_;
};

// "a@0 ASC NULLS LAST, b@1 DESC NULLS FIRST".
std::string join_sort_exprs(const std::vector<PhysicalSortExpr>& exprs);

}  // namespace pv::query
