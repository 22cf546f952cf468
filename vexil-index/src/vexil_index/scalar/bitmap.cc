/*
 * Builds, stores, loads and searches an index that keeps the set of row addresses for each
 * distinct value, with the null rows in a set of their own. Training and update collect rows per
 * value and write them as one file of keys and serialized sets; loading turns that file into an
 * ordered map. A query becomes a list of chosen sets, answered by copying one, uniting several,
 * reading a flat array layout, or taking all rows less the sets left out. The flat layout and the
 * set of all rows are made on first need and kept.
 */
#include "vexil_index/scalar/bitmap.h"

#include "pv/base/debug.h"
#include "pv/query/expr.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "pv/columnar/compute.h"
#include "pv/tracing/tracing.h"
#include "vexil_index/scalar/co_try.h"

namespace vexil_index::scalar::bitmap {

namespace col = pv::columnar;
namespace mask = vexil_core::utils::mask;
using col::TypeId;
using vexil_core::Error;
using vexil_core::from_arrow;

// ---------------------------------------------------------------------------
// Grouping

namespace {

// Picks the types whose values can be told apart by raw bytes in a hash lookup; the rest go
// through the ordered map. Boolean is let in by name, as value_key writes it a one-byte key of its
// own.
bool fast_type(const DataType& t) {
  if (t.is_byte_array() || t.id() == TypeId::Boolean) return true;
  if (t.is_nested() || t.is_unsupported_layout() || t.id() == TypeId::Null) return false;
  return t.primitive_width().has_value();
}

// The bytes that identify a present value of a fast type.
void value_key(const col::Array& a, int64_t i, std::string& key) {
  // The caller reuses this buffer from row to row, and the Boolean case appends to it, so an old
  // key must go first.
  key.clear();
  const DataType& t = a.type();
  switch (t.id()) {
    case TypeId::Utf8:
      key = static_cast<const col::StringArray&>(a).value(i);
      return;
    case TypeId::LargeUtf8:
      key = static_cast<const col::LargeStringArray&>(a).value(i);
      return;
    case TypeId::Binary:
      key = static_cast<const col::BinaryArray&>(a).value(i);
      return;
    case TypeId::LargeBinary:
      key = static_cast<const col::LargeBinaryArray&>(a).value(i);
      return;
    case TypeId::Boolean:
      key.push_back(static_cast<const col::BooleanArray&>(a).value(i) ? '\1' : '\0');
      return;
    default: {
      // Fixed-width values, floats too, by their bits: values are equal
      // exactly when their bits are (the zeros and NaNs of either sign
      // are values of their own).
      const int64_t w = *t.primitive_width();
      // A sliced array shares its parent's buffer, so its offset counts too: offset 10, row 2 and
      // width 4 start at byte 48.
      const uint8_t* base = a.data().buffer(0).data() + (a.offset() + i) * w;
      key.assign(reinterpret_cast<const char*>(base), size_t(w));
      return;
    }
  }
}

}  // namespace

// The type must be examined before it is moved away. Members are initialised in the order the
// class declares them, not in the order written here, so fast_ has to be declared ahead of type_.
ValueGrouper::ValueGrouper(DataType type) : fast_(fast_type(type)), type_(std::move(type)) {}

// Takes a value with a whole set of rows, which is how update brings in the old index before new
// batches arrive. A value already known has its rows united with the new ones. The lookup maps
// hold slot numbers, not pointers, since slots_ may move as it grows.
void ValueGrouper::add_entry(ScalarValue value, RowIdTreeMap rows) {
  size_t slot;
  if (value.is_null()) {
    if (!null_slot_) {
      null_slot_ = slots_.size();
      slots_.push_back(Slot{ScalarValue::null(type_), {}});
    }
    slot = *null_slot_;
  } else if (fast_ && value.type().equals_datatype(type_)) {
    // The value is made a one-element array so that its key bytes come from the same code as those
    // of add_batch; otherwise old and new rows of one value could end up in two slots.
    std::string key;
    value_key(*value.as_array(), 0, key);
    // The size before the push is the number of the new slot. If the key is already there,
    // try_emplace ignores it and keeps the old number.
    auto [it, fresh] = fast_keys_.try_emplace(std::move(key), slots_.size());
    if (fresh) slots_.push_back(Slot{std::move(value), {}});
    slot = it->second;
  } else {
    auto [it, fresh] = slow_keys_.try_emplace(OrderableScalarValue{value}, slots_.size());
    if (fresh) slots_.push_back(Slot{std::move(value), {}});
    slot = it->second;
  }
  mask::row_id_tree_map_union_assign(slots_[slot].rows, std::move(rows));
}

// Column 0 holds the values and column 1 the row ids. Slots are numbered by first appearance:
// values a, null, a with ids 5, 6, 9 give slot 0 with rows 5 and 9, and slot 1, the null one, with
// row 6.
Status ValueGrouper::add_batch(const RecordBatch& batch) {
  if (batch.num_columns() < 2)
    return pv::Err(Error::internal("bitmap training batches need a value and a row id column"));
  const col::Array& values = *batch.column(0);
  const auto* ids = col::as_primitive<col::UInt64Type>(*batch.column(1));
  if (!ids) return pv::Err(Error::internal("bitmap training row ids must be UInt64"));
  // A column of type Null is let through for an index of any type.
  if (!values.type().equals_datatype(type_) && !(values.type().id() == TypeId::Null))
    return pv::Err(Error::internal(fmt::format("bitmap training values of type {} in an index of type {}",
                                               values.type().to_string(), type_.to_string())));
  // The grouper switches to the ordered map when the first value is not of a
  // type with a byte key; fast and slow keys never mix.
  std::string key;
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    // A row without an id cannot be addressed, so it is left out even when it has a value.
    if (ids->is_null(i)) continue;
    const uint64_t addr = ids->value(i);
    size_t slot;
    if (values.is_null(i)) {
      if (!null_slot_) {
        null_slot_ = slots_.size();
        slots_.push_back(Slot{ScalarValue::null(type_), {}});
      }
      slot = *null_slot_;
    } else if (fast_) {
      value_key(values, i, key);
      // Looking up first means the key is copied only for a value not seen before; the buffer
      // itself stays with the loop for the next row.
      auto it = fast_keys_.find(key);
      if (it == fast_keys_.end()) {
        it = fast_keys_.emplace(key, slots_.size()).first;
        slots_.push_back(Slot{ScalarValue::from_array(values, i), {}});
      }
      slot = it->second;
    } else {
      auto v = ScalarValue::from_array(values, i);
      auto [it, fresh] = slow_keys_.try_emplace(OrderableScalarValue{v}, slots_.size());
      if (fresh) slots_.push_back(Slot{std::move(v), {}});
      slot = it->second;
    }
    mask::row_id_tree_map_insert(slots_[slot].rows, addr);
  }
  return {};
}

// Entries come out in order of first appearance, not sorted. The maps and the null slot are
// cleared along with the slots they number, which leaves an empty grouper of the same type.
ValueEntries ValueGrouper::take() {
  ValueEntries out;
  out.reserve(slots_.size());
  for (auto& s : slots_) out.emplace_back(std::move(s.value), std::move(s.rows));
  slots_.clear();
  fast_keys_.clear();
  slow_keys_.clear();
  null_slot_.reset();
  return out;
}

// ---------------------------------------------------------------------------
// File

void serialize_row_set(const RowIdTreeMap& set, std::vector<uint8_t>& out) {
  // Least significant byte first, whatever the machine: 258 is written as 02 01 00 00.
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
  };
  // The format is the number of fragments, then for each its id, a byte length and the bitmap.
  // Fragment 7 selected whole is the three numbers 1, 7, 0, twelve bytes in all.
  put32(uint32_t(set.inner.size()));
  std::vector<uint8_t> bm;
  for (const auto& [frag, sel] : set.inner) {
    put32(frag);
    if (std::holds_alternative<mask::Full>(sel)) {
      // Length 0 stands for the whole fragment. It cannot be mistaken for an empty bitmap, which
      // still serializes to a header of some bytes.
      put32(0);
      continue;
    }
    bm.clear();
    mask::bitmap_serialize_portable_no_runs(std::get<mask::Bitmap>(sel), bm);
    put32(uint32_t(bm.size()));
    out.insert(out.end(), bm.begin(), bm.end());
  }
}

// Both columns are built in memory before the file is created, so entries that cannot be encoded
// leave no file behind. Keys and sets are paired by row, so the two loops must walk the entries in
// the same order.
Task<Status> store_bitmap_index(ValueEntries entries, IndexFileStoreRef store) {
  std::vector<ScalarValue> keys;
  keys.reserve(entries.size());
  for (const auto& e : entries) keys.push_back(e.first);
  auto key_array = scalars_to_array(keys);
  if (!key_array) co_return pv::Err(std::move(key_array).error());
  std::vector<uint8_t> bytes;
  bytes.reserve(1024);
  // One more offset than there are entries: sets of 20 and 12 bytes give 0, 20, 32, and set i lies
  // between offsets i and i + 1.
  std::vector<int32_t> offsets{0};
  offsets.reserve(entries.size() + 1);
  for (const auto& e : entries) {
    serialize_row_set(e.second, bytes);
    // The check must come before the cast below, since Binary offsets are signed 32-bit numbers
    // and a larger total would not fit.
    if (bytes.size() > kMaxBitmapBytes)
      co_return pv::Err(invalid_input("bitmap index too large: its serialized row sets exceed 2 GiB"));
    offsets.push_back(int32_t(bytes.size()));
  }
  auto bitmaps = from_arrow(
      col::BinaryArray::try_new(col::Buffer::from_vector(offsets), col::Buffer::from_vector(bytes), std::nullopt));
  if (!bitmaps) co_return pv::Err(std::move(bitmaps).error());
  auto schema = col::Schema::make({col::Field::make("keys", key_array.value()->type(), true),
                                   col::Field::make("bitmaps", DataType::binary(), true)});
  auto batch = from_arrow(RecordBatch::try_new(schema, {key_array.value(), bitmaps.value()}));
  if (!batch) co_return pv::Err(std::move(batch).error());
  VX_CO_AWAIT_TRY(auto writer, store->create_file(std::string(kBitmapLookupFile), schema));
  VX_CO_AWAIT_OK(writer->append_batch(std::move(batch).value()));
  VX_CO_AWAIT_OK(writer->close());
  co_return Status{};
}

// Rebuilds the map from a stored batch, checking each row, as the file may hold anything. Rows
// need not be sorted by key, since the map orders them. The first bad row refuses the whole index.
Result<std::shared_ptr<const BitmapIndex>> bitmap_index_from_batch(const RecordBatch& batch, IndexFileStoreRef store) {
  if (batch.num_rows() == 0) return pv::Err(Error::internal("attempt to load bitmap index from empty record batch"));
  if (batch.num_columns() < 2)
    return pv::Err(Error::internal("bitmap index file must have a keys and a bitmaps column"));
  const auto* sets = dynamic_cast<const col::BinaryArray*>(batch.column(1).get());
  if (!sets || batch.column(1)->type().id() != TypeId::Binary)
    return pv::Err(Error::internal(
        fmt::format("bitmap index column bitmaps must be Binary, found {}", batch.column(1)->type().to_string())));
  const col::Array& keys = *batch.column(0);
  ValueRowsMap index_map;
  RowIdTreeMap null_map;
  uint64_t size = 0;
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    ScalarValue key = ScalarValue::from_array(keys, i);
    if (sets->is_null(i)) return pv::Err(Error::internal(fmt::format("bitmap index row {} has no row set", i)));
    std::string_view raw = sets->value(i);
    auto set = mask::row_id_tree_map_deserialize_from(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
    if (!set) return pv::Err(std::move(set).error());
    // A fragment taken whole has neither a row count nor a list of offsets, and the counting and
    // the flat layout below need both. The serialized form can express it, so it has to be refused
    // here.
    for (const auto& [frag, sel] : set.value().inner)
      if (std::holds_alternative<mask::Full>(sel))
        return pv::Err(Error::internal(fmt::format("bitmap index row {} selects all of fragment {}", i, frag)));
    // An estimate made from the stored bytes, not the memory the decoded sets occupy; the size
    // methods report it.
    size += sizeof(ScalarValue) + key.as_array()->get_array_memory_size() + raw.size();
    // If a key comes twice, null or not, the later row replaces the earlier one; their sets are
    // not united.
    if (key.is_null()) {
      null_map = std::move(set).value();
    } else {
      index_map.insert_or_assign(OrderableScalarValue{std::move(key)}, ValueRows(std::move(set).value()));
    }
  }
  std::shared_ptr<const BitmapIndex> index = std::make_shared<const BitmapIndex>(
      std::move(index_map), std::move(null_map), size, std::move(store), keys.type());
  return index;
}

// The whole file is read in one go, so the index needs no further reads to answer a query.
Task<Result<std::shared_ptr<const BitmapIndex>>> load_bitmap_index(IndexFileStoreRef store) {
  VX_CO_AWAIT_TRY(auto reader, store->open_file(std::string(kBitmapLookupFile)));
  VX_CO_AWAIT_TRY(auto batch, reader->read_rows(0, reader->row_count(), std::nullopt));
  co_return bitmap_index_from_batch(batch, std::move(store));
}

// ---------------------------------------------------------------------------
// Index

ValueRows::ValueRows(RowIdTreeMap r) : rows(std::move(r)), len(mask::row_id_tree_map_len(rows).value_or(0)) {}

std::string BitmapIndex::debug() const {
  std::string s;
  pv::DebugWriter w(s);
  w.record("BitmapIndex")
      .field_with("index_map",
                  [&](pv::DebugWriter& d) {
                    auto m = d.map();
                    for (const auto& [key, rows] : index_map_) m.entry(key, rows.rows);
                    m.finish();
                  })
      .field("null_map", null_map_.rows)
      .field("index_map_size_bytes", index_map_size_bytes_)
      .field_with("store", [&](pv::DebugWriter& d) { d.write(store_->debug()); })
      .finish();
  return s;
}

size_t BitmapIndex::total_size() const {
  SizeContext ctx;
  return sizeof(*this) + size_of_children(ctx);
}

// Several indexes may share one store, so its size is added only on the first visit within this
// context.
size_t BitmapIndex::size_of_children(SizeContext& ctx) const {
  size_t n = size_t(index_map_size_bytes_);
  if (ctx.first_visit(store_.get())) n += store_->size_of_children(ctx);
  return n;
}

Result<std::shared_ptr<const VectorIndex>> BitmapIndex::as_vector_index() const {
  return pv::Err(not_supported("BitmapIndex is not a vector index"));
}

// Counts the distinct present values; the set of null rows is not among them.
Result<pv::json::Value> BitmapIndex::statistics() const {
  return pv::json::Value(pv::json::Object{{"num_bitmaps", pv::json::Value(uint64_t(index_map_.size()))}});
}

Task<Result<Roaring>> BitmapIndex::included_fragments() const {
  co_return pv::Err(not_supported("included_fragments is not supported by the bitmap index"));
}

// Gives pointers into this index, valid as long as it lives. A value the index lacks adds nothing,
// whereas null adds the null set even when that is empty. Repeats are kept: IN (3, 3, null) with 3
// present gives three pointers, so callers that add up rows must drop duplicates first.
Result<std::vector<const ValueRows*>> BitmapIndex::selected_sets(const ScalarQueryInterface& query) const {
  const auto* sq = query_cast<SargableQuery>(query);
  if (!sq) return pv::Err(invalid_input("the bitmap index answers sargable queries only"));
  const auto& v = sq->variant();
  std::vector<const ValueRows*> selected;
  auto lookup = [&](const ScalarValue& value) {
    if (value.is_null()) {
      selected.push_back(&null_map_);
      return;
    }
    auto it = index_map_.find(OrderableScalarValue{value});
    if (it != index_map_.end()) selected.push_back(&it->second);
  };
  if (auto* e = std::get_if<SargableQuery::Equals>(&v)) {
    lookup(e->value);
    return selected;
  }
  if (std::holds_alternative<SargableQuery::IsNull>(v)) {
    selected.push_back(&null_map_);
    return selected;
  }
  if (auto* in = std::get_if<SargableQuery::IsIn>(&v)) {
    for (const auto& x : in->values) lookup(x);
    return selected;
  }
  if (auto* r = std::get_if<SargableQuery::Range>(&v)) {
    auto [it, stop] = range_entries(*r);
    for (; it != stop; ++it) selected.push_back(&it->second);
    return selected;
  }
  return pv::Err(not_supported("full text search is not supported for bitmap indexes"));
}

// Finds a range as a start and a stop one past its last entry. With keys 1, 3, 5, 8, the range
// above 3 up to and including 8 starts at 5 and stops at the end. Null rows are kept outside the
// map, so no range reaches them.
std::pair<ValueRowsMap::const_iterator, ValueRowsMap::const_iterator> BitmapIndex::range_entries(
    const SargableQuery::Range& r) const {
  const auto none = std::make_pair(index_map_.end(), index_map_.end());
  btree::KeyLess less;
  const ScalarValue* lv = bound_value(r.lower);
  const ScalarValue* uv = bound_value(r.upper);
  // Reversed bounds would put the start beyond the stop, and a walk between them would run off the
  // end of the map.
  if (lv && uv && less(OrderableScalarValue{*uv}, OrderableScalarValue{*lv})) return none;
  auto it = index_map_.begin();
  if (auto* i = std::get_if<Included>(&r.lower)) it = index_map_.lower_bound(OrderableScalarValue{i->value});
  if (auto* x = std::get_if<Excluded>(&r.lower)) it = index_map_.upper_bound(OrderableScalarValue{x->value});
  auto stop = index_map_.end();
  if (auto* i = std::get_if<Included>(&r.upper)) stop = index_map_.upper_bound(OrderableScalarValue{i->value});
  // With both ends excluding 3 among keys 1, 3, 5, the start is 5 and the stop is 3, the crossed
  // case caught below.
  if (auto* x = std::get_if<Excluded>(&r.upper)) stop = index_map_.lower_bound(OrderableScalarValue{x->value});
  // An empty range (equal excluded ends) leaves the start past the stop;
  // else the stop lies at or after the start, and the walk needs no
  // comparison of keys.
  if (it == index_map_.end() || (stop != index_map_.end() && less(stop->first, it->first))) return none;
  return {it, stop};
}

// Holds a value only if each fragment's rows fill 0 to its last offset without a gap. Sets {0, 2}
// and {1, 3} do: 4 rows, last offset 3. Sets {0, 2} and {3} do not, with 3 rows. Adding up
// cardinalities relies on a row being in one set only. The outcome, even an empty one, is worked
// out once for all threads.
const std::optional<ValueRows>& BitmapIndex::all_rows() const {
  std::call_once(all_rows_once_, [this] {
    // Per fragment, how many rows the sets hold and the last offset.
    std::map<uint32_t, std::pair<uint64_t, uint32_t>> seen;
    auto add = [&](const ValueRows& v) {
      for (const auto& [fragment, selection] : v.rows.inner) {
        const auto* bits = std::get_if<mask::Bitmap>(&selection);
        if (!bits) return false;
        if (bits->isEmpty()) continue;
        auto& [rows, last] = seen[fragment];
        rows += bits->cardinality();
        last = std::max(last, bits->maximum());
      }
      return true;
    };
    if (!add(null_map_)) return;
    for (const auto& [value, rows] : index_map_)
      if (!add(rows)) return;
    RowIdTreeMap all;
    for (const auto& [fragment, counted] : seen) {
      const auto& [rows, last] = counted;
      if (rows != uint64_t(last) + 1) return;
      // With no gaps, the fragment is one range, which run encoding keeps very small however many
      // rows it has.
      mask::Bitmap range;
      range.addRange(0, uint64_t(last) + 1);
      range.runOptimize();
      mask::row_id_tree_map_insert_bitmap(all, fragment, std::move(range));
    }
    all_rows_.emplace(std::move(all));
  });
  return all_rows_;
}

namespace {
// From this many sets on, a union is gathered from the flat layout.
constexpr size_t kFlatUnionSets = 256;
}  // namespace

// Lays the sets of each fragment end to end in one array, set k from starts[k] up to starts[k +
// 1]. With null rows {4}, a value with {0, 2} and the next with {1}, starts is 0, 1, 3, 4, offsets
// is 4, 0, 2, 1, and end is 5. Runs of neighbouring sets can then be counted by one subtraction.
const std::optional<BitmapIndex::FlatRows>& BitmapIndex::flat_rows() const {
  std::call_once(flat_rows_once_, [this] {
    std::vector<const ValueRows*> sets;
    sets.reserve(index_map_.size() + 1);
    // The null set takes position 0 even when empty, so the values follow from position 1 in key
    // order. flat_plan relies on this when it computes the sets left out.
    sets.push_back(&null_map_);
    for (const auto& [value, rows] : index_map_) sets.push_back(&rows);
    FlatRows flat;
    // The fragments every set names, ascending, and each set's count in
    // each: the starts are counted first, then the offsets written there.
    std::map<uint32_t, size_t> slot;
    for (const ValueRows* v : sets)
      for (const auto& [fragment, selection] : v->rows.inner) {
        // A set that takes a fragment whole has no offsets to list; leaving here keeps flat_rows_
        // empty, and searches use the sets themselves.
        if (!std::holds_alternative<mask::Bitmap>(selection)) return;
        slot.emplace(fragment, 0);
      }
    // The map is walked by ascending id, so the fragments get their places in that order, which
    // flat_addresses needs for ascending output.
    for (auto& [fragment, at] : slot) {
      at = flat.fragments.size();
      flat.fragments.emplace_back();
      flat.fragments.back().id = fragment;
      flat.fragments.back().starts.assign(sets.size() + 1, 0);
    }
    for (size_t k = 0; k < sets.size(); ++k)
      for (const auto& [fragment, selection] : sets[k]->rows.inner) {
        const auto& bits = std::get<mask::Bitmap>(selection);
        auto& f = flat.fragments[slot[fragment]];
        // Counts are stored one place to the right, so the running sum below turns them into
        // starts in place. A set that lacks the fragment keeps 0 and gets an empty stretch.
        f.starts[k + 1] = uint32_t(bits.cardinality());
        if (!bits.isEmpty()) f.end = std::max(f.end, bits.maximum() + 1);
      }
    for (auto& f : flat.fragments) {
      for (size_t k = 0; k < sets.size(); ++k) f.starts[k + 1] += f.starts[k];
      f.offsets.resize(f.starts.back());
    }
    for (size_t k = 0; k < sets.size(); ++k)
      for (const auto& [fragment, selection] : sets[k]->rows.inner) {
        auto& f = flat.fragments[slot[fragment]];
        // Each set writes exactly the stretch counted for it above, in ascending order, so the
        // array is filled without gaps or overlap.
        std::get<mask::Bitmap>(selection).toUint32Array(f.offsets.data() + f.starts[k]);
      }
    flat.position.reserve(sets.size());
    // Sets are found again by address, so the map's entries must not move or change while the
    // layout is in use.
    for (size_t k = 0; k < sets.size(); ++k) flat.position.emplace(sets[k], uint32_t(k));
    flat_rows_.emplace(std::move(flat));
  });
  return flat_rows_;
}

// Turns the chosen sets into half-open runs of positions. An IN list whose sets stand at 7, 3, 4,
// 3 becomes 3, 4, 7 and then the runs (3, 5) and (7, 8).
BitmapIndex::SetRuns BitmapIndex::flat_runs(const FlatRows& flat, const ScalarQueryInterface& query,
                                             const std::vector<const ValueRows*>& selected) {
  SetRuns runs;
  if (selected.empty()) return runs;
  // A range selects consecutive values, which the layout holds in key
  // order: one run from the first.
  const auto* sq = query_cast<SargableQuery>(query);
  if (sq && std::holds_alternative<SargableQuery::Range>(sq->variant())) {
    // Correct only because selected_sets lists a range in key order with nothing skipped; the
    // first position and the count are then enough.
    const uint32_t from = flat.position.at(selected.front());
    runs.emplace_back(from, from + uint32_t(selected.size()));
    return runs;
  }
  // Else the sets' positions, ascending, each once (an IN list may name a
  // value twice), then joined into runs of consecutive sets.
  std::vector<uint32_t> at;
  at.reserve(selected.size());
  for (const ValueRows* v : selected) at.push_back(flat.position.at(v));
  std::sort(at.begin(), at.end());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  for (uint32_t k : at) {
    if (!runs.empty() && runs.back().second == k) {
      ++runs.back().second;
    } else {
      runs.emplace_back(k, k + 1);
    }
  }
  return runs;
}

namespace {

// The rows of one fragment of the flat layout that the sets of `runs`
// hold, or with `others` the fragment's rows below its end they do not
// hold, handed to `emit` ascending. `words` is room for the fragment's bit
// array.
template <class Fragment, class Emit>
void each_flat_row(const Fragment& f, const std::vector<std::pair<uint32_t, uint32_t>>& runs, bool others,
                   std::vector<uint64_t>& words, Emit emit) {
  // Counting first spares a fragment the runs do not touch its bit array. With `others` the walk
  // goes on even at 0, as then every row below the end is wanted.
  size_t count = 0;
  for (const auto& [from, to] : runs) count += f.starts[to] - f.starts[from];
  if (count == 0 && !others) return;
  // One bit for each offset below the end: an end of 70 needs two words.
  words.assign((size_t(f.end) + 63) / 64, 0);
  for (const auto& [from, to] : runs)
    for (uint32_t k = f.starts[from]; k < f.starts[to]; ++k) {
      const uint32_t o = f.offsets[k];
      // Offsets ascend within a set but not from one set to the next; marking bits puts them in
      // order without a sort. Offset 70 is bit 6 of word 1.
      words[o >> 6] |= uint64_t(1) << (o & 63);
    }
  for (size_t w = 0; w < words.size(); ++w) {
    // With an end of 70, the inverted last word keeps its low 6 bits. When the end is a multiple
    // of 64 the word is full, and the cut is skipped because its mask would come out as 0 and wipe
    // the word.
    uint64_t bits = others ? ~words[w] : words[w];
    // The last word's bits past the end are no rows.
    if (others && w + 1 == words.size() && f.end % 64 != 0) bits &= (uint64_t(1) << (f.end % 64)) - 1;
    // Clearing the lowest set bit each time makes the loop run once per row rather than once per
    // bit.
    for (; bits; bits &= bits - 1) emit(uint32_t(w * 64 + size_t(__builtin_ctzll(bits))));
  }
}

}  // namespace

RowIdTreeMap BitmapIndex::flat_union(const FlatRows& flat, const SetRuns& runs) {
  RowIdTreeMap out;
  std::vector<uint64_t> words;
  std::vector<uint32_t> offsets;
  for (const auto& f : flat.fragments) {
    offsets.clear();
    each_flat_row(f, runs, false, words, [&](uint32_t o) { offsets.push_back(o); });
    // Fragments without a chosen row are left out of the result instead of being named with an
    // empty bitmap.
    if (offsets.empty()) continue;
    mask::Bitmap rows;
    rows.addMany(offsets.size(), offsets.data());
    mask::row_id_tree_map_insert_bitmap(out, f.id, std::move(rows));
  }
  return out;
}

// Lists the rows as addresses in ascending order. A first pass over the starts gives the total, so
// the output is reserved once and does not move while it grows.
std::vector<uint64_t> BitmapIndex::flat_addresses(const FlatRows& flat, const SetRuns& runs, bool others) {
  size_t total = 0;
  for (const auto& f : flat.fragments) {
    size_t held = 0;
    for (const auto& [from, to] : runs) held += f.starts[to] - f.starts[from];
    total += others ? size_t(f.end) - std::min<size_t>(held, f.end) : held;
  }
  std::vector<uint64_t> out;
  out.reserve(total);
  std::vector<uint64_t> words;
  // The layout lists its fragments by id, ascending.
  for (const auto& f : flat.fragments) {
    const uint64_t base = uint64_t(f.id) << 32;
    each_flat_row(f, runs, others, words, [&](uint32_t o) { out.push_back(base | o); });
  }
  return out;
}

// True for a range that holds more than half of all rows: 501 of 1000 qualify, 500 do not. It
// needs the set of all rows, so it is false wherever all_rows finds gaps. That set is asked for
// last, as the first call has to build it.
bool BitmapIndex::selects_most_rows(const ScalarQueryInterface& query,
                                    const std::vector<const ValueRows*>& selected) const {
  const auto* sq = query_cast<SargableQuery>(query);
  if (!sq || !std::holds_alternative<SargableQuery::Range>(sq->variant()) || selected.empty()) return false;
  uint64_t chosen = 0;
  for (const ValueRows* v : selected) chosen += v->len;
  const auto& all = all_rows();
  return all && chosen * 2 > all->len;
}

// Gives the sets a range leaves out, or nullopt when subtracting them would not pay. A result also
// means that all_rows holds a value, which the callers dereference without asking again.
std::optional<std::vector<const ValueRows*>> BitmapIndex::left_out_sets(
    const ScalarQueryInterface& query, const std::vector<const ValueRows*>& selected) const {
  if (!selects_most_rows(query, selected)) return std::nullopt;
  // A range selects consecutive values: those before its first and after
  // its last are left out, with the null rows.
  const auto [first, stop] = range_entries(std::get<SargableQuery::Range>(query_cast<SargableQuery>(query)->variant()));
  std::vector<const ValueRows*> out{&null_map_};
  for (auto it = index_map_.begin(); it != first; ++it) out.push_back(&it->second);
  for (auto it = stop; it != index_map_.end(); ++it) out.push_back(&it->second);
  return out;
}

// Returns the layout when the sets are many enough for it, else null. With 1000 values and a range
// of 900 holding most rows, 1001 - 900 = 101 sets are left out, fewer than 256, so the answer is
// null and the caller subtracts those instead.
const BitmapIndex::FlatRows* BitmapIndex::flat_road(const ScalarQueryInterface& query,
                                                    const std::vector<const ValueRows*>& selected) const {
  if (selected.size() < kFlatUnionSets) return nullptr;
  // A range over most of the rows leaves out the null rows' set and the
  // values outside it: gathered from the layout when those are many too.
  if (selects_most_rows(query, selected) && index_map_.size() + 1 - selected.size() < kFlatUnionSets) return nullptr;
  const auto& flat = flat_rows();
  return flat ? &*flat : nullptr;
}

Result<RowIdTreeMap> BitmapIndex::search_sync(const ScalarQueryInterface& query) const {
  pv::tracing::Span span;
  if (pv::tracing::enabled(pv::tracing::Level::debug))
    span = pv::tracing::Span::make(pv::tracing::Level::debug, "vexil_index::scalar::bitmap", "bitmap_search");
  auto entered = span.enter();
  auto selected = PV_TRY(selected_sets(query));
  // A single set is copied as it stands. With none selected, both roads below decline and the
  // union of no sets is returned.
  if (selected.size() == 1) return selected[0]->rows;
  // Many sets: the rows selected gathered from the flat layout. A range
  // over most of the rows that leaves out a few: every row less those,
  // rather than the union of the many sets it selects.
  if (const FlatRows* flat = flat_road(query, selected)) return flat_union(*flat, flat_runs(*flat, query, selected));
  if (auto left_out = left_out_sets(query, selected)) {
    // Works on a copy, since the kept set of all rows serves later searches too.
    RowIdTreeMap out = all_rows()->rows;
    std::vector<const RowIdTreeMap*> sets;
    sets.reserve(left_out->size());
    for (const ValueRows* v : *left_out) sets.push_back(&v->rows);
    mask::row_id_tree_map_difference_assign(out, mask::row_id_tree_map_union_all(sets));
    return out;
  }
  std::vector<const RowIdTreeMap*> sets;
  sets.reserve(selected.size());
  for (const ValueRows* v : selected) sets.push_back(&v->rows);
  return mask::row_id_tree_map_union_all(sets);
}

// Adds the lengths kept with the sets, with no set opened. A value named twice in an IN list
// counts twice, so the estimate can exceed the true number. A refused query gives nullopt here,
// not its error.
std::optional<uint64_t> BitmapIndex::estimated_rows(const ScalarQueryInterface& query) const {
  auto selected = selected_sets(query);
  if (!selected) return std::nullopt;
  uint64_t n = 0;
  for (const ValueRows* v : selected.value()) n += v->len;
  return n;
}

Task<Result<std::optional<uint64_t>>> BitmapIndex::count_rows(ScalarQueryRef query, CountScope scope) const {
  co_return count_selected(*query, scope.fragments, scope.blocked);
}

namespace {

// The rows of `sets` (distinct, disjoint) in `fragments` (ascending ids),
// less the rows `blocked` names; none when a set holds a fragment whole.
std::optional<uint64_t> count_in(const std::vector<const ValueRows*>& sets, std::span<const uint32_t> fragments,
                                 const RowIdTreeMap* blocked) {
  // Cardinalities are simply added, so a row in two of the sets would be counted twice. The
  // fragment ids must be ascending for the binary search.
  uint64_t n = 0;
  for (const ValueRows* v : sets) {
    for (const auto& [frag, sel] : v->rows.inner) {
      if (!std::binary_search(fragments.begin(), fragments.end(), frag)) continue;
      const auto* bits = std::get_if<mask::Bitmap>(&sel);
      if (!bits) return std::nullopt;
      uint64_t kept = bits->cardinality();
      if (blocked) {
        if (auto it = blocked->inner.find(frag); it != blocked->inner.end()) {
          const auto* gone = std::get_if<mask::Bitmap>(&it->second);
          // Only blocked rows that the set really holds are taken off: 10 rows of which 3 are
          // blocked leave 7. A fragment blocked whole leaves none.
          kept = gone ? kept - bits->and_cardinality(*gone) : 0;
        }
      }
      n += kept;
    }
  }
  return n;
}

}  // namespace

// Counts without building the result. The flat layout knows only how many rows lie in a run, not
// which are blocked, so it serves only when nothing is blocked. A refused query gives nullopt, not
// its error.
std::optional<uint64_t> BitmapIndex::count_selected(const ScalarQueryInterface& query,
                                                    std::span<const uint32_t> fragments,
                                                    const RowIdTreeMap* blocked) const {
  // Through the flat layout: the stretches of the runs of sets counted,
  // fragment by fragment (less them from the fragment's rows where the
  // runs are the sets left out), with no set walked.
  if (auto plan = blocked ? std::nullopt : flat_plan(query)) {
    uint64_t n = 0;
    for (const auto& f : plan->flat->fragments) {
      if (!std::binary_search(fragments.begin(), fragments.end(), f.id)) continue;
      uint64_t held = 0;
      // The rows of a whole run come from one subtraction. Taking them from the end is right
      // because a plan has `others` set only where every fragment is filled without gaps.
      for (const auto& [from, to] : plan->runs) held += f.starts[to] - f.starts[from];
      n += plan->others ? uint64_t(f.end) - held : held;
    }
    return n;
  }
  auto selected = selected_sets(query);
  if (!selected) return std::nullopt;
  std::vector<const ValueRows*>& sets = selected.value();
  // A range over most of the rows: every row less the ones it leaves out.
  if (auto left_out = left_out_sets(query, sets)) {
    // Both counts go through the same fragments and the same blocked rows, so their difference is
    // the count for the range itself.
    auto all = count_in({&*all_rows()}, fragments, blocked);
    auto out = count_in(*left_out, fragments, blocked);
    if (all && out) return *all - *out;
  }
  // An IN list may name one value twice.
  std::sort(sets.begin(), sets.end());
  sets.erase(std::unique(sets.begin(), sets.end()), sets.end());
  return count_in(sets, fragments, blocked);
}

Task<Result<RowIdTreeMap>> BitmapIndex::search(ScalarQueryRef query) const { co_return search_sync(*query); }

Task<Result<std::optional<std::vector<uint64_t>>>> BitmapIndex::search_addresses(ScalarQueryRef query) const {
  using Out = std::optional<std::vector<uint64_t>>;
  auto now = search_addresses_at_once(*query);
  // An empty result is no error: it tells the caller to use search, which also reports why a query
  // is refused.
  if (!now) co_return Out();
  if (!now->has_value()) co_return pv::Err(std::move(*now).error());
  co_return Out(std::move(*now).value());
}

// Decides whether the flat layout can answer a query and with which runs; with `others` set, the
// runs name the sets to leave out. nullopt covers a refused query, too few sets and a missing
// layout alike.
std::optional<BitmapIndex::FlatPlan> BitmapIndex::flat_plan(const ScalarQueryInterface& query) const {
  const auto* sq = query_cast<SargableQuery>(query);
  if (!sq) return std::nullopt;
  const uint32_t sets = uint32_t(index_map_.size() + 1);
  // A range over many values: the run of their positions found from its
  // ends, with no walk over the values between.
  if (const auto* r = std::get_if<SargableQuery::Range>(&sq->variant())) {
    auto [first, stop] = range_entries(*r);
    size_t n = 0;
    // Counting stops at 256, so finding out that a range is wide costs the same however wide it
    // is.
    for (auto it = first; it != stop && n < kFlatUnionSets; ++it) ++n;
    if (n == kFlatUnionSets) {
      const auto& flat = flat_rows();
      if (!flat) return std::nullopt;
      // At least 256 entries were counted, so first points at a real one. A stop at the end of the
      // map has no position of its own and stands for the number of sets.
      const uint32_t from = flat->position.at(&first->second);
      const uint32_t to = stop == index_map_.end() ? sets : flat->position.at(&stop->second);
      uint64_t chosen = 0;
      for (const auto& f : flat->fragments) chosen += f.starts[to] - f.starts[from];
      const auto& all = all_rows();
      // Most rows, and few values left out: every row less theirs.
      const bool others = all && chosen * 2 > all->len && sets - (to - from) < kFlatUnionSets;
      FlatPlan plan{&*flat, {}, others};
      if (!others) {
        plan.runs.emplace_back(from, to);
      } else {
        // With 1000 values and a range at positions 101 up to 951, 1001 - 850 = 151 sets are left
        // out, in the runs (0, 101) and (951, 1001). The first run takes in the null set at
        // position 0.
        if (from > 0) plan.runs.emplace_back(0, from);
        if (to < sets) plan.runs.emplace_back(to, sets);
      }
      return plan;
    }
  }
  // Fewer values, or other queries: from their sets.
  auto selected = selected_sets(query);
  // Refusals and single sets are left to the search, which gives the error or copies the one set.
  if (!selected || selected.value().size() <= 1) return std::nullopt;
  const FlatRows* flat = flat_road(query, selected.value());
  // A range of fewer than 256 values may still hold most rows. flat_road declines it, but the
  // layout can list every row less the sets left out.
  const bool others = !flat && selects_most_rows(query, selected.value());
  if (others)
    if (const auto& made = flat_rows()) flat = &*made;
  if (!flat) return std::nullopt;
  FlatPlan plan{flat, flat_runs(*flat, query, selected.value()), others};
  if (others) {
    // The sets left out: the null rows' and the values outside the range,
    // around its one run.
    const auto [from, to] = plan.runs.front();
    // The run's ends were copied out above, so they outlive the clearing.
    plan.runs.clear();
    if (from > 0) plan.runs.emplace_back(0, from);
    if (to < sets) plan.runs.emplace_back(to, sets);
  }
  return plan;
}

// Answers without suspending, with the addresses ascending, or gives nullopt when flat_plan has no
// plan.
std::optional<Result<std::vector<uint64_t>>> BitmapIndex::search_addresses_at_once(
    const ScalarQueryInterface& query) const {
  // Listed from the flat layout: the union of many sets, or every row less
  // those of the few sets a range over most rows leaves out. Other
  // searches (and their refusals) are the search's.
  auto plan = flat_plan(query);
  if (!plan) return std::nullopt;
  // The search runs in its span, as `search` does; the choice of road above
  // reads only what the index holds.
  pv::tracing::Span span;
  if (pv::tracing::enabled(pv::tracing::Level::debug))
    span = pv::tracing::Span::make(pv::tracing::Level::debug, "vexil_index::scalar::bitmap", "bitmap_search");
  auto entered = span.enter();
  return Result<std::vector<uint64_t>>(flat_addresses(*plan->flat, plan->runs, plan->others));
}

// A mapped address is replaced, one mapped to nothing is dropped, and one the mapping lacks stays.
// Rows {1, 2, 3} with 2 mapped to 9 and 3 to nothing become {1, 9}.
RowIdTreeMap remap_row_set(const RowIdTreeMap& rows, const RowAddrMapping& mapping) {
  RowIdTreeMap out;
  auto ids = mask::row_id_tree_map_row_ids(rows);
  // A set whose rows cannot be listed is returned as it is, without remapping.
  if (!ids) return rows;
  for (uint64_t a : *ids) {
    auto it = mapping.find(a);
    if (it == mapping.end()) {
      mask::row_id_tree_map_insert(out, a);
    } else if (it->second) {
      mask::row_id_tree_map_insert(out, *it->second);
    }
  }
  return out;
}

// Writes a remapped copy to `dest` and leaves this index as it was. A value whose rows are all
// dropped keeps its key, with an empty set.
Task<Status> BitmapIndex::remap(const RowAddrMapping& mapping, IndexFileStoreRef dest) const {
  ValueEntries entries;
  entries.reserve(index_map_.size() + 1);
  for (const auto& [k, v] : index_map_) entries.emplace_back(k.value, remap_row_set(v.rows, mapping));
  if (!null_map_.rows.inner.empty())
    entries.emplace_back(ScalarValue::null(value_type_), remap_row_set(null_map_.rows, mapping));
  co_return co_await store_bitmap_index(std::move(entries), std::move(dest));
}

// Writes the old entries and the new rows together to `dest`; this index does not change. Old rows
// are only added to, never removed, and the old sets are copied into the grouper. The file is
// written after the stream has ended, so a failing batch leaves none.
Task<Status> BitmapIndex::update(SendableRecordBatchStream new_data, IndexFileStoreRef dest) const {
  ValueGrouper grouper(value_type_);
  for (const auto& [k, v] : index_map_) grouper.add_entry(k.value, v.rows);
  if (!null_map_.rows.inner.empty()) grouper.add_entry(ScalarValue::null(value_type_), null_map_.rows);
  for (;;) {
    auto item = co_await new_data->next();
    if (!item) break;
    if (!item->has_value()) co_return pv::Err(vexil_core::error_from_query_engine_error(std::move(*item).error()));
    auto st = grouper.add_batch(item->value());
    if (!st) co_return pv::Err(std::move(st).error());
  }
  co_return co_await store_bitmap_index(grouper.take(), std::move(dest));
}

// Reads the rows in any order, as the grouper needs no sorting. The type of the first field
// becomes the index's type, which each batch is then checked against.
Task<Status> build_bitmap_index(std::unique_ptr<TrainingFeed> source, IndexFileStoreRef store) {
  VX_CO_AWAIT_TRY(auto stream, source->unsorted_chunks(4096));
  const auto schema = stream->schema();
  if (schema->num_fields() < 2) co_return pv::Err(Error::internal("bitmap training needs a value and a row id column"));
  ValueGrouper grouper(schema->field(0).type());
  for (;;) {
    auto item = co_await stream->next();
    if (!item) break;
    if (!item->has_value()) co_return pv::Err(vexil_core::error_from_query_engine_error(std::move(*item).error()));
    auto st = grouper.add_batch(item->value());
    if (!st) co_return pv::Err(std::move(st).error());
  }
  ValueEntries entries = grouper.take();
  // No keys: their array cannot be built, and no file is created.
  co_return co_await store_bitmap_index(std::move(entries), std::move(store));
}

}  // namespace vexil_index::scalar::bitmap
