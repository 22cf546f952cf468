/*
 * Compares values, looks up members and renders values as text. The two JSON forms each run a new
 * Writer over the value, while describe gives the short wording used in type errors.
 */
#include "pv/json/value.h"

#include <fmt/format.h>

#include "pv/json/error.h"
#include "pv/json/writer.h"

namespace pv::json {

std::string Number::describe() const {
  switch (kind) {
    case Kind::PosInt:
      return fmt::format("integer `{}`", u);
    case Kind::NegInt:
      // An int64_t has no negative zero, so 0 under NegInt stands for "-0" and needs its own text.
      return i == 0 ? std::string("integer `-0`") : fmt::format("integer `{}`", i);
    default:
      return describe_float(f);
  }
}

bool operator==(const Number& a, const Number& b) {
  // Numbers of different kinds are unequal even at the same magnitude: 1 differs from 1.0, and 0
  // from -0.
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Number::Kind::PosInt:
      return a.u == b.u;
    case Number::Kind::NegInt:
      return a.i == b.i;
    default:
      // Only NaN differs from itself, so two NaNs compare equal here.
      return a.f == b.f || (a.f != a.f && b.f != b.f);
  }
}

// The pointer refers into this value's own member list, so changing that list can invalidate it.
const Value* Value::find(std::string_view name) const {
  if (!is_object()) return nullptr;
  const auto& members = as_object();
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->first == name) return &it->second;
  return nullptr;
}

std::string Value::to_string() const {
  Writer w;
  w.value(*this);
  return w.take();
}

std::string Value::to_pretty_string() const {
  Writer w(Writer::Style::Pretty);
  w.value(*this);
  return w.take();
}

std::string Value::describe() const {
  switch (kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return fmt::format("boolean `{}`", as_bool());
    case Kind::Number:
      return as_number().describe();
    case Kind::String:
      return describe_string(as_string());
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

}  // namespace pv::json
