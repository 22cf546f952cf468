/*
 * Cuts a property list into modifiers: a two-byte code, then an operand whose size follows from
 * the top three bits of the code. parse_grpprl walks the bytes once from the front and passes each
 * operand to the Sprm constructor, which copies it, so the results do not depend on the input
 * buffer afterwards.
 */
#include "mangou/ole/sprm.h"

#include <algorithm>

#include "mangou/common/binary.h"

namespace mangou::ole::sprm {

Sprm::Sprm(std::span<const uint8_t> operand, uint32_t offset, uint32_t total_length, uint16_t code)
    : operand_length_(static_cast<uint32_t>(operand.size())),
      offset_(offset),
      total_length_(total_length),
      code_(code) {
  // operand() repeats this size test to pick the buffer, so the two must agree.
  if (operand.size() <= kInline)
    std::copy(operand.begin(), operand.end(), inline_);
  else
    heap_.assign(operand.begin(), operand.end());
}

std::vector<Sprm> parse_grpprl(std::span<const uint8_t> b) {
  std::vector<Sprm> out;
  out.reserve(std::max<size_t>(8, b.size() / 4));
  size_t pos = 0;
  const size_t n = b.size();
  while (pos + 2 <= n) {
    const uint16_t code = common::read_u16(b, pos);
    const uint8_t spra = code >> 13;
    size_t operand_start = pos + 2;
    size_t operand_len = 0;
    switch (spra) {
      case 0:
      case 1:
        operand_len = 1;
        break;
      case 2:
      case 4:
      case 5:
        operand_len = 2;
        break;
      case 3:
        operand_len = 4;
        break;
      case 7:
        operand_len = 3;
        break;
      case 6:
        if (n - pos < 4) return out;
        if (code == 0xC615 || code == 0xD608) {
          if (n - pos < 5) return out;
          operand_len = common::read_u16(b, pos + 2);
        } else {
          // The length byte is not part of the operand: at position 10 with length 3, the operand
          // is bytes 13 to 15 and the next modifier starts at 16.
          operand_len = b[pos + 2];
          operand_start = pos + 3;
        }
        break;
    }
    const size_t end = operand_start + operand_len;
    if (end > n) return out;
    out.emplace_back(b.subspan(operand_start, operand_len), static_cast<uint32_t>(pos),
                     static_cast<uint32_t>(end - pos), code);
    pos = end;
  }
  return out;
}

}  // namespace mangou::ole::sprm
