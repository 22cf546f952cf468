// Where one version's manifest lies, and the filter that turns a listing of
// "_versions" into manifest entries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "pv/base/debug.h"
#include "pv/objectstore/path.h"
#include "pv/objectstore/store.h"
#include "pv/runtime/runtime.h"
#include "vexil_core/error.h"
#include "vexil_io/object_store.h"
#include "vexil_table/io/commit/naming.h"

namespace vexil_table::io::commit {

struct ManifestLocation {
  uint64_t version = 0;
  os::Path path;
  // The file's byte length, when the lookup learned it.
  std::optional<uint64_t> size;
  ManifestNamingScheme naming_scheme = ManifestNamingScheme::V2;

  friend bool operator==(const ManifestLocation&, const ManifestLocation&) = default;
  void debug_fmt(pv::DebugWriter& w) const;
};
using VersionLocation = ManifestLocation;

// The location of `version` recorded as path text by a version store: the
// text split at "/" with empty segments dropped, its scheme taken from the
// file name (`CorruptFile` when it is not a manifest name), no size.
vexil_core::Result<ManifestLocation> manifest_location_from_path_text(
    uint64_t version, std::string_view path_text, vexil_core::Location loc = vexil_core::Location::current());

// One listed manifest: its scheme and the listing entry whole.
struct ListedManifest {
  ManifestNamingScheme naming_scheme;
  os::ObjectMeta meta;
};

// The listing of a "_versions" directory with every non-manifest entry
// dropped and each manifest tagged with its scheme. Order is kept; errors of
// the listing pass through in their place and the filter goes on after them.
// Nothing is listed until the first pull.
class ManifestListingFilter {
 public:
  using ListingItem = std::optional<vexil_core::Result<os::ObjectMeta>>;
  // Pulls the next listing item (none at the end). It must not be a
  // coroutine lambda with captures: return the task of an object it holds.
  using Pull = std::function<pv::runtime::Task<ListingItem>()>;

  explicit ManifestListingFilter(Pull pull) : pull_(std::move(pull)) {}
  explicit ManifestListingFilter(vexil_io::object_store::ObjectMetaStream listing);
  // The next manifest or error; none when the listing has ended.
  pv::runtime::Task<std::optional<vexil_core::Result<ListedManifest>>> next();

 private:
  Pull pull_;
};

inline ManifestListingFilter manifest_listing_filter(vexil_io::object_store::ObjectMetaStream listing) {
  return ManifestListingFilter(std::move(listing));
}

}  // namespace vexil_table::io::commit
