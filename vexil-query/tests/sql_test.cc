/*
 * Fixes which filter and expression texts the parser accepts, how operators group, and what the
 * errors say. tree() prints a parsed expression with explicit parentheses, so each grouping can be
 * compared as plain text. Failures arrive as a vexil_core::Error around a boxed cause, and
 * sql_error() opens that box to reach the parser's own kind and location. Both parse functions
 * wrap their text in a statement first, so columns on the first line are counted from the start of
 * the wrapper.
 */
#include "vexil_query/sql.h"

#include <gtest/gtest.h>

#include <string>

#include "pv/query/sql_error.h"

namespace vexil_query::sql {
namespace {

namespace ast = pv::query::sql;

// The parsed tree with every operator node in parentheses.
std::string tree(const ast::Expr& e) {
  // Renders operand i by recursion, and only when a case calls it, so leaf nodes without operands
  // are not indexed.
  auto a = [&](size_t i) { return tree(*e.args[i]); };
  switch (e.kind) {
    case ast::ExprKind::Identifier:
      // The backticks are kept so that a quoted name cannot pass for a bare one in the expected
      // text.
      return e.ident.quote == U'`' ? "`" + e.ident.value + "`" : e.ident.value;
    case ast::ExprKind::CompoundIdentifier:
      return ast::to_sql(e.parts);
    case ast::ExprKind::Value:
      switch (e.value_kind) {
        case ast::ValueKind::SingleQuoted:
          // The text is already unescaped, so a doubled quote in the filter shows up here as a
          // single one: 'it''s' prints as 'it's'.
          return "'" + e.text + "'";
        case ast::ValueKind::DoubleQuoted:
          // The str prefix marks a double-quoted text as a string value, so a parser that took it
          // for an identifier would fail the comparison.
          return "str\"" + e.text + "\"";
        default:
          return e.to_sql();
      }
    case ast::ExprKind::BinaryOp:
      return "(" + a(0) + " " + e.op + " " + a(1) + ")";
    case ast::ExprKind::UnaryOp:
      return "(" + e.op + " " + a(0) + ")";
    case ast::ExprKind::Between:
      return "(" + a(0) + (e.negated ? " NOT" : "") + " BETWEEN " + a(1) + " AND " + a(2) + ")";
    case ast::ExprKind::Like:
      return "(" + a(0) + (e.negated ? " NOT " : " ") + e.op + " " + a(1) + ")";
    case ast::ExprKind::IsNull:
      return "(" + a(0) + (e.negated ? " IS NOT NULL)" : " IS NULL)");
    case ast::ExprKind::Nested:
      // Parentheses from the source are dropped, since operator nodes write their own; what
      // remains shows only how the tree groups.
      return a(0);
    default:
      // Other kinds, such as function calls and COLLATE, print as SQL without added parentheses.
      // So (- a COLLATE de) is a minus over the collated a, not a collated minus.
      return e.to_sql();
  }
}

// Gives null when the error has no box or the box holds something else, so callers assert on the
// result before using it. The pointer is borrowed and is used only while the error is alive.
const pv::query::SqlError* sql_error(const vexil_core::Error& e) {
  return e.boxed() ? e.boxed()->downcast<pv::query::SqlError>() : nullptr;
}

TEST(SqlDialect, DebugTextAndLexicalAnswers) {
  VexilDialect d;
  EXPECT_EQ(d.debug(), "VexilDialect(GenericDialect)");
  EXPECT_TRUE(d.is_delimited_identifier_start(U'`'));
  EXPECT_FALSE(d.is_delimited_identifier_start(U'"'));
  EXPECT_FALSE(d.is_delimited_identifier_start(U'['));
  for (char32_t c : {U'a', U'Z', U'_', U'#', U'@', U'é'}) EXPECT_TRUE(d.is_identifier_start(c)) << uint32_t(c);
  // A digit or a dollar sign may continue a name but not begin one. So a$b is one identifier,
  // while 1abc ends the number at 1 and leaves abc over, as the error cases show.
  for (char32_t c : {U'1', U'$', U'"', U'٣'}) EXPECT_FALSE(d.is_identifier_start(c)) << uint32_t(c);
  for (char32_t c : {U'1', U'$', U'#', U'@', U'_', U'é'}) EXPECT_TRUE(d.is_identifier_part(c)) << uint32_t(c);
  EXPECT_FALSE(d.is_identifier_part(U'٣'));  // a non-ASCII digit
  EXPECT_FALSE(d.supports_string_literal_backslash_escape());
  // These switched-off features match texts refused further down: an empty IN list, a trailing
  // comma in a call, and a braced dictionary.
  EXPECT_FALSE(d.supports_in_empty_list());
  EXPECT_FALSE(d.supports_trailing_commas());
  EXPECT_FALSE(d.supports_dictionary_syntax());
  EXPECT_FALSE(d.supports_lambda_functions());
}

TEST(SqlParseFilter, TreesOfFilterTexts) {
  struct Case {
    const char* filter;
    const char* tree;
  };
  // For a = 1 OR NOT b AND c, NOT takes b first, AND then joins that with c, and OR comes last,
  // giving ((a = 1) OR ((NOT b) AND c)). The double equals sign is stored as a single one, so both
  // spellings give the same tree.
  const Case cases[] = {
      // Precedence.
      {"a = 1", "(a = 1)"},
      {"a == 1", "(a = 1)"},
      {"a==1 AND b=2", "((a = 1) AND (b = 2))"},
      {"NOT a = b", "(NOT (a = b))"},
      {"-a * b", "((- a) * b)"},
      {"a + b * c > d", "((a + (b * c)) > d)"},
      {"a XOR b = c", "((a XOR b) = c)"},
      {"a BETWEEN 1 AND 2 AND c", "((a BETWEEN 1 AND 2) AND c)"},
      {"a OR b AND c", "(a OR (b AND c))"},
      {"a = 1 OR NOT b AND c", "((a = 1) OR ((NOT b) AND c))"},
      {"a || b = c", "((a || b) = c)"},
      {"a LIKE 'x%' AND b", "((a LIKE 'x%') AND b)"},
      {"a & b | c", "((a & b) | c)"},
      {"a IS NULL OR b", "((a IS NULL) OR b)"},
      {"x -> y", "(x -> y)"},
      // COLLATE binds to the operand before it, tighter than any operator.
      {"a COLLATE de = 'x' || b", "(a COLLATE de = ('x' || b))"},
      {"-a COLLATE de", "(- a COLLATE de)"},
      // Lexical choices.
      {"`my col` = \"my col\"", "(`my col` = str\"my col\")"},
      {"#a = @b", "(#a = @b)"},
      {"_x$y = 1", "(_x$y = 1)"},
      {"a$b = 1", "(a$b = 1)"},
      {"é = 1", "(é = 1)"},
      {"a = 'c:\\d'", "(a = 'c:\\d')"},
      {"a = 'it''s'", "(a = 'it's')"},
      {"a.b.c = 1", "(a.b.c = 1)"},
      // Clauses of the statement are read and left aside; one closing
      // semicolon is the statement's end.
      {"a = 1 LIMIT 5", "(a = 1)"},
      {"a = 1 ORDER BY b DESC", "(a = 1)"},
      {"a = 1;", "(a = 1)"},
  };
  for (const auto& c : cases) {
    auto r = parse_filter_text(c.filter);
    ASSERT_TRUE(r.has_value()) << c.filter << ": " << r.error().display();
    EXPECT_EQ(tree(**r), c.tree) << c.filter;
  }
}

TEST(SqlParseFilter, Errors) {
  struct Case {
    const char* filter;
    // When null, the wording is left open and only the parser kind is required.
    const char* source;  // display text of the error's source
  };
  // The wrapper puts 22 characters before the filter, so an empty filter fails at column 23 and
  // three blanks move that to 26. In a = 1; DROP TABLE t the word DROP starts at filter column 8,
  // reported as 22 + 8 = 30.
  const Case cases[] = {
      {"", "sql parser error: Expected: an expression, found: EOF at Line: 1, Column: 23"},
      {"   ", "sql parser error: Expected: an expression, found: EOF at Line: 1, Column: 26"},
      {"a = 1 UNION SELECT 2 FROM t", "Filter is not valid: a = 1 UNION SELECT 2 FROM t"},
      {"a IN ()", nullptr},
      {"f(a,)", nullptr},
      {"{'a': 1}", nullptr},
      {"a = = 1", nullptr},
      {"a OPERATOR b", nullptr},
      // Text after the statement is refused, never dropped unseen.
      {"a = 1; DROP TABLE t", "sql parser error: Expected: end of statement, found: DROP at Line: 1, Column: 30"},
      {"val = 8; this is not sql at all",
       "sql parser error: Expected: end of statement, found: this at Line: 1, Column: 32"},
      {"1abc", "sql parser error: Expected: end of statement, found: abc at Line: 1, Column: 24"},
      {"count(a) FILTER (WHERE b)", "sql parser error: Expected: end of statement, found: FILTER at Line: 1, Column: 32"},
  };
  for (const auto& c : cases) {
    auto r = parse_filter_text(c.filter);
    ASSERT_FALSE(r.has_value()) << c.filter;
    const auto& e = r.error();
    EXPECT_EQ(e.kind(), vexil_core::ErrorKind::IO) << c.filter;
    ASSERT_NE(e.boxed(), nullptr);
    if (c.source) {
      // Compared through the box and not through sql_error(), because the UNION text is turned
      // down with a message of its own and not with a parser error.
      EXPECT_EQ(e.boxed()->display(), c.source) << c.filter;
    } else {
      ASSERT_NE(sql_error(e), nullptr) << c.filter << ": " << e.display();
      EXPECT_EQ(sql_error(e)->kind(), pv::query::SqlError::Kind::Parser) << c.filter;
    }
    EXPECT_EQ(e.display().rfind("VexilError(IO): ", 0), 0u) << e.display();
  }
}

TEST(SqlParseFilter, TokenizerErrorsCountTheWrapper) {
  // The filter's quote opens at column 5 of the filter: 22 + 5 in the
  // wrapped text of a filter, 7 + 5 in that of an expression.
  auto f = parse_filter_text("a = 'open");
  ASSERT_FALSE(f.has_value());
  const auto* fe = sql_error(f.error());
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->kind(), pv::query::SqlError::Kind::Tokenizer);
  EXPECT_EQ(fe->location().line, 1u);
  EXPECT_EQ(fe->location().column, 27u);

  auto x = parse_expression_text("a = 'open");
  ASSERT_FALSE(x.has_value());
  ASSERT_NE(sql_error(x.error()), nullptr);
  EXPECT_EQ(sql_error(x.error())->location().column, 12u);

  // Lines count too.
  auto m = parse_filter_text("a = 1\n AND b = \"x");
  ASSERT_FALSE(m.has_value());
  ASSERT_NE(sql_error(m.error()), nullptr);
  EXPECT_EQ(sql_error(m.error())->location().line, 2u);
  // The wrapper sits on the first line, so it does not shift later ones: the quote is the tenth
  // character after the line break and is reported at column 10.
  EXPECT_EQ(sql_error(m.error())->location().column, 10u);
}

TEST(SqlParseFilter, NestingLimitIsAnErrorNotACrash) {
  auto nested = [](int depth) { return std::string(size_t(depth), '(') + "a" + std::string(size_t(depth), ')'); };
  EXPECT_TRUE(parse_filter_text(nested(20)).has_value());
  // Depth 20 must pass and 60 must fail, so the limit lies between them. The huge depth shows that
  // nesting is cut off by a count and does not run the stack out.
  for (int depth : {60, 100000}) {
    auto r = parse_filter_text(nested(depth));
    ASSERT_FALSE(r.has_value()) << depth;
    ASSERT_NE(sql_error(r.error()), nullptr);
    EXPECT_EQ(sql_error(r.error())->kind(), pv::query::SqlError::Kind::RecursionLimit);
    EXPECT_EQ(r.error().boxed()->display(), "sql parser error: recursion limit exceeded");
  }
}

TEST(SqlParseExpression, FirstUnaliasedItem) {
  struct Case {
    const char* expr;
    const char* tree;  // null: "Expression is not valid: <expr>"
  };
  // Only the first item of a list is returned, so a, b gives a. An alias is refused with or
  // without AS, and so are wildcards, which are not expressions.
  const Case cases[] = {
      {"a + 1", "(a + 1)"}, {"a, b", "a"},  {"upper(x)", "upper(x)"}, {"a AS b", nullptr},
      {"a b", nullptr},     {"*", nullptr}, {"t.*", nullptr},         {"1 FROM t UNION SELECT 2", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_expression_text(c.expr);
    if (c.tree) {
      ASSERT_TRUE(r.has_value()) << c.expr << ": " << r.error().display();
      EXPECT_EQ(tree(**r), c.tree) << c.expr;
    } else {
      ASSERT_FALSE(r.has_value()) << c.expr;
      EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::IO);
      // The message repeats the caller's text without the wrapper.
      EXPECT_EQ(r.error().boxed()->display(), std::string("Expression is not valid: ") + c.expr);
    }
  }
}

TEST(SqlParseStatement, LocationIsTheCheckInThisModule) {
  // This text parses as SQL and is refused afterwards, so the recorded location is that of the
  // check and not of the parser.
  auto r = parse_filter_text("a = 1 UNION SELECT 2 FROM t");
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().location().has_value());
  // Only the file name is looked for, since the directory part depends on how the build names its
  // sources.
  EXPECT_NE(std::string(r.error().location()->file).find("sql.cc"), std::string::npos);
}

}  // namespace
}  // namespace vexil_query::sql
