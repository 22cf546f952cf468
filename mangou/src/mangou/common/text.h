// Text helpers shared by the readers: UTF-8 building, UTF-16 decoding, the
// Word 8-bit character table, Unicode white-space trimming and hex digits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mangou::common {

// Appends the UTF-8 form of one Unicode scalar value (others become U+FFFD).
void append_utf8(std::string& out, char32_t cp);

// Decodes UTF-8, one scalar value at a time; malformed bytes yield U+FFFD and
// advance by one byte.
char32_t next_code_point(std::string_view s, size_t& pos);

// UTF-16 code units to UTF-8. Surrogate pairs become their character; an
// unpaired surrogate is dropped (`lone` = Drop) or becomes U+FFFD (`lone` = Replace).
enum class LoneSurrogate { Drop, Replace };
void append_utf16(std::string& out, std::span<const uint16_t> units, LoneSurrogate lone);
// Strict decoding: nothing when an unpaired surrogate is present.
std::optional<std::string> decode_utf16_strict(std::span<const uint16_t> units);
// Little-endian byte pairs to code units; an odd last byte is ignored.
std::vector<uint16_t> utf16le_units(std::span<const uint8_t> bytes);

// The Word 8-bit table: Windows-1252, with 0x93 and 0x94 both giving U+0022 and
// the undefined bytes 0x81, 0x8D, 0x8F, 0x90, 0x9D giving the C1 controls.
char32_t word_8bit_char(uint8_t b);
void append_word_8bit(std::string& out, std::span<const uint8_t> bytes);
// Plain Windows-1252 (0x93/0x94 are the curly quotes).
char32_t windows_1252_char(uint8_t b);

bool is_white_space(char32_t cp);
bool is_alphanumeric(char32_t cp);
// Removes Unicode White_Space at both ends / at the end.
std::string_view trim_white_space(std::string_view s);
std::string_view trim_end_white_space(std::string_view s);
bool is_valid_utf8(std::string_view s);
// Decodes UTF-8 replacing malformed sequences with U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes);

// An unsigned decimal number: an optional leading "+", then digits only, of
// any length as long as the value fits in 64 bits.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view s);

// Appends two hexadecimal digits per byte, high nibble first.
void hex_encode(std::span<const uint8_t> bytes, std::string& out, bool lower_case);

}  // namespace mangou::common
