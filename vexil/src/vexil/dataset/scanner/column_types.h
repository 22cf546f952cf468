// Arrow forms of a version's schema that vector query planning reads on
// every query, worked out once and kept by the version's source.
#pragma once

#include "vexil/io/exec/source.h"

namespace vexil::dataset::scanner {

// Kept by the version's source, where the plan nodes over it read them too.
using io::exec::kept_arrow_schema;
using io::exec::kept_column_type;

}  // namespace vexil::dataset::scanner
