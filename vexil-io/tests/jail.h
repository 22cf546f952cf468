// Runs a check in a child process shut inside one directory (a user
// namespace and a chroot), for calls that would remove files from the file
// system's root when wrong: there they reach only the directory's files,
// never the machine's.
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

namespace vexil_io::testing {

enum class JailOutcome { Passed, Failed, NoIsolation };

inline std::ostream& operator<<(std::ostream& out, JailOutcome o) {
  return out << (o == JailOutcome::Passed ? "passed" : o == JailOutcome::Failed ? "failed" : "no isolation");
}

// `check` runs as root of a namespace whose "/" is `dir`; its answer is the
// outcome. NoIsolation when the machine gives no user namespace or chroot.
inline JailOutcome run_jailed(const std::filesystem::path& dir, const std::function<bool()>& check) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const pid_t child = ::fork();
  if (child == -1) return JailOutcome::Failed;
  if (child == 0) {
    // Exit codes: 0 passed, 1 failed, 2 no isolation. A check that waits
    // on threads the fork did not copy ends by the alarm, as failed.
    ::alarm(60);
    auto write_file = [](const char* name, const std::string& text) {
      std::ofstream out(name);
      out << text;
      return bool(out.flush());
    };
    if (::unshare(CLONE_NEWUSER) != 0) ::_exit(2);
    write_file("/proc/self/setgroups", "deny");
    if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
      ::_exit(2);
    if (::chroot(dir.c_str()) != 0 || ::chdir("/") != 0) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return JailOutcome::Failed;
  switch (WEXITSTATUS(status)) {
    case 0:
      return JailOutcome::Passed;
    case 2:
      return JailOutcome::NoIsolation;
    default:
      return JailOutcome::Failed;
  }
}

}  // namespace vexil_io::testing
