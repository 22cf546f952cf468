/*
 * Checks the helpers that answer questions about an open dataset handle: version facts, storage
 * format, fragments, the newest version and the row-id index. Handles are built straight from
 * manifests made in memory, so a handle can stand for a version that was never written. Only the
 * newest-version test publishes manifests to the scratch directory, because that answer has to
 * come from the store.
 */
#include <gtest/gtest.h>

#include "dataset_test_support.h"
#include "vexil/dataset/utils/handle.h"
#include "vexil_table/rowids/serialization.h"

namespace vexil::dataset::utils {
namespace {

namespace tf = vexil_table::format;
using pv::runtime::block_on;

class HandleOps : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::scratch_dir("handle");
    auto [store, base] = vexil_io::object_store::object_store_from_path(dir_.string()).value();
    store_ = std::make_shared<const vexil_io::ObjectStore>(store);
    base_ = base;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Takes the manifest by value, so a test can alter its own copy and wrap it again without
  // touching earlier handles. Nothing is written to the store.
  DatasetPtr handle(tf::Manifest m, os::Path base) const {
    return std::make_shared<const Dataset>(
        store_, std::move(base), dir_.string(), std::make_shared<const tf::Manifest>(std::move(m)), os::Path(),
        new_session(), std::make_shared<vexil_table::io::commit::RenameCommitHandler>(), ManifestNamingScheme::V2);
  }

  std::filesystem::path dir_;
  vexil_io::ObjectStorePtr store_;
  os::Path base_;
};

TEST_F(HandleOps, VersionFacts) {
  auto m = testing::manifest_with(7, 2);
  // The timestamp counts nanoseconds in one number; version_info must split it into 1,700,000,000
  // seconds and a remainder of 250 nanoseconds.
  m.timestamp_nanos = tf::u128(1'700'000'000) * 1'000'000'000 + 250;
  auto ds = handle(m, base_);
  auto info = version_info(*ds);
  EXPECT_EQ(info.version, 7u);
  EXPECT_EQ(info.timestamp, (tf::DateTimeUtc{1'700'000'000, 250}));
  EXPECT_TRUE(info.metadata.empty());
  EXPECT_EQ(data_directory(*ds).as_str(), base_.as_str() + "/data");
  // With an empty base the path is just "data", with no leading separator.
  EXPECT_EQ(data_directory(*handle(m, os::Path())).as_str(), "data");

  struct Case {
    std::string version;
    bool legacy;
  };
  // Both "0.1" and the word "legacy" count as legacy. A string that is no version at all counts as
  // not legacy and does not fail.
  for (const Case& c :
       std::vector<Case>{{"0.1", true}, {"legacy", true}, {"2.0", false}, {"2.1", false}, {"not a version", false}}) {
    SCOPED_TRACE(c.version);
    auto mm = m;
    mm.data_storage_format.version = c.version;
    EXPECT_EQ(is_legacy_storage(*handle(mm, base_)), c.legacy);
  }

  auto frags = list_file_fragments(*ds);
  ASSERT_EQ(frags.size(), 2u);
  EXPECT_EQ(frags[1].id(), 1u);
  EXPECT_EQ(frags[0].dataset().get(), frags[1].dataset().get());  // one shared copy
  EXPECT_TRUE(list_file_fragments(*handle(testing::manifest_with(7, 0), base_)).empty());

  auto p = empty_projection(ds);
  EXPECT_TRUE(p.field_ids.empty());
  EXPECT_FALSE(p.with_row_id);
  EXPECT_FALSE(p.with_row_addr);
  // The projection selects no fields but still carries the dataset's whole schema as its base.
  EXPECT_EQ(p.base->base_schema().fields.size(), 2u);
}

TEST_F(HandleOps, NewestVersionFromTheCommitHandler) {
  for (uint64_t v : {1, 2, 3}) ASSERT_TRUE(testing::publish_by_hand(store_, base_, testing::manifest_with(v, 1)));
  // The handle stays at version 1 while the store holds 1 to 3, so an answer of 3 cannot come from
  // the handle's own manifest.
  auto ds = handle(testing::manifest_with(1, 1), base_);
  auto newest = block_on(newest_version_number(ds));
  ASSERT_TRUE(newest.has_value()) << newest.error().display();
  EXPECT_EQ(newest.value(), 3u);

  auto empty_dir = handle(testing::manifest_with(1, 1), base_.child("nothing-here"));
  // A directory without manifests is an error; the handle's own version is not used as a fallback.
  EXPECT_FALSE(block_on(newest_version_number(empty_dir)).has_value());
}

TEST_F(HandleOps, RowIdIndexThroughTheSession) {
  auto m = testing::manifest_with(4, 2);
  std::vector<tf::Fragment> frags = *m.fragments;
  // Fragment 0 gets ids 0 to 9 and fragment 1 gets 10 to 19.
  for (size_t i = 0; i < frags.size(); ++i) {
    frags[i].row_id_meta = tf::RowIdMeta::inline_bytes(vexil_table::rowids::encode_row_id_sequence(
        vexil_table::rowids::RowIdSequence::from_range(i * 10, i * 10 + 10)));
  }
  // frags is a copy, so the edited list must be put back for the manifest to carry the row ids.
  m.fragments = tf::make_fragments(frags);
  // Without this flag get_row_id_index succeeds with an empty optional and builds no index.
  m.reader_feature_flags = tf::kFlagStableRowIds;
  auto ds = handle(m, base_);
  auto index = block_on(get_row_id_index(ds));
  ASSERT_TRUE(index.has_value()) << index.error().display();
  ASSERT_TRUE(index.value().has_value());
  // Id 13 is the fourth id of fragment 1, hence offset 3 with fragment 1 in the upper 32 bits.
  EXPECT_EQ(vexil_table::rowids::row_id_index_get(**index.value(), 13), (1ull << 32) | 3);
  // A second handle on the same session and version finds it cached.
  auto again = block_on(get_row_id_index(ds));
  // Equal pointers show that the index was reused, not built a second time.
  EXPECT_EQ(again.value()->get(), index.value()->get());

  auto stream = load_fragment_row_id_sequences(*ds, frags);
  size_t n = 0;
  while (auto item = block_on(stream.next())) {
    ASSERT_TRUE(item->has_value());
    ++n;
  }
  EXPECT_EQ(n, 2u);
}

}  // namespace
}  // namespace vexil::dataset::utils
