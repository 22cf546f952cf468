// Internal: a scanner over the version a dataset handle holds.
#pragma once

#include <memory>

#include "vexil/dataset/dataset.h"
#include "vexil/dataset/scanner/scanner.h"
#include "vexildb/error.h"

namespace vexildb {

// On the heap: a scanner is large, and a task frame that holds one misses
// the runtime's frame recycler.
std::unique_ptr<vexil::dataset::scanner::Scanner> new_scanner(const vexil::dataset::Dataset& dataset);

}  // namespace vexildb
