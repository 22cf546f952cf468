#include "vexil/io/exec/projection.h"

#include <fmt/format.h>

#include "pv/query/nodes.h"

namespace vexil::io::exec {

namespace q = pv::query;

q::QResult<q::ExecutionPlanRef> project_plan(q::ExecutionPlanRef plan, const col::Schema& target) {
  auto schema = plan->schema();
  if (schema->fields_equal(target)) return plan;
  std::vector<q::ProjectionExec::NamedExpr> exprs;
  for (const auto& f : target.fields()) {
    auto pos = schema->index_of(f->name());
    if (!pos)
      return pv::Err(q::QueryError::plan(fmt::format("project_plan: no column named {} in the input", f->name())));
    if (schema->field(*pos).type() != f->type()) {
      return pv::Err(
          q::QueryError::plan(fmt::format("project_plan: column {} is {} in the input, {} in the target", f->name(),
                                          schema->field(*pos).type().to_string(), f->type().to_string())));
    }
    auto e = PV_TRY(q::create_physical_expr(*q::col(f->name()), *schema));
    exprs.emplace_back(std::move(e), f->name());
  }
  auto node = PV_TRY(q::ProjectionExec::try_new(std::move(exprs), std::move(plan)));
  return q::ExecutionPlanRef(std::move(node));
}

}  // namespace vexil::io::exec
