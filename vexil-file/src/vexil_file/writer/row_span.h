// The rows of a nested array a batch holds: a slice of a struct or list
// array keeps its children whole, and the children's rows that the slice
// hides are no part of the batch.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pv/columnar/array_data.h"

namespace vexil_file::writer {

// Rows [begin, begin + length) of an array, in its own numbering.
struct Rows {
  int64_t begin = 0;
  int64_t length = 0;
};

// The nulls among `rows` of `data`.
size_t nulls_within(const pv::columnar::ArrayData& data, Rows rows);

// The rows of child `i` that `rows` of `data` reach (the child's whole
// rows for a type whose children are not laid out by row, or where the
// offsets point outside the child).
Rows child_rows(const pv::columnar::ArrayData& data, size_t i, Rows rows);

}  // namespace vexil_file::writer
