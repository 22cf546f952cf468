// Reading ZIP archives that lie in memory: stored and Deflate entries, with
// their sizes and checksums verified.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "corvelant_zip/error.h"
#include "pv/base/bytes.h"
#include "pv/base/result.h"

namespace corvelant_zip {

struct EndOfCentralDirectory {
  uint64_t eocd_offset = 0;
  uint64_t zip64_offset = 0;
  uint64_t directory_size = 0;
  uint64_t directory_offset = 0;
  uint64_t entry_count = 0;
  uint64_t base_offset = 0;
  uint16_t comment_length = 0;
};

struct ZipEntry {
  uint64_t uncompressed_size = 0;
  uint64_t compressed_size = 0;
  uint64_t local_header_offset = 0;
  uint32_t crc32 = 0;
  bool has_data_descriptor = false;
  uint16_t method = 0;
};

// Bounds on what one archive may make us inflate. An entry beyond a bound
// fails with InvalidSize (expected = the bound, actual = the size asked for).
struct Limits {
  uint64_t max_entry_size = 256ull << 20;
  // Ratio of output to compressed size, applied above `ratio_floor` bytes.
  uint64_t max_ratio = 100;
  uint64_t ratio_floor = 1ull << 20;
  // Total output of all reads of one archive.
  uint64_t max_total = 1ull << 30;
};

namespace locator {
pv::Result<EndOfCentralDirectory, Error> find_end_of_central_directory(std::span<const uint8_t> data,
                                                                       uint64_t max_distance);
}

namespace path {
std::string normalize(std::string_view name);
}

class ZipArchive {
 public:
  static pv::Result<ZipArchive, Error> open(pv::Bytes data, Limits limits = {});

  pv::Result<pv::Bytes, Error> read(std::string_view name) const;
  pv::Result<std::string, Error> read_to_string(std::string_view name) const;

  bool contains(std::string_view name) const;
  const ZipEntry* entry(std::string_view name) const;
  const std::unordered_map<std::string, ZipEntry>& entries() const { return entries_; }
  const EndOfCentralDirectory& eocd() const { return eocd_; }
  const Limits& limits() const { return limits_; }

 private:
  pv::Result<pv::Bytes, Error> inflate(const ZipEntry& e, std::span<const uint8_t> data, uint32_t crc) const;

  pv::Bytes data_;
  EndOfCentralDirectory eocd_;
  std::unordered_map<std::string, ZipEntry> entries_;
  Limits limits_;
  // Bytes produced by all reads so far, for the per-archive bound.
  std::shared_ptr<std::atomic<uint64_t>> produced_ = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace corvelant_zip
