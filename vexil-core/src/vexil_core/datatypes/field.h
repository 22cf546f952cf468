// The engine's field record: one column or nested member, with its field id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "pv/columnar/array.h"
#include "pv/columnar/types.h"
#include "vexil_core/datatypes/datatypes.h"
#include "vexil_core/datatypes/field_id_set.h"
#include "vexil_core/error.h"

namespace vexil_core::datatypes {

// How a column's values are laid out. Conversion from Arrow picks the first three by type and
// never RLE.
enum class Encoding { Plain, VarBinary, Dictionary, RLE };
std::string_view encoding_name(Encoding e);

// Read from and written to field metadata as "default" and "blob".
enum class StorageClass { Default, Blob };

// Metadata key under which the storage class travels on Arrow fields, which have no member for it.
inline constexpr std::string_view kStorageClassKey = "vexil-schema:storage-class";

// How the nullable flags of two fields are compared.
enum class NullabilityMatch { Exact, AtLeastAsStrict, Ignore };

// By default names, types, children and exact nullability have to match; the first three flags add
// further checks.
struct SchemaMatchOptions {
  bool match_metadata = false;
  bool match_dictionary = false;
  bool match_field_ids = false;
  bool allow_missing_nullable = false;
  bool ignore_order = false;
  NullabilityMatch nullability = NullabilityMatch::Exact;
};

// What projection by another field does when the two types belong to no common case: keep the own
// field, or return a Schema error.
enum class TypeMismatchPolicy { KeepOwn, Fail };
enum class MissingFieldPolicy { Fail, Skip };

// A node of the schema tree that owns its children by value, so copying a field copies its whole
// subtree.
struct Field {
  std::string name;
  // A negative id means not assigned yet; field_set_id replaces only those.
  int32_t id = -1;
  int32_t parent_id = -1;
  // For lists and structs the text gives only the kind; the contents are in children.
  LogicalType logical_type;
  col::Metadata metadata;
  // Empty for types without an encoding of their own, such as structs.
  std::optional<Encoding> encoding;
  bool nullable = true;
  // One item field for a list, the members in order for a struct, otherwise empty after conversion
  // from Arrow.
  std::vector<Field> children;
  // Not filled by conversion from Arrow, which sees types and no data; field_set_dictionary adds
  // it from an array.
  std::optional<Dictionary> dictionary;
  StorageClass storage_class = StorageClass::Default;

  void debug_fmt(pv::DebugWriter& w) const;
};

namespace field {

Result<Field> field_from_arrow_field(const col::Field& f);
Result<Field> field_from_arrow_field_owned(col::Field f);
Result<Field> field_new_arrow(std::string name, const col::DataType& type, bool nullable);
Result<std::vector<Field>> fields_from_arrow_fields(const col::Fields& fields);
col::DataType field_arrow_data_type(const Field& f);
col::Field field_to_arrow_field(const Field& f);
col::FieldRef field_to_arrow_field_ref(const Field& f);
std::string field_display(const Field& f);
Result<StorageClass> storage_class_parse(std::string_view s, Location loc = Location::current());
std::string_view storage_class_display(StorageClass c);
std::optional<std::string> field_extension_name(const Field& f);
bool field_is_packed_struct(const Field& f);
bool field_has_dictionary_types(const Field& f);
// The pointer refers into f.children, so it is valid only while that vector is neither changed nor
// destroyed. It is null when no child has the name.
const Field* field_child(const Field& f, std::string_view name);
Field* field_child_mut(Field& f, std::string_view name);
int32_t field_max_id(const Field& f);
// next_id is advanced past each id handed out, so one counter can number several top-level fields
// in turn.
void field_set_id(Field& f, int32_t parent_id, int32_t& next_id);
void field_reset_id(Field& f);
// Attaches dictionary values found in `array` (this field's data) throughout the subtree.
Status field_set_dictionary(Field& f, const col::Array& array);
void field_set_dictionary_values(Field& f, col::ArrayRef values);

// Projection.
std::optional<Field> field_project_by_ids(const Field& f, const std::vector<int32_t>& ids, bool include_all_children);
// The same, with `ids` in ascending order: each field is looked up in them
// by bisection.
std::optional<Field> field_project_by_sorted_ids(const Field& f, const std::vector<int32_t>& ids,
                                                 bool include_all_children);
std::optional<Field> field_project_by_projection(const Field& f, const FieldIdSet& field_ids);
Field field_project_path(const Field& f, const std::vector<std::string_view>& path);
Result<Field> field_project_by_field(const Field& self, const Field& other, TypeMismatchPolicy policy);
// The collected pointers refer into f, which must outlive them unchanged.
bool field_collect_path(const Field& f, const std::vector<std::string_view>& path, std::vector<const Field*>& out);

// Intersection, merge and exclusion.
Result<Field> field_intersection(const Field& self, const Field& other, bool ignore_types);
Status field_merge(Field& self, const Field& other);
Field field_merge_in_reference_order(const Field& left, const Field& right, const Field& reference);
// Returns nullopt when nothing of self remains.
std::optional<Field> field_exclude(const Field& self, const Field& other);

// Comparison.
bool field_compare(const Field& actual, const Field& expected, const SchemaMatchOptions& options);
std::vector<std::string> field_explain_difference(const Field& actual, const Field& expected,
                                                  const SchemaMatchOptions& options,
                                                  std::optional<std::string_view> path_prefix);

// Heap bytes owned by the field (names, metadata, children, dictionary values).
size_t field_heap_size(const Field& f);

}  // namespace field
}  // namespace vexil_core::datatypes
