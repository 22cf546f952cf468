/*
 * Checks the JSON reader and writer against each other and against exact texts: typed records,
 * variants, arrays, numbers and free-form values, down to the wording and column of error
 * messages. The small types in `demo` describe themselves through json_record and json_variant
 * functions, which from_str and to_string use to match members and alternatives. Bad input mostly
 * runs through error_of, which reduces a parse to its error text, and the table-driven tests print
 * the failing row's input. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pv/json/json.h"

namespace demo {

// The initialiser of `n` is not a fallback for the reader: an item written as `{}` is refused with
// a missing field. An absent `note` just stays unset.
struct Inner {
  uint32_t n = 0;
  std::optional<std::string> note;
};
// The library header comes before these types, so its templates can only find this function by
// argument-dependent lookup on Tag<Inner>. It therefore has to stay in the namespace of Inner.
constexpr auto json_record(pv::json::Tag<Inner>) {
  using pv::json::field;
  return pv::json::record<Inner>("Inner", field("n", &Inner::n), field("note", &Inner::note));
}

struct Outer {
  std::string name;
  int64_t when = 0;
  std::vector<Inner> items;
  std::optional<Inner> extra;
  std::string owner;
  std::optional<pv::json::Value> raw;
};
constexpr auto json_record(pv::json::Tag<Outer>) {
  using pv::json::defaulted;
  using pv::json::field;
  // Members are written in the order listed here, but may be read in any order. `owner` is the one
  // plain member that may be left out, and defaulted covers absence only: an explicit null is
  // still refused as not being a string.
  return pv::json::record<Outer>("Outer", field("name", &Outer::name), field("when", &Outer::when),
                                 field("items", &Outer::items), field("extra", &Outer::extra),
                                 defaulted("owner", &Outer::owner), field("raw", &Outer::raw));
}

struct Words {
  std::string text;
};
constexpr auto json_record(pv::json::Tag<Words>) {
  return pv::json::record<Words>("Words", pv::json::field("text", &Words::text));
}
struct Link {
  Inner link;
};
constexpr auto json_record(pv::json::Tag<Link>) {
  return pv::json::record<Link>("Link", pv::json::field("link", &Link::link));
}

using Piece = std::variant<Words, Link>;
// Tags pair with the alternatives of Piece by position, "words" with Words and "link" with Link,
// so reordering the variant means reordering this list too.
constexpr auto json_variant(pv::json::Tag<Piece>) {
  return pv::json::internally_tagged<Piece>("Piece", "kind", {"words", "link"});
}
using Body = std::variant<std::string, std::vector<Piece>>;
// Body is an alias for a standard variant, yet the function is still found in `demo`, because
// lookup also considers the namespaces of template arguments and Words and Link are nested among
// them.
constexpr auto json_variant(pv::json::Tag<Body>) { return pv::json::untagged<Body>("Body"); }

struct Doc {
  std::optional<Body> body;
  std::optional<std::array<float, 2>> span;
};
constexpr auto json_record(pv::json::Tag<Doc>) {
  using pv::json::field;
  return pv::json::record<Doc>("Doc", field("body", &Doc::body), field("span", &Doc::span));
}

}  // namespace demo

namespace {

using pv::json::from_str;
using pv::json::to_string;
using pv::json::Value;

// Returns the error text of a failed parse into T. A parse that unexpectedly succeeds gives
// "<ok>", which equals none of the expected messages, so the comparison fails and shows why.
template <class T>
std::string error_of(std::string_view text) {
  auto r = from_str<T>(text);
  if (r) return "<ok>";
  return r.error().display();
}

TEST(JsonRecords, ReadsMembersByNameSkippingUnknownOnes) {
  auto r = from_str<demo::Outer>(
      R"( {"extra":null,"zzz":{"deep":[1,{"x":null}]},"items":[{"n":1},{"note":"é\n\u00e9\ud83d\ude00","n":2}],)"
      R"("when":-5,"name":"a\"b"} )");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->name, "a\"b");
  EXPECT_EQ(r->when, -5);
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items[1].n, 2u);
  // The surrogate pair must join into one code point, U+1F600, whose UTF-8 form is the four bytes
  // F0 9F 98 80.
  EXPECT_EQ(r->items[1].note, std::optional<std::string>("é\né\xF0\x9F\x98\x80"));
  EXPECT_FALSE(r->extra.has_value());
  EXPECT_EQ(r->owner, "");
  EXPECT_FALSE(r->raw.has_value());
}

TEST(JsonRecords, ErrorTextsAndPositions) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count from 1 and include the last byte consumed, so empty input reports column 0. A
  // wrong scalar is reported at its end: in `{"name":null` the null ends at column 12. A wrong
  // sequence or map is reported before its bracket is consumed, so `{"name":[1]` gives column 8
  // and a top-level `[1]` column 0. A missing field is only known at the closing brace, and a
  // duplicate is reported right after the second key, before its value is read.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {R"({"name":"a","when":1,"items":[]} x)", "trailing characters at line 1 column 34"},
      {R"({"when":1,"items":[]})", "missing field `name` at line 1 column 21"},
      {"{\n  \"name\": \"a\",\n  \"items\": []\n}", "missing field `when` at line 4 column 1"},
      {R"({"name":"a","name":"b","when":1,"items":[]})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":null,"when":1,"items":[]})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":5,"when":1,"items":[]})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":[1],"when":1,"items":[]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"name":"a","when":1.0,"items":[]})", "invalid type: floating point `1.0`, expected i64 at line 1 column 22"},
      {R"({"name":"a","when":1.7e9,"items":[]})",
       "invalid type: floating point `1700000000.0`, expected i64 at line 1 column 24"},
      {R"({"name":"a","when":"1","items":[]})", "invalid type: string \"1\", expected i64 at line 1 column 22"},
      {R"({"name":"a","when":1,"items":[{"n":-1}]})", "invalid value: integer `-1`, expected u32 at line 1 column 37"},
      {R"({"name":"a","when":1,"items":[{"n":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 45"},
      {R"({"name":"a","when":1,"items":[{"n":12.0}]})",
       "invalid type: floating point `12.0`, expected u32 at line 1 column 39"},
      {R"({"name":"a","when":1,"items":{}})", "invalid type: map, expected a sequence at line 1 column 29"},
      {R"({"name":"a","when":1,"items":[{}]})", "missing field `n` at line 1 column 32"},
      {R"({"name":"a","when":1,"items":[],"owner":null})", "invalid type: null, expected a string at line 1 column 44"},
      {R"([1])", "invalid type: sequence, expected struct Outer at line 1 column 0"},
      {R"(5)", "invalid type: integer `5`, expected struct Outer at line 1 column 1"},
      {R"({"name":"a",})", "trailing comma at line 1 column 13"},
      {R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {R"({"name":"a" "when":1})", "expected `,` or `}` at line 1 column 13"},
      {R"({5:1})", "key must be a string at line 1 column 2"},
      {R"({"name":"a)", "EOF while parsing a string at line 1 column 10"},
      {R"({"name":)", "EOF while parsing a value at line 1 column 8"},
      {R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
      {R"({"name":"a","when":1,"items":[{"n":1},])", "trailing comma at line 1 column 39"},
      {"{\"name\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {R"({"name":"\q"})", "invalid escape at line 1 column 11"},
      {R"({"name":"a","when":01})", "invalid number at line 1 column 21"},
      {R"({"name":"a","when":1e999})", "number out of range at line 1 column 24"},
      {R"({"zzz":tru})", "expected ident at line 1 column 11"},
      {R"({"name":"\ud800x"})", "lone leading surrogate in hex escape at line 1 column 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<demo::Outer>(c.text), c.error) << c.text;
}

TEST(JsonRecords, NestingDeeperThanTheLimitIsRefused) {
  // The nesting sits in `raw`, which accepts any value, so depth is the only reason to refuse it.
  // The brackets are balanced to rule out an EOF error.
  std::string deep = R"({"name":"a","when":1,"items":[],"raw":)" + std::string(200, '[') + std::string(200, ']') + "}";
  // Only the first 24 characters are compared, the length of the message itself, which leaves the
  // position free to change with the limit.
  EXPECT_EQ(error_of<demo::Outer>(deep).substr(0, 24), "recursion limit exceeded");
}

TEST(JsonRecords, WritesCompactInDeclarationOrderWithoutUnsetOptionals) {
  demo::Outer o;
  o.name = "é\"\\\x01\n";
  o.when = -3;
  o.items = {demo::Inner{7, std::nullopt}, demo::Inner{8, "x"}};
  // The keys are deliberately not in alphabetical order, so the output shows that an Object keeps
  // insertion order. `extra` is unset and left out, while the empty `owner` is still written
  // because it is not an optional.
  o.raw = Value(pv::json::Object{{"b", Value(1)}, {"a", Value(nullptr)}});
  EXPECT_EQ(
      to_string(o),
      R"({"name":"é\"\\\u0001\n","when":-3,"items":[{"n":7},{"n":8,"note":"x"}],"owner":"","raw":{"b":1,"a":null}})");
  auto back = from_str<demo::Outer>(to_string(o));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, o.name);
  EXPECT_EQ(back->raw, o.raw);
}

TEST(JsonRecords, PrettyWriterIndentsByTwoSpaces) {
  std::map<std::string, demo::Inner> m{{"k", demo::Inner{1, std::nullopt}}};
  EXPECT_EQ(pv::json::to_string_pretty(m), "{\n  \"k\": {\n    \"n\": 1\n  }\n}");
  // An empty container stays on one line, with no line break between its braces.
  EXPECT_EQ(pv::json::to_string_pretty(std::map<std::string, demo::Inner>{}), "{}");
  EXPECT_EQ(pv::json::to_string_pretty(std::vector<int>{1, 2}), "[\n  1,\n  2\n]");
}

TEST(JsonVariants, UntaggedAndInternallyTagged) {
  struct Case {
    const char* text;
    const char* expect;  // "text:...", "pieces:N", "none" or an error text
  };
  // When no alternative of Body fits, the reason inside the failed attempt is lost and the general
  // message is given. Its column depends on what follows: with `body` as the last member it is the
  // outer closing brace, so `{"body":42}` gives 11, but with `span` after it, it is the end of the
  // array, 37. Malformed JSON, as in the last row, keeps its own syntax error. The tag need not
  // come first, and the unknown `x` is skipped.
  const Case cases[] = {
      {R"({"body":"hi"})", "text:hi"},
      {R"({"body":null})", "none"},
      {R"({})", "none"},
      {R"({"body":[]})", "pieces:0"},
      {R"({"body":[{"text":"a","kind":"words","x":1},{"kind":"link","link":{"n":3}}]})", "pieces:2"},
      {R"({"body":42})", "data did not match any variant of untagged enum Body at line 1 column 11"},
      {R"({"body":{"kind":"words","text":"a"}})",
       "data did not match any variant of untagged enum Body at line 1 column 36"},
      {R"({"body":[{"kind":"other","text":"a"}],"span":null})",
       "data did not match any variant of untagged enum Body at line 1 column 37"},
      {R"({"body":[{"text":"a"}]})", "data did not match any variant of untagged enum Body at line 1 column 23"},
      {R"({"body":[{"kind":"words","text":"a","text":"b"}]})",
       "data did not match any variant of untagged enum Body at line 1 column 49"},
      {R"({"body":[{"kind":"words"]})", "expected `,` or `}` at line 1 column 25"},
  };
  for (const auto& c : cases) {
    auto r = from_str<demo::Doc>(c.text);
    std::string got;
    if (!r) {
      got = r.error().display();
    } else if (!r->body) {
      got = "none";
    } else if (auto* s = std::get_if<std::string>(&*r->body)) {
      got = "text:" + *s;
    } else {
      got = "pieces:" + std::to_string(std::get<1>(*r->body).size());
    }
    EXPECT_EQ(got, c.expect) << c.text;
  }
}

TEST(JsonVariants, TaggedAlternativeWritesTagFirst) {
  demo::Doc d;
  d.body = demo::Body(std::vector<demo::Piece>{demo::Words{"a"}, demo::Link{demo::Inner{2, std::nullopt}}});
  EXPECT_EQ(to_string(d), R"({"body":[{"kind":"words","text":"a"},{"kind":"link","link":{"n":2}}]})");
  d.body = demo::Body(std::string("x"));
  d.span = std::array<float, 2>{0.5f, 3.0f};
  EXPECT_EQ(to_string(d), R"({"body":"x","span":[0.5,3.0]})");
}

TEST(JsonArrays, FixedLengthIsChecked) {
  // Too few elements are noticed at the closing bracket, column 11, where the count is known.
  EXPECT_EQ(error_of<demo::Doc>(R"({"span":[1]})"),
            "invalid length 1, expected an array of length 2 at line 1 column 11");
  // Too many elements are noticed on reaching the third one, at column 14, so the message differs
  // from that for a short array.
  EXPECT_EQ(error_of<demo::Doc>(R"({"span":[1,2,3]})"), "trailing characters at line 1 column 14");
  auto ok = from_str<demo::Doc>(R"({"span":[1, 2.5]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok->span)[0], 1.0f);
  EXPECT_EQ((*ok->span)[1], 2.5f);
}

TEST(JsonNumbers, ShortestForms) {
  struct Case {
    double v;
    const char* json;
    const char* plain;
  };
  // The `json` form may use an exponent and the `plain` form does not, as 1e20 shows. The widened
  // 0.7f is no longer the double nearest 0.7, so its digits show the float's rounding.
  const Case cases[] = {
      {0.0, "0.0", "0.0"},
      {1.0, "1.0", "1.0"},
      {-2.5, "-2.5", "-2.5"},
      {0.7, "0.7", "0.7"},
      {static_cast<double>(0.7f), "0.699999988079071", "0.699999988079071"},
      {1e20, "1e20", "100000000000000000000.0"},
      {1.5e-7, "1.5e-7", "0.00000015"},
      {0.001234, "0.001234", "0.001234"},
      {123456789012345680.0, "1.2345678901234568e17", "123456789012345680.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pv::json::format_json(c.v), c.json) << c.v;
    EXPECT_EQ(pv::json::format_plain(c.v), c.plain) << c.v;
  }
  // Passed as a float, the same number needs only the digits that identify it among floats.
  EXPECT_EQ(pv::json::format_json(0.7f), "0.7");
  EXPECT_EQ(pv::json::format_json(std::nan("")), "null");
}

TEST(JsonValues, ParseKeepsEverythingAndRoundTrips) {
  auto v = from_str<Value>(R"({"a":[1,-2,3.5,18446744073709551616,true,null,"s"],"a":{}})");
  ASSERT_TRUE(v);
  // A Value keeps both members named "a", unlike a record, which refuses duplicates. find returns
  // the later one, the empty object, so the array has to be reached by index.
  ASSERT_EQ(v->as_object().size(), 2u);
  EXPECT_TRUE(v->find("a")->is_object());
  const auto& arr = v->as_object()[0].second.as_array();
  EXPECT_EQ(arr[0].as_number(), pv::json::Number::pos(1));
  EXPECT_EQ(arr[1].as_number(), pv::json::Number::neg(-2));
  // 18446744073709551616 is 2^64, one more than a uint64_t can hold, so it falls back to floating
  // point and is written back as 1.8446744073709552e19.
  EXPECT_EQ(arr[3].as_number().kind, pv::json::Number::Kind::Float);
  EXPECT_EQ(v->to_string(), R"({"a":[1,-2,3.5,1.8446744073709552e19,true,null,"s"],"a":{}})");
  EXPECT_EQ(error_of<Value>("\"\xff\""), "invalid unicode code point at line 1 column 2");

  // "-0" is an integer literal: integer targets read zero, float targets
  // negative zero, and a kept value writes it back as it was.
  auto zero = from_str<Value>("[-0,-0.0]");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->to_string(), "[-0,-0.0]");
  auto as_i64 = from_str<int64_t>("-0");
  auto as_u32 = from_str<uint32_t>("-0");
  auto as_f64 = from_str<double>("-0");
  auto as_f32 = from_str<float>("-0");
  ASSERT_TRUE(as_i64 && as_u32 && as_f64 && as_f32);
  EXPECT_EQ(*as_i64, 0);
  EXPECT_EQ(*as_u32, 0u);
  // Negative zero compares equal to 0.0, so only signbit can show that the sign was kept.
  EXPECT_TRUE(*as_f64 == 0.0 && std::signbit(*as_f64));
  EXPECT_TRUE(*as_f32 == 0.0f && std::signbit(*as_f32));
  EXPECT_EQ(error_of<uint32_t>("-1"), "invalid value: integer `-1`, expected u32 at line 1 column 2");
  EXPECT_EQ(error_of<Value>("{\"a\":1}\n\n  ]"), "trailing characters at line 3 column 3");
}

}  // namespace
