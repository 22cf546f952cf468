// Index entries and the commit loop: two writers naming the same index
// while neither sees the other, and the coverage a commit records for an
// index whose writer left no trustworthy fragment set.
#include <gtest/gtest.h>

#include "index_fixture.h"
#include "vexil/dataset/delete.h"
#include "vexil/dataset/optimize/optimize.h"
#include "vexil/io/commit/conflicts.h"
#include "vexil_table/io/manifest.h"

namespace vexil::index {
namespace {

using testing::block_on;
using testing::IndexDatasetTest;
using vexil::dataset::write::WriteMode;
using vexil_core::ErrorKind;
namespace op = vexil::dataset::op;

IndexMetadata entry(std::string name, int32_t field) {
  IndexMetadata m;
  m.name = std::move(name);
  m.fields = {field};
  m.uuid[0] = uint8_t(field + 1);
  return m;
}

vexil::dataset::Transaction tx(op::CreateIndex c) {
  return vexil::dataset::new_transaction(1, vexil::dataset::Operation{std::move(c)});
}

TEST(IndexCreationConflicts, SameNamePublishedMeanwhile) {
  struct Case {
    const char* what;
    op::CreateIndex mine;
    op::CreateIndex theirs;
    bool conflict;
  };
  std::vector<Case> cases = {
      {"same name, other field", {{entry("x", 1)}, {}}, {{entry("x", 2)}, {}}, true},
      {"same name, same field", {{entry("x", 1)}, {}}, {{entry("x", 1)}, {}}, true},
      {"other names", {{entry("x", 1)}, {}}, {{entry("y", 1)}, {}}, false},
      {"one of several names", {{entry("a", 1), entry("x", 1)}, {}}, {{entry("x", 2), entry("b", 2)}, {}}, true},
      {"theirs only removed an entry of that name", {{entry("x", 1)}, {}}, {{}, {entry("x", 1)}}, false},
      {"nothing published", {}, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(io::commit::conflicts_with(tx(c.mine), tx(c.theirs)), c.conflict) << c.what;
    const auto theirs = tx(c.theirs);
    auto st = io::commit::check_transaction_conflict(tx(c.mine), 7, &theirs);
    EXPECT_EQ(st.has_value(), !c.conflict) << c.what;
    if (!st) EXPECT_EQ(st.error().kind(), ErrorKind::CommitConflict) << c.what;
  }
}

TEST_F(IndexDatasetTest, ConcurrentCreationOfOneNameKeepsTheFirst) {
  write(0, 40, WriteMode::Create);
  auto first = reopen();
  auto second = reopen();
  auto third = reopen();
  auto st = block_on(create_index(first, {"id"}, IndexType::BTree, std::string("shared"), ScalarIndexParams(), true));
  ASSERT_TRUE(st.has_value()) << st.error().display();

  // The second writer prepared its index on the version before; its name
  // is now taken by an index it never saw, on another column.
  const uint64_t stale = second.version();
  auto clash =
      block_on(create_index(second, {"cat"}, IndexType::Bitmap, std::string("shared"), ScalarIndexParams(), true));
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().kind(), ErrorKind::CommitConflict) << clash.error().display();
  EXPECT_EQ(second.version(), stale);

  // Another name lands on top of the first writer's version.
  auto other =
      block_on(create_index(third, {"cat"}, IndexType::Bitmap, std::string("other"), ScalarIndexParams(), false));
  ASSERT_TRUE(other.has_value()) << other.error().display();

  auto list = block_on(load_indices(reopen()));
  ASSERT_TRUE(list.has_value()) << list.error().display();
  ASSERT_EQ(list.value()->size(), 2u);
  EXPECT_EQ((*list.value())[0].name, "shared");
  EXPECT_EQ(field_path_of_id(reopen().schema(), (*list.value())[0].fields[0]), "id");
  EXPECT_EQ((*list.value())[1].name, "other");
}

// A version written by an old writer: its index fragment sets are not
// trusted, so the next commit asks the index files which fragments they
// hold, whatever the kind, also when the entry carries neither details nor
// a fragment set. The coverage learnt keeps the entry through a delete.
TEST_F(IndexDatasetTest, CommitAsksOpenedIndexesForTheirCoverage) {
  struct Case {
    const char* name;
    std::string column;
    IndexType type;
    bool keep_details;
    // Absent: no fragment set at all; else the set the entry claims.
    std::optional<std::vector<uint32_t>> claimed;
  };
  const std::vector<Case> cases = {
      {"btree claiming fragment 0 only", "id", IndexType::BTree, true, std::vector<uint32_t>{0}},
      {"btree without details or fragment set", "id", IndexType::BTree, false, std::nullopt},
      {"full text without fragment set", "body", IndexType::Inverted, true, std::nullopt},
      {"full text without details or fragment set", "body", IndexType::Inverted, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(uri());
    write(0, 60, WriteMode::Create);
    auto ds = reopen();
    ASSERT_EQ(ds.fragments().size(), 3u);
    std::vector<uint32_t> built_over;
    for (const auto& f : ds.fragments()) built_over.push_back(uint32_t(f.id));
    const InvertedIndexParams text_params;
    const ScalarIndexParams scalar_params;
    const IndexParams& params =
        c.type == IndexType::Inverted ? static_cast<const IndexParams&>(text_params) : scalar_params;
    auto st = block_on(create_index(ds, {c.column}, c.type, std::nullopt, params, false));
    ASSERT_TRUE(st.has_value()) << st.error().display();
    vexil::dataset::testing::rewrite_as_old_writer(ds, [&](std::vector<IndexMetadata>& list) {
      ASSERT_EQ(list.size(), 1u);
      if (!c.keep_details) list[0].index_details.reset();
      list[0].fragment_bitmap.reset();
      if (c.claimed) {
        list[0].fragment_bitmap = vexil_core::utils::mask::Bitmap{};
        for (uint32_t id : *c.claimed) list[0].fragment_bitmap->add(id);
      }
    });

    // Any commit on top: an append of one more fragment, then a delete.
    write(60, 20, WriteMode::Append);
    auto after = reopen();
    ASSERT_EQ(after.fragments().size(), 4u);
    auto del = block_on(vexil::dataset::delete_rows(after, "id = 1"));
    ASSERT_TRUE(del.has_value()) << del.error().display();
    auto list = block_on(load_indices(reopen()));
    ASSERT_TRUE(list.has_value()) << list.error().display();
    ASSERT_EQ(list.value()->size(), 1u) << "the index was dropped";
    const auto& bitmap = (*list.value())[0].fragment_bitmap;
    if (c.type == IndexType::Inverted) {
      // A full-text index cannot tell its fragments: the entry keeps what it
      // records, here nothing, and stays.
      EXPECT_FALSE(bitmap.has_value());
    } else {
      ASSERT_TRUE(bitmap.has_value());
      // The index holds rows of the three fragments it was built over, not
      // the appended one.
      std::vector<uint32_t> ids;
      for (uint32_t id : *bitmap) ids.push_back(id);
      EXPECT_EQ(ids, built_over);
    }

    // Compaction opens an entry without details to learn its kind, and
    // rewrites it over the compacted fragment of the rows it covers (the
    // appended fragment is compacted apart).
    vexil::dataset::optimize::CompactionConfig config;
    config.fragment_row_target = 1000;
    auto to_compact = reopen();
    auto stats = block_on(vexil::dataset::optimize::compact_dataset(to_compact, config, std::nullopt));
    if (c.type == IndexType::Inverted) {
      // Without a fragment set the rewritten entry cannot be placed: the
      // compaction is refused and publishes nothing.
      ASSERT_FALSE(stats.has_value());
      EXPECT_NE(stats.error().display().find("which did not store fragment bitmap"), std::string::npos)
          << stats.error().display();
      continue;
    }
    ASSERT_TRUE(stats.has_value()) << stats.error().display();
    auto compacted = reopen();
    auto rewritten = block_on(load_indices(compacted));
    ASSERT_TRUE(rewritten.has_value()) << rewritten.error().display();
    ASSERT_EQ(rewritten.value()->size(), 1u);
    const auto& entry = (*rewritten.value())[0];
    EXPECT_NE(entry.uuid, (*list.value())[0].uuid);
    ASSERT_EQ(compacted.fragments().size(), 2u);
    ASSERT_TRUE(entry.fragment_bitmap.has_value());
    EXPECT_EQ(entry.fragment_bitmap->cardinality(), 1u);
    EXPECT_EQ(scan_ids(compacted, "id < 5"), (std::vector<int64_t>{0, 2, 3, 4}));
  }
}

}  // namespace
}  // namespace vexil::index
