/*
 * Screens a text before it is parsed as one SQL expression, and wraps the planner's error when
 * planning fails. The check walks the tokens once, tracking bracket depth, and stops at the first
 * token that cannot belong to a single expression. Both functions report their refusals as
 * invalid-input errors.
 */
#include "vexil/dataset/write/expression_text.h"

#include <fmt/format.h>

#include <array>

#include "pv/query/tokenizer.h"
#include "vexil_query/sql.h"

namespace vexil::dataset::write {

namespace {

constexpr std::array<std::string_view, 17> kClauseWords = {"FROM",    "WHERE", "GROUP",     "HAVING", "ORDER", "LIMIT",
                                                           "OFFSET",  "UNION", "INTERSECT", "EXCEPT", "INTO",  "WINDOW",
                                                           "QUALIFY", "AS",    "SELECT",    "FETCH",  "SORT"};

vexil_core::Error refused(std::string_view text) {
  return vexil_core::Error::invalid_input(
      pv::BoxError::msg(fmt::format("Expression is not a single expression: {}", text)));
}

}  // namespace

vexil_core::Status check_single_expression(std::string_view text) {
  vexil_query::sql::VexilDialect dialect;
  auto tokens = pv::query::tokenize(dialect, text);
  // A text that does not tokenize is left to the parser, which reports it.
  if (!tokens) return {};
  int depth = 0;
  for (const auto& t : tokens.value()) {
    if (t.is_op("(") || t.is_op("[")) {
      ++depth;
    } else if (t.is_op(")") || t.is_op("]")) {
      // Tested at each closing bracket, so "a) + (b" is refused although its brackets balance in
      // number.
      if (--depth < 0) return pv::Err(refused(text));
    } else if (depth == 0) {
      if (t.is_op(",") || t.is_op(";")) return pv::Err(refused(text));
      // A quoted word is an identifier, so a column named like a clause word passes when quoted.
      // In CAST(a AS INT) the AS sits at depth 1 and is not tested.
      if (t.kind == pv::query::TokenKind::Word && t.quote == 0) {
        for (auto kw : kClauseWords)
          if (t.is_keyword(kw)) return pv::Err(refused(text));
      }
    }
  }
  if (depth != 0) return pv::Err(refused(text));
  return {};
}

vexil_core::Error planner_refusal(vexil_core::Error planner_error, vexil_core::Location loc) {
  return vexil_core::Error::invalid_input(pv::BoxError::from(std::move(planner_error)), loc);
}

}  // namespace vexil::dataset::write
