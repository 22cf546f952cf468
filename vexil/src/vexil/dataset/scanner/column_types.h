// Arrow forms of a version's schema that vector query planning reads on
// every query, worked out once and kept by the version's source.
#pragma once

#include <memory>
#include <string_view>

#include "pv/columnar/types.h"
#include "vexil/io/exec/source.h"

namespace vexil::dataset::scanner {

// The Arrow type of the column at `path` (a dotted path names a nested
// field); null when the schema has no such column.
std::shared_ptr<const pv::columnar::DataType> kept_column_type(const io::exec::DatasetSource& source,
                                                               std::string_view path);
// The whole schema as Arrow fields.
std::shared_ptr<const pv::columnar::Schema> kept_arrow_schema(const io::exec::DatasetSource& source);

}  // namespace vexil::dataset::scanner
