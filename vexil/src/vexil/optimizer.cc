/*
 * Takes projections that change nothing out of a physical plan, walking it from the top and
 * putting the input in place of such a node.
 */
#include "vexil/optimizer.h"

#include "pv/query/nodes.h"

namespace vexil::optimizer {

namespace q = pv::query;

namespace {

// The pointer comparison spares the full one when both sides share a schema object.
bool same_schema(const q::SchemaRef& a, const q::SchemaRef& b) { return a == b || *a == *b; }

// The projection's input when the projection changes nothing.
std::optional<q::ExecutionPlanRef> passthrough_input(const q::ExecutionPlan& node) {
  const auto* projection = node.as<q::ProjectionExec>();
  if (projection == nullptr) return std::nullopt;
  const auto& input = projection->input();
  if (!same_schema(projection->schema(), input->schema())) return std::nullopt;
  const auto& exprs = projection->expr();
  for (size_t i = 0; i < exprs.size(); ++i) {
    const auto column = exprs[i].first->as_column();
    // Over an input (a, b), the expressions b, a fail at i = 0 because b has index 1.
    if (!column || column->index != i || column->name != exprs[i].second) return std::nullopt;
  }
  return input;
}

}  // namespace

q::QResult<q::ExecutionPlanRef> SimplifyProjection::optimize(q::ExecutionPlanRef plan,
                                                             const q::OptimizerConfig&) const {
  return q::transform_down(plan, [](const q::ExecutionPlanRef& node) -> q::QResult<q::ExecutionPlanRef> {
    if (auto input = passthrough_input(*node)) return *input;
    return node;
  });
}

}  // namespace vexil::optimizer
