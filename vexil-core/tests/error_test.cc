/*
 * Checks how engine errors read and what they carry. Tables pair errors with their exact display
 * or debug text, in the compact and the multi-line form; other tests follow the chain of sources,
 * recover a typed error from it by downcast, and convert errors to and from those of other
 * libraries. The tables pass a fixed location where the error takes one, while the last two tests
 * also let the place of the call be recorded and compare it with the source file's name.
 */
#include "vexil_core/error.h"

#include <gtest/gtest.h>

#include "vexil_core/datatypes/schema.h"

namespace vexil_core {
namespace {

// A fixed place, so the expected texts can spell out F:3:9 and do not shift when lines of this
// file move.
const Location kLoc{"F", 3, 9};

TEST(ErrorTest, DisplayTemplates) {
  struct Case {
    Error e;
    std::string text;
  };
  Case cases[] = {
      {error::invalid_input_from_str("bad", kLoc), "Invalid user input: bad, F:3:9"},
      {Error::dataset_already_exists("u", kLoc), "Dataset already exists: u, F:3:9"},
      {Error::schema_mismatch("d", kLoc), "Append with different schema: d, location: F:3:9"},
      {Error::dataset_not_found("p", pv::BoxError::msg("s"), kLoc), "Dataset at path p was not found: s, F:3:9"},
      {error::corrupt_file_from_str("p", "s", kLoc), "Encountered corrupt file p: s, F:3:9"},
      {error::not_supported_from_str("x", kLoc), "Not supported: x, F:3:9"},
      {Error::commit_conflict(7, pv::BoxError::msg("s"), kLoc), "Commit conflict for version 7: s, F:3:9"},
      {Error::prerequisite_failed("m", kLoc), "A prerequisite task failed: m, F:3:9"},
      {Error::arrow("m", kLoc), "VexilError(Arrow): m, F:3:9"},
      {Error::schema("m", kLoc), "VexilError(Schema): m, F:3:9"},
      {Error::not_found("u", kLoc), "Not found: u, F:3:9"},
      {Error::io(pv::BoxError::msg("s"), kLoc), "VexilError(IO): s, F:3:9"},
      {Error::index("m", kLoc), "VexilError(Index): m, F:3:9"},
      {Error::index_not_found("i", kLoc), "Vexil index not found: i, F:3:9"},
      {Error::invalid_table_location("m"), "Cannot infer storage location from: m"},
      {Error::stop(), "Stream early stop"},
      {Error::wrapped(pv::BoxError::msg("w"), kLoc), "Wrapped error: w, F:3:9"},
      {Error::cloned("m", kLoc), "Cloned error: m, F:3:9"},
      {Error::execution("m", kLoc), "Query Execution error: m, F:3:9"},
      {Error::invalid_ref("m"), "Ref is invalid: m"},
      {Error::ref_conflict("m"), "Ref conflict error: m"},
      {Error::ref_not_found("m"), "Ref not found error: m"},
      {Error::cleanup("m"), "Cleanup error: m"},
      {Error::version_not_found("m"), "Version not found error: m"},
      {Error::version_conflict("m", 2, 1, kLoc), "Version conflict error: m"},
  };
  // Errors made without a location end at their message. VersionConflict is given one and still
  // leaves it out of the text.
  for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.text) << error_kind_name(c.e.kind());
  auto internal = Error::internal("boom", kLoc).display();
  EXPECT_TRUE(internal.starts_with("Encountered internal error. Please file a bug report at ")) << internal;
  EXPECT_TRUE(internal.ends_with(". boom, F:3:9")) << internal;
}

TEST(ErrorTest, DebugSourcesAndLocations) {
  auto e = error::invalid_input_from_str("bad", kLoc);
  EXPECT_EQ(e.debug(), "InvalidInput { source: \"bad\", location: Location { file: \"F\", line: 3, column: 9 } }");
  EXPECT_EQ(Error::stop().debug(), "Stop");
  // An error with no location field answers with an empty optional, so callers must check before
  // they dereference it.
  EXPECT_FALSE(Error::stop().location());
  EXPECT_FALSE(Error::cleanup("x").location());
  // The location is kept here even though display() does not print it.
  EXPECT_TRUE(Error::version_conflict("x", 1, 2, kLoc).location());
  EXPECT_EQ(e.description(), "Error :: InvalidInput");

  // Wrapped prints its error but reports no source; IO continues the chain.
  auto w = Error::wrapped(pv::BoxError::msg("inner"), kLoc);
  EXPECT_EQ(w.source(), nullptr);
  auto io = Error::io(pv::BoxError::msg_with_source("outer", pv::BoxError::msg("root")), kLoc);
  ASSERT_NE(io.source(), nullptr);
  EXPECT_EQ(io.source()->display(), "outer");
  ASSERT_NE(io.source()->source(), nullptr);
  EXPECT_EQ(io.source()->source()->display(), "root");
}

TEST(ErrorTest, DebugFormsOfEveryShape) {
  const std::string loc = "location: Location { file: \"F\", line: 3, column: 9 }";
  struct Case {
    Error e;
    std::string debug;
  };
  // The field names differ by kind: Wrapped prints its inner error as error, the others that hold
  // one as source, and CorruptFile prints its path as a Path record where DatasetNotFound prints a
  // plain string.
  Case cases[] = {
      {Error::io(error::box_text("disk"), kLoc), "IO { source: \"disk\", " + loc + " }"},
      {error::corrupt_file_from_str("a/b", "bad", kLoc),
       "CorruptFile { path: Path { raw: \"a/b\" }, source: \"bad\", " + loc + " }"},
      {Error::commit_conflict(7, error::box_text("s"), kLoc),
       "CommitConflict { version: 7, source: \"s\", " + loc + " }"},
      {Error::version_conflict("m", 2, 1, kLoc),
       "VersionConflict { message: \"m\", major_version: 2, minor_version: 1, " + loc + " }"},
      {Error::invalid_table_location("m"), "InvalidTableLocation { message: \"m\" }"},
      {Error::version_not_found("m"), "VersionNotFound { message: \"m\" }"},
      {Error::dataset_not_found("p", error::box_text("s"), kLoc),
       "DatasetNotFound { path: \"p\", source: \"s\", " + loc + " }"},
      {Error::wrapped(error::box_text("w"), kLoc), "Wrapped { error: \"w\", " + loc + " }"},
      {Error::index_not_found("i", kLoc), "IndexNotFound { identity: \"i\", " + loc + " }"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_error_debug(c.e), c.debug);
}

// An underlying error is rendered in the form asked of the whole: nested
// engine errors indent with it over several lines.
TEST(ErrorTest, SourcesKeepTheCompactOrTheMultiLineForm) {
  const std::string loc = "location: Location { file: \"F\", line: 3, column: 9 }";
  // Indented for a field of the outermost error: 8 spaces for its own fields, 4 for the closing
  // brace. The location inside a nested error sits one level deeper and is written out in its
  // case.
  const std::string pretty_loc = "location: Location {\n        file: \"F\",\n        line: 3,\n        column: 9,\n    }";
  struct Case {
    Error e;
    std::string compact;
    std::string pretty;
  };
  // Three ways of nesting are covered: an engine error directly as the source, one with no fields,
  // which stays a bare name in both forms, and one behind a message, printed as the message, a
  // colon and the inner error. The last case has plain text as its source, which looks the same in
  // both forms.
  Case cases[] = {
      {Error::commit_conflict(7, pv::BoxError::from(Error::not_found("u", kLoc)), kLoc),
       "CommitConflict { version: 7, source: NotFound { uri: \"u\", " + loc + " }, " + loc + " }",
       "CommitConflict {\n"
       "    version: 7,\n"
       "    source: NotFound {\n"
       "        uri: \"u\",\n"
       "        location: Location {\n"
       "            file: \"F\",\n"
       "            line: 3,\n"
       "            column: 9,\n"
       "        },\n"
       "    },\n"
       "    " + pretty_loc + ",\n"
       "}"},
      {Error::wrapped(pv::BoxError::from(Error::stop()), kLoc), "Wrapped { error: Stop, " + loc + " }",
       "Wrapped {\n    error: Stop,\n    " + pretty_loc + ",\n}"},
      {Error::io(pv::BoxError::msg_with_source("read", pv::BoxError::from(Error::cleanup("c"))), kLoc),
       "IO { source: read: Cleanup { message: \"c\" }, " + loc + " }",
       "IO {\n    source: read: Cleanup {\n        message: \"c\",\n    },\n    " + pretty_loc + ",\n}"},
      {Error::io(error::box_text("disk"), kLoc), "IO { source: \"disk\", " + loc + " }",
       "IO {\n    source: \"disk\",\n    " + pretty_loc + ",\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.debug(), c.compact);
    EXPECT_EQ(pv::debug_string(c.e), c.compact);
    EXPECT_EQ(pv::debug_string_pretty(c.e), c.pretty);
  }
}

TEST(ErrorTest, CloneNestsAndConversionsRecordTheCaller) {
  auto e = Error::schema("m", kLoc);
  auto c1 = clone_error(e, Location{"G", 1, 1});
  auto c2 = clone_error(c1, Location{"H", 2, 2});
  // Each clone takes the text of the error before it as its message and adds its own location, so
  // the prefixes pile up in front and the places follow from the innermost: F, G, H.
  EXPECT_EQ(c2.display(), "Cloned error: Cloned error: VexilError(Schema): m, F:3:9, G:1:1, H:2:2");

  // Has to stand directly above the conversion: that call is given no location and records its own
  // line, so a line put between the two would make the sum wrong.
  int line = __LINE__ + 1;
  auto a = error_from_arrow_error(pv::columnar::Error::compute("x"));
  EXPECT_EQ(a.kind(), ErrorKind::Arrow);
  EXPECT_EQ(a.location()->line, uint32_t(line));
  // Only the end of the name is compared, as the directories before it depend on how the build
  // passes the path.
  EXPECT_TRUE(std::string_view(a.location()->file).ends_with("error_test.cc"));
  EXPECT_EQ(a.display(), fmt::format("VexilError(Arrow): Compute error: x, {}", a.location()->to_string()));

  auto io = error_from_io_error(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(io.kind(), ErrorKind::IO);
  ASSERT_NE(io.source(), nullptr);
  EXPECT_EQ(io.source()->display(), "No such file or directory");

  // A stored enumeration value outside the enumeration: IO holding the
  // codec's error whole.
  auto bad_enum = error_from_unknown_enum_value(UnknownEnumValue(4), kLoc);
  EXPECT_EQ(bad_enum.kind(), ErrorKind::IO);
  EXPECT_EQ(bad_enum.display(), "VexilError(IO): unknown enumeration value 4, F:3:9");
  EXPECT_EQ(bad_enum.debug(),
            "IO { source: UnknownEnumValue(4), location: Location { file: \"F\", line: 3, column: 9 } }");
  ASSERT_NE(bad_enum.source(), nullptr);
  // The downcast gives back the codec's own type, so the value 4 can be read as a number and not
  // parsed out of the text.
  ASSERT_NE(bad_enum.source()->downcast<UnknownEnumValue>(), nullptr);
  EXPECT_EQ(bad_enum.source()->downcast<UnknownEnumValue>()->value(), 4);

  // The engine error travels whole inside the store's error: its text stays the same and a
  // downcast still reaches its kind.
  auto os = error_into_object_store_error(Error::not_found("u", kLoc));
  EXPECT_EQ(os.store(), "N/A");
  EXPECT_EQ(os.source()->display(), "Not found: u, F:3:9");
  ASSERT_NE(os.source()->downcast<Error>(), nullptr);
  EXPECT_EQ(os.source()->downcast<Error>()->kind(), ErrorKind::NotFound);
}

// Locations name source files by relative paths, in the tests and in the
// libraries alike: no text carries the build machine's directories.
TEST(ErrorTest, LocationsCarryNoBuildDirectory) {
  // No location is passed, so the place recorded is this call.
  auto here = error::invalid_input_from_str("bad");
  auto schema = datatypes::schema::schema_from_arrow_schema(
      *pv::columnar::Schema::make({pv::columnar::Field::make("a", pv::columnar::DataType::int32(), true)}));
  ASSERT_TRUE(schema.has_value());
  // The schema has only the column a, so asking for nope fails inside the library and the location
  // names a file under vexil-core/src/.
  auto raised = datatypes::schema::schema_project_strings(schema.value(), {"nope"}, true);
  ASSERT_FALSE(raised.has_value());
  struct Case {
    const Error& e;
    std::string tree_path;  // where the raising file lies in the source tree
  };
  for (const Case& c : {Case{here, "vexil-core/tests/error_test.cc"}, Case{raised.error(), "vexil-core/src/"}}) {
    const std::string file = c.e.location()->file;
    const std::string text = c.e.display();
    SCOPED_TRACE(text);
    EXPECT_FALSE(file.starts_with("/")) << file;
    // Looks for the path anywhere in the name, which lets a relative prefix such as ../ pass.
    EXPECT_NE(file.find(c.tree_path), std::string::npos) << file;
    EXPECT_NE(text.find(", " + file + ":"), std::string::npos);
    EXPECT_EQ(text.find(PV_SOURCE_ROOT), std::string::npos);
    EXPECT_EQ(text.find(PV_BINARY_ROOT), std::string::npos);
  }
}

}  // namespace
}  // namespace vexil_core
