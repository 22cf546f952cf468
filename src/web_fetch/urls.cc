#include "web_fetch/urls.h"

#include <re2/re2.h>

namespace parlevox::web_fetch {
namespace {
// White space as Unicode defines it (RE2's \s is ASCII only).
constexpr const char* kUrlPattern =
    "@(https?://[^\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}]+)";
}  // namespace

std::vector<std::string> extract_urls(std::string_view text) {
  static const RE2 re(kUrlPattern);
  std::vector<std::string> out;
  re2::StringPiece input(text.data(), text.size());
  std::string url;
  while (RE2::FindAndConsume(&input, re, &url)) out.push_back(url);
  return out;
}

}  // namespace parlevox::web_fetch
