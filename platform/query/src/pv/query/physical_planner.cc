/*
 * Turns a logical plan into an execution plan from the leaves up. The inputs of a node are planned
 * first, then a visitor builds the matching execution node over them. Expressions are bound to the
 * schema of the node's input, not to that of its output. The first error met ends the planning and
 * is returned in place of a plan.
 */
#include "pv/query/physical_planner.h"

#include <fmt/format.h>

#include "pv/query/aggregate.h"
#include "pv/query/nodes.h"

namespace pv::query {
namespace cl = pv::columnar;

QResult<PhysicalExprRef> create_physical_expr(const ExprRef& e, const DFSchema& schema) {
  if (!e) return pv::Err(QueryError::internal("no expression to plan"));
  // The rewriting callback returns a plain expression and so has no way to report an error. The
  // first failure is kept here, later nodes pass through untouched, and it is checked before the
  // result is used.
  std::optional<QueryError> failure;
  const auto& arrow_schema = *schema.as_arrow();
  // Columns are bound by name to the unqualified schema: a column of a name
  // that several fields share cannot be bound so.
  auto resolved = transform_up(e, [&](const ExprRef& node) -> ExprRef {
    if (node->kind != ExprKind::Column || failure) return node;
    auto idx = schema.index_of(*node);
    if (!idx.has_value()) {
      failure = std::move(idx.error());
      return node;
    }
    // The qualifier is dropped below, so the bare name must lead to the same position. With a.id
    // at 0 and b.id at 1, b.id resolves to 1; if the bare id gives 0, binding it would read the
    // wrong column.
    if (arrow_schema.index_of(node->name) != idx.value()) {
      failure = QueryError::not_implemented(
          fmt::format("column {} shares its name with another column of the input", node->to_string()));
      return node;
    }
    if (!node->qualifier) return node;
    return col(node->name);
  });
  if (failure) return pv::Err(std::move(*failure));
  return create_physical_expr(*resolved, arrow_schema);
}

namespace {

QResult<ExecutionPlanRef> single_partition(ExecutionPlanRef plan) {
  if (plan->output_partition_count() == 1) return plan;
  return ExecutionPlanRef(PV_TRY(RepartitionExec::try_new(std::move(plan), Partitioning::round_robin(1))));
}

QResult<std::vector<std::pair<PhysicalExprRef, std::string>>> physical_named(const std::vector<NamedExpr>& exprs,
                                                                             const DFSchema& schema) {
  std::vector<std::pair<PhysicalExprRef, std::string>> out;
  for (const auto& [e, name] : exprs) out.emplace_back(PV_TRY(create_physical_expr(e, schema)), name);
  return out;
}

// A scan may have no inputs, so its overload must not touch either vector; the others read entry 0
// of both.
struct Planner {
  const SessionContext& session;
  std::vector<ExecutionPlanRef> inputs;
  std::vector<LogicalPlanRef> logical_inputs;

  const DFSchema& input_schema() const { return *logical_inputs[0]->schema; }

  QResult<ExecutionPlanRef> operator()(const TableScan& n) const { return n.source->scan(session, n.projection); }
  QResult<ExecutionPlanRef> operator()(const Filter& n) const {
    auto predicate = PV_TRY(create_physical_expr(n.predicate, input_schema()));
    auto node = ExecutionPlanRef(PV_TRY(FilterExec::try_new(std::move(predicate), inputs[0])));
    // What a filter leaves of a batch is joined up again.
    return ExecutionPlanRef(std::make_shared<const CoalesceBatchesExec>(std::move(node), session.config().batch_size));
  }
  QResult<ExecutionPlanRef> operator()(const Projection& n) const {
    return ExecutionPlanRef(
        PV_TRY(ProjectionExec::try_new(PV_TRY(physical_named(n.exprs, input_schema())), inputs[0])));
  }
  QResult<ExecutionPlanRef> operator()(const Aggregate& n) const {
    std::vector<AggregateFunctionExpr> aggr;
    for (const auto& a : n.aggr_expr) {
      std::vector<PhysicalExprRef> args;
      for (const auto& e : a.args) args.push_back(PV_TRY(create_physical_expr(e, input_schema())));
      aggr.push_back(PV_TRY(AggregateFunctionExpr::try_new(a.fun, std::move(args), a.name())));
    }
    return ExecutionPlanRef(PV_TRY(AggregateExec::try_new(
        AggregateMode::Single, PV_TRY(physical_named(n.group_expr, input_schema())), std::move(aggr), inputs[0])));
  }
  QResult<ExecutionPlanRef> operator()(const Sort& n) const {
    std::vector<PhysicalSortExpr> keys;
    for (const auto& e : n.expr) {
      // The sort option is the reverse of the logical flag: ASC NULLS LAST becomes {false, false},
      // DESC NULLS FIRST {true, true}.
      keys.push_back(PhysicalSortExpr{PV_TRY(create_physical_expr(e.expr, input_schema())),
                                      cl::SortOptions{!e.asc, e.nulls_first}});
    }
    return ExecutionPlanRef(std::make_shared<const SortExec>(std::move(keys), inputs[0], n.fetch));
  }
  QResult<ExecutionPlanRef> operator()(const Limit& n) const {
    // Skip and fetch count rows of the whole input. Applied to four partitions separately, a fetch
    // of 10 could let 40 rows through.
    return ExecutionPlanRef(
        std::make_shared<const GlobalLimitExec>(PV_TRY(single_partition(inputs[0])), n.skip, n.fetch));
  }
};

}  // namespace

QResult<ExecutionPlanRef> create_physical_plan(const LogicalPlanRef& plan, const SessionContext& session) {
  std::vector<ExecutionPlanRef> inputs;
  const auto logical_inputs = plan->inputs();
  for (const auto& in : logical_inputs) inputs.push_back(PV_TRY(create_physical_plan(in, session)));
  // The inputs are in the same order in both vectors, so one index names a logical input and its
  // plan.
  return std::visit(Planner{session, std::move(inputs), logical_inputs}, plan->node);
}

}  // namespace pv::query
