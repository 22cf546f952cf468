// Cleanup over a store that fails: deletions refused after a count, a
// listing refused. Whatever was removed before the failure, every version
// that still has its manifest opens and scans unchanged, and a second run
// finishes the work.
#include <gtest/gtest.h>

#include <atomic>

#include "compact_support.h"
#include "pv/objectstore/local.h"
#include "vexil/dataset/cleanup/cleanup.h"
#include "vexil/dataset/optimize/optimize.h"
#include "vexil_io/traced_store.h"

namespace vexil::dataset::cleanup {
namespace {

using namespace std::chrono_literals;
using testing::block_on;
using testing::LocalDataset;

// The local store with failures injected by count.
class FaultStore final : public vexil_io::object_store::tracing::TracedObjectStore {
 public:
  using TracedObjectStore::TracedObjectStore;
  pv::runtime::Task<std::vector<os::Result<os::Path>>> remove_many(std::vector<os::Path> locations) override {
    std::vector<os::Result<os::Path>> out;
    for (auto& p : locations) {
      if (deletes_left.fetch_sub(1) <= 0) {
        out.emplace_back(pv::Err(fault(p)));
        continue;
      }
      auto r = co_await TracedObjectStore::remove(p);
      if (r) {
        out.emplace_back(p);
      } else {
        out.emplace_back(pv::Err(std::move(r).error()));
      }
    }
    co_return out;
  }
  pv::runtime::Task<os::Result<std::vector<os::ObjectMeta>>> list(std::optional<os::Path> prefix) override {
    if (fail_list) co_return pv::Err(fault(prefix.value_or(os::Path())));
    co_return co_await TracedObjectStore::list(std::move(prefix));
  }
  static os::Error fault(const os::Path& p) {
    return os::Error::generic("FaultStore", pv::BoxError::msg("injected failure at " + p.as_str()));
  }
  std::atomic<int64_t> deletes_left{1 << 30};
  std::atomic<bool> fail_list{false};
};

class CleanupFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local_.write(testing::id_range(0, 20), 10);
    local_.write(testing::id_range(20, 30), 10);
    // After a compaction the expired versions hold data files no kept
    // version shares.
    Dataset ds = local_.remove("id < 5");
    optimize::CompactionConfig config;
    config.fragment_row_target = 100;
    auto compacted = block_on(optimize::compact_dataset(ds, config, std::nullopt));
    ASSERT_TRUE(compacted.has_value()) << compacted.error().display();
    latest_ = ds.version();
    for (uint64_t v = 1; v <= latest_; ++v) {
      rows_[v] = testing::digest(local_.open(v));
      if (v < latest_) local_.age_version(v, 240h);
    }
    local_.age_files(240h);
    store_ = std::make_shared<FaultStore>(pv::objectstore::LocalFileSystem::make());
  }
  Dataset open_faulty() {
    vexil_io::StoreParams params;
    params.given_store =
        std::make_pair(os::StorePtr(store_), vexil_io::object_store::path_to_url(local_.uri()).value());
    auto ds = block_on(DatasetBuilder::from_uri(local_.uri()).with_store_params(params).load());
    EXPECT_TRUE(ds.has_value()) << ds.error().display();
    return std::move(ds).value();
  }
  // Every version that still has a manifest scans as it did.
  void expect_versions_intact() {
    for (const auto& [v, rows] : rows_) {
      auto ds = local_.try_open(v);
      if (!ds) continue;
      auto scanned = testing::try_digest(ds.value());
      ASSERT_TRUE(scanned.has_value()) << "version " << v << ": " << scanned.error().display();
      EXPECT_EQ(scanned.value(), rows) << "version " << v;
    }
  }

  LocalDataset local_{"cleanup-faults"};
  std::shared_ptr<FaultStore> store_;
  std::map<uint64_t, testing::RowDigest> rows_;
  uint64_t latest_ = 0;
};

TEST_F(CleanupFaultsTest, FailingDeletesLeaveEveryPublishedVersionWhole) {
  for (int64_t allowed : {0, 1, 2, 3, 5, 8}) {
    store_->deletes_left = allowed;
    auto r = block_on(prune_old_versions(open_faulty(), MaxAge{86400, 0}, true));
    if (r) continue;  // nothing was left to delete past this count
    expect_versions_intact();
  }
  store_->deletes_left = 1 << 30;
  auto done = block_on(prune_old_versions(open_faulty(), MaxAge{86400, 0}, true));
  ASSERT_TRUE(done.has_value()) << done.error().display();
  for (uint64_t v = 1; v < latest_; ++v) EXPECT_FALSE(local_.try_open(v).has_value()) << v;
  EXPECT_EQ(testing::digest(local_.open()), rows_[latest_]);
  expect_versions_intact();
  auto again = block_on(prune_old_versions(open_faulty(), MaxAge{86400, 0}, true));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again.value(), (CleanupStats{0, 0}));
}

TEST_F(CleanupFaultsTest, FailingListingDeletesNothing) {
  auto before = local_.files();
  store_->fail_list = true;
  auto r = block_on(prune_old_versions(open_faulty(), MaxAge{86400, 0}, true));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(local_.files(), before);
  expect_versions_intact();
}

}  // namespace
}  // namespace vexil::dataset::cleanup
