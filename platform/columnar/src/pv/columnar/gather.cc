/*
 * Builds one output array out of row ranges taken from several source arrays of the same type.
 * Gatherer::make picks an implementation by type and builds child gatherers for nested types;
 * callers then append ranges with extend() and null rows with extend_nulls() in output order, and
 * call finish() last. For types other than Null, a shared base records validity and length while
 * the derived class copies values, so the two stay in step. Sources are held as plain pointers and
 * must outlive the gathering. Dictionary arrays first get one common dictionary, and their keys
 * are translated while they are copied.
 */
#include "pv/columnar/internal/gather.h"

#include <fmt/format.h>

#include <limits>
#include <string_view>
#include <unordered_map>

#include "pv/columnar/internal/dispatch.h"

namespace pv::columnar::internal {

namespace {

// Fixes the order of work for the gatherers that hold values: validity first, then values, then
// len_. Derived classes implement only the two value hooks, which must add exactly as many slots
// as the validity builder received, or rows and null bits drift apart.
class Base : public Gatherer {
 public:
  Base(DataType type, std::vector<const ArrayData*> sources, size_t capacity)
      : type_(std::move(type)), sources_(std::move(sources)), nulls_(capacity) {}

  void extend(size_t src, int64_t start, int64_t end) final {
    // Empty and reversed ranges end here, so the hooks can rely on end > start.
    if (end <= start) return;
    // Row numbers are passed without s.offset(); it is the hooks that read raw buffers which add
    // the offset themselves.
    nulls_.append_nulls_range(sources_[src]->nulls(), size_t(start), size_t(end - start));
    extend_values(*sources_[src], src, start, end);
    len_ += end - start;
  }
  void extend_nulls(int64_t n) final {
    if (n <= 0) return;
    nulls_.append_n_nulls(size_t(n));
    extend_null_values(n);
    len_ += n;
  }

 protected:
  virtual void extend_values(const ArrayData& s, size_t src, int64_t start, int64_t end) = 0;
  virtual void extend_null_values(int64_t n) = 0;
  std::optional<NullBuffer> take_nulls() { return nulls_.finish(); }

  DataType type_;
  std::vector<const ArrayData*> sources_;
  NullBufferBuilder nulls_;
};

// A Null array has neither values nor validity to copy, so counting rows is enough and the source
// index is ignored.
class NullGatherer final : public Gatherer {
 public:
  void extend(size_t, int64_t start, int64_t end) override { len_ += std::max<int64_t>(0, end - start); }
  void extend_nulls(int64_t n) override { len_ += n; }
  Result<ArrayData> finish() override { return ArrayData::new_null(DataType::null(), len_); }
};

// Values of one byte width, copied as raw bytes whatever they represent.
class FixedGatherer final : public Base {
 public:
  FixedGatherer(DataType t, std::vector<const ArrayData*> s, size_t cap, size_t width)
      : Base(std::move(t), std::move(s), cap), width_(width), values_(cap * width) {}
  void extend_values(const ArrayData& s, size_t, int64_t start, int64_t end) override {
    // The raw buffer starts before the slice, hence the offset. With width 4, offset 2 and rows 1
    // to 3 (end excluded), 8 bytes are copied from byte 12.
    values_.extend_from_slice(s.buffer(0).data() + size_t(s.offset() + start) * width_, size_t(end - start) * width_);
  }
  // Null rows still take up a full slot, so that row i stays at byte i * width_.
  void extend_null_values(int64_t n) override { values_.extend_zeros(size_t(n) * width_); }
  Result<ArrayData> finish() override {
    return ArrayData::new_unchecked(type_, len_, take_nulls(), {values_.into_buffer()}, {});
  }

 private:
  size_t width_;
  MutableBuffer values_;
};

class BoolGatherer final : public Base {
 public:
  BoolGatherer(DataType t, std::vector<const ArrayData*> s, size_t cap)
      : Base(std::move(t), std::move(s), cap), bits_(cap) {}
  void extend_values(const ArrayData& s, size_t, int64_t start, int64_t end) override {
    // Booleans are packed, so the position and the length here count bits, and a range may start
    // in the middle of a byte.
    bits_.append_packed_range(s.buffer(0).data(), size_t(s.offset() + start), size_t(end - start));
  }
  void extend_null_values(int64_t n) override { bits_.append_n(size_t(n), false); }
  Result<ArrayData> finish() override {
    BooleanBuffer b = bits_.finish();
    return ArrayData::new_unchecked(type_, len_, take_nulls(), {b.inner()}, {});
  }

 private:
  BooleanBufferBuilder bits_;
};

// Strings and binaries with offsets of type O. Source offsets are rebased onto the end of the
// output, since the copied bytes land at a different position there.
template <class O>
class BytesGatherer final : public Base {
 public:
  BytesGatherer(DataType t, std::vector<const ArrayData*> s, size_t cap)
      : Base(std::move(t), std::move(s), cap), offsets_((cap + 1) * sizeof(O)) {
    // n rows need n + 1 offsets. This first zero also guarantees that the hooks find a last offset
    // to continue from.
    offsets_.push(O(0));
  }
  void extend_values(const ArrayData& s, size_t, int64_t start, int64_t end) override {
    const O* off = s.values<O>(0);
    O first = off[start];
    // Taken by value before the pushes below, which change what the last offset is. With source
    // offsets 0, 3, 5, 9, rows 1 to 3 and an output ending at 10, bytes 3 to 9 are copied and 12
    // and 16 are pushed.
    O last_out = offsets_.typed_data<O>()[offsets_.typed_len<O>() - 1];
    values_.extend_from_slice(s.buffer(1).data() + size_t(first), size_t(off[end] - first));
    // Counted in 64 bits apart from the offsets, because an O of 32 bits could not show that the
    // limit was passed; finish() tests this total.
    total_ += uint64_t(off[end] - first);
    offsets_.reserve(size_t(end - start) * sizeof(O));
    for (int64_t i = start + 1; i <= end; ++i) offsets_.push(O(last_out + (off[i] - first)));
  }
  void extend_null_values(int64_t n) override {
    O last = offsets_.typed_data<O>()[offsets_.typed_len<O>() - 1];
    // Repeating the last offset makes each null row zero bytes long.
    for (int64_t i = 0; i < n; ++i) offsets_.push(last);
  }
  Result<ArrayData> finish() override {
    if (total_ > uint64_t(std::numeric_limits<O>::max()))
      return pv::Err(Error::compute(
          fmt::format("offset overflow: {} bytes do not fit the offsets of {}", total_, type_.to_string())));
    return ArrayData::new_unchecked(type_, len_, take_nulls(), {offsets_.into_buffer(), values_.into_buffer()}, {});
  }

 private:
  MutableBuffer offsets_;
  MutableBuffer values_;
  uint64_t total_ = 0;
};

// Rebases offsets as for strings, but they count items, and the items go to a child gatherer that
// may itself be nested. Items lying under null lists within the range are copied too, which keeps
// the offset differences valid.
template <class O>
class ListGatherer final : public Base {
 public:
  ListGatherer(DataType t, std::vector<const ArrayData*> s, size_t cap, std::unique_ptr<Gatherer> child)
      : Base(std::move(t), std::move(s), cap), offsets_((cap + 1) * sizeof(O)), child_(std::move(child)) {
    offsets_.push(O(0));
  }
  void extend_values(const ArrayData& s, size_t src, int64_t start, int64_t end) override {
    const O* off = s.values<O>(0);
    O first = off[start];
    O last_out = offsets_.typed_data<O>()[offsets_.typed_len<O>() - 1];
    child_->extend(src, int64_t(first), int64_t(off[end]));
    for (int64_t i = start + 1; i <= end; ++i) offsets_.push(O(last_out + (off[i] - first)));
  }
  void extend_null_values(int64_t n) override {
    O last = offsets_.typed_data<O>()[offsets_.typed_len<O>() - 1];
    for (int64_t i = 0; i < n; ++i) offsets_.push(last);
  }
  Result<ArrayData> finish() override {
    // The child's 64-bit length is tested against the offset type: a List can hold at most
    // 2147483647 items in total.
    if (uint64_t(child_->len()) > uint64_t(std::numeric_limits<O>::max()))
      return pv::Err(Error::compute(
          fmt::format("offset overflow: {} items do not fit the offsets of {}", child_->len(), type_.to_string())));
    auto child = PV_TRY(child_->finish());
    return ArrayData::new_unchecked(type_, len_, take_nulls(), {offsets_.into_buffer()}, {std::move(child)});
  }

 private:
  MutableBuffer offsets_;
  std::unique_ptr<Gatherer> child_;
};

// Lists without offsets: row r owns the size_ items from r * size_, so the child must grow by
// size_ items for every row, null rows included.
class FslGatherer final : public Base {
 public:
  // The size is read from type_ because t has already been moved into the base.
  FslGatherer(DataType t, std::vector<const ArrayData*> s, size_t cap, std::unique_ptr<Gatherer> child)
      : Base(std::move(t), std::move(s), cap), size_(type_.fixed_size()), child_(std::move(child)) {}
  void extend_values(const ArrayData& s, size_t src, int64_t start, int64_t end) override {
    // The list's own offset is scaled to items: size 3, offset 1 and rows 0 to 2 give child items
    // 3 to 9.
    child_->extend(src, (s.offset() + start) * size_, (s.offset() + end) * size_);
  }
  void extend_null_values(int64_t n) override { child_->extend_nulls(n * size_); }
  Result<ArrayData> finish() override {
    auto child = PV_TRY(child_->finish());
    return ArrayData::new_unchecked(type_, len_, take_nulls(), {}, {std::move(child)});
  }

 private:
  int64_t size_;
  std::unique_ptr<Gatherer> child_;
};

// Passes each range on to one gatherer per field. The struct's offset is added here because the
// child arrays are handed over without it, and null struct rows add a null to each field so that
// the lengths stay equal.
class StructGatherer final : public Base {
 public:
  StructGatherer(DataType t, std::vector<const ArrayData*> s, size_t cap, std::vector<std::unique_ptr<Gatherer>> c)
      : Base(std::move(t), std::move(s), cap), children_(std::move(c)) {}
  void extend_values(const ArrayData& s, size_t src, int64_t start, int64_t end) override {
    for (auto& c : children_) c->extend(src, s.offset() + start, s.offset() + end);
  }
  void extend_null_values(int64_t n) override {
    for (auto& c : children_) c->extend_nulls(n);
  }
  Result<ArrayData> finish() override {
    std::vector<ArrayData> kids;
    for (auto& c : children_) kids.push_back(PV_TRY(c->finish()));
    return ArrayData::new_unchecked(type_, len_, take_nulls(), {}, std::move(kids));
  }

 private:
  std::vector<std::unique_ptr<Gatherer>> children_;
};

// Compares shape and buffer addresses, not contents, so the test is cheap. Equal values in
// separate allocations count as different and merely cause a merge.
bool same_dictionary(const ArrayData& a, const ArrayData& b) {
  if (a.len() != b.len() || a.offset() != b.offset() || a.buffers().size() != b.buffers().size()) return false;
  for (size_t i = 0; i < a.buffers().size(); ++i)
    if (a.buffer(i).data() != b.buffer(i).data()) return false;
  if (a.child_data().size() != b.child_data().size()) return false;
  for (size_t i = 0; i < a.child_data().size(); ++i)
    if (!same_dictionary(a.child(i), b.child(i))) return false;
  return true;
}

// Dictionary arrays: keys are copied through a per-source mapping onto one
// merged dictionary.
template <class K>
class DictGatherer final : public Base {
 public:
  DictGatherer(DataType t, std::vector<const ArrayData*> s, size_t cap, ArrayData dict,
               std::vector<std::vector<int64_t>> remap)
      : Base(std::move(t), std::move(s), cap),
        dict_(std::move(dict)),
        remap_(std::move(remap)),
        keys_(cap * sizeof(K)) {}
  void extend_values(const ArrayData& s, size_t src, int64_t start, int64_t end) override {
    const K* keys = s.values<K>(0);
    const auto& map = remap_[src];
    // make_dictionary leaves the maps empty when all sources share one dictionary; the keys are
    // then already right and are copied as bytes.
    if (map.empty()) {
      keys_.extend_from_slice(keys + start, size_t(end - start) * sizeof(K));
      return;
    }
    for (int64_t i = start; i < end; ++i) {
      int64_t k = int64_t(keys[i]);
      K out = 0;
      // The key stored under a null row may be arbitrary, so it is not looked up and 0 is written
      // instead.
      if (!s.is_null(i) && k >= 0 && k < int64_t(map.size())) out = K(map[size_t(k)]);
      keys_.push(out);
    }
  }
  void extend_null_values(int64_t n) override { keys_.extend_zeros(size_t(n) * sizeof(K)); }
  Result<ArrayData> finish() override {
    return ArrayData::new_unchecked(type_, len_, take_nulls(), {keys_.into_buffer()}, {dict_});
  }

 private:
  ArrayData dict_;
  std::vector<std::vector<int64_t>> remap_;
  MutableBuffer keys_;
};

// Settles the output dictionary before any row is copied: an empty one without sources, the shared
// one when all sources have the same, else a merged one with a key map per source. A merge takes
// in whole dictionaries, so it can overflow the key type through entries that no gathered row
// uses.
Result<std::unique_ptr<Gatherer>> make_dictionary(const DataType& type, std::vector<const ArrayData*> sources,
                                                  size_t capacity) {
  const DataType& kt = type.dictionary_key();
  // Largest key the key type can hold.
  uint64_t key_max = 0;
  dispatch_integer(kt.id(), [&](auto tag) {
    using N = typename decltype(tag)::type::Native;
    // Widened to uint64_t so that signed and unsigned key types share one comparison: 127 for
    // Int8, 255 for UInt8.
    key_max = uint64_t(std::numeric_limits<N>::max());
  });
  std::vector<std::vector<int64_t>> remap(sources.size());
  ArrayData dict;
  bool all_same = true;
  for (size_t i = 1; i < sources.size(); ++i)
    if (!same_dictionary(sources[0]->child(0), sources[i]->child(0))) all_same = false;
  if (sources.empty()) {
    dict = ArrayData::new_empty(type.dictionary_value());
  } else if (all_same) {
    dict = sources[0]->child(0);
  } else {
    const DataType& vt = type.dictionary_value();
    bool byte_values = vt.is_byte_array();
    if (byte_values) {
      // Merge: equal values share one key.
      std::unordered_map<std::string_view, int64_t> seen;
      // The position in picks is the merged key, so entries must be appended in the order in which
      // keys are given out.
      std::vector<std::pair<size_t, int64_t>> picks;  // (source, index) of each merged value
      bool has_null_value = false;
      int64_t null_key = -1;
      // Dictionaries [a, b] and [b, null, c] merge to [a, b, null, c], with the maps [0, 1] and
      // [1, 2, 3].
      for (size_t s = 0; s < sources.size(); ++s) {
        const ArrayData& d = sources[s]->child(0);
        remap[s].resize(size_t(d.len()));
        for (int64_t j = 0; j < d.len(); ++j) {
          if (d.is_null(j)) {
            // Null entries have no bytes to look up, so the first one met gets a key and later
            // ones from any source reuse it.
            if (!has_null_value) {
              has_null_value = true;
              null_key = int64_t(picks.size());
              picks.push_back({s, j});
            }
            remap[s][size_t(j)] = null_key;
            continue;
          }
          std::string_view v;
          if (vt.offset_width() == 4) {
            const int32_t* o = d.values<int32_t>(0);
            v = {reinterpret_cast<const char*>(d.buffer(1).data()) + o[j], size_t(o[j + 1] - o[j])};
          } else {
            const int64_t* o = d.values<int64_t>(0);
            v = {reinterpret_cast<const char*>(d.buffer(1).data()) + o[j], size_t(o[j + 1] - o[j])};
          }
          // The views point into the source dictionaries, so no bytes are copied for the lookup.
          // For a value already seen, emplace inserts nothing and returns the entry with its
          // earlier key.
          auto [it, inserted] = seen.emplace(v, int64_t(picks.size()));
          if (inserted) picks.push_back({s, j});
          remap[s][size_t(j)] = it->second;
        }
      }
      // The largest key is the count less one, so Int8 keys allow 128 values and fail at 129. The
      // test for empty keeps the subtraction from wrapping around.
      if (!picks.empty() && uint64_t(picks.size() - 1) > key_max) return pv::Err(Error::dictionary_key_overflow());
      std::vector<const ArrayData*> dsrc;
      for (auto* s : sources) dsrc.push_back(&s->child(0));
      auto g = PV_TRY(Gatherer::make(vt, dsrc, picks.size()));
      // Picked entries are scattered over the sources, so they are gathered one row at a time, in
      // key order.
      for (auto [s, j] : picks) g->extend(s, j, j + 1);
      dict = PV_TRY(g->finish());
    } else {
      // Concatenate the dictionaries; keys move by the sizes before them.
      std::vector<const ArrayData*> dsrc;
      int64_t total = 0;
      for (size_t s = 0; s < sources.size(); ++s) {
        const ArrayData& d = sources[s]->child(0);
        dsrc.push_back(&d);
        remap[s].resize(size_t(d.len()));
        // Equal values are not looked for here and keep separate keys. With dictionaries of 3 and
        // 2 entries, keys 0 and 1 of the second source become 3 and 4.
        for (int64_t j = 0; j < d.len(); ++j) remap[s][size_t(j)] = total + j;
        total += d.len();
      }
      if (total > 0 && uint64_t(total - 1) > key_max) return pv::Err(Error::dictionary_key_overflow());
      auto g = PV_TRY(Gatherer::make(vt, dsrc, size_t(total)));
      for (size_t s = 0; s < sources.size(); ++s) g->extend(s, 0, dsrc[s]->len());
      dict = PV_TRY(g->finish());
    }
  }
  std::unique_ptr<Gatherer> out;
  dispatch_integer(kt.id(), [&](auto tag) {
    using N = typename decltype(tag)::type::Native;
    // The native key type is known only inside the dispatched lambda, so the gatherer is created
    // there and leaves through the base pointer.
    out = std::make_unique<DictGatherer<N>>(type, sources, capacity, dict, remap);
  });
  return out;
}

}  // namespace

// The capacity is a row count that only sizes the first allocations. Nested types call this again
// for their children, so child types are checked against the declared field or item type as well.
Result<std::unique_ptr<Gatherer>> Gatherer::make(const DataType& type, std::vector<const ArrayData*> sources,
                                                 size_t capacity) {
  for (const auto* s : sources)
    if (s->type() != type)
      return pv::Err(Error::invalid_argument(
          fmt::format("It is not possible to concatenate arrays of different data types ({}, {}).", type.to_string(),
                      s->type().to_string())));
  // Keeps the order of the sources, so one source index means the same source at every level of
  // nesting.
  auto children_of = [&](size_t i) {
    std::vector<const ArrayData*> c;
    for (const auto* s : sources) c.push_back(&s->child(i));
    return c;
  };
  switch (type.id()) {
    case TypeId::Null:
      return std::unique_ptr<Gatherer>(std::make_unique<NullGatherer>());
    case TypeId::Boolean:
      return std::unique_ptr<Gatherer>(std::make_unique<BoolGatherer>(type, sources, capacity));
    case TypeId::Utf8:
    case TypeId::Binary:
      return std::unique_ptr<Gatherer>(std::make_unique<BytesGatherer<int32_t>>(type, sources, capacity));
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary:
      return std::unique_ptr<Gatherer>(std::make_unique<BytesGatherer<int64_t>>(type, sources, capacity));
    case TypeId::List: {
      auto child = PV_TRY(make(type.item_type(), children_of(0), capacity));
      return std::unique_ptr<Gatherer>(
          std::make_unique<ListGatherer<int32_t>>(type, sources, capacity, std::move(child)));
    }
    case TypeId::LargeList: {
      auto child = PV_TRY(make(type.item_type(), children_of(0), capacity));
      return std::unique_ptr<Gatherer>(
          std::make_unique<ListGatherer<int64_t>>(type, sources, capacity, std::move(child)));
    }
    case TypeId::FixedSizeList: {
      // Clamped to zero because a negative size would turn into a huge size_t.
      auto child = PV_TRY(make(type.item_type(), children_of(0), capacity * size_t(std::max(0, type.fixed_size()))));
      return std::unique_ptr<Gatherer>(std::make_unique<FslGatherer>(type, sources, capacity, std::move(child)));
    }
    case TypeId::Struct: {
      std::vector<std::unique_ptr<Gatherer>> kids;
      for (size_t i = 0; i < type.fields().size(); ++i)
        kids.push_back(PV_TRY(make(type.fields()[i]->type(), children_of(i), capacity)));
      return std::unique_ptr<Gatherer>(std::make_unique<StructGatherer>(type, sources, capacity, std::move(kids)));
    }
    case TypeId::Dictionary:
      return make_dictionary(type, std::move(sources), capacity);
    default:
      break;
  }
  // The remaining types with a fixed byte width need no knowledge of their meaning and share one
  // gatherer; a type without such a width is refused.
  if (auto w = type.primitive_width())
    return std::unique_ptr<Gatherer>(std::make_unique<FixedGatherer>(type, sources, capacity, size_t(*w)));
  return pv::Err(
      Error::not_yet_implemented(fmt::format("Data type {} is not supported by this kernel", type.to_string())));
}

}  // namespace pv::columnar::internal
