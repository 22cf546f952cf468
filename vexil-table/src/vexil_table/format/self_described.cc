/*
 * Opens data files that carry their own schema in an embedded manifest, and supplies the pieces
 * for writing such files and recording them. Opening runs in a fixed order: file metadata gives
 * the manifest position, the manifest gives the schema, and the schema with its dictionaries
 * filled is handed to the file reader. A failure at any of these steps ends the open with that
 * error.
 */
#include "vexil_table/format/self_described.h"

#include <fmt/format.h>

#include "proto/table.pv.h"
#include "vexil_file/datatypes/dictionary.h"
#include "vexil_io/utils.h"
#include "vexil_table/format/pb.h"
#include "vexil_table/io/manifest.h"

namespace vexil_table::format::manifest {

pv::runtime::Task<vexil_core::Result<Manifest>> read_embedded_manifest(vexil_io::encodings::ReaderRef reader,
                                                                       uint64_t position) {
  auto message = co_await vexil_io::utils::read_message<::pb::vexil::table::Manifest>(*reader, position);
  if (!message) co_return pv::Err(std::move(message).error());
  auto manifest = manifest_from_pb(std::move(message).value());
  if (!manifest) co_return manifest;
  // Fills the dictionaries inside the manifest's schema in place, reading through the same reader.
  // It must finish before the schema is used to open the file.
  auto filled = co_await vexil_file::datatypes::fill_schema_dictionaries(manifest->schema, reader);
  if (!filled) co_return pv::Err(std::move(filled).error());
  co_return manifest;
}

pv::runtime::Task<vexil_core::Result<vexil_file::reader::FileReader>> open_self_describing_reader(
    vexil_io::encodings::ReaderRef reader, const vexil_core::cache::FileMetadataCache* cache) {
  using vexil_file::reader::FileReader;
  auto metadata = co_await FileReader::load_file_metadata(reader, cache);
  if (!metadata) co_return pv::Err(std::move(metadata).error());
  // The position is optional in the metadata, so it has to be tested before it is dereferenced
  // below; a file without one is reported by its path.
  if (!metadata.value()->manifest_position)
    co_return pv::Err(vexil_core::Error::internal(fmt::format(
        "Attempt to open file at {} as self-describing but it did not contain a manifest", reader->path().as_str())));
  auto manifest = co_await read_embedded_manifest(reader, *metadata.value()->manifest_position);
  if (!manifest) co_return pv::Err(std::move(manifest).error());
  Schema schema = std::move(manifest->schema);
  // Taken while the local schema is still whole, because the call below moves it away. A schema
  // that yields no highest id counts as 0.
  const int32_t max_field_id = vexil_core::datatypes::schema::schema_max_field_id(schema).value_or(0);
  co_return co_await FileReader::open_with_object_reader(reader->path().as_str(), reader, std::move(metadata).value(),
                                                         std::move(schema), 0, 0, max_field_id, cache);
}

}  // namespace vexil_table::format::manifest

namespace vexil_table::format {

pv::runtime::Task<vexil_core::Result<vexil_file::reader::FileReader>> open_self_described_file(
    const vexil_io::ObjectStore& store, const pv::objectstore::Path& path,
    const vexil_core::cache::FileMetadataCache* cache) {
  auto opened = co_await vexil_io::object_store::object_store_open(store, path);
  if (!opened) co_return pv::Err(std::move(opened).error());
  vexil_io::encodings::ReaderRef reader(std::move(opened).value());
  co_return co_await manifest::open_self_describing_reader(std::move(reader), cache);
}

// Hands the file writer a callback for storing the schema manifest, so the writer can call into
// the manifest code through a plain function value.
vexil_file::writer::StoreSchemaManifest first_format_schema_manifest() {
  return [](vexil_io::ObjectWriter& w, const Schema& s) { return io::manifest::store_schema_manifest(w, s); };
}

DataFile legacy_data_file(const vexil_file::writer::LegacyFinished& finished, const Schema& schema) {
  return fragment::data_file_new_legacy(finished.data_file.path, schema);
}

}  // namespace vexil_table::format
