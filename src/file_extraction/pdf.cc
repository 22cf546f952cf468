// The PDF extractor: runs the helper program in a child process, with
// resource limits and a time-out, and reads its answer.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "file_extraction/extractor.h"
#include "file_extraction/text.h"

// Handed to posix_spawn, so the helper inherits this program's environment.
extern char** environ;

namespace parlevox::file_extraction {
namespace {

// The exit status with which the helper reports a readable failure, its message being on standard
// error. Other non-zero statuses are treated as a crash.
constexpr int kHelperLibraryError = 3;
constexpr std::string_view kHelperName = "parlevox_pdf_helper";

// Sole owner of a descriptor. It cannot be copied, so a descriptor is closed once; reset may be
// called early or repeatedly, since -1 marks it as closed.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The outcome of one run: status is meaningful only for Exited, spawn_error only for SpawnFailed.
// The default is Abnormal, so a run counts as a success only when that is set explicitly.
struct HelperRun {
  enum class End { Exited, Abnormal, SpawnFailed };
  End end = End::Abnormal;
  int status = 0;
  std::string out;
  std::string err;
  std::string spawn_error;
};

// Runs the helper on `file`; kills it when the time-out passes.
HelperRun run_helper(const PdfHelperOptions& options, const std::filesystem::path& file) {
  HelperRun run;
  const std::filesystem::path program = options.program.empty() ? default_pdf_helper() : options.program;

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe ends out of other child processes. A write end inherited
  // elsewhere would hold the pipe open, and the reading loop would not see its end.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    run.end = HelperRun::End::SpawnFailed;
    run.spawn_error = std::strerror(errno);
    return run;
  }
  // Owned from here on, so the early returns below close both ends.
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    run.end = HelperRun::End::SpawnFailed;
    run.spawn_error = std::strerror(errno);
    return run;
  }
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicates at 1 and 2 do not carry the close-on-exec flag, so they stay open in the helper
  // while the original ends close.
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals are inherited across exec. The helper gets an empty mask and
  // default actions, so this program's signal setup does not change how it reacts.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = {program.string(),
                                   "--memory-bytes",
                                   std::to_string(options.memory_limit_bytes),
                                   "--cpu-secs",
                                   std::to_string(options.cpu_limit_secs),
                                   file.string()};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay alive and unchanged until posix_spawn
  // returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its own write ends: while they are open, the pipes would never report end
  // of file, even after the helper has exited.
  out_w.reset();
  err_w.reset();
  if (rc != 0) {
    run.end = HelperRun::End::SpawnFailed;
    // posix_spawn returns the error number itself, so rc is used here instead of errno.
    run.spawn_error = std::strerror(rc);
    return run;
  }

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool timed_out = false;
  char buf[65536];
  // Both pipes are drained together. Reading one to its end first could block the helper on the
  // other once that pipe is full, leaving both processes waiting.
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
    // Waits for the time left, capped at one second: 60000 ms left gives 1000, 250 ms left gives
    // 250. When nothing arrives, the events are empty and the loop checks the deadline again.
    int p = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (p < 0) {
      if (errno == EINTR) continue;
      // A failed poll is treated like a time-out, so the helper is killed and the wait below does
      // not depend on it finishing by itself.
      timed_out = true;
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      // A hang-up must lead to a read too: a pipe closed without data may report only POLLHUP, and
      // it is the read returning 0 that closes it here.
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Fd& which = fds[k].fd == out_r.fd ? out_r : err_r;
      std::string& into = fds[k].fd == out_r.fd ? run.out : run.err;
      ssize_t got = ::read(which.fd, buf, sizeof buf);
      if (got > 0) {
        into.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        which.reset();
      }
    }
  }
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  // The child is waited for even after a kill, so that no zombie process remains.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A timed-out run is abnormal whatever its exit status, because its output may be cut short.
  if (timed_out || !WIFEXITED(status)) {
    run.end = HelperRun::End::Abnormal;
  } else {
    run.end = HelperRun::End::Exited;
    run.status = WEXITSTATUS(status);
  }
  return run;
}

}  // namespace

std::filesystem::path default_pdf_helper() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto next = self.parent_path() / kHelperName;
    // Only an executable file is accepted, so a helper without execute permission falls through to
    // the built-in choice.
    if (::access(next.c_str(), X_OK) == 0) return next;
  }
#ifdef PV_PDF_HELPER_PATH
  return PV_PDF_HELPER_PATH;
#else
  return std::filesystem::path(kHelperName);
#endif
}

ExtractionResult PdfExtractor::extract_text(const std::filesystem::path& path) const {
  HelperRun run = run_helper(options_, path);
  switch (run.end) {
    case HelperRun::End::SpawnFailed:
      return pv::Err(
          ExtractionError::pdf("PDF extraction failed: the PDF reader could not be started (" + run.spawn_error + ")"));
    case HelperRun::End::Abnormal:
      return pv::Err(ExtractionError::pdf("PDF extraction panicked"));
    case HelperRun::End::Exited:
      break;
  }
  if (run.status == kHelperLibraryError) {
    std::string message = std::string(trim_unicode_space(run.err));
    return pv::Err(ExtractionError::pdf("PDF extraction failed: " + message));
  }
  // Tested after the library error, so this covers the remaining non-zero statuses, whose standard
  // error output is dropped.
  if (run.status != 0) return pv::Err(ExtractionError::pdf("PDF extraction panicked"));
  if (trim_unicode_space(run.out).empty()) return pv::Err(ExtractionError::pdf("PDF extraction returned empty text"));
  // run.out is a member, which a return statement does not move by itself; the explicit move
  // avoids copying the text.
  return std::move(run.out);
}

}  // namespace parlevox::file_extraction
