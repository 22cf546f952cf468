// Internal: a scanner over the version a dataset handle holds.
#pragma once

#include "vexil/dataset/dataset.h"
#include "vexil/dataset/scanner/scanner.h"
#include "vexildb/error.h"

namespace vexildb {

Result<vexil::dataset::scanner::Scanner> new_scanner(const vexil::dataset::Dataset& dataset);

}  // namespace vexildb
