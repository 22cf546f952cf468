/*
 * Answers sargable queries over one page whose column 0 holds the values and column 1 the row ids;
 * the code reads both by position. There are two search paths. `flat_index_search` builds a
 * boolean mask with the columnar kernels and walks it row by row, so the page may be in any order.
 * `SortedPageQuery` turns a query into 64-bit keys for one type, then binary searches pages with
 * them, and gives nullopt when a query or page does not fit, which leaves the caller to use the
 * other path. Remapping rewrites the row ids of a page and keeps its value order.
 */
#include "vexil_index/scalar/flat.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "pv/base/overload.h"
#include "pv/columnar/compute.h"
#include "pv/columnar/total_order.h"
#include "vexil_index/scalar/co_try.h"

namespace vexil_index::scalar::flat {

namespace col = pv::columnar;
namespace mask = vexil_core::utils::mask;
using vexil_core::from_arrow;

// Both fields are nullable, so the schema does not keep null row ids out;
// `flat_included_fragments` and `SortedPageQuery::search` test for them themselves.
std::shared_ptr<const FlatIndexMetadata> flat_index_metadata_new(const DataType& value_type) {
  auto schema = col::Schema::make(
      {col::Field::make("values", value_type, true), col::Field::make("row_ids", DataType::uint64(), true)});
  return std::make_shared<const FlatIndexMetadata>(std::move(schema));
}

std::string FlatIndexMetadata::debug() const { return "FlatIndexMetadata { schema: " + schema_->to_string() + " }"; }

// Takes the first two columns by position and puts them under this schema, so the chunk's own
// field names do not matter and further columns are dropped.
Result<RecordBatch> FlatIndexMetadata::encode_page(const RecordBatch& chunk) const {
  if (chunk.num_columns() < 2)
    return pv::Err(vexil_core::Error::arrow("Invalid argument error: a page needs a value and a row id column"));
  return from_arrow(RecordBatch::try_new(schema_, {chunk.column(0), chunk.column(1)}));
}

std::shared_ptr<const ScalarIndexInterface> FlatIndexMetadata::open_page(RecordBatch page) const {
  return std::make_shared<const FlatIndex>(std::move(page));
}

Result<RecordBatch> FlatIndexMetadata::remap_page(const RecordBatch& page, const RowAddrMapping& mapping) const {
  return remap_page_batch(page, mapping);
}

// The schema is shared by pointer, so the context counts it once: a second holder measured with
// the same context adds 0.
size_t FlatIndexMetadata::size_of_children(SizeContext& ctx) const {
  if (!ctx.first_visit(schema_.get())) return 0;
  size_t n = sizeof(col::Schema);
  for (const auto& f : schema_->fields()) n += sizeof(col::Field) + f->name().capacity();
  return n;
}

std::string FlatIndex::debug() const {
  return fmt::format("FlatIndex {{ data: RecordBatch {{ rows: {} }}, has_nulls: {} }}", data_.num_rows(), has_nulls_);
}

size_t FlatIndex::total_size() const {
  SizeContext ctx;
  return sizeof(*this) + size_of_children(ctx);
}

size_t FlatIndex::size_of_children(SizeContext&) const {
  size_t n = 0;
  for (const auto& c : data_.columns()) n += c->get_array_memory_size();
  return n;
}

Result<std::shared_ptr<const VectorIndex>> FlatIndex::as_vector_index() const {
  return pv::Err(not_supported("FlatIndex is not vector index"));
}

Result<pv::json::Value> FlatIndex::statistics() const {
  return pv::json::Value(pv::json::Object{{"num_values", pv::json::Value(uint64_t(data_.num_rows()))}});
}

// A row address carries its fragment id in the upper 32 bits: 0x0000000300000007 gives fragment 3.
// The result has one entry per row, duplicates included.
std::vector<uint32_t> collect_fragment_ids(const col::UInt64Array& row_ids) {
  std::vector<uint32_t> out;
  out.reserve(size_t(row_ids.len()));
  for (uint64_t v : row_ids.values()) out.push_back(uint32_t(v >> 32));
  return out;
}

// Null ids are refused because the fragment ids are read from the raw slots, where a null would
// still yield some fragment. An empty page gives an empty bitmap.
Result<Roaring> flat_included_fragments(const RecordBatch& data) {
  const auto* ids = data.num_columns() > 1 ? col::as_primitive<col::UInt64Type>(*data.column(1)) : nullptr;
  if (!ids || ids->null_count() > 0)
    return pv::Err(vexil_core::Error::internal("row_ids must be a UInt64 column without nulls"));
  auto frags = collect_fragment_ids(*ids);
  std::sort(frags.begin(), frags.end());
  frags.erase(std::unique(frags.begin(), frags.end()), frags.end());
  Roaring out;
  if (!frags.empty()) out.addMany(frags.size(), frags.data());
  return out;
}

Task<Result<Roaring>> FlatIndex::included_fragments() const { co_return flat_included_fragments(data_); }

namespace {

using BoolRef = std::shared_ptr<col::BooleanArray>;

Result<BoolRef> cmp(col::CmpOp op, const col::ArrayRef& values, const ScalarValue& v) {
  return from_arrow(col::compare(op, col::Datum(values), col::Datum(v)));
}

// Each bound is a variant, so at most one test per side applies and an unbounded side leaves its
// mask null. Included(3) with Excluded(7) becomes `values >= 3 AND values < 7`; a range open on
// both sides is an error.
Result<BoolRef> range_predicate(const col::ArrayRef& values, const SargableQuery::Range& r) {
  BoolRef lower, upper;
  if (auto* i = std::get_if<Included>(&r.lower)) lower = PV_TRY(cmp(col::CmpOp::GtEq, values, i->value));
  if (auto* e = std::get_if<Excluded>(&r.lower)) lower = PV_TRY(cmp(col::CmpOp::Gt, values, e->value));
  if (auto* i = std::get_if<Included>(&r.upper)) upper = PV_TRY(cmp(col::CmpOp::LtEq, values, i->value));
  if (auto* e = std::get_if<Excluded>(&r.upper)) upper = PV_TRY(cmp(col::CmpOp::Lt, values, e->value));
  if (!lower && !upper) return pv::Err(invalid_input("Scalar range query received with no upper or lower bound"));
  if (!lower) return upper;
  if (!upper) return lower;
  return from_arrow(col::and_kleene(col::Datum(lower), col::Datum(upper)));
}

}  // namespace

// Each query kind is turned into a mask over the values, and the ids of the rows where it is true
// are collected. `has_nulls` comes from the caller and decides whether the null handling for lists
// and ranges runs at all.
Result<RowIdTreeMap> flat_index_search(const RecordBatch& data, bool has_nulls, const ScalarQueryInterface& query) {
  const auto* sq = query_cast<SargableQuery>(query);
  if (!sq) return pv::Err(invalid_input("the flat index answers sargable queries only"));
  const col::ArrayRef& values = data.column(0);
  BoolRef pred;
  const auto& v = sq->variant();
  if (auto* e = std::get_if<SargableQuery::Equals>(&v)) {
    // An equality test against null would be null for each row and select nothing, so a null
    // literal is answered as IS NULL.
    if (e->value.is_null()) {
      pred = col::is_null(*values);
    } else {
      pred = PV_TRY(cmp(col::CmpOp::Eq, values, e->value));
    }
  } else if (std::holds_alternative<SargableQuery::IsNull>(v)) {
    pred = col::is_null(*values);
  } else if (auto* in = std::get_if<SargableQuery::IsIn>(&v)) {
    bool list_has_null = false;
    for (const auto& x : in->values) list_has_null |= x.is_null();
    const col::InListSet* set = in->set();
    // The prepared set is usable only when its type is the column's type; otherwise the list's own
    // values go to the kernel.
    if (set && set->type().equals_datatype(values->type())) {
      pred = PV_TRY(from_arrow(set->contains(*values, false)));
    } else {
      pred = PV_TRY(from_arrow(col::in_list(*values, in->values, false)));
    }
    // A null in the list selects the null rows too. For values [null, 3, 5] and the list (3,
    // null), the OR with is_null gives true for the first row whatever the list test said there,
    // and the result is rows 0 and 1.
    if (list_has_null && has_nulls)
      pred = PV_TRY(from_arrow(col::or_kleene(col::Datum(pred), col::Datum(col::is_null(*values)))));
  } else if (auto* r = std::get_if<SargableQuery::Range>(&v)) {
    pred = PV_TRY(range_predicate(values, *r));
    // Comparisons leave null at null rows; false AND null is false, so those rows become a
    // definite non-match.
    if (has_nulls) pred = PV_TRY(from_arrow(col::and_kleene(col::Datum(col::is_not_null(*values)), col::Datum(pred))));
  } else {
    return pv::Err(invalid_input("full text search is not supported for flat index, build a inverted index for it"));
  }
  const auto* ids = col::as_primitive<col::UInt64Type>(*data.column(1));
  if (!ids) return pv::Err(vexil_core::Error::internal("row_ids must be a UInt64 column"));
  RowIdTreeMap out;
  const int64_t n = data.num_rows();
  for (int64_t i = 0; i < n; ++i) {
    // A null in the mask counts as not selected, and a row without a valid id is left out.
    if (pred->is_valid(i) && pred->value(i) && ids->is_valid(i)) mask::row_id_tree_map_insert(out, ids->value(i));
  }
  return out;
}

namespace {

// The type a value is compared by. When it equals N the page's buffer can be searched in place,
// which `sorted_search` tests.
template <class N>
using KeyOf = decltype(col::total_order_key(N{}));

// Calls f(N{}) with the native type of values a sorted page can hold.
template <class F>
bool with_native(col::TypeId id, F&& f) {
  // The argument given to `f` only carries the type; its value is not used. Dates and timestamps
  // go by the integer they are stored as.
  switch (id) {
    case col::TypeId::Int8:
      f(int8_t{});
      return true;
    case col::TypeId::Int16:
      f(int16_t{});
      return true;
    case col::TypeId::Int32:
    case col::TypeId::Date32:
      f(int32_t{});
      return true;
    case col::TypeId::Int64:
    case col::TypeId::Date64:
    case col::TypeId::Timestamp:
      f(int64_t{});
      return true;
    case col::TypeId::UInt8:
      f(uint8_t{});
      return true;
    case col::TypeId::UInt16:
      f(uint16_t{});
      return true;
    case col::TypeId::UInt32:
      f(uint32_t{});
      return true;
    case col::TypeId::UInt64:
      f(uint64_t{});
      return true;
    case col::TypeId::Float32:
      f(float{});
      return true;
    case col::TypeId::Float64:
      f(double{});
      return true;
    default:
      // `f` has not run here, so callers are left with whatever default they set before the call.
      return false;
  }
}

// The key of a bound or item of the page's type, as stored bits; none for
// another type.
template <class N>
std::optional<uint64_t> stored_key(const ScalarValue& v, const DataType& type) {
  // The type test must come before the buffer is read as N: an Int64 literal against an Int32 page
  // gives no key instead of misread bytes.
  if (v.is_null() || !v.type().equals_datatype(type)) return std::nullopt;
  // Widening a signed key extends its sign: int32 -1 is stored as 0xFFFFFFFFFFFFFFFF. Stored keys
  // must therefore be cast back to K before they are compared for order.
  return uint64_t(col::total_order_key(v.as_array()->data().template values<N>(0)[0]));
}

// Needs a page with its nulls first and its values ascending after them. Both are checked here,
// and nullopt is returned if either fails. The caller has already matched the type to N and ruled
// out null ids, which are read without a validity test.
template <class N>
std::optional<Result<RowIdTreeMap>> sorted_search(const col::Array& values, const col::UInt64Array& ids,
                                                  const SortedPageQuery& q) {
  using K = KeyOf<N>;
  const size_t n = size_t(values.len());
  const size_t nulls = size_t(values.null_count());
  // If the first `null_count` slots are all null, no null can be further down. [null, 3, 5]
  // passes; [3, null] has one null but a valid slot 0, so it is declined.
  for (size_t i = 0; i < nulls; ++i)
    if (values.is_valid(int64_t(i))) return std::nullopt;
  const N* data = values.data().template values<N>(0);
  // Integers are their own keys; floats order by their total-order keys.
  std::vector<K> converted;
  std::span<const K> keys;
  if constexpr (std::is_same_v<K, N>) {
    keys = std::span<const K>(data + nulls, n - nulls);
  } else {
    // `keys` will point into `converted`, so the vector must live, unchanged, until the search is
    // done.
    converted.resize(n - nulls);
    for (size_t i = nulls; i < n; ++i) converted[i - nulls] = col::total_order_key(data[i]);
    keys = converted;
  }
  // Binary search on unsorted keys would silently miss rows, so the order is verified on each
  // call, at the cost of one pass over the keys.
  if (!std::is_sorted(keys.begin(), keys.end())) return std::nullopt;
  // `keys` starts after the nulls, so a position in it must be shifted by their number to give a
  // page row.
  auto at = [&](auto it) { return nulls + size_t(it - keys.begin()); };
  // Rows [from, to) of the page.
  std::vector<std::pair<size_t, size_t>> runs;
  if (q.with_nulls && nulls > 0) runs.emplace_back(0, nulls);
  if (q.kind == SortedPageQuery::Kind::Range) {
    auto lo = keys.begin();
    auto hi = keys.end();
    // For the page [null, 2, 4, 4, 7] and the range 4 <= v < 7, the keys are [2, 4, 4, 7], `lo`
    // lands on index 1 and `hi` on index 3, which gives page rows [2, 4).
    if (q.lower) {
      const K k = K(*q.lower);
      lo = q.lower_included ? std::lower_bound(keys.begin(), keys.end(), k) : std::upper_bound(keys.begin(), keys.end(), k);
    }
    if (q.upper) {
      const K k = K(*q.upper);
      hi = q.upper_included ? std::upper_bound(keys.begin(), keys.end(), k) : std::lower_bound(keys.begin(), keys.end(), k);
    }
    // A reversed range, such as 7 <= v <= 4, can put `lo` past `hi`; it selects nothing.
    if (lo < hi) runs.emplace_back(at(lo), at(hi));
  } else if (!keys.empty()) {
    // The items within the page's span (they ascend, as the page does).
    auto below = [](uint64_t stored, K k) { return K(stored) < k; };
    auto above = [](K k, uint64_t stored) { return k < K(stored); };
    // Items outside the page's first and last key are cut off before the loop. This relies on
    // `q.keys` ascending by K and holding no duplicates, as `make_in` leaves them; a repeated item
    // would add its run twice.
    auto first = std::lower_bound(q.keys.begin(), q.keys.end(), keys.front(), below);
    auto last = std::upper_bound(first, q.keys.end(), keys.back(), above);
    for (auto it = first; it != last; ++it) {
      auto [lo, hi] = std::equal_range(keys.begin(), keys.end(), K(*it));
      if (lo != hi) runs.emplace_back(at(lo), at(hi));
    }
  }
  RowIdTreeMap out;
  const uint64_t* id_values = ids.values().data();
  // A single run is inserted straight from the page's id buffer; several are first gathered into
  // one vector. With no run the vector is empty, and so is the result.
  if (runs.size() == 1) {
    mask::row_id_tree_map_insert_many(out, std::span<const uint64_t>(id_values + runs[0].first,
                                                                     runs[0].second - runs[0].first));
  } else {
    std::vector<uint64_t> found;
    for (auto [from, to] : runs) found.insert(found.end(), id_values + from, id_values + to);
    mask::row_id_tree_map_insert_many(out, found);
  }
  return Result<RowIdTreeMap>(std::move(out));
}

}  // namespace

// Returns null when the query is not sargable or `make_in` declines it.
std::shared_ptr<const SortedPageQuery> SortedPageQuery::make(const ScalarQueryInterface& query, const DataType& type) {
  const auto* sq = query_cast<SargableQuery>(query);
  if (!sq) return nullptr;
  auto out = std::make_shared<SortedPageQuery>();
  if (!make_in(*sq, type, *out)) return nullptr;
  return out;
}

// Adds keys, bounds and flags to `made` without clearing what is there, so `made` must be freshly
// constructed. When this returns false, `made` may be half filled and must not be searched with.
bool SortedPageQuery::make_in(const SargableQuery& query, const DataType& type, SortedPageQuery& made) {
  const auto* sq = &query;
  SortedPageQuery* out = &made;
  out->type = type;
  bool ok = true;
  const bool native = with_native(type.id(), [&](auto zero) {
    using N = decltype(zero);
    using K = KeyOf<N>;
    auto key = [&](const ScalarValue& v) {
      auto k = stored_key<N>(v, type);
      // One value without a key makes the whole query unusable, and `ok` then stays false; the 0
      // returned in its place is never searched for.
      ok = ok && k.has_value();
      return k.value_or(0);
    };
    const auto& v = sq->variant();
    if (const auto* e = std::get_if<SargableQuery::Equals>(&v)) {
      out->kind = Kind::Lookup;
      if (e->value.is_null()) {
        out->with_nulls = true;
      } else {
        out->keys.push_back(key(e->value));
      }
    } else if (const auto* in = std::get_if<SargableQuery::IsIn>(&v)) {
      out->kind = Kind::Lookup;
      for (const auto& item : in->values) {
        if (item.is_null()) {
          out->with_nulls = true;
        } else {
          out->keys.push_back(key(item));
        }
      }
      // The order must be that of K: as plain unsigned numbers, the stored form of -1 would sort
      // after 5. Equal keys have equal stored bits, so `unique` can compare those directly.
      auto less = [](uint64_t a, uint64_t b) { return K(a) < K(b); };
      std::sort(out->keys.begin(), out->keys.end(), less);
      out->keys.erase(std::unique(out->keys.begin(), out->keys.end()), out->keys.end());
    } else if (const auto* r = std::get_if<SargableQuery::Range>(&v)) {
      out->kind = Kind::Range;
      // A range without bounds is refused by the row-by-row search.
      if (std::holds_alternative<Unbounded>(r->lower) && std::holds_alternative<Unbounded>(r->upper)) ok = false;
      // A null literal as a bound has no key, so it clears `ok` and the range is declined.
      if (const ScalarValue* b = bound_value(r->lower)) {
        out->lower = key(*b);
        out->lower_included = std::holds_alternative<Included>(r->lower);
      }
      if (const ScalarValue* b = bound_value(r->upper)) {
        out->upper = key(*b);
        out->upper_included = std::holds_alternative<Included>(r->upper);
      }
    } else {
      // IS NULL ends up here as well, although equality with null is taken above; the caller
      // answers it by the row-by-row search.
      ok = false;
    }
  });
  // For a type without a native form the lambda never ran and `ok` is still true, so both flags
  // are needed.
  return native && ok;
}

// Nullopt means the page cannot be searched this way, not that nothing matched; a search without
// matches returns an empty map. The type must equal the prepared one, since the keys were made for
// it.
std::optional<Result<RowIdTreeMap>> SortedPageQuery::search(const RecordBatch& page) const {
  if (page.num_columns() < 2 || !page.column(0)->type().equals_datatype(type)) return std::nullopt;
  const auto* ids = col::as_primitive<col::UInt64Type>(*page.column(1));
  if (!ids || ids->null_count() > 0) return std::nullopt;
  std::optional<Result<RowIdTreeMap>> out;
  with_native(type.id(), [&](auto zero) { out = sorted_search<decltype(zero)>(*page.column(0), *ids, *this); });
  return out;
}

// The stored key of a single value; none for a null, for a value of another type or for a type
// without a native form.
std::optional<uint64_t> SortedPageQuery::key_of(const ScalarValue& v) const {
  std::optional<uint64_t> out;
  with_native(type.id(), [&](auto zero) { out = stored_key<decltype(zero)>(v, type); });
  return out;
}

namespace {

constexpr uint64_t kSignBit = uint64_t(1) << 63;

// Keys of signed numbers order as unsigned ones once their sign bit is
// flipped.
template <class K>
uint64_t ordered_bits(uint64_t key) {
  if constexpr (std::is_signed_v<K>) {
    // Widening to 64 bits first makes this work for each signed width: -1 becomes
    // 0x7FFFFFFFFFFFFFFF, 0 becomes 0x8000000000000000 and 5 becomes 0x8000000000000005, so plain
    // unsigned order is the signed order.
    return uint64_t(int64_t(K(key))) ^ kSignBit;
  } else {
    return uint64_t(K(key));
  }
}

// The keys of a column of `type`, in row order, `ordered` or as stored;
// none when a value is null or the column has another type.
std::optional<std::vector<uint64_t>> column_keys(const DataType& type, const col::Array& values, bool ordered) {
  // Nulls are refused because the loop below reads the raw slots and would give a null row an
  // ordinary key.
  if (!values.type().equals_datatype(type) || values.null_count() > 0) return std::nullopt;
  std::optional<std::vector<uint64_t>> out;
  with_native(type.id(), [&](auto zero) {
    using N = decltype(zero);
    using K = KeyOf<N>;
    const N* data = values.data().template values<N>(0);
    std::vector<uint64_t> keys(size_t(values.len()));
    for (size_t i = 0; i < keys.size(); ++i) {
      const uint64_t key = uint64_t(col::total_order_key(data[i]));
      keys[i] = ordered ? ordered_bits<K>(key) : key;
    }
    out = std::move(keys);
  });
  return out;
}

}  // namespace

// Stored keys compare through `less`, not with a plain `<`.
std::optional<std::vector<uint64_t>> SortedPageQuery::keys_of(const col::Array& values) const {
  return column_keys(type, values, false);
}

// These keys can be compared with a plain unsigned `<`; `from_ordered` turns one back into its
// stored form.
std::optional<std::vector<uint64_t>> SortedPageQuery::ordered_keys_of(const col::Array& values) const {
  return column_keys(type, values, true);
}

uint64_t SortedPageQuery::ordered(uint64_t key) const {
  uint64_t out = key;
  with_native(type.id(), [&](auto zero) { out = ordered_bits<KeyOf<decltype(zero)>>(key); });
  return out;
}

// The inverse of `ordered`: flipping the sign bit a second time restores it, so 0x7FFFFFFFFFFFFFFF
// becomes the stored form of -1 again. Unsigned keys are the same in both forms.
uint64_t SortedPageQuery::from_ordered(uint64_t bits) const {
  uint64_t out = bits;
  with_native(type.id(), [&](auto zero) {
    if constexpr (std::is_signed_v<KeyOf<decltype(zero)>>) out = uint64_t(int64_t(bits ^ kSignBit));
  });
  return out;
}

// Compares two stored keys in the type's own order, so -1 comes before 5 although its stored bits
// are larger.
bool SortedPageQuery::less(uint64_t a, uint64_t b) const {
  bool out = a < b;
  with_native(type.id(), [&](auto zero) {
    using K = KeyOf<decltype(zero)>;
    out = K(a) < K(b);
  });
  return out;
}

// The position of a stored key on a number line. For a float column this is the number of its
// total-order key, not the float value. A type without a native form gives 0.
long double SortedPageQuery::rank(uint64_t key) const {
  long double out = 0;
  with_native(type.id(), [&](auto zero) {
    using K = KeyOf<decltype(zero)>;
    out = static_cast<long double>(K(key));
  });
  return out;
}

// Prepares the query anew for each page; to search many pages of one type, make a
// `SortedPageQuery` once and reuse it. Nullopt calls for the row-by-row search.
std::optional<Result<RowIdTreeMap>> sorted_page_search(const RecordBatch& page, const ScalarQueryInterface& query) {
  if (page.num_columns() < 1) return std::nullopt;
  auto prepared = SortedPageQuery::make(query, page.column(0)->type());
  if (!prepared) return std::nullopt;
  return prepared->search(page);
}

Task<Result<RowIdTreeMap>> FlatIndex::search(ScalarQueryRef query) const {
  co_return flat_index_search(data_, has_nulls_, *query);
}

// An id missing from the mapping stays, one mapped to an empty optional loses its row, and one
// mapped to a value is replaced. Ids [10, 11, 12] with 11 mapped to nothing and 12 to 40 keep rows
// [0, 2] with ids [10, 40]. Rows keep their relative order, so a sorted page stays sorted.
Result<RecordBatch> remap_page_batch(const RecordBatch& page, const RowAddrMapping& mapping) {
  const auto* ids = page.num_columns() > 1 ? col::as_primitive<col::UInt64Type>(*page.column(1)) : nullptr;
  if (!ids) return pv::Err(vexil_core::Error::internal("row_ids must be a UInt64 column"));
  std::vector<uint32_t> keep;
  std::vector<uint64_t> new_ids;
  keep.reserve(size_t(page.num_rows()));
  new_ids.reserve(size_t(page.num_rows()));
  // The row ids are read by their stored values: a null id is looked up by
  // the value in its slot and comes out as an id.
  for (int64_t i = 0; i < page.num_rows(); ++i) {
    const uint64_t r = ids->value(i);
    auto it = mapping.find(r);
    if (it == mapping.end()) {
      // `keep` and `new_ids` must grow together, since entry k of each describes the same output
      // row. Positions are 32-bit, so the page's row numbers must fit in that.
      keep.push_back(uint32_t(i));
      new_ids.push_back(r);
    } else if (it->second) {
      keep.push_back(uint32_t(i));
      new_ids.push_back(*it->second);
    }
  }
  auto values = PV_TRY(from_arrow(col::take_u32(*page.column(0), keep)));
  col::ArrayRef id_array = col::UInt64Array::from_values(std::move(new_ids));
  return from_arrow(RecordBatch::try_new(page.schema(), {std::move(values), std::move(id_array)}));
}

// `mapping` is held by reference, so it must outlive the task. The batch is remapped before the
// file is created, so a failed remap leaves no file behind.
Task<Status> FlatIndex::remap(const RowAddrMapping& mapping, std::shared_ptr<const IndexFileStore> dest) const {
  auto batch = remap_page_batch(data_, mapping);
  if (!batch) co_return pv::Err(std::move(batch).error());
  VX_CO_AWAIT_TRY(auto writer, dest->create_file(std::string(kFlatDataFile), batch.value().schema()));
  VX_CO_AWAIT_OK(writer->append_batch(std::move(batch).value()));
  VX_CO_AWAIT_OK(writer->close());
  co_return Status{};
}

Task<Status> FlatIndex::update(SendableRecordBatchStream, std::shared_ptr<const IndexFileStore>) const {
  co_return pv::Err(not_supported("not yet implemented"));
}

}  // namespace vexil_index::scalar::flat
