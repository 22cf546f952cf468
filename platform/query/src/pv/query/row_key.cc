/*
 * Turns an array into a closure that appends one row's bytes, choosing the encoding once per
 * column rather than once per row. encode_column writes the validity byte and deals with nulls,
 * then passes valid rows to the closure from encode_value. Those value closures hold references or
 * raw pointers into the array, not copies.
 */
#include "pv/query/row_key.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace pv::query {
namespace cl = pv::columnar;

bool groupable(const cl::DataType& t) {
  if (t.id() == cl::TypeId::Null || t.id() == cl::TypeId::Boolean || t.is_byte_array()) return true;
  return t.primitive_width().has_value() && !t.is_unsupported_layout();
}

namespace {

template <class T>
void put(std::string& key, T v) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));
  key.append(bytes, sizeof(T));
}

template <class F>
RowKeyEncoder encode_floats(const cl::Array& a) {
  const auto* v = a.data().values<F>();
  return [v](size_t i, std::string& k) {
    F f = v[i];
    if (std::isnan(f)) f = std::numeric_limits<F>::quiet_NaN();
    // -0.0 compares equal to 0, so this assignment clears its sign bit; the two zeros would
    // otherwise differ as bytes.
    if (f == 0) f = 0;
    put(k, f);
  };
}

// The length goes first because a value may itself contain a validity byte: without it ("a\1b",
// "c") and ("a", "b\1c") would give the same key.
template <class A>
RowKeyEncoder encode_bytes(const A& arr) {
  return [&arr](size_t i, std::string& k) {
    const auto v = arr.value(int64_t(i));
    put(k, uint64_t(v.size()));
    k.append(v.data(), v.size());
  };
}

RowKeyEncoder encode_value(const cl::Array& a) {
  const auto& type = a.type();
  switch (type.id()) {
    case cl::TypeId::Boolean: {
      const auto& b = static_cast<const cl::BooleanArray&>(a);
      return [&b](size_t i, std::string& k) { k.push_back(b.value(int64_t(i)) ? '\1' : '\0'); };
    }
    case cl::TypeId::Float16: {
      const auto* v = a.data().values<uint16_t>();
      return [v](size_t i, std::string& k) {
        uint16_t bits = v[i];
        // All exponent bits set with a non-zero mantissa is a NaN; infinity, 0x7c00, has a zero
        // mantissa and keeps its bits.
        if ((bits & 0x7c00) == 0x7c00 && (bits & 0x03ff) != 0) bits = 0x7e00;
        if (bits == 0x8000) bits = 0;
        put(k, bits);
      };
    }
    case cl::TypeId::Float32:
      return encode_floats<float>(a);
    case cl::TypeId::Float64:
      return encode_floats<double>(a);
    default:
      break;
  }
  if (const auto* s = cl::as_string(a)) return encode_bytes(*s);
  if (const auto* s = cl::as_large_string(a)) return encode_bytes(*s);
  if (const auto* s = cl::as_binary(a)) return encode_bytes(*s);
  if (const auto* s = cl::as_large_binary(a)) return encode_bytes(*s);
  const auto width = size_t(type.primitive_width().value_or(0));
  const auto* base = a.data().values<uint8_t>();
  return [base, width](size_t i, std::string& k) { k.append(reinterpret_cast<const char*>(base + i * width), width); };
}

}  // namespace

RowKeyEncoder encode_column(const cl::Array& a) {
  auto nulls = a.logical_nulls();
  if (a.type().id() == cl::TypeId::Null) return [](size_t, std::string& k) { k.push_back('\0'); };
  auto value = encode_value(a);
  if (!nulls) {
    return [value = std::move(value)](size_t i, std::string& k) {
      // Written even without nulls, so that a value gets the same key whether or not its array has
      // null rows.
      k.push_back('\1');
      value(i, k);
    };
  }
  return [nulls = std::move(*nulls), value = std::move(value)](size_t i, std::string& k) {
    if (nulls.is_null(i)) {
      // Nothing follows the zero byte: bytes left in a null row's value slot would make two nulls
      // differ.
      k.push_back('\0');
      return;
    }
    k.push_back('\1');
    value(i, k);
  };
}

}  // namespace pv::query
