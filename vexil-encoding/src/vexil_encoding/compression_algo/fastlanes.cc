/*
 * Turns a width known only at run time into a call of the kernel compiled for it. Both entry
 * points go through run, which checks the width and both lengths and then indexes a table of
 * function pointers by width - 1; the pointer wrappers around the kernels rely on those checks and
 * make none of their own.
 */
#include "vexil_encoding/compression_algo/fastlanes.h"

#include <fmt/format.h>

namespace vexil_encoding::compression_algo::fastlanes {

using vexil_core::Error;

Error unsupported_width(uint64_t width) {
  return Error::internal(fmt::format("internal error: entered unreachable code: Unsupported width: {}", width));
}

namespace {

// Plain pointers leave out the span extents, which differ with the width, so the kernels of every
// width share one type and fit in one array.
template <class T>
using Kernel = void (*)(const T*, T*);

template <class T, unsigned W>
void pack_at(const T* in, T* out) {
  // The pointers carry no length, so the caller must already have checked for 1024 values in and,
  // with 32-bit words at W = 5, 160 words out.
  pack<T, W>(std::span<const T, ELEMS_PER_CHUNK>(in, ELEMS_PER_CHUNK),
             std::span<T, ELEMS_PER_CHUNK * W / BITS<T>>(out, ELEMS_PER_CHUNK * W / BITS<T>));
}

template <class T, unsigned W>
void unpack_at(const T* in, T* out) {
  unpack<T, W>(std::span<const T, ELEMS_PER_CHUNK * W / BITS<T>>(in, ELEMS_PER_CHUNK * W / BITS<T>),
               std::span<T, ELEMS_PER_CHUNK>(out, ELEMS_PER_CHUNK));
}

// Kernels of widths 1 ... T, at index W - 1.
template <class T, unsigned... I>
constexpr std::array<Kernel<T>, sizeof...(I)> pack_kernels(std::integer_sequence<unsigned, I...>) {
  return {&pack_at<T, I + 1>...};
}
template <class T, unsigned... I>
constexpr std::array<Kernel<T>, sizeof...(I)> unpack_kernels(std::integer_sequence<unsigned, I...>) {
  return {&unpack_at<T, I + 1>...};
}

template <class T>
constexpr auto PACK = pack_kernels<T>(std::make_integer_sequence<unsigned, BITS<T>>{});
template <class T>
constexpr auto UNPACK = unpack_kernels<T>(std::make_integer_sequence<unsigned, BITS<T>>{});

Error slice_too_short(size_t end, size_t len) {
  return Error::internal(fmt::format("range end index {} out of range for slice of length {}", end, len));
}

enum class Direction { Pack, Unpack };

// The checks, in their order, then the kernel of the width.
template <Direction D, class T>
vexil_core::Status run(uint64_t width, std::span<const T> input, std::span<T> output) {
  // Width 0 wraps around and is refused with every width above T.
  if (width - 1 > BITS<T> - 1) return pv::Err(unsupported_width(width));
  // Computed only after the width check, so the product inside cannot wrap. For uint16_t at width
  // 3 it is 192: pack needs 1024 elements in and 192 out, unpack the reverse.
  const size_t packed = packed_len<T>(width);
  const size_t input_needed = D == Direction::Pack ? ELEMS_PER_CHUNK : packed;
  const size_t output_needed = D == Direction::Pack ? packed : ELEMS_PER_CHUNK;
  if (input.size() < input_needed) return pv::Err(slice_too_short(input_needed, input.size()));
  if (output.size() < output_needed) return pv::Err(slice_too_short(output_needed, output.size()));
  const auto& kernels = D == Direction::Pack ? PACK<T> : UNPACK<T>;
  kernels[width - 1](input.data(), output.data());
  return {};
}

}  // namespace

template <class T>
vexil_core::Status pack_chunk(uint64_t width, std::span<const T> input, std::span<T> output) {
  return run<Direction::Pack>(width, input, output);
}

template <class T>
vexil_core::Status unpack_chunk(uint64_t width, std::span<const T> input, std::span<T> output) {
  return run<Direction::Unpack>(width, input, output);
}

// The entry point templates are defined in this source file, so other sources can link only the
// element types instantiated here; another type needs its own line below.
#define FASTLANES_ENTRY_POINTS(T)                                                        \
  template vexil_core::Status pack_chunk<T>(uint64_t, std::span<const T>, std::span<T>); \
  template vexil_core::Status unpack_chunk<T>(uint64_t, std::span<const T>, std::span<T>);
FASTLANES_ENTRY_POINTS(uint8_t)
FASTLANES_ENTRY_POINTS(uint16_t)
FASTLANES_ENTRY_POINTS(uint32_t)
FASTLANES_ENTRY_POINTS(uint64_t)
#undef FASTLANES_ENTRY_POINTS

}  // namespace vexil_encoding::compression_algo::fastlanes
