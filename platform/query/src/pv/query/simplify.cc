/*
 * Simplifies an expression tree in repeated bottom-up passes, each offering every visited node to
 * rewrite, which returns a replacement or null. rewrite tries constant folding first, then AND/OR
 * algebra, NOT removal, moving a literal to the right, and last the column guarantees. One rule
 * can prepare the input of another in a later pass, which is why simplify loops until the tree
 * stops changing or the cycle limit is reached. Nodes are shared between trees, so the rules build
 * new nodes instead of changing old ones.
 */
#include "pv/query/simplify.h"

#include "pv/columnar/cast.h"
#include "pv/query/internal/transform.h"
#include "pv/query/physical_expr.h"

namespace pv::query {

namespace cl = pv::columnar;

namespace {

// Whether `e` is worth evaluating now: an operation whose operands are all
// literals. Rewrites run bottom-up, so a subtree without columns has been
// folded from its leaves; an operand that stayed unfolded failed to
// evaluate, and so would every expression above it (but a CASE that never
// takes that branch, which is left to run), so it is not tried again
// (trying would cost the subtree's size at every level).
bool foldable(const Expr& e) {
  if (e.kind == ExprKind::Literal || e.kind == ExprKind::Column) return false;
  for (const auto& a : e.args)
    if (a->kind != ExprKind::Literal) return false;
  return true;
}

// An empty result equals neither true nor false, so an operand that isn't a boolean literal
// matches none of the AND/OR rules in rewrite.
std::optional<bool> bool_literal(const ExprRef& e) {
  if (e->kind != ExprKind::Literal || e->value.type().id() != cl::TypeId::Boolean) return std::nullopt;
  return e->value.as_bool();
}

bool is_comparison(Operator op) {
  return op == Operator::Eq || op == Operator::NotEq || op == Operator::Lt || op == Operator::LtEq ||
         op == Operator::Gt || op == Operator::GtEq;
}

// The operator for NOT (a op b): NOT (a < b) is a >= b. A null operand makes both forms null, so
// the rewrite also holds on null rows.
Operator negate_cmp(Operator op) {
  switch (op) {
    case Operator::Eq:
      return Operator::NotEq;
    case Operator::NotEq:
      return Operator::Eq;
    case Operator::Lt:
      return Operator::GtEq;
    case Operator::GtEq:
      return Operator::Lt;
    case Operator::Gt:
      return Operator::LtEq;
    case Operator::LtEq:
      return Operator::Gt;
    default:
      return op;
  }
}

// The operator for exchanged operands, not for negation: 5 < a becomes a > 5, where negate_cmp
// would turn < into >=. Eq and NotEq are symmetric and come back as they are.
Operator swap_cmp(Operator op) {
  switch (op) {
    case Operator::Lt:
      return Operator::Gt;
    case Operator::Gt:
      return Operator::Lt;
    case Operator::LtEq:
      return Operator::GtEq;
    case Operator::GtEq:
      return Operator::LtEq;
    default:
      return op;
  }
}

// Evaluates a subtree without columns; nothing when that fails.
std::optional<ExprRef> fold(const ExprRef& e) {
  auto schema = cl::Schema::empty();
  auto p = create_physical_expr(*e, *schema);
  if (!p.has_value()) return std::nullopt;
  // The batch has no columns to take a length from, so the row count is set explicitly; the single
  // row yields the single value read below.
  cl::RecordBatchOptions one_row;
  one_row.row_count = 1;
  auto batch = cl::RecordBatch::try_new(schema, {}, one_row);
  if (!batch.has_value()) return std::nullopt;
  auto v = (*p)->evaluate(*batch);
  if (!v.has_value() || v->array->len() < 1) return std::nullopt;
  return lit(cl::ScalarValue::from_array(*v->array, 0));
}

ExprRef with_kind(const ExprRef& e, ExprKind kind) {
  auto c = std::make_shared<Expr>(*e);
  c->kind = kind;
  return c;
}

ExprRef negated_copy(const ExprRef& e) {
  auto c = std::make_shared<Expr>(*e);
  c->negated = !c->negated;
  return c;
}

// Returns what NOT inner equals without the NOT, or nothing when there is no such form here. NOT
// over AND or OR is left alone. The null, truth and distinctness tests can be swapped for their
// opposites because they give true or false even for null input.
std::optional<ExprRef> push_not(const ExprRef& inner) {
  switch (inner->kind) {
    case ExprKind::Not:
      return inner->args[0];
    case ExprKind::Binary:
      if (is_comparison(inner->op)) return binary(inner->args[0], negate_cmp(inner->op), inner->args[1]);
      if (inner->op == Operator::IsDistinctFrom)
        return binary(inner->args[0], Operator::IsNotDistinctFrom, inner->args[1]);
      if (inner->op == Operator::IsNotDistinctFrom)
        return binary(inner->args[0], Operator::IsDistinctFrom, inner->args[1]);
      return std::nullopt;
    case ExprKind::IsNull:
      return with_kind(inner, ExprKind::IsNotNull);
    case ExprKind::IsNotNull:
      return with_kind(inner, ExprKind::IsNull);
    case ExprKind::IsTrue:
      return with_kind(inner, ExprKind::IsNotTrue);
    case ExprKind::IsNotTrue:
      return with_kind(inner, ExprKind::IsTrue);
    case ExprKind::IsFalse:
      return with_kind(inner, ExprKind::IsNotFalse);
    case ExprKind::IsNotFalse:
      return with_kind(inner, ExprKind::IsFalse);
    case ExprKind::Like:
    case ExprKind::InList:
    case ExprKind::Between:
      return negated_copy(inner);
    default:
      return std::nullopt;
  }
}

// The literal in the type of `like`, when it converts exactly.
std::optional<cl::ScalarValue> as_type_of(const cl::ScalarValue& v, const cl::ScalarValue& like) {
  if (v.type() == like.type()) return v;
  auto there = cl::cast(*v.as_array(), like.type());
  if (!there.has_value()) return std::nullopt;
  // The round trip back to the literal's own type detects a lossy cast: 5.5 against integer bounds
  // can't come back as 5.5, so the comparison stays undecided instead of being judged against a
  // changed value.
  auto back = cl::cast(**there, v.type());
  if (!back.has_value() || !(cl::ScalarValue::from_array(**back, 0) == v)) return std::nullopt;
  return cl::ScalarValue::from_array(**there, 0);
}

// What a range guarantee says of "column op value" for the non-null rows.
std::optional<bool> decide(Operator op, const cl::ScalarValue& min, const cl::ScalarValue& max,
                           const cl::ScalarValue& v) {
  auto lo = min.partial_cmp(v), hi = max.partial_cmp(v);
  // Both bounds must be comparable with the value, or nothing is decided.
  if (!lo || !hi) return std::nullopt;
  using O = std::strong_ordering;
  bool below = *hi == O::less, above = *lo == O::greater;  // every value < v, every value > v
  // Both bounds equal to the value mean that each non-null row holds exactly it, the one case
  // where a range proves Eq.
  bool single = *lo == O::equal && *hi == O::equal;
  switch (op) {
    case Operator::Eq:
      if (below || above) return false;
      if (single) return true;
      return std::nullopt;
    case Operator::NotEq:
      if (below || above) return true;
      if (single) return false;
      return std::nullopt;
    // With bounds 3 and 7, column < 10 is true since 7 is below 10, column < 3 is false since not
    // even the minimum is below 3, and column < 5 stays open.
    case Operator::Lt:
      if (below) return true;
      if (*lo != O::less) return false;
      return std::nullopt;
    case Operator::LtEq:
      if (*hi != O::greater) return true;
      if (above) return false;
      return std::nullopt;
    case Operator::Gt:
      if (above) return true;
      if (*hi != O::greater) return false;
      return std::nullopt;
    case Operator::GtEq:
      if (*lo != O::less) return true;
      if (below) return false;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Expects the column on the left and the literal on the right. rewrite swaps the other order and
// returns before it gets here, so 5 < a is left for a later pass to decide as a > 5.
std::optional<ExprRef> apply_guarantee(const ExprRef& e, const SimplifyOptions& o) {
  if (o.guarantees.empty()) return std::nullopt;
  auto guarantee_of = [&](const ExprRef& x) -> const ColumnGuarantee* {
    if (x->kind != ExprKind::Column) return nullptr;
    auto it = o.guarantees.find(x->name);
    return it == o.guarantees.end() ? nullptr : &it->second;
  };
  using N = ColumnGuarantee::Nulls;
  if (e->kind == ExprKind::IsNull || e->kind == ExprKind::IsNotNull) {
    const auto* g = guarantee_of(e->args[0]);
    if (!g || g->nulls == N::Maybe) return std::nullopt;
    bool is_null = g->nulls == N::Always;
    return lit(cl::ScalarValue::boolean(e->kind == ExprKind::IsNull ? is_null : !is_null));
  }
  if (e->kind != ExprKind::Binary || !is_comparison(e->op)) return std::nullopt;
  const auto* g = guarantee_of(e->args[0]);
  if (!g || e->args[1]->kind != ExprKind::Literal) return std::nullopt;
  // Comes before the bounds are checked because an always-null column needs none: the comparison
  // is null on each row.
  if (g->nulls == N::Always) return lit(cl::ScalarValue::boolean(std::nullopt));
  if (!g->min || !g->max || e->args[1]->value.is_null()) return std::nullopt;
  auto v = as_type_of(e->args[1]->value, *g->min);
  if (!v) return std::nullopt;
  auto d = decide(e->op, *g->min, *g->max, *v);
  if (!d) return std::nullopt;
  if (g->nulls == N::Never) return lit(cl::ScalarValue::boolean(*d));
  auto null = lit(cl::ScalarValue::boolean(std::nullopt));
  // The column may be null, so a plain TRUE or FALSE would be wrong on null rows. For true, NULL
  // OR c IS NOT NULL gives true on a value and NULL OR false, which is null, on a null row. For
  // false, NULL AND c IS NULL gives false on a value and NULL AND true, again null, on a null row.
  return *d ? or_(null, unary(ExprKind::IsNotNull, e->args[0])) : and_(null, unary(ExprKind::IsNull, e->args[0]));
}

// One node's rewrite, its operands rewritten already; null keeps it.
ExprRef rewrite(const ExprRef& e, const SimplifyOptions& o) {
  // A failed fold falls through, so the rules below still get their turn at the node.
  if (foldable(*e))
    if (auto f = fold(e)) return *f;
  if (e->kind == ExprKind::Binary && (e->op == Operator::And || e->op == Operator::Or)) {
    bool is_and = e->op == Operator::And;
    const auto &l = e->args[0], &r = e->args[1];
    auto lb = bool_literal(l), rb = bool_literal(r);
    if (is_and) {
      // False wins whatever the other side is, null included, since NULL AND false is false; true
      // does the same for OR.
      if (lb == false || rb == false) return lit(cl::ScalarValue::boolean(false));
      if (lb == true) return r;
      if (rb == true) return l;
    } else {
      if (lb == true || rb == true) return lit(cl::ScalarValue::boolean(true));
      if (lb == false) return r;
      if (rb == false) return l;
    }
    if (same_expr(*l, *r)) return l;
  }
  if (e->kind == ExprKind::Not)
    if (auto p = push_not(e->args[0])) return *p;
  // The right side must not be a literal: two literals whose folding failed would otherwise change
  // places on each pass and never settle.
  if (e->kind == ExprKind::Binary && is_comparison(e->op) && e->args[0]->kind == ExprKind::Literal &&
      e->args[1]->kind != ExprKind::Literal)
    return binary(e->args[1], swap_cmp(e->op), e->args[0]);
  if (auto g = apply_guarantee(e, o)) return *g;
  return nullptr;
}

}  // namespace

QResult<ExprRef> simplify(const ExprRef& e, const SimplifyOptions& options) {
  if (!e) return pv::Err(QueryError::internal("nothing to simplify"));
  ExprRef cur = e;
  // At least one pass runs, even with max_cycles at zero or below. With a never null and between 6
  // and 9, 5 < a becomes a > 5 in the first pass and TRUE in the second. Reaching the limit is no
  // error; the tree is returned as far as it got.
  for (int cycle = 0; cycle < std::max(1, options.max_cycles); ++cycle) {
    auto each = [&](const ExprRef& x) { return rewrite(x, options); };
    ExprRef next = internal::rewrite_up(cur, each);
    if (!next) break;
    // A rewrite may build a new node equal to the old one, so equality of the trees, not of the
    // pointers, ends the loop.
    const bool same = same_expr(*next, *cur);
    cur = std::move(next);
    if (same) break;
  }
  return cur;
}

}  // namespace pv::query
