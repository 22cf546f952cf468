// Fixtures of the first-format file tests: real files in a temporary
// directory of the local store, and a reader wrapper that counts and
// records what is asked of the file.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "proto/table.pv.h"
#include "pv/runtime/runtime.h"
#include "pv/tracing/tracing.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_file/datatypes/fields.h"
#include "vexil_io/object_store.h"
#include "vexil_io/utils.h"

namespace vexil_file::testing {

namespace os = pv::objectstore;
using pv::runtime::block_on;
using Range = std::pair<size_t, size_t>;

// Gives the file tests a place to write, readers to put under a FileReader and a callback that
// stores the schema. TempFiles owns a directory for its lifetime and hands out paths, writers and
// readers inside it. CountingReader wraps any reader and can sit over one from TempFiles::open or
// a MemoryReader; its records are shared between concurrent reads, so they are guarded by a mutex
// or held in atomics. store_test_manifest is passed to the file writer, which then needs no table
// code.
class TempFiles {
 public:
  // The random part separates test processes running at once, and the counter separates instances
  // within one process.
  TempFiles()
      : dir_(std::filesystem::temp_directory_path() /
             ("vexil-v1-" + std::to_string(std::random_device{}()) + "-" + std::to_string(counter()++))) {
    std::filesystem::create_directories(dir_);
  }
  // Deletes every file in the directory, so the object should be declared before the readers and
  // writers that use it and thus be destroyed after them.
  ~TempFiles() { std::filesystem::remove_all(dir_); }
  os::Path path(const std::string& name) const { return os::Path::from_absolute_path(dir_ / name).value(); }
  const vexil_io::ObjectStore& store() const { return store_; }
  std::unique_ptr<vexil_io::ObjectWriter> create(const std::string& name) const {
    return block_on(vexil_io::object_store::object_store_create(store_, path(name))).value();
  }
  std::shared_ptr<const vexil_io::ObjectReader> open(const std::string& name) const {
    // A failed open is reported with its error text before value() is called on the result.
    auto r = block_on(vexil_io::object_store::object_store_open(store_, path(name)));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return std::shared_ptr<const vexil_io::ObjectReader>(std::move(r).value());
  }
  // A file that cannot be opened gives an empty string, the same as an empty file.
  std::string contents(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void put(const std::string& name, const std::string& bytes) const {
    // Replaces any earlier content. Binary mode keeps newline bytes from being translated on
    // platforms that do so.
    std::ofstream out(dir_ / name, std::ios::binary);
    out << bytes;
  }

 private:
  static std::atomic<int>& counter() {
    static std::atomic<int> c{0};
    return c;
  }
  std::filesystem::path dir_;
  vexil_io::ObjectStore store_ = vexil_io::object_store::new_local_object_store();
};

// Forwards to another reader, recording size requests and ranges, with an
// optional block size, parallelism, failing read and pause per read.
class CountingReader : public vexil_io::ObjectReader {
 public:
  explicit CountingReader(std::shared_ptr<const vexil_io::ObjectReader> inner) : inner_(std::move(inner)) {}

  // The setters take no lock, so they belong before the first read. Each returns the reader
  // itself, which allows chaining.
  CountingReader& with_block_size(size_t b) {
    block_size_ = b;
    return *this;
  }
  CountingReader& with_parallelism(size_t n) {
    parallelism_ = n;
    return *this;
  }
  CountingReader& with_pause(std::chrono::milliseconds p) {
    pause_ = p;
    return *this;
  }
  // Reads that start at `start` fail.
  CountingReader& fail_reads_at(size_t start) {
    fail_at_ = start;
    return *this;
  }

  std::vector<Range> reads() const {
    // Returns a copy made under the lock, so the caller can walk it while further reads are
    // recorded.
    std::lock_guard lock(mu_);
    return reads_;
  }
  // The span current when each size request or read was made and when it
  // went on after its pause ("" for none).
  std::vector<std::string> spans_seen() const {
    std::lock_guard lock(mu_);
    return spans_;
  }
  size_t size_requests() const { return sizes_.load(); }
  size_t max_in_flight() const { return max_in_flight_.load(); }
  void clear() {
    // Settings such as the pause stay. in_flight_ stays too, because reads still running will each
    // subtract one from it when they end.
    std::lock_guard lock(mu_);
    reads_.clear();
    spans_.clear();
    sizes_ = 0;
    max_in_flight_ = 0;
  }

  std::string debug() const override { return "CountingReader"; }
  size_t total_size() const override { return sizeof(*this); }
  const os::Path& path() const override { return inner_->path(); }
  size_t block_size() const override { return block_size_ ? *block_size_ : inner_->block_size(); }
  size_t io_parallelism() const override { return parallelism_ ? *parallelism_ : inner_->io_parallelism(); }
  vexil_io::Task<os::Result<size_t>> size() const override {
    ++sizes_;
    note_span();
    co_return co_await inner_->size();
  }
  vexil_io::Task<os::Result<pv::Bytes>> read_range(size_t start, size_t end) const override {
    {
      std::lock_guard lock(mu_);
      reads_.emplace_back(start, end);
    }
    note_span();
    const size_t now = ++in_flight_;
    size_t seen = max_in_flight_.load();
    // Raises the maximum without a lock. With now = 3 and seen = 2 it stores 3; if another read
    // has stored 4 meanwhile, the exchange fails, reloads seen as 4 and the loop ends.
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    // The pause comes after the read is counted as in flight, so reads issued together overlap
    // long enough to show in max_in_flight.
    if (pause_.count() > 0) {
      co_await pv::runtime::sleep_for(pause_);
      note_span();
    }
    os::Result<pv::Bytes> out = pv::Bytes();
    // Only an exact start matches. A refused read has already been recorded and has waited like
    // any other.
    if (fail_at_ && *fail_at_ == start) {
      out = pv::Err(os::Error::generic("CountingReader", pv::BoxError::msg("read refused")));
    } else {
      out = co_await inner_->read_range(start, end);
    }
    // Both outcomes pass through here, so a refused read does not stay counted as in flight.
    --in_flight_;
    co_return out;
  }
  // Passed straight on: whole-object reads appear in none of the records.
  vexil_io::Task<os::Result<pv::Bytes>> read_all() const override { co_return co_await inner_->read_all(); }

 private:
  void note_span() const {
    // An entry is added even when no span is current, so the list keeps one entry per note.
    const auto current = pv::tracing::Span::current();
    std::lock_guard lock(mu_);
    spans_.push_back(current.is_none() ? std::string() : current.data()->name);
  }
  std::shared_ptr<const vexil_io::ObjectReader> inner_;
  // Unset means the inner reader's value, or no failing read. Being optional, fail_at_ can also
  // name offset 0.
  std::optional<size_t> block_size_, parallelism_, fail_at_;
  std::chrono::milliseconds pause_{0};
  // The reader interface is const, so whatever a read records has to be mutable.
  mutable std::mutex mu_;
  mutable std::vector<Range> reads_;
  mutable std::vector<std::string> spans_;
  mutable std::atomic<size_t> sizes_{0}, in_flight_{0}, max_in_flight_{0};
};

// A file held in memory.
class MemoryReader : public vexil_io::ObjectReader {
 public:
  // Copies the bytes, so the string passed in need not outlive the reader.
  explicit MemoryReader(std::string bytes, size_t block_size = 4096)
      : bytes_(pv::Bytes::copy_from(std::string_view(bytes))), block_size_(block_size) {}
  std::string debug() const override { return "MemoryReader"; }
  size_t total_size() const override { return sizeof(*this); }
  const os::Path& path() const override { return path_; }
  size_t block_size() const override { return block_size_; }
  size_t io_parallelism() const override { return 8; }
  vexil_io::Task<os::Result<size_t>> size() const override { co_return bytes_.size(); }
  vexil_io::Task<os::Result<pv::Bytes>> read_range(size_t start, size_t end) const override {
    // `end` is exclusive. With 10 bytes, [4, 10) gives six bytes, [4, 4) gives none and [4, 11) is
    // refused. Refusing start > end also keeps the unsigned subtraction below from wrapping.
    if (start > end || end > bytes_.size())
      co_return pv::Err(os::Error::generic("MemoryReader", pv::BoxError::msg("range beyond the object")));
    co_return bytes_.slice(start, end - start);
  }
  vexil_io::Task<os::Result<pv::Bytes>> read_all() const override { co_return bytes_; }

 private:
  pv::Bytes bytes_;
  size_t block_size_;
  os::Path path_;
};

// Stores the schema as the table format does: a length-prefixed manifest
// message holding its field list and metadata.
inline pv::runtime::Task<vexil_core::Result<uint64_t>> store_test_manifest(vexil_io::ObjectWriter& w,
                                                                           const vexil_core::datatypes::Schema& s) {
  auto list = vexil_file::datatypes::pb_fields_from_schema(s);
  // A schema that cannot be converted is reported before anything is written to the file.
  if (!list) co_return pv::Err(std::move(list).error());
  pb::vexil::table::Manifest m;
  m.fields = std::move(list.value().fields);
  m.metadata = std::move(list.value().metadata);
  // Awaiting here keeps the message `m` alive in this coroutine until the write has ended.
  co_return co_await vexil_io::traits::write_message(w, m);
}

}  // namespace vexil_file::testing
