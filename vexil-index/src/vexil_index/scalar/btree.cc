#include "vexil_index/scalar/btree.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <typeinfo>

#include <fmt/format.h>

#include "pv/columnar/compute.h"
#include "pv/query/expr.h"
#include "pv/query/merge.h"
#include "pv/query/physical_expr.h"
#include "pv/runtime/buffered.h"
#include "vexil_core/utils/runtime.h"
#include "vexil_encoding/in_place_io.h"
#include "vexil_index/scalar/co_try.h"
#include "vexil_index/scalar/data_file_store.h"
#include "vexil_io/utils.h"

namespace vexil_index::scalar::btree {

namespace col = pv::columnar;
namespace mask = vexil_core::utils::mask;
using col::TypeId;
using vexil_core::Error;
using vexil_core::from_arrow;

// ---------------------------------------------------------------------------
// Key order

namespace {

// Stored index bytes that cannot be right, found where the file is not
// known; `in_file` names it.
Error damaged(std::string message, vexil_core::Location loc = vexil_core::Location::current()) {
  return vexil_core::error::corrupt_file_from_str("", message, loc);
}

// The index file `name` of `store` as errors name it: from the table's
// index directory on when the store keeps the table's index files.
std::string index_file_name(const IndexFileStore& store, std::string_view name) {
  if (const auto* files = dynamic_cast<const vexil_format::VexilIndexStore*>(&store))
    return vexil_io::utils::table_relative_path(files->index_dir().child(name), "_indices");
  return std::string(name);
}

// `e` naming the index file `name` when it is a damage found without
// knowing the file; every other error as it is.
Error in_file(Error e, const IndexFileStore& store, std::string_view name) {
  if (e.kind() != vexil_core::ErrorKind::CorruptFile || !e.text().empty() || !e.boxed()) return e;
  return Error::corrupt_file(index_file_name(store, name), *e.boxed(),
                             e.location().value_or(vexil_core::Location::current()));
}

// The pages of a page file. Page n is what a chunk read of n gives: in a
// first-format file its n-th stored batch, which an earlier remap may have
// left shorter than `batch_size`; else the n-th run of `batch_size` rows.
uint64_t pages_in_file(const IndexFileReader& reader, uint64_t batch_size) {
  if (auto batches = reader.stored_batches()) return *batches;
  return (reader.row_count() + batch_size - 1) / batch_size;
}

// The page lookup names a page the page file does not hold: the two files
// do not belong together. The error is about the page file, which was read.
Error page_past_the_end(const IndexFileReader& reader, uint64_t page, uint64_t batch_size,
                        vexil_core::Location loc = vexil_core::Location::current()) {
  const uint64_t pages = pages_in_file(reader, batch_size);
  const std::string rows = reader.stored_batches() ? std::string() : fmt::format(" of {} rows", batch_size);
  return damaged(fmt::format("btree page {} lies past the end of the page file, which holds {} page{}{}; "
                             "the page lookup and the page file do not belong together",
                             page, pages, pages == 1 ? "" : "s", rows),
                 loc);
}

Error key_error(std::string message) { return vexil_core::error::invalid_input_from_string(std::move(message)); }

std::string time_unit_suffix(col::TimeUnit u) { return std::string(col::time_unit_name(u)); }

// The kind name used in comparison failures, and whether two types compare.
std::string kind_name(const DataType& t) {
  switch (t.id()) {
    case TypeId::Boolean:
      return "boolean";
    case TypeId::Float16:
      return "f16";
    case TypeId::Float32:
      return "f32";
    case TypeId::Float64:
      return "f64";
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Utf8View:
      return "Utf8";
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::BinaryView:
      return "Binary";
    case TypeId::FixedSizeBinary:
      return "FixedSizeBinary";
    case TypeId::Time32:
      return "Time32" + time_unit_suffix(t.time_unit());
    case TypeId::Time64:
      return "Time64" + time_unit_suffix(t.time_unit());
    case TypeId::Timestamp:
      return "Timestamp" + time_unit_suffix(t.time_unit());
    case TypeId::Duration:
      return "Duration" + time_unit_suffix(t.time_unit());
    case TypeId::Interval:
      return "Interval" + std::string(col::interval_unit_name(t.interval_unit()));
    default:
      return t.to_string();
  }
}

bool same_kind(const DataType& a, const DataType& b) {
  if (a.is_string() || a.id() == TypeId::Utf8View) return b.is_string() || b.id() == TypeId::Utf8View;
  if (a.is_binary() || a.id() == TypeId::BinaryView) return b.is_binary() || b.id() == TypeId::BinaryView;
  if (a.id() != b.id()) return false;
  switch (a.id()) {
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration:
      return a.time_unit() == b.time_unit();
    case TypeId::Interval:
      return a.interval_unit() == b.interval_unit();
    default:
      return true;
  }
}

std::strong_ordering bytes_order(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

bool is_nested_kind(TypeId id) {
  switch (id) {
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList:
    case TypeId::Struct:
    case TypeId::Map:
    case TypeId::Union:
    case TypeId::Dictionary:
    case TypeId::ListView:
    case TypeId::LargeListView:
    case TypeId::RunEndEncoded:
      return true;
    default:
      return false;
  }
}

std::string_view nested_name(TypeId id) {
  switch (id) {
    case TypeId::List:
      return "List";
    case TypeId::FixedSizeList:
      return "FixedSizeList";
    case TypeId::Struct:
      return "Struct";
    case TypeId::Map:
      return "Map";
    case TypeId::Dictionary:
      return "Dictionary";
    default:
      return "";
  }
}

Result<std::strong_ordering> compare_nested(const ScalarValue& a, const ScalarValue& b) {
  const TypeId ia = a.type().id();
  const TypeId ib = b.type().id();
  // A union key compares with nothing; a key of another nested kind names
  // its own kind, a union on the other side included.
  if (ia == TypeId::Union) return pv::Err(key_error("not yet implemented: Support for union scalars"));
  if (ia == TypeId::LargeList) return pv::Err(key_error("not yet implemented"));
  if (ib == TypeId::Null) {
    // A dictionary key meets the untyped null as its value would: by the
    // rule of the value's kind.
    const TypeId kind = ia == TypeId::Dictionary ? a.type().dictionary_value().id() : ia;
    if (kind == TypeId::Union) return pv::Err(key_error("not yet implemented: Support for union scalars"));
    if (kind == TypeId::LargeList || kind == TypeId::Struct) return pv::Err(key_error("not yet implemented"));
    return a.is_null() ? std::strong_ordering::equal : std::strong_ordering::greater;
  }
  if (ia != ib) {
    if (nested_name(ia).empty()) return pv::Err(key_error("not yet implemented"));
    return pv::Err(key_error(fmt::format("Attempt to compare {} with non-{}", nested_name(ia), nested_name(ia))));
  }
  if (ia == TypeId::FixedSizeList && !(a == b))
    return pv::Err(key_error("Attempt to compare fixed size list elements with different widths/fields"));
  return pv::Err(key_error("not yet implemented"));
}

}  // namespace

Result<std::strong_ordering> OrderableScalarValue::compare_keys(const OrderableScalarValue& x,
                                                                const OrderableScalarValue& y) {
  const ScalarValue& a = x.value;
  const ScalarValue& b = y.value;
  const DataType& ta = a.type();
  const DataType& tb = b.type();
  // Keys of one plain numeric type, the common case of a lookup.
  if ((ta.is_integer() || ta.id() == TypeId::Float32 || ta.id() == TypeId::Float64) && ta == tb) {
    if (auto c = a.partial_cmp(b)) return *c;
  }
  if (ta.id() == TypeId::Null) {
    if (tb.id() == TypeId::Null) return std::strong_ordering::equal;
    return pv::Err(key_error("not yet implemented"));
  }
  if (is_nested_kind(ta.id())) return compare_nested(a, b);
  if (ta.is_decimal()) {
    if (tb.id() == TypeId::Null) return a.is_null() ? std::strong_ordering::equal : std::strong_ordering::greater;
    if (tb.id() != ta.id()) return pv::Err(key_error("Attempt to compare decimal with non-decimal"));
    if (ta.precision() != tb.precision() || ta.scale() != tb.scale())
      return pv::Err(key_error("Attempt to compare decimals with unequal precision / scale"));
  } else if (tb.id() == TypeId::Null) {
    return a.is_null() ? std::strong_ordering::equal : std::strong_ordering::greater;
  } else if (!same_kind(ta, tb)) {
    const std::string k = kind_name(ta);
    return pv::Err(key_error(fmt::format("Attempt to compare {} with non-{}", k, k)));
  }
  if (a.is_null() || b.is_null()) {
    if (a.is_null() && b.is_null()) return std::strong_ordering::equal;
    return a.is_null() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // Timestamps of one unit are counts of it: their zones are not compared.
  if (ta.id() == TypeId::Timestamp && !(ta == tb))
    return a.as_array()->data().values<int64_t>(0)[0] <=> b.as_array()->data().values<int64_t>(0)[0];
  if (ta.id() == TypeId::FixedSizeBinary || ta.is_byte_array() || ta.id() == TypeId::Utf8View ||
      ta.id() == TypeId::BinaryView) {
    auto sa = a.as_str();
    auto sb = b.as_str();
    if (sa && sb) return bytes_order(*sa, *sb);
    if (ta.id() == TypeId::FixedSizeBinary) {
      const auto* fa = dynamic_cast<const col::FixedSizeBinaryArray*>(a.as_array().get());
      const auto* fb = dynamic_cast<const col::FixedSizeBinaryArray*>(b.as_array().get());
      if (fa && fb) {
        auto s1 = fa->value(0);
        auto s2 = fb->value(0);
        return bytes_order(std::string_view(reinterpret_cast<const char*>(s1.data()), s1.size()),
                           std::string_view(reinterpret_cast<const char*>(s2.data()), s2.size()));
      }
    }
  }
  auto c = a.partial_cmp(b);
  if (!c) return a <=> b;
  return *c;
}

bool KeyLess::operator()(const OrderableScalarValue& a, const OrderableScalarValue& b) const {
  auto c = OrderableScalarValue::compare_keys(a, b);
  if (c) return c.value() == std::strong_ordering::less;
  return (a.value <=> b.value) == std::strong_ordering::less;
}

// ---------------------------------------------------------------------------
// Lookup

namespace {

// The lookup's map orders its keys by `KeyLess`, which cannot fail. A value
// that does not compare with the keys (a key of a kind without an order, a
// query value of another kind than the column's) is refused with the
// comparison's error before it reaches the map: a walk with it would pick
// its pages by an order the keys do not have.
Status compares_with_keys(const BTreeLookup& lookup, const ScalarValue& value) {
  if (lookup.tree.empty()) return {};
  auto order = OrderableScalarValue::compare_keys(OrderableScalarValue{value}, lookup.tree.begin()->first);
  if (!order) return pv::Err(std::move(order).error());
  return {};
}

// The query's values that the walk compares with the keys: the bounds of a
// range and the non-null values looked up (nulls are found by the null
// pages).
Status query_compares_with_keys(const BTreeLookup& lookup, const SargableQuery& q) {
  const auto& v = q.variant();
  if (const auto* r = std::get_if<SargableQuery::Range>(&v)) {
    for (const Bound* end : {&r->lower, &r->upper})
      if (const ScalarValue* b = bound_value(*end)) PV_TRY(compares_with_keys(lookup, *b));
  } else if (const auto* e = std::get_if<SargableQuery::Equals>(&v)) {
    if (!e->value.is_null()) PV_TRY(compares_with_keys(lookup, e->value));
  } else if (const auto* in = std::get_if<SargableQuery::IsIn>(&v)) {
    for (const auto& item : in->values)
      if (!item.is_null()) PV_TRY(compares_with_keys(lookup, item));
  }
  return {};
}

}  // namespace

const OrderableScalarValue* BTreeLookup::key_before(const OrderableScalarValue& v) const {
  auto it = tree.lower_bound(v);
  if (it == tree.begin()) return nullptr;
  --it;
  return &it->first;
}

std::vector<uint32_t> BTreeLookup::candidate_pages_for_range(const Bound& lower, const Bound& upper) const {
  std::vector<uint32_t> out;
  visit_candidates(lower, upper, [&](const OrderableScalarValue&, const PageRecord& rec) {
    out.push_back(rec.page_number);
  });
  return out;
}

uint64_t value_rows_in_page(const ScalarValue& value, const OrderableScalarValue& min, const OrderableScalarValue& max,
                            uint64_t page_rows) {
  if (min.value == value && max.value == value) return page_rows;
  // Integers: at most max - min + 1 distinct values share the page.
  if (value.type().is_integer()) {
    auto lo = min.value.as_i64();
    auto hi = max.value.as_i64();
    if (lo && hi && *hi >= *lo) {
      const __int128 span = __int128(*hi) - __int128(*lo) + 1;
      const uint64_t width = span > __int128(page_rows) ? page_rows : uint64_t(span);
      return std::max<uint64_t>(1, page_rows / std::max<uint64_t>(width, 1));
    }
  }
  return page_rows / 2;
}

uint64_t keyed_rows_in_page(const KeyedPages& pages, size_t at, uint64_t key, uint64_t page_rows) {
  const uint64_t min = pages.min[at], max = pages.max[at];
  if (min == key && max == key) return page_rows;
  if (pages.order.type.is_integer()) {
    const long double span = pages.order.rank(max) - pages.order.rank(min) + 1;
    const uint64_t width = span > (long double)page_rows ? page_rows : uint64_t(span);
    return std::max<uint64_t>(1, page_rows / std::max<uint64_t>(width, 1));
  }
  return page_rows / 2;
}

std::vector<uint32_t> BTreeLookup::candidate_pages_for_value(const ScalarValue& v) const {
  if (v.is_null()) return null_pages;
  return candidate_pages_for_range(Included{v}, Excluded{v});
}

std::vector<std::vector<uint32_t>> BTreeLookup::in_list_page_lists(const std::vector<ScalarValue>& values) const {
  std::vector<std::vector<uint32_t>> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(candidate_pages_for_value(v));
  return out;
}

Result<std::vector<uint32_t>> BTreeLookup::candidate_pages(const SargableQuery& q) const {
  PV_TRY(query_compares_with_keys(*this, q));
  const auto& v = q.variant();
  if (auto* r = std::get_if<SargableQuery::Range>(&v)) return candidate_pages_for_range(r->lower, r->upper);
  if (auto* e = std::get_if<SargableQuery::Equals>(&v)) return candidate_pages_for_value(e->value);
  if (auto* in = std::get_if<SargableQuery::IsIn>(&v)) {
    auto lists = in_list_page_lists(in->values);
    size_t total = 0;
    for (const auto& l : lists) total += l.size();
    std::vector<uint32_t> all;
    all.reserve(total);
    for (const auto& l : lists) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
  }
  if (std::holds_alternative<SargableQuery::IsNull>(v)) return null_pages;
  return pv::Err(invalid_input("full text search is not supported for BTree index, build a inverted index for it"));
}

uint64_t parse_batch_size(const col::Metadata& metadata) {
  auto it = metadata.find(std::string(kBatchSizeKey));
  if (it == metadata.end()) return kDefaultBatchSize;
  std::string_view s = it->second;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return kDefaultBatchSize;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultBatchSize;
    const uint64_t d = uint64_t(c - '0');
    if (v > (UINT64_MAX - d) / 10) return kDefaultBatchSize;
    v = v * 10 + d;
  }
  return v;
}

std::pair<size_t, size_t> KeyedPages::holding(uint64_t key, size_t from) const {
  from = std::min(from, page.size());
  const uint64_t k = order.ordered(key);
  const size_t first =
      size_t(std::lower_bound(ordered_max.begin() + ptrdiff_t(from), ordered_max.end(), k) - ordered_max.begin());
  const size_t last =
      size_t(std::upper_bound(ordered_min.begin() + ptrdiff_t(first), ordered_min.end(), k) - ordered_min.begin());
  return {first, std::max(first, last)};
}

namespace {

// The keyed view of the lookup rows that bound numbers (rows of null-only
// pages left out); none for other types or pages out of value order.
std::optional<KeyedPages> keyed_pages(const RecordBatch& batch) {
  const auto& mins = *batch.column(0);
  const auto& maxs = *batch.column(1);
  const auto* pages = col::as_primitive<col::UInt32Type>(*batch.column(3));
  KeyedPages out;
  out.order.type = mins.type();
  std::vector<uint32_t> rows;
  rows.reserve(size_t(batch.num_rows()));
  for (int64_t i = 0; i < batch.num_rows(); ++i)
    if (maxs.is_valid(i)) {
      if (!mins.is_valid(i)) return std::nullopt;
      rows.push_back(uint32_t(i));
    }
  if (rows.empty()) return std::nullopt;
  auto bounded_mins = col::take_u32(mins, rows);
  auto bounded_maxs = col::take_u32(maxs, rows);
  if (!bounded_mins.has_value() || !bounded_maxs.has_value()) return std::nullopt;
  auto lo = out.order.keys_of(*bounded_mins.value());
  auto hi = out.order.keys_of(*bounded_maxs.value());
  if (!lo || !hi) return std::nullopt;
  for (size_t k = 0; k < rows.size(); ++k) {
    if (out.order.less((*hi)[k], (*lo)[k])) return std::nullopt;
    if (k > 0 && (out.order.less((*lo)[k], (*hi)[k - 1]) || pages->value(rows[k]) <= pages->value(rows[k - 1])))
      return std::nullopt;
  }
  out.min = std::move(*lo);
  out.max = std::move(*hi);
  out.ordered_min.reserve(out.min.size());
  out.ordered_max.reserve(out.max.size());
  for (uint64_t v : out.min) out.ordered_min.push_back(out.order.ordered(v));
  for (uint64_t v : out.max) out.ordered_max.push_back(out.order.ordered(v));
  out.page.reserve(rows.size());
  for (uint32_t r : rows) out.page.push_back(pages->value(int64_t(r)));
  return out;
}

}  // namespace

Result<BTreeLookup> btree_lookup_from_batch(const RecordBatch& batch) {
  if (batch.num_rows() == 0) return pv::Err(Error::internal("attempt to load btree index from empty stats batch"));
  if (batch.num_columns() < 4) return pv::Err(damaged("btree page lookup must have four columns"));
  const auto* nulls = col::as_primitive<col::UInt32Type>(*batch.column(2));
  const auto* pages = col::as_primitive<col::UInt32Type>(*batch.column(3));
  if (!nulls || !pages || nulls->null_count() > 0 || pages->null_count() > 0)
    return pv::Err(damaged("btree page lookup columns null_count and page_idx must be non-null UInt32"));
  if (!batch.column(0)->type().equals_datatype(batch.column(1)->type()))
    return pv::Err(damaged("btree page lookup min and max columns differ in type"));
  BTreeLookup lookup;
  ScalarValue last_max;
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    ScalarValue mn = ScalarValue::from_array(*batch.column(0), i);
    ScalarValue mx = ScalarValue::from_array(*batch.column(1), i);
    const uint32_t page = pages->value(i);
    if (!mx.is_null()) {
      if (mn.is_null()) return pv::Err(damaged("btree page lookup has a page with a maximum but no minimum"));
      PV_TRY(compares_with_keys(lookup, mn));
      lookup.tree[OrderableScalarValue{mn}].push_back(PageRecord{OrderableScalarValue{mx}, page});
    }
    if (nulls->value(i) > 0) lookup.null_pages.push_back(page);
    last_max = std::move(mx);
  }
  PV_TRY(compares_with_keys(lookup, last_max));
  lookup.tree.try_emplace(OrderableScalarValue{std::move(last_max)});
  lookup.keyed = keyed_pages(batch);
  return lookup;
}

// ---------------------------------------------------------------------------
// Statistics

std::string key_display_text(const std::optional<OrderableScalarValue>& key) {
  return key ? key->value.to_string() : "N/A";
}

Result<pv::json::Value> btree_statistics_to_json(const BTreeStatistics& s) {
  return pv::json::Value(pv::json::Object{{"min", pv::json::Value(key_display_text(s.min))},
                                          {"max", pv::json::Value(key_display_text(s.max))},
                                          {"num_pages", pv::json::Value(uint64_t(s.num_pages))}});
}

BTreeStatistics BTreeIndex::btree_statistics() const {
  BTreeStatistics s;
  if (!lookup_->tree.empty()) {
    s.min = lookup_->tree.begin()->first;
    s.max = lookup_->tree.rbegin()->first;
  }
  s.num_pages = uint32_t(lookup_->tree.size());
  return s;
}

void OrderableScalarValue::debug_fmt(pv::DebugWriter& w) const {
  w.write("OrderableScalarValue(" + pv::query::lit(value)->to_string() + ")");
}

void PageRecord::debug_fmt(pv::DebugWriter& w) const {
  w.record("PageRecord").field("max", max).field("page_number", page_number).finish();
}

std::string BTreeIndex::debug() const {
  std::string s;
  pv::DebugWriter w(s);
  w.record("BTreeIndex")
      .field_with("page_lookup",
                  [&](pv::DebugWriter& d) {
                    d.record("BTreeLookup")
                        .field_with("tree",
                                    [&](pv::DebugWriter& t) {
                                      auto m = t.map();
                                      for (const auto& [key, pages] : lookup_->tree) m.entry(key, pages);
                                      m.finish();
                                    })
                        .field("null_pages", lookup_->null_pages)
                        .finish();
                  })
      .field_with("store", [&](pv::DebugWriter& d) { d.write(store_->debug()); })
      .field_with("sub_index", [&](pv::DebugWriter& d) { d.write(sub_index_->debug()); })
      .field("batch_size", batch_size_)
      .finish();
  return s;
}

size_t BTreeIndex::total_size() const {
  SizeContext ctx;
  return sizeof(*this) + size_of_children(ctx);
}

size_t BTreeIndex::size_of_children(SizeContext& ctx) const {
  size_t n = 0;
  if (ctx.first_visit(lookup_.get())) {
    n += sizeof(BTreeLookup) + lookup_->null_pages.capacity() * sizeof(uint32_t);
    if (const auto& k = lookup_->keyed)
      n += (k->min.capacity() + k->max.capacity()) * sizeof(uint64_t) + k->page.capacity() * sizeof(uint32_t);
    for (const auto& [k, recs] : lookup_->tree) {
      n += 64 + k.value.as_array()->get_array_memory_size();
      for (const auto& r : recs) n += sizeof(PageRecord) + r.max.value.as_array()->get_array_memory_size();
    }
  }
  if (ctx.first_visit(store_.get())) n += store_->size_of_children(ctx);
  n += sub_index_->size_of_children(ctx);
  return n;
}

Result<std::shared_ptr<const VectorIndex>> BTreeIndex::as_vector_index() const {
  return pv::Err(not_supported("BTreeIndex is not vector index"));
}

Result<pv::json::Value> BTreeIndex::statistics() const { return btree_statistics_to_json(btree_statistics()); }

// Every page of the page file once, in page order. The page order is the
// key order the pages were written in, nulls first; a page of nulls only is
// filed under no key and is taken from the null pages, so that an update or
// a remap keeps its rows. A lookup that names a page under two keys still
// has it read once: reading it again would repeat its rows out of order in
// the rebuilt index.
std::vector<uint32_t> BTreeIndex::all_pages() const {
  std::vector<uint32_t> pages = lookup_->null_pages;
  for (const auto& [k, recs] : lookup_->tree)
    for (const auto& r : recs) pages.push_back(r.page_number);
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  return pages;
}

// ---------------------------------------------------------------------------
// Loading and search

Task<Result<std::shared_ptr<const BTreeIndex>>> load_btree_index(IndexFileStoreRef store) {
  VX_CO_AWAIT_TRY(auto reader, store->open_file(std::string(kPageLookupFile)));
  VX_CO_AWAIT_TRY(auto batch, reader->read_rows(0, reader->row_count(), std::nullopt));
  const uint64_t batch_size = parse_batch_size(reader->schema()->metadata());
  auto lookup = btree_lookup_from_batch(batch);
  if (!lookup) co_return pv::Err(in_file(std::move(lookup).error(), *store, kPageLookupFile));
  // A batch size of 0 would read every page as empty, so that searches of
  // an index holding rows would find none: the lookup is refused instead.
  if (batch_size == 0)
    co_return pv::Err(in_file(damaged("btree page lookup has a batch size of 0"), *store, kPageLookupFile));
  auto sub = flat::flat_index_metadata_new(batch.column(0)->type());
  std::shared_ptr<const BTreeIndex> index = std::make_shared<const BTreeIndex>(
      std::make_shared<const BTreeLookup>(std::move(lookup).value()), std::move(store), std::move(sub), batch_size);
  co_return index;
}

namespace {

// The page file of the index, opened for lookups or for reading it through.
// A file under that name that does not hold the pages' values and row ids
// (another index's, or a damaged one) is refused here, before any of its
// rows is taken for a page.
Task<Result<std::shared_ptr<const IndexFileReader>>> open_page_file(const IndexFileStore& store,
                                                                    const flat::SubIndexInterface& sub,
                                                                    bool for_lookups) {
  Result<std::shared_ptr<const IndexFileReader>> opened = pv::Err(Error::internal("page file not opened"));
  if (for_lookups) {
    opened = co_await store.open_file_for_lookups(std::string(kPageDataFile));
  } else {
    opened = co_await store.open_file(std::string(kPageDataFile));
  }
  if (!opened) co_return opened;
  const col::Schema& file = *opened.value()->schema();
  const col::Schema& pages = *sub.page_schema();
  if (file.num_fields() < 2 || !file.field(0).type().equals_datatype(pages.field(0).type()) ||
      file.field(1).type().id() != TypeId::UInt64) {
    auto columns = [](const col::Schema& schema) {
      std::vector<std::string> out;
      for (const auto& f : schema.fields()) out.push_back(f->name() + ": " + f->type().to_string());
      return fmt::format("[{}]", fmt::join(out, ", "));
    };
    co_return pv::Err(in_file(
        damaged(fmt::format("btree page file has the columns {} where pages hold {}", columns(file), columns(pages))),
        store, kPageDataFile));
  }
  co_return opened;
}

Task<Result<RecordBatch>> read_page(std::shared_ptr<const IndexFileReader> reader, uint32_t page, uint64_t batch_size) {
  if (uint64_t(page) >= pages_in_file(*reader, batch_size))
    co_return pv::Err(page_past_the_end(*reader, page, batch_size));
  co_return co_await reader->read_chunk(page, batch_size);
}

// Consecutive pages are read together: one read for a run of them.
constexpr size_t kPagesPerRead = 32;
// A range over at most this many pages is searched by probes when the
// pages' bounds are known.
constexpr size_t kProbedRangePages = 2;

// The pages [first, first + count) read at once, each searched on its own;
// pages that ascend by value are searched with `sorted` when it is set.
Task<Result<RowIdTreeMap>> search_pages(std::shared_ptr<const IndexFileReader> reader,
                                        std::shared_ptr<const flat::SubIndexInterface> sub, ScalarQueryRef query,
                                        std::shared_ptr<const flat::SortedPageQuery> sorted, uint32_t first,
                                        uint32_t count, uint64_t batch_size) {
  const uint64_t rows = reader->row_count();
  const uint64_t pages = pages_in_file(*reader, batch_size);
  if (uint64_t(first) + count > pages)
    co_return pv::Err(page_past_the_end(*reader, std::max<uint64_t>(first, pages), batch_size));
  // A first-format file's pages are its stored batches, read one by one;
  // else the run of rows is read once and cut into pages.
  const bool stored_batches = reader->stored_batches().has_value();
  RecordBatch run;
  if (!stored_batches) {
    const uint64_t start = uint64_t(first) * batch_size;
    const uint64_t end = std::min(rows, start + uint64_t(count) * batch_size);
    VX_CO_AWAIT_TRY(run, reader->read_rows(start, end, std::nullopt));
  }
  RowIdTreeMap out;
  for (uint32_t p = 0; p < count; ++p) {
    RecordBatch page;
    if (stored_batches) {
      VX_CO_AWAIT_TRY(page, reader->read_chunk(uint64_t(first) + p, batch_size));
    } else {
      const int64_t at = int64_t(uint64_t(p) * batch_size);
      page = run.slice(at, std::min<int64_t>(int64_t(batch_size), run.num_rows() - at));
    }
    std::optional<Result<RowIdTreeMap>> found;
    if (sorted) found = sorted->search(page);
    if (!found) {
      auto index = sub->open_page(std::move(page));
      found = co_await index->search(query);
    }
    if (!found->has_value()) co_return pv::Err(std::move(*found).error());
    mask::row_id_tree_map_union_assign(out, std::move(*found).value());
  }
  co_return out;
}

// One search within the rows [first + lo, first + hi) of a page for the
// first row whose value lies above `key` (`strict`) or at or above it; `lo`
// ends at that row's position in the page. When `bounded`, every value of
// the rows left lies within the keys [low, high] (at first the page's
// bounds), and the search guesses where the key lies between them.
struct Probe {
  uint64_t first = 0;
  uint32_t lo = 0, hi = 0;
  uint64_t key = 0;
  bool strict = false;
  bool bounded = false;
  uint64_t low = 0, high = 0;
  // The next round reads the middle rows instead of guessing: the last
  // guess did not halve the rows left.
  bool halve = false;
  // The rows [from, to) read by the current round.
  uint32_t from = 0, to = 0;
};

// Each round reads this many adjacent values of a probe: one read range
// either way, and a guess that lands within them ends the probe. A probe
// whose rows left fit in it reads them all and ends there.
constexpr uint32_t kProbeWindow = 16;

// The rows a probe reads this round: all that are left when they fit in
// the window, else a window around the guessed position of the key (the
// key's share of the way from the low to the high bound) or around the
// middle. Guessing finds numbers spread evenly over a page in one or two
// rounds; a guess that leaves more than half the rows makes the next round
// halve them, so a search never takes more than twice the rounds of
// halving.
// True when the window is likely the probe's last: all its rows, or a guess.
bool place_window(Probe& p, const flat::SortedPageQuery& q) {
  const uint32_t n = p.hi - p.lo;
  if (n <= kProbeWindow) {
    p.from = p.lo;
    p.to = p.hi;
    return true;
  }
  uint32_t at = p.lo + n / 2;
  bool guessed = false;
  if (p.bounded && !p.halve) {
    const long double low = q.rank(p.low), high = q.rank(p.high), key = q.rank(p.key);
    if (high > low) {
      const long double share = std::clamp((key - low) / (high - low), (long double)0, (long double)1);
      at = p.lo + uint32_t(std::min<long double>(share * n, n - 1));
      guessed = true;
    }
  }
  const uint32_t half = kProbeWindow / 2;
  p.from = std::clamp(at > half ? at - half : 0, p.lo, p.hi - kProbeWindow);
  p.to = p.from + kProbeWindow;
  return guessed;
}

// Row ids read beside the values, by offset in the file, ascending.
using KnownIds = std::vector<std::pair<uint32_t, uint64_t>>;

// The rows a round reads: the windows of the unfinished probes laid out
// in file order, each window's values one stretch of `offsets` starting at
// its probe's `at`. Windows that overlap share their rows. The probes are
// made in page and key order, so their windows mostly come in file order
// already; only the windows, never the rows, are sorted otherwise.
struct RoundRows {
  struct Window {
    uint32_t start = 0, end = 0;
    size_t probe = 0;
  };
  std::vector<Window> windows;
  std::vector<uint32_t> offsets;
  std::vector<size_t> at;  // by probe

  void lay_out(size_t probes) {
    auto by_start = [](const Window& a, const Window& b) { return a.start < b.start; };
    if (!std::is_sorted(windows.begin(), windows.end(), by_start))
      std::sort(windows.begin(), windows.end(), by_start);
    offsets.clear();
    at.assign(probes, 0);
    uint32_t end = 0;
    for (const Window& w : windows) {
      if (offsets.empty() || w.start >= end) {
        at[w.probe] = offsets.size();
        for (uint32_t r = w.start; r < w.end; ++r) offsets.push_back(r);
        end = w.end;
        continue;
      }
      // The window starts within the rows laid out last, which run without
      // a gap up to `end`.
      at[w.probe] = offsets.size() - size_t(end - w.start);
      for (uint32_t r = end; r < w.end; ++r) offsets.push_back(r);
      end = std::max(end, w.end);
    }
  }
};

// The ids of several rounds, each ascending and distinct, made one
// ascending list of distinct offsets.
void merge_known(KnownIds& known, const std::vector<size_t>& round_starts) {
  auto by_offset = [](const auto& a, const auto& b) { return a.first < b.first; };
  for (size_t i = 1; i < round_starts.size(); ++i) {
    const auto mid = known.begin() + ptrdiff_t(round_starts[i]);
    const auto end = i + 1 < round_starts.size() ? known.begin() + ptrdiff_t(round_starts[i + 1]) : known.end();
    std::inplace_merge(known.begin(), mid, end, by_offset);
  }
  if (round_starts.size() > 1)
    known.erase(std::unique(known.begin(), known.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                known.end());
}

// The rounds of a probe search. Each round takes, in one take of the values
// column, the window of every unfinished probe; a round whose windows are
// likely the last takes the row ids column too, into `known`: a run matched
// within the windows then needs no read of its own. The probes and `known`
// outlive the rounds.
class ProbeRounds {
 public:
  ProbeRounds(const std::string& values_column, const std::string& ids_column, const flat::SortedPageQuery& q,
              std::vector<Probe>& probes, KnownIds& known)
      : values_column_(values_column), ids_column_(ids_column), q_(q), probes_(probes), known_(known) {}

  // Lays out the next round's rows; false when every probe has ended (the
  // ids known are then in order).
  bool next_round() {
    round_.windows.clear();
    with_ids_ = false;
    for (size_t i = 0; i < probes_.size(); ++i) {
      Probe& p = probes_[i];
      if (p.lo >= p.hi) continue;
      with_ids_ = place_window(p, q_) || with_ids_;
      round_.windows.push_back({uint32_t(p.first + p.from), uint32_t(p.first + p.to), i});
    }
    if (round_.windows.empty()) {
      merge_known(known_, round_starts_);
      return false;
    }
    round_.lay_out(probes_.size());
    // A caller that needs no row ids names no column for them.
    with_ids_ = with_ids_ && !ids_column_.empty();
    return true;
  }

  // The rows and columns the round takes.
  const std::vector<uint32_t>& offsets() const { return round_.offsets; }
  std::vector<std::string> columns() const {
    std::vector<std::string> columns(1, values_column_);
    if (with_ids_) columns.push_back(ids_column_);
    return columns;
  }

  // The round's rows taken: each probe narrowed. False when the file cannot
  // take those values in place or holds a null among them.
  bool took(const std::optional<RecordBatch>& taken) {
    const auto& offsets = round_.offsets;
    if (!taken || taken->num_columns() < (with_ids_ ? 2 : 1)) return false;
    // Keys compared as plain unsigned numbers: one conversion a value.
    auto keys = q_.ordered_keys_of(*taken->column(0));
    if (!keys || keys->size() != offsets.size()) return false;
    if (with_ids_) {
      const auto* ids = col::as_primitive<col::UInt64Type>(*taken->column(1));
      if (ids && ids->null_count() == 0 && size_t(ids->len()) == offsets.size()) {
        round_starts_.push_back(known_.size());
        for (size_t i = 0; i < offsets.size(); ++i) known_.emplace_back(offsets[i], ids->value(int64_t(i)));
      }
    }
    for (size_t i = 0; i < probes_.size(); ++i) {
      Probe& p = probes_[i];
      if (p.lo >= p.hi) continue;
      const uint64_t key = q_.ordered(p.key);
      const uint64_t* window = keys->data() + round_.at[i];
      auto above = [&](uint32_t row) {
        const uint64_t v = window[row - p.from];
        return p.strict ? key < v : !(v < key);
      };
      uint32_t at = p.from;
      while (at < p.to && !above(at)) ++at;
      const uint32_t before = p.hi - p.lo;
      if (at > p.from && at < p.to) {
        p.lo = p.hi = at;
      } else if (at == p.from) {
        // Every value read lies above the key: the row is at or before them.
        p.hi = p.from;
        p.high = q_.from_ordered(window[0]);
      } else {
        p.lo = p.to;
        p.low = q_.from_ordered(window[p.to - 1 - p.from]);
      }
      p.halve = p.hi - p.lo > before / 2;
    }
    return true;
  }

 private:
  const std::string& values_column_;
  const std::string& ids_column_;
  const flat::SortedPageQuery& q_;
  std::vector<Probe>& probes_;
  KnownIds& known_;
  RoundRows round_;
  std::vector<size_t> round_starts_;
  bool with_ids_ = false;
};

// Runs every probe to its end (see `ProbeRounds`). False when the file
// cannot take the values in place or holds a null among them. The caller
// awaits at once, so the references outlive the task.
Task<Result<bool>> run_probes(const IndexFileReader& reader, const std::string& values_column,
                              const std::string& ids_column, const flat::SortedPageQuery& q, std::vector<Probe>& probes,
                              KnownIds& known) {
  ProbeRounds rounds(values_column, ids_column, q, probes, known);
  while (rounds.next_round()) {
    VX_CO_AWAIT_TRY(auto taken, reader.take_rows(rounds.offsets(), rounds.columns()));
    if (!rounds.took(taken)) co_return false;
  }
  co_return true;
}

// The same, here, when every take is made at once; none when one must be
// read.
std::optional<Result<bool>> run_probes_at_once(const IndexFileReader& reader, const std::string& values_column,
                                               const std::string& ids_column, const flat::SortedPageQuery& q,
                                               std::vector<Probe>& probes, KnownIds& known) {
  ProbeRounds rounds(values_column, ids_column, q, probes, known);
  while (rounds.next_round()) {
    auto taken = reader.take_rows_at_once(rounds.offsets(), rounds.columns());
    if (!taken) return std::nullopt;
    if (!taken->has_value()) return Result<bool>(pv::Err(std::move(*taken).error()));
    if (!rounds.took(taken->value())) return Result<bool>(false);
  }
  return Result<bool>(true);
}

// The rows of plain numbers a query finds, searched in the pages' values
// without reading whole pages: each page a value or bound may lie in is
// searched by binary search over its values column, and only the row ids
// of the matched rows are read. None when this road does not serve the
// query or the file (nulls to match, pages holding nulls, files without
// takes in place): the caller then searches whole pages.
// A bound of a probe pair: the key, and whether it is included.
using ProbeBound = std::optional<std::pair<uint64_t, bool>>;

// The two probes of the matched rows of the page of `n` rows at `first` in
// the file: where they start (the page's start without a lower bound) and
// where they end (its end without an upper one). `at`: the page's place in
// the keyed view, whose bounds narrow the search.
void add_probe_pair(std::vector<Probe>& probes, uint64_t first, uint32_t n, const ProbeBound& lower,
                    const ProbeBound& upper, const KeyedPages* keyed, std::optional<size_t> at) {
  Probe from{first, 0, n, 0, false};
  if (at) {
    from.bounded = true;
    from.low = keyed->min[*at];
    from.high = keyed->max[*at];
  }
  Probe to = from;
  if (lower) {
    from.key = lower->first;
    from.strict = !lower->second;
  } else {
    from.hi = 0;
  }
  if (upper) {
    to.key = upper->first;
    to.strict = upper->second;
  } else {
    to.lo = n;
  }
  probes.push_back(from);
  probes.push_back(to);
}

// Whether a key lies above a range's lower bound, below its upper one.
bool above_lower(const flat::SortedPageQuery& q, uint64_t k) {
  return !q.lower || (q.lower_included ? !q.less(k, *q.lower) : q.less(*q.lower, k));
}
bool below_upper(const flat::SortedPageQuery& q, uint64_t k) {
  return !q.upper || (q.upper_included ? !q.less(*q.upper, k) : q.less(k, *q.upper));
}

// Positions [first, last) in the keyed view of the pages a range of plain
// numbers meets. The pages' bounds ascend: the range's pages are those from
// the first whose maximum lies above the lower bound to the last whose
// minimum lies below the upper one.
std::pair<size_t, size_t> range_positions(const KeyedPages& keyed, const flat::SortedPageQuery& q) {
  const size_t first =
      size_t(std::partition_point(keyed.max.begin(), keyed.max.end(), [&](uint64_t k) { return !above_lower(q, k); }) -
             keyed.max.begin());
  const size_t last = size_t(std::partition_point(keyed.min.begin() + ptrdiff_t(first), keyed.min.end(),
                                                  [&](uint64_t k) { return below_upper(q, k); }) -
                             keyed.min.begin());
  return {first, last};
}

// The pages a range of plain numbers holds rows of, from the keyed view of
// the pages: a page whose bounds lie within the range gives all its rows
// unread (`whole(start, rows)`), and a page the range cuts gets a probe
// pair, only at the ends its bounds leave open. False when a page holds
// nulls or lies past the file's rows.
template <class Whole>
bool plan_range_pages(const KeyedPages& keyed, const flat::SortedPageQuery& q, const std::vector<uint32_t>& null_pages,
                      uint64_t rows, uint64_t batch_size, std::vector<Probe>& probes, Whole whole) {
  const auto [first, last] = range_positions(keyed, q);
  for (size_t k = first; k < last; ++k) {
    const uint32_t page = keyed.page[k];
    const uint64_t start = uint64_t(page) * batch_size;
    if (start >= rows || std::binary_search(null_pages.begin(), null_pages.end(), page)) return false;
    const uint32_t n = uint32_t(std::min<uint64_t>(batch_size, rows - start));
    const bool from_start = above_lower(q, keyed.min[k]), to_end = below_upper(q, keyed.max[k]);
    if (from_start && to_end) {
      whole(start, n);
      continue;
    }
    ProbeBound lower, upper;
    if (!from_start) lower.emplace(*q.lower, q.lower_included);
    if (!to_end) upper.emplace(*q.upper, q.upper_included);
    add_probe_pair(probes, start, n, lower, upper, &keyed, k);
  }
  return true;
}

// A search by probes laid out: its probes in pairs, the runs of the file
// it matched whole, and the columns of the page file; then the row ids
// found, and the rows whose ids are still to be taken.
struct ProbeSearch {
  std::vector<Probe> probes;
  // The matched rows: runs in the file, of whole pages and from the probes.
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  std::string values_column;
  std::string ids_column;
  KnownIds known;
  std::vector<uint64_t> found;
  // The matched runs whose ids are still to be read.
  std::vector<std::pair<uint64_t, uint64_t>> unread;
};

// The probes of the rows of plain numbers a query finds; none when this
// road does not serve the query or the file.
std::optional<ProbeSearch> lay_out_probes(const IndexFileReader& reader, const BTreeLookup& lookup,
                                          const SargableQuery& query, const flat::SortedPageQuery* sorted,
                                          const std::vector<uint32_t>& pages, const pv::columnar::Schema& page_schema,
                                          uint64_t batch_size) {
  // Probes find a page's rows by position, which a first-format file's
  // stored batches need not keep.
  if (!sorted || sorted->with_nulls || page_schema.num_fields() < 2 || batch_size > UINT32_MAX ||
      reader.stored_batches())
    return std::nullopt;
  const uint64_t rows = reader.row_count();
  if (rows > UINT32_MAX) return std::nullopt;
  std::vector<uint32_t> null_pages = lookup.null_pages;
  std::sort(null_pages.begin(), null_pages.end());
  // The page bounds as keys of the query's type, when the lookup has them.
  const KeyedPages* keyed =
      lookup.keyed && lookup.keyed->order.type.equals_datatype(sorted->type) ? &*lookup.keyed : nullptr;
  ProbeSearch search;
  // Probes in pairs: where the page's matched rows start, where they end.
  std::vector<Probe>& probes = search.probes;
  bool served = true;
  using Bound = ProbeBound;
  // `at`: the page's position in the keyed view, if known.
  auto add = [&](uint32_t page, Bound lower, Bound upper, std::optional<size_t> at) {
    const uint64_t first = uint64_t(page) * batch_size;
    if (first >= rows || std::binary_search(null_pages.begin(), null_pages.end(), page)) {
      served = false;
      return;
    }
    const uint32_t n = uint32_t(std::min<uint64_t>(batch_size, rows - first));
    add_probe_pair(probes, first, n, lower, upper, keyed, at);
  };
  auto keyed_at = [&](uint32_t page) -> std::optional<size_t> {
    if (!keyed) return std::nullopt;
    auto it = std::lower_bound(keyed->page.begin(), keyed->page.end(), page);
    if (it == keyed->page.end() || *it != page) return std::nullopt;
    return size_t(it - keyed->page.begin());
  };
  std::vector<std::pair<uint64_t, uint64_t>>& runs = search.runs;
  if (sorted->kind == flat::SortedPageQuery::Kind::Range && keyed) {
    // The keyed view names the range's pages itself: pages it holds whole
    // are read without a probe.
    auto whole = [&](uint64_t start, uint32_t n) { runs.emplace_back(start, start + n); };
    served = plan_range_pages(*keyed, *sorted, null_pages, rows, batch_size, probes, whole);
  } else if (sorted->kind == flat::SortedPageQuery::Kind::Range) {
    Bound lower, upper;
    if (sorted->lower) lower.emplace(*sorted->lower, sorted->lower_included);
    if (sorted->upper) upper.emplace(*sorted->upper, sorted->upper_included);
    for (uint32_t page : pages) add(page, lower, upper, keyed_at(page));
  } else if (keyed) {
    // The keys ascend, so each one's pages lie at or after the last one's.
    size_t from = 0;
    for (uint64_t key : sorted->keys) {
      auto [first, last] = keyed->holding(key, from);
      for (size_t k = first; k < last; ++k) add(keyed->page[k], Bound({key, true}), Bound({key, true}), k);
      from = first;
    }
  } else {
    std::vector<const ScalarValue*> values;
    const auto& v = query.variant();
    if (const auto* e = std::get_if<SargableQuery::Equals>(&v)) values.push_back(&e->value);
    if (const auto* in = std::get_if<SargableQuery::IsIn>(&v))
      for (const auto& item : in->values) values.push_back(&item);
    for (const ScalarValue* value : values) {
      auto key = sorted->key_of(*value);
      if (!key) return std::nullopt;
      for (uint32_t page : lookup.candidate_pages_for_value(*value))
        add(page, Bound({*key, true}), Bound({*key, true}), std::nullopt);
    }
  }
  if (!served) return std::nullopt;
  search.values_column = page_schema.field(0).name();
  search.ids_column = page_schema.field(1).name();
  return search;
}

// Once the probes have ended: the matched runs, merged where they meet,
// whose ids came with the probes' values listed, the others left in
// `unread`.
void list_matched(ProbeSearch& s, uint64_t batch_size) {
  // Runs merged where they meet.
  for (size_t i = 0; i + 1 < s.probes.size(); i += 2) {
    const Probe& from = s.probes[i];
    const Probe& to = s.probes[i + 1];
    if (from.lo < to.lo) s.runs.emplace_back(from.first + from.lo, from.first + to.lo);
  }
  std::sort(s.runs.begin(), s.runs.end());
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (const auto& r : s.runs) {
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  // Runs whose ids came with the probes' values are read no more; the row
  // ids of the others are copied from the pages of the file straight to
  // the end of the list where its bytes are in memory, else come in one
  // take, which copies each run whole (the probes took their values the
  // same way, so the file can): no decode stream set up, nor a read
  // request a page on stores that are not read in place.
  for (const auto& [start, end] : merged) {
    if (end - start < batch_size) {
      auto at = std::lower_bound(s.known.begin(), s.known.end(), std::pair<uint32_t, uint64_t>(uint32_t(start), 0));
      const size_t len = size_t(end - start);
      if (size_t(s.known.end() - at) >= len && at->first == start && (at + ptrdiff_t(len - 1))->first == end - 1) {
        for (size_t k = 0; k < len; ++k) s.found.push_back((at + ptrdiff_t(k))->second);
        continue;
      }
    }
    s.unread.emplace_back(start, end);
  }
}

// The rows of the runs left unread, for their take.
std::vector<uint32_t> unread_offsets(const ProbeSearch& s) {
  std::vector<uint32_t> offsets;
  size_t n = 0;
  for (const auto& [start, end] : s.unread) n += size_t(end - start);
  offsets.reserve(n);
  for (const auto& [start, end] : s.unread)
    for (uint64_t r = start; r < end; ++r) offsets.push_back(uint32_t(r));
  return offsets;
}

// The ids taken for the rows left, after those found; false when the file
// did not give them.
bool add_taken_ids(const std::optional<RecordBatch>& taken, int64_t wanted, std::vector<uint64_t>& found) {
  const auto* ids = taken && taken->num_rows() == wanted && taken->num_columns() > 0
                        ? col::as_primitive<col::UInt64Type>(*taken->column(0))
                        : nullptr;
  if (!ids || ids->null_count() > 0) return false;
  found.insert(found.end(), ids->values().begin(), ids->values().end());
  return true;
}

// The row ids the probes find, in the pages' order (by value, not by id);
// none when this road does not serve the query or the file.
Task<Result<std::optional<std::vector<uint64_t>>>> search_by_probes(
    std::shared_ptr<const IndexFileReader> reader, const BTreeLookup& lookup, const SargableQuery& query,
    std::shared_ptr<const flat::SortedPageQuery> sorted, const std::vector<uint32_t>& pages,
    const pv::columnar::Schema& page_schema, uint64_t batch_size) {
  using Out = std::optional<std::vector<uint64_t>>;
  auto search = lay_out_probes(*reader, lookup, query, sorted.get(), pages, page_schema, batch_size);
  if (!search) co_return Out();
  VX_CO_AWAIT_TRY(bool done, run_probes(*reader, search->values_column, search->ids_column, *sorted, search->probes,
                                        search->known));
  if (!done) co_return Out();
  list_matched(*search, batch_size);
  if (!search->unread.empty() && !reader->append_u64_runs_at_once(search->unread, search->ids_column, search->found)) {
    std::vector<uint32_t> offsets = unread_offsets(*search);
    const int64_t wanted = int64_t(offsets.size());
    std::vector<std::string> columns(1, search->ids_column);
    VX_CO_AWAIT_TRY(auto taken, reader->take_rows(std::move(offsets), std::move(columns)));
    if (!add_taken_ids(taken, wanted, search->found)) co_return Out();
  }
  co_return Out(std::move(search->found));
}

// The same search made here when every take is made at once; none when one
// must be read.
std::optional<Result<std::optional<std::vector<uint64_t>>>> search_by_probes_at_once(
    const IndexFileReader& reader, const BTreeLookup& lookup, const SargableQuery& query,
    const flat::SortedPageQuery& sorted, const pv::columnar::Schema& page_schema, uint64_t batch_size) {
  using Out = Result<std::optional<std::vector<uint64_t>>>;
  auto search = lay_out_probes(reader, lookup, query, &sorted, {}, page_schema, batch_size);
  if (!search) return Out(std::nullopt);
  auto done =
      run_probes_at_once(reader, search->values_column, search->ids_column, sorted, search->probes, search->known);
  if (!done) return std::nullopt;
  if (!done->has_value()) return Out(pv::Err(std::move(*done).error()));
  if (!done->value()) return Out(std::nullopt);
  list_matched(*search, batch_size);
  if (!search->unread.empty() && !reader.append_u64_runs_at_once(search->unread, search->ids_column, search->found)) {
    const std::vector<uint32_t> offsets = unread_offsets(*search);
    const int64_t wanted = int64_t(offsets.size());
    auto taken = reader.take_rows_at_once(offsets, std::vector<std::string>(1, search->ids_column));
    if (!taken) return std::nullopt;
    if (!taken->has_value()) return Out(pv::Err(std::move(*taken).error()));
    if (!add_taken_ids(taken->value(), wanted, search->found)) return Out(std::nullopt);
  }
  return Out(std::move(search->found));
}

// The set of the row ids the probes found, made at once.
RowIdTreeMap row_id_set_of(const std::vector<uint64_t>& found) {
  RowIdTreeMap out;
  mask::row_id_tree_map_insert_many(out, found);
  return out;
}

// The rows a range of plain numbers selects, counted from the keyed view of
// the pages: a page whose bounds lie within the range counts all its rows
// unread, and in a page the range cuts, probes find where its matched rows
// start and end (only at the end the page's bounds leave open). None when
// this road does not serve the range or the file: no keyed view of the
// query's type, a page holding nulls, files without takes in place.
Task<Result<std::optional<uint64_t>>> count_by_probes(std::shared_ptr<const IndexFileReader> reader,
                                                      const BTreeLookup& lookup, const flat::SortedPageQuery& range,
                                                      const pv::columnar::Schema& page_schema, uint64_t batch_size) {
  using Out = std::optional<uint64_t>;
  const KeyedPages* keyed =
      lookup.keyed && lookup.keyed->order.type.equals_datatype(range.type) ? &*lookup.keyed : nullptr;
  if (!keyed || range.kind != flat::SortedPageQuery::Kind::Range || range.with_nulls || page_schema.num_fields() < 1 ||
      batch_size > UINT32_MAX || reader->stored_batches())
    co_return Out();
  const uint64_t rows = reader->row_count();
  if (rows > UINT32_MAX) co_return Out();
  const flat::SortedPageQuery& q = range;
  std::vector<uint32_t> null_pages = lookup.null_pages;
  std::sort(null_pages.begin(), null_pages.end());
  uint64_t counted = 0;
  std::vector<Probe> probes;
  if (!plan_range_pages(*keyed, q, null_pages, rows, batch_size, probes, [&](uint64_t, uint32_t n) { counted += n; }))
    co_return Out();
  if (!probes.empty()) {
    KnownIds unused;
    VX_CO_AWAIT_TRY(bool done, run_probes(*reader, page_schema.field(0).name(), std::string(), q, probes, unused));
    if (!done) co_return Out();
    for (size_t i = 0; i + 1 < probes.size(); i += 2)
      if (probes[i].lo < probes[i + 1].lo) counted += probes[i + 1].lo - probes[i].lo;
  }
  co_return Out(counted);
}

size_t page_parallelism() {
  auto n = vexil_core::utils::runtime::compute_cpu_count();
  return n ? std::max<size_t>(1, size_t(n.value())) : 1;
}

}  // namespace

std::optional<std::vector<uint32_t>> BTreeIndex::keyed_lookup_pages(const flat::SortedPageQuery* sorted) const {
  const KeyedPages* keyed = lookup_->keyed ? &*lookup_->keyed : nullptr;
  if (!sorted || !keyed || sorted->kind != flat::SortedPageQuery::Kind::Lookup || sorted->with_nulls ||
      !keyed->order.type.equals_datatype(sorted->type))
    return std::nullopt;
  std::vector<uint32_t> out;
  size_t from = 0;
  for (uint64_t key : sorted->keys) {
    auto [first, last] = keyed->holding(key, from);
    for (size_t k = first; k < last; ++k)
      if (out.empty() || out.back() != keyed->page[k]) out.push_back(keyed->page[k]);
    from = first;
  }
  return out;
}

std::optional<uint64_t> BTreeIndex::estimated_rows(const ScalarQueryInterface& query) const {
  // The query class is final: its exact type says it without a cast's walk.
  static_assert(std::is_final_v<SargableQuery>);
  if (typeid(query) != typeid(SargableQuery)) return std::nullopt;
  const auto* sq = static_cast<const SargableQuery*>(&query);
  const auto& v = sq->variant();
  // The keyed view answers numbers by their keys, made here for this look
  // alone.
  flat::SortedPageQuery sorted;
  const bool keyed_query = lookup_->keyed && flat::SortedPageQuery::make_in(*sq, lookup_->keyed->order.type, sorted);
  // Numbers looked up: their pages found by key.
  if (keyed_query && !std::holds_alternative<SargableQuery::Range>(v)) {
    const KeyedPages& keyed = *lookup_->keyed;
    if (sorted.kind == flat::SortedPageQuery::Kind::Lookup) {
      uint64_t n = sorted.with_nulls ? uint64_t(lookup_->null_pages.size()) * batch_size_ : 0;
      size_t from = 0;
      for (uint64_t key : sorted.keys) {
        auto [first, last] = keyed.holding(key, from);
        for (size_t k = first; k < last; ++k) n += keyed_rows_in_page(keyed, k, key, batch_size_);
        from = first;
      }
      return n;
    }
  }
  const ScalarValue* one = nullptr;
  const std::vector<ScalarValue>* many = nullptr;
  if (const auto* e = std::get_if<SargableQuery::Equals>(&v)) one = &e->value;
  if (const auto* in = std::get_if<SargableQuery::IsIn>(&v)) many = &in->values;
  if (!one && !many) {
    // A range of numbers: its pages counted in the keyed view, where the
    // search finds them, without a page list.
    if (keyed_query && std::holds_alternative<SargableQuery::Range>(v) &&
        sorted.kind == flat::SortedPageQuery::Kind::Range && !sorted.with_nulls) {
      const auto [first, last] = range_positions(*lookup_->keyed, sorted);
      return uint64_t(last - first) * batch_size_;
    }
    auto pages = lookup_->candidate_pages(*sq);
    if (!pages) return std::nullopt;
    return uint64_t(pages.value().size()) * batch_size_;
  }
  uint64_t n = 0;
  auto add = [&](const ScalarValue& value) {
    if (value.is_null()) {
      n += uint64_t(lookup_->null_pages.size()) * batch_size_;
      return;
    }
    lookup_->visit_candidates(Included{value}, Excluded{value}, [&](const OrderableScalarValue& min,
                                                                    const PageRecord& page) {
      n += value_rows_in_page(value, min, page.max, batch_size_);
    });
  };
  if (one) add(*one);
  if (many)
    for (const auto& value : *many) add(value);
  return n;
}

Task<Result<std::shared_ptr<const IndexFileReader>>> BTreeIndex::page_data() const {
  {
    std::lock_guard lock(page_data_mu_);
    if (page_data_) co_return page_data_;
  }
  VX_CO_AWAIT_TRY(auto reader, open_page_file(*store_, *sub_index_, true));
  std::lock_guard lock(page_data_mu_);
  if (!page_data_) page_data_ = reader;
  co_return page_data_;
}

std::shared_ptr<const flat::SortedPageQuery> BTreeIndex::sorted_query(const SargableQuery& query) const {
  if (!dynamic_cast<const flat::FlatIndexMetadata*>(sub_index_.get())) return nullptr;
  return flat::SortedPageQuery::make(query, sub_index_->page_schema()->field(0).type());
}

bool BTreeIndex::keyed_range(const flat::SortedPageQuery* sorted) const {
  return sorted && sorted->kind == flat::SortedPageQuery::Kind::Range && !sorted->with_nulls && lookup_->keyed &&
         lookup_->keyed->order.type.equals_datatype(sorted->type);
}

Task<Result<std::optional<std::vector<uint64_t>>>> BTreeIndex::probed_range(
    const SargableQuery& query, std::shared_ptr<const flat::SortedPageQuery> sorted) const {
  VX_CO_AWAIT_TRY(auto reader, page_data());
  co_return co_await search_by_probes(reader, *lookup_, query, std::move(sorted), {}, *sub_index_->page_schema(),
                                      batch_size_);
}

Task<Result<std::optional<std::vector<uint64_t>>>> BTreeIndex::search_addresses(ScalarQueryRef query) const {
  using Out = std::optional<std::vector<uint64_t>>;
  const auto* sq = query_cast<SargableQuery>(*query);
  // Traced searches read their pages (see `search`).
  if (!sq || vexil_encoding::io::reads_traced()) co_return Out();
  auto sorted = sorted_query(*sq);
  if (!keyed_range(sorted.get())) co_return Out();
  VX_CO_AWAIT_TRY(auto found, probed_range(*sq, std::move(sorted)));
  if (found) mask::sort_row_addresses(*found);
  co_return found;
}

std::optional<Result<std::vector<uint64_t>>> BTreeIndex::search_addresses_at_once(
    const ScalarQueryInterface& query) const {
  const auto* sq = query_cast<SargableQuery>(query);
  if (!sq || vexil_encoding::io::reads_traced()) return std::nullopt;
  auto sorted = sorted_query(*sq);
  if (!keyed_range(sorted.get())) return std::nullopt;
  std::shared_ptr<const IndexFileReader> reader;
  {
    std::lock_guard lock(page_data_mu_);
    reader = page_data_;
  }
  if (!reader) return std::nullopt;
  auto found = search_by_probes_at_once(*reader, *lookup_, *sq, *sorted, *sub_index_->page_schema(), batch_size_);
  if (!found) return std::nullopt;
  if (!found->has_value()) return Result<std::vector<uint64_t>>(pv::Err(std::move(*found).error()));
  if (!found->value()) return std::nullopt;
  std::vector<uint64_t> addresses = std::move(*found->value());
  mask::sort_row_addresses(addresses);
  return Result<std::vector<uint64_t>>(std::move(addresses));
}

Task<Result<RowIdTreeMap>> BTreeIndex::search(ScalarQueryRef query) const {
  const auto* sq = query_cast<SargableQuery>(*query);
  if (!sq) co_return pv::Err(invalid_input("the btree index answers sargable queries only"));
  // Pages ascend by value: plain numbers are found by binary search, with
  // the query's keys worked out once.
  std::shared_ptr<const flat::SortedPageQuery> sorted = sorted_query(*sq);
  // While debug tracing is on, every candidate page of the lookup is read
  // whole, one read of the page file a page, so that each read is told as
  // the page it is: no probes, no pages read together.
  const bool traced = vexil_encoding::io::reads_traced();
  // A range of plain numbers whose pages' bounds the lookup holds as keys:
  // the pages it holds whole are read unsearched, and the one or two it
  // cuts are searched by probes, however many pages it spans.
  const bool keyed_range = !traced && this->keyed_range(sorted.get());
  if (keyed_range) {
    VX_CO_AWAIT_TRY(auto found, probed_range(*sq, sorted));
    if (found) co_return row_id_set_of(*found);
  }
  std::vector<uint32_t> wanted;
  if (auto keyed = traced ? std::nullopt : keyed_lookup_pages(sorted.get())) {
    wanted = std::move(*keyed);
  } else {
    auto pages = lookup_->candidate_pages(*sq);
    if (!pages) co_return pv::Err(std::move(pages).error());
    wanted = std::move(pages).value();
  }
  // The page file is opened also when no page is a candidate: a lookup
  // whose page file cannot be opened fails every search.
  VX_CO_AWAIT_TRY(auto reader, page_data());
  RowIdTreeMap out;
  if (wanted.empty()) co_return out;
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  // Values looked up in pages whose bounds the lookup holds as keys are
  // found by probes that guess from those bounds, in a round or two of small
  // reads; so is a range over one or two pages whose keys are of another
  // type than the query's (ranges of the query's type went by probes
  // above). Other searches of a few pages read them whole in one read;
  // past one read's worth the probes read far less.
  const bool lookup = !std::holds_alternative<SargableQuery::Range>(sq->variant());
  if (!traced && !keyed_range &&
      (wanted.size() > kPagesPerRead || (lookup_->keyed && (lookup || wanted.size() <= kProbedRangePages)))) {
    VX_CO_AWAIT_TRY(auto found,
                    search_by_probes(reader, *lookup_, *sq, sorted, wanted, *sub_index_->page_schema(), batch_size_));
    if (found) co_return row_id_set_of(*found);
  }
  std::vector<Task<Result<RowIdTreeMap>>> tasks;
  for (size_t i = 0; i < wanted.size();) {
    size_t j = i + 1;
    while (!traced && j < wanted.size() && wanted[j] == wanted[j - 1] + 1 && j - i < kPagesPerRead) ++j;
    tasks.push_back(search_pages(reader, sub_index_, query, sorted, wanted[i], uint32_t(j - i), batch_size_));
    i = j;
  }
  pv::runtime::Buffered<Result<RowIdTreeMap>> running(page_parallelism(), std::move(tasks));
  for (;;) {
    auto next = co_await running.next();
    if (!next) break;
    if (!next->has_value()) co_return pv::Err(in_file(std::move(*next).error(), *store_, kPageDataFile));
    mask::row_id_tree_map_union_assign(out, std::move(*next).value());
  }
  co_return out;
}

Task<Result<std::optional<uint64_t>>> BTreeIndex::count_rows(ScalarQueryRef query, CountScope scope) const {
  const auto* sq = query_cast<SargableQuery>(*query);
  // Traced counts search, reading their pages (see `search`).
  if (vexil_encoding::io::reads_traced()) co_return std::optional<uint64_t>();
  if (scope.blocked || !scope.covers_index || !sq || !std::holds_alternative<SargableQuery::Range>(sq->variant()) || !lookup_->keyed ||
      !dynamic_cast<const flat::FlatIndexMetadata*>(sub_index_.get()))
    co_return std::optional<uint64_t>();
  auto sorted = flat::SortedPageQuery::make(*sq, sub_index_->page_schema()->field(0).type());
  if (!sorted) co_return std::optional<uint64_t>();
  VX_CO_AWAIT_TRY(auto reader, page_data());
  auto counted = co_await count_by_probes(reader, *lookup_, *sorted, *sub_index_->page_schema(), batch_size_);
  if (!counted) co_return pv::Err(in_file(std::move(counted).error(), *store_, kPageDataFile));
  co_return std::move(counted).value();
}

// Every page, those of nulls only included: such a page is filed under no
// key, but its rows are the index's (a null test finds them), and a
// fragment whose indexed values are all null lies on such pages alone.
// Leaving them out would report that fragment as not indexed, and an index
// coverage refreshed from this answer would leave it out.
Task<Result<Roaring>> BTreeIndex::included_fragments() const {
  VX_CO_AWAIT_TRY(auto reader, open_page_file(*store_, *sub_index_, false));
  Roaring out;
  for (uint32_t p : all_pages()) {
    auto batch = co_await read_page(reader, p, batch_size_);
    if (!batch) co_return pv::Err(in_file(std::move(batch).error(), *store_, kPageDataFile));
    auto frags = flat::flat_included_fragments(batch.value());
    if (!frags) co_return pv::Err(std::move(frags).error());
    out |= frags.value();
  }
  co_return out;
}

// ---------------------------------------------------------------------------
// Training

Result<ScalarValue> reject_nan_bound(ScalarValue v) {
  if (!v.is_null() && (v.type().id() == TypeId::Float32 || v.type().id() == TypeId::Float64)) {
    auto f = v.as_f64();
    if (f && std::isnan(*f))
      return pv::Err(not_supported("Scalar indices cannot currently be created on columns with NaN values"));
  }
  return v;
}

Result<PageStatistics> page_statistics(const RecordBatch& chunk) {
  const col::ArrayRef& values = chunk.column(0);
  PageStatistics s;
  s.null_count = uint32_t(values->null_count());
  if (values->null_count() == values->len()) {
    s.min = ScalarValue::null(values->type());
    s.max = ScalarValue::null(values->type());
    return s;
  }
  // Nulls first, then the IEEE total order: the first non-null row is the
  // minimum and the last row the maximum (NaN sorts last and is refused).
  // The bounds are thus those of the key order the lookup is searched in:
  // a MIN/MAX that takes -0.0 and +0.0 as equal could keep -0.0 as the
  // maximum of a page holding +0.0, and a last page's closing key -0.0
  // would then hide its +0.0 rows from an equality on +0.0.
  auto idx = PV_TRY(from_arrow(col::sort_to_indices(*values, col::SortOptions{false, true})));
  s.min = PV_TRY(reject_nan_bound(ScalarValue::from_array(*values, int64_t(idx->value(values->null_count())))));
  s.max = PV_TRY(reject_nan_bound(ScalarValue::from_array(*values, int64_t(idx->value(idx->len() - 1)))));
  // A negative NaN sorts first.
  if (values->type().is_floating()) PV_TRY(reject_nan_bound(s.min));
  return s;
}

Result<RecordBatch> lookup_batch_from_pages(const std::vector<PageSummary>& pages) {
  std::vector<ScalarValue> mins, maxs;
  std::vector<uint32_t> nulls, numbers;
  for (const auto& p : pages) {
    mins.push_back(p.stats.min);
    maxs.push_back(p.stats.max);
    nulls.push_back(p.stats.null_count);
    numbers.push_back(p.page_number);
  }
  auto min_arr = PV_TRY(scalars_to_array(mins));
  auto max_arr = PV_TRY(scalars_to_array(maxs));
  auto schema =
      col::Schema::make({col::Field::make("min", min_arr->type(), true), col::Field::make("max", max_arr->type(), true),
                         col::Field::make("null_count", DataType::uint32(), false),
                         col::Field::make("page_idx", DataType::uint32(), false)});
  col::ArrayRef n_arr = col::UInt32Array::from_values(std::move(nulls));
  col::ArrayRef p_arr = col::UInt32Array::from_values(std::move(numbers));
  return from_arrow(RecordBatch::try_new(schema, {min_arr, max_arr, n_arr, p_arr}));
}

namespace {

// Training; with `no_rows_kept`, a feed without rows gives an index of no
// rows (see `remap`) instead of the failure of a lookup of no pages.
Task<Status> train_pages(std::unique_ptr<TrainingFeed> source, std::shared_ptr<const flat::SubIndexInterface> sub_index,
                         IndexFileStoreRef store, uint32_t batch_size, bool no_rows_kept) {
  if (batch_size == 0) co_return pv::Err(invalid_input("the btree batch size must be at least 1"));
  VX_CO_AWAIT_TRY(auto data_writer, store->create_file(std::string(kPageDataFile), sub_index->page_schema()));
  std::vector<PageSummary> pages;
  VX_CO_AWAIT_TRY(auto raw, source->sorted_chunks(batch_size));
  // Pages are found by position, so every page but the last must hold
  // exactly `batch_size` rows whatever the feed hands out.
  auto stream = pv::query::rechunk_and_concat_stream(std::move(raw), batch_size);
  uint32_t page_number = 0;
  for (;;) {
    auto item = co_await stream->next();
    if (!item) break;
    if (!item->has_value()) co_return pv::Err(vexil_core::error_from_query_engine_error(std::move(*item).error()));
    const RecordBatch& chunk = item->value();
    if (chunk.num_rows() == 0) continue;
    auto stats = page_statistics(chunk);
    if (!stats) co_return pv::Err(std::move(stats).error());
    auto page = sub_index->encode_page(chunk);
    if (!page) co_return pv::Err(std::move(page).error());
    VX_CO_AWAIT_OK(data_writer->append_batch(std::move(page).value()));
    pages.push_back(PageSummary{std::move(stats).value(), page_number++});
  }
  VX_CO_AWAIT_OK(data_writer->close());
  // One page that holds nothing: no key and no null of it is ever looked up,
  // so no search reads it.
  if (pages.empty() && no_rows_kept) {
    const DataType& type = sub_index->page_schema()->field(0).type();
    pages.push_back(PageSummary{PageStatistics{ScalarValue::null(type), ScalarValue::null(type), 0}, 0});
  }
  // No pages: the lookup's key arrays cannot be built, and nothing is
  // written for it.
  auto lookup = lookup_batch_from_pages(pages);
  if (!lookup) co_return pv::Err(std::move(lookup).error());
  auto md = lookup.value().schema()->metadata();
  md[std::string(kBatchSizeKey)] = std::to_string(batch_size);
  auto schema = col::Schema::make(lookup.value().schema()->fields(), std::move(md));
  VX_CO_AWAIT_TRY(auto lookup_writer, store->create_file(std::string(kPageLookupFile), schema));
  VX_CO_AWAIT_OK(lookup_writer->append_batch(std::move(lookup).value()));
  VX_CO_AWAIT_OK(lookup_writer->close());
  co_return Status{};
}

}  // namespace

Task<Status> train_btree_index(std::unique_ptr<TrainingFeed> source,
                               std::shared_ptr<const flat::SubIndexInterface> sub_index, IndexFileStoreRef store,
                               uint32_t batch_size) {
  co_return co_await train_pages(std::move(source), std::move(sub_index), std::move(store), batch_size, false);
}

// ---------------------------------------------------------------------------
// Update and remap

namespace {

// Pages of an index read one after the other, each optionally rewritten.
class PageStream final : public pv::query::RecordBatchStream {
 public:
  PageStream(std::shared_ptr<const BTreeIndex> index, std::vector<uint32_t> pages, const RowAddrMapping* mapping)
      : index_(std::move(index)), pages_(std::move(pages)), mapping_(mapping) {}
  SchemaRef schema() const override { return index_->sub_index()->page_schema(); }

  Task<std::optional<Item>> next() override {
    // The page file is opened on the first call, also when no page is
    // listed: a missing file is the stream's one item.
    if (!opened_) {
      opened_ = true;
      auto r = co_await open_page_file(*index_->store(), *index_->sub_index(), false);
      if (!r) {
        pos_ = pages_.size();
        co_return std::optional<Item>(pv::Err(vexil_core::error_into_query_engine_error(std::move(r).error())));
      }
      reader_ = std::move(r).value();
    }
    if (pos_ >= pages_.size()) co_return std::nullopt;
    if (!ahead_) {
      // Pages are read ahead, up to the store's I/O parallelism, and handed
      // out in page order. Each is read with the index's own batch size: a
      // fixed size of 4096 would cut the pages of an index written with
      // another one at the wrong rows, losing some rows and repeating others.
      auto source = [reader = reader_, pages = pages_, size = index_->batch_size(),
                     i = size_t(0)]() mutable -> std::optional<Task<Result<RecordBatch>>> {
        if (i >= pages.size()) return std::nullopt;
        return read_page(reader, pages[i++], size);
      };
      ahead_ = std::make_unique<pv::runtime::Buffered<Result<RecordBatch>>>(index_->store()->io_parallelism(),
                                                                            std::move(source));
    }
    ++pos_;
    auto next_page = co_await ahead_->next();
    if (!next_page) co_return std::nullopt;
    auto batch = std::move(*next_page);
    if (!batch) {
      co_return std::optional<Item>(pv::Err(vexil_core::error_into_query_engine_error(
          in_file(std::move(batch).error(), *index_->store(), kPageDataFile))));
    }
    RecordBatch rows = index_->sub_index()->page_rows(std::move(batch).value());
    if (mapping_) {
      auto remapped = index_->sub_index()->remap_page(rows, *mapping_);
      if (!remapped)
        co_return std::optional<Item>(pv::Err(vexil_core::error_into_query_engine_error(std::move(remapped).error())));
      rows = std::move(remapped).value();
    }
    co_return std::optional<Item>(std::move(rows));
  }

 private:
  std::shared_ptr<const BTreeIndex> index_;
  std::vector<uint32_t> pages_;
  const RowAddrMapping* mapping_;
  std::shared_ptr<const IndexFileReader> reader_;
  bool opened_ = false;
  std::unique_ptr<pv::runtime::Buffered<Result<RecordBatch>>> ahead_;
  size_t pos_ = 0;
};

// New rows under the page schema (columns taken by position).
class AsPageSchema final : public pv::query::RecordBatchStream {
 public:
  AsPageSchema(SendableRecordBatchStream input, SchemaRef schema)
      : input_(std::move(input)), schema_(std::move(schema)) {}
  SchemaRef schema() const override { return schema_; }
  Task<std::optional<Item>> next() override {
    auto item = co_await input_->next();
    if (!item || !item->has_value()) co_return item;
    const RecordBatch& b = item->value();
    if (b.num_columns() < 2)
      co_return std::optional<Item>(
          pv::Err(pv::query::QueryError::execution("new index data needs a value and a row id column")));
    auto r = RecordBatch::try_new(schema_, {b.column(0), b.column(1)});
    if (!r) co_return std::optional<Item>(pv::Err(pv::query::QueryError::arrow(r.error())));
    co_return std::optional<Item>(std::move(r).value());
  }

 private:
  SendableRecordBatchStream input_;
  SchemaRef schema_;
};

// A feed whose sorted chunks are a stream made ready in advance.
class StreamFeed final : public TrainingFeed {
 public:
  explicit StreamFeed(SendableRecordBatchStream s) : s_(std::move(s)) {}
  Task<Result<SendableRecordBatchStream>> sorted_chunks(uint32_t) override {
    if (!s_) co_return pv::Err(Error::internal("training feed already consumed"));
    co_return std::move(s_);
  }
  Task<Result<SendableRecordBatchStream>> unsorted_chunks(uint32_t) override {
    co_return pv::Err(not_supported("not implemented"));
  }

 private:
  SendableRecordBatchStream s_;
};

}  // namespace

SendableRecordBatchStream BTreeIndex::stored_rows_stream() const {
  return std::make_unique<PageStream>(shared_from_this(), all_pages(), nullptr);
}

Task<Status> BTreeIndex::update(SendableRecordBatchStream new_data, IndexFileStoreRef dest) const {
  auto schema = sub_index_->page_schema();
  auto key = pv::query::create_physical_expr(*pv::query::col("values"), *schema);
  if (!key) co_return pv::Err(vexil_core::error_from_query_engine_error(std::move(key).error()));
  std::vector<pv::query::PhysicalSortExpr> order{{key.value(), col::SortOptions{false, true}}};
  std::vector<SendableRecordBatchStream> inputs;
  inputs.push_back(stored_rows_stream());
  inputs.push_back(std::make_unique<AsPageSchema>(std::move(new_data), schema));
  auto merged =
      pv::query::merge_sorted_streams(schema, std::move(inputs), std::move(order), kDefaultBatchSize, std::nullopt);
  auto feed = std::make_unique<StreamFeed>(std::move(merged));
  co_return co_await train_btree_index(std::move(feed), sub_index_, std::move(dest), uint32_t(kDefaultBatchSize));
}

// Remapped pages keep their value order but may lose rows, so the pages and
// the lookup are rebuilt from the remapped rows: copying the old lookup
// would describe rows that moved to other positions. A remap that deletes
// every row writes an index of no rows, which loads and finds nothing,
// rather than failing as a training of no rows does.
Task<Status> BTreeIndex::remap(const RowAddrMapping& mapping, IndexFileStoreRef dest) const {
  auto stream = std::make_unique<PageStream>(shared_from_this(), all_pages(), &mapping);
  auto feed = std::make_unique<StreamFeed>(std::move(stream));
  const uint32_t size = batch_size_ > UINT32_MAX ? uint32_t(kDefaultBatchSize) : uint32_t(batch_size_);
  co_return co_await train_pages(std::move(feed), sub_index_, std::move(dest), size, true);
}

}  // namespace vexil_index::scalar::btree
