// Little-endian reads from the front of a fuzzer's input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vexil_encoding::fuzz {

// A failed read returns false and leaves both pos and the output untouched.
struct Reader {
  std::span<const uint8_t> in;
  size_t pos = 0;
  bool take(size_t n, std::span<const uint8_t>& out) {
    // pos never passes in.size(), so this subtraction cannot wrap, while pos + n could for a huge
    // n.
    if (in.size() - pos < n) return false;
    out = in.subspan(pos, n);
    pos += n;
    return true;
  }
  bool u8(uint8_t& v) {
    std::span<const uint8_t> b;
    if (!take(1, b)) return false;
    v = b[0];
    return true;
  }
  bool u16(uint16_t& v) {
    std::span<const uint8_t> b;
    if (!take(2, b)) return false;
    // Bytes 0x34, 0x12 give 0x1234.
    v = uint16_t(b[0] | (b[1] << 8));
    return true;
  }
};

}  // namespace vexil_encoding::fuzz
