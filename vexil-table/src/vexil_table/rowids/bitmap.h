// A bit list stored least significant bit first: bit i is bit (i mod 8) of
// byte (i div 8).
#pragma once

#include <cstdint>
#include <vector>

namespace vexil_table::rowids::bitmap {

struct BitmapSlice;

struct Bitmap {
  std::vector<uint8_t> data;
  uint64_t len = 0;

  // n bits, all set; the unused high bits of the last byte stay clear.
  static Bitmap new_full(uint64_t n);
  // n bits, all clear.
  static Bitmap new_empty(uint64_t n);
  // The bits of a view as a bitmap of their own.
  static Bitmap from_slice(const BitmapSlice& slice);
  // Bits past the byte list read as clear: they are never read.
  bool get(uint64_t i) const { return (i >> 3) < data.size() && ((data[i >> 3] >> (i & 7)) & 1); }
  // A bit past the byte list is a caller's mistake, caught before any write.
  void clear(uint64_t i) { data.at(i >> 3) &= static_cast<uint8_t>(~(1u << (i & 7))); }
  void set(uint64_t i) { data.at(i >> 3) |= static_cast<uint8_t>(1u << (i & 7)); }
  // Set bits of the whole byte list.
  uint64_t count_ones() const;

  friend bool operator==(const Bitmap&, const Bitmap&) = default;
};
// The bitmap of a segment's range, under the name its segments use.
using SegmentBitmap = Bitmap;

// Bits [start, start + len) of a bitmap, borrowed.
struct BitmapSlice {
  const Bitmap& bitmap;
  uint64_t start = 0;
  uint64_t len = 0;

  uint64_t count_ones() const;
};

}  // namespace vexil_table::rowids::bitmap
