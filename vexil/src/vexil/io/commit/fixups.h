// Corrections every commit of an existing dataset applies to its candidate
// manifest, and two small helpers of the commit path.
#pragma once

#include <optional>

#include "pv/objectstore/path.h"
#include "vexil_core/error.h"
#include "vexil_table/format/index.h"
#include "vexil_table/format/table.h"

namespace vexil::io::commit {

// Within one fragment, data files that claim the same field id: the last
// such file keeps the column under a fresh id (also given to the schema's
// field), the earlier ones keep the old id; files left naming no schema field
// are dropped. A duplicated id that names no schema field is left as it is
// (there is no field to follow it).
void fix_duplicate_field_ids(vexil_table::format::Manifest& manifest);
inline void repair_duplicate_field_ids(vexil_table::format::Manifest& manifest) { fix_duplicate_field_ids(manifest); }

// The recorded storage version must match the data files; a legacy record
// under newer files is raised to their version.
vexil_core::Status check_storage_version(vexil_table::format::Manifest& manifest);
inline vexil_core::Status check_file_versions(vexil_table::format::Manifest& manifest) {
  return check_storage_version(manifest);
}

// The key under which the transaction committed as `version` is cached:
// base / "_transactions" / "<version>.txn". No object has this name.
pv::objectstore::Path transaction_file_path(const pv::objectstore::Path& base, uint64_t version);

// Whether an index's fragment bitmap is recomputed at commit.
bool index_bitmap_needs_refresh(const vexil_table::format::IndexMetadata& index,
                                const std::optional<vexil_table::format::WriterVersion>& writer_version);

}  // namespace vexil::io::commit
