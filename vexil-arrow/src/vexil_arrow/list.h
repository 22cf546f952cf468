// Helpers over list arrays of both offset widths.
#pragma once

#include <memory>

#include "pv/columnar/array.h"

namespace vexil_arrow {

namespace col = pv::columnar;

// A list array over `values` whose slot boundaries are the values of
// `offsets` (its validity is not used; every slot is valid). Fails when the
// offsets do not fit the values.
col::Result<std::shared_ptr<col::ListArray>> list_array_try_new(const col::Array& values,
                                                                const col::Int32Array& offsets);
col::Result<std::shared_ptr<col::LargeListArray>> large_list_array_try_new(const col::Array& values,
                                                                           const col::Int64Array& offsets);

namespace list {

// The same slots with every null slot emptied and unreferenced values
// removed; offsets start at 0. Arrays without a validity bitmap (or
// without slots) come back unchanged.
std::shared_ptr<col::ListArray> drop_null_slot_values(const std::shared_ptr<col::ListArray>& array);
std::shared_ptr<col::LargeListArray> drop_null_slot_values(const std::shared_ptr<col::LargeListArray>& array);

// The child values from the first to the last offset (shared, not copied).
col::ArrayRef referenced_values(const col::ListArray& array);
col::ArrayRef referenced_values(const col::LargeListArray& array);

}  // namespace list
}  // namespace vexil_arrow
