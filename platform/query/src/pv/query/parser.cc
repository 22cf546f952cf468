/*
 * Turns SQL text or tokens into a syntax tree by recursive descent, with precedence climbing for
 * expressions. The entry points at the end fold doubled equals signs where needed and hand the
 * tokens to a Parser, which walks them with one position that only moves forward. A statement goes
 * down through query, set expression and select, whose clauses read their conditions through
 * parse_expr; subqueries lead back to parse_query. Two limits apply: nesting depth, taken and
 * given back by guards, and the height of a finished expression tree. Errors travel back as
 * results, without a partial tree.
 */
#include "pv/query/parser.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <boost/container/small_vector.hpp>

namespace pv::query::sql {

namespace {

using R = SqlResult<ExprPtr>;

ExprPtr make(ExprKind kind) {
  auto e = std::make_unique<Expr>();
  e->kind = kind;
  return e;
}

// Words that end a select item or table reference instead of naming an alias.
constexpr std::array<std::string_view, 28> kReservedForAlias = {
    "FROM",   "WHERE", "GROUP", "HAVING", "ORDER",   "LIMIT", "OFFSET", "UNION", "EXCEPT",  "INTERSECT",
    "SELECT", "JOIN",  "ON",    "INNER",  "LEFT",    "RIGHT", "FULL",   "CROSS", "NATURAL", "USING",
    "AND",    "OR",    "NOT",   "WINDOW", "QUALIFY", "FETCH", "FOR",    "WITH"};

// Serves a single parse: build it, call one of the two public methods once and drop it. Token
// texts are moved into the tree as they are read, so the same object cannot parse its tokens a
// second time.
class Parser {
 public:
  // `significant`: the tokens hold no whitespace already (the tokenizer
  // left it out), so there is none to take out.
  Parser(const Dialect& d, std::vector<Token> tokens, size_t limit, bool significant = false)
      : d_(d), tokens_(std::move(tokens)), remaining_depth_(limit) {
    // Whitespace goes before anything is read, so that lookahead such as peek(1) counts
    // significant tokens only.
    if (!significant) std::erase_if(tokens_, [](const Token& t) { return t.kind == TokenKind::Whitespace; });
    // The list must end in Eof, because peek and next clamp to the last token and the grammar
    // stops there. An added Eof takes the location of the last token, or 1, 1 for an empty list,
    // so that errors at the end still have a location.
    if (tokens_.empty() || tokens_.back().kind != TokenKind::Eof) {
      Token eof;
      eof.location = tokens_.empty() ? Location{1, 1} : tokens_.back().location;
      tokens_.push_back(std::move(eof));
    }
  }

  SqlResult<Statement> parse_statement() {
    // The statement takes the first level, its query the second, and each nested subexpression one
    // more. With a limit of 3, "SELECT a" parses while "SELECT (a)" gives the recursion error.
    if (at_depth_limit()) return depth_error();
    DepthGuard guard(remaining_depth_);
    Statement st;
    if (!peek().is_keyword("SELECT") && !peek().is_keyword("WITH") && !peek().is_op("("))
      return expected("an SQL statement", peek());
    st.query = PV_TRY(parse_query());
    PV_TRY(expect_statement_end());
    return st;
  }

  // The text after "WHERE" in "SELECT 1 FROM t WHERE ...": the condition,
  // then whatever may follow it in that statement (grouping, set
  // operations, ordering, limits), read as the statement reads it and left
  // aside. Nesting counts as inside that statement. Null when a set
  // operation follows: the condition then belongs to no plain select.
  R parse_where_clause() {
    // Two levels are taken by hand because parse_statement and parse_query are not called here.
    // Without them a condition could nest two levels deeper than it can inside a full statement.
    if (at_depth_limit()) return depth_error();
    DepthGuard statement(remaining_depth_);
    if (at_depth_limit()) return depth_error();
    DepthGuard query(remaining_depth_);
    Select select;
    select.where = PV_TRY(parse_expr());
    // A condition that ends the text, as a filter's usually does, has
    // nothing after it to read.
    if (peek().kind == TokenKind::Eof) return std::move(select.where);
    PV_TRY(parse_grouping(select));
    const bool plain = set_op_strength(peek()) == 0;
    // The set operation reader needs a left operand but does not look into it, so an empty node
    // fills the place. The operands to the right are parsed in full, and a syntax error there
    // still fails the call.
    if (!plain) PV_TRY(parse_set_ops(std::make_unique<SetExpr>(), 0));
    Query rest;
    PV_TRY(parse_query_rest(rest));
    PV_TRY(expect_statement_end());
    // Null is a result here and not an error; callers must test for it, as parse_filter does.
    if (!plain) return ExprPtr();
    return std::move(select.where);
  }

 private:
  // One statement and nothing else: text after it (a second statement
  // after ";", or words that cannot continue this one) would otherwise be
  // dropped unseen, so that a typo or an appended tail passed for valid.
  SqlResult<bool> expect_statement_end() {
    // Closing semicolons may repeat: "SELECT 1;;" passes, "SELECT 1; SELECT 2" fails at the second
    // SELECT.
    while (eat_op(";")) {
    }
    if (peek().kind != TokenKind::Eof) return expected("end of statement", peek());
    return true;
  }

  // Depth accounting: each nested statement, query and expression takes one
  // level; the guard gives it back. A level is taken only below the limit:
  //   if (at_depth_limit()) return depth_error();
  //   DepthGuard guard(remaining_depth_);
  struct DepthGuard {
    size_t& depth;
    // Must not run at depth 0: the unsigned counter would wrap to its largest value and the limit
    // would be gone.
    explicit DepthGuard(size_t& d) : depth(d) { --depth; }
    // A copy would give the same level back twice.
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    ~DepthGuard() { ++depth; }
  };
  bool at_depth_limit() const { return remaining_depth_ == 0; }
  static pv::Unexpected<SqlError> depth_error() {
    return pv::Err(SqlError(SqlError::Kind::RecursionLimit, "recursion limit exceeded"));
  }

  // Looking past the end gives the closing Eof again, so callers may ask for peek(1) or peek(2)
  // without checking how many tokens are left.
  const Token& peek(size_t n = 0) const { return tokens_[std::min(pos_ + n, tokens_.size() - 1)]; }
  // May step one past the Eof, after which peek still returns it. The reference stays valid while
  // the parser lives, since the list does not grow after construction.
  const Token& next() {
    const Token& t = tokens_[std::min(pos_, tokens_.size() - 1)];
    if (pos_ < tokens_.size()) ++pos_;
    return t;
  }
  // The next token's text, moved into the tree: the parser never reads a
  // token again once it has moved past it. The end's text stays.
  std::string take_text() {
    // The Eof can be read again and again, so its text is copied. Any other token is left with a
    // moved-from text: a reference taken earlier still points at it, but that text must not be
    // used any more.
    if (pos_ + 1 >= tokens_.size()) return next().text;
    return std::move(tokens_[pos_++].text);
  }
  Ident take_ident() {
    // Read first, since take_text moves on to the following token.
    const char32_t quote = peek().quote;
    return Ident{take_text(), quote};
  }
  // Moves on only after a match, so a failed try leaves the position unchanged for the next
  // alternative.
  bool eat_keyword(std::string_view kw) {
    if (!peek().is_keyword(kw)) return false;
    ++pos_;
    return true;
  }
  bool eat_op(std::string_view op) {
    if (!peek().is_op(op)) return false;
    ++pos_;
    return true;
  }
  SqlError error_at(std::string msg, const Token& t) const {
    return SqlError(SqlError::Kind::Parser, std::move(msg), t.location);
  }
  pv::Unexpected<SqlError> expected(std::string_view what, const Token& found) const {
    return pv::Err(error_at(fmt::format("Expected: {}, found: {}", what, found.to_sql()), found));
  }
  // A result without an error is true in each case; callers use it only to pass the error on.
  SqlResult<bool> expect_op(std::string_view op) {
    if (eat_op(op)) return true;
    return expected(fmt::format("{}", op), peek());
  }
  SqlResult<bool> expect_keyword(std::string_view kw) {
    if (eat_keyword(kw)) return true;
    return expected(kw, peek());
  }
  static bool is_reserved_for_alias(const Token& t) {
    // A quoted word may be an alias even when it spells a reserved one. Unquoted words outside the
    // list become aliases too: in "SELECT a b FROM t" the b does and FROM does not.
    if (t.kind != TokenKind::Word || t.quote) return false;
    for (auto kw : kReservedForAlias)
      if (t.is_keyword(kw)) return true;
    return false;
  }
  Ident ident_of(const Token& t) const { return Ident{t.text, t.quote}; }
  SqlResult<Ident> parse_identifier() {
    if (peek().kind != TokenKind::Word) return expected("identifier", peek());
    return take_ident();
  }
  SqlResult<std::vector<Ident>> parse_object_name() {
    std::vector<Ident> parts;
    parts.push_back(PV_TRY(parse_identifier()));
    // Both the dot and the word behind it must be there; a dot before anything else stays unread
    // for the caller.
    while (peek().is_op(".") && peek(1).kind == TokenKind::Word) {
      ++pos_;
      parts.push_back(take_ident());
    }
    return parts;
  }

  // ---- queries

  SqlResult<QueryPtr> parse_query() {
    // A query in parentheses comes through here again, so nested subqueries are bounded by the
    // same counter as expressions.
    if (at_depth_limit()) return depth_error();
    DepthGuard guard(remaining_depth_);
    if (peek().is_keyword("WITH")) return expected("SELECT", peek());
    auto q = std::make_unique<Query>();
    q->body = PV_TRY(parse_set_expr(0));
    PV_TRY(parse_query_rest(*q));
    return q;
  }

  // What follows a query's body: ORDER BY, LIMIT and OFFSET.
  SqlResult<bool> parse_query_rest(Query& q) {
    // Both words are tested before either is consumed, so a lone ORDER stays unread for the caller
    // to report.
    if (peek().is_keyword("ORDER") && peek(1).is_keyword("BY")) {
      pos_ += 2;
      do {
        OrderBy ob;
        ob.expr = PV_TRY(parse_expr());
        if (eat_keyword("ASC"))
          ob.asc = true;
        else if (eat_keyword("DESC"))
          ob.asc = false;
        if (peek().is_keyword("NULLS")) {
          ++pos_;
          if (eat_keyword("FIRST"))
            ob.nulls_first = true;
          else if (eat_keyword("LAST"))
            ob.nulls_first = false;
          else
            return expected("FIRST or LAST", peek());
        }
        q.order_by.push_back(std::move(ob));
      } while (eat_op(","));
    }
    // Two rounds accept LIMIT and OFFSET in either order. The tests for a value already stored
    // stop a repeat: in "LIMIT 1 LIMIT 2" the second LIMIT stays unread and the caller reports it.
    // LIMIT ALL stores nothing, the same as no limit.
    for (int i = 0; i < 2; ++i) {
      if (!q.limit && eat_keyword("LIMIT")) {
        if (!eat_keyword("ALL")) q.limit = PV_TRY(parse_expr());
      } else if (!q.offset && eat_keyword("OFFSET")) {
        q.offset = PV_TRY(parse_expr());
        // ROWS or ROW is optional and leaves no trace in the tree.
        if (!eat_keyword("ROWS")) eat_keyword("ROW");
      }
    }
    return true;
  }

  // INTERSECT binds tighter than UNION and EXCEPT, which are equal. 0 marks a token that is no set
  // operation, which parse_where_clause relies on as well.
  static int set_op_strength(const Token& t) {
    if (t.is_keyword("UNION") || t.is_keyword("EXCEPT")) return 10;
    if (t.is_keyword("INTERSECT")) return 20;
    return 0;
  }

  // The minimum is the strength of the operator to the left, or 0 at the start of a query. An
  // operand in parentheses is a whole query and may carry its own ORDER BY and LIMIT.
  SqlResult<std::unique_ptr<SetExpr>> parse_set_expr(int min_strength) {
    auto left = std::make_unique<SetExpr>();
    if (eat_op("(")) {
      left->kind = SetExpr::Kind::Query;
      left->query = PV_TRY(parse_query());
      PV_TRY(expect_op(")"));
    } else if (peek().is_keyword("SELECT")) {
      left->kind = SetExpr::Kind::Select;
      left->select = PV_TRY(parse_select());
    } else {
      return expected("SELECT, VALUES, or a subquery in the query body", peek());
    }
    return parse_set_ops(std::move(left), min_strength);
  }

  // Set operations binding tighter than `min_strength` after their left
  // operand.
  SqlResult<std::unique_ptr<SetExpr>> parse_set_ops(std::unique_ptr<SetExpr> left, int min_strength) {
    while (true) {
      int s = set_op_strength(peek());
      // Equal strength ends a right operand, which groups to the left: "a UNION b EXCEPT c" is (a
      // UNION b) EXCEPT c. In "a UNION b INTERSECT c" the right operand of UNION is read with 10,
      // INTERSECT has 20, and so b INTERSECT c is joined first.
      if (s == 0 || s <= min_strength) break;
      std::string op = next().text;
      // Stored in upper case with its quantifier: "union all" becomes UNION ALL. The cast is
      // needed because toupper is undefined for negative char values.
      for (auto& ch : op) ch = char(std::toupper(static_cast<unsigned char>(ch)));
      if (eat_keyword("ALL"))
        op += " ALL";
      else if (eat_keyword("DISTINCT"))
        op += " DISTINCT";
      auto node = std::make_unique<SetExpr>();
      node->kind = SetExpr::Kind::SetOperation;
      node->op = op;
      // The tree built so far becomes the left child, and the new node is what the next round
      // extends.
      node->left = std::move(left);
      node->right = PV_TRY(parse_set_expr(s));
      left = std::move(node);
    }
    return left;
  }

  SqlResult<std::unique_ptr<Select>> parse_select() {
    PV_TRY(expect_keyword("SELECT"));
    auto s = std::make_unique<Select>();
    if (eat_keyword("DISTINCT"))
      s->distinct = true;
    else
      eat_keyword("ALL");
    do {
      s->items.push_back(PV_TRY(parse_select_item()));
    } while (eat_op(","));
    // FROM is optional: "SELECT 1" has an empty table list.
    if (eat_keyword("FROM")) {
      do {
        TableRef tr;
        tr.name = PV_TRY(parse_object_name());
        // After AS a reserved word is accepted as well. Without AS it is not, or the WHERE in
        // "FROM t WHERE x" would become the alias of t.
        if (eat_keyword("AS"))
          tr.alias = PV_TRY(parse_identifier());
        else if (peek().kind == TokenKind::Word && !is_reserved_for_alias(peek()))
          tr.alias = ident_of(next());
        s->from.push_back(std::move(tr));
      } while (eat_op(","));
    }
    if (eat_keyword("WHERE")) s->where = PV_TRY(parse_expr());
    PV_TRY(parse_grouping(*s));
    return s;
  }

  // GROUP BY and HAVING of a select.
  SqlResult<bool> parse_grouping(Select& s) {
    if (peek().is_keyword("GROUP") && peek(1).is_keyword("BY")) {
      pos_ += 2;
      do {
        s.group_by.push_back(PV_TRY(parse_expr()));
      } while (eat_op(","));
    }
    // HAVING is read on its own and so is accepted without a GROUP BY.
    if (eat_keyword("HAVING")) s.having = PV_TRY(parse_expr());
    return true;
  }

  SqlResult<SelectItem> parse_select_item() {
    // An item with neither a star nor an alias keeps the kind a new SelectItem starts with;
    // parse_expression tests for it as Unnamed.
    SelectItem item;
    if (eat_op("*")) {
      item.kind = SelectItem::Kind::Wildcard;
      return item;
    }
    auto e = PV_TRY(parse_expr());
    // "t.*" comes back from the expression parser as a node of its own; its name parts become the
    // qualifier and the node is dropped.
    if (e->kind == ExprKind::QualifiedWildcard) {
      item.kind = SelectItem::Kind::QualifiedWildcard;
      item.qualifier = std::move(e->parts);
      return item;
    }
    if (e->kind == ExprKind::Wildcard) {
      item.kind = SelectItem::Kind::Wildcard;
      return item;
    }
    item.expr = std::move(e);
    if (eat_keyword("AS")) {
      item.kind = SelectItem::Kind::Aliased;
      item.alias = PV_TRY(parse_identifier());
    } else if (peek().kind == TokenKind::Word && !is_reserved_for_alias(peek())) {
      item.kind = SelectItem::Kind::Aliased;
      item.alias = ident_of(next());
    }
    return item;
  }

  // ---- expressions

  uint8_t pv(Precedence p) const { return d_.prec_value(p); }

  R parse_expr() {
    // Kept for the token count and for the error, which points at the first token of the
    // expression.
    const size_t start = pos_;
    auto e = PV_TRY(parse_subexpr(0));
    // Every node of the tree stands for a token of its own (its operator,
    // keyword, name, literal or opening bracket; a compound name for one
    // per part), so a tree is never higher than the tokens it was read
    // from: an expression of few tokens needs no walk to know its height.
    if (pos_ - start > kMaxExprHeight && tree_height(*e) > kMaxExprHeight)
      return pv::Err(error_at(fmt::format("Expression nested more than {} levels deep", kMaxExprHeight),
                              tokens_[std::min(start, tokens_.size() - 1)]));
    return e;
  }

  // Operands a, b, c, ... of one AND or OR become one tree: left-deep for a
  // few, balanced for long runs so that the tree stays shallow.
  static ExprPtr join_run(std::string_view op, std::span<ExprPtr> xs, size_t lo, size_t hi) {
    // Works on the half-open range from lo to hi, which must not be empty, and moves the operands
    // out of xs.
    if (hi - lo == 1) return std::move(xs[lo]);
    auto e = make(ExprKind::BinaryOp);
    e->op = std::string(op);
    e->args.reserve(2);
    // Up to 16 operands chain to the left: a, b, c give ((a op b) op c). With 17, mid is 8 and the
    // halves hold 8 and 9 operands, chains of 7 and 8 operators, so the tree is 9 operators high
    // where a single chain would have 16.
    if (hi - lo <= kLeftDeepRun) {
      e->args.push_back(join_run(op, xs, lo, hi - 1));
      e->args.push_back(std::move(xs[hi - 1]));
    } else {
      size_t mid = lo + (hi - lo) / 2;
      e->args.push_back(join_run(op, xs, lo, mid));
      e->args.push_back(join_run(op, xs, mid, hi));
    }
    return e;
  }
  // The longest run that keeps the left-deep shape. A chain of n operands stacks n - 1 operators,
  // so raising this makes trees higher and brings them nearer to the height limit.
  static constexpr size_t kLeftDeepRun = 16;

  R parse_subexpr(uint8_t precedence) {
    // Precedence climbing: one operand is read, then operators that bind tighter than the given
    // strength are folded into it. Callers pass 0 for a whole expression and an operator's
    // strength for its right operand.
    if (at_depth_limit()) return depth_error();
    DepthGuard guard(remaining_depth_);
    auto expr = PV_TRY(parse_prefix());
    // COLLATE is taken before any operator is looked at, so it belongs to the single operand in
    // front of it: in "a || b COLLATE c" it applies to b alone.
    if (peek().kind == TokenKind::Word && !peek().quote && peek().is_keyword("COLLATE")) {
      ++pos_;
      auto c = make(ExprKind::Collate);
      c->args.push_back(std::move(expr));
      c->parts = PV_TRY(parse_object_name());
      expr = std::move(c);
    }
    while (true) {
      uint8_t next_prec = next_precedence();
      // Stopping at equal strength groups to the left: in "a - b - c" the right operand of the
      // first minus is read with the strength of minus and ends before the second, which gives (a
      // - b) - c. A token of strength 0 ends even the outermost level.
      if (precedence >= next_prec) break;
      const Token& t = peek();
      // A chain of the same word is collected flat and made into a tree afterwards. Folding it
      // pair by pair would give a tree as high as the chain is long, and a filter with many
      // conditions could run into the height limit of parse_expr.
      if (t.kind == TokenKind::Word && !t.quote && (t.is_keyword("AND") || t.is_keyword("OR"))) {
        std::string op = t.is_keyword("AND") ? "AND" : "OR";
        // The usual run of a few operands is gathered on the stack.
        boost::container::small_vector<ExprPtr, 4> run;
        run.push_back(std::move(expr));
        // The first round is certain to match, as nothing was consumed since the test above, so a
        // run has at least two operands.
        while (peek().is_keyword(op) && next_precedence() == next_prec) {
          ++pos_;
          run.push_back(PV_TRY(parse_subexpr(next_prec)));
        }
        expr = join_run(op, std::span<ExprPtr>(run.data(), run.size()), 0, run.size());
        // Back to the loop for a different operator behind the run: where AND binds tighter than
        // OR, "a AND b OR c" first builds the AND and then makes it the first operand of an OR
        // run.
        continue;
      }
      expr = PV_TRY(parse_infix(std::move(expr), next_prec));
    }
    return expr;
  }

  // The precedence of an operator token's text; none for a text that is
  // no binary operator (a comma, a parenthesis).
  static std::optional<Precedence> op_precedence(std::string_view op) {
    using P = Precedence;
    // The longest operators listed below have four characters, such as !~~*. A longer one would
    // need this bound raised, or it would not be found.
    if (op.empty() || op.size() > 4) return std::nullopt;
    // Texts by their first character, each list's texts unique.
    using Ops = std::pair<std::string_view, P>;
    // The texts are a few bytes long: compared in place.
    auto among = [&](std::span<const Ops> ops) -> std::optional<P> {
      for (const auto& [text, prec] : ops) {
        // Whole texts are compared, so the order within a list does not matter: !~ is not taken
        // for !~~.
        if (text.size() != op.size()) continue;
        size_t i = 0;
        while (i < op.size() && text[i] == op[i]) ++i;
        if (i == op.size()) return prec;
      }
      return std::nullopt;
    };
    // Only the list under the operator's own first character is searched, so a new operator has to
    // go there. The result is a named rank, which the dialect turns into a number.
    switch (op[0]) {
      case ':': {
        static constexpr Ops ops[] = {{"::", P::DoubleColon}};
        return among(ops);
      }
      case '[': {
        static constexpr Ops ops[] = {{"[", P::DoubleColon}};
        return among(ops);
      }
      case '&': {
        static constexpr Ops ops[] = {{"&&", P::DoubleColon}, {"&", P::Ampersand}};
        return among(ops);
      }
      case '!': {
        // A lone ! has a rank so that it gets as far as parse_infix, which refuses it with an
        // error of its own.
        static constexpr Ops ops[] = {{"!", P::DoubleColon}, {"!=", P::Eq},  {"!~", P::Eq},
                                      {"!~*", P::Eq},        {"!~~", P::Eq}, {"!~~*", P::Eq}};
        return among(ops);
      }
      case '^': {
        static constexpr Ops ops[] = {{"^@", P::DoubleColon}, {"^", P::Caret}};
        return among(ops);
      }
      case '*': {
        static constexpr Ops ops[] = {{"*", P::MulDivModOp}};
        return among(ops);
      }
      case '/': {
        static constexpr Ops ops[] = {{"/", P::MulDivModOp}, {"//", P::MulDivModOp}};
        return among(ops);
      }
      case '%': {
        static constexpr Ops ops[] = {{"%", P::MulDivModOp}};
        return among(ops);
      }
      case '|': {
        static constexpr Ops ops[] = {{"||", P::MulDivModOp}, {"|", P::Pipe}};
        return among(ops);
      }
      case '+': {
        static constexpr Ops ops[] = {{"+", P::PlusMinus}};
        return among(ops);
      }
      case '-': {
        static constexpr Ops ops[] = {{"-", P::PlusMinus}, {"->", P::PgOther}, {"->>", P::PgOther}};
        return among(ops);
      }
      case '#': {
        static constexpr Ops ops[] = {{"#", P::Caret}, {"#>", P::PgOther}, {"#>>", P::PgOther}, {"#-", P::PgOther}};
        return among(ops);
      }
      case '<': {
        static constexpr Ops ops[] = {{"<", P::Eq},   {"<=", P::Eq},    {"<>", P::Eq},
                                      {"<=>", P::Eq}, {"<<", P::Caret}, {"<@", P::PgOther}};
        return among(ops);
      }
      case '>': {
        static constexpr Ops ops[] = {{">", P::Eq}, {">=", P::Eq}, {">>", P::Caret}};
        return among(ops);
      }
      case '=': {
        static constexpr Ops ops[] = {{"=", P::Eq}, {"==", P::Eq}};
        return among(ops);
      }
      case '~': {
        static constexpr Ops ops[] = {{"~", P::Eq}, {"~*", P::Eq}, {"~~", P::Eq}, {"~~*", P::Eq}};
        return among(ops);
      }
      case '@': {
        static constexpr Ops ops[] = {{"@>", P::PgOther}, {"@?", P::PgOther}, {"@@", P::PgOther}};
        return among(ops);
      }
      case '?': {
        static constexpr Ops ops[] = {{"?", P::PgOther}, {"?&", P::PgOther}, {"?|", P::PgOther}};
        return among(ops);
      }
      default:
        return std::nullopt;
    }
  }

  // The binding strength of the next token. Each level of the expression
  // being read asks it of the same token as it returns: it is worked out
  // once per position.
  uint8_t next_precedence() const {
    // The remembered value stays right because the position only moves forward and the tokens
    // ahead of it are not changed. Code that moved the position back or edited those tokens would
    // have to clear it.
    if (precedence_at_ != pos_) {
      precedence_ = precedence_of_next();
      precedence_at_ = pos_;
    }
    return precedence_;
  }

  uint8_t precedence_of_next() const {
    const Token& t = peek();
    if (t.kind == TokenKind::Op) {
      auto prec = op_precedence(t.text);
      // An operator token missing from the lists, such as a comma or a closing parenthesis, gets
      // the dialect's unknown strength.
      return prec ? pv(*prec) : d_.prec_unknown();
    }
    // Literals and the end of input are no operators, and a quoted word is a name even when it
    // spells one.
    if (t.kind != TokenKind::Word || t.quote) return d_.prec_unknown();
    // Words by their length first: most words (names) are no operator at
    // all and fail every comparison below at once.
    switch (t.text.size()) {
      case 2:
        if (t.is_keyword("AT")) {
          // AT is an operator only with TIME ZONE behind it; parse_infix relies on this and skips
          // the three words without testing them again.
          return peek(1).is_keyword("TIME") && peek(2).is_keyword("ZONE") ? pv(Precedence::AtTz) : d_.prec_unknown();
        }
        if (t.is_keyword("IN")) return pv(Precedence::Eq);
        if (t.is_keyword("IS")) return pv(Precedence::Is);
        if (t.is_keyword("OR")) return pv(Precedence::Or);
        return d_.prec_unknown();
      case 3:
        if (t.is_keyword("AND")) return pv(Precedence::And);
        if (t.is_keyword("DIV")) return pv(Precedence::MulDivModOp);
        if (t.is_keyword("XOR")) return pv(Precedence::Xor);
        // NOT behind an operand takes the strength of the word that follows, so "a NOT LIKE b"
        // binds just as "a LIKE b" does. Before any other word it has the unknown strength.
        if (t.is_keyword("NOT")) {
          const Token& n = peek(1);
          if (n.is_keyword("IN") || n.is_keyword("BETWEEN")) return pv(Precedence::Eq);
          if (n.is_keyword("LIKE") || n.is_keyword("ILIKE") || n.is_keyword("RLIKE") || n.is_keyword("REGEXP") ||
              n.is_keyword("SIMILAR"))
            return pv(Precedence::Like);
        }
        return d_.prec_unknown();
      // Longer words and the remaining lengths. A new word operator goes under its own length or
      // in here; put under another length it would not be found.
      default:
        if (t.is_keyword("BETWEEN") || t.is_keyword("OPERATOR")) return pv(Precedence::Eq);
        if (t.is_keyword("LIKE") || t.is_keyword("ILIKE") || t.is_keyword("RLIKE") || t.is_keyword("REGEXP") ||
            t.is_keyword("SIMILAR"))
          return pv(Precedence::Like);
        return d_.prec_unknown();
    }
  }

  static ExprPtr value(ValueKind k, std::string text) {
    auto e = make(ExprKind::Value);
    e->value_kind = k;
    e->text = std::move(text);
    return e;
  }
  static ExprPtr unary(std::string op, ExprPtr operand) {
    auto e = make(ExprKind::UnaryOp);
    e->op = std::move(op);
    e->args.push_back(std::move(operand));
    return e;
  }

  // Asked only about a word directly before a quoted string, so these words stay usable as column
  // names: DATE '2024-01-31' is a typed string, while in "date = 1" the word is a name.
  static bool is_type_keyword(const Token& t) {
    static constexpr std::string_view kTypes[] = {
        "DATE", "TIME",    "TIMESTAMP", "DATETIME", "BOOLEAN", "BOOL",  "TINYINT", "SMALLINT",
        "INT",  "INTEGER", "BIGINT",    "FLOAT",    "DOUBLE",  "REAL",  "STRING",  "VARCHAR",
        "CHAR", "TEXT",    "BINARY",    "DECIMAL",  "NUMERIC", "BYTEA", "JSON",    "UUID"};
    for (std::string_view kw : kTypes)
      if (t.is_keyword(kw)) return true;
    return false;
  }

  R parse_prefix() {
    // This reference is still held when the token's text is moved into the tree, so each branch
    // must finish its tests on t before it takes the text.
    const Token& t = peek();
    switch (t.kind) {
      case TokenKind::Eof:
        return expected("an expression", t);
      case TokenKind::Number:
        return value(ValueKind::Number, take_text());
      case TokenKind::SingleQuotedString:
        return value(ValueKind::SingleQuoted, take_text());
      case TokenKind::DoubleQuotedString:
        return value(ValueKind::DoubleQuoted, take_text());
      case TokenKind::HexString:
        return value(ValueKind::HexString, take_text());
      case TokenKind::NationalString:
        return value(ValueKind::NationalString, take_text());
      case TokenKind::EscapedString:
        return value(ValueKind::EscapedString, take_text());
      case TokenKind::DollarQuoted:
        return value(ValueKind::DollarQuoted, take_text());
      case TokenKind::Placeholder:
        return value(ValueKind::Placeholder, take_text());
      case TokenKind::Whitespace:
        ++pos_;
        return parse_prefix();
      case TokenKind::Op:
        return parse_prefix_op();
      case TokenKind::Word:
        break;
    }
    if (!t.quote) {
      // Words by their length first: a name, the usual operand, is no
      // keyword at all and most names fail every comparison at once.
      switch (t.text.size()) {
        case 3:
          if (t.is_keyword("NOT")) {
            ++pos_;
            // NOT EXISTS is folded into a single Exists node with the negated flag. The
            // parenthesis is tested because EXISTS without one is read as a name.
            if (peek().is_keyword("EXISTS") && peek(1).is_op("(")) {
              auto e = PV_TRY(parse_exists());
              e->negated = true;
              return e;
            }
            // Operators that bind tighter than UnaryNot become part of the operand; the others
            // apply to the finished NOT.
            return unary("NOT", PV_TRY(parse_subexpr(pv(Precedence::UnaryNot))));
          }
          break;
        case 4:
          if (t.is_keyword("TRUE")) {
            ++pos_;
            return value(ValueKind::Boolean, "true");
          }
          if (t.is_keyword("NULL")) {
            ++pos_;
            return value(ValueKind::Null, "NULL");
          }
          // CASE is a keyword wherever an operand may start. CAST, TRIM, CEIL and the other
          // function-like words are keywords only before a parenthesis and can otherwise be column
          // names.
          if (t.is_keyword("CASE")) return parse_case();
          if (t.is_keyword("CAST") && peek(1).is_op("(")) return parse_cast();
          if (t.is_keyword("TRIM") && peek(1).is_op("(")) return parse_trim();
          if (t.is_keyword("CEIL") && peek(1).is_op("(")) return parse_ceil_floor();
          break;
        case 5:
          if (t.is_keyword("FALSE")) {
            ++pos_;
            return value(ValueKind::Boolean, "false");
          }
          if (t.is_keyword("FLOOR") && peek(1).is_op("(")) return parse_ceil_floor();
          // The word only announces the bracket: once it is skipped, "ARRAY[1, 2]" takes the path
          // of "[1, 2]" and gives the same node.
          if (t.is_keyword("ARRAY") && peek(1).is_op("[")) {
            ++pos_;
            return parse_prefix_op();
          }
          break;
        case 6:
          if (t.is_keyword("EXISTS") && peek(1).is_op("(")) return parse_exists();
          break;
        case 7:
          if (t.is_keyword("EXTRACT") && peek(1).is_op("(")) return parse_extract();
          if (t.is_keyword("CONVERT") && peek(1).is_op("(")) return parse_convert();
          if (t.is_keyword("OVERLAY") && peek(1).is_op("(")) return parse_overlay();
          break;
        case 8:
          if (t.is_keyword("TRY_CAST") && peek(1).is_op("(")) return parse_cast();
          // An operator behind the word makes it a plain name, as in "interval > 5".
          if (t.is_keyword("INTERVAL") && peek(1).kind != TokenKind::Op) return parse_interval();
          if (t.is_keyword("POSITION") && peek(1).is_op("(")) return parse_position();
          break;
        case 9:
          if (t.is_keyword("SAFE_CAST") && peek(1).is_op("(")) return parse_cast();
          if (t.is_keyword("SUBSTRING") && peek(1).is_op("(")) return parse_substring();
          break;
        default:
          break;
      }
      // _charset'text': a string with a character-set introducer.
      if (peek(1).kind == TokenKind::SingleQuotedString && t.text.size() > 1 && t.text[0] == '_') {
        auto e = make(ExprKind::IntroducedString);
        e->ident = take_ident();
        e->text = take_text();
        return e;
      }
      if (peek(1).kind == TokenKind::SingleQuotedString && is_type_keyword(t)) {
        auto e = make(ExprKind::TypedString);
        e->detail_to_set().data_type = PV_TRY(parse_data_type());
        e->text = next().text;
        return e;
      }
    }
    // Identifiers, compound identifiers, function calls and qualified wildcards.
    // A lone name, the usual operand, needs no list of parts.
    Ident first = take_ident();
    if (!peek().is_op(".") && !peek().is_op("(")) {
      auto e = make(ExprKind::Identifier);
      e->ident = std::move(first);
      return e;
    }
    std::vector<Ident> parts;
    parts.push_back(std::move(first));
    // Gathers the parts of "a.b.c". A star ends the name at once: "a.b.*" gives a qualified
    // wildcard with the parts a and b.
    while (peek().is_op(".")) {
      if (peek(1).kind == TokenKind::Word) {
        ++pos_;
        parts.push_back(take_ident());
      } else if (peek(1).is_op("*")) {
        pos_ += 2;
        auto e = make(ExprKind::QualifiedWildcard);
        e->parts = std::move(parts);
        return e;
      } else {
        // Steps past the dot so that the error shows the token found where a name was due.
        ++pos_;
        return expected("an identifier or a '*' after '.'", peek());
      }
    }
    // The whole dotted name goes along, so "s.f(x)" is a call whose name has two parts.
    if (peek().is_op("(")) return parse_function(std::move(parts));
    if (parts.size() == 1) {
      auto e = make(ExprKind::Identifier);
      e->ident = std::move(parts[0]);
      return e;
    }
    auto e = make(ExprKind::CompoundIdentifier);
    e->parts = std::move(parts);
    return e;
  }

  R parse_prefix_op() {
    const Token& t = peek();
    if (t.text == "-" || t.text == "+") {
      std::string op = next().text;
      // The sign's operand is read with the strength of multiplication and so ends before one: "-a
      // * b" is (-a) * b.
      return unary(op, PV_TRY(parse_subexpr(pv(Precedence::MulDivModOp))));
    }
    if (t.text == "~") {
      ++pos_;
      // Read with the strength of plus, which ends the operand before one: "~a + b" is (~a) + b.
      return unary("~", PV_TRY(parse_subexpr(pv(Precedence::PlusMinus))));
    }
    if (t.text == "*") {
      ++pos_;
      // Lets a star stand as an argument, as in "count(*)".
      return make(ExprKind::Wildcard);
    }
    if (t.text == "?") {
      ++pos_;
      return value(ValueKind::Placeholder, "?");
    }
    if (t.text == "[") {
      ++pos_;
      auto e = make(ExprKind::Array);
      // "[]" is accepted and gives an Array node without arguments.
      if (!eat_op("]")) {
        do {
          e->args.push_back(PV_TRY(parse_expr()));
        } while (eat_op(","));
        PV_TRY(expect_op("]"));
      }
      return e;
    }
    if (t.text == "(") {
      ++pos_;
      // Only a query directly behind the parenthesis makes a subquery. Otherwise the comma
      // decides: "(a)" is Nested and "(a, b)" a Tuple.
      if (peek().is_keyword("SELECT") || peek().is_keyword("WITH")) {
        auto e = make(ExprKind::Subquery);
        e->detail_to_set().subquery = PV_TRY(parse_query());
        PV_TRY(expect_op(")"));
        return e;
      }
      auto first = PV_TRY(parse_expr());
      if (eat_op(")")) {
        auto e = make(ExprKind::Nested);
        e->args.push_back(std::move(first));
        // (expr).field ...: a field of what the parentheses give.
        while (peek().is_op(".") && peek(1).kind == TokenKind::Word) {
          ++pos_;
          // Each round wraps the node before it, so "(a).b.c" has the access to c outermost, over
          // b, over the Nested node.
          auto access = make(ExprKind::CompositeAccess);
          access->args.push_back(std::move(e));
          access->ident = take_ident();
          e = std::move(access);
        }
        return e;
      }
      auto e = make(ExprKind::Tuple);
      e->args.push_back(std::move(first));
      while (eat_op(",")) e->args.push_back(PV_TRY(parse_expr()));
      PV_TRY(expect_op(")"));
      return e;
    }
    return expected("an expression", t);
  }

  R parse_function(std::vector<Ident> name) {
    PV_TRY(expect_op("("));
    auto e = make(ExprKind::Function);
    e->parts = std::move(name);
    // An empty list is settled first: "f()" has no arguments, whereas DISTINCT or ALL must be
    // followed by at least one.
    if (eat_op(")")) return e;
    if (eat_keyword("DISTINCT"))
      e->distinct = true;
    else
      eat_keyword("ALL");
    do {
      if (peek().is_op(")")) return expected("an expression", peek());  // no trailing comma
      e->args.push_back(PV_TRY(parse_expr()));
    } while (eat_op(","));
    PV_TRY(expect_op(")"));
    return e;
  }

  R parse_exists() {
    // The caller has checked EXISTS and its parenthesis. For NOT EXISTS it has also consumed the
    // NOT, and it sets the negated flag on the node returned.
    ++pos_;  // EXISTS
    PV_TRY(expect_op("("));
    auto e = make(ExprKind::Exists);
    e->detail_to_set().subquery = PV_TRY(parse_query());
    PV_TRY(expect_op(")"));
    return e;
  }

  R parse_case() {
    ++pos_;  // CASE
    // The arguments lie flat in reading order: the operand if present, the WHEN and THEN pairs,
    // the ELSE value if present. "CASE x WHEN 1 THEN 2 ELSE 3 END" gives x, 1, 2, 3 with both
    // flags set. The flags are what tells the first and last argument from the pairs.
    auto e = make(ExprKind::Case);
    if (!peek().is_keyword("WHEN")) {
      e->has_operand = true;
      e->args.push_back(PV_TRY(parse_expr()));
    }
    // At least one WHEN is required, with or without an operand.
    if (!peek().is_keyword("WHEN")) return expected("WHEN", peek());
    while (eat_keyword("WHEN")) {
      e->args.push_back(PV_TRY(parse_expr()));
      PV_TRY(expect_keyword("THEN"));
      e->args.push_back(PV_TRY(parse_expr()));
    }
    if (eat_keyword("ELSE")) {
      e->has_else = true;
      e->args.push_back(PV_TRY(parse_expr()));
    }
    PV_TRY(expect_keyword("END"));
    return e;
  }

  R parse_cast() {
    auto e = make(ExprKind::Cast);
    // CAST, TRY_CAST and SAFE_CAST share this path and the node kind, so the word used is kept, in
    // upper case, to tell them apart.
    e->op = next().text;
    for (auto& ch : e->op) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    PV_TRY(expect_op("("));
    e->args.push_back(PV_TRY(parse_expr()));
    PV_TRY(expect_keyword("AS"));
    e->detail_to_set().data_type = PV_TRY(parse_data_type());
    if (eat_keyword("FORMAT")) {
      auto f = PV_TRY(parse_expr());
      // The format is parsed as an expression, but only its SQL text is kept.
      e->detail_to_set().format = f->to_sql();
    }
    PV_TRY(expect_op(")"));
    return e;
  }

  R parse_interval() {
    ++pos_;
    auto e = make(ExprKind::Interval);
    // Only a bare operand is read, so that the unit is the next word: in "INTERVAL '1' DAY + x"
    // the plus belongs to the expression around the interval.
    e->args.push_back(PV_TRY(parse_prefix()));
    static constexpr std::array<std::string_view, 10> units = {
        "YEAR", "MONTH", "WEEK", "DAY", "HOUR", "MINUTE", "SECOND", "MILLISECOND", "MICROSECOND", "NANOSECOND"};
    for (auto u : units)
      if (eat_keyword(u)) {
        // Stored in upper case as listed. The unit is optional: INTERVAL '1 day' leaves the text
        // empty.
        e->text = std::string(u);
        break;
      }
    return e;
  }

  R parse_extract() {
    ++pos_;
    PV_TRY(expect_op("("));
    auto e = make(ExprKind::Extract);
    // The field is kept as written and is not compared with a list of known fields.
    e->text = PV_TRY(parse_identifier()).value;
    PV_TRY(expect_keyword("FROM"));
    e->args.push_back(PV_TRY(parse_expr()));
    PV_TRY(expect_op(")"));
    return e;
  }

  // CONVERT(value, type[, style ...]) or CONVERT(value USING charset): the
  // value comes first.
  R parse_convert() {
    ++pos_;
    PV_TRY(expect_op("("));
    auto e = make(ExprKind::Convert);
    e->args.push_back(PV_TRY(parse_expr()));
    // The two forms are told apart later by what is filled: USING puts the charset into the text,
    // the comma form sets a data type and appends any styles to the arguments after the value.
    if (eat_keyword("USING")) {
      e->text = to_sql(PV_TRY(parse_object_name()));
    } else {
      PV_TRY(expect_op(","));
      e->detail_to_set().data_type = PV_TRY(parse_data_type());
      while (eat_op(",")) e->args.push_back(PV_TRY(parse_expr()));
    }
    PV_TRY(expect_op(")"));
    return e;
  }

  R parse_overlay() {
    ++pos_;
    PV_TRY(expect_op("("));
    // The arguments are the value, the replacement and the start, in that order, and a fourth for
    // the length only when FOR is written.
    auto e = make(ExprKind::Overlay);
    e->args.push_back(PV_TRY(parse_expr()));
    PV_TRY(expect_keyword("PLACING"));
    e->args.push_back(PV_TRY(parse_expr()));
    PV_TRY(expect_keyword("FROM"));
    e->args.push_back(PV_TRY(parse_expr()));
    if (eat_keyword("FOR")) e->args.push_back(PV_TRY(parse_expr()));
    PV_TRY(expect_op(")"));
    return e;
  }

  R parse_position() {
    ++pos_;
    PV_TRY(expect_op("("));
    auto e = make(ExprKind::Position);
    // The needle is read above IN so that IN separates the two operands.
    e->args.push_back(PV_TRY(parse_subexpr(pv(Precedence::Between))));
    PV_TRY(expect_keyword("IN"));
    e->args.push_back(PV_TRY(parse_expr()));
    PV_TRY(expect_op(")"));
    return e;
  }

  R parse_substring() {
    ++pos_;
    PV_TRY(expect_op("("));
    auto e = make(ExprKind::Substring);
    e->args.push_back(PV_TRY(parse_expr()));
    // Written with commas (SUBSTRING(s, 1, 2)) or keywords (SUBSTRING(s FROM
    // 1 FOR 2)); the text says which.
    if (eat_op(",")) {
      // "SUBSTRING(s, 1, 2)" gives the arguments s, 1, 2 with a comma as text; "SUBSTRING(s FROM 1
      // FOR 2)" gives the same arguments with an empty text.
      e->text = ",";
      e->args.push_back(PV_TRY(parse_expr()));
    } else if (eat_keyword("FROM")) {
      e->args.push_back(PV_TRY(parse_expr()));
    }
    if (eat_keyword("FOR") || eat_op(",")) {
      // A length without a start (SUBSTRING(s FOR 2)) is marked so.
      if (e->args.size() == 1) e->text = "FOR";
      e->args.push_back(PV_TRY(parse_expr()));
    }
    PV_TRY(expect_op(")"));
    return e;
  }

  R parse_trim() {
    ++pos_;
    PV_TRY(expect_op("("));
    auto e = make(ExprKind::Trim);
    for (auto w : {"BOTH", "LEADING", "TRAILING"})
      if (eat_keyword(w)) e->text = w;
    // A side directly followed by FROM names no characters to strip: "TRIM(BOTH FROM s)" has s as
    // its only argument.
    if (!e->text.empty() && eat_keyword("FROM")) {
      e->args.push_back(PV_TRY(parse_expr()));
    } else {
      // This may be the value or the characters to strip, and only a FROM behind it tells. The
      // value is stored first in both cases: TRIM('x' FROM s) gives s, 'x' and TRIM(s) gives s.
      auto first = PV_TRY(parse_expr());
      if (eat_keyword("FROM")) {
        e->args.push_back(PV_TRY(parse_expr()));
        e->args.push_back(std::move(first));
      } else {
        e->args.push_back(std::move(first));
      }
    }
    PV_TRY(expect_op(")"));
    return e;
  }

  R parse_ceil_floor() {
    auto name = next();
    PV_TRY(expect_op("("));
    auto arg = PV_TRY(parse_expr());
    // Only the TO form gets a node kind of its own. "CEIL(x)" and "CEIL(x, 2)" become ordinary
    // function calls under the name as it was written.
    if (eat_keyword("TO")) {
      auto e = make(ExprKind::CeilFloor);
      e->op = name.is_keyword("CEIL") ? "CEIL" : "FLOOR";
      e->args.push_back(std::move(arg));
      e->text = PV_TRY(parse_identifier()).value;
      PV_TRY(expect_op(")"));
      return e;
    }
    auto e = make(ExprKind::Function);
    e->parts.push_back(ident_of(name));
    e->args.push_back(std::move(arg));
    while (eat_op(",")) e->args.push_back(PV_TRY(parse_expr()));
    PV_TRY(expect_op(")"));
    return e;
  }

  SqlResult<DataType> parse_data_type() {
    // Types nest through ARRAY, MAP and STRUCT, so each one takes a level from the same counter as
    // expressions.
    if (at_depth_limit()) return depth_error();
    DepthGuard guard(remaining_depth_);
    if (peek().kind != TokenKind::Word) return expected("a data type name", peek());
    DataType dt;
    // UNSIGNED may stand before the name or behind the name and its arguments; both give the same
    // suffix.
    bool leading_unsigned = eat_keyword("UNSIGNED");
    const Token& t = next();
    if (t.kind != TokenKind::Word) return expected("a data type name", t);
    dt.name = t.text;
    // The comparisons below and the stored name use upper case, so "double precision" becomes
    // DOUBLE PRECISION.
    for (auto& ch : dt.name) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    if (dt.name == "DOUBLE" && eat_keyword("PRECISION")) dt.name = "DOUBLE PRECISION";
    if (dt.name == "CHARACTER" && eat_keyword("VARYING")) dt.name = "CHARACTER VARYING";
    if ((dt.name == "ARRAY" || dt.name == "MAP" || dt.name == "STRUCT") && eat_op("<")) {
      do {
        dt.inner.push_back(PV_TRY(parse_data_type()));
      } while (eat_op(","));
      if (!eat_op(">")) {
        // When the two signs that close "ARRAY<ARRAY<INT>>" arrive as one token, it cannot close
        // two levels; this error names the cause instead of a missing >.
        if (peek().is_op(">>")) return pv::Err(error_at("Nested '>>' in a data type is not supported", peek()));
        return expected(">", peek());
      }
      return dt;
    }
    if (eat_op("(")) {
      do {
        const Token& a = next();
        // Words are accepted besides numbers, and both are kept as text: "DECIMAL(10, 2)" has the
        // arguments "10" and "2".
        if (a.kind != TokenKind::Number && a.kind != TokenKind::Word) return expected("a literal int", a);
        dt.args.push_back(a.text);
      } while (eat_op(","));
      PV_TRY(expect_op(")"));
    }
    if (leading_unsigned || eat_keyword("UNSIGNED")) dt.suffix = "UNSIGNED";
    if (peek().is_keyword("WITH") || peek().is_keyword("WITHOUT")) {
      // The words behind are tested before any is consumed, so a WITH that starts something else
      // is left unread.
      if (peek(1).is_keyword("TIME") && peek(2).is_keyword("ZONE")) {
        dt.suffix = peek().is_keyword("WITH") ? "WITH TIME ZONE" : "WITHOUT TIME ZONE";
        pos_ += 3;
      }
    }
    return dt;
  }

  R parse_infix(ExprPtr left, uint8_t precedence) {
    // The caller has found this token to be an operator of the given strength. The finished left
    // operand becomes the first argument of the new node, and most right operands are read with
    // that same strength, which groups equals to the left.
    const Token& t = peek();
    if (t.kind == TokenKind::Op) {
      // A view into the token's text, good only until that text is moved into the node further
      // down.
      const std::string_view op = t.text;
      if (op == "::") {
        ++pos_;
        auto e = make(ExprKind::Cast);
        e->op = "::";
        e->args.push_back(std::move(left));
        e->detail_to_set().data_type = PV_TRY(parse_data_type());
        return e;
      }
      if (op == "[") {
        ++pos_;
        return parse_subscript(std::move(left));
      }
      if (op == "!") return pv::Err(error_at("Postfix operator '!' is not supported", t));
      ++pos_;
      // SOME is read as ANY. Without a parenthesis behind it the word is an ordinary operand; only
      // the operator has been consumed by then, so the plain binary path below still fits.
      if (peek().is_keyword("ANY") || peek().is_keyword("ALL") || peek().is_keyword("SOME")) {
        bool all = peek().is_keyword("ALL");
        if (peek(1).is_op("(")) {
          pos_ += 2;
          auto e = make(all ? ExprKind::AllOp : ExprKind::AnyOp);
          // "==" is stored as "=" here and below, so that users of the tree meet a single spelling
          // of equality.
          e->op = op == "==" ? "=" : std::string(op);
          e->args.push_back(std::move(left));
          if (peek().is_keyword("SELECT")) {
            auto sq = make(ExprKind::Subquery);
            sq->detail_to_set().subquery = PV_TRY(parse_query());
            e->args.push_back(std::move(sq));
          } else {
            e->args.push_back(PV_TRY(parse_expr()));
          }
          PV_TRY(expect_op(")"));
          return e;
        }
      }
      auto e = make(ExprKind::BinaryOp);
      // The operator's text moves from its token, which is behind now.
      e->op = op == "==" ? std::string("=") : std::move(tokens_[pos_ - 1].text);
      e->args.push_back(std::move(left));
      e->args.push_back(PV_TRY(parse_subexpr(precedence)));
      return e;
    }
    if (t.is_keyword("AND") || t.is_keyword("OR") || t.is_keyword("XOR") || t.is_keyword("DIV")) {
      auto e = make(ExprKind::BinaryOp);
      e->op = t.is_keyword("AND") ? "AND" : t.is_keyword("OR") ? "OR" : t.is_keyword("XOR") ? "XOR" : "DIV";
      ++pos_;
      e->args.push_back(std::move(left));
      e->args.push_back(PV_TRY(parse_subexpr(precedence)));
      return e;
    }
    if (t.is_keyword("AT")) {
      pos_ += 3;  // AT TIME ZONE
      auto e = make(ExprKind::AtTimeZone);
      e->args.push_back(std::move(left));
      e->args.push_back(PV_TRY(parse_subexpr(precedence)));
      return e;
    }
    if (t.is_keyword("IS")) {
      ++pos_;
      // The negation is a flag and not a node: "a IS NOT NULL" is IsNull with negated set.
      bool neg = eat_keyword("NOT");
      ExprKind k;
      if (eat_keyword("NULL"))
        k = ExprKind::IsNull;
      else if (eat_keyword("TRUE"))
        k = ExprKind::IsTrue;
      else if (eat_keyword("FALSE"))
        k = ExprKind::IsFalse;
      else if (eat_keyword("UNKNOWN"))
        k = ExprKind::IsUnknown;
      else if (peek().is_keyword("DISTINCT") && peek(1).is_keyword("FROM")) {
        // The only IS form with a right operand, so it reads one more subexpression where the
        // others end at their keyword.
        pos_ += 2;
        auto e = make(ExprKind::IsDistinctFrom);
        e->negated = neg;
        e->args.push_back(std::move(left));
        e->args.push_back(PV_TRY(parse_subexpr(precedence)));
        return e;
      } else {
        return expected("[NOT] NULL | TRUE | FALSE | DISTINCT | [form] NORMALIZED FROM after IS", peek());
      }
      auto e = make(k);
      e->negated = neg;
      e->args.push_back(std::move(left));
      return e;
    }
    if (t.is_keyword("OPERATOR")) return pv::Err(error_at("Unexpected OPERATOR", t));
    // A NOT gets here only when precedence_of_next has seen one of the words tested below behind
    // it.
    bool neg = eat_keyword("NOT");
    const Token& k = peek();
    if (k.is_keyword("IN")) {
      ++pos_;
      return parse_in(std::move(left), neg);
    }
    if (k.is_keyword("BETWEEN")) {
      ++pos_;
      auto e = make(ExprKind::Between);
      e->negated = neg;
      e->args.push_back(std::move(left));
      // The bounds are read so that the AND between them is left over as the separator, for which
      // the dialect must rank Between no lower than And. In "x BETWEEN 1 AND 5 AND y" the second
      // bound then ends at 5, and the last AND joins the whole test with y.
      e->args.push_back(PV_TRY(parse_subexpr(pv(Precedence::Between))));
      PV_TRY(expect_keyword("AND"));
      e->args.push_back(PV_TRY(parse_subexpr(pv(Precedence::Between))));
      return e;
    }
    if (k.is_keyword("LIKE") || k.is_keyword("ILIKE") || k.is_keyword("SIMILAR")) {
      auto e = make(ExprKind::Like);
      e->op = k.is_keyword("LIKE") ? "LIKE" : k.is_keyword("ILIKE") ? "ILIKE" : "SIMILAR TO";
      ++pos_;
      // SIMILAR counts as an operator before TO has been seen, so TO is demanded here.
      if (e->op == "SIMILAR TO") PV_TRY(expect_keyword("TO"));
      e->negated = neg;
      e->args.push_back(std::move(left));
      e->args.push_back(PV_TRY(parse_subexpr(pv(Precedence::Like))));
      if (eat_keyword("ESCAPE")) {
        const Token& esc = next();
        // The escape has to be a plain single-quoted literal; an expression is refused.
        if (esc.kind != TokenKind::SingleQuotedString) return expected("an escape string", esc);
        e->detail_to_set().escape = esc.text;
      }
      return e;
    }
    if (k.is_keyword("RLIKE") || k.is_keyword("REGEXP")) {
      auto e = make(ExprKind::RLike);
      e->op = k.is_keyword("RLIKE") ? "RLIKE" : "REGEXP";
      ++pos_;
      e->negated = neg;
      e->args.push_back(std::move(left));
      e->args.push_back(PV_TRY(parse_subexpr(pv(Precedence::Like))));
      return e;
    }
    return expected("IN, BETWEEN or LIKE after NOT", peek());
  }

  R parse_in(ExprPtr left, bool neg) {
    // "a IN UNNEST(b)" has no parentheses around the list, so it is settled before an opening one
    // is demanded.
    if (peek().is_keyword("UNNEST") && peek(1).is_op("(")) {
      pos_ += 2;
      auto e = make(ExprKind::InUnnest);
      e->negated = neg;
      e->args.push_back(std::move(left));
      e->args.push_back(PV_TRY(parse_expr()));
      PV_TRY(expect_op(")"));
      return e;
    }
    PV_TRY(expect_op("("));
    if (peek().is_keyword("SELECT") || peek().is_keyword("WITH")) {
      auto e = make(ExprKind::InSubquery);
      e->negated = neg;
      e->args.push_back(std::move(left));
      e->detail_to_set().subquery = PV_TRY(parse_query());
      PV_TRY(expect_op(")"));
      return e;
    }
    auto e = make(ExprKind::InList);
    e->negated = neg;
    // The tested value comes first and the list follows: "a IN (1, 2)" gives a, 1, 2. An argument
    // list of one means that the IN list was empty.
    e->args.push_back(std::move(left));
    // Whether "IN ()" is accepted is up to the dialect.
    if (peek().is_op(")") && !d_.supports_in_empty_list()) return expected("an expression", peek());
    if (!eat_op(")")) {
      do {
        if (peek().is_op(")") && !d_.supports_trailing_commas()) return expected("an expression", peek());
        e->args.push_back(PV_TRY(parse_expr()));
      } while (eat_op(","));
      PV_TRY(expect_op(")"));
    }
    return e;
  }

  R parse_subscript(ExprPtr left) {
    ExprPtr lower, upper;
    bool slice = false;
    // An omitted slice bound stays null and is stored all the same: "a[:3]" gives a, null, 3 and
    // "a[1:]" gives a, 1, null. Code that walks the arguments of a Slice must expect null. A
    // Subscript has its index, since "a[]" fails in parse_expr.
    if (!peek().is_op(":")) lower = PV_TRY(parse_expr());
    if (eat_op(":")) {
      slice = true;
      if (!peek().is_op("]")) upper = PV_TRY(parse_expr());
    }
    PV_TRY(expect_op("]"));
    auto e = make(slice ? ExprKind::Slice : ExprKind::Subscript);
    e->args.push_back(std::move(left));
    e->args.push_back(std::move(lower));
    if (slice) e->args.push_back(std::move(upper));
    return e;
  }

  // Borrowed: the dialect must outlive the parser.
  const Dialect& d_;
  // Holds no whitespace and ends in Eof from construction on. Texts before the current position
  // may have been moved out.
  std::vector<Token> tokens_;
  // Only grows, and may end one past the Eof.
  size_t pos_ = 0;
  // Levels still free; at 0 the next nested item fails.
  size_t remaining_depth_;
  // The strength of the token at `precedence_at_`, as next_precedence()
  // found it.
  mutable size_t precedence_at_ = SIZE_MAX;
  mutable uint8_t precedence_ = 0;
};

pv::BoxError box(SqlError e) { return pv::BoxError::from(std::move(e)); }

// The pointer leads into the statement and is good only as long as that lives. A set operation or
// a query in parentheses gives null, as does a statement without a body.
const Select* plain_select(const Statement& st) {
  if (!st.query || !st.query->body || st.query->body->kind != SetExpr::Kind::Select) return nullptr;
  return st.query->body->select.get();
}

// Two "=" tokens directly next to each other read as one equality sign
// (merged in place).
void merge_doubled_equals(std::vector<Token>& tokens) {
  // Counts the tokens already in place. Each sign is compared with the last token kept, so a
  // longer run of adjoining signs also shrinks to one, while a whitespace token between two signs
  // keeps both.
  size_t kept = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (kept > 0 && tokens[i].is_op("=") && tokens[kept - 1].is_op("=")) continue;
    // Until the first token is dropped both indexes are equal, and a token must not be moved onto
    // itself.
    if (kept != i) tokens[kept] = std::move(tokens[i]);
    ++kept;
  }
  tokens.resize(kept);
}

}  // namespace

SqlResult<Statement> parse_statement_tokens(const Dialect& dialect, std::vector<Token> tokens, size_t recursion_limit) {
  // Has to come before the parser is built: its constructor removes the whitespace that keeps the
  // two signs of "a = = b" from being merged.
  merge_doubled_equals(tokens);
  return Parser(dialect, std::move(tokens), recursion_limit).parse_statement();
}

SqlResult<ExprPtr> parse_where_clause_tokens(const Dialect& dialect, std::vector<Token> tokens,
                                             size_t recursion_limit) {
  merge_doubled_equals(tokens);
  return Parser(dialect, std::move(tokens), recursion_limit).parse_where_clause();
}

SqlResult<ExprPtr> parse_where_clause_text(const Dialect& dialect, std::string_view text, size_t recursion_limit) {
  // The tokenizer reads "==" as one operator, so two "=" tokens of its own
  // always stood apart in the text: nothing here is merged, and the
  // whitespace that kept them apart is never made.
  auto tokens = PV_TRY(tokenize_significant(dialect, text, kWhereClauseStart));
  return Parser(dialect, std::move(tokens), recursion_limit, true).parse_where_clause();
}

SqlResult<Statement> parse_statement(const Dialect& dialect, std::string_view text, size_t recursion_limit) {
  // Whitespace tokens are kept on this path because the merging of equals signs depends on them.
  auto tokens = PV_TRY(tokenize(dialect, text));
  return parse_statement_tokens(dialect, std::move(tokens), recursion_limit);
}

pv::Result<ExprPtr, pv::BoxError> parse_filter(std::string_view filter) {
  FilterDialect dialect;
  auto where = parse_where_clause_text(dialect, filter);
  if (!where.has_value()) return pv::Err(box(std::move(where.error())));
  // No condition came back because a set operation followed it, as in "a = 1 UNION SELECT 2".
  if (!*where) return pv::Err(pv::BoxError::msg(std::string("Filter is not valid: ").append(filter)));
  return std::move(where).value();
}

pv::Result<ExprPtr, pv::BoxError> parse_expression(std::string_view expr) {
  FilterDialect dialect;
  // The text is parsed as part of a statement: "a + 1" becomes "SELECT a + 1 FROM t". Locations in
  // errors therefore count from the SELECT and not from the start of the caller's text.
  auto st = parse_statement(dialect, std::string("SELECT ").append(expr).append(" FROM t"));
  if (!st.has_value()) return pv::Err(box(std::move(st.error())));
  const Select* s = plain_select(*st);
  // An alias or a star gives the item another kind, so "a AS b" and "*" are refused.
  if (!s || s->items.empty() || s->items[0].kind != SelectItem::Kind::Unnamed)
    return pv::Err(pv::BoxError::msg(std::string("Expression is not valid: ").append(expr)));
  // The pointer above allows only const access, so the tree is moved out through the statement
  // itself.
  return std::move(st->query->body->select->items[0].expr);
}

}  // namespace pv::query::sql
