/*
 * Commits two versions of a tiny dataset and checks named tags on them: creating, listing, moving,
 * deleting and checking out by tag, and the error kind for each refused request. The versions
 * differ in their row count, so a checkout can be told apart by its data as well as its number. A
 * second group lets several threads create the same tag at once, on a local directory and on an
 * in-memory store, and expects exactly one to succeed. Both stores share one racing helper, which
 * needs versions 1 and 2 to exist and the tag to be absent.
 */
#include <gtest/gtest.h>

#include <thread>

#include "dataset_test_support.h"
#include "pv/objectstore/memory.h"
#include "vexil/dataset/builder.h"
#include "vexil/dataset/commit.h"

namespace vexil::dataset {
namespace {

using namespace vexil::dataset::testing;
using pv::runtime::block_on;
using vexil_core::ErrorKind;

// The read version starts at 0 for the commit that creates the dataset. For the second commit the
// caller sets it to 1.
Transaction overwrite_rows(uint64_t rows) {
  return new_transaction(0, Operation{op::Overwrite{{fragment(0, rows)}, two_columns(), std::nullopt}});
}

// Leaves version 1 with one row and version 2 with two rows in a scratch directory, which is
// removed after each test.
class HandleTags : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_dir("tags");
    uri_ = (dir_ / "ds.vexil").string();
    CommitRequest first(uri_);
    first.v2_manifest_paths = true;
    v1_ = block_on(std::move(first).commit(overwrite_rows(1))).value();
    auto t = overwrite_rows(2);
    t.read_version = 1;
    // Commits through the handle of version 1 and not through the path, so the request already
    // knows the dataset.
    v2_ = block_on(CommitRequest(std::make_shared<const Dataset>(v1_)).commit(t)).value();
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string uri_;
  Dataset v1_, v2_;
};

TEST_F(HandleTags, CreateListCheckoutUpdateDelete) {
  const refs::Tags& tags = v2_.tags();
  ASSERT_TRUE(block_on(tags.create("first", 1)).has_value());
  ASSERT_TRUE(block_on(tags.create("second", 2)).has_value());
  auto listed = block_on(tags.list());
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  ASSERT_EQ(listed.value().size(), 2u);
  EXPECT_EQ(listed.value().at("first").version, 1u);

  auto at_first = block_on(v2_.checkout_tag("first"));
  ASSERT_TRUE(at_first.has_value()) << at_first.error().display();
  EXPECT_EQ(at_first.value().version(), 1u);
  // One row is the mark of version 1, so the right manifest was loaded and not just the right
  // number reported.
  EXPECT_EQ(at_first.value().fragments()[0].physical_rows, 1u);

  ASSERT_TRUE(block_on(tags.update("first", 2)).has_value());
  EXPECT_EQ(block_on(tags.get_version("first")).value(), 2u);
  ASSERT_TRUE(block_on(tags.delete_("first")).has_value());
  EXPECT_EQ(block_on(v2_.checkout_tag("first")).error().kind(), ErrorKind::RefNotFound);

  // Asks for version 1 while the tag names 2, so a create that overwrote the tag would show in the
  // version read back.
  auto dup = block_on(tags.create("second", 1));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind(), ErrorKind::RefConflict);
  EXPECT_EQ(block_on(tags.get_version("second")).value(), 2u) << "a refused create leaves the tag";
  EXPECT_EQ(block_on(tags.create("third", 9)).error().kind(), ErrorKind::VersionNotFound);
}

// Many creators of one tag at once, each with its own handle: one wins,
// every other one is told the tag exists, and the tag names the winner's
// version.
void race_creators(const std::vector<Dataset>& handles) {
  std::vector<std::thread> threads;
  // Each thread writes its own slot, so no lock is needed, and the slots are read only after all
  // threads are joined. The codes are 1 for created, 0 for a conflict and 2 for another error.
  std::vector<int> outcome(handles.size(), -1);
  for (size_t i = 0; i < handles.size(); ++i) {
    threads.emplace_back([&, i] {
      // Even creators ask for version 1 and odd ones for version 2, so the stored version tells
      // something about who won.
      auto r = block_on(handles[i].tags().create("release", 1 + i % 2));
      outcome[i] = r.has_value() ? 1 : (r.error().kind() == ErrorKind::RefConflict ? 0 : 2);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(outcome.begin(), outcome.end(), 1), 1);
  // With eight handles this wants seven conflicts, so a single error of another kind fails the
  // check.
  EXPECT_EQ(std::count(outcome.begin(), outcome.end(), 0), long(handles.size() - 1));
  // If creator 3 won, the tag must name version 1 + 3 % 2 = 2. A loser overwriting it with version
  // 1 would be caught.
  const size_t winner = std::find(outcome.begin(), outcome.end(), 1) - outcome.begin();
  EXPECT_EQ(block_on(handles[0].tags().get_version("release")).value(), 1 + winner % 2);
}

TEST_F(HandleTags, OnlyOneOfManySimultaneousCreatorsWins) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::vector<Dataset> handles;
    for (int i = 0; i < 8; ++i) handles.push_back(block_on(DatasetBuilder::from_uri(uri_).load()).value());
    race_creators(handles);
    // The next round needs the tag gone, or all its creators would be refused.
    ASSERT_TRUE(block_on(handles[0].tags().delete_("release")).has_value());
  }
}

TEST(HandleTagsInMemory, OnlyOneOfManySimultaneousCreatorsWins) {
  vexil_io::StoreParams params;
  // This one store goes both into the parameters and into the object store below. A second
  // InMemory would be a separate, empty store.
  params.given_store = std::make_pair(pv::objectstore::InMemory::make(), *vexil_io::Url::parse("memory://b/ds"));
  CommitRequest first("memory://b/ds");
  first.store_params = params;
  first.commit_handler = std::make_shared<vc::RenameCommitHandler>();
  first.object_store = std::make_shared<const vexil_io::ObjectStore>(vexil_io::object_store::object_store_new(
      params.given_store->first, params.given_store->second, std::nullopt, nullptr, false, true, 64, 3));
  auto v1 = block_on(std::move(first).commit(overwrite_rows(1)));
  ASSERT_TRUE(v1.has_value()) << v1.error().display();
  auto t = overwrite_rows(2);
  t.read_version = 1;
  auto v2 = block_on(CommitRequest(std::make_shared<const Dataset>(v1.value())).commit(t));
  ASSERT_TRUE(v2.has_value()) << v2.error().display();
  // Here the handles are six copies of one dataset, not opened separately as in the directory
  // test.
  race_creators(std::vector<Dataset>(6, v2.value()));
}

}  // namespace
}  // namespace vexil::dataset
