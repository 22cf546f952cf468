// The debug rendering of values: the record-style forms that diagnostics and
// error messages embed.
//
//   compact                       multi-line (pretty)
//   Name { a: 1, b: "x" }         Name {\n    a: 1,\n    b: "x",\n}
//   Some(5)   None                Some(\n    5,\n)
//   [1, 2]    {"k": 1}   (1, 2)   [\n    1,\n    2,\n]
//   b"ab\n\x01"                   (byte strings stay on one line)
//
// A type gets its form in one of three ways, looked up in this order:
//   1. a specialisation `template <> struct pv::Debug<T> { static void fmt(DebugWriter&, const T&); };`
//   2. a member `void debug_fmt(pv::DebugWriter&) const;`
//   3. a free function `void debug_fmt(pv::DebugWriter&, const T&);` found by
//      argument-dependent lookup (declare it next to the type).
// Inside, build the form with the writer's helpers:
//
//   void debug_fmt(pv::DebugWriter& w, const Location& l) {
//     w.record("Location").field("file", l.file).field("line", l.line).finish();
//   }
//
// Texts render quoted with escapes, integers in decimal, floats in their
// shortest form ("1.0", "0.1", "1e-7", "NaN", "inf"), f32 as f32.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "pv/base/bytes.h"
#include "pv/base/error.h"
#include "pv/base/float_format.h"

namespace pv {

class DebugWriter;

template <class T, class Enable = void>
struct Debug;

// Text written to the writer as it stands (a name, a pre-rendered form).
struct DebugRaw {
  std::string_view text;
};

// A byte sequence rendered as a byte string b"…".
struct DebugByteStr {
  std::span<const uint8_t> bytes;
};
inline DebugByteStr byte_str(std::span<const uint8_t> b) { return {b}; }
inline DebugByteStr byte_str(std::string_view s) {
  return {std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size())};
}

namespace detail {
template <class T>
concept HasMemberDebug = requires(const T& v, DebugWriter& w) {
  v.debug_fmt(w);
};
template <class T>
concept HasAdlDebug = requires(const T& v, DebugWriter& w) {
  debug_fmt(w, v);
};
}  // namespace detail

// Something with a debug form.
template <class T>
concept Debuggable = requires(DebugWriter& w, const T& v) {
  Debug<std::remove_cvref_t<T>>::fmt(w, v);
};

// Appends text to a string, with the indentation of the multi-line form
// inserted at the start of every line of nested values.
class DebugWriter {
 public:
  explicit DebugWriter(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}
  DebugWriter(const DebugWriter&) = delete;
  DebugWriter& operator=(const DebugWriter&) = delete;

  bool pretty() const { return pretty_; }

  // Raw text (indented after line breaks when nested in the multi-line form).
  void write(std::string_view s);
  void write(char c) { write(std::string_view(&c, 1)); }

  // Any value with a debug form.
  template <class T>
  void value(const T& v) {
    Debug<std::remove_cvref_t<T>>::fmt(*this, v);
  }

  // Quoted text: `"a\"b\n"`; control and invisible characters as \u{…};
  // bytes that are not UTF-8 as U+FFFD.
  void quoted(std::string_view s);
  // Byte string: b"…", printable ASCII as is, \n \r \t \\ \" \0, other bytes \xNN.
  void byte_string(std::span<const uint8_t> bytes);

  class Record;
  class Tuple;
  class List;
  class Map;

  // Name { a: 1, b: 2 }; with no field, just the name.
  Record record(std::string_view name);
  // Name(a, b); with an empty name, a plain tuple (a, b) (and (a,) for one
  // element); with a name and no element, just the name.
  Tuple tuple(std::string_view name);
  // [a, b]
  List list();
  // {a, b}
  List set();
  // {k: v, k2: v2}
  Map map();

  // Internal to the builders: indentation depth of nested values.
  void indent() { ++depth_; }
  void dedent() { --depth_; }

 private:
  std::string& out_;
  bool pretty_;
  int depth_ = 0;
  bool at_line_start_ = false;
};

class DebugWriter::Record {
 public:
  template <class T>
  Record& field(std::string_view name, const T& v) {
    begin_field(name);
    w_.value(v);
    end_field();
    return *this;
  }
  // The field's value written by f(DebugWriter&).
  template <class F>
  Record& field_with(std::string_view name, F&& f) {
    begin_field(name);
    f(w_);
    end_field();
    return *this;
  }
  void finish();

 private:
  friend class DebugWriter;
  explicit Record(DebugWriter& w) : w_(w) {}
  void begin_field(std::string_view name);
  void end_field();
  DebugWriter& w_;
  bool any_ = false;
};

class DebugWriter::Tuple {
 public:
  template <class T>
  Tuple& item(const T& v) {
    begin_item();
    w_.value(v);
    end_item();
    return *this;
  }
  template <class F>
  Tuple& item_with(F&& f) {
    begin_item();
    f(w_);
    end_item();
    return *this;
  }
  void finish();

 private:
  friend class DebugWriter;
  Tuple(DebugWriter& w, bool named) : w_(w), named_(named) {}
  void begin_item();
  void end_item();
  DebugWriter& w_;
  bool named_;
  size_t count_ = 0;
};

class DebugWriter::List {
 public:
  template <class T>
  List& item(const T& v) {
    begin_item();
    w_.value(v);
    end_item();
    return *this;
  }
  template <class F>
  List& item_with(F&& f) {
    begin_item();
    f(w_);
    end_item();
    return *this;
  }
  template <class Range>
  List& items(const Range& r) {
    for (const auto& v : r) item(v);
    return *this;
  }
  void finish();

 private:
  friend class DebugWriter;
  List(DebugWriter& w, char open, char close) : w_(w), close_(close) { w_.write(open); }
  void begin_item();
  void end_item();
  DebugWriter& w_;
  char close_;
  bool any_ = false;
};

class DebugWriter::Map {
 public:
  template <class K, class V>
  Map& entry(const K& k, const V& v) {
    begin_entry();
    w_.value(k);
    w_.write(": ");
    w_.value(v);
    end_entry();
    return *this;
  }
  template <class Range>
  Map& entries(const Range& r) {
    for (const auto& [k, v] : r) entry(k, v);
    return *this;
  }
  void finish();

 private:
  friend class DebugWriter;
  explicit Map(DebugWriter& w) : w_(w) { w_.write('{'); }
  void begin_entry();
  void end_entry();
  DebugWriter& w_;
  bool any_ = false;
};

inline DebugWriter::Record DebugWriter::record(std::string_view name) {
  write(name);
  return Record(*this);
}
inline DebugWriter::Tuple DebugWriter::tuple(std::string_view name) {
  write(name);
  return Tuple(*this, !name.empty());
}
inline DebugWriter::List DebugWriter::list() { return List(*this, '[', ']'); }
inline DebugWriter::List DebugWriter::set() { return List(*this, '{', '}'); }
inline DebugWriter::Map DebugWriter::map() { return Map(*this); }

// The compact and the multi-line debug text of a value.
template <class T>
std::string debug_string(const T& v) {
  std::string s;
  DebugWriter w(s, false);
  w.value(v);
  return s;
}
template <class T>
std::string debug_string_pretty(const T& v) {
  std::string s;
  DebugWriter w(s, true);
  w.value(v);
  return s;
}

// For {fmt}: fmt::format("{}", pv::dbg(x)) gives the compact form,
// "{:#}" the multi-line one.
template <class T>
struct DebugArg {
  const T& v;
};
template <class T>
DebugArg<T> dbg(const T& v) {
  return {v};
}

// ---- forms of the common types ----

// Types with their own debug_fmt (member or found by argument-dependent lookup).
template <class T>
struct Debug<T, std::enable_if_t<detail::HasMemberDebug<T>>> {
  static void fmt(DebugWriter& w, const T& v) { v.debug_fmt(w); }
};
template <class T>
struct Debug<T, std::enable_if_t<!detail::HasMemberDebug<T> && detail::HasAdlDebug<T>>> {
  static void fmt(DebugWriter& w, const T& v) { debug_fmt(w, v); }
};

template <>
struct Debug<bool> {
  static void fmt(DebugWriter& w, bool v) { w.write(v ? "true" : "false"); }
};

void debug_char(DebugWriter& w, char32_t c);
template <>
struct Debug<char> {
  static void fmt(DebugWriter& w, char c) { debug_char(w, static_cast<unsigned char>(c) < 0x80 ? c : U'\uFFFD'); }
};
template <>
struct Debug<char32_t> {
  static void fmt(DebugWriter& w, char32_t c) { debug_char(w, c); }
};

template <class I>
struct Debug<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char> &&
                                 !std::is_same_v<I, char32_t> && !std::is_same_v<I, char8_t> &&
                                 !std::is_same_v<I, char16_t> && !std::is_same_v<I, wchar_t>>> {
  static void fmt(DebugWriter& w, I v) {
    char buf[48];
    auto end = fmt::format_to(buf, "{}", v);
    w.write(std::string_view(buf, static_cast<size_t>(end - buf)));
  }
};
void debug_u128(DebugWriter& w, unsigned __int128 v);
template <>
struct Debug<unsigned __int128> {
  static void fmt(DebugWriter& w, unsigned __int128 v) { debug_u128(w, v); }
};
template <>
struct Debug<__int128> {
  static void fmt(DebugWriter& w, __int128 v) {
    if (v < 0) {
      w.write('-');
      debug_u128(w, static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v));
    } else {
      debug_u128(w, static_cast<unsigned __int128>(v));
    }
  }
};

template <>
struct Debug<double> {
  static void fmt(DebugWriter& w, double v) { w.write(format_f64(v, FloatStyle::Debug)); }
};
template <>
struct Debug<float> {
  static void fmt(DebugWriter& w, float v) { w.write(format_f32(v, FloatStyle::Debug)); }
};

template <>
struct Debug<std::string> {
  static void fmt(DebugWriter& w, const std::string& v) { w.quoted(v); }
};
template <>
struct Debug<std::string_view> {
  static void fmt(DebugWriter& w, std::string_view v) { w.quoted(v); }
};
template <>
struct Debug<const char*> {
  static void fmt(DebugWriter& w, const char* v) { w.quoted(v); }
};
template <size_t N>
struct Debug<char[N]> {
  static void fmt(DebugWriter& w, const char (&v)[N]) {
    w.quoted(std::string_view(v, N > 0 && v[N - 1] == 0 ? N - 1 : N));
  }
};

template <>
struct Debug<DebugRaw> {
  static void fmt(DebugWriter& w, DebugRaw v) { w.write(v.text); }
};
template <>
struct Debug<DebugByteStr> {
  static void fmt(DebugWriter& w, DebugByteStr v) { w.byte_string(v.bytes); }
};
template <>
struct Debug<Bytes> {
  static void fmt(DebugWriter& w, const Bytes& v) { w.byte_string(v.span()); }
};
// A boxed error prints its own debug form, compact or multi-line as asked.
template <>
struct Debug<BoxError> {
  static void fmt(DebugWriter& w, const BoxError& e) { e.debug_fmt(w); }
};

template <>
struct Debug<std::nullopt_t> {
  static void fmt(DebugWriter& w, std::nullopt_t) { w.write("None"); }
};
template <class T>
struct Debug<std::optional<T>> {
  static void fmt(DebugWriter& w, const std::optional<T>& v) {
    if (!v) {
      w.write("None");
    } else {
      w.tuple("Some").item(*v).finish();
    }
  }
};

// A shared or owned value prints as the value it holds.
template <class T>
struct Debug<std::shared_ptr<T>> {
  static void fmt(DebugWriter& w, const std::shared_ptr<T>& p) {
    if (p) {
      w.value(*p);
    } else {
      w.write("null");
    }
  }
};
template <class T, class D>
struct Debug<std::unique_ptr<T, D>> {
  static void fmt(DebugWriter& w, const std::unique_ptr<T, D>& p) {
    if (p) {
      w.value(*p);
    } else {
      w.write("null");
    }
  }
};

template <class T, class A>
struct Debug<std::vector<T, A>> {
  static void fmt(DebugWriter& w, const std::vector<T, A>& v) { w.list().items(v).finish(); }
};
template <class T, class A>
struct Debug<std::deque<T, A>> {
  static void fmt(DebugWriter& w, const std::deque<T, A>& v) { w.list().items(v).finish(); }
};
template <class T, class A>
struct Debug<std::list<T, A>> {
  static void fmt(DebugWriter& w, const std::list<T, A>& v) { w.list().items(v).finish(); }
};
template <class T, size_t N>
struct Debug<std::array<T, N>> {
  static void fmt(DebugWriter& w, const std::array<T, N>& v) { w.list().items(v).finish(); }
};
template <class T, size_t E>
struct Debug<std::span<T, E>> {
  static void fmt(DebugWriter& w, std::span<T, E> v) { w.list().items(v).finish(); }
};
template <class T, class C, class A>
struct Debug<std::set<T, C, A>> {
  static void fmt(DebugWriter& w, const std::set<T, C, A>& v) { w.set().items(v).finish(); }
};
template <class T, class H, class E, class A>
struct Debug<std::unordered_set<T, H, E, A>> {
  static void fmt(DebugWriter& w, const std::unordered_set<T, H, E, A>& v) { w.set().items(v).finish(); }
};
template <class K, class V, class C, class A>
struct Debug<std::map<K, V, C, A>> {
  static void fmt(DebugWriter& w, const std::map<K, V, C, A>& v) { w.map().entries(v).finish(); }
};
template <class K, class V, class H, class E, class A>
struct Debug<std::unordered_map<K, V, H, E, A>> {
  static void fmt(DebugWriter& w, const std::unordered_map<K, V, H, E, A>& v) { w.map().entries(v).finish(); }
};

template <class A, class B>
struct Debug<std::pair<A, B>> {
  static void fmt(DebugWriter& w, const std::pair<A, B>& v) { w.tuple("").item(v.first).item(v.second).finish(); }
};
template <class... T>
struct Debug<std::tuple<T...>> {
  static void fmt(DebugWriter& w, const std::tuple<T...>& v) {
    auto t = w.tuple("");
    std::apply([&](const auto&... x) { (t.item(x), ...); }, v);
    t.finish();
  }
};
// A variant prints the alternative it holds.
template <class... T>
struct Debug<std::variant<T...>> {
  static void fmt(DebugWriter& w, const std::variant<T...>& v) {
    std::visit([&](const auto& x) { w.value(x); }, v);
  }
};
template <>
struct Debug<std::monostate> {
  static void fmt(DebugWriter& w, std::monostate) { w.write("()"); }
};

}  // namespace pv

template <class T>
struct fmt::formatter<pv::DebugArg<T>> {
  bool pretty = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      pretty = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const pv::DebugArg<T>& a, Ctx& ctx) const {
    std::string s = pretty ? pv::debug_string_pretty(a.v) : pv::debug_string(a.v);
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
