// Cleanup over a store that fails: deletions, heads or listings refused
// after a count. Whatever was removed before the failure, every version
// that still has its manifest opens and scans unchanged, the latest one is
// always there, and a run on a working store finishes the work.
#include <gtest/gtest.h>

#include <fstream>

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
  // Refusals after fewer allowed calls than this come before any deletion
  // (the manifest listing); a later listing refusal stops a run whose
  // expired manifests are already gone.
  int64_t deletes_nothing_below;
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
  // Refused runs that had removed files first: a run stops where it is
  // refused (the listing is never gathered before the removals start).
  int64_t partial = 0;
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
    if (allowed < f.deletes_nothing_below) EXPECT_EQ(local_.files(), files_before) << when;
    if (local_.files() != files_before) ++partial;
    expect_versions_intact(when);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(refusals, 0) << "no " << f.name << " was ever refused";
  EXPECT_GT(partial, 0) << "no refused " << f.name << " came after a removal";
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
                         ::testing::Values(Fault{"delete", &FaultStore::deletes_left, 0},
                                           Fault{"head", &FaultStore::heads_left, 0},
                                           Fault{"list", &FaultStore::lists_left, 1}),
                         [](const ::testing::TestParamInfo<Fault>& i) { return i.param.name; });

// A listing that breaks off midway has removed the files decided on the
// pages it read before; the run fails with the listing's error, and the
// next run removes the rest.
TEST(CleanupListing, FilesDecidedBeforeAListingBreaksOffAreRemoved) {
  LocalDataset local("cleanup-listing");
  local.write(testing::id_range(0, 20), 10);
  const auto rows = testing::digest(local.open());
  const size_t others = local.files().size();
  ASSERT_LT(others, vexil_io::object_store::ObjectMetaStream::kPageSize);
  // Unreferenced data files after every file of the dataset in the listing.
  constexpr int kStrays = 1500;
  for (int i = 0; i < kStrays; ++i) {
    std::string n = std::to_string(i);
    std::ofstream(local.root() / "data" / ("stray-" + std::string(4 - n.size(), '0') + n + ".vexil")) << "x";
  }
  local.age_files(240h);
  auto strays = [&] {
    const auto files = local.files();
    return std::count_if(files.begin(), files.end(), [](const std::string& f) { return f.starts_with("data/stray-"); });
  };

  auto store = std::make_shared<FaultStore>(pv::objectstore::LocalFileSystem::make());
  std::vector<int64_t> left_after_refusals;
  for (int64_t allowed = 0; allowed < 20; ++allowed) {
    auto ds = local.try_open_on(store);
    ASSERT_TRUE(ds.has_value()) << ds.error().display();
    store->lists_left = allowed;
    const int64_t refused_before = store->refused;
    auto r = block_on(prune_old_versions(std::move(ds).value(), MaxAge{86400, 0}, true));
    store->heal();
    if (store->refused == refused_before) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      break;
    }
    ASSERT_FALSE(r.has_value()) << "refused after " << allowed;
    EXPECT_NE(r.error().display().find("injected list failure"), std::string::npos) << r.error().display();
    left_after_refusals.push_back(strays());
  }
  // The refusal of the second page comes after the first page's strays
  // (the page after the dataset's own files) are gone.
  const int64_t second_page = kStrays - int64_t(vexil_io::object_store::ObjectMetaStream::kPageSize - others);
  EXPECT_NE(std::find(left_after_refusals.begin(), left_after_refusals.end(), second_page), left_after_refusals.end())
      << ::testing::PrintToString(left_after_refusals);
  EXPECT_EQ(strays(), 0);
  EXPECT_EQ(testing::digest(local.open()), rows);
}

}  // namespace
}  // namespace vexil::dataset::cleanup
