/*
 * Turns the piece table of a Word binary document into text. read_document_text finds the CLX in
 * the table stream, steps over its sections until it meets the piece table, and hands the parsed
 * pieces to decode_pieces, which takes their bytes from the main stream in table order. CLX bounds
 * outside the table stream are errors. A CLX within bounds that gives no text ends in
 * fallback_text instead.
 */
#include "mangou/ole/doc/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "mangou/common/binary.h"
#include "mangou/common/text.h"

namespace mangou::ole::doc {

using common::read_u16;
using common::read_u32;

std::string fallback_text(std::span<const uint8_t> wd) {
  std::string out;
  if (wd.size() <= 512) return out;
  auto rest = wd.subspan(512);
  auto z = std::find(rest.begin(), rest.end(), uint8_t{0});
  common::append_word_8bit(out, rest.subspan(0, static_cast<size_t>(z - rest.begin())));
  return out;
}

std::string decode_pieces(std::span<const Piece> pieces, std::span<const uint8_t> wd) {
  std::string out;
  const uint64_t doc_len = wd.size();
  // The pieces of a document never share bytes, so together they cannot take
  // more bytes than the stream holds; a crafted table that names the same bytes
  // over and over would otherwise multiply the text without bound.
  uint64_t budget = doc_len;
  for (const Piece& p : pieces) {
    if (p.cp_end == p.cp_start) continue;
    const uint32_t count = p.cp_end - p.cp_start;
    const uint64_t byte_len = p.compressed ? uint64_t{count} : 2 * uint64_t{count};
    uint64_t end = p.file_offset + byte_len;
    if (p.file_offset >= doc_len) {
      fmt::print(stderr, "Warning: Piece file position {} beyond document length {}\n", p.file_offset, doc_len);
      continue;
    }
    if (end > doc_len) {
      fmt::print(stderr, "Warning: Piece extends beyond document: start={}, end={}, doc_len={}\n", p.file_offset, end,
                 doc_len);
      end = doc_len;
    }
    // With a 1000-byte stream, a first piece of 800 bytes leaves a budget of 200, so a second
    // piece at 100 that asks for 600 bytes ends at 300. Once the budget is 0, later pieces add
    // nothing.
    if (end - p.file_offset > budget) end = p.file_offset + budget;
    budget -= end - p.file_offset;
    auto bytes = wd.subspan(p.file_offset, end - p.file_offset);
    if (p.compressed) {
      common::append_word_8bit(out, bytes);
    } else {
      auto units = common::utf16le_units(bytes);
      common::append_utf16(out, units, common::LoneSurrogate::Drop);
    }
  }
  return out;
}

namespace {

// The pieces of a PlcPcd of `s` bytes.
std::vector<Piece> pieces_of(std::span<const uint8_t> plc) {
  std::vector<Piece> pieces;
  const size_t s = plc.size();
  // n pieces need n + 1 positions of 4 bytes and n descriptors of 8, so s = 12n + 4. For s = 28, n
  // is 2: positions at 0, 4 and 8, descriptors at 12 and 20, and their offset fields at 14 and 22.
  const size_t n = s < 16 ? 0 : (s - 4) / 12;
  pieces.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    const uint32_t fc = read_u32(plc, 4 * (n + 1) + 8 * k + 2);
    Piece p;
    p.compressed = (fc >> 30) & 1;
    // A compressed piece stores twice its byte offset, with bit 30 as the flag. 0x40000800 shifts
    // to 0x20000400, and the mask clears the shifted flag, leaving 0x400.
    p.file_offset = p.compressed ? ((fc >> 1) & 0x5FFFFFFF) : fc;
    p.cp_start = read_u32(plc, 4 * k);
    p.cp_end = read_u32(plc, 4 * (k + 1));
    pieces.push_back(p);
  }
  return pieces;
}

}  // namespace

pv::Result<std::string, DocError> read_document_text(const Fib& fib, std::span<const uint8_t> wd,
                                                     std::span<const uint8_t> table) {
  if (fib.size() <= 425) return pv::Err(DocError::corrupted("CLX pointer not found in FIB"));
  const uint64_t fc = fib.u32_at(kFcClx);
  const uint64_t lcb = fib.u32_at(kLcbClx);
  // Tested before the offset, because a zero length makes the offset irrelevant.
  if (lcb == 0) return fallback_text(wd);
  const uint64_t tlen = table.size();
  if (fc >= tlen)
    return pv::Err(DocError::corrupted(fmt::format("CLX offset {} is beyond table stream length {}", fc, tlen)));
  if (fc + lcb > tlen)
    return pv::Err(DocError::corrupted(
        fmt::format("CLX extends beyond table stream: offset={}, length={}, stream_len={}", fc, lcb, tlen)));
  auto clx = table.subspan(fc, lcb);
  uint64_t pos = 0;
  while (true) {
    // pos is below lcb here: lcb is not zero at the start, and the check at the loop's end covers
    // later rounds.
    const uint8_t type = clx[pos];
    if (type == 0x02) {
      if (pos + 5 > lcb) return fallback_text(wd);  // piece table size field truncated
      const uint64_t s = read_u32(clx, pos + 1);
      if (pos + 5 + s > lcb) return fallback_text(wd);  // piece table data truncated
      auto pieces = pieces_of(clx.subspan(pos + 5, s));
      std::string text = decode_pieces(pieces, wd);
      if (text.empty()) return fallback_text(wd);
      return text;
    }
    if (pos + 3 > lcb) return fallback_text(wd);  // section header truncated
    // Each skipped section moves pos by at least 3, so the loop ends. A section at 0 with length
    // 10 puts the next one at 13.
    pos += 3 + uint64_t{read_u16(clx, pos + 1)};
    if (pos >= lcb) return fallback_text(wd);  // no piece table
  }
}

}  // namespace mangou::ole::doc
