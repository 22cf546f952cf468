/*
 * Pins the exact text of the debug output for scalars, texts, byte strings, containers, records
 * and boxed errors, in a compact and an indented form. The demo types reach the writer in
 * different ways: through a free debug_fmt beside the type, a member debug_fmt, or an error value
 * that overrides debug() and, in one case, debug_fmt as well. The tests build such values, some
 * nested in each other, and compare whole strings, so a change in spacing, escaping or trailing
 * commas shows up as a failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pv/base/debug.h"

namespace demo {

struct Location {
  std::string file;
  uint32_t line;
  uint32_t column;
};
// Sits in the namespace of Location, where an unqualified call finds it by argument-dependent
// lookup. Moving it elsewhere would break that.
void debug_fmt(pv::DebugWriter& w, const Location& l) {
  w.record("Location").field("file", l.file).field("line", l.line).field("column", l.column).finish();
}

// An error-like choice: kinds with fields print as records, Stop bare.
struct Io {
  pv::BoxError source;
  Location location;
};
struct VersionConflict {
  std::string message;
  uint16_t major_version;
  uint16_t minor_version;
  Location location;
};
struct Stop {};
struct Error {
  std::variant<Io, VersionConflict, Stop> kind;
  // The member form of the hook. The held kind writes the whole record, so the name Error does not
  // appear in the output: an Io prints as IO { ... }.
  void debug_fmt(pv::DebugWriter& w) const {
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          // Decided at compile time, so a branch may name fields that the other kinds lack. A
          // plain `if` would not compile here.
          if constexpr (std::is_same_v<K, Io>) {
            w.record("IO").field("source", k.source).field("location", k.location).finish();
          } else if constexpr (std::is_same_v<K, VersionConflict>) {
            w.record("VersionConflict")
                .field("message", k.message)
                .field("major_version", k.major_version)
                .field("minor_version", k.minor_version)
                .field("location", k.location)
                .finish();
          } else {
            // A record finished without fields prints as its bare name, with no braces, in both
            // forms.
            w.record("Stop").finish();
          }
        },
        kind);
  }
};

// Puts optionals, an integer and a map into one record. std::map is ordered by key, which keeps
// the expected text stable.
struct ChunkMetadata {
  std::optional<std::string> filename;
  std::optional<int32_t> page_number;
  uint64_t chunk_index;
  std::map<std::string, std::string> extra;
};
void debug_fmt(pv::DebugWriter& w, const ChunkMetadata& m) {
  w.record("ChunkMetadata")
      .field("filename", m.filename)
      .field("page_number", m.page_number)
      .field("chunk_index", m.chunk_index)
      .field("extra", m.extra)
      .finish();
}

struct RowIds {
  std::vector<uint64_t> ids;
};
// The printed name is the one passed to tuple(), not that of the C++ type: ids 1 and 2 give
// FilteredRowIds([1, 2]).
void debug_fmt(pv::DebugWriter& w, const RowIds& r) { w.tuple("FilteredRowIds").item(r.ids).finish(); }

// display() gives the bare text and debug() the quoted one, so the output shows which of the two a
// box used.
class QuotedText final : public pv::ErrorValue {
 public:
  explicit QuotedText(std::string t) : t_(std::move(t)) {}
  std::string display() const override { return t_; }
  std::string debug() const override { return pv::debug_string(t_); }

 private:
  std::string t_;
};

// An error whose debug form is a record of its own.
class Refusal final : public pv::ErrorValue {
 public:
  std::string display() const override { return "refused"; }
  // Relies on debug_string() reaching the debug_fmt override below, which makes that the single
  // definition of the text. If it came back to debug() instead, the calls would never end.
  std::string debug() const override { return pv::debug_string(*this); }
  void debug_fmt(pv::DebugWriter& w) const override { w.record("Refused").field("code", 7).finish(); }
};

}  // namespace demo

namespace {

using pv::debug_string;
using pv::debug_string_pretty;

TEST(Debug, ScalarsAndTexts) {
  EXPECT_EQ(debug_string(true), "true");
  // int8_t and uint8_t are character types to C++ streams; here they have to come out as numbers.
  EXPECT_EQ(debug_string(int8_t{-5}), "-5");
  EXPECT_EQ(debug_string(uint8_t{200}), "200");
  // The minimum has no positive counterpart in int64_t, so code that negates first and then prints
  // the digits would overflow.
  EXPECT_EQ(debug_string(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(debug_string(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  // 2^128 - 1, with all bits set: going through a 64-bit integer would lose the upper half.
  EXPECT_EQ(debug_string(~static_cast<unsigned __int128>(0)), "340282366920938463463374607431768211455");
  EXPECT_EQ(debug_string(-(static_cast<__int128>(1) << 100)), "-1267650600228229401496703205376");
  // A digit loop that runs until the value is zero would write nothing at all here.
  EXPECT_EQ(debug_string(static_cast<unsigned __int128>(0)), "0");
  EXPECT_EQ(debug_string(1.0), "1.0");
  // Uses the shortest digits for a float. Widened to double first, the same value would print as
  // 0.699999988079071.
  EXPECT_EQ(debug_string(0.7f), "0.7");
  EXPECT_EQ(debug_string(1e-7), "1e-7");
  EXPECT_EQ(debug_string(std::nan("")), "NaN");
  EXPECT_EQ(debug_string(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(debug_string('a'), "'a'");
  // Only the delimiting quote is escaped: the single quote in a character, the double quote in a
  // text. The next line and the "it's" row check the opposite case.
  EXPECT_EQ(debug_string('\''), "'\\''");
  EXPECT_EQ(debug_string('"'), "'\"'");
  EXPECT_EQ(debug_string(U'\u00e9'), "'\u00e9'");

  struct Case {
    std::string in;
    std::string out;
  };
  // Control and invisible characters are escaped, some by code point, while accented letters and
  // emoji stay as they are. A byte that is not UTF-8 turns into U+FFFD. The row with an embedded
  // NUL passes its length, 5, because a string built from the literal alone would end at the NUL.
  const Case texts[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"it's", "\"it's\""},
      {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"\x7f", "\"\\u{7f}\""},
      {"\xC2\x85", "\"\\u{85}\""},  // C1 control
      {"zero\xE2\x80\x8Bwidth", "\"zero\\u{200b}width\""},
      {"\xEF\xBB\xBF"
       "bom",
       "\"\\u{feff}bom\""},
      {"d\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80", "\"d\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80\""},
      {"bad\xFFutf8", "\"bad\xEF\xBF\xBDutf8\""},
  };
  for (const auto& c : texts) {
    // Names the row in a failure message; the assertion's line is the same for all rows.
    SCOPED_TRACE(c.out);
    EXPECT_EQ(debug_string(c.in), c.out);
  }
  // A literal is an array of char, yet it must print as text and not as a list.
  EXPECT_EQ(debug_string("literal"), "\"literal\"");
  EXPECT_EQ(debug_string(std::string_view("view")), "\"view\"");
}

TEST(Debug, ByteStrings) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Bytes outside printable ASCII are escaped one by one, so C3 A9 gives two escapes here,
  // although as text it is one letter that stays readable.
  const Case cases[] = {
      {"", "b\"\""},
      {"abc XYZ ~", "b\"abc XYZ ~\""},
      {"q\"\\", "b\"q\\\"\\\\\""},
      {std::string("\n\r\t\0", 4), "b\"\\n\\r\\t\\0\""},
      {"\x01\x7f\x80\xff", "b\"\\x01\\x7f\\x80\\xff\""},
      {"\xC3\xA9", "b\"\\xc3\\xa9\""},
      {"'", "b\"'\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    // The wrapper is needed: passed directly, `c.in` is a std::string and would print as text,
    // without the b prefix.
    EXPECT_EQ(debug_string(pv::byte_str(c.in)), c.out);
    EXPECT_EQ(debug_string(pv::Bytes::copy_from(c.in)), c.out);
  }
}

TEST(Debug, ContainersCompact) {
  EXPECT_EQ(debug_string(std::optional<int>()), "None");
  EXPECT_EQ(debug_string(std::optional<int>(4)), "Some(4)");
  EXPECT_EQ(debug_string(std::optional<std::optional<std::string>>(std::optional<std::string>("x"))),
            "Some(Some(\"x\"))");
  EXPECT_EQ(debug_string(std::vector<int>{}), "[]");
  EXPECT_EQ(debug_string(std::vector<int>{1, 2}), "[1, 2]");
  // A vector of uint8_t is a list of numbers, not a byte string.
  EXPECT_EQ(debug_string(std::vector<uint8_t>{1, 2}), "[1, 2]");
  EXPECT_EQ(debug_string(std::vector<std::optional<double>>{1.5, std::nullopt}), "[Some(1.5), None]");
  EXPECT_EQ(debug_string(std::map<std::string, int>{{"a", 1}, {"b", 2}}), "{\"a\": 1, \"b\": 2}");
  EXPECT_EQ(debug_string(std::map<int, std::vector<int>>{}), "{}");
  EXPECT_EQ(debug_string(std::set<int>{3, 1}), "{1, 3}");
  EXPECT_EQ(debug_string(std::pair<int, std::string>(1, "x")), "(1, \"x\")");
  // The trailing comma sets a one-element tuple apart from a value in parentheses.
  EXPECT_EQ(debug_string(std::tuple<int>(1)), "(1,)");
  EXPECT_EQ(debug_string(std::tuple<>()), "()");
  // A smart pointer prints what it points to with no wrapper around it. An empty one is null,
  // unlike the None of an empty optional.
  EXPECT_EQ(debug_string(std::make_shared<std::string>("shared")), "\"shared\"");
  EXPECT_EQ(debug_string(std::unique_ptr<int>()), "null");
  // The variant adds nothing of its own; only the held alternative shows.
  EXPECT_EQ(debug_string(std::variant<int, std::string>("v")), "\"v\"");
  EXPECT_EQ(debug_string(std::array<float, 2>{0.5f, 1.0f}), "[0.5, 1.0]");
  EXPECT_EQ(debug_string(demo::RowIds{{1, 2}}), "FilteredRowIds([1, 2])");
}

TEST(Debug, RecordsAndErrorKinds) {
  const demo::Location loc{"src/io.cc", 42, 1};
  EXPECT_EQ(debug_string(loc), "Location { file: \"src/io.cc\", line: 42, column: 1 }");

  // The quotes around "bad" come from the debug() of the boxed error, so the record must not add a
  // second pair.
  demo::Error io{demo::Io{pv::BoxError::from(demo::QuotedText("bad")), {"f.cc", 3, 9}}};
  EXPECT_EQ(debug_string(io), "IO { source: \"bad\", location: Location { file: \"f.cc\", line: 3, column: 9 } }");
  demo::Error vc{demo::VersionConflict{"m", 2, 1, {"f.cc", 1, 2}}};
  EXPECT_EQ(debug_string(vc),
            "VersionConflict { message: \"m\", major_version: 2, minor_version: 1, location: Location { file: "
            "\"f.cc\", line: 1, column: 2 } }");
  demo::Error stop{demo::Stop{}};
  EXPECT_EQ(debug_string(stop), "Stop");
  EXPECT_EQ(debug_string_pretty(stop), "Stop");

  // One optional is filled and the other empty, so Some(...) and None both appear as fields.
  const demo::ChunkMetadata m{"notes.pdf", std::nullopt, 3, {{"source_type", "document"}}};
  EXPECT_EQ(debug_string(m),
            "ChunkMetadata { filename: Some(\"notes.pdf\"), page_number: None, chunk_index: 3, extra: "
            "{\"source_type\": \"document\"} }");
}

TEST(Debug, PrettyFormIndentsNestedValues) {
  // A boxed source is written through the writer: one with a record of its
  // own nests; one with only a debug text gives that text.
  struct Source {
    pv::BoxError error;
    std::string pretty;
  };
  // The expected text already includes the indentation of its place inside IO: the field of
  // Refused sits at 8 spaces and its closing brace at 4.
  const Source sources[] = {
      {pv::BoxError::from(demo::QuotedText("bad")), "\"bad\""},
      {pv::BoxError::from(demo::Refusal()), "Refused {\n        code: 7,\n    }"},
  };
  for (const auto& source : sources) {
    demo::Error io{demo::Io{source.error, {"f.cc", 3, 9}}};
    EXPECT_EQ(debug_string_pretty(io),
              "IO {\n"
              "    source: " +
                  source.pretty +
                  ",\n"
                  "    location: Location {\n"
                  "        file: \"f.cc\",\n"
                  "        line: 3,\n"
                  "        column: 9,\n"
                  "    },\n"
                  "}");
  }

  // A filled optional opens a level of its own in this form, so each Some takes three lines.
  const demo::ChunkMetadata m{"a", 2, 0, {{"k", "v"}}};
  EXPECT_EQ(debug_string_pretty(m),
            "ChunkMetadata {\n"
            "    filename: Some(\n"
            "        \"a\",\n"
            "    ),\n"
            "    page_number: Some(\n"
            "        2,\n"
            "    ),\n"
            "    chunk_index: 0,\n"
            "    extra: {\n"
            "        \"k\": \"v\",\n"
            "    },\n"
            "}");

  // An empty list stays on one line, even as an item of a list that is spread over several.
  EXPECT_EQ(debug_string_pretty(std::vector<std::vector<int>>{{1}, {}}),
            "[\n"
            "    [\n"
            "        1,\n"
            "    ],\n"
            "    [],\n"
            "]");
  EXPECT_EQ(debug_string_pretty(std::pair<int, int>(1, 2)), "(\n    1,\n    2,\n)");
  EXPECT_EQ(debug_string_pretty(std::optional<int>()), "None");
  EXPECT_EQ(debug_string_pretty(std::map<int, int>{}), "{}");
}

TEST(Debug, RawTextInsidePrettyFormIsIndentedLineByLine) {
  std::string out;
  // `true` selects the indented form. The text goes into `out`, which is compared once the record
  // is finished.
  pv::DebugWriter w(out, true);
  // The raw text brings its own line break. The writer indents what follows it to the depth of the
  // field, and the comma comes after the last line.
  w.record("Outer")
      .field_with("text", [](pv::DebugWriter& inner) { inner.write("first\nsecond"); })
      .field("n", 1)
      .finish();
  EXPECT_EQ(out, "Outer {\n    text: first\n    second,\n    n: 1,\n}");
}

TEST(Debug, QuotedMessageError) {
  const auto e = pv::BoxError::quoted("bad \"input\"\n");
  EXPECT_EQ(e.display(), "bad \"input\"\n");
  EXPECT_EQ(e.debug(), "\"bad \\\"input\\\"\\n\"");
  EXPECT_EQ(e.source(), nullptr);
  // Printing the box gives the same text as its own debug(), with no second round of quoting.
  EXPECT_EQ(debug_string(e), e.debug());
}

// A boxed error in the compact form, and a message carrying the form of its
// source in both.
TEST(Debug, BoxedErrorsRenderInTheFormAsked) {
  demo::Error io{demo::Io{pv::BoxError::from(demo::Refusal()), {"f.cc", 3, 9}}};
  EXPECT_EQ(debug_string(io),
            "IO { source: Refused { code: 7 }, location: Location { file: \"f.cc\", line: 3, column: 9 } }");

  const auto caused = pv::BoxError::msg_with_source("outer", pv::BoxError::from(demo::Refusal()));
  EXPECT_EQ(caused.debug(), "outer: Refused { code: 7 }");
  EXPECT_EQ(debug_string(caused), "outer: Refused { code: 7 }");
  // The source is rendered in the form asked for. A compact text stored when the error was made
  // would stay on one line here.
  EXPECT_EQ(debug_string_pretty(caused), "outer: Refused {\n    code: 7,\n}");
  // A plain message has no quotes in its debug form, unlike one made with quoted().
  EXPECT_EQ(debug_string_pretty(pv::BoxError::msg("plain")), "plain");
}

TEST(Debug, FormatsThroughFmt) {
  const std::optional<int> p = 4;
  EXPECT_EQ(fmt::format("Unsupported datetime resolution: {}", pv::dbg(p)), "Unsupported datetime resolution: Some(4)");
  // The # flag of the format string selects the indented form.
  EXPECT_EQ(fmt::format("{:#}", pv::dbg(p)), "Some(\n    4,\n)");
  // The temporary Location lives until the end of the full expression, so it outlasts the format
  // call even if dbg() only refers to it.
  EXPECT_EQ(fmt::format("{}", pv::dbg(demo::Location{"x", 1, 2})), "Location { file: \"x\", line: 1, column: 2 }");
}

}  // namespace
