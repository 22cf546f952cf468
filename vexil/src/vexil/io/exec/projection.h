// Reshaping a plan's output to a target schema: the target's columns, in
// its order; a target struct that lists some of the children of the input
// struct of its name (in any order, at any depth) is rebuilt from them.
#pragma once

#include <string>
#include <vector>

#include "pv/query/expr.h"
#include "pv/query/plan.h"
#include "vexil/io/exec/source.h"

namespace vexil::io::exec {

// What to take for one target field: the input field of its name whole,
// or (with children) a new struct built from the listed children of the
// input struct of its name.
struct Selection {
  std::string name;
  bool whole = true;
  std::vector<Selection> children;
};

// One selection per target field, in target order. A target struct whose
// name is missing from the input level, or names an input field that is
// not a struct, is an internal error.
pv::query::QResult<std::vector<Selection>> compute_projection(const col::Fields& input, const col::Fields& target);
// The expression of a selection over the fields of its level; `parent` is
// the enclosing struct's expression (null at the top level).
pv::query::QResult<pv::query::ExprRef> selection_expr(const Selection& selection, const col::Fields& input,
                                                      const pv::query::ExprRef& parent);
// The output type of a selection from an input field of type `input`.
col::DataType selected_type(const col::DataType& input, const Selection& selection);
// The child of the struct `parent` evaluates to.
pv::query::QResult<pv::query::ExprRef> field_access_expr(const pv::query::ExprRef& parent, const col::Field& child);

// `plan` itself when its output already has the target's fields; otherwise
// a projection of the target's columns in the target's order. A target
// column the plan lacks is an error. With `keep` (the values a version's
// source keeps), the compiled projection is kept there for later plans.
pv::query::QResult<pv::query::ExecutionPlanRef> project_plan(pv::query::ExecutionPlanRef plan,
                                                             const col::Schema& target,
                                                             const vexil_core::utils::DerivedValues* keep = nullptr);

}  // namespace vexil::io::exec
