// Helpers of the table-layer tests: temporary directories and running a
// task to its end.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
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

// A monotonic clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{});
  std::function<std::chrono::steady_clock::time_point()> fn() const {
    auto n = now;
    return [n] { return *n; };
  }
  void advance(std::chrono::nanoseconds d) const { *now += d; }
};

template <class T>
T run(pv::runtime::Task<T> task) {
  return pv::runtime::block_on(std::move(task));
}

}  // namespace vexildb::testing
