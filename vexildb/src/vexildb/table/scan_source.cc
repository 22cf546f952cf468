#include "vexildb/table/scan_source.h"

#include "vexildb/table/engine.h"

namespace vexildb {

Result<vexil::dataset::scanner::Scanner> new_scanner(const vexil::dataset::Dataset&) {
  return pv::Err(engine_missing("scanning a dataset"));
}

}  // namespace vexildb
