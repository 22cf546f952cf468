#include "vexildb/table/dataset.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "hand_datasets.h"
#include "test_support.h"
#include "vexil/dataset/builder.h"
#include "vexildb/connection.h"

namespace vexildb {
namespace {

using testing::ManualClock;
using testing::publish_version;
using testing::run;
using testing::TempDir;

vexil::dataset::Dataset open_at(const std::string& dir) {
  auto ds = run(vexil::dataset::builder::DatasetBuilder::from_uri(dir).load());
  EXPECT_TRUE(ds.has_value()) << ds.error().display();
  return std::move(ds).value();
}

uint64_t read_version(const DatasetConsistencyWrapper& w) {
  auto g = run(w.acquire_read());
  EXPECT_TRUE(g.has_value()) << g.error().display();
  return (*g.value()).version();
}

TEST(DatasetWrapper, ReadsFollowTheInterval) {
  TempDir dir;
  publish_version(dir.str(), 1);

  // No interval: another writer's version is never looked for.
  auto never = DatasetConsistencyWrapper::new_latest(open_at(dir.str()), std::nullopt);
  // Interval zero: every read asks for the newest version.
  auto always = DatasetConsistencyWrapper::new_latest(open_at(dir.str()), std::chrono::nanoseconds(0));
  ManualClock clock;
  auto every5 = DatasetConsistencyWrapper::new_latest(open_at(dir.str()), std::chrono::seconds(5), clock.fn());

  publish_version(dir.str(), 2);
  EXPECT_EQ(read_version(*never), 1u);
  EXPECT_EQ(read_version(*never), 1u);
  EXPECT_EQ(never->version_queries(), 0u);

  EXPECT_EQ(read_version(*always), 2u);
  publish_version(dir.str(), 3);
  EXPECT_EQ(read_version(*always), 3u);
  // A read that finds a newer version asks twice: once under the shared
  // lock, once more under the exclusive one before reopening.
  EXPECT_EQ(always->version_queries(), 4u);

  // Within five seconds of the last check: no query, the old version.
  clock.advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(read_version(*every5), 1u);
  EXPECT_EQ(every5->version_queries(), 0u);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(read_version(*every5), 3u);
  EXPECT_EQ(every5->version_queries(), 2u);
  // The reload set the last check: quiet again for five seconds.
  EXPECT_EQ(read_version(*every5), 3u);
  EXPECT_EQ(every5->version_queries(), 2u);
  // Past the interval with nothing newer: every read queries until a reload.
  clock.advance(std::chrono::seconds(6));
  EXPECT_EQ(read_version(*every5), 3u);
  EXPECT_EQ(read_version(*every5), 3u);
  EXPECT_EQ(every5->version_queries(), 4u);
}

// The read a table's queries take with no task: only the version a read
// would get without looking for a newer one or checking a pin.
TEST(DatasetWrapper, ReadsAtOnceOnlyWhileFresh) {
  TempDir dir;
  publish_version(dir.str(), 1);
  auto at_once = [](const DatasetConsistencyWrapper& w) -> std::optional<uint64_t> {
    auto g = w.read_published();
    if (!g) return std::nullopt;
    return (**g).version();
  };

  ManualClock clock;
  auto every5 = DatasetConsistencyWrapper::new_latest(open_at(dir.str()), std::chrono::seconds(5), clock.fn());
  auto always = DatasetConsistencyWrapper::new_latest(open_at(dir.str()), std::chrono::nanoseconds(0));
  auto never = DatasetConsistencyWrapper::new_latest(open_at(dir.str()), std::nullopt);
  publish_version(dir.str(), 2);

  EXPECT_EQ(at_once(*never), 1u);
  // Every read of interval zero looks for a newer version first.
  EXPECT_EQ(at_once(*always), std::nullopt);
  EXPECT_EQ(at_once(*every5), 1u);
  clock.advance(std::chrono::seconds(5));
  // Past the interval: the newer version must be looked for, and nothing
  // was queried by asking.
  EXPECT_EQ(at_once(*every5), std::nullopt);
  EXPECT_EQ(every5->version_queries(), 0u);
  EXPECT_EQ(read_version(*every5), 2u);
  // The reload is published: read at once again.
  EXPECT_EQ(at_once(*every5), 2u);

  // A pinned version is read under the lock.
  ASSERT_TRUE(run(never->switch_to_version(1)).has_value());
  EXPECT_EQ(at_once(*never), std::nullopt);
  EXPECT_EQ(read_version(*never), 1u);
  ASSERT_TRUE(run(never->switch_to_latest(std::nullopt)).has_value());
  EXPECT_EQ(at_once(*never), 2u);
}

TEST(DatasetWrapper, PinnedVersionsRefuseWriters) {
  TempDir dir;
  for (uint64_t v = 1; v <= 3; ++v) publish_version(dir.str(), v);
  auto w = DatasetConsistencyWrapper::new_latest(open_at(dir.str()), std::nullopt);
  ASSERT_TRUE(run(w->acquire_write()).has_value());
  EXPECT_FALSE(run(w->pinned_version()).has_value());

  ASSERT_TRUE(run(w->switch_to_version(2)).has_value());
  EXPECT_EQ(run(w->pinned_version()), 2u);
  EXPECT_EQ(read_version(*w), 2u);
  auto refused = run(w->acquire_write());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "Invalid input, table cannot be modified when a specific version is checked out");
  EXPECT_FALSE(run(w->replace_latest(open_at(dir.str()))).has_value());

  // A version that does not exist leaves the pin as it was.
  auto missing = run(w->switch_to_version(9));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Vexil);
  EXPECT_EQ(run(w->pinned_version()), 2u);
  EXPECT_EQ(read_version(*w), 2u);

  publish_version(dir.str(), 4);
  ManualClock clock;
  ASSERT_TRUE(run(w->switch_to_latest(std::chrono::seconds(5))).has_value());
  EXPECT_FALSE(run(w->pinned_version()).has_value());
  EXPECT_EQ(read_version(*w), 4u);
  ASSERT_TRUE(run(w->acquire_write()).has_value());
}

TEST(DatasetWrapper, ReplaceLatestKeepsTheLastCheck) {
  TempDir dir;
  publish_version(dir.str(), 1);
  ManualClock clock;
  auto w = DatasetConsistencyWrapper::new_latest(open_at(dir.str()), std::chrono::seconds(5), clock.fn());
  publish_version(dir.str(), 2);
  ASSERT_TRUE(run(w->replace_latest(open_at(dir.str()))).has_value());
  EXPECT_EQ(read_version(*w), 2u);
  EXPECT_EQ(w->version_queries(), 0u);
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(read_version(*w), 2u);
  EXPECT_EQ(w->version_queries(), 1u);
}

// What a writer changes through its guard is what reads see once the guard
// is gone; a change that fails before touching the handle leaves the
// version as it was, and a pin and its end are seen by the next read.
TEST(DatasetWrapper, ReadsSeeWhatTheLastChangeLeft) {
  TempDir dir;
  publish_version(dir.str(), 1);
  auto w = DatasetConsistencyWrapper::new_latest(open_at(dir.str()), std::nullopt);
  EXPECT_EQ(read_version(*w), 1u);
  for (uint64_t v = 2; v <= 3; ++v) {
    publish_version(dir.str(), v);
    EXPECT_EQ(read_version(*w), v - 1) << "no interval: not looked for";
    {
      auto g = run(w->acquire_write());
      ASSERT_TRUE(g.has_value()) << g.error().display();
      *g.value() = open_at(dir.str());
    }
    EXPECT_EQ(read_version(*w), v);
    auto copy = run(w->snapshot());
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy.value().version(), v);
  }
  { auto untouched = run(w->acquire_write()); }
  EXPECT_EQ(read_version(*w), 3u);
  ASSERT_TRUE(run(w->switch_to_version(1)).has_value());
  EXPECT_EQ(read_version(*w), 1u);
  ASSERT_TRUE(run(w->switch_to_latest(std::nullopt)).has_value());
  EXPECT_EQ(read_version(*w), 3u);
  EXPECT_EQ(w->version_queries(), 0u);
}

// A read that comes while a change holds the exclusive access waits for it
// and sees the version it left, not the one before.
TEST(DatasetWrapper, ReadsWaitForAChangeUnderWay) {
  TempDir dir;
  publish_version(dir.str(), 1);
  auto w = DatasetConsistencyWrapper::new_latest(open_at(dir.str()), std::nullopt);
  ASSERT_TRUE(w->read_published().has_value());
  publish_version(dir.str(), 2);
  std::atomic<bool> read_done{false};
  uint64_t seen = 0;
  std::thread reader;
  {
    auto g = run(w->acquire_write());
    ASSERT_TRUE(g.has_value()) << g.error().display();
    EXPECT_FALSE(w->read_published().has_value());
    reader = std::thread([&] {
      seen = read_version(*w);
      read_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(read_done.load()) << "the read did not wait for the change";
    *g.value() = open_at(dir.str());
  }
  reader.join();
  EXPECT_EQ(seen, 2u);
  // With the change done, reads take the published version again.
  auto now = w->read_published();
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ((**now).version(), 2u);
}

TEST(DatasetWrapper, StateDebugForms) {
  TempDir dir;
  publish_version(dir.str(), 1);
  const auto dataset = open_at(dir.str());
  const std::string handle = pv::debug_string(dataset);
  DatasetState latest{dataset_state::Latest{dataset, std::chrono::milliseconds(1500),
                                            std::chrono::steady_clock::time_point(std::chrono::nanoseconds(7))}};
  EXPECT_EQ(pv::debug_string(latest), "Latest { dataset: " + handle +
                                          ", read_consistency_interval: Some(1.5s), last_consistency_check: "
                                          "Some(Instant(7ns)) }");
  DatasetState never{dataset_state::Latest{dataset, std::nullopt, std::nullopt}};
  EXPECT_EQ(pv::debug_string(never),
            "Latest { dataset: " + handle + ", read_consistency_interval: None, last_consistency_check: None }");
  DatasetState pinned{dataset_state::TimeTravel{dataset, 1}};
  EXPECT_EQ(pv::debug_string(pinned), "TimeTravel { dataset: " + handle + ", version: 1 }");
}

}  // namespace
}  // namespace vexildb
