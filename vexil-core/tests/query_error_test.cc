/*
 * Checks the conversions between engine errors and the errors of the query engine and its SQL
 * parser, in both directions. One table fixes which engine kind a query-engine kind turns into and
 * how the text then reads; further tests follow an engine error that is carried inside a
 * query-engine error and taken out again. Display texts are compared in full, so a changed prefix
 * or a moved location shows up here.
 */
#include <gtest/gtest.h>

#include "vexil_core/error.h"

namespace vexil_core {
namespace {

using pv::query::QueryError;
using pv::query::QueryErrorKind;
using pv::query::SqlError;

// Passed to the conversions so that the expected texts are fixed; a display text ends with it as
// "F:3:9".
const Location kLoc{"F", 3, 9};

TEST(QueryErrorConversionTest, KindsAndTexts) {
  struct Case {
    QueryErrorKind kind;
    ErrorKind expected;
    std::string display;
    // True asks for the original QueryError to be found in the box. False leaves the box
    // unchecked; it does not say that the box is empty.
    bool keeps_source;
  };
  const Case cases[] = {
      {QueryErrorKind::Arrow, ErrorKind::Arrow, "VexilError(Arrow): Arrow error: m, F:3:9", false},
      {QueryErrorKind::Schema, ErrorKind::Schema, "VexilError(Schema): Schema error: m, F:3:9", false},
      {QueryErrorKind::Execution, ErrorKind::Execution, "Query Execution error: Execution error: m, F:3:9", false},
      {QueryErrorKind::Sql, ErrorKind::InvalidInput, "Invalid user input: SQL error: m, F:3:9", true},
      {QueryErrorKind::Plan, ErrorKind::InvalidInput, "Invalid user input: Error during planning: m, F:3:9", true},
      {QueryErrorKind::Configuration, ErrorKind::InvalidInput,
       "Invalid user input: Invalid or Unsupported Configuration: m, F:3:9", true},
      {QueryErrorKind::NotImplemented, ErrorKind::NotSupported,
       "Not supported: This feature is not implemented: m, F:3:9", true},
      {QueryErrorKind::Internal, ErrorKind::IO, "VexilError(IO): Internal error: m, F:3:9", true},
      {QueryErrorKind::ResourcesExhausted, ErrorKind::IO, "VexilError(IO): Resources exhausted: m, F:3:9", true},
  };
  for (const auto& c : cases) {
    Error e = error_from_query_engine_error(QueryError(c.kind, "m"), kLoc);
    EXPECT_EQ(e.kind(), c.expected) << c.display;
    EXPECT_EQ(e.display(), c.display);
    EXPECT_EQ(e.location(), kLoc);
    if (c.keeps_source) {
      // An ASSERT, because the next line reads through the box: a null one has to end the test
      // here.
      ASSERT_NE(e.boxed(), nullptr) << c.display;
      const auto* q = e.boxed()->downcast<QueryError>();
      ASSERT_NE(q, nullptr) << c.display;
      EXPECT_EQ(q->kind(), c.kind);
    }
  }
}

TEST(QueryErrorConversionTest, CallerLocationIsRecorded) {
  // Has to stand directly above the call: with no location passed, the conversion records its
  // caller's line, which is __LINE__ + 1. A line put between the two breaks the check.
  int line = __LINE__ + 1;
  Error e = error_from_query_engine_error(QueryError::plan("x"));
  ASSERT_TRUE(e.location().has_value());
  EXPECT_EQ(e.location()->line, static_cast<uint32_t>(line));

  // The same conversion by way of a result: from_query turns the Err into kind Execution, and the
  // message keeps the "Execution error: " prefix without a location.
  pv::query::QResult<int> bad = pv::Err(QueryError::execution("boom"));
  Result<int> r = from_query(std::move(bad));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Execution);
  EXPECT_EQ(r.error().message(), "Execution error: boom");
}

TEST(QueryErrorConversionTest, EngineErrorIntoQueryEngine) {
  // On the way into the query engine, invalid input becomes Execution, and the engine error's
  // whole display text, location included, becomes the message.
  QueryError q = error_into_query_engine_error(error::invalid_input_from_str("bad", kLoc));
  EXPECT_EQ(q.kind(), QueryErrorKind::Execution);
  EXPECT_EQ(q.display(), "Execution error: Invalid user input: bad, F:3:9");
}

// An engine error carried through a query-engine stream comes back as it
// was, kind, texts and location; the external kind carrying any other error
// is IO holding it, whichever of the two conversions reads it.
TEST(QueryErrorConversionTest, CarriedEngineErrorsComeBackWhole) {
  QueryError carried = carry_engine_error(Error::index("no partition", kLoc));
  EXPECT_EQ(carried.kind(), QueryErrorKind::External);
  Error back = carried_engine_error(carried);
  EXPECT_EQ(back.kind(), ErrorKind::Index);
  EXPECT_EQ(back.message(), "no partition");
  EXPECT_EQ(back.location(), kLoc);
  EXPECT_EQ(back.debug(), Error::index("no partition", kLoc).debug());
  // The error went whole to its first reader: a further reader of the same
  // query-engine error meets a Cloned error of its text, at its own place.
  const Location further{"G", 5, 1};
  // Two rounds show that the state left by the first reader lasts. G:5:1 is the reader's own
  // place; F:3:9 belongs to the copied text.
  for (int i = 0; i < 2; ++i) {
    Error again = carried_engine_error(carried, further);
    EXPECT_EQ(again.kind(), ErrorKind::Cloned);
    EXPECT_EQ(again.display(), "Cloned error: VexilError(Index): no partition, F:3:9, G:5:1");
  }
  // The carrying error still reads as it did.
  EXPECT_EQ(carried.display(), "External error: VexilError(Index): no partition, F:3:9");
  // F:3:9 stands twice: once in the carried error's text, once for this conversion's own location.
  EXPECT_EQ(error_from_query_engine_error(carried, kLoc).display(),
            "VexilError(IO): External error: VexilError(Index): no partition, F:3:9, F:3:9");

  const QueryError foreign = QueryError::external(pv::BoxError::msg("socket closed"));
  Error both[] = {carried_engine_error(foreign, kLoc), error_from_query_engine_error(foreign, kLoc)};
  for (const Error& e : both) {
    EXPECT_EQ(e.kind(), ErrorKind::IO);
    EXPECT_EQ(e.display(), "VexilError(IO): External error: socket closed, F:3:9");
    ASSERT_NE(e.boxed(), nullptr);
    ASSERT_NE(e.boxed()->downcast<QueryError>(), nullptr);
    EXPECT_EQ(e.boxed()->downcast<QueryError>()->kind(), QueryErrorKind::External);
  }
  // Other kinds read as error_from_query_engine_error gives them.
  EXPECT_EQ(carried_engine_error(QueryError::execution("boom")).kind(), ErrorKind::Execution);
  // The query engine's own conversion leaves an engine error carried whole.
  EXPECT_EQ(error_from_query_engine_error(carried).kind(), ErrorKind::IO);
}

TEST(QueryErrorConversionTest, SqlErrorsBecomeIoWithTheirSource) {
  // The position {1, 5} lies in the SQL text and is separate from kLoc; it must still be readable
  // from the boxed SqlError afterwards.
  SqlError tok(SqlError::Kind::Tokenizer, "Unterminated string literal", {1, 5});
  Error e = error_from_sql_tokenizer_error(tok, kLoc);
  EXPECT_EQ(e.kind(), ErrorKind::IO);
  EXPECT_EQ(e.display(), "VexilError(IO): " + tok.display() + ", F:3:9");
  ASSERT_NE(e.boxed()->downcast<SqlError>(), nullptr);
  EXPECT_EQ(e.boxed()->downcast<SqlError>()->location().column, 5u);

  Error p = error_from_sql_parser_error(SqlError(SqlError::Kind::RecursionLimit, ""), kLoc);
  EXPECT_EQ(p.kind(), ErrorKind::IO);
  EXPECT_EQ(p.display(), "VexilError(IO): sql parser error: recursion limit exceeded, F:3:9");
}

}  // namespace
}  // namespace vexil_core
