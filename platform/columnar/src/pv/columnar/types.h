// Data types, fields and schemas of the columnar format.
//
// `DataType` is a small value type: its scalar parameters live in the value,
// the others in one shared immutable block, so a copy is a pointer copy. The display form is the one
// error messages embed: "Int32", "Utf8", "FixedSizeBinary(16)",
// "Timestamp(Millisecond, None)", "Dictionary(Int8, Utf8)",
// "Interval(MonthDayNano)", "Decimal128(10, 2)",
// "List(Field { name: \"item\", data_type: Int32, nullable: true, ... })".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pv/columnar/error.h"

namespace pv::columnar {

enum class TypeId : uint8_t {
  Null,
  Boolean,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float16,
  Float32,
  Float64,
  Timestamp,
  Date32,
  Date64,
  Time32,
  Time64,
  Duration,
  Interval,
  Binary,
  FixedSizeBinary,
  LargeBinary,
  BinaryView,
  Utf8,
  LargeUtf8,
  Utf8View,
  List,
  ListView,
  FixedSizeList,
  LargeList,
  LargeListView,
  Struct,
  Union,
  Dictionary,
  Decimal128,
  Decimal256,
  Map,
  RunEndEncoded,
};

enum class TimeUnit : uint8_t { Second, Millisecond, Microsecond, Nanosecond };
enum class IntervalUnit : uint8_t { YearMonth, DayTime, MonthDayNano };
enum class UnionMode : uint8_t { Sparse, Dense };

std::string_view time_unit_name(TimeUnit u);          // "Second", ...
int64_t units_per_second(TimeUnit u);                 // 1, 1000, 1000000, 1000000000
std::string_view interval_unit_name(IntervalUnit u);  // "YearMonth", ...

class Field;
using FieldRef = std::shared_ptr<const Field>;
using Fields = std::vector<FieldRef>;
// Metadata maps are ordered by key so that renderings are deterministic.
using Metadata = std::map<std::string, std::string>;

class DataType {
 public:
  DataType() = default;  // Null

  // Parameterless types.
  static DataType null() { return DataType(TypeId::Null); }
  static DataType boolean() { return DataType(TypeId::Boolean); }
  static DataType int8() { return DataType(TypeId::Int8); }
  static DataType int16() { return DataType(TypeId::Int16); }
  static DataType int32() { return DataType(TypeId::Int32); }
  static DataType int64() { return DataType(TypeId::Int64); }
  static DataType uint8() { return DataType(TypeId::UInt8); }
  static DataType uint16() { return DataType(TypeId::UInt16); }
  static DataType uint32() { return DataType(TypeId::UInt32); }
  static DataType uint64() { return DataType(TypeId::UInt64); }
  static DataType float16() { return DataType(TypeId::Float16); }
  static DataType float32() { return DataType(TypeId::Float32); }
  static DataType float64() { return DataType(TypeId::Float64); }
  static DataType date32() { return DataType(TypeId::Date32); }
  static DataType date64() { return DataType(TypeId::Date64); }
  static DataType binary() { return DataType(TypeId::Binary); }
  static DataType large_binary() { return DataType(TypeId::LargeBinary); }
  static DataType binary_view() { return DataType(TypeId::BinaryView); }
  static DataType utf8() { return DataType(TypeId::Utf8); }
  static DataType large_utf8() { return DataType(TypeId::LargeUtf8); }
  static DataType utf8_view() { return DataType(TypeId::Utf8View); }

  // Parameterised types.
  static DataType timestamp(TimeUnit unit, std::optional<std::string> tz = std::nullopt);
  static DataType time32(TimeUnit unit);  // Second or Millisecond
  static DataType time64(TimeUnit unit);  // Microsecond or Nanosecond
  static DataType duration(TimeUnit unit);
  static DataType interval(IntervalUnit unit);
  static DataType fixed_size_binary(int32_t width);
  static DataType decimal128(uint8_t precision, int8_t scale);
  static DataType decimal256(uint8_t precision, int8_t scale);
  // List types over an element field; the `_of` forms make the usual
  // nullable element field named "item".
  static DataType list(FieldRef item);
  static DataType large_list(FieldRef item);
  static DataType list_view(FieldRef item);
  static DataType large_list_view(FieldRef item);
  static DataType fixed_size_list(FieldRef item, int32_t size);
  static DataType list_of(const DataType& item, bool nullable = true);
  static DataType large_list_of(const DataType& item, bool nullable = true);
  static DataType fixed_size_list_of(const DataType& item, int32_t size, bool nullable = true);
  static DataType struct_(Fields fields);
  static DataType union_(Fields fields, std::vector<int8_t> type_ids, UnionMode mode);
  static DataType dictionary(const DataType& key, const DataType& value);
  // Map: one child field "entries" (a non-nullable struct of key and value).
  static DataType map(FieldRef entries, bool keys_sorted);
  static DataType run_end_encoded(FieldRef run_ends, FieldRef values);

  TypeId id() const noexcept { return id_; }

  // Parameters (meaningful only for the types that have them).
  TimeUnit time_unit() const noexcept { return unit_; }
  IntervalUnit interval_unit() const noexcept { return interval_unit_; }
  const std::optional<std::string>& timezone() const noexcept;
  int32_t fixed_size() const noexcept { return size_; }  // FixedSizeBinary width, FixedSizeList size
  uint8_t precision() const noexcept { return precision_; }
  int8_t scale() const noexcept { return scale_; }
  const Fields& fields() const noexcept;                         // children of nested types
  const FieldRef& item_field() const { return fields().at(0); }  // list-like element field
  const DataType& item_type() const;
  const DataType& dictionary_key() const noexcept;
  const DataType& dictionary_value() const noexcept;
  const std::vector<int8_t>& union_type_ids() const noexcept;
  UnionMode union_mode() const noexcept { return union_mode_; }
  bool map_keys_sorted() const noexcept { return keys_sorted_; }

  // Classification.
  bool is_integer() const noexcept;
  bool is_signed_integer() const noexcept;
  bool is_unsigned_integer() const noexcept;
  bool is_floating() const noexcept;
  bool is_numeric() const noexcept;  // integers, floats, decimals
  bool is_temporal() const noexcept;
  bool is_decimal() const noexcept { return id_ == TypeId::Decimal128 || id_ == TypeId::Decimal256; }
  bool is_string() const noexcept { return id_ == TypeId::Utf8 || id_ == TypeId::LargeUtf8; }
  bool is_binary() const noexcept { return id_ == TypeId::Binary || id_ == TypeId::LargeBinary; }
  // Variable-size binary or string with i32 or i64 offsets.
  bool is_byte_array() const noexcept { return is_string() || is_binary(); }
  bool is_list() const noexcept { return id_ == TypeId::List || id_ == TypeId::LargeList; }
  bool is_nested() const noexcept;
  // Types kept for naming and refusal: this library has no arrays for them.
  bool is_unsupported_layout() const noexcept;
  // Offset width of a variable-size type: 4 or 8 (0 for the others).
  int offset_width() const noexcept;

  // Width in bytes of one value of a primitive layout (integers, floats,
  // temporal, intervals, decimals, fixed-size binary); nullopt otherwise.
  // Boolean is bit-packed and has none.
  std::optional<int64_t> primitive_width() const noexcept;

  // Display form ("Int32", "Timestamp(Millisecond, None)", ...). The debug
  // form is the same text.
  std::string to_string() const;

  // Structural equality: field names, nullability and metadata of nested
  // types count.
  friend bool operator==(const DataType& a, const DataType& b) {
    if (a.id_ != b.id_) return false;
    if (a.nested_ == b.nested_ && a.same_scalars(b)) return true;
    return equal_apart(a, b);
  }
  friend bool operator!=(const DataType& a, const DataType& b) { return !(a == b); }
  // Equality that ignores the names and metadata of nested fields.
  bool equals_datatype(const DataType& other) const {
    if (id_ != other.id_) return false;
    if (nested_ == other.nested_ && same_scalars(other)) return true;
    return equals_datatype_apart(other);
  }

 private:
  friend struct DataTypeAccess;
  // The parameters that own memory (time zone, child fields, union type
  // ids, dictionary key and value), built once and never changed: copies
  // of a type share them, and two types sharing them compare equal without
  // looking inside. Types without such parameters hold none.
  struct Nested;
  // What a type without such parameters reads: no time zone, no fields, no
  // type ids, Null key and value (constant-initialised, so it is ready
  // before any other static object is built).
  static const Nested kNoNested;
  const Nested& nested() const noexcept;
  // Types built apart compare their parameters one by one; two types with
  // the same block and the same scalars are equal whatever their kind.
  bool same_scalars(const DataType& o) const noexcept {
    return unit_ == o.unit_ && interval_unit_ == o.interval_unit_ && union_mode_ == o.union_mode_ &&
           keys_sorted_ == o.keys_sorted_ && precision_ == o.precision_ && scale_ == o.scale_ && size_ == o.size_;
  }
  static bool equal_apart(const DataType& a, const DataType& b);
  bool equals_datatype_apart(const DataType& other) const;

  explicit DataType(TypeId id) : id_(id) {}
  TypeId id_ = TypeId::Null;
  TimeUnit unit_ = TimeUnit::Second;
  IntervalUnit interval_unit_ = IntervalUnit::YearMonth;
  UnionMode union_mode_ = UnionMode::Sparse;
  bool keys_sorted_ = false;
  uint8_t precision_ = 0;
  int8_t scale_ = 0;
  int32_t size_ = 0;
  std::shared_ptr<const Nested> nested_;
};

struct DataType::Nested {
  std::optional<std::string> tz;
  Fields fields;
  std::vector<int8_t> type_ids;
  DataType key;
  DataType value;
};

inline const DataType::Nested& DataType::nested() const noexcept { return nested_ ? *nested_ : kNoNested; }
inline const std::optional<std::string>& DataType::timezone() const noexcept { return nested().tz; }
inline const Fields& DataType::fields() const noexcept { return nested().fields; }
inline const DataType& DataType::dictionary_key() const noexcept { return nested().key; }
inline const DataType& DataType::dictionary_value() const noexcept { return nested().value; }
inline const std::vector<int8_t>& DataType::union_type_ids() const noexcept { return nested().type_ids; }

// Largest precisions of the decimal types.
inline constexpr uint8_t kDecimal128MaxPrecision = 38;
inline constexpr uint8_t kDecimal256MaxPrecision = 76;

// Metadata keys of extension types.
inline constexpr std::string_view kExtensionNameKey = "ARROW:extension:name";
inline constexpr std::string_view kExtensionMetadataKey = "ARROW:extension:metadata";

class Field {
 public:
  Field(std::string name, DataType type, bool nullable, Metadata metadata = {})
      : name_(std::move(name)), type_(std::move(type)), nullable_(nullable), metadata_(std::move(metadata)) {}

  static FieldRef make(std::string name, DataType type, bool nullable = true, Metadata metadata = {}) {
    return std::make_shared<const Field>(std::move(name), std::move(type), nullable, std::move(metadata));
  }

  const std::string& name() const noexcept { return name_; }
  const DataType& type() const noexcept { return type_; }
  bool nullable() const noexcept { return nullable_; }
  const Metadata& metadata() const noexcept { return metadata_; }
  int64_t dict_id() const noexcept { return dict_id_; }
  bool dict_is_ordered() const noexcept { return dict_is_ordered_; }
  // Extension name from the metadata, if any.
  std::optional<std::string> extension_name() const;

  Field with_name(std::string name) const;
  Field with_type(DataType type) const;
  Field with_nullable(bool nullable) const;
  Field with_metadata(Metadata metadata) const;
  Field with_dict(int64_t dict_id, bool dict_is_ordered) const;

  // `Field { name: "a", data_type: Int32, nullable: true, dict_id: 0,
  // dict_is_ordered: false, metadata: {} }`
  std::string to_string() const;

  // Name, type, nullability, dictionary ordering and metadata (not the
  // dictionary id).
  friend bool operator==(const Field& a, const Field& b);
  friend bool operator!=(const Field& a, const Field& b) { return !(a == b); }

 private:
  std::string name_;
  DataType type_;
  bool nullable_ = true;
  Metadata metadata_;
  int64_t dict_id_ = 0;
  bool dict_is_ordered_ = false;
};

bool fields_equal(const Fields& a, const Fields& b);

class Schema;
using SchemaRef = std::shared_ptr<const Schema>;

// A metadata map shared by the schemas that carry it; never changed once
// made. Null stands for no metadata.
using MetadataRef = std::shared_ptr<const Metadata>;

// A schema's metadata is held by reference: copies, projections and the
// schemas of batches made from another share its map, however large, and
// a schema with other metadata holds a map of its own (`with_metadata`).
class Schema {
 public:
  Schema() = default;
  explicit Schema(Fields fields, Metadata metadata = {})
      : fields_(std::move(fields)), metadata_(share_metadata(std::move(metadata))) {}
  static SchemaRef make(Fields fields, Metadata metadata = {}) {
    return std::make_shared<const Schema>(std::move(fields), std::move(metadata));
  }
  // A schema of these fields whose metadata is the map given, shared.
  static Schema with_shared_metadata(Fields fields, MetadataRef metadata) {
    Schema s(std::move(fields));
    if (metadata && !metadata->empty()) s.metadata_ = std::move(metadata);
    return s;
  }
  static SchemaRef make_with_shared_metadata(Fields fields, MetadataRef metadata) {
    return std::make_shared<const Schema>(with_shared_metadata(std::move(fields), std::move(metadata)));
  }
  static SchemaRef empty() { return make({}); }

  const Fields& fields() const noexcept { return fields_; }
  size_t num_fields() const noexcept { return fields_.size(); }
  const Field& field(size_t i) const { return *fields_.at(i); }
  const FieldRef& field_ref(size_t i) const { return fields_.at(i); }
  const Metadata& metadata() const noexcept { return metadata_ ? *metadata_ : no_metadata(); }
  // The map `metadata()` shows, to be shared by another schema; null when
  // the schema has no metadata.
  const MetadataRef& shared_metadata() const noexcept { return metadata_; }

  // Position of the first field with this name.
  std::optional<size_t> index_of(std::string_view name) const;
  // Same, as an error: "Schema error: Unable to get field named \"x\". Valid fields: [\"a\", \"b\"]".
  Result<size_t> try_index_of(std::string_view name) const;
  const Field* field_with_name(std::string_view name) const;

  // The schema restricted to the given positions, metadata kept.
  Result<Schema> project(const std::vector<size_t>& indices) const;
  Schema with_metadata(Metadata metadata) const { return Schema(fields_, std::move(metadata)); }
  // These fields under this schema's metadata, shared.
  Schema with_fields(Fields fields) const { return with_shared_metadata(std::move(fields), metadata_); }

  // `Schema { fields: [Field { ... }, ...], metadata: {"k": "v"} }`
  std::string to_string() const;
  // The fields' display forms joined by ", ".
  std::string fields_to_string() const;

  // Fields and metadata.
  friend bool operator==(const Schema& a, const Schema& b);
  friend bool operator!=(const Schema& a, const Schema& b) { return !(a == b); }
  // Fields only.
  bool fields_equal(const Schema& other) const { return pv::columnar::fields_equal(fields_, other.fields_); }

 private:
  static MetadataRef share_metadata(Metadata metadata) {
    if (metadata.empty()) return nullptr;
    return std::make_shared<const Metadata>(std::move(metadata));
  }
  static const Metadata& no_metadata() noexcept;

  Fields fields_;
  MetadataRef metadata_;
};

// Renders a metadata map as `{"k": "v", ...}`.
std::string metadata_to_string(const Metadata& m);

}  // namespace pv::columnar
