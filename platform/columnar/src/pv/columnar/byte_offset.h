#pragma once

#include <cstddef>

namespace pv::columnar {

// The offset `bytes` into a byte array's values; throws std::length_error
// when O cannot hold it. Byte arrays built from values (`from`,
// `from_values`) compute their offsets with it, so values of more than
// 2^31 - 1 bytes fail there instead of wrapping into other values.
template <class O>
O byte_offset(size_t bytes);

}  // namespace pv::columnar
