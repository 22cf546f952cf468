// Repetition and definition levels of 2.1 pages.
//
// A leaf column under any number of list and struct layers is stored as its
// leaf values plus two parallel streams of u16 levels, one entry per record:
// the records are the leaf values, plus one record for every null or empty
// list. A repetition level r > 0 opens a new list at list depth r (the
// innermost list is depth 1, so the column's number of list layers opens a
// new row); a definition level 0 is valid everywhere, higher levels are
// owned by the layers from the innermost outward and say where a record is
// null or an empty list.
//
// Write side: every encoder from the root to the leaf records its layer in
// the array's RepDefCollector (outermost first); serialize_levels turns the
// collectors of one page into the streams. Read side: LevelUnraveler turns a
// page's streams back into validity and offsets, innermost layer first.
// Full-zip pages pack both levels of a value into one control word.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "pv/base/debug.h"
#include "pv/columnar/buffer.h"
#include "vexil_core/error.h"

namespace vexil_encoding::repdef {

namespace col = pv::columnar;
using vexil_core::Result;

enum class RepDefLayerKind : uint8_t {
  AllValidItem = 0,
  AllValidList = 1,
  NullableItem = 2,
  NullableList = 3,
  EmptyableList = 4,
  NullableAndEmptyableList = 5,
};

std::string_view layer_kind_name(RepDefLayerKind k);
void debug_fmt(pv::DebugWriter& w, const RepDefLayerKind& k);
// Definition levels the layer owns (0, 1 or 2).
uint16_t def_levels_owned(RepDefLayerKind k);
bool is_list_kind(RepDefLayerKind k);
// Number of list layers among `kinds`.
uint16_t count_list_layers(std::span<const RepDefLayerKind> kinds);
// The definition levels owned by the item layers before the first list
// layer (innermost first); none without a list layer.
std::optional<uint16_t> max_visible_def_level(std::span<const RepDefLayerKind> kinds);

// Stored layer values (kind + 1), innermost first; 0 and values above 6
// are a damaged description (CorruptFile; "Unspecified repdef layer" for 0).
Result<std::vector<RepDefLayerKind>> layer_kinds_from_stored(std::span<const int32_t> values);
std::vector<int32_t> layer_kinds_to_stored(std::span<const RepDefLayerKind> kinds);

// ---------------------------------------------------------------------------
// Collection.

enum class SpecialKind : uint8_t { Null, Empty };
struct SpecialList {
  SpecialKind kind = SpecialKind::Null;
  uint64_t index = 0;  // the list's position within its layer
};

struct ListLayer {
  // Normalised: null and empty lists have length 0; num_lists + 1 entries.
  std::shared_ptr<const std::vector<int64_t>> offsets;
  std::shared_ptr<const std::vector<SpecialList>> specials;
  std::optional<col::BooleanBuffer> validity;  // absent: no null list
  uint64_t num_lists = 0;
  bool has_empty_lists = false;
};

struct ValidityLayer {
  std::optional<col::BooleanBuffer> validity;  // absent: all valid
  uint64_t num_values = 0;
};

using CollectedLayer = std::variant<ListLayer, ValidityLayer>;

// Copies share the recorded layers.
class RepDefCollector {
 public:
  // Records a list layer from Arrow offsets (n + 1 entries) and the lists'
  // validity. True when a null list covers child items: the list encoder
  // must then drop those items from the child before passing it on.
  bool add_list_offsets(std::span<const int32_t> offsets, const std::optional<col::BooleanBuffer>& validity);
  bool add_list_offsets(std::span<const int64_t> offsets, const std::optional<col::BooleanBuffer>& validity);
  void add_validity(col::BooleanBuffer validity);
  void add_all_valid(uint64_t len);

  std::optional<uint64_t> len() const { return len_; }
  const std::vector<CollectedLayer>& layers() const { return layers_; }

 private:
  template <class O>
  bool add_offsets(std::span<const O> offsets, const std::optional<col::BooleanBuffer>& validity);
  std::optional<uint64_t> len_;
  std::vector<CollectedLayer> layers_;  // outermost first
};

struct SerializedLevels {
  std::optional<std::shared_ptr<const std::vector<uint16_t>>> rep_levels;
  std::optional<std::shared_ptr<const std::vector<uint16_t>>> def_levels;
  std::vector<RepDefLayerKind> def_meaning;  // innermost first
  std::optional<uint16_t> max_visible_level;
};

// Layer i of every collector merged into one layer.
CollectedLayer merge_layer(const std::vector<RepDefCollector>& builders, size_t i);
// The streams of a page made of the given collectors (at least one, all
// of one column's shape).
SerializedLevels serialize_levels(const std::vector<RepDefCollector>& builders);

// ---------------------------------------------------------------------------
// Unravelling.

// The levels of one page's returned rows, consumed layer by layer.
class LevelUnraveler {
 public:
  // `num_items`: the page's entry count at its innermost layer, used when the
  // page has neither level (all entries valid).
  LevelUnraveler(std::optional<std::vector<uint16_t>> rep_levels, std::optional<std::vector<uint16_t>> def_levels,
                 std::shared_ptr<const std::vector<RepDefLayerKind>> def_meaning, uint64_t num_items);

  bool current_layer_needs_validity() const;
  // Entries of the current layer.
  uint64_t current_num_entries() const;
  Result<bool> is_current_item_layer() const;

  vexil_core::Status append_item_validity(col::BooleanBufferBuilder& builder);
  void skip_item_layer();
  // Offsets appended after what `offsets` holds (whose last entry is taken
  // over); validity bits appended to `validity` when given.
  vexil_core::Status append_list_offsets(std::vector<int64_t>& offsets, col::BooleanBufferBuilder* validity);

  const std::optional<std::vector<uint16_t>>& rep_levels() const { return rep_levels_; }
  const std::optional<std::vector<uint16_t>>& def_levels() const { return def_levels_; }

 private:
  std::vector<uint16_t> level_list_depth_;
  std::vector<size_t> level_owner_;  // def level -> index of the layer that owns it
  std::optional<std::vector<uint16_t>> rep_levels_;
  std::optional<std::vector<uint16_t>> def_levels_;
  std::shared_ptr<const std::vector<RepDefLayerKind>> def_meaning_;
  uint64_t num_items_;
  size_t current_layer_ = 0;
  uint16_t current_def_level_ = 0;
  uint16_t current_rep_level_ = 0;
};

struct ListOffsets {
  std::vector<int64_t> offsets;
  std::optional<col::BooleanBuffer> validity;
};

// The unravelers of every page of one output array, in page order.
class CompositeLevelUnraveler {
 public:
  explicit CompositeLevelUnraveler(std::vector<LevelUnraveler> pages) : pages_(std::move(pages)) {}
  // Validity of an item layer (none when every entry is valid).
  Result<std::optional<col::BooleanBuffer>> unravel_item_validity(uint64_t num_values);
  // Offsets of a list layer; `large` allows 64-bit offsets, else an offset
  // above i32::MAX fails.
  Result<ListOffsets> unravel_list_offsets(bool large);
  std::vector<LevelUnraveler>& pages() { return pages_; }

 private:
  std::vector<LevelUnraveler> pages_;
};

// ---------------------------------------------------------------------------
// Control words of full-zip pages: repetition level above the definition
// level, in 1, 2 or 4 little-endian bytes.

// Bits up to and including the highest set bit; 0 for 0.
uint8_t bit_width_of(uint16_t max_level);

class ControlWordWriter {
 public:
  static ControlWordWriter make(const std::vector<uint16_t>* rep_levels, uint16_t max_rep,
                                const std::vector<uint16_t>* def_levels, uint16_t max_def);
  void write_next(std::vector<uint8_t>& out);
  uint32_t bytes_per_word() const { return bytes_; }
  uint8_t bits_rep() const { return bits_rep_; }
  uint8_t bits_def() const { return bits_def_; }

 private:
  const std::vector<uint16_t>* rep_ = nullptr;
  const std::vector<uint16_t>* def_ = nullptr;
  size_t index_ = 0;
  uint32_t bytes_ = 0;
  uint8_t bits_rep_ = 0, bits_def_ = 0;
};

class CtrlWordParser {
 public:
  enum class Kind : uint8_t { Both, Rep, Def, Nil };
  // Widths up to 255 (CorruptFile above, and for a definition width of 32
  // or more beside a repetition width).
  static Result<CtrlWordParser> make(uint32_t bits_rep, uint32_t bits_def);
  // Reads one word from the start of `bytes` (at least bytes_per_word()).
  void parse_word(const uint8_t* bytes, std::vector<uint16_t>& rep_out, std::vector<uint16_t>& def_out) const;
  uint32_t bytes_per_word() const { return bytes_; }
  Kind kind() const { return kind_; }
  bool has_rep() const { return kind_ == Kind::Both || kind_ == Kind::Rep; }
  bool has_def() const { return kind_ == Kind::Both || kind_ == Kind::Def; }
  // BOTH8(shift, def_mask) ... DEF32, NIL: the variant of the word size.
  void debug_fmt(pv::DebugWriter& w) const;

 private:
  Kind kind_ = Kind::Nil;
  uint32_t bytes_ = 0;
  uint8_t shift_ = 0;
  uint32_t def_mask_ = 0;
};

}  // namespace vexil_encoding::repdef
