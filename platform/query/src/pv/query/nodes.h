// Generic plan nodes: memory scan, empty, filter, projection, sort (with an
// optional fetch for top-k), global limit, batch coalescing and union.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pv/query/plan.h"

namespace pv::query {

// Batches held in memory, one list per partition, optionally projected to
// some of their columns.
class MemoryExec final : public ExecutionPlan {
 public:
  static QResult<std::shared_ptr<const MemoryExec>> try_new(std::vector<std::vector<RecordBatch>> partitions,
                                                            SchemaRef schema,
                                                            std::optional<std::vector<size_t>> projection = {});
  MemoryExec(std::vector<std::vector<RecordBatch>> partitions, SchemaRef schema, SchemaRef projected,
             std::optional<std::vector<size_t>> projection);

  std::string display_line(DisplayFormat format) const override;
  std::string_view name() const override { return "MemoryExec"; }
  const PlanProperties& properties() const override { return props_; }
  std::vector<ExecutionPlanRef> children() const override { return {}; }
  QResult<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> children) const override;
  QResult<SendableRecordBatchStream> execute(size_t partition, TaskContextRef context) const override;
  QResult<Statistics> statistics() const override;

 private:
  std::vector<std::vector<RecordBatch>> partitions_;
  SchemaRef schema_;
  std::optional<std::vector<size_t>> projection_;
  PlanProperties props_;
};

// A schema and no rows, in one partition.
class EmptyExec final : public ExecutionPlan {
 public:
  explicit EmptyExec(SchemaRef schema) : props_(PlanProperties::make(std::move(schema), Partitioning::unknown(1))) {}
  std::string display_line(DisplayFormat) const override { return "EmptyExec"; }
  std::string_view name() const override { return "EmptyExec"; }
  const PlanProperties& properties() const override { return props_; }
  std::vector<ExecutionPlanRef> children() const override { return {}; }
  QResult<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> children) const override;
  QResult<SendableRecordBatchStream> execute(size_t partition, TaskContextRef context) const override;
  QResult<Statistics> statistics() const override;

 private:
  PlanProperties props_;
};

// Rows where the predicate is true (false and null drop the row). Batches
// left without rows are not passed on.
class FilterExec final : public ExecutionPlan {
 public:
  static QResult<std::shared_ptr<const FilterExec>> try_new(PhysicalExprRef predicate, ExecutionPlanRef input);
  FilterExec(PhysicalExprRef predicate, ExecutionPlanRef input);

  const PhysicalExprRef& predicate() const noexcept { return predicate_; }
  const ExecutionPlanRef& input() const noexcept { return input_; }
  std::string display_line(DisplayFormat format) const override;
  std::string_view name() const override { return "FilterExec"; }
  const PlanProperties& properties() const override { return props_; }
  std::vector<bool> maintains_input_order() const override { return {true}; }
  std::vector<ExecutionPlanRef> children() const override { return {input_}; }
  QResult<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> children) const override;
  QResult<SendableRecordBatchStream> execute(size_t partition, TaskContextRef context) const override;
  QResult<Statistics> statistics() const override;

 private:
  PhysicalExprRef predicate_;
  ExecutionPlanRef input_;
  PlanProperties props_;
};

// One output column per (expression, name).
class ProjectionExec final : public ExecutionPlan {
 public:
  using NamedExpr = std::pair<PhysicalExprRef, std::string>;
  static QResult<std::shared_ptr<const ProjectionExec>> try_new(std::vector<NamedExpr> exprs, ExecutionPlanRef input);
  ProjectionExec(std::vector<NamedExpr> exprs, ExecutionPlanRef input, SchemaRef schema);

  const std::vector<NamedExpr>& expr() const noexcept { return exprs_; }
  const ExecutionPlanRef& input() const noexcept { return input_; }
  std::string display_line(DisplayFormat format) const override;
  std::string_view name() const override { return "ProjectionExec"; }
  const PlanProperties& properties() const override { return props_; }
  std::vector<bool> maintains_input_order() const override { return {true}; }
  std::vector<ExecutionPlanRef> children() const override { return {input_}; }
  QResult<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> children) const override;
  QResult<SendableRecordBatchStream> execute(size_t partition, TaskContextRef context) const override;
  QResult<Statistics> statistics() const override;

 private:
  std::vector<NamedExpr> exprs_;
  ExecutionPlanRef input_;
  PlanProperties props_;
};

// All rows of all input partitions, ordered by the keys (stable), in one
// output partition; with a fetch only the first `fetch` rows (top-k). The
// output comes in batches of the session's batch size.
//
// The rows held are accounted in the session's memory pool. When the pool
// refuses more, the rows held are sorted and written to a spill file of the
// session's disk manager, and reading goes on; at the end the sorted runs
// and the rows still held are merged. Spill files are removed when the
// output stream ends or is dropped.
class SortExec final : public ExecutionPlan {
 public:
  SortExec(std::vector<PhysicalSortExpr> expr, ExecutionPlanRef input, std::optional<size_t> fetch = {});
  // A sort over an input that already gives its rows in this order, at
  // most `fetch` of them, in one partition and in no empty batch (a search
  // that ranks its own top rows): when they fit one batch of the session,
  // its stream is the input's, unchanged. The node still shows as a sort.
  // Given other children, no fetch or a smaller one, it sorts again.
  static std::shared_ptr<const SortExec> over_sorted(std::vector<PhysicalSortExpr> expr, ExecutionPlanRef input,
                                                     std::optional<size_t> fetch);
  bool input_sorted() const noexcept { return input_sorted_; }

  const std::vector<PhysicalSortExpr>& expr() const noexcept { return expr_; }
  const ExecutionPlanRef& input() const noexcept { return input_; }
  std::string display_line(DisplayFormat format) const override;
  std::string_view name() const override { return "SortExec"; }
  const PlanProperties& properties() const override { return props_; }
  std::vector<ExecutionPlanRef> children() const override { return {input_}; }
  QResult<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> children) const override;
  QResult<SendableRecordBatchStream> execute(size_t partition, TaskContextRef context) const override;
  QResult<Statistics> statistics() const override;
  bool supports_limit_pushdown() const override { return true; }
  std::optional<ExecutionPlanRef> with_fetch(std::optional<size_t> fetch) const override;
  std::optional<size_t> fetch() const override { return fetch_; }

  // Sorted runs written to spill files by the executions of this node so
  // far, and their size in bytes.
  uint64_t spill_count() const noexcept { return spills_.runs.load(); }
  uint64_t spilled_bytes() const noexcept { return spills_.bytes.load(); }

  struct SpillCounters {
    std::atomic<uint64_t> runs{0};
    std::atomic<uint64_t> bytes{0};
  };

 private:
  std::vector<PhysicalSortExpr> expr_;
  ExecutionPlanRef input_;
  std::optional<size_t> fetch_;
  PlanProperties props_;
  bool input_sorted_ = false;
  // Counted by the node's streams, which keep the node.
  mutable SpillCounters spills_;
};

// Skips `skip` rows, then passes at most `fetch` rows (all when absent) of a
// single-partition input, and stops reading the input once they are out.
class GlobalLimitExec final : public ExecutionPlan {
 public:
  GlobalLimitExec(ExecutionPlanRef input, size_t skip, std::optional<size_t> fetch);

  size_t skip() const noexcept { return skip_; }
  const ExecutionPlanRef& input() const noexcept { return input_; }
  std::string display_line(DisplayFormat format) const override;
  std::string_view name() const override { return "GlobalLimitExec"; }
  const PlanProperties& properties() const override { return props_; }
  std::vector<Distribution> required_input_distribution() const override { return {Distribution::SinglePartition}; }
  std::vector<bool> maintains_input_order() const override { return {true}; }
  std::vector<bool> benefits_from_input_partitioning() const override { return {false}; }
  std::vector<ExecutionPlanRef> children() const override { return {input_}; }
  QResult<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> children) const override;
  QResult<SendableRecordBatchStream> execute(size_t partition, TaskContextRef context) const override;
  QResult<Statistics> statistics() const override;
  std::optional<size_t> fetch() const override { return fetch_; }

 private:
  ExecutionPlanRef input_;
  size_t skip_;
  std::optional<size_t> fetch_;
  PlanProperties props_;
};

// Joins small batches of each partition until at least `target_batch_size`
// rows are gathered; the last batch of a partition may be smaller. Batches
// already large enough pass unchanged. The batches waiting are accounted
// in the session's memory pool; when it refuses them the stream gives a
// resources-exhausted error and ends.
class CoalesceBatchesExec final : public ExecutionPlan {
 public:
  CoalesceBatchesExec(ExecutionPlanRef input, size_t target_batch_size);

  size_t target_batch_size() const noexcept { return target_; }
  const ExecutionPlanRef& input() const noexcept { return input_; }
  std::string display_line(DisplayFormat format) const override;
  std::string_view name() const override { return "CoalesceBatchesExec"; }
  const PlanProperties& properties() const override { return props_; }
  std::vector<bool> maintains_input_order() const override { return {true}; }
  std::vector<ExecutionPlanRef> children() const override { return {input_}; }
  QResult<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> children) const override;
  QResult<SendableRecordBatchStream> execute(size_t partition, TaskContextRef context) const override;
  QResult<Statistics> statistics() const override { return input_->statistics(); }

 private:
  ExecutionPlanRef input_;
  size_t target_;
  PlanProperties props_;
};

// The partitions of every child one after the other: output partition p is
// a partition of one child.
class UnionExec final : public ExecutionPlan {
 public:
  static QResult<std::shared_ptr<const UnionExec>> try_new(std::vector<ExecutionPlanRef> inputs);
  explicit UnionExec(std::vector<ExecutionPlanRef> inputs);

  // The children, without a copy of the list.
  const std::vector<ExecutionPlanRef>& inputs() const noexcept { return inputs_; }
  std::string display_line(DisplayFormat) const override { return "UnionExec"; }
  std::string_view name() const override { return "UnionExec"; }
  const PlanProperties& properties() const override { return props_; }
  std::vector<bool> maintains_input_order() const override;
  std::vector<ExecutionPlanRef> children() const override { return inputs_; }
  QResult<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> children) const override;
  QResult<SendableRecordBatchStream> execute(size_t partition, TaskContextRef context) const override;
  // The stream of the child partition behind output partition `partition`,
  // its batches as the child gives them (under the child's schema, whose
  // columns may be named otherwise than the union's).
  QResult<SendableRecordBatchStream> execute_input(size_t partition, TaskContextRef context) const;
  QResult<Statistics> statistics() const override;

 private:
  std::vector<ExecutionPlanRef> inputs_;
  PlanProperties props_;
};

// Merges every input partition into one output partition: the partitions
// are read one after the other, each in its own order.
class RepartitionExec final : public ExecutionPlan {
 public:
  // Only a single output partition is supported.
  static QResult<std::shared_ptr<const RepartitionExec>> try_new(ExecutionPlanRef input, Partitioning partitioning);
  RepartitionExec(ExecutionPlanRef input, Partitioning partitioning);

  const ExecutionPlanRef& input() const noexcept { return input_; }
  std::string display_line(DisplayFormat format) const override;
  std::string_view name() const override { return "RepartitionExec"; }
  const PlanProperties& properties() const override { return props_; }
  std::vector<bool> maintains_input_order() const override { return {input_->output_partition_count() <= 1}; }
  std::vector<ExecutionPlanRef> children() const override { return {input_}; }
  QResult<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> children) const override;
  QResult<SendableRecordBatchStream> execute(size_t partition, TaskContextRef context) const override;
  QResult<Statistics> statistics() const override { return input_->statistics(); }

 private:
  ExecutionPlanRef input_;
  PlanProperties props_;
};

}  // namespace pv::query
