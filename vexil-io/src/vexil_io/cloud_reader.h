// Reading objects of any store through its get and head requests, with
// two retry layers: the request, and the download of the response body.
#pragma once

#include "pv/base/debug.h"
#include "vexil_io/object_reader.h"

namespace vexil_io {

class CloudObjectReader : public ObjectReader {
 public:
  // Attempts per store request (one try and three retries).
  static constexpr int kRequestAttempts = 4;

  CloudObjectReader(os::StorePtr object_store, os::Path path, size_t block_size, std::optional<size_t> known_size,
                    size_t download_retry_count);

  std::string debug() const override;
  // The record in the compact or the multi-line form, as the writer asks.
  void debug_fmt(pv::DebugWriter& w) const;
  size_t total_size() const override { return sizeof(CloudObjectReader) + size_of_children(); }
  const os::Path& path() const override { return path_; }
  size_t block_size() const override { return block_size_; }
  size_t io_parallelism() const override { return 64; }
  Task<os::Result<size_t>> size() const override;
  Task<os::Result<pv::Bytes>> read_range(size_t start, size_t end) const override;
  Task<os::Result<pv::Bytes>> read_all() const override;

 private:
  Task<os::Result<pv::Bytes>> download(std::optional<os::ByteRange> range) const;

  os::StorePtr object_store_;
  os::Path path_;
  mutable pv::runtime::OnceCell<size_t> size_;
  size_t block_size_;
  size_t download_retry_count_;
};

}  // namespace vexil_io
