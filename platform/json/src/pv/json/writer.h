// JSON writer: compact (no blank between tokens) or indented by two spaces
// per level with ": " after each key. Strings are written as UTF-8 with only
// the quotation mark, the backslash and control characters escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pv::json {

class Value;

class Writer {
 public:
  enum class Style { Compact, Pretty };
  explicit Writer(Style style = Style::Compact) : style_(style) {}

  void begin_object();
  // Starts the member `name`; the next value written is its value.
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  void null();
  void boolean(bool v);
  void u64(uint64_t v);
  void i64(int64_t v);
  // Shortest round-trip digits; not finite: null.
  void f64(double v);
  void f32(float v);
  void string(std::string_view v);
  void value(const Value& v);

  std::string take() { return std::move(out_); }
  const std::string& text() const noexcept { return out_; }

 private:
  struct Level {
    bool object;
    bool has_items;
  };
  void before_value();
  void newline_indent();

  Style style_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// Appends `s` as a JSON string literal (with its quotes).
void append_string_literal(std::string& out, std::string_view s);

}  // namespace pv::json
