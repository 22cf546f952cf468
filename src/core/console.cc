/*
 * Adds the line break to a console line and passes it on as one string.
 */
#include "core/console.h"

#include <string>

namespace parlevox::core::console {

void out(std::string_view line) {
  std::string s(line);
  s.push_back('\n');
  config::console::out(s);
}

void err(std::string_view line) {
  std::string s(line);
  s.push_back('\n');
  config::console::err(s);
}

}  // namespace parlevox::core::console
