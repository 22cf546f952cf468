// Array builders. Typed builders append values and nulls into growable
// buffers; `finish` hands the array out and leaves the builder empty and
// reusable. `make_builder` gives a type-erased builder for any supported type.
#pragma once

#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "pv/columnar/array.h"

namespace pv::columnar {

class ScalarValue;

// Keeps one value slot and one validity entry per element. Each append must extend both, because
// finish takes the length from the validity side and pairs it with the raw value bytes.
template <class T>
class PrimitiveBuilder {
 public:
  using Native = typename T::Native;
  explicit PrimitiveBuilder(size_t capacity = 1024, DataType type = T::default_type())
      : type_(std::move(type)), values_(capacity * sizeof(Native)), nulls_(capacity) {}

  // Decimal builders: the precision and scale the finished array carries.
  Status with_precision_and_scale(uint8_t precision, int8_t scale);
  // Relabels the values without converting them, so the type must be one whose values are stored
  // as Native.
  PrimitiveBuilder& with_data_type(DataType type) {
    type_ = std::move(type);
    return *this;
  }

  void append_value(Native v) {
    values_.push(v);
    nulls_.append_non_null();
  }
  void append_null() {
    // A null still takes a value slot, so element i stays at index i.
    values_.push(Native{});
    nulls_.append_null();
  }
  void append_nulls(size_t n) {
    values_.extend_zeros(n * sizeof(Native));
    nulls_.append_n_nulls(n);
  }
  void append_option(const std::optional<Native>& v) { v ? append_value(*v) : append_null(); }
  void append_values(std::span<const Native> vs) {
    values_.extend_from_slice(vs.data(), vs.size_bytes());
    nulls_.append_n_non_nulls(vs.size());
  }
  size_t len() const noexcept { return nulls_.len(); }
  // Counts whole values that fit the allocation, which can exceed the capacity asked for: 10
  // values of 4 bytes need 40 bytes, get 64 and report 16.
  size_t values_capacity() const noexcept { return values_.capacity() / sizeof(Native); }
  std::shared_ptr<PrimitiveArray<T>> finish() {
    // Read before nulls_.finish() empties the builder that len() counts on. type_ stays set, so
    // the next array has the same type.
    int64_t n = int64_t(len());
    auto data = ArrayData::of_values(type_, n, nulls_.finish(), values_.into_buffer());
    return std::make_shared<PrimitiveArray<T>>(std::move(data));
  }

 private:
  DataType type_;
  MutableBuffer values_;
  NullBufferBuilder nulls_;
};

using Int8Builder = PrimitiveBuilder<Int8Type>;
using Int16Builder = PrimitiveBuilder<Int16Type>;
using Int32Builder = PrimitiveBuilder<Int32Type>;
using Int64Builder = PrimitiveBuilder<Int64Type>;
using UInt8Builder = PrimitiveBuilder<UInt8Type>;
using UInt16Builder = PrimitiveBuilder<UInt16Type>;
using UInt32Builder = PrimitiveBuilder<UInt32Type>;
using UInt64Builder = PrimitiveBuilder<UInt64Type>;
using Float32Builder = PrimitiveBuilder<Float32Type>;
using Float64Builder = PrimitiveBuilder<Float64Type>;
using Date32Builder = PrimitiveBuilder<Date32Type>;
using Date64Builder = PrimitiveBuilder<Date64Type>;
using Decimal128Builder = PrimitiveBuilder<Decimal128Type>;
using Decimal256Builder = PrimitiveBuilder<Decimal256Type>;

// Packs values as bits, eight slots to a byte, beside a separate validity bitmap. Both capacities
// are therefore given in slots, not bytes.
class BooleanBuilder {
 public:
  explicit BooleanBuilder(size_t capacity = 1024) : values_(capacity), nulls_(capacity) {}
  void append_value(bool v) {
    values_.append(v);
    nulls_.append_non_null();
  }
  void append_null() {
    // The false bit is a placeholder that keeps value and validity bits at the same index.
    values_.append(false);
    nulls_.append_null();
  }
  void append_nulls(size_t n) {
    values_.append_n(n, false);
    nulls_.append_n_nulls(n);
  }
  void append_option(const std::optional<bool>& v) { v ? append_value(*v) : append_null(); }
  void append_n(size_t n, bool v) {
    values_.append_n(n, v);
    nulls_.append_n_non_nulls(n);
  }
  size_t len() const noexcept { return values_.len(); }
  std::shared_ptr<BooleanArray> finish();

 private:
  BooleanBufferBuilder values_;
  NullBufferBuilder nulls_;
};

// Stores values back to back in values_, with offsets_ marking where each ends. Appending "ab", a
// null and "c" gives the offsets 0, 2, 2, 3 and the bytes "abc".
template <class O, bool IsUtf8>
class GenericByteBuilder {
 public:
  using ArrayType = GenericByteArray<O, IsUtf8>;
  explicit GenericByteBuilder(size_t item_capacity = 1024, size_t data_capacity = 1024);

  // Values beyond the offset range fail at finish (i32 offsets hold 2 GiB).
  void append_value(std::string_view v) {
    // The bytes go in first, because push_offset records the size of values_ as the end of this
    // value.
    values_.extend_from_slice(v.data(), v.size());
    push_offset();
    nulls_.append_non_null();
  }
  void append_value(std::span<const uint8_t> v) {
    values_.extend_from_slice(v.data(), v.size());
    push_offset();
    nulls_.append_non_null();
  }
  void append_null() {
    // Repeats the previous end offset, just as an empty value does; only the validity entry tells
    // the two apart.
    push_offset();
    nulls_.append_null();
  }
  void append_option(const std::optional<std::string_view>& v) { v ? append_value(*v) : append_null(); }
  // Counts validity entries, since offsets_ holds one entry more than there are slots.
  size_t len() const noexcept { return nulls_.len(); }
  size_t values_len() const noexcept { return values_.size(); }
  size_t values_capacity() const noexcept { return values_.capacity(); }
  Result<std::shared_ptr<ArrayType>> finish();

 private:
  // Once values_ outgrows O the cast offset is meaningless, so the flag is set and stays set until
  // finish reports it. With int32_t a total of 2147483647 bytes still fits; one more sets the
  // flag.
  void push_offset() {
    offsets_.push(O(values_.size()));
    overflow_ = overflow_ || values_.size() > size_t(std::numeric_limits<O>::max());
  }
  MutableBuffer offsets_;
  MutableBuffer values_;
  NullBufferBuilder nulls_;
  bool overflow_ = false;
};

using StringBuilder = GenericByteBuilder<int32_t, true>;
using LargeStringBuilder = GenericByteBuilder<int64_t, true>;
using BinaryBuilder = GenericByteBuilder<int32_t, false>;
using LargeBinaryBuilder = GenericByteBuilder<int64_t, false>;

// Needs no offsets: slot i starts at byte i * width, so at width 16 slot 2 covers bytes 32 to 47.
class FixedSizeBinaryBuilder {
 public:
  explicit FixedSizeBinaryBuilder(int32_t width, size_t capacity = 1024)
      : width_(width), values_(capacity * size_t(width)), nulls_(capacity) {}
  // Fails when the value is not exactly `width` bytes long.
  Status append_value(std::span<const uint8_t> v);
  void append_null() {
    // Zero bytes fill the null's slot; without them later values would shift to the wrong
    // position.
    values_.extend_zeros(size_t(width_));
    nulls_.append_null();
  }
  size_t len() const noexcept { return nulls_.len(); }
  std::shared_ptr<FixedSizeBinaryArray> finish();

 private:
  int32_t width_;
  MutableBuffer values_;
  NullBufferBuilder nulls_;
};

// Type-erased builder of any type this library has arrays for.
class ArrayBuilder {
 public:
  // Virtual because the result of make_builder is destroyed through a pointer to this base.
  virtual ~ArrayBuilder() = default;
  virtual const DataType& type() const = 0;
  virtual size_t len() const = 0;
  virtual void append_null() = 0;
  // The scalar's type must equal the builder's.
  virtual Status append_scalar(const ScalarValue& v) = 0;
  // Appends slots [offset, offset + len) of an array of the builder's type.
  virtual Status append_array(const Array& a, int64_t offset, int64_t len) = 0;
  // Can fail even when every append succeeded, since an implementation may leave the copying of
  // values until now.
  virtual Result<ArrayRef> finish() = 0;
};

Result<std::unique_ptr<ArrayBuilder>> make_builder(const DataType& type, size_t capacity = 1024);

}  // namespace pv::columnar
