// Type rules shared by the expression compiler and the SQL conversions.
#pragma once

#include <optional>

#include "pv/columnar/types.h"

namespace pv::query {

// The narrowest type that holds both numeric types: a float beside a float
// or an integer, a decimal beside an integer, the wider of two integers of
// one signedness, and a signed type wider than the unsigned one otherwise.
columnar::DataType wider_numeric(const columnar::DataType& a, const columnar::DataType& b);

// The type two values of types `a` and `b` meet at: the other type beside
// a null, the wider of two numbers, the wider text offsets of two texts;
// none for any other pair of different types.
std::optional<columnar::DataType> common_value_type(const columnar::DataType& a, const columnar::DataType& b);

}  // namespace pv::query
