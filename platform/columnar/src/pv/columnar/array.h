// Arrays: typed, immutable views over ArrayData.
//
// Every array is held as `ArrayRef` (shared, const). `make_array` builds the
// array class that matches a data type; the typed classes add accessors.
// Downcasts are dynamic: `as_primitive<Int32Type>(a)` is null for another
// kind. `BFloat16Array` derives from `FixedSizeBinaryArray`, so the
// fixed-size binary test accepts it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pv/columnar/array_data.h"
#include "pv/columnar/native.h"

namespace pv::columnar {

class Array;
using ArrayRef = std::shared_ptr<const Array>;

class Array {
 public:
  // Every array class takes its data by rvalue reference (moved once, into
  // the array) or by const reference (copied once).
  explicit Array(ArrayData&& data) : data_(std::move(data)) {}
  virtual ~Array() = default;

  const ArrayData& data() const noexcept { return data_; }
  ArrayData to_data() const { return data_; }
  const DataType& type() const noexcept { return data_.type(); }
  int64_t len() const noexcept { return data_.len(); }
  bool is_empty() const noexcept { return data_.len() == 0; }
  int64_t offset() const noexcept { return data_.offset(); }
  const std::optional<NullBuffer>& nulls() const noexcept { return data_.nulls(); }
  int64_t null_count() const noexcept { return data_.null_count(); }
  bool is_null(int64_t i) const noexcept { return data_.is_null(i); }
  bool is_valid(int64_t i) const noexcept { return data_.is_valid(i); }
  // See ArrayData::logical_nulls.
  virtual std::optional<NullBuffer> logical_nulls() const { return data_.logical_nulls(); }
  int64_t logical_null_count() const;

  // Zero-copy slice; the result is the array class of the data type.
  ArrayRef slice(int64_t offset, int64_t length) const;

  size_t get_buffer_memory_size() const { return data_.get_buffer_memory_size(); }
  size_t get_array_memory_size() const { return data_.get_array_memory_size(); }

  // Multi-line debug rendering: "PrimitiveArray<Int32>\n[\n  1,\n  null,\n]".
  virtual std::string to_string() const;
  // Rendering of one slot ("null" when null).
  std::string value_to_string(int64_t i) const;

 protected:
  ArrayData data_;
};

// The array class for `data.type()`: the data is moved into it, or copied.
ArrayRef make_array(ArrayData&& data);
ArrayRef make_array(const ArrayData& data);
ArrayRef new_null_array(const DataType& type, int64_t len);
ArrayRef new_empty_array(const DataType& type);
// A deep copy (see ArrayData::deep_copy) as an array of the same class.
ArrayRef deep_copy_array(const Array& a);
// Logical equality of type and visible values.
bool array_equal(const Array& a, const Array& b);

// ---------------------------------------------------------------------------
template <class T>
class PrimitiveArray : public Array {
 public:
  using Native = typename T::Native;
  explicit PrimitiveArray(ArrayData&& data) : Array(std::move(data)) {}
  explicit PrimitiveArray(const ArrayData& data) : PrimitiveArray(ArrayData(data)) {}

  static std::shared_ptr<PrimitiveArray> from_values(std::vector<Native> values,
                                                     const DataType& type = T::default_type()) {
    return std::make_shared<PrimitiveArray>(
        ArrayData::of_values(type, int64_t(values.size()), std::nullopt, Buffer::from_vector(values)));
  }
  static std::shared_ptr<PrimitiveArray> from(const std::vector<std::optional<Native>>& values,
                                              const DataType& type = T::default_type());
  // Values shared (no copy); `values` holds at least len elements.
  static Result<std::shared_ptr<PrimitiveArray>> try_new(Buffer values, std::optional<NullBuffer> nulls,
                                                         const DataType& type = T::default_type());

  Native value(int64_t i) const noexcept { return data_.values<Native>()[i]; }
  std::optional<Native> get(int64_t i) const {
    if (is_null(i)) return std::nullopt;
    return value(i);
  }
  // The visible values (null slots hold unspecified values).
  std::span<const Native> values() const noexcept { return {data_.values<Native>(), size_t(len())}; }
  // The value buffer as the array sees it (starting at its first slot).
  Buffer values_buffer() const {
    return data_.buffer(0).slice(size_t(offset()) * sizeof(Native), size_t(len()) * sizeof(Native));
  }
  // Same values and validity under another type of the same kind (for
  // instance a Timestamp with a time zone, or a Decimal precision).
  Result<std::shared_ptr<PrimitiveArray>> with_data_type(const DataType& type) const;
};

using Int8Array = PrimitiveArray<Int8Type>;
using Int16Array = PrimitiveArray<Int16Type>;
using Int32Array = PrimitiveArray<Int32Type>;
using Int64Array = PrimitiveArray<Int64Type>;
using UInt8Array = PrimitiveArray<UInt8Type>;
using UInt16Array = PrimitiveArray<UInt16Type>;
using UInt32Array = PrimitiveArray<UInt32Type>;
using UInt64Array = PrimitiveArray<UInt64Type>;
using Float16Array = PrimitiveArray<Float16Type>;
using Float32Array = PrimitiveArray<Float32Type>;
using Float64Array = PrimitiveArray<Float64Type>;
using Date32Array = PrimitiveArray<Date32Type>;
using Date64Array = PrimitiveArray<Date64Type>;
using TimestampMicrosecondArray = PrimitiveArray<TimestampMicrosecondType>;
using Decimal128Array = PrimitiveArray<Decimal128Type>;
using Decimal256Array = PrimitiveArray<Decimal256Type>;

// ---------------------------------------------------------------------------
class BooleanArray : public Array {
 public:
  explicit BooleanArray(ArrayData&& data) : Array(std::move(data)) {}
  explicit BooleanArray(const ArrayData& data) : BooleanArray(ArrayData(data)) {}
  static std::shared_ptr<BooleanArray> from_values(const std::vector<bool>& values);
  static std::shared_ptr<BooleanArray> from(const std::vector<std::optional<bool>>& values);
  static std::shared_ptr<BooleanArray> from_buffers(BooleanBuffer values, std::optional<NullBuffer> nulls);

  bool value(int64_t i) const noexcept { return get_bit(data_.buffer(0).data(), size_t(offset() + i)); }
  std::optional<bool> get(int64_t i) const {
    if (is_null(i)) return std::nullopt;
    return value(i);
  }
  BooleanBuffer values() const { return BooleanBuffer(data_.buffer(0), size_t(offset()), size_t(len())); }
  // Valid slots that are true / false.
  int64_t true_count() const;
  int64_t false_count() const;
};

// ---------------------------------------------------------------------------
// Variable-size strings (Utf8) and binaries with i32 or i64 offsets.
template <class O, bool IsUtf8>
class GenericByteArray : public Array {
 public:
  using Offset = O;
  explicit GenericByteArray(ArrayData&& data) : Array(std::move(data)) {}
  explicit GenericByteArray(const ArrayData& data) : GenericByteArray(ArrayData(data)) {}
  static DataType default_type();
  static std::shared_ptr<GenericByteArray> from(const std::vector<std::optional<std::string>>& values);
  static std::shared_ptr<GenericByteArray> from_values(const std::vector<std::string>& values);
  // Validating constructor over offsets (len + 1 values) and value bytes.
  static Result<std::shared_ptr<GenericByteArray>> try_new(Buffer offsets, Buffer values,
                                                           std::optional<NullBuffer> nulls);

  std::string_view value(int64_t i) const noexcept {
    const O* off = data_.values<O>();
    return {reinterpret_cast<const char*>(data_.buffer(1).data()) + off[i], size_t(off[i + 1] - off[i])};
  }
  std::optional<std::string_view> get(int64_t i) const {
    if (is_null(i)) return std::nullopt;
    return value(i);
  }
  int64_t value_length(int64_t i) const noexcept {
    const O* off = data_.values<O>();
    return int64_t(off[i + 1] - off[i]);
  }
  // len + 1 offsets as the array sees them (the first need not be 0).
  std::span<const O> value_offsets() const noexcept { return {data_.values<O>(), size_t(len()) + 1}; }
  const Buffer& value_data() const { return data_.buffer(1); }
};

using StringArray = GenericByteArray<int32_t, true>;
using LargeStringArray = GenericByteArray<int64_t, true>;
using BinaryArray = GenericByteArray<int32_t, false>;
using LargeBinaryArray = GenericByteArray<int64_t, false>;

// ---------------------------------------------------------------------------
class FixedSizeBinaryArray : public Array {
 public:
  explicit FixedSizeBinaryArray(ArrayData&& data) : Array(std::move(data)) {}
  explicit FixedSizeBinaryArray(const ArrayData& data) : FixedSizeBinaryArray(ArrayData(data)) {}
  static Result<std::shared_ptr<FixedSizeBinaryArray>> try_new(int32_t width, Buffer values,
                                                               std::optional<NullBuffer> nulls);
  static Result<std::shared_ptr<FixedSizeBinaryArray>> from(
      int32_t width, const std::vector<std::optional<std::vector<uint8_t>>>& values);

  int32_t value_length() const noexcept { return type().fixed_size(); }
  std::span<const uint8_t> value(int64_t i) const noexcept {
    return {data_.buffer(0).data() + size_t(offset() + i) * size_t(value_length()), size_t(value_length())};
  }
};

// bfloat16 values stored as FixedSizeBinary(2), low byte first.
class BFloat16Array : public FixedSizeBinaryArray {
 public:
  explicit BFloat16Array(ArrayData&& storage) : FixedSizeBinaryArray(std::move(storage)) {}
  explicit BFloat16Array(const ArrayData& storage) : BFloat16Array(ArrayData(storage)) {}
  static std::shared_ptr<BFloat16Array> from_values(const std::vector<uint16_t>& bits);
  // Round to nearest, ties to even; NaN stays a quiet NaN.
  static std::shared_ptr<BFloat16Array> from_f32(std::span<const float> values);
  // Wraps existing FixedSizeBinary(2) storage.
  static Result<std::shared_ptr<BFloat16Array>> from_storage(const Array& storage);

  uint16_t value_bits(int64_t i) const noexcept {
    auto v = value(i);
    return uint16_t(v[0] | (uint16_t(v[1]) << 8));
  }
  float value_f32(int64_t i) const noexcept;
  std::string to_string() const override;
};

// ---------------------------------------------------------------------------
template <class O>
class GenericListArray : public Array {
 public:
  using Offset = O;
  explicit GenericListArray(ArrayData&& data) : Array(std::move(data)), values_(make_array(data_.child(0))) {}
  explicit GenericListArray(const ArrayData& data) : GenericListArray(ArrayData(data)) {}
  // Validating constructor: offsets (len + 1 values of O), item values whose
  // type is the item field's, optional list validity.
  static Result<std::shared_ptr<GenericListArray>> try_new(FieldRef item, Buffer offsets, ArrayRef values,
                                                           std::optional<NullBuffer> nulls);

  const FieldRef& item_field() const { return type().item_field(); }
  // The whole item array (not restricted to the visible lists).
  const ArrayRef& values() const noexcept { return values_; }
  ArrayRef value(int64_t i) const {
    const O* off = data_.values<O>();
    return values_->slice(int64_t(off[i]), int64_t(off[i + 1] - off[i]));
  }
  int64_t value_length(int64_t i) const noexcept {
    const O* off = data_.values<O>();
    return int64_t(off[i + 1] - off[i]);
  }
  std::span<const O> value_offsets() const noexcept { return {data_.values<O>(), size_t(len()) + 1}; }

 private:
  ArrayRef values_;
};

using ListArray = GenericListArray<int32_t>;
using LargeListArray = GenericListArray<int64_t>;

// ---------------------------------------------------------------------------
class FixedSizeListArray : public Array {
 public:
  explicit FixedSizeListArray(ArrayData&& data) : Array(std::move(data)), values_(make_array(data_.child(0))) {}
  explicit FixedSizeListArray(const ArrayData& data) : FixedSizeListArray(ArrayData(data)) {}
  // Validating constructor: values hold at least len * size items.
  static Result<std::shared_ptr<FixedSizeListArray>> try_new(FieldRef item, int32_t size, ArrayRef values,
                                                             std::optional<NullBuffer> nulls);
  // Vectors from flat values: item field "item" (nullable), no list nulls,
  // len = values.len() / size.
  static Result<std::shared_ptr<FixedSizeListArray>> from_values(ArrayRef values, int32_t size);

  int32_t value_length() const noexcept { return type().fixed_size(); }
  const FieldRef& item_field() const { return type().item_field(); }
  // The whole item array.
  const ArrayRef& values() const noexcept { return values_; }
  // Items of the visible lists only.
  ArrayRef visible_values() const { return values_->slice(offset() * value_length(), len() * value_length()); }
  ArrayRef value(int64_t i) const { return values_->slice((offset() + i) * value_length(), value_length()); }

 private:
  ArrayRef values_;
};

// ---------------------------------------------------------------------------
class StructArray : public Array {
 public:
  explicit StructArray(ArrayData&& data);
  explicit StructArray(const ArrayData& data) : StructArray(ArrayData(data)) {}
  // Validating constructor: one column per field, equal lengths, column
  // types equal to the fields', and no unmasked null in a non-nullable field.
  static Result<std::shared_ptr<StructArray>> try_new(Fields fields, std::vector<ArrayRef> columns,
                                                      std::optional<NullBuffer> nulls);
  // Struct of no fields with a length.
  static std::shared_ptr<StructArray> new_empty_fields(int64_t len, std::optional<NullBuffer> nulls);

  const Fields& fields() const { return type().fields(); }
  size_t num_columns() const { return columns_.size(); }
  // Column i restricted to this array's slots.
  ArrayRef column(size_t i) const;
  ArrayRef column_by_name(std::string_view name) const;
  std::vector<ArrayRef> columns() const;

 private:
  struct Checked {};

 public:
  // `data`'s children wrapped already: `columns[i]` holds the data of child i.
  StructArray(Checked, ArrayData&& data, std::vector<ArrayRef> columns);

 private:
  std::vector<ArrayRef> columns_;  // unsliced children
};

// ---------------------------------------------------------------------------
class DictionaryArray : public Array {
 public:
  explicit DictionaryArray(ArrayData&& data);
  explicit DictionaryArray(const ArrayData& data) : DictionaryArray(ArrayData(data)) {}
  // Validating: keys of an integer type, every valid key in range
  // ("Invalid dictionary key {k} at index {i}, expected 0 <= key < {n}").
  static Result<std::shared_ptr<DictionaryArray>> try_new(const Array& keys, ArrayRef values);

  // Keys as an integer array of the key type (with the array's nulls).
  const ArrayRef& keys() const noexcept { return keys_; }
  const ArrayRef& values() const noexcept { return values_; }
  const DataType& key_type() const { return type().dictionary_key(); }
  const DataType& value_type() const { return type().dictionary_value(); }
  // The key of slot i as an index, or nothing for a null key.
  std::optional<size_t> key(int64_t i) const;
  std::optional<NullBuffer> logical_nulls() const override;

 private:
  ArrayRef keys_;
  ArrayRef values_;
};

// ---------------------------------------------------------------------------
class NullArray : public Array {
 public:
  explicit NullArray(ArrayData&& data) : Array(std::move(data)) {}
  explicit NullArray(const ArrayData& data) : NullArray(ArrayData(data)) {}
  static std::shared_ptr<NullArray> make(int64_t len) {
    return std::make_shared<NullArray>(ArrayData::new_null(DataType::null(), len));
  }
};

// An array of a type this library keeps only by name (views, unions, maps,
// run-end encoded): it can be held and sliced, but kernels refuse it.
class OpaqueArray : public Array {
 public:
  explicit OpaqueArray(ArrayData&& data) : Array(std::move(data)) {}
  explicit OpaqueArray(const ArrayData& data) : OpaqueArray(ArrayData(data)) {}
};

// ---------------------------------------------------------------------------
// Downcasts: null when the array is of another kind.
template <class T>
const PrimitiveArray<T>* as_primitive(const Array& a) {
  if (!T::matches(a.type())) return nullptr;
  return dynamic_cast<const PrimitiveArray<T>*>(&a);
}
inline const BooleanArray* as_boolean(const Array& a) { return dynamic_cast<const BooleanArray*>(&a); }
inline const StringArray* as_string(const Array& a) { return dynamic_cast<const StringArray*>(&a); }
inline const LargeStringArray* as_large_string(const Array& a) { return dynamic_cast<const LargeStringArray*>(&a); }
inline const BinaryArray* as_binary(const Array& a) { return dynamic_cast<const BinaryArray*>(&a); }
inline const LargeBinaryArray* as_large_binary(const Array& a) { return dynamic_cast<const LargeBinaryArray*>(&a); }
inline const FixedSizeBinaryArray* as_fixed_size_binary(const Array& a) {
  return dynamic_cast<const FixedSizeBinaryArray*>(&a);
}
inline const ListArray* as_list(const Array& a) { return dynamic_cast<const ListArray*>(&a); }
inline const LargeListArray* as_large_list(const Array& a) { return dynamic_cast<const LargeListArray*>(&a); }
inline const FixedSizeListArray* as_fixed_size_list(const Array& a) {
  return dynamic_cast<const FixedSizeListArray*>(&a);
}
inline const StructArray* as_struct(const Array& a) { return dynamic_cast<const StructArray*>(&a); }
inline const DictionaryArray* as_dictionary(const Array& a) { return dynamic_cast<const DictionaryArray*>(&a); }

// Shared-pointer downcast.
template <class A>
std::shared_ptr<const A> downcast(const ArrayRef& a) {
  return std::dynamic_pointer_cast<const A>(a);
}

// Views the bytes of a UInt8 array as FixedSizeBinary(width) values, sharing
// its buffer; trailing bytes that fill no value are left out and the
// input's validity is ignored.
Result<std::shared_ptr<FixedSizeBinaryArray>> fixed_size_binary_from_bytes(const Array& bytes, int32_t width);

}  // namespace pv::columnar
