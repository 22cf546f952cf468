/*
 * Builds the newest record's location on top of the virtual `latest_version`: its errors pass
 * through, a base without records gives an empty optional, and a recorded path with no manifest
 * file name is an error.
 */
#include "vexil_table/io/commit/external_manifest/store.h"

namespace vexil_table::io::commit::external_manifest {

Task<vexil_core::Result<std::optional<ManifestLocation>>> ExternalManifestStore::latest_location(
    std::string base_uri) const {
  auto latest = co_await latest_version(std::move(base_uri));
  if (!latest) co_return pv::Err(std::move(latest).error());
  if (!latest.value()) co_return std::optional<ManifestLocation>();
  auto loc = manifest_location_from_path_text(latest.value()->first, latest.value()->second);
  if (!loc) co_return pv::Err(std::move(loc).error());
  co_return std::optional<ManifestLocation>(std::move(loc).value());
}

}  // namespace vexil_table::io::commit::external_manifest
