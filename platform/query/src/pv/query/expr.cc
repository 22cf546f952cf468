/*
 * Builds, prints, walks and compares expression trees, and also holds the display text of query
 * errors. The factory functions each fill a fresh node and hand it out as a pointer to const, so a
 * tree is changed by building new nodes around shared children. What an entry of args means
 * depends on the node's kind, and the factories, to_string and same_node must agree on that
 * layout. The walks use explicit stacks of raw pointers, which stay valid because the caller's
 * root keeps the tree alive.
 */
#include "pv/query/expr.h"

#include <fmt/format.h>

#include "pv/columnar/array.h"
#include "pv/query/error.h"
#include "pv/query/internal/transform.h"

namespace pv::query {

std::string QueryError::display() const {
  switch (kind_) {
    case QueryErrorKind::Arrow:
      return "Arrow error: " + message_;
    case QueryErrorKind::Schema:
      return "Schema error: " + message_;
    case QueryErrorKind::Execution:
      return "Execution error: " + message_;
    case QueryErrorKind::Sql:
      return "SQL error: " + message_;
    case QueryErrorKind::Plan:
      return "Error during planning: " + message_;
    case QueryErrorKind::Configuration:
      return "Invalid or Unsupported Configuration: " + message_;
    case QueryErrorKind::NotImplemented:
      return "This feature is not implemented: " + message_;
    case QueryErrorKind::Internal:
      return "Internal error: " + message_;
    case QueryErrorKind::ResourcesExhausted:
      return "Resources exhausted: " + message_;
    case QueryErrorKind::External:
      return "External error: " + message_;
  }
  // Reached only by a kind outside the enumerators; the bare message is then better than nothing.
  return message_;
}

std::string_view operator_sql(Operator op) {
  switch (op) {
    case Operator::Eq:
      return "=";
    case Operator::NotEq:
      return "!=";
    case Operator::Lt:
      return "<";
    case Operator::LtEq:
      return "<=";
    case Operator::Gt:
      return ">";
    case Operator::GtEq:
      return ">=";
    case Operator::Plus:
      return "+";
    case Operator::Minus:
      return "-";
    case Operator::Multiply:
      return "*";
    case Operator::Divide:
      return "/";
    case Operator::Modulo:
      return "%";
    case Operator::And:
      return "AND";
    case Operator::Or:
      return "OR";
    case Operator::StringConcat:
      return "||";
    case Operator::IsDistinctFrom:
      return "IS DISTINCT FROM";
    case Operator::IsNotDistinctFrom:
      return "IS NOT DISTINCT FROM";
    case Operator::BitwiseAnd:
      return "&";
    case Operator::BitwiseOr:
      return "|";
    case Operator::BitwiseXor:
      return "^";
    case Operator::BitwiseShiftLeft:
      return "<<";
    case Operator::BitwiseShiftRight:
      return ">>";
  }
  return "?";
}

namespace {

// The operands moved into place: a braced list would copy each one (and
// count its reference up and down again).
template <class... Operands>
void set_operands(Expr& e, Operands&&... operands) {
  // One allocation of the exact size. The fold below pushes from left to right, so the first
  // operand becomes args[0].
  e.args.reserve(sizeof...(Operands));
  (e.args.push_back(std::forward<Operands>(operands)), ...);
}

// Type first, then value, as in Int64(5), so that equal numbers of different types read
// differently.
std::string literal_text(const columnar::ScalarValue& v) {
  return fmt::format("{}({})", v.type().to_string(), v.to_string());
}

}  // namespace

std::string Expr::to_string() const {
  // at() throws when a node has fewer arguments than its kind needs, instead of reading past the
  // vector.
  auto a = [&](size_t i) { return args.at(i)->to_string(); };
  std::string neg = negated ? "NOT " : "";
  switch (kind) {
    case ExprKind::Column:
      return qualifier ? *qualifier + "." + name : name;
    case ExprKind::Literal:
      return literal_text(value);
    case ExprKind::Binary:
      // No parentheses go around the operands: a product whose left side is a + b prints as "a + b
      // * c". Use same_expr, not this text, to decide whether two trees are equal.
      return fmt::format("{} {} {}", a(0), operator_sql(op), a(1));
    case ExprKind::Not:
      return "NOT " + a(0);
    case ExprKind::Negative:
      return "(- " + a(0) + ")";
    case ExprKind::IsNull:
      return a(0) + " IS NULL";
    case ExprKind::IsNotNull:
      return a(0) + " IS NOT NULL";
    case ExprKind::IsTrue:
      return a(0) + " IS TRUE";
    case ExprKind::IsFalse:
      return a(0) + " IS FALSE";
    case ExprKind::IsNotTrue:
      return a(0) + " IS NOT TRUE";
    case ExprKind::IsNotFalse:
      return a(0) + " IS NOT FALSE";
    case ExprKind::Like: {
      std::string s = fmt::format("{} {}{} {}", a(0), neg, case_insensitive ? "ILIKE" : "LIKE", a(1));
      if (escape) {
        std::string esc;
        // The escape character is a code point and is written out as UTF-8, by the number of bytes
        // it needs. U+00E9 takes the two-byte form: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
        char32_t c = *escape;
        if (c < 0x80) {
          esc += char(c);
        } else if (c < 0x800) {
          esc += char(0xC0 | (c >> 6));
          esc += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
          esc += char(0xE0 | (c >> 12));
          esc += char(0x80 | ((c >> 6) & 0x3F));
          esc += char(0x80 | (c & 0x3F));
        } else {
          esc += char(0xF0 | (c >> 18));
          esc += char(0x80 | ((c >> 12) & 0x3F));
          esc += char(0x80 | ((c >> 6) & 0x3F));
          esc += char(0x80 | (c & 0x3F));
        }
        s += " ESCAPE '" + esc + "'";
      }
      return s;
    }
    case ExprKind::Between:
      return fmt::format("{} {}BETWEEN {} AND {}", a(0), neg, a(1), a(2));
    case ExprKind::InList: {
      std::vector<std::string> items;
      // args[0] is the tested value, so the items start at 1. Items kept in `list` follow in the
      // same literal form, which makes both ways of storing a list display alike.
      for (size_t i = 1; i < args.size(); ++i) items.push_back(a(i));
      if (list)
        for (int64_t i = 0; i < list->len(); ++i) items.push_back(literal_text(columnar::ScalarValue::from_array(*list, i)));
      return fmt::format("{} {}IN ([{}])", a(0), neg, fmt::join(items, ", "));
    }
    case ExprKind::Cast:
      return fmt::format("CAST({} AS {})", a(0), type.to_string());
    case ExprKind::ScalarFunction: {
      std::vector<std::string> items;
      for (size_t i = 0; i < args.size(); ++i) items.push_back(a(i));
      return fmt::format("{}({})", function ? function->name() : "?", fmt::join(items, ", "));
    }
    case ExprKind::Case: {
      std::string s = "CASE";
      size_t i = 0;
      if (with_operand) s += " " + a(i++);
      // `end` is the index just past the WHEN / THEN pairs. With an operand, two branches and an
      // ELSE there are 6 arguments: i starts at 1, end is 5, the pairs are (1, 2) and (3, 4), and
      // argument 5 is the ELSE.
      const size_t end = args.size() - (with_else ? 1 : 0);
      for (; i + 1 < end + 1; i += 2) s += fmt::format(" WHEN {} THEN {}", a(i), a(i + 1));
      if (with_else) s += " ELSE " + a(args.size() - 1);
      return s + " END";
    }
  }
  return {};
}

ExprRef col(std::string name) {
  auto e = std::make_shared<Expr>();
  e->kind = ExprKind::Column;
  e->name = std::move(name);
  return e;
}
ExprRef lit(columnar::ScalarValue v) {
  auto e = std::make_shared<Expr>();
  e->kind = ExprKind::Literal;
  e->value = std::move(v);
  return e;
}
ExprRef binary(ExprRef l, Operator op, ExprRef r) {
  auto e = std::make_shared<Expr>();
  e->kind = ExprKind::Binary;
  e->op = op;
  set_operands(*e, std::move(l), std::move(r));
  return e;
}
ExprRef and_(ExprRef l, ExprRef r) { return binary(std::move(l), Operator::And, std::move(r)); }
ExprRef or_(ExprRef l, ExprRef r) { return binary(std::move(l), Operator::Or, std::move(r)); }
ExprRef not_(ExprRef e) { return unary(ExprKind::Not, std::move(e)); }
ExprRef negative(ExprRef e) { return unary(ExprKind::Negative, std::move(e)); }
// The kind is taken as given; the caller must pass one that reads args[0] alone.
ExprRef unary(ExprKind kind, ExprRef e) {
  auto x = std::make_shared<Expr>();
  x->kind = kind;
  set_operands(*x, std::move(e));
  return x;
}
ExprRef like(ExprRef e, ExprRef pattern, bool negated, std::optional<char32_t> escape, bool case_insensitive) {
  auto x = std::make_shared<Expr>();
  x->kind = ExprKind::Like;
  set_operands(*x, std::move(e), std::move(pattern));
  x->negated = negated;
  x->escape = escape;
  x->case_insensitive = case_insensitive;
  return x;
}
ExprRef between(ExprRef e, ExprRef low, ExprRef high, bool negated) {
  auto x = std::make_shared<Expr>();
  x->kind = ExprKind::Between;
  set_operands(*x, std::move(e), std::move(low), std::move(high));
  x->negated = negated;
  return x;
}
ExprRef in_list(ExprRef e, std::vector<ExprRef> list, bool negated) {
  auto x = std::make_shared<Expr>();
  x->kind = ExprKind::InList;
  x->args.reserve(list.size() + 1);
  x->args.push_back(std::move(e));
  for (auto& i : list) x->args.push_back(std::move(i));
  x->negated = negated;
  return x;
}
// Only the tested value goes into args. Code that reads items from args[1..] sees none here and
// has to look at `list`, or call in_list_of_literals first.
ExprRef in_values(ExprRef e, columnar::ArrayRef items, bool negated) {
  auto x = std::make_shared<Expr>();
  x->kind = ExprKind::InList;
  x->args.push_back(std::move(e));
  x->list = std::move(items);
  x->negated = negated;
  return x;
}
ExprRef in_list_of_literals(const ExprRef& e) {
  if (!e || e->kind != ExprKind::InList || !e->list) return e;
  // The copy carries the negation and shares the tested value; the original node stays untouched
  // and is still the source of the items read below.
  auto x = std::make_shared<Expr>(*e);
  x->list = nullptr;
  x->args.reserve(e->args.size() + size_t(e->list->len()));
  for (int64_t i = 0; i < e->list->len(); ++i) x->args.push_back(lit(columnar::ScalarValue::from_array(*e->list, i)));
  return x;
}
ExprRef cast(ExprRef e, columnar::DataType type) {
  auto x = std::make_shared<Expr>();
  x->kind = ExprKind::Cast;
  set_operands(*x, std::move(e));
  x->type = std::move(type);
  return x;
}
ExprRef call(ScalarFunctionRef f, std::vector<ExprRef> args) {
  auto x = std::make_shared<Expr>();
  x->kind = ExprKind::ScalarFunction;
  x->function = std::move(f);
  x->args = std::move(args);
  return x;
}
ExprRef case_(ExprRef operand, std::vector<std::pair<ExprRef, ExprRef>> branches, ExprRef otherwise) {
  auto x = std::make_shared<Expr>();
  x->kind = ExprKind::Case;
  // Both flags must be read before the moves below, which leave the pointers null.
  x->with_operand = operand != nullptr;
  x->with_else = otherwise != nullptr;
  x->args.reserve(branches.size() * 2 + 2);
  if (operand) x->args.push_back(std::move(operand));
  for (auto& [when, then] : branches) {
    x->args.push_back(std::move(when));
    x->args.push_back(std::move(then));
  }
  if (otherwise) x->args.push_back(std::move(otherwise));
  return x;
}
ExprRef get_field(ExprRef e, std::string name) {
  auto f = FunctionRegistry::defaults().get("get_field");
  // Should the lookup fail, the call is still built, with a null function that displays as "?".
  return call(f.has_value() ? *f : nullptr, {std::move(e), lit(columnar::ScalarValue::utf8(name))});
}
void visit(const ExprRef& e, const std::function<bool(const Expr&)>& f) {
  // An explicit stack keeps deep trees off the call stack.
  std::vector<const Expr*> stack{e.get()};
  while (!stack.empty()) {
    const Expr* x = stack.back();
    stack.pop_back();
    if (!x || !f(*x)) continue;
    // Children are pushed in reverse so that the leftmost is popped first: for args [a, b] the
    // whole subtree of a is visited before b.
    for (auto it = x->args.rbegin(); it != x->args.rend(); ++it) stack.push_back(it->get());
  }
}

ExprRef transform_up(const ExprRef& e, const std::function<ExprRef(const ExprRef&)>& f) {
  return internal::transform_up(e, f);
}

namespace {

// Compares two nodes without descending. It also demands equal argument counts, which lets
// same_expr pair the children by index. Fields that matter to one kind only are compared in the
// switch.
bool same_node(const Expr& a, const Expr& b) {
  if (a.kind != b.kind || a.args.size() != b.args.size() || a.name != b.name || a.qualifier != b.qualifier ||
      a.negated != b.negated || a.case_insensitive != b.case_insensitive || a.escape != b.escape)
    return false;
  switch (a.kind) {
    case ExprKind::Binary:
      return a.op == b.op;
    case ExprKind::Literal:
      // Values that compare equal but display apart (0.0 and -0.0) differ.
      return a.value == b.value && a.value.to_string() == b.value.to_string();
    case ExprKind::Cast:
      return a.type == b.type;
    case ExprKind::Case:
      return a.with_operand == b.with_operand && a.with_else == b.with_else;
    case ExprKind::ScalarFunction:
      // Two null functions count as equal, a null and a set one do not.
      return a.function == b.function || (a.function && b.function && a.function->name() == b.function->name());
    case ExprKind::InList:
      // A list kept as an array never equals one kept as arguments, even with the same items.
      // Types are compared before contents, so lists of different item types differ.
      if (!a.list || !b.list) return !a.list && !b.list;
      return a.list == b.list || (a.list->type() == b.list->type() && columnar::array_equal(*a.list, *b.list));
    default:
      return true;
  }
}

}  // namespace

bool same_expr(const Expr& a, const Expr& b) {
  // The tops first: trees told apart there need no stack.
  if (&a == &b) return true;
  if (!same_node(a, b)) return false;
  if (a.args.empty()) return true;
  // An explicit stack keeps deep trees off the call stack.
  std::vector<std::pair<const Expr*, const Expr*>> stack;
  stack.reserve(a.args.size());
  // The counts were found equal by same_node, so indexing b by a's positions stays in range; the
  // same holds for each pair popped below.
  for (size_t i = 0; i < a.args.size(); ++i) stack.emplace_back(a.args[i].get(), b.args[i].get());
  while (!stack.empty()) {
    auto [x, y] = stack.back();
    stack.pop_back();
    // A subtree shared by both trees needs no walk, which makes comparing a tree with its lightly
    // rewritten copy cheap. Two null children also end here as equal.
    if (x == y) continue;
    if (!x || !y || !same_node(*x, *y)) return false;
    for (size_t i = 0; i < x->args.size(); ++i) stack.emplace_back(x->args[i].get(), y->args[i].get());
  }
  return true;
}

ExprRef conjunction(const std::vector<ExprRef>& predicates) {
  ExprRef out;
  // [p, q, r] becomes (p AND q) AND r. A single predicate is returned as it is, with no AND node
  // around it.
  for (const auto& p : predicates) out = out ? and_(out, p) : p;
  return out;
}

}  // namespace pv::query
