#include "pv/query/tokenizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace pv::query {

std::string Location::to_string() const {
  if (line == 0) return {};
  return fmt::format(" at Line: {}, Column: {}", line, column);
}

std::string SqlError::display() const {
  if (kind_ == Kind::RecursionLimit) return "sql parser error: recursion limit exceeded";
  return "sql parser error: " + message_ + location_.to_string();
}

namespace {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// Operators, longest first so that the first match is the longest one.
constexpr std::array<std::string_view, 53> kOperators = {
    "!~~*", "<=>", "->>", "#>>", "!~*", "!~~", "~~*", "==", "<>", "!=", "<=", ">=", "::", "->", "#>", "#-", "@>", "<@",
    "@?",   "@@",  "?&",  "?|",  "!~",  "~*",  "~~",  "//", "^@", "&&", "||", "<<", ">>", "=",  "<",  ">",  "+",  "-",
    "*",    "/",   "%",   "|",   "&",   "^",   "#",   "~",  "!",  "(",  ")",  "[",  "]",  ",",  ";",  ".",  ":",
};

// The operators that start with each ASCII character, as indexes into
// kOperators (so still longest first).
struct OperatorIndex {
  std::array<std::array<uint8_t, 8>, 128> ids{};
  std::array<uint8_t, 128> count{};
  constexpr OperatorIndex() {
    for (size_t i = 0; i < kOperators.size(); ++i) {
      const auto first = static_cast<unsigned char>(kOperators[i][0]);
      ids[first][count[first]++] = uint8_t(i);
    }
  }
};
constexpr OperatorIndex kOperatorIndex;

class Lexer {
 public:
  Lexer(const Dialect& d, std::string_view text, Location start, bool keep_whitespace)
      : d_(d),
        ascii_(d.ascii_classes()),
        s_(text),
        line_(start.line),
        col_(start.column),
        keep_whitespace_(keep_whitespace) {}

  SqlResult<std::vector<Token>> run() {
    if (auto bad = first_invalid_utf8()) {
      while (pos_ < *bad) bump();
      return pv::Err(error("Invalid UTF-8 in the text", {line_, col_}));
    }
    // A token takes at least one byte, and without the blanks a text's
    // tokens are mostly words and numbers a blank apart: room for one token
    // every two bytes holds a short text's list in one small allocation
    // (a dense one grows once); a long text's list grows as it goes.
    constexpr size_t kReservedTokens = 512;
    std::vector<Token> out;
    out.reserve(std::min(keep_whitespace_ ? s_.size() + 1 : s_.size() / 2 + 2, kReservedTokens));
    while (pos_ < s_.size()) {
      // Blanks between tokens, when only the other tokens are wanted, are
      // stepped over without making a token of them.
      if (!keep_whitespace_) {
        const char b = s_[pos_];
        if (b == ' ' || b == '\t' || b == '\r') {
          ++pos_, ++col_;
          continue;
        }
        if (b == '\n') {
          ++pos_, ++line_, col_ = 1;
          continue;
        }
      }
      // Read in place: a comment that is not wanted is taken back.
      Token& t = out.emplace_back();
      t.location = {line_, col_};
      auto st = next_token(*peek(), t);
      if (!st.has_value()) return pv::Err(st.error());
      if (t.kind == TokenKind::Whitespace && !keep_whitespace_) out.pop_back();
    }
    out.emplace_back().location = {line_, col_};
    return out;
  }

 private:
  // Byte offset of the first malformed UTF-8 sequence, if any.
  std::optional<size_t> first_invalid_utf8() const {
    // ASCII text, the usual filter, is checked eight bytes at a time.
    size_t i = 0;
    for (; i + 8 <= s_.size(); i += 8) {
      uint64_t word;
      std::memcpy(&word, s_.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
    }
    while (i < s_.size()) {
      auto b = static_cast<unsigned char>(s_[i]);
      size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
      if (n == 0 || i + n > s_.size()) return i;
      for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s_[i + k]) & 0xC0) != 0x80) return i;
      i += n;
    }
    return std::nullopt;
  }

  // Decodes the code point at byte offset `at` (the text is valid UTF-8);
  // nothing at the end.
  std::optional<char32_t> decode(size_t at, size_t* width = nullptr) const {
    if (at >= s_.size()) return std::nullopt;
    auto b = static_cast<unsigned char>(s_[at]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    if (at + n > s_.size()) n = 1, c = b;
    for (size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(s_[at + i]) & 0x3F);
    if (width) *width = n;
    return c;
  }
  std::optional<char32_t> peek(size_t ahead = 0) const {
    if (ahead == 0 && pos_ < s_.size() && static_cast<unsigned char>(s_[pos_]) < 0x80)
      return static_cast<unsigned char>(s_[pos_]);
    size_t at = pos_;
    for (size_t i = 0; i < ahead; ++i) {
      size_t w = 1;
      if (!decode(at, &w)) return std::nullopt;
      at += w;
    }
    return decode(at);
  }
  char32_t bump() {
    if (pos_ < s_.size() && static_cast<unsigned char>(s_[pos_]) < 0x80 && s_[pos_] != '\n') {
      const auto b = static_cast<unsigned char>(s_[pos_]);
      ++pos_, ++col_;
      return b;
    }
    size_t w = 1;
    auto c = decode(pos_, &w);
    pos_ += w;
    if (*c == U'\n') {
      ++line_;
      col_ = 1;
    } else {
      ++col_;
    }
    return *c;
  }
  // Whether the text at the current position starts with `what`, a few
  // bytes compared in place.
  bool starts_here(std::string_view what) const {
    if (s_.size() - pos_ < what.size()) return false;
    for (size_t i = 0; i < what.size(); ++i)
      if (s_[pos_ + i] != what[i]) return false;
    return true;
  }

  // The dialect's answers, from its ASCII table where it has one.
  bool identifier_start(char32_t c) const {
    if (c < 0x80 && ascii_) return ((*ascii_)[c] & Dialect::kIdentifierStart) != 0;
    return d_.is_identifier_start(c);
  }
  bool identifier_part(char32_t c) const {
    if (c < 0x80 && ascii_) return ((*ascii_)[c] & Dialect::kIdentifierPart) != 0;
    return d_.is_identifier_part(c);
  }
  bool delimited_identifier_start(char32_t c) const {
    if (c < 0x80 && ascii_) return ((*ascii_)[c] & Dialect::kDelimitedIdentifierStart) != 0;
    return d_.is_delimited_identifier_start(c);
  }

  SqlError error(std::string msg, Location loc) const {
    return SqlError(SqlError::Kind::Tokenizer, std::move(msg), loc);
  }

  // Reads a quoted text after its opening quote up to the closing one; a
  // doubled quote stands for one.
  pv::Result<std::string, SqlError> quoted(char32_t q, Location start, const char* what) {
    std::string out;
    while (true) {
      auto c = peek();
      if (!c) return pv::Err(error(fmt::format("Unterminated {}", what), start));
      bump();
      if (*c == q) {
        if (peek() == q) {
          bump();
          append_utf8(out, q);
          continue;
        }
        return out;
      }
      if (*c == U'\\' && d_.supports_string_literal_backslash_escape() && peek()) {
        append_utf8(out, bump());
        continue;
      }
      append_utf8(out, *c);
    }
  }

  pv::Result<bool, SqlError> next_token(char32_t c, Token& t) {
    const Location start = t.location;
    // Whitespace and comments.
    if (c == U' ' || c == U'\t' || c == U'\n' || c == U'\r') {
      t.kind = TokenKind::Whitespace;
      append_utf8(t.text, bump());
      return true;
    }
    if (c == U'-' && peek(1) == U'-') {
      t.kind = TokenKind::Whitespace;
      while (peek() && *peek() != U'\n') append_utf8(t.text, bump());
      if (peek()) append_utf8(t.text, bump());
      return true;
    }
    if (c == U'/' && peek(1) == U'*') {
      t.kind = TokenKind::Whitespace;
      bump(), bump();
      int depth = 1;
      while (depth > 0) {
        auto x = peek();
        if (!x) return pv::Err(error("Unexpected EOF while in a multi-line comment", start));
        if (*x == U'/' && peek(1) == U'*') {
          bump(), bump();
          ++depth;
        } else if (*x == U'*' && peek(1) == U'/') {
          bump(), bump();
          --depth;
        } else {
          append_utf8(t.text, bump());
        }
      }
      return true;
    }
    // Prefixed strings.
    if ((c == U'x' || c == U'X' || c == U'n' || c == U'N' || c == U'e' || c == U'E') && peek(1) == U'\'') {
      bump(), bump();
      t.kind = (c == U'x' || c == U'X')   ? TokenKind::HexString
               : (c == U'n' || c == U'N') ? TokenKind::NationalString
                                          : TokenKind::EscapedString;
      t.text = PV_TRY(quoted(U'\'', start, "string literal"));
      return true;
    }
    if (delimited_identifier_start(c)) {
      bump();
      t.kind = TokenKind::Word;
      t.quote = c;
      char32_t close = c == U'[' ? U']' : c;
      t.text = PV_TRY(quoted(close, start, "delimited identifier"));
      return true;
    }
    if (c == U'\'') {
      bump();
      t.kind = TokenKind::SingleQuotedString;
      t.text = PV_TRY(quoted(U'\'', start, "string literal"));
      return true;
    }
    if (c == U'"') {
      bump();
      t.kind = TokenKind::DoubleQuotedString;
      t.text = PV_TRY(quoted(U'"', start, "string literal"));
      return true;
    }
    // Numbers: digits, fraction, exponent.
    auto is_digit = [](std::optional<char32_t> x) { return x && *x >= U'0' && *x <= U'9'; };
    if (is_digit(c) || (c == U'.' && is_digit(peek(1)))) {
      t.kind = TokenKind::Number;
      // Digits are single bytes on one line: a run of them is taken whole.
      auto digits = [&] {
        size_t end = pos_;
        while (end < s_.size() && s_[end] >= '0' && s_[end] <= '9') ++end;
        t.text.append(s_.substr(pos_, end - pos_));
        col_ += end - pos_;
        pos_ = end;
      };
      digits();
      if (peek() == U'.') {
        append_utf8(t.text, bump());
        digits();
      }
      if ((peek() == U'e' || peek() == U'E') &&
          (is_digit(peek(1)) || ((peek(1) == U'+' || peek(1) == U'-') && is_digit(peek(2))))) {
        append_utf8(t.text, bump());
        if (peek() == U'+' || peek() == U'-') append_utf8(t.text, bump());
        digits();
      }
      return true;
    }
    // "$": placeholders and dollar-quoted strings.
    if (c == U'$') {
      bump();
      std::string tag;
      while (peek() && (identifier_part(*peek()) && *peek() != U'$')) append_utf8(tag, bump());
      if (peek() == U'$' && (tag.empty() || !is_digit(tag[0]))) {
        bump();
        std::string close = "$" + tag + "$";
        t.kind = TokenKind::DollarQuoted;
        while (true) {
          if (pos_ >= s_.size()) return pv::Err(error("Unterminated dollar-quoted string", start));
          if (s_.substr(pos_).starts_with(close)) {
            for (size_t i = 0; i < close.size(); ++i) bump();
            return true;
          }
          append_utf8(t.text, bump());
        }
      }
      t.kind = TokenKind::Placeholder;
      t.text = "$" + tag;
      return true;
    }
    // "#" and "@" start a word unless they start an operator.
    if ((c == U'#' || c == U'@') && identifier_start(c)) {
      auto n = peek(1);
      bool op_follows = c == U'#' ? (n == U'>' || n == U'-') : (n == U'>' || n == U'?' || n == U'@');
      if (!op_follows && n && identifier_part(*n)) return word(t);
    }
    if (identifier_start(c) && c != U'#' && c != U'@') return word(t);
    for (size_t k = 0; c < kOperatorIndex.count.size() && k < kOperatorIndex.count[c]; ++k) {
      const std::string_view op = kOperators[kOperatorIndex.ids[c][k]];
      if (starts_here(op)) {
        // Operators are ASCII and hold no line break.
        t.kind = TokenKind::Op;
        t.text.assign(op);
        pos_ += op.size();
        col_ += op.size();
        return true;
      }
    }
    // Any other character is a one-character token that the parser rejects.
    t.kind = TokenKind::Op;
    append_utf8(t.text, bump());
    return true;
  }

  // A word from its first character, which the caller has checked. Its
  // ASCII runs are copied whole; any other character is written back from
  // its code point.
  pv::Result<bool, SqlError> word(Token& t) {
    t.kind = TokenKind::Word;
    size_t run = pos_;
    bool first = true;
    while (pos_ < s_.size()) {
      const auto b = static_cast<unsigned char>(s_[pos_]);
      if (b < 0x80) {
        if (!first && !identifier_part(b)) break;
        ++pos_, ++col_;
      } else {
        size_t w = 1;
        const char32_t c = *decode(pos_, &w);
        if (!first && !identifier_part(c)) break;
        t.text.append(s_.substr(run, pos_ - run));
        append_utf8(t.text, c);
        pos_ += w, ++col_;
        run = pos_;
      }
      first = false;
    }
    t.text.append(s_.substr(run, pos_ - run));
    return true;
  }

  const Dialect& d_;
  const Dialect::AsciiClasses* ascii_;
  std::string_view s_;
  size_t pos_ = 0;
  uint64_t line_;
  uint64_t col_;
  bool keep_whitespace_;
};

}  // namespace

std::string Token::to_sql() const {
  auto requote = [](std::string_view s, char q) {
    std::string out(1, q);
    for (char ch : s) {
      out += ch;
      if (ch == q) out += ch;
    }
    return out + q;
  };
  switch (kind) {
    case TokenKind::Eof:
      return "EOF";
    case TokenKind::Whitespace:
      return text;
    case TokenKind::Word: {
      if (!quote) return text;
      std::string out;
      append_utf8(out, quote);
      out += text;
      append_utf8(out, quote == U'[' ? U']' : quote);
      return out;
    }
    case TokenKind::Number:
      return text;
    case TokenKind::SingleQuotedString:
      return requote(text, '\'');
    case TokenKind::DoubleQuotedString:
      return requote(text, '"');
    case TokenKind::HexString:
      return "X" + requote(text, '\'');
    case TokenKind::NationalString:
      return "N" + requote(text, '\'');
    case TokenKind::EscapedString:
      return "E" + requote(text, '\'');
    case TokenKind::DollarQuoted:
      return "$$" + text + "$$";
    case TokenKind::Placeholder:
      return text;
    case TokenKind::Op:
      return text;
  }
  return text;
}

SqlResult<std::vector<Token>> tokenize(const Dialect& dialect, std::string_view text, Location start) {
  return Lexer(dialect, text, start, true).run();
}

SqlResult<std::vector<Token>> tokenize_significant(const Dialect& dialect, std::string_view text, Location start) {
  return Lexer(dialect, text, start, false).run();
}

}  // namespace pv::query
