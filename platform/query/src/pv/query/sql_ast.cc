/*
 * Turns parsed SQL trees back into text, copies them, measures their height and frees them.
 * Expr::to_sql and the query helpers call each other, since an expression can hold a subquery and
 * a query holds expressions; clone and its helpers mirror that structure. Operands are found by
 * their position in args, so a null entry stands for an absent operand and must keep its place.
 * Rarely used fields sit in a separately allocated Detail, read through detail() and created
 * through detail_to_set(). Destruction and tree_height replace recursion over operands with
 * explicit lists of pending nodes.
 */
#include "pv/query/sql_ast.h"

#include <algorithm>

#include <fmt/format.h>

namespace pv::query::sql {

namespace {

// Doubles each delimiter inside the text so that it does not end the literal: it's in single
// quotes becomes 'it''s'.
std::string quote(std::string_view s, char q) {
  std::string out(1, q);
  for (char c : s) {
    out += c;
    if (c == q) out += c;
  }
  return out + q;
}

// Starts at from, which lets IN lists skip args[0], the tested value. A null entry gives empty
// text but keeps its comma.
std::string join(const ExprList& xs, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < xs.size(); ++i) {
    if (i > from) out += ", ";
    out += xs[i] ? xs[i]->to_sql() : "";
  }
  return out;
}

// The trailing space belongs to the word, so format strings can put {} straight before the next
// keyword without a double space when neg is false.
std::string not_(bool neg) { return neg ? "NOT " : ""; }

// Declared ahead because set_expr_sql and query_sql call each other for nested queries.
std::string query_sql(const Query& q);

std::string set_expr_sql(const SetExpr& s) {
  switch (s.kind) {
    case SetExpr::Kind::Select: {
      if (!s.select) return "SELECT";
      const Select& sel = *s.select;
      std::string out = sel.distinct ? "SELECT DISTINCT " : "SELECT ";
      for (size_t i = 0; i < sel.items.size(); ++i) {
        const SelectItem& it = sel.items[i];
        if (i) out += ", ";
        switch (it.kind) {
          case SelectItem::Kind::Unnamed:
            out += it.expr ? it.expr->to_sql() : "";
            break;
          case SelectItem::Kind::Aliased:
            out += (it.expr ? it.expr->to_sql() : "") + " AS " + it.alias.to_sql();
            break;
          case SelectItem::Kind::Wildcard:
            out += "*";
            break;
          case SelectItem::Kind::QualifiedWildcard:
            out += to_sql(it.qualifier) + ".*";
            break;
        }
      }
      for (size_t i = 0; i < sel.from.size(); ++i) {
        // The first table brings the keyword, so a SELECT without tables gets no FROM at all;
        // GROUP BY below works the same way.
        out += i ? ", " : " FROM ";
        out += to_sql(sel.from[i].name);
        if (sel.from[i].alias) out += " AS " + sel.from[i].alias->to_sql();
      }
      if (sel.where) out += " WHERE " + sel.where->to_sql();
      for (size_t i = 0; i < sel.group_by.size(); ++i)
        out += (i ? ", " : " GROUP BY ") + (sel.group_by[i] ? sel.group_by[i]->to_sql() : "");
      if (sel.having) out += " HAVING " + sel.having->to_sql();
      return out;
    }
    case SetExpr::Kind::Query:
      // Parentheses around a nested body come from this kind. A set operation adds none of its
      // own, so its operands print flat unless they are of this kind.
      return "(" + (s.query ? query_sql(*s.query) : std::string()) + ")";
    case SetExpr::Kind::SetOperation:
      return fmt::format("{} {} {}", s.left ? set_expr_sql(*s.left) : "", s.op, s.right ? set_expr_sql(*s.right) : "");
  }
  return "";
}

// SQL text of a query, as in messages that quote an expression holding it.
std::string query_sql(const Query& q) {
  std::string out = q.body ? set_expr_sql(*q.body) : "";
  for (size_t i = 0; i < q.order_by.size(); ++i) {
    const OrderBy& o = q.order_by[i];
    out += (i ? ", " : " ORDER BY ") + (o.expr ? o.expr->to_sql() : "");
    // An unset direction or null order prints nothing, which keeps a plain ORDER BY a distinct
    // from ORDER BY a ASC.
    if (o.asc) out += *o.asc ? " ASC" : " DESC";
    if (o.nulls_first) out += *o.nulls_first ? " NULLS FIRST" : " NULLS LAST";
  }
  if (q.limit) out += " LIMIT " + q.limit->to_sql();
  if (q.offset) out += " OFFSET " + q.offset->to_sql();
  return out;
}

// A node without a detail or a subquery gives empty text, so EXISTS then prints as EXISTS ().
std::string subquery_sql(const Expr& e) {
  const QueryPtr& q = e.detail().subquery;
  return q ? query_sql(*q) : std::string();
}

}  // namespace

namespace {

// A node none of whose operands has operands of its own: freeing it goes
// one level down and no further.
bool shallow(const Expr& e) {
  return std::none_of(e.args.begin(), e.args.end(), [](const ExprPtr& a) { return a && !a->args.empty(); });
}

}  // namespace

// For ((a + b) + c) + d, the left operand of the root is not shallow and moves to the list. When
// it is popped, its own operand a + b is shallow, so it stays in place and is freed along with it.
Expr::~Expr() {
  // Operands deeper than that wait on a list instead of being freed by
  // recursion, so that no tree can exhaust the stack; the usual small tree
  // is freed in place, without the list.
  auto defer = [](Expr& e, std::vector<ExprPtr>& pending) {
    for (auto& a : e.args)
      if (a && !shallow(*a)) pending.push_back(std::move(a));
  };
  // Allocates nothing on this path. It is also the one taken by every node popped below, because
  // defer has already moved out its deeper operands.
  if (std::all_of(args.begin(), args.end(), [](const ExprPtr& a) { return !a || shallow(*a); })) return;
  std::vector<ExprPtr> pending;
  defer(*this, pending);
  while (!pending.empty()) {
    // Moved out before the pop, so the node outlives its list slot. It is freed at the end of each
    // pass, after defer has taken what is too deep to free in place.
    ExprPtr e = std::move(pending.back());
    pending.pop_back();
    defer(*e, pending);
  }
}

// Callers can read fields without testing for a detail first. The shared empty one is static, so
// the reference stays valid, and const, so it cannot be filled by mistake.
const Expr::Detail& Expr::detail() const {
  static const Detail none;
  return detail_ ? *detail_ : none;
}

Expr::Detail& Expr::detail_to_set() {
  if (!detail_) detail_ = std::make_unique<Detail>();
  return *detail_;
}

// Walks args alone, so a subquery held in the detail adds no height. For a.b.c + 1 the operator is
// at height 1 and the identifier adds three levels, giving 4.
size_t tree_height(const Expr& root) {
  // A compound identifier a.b.c reads one level per part (each part past
  // the first is a field access of the one before).
  auto levels = [](const Expr& e) {
    // An identifier with no parts still counts as one level.
    return e.kind == ExprKind::CompoundIdentifier ? std::max<size_t>(1, e.parts.size()) : size_t(1);
  };
  // The pending nodes with the height above each: the first ones on this
  // frame (a filter's usual tree never leaves it), the rest on the heap.
  using Pending = std::pair<const Expr*, size_t>;
  constexpr size_t kLocal = 32;
  Pending local[kLocal];
  size_t in_local = 0;
  std::vector<Pending> spilled;
  auto push = [&](Pending p) {
    if (in_local < kLocal)
      local[in_local++] = p;
    else
      spilled.push_back(p);
  };
  size_t height = 0;
  push({&root, 0});
  while (in_local > 0 || !spilled.empty()) {
    Pending top;
    // The heap part is emptied first. It gets entries just when the local array is full, so the
    // two together act as one stack.
    if (!spilled.empty()) {
      top = spilled.back();
      spilled.pop_back();
    } else {
      top = local[--in_local];
    }
    const auto [e, above] = top;
    // h includes this node's own levels and is what its operands see as the height above them.
    const size_t h = above + levels(*e);
    height = std::max(height, h);
    for (const auto& a : e->args)
      if (a) push({a.get(), h});
  }
  return height;
}

std::string Ident::to_sql() const {
  // A zero quote means the name was written bare, and it is printed unchanged.
  if (!quote) return value;
  std::string out;
  out += char(quote);
  for (char c : value) {
    out += c;
    if (c == char(quote)) out += c;
  }
  // The closing delimiter is the opening one, except that [ closes with ].
  out += char(quote == U'[' ? U']' : quote);
  return out;
}

std::string to_sql(const std::vector<Ident>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '.';
    out += parts[i].to_sql();
  }
  return out;
}

// The order is name, inner types, arguments, suffix: TIMESTAMP with argument 3 and suffix WITH
// TIME ZONE gives TIMESTAMP(3) WITH TIME ZONE, and ARRAY with one inner INT gives ARRAY<INT>.
std::string DataType::to_sql() const {
  std::string out = name;
  if (!inner.empty()) {
    out += '<';
    for (size_t i = 0; i < inner.size(); ++i) out += (i ? ", " : "") + inner[i].to_sql();
    out += '>';
  }
  if (!args.empty()) out += fmt::format("({})", fmt::join(args, ", "));
  if (!suffix.empty()) out += " " + suffix;
  return out;
}

std::string Expr::to_sql() const {
  // A null operand gives empty text, while an index past the end throws from at() instead of
  // reading outside the list.
  auto a = [&](size_t i) { return args.at(i) ? args[i]->to_sql() : std::string(); };
  switch (kind) {
    case ExprKind::Identifier:
      return ident.to_sql();
    case ExprKind::CompoundIdentifier:
      // Qualified because the member to_sql hides the free function of the same name inside this
      // method.
      return sql::to_sql(parts);
    case ExprKind::Value:
      switch (value_kind) {
        case ValueKind::Number:
          return text;
        case ValueKind::SingleQuoted:
          return quote(text, '\'');
        case ValueKind::DoubleQuoted:
          return quote(text, '"');
        case ValueKind::HexString:
          return "X" + quote(text, '\'');
        case ValueKind::NationalString:
          return "N" + quote(text, '\'');
        case ValueKind::EscapedString:
          return "E" + quote(text, '\'');
        case ValueKind::DollarQuoted:
          return "$$" + text + "$$";
        case ValueKind::Boolean:
          return text;
        case ValueKind::Null:
          return "NULL";
        case ValueKind::Placeholder:
          return text;
      }
      return text;
    case ExprKind::UnaryOp:
      // NOT needs a space before its operand; other operators are joined to it directly, as in -a.
      return op == "NOT" ? "NOT " + a(0) : op + a(0);
    case ExprKind::BinaryOp:
      // No parentheses are added for precedence. Grouping comes from Nested nodes in the tree, so
      // code that builds trees must insert them where the text has to show it.
      return fmt::format("{} {} {}", a(0), op, a(1));
    case ExprKind::IsNull:
      return fmt::format("{} IS {}NULL", a(0), not_(negated));
    case ExprKind::IsTrue:
      return fmt::format("{} IS {}TRUE", a(0), not_(negated));
    case ExprKind::IsFalse:
      return fmt::format("{} IS {}FALSE", a(0), not_(negated));
    case ExprKind::IsUnknown:
      return fmt::format("{} IS {}UNKNOWN", a(0), not_(negated));
    case ExprKind::IsDistinctFrom:
      return fmt::format("{} IS {}DISTINCT FROM {}", a(0), not_(negated), a(1));
    case ExprKind::InList:
      return fmt::format("{} {}IN ({})", a(0), not_(negated), join(args, 1));
    case ExprKind::InSubquery:
      return fmt::format("{} {}IN ({})", a(0), not_(negated), subquery_sql(*this));
    case ExprKind::InUnnest:
      return fmt::format("{} {}IN UNNEST({})", a(0), not_(negated), a(1));
    case ExprKind::Between:
      return fmt::format("{} {}BETWEEN {} AND {}", a(0), not_(negated), a(1), a(2));
    case ExprKind::Like:
    case ExprKind::RLike: {
      std::string s = fmt::format("{} {}{} {}", a(0), not_(negated), op, a(1));
      // The reference is safe to hold here because detail() returns a reference to an object that
      // outlives the statement.
      if (const auto& escape = detail().escape) s += " ESCAPE " + quote(*escape, '\'');
      return s;
    }
    case ExprKind::AnyOp:
      return fmt::format("{} {} ANY({})", a(0), op, a(1));
    case ExprKind::AllOp:
      return fmt::format("{} {} ALL({})", a(0), op, a(1));
    case ExprKind::Cast:
      // The operator form puts the type after the operand. The call form below uses op as the
      // function name and inserts the format text as stored, without quoting it.
      if (op == "::") return fmt::format("{}::{}", a(0), detail().data_type.to_sql());
      return fmt::format("{}({} AS {}{})", op, a(0), detail().data_type.to_sql(),
                         detail().format ? " FORMAT " + *detail().format : "");
    case ExprKind::TypedString:
      return fmt::format("{} {}", detail().data_type.to_sql(), quote(text, '\''));
    case ExprKind::Function:
      return fmt::format("{}({}{})", sql::to_sql(parts), distinct ? "DISTINCT " : "", join(args));
    case ExprKind::Subscript:
      return fmt::format("{}[{}]", a(0), a(1));
    case ExprKind::Slice:
      // An absent bound is a null operand, so x[:2] has args x, null and 2.
      return fmt::format("{}[{}:{}]", a(0), a(1), a(2));
    case ExprKind::Array:
      return fmt::format("[{}]", join(args));
    case ExprKind::Nested:
      return fmt::format("({})", a(0));
    case ExprKind::Tuple:
      return fmt::format("({})", join(args));
    case ExprKind::Case: {
      std::string s = "CASE";
      size_t i = 0;
      if (has_operand) s += " " + a(i++);
      // end stops short of the ELSE value. With an operand, one pair and an ELSE there are four
      // args: i starts at 1, end is 3, the pair is args 1 and 2, and args[3] is the ELSE.
      size_t end = args.size() - (has_else ? 1 : 0);
      for (; i + 1 < end + 1; i += 2) s += fmt::format(" WHEN {} THEN {}", a(i), a(i + 1));
      if (has_else) s += " ELSE " + a(args.size() - 1);
      return s + " END";
    }
    case ExprKind::Exists:
      return fmt::format("{}EXISTS ({})", not_(negated), subquery_sql(*this));
    case ExprKind::Subquery:
      return "(" + subquery_sql(*this) + ")";
    case ExprKind::Interval:
      return fmt::format("INTERVAL {}{}", a(0), text.empty() ? "" : " " + text);
    case ExprKind::Extract:
      return fmt::format("EXTRACT({} FROM {})", text, a(0));
    case ExprKind::Position:
      return fmt::format("POSITION({} IN {})", a(0), a(1));
    case ExprKind::Substring:
      // text selects the form, as two operands alone are ambiguous: s and 3 print as SUBSTRING(s,
      // 3) for a comma, SUBSTRING(s FOR 3) for FOR, and SUBSTRING(s FROM 3) otherwise.
      if (text == ",") return fmt::format("SUBSTRING({})", join(args));
      if (text == "FOR") return fmt::format("SUBSTRING({} FOR {})", a(0), a(1));
      return fmt::format("SUBSTRING({}{}{})", a(0), args.size() > 1 ? " FROM " + a(1) : "",
                         args.size() > 2 ? " FOR " + a(2) : "");
    case ExprKind::Trim:
      // The operands print in reverse order: text BOTH with args s and 'x' gives TRIM(BOTH 'x'
      // FROM s).
      return fmt::format("TRIM({}{}{})", text.empty() ? "" : text + " ",
                         args.size() > 1 ? a(1) + " FROM " : std::string(), a(0));
    case ExprKind::AtTimeZone:
      return fmt::format("{} AT TIME ZONE {}", a(0), a(1));
    case ExprKind::Collate:
      return fmt::format("{} COLLATE {}", a(0), sql::to_sql(parts));
    case ExprKind::Overlay:
      return fmt::format("OVERLAY({} PLACING {} FROM {}{})", a(0), a(1), a(2), args.size() > 3 ? " FOR " + a(3) : "");
    case ExprKind::CompositeAccess:
      return fmt::format("{}.{}", a(0), ident.to_sql());
    case ExprKind::IntroducedString:
      return ident.to_sql() + quote(text, '\'');
    case ExprKind::Convert: {
      // A non-empty text selects the USING form, which ignores the data type; otherwise the type
      // goes between the first operand and the remaining ones.
      if (!text.empty()) return fmt::format("CONVERT({} USING {})", a(0), text);
      std::string out = fmt::format("CONVERT({}, {}", a(0), detail().data_type.to_sql());
      for (size_t i = 1; i < args.size(); ++i) out += ", " + a(i);
      return out + ")";
    }
    case ExprKind::CeilFloor:
      return fmt::format("{}({} TO {})", op, a(0), text);
    case ExprKind::Wildcard:
      return "*";
    case ExprKind::QualifiedWildcard:
      return sql::to_sql(parts) + ".*";
  }
  return {};
}

namespace {

ExprPtr clone_of(const ExprPtr& e) { return e ? e->clone() : nullptr; }

QueryPtr clone_query(const Query& q);

// Copies whichever parts are present without looking at kind. Fields are copied one by one, so a
// new field in these structs must be added here or clones will lose it.
std::unique_ptr<SetExpr> clone_set_expr(const SetExpr& s) {
  auto out = std::make_unique<SetExpr>();
  out->kind = s.kind;
  out->op = s.op;
  if (s.select) {
    out->select = std::make_unique<Select>();
    const Select& from = *s.select;
    Select& to = *out->select;
    to.distinct = from.distinct;
    for (const SelectItem& it : from.items)
      to.items.push_back(SelectItem{it.kind, clone_of(it.expr), it.alias, it.qualifier});
    // Table references hold names and no owned expressions, so plain assignment already copies
    // them deeply.
    to.from = from.from;
    to.where = clone_of(from.where);
    for (const ExprPtr& g : from.group_by) to.group_by.push_back(clone_of(g));
    to.having = clone_of(from.having);
  }
  if (s.query) out->query = clone_query(*s.query);
  if (s.left) out->left = clone_set_expr(*s.left);
  if (s.right) out->right = clone_set_expr(*s.right);
  return out;
}

QueryPtr clone_query(const Query& q) {
  auto out = std::make_unique<Query>();
  if (q.body) out->body = clone_set_expr(*q.body);
  for (const OrderBy& o : q.order_by) out->order_by.push_back(OrderBy{clone_of(o.expr), o.asc, o.nulls_first});
  out->limit = clone_of(q.limit);
  out->offset = clone_of(q.offset);
  return out;
}

}  // namespace

// The copy shares no nodes with the original. Expr is not copyable, so each field is listed here
// and a new one must be added by hand.
ExprPtr Expr::clone() const {
  auto e = std::make_unique<Expr>();
  e->kind = kind;
  e->ident = ident;
  e->parts = parts;
  e->value_kind = value_kind;
  e->text = text;
  e->op = op;
  e->negated = negated;
  e->distinct = distinct;
  e->has_operand = has_operand;
  e->has_else = has_else;
  // The detail is allocated just when the source has one. It is copied by field because the
  // subquery is uniquely owned and needs a deep copy.
  if (detail_) {
    Detail& d = e->detail_to_set();
    d.escape = detail_->escape;
    d.data_type = detail_->data_type;
    d.format = detail_->format;
    if (detail_->subquery) d.subquery = clone_query(*detail_->subquery);
  }
  // Null operands are kept as null, since dropping one would shift the positions of those after
  // it.
  for (auto& x : args) e->args.push_back(x ? x->clone() : nullptr);
  return e;
}

}  // namespace pv::query::sql
