// Character runs: the formatted disk pages named by the character bin table,
// mapped from file positions to character positions through the pieces.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mangou/ole/doc/char_properties.h"
#include "mangou/ole/doc/fib.h"

namespace mangou::ole::doc {

struct PieceSpan {
  uint32_t cp_start = 0;
  uint32_t cp_end = 0;
  uint32_t fc = 0;
  bool unicode = false;
};

struct CharRun {
  CharProperties properties;
  uint32_t cp_start = 0;
  uint32_t cp_end = 0;
};

struct ChpxRun {
  std::vector<uint8_t> grpprl;  // empty when the run has no modifiers
  uint32_t fc = 0;
};

inline constexpr size_t kFkpPageSize = 512;
// Bound given to the last run of a page, whose end the page reader does not return.
inline constexpr uint32_t kLastRunSpan = 1'000'000;

// The runs of one 512-byte page of character properties; nothing when the
// page is not one.
std::optional<std::vector<ChpxRun>> parse_chpx_page(std::span<const uint8_t> page);
// The page reader under the name the document's run builder calls it by.
inline std::optional<std::vector<ChpxRun>> parse_chpx_fkp(std::span<const uint8_t> page) {
  return parse_chpx_page(page);
}
std::optional<std::vector<PieceSpan>> parse_clx_pieces(std::span<const uint8_t> clx);
std::optional<std::vector<CharRun>> build_char_runs(std::span<const uint8_t> bin_table,
                                                    std::span<const uint8_t> word_document,
                                                    std::span<const PieceSpan> pieces);
std::optional<std::vector<CharRun>> read_char_runs(const Fib& fib, std::span<const uint8_t> table,
                                                   std::span<const uint8_t> word_document);
// The character position of a file position: that of the first piece (in the
// list's order) holding it, or the position itself when no piece holds it.
uint32_t fc_to_cp(uint32_t fc, std::span<const PieceSpan> pieces);
// The same for many positions at once, in their order, in O((n + pieces) log)
// rather than one pass over the pieces per position.
std::vector<uint32_t> fc_to_cp_all(std::span<const uint32_t> fcs, std::span<const PieceSpan> pieces);

}  // namespace mangou::ole::doc
