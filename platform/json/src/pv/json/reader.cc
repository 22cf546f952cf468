/*
 * Reads JSON by recursive descent over one text, with index_ as the cursor and depth_ as the count
 * of open containers. parse_value chooses by the next byte between literals, strings, numbers and
 * the container loops, which ask next_key or next_element before each item and then close with
 * end_object or end_array. Errors travel back as Result values. Their position is computed from
 * index_ at the moment they are built, so whether a byte is consumed before or after a check
 * decides the column reported.
 */
#include "pv/json/reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace pv::json {

// The return after the switch covers a value outside the enumeration.
std::string_view message_of(Code code) noexcept {
  switch (code) {
    case Code::EofWhileParsingList:
      return "EOF while parsing a list";
    case Code::EofWhileParsingObject:
      return "EOF while parsing an object";
    case Code::EofWhileParsingString:
      return "EOF while parsing a string";
    case Code::EofWhileParsingValue:
      return "EOF while parsing a value";
    case Code::ExpectedColon:
      return "expected `:`";
    case Code::ExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case Code::ExpectedSomeIdent:
      return "expected ident";
    case Code::ExpectedSomeValue:
      return "expected value";
    case Code::InvalidEscape:
      return "invalid escape";
    case Code::InvalidNumber:
      return "invalid number";
    case Code::NumberOutOfRange:
      return "number out of range";
    case Code::InvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case Code::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeAString:
      return "key must be a string";
    case Code::LoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case Code::TrailingComma:
      return "trailing comma";
    case Code::TrailingCharacters:
      return "trailing characters";
    case Code::UnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case Code::RecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  return "error";
}

Position Reader::position_of(size_t i) const noexcept {
  std::string_view before = text_.substr(0, i);
  size_t nl = before.rfind('\n');
  size_t start = nl == std::string_view::npos ? 0 : nl + 1;
  size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.begin() + start, '\n'));
  return Position{line, i - start};
}

// The byte returned is not consumed; the caller must eat it. An empty result means the end of the
// text.
std::optional<unsigned char> Reader::skip_whitespace() noexcept {
  while (index_ < text_.size()) {
    char c = text_[index_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++index_;
    } else {
      return static_cast<unsigned char>(c);
    }
  }
  return std::nullopt;
}

namespace {

// Does not check cp: parse_string_rest passes no surrogate and nothing above 0x10FFFF. 0xE9
// becomes the two bytes C3 A9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the valid UTF-8 sequence starting at s[0], 0 when invalid.
size_t utf8_sequence(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Read without a bounds check, so s must not be empty; the caller has tested for the end of the
  // text.
  unsigned char c = b(0);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // C0 and C1 could only begin overlong forms of ASCII. Leaving them out here means two-byte
  // sequences need no check of cp below.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Refuses what the lead byte alone does not rule out: overlong forms, surrogates and code points
  // above 0x10FFFF. E0 80 80 has well-formed continuation bytes but decodes to 0, so it is
  // invalid.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

}  // namespace

// Expects index_ just after the "u" of an escape and reads exactly four digits of either case, so
// the result fits in 16 bits: "00e9" gives 233.
Result<uint32_t, Error> Reader::parse_hex4() {
  if (text_.size() - index_ < 4) {
    // Moves to the end so that the error is placed where the text stops.
    index_ = text_.size();
    return Err(error(Code::EofWhileParsingString));
  }
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    char c = text_[index_++];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return Err(error(Code::InvalidEscape));
    }
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

// Consumes the closing quote as well. Raw bytes are checked as UTF-8 and escapes yield only valid
// code points, so the string returned is valid UTF-8.
Result<std::string, Error> Reader::parse_string_rest() {
  std::string out;
  while (true) {
    if (index_ >= text_.size()) return Err(error(Code::EofWhileParsingString));
    unsigned char c = static_cast<unsigned char>(text_[index_]);
    if (c == '"') {
      ++index_;
      return out;
    }
    if (c < 0x20) {
      // Consumed first because error() reports the last byte consumed, which is then the offending
      // one.
      ++index_;
      return Err(error(Code::ControlCharacterWhileParsingString));
    }
    if (c == '\\') {
      ++index_;
      if (index_ >= text_.size()) return Err(error(Code::EofWhileParsingString));
      char e = text_[index_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t cp = PV_TRY(parse_hex4());
          // A trailing surrogate is valid only as the second half of a pair, and that half is read
          // further down.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return Err(error(Code::InvalidUnicodeCodePoint));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (text_.size() - index_ < 2 || text_[index_] != '\\' || text_[index_ + 1] != 'u') {
              // If the text stops right after the first half, it is reported as cut short; any
              // other continuation leaves the surrogate alone.
              if (index_ >= text_.size()) return Err(error(Code::EofWhileParsingString));
              return Err(error(Code::LoneLeadingSurrogateInHexEscape));
            }
            index_ += 2;
            uint32_t lo = PV_TRY(parse_hex4());
            if (lo < 0xDC00 || lo > 0xDFFF) return Err(error(Code::LoneLeadingSurrogateInHexEscape));
            // Each half carries ten bits, offset by 0x10000: D83D and DE00 give 0x10000 + 0xF400 +
            // 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return Err(error(Code::InvalidEscape));
      }
      continue;
    }
    // Plain ASCII takes this path too, with n = 1. Whole sequences are copied, so the cursor never
    // stops inside a valid character.
    size_t n = utf8_sequence(text_.substr(index_));
    if (n == 0) {
      ++index_;
      return Err(error(Code::InvalidUnicodeCodePoint));
    }
    out.append(text_.substr(index_, n));
    index_ += n;
  }
}

// Stops at the first byte that differs, having consumed it. What follows the literal is not
// examined: in "nullx" the "x" is left for the caller to refuse.
Result<void, Error> Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return Err(error(Code::EofWhileParsingValue));
    char c = text_[index_++];
    if (c != expected) return Err(error(Code::ExpectedSomeIdent));
  }
  return {};
}

// Checks the syntax while moving the cursor and gathers the integer in mant along the way; only
// floats are converted from the text afterwards.
Result<Number, Error> Reader::parse_number(bool positive) {
  // The caller has already consumed any minus sign, so the literal taken from here has none.
  size_t start = index_;
  auto digit = [&]() { return index_ < text_.size() && text_[index_] >= '0' && text_[index_] <= '9'; };
  // Integer part.
  if (index_ >= text_.size()) return Err(error(Code::InvalidNumber));
  char first = text_[index_];
  if (first < '0' || first > '9') {
    ++index_;
    return Err(error(Code::InvalidNumber));
  }
  ++index_;
  bool overflow = false;
  uint64_t mant = static_cast<uint64_t>(first - '0');
  if (first == '0') {
    // JSON allows no digit after a leading zero, so "01" fails at the "1". That byte is not yet
    // consumed, hence peek_error.
    if (digit()) return Err(peek_error(Code::InvalidNumber));
  } else {
    while (digit()) {
      uint64_t d = static_cast<uint64_t>(text_[index_] - '0');
      // Tests before multiplying, so mant cannot wrap. With mant 1844674407370955161 a following 5
      // still fits and gives the largest uint64_t, while a 6 sets overflow. The loop then goes on
      // only to move past the remaining digits.
      if (mant > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
      if (!overflow) mant = mant * 10 + d;
      ++index_;
    }
  }
  // An integer too large for 64 bits is read as a double from its text.
  bool is_float = overflow;
  // At least one digit must follow a point or an exponent mark: "1." at the end of the text is an
  // EOF error, "1.x" an invalid number.
  auto need_digits = [&]() -> Result<void, Error> {
    if (!digit()) {
      if (index_ >= text_.size()) return Err(peek_error(Code::EofWhileParsingValue));
      return Err(peek_error(Code::InvalidNumber));
    }
    while (digit()) ++index_;
    return {};
  };
  if (index_ < text_.size() && text_[index_] == '.') {
    ++index_;
    PV_TRY(need_digits());
    is_float = true;
  }
  if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
    ++index_;
    if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
    PV_TRY(need_digits());
    is_float = true;
  }
  if (!is_float) {
    if (positive) return Number::pos(mant);
    // "-0" has no fraction and no exponent: it is the integer zero, written
    // with its sign (a float target takes it as negative zero).
    if (mant == 0) return Number::neg(0);
    // The lowest int64_t has a magnitude one above the highest, so 9223372036854775808 is still
    // accepted. Subtracting in unsigned arithmetic avoids a signed overflow for it. Larger
    // magnitudes fall through and become floats.
    if (mant <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1)
      return Number::neg(static_cast<int64_t>(0 - mant));
  }
  std::string_view lit = text_.substr(start, index_ - start);
  double v = 0;
  auto res = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  // std::from_chars gives this one code for values too large and too small, and leaves v
  // unmodified.
  if (res.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the magnitude's decimal exponent.
    size_t epos = lit.find_first_of("eE");
    std::string_view m = lit.substr(0, epos);
    long exp = 0;
    if (epos != std::string_view::npos) {
      std::string_view es = lit.substr(epos + 1);
      bool neg = !es.empty() && es[0] == '-';
      if (!es.empty() && (es[0] == '+' || es[0] == '-')) es.remove_prefix(1);
      // The cap keeps exp from overflowing however many digits the exponent has.
      for (char c : es) exp = std::min(exp * 10 + (c - '0'), 100000L);
      if (neg) exp = -exp;
    }
    size_t dot = m.find('.');
    std::string_view ip = m.substr(0, dot);
    // Digits before the point without leading zeros or, if there are none, minus the zeros right
    // after the point; the exponent is added to either. "1e400" gives 1 + 400 = 401 and is out of
    // range; "0.001e-400" gives -2 - 400 = -402 and becomes zero.
    long magnitude;
    size_t nz = ip.find_first_not_of('0');
    if (nz != std::string_view::npos) {
      magnitude = static_cast<long>(ip.size() - nz) + exp;
    } else {
      std::string_view fp = dot == std::string_view::npos ? std::string_view() : m.substr(dot + 1);
      size_t fnz = fp.find_first_not_of('0');
      magnitude = (fnz == std::string_view::npos ? -100000L : -static_cast<long>(fnz)) + exp;
    }
    if (magnitude > 0) return Err(error(Code::NumberOutOfRange));
    v = 0.0;
  }
  // The sign is applied last, so a negative number that underflows becomes -0.0.
  if (!positive) v = -v;
  return Number::flt(v);
}

// Eats the minus sign itself, because parse_number expects to stand on the first digit.
Result<Number, Error> Reader::read_number(std::string_view expected) {
  auto c = skip_whitespace();
  if (!c) return Err(peek_error(Code::EofWhileParsingValue));
  if (*c == '-') {
    eat();
    return parse_number(false);
  }
  if (*c >= '0' && *c <= '9') return parse_number(true);
  return Err(peek_invalid_type(expected));
}

// Level 128 is accepted and level 129 refused. A refused call takes back its own increment, so
// leave() must be called only after a successful enter().
Result<void, Error> Reader::enter() {
  if (++depth_ > kMaxDepth) {
    --depth_;
    return Err(error(Code::RecursionLimitExceeded));
  }
  return {};
}

// The caller sets first to true for each object and passes the same variable until the result is
// false. A comma is required before every member but the first, and key is assigned only when a
// name was read.
Result<bool, Error> Reader::next_key(bool& first, std::string& key) {
  auto c = skip_whitespace();
  if (!c) return Err(peek_error(Code::EofWhileParsingObject));
  // Tested before the comma, so it ends an empty object as well as a filled one.
  if (*c == '}') return false;
  if (*c == ',' && !first) {
    eat();
    c = skip_whitespace();
  } else if (first) {
    first = false;
  } else {
    return Err(peek_error(Code::ExpectedObjectCommaOrEnd));
  }
  // Empty only when the text stopped after a comma; the earlier end was handled above.
  if (!c) return Err(peek_error(Code::EofWhileParsingValue));
  if (*c == '"') {
    eat();
    key = PV_TRY(parse_string_rest());
    return true;
  }
  // A brace here can only follow a comma, as in {"a":1,}.
  if (*c == '}') return Err(peek_error(Code::TrailingComma));
  return Err(peek_error(Code::KeyMustBeAString));
}

// Called between next_key and reading the member's value; blanks may stand before the colon.
Result<void, Error> Reader::parse_colon() {
  auto c = skip_whitespace();
  if (!c) return Err(peek_error(Code::EofWhileParsingObject));
  if (*c != ':') return Err(peek_error(Code::ExpectedColon));
  eat();
  return {};
}

// Follows the protocol of next_key, but does not look at what the element is: for "[,1]" it
// returns true, and parse_value then refuses the comma.
Result<bool, Error> Reader::next_element(bool& first) {
  auto c = skip_whitespace();
  if (!c) return Err(peek_error(Code::EofWhileParsingList));
  if (*c == ']') return false;
  if (*c == ',' && !first) {
    eat();
    c = skip_whitespace();
  } else if (first) {
    first = false;
  } else {
    return Err(peek_error(Code::ExpectedListCommaOrEnd));
  }
  if (!c) return Err(peek_error(Code::EofWhileParsingValue));
  if (*c == ']') return Err(peek_error(Code::TrailingComma));
  return true;
}

// After a loop that ran until next_key returned false, the brace is next. The other branches
// answer a caller that stops asking for members sooner.
Result<void, Error> Reader::end_object() {
  auto c = skip_whitespace();
  if (!c) return Err(peek_error(Code::EofWhileParsingObject));
  if (*c == '}') {
    eat();
    return {};
  }
  if (*c == ',') return Err(peek_error(Code::TrailingComma));
  return Err(peek_error(Code::TrailingCharacters));
}

Result<void, Error> Reader::end_array() {
  auto c = skip_whitespace();
  if (!c) return Err(peek_error(Code::EofWhileParsingList));
  if (*c == ']') {
    eat();
    return {};
  }
  // Looks past the comma to tell ",]", a trailing comma, from ",3]", where elements remain unread.
  if (*c == ',') {
    eat();
    auto n = skip_whitespace();
    if (n && *n == ']') return Err(peek_error(Code::TrailingComma));
  }
  return Err(peek_error(Code::TrailingCharacters));
}

Result<void, Error> Reader::end() {
  // Tests whether a byte is present, not its value, so a zero byte also counts as trailing.
  if (skip_whitespace()) return Err(peek_error(Code::TrailingCharacters));
  return {};
}

// Does not skip blanks, so the caller must already stand on the value. A malformed scalar returns
// its own syntax error instead of the type error: "nulx" gives "expected ident".
Error Reader::peek_invalid_type(std::string_view expected) {
  auto c = peek();
  if (!c) return peek_error(Code::EofWhileParsingValue);
  std::string unexpected;
  switch (*c) {
    case 'n': {
      eat();
      if (auto r = parse_ident("ull"); !r) return r.error();
      return Error::invalid_type("null", expected).at(position());
    }
    case 't': {
      eat();
      if (auto r = parse_ident("rue"); !r) return r.error();
      return Error::invalid_type("boolean `true`", expected).at(position());
    }
    case 'f': {
      eat();
      if (auto r = parse_ident("alse"); !r) return r.error();
      return Error::invalid_type("boolean `false`", expected).at(position());
    }
    case '"': {
      eat();
      auto s = parse_string_rest();
      if (!s) return s.error();
      return Error::invalid_type(describe_string(*s), expected).at(position());
    }
    case '[':
      return Error::invalid_type("sequence", expected).at(position());
    case '{':
      return Error::invalid_type("map", expected).at(position());
    default:
      break;
  }
  if (*c == '-' || (*c >= '0' && *c <= '9')) {
    bool positive = *c != '-';
    if (!positive) eat();
    auto n = parse_number(positive);
    if (!n) return n.error();
    return Error::invalid_type(n->describe(), expected).at(position());
  }
  // The byte starts no JSON value, so this is a syntax error and expected plays no part.
  return peek_error(Code::ExpectedSomeValue);
}

// Calls itself for elements and members; enter() bounds that recursion and with it the stack used.
// Blanks before the value are skipped, those after it are left.
Result<Value, Error> Reader::parse_value() {
  auto c = skip_whitespace();
  if (!c) return Err(peek_error(Code::EofWhileParsingValue));
  switch (*c) {
    case 'n':
      eat();
      PV_TRY(parse_ident("ull"));
      return Value();
    case 't':
      eat();
      PV_TRY(parse_ident("rue"));
      return Value(true);
    case 'f':
      eat();
      PV_TRY(parse_ident("alse"));
      return Value(false);
    case '"': {
      eat();
      return Value(PV_TRY(parse_string_rest()));
    }
    case '-':
      eat();
      return Value(PV_TRY(parse_number(false)));
    case '[': {
      // Entered before the bracket is eaten, so a recursion error is placed just ahead of the
      // bracket that went too deep.
      PV_TRY(enter());
      eat();
      Array items;
      bool first = true;
      // Runs as a lambda so that a failing PV_TRY leaves only the loop. leave() is thereby reached
      // on success and failure alike, and depth_ stays balanced.
      auto body = [&]() -> Result<void, Error> {
        while (PV_TRY(next_element(first))) items.push_back(PV_TRY(parse_value()));
        return {};
      }();
      leave();
      // An error that already has a position, such as one from a nested value, keeps it.
      if (!body) return Err(fix(body.error()));
      PV_TRY(end_array());
      return Value(std::move(items));
    }
    case '{': {
      PV_TRY(enter());
      eat();
      Object members;
      bool first = true;
      std::string key;
      auto body = [&]() -> Result<void, Error> {
        while (PV_TRY(next_key(first, key))) {
          PV_TRY(parse_colon());
          Value v = PV_TRY(parse_value());
          // key is moved from here, which is fine because next_key assigns it again before its
          // next use. Repeated names are appended like any others.
          members.emplace_back(std::move(key), std::move(v));
        }
        return {};
      }();
      leave();
      if (!body) return Err(fix(body.error()));
      PV_TRY(end_object());
      return Value(std::move(members));
    }
    default:
      // Negative numbers were handled above, so a digit here begins a number without a sign.
      if (*c >= '0' && *c <= '9') return Value(PV_TRY(parse_number(true)));
      return Err(peek_error(Code::ExpectedSomeValue));
  }
}

// Has the errors and the nesting limit of parse_value: a malformed value fails even though its
// content is dropped.
Result<void, Error> Reader::skip_value() {
  // Values skipped are small in practice; reading them keeps one code path
  // for their syntax.
  PV_TRY(parse_value());
  return {};
}

}  // namespace pv::json
