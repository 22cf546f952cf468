// Casts between data types.
//
// Supported: numeric <-> numeric (integers, floats, decimals), float widths,
// numeric and boolean <-> strings, strings -> Date32, Date64 and Timestamp
// (ISO 8601), temporal unit changes (timestamps, durations, times, dates),
// string and binary offset widths (and Utf8 -> Binary), dictionary ->
// values, value -> dictionary, list <-> list and fixed-size list with an
// element-wise cast, struct -> struct with the same field count, Null ->
// anything. Every other pair is "Cast error: Casting from X to Y not
// supported", and `can_cast_types` answers false for it.
#pragma once

#include "pv/columnar/array.h"

namespace pv::columnar {

struct CastOptions {
  // Strict (true): a value that cannot be converted fails the cast with a
  // "Cast error: ...". Tolerant (false): such a value becomes null.
  bool safe = true;
};

bool can_cast_types(const DataType& from, const DataType& to);
Result<ArrayRef> cast(const Array& array, const DataType& to, const CastOptions& options = {});

// Days since the epoch of an ISO 8601 date ("2024-02-29"); nothing if malformed.
std::optional<int32_t> parse_date32(std::string_view s);
// ISO 8601 date-time ("2024-02-29T10:11:12.123456Z", "2024-02-29 10:11:12",
// "+01:00" offsets) in the given unit since the epoch (UTC).
std::optional<int64_t> parse_timestamp(std::string_view s, TimeUnit unit);

}  // namespace pv::columnar
