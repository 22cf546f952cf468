// The kind of an index as the full-text planner finds it: the index
// details decide alone, a list column's index is a label list whatever its
// directory holds, a kind read from storage is remembered even when the
// directory changes afterwards, and every planning of a search naming no
// column asks the session for the kinds again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "index_fixture.h"
#include "dataset_test_support.h"
#include "pv/base/random.h"
#include "vexil/dataset/scanner/scanner.h"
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

// Entries without details: the planner of a search naming no column tells
// the kinds through the session's kind cache at every planning, with or
// without a task, so a kind the session holds decides, and each of those
// plannings counts one hit per indexed string column and no miss.
TEST_F(IndexDatasetTest, FullTextPlanningAsksTheSessionForTheKindsEachTime) {
  auto built = write(0, 40, WriteMode::Create);
  ASSERT_TRUE(
      block_on(create_index(built, {"body"}, IndexType::Inverted, "body_text", InvertedIndexParams{}, false)).has_value());
  ASSERT_TRUE(
      block_on(create_index(built, {"cat"}, IndexType::BTree, std::nullopt, ScalarIndexParams{}, false)).has_value());
  std::string body_uuid;
  vexil::dataset::testing::rewrite_as_old_writer(built, [&](std::vector<IndexMetadata>& list) {
    ASSERT_EQ(list.size(), 2u);
    for (auto& e : list) {
      e.index_details.reset();
      if (e.name == "body_text") body_uuid = vexil_table::format::uuid_to_string(e.uuid);
    }
  });
  ASSERT_FALSE(body_uuid.empty());
  auto ds = reopen();
  auto& cache = ds.session()->indexes();
  using Planned = std::optional<Result<pv::query::ExecutionPlanRef>>;
  struct Way {
    const char* name;
    std::function<Planned(const vexil::dataset::scanner::Scanner&)> plan;
  };
  const Way ways[] = {
      {"with a task", [](const auto& s) { return Planned(block_on(s.create_plan())); }},
      {"without a task", [](const auto& s) { return s.plan_at_once(); }},
  };
  auto plan_once = [&](const Way& way) {
    auto s = vexil::dataset::scanner::scan(ds);
    vexil::dataset::scanner::FullTextSearchQuery q;
    q.query = "apple";
    EXPECT_TRUE(s.set_full_text_query(q).has_value());
    return way.plan(s);
  };
  // The first planning finds the kinds in storage and leaves them with the
  // session.
  auto first = plan_once(ways[0]);
  ASSERT_TRUE(first && first->has_value()) << (first ? first->error().display() : "no plan");
  ASSERT_EQ(cache.kind_cache().size(), 2u);
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    const uint64_t hits = cache.hits(), misses = cache.misses();
    auto planned = plan_once(way);
    ASSERT_TRUE(planned && planned->has_value()) << (planned ? planned->error().display() : "no plan");
    EXPECT_EQ(cache.hits(), hits + 2);
    EXPECT_EQ(cache.misses(), misses);
    // The session now says the text column's index is not a full-text one.
    cache.kind_cache().insert(body_uuid, ScalarIndexKind::BTree, 1);
    auto refused = plan_once(way);
    ASSERT_TRUE(refused && !refused->has_value());
    EXPECT_NE(refused->error().display().find(
                  "Cannot perform full text search unless an INVERTED index has been created on at least one column"),
              std::string::npos)
        << refused->error().display();
    cache.kind_cache().insert(body_uuid, ScalarIndexKind::Inverted, 1);
  }
}

}  // namespace
}  // namespace vexil::index
