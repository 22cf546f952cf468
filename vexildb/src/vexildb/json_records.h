// JSON forms of the table layer's small records: enumerations as a
// spelling (or a one-key object whose value is null), records as objects
// or as arrays of their field values.
#pragma once

#include <initializer_list>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "pv/json/codec.h"
#include "vexil_linalg/distance/distance_type.h"
#include "vexildb/embeddings.h"
#include "vexildb/index.h"

namespace vexildb::json {

using pv::json::Error;
using pv::json::Reader;

// Peeks first, so a value that doesn't start with 'n' is reported as a type mismatch without being
// consumed. Once the 'n' is eaten, the rest must spell out the word, so "nul" fails in
// parse_ident.
inline pv::Result<void, Error> read_null(Reader& r) {
  auto c = r.skip_whitespace();
  if (c && *c == 'n') {
    r.eat();
    return r.parse_ident("ull");
  }
  return pv::Err(r.peek_invalid_type("unit"));
}

// A data-less enumeration value: "Name" or {"Name": null}. `lookup` maps a
// spelling to the value; `spellings` lists every accepted one for errors.
template <class E, class Lookup>
pv::Result<E, Error> read_unit_enum(Reader& r, std::string_view expecting, Lookup lookup,
                                    std::initializer_list<std::string_view> spellings) {
  auto c = r.skip_whitespace();
  // Running out of input gets its own error here, apart from a value of the wrong kind, which
  // falls through to the last line.
  if (!c) return pv::Err(r.peek_error(pv::json::Code::EofWhileParsingValue));
  if (*c == '"') {
    r.eat();
    std::string s = PV_TRY(r.parse_string_rest());
    if (auto v = lookup(s)) return *v;
    return pv::Err(Error::unknown_variant(s, spellings).at(r.position()));
  }
  if (*c == '{') {
    // enter() is paired with the leave() below. The body sits in a lambda so that its early error
    // returns end only the lambda, and leave() still runs before a failure is passed on.
    PV_TRY(r.enter());
    r.eat();
    bool first = true;
    std::string key;
    auto body = [&]() -> pv::Result<E, Error> {
      // An empty object has no key to name a value, so {} is an error.
      if (!PV_TRY(r.next_key(first, key))) return pv::Err(Error("expected value").at(r.position()));
      auto v = lookup(key);
      // The key is judged before its value is read, so an unknown name with a bad value, such as
      // {"nope": 3}, is reported as an unknown variant.
      if (!v) return pv::Err(Error::unknown_variant(key, spellings).at(r.position()));
      PV_TRY(r.parse_colon());
      PV_TRY(read_null(r));
      return *v;
    }();
    r.leave();
    if (!body) return body;
    // Only one key was read, so the object has to close here; a second entry is not accepted.
    PV_TRY(r.end_object());
    return body;
  }
  return pv::Err(r.peek_invalid_type(expecting));
}

// A record given as an object, or as an array of its field values in
// declaration order.
template <class S>
pv::Result<S, Error> read_record(Reader& r) {
  auto c = r.skip_whitespace();
  // Everything but an array, the end of the input included, goes to the record's own Codec, which
  // then supplies the error.
  if (!c || *c != '[') return pv::json::Codec<S>::read(r);
  constexpr auto desc = json_record(pv::json::Tag<S>{});
  constexpr size_t N = std::tuple_size_v<decltype(desc.fields)>;
  S out{};
  struct Each {
    S& out;
    pv::Result<bool, Error> operator()(Reader& r, size_t i) {
      if (i >= N) return pv::Err(Error::invalid_length(i + 1, "fewer elements in array"));
      // The description is built again because a member of a local class may not bind a reference
      // to the enclosing function's local `desc`, and std::apply takes the tuple by reference.
      // Using N is fine, as only its value is needed.
      constexpr auto d = json_record(pv::json::Tag<S>{});
      // Carries a failure out of the fold below, where a `return` would leave only the innermost
      // lambda.
      pv::Result<void, Error> res;
      size_t k = 0;
      // Turns the run-time index into a field with its own static type. The fold visits the fields
      // in order while k counts them, and only the one where k equals i reads a value. For
      // IndexMetadata and i = 1, metric_type is passed over at k = 0 and index_type is read at k =
      // 1.
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  if (k++ != i) return;
                  using M = std::decay_t<decltype(out.*(f.member))>;
                  auto v = pv::json::Codec<M>::read(r);
                  if (!v) {
                    res = pv::Err(std::move(v).error());
                  } else {
                    out.*(f.member) = std::move(v).value();
                  }
                }(),
                ...);
          },
          d.fields);
      if (!res) return pv::Err(std::move(res).error());
      return true;
    }
    pv::Result<void, Error> finish(size_t n) {
      // Surplus elements are refused above, so only a short array is left to catch. No field is
      // defaulted, not even an optional one: one element for IndexMetadata gives "struct
      // IndexMetadata with 2 elements".
      if (n < N) {
        return pv::Err(Error::invalid_length(n, "struct " + std::string(json_record(pv::json::Tag<S>{}).name) +
                                                    " with " + std::to_string(N) + " elements"));
      }
      return {};
    }
  } each{out};
  PV_TRY(pv::json::detail::read_array(r, pv::json::Codec<S>::expecting, each));
  return out;
}

// An array of records, each read as `read_record` reads one.
template <class S>
pv::Result<std::vector<S>, Error> read_records(Reader& r) {
  std::vector<S> out;
  struct Each {
    std::vector<S>& out;
    pv::Result<bool, Error> operator()(Reader& r, size_t) {
      // The first bad element ends the whole read, and the records gathered so far are dropped.
      out.push_back(PV_TRY(read_record<S>(r)));
      return true;
    }
    // Any length will do, so an empty array yields an empty vector.
    pv::Result<void, Error> finish(size_t) { return {}; }
  } each{out};
  PV_TRY(pv::json::detail::read_array(r, "a sequence", each));
  return out;
}

// The whole text as one record (only blanks may follow).
template <class S>
pv::Result<S, Error> record_from_str(std::string_view text) {
  Reader r(text);
  S v = PV_TRY(read_record<S>(r));
  PV_TRY(r.end());
  return v;
}

}  // namespace vexildb::json

namespace pv::json {

template <>
struct Codec<vexildb::TableIndexType> {
  static constexpr std::string_view expecting = "enum TableIndexType";
  static Result<vexildb::TableIndexType, Error> read(Reader& r);
  // Writing uses the plain string form, never the one-key object.
  static void write(Writer& w, vexildb::TableIndexType t) { w.string(vexildb::table_index_type_name(t)); }
};

template <>
struct Codec<vexil_linalg::distance::DistanceType> {
  static constexpr std::string_view expecting = "enum DistanceType";
  static Result<vexil_linalg::distance::DistanceType, Error> read(Reader& r);
  static void write(Writer& w, vexil_linalg::distance::DistanceType t) {
    w.string(vexil_linalg::distance::display_name(t));
  }
};

template <>
struct Codec<vexildb::EmbeddingDefinition> {
  static constexpr std::string_view expecting = "struct EmbeddingDefinition";
  static Result<vexildb::EmbeddingDefinition, Error> read(Reader& r);
  static void write(Writer& w, const vexildb::EmbeddingDefinition& d);
};

template <>
struct Codec<vexildb::ColumnDefinitionKind> {
  static constexpr std::string_view expecting = "enum ColumnDefinitionKind";
  static Result<vexildb::ColumnDefinitionKind, Error> read(Reader& r);
  static void write(Writer& w, const vexildb::ColumnDefinitionKind& k);
};

}  // namespace pv::json

namespace vexildb {

// read_record calls this unqualified and finds it through the namespace of the Tag's argument, so
// it must stay in the namespace of IndexMetadata. The order of the fields is the order of the
// array form; swapping them changes what existing arrays mean.
constexpr auto json_record(pv::json::Tag<IndexMetadata>) {
  using pv::json::field;
  return pv::json::record<IndexMetadata>("IndexMetadata", field("metric_type", &IndexMetadata::metric_type),
                                         field("index_type", &IndexMetadata::index_type));
}
// The array form needs all five values in this order, with the nested `indices` array third.
constexpr auto json_record(pv::json::Tag<IndexStatisticsImpl>) {
  using pv::json::field;
  return pv::json::record<IndexStatisticsImpl>(
      "IndexStatisticsImpl", field("num_indexed_rows", &IndexStatisticsImpl::num_indexed_rows),
      field("num_unindexed_rows", &IndexStatisticsImpl::num_unindexed_rows),
      field("indices", &IndexStatisticsImpl::indices), field("index_type", &IndexStatisticsImpl::index_type),
      field("num_indices", &IndexStatisticsImpl::num_indices));
}
// With a single field, the array form is a one-element array holding the kind.
constexpr auto json_record(pv::json::Tag<ColumnDefinition>) {
  using pv::json::field;
  return pv::json::record<ColumnDefinition>("ColumnDefinition", field("kind", &ColumnDefinition::kind));
}

}  // namespace vexildb

namespace pv::json {

// The entries of an index's statistics are records like the statistics
// themselves: each is read from an object or from the array of its field
// values.
template <>
struct Codec<std::vector<vexildb::IndexMetadata>> {
  static constexpr std::string_view expecting = "a sequence";
  static Result<std::vector<vexildb::IndexMetadata>, Error> read(Reader& r) {
    // Each element picks its own form, so one array may mix objects and arrays of values.
    return vexildb::json::read_records<vexildb::IndexMetadata>(r);
  }
  static void write(Writer& w, const std::vector<vexildb::IndexMetadata>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<vexildb::IndexMetadata>::write(w, e);
    w.end_array();
  }
};

}  // namespace pv::json
