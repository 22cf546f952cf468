/*
 * Renders values as compact or indented debug text. The builders put names, brackets and
 * separators around each value and send their text through DebugWriter::write, which alone inserts
 * indentation. They share the writer's depth and line state, so a nested value must be finished
 * before the outer one goes on, and finish() is needed to close the form and undo the indent.
 * Strings and bytes are escaped before they reach write, so line breaks inside them never trigger
 * indentation.
 */
#include "pv/base/debug.h"

#include "pv/base/utf8.h"

namespace pv {

// Pads lazily: a line gets its 4 * depth_ spaces when its first text arrives, not when the
// previous line ends, so a dedent() in between still moves a closing bracket left. At depth 0 no
// padding is due, but the line state is kept for the indent() that follows an opening line break.
void DebugWriter::write(std::string_view s) {
  if (!pretty_ || depth_ == 0) {
    out_ += s;
    at_line_start_ = !s.empty() ? s.back() == '\n' : at_line_start_;
    return;
  }
  while (!s.empty()) {
    size_t nl = s.find('\n');
    size_t len = nl == std::string_view::npos ? s.size() : nl + 1;
    if (at_line_start_) out_.append(static_cast<size_t>(4 * depth_), ' ');
    out_.append(s.data(), len);
    at_line_start_ = s[len - 1] == '\n';
    s.remove_prefix(len);
  }
}

namespace {

// Characters that do not show on their own: controls, and the invisible
// format and separator characters.
bool needs_unicode_escape(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xAD || c == 0x34F || c == 0x61C || c == 0x180E) return true;
  if (c >= 0x200B && c <= 0x200F) return true;
  if (c >= 0x2028 && c <= 0x202E) return true;
  if (c >= 0x2060 && c <= 0x206F) return true;
  if (c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return true;
  if (c >= 0xE0000 && c <= 0xE0FFF) return true;
  return false;
}

void escape_char(std::string& out, char32_t c, char quote) {
  switch (c) {
    case '\t':
      out += "\\t";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\0':
      out += "\\0";
      return;
    default:
      break;
  }
  if (c == static_cast<char32_t>(quote)) {
    out.push_back('\\');
    out.push_back(quote);
    return;
  }
  if (needs_unicode_escape(c)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    return;
  }
  append_utf8(out, c);
}

}  // namespace

void DebugWriter::quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Printable ASCII skips decoding; the quote and the backslash are left to escape_char.
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    if (auto ch = decode_utf8_char(s.substr(i))) {
      escape_char(out, ch->code_point, '"');
      i += ch->length;
    } else {
      // Not UTF-8: one replacement character per bad byte.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  out.push_back('"');
  write(out);
}

void DebugWriter::byte_string(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() + 3);
  out += "b\"";
  for (uint8_t b : bytes) {
    switch (b) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (b >= 0x20 && b < 0x7F) {
          out.push_back(static_cast<char>(b));
        } else {
          out += "\\x";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 15]);
        }
    }
  }
  out.push_back('"');
  write(out);
}

void debug_char(DebugWriter& w, char32_t c) {
  std::string out = "'";
  escape_char(out, c, '\'');
  out.push_back('\'');
  w.write(out);
}

void debug_u128(DebugWriter& w, unsigned __int128 v) {
  // The largest 128-bit value has 39 digits. They are filled in from the end because v % 10 yields
  // the lowest first, and the loop runs at least once so that 0 gives "0".
  char buf[40];
  size_t n = 0;
  do {
    buf[sizeof buf - 1 - n] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
    ++n;
  } while (v != 0);
  w.write(std::string_view(buf + sizeof buf - n, n));
}

void DebugWriter::Record::begin_field(std::string_view name) {
  if (w_.pretty()) {
    if (!any_) {
      w_.write(" {\n");
      w_.indent();
    }
  } else {
    w_.write(any_ ? ", " : " { ");
  }
  any_ = true;
  w_.write(name);
  w_.write(": ");
}

void DebugWriter::Record::end_field() {
  if (w_.pretty()) w_.write(",\n");
}

void DebugWriter::Record::finish() {
  // Without a field no brace was opened and no indent made, so there is nothing to undo.
  if (!any_) return;
  if (w_.pretty()) {
    w_.dedent();
    w_.write('}');
  } else {
    w_.write(" }");
  }
}

void DebugWriter::Tuple::begin_item() {
  if (w_.pretty()) {
    if (count_ == 0) {
      w_.write("(\n");
      w_.indent();
    }
  } else {
    w_.write(count_ == 0 ? "(" : ", ");
  }
}

void DebugWriter::Tuple::end_item() {
  if (w_.pretty()) w_.write(",\n");
  ++count_;
}

void DebugWriter::Tuple::finish() {
  if (count_ == 0) {
    if (!named_) w_.write("()");
    return;
  }
  // A lone unnamed item needs the comma in compact form, as in (1,); in the multi-line form
  // end_item has already written one.
  if (w_.pretty()) {
    w_.dedent();
  } else if (!named_ && count_ == 1) {
    w_.write(',');
  }
  w_.write(')');
}

// The constructor wrote the opening bracket, so the line break waits for the first item and an
// empty list stays [] on one line.
void DebugWriter::List::begin_item() {
  if (w_.pretty()) {
    if (!any_) {
      w_.write('\n');
      w_.indent();
    }
  } else if (any_) {
    w_.write(", ");
  }
  any_ = true;
}

void DebugWriter::List::end_item() {
  if (w_.pretty()) w_.write(",\n");
}

void DebugWriter::List::finish() {
  if (any_ && w_.pretty()) w_.dedent();
  w_.write(close_);
}

void DebugWriter::Map::begin_entry() {
  if (w_.pretty()) {
    if (!any_) {
      w_.write('\n');
      w_.indent();
    }
  } else if (any_) {
    w_.write(", ");
  }
  any_ = true;
}

void DebugWriter::Map::end_entry() {
  if (w_.pretty()) w_.write(",\n");
}

void DebugWriter::Map::finish() {
  // An empty map never indented, so a dedent here would shift the lines of the enclosing value.
  if (any_ && w_.pretty()) w_.dedent();
  w_.write('}');
}

namespace {
// Differs from a plain message only in debug(), where debug_string applies the std::string form
// with its quotes and escapes.
class QuotedMessage final : public ErrorValue {
 public:
  explicit QuotedMessage(std::string text) : text_(std::move(text)) {}
  std::string display() const override { return text_; }
  std::string debug() const override { return debug_string(text_); }

 private:
  std::string text_;
};
}  // namespace

BoxError BoxError::quoted(std::string text) { return BoxError::from(QuotedMessage(std::move(text))); }

// Passing the text through write lets line breaks in it pick up the current nesting depth.
void ErrorValue::debug_fmt(DebugWriter& w) const { w.write(debug()); }

}  // namespace pv
