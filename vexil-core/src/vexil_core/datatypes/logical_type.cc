/*
 * Translates column types between Arrow's DataType and the colon-separated text of a LogicalType,
 * and builds the shared fields that describe blobs and bfloat16 items. logical_type_from_arrow
 * writes the text and logical_type_to_arrow reads it back, both recursing for fixed-size lists and
 * dictionaries, so a change to a spelling has to be made on both sides. List, large list and
 * struct are written as a bare kind name, which the reader refuses because it says nothing of the
 * element types. The shared fields are function-local statics, built on first use and handed out
 * for the rest of the run.
 */
#include <fmt/format.h>

#include <vector>

#include "pv/base/parse.h"
#include "vexil_core/datatypes/datatypes.h"
#include "vexil_core/datatypes/field.h"

namespace vexil_core::datatypes {

using col::DataType;
using col::TimeUnit;
using col::TypeId;

// These spellings end up inside stored type texts, and parse_time_unit must accept each of them.
std::string_view time_unit_text(TimeUnit u) {
  switch (u) {
    case TimeUnit::Second:
      return "s";
    case TimeUnit::Millisecond:
      return "ms";
    case TimeUnit::Microsecond:
      return "us";
    case TimeUnit::Nanosecond:
      return "ns";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when a new unit has no text.
  return "s";
}

// Inverse of time_unit_text, matching the exact lower-case spelling. An unknown unit gives an
// Arrow error, not the schema error that the other parse failures here give.
Result<TimeUnit> parse_time_unit(std::string_view s, Location loc) {
  if (s == "s") return TimeUnit::Second;
  if (s == "ms") return TimeUnit::Millisecond;
  if (s == "us") return TimeUnit::Microsecond;
  if (s == "ns") return TimeUnit::Nanosecond;
  return pv::Err(Error::arrow(fmt::format("Unsupported TimeUnit: {}", s), loc));
}

// Bfloat16 has no TypeId of its own here: it travels as two-byte fixed-size binary, and only the
// extension name in the field's metadata tells it apart. That is why this returns a field and not
// a DataType.
col::FieldRef bfloat16_item_field() {
  static const col::FieldRef f =
      col::Field::make("item", DataType::fixed_size_binary(2), true,
                       col::Metadata{{std::string(col::kExtensionNameKey), std::string(kBFloat16ExtensionName)},
                                     {std::string(col::kExtensionMetadataKey), ""}});
  return f;
}

bool is_bfloat16_field(const col::Field& f) {
  // The width is checked before the metadata, so a field that carries the extension name on
  // another storage type is not taken for bfloat16.
  if (f.type().id() != TypeId::FixedSizeBinary || f.type().fixed_size() != 2) return false;
  auto it = f.metadata().find(std::string(col::kExtensionNameKey));
  return it != f.metadata().end() && it->second == kBFloat16ExtensionName;
}

namespace {

Error unsupported(const DataType& t) { return Error::schema(fmt::format("Unsupported data type: {}", t.to_string())); }

// Texts of Table 4 cannot stand inside another text: the element types
// they lose are rebuilt from a field's children only.
bool is_child_bearing(const DataType& t) {
  return t.id() == TypeId::List || t.id() == TypeId::LargeList || t.id() == TypeId::Struct;
}

}  // namespace

// Recursion handles the element of a fixed-size list and the value and key of a dictionary. An
// unsupported type at any depth fails the whole conversion, and no partial text is returned.
Result<LogicalType> logical_type_from_arrow(const DataType& t) {
  switch (t.id()) {
    case TypeId::Null:
      return LogicalType("null");
    case TypeId::Boolean:
      return LogicalType("bool");
    case TypeId::Int8:
      return LogicalType("int8");
    case TypeId::Int16:
      return LogicalType("int16");
    case TypeId::Int32:
      return LogicalType("int32");
    case TypeId::Int64:
      return LogicalType("int64");
    case TypeId::UInt8:
      return LogicalType("uint8");
    case TypeId::UInt16:
      return LogicalType("uint16");
    case TypeId::UInt32:
      return LogicalType("uint32");
    case TypeId::UInt64:
      return LogicalType("uint64");
    case TypeId::Float16:
      return LogicalType("halffloat");
    case TypeId::Float32:
      return LogicalType("float");
    case TypeId::Float64:
      return LogicalType("double");
    case TypeId::Utf8:
      return LogicalType("string");
    case TypeId::LargeUtf8:
      return LogicalType("large_string");
    case TypeId::Binary:
      return LogicalType("binary");
    case TypeId::LargeBinary:
      return LogicalType("large_binary");
    case TypeId::Date32:
      return LogicalType("date32:day");
    case TypeId::Date64:
      return LogicalType("date64:ms");
    case TypeId::Time32:
      return LogicalType(fmt::format("time32:{}", time_unit_text(t.time_unit())));
    case TypeId::Time64:
      return LogicalType(fmt::format("time64:{}", time_unit_text(t.time_unit())));
    case TypeId::Duration:
      return LogicalType(fmt::format("duration:{}", time_unit_text(t.time_unit())));
    case TypeId::Timestamp:
      // A missing timezone is written as "-", so the text keeps three parts: microseconds without
      // a zone give "timestamp:us:-". The reader turns "-" back into no zone.
      return LogicalType(fmt::format("timestamp:{}:{}", time_unit_text(t.time_unit()),
                                     t.timezone() ? *t.timezone() : std::string("-")));
    case TypeId::FixedSizeBinary:
      return LogicalType(fmt::format("fixed_size_binary:{}", t.fixed_size()));
    case TypeId::Decimal128:
      return LogicalType(fmt::format("decimal:128:{}:{}", t.precision(), t.scale()));
    case TypeId::Decimal256:
      return LogicalType(fmt::format("decimal:256:{}:{}", t.precision(), t.scale()));
    case TypeId::FixedSizeList: {
      const auto& item = *t.item_field();
      // Tested before the recursion, which sees only the item's type and would write
      // "fixed_size_binary:2", losing the extension name held in the item field's metadata.
      if (is_bfloat16_field(item)) return LogicalType(fmt::format("fixed_size_list:vexil.bfloat16:{}", t.fixed_size()));
      if (is_child_bearing(item.type())) return pv::Err(unsupported(t));
      auto child = PV_TRY(logical_type_from_arrow(item.type()));
      // The inner text goes before the size, so three vectors of four floats become
      // "fixed_size_list:fixed_size_list:float:4:3": 4 belongs to the inner list and 3 to the
      // outer one.
      return LogicalType(fmt::format("fixed_size_list:{}:{}", child.text, t.fixed_size()));
    }
    case TypeId::Dictionary: {
      if (is_child_bearing(t.dictionary_value())) return pv::Err(unsupported(t));
      auto value = PV_TRY(logical_type_from_arrow(t.dictionary_value()));
      auto key = PV_TRY(logical_type_from_arrow(t.dictionary_key()));
      // The value comes before the key, the reverse of the argument order of DataType::dictionary.
      // The last part is the constant "false"; the reader counts it but does not look at its
      // value.
      return LogicalType(fmt::format("dict:{}:{}:false", value.text, key.text));
    }
    case TypeId::List:
      // Only whether the items are structs is recorded; any other item type gives the same plain
      // "list".
      return LogicalType(t.item_field()->type().id() == TypeId::Struct ? "list.struct" : "list");
    case TypeId::LargeList:
      return LogicalType(t.item_field()->type().id() == TypeId::Struct ? "large_list.struct" : "large_list");
    case TypeId::Struct:
      return LogicalType("struct");
    default:
      return pv::Err(unsupported(t));
  }
}

namespace {

// Returns views into `s`, which must outlive them. There is at least one part even for empty
// input, so callers may read parts[0] unchecked; two colons in a row give an empty part between
// them.
std::vector<std::string_view> split_colon(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t p = s.find(':', start);
    if (p == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// The text spanned by parts [first, last) of `whole`.
std::string_view join_parts(std::string_view whole, const std::vector<std::string_view>& parts, size_t first,
                            size_t last) {
  // Needs first < last, and parts that are views into `whole`, since the span is found by pointer
  // distance. For "timestamp:us:+05:30", split into four parts, [2, 4) gives back "+05:30" with
  // its colon.
  const char* b = parts[first].data();
  const char* e = parts[last - 1].data() + parts[last - 1].size();
  return whole.substr(size_t(b - whole.data()), size_t(e - b));
}

template <class I>
Result<I> read_number(std::string_view s) {
  // A leading plus sign is accepted, and a parse failure is reported as a schema error so that
  // callers see one kind of error for a malformed number.
  auto r = pv::parse_int<I>(s, pv::ParseOptions{.allow_plus = true});
  if (!r) return pv::Err(Error::schema(r.error().display()));
  return *r;
}

}  // namespace

// Tries whole texts first, then splits on ':' and picks a branch by the first part. "list",
// "struct" and their variants match nothing and end in the final error: those types must be
// rebuilt from a field's children.
Result<DataType> logical_type_to_arrow(const LogicalType& lt) {
  const std::string_view s = lt.text;
  // Texts without parameters, compared whole. "date32:day" and "date64:ms" belong here although
  // they hold a colon, as no branch below handles their first part.
  static const std::pair<std::string_view, DataType (*)()> fixed[] = {
      {"null", &DataType::null},
      {"bool", &DataType::boolean},
      {"int8", &DataType::int8},
      {"int16", &DataType::int16},
      {"int32", &DataType::int32},
      {"int64", &DataType::int64},
      {"uint8", &DataType::uint8},
      {"uint16", &DataType::uint16},
      {"uint32", &DataType::uint32},
      {"uint64", &DataType::uint64},
      {"halffloat", &DataType::float16},
      {"float", &DataType::float32},
      {"double", &DataType::float64},
      {"string", &DataType::utf8},
      {"large_string", &DataType::large_utf8},
      {"binary", &DataType::binary},
      {"large_binary", &DataType::large_binary},
      {"date32:day", &DataType::date32},
      {"date64:ms", &DataType::date64},
  };
  for (const auto& [text, make] : fixed)
    if (s == text) return make();
  // Only units that fit the width are listed, so "time32:us" falls through to the unsupported
  // error at the end.
  if (s == "time32:s") return DataType::time32(TimeUnit::Second);
  if (s == "time32:ms") return DataType::time32(TimeUnit::Millisecond);
  if (s == "time64:us") return DataType::time64(TimeUnit::Microsecond);
  if (s == "time64:ns") return DataType::time64(TimeUnit::Nanosecond);
  if (s == "duration:s") return DataType::duration(TimeUnit::Second);
  if (s == "duration:ms") return DataType::duration(TimeUnit::Millisecond);
  if (s == "duration:us") return DataType::duration(TimeUnit::Microsecond);
  if (s == "duration:ns") return DataType::duration(TimeUnit::Nanosecond);

  const auto parts = split_colon(s);
  const auto kind = parts[0];
  const size_t n = parts.size();
  if (kind == "dict") {
    // dict:<value>:<key>:false. The value text may itself hold ':'; the
    // key is the part before the last.
    if (n < 4) return pv::Err(Error::schema(fmt::format("Unsupported dictionary type: {}", s)));
    // For "dict:timestamp:us:-:int16:false" n is 6: parts 1 to 3 give the value "timestamp:us:-"
    // and part 4 the key "int16".
    auto value = PV_TRY(logical_type_to_arrow(LogicalType(std::string(join_parts(s, parts, 1, n - 2)))));
    auto key = PV_TRY(logical_type_to_arrow(LogicalType(std::string(parts[n - 2]))));
    return DataType::dictionary(key, value);
  }
  if (kind == "decimal") {
    if (n != 4) return pv::Err(Error::schema(fmt::format("Unsupported decimal type: {}", s)));
    // Read as 16 bits because 256 does not fit in a uint8_t. The scale is read as signed, since
    // Arrow decimals may have a negative scale.
    auto bits = PV_TRY(read_number<int16_t>(parts[1]));
    auto precision = PV_TRY(read_number<uint8_t>(parts[2]));
    auto scale = PV_TRY(read_number<int8_t>(parts[3]));
    if (bits == 128) return DataType::decimal128(precision, scale);
    if (bits == 256) return DataType::decimal256(precision, scale);
    return pv::Err(Error::schema(fmt::format("Only Decimal128 and Decimal256 is supported. Found {}", bits)));
  }
  if (kind == "timestamp") {
    // timestamp:<unit>:<zone>; the zone may hold ':' ("+05:30"). Read as
    // exactly three parts, such a zone, which the writer stores as it is,
    // would leave the file unreadable.
    if (n < 3) return pv::Err(Error::schema(fmt::format("Unsupported timestamp type: {}", s)));
    auto unit = PV_TRY(parse_time_unit(parts[1]));
    auto zone = join_parts(s, parts, 2, n);
    if (zone == "-") return DataType::timestamp(unit);
    return DataType::timestamp(unit, std::string(zone));
  }
  if (kind == "fixed_size_list") {
    // fixed_size_list:<child>:<size>; the child text may hold ':'. Read as
    // exactly three parts, a list of lists ("fixed_size_list:fixed_size_list:
    // float:4:3", which the writer stores for vectors of vectors) would leave
    // the file unreadable. A negative size is refused: no list type has one.
    if (n < 3) return pv::Err(Error::schema(fmt::format("Unsupported logical type: {}", s)));
    // The size is the last part, whatever the child holds.
    // "fixed_size_list:fixed_size_list:float:4:3" gives size 3 and child
    // "fixed_size_list:float:4", which the recursion reads as size 4 over "float".
    auto size = PV_TRY(read_number<int32_t>(parts[n - 1]));
    if (size < 0) return pv::Err(Error::schema(fmt::format("Unsupported logical type: {}", s)));
    auto child_text = join_parts(s, parts, 1, n - 1);
    // Must come before the recursion: the extension name is not a logical type by itself and would
    // be refused there.
    if (child_text == kBFloat16ExtensionName) return DataType::fixed_size_list(bfloat16_item_field(), size);
    auto child = PV_TRY(logical_type_to_arrow(LogicalType(std::string(child_text))));
    // The text keeps neither the item field's name nor its nullability, so the item comes back as
    // a nullable field named "item" whatever the source had.
    return DataType::fixed_size_list(col::Field::make("item", std::move(child), true), size);
  }
  if (kind == "fixed_size_binary") {
    if (n != 2) return pv::Err(Error::schema(fmt::format("Unsupported logical type: {}", s)));
    auto width = PV_TRY(read_number<int32_t>(parts[1]));
    if (width < 0) return pv::Err(Error::schema(fmt::format("Unsupported logical type: {}", s)));
    return DataType::fixed_size_binary(width);
  }
  return pv::Err(Error::schema(fmt::format("Unsupported logical type: {}", s)));
}

bool dictionary_eq(const Dictionary& a, const Dictionary& b) {
  // Both the optional and the pointer inside it must be set. A dictionary whose values are not
  // loaded equals nothing, not even itself, and offset and length take no part in the comparison.
  if (!a.values || !*a.values) return false;
  if (!b.values || !*b.values) return false;
  return col::array_equal(**a.values, **b.values);
}

void dictionary_debug_fmt(pv::DebugWriter& w, const Dictionary& d) {
  w.record("Dictionary")
      .field("offset", d.offset)
      .field("length", d.length)
      .field_with("values",
                  [&](pv::DebugWriter& ww) {
                    // Mirrors the test in dictionary_eq: a null pointer inside a set optional
                    // prints as "None" too.
                    if (d.values && *d.values) {
                      auto t = ww.tuple("Some");
                      t.item(pv::DebugRaw{(*d.values)->to_string()});
                      t.finish();
                    } else {
                      ww.write("None");
                    }
                  })
      .finish();
}

// The struct field below is built from these two children, so their order, names and non-null
// flags are part of the blob descriptor's type.
const col::Fields& BLOB_DESCRIPTOR_CHILDREN() {
  static const col::Fields f{col::Field::make("position", DataType::uint64(), false),
                             col::Field::make("size", DataType::uint64(), false)};
  return f;
}

const col::FieldRef& BLOB_DESCRIPTOR_ARROW_FIELD() {
  static const col::FieldRef f = col::Field::make("description", DataType::struct_(BLOB_DESCRIPTOR_CHILDREN()), false);
  return f;
}

const Field& BLOB_DESCRIPTOR_FIELD() {
  // The source field is fixed, so the conversion has the same outcome on every run and its result
  // is unwrapped without an error path.
  static const Field f = field::field_from_arrow_field(*BLOB_DESCRIPTOR_ARROW_FIELD()).value();
  return f;
}

}  // namespace vexil_core::datatypes
