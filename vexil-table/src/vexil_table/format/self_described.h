// First-format data files that carry their own schema: the manifest stored
// inside the file, and the reader opened from it.
#pragma once

#include <cstdint>

#include "pv/runtime/runtime.h"
#include "vexil_core/cache.h"
#include "vexil_core/error.h"
#include "vexil_file/reader.h"
#include "vexil_file/writer.h"
#include "vexil_io/object_store.h"
#include "vexil_table/format/table.h"

namespace vexil_table::format::manifest {

// The manifest stored at `position` of the file, its schema's dictionaries
// filled from the same file.
pv::runtime::Task<vexil_core::Result<Manifest>> read_embedded_manifest(vexil_io::encodings::ReaderRef reader,
                                                                       uint64_t position);

// A reader of the file with the schema of its stored manifest, every field
// id from 0 to the largest one, fragment id 0.
pv::runtime::Task<vexil_core::Result<vexil_file::reader::FileReader>> open_self_describing_reader(
    vexil_io::encodings::ReaderRef reader, const vexil_core::cache::FileMetadataCache* cache);

}  // namespace vexil_table::format::manifest

namespace vexil_table::format {

// Opens the object at `path` and its self-describing reader.
pv::runtime::Task<vexil_core::Result<vexil_file::reader::FileReader>> open_self_described_file(
    const vexil_io::ObjectStore& store, const pv::objectstore::Path& path,
    const vexil_core::cache::FileMetadataCache* cache);

// What a first-format writer stores as its schema manifest.
vexil_file::writer::StoreSchemaManifest first_format_schema_manifest();

// The data-file record of a finished first-format file of a dataset write.
DataFile legacy_data_file(const vexil_file::writer::LegacyFinished& finished, const Schema& schema);

}  // namespace vexil_table::format
