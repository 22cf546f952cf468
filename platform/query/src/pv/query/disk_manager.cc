/*
 * Hands out spill files for operators and ties their cleanup to object lifetime. The three
 * factories differ only in the base path they store, and an absent base is what makes
 * create_tmp_file refuse. The private directory is made on first demand under the mutex, which
 * also covers directory() reading it from another thread.
 */
#include "pv/query/disk_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace pv::query {
namespace fs = std::filesystem;

TempFile::~TempFile() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing. A path that is already gone is no
  // error, as when the manager went first and took the directory along.
  fs::remove(path_, ec);
}

std::shared_ptr<DiskManager> DiskManager::os_temp_dir() {
  const char* env = std::getenv("TMPDIR");
  fs::path base = env && *env ? fs::path(env) : fs::path("/tmp");
  return std::shared_ptr<DiskManager>(new DiskManager(std::move(base)));
}

std::shared_ptr<DiskManager> DiskManager::in_directory(fs::path base) {
  return std::shared_ptr<DiskManager>(new DiskManager(std::move(base)));
}

std::shared_ptr<DiskManager> DiskManager::disabled() {
  return std::shared_ptr<DiskManager>(new DiskManager(std::nullopt));
}

DiskManager::~DiskManager() {
  if (dir_) {
    std::error_code ec;
    fs::remove_all(*dir_, ec);
  }
}

std::optional<fs::path> DiskManager::directory() const {
  std::lock_guard lock(mutex_);
  return dir_;
}

QResult<std::shared_ptr<TempFile>> DiskManager::create_tmp_file(std::string_view purpose) {
  if (!base_) {
    return pv::Err(
        QueryError::resources_exhausted(fmt::format("Memory Exhausted while {} (DiskManager is disabled)", purpose)));
  }
  std::lock_guard lock(mutex_);
  if (!dir_) {
    // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated
    // buffer. dir_ is set only on success, so a later call tries again.
    std::string templ = (*base_ / "pv-query-XXXXXX").string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
      return pv::Err(QueryError::execution(fmt::format("cannot create a temporary directory in {} for {}: {}",
                                                       base_->string(), purpose, std::strerror(errno))));
    }
    dir_ = fs::path(buf.data());
  }
  const uint64_t n = created_.fetch_add(1) + 1;
  fs::path path = *dir_ / fmt::format("spill-{}.arrows", n);
  // O_EXCL refuses a path that already exists. The descriptor is closed at once: holders reopen
  // the file by its path.
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    return pv::Err(QueryError::execution(
        fmt::format("cannot create the temporary file {} for {}: {}", path.string(), purpose, std::strerror(errno))));
  }
  ::close(fd);
  return std::make_shared<TempFile>(std::move(path));
}

}  // namespace pv::query
