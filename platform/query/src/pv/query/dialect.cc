#include "pv/query/dialect.h"

#include <unicode/uchar.h>

namespace pv::query {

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

bool is_unicode_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_isUAlphabetic(UChar32(c));
}

bool FilterDialect::is_identifier_start(char32_t c) const {
  return is_unicode_alphabetic(c) || c == U'_' || c == U'#' || c == U'@';
}

bool FilterDialect::is_identifier_part(char32_t c) const {
  return is_unicode_alphabetic(c) || (c >= U'0' && c <= U'9') || c == U'#' || c == U'$' || c == U'@' || c == U'_';
}

}  // namespace pv::query
