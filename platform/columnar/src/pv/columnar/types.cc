/*
 * Builds, compares and prints the data types, fields and schemas of the columnar format. Factories
 * keep scalar parameters in the DataType value and put the time zone, child fields, union ids or
 * dictionary types in an immutable shared block, which lets a comparison stop early when both
 * sides hold the same block. Types and fields refer to each other, so printing or comparing a
 * nested type goes through its fields, and each field comes back to its own type. Schemas hold
 * pointers to shared fields, and a projection copies those pointers. The factories store their
 * arguments unchecked; errors are returned by the schema's name lookup and projection.
 */
#include "pv/columnar/types.h"

#include <fmt/format.h>

namespace pv::columnar {

int64_t units_per_second(TimeUnit u) {
  switch (u) {
    case TimeUnit::Second:
      return 1;
    case TimeUnit::Millisecond:
      return 1000;
    case TimeUnit::Microsecond:
      return 1000000;
    case TimeUnit::Nanosecond:
      return 1000000000;
  }
  // Reached just for a value outside the enumerators; the result is therefore never zero.
  return 1;
}

// The views point at string literals, so they stay valid for the whole run of the program.
std::string_view time_unit_name(TimeUnit u) {
  switch (u) {
    case TimeUnit::Second:
      return "Second";
    case TimeUnit::Millisecond:
      return "Millisecond";
    case TimeUnit::Microsecond:
      return "Microsecond";
    case TimeUnit::Nanosecond:
      return "Nanosecond";
  }
  return "?";
}

std::string_view interval_unit_name(IntervalUnit u) {
  switch (u) {
    case IntervalUnit::YearMonth:
      return "YearMonth";
    case IntervalUnit::DayTime:
      return "DayTime";
    case IntervalUnit::MonthDayNano:
      return "MonthDayNano";
  }
  return "?";
}

// Its key and value are Null types without a block, so calling nested() on them leads back to this
// same object. Nested and DataType must stay default-constructible at compile time, or constinit
// rejects this definition.
constinit const DataType::Nested DataType::kNoNested{};

DataType DataType::timestamp(TimeUnit unit, std::optional<std::string> tz) {
  DataType t(TypeId::Timestamp);
  t.unit_ = unit;
  // Without a zone no block is allocated: nested_ stays null and timezone() reads the empty
  // optional of kNoNested.
  if (tz) {
    Nested p;
    p.tz = std::move(tz);
    t.nested_ = std::make_shared<const Nested>(std::move(p));
  }
  return t;
}
// The unit is stored as given, here and in time64, so the caller must pass one that fits the
// width.
DataType DataType::time32(TimeUnit unit) {
  DataType t(TypeId::Time32);
  t.unit_ = unit;
  return t;
}
DataType DataType::time64(TimeUnit unit) {
  DataType t(TypeId::Time64);
  t.unit_ = unit;
  return t;
}
DataType DataType::duration(TimeUnit unit) {
  DataType t(TypeId::Duration);
  t.unit_ = unit;
  return t;
}
DataType DataType::interval(IntervalUnit unit) {
  DataType t(TypeId::Interval);
  t.interval_unit_ = unit;
  return t;
}
DataType DataType::fixed_size_binary(int32_t width) {
  DataType t(TypeId::FixedSizeBinary);
  t.size_ = width;
  return t;
}
// Precision is not compared with kDecimal128MaxPrecision here, and the scale is signed, so a
// negative one is kept as it is.
DataType DataType::decimal128(uint8_t precision, int8_t scale) {
  DataType t(TypeId::Decimal128);
  t.precision_ = precision;
  t.scale_ = scale;
  return t;
}
DataType DataType::decimal256(uint8_t precision, int8_t scale) {
  DataType t(TypeId::Decimal256);
  t.precision_ = precision;
  t.scale_ = scale;
  return t;
}
// Declared ahead because the list factories come before DataTypeAccess, which the definition at
// the end needs. The default size has to stand here, where those calls can see it.
static DataType with_item(TypeId id, FieldRef item, int32_t size = 0);
DataType DataType::list(FieldRef item) { return with_item(TypeId::List, std::move(item)); }
DataType DataType::large_list(FieldRef item) { return with_item(TypeId::LargeList, std::move(item)); }
DataType DataType::list_view(FieldRef item) { return with_item(TypeId::ListView, std::move(item)); }
DataType DataType::large_list_view(FieldRef item) { return with_item(TypeId::LargeListView, std::move(item)); }
DataType DataType::fixed_size_list(FieldRef item, int32_t size) {
  return with_item(TypeId::FixedSizeList, std::move(item), size);
}
DataType DataType::list_of(const DataType& item, bool nullable) { return list(Field::make("item", item, nullable)); }
DataType DataType::large_list_of(const DataType& item, bool nullable) {
  return large_list(Field::make("item", item, nullable));
}
DataType DataType::fixed_size_list_of(const DataType& item, int32_t size, bool nullable) {
  return fixed_size_list(Field::make("item", item, nullable), size);
}
// Shared by the constructors of nested types (a friend would need the header
// to know it).
struct DataTypeAccess {
  // The block is filled while it is a local and becomes const as it moves into the shared pointer.
  // Copies of the type share it, so changing it later would change them all.
  static DataType make(TypeId id, Fields fields, int32_t size = 0) {
    DataType t(id);
    DataType::Nested p;
    p.fields = std::move(fields);
    t.nested_ = std::make_shared<const DataType::Nested>(std::move(p));
    t.size_ = size;
    return t;
  }
  // The mode goes into the value while the ids go into the block. The number of ids is not checked
  // against the number of fields; to_string copes with a shorter list.
  static void set_union(DataType& t, std::vector<int8_t> type_ids, UnionMode mode, Fields fields) {
    DataType::Nested p;
    p.fields = std::move(fields);
    p.type_ids = std::move(type_ids);
    t.nested_ = std::make_shared<const DataType::Nested>(std::move(p));
    t.union_mode_ = mode;
  }
  // Key and value are stored as plain types, not fields, so a dictionary has an empty fields()
  // list and comparisons must treat it separately.
  static void set_dictionary(DataType& t, const DataType& key, const DataType& value) {
    DataType::Nested p;
    p.key = key;
    p.value = value;
    t.nested_ = std::make_shared<const DataType::Nested>(std::move(p));
  }
  static void set_keys_sorted(DataType& t, bool keys_sorted) { t.keys_sorted_ = keys_sorted; }
};

DataType DataType::struct_(Fields fields) { return DataTypeAccess::make(TypeId::Struct, std::move(fields)); }
DataType DataType::union_(Fields fields, std::vector<int8_t> type_ids, UnionMode mode) {
  DataType t(TypeId::Union);
  DataTypeAccess::set_union(t, std::move(type_ids), mode, std::move(fields));
  return t;
}
DataType DataType::dictionary(const DataType& key, const DataType& value) {
  DataType t(TypeId::Dictionary);
  DataTypeAccess::set_dictionary(t, key, value);
  return t;
}
DataType DataType::map(FieldRef entries, bool keys_sorted) {
  DataType t = DataTypeAccess::make(TypeId::Map, {std::move(entries)});
  DataTypeAccess::set_keys_sorted(t, keys_sorted);
  return t;
}
DataType DataType::run_end_encoded(FieldRef run_ends, FieldRef values) {
  return DataTypeAccess::make(TypeId::RunEndEncoded, {std::move(run_ends), std::move(values)});
}

// Throws std::out_of_range for a type without children, such as Int32. For a Struct it gives the
// type of the first child. The reference points into the shared block, so it lasts as long as some
// copy of this type holds that block.
const DataType& DataType::item_type() const { return fields().at(0)->type(); }

bool DataType::is_integer() const noexcept { return is_signed_integer() || is_unsigned_integer(); }
// This and the range tests below rely on the order of the TypeId enumerators: Int8 to Int64 must
// stay adjacent, and an enumerator inserted between them would count as a signed integer.
bool DataType::is_signed_integer() const noexcept { return id_ >= TypeId::Int8 && id_ <= TypeId::Int64; }
bool DataType::is_unsigned_integer() const noexcept { return id_ >= TypeId::UInt8 && id_ <= TypeId::UInt64; }
bool DataType::is_floating() const noexcept { return id_ >= TypeId::Float16 && id_ <= TypeId::Float64; }
bool DataType::is_numeric() const noexcept { return is_integer() || is_floating() || is_decimal(); }
// The range from Timestamp to Interval also takes in the dates, the times and Duration.
bool DataType::is_temporal() const noexcept { return id_ >= TypeId::Timestamp && id_ <= TypeId::Interval; }
// Dictionary and RunEndEncoded answer false, although they are built from other types.
bool DataType::is_nested() const noexcept {
  switch (id_) {
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList:
    case TypeId::ListView:
    case TypeId::LargeListView:
    case TypeId::Struct:
    case TypeId::Union:
    case TypeId::Map:
      return true;
    default:
      return false;
  }
}
// Overlaps with is_nested: ListView, LargeListView, Union and Map answer true to both, so being
// nested does not mean that arrays exist for the type.
bool DataType::is_unsupported_layout() const noexcept {
  switch (id_) {
    case TypeId::BinaryView:
    case TypeId::Utf8View:
    case TypeId::ListView:
    case TypeId::LargeListView:
    case TypeId::Union:
    case TypeId::Map:
    case TypeId::RunEndEncoded:
      return true;
    default:
      return false;
  }
}
// The view types yield 0 although their values vary in size, so check for 0 before dividing by the
// result.
int DataType::offset_width() const noexcept {
  switch (id_) {
    case TypeId::Utf8:
    case TypeId::Binary:
    case TypeId::List:
    case TypeId::Map:
      return 4;
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary:
    case TypeId::LargeList:
      return 8;
    default:
      return 0;
  }
}

std::optional<int64_t> DataType::primitive_width() const noexcept {
  switch (id_) {
    case TypeId::Int8:
    case TypeId::UInt8:
      return 1;
    case TypeId::Int16:
    case TypeId::UInt16:
    case TypeId::Float16:
      return 2;
    case TypeId::Int32:
    case TypeId::UInt32:
    case TypeId::Float32:
    case TypeId::Date32:
    case TypeId::Time32:
      return 4;
    case TypeId::Int64:
    case TypeId::UInt64:
    case TypeId::Float64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration:
      return 8;
    case TypeId::Interval:
      // YearMonth is one 32-bit count, DayTime two of them, and MonthDayNano two 32-bit counts and
      // a 64-bit one: 4 + 4 + 8 = 16.
      switch (interval_unit_) {
        case IntervalUnit::YearMonth:
          return 4;
        case IntervalUnit::DayTime:
          return 8;
        case IntervalUnit::MonthDayNano:
          return 16;
      }
      return std::nullopt;
    case TypeId::Decimal128:
      return 16;
    case TypeId::Decimal256:
      return 32;
    case TypeId::FixedSizeBinary:
      // The width given to the factory, unchecked; it can be 0, which matters to a caller that
      // divides a byte length by it.
      return size_;
    default:
      return std::nullopt;
  }
}

// Recurses through Field::to_string for child fields. Children are read by position without a
// check, so a nested type must have been built with non-null fields.
std::string DataType::to_string() const {
  const Nested& p = nested();
  const Fields& fields_ = p.fields;
  switch (id_) {
    case TypeId::Null:
      return "Null";
    case TypeId::Boolean:
      return "Boolean";
    case TypeId::Int8:
      return "Int8";
    case TypeId::Int16:
      return "Int16";
    case TypeId::Int32:
      return "Int32";
    case TypeId::Int64:
      return "Int64";
    case TypeId::UInt8:
      return "UInt8";
    case TypeId::UInt16:
      return "UInt16";
    case TypeId::UInt32:
      return "UInt32";
    case TypeId::UInt64:
      return "UInt64";
    case TypeId::Float16:
      return "Float16";
    case TypeId::Float32:
      return "Float32";
    case TypeId::Float64:
      return "Float64";
    case TypeId::Timestamp:
      // The zone is put between quotes without escaping, unlike field names: a zone of UTC in
      // seconds gives Timestamp(Second, Some("UTC")).
      return fmt::format("Timestamp({}, {})", time_unit_name(unit_),
                         p.tz ? fmt::format("Some(\"{}\")", *p.tz) : std::string("None"));
    case TypeId::Date32:
      return "Date32";
    case TypeId::Date64:
      return "Date64";
    case TypeId::Time32:
      return fmt::format("Time32({})", time_unit_name(unit_));
    case TypeId::Time64:
      return fmt::format("Time64({})", time_unit_name(unit_));
    case TypeId::Duration:
      return fmt::format("Duration({})", time_unit_name(unit_));
    case TypeId::Interval:
      return fmt::format("Interval({})", interval_unit_name(interval_unit_));
    case TypeId::Binary:
      return "Binary";
    case TypeId::FixedSizeBinary:
      return fmt::format("FixedSizeBinary({})", size_);
    case TypeId::LargeBinary:
      return "LargeBinary";
    case TypeId::BinaryView:
      return "BinaryView";
    case TypeId::Utf8:
      return "Utf8";
    case TypeId::LargeUtf8:
      return "LargeUtf8";
    case TypeId::Utf8View:
      return "Utf8View";
    case TypeId::List:
      return fmt::format("List({})", fields_[0]->to_string());
    case TypeId::ListView:
      return fmt::format("ListView({})", fields_[0]->to_string());
    case TypeId::FixedSizeList:
      return fmt::format("FixedSizeList({}, {})", fields_[0]->to_string(), size_);
    case TypeId::LargeList:
      return fmt::format("LargeList({})", fields_[0]->to_string());
    case TypeId::LargeListView:
      return fmt::format("LargeListView({})", fields_[0]->to_string());
    case TypeId::Struct:
    case TypeId::Union: {
      std::string out = id_ == TypeId::Struct ? "Struct([" : "Union([";
      for (size_t i = 0; i < fields_.size(); ++i) {
        if (i) out += ", ";
        // Each union child is preceded by its type id, or by its position when the id list is too
        // short: ids {5} with two fields print as (5, ...) and (1, ...). The int branch makes the
        // whole expression an int, so the id prints as a number.
        if (id_ == TypeId::Union) out += fmt::format("({}, ", i < p.type_ids.size() ? p.type_ids[i] : int(i));
        out += fields_[i]->to_string();
        if (id_ == TypeId::Union) out += ")";
      }
      out += "]";
      if (id_ == TypeId::Union) out += union_mode_ == UnionMode::Sparse ? ", Sparse" : ", Dense";
      return out + ")";
    }
    case TypeId::Dictionary:
      return fmt::format("Dictionary({}, {})", p.key.to_string(), p.value.to_string());
    case TypeId::Decimal128:
      return fmt::format("Decimal128({}, {})", precision_, scale_);
    case TypeId::Decimal256:
      return fmt::format("Decimal256({}, {})", precision_, scale_);
    case TypeId::Map:
      return fmt::format("Map({}, {})", fields_[0]->to_string(), keys_sorted_);
    case TypeId::RunEndEncoded:
      return fmt::format("RunEndEncoded({}, {})", fields_[0]->to_string(), fields_[1]->to_string());
  }
  return "?";
}

// Compares the parameters other than child, key and value types, reading just those that matter
// for the kind. The time zone lives in the block but is compared here, because neither caller
// looks at it again.
static bool params_equal(const DataType& a, const DataType& b) {
  if (a.id() != b.id()) return false;
  switch (a.id()) {
    case TypeId::Timestamp:
      return a.time_unit() == b.time_unit() && a.timezone() == b.timezone();
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::Duration:
      return a.time_unit() == b.time_unit();
    case TypeId::Interval:
      return a.interval_unit() == b.interval_unit();
    case TypeId::FixedSizeBinary:
    case TypeId::FixedSizeList:
      return a.fixed_size() == b.fixed_size();
    case TypeId::Decimal128:
    case TypeId::Decimal256:
      return a.precision() == b.precision() && a.scale() == b.scale();
    case TypeId::Union:
      return a.union_mode() == b.union_mode() && a.union_type_ids() == b.union_type_ids();
    case TypeId::Map:
      return a.map_keys_sorted() == b.map_keys_sorted();
    // A new kind with a parameter of its own needs a case above; otherwise types that differ only
    // in that parameter would compare equal.
    default:
      return true;
  }
}

// Slow path of operator==, for types that do not share both block and scalars.
bool DataType::equal_apart(const DataType& a, const DataType& b) {
  if (!params_equal(a, b)) return false;
  // Also covers two types without a block, where both pointers are null.
  if (a.nested_ == b.nested_) return true;
  const DataType::Nested& pa = a.nested();
  const DataType::Nested& pb = b.nested();
  if (a.id_ == TypeId::Dictionary) return pa.key == pb.key && pa.value == pb.value;
  // Kinds without children have two empty lists here, which compare equal.
  return fields_equal(pa.fields, pb.fields);
}

// Slow path of equals_datatype. Field metadata and dictionary ordering are ignored, but
// nullability counts at every level. Lists of Int32 whose nullable elements are named "item" and
// "element" are equal here, yet differ under operator==.
bool DataType::equals_datatype_apart(const DataType& o) const {
  if (!params_equal(*this, o)) return false;
  if (nested_ == o.nested_) return true;
  const Nested& p = nested();
  const Nested& q = o.nested();
  if (id_ == TypeId::Dictionary) return p.key.equals_datatype(q.key) && p.value.equals_datatype(q.value);
  if (p.fields.size() != q.fields.size()) return false;
  for (size_t i = 0; i < p.fields.size(); ++i) {
    // Names count for struct children, since they tell the members apart. This also reaches the
    // struct inside a Map: the name of the entries field is ignored, the names of its key and
    // value are not.
    if (id_ == TypeId::Struct && p.fields[i]->name() != q.fields[i]->name()) return false;
    if (p.fields[i]->nullable() != q.fields[i]->nullable()) return false;
    if (!p.fields[i]->type().equals_datatype(q.fields[i]->type())) return false;
  }
  return true;
}

bool fields_equal(const Fields& a, const Fields& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The same pointer means the same field, and two nulls match as well. After this, a single
    // null makes the lists differ before anything is dereferenced.
    if (a[i] == b[i]) continue;
    if (!a[i] || !b[i] || *a[i] != *b[i]) return false;
  }
  return true;
}

std::optional<std::string> Field::extension_name() const {
  // The map's default ordering has no lookup by string_view, hence the temporary string.
  auto it = metadata_.find(std::string(kExtensionNameKey));
  if (it == metadata_.end()) return std::nullopt;
  return it->second;
}

// Like the other with_ methods, copies the whole field and replaces one part, so metadata and
// dictionary settings carry over and the original, which may be shared, stays unchanged.
Field Field::with_name(std::string name) const {
  Field f = *this;
  f.name_ = std::move(name);
  return f;
}
Field Field::with_type(DataType type) const {
  Field f = *this;
  f.type_ = std::move(type);
  return f;
}
Field Field::with_nullable(bool nullable) const {
  Field f = *this;
  f.nullable_ = nullable;
  return f;
}
Field Field::with_metadata(Metadata metadata) const {
  Field f = *this;
  f.metadata_ = std::move(metadata);
  return f;
}
// The constructor takes neither value, so a field has id 0 and no ordering until this is called.
Field Field::with_dict(int64_t dict_id, bool dict_is_ordered) const {
  Field f = *this;
  f.dict_id_ = dict_id;
  f.dict_is_ordered_ = dict_is_ordered;
  return f;
}

static std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // The backslash goes in first and the character itself follows below, so a"b becomes "a\"b". A
    // newline is replaced outright; other control characters and UTF-8 bytes pass through
    // unchanged.
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string metadata_to_string(const Metadata& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += quoted(k) + ": " + quoted(v);
  }
  return out + "}";
}

// Doubled braces in the format string print as single ones. The type's text may contain further
// fields, so the output nests as deep as the type does.
std::string Field::to_string() const {
  return fmt::format(
      "Field {{ name: {}, data_type: {}, nullable: {}, dict_id: {}, dict_is_ordered: {}, metadata: {} }}",
      quoted(name_), type_.to_string(), nullable_, dict_id_, dict_is_ordered_, metadata_to_string(metadata_));
}

// The type comes last because comparing it may recurse through child fields; a difference in the
// other parts ends the test before that.
bool operator==(const Field& a, const Field& b) {
  // The dictionary id only numbers dictionaries in IPC messages: it does not
  // make two fields differ.
  return a.name_ == b.name_ && a.nullable_ == b.nullable_ && a.dict_is_ordered_ == b.dict_is_ordered_ &&
         a.metadata_ == b.metadata_ && a.type_ == b.type_;
}

// Linear search; with duplicate names the first position wins and later ones can be reached only
// by index.
std::optional<size_t> Schema::index_of(std::string_view name) const {
  for (size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i]->name() == name) return i;
  return std::nullopt;
}

Result<size_t> Schema::try_index_of(std::string_view name) const {
  if (auto i = index_of(name)) return *i;
  // The list of names is built only after the lookup has failed, so a successful call does not pay
  // for it.
  std::string valid;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i) valid += ", ";
    valid += quoted(fields_[i]->name());
  }
  return pv::Err(Error::schema(fmt::format("Unable to get field named {}. Valid fields: [{}]", quoted(name), valid)));
}

// Returns null when the name is absent. The pointer does not own the field: it is valid only while
// this schema or another holder keeps the field alive.
const Field* Schema::field_with_name(std::string_view name) const {
  auto i = index_of(name);
  return i ? fields_[*i].get() : nullptr;
}

// Order and repeats are kept: {2, 0, 2} gives the third, first and third fields, and an empty list
// gives a schema without fields. The first index out of range ends the call with an error and no
// partial schema.
Result<Schema> Schema::project(const std::vector<size_t>& indices) const {
  Fields out;
  for (size_t i : indices) {
    if (i >= fields_.size())
      return pv::Err(Error::schema(fmt::format("project index {} out of bounds, max field {}", i, fields_.size())));
    out.push_back(fields_[i]);
  }
  return with_fields(std::move(out));
}

std::string Schema::fields_to_string() const {
  std::string out;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i) out += ", ";
    out += fields_[i]->to_string();
  }
  return out;
}

std::string Schema::to_string() const {
  return fmt::format("Schema {{ fields: [{}], metadata: {} }}", fields_to_string(), metadata_to_string(metadata()));
}

// Built on the first call and shared from then on, so metadata() can return a reference even when
// the schema holds no map.
const Metadata& Schema::no_metadata() noexcept {
  static const Metadata none;
  return none;
}

// Field order matters, as the lists are compared position by position. The pointer test also
// settles the case where neither schema has metadata.
bool operator==(const Schema& a, const Schema& b) {
  // Schemas that share one map have the same metadata.
  const bool same_metadata = a.metadata_ == b.metadata_ || a.metadata() == b.metadata();
  return same_metadata && fields_equal(a.fields_, b.fields_);
}

static DataType with_item(TypeId id, FieldRef item, int32_t size) {
  return DataTypeAccess::make(id, {std::move(item)}, size);
}

}  // namespace pv::columnar
