// Writers committing to one local dataset at the same time, from threads of
// this process and from child processes killed half-way through a commit.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "dataset_test_support.h"
#include "vexil/dataset/builder.h"
#include "vexil/dataset/commit.h"

// POSIX leaves it to the program to declare environ. run_child copies these entries so that the
// child gets the parent's environment plus two variables of its own.
extern char** environ;

namespace vexil::dataset {
namespace {

using namespace vexil::dataset::testing;
using pv::runtime::block_on;
using vexil_core::ErrorKind;

// Each fragment carries its writer's marker as its row count.
Transaction append_marker(uint64_t read_version, uint64_t marker) {
  // The fragment goes in with id 0 whoever the writer is; the commit gives out the final id, and
  // the thread test checks that no two are the same.
  return new_transaction(read_version, Operation{op::Append{{fragment(0, marker)}}});
}

// The row count of 10 stays clear of the markers, which run from 1000 to 1504 in the thread test.
Transaction overwrite_of(size_t fragments) {
  std::vector<tf::Fragment> fs;
  for (size_t i = 0; i < fragments; ++i) fs.push_back(fragment(0, 10));
  return new_transaction(0, Operation{op::Overwrite{std::move(fs), two_columns(), std::nullopt}});
}

// Takes the place of the commit's own backoff and ignores both the attempt and the proposed delay,
// so that many lost races cost milliseconds. The generator is thread_local because several writers
// call this at once and a shared one would be a data race.
pv::runtime::Task<void> short_pause(uint32_t, std::chrono::milliseconds) {
  thread_local std::mt19937 rng{std::random_device{}()};
  co_await pv::runtime::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(100, 3000)(rng)));
}

// Gives each test a scratch directory with one dataset location in it. create() publishes the
// first version there, and own_handle() looks at the result from outside the writers' sessions.
class Concurrent : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_dir("concurrent");
    uri_ = (dir_ / "ds.vexil").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The location must be empty for this to become version 1, and the tests count versions from
  // there. The conflict test therefore removes the dataset folder before it calls this again.
  Dataset create(size_t fragments) {
    CommitRequest r(uri_);
    r.v2_manifest_paths = true;
    auto ds = block_on(std::move(r).commit(overwrite_of(fragments)));
    EXPECT_TRUE(ds.has_value()) << ds.error().display();
    return std::move(ds).value();
  }
  // A handle with a session of its own, as another writer would have.
  Dataset own_handle(std::optional<uint64_t> version = std::nullopt) {
    auto b = DatasetBuilder::from_uri(uri_);
    if (version) b = std::move(b).with_version(*version);
    return block_on(std::move(b).load()).value();
  }

  fs::path dir_;
  std::string uri_;
};

TEST_F(Concurrent, ThreadsAppendingEachLandOnceWithoutGaps) {
  create(1);
  constexpr int kWriters = 6, kEach = 5;
  std::atomic<int> failures{0};
  // Every thread opens its handle before it waits here, so all six hold version 1 when the first
  // commit starts and their first appends are prepared against the same version.
  std::barrier start(kWriters);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop changes it while the threads run. The rest can be
    // captured by reference, since the threads are joined before those locals go away.
    threads.emplace_back([&, w] {
      Dataset mine = own_handle();
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        CommitRequest r(std::make_shared<const Dataset>(mine));
        // The other five threads publish 25 versions between them, so 200 attempts are far more
        // than the races one commit should lose. A failure then points to something other than bad
        // luck.
        r.retries = 200;
        r.commit_options.backoff = &short_pause;
        // The hundreds name the thread and the units the round: thread 2 in round 3 writes 1203.
        // Markers stay unique as long as kEach is below 100.
        auto out = block_on(std::move(r).commit(append_marker(mine.version(), 1000 + w * 100 + i)));
        if (!out) {
          ADD_FAILURE() << out.error().display();
          ++failures;
          return;
        }
        // The next round goes on from the handle just returned, so its read version is the one
        // this thread committed last and not version 1 again.
        mine = std::move(out).value();
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);

  Dataset newest = own_handle();
  EXPECT_EQ(newest.version(), 1u + kWriters * kEach);
  // A multiset keeps repeats, so an append that landed twice counts as 2. The ids go into a plain
  // set, where a repeat shows as a size smaller than the number of fragments.
  std::multiset<uint64_t> markers;
  std::set<uint64_t> ids;
  for (const auto& f : newest.fragments()) {
    markers.insert(*f.physical_rows);
    ids.insert(f.id);
  }
  EXPECT_EQ(ids.size(), newest.fragments().size()) << "no fragment id given twice";
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(markers.count(1000 + w * 100 + i), 1u) << w << " " << i;
  // Every version in between exists and grows by one fragment.
  for (uint64_t v = 1; v <= newest.version(); ++v) EXPECT_EQ(own_handle(v).fragments().size(), v) << v;
}

// Two changes prepared against the same version and committed at once.
struct Pair {
  std::string name;
  // The operations are built from the thread's own handle instead of from fixed ids, because the
  // fragments are replaced by the refill after each round.
  std::function<Operation(const Dataset&)> first;
  std::function<Operation(const Dataset&)> second;
};

Operation delete_fragment_0(const Dataset& ds) { return Operation{op::Delete{{}, {ds.fragments()[0].id}, "id < 5"}}; }
Operation rewrite_fragment_0(const Dataset& ds) {
  RewriteGroup g;
  g.old_fragments = {ds.fragments()[0]};
  g.new_fragments = {fragment(0, 10)};
  return Operation{op::Rewrite{{g}, {}}};
}
Operation index_on_id(const Dataset& ds) {
  tf::IndexMetadata index;
  index.uuid.fill(7);
  index.name = "id_idx";
  index.fields = {0};
  index.dataset_version = ds.version();
  index.fragment_bitmap = vexil_core::utils::mask::Bitmap{};
  // The bitmap covers every fragment of the version, including the first one that the competing
  // rewrite replaces. The cast is needed because the bitmap takes 32-bit values while fragment ids
  // have 64.
  for (const auto& f : ds.fragments()) index.fragment_bitmap->add(uint32_t(f.id));
  return Operation{op::CreateIndex{{index}, {}}};
}

TEST_F(Concurrent, ConflictingPairsLandOnceAndRefuseTheOther) {
  const std::vector<Pair> pairs = {
      {"two deletes of one fragment", &delete_fragment_0, &delete_fragment_0},
      {"rewrite against delete", &rewrite_fragment_0, &delete_fragment_0},
      {"index creation against rewrite", &index_on_id, &rewrite_fragment_0},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.name);
    fs::remove_all(dir_ / "ds.vexil");
    create(2);
    for (int round = 0; round < 3; ++round) {
      // Each round adds two versions, the change that landed and the refill, so base is 1, 3 and 5
      // in turn.
      const uint64_t base = own_handle().version();
      std::vector<vexil_core::Result<Dataset>> outcomes;
      outcomes.reserve(2);
      // Each slot starts as an error that is not a commit conflict, so a thread that never stored
      // its outcome fails the kind check below. Filling both slots up front also means the threads
      // never resize the vector.
      for (int i = 0; i < 2; ++i) outcomes.emplace_back(pv::Err(vexil_core::Error::internal("not run")));
      std::barrier start(2);
      std::vector<std::thread> threads;
      for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
          Dataset mine = own_handle(base);
          // The operation is built before the barrier, from a handle pinned to base, so neither
          // side can see the other's change while preparing its own.
          Operation op = i == 0 ? p.first(mine) : p.second(mine);
          start.arrive_and_wait();
          CommitRequest r(std::make_shared<const Dataset>(mine));
          r.commit_options.backoff = &short_pause;
          // Each thread writes its own element, so no lock is needed; the joins make both visible
          // to the checks.
          outcomes[i] = block_on(std::move(r).commit(new_transaction(base, std::move(op))));
        });
      }
      for (auto& t : threads) t.join();
      int landed = 0;
      for (auto& o : outcomes) {
        if (o) {
          ++landed;
          continue;
        }
        EXPECT_EQ(o.error().kind(), ErrorKind::CommitConflict) << o.error().display();
        EXPECT_NE(o.error().display().find("There was a concurrent commit that conflicts with this one"),
                  std::string::npos)
            << o.error().display();
      }
      // Two landings would mean that the conflict was missed, and none would mean that both sides
      // gave way.
      EXPECT_EQ(landed, 1);
      EXPECT_EQ(own_handle().version(), base + 1) << "exactly one new version";
      // Start the next round from a dataset with two fragments again.
      auto refill =
          block_on(CommitRequest(std::make_shared<const Dataset>(own_handle()))
                       .commit(new_transaction(
                           base + 1,
                           Operation{op::Overwrite{{fragment(0, 10), fragment(0, 10)}, two_columns(), std::nullopt}})));
      ASSERT_TRUE(refill.has_value()) << refill.error().display();
    }
  }
}

// ---- a child process that dies in the middle of a commit ----------------------------

constexpr const char* kChildUri = "VEXIL_DATASET_CHILD_URI";
// "after_transaction_file" kills the child before a manifest is written. Other values let it run
// on to write_then_die.
constexpr const char* kChildStop = "VEXIL_DATASET_CHILD_STOP";

// Publishes through the rename handler, but the process dies at the chosen
// point: once the commit's transaction file is complete (it is written while
// the manifest is made, so the handler waits to see it), or once the staged
// manifest is complete, before its rename.
class DyingHandler : public vc::CommitHandler {
 public:
  // The count is taken when the handler is made, before the commit writes its own file. The
  // directory must exist by then, because directory_iterator throws when it does not.
  DyingHandler(std::string stop, fs::path transactions)
      : stop_(std::move(stop)), transactions_(std::move(transactions)), before_(finished_transaction_files()) {}
  void debug_fmt(pv::DebugWriter& w) const override { w.write("DyingHandler"); }
  pv::runtime::Task<vc::CommitResult<os::Path>> commit(tf::Manifest& manifest, vc::IndexList indices, os::Path base,
                                                       vexil_io::ObjectStorePtr store, vc::ManifestWriter writer,
                                                       vc::ManifestNamingScheme scheme) const override {
    // The transaction file is written beside the manifest's making: both
    // stops come once it is in place, so that a loaded machine cannot kill
    // the writer before it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // After ten seconds the wait ends even without a new file, so the child cannot hang here; the
    // parent's count of transaction files then reports what is missing.
    while (finished_transaction_files() == before_ && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // SIGKILL cannot be caught, so no destructor or cleanup runs and the files stay just as they
    // are at this moment.
    if (stop_ == "after_transaction_file") ::raise(SIGKILL);
    vc::ManifestWriter dying = &write_then_die;
    co_return co_await vc::rename_commit(manifest, std::move(indices), std::move(base), std::move(store),
                                         std::move(dying), scheme);
  }
  static pv::runtime::Task<vexil_core::Status> write_then_die(vexil_io::ObjectStorePtr store, tf::Manifest& manifest,
                                                              vc::IndexList indices, os::Path path) {
    auto st = co_await vexil_table::io::manifest::write_manifest_file_to_path(std::move(store), manifest,
                                                                              std::move(indices), std::move(path));
    // A failed write returns its status instead of killing the process. The child then ends
    // normally, and the parent's check for a signal fails.
    if (st) ::raise(SIGKILL);
    co_return st;
  }

 private:
  // Transaction files in place (a file still being written has a '#' in its name).
  size_t finished_transaction_files() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(transactions_))
      if (e.path().filename().string().find('#') == std::string::npos) ++n;
    return n;
  }

  std::string stop_;
  fs::path transactions_;
  // Must stay declared after transactions_: members are initialised in declaration order, and this
  // one's initialiser reads that path through finished_transaction_files().
  size_t before_;
};

// The child's body: one append that never finishes.
TEST(DatasetCommitChild, AppendUntilKilled) {
  const char* uri = std::getenv(kChildUri);
  if (!uri) GTEST_SKIP() << "runs only inside the crash tests' child process";
  auto handler = std::make_shared<DyingHandler>(std::getenv(kChildStop), fs::path(uri) / "_transactions");
  auto ds = block_on(DatasetBuilder::from_uri(uri).with_commit_handler(handler).load());
  ASSERT_TRUE(ds.has_value()) << ds.error().display();
  auto out = block_on(
      CommitRequest(std::make_shared<const Dataset>(ds.value())).commit(append_marker(ds.value().version(), 777)));
  ADD_FAILURE() << "the commit returned instead of stopping the process";
}

// Runs this test program as the child; its exit status.
int run_child(const std::string& uri, const std::string& stop) {
  // The link names the running executable whatever the working directory or argv[0] is.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {self, "--gtest_filter=DatasetCommitChild.AppendUntilKilled"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kChildUri) + "=" + uri);
  env.push_back(std::string(kChildStop) + "=" + stop);
  // The pointers are taken once args and env are complete. A push_back after this point could move
  // the strings and leave the pointers dangling.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // This is the raw wait status, to be read with WIFSIGNALED and WTERMSIG, not an exit code.
  return status;
}

TEST_F(Concurrent, AWriterKilledMidCommitLeavesThePreviousVersionReadable) {
  create(1);
  uint64_t version = 1;
  for (const std::string stop : {"after_transaction_file", "before_publishing"}) {
    SCOPED_TRACE(stop);
    // Holds 1 in the first pass, from create(). It is 3 in the second, after the first child's
    // leftover file and the commit that followed it.
    const size_t txn_before = std::distance(fs::directory_iterator(dir_ / "ds.vexil" / "_transactions"), {});
    const int status = run_child(uri_, stop);
    // WTERMSIG has a meaning only for a child ended by a signal, so the test stops here if it was
    // not.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "ds.vexil" / "_transactions"), {}), long(txn_before + 1))
        << "the child got as far as its transaction file";

    Dataset after = own_handle();
    EXPECT_EQ(after.version(), version) << "nothing was published";
    // create(1) gives one fragment and each append adds one, so the fragment count equals the
    // version number throughout.
    EXPECT_EQ(after.fragments().size(), version);
    // The next commit works and takes the next number.
    auto next = block_on(CommitRequest(std::make_shared<const Dataset>(after)).commit(append_marker(version, 5)));
    ASSERT_TRUE(next.has_value()) << next.error().display();
    ++version;
    EXPECT_EQ(next.value().version(), version);
    EXPECT_EQ(own_handle().version(), version);
  }
  // The staged manifest the second child left is not a version.
  size_t staged = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "ds.vexil" / "_versions"))
    staged += e.path().filename().string().find('-') != std::string::npos;
  // Staged names are told apart by their '-'. The first child died before it wrote a manifest, so
  // the only one left comes from the second.
  EXPECT_EQ(staged, 1u);
}

}  // namespace
}  // namespace vexil::dataset
