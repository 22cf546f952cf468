// Runs the reference protobuf compiler on bytes, for cross-checks.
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

// POSIX leaves this declaration to the program; it is used to hand the child the caller's
// environment.
extern char** environ;

namespace vexil_table::testing_support {

struct ProtocRun {
  // Stays -1 if the compiler could not be started or did not exit by itself, for example when a
  // signal ended it.
  int status = -1;
  std::string out;
  std::string err;
};

// `protoc --decode=<type> proto/<file>` over `bytes`, from the source root.
inline ProtocRun protoc_decode(const std::string& type, const std::string& file, const std::string& bytes) {
  // The process id in the directory name and this counter in the file names keep parallel
  // processes and repeated calls from sharing files.
  static int counter = 0;
  auto dir = std::filesystem::path(::testing::TempDir()) / ("vexil_table_protoc_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string stem = std::to_string(counter++);
  auto in_path = dir / (stem + ".in");
  auto out_path = dir / (stem + ".out");
  auto err_path = dir / (stem + ".err");
  {
    // The block closes the stream, so the bytes are written out before the compiler opens the
    // file.
    std::ofstream in(in_path, std::ios::binary);
    in << bytes;
  }
  std::vector<std::string> args = {"protoc", std::string("-I") + PV_SOURCE_ROOT, "--decode=" + type, file};
  std::vector<char*> argv;
  // The pointers refer into args, so args must stay unchanged until the spawn; the list must end
  // with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Files rather than pipes serve descriptors 0, 1 and 2, so the child cannot block on a full pipe
  // while waitpid waits.
  posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  int rc = posix_spawnp(&pid, "protoc", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ProtocRun r;
  if (rc != 0) {
    r.err = "posix_spawnp failed";
    return r;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  // The run's files go once read, and the directory with the last of them.
  std::error_code ignored;
  for (const auto& p : {in_path, out_path, err_path}) std::filesystem::remove(p, ignored);
  std::filesystem::remove(dir, ignored);
  return r;
}

}  // namespace vexil_table::testing_support
