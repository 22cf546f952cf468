#include "vexil_table/rowids/bitmap.h"

#include <bit>

namespace vexil_table::rowids::bitmap {

SegmentBitmap SegmentBitmap::all_ones(uint64_t n) {
  SegmentBitmap b;
  b.len = n;
  b.bytes.assign((n + 7) / 8, 0xFF);
  if (n % 8 != 0) b.bytes.back() = static_cast<uint8_t>((1u << (n % 8)) - 1);
  return b;
}

uint64_t SegmentBitmap::count_ones() const {
  uint64_t c = 0;
  for (uint8_t v : bytes) c += static_cast<uint64_t>(std::popcount(v));
  return c;
}

uint64_t SegmentBitmap::count_ones(uint64_t offset, uint64_t n) const {
  uint64_t c = 0;
  for (uint64_t i = offset; i < offset + n; ++i) c += get(i) ? 1 : 0;
  return c;
}

SegmentBitmap SegmentBitmap::slice(uint64_t offset, uint64_t n) const {
  SegmentBitmap b;
  b.len = n;
  b.bytes.assign((n + 7) / 8, 0);
  for (uint64_t i = 0; i < n; ++i) {
    if (get(offset + i)) b.set(i);
  }
  return b;
}

}  // namespace vexil_table::rowids::bitmap
