// Grouped aggregation: the rows of the input are gathered into groups of
// equal key values (hash grouping) and each aggregate function is folded
// over the rows of each group.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pv/query/functions.h"
#include "pv/query/plan.h"

namespace pv::query {

// How a node takes part in an aggregation; either way it reads every input
// partition itself and gives one output partition.
// - Single: the whole aggregation in one step, over the input's rows.
// - Final: the input's rows are partial results of the aggregation (as
//   aggregations of parts of the rows gave them): each aggregate's one
//   argument is its partial result, of the aggregate's own result type, and
//   the partial results of a group are merged (counts are added up, maxima
//   and minima taken again).
enum class AggregateMode { Single, Final };

std::string_view aggregate_mode_name(AggregateMode mode);  // "Single", "Final"

// An aggregate function applied to physical arguments, under an output name.
// count(*) has no argument.
class AggregateFunctionExpr {
 public:
  static QResult<AggregateFunctionExpr> try_new(AggregateFunctionRef fun, std::vector<PhysicalExprRef> args,
                                                std::string name);

  const AggregateFunctionRef& fun() const noexcept { return fun_; }
  const std::vector<PhysicalExprRef>& args() const noexcept { return args_; }
  const std::string& name() const noexcept { return name_; }
  const columnar::DataType& data_type() const noexcept { return type_; }
  // "count(*)", "max(score@2)".
  std::string to_string() const;

 private:
  AggregateFunctionExpr(AggregateFunctionRef fun, std::vector<PhysicalExprRef> args, std::string name,
                        columnar::DataType type)
      : fun_(std::move(fun)), args_(std::move(args)), name_(std::move(name)), type_(std::move(type)) {}
  AggregateFunctionRef fun_;
  std::vector<PhysicalExprRef> args_;
  std::string name_;
  columnar::DataType type_;
};

// Output: one row per group (one row in all without group expressions, also
// over an empty input), the group columns first, then one column per
// aggregate. Groups come out in the order they were first seen, in batches of
// the session's batch size. The group table is accounted in the session's
// memory pool; it cannot spill, so a bounded pool that refuses it fails the
// execution.
class AggregateExec final : public ExecutionPlan {
 public:
  using NamedExpr = std::pair<PhysicalExprRef, std::string>;
  // Group expressions of types that cannot be keys (nested types) are
  // refused, and in final mode an aggregate that does not take one partial
  // result of its own result type (count(*), count of a text).
  static QResult<std::shared_ptr<const AggregateExec>> try_new(AggregateMode mode, std::vector<NamedExpr> group_by,
                                                               std::vector<AggregateFunctionExpr> aggr_expr,
                                                               ExecutionPlanRef input);
  AggregateExec(AggregateMode mode, std::vector<NamedExpr> group_by, std::vector<AggregateFunctionExpr> aggr_expr,
                ExecutionPlanRef input, SchemaRef schema);
  // The group expressions and aggregates of a node, shared by the nodes
  // made over the same ones (a node given new children, or nodes planned
  // alike one query after another).
  struct Exprs {
    std::vector<NamedExpr> group_by;
    std::vector<AggregateFunctionExpr> aggr;
  };
  using ExprsRef = std::shared_ptr<const Exprs>;
  // Over the expressions of a node `try_new` made in the same mode over
  // an input of the same schema, with that node's schema.
  AggregateExec(AggregateMode mode, ExprsRef exprs, ExecutionPlanRef input, SchemaRef schema);

  AggregateMode mode() const noexcept { return mode_; }
  const std::vector<NamedExpr>& group_expr() const noexcept { return exprs_->group_by; }
  const std::vector<AggregateFunctionExpr>& aggr_expr() const noexcept { return exprs_->aggr; }
  const ExprsRef& exprs() const noexcept { return exprs_; }
  const ExecutionPlanRef& input() const noexcept { return input_; }
  // "AggregateExec: mode=Single, gby=[a@0 as a], aggr=[count(*)]".
  std::string display_line(DisplayFormat format) const override;
  std::string_view name() const override { return "AggregateExec"; }
  const PlanProperties& properties() const override { return props_; }
  std::vector<ExecutionPlanRef> children() const override { return {input_}; }
  QResult<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> children) const override;
  QResult<SendableRecordBatchStream> execute(size_t partition, TaskContextRef context) const override;
  QResult<Statistics> statistics() const override;

 private:
  AggregateMode mode_;
  ExprsRef exprs_;
  ExecutionPlanRef input_;
  PlanProperties props_;
};

}  // namespace pv::query
