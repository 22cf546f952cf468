// The index lookups of a version (column to index, name to entries) are
// built once per session and version: a handle on an older version never
// sees what a later commit added, and later handles see a new index and a
// new entry of an index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "index_fixture.h"
#include "scan_index_entries.h"
#include "vexil/dataset/commit.h"
#include "vexil/dataset/scanner/scanner.h"

namespace vexil::index {
namespace {

using testing::block_on;
using testing::IndexDatasetTest;
using vexil::dataset::write::WriteMode;

std::optional<std::string> index_name_on(const Dataset& ds, const std::string& column) {
  auto found = block_on(find_index_for_column(ds, column));
  EXPECT_TRUE(found.has_value()) << found.error().display();
  if (!found.has_value() || !found.value()) return std::nullopt;
  return found.value()->name;
}

size_t entries_named(const Dataset& ds, const std::string& name) {
  auto entries = block_on(load_indices_by_name(ds, name));
  EXPECT_TRUE(entries.has_value()) << entries.error().display();
  return entries.has_value() ? entries.value().size() : 0;
}

// Ids a full-text search for `query` finds, sorted; the error text when the
// scan fails.
vexil_core::Result<std::vector<int64_t>> searched_ids(const Dataset& ds, const std::string& query) {
  auto s = vexil::dataset::scanner::scan(ds);
  EXPECT_TRUE(s.project_str_columns({"id"}).has_value());
  vexil_index::scalar::inverted::FullTextSearchQuery q;
  q.query = query;
  EXPECT_TRUE(s.set_full_text_query(q).has_value());
  auto batches = block_on(s.try_into_batches());
  if (!batches.has_value()) return pv::Err(std::move(batches).error());
  std::vector<int64_t> out;
  for (const auto& b : batches.value()) {
    auto c = std::dynamic_pointer_cast<const pv::columnar::Int64Array>(b.column_by_name("id"));
    for (int64_t i = 0; c && i < c->len(); ++i) out.push_back(c->value(i));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<int64_t> ids_with_body(int64_t n, const std::string& word) {
  std::vector<int64_t> out;
  for (int64_t i = 0; i < n; ++i)
    if (testing::body_of(i).find(word) != std::string::npos) out.push_back(i);
  return out;
}

TEST_F(IndexDatasetTest, LookupsOfAVersionNeverServeAnother) {
  auto ds = write(0, 40, WriteMode::Create);
  {
    auto none = block_on(find_index_by_uuid(ds, "00000000-0000-0000-0000-000000000000"));
    ASSERT_TRUE(none.has_value()) << none.error().display();
    EXPECT_FALSE(none.value().has_value());
    EXPECT_EQ(entries_named(ds, "id_idx"), 0u);
  }
  ASSERT_TRUE(block_on(create_index(ds, {"id"}, IndexType::BTree, std::string("id_idx"), ScalarIndexParams(), false))
                  .has_value());
  const Dataset before = ds;
  // Looked up, hence held for that version, before the next commit.
  EXPECT_EQ(index_name_on(before, "id"), std::optional<std::string>("id_idx"));
  EXPECT_EQ(index_name_on(before, "body"), std::nullopt);
  ASSERT_NE(cached_version_indexes(before), nullptr);

  ASSERT_TRUE(
      block_on(create_index(ds, {"body"}, IndexType::Inverted, std::string("body_idx"), InvertedIndexParams(), false))
          .has_value());
  ASSERT_NE(ds.version(), before.version());
  EXPECT_EQ(index_name_on(ds, "body"), std::optional<std::string>("body_idx"));
  EXPECT_EQ(index_name_on(ds, "id"), std::optional<std::string>("id_idx"));
  EXPECT_NE(cached_version_indexes(ds), cached_version_indexes(before));

  // The older handle, and a checkout of its version, still see one index.
  EXPECT_EQ(index_name_on(before, "body"), std::nullopt);
  EXPECT_EQ(entries_named(before, "body_idx"), 0u);
  auto old = block_on(ds.checkout_version(before.version()));
  ASSERT_TRUE(old.has_value()) << old.error().display();
  EXPECT_EQ(index_name_on(old.value(), "body"), std::nullopt);
  EXPECT_EQ(entries_named(old.value(), "id_idx"), 1u);

  // A fresh handle in a new session sees both.
  auto fresh = reopen();
  EXPECT_EQ(index_name_on(fresh, "body"), std::optional<std::string>("body_idx"));
  EXPECT_EQ(entries_named(fresh, "body_idx"), 1u);
}

// Two entries of one full-text index, committed one version apart: the
// version of the first sees one entry (the other fragment is searched by
// brute force), later handles see both, and every handle finds the same rows.
TEST_F(IndexDatasetTest, ANewDeltaIsSeenByAFreshHandleAndTheSearch) {
  using namespace vexil::dataset;
  auto ds = write(0, 40, WriteMode::Create);
  ASSERT_EQ(ds.fragments().size(), 2u);
  // A commit names every entry of the index: one of the same name replaces
  // the entries it does not list.
  std::vector<IndexMetadata> entries;
  auto commit_entry = [&](size_t position) {
    entries.push_back(scanner::index_entries::entry(ds, "body_idx", "body", true, {position}));
    auto target = std::make_shared<const Dataset>(ds);
    auto tx = new_transaction(ds.version(), Operation{op::CreateIndex{entries, {}}});
    auto committed = block_on(CommitRequest(target).commit(std::move(tx)));
    ASSERT_TRUE(committed.has_value()) << committed.error().display();
    ds = std::move(committed).value();
  };
  commit_entry(0);
  const Dataset one = ds;
  EXPECT_EQ(entries_named(one, "body_idx"), 1u);
  auto first = searched_ids(one, "apple");
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first.value(), ids_with_body(40, "apple"));

  commit_entry(1);
  EXPECT_EQ(entries_named(ds, "body_idx"), 2u);
  // By name: both entries, in list order; by uuid: only the exact
  // lower-case hyphenated text finds its entry.
  auto named = block_on(find_indices_by_name(ds, "body_idx"));
  ASSERT_TRUE(named.has_value()) << named.error().display();
  ASSERT_EQ(named.value().size(), 2u);
  EXPECT_EQ(named.value()[0].uuid, entries[0].uuid);
  EXPECT_EQ(named.value()[1].uuid, entries[1].uuid);
  const std::string text = vexil_table::format::uuid_to_string(entries[1].uuid);
  ASSERT_EQ(text.size(), 36u);
  std::string upper = text, braced = "{" + text + "}", bare;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  for (char c : text)
    if (c != '-') bare.push_back(c);
  auto exact = block_on(find_index_by_uuid(ds, text));
  ASSERT_TRUE(exact.has_value()) << exact.error().display();
  ASSERT_TRUE(exact.value().has_value());
  EXPECT_EQ(exact.value()->fragment_bitmap, entries[1].fragment_bitmap);
  std::vector<std::string> others{braced, bare, std::string()};
  if (upper != text) others.push_back(upper);
  for (const std::string& other : others) {
    auto found = block_on(find_index_by_uuid(ds, other));
    ASSERT_TRUE(found.has_value()) << found.error().display();
    EXPECT_FALSE(found.value().has_value()) << "'" << other << "'";
  }
  EXPECT_EQ(entries_named(one, "body_idx"), 1u);
  auto fresh = reopen();
  EXPECT_EQ(entries_named(fresh, "body_idx"), 2u);
  for (const Dataset* handle : std::vector<const Dataset*>{&one, &ds, &fresh}) {
    for (const std::string word : {"apple", "pear"}) {
      auto found = searched_ids(*handle, word);
      ASSERT_TRUE(found.has_value()) << found.error().display();
      EXPECT_EQ(found.value(), ids_with_body(40, word)) << word << " at version " << handle->version();
    }
  }
}

}  // namespace
}  // namespace vexil::index
