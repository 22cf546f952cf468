// An external version table beside the manifest files: (dataset base,
// version) -> manifest path, with atomic conditional puts. Two writers of
// one version are separated by that table, not by the object store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pv/base/debug.h"
#include "pv/runtime/runtime.h"
#include "vexil_core/error.h"
#include "vexil_table/io/commit/location.h"

namespace vexil_table::io::commit::external_manifest {

template <class T = void>
using Task = pv::runtime::Task<T>;

class ExternalManifestStore {
 public:
  virtual ~ExternalManifestStore() = default;

  // 0. The store's debug text.
  virtual void debug_fmt(pv::DebugWriter& w) const = 0;
  // 1. The recorded path; `NotFound` exactly when no record exists.
  virtual Task<vexil_core::Result<std::string>> get(std::string base_uri, uint64_t version) const = 0;
  // 2. The record with the greatest attached version (below 2^63), if any.
  virtual Task<vexil_core::Result<std::optional<std::pair<uint64_t, std::string>>>> latest_version(
      std::string base_uri) const = 0;
  // 3. The newest record as a location (no size).
  virtual Task<vexil_core::Result<std::optional<ManifestLocation>>> latest_location(std::string base_uri) const;
  // 4. Creates the record only when none exists, atomically.
  virtual Task<vexil_core::Status> put_if_absent(std::string base_uri, uint64_t version, std::string path) const = 0;
  // 5. Replaces the path of an existing record only, atomically.
  virtual Task<vexil_core::Status> put_if_present(std::string base_uri, uint64_t version, std::string path) const = 0;
  // 6. Removes every record of the base.
  virtual Task<vexil_core::Status> delete_(std::string base_uri) const = 0;

  // The same operations under the names the location helpers use.
  Task<vexil_core::Result<std::string>> get_version_path(std::string base_uri, uint64_t version) const {
    return get(std::move(base_uri), version);
  }
  Task<vexil_core::Result<std::optional<ManifestLocation>>> latest_manifest_location(std::string base_uri) const {
    return latest_location(std::move(base_uri));
  }
  Task<vexil_core::Status> delete_versions(std::string base_uri) const { return delete_(std::move(base_uri)); }
};

using ExternalManifestStorePtr = std::shared_ptr<const ExternalManifestStore>;

}  // namespace vexil_table::io::commit::external_manifest
