/*
 * Turns the list offsets and validity of nested columns into repetition and definition levels, and
 * turns such levels back into offsets and validity. A collector gathers layers outermost first;
 * serialize_levels merges the collectors layer by layer, numbers the levels from the innermost
 * layer outward and walks the nesting to emit one level pair per record. Reading goes the other
 * way: each page's unraveler peels one layer per call, innermost first, shrinking its level
 * vectors in place, and the composite joins the pages' results. The layer calls must therefore
 * follow the order of the layer kinds, and both directions must give each kind the same levels.
 * Control words pack one record's two levels into 1, 2 or 4 little-endian bytes.
 */
#include "vexil_encoding/repdef.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "vexil_encoding/errors.h"

namespace vexil_encoding::repdef {

using vexil_core::Error;
using vexil_core::Status;

std::string_view layer_kind_name(RepDefLayerKind k) {
  switch (k) {
    case RepDefLayerKind::AllValidItem:
      return "AllValidItem";
    case RepDefLayerKind::AllValidList:
      return "AllValidList";
    case RepDefLayerKind::NullableItem:
      return "NullableItem";
    case RepDefLayerKind::NullableList:
      return "NullableList";
    case RepDefLayerKind::EmptyableList:
      return "EmptyableList";
    case RepDefLayerKind::NullableAndEmptyableList:
      return "NullableAndEmptyableList";
  }
  return "?";
}

void debug_fmt(pv::DebugWriter& w, const RepDefLayerKind& k) { w.write(layer_kind_name(k)); }

// The number of definition levels a layer takes up: one for null, one for empty, none when neither
// occurs. The numbering in serialize_levels and the peeling in LevelUnraveler both rest on these
// counts, so a change here has to be made in both.
uint16_t def_levels_owned(RepDefLayerKind k) {
  switch (k) {
    case RepDefLayerKind::AllValidItem:
    case RepDefLayerKind::AllValidList:
      return 0;
    case RepDefLayerKind::NullableItem:
    case RepDefLayerKind::NullableList:
    case RepDefLayerKind::EmptyableList:
      return 1;
    case RepDefLayerKind::NullableAndEmptyableList:
      return 2;
  }
  return 0;
}

bool is_list_kind(RepDefLayerKind k) {
  return k == RepDefLayerKind::AllValidList || k == RepDefLayerKind::NullableList ||
         k == RepDefLayerKind::EmptyableList || k == RepDefLayerKind::NullableAndEmptyableList;
}

uint16_t count_list_layers(std::span<const RepDefLayerKind> kinds) {
  return static_cast<uint16_t>(std::count_if(kinds.begin(), kinds.end(), is_list_kind));
}

// Expects the kinds innermost first. The sum stops at the first list, so it is the highest level
// that still stands for an item slot. For {NullableItem, NullableList} it is 1: levels 0 and 1
// hold an item, valid or null, while level 2 is a null list with no item. Without a list layer
// there is no such bound and the answer is nullopt.
std::optional<uint16_t> max_visible_def_level(std::span<const RepDefLayerKind> kinds) {
  uint16_t sum = 0;
  for (auto k : kinds) {
    if (is_list_kind(k)) return sum;
    sum += def_levels_owned(k);
  }
  return std::nullopt;
}

// Stored values lie one above the enum's own, since 0 is kept for "unspecified". The range is
// checked before the cast because the value comes from a page; 1 to 6 become the enum values 0 to
// 5. An empty list of layers is an error too.
Result<std::vector<RepDefLayerKind>> layer_kinds_from_stored(std::span<const int32_t> values) {
  std::vector<RepDefLayerKind> out;
  out.reserve(values.size());
  for (int32_t v : values) {
    if (v == 0) return pv::Err(corrupt_page("Unspecified repdef layer"));
    if (v < 0 || v > 6) return pv::Err(corrupt_page(fmt::format("Invalid repdef layer value {}", v)));
    out.push_back(static_cast<RepDefLayerKind>(v - 1));
  }
  if (out.empty()) return pv::Err(corrupt_page("A structural page must describe at least one layer"));
  return out;
}

std::vector<int32_t> layer_kinds_to_stored(std::span<const RepDefLayerKind> kinds) {
  std::vector<int32_t> out;
  out.reserve(kinds.size());
  for (auto k : kinds) out.push_back(static_cast<int32_t>(k) + 1);
  return out;
}

// ---------------------------------------------------------------------------
// Collection.

template <class O>
bool RepDefCollector::add_offsets(std::span<const O> offsets, const std::optional<col::BooleanBuffer>& validity) {
  // n lists need n + 1 offsets; an empty span counts as no lists. When a validity buffer is
  // shorter than the offsets, its length decides.
  size_t n = offsets.empty() ? 0 : offsets.size() - 1;
  if (validity) n = std::min<size_t>(n, validity->len());
  auto norm = std::make_shared<std::vector<int64_t>>();
  auto specials = std::make_shared<std::vector<SpecialList>>();
  norm->reserve(n + 1);
  norm->push_back(0);
  int64_t total = 0;
  bool has_empty = false, null_covers_items = false;
  for (size_t k = 0; k < n; ++k) {
    int64_t a = offsets[k], b = offsets[k + 1];
    // Null is tested before empty, so a null list with equal offsets is recorded as Null and does
    // not set has_empty.
    if (validity && !validity->value(k)) {
      specials->push_back({SpecialKind::Null, k});
      if (a != b) null_covers_items = true;
    } else if (a == b) {
      specials->push_back({SpecialKind::Empty, k});
      has_empty = true;
    } else {
      total += b - a;
    }
    norm->push_back(total);
  }
  // The length becomes that of the items left after null lists were dropped, which is the number
  // of entries the next layer down should have.
  len_ = static_cast<uint64_t>(total);
  layers_.push_back(ListLayer{std::move(norm), std::move(specials), validity, n, has_empty});
  return null_covers_items;
}

bool RepDefCollector::add_list_offsets(std::span<const int32_t> offsets,
                                       const std::optional<col::BooleanBuffer>& validity) {
  return add_offsets(offsets, validity);
}
bool RepDefCollector::add_list_offsets(std::span<const int64_t> offsets,
                                       const std::optional<col::BooleanBuffer>& validity) {
  return add_offsets(offsets, validity);
}

void RepDefCollector::add_validity(col::BooleanBuffer validity) {
  len_ = validity.len();
  // Taken before the buffer is moved into the layer, as its length could not be relied on
  // afterwards.
  uint64_t n = validity.len();
  layers_.push_back(ValidityLayer{std::move(validity), n});
}

void RepDefCollector::add_all_valid(uint64_t len) {
  len_ = len;
  layers_.push_back(ValidityLayer{std::nullopt, len});
}

// Joins layer i of all collectors into one, as if their data had been collected in one go. Each
// collector must hold a layer i, and of the same sort: if one has a list layer there, std::get
// throws for a collector that has a validity layer.
CollectedLayer merge_layer(const std::vector<RepDefCollector>& builders, size_t i) {
  uint64_t total = 0;
  bool has_lists = false, has_nulls = false, has_empty = false;
  for (const auto& b : builders) {
    const auto& l = b.layers()[i];
    if (const auto* list = std::get_if<ListLayer>(&l)) {
      total += list->num_lists;
      has_lists = true;
      has_nulls |= list->validity.has_value();
      has_empty |= list->has_empty_lists;
    } else {
      const auto& v = std::get<ValidityLayer>(l);
      total += v.num_values;
      has_nulls |= v.validity.has_value();
    }
  }
  // With no list and no bitmap among the collectors the count alone describes the layer, so no
  // bitmap is built.
  if (!has_lists && !has_nulls) return ValidityLayer{std::nullopt, total};
  std::optional<col::BooleanBuffer> bitmap;
  // One collector with a bitmap is enough to need a merged one; the others then add runs of true
  // bits, so that bit k still belongs to entry k of the joined layer.
  if (has_nulls) {
    col::BooleanBufferBuilder bits(total);
    for (const auto& b : builders) {
      const auto& l = b.layers()[i];
      if (const auto* list = std::get_if<ListLayer>(&l)) {
        if (list->num_lists == 0)
          continue;
        else if (list->validity)
          bits.append_buffer(list->validity->slice(0, list->num_lists));
        else
          bits.append_n(list->num_lists, true);
      } else {
        const auto& v = std::get<ValidityLayer>(l);
        if (v.num_values == 0)
          continue;
        else if (v.validity)
          bits.append_buffer(v.validity->slice(0, v.num_values));
        else
          bits.append_n(v.num_values, true);
      }
    }
    bitmap = bits.finish();
  }
  if (!has_lists) return ValidityLayer{std::move(bitmap), total};
  auto offsets = std::make_shared<std::vector<int64_t>>(std::vector<int64_t>{0});
  auto specials = std::make_shared<std::vector<SpecialList>>();
  uint64_t lists_before = 0;
  for (const auto& b : builders) {
    const auto& list = std::get<ListLayer>(b.layers()[i]);
    // Each collector's offsets start at 0, so they are shifted by the last offset so far and their
    // leading 0 is left out. {0, 2, 3} followed by {0, 4} gives {0, 2, 3, 7}. The special lists'
    // indices shift by the lists that came before, not by the items, and so stay sorted.
    int64_t base = offsets->back();
    for (size_t k = 1; k < list.offsets->size(); ++k) offsets->push_back((*list.offsets)[k] + base);
    for (auto s : *list.specials) specials->push_back({s.kind, s.index + lists_before});
    lists_before += list.num_lists;
  }
  return ListLayer{std::move(offsets), std::move(specials), std::move(bitmap), total, has_empty};
}

namespace {

// One merged layer with the levels it owns.
struct LayerPlan {
  const CollectedLayer* layer;
  RepDefLayerKind kind;
  // A level of 0 means that the layer has no such level; real ones start at 1.
  uint16_t null_level = 0, empty_level = 0, rep_level = 0;
  // Special lists of a list layer by list index (sorted by index).
  const std::vector<SpecialList>* specials = nullptr;
};

// Walks the merged layers depth first and appends one repetition and one definition level per
// record, which is an innermost entry or a special list that has none. The references must outlive
// the walk.
struct Emitter {
  std::vector<LayerPlan>& plan;
  std::vector<uint16_t>& rep;
  std::vector<uint16_t>& def;
  // The repetition level the next record will carry: that of the outermost list starting at it, or
  // 0 when the record continues the current list.
  uint16_t pending = 0;
  // One position per layer in its special lists. It moves forward only, which works because the
  // walk meets the entries of a layer in rising order.
  std::vector<size_t> special_cursor;

  // Both vectors grow together, as append_list_offsets refuses a page whose levels differ in
  // length. Resetting the pending level makes the items that follow in the same list carry 0.
  void record(uint16_t d) {
    rep.push_back(pending);
    def.push_back(d);
    pending = 0;
  }

  // Entries [begin, end) of layer i; `override_def` the level of the null
  // parent entry above, 0 when none.
  void walk(size_t i, uint64_t begin, uint64_t end, uint16_t override_def) {
    const LayerPlan& p = plan[i];
    bool innermost = i + 1 == plan.size();
    if (const auto* v = std::get_if<ValidityLayer>(p.layer)) {
      for (uint64_t e = begin; e < end; ++e) {
        uint16_t d = override_def;
        // A null from an outer layer wins: the layer's own validity is looked at only while no
        // override is set. The level found is then handed down to all layers below.
        if (d == 0 && v->validity && !v->validity->value(e)) d = p.null_level;
        if (innermost)
          record(d);
        else
          walk(i + 1, e, e + 1, d);
      }
      return;
    }
    const auto& list = std::get<ListLayer>(*p.layer);
    const auto& specials = *p.specials;
    size_t& cur = special_cursor[i];
    while (cur < specials.size() && specials[cur].index < begin) ++cur;
    for (uint64_t e = begin; e < end; ++e) {
      // Outer lists have higher repetition levels, so the maximum keeps the outermost list that
      // starts here. For [[1, 2], [3]], with inner level 1 and outer level 2, the three records
      // get 2, 0 and 1.
      pending = std::max(pending, p.rep_level);
      // A null or empty list has no items to descend into, so it is written as a single record of
      // its own. Without it the list would leave no trace in the levels.
      if (cur < specials.size() && specials[cur].index == e) {
        uint16_t d = specials[cur].kind == SpecialKind::Null ? p.null_level : p.empty_level;
        ++cur;
        // Under a null entry of an outer layer the record carries that
        // layer's level: with its own list level an empty or null list
        // under a null struct would read back inside a valid struct.
        record(override_def != 0 ? override_def : d);
        continue;
      }
      // Lists that reach this point have at least one item, since those of no items are in the
      // specials; the pending repetition level is thus taken up by the first record below.
      auto s = static_cast<uint64_t>((*list.offsets)[e]);
      auto t = static_cast<uint64_t>((*list.offsets)[e + 1]);
      walk(i + 1, s, t, override_def);
    }
  }
};

}  // namespace

// The collectors must have the same number of layers, which is read from the first. Without
// collectors the result holds no levels and no layers.
SerializedLevels serialize_levels(const std::vector<RepDefCollector>& builders) {
  SerializedLevels out;
  const size_t num_layers = builders.empty() ? 0 : builders[0].layers().size();
  bool all_valid = true;
  for (const auto& b : builders)
    for (const auto& l : b.layers()) {
      const auto* v = std::get_if<ValidityLayer>(&l);
      if (v == nullptr || v->validity) all_valid = false;
    }
  // Neither lists nor nulls anywhere: each layer is described as all valid and no level vectors
  // are made, so the walk over the values is skipped.
  if (all_valid) {
    out.def_meaning.assign(num_layers, RepDefLayerKind::AllValidItem);
    return out;
  }

  std::vector<CollectedLayer> merged;
  merged.reserve(num_layers);
  for (size_t i = 0; i < num_layers; ++i) merged.push_back(merge_layer(builders, i));

  // Levels are numbered from the innermost layer outward.
  std::vector<LayerPlan> plan(num_layers);
  // Numbering starts at 1 because 0 has a meaning in both: a definition level of 0 is a valid
  // item, a repetition level of 0 continues the list.
  uint16_t next_def = 1, next_rep = 1;
  bool has_lists = false, has_null_items = false, has_specials = false;
  // Runs from the last layer to the first, so the kinds come out innermost first. For a nullable
  // struct of nullable, possibly empty lists of nullable items the levels are: null item 1, null
  // list 2, empty list 3, null struct 4; the list's repetition level is 1.
  for (size_t j = num_layers; j-- > 0;) {
    LayerPlan& p = plan[j];
    p.layer = &merged[j];
    if (const auto* v = std::get_if<ValidityLayer>(&merged[j])) {
      if (v->validity) {
        p.kind = RepDefLayerKind::NullableItem;
        p.null_level = next_def++;
        has_null_items = true;
      } else {
        p.kind = RepDefLayerKind::AllValidItem;
      }
    } else {
      const auto& l = std::get<ListLayer>(merged[j]);
      has_lists = true;
      has_specials |= !l.specials->empty();
      p.specials = l.specials.get();
      p.rep_level = next_rep++;
      if (l.validity && l.has_empty_lists) {
        p.kind = RepDefLayerKind::NullableAndEmptyableList;
        // Null takes the lower of the two levels and empty the higher. append_list_offsets relies
        // on this order when it derives them again.
        p.null_level = next_def;
        p.empty_level = static_cast<uint16_t>(next_def + 1);
        next_def += 2;
      } else if (l.validity) {
        p.kind = RepDefLayerKind::NullableList;
        p.null_level = next_def++;
      } else if (l.has_empty_lists) {
        p.kind = RepDefLayerKind::EmptyableList;
        p.empty_level = next_def++;
      } else {
        p.kind = RepDefLayerKind::AllValidList;
      }
    }
    out.def_meaning.push_back(p.kind);
  }

  std::vector<uint16_t> rep, def;
  if (num_layers > 0) {
    uint64_t top = 0;
    if (const auto* v = std::get_if<ValidityLayer>(&merged[0]))
      top = v->num_values;
    else
      top = std::get<ListLayer>(merged[0]).num_lists;
    Emitter em{plan, rep, def, 0, std::vector<size_t>(num_layers, 0)};
    // Starts with all entries of the outermost layer and no null above them.
    em.walk(0, 0, top, 0);
  }
  if (has_lists) out.rep_levels = std::make_shared<const std::vector<uint16_t>>(std::move(rep));
  // Definition levels are left out when no bitmap of items and no special list exists, even if a
  // list layer is described as nullable because it had a bitmap without nulls. The unraveler reads
  // missing definition levels as all valid.
  if (has_null_items || has_specials) out.def_levels = std::make_shared<const std::vector<uint16_t>>(std::move(def));
  out.max_visible_level = max_visible_def_level(out.def_meaning);
  return out;
}

// ---------------------------------------------------------------------------
// Unravelling.

namespace {

// Validity bits gathered 64 at a time before they go to the builder.
class BitSink {
 public:
  explicit BitSink(col::BooleanBufferBuilder* b) : b_(b) {}
  // Hands over the last, partly filled word. The sink therefore has to go out of scope before the
  // builder is finished.
  ~BitSink() { flush(); }
  BitSink(const BitSink&) = delete;
  BitSink& operator=(const BitSink&) = delete;
  void push(bool v) {
    word_ |= uint64_t(v) << n_;
    if (++n_ == 64) flush();
  }
  // Without a builder the bits are dropped, but the count still restarts.
  void flush() {
    if (n_ != 0 && b_) {
      uint8_t bytes[8];
      std::memcpy(bytes, &word_, 8);  // little-endian: bit i of the word is bit i of the bytes
      b_->append_packed_range(bytes, 0, n_);
    }
    word_ = 0;
    n_ = 0;
  }

 private:
  col::BooleanBufferBuilder* b_;
  uint64_t word_ = 0;
  unsigned n_ = 0;
};

}  // namespace

// Builds two tables indexed by definition level: how deep in lists the level sits, and which layer
// owns it. For {NullableItem, NullableAndEmptyableList, NullableItem} the depths are {0, 0, 1, 1,
// 1} and the owners {0, 0, 1, 1, 2}. The table size is also the bound against which levels read
// from a page are checked.
LevelUnraveler::LevelUnraveler(std::optional<std::vector<uint16_t>> rep_levels,
                               std::optional<std::vector<uint16_t>> def_levels,
                               std::shared_ptr<const std::vector<RepDefLayerKind>> def_meaning, uint64_t num_items)
    : rep_levels_(std::move(rep_levels)),
      def_levels_(std::move(def_levels)),
      def_meaning_(std::move(def_meaning)),
      num_items_(num_items) {
  level_list_depth_.push_back(0);
  level_owner_.push_back(0);
  uint16_t count = 0;
  for (size_t i = 0; i < def_meaning_->size(); ++i) {
    switch ((*def_meaning_)[i]) {
      case RepDefLayerKind::AllValidItem:
      case RepDefLayerKind::AllValidList:
        break;
      case RepDefLayerKind::NullableItem:
        level_list_depth_.push_back(count);
        level_owner_.push_back(i);
        break;
      case RepDefLayerKind::NullableList:
      case RepDefLayerKind::EmptyableList:
        ++count;
        level_list_depth_.push_back(count);
        level_owner_.push_back(i);
        break;
      case RepDefLayerKind::NullableAndEmptyableList:
        ++count;
        level_list_depth_.push_back(count);
        level_list_depth_.push_back(count);
        level_owner_.push_back(i);
        level_owner_.push_back(i);
        break;
    }
  }
}

// An emptyable list is not among these: empty lists show in the offsets and need no validity bit.
bool LevelUnraveler::current_layer_needs_validity() const {
  if (current_layer_ >= def_meaning_->size()) return false;
  auto k = (*def_meaning_)[current_layer_];
  return k == RepDefLayerKind::NullableItem || k == RepDefLayerKind::NullableList ||
         k == RepDefLayerKind::NullableAndEmptyableList;
}

Result<bool> LevelUnraveler::is_current_item_layer() const {
  if (current_layer_ >= def_meaning_->size())
    return pv::Err(invalid_input("The levels describe fewer layers than the column has"));
  return !is_list_kind((*def_meaning_)[current_layer_]);
}

// Counts the entries of the current layer. A record whose level sits deeper in lists than have
// been peeled so far, such as an empty list seen from the item layer, holds no entry here and is
// not counted. Without definition levels each remaining repetition level is one entry, and without
// either the page's item count stands.
uint64_t LevelUnraveler::current_num_entries() const {
  if (def_levels_) {
    uint64_t n = 0;
    for (uint16_t d : *def_levels_)
      if (d < level_list_depth_.size() && level_list_depth_[d] <= current_rep_level_) ++n;
    return n;
  }
  if (rep_levels_) return rep_levels_->size();
  return num_items_;
}

// Moves past an item layer by adding the levels it owns, which keeps current_def_level_ at the
// number of levels owned by the layers already peeled.
void LevelUnraveler::skip_item_layer() {
  if (current_layer_ < def_meaning_->size()) current_def_level_ += def_levels_owned((*def_meaning_)[current_layer_]);
  ++current_layer_;
}

Status LevelUnraveler::append_item_validity(col::BooleanBufferBuilder& builder) {
  if (current_layer_ >= def_meaning_->size())
    return pv::Err(invalid_input("The levels describe fewer layers than the column has"));
  // Read before the layer is skipped. Levels up to w belong to inner layers and mean valid here;
  // higher ones mean null at this layer or further out. With null item 1 and null struct 2, level
  // 1 is null at the item layer (w = 0) but valid at the struct layer (w = 1).
  uint16_t w = current_def_level_;
  if (!def_levels_) {
    builder.append_n(current_num_entries(), true);
    skip_item_layer();
    return {};
  }
  skip_item_layer();
  BitSink bits(&builder);
  const size_t depths = level_list_depth_.size();
  const uint16_t* depth = level_list_depth_.data();
  const uint16_t rep = current_rep_level_;
  for (uint16_t d : *def_levels_) {
    if (d >= depths)
      return pv::Err(invalid_input(fmt::format("Definition level {} is beyond the levels of the column", d)));
    // Records with no entry at this layer add no bit at all, so the bitmap lines up with the
    // layer's entries and not with the records.
    if (depth[d] <= rep) bits.push(d <= w);
  }
  return {};
}

// Peels one list layer: appends its offsets, and its validity if asked, then keeps just the
// records that start a list, as these are the entries of the next layer out. Calling it again
// after an earlier page goes on from that page's last offset.
Status LevelUnraveler::append_list_offsets(std::vector<int64_t>& offsets, col::BooleanBufferBuilder* validity) {
  if (!rep_levels_) return pv::Err(invalid_input("Expected repetition level but data didn't contain repetition"));
  if (current_layer_ >= def_meaning_->size() || !is_list_kind((*def_meaning_)[current_layer_]))
    return pv::Err(invalid_input("The current layer of the levels is not a list layer"));
  auto kind = (*def_meaning_)[current_layer_];
  const size_t layer_index = current_layer_;
  uint16_t w = current_def_level_;
  uint16_t null_level = 0, empty_level = 0;
  switch (kind) {
    case RepDefLayerKind::NullableList:
      null_level = w + 1;
      break;
    case RepDefLayerKind::EmptyableList:
      empty_level = w + 1;
      break;
    case RepDefLayerKind::NullableAndEmptyableList:
      null_level = w + 1;
      empty_level = w + 2;
      break;
    default:
      break;
  }
  // The highest level that this layer or a layer inside it owns; a level above it is a null or
  // empty entry further out.
  const uint16_t t = w + def_levels_owned(kind);
  current_def_level_ = t;
  ++current_layer_;
  ++current_rep_level_;

  int64_t c = 0;
  // The closing offset of the earlier page is the start of this page's first list, which pushes it
  // again, so it is taken off here. {0, 2, 3} plus a page with one list of 4 items gives {0, 2, 3,
  // 7}; left in place, the 3 would appear twice and add an empty list.
  if (!offsets.empty()) {
    c = offsets.back();
    offsets.pop_back();
  }
  auto& rep = *rep_levels_;
  size_t kept = 0;
  size_t lists = 0;
  if (!def_levels_) {
    // With repetition levels {1, 0, 1} this pushes 0 and 2, the closing push adds 3, and the
    // levels left are {0, 0}. Compacting in place works because kept never passes j.
    for (size_t j = 0; j < rep.size(); ++j) {
      if (rep[j] != 0) {
        offsets.push_back(c);
        ++lists;
        rep[kept++] = static_cast<uint16_t>(rep[j] - 1);
      }
      ++c;
    }
    rep.resize(kept);
    if (validity) validity->append_n(lists, true);
  } else {
    BitSink bits(validity);
    auto& def = *def_levels_;
    if (def.size() != rep.size())
      return pv::Err(invalid_input("Repetition and definition levels of a page differ in length"));
    // What an entry that starts a list of this layer does, by its
    // definition level: whether it adds a list, the list's validity, and
    // whether it holds an item of the layer below.
    struct Action {
      bool list = false, valid = true, item = false;
    };
    // Worked out once per definition level rather than per record. With null level 2 and empty
    // level 3, repetition {1, 0, 1, 1} and definition {0, 0, 2, 3} give offsets {0, 2, 2, 2} and
    // validity {1, 0, 1}.
    std::vector<Action> actions(level_list_depth_.size());
    for (size_t d = 0; d < actions.size(); ++d) {
      auto& a = actions[d];
      if (d == 0) {
        a = {true, true, true};
      } else if (d > t) {
        // Null at an outer layer. A struct between this list and the next
        // list out still has an entry here (an empty placeholder list):
        // without it the null struct's row would be missing from its list
        // child, which would then be shorter than the struct.
        bool outer_list_between = false;
        // The range includes the layer that owns the level. A level owned by an outer list thus
        // adds no list here, because that outer list holds none, whereas one owned by a struct
        // directly around this list adds the placeholder.
        for (size_t k = layer_index + 1; k <= level_owner_[d] && k < def_meaning_->size(); ++k)
          if (is_list_kind((*def_meaning_)[k])) outer_list_between = true;
        a = {!outer_list_between, true, false};
      } else if (null_level != 0 && d == null_level) {
        a = {true, false, false};
      } else if (empty_level != 0 && d == empty_level) {
        a = {true, true, false};
      } else {
        a = {true, true, true};
      }
    }
    const size_t levels = actions.size();
    for (size_t j = 0; j < rep.size(); ++j) {
      const uint16_t r = rep[j];
      // A record that continues a list is one more item whatever its definition level, since null
      // and empty lists are written as records that start one. It is dropped from the levels, as
      // the layers further out see the list as one entry.
      if (r == 0) {
        ++c;
        continue;
      }
      const uint16_t d = def[j];
      if (d >= levels)
        return pv::Err(invalid_input(fmt::format("Definition level {} is beyond the levels of the column", d)));
      // One list layer less remains, so the level drops by one: 2 becomes 1 and still starts the
      // next list out, 1 becomes 0 and continues it. The definition level is kept as it is,
      // because its numbering spans all layers.
      rep[kept] = static_cast<uint16_t>(r - 1);
      def[kept] = d;
      ++kept;
      const Action a = actions[d];
      if (a.list) {
        offsets.push_back(c);
        bits.push(a.valid);
      }
      c += a.item;
    }
    rep.resize(kept);
    def.resize(kept);
  }
  offsets.push_back(c);
  return {};
}

// Joins the validity of the current item layer across the pages. If no page's layer can be null
// the answer is nullopt, but each page still steps past the layer, so that the next call finds
// them all at the same place.
Result<std::optional<col::BooleanBuffer>> CompositeLevelUnraveler::unravel_item_validity(uint64_t num_values) {
  bool needs = false;
  for (auto& p : pages_) {
    PV_TRY(p.is_current_item_layer());
    needs |= p.current_layer_needs_validity();
  }
  if (!needs) {
    for (auto& p : pages_) p.skip_item_layer();
    return std::optional<col::BooleanBuffer>();
  }
  col::BooleanBufferBuilder builder(num_values);
  for (auto& p : pages_) PV_TRY(p.append_item_validity(builder));
  return std::optional<col::BooleanBuffer>(builder.finish());
}

Result<ListOffsets> CompositeLevelUnraveler::unravel_list_offsets(bool large) {
  bool needs = false;
  // An upper bound: each repetition level starts at most one list, and one closing offset is
  // added.
  size_t cap = 1;
  for (auto& p : pages_) {
    needs |= p.current_layer_needs_validity();
    if (p.rep_levels()) cap += p.rep_levels()->size();
  }
  ListOffsets out;
  out.offsets.reserve(cap);
  std::optional<col::BooleanBufferBuilder> bits;
  if (needs) bits.emplace(cap);
  for (auto& p : pages_) PV_TRY(p.append_list_offsets(out.offsets, bits ? &*bits : nullptr));
  // Without pages nothing was appended, yet offsets for no lists still need their single 0.
  if (out.offsets.empty()) out.offsets.push_back(0);
  // Offsets never fall, so checking the last one covers them all. For 32-bit offsets a total of
  // 2147483647 still passes and one more is an error.
  const int64_t limit = large ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int32_t>::max();
  if (out.offsets.back() > limit || out.offsets.back() < 0)
    return pv::Err(
        invalid_input("A single batch had more than i32::MAX values and so a large container type is required"));
  if (bits) out.validity = bits->finish();
  return out;
}

// ---------------------------------------------------------------------------
// Control words.

uint8_t bit_width_of(uint16_t max_level) {
  uint8_t b = 0;
  while (max_level != 0) {
    ++b;
    max_level >>= 1;
  }
  return b;
}

namespace {
// Rounds up to a word of 1, 2 or 4 bytes: 8 bits take 1 byte, 9 take 2 and 17 take 4.
// CtrlWordParser::make uses the same limits and has to agree, or the reader would step through the
// entries at the wrong size.
uint32_t word_bytes(uint32_t bits) { return bits <= 8 ? 1 : bits <= 16 ? 2 : 4; }
}  // namespace

// Keeps the pointers and copies nothing, so the level vectors must outlive the writer and stay
// unchanged. A null pointer means that the page has no levels of that sort.
ControlWordWriter ControlWordWriter::make(const std::vector<uint16_t>* rep_levels, uint16_t max_rep,
                                          const std::vector<uint16_t>* def_levels, uint16_t max_def) {
  ControlWordWriter w;
  w.rep_ = rep_levels;
  w.def_ = def_levels;
  w.bits_rep_ = rep_levels ? bit_width_of(max_rep) : 0;
  w.bits_def_ = def_levels ? bit_width_of(max_def) : 0;
  // Levels that are all 0 take no bits, and a page whose levels take no
  // bits has no control words: that is how a reader sizes the entries from
  // the stored widths. A word written for them anyway would shift every
  // later value of the page by its size.
  if (w.bits_rep_ + w.bits_def_ == 0) return w;
  if (rep_levels && def_levels)
    w.bytes_ = word_bytes(w.bits_rep_ + w.bits_def_);
  else if (rep_levels)
    w.bytes_ = word_bytes(w.bits_rep_);
  else if (def_levels)
    w.bytes_ = word_bytes(w.bits_def_);
  return w;
}

// Appends the word of the next record, repetition level above definition level, low byte first.
// With 1 and 2 bits, repetition 1 and definition 2 give (1 << 2) + 2 = 6. The index is not
// checked, so with a non-zero word size it may be called at most once per level.
void ControlWordWriter::write_next(std::vector<uint8_t>& out) {
  if (bytes_ == 0) return;
  uint32_t rep_mask = (1u << bits_rep_) - 1, def_mask = (1u << bits_def_) - 1;
  uint32_t word = 0;
  if (rep_ && def_)
    word = (((*rep_)[index_] & rep_mask) << bits_def_) + ((*def_)[index_] & def_mask);
  else if (rep_)
    word = (*rep_)[index_] & rep_mask;
  else
    word = (*def_)[index_] & def_mask;
  ++index_;
  for (uint32_t b = 0; b < bytes_; ++b) out.push_back(static_cast<uint8_t>(word >> (8 * b)));
}

// Takes the widths as a page describes them and refuses those that cannot be split, so parse_word
// needs no checks of its own.
Result<CtrlWordParser> CtrlWordParser::make(uint32_t bits_rep, uint32_t bits_def) {
  if (bits_rep > 255 || bits_def > 255)
    return pv::Err(corrupt_page(fmt::format("Level widths {} and {} are above 255", bits_rep, bits_def)));
  // Both levels in one word are split by shifting the 32-bit word by the
  // definition width; from 32 bits on there is nothing left to shift.
  if (bits_rep > 0 && bits_def >= 32)
    return pv::Err(
        corrupt_page(fmt::format("Level widths {} and {} do not fit one control word", bits_rep, bits_def)));
  CtrlWordParser p;
  uint32_t total = bits_rep + bits_def;
  p.bytes_ = total < 9 ? 1 : total < 17 ? 2 : 4;
  p.shift_ = static_cast<uint8_t>(bits_def);
  // Shifting a 32-bit value by 32 is undefined in C++, so full-width definition levels get their
  // mask directly.
  p.def_mask_ = bits_def >= 32 ? UINT32_MAX : (1u << bits_def) - 1;
  if (bits_rep > 0 && bits_def > 0)
    p.kind_ = Kind::Both;
  else if (bits_rep > 0)
    p.kind_ = Kind::Rep;
  else if (bits_def > 0)
    p.kind_ = Kind::Def;
  else {
    p.kind_ = Kind::Nil;
    // The size rule gives 1 byte for a total of 0 bits, but a page without level bits has no
    // control words, so the size is put back to 0.
    p.bytes_ = 0;
  }
  return p;
}

void CtrlWordParser::debug_fmt(pv::DebugWriter& w) const {
  const unsigned bits = 8 * bytes_;
  switch (kind_) {
    case Kind::Both:
      w.tuple(fmt::format("BOTH{}", bits)).item(shift_).item(def_mask_).finish();
      break;
    case Kind::Rep:
      w.write(fmt::format("REP{}", bits));
      break;
    case Kind::Def:
      w.write(fmt::format("DEF{}", bits));
      break;
    case Kind::Nil:
      w.write("NIL");
      break;
  }
}

// Reads one word, of which all bytes must be readable, and appends to the outputs that the kind
// has; the other vector stays untouched. With a definition width of 2, the word 6 splits into
// repetition 6 >> 2 = 1 and definition 6 & 3 = 2. Without control words it returns before touching
// the input.
void CtrlWordParser::parse_word(const uint8_t* bytes, std::vector<uint16_t>& rep_out,
                                std::vector<uint16_t>& def_out) const {
  uint32_t w = 0;
  switch (bytes_) {
    case 1:
      w = bytes[0];
      break;
    case 2:
      w = uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 8);
      break;
    case 4:
      w = uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 24);
      break;
    default:
      return;
  }
  switch (kind_) {
    case Kind::Both:
      rep_out.push_back(static_cast<uint16_t>(w >> shift_));
      def_out.push_back(static_cast<uint16_t>(w & def_mask_));
      break;
    case Kind::Rep:
      rep_out.push_back(static_cast<uint16_t>(w));
      break;
    case Kind::Def:
      def_out.push_back(static_cast<uint16_t>(w));
      break;
    case Kind::Nil:
      break;
  }
}

}  // namespace vexil_encoding::repdef
