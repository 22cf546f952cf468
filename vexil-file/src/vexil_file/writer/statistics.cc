/*
 * Reduces the arrays of one page to a null count and two bounds, and collects such rows per field
 * until they become struct columns. compute_page_statistics picks a scan by type;
 * append_page_statistics adds its result as one row to a builder made by new_statistics_collector
 * and kept under the field id; finish_statistics_batch drains the builders into a record batch.
 * Where a scan finds no value to compare, the bounds fall back to the widest range of the type, or
 * to nulls for text and bytes.
 */
#include "vexil_file/writer/statistics.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string_view>

#include "pv/base/utf8.h"

namespace vexil_file::writer::statistics {

using col::TypeId;
using vexil_core::Error;
using vexil_core::Result;
using vexil_core::Status;
using vexil_core::datatypes::Field;

namespace {

Error invalid_input(std::string message, vexil_core::Location loc = vexil_core::Location::current()) {
  return Error::invalid_input(vexil_core::error::box_text(std::move(message)), loc);
}

// Counts over whole arrays, including those the scans skip because they hold only nulls.
int64_t total_nulls(const std::vector<col::ArrayRef>& arrays) {
  int64_t n = 0;
  for (const auto& a : arrays) n += a->null_count();
  return n;
}

// Whether the array's values are to be scanned at all.
bool has_values(const col::Array& a) { return a.null_count() < a.len(); }

// A one-value scalar of `type` holding `v`.
template <class T>
col::ScalarValue primitive_scalar(const col::DataType& type, typename T::Native v) {
  auto a = col::PrimitiveArray<T>::from_values({v}, type);
  return col::ScalarValue::from_array(*a, 0);
}

// The ends of a type's range, used both as scan starting points and as the bounds of a page
// without values.
template <class T>
struct Extremes {
  static typename T::Native lowest() { return std::numeric_limits<typename T::Native>::lowest(); }
  static typename T::Native highest() { return std::numeric_limits<typename T::Native>::max(); }
};
template <>
struct Extremes<col::Decimal128Type> {
  // The shift is done unsigned because 1 << 127 does not fit the signed type; subtracting 1 then
  // gives the largest signed value.
  static col::i128 highest() { return col::i128((static_cast<unsigned __int128>(1) << 127) - 1); }
  static col::i128 lowest() { return -highest() - 1; }
};

// Also serves dates and decimals, which are compared by their stored integer. The scalars are
// built with the array's own type, so a date or a decimal keeps it.
template <class T>
PageStatistics integer_stats(const std::vector<col::ArrayRef>& arrays) {
  using N = typename T::Native;
  // The bounds start crossed, so the first valid value replaces both: with Int8, lo = 127 and hi =
  // -128, and a lone 5 gives 5 and 5.
  N lo = Extremes<T>::highest(), hi = Extremes<T>::lowest();
  bool any = false;
  for (const auto& a : arrays) {
    if (!has_values(*a)) continue;
    const auto& arr = static_cast<const col::PrimitiveArray<T>&>(*a);
    auto v = arr.values();
    for (int64_t i = 0; i < arr.len(); ++i) {
      if (!arr.is_valid(i)) continue;
      any = true;
      if (v[size_t(i)] < lo) lo = v[size_t(i)];
      if (v[size_t(i)] > hi) hi = v[size_t(i)];
    }
  }
  // Without a valid value the crossed start would describe an empty range; swapping the ends gives
  // the full one, -128 to 127 for Int8. A separate flag is needed because a page holding real
  // extremes can end with the same numbers as an untouched scan.
  if (!any) {
    lo = Extremes<T>::lowest();
    hi = Extremes<T>::highest();
  }
  const col::DataType& type = arrays.front()->type();
  return PageStatistics{total_nulls(arrays), primitive_scalar<T>(type, lo), primitive_scalar<T>(type, hi)};
}

template <class T>
PageStatistics float_stats(const std::vector<col::ArrayRef>& arrays) {
  using N = typename T::Native;
  const N inf = std::numeric_limits<N>::infinity();
  N lo = inf, hi = -inf;
  for (const auto& a : arrays) {
    if (!has_values(*a)) continue;
    const auto& arr = static_cast<const col::PrimitiveArray<T>&>(*a);
    auto v = arr.values();
    for (int64_t i = 0; i < arr.len(); ++i) {
      if (!arr.is_valid(i)) continue;
      const N x = v[size_t(i)];
      // NaN fails both comparisons, so it moves neither bound.
      if (x < lo) lo = x;
      if (x > hi) hi = x;
    }
  }
  // Both bounds are untouched only when each value was null or NaN. A page of nothing but +inf
  // ends with lo = hi = +inf and fails this test, so it keeps its exact bounds.
  if (hi == -inf && lo == inf) {
    lo = -inf;
    hi = inf;
  }
  // The two zeros compare equal, so the scan keeps whichever came first. Widening to -0.0 below
  // and +0.0 above covers both, even for a reader that orders them by sign.
  if (lo == N(0)) lo = -N(0);
  if (hi == N(0)) hi = N(0);
  const col::DataType& type = arrays.front()->type();
  return PageStatistics{total_nulls(arrays), primitive_scalar<T>(type, lo), primitive_scalar<T>(type, hi)};
}

PageStatistics boolean_stats(const std::vector<col::ArrayRef>& arrays) {
  bool seen_true = false, seen_false = false;
  for (const auto& a : arrays) {
    // Once both values are seen no further array can change the result; the null count is taken
    // separately and stays complete.
    if (seen_true && seen_false) break;
    if (!has_values(*a)) continue;
    const auto& arr = static_cast<const col::BooleanArray&>(*a);
    for (int64_t i = 0; i < arr.len(); ++i) {
      if (!arr.is_valid(i)) continue;
      (arr.value(i) ? seen_true : seen_false) = true;
    }
  }
  // Starts from the full range and narrows a side only when the other value was never seen, so a
  // page of nulls keeps false to true.
  bool lo = false, hi = true;
  if (seen_false && !seen_true) hi = false;
  if (seen_true && !seen_false) lo = true;
  return PageStatistics{total_nulls(arrays), col::ScalarValue::boolean(lo), col::ScalarValue::boolean(hi)};
}

col::ScalarValue byte_scalar(const col::DataType& type, std::optional<std::string_view> v) {
  switch (type.id()) {
    case TypeId::Utf8:
      return col::ScalarValue::utf8(v);
    case TypeId::LargeUtf8:
      return col::ScalarValue::large_utf8(v);
    case TypeId::Binary:
      return col::ScalarValue::binary(v);
    default:
      return col::ScalarValue::large_binary(v);
  }
}

// Adds one to the last byte, carrying into the bytes before it; nothing when
// every byte is 0xFF.
std::optional<std::string> raise_bytes(std::string s) {
  // The carry leaves 0x00 behind: 01 FF becomes 02 00, while FF FF runs off the front and yields
  // nothing.
  for (size_t i = s.size(); i > 0; --i) {
    auto& b = reinterpret_cast<unsigned char&>(s[i - 1]);
    if (b != 0xFF) {
      ++b;
      return s;
    }
    b = 0x00;
  }
  return std::nullopt;
}

template <class O, bool IsUtf8>
PageStatistics byte_stats(const std::vector<col::ArrayRef>& arrays) {
  using A = col::GenericByteArray<O, IsUtf8>;
  // These are views into the arrays' own bytes, so no value is copied during the scan; only the
  // final upper bound is, because raising it changes bytes.
  std::optional<std::string_view> lo, hi;
  bool cut = false;
  for (const auto& a : arrays) {
    if (!has_values(*a)) continue;
    const auto& arr = static_cast<const A&>(*a);
    for (int64_t i = 0; i < arr.len(); ++i) {
      if (!arr.is_valid(i)) continue;
      std::string_view v = arr.value(i);
      // A prefix sorts no later than the value it came from, so a cut value still serves as a
      // lower bound. As an upper bound it may be too small, which is why the cut is remembered.
      if (v.size() > kBoundCutLength) {
        cut = true;
        v = IsUtf8 ? pv::utf8_truncate(v, kBoundCutLength) : v.substr(0, kBoundCutLength);
      }
      if (!lo || v < *lo) lo = v;
      if (!hi || v > *hi) hi = v;
    }
  }
  const col::DataType& type = arrays.front()->type();
  std::optional<std::string> upper;
  if (hi) {
    upper = std::string(*hi);
    // The flag covers the whole page, so the maximum is raised even if the value that was cut is
    // another one. That only loosens the bound: with a maximum of "b" and a long value starting
    // with "a" cut, the bound becomes "c". If nothing can be raised, the bound ends up null.
    if (cut) upper = IsUtf8 ? raise_utf8_upper_bound(std::move(*upper)) : raise_bytes(std::move(*upper));
  }
  std::optional<std::string_view> upper_view;
  if (upper) upper_view = *upper;
  return PageStatistics{total_nulls(arrays), byte_scalar(type, lo), byte_scalar(type, upper_view)};
}

}  // namespace

bool is_supported_statistics_type(const col::DataType& t) {
  switch (t.id()) {
    case TypeId::Boolean:
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
    case TypeId::Float32:
    case TypeId::Float64:
    case TypeId::Date32:
    case TypeId::Date64:
    case TypeId::Decimal128:
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
      return true;
    default:
      return false;
  }
}

// The scans read arrays.front() and cast each array to the first one's class without checking, so
// the empty and mixed-type cases have to be turned away here. A type added to
// is_supported_statistics_type also needs a case in this switch, or its pages end in the default
// error.
Result<PageStatistics> compute_page_statistics(const std::vector<col::ArrayRef>& arrays) {
  if (arrays.empty()) return pv::Err(invalid_input("No arrays to collect statistics from"));
  const col::DataType& type = arrays.front()->type();
  for (const auto& a : arrays) {
    if (a->type() != type)
      return pv::Err(invalid_input(
          fmt::format("page arrays of {} and {} cannot share statistics", type.to_string(), a->type().to_string())));
  }
  switch (type.id()) {
    case TypeId::Boolean:
      return boolean_stats(arrays);
    case TypeId::Int8:
      return integer_stats<col::Int8Type>(arrays);
    case TypeId::Int16:
      return integer_stats<col::Int16Type>(arrays);
    case TypeId::Int32:
      return integer_stats<col::Int32Type>(arrays);
    case TypeId::Int64:
      return integer_stats<col::Int64Type>(arrays);
    case TypeId::UInt8:
      return integer_stats<col::UInt8Type>(arrays);
    case TypeId::UInt16:
      return integer_stats<col::UInt16Type>(arrays);
    case TypeId::UInt32:
      return integer_stats<col::UInt32Type>(arrays);
    case TypeId::UInt64:
      return integer_stats<col::UInt64Type>(arrays);
    case TypeId::Date32:
      return integer_stats<col::Date32Type>(arrays);
    case TypeId::Date64:
      return integer_stats<col::Date64Type>(arrays);
    case TypeId::Decimal128:
      return integer_stats<col::Decimal128Type>(arrays);
    case TypeId::Float32:
      return float_stats<col::Float32Type>(arrays);
    case TypeId::Float64:
      return float_stats<col::Float64Type>(arrays);
    case TypeId::Utf8:
      return byte_stats<int32_t, true>(arrays);
    case TypeId::LargeUtf8:
      return byte_stats<int64_t, true>(arrays);
    case TypeId::Binary:
      return byte_stats<int32_t, false>(arrays);
    case TypeId::LargeBinary:
      return byte_stats<int64_t, false>(arrays);
    default:
      return pv::Err(invalid_input(fmt::format("no page statistics for {}", type.to_string())));
  }
}

std::optional<std::string> raise_utf8_upper_bound(std::string text) {
  for (size_t p = text.size(); p > 0; --p) {
    auto& byte = reinterpret_cast<unsigned char&>(text[p - 1]);
    const unsigned char b = byte;
    // Unlike raise_bytes, this leaves later bytes as they are and checks the whole text at each
    // try. For "a" followed by 7F, no higher last byte is valid, so the result is "b" followed by
    // 7F.
    for (unsigned v = unsigned(b) + 1; v <= 0xFF; ++v) {
      byte = static_cast<unsigned char>(v);
      if (pv::is_valid_utf8(text)) return text;
    }
    // The failed tries overwrote this byte; it must be put back before an earlier one is raised,
    // or the text could not become valid again.
    byte = b;
  }
  return std::nullopt;
}

// There is no error path: value() is called on both results, so the type must have passed
// is_supported_statistics_type first, as it has in new_statistics_collector.
FieldStatisticsBuilder new_field_statistics_builder(const col::DataType& data_type) {
  FieldStatisticsBuilder b;
  b.data_type = data_type;
  b.min_values = col::make_builder(data_type, 1).value();
  b.max_values = col::make_builder(data_type, 1).value();
  return b;
}

std::optional<PageStatisticsCollector> new_statistics_collector(const std::vector<Field>& fields) {
  PageStatisticsCollector c;
  std::vector<const Field*> stack;
  // Pushing in reverse makes the pops follow declaration order, parents before children. The map
  // sorts by id anyway, so the order matters only for a repeated id, where the last field visited
  // wins.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) stack.push_back(&*it);
  while (!stack.empty()) {
    const Field* f = stack.back();
    stack.pop_back();
    const col::DataType type = vexil_core::datatypes::field::field_arrow_data_type(*f);
    if (type.id() == TypeId::Struct) {
      for (auto it = f->children.rbegin(); it != f->children.rend(); ++it) stack.push_back(&*it);
    } else if (is_supported_statistics_type(type)) {
      c.builders.insert_or_assign(f->id, CollectedField{*f, new_field_statistics_builder(type)});
    }
  }
  if (c.builders.empty()) return std::nullopt;
  return c;
}

// Null means the field is not collected, as for a struct or list. The pointer leads into the map's
// entry and lasts as long as that entry does.
FieldStatisticsBuilder* builder_for_field(PageStatisticsCollector& collector, int32_t field_id) {
  auto it = collector.builders.find(field_id);
  return it == collector.builders.end() ? nullptr : &it->second.builder;
}

Status append_page_statistics(FieldStatisticsBuilder& builder, PageStatistics stats) {
  // The count goes in before the bounds, so a bound that fails to append leaves the three columns
  // uneven, and finish_statistics_batch then reports a length error.
  builder.null_counts.append_value(stats.null_count);
  for (auto [bound, target] :
       {std::pair{&stats.min_value, builder.min_values.get()}, std::pair{&stats.max_value, builder.max_values.get()}}) {
    if (bound->is_null()) {
      target->append_null();
      continue;
    }
    auto st = target->append_scalar(*bound);
    if (!st) return pv::Err(vexil_core::error_from_arrow_error(st.error()));
  }
  return {};
}

Result<col::RecordBatch> finish_statistics_batch(PageStatisticsCollector& collector) {
  col::Fields fields;
  std::vector<col::ArrayRef> columns;
  std::optional<int64_t> rows;
  bool same_length = true;
  // The map runs in numeric order, so field 2 comes before field 10 although the column names are
  // text.
  for (auto& [id, entry] : collector.builders) {
    auto& b = entry.builder;
    col::ArrayRef nulls = b.null_counts.finish();
    auto lo = b.min_values->finish();
    auto hi = b.max_values->finish();
    if (!lo) return pv::Err(vexil_core::error_from_arrow_error(lo.error()));
    if (!hi) return pv::Err(vexil_core::error_from_arrow_error(hi.error()));
    // The bounds follow the field's nullability. Text and byte bounds can
    // still be null for a field without nulls (a page without values, a
    // maximum that cannot be raised): a struct cannot hold a null in a child
    // declared non-nullable, so only then are they declared nullable.
    const bool bounds_nullable = entry.field.nullable || lo.value()->null_count() > 0 || hi.value()->null_count() > 0;
    col::Fields children = {col::Field::make("null_count", col::DataType::int64(), false),
                            col::Field::make("min_value", b.data_type, bounds_nullable),
                            col::Field::make("max_value", b.data_type, bounds_nullable)};
    if (nulls->len() != lo.value()->len() || nulls->len() != hi.value()->len()) {
      same_length = false;
      // Carries on instead of returning, so the remaining builders are still drained before the
      // length error is reported.
      continue;
    }
    auto st = col::StructArray::try_new(children, {nulls, lo.value(), hi.value()}, std::nullopt);
    if (!st) return pv::Err(vexil_core::error_from_arrow_error(st.error()));
    // Compares with the previous column, so any field with a different page count is noticed.
    if (rows && *rows != nulls->len()) same_length = false;
    rows = nulls->len();
    fields.push_back(col::Field::make(std::to_string(id), col::DataType::struct_(children), false));
    columns.push_back(std::move(st).value());
  }
  if (!same_length)
    return pv::Err(Error::arrow("Schema error: all columns in a record batch must have the same length"));
  auto batch = col::RecordBatch::try_new(col::Schema::make(std::move(fields)), std::move(columns));
  if (!batch) return pv::Err(Error::arrow("Schema error: all columns in a record batch must have the same length"));
  return std::move(batch).value();
}

}  // namespace vexil_file::writer::statistics
