// ScalarValue: one value of any type, or a typed null. It is held as a
// one-element array, so every kernel that takes arrays takes scalars too.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pv/columnar/array.h"

namespace pv::columnar {

class ScalarValue {
 public:
  ScalarValue();  // Null of type Null

  static ScalarValue null(const DataType& type);
  static ScalarValue boolean(std::optional<bool> v);
  static ScalarValue int8(std::optional<int8_t> v);
  static ScalarValue int16(std::optional<int16_t> v);
  static ScalarValue int32(std::optional<int32_t> v);
  static ScalarValue int64(std::optional<int64_t> v);
  static ScalarValue uint8(std::optional<uint8_t> v);
  static ScalarValue uint16(std::optional<uint16_t> v);
  static ScalarValue uint32(std::optional<uint32_t> v);
  static ScalarValue uint64(std::optional<uint64_t> v);
  static ScalarValue float16_bits(std::optional<uint16_t> bits);
  static ScalarValue float32(std::optional<float> v);
  static ScalarValue float64(std::optional<double> v);
  static ScalarValue utf8(std::optional<std::string_view> v);
  static ScalarValue large_utf8(std::optional<std::string_view> v);
  static ScalarValue binary(std::optional<std::string_view> v);
  static ScalarValue large_binary(std::optional<std::string_view> v);
  static ScalarValue fixed_size_binary(int32_t width, std::optional<std::vector<uint8_t>> v);
  static ScalarValue date32(std::optional<int32_t> v);
  static ScalarValue date64(std::optional<int64_t> v);
  static ScalarValue timestamp(TimeUnit unit, std::optional<int64_t> v, std::optional<std::string> tz = {});
  static ScalarValue decimal128(std::optional<i128> v, uint8_t precision, int8_t scale);
  // A list value (List, LargeList or FixedSizeList of `type`) holding `items`.
  static Result<ScalarValue> list(const DataType& type, ArrayRef items);
  // Row `i` of an array (typed null when that slot is null).
  static ScalarValue from_array(const Array& a, int64_t i);
  // A one-element array of the scalar's type.
  static Result<ScalarValue> from_one_element(ArrayRef a);

  const DataType& type() const noexcept { return array_->type(); }
  bool is_null() const noexcept {
    // Only Null and dictionary values have nulls beyond their validity.
    const TypeId id = array_->type().id();
    if (id != TypeId::Null && id != TypeId::Dictionary) return array_->null_count() != 0;
    return array_->logical_null_count() != 0;
  }
  // The one-element array.
  const ArrayRef& as_array() const noexcept { return array_; }
  // The value repeated `n` times.
  Result<ArrayRef> to_array(int64_t n) const;

  // Typed reads: nothing for another type or a null.
  std::optional<bool> as_bool() const;
  // Any integer type that fits in int64 / uint64.
  std::optional<int64_t> as_i64() const;
  std::optional<uint64_t> as_u64() const;
  // Float16/32/64 widened to double.
  std::optional<double> as_f64() const;
  // Utf8/LargeUtf8 text, or the bytes of a binary type.
  std::optional<std::string_view> as_str() const;
  std::optional<i128> as_decimal128() const;

  // Display form: "1", "abc", "NULL", "[1, 2]", "{a: 1}".
  std::string to_string() const;

  // Types differ: unequal. Null equals a null of the same type. Floats
  // compare by their total order (NaN equals NaN).
  friend bool operator==(const ScalarValue& a, const ScalarValue& b);
  // Total order: by type first (an order of its own), then null first,
  // then the value (floats by their total order).
  friend std::strong_ordering operator<=>(const ScalarValue& a, const ScalarValue& b);
  // Order within one type; nothing when the types differ.
  std::optional<std::strong_ordering> partial_cmp(const ScalarValue& other) const;

 private:
  explicit ScalarValue(ArrayRef a) : array_(std::move(a)) {}
  ArrayRef array_;
};

}  // namespace pv::columnar
