/*
 * Turns requested output columns, or a whole schema, into a plan of what to read and what to
 * compute, and applies such a plan to one batch. Texts are parsed against the full base schema,
 * the columns they name are projected out of it and split by storage class, and the default-class
 * part becomes the read schema. Expressions stay logical in the plan; collect_projection_fields
 * compiles them against the read schema when output_schema needs types or project_record_batch
 * needs results. The plan's two forms of the read schema must describe the same columns, so both
 * are built from one object.
 */
#include "vexil_query/projection.h"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "pv/query/nodes.h"
#include "vexil_core/datatypes/datatypes.h"
#include "vexil_core/datatypes/field.h"
#include "vexil_query/exec.h"
#include "vexil_query/planner.h"

namespace vexil_query::projection {

namespace cl = pv::columnar;
namespace q = pv::query;
namespace dt = vexil_core::datatypes;
using vexil_core::Error;

namespace {

std::shared_ptr<const q::DFSchema> qualified(const dt::Schema& read) {
  return std::make_shared<const q::DFSchema>(q::DFSchema::from_arrow(*dt::schema::schema_to_arrow_schema_ref(read)));
}

bool is_blob_encoded(const dt::Field& f) { return f.metadata.find(std::string(kBlobEncodingKey)) != f.metadata.end(); }

dt::Field blob_descriptor(const dt::Field& f) {
  const cl::Field arrow(f.name, cl::DataType::struct_(dt::BLOB_DESCRIPTOR_CHILDREN()), f.nullable);
  // A struct of two UInt64 children always converts.
  dt::Field out = dt::field::field_from_arrow_field(arrow).value();
  // The Arrow field above is built from name, type and nullability alone, so the id has to be
  // copied over by hand; without this the descriptor would lose its link to the original field.
  out.id = f.id;
  return out;
}

template <class Name>
vexil_core::Result<PlannedProjection> from_pairs(const dt::Schema& base,
                                                 const std::vector<std::pair<Name, std::string>>& columns,
                                                 bool with_blob_values) {
  // The planner sees all of `base`, since the columns needed are known only once the texts are
  // parsed.
  const auto planner = planner::new_planner(dt::schema::schema_to_arrow_schema_ref(base));
  std::unordered_map<std::string, q::ExprRef> by_name;
  std::unordered_set<std::string> seen;
  std::vector<std::string> referenced;
  for (const auto& [name, text] : columns) {
    const std::string output(name);
    // Later steps look expressions up by output name, so a name may occur only once.
    if (by_name.count(output) != 0)
      return pv::Err(Error::io(vexil_core::error::box_text(fmt::format("Duplicate column name: {}", output))));
    auto expr = PV_TRY(planner::parse_expr(planner, text));
    for (auto& c : planner::column_names_in_expr(expr)) {
      // `seen` drops repeats while `referenced` keeps the order of first use: for the texts "a +
      // 1" and "a * b", the first adds a and the second adds only b. The set takes a copy, so
      // moving `c` afterwards is fine.
      if (seen.insert(c).second) referenced.push_back(std::move(c));
    }
    by_name.emplace(output, std::move(expr));
  }
  auto selected = PV_TRY(dt::schema::schema_project_strings(base, referenced, true));
  auto [defaults, blobs] = dt::schema::schema_partition_by_storage_class(selected);
  SchemaRef read = std::make_shared<const dt::Schema>(std::move(defaults));
  // The texts were parsed against `base`, but are compiled against this schema: without blob
  // values, an expression naming a blob-encoded column works on the descriptor struct.
  if (!with_blob_values) read = unload_blob_columns(std::move(read));

  std::vector<std::pair<q::ExprRef, std::string>> outputs;
  outputs.reserve(columns.size());
  for (const auto& [name, text] : columns) {
    std::string output(name);
    // std::move is only a cast here; the string is moved from when the pair is built, after at()
    // has returned, so the lookup holds in whichever order the arguments are evaluated.
    outputs.emplace_back(by_name.at(output), std::move(output));
  }
  PlannedProjection plan;
  // Set even when `columns` is empty: an empty list means no output columns, while an absent one
  // means the whole read schema.
  plan.output_exprs = std::move(outputs);
  // Must come before the next line, which leaves `read` null.
  plan.read_qualified_schema = qualified(*read);
  plan.read_schema = std::move(read);
  if (blobs) plan.blob_schema = std::make_shared<const dt::Schema>(std::move(*blobs));
  return plan;
}

}  // namespace

vexil_core::Result<PlannedProjection> plan_projection_from_sql(
    const dt::Schema& base, const std::vector<std::pair<std::string, std::string>>& columns, bool with_blob_values) {
  return from_pairs(base, columns, with_blob_values);
}

vexil_core::Result<PlannedProjection> plan_projection_from_sql(
    const dt::Schema& base, const std::vector<std::pair<std::string_view, std::string>>& columns,
    bool with_blob_values) {
  return from_pairs(base, columns, with_blob_values);
}

PlannedProjection plan_projection_for_schema(SchemaRef schema, bool with_blob_values) {
  auto [defaults, blobs] = dt::schema::schema_partition_by_storage_class(*schema);
  SchemaRef blob_schema = blobs ? std::make_shared<const dt::Schema>(std::move(*blobs)) : nullptr;
  return plan_projection_from_read_schema(std::make_shared<const dt::Schema>(std::move(defaults)), with_blob_values,
                                          std::move(blob_schema));
}

PlannedProjection plan_projection_from_read_schema(SchemaRef read_schema, bool with_blob_values,
                                                   SchemaRef blob_schema) {
  // Has to precede the engine form of the schema below, or the two would disagree on the type of
  // blob-encoded columns.
  if (!with_blob_values) read_schema = unload_blob_columns(std::move(read_schema));
  PlannedProjection plan;
  plan.read_qualified_schema = qualified(*read_schema);
  plan.read_schema = std::move(read_schema);
  plan.blob_schema = std::move(blob_schema);
  return plan;
}

SchemaRef unload_blob_columns(SchemaRef schema) {
  bool any = false;
  for (const auto& f : schema->fields) any = any || is_blob_encoded(f);
  // Saves copying the fields in the common path and lets callers keep sharing one schema object.
  if (!any) return schema;
  dt::Schema out;
  out.metadata = schema->metadata;
  out.fields.reserve(schema->fields.size());
  for (const auto& f : schema->fields) out.fields.push_back(is_blob_encoded(f) ? blob_descriptor(f) : f);
  return std::make_shared<const dt::Schema>(std::move(out));
}

vexil_core::Result<std::vector<NamedPhysicalExpr>> collect_projection_fields(const PlannedProjection& plan) {
  const auto& arrow = *plan.read_qualified_schema->as_arrow();
  std::vector<NamedPhysicalExpr> out;
  // Turns the engine's error into this library's, so that PV_TRY can pass it on from both branches
  // below; the first failing column ends the whole call.
  auto compile = [&](const q::Expr& e) -> vexil_core::Result<q::PhysicalExprRef> {
    auto compiled = q::create_physical_expr(e, arrow);
    if (!compiled) return pv::Err(vexil_core::error_from_query_engine_error(std::move(compiled.error())));
    return std::move(compiled.value());
  };
  if (plan.output_exprs) {
    out.reserve(plan.output_exprs->size());
    for (const auto& [expr, name] : *plan.output_exprs) out.emplace_back(PV_TRY(compile(*expr)), name);
  } else {
    out.reserve(plan.read_schema->fields.size());
    for (const auto& f : plan.read_schema->fields) out.emplace_back(PV_TRY(compile(*q::col(f.name))), f.name);
  }
  return out;
}

vexil_core::Result<cl::SchemaRef> output_schema(const PlannedProjection& plan) {
  // Names, types and nullability only, for whole-schema plans too: the
  // read fields' metadata is not part of the output.
  auto fields = PV_TRY(collect_projection_fields(plan));
  const auto& arrow = *plan.read_qualified_schema->as_arrow();
  cl::Fields out;
  out.reserve(fields.size());
  for (const auto& [expr, name] : fields) {
    auto nullable = expr->nullable(arrow);
    if (!nullable) return pv::Err(vexil_core::error_from_query_engine_error(std::move(nullable.error())));
    out.push_back(cl::Field::make(name, expr->data_type(), nullable.value()));
  }
  return cl::Schema::make(std::move(out));
}

pv::runtime::Task<vexil_core::Result<cl::RecordBatch>> project_record_batch(PlannedProjection plan,
                                                                            cl::RecordBatch batch) {
  // Both parameters are taken by value, so the coroutine frame owns them across the suspension
  // below.
  if (!plan.output_exprs) co_return std::move(batch);
  q::ExecutionPlanRef source = exec::OneShotExec::from_batch(std::move(batch));
  // Compiled against the plan's schema, not the batch's own, which is why the batch has to match
  // `read_schema`.
  auto fields = collect_projection_fields(plan);
  if (!fields) co_return pv::Err(std::move(fields.error()));
  auto node = q::ProjectionExec::try_new(std::move(fields.value()), std::move(source));
  if (!node) co_return pv::Err(vexil_core::error_from_query_engine_error(std::move(node.error())));
  auto stream = exec::run_plan_stream(std::move(node.value()), exec::ExecutionOptions{});
  if (!stream) co_return pv::Err(std::move(stream.error()));
  auto batches = co_await q::collect(std::move(stream.value()));
  if (!batches) co_return pv::Err(vexil_core::error_from_query_engine_error(std::move(batches.error())));
  // The result stands for the whole input batch, so a stream that yields none, or two or more, is
  // an internal error rather than a partial answer.
  if (batches.value().size() != 1) co_return pv::Err(Error::internal("Expected exactly one batch"));
  co_return std::move(batches.value().front());
}

}  // namespace vexil_query::projection
