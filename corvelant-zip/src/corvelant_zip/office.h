// A ZIP archive shared by the readers of one Office package: decompressed
// entries are cached as shared buffers, and a batch of entries can be read on
// all cores at once.
#pragma once

#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvelant_zip/archive.h"

namespace corvelant_zip::office {

class OfficeArchive {
 public:
  static pv::Result<OfficeArchive, Error> open(pv::Bytes data, Limits limits = {});

  // The entry's bytes, decompressed once and shared afterwards.
  pv::Result<pv::Bytes, Error> read_shared(std::string_view name) const;
  // A private copy of the entry's bytes.
  pv::Result<pv::Bytes, Error> read(std::string_view name) const;
  // The entries that could be read, by name without leading slash; the cache
  // is neither consulted nor filled.
  std::unordered_map<std::string, pv::Bytes> read_many(const std::vector<std::string>& names) const;

  const ZipArchive& archive() const { return archive_; }
  size_t cached_entries() const;

  OfficeArchive(OfficeArchive&& o) noexcept : archive_(std::move(o.archive_)), cache_(std::move(o.cache_)) {}

 private:
  explicit OfficeArchive(ZipArchive a) : archive_(std::move(a)) {}
  ZipArchive archive_;
  mutable std::shared_mutex lock_;
  mutable std::unordered_map<std::string, pv::Bytes> cache_;
};

}  // namespace corvelant_zip::office
