// Removal of old versions on real local datasets: which versions expire,
// which files go, what survives (tags, recent and unverified files, links),
// and the runs that must delete nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "compact_support.h"
#include "vexil/dataset/cleanup/cleanup.h"

namespace vexil::dataset::cleanup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::block_on;
using testing::LocalDataset;

// Set against the one-day limit below, anything aged by ten days lies well before the cut-off and
// anything a test has just written lies well after it.
constexpr std::chrono::seconds kDays10 = 240h;
constexpr MaxAge kOneDay{86400, 0};

// Hands path_if_unreferenced a survey filled in by hand, so each row tests the verdict on one path
// alone, without a listing or a real dataset.
TEST(CleanupVerdict, TableOfListedObjects) {
  auto base = os::Path::parse("root/ds.vexil").value();
  ManifestSurvey s;
  s.kept_refs.data_files = {"data/kept.vexil"};
  s.kept_refs.deletion_files = {"_deletions/0-1-2.arrow"};
  s.kept_refs.transaction_files = {"_transactions/1-a.txn"};
  s.kept_refs.index_ids = {"11111111-1111-4111-8111-111111111111"};
  // data/kept.vexil is named by a kept and by an expired version; the kept reference has to win,
  // or a live version would lose its data.
  s.old_refs.data_files = {"data/old.vexil", "data/kept.vexil"};
  s.old_refs.deletion_files = {"_deletions/0-0-1.bin"};
  s.old_refs.transaction_files = {"_transactions/0-b.txn"};
  s.old_refs.index_ids = {"22222222-2222-4222-8222-222222222222"};
  struct Case {
    const char* rel;
    bool in_progress;
    bool deleted;
  };
  // In these rows in_progress protects only files that neither side of the survey names:
  // data/unknown.vexil goes with false and stays with true, while data/old.vexil goes even with
  // true, since an expired version's reference proves that its write was finished. Names outside
  // the known layout, such as data/notes.txt and other/unknown.vexil, stay even with false, and so
  // does a manifest under _versions.
  const Case cases[] = {
      {"_versions/.tmp/1.manifest-x", false, true},
      {"_versions/.tmp/1.manifest-x", true, false},
      {"_versions/1.manifest", false, false},
      {"_indices", false, false},
      {"_indices/11111111-1111-4111-8111-111111111111/index.idx", false, false},
      {"_indices/22222222-2222-4222-8222-222222222222/index.idx", true, true},
      {"_indices/33333333-3333-4333-8333-333333333333/index.idx", false, true},
      {"_indices/33333333-3333-4333-8333-333333333333/index.idx", true, false},
      {"data/kept.vexil", false, false},
      {"data/old.vexil", true, true},
      {"data/unknown.vexil", false, true},
      {"data/unknown.vexil", true, false},
      {"other/unknown.vexil", false, false},
      {"_deletions/0-1-2.arrow", false, false},
      {"_deletions/0-0-1.bin", true, true},
      {"_deletions/9-9-9.arrow", false, true},
      {"_transactions/1-a.txn", false, false},
      {"_transactions/0-b.txn", true, true},
      {"_transactions/7-c.txn", true, false},
      {"data/notes.txt", false, false},
      {"_refs/tags/keep.json", false, false},
  };
  for (const auto& c : cases) {
    auto parsed = os::Path::parse(std::string("root/ds.vexil/") + c.rel).value();
    auto deleted = path_if_unreferenced(base, parsed, c.in_progress, s);
    EXPECT_EQ(deleted.has_value(), c.deleted) << c.rel << " in progress " << c.in_progress;
    // What is deleted is the listed object itself.
    if (deleted) EXPECT_EQ(*deleted, parsed) << c.rel;
  }
  // Objects outside the base are never removed.
  EXPECT_FALSE(path_if_unreferenced(base, os::Path::parse("root/other/data/x.vexil").value(), false, s));
  EXPECT_EQ(relative_path(os::Path::parse("root/ds.vexil/data/a.vexil").value(), base), "data/a.vexil");
  // A path outside the base comes back whole, not as an error or an empty string.
  EXPECT_EQ(relative_path(os::Path::parse("elsewhere/a.vexil").value(), base), "elsewhere/a.vexil");
}

TEST(CleanupVerdict, VersionFateAtTheCutOff) {
  vexil_table::format::Manifest m;
  m.version = 3;
  m.timestamp_nanos = 5'000'000'000'123;
  // Equal to the manifest's timestamp, so that at and at + 1 are the two sides of the comparison:
  // a version expires only when its timestamp is strictly below the cut-off.
  const TimeNanos at = 5'000'000'000'123;
  struct Case {
    uint64_t handle_version;
    TimeNanos cutoff;
    std::set<uint64_t> tags;
    bool kept;
    bool tagged_expired;
  };
  const Case cases[] = {
      {5, at, {}, true, false},       // committed exactly at the cut-off
      {5, at + 1, {}, false, false},  // one nanosecond before it
      {3, at + 1, {}, true, false},   // the handle's own version
      {2, at + 1, {}, true, false},   // newer than the handle
      {5, at + 1, {3}, true, true},   // tagged, otherwise expired
      {3, at + 1, {3}, true, false},  // tagged and latest: no tag error
  };
  for (const auto& c : cases) {
    auto f = version_fate(c.handle_version, c.cutoff, c.tags, m);
    EXPECT_EQ(f.kept(), c.kept) << c.handle_version << " " << c.cutoff;
    // kept() alone does not tell a version saved by its tag from one saved for another reason, so
    // the three flags are combined to find those that only the tag holds.
    EXPECT_EQ(f.tagged && !f.latest && !f.recent, c.tagged_expired);
  }
  EXPECT_EQ(cutoff_from(100, MaxAge{0, 1}), 99);
  // The largest count of seconds does not fit in 64-bit nanoseconds, so the cut-off is clamped to
  // the earliest time, which no timestamp can lie below. Wrapping round instead could give a late
  // cut-off and expire everything but the latest version.
  EXPECT_EQ(cutoff_from(0, MaxAge{std::numeric_limits<int64_t>::max(), 0}), std::numeric_limits<int64_t>::min());
}

TEST(CleanupVerdict, TagErrorCountsTags) {
  std::unordered_map<std::string, refs::TagContents> tags{{"a", {1, 0}}, {"b", {1, 0}}, {"c", {4, 0}}};
  // Only version 1 is passed as expired, yet the message counts 2, because a and b both point to
  // it. Tag c points to version 4 and is left out.
  auto e = tagged_versions_error(tags, {1});
  EXPECT_EQ(e.kind(), vexil_core::ErrorKind::Cleanup);
  // The tags come from an unordered map while the expected text is fixed, so the listing must not
  // depend on the map's iteration order.
  EXPECT_EQ(e.message(),
            "2 tagged version(s) have been marked for cleanup. Either set `error_if_tagged_old_versions=false` or "
            "delete the following tag(s) to enable cleanup: {\"a\": 1, \"b\": 1}");
}

// Three versions: two writes and a delete; the first two ten days old.
class CleanupRunTest : public ::testing::Test {
 protected:
  // Version 1 holds rows 0 to 19, version 2 adds 20 to 29 and version 3 deletes 0 to 4. Version 3
  // keeps its fresh commit time. The file times are aged as well, because a run does not list
  // files modified after its cut-off.
  void SetUp() override {
    ds_.write(testing::id_range(0, 20), 10);
    ds_.write(testing::id_range(20, 30), 10);
    ds_.remove("id < 5");
    ds_.age_version(1, kDays10);
    ds_.age_version(2, kDays10);
    ds_.age_files(kDays10);
    latest_rows_ = testing::digest(ds_.open());
  }
  // Opens a fresh handle for each call, so a second run in the same test starts from the version
  // that is latest by then. Options left empty fall back to the defaults of prune_old_versions.
  vexil_core::Result<CleanupStats> prune(MaxAge age, std::optional<bool> unverified = {},
                                         std::optional<bool> tag_error = {}) {
    return block_on(prune_old_versions(ds_.open(), age, unverified, tag_error));
  }
  uint64_t size_of(const std::string& rel) const { return fs::file_size(ds_.root() / rel); }

  LocalDataset ds_{"cleanup"};
  testing::RowDigest latest_rows_;
};

TEST_F(CleanupRunTest, ExpiredVersionsGoAndTheLatestScansTheSame) {
  auto before = ds_.files();
  // What the expired versions alone reference: their manifests and their
  // transaction files.
  auto v1 = ds_.open(1), v2 = ds_.open(2), v3 = ds_.open(3);
  // Store paths have no leading slash, so it is put back before the path is made relative to the
  // dataset's root, the form in which files() lists names.
  std::vector<std::string> gone = {fs::relative(fs::path("/") / v1.manifest_file().as_str(), ds_.root()).string(),
                                   fs::relative(fs::path("/") / v2.manifest_file().as_str(), ds_.root()).string(),
                                   "_transactions/" + *v1.manifest().transaction_file,
                                   "_transactions/" + *v2.manifest().transaction_file};
  // The sizes are read before the run, as the files cannot be measured once they are removed.
  uint64_t gone_bytes = 0;
  for (auto& g : gone) gone_bytes += size_of(g);

  auto stats = prune(kOneDay);
  ASSERT_TRUE(stats.has_value()) << stats.error().display();
  EXPECT_EQ(stats.value().removed_versions, 2u);
  EXPECT_EQ(stats.value().removed_bytes, gone_bytes);
  auto after = ds_.files();
  for (auto& g : gone) EXPECT_EQ(std::count(after.begin(), after.end(), g), 0) << g;
  // Exactly these four files go. No data file is among them, because the delete left the data
  // files of versions 1 and 2 in use by version 3.
  EXPECT_EQ(after.size(), before.size() - gone.size());
  EXPECT_EQ(testing::digest(ds_.open()), latest_rows_);
  // Ties the digest to known rows, 5 to 29, so that the comparison above is not merely between two
  // scans that are wrong in the same way.
  EXPECT_EQ(latest_rows_, testing::expected_rows(testing::id_range(5, 30)));
  auto old = ds_.try_open(1);
  ASSERT_FALSE(old.has_value());
  // A second run finds nothing more to do.
  auto again = prune(kOneDay);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again.value(), (CleanupStats{0, 0}));
}

// Works on a dataset of its own with a single version; the three versions of the fixture play no
// part.
TEST_F(CleanupRunTest, OnlyVersionOlderThanTheCutOffIsKept) {
  LocalDataset single("cleanup-single");
  single.write(testing::id_range(0, 5), 10);
  single.age_version(1, kDays10);
  single.age_files(kDays10);
  auto before = single.files();
  auto stats = block_on(prune_old_versions(single.open(), kOneDay, true, true));
  ASSERT_TRUE(stats.has_value()) << stats.error().display();
  // Version 1 is ten days old, but it is also the latest, and that alone keeps it and its files,
  // even with the removal of unverified files switched on.
  EXPECT_EQ(stats.value(), (CleanupStats{0, 0}));
  EXPECT_EQ(single.files(), before);
}

TEST(CleanupCutOff, TakenWhenTheCleanupIsAskedFor) {
  LocalDataset three("cleanup-cutoff");
  three.write(testing::id_range(0, 5), 10);
  three.write(testing::id_range(5, 10), 10);
  three.write(testing::id_range(10, 15), 10);
  // This call only creates the task, which runs in block_on further down. The cut-off must already
  // be fixed here: one taken when the task runs would lie after the timestamp that version 1 is
  // about to get, and the version would go.
  auto asked = prune_old_versions(three.open(), kOneDay);
  // Version 1 becomes one day old only after the cleanup was asked for: on
  // its cut-off it is still recent.
  three.age_version(1, std::chrono::seconds(kOneDay.seconds));
  // Asked for at T, the run has the cut-off T - 86400 s. The version was aged a moment d later, to
  // T + d - 86400 s, which is not below it.
  auto stats = block_on(std::move(asked));
  ASSERT_TRUE(stats.has_value()) << stats.error().display();
  EXPECT_EQ(stats.value().removed_versions, 0u);
  EXPECT_TRUE(three.try_open(1).has_value());
  // Asked for again, the cut-off is later and the version goes.
  auto again = block_on(prune_old_versions(three.open(), kOneDay));
  ASSERT_TRUE(again.has_value()) << again.error().display();
  // Just version 1 goes: version 2 was never aged, and version 3 is the latest.
  EXPECT_EQ(again.value().removed_versions, 1u);
  EXPECT_FALSE(three.try_open(1).has_value());
}

// The handle's entry and the run by a date-time cut-off are the same
// cleanup: a cut-off before the aged versions keeps them, the handle's age
// of one day removes them.
TEST_F(CleanupRunTest, ByDateTimeCutOffAndFromTheHandle) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto kept = block_on(cleanup_old_versions(ds_.open(), vexil_table::format::DateTimeUtc{now - 20 * 86400, 0}));
  ASSERT_TRUE(kept.has_value()) << kept.error().display();
  EXPECT_EQ(kept.value(), (CleanupStats{0, 0}));
  EXPECT_TRUE(ds_.try_open(1).has_value());

  auto removed = block_on(start_version_cleanup(ds_.open(), kOneDay));
  ASSERT_TRUE(removed.has_value()) << removed.error().display();
  EXPECT_EQ(removed.value().removed_versions, 2u);
  EXPECT_FALSE(ds_.try_open(1).has_value());
  EXPECT_EQ(testing::digest(ds_.open()), latest_rows_);
}

TEST_F(CleanupRunTest, TaggedOldVersions) {
  Dataset latest = ds_.open();
  ASSERT_TRUE(block_on(latest.tags().create("keep", 1)).has_value());
  ASSERT_TRUE(block_on(latest.tags().create("also", 1)).has_value());
  // Version 3 is the latest, so this tag must neither block the run nor appear in its error.
  ASSERT_TRUE(block_on(latest.tags().create("newest", 3)).has_value());
  // Every tagged version inspected is found, the handle's own included;
  // only the expired ones are held against the run.
  auto findings = std::make_shared<ManifestSurvey>();
  auto mu = std::make_shared<std::mutex>();
  // The inspection step is called directly because prune returns only statistics or an error, not
  // the survey whose two sets are checked here.
  const CleanupRun run{latest, cutoff_from(now_nanos(), kOneDay)};
  for (uint64_t v : {1u, 2u, 3u}) {
    auto st = block_on(inspect_manifest_file(run, {1, 3}, ds_.open(v).manifest_file(), mu, findings));
    ASSERT_TRUE(st.has_value()) << st.error().display();
  }
  EXPECT_EQ(findings->tagged_versions_found, (std::set<uint64_t>{1, 3}));
  EXPECT_EQ(findings->tagged_expired_versions, (std::set<uint64_t>{1}));

  auto before = ds_.files();
  auto refused = prune(kOneDay);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::Cleanup);
  // Two tags on the one expired version count as two. The refusal has to come before the first
  // removal: version 2 is expired and untagged, yet the file list below is unchanged.
  EXPECT_NE(refused.error().message().find("2 tagged version(s)"), std::string::npos) << refused.error().message();
  EXPECT_NE(refused.error().message().find("\"keep\": 1"), std::string::npos);
  EXPECT_EQ(refused.error().message().find("newest"), std::string::npos);
  EXPECT_EQ(ds_.files(), before);

  auto allowed = prune(kOneDay, false, false);
  ASSERT_TRUE(allowed.has_value()) << allowed.error().display();
  // Version 1 is now kept by its tags and version 3 as the latest, which leaves version 2. Keeping
  // version 1 means keeping its files too, so it is scanned again below.
  EXPECT_EQ(allowed.value().removed_versions, 1u);
  EXPECT_EQ(testing::digest(ds_.open(1)), testing::expected_rows(testing::id_range(0, 20)));
  EXPECT_FALSE(ds_.try_open(2).has_value());
  EXPECT_EQ(testing::digest(ds_.open()), latest_rows_);
}

TEST_F(CleanupRunTest, UnreferencedFilesNeedTheGracePeriodOrTheFlag) {
  auto orphan = ds_.root() / "data" / "orphan.vexil";
  std::ofstream(orphan) << "left by a writer that stopped";
  // Three days is past the one-day cut-off, so the file is looked at, but still within the grace
  // period, in which an unreferenced file may belong to a write in progress.
  LocalDataset::set_mtime(orphan, 72h);
  auto tmp = ds_.root() / "_versions" / ".tmp" / "9.manifest-abc";
  fs::create_directories(tmp.parent_path());
  std::ofstream(tmp) << "half a manifest";
  LocalDataset::set_mtime(tmp, 72h);
  auto index_file = ds_.root() / "_indices" / "44444444-4444-4444-8444-444444444444" / "index.idx";
  fs::create_directories(index_file.parent_path());
  std::ofstream(index_file) << "an index nobody names";
  // Ten days is beyond the grace period, so this file goes in the first run, without the flag,
  // although no manifest ever named its index.
  LocalDataset::set_mtime(index_file, kDays10);
  // Modified after the cut-off: never listed.
  auto fresh = ds_.root() / "data" / "fresh.vexil";
  std::ofstream(fresh) << "written a moment ago";

  auto first = prune(kOneDay);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_TRUE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists(tmp));
  EXPECT_FALSE(fs::exists(index_file));
  EXPECT_TRUE(fs::exists(fresh));

  // The flag waives the grace period, and the two files of three days now go. It does not waive
  // the cut-off, which is why fresh.vexil survives this run as well.
  auto second = prune(kOneDay, true);
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_EQ(testing::digest(ds_.open()), latest_rows_);
}

TEST_F(CleanupRunTest, NeverThroughSymbolicLinks) {
  auto outside = testing::scratch_dir("cleanup-outside");
  auto target = outside / "precious.vexil";
  std::ofstream(target) << "not the dataset's";
  LocalDataset::set_mtime(target, kDays10);
  fs::create_symlink(target, ds_.root() / "data" / "link.vexil");
  LocalDataset::set_mtime(ds_.root() / "data" / "link.vexil", kDays10);
  // A listing that followed this link would find precious.vexil under data/linked-dir, as an old
  // data file that no version references.
  fs::create_directory_symlink(outside, ds_.root() / "data" / "linked-dir");

  // The flag is on so that the grace period cannot be what keeps the linked files.
  auto stats = prune(kOneDay, true);
  ASSERT_TRUE(stats.has_value()) << stats.error().display();
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(ds_.root() / "data" / "link.vexil"));
  EXPECT_TRUE(fs::exists(outside / "precious.vexil"));
  fs::remove_all(outside);
}

TEST_F(CleanupRunTest, UnreadableManifestDeletesNothing) {
  auto v1 = ds_.open(1);
  auto path = fs::path("/") / v1.manifest_file().as_str();
  std::ofstream(path, std::ios::trunc) << "this is not a manifest at all, only text of some length";
  // Overwriting the manifest gave it a new modification time, so it is aged again to look as old
  // as before.
  LocalDataset::set_mtime(path, kDays10);
  auto before = ds_.files();
  auto r = prune(kOneDay, true);
  ASSERT_FALSE(r.has_value());
  // What an unreadable manifest references is unknown, so files only it needs would pass for
  // unreferenced. The run therefore has to fail before it removes anything, the expired version 2
  // included.
  EXPECT_EQ(ds_.files(), before);
}

TEST_F(CleanupRunTest, AgeBeyondTheEarliestTimeExpiresNothing) {
  auto before = ds_.files();
  // The age reaches back beyond the earliest time that can be expressed, so the cut-off is clamped
  // there and even the ten-day-old versions count as recent.
  auto r = prune(MaxAge{std::numeric_limits<int64_t>::max(), 999999999}, true);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r.value(), (CleanupStats{0, 0}));
  EXPECT_EQ(ds_.files(), before);
}

TEST_F(CleanupRunTest, ReaderOfAKeptVersionScansWhileCleanupRuns) {
  // A handle opened on the latest version before the run keeps reading it.
  Dataset reader = ds_.open();
  auto stats = prune(kOneDay, true);
  ASSERT_TRUE(stats.has_value()) << stats.error().display();
  // This scan starts after the run has ended, so it succeeds only if the run left every file that
  // the handle's version needs.
  EXPECT_EQ(testing::digest(reader), latest_rows_);
}

}  // namespace
}  // namespace vexil::dataset::cleanup
