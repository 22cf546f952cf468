// Element-wise kernels: comparisons, arithmetic, shifts, boolean logic,
// null tests, LIKE, string concatenation and IN-lists.
#include <fmt/format.h>

#include <unicode/uchar.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pv/columnar/builder.h"
#include "pv/columnar/compute.h"
#include "pv/columnar/internal/dispatch.h"
#include "pv/columnar/internal/line_aligned.h"
#include "pv/columnar/total_order.h"

namespace pv::columnar {

namespace {

// Length of the result and the row of each side for row i.
struct Broadcast {
  // Rows in the result: 1 when both sides are scalars, otherwise the length of an array side.
  int64_t len;
  // Set for a scalar side, whose row 0 then stands in for each result row: with `rs` set, r(5) is
  // 0 while l(5), for an array, is 5.
  bool ls, rs;
  int64_t l(int64_t i) const { return ls ? 0 : i; }
  int64_t r(int64_t i) const { return rs ? 0 : i; }
};

// Fails only for two arrays of unequal length; `what` names the operation in that message. A
// scalar against an empty array gives len 0, so the row loops of the kernels do nothing. Kernels
// call this before they touch any value, because the lengths it accepts are what keeps l(i) and
// r(i) in range.
Result<Broadcast> broadcast(const Datum& a, const Datum& b, const char* what) {
  if (!a.is_scalar && !b.is_scalar && a.len() != b.len())
    return pv::Err(Error::compute(
        fmt::format("Cannot perform {} on arrays of different length ({} and {})", what, a.len(), b.len())));
  int64_t len = a.is_scalar && b.is_scalar ? 1 : (a.is_scalar ? b.len() : a.len());
  return Broadcast{len, a.is_scalar, b.is_scalar};
}

// Nulls of the result: valid where both sides are valid.
std::optional<NullBuffer> combined_nulls(const Datum& a, const Datum& b, const Broadcast& bc) {
  auto an = a.array->logical_nulls();
  auto bn = b.array->logical_nulls();
  // Stretches the nulls of a scalar side to the result: a null scalar makes all bc.len rows null,
  // a valid one contributes nothing. Without this step a one-row mask would be united with a mask
  // of bc.len rows.
  auto expand = [&](const std::optional<NullBuffer>& n, bool scalar) -> std::optional<NullBuffer> {
    if (!n || !scalar) return n;
    if (n->is_null(0)) return NullBuffer::new_null(size_t(bc.len));
    return std::nullopt;
  };
  return NullBuffer::union_(expand(an, bc.ls), expand(bn, bc.rs));
}

// Turns a three-way comparison into the operator's answer. Only the sign of `c` counts: a negative
// one satisfies Lt, LtEq and NotEq. The return after the switch is reached only by a value outside
// the enum.
bool cmp_result(CmpOp op, int c) {
  switch (op) {
    case CmpOp::Eq:
      return c == 0;
    case CmpOp::NotEq:
      return c != 0;
    case CmpOp::Lt:
      return c < 0;
    case CmpOp::LtEq:
      return c <= 0;
    case CmpOp::Gt:
      return c > 0;
    case CmpOp::GtEq:
      return c >= 0;
  }
  return false;
}

template <class N>
std::string num_str(const N& v) {
  if constexpr (std::is_same_v<N, i128>) {
    return i128_to_string(v);
  } else if constexpr (std::is_same_v<N, int8_t> || std::is_same_v<N, uint8_t>) {
    // As an int, an 8-bit value is certain to print as a number, 65 and not A.
    return fmt::format("{}", int(v));
  } else {
    return fmt::format("{}", v);
  }
}

// The `n` (at most 64) bits from bit `offset` of `bits`, first bit lowest.
// Reads no byte past the last one holding a requested bit.
inline uint64_t load_bits(const uint8_t* bits, size_t offset, size_t n) {
  const uint8_t* p = bits + (offset >> 3);
  const unsigned shift = unsigned(offset & 7);
  // Bytes the request touches: offset 5 with n = 64 gives shift 5 and (5 + 64 + 7) / 8 = 9, while
  // offset 3 with n = 4 gives 14 / 8 = 1.
  const size_t bytes = (shift + n + 7) / 8;
  uint64_t word = 0;
  std::memcpy(&word, p, std::min<size_t>(bytes, 8));
  uint64_t v = word >> shift;
  // An unaligned full word spills into a ninth byte. That needs a shift of at least 1, so 64 -
  // shift stays below 64 and is a defined shift. With shift 5 the low five bits of the byte land
  // at bits 59 to 63.
  if (bytes == 9) v |= uint64_t(p[8]) << (64 - shift);
  // The last byte may bring along bits beyond the n requested, which are cleared here. n = 64 is
  // kept apart because shifting a 64-bit value by 64 is undefined.
  return n < 64 ? v & ((uint64_t(1) << n) - 1) : v;
}

// The n lowest bits set: low_bits(5) is 31. It serves as the mask for a partial last word and as
// the word of a side that is true, or valid, in all its rows.
inline uint64_t low_bits(size_t n) { return n < 64 ? (uint64_t(1) << n) - 1 : ~uint64_t(0); }

// Stores word `w` (bits [64 * w, 64 * w + 64)) of a bitmap of `total_bytes` bytes.
inline void store_word(uint8_t* out, size_t w, uint64_t word, size_t total_bytes) {
  // The last word may be partial: with 9 bytes in total, word 1 copies 9 - 8 = 1 byte, so the
  // write stays inside the buffer. 8 * w must be below `total_bytes`, or the unsigned subtraction
  // wraps.
  std::memcpy(out + 8 * w, &word, std::min<size_t>(8, total_bytes - 8 * w));
}

// A bitmap of `len` bits whose word w is f(64 * w, bits in that word);
// bits past `len` are cleared.
template <class F>
Buffer pack_words(size_t len, F&& f) {
  const size_t total = bit_bytes(len);
  MutableBuffer out = MutableBuffer::from_len_zeroed(total);
  for (size_t base = 0, w = 0; base < len; base += 64, ++w) {
    // For len = 70 the two words cover 64 and 6 rows. The mask below drops what f leaves above
    // those 6, which is why callers such as `not_` may return a plain complement.
    const size_t n = std::min<size_t>(64, len - base);
    store_word(out.data(), w, f(base, n) & low_bits(n), total);
  }
  return out.into_buffer();
}

// A bitmap of `len` bits with bit i = f(i), built 64 bits at a time.
// `LaneBytes` is the width of the values f compares: with 4, the per-row
// flags are as wide as the values, so that the compares need no narrowing
// to bytes, and are packed to bytes sixteen at a time.
template <size_t LaneBytes = 1, class F>
Buffer pack_bits(int64_t len, F&& f) {
  return pack_words(size_t(len), [&](size_t base, size_t n) {
    const auto at = int64_t(base);
    uint64_t w = 0;
    // Full words take the flag arrays, which call f for exactly 64 rows. A tail of fewer rows goes
    // bit by bit in the else branch, since f must not be asked for rows past the end.
    if (n == 64 && std::endian::native == std::endian::little) {
#if defined(__SSE2__)
      if constexpr (LaneBytes == 4) {
        // All ones for a true row, in lanes of four bytes (vector compares
        // as they come), then sixteen lanes narrowed with saturation to
        // sixteen bytes and their top bits taken.
        alignas(16) int32_t flags[64];
        for (int j = 0; j < 64; ++j) flags[j] = f(at + j) ? -1 : 0;
        for (int k = 0; k < 4; ++k) {
          const auto* p = reinterpret_cast<const __m128i*>(flags + 16 * k);
          const __m128i lo = _mm_packs_epi32(_mm_load_si128(p), _mm_load_si128(p + 1));
          const __m128i hi = _mm_packs_epi32(_mm_load_si128(p + 2), _mm_load_si128(p + 3));
          // Each group of sixteen rows yields sixteen bits, placed at 16 * k. If only row 17 is
          // true, group k = 1 has bit 1 set and the word gets bit 17.
          w |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_packs_epi16(lo, hi)))) << (16 * k);
        }
        return w;
      }
      // One byte per row first, all ones for a true row (a loop the
      // compiler turns into vector compares narrowed to bytes), then the
      // top bit of sixteen bytes at a time.
      alignas(16) uint8_t flags[64];
      for (int j = 0; j < 64; ++j) flags[j] = f(at + j) ? 0xFF : 0;
      for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(flags + 16 * k));
        w |= uint64_t(uint32_t(_mm_movemask_epi8(v))) << (16 * k);
      }
#else
      // One byte per row first (a loop the compiler turns into vector
      // compares), then eight bytes of 0/1 to eight bits by a multiply.
      uint8_t flags[64];
      for (int j = 0; j < 64; ++j) flags[j] = uint8_t(f(at + j));
      for (int k = 0; k < 8; ++k) {
        uint64_t x;
        std::memcpy(&x, flags + 8 * k, 8);
        // The product adds shifted copies of the eight bytes so that byte j lands at bit 56 + j,
        // and the shift by 56 leaves one byte with the first row lowest. The flags must be exactly
        // 0 or 1; larger ones would carry into their neighbours.
        w |= ((x * 0x0102040810204080ULL) >> 56) << (8 * k);
      }
#endif
    } else {
      for (size_t j = 0; j < n; ++j) w |= uint64_t(f(at + int64_t(j))) << j;
    }
    return w;
  });
}

// The operator is a template argument, so the choice is made at compile time and the row loops
// carry no switch.
template <CmpOp Op, class K>
inline bool apply_cmp(const K& x, const K& y) {
  if constexpr (Op == CmpOp::Eq) return x == y;
  if constexpr (Op == CmpOp::NotEq) return x != y;
  if constexpr (Op == CmpOp::Lt) return x < y;
  if constexpr (Op == CmpOp::LtEq) return x <= y;
  if constexpr (Op == CmpOp::Gt) return x > y;
  if constexpr (Op == CmpOp::GtEq) return x >= y;
}

// Value bits of a numeric comparison, with a loop of its own for each of
// array-array, array-scalar and scalar-array.
template <CmpOp Op, class N>
Buffer compare_values(const N* a, const N* b, const Broadcast& bc) {
  // Four-byte values compare in lanes of their own width; wider ones gain
  // nothing from it without 64-bit vector compares.
  constexpr size_t lane = sizeof(N) == 4 ? 4 : 1;
  // Two scalars make a single row, and both keys come from row 0 whatever row is asked for.
  if (bc.ls && bc.rs)
    return pack_bits(bc.len, [&](int64_t) { return apply_cmp<Op>(total_order_key(a[0]), total_order_key(b[0])); });
  if (bc.rs) {
    // The key of the scalar is computed once, outside the loop, instead of once for each row.
    const auto y = total_order_key(b[0]);
    return pack_bits<lane>(bc.len, [&](int64_t i) { return apply_cmp<Op>(total_order_key(a[i]), y); });
  }
  if (bc.ls) {
    const auto x = total_order_key(a[0]);
    return pack_bits<lane>(bc.len, [&](int64_t i) { return apply_cmp<Op>(x, total_order_key(b[i])); });
  }
  return pack_bits<lane>(bc.len,
                         [&](int64_t i) { return apply_cmp<Op>(total_order_key(a[i]), total_order_key(b[i])); });
}

template <class N>
Buffer compare_values(CmpOp op, const N* a, const N* b, const Broadcast& bc) {
  // Chooses the operator once, before any row is read. GtEq leaves the switch and is served by the
  // return below it, so that each path through the function returns a buffer.
  switch (op) {
    case CmpOp::Eq:
      return compare_values<CmpOp::Eq>(a, b, bc);
    case CmpOp::NotEq:
      return compare_values<CmpOp::NotEq>(a, b, bc);
    case CmpOp::Lt:
      return compare_values<CmpOp::Lt>(a, b, bc);
    case CmpOp::LtEq:
      return compare_values<CmpOp::LtEq>(a, b, bc);
    case CmpOp::Gt:
      return compare_values<CmpOp::Gt>(a, b, bc);
    case CmpOp::GtEq:
      break;
  }
  return compare_values<CmpOp::GtEq>(a, b, bc);
}

}  // namespace

// Works in one of two ways. Integers, floats and i128 run through `compare_values` on the raw
// values; other types go row by row through a comparator from `make_comparator`. Both share the
// mask of `combined_nulls`, so a null on either side gives a null row.
Result<std::shared_ptr<BooleanArray>> compare(CmpOp op, const Datum& left, const Datum& right) {
  auto bc = PV_TRY(broadcast(left, right, "comparison operation"));
  const Array& l = *left.array;
  const Array& r = *right.array;
  // The typed loop reads both sides as the native type of the left one, so unequal types have to
  // be turned away before it.
  if (!l.type().equals_datatype(r.type()))
    return pv::Err(Error::invalid_argument(fmt::format("Invalid comparison operation: {} {} {}", l.type().to_string(),
                                                       op == CmpOp::Eq ? "==" : "<=>", r.type().to_string())));
  auto nulls = combined_nulls(left, right, bc);
  // Plain numbers: a typed loop (floats by their total order).
  std::shared_ptr<BooleanArray> fast;
  internal::dispatch_primitive(l.type(), [&](auto tag) {
    using N = typename decltype(tag)::type::Native;
    // Types that fail this test, pv::f16 among them, leave `fast` empty and fall through to the
    // comparator below.
    if constexpr (std::is_integral_v<N> || std::is_floating_point_v<N> || std::is_same_v<N, i128>) {
      const N* a = l.data().values<N>(0);
      const N* b = r.data().values<N>(0);
      // Value bits are computed for null rows as well, from whatever their slots hold; only the
      // mask marks those rows as null. Anyone reading the bits has to consult the mask.
      fast = BooleanArray::from_buffers(BooleanBuffer(compare_values(op, a, b, bc), 0, size_t(bc.len)), nulls);
    }
  });
  if (fast) return fast;
  auto cmp = PV_TRY(make_comparator(l, r));
  BooleanBufferBuilder bits(size_t(bc.len));
  for (int64_t i = 0; i < bc.len; ++i) {
    // The comparator is not asked about null rows; they get a false bit under the mask.
    if (nulls && nulls->is_null(size_t(i))) {
      bits.append(false);
      continue;
    }
    bits.append(cmp_result(op, cmp(bc.l(i), bc.r(i))));
  }
  return BooleanArray::from_buffers(bits.finish(), std::move(nulls));
}

// Unlike `compare`, this consults no null mask: the comparator sees null rows too, and a row is
// true exactly when it returns 0. The result therefore has no nulls. There is no type check here
// either; an error from `make_comparator` is passed on.
Result<std::shared_ptr<BooleanArray>> not_distinct(const Datum& left, const Datum& right) {
  auto bc = PV_TRY(broadcast(left, right, "comparison operation"));
  auto cmp = PV_TRY(make_comparator(*left.array, *right.array));
  BooleanBufferBuilder bits(size_t(bc.len));
  for (int64_t i = 0; i < bc.len; ++i) bits.append(cmp(bc.l(i), bc.r(i)) == 0);
  return BooleanArray::from_buffers(bits.finish(), std::nullopt);
}

// ---------------------------------------------------------------------------
namespace {

const char* op_sym(ArithOp op) {
  switch (op) {
    case ArithOp::Add:
      return "+";
    case ArithOp::Sub:
      return "-";
    case ArithOp::Mul:
      return "*";
    case ArithOp::Div:
      return "/";
    case ArithOp::Rem:
      return "%";
  }
  return "?";
}

// Computes one row. Floats follow IEEE rules and return no error, so 1.0 / 0.0 is infinity.
// Integers and i128 return an error for a zero divisor and for a result that does not fit, with
// the operands spelled out in the overflow message.
template <class N>
Result<N> checked_op(ArithOp op, N a, N b) {
  N out{};
  if constexpr (std::is_floating_point_v<N>) {
    switch (op) {
      case ArithOp::Add:
        return a + b;
      case ArithOp::Sub:
        return a - b;
      case ArithOp::Mul:
        return a * b;
      case ArithOp::Div:
        return a / b;
      case ArithOp::Rem:
        return N(std::fmod(a, b));
    }
    return out;
  } else {
    bool overflow = false;
    switch (op) {
      case ArithOp::Add:
        // The builtin stores the wrapped result and reports whether it differs from the true one:
        // for int8_t, 100 + 100 stores -56 and returns true, so `out` is not used.
        overflow = __builtin_add_overflow(a, b, &out);
        break;
      case ArithOp::Sub:
        overflow = __builtin_sub_overflow(a, b, &out);
        break;
      case ArithOp::Mul:
        overflow = __builtin_mul_overflow(a, b, &out);
        break;
      case ArithOp::Div:
      case ArithOp::Rem:
        // Tested before the division, because dividing an integer by zero is undefined.
        if (b == 0) return pv::Err(Error::divide_by_zero());
        if constexpr (std::is_signed_v<N> || std::is_same_v<N, i128>) {
          // The quotient of the lowest value and -1 does not fit: for int8_t, -128 / -1 would be
          // 128. Rem shares the test because C++ leaves the remainder undefined whenever the
          // quotient cannot be represented.
          if (b == N(-1) && a == std::numeric_limits<N>::min()) {
            overflow = true;
            break;
          }
        }
        out = op == ArithOp::Div ? N(a / b) : N(a % b);
        break;
    }
    if (overflow)
      return pv::Err(
          Error::overflow(fmt::format("Overflow happened on: {} {} {}", num_str(a), op_sym(op), num_str(b))));
    return out;
  }
}

// Runs `checked_op` over the rows and returns the first error, giving up the partly filled buffer.
// T::Native has to be the storage type of both sides; `arithmetic` makes sure of that by comparing
// the types first.
template <class T>
Result<ArrayRef> arith_typed(ArithOp op, const Datum& left, const Datum& right, const Broadcast& bc,
                             const DataType& out_type) {
  using N = typename T::Native;
  const N* a = left.array->data().template values<N>(0);
  const N* b = right.array->data().template values<N>(0);
  auto nulls = combined_nulls(left, right, bc);
  MutableBuffer out(size_t(bc.len) * sizeof(N));
  out.resize(size_t(bc.len) * sizeof(N));
  N* o = out.typed_data<N>();
  for (int64_t i = 0; i < bc.len; ++i) {
    // Null rows are skipped before the operation, so a zero divisor or an overflow hidden under a
    // null raises no error. Their slots are zeroed, which keeps the output independent of the
    // hidden values.
    if (nulls && nulls->is_null(size_t(i))) {
      o[i] = N{};
      continue;
    }
    if constexpr (std::is_same_v<N, pv::f16>) {
      // Half floats are computed as float and narrowed once at the end. Calling value() without a
      // test is fine here because the float branch of `checked_op` has no error return.
      float x = a[bc.l(i)].to_f32(), y = b[bc.r(i)].to_f32();
      float v = checked_op<float>(op, x, y).value();
      o[i] = pv::f16(v);
    } else {
      o[i] = PV_TRY(checked_op<N>(op, a[bc.l(i)], b[bc.r(i)]));
    }
  }
  return make_array(ArrayData::new_unchecked(out_type, bc.len, std::move(nulls), {out.into_buffer()}, {}));
}

}  // namespace

Result<ArrayRef> arithmetic(ArithOp op, const Datum& left, const Datum& right) {
  auto bc = PV_TRY(broadcast(left, right, "arithmetic operation"));
  const DataType& lt = left.array->type();
  const DataType& rt = right.array->type();
  // Both sides must have one and the same type; no casts are made here, so the caller has to bring
  // the operands to a common type.
  if (lt != rt)
    return pv::Err(Error::invalid_argument(
        fmt::format("Invalid arithmetic operation: {} {} {}", lt.to_string(), op_sym(op), rt.to_string())));
  // Add and Sub on decimals of one type work directly on the 128-bit integers, and the result
  // carries the input's type. Mul, Div and Rem get no such branch and end in the error below.
  if (lt.id() == TypeId::Decimal128 && (op == ArithOp::Add || op == ArithOp::Sub))
    return arith_typed<Decimal128Type>(op, left, right, bc, lt);
  if (!lt.is_integer() && !lt.is_floating())
    return pv::Err(Error::invalid_argument(
        fmt::format("Invalid arithmetic operation: {} {} {}", lt.to_string(), op_sym(op), rt.to_string())));
  // A starting value for the lambda to overwrite. It is what the caller gets if the dispatch finds
  // no type that the lambda handles. `negate`, `shift` and `bitwise` use the same scheme.
  Result<ArrayRef> out = pv::Err(Error::compute("unreachable"));
  internal::dispatch_primitive(lt, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_arithmetic_v<typename T::Native> || std::is_same_v<typename T::Native, pv::f16>)
      out = arith_typed<T>(op, left, right, bc, lt);
  });
  return out;
}

// Negates floats by sign alone and integers and decimals with an overflow check. Unsigned integers
// are refused outright. The input's null mask is passed on with the result.
Result<ArrayRef> negate(const Array& a) {
  const DataType& t = a.type();
  if (!t.is_signed_integer() && !t.is_floating() && t.id() != TypeId::Decimal128)
    return pv::Err(Error::invalid_argument("Invalid negation of " + t.to_string()));
  Result<ArrayRef> out = pv::Err(Error::compute("unreachable"));
  internal::dispatch_primitive(t, [&](auto tag) {
    using T = typename decltype(tag)::type;
    using N = typename T::Native;
    if constexpr (std::is_arithmetic_v<N> || std::is_same_v<N, i128> || std::is_same_v<N, pv::f16>) {
      const N* v = a.data().values<N>(0);
      MutableBuffer buf(size_t(a.len()) * sizeof(N));
      buf.resize(size_t(a.len()) * sizeof(N));
      N* o = buf.typed_data<N>();
      for (int64_t i = 0; i < a.len(); ++i) {
        if constexpr (std::is_same_v<N, pv::f16>) {
          // Flips the sign bit alone, which negates zeros, infinities and NaNs alike and needs no
          // trip through float.
          o[i] = pv::f16::from_bits(uint16_t(v[i].to_bits() ^ 0x8000u));
        } else if constexpr (std::is_floating_point_v<N>) {
          o[i] = -v[i];
        } else {
          // The lowest two's complement value has no positive counterpart: for int8_t, -(-128)
          // would be 128. Only valid rows are tested, so a minimum hidden under a null does no
          // harm. The return leaves just the lambda; the error travels out in `out`.
          if (a.is_valid(i) && v[i] == std::numeric_limits<N>::min()) {
            out = pv::Err(Error::overflow(fmt::format("Overflow happened on: - {}", num_str(v[i]))));
            return;
          }
          o[i] = a.is_valid(i) ? N(-v[i]) : N{};
        }
      }
      out = make_array(ArrayData::new_unchecked(t, a.len(), a.nulls(), {buf.into_buffer()}, {}));
    }
  });
  return out;
}

namespace {
// Shared by both directions. Value and amount must have the same integer type, because both are
// read as N. No row can fail, so null rows are computed like the rest and only masked.
Result<ArrayRef> shift(const Datum& values, const Datum& amount, bool left) {
  auto bc = PV_TRY(broadcast(values, amount, "shift operation"));
  const DataType& t = values.array->type();
  if (!t.is_integer() || amount.array->type() != t)
    return pv::Err(Error::invalid_argument(fmt::format("Invalid shift operation: {} {} {}", t.to_string(),
                                                       left ? "<<" : ">>", amount.array->type().to_string())));
  Result<ArrayRef> out = pv::Err(Error::compute("unreachable"));
  internal::dispatch_integer(t.id(), [&](auto tag) {
    using N = typename decltype(tag)::type::Native;
    using U = std::make_unsigned_t<N>;
    const N* a = values.array->data().values<N>(0);
    const N* s = amount.array->data().values<N>(0);
    auto nulls = combined_nulls(values, amount, bc);
    MutableBuffer buf(size_t(bc.len) * sizeof(N));
    buf.resize(size_t(bc.len) * sizeof(N));
    N* o = buf.typed_data<N>();
    constexpr unsigned bits = sizeof(N) * 8;
    for (int64_t i = 0; i < bc.len; ++i) {
      // The amount is taken as unsigned and reduced modulo the width: for int32_t, 33 shifts by 1
      // and -1 shifts by 31. C++ leaves shifts by the width or more undefined, so the mask has to
      // stay.
      unsigned k = unsigned(U(s[bc.r(i)])) & (bits - 1);
      N v = a[bc.l(i)];
      if (left) {
        // Done on the unsigned type, so that moving bits into the sign position is well defined:
        // int8_t 64 << 1 becomes 128 and converts back to -128.
        o[i] = N(U(U(v) << k));
      } else {
        o[i] = N(v >> k);  // arithmetic for signed types
      }
    }
    out = make_array(ArrayData::new_unchecked(t, bc.len, std::move(nulls), {buf.into_buffer()}, {}));
  });
  return out;
}
}  // namespace

Result<ArrayRef> bitwise(BitOp op, const Datum& left, const Datum& right) {
  // Used for the error message and indexed by the integer value of `op`, so the order has to
  // follow that of the BitOp enumerators.
  static constexpr const char* kSymbols[] = {"&", "|", "^"};
  auto bc = PV_TRY(broadcast(left, right, "bitwise operation"));
  const DataType& t = left.array->type();
  if (!t.is_integer() || right.array->type() != t)
    return pv::Err(Error::invalid_argument(fmt::format("Invalid bitwise operation: {} {} {}", t.to_string(),
                                                       kSymbols[int(op)], right.array->type().to_string())));
  Result<ArrayRef> out = pv::Err(Error::compute("unreachable"));
  internal::dispatch_integer(t.id(), [&](auto tag) {
    using N = typename decltype(tag)::type::Native;
    const N* a = left.array->data().values<N>(0);
    const N* b = right.array->data().values<N>(0);
    auto nulls = combined_nulls(left, right, bc);
    MutableBuffer buf(size_t(bc.len) * sizeof(N));
    buf.resize(size_t(bc.len) * sizeof(N));
    N* o = buf.typed_data<N>();
    // Bit operations cannot fail, so null rows are computed too and merely masked. An `op` that is
    // neither And nor Or is taken as exclusive or.
    for (int64_t i = 0; i < bc.len; ++i) {
      const N x = a[bc.l(i)], y = b[bc.r(i)];
      o[i] = op == BitOp::And ? N(x & y) : op == BitOp::Or ? N(x | y) : N(x ^ y);
    }
    out = make_array(ArrayData::new_unchecked(t, bc.len, std::move(nulls), {buf.into_buffer()}, {}));
  });
  return out;
}

Result<ArrayRef> shift_left(const Datum& values, const Datum& amount) { return shift(values, amount, true); }
Result<ArrayRef> shift_right(const Datum& values, const Datum& amount) { return shift(values, amount, false); }

Result<std::shared_ptr<UInt32Array>> sub_scalar_checked_u32(const UInt32Array& a, uint32_t scalar) {
  // Datum holds an array by pointer, so the data of `a` is wrapped in a new shared array before
  // the general subtraction runs with the scalar on the right.
  auto r = PV_TRY(sub(Datum(std::static_pointer_cast<const Array>(std::make_shared<UInt32Array>(a.data()))),
                      Datum(ScalarValue::uint32(scalar))));
  // Rewraps the untyped result as the concrete class. This relies on the subtraction keeping the
  // type of its inputs.
  return std::make_shared<UInt32Array>(r->data());
}

// ---------------------------------------------------------------------------
namespace {

// In the Kleene forms one side can settle the result: false AND null is false, and true OR null is
// true. The plain forms give null as soon as either side is null.
enum class BoolOp { AndKleene, OrKleene, And, Or };

// One side of a boolean operation, read 64 rows at a time.
struct BoolSide {
  const uint8_t* bits = nullptr;  // values; null for a scalar
  size_t bits_offset = 0;
  const uint8_t* validity = nullptr;  // null when every row is valid
  size_t validity_offset = 0;
  bool scalar_value = false;
  bool scalar_valid = true;

  // A scalar has no bitmap and answers with its value repeated n times, so `bool_binary` needs no
  // separate loops for scalars. Bits under null rows come back as stored and have to be masked
  // with `valid`.
  uint64_t values(size_t base, size_t n) const {
    if (!bits) return scalar_value ? low_bits(n) : 0;
    return load_bits(bits, bits_offset + base, n);
  }
  uint64_t valid(size_t base, size_t n) const {
    if (!bits) return scalar_valid ? low_bits(n) : 0;
    return validity ? load_bits(validity, validity_offset + base, n) : low_bits(n);
  }
};

// The pointers lead into the buffers of `a`, which must outlive the returned value. A null scalar
// gets the value false. The offsets of the value bits and of the validity bits are kept apart,
// since they come from different places.
BoolSide bool_side(const BooleanArray& a, bool scalar) {
  BoolSide s;
  if (scalar) {
    s.scalar_valid = a.is_valid(0);
    s.scalar_value = s.scalar_valid && a.value(0);
    return s;
  }
  s.bits = a.data().buffer(0).data();
  s.bits_offset = size_t(a.offset());
  // A mask without any null in it is left out, so `valid` can answer without reading memory.
  if (const auto& n = a.nulls(); n && n->null_count() > 0) {
    s.validity = n->buffer().data();
    s.validity_offset = n->offset();
  }
  return s;
}

Result<std::shared_ptr<BooleanArray>> bool_binary(BoolOp op, const Datum& left, const Datum& right) {
  auto bc = PV_TRY(broadcast(left, right, "boolean operation"));
  const auto* l = as_boolean(*left.array);
  const auto* r = as_boolean(*right.array);
  if (!l || !r)
    return pv::Err(
        Error::invalid_argument(fmt::format("Boolean operation needs Boolean arrays, got {} and {}",
                                            left.array->type().to_string(), right.array->type().to_string())));
  // Word by word over the value and validity bitmaps. A scalar side is a
  // word of all ones or all zeros. Value bits of null results are zero.
  const BoolSide x = bool_side(*l, bc.ls), y = bool_side(*r, bc.rs);
  const auto len = size_t(bc.len);
  const size_t total = bit_bytes(len);
  MutableBuffer values = MutableBuffer::from_len_zeroed(total);
  MutableBuffer valid = MutableBuffer::from_len_zeroed(total);
  bool any_null = false;
  for (size_t base = 0, w = 0; base < len; base += 64, ++w) {
    const size_t n = std::min<size_t>(64, len - base);
    const uint64_t all = low_bits(n);
    const uint64_t a = x.values(base, n), b = y.values(base, n);
    const uint64_t va = x.valid(base, n), vb = y.valid(base, n);
    // The plain rule, valid where both sides are; the Kleene cases below add rows to it.
    uint64_t v = 0, ok = va & vb;
    switch (op) {
      case BoolOp::AndKleene:
        v = a & b;
        // A valid false on either side makes the row valid. With a valid false and b null, the bit
        // comes from va & ~a, and v is 0 & b = 0 whatever bit is stored under the null.
        ok |= (va & ~a) | (vb & ~b);
        break;
      case BoolOp::OrKleene:
        v = a | b;
        // The mirror image for OR: a valid true decides the row, and v is 1 | b = 1 whatever the
        // null side has stored.
        ok |= (va & a) | (vb & b);
        break;
      case BoolOp::And:
        v = a & b;
        break;
      case BoolOp::Or:
        v = a | b;
        break;
    }
    ok &= all;
    // A single null row is enough to keep the mask. If none turns up, the result is built without
    // one and the `valid` buffer is dropped.
    any_null = any_null || ok != all;
    store_word(values.data(), w, v & ok, total);
    store_word(valid.data(), w, ok, total);
  }
  std::optional<NullBuffer> nulls;
  if (any_null) nulls = NullBuffer(BooleanBuffer(valid.into_buffer(), 0, len));
  return BooleanArray::from_buffers(BooleanBuffer(values.into_buffer(), 0, len), std::move(nulls));
}

}  // namespace

Result<std::shared_ptr<BooleanArray>> and_kleene(const Datum& l, const Datum& r) {
  return bool_binary(BoolOp::AndKleene, l, r);
}
Result<std::shared_ptr<BooleanArray>> or_kleene(const Datum& l, const Datum& r) {
  return bool_binary(BoolOp::OrKleene, l, r);
}
Result<std::shared_ptr<BooleanArray>> and_(const Datum& l, const Datum& r) { return bool_binary(BoolOp::And, l, r); }
Result<std::shared_ptr<BooleanArray>> or_(const Datum& l, const Datum& r) { return bool_binary(BoolOp::Or, l, r); }

// Flips 64 bits at a time, those under null rows included, and passes on the input's mask. The
// input's bit offset is added on reading, while the new bitmap starts at bit 0.
Result<std::shared_ptr<BooleanArray>> not_(const Array& a) {
  const auto* b = as_boolean(a);
  if (!b) return pv::Err(Error::invalid_argument("NOT needs a Boolean array, got " + a.type().to_string()));
  const uint8_t* bits = b->data().buffer(0).data();
  const auto offset = size_t(b->offset());
  auto out = pack_words(size_t(a.len()), [&](size_t base, size_t n) { return ~load_bits(bits, offset + base, n); });
  return BooleanArray::from_buffers(BooleanBuffer(std::move(out), 0, size_t(a.len())), a.nulls());
}

// Having no mask means having no nulls, so the answer is all false without a look at the rows. The
// result itself is never null.
std::shared_ptr<BooleanArray> is_null(const Array& a) {
  auto n = a.logical_nulls();
  if (!n) return BooleanArray::from_buffers(BooleanBuffer::new_unset(size_t(a.len())), std::nullopt);
  BooleanBufferBuilder bits(size_t(a.len()));
  for (int64_t i = 0; i < a.len(); ++i) bits.append(n->is_null(size_t(i)));
  return BooleanArray::from_buffers(bits.finish(), std::nullopt);
}

std::shared_ptr<BooleanArray> is_not_null(const Array& a) {
  auto n = a.logical_nulls();
  if (!n) return BooleanArray::from_buffers(BooleanBuffer::new_set(size_t(a.len())), std::nullopt);
  // The validity bits already are the answer, since a set bit means a valid row.
  return BooleanArray::from_buffers(n->inner(), std::nullopt);
}

namespace {
// Serves the four public tests through `want` and `negated`. A null row is not a hit, so the
// negated forms give true for it: NULL IS NOT TRUE is true. The result has no nulls.
Result<std::shared_ptr<BooleanArray>> is_bool(const Array& a, bool want, bool negated) {
  const auto* b = as_boolean(a);
  if (!b) return pv::Err(Error::invalid_argument("IS TRUE/FALSE needs a Boolean array, got " + a.type().to_string()));
  BooleanBufferBuilder bits(size_t(a.len()));
  for (int64_t i = 0; i < a.len(); ++i) {
    bool hit = b->is_valid(i) && b->value(i) == want;
    bits.append(negated ? !hit : hit);
  }
  return BooleanArray::from_buffers(bits.finish(), std::nullopt);
}
}  // namespace

Result<std::shared_ptr<BooleanArray>> is_true(const Array& a) { return is_bool(a, true, false); }
Result<std::shared_ptr<BooleanArray>> is_false(const Array& a) { return is_bool(a, false, false); }
Result<std::shared_ptr<BooleanArray>> is_not_true(const Array& a) { return is_bool(a, true, true); }
Result<std::shared_ptr<BooleanArray>> is_not_false(const Array& a) { return is_bool(a, false, true); }

// ---------------------------------------------------------------------------
namespace {

// Decodes UTF-8 (invalid bytes pass through as single units).
std::u32string decode(std::string_view s, bool fold) {
  std::u32string out;
  // A decoded unit uses up at least one byte, so s.size() units are always enough.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    size_t n = 1;
    // The top bits of the lead byte give the sequence length, and a sequence cut off by the end of
    // the string is taken as a single unit. For example, the bytes C3 A9 give 3 << 6 | 0x29 =
    // 0xE9, the letter é.
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < s.size()) {
      cp = char32_t(c & 0x1F) << 6 | (char32_t(s[i + 1]) & 0x3F);
      n = 2;
    } else if ((c >> 4) == 14 && i + 2 < s.size()) {
      cp = char32_t(c & 0x0F) << 12 | (char32_t(s[i + 1]) & 0x3F) << 6 | (char32_t(s[i + 2]) & 0x3F);
      n = 3;
    } else if ((c >> 3) == 30 && i + 3 < s.size()) {
      cp = char32_t(c & 0x07) << 18 | (char32_t(s[i + 1]) & 0x3F) << 12 | (char32_t(s[i + 2]) & 0x3F) << 6 |
           (char32_t(s[i + 3]) & 0x3F);
      n = 4;
    } else {
      cp = c;
    }
    // Simple folding maps one code point to one, so '_' still stands for one character of the
    // original text. Pattern and value have to be folded alike, or equal letters would not meet.
    if (fold) cp = char32_t(u_foldCase(UChar32(cp), U_FOLD_CASE_DEFAULT));
    out.push_back(cp);
    i += n;
  }
  return out;
}

struct Token {
  // `c` is meaningful only for Lit; One stands for '_' and Many for '%'.
  enum Kind { Lit, One, Many } kind;
  char32_t c = 0;
};

Result<std::vector<Token>> compile_pattern(std::string_view p, const LikeOptions& o) {
  std::u32string cps = decode(p, o.case_insensitive);
  char32_t esc = 0;
  bool has_esc = o.escape.has_value();
  // The pattern is already folded at this point, so the escape character is folded as well.
  // Otherwise an upper-case letter used as escape would never be found in it.
  if (has_esc) esc = o.case_insensitive ? char32_t(u_foldCase(UChar32(*o.escape), U_FOLD_CASE_DEFAULT)) : *o.escape;
  std::vector<Token> toks;
  for (size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    // Tested before the wildcards, so that the unit after the escape becomes a literal whatever it
    // is: with '!' as escape, "!%" yields a literal '%'. The increment of i uses up that second
    // unit, which is why the escape must not come last.
    if (has_esc && c == esc) {
      if (i + 1 == cps.size()) return pv::Err(Error::compute("LIKE pattern must not end with escape character"));
      toks.push_back({Token::Lit, cps[++i]});
    } else if (c == U'%') {
      // A run of '%' matches the same strings as a single one, so it is stored as one token and
      // gives `match` fewer steps.
      if (toks.empty() || toks.back().kind != Token::Many) toks.push_back({Token::Many, 0});
    } else if (c == U'_') {
      toks.push_back({Token::One, 0});
    } else {
      toks.push_back({Token::Lit, c});
    }
  }
  return toks;
}

// Wildcard matching with backtracking to the last '%' (linear in practice).
bool match(const std::vector<Token>& p, const std::u32string& s) {
  // `star` is the token index of the last '%' passed, SIZE_MAX while there is none. `mark` is the
  // position in `s` from which the tokens after it are being tried.
  size_t pi = 0, si = 0, star = SIZE_MAX, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi].kind == Token::One || (p[pi].kind == Token::Lit && p[pi].c == s[si]))) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi].kind == Token::Many) {
      // A '%' takes nothing at first; the tokens after it are tried right at the current position.
      star = pi++;
      mark = si;
    } else if (star != SIZE_MAX) {
      // On a mismatch the last '%' swallows one more unit and its rest is tried again. For "a%bc"
      // on "abbc", the try at index 1 fails at the second b, mark moves to 2, and "bc" matches
      // there. Earlier '%' tokens need no retry, as the last one can absorb whatever they would.
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi].kind == Token::Many) ++pi;
  // The text is used up here, so the pattern matches only if nothing but '%' was left of it.
  return pi == p.size();
}

// Yields nullopt for arrays that are neither of the two string classes. `like` and
// `concat_strings` take nullopt for a null row, which is why they check the types beforehand.
std::optional<std::string_view> str_at(const Array& a, int64_t i) {
  if (const auto* s = as_string(a)) return s->get(i);
  if (const auto* s = as_large_string(a)) return s->get(i);
  return std::nullopt;
}

}  // namespace

Result<std::shared_ptr<BooleanArray>> like(const Datum& values, const Datum& patterns, LikeOptions options) {
  auto bc = PV_TRY(broadcast(values, patterns, "LIKE"));
  const Array& v = *values.array;
  const Array& p = *patterns.array;
  if (!v.type().is_string() || !p.type().is_string())
    return pv::Err(Error::invalid_argument(
        fmt::format("LIKE needs string arguments, got {} and {}", v.type().to_string(), p.type().to_string())));
  std::optional<std::vector<Token>> fixed;
  // A scalar pattern is compiled once, ahead of the loop, so an invalid one fails even if no row
  // is there to match. A pattern column is compiled row by row, and only where both sides are
  // present.
  if (patterns.is_scalar && p.is_valid(0)) fixed = PV_TRY(compile_pattern(*str_at(p, 0), options));
  BooleanBufferBuilder bits(size_t(bc.len));
  NullBufferBuilder nulls(size_t(bc.len));
  for (int64_t i = 0; i < bc.len; ++i) {
    auto s = str_at(v, bc.l(i));
    auto pat = str_at(p, bc.r(i));
    // A null value or pattern gives a null result under NOT LIKE as well; `negated` is applied
    // only further down, to real matches.
    if (!s || !pat) {
      bits.append(false);
      nulls.append_null();
      continue;
    }
    bool m;
    if (fixed) {
      m = match(*fixed, decode(*s, options.case_insensitive));
    } else {
      auto toks = PV_TRY(compile_pattern(*pat, options));
      m = match(toks, decode(*s, options.case_insensitive));
    }
    bits.append(options.negated ? !m : m);
    nulls.append_non_null();
  }
  return BooleanArray::from_buffers(bits.finish(), nulls.finish());
}

Result<ArrayRef> concat_strings(const Datum& left, const Datum& right) {
  auto bc = PV_TRY(broadcast(left, right, "string concatenation"));
  const Array& l = *left.array;
  const Array& r = *right.array;
  if (!l.type().is_string() || l.type() != r.type())
    return pv::Err(
        Error::invalid_argument(fmt::format("String concatenation needs two arrays of one string type, got {} and {}",
                                            l.type().to_string(), r.type().to_string())));
  // Takes the builder as a parameter so that both string types share one loop. `bc` lets a scalar
  // side repeat: 'x' joined to a column of three rows gives three strings.
  auto concat_with = [&](auto builder) -> Result<ArrayRef> {
    for (int64_t i = 0; i < bc.len; ++i) {
      auto a = str_at(l, bc.l(i));
      auto b = str_at(r, bc.r(i));
      // A null on either side makes the joined row null; it is not treated as an empty string.
      if (!a || !b) {
        builder.append_null();
        continue;
      }
      std::string s(*a);
      s += *b;
      builder.append_value(std::string_view(s));
    }
    auto out = PV_TRY(builder.finish());
    return ArrayRef(out);
  };
  if (l.type().id() == TypeId::Utf8) return concat_with(StringBuilder(size_t(bc.len)));
  return concat_with(LargeStringBuilder(size_t(bc.len)));
}

// ---------------------------------------------------------------------------
// IN lists

namespace {

// Keys of fixed-width values: the bits of integers, the total-order key of
// floats, widened to 64 bits.
template <class N>
inline uint64_t fixed_key(N v) {
  // Lookups need only equality of keys, but the range test of FixedTable orders them as signed
  // numbers. The largest uint64_t counts as -1 there, which is harmless because the bounds and the
  // probed key are read the same way.
  return uint64_t(int64_t(total_order_key(v)));
}

// The size limit keeps i128 out even where the library counts it as integral: widening to 64 bits
// must not lose a bit, or different values would share a key. Types left out here go to the other
// kinds of InListSet.
template <class N>
inline constexpr bool kFixedKeyed = (std::is_integral_v<N> && sizeof(N) <= 8) || std::is_same_v<N, float> ||
                                    std::is_same_v<N, double>;

// Up to this many items are compared in place, row by row, without hashing.
constexpr size_t kInPlaceItems = 8;
// The longest probe run a table is searched through without branches.
constexpr size_t kBranchFreeProbes = 8;

// The factor is odd, so different keys give different products. High bits of a product depend on
// all the lower bits of the key, while low bits do not, so the tables take their positions from
// the upper part.
inline uint64_t mix(uint64_t k) { return k * 0x9E3779B97F4A7C15ULL; }

// Open addressing over 64-bit keys: a power-of-two table at most half full.
struct FixedTable {
  // `build` has to run before `contains` or `find`. Afterwards an empty slot also holds a key of
  // the set, so only `slots` tells whether a position is in use.
  std::vector<uint64_t> keys;
  std::vector<int32_t> slots;  // -1: empty
  // Keeps the top log2(capacity) bits of a mixed key as the first position. The initial 64 is not
  // a usable shift; `build` replaces it.
  unsigned shift = 64;
  uint64_t lo = 0, hi = 0;  // smallest and largest key, as signed values
  size_t probes = 0;        // the longest run of slots a key was placed after

  void build(const std::vector<uint64_t>& items) {
    // A quarter full at most: most keys sit in their first slot, so a
    // membership test looks at one or two slots.
    size_t cap = 16;
    while (cap < 4 * items.size()) cap *= 2;
    // Nine items need at least 36 slots, so the capacity doubles from 16 to 64 and the shift
    // becomes 64 - 6 = 58, which leaves positions 0 to 63.
    keys.assign(cap, 0);
    slots.assign(cap, -1);
    shift = unsigned(64 - std::countr_zero(cap));
    lo = hi = items.empty() ? 0 : items[0];
    probes = 0;
    // The items must be free of duplicates, since an item's index is the slot number handed to
    // callers; `InListSet::make` removes them first.
    for (size_t i = 0; i < items.size(); ++i) {
      const uint64_t k = items[i];
      if (int64_t(k) < int64_t(lo)) lo = k;
      if (int64_t(k) > int64_t(hi)) hi = k;
      size_t at = size_t(mix(k) >> shift);
      size_t run = 1;
      // Steps to the next free position, wrapping at the end of the table. The loop ends because
      // at least three quarters of the positions stay empty. `run` counts the positions looked at,
      // the final one included, so a key in its first position counts 1.
      while (slots[at] >= 0) {
        at = (at + 1) & (cap - 1);
        ++run;
      }
      probes = std::max(probes, run);
      keys[at] = k;
      slots[at] = int32_t(i);
    }
    // Empty slots hold a key of the set: a value equal to one of them is in
    // the set, so `contains` needs no look at the slots.
    if (!items.empty())
      for (size_t at = 0; at < cap; ++at)
        if (slots[at] < 0) keys[at] = items[0];
  }
  // Whether `k` is a key, without a branch on the rows' values: every slot
  // a key may have been placed in is compared. Most rows of a filter match
  // no key, and a branch on them is mispredicted as often as not.
  bool contains(uint64_t k) const {
    const size_t mask = keys.size() - 1;
    const size_t first = size_t(mix(k) >> shift);
    bool hit = false;
    // `probes` covers the longest run seen in `build`, so no key can lie further on. A table built
    // from no items has probes = 0, and the answer is false without a read.
    for (size_t j = 0; j < probes; ++j) hit |= keys[(first + j) & mask] == k;
    return hit;
  }
  // Returns the item's index as given to `build`, or -1. Keys outside the range of the set leave
  // before any hashing.
  int32_t find(uint64_t k) const {
    if (int64_t(k) < int64_t(lo) || int64_t(k) > int64_t(hi)) return -1;
    const size_t mask = keys.size() - 1;
    for (size_t at = size_t(mix(k) >> shift);; at = (at + 1) & mask) {
      const int32_t s = slots[at];
      // This test must come before the key comparison, because empty positions hold a real key as
      // filler. It also ends the search: the table is never full, so an empty position is always
      // reached.
      if (s < 0) return -1;
      if (keys[at] == k) return s;
    }
  }
};

// One flag a row: whether the row's value is a key of `table`.
template <class N>
[[gnu::noinline]] PV_COLUMNAR_LINE_ALIGNED Buffer table_matches(const FixedTable& table, const N* v, int64_t n) {
  // Keys that crowd together are looked up with the early exits.
  if (table.probes <= kBranchFreeProbes)
    return pack_bits(n, [&](int64_t i) { return table.contains(fixed_key(v[i])); });
  return pack_bits(n, [&](int64_t i) { return table.find(fixed_key(v[i])) >= 0; });
}

// Byte strings: a table of hashes and item slots over the items' bytes.
struct BytesTable {
  // Owned copies in slot order; `find` returns an index into this vector.
  std::vector<std::string> items;
  std::vector<uint64_t> hashes;
  std::vector<int32_t> slots;  // -1: empty
  size_t mask = 0;

  static uint64_t hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

  void build() {
    // At most half of the table is filled, so the probe loops here and in `find` always meet an
    // empty slot: 9 items get 32 slots. The items must be distinct and complete before this runs.
    size_t cap = 16;
    while (cap < 2 * items.size()) cap *= 2;
    mask = cap - 1;
    hashes.assign(cap, 0);
    slots.assign(cap, -1);
    for (size_t i = 0; i < items.size(); ++i) {
      const uint64_t h = hash(items[i]);
      size_t at = size_t(mix(h) >> 32) & mask;
      while (slots[at] >= 0) at = (at + 1) & mask;
      hashes[at] = h;
      slots[at] = int32_t(i);
    }
  }
  int32_t find(std::string_view s) const {
    // A handful of items is compared directly, which spares hashing the row's bytes. An empty set
    // also ends here with -1.
    if (items.size() <= 4) {
      for (size_t i = 0; i < items.size(); ++i)
        if (items[i] == s) return int32_t(i);
      return -1;
    }
    const uint64_t h = hash(s);
    for (size_t at = size_t(mix(h) >> 32) & mask;; at = (at + 1) & mask) {
      const int32_t t = slots[at];
      if (t < 0) return -1;
      // The stored hash rules out most other items cheaply, but the bytes decide, since different
      // strings can share a hash.
      if (hashes[at] == h && items[size_t(t)] == s) return t;
    }
  }
};

// Null when `a` is of another class, which lets `probe_rows` try one class after the other.
template <class A>
const A* as_bytes_array(const Array& a) {
  return dynamic_cast<const A*>(&a);
}

}  // namespace

struct InListSet::Impl {
  // `make` picks the kind from the type of the set and fills only the members that belong to it.
  enum class Kind { Fixed, Bytes, General } kind = Kind::General;
  // Fixed: the keys in slot order; at most kInPlaceItems are compared in
  // place (the run is padded with its first key), more go through `table`.
  std::vector<uint64_t> keys;
  // Keys 5, 7 and 9 are stored as 5 7 9 5 5 5 5 5. The repeats do not change a yes-or-no test, but
  // they carry no valid slot number. With no keys it stays all zeros and must not be searched.
  uint64_t run[kInPlaceItems] = {};
  FixedTable table;
  BytesTable bytes;
  // General: one single-row array per distinct item.
  std::vector<ArrayRef> general;
};

InListSet::InListSet(DataType type) : type_(std::move(type)) {}
// Defined here, after Impl is complete, because destroying the owning pointer needs the full type.
InListSet::~InListSet() = default;

// The first item that is not an untyped null sets the type. An empty list, or one of untyped nulls
// only, gives the Null type, which `check` accepts for values of any type.
DataType InListSet::type_of(const std::vector<ScalarValue>& items) {
  for (const auto& item : items)
    if (item.type().id() != TypeId::Null) return item.type();
  return DataType::null();
}

Result<std::shared_ptr<const InListSet>> InListSet::make(const DataType& type, const std::vector<ScalarValue>& items) {
  auto set = std::make_shared<InListSet>(type);
  auto impl = std::make_unique<Impl>();
  std::vector<const ScalarValue*> present;
  present.reserve(items.size());
  for (const auto& item : items) {
    // An untyped null fits a list of any type, whereas a null with a different type of its own is
    // refused like any other mismatch.
    if (!item.type().equals_datatype(type) && item.type().id() != TypeId::Null)
      return pv::Err(Error::invalid_argument(
          fmt::format("IN list item of type {} does not match {}", item.type().to_string(), type.to_string())));
    if (item.is_null()) {
      // Nulls are not stored as items; only this flag remembers them, and `contains` turns it into
      // null results.
      set->has_null_ = true;
    } else {
      present.push_back(&item);
    }
  }
  bool fixed = false;
  internal::dispatch_primitive(type, [&](auto tag) {
    using N = typename decltype(tag)::type::Native;
    if constexpr (kFixedKeyed<N>) {
      fixed = true;
      std::unordered_set<uint64_t> seen;
      seen.reserve(present.size());
      for (const auto* item : present) {
        const uint64_t k = fixed_key(item->as_array()->data().template values<N>(0)[0]);
        // Only the first occurrence is kept, so the items 7, 3, 7 give the keys 7, 3 and the slot
        // numbers 0 and 1.
        if (seen.insert(k).second) impl->keys.push_back(k);
      }
    }
  });
  if (fixed) {
    impl->kind = Impl::Kind::Fixed;
    set->distinct_ = impl->keys.size();
    if (impl->keys.size() <= kInPlaceItems) {
      // Entries past the last key repeat key 0, so that `matches` can compare the full run without
      // a count.
      for (size_t j = 0; j < kInPlaceItems; ++j)
        impl->run[j] = impl->keys.empty() ? 0 : impl->keys[j < impl->keys.size() ? j : 0];
    } else {
      impl->table.build(impl->keys);
    }
  } else if (type.is_byte_array()) {
    impl->kind = Impl::Kind::Bytes;
    std::unordered_set<std::string_view> seen;
    for (const auto* item : present) {
      auto s = item->as_str();
      if (!s) return pv::Err(Error::invalid_argument(fmt::format("IN list item of type {} has no bytes", type.to_string())));
      // The bytes are copied into the set, which therefore does not depend on the scalars once it
      // is built.
      if (seen.insert(*s).second) impl->bytes.items.emplace_back(*s);
    }
    impl->bytes.build();
    set->distinct_ = impl->bytes.items.size();
  } else {
    impl->kind = Impl::Kind::General;
    for (const auto* item : present) {
      auto a = item->as_array();
      bool dup = false;
      // These types have no hash here, so each item is compared with the ones already kept. The
      // work grows with the square of the number of distinct items.
      for (const auto& g : impl->general) {
        auto c = PV_TRY(make_comparator(*g, *a));
        if (c(0, 0) == 0) {
          dup = true;
          break;
        }
      }
      if (!dup) impl->general.push_back(std::move(a));
    }
    set->distinct_ = impl->general.size();
  }
  set->impl_ = std::move(impl);
  return std::shared_ptr<const InListSet>(std::move(set));
}

// Run by `matches` and `slots` before they read values by the set's type. A set of the Null type
// holds no items to compare and so takes any values.
Status InListSet::check(const Array& values) const {
  if (type_.id() != TypeId::Null && !values.type().equals_datatype(type_))
    return pv::Err(Error::invalid_argument(
        fmt::format("IN list item of type {} does not match {}", type_.to_string(), values.type().to_string())));
  return {};
}

namespace {

// Calls emit(row, slot) for every row of `values`, slot -1 when no item
// equals it; null rows are visited too (their slot means nothing).
template <class Emit>
Status probe_rows(const InListSet::Impl& impl, const Array& values, Emit&& emit) {
  const int64_t n = values.len();
  using Kind = InListSet::Impl::Kind;
  if (impl.kind == Kind::Fixed) {
    bool done = false;
    internal::dispatch_primitive(values.type(), [&](auto tag) {
      using N = typename decltype(tag)::type::Native;
      if constexpr (kFixedKeyed<N>) {
        done = true;
        const N* v = values.data().template values<N>(0);
        if (impl.keys.size() <= kInPlaceItems) {
          uint64_t run[kInPlaceItems];
          // With a local copy the compiler can tell that what `emit` writes does not change the
          // keys, so they need not be reloaded for each row.
          std::memcpy(run, impl.run, sizeof run);
          const size_t used = impl.keys.size();
          for (int64_t i = 0; i < n; ++i) {
            const uint64_t k = fixed_key(v[i]);
            int32_t slot = -1;
            // Stops at the real keys: the padding repeats key 0 under higher indexes, and as the
            // last match wins, searching it would report the wrong slot.
            for (size_t j = 0; j < used; ++j)
              if (run[j] == k) slot = int32_t(j);
            emit(i, slot);
          }
        } else {
          for (int64_t i = 0; i < n; ++i) emit(i, impl.table.find(fixed_key(v[i])));
        }
      }
    });
    // `done` stays false when the values' type has no 64-bit key; without it such input would pass
    // as success with no row emitted.
    if (!done) return pv::Err(Error::invalid_argument("IN list of numbers over values of another type"));
    return {};
  }
  if (impl.kind == Kind::Bytes) {
    auto scan = [&](const auto& a) {
      const auto off = a.value_offsets();
      const char* data = reinterpret_cast<const char*>(a.value_data().data());
      for (int64_t i = 0; i < n; ++i) {
        // Consecutive offsets bound a row: offsets 3 and 7 give the four bytes starting at byte 3.
        // The view points into the array and lives only for this one lookup.
        std::string_view s(data + off[size_t(i)], size_t(off[size_t(i) + 1] - off[size_t(i)]));
        emit(i, impl.bytes.find(s));
      }
    };
    if (const auto* a = as_bytes_array<StringArray>(values)) {
      scan(*a);
    } else if (const auto* a = as_bytes_array<LargeStringArray>(values)) {
      scan(*a);
    } else if (const auto* a = as_bytes_array<BinaryArray>(values)) {
      scan(*a);
    } else if (const auto* a = as_bytes_array<LargeBinaryArray>(values)) {
      scan(*a);
    } else {
      return pv::Err(Error::invalid_argument("IN list of byte strings over values of another type"));
    }
    return {};
  }
  std::vector<RowComparator> cmps;
  cmps.reserve(impl.general.size());
  // One comparator is made per item and reused for all rows, and an error from making one comes
  // back before the first row is emitted.
  for (const auto& g : impl.general) cmps.push_back(PV_TRY(make_comparator(values, *g)));
  for (int64_t i = 0; i < n; ++i) {
    int32_t slot = -1;
    // Stops at the first item that compares equal; the items are distinct, so no later one could
    // match.
    for (size_t j = 0; j < cmps.size() && slot < 0; ++j)
      if (cmps[j](i, 0) == 0) slot = int32_t(j);
    emit(i, slot);
  }
  return {};
}

}  // namespace

Result<BooleanBuffer> InListSet::matches(const Array& values) const {
  PV_TRY(check(values));
  const int64_t n = values.len();
  Buffer found;
  bool typed = false;
  // The test of `distinct_` matters: an empty set has an all-zero run, and a row with key 0 would
  // count as found.
  if (impl_->kind == Impl::Kind::Fixed && distinct_ > 0) {
    // Plain numbers: one flag a row, packed 64 at a time.
    internal::dispatch_primitive(values.type(), [&](auto tag) {
      using N = typename decltype(tag)::type::Native;
      if constexpr (kFixedKeyed<N>) {
        typed = true;
        const N* v = values.data().template values<N>(0);
        if (distinct_ <= kInPlaceItems) {
          const Impl& impl = *impl_;
          found = pack_bits(n, [&](int64_t i) {
            const uint64_t k = fixed_key(v[i]);
            bool hit = false;
            // Compares all eight entries with no early exit, so the loop has a fixed length and no
            // branch that depends on the row.
            for (size_t j = 0; j < kInPlaceItems; ++j) hit |= impl.run[j] == k;
            return hit;
          });
        } else {
          found = table_matches(impl_->table, v, n);
        }
      }
    });
  }
  if (!typed) {
    // Starts zeroed because the loop below only sets bits. With no items to look for, the zeros
    // are already the answer.
    MutableBuffer out = MutableBuffer::from_len_zeroed(bit_bytes(size_t(n)));
    uint8_t* bits = out.data();
    if (distinct_ > 0 && n > 0) {
      PV_TRY(probe_rows(*impl_, values, [&](int64_t i, int32_t slot) {
        // Row 10 sets bit 2 of byte 1.
        bits[size_t(i) >> 3] |= uint8_t(uint8_t(slot >= 0) << (size_t(i) & 7));
      }));
    }
    found = out.into_buffer();
  }
  // Null rows match nothing.
  if (auto vn = values.logical_nulls()) {
    const uint8_t* valid = vn->buffer().data();
    const size_t voff = vn->offset();
    const uint8_t* f = found.data();
    // The result goes into a new buffer, and `found` is replaced only after it is complete, so the
    // bytes behind `f` stay alive while they are read.
    found = pack_words(size_t(n), [&](size_t base, size_t len) {
      return load_bits(f, base, len) & load_bits(valid, voff + base, len);
    });
  }
  // The bitmap starts at bit 0. `contains` relies on this when it reads the bytes without adding
  // an offset.
  return BooleanBuffer(std::move(found), 0, size_t(n));
}

Result<std::vector<int32_t>> InListSet::slots(const Array& values) const {
  PV_TRY(check(values));
  std::vector<int32_t> out(size_t(values.len()), -1);
  if (distinct_ > 0 && !out.empty())
    PV_TRY(probe_rows(*impl_, values, [&](int64_t i, int32_t slot) { out[size_t(i)] = slot; }));
  // Probing also looked up whatever is stored under null rows, so any slot found there is reset to
  // -1.
  if (auto vn = values.logical_nulls())
    for (size_t i = 0; i < out.size(); ++i)
      if (vn->is_null(i)) out[i] = -1;
  return out;
}

// Follows SQL's three-valued logic. With the list (1, NULL), 1 IN is true and 2 IN is null, since
// the unknown item might be 2. Negated, 1 gives false and 2 still gives null.
Result<std::shared_ptr<BooleanArray>> InListSet::contains(const Array& values, bool negated) const {
  const size_t n = size_t(values.len());
  BooleanBuffer found = PV_TRY(matches(values));
  auto vn = values.logical_nulls();
  // Valid where the value is, and, with a null item, only where found.
  std::optional<NullBuffer> nulls = vn;
  if (has_null_) {
    const uint8_t* f = found.inner().data();
    Buffer valid = pack_words(n, [&](size_t base, size_t len) {
      // With a null item only a found row has a definite answer, so the found bits themselves
      // become the validity mask.
      uint64_t w = load_bits(f, base, len);
      if (vn) w &= load_bits(vn->buffer().data(), vn->offset() + base, len);
      return w;
    });
    nulls = NullBuffer::from_bits_if_nulls(BooleanBuffer(std::move(valid), 0, n));
  }
  if (!negated) return BooleanArray::from_buffers(std::move(found), std::move(nulls));
  const uint8_t* f = found.inner().data();
  Buffer flipped = pack_words(n, [&](size_t base, size_t len) {
    // `found` is false for null rows, so the complement would turn them to true; the mask clears
    // them again.
    uint64_t w = ~load_bits(f, base, len);
    if (nulls) w &= load_bits(nulls->buffer().data(), nulls->offset() + base, len);
    return w;
  });
  return BooleanArray::from_buffers(BooleanBuffer(std::move(flipped), 0, n), std::move(nulls));
}

Result<std::shared_ptr<BooleanArray>> in_list(const Array& values, const std::vector<ScalarValue>& list, bool negated) {
  // Builds the set for this call alone. When one list meets many arrays, keeping the InListSet and
  // calling `contains` avoids hashing the items each time.
  auto set = PV_TRY(InListSet::make(values.type(), list));
  return set->contains(values, negated);
}

}  // namespace pv::columnar
