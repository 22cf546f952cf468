// Arrays that a holder of many small arrays can keep as they are.
//
// A buffer is compact when its bytes are a whole allocation of this
// library's that a copy of them would not make smaller, or when it has
// neither bytes nor an allocation. Keeping a compact buffer holds no memory
// its bytes do not need; keeping a view into a larger allocation (a slice,
// or memory some other owner handed over) holds all of that allocation.
#pragma once

#include "pv/columnar/array.h"
#include "pv/columnar/array_data.h"
#include "pv/columnar/buffer.h"

namespace pv::columnar {

bool is_compact(const Buffer& buffer) noexcept;
// Every buffer and bitmap of the array, its children's included, is compact.
bool is_compact(const ArrayData& data);
// The array itself when it is compact, else its deep copy (deep_copy_array).
ArrayRef compact_array(ArrayRef array);

}  // namespace pv::columnar
