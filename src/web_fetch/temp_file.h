// A temporary file that no other user can predict or replace: it is created
// exclusively inside a new directory that only this user can enter, and both
// are removed when the object goes away (on every path, cancellation included).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "pv/base/result.h"

namespace parlevox::web_fetch {

class PrivateTempFile {
 public:
  // Creates `<temp dir>/parlevox_XXXXXX/<name>` (directory mode 0700, file
  // mode 0600) and writes `data` into it. The error is the system's text.
  static pv::Result<PrivateTempFile, std::string> create(std::string_view name, std::string_view data);

  PrivateTempFile(PrivateTempFile&& other) noexcept;
  PrivateTempFile& operator=(PrivateTempFile&& other) noexcept;
  PrivateTempFile(const PrivateTempFile&) = delete;
  PrivateTempFile& operator=(const PrivateTempFile&) = delete;
  ~PrivateTempFile();

  const std::filesystem::path& path() const noexcept { return path_; }
  // Removes the file and its directory now (errors are ignored).
  void remove() noexcept;

 private:
  PrivateTempFile(std::filesystem::path dir, std::filesystem::path path)
      : dir_(std::move(dir)), path_(std::move(path)) {}
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

// Milliseconds since the Unix epoch, 0 when the clock is set before 1970.
uint64_t unix_millis_now();

}  // namespace parlevox::web_fetch
