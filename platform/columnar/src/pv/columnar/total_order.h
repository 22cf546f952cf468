// Floats as integers whose order is the floats' total order
// (-NaN < -inf < ... < -0 < +0 < ... < inf < NaN); any other number as it is.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace pv::columnar {

template <class N>
auto total_order_key(N v) {
  if constexpr (std::is_same_v<N, float>) {
    int32_t x;
    std::memcpy(&x, &v, 4);
    return x ^ int32_t(uint32_t(x >> 31) >> 1);
  } else if constexpr (std::is_same_v<N, double>) {
    int64_t x;
    std::memcpy(&x, &v, 8);
    return x ^ int64_t(uint64_t(x >> 63) >> 1);
  } else {
    return v;
  }
}

}  // namespace pv::columnar
