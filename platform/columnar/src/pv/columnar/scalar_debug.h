// The debug form of a scalar value, for the messages that embed one: the
// type's name around the value, texts quoted and bytes as a byte string:
// UInt64(7), Utf8("a"), Binary(b"\x01"), Int32(NULL), List([1, 2]); the
// untyped null is NULL.
#pragma once

#include "pv/base/debug.h"
#include "pv/columnar/scalar.h"

namespace pv::columnar {

void debug_fmt(pv::DebugWriter& w, const ScalarValue& value);

}  // namespace pv::columnar
