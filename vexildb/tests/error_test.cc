/*
 * Pins the exact texts that errors produce, both the display form for users and the debug form
 * with field names. A table of cases builds each simple error through its factory and compares
 * kind, display and debug together. Errors that wrap another error are checked separately, because
 * their text is composed from the inner error's own text. A change of wording or of the order of
 * kinds fails here.
 */
#include "vexildb/error.h"

#include <gtest/gtest.h>

namespace vexildb {
namespace {

TEST(TableLayerError, TextForms) {
  struct Case {
    Error error;
    ErrorKind kind;
    std::string display;
    std::string debug;
  };
  std::vector<Case> cases;
  // An empty name still appears, as a pair of quotes, in both forms.
  cases.push_back({Error::invalid_table_name("", "is empty"), ErrorKind::InvalidTableName,
                   "Invalid table name (\"\"): is empty", "InvalidTableName { name: \"\", reason: \"is empty\" }"});
  cases.push_back({Error::invalid_input("bad k"), ErrorKind::InvalidInput, "Invalid input, bad k",
                   "InvalidInput { message: \"bad k\" }"});
  cases.push_back({Error::table_not_found("documents"), ErrorKind::TableNotFound, "Table 'documents' was not found",
                   "TableNotFound { name: \"documents\" }"});
  cases.push_back({Error::embedding_function_not_found("e5", "not registered"), ErrorKind::EmbeddingFunctionNotFound,
                   "Embedding function 'e5' was not found. : not registered",
                   "EmbeddingFunctionNotFound { name: \"e5\", reason: \"not registered\" }"});
  cases.push_back({Error::table_already_exists("t"), ErrorKind::TableAlreadyExists, "Table 't' already exists",
                   "TableAlreadyExists { name: \"t\" }"});
  cases.push_back({Error::schema("x"), ErrorKind::Schema, "Schema Error: x", "Schema { message: \"x\" }"});
  cases.push_back({Error::runtime("y"), ErrorKind::Runtime, "Runtime error: y", "Runtime { message: \"y\" }"});
  cases.push_back({Error::not_supported("z"), ErrorKind::NotSupported, "VexilDBError: not supported: z",
                   "NotSupported { message: \"z\" }"});
  cases.push_back({Error::other("plain"), ErrorKind::Other, "plain", "Other { message: \"plain\", source: None }"});
  // The cause shows up only in the debug form. The display stays the bare message, so a caller who
  // prints display alone does not see "deep".
  cases.push_back({Error::other("with cause", pv::BoxError::msg("deep")), ErrorKind::Other, "with cause",
                   "Other { message: \"with cause\", source: Some(deep) }"});
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // Tags are the declaration positions.
  EXPECT_EQ(static_cast<int>(ErrorKind::InvalidTableName), 0);
  EXPECT_EQ(static_cast<int>(ErrorKind::CreateDir), 5);
  EXPECT_EQ(static_cast<int>(ErrorKind::Vexil), 9);
  EXPECT_EQ(static_cast<int>(ErrorKind::Other), 12);
}

TEST(TableLayerError, WrappedErrors) {
  // The system error keeps its number in both forms: permission_denied is errno 13 on Linux, and
  // its message is the system's text.
  auto dir = Error::create_dir("/data/x", std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(dir.display(), "Unable to created vexil dataset at /data/x: Permission denied (os error 13)");
  EXPECT_EQ(dir.debug(), "CreateDir { path: \"/data/x\", source: Os { code: 13, message: \"Permission denied\" } }");

  auto inner = vexil_core::Error::not_found("mem://t");
  // Both texts are saved first because the error is moved into the wrapper below and must not be
  // read afterwards.
  const std::string inner_display = inner.display();
  const std::string inner_debug = inner.debug();
  auto v = Error::vexil(std::move(inner));
  EXPECT_EQ(v.display(), "vexil error: " + inner_display);
  EXPECT_EQ(v.debug(), "Vexil { source: " + inner_debug + " }");
  // ASSERT rather than EXPECT, since the pointer is dereferenced at the end of the test.
  ASSERT_NE(v.source(), nullptr);
  auto store = pv::objectstore::Error::not_found("t/x", pv::BoxError::msg("gone"));
  const std::string store_display = store.display();
  EXPECT_EQ(Error::object_store(std::move(store)).display(), "object_store error: " + store_display);
  // The wrapped error stays reachable and unchanged, without the "vexil error: " prefix that the
  // outer display adds.
  EXPECT_EQ(v.source()->display(), inner_display);
}

}  // namespace
}  // namespace vexildb
