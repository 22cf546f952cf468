// Index entries and the commit loop: two writers naming the same index
// while neither sees the other, and the coverage a commit records for an
// index whose writer left no trustworthy fragment set.
#include <gtest/gtest.h>

#include "index_fixture.h"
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
// trusted, so the next commit asks the index files which fragments they hold.
TEST_F(IndexDatasetTest, CommitAsksOpenedIndexesForTheirCoverage) {
  write(0, 60, WriteMode::Create);
  auto ds = reopen();
  ASSERT_EQ(ds.fragments().size(), 3u);
  auto st = block_on(create_index(ds, {"id"}, IndexType::BTree, std::nullopt, ScalarIndexParams(), false));
  ASSERT_TRUE(st.has_value()) << st.error().display();

  // Rewrite the latest manifest as an old writer's, claiming the index
  // covers fragment 0 only.
  {
    auto store = ds.object_store();
    auto path = ds.manifest_file();
    auto m = ds.manifest();
    auto indices = block_on(vexil_table::io::manifest::read_manifest_indexes(store, path, m));
    ASSERT_TRUE(indices.has_value()) << indices.error().display();
    auto list = indices.value();
    ASSERT_EQ(list.size(), 1u);
    list[0].fragment_bitmap = vexil_core::utils::mask::Bitmap{};
    list[0].fragment_bitmap->add(0);
    m.writer_version = vexil_table::format::WriterVersion{"vexil", "0.8.14"};
    auto written = block_on(vexil_table::io::manifest::write_manifest_file_to_path(
        store, m, std::optional<std::vector<IndexMetadata>>(list), path));
    ASSERT_TRUE(written.has_value()) << written.error().display();
  }

  // Any commit on top: an append of one more fragment.
  write(60, 20, WriteMode::Append);
  auto after = reopen();
  ASSERT_EQ(after.fragments().size(), 4u);
  auto list = block_on(load_indices(after));
  ASSERT_TRUE(list.has_value()) << list.error().display();
  ASSERT_EQ(list.value()->size(), 1u);
  const auto& bitmap = (*list.value())[0].fragment_bitmap;
  ASSERT_TRUE(bitmap.has_value());
  // The index holds rows of the three fragments it was built over, not the
  // appended one.
  std::vector<uint32_t> ids;
  for (uint32_t id : *bitmap) ids.push_back(id);
  std::vector<uint32_t> built_over;
  for (size_t i = 0; i < 3; ++i) built_over.push_back(uint32_t(after.fragments()[i].id));
  EXPECT_EQ(ids, built_over);
}

}  // namespace
}  // namespace vexil::index
