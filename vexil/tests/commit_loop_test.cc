/*
 * Runs commits against datasets in scratch directories and checks the version, manifest, fragment
 * ids or error each one gives. Lost races are made to order: a scripted handler refuses
 * publications or lets another writer in first, and a backoff that records its calls takes the
 * place of sleeping. Many tests damage files on disk between commits. Those that need the damage
 * to be noticed open a handle with a session of its own, because handles that share a session
 * share cached transactions. Tests that replace the global row counter put it back before they
 * assert.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "dataset_test_support.h"
#include "pv/objectstore/memory.h"
#include "vexil/dataset/builder.h"
#include "vexil/dataset/commit.h"
#include "vexil/io/commit/commit.h"
#include "vexil/io/commit/fixups.h"
#include "vexil/io/commit/transaction_file.h"
#include "vexil_file/v2/writer.h"
#include "vexil_table/io/commit/naming.h"

namespace vexil::dataset {
namespace {

using namespace vexil::dataset::testing;
using pv::runtime::block_on;
using vexil_core::ErrorKind;
namespace ioc = vexil::io::commit;

// Makes one fragment for each row count. They all go in with id 0 and get their final ids from the
// commit, as the id checks below show.
Transaction append_of(uint64_t read_version, std::vector<uint64_t> rows) {
  std::vector<tf::Fragment> fs;
  for (auto r : rows) fs.push_back(fragment(0, r));
  return new_transaction(read_version, Operation{op::Append{std::move(fs)}});
}

// The read version is 0, which fits a new location. A caller that overwrites an existing dataset
// sets read_version itself.
Transaction overwrite_of(std::vector<uint64_t> rows) {
  std::vector<tf::Fragment> fs;
  for (auto r : rows) fs.push_back(fragment(0, r));
  return new_transaction(0, Operation{op::Overwrite{std::move(fs), two_columns(), std::nullopt}});
}

// The first list stays empty and the id goes into the second, so the fragment is dropped whole.
Transaction delete_of(uint64_t read_version, uint64_t fragment_id) {
  return new_transaction(read_version, Operation{op::Delete{{}, {fragment_id}, "id > 3"}});
}

// Keeps the order of the manifest, so the comparisons below check the order of the fragments as
// well as their ids.
std::vector<uint64_t> fragment_ids(const Dataset& ds) {
  std::vector<uint64_t> out;
  for (const auto& f : ds.fragments()) out.push_back(f.id);
  return out;
}

// Refuses the first `conflicts` publications as if another writer had
// taken the version, runs `before` ahead of the real publications, and
// counts every publication offered.
class ScriptedHandler : public vc::CommitHandler {
 public:
  void debug_fmt(pv::DebugWriter& w) const override { w.write("ScriptedHandler"); }
  pv::runtime::Task<vc::CommitResult<os::Path>> commit(tf::Manifest& manifest, vc::IndexList indices, os::Path base,
                                                       vexil_io::ObjectStorePtr store, vc::ManifestWriter writer,
                                                       vc::ManifestNamingScheme scheme) const override {
    // Counted before the refusal is decided, so refused offers are included: three conflicts
    // followed by a success give 4.
    ++offered;
    versions.push_back(manifest.version);
    if (conflicts > 0) {
      --conflicts;
      co_return vc::CommitResult<os::Path>(pv::Err(vc::CommitError::conflict()));
    }
    if (before) {
      // The hook is moved out and cleared before it runs, so it runs once although commit() is
      // called again on the retry. A moved-from std::function has an unspecified state, hence the
      // explicit nullptr. The local copy also keeps the callable alive until its task is done.
      auto hook = std::move(before);
      before = nullptr;
      co_await hook();
    }
    co_return co_await vc::rename_commit(manifest, std::move(indices), std::move(base), std::move(store),
                                         std::move(writer), scheme);
  }
  // The fields are mutable because commit() is const. Nothing guards them, so a handler serves one
  // commit at a time.
  mutable int conflicts = 0;
  mutable int offered = 0;
  // The version number each offer aimed at, in order, which shows whether a retry moved on to a
  // higher number.
  mutable std::vector<uint64_t> versions;
  mutable std::function<pv::runtime::Task<void>()> before;
};

// Appends one fragment as a competing writer. The handle is taken by value, so the coroutine's
// frame owns it. The tests pass a handle opened without the scripted handler, so this commit does
// not go through the script itself.
pv::runtime::Task<void> publish_other(Dataset other, uint64_t read_version = 1) {
  CommitRequest r(std::make_shared<const Dataset>(other));
  auto t = append_of(read_version, {8});
  auto done = co_await std::move(r).commit(std::move(t));
  EXPECT_TRUE(done.has_value()) << done.error().display();
}

// The competing writer that deletes fragment 0, prepared against version 1. It clashes with
// another delete of the same fragment.
pv::runtime::Task<void> delete_other(Dataset other) {
  CommitRequest r(std::make_shared<const Dataset>(other));
  auto t = delete_of(1, 0);
  auto done = co_await std::move(r).commit(std::move(t));
  EXPECT_TRUE(done.has_value()) << done.error().display();
}

// The last step of a publication: the manifest is finished in place (flags
// only when asked, the given time, the largest fragment id never lowered)
// before the handler sees it; a flag check that fails offers nothing.
TEST(FinishAndCommitManifest, FinishesTheManifestBeforeTheHandler) {
  auto dir = scratch_dir("finish");
  auto [raw, base] = vexil_io::object_store::object_store_from_path((dir / "ds.vexil").string()).value();
  auto store = std::make_shared<const vexil_io::ObjectStore>(std::move(raw));
  using namespace std::chrono;
  // 1500 milliseconds is stored in the manifest as 1500000000 nanoseconds, which is checked below.
  const auto at = system_clock::time_point(duration_cast<system_clock::duration>(milliseconds(1500)));
  struct Case {
    const char* name;
    bool recompute;
    bool stable_row_ids;
    // Looked at only in the published cases; the refused one leaves the loop before the flags are
    // compared.
    uint64_t reader_flags_after;
    bool published;
  };
  const std::vector<Case> cases{
      {"flags kept as set", false, true, 7, true},
      {"flags recomputed", true, false, 0, true},
      {"stable row ids without row-id metadata", true, true, 0, false},
  };
  // Each case takes the next number, so a manifest published by an earlier case is not in the way
  // of a later one.
  uint64_t version = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handler = std::make_shared<ScriptedHandler>();
    auto m = manifest_with(++version, 2);
    // A manifest that already keeps stable row ids keeps them when its flags
    // are recomputed, so the recomputed case starts from the other flags only.
    m.reader_feature_flags = c.stable_row_ids ? 7 : 7 & ~vexil_table::format::kFlagStableRowIds;
    m.max_fragment_id = 9;
    ioc::ManifestWriteSettings settings;
    settings.set_feature_flags = c.recompute;
    settings.stable_row_ids = c.stable_row_ids;
    settings.commit_time = at;
    auto r = block_on(finish_and_commit_manifest(handler, store, base, m, {}, settings, vc::ManifestNamingScheme::V2));
    EXPECT_EQ(r.has_value(), c.published);
    EXPECT_EQ(handler->offered, c.published ? 1 : 0);
    if (!c.published) {
      // The failure must not come back as a conflict, because a commit loop answers a conflict by
      // trying again and this manifest would fail each time.
      ASSERT_NE(r.error().other_error(), nullptr);
      EXPECT_NE(r.error().other_error()->display().find("All fragments must have row ids"), std::string::npos);
      continue;
    }
    EXPECT_EQ(m.reader_feature_flags, c.reader_flags_after);
    EXPECT_EQ(uint64_t(m.timestamp_nanos), 1500000000u);
    EXPECT_EQ(m.max_fragment_id, 9u);
  }
  std::filesystem::remove_all(dir);
}

// A global because the counter is installed as a plain function and cannot carry state of its own.
// Each test that looks at it sets it to 0 first.
std::atomic<int> g_counted{0};
// The result depends on the fragment's id, so a count can be traced to the fragment it was asked
// for: id 1 gives 101. No data file is read.
pv::runtime::Task<vexil_core::Result<uint64_t>> count_hundred_plus_id(Dataset, tf::Fragment f) {
  ++g_counted;
  co_return 100 + f.id;
}

// Holds one dataset location and the log of backoff calls. The helpers come in two forms, one that
// targets the location and one that targets an open handle, and both record sleeps instead of
// waiting.
class CommitLoop : public ::testing::Test {
 protected:
  vexil_core::Result<Dataset> with_blob_dataset();
  void SetUp() override {
    dir_ = scratch_dir("commit");
    uri_ = (dir_ / "ds.vexil").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path root() const { return dir_ / "ds.vexil"; }
  CommitRequest request_for_uri() {
    CommitRequest r(uri_);
    // The lambda is not a coroutine itself. It passes all it needs as arguments to record_sleep,
    // whose frame keeps them, so the task does not depend on the lambda's captures. It does point
    // into the fixture, which must outlive the request.
    r.commit_options.backoff = [this](uint32_t attempt, std::chrono::milliseconds delay) -> pv::runtime::Task<void> {
      return record_sleep(&sleeps_, attempt, delay);
    };
    return r;
  }
  // Finishes without suspending, so a test with twenty lost races takes no waiting time. Each
  // entry is the attempt number and the proposed delay in milliseconds.
  static pv::runtime::Task<void> record_sleep(std::vector<std::pair<uint32_t, int64_t>>* sleeps, uint32_t attempt,
                                              std::chrono::milliseconds delay) {
    sleeps->emplace_back(attempt, delay.count());
    co_return;
  }
  // Commits through the handle, and so through the commit handler and session the handle was
  // opened with. This is how the scripted handlers get to see a commit.
  CommitRequest request_for(const Dataset& ds) {
    CommitRequest r(std::make_shared<const Dataset>(ds));
    r.commit_options.backoff = [this](uint32_t attempt, std::chrono::milliseconds delay) -> pv::runtime::Task<void> {
      return record_sleep(&sleeps_, attempt, delay);
    };
    return r;
  }
  Dataset create(std::vector<uint64_t> rows = {10}, bool v2 = true) {
    auto r = request_for_uri();
    r.v2_manifest_paths = v2;
    auto ds = block_on(std::move(r).commit(overwrite_of(rows)));
    EXPECT_TRUE(ds.has_value()) << ds.error().display();
    return std::move(ds).value();
  }
  // The read version is that of the given handle, which may be behind the newest one; the append
  // then lands on top of whatever is newest.
  Dataset append(const Dataset& on, std::vector<uint64_t> rows) {
    auto ds = block_on(request_for(on).commit(append_of(on.version(), rows)));
    EXPECT_TRUE(ds.has_value()) << ds.error().display();
    return std::move(ds).value();
  }
  Dataset open(std::optional<uint64_t> v = std::nullopt) {
    auto b = DatasetBuilder::from_uri(uri_);
    if (v) b = std::move(b).with_version(*v);
    auto ds = block_on(std::move(b).load());
    EXPECT_TRUE(ds.has_value()) << ds.error().display();
    return std::move(ds).value();
  }
  // A missing folder counts as no files, because directory_iterator would throw on it.
  size_t transaction_files() const {
    if (!fs::exists(root() / "_transactions")) return 0;
    return std::distance(fs::directory_iterator(root() / "_transactions"), fs::directory_iterator());
  }

  fs::path dir_;
  std::string uri_;
  std::vector<std::pair<uint32_t, int64_t>> sleeps_;
};

TEST_F(CommitLoop, ANewLocationTakesOnlyAnOverwrite) {
  // An append has nothing to build on at an empty location. The refusal must come before any
  // write, which is why the folder must not exist afterwards.
  auto refused = block_on(request_for_uri().commit(append_of(0, {5})));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::DatasetNotFound);
  EXPECT_NE(refused.error().display().find("The dataset must already exist unless the operation is Overwrite"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(root())) << "nothing is written";

  struct Case {
    bool v2;
    vc::ManifestNamingScheme want;
  };
  for (const Case c : {Case{false, vc::ManifestNamingScheme::V1}, Case{true, vc::ManifestNamingScheme::V2}}) {
    SCOPED_TRACE(c.v2);
    fs::remove_all(root());
    auto txn = overwrite_of({10, 20});
    // The name can be worked out before the commit because it depends on the transaction alone.
    // The manifest must then record the same name.
    const std::string txn_name = ioc::transaction_file_name(txn);
    auto r = request_for_uri();
    r.v2_manifest_paths = c.v2;
    auto ds = block_on(std::move(r).commit(txn));
    ASSERT_TRUE(ds.has_value()) << ds.error().display();
    EXPECT_EQ(ds.value().version(), 1u);
    EXPECT_EQ(ds.value().uri(), uri_);
    EXPECT_EQ(ds.value().manifest_naming_scheme(), c.want);
    EXPECT_EQ(ds.value().manifest_file(), vc::manifest_path(c.want, ds.value().base(), 1));
    EXPECT_EQ(fragment_ids(ds.value()), (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(ds.value().manifest().transaction_file, txn_name);
    EXPECT_TRUE(fs::exists(root() / "_transactions" / txn_name));
    // The commit leaves its transaction in the session's metadata cache under the path made from
    // the version number. Later commits in that session then need not read the file.
    auto cached = vexil_core::cache::metadata_cache_get<Transaction>(
        ds.value().session()->file_metadata_cache(), ioc::transaction_file_path(ds.value().base(), 1).as_str());
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached->uuid, txn.uuid);
    // A reopened handle sees the same version.
    EXPECT_EQ(open().fragments(), ds.value().fragments());
  }
}

// A handler or a store the caller brings is checked against the location:
// a handler cannot stand in for the one an "s3+ddb" location names, and a
// store of the caller's needs its handler.
TEST_F(CommitLoop, CallerHandlersAndStoresAreCheckedAgainstTheLocation) {
  auto given = std::make_shared<vc::RenameCommitHandler>();
  vexil_io::StoreParams own_store;
  own_store.given_store =
      std::make_pair(pv::objectstore::InMemory::make(), vexil_io::object_store::path_to_url(dir_.string()).value());
  struct Case {
    const char* name;
    std::string uri;
    vc::CommitHandlerPtr handler;
    std::optional<vexil_io::StoreParams> params;
    // Doubles as the switch between the two kinds of case: with a text the call must be refused
    // with that message.
    std::string text;  // empty: the given handler is the answer
  };
  const std::vector<Case> cases = {
      {"a handler for an s3+ddb location", "s3+ddb://bucket/ds?ddbTableName=t", given, std::nullopt,
       "`s3+ddb://` scheme and custom commit handler are mutually exclusive"},
      {"a store without its handler", uri_, nullptr, own_store,
       "when creating a dataset with a custom object store the commit_handler must also be specified"},
      {"a handler for an s3 location", "s3://bucket/ds", given, std::nullopt, ""},
      {"a handler for a location shorter than the scheme", "s3", given, std::nullopt, ""},
      {"a handler and a store", uri_, given, own_store, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chosen = block_on(write::resolve_write_commit_handler(c.uri, c.handler, c.params));
    if (c.text.empty()) {
      ASSERT_TRUE(chosen.has_value()) << chosen.error().display();
      // Compares pointers: the caller's handler itself must come back, not another one of the same
      // kind.
      EXPECT_EQ(chosen.value().get(), given.get());
      continue;
    }
    ASSERT_FALSE(chosen.has_value());
    EXPECT_EQ(chosen.error().kind(), ErrorKind::InvalidInput) << chosen.error().display();
    EXPECT_NE(chosen.error().display().find(c.text), std::string::npos) << chosen.error().display();
  }

  // Through a commit: the refusal comes before anything is written.
  CommitRequest r(uri_);
  // Sets the store but no handler, the same combination as in the table above, now through the
  // whole commit path.
  r.store_params = own_store;
  auto refused = block_on(std::move(r).commit(overwrite_of({10})));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("the commit_handler must also be specified"), std::string::npos)
      << refused.error().display();
  EXPECT_FALSE(fs::exists(root())) << "nothing is written";
}

TEST_F(CommitLoop, AppendsBuildOnTheNewestVersionWithFreshIds) {
  Dataset v1 = create({10});
  Dataset v2 = append(v1, {5, 6});
  EXPECT_EQ(v2.version(), 2u);
  // Version 1 holds id 0, so the two new fragments get 1 and 2 although both were handed in as 0.
  EXPECT_EQ(fragment_ids(v2), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(v2.uri(), v1.uri());
  EXPECT_EQ(v2.manifest_naming_scheme(), v1.manifest_naming_scheme());
  EXPECT_EQ(v1.version(), 1u) << "the target handle is unchanged";
  EXPECT_EQ(v2.manifest().max_fragment_id, 2u);

  // A writer still at version 1 appends: it lands as 3 on top of 2.
  Dataset v3 = append(v1, {7});
  EXPECT_EQ(v3.version(), 3u);
  EXPECT_EQ(fragment_ids(v3), (std::vector<uint64_t>{0, 1, 2, 3}));
  // The writer was behind, but it caught up with version 2 before it offered anything. Being
  // behind is not a lost race, so there is no backoff.
  EXPECT_TRUE(sleeps_.empty()) << "no race was lost";

  // A location target that holds a dataset commits its next version with
  // the dataset's own naming scheme.
  auto r = request_for_uri();
  r.v2_manifest_paths = false;
  auto v4 = block_on(std::move(r).commit(append_of(3, {1})));
  ASSERT_TRUE(v4.has_value()) << v4.error().display();
  EXPECT_EQ(v4.value().version(), 4u);
  EXPECT_EQ(v4.value().manifest_naming_scheme(), vc::ManifestNamingScheme::V2);

  // Every old version opens with its own content.
  const std::vector<size_t> sizes = {1, 3, 4, 5};
  for (uint64_t v = 1; v <= 4; ++v) EXPECT_EQ(open(v).fragments().size(), sizes[v - 1]) << v;
}

// A location that holds a dataset answers with the store and handler the
// commit went through: a store the caller brings serves the commit and the
// handle returned alike.
TEST_F(CommitLoop, ALocationHoldingADatasetAnswersWithTheCommitsStoreAndHandler) {
  Dataset v1 = create({10});
  auto opened = block_on(vexil_io::object_store::object_store_from_uri_and_params(
      std::make_shared<const vexil_io::StoreProviderRegistry>(), uri_, vexil_io::StoreParams{}));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  vexil_io::ObjectStore own = opened.value().first;
  // Changes one setting on a copy of an ordinary store, as a mark. Finding 3 in the returned
  // handle's tags shows that they use this store as well.
  own.io_parallelism = 3;
  auto own_store = std::make_shared<const vexil_io::ObjectStore>(own);
  auto handler = std::make_shared<vc::RenameCommitHandler>();

  auto r = request_for_uri();
  r.object_store = own_store;
  r.commit_handler = handler;
  // Asks for the old naming on purpose of the check below: the scheme of a dataset that exists
  // wins over the request.
  r.v2_manifest_paths = false;
  auto v2 = block_on(std::move(r).commit(append_of(1, {5})));
  ASSERT_TRUE(v2.has_value()) << v2.error().display();
  EXPECT_EQ(v2.value().version(), 2u);
  EXPECT_EQ(v2.value().uri(), uri_);
  EXPECT_EQ(v2.value().object_store().get(), own_store.get());
  EXPECT_EQ(v2.value().commit_handler().get(), handler.get());
  EXPECT_EQ(v2.value().tags().store.io_parallelism, 3u);
  EXPECT_EQ(v2.value().manifest_naming_scheme(), v1.manifest_naming_scheme()) << "the dataset's own scheme";
  EXPECT_EQ(fragment_ids(v2.value()), (std::vector<uint64_t>{0, 1}));
}

// The transaction file is written while the manifest is made; a file that
// cannot be written publishes no version, and the store keeps no manifest
// of one.
TEST_F(CommitLoop, ATransactionFileThatCannotBeWrittenPublishesNothing) {
  Dataset v1 = create({10});
  // Removing the folder would not be enough, since a commit makes it again, as the last commit of
  // this test does. A plain file of the same name makes each write below it fail.
  fs::remove_all(root() / "_transactions");
  { std::ofstream(root() / "_transactions") << "not a folder"; }
  const size_t manifests = std::distance(fs::directory_iterator(root() / "_versions"), fs::directory_iterator());
  // Also without any attempt, the write's failure is the answer.
  for (uint32_t retries : {3u, 0u}) {
    SCOPED_TRACE(retries);
    auto r = request_for(v1);
    // With 0 attempts and no write error the answer would be a commit conflict, as the last case
    // of the next test shows. Here the I/O error must come out instead.
    r.retries = retries;
    auto refused = block_on(std::move(r).commit(append_of(v1.version(), {5})));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::IO) << refused.error().display();
  }
  EXPECT_EQ(open().version(), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / "_versions"), fs::directory_iterator()), long(manifests));
  fs::remove(root() / "_transactions");
  auto landed = block_on(request_for(v1).commit(append_of(v1.version(), {5})));
  ASSERT_TRUE(landed.has_value()) << landed.error().display();
  EXPECT_EQ(landed.value().version(), 2u);
  // The folder was replaced above and version 1's file went with it, so the file counted here is
  // that of version 2.
  EXPECT_EQ(transaction_files(), 1u);
}

TEST_F(CommitLoop, LostRacesSleepAndRetryUpToTheAttempts) {
  struct Case {
    int conflicts;
    uint32_t retries;
    bool succeeds;
  };
  // retries is the total number of attempts. With 20 allowed, 19 conflicts still leave one attempt
  // that succeeds, while 20 use them all up. With 0 allowed nothing is offered, so the five
  // conflicts are never met.
  for (const Case c : {Case{0, 20, true}, Case{1, 20, true}, Case{3, 20, true}, Case{19, 20, true}, Case{20, 20, false},
                       Case{5, 0, false}}) {
    SCOPED_TRACE(fmt::format("{} conflicts, {} retries", c.conflicts, c.retries));
    fs::remove_all(root());
    sleeps_.clear();
    // Created through the ordinary handler, so that the first version does not use up any of the
    // scripted conflicts.
    Dataset base = create();
    auto handler = std::make_shared<ScriptedHandler>();
    handler->conflicts = c.conflicts;
    auto on = block_on(DatasetBuilder::from_uri(uri_).with_commit_handler(handler).load()).value();
    const size_t files_before = transaction_files();
    auto r = request_for(on);
    r.retries = c.retries;
    auto out = block_on(std::move(r).commit(append_of(1, {4})));
    EXPECT_EQ(transaction_files(), files_before + 1) << "written once, whatever the attempts";
    if (c.succeeds) {
      ASSERT_TRUE(out.has_value()) << out.error().display();
      EXPECT_EQ(out.value().version(), 2u);
      EXPECT_EQ(handler->offered, c.conflicts + 1);
      EXPECT_EQ(sleeps_.size(), size_t(c.conflicts));
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().kind(), ErrorKind::CommitConflict);
      // The error names the version the commit tried to take, which is one above version 1.
      EXPECT_EQ(out.error().version(), 2u);
      EXPECT_NE(
          out.error().display().find(fmt::format("Failed to commit the transaction after {} retries.", c.retries)),
          std::string::npos)
          << out.error().display();
      EXPECT_EQ(handler->offered, int(c.retries));
      // The backoff runs after each refused attempt, the last one included, so there are as many
      // sleeps as attempts.
      EXPECT_EQ(sleeps_.size(), size_t(c.retries));
      EXPECT_EQ(open().version(), 1u);
    }
    for (size_t i = 0; i < sleeps_.size(); ++i) {
      // Attempts are numbered from 0, and each proposed delay must lie between 10 and 5000
      // milliseconds.
      EXPECT_EQ(sleeps_[i].first, i);
      EXPECT_GE(sleeps_[i].second, 10);
      EXPECT_LE(sleeps_[i].second, 5000);
    }
  }
}

TEST_F(CommitLoop, AWriterThatLosesToACompatibleChangeLandsOneVersionHigher) {
  Dataset v1 = create({10});
  auto handler = std::make_shared<ScriptedHandler>();
  auto mine = block_on(DatasetBuilder::from_uri(uri_).with_commit_handler(handler).load()).value();
  // Another writer publishes version 2 just before our first publication.
  Dataset other = open();
  // The hook runs inside our first offer, after our manifest was made as version 2. The other
  // writer takes that number, and the rename that follows finds it in use.
  handler->before = [other]() -> pv::runtime::Task<void> { return publish_other(other); };
  auto out = block_on(request_for(mine).commit(append_of(1, {3})));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out.value().version(), 3u);
  // The first offer aims at 2 and loses. The second is built on the other writer's version and
  // aims at 3.
  EXPECT_EQ(handler->versions, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(sleeps_.size(), 1u);
  // Id 1 now belongs to the other writer's fragment, so the retry must give ours a new one, 2,
  // instead of keeping the id from the first attempt.
  EXPECT_EQ(fragment_ids(out.value()), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(open(2).fragments().size(), 2u);
}

TEST_F(CommitLoop, ConflictsCommittedMeanwhileAreRefusedBeforeAnyAttempt) {
  Dataset v1 = create({10, 10});
  ASSERT_TRUE(block_on(request_for(v1).commit(delete_of(1, 0))).has_value());
  // The same fragment deleted by a writer still at version 1.
  auto handler = std::make_shared<ScriptedHandler>();
  auto stale = block_on(DatasetBuilder::from_uri(uri_).with_commit_handler(handler).with_version(1).load()).value();
  auto refused = block_on(request_for(stale).commit(delete_of(1, 0)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::CommitConflict);
  EXPECT_EQ(refused.error().version(), 2u);
  EXPECT_NE(refused.error().display().find("There was a concurrent commit that conflicts with this one"),
            std::string::npos);
  // The clash is found while the commit goes through the versions after its read version, before
  // it has a manifest to offer.
  EXPECT_EQ(handler->offered, 0);
  // A delete of the other fragment is compatible.
  auto other = block_on(request_for(stale).commit(delete_of(1, 1)));
  ASSERT_TRUE(other.has_value()) << other.error().display();
  EXPECT_EQ(other.value().version(), 3u);
}

TEST_F(CommitLoop, AConflictCommittedDuringTheAttemptsIsFoundAtTheRetry) {
  Dataset v1 = create({10, 10});
  auto handler = std::make_shared<ScriptedHandler>();
  auto mine = block_on(DatasetBuilder::from_uri(uri_).with_commit_handler(handler).load()).value();
  Dataset other = open();
  handler->before = [other]() -> pv::runtime::Task<void> { return delete_other(other); };
  auto out = block_on(request_for(mine).commit(delete_of(1, 0)));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), ErrorKind::CommitConflict);
  // One offer was made and lost. Before making a second the commit checked version 2, found the
  // same fragment deleted there and stopped.
  EXPECT_EQ(handler->offered, 1);
  EXPECT_EQ(open().version(), 2u);
}

TEST_F(CommitLoop, AMissingTransactionOfAnIntermediateVersionFailsTheCommit) {
  Dataset v1 = create();
  Dataset v2 = append(v1, {1});
  Dataset v3 = append(v2, {1});
  // Version 2's transaction file is gone: the commit cannot know what it did.
  fs::remove(root() / "_transactions" / *v2.manifest().transaction_file);
  // The handles above share a session in which the transaction may be cached. A new session has to
  // go to the file, so the loss is noticed.
  auto fresh = block_on(DatasetBuilder::from_uri(uri_).with_version(1).load()).value();
  auto out = block_on(request_for(fresh).commit(append_of(1, {2})));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), ErrorKind::IO) << out.error().display();
  EXPECT_EQ(open().version(), 3u);
  // Reading from the newest version needs none of them.
  EXPECT_TRUE(block_on(request_for(open()).commit(append_of(3, {2}))).has_value());
}

TEST_F(CommitLoop, AnIntermediateVersionThatCannotBeFoundFailsTheCommit) {
  Dataset v1 = create();
  Dataset v2 = append(v1, {1});
  Dataset v3 = append(v2, {1});
  Dataset v4 = append(v3, {1});
  // Version 3's manifest is gone: what it changed cannot be checked against
  // this commit, so the commit is refused rather than published unchecked.
  const fs::path manifest = root() / "_versions" / fs::path(v3.manifest_file().as_str()).filename();
  ASSERT_TRUE(fs::remove(manifest)) << manifest;
  auto fresh = block_on(DatasetBuilder::from_uri(uri_).with_version(1).load()).value();
  auto out = block_on(request_for(fresh).commit(append_of(1, {2})));
  ASSERT_FALSE(out.has_value());
  const auto kind = out.error().kind();
  // Either kind is accepted. What matters is that the commit fails and that version 4 stays the
  // newest.
  EXPECT_TRUE(kind == ErrorKind::NotFound || kind == ErrorKind::DatasetNotFound) << out.error().display();
  EXPECT_EQ(open().version(), 4u) << "nothing was published";
  // Prepared on the newest version there is nothing to check.
  EXPECT_TRUE(block_on(request_for(open()).commit(append_of(4, {2}))).has_value());
}

TEST_F(CommitLoop, TransactionsCommittedInTheSessionAreNotReadAgain) {
  Dataset v1 = create();
  Dataset v2 = append(v1, {1});
  Dataset v3 = append(v2, {1});
  // Both are cached in the session the handles share.
  for (uint64_t v : {2, 3}) {
    // Loads both transactions while their files still exist, so that the session holds them when
    // the folder is removed.
    auto t = block_on(ioc::committed_transaction_at(v3, v));
    ASSERT_TRUE(t.has_value()) << t.error().display();
  }
  fs::remove_all(root() / "_transactions");
  // Versions 2 and 3 have to be checked for this append, and their files are gone, so success
  // shows that the cached transactions were used.
  auto out = block_on(request_for(v1).commit(append_of(1, {2})));
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out.value().version(), 4u);
  // Another session reads files: now they are missing.
  auto other = block_on(DatasetBuilder::from_uri(uri_).with_version(1).load()).value();
  auto t = block_on(ioc::committed_transaction_at(other, 2));
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().kind(), ErrorKind::IO);
  // If a failed load left an entry behind, later commits in this session would take it for version
  // 2's transaction.
  EXPECT_EQ(vexil_core::cache::metadata_cache_get<Transaction>(other.session()->file_metadata_cache(),
                                                               ioc::transaction_file_path(other.base(), 2).as_str()),
            nullptr)
      << "a failed load caches nothing";
}

TEST_F(CommitLoop, StorageFormatMustMatchUnlessOverwriting) {
  Dataset v1 = create();
  struct Case {
    VexilFileVersion format;
    bool overwrite;
    bool ok;
  };
  for (const Case c : {Case{VexilFileVersion::V2_0, false, true}, Case{VexilFileVersion::Stable, false, true},
                       Case{VexilFileVersion::V2_1, false, false}, Case{VexilFileVersion::V2_1, true, true}}) {
    SCOPED_TRACE(vexil_encoding::version::print(c.format));
    // Earlier cases may have published a version, so each one starts again from the newest.
    auto latest = open();
    auto r = request_for(latest);
    r.storage_format = c.format;
    auto txn = c.overwrite ? overwrite_of({3}) : append_of(latest.version(), {3});
    // overwrite_of sets read version 0. Here the overwrite goes onto an existing dataset, so it is
    // given the version it was prepared on.
    if (c.overwrite) txn.read_version = latest.version();
    auto out = block_on(std::move(r).commit(txn));
    if (c.ok) {
      // The added data files claim 2.0; a 2.1 overwrite is refused by the
      // file check rather than by the format comparison.
      if (c.format == VexilFileVersion::V2_1) {
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().display().find("Storage format mismatch"), std::string::npos) << out.error().display();
      } else {
        ASSERT_TRUE(out.has_value()) << out.error().display();
      }
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().kind(), ErrorKind::InvalidInput);
      EXPECT_NE(out.error().display().find(
                    "Storage format mismatch. Existing dataset uses DataStorageFormat { file_format: \"vexil\", "
                    "version: \"2.0\" }, but new data uses DataStorageFormat { file_format: \"vexil\", version: "
                    "\"2.1\" }"),
                std::string::npos)
          << out.error().display();
    }
  }
}

TEST_F(CommitLoop, TheRegularRangeNeverReachesTheDetachedOne) {
  Dataset v1 = create();
  // A dataset whose newest version is the last regular number.
  auto m = v1.manifest();
  // This is the largest number with bit 63 clear. One more would set the bit that marks detached
  // versions, so the commit must fail instead of counting on.
  m.version = (uint64_t{1} << 63) - 1;
  // The manifest is put in place directly, since counting up to this number through commits is out
  // of the question.
  auto published = publish_by_hand(v1.object_store(), v1.base(), m);
  ASSERT_TRUE(published.has_value()) << published.error().display();
  auto out = block_on(request_for(open()).commit(append_of(m.version, {1})));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(out.error().message(),
            "more than 2^65 versions have been created and so regular version numbers are appearing as 'detached' "
            "versions.");

  // A writer that loses the last regular number to another one stops at its
  // retry instead of publishing a number with bit 63 set.
  fs::remove_all(root());
  Dataset fresh = create();
  m = fresh.manifest();
  // Leaves one regular number free, 2^63 - 1. The other writer takes it in the hook, and our retry
  // finds none left.
  m.version = (uint64_t{1} << 63) - 2;
  ASSERT_TRUE(publish_by_hand(fresh.object_store(), fresh.base(), m).has_value());
  auto handler = std::make_shared<ScriptedHandler>();
  auto mine = block_on(DatasetBuilder::from_uri(uri_).with_commit_handler(handler).load()).value();
  ASSERT_EQ(mine.version(), m.version);
  Dataset other = open();
  handler->before = [other]() -> pv::runtime::Task<void> { return publish_other(other, other.version()); };
  auto lost = block_on(request_for(mine).commit(append_of(m.version, {3})));
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().kind(), ErrorKind::Internal) << lost.error().display();
  // There was one offer, for the last regular number. The retry stopped before a second manifest
  // reached the handler.
  EXPECT_EQ(handler->versions, (std::vector<uint64_t>{m.version + 1}));
  EXPECT_EQ(open().version(), m.version + 1);
}

TEST_F(CommitLoop, MissingFragmentCountsAreFilledFromTheCounter) {
  Dataset v1 = create();
  g_counted = 0;
  ioc::set_physical_row_counter(&count_hundred_plus_id);
  auto txn = append_of(1, {1});
  // Clears the count of the new fragment. The fragment already in version 1 keeps its 10, so the
  // counter has one job to do.
  std::get<op::Append>(txn.operation.value).fragments[0].physical_rows.reset();
  auto out = block_on(request_for(v1).commit(txn));
  // Passing nullptr brings back the default counter. This comes before the assertions because a
  // failed ASSERT leaves the test at once, and later tests would then run with the replacement.
  ioc::set_physical_row_counter(nullptr);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(g_counted, 1) << "only the fragment without a count is counted";
  // The commit gave the fragment id 1 before it was counted, so the result is 100 + 1.
  EXPECT_EQ(out.value().fragments()[1].physical_rows, 101u);
  EXPECT_EQ(out.value().fragments()[0].physical_rows, 10u);
  EXPECT_EQ(ioc::physical_row_counter(), &ioc::count_fragment_physical_rows);
}

// A fragment's counts are read only where they are missing or distrusted:
// with both recorded and no recount nothing is read (the deletion file named
// here does not exist), with a recount both are read again.
TEST_F(CommitLoop, FragmentStatisticsAreReadOnlyWhereMissingOrDistrusted) {
  Dataset v1 = create();
  tf::Fragment f = v1.fragments()[0];
  f.physical_rows = 10;
  f.deletion_file = tf::DeletionFile{1, 77, tf::DeletionFileType::Array, 3};
  tf::Fragment plain = f;
  plain.deletion_file.reset();
  plain.physical_rows.reset();
  ioc::set_physical_row_counter(&count_hundred_plus_id);
  g_counted = 0;
  auto kept = block_on(ioc::fragment_statistics_task(v1, f, false));
  // g_counted goes on growing in the calls below, so its value is saved after each step and
  // compared once the default counter is back.
  const int counted_when_kept = g_counted;
  auto recounted = block_on(ioc::fragment_statistics_task(v1, f, true));
  const int counted_when_recounted = g_counted;
  auto counted = block_on(ioc::fragment_statistics_task(v1, plain, false));
  ioc::set_physical_row_counter(nullptr);

  ASSERT_TRUE(kept.has_value()) << kept.error().display();
  EXPECT_EQ(kept.value(), f);
  EXPECT_EQ(counted_when_kept, 0);
  EXPECT_EQ(counted_when_recounted, 1);
  // The row counter ran, as the saved count shows. What fails is the second read, that of the
  // deletion file.
  ASSERT_FALSE(recounted.has_value()) << "the missing deletion file is read";
  ASSERT_TRUE(counted.has_value()) << counted.error().display();
  EXPECT_EQ(counted.value().physical_rows, 100 + plain.id);
  EXPECT_FALSE(counted.value().deletion_file.has_value());
  EXPECT_EQ(counted.value().files, plain.files);
}

// A dataset with stable row ids whose last fragment is gone keeps them
// through a commit whose writer left the option at its default, as index
// commits do; the rows appended afterwards go on from the next row id.
TEST_F(CommitLoop, StableRowIdsSurviveACommitOnADatasetWithoutFragments) {
  auto r = request_for_uri();
  r.move_stable_row_ids = true;
  auto created = block_on(std::move(r).commit(overwrite_of({10})));
  ASSERT_TRUE(created.has_value()) << created.error().display();
  // The lambda has an EXPECT because ASSERT works only in functions that return void. It also
  // allows emptied to be initialised in one step.
  Dataset emptied = [&] {
    auto ds = block_on(request_for(created.value()).commit(delete_of(1, 0)));
    EXPECT_TRUE(ds.has_value()) << ds.error().display();
    return std::move(ds).value();
  }();
  ASSERT_TRUE(emptied.fragments().empty());

  auto config = new_transaction(
      emptied.version(), Operation{op::UpdateConfig{StringMap{{"k", "v"}}, std::nullopt, std::nullopt, std::nullopt}});
  // Goes straight to commit_transaction with default build options, past the CommitRequest that
  // asked for stable row ids. The flag can then come only from the previous manifest.
  auto committed = block_on(ioc::commit_transaction(emptied, emptied.object_store(), emptied.commit_handler(),
                                                    std::move(config), ioc::ManifestBuildOptions{},
                                                    ioc::CommitOptions{}, emptied.manifest_naming_scheme()));
  ASSERT_TRUE(committed.has_value()) << committed.error().display();
  Dataset v3 = open();
  ASSERT_EQ(v3.version(), 3u);
  EXPECT_NE(v3.manifest().reader_feature_flags & tf::kFlagStableRowIds, 0u);
  // The ten rows of the deleted fragment used ids 0 to 9. They are not given out again, so the
  // next one is still 10.
  EXPECT_EQ(v3.manifest().next_row_id, 10u);

  Dataset v4 = append(v3, {4});
  ASSERT_EQ(v4.fragments().size(), 1u);
  ASSERT_TRUE(v4.fragments()[0].row_id_meta.has_value()) << "the appended rows get stable ids";
  // Four more rows take ids 10 to 13.
  EXPECT_EQ(v4.manifest().next_row_id, 14u);
}

TEST_F(CommitLoop, RestoreRepublishesAnOldVersionAndLaterAppendsTakeFreshIds) {
  Dataset v1 = create({10});
  Dataset v2 = append(v1, {20});
  Dataset v3 = append(v2, {30});
  Dataset v4 = append(v3, {40});
  auto restore = new_transaction(4, Operation{op::Restore{2}});
  const std::string name = ioc::transaction_file_name(restore);
  auto v5 = block_on(request_for(v4).commit(restore));
  ASSERT_TRUE(v5.has_value()) << v5.error().display();
  EXPECT_EQ(v5.value().version(), 5u);
  // The restored version holds fragments 0 and 1 again, just as version 2 recorded them.
  EXPECT_EQ(v5.value().fragments(), v2.fragments());
  EXPECT_EQ(v5.value().manifest().transaction_file, name);
  // The content is old but the version is new, so it gets a time of its own instead of that of
  // version 2.
  EXPECT_GT(v5.value().manifest().timestamp_nanos, v2.manifest().timestamp_nanos);
  EXPECT_EQ(v5.value().manifest().max_fragment_id, 3u) << "the newest version's ids stay used";

  Dataset v6 = append(v5.value(), {50});
  // Version 4 went up to id 3. Had the restore brought back version 2's highest id, this append
  // would get 2, which already means another fragment in version 3.
  EXPECT_EQ(fragment_ids(v6), (std::vector<uint64_t>{0, 1, 4}));
  EXPECT_EQ(open(4).fragments().size(), 4u) << "old versions stay";

  // A version that never existed cannot be restored: reading its manifest
  // fails as a read, since the dataset itself is there.
  auto bad = block_on(request_for(v6).commit(new_transaction(6, Operation{op::Restore{42}})));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::IO) << bad.error().display();
  EXPECT_NE(bad.error().display().find("42.manifest"), std::string::npos) << bad.error().display();
}

TEST_F(CommitLoop, DetachedVersionsAreNeverTheNewest) {
  // Uses the old naming scheme, under which a detached commit must be refused.
  Dataset v1 = create({10}, /*v2=*/false);
  auto r = request_for(v1);
  r.detached = true;
  auto refused = block_on(std::move(r).commit(append_of(1, {1})));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::NotSupported);
  EXPECT_NE(refused.error().display().find("detached commits cannot be used with v1 manifest paths"),
            std::string::npos);

  fs::remove_all(root());
  auto new_detached = request_for_uri();
  new_detached.detached = true;
  auto refused_new = block_on(std::move(new_detached).commit(overwrite_of({1})));
  ASSERT_FALSE(refused_new.has_value());
  EXPECT_NE(refused_new.error().display().find("detached commits cannot currently be used to create new datasets"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(root()));

  Dataset base = create({10}, /*v2=*/true);
  // Moves the main line to version 2. The detached commits below can then be seen to stay on the
  // handle's version 1 instead of catching up.
  auto d1 = block_on(request_for(base).commit(append_of(1, {1})));  // regular version 2
  ASSERT_TRUE(d1.has_value());
  auto first = request_for(base);
  first.detached = true;
  // Replaces the random draw with a fixed number. The commit sets bit 63 on it, so 7 becomes 2^63
  // + 7.
  first.commit_options.detached_version_source = [] { return uint64_t{7}; };
  auto seven = block_on(std::move(first).commit(append_of(1, {2})));
  ASSERT_TRUE(seven.has_value()) << seven.error().display();
  const uint64_t want = (uint64_t{1} << 63) | 7;
  EXPECT_EQ(seven.value().version(), want);
  EXPECT_TRUE(seven.value().is_detached());
  EXPECT_EQ(seven.value().manifest_file().filename(), fmt::format("d{}.manifest", want));
  EXPECT_EQ(seven.value().fragments().size(), 2u) << "built on the handle's version 1";

  // 7 is taken now: draws of 7 lose until 9 wins.
  std::vector<uint64_t> draws = {7, 7, 9};
  auto detached = request_for(base);
  detached.detached = true;
  // draws is captured by reference and must outlive the commit. The position i lives in the
  // lambda, which is why it is mutable.
  detached.commit_options.detached_version_source = [&draws, i = size_t{0}]() mutable { return draws[i++]; };
  sleeps_.clear();
  auto nine = block_on(std::move(detached).commit(append_of(1, {3})));
  ASSERT_TRUE(nine.has_value()) << nine.error().display();
  EXPECT_EQ(nine.value().version(), (uint64_t{1} << 63) | 9);
  // Two draws of 7 lost, each followed by one backoff, before 9 was free.
  EXPECT_EQ(sleeps_.size(), 2u);

  // Detached numbers are far larger than 2, so picking simply the highest number would give the
  // wrong version here.
  EXPECT_EQ(open().version(), 2u);
  auto reopened = open(want);
  EXPECT_EQ(reopened.fragments(), seven.value().fragments());

  auto exhausted = request_for(base);
  exhausted.detached = true;
  exhausted.retries = 3;
  exhausted.commit_options.detached_version_source = [] { return uint64_t{7}; };
  auto none = block_on(std::move(exhausted).commit(append_of(1, {3})));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), ErrorKind::CommitConflict);
  // A detached commit draws a new number for each attempt, so there is no single version to name,
  // and the error carries 0.
  EXPECT_EQ(none.error().version(), 0u);
  EXPECT_NE(none.error().display().find("Failed find unused random u64 after 3 retries."), std::string::npos);
}

// A first version (an overwrite) whose blobs go to a blob dataset of their own.
vexil_core::Result<Dataset> CommitLoop::with_blob_dataset() {
  auto txn = overwrite_of({10});
  // The blob side has its own overwrite, which makes the commit create the blob dataset together
  // with the main one.
  txn.blobs_op = Operation{op::Overwrite{{fragment(0, 10)}, two_columns(), std::nullopt}};
  auto r = request_for_uri();
  r.v2_manifest_paths = true;
  return block_on(std::move(r).commit(txn));
}

TEST_F(CommitLoop, BlobOperationsOtherThanAppendsAndOverwritesCannotBeStored) {
  // Without a blob dataset nothing is written at all.
  Dataset plain = create();
  auto no_blobs = append_of(1, {1});
  no_blobs.blobs_op = Operation{op::Append{{fragment(0, 1)}}};
  // The refusal must come before the transaction file is written, so the number of files may not
  // change.
  const size_t before = transaction_files();
  auto out = block_on(request_for(plain).commit(no_blobs));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(transaction_files(), before);
  fs::remove_all(root());

  auto v1 = with_blob_dataset();
  ASSERT_TRUE(v1.has_value()) << v1.error().display();

  // The main transaction cannot be stored, so it never commits, regular
  // or detached; the refusal names the whole transaction.
  for (bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "regular");
    auto bad = append_of(1, {1});
    // A delete is valid as a main operation but cannot be stored as the blob side of a
    // transaction.
    bad.blobs_op = Operation{op::Delete{{}, {0}, "x"}};
    auto req = request_for(v1.value());
    req.detached = detached;
    auto refused = block_on(std::move(req).commit(bad));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Internal);
    // The message must contain the debug text of the whole transaction, not just that of its blob
    // operation.
    EXPECT_EQ(refused.error().message(), "Invalid blob operation: " + pv::debug_string(bad));
  }
  EXPECT_EQ(open().version(), 1u);
}

TEST_F(CommitLoop, BlobSidesGetTheirOwnVersions) {
  auto v1 = with_blob_dataset();
  ASSERT_TRUE(v1.has_value()) << v1.error().display();
  ASSERT_TRUE(v1.value().manifest().blob_dataset_version.has_value());
  EXPECT_EQ(*v1.value().manifest().blob_dataset_version, 1u);
  EXPECT_TRUE(fs::exists(root() / "_blobs" / "_transactions"));

  auto blobs = block_on(open_blob_dataset(v1.value()));
  ASSERT_TRUE(blobs.has_value()) << blobs.error().display();
  ASSERT_TRUE(blobs.value().has_value());
  EXPECT_EQ(blobs.value().value()->uri(), uri_ + "/_blobs");
  EXPECT_EQ(blobs.value().value()->version(), 1u);
  EXPECT_EQ(blobs.value().value()->manifest_naming_scheme(), vc::ManifestNamingScheme::V2);

  // The next regular commit gives the blob dataset a detached version.
  auto next = append_of(1, {5});
  next.blobs_op = Operation{op::Append{{fragment(0, 5)}}};
  auto v2 = block_on(request_for(v1.value()).commit(next));
  ASSERT_TRUE(v2.has_value()) << v2.error().display();
  const uint64_t blob_version = *v2.value().manifest().blob_dataset_version;
  // The blob version is written before the main commit is certain to land. A detached number
  // leaves the blob dataset's main line alone.
  EXPECT_NE(blob_version & ioc::kDetachedBit, 0u);
  auto blobs2 = block_on(v2.value().blobs_dataset()).value().value();
  EXPECT_EQ(blobs2->version(), blob_version);
  // One fragment comes from the first commit and one from this append, so the new blob version was
  // built on the recorded one.
  EXPECT_EQ(blobs2->fragments().size(), 2u);

  // A detached commit builds its blob side on the blob version its dataset
  // records, and records the new one.
  auto more = append_of(2, {6});
  more.blobs_op = Operation{op::Append{{fragment(0, 6)}}};
  auto req = request_for(v2.value());
  req.detached = true;
  auto detached = block_on(std::move(req).commit(more));
  ASSERT_TRUE(detached.has_value()) << detached.error().display();
  EXPECT_TRUE(detached.value().is_detached());
  const uint64_t detached_blob_version = *detached.value().manifest().blob_dataset_version;
  EXPECT_NE(detached_blob_version & ioc::kDetachedBit, 0u);
  // The same main dataset now has two versions that point to different blob versions, so opening
  // one never shows the blobs of the other.
  EXPECT_NE(detached_blob_version, blob_version);
  auto blobs3 = block_on(open_blob_dataset(detached.value())).value().value();
  EXPECT_EQ(blobs3->version(), detached_blob_version);
  // Three fragments mean that the append was built on the blob version with two, the one that
  // version 2 records.
  EXPECT_EQ(blobs3->fragments().size(), 3u);
  EXPECT_EQ(open().version(), 2u);
}

}  // namespace
}  // namespace vexil::dataset

namespace vexil::dataset {
namespace {

using namespace vexil::dataset::testing;
using pv::runtime::block_on;

TEST(CommitIndices, IndexListsFollowCommitsAndRestores) {
  auto dir = scratch_dir("indices");
  const std::string uri = (dir / "ds.vexil").string();
  CommitRequest first(uri);
  first.v2_manifest_paths = true;
  auto v1 = block_on(std::move(first).commit(new_transaction(
                         0, Operation{op::Overwrite{{fragment(0, 10), fragment(0, 10)}, two_columns(), std::nullopt}})))
                .value();
  tf::IndexMetadata index;
  index.uuid.fill(3);
  index.name = "id_idx";
  index.fields = {0};
  index.dataset_version = 1;
  index.fragment_bitmap = vexil_core::utils::mask::Bitmap{};
  // The bitmap names both fragments of version 1, so the index covers the whole table until
  // fragment 0 is deleted below.
  index.fragment_bitmap->add(0);
  index.fragment_bitmap->add(1);
  // A fixed commit time is the version's time.
  CommitRequest with_index(std::make_shared<const Dataset>(v1));
  // One second and 500 milliseconds, which the manifest must hold as 1500000000 nanoseconds.
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1) + std::chrono::milliseconds(500));
  with_index.commit_time = when;
  auto v2 = block_on(std::move(with_index).commit(new_transaction(1, Operation{op::CreateIndex{{index}, {}}}))).value();
  EXPECT_EQ(v2.manifest().timestamp_nanos, tf::u128(1500000000));
  auto listed = block_on(v2.load_indices());
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  ASSERT_EQ(listed.value()->size(), 1u);
  EXPECT_EQ(listed.value()->front().name, "id_idx");

  auto v3 = block_on(CommitRequest(std::make_shared<const Dataset>(v2))
                         .commit(new_transaction(2, Operation{op::Delete{{}, {0}, "id > 0"}})))
                .value();
  auto after_delete = block_on(v3.load_indices()).value();
  // Deleting one of the two fragments does not drop the index, which still covers the other.
  ASSERT_EQ(after_delete->size(), 1u);
  EXPECT_EQ(v3.fragments().size(), 1u);

  auto v4 =
      block_on(CommitRequest(std::make_shared<const Dataset>(v3)).commit(new_transaction(3, Operation{op::Restore{2}})))
          .value();
  auto restored = block_on(v4.load_indices()).value();
  ASSERT_EQ(restored->size(), 1u);
  // The index list comes back with the restored version, so fragment 0 is covered again just as it
  // is present again.
  EXPECT_TRUE(restored->front().fragment_bitmap->contains(0));
  EXPECT_EQ(v4.fragments().size(), 2u);

  // An old version read for restoring: its own content, with the restoring
  // transaction's file and the commit's time; a version without indices
  // has none.
  ioc::ManifestBuildOptions options;
  options.commit_time = std::chrono::system_clock::time_point(std::chrono::seconds(7));
  for (uint64_t version : {1u, 2u}) {
    SCOPED_TRACE(version);
    auto old = block_on(
        ioc::restore_old_manifest(v4.object_store(), v4.commit_handler(), v4.base(), version, options, "9-x.txn"));
    ASSERT_TRUE(old.has_value()) << old.error().display();
    EXPECT_EQ(old.value().first.version, version);
    EXPECT_EQ(old.value().first.transaction_file, "9-x.txn");
    EXPECT_EQ(old.value().first.timestamp_nanos, tf::u128(7000000000));
    EXPECT_EQ(old.value().first.fragments->size(), 2u);
    // The index was created in version 2, so restoring version 1 must give an empty list and not
    // the current one.
    EXPECT_EQ(old.value().second.size(), version == 2 ? 1u : 0u);
  }
  // A version never written has no manifest to restore.
  auto never =
      block_on(ioc::restore_old_manifest(v4.object_store(), v4.commit_handler(), v4.base(), 99, options, "9-x.txn"));
  EXPECT_FALSE(never.has_value());
  fs::remove_all(dir);
}

// An index's coverage is worked out again only when its bitmap is missing
// (or the version's writer is old); that needs the index's column, so an
// index over a dropped column stops the commit instead of guessing.
TEST(CommitIndices, CoverageIsRecomputedOnlyWhenMissingAndNeedsTheColumn) {
  auto dir = scratch_dir("coverage");
  CommitRequest first((dir / "ds.vexil").string());
  auto v1 = block_on(std::move(first).commit(new_transaction(
                         0, Operation{op::Overwrite{{fragment(0, 10), fragment(0, 10)}, two_columns(), std::nullopt}})))
                .value();
  tf::IndexMetadata kept;
  kept.uuid.fill(4);
  kept.fields = {0};
  kept.fragment_bitmap = vexil_core::utils::mask::Bitmap{};
  // Fragment 7 does not exist, so a recomputed bitmap could not contain it. Finding it unchanged
  // afterwards shows that nothing was worked out again.
  kept.fragment_bitmap->add(7);  // not a fragment of the version: left as recorded
  tf::IndexMetadata dropped;
  dropped.uuid.fill(5);
  // No bitmap is set on this index, so its coverage has to be worked out. Field 99 is not in the
  // schema, so that cannot be done.
  dropped.fields = {99};

  vexil::io::commit::IndexList indices = {kept};
  ASSERT_TRUE(block_on(vexil::io::commit::refresh_index_fragment_bitmaps(v1, indices)).has_value());
  ASSERT_TRUE(indices.front().fragment_bitmap.has_value());
  EXPECT_TRUE(indices.front().fragment_bitmap->contains(7));
  EXPECT_EQ(indices.front().fragment_bitmap->cardinality(), 1u);

  // kept comes first and needs no work; the refusal must still come from the second entry and name
  // its uuid.
  indices = {kept, dropped};
  auto refused = block_on(vexil::io::commit::refresh_index_fragment_bitmaps(v1, indices));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Internal);
  EXPECT_NE(refused.error().display().find("Index with uuid " + tf::uuid_to_string(dropped.uuid) +
                                           " referred to field with id 99 which did not exist in dataset"),
            std::string::npos)
      << refused.error().display();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vexil::dataset

namespace vexil::dataset {
namespace {

using namespace vexil::dataset::testing;
using pv::runtime::block_on;

// A fragment committed without its row count gets the count recorded in
// its data file's footer.
TEST(FragmentCounts, AreReadFromTheDataFileWhenMissing) {
  auto dir = scratch_dir("counts");
  const std::string uri = (dir / "ds.vexil").string();
  auto [raw, base] = vexil_io::object_store::object_store_from_path(uri).value();
  col::Schema as({col::Field::make("id", col::DataType::int32(), true)});
  auto schema = vexil_core::datatypes::schema::schema_from_arrow_schema(as).value();
  auto batch = col::RecordBatch::try_new(col::Schema::make({col::Field::make("id", col::DataType::int32(), true)}),
                                         {col::Int32Array::from({1, 2, 3, 4, 5, 6, 7})})
                   .value();
  // The data file is written into the dataset's data folder first, with seven rows, so that the
  // commits below have a footer to read.
  auto rows = block_on(
      vexil_file::v2::writer::write_file_from_batches(raw, base.child("data").child("seven.vx"), schema, {batch}, {}));
  ASSERT_TRUE(rows.has_value()) << rows.error().display();

  // physical_rows is left unset here, which is what makes the commit look into the file.
  tf::Fragment f;
  f.files.push_back(tf::DataFile{"seven.vx", {0}, {0}, 2, 0});
  auto v1 =
      block_on(CommitRequest(uri).commit(new_transaction(0, Operation{op::Overwrite{{f}, schema, std::nullopt}})));
  ASSERT_TRUE(v1.has_value()) << v1.error().display();
  auto v2 = block_on(CommitRequest(std::make_shared<const Dataset>(v1.value()))
                         .commit(new_transaction(1, Operation{op::Append{{f}}})));
  ASSERT_TRUE(v2.has_value()) << v2.error().display();
  ASSERT_EQ(v2.value().fragments().size(), 2u);
  // Both fragments refer to the same file, one through the overwrite and one through the append,
  // so both paths have to fill in 7.
  for (const auto& frag : v2.value().fragments()) EXPECT_EQ(frag.physical_rows, 7u) << frag.id;

  tf::Fragment missing;
  missing.files.push_back(tf::DataFile{"gone.vx", {0}, {0}, 2, 0});
  auto v3 = block_on(CommitRequest(std::make_shared<const Dataset>(v2.value()))
                         .commit(new_transaction(2, Operation{op::Append{{missing}}})));
  ASSERT_FALSE(v3.has_value());
  // The file of the third commit does not exist, so its rows cannot be counted and version 2 must
  // stay the newest.
  EXPECT_EQ(block_on(DatasetBuilder::from_uri(uri).load()).value().version(), 2u);

  // Fragments whose count cannot be taken are refused as the fragment
  // itself refuses them, and nothing is published.
  struct Case {
    const char* name;
    tf::Fragment fragment;
    ErrorKind kind;
    std::string message;
  };
  tf::Fragment no_files;
  // The id is set because the expected message names it.
  no_files.id = 9;
  tf::Fragment foreign;
  // The file exists, but field 5 is not in the schema, so none of its columns belongs to the
  // dataset.
  foreign.files.push_back(tf::DataFile{"seven.vx", {5}, {0}, 2, 0});
  for (const auto& c :
       std::vector<Case>{{"no data files", no_files, ErrorKind::IO, "Fragment 9 does not contain any data"},
                         {"no field of the schema", foreign, ErrorKind::Internal,
                          "The data file seven.vx did not have any fields contained in the dataset schema"}}) {
    SCOPED_TRACE(c.name);
    auto out = block_on(CommitRequest(std::make_shared<const Dataset>(v2.value()))
                            .commit(new_transaction(2, Operation{op::Append{{c.fragment}}})));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), c.kind) << out.error().display();
    EXPECT_NE(out.error().display().find(c.message), std::string::npos) << out.error().display();
    EXPECT_EQ(block_on(DatasetBuilder::from_uri(uri).load()).value().version(), 2u);
  }

  // A recorded name stays one file of the data directory: names that would
  // climb out of it reach no file outside the dataset, even one that is
  // there to be found.
  ASSERT_TRUE(
      block_on(vexil_file::v2::writer::write_file_from_batches(raw, base.child("decoy.vx"), schema, {batch}, {})));
  // Gives the first part of "in/../../decoy.vx" something to match. Resolved step by step, that
  // name leads from data/in back to data, then up to the decoy.
  ASSERT_TRUE(block_on(vexil_file::v2::writer::write_file_from_batches(raw, base.child("data").child("in"), schema,
                                                                        {batch}, {})));
  for (const char* name : {"../decoy.vx", "in/../../decoy.vx", "..", "."}) {
    SCOPED_TRACE(name);
    tf::Fragment outside;
    outside.files.push_back(tf::DataFile{name, {0}, {0}, 2, 0});
    auto out = block_on(CommitRequest(std::make_shared<const Dataset>(v2.value()))
                            .commit(new_transaction(2, Operation{op::Append{{outside}}})));
    ASSERT_FALSE(out.has_value());
    // Each name must end as a file not found in the data folder, which shows that neither the
    // decoy nor a folder was opened.
    EXPECT_EQ(out.error().kind(), ErrorKind::NotFound) << out.error().display();
    EXPECT_EQ(block_on(DatasetBuilder::from_uri(uri).load()).value().version(), 2u);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vexil::dataset

namespace vexil::dataset {
namespace {

using namespace vexil::dataset::testing;
using pv::runtime::block_on;

// A transaction prepared against a detached version opens that version
// from a location target and lands as the next regular version.
TEST(DetachedReadVersions, LandOnTheMainLine) {
  auto dir = scratch_dir("detached-read");
  const std::string uri = (dir / "ds.vexil").string();
  CommitRequest first(uri);
  first.v2_manifest_paths = true;
  auto v1 = block_on(std::move(first).commit(
                         new_transaction(0, Operation{op::Overwrite{{fragment(0, 1)}, two_columns(), std::nullopt}})))
                .value();
  CommitRequest d(std::make_shared<const Dataset>(v1));
  d.detached = true;
  // This version holds three fragments, one from version 1 and the two appended here, but it is
  // not part of the main line.
  auto detached =
      block_on(std::move(d).commit(new_transaction(1, Operation{op::Append{{fragment(0, 2), fragment(0, 3)}}})))
          .value();
  ASSERT_TRUE(detached.is_detached());
  // The request has just the location, so the commit must open the detached version by the number
  // in the transaction.
  auto next =
      block_on(CommitRequest(uri).commit(new_transaction(detached.version(), Operation{op::Append{{fragment(0, 4)}}})));
  ASSERT_TRUE(next.has_value()) << next.error().display();
  EXPECT_EQ(next.value().version(), 2u);
  // One fragment from version 1 and the new one make two. Built on the detached version it would
  // have been four.
  EXPECT_EQ(next.value().fragments().size(), 2u) << "built on the newest regular version";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vexil::dataset

namespace vexil::dataset {
namespace {

using namespace vexil::dataset::testing;
using pv::runtime::block_on;

TEST(BlobDatasets, UnreadableFlagsAreRefusedAndMissingVersionsReported) {
  auto dir = scratch_dir("blob-flags");
  const std::string uri = (dir / "ds.vexil").string();
  auto txn = new_transaction(0, Operation{op::Overwrite{{fragment(0, 1)}, two_columns(), std::nullopt}});
  txn.blobs_op = Operation{op::Overwrite{{fragment(0, 1)}, two_columns(), std::nullopt}};
  CommitRequest first(uri);
  first.v2_manifest_paths = true;
  auto v1 = block_on(std::move(first).commit(txn)).value();
  auto blobs = block_on(open_blob_dataset(v1)).value().value();

  // Blob version 2 needs a reader feature this build lacks.
  auto unreadable = blobs->manifest();
  unreadable.version = 2;
  unreadable.reader_feature_flags = 16;
  ASSERT_TRUE(publish_by_hand(blobs->object_store(), blobs->base(), unreadable, vc::ManifestNamingScheme::V2, true)
                  .has_value());
  struct Case {
    uint64_t blob_version;
    vexil_core::ErrorKind want;
  };
  // Version 2 exists but cannot be read by this build, and version 5 was never written. The two
  // must give different errors.
  for (const Case c : {Case{2, vexil_core::ErrorKind::NotSupported}, Case{5, vexil_core::ErrorKind::IO}}) {
    auto m = v1.manifest();
    m.blob_dataset_version = c.blob_version;
    // Builds a handle in memory whose manifest points to the chosen blob version. Nothing is
    // committed, so v1 on disk stays as it was for the next case.
    Dataset pointing(v1.object_store(), v1.base(), v1.uri(), std::make_shared<const tf::Manifest>(m),
                     v1.manifest_file(), v1.session(), v1.commit_handler(), v1.manifest_naming_scheme());
    auto r = block_on(open_blob_dataset(pointing));
    ASSERT_FALSE(r.has_value()) << c.blob_version;
    EXPECT_EQ(r.error().kind(), c.want) << r.error().display();
    // A missing manifest is the read's own error, not a missing dataset.
    if (c.want == vexil_core::ErrorKind::IO) EXPECT_NE(r.error().display().find("not found"), std::string::npos);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vexil::dataset
