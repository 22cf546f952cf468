/*
 * Copies text byte by byte in a single pass, replacing four special characters; single quotes pass
 * through, and text that is already escaped is escaped again.
 */
#include "pv/base/markup.h"

namespace pv {

void append_markup_escaped(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace pv
