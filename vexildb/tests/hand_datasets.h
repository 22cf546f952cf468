// Dataset versions published by hand (a manifest and no data files), for
// the tests of version handling that read no rows.
#pragma once

#include <string>

#include "pv/columnar/types.h"
#include "pv/runtime/runtime.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_io/object_store.h"
#include "vexil_table/format/table.h"
#include "vexil_table/io/commit/rename.h"
#include "vexil_table/io/manifest.h"

namespace vexildb::testing {

// Publishes version `version` of the dataset in directory `dir` (absolute
// local path), with a schema of one Int64 column named `column`.
inline void publish_version(const std::string& dir, uint64_t version, const std::string& column = "id") {
  namespace col = pv::columnar;
  col::Schema as({col::Field::make(column, col::DataType::int64(), true)});
  auto schema = vexil_core::datatypes::schema::schema_from_arrow_schema(as).value();
  auto m = vexil_table::format::manifest_new(std::move(schema), vexil_table::format::make_fragments({}),
                                             vexil_table::format::data_storage_format_default(), std::nullopt);
  m.version = version;
  auto [store, base] = vexil_io::object_store::object_store_from_path(dir).value();
  auto shared = std::make_shared<const vexil_io::ObjectStore>(std::move(store));
  auto handler = std::make_shared<vexil_table::io::commit::RenameCommitHandler>();
  vexil_table::io::manifest::ManifestWriteConfig config;
  auto r = pv::runtime::block_on(vexil_table::io::manifest::write_manifest_file(
      shared, handler, base, m, std::nullopt, config, vexil_table::io::commit::ManifestNamingScheme::V2));
  if (!r) throw std::runtime_error("publish failed");
}

}  // namespace vexildb::testing
