/*
 * Escapes a name byte by byte; as "%" is escaped too, different names give different segments: "."
 * becomes "%2E", while "%2E" becomes "%252E".
 */
#include "vexil/dataset/path_segment.h"

#include <fmt/format.h>

namespace vexil::dataset {

std::string path_segment(std::string_view name) {
  // Dots are escaped only when they are the whole name; "..a" or "a.b" passes unchanged.
  if (name == "." || name == "..") {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) out += "%2E";
    return out;
  }
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '/' || c == '%' || c == '\0') {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vexil::dataset
