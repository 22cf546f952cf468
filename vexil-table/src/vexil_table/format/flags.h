// The feature flags of a manifest: which features a reader or a writer of
// the version must understand. They are recomputed from the manifest itself
// before every write.
#pragma once

#include <cstdint>

#include "vexil_core/error.h"
#include "vexil_table/format/table.h"

namespace vexil_table::feature_flags {

using format::kFlagDeletionFiles;
using format::kFlagStableRowIds;
using format::kFlagTableConfig;
using format::kFlagUnknown;
using format::kFlagUseV2Format;

// Clears both flag words and sets bit 1 (some fragment has a deletion file),
// bit 2 (stable row ids: requested, or some fragment carries row-id
// metadata; then every fragment must, else `InvalidInput` "All fragments must
// have row ids") and, in the writer word, bit 8 (config not empty).
vexil_core::Status recompute_feature_flags(format::Manifest& manifest, bool enable_stable_row_ids);

// Whether this version knows every flag of the word.
inline bool can_read_dataset(uint64_t reader_flags) { return reader_flags < kFlagUnknown; }
inline bool can_write_dataset(uint64_t writer_flags) { return writer_flags < kFlagUnknown; }
inline bool has_deletion_files(uint64_t reader_flags) { return (reader_flags & kFlagDeletionFiles) != 0; }
inline bool has_stable_row_ids(uint64_t reader_flags) { return (reader_flags & kFlagStableRowIds) != 0; }

}  // namespace vexil_table::feature_flags
