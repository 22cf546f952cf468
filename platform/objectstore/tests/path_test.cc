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
