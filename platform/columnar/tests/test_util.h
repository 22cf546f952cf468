// Helpers shared by the columnar tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "pv/columnar/columnar.h"

namespace pv::columnar::testing {

// The value of a Result, failing the test with the error text otherwise.
template <class T>
T ok(Result<T> r) {
  if (!r.has_value()) {
    ADD_FAILURE() << r.error().display();
    throw std::runtime_error(r.error().display());
  }
  return std::move(r).value();
}

inline void ok(Status s) {
  if (!s.has_value()) {
    ADD_FAILURE() << s.error().display();
    throw std::runtime_error(s.error().display());
  }
}

template <class T>
std::string err(const Result<T>& r) {
  return r.has_value() ? std::string("<no error>") : r.error().display();
}

// Renders every slot of an array on one line: "[1, null, 3]".
inline std::string render(const Array& a) {
  std::string out = "[";
  for (int64_t i = 0; i < a.len(); ++i) {
    if (i) out += ", ";
    out += a.value_to_string(i);
  }
  return out + "]";
}

inline std::shared_ptr<StringArray> strs(const std::vector<std::optional<std::string>>& v) {
  return StringArray::from(v);
}
inline std::shared_ptr<Int32Array> i32s(const std::vector<std::optional<int32_t>>& v) { return Int32Array::from(v); }

}  // namespace pv::columnar::testing
