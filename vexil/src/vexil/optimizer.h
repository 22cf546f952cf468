// The dataset's own rules for the query engine's physical-plan optimizer.
#pragma once

#include "pv/query/optimizer.h"

namespace vexil::optimizer {

// "simplify_projection": removes every projection that passes its input
// through unchanged (each input column in order, under its own name, with
// an equal schema) and puts its input in its place. One top-down pass; the
// node that replaced a removed projection is not looked at again, so of two
// stacked identity projections one pass removes the upper one.
class SimplifyProjection final : public pv::query::PhysicalOptimizerRule {
 public:
  pv::query::QResult<pv::query::ExecutionPlanRef> optimize(pv::query::ExecutionPlanRef plan,
                                                           const pv::query::OptimizerConfig& config) const override;
  std::string_view name() const override { return "simplify_projection"; }
  bool schema_check() const override { return true; }
};

}  // namespace vexil::optimizer
