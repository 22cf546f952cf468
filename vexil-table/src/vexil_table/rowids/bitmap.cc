#include "vexil_table/rowids/bitmap.h"

#include <algorithm>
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
  if (n == 0) return 0;
  // Only the two edge bytes are masked; the bytes between them are counted
  // whole. Bytes past the list read as clear, like get().
  const uint64_t end = offset + n - 1;
  const uint64_t first = offset >> 3, last = end >> 3;
  auto byte_at = [&](uint64_t k) -> unsigned { return k < bytes.size() ? bytes[k] : 0u; };
  const unsigned low = 0xFFu << (offset & 7);
  const unsigned high = 0xFFu >> (7 - (end & 7));
  if (first == last) return static_cast<uint64_t>(std::popcount(byte_at(first) & low & high & 0xFFu));
  uint64_t c = static_cast<uint64_t>(std::popcount(byte_at(first) & low & 0xFFu)) +
               static_cast<uint64_t>(std::popcount(byte_at(last) & high));
  const uint64_t stop = std::min<uint64_t>(last, bytes.size());
  for (uint64_t k = first + 1; k < stop; ++k) c += static_cast<uint64_t>(std::popcount(bytes[k]));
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
