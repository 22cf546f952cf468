#include "file_extraction/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "pv/base/utf8.h"

namespace parlevox::file_extraction {

bool is_unicode_space(char32_t c) noexcept {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode_space(std::string_view s) noexcept {
  // From the front: decode characters while they are spaces.
  size_t start = 0;
  while (start < s.size()) {
    auto ch = pv::decode_utf8_char(s.substr(start));
    if (!ch || !is_unicode_space(ch->code_point)) break;
    start += ch->length;
  }
  // From the back: step back over whole characters.
  size_t end = s.size();
  while (end > start) {
    size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80 && end - begin < 4) --begin;
    auto ch = pv::decode_utf8_char(s.substr(begin, end - begin));
    if (!ch || ch->length != end - begin || !is_unicode_space(ch->code_point)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

std::string to_lower_unicode(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::optional<std::string> path_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  if (name == "..") return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!pv::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (unsigned char b : bytes) pv::append_utf8(out, b);
  return out;
}

}  // namespace parlevox::file_extraction
