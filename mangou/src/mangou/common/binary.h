// Little-endian reads at a byte offset. Callers check the bounds first; a read
// past the end is a programming error, not an input error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace mangou::common {

inline uint16_t read_u16(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint16_t>(b[off] | (b[off + 1] << 8));
}
inline uint32_t read_u32(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
         (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}
inline uint64_t read_u64(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint64_t>(read_u32(b, off)) | (static_cast<uint64_t>(read_u32(b, off + 4)) << 32);
}
inline int16_t read_i16(std::span<const uint8_t> b, size_t off) { return static_cast<int16_t>(read_u16(b, off)); }
inline int32_t read_i32(std::span<const uint8_t> b, size_t off) { return static_cast<int32_t>(read_u32(b, off)); }

// True when [off, off + len) lies inside a buffer of `size` bytes, without overflow.
inline bool fits(uint64_t size, uint64_t off, uint64_t len) { return off <= size && len <= size - off; }

}  // namespace mangou::common
