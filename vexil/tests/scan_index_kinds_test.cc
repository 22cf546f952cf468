// The kind of an index as the full-text planner finds it: the index
// details decide alone, a list column's index is a label list whatever its
// directory holds, and a kind read from storage is remembered even when
// the directory changes afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "index_fixture.h"
#include "pv/base/random.h"
#include "vexil/index/scalar/scalar.h"

namespace vexil::index {
namespace {

namespace fs = std::filesystem;
using testing::block_on;
using testing::IndexDatasetTest;
using vexil::dataset::write::WriteMode;

IndexMetadata entry_with_uuid(std::string* text_out) {
  IndexMetadata m;
  auto text = pv::uuid_v4();
  for (size_t i = 0, j = 0; j < 16; i += 2) {
    if (text[i] == '-') ++i;
    m.uuid[j++] = uint8_t(std::stoi(text.substr(i, 2), nullptr, 16));
  }
  *text_out = text;
  return m;
}

TEST_F(IndexDatasetTest, KindDetectionAgainstDirectoryContents) {
  auto ds = write(0, 20, WriteMode::Create);
  auto& cache = ds.session()->indexes();
  struct Case {
    std::string name;
    std::string column;
    std::optional<std::string> details_url;
    std::vector<std::string> files;
    ScalarIndexKind kind;
    std::vector<std::string> later_files;  // written after the first detection
  };
  const std::vector<Case> cases = {
      {"list column with a full-text marker", "tags", std::nullopt, {"invert.vexil"}, ScalarIndexKind::LabelList, {}},
      {"details over both markers",
       "cat",
       std::string(kBTreeDetailsUrl),
       {"bitmap_page_lookup.vexil", "invert.vexil"},
       ScalarIndexKind::BTree,
       {}},
      {"remembered after the markers change", "body", std::nullopt, {}, ScalarIndexKind::BTree, {"invert.vexil"}},
      {"full-text marker",
       "body",
       std::nullopt,
       {"invert.vexil"},
       ScalarIndexKind::Inverted,
       {"bitmap_page_lookup.vexil"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    IndexMetadata m = entry_with_uuid(&text);
    if (c.details_url) m.index_details = ::pb::vexil::table::Any{*c.details_url, ""};
    auto dir = dir_ / "ds.vexil" / "_indices" / text;
    auto put = [&](const std::vector<std::string>& files) {
      fs::create_directories(dir);
      for (const auto& f : files) std::ofstream(dir / f) << "x";
    };
    put(c.files);
    const uint64_t misses = cache.misses();
    auto first = block_on(scalar::detect_scalar_index_type(ds, m, c.column));
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(first.value(), c.kind);
    // Details never reach the kind cache.
    EXPECT_EQ(cache.misses(), misses + (c.details_url ? 0 : 1));
    put(c.later_files);
    auto second = block_on(scalar::detect_scalar_index_type(ds, m, c.column));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second.value(), c.kind);
  }
}

}  // namespace
}  // namespace vexil::index
