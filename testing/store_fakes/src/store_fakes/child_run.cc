/*
 * Starts the running executable again with a rebuilt environment and a test filter, then blocks
 * until that child ends. Inherited variables are filtered first and the additions appended
 * afterwards, so a replaced variable doesn't also reach the child with its old value.
 */
#include "store_fakes/child_run.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>

extern char** environ;

namespace store_fakes {

int run_tests_in_child(const std::string& filter, const std::vector<std::string>& add,
                       const std::vector<std::string>& unset) {
  // Requiring '=' right after the name keeps a longer name apart: "TMP" matches "TMP=/x" but not
  // "TMPDIR=/x".
  auto named = [](std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  };
  // The child runs its tests whole and writes no report of its own over the
  // parent's.
  static const char* const kRunnerVars[] = {"GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_STATUS_FILE",
                                            "GTEST_OUTPUT"};
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (std::any_of(std::begin(kRunnerVars), std::end(kRunnerVars), [&](const char* v) { return named(entry, v); }))
      continue;
    auto dropped = [&](const std::string& a) { return named(entry, std::string_view(a).substr(0, a.find('='))); };
    if (std::any_of(unset.begin(), unset.end(), [&](const std::string& u) { return named(entry, u); }) ||
        std::any_of(add.begin(), add.end(), dropped))
      continue;
    env_text.emplace_back(entry);
  }
  env_text.insert(env_text.end(), add.begin(), add.end());
  // These pointers borrow the strings' own buffers, so env_text must stay unchanged until the
  // spawn.
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter_arg = "--gtest_filter=" + filter;
  char* argv[] = {self.data(), filter_arg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait, which is then retried. The result is the raw wait status:
  // exit code 1 arrives as 256.
  while (::waitpid(pid, &status, 0) != pid) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace store_fakes
