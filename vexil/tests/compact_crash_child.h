// Running compaction or cleanup in a child process that a store kills
// (SIGKILL) at the n-th write or delete whose path holds a given part. The
// child is the test CompactCrashChild.RunsUntilKilled of this binary.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace vexil::dataset::optimize {

inline constexpr const char* kDirVar = "VEXIL_CRASH_CHILD_DIR";
inline constexpr const char* kOpVar = "VEXIL_CRASH_CHILD_OP";      // "compact", "cleanup" or "index"
inline constexpr const char* kPathVar = "VEXIL_CRASH_CHILD_PATH";  // part of the path that counts
inline constexpr const char* kAtVar = "VEXIL_CRASH_CHILD_AT";      // the matching call that dies

// Runs the child over the dataset at `uri` and expects it killed.
inline void run_crash_child(const std::string& uri, const std::string& op, const std::string& part, int64_t at,
                            const std::string& what) {
  // The child's temporary files (an index rewrite's working directory) go
  // to a scratch directory removed once it died: a killed child cannot
  // clean up after itself.
  std::string scratch = (std::filesystem::temp_directory_path() / "vexil-crash-child-XXXXXX").string();
  ASSERT_NE(mkdtemp(scratch.data()), nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).substr(0, 7) != "TMPDIR=") env_text.emplace_back(*e);
  env_text.push_back("TMPDIR=" + scratch);
  env_text.push_back(std::string(kDirVar) + "=" + uri);
  env_text.push_back(std::string(kOpVar) + "=" + op);
  env_text.push_back(std::string(kPathVar) + "=" + part);
  env_text.push_back(std::string(kAtVar) + "=" + std::to_string(at));
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=CompactCrashChild.RunsUntilKilled";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::filesystem::remove_all(scratch);
  ASSERT_TRUE(WIFSIGNALED(status)) << what << ": child exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGKILL) << what;
}

}  // namespace vexil::dataset::optimize
