/*
 * Exercises the masks an index prefilter derives from a dataset version, the indices searched and
 * an optional filter loader. Test manifests are built in memory and handed to
 * IndexPrefilter::create, which exposes a deletion mask and a loaded filter, either of them null
 * when there is nothing to compute. A mask is read in two steps: wait_ready must succeed before
 * cached_value is taken. With stable row ids the deletion mask is an allow list of live ids,
 * shared between prefilters through the metadata cache in ctx_.
 */
#include <gtest/gtest.h>

#include "rowids_fixture.h"
#include "vexil/index/prefilter.h"

namespace vexil::index::prefilter {
namespace {

using pv::runtime::block_on;
using vexil_table::format::Fragment;
using vexil_table::format::IndexMetadata;
using vexil_table::format::kFlagStableRowIds;
using vexil_table::format::make_fragments;
using vexil_table::rowids::RowIdSequence;
namespace mask = vexil_core::utils::mask;

class Prefilter : public testing::LocalDatasetDir {
 protected:
  // Builds a version whose manifest lives only in memory. Fragment ids may have gaps, so the
  // highest id is taken from the fragments rather than from their number; with no fragments it
  // stays 0.
  DatasetVersion version(std::vector<Fragment> frags, uint64_t flags = 0) {
    auto m = std::make_shared<vexil_table::format::Manifest>();
    m->fragments = make_fragments(std::move(frags));
    m->reader_feature_flags = flags;
    uint32_t max = 0;
    for (const auto& f : *m->fragments) max = std::max<uint32_t>(max, uint32_t(f.id));
    m->max_fragment_id = max;
    return DatasetVersion{ctx_, m};
  }
  // Always records a bitmap, even for an empty list. That differs from a default IndexMetadata,
  // which has no bitmap and is taken to cover every id up to the highest.
  static IndexMetadata index_over(std::vector<uint32_t> ids) {
    IndexMetadata m;
    mask::Bitmap b;
    for (uint32_t id : ids) b.add(id);
    m.fragment_bitmap = b;
    return m;
  }
};

TEST_F(Prefilter, CoveredFragments) {
  EXPECT_TRUE(covered_fragment_ids({}, 5).empty());
  // Ids shared by two indices come out once, in ascending order, and the bound of 9 adds none.
  EXPECT_EQ(covered_fragment_ids({index_over({1, 3}), index_over({3, 4})}, 9), (std::vector<uint32_t>{1, 3, 4}));
  // One index without a bitmap widens the result to every id from 0 through the bound, inclusive.
  EXPECT_EQ(covered_fragment_ids({index_over({1}), IndexMetadata{}}, 3), (std::vector<uint32_t>{0, 1, 2, 3}));
}

// Whether an index's fragments need no deletion mask, decided from the
// manifest: a covered fragment gone from the version (past the last id, in
// a gap, before the first) or any deletion file needs one.
TEST_F(Prefilter, DeletionsUnmaskedOnlyWhenEveryCoveredFragmentIsLiveAndWhole) {
  // Has no bitmap, so coverage comes from the manifest's highest id. With fragments 0 and 2 it
  // covers 0, 1 and 2, and the absent 1 forces a mask; with 0 and 1 nothing is absent.
  const IndexMetadata unrecorded;
  struct Case {
    const char* what;
    std::vector<Fragment> fragments;
    std::vector<IndexMetadata> indices;
    bool unmasked;
  };
  const Case cases[] = {
      {"all covered", {fragment(0, 4), fragment(1, 4), fragment(2, 4)}, {index_over({0, 1, 2})}, true},
      {"some covered", {fragment(0, 4), fragment(1, 4), fragment(2, 4)}, {index_over({1})}, true},
      {"covers none", {fragment(0, 4)}, {index_over({})}, true},
      {"past the last", {fragment(0, 4), fragment(1, 4)}, {index_over({0, 2})}, false},
      {"before the first", {fragment(1, 4), fragment(2, 4)}, {index_over({0, 1})}, false},
      {"in a gap", {fragment(0, 4), fragment(2, 4)}, {index_over({1})}, false},
      {"around a gap", {fragment(0, 4), fragment(2, 4)}, {index_over({0, 2})}, true},
      {"second index gone", {fragment(0, 4), fragment(1, 4)}, {index_over({0}), index_over({5})}, false},
      {"deleted rows", {fragment(0, 4), fragment(1, 4, {2})}, {index_over({0, 1})}, false},
      {"unrecorded, every id", {fragment(0, 4), fragment(1, 4)}, {unrecorded}, true},
      {"unrecorded, a gap", {fragment(0, 4), fragment(2, 4)}, {unrecorded}, false},
      {"no fragment", {}, {index_over({0})}, false},
  };
  for (const auto& c : cases) {
    auto v = version(c.fragments);
    EXPECT_EQ(deletions_unmasked(*v.manifest, c.indices), c.unmasked) << c.what;
    // What the prefilter itself decides: a deletion mask exactly when one
    // is needed.
    auto p = IndexPrefilter::create(v, c.indices, nullptr);
    EXPECT_EQ(p.deleted_ids() == nullptr, c.unmasked) << c.what;
    if (p.deleted_ids()) EXPECT_TRUE(block_on(p.deleted_ids()->wait_ready()).has_value()) << c.what;
  }
}

// Fails with an I/O error, a different kind from the PrerequisiteFailed that waiters see, so the
// tests can tell the wrapping from the cause.
class FailingLoader : public PrefilterLoader {
 public:
  Task<vexil_core::Result<RowIdMask>> load() override {
    co_return pv::Err(vexil_core::Error::io(pv::BoxError::msg("filter broke")));
  }
};
// Yields a mask that selects no row, which the test can recognise when it comes back through
// filtered_ids.
class AllowLoader : public PrefilterLoader {
 public:
  Task<vexil_core::Result<RowIdMask>> load() override { co_return RowIdMask::allow_nothing(); }
};

// Both pointers are null here, so callers must test them before waiting, and final_mask is empty
// without any wait.
TEST_F(Prefilter, NothingToComputeWithoutDeletionsOrLoader) {
  auto p = IndexPrefilter::create(version({fragment(0, 10), fragment(1, 10)}), {index_over({0, 1})}, nullptr);
  EXPECT_EQ(p.deleted_ids(), nullptr);
  EXPECT_EQ(p.filtered_ids(), nullptr);
  EXPECT_FALSE(p.final_mask().has_value());
}

TEST_F(Prefilter, DeletedAndMissingRowsBlocked) {
  auto v = version({fragment(0, 10), fragment(1, 10, {2, 7})});
  // The index still covers fragment 5, which the version does not hold.
  auto p = IndexPrefilter::create(v, {index_over({0, 1, 5})}, std::make_unique<AllowLoader>());
  ASSERT_NE(p.deleted_ids(), nullptr);
  ASSERT_TRUE(block_on(p.deleted_ids()->wait_ready()).has_value());
  auto m = p.deleted_ids()->cached_value().value();
  // An address is the fragment id in the upper 32 bits and the row offset in the lower. Rows 2 and
  // 7 of fragment 1 are deleted; fragment 5 is blocked at any offset tried, since no row count is
  // known for it.
  for (uint64_t a : std::vector<uint64_t>{(1ull << 32) | 2, (1ull << 32) | 7, (5ull << 32) | 0, (5ull << 32) | 123456})
    EXPECT_FALSE(mask::row_id_mask_selected(*m, a)) << a;
  for (uint64_t a : std::vector<uint64_t>{3, (1ull << 32) | 3}) EXPECT_TRUE(mask::row_id_mask_selected(*m, a)) << a;
  ASSERT_NE(p.filtered_ids(), nullptr);
  ASSERT_TRUE(block_on(p.filtered_ids()->wait_ready()).has_value());
  EXPECT_EQ(p.filtered_ids()->cached_value().value(), RowIdMask::allow_nothing());
}

TEST_F(Prefilter, StableRowIdsAllowLiveIds) {
  Fragment a = fragment(0, 4, {1});
  set_inline_ids(a, RowIdSequence::from_range(100, 104));
  Fragment b = fragment(1, 2);
  set_inline_ids(b, RowIdSequence::from_range(200, 202));
  auto p = IndexPrefilter::create(version({a, b}, kFlagStableRowIds), {index_over({0, 1})}, nullptr);
  ASSERT_NE(p.deleted_ids(), nullptr);
  ASSERT_TRUE(block_on(p.deleted_ids()->wait_ready()).has_value());
  auto m = p.deleted_ids()->cached_value().value();
  // Fragment a holds ids 100 to 103, and its deleted offset 1 removes id 101.
  for (uint64_t id : std::vector<uint64_t>{100, 102, 103, 200, 201})
    EXPECT_TRUE(mask::row_id_mask_selected(*m, id)) << id;
  // 104 is the exclusive end of the range. 0 would be a live row if read as an address, but no row
  // has it as its id.
  for (uint64_t id : std::vector<uint64_t>{101, 104, 0}) EXPECT_FALSE(mask::row_id_mask_selected(*m, id)) << id;
}

// The allow list of a version is computed once and kept in the session's
// metadata cache under its version; another version computes its own.
TEST_F(Prefilter, StableRowIdAllowListIsCachedPerVersion) {
  Fragment a = fragment(0, 4, {1});
  set_inline_ids(a, RowIdSequence::from_range(100, 104));
  auto v3 = version({a}, kFlagStableRowIds);
  // Set before the prefilter is created, because the cache key ends in the version number.
  std::const_pointer_cast<vexil_table::format::Manifest>(v3.manifest)->version = 3;
  auto first = IndexPrefilter::create(v3, {index_over({0})}, nullptr);
  ASSERT_TRUE(block_on(first.deleted_ids()->wait_ready()).has_value());
  auto m3 = first.deleted_ids()->cached_value().value();
  EXPECT_EQ(vexil_core::cache::metadata_cache_get<RowIdMask>(ctx_.cache, ctx_.base.child("row_id_mask3").as_str()), m3);

  // Another prefilter of version 3 takes the cached list without reading
  // the fragments it is given.
  Fragment b = fragment(1, 4, {2});
  set_inline_ids(b, RowIdSequence::from_range(200, 204));
  // Labelled version 3 although it holds only fragment b, with ids from 200. A list computed from
  // it would differ from m3, so equality below shows the cached one was used.
  auto again = version({b}, kFlagStableRowIds);
  std::const_pointer_cast<vexil_table::format::Manifest>(again.manifest)->version = 3;
  auto second = IndexPrefilter::create(again, {index_over({1})}, nullptr);
  ASSERT_TRUE(block_on(second.deleted_ids()->wait_ready()).has_value());
  EXPECT_EQ(second.deleted_ids()->cached_value().value(), m3);

  auto v4 = version({b}, kFlagStableRowIds);
  std::const_pointer_cast<vexil_table::format::Manifest>(v4.manifest)->version = 4;
  auto next = IndexPrefilter::create(v4, {index_over({1})}, nullptr);
  ASSERT_TRUE(block_on(next.deleted_ids()->wait_ready()).has_value());
  auto m4 = next.deleted_ids()->cached_value().value();
  EXPECT_TRUE(mask::row_id_mask_selected(*m4, 201));
  EXPECT_FALSE(mask::row_id_mask_selected(*m4, 202));
  // Id 100 is allowed in version 3, so finding it here would mean the wrong version's list was
  // used.
  EXPECT_FALSE(mask::row_id_mask_selected(*m4, 100));
}

TEST_F(Prefilter, FailuresReachEveryWaiter) {
  Fragment broken = fragment(1, 10, {2});
  // The fragment still records its deletion file, so loading the mask fails.
  remove_deletion_file(broken);
  auto p = IndexPrefilter::create(version({broken}), {index_over({1})}, std::make_unique<FailingLoader>());
  // The second round waits on work that has already failed and must get the same error again, not
  // a hang or a value.
  for (int i = 0; i < 2; ++i) {
    auto d = block_on(p.deleted_ids()->wait_ready());
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind(), vexil_core::ErrorKind::PrerequisiteFailed);
    auto f = block_on(p.filtered_ids()->wait_ready());
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().kind(), vexil_core::ErrorKind::PrerequisiteFailed);
    // The loader's own message survives inside the wrapping error.
    EXPECT_NE(f.error().display().find("filter broke"), std::string::npos);
  }
}

}  // namespace
}  // namespace vexil::index::prefilter
