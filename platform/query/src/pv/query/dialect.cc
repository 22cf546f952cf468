/*
 * Supplies the operator precedences of the SQL dialects and the filter dialect's identifier rules.
 * The ASCII rules live in two constexpr predicates, used both by the per-character methods and to
 * fill a lookup table at compile time, so the two routes agree. Characters from 0x80 up are
 * decided by ICU.
 */
#include "pv/query/dialect.h"

#include <unicode/uchar.h>

namespace pv::query {

// A higher value binds tighter: in `a OR b AND c`, And (10) beats Or (5), so `b AND c` groups
// first. Between and Eq share 20, so neither outranks the other.
uint8_t Dialect::prec_value(Precedence p) const {
  switch (p) {
    case Precedence::DoubleColon:
      return 50;
    case Precedence::AtTz:
      return 41;
    case Precedence::MulDivModOp:
      return 40;
    case Precedence::PlusMinus:
      return 30;
    case Precedence::Xor:
      return 24;
    case Precedence::Ampersand:
      return 23;
    case Precedence::Caret:
      return 22;
    case Precedence::Pipe:
      return 21;
    case Precedence::Between:
      return 20;
    case Precedence::Eq:
      return 20;
    case Precedence::Like:
      return 19;
    case Precedence::Is:
      return 17;
    case Precedence::PgOther:
      return 16;
    case Precedence::UnaryNot:
      return 15;
    case Precedence::And:
      return 10;
    case Precedence::Or:
      return 5;
  }
  return 0;
}

namespace {

// The filter dialect's rules for the ASCII characters; past them, Unicode
// letters start and continue identifiers.
constexpr bool ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
// Digits and `$` may continue an identifier but not start one: `a1$` is one identifier, `1a` is
// not.
constexpr bool starts_filter_identifier(char32_t c) { return ascii_letter(c) || c == U'_' || c == U'#' || c == U'@'; }
constexpr bool continues_filter_identifier(char32_t c) {
  return ascii_letter(c) || (c >= U'0' && c <= U'9') || c == U'#' || c == U'$' || c == U'@' || c == U'_';
}

constexpr Dialect::AsciiClasses filter_ascii_classes() {
  Dialect::AsciiClasses classes{};
  for (char32_t c = 0; c < classes.size(); ++c) {
    uint8_t flags = 0;
    // The flags combine: `_` gets both start and part, `5` only part, and a backtick only the
    // delimited start.
    if (starts_filter_identifier(c)) flags |= Dialect::kIdentifierStart;
    if (continues_filter_identifier(c)) flags |= Dialect::kIdentifierPart;
    if (c == U'`') flags |= Dialect::kDelimitedIdentifierStart;
    classes[c] = flags;
  }
  return classes;
}

constexpr Dialect::AsciiClasses kFilterAsciiClasses = filter_ascii_classes();

}  // namespace

bool is_unicode_alphabetic(char32_t c) {
  if (c < 0x80) return ascii_letter(c);
  return u_isUAlphabetic(UChar32(c));
}

bool FilterDialect::is_identifier_start(char32_t c) const {
  if (c < 0x80) return starts_filter_identifier(c);
  // ICU's Alphabetic property excludes decimal digits, so non-ASCII digits neither start nor
  // continue an identifier.
  return u_isUAlphabetic(UChar32(c));
}

bool FilterDialect::is_identifier_part(char32_t c) const {
  if (c < 0x80) return continues_filter_identifier(c);
  return u_isUAlphabetic(UChar32(c));
}

// The table has static storage, so the pointer stays valid for the whole program.
const Dialect::AsciiClasses* FilterDialect::ascii_classes() const { return &kFilterAsciiClasses; }

}  // namespace pv::query
