// A bit list stored least significant bit first: bit i is bit (i mod 8) of
// byte (i div 8).
#pragma once

#include <cstdint>
#include <vector>

namespace vexil_table::rowids::bitmap {

struct SegmentBitmap {
  std::vector<uint8_t> bytes;
  uint64_t len = 0;

  // n bits, all set; the unused high bits of the last byte stay clear.
  static SegmentBitmap all_ones(uint64_t n);
  // Bits past the byte list read as clear.
  bool get(uint64_t i) const { return (i >> 3) < bytes.size() && ((bytes[i >> 3] >> (i & 7)) & 1); }
  void clear(uint64_t i) { bytes[i >> 3] &= static_cast<uint8_t>(~(1u << (i & 7))); }
  void set(uint64_t i) { bytes[i >> 3] |= static_cast<uint8_t>(1u << (i & 7)); }
  // Set bits of the whole byte list.
  uint64_t count_ones() const;
  // Set bits in [offset, offset + n).
  uint64_t count_ones(uint64_t offset, uint64_t n) const;
  // The window [offset, offset + n) as a bitmap of n bits.
  SegmentBitmap slice(uint64_t offset, uint64_t n) const;

  friend bool operator==(const SegmentBitmap&, const SegmentBitmap&) = default;
};

}  // namespace vexil_table::rowids::bitmap
