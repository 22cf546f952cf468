/*
 * Commits from separate writer processes and checks that the version history they leave is
 * complete and readable. Writer starts the helper program and reads its progress from a pipe;
 * check_versions then walks the history through a handler in this process. One test lets several
 * writers finish side by side on a local directory. The other kills a writer at a random moment,
 * round after round, and has a new handler read and commit on the same files and table.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "commit_fixtures.h"
#include "store_fakes/dynamodb_table.h"
#include "store_fakes/emulator.h"
#include "vexil_table/io/commit/dynamodb/store.h"
#include "vexil_table/io/commit/external_manifest/handler.h"
#include "vexil_table/io/commit/rename.h"

extern char** environ;

namespace commit_test {
namespace {

using vc::ManifestNamingScheme;

// A writer process with its standard output on a pipe.
class Writer {
 public:
  explicit Writer(std::vector<std::string> args) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    // The program path goes in before any pointer is taken, since inserting moves the strings.
    // args is a copy owned by this call, so argv stays valid until the spawn returns.
    args.insert(args.begin(), VEXIL_COMMIT_WRITER);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, VEXIL_COMMIT_WRITER, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The parent's write end is closed just above, because read() could not report the end of the
    // output while this process still held it open.
    out_ = fds[0];
  }
  ~Writer() {
    // wait() sets pid_ to -1, which this test skips: the number of a reaped process may be in use
    // again, and kill() with -1 addresses every process that the caller may signal. For the same
    // reason kill() belongs before wait().
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(out_);
  }
  // The next line of output; empty at the end.
  std::string line() {
    std::string s;
    char c;
    // Reads one byte at a time, so nothing beyond the newline is taken from the pipe. If the
    // output ends early, the part read so far is returned.
    while (::read(out_, &c, 1) == 1) {
      if (c == '\n') return s;
      s += c;
    }
    return s;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  void kill() { ::kill(pid_, SIGKILL); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Every version from 1 to the newest reads back as itself; the markers.
std::multiset<std::string> check_versions(const vc::CommitHandlerPtr& h, const Backend& b, uint64_t& newest) {
  std::multiset<std::string> markers;
  auto latest = block_on(h->latest_location(b.base, b.store));
  EXPECT_TRUE(latest.has_value()) << latest.error().display();
  // newest is written only on success, so the caller's start value remains after a failure.
  if (!latest) return markers;
  newest = latest.value().version;
  for (uint64_t v = 1; v <= newest; ++v) {
    auto p = block_on(h->version_path(b.base, v, b.store->inner));
    EXPECT_TRUE(p.has_value()) << v << ": " << p.error().display();
    // Goes on to the next version, so one unreadable manifest does not hide others.
    if (!p) continue;
    auto m = block_on(vexil_table::io::manifest::read_manifest(b.store, p.value(), std::nullopt));
    EXPECT_TRUE(m.has_value()) << v << ": " << m.error().display();
    if (!m) continue;
    EXPECT_EQ(m.value().version, v);
    markers.insert(m.value().config.at("marker"));
  }
  return markers;
}

TEST(ProcessCommit, WritersInSeveralProcessesLoseNoVersion) {
  Backend b = local_backend("file");
  std::string dir = (b.dir->path() / "ds").string();
  constexpr int kWriters = 3, kEach = 5;
  // All the writers are started before any output is read, so they run at the same time.
  std::vector<std::unique_ptr<Writer>> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.push_back(std::make_unique<Writer>(
        std::vector<std::string>{"rename", dir, fmt::format("p{}", w), std::to_string(kEach)}));
  for (auto& w : writers) {
    // rfind with position 0 tests whether the line starts with "committed ". At the end of the
    // output line() gives an empty string, which fails here.
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(w->line().rfind("committed ", 0), 0u);
    int status = w->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  uint64_t newest = 0;
  auto markers = check_versions(std::make_shared<vc::RenameCommitHandler>(), b, newest);
  EXPECT_EQ(newest, static_cast<uint64_t>(kWriters * kEach));
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(markers.count(fmt::format("p{}-{}", w, i)), 1u);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(b.dir->path() / "ds" / "_versions")) {
    EXPECT_TRUE(vc::detect_naming_scheme(e.path().filename().string()).has_value()) << e.path();
    ++files;
  }
  // 3 * 5 = 15 manifests and nothing else in the directory.
  EXPECT_EQ(files, newest);
}

// Writers on the external table killed at random moments: fresh handlers
// always read a complete history, and the next commit succeeds.
TEST(ProcessCommit, KilledWritersLeaveAReadableHistory) {
  store_fakes::Dynalite dynalite;
  ASSERT_TRUE(dynalite.proc->running()) << "dynalite did not start";
  pv::aws::dynamodb::ClientConfig cfg;
  cfg.endpoint = dynalite.endpoint();
  cfg.credentials = pv::aws::static_provider(pv::aws::Credentials{"AK", "SK", std::nullopt, std::nullopt});
  auto client = pv::aws::dynamodb::Client::make(cfg).value();
  ASSERT_EQ(store_fakes::create_dynamodb_table(*client, "killed"), "");
  auto table = block_on(vc::dynamodb::check_manifest_table(client, "killed", "vexildb"));
  ASSERT_TRUE(table.has_value());

  Backend b = local_backend("file");
  std::string dir = (b.dir->path() / "ds").string();
  std::mt19937 rng(std::random_device{}());
  // A lower bound, because a writer may commit more versions than were read before it dies. If 2
  // lines were read and newest is 4, the commit after the round makes at least 5, and the next
  // round starts from 5.
  uint64_t expected_at_least = 0;
  std::set<std::string> seen_staged;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    {
      Writer w({"external", dir, fmt::format("r{}", round), "0", dynalite.endpoint(), "killed"});
      int lines = 1 + static_cast<int>(rng() % 3);
      for (int i = 0; i < lines; ++i) ASSERT_EQ(w.line().rfind("committed ", 0), 0u);
      // Waits up to about 20 milliseconds after a confirmed commit, so that the kill can fall at
      // any step of a later one.
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
      w.kill();
      w.wait();
      expected_at_least += lines;
    }
    auto h = std::make_shared<vc::external_manifest::ExternalManifestCommitHandler>(table.value());
    uint64_t newest = 0;
    // Has to come before the scan below: reading the newest version completes a commit that was
    // claimed but not finished.
    check_versions(h, b, newest);
    EXPECT_GE(newest, expected_at_least);
    // A staged file the killed writer left in this round is either
    // unclaimed or already copied byte for byte.
    for (const auto& e : std::filesystem::directory_iterator(b.dir->path() / "ds" / "_versions")) {
      auto name = e.path().filename().string();
      // Skips published manifests and staged files already examined in an earlier round.
      if (vc::detect_naming_scheme(name) || !seen_staged.insert(name).second) continue;
      // The staged name is the final name plus 37 characters, a hyphen and the 36 of a UUID's
      // text; cutting them off gives the final name.
      auto final_name = name.substr(0, name.size() - 37);
      auto final_file = e.path().parent_path() / final_name;
      if (std::filesystem::exists(final_file)) {
        auto read = [](const std::filesystem::path& p) {
          std::ifstream in(p, std::ios::binary);
          return std::string(std::istreambuf_iterator<char>(in), {});
        };
        EXPECT_EQ(read(final_file), read(e.path())) << name;
      }
    }
    // Conflicts are accepted here; a negative result would mean that the commit failed.
    ASSERT_GE(block_on(commit_next(h, b, fmt::format("after{}", round), ManifestNamingScheme::V2)), 0);
    expected_at_least = newest + 1;
  }
}

}  // namespace
}  // namespace commit_test
