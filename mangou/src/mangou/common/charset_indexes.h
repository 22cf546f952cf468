// Index tables of the WHATWG Encoding Standard (generated into charset_indexes.cc).
// Single-byte tables give the code point of bytes 0x80-0xFF; the others are
// indexed by the standard's pointers. 0 marks a pointer without a code point.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mangou::common::charset_indexes {

extern const uint16_t kIbm866[128];
extern const uint16_t kIso8859_2[128];
extern const uint16_t kIso8859_3[128];
extern const uint16_t kIso8859_4[128];
extern const uint16_t kIso8859_5[128];
extern const uint16_t kIso8859_6[128];
extern const uint16_t kIso8859_7[128];
extern const uint16_t kIso8859_8[128];
extern const uint16_t kIso8859_13[128];
extern const uint16_t kIso8859_15[128];
extern const uint16_t kKoi8R[128];
extern const uint16_t kKoi8U[128];
extern const uint16_t kMacintosh[128];
extern const uint16_t kWindows874[128];
extern const uint16_t kWindows1250[128];
extern const uint16_t kWindows1251[128];
extern const uint16_t kWindows1252[128];
extern const uint16_t kWindows1253[128];
extern const uint16_t kWindows1254[128];
extern const uint16_t kWindows1255[128];
extern const uint16_t kWindows1256[128];
extern const uint16_t kWindows1257[128];
extern const uint16_t kWindows1258[128];

extern const uint16_t kJis0208[];
extern const size_t kJis0208Size;
extern const uint16_t kJis0212[];
extern const size_t kJis0212Size;
extern const uint16_t kEucKr[];
extern const size_t kEucKrSize;
extern const uint16_t kGb18030[];
extern const size_t kGb18030Size;
extern const uint32_t kBig5[];
extern const size_t kBig5Size;
// Pairs (pointer, code point) of the four-byte ranges, by increasing pointer.
extern const uint32_t kGb18030Ranges[][2];
extern const size_t kGb18030RangesSize;

}  // namespace mangou::common::charset_indexes
