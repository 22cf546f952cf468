// Scalar conversions of the half-width float types (pv/base/half.h holds
// the rounding rules).
#include "pv/base/half.h"
#include "pv/columnar/compute.h"

namespace pv::columnar {

uint16_t f32_to_f16_bits(float v) { return pv::f16(v).to_bits(); }
float f16_bits_to_f32(uint16_t bits) { return pv::f16::from_bits(bits).to_f32(); }
uint16_t f32_to_bf16_bits(float v) { return pv::bf16(v).to_bits(); }
float bf16_bits_to_f32(uint16_t bits) { return pv::bf16::from_bits(bits).to_f32(); }

}  // namespace pv::columnar
