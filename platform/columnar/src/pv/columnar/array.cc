/*
 * Builds typed arrays over ArrayData, renders them as text and compares, copies or compacts them.
 * make_array is the hub: it picks the concrete class from the data type, and slicing, copying and
 * the child arrays of structs and dictionaries go through it. The try_new factories check their
 * arguments and return an error, while from and from_values mostly assemble buffers themselves and
 * skip validation through new_unchecked. Buffers may be shared between arrays, so code that reads
 * a raw buffer has to add the array's offset.
 */
#include "pv/columnar/array.h"
#include "pv/columnar/compact.h"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

#include "pv/base/float_format.h"
#include "pv/columnar/byte_offset.h"
#include "pv/columnar/compute.h"
#include "pv/columnar/internal/dispatch.h"

namespace pv::columnar {

using internal::Tag;

// Counts the nulls of logical_nulls(), which a subclass may derive from more than its own null
// buffer. No buffer means no nulls.
int64_t Array::logical_null_count() const {
  auto n = logical_nulls();
  return n ? int64_t(n->null_count()) : 0;
}

// Goes through make_array so that the slice again gets the class that its data type calls for.
ArrayRef Array::slice(int64_t offset, int64_t length) const { return make_array(data_.slice(offset, length)); }

namespace {

// Formats one non-null value. The type t is needed besides the native value because a decimal's
// integer says nothing of its scale.
template <class N>
std::string native_to_string(const N& v, const DataType& t) {
  if constexpr (std::is_same_v<N, float>) {
    return pv::format_f32(v, pv::FloatStyle::Debug);
  } else if constexpr (std::is_same_v<N, double>) {
    return pv::format_f64(v, pv::FloatStyle::Debug);
  } else if constexpr (std::is_same_v<N, pv::f16>) {
    return pv::format_f32(v.to_f32(), pv::FloatStyle::Debug);
  } else if constexpr (std::is_same_v<N, i128> || std::is_same_v<N, i256>) {
    std::string digits;
    if constexpr (std::is_same_v<N, i128>) {
      digits = i128_to_string(v);
    } else {
      digits = v.to_string();
    }
    int scale = t.scale();
    // A negative scale means the stored integer is a multiple of a power of ten: 12 with scale -2
    // prints as 1200.
    if (scale <= 0) return digits + std::string(size_t(-scale), '0');
    bool neg = !digits.empty() && digits[0] == '-';
    std::string mag = neg ? digits.substr(1) : digits;
    // Pads so that at least one digit stands before the point. With scale 2, -5 loses its sign,
    // becomes 005, is split into 0 and 05, and comes out as -0.05.
    if (mag.size() <= size_t(scale)) mag = std::string(size_t(scale) + 1 - mag.size(), '0') + mag;
    std::string out = mag.substr(0, mag.size() - size_t(scale)) + "." + mag.substr(mag.size() - size_t(scale));
    return neg ? "-" + out : out;
  } else if constexpr (std::is_same_v<N, IntervalDayTime>) {
    return fmt::format("IntervalDayTime {{ days: {}, milliseconds: {} }}", v.days, v.milliseconds);
  } else if constexpr (std::is_same_v<N, IntervalMonthDayNano>) {
    return fmt::format("IntervalMonthDayNano {{ months: {}, days: {}, nanoseconds: {} }}", v.months, v.days,
                       v.nanoseconds);
  } else {
    return fmt::format("{}", v);
  }
}

}  // namespace

// Renders one slot, with i counted from the start of this array. Nested types call it again on
// their children, so a null deep inside prints as null in its place.
std::string Array::value_to_string(int64_t i) const {
  // Has to come first: a null slot may hold placeholder bytes that would otherwise print as a real
  // value.
  if (data_.is_null(i)) return "null";
  const DataType& t = type();
  std::string out;
  // The dispatcher returns true when it found a primitive type and ran the lambda, so out is set
  // exactly when this returns it.
  if (internal::dispatch_primitive(t, [&](auto tag) {
        using T = typename decltype(tag)::type;
        out = native_to_string(data_.values<typename T::Native>()[i], t);
      }))
    return out;
  switch (t.id()) {
    case TypeId::Null:
      return "null";
    case TypeId::Boolean:
      // The bits come from the raw buffer, which a slice shares with its parent, so the offset is
      // added by hand.
      return get_bit(data_.buffer(0).data(), size_t(offset() + i)) ? "true" : "false";
    case TypeId::Utf8:
      return std::string(static_cast<const StringArray&>(*this).value(i));
    case TypeId::LargeUtf8:
      return std::string(static_cast<const LargeStringArray&>(*this).value(i));
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::FixedSizeBinary: {
      std::span<const uint8_t> bytes;
      if (t.id() == TypeId::Binary) {
        auto v = static_cast<const BinaryArray&>(*this).value(i);
        // The view points into the array's own values and is used before the function returns, so
        // nothing is copied.
        bytes = {reinterpret_cast<const uint8_t*>(v.data()), v.size()};
      } else if (t.id() == TypeId::LargeBinary) {
        auto v = static_cast<const LargeBinaryArray&>(*this).value(i);
        bytes = {reinterpret_cast<const uint8_t*>(v.data()), v.size()};
      } else {
        bytes = static_cast<const FixedSizeBinaryArray&>(*this).value(i);
      }
      // Two hex digits a byte, so 0x0A prints as 0a and the byte boundaries stay readable.
      for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
      return out;
    }
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList: {
      ArrayRef v;
      if (t.id() == TypeId::List)
        v = static_cast<const ListArray&>(*this).value(i);
      else if (t.id() == TypeId::LargeList)
        v = static_cast<const LargeListArray&>(*this).value(i);
      else
        v = static_cast<const FixedSizeListArray&>(*this).value(i);
      out = "[";
      for (int64_t j = 0; j < v->len(); ++j) {
        if (j) out += ", ";
        out += v->value_to_string(j);
      }
      return out + "]";
    }
    case TypeId::Struct: {
      const auto& s = static_cast<const StructArray&>(*this);
      out = "{";
      for (size_t c = 0; c < s.num_columns(); ++c) {
        if (c) out += ", ";
        // column(c) has already been cut to the struct's offset and length, so the same i applies
        // to it.
        out += s.fields()[c]->name() + ": " + s.column(c)->value_to_string(i);
      }
      return out + "}";
    }
    case TypeId::Dictionary: {
      const auto& d = static_cast<const DictionaryArray&>(*this);
      // A missing key prints as null. A present key may still lead to a null entry among the
      // values, which the nested call prints the same way.
      auto k = d.key(i);
      return k ? d.values()->value_to_string(int64_t(*k)) : "null";
    }
    default:
      return "?";
  }
}

// Gives the heading used by to_string. Types not named here fall through to the PrimitiveArray
// form, so a new non-primitive type needs its own line.
static std::string array_kind_name(const Array& a) {
  const DataType& t = a.type();
  if (t.id() == TypeId::Boolean) return "BooleanArray";
  if (t.id() == TypeId::Utf8) return "StringArray";
  if (t.id() == TypeId::LargeUtf8) return "LargeStringArray";
  if (t.id() == TypeId::Binary) return "BinaryArray";
  if (t.id() == TypeId::LargeBinary) return "LargeBinaryArray";
  if (t.id() == TypeId::FixedSizeBinary) return fmt::format("FixedSizeBinaryArray<{}>", t.fixed_size());
  if (t.id() == TypeId::List) return fmt::format("ListArray");
  if (t.id() == TypeId::LargeList) return fmt::format("LargeListArray");
  if (t.id() == TypeId::FixedSizeList) return fmt::format("FixedSizeListArray<{}>", t.fixed_size());
  if (t.id() == TypeId::Struct) return "StructArray";
  if (t.id() == TypeId::Dictionary)
    return fmt::format("DictionaryArray {{keys: {} values: ...}}", t.dictionary_key().to_string());
  if (t.id() == TypeId::Null) return "NullArray";
  return fmt::format("PrimitiveArray<{}>", t.to_string());
}

// Prints at most 20 items, the first ten and the last ten, calling item only for those shown. Long
// arrays therefore cost no more to print than short ones.
static std::string render_lines(const std::string& head, int64_t n, const std::function<std::string(int64_t)>& item) {
  std::string out = head + "\n[\n";
  auto line = [&](int64_t i) { out += "  " + item(i) + ",\n"; };
  int64_t first = std::min<int64_t>(n, 10);
  for (int64_t i = 0; i < first; ++i) line(i);
  if (n > 20) out += fmt::format("  ...{} elements...,\n", n - 20);
  // Starting at 10 or later keeps items from printing twice. With 15 items it runs from 10 to 14
  // and nothing is left out; with 25 it runs from 15 to 24, after a line for the 5 skipped.
  for (int64_t i = std::max<int64_t>(10, n - 10); i < n; ++i) line(i);
  return out + "]";
}

std::string Array::to_string() const {
  return render_lines(array_kind_name(*this), len(), [&](int64_t i) { return value_to_string(i); });
}

// ---------------------------------------------------------------------------
ArrayRef make_array(const ArrayData& data) { return make_array(ArrayData(data)); }

// Takes over data and wraps it in the class for its type. Each branch returns right after the
// move, since data must not be read once it has been given away.
ArrayRef make_array(ArrayData&& data) {
  const DataType& t = data.type();
  ArrayRef out;
  if (internal::dispatch_primitive(t, [&](auto tag) {
        using T = typename decltype(tag)::type;
        // The lambda runs for at most one type, so data is moved from once; if no primitive type
        // matches, it is still intact for the switch.
        out = std::make_shared<PrimitiveArray<T>>(std::move(data));
      }))
    return out;
  switch (t.id()) {
    case TypeId::Null:
      return std::make_shared<NullArray>(std::move(data));
    case TypeId::Boolean:
      return std::make_shared<BooleanArray>(std::move(data));
    case TypeId::Utf8:
      return std::make_shared<StringArray>(std::move(data));
    case TypeId::LargeUtf8:
      return std::make_shared<LargeStringArray>(std::move(data));
    case TypeId::Binary:
      return std::make_shared<BinaryArray>(std::move(data));
    case TypeId::LargeBinary:
      return std::make_shared<LargeBinaryArray>(std::move(data));
    case TypeId::FixedSizeBinary:
      return std::make_shared<FixedSizeBinaryArray>(std::move(data));
    case TypeId::List:
      return std::make_shared<ListArray>(std::move(data));
    case TypeId::LargeList:
      return std::make_shared<LargeListArray>(std::move(data));
    case TypeId::FixedSizeList:
      return std::make_shared<FixedSizeListArray>(std::move(data));
    case TypeId::Struct:
      return std::make_shared<StructArray>(std::move(data));
    case TypeId::Dictionary:
      return std::make_shared<DictionaryArray>(std::move(data));
    default:
      // A type without a class of its own still gets a usable array, and value_to_string shows its
      // non-null items as "?".
      return std::make_shared<OpaqueArray>(std::move(data));
  }
}

ArrayRef new_null_array(const DataType& type, int64_t len) { return make_array(ArrayData::new_null(type, len)); }
ArrayRef new_empty_array(const DataType& type) { return make_array(ArrayData::new_empty(type)); }

ArrayRef deep_copy_array(const Array& a) {
  ArrayData d = a.data().deep_copy();
  // A BFloat16Array has the plain type FixedSizeBinary(2), so make_array could not tell it from
  // ordinary binary. The dynamic type has to be checked here to keep the class.
  if (dynamic_cast<const BFloat16Array*>(&a)) return std::make_shared<BFloat16Array>(std::move(d));
  return make_array(std::move(d));
}

// True only if the value buffers, the null buffer and, recursively, the children are each compact.
// One loose buffer anywhere makes the whole array count as loose.
bool is_compact(const ArrayData& data) {
  for (const auto& b : data.buffers())
    if (!is_compact(b)) return false;
  if (data.nulls() && !is_compact(data.nulls()->buffer())) return false;
  for (const auto& c : data.child_data())
    if (!is_compact(c)) return false;
  return true;
}

// Hands back the same pointer when there is nothing to gain, so the result may share its buffers
// with other holders. Otherwise the whole array is copied, including parts that were compact
// already.
ArrayRef compact_array(ArrayRef array) {
  if (is_compact(array->data())) return array;
  return deep_copy_array(*array);
}

bool array_equal(const Array& a, const Array& b) { return array_data_equal(a.data(), b.data()); }

// ---------------------------------------------------------------------------
template <class T>
std::shared_ptr<PrimitiveArray<T>> PrimitiveArray<T>::from(const std::vector<std::optional<Native>>& values,
                                                           const DataType& type) {
  MutableBuffer buf(values.size() * sizeof(Native));
  NullBufferBuilder nulls(values.size());
  for (const auto& v : values) {
    // A null still takes up a slot, filled with a default value, so that value i stays at position
    // i. The type argument is not checked against T here.
    buf.push(v.value_or(Native{}));
    nulls.append(v.has_value());
  }
  return std::make_shared<PrimitiveArray>(
      ArrayData::new_unchecked(type, int64_t(values.size()), nulls.finish(), {buf.into_buffer()}, {}));
}

template <class T>
Result<std::shared_ptr<PrimitiveArray<T>>> PrimitiveArray<T>::try_new(Buffer values, std::optional<NullBuffer> nulls,
                                                                      const DataType& type) {
  // Asks T whether it accepts the type instead of comparing with default_type(), so a type may
  // differ from the default in its parameters.
  if (!T::matches(type))
    return pv::Err(Error::invalid_argument(
        fmt::format("PrimitiveArray expected data type {} got {}", T::default_type().to_string(), type.to_string())));
  // With a null buffer its length decides, and try_new is left to judge the values against it.
  // Without one the length is rounded down: 10 bytes of a 4-byte type give 2 values.
  int64_t len = nulls ? int64_t(nulls->len()) : int64_t(values.size() / sizeof(Native));
  auto data = PV_TRY(ArrayData::try_new(type, len, std::move(nulls), {std::move(values)}, {}));
  return std::make_shared<PrimitiveArray>(std::move(data));
}

template <class T>
Result<std::shared_ptr<PrimitiveArray<T>>> PrimitiveArray<T>::with_data_type(const DataType& type) const {
  if (!T::matches(type))
    return pv::Err(Error::invalid_argument(
        fmt::format("PrimitiveArray expected data type {} got {}", this->type().to_string(), type.to_string())));
  // Relabels the data without converting a value. This is possible because T, and with it the
  // native layout, stays the same.
  return std::make_shared<PrimitiveArray>(data_.with_type_unchecked(type));
}

// The member templates are defined in this source file, so other files can link only against the
// types listed below. A new primitive type has to be added here.
#define PV_INSTANTIATE(T) template class PrimitiveArray<T>;
PV_INSTANTIATE(Int8Type)
PV_INSTANTIATE(Int16Type)
PV_INSTANTIATE(Int32Type)
PV_INSTANTIATE(Int64Type)
PV_INSTANTIATE(UInt8Type)
PV_INSTANTIATE(UInt16Type)
PV_INSTANTIATE(UInt32Type)
PV_INSTANTIATE(UInt64Type)
PV_INSTANTIATE(Float16Type)
PV_INSTANTIATE(Float32Type)
PV_INSTANTIATE(Float64Type)
PV_INSTANTIATE(Date32Type)
PV_INSTANTIATE(Date64Type)
PV_INSTANTIATE(Time32SecondType)
PV_INSTANTIATE(Time32MillisecondType)
PV_INSTANTIATE(Time64MicrosecondType)
PV_INSTANTIATE(Time64NanosecondType)
PV_INSTANTIATE(TimestampSecondType)
PV_INSTANTIATE(TimestampMillisecondType)
PV_INSTANTIATE(TimestampMicrosecondType)
PV_INSTANTIATE(TimestampNanosecondType)
PV_INSTANTIATE(DurationSecondType)
PV_INSTANTIATE(DurationMillisecondType)
PV_INSTANTIATE(DurationMicrosecondType)
PV_INSTANTIATE(DurationNanosecondType)
PV_INSTANTIATE(IntervalYearMonthType)
PV_INSTANTIATE(IntervalDayTimeType)
PV_INSTANTIATE(IntervalMonthDayNanoType)
PV_INSTANTIATE(Decimal128Type)
PV_INSTANTIATE(Decimal256Type)
#undef PV_INSTANTIATE

// ---------------------------------------------------------------------------
std::shared_ptr<BooleanArray> BooleanArray::from_values(const std::vector<bool>& values) {
  BooleanBufferBuilder b(values.size());
  for (bool v : values) b.append(v);
  return from_buffers(b.finish(), std::nullopt);
}

std::shared_ptr<BooleanArray> BooleanArray::from(const std::vector<std::optional<bool>>& values) {
  BooleanBufferBuilder b(values.size());
  NullBufferBuilder n(values.size());
  for (const auto& v : values) {
    // Null slots are stored as false, and a bit is appended to both builders in each round, which
    // keeps values and validity in step.
    b.append(v.value_or(false));
    n.append(v.has_value());
  }
  return from_buffers(b.finish(), n.finish());
}

std::shared_ptr<BooleanArray> BooleanArray::from_buffers(BooleanBuffer values, std::optional<NullBuffer> nulls) {
  int64_t len = int64_t(values.len());
  // The bits are not shifted: the whole underlying buffer is passed on with the bit offset as the
  // array's offset, so item i is read at bit offset + i.
  return std::make_shared<BooleanArray>(ArrayData::new_unchecked(DataType::boolean(), len, std::move(nulls),
                                                                 {values.inner()}, {}, int64_t(values.offset())));
}

int64_t BooleanArray::true_count() const {
  // Without nulls whole words of bits can be counted at once; otherwise a bit must also be valid,
  // since a null slot may have its bit set.
  if (!nulls()) return int64_t(values().count_set_bits());
  int64_t n = 0;
  for (int64_t i = 0; i < len(); ++i) n += is_valid(i) && value(i);
  return n;
}

// What is neither null nor true: 10 items with 2 nulls and 5 true ones leave 3.
int64_t BooleanArray::false_count() const { return len() - null_count() - true_count(); }

// ---------------------------------------------------------------------------
template <class O>
O byte_offset(size_t bytes) {
  // An offset that does not fit would wrap and point into other values.
  if (bytes > size_t(std::numeric_limits<O>::max()))
    throw std::length_error(fmt::format("{} bytes of values do not fit {}-bit offsets", bytes, 8 * sizeof(O)));
  // Exact after the check above. For 32-bit offsets the last size that passes is 2147483647;
  // beyond it callers get a std::length_error and not a Result.
  return O(bytes);
}

template int32_t byte_offset<int32_t>(size_t);
template int64_t byte_offset<int64_t>(size_t);

template <class O, bool U>
DataType GenericByteArray<O, U>::default_type() {
  // U chooses between text and binary, and the width of O between the normal and the large form.
  if constexpr (U) {
    return sizeof(O) == 4 ? DataType::utf8() : DataType::large_utf8();
  } else {
    return sizeof(O) == 4 ? DataType::binary() : DataType::large_binary();
  }
}

template <class O, bool U>
std::shared_ptr<GenericByteArray<O, U>> GenericByteArray<O, U>::from(
    const std::vector<std::optional<std::string>>& values) {
  // One offset more than there are values, as item i spans from offset i to offset i + 1.
  MutableBuffer offsets((values.size() + 1) * sizeof(O));
  MutableBuffer data;
  NullBufferBuilder nulls(values.size());
  offsets.push(O(0));
  for (const auto& v : values) {
    if (v) data.extend_from_slice(v->data(), v->size());
    // Written for nulls too, where it repeats the previous end and leaves an empty span. For "ab",
    // null, "c" the offsets are 0, 2, 2, 3. May throw when the bytes outgrow O.
    offsets.push(byte_offset<O>(data.size()));
    nulls.append(v.has_value());
  }
  return std::make_shared<GenericByteArray>(ArrayData::new_unchecked(
      default_type(), int64_t(values.size()), nulls.finish(), {offsets.into_buffer(), data.into_buffer()}, {}));
}

template <class O, bool U>
std::shared_ptr<GenericByteArray<O, U>> GenericByteArray<O, U>::from_values(const std::vector<std::string>& values) {
  std::vector<std::optional<std::string>> v(values.begin(), values.end());
  return from(v);
}

template <class O, bool U>
Result<std::shared_ptr<GenericByteArray<O, U>>> GenericByteArray<O, U>::try_new(Buffer offsets, Buffer values,
                                                                                std::optional<NullBuffer> nulls) {
  // Even an empty array has one offset. With none, the subtraction below would give a length of
  // -1.
  if (offsets.size() < sizeof(O))
    return pv::Err(Error::invalid_argument("Offsets buffer must hold at least one offset"));
  // Here the offsets fix the length, and the null buffer must agree with it: 12 bytes of 32-bit
  // offsets are 3 offsets and so 2 values.
  int64_t len = int64_t(offsets.size() / sizeof(O)) - 1;
  if (nulls && int64_t(nulls->len()) != len)
    return pv::Err(Error::invalid_argument(fmt::format("Incorrect length of null buffer for {}, expected {} got {}",
                                                       default_type().to_string(), len, nulls->len())));
  auto data =
      PV_TRY(ArrayData::try_new(default_type(), len, std::move(nulls), {std::move(offsets), std::move(values)}, {}));
  return std::make_shared<GenericByteArray>(std::move(data));
}

template class GenericByteArray<int32_t, true>;
template class GenericByteArray<int64_t, true>;
template class GenericByteArray<int32_t, false>;
template class GenericByteArray<int64_t, false>;

// ---------------------------------------------------------------------------
Result<std::shared_ptr<FixedSizeBinaryArray>> FixedSizeBinaryArray::try_new(int32_t width, Buffer values,
                                                                            std::optional<NullBuffer> nulls) {
  if (width < 0) return pv::Err(Error::invalid_argument(fmt::format("Size cannot be negative, got {}", width)));
  // Width 0 is allowed but must not reach the division. Its values take no bytes, so only a null
  // buffer can tell how many there are.
  int64_t len = nulls ? int64_t(nulls->len()) : (width == 0 ? 0 : int64_t(values.size() / size_t(width)));
  auto data =
      PV_TRY(ArrayData::try_new(DataType::fixed_size_binary(width), len, std::move(nulls), {std::move(values)}, {}));
  return std::make_shared<FixedSizeBinaryArray>(std::move(data));
}

Result<std::shared_ptr<FixedSizeBinaryArray>> FixedSizeBinaryArray::from(
    int32_t width, const std::vector<std::optional<std::vector<uint8_t>>>& values) {
  MutableBuffer buf(values.size() * size_t(width));
  NullBufferBuilder nulls(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const auto& v = values[i];
    // One value of the wrong size fails the whole call, because item i is found at i * width and
    // would shift everything after it.
    if (v && v->size() != size_t(width))
      return pv::Err(Error::invalid_argument(
          fmt::format("Nested array size mismatch: one is {}, and the other is {}", width, v->size())));
    if (v) {
      buf.extend_from_slice(v->data(), v->size());
    } else {
      // Zeros keep the place of a null, for the same fixed spacing.
      buf.extend_zeros(size_t(width));
    }
    nulls.append(v.has_value());
  }
  return std::make_shared<FixedSizeBinaryArray>(ArrayData::new_unchecked(
      DataType::fixed_size_binary(width), int64_t(values.size()), nulls.finish(), {buf.into_buffer()}, {}));
}

Result<std::shared_ptr<FixedSizeBinaryArray>> fixed_size_binary_from_bytes(const Array& bytes, int32_t width) {
  if (width < 1) return pv::Err(Error::invalid_argument(fmt::format("Size must be at least 1, got {}", width)));
  const auto* u8 = as_primitive<UInt8Type>(bytes);
  if (!u8) return pv::Err(Error::invalid_argument("Expected a UInt8 array, got " + bytes.type().to_string()));
  // Rounds down, so bytes that do not fill a last value are left out: 10 bytes of width 4 give 2
  // values.
  int64_t len = bytes.len() / width;
  Buffer values = u8->values_buffer();
  auto data = PV_TRY(ArrayData::try_new(DataType::fixed_size_binary(width), len, std::nullopt, {values}, {}));
  return std::make_shared<FixedSizeBinaryArray>(std::move(data));
}

// ---------------------------------------------------------------------------
std::shared_ptr<BFloat16Array> BFloat16Array::from_values(const std::vector<uint16_t>& bits) {
  MutableBuffer buf(bits.size() * 2);
  for (uint16_t b : bits) {
    // Low byte first whatever the host's byte order: 0x3F80, which is 1.0, is stored as 80 3F.
    uint8_t two[2] = {uint8_t(b & 0xFF), uint8_t(b >> 8)};
    buf.extend_from_slice(two, 2);
  }
  return std::make_shared<BFloat16Array>(ArrayData::new_unchecked(DataType::fixed_size_binary(2), int64_t(bits.size()),
                                                                  std::nullopt, {buf.into_buffer()}, {}));
}

std::shared_ptr<BFloat16Array> BFloat16Array::from_f32(std::span<const float> values) {
  std::vector<uint16_t> bits;
  bits.reserve(values.size());
  for (float v : values) bits.push_back(f32_to_bf16_bits(v));
  return from_values(bits);
}

// Checks only the type and then wraps the same data, nulls included. No value is converted.
Result<std::shared_ptr<BFloat16Array>> BFloat16Array::from_storage(const Array& storage) {
  if (storage.type() != DataType::fixed_size_binary(2))
    return pv::Err(
        Error::invalid_argument("bfloat16 storage must be FixedSizeBinary(2), got " + storage.type().to_string()));
  return std::make_shared<BFloat16Array>(storage.data());
}

float BFloat16Array::value_f32(int64_t i) const noexcept { return bf16_bits_to_f32(value_bits(i)); }

// Replaces the general rendering, which would show the stored bytes in hex: 1.0 would come out as
// 803f.
std::string BFloat16Array::to_string() const {
  return render_lines("BFloat16Array", len(), [&](int64_t i) -> std::string {
    if (is_null(i)) return "null";
    uint16_t b = value_bits(i);
    // A bfloat16 is the upper half of a 32-bit float, so shifting restores it exactly: 0x3F80
    // becomes 0x3F800000, which is 1.0. The bits are then copied over with memcpy to avoid reading
    // an integer through a float pointer.
    uint32_t bits = uint32_t(b) << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return pv::format_f32(f, pv::FloatStyle::Display);
  });
}

// ---------------------------------------------------------------------------
template <class O>
Result<std::shared_ptr<GenericListArray<O>>> GenericListArray<O>::try_new(FieldRef item, Buffer offsets,
                                                                          ArrayRef values,
                                                                          std::optional<NullBuffer> nulls) {
  if (offsets.size() < sizeof(O))
    return pv::Err(Error::invalid_argument("Offsets buffer must hold at least one offset"));
  int64_t len = int64_t(offsets.size() / sizeof(O)) - 1;
  if (nulls && int64_t(nulls->len()) != len)
    return pv::Err(
        Error::invalid_argument(fmt::format("Incorrect length of null buffer for {}ListArray, expected {} got {}",
                                            sizeof(O) == 8 ? "Large" : "", len, nulls->len())));
  // The item field becomes part of the list's type, and children are read by type, so the two must
  // be equal and not merely of the same width.
  if (item->type() != values->type())
    return pv::Err(Error::invalid_argument(fmt::format("{}ListArray expected data type {} got {} for \"{}\"",
                                                       sizeof(O) == 8 ? "Large" : "", item->type().to_string(),
                                                       values->type().to_string(), item->name())));
  DataType t = sizeof(O) == 4 ? DataType::list(item) : DataType::large_list(item);
  auto data = PV_TRY(ArrayData::try_new(t, len, std::move(nulls), {std::move(offsets)}, {values->data()}));
  return std::make_shared<GenericListArray>(std::move(data));
}

template class GenericListArray<int32_t>;
template class GenericListArray<int64_t>;

Result<std::shared_ptr<FixedSizeListArray>> FixedSizeListArray::try_new(FieldRef item, int32_t size, ArrayRef values,
                                                                        std::optional<NullBuffer> nulls) {
  if (size < 0) return pv::Err(Error::invalid_argument(fmt::format("Size cannot be negative, got {}", size)));
  // Size 0 would divide by zero, and its empty lists can only be counted by the null buffer.
  int64_t len = size == 0 ? (nulls ? int64_t(nulls->len()) : 0) : values->len() / size;
  if (nulls) {
    // Values left over at the end are accepted, missing ones are not. With size 3 and 7 values, 2
    // validity bits need 6 values and pass, while 3 bits need 9 and fail.
    if (size != 0 && int64_t(nulls->len()) * size > values->len())
      return pv::Err(Error::invalid_argument(fmt::format(
          "Incorrect length of null buffer for FixedSizeListArray, expected {} got {}", len, nulls->len())));
    len = int64_t(nulls->len());
  }
  if (item->type() != values->type())
    return pv::Err(
        Error::invalid_argument(fmt::format("FixedSizeListArray expected data type {} got {} for \"{}\"",
                                            item->type().to_string(), values->type().to_string(), item->name())));
  auto data =
      PV_TRY(ArrayData::try_new(DataType::fixed_size_list(item, size), len, std::move(nulls), {}, {values->data()}));
  return std::make_shared<FixedSizeListArray>(std::move(data));
}

Result<std::shared_ptr<FixedSizeListArray>> FixedSizeListArray::from_values(ArrayRef values, int32_t size) {
  if (size <= 0) return pv::Err(Error::invalid_argument(fmt::format("Size must be positive, got {}", size)));
  int64_t len = values->len() / size;
  // Cuts off an incomplete last list: 7 values with size 3 keep 6. When the division is exact, the
  // array is used as it is.
  ArrayRef visible = values->len() == len * size ? values : values->slice(0, len * size);
  return try_new(Field::make("item", values->type(), true), size, visible, std::nullopt);
}

// ---------------------------------------------------------------------------
StructArray::StructArray(ArrayData&& data) : Array(std::move(data)) {
  // Wraps the children once, uncut. The struct's own offset is applied later, in column().
  for (const auto& c : data_.child_data()) columns_.push_back(make_array(c));
}

ArrayRef StructArray::column(size_t i) const {
  const ArrayRef& c = columns_.at(i);
  // The cached array is returned as it is only if it covers exactly the struct's rows. After a
  // slice the child is still whole, so it is cut here, and each call makes a new array.
  if (offset() == 0 && c->len() == len()) return c;
  return c->slice(offset(), len());
}

ArrayRef StructArray::column_by_name(std::string_view name) const {
  // The first match wins when names repeat, and an unknown name gives a null pointer that the
  // caller must test for.
  for (size_t i = 0; i < fields().size(); ++i)
    if (fields()[i]->name() == name) return column(i);
  return nullptr;
}

// Skips the wrapping done by the other constructor. The caller vouches that columns holds the same
// data as the children, in the same order.
StructArray::StructArray(Checked, ArrayData&& data, std::vector<ArrayRef> columns)
    : Array(std::move(data)), columns_(std::move(columns)) {}

std::vector<ArrayRef> StructArray::columns() const {
  std::vector<ArrayRef> out;
  out.reserve(columns_.size());
  // Goes through column() so that a sliced struct hands out sliced columns and not the cached
  // whole ones.
  for (size_t i = 0; i < columns_.size(); ++i) out.push_back(column(i));
  return out;
}

Result<std::shared_ptr<StructArray>> StructArray::try_new(Fields fields, std::vector<ArrayRef> columns,
                                                          std::optional<NullBuffer> nulls) {
  if (fields.size() != columns.size())
    return pv::Err(Error::invalid_argument(fmt::format(
        "Incorrect number of arrays for StructArray fields, expected {} got {}", fields.size(), columns.size())));
  // The null buffer decides first, then the first column, and each column is later compared with
  // that length. With neither, the struct has no rows.
  int64_t len = nulls ? int64_t(nulls->len()) : (columns.empty() ? 0 : columns[0]->len());
  std::vector<ArrayData> children;
  children.reserve(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    const auto& f = fields[i];
    const auto& c = columns[i];
    if (f->type() != c->type())
      return pv::Err(
          Error::invalid_argument(fmt::format("Incorrect datatype for StructArray field \"{}\", expected {} got {}",
                                              f->name(), f->type().to_string(), c->type().to_string())));
    if (c->len() != len)
      return pv::Err(Error::invalid_argument(fmt::format(
          "Incorrect array length for StructArray field \"{}\", expected {} got {}", f->name(), len, c->len())));
    children.push_back(c->data());
  }
  auto data =
      PV_TRY(ArrayData::try_new(DataType::struct_(std::move(fields)), len, std::move(nulls), {}, std::move(children)));
  // The columns given hold the children's data as they are: they serve as
  // the struct's columns without being wrapped again.
  return std::make_shared<StructArray>(Checked{}, std::move(data), std::move(columns));
}

std::shared_ptr<StructArray> StructArray::new_empty_fields(int64_t len, std::optional<NullBuffer> nulls) {
  // With no columns there is nothing to infer a row count from, so the caller states it.
  return std::make_shared<StructArray>(ArrayData::new_unchecked(DataType::struct_({}), len, std::move(nulls), {}, {}));
}

// ---------------------------------------------------------------------------
DictionaryArray::DictionaryArray(ArrayData&& data) : Array(std::move(data)) {
  const DataType& kt = data_.type().dictionary_key();
  // The keys become an array of their own over the same buffer, nulls and offset, so a sliced
  // dictionary gets sliced keys. The values stay whole, because a key may point to any of them.
  keys_ = make_array(ArrayData::new_unchecked(kt, data_.len(), data_.nulls(), {data_.buffer(0)}, {}, data_.offset()));
  values_ = make_array(data_.child(0));
}

Result<std::shared_ptr<DictionaryArray>> DictionaryArray::try_new(const Array& keys, ArrayRef values) {
  if (!keys.type().is_integer())
    return pv::Err(Error::invalid_argument(
        fmt::format("Dictionary key type must be integer, but was {}", keys.type().to_string())));
  DataType t = DataType::dictionary(keys.type(), values->type());
  const ArrayData& k = keys.data();
  // Passes the keys' offset along with their raw buffer; without it, sliced keys would be read
  // from the start of that buffer.
  auto data = PV_TRY(ArrayData::try_new(t, k.len(), k.nulls(), {k.buffer(0)}, {values->data()}, k.offset()));
  return std::make_shared<DictionaryArray>(std::move(data));
}

// Gives the position in values(), or nothing for a null slot or a negative key narrower than 64
// bits.
std::optional<size_t> DictionaryArray::key(int64_t i) const {
  if (is_null(i)) return std::nullopt;
  uint64_t k = 0;
  size_t w = size_t(*key_type().primitive_width());
  // Copies only the key's own w bytes into a zeroed 64-bit integer, so one path serves the
  // different key widths. The bytes land in the low end on a little-endian host.
  std::memcpy(&k, data_.buffer(0).data() + size_t(offset() + i) * w, w);
  // Tests the sign bit of the narrow key, as the copy did not extend it: an int8 of -1 arrives as
  // 255, bit 7 is set, and the result is empty instead of position 255.
  if (key_type().is_signed_integer() && w < 8 && (k >> (w * 8 - 1)) & 1) return std::nullopt;
  return size_t(k);
}

// Overrides the general answer because a slot can be null through its dictionary value as well as
// through its key.
std::optional<NullBuffer> DictionaryArray::logical_nulls() const { return data_.logical_nulls(); }

}  // namespace pv::columnar
