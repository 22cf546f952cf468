// Small text helpers on UTF-8 strings, with Unicode white space.
#pragma once

#include <cstdint>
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

}  // namespace parlevox::core::text
