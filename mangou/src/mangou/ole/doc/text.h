// The document text of a Word binary file, from the piece table of its CLX.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mangou/ole/doc/fib.h"

namespace mangou::ole::doc {

struct Piece {
  uint64_t file_offset = 0;
  uint32_t cp_start = 0;
  uint32_t cp_end = 0;
  bool compressed = false;  // one byte per character
};

// The text, or an error when the FIB has no CLX pointer or the CLX lies outside
// the table stream. A CLX without a usable piece table gives the fallback text.
pv::Result<std::string, DocError> read_document_text(const Fib& fib, std::span<const uint8_t> word_document,
                                                     std::span<const uint8_t> table);
inline pv::Result<std::string, DocError> extract_text(const Fib& fib, std::span<const uint8_t> word_document,
                                                      std::span<const uint8_t> table) {
  return read_document_text(fib, word_document, table);
}
std::string decode_pieces(std::span<const Piece> pieces, std::span<const uint8_t> word_document);
// 8-bit text from byte 512 up to the first zero byte.
std::string fallback_text(std::span<const uint8_t> word_document);

}  // namespace mangou::ole::doc
