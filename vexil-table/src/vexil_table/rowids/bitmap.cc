/*
 * Creates, copies and counts bits in a list packed eight to a byte. The whole-bitmap count adds up
 * complete bytes and ignores len, so it relies on the padding bits that new_full and new_empty
 * leave clear; the slice count masks its edge bytes instead.
 */
#include "vexil_table/rowids/bitmap.h"

#include <algorithm>
#include <bit>

namespace vexil_table::rowids::bitmap {

Bitmap Bitmap::new_full(uint64_t n) {
  Bitmap b;
  b.len = n;
  b.data.assign((n + 7) / 8, 0xFF);
  // n = 10 gives two bytes, the last being (1 << 2) - 1 = 0x03.
  if (n % 8 != 0) b.data.back() = static_cast<uint8_t>((1u << (n % 8)) - 1);
  return b;
}

Bitmap Bitmap::new_empty(uint64_t n) {
  Bitmap b;
  b.len = n;
  b.data.assign((n + 7) / 8, 0);
  return b;
}

uint64_t Bitmap::count_ones() const {
  uint64_t c = 0;
  for (uint8_t v : data) c += static_cast<uint64_t>(std::popcount(v));
  return c;
}

uint64_t BitmapSlice::count_ones() const {
  const uint64_t offset = start, n = len;
  const std::vector<uint8_t>& bytes = bitmap.data;
  // With offset 0, an empty slice would make offset + n - 1 wrap.
  if (n == 0) return 0;
  // Only the two edge bytes are masked; the bytes between them are counted
  // whole. Bytes past the list read as clear, like get().
  const uint64_t end = offset + n - 1;
  const uint64_t first = offset >> 3, last = end >> 3;
  auto byte_at = [&](uint64_t k) -> unsigned { return k < bytes.size() ? bytes[k] : 0u; };
  // Start 3, len 10 ends at bit 12: low keeps bits 3 to 7 of byte 0 and high keeps bits 0 to 4 of
  // byte 1, 10 bits in total.
  const unsigned low = 0xFFu << (offset & 7);
  const unsigned high = 0xFFu >> (7 - (end & 7));
  if (first == last) return static_cast<uint64_t>(std::popcount(byte_at(first) & low & high & 0xFFu));
  uint64_t c = static_cast<uint64_t>(std::popcount(byte_at(first) & low & 0xFFu)) +
               static_cast<uint64_t>(std::popcount(byte_at(last) & high));
  const uint64_t stop = std::min<uint64_t>(last, bytes.size());
  for (uint64_t k = first + 1; k < stop; ++k) c += static_cast<uint64_t>(std::popcount(bytes[k]));
  return c;
}

Bitmap Bitmap::from_slice(const BitmapSlice& slice) {
  Bitmap b = new_empty(slice.len);
  for (uint64_t i = 0; i < slice.len; ++i) {
    if (slice.bitmap.get(slice.start + i)) b.set(i);
  }
  return b;
}

}  // namespace vexil_table::rowids::bitmap
