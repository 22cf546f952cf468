// Logical types: the type texts stored with every field, and their Arrow
// data types.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pv/base/debug.h"
#include "pv/columnar/array.h"
#include "pv/columnar/types.h"
#include "vexil_core/error.h"

namespace vexil_core::datatypes {

namespace col = pv::columnar;

// The type of a field, as the text stored in schemas.
struct LogicalType {
  std::string text;

  LogicalType() = default;
  explicit LogicalType(std::string t) : text(std::move(t)) {}
  const std::string& as_str() const noexcept { return text; }
  bool is_list() const { return text == "list" || text == "list.struct"; }
  bool is_large_list() const { return text == "large_list" || text == "large_list.struct"; }
  bool is_struct() const { return text == "struct"; }
  friend bool operator==(const LogicalType& a, const LogicalType& b) = default;
  void debug_fmt(pv::DebugWriter& w) const {
    auto t = w.tuple("LogicalType");
    t.item(text);
    t.finish();
  }
};

// Unit texts "s", "ms", "us", "ns".
std::string_view time_unit_text(col::TimeUnit u);
Result<col::TimeUnit> parse_time_unit(std::string_view s, Location loc = Location::current());

// The text of an Arrow data type, or a Schema error for a type without one.
Result<LogicalType> logical_type_from_arrow(const col::DataType& t);
// The Arrow data type a text names (nested list and struct texts excluded:
// the field layer builds those from its children).
Result<col::DataType> logical_type_to_arrow(const LogicalType& lt);

// Names used by other layers for the same two conversions.
inline Result<LogicalType> logical_type_from_arrow_type(const col::DataType& t) { return logical_type_from_arrow(t); }
inline Result<col::DataType> arrow_type_from_logical_type(const LogicalType& lt) { return logical_type_to_arrow(lt); }

// The element field of a bfloat16 fixed-size list.
inline constexpr std::string_view kBFloat16ExtensionName = "vexil.bfloat16";
col::FieldRef bfloat16_item_field();
bool is_bfloat16_field(const col::Field& f);

// A field's dictionary description.
struct Dictionary {
  uint64_t offset = 0;
  uint64_t length = 0;
  std::optional<col::ArrayRef> values;
};
// True only when both carry values and the value arrays are equal.
bool dictionary_eq(const Dictionary& a, const Dictionary& b);
void dictionary_debug_fmt(pv::DebugWriter& w, const Dictionary& d);
inline void debug_fmt(pv::DebugWriter& w, const Dictionary& d) { dictionary_debug_fmt(w, d); }

// Description fields of blob columns, built once and shared.
const col::Fields& BLOB_DESCRIPTOR_CHILDREN();
const col::FieldRef& BLOB_DESCRIPTOR_ARROW_FIELD();
struct Field;
const Field& BLOB_DESCRIPTOR_FIELD();

}  // namespace vexil_core::datatypes
