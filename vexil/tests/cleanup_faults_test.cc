// Cleanup over a store that fails: deletions, heads or listings refused
// after a count. Whatever was removed before the failure, every version
// that still has its manifest opens and scans unchanged, the latest one is
// always there, and a run on a working store finishes the work.
#include <gtest/gtest.h>

#include "../../testing/fault_store/fault_store.h"
#include "compact_support.h"
#include "pv/objectstore/local.h"
#include "vexil/dataset/cleanup/cleanup.h"
#include "vexil/dataset/optimize/optimize.h"

namespace vexil::dataset::cleanup {
namespace {

using namespace std::chrono_literals;
using testing::block_on;
using testing::LocalDataset;
using vexil_io::testing::FaultStore;

struct Fault {
  std::string name;
  std::atomic<int64_t> FaultStore::*count;
  bool deletes_nothing;  // a refusal of this kind comes before any deletion
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class CleanupFaultsTest : public ::testing::TestWithParam<Fault> {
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
  // A handle on the faulty store, opened while it still works.
  Dataset open_faulty() {
    vexil_io::StoreParams params;
    params.given_store =
        std::make_pair(os::StorePtr(store_), vexil_io::object_store::path_to_url(local_.uri()).value());
    auto ds = block_on(DatasetBuilder::from_uri(local_.uri()).with_store_params(params).load());
    EXPECT_TRUE(ds.has_value()) << ds.error().display();
    return std::move(ds).value();
  }
  // Every version that still has a manifest scans as it did; the latest
  // one is always there.
  void expect_versions_intact(const std::string& when) {
    ASSERT_TRUE(local_.try_open(latest_).has_value()) << when;
    for (const auto& [v, rows] : rows_) {
      auto ds = local_.try_open(v);
      if (!ds) continue;
      auto scanned = testing::try_digest(ds.value());
      ASSERT_TRUE(scanned.has_value()) << when << ", version " << v << ": " << scanned.error().display();
      EXPECT_EQ(scanned.value(), rows) << when << ", version " << v;
    }
  }

  LocalDataset local_{"cleanup-faults"};
  std::shared_ptr<FaultStore> store_;
  std::map<uint64_t, testing::RowDigest> rows_;
  uint64_t latest_ = 0;
};

// The refusals start after 0, 1, 2, … allowed calls until a run gets
// through; then a run on the healed store removes what is left.
TEST_P(CleanupFaultsTest, RefusedCallsLeaveEveryKeptVersionWholeAndARerunFinishes) {
  const Fault& f = GetParam();
  int64_t refusals = 0;
  for (int64_t allowed = 0; allowed < 200; ++allowed) {
    const std::string when = f.name + " refused after " + std::to_string(allowed);
    Dataset ds = open_faulty();
    const auto files_before = local_.files();
    (*store_).*f.count = allowed;
    const int64_t refused_before = store_->refused;
    auto r = block_on(prune_old_versions(ds, MaxAge{86400, 0}, true));
    store_->heal();
    if (store_->refused == refused_before) {
      ASSERT_TRUE(r.has_value()) << when << ": " << r.error().display();
      break;
    }
    ++refusals;
    // A refused call never passes for success.
    ASSERT_FALSE(r.has_value()) << when;
    if (f.deletes_nothing) EXPECT_EQ(local_.files(), files_before) << when;
    expect_versions_intact(when);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(refusals, 0) << "no " << f.name << " was ever refused";
  auto done = block_on(prune_old_versions(open_faulty(), MaxAge{86400, 0}, true));
  ASSERT_TRUE(done.has_value()) << done.error().display();
  for (uint64_t v = 1; v < latest_; ++v) EXPECT_FALSE(local_.try_open(v).has_value()) << v;
  EXPECT_EQ(testing::digest(local_.open()), rows_[latest_]);
  expect_versions_intact("after the healed run");
  auto again = block_on(prune_old_versions(open_faulty(), MaxAge{86400, 0}, true));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again.value(), (CleanupStats{0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, CleanupFaultsTest,
                         ::testing::Values(Fault{"delete", &FaultStore::deletes_left, false},
                                           Fault{"head", &FaultStore::heads_left, false},
                                           // The expired manifests go before the listing of
                                           // the files: a refused listing comes after them.
                                           Fault{"list", &FaultStore::lists_left, false}),
                         [](const ::testing::TestParamInfo<Fault>& i) { return i.param.name; });

}  // namespace
}  // namespace vexil::dataset::cleanup
