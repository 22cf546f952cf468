// Errors of the SQL tokenizer and parser, with the position where they arose.
#pragma once

#include <cstdint>
#include <string>

#include "pv/base/error.h"
#include "pv/base/result.h"

namespace pv::query {

// A position in the text: line and column, both counted from 1; the column
// counts code points.
struct Location {
  uint64_t line = 0;
  uint64_t column = 0;
  std::string to_string() const;  // " at Line: 1, Column: 5", empty when unknown
};

class SqlError final : public pv::ErrorValue {
 public:
  enum class Kind { Tokenizer, Parser, RecursionLimit };

  SqlError(Kind kind, std::string message, Location location = {})
      : kind_(kind), message_(std::move(message)), location_(location) {}

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  const Location& location() const noexcept { return location_; }

  // "sql parser error: <message> at Line: l, Column: c", or
  // "sql parser error: recursion limit exceeded".
  std::string display() const override;

 private:
  Kind kind_;
  std::string message_;
  Location location_;
};

template <class T>
using SqlResult = pv::Result<T, SqlError>;

}  // namespace pv::query
