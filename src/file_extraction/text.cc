/*
 * Stateless helpers that wrap the shared UTF-8 routines and ICU for white space, lower-casing,
 * file extensions and Latin-1 conversion.
 */
#include "file_extraction/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "pv/base/utf8.h"

namespace parlevox::file_extraction {

bool is_unicode_space(char32_t c) noexcept { return pv::is_unicode_white_space(c); }

std::string_view trim_unicode_space(std::string_view s) noexcept { return pv::trim_unicode_white_space(s); }

std::string to_lower_unicode(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result the same on every machine; under a Turkish locale "I" would
  // lower to a dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::optional<std::string> path_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  // The last dot of ".." is at index 1, so the test above lets it through.
  if (name == "..") return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!pv::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  // Bytes from 0x80 up take two bytes in UTF-8.
  out.reserve(bytes.size() + bytes.size() / 4);
  for (unsigned char b : bytes) pv::append_utf8(out, b);
  return out;
}

}  // namespace parlevox::file_extraction
