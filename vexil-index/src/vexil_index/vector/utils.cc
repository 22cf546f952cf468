/*
 * Converts between the index's protobuf tensors and fixed-size list arrays, and transposes code
 * matrices. Tensors carry raw element bytes with a type and a shape, so reading one back means
 * checking that the three agree before an array is built over a copy of the bytes. Writing does
 * the reverse from the visible part of an array. The type tables in the two directions have to
 * match, or a tensor that was written could not be read again.
 */
#include "vexil_index/vector/utils.h"

#include <cstring>

#include "vexil_arrow/vexil_arrow.h"

namespace vexil_index::vector {

std::string type_name(const col::DataType& t) { return t.to_string(); }

namespace utils {

namespace {

// Bytes per element, with 0 for a type that is not known; the caller must test for 0 before
// dividing by it.
size_t element_width(pb::TensorElementType t) {
  switch (t) {
    case pb::TensorElementType::FLOAT16:
    case pb::TensorElementType::UINT16:
      return 2;
    case pb::TensorElementType::FLOAT32:
    case pb::TensorElementType::UINT32:
      return 4;
    case pb::TensorElementType::FLOAT64:
    case pb::TensorElementType::UINT64:
      return 8;
    case pb::TensorElementType::UINT8:
      return 1;
    default:
      return 0;
  }
}

// The default branch stands for UINT64 but would also catch an unknown type, so this may be called
// only once element_width has given a width other than 0.
col::DataType element_type(pb::TensorElementType t) {
  switch (t) {
    case pb::TensorElementType::FLOAT16:
      return col::DataType::float16();
    case pb::TensorElementType::FLOAT32:
      return col::DataType::float32();
    case pb::TensorElementType::FLOAT64:
      return col::DataType::float64();
    case pb::TensorElementType::UINT8:
      return col::DataType::uint8();
    case pb::TensorElementType::UINT16:
      return col::DataType::uint16();
    case pb::TensorElementType::UINT32:
      return col::DataType::uint32();
    default:
      return col::DataType::uint64();
  }
}

std::string shape_text(const std::vector<uint32_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

}  // namespace

// For shape [2, 3] and FLOAT32 the count is 6 and the width 4, so exactly 24 bytes are accepted
// and become two vectors of three values.
Result<std::shared_ptr<const col::FixedSizeListArray>> tensor_to_fixed_size_list(const pb::Tensor& tensor) {
  if (tensor.shape.size() != 2)
    return pv::Err(Error::index("only accept 2-D tensor shape, got: " + shape_text(tensor.shape)));
  const uint64_t rows = tensor.shape[0];
  const uint64_t size = tensor.shape[1];
  const auto code = static_cast<int32_t>(tensor.data_type);
  if (code == 0) return pv::Err(Error::not_supported(pv::BoxError::msg("not implemented")));
  const size_t width = element_width(tensor.data_type);
  if (width == 0)
    return pv::Err(Error::index("pb tensor data type " + std::to_string(code) + " is not a known element type"));
  // List sizes are signed 32-bit. The message shows the size as it would read after the cast:
  // 2147483648 appears as -2147483648.
  if (size > uint64_t(INT32_MAX)) {
    return pv::Err(Error::arrow("Invalid argument error: Size cannot be negative, got " +
                                std::to_string(static_cast<int32_t>(uint32_t(size)))));
  }
  const uint64_t count = rows * size;  // both below 2^32: no overflow
  // The data must hold exactly rows x size elements. Reading short data as
  // zeros (or ignoring extra bytes) would turn a damaged centroid or codebook
  // tensor into silently wrong distances, so every mismatch is refused.
  if (tensor.data.size() % width != 0 || tensor.data.size() / width != count) {
    // With shape [2, 3] of FLOAT32, 20 bytes are reported as 5 elements. The remainder test is
    // needed as well: 25 bytes also divide to 6, the right count, but leave one byte over.
    return pv::Err(Error::index("Tensor shape " + shape_text(tensor.shape) +
                                " does not match to data len: " + std::to_string(tensor.data.size() / width)));
  }
  // The list gets memory of its own, so it does not depend on the tensor's lifetime or on how its
  // bytes are aligned.
  auto buffer = col::MutableBuffer::from_len_zeroed(tensor.data.size());
  if (!tensor.data.empty()) std::memcpy(buffer.data(), tensor.data.data(), tensor.data.size());
  // Nothing is validated at this call; the length check above is what guarantees that the buffer
  // holds `count` elements.
  auto data = col::ArrayData::new_unchecked(element_type(tensor.data_type), int64_t(count), std::nullopt,
                                            {std::move(buffer).into_buffer()}, {});
  auto values = col::make_array(std::move(data));
  // A list size of 2^31 or more reads as negative and is refused.
  auto list = VEXIL_TRY_ARROW(vexil_arrow::fixed_size_list_from_values(values, static_cast<int32_t>(uint32_t(size))));
  return std::shared_ptr<const col::FixedSizeListArray>(std::move(list));
}

Result<std::vector<uint8_t>> transpose_bytes(std::span<const uint8_t> codes, size_t num_rows, size_t num_columns) {
  // Empty input returns before the column check, so no codes with zero columns is a valid call and
  // not an error.
  if (codes.empty()) return std::vector<uint8_t>();
  if (num_columns == 0) return pv::Err(Error::index("chunk size must be non-zero"));
  // The division comes first so that the product cannot overflow: once num_rows <= size /
  // num_columns, the product is at most the size. Six codes as 4 rows of 2 fail the first test (4
  // > 3); seven codes as 3 rows of 2 pass it and fail the second (6 != 7).
  if (num_rows > codes.size() / num_columns || num_rows * num_columns != codes.size()) {
    return pv::Err(Error::index("transpose codes: " + std::to_string(codes.size()) + " codes are not " +
                                std::to_string(num_rows) + " rows of " + std::to_string(num_columns)));
  }
  return transpose_sized(codes, num_rows, num_columns);
}

// Moves code c of row r to c * num_rows + r, which puts all rows' codes for one column side by
// side. Two rows of three, 1 2 3 and 4 5 6, become 1 4 2 5 3 6. The caller must ensure that
// codes.size() equals num_rows * num_columns, since nothing is checked here; transpose_bytes is
// the checked way in.
std::vector<uint8_t> transpose_sized(std::span<const uint8_t> codes, size_t num_rows, size_t num_columns) {
  std::vector<uint8_t> out(codes.size());
  for (size_t r = 0; r < num_rows; ++r) {
    const uint8_t* row = codes.data() + r * num_columns;
    for (size_t c = 0; c < num_columns; ++c) out[c * num_rows + r] = row[c];
  }
  return out;
}

Result<std::shared_ptr<const col::UInt8Array>> transpose_codes(const std::shared_ptr<const col::UInt8Array>& codes,
                                                               size_t num_rows, size_t num_columns) {
  // An empty array comes back as the same shared object, whatever the row and column counts.
  if (codes->len() == 0) return codes;
  auto out = PV_TRY(transpose_bytes(codes->values(), num_rows, num_columns));
  return std::shared_ptr<const col::UInt8Array>(array_from_vector<col::UInt8Type>(std::move(out)));
}

}  // namespace utils

namespace ivf {

// The inverse of utils::element_type. A type added here needs its entry in element_type and
// element_width too.
std::optional<pb::TensorElementType> tensor_data_type(const col::DataType& t) {
  switch (t.id()) {
    case col::TypeId::Float16:
      return pb::TensorElementType::FLOAT16;
    case col::TypeId::Float32:
      return pb::TensorElementType::FLOAT32;
    case col::TypeId::Float64:
      return pb::TensorElementType::FLOAT64;
    case col::TypeId::UInt8:
      return pb::TensorElementType::UINT8;
    case col::TypeId::UInt16:
      return pb::TensorElementType::UINT16;
    case col::TypeId::UInt32:
      return pb::TensorElementType::UINT32;
    case col::TypeId::UInt64:
      return pb::TensorElementType::UINT64;
    default:
      return std::nullopt;
  }
}

// Only the type, the shape and the value bytes are written, so null marks do not survive the trip
// through a tensor.
Result<pb::Tensor> fixed_size_list_to_tensor(const col::FixedSizeListArray& array) {
  const auto& item_type = array.item_field()->type();
  auto code = tensor_data_type(item_type);
  if (!code) return pv::Err(Error::index("pb tensor type not supported: " + type_name(item_type)));
  const uint64_t rows = uint64_t(array.len());
  const uint64_t size = uint64_t(array.value_length());
  // Shape entries are unsigned 32-bit; without this check the cast below would cut off a larger
  // row count.
  if (rows > UINT32_MAX)
    return pv::Err(Error::index("pb tensor: " + std::to_string(rows) + " rows do not fit a shape"));
  pb::Tensor t;
  t.data_type = *code;
  t.shape = {uint32_t(rows), uint32_t(size)};
  auto values = array.visible_values();
  const auto& d = values->data();
  // The width is dereferenced without a test because only the fixed-width number types accepted by
  // tensor_data_type get this far.
  const size_t width = size_t(*vexil_arrow::fixed_stride_byte_width_opt(item_type));
  // The values may start partway into a shared buffer: with an offset of 6 and a width of 4,
  // copying begins at byte 24.
  const uint8_t* start = d.buffer(0).data() + size_t(d.offset()) * width;
  t.data.assign(reinterpret_cast<const char*>(start), size_t(values->len()) * width);
  return t;
}

}  // namespace ivf
}  // namespace vexil_index::vector
