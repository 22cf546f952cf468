// A JSON value held whole: what the reader parsed, nothing dropped. Objects
// keep their members in text order, repeated names included; a lookup by
// name finds the last member of that name.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pv::json {

// A JSON number as read: a non-negative integer, a negative integer, or a
// float (a fraction or exponent, or an integer beyond 64 bits).
struct Number {
  enum class Kind : uint8_t { PosInt, NegInt, Float };
  Kind kind = Kind::PosInt;
  uint64_t u = 0;  // PosInt
  int64_t i = 0;   // NegInt: written with a minus sign; 0 for "-0"
  double f = 0;    // Float

  static Number pos(uint64_t v) { return Number{Kind::PosInt, v, 0, 0}; }
  static Number neg(int64_t v) { return Number{Kind::NegInt, 0, v, 0}; }
  static Number flt(double v) { return Number{Kind::Float, 0, 0, v}; }
  double as_double() const {
    switch (kind) {
      case Kind::PosInt:
        return static_cast<double>(u);
      case Kind::NegInt:
        return i == 0 ? -0.0 : static_cast<double>(i);
      default:
        return f;
    }
  }
  // "integer `5`" or "floating point `1.5`".
  std::string describe() const;
  friend bool operator==(const Number& a, const Number& b);
};

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(Number n) : v_(n) {}
  Value(int v) : v_(v < 0 ? Number::neg(v) : Number::pos(static_cast<uint64_t>(v))) {}
  Value(int64_t v) : v_(v < 0 ? Number::neg(v) : Number::pos(static_cast<uint64_t>(v))) {}
  Value(uint64_t v) : v_(Number::pos(v)) {}
  Value(double v) : v_(Number::flt(v)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(ObjectBox{std::move(o)}) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_number() const noexcept { return kind() == Kind::Number; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  // Each accessor requires the matching kind.
  bool as_bool() const { return std::get<bool>(v_); }
  const Number& as_number() const { return std::get<Number>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<ObjectBox>(v_).members; }
  Object& as_object() { return std::get<ObjectBox>(v_).members; }

  // The last member of that name of an object; null for a missing member or
  // a value that is not an object.
  const Value* find(std::string_view name) const;

  // Compact JSON text.
  std::string to_string() const;
  // Two-space indented JSON text.
  std::string to_pretty_string() const;

  // "null", "boolean `true`", "integer `5`", "string \"x\"", "sequence", "map".
  std::string describe() const;

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  struct ObjectBox {
    Object members;
    friend bool operator==(const ObjectBox& a, const ObjectBox& b) { return a.members == b.members; }
  };
  std::variant<std::monostate, bool, Number, std::string, Array, ObjectBox> v_;
};

}  // namespace pv::json
