/*
 * Adapts the base library's UTF-8 functions for stepping through text, trimming it, cutting it and
 * naming a path's last part.
 */
#include "core/text.h"

#include "pv/base/utf8.h"

namespace parlevox::core::text {

bool is_unicode_space(char32_t c) { return pv::is_unicode_white_space(c); }

// pos must not exceed the size of s, or substr throws. Callers loop while pos is below the size.
char32_t next_code_point(std::string_view s, size_t& pos) {
  auto c = pv::decode_utf8_char(s.substr(pos));
  if (!c) {
    ++pos;
    return 0xfffd;
  }
  pos += c->length;
  return c->code_point;
}

std::string_view trim(std::string_view s) { return pv::trim_unicode_white_space(s); }

std::string prefix_chars(std::string_view s, size_t n) {
  size_t pos = 0;
  // Cuts between code points, never inside one: "été" with n = 2 keeps 3 bytes.
  for (size_t i = 0; i < n && pos < s.size(); ++i) next_code_point(s, pos);
  return std::string(s.substr(0, pos));
}

std::optional<std::string> last_path_component(const std::filesystem::path& p) {
  std::optional<std::string> last;
  for (const auto& part : p.relative_path()) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    last = s;
  }
  if (!last || *last == ".." || !pv::is_valid_utf8(*last)) return std::nullopt;
  return last;
}

}  // namespace parlevox::core::text
