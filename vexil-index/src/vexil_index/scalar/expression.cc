#include "vexil_index/scalar/expression.h"

#include <type_traits>
#include <typeinfo>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "pv/runtime/buffered.h"
#include "pv/tracing/in_span.h"
#include "pv/tracing/tracing.h"
#include "vexil_index/scalar/co_try.h"
#include "vexil_query/logical_expr.h"

namespace vexil_index::scalar::expression {

namespace col = pv::columnar;
namespace q = pv::query;
namespace mask = vexil_core::utils::mask;
using q::ExprKind;
using q::Operator;

// ---------------------------------------------------------------------------
// Trees

namespace {

// The two children of an inner node, moved in: a braced list would copy
// each reference in and drop its own copy after.
void with_two(ScalarIndexExpr& n, ScalarIndexExprRef l, ScalarIndexExprRef r) {
  n.children.reserve(2);
  n.children.push_back(std::move(l));
  n.children.push_back(std::move(r));
}

}  // namespace

ScalarIndexExprRef ScalarIndexExpr::not_(ScalarIndexExprRef e) {
  auto n = std::make_shared<ScalarIndexExpr>();
  n->kind = Kind::Not;
  n->children.push_back(std::move(e));
  return n;
}

ScalarIndexExprRef ScalarIndexExpr::and_(ScalarIndexExprRef l, ScalarIndexExprRef r) {
  auto n = std::make_shared<ScalarIndexExpr>();
  n->kind = Kind::And;
  with_two(*n, std::move(l), std::move(r));
  return n;
}

ScalarIndexExprRef ScalarIndexExpr::or_(ScalarIndexExprRef l, ScalarIndexExprRef r) {
  auto n = std::make_shared<ScalarIndexExpr>();
  n->kind = Kind::Or;
  with_two(*n, std::move(l), std::move(r));
  return n;
}

ScalarIndexExprRef ScalarIndexExpr::leaf(std::string column, ScalarQueryRef query) {
  auto n = std::make_shared<ScalarIndexExpr>();
  n->kind = Kind::Query;
  n->column = std::move(column);
  n->query = std::move(query);
  return n;
}

std::string ScalarIndexExpr::to_string() const {
  switch (kind) {
    case Kind::Not:
      return "NOT(" + children[0]->to_string() + ")";
    case Kind::And:
      return "AND(" + children[0]->to_string() + "," + children[1]->to_string() + ")";
    case Kind::Or:
      return "OR(" + children[0]->to_string() + "," + children[1]->to_string() + ")";
    case Kind::Query:
      return query->format(column);
  }
  return "";
}

void ScalarIndexExpr::debug_fmt(pv::DebugWriter& w) const {
  auto child = [this](size_t i) {
    return [this, i](pv::DebugWriter& d) {
      if (i < children.size() && children[i])
        children[i]->debug_fmt(d);
      else
        d.write("None");
    };
  };
  switch (kind) {
    case Kind::Not:
      w.tuple("Not").item_with(child(0)).finish();
      return;
    case Kind::And:
      w.tuple("And").item_with(child(0)).item_with(child(1)).finish();
      return;
    case Kind::Or:
      w.tuple("Or").item_with(child(0)).item_with(child(1)).finish();
      return;
    case Kind::Query:
      w.tuple("Query")
          .item(column)
          .item_with([this](pv::DebugWriter& d) { d.write(query ? query->debug() : std::string("None")); })
          .finish();
      return;
  }
}

ScalarIndexExprRef copy_scalar_index_expr(const ScalarIndexExpr& expr) {
  auto n = std::make_shared<ScalarIndexExpr>();
  n->kind = expr.kind;
  n->column = expr.column;
  n->query = expr.query;
  n->children.reserve(expr.children.size());
  for (const auto& c : expr.children) n->children.push_back(c ? copy_scalar_index_expr(*c) : nullptr);
  return n;
}

// ---------------------------------------------------------------------------
// Parsers

namespace {

IndexedFilter sargable(const std::string& column, ScalarQueryRef q) {
  return IndexedFilter{ScalarIndexExpr::leaf(column, std::move(q)), nullptr, true};
}

}  // namespace

std::optional<IndexedFilter> SargableQueryParser::parse_between(const std::string& column, ScalarValue low,
                                                                ScalarValue high) const {
  return sargable(column, SargableQuery::range(Included{std::move(low)}, Included{std::move(high)}));
}

std::optional<IndexedFilter> SargableQueryParser::parse_in_list(const std::string& column,
                                                                std::vector<ScalarValue> values) const {
  return sargable(column, SargableQuery::is_in(std::move(values)));
}

std::optional<IndexedFilter> SargableQueryParser::parse_is_bool(const std::string& column, bool value) const {
  return sargable(column, SargableQuery::equals_value(ScalarValue::boolean(value)));
}

std::optional<IndexedFilter> SargableQueryParser::parse_is_null(const std::string& column) const {
  return sargable(column, SargableQuery::is_null());
}

std::optional<IndexedFilter> SargableQueryParser::parse_comparison(const std::string& column, ScalarValue value,
                                                                   Operator op) const {
  switch (op) {
    case Operator::Eq:
    case Operator::NotEq:
      return sargable(column, SargableQuery::equals_value(std::move(value)));
    case Operator::Lt:
      return sargable(column, SargableQuery::range(Unbounded{}, Excluded{std::move(value)}));
    case Operator::LtEq:
      return sargable(column, SargableQuery::range(Unbounded{}, Included{std::move(value)}));
    case Operator::Gt:
      return sargable(column, SargableQuery::range(Excluded{std::move(value)}, Unbounded{}));
    case Operator::GtEq:
      return sargable(column, SargableQuery::range(Included{std::move(value)}, Unbounded{}));
    default:
      return std::nullopt;
  }
}

std::optional<IndexedFilter> LabelListQueryParser::parse_function_call(const std::string& column, const DataType& type,
                                                                       const q::ScalarFunctionRef& function,
                                                                       const std::vector<ExprRef>& args) const {
  if (args.size() != 2 || args[1]->kind != ExprKind::Literal || !function) return std::nullopt;
  auto coerced = vexil_query::logical_expr::scalar_to_type(args[1]->value, type);
  if (!coerced || coerced->type().id() != col::TypeId::List || coerced->is_null()) return std::nullopt;
  const auto* list = dynamic_cast<const col::ListArray*>(coerced->as_array().get());
  if (!list || list->len() != 1) return std::nullopt;
  auto items = list->value(0);
  std::vector<ScalarValue> labels;
  labels.reserve(size_t(items->len()));
  // The list functions find a null label in no list, while the index would
  // answer it with the rows whose list holds a null element: such a filter
  // stays a refine filter.
  if (items->null_count() > 0) return std::nullopt;
  for (int64_t i = 0; i < items->len(); ++i) labels.push_back(ScalarValue::from_array(*items, i));
  // No label selects nothing to start from: the filter stays a refine filter.
  if (labels.empty()) return std::nullopt;
  const std::string name = function->name();
  ScalarQueryRef query;
  if (name == "array_has_all") {
    query = LabelListQuery::has_all(std::move(labels));
  } else if (name == "array_has_any") {
    query = LabelListQuery::has_any(std::move(labels));
  } else {
    return std::nullopt;
  }
  return IndexedFilter{ScalarIndexExpr::leaf(column, std::move(query)), nullptr, false};
}

IndexQueryParserRef parser_for_type(const DataType& type) {
  if (type.id() == col::TypeId::List || type.id() == col::TypeId::LargeList)
    return std::make_shared<const LabelListQueryParser>();
  return std::make_shared<const SargableQueryParser>();
}

// ---------------------------------------------------------------------------
// Matching

namespace {

struct Column {
  const std::string* name;
  const DataType* type;
  const IndexQueryParser* parser;
};

std::optional<Column> look_up(const ExprRef& e, const IndexedColumnInfo& info) {
  if (!e || e->kind != ExprKind::Column) return std::nullopt;
  const auto* entry = info.indexed_column(e->name);
  if (!entry) return std::nullopt;
  return Column{&e->name, &entry->first, entry->second.get()};
}

// A literal converted to the column's type. A null value never satisfies a
// comparison, so null literals are not matched either.
std::optional<ScalarValue> coerce(const ExprRef& e, const DataType& type) {
  if (!e || e->kind != ExprKind::Literal) return std::nullopt;
  if (e->value.type() == type) return e->value.is_null() ? std::nullopt : std::optional<ScalarValue>(e->value);
  auto v = vexil_query::logical_expr::scalar_to_type(e->value, type);
  if (!v || v->is_null()) return std::nullopt;
  return v;
}

// A negation is pushed down to the leaves (De Morgan) rather than kept as
// the complement of a compound query: a negated leaf leaves out the rows
// whose value is null, as SQL does, but the complement of AND/OR would
// select them. NOT(x = 5 AND y = 3) must not return a row with x null and
// y = 3 (the condition is null there, not false). For the same reason
// IS TRUE, IS FALSE and label-list leaves, whose complement would select
// null rows that no index query can take out, are left to the refine
// filter under a negation.
ScalarIndexExprRef push_not(const ScalarIndexExprRef& e) {
  switch (e->kind) {
    case ScalarIndexExpr::Kind::Not:
      return e->children[0];
    case ScalarIndexExpr::Kind::And:
      return ScalarIndexExpr::or_(push_not(e->children[0]), push_not(e->children[1]));
    case ScalarIndexExpr::Kind::Or:
      return ScalarIndexExpr::and_(push_not(e->children[0]), push_not(e->children[1]));
    case ScalarIndexExpr::Kind::Query:
      return ScalarIndexExpr::not_(e);
  }
  return e;
}

std::optional<IndexedFilter> negate(std::optional<IndexedFilter> f) {
  if (!f) return std::nullopt;
  if (f->index_query && !f->refine_filter) {
    if (!f->negatable) return std::nullopt;
    return IndexedFilter{push_not(f->index_query), nullptr, true};
  }
  if (f->refine_filter && !f->index_query) return IndexedFilter{nullptr, q::not_(f->refine_filter), true};
  return std::nullopt;
}

std::optional<IndexedFilter> index_between(const ExprRef& e, const ExprRef& low, const ExprRef& high, bool negated,
                                           const IndexedColumnInfo& info) {
  auto c = look_up(e, info);
  if (!c) return std::nullopt;
  auto lo = coerce(low, *c->type);
  if (!lo) return std::nullopt;
  auto hi = coerce(high, *c->type);
  if (!hi) return std::nullopt;
  auto r = c->parser->parse_between(*c->name, std::move(*lo), std::move(*hi));
  if (negated) return negate(std::move(r));
  return r;
}

std::optional<IndexedFilter> index_and(const ExprRef& left, const ExprRef& right, const IndexedColumnInfo& info) {
  if (left->kind == ExprKind::Binary && right->kind == ExprKind::Binary) {
    const auto& A = left->args[0];
    const auto& B = left->args[1];
    const auto& C = right->args[0];
    const auto& D = right->args[1];
    if (left->op == Operator::GtEq && right->op == Operator::LtEq) {
      if (q::same_expr(*A, *C)) return index_between(A, B, D, false, info);
      if (q::same_expr(*B, *D)) return index_between(B, C, A, false, info);
    } else if (left->op == Operator::LtEq && right->op == Operator::GtEq) {
      if (q::same_expr(*A, *C)) return index_between(A, D, B, false, info);
      if (q::same_expr(*B, *D)) return index_between(B, A, C, false, info);
    }
  }
  auto L = index_filter_node(left, info);
  auto R = index_filter_node(right, info);
  if (!L && !R) return std::nullopt;
  if (L && !R) {
    ExprRef refine = L->refine_filter ? q::and_(std::move(L->refine_filter), right) : right;
    return IndexedFilter{std::move(L->index_query), std::move(refine), L->negatable};
  }
  if (R && !L) {
    ExprRef refine = R->refine_filter ? q::and_(std::move(R->refine_filter), left) : left;
    return IndexedFilter{std::move(R->index_query), std::move(refine), R->negatable};
  }
  IndexedFilter out;
  if (L->index_query && R->index_query) {
    out.index_query = ScalarIndexExpr::and_(std::move(L->index_query), std::move(R->index_query));
  } else {
    out.index_query = std::move(L->index_query ? L->index_query : R->index_query);
  }
  if (L->refine_filter && R->refine_filter) {
    out.refine_filter = q::and_(std::move(L->refine_filter), std::move(R->refine_filter));
  } else {
    out.refine_filter = std::move(L->refine_filter ? L->refine_filter : R->refine_filter);
  }
  out.negatable = L->negatable && R->negatable;
  return out;
}

std::optional<IndexedFilter> index_or(const ExprRef& left, const ExprRef& right, const IndexedColumnInfo& info) {
  auto L = index_filter_node(left, info);
  if (!L || !L->index_query || L->refine_filter) return std::nullopt;
  auto R = index_filter_node(right, info);
  if (!R || !R->index_query || R->refine_filter) return std::nullopt;
  return IndexedFilter{ScalarIndexExpr::or_(std::move(L->index_query), std::move(R->index_query)), nullptr,
                       L->negatable && R->negatable};
}

}  // namespace

std::optional<IndexedFilter> index_filter_node(const ExprRef& expr, const IndexedColumnInfo& info) {
  if (!expr) return std::nullopt;
  switch (expr->kind) {
    case ExprKind::Column: {
      auto c = look_up(expr, info);
      if (!c || c->type->id() != col::TypeId::Boolean) return std::nullopt;
      return c->parser->parse_is_bool(*c->name, true);
    }
    case ExprKind::IsTrue:
    case ExprKind::IsFalse: {
      auto c = look_up(expr->args[0], info);
      if (!c || c->type->id() != col::TypeId::Boolean) return std::nullopt;
      auto r = c->parser->parse_is_bool(*c->name, expr->kind == ExprKind::IsTrue);
      // IS TRUE / IS FALSE are never null: their negation holds the null
      // rows, which a negated index leaf leaves out.
      if (r) r->negatable = false;
      return r;
    }
    case ExprKind::IsNull:
    case ExprKind::IsNotNull: {
      auto c = look_up(expr->args[0], info);
      if (!c) return std::nullopt;
      auto r = c->parser->parse_is_null(*c->name);
      if (expr->kind == ExprKind::IsNotNull) return negate(std::move(r));
      return r;
    }
    case ExprKind::Binary: {
      switch (expr->op) {
        case Operator::Eq:
        case Operator::Lt:
        case Operator::LtEq:
        case Operator::Gt:
        case Operator::GtEq:
        case Operator::NotEq: {
          auto c = look_up(expr->args[0], info);
          if (!c) return std::nullopt;
          auto v = coerce(expr->args[1], *c->type);
          if (!v) return std::nullopt;
          auto r = c->parser->parse_comparison(*c->name, std::move(*v), expr->op);
          if (expr->op == Operator::NotEq) return negate(std::move(r));
          return r;
        }
        case Operator::And:
          return index_and(expr->args[0], expr->args[1], info);
        case Operator::Or:
          return index_or(expr->args[0], expr->args[1], info);
        default:
          return std::nullopt;
      }
    }
    case ExprKind::Not:
      return negate(index_filter_node(expr->args[0], info));
    case ExprKind::Between:
      return index_between(expr->args[0], expr->args[1], expr->args[2], expr->negated, info);
    case ExprKind::InList: {
      auto c = look_up(expr->args[0], info);
      if (!c) return std::nullopt;
      // Items kept as one array of another type than the column's are
      // coerced as the literals they stand for.
      if (expr->list && expr->list->type() != *c->type)
        return index_filter_node(pv::query::in_list_of_literals(expr), info);
      std::vector<ScalarValue> values;
      values.reserve(expr->args.size() - 1 + (expr->list ? size_t(expr->list->len()) : 0));
      // A null item never makes an IN true, so it is left out; but where the
      // IN is not true it is null, not false, and no negation of it holds:
      // NOT IN, and a NOT above, are left to the refine filter.
      bool null_items = false;
      if (const auto& list = expr->list) {
        null_items = list->null_count() > 0;
        for (int64_t i = 0; i < list->len(); ++i)
          if (!list->is_null(i)) values.push_back(ScalarValue::from_array(*list, i));
      }
      for (size_t i = 1; i < expr->args.size(); ++i) {
        const auto& item = expr->args[i];
        if (item->kind != ExprKind::Literal) return std::nullopt;
        if (item->value.is_null()) {
          null_items = true;
          continue;
        }
        auto v = coerce(item, *c->type);
        if (!v) return std::nullopt;
        values.push_back(std::move(*v));
      }
      if (null_items && expr->negated) return std::nullopt;
      auto r = c->parser->parse_in_list(*c->name, std::move(values));
      if (r && null_items) r->negatable = false;
      if (expr->negated) return negate(std::move(r));
      return r;
    }
    case ExprKind::ScalarFunction: {
      if (expr->args.empty()) return std::nullopt;
      auto c = look_up(expr->args[0], info);
      if (!c) return std::nullopt;
      auto r = c->parser->parse_function_call(*c->name, *c->type, expr->function, expr->args);
      if (r) r->negatable = false;
      return r;
    }
    default:
      return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// Plans

Result<FilterPlan> build_filter_plan(const vexil_query::planner::Planner& planner, ExprRef filter,
                                     const IndexedColumnInfo& info, bool use_scalar_index) {
  auto simplified = PV_TRY(vexil_query::planner::optimize_expr(planner, std::move(filter)));
  if (use_scalar_index) return split_filter_plan(std::move(simplified), info);
  FilterPlan plan;
  plan.full_filter = simplified;
  plan.refine_filter = simplified;
  return plan;
}

FilterPlan split_filter_plan(ExprRef simplified, const IndexedColumnInfo& info) {
  FilterPlan plan;
  auto split = index_filter_node(simplified, info);
  if (!split) split = IndexedFilter{nullptr, simplified, true};
  plan.full_filter = std::move(simplified);
  plan.refine_filter = std::move(split->refine_filter);
  plan.index_query = std::move(split->index_query);
  return plan;
}

std::vector<std::string> filter_plan_refine_columns(const FilterPlan& plan) {
  if (!plan.refine_filter) return {};
  return vexil_query::planner::column_names_in_expr(plan.refine_filter);
}

void filter_plan_drop_index_query(FilterPlan& plan) {
  plan.index_query.reset();
  plan.refine_filter = plan.full_filter;
}

Result<ExprRef> scalar_index_expr_to_expr(const ScalarIndexExpr& expr) {
  switch (expr.kind) {
    case ScalarIndexExpr::Kind::Not:
      return q::not_(PV_TRY(scalar_index_expr_to_expr(*expr.children[0])));
    case ScalarIndexExpr::Kind::And: {
      auto l = PV_TRY(scalar_index_expr_to_expr(*expr.children[0]));
      auto r = PV_TRY(scalar_index_expr_to_expr(*expr.children[1]));
      return q::and_(std::move(l), std::move(r));
    }
    case ScalarIndexExpr::Kind::Or: {
      auto l = PV_TRY(scalar_index_expr_to_expr(*expr.children[0]));
      auto r = PV_TRY(scalar_index_expr_to_expr(*expr.children[1]));
      return q::or_(std::move(l), std::move(r));
    }
    case ScalarIndexExpr::Kind::Query: {
      // A full-text query as "column LIKE text" would match only the rows
      // equal to the query text (the rows that hold its terms among others
      // would be silently lost), so it is refused rather than turned into a
      // wrong filter.
      if (const auto* sq = query_cast<SargableQuery>(*expr.query);
          sq && std::holds_alternative<SargableQuery::FullTextSearch>(sq->variant()))
        return pv::Err(invalid_input("a full text search query cannot be applied as a filter expression"));
      return expr.query->to_expression(expr.column);
    }
  }
  return pv::Err(vexil_core::Error::internal("unknown scalar index expression"));
}

// ---------------------------------------------------------------------------
// Evaluation

// The complement of what `m` selects. Merely exchanging the allow and block
// lists is right only when exactly one of them is present: with both, the
// exchange would select the blocked rows that are not allowed (B \ A)
// instead of every row outside A \ B, and with neither it would keep every
// row instead of none. So a mask with both lists becomes the block list
// A \ B, and a mask with neither selects nothing.
RowIdMask row_id_mask_not(RowIdMask m) {
  if (m.allow_list && m.block_list) {
    mask::row_id_tree_map_difference_assign(*m.allow_list, *m.block_list);
    return RowIdMask{std::nullopt, std::move(m.allow_list)};
  }
  if (m.allow_list) return RowIdMask{std::nullopt, std::move(m.allow_list)};
  if (m.block_list) return RowIdMask{std::move(m.block_list), std::nullopt};
  return RowIdMask::allow_nothing();
}

namespace {

bool is_null_query(const ScalarQueryInterface& q) {
  const auto* sq = query_cast<SargableQuery>(q);
  return sq && std::holds_alternative<SargableQuery::IsNull>(sq->variant());
}

// A negated sargable leaf: the rows whose value is known not to match, that
// is every row but the matching and the null ones.
Task<Result<RowIdMask>> evaluate_negated_leaf(ScalarIndexExprRef leaf,
                                              std::shared_ptr<const ScalarIndexOpener> opener) {
  VX_CO_AWAIT_TRY(auto index, opener->open_index(leaf->column));
  VX_CO_AWAIT_TRY(auto rows, index->search(leaf->query));
  if (!is_null_query(*leaf->query)) {
    VX_CO_AWAIT_TRY(auto nulls, index->search(SargableQuery::is_null()));
    mask::row_id_tree_map_union_assign(rows, std::move(nulls));
  }
  co_return RowIdMask{std::nullopt, std::move(rows)};
}

// The range leaf of a sargable range query, or nothing. The query class is
// final: its exact type says it without a cast's walk.
const SargableQuery::Range* range_of(const ScalarIndexExpr& e) {
  static_assert(std::is_final_v<SargableQuery>);
  if (e.kind != ScalarIndexExpr::Kind::Query || !e.query || typeid(*e.query) != typeid(SargableQuery)) return nullptr;
  return std::get_if<SargableQuery::Range>(&static_cast<const SargableQuery&>(*e.query).variant());
}

// The tighter of two bounds at the same end: the larger lower bound
// (`lower`) or the smaller upper bound; at equal values the excluded one.
// Nothing when the values cannot be compared.
std::optional<Bound> tighter(const Bound& a, const Bound& b, bool lower) {
  const ScalarValue* av = bound_value(a);
  const ScalarValue* bv = bound_value(b);
  if (!av) return b;
  if (!bv) return a;
  if (av->is_null() || bv->is_null()) return std::nullopt;
  auto ord = av->partial_cmp(*bv);
  if (!ord) return std::nullopt;
  if (*ord == std::strong_ordering::equal) return std::holds_alternative<Excluded>(a) ? a : b;
  const bool a_less = *ord == std::strong_ordering::less;
  return a_less == lower ? b : a;
}

// Whether every bounded end of both ranges holds a value of one type.
bool one_type(const SargableQuery::Range& a, const SargableQuery::Range& b) {
  const ScalarValue* first = nullptr;
  for (const Bound* end : {&a.lower, &a.upper, &b.lower, &b.upper}) {
    const ScalarValue* v = bound_value(*end);
    if (!v) continue;
    if (!first) {
      first = v;
    } else if (!(v->type() == first->type())) {
      return false;
    }
  }
  return true;
}

// The parts of an AND: a filter joins a few.
using Parts = boost::container::small_vector<ScalarIndexExprRef, 4>;

// The conjuncts of an AND tree, left to right.
void conjuncts(const ScalarIndexExprRef& e, Parts& out) {
  if (e->kind == ScalarIndexExpr::Kind::And) {
    conjuncts(e->children[0], out);
    conjuncts(e->children[1], out);
    return;
  }
  out.push_back(e);
}

// The conjuncts with the range leaves of one column merged into one range,
// in place: `x >= a AND x < b` is one walk of the index over [a, b) instead
// of two walks over half the values each and an intersection of their rows.
void merge_ranges(Parts& parts) {
  // merged[k]: the range that parts[merged_at[k]] now searches, read in
  // that part's own query.
  boost::container::small_vector<const SargableQuery::Range*, 2> merged;
  boost::container::small_vector<size_t, 2> merged_at;
  size_t kept = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto* r = range_of(*parts[i]);
    bool done = false;
    if (r) {
      for (size_t k = 0; k < merged_at.size() && !done; ++k) {
        auto& prev = parts[merged_at[k]];
        if (prev->column != parts[i]->column || !one_type(*merged[k], *r)) continue;
        auto lo = tighter(merged[k]->lower, r->lower, true);
        auto hi = tighter(merged[k]->upper, r->upper, false);
        if (!lo || !hi) continue;
        auto query = SargableQuery::range(std::move(*lo), std::move(*hi));
        merged[k] = &std::get<SargableQuery::Range>(static_cast<const SargableQuery&>(*query).variant());
        prev = ScalarIndexExpr::leaf(prev->column, std::move(query));
        done = true;
      }
      if (!done) {
        merged_at.push_back(kept);
        merged.push_back(r);
      }
    }
    if (!done) {
      if (kept != i) parts[kept] = std::move(parts[i]);
      ++kept;
    }
  }
  parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(kept), parts.end());
}

// The parts of an AND, ranges on one column merged; none for another kind.
Parts and_parts(const ScalarIndexExprRef& expr) {
  Parts parts;
  if (expr->kind != ScalarIndexExpr::Kind::And) return parts;
  conjuncts(expr, parts);
  merge_ranges(parts);
  return parts;
}

}  // namespace

ScalarIndexExprRef single_index_query(const ScalarIndexExprRef& expr) {
  if (expr->kind == ScalarIndexExpr::Kind::Query) return expr;
  Parts parts = and_parts(expr);
  return parts.size() == 1 && parts[0]->kind == ScalarIndexExpr::Kind::Query ? parts[0] : nullptr;
}

namespace {

// The evaluation of one node in its "evaluate" span, made a child of the
// parent node's span (the top node's parent is the span current on the
// calling thread): the spans of sub-expressions nest in their parent's,
// whichever thread each part resumes on.
Task<Result<RowIdMask>> evaluate_node(ScalarIndexExprRef expr, std::shared_ptr<const ScalarIndexOpener> opener,
                                      pv::tracing::Span parent);

}  // namespace

Task<Result<RowIdMask>> evaluate_scalar_index_expr(ScalarIndexExprRef expr,
                                                   std::shared_ptr<const ScalarIndexOpener> opener) {
  return evaluate_node(std::move(expr), std::move(opener), pv::tracing::Span());
}

namespace {

// The span of one node, nested in its parent node's; none with debug
// tracing off.
pv::tracing::Span node_span(const pv::tracing::Span& above) {
  constexpr std::string_view kTarget = "vexil_index::scalar::expression";
  if (!pv::tracing::enabled(pv::tracing::Level::debug)) return pv::tracing::Span();
  return above.is_none() ? pv::tracing::Span::make(pv::tracing::Level::debug, kTarget, "evaluate")
                         : pv::tracing::Span::make_child_of(above, pv::tracing::Level::debug, kTarget, "evaluate");
}

Task<Result<RowIdMask>> evaluate_in_span(ScalarIndexExprRef expr, std::shared_ptr<const ScalarIndexOpener> opener,
                                         pv::tracing::Span span);

}  // namespace

pv::tracing::Span evaluation_span() { return node_span(pv::tracing::Span()); }

namespace {

// Each node is evaluated inside its span: the opening and the search of a
// leaf's index run under it.
Task<Result<RowIdMask>> evaluate_node(ScalarIndexExprRef expr, std::shared_ptr<const ScalarIndexOpener> opener,
                                      pv::tracing::Span parent) {
  pv::tracing::Span span = node_span(parent);
  return pv::tracing::in_span(span, evaluate_in_span(std::move(expr), std::move(opener), span));
}

Task<Result<RowIdMask>> evaluate_in_span(ScalarIndexExprRef expr, std::shared_ptr<const ScalarIndexOpener> opener,
                                         pv::tracing::Span span) {
  const bool traced = !span.is_none();
  // An AND is evaluated as its parts, ranges on one column merged; one that
  // comes down to one part is that part, evaluated in this frame. With
  // debug tracing on, every node is evaluated as itself in its own span,
  // the AND's two operands included.
  Parts parts;
  if (!traced) {
    parts = and_parts(expr);
    if (parts.size() == 1) expr = std::move(parts[0]);
  } else if (expr->kind == ScalarIndexExpr::Kind::And) {
    parts = {expr->children[0], expr->children[1]};
  }
  switch (expr->kind) {
    case ScalarIndexExpr::Kind::Query: {
      VX_CO_AWAIT_TRY(auto index, opener->open_index(expr->column));
      VX_CO_AWAIT_TRY(auto rows, index->search(expr->query));
      co_return RowIdMask{std::move(rows), std::nullopt};
    }
    case ScalarIndexExpr::Kind::Not: {
      const auto& inner = expr->children[0];
      if (inner->kind == ScalarIndexExpr::Kind::Query && query_cast<SargableQuery>(*inner->query)) {
        // The negated leaf is evaluated here, in a span of its own.
        co_return co_await pv::tracing::in_span(node_span(span), evaluate_negated_leaf(inner, std::move(opener)));
      }
      VX_CO_AWAIT_TRY(auto m, evaluate_node(inner, std::move(opener), span));
      co_return row_id_mask_not(std::move(m));
    }
    case ScalarIndexExpr::Kind::And: {
      std::vector<Task<Result<RowIdMask>>> tasks;
      tasks.reserve(parts.size());
      for (const auto& p : parts) tasks.push_back(evaluate_node(p, opener, span));
      const size_t n = tasks.size();
      pv::runtime::Buffered<Result<RowIdMask>> running(n, std::move(tasks));
      // Every part runs to its end, also after one has failed; the first
      // failure in the parts' order is the result.
      std::optional<RowIdMask> acc;
      std::optional<vexil_core::Error> failure;
      for (size_t k = 0; k < n; ++k) {
        auto next = co_await running.next();
        if (!next) co_return pv::Err(vexil_core::Error::internal("index expression evaluation lost an operand"));
        if (failure) continue;
        if (!next->has_value()) {
          failure = std::move(*next).error();
          acc.reset();
          continue;
        }
        acc = acc ? mask::row_id_mask_and(std::move(*acc), std::move(*next).value()) : std::move(*next).value();
      }
      if (failure) co_return pv::Err(std::move(*failure));
      co_return std::move(*acc);
    }
    case ScalarIndexExpr::Kind::Or: {
      std::vector<Task<Result<RowIdMask>>> both;
      both.push_back(evaluate_node(expr->children[0], opener, span));
      both.push_back(evaluate_node(expr->children[1], opener, span));
      pv::runtime::Buffered<Result<RowIdMask>> running(2, std::move(both));
      auto left = co_await running.next();
      auto right = co_await running.next();
      if (!left || !right)
        co_return pv::Err(vexil_core::Error::internal("index expression evaluation lost an operand"));
      if (!left->has_value()) co_return pv::Err(std::move(*left).error());
      if (!right->has_value()) co_return pv::Err(std::move(*right).error());
      co_return mask::row_id_mask_or(std::move(*left).value(), std::move(*right).value());
    }
  }
  co_return pv::Err(vexil_core::Error::internal("unknown scalar index expression"));
}

}  // namespace

Task<Result<std::optional<uint64_t>>> estimate_scalar_index_expr(ScalarIndexExprRef expr,
                                                                 std::shared_ptr<const ScalarIndexOpener> opener) {
  using Estimate = std::optional<uint64_t>;
  // As in the evaluation, an AND of one part is that part.
  Parts parts = and_parts(expr);
  if (parts.size() == 1) expr = std::move(parts[0]);
  switch (expr->kind) {
    case ScalarIndexExpr::Kind::Query: {
      VX_CO_AWAIT_TRY(auto index, opener->open_index(expr->column));
      co_return index->estimated_rows(*expr->query);
    }
    case ScalarIndexExpr::Kind::Not:
      co_return Estimate();
    case ScalarIndexExpr::Kind::And: {
      Estimate fewest;
      for (const auto& p : parts) {
        VX_CO_AWAIT_TRY(auto n, estimate_scalar_index_expr(p, opener));
        if (n && (!fewest || *n < *fewest)) fewest = n;
      }
      co_return fewest;
    }
    case ScalarIndexExpr::Kind::Or: {
      VX_CO_AWAIT_TRY(auto l, estimate_scalar_index_expr(expr->children[0], opener));
      if (!l) co_return Estimate();
      VX_CO_AWAIT_TRY(auto r, estimate_scalar_index_expr(expr->children[1], opener));
      if (!r) co_return Estimate();
      co_return Estimate(*l + *r);
    }
  }
  co_return Estimate();
}

}  // namespace vexil_index::scalar::expression
