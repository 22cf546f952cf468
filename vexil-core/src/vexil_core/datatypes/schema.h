// The engine's schema: top-level fields with field ids, plus metadata; and
// the projection record that selects columns of a base schema.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pv/columnar/record_batch.h"
#include "vexil_core/datatypes/field.h"
#include "vexil_core/datatypes/field_id_set.h"

namespace vexil_core::datatypes {

struct Schema {
  std::vector<Field> fields;
  col::Metadata metadata;

  void debug_fmt(pv::DebugWriter& w) const;
};

namespace schema {

Result<Schema> schema_from_arrow_schema(const col::Schema& s);
col::Schema schema_to_arrow_schema(const Schema& s);
col::SchemaRef schema_to_arrow_schema_ref(const Schema& s);
void schema_set_field_ids(Schema& s, std::optional<int32_t> max_existing_id = std::nullopt);
void schema_reset_field_ids(Schema& s);
std::optional<int32_t> schema_max_field_id(const Schema& s);
Status schema_validate(const Schema& s);
// A walk over every field of a schema, each before its children, siblings
// in order. It borrows the schema's fields.
struct SchemaPreOrder {
  std::vector<const Field*> stack;
};
SchemaPreOrder schema_fields_pre_order(const Schema& s);
// The walk's next field; null once every field has been yielded.
const Field* schema_pre_order_next(SchemaPreOrder& walk);
// The whole walk as a list.
std::vector<const Field*> schema_fields_pre_order_vec(const Schema& s);
const Field* schema_field_by_path(const Schema& s, std::string_view path);
Result<int32_t> schema_field_id(const Schema& s, std::string_view path);
// The first top-level field of each name. A narrow schema is searched in
// place; a wide one gets a hash index, built once for an operation that
// looks up every field, so that the operation stays linear in the fields.
// Holds the schema by reference.
class TopLevelNames {
 public:
  explicit TopLevelNames(const Schema& s);
  const Field* find(std::string_view name) const;
  // As `schema_field_by_path`.
  const Field* by_path(std::string_view path) const;

 private:
  static constexpr size_t kSearchInPlace = 32;
  const Schema& s_;
  std::unordered_map<std::string_view, const Field*> index_;
};
std::optional<std::vector<const Field*>> schema_fields_along_path(const Schema& s, std::string_view path);
std::optional<std::vector<const Field*>> schema_field_ancestry_by_id(const Schema& s, int32_t id);
bool schema_has_dictionary_types(const Schema& s);
Schema schema_with_storage_class(const Schema& s, StorageClass c);
std::pair<Schema, std::optional<Schema>> schema_partition_by_storage_class(const Schema& s);
Status schema_set_dictionaries_from_batch(Schema& s, const col::RecordBatch& batch);
size_t schema_heap_size(const Schema& s);
Schema schema_try_copy(const Schema& s);
std::string schema_display(const Schema& s);

// Comparison.
bool schema_fields_compare(const std::vector<Field>& actual, const std::vector<Field>& expected,
                           const SchemaMatchOptions& o);
Status schema_check_compatible(const Schema& actual, const Schema& expected, const SchemaMatchOptions& o);
std::optional<std::string> schema_explain_difference(const Schema& actual, const Schema& expected,
                                                     const SchemaMatchOptions& o);
std::vector<std::string> schema_fields_explain_difference(const std::vector<Field>& actual,
                                                          const std::vector<Field>& expected,
                                                          const SchemaMatchOptions& o,
                                                          std::optional<std::string_view> prefix);

// Projection, merge, exclusion.
Schema schema_project_by_ids(const Schema& s, const std::vector<int32_t>& ids, bool include_all_children);
Schema schema_project_by_id_set(const Schema& s, const FieldIdSet& ids, bool include_all_children);
Result<Schema> schema_project_strs(const Schema& s, const std::vector<std::string_view>& columns,
                                   bool error_on_missing);
Result<Schema> schema_project_strings(const Schema& s, const std::vector<std::string>& columns, bool error_on_missing);
Result<Schema> schema_project_by_arrow_like_schema(const Schema& s, const Schema& other, MissingFieldPolicy missing,
                                                   TypeMismatchPolicy mismatch);
Result<Schema> schema_project_by_arrow_schema(const Schema& s, const col::Schema& other, MissingFieldPolicy missing);
Result<Schema> schema_project_by_schema(const Schema& s, const Schema& other);
Result<Schema> schema_project_by_schema_typed(const Schema& s, const Schema& other);
Result<Schema> schema_merge(const Schema& s, const Schema& other);
Result<Schema> schema_merge_arrow_schema(const Schema& s, const col::Schema& other);
Result<Schema> schema_exclude(const Schema& s, const Schema& other);
// The same with an Arrow schema, converted first: an Arrow schema that has
// no engine form is refused ("The other schema is not compatible with this
// schema").
Result<Schema> schema_exclude_arrow_schema(const Schema& s, const col::Schema& other);

}  // namespace schema

// ---- projection record ------------------------------------------------------

class ProjectionBase {
 public:
  virtual ~ProjectionBase() = default;
  virtual const Schema& base_schema() const = 0;
};

// A schema as a projection base.
class SchemaProjectionBase : public ProjectionBase {
 public:
  explicit SchemaProjectionBase(Schema s) : schema_(std::move(s)) {}
  const Schema& base_schema() const override { return schema_; }

 private:
  Schema schema_;
};

struct Projection {
  std::shared_ptr<const ProjectionBase> base;
  FieldIdSet field_ids;
  bool with_row_id = false;
  bool with_row_addr = false;

  void debug_fmt(pv::DebugWriter& w) const;
};

namespace schema {
Projection projection_empty(std::shared_ptr<const ProjectionBase> base);
Result<Projection> projection_union_column(Projection p, std::string_view name, MissingFieldPolicy policy);
Result<Projection> projection_union_columns(Projection p, const std::vector<std::string_view>& names,
                                            MissingFieldPolicy policy);
Result<Projection> projection_union_owned_columns(Projection p, const std::vector<std::string>& names,
                                                  MissingFieldPolicy policy);
Projection projection_union_schema(Projection p, const Schema& s);
Projection projection_subtract_schema(Projection p, const Schema& s);
Result<Projection> projection_union_arrow_schema(Projection p, const col::Schema& s, MissingFieldPolicy policy);
Result<Projection> projection_subtract_arrow_schema(Projection p, const col::Schema& s, MissingFieldPolicy policy);
Projection projection_union_matching_fields(Projection p, const std::function<bool(const Field&)>& pred);
Projection projection_retain_fields(Projection p, const std::function<bool(const Field&)>& pred);
Schema projection_to_schema(const Projection& p);
std::shared_ptr<const Schema> projection_into_shared_schema(Projection p);
}  // namespace schema

// The system columns.
const col::FieldRef& row_id_field();
const col::FieldRef& row_addr_field();
inline constexpr std::string_view kRowIdColumn = "_rowid";
inline constexpr std::string_view kRowAddrColumn = "_rowaddr";

}  // namespace vexil_core::datatypes

namespace vexil_core {
using datatypes::row_addr_field;
using datatypes::row_id_field;
}  // namespace vexil_core
