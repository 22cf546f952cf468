/*
 * Builds one-element arrays from C++ values, wraps them as scalars, and reads, prints and compares
 * them through row 0 of that array. The factories for plain numbers, booleans and strings lay out
 * the buffers by hand: each buffer points into a shared block and holds a reference to it, so the
 * block lives as long as any of its buffers. Lists, fixed-size binaries and typed nulls go through
 * the array constructors instead. Comparison works in layers: the total order asks the same-type
 * order first, and that one compares common numbers in place before it turns to the general
 * comparator.
 */
#include "pv/columnar/scalar.h"
#include "pv/columnar/scalar_debug.h"

#include "pv/columnar/total_order.h"

#include <cstring>
#include <memory>

#include "pv/columnar/builder.h"
#include "pv/columnar/byte_offset.h"
#include "pv/columnar/compute.h"

namespace pv::columnar {

namespace {
// One value's array holds its bytes in one shared allocation of its own: a
// valid value has no validity buffer; a null has its zeroed value and its
// validity byte side by side, shared by the value buffer and the bitmap. A
// literal costs that block, its buffer list and the array, with no builder
// in between.
template <class Native>
struct NullSlot {
  // Zeroed so that a null's value buffer holds defined bytes.
  Native value{};
  // Bit 0 is the validity of the one row; a clear bit means null.
  uint8_t validity = 0;
};

// Wraps a single validity byte as a bitmap of one row. The byte must have bit 0 clear and must lie
// in memory that `owner` keeps alive, because the buffer only points at it.
NullBuffer one_null_bit(std::shared_ptr<const void> owner, const uint8_t* bit) {
  return NullBuffer(BooleanBuffer(Buffer(pv::Bytes::with_owner(std::move(owner), bit, 1)), 0, 1), 1);
}

// Makes the data of a one-row array of `type`. `Native` has to match the storage of `type`, since
// the value's bytes are used as the value buffer without conversion.
template <class Native>
ArrayData one_data(const std::optional<Native>& v, const DataType& type) {
  if (v) {
    auto owner = std::make_shared<const Native>(*v);
    // The address is read before the owner is moved into the buffer; after the move `owner` no
    // longer points at the value.
    const auto* bytes = reinterpret_cast<const uint8_t*>(owner.get());
    return ArrayData::of_values(type, 1, std::nullopt,
                                Buffer(pv::Bytes::with_owner(std::move(owner), bytes, sizeof(Native))));
  }
  auto slot = std::make_shared<const NullSlot<Native>>();
  const auto* bytes = reinterpret_cast<const uint8_t*>(&slot->value);
  const uint8_t* bit = &slot->validity;
  // The value buffer takes a copy of `slot` and the bitmap takes the last reference by move, so
  // either buffer alone keeps both fields alive. `bytes` and `bit` were read beforehand for that
  // reason.
  Buffer values(pv::Bytes::with_owner(slot, bytes, sizeof(Native)));
  return ArrayData::of_values(type, 1, one_null_bit(std::move(slot), bit), std::move(values));
}

template <class T, class V>
ArrayRef one(const std::optional<V>& v, const DataType& type = T::default_type()) {
  using Native = typename T::Native;
  // The value is converted to the array's native type first, so that one_data copies exactly the
  // bytes the array will read. An empty optional stays empty and becomes a null.
  std::optional<Native> n;
  if (v) n = Native(*v);
  return std::make_shared<PrimitiveArray<T>>(one_data<Native>(n, type));
}

// A boolean: its value bit, and for a null its validity bit, in one block.
ArrayRef one_boolean(std::optional<bool> v) {
  // The value byte doubles as a bitmap of one row: true is stored as 1, which sets bit 0. A null
  // stores false there, and the validity byte is referred to only in that case.
  auto slot = std::make_shared<const NullSlot<uint8_t>>(NullSlot<uint8_t>{uint8_t(v.value_or(false)), 0});
  const uint8_t* bits = &slot->value;
  const uint8_t* bit = &slot->validity;
  Buffer values(pv::Bytes::with_owner(slot, bits, 1));
  std::optional<NullBuffer> nulls;
  if (!v) nulls = one_null_bit(std::move(slot), bit);
  return std::make_shared<BooleanArray>(
      ArrayData::of_values(DataType::boolean(), 1, std::move(nulls), std::move(values)));
}

// A text or byte string: its two offsets and its bytes (for a null, its
// validity byte) in one allocation, shared by the array's buffers.
template <class A>
ArrayRef one_bytes(const std::optional<std::string_view>& v) {
  using O = typename A::Offset;
  const size_t size = v ? v->size() : 0;
  const O end = byte_offset<O>(size);
  // Counts the block in units of the offset type, which also keeps the offsets aligned: two
  // offsets, then the bytes rounded up. Five bytes with 4-byte offsets need 2 + (5 + 3) / 4 = 4
  // words. A null takes one word for its validity byte, and a valid empty string takes none beyond
  // the offsets.
  const size_t words = 2 + (v ? (size + sizeof(O) - 1) / sizeof(O) : 1);
  // The block is not zeroed, so both offsets and the validity byte must be written below. Padding
  // after the text stays unwritten, but the value buffer's length leaves it out.
  std::shared_ptr<O[]> owner = std::make_shared_for_overwrite<O[]>(words);
  owner[0] = 0;
  owner[1] = end;
  auto* bytes = reinterpret_cast<uint8_t*>(owner.get() + 2);
  if (size) std::memcpy(bytes, v->data(), size);
  const auto* offsets = reinterpret_cast<const uint8_t*>(owner.get());
  std::optional<NullBuffer> nulls;
  if (!v) {
    // For a null `size` is 0, so the value buffer made below is empty and this byte belongs to the
    // bitmap alone.
    bytes[0] = 0;
    nulls = one_null_bit(owner, bytes);
  }
  Buffer offset_buffer(pv::Bytes::with_owner(owner, offsets, 2 * sizeof(O)));
  // The last use of `owner`, so it can be moved; the earlier buffers took copies.
  Buffer value_buffer(pv::Bytes::with_owner(std::move(owner), bytes, size));
  return std::make_shared<A>(ArrayData::new_unchecked(A::default_type(), 1, std::move(nulls),
                                                      {std::move(offset_buffer), std::move(value_buffer)}, {}));
}
}  // namespace

namespace {
// Arrays never change once built: every default scalar shares one null
// (default scalars are made by the dozen for each compiled expression).
const ArrayRef& shared_null() {
  // Created once on first use and never deleted, so scalars that are used while static objects are
  // being destroyed can still refer to it.
  static const ArrayRef* null = new ArrayRef(NullArray::make(1));
  return *null;
}
}  // namespace

ScalarValue::ScalarValue() : array_(shared_null()) {}

ScalarValue ScalarValue::null(const DataType& type) { return ScalarValue(new_null_array(type, 1)); }
ScalarValue ScalarValue::boolean(std::optional<bool> v) { return ScalarValue(one_boolean(v)); }
ScalarValue ScalarValue::int8(std::optional<int8_t> v) { return ScalarValue(one<Int8Type>(v)); }
ScalarValue ScalarValue::int16(std::optional<int16_t> v) { return ScalarValue(one<Int16Type>(v)); }
ScalarValue ScalarValue::int32(std::optional<int32_t> v) { return ScalarValue(one<Int32Type>(v)); }
ScalarValue ScalarValue::int64(std::optional<int64_t> v) { return ScalarValue(one<Int64Type>(v)); }
ScalarValue ScalarValue::uint8(std::optional<uint8_t> v) { return ScalarValue(one<UInt8Type>(v)); }
ScalarValue ScalarValue::uint16(std::optional<uint16_t> v) { return ScalarValue(one<UInt16Type>(v)); }
ScalarValue ScalarValue::uint32(std::optional<uint32_t> v) { return ScalarValue(one<UInt32Type>(v)); }
ScalarValue ScalarValue::uint64(std::optional<uint64_t> v) { return ScalarValue(one<UInt64Type>(v)); }
// The bits are taken as a half float's pattern, not converted as a number: 0x3C00 becomes 1.0, not
// 15360.
ScalarValue ScalarValue::float16_bits(std::optional<uint16_t> bits) {
  std::optional<pv::f16> h;
  if (bits) h = pv::f16::from_bits(*bits);
  return ScalarValue(one<Float16Type>(h));
}
ScalarValue ScalarValue::float32(std::optional<float> v) { return ScalarValue(one<Float32Type>(v)); }
ScalarValue ScalarValue::float64(std::optional<double> v) { return ScalarValue(one<Float64Type>(v)); }
ScalarValue ScalarValue::utf8(std::optional<std::string_view> v) { return ScalarValue(one_bytes<StringArray>(v)); }
ScalarValue ScalarValue::large_utf8(std::optional<std::string_view> v) {
  return ScalarValue(one_bytes<LargeStringArray>(v));
}
ScalarValue ScalarValue::binary(std::optional<std::string_view> v) { return ScalarValue(one_bytes<BinaryArray>(v)); }
ScalarValue ScalarValue::large_binary(std::optional<std::string_view> v) {
  return ScalarValue(one_bytes<LargeBinaryArray>(v));
}
ScalarValue ScalarValue::fixed_size_binary(int32_t width, std::optional<std::vector<uint8_t>> v) {
  // Fits the value to the width: longer input is cut at the end and shorter input is padded with
  // zeros, so {1, 2} at width 4 becomes {1, 2, 0, 0}.
  if (v && v->size() != size_t(width)) v->resize(size_t(width));
  return ScalarValue(FixedSizeBinaryArray::from(width, {v}).value());
}
ScalarValue ScalarValue::date32(std::optional<int32_t> v) { return ScalarValue(one<Date32Type>(v)); }
ScalarValue ScalarValue::date64(std::optional<int64_t> v) { return ScalarValue(one<Date64Type>(v)); }
// The unit and time zone are known only at run time, so the data is built as plain int64 under the
// full type and make_array picks the array class from that type.
ScalarValue ScalarValue::timestamp(TimeUnit unit, std::optional<int64_t> v, std::optional<std::string> tz) {
  return ScalarValue(make_array(one_data<int64_t>(v, DataType::timestamp(unit, std::move(tz)))));
}
// `v` is the unscaled integer: 1234 with scale 2 stands for 12.34.
ScalarValue ScalarValue::decimal128(std::optional<i128> v, uint8_t precision, int8_t scale) {
  return ScalarValue(one<Decimal128Type>(v, DataType::decimal128(precision, scale)));
}

Result<ScalarValue> ScalarValue::list(const DataType& type, ArrayRef items) {
  if (!type.is_list() && type.id() != TypeId::FixedSizeList)
    return pv::Err(Error::invalid_argument("A list scalar needs a list type, got " + type.to_string()));
  // The item type must match exactly; nothing is cast.
  if (items->type() != type.item_type())
    return pv::Err(Error::invalid_argument("List items of type " + items->type().to_string() + " do not match " +
                                           type.to_string()));
  if (type.id() == TypeId::FixedSizeList) {
    auto a = PV_TRY(FixedSizeListArray::try_new(type.item_field(), type.fixed_size(), items, std::nullopt));
    // The number of lists follows from the number of items. With a fixed size of 3, three items
    // make one list, while six make two and are refused here.
    if (a->len() != 1) return pv::Err(Error::invalid_argument("Fixed-size list scalar of the wrong size"));
    return ScalarValue(a);
  }
  if (type.id() == TypeId::List) {
    std::vector<int32_t> off{0, int32_t(items->len())};
    auto a = PV_TRY(ListArray::try_new(type.item_field(), Buffer::from_vector(off), items, std::nullopt));
    return ScalarValue(a);
  }
  // The two offsets make one list that spans all the items: three items give 0 and 3. No items
  // give 0 and 0, which is an empty list and not a null.
  std::vector<int64_t> off{0, items->len()};
  auto a = PV_TRY(LargeListArray::try_new(type.item_field(), Buffer::from_vector(off), items, std::nullopt));
  return ScalarValue(a);
}

// Reads of the scalar go to row 0 of the slice, whatever `i` was.
ScalarValue ScalarValue::from_array(const Array& a, int64_t i) { return ScalarValue(a.slice(i, 1)); }

Result<ScalarValue> ScalarValue::from_one_element(ArrayRef a) {
  // All reads and comparisons look at row 0 only, so any other length would either have no such
  // row or hide the rest.
  if (a->len() != 1) return pv::Err(Error::invalid_argument("A scalar needs an array of one element"));
  return ScalarValue(std::move(a));
}

Result<ArrayRef> ScalarValue::to_array(int64_t n) const {
  if (n == 1) return array_;
  // Each pair names source 0, row 0, so interleave copies the one value `n` times. `n` is
  // converted to an unsigned size and must not be negative.
  std::vector<std::pair<size_t, size_t>> idx(size_t(n), {0, 0});
  // An empty slice keeps the type without building anything.
  if (n == 0) return array_->slice(0, 0);
  return interleave({array_}, idx);
}

std::optional<bool> ScalarValue::as_bool() const {
  if (type().id() != TypeId::Boolean || is_null()) return std::nullopt;
  return static_cast<const BooleanArray&>(*array_).value(0);
}

std::optional<int64_t> ScalarValue::as_i64() const {
  if (is_null() || !type().is_integer()) return std::nullopt;
  switch (type().id()) {
    case TypeId::Int8:
      return array_->data().values<int8_t>()[0];
    case TypeId::Int16:
      return array_->data().values<int16_t>()[0];
    case TypeId::Int32:
      return array_->data().values<int32_t>()[0];
    case TypeId::Int64:
      return array_->data().values<int64_t>()[0];
    case TypeId::UInt8:
      return array_->data().values<uint8_t>()[0];
    case TypeId::UInt16:
      return array_->data().values<uint16_t>()[0];
    case TypeId::UInt32:
      return array_->data().values<uint32_t>()[0];
    default: {
      // The integer check at the top leaves UInt64 for this case. A value above INT64_MAX gives
      // nothing instead of wrapping to a negative number.
      uint64_t v = array_->data().values<uint64_t>()[0];
      if (v > uint64_t(INT64_MAX)) return std::nullopt;
      return int64_t(v);
    }
  }
}

std::optional<uint64_t> ScalarValue::as_u64() const {
  if (is_null() || !type().is_integer()) return std::nullopt;
  // Read directly, because as_i64 refuses the upper half of the uint64 range.
  if (type().id() == TypeId::UInt64) return array_->data().values<uint64_t>()[0];
  auto v = as_i64();
  // A negative value gives nothing: Int8(-1) does not turn into 2^64 - 1.
  if (!v || *v < 0) return std::nullopt;
  return uint64_t(*v);
}

// Integers are not converted, so Int32(3) gives nothing here. Widening the smaller floats to
// double loses no precision.
std::optional<double> ScalarValue::as_f64() const {
  if (is_null()) return std::nullopt;
  switch (type().id()) {
    case TypeId::Float16:
      return f16_bits_to_f32(array_->data().values<uint16_t>()[0]);
    case TypeId::Float32:
      return array_->data().values<float>()[0];
    case TypeId::Float64:
      return array_->data().values<double>()[0];
    default:
      return std::nullopt;
  }
}

// The view points into the array's bytes and owns nothing; it must not outlive the last holder of
// that array.
std::optional<std::string_view> ScalarValue::as_str() const {
  if (is_null()) return std::nullopt;
  switch (type().id()) {
    case TypeId::Utf8:
      return static_cast<const StringArray&>(*array_).value(0);
    case TypeId::LargeUtf8:
      return static_cast<const LargeStringArray&>(*array_).value(0);
    case TypeId::Binary:
      return static_cast<const BinaryArray&>(*array_).value(0);
    case TypeId::LargeBinary:
      return static_cast<const LargeBinaryArray&>(*array_).value(0);
    default:
      return std::nullopt;
  }
}

// Returns the unscaled integer; the scale has to be taken from the type.
std::optional<i128> ScalarValue::as_decimal128() const {
  if (is_null() || type().id() != TypeId::Decimal128) return std::nullopt;
  return array_->data().values<i128>()[0];
}

std::string ScalarValue::to_string() const {
  if (is_null()) return "NULL";
  return array_->value_to_string(0);
}

void debug_fmt(pv::DebugWriter& w, const ScalarValue& value) {
  const TypeId id = value.type().id();
  // The untyped null is written bare and leaves early, while a typed null gets its type's name
  // around it further down.
  if (id == TypeId::Null) {
    w.write("NULL");
    return;
  }
  // The bare name of the type: "Timestamp" of "Timestamp(Second, None)".
  std::string name = value.type().to_string();
  if (auto open = name.find('('); open != std::string::npos) name.resize(open);
  w.write(name);
  w.write('(');
  if (value.is_null()) {
    w.write("NULL");
  } else if (auto text = value.as_str(); text && (id == TypeId::Utf8 || id == TypeId::LargeUtf8)) {
    w.quoted(*text);
  } else if (text) {
    // as_str also reads binary types, and the branch above took the two text types, so what is
    // left here is Binary or LargeBinary.
    w.byte_string(pv::byte_str(*text).bytes);
  } else {
    w.write(value.to_string());
  }
  w.write(')');
}

bool operator==(const ScalarValue& a, const ScalarValue& b) {
  // Types are compared with their parameters, so Int32(1) does not equal Int64(1), even though the
  // numbers agree.
  if (a.type() != b.type()) return false;
  return array_equal(*a.array_, *b.array_);
}

namespace {

// The order of two valid numbers of one type as the comparator gives it
// (floats by their total order); none for values of other kinds.
std::optional<std::strong_ordering> numeric_order(const ArrayData& a, const ArrayData& b) {
  // Stays empty for the kinds the switch does not list, such as Float16 and decimals, which sends
  // the caller to the general comparator.
  std::optional<std::strong_ordering> out;
  // Only the type of the argument matters; its value is never read. Both sides must be of that
  // native type and hold a valid row 0.
  auto order = [&](auto zero) {
    using N = decltype(zero);
    const auto x = total_order_key(a.values<N>()[0]);
    const auto y = total_order_key(b.values<N>()[0]);
    out = x < y ? std::strong_ordering::less : (y < x ? std::strong_ordering::greater : std::strong_ordering::equal);
  };
  switch (a.type().id()) {
    case TypeId::Int8:
      order(int8_t{});
      break;
    case TypeId::Int16:
      order(int16_t{});
      break;
    case TypeId::Int32:
    case TypeId::Date32:
      order(int32_t{});
      break;
    case TypeId::Int64:
    case TypeId::Date64:
    // Raw counts can be compared because partial_cmp has already checked that both types, and so
    // their units, are the same.
    case TypeId::Timestamp:
      order(int64_t{});
      break;
    case TypeId::UInt8:
      order(uint8_t{});
      break;
    case TypeId::UInt16:
      order(uint16_t{});
      break;
    case TypeId::UInt32:
      order(uint32_t{});
      break;
    case TypeId::UInt64:
      order(uint64_t{});
      break;
    case TypeId::Float32:
      order(float{});
      break;
    case TypeId::Float64:
      order(double{});
      break;
    default:
      break;
  }
  return out;
}

}  // namespace

std::optional<std::strong_ordering> ScalarValue::partial_cmp(const ScalarValue& other) const {
  if (type() != other.type()) return std::nullopt;
  // Plain numbers are compared in place, nulls first.
  if (!is_null() && !other.is_null()) {
    if (auto c = numeric_order(array_->data(), other.array_->data())) return c;
  } else if (type().is_integer() || type().is_floating()) {
    // Two nulls of one type are equal, and a single null sorts before any value. Nulls of other
    // kinds fall through to the comparator, which is given the same nulls-first setting.
    if (is_null() && other.is_null()) return std::strong_ordering::equal;
    return is_null() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  auto cmp = make_comparator(*array_, *other.array_, SortOptions{false, true});
  if (!cmp.has_value()) return std::nullopt;
  // Compares row 0 of each side; only the sign of the result is used.
  int c = cmp.value()(0, 0);
  return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

std::strong_ordering operator<=>(const ScalarValue& a, const ScalarValue& b) {
  if (auto c = a.partial_cmp(b)) return *c;
  // Kinds order by the value of their type id, so for an Int32 and an Int64 the numbers they hold
  // play no part.
  if (a.type().id() != b.type().id()) return a.type().id() <=> b.type().id();
  // Same kind with other parameters: order by the rendering of the type.
  return a.type().to_string() <=> b.type().to_string();
}

}  // namespace pv::columnar
