// Helpers of the table-layer tests: temporary directories and running a
// task to its end.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "pv/base/random.h"
#include "pv/runtime/runtime.h"

namespace vexildb::testing {

class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() / ("vexildb-" + pv::uuid_v4());
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

template <class T>
T run(pv::runtime::Task<T> task) {
  return pv::runtime::block_on(std::move(task));
}

}  // namespace vexildb::testing
