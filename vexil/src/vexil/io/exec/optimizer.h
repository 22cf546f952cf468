// Plan rewrites applied to every plan the scanner builds.
#pragma once

#include "pv/query/optimizer.h"
#include "vexil/optimizer.h"

namespace vexil::io::exec::optimizer {

// "coalesce_take": a take whose input is another take (directly or under a
// batch-coalescing node) becomes one take of both column sets over the
// inner take's input.
class CoalesceTake final : public pv::query::PhysicalOptimizerRule {
 public:
  pv::query::QResult<pv::query::ExecutionPlanRef> optimize(pv::query::ExecutionPlanRef plan,
                                                           const pv::query::OptimizerConfig& config) const override;
  std::string_view name() const override { return "coalesce_take"; }
  bool schema_check() const override { return true; }
};
using CoalesceTakeRule = CoalesceTake;
// "simplify_projection" (vexil/optimizer.h), under the name the scanner's
// rule list gives it.
using SimplifyProjectionRule = vexil::optimizer::SimplifyProjection;

// The rules in the order the scanner applies them: coalesce_take, then
// simplify_projection.
std::vector<std::shared_ptr<const pv::query::PhysicalOptimizerRule>> get_physical_optimizer();

pv::query::QResult<pv::query::ExecutionPlanRef> optimize_plan(pv::query::ExecutionPlanRef plan);

}  // namespace vexil::io::exec::optimizer
