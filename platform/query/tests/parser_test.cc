/*
 * Pins down how filter text is split into tokens, grouped into a tree, refused and rendered back
 * to SQL. tree() writes an expression in bracketed form and parsed() gives that form or the error
 * text, so many tests are plain tables of input and expected string. Error columns count from the
 * start of "SELECT 1 FROM t WHERE ", which is 22 characters long: the first character of a filter
 * is at column 23. Other tests compare two ways to one result, such as a filter against the full
 * statement, or tokenize_significant() against tokenize() with the blanks dropped. Nesting and
 * chain length are tested far past what recursion could bear.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pv/query/parser.h"

namespace pv::query::sql {
namespace {

// Fully bracketed rendering that shows how the parser grouped the text.
std::string tree(const Expr& e) {
  // An operand slot may exist and be null, which shows as "_". A slot that is missing altogether
  // makes at() throw, so a node with too few operands fails the test loudly.
  auto a = [&](size_t i) { return e.args.at(i) ? tree(*e.args[i]) : std::string("_"); };
  // Joins the operands from the given index on. An IN list starts at 1 because operand 0 is the
  // value being looked for.
  auto list = [&](size_t from) {
    std::string s;
    for (size_t i = from; i < e.args.size(); ++i) s += (i > from ? " " : "") + a(i);
    return s;
  };
  std::string neg = e.negated ? "not " : "";
  switch (e.kind) {
    case ExprKind::Identifier:
      // Names print with backquotes only if they were quoted in the text. The stored value is
      // shown raw: `a``b` has the value a`b and prints as `a`b`.
      return e.ident.quote ? "`" + e.ident.value + "`" : e.ident.value;
    case ExprKind::CompoundIdentifier:
      return "(. " + to_sql(e.parts) + ")";
    case ExprKind::Value:
      switch (e.value_kind) {
        // The text is printed as stored, without doubling quotes again, so 'it''s' shows as 'it's'
        // and proves that the tokenizer undid the escape.
        case ValueKind::SingleQuoted:
          return "'" + e.text + "'";
        case ValueKind::DoubleQuoted:
          return "\"" + e.text + "\"";
        default:
          return e.to_sql();
      }
    case ExprKind::UnaryOp:
      return "(" + e.op + " " + a(0) + ")";
    case ExprKind::BinaryOp:
      return "(" + e.op + " " + a(0) + " " + a(1) + ")";
    case ExprKind::IsNull:
      // The negation goes inside the word here, so the shared prefix with its trailing space is
      // not used.
      return std::string("(is-") + (e.negated ? "not-" : "") + "null " + a(0) + ")";
    case ExprKind::IsTrue:
      return std::string("(is-") + (e.negated ? "not-" : "") + "true " + a(0) + ")";
    case ExprKind::Wildcard:
      return "*";
    case ExprKind::InList:
      return "(" + neg + "in " + a(0) + " [" + list(1) + "])";
    case ExprKind::Between:
      return "(" + neg + "between " + a(0) + " " + a(1) + " " + a(2) + ")";
    case ExprKind::Like:
      return "(" + neg + e.op + " " + a(0) + " " + a(1) + (e.detail().escape ? " escape " + *e.detail().escape : "") + ")";
    case ExprKind::Cast:
      return "(" + e.op + " " + a(0) + " " + e.detail().data_type.to_sql() + ")";
    case ExprKind::Function:
      return "(call " + to_sql(e.parts) + (e.args.empty() ? "" : " ") + list(0) + ")";
    case ExprKind::Subscript:
      return "([] " + a(0) + " " + a(1) + ")";
    // Parentheses from the text stay in the tree as a node of their own, which keeps them apart
    // from the brackets this function adds.
    case ExprKind::Nested:
      return "(nested " + a(0) + ")";
    case ExprKind::Array:
      return "(array " + list(0) + ")";
    default:
      // Braces mark a kind that has no case above and is shown as its own SQL, for example {DATE
      // '2020-01-01'}.
      return "{" + e.to_sql() + "}";
  }
}

// Errors come back as text with a fixed prefix, so one table can hold accepted and refused filters
// side by side.
std::string parsed(std::string_view filter) {
  auto r = parse_filter(filter);
  if (!r.has_value()) return "ERROR: " + r.error().display();
  return tree(**r);
}

struct Case {
  const char* text;
  const char* expected;
};

TEST(ParseFilter, GroupsByBindingStrength) {
  // Some rows differ from what C or arithmetic would suggest: XOR binds tighter than "=", while
  // "->" and "->>" bind looser, and "^" binds looser than "*". Columns count characters, not
  // bytes: in "prénom = = 1" the second "=" is the 10th character, so it is reported at 22 + 10 =
  // 32.
  const Case cases[] = {
      {"a = 1", "(= a 1)"},
      {"a == 1", "(= a 1)"},
      {"a = = 1", "ERROR: sql parser error: Expected: an expression, found: = at Line: 1, Column: 27"},
      {"NOT a = b", "(NOT (= a b))"},
      {"-a * b", "(* (- a) b)"},
      {"a XOR b = c", "(= (XOR a b) c)"},
      {"a BETWEEN 1 AND 2 AND c", "(AND (between a 1 2) c)"},
      {"a OR b AND c", "(OR a (AND b c))"},
      {"a + b * c - d", "(- (+ a (* b c)) d)"},
      {"a || b = 'x'", "(= (|| a b) 'x')"},
      {"a & b | c", "(| (& a b) c)"},
      {"a << 1 + 2", "(<< a (+ 1 2))"},
      {"x -> y = 1", "(-> x (= y 1))"},
      {"a LIKE 'x%' AND b", "(AND (LIKE a 'x%') b)"},
      {"a NOT LIKE 'x!%' ESCAPE '!'", "(not LIKE a 'x!%' escape !)"},
      {"a ILIKE 'x'", "(ILIKE a 'x')"},
      {"a IS NOT NULL AND b IS NULL", "(AND (is-not-null a) (is-null b))"},
      {"NOT a IS NULL", "(NOT (is-null a))"},
      {"a IN (1, 2, 3)", "(in a [1 2 3])"},
      {"a NOT IN ('x')", "(not in a ['x'])"},
      {"a NOT BETWEEN 1 AND 2", "(not between a 1 2)"},
      {"(a OR b) AND c", "(AND (nested (OR a b)) c)"},
      {"a::BIGINT > 2", "(> (:: a BIGINT) 2)"},
      {"CAST(a AS DECIMAL(10, 2)) = 1", "(= (CAST a DECIMAL(10, 2)) 1)"},
      {"TRY_CAST(a AS TIMESTAMP(6) WITH TIME ZONE) IS TRUE", "(is-true (TRY_CAST a TIMESTAMP(6) WITH TIME ZONE))"},
      {"s.a.b = 1", "(= (. s.a.b) 1)"},
      {"v[1] > 0", "(> ([] v 1) 0)"},
      {"m['k'] = 'v'", "(= ([] m 'k') 'v')"},
      {"upper(Name) = 'A'", "(= (call upper Name) 'A')"},
      {"count(*) > 1", "(> (call count *) 1)"},
      {"array_has_any(tags, ['a', 'b'])", "(call array_has_any tags (array 'a' 'b'))"},
      {"-2 ^ 2 * 3", "(^ (- 2) (* 2 3))"},
      {"a = 1.5e3", "(= a 1.5e3)"},
      {"a = .5", "(= a .5)"},
      {"id >= 1 AND id < 5", "(AND (>= id 1) (< id 5))"},
      {"a <=> b AND c", "(AND (<=> a b) c)"},
      {"a % b + c", "(+ (% a b) c)"},
      {"a // b - c", "(- (// a b) c)"},
      {"a # b >> c", "(>> (# a b) c)"},
      {"a ->> 'k' = 'v'", "(->> a (= 'k' 'v'))"},
      {"prénom = = 1", "ERROR: sql parser error: Expected: an expression, found: = at Line: 1, Column: 32"},
      {"prénom_été2 = 1 OR x", "(OR (= prénom_été2 1) x)"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.text;
}

TEST(ParseFilter, LexicalChoicesOfTheDialect) {
  // Several signs depend on their surroundings. "#" starts a name in "#tag" but is an operator
  // when it stands alone in "a # b"; DATE before a string makes a typed literal, while "date = 1"
  // reads it as a column. A backslash in a string is an ordinary character and is kept.
  const Case cases[] = {
      {"`my col` = 1", "(= `my col` 1)"},
      {"\"my col\" = 1", "(= \"my col\" 1)"},
      {"name = 'it''s'", "(= name 'it's')"},
      {"name = \"say \"\"hi\"\"\"", "(= name \"say \"hi\"\")"},
      {"path = 'C:\\dir'", "(= path 'C:\\dir')"},
      {"#tag = 1", "(= #tag 1)"},
      {"@v = 1", "(= @v 1)"},
      {"_x = 1", "(= _x 1)"},
      {"a$b = 1", "(= a$b 1)"},
      {"prénom = 'é'", "(= prénom 'é')"},
      {"`a``b` = 1", "(= `a`b` 1)"},
      {"a = 1 -- trailing comment", "(= a 1)"},
      {"a /* inner */ = 1", "(= a 1)"},
      {"a = X'0aff'", "(= a X'0aff')"},
      {"a # b = 1", "(= (# a b) 1)"},
      {"d = DATE '2020-01-01'", "(= d {DATE '2020-01-01'})"},
      {"date = 1", "(= date 1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.text;
}

TEST(ParseFilter, OnlyTheOneStatementIsAccepted) {
  // The column in an error is that of the first token left over: in "a = 1; DROP TABLE t" the word
  // DROP starts at character 8, hence 22 + 8 = 30.
  const Case cases[] = {
      // Clauses of the statement itself are read and left aside.
      {"a = 1 LIMIT 5", "(= a 1)"},
      {"a = 1 ORDER BY b DESC NULLS LAST", "(= a 1)"},
      {"a = 1 GROUP BY a HAVING a > 1", "(= a 1)"},
      {"a = 1;", "(= a 1)"},
      {"a = 1 ; ; -- done", "(= a 1)"},
      // Anything after the statement is refused, never dropped unseen.
      {"a = 1; DROP TABLE t",
       "ERROR: sql parser error: Expected: end of statement, found: DROP at Line: 1, Column: 30"},
      {"val = 8; this is not sql at all",
       "ERROR: sql parser error: Expected: end of statement, found: this at Line: 1, Column: 32"},
      // A number cannot continue into a word: the word is a tail.
      {"a = 1abc", "ERROR: sql parser error: Expected: end of statement, found: abc at Line: 1, Column: 28"},
      {"a = 1 b = 2", "ERROR: sql parser error: Expected: end of statement, found: b at Line: 1, Column: 29"},
      // An aggregate's FILTER clause is not read: refused, not dropped.
      {"count(x) FILTER (WHERE y)",
       "ERROR: sql parser error: Expected: end of statement, found: FILTER at Line: 1, Column: 32"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.text;
}

TEST(ParseFilter, Refusals) {
  // The UNION row is sound SQL but not a single SELECT, so it gets the message about the filter as
  // a whole, without a position. Empty text ends at column 23, and three blanks move that to 26.
  // After a line break the column starts from 1 again, so the open quote in the second line is at
  // column 7 with no 22 added.
  const Case cases[] = {
      {"a = 1 UNION SELECT 2 FROM u", "ERROR: Filter is not valid: a = 1 UNION SELECT 2 FROM u"},
      {"", "ERROR: sql parser error: Expected: an expression, found: EOF at Line: 1, Column: 23"},
      {"   ", "ERROR: sql parser error: Expected: an expression, found: EOF at Line: 1, Column: 26"},
      {"a IN ()", "ERROR: sql parser error: Expected: an expression, found: ) at Line: 1, Column: 29"},
      {"f(a, )", "ERROR: sql parser error: Expected: an expression, found: ) at Line: 1, Column: 28"},
      {"a = {'k': 1}", "ERROR: sql parser error: Expected: an expression, found: { at Line: 1, Column: 27"},
      {"a OPERATOR b", "ERROR: sql parser error: Unexpected OPERATOR at Line: 1, Column: 25"},
      {"a = 'open", "ERROR: sql parser error: Unterminated string literal at Line: 1, Column: 27"},
      {"a = 1 /* open", "ERROR: sql parser error: Unexpected EOF while in a multi-line comment at Line: 1, Column: 29"},
      {"a = 1 AND\n  b = 'x", "ERROR: sql parser error: Unterminated string literal at Line: 2, Column: 7"},
      {"a = '\xff'", "ERROR: sql parser error: Invalid UTF-8 in the text at Line: 1, Column: 28"},
      {"a IS MAYBE",
       "ERROR: sql parser error: Expected: [NOT] NULL | TRUE | FALSE | DISTINCT | [form] NORMALIZED FROM "
       "after IS, found: MAYBE at Line: 1, Column: 28"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.text;
}

TEST(ParseFilter, NestingLimitIsAnErrorNotACrash) {
  // Repeats open, puts one "a" in the middle and repeats close. Prefix operators such as NOT pass
  // an empty close.
  auto nested = [](int depth, std::string_view open, std::string_view close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += "a";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // The nine characters compared are enough to show that a depth of 40 still gives a tree; 50 is
  // refused below, so the limit lies between them.
  EXPECT_EQ(parsed(nested(40, "(", ")")).substr(0, 9), "(nested (");
  EXPECT_EQ(parsed(nested(50, "(", ")")), "ERROR: sql parser error: recursion limit exceeded");
  // Far deeper than the stack could take if the depth were not counted.
  EXPECT_EQ(parsed(nested(200000, "(", ")")), "ERROR: sql parser error: recursion limit exceeded");
  // Prefix operators and function calls recurse by other paths than parentheses, so each has to
  // count its depth as well.
  EXPECT_EQ(parsed(nested(200000, "NOT ", "")), "ERROR: sql parser error: recursion limit exceeded");
  EXPECT_EQ(parsed(nested(200000, "- ", "")), "ERROR: sql parser error: recursion limit exceeded");
  EXPECT_EQ(parsed(nested(200000, "f(", ")")), "ERROR: sql parser error: recursion limit exceeded");
}

// A tree is freed without recursing down its height: a chain far deeper
// than the stack could take recursively, built by hand (the parser refuses
// such depths), with a short operand beside every link and, at the bottom,
// the usual small tree.
TEST(ParseFilter, ADeepTreeIsFreedWithoutExhaustingTheStack) {
  auto leaf = [](std::string name) {
    auto e = std::make_unique<Expr>();
    e->kind = ExprKind::Identifier;
    e->ident.value = std::move(name);
    return e;
  };
  // Takes ownership of both operands, so the finished chain has a single owner and one reset()
  // frees everything.
  auto node = [](ExprPtr l, ExprPtr r) {
    auto e = std::make_unique<Expr>();
    e->kind = ExprKind::BinaryOp;
    e->op = "AND";
    e->args.push_back(std::move(l));
    e->args.push_back(std::move(r));
    return e;
  };
  constexpr size_t kLinks = 300'000;
  // This bottom part has height 3: a leaf counts 1, the inner AND 2 and the outer AND 3. Every
  // link put on top adds one level.
  ExprPtr chain = node(node(leaf("a"), leaf("b")), leaf("c"));
  // The chain grows through the right operand, while its bottom part leans to the left, so freeing
  // has to cope with depth on either side.
  for (size_t i = 0; i < kLinks; ++i) chain = node(leaf("x"), std::move(chain));
  EXPECT_EQ(tree_height(*chain), kLinks + 3);
  // This is the check itself: the test passes if the destruction returns.
  chain.reset();
}

TEST(ParseFilter, LongOperatorChains) {
  // Generated filters may hold very long OR chains: they parse into a
  // shallow tree that renders back to the same text.
  std::string ors = "id = 0";
  for (int i = 1; i < 200000; ++i) ors += " OR id = " + std::to_string(i);
  auto r = parse_filter(ors);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Nested to the left, 200,000 comparisons would give a height of about 200,000. Halved again and
  // again they need 18 levels, since 2^18 = 262,144, plus two for each comparison.
  EXPECT_LT(tree_height(**r), 40u);
  // The regrouping must not show: no parentheses may appear in the rendered text.
  EXPECT_EQ((*r)->to_sql(), ors);
  // A short chain keeps the usual grouping from the left.
  EXPECT_EQ(parsed("a AND b AND c AND d"), "(AND (AND (AND a b) c) d)");
  // A long chain of another operator is refused instead of building a tree
  // too deep to walk.
  std::string sums = "x = 0";
  for (int i = 0; i < 5000; ++i) sums += " + 1";
  // The position is where the expression starts, column 23, and not the operator at which the
  // limit was passed.
  EXPECT_EQ(parsed(sums),
            "ERROR: sql parser error: Expression nested more than 256 levels deep at Line: 1, Column: 23");
  std::string fine = "x = 0";
  // 250 additions stay under the limit: with the innermost value and the "=" on top, the tree is
  // 252 levels high.
  for (int i = 0; i < 250; ++i) fine += " + 1";
  EXPECT_TRUE(parse_filter(fine).has_value());
}

// A filter is read without building the statement it stands for; what it
// accepts, what it gives and every error (with its position) stay those of
// the WHERE clause of "SELECT 1 FROM t WHERE " + filter.
TEST(ParseFilter, ReadsTheTextAsTheWhereClauseOfAStatement) {
  // The yardstick for parsed(): it parses the real statement and turns the outcome into the same
  // kinds of string, so that the two can be compared directly.
  auto through_statement = [](const std::string& filter) -> std::string {
    FilterDialect dialect;
    auto st = parse_statement(dialect, "SELECT 1 FROM t WHERE " + filter);
    if (!st.has_value()) return "ERROR: " + st.error().display();
    // The order of the two tests matters: the select is looked at only once the body is known to
    // be one. A UNION fails the first test and gets the wording parse_filter() uses.
    if (st->query->body->kind != SetExpr::Kind::Select || !st->query->body->select->where)
      return "ERROR: Filter is not valid: " + filter;
    return tree(*st->query->body->select->where);
  };
  auto nested = [](size_t depth) { return std::string(depth, '(') + "a" + std::string(depth, ')'); };
  // The inputs include broken clauses after the filter, such as "GROUP BY" with nothing behind it,
  // because their errors have to match too. Depths 46 to 49 lie between 40, which is accepted, and
  // 50, which is refused, so both ways must reach their limit at the same depth.
  std::vector<std::string> filters = {
      "", "   ", "a = 1", "a == 1 AND b", "a = 1;", "a = 1;;", "a = 1; b", "a = 1 -- note", "/* c */ a = 1",
      "a = 1\n  AND b = 'x", "a = 'open", "a = 1 GROUP BY b, c HAVING d > 1", "a = 1 GROUP BY", "a = 1 HAVING",
      "a = 1 ORDER BY b DESC NULLS FIRST, c", "a = 1 ORDER BY", "a = 1 ORDER BY b NULLS x", "a = 1 LIMIT ALL",
      "a = 1 LIMIT 5 OFFSET 2 ROWS", "a = 1 OFFSET 2 LIMIT", "a = 1 LIMIT 1 LIMIT 2", "a = 1 UNION SELECT 2 FROM u",
      "a = 1 UNION ALL SELECT 2 ORDER BY 1 LIMIT 3", "a = 1 INTERSECT SELECT", "a = 1 EXCEPT (SELECT 2)",
      "a = 1 UNION SELECT 2 x y", "a = 1 WHERE b", "a = 1 FROM u", "a IN ()", "1abc", "x = \xff",
      nested(46), nested(47), nested(48), nested(49),
      // Blanks and comments between tokens: the filter's tokens come
      // without them, and two "=" they kept apart stay two signs.
      "a = = 1", "a==1", "a\t=\r\n1", "a = 1 /* x */ AND /* y */ b", "-- only a note", "a = 1 -- note\nAND b",
      "a = 1 /* open", "a = 1 /* a /* nested */ note */ OR b", "prénom = 'é'\n\tAND  x ! 1", "a = 1 ;\n ; b",
  };
  for (const auto& f : filters) EXPECT_EQ(parsed(f), through_statement(f)) << f;
}

// The tokens a parser reads are the tokenizer's own, whitespace and comments
// left out: same kinds, texts and positions, and the same errors.
TEST(TokenizeSignificant, TheTokensWithoutBlanksAndComments) {
  FilterDialect dialect;
  auto shown = [](const SqlResult<std::vector<Token>>& r, bool drop_blanks) {
    if (!r.has_value()) return "ERROR: " + r.error().display();
    std::string s;
    for (const auto& t : *r) {
      if (drop_blanks && t.kind == TokenKind::Whitespace) continue;
      s += std::to_string(int(t.kind)) + ":" + t.to_sql() + "@" + std::to_string(t.location.line) + "." +
           std::to_string(t.location.column) + " ";
    }
    return s;
  };
  const char* texts[] = {
      "", "  \t\n", "id >= 10 AND id < 20", "a\r\n  = 'x y'", "-- a note\nb", "x /* one\ntwo */ = 1",
      "é = \"ü\" -- fin", "a = 1 /* open", "a = 'open", "v = \xff", "[q] = $1 || E'\\n'", "n = 1.5e3\n\n\t;",
      // More tokens than bytes of half the text.
      "((a))=-(1)", "x>=1AND(y<2)OR-z",
  };
  for (const char* text : texts) {
    // Each text is read from position 1,1 and from where a WHERE clause would start, since both
    // tokenizers have to carry the given start into their positions.
    for (Location start : {Location{1, 1}, kWhereClauseStart}) {
      const std::string all = shown(tokenize(dialect, text, start), true);
      EXPECT_EQ(shown(tokenize_significant(dialect, text, start), false), all) << text;
      // Even blank text yields an end token, so an empty string here would mean that the
      // comparison above had compared nothing.
      EXPECT_NE(all, "") << text;
    }
  }
}

// A dialect's table of ASCII classes says what its answers say, character
// by character, so that the lexer may read either.
TEST(TokenizeSignificant, TheDialectsAsciiTableAgreesWithItsAnswers) {
  FilterDialect dialect;
  const auto* table = dialect.ascii_classes();
  // Stops the test here on null, because the loop below dereferences the table.
  ASSERT_NE(table, nullptr);
  // The table is indexed by character code and covers the 128 ASCII codes; each entry is a set of
  // bits, one for each question put to the dialect.
  for (char32_t c = 0; c < 128; ++c) {
    const uint8_t flags = (*table)[c];
    EXPECT_EQ((flags & Dialect::kIdentifierStart) != 0, dialect.is_identifier_start(c)) << uint32_t(c);
    EXPECT_EQ((flags & Dialect::kIdentifierPart) != 0, dialect.is_identifier_part(c)) << uint32_t(c);
    EXPECT_EQ((flags & Dialect::kDelimitedIdentifierStart) != 0, dialect.is_delimited_identifier_start(c))
        << uint32_t(c);
  }
}

// A dialect without a table is asked character by character and reads the
// same tokens; a dialect whose answers differ from the filter dialect's is
// read by its own answers, not by a table of another dialect.
TEST(TokenizeSignificant, ADialectWithoutATableIsAskedItsAnswers) {
  // Passes the three questions on to a FilterDialect but does not override ascii_classes(), so it
  // gives equal answers without offering that dialect's table.
  struct Asked : Dialect {
    std::string debug() const override { return "Asked"; }
    bool is_delimited_identifier_start(char32_t c) const override { return inner.is_delimited_identifier_start(c); }
    bool is_identifier_start(char32_t c) const override { return inner.is_identifier_start(c); }
    bool is_identifier_part(char32_t c) const override { return inner.is_identifier_part(c); }
    FilterDialect inner;
  };
  // Square brackets quote names, and "#" only starts one.
  struct Other : Asked {
    bool is_delimited_identifier_start(char32_t c) const override { return c == U'['; }
    // The call names Asked explicitly to reach the inherited answer; unqualified, it would call
    // this override again without end.
    bool is_identifier_part(char32_t c) const override { return c != U'#' && Asked::is_identifier_part(c); }
  };
  // Leaves out the line number, since the texts below have no line breaks.
  auto shown = [](const Dialect& d, std::string_view text) {
    auto r = tokenize_significant(d, text, kWhereClauseStart);
    if (!r.has_value()) return "ERROR: " + r.error().display();
    std::string s;
    for (const auto& t : *r)
      s += std::to_string(int(t.kind)) + ":" + t.to_sql() + "@" + std::to_string(t.location.column) + " ";
    return s;
  };
  FilterDialect filter;
  const char* texts[] = {"id >= 10 AND id < 20", "prénom_été2 = `a b` OR #x@y$z", "a\xff = 1", "é\t= 'x' -- fin"};
  for (const char* text : texts) EXPECT_EQ(shown(Asked{}, text), shown(filter, text)) << text;
  // Read from column 23: "#" cannot continue a name here, so "a" ends and "#b" starts a new one at
  // 24. The bracketed name at 29 is five characters long and keeps its blank, which puts the end
  // at 34.
  EXPECT_EQ(shown(Other{}, "a#b = [c d]"), "2:a@23 2:#b@24 11:=@27 2:[c d]@29 0:EOF@34 ");
}

// Words mix ASCII runs and other letters in any order; each token keeps
// its text, kind and position wherever its characters lie.
TEST(TokenizeSignificant, WordsOfMixedScripts) {
  FilterDialect dialect;
  // No start is given, so columns count from 1, by character: "éa" takes two columns although it
  // is three bytes in UTF-8. The last entry has no text because it is the end token.
  auto r = tokenize_significant(dialect, "éa = aé OR aéb_é2 > ñ");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  std::string s;
  for (const auto& t : *r) s += t.text + "@" + std::to_string(t.location.column) + " ";
  EXPECT_EQ(s, "éa@1 =@4 aé@6 OR@9 aéb_é2@12 >@19 ñ@21 @22 ");
}

TEST(ParseStatement, AdjacentEqualsTokensMergeIntoOne) {
  FilterDialect dialect;
  // The full tokenizer is used because the whitespace tokens matter here: they decide whether two
  // "=" belong together.
  auto tokens = tokenize(dialect, "SELECT 1 FROM t WHERE a = 1");
  ASSERT_TRUE(tokens.has_value());
  // Split the "=" in two tokens side by side, as another tokenizer might.
  std::vector<Token> split;
  for (auto& t : *tokens) {
    split.push_back(t);
    // The second "=" is a copy with the same location, so the parser has to go by the tokens'
    // order in the list to see that they are neighbours.
    if (t.is_op("=")) split.push_back(t);
  }
  auto st = parse_statement_tokens(dialect, split);
  ASSERT_TRUE(st.has_value()) << st.error().display();
  EXPECT_EQ(tree(*st->query->body->select->where), "(= a 1)");
  // With whitespace between them they stay two tokens.
  std::vector<Token> spaced;
  for (auto& t : *tokens) {
    spaced.push_back(t);
    if (t.is_op("=")) {
      Token ws;
      ws.kind = TokenKind::Whitespace;
      ws.text = " ";
      spaced.push_back(ws);
      spaced.push_back(t);
    }
  }
  // The two signs now read like "a = = 1", which has no expression after the first "=" and is
  // refused.
  EXPECT_FALSE(parse_statement_tokens(dialect, spaced).has_value());
}

TEST(ParseExpression, FirstUnaliasedItem) {
  auto expr = [](std::string_view text) {
    auto r = parse_expression(text);
    if (!r.has_value()) return "ERROR: " + r.error().display();
    return tree(**r);
  };
  // Further items after a comma are ignored, but an alias, with or without AS, and a wildcard make
  // the item invalid. Column 8 in the last row is the first after the seven characters of "SELECT
  // ".
  const Case cases[] = {
      {"a + 1", "(+ a 1)"},
      {"a, b", "a"},
      {"_cast_list_f16(vector)", "(call _cast_list_f16 vector)"},
      {"a AS b", "ERROR: Expression is not valid: a AS b"},
      {"a b", "ERROR: Expression is not valid: a b"},
      {"*", "ERROR: Expression is not valid: *"},
      {"t.*", "ERROR: Expression is not valid: t.*"},
      {"1 FROM u UNION SELECT 2", "ERROR: Expression is not valid: 1 FROM u UNION SELECT 2"},
      {"'open", "ERROR: sql parser error: Unterminated string literal at Line: 1, Column: 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(expr(c.text), c.expected) << c.text;
}

TEST(SqlRendering, NodesRenderAsSql) {
  // Unlike tree(), to_sql() has to give valid SQL back, so quotes in strings are doubled again.
  // Spacing is normalized and not copied from the input: DECIMAL(10,2) comes out as DECIMAL(10,
  // 2).
  const Case cases[] = {
      {"a NOT IN (1, 2)", "a NOT IN (1, 2)"},
      {"CASE WHEN a THEN 1 ELSE 2 END = 1", "CASE WHEN a THEN 1 ELSE 2 END = 1"},
      {"a IS NOT DISTINCT FROM b", "a IS NOT DISTINCT FROM b"},
      {"x[1:2] = y", "x[1:2] = y"},
      {"b LIKE 'a' ESCAPE '\\'", "b LIKE 'a' ESCAPE '\\'"},
      {"a = ANY(b)", "a = ANY(b)"},
      {"EXISTS (SELECT 1 FROM u)", "EXISTS (SELECT 1 FROM u)"},
      {"a IN (SELECT `b c` FROM u WHERE d = 1 LIMIT 3)", "a IN (SELECT `b c` FROM u WHERE d = 1 LIMIT 3)"},
      {"(SELECT max(b) FROM u) > a", "(SELECT max(b) FROM u) > a"},
      {"name = 'it''s'", "name = 'it''s'"},
      {"CAST(a AS DECIMAL(10,2) FORMAT 'x') = 1", "CAST(a AS DECIMAL(10, 2) FORMAT 'x') = 1"},
      {"a::BIGINT UNSIGNED < 3", "a::BIGINT UNSIGNED < 3"},
      {"d = DATE '2024-01-02'", "d = DATE '2024-01-02'"},
  };
  for (const auto& c : cases) {
    auto r = parse_filter(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().display();
    EXPECT_EQ((*r)->to_sql(), c.expected);
    // The copy must render the same text, which covers parts outside the plain operand list too,
    // such as subqueries, escapes and cast formats.
    EXPECT_EQ((*r)->clone()->to_sql(), c.expected);
  }
}

}  // namespace
}  // namespace pv::query::sql
