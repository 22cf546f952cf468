// Type rules shared by the expression compiler and the SQL conversions.
#pragma once

#include "pv/columnar/types.h"

namespace pv::query {

// The narrowest type that holds both numeric types: a float beside a float
// or an integer, a decimal beside an integer, the wider of two integers of
// one signedness, and a signed type wider than the unsigned one otherwise.
columnar::DataType wider_numeric(const columnar::DataType& a, const columnar::DataType& b);

}  // namespace pv::query
