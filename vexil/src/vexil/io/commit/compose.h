// The manifest of the next version, built from a transaction and the
// manifest it is applied to. Pure: reads and writes no files.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vexil/dataset/transaction.h"
#include "vexil_core/error.h"
#include "vexil_table/format/index.h"
#include "vexil_table/format/table.h"

namespace vexil::io::commit {

struct ManifestBuildOptions {
  std::optional<vexil_table::format::DataStorageFormat> requested_storage_format;
  std::optional<std::chrono::system_clock::time_point> commit_time;
  bool set_feature_flags = true;
  bool stable_row_ids = false;
  // true: the legacy format, false: 2.0.
  std::optional<bool> legacy_file_format;
};

using IndexList = std::vector<vexil_table::format::IndexMetadata>;

// A `Restore` is refused with an `Internal` error: restored versions are
// built from the restored manifest itself.
vexil_core::Result<std::pair<vexil_table::format::Manifest, IndexList>> compose_manifest(
    const dataset::Transaction& transaction, const vexil_table::format::Manifest* current, IndexList current_indices,
    std::string transaction_file, const ManifestBuildOptions& options, std::optional<uint64_t> new_blob_version);

// Gives each fragment the row-id range that follows `next_row_id`.
vexil_core::Status stamp_row_ids(uint64_t& next_row_id, std::vector<vexil_table::format::Fragment>& fragments);
void prune_stale_indices(IndexList& indices, const vexil_table::format::Schema& schema,
                         const std::vector<vexil_table::format::Fragment>& fragments);
vexil_core::Status remap_rewritten_indices(IndexList& indices, const std::vector<dataset::RewrittenIndex>& rewritten,
                                           const std::vector<dataset::RewriteGroup>& groups);
vexil_core::Result<vexil_core::utils::mask::Bitmap> rebase_fragment_bitmap(
    const vexil_core::utils::mask::Bitmap& bitmap, const std::vector<dataset::RewriteGroup>& groups);

// How a commit builds and publishes its manifest.
using ManifestWriteSettings = ManifestBuildOptions;

}  // namespace vexil::io::commit
