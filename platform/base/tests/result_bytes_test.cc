/*
 * Exercises Result, BoxError and Bytes, then the base64, Unicode white space and markup helpers.
 * The small digit and sign functions at the top exist to drive PV_TRY through value and void
 * results. The Bytes tests follow one allocation through slices, moves and copies to pin down who
 * keeps the memory alive.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pv/base/bytes.h"
#include "pv/base/error.h"
#include "pv/base/result.h"

namespace {

using pv::Bytes;
using pv::Err;
using pv::Result;

Result<int, std::string> parse_digit(char c) {
  // The std::string is needed: adding a char to a bare literal would move the pointer instead of
  // appending.
  if (c < '0' || c > '9') return Err(std::string("not a digit: ") + c);
  return c - '0';
}

Result<int, std::string> sum_digits(std::string_view s) {
  int total = 0;
  // PV_TRY yields the digit, or returns the error from sum_digits at once. With "1x3" the loop
  // ends at x and the 3 is never looked at.
  for (char c : s) total += PV_TRY(parse_digit(c));
  return total;
}

Result<void, std::string> check_positive(int v) {
  if (v <= 0) return Err(std::string("not positive"));
  return {};
}

Result<int, std::string> checked_double(int v) {
  PV_TRY(check_positive(v));
  return v * 2;
}

TEST(Result, PropagationStopsAtFirstError) {
  EXPECT_EQ(sum_digits("123").value(), 6);
  auto r = sum_digits("1x3");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "not a digit: x");
  EXPECT_EQ(checked_double(4).value(), 8);
  EXPECT_EQ(checked_double(-1).error(), "not positive");
}

TEST(Result, CombinatorsAndMoveOnlyValues) {
  Result<std::unique_ptr<int>, std::string> r = std::make_unique<int>(5);
  // The unique_ptr cannot be copied, so r is moved from and the callback takes the pointer by
  // value.
  auto doubled = std::move(r).transform([](std::unique_ptr<int> p) { return *p * 2; });
  EXPECT_EQ(doubled.value(), 10);
  // Unlike transform, the callback returns a Result and may fail itself: 10 is above 5, so the
  // chain turns into an error here.
  auto chained = std::move(doubled).and_then([](int v) -> Result<std::string, std::string> {
    if (v > 5) return Err(std::string("too big"));
    return std::to_string(v);
  });
  EXPECT_EQ(chained.error(), "too big");
  auto recovered = std::move(chained).or_else(
      [](std::string e) -> Result<std::string, std::string> { return "recovered from " + e; });
  EXPECT_EQ(recovered.value(), "recovered from too big");
  Result<int, std::string> bad = Err(std::string("e"));
  // Replaces the error type as well as its value: the string "e" becomes its length, 1.
  auto mapped = std::move(bad).transform_error([](std::string e) { return e.size(); });
  EXPECT_EQ(mapped.error(), 1u);
  using IntResult = Result<int, std::string>;
  EXPECT_EQ(IntResult(Err(std::string("x"))).value_or(7), 7);
}

TEST(Result, WrongSideAccessAborts) {
  Result<int, std::string> bad = Err(std::string("e"));
  // The expected text is a regular expression matched against stderr, hence the escaped
  // parentheses.
  EXPECT_DEATH((void)bad.value(), "value\\(\\) of an error Result");
}

TEST(BoxError, ChainRendersEverySource) {
  auto root = pv::BoxError::msg("connection refused");
  auto mid = pv::BoxError::msg_with_source("error sending request", root);
  auto top = pv::BoxError::msg_with_source("upload failed", mid);
  EXPECT_EQ(top.display(), "upload failed");
  EXPECT_EQ(top.display_chain(), "upload failed: error sending request: connection refused");
  ASSERT_NE(top.source(), nullptr);
  EXPECT_EQ(top.source()->display(), "error sending request");
  // The last link is root, which was made without a source, so walking the chain ends in null.
  EXPECT_EQ(top.source()->source()->source(), nullptr);
}

struct CodeError : pv::ErrorValue {
  int code;
  explicit CodeError(int c) : code(c) {}
  std::string display() const override { return "code " + std::to_string(code); }
  std::string debug() const override { return "CodeError { code: " + std::to_string(code) + " }"; }
};

TEST(BoxError, DowncastFindsTheBoxedType) {
  auto e = pv::BoxError::from(CodeError(7));
  ASSERT_NE(e.downcast<CodeError>(), nullptr);
  EXPECT_EQ(e.downcast<CodeError>()->code, 7);
  EXPECT_EQ(e.debug(), "CodeError { code: 7 }");
  // Asking for another type than the boxed one gives null.
  EXPECT_EQ(pv::BoxError::msg("x").downcast<CodeError>(), nullptr);
}

TEST(Bytes, SlicesOfSlicesShareTheOwner) {
  Bytes b = Bytes::copy_from(std::string_view("hello world"));
  Bytes s1 = b.slice(6, 5);
  // Offsets count from the slice, not from the owner: 6 + 1 puts s2 at byte 7 of b.
  Bytes s2 = s1.slice(1, 3);
  EXPECT_EQ(s1.view(), "world");
  EXPECT_EQ(s2.view(), "orl");
  EXPECT_TRUE(s2.same_owner(b));
  EXPECT_EQ(s2.data(), b.data() + 7);
  // Clamped, never past the end.
  EXPECT_EQ(s1.slice(3, 100).view(), "ld");
  EXPECT_TRUE(s1.slice(10, 1).empty());
  Bytes out;
  // Unlike slice(), checked_slice refuses instead of clamping: 4 + 2 exceeds the 5 bytes of s1,
  // while 4 + 1 just fits.
  EXPECT_FALSE(s1.checked_slice(4, 2, &out));
  EXPECT_TRUE(s1.checked_slice(4, 1, &out));
  EXPECT_EQ(out.view(), "d");
}

TEST(Bytes, ForeignMemoryReleasedOnceAfterLastSlice) {
  // Declared before slice and therefore destroyed after it, because the release callback holds a
  // reference to this counter.
  int released = 0;
  static const uint8_t data[] = {1, 2, 3, 4};
  Bytes slice;
  {
    Bytes b = Bytes::wrap(data, sizeof data, [&] { ++released; });
    Bytes moved = std::move(b);
    slice = moved.slice(1, 2);
    Bytes copy = moved;
    EXPECT_EQ(released, 0);
  }
  // The three handles of the inner scope are gone, one of them moved from, yet the slice alone
  // still holds the memory.
  EXPECT_EQ(released, 0);
  EXPECT_EQ(slice[0], 2);
  slice = Bytes();
  EXPECT_EQ(released, 1);
}

TEST(Bytes, AlignedAndEquality) {
  Bytes a = Bytes::zeroed_aligned(100, 64);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data()) % 64, 0u);
  EXPECT_EQ(a.size(), 100u);
  EXPECT_EQ(a[99], 0);
  EXPECT_EQ(Bytes::copy_from(std::string_view("ab")), Bytes::from_string("ab"));
  EXPECT_NE(Bytes::copy_from(std::string_view("ab")), Bytes::from_string("abc"));
  EXPECT_TRUE(Bytes().empty());
}

}  // namespace

#include "pv/base/base64.h"

namespace {

TEST(Base64, RoundTripAndStrictDecoding) {
  struct Case {
    std::string plain, encoded;
  };
  // The last plain value has a zero byte inside, so its length is passed explicitly; a bare
  // literal would end there.
  for (const auto& c : std::vector<Case>{
           {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\xff\x00\x10", 3), "/wAQ"}}) {
    EXPECT_EQ(pv::base64_encode(c.plain), c.encoded);
    EXPECT_EQ(pv::base64_decode(c.encoded), c.plain);
  }
  // "Zh==" has the right shape but is refused: h is 33, binary 100001, and its low four bits,
  // which belong to no output byte, are not zero.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9v!", "====", "Z g="}) EXPECT_FALSE(pv::base64_decode(bad)) << bad;
}

TEST(Base64, UrlSafeFormWithoutPadding) {
  const std::string bytes("\xfb\xff\x00\x10", 4);
  EXPECT_EQ(pv::base64url_encode(bytes), "-_8AEA");
  EXPECT_EQ(pv::base64url_decode("-_8AEA"), bytes);
  EXPECT_EQ(pv::base64url_decode("Zg"), "f");
  EXPECT_FALSE(pv::base64url_decode("Zh"));
}

}  // namespace

#include "pv/base/utf8.h"

namespace {

TEST(UnicodeSpace, TrimAndBlank) {
  struct Case {
    std::string in, trimmed;
  };
  for (const auto& c : std::vector<Case>{{"  a b  ", "a b"},
                                         {"\u00a0\u3000texte\u2029", "texte"},
                                         {"\t\n", ""},
                                         {"\xff ", "\xff"},
                                         {"\u202fé\u205f", "é"}})
    EXPECT_EQ(pv::trim_unicode_white_space(c.in), c.trimmed) << c.in;
  EXPECT_TRUE(pv::is_unicode_blank(" \u1680\r\n"));
  // The byte 0xA0 is U+00A0 only when encoded as two bytes, C2 A0.
  EXPECT_FALSE(pv::is_unicode_blank(" \xa0"));       // a lone byte is not a no-break space
  EXPECT_FALSE(pv::is_unicode_white_space(0x200b));  // zero-width space is not white space
}

}  // namespace

#include "pv/base/markup.h"

namespace {

TEST(Markup, EscapesTheFourSpecialCharacters) {
  EXPECT_EQ(pv::markup_escaped("a<b> & \"c\" 'd' é"), "a&lt;b&gt; &amp; &quot;c&quot; 'd' é");
  std::string out = "x";
  pv::append_markup_escaped(out, "&");
  EXPECT_EQ(out, "x&amp;");
}

}  // namespace
