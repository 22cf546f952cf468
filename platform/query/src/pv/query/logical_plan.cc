/*
 * Builds, prints and rewrites logical query plans. The builder functions, from table_scan to
 * limit, type-check their expressions against the input's DFSchema and wrap the result in an
 * immutable node that carries its own output schema. Since nodes are shared and const, optimize
 * never edits a plan: it rebuilds the tree from the leaves up with simplified expressions and
 * reuses the schemas already computed. Expression types come from building the physical
 * expression, so a name that does not resolve fails while the plan is built. Table sources supply
 * the execution nodes for scans.
 */
#include "pv/query/logical_plan.h"

#include <set>

#include <fmt/format.h>

#include "pv/query/nodes.h"
#include "pv/query/one_shot.h"
#include "pv/query/physical_planner.h"
#include "pv/query/simplify.h"

namespace pv::query {
namespace cl = pv::columnar;

// ---------------------------------------------------------------------------
// DFSchema

std::string DFField::qualified_name() const { return qualifier ? *qualifier + "." + name() : name(); }

// The plain schema is built from fields_, since the parameter has already been moved from. Both
// lists keep the same order, so an index from index_of_column is good for either.
DFSchema::DFSchema(std::vector<DFField> fields, cl::Metadata metadata) : fields_(std::move(fields)) {
  cl::Fields plain;
  plain.reserve(fields_.size());
  for (const auto& f : fields_) plain.push_back(f.field);
  arrow_ = cl::Schema::make(std::move(plain), std::move(metadata));
}

// Gives every field the same qualifier, or none, and carries the schema's metadata over.
DFSchema DFSchema::from_arrow(const cl::Schema& schema, std::optional<std::string> qualifier) {
  std::vector<DFField> fields;
  for (const auto& f : schema.fields()) fields.push_back(DFField{qualifier, f});
  return DFSchema(std::move(fields), schema.metadata());
}

// Without a qualifier a name matches fields under any qualifier; with one, the qualifier must be
// equal, so an unqualified field does not match. Given t.id and u.id, looking up t and id finds
// index 0, while id alone is ambiguous.
QResult<size_t> DFSchema::index_of_column(const std::optional<std::string>& qualifier, std::string_view name) const {
  std::vector<size_t> matches;
  for (size_t i = 0; i < fields_.size(); ++i) {
    const auto& f = fields_[i];
    if (f.name() == name && (!qualifier || f.qualifier == qualifier)) matches.push_back(i);
  }
  if (matches.size() == 1) return matches[0];
  const auto shown = qualifier ? fmt::format("{}.{}", *qualifier, name) : std::string(name);
  if (matches.empty()) {
    // The message lists the qualified names, in schema order, to show the caller what could have
    // been written.
    std::vector<std::string> valid;
    for (const auto& f : fields_) valid.push_back(f.qualified_name());
    return pv::Err(
        QueryError::schema(fmt::format("No field named {}. Valid fields are {}.", shown, fmt::join(valid, ", "))));
  }
  return pv::Err(QueryError::schema(fmt::format("Ambiguous reference to unqualified field {}", shown)));
}

// The pointer refers into this schema's own field list and must not outlive it.
QResult<const DFField*> DFSchema::field_with_unqualified_name(std::string_view name) const {
  return &fields_[PV_TRY(index_of_column(std::nullopt, name))];
}

QResult<size_t> DFSchema::index_of(const Expr& column) const {
  if (column.kind != ExprKind::Column)
    return pv::Err(QueryError::internal(fmt::format("{} is not a column", column.to_string())));
  return index_of_column(column.qualifier, column.name);
}

// ---------------------------------------------------------------------------
// Table sources

QResult<std::shared_ptr<const MemTable>> MemTable::try_new(SchemaRef schema,
                                                           std::vector<std::vector<RecordBatch>> partitions) {
  // The scan node checks the batches against the schema.
  PV_TRY(MemoryExec::try_new(partitions, schema));
  // Done after the check and before the table is made, so a table without data still holds one
  // partition, which is empty.
  if (partitions.empty()) partitions.emplace_back();
  return std::make_shared<const MemTable>(std::move(schema), std::move(partitions));
}

// The table keeps its partitions and can be scanned repeatedly; the projection is left to the scan
// node.
QResult<ExecutionPlanRef> MemTable::scan(const SessionContext&,
                                         const std::optional<std::vector<size_t>>& projection) const {
  return ExecutionPlanRef(PV_TRY(MemoryExec::try_new(partitions_, schema_, projection)));
}

// The schema has to be read before the stream is moved away. Members are initialised in the order
// they are declared, so schema_ must stay declared ahead of source_.
StreamTable::StreamTable(SendableRecordBatchStream stream)
    : schema_(stream->schema()), source_(std::make_shared<const OneShotExec>(std::move(stream))) {}

// Every scan refers to the same source_ node, as there is only one stream behind the table. A
// projection is therefore a separate node on top of it, not a new source.
QResult<ExecutionPlanRef> StreamTable::scan(const SessionContext&,
                                            const std::optional<std::vector<size_t>>& projection) const {
  if (!projection) return source_;
  const auto schema = DFSchema::from_arrow(*schema_);
  std::vector<ProjectionExec::NamedExpr> exprs;
  for (auto i : *projection) {
    // The position is checked first because the field lookup below depends on it.
    if (i >= schema_->num_fields())
      return pv::Err(QueryError::plan(fmt::format("column {} of a projection is out of range", i)));
    const auto& name = schema_->field(i).name();
    exprs.emplace_back(PV_TRY(create_physical_expr(col(name), schema)), name);
  }
  return ExecutionPlanRef(PV_TRY(ProjectionExec::try_new(std::move(exprs), source_)));
}

// ---------------------------------------------------------------------------
// Expressions of plans

std::string output_name(const Expr& e) { return e.kind == ExprKind::Column ? e.name : e.to_string(); }

// Compiles the expression only to ask for its type. The builders also rely on this as a check:
// unknown or ambiguous columns come back as errors from here.
QResult<cl::DataType> expr_type(const ExprRef& e, const DFSchema& schema) {
  return PV_TRY(create_physical_expr(e, schema))->data_type();
}

// An alias wins over the built name. Without one, no arguments give count(*), and two arguments
// are joined as in f(a, b).
std::string AggregateCall::name() const {
  if (alias) return *alias;
  if (args.empty()) return fun->name() + "(*)";
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : ", ") + a->to_string();
  return fun->name() + "(" + out + ")";
}

// Works on a copy, so the call it is made from keeps its own name.
AggregateCall AggregateCall::as(std::string name) const {
  AggregateCall c = *this;
  c.alias = std::move(name);
  return c;
}

namespace {

// The result is unwrapped without a check, so the name must be one the default registry knows.
AggregateCall default_call(const std::string& name, std::vector<ExprRef> args) {
  return AggregateCall{FunctionRegistry::defaults().get_aggregate(name).value(), std::move(args), std::nullopt};
}

}  // namespace

AggregateCall count_star() { return default_call("count", {}); }
AggregateCall count(ExprRef e) { return default_call("count", {std::move(e)}); }
AggregateCall max(ExprRef e) { return default_call("max", {std::move(e)}); }
AggregateCall min(ExprRef e) { return default_call("min", {std::move(e)}); }

std::string SortExpr::to_string() const {
  return fmt::format("{} {} {}", expr->to_string(), asc ? "ASC" : "DESC", nulls_first ? "NULLS FIRST" : "NULLS LAST");
}

// ---------------------------------------------------------------------------
// Plan nodes

std::vector<LogicalPlanRef> LogicalPlan::inputs() const {
  // A scan is the only leaf. Any other node type is expected to have a single member called input;
  // a node with two inputs would need a branch of its own here, and optimize would then see both.
  return std::visit(
      [](const auto& n) -> std::vector<LogicalPlanRef> {
        if constexpr (std::is_same_v<std::decay_t<decltype(n)>, TableScan>) {
          return {};
        } else {
          return {n.input};
        }
      },
      node);
}

namespace {

std::string join_named(const std::vector<NamedExpr>& exprs) {
  std::string out;
  for (const auto& [e, name] : exprs) {
    out += (out.empty() ? "" : ", ") + e->to_string();
    // The name is shown only when it differs from the one the expression gives by itself: column a
    // named a prints as "a", and named x as "a AS x".
    if (name != output_name(*e)) out += " AS " + name;
  }
  return out;
}

// Renders one node as a line, with one overload for each node type; std::visit does not compile if
// a type has none.
struct LineOf {
  const LogicalPlan& plan;
  std::string operator()(const TableScan& n) const {
    std::string out = "TableScan: " + n.table_name;
    if (n.projection) {
      std::vector<std::string> names;
      // The plan's schema is already the projected one, so its fields are exactly the chosen
      // columns in their chosen order.
      for (const auto& f : plan.schema->fields()) names.push_back(f.name());
      out += fmt::format(" projection=[{}]", fmt::join(names, ", "));
    }
    return out;
  }
  std::string operator()(const Filter& n) const { return "Filter: " + n.predicate->to_string(); }
  std::string operator()(const Projection& n) const { return "Projection: " + join_named(n.exprs); }
  std::string operator()(const Aggregate& n) const {
    std::string aggr;
    for (const auto& a : n.aggr_expr) aggr += (aggr.empty() ? "" : ", ") + a.name();
    return fmt::format("Aggregate: groupBy=[[{}]], aggr=[[{}]]", join_named(n.group_expr), aggr);
  }
  std::string operator()(const Sort& n) const {
    std::string out;
    for (const auto& e : n.expr) out += (out.empty() ? "" : ", ") + e.to_string();
    if (n.fetch) out += fmt::format(", fetch={}", *n.fetch);
    return "Sort: " + out;
  }
  std::string operator()(const Limit& n) const {
    return fmt::format("Limit: skip={}, fetch={}", n.skip, n.fetch ? std::to_string(*n.fetch) : "None");
  }
};

// Writes the node before its inputs, two spaces deeper per level, so the root comes first and the
// scan last.
void indent(const LogicalPlan& plan, size_t depth, std::string& out) {
  out.append(2 * depth, ' ');
  out += plan.display_line();
  out += '\n';
  for (const auto& in : plan.inputs()) indent(*in, depth + 1, out);
}

LogicalPlanRef make_plan(LogicalPlan::Node node, DFSchemaRef schema) {
  return std::make_shared<const LogicalPlan>(LogicalPlan{std::move(node), std::move(schema)});
}

// The output field of a named expression over `input`: a column keeps its
// field and qualifier (renamed when asked), anything else is a new nullable
// field.
QResult<DFField> named_field(const NamedExpr& e, const DFSchema& input) {
  // Checked first, because the expression is dereferenced below.
  if (!e.expr) return pv::Err(QueryError::internal("an output column has no expression: " + e.name));
  const auto type = PV_TRY(expr_type(e.expr, input));
  if (e.expr->kind == ExprKind::Column) {
    const auto& f = input.field(PV_TRY(input.index_of(*e.expr)));
    if (f.name() == e.name) return f;
    // A renamed column loses its qualifier but keeps nullability and metadata: t.a named a stays
    // t.a, while t.a named x becomes plain x.
    return DFField{std::nullopt, cl::Field::make(e.name, type, f.field->nullable(), f.field->metadata())};
  }
  return DFField{std::nullopt, cl::Field::make(e.name, type, true)};
}

// Names clash only when the qualifier is equal too: t.id next to u.id passes, t.id twice does not.
QResult<void> check_unique(const std::vector<DFField>& fields, std::string_view what) {
  std::set<std::pair<std::optional<std::string>, std::string>> seen;
  for (const auto& f : fields) {
    if (!seen.emplace(f.qualifier, f.name()).second)
      return pv::Err(
          QueryError::plan(fmt::format("{} require unique names, {} appears twice", what, f.qualified_name())));
  }
  return {};
}

}  // namespace

std::string LogicalPlan::display_line() const { return std::visit(LineOf{*this}, node); }

std::string LogicalPlan::display_indent() const {
  std::string out;
  indent(*this, 0, out);
  return out;
}

// The table name becomes the qualifier of every output column. It is copied into the schema first
// and only then moved into the node. Without a projection the full schema is used.
QResult<LogicalPlanRef> table_scan(std::string table_name, TableProviderRef source,
                                   std::optional<std::vector<size_t>> projection) {
  if (!source) return pv::Err(QueryError::internal("a table scan has no source"));
  const auto full = source->schema();
  SchemaRef projected = full;
  if (projection) {
    auto s = full->project(*projection);
    if (!s.has_value()) return pv::Err(QueryError::arrow(s.error()));
    projected = std::make_shared<const cl::Schema>(std::move(s.value()));
  }
  auto schema = std::make_shared<const DFSchema>(DFSchema::from_arrow(*projected, table_name));
  return make_plan(TableScan{std::move(table_name), std::move(source), std::move(projection)}, std::move(schema));
}

QResult<LogicalPlanRef> filter(LogicalPlanRef input, ExprRef predicate) {
  const auto type = PV_TRY(expr_type(predicate, *input->schema));
  // The type must be exactly boolean; other types are refused, not converted.
  if (type != cl::DataType::boolean()) {
    return pv::Err(
        QueryError::plan(fmt::format("Filter predicate must return BOOLEAN values, got {}", type.to_string())));
  }
  // Rows are dropped but columns stay as they are, so the input's schema is shared. It is taken
  // before the call because input is moved into the node there.
  auto schema = input->schema;
  return make_plan(Filter{std::move(predicate), std::move(input)}, std::move(schema));
}

QResult<LogicalPlanRef> projection(LogicalPlanRef input, std::vector<NamedExpr> exprs) {
  std::vector<DFField> fields;
  for (const auto& e : exprs) fields.push_back(PV_TRY(named_field(e, *input->schema)));
  PV_TRY(check_unique(fields, "Projections"));
  // The metadata of the input schema is kept, whereas aggregate starts a schema without any.
  auto schema = std::make_shared<const DFSchema>(std::move(fields), input->schema->as_arrow()->metadata());
  return make_plan(Projection{std::move(exprs), std::move(input)}, std::move(schema));
}

// Output columns are the group expressions followed by the aggregate results, in the order given.
// Both groups share one uniqueness check, so an aggregate may not take the name of an unqualified
// group column.
QResult<LogicalPlanRef> aggregate(LogicalPlanRef input, std::vector<NamedExpr> group_expr,
                                  std::vector<AggregateCall> aggr_expr) {
  std::vector<DFField> fields;
  for (const auto& e : group_expr) fields.push_back(PV_TRY(named_field(e, *input->schema)));
  for (const auto& a : aggr_expr) {
    if (!a.fun) return pv::Err(QueryError::internal("an aggregate call has no function"));
    std::vector<ArgInfo> args;
    for (const auto& e : a.args) args.push_back(ArgInfo{PV_TRY(expr_type(e, *input->schema)), std::nullopt});
    auto type = PV_TRY(a.fun->return_type(args));
    // The column takes the call's display name, and the result is declared nullable whatever the
    // function.
    fields.push_back(DFField{std::nullopt, cl::Field::make(a.name(), std::move(type), true)});
  }
  PV_TRY(check_unique(fields, "Aggregates"));
  auto schema = std::make_shared<const DFSchema>(std::move(fields));
  return make_plan(Aggregate{std::move(group_expr), std::move(aggr_expr), std::move(input)}, std::move(schema));
}

QResult<LogicalPlanRef> sort(LogicalPlanRef input, std::vector<SortExpr> expr, std::optional<size_t> fetch) {
  // The types are not used; the call only makes sure that each sort key resolves against the
  // input.
  for (const auto& e : expr) PV_TRY(expr_type(e.expr, *input->schema));
  auto schema = input->schema;
  return make_plan(Sort{std::move(expr), std::move(input), fetch}, std::move(schema));
}

QResult<LogicalPlanRef> limit(LogicalPlanRef input, size_t skip, std::optional<size_t> fetch) {
  auto schema = input->schema;
  return make_plan(Limit{skip, fetch, std::move(input)}, std::move(schema));
}

// ---------------------------------------------------------------------------
// Optimisation

namespace {

// Only the expressions are simplified. The names stay, so the schema built from them still fits.
QResult<std::vector<NamedExpr>> simplify_named(const std::vector<NamedExpr>& exprs) {
  std::vector<NamedExpr> out;
  for (const auto& [e, name] : exprs) out.push_back(NamedExpr{PV_TRY(simplify(e)), name});
  return out;
}

// A null or false literal does not count, so a filter on one is kept.
bool is_true_literal(const Expr& e) {
  return e.kind == ExprKind::Literal && e.value.as_bool() == std::optional<bool>(true);
}

// Rebuilds one node over inputs that are already optimised. It reuses the schema of the old node,
// so rewrites here may not change output names, types or column order.
struct Optimize {
  const LogicalPlan& plan;
  std::vector<LogicalPlanRef> inputs;

  QResult<LogicalPlanRef> operator()(const TableScan& n) const { return make_plan(n, plan.schema); }
  QResult<LogicalPlanRef> operator()(const Filter& n) const {
    auto predicate = PV_TRY(simplify(n.predicate));
    // A filter that is always true passes every row on, so its input can take its place; the two
    // have the same schema.
    if (is_true_literal(*predicate)) return inputs[0];
    return make_plan(Filter{std::move(predicate), inputs[0]}, plan.schema);
  }
  QResult<LogicalPlanRef> operator()(const Projection& n) const {
    return make_plan(Projection{PV_TRY(simplify_named(n.exprs)), inputs[0]}, plan.schema);
  }
  QResult<LogicalPlanRef> operator()(const Aggregate& n) const {
    std::vector<AggregateCall> aggr;
    for (const auto& a : n.aggr_expr) {
      AggregateCall c = a;
      // The name stays the one the schema was built with.
      c.alias = a.name();
      // c is a copy, so replacing its arguments leaves the original plan untouched.
      for (auto& arg : c.args) arg = PV_TRY(simplify(arg));
      aggr.push_back(std::move(c));
    }
    return make_plan(Aggregate{PV_TRY(simplify_named(n.group_expr)), std::move(aggr), inputs[0]}, plan.schema);
  }
  QResult<LogicalPlanRef> operator()(const Sort& n) const {
    std::vector<SortExpr> expr;
    for (const auto& e : n.expr) expr.push_back(SortExpr{PV_TRY(simplify(e.expr)), e.asc, e.nulls_first});
    return make_plan(Sort{std::move(expr), inputs[0], n.fetch}, plan.schema);
  }
  QResult<LogicalPlanRef> operator()(const Limit& n) const {
    auto input = inputs[0];
    // Only the first skip + fetch rows of a sort can come out.
    if (const auto* s = std::get_if<Sort>(&input->node); s && n.fetch) {
      const size_t wanted = n.skip + *n.fetch;
      // With skip 5 and fetch 10 the sort needs 15 rows: a sort without a fetch, or with fetch 20,
      // gets 15, while one with fetch 8 is already tighter and stays. The limit itself remains,
      // since the skipped rows still have to be dropped. Without a fetch on the limit nothing is
      // pushed down.
      if (!s->fetch || *s->fetch > wanted) input = make_plan(Sort{s->expr, s->input, wanted}, input->schema);
    }
    return make_plan(Limit{n.skip, n.fetch, std::move(input)}, plan.schema);
  }
};

}  // namespace

// Inputs are optimised before the node itself, and that order matters to the limit rule: when a
// filter between a limit and a sort turns out to be always true, it is already gone, and the limit
// finds the sort directly below it.
QResult<LogicalPlanRef> optimize(const LogicalPlanRef& plan) {
  std::vector<LogicalPlanRef> inputs;
  for (const auto& in : plan->inputs()) inputs.push_back(PV_TRY(optimize(in)));
  return std::visit(Optimize{*plan, std::move(inputs)}, plan->node);
}

}  // namespace pv::query
