/*
 * Converts a columnar array into another type, slot by slot or by sharing buffers where the layout
 * allows it. `cast` asks `can_cast_types` first, then unwraps dictionaries and picks one route by
 * the pair of types; lists, structs and dictionaries call `cast` again for their children. Numbers
 * travel through `Num`, an exact scaled integer or a double, and numeric and temporal results are
 * written by `map_values`. `CastOptions::safe` decides what a failing value does: it is an error
 * when set and a null when not. Dates count days from 1970-01-01, and earlier instants are rounded
 * down, not towards zero.
 */
#include "pv/columnar/cast.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <unordered_map>

#include "pv/base/float_format.h"
#include "pv/base/utf8.h"
#include "pv/columnar/builder.h"
#include "pv/columnar/compute.h"
#include "pv/columnar/internal/civil.h"
#include "pv/columnar/internal/dispatch.h"

namespace pv::columnar {

using internal::Tag;

namespace {

Error not_supported(const DataType& from, const DataType& to) {
  return Error::cast(fmt::format("Casting from {} to {} not supported", from.to_string(), to.to_string()));
}

bool is_num(const DataType& t) { return t.is_integer() || t.is_floating() || t.is_decimal(); }

// These types store a plain integer per slot, so `cast_temporal` can relabel them as integers of
// `temporal_width` bytes and back without touching the data.
bool is_time_like(TypeId id) {
  switch (id) {
    case TypeId::Timestamp:
    case TypeId::Date32:
    case TypeId::Date64:
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::Duration:
      return true;
    default:
      return false;
  }
}

// Physical integer width of a temporal type stored as an integer.
int temporal_width(TypeId id) { return (id == TypeId::Date32 || id == TypeId::Time32) ? 4 : 8; }

// Entry k is 10^k. The table ends at 10^38 because i128 tops out near 1.7 * 10^38, so every index
// has to be checked against 38 before use. The upper entries are products since an integer literal
// cannot be that wide.
const i128 kPow10[39] = {
    i128(1),
    i128(10),
    i128(100),
    i128(1000),
    i128(10000),
    i128(100000),
    i128(1000000),
    i128(10000000),
    i128(100000000),
    i128(1000000000),
    i128(10000000000LL),
    i128(100000000000LL),
    i128(1000000000000LL),
    i128(10000000000000LL),
    i128(100000000000000LL),
    i128(1000000000000000LL),
    i128(10000000000000000LL),
    i128(100000000000000000LL),
    i128(1000000000000000000LL),
    i128(1000000000000000000LL) * 10,
    i128(1000000000000000000LL) * 100,
    i128(1000000000000000000LL) * 1000,
    i128(1000000000000000000LL) * 10000,
    i128(1000000000000000000LL) * 100000,
    i128(1000000000000000000LL) * 1000000,
    i128(1000000000000000000LL) * 10000000,
    i128(1000000000000000000LL) * 100000000,
    i128(1000000000000000000LL) * 1000000000,
    i128(1000000000000000000LL) * 10000000000LL,
    i128(1000000000000000000LL) * 100000000000LL,
    i128(1000000000000000000LL) * 1000000000000LL,
    i128(1000000000000000000LL) * 10000000000000LL,
    i128(1000000000000000000LL) * 100000000000000LL,
    i128(1000000000000000000LL) * 1000000000000000LL,
    i128(1000000000000000000LL) * 10000000000000000LL,
    i128(1000000000000000000LL) * 100000000000000000LL,
    i128(1000000000000000000LL) * 1000000000000000000LL,
    i128(1000000000000000000LL) * 1000000000000000000LL * 10,
    i128(1000000000000000000LL) * 1000000000000000000LL * 100,
};

// A number on its way between types: an integer with a decimal scale, or a float.
struct Num {
  // Selects which members count: `f` when true, `i` with `scale` when false.
  bool is_float = false;
  double f = 0;
  // The value is i / 10^scale, so 123.45 is i = 12345 with scale 2. A negative scale multiplies
  // instead: i = 5 with scale -2 is 500.
  i128 i = 0;
  int scale = 0;
};

// Only decimals read their scale from `t`; other integers get scale 0. An empty result makes
// `map_values` treat the slot as failed.
template <class N>
std::optional<Num> to_num(const N& v, const DataType& t) {
  if constexpr (std::is_same_v<N, pv::f16>) {
    return Num{true, double(v.to_f32()), 0, 0};
  } else if constexpr (std::is_floating_point_v<N>) {
    return Num{true, double(v), 0, 0};
  } else if constexpr (std::is_same_v<N, i128>) {
    return Num{false, 0, v, t.scale()};
  } else if constexpr (std::is_same_v<N, i256>) {
    // The intermediate integer has 128 bits, so a 256-bit decimal beyond that range cannot be
    // converted, even to a target that could hold it.
    auto x = v.to_i128();
    if (!x) return std::nullopt;
    return Num{false, 0, *x, t.scale()};
  } else if constexpr (std::is_integral_v<N>) {
    return Num{false, 0, i128(v), 0};
  } else {
    return std::nullopt;
  }
}

// Divides by 10^k, rounding half away from zero.
i128 div_round(i128 v, int k) {
  // No i128 reaches half of 10^39, so the quotient would round to 0 anyway, and the table has no
  // such entry.
  if (k > 38) return 0;
  i128 d = kPow10[k];
  // C++ division truncates towards zero and leaves the remainder with the sign of v, hence the
  // flip before comparing. For v = -25 and k = 1, q is -2 and r is -5; 5 * 2 >= 10 moves q away
  // from zero to -3.
  i128 q = v / d, r = v % d;
  if (r < 0) r = -r;
  if (r * 2 >= d) q += v < 0 ? -1 : 1;
  return q;
}

// Changes the scale of a decimal while keeping its value. Raising the scale is exact or fails on
// overflow; lowering it rounds through `div_round`. So 12345 at scale 3 becomes 1235 at scale 2.
std::optional<i128> rescale(i128 v, int from_scale, int to_scale) {
  if (to_scale == from_scale) return v;
  if (to_scale > from_scale) {
    int k = to_scale - from_scale;
    // Multiplying any nonzero integer by 10^39 or more overflows i128, so only zero survives.
    if (k > 38) return v == 0 ? std::optional<i128>(0) : std::nullopt;
    i128 out;
    if (__builtin_mul_overflow(v, kPow10[k], &out)) return std::nullopt;
    return out;
  }
  return div_round(v, from_scale - to_scale);
}

// The inverse of `to_num`: `t` supplies the scale and precision when the target is a decimal. It
// returns nothing when the value does not fit, and the caller turns that into an error or a null.
template <class N>
std::optional<N> from_num(const Num& n, const DataType& t) {
  if constexpr (std::is_same_v<N, pv::f16>) {
    double d = n.is_float ? n.f : double(n.i) / std::pow(10.0, n.scale);
    return pv::f16::from_f64(d);
  } else if constexpr (std::is_floating_point_v<N>) {
    double d = n.is_float ? n.f : double(n.i) / std::pow(10.0, n.scale);
    return N(d);
  } else if constexpr (std::is_integral_v<N>) {
    i128 v;
    if (n.is_float) {
      // NaN and infinities have no integer form, and converting them to i128 would be undefined.
      if (!std::isfinite(n.f)) return std::nullopt;
      double tr = std::trunc(n.f);
      // The fraction is dropped before the range test, so 255.9 fits an unsigned byte as 255. The
      // upper bound is written as max + 1 with >= because the 64-bit maximum is not representable
      // as a double: it rounds up to 2^63, and a test with > would let 2^63 itself through.
      if (tr < double(std::numeric_limits<N>::min()) || tr >= double(std::numeric_limits<N>::max()) + 1.0)
        return std::nullopt;
      v = i128(tr);
    } else {
      // Decimals are truncated when they become integers, unlike decimal to decimal, which rounds:
      // 199 at scale 2 (1.99) gives 1. Above scale 38 the magnitude is below 10, and the table has
      // no divisor.
      v = n.scale > 0 ? (n.scale > 38 ? 0 : n.i / kPow10[n.scale]) : n.i;
      if (n.scale < 0) {
        // A negative scale means trailing zeros that have to be multiplied back in, which can
        // overflow.
        auto r = rescale(n.i, n.scale, 0);
        if (!r) return std::nullopt;
        v = *r;
      }
    }
    // Needed for the integer and decimal path; floats were already checked in their own domain.
    if (v < i128(std::numeric_limits<N>::min()) || v > i128(std::numeric_limits<N>::max())) return std::nullopt;
    return N(v);
  } else if constexpr (std::is_same_v<N, i128> || std::is_same_v<N, i256>) {
    int s = t.scale();
    int p = t.precision();
    i128 v;
    if (n.is_float) {
      if (!std::isfinite(n.f)) return std::nullopt;
      // Scaling happens in double before rounding, so 1.5 at scale 2 becomes 150.
      double x = std::round(n.f * std::pow(10.0, s));
      // The limit lies just under 2^127, about 1.701 * 10^38, so the conversion to i128 stays
      // defined.
      if (std::fabs(x) >= 1.7e38) return std::nullopt;
      v = i128(x);
    } else {
      auto r = rescale(n.i, n.scale, s);
      if (!r) return std::nullopt;
      v = *r;
    }
    // A precision of p allows at most p digits in total. With precision 5 and scale 2, 999.99 is
    // stored as 99999 and passes, while 1000.00 is 100000 and fails. Above 38 digits the check is
    // dropped, since every i128 is smaller than 10^39.
    if (p <= 38) {
      i128 lim = kPow10[p];
      if (v >= lim || v <= -lim) return std::nullopt;
    }
    if constexpr (std::is_same_v<N, i256>) {
      return i256::from_i128(v);
    } else {
      return v;
    }
  } else {
    return std::nullopt;
  }
}

// Gates the two type dispatches, so that the conversion templates are instantiated only for
// natives that `to_num` and `from_num` handle.
template <class N>
constexpr bool is_numeric_native() {
  return std::is_arithmetic_v<N> || std::is_same_v<N, i128> || std::is_same_v<N, i256> || std::is_same_v<N, pv::f16>;
}

// Applies `conv(i) -> optional<To native>` to each valid slot.
template <class ToT, class F>
Result<ArrayRef> map_values(const Array& a, const DataType& to, const CastOptions& o, F&& conv) {
  using N = typename ToT::Native;
  // `conv` gets the index within `a` and is not called for null slots, so it need not check for
  // them. The result is freshly built and starts at offset 0, whatever the offset of `a`.
  int64_t n = a.len();
  MutableBuffer buf(size_t(n) * sizeof(N));
  NullBufferBuilder nulls{size_t(n)};
  auto an = a.logical_nulls();
  for (int64_t i = 0; i < n; ++i) {
    if (an && an->is_null(size_t(i))) {
      // A null slot still takes up one value, otherwise the later values would slide out of step
      // with their validity bits.
      buf.push(N{});
      nulls.append_null();
      continue;
    }
    std::optional<N> v = conv(i);
    if (!v) {
      // With `safe` set, the first failing slot ends the whole cast; otherwise it turns into a
      // null and the loop goes on.
      if (o.safe)
        return pv::Err(
            Error::cast(fmt::format("Can't cast value {} to type {}", a.value_to_string(i), to.to_string())));
      buf.push(N{});
      nulls.append_null();
      continue;
    }
    buf.push(*v);
    nulls.append_non_null();
  }
  return make_array(ArrayData::new_unchecked(to, n, nulls.finish(), {buf.into_buffer()}, {}));
}

Result<ArrayRef> cast_numeric(const Array& a, const DataType& to, const CastOptions& o) {
  // This error remains the result when either dispatch lands on a type that is not numeric,
  // because only the innermost lambda overwrites it.
  Result<ArrayRef> out = pv::Err(not_supported(a.type(), to));
  internal::dispatch_primitive(a.type(), [&](auto ftag) {
    using FromT = typename decltype(ftag)::type;
    using FN = typename FromT::Native;
    if constexpr (is_numeric_native<FN>()) {
      internal::dispatch_primitive(to, [&](auto ttag) {
        using ToT = typename decltype(ttag)::type;
        using TN = typename ToT::Native;
        if constexpr (is_numeric_native<TN>()) {
          const FN* v = a.data().values<FN>(0);
          const DataType& ft = a.type();
          // Source and target natives are both fixed at compile time here, so the per-slot work is
          // just the trip through `Num`. The decimal scales still come from the runtime types `ft`
          // and `to`.
          out = map_values<ToT>(a, to, o, [&](int64_t i) -> std::optional<TN> {
            auto num = to_num<FN>(v[i], ft);
            if (!num) return std::nullopt;
            return from_num<TN>(*num, to);
          });
        }
      });
    }
  });
  return out;
}

// ---------------------------------------------------------------------------
// Dates and times.

}  // namespace

// Counts days from 1970-01-01 in the proleptic Gregorian calendar. Years are taken to start in
// March, which puts the leap day last and lets one formula give the month starts. For 1970-01-01,
// y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
// The month and day must already be valid.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // An era is 400 years or 146097 days, after which the calendar repeats. Subtracting 399 first
  // makes the division round down for negative years, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // Adding -3 to an unsigned month wraps around and yields 0 for March up to 9 for December;
  // January and February become 10 and 11.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

// Undoes `days_from_civil` with the same March-based years. For z = 0, doe is 135080, yoe 369, doy
// 306 and mp 10, which maps back to month 1, day 1, and the year moves on from 1969 to 1970.
void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  // Takes out the leap days that have gone by within the era, so that dividing by 365 gives the
  // year; the last term keeps the final day of the era in year 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

namespace {

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads exactly n decimal digits from `pos`. `*out` is written only on success, so callers must
// test the result before using it.
bool digits(std::string_view s, size_t pos, size_t n, int64_t* out) {
  if (pos + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Parses "YYYY-MM-DD" at the start; returns the characters used.
size_t parse_date_prefix(std::string_view s, int64_t* days) {
  // A return of 0 means failure. It cannot be mistaken for a length, because the shortest accepted
  // date has 10 characters. `*days` is set only on success.
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    neg = s[i] == '-';
    ++i;
  }
  size_t ystart = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  // Years may have 4 to 6 digits and a sign, so the month does not sit at a fixed position and the
  // scan has to find the end of the year.
  if (i - ystart < 4 || i - ystart > 6) return 0;
  int64_t y, m, d;
  // The result needs no check: the loop above has already established that these characters are
  // digits.
  digits(s, ystart, i - ystart, &y);
  if (neg) y = -y;
  if (i >= s.size() || s[i] != '-') return 0;
  ++i;
  if (!digits(s, i, 2, &m)) return 0;
  i += 2;
  if (i >= s.size() || s[i] != '-') return 0;
  ++i;
  if (!digits(s, i, 2, &d)) return 0;
  i += 2;
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month has to be checked before it indexes `mdays`.
  if (m < 1 || m > 12 || d < 1) return 0;
  // Allows 29 February in leap years only: 2024-02-29 parses and 2023-02-29 does not.
  int maxd = mdays[m - 1] + (m == 2 && is_leap(y) ? 1 : 0);
  if (d > maxd) return 0;
  *days = days_from_civil(y, unsigned(m), unsigned(d));
  return i;
}

// Rounds down where C++ truncates towards zero: -1 over 1000 gives -1, not 0. Splitting instants
// before 1970 relies on this, since the remainder then comes out non-negative for a positive
// divisor.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::string format_date(int64_t days) {
  int64_t y;
  unsigned m, d;
  civil_from_days(days, &y, &m, &d);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

std::string format_timestamp(int64_t v, TimeUnit unit) {
  int64_t per = units_per_second(unit);
  // Both splits round down, so frac and sod are never negative. A value of -1 in milliseconds
  // gives secs -1, frac 999, days -1 and sod 86399, printed as 1969-12-31T23:59:59.999.
  int64_t secs = floor_div(v, per);
  int64_t frac = v - secs * per;
  int64_t days = floor_div(secs, 86400);
  int64_t sod = secs - days * 86400;
  std::string out = fmt::format("{}T{:02}:{:02}:{:02}", format_date(days), sod / 3600, (sod / 60) % 60, sod % 60);
  if (frac) {
    // The fraction is padded to the full width of the unit, so 5 milliseconds prints as .005.
    // Whole seconds print no fraction.
    int width = unit == TimeUnit::Millisecond ? 3 : unit == TimeUnit::Microsecond ? 6 : 9;
    out += fmt::format(".{:0{}}", frac, width);
  }
  return out;
}

}  // namespace

std::optional<int32_t> parse_date32(std::string_view s) {
  int64_t days;
  size_t n = parse_date_prefix(s, &days);
  // The date must fill the whole string, so text with a time part is refused. Testing n against 0
  // as well matters for the empty string, where n equals the size but `days` was never set.
  if (n == 0 || n != s.size()) return std::nullopt;
  if (days < INT32_MIN || days > INT32_MAX) return std::nullopt;
  return int32_t(days);
}

// Accepts a date alone, read as midnight, or a date followed by hours and minutes, with optional
// seconds, fraction and zone. Without a zone the time is taken as UTC. The result counts units
// since 1970-01-01; malformed text or a result that overflows 64 bits yields nothing.
std::optional<int64_t> parse_timestamp(std::string_view s, TimeUnit unit) {
  int64_t days;
  size_t i = parse_date_prefix(s, &days);
  if (i == 0) return std::nullopt;
  int64_t secs = days * 86400, frac_ns = 0, offset = 0;
  if (i < s.size()) {
    if (s[i] != 'T' && s[i] != 't' && s[i] != ' ') return std::nullopt;
    ++i;
    int64_t hh, mm, ss = 0;
    if (!digits(s, i, 2, &hh)) return std::nullopt;
    i += 2;
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    ++i;
    if (!digits(s, i, 2, &mm)) return std::nullopt;
    i += 2;
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (!digits(s, i, 2, &ss)) return std::nullopt;
      i += 2;
      if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
        ++i;
        size_t start = i;
        // Weight of the first fraction digit in nanoseconds. After nine digits it reaches 0, so
        // further digits are consumed but add nothing.
        int64_t scale = 100000000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
          frac_ns += (s[i] - '0') * scale;
          scale /= 10;
          ++i;
        }
        // A separator with no digit after it is refused.
        if (i == start) return std::nullopt;
      }
    }
    // Second 60 is let through for leap seconds and carries over: 23:59:60 equals midnight of the
    // next day.
    if (hh > 23 || mm > 59 || ss > 60) return std::nullopt;
    secs += hh * 3600 + mm * 60 + ss;
    if (i < s.size()) {
      if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
      } else if (s[i] == '+' || s[i] == '-') {
        int sign = s[i] == '-' ? -1 : 1;
        ++i;
        int64_t oh, om = 0;
        if (!digits(s, i, 2, &oh)) return std::nullopt;
        i += 2;
        // The zone may be written as +02, +0200 or +02:00.
        if (i < s.size() && s[i] == ':') ++i;
        if (i < s.size()) {
          if (!digits(s, i, 2, &om)) return std::nullopt;
          i += 2;
        }
        if (oh > 23 || om > 59) return std::nullopt;
        offset = sign * (oh * 3600 + om * 60);
      }
      // Leftover characters after the time or zone make the whole string invalid.
      if (i != s.size()) return std::nullopt;
    }
  }
  // The text gives local time, so the offset is subtracted to reach UTC: 12:00+02:00 becomes
  // 10:00.
  secs -= offset;
  int64_t per = units_per_second(unit);
  int64_t out;
  // Fine units run out first: in nanoseconds, 64 bits reach only to the year 2262.
  if (__builtin_mul_overflow(secs, per, &out)) return std::nullopt;
  // Digits finer than the unit are cut off: .123456789 in milliseconds is 123456789 / 1000000 =
  // 123. The fraction is added forward even before 1970, matching how `format_timestamp` splits a
  // value.
  int64_t frac = frac_ns / (1000000000 / per);
  if (__builtin_add_overflow(out, frac, &out)) return std::nullopt;
  return out;
}

namespace {

// Reads the integer value of a temporal or integer slot.
int64_t read_int(const ArrayData& d, int64_t i) {
  // Widths other than 4 are read as 64 bits. That fits the callers, because `conv` is applied only
  // to temporal sources; narrower integers go through `cast` instead.
  auto w = *d.type().primitive_width();
  if (w == 4) return d.values<int32_t>(0)[i];
  return d.values<int64_t>(0)[i];
}

// Scale between two units: multiply (> 0) or divide (< 0) by the factor.
Result<ArrayRef> cast_temporal(const Array& a, const DataType& to, const CastOptions& o) {
  const DataType& from = a.type();
  TypeId f = from.id(), t = to.id();
  const ArrayData& d = a.data();
  // Value conversion in int64 with overflow detection.
  std::function<std::optional<int64_t>(int64_t)> conv;
  // Going to a finer unit multiplies and can overflow; going to a coarser one rounds down. Seconds
  // to milliseconds uses k = 1000, and -1 millisecond becomes second -1.
  auto scale = [](int64_t from_per, int64_t to_per) -> std::function<std::optional<int64_t>(int64_t)> {
    if (to_per >= from_per) {
      int64_t k = to_per / from_per;
      return [k](int64_t v) -> std::optional<int64_t> {
        int64_t out;
        if (__builtin_mul_overflow(v, k, &out)) return std::nullopt;
        return out;
      };
    }
    int64_t k = from_per / to_per;
    return [k](int64_t v) -> std::optional<int64_t> { return floor_div(v, k); };
  };
  // Days have no whole count per second, so Date32 gets 0 as a marker. It must not reach `scale`,
  // which would divide by it; that is why the Date32 cases are tested first below.
  auto per_of = [](const DataType& x) -> int64_t {
    switch (x.id()) {
      case TypeId::Date32:
        return 0;  // days
      case TypeId::Date64:
        return 1000;
      default:
        return units_per_second(x.time_unit());
    }
  };
  bool from_ts_like = f == TypeId::Timestamp || f == TypeId::Date32 || f == TypeId::Date64;
  bool to_ts_like = t == TypeId::Timestamp || t == TypeId::Date32 || t == TypeId::Date64;
  if (from_ts_like && to_ts_like) {
    // Through a count of the source unit per second; days are 86400 s.
    int64_t fp = per_of(from), tp = per_of(to);
    if (f == TypeId::Date32 && t == TypeId::Date32) {
      conv = [](int64_t v) { return std::optional<int64_t>(v); };
    } else if (f == TypeId::Date32) {
      // Each day becomes 86400 * tp units. In nanoseconds this overflows from day 106752 on, and
      // such a slot is treated as failed.
      conv = [tp](int64_t v) -> std::optional<int64_t> {
        int64_t out;
        if (__builtin_mul_overflow(v, 86400 * tp, &out)) return std::nullopt;
        return out;
      };
    } else if (t == TypeId::Date32) {
      // Rounding down puts an instant shortly before midnight on its own day, also before 1970: -1
      // gives day -1.
      conv = [fp](int64_t v) -> std::optional<int64_t> { return floor_div(v, 86400 * fp); };
    } else if (t == TypeId::Date64 && f == TypeId::Timestamp) {
      // Date64 holds milliseconds, and the time of day is kept here, not cut back to midnight.
      auto s = scale(fp, tp);
      conv = s;
    } else {
      conv = scale(fp, tp);
    }
  } else if ((f == TypeId::Duration && t == TypeId::Duration) ||
             ((f == TypeId::Time32 || f == TypeId::Time64) && (t == TypeId::Time32 || t == TypeId::Time64))) {
    conv = scale(per_of(from), per_of(to));
  } else if (from.is_integer() && is_time_like(t)) {
    // Reinterpretation of the stored integer.
    Result<ArrayRef> r = cast(a, temporal_width(t) == 4 ? DataType::int32() : DataType::int64(), o);
    // The integer cast has already applied the range check and the `safe` rule, so an Int64 value
    // too big for Date32 has failed or become null by now. What is left is a change of label on
    // the same buffers.
    if (!r.has_value()) return r;
    return make_array(r.value()->data().with_type_unchecked(to));
  } else if (is_time_like(f) && to.is_integer()) {
    // The other direction relabels first and casts after, so narrowing to a smaller integer type
    // gets the usual checks.
    ArrayRef as_int = make_array(d.with_type_unchecked(temporal_width(f) == 4 ? DataType::int32() : DataType::int64()));
    return cast(*as_int, to, o);
  } else {
    return pv::Err(not_supported(from, to));
  }
  if (temporal_width(t) == 4) {
    // Int32Type only sets the width of the stored values; the array itself gets the type `to`. The
    // conversion runs in 64 bits, so the result must be checked before it is narrowed.
    return map_values<Int32Type>(a, to, o, [&](int64_t i) -> std::optional<int32_t> {
      auto v = conv(read_int(d, i));
      if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
      return int32_t(*v);
    });
  }
  return map_values<Int64Type>(a, to, o, [&](int64_t i) { return conv(read_int(d, i)); });
}

// ---------------------------------------------------------------------------
std::optional<std::string_view> str_value(const Array& a, int64_t i) {
  switch (a.type().id()) {
    case TypeId::Utf8:
      return static_cast<const StringArray&>(a).value(i);
    case TypeId::LargeUtf8:
      return static_cast<const LargeStringArray&>(a).value(i);
    case TypeId::Binary:
      return static_cast<const BinaryArray&>(a).value(i);
    case TypeId::LargeBinary:
      return static_cast<const LargeBinaryArray&>(a).value(i);
    default:
      return std::nullopt;
  }
}

// Without `want_float` the digits are collected into an exact integer and scale, so "12.50" gives
// i = 1250 with scale 2 and decimals lose nothing to a double. Text with an exponent, such as
// "1e3", falls through to the float parser.
std::optional<Num> parse_num(std::string_view s, bool want_float) {
  if (s.empty()) return std::nullopt;
  if (!want_float) {
    // Integers and plain decimals: [+-]digits[.digits]
    size_t i = 0;
    bool neg = false;
    if (s[i] == '+' || s[i] == '-') {
      neg = s[i] == '-';
      ++i;
    }
    i128 v = 0;
    int scale = 0;
    bool any = false, dot = false;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '.' && !dot) {
        dot = true;
        continue;
      }
      if (c < '0' || c > '9') break;
      any = true;
      // Digits that no longer fit into 128 bits make the parse fail rather than fall back to a
      // less exact double.
      if (__builtin_mul_overflow(v, i128(10), &v) || __builtin_add_overflow(v, i128(c - '0'), &v)) return std::nullopt;
      if (dot) ++scale;
    }
    // At least one digit is required, so a lone sign or point is refused while ".5" and "5." pass.
    if (any && i == s.size()) return Num{false, 0, neg ? -v : v, scale};
    if (i != s.size() && (s[i] == 'e' || s[i] == 'E')) want_float = true;
    if (!want_float) return std::nullopt;
  }
  double d;
  std::string_view t = s;
  // std::from_chars does not accept a leading plus sign.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  // The number must reach the end of the string; a magnitude outside the range of double also
  // fails here.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return Num{true, d, 0, 0};
}

// The case of ASCII letters is ignored, but the whole string has to match: surrounding blanks make
// it fail.
std::optional<bool> parse_bool(std::string_view s) {
  std::string l;
  for (char c : s) l += char(std::tolower(static_cast<unsigned char>(c)));
  if (l == "true" || l == "t" || l == "yes" || l == "y" || l == "on" || l == "1") return true;
  if (l == "false" || l == "f" || l == "no" || l == "n" || l == "off" || l == "0") return false;
  return std::nullopt;
}

template <class B>
Result<ArrayRef> build_strings(const Array& a, B builder, const std::function<std::string(int64_t)>& render) {
  // `render` is called only for valid slots, so it can read the raw value without a null check.
  auto n = a.logical_nulls();
  for (int64_t i = 0; i < a.len(); ++i) {
    if (n && n->is_null(size_t(i))) {
      builder.append_null();
    } else {
      std::string s = render(i);
      builder.append_value(std::string_view(s));
    }
  }
  auto out = PV_TRY(builder.finish());
  return ArrayRef(out);
}

Result<ArrayRef> to_string_array(const Array& a, const DataType& to) {
  // The fallback for types without a special form. The lambdas capture `a` and `f` by reference,
  // which works because the string array is finished before this function returns.
  std::function<std::string(int64_t)> render = [&](int64_t i) { return a.value_to_string(i); };
  const DataType& f = a.type();
  if (f.id() == TypeId::Date32) {
    render = [&](int64_t i) { return format_date(a.data().values<int32_t>(0)[i]); };
  } else if (f.id() == TypeId::Date64) {
    // Date64 prints as a date only; its time of day is dropped by rounding down to the day.
    render = [&](int64_t i) { return format_date(floor_div(a.data().values<int64_t>(0)[i], 86400000)); };
  } else if (f.id() == TypeId::Timestamp) {
    // The value is printed as UTC with no zone suffix, even if the type names a zone.
    render = [&](int64_t i) { return format_timestamp(a.data().values<int64_t>(0)[i], f.time_unit()); };
  } else if (f.id() == TypeId::Float32) {
    render = [&](int64_t i) { return pv::format_f32(a.data().values<float>(0)[i], pv::FloatStyle::Debug); };
  } else if (f.id() == TypeId::Float64) {
    render = [&](int64_t i) { return pv::format_f64(a.data().values<double>(0)[i], pv::FloatStyle::Debug); };
  }
  if (to.id() == TypeId::Utf8) return build_strings(a, StringBuilder(size_t(a.len())), render);
  return build_strings(a, LargeStringBuilder(size_t(a.len())), render);
}

Result<ArrayRef> from_string_array(const Array& a, const DataType& to, const CastOptions& o) {
  // Quotes the offending text, which the general message in `map_values` does not know as the
  // input of a parse.
  auto fail = [&](std::string_view s) {
    return Error::cast(fmt::format("Cannot cast string '{}' to value of {} type", s, to.to_string()));
  };
  if (to.id() == TypeId::Boolean) {
    BooleanBuilder b(size_t(a.len()));
    auto n = a.logical_nulls();
    for (int64_t i = 0; i < a.len(); ++i) {
      if (n && n->is_null(size_t(i))) {
        b.append_null();
        continue;
      }
      auto s = *str_value(a, i);
      auto v = parse_bool(s);
      if (!v) {
        if (o.safe) return pv::Err(fail(s));
        b.append_null();
        continue;
      }
      b.append_value(*v);
    }
    return ArrayRef(b.finish());
  }
  // Parse then convert, reporting the string on failure.
  auto parse_each = [&](auto totag, auto parse) -> Result<ArrayRef> {
    using ToT = typename decltype(totag)::type;
    using N = typename ToT::Native;
    std::optional<std::string> bad;
    // The slots are always converted in tolerant mode, even for a safe cast. Otherwise
    // `map_values` would stop with its own error before the one that quotes the string could be
    // returned.
    CastOptions inner{false};
    auto r = map_values<ToT>(a, to, inner, [&](int64_t i) -> std::optional<N> {
      auto s = *str_value(a, i);
      std::optional<N> v = parse(s);
      // Only the first bad string is kept, as a copy, since it is the one reported.
      if (!v && !bad) bad = std::string(s);
      return v;
    });
    if (o.safe && bad) return pv::Err(fail(*bad));
    return r;
  };
  if (is_num(to)) {
    Result<ArrayRef> out = pv::Err(not_supported(a.type(), to));
    internal::dispatch_primitive(to, [&](auto tag) {
      using ToT = typename decltype(tag)::type;
      using N = typename ToT::Native;
      if constexpr (is_numeric_native<N>()) {
        // Float targets skip the exact parser and go straight from text to double, avoiding a
        // second rounding through a power of ten.
        bool want_float = to.is_floating();
        out = parse_each(tag, [&](std::string_view s) -> std::optional<N> {
          auto num = parse_num(s, want_float);
          if (!num) return std::nullopt;
          // An integer target refuses digits after the point, even zeros: "12.0" has scale 1 and
          // fails, though from_num alone would truncate it.
          if (to.is_integer() && !num->is_float && num->scale != 0) return std::nullopt;
          return from_num<N>(*num, to);
        });
      }
    });
    return out;
  }
  switch (to.id()) {
    case TypeId::Date32:
      return parse_each(Tag<Date32Type>{}, [](std::string_view s) { return parse_date32(s); });
    case TypeId::Date64:
      return parse_each(Tag<Date64Type>{}, [](std::string_view s) -> std::optional<int64_t> {
        auto v = parse_timestamp(s, TimeUnit::Millisecond);
        return v;
      });
    case TypeId::Timestamp: {
      TimeUnit u = to.time_unit();
      // The tag only supplies the 64-bit native type and is the same for all units; the real unit
      // comes from `u` and from the type `to`.
      return parse_each(Tag<TimestampSecondType>{}, [u](std::string_view s) { return parse_timestamp(s, u); });
    }
    default:
      return pv::Err(not_supported(a.type(), to));
  }
}

// Offset width changes and string <-> binary.
template <class FromO, class ToO>
Result<ArrayRef> recast_offsets(const Array& a, const DataType& to, const CastOptions& o) {
  const ArrayData& d = a.data();
  int64_t n = d.len();
  const FromO* off = d.values<FromO>(0);
  std::optional<NullBuffer> nulls = d.nulls();
  // Binary -> string: every valid value must be UTF-8.
  if (to.is_string() && !a.type().is_string()) {
    // Null slots are not inspected, so whatever bytes lie under them cannot fail the cast. In
    // tolerant mode a slot with invalid text becomes null while its bytes stay in the buffer.
    NullBufferBuilder nb{size_t(n)};
    bool changed = false;
    for (int64_t i = 0; i < n; ++i) {
      bool valid = d.is_valid(i);
      if (valid) {
        std::string_view s(reinterpret_cast<const char*>(d.buffer(1).data()) + off[i], size_t(off[i + 1] - off[i]));
        if (!pv::is_valid_utf8(s)) {
          if (o.safe)
            return pv::Err(Error::cast(fmt::format("Cannot cast binary to string: invalid UTF-8 at index {}", i)));
          valid = false;
          changed = true;
        }
      }
      nb.append(valid);
    }
    // The original validity is kept unless a slot was turned into a null.
    if (changed) nulls = nb.finish();
  }
  // With equal widths the offsets and values are shared as they are, so the array's own offset has
  // to be passed on with them.
  if constexpr (sizeof(FromO) == sizeof(ToO)) {
    return make_array(ArrayData::new_unchecked(to, n, nulls, {d.buffer(0), d.buffer(1)}, {}, d.offset()));
  } else {
    // Measures the span of the visible values, not the absolute offsets. A small slice from the
    // far end of a big LargeUtf8 array therefore still fits 32-bit offsets.
    if (n > 0 && uint64_t(off[n] - off[0]) > uint64_t(std::numeric_limits<ToO>::max()))
      return pv::Err(Error::cast(fmt::format("Cannot cast to {}: the values exceed its offset range", to.to_string())));
    MutableBuffer offs(size_t(n + 1) * sizeof(ToO));
    // An array without rows may have an empty offsets buffer, which must not be read; the result
    // then gets the single offset 0.
    FromO base = n >= 0 && d.buffer(0).size() ? off[0] : 0;
    // Offsets are shifted to start at 0 and the values are sliced to match: 5, 8, 12 become 0, 3,
    // 7 over the 7 bytes from position 5. One more offset than rows is written.
    for (int64_t i = 0; i <= n; ++i) offs.push(ToO(d.buffer(0).size() ? off[i] - base : 0));
    Buffer values = d.buffer(1).size() ? d.buffer(1).slice(size_t(base), size_t(n > 0 ? off[n] - base : 0)) : Buffer();
    return make_array(ArrayData::new_unchecked(to, n, nulls, {offs.into_buffer(), values}, {}));
  }
}

Result<ArrayRef> cast_bytes(const Array& a, const DataType& to, const CastOptions& o) {
  // Turns the runtime offset widths into template arguments; the string or binary nature of the
  // types is handled inside `recast_offsets`.
  bool from_large = a.type().offset_width() == 8;
  bool to_large = to.offset_width() == 8;
  if (!from_large && !to_large) return recast_offsets<int32_t, int32_t>(a, to, o);
  if (!from_large && to_large) return recast_offsets<int32_t, int64_t>(a, to, o);
  if (from_large && !to_large) return recast_offsets<int64_t, int32_t>(a, to, o);
  return recast_offsets<int64_t, int64_t>(a, to, o);
}

// List-like casts with an element-wise cast of the items.
Result<ArrayRef> cast_list(const Array& a, const DataType& to, const CastOptions& o) {
  const DataType& from = a.type();
  const FieldRef& item = to.item_field();
  // Items and per-list [start, end) in the source items.
  ArrayRef items;
  std::vector<int64_t> starts, ends;
  int64_t n = a.len();
  if (from.id() == TypeId::FixedSizeList) {
    const auto& f = static_cast<const FixedSizeListArray&>(a);
    items = f.values();
    int64_t s = f.value_length();
    for (int64_t i = 0; i < n; ++i) {
      // The child values are not shifted by the array's own offset, so it is added here. With size
      // 3 and offset 2, row 0 covers items 6 to 9, end excluded.
      starts.push_back((a.offset() + i) * s);
      ends.push_back((a.offset() + i + 1) * s);
    }
  } else if (from.id() == TypeId::List) {
    const auto& l = static_cast<const ListArray&>(a);
    items = l.values();
    for (int64_t i = 0; i < n; ++i) {
      starts.push_back(l.value_offsets()[size_t(i)]);
      ends.push_back(l.value_offsets()[size_t(i) + 1]);
    }
  } else {
    const auto& l = static_cast<const LargeListArray&>(a);
    items = l.values();
    for (int64_t i = 0; i < n; ++i) {
      starts.push_back(l.value_offsets()[size_t(i)]);
      ends.push_back(l.value_offsets()[size_t(i) + 1]);
    }
  }
  auto nulls = a.nulls();
  if (to.id() == TypeId::FixedSizeList) {
    int64_t size = to.fixed_size();
    // Every valid list must have the target size; in tolerant mode others become null.
    NullBufferBuilder nb{size_t(n)};
    std::vector<std::pair<size_t, size_t>> picks;
    // Source 0 is the real items and source 1 a run of `size` nulls. A null row picks from source
    // 1, because a fixed-size list needs `size` items even under a null.
    std::vector<ArrayRef> srcs{items, new_null_array(items->type(), size)};
    for (int64_t i = 0; i < n; ++i) {
      bool valid = !(nulls && nulls->is_null(size_t(i)));
      // The length is checked only for valid rows; a null list of another length is simply padded.
      if (valid && ends[size_t(i)] - starts[size_t(i)] != size) {
        if (o.safe)
          return pv::Err(Error::cast(fmt::format("Cannot cast to FixedSizeList({}): value at index {} has length {}",
                                                 size, i, ends[size_t(i)] - starts[size_t(i)])));
        valid = false;
      }
      nb.append(valid);
      for (int64_t k = 0; k < size; ++k)
        picks.push_back(valid ? std::pair<size_t, size_t>{0, size_t(starts[size_t(i)] + k)}
                              : std::pair<size_t, size_t>{1, size_t(k)});
    }
    // With nothing to gather, an empty array of the item type stands in. That covers both no rows
    // and a list size of 0.
    ArrayRef gathered = picks.empty() ? new_empty_array(items->type()) : PV_TRY(interleave(srcs, picks));
    auto cast_items = PV_TRY(cast(*gathered, item->type(), o));
    auto r = PV_TRY(FixedSizeListArray::try_new(item, int32_t(size), cast_items, nb.finish()));
    if (n == 0) return ArrayRef(r);
    return ArrayRef(r);
  }
  // To List / LargeList: items of the visible lists, offsets rebased.
  int64_t first = n ? starts[0] : 0;
  int64_t last = n ? ends[size_t(n - 1)] : 0;
  // Lists that follow each other without gaps can share a slice of the items; with gaps the items
  // have to be gathered. Ranges [0,2) and [5,6) pick items 0, 1 and 5 and give offsets 0, 2, 3.
  bool contiguous = true;
  for (int64_t i = 1; i < n; ++i)
    if (starts[size_t(i)] != ends[size_t(i - 1)]) contiguous = false;
  ArrayRef visible;
  std::vector<int64_t> offs{0};
  if (contiguous) {
    visible = items->slice(first, last - first);
    for (int64_t i = 0; i < n; ++i) offs.push_back(ends[size_t(i)] - first);
  } else {
    std::vector<std::pair<size_t, size_t>> picks;
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t k = starts[size_t(i)]; k < ends[size_t(i)]; ++k) picks.push_back({0, size_t(k)});
      offs.push_back(int64_t(picks.size()));
    }
    visible = picks.empty() ? new_empty_array(items->type()) : PV_TRY(interleave({items}, picks));
  }
  // Only items within the ranges of the visible rows are cast, so a bad value outside a slice
  // cannot fail it.
  auto cast_items = PV_TRY(cast(*visible, item->type(), o));
  if (to.id() == TypeId::List) {
    // The last offset is the largest, so checking it alone covers the narrowing of all the others.
    if (offs.back() > INT32_MAX) return pv::Err(Error::cast("List offsets overflow 32 bits"));
    std::vector<int32_t> o32(offs.begin(), offs.end());
    auto r = PV_TRY(ListArray::try_new(item, Buffer::from_vector(o32), cast_items, nulls));
    return ArrayRef(r);
  }
  auto r = PV_TRY(LargeListArray::try_new(item, Buffer::from_vector(offs), cast_items, nulls));
  return ArrayRef(r);
}

Result<ArrayRef> to_dictionary(const Array& a, const DataType& to, const CastOptions& o) {
  // Values are converted before they are compared, so inputs that become equal share an entry: 1.2
  // and 1.4 cast to integers both map to 1. Slots that fail in tolerant mode arrive as nulls and
  // get null keys.
  auto values = PV_TRY(cast(a, to.dictionary_value(), o));
  // Distinct values in first-seen order, keyed by their bytes.
  const ArrayData& d = values->data();
  std::unordered_map<std::string, int64_t> seen;
  std::vector<std::pair<size_t, size_t>> picks;
  std::vector<std::optional<int64_t>> keys;
  auto w = d.type().primitive_width();
  // The loop below can form a byte key only for fixed-width, string, binary and Boolean values.
  if (!w && !d.type().is_byte_array() && d.type().id() != TypeId::Boolean) return pv::Err(not_supported(a.type(), to));
  for (int64_t i = 0; i < d.len(); ++i) {
    if (d.is_null(i)) {
      keys.push_back(std::nullopt);
      continue;
    }
    std::string k;
    if (w) {
      // The raw buffer ignores the array's offset, so it is added by hand. Comparing bytes keeps
      // 0.0 and -0.0 as separate entries.
      k.assign(reinterpret_cast<const char*>(d.buffer(0).data()) + size_t(d.offset() + i) * size_t(*w), size_t(*w));
    } else if (d.type().id() == TypeId::Boolean) {
      k = static_cast<const BooleanArray&>(*values).value(i) ? "1" : "0";
    } else {
      k = std::string(*str_value(*values, i));
    }
    // If the value was seen before, `emplace` leaves the old entry in place and `it` points to its
    // index. For a, b, a the picks are rows 0 and 1 and the keys are 0, 1, 0.
    auto [it, inserted] = seen.emplace(std::move(k), int64_t(picks.size()));
    if (inserted) picks.push_back({0, size_t(i)});
    keys.push_back(it->second);
  }
  ArrayRef dict = picks.empty() ? new_empty_array(values->type()) : PV_TRY(interleave({values}, picks));
  // Keys are narrowed in safe mode whatever `o` says, since a key that does not fit would
  // otherwise silently become a null row. An Int8 key holds indices up to 127, so the 129th
  // distinct value fails.
  auto key_arr =
      PV_TRY(cast(*Int64Array::from(keys), to.dictionary_key(), CastOptions{true}).transform_error([](Error) {
        return Error::dictionary_key_overflow();
      }));
  auto r = PV_TRY(DictionaryArray::try_new(*key_arr, dict));
  return ArrayRef(r);
}

}  // namespace

// Decides by type alone; single values can still fail later. `cast` consults it before choosing a
// route, so a new conversion has to be added in both places.
bool can_cast_types(const DataType& from, const DataType& to) {
  if (from == to) return true;
  TypeId f = from.id(), t = to.id();
  if (from.is_unsupported_layout() || to.is_unsupported_layout()) return false;
  if (f == TypeId::Null) return true;
  if (f == TypeId::Dictionary) {
    // The old key type does not matter here; whether the keys fit the new one shows only when they
    // are cast.
    if (t == TypeId::Dictionary)
      return to.dictionary_key().is_integer() && can_cast_types(from.dictionary_value(), to.dictionary_value());
    return can_cast_types(from.dictionary_value(), to);
  }
  if (t == TypeId::Dictionary) {
    const DataType& v = to.dictionary_value();
    // Mirrors the value types for which `to_dictionary` can form a key.
    bool value_ok = v.primitive_width().has_value() || v.is_byte_array() || v.id() == TypeId::Boolean;
    return to.dictionary_key().is_integer() && value_ok && can_cast_types(from, v);
  }
  if (is_num(from) && is_num(to)) return true;
  if ((f == TypeId::Boolean && is_num(to)) || (is_num(from) && t == TypeId::Boolean)) return true;
  // Time32, Time64 and Duration are missing from both string rules, so they convert neither to nor
  // from text.
  if (to.is_string() &&
      (is_num(from) || f == TypeId::Boolean || f == TypeId::Date32 || f == TypeId::Date64 || f == TypeId::Timestamp))
    return true;
  if (from.is_string() &&
      (is_num(to) || t == TypeId::Boolean || t == TypeId::Date32 || t == TypeId::Date64 || t == TypeId::Timestamp))
    return true;
  if (from.is_byte_array() && to.is_byte_array()) return true;
  if (f == TypeId::FixedSizeBinary && to.is_binary()) return true;
  bool ft = is_time_like(f), tt = is_time_like(t);
  if (ft && tt) {
    auto ts_like = [](TypeId x) { return x == TypeId::Timestamp || x == TypeId::Date32 || x == TypeId::Date64; };
    auto clock = [](TypeId x) { return x == TypeId::Time32 || x == TypeId::Time64; };
    if (ts_like(f) && ts_like(t)) return true;
    if (clock(f) && clock(t)) return true;
    if (f == TypeId::Duration && t == TypeId::Duration) return true;
    return false;
  }
  if ((from.is_integer() && tt) || (ft && to.is_integer())) return true;
  bool fl = from.is_list() || f == TypeId::FixedSizeList;
  bool tl = to.is_list() || t == TypeId::FixedSizeList;
  if (fl && tl) {
    // Two fixed sizes that differ can never match. From a variable-size list the lengths are known
    // only per row, so `cast_list` checks them.
    if (f == TypeId::FixedSizeList && t == TypeId::FixedSizeList && from.fixed_size() != to.fixed_size()) return false;
    return can_cast_types(from.item_type(), to.item_type());
  }
  if (f == TypeId::Struct && t == TypeId::Struct) {
    // Struct fields are paired by position and their names are not compared, so the counts have to
    // be equal.
    if (from.fields().size() != to.fields().size()) return false;
    for (size_t i = 0; i < from.fields().size(); ++i)
      if (!can_cast_types(from.fields()[i]->type(), to.fields()[i]->type())) return false;
    return true;
  }
  return false;
}

// The order of the branches matters: dictionaries are unwrapped first, and text is handled before
// temporal types, so later branches can rely on what earlier ones have taken out.
Result<ArrayRef> cast(const Array& a, const DataType& to, const CastOptions& o) {
  const DataType& from = a.type();
  // A full-length slice yields an owning ArrayRef from the plain reference.
  if (from == to) return a.slice(0, a.len());
  if (!can_cast_types(from, to)) return pv::Err(not_supported(from, to));
  TypeId f = from.id(), t = to.id();
  if (f == TypeId::Null) return new_null_array(to, a.len());
  if (f == TypeId::Dictionary) {
    const auto& d = static_cast<const DictionaryArray&>(a);
    if (t == TypeId::Dictionary) {
      // Keys and values are converted apart, so rows are not expanded. The key cast is always
      // safe, because a key that does not fit must not turn its row into a null. Entries that
      // become equal are not merged.
      auto keys = PV_TRY(cast(*d.keys(), to.dictionary_key(), CastOptions{true}));
      auto values = PV_TRY(cast(*d.values(), to.dictionary_value(), o));
      auto r = PV_TRY(DictionaryArray::try_new(*keys, values));
      return ArrayRef(r);
    }
    // Expands the dictionary to one value per row, then starts over with the plain type.
    auto plain = PV_TRY(take(*d.values(), *d.keys()));
    return cast(*plain, to, o);
  }
  if (t == TypeId::Dictionary) return to_dictionary(a, to, o);
  // The types are not identical but `equals_datatype` accepts them as the same kind of data, so
  // the buffers are reused under the new label.
  if (from.equals_datatype(to)) return make_array(a.data().with_type_unchecked(to));
  if (is_num(from) && is_num(to)) return cast_numeric(a, to, o);
  if (f == TypeId::Boolean && is_num(to)) {
    auto ints = Int8Array::from_values({});
    // Booleans become 0 and 1 first, and the numeric route does the rest, including decimal
    // scaling: true at scale 2 is stored as 100.
    Int8Builder b(size_t(a.len()));
    const auto& ba = static_cast<const BooleanArray&>(a);
    for (int64_t i = 0; i < a.len(); ++i) {
      if (ba.is_null(i)) {
        b.append_null();
      } else {
        b.append_value(ba.value(i) ? 1 : 0);
      }
    }
    return cast(*b.finish(), to, o);
  }
  if (is_num(from) && t == TypeId::Boolean) {
    // Runs in tolerant mode so that a value beyond the float path shows up as a null instead of an
    // error.
    auto as_f = PV_TRY(cast(a, DataType::float64(), CastOptions{false}));
    BooleanBuilder b(size_t(a.len()));
    const auto& fa = static_cast<const Float64Array&>(*as_f);
    for (int64_t i = 0; i < a.len(); ++i) {
      // The source's own nulls must be tested first; after that, a null in `fa` can only come from
      // a failed conversion.
      if (a.is_null(i)) {
        b.append_null();
      } else if (fa.is_null(i)) {
        // Decimal values too wide for a float are still nonzero.
        b.append_value(true);
      } else {
        // NaN compares unequal to 0 and so becomes true.
        b.append_value(fa.value(i) != 0);
      }
    }
    return ArrayRef(b.finish());
  }
  if (to.is_string() && !from.is_byte_array()) return to_string_array(a, to);
  if (from.is_string() && !to.is_byte_array()) return from_string_array(a, to, o);
  if (from.is_byte_array() && to.is_byte_array()) return cast_bytes(a, to, o);
  if (f == TypeId::FixedSizeBinary && to.is_binary()) {
    const auto& fb = static_cast<const FixedSizeBinaryArray&>(a);
    if (t == TypeId::Binary) {
      // The total byte count is known in advance from the fixed width, so it is given to the
      // builder along with the row count.
      BinaryBuilder b(size_t(a.len()), size_t(a.len()) * size_t(fb.value_length()));
      for (int64_t i = 0; i < a.len(); ++i) {
        if (a.is_null(i)) {
          b.append_null();
        } else {
          b.append_value(fb.value(i));
        }
      }
      auto r = PV_TRY(b.finish());
      return ArrayRef(r);
    }
    LargeBinaryBuilder b(size_t(a.len()), size_t(a.len()) * size_t(fb.value_length()));
    for (int64_t i = 0; i < a.len(); ++i) {
      if (a.is_null(i)) {
        b.append_null();
      } else {
        b.append_value(fb.value(i));
      }
    }
    auto r = PV_TRY(b.finish());
    return ArrayRef(r);
  }
  // Text sources and targets have returned above, so what arrives here is a pair of temporal types
  // or a temporal type and an integer.
  if (is_time_like(f) || is_time_like(t)) return cast_temporal(a, to, o);
  if ((from.is_list() || f == TypeId::FixedSizeList) && (to.is_list() || t == TypeId::FixedSizeList))
    return cast_list(a, to, o);
  if (f == TypeId::Struct && t == TypeId::Struct) {
    const auto& s = static_cast<const StructArray&>(a);
    std::vector<ArrayRef> cols;
    // Each column is cast to the field at the same position with the same options, so in safe mode
    // one bad value in any column fails the whole struct. The struct's own nulls are carried over.
    for (size_t i = 0; i < s.num_columns(); ++i) cols.push_back(PV_TRY(cast(*s.column(i), to.fields()[i]->type(), o)));
    auto r = PV_TRY(StructArray::try_new(to.fields(), std::move(cols), s.nulls()));
    return ArrayRef(r);
  }
  return pv::Err(not_supported(from, to));
}

}  // namespace pv::columnar
