// Native value types and the primitive type traits.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "pv/base/half.h"
#include "pv/columnar/types.h"

namespace pv::columnar {

using i128 = __int128;

// Two's complement 256-bit integer, little-endian limbs (the storage of a
// Decimal256 value).
struct i256 {
  // limbs[0] is the least significant limb and the top bit of limbs[3] is the sign. Conversion,
  // comparison and printing all depend on this order.
  uint64_t limbs[4] = {0, 0, 0, 0};

  static i256 from_i128(i128 v);
  // The argument widens to i128 with its sign kept, so negative values extend correctly through
  // from_i128.
  static i256 from_i64(int64_t v) { return from_i128(v); }
  // The value when it fits in 128 bits.
  std::optional<i128> to_i128() const;
  bool is_negative() const noexcept { return (limbs[3] >> 63) != 0; }
  std::string to_string() const;  // decimal digits with sign

  // Needed next to operator<=> because C++ derives == only from a defaulted <=>, and this one is
  // written by hand.
  friend bool operator==(const i256& a, const i256& b) noexcept {
    return a.limbs[0] == b.limbs[0] && a.limbs[1] == b.limbs[1] && a.limbs[2] == b.limbs[2] && a.limbs[3] == b.limbs[3];
  }
  friend std::strong_ordering operator<=>(const i256& a, const i256& b) noexcept;
};

// The defaulted comparison goes field by field in declaration order and converts nothing: 1 day
// and 0 ms ranks above 0 days and 86400000 ms, and the two are not equal. Values are read straight
// out of array buffers as this struct, so reordering the fields would change both the sort order
// and the storage layout.
struct IntervalDayTime {
  int32_t days = 0;
  int32_t milliseconds = 0;
  friend bool operator==(const IntervalDayTime&, const IntervalDayTime&) = default;
  friend auto operator<=>(const IntervalDayTime&, const IntervalDayTime&) = default;
};

// Ordered by months, then days, then nanoseconds, without normalising: 1 month ranks above 40
// days. The two 32-bit fields come before the 64-bit one, which gives 16 bytes with no padding
// between them.
struct IntervalMonthDayNano {
  int32_t months = 0;
  int32_t days = 0;
  int64_t nanoseconds = 0;
  friend bool operator==(const IntervalMonthDayNano&, const IntervalMonthDayNano&) = default;
  friend auto operator<=>(const IntervalMonthDayNano&, const IntervalMonthDayNano&) = default;
};

// Gives plain digits with a leading '-' for negative values and "0" for zero. No decimal point is
// placed, so a scale must be applied by the caller.
std::string i128_to_string(i128 v);

// Traits of a primitive type: its native value and whether a data type
// belongs to it. Parameterised types (Timestamp, Decimal) take the exact
// parameters from the array's data type.
#define PV_COLUMNAR_PRIMITIVE(Name, NativeT, Default)  \
  struct Name {                                        \
    using Native = NativeT;                            \
    static DataType default_type() { return Default; } \
    static bool matches(const DataType& t);            \
  };

// Several tags share one native type, for example int32_t for Int32Type, Date32Type and
// Time32SecondType, so code must pick a tag through matches() and not by the native type. A tag
// added here also needs its PV_MATCH line in native.cc, or uses of matches() will not link.
// default_type() is just one type that the tag accepts: Decimal128Type gives decimal128(38, 10)
// but also matches other parameters.
PV_COLUMNAR_PRIMITIVE(Int8Type, int8_t, DataType::int8())
PV_COLUMNAR_PRIMITIVE(Int16Type, int16_t, DataType::int16())
PV_COLUMNAR_PRIMITIVE(Int32Type, int32_t, DataType::int32())
PV_COLUMNAR_PRIMITIVE(Int64Type, int64_t, DataType::int64())
PV_COLUMNAR_PRIMITIVE(UInt8Type, uint8_t, DataType::uint8())
PV_COLUMNAR_PRIMITIVE(UInt16Type, uint16_t, DataType::uint16())
PV_COLUMNAR_PRIMITIVE(UInt32Type, uint32_t, DataType::uint32())
PV_COLUMNAR_PRIMITIVE(UInt64Type, uint64_t, DataType::uint64())
PV_COLUMNAR_PRIMITIVE(Float16Type, pv::f16, DataType::float16())
PV_COLUMNAR_PRIMITIVE(Float32Type, float, DataType::float32())
PV_COLUMNAR_PRIMITIVE(Float64Type, double, DataType::float64())
PV_COLUMNAR_PRIMITIVE(Date32Type, int32_t, DataType::date32())
PV_COLUMNAR_PRIMITIVE(Date64Type, int64_t, DataType::date64())
PV_COLUMNAR_PRIMITIVE(Time32SecondType, int32_t, DataType::time32(TimeUnit::Second))
PV_COLUMNAR_PRIMITIVE(Time32MillisecondType, int32_t, DataType::time32(TimeUnit::Millisecond))
PV_COLUMNAR_PRIMITIVE(Time64MicrosecondType, int64_t, DataType::time64(TimeUnit::Microsecond))
PV_COLUMNAR_PRIMITIVE(Time64NanosecondType, int64_t, DataType::time64(TimeUnit::Nanosecond))
PV_COLUMNAR_PRIMITIVE(TimestampSecondType, int64_t, DataType::timestamp(TimeUnit::Second))
PV_COLUMNAR_PRIMITIVE(TimestampMillisecondType, int64_t, DataType::timestamp(TimeUnit::Millisecond))
PV_COLUMNAR_PRIMITIVE(TimestampMicrosecondType, int64_t, DataType::timestamp(TimeUnit::Microsecond))
PV_COLUMNAR_PRIMITIVE(TimestampNanosecondType, int64_t, DataType::timestamp(TimeUnit::Nanosecond))
PV_COLUMNAR_PRIMITIVE(DurationSecondType, int64_t, DataType::duration(TimeUnit::Second))
PV_COLUMNAR_PRIMITIVE(DurationMillisecondType, int64_t, DataType::duration(TimeUnit::Millisecond))
PV_COLUMNAR_PRIMITIVE(DurationMicrosecondType, int64_t, DataType::duration(TimeUnit::Microsecond))
PV_COLUMNAR_PRIMITIVE(DurationNanosecondType, int64_t, DataType::duration(TimeUnit::Nanosecond))
PV_COLUMNAR_PRIMITIVE(IntervalYearMonthType, int32_t, DataType::interval(IntervalUnit::YearMonth))
PV_COLUMNAR_PRIMITIVE(IntervalDayTimeType, IntervalDayTime, DataType::interval(IntervalUnit::DayTime))
PV_COLUMNAR_PRIMITIVE(IntervalMonthDayNanoType, IntervalMonthDayNano, DataType::interval(IntervalUnit::MonthDayNano))
PV_COLUMNAR_PRIMITIVE(Decimal128Type, i128, DataType::decimal128(38, 10))
PV_COLUMNAR_PRIMITIVE(Decimal256Type, i256, DataType::decimal256(76, 10))

#undef PV_COLUMNAR_PRIMITIVE

}  // namespace pv::columnar
