/*
 * Builds the wording of JSON errors and formats them for output. The factory functions turn names,
 * lengths and descriptions into an Error that holds a message and is given no position here; a
 * reader can add one later. The two describe functions supply the "unexpected" half of the type
 * and value messages, and display and debug give the finished text. Callers and tests may compare
 * these messages, so their punctuation matters.
 */
#include "pv/json/error.h"

#include <fmt/format.h>

#include "pv/json/number.h"

namespace pv::json {

std::string Error::display() const {
  if (!has_position()) return message_;
  return fmt::format("{} at line {} column {}", message_, at_.line, at_.column);
}

std::string Error::debug() const {
  // Unlike display, this prints line and column even when no position was set, and quotes and
  // escapes the message.
  return fmt::format("Error({:?}, line: {}, column: {})", message_, at_.line, at_.column);
}

Error Error::missing_field(std::string_view name) { return Error(fmt::format("missing field `{}`", name)); }

Error Error::duplicate_field(std::string_view name) { return Error(fmt::format("duplicate field `{}`", name)); }

namespace {

// "`a`", "`a` or `b`", "`a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names) {
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += (names.size() == 2) ? " or " : ", ";
    list += fmt::format("`{}`", names[i]);
  }
  return list;
}

}  // namespace

// The wording follows the count: none gives "there are no fields", one or two give "expected `a`
// or `b`", more give "expected one of" and a comma list.
Error Error::unknown_field(std::string_view found, std::span<const std::string_view> expected) {
  if (expected.empty()) return Error(fmt::format("unknown field `{}`, there are no fields", found));
  if (expected.size() <= 2) return Error(fmt::format("unknown field `{}`, expected {}", found, name_list(expected)));
  return Error(fmt::format("unknown field `{}`, expected one of {}", found, name_list(expected)));
}

Error Error::unknown_variant(std::string_view found, std::initializer_list<std::string_view> expected) {
  std::string list;
  size_t n = expected.size();
  size_t i = 0;
  for (auto name : expected) {
    if (i > 0) list += (n == 2) ? " or " : ", ";
    list += fmt::format("`{}`", name);
    ++i;
  }
  if (n == 0) return Error(fmt::format("unknown variant `{}`, there are no variants", found));
  if (n <= 2) return Error(fmt::format("unknown variant `{}`, expected {}", found, list));
  return Error(fmt::format("unknown variant `{}`, expected one of {}", found, list));
}

Error Error::invalid_type(std::string_view unexpected, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

Error Error::invalid_value(std::string_view unexpected, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}

Error Error::invalid_length(size_t length, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", length, expected));
}

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  // Read as unsigned char on purpose: where char is signed, bytes from 0x80 up would be negative,
  // pass the c < 0x20 test and break up UTF-8 text.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string describe_float(double v) { return fmt::format("floating point `{}`", format_plain(v)); }

}  // namespace pv::json
