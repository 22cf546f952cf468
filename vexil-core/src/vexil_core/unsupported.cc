/*
 * Tests only the array's type tag, never its values, and puts the found type into the message.
 */
#include "vexil_core/unsupported.h"

namespace vexil_core::unsupported {

std::optional<std::string> row_id_type_guard(const pv::columnar::Array& row_ids) {
  if (row_ids.type().id() == pv::columnar::TypeId::UInt64) return std::nullopt;
  return "Row ids had an unexpected type: " + row_ids.type().to_string();
}

}  // namespace vexil_core::unsupported
