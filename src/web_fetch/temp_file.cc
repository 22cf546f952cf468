/*
 * Writes bytes to a new file inside a new directory and ties both to one movable object. create
 * makes the directory, then the file, then fills it; a move hands both paths on, and the
 * destructor removes what the object still names.
 */
#include "web_fetch/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace parlevox::web_fetch {

pv::Result<PrivateTempFile, std::string> PrivateTempFile::create(std::string_view name, std::string_view data) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // mkdtemp overwrites the six X characters in place, so the template must be a writable string.
  std::string tmpl = (base / "parlevox_XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return pv::Err(std::string(std::strerror(errno)));
  std::filesystem::path dir(tmpl);
  std::filesystem::path path = dir / std::string(name);
  // Taking ownership before open means that each later error return also removes the directory,
  // through the destructor.
  PrivateTempFile file(dir, path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return pv::Err(std::string(std::strerror(errno)));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string e = std::strerror(errno);
      ::close(fd);
      return pv::Err(std::move(e));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return pv::Err(std::string(std::strerror(errno)));
  return file;
}

PrivateTempFile::PrivateTempFile(PrivateTempFile&& other) noexcept
    : dir_(std::move(other.dir_)), path_(std::move(other.path_)) {
  // Without clearing, the destructor of the moved-from object could delete files that now belong
  // to the new owner.
  other.dir_.clear();
  other.path_.clear();
}

PrivateTempFile& PrivateTempFile::operator=(PrivateTempFile&& other) noexcept {
  if (this != &other) {
    remove();
    dir_ = std::move(other.dir_);
    path_ = std::move(other.path_);
    other.dir_.clear();
    other.path_.clear();
  }
  return *this;
}

PrivateTempFile::~PrivateTempFile() { remove(); }

void PrivateTempFile::remove() noexcept {
  // The file goes first because rmdir refuses a directory that is not empty.
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
  path_.clear();
  dir_.clear();
}

uint64_t unix_millis_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace parlevox::web_fetch
