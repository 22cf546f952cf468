// Bit-packing of 1024-value chunks in the transposed lane layout.
//
// A chunk holds 1024 unsigned values of T bits (T = 8, 16, 32 or 64), each cut
// to its low W bits (1 <= W <= T), and packs into 1024 * W / T words of T
// bits: 128 * W bytes whatever T is. The chunk is split into 1024 / T lanes of
// T rows. Row r of lane l holds the value at index
//   128 * (r % 8) + 16 * ROW_GROUP_ORDER[r / 8] + l,
// and the rows of a lane, W low bits each, are concatenated low bit first into
// the lane's W words; word q of lane l is packed word q * LANES + l. A value
// may straddle two words of its lane; no bit of a packed chunk is spare.
// Packed chunks are stored in data files unchanged (every word little-endian),
// so this layout is a storage format, and a chunk must be unpacked with the T
// and W it was packed with. A chunk carries no header.
//
// One kernel per (T, W): every shift and mask is a constant, and each group of
// 128 / T adjacent lanes is handled by one 128-bit vector operation per row.
// The entry points (`pack_chunk<T>` / `unpack_chunk<T>`, also named `pack_u8`
// ... `unpack_u64`) take the width at run time, check it and the buffer
// lengths before touching anything, and run the kernel on the leading chunk of
// each buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "vexil_core/error.h"

namespace vexil_encoding::compression_algo::fastlanes {

inline constexpr size_t ELEMS_PER_CHUNK = 1024;

// 3-bit bit reversal of the row group: the order in which a stripe of 128
// consecutive values supplies its 16-value blocks to the row groups.
inline constexpr std::array<unsigned, 8> ROW_GROUP_ORDER = {0, 4, 2, 6, 1, 5, 3, 7};

template <class T>
inline constexpr unsigned BITS = 8 * sizeof(T);

template <class T>
inline constexpr unsigned LANES = ELEMS_PER_CHUNK / BITS<T>;

// Packed words of T bits in one chunk at width `width` (1 <= width <= T).
template <class T>
constexpr size_t packed_len(uint64_t width) {
  return static_cast<size_t>(ELEMS_PER_CHUNK * width / BITS<T>);
}

// Value index held by row `r` of lane `l`.
constexpr unsigned value_index(unsigned r, unsigned l) { return 128 * (r % 8) + 16 * ROW_GROUP_ORDER[r / 8] + l; }

namespace detail {

// A 128-bit vector of values of type T.
template <class T>
struct Vec128 {
  typedef T type __attribute__((vector_size(16)));
};
template <class T>
using Vec = typename Vec128<T>::type;

// Lanes handled by one vector.
template <class T>
inline constexpr unsigned VEC_LANES = 16 / sizeof(T);

template <class T>
[[gnu::always_inline]] inline Vec<T> load(const T* p) {
  Vec<T> v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
[[gnu::always_inline]] inline void store(T* p, Vec<T> v) {
  std::memcpy(p, &v, sizeof v);
}

template <class T, unsigned N>
inline constexpr T LOW_MASK = N >= BITS<T> ? T(~T(0)) : T((T(1) << N) - 1);

// One row of a group of lanes: `in` is the group's first value, `out` its
// first packed word. `acc` holds the bits of the word being filled.
template <class T, unsigned W, unsigned R>
[[gnu::always_inline]] inline void pack_row(const T* in, T* out, Vec<T>& acc) {
  constexpr unsigned B = BITS<T>;
  constexpr unsigned s = (R * W) % B;
  constexpr unsigned q = (R * W) / B;
  Vec<T> x = load(in + value_index(R, 0));
  // A row that ends at the top of its word loses its high bits in the shift.
  if constexpr (s + W != B) x &= LOW_MASK<T, W>;
  if constexpr (s == 0) {
    acc = x;
  } else {
    acc |= x << s;
  }
  if constexpr (s + W >= B) {
    store(out + q * LANES<T>, acc);
    if constexpr (s + W > B) acc = x >> (B - s);
  }
}

// One row of a group of lanes: `in` is the group's first packed word, `out`
// its first value. `cur` holds the packed word the row starts in.
template <class T, unsigned W, unsigned R>
[[gnu::always_inline]] inline void unpack_row(const T* in, T* out, Vec<T>& cur) {
  constexpr unsigned B = BITS<T>;
  constexpr unsigned s = (R * W) % B;
  constexpr unsigned q = (R * W) / B;
  // A row at bit 0 opens a new word: the previous row ended at a word's top.
  if constexpr (s == 0) cur = load(in + q * LANES<T>);
  Vec<T> x;
  if constexpr (s == 0) {
    x = cur;
  } else {
    x = cur >> s;
  }
  if constexpr (s + W > B) {
    constexpr unsigned low_bits = B - s;
    constexpr unsigned high_bits = W - low_bits;
    const Vec<T> next = load(in + (q + 1) * LANES<T>);
    x |= (next & LOW_MASK<T, high_bits>) << low_bits;
    cur = next;
  } else if constexpr (s + W < B) {
    x &= LOW_MASK<T, W>;
  }
  store(out + value_index(R, 0), x);
}

// Runs `step.operator()<R>(g, state)` for every group of 128 / T lanes, its
// first lane g, and every row R in order, `state` carried from row to row.
template <class T, class Step>
[[gnu::always_inline]] inline void for_each_row(Step&& step) {
  for (unsigned g = 0; g < LANES<T>; g += VEC_LANES<T>) {
    Vec<T> state{};
    [&]<unsigned... R>(std::integer_sequence<unsigned, R...>) { (step.template operator()<R>(g, state), ...); }
    (std::make_integer_sequence<unsigned, BITS<T>>{});
  }
}

}  // namespace detail

// Packs 1024 values into the 1024 * W / T words of one chunk. Bits of a value
// at and above W are ignored. Every output word is written once, whole.
template <class T, unsigned W>
requires(W >= 1 && W <= BITS<T>) void pack(std::span<const T, ELEMS_PER_CHUNK> input,
                                           std::span<T, ELEMS_PER_CHUNK * W / BITS<T>> output) {
  const T* in = input.data();
  T* out = output.data();
  detail::for_each_row<T>(
      [&]<unsigned R>(unsigned g, detail::Vec<T>& acc) { detail::pack_row<T, W, R>(in + g, out + g, acc); });
}

// Unpacks one chunk of 1024 * W / T words into 1024 values, each zero-extended
// from W bits. Every output value is written once.
template <class T, unsigned W>
requires(W >= 1 && W <= BITS<T>) void unpack(std::span<const T, ELEMS_PER_CHUNK * W / BITS<T>> input,
                                             std::span<T, ELEMS_PER_CHUNK> output) {
  const T* in = input.data();
  T* out = output.data();
  detail::for_each_row<T>(
      [&]<unsigned R>(unsigned g, detail::Vec<T>& cur) { detail::unpack_row<T, W, R>(in + g, out + g, cur); });
}

// The 64-bit kernels of width W (1 ... 64).
template <unsigned W>
void pack_kernel(std::span<const uint64_t, ELEMS_PER_CHUNK> input, std::span<uint64_t, 16 * W> output) {
  pack<uint64_t, W>(input, output);
}
template <unsigned W>
void unpack_kernel(std::span<const uint64_t, 16 * W> input, std::span<uint64_t, ELEMS_PER_CHUNK> output) {
  unpack<uint64_t, W>(input, output);
}

// Run-time width entry points, for T = uint8_t, uint16_t, uint32_t and
// uint64_t. Checks, in order: the width (1 ... T; the text "internal error:
// entered unreachable code: Unsupported width: <W>"), then the input length,
// then the output length (the text "range end index <need> out of range for
// slice of length <len>"); a refused call returns an Internal error and
// writes nothing. Pack reads the first 1024 input values and writes the
// first 1024 * W / T output words; unpack reads the first 1024 * W / T words
// and writes the first 1024 values. Lengths are element counts. Elements
// beyond those are neither read nor written.
template <class T>
vexil_core::Status pack_chunk(uint64_t width, std::span<const T> input, std::span<T> output);
// The refusal of a width outside 1 ... T by the entry points.
vexil_core::Error unsupported_width(uint64_t width);
template <class T>
vexil_core::Status unpack_chunk(uint64_t width, std::span<const T> input, std::span<T> output);

inline constexpr auto pack_u8 = &pack_chunk<uint8_t>;
inline constexpr auto pack_u16 = &pack_chunk<uint16_t>;
inline constexpr auto pack_u32 = &pack_chunk<uint32_t>;
inline constexpr auto pack_u64 = &pack_chunk<uint64_t>;
inline constexpr auto unpack_u8 = &unpack_chunk<uint8_t>;
inline constexpr auto unpack_u16 = &unpack_chunk<uint16_t>;
inline constexpr auto unpack_u32 = &unpack_chunk<uint32_t>;
inline constexpr auto unpack_u64 = &unpack_chunk<uint64_t>;

}  // namespace vexil_encoding::compression_algo::fastlanes
