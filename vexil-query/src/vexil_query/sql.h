// Filter and expression texts, parsed with the engine's dialect as parts of
// a minimal SELECT statement: a filter as its WHERE clause, an expression as
// its first select item.
#pragma once

#include <string>
#include <string_view>

#include "pv/query/dialect.h"
#include "pv/query/sql_ast.h"
#include "vexil_core/error.h"

namespace vexil_query::sql {

// The dialect of filter and expression texts: identifiers quoted with
// backticks only, double quotes make string literals, identifiers made of
// Unicode letters, ASCII digits and "_", "#", "@", "$" (neither a digit nor
// "$" starts one), backslashes ordinary, every optional syntax off.
class VexilDialect final : public pv::query::Dialect {
 public:
  std::string debug() const override { return "VexilDialect(GenericDialect)"; }
  bool is_delimited_identifier_start(char32_t c) const override { return inner_.is_delimited_identifier_start(c); }
  bool is_identifier_start(char32_t c) const override { return inner_.is_identifier_start(c); }
  bool is_identifier_part(char32_t c) const override { return inner_.is_identifier_part(c); }
  const AsciiClasses* ascii_classes() const override { return inner_.ascii_classes(); }

 private:
  pv::query::FilterDialect inner_;
};

// The refusal of a text that parses but is no filter (or no expression): its
// display is the message, its debug form the message quoted. It travels as
// the source of the IO error these texts get, so that a caller can tell a
// text of its own that is wrong from a failure of the storage.
class InvalidSqlText final : public pv::ErrorValue {
 public:
  explicit InvalidSqlText(std::string message) : message_(std::move(message)) {}
  std::string display() const override { return message_; }
  std::string debug() const override;

 private:
  std::string message_;
};

// One statement from the front of `text`. Closing semicolons may follow it;
// any other text after it (a second statement, or words that cannot
// continue this one) is refused rather than dropped unseen, so that a typo
// in a delete's condition cannot widen what it deletes.
// A tokenizer or parser failure is an IO error with that error as source.
vexil_core::Result<pv::query::sql::Statement> parse_sql_statement(std::string_view text);

// The WHERE expression of "SELECT 1 FROM t WHERE " + filter (that statement
// is not built; positions in errors count as in it).
vexil_core::Result<pv::query::sql::ExprPtr> parse_filter_text(std::string_view filter);

// The first select item of "SELECT " + expression + " FROM t".
vexil_core::Result<pv::query::sql::ExprPtr> parse_expression_text(std::string_view expression);

}  // namespace vexil_query::sql
