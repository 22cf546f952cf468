#include <gtest/gtest.h>

#include "pv/objectstore/error.h"
#include "pv/objectstore/local.h"
#include "pv/objectstore/path.h"

namespace pv::objectstore {
namespace {

TEST(PathTest, ParseTable) {
  struct Case {
    std::string in;
    std::optional<std::string> raw;  // nullopt: refused
  };
  std::vector<Case> cases = {
      {"a/b/c", "a/b/c"},
      {"/a/b/", "a/b"},
      {"", ""},
      {"/", ""},
      {"a//b", std::nullopt},
      {"a/./b", std::nullopt},
      {"a/../b", std::nullopt},
      {"data/db.vexil", "data/db.vexil"},
  };
  for (const auto& c : cases) {
    auto p = Path::parse(c.in);
    if (c.raw) {
      ASSERT_TRUE(p.has_value()) << c.in;
      EXPECT_EQ(p.value().as_str(), *c.raw) << c.in;
    } else {
      EXPECT_FALSE(p.has_value()) << c.in;
    }
  }
}

TEST(PathTest, AbsoluteFilesystemPathLosesLeadingSlashAndLocalStorePutsItBack) {
  auto p = Path::from_absolute_path("/tmp/x/y.bin").value();
  EXPECT_EQ(p.as_str(), "tmp/x/y.bin");
  EXPECT_EQ(p.debug(), "Path { raw: \"tmp/x/y.bin\" }");
  EXPECT_EQ(LocalFileSystem().path_to_filesystem(p), std::filesystem::path("/tmp/x/y.bin"));
  EXPECT_FALSE(Path::from_absolute_path("rel/x").has_value());
}

// A child name is written as one segment: what would split it or make it
// stand for a directory of its own is escaped, and the result is a path the
// strict parse takes back unchanged.
TEST(PathTest, ChildEscapesWhatWouldChangeThePathsShape) {
  struct Case {
    std::string name;
    std::string segment;
  };
  const std::vector<Case> cases = {
      {"data.vexil", "data.vexil"},
      {"a/b", "a%2Fb"},
      {"../x", "..%2Fx"},
      {"%2F", "%252F"},
      {"x%y", "x%25y"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {".hidden", ".hidden"},
      {std::string("a\0b", 3), "a%00b"},
      {"line\nbreak\x7F", "line%0Abreak%7F"},
      {"back\\slash", "back%5Cslash"},
      {"a b", "a b"},
      {"\xC3\xA9t\xC3\xA9 \xE7\x89\x88", "\xC3\xA9t\xC3\xA9 \xE7\x89\x88"},
  };
  const Path parent = Path::parse("db/t.vexil").value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Path::encode_segment(c.name), c.segment);
    const Path p = parent.child(c.name);
    EXPECT_EQ(p.as_str(), "db/t.vexil/" + c.segment);
    EXPECT_EQ(p.filename(), c.segment);
    EXPECT_TRUE(p.has_prefix(parent));
    auto again = Path::parse(p.as_str());
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(again.value(), p);
    EXPECT_EQ(Path().child(c.name).as_str(), c.segment);
  }
  // An empty name adds no segment (and no trailing "/").
  EXPECT_EQ(parent.child(""), parent);
  EXPECT_EQ(Path().child("").as_str(), "");
}

// A stored segment (a listed name) is joined as it stands, so an escape in
// it is not escaped again; what no segment may be is refused.
TEST(PathTest, StoredSegmentsJoinUnchanged) {
  const Path parent = Path::parse("d").value();
  for (std::string_view stored : {"a%2Fb", "x%y", "%2E%2E", "\xC3\xA9"}) {
    auto p = parent.child_stored(stored);
    ASSERT_TRUE(p.has_value()) << stored;
    EXPECT_EQ(p.value().as_str(), "d/" + std::string(stored));
  }
  EXPECT_EQ(Path().child_stored("a").value().as_str(), "a");
  for (std::string_view bad : std::vector<std::string_view>{"", ".", "..", "a/b", std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(parent.child_stored(bad).has_value()) << bad;
  }
}

TEST(PathTest, PrefixIsSegmentWise) {
  auto p = Path::parse("a/bc/d").value();
  EXPECT_TRUE(p.has_prefix(Path::parse("a/bc").value()));
  EXPECT_FALSE(p.has_prefix(Path::parse("a/b").value()));
  EXPECT_TRUE(p.has_prefix(Path()));
  EXPECT_EQ(p.filename(), "d");
}

TEST(ErrorTest, DisplayTexts) {
  EXPECT_EQ(Error::generic("LocalFileSystem", pv::BoxError::msg("boom")).display(),
            "Generic LocalFileSystem error: boom");
  EXPECT_EQ(Error::join_error(pv::BoxError::msg("gone")).display(), "Error joining spawned task: gone");
  EXPECT_EQ(Error::not_supported(pv::BoxError::msg("x")).display(), "Operation not supported: x");
}

}  // namespace
}  // namespace pv::objectstore
