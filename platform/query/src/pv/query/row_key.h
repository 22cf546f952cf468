// Row keys: the bytes that identify one row's values in some columns, so
// that rows with equal values (nulls equal nulls) get equal keys. Grouping
// and joins hash these keys.
#pragma once

#include <functional>
#include <string>

#include "pv/columnar/array.h"

namespace pv::query {

// Appends the key bytes of row `i` to a key.
using RowKeyEncoder = std::function<void(size_t i, std::string& key)>;

// Whether rows of this type can be keyed: nulls, booleans, byte arrays and
// fixed-width primitives.
bool groupable(const columnar::DataType& t);

// A validity byte, then the value: equal values give equal bytes (floats are
// made canonical first: -0 is 0, every NaN is one NaN), and the keys of
// several columns joined stay apart. The array must outlive the encoder.
RowKeyEncoder encode_column(const columnar::Array& a);

}  // namespace pv::query
