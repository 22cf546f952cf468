// The kernels in plain C++, for processors without the vector extensions.
#include <cmath>
#include <cstring>

#include "pv/base/half.h"
#include "vexil_linalg/internal/kernel_table.h"

namespace vexil_linalg::internal {
namespace {

// Plain arrays with the static operations of the vector types in the AVX files, one lane at a
// time. They stand before the include below because its code is compiled against them.
template <class T, int N>
struct Lanes {
  T v[N];
  static Lanes zero() {
    Lanes r;
    for (int i = 0; i < N; ++i) r.v[i] = T(0);
    return r;
  }
  static Lanes load(const T* p) {
    Lanes r;
    std::memcpy(r.v, p, sizeof r.v);
    return r;
  }
  static void store(T* p, const Lanes& a) { std::memcpy(p, a.v, sizeof a.v); }
  static Lanes add(const Lanes& a, const Lanes& b) {
    Lanes r;
    for (int i = 0; i < N; ++i) r.v[i] = a.v[i] + b.v[i];
    return r;
  }
  static Lanes sub(const Lanes& a, const Lanes& b) {
    Lanes r;
    for (int i = 0; i < N; ++i) r.v[i] = a.v[i] - b.v[i];
    return r;
  }
  static Lanes mul(const Lanes& a, const Lanes& b) {
    Lanes r;
    for (int i = 0; i < N; ++i) r.v[i] = a.v[i] * b.v[i];
    return r;
  }
  static Lanes fma(const Lanes& a, const Lanes& b, const Lanes& c) {
    Lanes r;
    // std::fma rounds once, as the hardware instruction does; a * b + c could round twice and
    // change the last bits.
    for (int i = 0; i < N; ++i) r.v[i] = std::fma(a.v[i], b.v[i], c.v[i]);
    return r;
  }
};

inline float widen_h(uint16_t h) { return pv::f16::from_bits(h).to_f32(); }

struct V8f : Lanes<float, 8> {
  V8f() = default;
  // The inherited operations return the base type, and this conversion turns their results back
  // into V8f. Declaring it removes the implicit default constructor, hence the line above.
  V8f(const Lanes<float, 8>& l) : Lanes<float, 8>(l) {}
  static V8f load_h(const uint16_t* p) {
    V8f r;
    for (int i = 0; i < 8; ++i) r.v[i] = widen_h(p[i]);
    return r;
  }
  static V8f set1(float x) {
    V8f r;
    for (int i = 0; i < 8; ++i) r.v[i] = x;
    return r;
  }
};

// r[i] lane j <-> r[j] lane i.
inline void transpose8(V8f (&r)[8]) {
  for (int i = 0; i < 8; ++i) {
    // Starting at i + 1 swaps each pair once; starting at 0 would swap it back.
    for (int j = i + 1; j < 8; ++j) {
      const float a = r[i].v[j];
      r[i].v[j] = r[j].v[i];
      r[j].v[i] = a;
    }
  }
}

struct V16f : Lanes<float, 16> {
  V16f() = default;
  V16f(const Lanes<float, 16>& l) : Lanes<float, 16>(l) {}
  static V16f load_h(const uint16_t* p) {
    V16f r;
    for (int i = 0; i < 16; ++i) r.v[i] = widen_h(p[i]);
    return r;
  }
  static V8f lo_plus_hi(const V16f& a) {
    V8f r;
    // Lanes 0 to 15 holding their own numbers give 8, 10, up to 22. The pairing fixes the order of
    // additions, so it must match the AVX versions.
    for (int i = 0; i < 8; ++i) r.v[i] = a.v[i] + a.v[i + 8];
    return r;
  }
  static V8f low_half(const V16f& a) {
    V8f r;
    for (int i = 0; i < 8; ++i) r.v[i] = a.v[i];
    return r;
  }
  static V8f high_half(const V16f& a) {
    V8f r;
    for (int i = 0; i < 8; ++i) r.v[i] = a.v[i + 8];
    return r;
  }
};

using V8d = Lanes<double, 8>;

uint32_t hamming_blocks(const uint8_t* x, const uint8_t* y, size_t blocks) {
  uint32_t total = 0;
  // A block is 64 bytes, read as eight words: 2 blocks make 16 words. memcpy allows unaligned
  // input.
  for (size_t b = 0; b < blocks * 8; ++b) {
    uint64_t a, c;
    std::memcpy(&a, x + b * 8, 8);
    std::memcpy(&c, y + b * 8, 8);
    total += static_cast<uint32_t>(__builtin_popcountll(a ^ c));
  }
  return total;
}

#include "vexil_linalg/internal/kernels_body.inc"

}  // namespace

const KernelTable kPortableKernels = make_table("portable");

}  // namespace vexil_linalg::internal
