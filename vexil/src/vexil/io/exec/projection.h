// Reshaping a plan's output to a target schema.
#pragma once

#include "pv/query/plan.h"
#include "vexil/io/exec/source.h"

namespace vexil::io::exec {

// `plan` itself when its output already has the target's fields; otherwise
// a projection that selects the target's columns, by name, in the target's
// order. A target column the plan lacks is a planning error.
pv::query::QResult<pv::query::ExecutionPlanRef> project_plan(pv::query::ExecutionPlanRef plan,
                                                             const col::Schema& target);

}  // namespace vexil::io::exec
