/*
 * Converts wide integers between 128 and 256 bits and into decimal text, and defines the matches()
 * tests declared in native.h. Both text routines peel digits off an unsigned magnitude and reverse
 * them at the end. The matches() bodies come from three macros, which compare the type id alone,
 * the id and time unit, or the id and interval unit.
 */
#include "pv/columnar/native.h"

#include <algorithm>

namespace pv::columnar {

// Sign extension fills the two upper limbs, so -1 becomes four limbs of all ones and 5 becomes {5,
// 0, 0, 0}.
i256 i256::from_i128(i128 v) {
  i256 r;
  auto u = static_cast<unsigned __int128>(v);
  r.limbs[0] = uint64_t(u);
  r.limbs[1] = uint64_t(u >> 64);
  uint64_t ext = v < 0 ? ~uint64_t{0} : 0;
  r.limbs[2] = ext;
  r.limbs[3] = ext;
  return r;
}

// The value fits only if both upper limbs repeat bit 127. For 2^127 that bit is set but the upper
// limbs are 0, so the result is empty.
std::optional<i128> i256::to_i128() const {
  uint64_t ext = (limbs[1] >> 63) ? ~uint64_t{0} : 0;
  if (limbs[2] != ext || limbs[3] != ext) return std::nullopt;
  auto u = (static_cast<unsigned __int128>(limbs[1]) << 64) | limbs[0];
  return static_cast<i128>(u);
}

std::strong_ordering operator<=>(const i256& a, const i256& b) noexcept {
  bool an = a.is_negative(), bn = b.is_negative();
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  // With equal signs, two's complement limbs order correctly as unsigned numbers from the top
  // down: -2 and -1 differ only in limb 0, where ...FE < ...FF.
  for (int i = 3; i >= 0; --i)
    if (a.limbs[i] != b.limbs[i]) return a.limbs[i] <=> b.limbs[i];
  return std::strong_ordering::equal;
}

std::string i256::to_string() const {
  // Magnitude by repeated division of the four limbs by 10.
  bool neg = is_negative();
  uint64_t m[4];
  std::copy(limbs, limbs + 4, m);
  if (neg) {
    // two's complement negate
    uint64_t carry = 1;
    // The minimum, -2^255, negates to the same bits, which read as unsigned are the right
    // magnitude.
    for (auto& l : m) {
      l = ~l;
      unsigned __int128 s = static_cast<unsigned __int128>(l) + carry;
      l = uint64_t(s);
      carry = uint64_t(s >> 64);
    }
  }
  std::string digits;
  auto is_zero = [&] { return !m[0] && !m[1] && !m[2] && !m[3]; };
  if (is_zero()) return "0";
  while (!is_zero()) {
    unsigned __int128 rem = 0;
    for (int i = 3; i >= 0; --i) {
      // Long division from the top limb: rem is at most 9, so cur / 10 still fits in 64 bits.
      unsigned __int128 cur = (rem << 64) | m[i];
      m[i] = uint64_t(cur / 10);
      rem = cur % 10;
    }
    digits.push_back(char('0' + int(rem)));
  }
  if (neg) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::string i128_to_string(i128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  // Negating in unsigned arithmetic keeps the minimum i128 from overflowing.
  auto u =
      neg ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string s;
  while (u) {
    s.push_back(char('0' + int(u % 10)));
    u /= 10;
  }
  if (neg) s.push_back('-');
  std::reverse(s.begin(), s.end());
  return s;
}

// Other parameters are not looked at, so Decimal128Type matches a Decimal128 of whatever precision
// and scale.
#define PV_MATCH_ID(Name, Id) \
  bool Name::matches(const DataType& t) { return t.id() == TypeId::Id; }
#define PV_MATCH_UNIT(Name, Id, Unit) \
  bool Name::matches(const DataType& t) { return t.id() == TypeId::Id && t.time_unit() == TimeUnit::Unit; }
#define PV_MATCH_IV(Name, Unit)                                                   \
  bool Name::matches(const DataType& t) {                                         \
    return t.id() == TypeId::Interval && t.interval_unit() == IntervalUnit::Unit; \
  }

PV_MATCH_ID(Int8Type, Int8)
PV_MATCH_ID(Int16Type, Int16)
PV_MATCH_ID(Int32Type, Int32)
PV_MATCH_ID(Int64Type, Int64)
PV_MATCH_ID(UInt8Type, UInt8)
PV_MATCH_ID(UInt16Type, UInt16)
PV_MATCH_ID(UInt32Type, UInt32)
PV_MATCH_ID(UInt64Type, UInt64)
PV_MATCH_ID(Float16Type, Float16)
PV_MATCH_ID(Float32Type, Float32)
PV_MATCH_ID(Float64Type, Float64)
PV_MATCH_ID(Date32Type, Date32)
PV_MATCH_ID(Date64Type, Date64)
PV_MATCH_UNIT(Time32SecondType, Time32, Second)
PV_MATCH_UNIT(Time32MillisecondType, Time32, Millisecond)
PV_MATCH_UNIT(Time64MicrosecondType, Time64, Microsecond)
PV_MATCH_UNIT(Time64NanosecondType, Time64, Nanosecond)
PV_MATCH_UNIT(TimestampSecondType, Timestamp, Second)
PV_MATCH_UNIT(TimestampMillisecondType, Timestamp, Millisecond)
PV_MATCH_UNIT(TimestampMicrosecondType, Timestamp, Microsecond)
PV_MATCH_UNIT(TimestampNanosecondType, Timestamp, Nanosecond)
PV_MATCH_UNIT(DurationSecondType, Duration, Second)
PV_MATCH_UNIT(DurationMillisecondType, Duration, Millisecond)
PV_MATCH_UNIT(DurationMicrosecondType, Duration, Microsecond)
PV_MATCH_UNIT(DurationNanosecondType, Duration, Nanosecond)
PV_MATCH_IV(IntervalYearMonthType, YearMonth)
PV_MATCH_IV(IntervalDayTimeType, DayTime)
PV_MATCH_IV(IntervalMonthDayNanoType, MonthDayNano)
PV_MATCH_ID(Decimal128Type, Decimal128)
PV_MATCH_ID(Decimal256Type, Decimal256)

}  // namespace pv::columnar
