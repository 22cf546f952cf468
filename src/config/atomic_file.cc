#include "config/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace parlevox::config {

namespace fs = std::filesystem;

std::string os_error_text(int errnum) { return fmt::format("{} (os error {})", std::strerror(errnum), errnum); }

pv::Result<std::string, int> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pv::Err(errno);
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return pv::Err(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

int write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

namespace {

// The final target of a chain of symbolic links (relative links resolved
// against their own directory).
fs::path resolve_links(fs::path p) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
    fs::path target = fs::read_symlink(p, ec);
    if (ec) return p;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return p;
}

// The directory refuses a new entry, or the target cannot be renamed over
// (a directory that takes no new file, a sticky directory whose file belongs
// to another user, a file mounted on its own), while the file itself is
// writable.
bool directory_refuses(int err) {
  return err == EACCES || err == EPERM || err == EROFS || err == EBUSY || err == EXDEV;
}

// Writes the content over the existing file itself, truncating it first.
pv::Result<void, std::string> write_in_place(const fs::path& target, std::string_view content) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return pv::Err(os_error_text(errno));
  int err = write_all(fd, content);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return pv::Err(os_error_text(err));
  return {};
}

}  // namespace

pv::Result<void, std::string> write_file_replacing(const fs::path& path, std::string_view content) {
  fs::path target = resolve_links(path);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";

  // The target must be writable itself: a read-only file stays read-only.
  mode_t mode = 0666;
  bool exists = false;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    exists = true;
    int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return pv::Err(os_error_text(errno));
    ::close(fd);
    mode = st.st_mode & 07777;
  }

  std::random_device rd;
  std::string tmp_name;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp_name = (dir / fmt::format(".{}.{:08x}.tmp", target.filename().string(), rd())).string();
    // A new file takes the process's usual mode (umask applies); a
    // replacement gets the old file's mode below.
    fd = ::open(tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST) {
      // A file that can be written in a directory that takes no new file
      // is still saved, over its old content: refusing would lose the save.
      if (exists && directory_refuses(errno)) return write_in_place(target, content);
      return pv::Err(os_error_text(errno));
    }
  }
  if (fd < 0) return pv::Err(os_error_text(EEXIST));

  auto fail = [&](int err) -> pv::Result<void, std::string> {
    ::close(fd);
    ::unlink(tmp_name.c_str());
    return pv::Err(os_error_text(err));
  };
  if (exists && ::fchmod(fd, mode) != 0) return fail(errno);
  if (const int err = write_all(fd, content)) return fail(err);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp_name.c_str());
    return pv::Err(os_error_text(err));
  }
  if (::rename(tmp_name.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp_name.c_str());
    if (exists && directory_refuses(err)) return write_in_place(target, content);
    return pv::Err(os_error_text(err));
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace parlevox::config
