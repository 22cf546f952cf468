// Projection planning: which columns readers load (the read schema), which
// selected columns live in blob storage (the blob schema), and which
// expression produces each output column; and the projection of one batch
// read with the read schema into the requested output.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pv/columnar/record_batch.h"
#include "pv/query/expr.h"
#include "pv/query/logical_plan.h"
#include "pv/query/physical_expr.h"
#include "pv/runtime/runtime.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_core/error.h"

namespace vexil_query::projection {

using SchemaRef = std::shared_ptr<const vexil_core::datatypes::Schema>;

// A top-level field whose metadata holds this key (any value) is stored as
// blob values; readers hand it out as a descriptor of position and size.
inline constexpr std::string_view kBlobEncodingKey = "vexil-encoding:blob";

// Immutable once built; copies share the schemas.
struct PlannedProjection {
  // One (expression, output name) per requested column, in request order;
  // absent for a plan over a whole schema, whose output is the read schema.
  std::optional<std::vector<std::pair<pv::query::ExprRef, std::string>>> output_exprs;
  // The columns to load: top-level fields of the default storage class;
  // blob-encoded columns as descriptors unless blob values were asked for.
  SchemaRef read_schema;
  // `read_schema` in the query engine's form (no qualifiers); expressions
  // are compiled against it.
  std::shared_ptr<const pv::query::DFSchema> read_qualified_schema;
  // The selected fields of the blob storage class, when there are any.
  SchemaRef blob_schema;
};

// From (output name, expression text) pairs over `base`. Fails on a repeated
// output name ("Duplicate column name: x", before its text is parsed), on a
// text that does not parse or resolve (the planner's error), and on a
// reference to a column that `base` lacks ("Column x does not exist").
vexil_core::Result<PlannedProjection> plan_projection_from_sql(
    const vexil_core::datatypes::Schema& base, const std::vector<std::pair<std::string, std::string>>& columns,
    bool with_blob_values);
vexil_core::Result<PlannedProjection> plan_projection_from_sql(
    const vexil_core::datatypes::Schema& base, const std::vector<std::pair<std::string_view, std::string>>& columns,
    bool with_blob_values);

// Every top-level column of `schema` as it is (blob-class columns apart).
PlannedProjection plan_projection_for_schema(SchemaRef schema, bool with_blob_values);
// Every column of `read_schema`, with the given blob schema.
PlannedProjection plan_projection_from_read_schema(SchemaRef read_schema, bool with_blob_values,
                                                   SchemaRef blob_schema = nullptr);

// Blob-encoded top-level fields replaced by their descriptors (struct of
// "position" and "size", both UInt64) under the same name and field id. The
// same schema object comes back when there are none.
SchemaRef unload_blob_columns(SchemaRef schema);

using NamedPhysicalExpr = std::pair<pv::query::PhysicalExprRef, std::string>;
// The compiled output columns, in order.
vexil_core::Result<std::vector<NamedPhysicalExpr>> collect_projection_fields(const PlannedProjection& plan);
// Names, types and nullability of the output columns (no metadata).
vexil_core::Result<pv::columnar::SchemaRef> output_schema(const PlannedProjection& plan);

// The output batch for a batch holding the columns of `read_schema` in its
// order; a whole-schema plan returns the batch unchanged.
pv::runtime::Task<vexil_core::Result<pv::columnar::RecordBatch>> project_record_batch(PlannedProjection plan,
                                                                                      pv::columnar::RecordBatch batch);
// The take paths' name for the same operation.
inline pv::runtime::Task<vexil_core::Result<pv::columnar::RecordBatch>> project_single_batch(
    PlannedProjection plan, pv::columnar::RecordBatch batch) {
  return project_record_batch(std::move(plan), std::move(batch));
}

}  // namespace vexil_query::projection
