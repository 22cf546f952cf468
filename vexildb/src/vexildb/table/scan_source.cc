#include "vexildb/table/scan_source.h"

#include "vexil/dataset/scanner/dataset_source.h"

namespace vexildb {

Result<vexil::dataset::scanner::Scanner> new_scanner(const vexil::dataset::Dataset& dataset) {
  return vexil::dataset::scanner::scan(dataset);
}

}  // namespace vexildb
