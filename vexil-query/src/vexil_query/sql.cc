/*
 * Parses SQL text with VexilDialect into the engine's syntax tree and maps failures to vexil_core
 * errors, keeping tokenizer and parser errors apart. Filters go through the engine's WHERE clause
 * entry point, while a lone expression is wrapped in a SELECT statement and taken out of the
 * parsed result.
 */
#include "vexil_query/sql.h"

#include "pv/base/debug.h"
#include "pv/query/parser.h"
#include "pv/query/tokenizer.h"

namespace vexil_query::sql {

namespace ast = pv::query::sql;

namespace {

// The plain SELECT body of a statement, or null for a set operation.
ast::Select* plain_select(ast::Statement& st) {
  // The pointer returned is borrowed from `st`, which must outlive its use.
  if (!st.query || !st.query->body || st.query->body->kind != ast::SetExpr::Kind::Select) return nullptr;
  return st.query->body->select.get();
}

}  // namespace

vexil_core::Result<ast::Statement> parse_sql_statement(std::string_view text) {
  VexilDialect dialect;
  auto tokens = pv::query::tokenize(dialect, text);
  if (!tokens.has_value()) return pv::Err(vexil_core::error_from_sql_tokenizer_error(std::move(tokens).error()));
  // Two "=" tokens that stand directly next to each other are merged by the
  // parser into one equality sign.
  auto st = ast::parse_statement_tokens(dialect, std::move(tokens).value());
  if (!st.has_value()) return pv::Err(vexil_core::error_from_sql_parser_error(std::move(st).error()));
  return std::move(st).value();
}

std::string InvalidSqlText::debug() const { return pv::debug_string(message_); }

vexil_core::Result<ast::ExprPtr> parse_filter_text(std::string_view filter) {
  VexilDialect dialect;
  auto where = ast::parse_where_clause_text(dialect, filter);
  if (!where.has_value()) {
    // Tokenizing and parsing happen in one call here, so the error's kind tells which stage
    // failed.
    if (where.error().kind() == pv::query::SqlError::Kind::Tokenizer)
      return pv::Err(vexil_core::error_from_sql_tokenizer_error(std::move(where).error()));
    return pv::Err(vexil_core::error_from_sql_parser_error(std::move(where).error()));
  }
  // Parsing can succeed and still yield no expression; callers get an error then, never a null
  // pointer.
  if (!*where)
    return pv::Err(
        vexil_core::Error::io(pv::BoxError::from(InvalidSqlText(std::string("Filter is not valid: ").append(filter)))));
  return std::move(where).value();
}

vexil_core::Result<ast::ExprPtr> parse_expression_text(std::string_view expression) {
  // "a + 1" is parsed as "SELECT a + 1 FROM t"; the table name only completes the statement and is
  // not looked up here.
  ast::Statement st = PV_TRY(parse_sql_statement(std::string("SELECT ").append(expression).append(" FROM t")));
  ast::Select* s = plain_select(st);
  if (!s || s->items.empty() || s->items[0].kind != ast::SelectItem::Kind::Unnamed)
    return pv::Err(vexil_core::Error::io(
        pv::BoxError::from(InvalidSqlText(std::string("Expression is not valid: ").append(expression)))));
  // Moved out because `st` owns the tree and ends with this call.
  return std::move(s->items[0].expr);
}

}  // namespace vexil_query::sql
