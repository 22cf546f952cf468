// Temporary files of operators that spill. A disk manager creates one
// private directory (mode 0700) under a base directory when the first file
// is asked for, hands out files inside it and removes the directory with
// whatever is left in it when it goes away. Each file is removed when its
// last holder drops it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pv/query/error.h"

namespace pv::query {

// A file created for one operator; removed on destruction.
class TempFile {
 public:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

class DiskManager {
 public:
  // Files under the operating system's temporary directory (TMPDIR, else /tmp).
  static std::shared_ptr<DiskManager> os_temp_dir();
  // Files under `base`, which must exist.
  static std::shared_ptr<DiskManager> in_directory(std::filesystem::path base);
  // No files at all: an operator that would spill fails instead.
  static std::shared_ptr<DiskManager> disabled();

  ~DiskManager();
  DiskManager(const DiskManager&) = delete;
  DiskManager& operator=(const DiskManager&) = delete;

  bool enabled() const noexcept { return base_.has_value(); }
  // A new empty file; `purpose` names the requesting operator in errors.
  QResult<std::shared_ptr<TempFile>> create_tmp_file(std::string_view purpose);
  // The private directory, once a file was created.
  std::optional<std::filesystem::path> directory() const;
  // Files created so far.
  uint64_t files_created() const noexcept { return created_.load(); }

 private:
  explicit DiskManager(std::optional<std::filesystem::path> base) : base_(std::move(base)) {}

  std::optional<std::filesystem::path> base_;
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> dir_;
  std::atomic<uint64_t> created_{0};
};

}  // namespace pv::query
