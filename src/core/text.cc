#include "core/text.h"

#include "pv/base/utf8.h"

namespace parlevox::core::text {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

char32_t next_code_point(std::string_view s, size_t& pos) {
  auto c = pv::decode_utf8_char(s.substr(pos));
  if (!c) {
    ++pos;
    return 0xfffd;
  }
  pos += c->length;
  return c->code_point;
}

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t p = begin;
    if (!is_unicode_space(next_code_point(s, p))) break;
    begin = p;
  }
  size_t end = begin;
  size_t pos = begin;
  while (pos < s.size()) {
    char32_t c = next_code_point(s, pos);
    if (!is_unicode_space(c)) end = pos;
  }
  return s.substr(begin, end - begin);
}

std::string prefix_chars(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); ++i) next_code_point(s, pos);
  return std::string(s.substr(0, pos));
}

}  // namespace parlevox::core::text
