// Fixtures of the page-encoding tests: a reader over bytes in memory that
// records every range it is asked for, and pages written to real local
// files through the store's object writer.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "pv/columnar/array.h"
#include "pv/runtime/sync.h"
#include "vexil_io/local.h"
#include "vexil_io/object_store.h"

namespace vexil_io::encodings::testing {

namespace col = pv::columnar;
namespace os = pv::objectstore;
using pv::runtime::block_on;
using Range = std::pair<size_t, size_t>;

// The mutex guards the log and the pending hold, which reads change while they run. `hold_until`
// and `fail_at` write without it, so call them before starting the reads they are meant for.
class CountingReader : public ObjectReader {
 public:
  explicit CountingReader(std::string bytes, size_t block_size = 4096, size_t parallelism = 8)
      : bytes_(std::move(bytes)), block_size_(block_size), parallelism_(parallelism) {}

  // Returns a copy in the order the reads arrived, held and failed ones included.
  std::vector<Range> reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    reads_.clear();
  }
  // The next read starting at `held` waits until the read starting at
  // `released` has been answered, so that a later read completes first.
  void hold_until(size_t held, size_t released) {
    // With `hold_until(0, 4096)`, the read at 0 is logged and parks, the read at 4096 gets its
    // answer and wakes it, and only then does the read at 0 copy its bytes.
    held_ = held;
    released_ = released;
  }
  // Reads starting at `start` fail.
  void fail_at(size_t start) { fail_at_ = start; }

  std::string debug() const override { return "CountingReader"; }
  // This is the footprint of the reader object alone; the length of the data comes from `size()`.
  size_t total_size() const override { return sizeof(*this); }
  const os::Path& path() const override { return path_; }
  size_t block_size() const override { return block_size_; }
  size_t io_parallelism() const override { return parallelism_; }
  Task<os::Result<size_t>> size() const override { co_return bytes_.size(); }
  Task<os::Result<pv::Bytes>> read_range(size_t start, size_t end) const override {
    bool hold = false;
    {
      // The lock ends with this block, before the wait below: a held read that kept it would block
      // the very read that is to release it.
      std::lock_guard lock(mu_);
      reads_.emplace_back(start, end);
      if (held_ && *held_ == start) {
        hold = true;
        // Clearing the hold makes it work once, so a repeated read at the same start goes straight
        // through.
        held_.reset();
      }
    }
    if (hold) co_await gate_.notified();
    pv::Result<pv::Bytes, os::Error> out = pv::Bytes();
    if (fail_at_ && *fail_at_ == start) {
      out = pv::Err(os::Error::generic("CountingReader", pv::BoxError::msg("read refused")));
    } else if (end > bytes_.size() || start > end) {
      // The `start > end` test keeps `end - start` from wrapping around. Over 100 bytes, 90..101
      // fails, while 100..100 is a valid empty read.
      out = pv::Err(os::Error::generic("CountingReader", pv::BoxError::msg("range beyond the object")));
    } else {
      out = pv::Bytes::copy_from(std::string_view(bytes_).substr(start, end - start));
    }
    // Runs after the answer is settled and on failures too, so a refused read still wakes the held
    // one.
    if (released_ && *released_ == start) gate_.notify_one();
    co_return out;
  }
  // Leaves no entry in `reads()` and ignores holds and failures.
  Task<os::Result<pv::Bytes>> read_all() const override { co_return pv::Bytes::copy_from(bytes_); }

 private:
  std::string bytes_;
  size_t block_size_;
  size_t parallelism_;
  os::Path path_;
  mutable std::mutex mu_;
  mutable std::vector<Range> reads_;
  mutable std::optional<size_t> held_;
  std::optional<size_t> released_, fail_at_;
  mutable pv::runtime::Notify gate_;
};

// A temporary directory holding real files written through the local store.
class LocalFiles {
 public:
  // The random number in the name keeps test processes running at once out of each other's
  // directories.
  LocalFiles()
      : dir_(std::filesystem::temp_directory_path() / ("vexil-enc-" + std::to_string(std::random_device{}()))) {
    std::filesystem::create_directories(dir_);
  }
  ~LocalFiles() { std::filesystem::remove_all(dir_); }
  os::Path path(const std::string& name) const { return os::Path::from_absolute_path(dir_ / name).value(); }
  std::unique_ptr<ObjectWriter> create(const std::string& name) const {
    return block_on(object_store::object_store_create(store_, path(name))).value();
  }
  // Finishes the writer and opens the file for reading.
  std::shared_ptr<const ObjectReader> finish(ObjectWriter& w, const std::string& name) const {
    // The shutdown has to come before the open, so that the reader sees a finished file.
    auto done = block_on(object_writer::object_writer_shutdown(w));
    EXPECT_TRUE(done.has_value()) << done.error().display();
    auto r = block_on(object_store::object_store_open(store_, path(name)));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return std::shared_ptr<const ObjectReader>(std::move(r).value());
  }
  // Reads from disk without going through the store, so a test can compare the exact bytes
  // written. A file that can't be opened gives an empty string.
  std::string contents(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path dir_;
  ObjectStore store_ = object_store::new_local_object_store();
};

// The bytes of a little-endian integer.
template <class T>
std::string le(T v) {
  // The width follows the argument's type: on a little-endian host, `le(uint32_t{258})` is the
  // four bytes 02 01 00 00.
  std::string s(sizeof(T), '\0');
  std::memcpy(s.data(), &v, sizeof(T));
  return s;
}

inline std::string hex(const std::string& s) {
  std::string out;
  static const char* digits = "0123456789abcdef";
  // Taken as unsigned, since a negative char would index outside `digits`. Bytes 10 and 255 come
  // out as "0a ff".
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::shared_ptr<const col::UInt32Array> u32(std::vector<uint32_t> v) {
  return col::UInt32Array::from_values(std::move(v));
}

}  // namespace vexil_io::encodings::testing
