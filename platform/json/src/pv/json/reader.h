// JSON reader: a tokenizer over one text that tracks where it stands, the
// syntax of values, and the building blocks with which records are read
// straight from the text (see codec.h). Every error carries the line and
// column where it was met.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pv/base/result.h"
#include "pv/json/error.h"
#include "pv/json/value.h"

namespace pv::json {

enum class Code {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

std::string_view message_of(Code code) noexcept;

class Reader {
 public:
  static constexpr int kMaxDepth = 128;

  explicit Reader(std::string_view text) : text_(text) {}

  // ---- position and errors
  size_t index() const noexcept { return index_; }
  // Where the reader stands: the column of the last byte consumed.
  Position position() const noexcept { return position_of(index_); }
  // The column of the next byte.
  Position peek_position() const noexcept { return position_of(std::min(text_.size(), index_ + 1)); }
  Error error(Code code) const { return Error(std::string(message_of(code)), position()); }
  Error peek_error(Code code) const { return Error(std::string(message_of(code)), peek_position()); }
  // Gives an error without a position the current one.
  Error fix(Error e) const { return e.has_position() ? std::move(e) : e.at(position()); }

  // ---- bytes
  std::optional<unsigned char> peek() const noexcept {
    if (index_ >= text_.size()) return std::nullopt;
    return static_cast<unsigned char>(text_[index_]);
  }
  void eat() noexcept { ++index_; }
  // Skips blanks, tabs, line feeds and carriage returns; returns the next byte.
  std::optional<unsigned char> skip_whitespace() noexcept;

  // ---- tokens (the opening byte already consumed where said)
  // The rest of a string after its opening quote, escapes resolved.
  Result<std::string, Error> parse_string_rest();
  // The rest of a literal (e.g. "ull" after 'n').
  Result<void, Error> parse_ident(std::string_view rest);
  // A number whose first byte is next (after the '-' when negative).
  Result<Number, Error> parse_number(bool positive);
  // Any number: skips blanks, then a number or a type error naming `expected`.
  Result<Number, Error> read_number(std::string_view expected);

  // ---- values
  Result<Value, Error> parse_value();
  // Reads a value only for its syntax.
  Result<void, Error> skip_value();
  // The type error for the value that comes next, naming what was expected.
  // A scalar is consumed first (its end is the error's position); an array
  // or object is not.
  Error peek_invalid_type(std::string_view expected);

  // ---- containers
  Result<void, Error> enter();  // one level deeper; fails past kMaxDepth
  void leave() noexcept { --depth_; }
  // The next member name of an object whose '{' was consumed; false at '}'
  // (left in place). `first` tracks the first member.
  Result<bool, Error> next_key(bool& first, std::string& key);
  Result<void, Error> parse_colon();
  // The next element of an array whose '[' was consumed: true when a value
  // follows, false at ']' (left in place).
  Result<bool, Error> next_element(bool& first);
  Result<void, Error> end_object();
  Result<void, Error> end_array();
  // Only blanks may follow the top-level value.
  Result<void, Error> end();

 private:
  Position position_of(size_t i) const noexcept;
  Result<uint32_t, Error> parse_hex4();

  std::string_view text_;
  size_t index_ = 0;
  int depth_ = 0;
};

}  // namespace pv::json
