// ArrayData: the generic description of an array in the columnar layout.
//
// Layout per type (buffers[] / child_data[]), element i at logical i + offset:
//   Null:                   no buffers
//   Boolean:                [bits]
//   primitive, decimal, fixed-size binary: [values]
//   Utf8/Binary (i32), LargeUtf8/LargeBinary (i64): [offsets, values]
//   List (i32), LargeList (i64): [offsets], child_data[0] = items
//   FixedSizeList(n):       child_data[0] = items (list i = items [i*n, (i+1)*n))
//   Struct:                 child_data[k] per field; the offset applies to the children
//   Dictionary(K, V):       [keys of K], child_data[0] = the dictionary values
// `nulls`, when present, already covers [offset, offset + len) (it has its
// own bit offset and length == len).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "pv/columnar/buffer.h"
#include "pv/columnar/types.h"

namespace pv::columnar {

class ArrayData {
 public:
  ArrayData() = default;

  // Builds and validates (buffer counts and sizes, child counts, offsets in
  // range and non-decreasing, UTF-8, dictionary keys in range, nested
  // nullability). Errors are "Invalid argument error: ..." texts.
  static Result<ArrayData> try_new(DataType type, int64_t len, std::optional<NullBuffer> nulls,
                                   std::vector<Buffer> buffers, std::vector<ArrayData> child_data, int64_t offset = 0);
  // Builds without any check: the caller guarantees a valid layout.
  static ArrayData new_unchecked(DataType type, int64_t len, std::optional<NullBuffer> nulls,
                                 std::vector<Buffer> buffers, std::vector<ArrayData> child_data, int64_t offset = 0);
  // The layout of one buffer of values and no children (primitive, boolean,
  // fixed-size binary), built without any check like `new_unchecked`.
  static ArrayData of_values(DataType type, int64_t len, std::optional<NullBuffer> nulls, Buffer values);
  // An array of `len` nulls of any type (children sized to match).
  static ArrayData new_null(const DataType& type, int64_t len);
  static ArrayData new_empty(const DataType& type) { return new_null(type, 0); }

  const DataType& type() const noexcept { return type_; }
  int64_t len() const noexcept { return len_; }
  bool is_empty() const noexcept { return len_ == 0; }
  int64_t offset() const noexcept { return offset_; }
  const std::optional<NullBuffer>& nulls() const noexcept { return nulls_; }
  const std::vector<Buffer>& buffers() const noexcept { return buffers_; }
  const Buffer& buffer(size_t i) const { return buffers_.at(i); }
  const std::vector<ArrayData>& child_data() const noexcept { return children_; }
  const ArrayData& child(size_t i) const { return children_.at(i); }

  // Physical nulls (the validity bitmap); Null arrays count every slot.
  int64_t null_count() const noexcept;
  bool is_null(int64_t i) const noexcept;
  bool is_valid(int64_t i) const noexcept { return !is_null(i); }
  // Nulls as a reader sees them: a dictionary slot whose value is null, and
  // every slot of a Null array, count as null.
  std::optional<NullBuffer> logical_nulls() const;

  // Zero-copy view of [offset, offset + length) of this array.
  ArrayData slice(int64_t offset, int64_t length) const;

  // Checks the layout without walking the values (sizes, counts).
  Status validate() const;
  // validate() plus offsets, UTF-8, dictionary keys and children, recursively.
  Status validate_full() const;

  // Sum of the capacities of every buffer, bitmap and child (memory held).
  size_t get_buffer_memory_size() const;
  // get_buffer_memory_size() plus the size of the descriptive structures.
  size_t get_array_memory_size() const;

  // A copy that shares no memory with this one: every buffer and bitmap is
  // copied (only the bytes it shows) into a new aligned allocation.
  ArrayData deep_copy() const;

  // Same layout with another type of identical physical layout (for
  // example FixedSizeBinary(2) as an extension storage, or field renames).
  ArrayData with_type_unchecked(DataType type) const;
  ArrayData with_nulls_unchecked(std::optional<NullBuffer> nulls) const;

  // Typed view on buffer `i`, starting at this array's offset.
  template <class T>
  const T* values(size_t i = 0) const noexcept {
    return buffers_[i].typed_data<T>() + offset_;
  }

 private:
  DataType type_;
  int64_t len_ = 0;
  int64_t offset_ = 0;
  std::optional<NullBuffer> nulls_;
  std::vector<Buffer> buffers_;
  std::vector<ArrayData> children_;
};

// Logical equality of the visible values (slices compare by content).
bool array_data_equal(const ArrayData& a, const ArrayData& b);

}  // namespace pv::columnar
