/*
 * Turns a JSON decoding failure into the engine's error, keeping the caller's location.
 */
#include "vexil_index/vector/records.h"

#include <fmt/format.h>

namespace vexil_index::vector {

vexil_core::Error record_error(const json::Error& e, vexil_core::Location loc) {
  return vexil_core::error_from_json_error(e, loc);
}

}  // namespace vexil_index::vector
