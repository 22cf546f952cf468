// Column-level helpers over record batches, schemas and struct arrays;
// the bfloat16 array and float element types; aligned buffers and deep
// copies; data-type helpers and the fixed-size-list aware cast.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pv/base/bytes.h"
#include "pv/columnar/array.h"
#include "pv/columnar/cast.h"
#include "pv/columnar/record_batch.h"

namespace vexil_arrow {

namespace col = pv::columnar;
using col::RecordBatch;

// ---- record batches and schemas ---------------------------------------------
col::Result<RecordBatch> record_batch_try_with_column(const RecordBatch& b, col::FieldRef field, col::ArrayRef column);
col::Result<RecordBatch> record_batch_try_with_column_at(const RecordBatch& b, size_t index, col::FieldRef field,
                                                         col::ArrayRef column);
col::Result<RecordBatch> record_batch_drop_column(const RecordBatch& b, std::string_view name);
col::Result<RecordBatch> record_batch_replace_column_by_name(const RecordBatch& b, std::string_view name,
                                                             col::ArrayRef column);
col::Result<RecordBatch> record_batch_with_metadata(const RecordBatch& b, col::Metadata metadata);
col::Result<RecordBatch> record_batch_merge(const RecordBatch& left, const RecordBatch& right);
col::Result<RecordBatch> record_batch_merge_with_schema(const RecordBatch& left, const RecordBatch& right,
                                                        const col::Schema& schema);
col::Result<RecordBatch> record_batch_project_by_schema(const RecordBatch& b, const col::Schema& schema);
col::Result<RecordBatch> record_batch_take(const RecordBatch& b, const col::UInt32Array& indices);
col::Result<RecordBatch> interleave_record_batches(const std::vector<RecordBatch>& batches,
                                                   const std::vector<std::pair<size_t, size_t>>& indices);
col::Result<RecordBatch> record_batch_from_struct_array(const RecordBatch& base, const col::StructArray& array);

col::Result<col::Schema> schema_try_with_column(const col::Schema& s, col::FieldRef field);
col::Result<col::Schema> schema_try_with_column_at(const col::Schema& s, size_t index, col::FieldRef field);
col::Schema schema_without_column(const col::Schema& s, std::string_view name);
std::vector<const col::Field*> schema_field_refs(const col::Schema& s);

std::shared_ptr<col::StructArray> merge_struct_arrays(const col::StructArray& left, const col::StructArray& right);
std::shared_ptr<col::StructArray> merge_struct_arrays_with_fields(const col::StructArray& left,
                                                                  const col::StructArray& right,
                                                                  const col::Fields& fields);
col::Result<std::shared_ptr<col::StructArray>> project_struct_array(const col::StructArray& array,
                                                                    const col::Fields& fields);

// ---- bfloat16 and float element types ----------------------------------------
bool is_bfloat16_field(const col::Field& f);
uint16_t f32_to_bf16(float v);
std::shared_ptr<col::BFloat16Array> bfloat16_array_from_values(const std::vector<uint16_t>& bits);
std::shared_ptr<col::BFloat16Array> bfloat16_array_from_f32(std::span<const float> values);
// "BFloat16Array\n[\n  1,\n  2.5,\n]"
std::string bfloat16_array_debug(const col::BFloat16Array& a);

enum class FloatElementType { BFloat16, Float16, Float32, Float64 };
std::string_view float_element_type_display(FloatElementType t);
col::Result<FloatElementType> float_element_type_from_data_type(const col::DataType& t);
col::ArrayRef coerce_float_vector(const col::Float32Array& query, FloatElementType t);

// ---- buffers and deep copies ---------------------------------------------------
col::Buffer buffer_from_bytes_aligned(pv::Bytes bytes, size_t alignment);
col::Buffer copy_to_aligned_buffer(const pv::Bytes& bytes, size_t size);
col::ArrayData deep_copy_array_data(const col::ArrayData& d);
col::ArrayRef deep_copy_array(const col::Array& a);
col::Result<std::shared_ptr<col::FixedSizeBinaryArray>> fixed_size_binary_from_bytes(const col::UInt8Array& bytes,
                                                                                     int32_t width);

// ---- data-type helpers ---------------------------------------------------------
std::optional<int64_t> fixed_stride_byte_width_opt(const col::DataType& t);
// For callers that know the type is fixed-stride; another type is reported
// as "Expecting fixed stride data type, found {type}".
col::Result<int64_t> fixed_stride_byte_width(const col::DataType& t);
bool is_packed_struct_field(const col::Field& f);
// The texts of a Utf8 or LargeUtf8 array (views into its data), none for null slots.
col::Result<std::vector<std::optional<std::string_view>>> string_array_values(const col::Array& a);
col::Result<col::FixedSizeListArray> as_fixed_size_list_array(const col::Array& a);
// Lists of `list_size` values over a flat values array (Float16, Float32,
// Float64, UInt8 or any other type): child field "item" of the values' type,
// nullable, no list validity, values.len() / list_size lists (values past the
// last whole list belong to none; a size of 0 gives no list). A negative
// size is refused.
col::Result<std::shared_ptr<col::FixedSizeListArray>> fixed_size_list_from_values(col::ArrayRef values,
                                                                                  int32_t list_size);
col::Result<col::FixedSizeBinaryArray> as_fixed_size_binary_array(const col::Array& a);
bool can_cast_data_type(const col::DataType& from, const col::DataType& to);
col::Result<col::ArrayRef> cast_array_with_options(const col::Array& a, const col::DataType& to,
                                                   const col::CastOptions& options = {});

}  // namespace vexil_arrow
