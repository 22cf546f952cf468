// Matrices of vectors as tensor messages and back, and the transposition of
// one-byte code matrices.
#pragma once

#include <cstdint>
#include <memory>

#include "proto/index.pv.h"
#include "vexil_index/vector/common.h"

namespace vexil_index::vector {

namespace pb = ::pb::vexil::index::pb;

namespace utils {

// The tensor as a fixed-size list (child "item", nullable) of the element
// type its code names. Only [rows, list size] shapes are read; data shorter
// than the shape needs reads as zeros, longer data is not used.
Result<std::shared_ptr<const col::FixedSizeListArray>> tensor_to_fixed_size_list(const pb::Tensor& tensor);

// Reorders a matrix of `num_rows` x `num_columns` bytes from row order to
// column order (output[c * num_rows + r] = input[r * num_columns + c]). An
// empty input comes back as it is; a non-empty input with no column is
// refused ("chunk size must be non-zero"), and so are counts that do not
// describe the input.
Result<std::shared_ptr<const col::UInt8Array>> transpose_codes(const std::shared_ptr<const col::UInt8Array>& codes,
                                                               size_t num_rows, size_t num_columns);
// The same over plain bytes.
Result<std::vector<uint8_t>> transpose_bytes(std::span<const uint8_t> codes, size_t num_rows, size_t num_columns);
// The same, for callers whose sizes already agree (`codes` holds num_rows × num_columns bytes).
std::vector<uint8_t> transpose_sized(std::span<const uint8_t> codes, size_t num_rows, size_t num_columns);

}  // namespace utils

namespace ivf {

// The tensor element-type code of a data type, or nothing.
std::optional<pb::TensorElementType> tensor_data_type(const col::DataType& t);

// The matrix as a tensor: shape [rows, list size], the visible values'
// little-endian bytes.
Result<pb::Tensor> fixed_size_list_to_tensor(const col::FixedSizeListArray& array);

}  // namespace ivf
}  // namespace vexil_index::vector
