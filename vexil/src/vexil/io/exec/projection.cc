/*
 * Puts a projection over a plan so that its output has a target list of fields, or hands the plan
 * back when the fields already match. compute_projection compares the two field lists and gives a
 * tree of selections, selection_expr turns each tree into an expression, and compile_projection
 * binds those to the input schema. project_plan drives the three and, when given a store of
 * derived values, looks there first for expressions compiled from equal fields.
 */
#include "vexil/io/exec/projection.h"

#include <fmt/format.h>

#include "pv/query/functions.h"
#include "pv/query/nodes.h"

namespace vexil::io::exec {

namespace q = pv::query;

namespace {

// The first field of that name, so a later duplicate is not seen; `at` is written only on a match.
const col::Field* find_field(const col::Fields& fields, const std::string& name, size_t* at = nullptr) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i]->name() == name) {
      if (at) *at = i;
      return fields[i].get();
    }
  }
  return nullptr;
}

std::string fields_debug(const col::Fields& fields) {
  std::string out = "[";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += fields[i]->to_string();
  }
  return out + "]";
}

// The two built-in functions the expressions use, looked up once.
const q::ScalarFunctionRef& get_field_fn() {
  static const q::ScalarFunctionRef f = q::FunctionRegistry::defaults().get("get_field").value();
  return f;
}
const q::ScalarFunctionRef& named_struct_fn() {
  static const q::ScalarFunctionRef f = q::FunctionRegistry::defaults().get("named_struct").value();
  return f;
}

}  // namespace

// Gives one selection per target field, in target order. Only structs are compared child by child:
// any other target, a list of structs included, is taken whole by name, and neither its presence
// in the input nor its type is checked here.
q::QResult<std::vector<Selection>> compute_projection(const col::Fields& input, const col::Fields& target) {
  std::vector<Selection> out;
  out.reserve(target.size());
  for (const auto& t : target) {
    if (t->type().id() != col::TypeId::Struct) {
      out.push_back({t->name(), true, {}});
      continue;
    }
    const col::Field* in = find_field(input, t->name());
    if (!in) {
      return pv::Err(q::QueryError::internal(fmt::format(
          "compute_projection: projected field {} not found in schema {}", t->name(), fields_debug(input))));
    }
    if (in->type().id() != col::TypeId::Struct) {
      return pv::Err(q::QueryError::internal("compute_projection: expected struct"));
    }
    auto children = PV_TRY(compute_projection(in->type().fields(), t->type().fields()));
    // With input s{a, b}, target s{b} gives one child of two, so s is rebuilt from b; target s{b,
    // a} gives two whole children, so s passes through as a, b.
    bool all_whole = children.size() == in->type().fields().size() &&
                     std::all_of(children.begin(), children.end(), [](const Selection& s) { return s.whole; });
    if (all_whole) {
      // Every child, whole: the input column as it is, in its own order.
      out.push_back({t->name(), true, {}});
    } else {
      out.push_back({t->name(), false, std::move(children)});
    }
  }
  return out;
}

// A rebuilt struct's children are all nullable, whatever the input declared, and a child the input
// lacks gets the null type instead of an error. A whole selection keeps the input type untouched.
col::DataType selected_type(const col::DataType& input, const Selection& selection) {
  if (selection.whole) return input;
  col::Fields fields;
  for (const auto& c : selection.children) {
    const col::Field* child = find_field(input.fields(), c.name);
    col::DataType type = child ? selected_type(child->type(), c) : col::DataType::null();
    fields.push_back(col::Field::make(c.name, std::move(type), true));
  }
  return col::DataType::struct_(std::move(fields));
}

q::QResult<q::ExprRef> field_access_expr(const q::ExprRef& parent, const col::Field& child) {
  return q::call(get_field_fn(), {parent, q::lit(col::ScalarValue::utf8(child.name()))});
}

// `parent` is null for a top-level column, which is read by name; a nested field is read from its
// parent's expression. Selecting b out of s{a, b} gives named_struct("b", get_field(s, "b")).
q::QResult<q::ExprRef> selection_expr(const Selection& selection, const col::Fields& input, const q::ExprRef& parent) {
  const col::Field* field = find_field(input, selection.name);
  if (!field) {
    return pv::Err(q::QueryError::internal(fmt::format("compute_projection: projected field {} not found in schema {}",
                                                       selection.name, fields_debug(input))));
  }
  q::ExprRef base = parent ? PV_TRY(field_access_expr(parent, *field)) : q::col(selection.name);
  if (selection.whole) return base;
  // Names and values alternate, a literal name before each value.
  std::vector<q::ExprRef> args;
  for (const auto& c : selection.children) {
    args.push_back(q::lit(col::ScalarValue::utf8(c.name)));
    args.push_back(PV_TRY(selection_expr(c, field->type().fields(), base)));
  }
  return q::call(named_struct_fn(), std::move(args));
}

namespace {

// A compiled projection as a source keeps it: the fields it was compiled
// from (the key names them; their types are compared), its expressions
// and its output.
struct KeptProjection {
  col::Fields input;
  col::Fields target;
  std::vector<q::ProjectionExec::NamedExpr> exprs;
  col::SchemaRef output;
};

// The input's field count marks where its names end: without it, input (a, b) with target (c)
// would run together with input (a) and target (b, c).
vexil_core::utils::DerivedKey projection_key(const col::Schema& input, const col::Schema& target) {
  vexil_core::utils::DerivedKey key("project");
  key.append_number(static_cast<long long>(input.num_fields())).append('|');
  for (const auto& f : input.fields()) key.append_name(f->name());
  for (const auto& f : target.fields()) key.append_name(f->name());
  return key;
}

q::QResult<std::vector<q::ProjectionExec::NamedExpr>> compile_projection(const col::Schema& schema,
                                                                         const col::Schema& target) {
  auto selections = PV_TRY(compute_projection(schema.fields(), target.fields()));
  std::vector<q::ProjectionExec::NamedExpr> exprs;
  for (size_t i = 0; i < selections.size(); ++i) {
    const auto& name = target.field(i).name();
    // Tested before selection_expr, so a missing non-struct column is reported as a plan error and
    // not as an internal one.
    if (!schema.index_of(name)) {
      return pv::Err(q::QueryError::plan(fmt::format("project_plan: no column named {} in the input", name)));
    }
    auto logical = PV_TRY(selection_expr(selections[i], schema.fields(), nullptr));
    auto e = PV_TRY(q::create_physical_expr(*logical, schema));
    exprs.emplace_back(std::move(e), name);
  }
  return exprs;
}

}  // namespace

q::QResult<q::ExecutionPlanRef> project_plan(q::ExecutionPlanRef plan, const col::Schema& target,
                                             const vexil_core::utils::DerivedValues* keep) {
  auto schema = plan->schema();
  if (schema->fields_equal(target)) return plan;
  if (!keep) {
    auto node = PV_TRY(q::ProjectionExec::try_new(PV_TRY(compile_projection(*schema, target)), std::move(plan)));
    return q::ExecutionPlanRef(std::move(node));
  }
  // The expressions and the output depend on the two lists of fields alone.
  const auto key = projection_key(*schema, target);
  // The key holds names alone, so a column `a` of Int32 and one of Int64 share an entry;
  // expressions bound to one type must not serve the other. Metadata is compared as well because
  // the kept output schema is given to the new node as it stands.
  auto matches = [&](const KeptProjection& k) {
    return col::fields_equal(k.input, schema->fields()) && col::fields_equal(k.target, target.fields()) &&
           k.output->metadata() == schema->metadata();
  };
  // Read where it is kept, with no hold taken: every query of the dataset
  // looks it up, and a hold from each would write to the one count.
  const KeptProjection* kept = keep->find_as<KeptProjection>(key.view());
  if (!kept || !matches(*kept)) {
    auto exprs = PV_TRY(compile_projection(*schema, target));
    auto node = PV_TRY(q::ProjectionExec::try_new(std::move(exprs), plan));
    auto fresh = std::make_shared<const KeptProjection>(
        KeptProjection{schema->fields(), target.fields(), node->expr(), node->schema()});
    // An entry that is present but does not match stays in place: the first field types seen under
    // a key keep it, and plans with other types compile afresh on each call.
    if (!kept) keep->put(key.view(), fresh);
    return q::ExecutionPlanRef(std::move(node));
  }
  // Built without try_new, which is sound only because `matches` has shown that the kept
  // expressions and output fit this input.
  return q::ExecutionPlanRef(std::make_shared<const q::ProjectionExec>(kept->exprs, std::move(plan), kept->output));
}

}  // namespace vexil::io::exec
