// Decoding of answer bodies: any bytes with any charset label must decode
// to valid UTF-8 without failing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pv/http/client.h"

namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : 9;
    if (n == 9 || c > 0xF4 || i + n >= s.size() + (n == 0)) return n == 0;
    for (size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first line is a Content-Type value, the rest the body.
  size_t nl = in.find('\n');
  std::string_view header = nl == std::string_view::npos ? std::string_view() : in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? in : in.substr(nl + 1);
  std::string charset = pv::http::charset_of(header);
  std::string text = pv::http::decode_text(body, charset);
  if (!valid_utf8(text)) __builtin_trap();
  return 0;
}
