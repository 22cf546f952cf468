// Physical-plan optimizer rules: rewrites of a finished plan tree applied in
// order before it runs.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "pv/query/plan.h"

namespace pv::query {

// Settings that rules may read.
struct OptimizerConfig {
  SessionConfig session;
};

class PhysicalOptimizerRule {
 public:
  virtual ~PhysicalOptimizerRule() = default;
  // The rewritten plan.
  virtual QResult<ExecutionPlanRef> optimize(ExecutionPlanRef plan, const OptimizerConfig& config) const = 0;
  virtual std::string_view name() const = 0;
  // True when the rule promises not to change the plan's output schema; the
  // optimizer then checks that promise.
  virtual bool schema_check() const = 0;
};
using PhysicalOptimizerRuleRef = std::shared_ptr<const PhysicalOptimizerRule>;

// Applies the rules in order. A rule that promised to keep the schema and
// did not fails the optimization with an internal error naming it.
QResult<ExecutionPlanRef> optimize_physical_plan(ExecutionPlanRef plan,
                                                 const std::vector<PhysicalOptimizerRuleRef>& rules,
                                                 const OptimizerConfig& config = {});

}  // namespace pv::query
