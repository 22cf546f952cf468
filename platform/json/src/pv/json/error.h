// The error of the JSON reader: a message and, once known, the position in
// the text where the fault was met (line from 1, column from 0 on an empty
// line). Errors raised while converting an already-read value carry no
// position; the enclosing object or array gives them its own.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "pv/base/error.h"

namespace pv::json {

struct Position {
  size_t line = 0;
  size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

class Error : public pv::ErrorValue {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Position at) : message_(std::move(message)), at_(at) {}

  const std::string& message() const noexcept { return message_; }
  bool has_position() const noexcept { return at_.line != 0; }
  Position position() const noexcept { return at_; }
  size_t line() const noexcept { return at_.line; }
  size_t column() const noexcept { return at_.column; }
  Error at(Position p) const { return Error(message_, p); }

  // The message, then " at line L column C" when the position is known.
  std::string display() const override;
  std::string debug() const override;

  friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_ && a.at_ == b.at_; }

  // Messages of conversions, in the reader's wording.
  static Error custom(std::string message) { return Error(std::move(message)); }
  static Error missing_field(std::string_view name);
  static Error duplicate_field(std::string_view name);
  static Error unknown_variant(std::string_view found, std::initializer_list<std::string_view> expected);
  // A key that a record refusing unknown keys does not name; `expected`
  // lists the record's keys in order.
  static Error unknown_field(std::string_view found, std::span<const std::string_view> expected);
  // `unexpected` is a description such as "integer `5`", "null", "map".
  static Error invalid_type(std::string_view unexpected, std::string_view expected);
  static Error invalid_value(std::string_view unexpected, std::string_view expected);
  static Error invalid_length(size_t length, std::string_view expected);

 private:
  std::string message_;
  Position at_;
};

// Descriptions of unexpected values in type errors.
std::string describe_string(std::string_view s);  // string "abc" (escaped)
std::string describe_float(double v);             // floating point `1.5`

}  // namespace pv::json
