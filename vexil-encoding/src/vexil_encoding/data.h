// Data blocks: the in-memory unit of column data between Arrow arrays and
// encoded pages.
//
// A block is a tree: leaves hold value bytes in `VexilBuffer`s, inner nodes
// describe validity, fixed-size lists, structs and dictionaries. A block
// knows widths and counts but not the logical type, which is given again
// when it turns back into Arrow data. Blocks are values owned by one task at
// a time; clones share buffers (`Borrowed`) and statistics records.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pv/base/debug.h"
#include "pv/columnar/array.h"
#include "pv/columnar/array_data.h"
#include "vexil_core/error.h"
#include "vexil_encoding/buffer.h"
#include "vexil_encoding/statistics.h"

namespace vexil_encoding::data {

using buffer::VexilBuffer;
using statistics::BlockInfoRef;
using vexil_core::Result;
using vexil_core::Status;

class DataBlock;
class BlockBuilder;

struct AllNullDataBlock {
  uint64_t num_values = 0;
};

struct ConstantDataBlock {
  VexilBuffer data;  // the bytes of the one value every row holds
  uint64_t num_values = 0;
};

struct NullableDataBlock {
  std::unique_ptr<DataBlock> data;  // a slot for every row, null rows included
  VexilBuffer nulls;                // validity bitmap, LSB first, 1 = valid
  BlockInfoRef block_info = statistics::new_block_info();
};

struct FixedWidthDataBlock {
  VexilBuffer data;
  uint64_t bits_per_value = 0;
  uint64_t num_values = 0;
  BlockInfoRef block_info = statistics::new_block_info();

  Result<FixedWidthDataBlock> try_clone() const;
  FixedWidthDataBlock share_and_clone();
};

struct FixedSizeListBlock {
  std::unique_ptr<DataBlock> child;  // num_values * dimension items
  uint64_t dimension = 0;

  // The lists as one fixed-width block of dimension-times-wider values;
  // none when the items have validity.
  static Result<std::optional<FixedWidthDataBlock>> try_flatten(FixedSizeListBlock block);
  // Rebuilds the list shape of `type` over a flattened block.
  static Result<DataBlock> unflatten(FixedWidthDataBlock block, const pv::columnar::DataType& type);
};

struct VariableWidthBlock {
  VexilBuffer data;     // all value bytes back to back
  VexilBuffer offsets;  // num_values + 1 offsets of bits_per_offset bits
  uint8_t bits_per_offset = 32;
  uint64_t num_values = 0;
  BlockInfoRef block_info = statistics::new_block_info();
};

struct OpaqueBlock {
  std::vector<VexilBuffer> buffers;
  uint64_t num_values = 0;
  BlockInfoRef block_info = statistics::new_block_info();
};

struct StructDataBlock {
  std::vector<DataBlock> children;  // one per field, rows aligned
  BlockInfoRef block_info = statistics::new_block_info();
};

struct DictionaryDataBlock {
  FixedWidthDataBlock indices;            // integer keys of 8, 16, 32 or 64 bits
  std::unique_ptr<DataBlock> dictionary;  // the distinct values; null rows point at a null entry
};

struct EmptyBlock {};

class DataBlock {
 public:
  using Variant =
      std::variant<EmptyBlock, ConstantDataBlock, AllNullDataBlock, NullableDataBlock, FixedWidthDataBlock,
                   FixedSizeListBlock, VariableWidthBlock, OpaqueBlock, StructDataBlock, DictionaryDataBlock>;

  DataBlock() = default;  // Empty
  DataBlock(EmptyBlock b) : v_(b) {}
  DataBlock(ConstantDataBlock b) : v_(std::move(b)) {}
  DataBlock(AllNullDataBlock b) : v_(b) {}
  DataBlock(NullableDataBlock b) : v_(std::move(b)) {}
  DataBlock(FixedWidthDataBlock b) : v_(std::move(b)) {}
  DataBlock(FixedSizeListBlock b) : v_(std::move(b)) {}
  DataBlock(VariableWidthBlock b) : v_(std::move(b)) {}
  DataBlock(OpaqueBlock b) : v_(std::move(b)) {}
  DataBlock(StructDataBlock b) : v_(std::move(b)) {}
  DataBlock(DictionaryDataBlock b) : v_(std::move(b)) {}
  DataBlock(DataBlock&&) noexcept = default;
  DataBlock& operator=(DataBlock&&) noexcept = default;

  const Variant& variant() const noexcept { return v_; }
  Variant& variant() noexcept { return v_; }
  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(v_);
  }
  template <class T>
  T& as() {
    return std::get<T>(v_);
  }

  // "Empty", "Constant", "AllNull", "Nullable", "FixedWidth", "FixedSizeList",
  // "VariableWidth", "Opaque", "Struct" or "Dictionary".
  std::string_view name() const;
  Result<uint64_t> num_values() const;
  // Bytes held by the block's buffers; not defined for Struct and Dictionary blocks.
  Result<uint64_t> data_size() const;
  // The block without its (outermost) validity.
  static Result<DataBlock> remove_validity(DataBlock block);
  // A copy sharing every buffer; Internal error when a buffer is Owned.
  Result<DataBlock> try_clone() const;
  // Turns every Owned buffer into Borrowed in place and returns a copy sharing them.
  DataBlock share_and_clone();
  // The buffers in the block's fixed order.
  static std::vector<VexilBuffer> into_buffers(DataBlock block);
  // Arrow data of `type`; with `validate` the result is fully checked.
  static Result<pv::columnar::ArrayData> into_arrow(DataBlock block, const pv::columnar::DataType& type, bool validate);
  // A builder shaped like this block (see DataBlockBuilder).
  Result<std::unique_ptr<BlockBuilder>> make_builder(uint64_t estimated_size_bytes) const;

  void debug_fmt(pv::DebugWriter& w) const;

 private:
  Variant v_;
};

// Arrow arrays of one data type -> one block over all their rows, with
// statistics, wrapped in Nullable when some rows are null. Dictionary
// arrays give a Dictionary block whose nulls live in its keys.
Result<DataBlock> from_arrays(const std::vector<pv::columnar::ArrayRef>& arrays, uint64_t num_values);
Result<DataBlock> from_array(const pv::columnar::ArrayRef& array);
// Dictionary arrays with the merged validity (when some rows are null).
Result<DataBlock> dictionary_arrays_to_block(const std::vector<pv::columnar::ArrayRef>& arrays,
                                             const std::optional<pv::columnar::NullBuffer>& validity);
// Whether the items of a fixed-size-list block (possibly Nullable), at any
// depth, keep a validity of their own (a Nullable or AllNull child).
bool list_items_have_validity(const DataBlock& block);

// ---------------------------------------------------------------------------
// Builders: row ranges of decoded pieces of one shape joined into one block.

class BlockBuilder {
 public:
  virtual ~BlockBuilder() = default;
  // Copies rows [start, end) of `source` after what the builder holds.
  virtual Status append(const DataBlock& source, uint64_t start, uint64_t end) = 0;
  virtual Result<DataBlock> finish() = 0;
  virtual void debug_fmt(pv::DebugWriter& w) const = 0;
};

class FixedWidthDataBlockBuilder final : public BlockBuilder {
 public:
  static Result<std::unique_ptr<FixedWidthDataBlockBuilder>> make(uint64_t bits_per_value,
                                                                  uint64_t estimated_size_bytes);
  Status append(const DataBlock& source, uint64_t start, uint64_t end) override;
  Result<DataBlock> finish() override;
  void debug_fmt(pv::DebugWriter& w) const override;
  size_t capacity() const { return values_.capacity(); }

 private:
  FixedWidthDataBlockBuilder() = default;
  uint64_t bits_per_value_ = 0;
  uint64_t bytes_per_value_ = 0;
  uint64_t num_bits_ = 0;  // 1-bit values only
  std::vector<uint8_t> values_;
};

class VariableWidthDataBlockBuilder final : public BlockBuilder {
 public:
  // Its offsets are 32-bit while they describe up to 4 GiB of values, and
  // 64-bit from the append that takes it past that (`wide_after` may set a
  // lower bound): one batch of a large-string column may hold more.
  static constexpr uint64_t kMaxBytes = 4294967295;
  explicit VariableWidthDataBlockBuilder(uint64_t estimated_size_bytes, uint64_t wide_after = kMaxBytes);
  Status append(const DataBlock& source, uint64_t start, uint64_t end) override;
  Result<DataBlock> finish() override;
  void debug_fmt(pv::DebugWriter& w) const override;

 private:
  std::vector<uint32_t> offsets_{0};
  std::vector<uint64_t> wide_offsets_;  // in place of `offsets_` once past `wide_after_`
  std::vector<uint8_t> bytes_;
  uint64_t wide_after_;
  bool wide_ = false;
};

class FixedSizeListBlockBuilder final : public BlockBuilder {
 public:
  FixedSizeListBlockBuilder(std::unique_ptr<BlockBuilder> inner, uint64_t dimension)
      : inner_(std::move(inner)), dimension_(dimension) {}
  Status append(const DataBlock& source, uint64_t start, uint64_t end) override;
  Result<DataBlock> finish() override;
  void debug_fmt(pv::DebugWriter& w) const override;

 private:
  std::unique_ptr<BlockBuilder> inner_;
  uint64_t dimension_;
};

class StructDataBlockBuilder final : public BlockBuilder {
 public:
  static Result<std::unique_ptr<StructDataBlockBuilder>> make(const std::vector<uint32_t>& bits_per_field,
                                                              uint64_t estimated_size_bytes);
  Status append(const DataBlock& source, uint64_t start, uint64_t end) override;
  Result<DataBlock> finish() override;
  void debug_fmt(pv::DebugWriter& w) const override;
  const std::vector<std::unique_ptr<FixedWidthDataBlockBuilder>>& children() const { return children_; }

 private:
  std::vector<std::unique_ptr<FixedWidthDataBlockBuilder>> children_;
};

// The decoders' builder: takes its shape from the first appended block.
class DataBlockBuilder {
 public:
  explicit DataBlockBuilder(uint64_t estimated_size_bytes) : estimated_size_bytes_(estimated_size_bytes) {}
  Status append(const DataBlock& source, uint64_t start, uint64_t end);
  // "DataBlockBuilder didn't see any data" without an earlier append.
  Result<DataBlock> finish() &&;
  const BlockBuilder* builder() const { return builder_.get(); }

 private:
  uint64_t estimated_size_bytes_;
  std::unique_ptr<BlockBuilder> builder_;
};

}  // namespace vexil_encoding::data
