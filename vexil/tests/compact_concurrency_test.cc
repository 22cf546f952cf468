// Compaction, cleanup and index builds beside another process writing to
// the same local dataset. The other side is this test program run as a child
// (CompactPeerChild.RunsOneOperation): it runs one operation over a store
// that stops it at a chosen write, tells the parent through a pipe, and
// waits on a second pipe until the parent has done its part. No timing:
// every step waits for the other side's message, with a generous bound.
//
// What must hold: an append made while a compaction runs lands beside it;
// a row deleted in a fragment being compacted never comes back (one of the
// two commits is refused, or both apply); two compactions at once never
// publish a row twice; cleanup leaves a running writer's files alone, so
// its commit afterwards publishes a readable version.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>

#include "compact_support.h"
#include "pv/objectstore/local.h"
#include "vexil/dataset/cleanup/cleanup.h"
#include "vexil/dataset/optimize/optimize.h"
#include "vexil/index/index.h"
#include "vexil_io/traced_store.h"
#include "vexil_table/io/commit/rename.h"

extern char** environ;

namespace vexil::dataset::optimize {
namespace {

using namespace std::chrono_literals;
using testing::block_on;
using testing::LocalDataset;
namespace os = pv::objectstore;

constexpr const char* kDirVar = "VEXIL_PEER_DIR";
constexpr const char* kOpVar = "VEXIL_PEER_OP";      // compact, append, delete, index
constexpr const char* kArgVar = "VEXIL_PEER_ARG";    // append: first id; delete: predicate
constexpr const char* kPartVar = "VEXIL_PEER_PART";  // part of the path of the put that stops
constexpr const char* kAtVar = "VEXIL_PEER_AT";      // which matching put stops (1 = the first)
constexpr const char* kStableVar = "VEXIL_PEER_STABLE";
constexpr int kReportFd = 3;   // child -> parent: "paused\n", then the outcome line
constexpr int kGoFd = 4;       // parent -> child: one byte to go on
constexpr int kAppended = 10;  // rows an append adds

void say(const std::string& line) {
  std::string text = line + "\n";
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(kReportFd, p, left);
    if (n <= 0) std::_Exit(7);
    p += n;
    left -= size_t(n);
  }
}

// The local store, stopping before the n-th new object (a put or an upload;
// copies and renames do not count) whose path holds `part`, until the
// parent says go.
class PausingStore final : public vexil_io::object_store::tracing::TracedObjectStore {
 public:
  PausingStore(os::StorePtr inner, std::string part, int64_t at)
      : TracedObjectStore(std::move(inner)), part_(std::move(part)), left_(at) {}

  pv::runtime::Task<os::Result<void>> put_opts(const os::Path& location, pv::Bytes data, os::PutOptions opts) override {
    point(location);
    co_return co_await TracedObjectStore::put_opts(location, std::move(data), std::move(opts));
  }
  // A plain put is a put with the default options, stopped at the same point.
  pv::runtime::Task<os::Result<void>> put(const os::Path& location, pv::Bytes data) override {
    return os::ObjectStore::put(location, std::move(data));
  }
  pv::runtime::Task<os::Result<std::unique_ptr<os::MultipartUpload>>> put_multipart(const os::Path& location) override {
    point(location);
    co_return co_await TracedObjectStore::put_multipart(location);
  }

 private:
  // Blocks the calling thread: nothing else in this process needs to run
  // while the parent works.
  void point(const os::Path& p) {
    if (p.as_str().find(part_) == std::string::npos) return;
    if (left_.fetch_sub(1) != 1) return;
    say("paused");
    char go = 0;
    if (::read(kGoFd, &go, 1) != 1) std::_Exit(8);
  }

  std::string part_;
  std::atomic<int64_t> left_;
};

std::string outcome(const vexil_core::Status& st) {
  if (st) return "ok";
  return std::string("error ") + std::string(vexil_core::error_kind_name(st.error().kind())) + " " +
         st.error().display();
}

// The child half: one operation over the pausing store, its outcome on the
// report pipe.
TEST(CompactPeerChild, RunsOneOperation) {
  const char* dir = std::getenv(kDirVar);
  if (!dir) GTEST_SKIP() << "run by the two-process tests";
  vexil::index::install_index_hooks();
  const std::string op = std::getenv(kOpVar);
  auto store = std::make_shared<PausingStore>(os::LocalFileSystem::make(), std::getenv(kPartVar),
                                              std::atoll(std::getenv(kAtVar)));
  vexil_io::StoreParams params;
  params.given_store = std::make_pair(os::StorePtr(store), vexil_io::object_store::path_to_url(dir).value());
  vexil_core::Status st;
  if (op == "append") {
    write::DatasetWriteParams p;
    p.mode = write::WriteMode::Append;
    p.object_store_params = params;
    p.move_stable_row_ids = std::string(std::getenv(kStableVar)) == "1";
    p.commit_handler = std::make_shared<vexil_table::io::commit::RenameCommitHandler>();
    auto batch = testing::chunk_batch(
        testing::id_range(std::atoll(std::getenv(kArgVar)), std::atoll(std::getenv(kArgVar)) + kAppended));
    auto reader = std::make_unique<pv::columnar::VectorRecordBatchReader>(
        batch.schema(), std::vector<pv::columnar::RecordBatch>{batch});
    auto ds = block_on(write::write_dataset(dir, p, std::move(reader)));
    if (!ds) st = pv::Err(std::move(ds).error());
  } else {
    auto ds = block_on(DatasetBuilder::from_uri(dir).with_store_params(params).load());
    if (!ds) {
      st = pv::Err(std::move(ds).error());
    } else if (op == "delete") {
      st = block_on(delete_rows(ds.value(), std::getenv(kArgVar)));
    } else if (op == "index") {
      st = block_on(testing::build_text_index(ds.value()));
    } else {
      CompactionConfig config;
      config.fragment_row_target = 1000;
      auto r = block_on(compact_dataset(ds.value(), config, std::nullopt));
      if (!r) st = pv::Err(std::move(r).error());
    }
  }
  say(outcome(st));
  std::_Exit(0);
}

// The parent's handle on one running child.
class Peer {
 public:
  struct Spec {
    std::string op;
    std::string arg;
    std::string part;
    int64_t at = 0;
    bool stable_row_ids = false;
  };

  Peer(const std::string& dir, const Spec& spec) {
    int report[2], go[2];
    if (::pipe(report) != 0 || ::pipe(go) != 0) return;
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kDirVar) + "=" + dir);
    env_text.push_back(std::string(kOpVar) + "=" + spec.op);
    env_text.push_back(std::string(kArgVar) + "=" + spec.arg);
    env_text.push_back(std::string(kPartVar) + "=" + spec.part);
    env_text.push_back(std::string(kAtVar) + "=" + std::to_string(spec.at));
    env_text.push_back(std::string(kStableVar) + "=" + (spec.stable_row_ids ? "1" : "0"));
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=CompactPeerChild.RunsOneOperation";
    char* argv[] = {self.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, report[1], kReportFd);
    posix_spawn_file_actions_adddup2(&fa, go[0], kGoFd);
    const int spawned = ::posix_spawn(&pid_, self.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(report[1]);
    ::close(go[0]);
    report_ = report[0];
    go_ = go[1];
    if (spawned != 0) pid_ = -1;
  }
  ~Peer() {
    if (go_ >= 0) ::close(go_);
    if (report_ >= 0) ::close(report_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

  // The child's next line; empty when it did not come within the bound.
  std::string next_line() {
    std::string line;
    while (true) {
      pollfd p{report_, POLLIN, 0};
      if (::poll(&p, 1, 120000) <= 0) return {};
      char c = 0;
      if (::read(report_, &c, 1) != 1) return line;
      if (c == '\n') return line;
      line.push_back(c);
    }
  }
  void go_on() {
    char c = 'g';
    EXPECT_EQ(::write(go_, &c, 1), 1);
  }
  // The outcome line, once the child has ended.
  std::string finish() {
    std::string line = next_line();
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    pid_ = -1;
    return line;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  int go_ = -1;
};

struct Scan {
  testing::RowDigest rows;
  size_t row_count = 0;  // every scanned row, so a row published twice counts twice
  std::set<uint64_t> row_ids;
};

Scan scan_all(const Dataset& ds) {
  Scan out;
  auto s = scanner::scan(ds);
  s.set_with_row_id();
  auto batches = block_on(s.try_into_batches());
  EXPECT_TRUE(batches.has_value()) << batches.error().display();
  if (!batches) return out;
  for (const auto& b : batches.value()) {
    auto ids = testing::ids_of(b);
    auto text = pv::columnar::as_string(*b.column_by_name("text"));
    auto rowids = std::dynamic_pointer_cast<const pv::columnar::UInt64Array>(b.column_by_name("_rowid"));
    for (size_t i = 0; i < ids.size(); ++i) {
      out.rows.emplace(ids[i], std::string(text->value(i)));
      out.row_ids.insert(rowids->value(int64_t(i)));
    }
    out.row_count += ids.size();
  }
  return out;
}

class CompactBesideAPeer : public ::testing::TestWithParam<bool> {
 protected:
  // 40 rows in four fragments, every third one deleted; without stable row
  // ids a B-tree index over `id`.
  void make(bool stable_row_ids) {
    local_ = std::make_unique<LocalDataset>("compact-peer");
    versions_.clear();
    local_->write(testing::id_range(0, 40), 10, stable_row_ids);
    Dataset ds = local_->remove("id % 3 = 0");
    if (!stable_row_ids) {
      auto st = block_on(vexil::index::create_index(ds, {"id"}, vexil::index::IndexType::BTree, std::nullopt,
                                                    vexil::index::ScalarIndexParams(), false));
      ASSERT_TRUE(st.has_value()) << st.error().display();
    }
    published_ = local_->open().version();
    for (uint64_t v = 1; v <= published_; ++v) versions_[v] = testing::digest(local_->open(v));
    live_ = versions_[published_];
  }
  CompactionStats compact_here() {
    Dataset ds = local_->open();
    CompactionConfig config;
    config.fragment_row_target = 1000;
    auto r = block_on(compact_dataset(ds, config, std::nullopt));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r.value_or(CompactionStats{});
  }
  // The latest version holds `want` once each, with distinct row ids, and
  // every earlier version still scans as recorded; a filter answered
  // through the index (when there is one) agrees.
  void expect_latest(const testing::RowDigest& want, const std::string& what) {
    Scan latest = scan_all(local_->open());
    EXPECT_EQ(latest.rows, want) << what;
    EXPECT_EQ(latest.row_count, want.size()) << what << ": a row was published twice";
    EXPECT_EQ(latest.row_ids.size(), latest.row_count) << what << ": two rows share a row id";
    for (const auto& [v, rows] : versions_) {
      auto at = local_->try_open(v);
      ASSERT_TRUE(at.has_value()) << what << ", version " << v << ": " << at.error().display();
      EXPECT_EQ(testing::digest(at.value()), rows) << what << ", version " << v;
    }
    auto s = scanner::scan(local_->open());
    s.set_sql_filter("id < 17");
    auto batches = block_on(s.try_into_batches());
    ASSERT_TRUE(batches.has_value()) << what << ": " << batches.error().display();
    size_t n = 0;
    for (const auto& b : batches.value()) n += size_t(b.num_rows());
    size_t expected = 0;
    for (const auto& [id, text] : want) expected += id < 17;
    EXPECT_EQ(n, expected) << what;
  }
  Peer::Spec compaction(int64_t at, const std::string& part = "/_versions/") {
    return Peer::Spec{"compact", "", part, at, GetParam()};
  }

  std::unique_ptr<LocalDataset> local_;
  std::map<uint64_t, testing::RowDigest> versions_;
  testing::RowDigest live_;
  uint64_t published_ = 0;
};

// A commit puts its manifest under a staged name, then moves it to the
// version's name. The compaction writes its data, commits its reservation
// and stops before putting the staged manifest of its rewrite: the second
// manifest put. Or it stops at its first data file, right after planning.
constexpr int64_t kBeforeRewrite = 2;

TEST_P(CompactBesideAPeer, AnAppendDuringCompactionLandsBesideIt) {
  struct Point {
    std::string part;
    int64_t at;
  };
  for (const Point& p : {Point{"/data/", 1}, Point{"/_versions/", kBeforeRewrite}}) {
    const std::string what = "stopped at " + p.part + " " + std::to_string(p.at);
    make(GetParam());
    if (HasFatalFailure()) return;
    Peer peer(local_->uri(), compaction(p.at, p.part));
    ASSERT_TRUE(peer.started());
    ASSERT_EQ(peer.next_line(), "paused") << what;
    // Another writer appends, from this process, while the compaction waits.
    local_->write(testing::id_range(100, 100 + kAppended), 100, GetParam());
    testing::RowDigest want = live_;
    for (auto& [id, text] : testing::expected_rows(testing::id_range(100, 100 + kAppended))) want.emplace(id, text);
    const uint64_t appended = local_->open().version();
    versions_[appended] = want;
    peer.go_on();
    EXPECT_EQ(peer.finish(), "ok") << what;
    expect_latest(want, what);
    // The compacted fragment and the appended one.
    Dataset after = local_->open();
    EXPECT_GT(after.version(), appended) << what;
    EXPECT_EQ(after.fragments().size(), 2u) << what;
  }
}

TEST_P(CompactBesideAPeer, ARowDeletedInACompactingFragmentNeverReturns) {
  make(GetParam());
  if (HasFatalFailure()) return;
  testing::RowDigest without_7 = live_;
  without_7.erase(7);
  // The delete commits while the compaction waits before its rewrite.
  {
    Peer peer(local_->uri(), compaction(kBeforeRewrite));
    ASSERT_TRUE(peer.started());
    ASSERT_EQ(peer.next_line(), "paused");
    local_->remove("id = 7");
    versions_[local_->open().version()] = without_7;
    peer.go_on();
    const std::string out = peer.finish();
    // The rewrite read the row; publishing it now would bring it back.
    EXPECT_EQ(out.rfind("error CommitConflict", 0), 0u) << out;
    expect_latest(without_7, "delete first");
  }
  // The compaction commits while the delete waits before its manifest.
  testing::RowDigest without_8 = without_7;
  without_8.erase(8);
  {
    Peer peer(local_->uri(), Peer::Spec{"delete", "id = 8", "/_versions/", 1, GetParam()});
    ASSERT_TRUE(peer.started());
    ASSERT_EQ(peer.next_line(), "paused");
    compact_here();
    versions_[local_->open().version()] = without_7;
    peer.go_on();
    const std::string out = peer.finish();
    if (out == "ok") {
      expect_latest(without_8, "compaction first, delete applied");
    } else {
      EXPECT_EQ(out.rfind("error CommitConflict", 0), 0u) << out;
      expect_latest(without_7, "compaction first, delete refused");
    }
  }
}

TEST_P(CompactBesideAPeer, TwoCompactionsAtOncePublishNoRowTwice) {
  make(GetParam());
  if (HasFatalFailure()) return;
  Peer peer(local_->uri(), compaction(kBeforeRewrite));
  ASSERT_TRUE(peer.started());
  ASSERT_EQ(peer.next_line(), "paused");
  auto stats = compact_here();
  EXPECT_EQ(stats.fragments_written, 1u);
  const uint64_t compacted = local_->open().version();
  versions_[compacted] = live_;
  peer.go_on();
  const std::string out = peer.finish();
  EXPECT_EQ(out.rfind("error CommitConflict", 0), 0u) << out;
  expect_latest(live_, "two compactions");
  Dataset after = local_->open();
  EXPECT_EQ(after.fragments().size(), 1u);
  // The refused compaction's reservation came before the other's commits.
  EXPECT_EQ(after.version(), compacted);
}

// An index build and another writer at once: the build stops before its
// manifest while the other commits. An append lands beside the index (its
// rows unindexed but found); a compaction and the build both keep every
// row, whichever of them the conflict rules refuse.
TEST_P(CompactBesideAPeer, AnIndexBuildBesideAnotherWriterLosesNothing) {
  struct Other {
    std::string what;
    bool compacts;
  };
  for (const Other& o : {Other{"append", false}, Other{"compaction", true}}) {
    SCOPED_TRACE(o.what);
    make(GetParam());
    if (HasFatalFailure()) return;
    Peer peer(local_->uri(), Peer::Spec{"index", "", "/_versions/", 1, GetParam()});
    ASSERT_TRUE(peer.started());
    ASSERT_EQ(peer.next_line(), "paused");
    testing::RowDigest want = live_;
    if (o.compacts) {
      compact_here();
    } else {
      local_->write(testing::id_range(100, 100 + kAppended), 100, GetParam());
      for (auto& [id, text] : testing::expected_rows(testing::id_range(100, 100 + kAppended))) want.emplace(id, text);
    }
    versions_[local_->open().version()] = want;
    peer.go_on();
    const std::string out = peer.finish();
    if (!o.compacts) EXPECT_EQ(out, "ok");
    if (out != "ok") EXPECT_EQ(out.rfind("error CommitConflict", 0), 0u) << out;
    expect_latest(want, o.what);
    testing::expect_text_lookups(local_->open(), want, o.what);
  }
  // And the other way round: an append stopped before its manifest while
  // the index is built here.
  make(GetParam());
  if (HasFatalFailure()) return;
  Peer peer(local_->uri(), Peer::Spec{"append", "200", "/_versions/", 1, GetParam()});
  ASSERT_TRUE(peer.started());
  ASSERT_EQ(peer.next_line(), "paused");
  ASSERT_TRUE(block_on(testing::build_text_index(local_->open())).has_value());
  versions_[local_->open().version()] = live_;
  peer.go_on();
  EXPECT_EQ(peer.finish(), "ok");
  testing::RowDigest want = live_;
  for (auto& [id, text] : testing::expected_rows(testing::id_range(200, 200 + kAppended))) want.emplace(id, text);
  expect_latest(want, "append beside a build");
  testing::expect_text_lookups(local_->open(), want, "append beside a build");
}

INSTANTIATE_TEST_SUITE_P(RowIds, CompactBesideAPeer, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("stable") : std::string("addresses");
                         });

// Cleanup runs while a writer has written its data file (or also its
// transaction file) but not yet its manifest. With an age of zero every
// earlier version expires, yet the writer's files are recent, so cleanup
// leaves them; the writer then publishes a version that scans whole.
TEST(CleanupBesideAWriter, UncommittedFilesSurviveTheGracePeriod) {
  struct Point {
    std::string what;
    std::string part;
  };
  for (const Point& p :
       {Point{"after its data file", "/_transactions/"}, Point{"after its transaction file", "/_versions/"}}) {
    SCOPED_TRACE(p.what);
    LocalDataset local("cleanup-peer");
    local.write(testing::id_range(0, 20), 10);
    local.write(testing::id_range(20, 30), 10);
    Dataset ds = local.remove("id < 5");
    CompactionConfig config;
    config.fragment_row_target = 100;
    ASSERT_TRUE(block_on(compact_dataset(ds, config, std::nullopt)).has_value());
    const uint64_t latest = ds.version();
    for (uint64_t v = 1; v < latest; ++v) local.age_version(v, 240h);
    local.age_files(240h);
    const auto files_before = local.files();
    testing::RowDigest want = testing::digest(local.open());

    Peer peer(local.uri(), Peer::Spec{"append", "500", p.part, 1, false});
    ASSERT_TRUE(peer.started());
    ASSERT_EQ(peer.next_line(), "paused");
    // The transaction file is written beside the manifest, so at the pause it
    // may still lie under its temporary name ("name#…"): files are compared by
    // the name they end under.
    auto final_names = [](std::vector<std::string> files) {
      for (auto& f : files) f = f.substr(0, f.find('#'));
      std::sort(files.begin(), files.end());
      return files;
    };
    std::vector<std::string> uncommitted;
    for (const auto& f : final_names(local.files()))
      if (!std::binary_search(files_before.begin(), files_before.end(), f)) uncommitted.push_back(f);
    ASSERT_FALSE(uncommitted.empty());

    auto cleaned = block_on(prune_old_versions(local.open(), cleanup::MaxAge{0, 0}, false));
    ASSERT_TRUE(cleaned.has_value()) << cleaned.error().display();
    EXPECT_EQ(cleaned.value().removed_versions, latest - 1);
    for (uint64_t v = 1; v < latest; ++v) EXPECT_FALSE(local.try_open(v).has_value()) << "version " << v;
    const auto files_after = final_names(local.files());
    for (const auto& f : uncommitted)
      EXPECT_TRUE(std::binary_search(files_after.begin(), files_after.end(), f)) << f << " was removed";

    peer.go_on();
    EXPECT_EQ(peer.finish(), "ok");
    for (auto& [id, text] : testing::expected_rows(testing::id_range(500, 500 + kAppended))) want.emplace(id, text);
    Dataset after = local.open();
    EXPECT_EQ(after.version(), latest + 1);
    auto scanned = testing::try_digest(after);
    ASSERT_TRUE(scanned.has_value()) << scanned.error().display();
    EXPECT_EQ(scanned.value(), want);
  }
}

}  // namespace
}  // namespace vexil::dataset::optimize
