/*
 * Runs the rules in order, each on the plan the one before it returned, and stops at the first
 * error or broken schema promise.
 */
#include "pv/query/optimizer.h"

#include <fmt/format.h>

namespace pv::query {

QResult<ExecutionPlanRef> optimize_physical_plan(ExecutionPlanRef plan,
                                                 const std::vector<PhysicalOptimizerRuleRef>& rules,
                                                 const OptimizerConfig& config) {
  for (const auto& rule : rules) {
    auto before = plan->schema();
    plan = PV_TRY(rule->optimize(std::move(plan), config));
    // Equal pointers settle the check cheaply; only different schema objects are compared by
    // content.
    if (rule->schema_check() && before != plan->schema() && !(*before == *plan->schema())) {
      return pv::Err(QueryError::internal(
          fmt::format("PhysicalOptimizer rule '{}' failed: it changed the plan's output schema", rule->name())));
    }
  }
  return plan;
}

}  // namespace pv::query
