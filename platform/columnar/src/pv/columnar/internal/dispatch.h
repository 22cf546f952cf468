// Dispatch from a data type to its primitive traits (library-internal).
#pragma once

#include <type_traits>

#include "pv/columnar/native.h"

namespace pv::columnar::internal {

// Turns a type known only at run time into one known at compile time. A switch over the type id
// calls a generic callable with an empty Tag whose `type` names the traits, so the body of the
// callable is instantiated for each listed type. The return value says whether the callable ran;
// its own result is dropped, so it has to hand results out through what it captures. Types without
// a case are left to the caller.
template <class T>
struct Tag {
  using type = T;
};

// Calls f(Tag<Traits>{}) for a primitive type and returns true; false for
// any other type.
template <class F>
bool dispatch_primitive(const DataType& t, F&& f) {
  // The whole DataType is needed here, not just its id: times, timestamps, durations and intervals
  // have one id but separate traits for each unit.
  switch (t.id()) {
    case TypeId::Int8:
      f(Tag<Int8Type>{});
      return true;
    case TypeId::Int16:
      f(Tag<Int16Type>{});
      return true;
    case TypeId::Int32:
      f(Tag<Int32Type>{});
      return true;
    case TypeId::Int64:
      f(Tag<Int64Type>{});
      return true;
    case TypeId::UInt8:
      f(Tag<UInt8Type>{});
      return true;
    case TypeId::UInt16:
      f(Tag<UInt16Type>{});
      return true;
    case TypeId::UInt32:
      f(Tag<UInt32Type>{});
      return true;
    case TypeId::UInt64:
      f(Tag<UInt64Type>{});
      return true;
    case TypeId::Float16:
      f(Tag<Float16Type>{});
      return true;
    case TypeId::Float32:
      f(Tag<Float32Type>{});
      return true;
    case TypeId::Float64:
      f(Tag<Float64Type>{});
      return true;
    case TypeId::Date32:
      f(Tag<Date32Type>{});
      return true;
    case TypeId::Date64:
      f(Tag<Date64Type>{});
      return true;
    // Time32 comes in seconds or milliseconds only, so everything that is not Second takes the
    // millisecond traits. Time64 below splits the same way between microseconds and nanoseconds.
    case TypeId::Time32:
      if (t.time_unit() == TimeUnit::Second)
        f(Tag<Time32SecondType>{});
      else
        f(Tag<Time32MillisecondType>{});
      return true;
    case TypeId::Time64:
      if (t.time_unit() == TimeUnit::Microsecond)
        f(Tag<Time64MicrosecondType>{});
      else
        f(Tag<Time64NanosecondType>{});
      return true;
    case TypeId::Timestamp:
      switch (t.time_unit()) {
        case TimeUnit::Second:
          f(Tag<TimestampSecondType>{});
          break;
        case TimeUnit::Millisecond:
          f(Tag<TimestampMillisecondType>{});
          break;
        case TimeUnit::Microsecond:
          f(Tag<TimestampMicrosecondType>{});
          break;
        case TimeUnit::Nanosecond:
          f(Tag<TimestampNanosecondType>{});
          break;
      }
      return true;
    case TypeId::Duration:
      switch (t.time_unit()) {
        case TimeUnit::Second:
          f(Tag<DurationSecondType>{});
          break;
        case TimeUnit::Millisecond:
          f(Tag<DurationMillisecondType>{});
          break;
        case TimeUnit::Microsecond:
          f(Tag<DurationMicrosecondType>{});
          break;
        case TimeUnit::Nanosecond:
          f(Tag<DurationNanosecondType>{});
          break;
      }
      return true;
    // Interval traits differ by interval unit, not by time unit.
    case TypeId::Interval:
      switch (t.interval_unit()) {
        case IntervalUnit::YearMonth:
          f(Tag<IntervalYearMonthType>{});
          break;
        case IntervalUnit::DayTime:
          f(Tag<IntervalDayTimeType>{});
          break;
        case IntervalUnit::MonthDayNano:
          f(Tag<IntervalMonthDayNanoType>{});
          break;
      }
      return true;
    case TypeId::Decimal128:
      f(Tag<Decimal128Type>{});
      return true;
    case TypeId::Decimal256:
      f(Tag<Decimal256Type>{});
      return true;
    // Null, Boolean, strings, binaries, nested types and dictionaries end here. The callable has
    // not run, so a caller that ignores the false would silently do nothing for them.
    default:
      return false;
  }
}

// Integers, floats (Float16 excluded) and the temporal types stored as
// plain integers: the types with ordinary arithmetic on their native value.
template <class N>
inline constexpr bool is_arith_native_v = std::is_arithmetic_v<N> || std::is_same_v<N, i128>;

// Calls f(Tag<Traits>{}) for an integer key type.
template <class F>
bool dispatch_integer(TypeId id, F&& f) {
  // The id alone is enough, as integer types carry no unit or other parameter. Dates and times
  // give false even though dispatch_primitive accepts them, and the callable is compiled for the
  // eight integer types only.
  switch (id) {
    case TypeId::Int8:
      f(Tag<Int8Type>{});
      return true;
    case TypeId::Int16:
      f(Tag<Int16Type>{});
      return true;
    case TypeId::Int32:
      f(Tag<Int32Type>{});
      return true;
    case TypeId::Int64:
      f(Tag<Int64Type>{});
      return true;
    case TypeId::UInt8:
      f(Tag<UInt8Type>{});
      return true;
    case TypeId::UInt16:
      f(Tag<UInt16Type>{});
      return true;
    case TypeId::UInt32:
      f(Tag<UInt32Type>{});
      return true;
    case TypeId::UInt64:
      f(Tag<UInt64Type>{});
      return true;
    default:
      return false;
  }
}

}  // namespace pv::columnar::internal
