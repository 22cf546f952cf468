/*
 * Looks up vector columns by name, either in a dataset's schema or in a batch already in memory.
 * The two schema lookups resolve the path to a field, convert it to its columnar type and accept
 * nothing but a fixed-size list, with an error that names the column. The batch lookup reports a
 * missing column as null, so its caller has to check.
 */
#include "vexil/index/vector/columns.h"

#include <fmt/format.h>

#include "pv/columnar/array.h"

#include "vexil_core/datatypes/field.h"
#include "vexil_core/datatypes/schema.h"

namespace vexil::index::vector {

using vexil_core::Error;
namespace col = pv::columnar;

vexil_core::Result<uint64_t> vector_dimension(const dataset::Dataset& ds, std::string_view column) {
  const auto& schema = ds.schema();
  const auto* field = vexil_core::datatypes::schema::schema_field_by_path(schema, column);
  if (!field) {
    return pv::Err(Error::index(fmt::format("Column {} does not exist in schema {}", column,
                                            vexil_core::datatypes::schema::schema_display(schema))));
  }
  const col::DataType type = vexil_core::datatypes::field::field_arrow_data_type(*field);
  if (type.id() != col::TypeId::FixedSizeList)
    return pv::Err(
        Error::index(fmt::format("Column {} is not a FixedSizeListArray, but {}", column, type.to_string())));
  return uint64_t(int64_t(type.fixed_size()));
}

vexil_core::Result<col::DataType> vector_element_type(const dataset::Dataset& ds, std::string_view column) {
  const auto& schema = ds.schema();
  const auto* field = vexil_core::datatypes::schema::schema_field_by_path(schema, column);
  if (!field) {
    return pv::Err(Error::index(fmt::format("column {} does not exist in schema {}", column,
                                            vexil_core::datatypes::schema::schema_display(schema))));
  }
  const col::DataType type = vexil_core::datatypes::field::field_arrow_data_type(*field);
  if (type.id() != col::TypeId::FixedSizeList)
    return pv::Err(Error::index(fmt::format("column {} is not a vector type: {}", column, type.to_string())));
  return type.item_type();
}

col::ArrayRef column_at_path(const col::RecordBatch& batch, std::string_view path) {
  // The full name is tried first, so a top-level column literally called "a.b" wins over field b
  // of a struct column a.
  if (auto whole = batch.column_by_name(path)) return whole;
  size_t dot = path.find('.');
  if (dot == std::string_view::npos) return nullptr;
  col::ArrayRef at = batch.column_by_name(path.substr(0, dot));
  // For "a.b.c" the loop starts at column a, then steps to b with "b.c" left and to c with "c"
  // left. On the last step dot is npos, so substr takes the whole remainder and the loop ends. A
  // missing name makes the column null, which also ends it.
  while (at && dot != std::string_view::npos) {
    path = path.substr(dot + 1);
    dot = path.find('.');
    auto parent = col::downcast<col::StructArray>(at);
    if (!parent) return nullptr;
    at = parent->column_by_name(path.substr(0, dot));
  }
  return at;
}

}  // namespace vexil::index::vector
