#include "vexildb/table/scan_source.h"

#include "vexil/dataset/scanner/dataset_source.h"

namespace vexildb {

std::unique_ptr<vexil::dataset::scanner::Scanner> new_scanner(const vexil::dataset::Dataset& dataset) {
  // Built in place: the scanner is never moved.
  return std::unique_ptr<vexil::dataset::scanner::Scanner>(
      new vexil::dataset::scanner::Scanner(vexil::dataset::scanner::scan(dataset)));
}

}  // namespace vexildb
