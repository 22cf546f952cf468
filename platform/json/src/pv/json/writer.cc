/*
 * Builds JSON text by appending to out_, with one stack_ entry for each open container. Methods
 * that write a value go through before_value, which places the comma and the indentation of array
 * elements. key does the same for members and sets after_key_, so that the value after it follows
 * the colon directly. Begin and end calls must pair up, and key needs an open object.
 */
#include "pv/json/writer.h"

#include <fmt/format.h>

#include "pv/json/number.h"
#include "pv/json/value.h"

namespace pv::json {

void append_string_literal(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Taken as unsigned so that bytes from 0x80 up do not turn negative and pass for control
  // characters; they are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has no separator and no indentation.
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (top.has_items) out_.push_back(',');
  if (style_ == Style::Pretty) newline_indent();
  top.has_items = true;
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back({true, false});
}

// Reads the top of the stack without a check, so a container must be open.
void Writer::key(std::string_view name) {
  Level& top = stack_.back();
  if (top.has_items) out_.push_back(',');
  top.has_items = true;
  if (style_ == Style::Pretty) newline_indent();
  append_string_literal(out_, name);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::end_object() {
  // Saved before the pop discards it. An empty object stays "{}" in pretty style too, and popping
  // first aligns the closing brace with the line that opened the object.
  bool had = stack_.back().has_items;
  stack_.pop_back();
  if (had && style_ == Style::Pretty) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({false, false});
}

void Writer::end_array() {
  bool had = stack_.back().has_items;
  stack_.pop_back();
  if (had && style_ == Style::Pretty) newline_indent();
  out_.push_back(']');
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void Writer::u64(uint64_t v) {
  before_value();
  out_ += fmt::format("{}", v);
}

void Writer::i64(int64_t v) {
  before_value();
  out_ += fmt::format("{}", v);
}

void Writer::f64(double v) {
  before_value();
  // NaN and the infinities come out as null.
  out_ += format_json(v);
}

void Writer::f32(float v) {
  before_value();
  // Picks the float overload; widening to double first would write 0.7f with the longer digits of
  // the double.
  out_ += format_json(v);
}

void Writer::string(std::string_view v) {
  before_value();
  append_string_literal(out_, v);
}

// Recurses through arrays and objects using the same public calls, so commas and indentation need
// no handling here.
void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      null();
      break;
    case Value::Kind::Bool:
      boolean(v.as_bool());
      break;
    case Value::Kind::Number: {
      const Number& n = v.as_number();
      if (n.kind == Number::Kind::PosInt) {
        u64(n.u);
      } else if (n.kind == Number::Kind::NegInt) {
        if (n.i == 0) {
          // Called directly because the text is appended by hand; i64(0) would lose the sign.
          before_value();
          out_ += "-0";  // kept as it was read
        } else {
          i64(n.i);
        }
      } else {
        f64(n.f);
      }
      break;
    }
    case Value::Kind::String:
      string(v.as_string());
      break;
    case Value::Kind::Array:
      begin_array();
      for (const auto& e : v.as_array()) value(e);
      end_array();
      break;
    case Value::Kind::Object:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      break;
  }
}

}  // namespace pv::json
