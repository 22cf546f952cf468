// Runs the reference compiler from the tests.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace proto_test {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Run {
  int status;
  std::string out;
  std::string err;
};

// Runs protoc with `args` on `input` (its stdin) from the source root.
inline Run protoc(const std::vector<std::string>& args, const std::string& input) {
  static int counter = 0;
  auto dir = std::filesystem::path(::testing::TempDir()) / ("protoc_oracle_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string stem = std::to_string(counter++);
  auto in_path = dir / (stem + ".in");
  auto out_path = dir / (stem + ".out");
  auto err_path = dir / (stem + ".err");
  {
    std::ofstream in(in_path, std::ios::binary);
    in << input;
  }
  std::vector<std::string> argv_s = {PV_PROTOC, std::string("-I") + PV_SOURCE_ROOT};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  int rc = posix_spawn(&pid, PV_PROTOC, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return {-1, "", "posix_spawn failed"};
  int status = 0;
  waitpid(pid, &status, 0);
  Run run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out_path), read_file(err_path)};
  // The run's files go once read, and the directory with the last of them.
  std::error_code ignored;
  for (const auto& p : {in_path, out_path, err_path}) std::filesystem::remove(p, ignored);
  std::filesystem::remove(dir, ignored);
  return run;
}

}  // namespace proto_test
