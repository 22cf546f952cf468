/*
 * Turns the value, offset and validity buffers of the typed builders into arrays, and implements
 * the type-erased builder. Typed builders write into growable buffers as they go, so finishing
 * moves those buffers out without copying. The type-erased builder copies no values while
 * appending: it records source ranges and null runs, then replays them in order into a gatherer at
 * finish.
 */
#include "pv/columnar/builder.h"

#include <fmt/format.h>

#include "pv/columnar/internal/gather.h"
#include "pv/columnar/scalar.h"

namespace pv::columnar {

template <class T>
Status PrimitiveBuilder<T>::with_precision_and_scale(uint8_t precision, int8_t scale) {
  uint8_t max = type_.id() == TypeId::Decimal256 ? kDecimal256MaxPrecision : kDecimal128MaxPrecision;
  if (!type_.is_decimal())
    return pv::Err(Error::invalid_argument("precision and scale apply to decimal builders only"));
  if (precision == 0 || precision > max)
    return pv::Err(
        Error::invalid_argument(fmt::format("precision cannot be 0 or greater than {}, got {}", max, precision)));
  // A positive scale may not exceed the precision, while negative scales pass: precision 10 takes
  // scale 10 or -3 but refuses 12.
  if (scale > int8_t(max) || (scale > 0 && uint8_t(scale) > precision))
    return pv::Err(Error::invalid_argument(fmt::format("scale {} is greater than precision {}", scale, precision)));
  // Keeps the decimal width. Values already appended are neither rescaled nor checked; finish
  // attaches the type set by then.
  type_ = type_.id() == TypeId::Decimal256 ? DataType::decimal256(precision, scale)
                                           : DataType::decimal128(precision, scale);
  return {};
}

// with_precision_and_scale is defined here, not in the header, so each value type needs an
// explicit instantiation for other sources to link against it. A new value type needs its own line
// below.
#define PV_INSTANTIATE(T) template class PrimitiveBuilder<T>;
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

std::shared_ptr<BooleanArray> BooleanBuilder::finish() {
  return BooleanArray::from_buffers(values_.finish(), nulls_.finish());
}

// Reserves one offset more than the items because n values need n + 1 offsets. The leading 0 is
// the start of the first value.
template <class O, bool U>
GenericByteBuilder<O, U>::GenericByteBuilder(size_t item_capacity, size_t data_capacity)
    : offsets_((item_capacity + 1) * sizeof(O)), values_(data_capacity), nulls_(item_capacity) {
  offsets_.push(O(0));
}

template <class O, bool U>
Result<std::shared_ptr<typename GenericByteBuilder<O, U>::ArrayType>> GenericByteBuilder<O, U>::finish() {
  // An overflowed offset is unusable, so the collected data is dropped and all state reset,
  // leading 0 included; the builder can be filled again after the error. nulls_.finish() is called
  // just for its reset.
  if (overflow_) {
    offsets_.clear();
    values_.clear();
    nulls_.finish();
    offsets_.push(O(0));
    overflow_ = false;
    return pv::Err(
        Error::invalid_argument(fmt::format("{} offsets overflow: the values exceed {} bytes",
                                            ArrayType::default_type().to_string(), std::numeric_limits<O>::max())));
  }
  // len() reads the null builder, which nulls_.finish() empties, so the count is taken first.
  int64_t n = int64_t(len());
  auto data = ArrayData::new_unchecked(ArrayType::default_type(), n, nulls_.finish(),
                                       {offsets_.into_buffer(), values_.into_buffer()}, {});
  // into_buffer left the offsets empty; without a new leading 0 the next array would lack the
  // start of its first value.
  offsets_.push(O(0));
  return std::make_shared<ArrayType>(std::move(data));
}

template class GenericByteBuilder<int32_t, true>;
template class GenericByteBuilder<int64_t, true>;
template class GenericByteBuilder<int32_t, false>;
template class GenericByteBuilder<int64_t, false>;

Status FixedSizeBinaryBuilder::append_value(std::span<const uint8_t> v) {
  // Checked before anything is appended, so a refused value leaves bytes and validity in step.
  if (v.size() != size_t(width_))
    return pv::Err(Error::invalid_argument(
        fmt::format("Byte slice does not have the same length as FixedSizeBinaryBuilder value lengths")));
  values_.extend_from_slice(v.data(), v.size());
  nulls_.append_non_null();
  return {};
}

std::shared_ptr<FixedSizeBinaryArray> FixedSizeBinaryBuilder::finish() {
  // Counted from the validity entries, not from bytes divided by width, so it also holds for width
  // 0.
  int64_t n = int64_t(len());
  return std::make_shared<FixedSizeBinaryArray>(
      ArrayData::new_unchecked(DataType::fixed_size_binary(width_), n, nulls_.finish(), {values_.into_buffer()}, {}));
}

// ---------------------------------------------------------------------------
namespace {

// Collects ranges of source arrays and null runs; the array is gathered at
// finish.
class GenericBuilder final : public ArrayBuilder {
 public:
  // Reserves operations, not slots: a whole null run or array range takes one entry.
  GenericBuilder(DataType type, size_t capacity) : type_(std::move(type)) { ops_.reserve(capacity); }
  const DataType& type() const override { return type_; }
  size_t len() const override { return size_t(len_); }
  // Merges neighbouring nulls into one operation. Two nulls, then slots 3 and 4 of the first
  // source, give {kNulls, 0, 2} and {0, 3, 5}.
  void append_null() override {
    if (!ops_.empty() && ops_.back().src == kNulls) {
      ops_.back().end++;
    } else {
      ops_.push_back({kNulls, 0, 1});
    }
    ++len_;
  }
  Status append_scalar(const ScalarValue& v) override {
    if (v.type() != type_)
      return pv::Err(Error::invalid_argument(fmt::format("Cannot append a scalar of type {} to a builder of type {}",
                                                         v.type().to_string(), type_.to_string())));
    return append_array(*v.as_array(), 0, 1);
  }
  Status append_array(const Array& a, int64_t offset, int64_t len) override {
    if (a.type() != type_)
      return pv::Err(Error::invalid_argument(fmt::format("Cannot append an array of type {} to a builder of type {}",
                                                         a.type().to_string(), type_.to_string())));
    if (offset < 0 || len < 0 || offset + len > a.len())
      return pv::Err(Error::invalid_argument("Range out of bounds of the appended array"));
    // The stored ArrayData keeps the source available until finish, even if the caller's array is
    // gone by then. Operations name it by index, because growing the vector may move its elements.
    sources_.push_back(a.data());
    ops_.push_back({sources_.size() - 1, offset, offset + len});
    len_ += len;
    return {};
  }
  Result<ArrayRef> finish() override {
    std::vector<const ArrayData*> srcs;
    // These pointers lead into sources_, which must stay unchanged until the gatherer is done.
    for (const auto& s : sources_) srcs.push_back(&s);
    auto g = PV_TRY(internal::Gatherer::make(type_, srcs, size_t(len_)));
    for (const auto& op : ops_) {
      if (op.src == kNulls) {
        // A null run starts at 0, so its end is the number of nulls.
        g->extend_nulls(op.end);
      } else {
        g->extend(op.src, op.start, op.end);
      }
    }
    auto data = PV_TRY(g->finish());
    // Cleared only once gathering has succeeded; type_ stays for the next array.
    ops_.clear();
    sources_.clear();
    len_ = 0;
    return make_array(std::move(data));
  }

 private:
  // Marks an operation that has no source; no real index into sources_ reaches this value.
  static constexpr size_t kNulls = SIZE_MAX;
  struct Op {
    size_t src;
    int64_t start, end;
  };
  DataType type_;
  std::vector<ArrayData> sources_;
  std::vector<Op> ops_;
  int64_t len_ = 0;
};

}  // namespace

// Every supported type gets the same GenericBuilder, never one of the typed builders.
Result<std::unique_ptr<ArrayBuilder>> make_builder(const DataType& type, size_t capacity) {
  if (type.is_unsupported_layout())
    return pv::Err(Error::not_yet_implemented(fmt::format("No builder for data type {}", type.to_string())));
  return std::unique_ptr<ArrayBuilder>(std::make_unique<GenericBuilder>(type, capacity));
}

}  // namespace pv::columnar
