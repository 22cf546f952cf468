#include "vexil_arrow/vexil_arrow.h"

#include <fmt/format.h>

#include <cstring>

#include "pv/base/float_format.h"
#include "pv/columnar/compute.h"
#include "vexil_core/datatypes/datatypes.h"

namespace vexil_arrow {

using col::DataType;
using col::TypeId;

namespace {
std::optional<size_t> find_field(const col::Fields& fs, std::string_view name) {
  for (size_t i = 0; i < fs.size(); ++i)
    if (fs[i]->name() == name) return i;
  return std::nullopt;
}
col::SchemaRef with_fields(const col::Schema& s, col::Fields fs) {
  return col::Schema::make(std::move(fs), s.metadata());
}
}  // namespace

// ---- schemas ----------------------------------------------------------------------

col::Result<col::Schema> schema_try_with_column(const col::Schema& s, col::FieldRef field) {
  if (find_field(s.fields(), field->name()))
    return pv::Err(
        col::Error::schema(fmt::format("Can not append column {} on schema: {}", field->name(), s.to_string())));
  col::Fields fs = s.fields();
  fs.push_back(std::move(field));
  return col::Schema(std::move(fs), s.metadata());
}

col::Result<col::Schema> schema_try_with_column_at(const col::Schema& s, size_t index, col::FieldRef field) {
  if (find_field(s.fields(), field->name()))
    return pv::Err(col::Error::schema(
        fmt::format("Failed to modify schema: Inserting column {} would create a duplicate column in schema: {}",
                    field->name(), s.to_string())));
  if (index > s.num_fields())
    return pv::Err(col::Error::invalid_argument(
        fmt::format("insert position {} is beyond the {} columns of the schema", index, s.num_fields())));
  col::Fields fs = s.fields();
  fs.insert(fs.begin() + ptrdiff_t(index), std::move(field));
  return col::Schema(std::move(fs), s.metadata());
}

col::Schema schema_without_column(const col::Schema& s, std::string_view name) {
  col::Fields fs;
  for (const auto& f : s.fields())
    if (f->name() != name) fs.push_back(f);
  return col::Schema(std::move(fs), s.metadata());
}

std::vector<const col::Field*> schema_field_refs(const col::Schema& s) {
  std::vector<const col::Field*> out;
  for (const auto& f : s.fields()) out.push_back(f.get());
  return out;
}

// ---- record batches -----------------------------------------------------------------

col::Result<RecordBatch> record_batch_try_with_column(const RecordBatch& b, col::FieldRef field, col::ArrayRef column) {
  auto s = PV_TRY(schema_try_with_column(*b.schema(), std::move(field)));
  auto cols = b.columns();
  cols.push_back(std::move(column));
  return RecordBatch::try_new(std::make_shared<const col::Schema>(std::move(s)), std::move(cols));
}

col::Result<RecordBatch> record_batch_try_with_column_at(const RecordBatch& b, size_t index, col::FieldRef field,
                                                         col::ArrayRef column) {
  auto s = PV_TRY(schema_try_with_column_at(*b.schema(), index, std::move(field)));
  auto cols = b.columns();
  cols.insert(cols.begin() + ptrdiff_t(index), std::move(column));
  return RecordBatch::try_new(std::make_shared<const col::Schema>(std::move(s)), std::move(cols));
}

col::Result<RecordBatch> record_batch_drop_column(const RecordBatch& b, std::string_view name) {
  col::Fields fs;
  std::vector<col::ArrayRef> cols;
  for (size_t i = 0; i < b.num_columns(); ++i) {
    if (b.schema()->field(i).name() == name) continue;
    fs.push_back(b.schema()->field_ref(i));
    cols.push_back(b.column(i));
  }
  return RecordBatch::try_new(with_fields(*b.schema(), std::move(fs)), std::move(cols));
}

col::Result<RecordBatch> record_batch_replace_column_by_name(const RecordBatch& b, std::string_view name,
                                                             col::ArrayRef column) {
  auto i = find_field(b.schema()->fields(), name);
  if (!i) return pv::Err(col::Error::schema(fmt::format("Field {} does not exist", name)));
  auto cols = b.columns();
  cols[*i] = std::move(column);
  return RecordBatch::try_new(b.schema(), std::move(cols));
}

col::Result<RecordBatch> record_batch_with_metadata(const RecordBatch& b, col::Metadata metadata) {
  return RecordBatch::try_new(col::Schema::make(b.schema()->fields(), std::move(metadata)), b.columns());
}

col::Result<RecordBatch> record_batch_from_struct_array(const RecordBatch& base, const col::StructArray& array) {
  auto cols = array.columns();
  auto schema = col::Schema::make(array.fields(), base.schema()->metadata());
  if (cols.empty()) return RecordBatch::try_new(schema, {}, col::RecordBatchOptions{true, array.len()});
  return RecordBatch::try_new(schema, std::move(cols));
}

namespace {
std::shared_ptr<col::StructArray> make_struct(col::Fields fields, std::vector<col::ArrayRef> children) {
  if (children.empty()) return col::StructArray::new_empty_fields(0, std::nullopt);
  return col::StructArray::try_new(std::move(fields), std::move(children), std::nullopt).value();
}
// The merge of two halves of one struct column (a struct whose members two
// data files hold). A row either half records as null is null: below a null
// row a half's members hold no values of that row, so taking the row as
// present would read them as the struct's. A merge that keeps no member
// still has the halves' rows.
std::shared_ptr<col::StructArray> make_member_struct(const col::StructArray& left, const col::StructArray& right,
                                                     col::Fields fields, std::vector<col::ArrayRef> children) {
  auto nulls = col::NullBuffer::union_(left.nulls(), right.nulls());
  if (children.empty()) return col::StructArray::new_empty_fields(left.len(), std::move(nulls));
  return col::StructArray::try_new(std::move(fields), std::move(children), std::move(nulls)).value();
}
col::Status same_rows(const RecordBatch& l, const RecordBatch& r) {
  if (l.num_rows() != r.num_rows())
    return pv::Err(col::Error::invalid_argument(
        fmt::format("Attempt to merge two RecordBatch with different sizes: {} != {}", l.num_rows(), r.num_rows())));
  return {};
}
col::StructArray struct_view(const col::Array& a) { return col::StructArray(a.data()); }

// `member`: the two sides are a struct column's halves, not batches.
std::shared_ptr<col::StructArray> merge_members(const col::StructArray& left, const col::StructArray& right,
                                                bool member) {
  col::Fields fields;
  std::vector<col::ArrayRef> children;
  const auto& lf = left.fields();
  const auto& rf = right.fields();
  for (size_t i = 0; i < lf.size(); ++i) {
    auto j = find_field(rf, lf[i]->name());
    if (j && lf[i]->type().id() == TypeId::Struct && rf[*j]->type().id() == TypeId::Struct) {
      auto merged = merge_members(struct_view(*left.column(i)), struct_view(*right.column(*j)), true);
      fields.push_back(col::Field::make(lf[i]->name(), merged->type(), lf[i]->nullable()));
      children.push_back(merged);
    } else {
      fields.push_back(lf[i]);
      children.push_back(left.column(i));
    }
  }
  for (size_t j = 0; j < rf.size(); ++j) {
    if (find_field(lf, rf[j]->name())) continue;
    fields.push_back(rf[j]);
    children.push_back(right.column(j));
  }
  if (member) return make_member_struct(left, right, std::move(fields), std::move(children));
  return make_struct(std::move(fields), std::move(children));
}

std::shared_ptr<col::StructArray> merge_members_with_fields(const col::StructArray& left, const col::StructArray& right,
                                                            const col::Fields& targets, bool member) {
  auto match = [](const col::StructArray& s, const col::Field& t) -> std::optional<size_t> {
    const bool is_struct = t.type().id() == TypeId::Struct;
    for (size_t i = 0; i < s.fields().size(); ++i)
      if (s.fields()[i]->name() == t.name() && (s.fields()[i]->type().id() == TypeId::Struct) == is_struct) return i;
    return std::nullopt;
  };
  col::Fields fields;
  std::vector<col::ArrayRef> children;
  for (const auto& t : targets) {
    auto li = match(left, *t), ri = match(right, *t);
    if (li && ri) {
      if (t->type().id() == TypeId::Struct) {
        auto merged = merge_members_with_fields(struct_view(*left.column(*li)), struct_view(*right.column(*ri)),
                                                t->type().fields(), true);
        fields.push_back(col::Field::make(t->name(), merged->type(), t->nullable()));
        children.push_back(merged);
      } else {
        fields.push_back(left.fields()[*li]);
        children.push_back(left.column(*li));
      }
    } else if (li) {
      fields.push_back(left.fields()[*li]);
      children.push_back(left.column(*li));
    } else if (ri) {
      fields.push_back(right.fields()[*ri]);
      children.push_back(right.column(*ri));
    }
  }
  if (member) return make_member_struct(left, right, std::move(fields), std::move(children));
  return make_struct(std::move(fields), std::move(children));
}

}  // namespace

std::shared_ptr<col::StructArray> merge_struct_arrays(const col::StructArray& left, const col::StructArray& right) {
  return merge_members(left, right, false);
}

std::shared_ptr<col::StructArray> merge_struct_arrays_with_fields(const col::StructArray& left,
                                                                  const col::StructArray& right,
                                                                  const col::Fields& targets) {
  return merge_members_with_fields(left, right, targets, false);
}

col::Result<std::shared_ptr<col::StructArray>> project_struct_array(const col::StructArray& array,
                                                                    const col::Fields& fields) {
  if (fields.empty()) return col::StructArray::new_empty_fields(array.len(), array.nulls());
  std::vector<col::ArrayRef> children;
  for (const auto& t : fields) {
    auto i = find_field(array.fields(), t->name());
    if (!i) return pv::Err(col::Error::schema(fmt::format("field {} does not exist in the RecordBatch", t->name())));
    if (t->type().id() == TypeId::Struct) {
      // Only a struct column has members to project: the children of a list
      // or map column taken as members would give a struct of other rows'
      // values.
      const auto& found = array.fields()[*i]->type();
      if (found.id() != TypeId::Struct)
        return pv::Err(col::Error::schema(
            fmt::format("field {} is {}, not a struct, in the RecordBatch", t->name(), found.to_string())));
      auto p = PV_TRY(project_struct_array(struct_view(*array.column(*i)), t->type().fields()));
      children.push_back(p);
    } else {
      children.push_back(array.column(*i));
    }
  }
  // The projection of a struct member keeps the member's null rows: built
  // without them, a null struct would read as a struct of whatever values
  // its members hold below it. (A batch's own view has none.)
  return col::StructArray::try_new(fields, std::move(children), array.nulls());
}

col::Result<RecordBatch> record_batch_merge(const RecordBatch& left, const RecordBatch& right) {
  PV_TRY(same_rows(left, right));
  auto merged = merge_struct_arrays(*left.to_struct_array(), *right.to_struct_array());
  return record_batch_from_struct_array(left, *merged);
}

col::Result<RecordBatch> record_batch_merge_with_schema(const RecordBatch& left, const RecordBatch& right,
                                                        const col::Schema& schema) {
  PV_TRY(same_rows(left, right));
  auto merged = merge_struct_arrays_with_fields(*left.to_struct_array(), *right.to_struct_array(), schema.fields());
  if (merged->fields().empty()) {
    return RecordBatch::try_new(col::Schema::make({}, left.schema()->metadata()), {},
                                col::RecordBatchOptions{true, int64_t(0)});
  }
  return record_batch_from_struct_array(left, *merged);
}

col::Result<RecordBatch> record_batch_project_by_schema(const RecordBatch& b, const col::Schema& schema) {
  if (schema.fields().empty())
    return RecordBatch::try_new(col::Schema::make({}, b.schema()->metadata()), {},
                                col::RecordBatchOptions{true, b.num_rows()});
  auto p = PV_TRY(project_struct_array(*b.to_struct_array(), schema.fields()));
  return record_batch_from_struct_array(b, *p);
}

col::Result<RecordBatch> record_batch_take(const RecordBatch& b, const col::UInt32Array& indices) {
  auto taken = PV_TRY(col::take(*b.to_struct_array(), indices));
  if (taken->type().id() != TypeId::Struct) return pv::Err(col::Error::invalid_argument("struct array"));
  return record_batch_from_struct_array(b, col::StructArray(taken->data()));
}

col::Result<RecordBatch> interleave_record_batches(const std::vector<RecordBatch>& batches,
                                                   const std::vector<std::pair<size_t, size_t>>& indices) {
  if (batches.empty()) return pv::Err(col::Error::invalid_argument("Cannot interleave zero RecordBatches"));
  for (auto [bi, ri] : indices)
    if (bi >= batches.size() || int64_t(ri) >= batches[bi].num_rows())
      return pv::Err(col::Error::invalid_argument(fmt::format("interleave position ({}, {}) names no row", bi, ri)));
  std::vector<col::ArrayRef> cols;
  for (size_t c = 0; c < batches[0].num_columns(); ++c) {
    std::vector<col::ArrayRef> arrays;
    for (const auto& b : batches) {
      if (c >= b.num_columns()) return pv::Err(col::Error::invalid_argument("batches differ in their columns"));
      arrays.push_back(b.column(c));
    }
    cols.push_back(PV_TRY(col::interleave(arrays, indices)));
  }
  return RecordBatch::try_new(batches[0].schema(), std::move(cols),
                              col::RecordBatchOptions{true, int64_t(indices.size())});
}

// ---- bfloat16 -------------------------------------------------------------------------

bool is_bfloat16_field(const col::Field& f) { return vexil_core::datatypes::is_bfloat16_field(f); }

uint16_t f32_to_bf16(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  if ((b & 0x7FFFFFFFu) > 0x7F800000u) return uint16_t((b >> 16) | 0x0040u);
  uint16_t hi = uint16_t(b >> 16);
  const bool round_bit = (b >> 15) & 1;
  const bool sticky_or_odd = ((b >> 16) & 1) || (b & 0x7FFFu);
  if (round_bit && sticky_or_odd) ++hi;
  return hi;
}

std::shared_ptr<col::BFloat16Array> bfloat16_array_from_values(const std::vector<uint16_t>& bits) {
  return col::BFloat16Array::from_values(bits);
}

std::shared_ptr<col::BFloat16Array> bfloat16_array_from_f32(std::span<const float> values) {
  std::vector<uint16_t> bits;
  bits.reserve(values.size());
  for (float v : values) bits.push_back(f32_to_bf16(v));
  return col::BFloat16Array::from_values(bits);
}

namespace {
std::string bf16_text(uint16_t bits) {
  uint32_t b = uint32_t(bits) << 16;
  float f;
  std::memcpy(&f, &b, 4);
  return pv::format_f32(f, pv::FloatStyle::Display);
}
}  // namespace

std::string bfloat16_array_debug(const col::BFloat16Array& a) {
  std::string out = "BFloat16Array\n[\n";
  const int64_t n = a.len();
  auto slot = [&](int64_t i) {
    out += a.is_null(i) ? std::string("  null,\n") : "  " + bf16_text(a.value_bits(i)) + ",\n";
  };
  for (int64_t i = 0; i < std::min<int64_t>(n, 10); ++i) slot(i);
  if (n > 20) out += fmt::format("  ...{} elements...,\n", n - 20);
  for (int64_t i = std::max<int64_t>(10, n - 10); i < n; ++i) slot(i);
  out += "]";
  return out;
}

std::string_view float_element_type_display(FloatElementType t) {
  switch (t) {
    case FloatElementType::BFloat16:
      return "bfloat16";
    case FloatElementType::Float16:
      return "float16";
    case FloatElementType::Float32:
      return "float32";
    case FloatElementType::Float64:
      return "float64";
  }
  return "float32";
}

col::Result<FloatElementType> float_element_type_from_data_type(const DataType& t) {
  switch (t.id()) {
    case TypeId::Float16:
      return FloatElementType::Float16;
    case TypeId::Float32:
      return FloatElementType::Float32;
    case TypeId::Float64:
      return FloatElementType::Float64;
    default:
      return pv::Err(col::Error::invalid_argument(fmt::format("{} is not a floating type", t.to_string())));
  }
}

col::ArrayRef coerce_float_vector(const col::Float32Array& query, FloatElementType t) {
  auto values = query.values();
  switch (t) {
    case FloatElementType::BFloat16:
      return bfloat16_array_from_f32(values);
    case FloatElementType::Float16: {
      std::vector<pv::columnar::Float16Type::Native> out;
      for (float v : values) out.push_back(pv::columnar::Float16Type::Native::from_bits(col::f32_to_f16_bits(v)));
      return col::Float16Array::from_values(std::move(out));
    }
    case FloatElementType::Float32:
      return col::make_array(query.data());
    case FloatElementType::Float64: {
      std::vector<double> out(values.begin(), values.end());
      return col::Float64Array::from_values(std::move(out));
    }
  }
  return col::make_array(query.data());
}

// ---- buffers and copies ------------------------------------------------------------------

col::Buffer buffer_from_bytes_aligned(pv::Bytes bytes, size_t alignment) {
  return col::buffer_from_bytes_aligned(std::move(bytes), alignment);
}
col::Buffer copy_to_aligned_buffer(const pv::Bytes& bytes, size_t size) {
  return col::copy_to_aligned_buffer(bytes, size);
}
col::ArrayData deep_copy_array_data(const col::ArrayData& d) { return d.deep_copy(); }
col::ArrayRef deep_copy_array(const col::Array& a) { return col::deep_copy_array(a); }

col::Result<std::shared_ptr<col::FixedSizeBinaryArray>> fixed_size_binary_from_bytes(const col::UInt8Array& bytes,
                                                                                     int32_t width) {
  if (width < 1)
    return pv::Err(col::Error::invalid_argument(fmt::format("fixed-size binary width {} is below 1", width)));
  const int64_t n = bytes.len() / width;
  col::Buffer buf = bytes.values_buffer();
  auto data = PV_TRY(col::ArrayData::try_new(DataType::fixed_size_binary(width), n, std::nullopt, {buf}, {}));
  return std::make_shared<col::FixedSizeBinaryArray>(std::move(data));
}

// ---- data-type helpers ----------------------------------------------------------------------

std::optional<int64_t> fixed_stride_byte_width_opt(const DataType& t) {
  if (t.id() == TypeId::FixedSizeList) {
    auto child = fixed_stride_byte_width_opt(t.item_type());
    if (!child) return std::nullopt;
    return int64_t(t.fixed_size()) * *child;
  }
  if (t.id() == TypeId::Boolean) return std::nullopt;
  return t.primitive_width();
}

col::Result<int64_t> fixed_stride_byte_width(const DataType& t) {
  if (t.id() == TypeId::FixedSizeList) {
    auto child = PV_TRY(fixed_stride_byte_width(t.item_type()));
    return int64_t(t.fixed_size()) * child;
  }
  if (auto w = fixed_stride_byte_width_opt(t)) return *w;
  return pv::Err(
      col::Error::invalid_argument(fmt::format("Expecting fixed stride data type, found {}", t.to_string())));
}

bool is_packed_struct_field(const col::Field& f) {
  auto it = f.metadata().find("packed");
  if (it == f.metadata().end()) return false;
  std::string lower = it->second;
  for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  return lower == "true";
}

col::Result<std::vector<std::optional<std::string_view>>> string_array_values(const col::Array& a) {
  std::vector<std::optional<std::string_view>> out;
  auto walk = [&](const auto& arr) {
    out.reserve(size_t(arr.len()));
    for (int64_t i = 0; i < arr.len(); ++i) out.push_back(arr.get(i));
  };
  if (a.type().id() == TypeId::Utf8) {
    walk(col::StringArray(a.data()));
  } else if (a.type().id() == TypeId::LargeUtf8) {
    walk(col::LargeStringArray(a.data()));
  } else {
    return pv::Err(
        col::Error::invalid_argument(fmt::format("Expecting Utf8 or LargeUtf8, found {}", a.type().to_string())));
  }
  return out;
}

col::Result<col::FixedSizeListArray> as_fixed_size_list_array(const col::Array& a) {
  if (a.type().id() != TypeId::FixedSizeList)
    return pv::Err(
        col::Error::invalid_argument(fmt::format("Expecting FixedSizeList, found {}", a.type().to_string())));
  return col::FixedSizeListArray(a.data());
}

col::Result<col::FixedSizeBinaryArray> as_fixed_size_binary_array(const col::Array& a) {
  if (a.type().id() != TypeId::FixedSizeBinary)
    return pv::Err(
        col::Error::invalid_argument(fmt::format("Expecting FixedSizeBinary, found {}", a.type().to_string())));
  return col::FixedSizeBinaryArray(a.data());
}

bool can_cast_data_type(const DataType& from, const DataType& to) {
  if (from.id() == TypeId::FixedSizeList && to.id() == TypeId::FixedSizeList) {
    if (from.fixed_size() != to.fixed_size()) return false;
    return can_cast_data_type(from.item_type(), to.item_type());
  }
  return col::can_cast_types(from, to);
}

col::Result<col::ArrayRef> cast_array_with_options(const col::Array& a, const DataType& to,
                                                   const col::CastOptions& options) {
  if (a.type().id() == TypeId::FixedSizeList && to.id() == TypeId::FixedSizeList &&
      a.type().fixed_size() == to.fixed_size()) {
    // Only the lists the array shows: a slice's child holds the values of
    // the rows before and after it too.
    col::FixedSizeListArray fsl(a.data());
    auto values = PV_TRY(cast_array_with_options(*fsl.visible_values(), to.item_type(), options));
    auto r = PV_TRY(col::FixedSizeListArray::try_new(to.item_field(), to.fixed_size(), values, a.nulls()));
    return col::ArrayRef(r);
  }
  return col::cast(a, to, options);
}

col::Result<std::shared_ptr<col::FixedSizeListArray>> fixed_size_list_from_values(col::ArrayRef values,
                                                                                  int32_t list_size) {
  auto item = col::Field::make("item", values->type(), true);
  return col::FixedSizeListArray::try_new(std::move(item), list_size, std::move(values), std::nullopt);
}

}  // namespace vexil_arrow
