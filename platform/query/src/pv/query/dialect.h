// The questions the SQL tokenizer and parser ask of a dialect.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace pv::query {

// Named binding strengths of the expression grammar.
enum class Precedence {
  DoubleColon,  // "::", "[", "&&", "!", "^@"
  AtTz,         // AT TIME ZONE
  MulDivModOp,  // * / // % || DIV
  PlusMinus,    // binary + -, and the operand of a prefix + or -
  Xor,
  Ampersand,
  Caret,  // ^ # << >>
  Pipe,
  Between,  // bounds of BETWEEN
  Eq,       // comparisons, IN, BETWEEN
  Like,     // LIKE and its relatives, and their pattern
  Is,
  PgOther,  // -> ->> #> @> ... and user-defined operators
  UnaryNot,
  And,
  Or,
};

class Dialect {
 public:
  virtual ~Dialect() = default;

  virtual std::string debug() const = 0;

  // Lexical questions; `c` is a code point.
  virtual bool is_delimited_identifier_start(char32_t c) const = 0;
  virtual bool is_identifier_start(char32_t c) const = 0;
  virtual bool is_identifier_part(char32_t c) const = 0;
  virtual bool supports_string_literal_backslash_escape() const { return false; }

  // What the three questions above answer for each ASCII character, as
  // flags of AsciiClass, when the dialect knows it once for all: the lexer
  // then reads ASCII text without asking a character at a time. Null, the
  // default, means ask.
  enum AsciiClass : uint8_t { kIdentifierStart = 1, kIdentifierPart = 2, kDelimitedIdentifierStart = 4 };
  using AsciiClasses = std::array<uint8_t, 128>;
  virtual const AsciiClasses* ascii_classes() const { return nullptr; }

  // Grammar switches.
  virtual bool supports_in_empty_list() const { return false; }
  virtual bool supports_trailing_commas() const { return false; }
  virtual bool supports_dictionary_syntax() const { return false; }
  virtual bool supports_lambda_functions() const { return false; }

  // Strength of a named level; higher binds tighter, 0 ends an expression.
  virtual uint8_t prec_value(Precedence p) const;
  virtual uint8_t prec_unknown() const { return 0; }
};

// The dialect of filter and expression texts: identifiers are quoted with
// backticks only, double quotes make string literals, identifiers are made
// of Unicode letters, ASCII digits and "_", "#", "@", "$" (a digit or "$"
// never starts one), backslashes are ordinary characters and every optional
// syntax is off.
class FilterDialect final : public Dialect {
 public:
  std::string debug() const override { return "FilterDialect(GenericDialect)"; }
  bool is_delimited_identifier_start(char32_t c) const override { return c == U'`'; }
  bool is_identifier_start(char32_t c) const override;
  bool is_identifier_part(char32_t c) const override;
  const AsciiClasses* ascii_classes() const override;
};

// True for a code point with the Unicode Alphabetic property.
bool is_unicode_alphabetic(char32_t c);

}  // namespace pv::query
