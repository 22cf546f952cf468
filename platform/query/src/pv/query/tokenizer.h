// SQL tokenizer driven by a dialect. Whitespace and comments are kept as
// tokens; positions are line and column (code points) from 1.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pv/query/dialect.h"
#include "pv/query/sql_error.h"

namespace pv::query {

enum class TokenKind {
  Eof,
  Whitespace,  // spaces, newlines and comments
  Word,        // keyword or identifier; `quote` is the delimiter or 0
  Number,
  SingleQuotedString,
  DoubleQuotedString,
  HexString,       // X'..'
  NationalString,  // N'..'
  EscapedString,   // E'..'
  DollarQuoted,    // $$..$$ or $tag$..$tag$
  Placeholder,     // $1, $name
  Op,              // punctuation and operators; `text` holds the symbol
};

struct Token {
  TokenKind kind = TokenKind::Eof;
  std::string text;  // unquoted and unescaped value
  char32_t quote = 0;
  Location location;

  bool is_op(std::string_view s) const { return kind == TokenKind::Op && text == s; }
  // A bare word equal to `kw` ignoring ASCII case. The parser asks it of
  // every word against many keywords: most differ in length at once.
  bool is_keyword(std::string_view kw) const {
    if (kind != TokenKind::Word || quote != 0 || text.size() != kw.size()) return false;
    for (size_t i = 0; i < kw.size(); ++i) {
      char x = text[i], y = kw[i];
      if (x >= 'a' && x <= 'z') x = char(x - 32);
      if (y >= 'a' && y <= 'z') y = char(y - 32);
      if (x != y) return false;
    }
    return true;
  }
  // The token as it would be written.
  std::string to_sql() const;
};

// Tokenizes `text`; the list ends with an Eof token at the end of the text.
// Doubled quote characters inside quoted strings stand for
// one quote character. Positions count from `start`: the place of the
// text's first character in a longer text it stands for.
SqlResult<std::vector<Token>> tokenize(const Dialect& dialect, std::string_view text, Location start = {1, 1});
// The same tokens without the whitespace and comments: what a parser reads.
// The errors are the same, an unterminated comment's included.
SqlResult<std::vector<Token>> tokenize_significant(const Dialect& dialect, std::string_view text,
                                                   Location start = {1, 1});

}  // namespace pv::query
