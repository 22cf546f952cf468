// Between a scan's filter and the scalar indexes: the filter is split into
// an index query (a tree of index leaves that the indexes answer) and a
// refine filter that the scan still tests row by row; the index query is
// evaluated into a row-address mask.
//
// Negation follows SQL's three-valued logic: it is pushed down to the leaves
// (De Morgan), and a negated leaf selects the rows whose value is known not
// to match, so its column's null rows stay out. Negations that an index
// cannot answer that way (label-list leaves, IS TRUE / IS FALSE) stay in the
// refine filter, and so do comparisons with a null literal.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pv/base/debug.h"
#include "pv/query/expr.h"
#include "pv/tracing/tracing.h"
#include "vexil_index/scalar/query.h"
#include "vexil_query/planner.h"

namespace vexil_index::scalar::expression {

struct ScalarIndexExpr;
using ScalarIndexExprRef = std::shared_ptr<const ScalarIndexExpr>;

struct ScalarIndexExpr {
  enum class Kind { Not, And, Or, Query };
  Kind kind = Kind::Query;
  // Not: one; And / Or: two.
  std::vector<ScalarIndexExprRef> children;
  // Query leaves.
  std::string column;
  ScalarQueryRef query;

  static ScalarIndexExprRef not_(ScalarIndexExprRef e);
  static ScalarIndexExprRef and_(ScalarIndexExprRef l, ScalarIndexExprRef r);
  static ScalarIndexExprRef or_(ScalarIndexExprRef l, ScalarIndexExprRef r);
  static ScalarIndexExprRef leaf(std::string column, ScalarQueryRef query);

  // "NOT(..)", "AND(..,..)", "OR(..,..)", a leaf's query format.
  std::string to_string() const;
  // Not(child), And(left, right), Or(left, right), Query("column", <the
  // query's own debug form>).
  void debug_fmt(pv::DebugWriter& w) const;
};

// An independent tree of the same shape: inner nodes are new, children
// copied left before right; a leaf copies its column and shares its query
// object.
ScalarIndexExprRef copy_scalar_index_expr(const ScalarIndexExpr& expr);

struct IndexedFilter {
  ScalarIndexExprRef index_query;
  ExprRef refine_filter;
  // Whether the index query may be negated through the indexes.
  bool negatable = true;
};

struct FilterPlan {
  ExprRef refine_filter;
  ExprRef full_filter;
  ScalarIndexExprRef index_query;
};

class IndexQueryParser {
 public:
  virtual ~IndexQueryParser() = default;
  virtual std::string debug() const = 0;
  virtual std::optional<IndexedFilter> parse_between(const std::string& column, ScalarValue low,
                                                     ScalarValue high) const = 0;
  virtual std::optional<IndexedFilter> parse_in_list(const std::string& column,
                                                     std::vector<ScalarValue> values) const = 0;
  virtual std::optional<IndexedFilter> parse_is_bool(const std::string& column, bool value) const = 0;
  virtual std::optional<IndexedFilter> parse_is_null(const std::string& column) const = 0;
  virtual std::optional<IndexedFilter> parse_comparison(const std::string& column, ScalarValue value,
                                                        pv::query::Operator op) const = 0;
  virtual std::optional<IndexedFilter> parse_function_call(const std::string& column, const DataType& type,
                                                           const pv::query::ScalarFunctionRef& function,
                                                           const std::vector<ExprRef>& args) const = 0;
};
using IndexQueryParserRef = std::shared_ptr<const IndexQueryParser>;

class SargableQueryParser final : public IndexQueryParser {
 public:
  std::string debug() const override { return "SargableQueryParser"; }
  std::optional<IndexedFilter> parse_between(const std::string& column, ScalarValue low,
                                             ScalarValue high) const override;
  std::optional<IndexedFilter> parse_in_list(const std::string& column, std::vector<ScalarValue> values) const override;
  std::optional<IndexedFilter> parse_is_bool(const std::string& column, bool value) const override;
  std::optional<IndexedFilter> parse_is_null(const std::string& column) const override;
  std::optional<IndexedFilter> parse_comparison(const std::string& column, ScalarValue value,
                                                pv::query::Operator op) const override;
  std::optional<IndexedFilter> parse_function_call(const std::string&, const DataType&,
                                                   const pv::query::ScalarFunctionRef&,
                                                   const std::vector<ExprRef>&) const override {
    return std::nullopt;
  }
};

class LabelListQueryParser final : public IndexQueryParser {
 public:
  std::string debug() const override { return "LabelListQueryParser"; }
  std::optional<IndexedFilter> parse_between(const std::string&, ScalarValue, ScalarValue) const override {
    return std::nullopt;
  }
  std::optional<IndexedFilter> parse_in_list(const std::string&, std::vector<ScalarValue>) const override {
    return std::nullopt;
  }
  std::optional<IndexedFilter> parse_is_bool(const std::string&, bool) const override { return std::nullopt; }
  std::optional<IndexedFilter> parse_is_null(const std::string&) const override { return std::nullopt; }
  std::optional<IndexedFilter> parse_comparison(const std::string&, ScalarValue, pv::query::Operator) const override {
    return std::nullopt;
  }
  // array_has_all / array_has_any (column, list literal); an empty label
  // list, or one holding a null, is declined.
  std::optional<IndexedFilter> parse_function_call(const std::string& column, const DataType& type,
                                                   const pv::query::ScalarFunctionRef& function,
                                                   const std::vector<ExprRef>& args) const override;
};

class IndexedColumnInfo {
 public:
  virtual ~IndexedColumnInfo() = default;
  virtual const std::pair<DataType, IndexQueryParserRef>* indexed_column(const std::string& name) const = 0;
};

// Column name -> (type, parser).
class IndexedColumnMap final : public IndexedColumnInfo {
 public:
  void insert(std::string name, DataType type, IndexQueryParserRef parser) {
    map_.insert_or_assign(std::move(name), std::make_pair(std::move(type), std::move(parser)));
  }
  const std::pair<DataType, IndexQueryParserRef>* indexed_column(const std::string& name) const override {
    auto it = map_.find(name);
    return it == map_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, std::pair<DataType, IndexQueryParserRef>> map_;
};

// The parser an index over a column of this type gets: label lists for
// List and LargeList columns, sargable queries for everything else.
IndexQueryParserRef parser_for_type(const DataType& type);

std::optional<IndexedFilter> index_filter_node(const ExprRef& expr, const IndexedColumnInfo& info);

// Simplifies the filter and splits it when indexes may be used.
Result<FilterPlan> build_filter_plan(const vexil_query::planner::Planner& planner, ExprRef filter,
                                     const IndexedColumnInfo& info, bool use_scalar_index);
// The split of a filter simplified already (as `build_filter_plan` splits).
FilterPlan split_filter_plan(ExprRef simplified, const IndexedColumnInfo& info);
std::vector<std::string> filter_plan_refine_columns(const FilterPlan& plan);
void filter_plan_drop_index_query(FilterPlan& plan);

// The index query as a plain filter; full-text leaves have no such form
// (InvalidInput).
Result<ExprRef> scalar_index_expr_to_expr(const ScalarIndexExpr& expr);

class ScalarIndexOpener {
 public:
  virtual ~ScalarIndexOpener() = default;
  virtual Task<Result<ScalarIndexRef>> open_index(std::string column) const = 0;
  // The index of `column` when this opener holds it already, with no task;
  // null when it must be opened (then `open_index`).
  virtual ScalarIndexRef held_index(const std::string&) const { return nullptr; }
};

// The one index query the expression comes down to (ranges on one column
// under an AND merged into one), or null when it needs several.
ScalarIndexExprRef single_index_query(const ScalarIndexExprRef& expr);

// The span of an evaluation ("evaluate", debug level), under the span
// current on the calling thread, for a caller that searches the index of a
// single index query itself instead of evaluating it; none with debug
// tracing off.
pv::tracing::Span evaluation_span();

// The row-address mask of the index query.
Task<Result<RowIdMask>> evaluate_scalar_index_expr(ScalarIndexExprRef expr,
                                                   std::shared_ptr<const ScalarIndexOpener> opener);

// An estimate of the rows the expression selects, from the indexes' own
// estimates (an AND the fewest of its parts, its ranges on one column taken
// as one; an OR the sum of both sides); none when the indexes cannot tell,
// and for a negation.
Task<Result<std::optional<uint64_t>>> estimate_scalar_index_expr(ScalarIndexExprRef expr,
                                                                 std::shared_ptr<const ScalarIndexOpener> opener);

// The rows that `m` does not select.
RowIdMask row_id_mask_not(RowIdMask m);

}  // namespace vexil_index::scalar::expression
