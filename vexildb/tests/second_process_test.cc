// A table reading while another process commits versions of its dataset.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "hand_datasets.h"
#include "test_support.h"
#include "vexildb/connection.h"
#include "vexildb/table/dataset.h"

extern char** environ;

namespace vexildb {
namespace {

using testing::publish_version;
using testing::run;
using testing::TempDir;

// Run only inside the child process started below.
TEST(DISABLED_SecondProcessWriter, PublishesOneVersion) {
  const char* dir = std::getenv("VEXILDB_WRITER_DIR");
  const char* version = std::getenv("VEXILDB_WRITER_VERSION");
  ASSERT_NE(dir, nullptr);
  ASSERT_NE(version, nullptr);
  publish_version(dir, std::strtoull(version, nullptr, 10));
}

// Commits version `v` of the dataset in `dir` from a process of its own.
void write_from_other_process(const std::string& dir, uint64_t v) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {self, "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=DISABLED_SecondProcessWriter.PublishesOneVersion"};
  std::vector<std::string> env = {"VEXILDB_WRITER_DIR=" + dir, "VEXILDB_WRITER_VERSION=" + std::to_string(v)};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer process failed";
}

// (The five-second interval is tested on the wrapper with a clock moved by
// hand, so that no test depends on how fast it runs.)
TEST(SecondProcess, ReadsSeeItsVersionsAsTheIntervalSays) {
  TempDir dir;
  const std::string loc = dir.str() + "/docs.vexil";
  publish_version(loc, 1);
  auto open_with = [&](ConsistencyInterval interval) {
    auto req = connection::connect(dir.str());
    req.read_consistency_interval = interval;
    auto db = run(req.execute()).value();
    return run(db->open_table("docs")).value();
  };
  Table never = open_with(std::nullopt);
  Table always = open_with(std::chrono::nanoseconds(0));

  write_from_other_process(loc, 2);
  EXPECT_EQ(run(never->version()).value(), 1u);
  EXPECT_EQ(run(always->version()).value(), 2u);
  // A version operation moves even the table without an interval.
  ASSERT_TRUE(run(never->checkout_latest()).has_value());
  EXPECT_EQ(run(never->version()).value(), 2u);
  write_from_other_process(loc, 3);
  EXPECT_EQ(run(always->version()).value(), 3u);
}

}  // namespace
}  // namespace vexildb
