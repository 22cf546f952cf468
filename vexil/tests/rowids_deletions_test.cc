/*
 * Checks reading deletion vectors through a dataset context, matching ordered fragment ids to
 * fragments, and dropping the values whose row address is deleted or points to no fragment. The
 * fixture writes real deletion files to a scratch directory. Removing such a file tells a cached
 * answer, which still succeeds, from a fresh read, which fails.
 */
#include <gtest/gtest.h>

#include "rowids_fixture.h"
#include "vexil/dataset/rowids/deletions.h"

namespace vexil::dataset::rowids {
namespace {

using pv::runtime::block_on;
using vexil_core::ErrorKind;
using vexil_table::format::make_fragments;
namespace deletion = vexil_core::utils::deletion;

class Deletions : public testing::LocalDatasetDir {};

// The fragment id takes the upper 32 bits and the offset the lower 32: addr(1, 3) is 4294967299.
// An offset of 2^32 or more would spill into the fragment bits.
constexpr uint64_t addr(uint64_t fragment, uint64_t offset) { return (fragment << 32) | offset; }

TEST_F(Deletions, VectorThroughTheCache) {
  Fragment none = fragment(0, 10);
  auto r0 = block_on(deletion_vector_if_any(ctx_, none));
  ASSERT_TRUE(r0.has_value());
  // No deletion file is a success with an empty optional, which callers can tell apart from a
  // failed read.
  EXPECT_FALSE(r0.value().has_value());

  Fragment some = fragment(1, 10, {3, 4});
  auto r1 = block_on(deletion_vector_if_any(ctx_, some));
  ASSERT_TRUE(r1.has_value()) << r1.error().display();
  ASSERT_TRUE(r1.value().has_value());
  EXPECT_EQ(deletion::deletion_vector_to_sorted_iter(**r1.value()), (std::vector<uint32_t>{3, 4}));

  // Cached under the deletion file's path: served once the file is gone.
  remove_deletion_file(some);
  auto r2 = block_on(deletion_vector_if_any(ctx_, some));
  ASSERT_TRUE(r2.has_value() && r2.value().has_value());
  // Comparing pointers shows that the cached object itself is handed out, not an equal copy.
  EXPECT_EQ(r2.value()->get(), r1.value()->get());
  // With a cache that stores nothing the load must go to the disk, and the absent file is an error
  // rather than "no deletions".
  EXPECT_FALSE(block_on(deletion_vector_if_any(uncached(), some)).has_value());
}

// The two results are held separately, so a fragment without row-id metadata still yields its
// deletions next to the row-id error.
TEST_F(Deletions, RowIdsAndDeletionsStandApart) {
  Fragment f = fragment(2, 10, {1});  // no row-id metadata
  auto both = block_on(load_row_ids_and_deletions(ctx_, f));
  ASSERT_FALSE(both.row_ids.has_value());
  EXPECT_EQ(both.row_ids.error().message(), "Missing row id meta");
  ASSERT_TRUE(both.deletions.has_value());
  ASSERT_TRUE(both.deletions.value().has_value());
  EXPECT_TRUE(deletion::deletion_vector_contains(**both.deletions.value(), 1));
}

TEST_F(Deletions, FragmentsByOrderedIds) {
  std::vector<Fragment> frags = {fragment(1, 1), fragment(4, 1), fragment(6, 1)};
  // The answer has one slot for each id asked, in the same order. Ids 0, 2 and 9 lie below,
  // between and above the fragments and give empty slots.
  auto got = fragments_by_ordered_ids(frags, {0, 1, 2, 4, 6, 9});
  ASSERT_TRUE(got.has_value());
  std::vector<std::optional<uint64_t>> ids;
  for (const auto& f : got.value()) ids.push_back(f ? std::optional<uint64_t>(f->id) : std::nullopt);
  EXPECT_EQ(ids, (std::vector<std::optional<uint64_t>>{std::nullopt, 1, std::nullopt, 4, 6, std::nullopt}));

  // The ids must strictly ascend. In {7, 8, 8} no id matches a fragment, so the repeat has to be
  // caught without relying on a match.
  for (const std::vector<uint32_t>& bad :
       {std::vector<uint32_t>{4, 1}, std::vector<uint32_t>{1, 1}, std::vector<uint32_t>{7, 8, 8}}) {
    auto r = fragments_by_ordered_ids(frags, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
  }
}

TEST_F(Deletions, FilterDeletedAddresses) {
  // Ids 2 and 3 are left out, so addresses can point into a gap as well as past the last fragment.
  auto frags = make_fragments({fragment(0, 10), fragment(1, 10, {3}), fragment(4, 10, {0, 9})});
  struct Case {
    std::string name;
    std::vector<uint64_t> values;
    std::vector<uint64_t> addrs;
    std::vector<uint64_t> want;
  };
  // Values and addresses pair up by position, and survivors keep the input order. In the worked
  // example 30, 20 and 10 go with (1,5), (0,2) and (1,3); only offset 3 of fragment 1 is deleted,
  // so 30 and 20 remain. A repeated address is judged at each occurrence, and the all-ones address
  // names fragment 4294967295, which is not listed, so its value is dropped.
  std::vector<Case> cases = {
      {"empty", {}, {}, {}},
      {"worked example", {30, 20, 10}, {addr(1, 5), addr(0, 2), addr(1, 3)}, {30, 20}},
      {"no deletion file", {3, 1, 2}, {addr(0, 3), addr(0, 1), addr(0, 2)}, {3, 1, 2}},
      {"missing fragments below, between, above", {1, 2, 3, 4}, {addr(2, 0), addr(0, 0), addr(3, 1), addr(99, 0)}, {2}},
      {"descending", {9, 8, 7}, {addr(4, 8), addr(4, 5), addr(1, 2)}, {9, 8, 7}},
      {"every copy of a deleted address",
       {1, 2, 3, 4, 5},
       {addr(1, 3), addr(1, 3), addr(1, 4), addr(1, 3), addr(4, 9)},
       {3}},
      {"repeated live address", {1, 2}, {addr(4, 5), addr(4, 5)}, {1, 2}},
      {"all-ones address", {1}, {~uint64_t{0}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = block_on(filter_deleted_addresses(ctx_, frags, c.values, c.addrs));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r.value(), c.want);
  }
}

TEST_F(Deletions, FilterWhereTheVersionListsFragmentsOutOfIdOrder) {
  // A rewrite puts its new fragments where the old ones stood: a version
  // may list a higher id before lower ones.
  auto frags = make_fragments({fragment(5, 10, {2}), fragment(1, 10), fragment(3, 10, {0})});
  // Values 2 and 5 sit at (5,2) and (3,0), both deleted, which leaves 1, 3 and 4.
  auto r = block_on(filter_deleted_addresses(ctx_, frags, {1, 2, 3, 4, 5},
                                             {addr(1, 4), addr(5, 2), addr(3, 1), addr(5, 1), addr(3, 0)}));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r.value(), (std::vector<uint64_t>{1, 3, 4}));

  // The ids asked must ascend, but the fragment list need not: 1, 3 and 5 are found in a list
  // ordered 5, 1, 3.
  auto got = fragments_by_ordered_ids(*frags, {0, 1, 3, 5});
  ASSERT_TRUE(got.has_value());
  std::vector<std::optional<uint64_t>> ids;
  for (const auto& f : got.value()) ids.push_back(f ? std::optional<uint64_t>(f->id) : std::nullopt);
  EXPECT_EQ(ids, (std::vector<std::optional<uint64_t>>{std::nullopt, 1, 3, 5}));
}

TEST_F(Deletions, FilterReportsAnUnreadableDeletionFile) {
  Fragment broken = fragment(1, 10, {3});
  // The fragment still names its deletion file, so a read of it fails instead of finding no
  // deletions.
  remove_deletion_file(broken);
  auto frags = make_fragments({fragment(0, 10), broken});
  // Only fragments that an address points into are read.
  auto fine = block_on(filter_deleted_addresses(uncached(), frags, {1}, {addr(0, 1)}));
  ASSERT_TRUE(fine.has_value()) << fine.error().display();
  EXPECT_EQ(fine.value(), (std::vector<uint64_t>{1}));
  // One address into the broken fragment fails the whole call; the value at (0,1) is not returned
  // as a partial answer.
  EXPECT_FALSE(block_on(filter_deleted_addresses(uncached(), frags, {1, 2}, {addr(0, 1), addr(1, 1)})).has_value());
}

}  // namespace
}  // namespace vexil::dataset::rowids
