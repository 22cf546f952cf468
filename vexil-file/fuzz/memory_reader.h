// An object reader over bytes in memory, for the harnesses of this folder.
#pragma once

#include <string>
#include <utility>

#include "pv/base/bytes.h"
#include "vexil_io/object_reader.h"

namespace fuzz_support {

class MemoryReader : public vexil_io::ObjectReader {
 public:
  // The block size is only reported through block_size(); reads are not rounded to it.
  MemoryReader(pv::Bytes bytes, size_t block_size) : bytes_(std::move(bytes)), block_size_(block_size) {}
  std::string debug() const override { return "MemoryReader"; }
  size_t total_size() const override { return sizeof(*this); }
  const pv::objectstore::Path& path() const override { return path_; }
  size_t block_size() const override { return block_size_; }
  size_t io_parallelism() const override { return 4; }
  vexil_io::Task<pv::objectstore::Result<size_t>> size() const override { co_return bytes_.size(); }
  vexil_io::Task<pv::objectstore::Result<pv::Bytes>> read_range(size_t start, size_t end) const override {
    // Testing start > end first keeps end - start from wrapping below. The range is half-open and
    // may be empty: of 10 bytes, 8..10 gives the last two, while 8..11 is an error.
    if (start > end || end > bytes_.size())
      co_return pv::Err(pv::objectstore::Error::generic("MemoryReader", pv::BoxError::msg("out of range")));
    co_return bytes_.slice(start, end - start);
  }
  vexil_io::Task<pv::objectstore::Result<pv::Bytes>> read_all() const override { co_return bytes_; }

 private:
  pv::Bytes bytes_;
  size_t block_size_;
  // Default-constructed and never changed; it is a member because path() returns a reference.
  pv::objectstore::Path path_;
};

}  // namespace fuzz_support
