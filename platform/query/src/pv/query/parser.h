// Recursive-descent SQL parser with precedence climbing for expressions.
// Nesting of statements, queries and expressions is limited, so that deep
// input gives an error instead of exhausting the stack.
#pragma once

#include <string_view>
#include <vector>

#include "pv/base/error.h"
#include "pv/query/dialect.h"
#include "pv/query/sql_ast.h"
#include "pv/query/tokenizer.h"

namespace pv::query::sql {

inline constexpr size_t kDefaultRecursionLimit = 50;
// Highest expression tree the parser returns. Runs of AND or OR are built
// as balanced trees, so only chains of other operators come near it. Every
// later stage (conversion, simplification, coercion, compiling, evaluation)
// walks the tree recursively, so the bound keeps all of them well inside a
// thread's stack, also in instrumented builds whose frames are much larger.
inline constexpr size_t kMaxExprHeight = 256;

// Tokenizes `text`, merges two directly adjacent "=" tokens into one, and
// parses exactly one statement. Only semicolons, white space and comments
// may follow it; anything else is the parser error "Expected: end of
// statement, found: ...".
SqlResult<Statement> parse_statement(const Dialect& dialect, std::string_view text,
                                     size_t recursion_limit = kDefaultRecursionLimit);

// Parses one statement from a token list (whitespace tokens included).
SqlResult<Statement> parse_statement_tokens(const Dialect& dialect, std::vector<Token> tokens,
                                            size_t recursion_limit = kDefaultRecursionLimit);

// Where the text after "WHERE " stands in "SELECT 1 FROM t WHERE ": filter
// texts are tokenized from there, so that positions in their errors count
// as in that statement.
inline constexpr Location kWhereClauseStart{1, 23};

// The condition of "SELECT 1 FROM t WHERE " + the text the tokens come from
// (whitespace tokens included), without building the statement: what may
// follow the condition there (GROUP BY, HAVING, ORDER BY, LIMIT, OFFSET,
// closing semicolons) is read and left aside, and the errors are those of
// the statement. Null when a set operation follows the condition.
SqlResult<ExprPtr> parse_where_clause_tokens(const Dialect& dialect, std::vector<Token> tokens,
                                             size_t recursion_limit = kDefaultRecursionLimit);
// The same for the text itself, positions counted from kWhereClauseStart;
// the tokenizer's errors and the parser's alike.
SqlResult<ExprPtr> parse_where_clause_text(const Dialect& dialect, std::string_view text,
                                           size_t recursion_limit = kDefaultRecursionLimit);

// A filter text: the WHERE clause of "SELECT 1 FROM t WHERE " + filter.
// Errors: the tokenizer's or parser's own, or "Filter is not valid: <filter>".
pv::Result<ExprPtr, pv::BoxError> parse_filter(std::string_view filter);

// An expression text: the first select item of "SELECT " + expr + " FROM t".
// Errors: the tokenizer's or parser's own, or "Expression is not valid: <expr>"
// when the item is aliased or a wildcard.
pv::Result<ExprPtr, pv::BoxError> parse_expression(std::string_view expr);

}  // namespace pv::query::sql
