// Small text helpers shared by the extractors and the web page reader.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace parlevox::file_extraction {

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c) noexcept;
// `s` without the Unicode white space at both ends (invalid UTF-8 bytes are
// never removed).
std::string_view trim_unicode_space(std::string_view s) noexcept;
// Full Unicode lower-casing of UTF-8 text.
std::string to_lower_unicode(std::string_view s);
// The text after the last dot of the path's final component (a leading dot
// does not start an extension; "name." has the empty one); nullopt when there
// is none or it is not valid UTF-8.
std::optional<std::string> path_extension(const std::filesystem::path& path);
// The ISO-8859-1 reading of bytes: each byte becomes the code point of the same value.
std::string latin1_to_utf8(std::string_view bytes);

}  // namespace parlevox::file_extraction
