/*
 * Pins down the messages users see and how errors of the package and OOXML layers turn into the
 * library's own error type. A converted error keeps its detail, and the prefix comes from the kind
 * it lands in. The last case covers the shared text helpers.
 */
#include <gtest/gtest.h>

#include "mangou/common/text.h"
#include "mangou/error.h"
#include "mangou/ooxml/errors.h"

namespace mangou {
namespace {

TEST(LibraryError, DisplayTexts) {
  const std::pair<Error, const char*> cases[] = {
      {Error::Io{IoError::unexpected_eof("failed to fill whole buffer")}, "IO error: failed to fill whole buffer"},
      {Error::Parse{"p"}, "Parse error: p"},
      {Error::InvalidFormat{"f"}, "Invalid format: f"},
      {Error::NotOfficeFile{}, "Not a valid Office file"},
      {Error::CorruptedFile{"c"}, "Corrupted file: c"},
      {Error::ComponentNotFound{"n"}, "Component not found: n"},
      {Error::Xml{"x"}, "XML error: x"},
      {Error::InvalidContentType{"a/b", "c/d"}, "Invalid content type: expected a/b, got c/d"},
      {Error::Zip{"z"}, "ZIP error: z"},
      {Error::Unsupported{"u"}, "Unsupported feature: u"},
      {Error::FeatureDisabled{"ooxml"}, "Feature 'ooxml' is disabled. Enable it with --features ooxml"},
      {Error::Other{"just this"}, "just this"},
  };
  // The rows must stay in the order of the Error::Kind values, since the loop expects Io to be 0
  // and each following row to be one higher, up to Other at 11.
  int kind = 0;
  for (const auto& [e, text] : cases) {
    EXPECT_EQ(e.display(), text);
    EXPECT_EQ(static_cast<int>(e.kind()), kind++);
  }
}

TEST(LibraryError, FromPackageError) {
  using ooxml::PackageError;
  using K = PackageError::Kind;
  EXPECT_EQ(Error::from_package_error(PackageError(K::PartNotFound, "/word/document.xml")).display(),
            "Component not found: /word/document.xml");
  EXPECT_EQ(Error::from_package_error(PackageError(K::Xml, "bad")).display(), "XML error: bad");
  EXPECT_EQ(Error::from_package_error(PackageError(K::Zip, "eocd")).display(), "ZIP error: eocd");
  EXPECT_EQ(Error::from_package_error(PackageError::io(IoError::invalid_data("boom"))).display(), "IO error: boom");
  // This kind and the next have no prefix of a library kind; their message is a full sentence of
  // its own.
  EXPECT_EQ(Error::from_package_error(PackageError(K::ContentTypeNotFound, "/x.xml")).display(),
            "Content type not found for partname: /x.xml");
  EXPECT_EQ(Error::from_package_error(PackageError(K::RelationshipNotFound, "rId3")).display(),
            "Relationship not found: rId3");
}

TEST(LibraryError, FromOoxmlError) {
  using ooxml::OoxmlError;
  EXPECT_EQ(OoxmlError(OoxmlError::Xml{"m"}).to_error().display(), "XML error: m");
  EXPECT_EQ(OoxmlError(OoxmlError::PartNotFound{"p"}).to_error().display(), "Component not found: p");
  EXPECT_EQ(OoxmlError(OoxmlError::InvalidContentType{"e", "g"}).to_error().display(),
            "Invalid content type: expected e, got g");
  // The number 9 travels with the error but does not show in its text.
  EXPECT_EQ(OoxmlError(OoxmlError::Other{"o"}, 9).to_error().display(), "o");
  EXPECT_EQ(OoxmlError(OoxmlError::Other{"o"}, 9).number(), 9);
  EXPECT_EQ(OoxmlError(OoxmlError::Package{ooxml::PackageError(ooxml::PackageError::Kind::PartNotFound, "/a")})
                .to_error()
                .display(),
            "Component not found: /a");
}

TEST(CommonText, Utf16AndTrimming) {
  std::string out;
  // One valid pair stands between two lone halves, a low one in the middle and a high one at the
  // end. Drop mode leaves out the halves, while strict decoding refuses the whole input.
  const uint16_t units[] = {'a', 0xD83D, 0xDE00, 0xDC00, 'b', 0xD800};
  common::append_utf16(out, units, common::LoneSurrogate::Drop);
  EXPECT_EQ(out, "a\U0001F600b");
  EXPECT_FALSE(common::decode_utf16_strict(units));
  EXPECT_EQ(common::trim_white_space("\u00A0\u2003 mot \u3000\n"), "mot");
  EXPECT_EQ(common::trim_end_white_space("a\u2028"), "a");
  EXPECT_EQ(common::trim_white_space("  "), "");
  // 0x93 is flattened to a plain quote, yet 0x91 keeps its curly form. 0x8D has no character in
  // Windows-1252 and passes through as the same code point.
  EXPECT_EQ(common::word_8bit_char(0x93), U'"');
  EXPECT_EQ(common::word_8bit_char(0x91), U'\u2018');
  EXPECT_EQ(common::word_8bit_char(0x8D), U'\u008D');
  EXPECT_EQ(common::word_8bit_char(0x80), U'\u20AC');
  std::string hex;
  const uint8_t bytes[] = {0x0A, 0xBC, 0xFF};
  // The encoder appends, so both calls fill one string. The flag picks lower case, and 0x0A keeps
  // its leading zero.
  common::hex_encode(bytes, hex, true);
  common::hex_encode(bytes, hex, false);
  EXPECT_EQ(hex, "0abcff0ABCFF");
}

}  // namespace
}  // namespace mangou
