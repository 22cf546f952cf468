#include "vexil/dataset/scanner/plan_support.h"

#include <algorithm>

#include <fmt/format.h>

#include "vexil/dataset/scanner/column_types.h"
#include "vexil/io/exec/utils.h"
#include "vexil_query/planner.h"

namespace vexil::dataset::scanner {

namespace q = pv::query;
namespace sch = vexil_core::datatypes::schema;
using vexil_core::datatypes::Field;
using vexil_core::datatypes::MissingFieldPolicy;
using vexil_core::datatypes::Projection;
using vexil_core::error::invalid_input_from_string;

namespace planning {

Error plan_error(q::QueryError e) { return vexil_core::error_from_query_engine_error(std::move(e)); }

std::shared_ptr<const vexil_core::datatypes::ProjectionBase> base_of(const DatasetSourceRef& d) {
  return io::exec::utils::source_projection_base(d);
}

Result<q::PhysicalExprRef> physical(const q::ExprRef& e, const col::Schema& schema) {
  return er(q::create_physical_expr(*e, schema));
}

// References to the columns the plans add, made once: a logical expression
// never changes once made.
const q::ExprRef& row_id_column() {
  static const q::ExprRef e = q::col(std::string(io::exec::kRowId));
  return e;
}
const q::ExprRef& score_column() {
  static const q::ExprRef e = q::col(std::string(io::exec::kScore));
  return e;
}
const q::ExprRef& distance_column() {
  static const q::ExprRef e = q::col(std::string(io::exec::kDistance));
  return e;
}
const q::ExprRef& row_addr_column() {
  static const q::ExprRef e = q::col(std::string(io::exec::kRowAddr));
  return e;
}
// The reference to one of the columns the plans add, or null for another name.
const q::ExprRef* added_column(std::string_view name) {
  if (name == io::exec::kRowId) return &row_id_column();
  if (name == io::exec::kScore) return &score_column();
  if (name == io::exec::kDistance) return &distance_column();
  if (name == io::exec::kRowAddr) return &row_addr_column();
  return nullptr;
}
const q::ExprRef& distance_not_null() {
  static const q::ExprRef e = q::unary(q::ExprKind::IsNotNull, q::col(std::string(io::exec::kDistance)));
  return e;
}

// The first top-level field of a non-default storage class (a blob
// column), or null.
const Field* first_blob_field(const Schema& schema) {
  for (const auto& f : schema.fields)
    if (f.storage_class != vexil_core::datatypes::StorageClass::Default) return &f;
  return nullptr;
}

// Blob columns are read through their own dataset, never by a filter.
Status refuse_blob_filter_columns(const Projection& read_early) {
  if (first_blob_field(sch::projection_to_schema(read_early))) {
    return pv::Err(Error::not_supported(
        vexil_core::error::box_text("non-default storage columns cannot be used as filters")));
  }
  return {};
}

// Columns an expression reads, ascending, each once.
std::vector<std::string> sorted_columns(const q::ExprRef& e) {
  auto names = vexil_query::planner::column_names_in_expr(e);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Result<Schema> named_read_schema(const Schema& ds, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (!sch::schema_field_by_path(ds, n)) return pv::Err(Error::schema(fmt::format("Column {} does not exist", n)));
  }
  return sch::schema_project_strings(ds, names, true);
}

// Adds the named columns to a projection: dataset columns by name, the row
// columns as flags, other names (a distance) left to the plan.
Result<Projection> add_columns(Projection p, const std::vector<std::string>& names, const Schema& ds) {
  std::vector<std::string> data;
  for (const auto& n : names) {
    if (n == io::exec::kRowId) {
      p.with_row_id = true;
    } else if (n == io::exec::kRowAddr) {
      p.with_row_addr = true;
    } else if (sch::schema_field_by_path(ds, n)) {
      data.push_back(n);
    }
  }
  return sch::projection_union_owned_columns(std::move(p), data, MissingFieldPolicy::Skip);
}

// Adds the columns an ordering sorts by.
Result<Projection> add_ordering_columns(Projection p, const std::optional<std::vector<OrderingColumn>>& ordering,
                                               const Schema& ds) {
  if (!ordering) return p;
  std::vector<std::string> names;
  for (const auto& o : *ordering) names.push_back(o.column_name);
  return add_columns(std::move(p), names, ds);
}

Status check_vector_column(const io::exec::DatasetSource& source, const std::string& column) {
  auto kept = kept_column_type(source, column);
  if (!kept) return pv::Err(invalid_input_from_string(fmt::format("Vector search error: column {} not found", column)));
  const col::DataType& type = *kept;
  if (type.id() == col::TypeId::FixedSizeList) {
    switch (type.item_field()->type().id()) {
      case col::TypeId::Float16:
      case col::TypeId::Float32:
      case col::TypeId::Float64:
      case col::TypeId::UInt8:
        return {};
      default:
        break;
    }
  }
  return pv::Err(invalid_input_from_string(fmt::format(
      "Vector search error: column {} is not a vector type: expected FixedSizeList<Float32>, got {}", column,
      type.to_string())));
}

io::exec::knn::AnnQuery as_index_query(const Query& qv) {
  io::exec::knn::AnnQuery a;
  a.column = qv.column;
  a.key = qv.key;
  a.k = qv.k;
  a.nprobes = qv.nprobes;
  a.ef = qv.ef;
  a.refine_factor = qv.refine_factor;
  a.metric_type = qv.metric_type;
  a.use_index = qv.use_index;
  return a;
}

}  // namespace planning

Result<std::vector<q::PhysicalSortExpr>> ordering_sort_exprs(const std::vector<OrderingColumn>& ordering,
                                                             const q::ExecutionPlan& plan) {
  const auto schema = plan.schema();
  std::vector<q::PhysicalSortExpr> keys;
  keys.reserve(ordering.size());
  for (const auto& o : ordering) {
    auto e = q::create_physical_expr(*q::col(o.column_name), *schema);
    // The error points at the sort's lookup, not at the planner's shared
    // conversion.
    if (!e) return pv::Err(vexil_core::error_from_query_engine_error(std::move(e).error()));
    q::PhysicalSortExpr k;
    k.expr = std::move(e).value();
    k.options.descending = !o.ascending;
    k.options.nulls_first = o.nulls_first;
    keys.push_back(std::move(k));
  }
  return keys;
}

}  // namespace vexil::dataset::scanner
