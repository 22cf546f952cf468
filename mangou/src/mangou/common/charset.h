// Decoding of 8-bit text by the character sets of the WHATWG Encoding Standard,
// malformed sequences replaced with U+FFFD.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mangou::common {

enum class Charset {
  Utf8,
  Utf16Le,
  Utf16Be,
  Ibm866,
  Iso8859_2,
  Iso8859_3,
  Iso8859_4,
  Iso8859_5,
  Iso8859_6,
  Iso8859_7,
  Iso8859_8,
  Iso8859_13,
  Iso8859_15,
  Koi8R,
  Koi8U,
  Macintosh,
  Windows874,
  Windows1250,  // windows-1250 to windows-1258 follow one another
  Windows1251,
  Windows1252,
  Windows1253,
  Windows1254,
  Windows1255,
  Windows1256,
  Windows1257,
  Windows1258,
  Gbk,
  Gb18030,
  Big5,
  EucJp,
  ShiftJis,
  EucKr,
};

// The character set's name as the Encoding Standard writes it ("EUC-KR", "Big5").
std::string_view charset_name(Charset charset);

// The bytes decoded to UTF-8.
std::string decode_charset(Charset charset, std::span<const uint8_t> bytes);

}  // namespace mangou::common
