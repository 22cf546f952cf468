// Reading and writing typed data as JSON.
//
// Plain types have codecs here: bool, the integer types (their range is
// checked; a fraction or exponent is refused), float and double (an integer
// is converted), std::string, Value (any JSON kept whole), std::optional
// (null is nothing), std::vector, std::array (exact length), and
// std::map<std::string, T> (a repeated name: the later wins).
//
// A record is described once, next to its struct, by a function found by
// argument-dependent lookup:
//
//   struct FileInfo { std::string md5; int64_t timestamp = 0; std::string file_name; };
//   constexpr auto json_record(pv::json::Tag<FileInfo>) {
//     using pv::json::field;
//     return pv::json::record<FileInfo>("FileInfo", field("md5", &FileInfo::md5),
//                                       field("timestamp", &FileInfo::timestamp),
//                                       field("file_name", &FileInfo::file_name));
//   }
//
// Reading matches members by name: unknown members are skipped (their syntax
// still checked), a repeated member is an error, a missing required member
// is an error reported once the object is closed, in declaration order. A
// member of type std::optional is optional: absent or null gives nothing,
// and it is left out when written while it holds nothing. `defaulted`
// members keep their default when absent (null is still a type error).
// Writing follows the declaration order.
//
// Variants are described with `json_variant`, in one of two forms:
//   untagged<V>("Name"): the value is read whole, then tried as each
//     alternative in order; when none fits the error is
//     "data did not match any variant of untagged enum Name".
//   internally_tagged<V>("Name", "type", {"text", "image_url"}): an object
//     whose member "type" names the alternative, anywhere in the object;
//     written with the tag first, then the alternative's members.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "pv/base/result.h"
#include "pv/json/error.h"
#include "pv/json/reader.h"
#include "pv/json/value.h"
#include "pv/json/writer.h"

namespace pv::json {

// An empty value whose type alone carries T. Passing Tag<T> to json_record or json_variant lets
// argument-dependent lookup search T's own namespace without building a T, so a description must
// be declared there, before the first use of Codec<T>.
template <class T>
struct Tag {};

// Declared but not defined here, so a type with no matching specialisation fails to compile
// instead of being read or written in some default way. Enable is the slot that the integer and
// floating point specialisations use to select a family of types.
template <class T, class Enable = void>
struct Codec;

// ------------------------------------------------------------------ records

enum class Presence : uint8_t { Required, Optional, Defaulted };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class S, class M>
struct Field {
  // A view, not a copy. Descriptions are evaluated as constexpr, so the name must have static
  // storage, as a string literal does.
  std::string_view name;
  M S::*member;
  // Looked at once an object has ended: only Required makes an absent member an error. Writing
  // doesn't consult it; there the member's type decides whether it can be left out.
  Presence presence;
};

// A member; optional when its type is std::optional, else required.
template <class S, class M>
constexpr Field<S, M> field(std::string_view name, M S::*member) {
  // The choice follows the declared type: a std::optional<std::string> member gives Optional, a
  // plain std::string gives Required. To let a member of another type be absent, describe it with
  // defaulted.
  return Field<S, M>{name, member, is_optional<M>::value ? Presence::Optional : Presence::Required};
}

// A member that keeps its default value when absent.
template <class S, class M>
constexpr Field<S, M> defaulted(std::string_view name, M S::*member) {
  // Works for a std::optional member too. Such a member is still left out of the output while
  // empty, because the writer tests the type and not this presence.
  return Field<S, M>{name, member, Presence::Defaulted};
}

template <class S, class... F>
struct RecordDesc {
  std::string_view name;
  // The tuple order matters twice: it is the order in which members are written, and its positions
  // index the flags that record which members were seen on reading.
  std::tuple<F...> fields;
};

template <class S, class... F>
constexpr RecordDesc<S, F...> record(std::string_view name, F... fields) {
  return RecordDesc<S, F...>{name, std::tuple<F...>(fields...)};
}

// Satisfied when a json_record for T can be found. A type must not have both json_record and
// json_variant, since the two Codec specialisations would then be ambiguous.
template <class T>
concept JsonRecord = requires {
  json_record(Tag<T>{});
};

// ------------------------------------------------------------------ variants

template <class V>
struct UntaggedDesc {
  std::string_view name;
};
template <class V>
constexpr UntaggedDesc<V> untagged(std::string_view name) {
  return UntaggedDesc<V>{name};
}

template <class V>
struct TaggedDesc {
  std::string_view name;
  std::string_view tag;
  // names[i] belongs to alternative i of the variant, so reordering the alternatives means
  // reordering this list too. Give one name for each: a shorter braced list still compiles and
  // leaves the remaining names empty.
  std::array<std::string_view, std::variant_size_v<V>> names;
};
template <class V>
constexpr TaggedDesc<V> internally_tagged(std::string_view name, std::string_view tag,
                                          std::array<std::string_view, std::variant_size_v<V>> names) {
  return TaggedDesc<V>{name, tag, names};
}

template <class T>
concept JsonVariant = requires {
  json_variant(Tag<T>{});
};

// ------------------------------------------------------------------ entry points

// Reads one value of type T from the whole text (only blanks may follow).
template <class T>
Result<T, Error> from_str(std::string_view text) {
  Reader r(text);
  T v = PV_TRY(Codec<T>::read(r));
  // Without this step, text such as "1 2" would be accepted as 1, because a codec stops after its
  // own value.
  PV_TRY(r.end());
  return v;
}

// Reads a T from a value already parsed. Errors carry no position.
template <class T>
Result<T, Error> from_value(const Value& v) {
  // Goes through text so that the codecs need just one source, the Reader. Each call writes and
  // parses the whole value again, a cost that untagged variants pay for every alternative they
  // try.
  std::string text = v.to_string();
  Reader r(text);
  auto res = Codec<T>::read(r);
  // A position here would refer to the temporary text above and not to the caller's input, so the
  // error is rebuilt from its message alone.
  if (!res) return Err(Error(res.error().message()));
  return res;
}

template <class T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

// Compact JSON text.
template <class T>
std::string to_string(const T& v) {
  Writer w;
  Codec<T>::write(w, v);
  return w.take();
}

// Two-space indented JSON text (no final line feed).
template <class T>
std::string to_string_pretty(const T& v) {
  Writer w(Writer::Style::Pretty);
  Codec<T>::write(w, v);
  return w.take();
}

// ------------------------------------------------------------------ plain codecs

template <>
struct Codec<bool> {
  static constexpr std::string_view expecting = "a boolean";
  static Result<bool, Error> read(Reader& r) {
    auto c = r.skip_whitespace();
    if (!c) return Err(r.peek_error(Code::EofWhileParsingValue));
    if (*c == 't') {
      // The first letter has already settled which word must follow, so it is eaten and just the
      // rest is checked. A word like "tru" therefore fails as a bad identifier and not as a wrong
      // type.
      r.eat();
      PV_TRY(r.parse_ident("rue"));
      return true;
    }
    if (*c == 'f') {
      r.eat();
      PV_TRY(r.parse_ident("alse"));
      return false;
    }
    return Err(r.peek_invalid_type(expecting));
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

// The result serves as the expected part of error messages: reading 300 into a uint8_t ends in
// "expected u8".
template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<I, uint8_t>) return "u8";
  if constexpr (std::is_same_v<I, uint16_t>) return "u16";
  if constexpr (std::is_same_v<I, uint32_t>) return "u32";
  if constexpr (std::is_same_v<I, uint64_t>) return "u64";
  if constexpr (std::is_same_v<I, int8_t>) return "i8";
  if constexpr (std::is_same_v<I, int16_t>) return "i16";
  if constexpr (std::is_same_v<I, int32_t>) return "i32";
  if constexpr (std::is_same_v<I, int64_t>) return "i64";
}

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static constexpr std::string_view expecting = integer_name<I>();
  static Result<I, Error> read(Reader& r) {
    Number n = PV_TRY(r.read_number(expecting));
    switch (n.kind) {
      case Number::Kind::PosInt:
        // Both sides are compared as uint64_t, which holds the maximum of every integer type read
        // here. For int8_t the limit is 127, so 127 passes and 128 is an invalid value. The check
        // must come before the cast, which would otherwise change the number silently.
        if (n.u > static_cast<uint64_t>(std::numeric_limits<I>::max()))
          return Err(Error::invalid_value(n.describe(), expecting).at(r.position()));
        return static_cast<I>(n.u);
      case Number::Kind::NegInt:
        if constexpr (std::is_unsigned_v<I>) {
          if (n.i == 0) return I{0};  // "-0" is zero, not a negative value
          return Err(Error::invalid_value(n.describe(), expecting).at(r.position()));
        } else {
          // The lower bound is widened to int64_t before comparing. For int8_t, -128 passes and
          // -129 is refused.
          if (n.i < static_cast<int64_t>(std::numeric_limits<I>::min()))
            return Err(Error::invalid_value(n.describe(), expecting).at(r.position()));
          return static_cast<I>(n.i);
        }
      default:
        return Err(Error::invalid_type(n.describe(), expecting).at(r.position()));
    }
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_unsigned_v<I>) {
      w.u64(v);
    } else {
      w.i64(v);
    }
  }
};

template <class F>
struct Codec<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  static constexpr std::string_view expecting = std::is_same_v<F, float> ? "f32" : "f64";
  static Result<F, Error> read(Reader& r) {
    Number n = PV_TRY(r.read_number(expecting));
    switch (n.kind) {
      case Number::Kind::PosInt:
        // No range or precision check is made: an integer too large to be held exactly is rounded.
        // Read as a float, 16777217 becomes 16777216.
        return static_cast<F>(n.u);
      case Number::Kind::NegInt:
        return static_cast<F>(n.as_double());
      default:
        return static_cast<F>(n.f);
    }
  }
  static void write(Writer& w, F v) {
    if constexpr (std::is_same_v<F, float>) {
      w.f32(v);
    } else {
      w.f64(v);
    }
  }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view expecting = "a string";
  static Result<std::string, Error> read(Reader& r) {
    auto c = r.skip_whitespace();
    if (!c) return Err(r.peek_error(Code::EofWhileParsingValue));
    if (*c != '"') return Err(r.peek_invalid_type(expecting));
    r.eat();
    return r.parse_string_rest();
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<Value> {
  static constexpr std::string_view expecting = "any valid JSON value";
  static Result<Value, Error> read(Reader& r) { return r.parse_value(); }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view expecting = Codec<T>::expecting;
  static Result<std::optional<T>, Error> read(Reader& r) {
    auto c = r.skip_whitespace();
    // An 'n' commits to null, whatever T is. For an optional Value this means that null gives an
    // empty optional, not a Value holding null. At the end of the text c is empty, and T's codec
    // below reports the error.
    if (c && *c == 'n') {
      r.eat();
      PV_TRY(r.parse_ident("ull"));
      return std::optional<T>();
    }
    return std::optional<T>(PV_TRY(Codec<T>::read(r)));
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

namespace detail {

// Reads the elements of an array through `each(reader)`, with the array's
// own error positions.
template <class Each>
Result<void, Error> read_array(Reader& r, std::string_view expecting, Each&& each) {
  auto c = r.skip_whitespace();
  if (!c) return Err(r.peek_error(Code::EofWhileParsingValue));
  if (*c != '[') return Err(r.peek_invalid_type(expecting));
  // Paired with leave below. It comes before the bracket is eaten, and when it fails the function
  // returns without calling leave.
  PV_TRY(r.enter());
  r.eat();
  bool first = true;
  // The loop sits in a lambda so that a failing PV_TRY returns from the lambda and not from
  // read_array. That way leave runs after an element error as well, and enter and leave stay
  // balanced.
  auto body = [&]() -> Result<void, Error> {
    size_t i = 0;
    while (PV_TRY(r.next_element(first))) {
      bool more = PV_TRY(each(r, i));
      ++i;
      if (!more) break;
    }
    return each.finish(i);
  }();
  r.leave();
  // Called whether or not the body succeeded, but an error from the body takes precedence over one
  // from here. After an early stop this is where surplus elements come to light, such as the third
  // one in [1,2,3] read as an array of two.
  auto end = r.end_array();
  // Errors like invalid_length are made without a position, so the body's error passes through the
  // reader, which is at hand here, before it is returned.
  if (!body) return Err(r.fix(body.error()));
  return end;
}

// each.member(reader, key) is called with the reader standing before the colon and must consume
// the colon and the value. each.finish() runs once no key is left, and is the place to check for
// absent members.
template <class Each>
Result<void, Error> read_object(Reader& r, std::string_view expecting, Each&& each) {
  auto c = r.skip_whitespace();
  if (!c) return Err(r.peek_error(Code::EofWhileParsingValue));
  if (*c != '{') return Err(r.peek_invalid_type(expecting));
  PV_TRY(r.enter());
  r.eat();
  bool first = true;
  std::string key;
  // A lambda for the same reason as in read_array: leave must run even when a member fails.
  auto body = [&]() -> Result<void, Error> {
    while (PV_TRY(r.next_key(first, key))) PV_TRY(each.member(r, key));
    return each.finish();
  }();
  r.leave();
  // Runs before the body's result is examined, so that a missing member found by finish is handed
  // to fix only after the end of the object has been dealt with.
  auto end = r.end_object();
  if (!body) return Err(r.fix(body.error()));
  return end;
}

}  // namespace detail

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view expecting = "a sequence";
  static Result<std::vector<T>, Error> read(Reader& r) {
    std::vector<T> out;
    struct Each {
      std::vector<T>& out;
      Result<bool, Error> operator()(Reader& r, size_t) {
        out.push_back(PV_TRY(Codec<T>::read(r)));
        return true;
      }
      Result<void, Error> finish(size_t) { return {}; }
    } each{out};
    PV_TRY(detail::read_array(r, expecting, each));
    return out;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

namespace detail {
template <size_t N>
struct ArrayName {
  static inline const std::string value = "an array of length " + std::to_string(N);
};
}  // namespace detail

template <class T, size_t N>
struct Codec<std::array<T, N>> {
  static inline const std::string_view expecting = detail::ArrayName<N>::value;
  static Result<std::array<T, N>, Error> read(Reader& r) {
    std::array<T, N> out{};
    struct Each {
      std::array<T, N>& out;
      Result<bool, Error> operator()(Reader& r, size_t i) {
        out[i] = PV_TRY(Codec<T>::read(r));
        // False at the last element. With N = 2, index 0 gives 1 < 2 and goes on, index 1 gives 2
        // < 2 and stops, so out is never indexed past its end.
        return i + 1 < N;
      }
      Result<void, Error> finish(size_t n) {
        // Too few elements: [1] read as an array of two gives "invalid length 1, expected an array
        // of length 2".
        if (n < N) return Err(Error::invalid_length(n, expecting));
        return {};
      }
    } each{out};
    // With no elements there is no slot to read into, so a separate handler that never touches out
    // is used; it stops at once if an element turns up.
    if constexpr (N == 0) {
      struct Empty {
        Result<bool, Error> operator()(Reader&, size_t) { return false; }
        Result<void, Error> finish(size_t) { return {}; }
      } none;
      PV_TRY(detail::read_array(r, expecting, none));
    } else {
      PV_TRY(detail::read_array(r, expecting, each));
    }
    return out;
  }
  static void write(Writer& w, const std::array<T, N>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static constexpr std::string_view expecting = "a map";
  static Result<std::map<std::string, T>, Error> read(Reader& r) {
    std::map<std::string, T> out;
    struct Each {
      std::map<std::string, T>& out;
      Result<void, Error> member(Reader& r, const std::string& key) {
        PV_TRY(r.parse_colon());
        // The value is read before the map is touched, so a failed read leaves no entry behind for
        // the key.
        out.insert_or_assign(key, PV_TRY(Codec<T>::read(r)));
        return {};
      }
      Result<void, Error> finish() { return {}; }
    } each{out};
    PV_TRY(detail::read_object(r, expecting, each));
    return out;
  }
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    // Entries come out in the map's key order, not in the order they had in the text that was
    // read.
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
};

// ------------------------------------------------------------------ record codec

namespace detail {

template <class T>
std::string struct_expecting(std::string_view name) {
  return "struct " + std::string(name);
}

// Writes the members without the surrounding braces, so that a tagged variant can put its tag in
// the same object first. The caller opens and closes the object.
template <class S>
void write_record_members(Writer& w, const S& s) {
  constexpr auto desc = json_record(Tag<S>{});
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& m = s.*(f.member);
              using M = std::decay_t<decltype(m)>;
              // Returning from the inner lambda skips this one member; the fold then goes on with
              // the next. The key must not be written before this test, or it would be left
              // without a value.
              if constexpr (is_optional<M>::value) {
                if (!m) return;
              }
              w.key(f.name);
              Codec<M>::write(w, m);
            }(),
            ...);
      },
      desc.fields);
}

}  // namespace detail

template <JsonRecord S>
struct Codec<S> {
  static inline const std::string expecting_text = detail::struct_expecting<S>(json_record(Tag<S>{}).name);
  static inline const std::string_view expecting = expecting_text;

  static Result<S, Error> read(Reader& r) {
    constexpr auto desc = json_record(Tag<S>{});
    constexpr size_t N = std::tuple_size_v<decltype(desc.fields)>;
    // Value-initialised, so members that turn out to be absent keep the defaults given in the
    // struct. S must be default constructible.
    S out{};
    struct Each {
      S& out;
      // One flag for each described member, in tuple order. It is needed because the value in out
      // can't tell whether a member was present.
      std::array<bool, N> seen{};
      Result<void, Error> member(Reader& r, const std::string& key) {
        constexpr auto d = json_record(Tag<S>{});
        bool matched = false;
        Result<void, Error> res;
        size_t i = 0;
        std::apply(
            [&](const auto&... f) {
              (
                  [&] {
                    // Must advance before any return, otherwise the index would no longer match
                    // the tuple position. For the third member idx is 2, matched or not.
                    size_t idx = i++;
                    // The fold visits all fields and can't break out, so the matched flag turns
                    // the remaining steps into no-ops. Should two fields share a name, the first
                    // one gets the value.
                    if (matched || f.name != key) return;
                    matched = true;
                    if (seen[idx]) {
                      res = Err(Error::duplicate_field(key));
                      return;
                    }
                    // Set as soon as the name is met, so an optional member given as null also
                    // counts as seen, and a second occurrence is a duplicate.
                    seen[idx] = true;
                    if (auto c = r.parse_colon(); !c) {
                      res = std::move(c);
                      return;
                    }
                    using M = std::decay_t<decltype(out.*(f.member))>;
                    auto v = Codec<M>::read(r);
                    if (!v) {
                      res = Err(std::move(v).error());
                      return;
                    }
                    out.*(f.member) = std::move(v).value();
                  }(),
                  ...);
            },
            d.fields);
        // An unknown name still has its colon and value consumed, which leaves the reader ready
        // for the next key.
        if (!matched) {
          PV_TRY(r.parse_colon());
          PV_TRY(r.skip_value());
        }
        return res;
      }
      Result<void, Error> finish() {
        constexpr auto d = json_record(Tag<S>{});
        Result<void, Error> res;
        size_t i = 0;
        bool failed = false;
        std::apply(
            [&](const auto&... f) {
              (
                  [&] {
                    size_t idx = i++;
                    // Once one missing member is found, the failed flag keeps later ones from
                    // replacing it, so the first in declaration order is reported.
                    if (failed || seen[idx] || f.presence != Presence::Required) return;
                    failed = true;
                    res = Err(Error::missing_field(f.name));
                  }(),
                  ...);
            },
            d.fields);
        return res;
      }
    } each{out};
    PV_TRY(detail::read_object(r, expecting, each));
    return out;
  }

  static void write(Writer& w, const S& s) {
    w.begin_object();
    detail::write_record_members(w, s);
    w.end_object();
  }
};

// ------------------------------------------------------------------ variant codecs

namespace detail {

// Tries alternative I, then recurses to I + 1; the recursion ends with false past the last. The
// errors of failed attempts are dropped. Order decides between overlapping types: with double
// listed before int64_t, 5 is read as a double.
template <class V, size_t I = 0>
bool try_alternatives(const Value& v, V& out) {
  if constexpr (I == std::variant_size_v<V>) {
    return false;
  } else {
    using A = std::variant_alternative_t<I, V>;
    auto res = from_value<A>(v);
    if (res) {
      // Chosen by index and not by type, so a variant that holds the same type twice still works.
      out.template emplace<I>(std::move(res).value());
      return true;
    }
    return try_alternatives<V, I + 1>(v, out);
  }
}

template <class V, size_t I = 0>
Result<V, Error> read_alternative(size_t index, const Value& v) {
  if constexpr (I == std::variant_size_v<V>) {
    // Ends the recursion. from_tagged passes only positions within names, which has as many
    // entries as the variant has alternatives.
    return Err(Error("no such alternative"));
  } else {
    if (index != I) return read_alternative<V, I + 1>(index, v);
    using A = std::variant_alternative_t<I, V>;
    auto res = from_value<A>(v);
    if (!res) return Err(std::move(res).error());
    return V(std::in_place_index<I>, std::move(res).value());
  }
}

}  // namespace detail

template <JsonVariant V>
struct Codec<V> {
  static constexpr auto desc = json_variant(Tag<V>{});
  static constexpr bool is_untagged = std::is_same_v<std::decay_t<decltype(desc)>, UntaggedDesc<V>>;
  static inline const std::string expecting_text =
      (is_untagged ? "untagged enum " : "internally tagged enum ") + std::string(desc.name);
  static inline const std::string_view expecting = expecting_text;

  static Result<V, Error> read(Reader& r) {
    // The value is parsed whole first, because the tag may come after other members and because
    // untagged alternatives each need a fresh look at the same data.
    Value v = PV_TRY(r.parse_value());
    if constexpr (is_untagged) {
      V out;
      if (detail::try_alternatives(v, out)) return out;
      return Err(Error("data did not match any variant of untagged enum " + std::string(desc.name)));
    } else {
      return from_tagged(v);
    }
  }

  static Result<V, Error> from_tagged(const Value& v) {
    if (!v.is_object()) return Err(Error::invalid_type(v.describe(), expecting));
    const Value* tag = nullptr;
    for (const auto& [k, e] : v.as_object()) {
      if (k != desc.tag) continue;
      // The search goes on after the first hit so that a second tag is noticed and not ignored.
      if (tag) return Err(Error::duplicate_field(desc.tag));
      tag = &e;
    }
    if (!tag) return Err(Error::missing_field(desc.tag));
    if (!tag->is_string()) return Err(Error::invalid_type(tag->describe(), "variant identifier"));
    // The whole object, tag included, goes to the alternative. A record skips the tag as an
    // unknown member, unless it describes a field of that name, which then receives the tag's
    // text.
    for (size_t i = 0; i < desc.names.size(); ++i)
      if (desc.names[i] == tag->as_string()) return detail::read_alternative<V>(i, v);
    // Builds the list for the message: two names give "expected `a` or `b`", three give "expected
    // one of `a`, `b`, `c`".
    std::string list;
    for (size_t i = 0; i < desc.names.size(); ++i) {
      if (i > 0) list += desc.names.size() == 2 ? " or " : ", ";
      list += "`" + std::string(desc.names[i]) + "`";
    }
    return Err(Error("unknown variant `" + tag->as_string() + "`, expected " +
                     (desc.names.size() > 2 ? "one of " : "") + list));
  }

  static void write(Writer& w, const V& v) {
    std::visit(
        [&](const auto& alt) {
          using A = std::decay_t<decltype(alt)>;
          if constexpr (is_untagged) {
            Codec<A>::write(w, alt);
          } else {
            w.begin_object();
            w.key(desc.tag);
            // A valueless variant doesn't get this far, since std::visit throws for it before
            // calling the lambda.
            w.string(desc.names[v.index()]);
            // Not Codec<A>::write, which would open a second object. It also means that each
            // alternative of a tagged variant must be a described record.
            detail::write_record_members(w, alt);
            w.end_object();
          }
        },
        v);
  }
};

}  // namespace pv::json
