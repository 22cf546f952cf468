// Logical plans: what a query computes, as a tree of relational steps over
// schemas whose fields may carry a qualifier (the table they come from).
// A logical plan is optimised, then planned into an execution plan (see
// physical_planner.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pv/query/expr.h"
#include "pv/query/plan.h"

namespace pv::query {

// ---------------------------------------------------------------------------
// Qualified schemas

struct DFField {
  std::optional<std::string> qualifier;
  columnar::FieldRef field;
  const std::string& name() const { return field->name(); }
  // "t.a", or "a" without a qualifier.
  std::string qualified_name() const;
};

class DFSchema {
 public:
  DFSchema() : arrow_(columnar::Schema::make({})) {}
  explicit DFSchema(std::vector<DFField> fields, columnar::Metadata metadata = {});
  // Every field of `schema` under `qualifier`.
  static DFSchema from_arrow(const columnar::Schema& schema, std::optional<std::string> qualifier = {});

  size_t num_fields() const noexcept { return fields_.size(); }
  const std::vector<DFField>& fields() const noexcept { return fields_; }
  const DFField& field(size_t i) const { return fields_.at(i); }
  // The same fields without qualifiers.
  const SchemaRef& as_arrow() const noexcept { return arrow_; }

  // The position of the column `name` under `qualifier`; without a qualifier
  // the name must be unique among all fields. Errors: "Schema error: No
  // field named x. Valid fields are t.a, t.b." and "Schema error: Ambiguous
  // reference to unqualified field x".
  QResult<size_t> index_of_column(const std::optional<std::string>& qualifier, std::string_view name) const;
  QResult<size_t> index_of_column_by_name(std::string_view name) const { return index_of_column(std::nullopt, name); }
  // The field of the unqualified column `name` (same errors).
  QResult<const DFField*> field_with_unqualified_name(std::string_view name) const;
  // The position of a column expression.
  QResult<size_t> index_of(const Expr& column) const;

 private:
  std::vector<DFField> fields_;
  SchemaRef arrow_;
};
using DFSchemaRef = std::shared_ptr<const DFSchema>;

// ---------------------------------------------------------------------------
// Table sources

class TableProvider {
 public:
  virtual ~TableProvider() = default;
  virtual SchemaRef schema() const = 0;
  // An execution plan reading the table, restricted to the columns at
  // `projection` (all when absent).
  virtual QResult<ExecutionPlanRef> scan(const SessionContext& session,
                                         const std::optional<std::vector<size_t>>& projection) const = 0;
};
using TableProviderRef = std::shared_ptr<const TableProvider>;

// Record batches held in memory, one list per partition.
class MemTable final : public TableProvider {
 public:
  // Every batch must have the schema's column types.
  static QResult<std::shared_ptr<const MemTable>> try_new(SchemaRef schema,
                                                          std::vector<std::vector<RecordBatch>> partitions);
  MemTable(SchemaRef schema, std::vector<std::vector<RecordBatch>> partitions)
      : schema_(std::move(schema)), partitions_(std::move(partitions)) {}
  SchemaRef schema() const override { return schema_; }
  QResult<ExecutionPlanRef> scan(const SessionContext& session,
                                 const std::optional<std::vector<size_t>>& projection) const override;

 private:
  SchemaRef schema_;
  std::vector<std::vector<RecordBatch>> partitions_;
};

// A stream that is already open: it can be scanned, and the plan executed,
// only once ("OneShotExec has already been executed" after that).
class StreamTable final : public TableProvider {
 public:
  explicit StreamTable(SendableRecordBatchStream stream);
  SchemaRef schema() const override { return schema_; }
  QResult<ExecutionPlanRef> scan(const SessionContext& session,
                                 const std::optional<std::vector<size_t>>& projection) const override;

 private:
  SchemaRef schema_;
  ExecutionPlanRef source_;
};

// ---------------------------------------------------------------------------
// Logical plan nodes

struct LogicalPlan;
using LogicalPlanRef = std::shared_ptr<const LogicalPlan>;

// An expression under the name of its output column.
struct NamedExpr {
  ExprRef expr;
  std::string name;
};

// An aggregate function call of a logical plan: "count(*)", "max(score)".
struct AggregateCall {
  AggregateFunctionRef fun;
  std::vector<ExprRef> args;  // none for count(*)
  std::optional<std::string> alias;
  // The output column name: the alias, else the call's text.
  std::string name() const;
  AggregateCall as(std::string name) const;
};
// Calls of the default registry's aggregates.
AggregateCall count_star();
AggregateCall count(ExprRef e);
AggregateCall max(ExprRef e);
AggregateCall min(ExprRef e);

struct SortExpr {
  ExprRef expr;
  bool asc = true;
  bool nulls_first = false;
  // "a ASC NULLS LAST".
  std::string to_string() const;
};

struct TableScan {
  std::string table_name;
  TableProviderRef source;
  std::optional<std::vector<size_t>> projection;
};
struct Filter {
  ExprRef predicate;
  LogicalPlanRef input;
};
struct Projection {
  std::vector<NamedExpr> exprs;
  LogicalPlanRef input;
};
struct Aggregate {
  std::vector<NamedExpr> group_expr;
  std::vector<AggregateCall> aggr_expr;
  LogicalPlanRef input;
};
struct Sort {
  std::vector<SortExpr> expr;
  LogicalPlanRef input;
  std::optional<size_t> fetch;
};
struct Limit {
  size_t skip = 0;
  std::optional<size_t> fetch;
  LogicalPlanRef input;
};

struct LogicalPlan {
  using Node = std::variant<TableScan, Filter, Projection, Aggregate, Sort, Limit>;
  Node node;
  DFSchemaRef schema;

  std::vector<LogicalPlanRef> inputs() const;
  // One line without inputs: "Filter: a > Int64(5)".
  std::string display_line() const;
  // One line per node, two spaces of indent per depth level, each line ended
  // by a newline.
  std::string display_indent() const;
};

// Checked constructors: expressions are resolved against the input schema
// (unknown and ambiguous columns, types that do not fit are errors) and the
// output schema is derived.
QResult<LogicalPlanRef> table_scan(std::string table_name, TableProviderRef source,
                                   std::optional<std::vector<size_t>> projection = {});
QResult<LogicalPlanRef> filter(LogicalPlanRef input, ExprRef predicate);
QResult<LogicalPlanRef> projection(LogicalPlanRef input, std::vector<NamedExpr> exprs);
QResult<LogicalPlanRef> aggregate(LogicalPlanRef input, std::vector<NamedExpr> group_expr,
                                  std::vector<AggregateCall> aggr_expr);
QResult<LogicalPlanRef> sort(LogicalPlanRef input, std::vector<SortExpr> expr, std::optional<size_t> fetch = {});
QResult<LogicalPlanRef> limit(LogicalPlanRef input, size_t skip, std::optional<size_t> fetch);

// The output name of an expression in a projection or group list: a column
// keeps its name, anything else is named by its text.
std::string output_name(const Expr& e);

// The type of `e` over rows of `schema` (resolving its columns), or the
// error that planning it gives.
QResult<columnar::DataType> expr_type(const ExprRef& e, const DFSchema& schema);

// The logical optimisation step: filter, projection, group and sort
// expressions are simplified; a filter that is always true is dropped; a
// limit over a sort gives the sort a fetch of skip + fetch rows.
QResult<LogicalPlanRef> optimize(const LogicalPlanRef& plan);

}  // namespace pv::query
