/*
 * Puts a cache of decompressed entries in front of a ZipArchive. read_shared looks a name up under
 * a shared lock, decompresses with no lock held, then stores the result under an exclusive lock;
 * read copies what read_shared returns. read_many goes straight to the archive and runs its reads
 * in parallel.
 */
#include "corvelant_zip/office.h"

#include <tbb/parallel_for.h>

#include <mutex>
#include <optional>

namespace corvelant_zip::office {

pv::Result<OfficeArchive, Error> OfficeArchive::open(pv::Bytes data, Limits limits) {
  auto a = PV_TRY(ZipArchive::open(std::move(data), limits));
  return OfficeArchive(std::move(a));
}

pv::Result<pv::Bytes, Error> OfficeArchive::read_shared(std::string_view name) const {
  if (name.starts_with("/")) name.remove_prefix(1);
  std::string key(name);
  {
    std::shared_lock r(lock_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  }
  // The archive's own read takes off one more leading slash, if any.
  auto bytes = PV_TRY(archive_.read(key));
  std::unique_lock w(lock_);
  // Two threads may decompress the same entry at once. try_emplace keeps the buffer stored first,
  // so the later one is dropped and both callers get the same buffer.
  auto [it, inserted] = cache_.try_emplace(std::move(key), std::move(bytes));
  return it->second;
}

pv::Result<pv::Bytes, Error> OfficeArchive::read(std::string_view name) const {
  auto shared = PV_TRY(read_shared(name));
  return pv::Bytes::copy_from(std::span<const uint8_t>(shared.data(), shared.size()));
}

std::unordered_map<std::string, pv::Bytes> OfficeArchive::read_many(const std::vector<std::string>& names) const {
  std::vector<std::optional<pv::Bytes>> results(names.size());
  tbb::parallel_for(size_t{0}, names.size(), [&](size_t i) {
    std::string_view n = names[i];
    if (n.starts_with("/")) n.remove_prefix(1);
    auto r = archive_.read(n);
    // Each iteration writes only its own slot, so no lock is needed; a failed read leaves its slot
    // empty.
    if (r) results[i] = std::move(r).value();
  });
  std::unordered_map<std::string, pv::Bytes> out;
  out.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    if (!results[i]) continue;
    std::string_view n = names[i];
    if (n.starts_with("/")) n.remove_prefix(1);
    out.insert_or_assign(std::string(n), std::move(*results[i]));
  }
  return out;
}

size_t OfficeArchive::cached_entries() const {
  std::shared_lock r(lock_);
  return cache_.size();
}

}  // namespace corvelant_zip::office
