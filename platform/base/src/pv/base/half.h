// Half-width floating-point values: IEEE 754 binary16 (`f16`) and bfloat16
// (`bf16`), stored as their 16 bits. Narrowing rounds to nearest, ties to
// even; values beyond the range become infinities; NaN stays NaN (quiet,
// with its sign and the top bits of its payload). Widening to f32 is exact.
#pragma once

#include <bit>
#include <cstdint>

namespace pv {

namespace detail {

// Narrows an IEEE value with `ExpBits` exponent and `ManBits` mantissa bits
// (held in `U`) to binary16.
template <class U, int ExpBits, int ManBits>
constexpr uint16_t narrow_to_f16(U x) {
  constexpr int kBias = (1 << (ExpBits - 1)) - 1;
  constexpr U kExpMax = (U(1) << ExpBits) - 1;
  constexpr U kManMask = (U(1) << ManBits) - 1;
  constexpr int kDrop = ManBits - 10;  // mantissa bits that binary16 lacks
  const uint16_t sign = static_cast<uint16_t>((x >> (ExpBits + ManBits - 15)) & 0x8000);
  const U exp = (x >> ManBits) & kExpMax;
  const U man = x & kManMask;
  if (exp == kExpMax) {
    if (man == 0) return sign | 0x7C00;
    return static_cast<uint16_t>(sign | 0x7E00 | (man >> kDrop));
  }
  const int e = static_cast<int>(exp) - kBias + 15;
  if (e >= 0x1F) return sign | 0x7C00;
  if (e <= 0) {
    // binary16 subnormal (or zero): the unit is 2^-24.
    if (e < -10 || exp == 0) return sign;
    const U m = man | (U(1) << ManBits);
    const int shift = kDrop + 1 - e;
    U h = m >> shift;
    const U rem = m & ((U(1) << shift) - 1);
    const U halfway = U(1) << (shift - 1);
    if (rem > halfway || (rem == halfway && (h & 1))) ++h;
    return static_cast<uint16_t>(sign | h);
  }
  U h = (U(e) << 10) | (man >> kDrop);
  const U rem = man & ((U(1) << kDrop) - 1);
  const U halfway = U(1) << (kDrop - 1);
  // A carry out of the mantissa moves into the exponent, up to infinity.
  if (rem > halfway || (rem == halfway && (h & 1))) ++h;
  return static_cast<uint16_t>(sign | h);
}

constexpr float f16_bits_to_f32(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000) << 16;
  uint32_t exp = (h >> 10) & 0x1F;
  uint32_t man = h & 0x3FF;
  if (exp == 0x1F) return std::bit_cast<float>(sign | 0x7F800000u | (man << 13));
  if (exp == 0) {
    if (man == 0) return std::bit_cast<float>(sign);
    uint32_t e = 113;
    while (!(man & 0x400)) {
      man <<= 1;
      --e;
    }
    return std::bit_cast<float>(sign | (e << 23) | ((man & 0x3FF) << 13));
  }
  return std::bit_cast<float>(sign | ((exp + 112) << 23) | (man << 13));
}

}  // namespace detail

class f16 {
 public:
  constexpr f16() = default;
  constexpr explicit f16(float v) : bits_(detail::narrow_to_f16<uint32_t, 8, 23>(std::bit_cast<uint32_t>(v))) {}

  static constexpr f16 from_bits(uint16_t b) {
    f16 h;
    h.bits_ = b;
    return h;
  }
  static constexpr f16 from_f32(float v) { return f16(v); }
  // Rounded once, straight from the double (no double rounding through f32).
  static constexpr f16 from_f64(double v) {
    return from_bits(detail::narrow_to_f16<uint64_t, 11, 52>(std::bit_cast<uint64_t>(v)));
  }

  constexpr uint16_t to_bits() const { return bits_; }
  constexpr float to_f32() const { return detail::f16_bits_to_f32(bits_); }
  constexpr double to_f64() const { return to_f32(); }
  constexpr explicit operator float() const { return to_f32(); }
  constexpr bool is_nan() const { return (bits_ & 0x7C00) == 0x7C00 && (bits_ & 0x3FF) != 0; }

 private:
  uint16_t bits_ = 0;
};

class bf16 {
 public:
  constexpr bf16() = default;
  constexpr explicit bf16(float v) : bits_(narrow(std::bit_cast<uint32_t>(v))) {}

  static constexpr bf16 from_bits(uint16_t b) {
    bf16 h;
    h.bits_ = b;
    return h;
  }
  static constexpr bf16 from_f32(float v) { return bf16(v); }

  constexpr uint16_t to_bits() const { return bits_; }
  constexpr float to_f32() const { return std::bit_cast<float>(uint32_t(bits_) << 16); }
  constexpr double to_f64() const { return to_f32(); }
  constexpr explicit operator float() const { return to_f32(); }
  constexpr bool is_nan() const { return (bits_ & 0x7F80) == 0x7F80 && (bits_ & 0x7F) != 0; }

 private:
  static constexpr uint16_t narrow(uint32_t x) {
    if ((x & 0x7F800000u) == 0x7F800000u && (x & 0x7FFFFFu) != 0) {
      return static_cast<uint16_t>((x >> 16) | 0x0040);  // quiet NaN, sign and top payload kept
    }
    const uint32_t round = 0x7FFF + ((x >> 16) & 1);
    return static_cast<uint16_t>((x + round) >> 16);
  }
  uint16_t bits_ = 0;
};

static_assert(sizeof(f16) == 2 && sizeof(bf16) == 2);

}  // namespace pv
