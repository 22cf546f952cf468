// Buffers handed out before their bytes are written, for kernels that fill
// every byte themselves (so nothing is zeroed first).
#pragma once

#include <cstddef>
#include <cstdint>

#include "pv/columnar/buffer.h"

namespace pv::columnar {

// A new aligned allocation of `len` bytes left for the caller to write,
// with `capacity` (at least `len`) bytes of room; `*data` is its start
// (null when `capacity` is 0).
Buffer unwritten_buffer(size_t len, size_t capacity, uint8_t** data);

}  // namespace pv::columnar
