#include "vexil_index/vector/records.h"

#include <fmt/format.h>

namespace vexil_index::vector {

vexil_core::Error record_error(const json::Error& e, vexil_core::Location loc) {
  return vexil_core::error_from_json_error(e, loc);
}

json::Error unknown_field(std::string_view found, const std::vector<std::string_view>& expected) {
  if (expected.empty()) return json::Error::custom(fmt::format("unknown field `{}`, there are no fields", found));
  std::string list;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (i > 0) list += expected.size() == 2 ? " or " : ", ";
    list += fmt::format("`{}`", expected[i]);
  }
  if (expected.size() > 2) list = "one of " + list;
  return json::Error::custom(fmt::format("unknown field `{}`, expected {}", found, list));
}

}  // namespace vexil_index::vector
