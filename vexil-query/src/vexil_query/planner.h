// The expression planner: filter and expression texts into the query
// engine's logical expressions over one Arrow schema, then simplified,
// type-coerced, compiled or inspected.
//
// Text takes this road: wrapped and parsed with the engine's dialect
// (vexil_query::sql), converted by the rules here (a fixed subset of SQL;
// double-quoted text is a string, backtick-quoted text an exact column
// name, a.b.c a nested field access; function calls resolved through the
// planner's catalogue), then its literals take the types of the fields they
// are compared with (vexil_query::logical_expr).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "pv/columnar/types.h"
#include "pv/query/expr.h"
#include "pv/query/functions.h"
#include "pv/query/physical_expr.h"
#include "pv/query/sql_ast.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_core/error.h"

namespace vexil_query::planner {

using pv::columnar::DataType;
using pv::query::ExprRef;

// ---------------------------------------------------------------------------
// "_cast_list_f16": a List or FixedSizeList of Float32 or Float16 items as
// the same kind of list with Float16 items. Exactly one argument.

// The result type for an argument of type `arg`.
pv::query::QResult<DataType> cast_list_f16_return_type(const DataType& arg);
// Casts the one array argument; a scalar argument is refused.
pv::query::QResult<pv::query::ColumnarValue> cast_list_f16_invoke(std::span<const pv::query::ColumnarValue> args);

class CastListF16Udf final : public pv::query::ScalarFunction {
 public:
  std::string name() const override { return "_cast_list_f16"; }
  pv::query::QResult<DataType> return_type(std::span<const pv::query::ArgInfo> args) const override;
  pv::query::QResult<pv::query::ColumnarValue> invoke(std::span<const pv::query::ColumnarValue> args,
                                                      int64_t num_rows) const override;
};

// ---------------------------------------------------------------------------
// What the conversion of function calls may name. Tables, file types, table
// functions and recursive queries are refused with not-implemented errors;
// functions come from the registry, plus the engine's "_cast_list_f16".
class PlannerCatalog {
 public:
  explicit PlannerCatalog(pv::query::FunctionRegistry registry)
      : registry_(std::make_shared<const pv::query::FunctionRegistry>(std::move(registry))) {}
  // The catalogue of the default registry, shared rather than copied.
  static PlannerCatalog defaults();

  pv::query::QResult<void> get_table_source(std::string_view table) const;
  pv::query::QResult<void> get_file_type(std::string_view extension) const;
  pv::query::QResult<void> get_table_function_source(std::string_view name) const;
  pv::query::QResult<void> create_cte_work_table(std::string_view name) const;

  // Exact, case-sensitive lookups; nothing for an unknown name. A request
  // for "_cast_list_f16" gets a new instance of the engine's cast function.
  pv::query::ScalarFunctionRef get_function_meta(const std::string& name) const;
  pv::query::AggregateFunctionRef get_aggregate_meta(const std::string& name) const;
  // Variables are not supported: always nothing.
  std::optional<DataType> get_variable_type(const std::vector<std::string>& names) const;

  // The registry's names, in its order.
  std::vector<std::string> udf_names() const;
  std::vector<std::string> udaf_names() const;
  // No window functions are registered.
  std::vector<std::string> udwf_names() const { return {}; }

  const pv::query::FunctionRegistry& registry() const { return *registry_; }

 private:
  explicit PlannerCatalog(std::shared_ptr<const pv::query::FunctionRegistry> registry)
      : registry_(std::move(registry)) {}
  std::shared_ptr<const pv::query::FunctionRegistry> registry_;
};

// ---------------------------------------------------------------------------
class Planner {
 public:
  Planner(PlannerCatalog catalog, pv::columnar::SchemaRef schema,
          std::shared_ptr<const vexil_core::datatypes::Schema> fields = nullptr)
      : catalog_(std::move(catalog)), schema_(std::move(schema)), fields_(std::move(fields)) {}
  const PlannerCatalog& catalog() const { return catalog_; }
  const pv::columnar::SchemaRef& schema() const { return schema_; }
  // The same schema in the table's terms, when the caller holds it (else
  // it is made from `schema` where it is needed).
  const std::shared_ptr<const vexil_core::datatypes::Schema>& fields() const { return fields_; }

 private:
  PlannerCatalog catalog_;
  pv::columnar::SchemaRef schema_;
  std::shared_ptr<const vexil_core::datatypes::Schema> fields_;
};

// A planner over `schema` with the default functions; `fields`, when given,
// is `schema` in the table's terms.
Planner new_planner(pv::columnar::SchemaRef schema,
                    std::shared_ptr<const vexil_core::datatypes::Schema> fields = nullptr);

// A filter text (the body of a WHERE clause) as a logical expression;
// neither simplified nor type-coerced. A top-level "regexp_match" call
// becomes IS NOT NULL of the call.
vexil_core::Result<ExprRef> parse_filter(const Planner& planner, std::string_view filter);
// An expression text (one output column) as a logical expression.
vexil_core::Result<ExprRef> parse_expr(const Planner& planner, std::string_view expr);
// Simplifies (at most 3 passes, no guarantees) and coerces types against
// the planner's schema.
vexil_core::Result<ExprRef> optimize_expr(const Planner& planner, ExprRef expr);
// Compiles the expression exactly as given.
vexil_core::Result<pv::query::PhysicalExprRef> create_physical_expr(const Planner& planner, const ExprRef& expr);
// The column names an expression reads, nested field paths as a.b.c; each
// once, in no particular order.
std::vector<std::string> column_names_in_expr(const ExprRef& expr);

// ---------------------------------------------------------------------------
// Conversion of the parsed tree.

vexil_core::Result<ExprRef> convert_sql_expr(const Planner& planner, const pv::query::sql::Expr& expr);
// A function call: is_valid(x) is x IS NOT NULL; every other call, and an
// is_valid inside its arguments, is resolved through the catalogue.
vexil_core::Result<ExprRef> plan_function(const Planner& planner, pv::query::sql::ExprPtr call);

struct FieldAccess {
  ExprRef base;
  // A named access (struct field or map key) or an indexed one.
  std::variant<std::string, ExprRef> access;
};
vexil_core::Result<ExprRef> plan_field_access(const Planner& planner, FieldAccess request);

// Literals and types.
vexil_core::Result<ExprRef> parse_value(const pv::query::sql::Expr& value);
vexil_core::Result<ExprRef> parse_number(std::string_view text, bool negated);
vexil_core::Result<DataType> parse_type(const pv::query::sql::DataType& type);

}  // namespace vexil_query::planner
