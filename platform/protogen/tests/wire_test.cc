/*
 * Pins the wire format from both sides: literal byte strings go through the reader, and values go
 * through the writers and converters. Error texts are compared verbatim, so rewording a message or
 * reordering the checks that choose it fails here. Most cases sit on either side of a limit, such
 * as the tenth varint byte, the nesting budget or the last code point. The later tests cover error
 * printing, type URLs, Box and the field converters.
 */
#include "pv/protogen/wire.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "pv/base/debug.h"
#include "pv/protogen/any.h"
#include "pv/protogen/codec.h"

namespace pv::protogen {
namespace {

// Spaces are dropped before pairing, so they serve only to make the cases readable. A trailing odd
// digit is ignored.
std::vector<uint8_t> hex(const std::string& s) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : s)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(WireVarint, ReadsAndRefuses) {
  struct Case {
    std::string bytes;
    bool ok;
    uint64_t value;
  };
  const Case cases[] = {
      {"00", true, 0},
      {"7f", true, 127},
      {"ac 02", true, 300},
      {"ff ff ff ff ff ff ff ff ff 01", true, 0xFFFFFFFFFFFFFFFFull},
      {"80 80 80 80 80 80 80 80 80 01", true, 1ull << 63},
      {"ff ff ff ff ff ff ff ff ff 02", false, 0},     // tenth byte above 1
      {"ff ff ff ff ff ff ff ff ff ff 01", false, 0},  // eleven bytes
      {"80", false, 0},                                // cut short
      {"", false, 0},
  };
  for (const auto& c : cases) {
    auto b = hex(c.bytes);
    Decoder d(b);
    uint64_t v = 0;
    EXPECT_EQ(d.read_varint(v), c.ok) << c.bytes;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.bytes;
      // Success must also leave the reader exactly behind the varint, since the next read starts
      // there.
      EXPECT_EQ(d.p, d.end);
    } else {
      EXPECT_EQ(d.take_error().display(), "failed to decode Protobuf message: invalid varint") << c.bytes;
    }
  }
}

TEST(WireVarint, SizeMatchesWriter) {
  // The values straddle the seven-bit steps: 127 takes one byte and 128 two, 16383 takes two and
  // 16384 three. The largest needs ten, the size of the buffer.
  for (uint64_t v : {0ull, 1ull, 127ull, 128ull, 16383ull, 16384ull, 0xFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull}) {
    uint8_t buf[10];
    EXPECT_EQ(static_cast<size_t>(write_varint(buf, v) - buf), varint_size(v)) << v;
  }
  // A negative number widened to 64 bits has its top bit set, so it costs (64 + 6) / 7 = 10 bytes
  // however small its magnitude.
  EXPECT_EQ(varint_size(static_cast<uint64_t>(int64_t{-1})), 10u);
}

TEST(WireKey, Errors) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The low three bits are the wire type, the rest the field number: 0e is 14, type 6 of field 1.
  // The last case decodes to 2^32, one above the largest key accepted.
  const Case cases[] = {
      {"00", "invalid tag value: 0"},
      {"07", "invalid wire type value: 7"},  // the wire type is checked before the field number
      {"0e", "invalid wire type value: 6"},
      {"0f", "invalid wire type value: 7"},
      {"80 80 80 80 10", "invalid key value: 4294967296"},
  };
  for (const auto& c : cases) {
    auto b = hex(c.bytes);
    Decoder d(b);
    uint32_t f;
    WireType wt;
    ASSERT_FALSE(d.read_key(f, wt)) << c.bytes;
    EXPECT_EQ(d.take_error().description(), c.text) << c.bytes;
  }
}

// Skips one unknown field at the top level with the given budget.
std::string skip_result(const std::vector<uint8_t>& b, uint32_t budget = kRecursionLimit) {
  Decoder d(b);
  uint32_t f;
  WireType wt;
  if (!d.read_key(f, wt)) return d.take_error().description();
  if (!d.skip(f, wt, budget)) return d.take_error().description();
  // A skip that succeeds but stops early would misread the rest as new fields, so it is told apart
  // from "ok".
  return d.p == d.end ? "ok" : "left bytes";
}

std::vector<uint8_t> nested_groups(int depth, bool with_content = false) {
  std::vector<uint8_t> b;
  for (int i = 0; i < depth; ++i) b.push_back(0x0b);  // field 1, start group
  // Field 2 as a varint of 1, placed inside the innermost group.
  if (with_content) b.insert(b.end(), {0x10, 0x01});
  for (int i = 0; i < depth; ++i) b.push_back(0x0c);  // field 1, end group
  return b;
}

TEST(WireSkip, EveryWireTypeAndGroups) {
  EXPECT_EQ(skip_result(hex("08 96 01")), "ok");
  EXPECT_EQ(skip_result(hex("09 01 02 03 04 05 06 07 08")), "ok");
  EXPECT_EQ(skip_result(hex("0d 01 02 03 04")), "ok");
  EXPECT_EQ(skip_result(hex("0a 02 aa bb")), "ok");
  // Group 1 holds a varint in field 2 and a one-byte string in field 3; 0c then closes it.
  EXPECT_EQ(skip_result(hex("0b 10 01 1a 01 00 0c")), "ok");
  EXPECT_EQ(skip_result(hex("09 01 02")), "buffer underflow");
  EXPECT_EQ(skip_result(hex("0d 01")), "buffer underflow");
  EXPECT_EQ(skip_result(hex("0a 05 aa")), "buffer underflow");
  EXPECT_EQ(skip_result(hex("0c")), "unexpected end group tag");
  EXPECT_EQ(skip_result(hex("0b 14")), "unexpected end group tag");  // ends group 2 inside group 1
  EXPECT_EQ(skip_result(hex("0b 10 01")), "invalid varint");         // input ends inside the group
}

TEST(WireSkip, GroupNestingBudget) {
  // The outermost group is skipped with 100 and each inner one with one less, so the hundredth
  // still has 1. Its end tag is read without a further skip, and the 101st group would start with
  // 0.
  EXPECT_EQ(skip_result(nested_groups(100)), "ok");
  EXPECT_EQ(skip_result(nested_groups(101)), "recursion limit reached");
  // A field inside the hundredth group is skipped with a budget of 0.
  EXPECT_EQ(skip_result(nested_groups(99, true)), "ok");
  EXPECT_EQ(skip_result(nested_groups(100, true)), "recursion limit reached");
  // A budget of 0 fails whatever the wire type.
  EXPECT_EQ(skip_result(hex("08 01"), 0), "recursion limit reached");
  EXPECT_EQ(skip_result(hex("0d 01 02 03 04"), 0), "recursion limit reached");
}

TEST(WireUtf8, Validation) {
  struct Case {
    std::string bytes;
    bool ok;
  };
  // The refusals each reach a different check: c3 is cut short, c0 is no valid lead byte, ed a0 80
  // is the surrogate U+D800, f4 90 80 80 is U+110000, and e0 80 80 is an overlong zero. The last
  // two cases put eight ASCII bytes first, so the word-wise loop runs before the byte-wise one.
  const Case cases[] = {
      {"", true},
      {"61 62 63", true},
      {"c3 a9", true},
      {"e2 82 ac", true},
      {"f0 9f 98 80", true},
      {"ff fe", false},
      {"c3", false},
      {"c0 80", false},
      {"ed a0 80", false},
      {"f4 90 80 80", false},
      {"e0 80 80", false},
      {"66 ff", false},
      {"61 61 61 61 61 61 61 61 61 c3 a9", true},
      {"61 61 61 61 61 61 61 61 80", false},
  };
  for (const auto& c : cases) {
    auto b = hex(c.bytes);
    EXPECT_EQ(valid_utf8(b.data(), b.size()), c.ok) << c.bytes;
  }
}

TEST(WireDecodeError, DisplayJoinsPathInnermostFirst) {
  DecodeError e("invalid string value: data is not UTF-8 encoded");
  // Pushed in the order a failing decode unwinds: the field that failed first, then each message
  // around it.
  e.push("DataFile", "path");
  e.push("DataFragment", "files");
  e.push("Manifest", "fragments");
  EXPECT_EQ(e.display(),
            "failed to decode Protobuf message: DataFile.path: DataFragment.files: Manifest.fragments: invalid string "
            "value: data is not UTF-8 encoded");
  // Boxing must keep the concrete type, so that a caller can downcast and still read the whole
  // path.
  auto boxed = pv::BoxError::from(e);
  ASSERT_NE(boxed.downcast<DecodeError>(), nullptr);
  EXPECT_EQ(boxed.downcast<DecodeError>()->path().size(), 3u);
}

TEST(WireDecodeError, DebugFormQuotesItsTexts) {
  // A type-URL refusal carries quotes in its description; an error that
  // holds the decode error prints it nested, in both forms.
  auto r = check_type_url("/a.B", "/a.C");
  // An assertion rather than an expectation, because the next line uses the error.
  ASSERT_FALSE(r.has_value());
  const pv::BoxError boxed = pv::BoxError::from(r.error());
  EXPECT_EQ(boxed.debug(),
            "DecodeError { description: \"expected type URL: \\\"/a.C\\\" (got: \\\"/a.B\\\")\", stack: "
            "[(\"unexpected type URL\", \"type_url\")] }");
  EXPECT_EQ(pv::debug_string_pretty(boxed),
            "DecodeError {\n"
            "    description: \"expected type URL: \\\"/a.C\\\" (got: \\\"/a.B\\\")\",\n"
            "    stack: [\n"
            "        (\n"
            "            \"unexpected type URL\",\n"
            "            \"type_url\",\n"
            "        ),\n"
            "    ],\n"
            "}");
  // With no pair pushed, the stack still prints, as an empty list.
  EXPECT_EQ(pv::debug_string(DecodeError("buffer underflow")),
            "DecodeError { description: \"buffer underflow\", stack: [] }");
}

TEST(WireTypeUrl, ComparesTheNameAfterTheLastSlash) {
  const std::string want = "/vexil.encodings.ColumnEncoding";
  struct Case {
    std::string stored;
    bool ok;
  };
  // What follows the last slash must equal the wanted name exactly, so any prefix before it
  // passes, while a leading dot after it does not.
  const Case cases[] = {
      {"/vexil.encodings.ColumnEncoding", true},
      {"type.example.com/x/vexil.encodings.ColumnEncoding", true},
      {"vexil.encodings.ColumnEncoding", false},  // no "/"
      {"/.vexil.encodings.ColumnEncoding", false},
      {"/vexil.encodings.PageLayout", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = check_type_url(c.stored, want);
    EXPECT_EQ(r.has_value(), c.ok) << c.stored;
    if (!c.ok) {
      // The text quotes both URLs whole, with the wanted one keeping its slash, though only the
      // names are compared.
      EXPECT_EQ(r.error().display(),
                "failed to decode Protobuf message: unexpected type URL.type_url: expected type URL: "
                "\"/vexil.encodings.ColumnEncoding\" (got: \"" +
                    c.stored + "\")");
    }
  }
}

TEST(WireBox, DeepCopyAndEquality) {
  Box<std::string> a;
  Box<std::string> b;
  // Two empty boxes are equal; an empty one differs from a filled one.
  EXPECT_TRUE(a == b);
  a.emplace("x");
  EXPECT_FALSE(a == b);
  b = a;
  EXPECT_TRUE(a == b);
  *b = "y";
  // Writing through the copy must not reach the source, which shared storage would allow.
  EXPECT_EQ(*a, "x");
  EXPECT_FALSE(a == b);
}

TEST(WireCodecs, ThirtyTwoBitFieldsAndZigZag) {
  // Floats: written unless equal to zero (NaN written, negative zero not).
  EXPECT_TRUE(Float::is_default(0.0f));
  EXPECT_TRUE(Float::is_default(-0.0f));
  EXPECT_FALSE(Float::is_default(std::numeric_limits<float>::quiet_NaN()));
  uint8_t buf[10];
  EXPECT_EQ(Float::write_value(buf, 1.5f) - buf, 4);
  // 1.5f is 0x3fc00000 and is written lowest byte first, so its top bytes land at the end.
  EXPECT_EQ(buf[3], 0x3f);
  EXPECT_EQ(buf[2], 0xc0);
  // The minimum is spelled as a subtraction because 2147483648 does not fit an int, and the list
  // needs a single element type.
  for (int32_t v : {0, -1, 1, -2147483647 - 1, 2147483647}) {
    EXPECT_EQ(CvtSInt32::from_wire(CvtSInt32::to_wire(v)), v);
  }
  // ZigZag interleaves the signs, 0, -1, 1, -2 becoming 0, 1, 2, 3, so small negatives stay short.
  EXPECT_EQ(CvtSInt32::to_wire(-1), 1u);
  EXPECT_EQ(CvtSInt64::to_wire(-2), 3u);
  // 32-bit kinds keep the low 32 bits unchecked.
  EXPECT_EQ(CvtInt32::from_wire((1ull << 32) + 5), 5);
  EXPECT_EQ(CvtUInt32::from_wire((1ull << 32) + 1), 1u);
  // A plain int32 is sign-extended to 64 bits instead, so -1 fills them all.
  EXPECT_EQ(CvtInt32::to_wire(-1), 0xFFFFFFFFFFFFFFFFull);
}

}  // namespace
}  // namespace pv::protogen
