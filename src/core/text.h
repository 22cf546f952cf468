// Small text helpers on UTF-8 strings, with Unicode white space.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace parlevox::core::text {

// True for the code points of the Unicode White_Space property.
bool is_unicode_space(char32_t c);
// Decodes the code point at `pos` (advancing it); invalid bytes decode as U+FFFD, one byte each.
char32_t next_code_point(std::string_view s, size_t& pos);
// The text with Unicode white space removed at both ends.
std::string_view trim(std::string_view s);
// The first `n` characters (code points) of a text.
std::string prefix_chars(std::string_view s, size_t n);

// The last named component of a path, valid UTF-8 text: "." parts and
// trailing separators name nothing ("docs/." and "docs/" end in "docs");
// a path ending in "..", a bare root and an empty path have none.
std::optional<std::string> last_path_component(const std::filesystem::path& p);

}  // namespace parlevox::core::text
