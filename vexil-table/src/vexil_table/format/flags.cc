/*
 * Derives both feature flag words from scratch out of the fragment list and the config: one pass
 * gathers what the fragments use, and the bits are set from that.
 */
#include "vexil_table/format/flags.h"

namespace vexil_table::feature_flags {

vexil_core::Status recompute_feature_flags(format::Manifest& manifest, bool enable_stable_row_ids) {
  manifest.reader_feature_flags = 0;
  manifest.writer_feature_flags = 0;
  const auto& fragments = *manifest.fragments;
  bool any_deletions = false;
  bool any_row_ids = false;
  for (const auto& f : fragments) {
    any_deletions = any_deletions || f.deletion_file.has_value();
    any_row_ids = any_row_ids || f.row_id_meta.has_value();
  }
  if (any_deletions) {
    manifest.reader_feature_flags |= kFlagDeletionFiles;
    manifest.writer_feature_flags |= kFlagDeletionFiles;
  }
  if (any_row_ids || enable_stable_row_ids) {
    // With no fragments this loop passes, so a request for stable row ids on an empty table still
    // sets the bit.
    for (const auto& f : fragments) {
      if (!f.row_id_meta) return pv::Err(vexil_core::error::invalid_input_from_str("All fragments must have row ids"));
    }
    manifest.reader_feature_flags |= kFlagStableRowIds;
    manifest.writer_feature_flags |= kFlagStableRowIds;
  }
  if (!manifest.config.empty()) manifest.writer_feature_flags |= kFlagTableConfig;
  return {};
}

}  // namespace vexil_table::feature_flags
