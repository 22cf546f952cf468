// Escaping text for HTML and XML.
#pragma once

#include <string>
#include <string_view>

namespace pv {

// Appends `s` with &, <, > and " written as entity references.
void append_markup_escaped(std::string& out, std::string_view s);
inline std::string markup_escaped(std::string_view s) {
  std::string out;
  append_markup_escaped(out, s);
  return out;
}

}  // namespace pv
