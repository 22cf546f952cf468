// Small operations of the dataset handle that the scanner, the write paths,
// takes and the index code call often.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vexil/dataset/dataset.h"
#include "vexil/dataset/fragment/fragment.h"
#include "vexil/dataset/rowids/rowids.h"
#include "vexil/dataset/scanner/scanner.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_table/format/table.h"

namespace vexil::dataset::utils {

struct VersionInfo {
  uint64_t version = 0;
  vexil_table::format::DateTimeUtc timestamp;
  std::map<std::string, std::string> metadata;
  friend bool operator==(const VersionInfo&, const VersionInfo&) = default;
};

// What the row-id loaders read of the handle.
rowids::DatasetContext rowids_context(const Dataset& ds);

// One fragment handle per fragment of the version, in manifest order, all
// sharing one copy of what the fragments need of the handle.
std::vector<fragment::FileFragment> list_file_fragments(const Dataset& ds);

// A scanner over every column of the version, with the scanner's defaults.
scanner::Scanner new_scanner(const Dataset& ds);

// A projection of no field, row id and address off, whose base reports the
// handle's schema (the handle itself, by reference count).
vexil_core::datatypes::Projection empty_projection(DatasetPtr dataset);

// Whether the version stores its data in the first file format. A storage
// version text that does not parse answers no: such a manifest is refused
// by the readers, not taken for first-format files.
bool is_legacy_storage(const Dataset& ds);

// Whether the version's files keep the values of a blob-encoded column
// apart, storing where each lies and how long it is (the 2.0 format): reads
// of such a column then give that, never the values. Files of the other
// formats keep the values inline, with nothing of the kind to give, and
// their readers refuse to give it: there the values are read as stored.
bool keeps_blob_values_apart(const Dataset& ds);

VersionInfo version_info(const Dataset& ds);

// "{base}/data" ("data" for an empty base).
pv::objectstore::Path data_directory(const Dataset& ds);

// The commit handler's newest version number; its error unchanged.
pv::runtime::Task<vexil_core::Result<uint64_t>> newest_version_number(DatasetPtr dataset);

rowids::FragmentRowIdStream load_fragment_row_id_sequences(const Dataset& ds,
                                                           std::vector<vexil_table::format::Fragment> fragments);

// The version's row-id index; none without stable row ids.
pv::runtime::Task<vexil_core::Result<std::optional<rowids::RowIdIndexPtr>>> get_row_id_index(DatasetPtr dataset);

}  // namespace vexil::dataset::utils

namespace vexil::dataset {

// The dataset's scan operation, also reached as `vexil::dataset::new_scanner`.
using utils::new_scanner;

}  // namespace vexil::dataset
