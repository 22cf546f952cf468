/*
 * Converts columnar arrays into data blocks and back, and supplies what blocks need in between:
 * row counts, sizes, clones, flattening, raw buffers and building from row ranges. A block is a
 * variant whose nullable, list, struct and dictionary forms hold further blocks, so the work here
 * is largely recursion down to the leaf buffers. Going in, from_arrays merges validity first, lays
 * out the values by type, then wraps them if some rows are null. Going out, into_arrow moves the
 * buffers into arrays and validates them on request. DataBlockBuilder picks a concrete builder
 * from the first block appended, and finish moves the collected buffers out, which ends the
 * builder's use.
 */
#include "vexil_encoding/data.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <boost/container/small_vector.hpp>

#include "pv/columnar/cast.h"
#include "pv/columnar/compute.h"
#include "vexil_encoding/errors.h"

namespace vexil_encoding::data {

namespace col = pv::columnar;
using vexil_core::Error;
using vexil_core::error::not_supported_from_str;

// ---------------------------------------------------------------------------
// Payload helpers

Result<FixedWidthDataBlock> FixedWidthDataBlock::try_clone() const {
  // Cloning the buffer is the step that can fail. The clone carries this block's block_info on
  // instead of starting a new one.
  auto data_clone = PV_TRY(data.try_clone());
  return FixedWidthDataBlock{std::move(data_clone), bits_per_value, num_values, block_info};
}

// Has no error path, unlike try_clone, but is not const, so the caller needs a mutable block.
FixedWidthDataBlock FixedWidthDataBlock::share_and_clone() {
  return FixedWidthDataBlock{data.share_and_clone(), bits_per_value, num_values, block_info};
}

namespace {

// Nested blocks sit behind a pointer because a variant cannot contain itself by value. The block
// is moved in, so the caller's copy is spent.
std::unique_ptr<DataBlock> box(DataBlock b) { return std::make_unique<DataBlock>(std::move(b)); }

}  // namespace

// ---------------------------------------------------------------------------
std::string_view DataBlock::name() const {
  // The entries must stand in the order of the variant's alternatives, since v_.index() picks the
  // name: index 4 gives "FixedWidth". A new alternative needs its name at the same position.
  static constexpr std::string_view kNames[] = {"Empty",         "Constant",      "AllNull", "Nullable", "FixedWidth",
                                                "FixedSizeList", "VariableWidth", "Opaque",  "Struct",   "Dictionary"};
  return kNames[v_.index()];
}

// Counts rows at the outermost level. Leaf blocks store their count, while wrappers work it out
// from what they hold, which can fail and is why a Result comes back.
Result<uint64_t> DataBlock::num_values() const {
  return std::visit(
      [](const auto& b) -> Result<uint64_t> {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, EmptyBlock>) {
          return uint64_t{0};
        } else if constexpr (std::is_same_v<T, NullableDataBlock>) {
          return b.data->num_values();
        } else if constexpr (std::is_same_v<T, FixedSizeListBlock>) {
          // Refused here because the next step divides by the dimension.
          if (b.dimension == 0) return pv::Err(Error::internal("fixed-size list block of dimension 0"));
          // The child counts items, not lists: 12 items at dimension 4 are 3 rows.
          return PV_TRY(b.child->num_values()) / b.dimension;
        } else if constexpr (std::is_same_v<T, StructDataBlock>) {
          // With no fields there is no child to ask, so such a struct reports 0 rows.
          if (b.children.empty()) return uint64_t{0};
          // The first child answers for the whole struct, so the children must all hold the same
          // number of rows.
          return b.children[0].num_values();
        } else if constexpr (std::is_same_v<T, DictionaryDataBlock>) {
          // Rows are the keys. The number of dictionary entries has no bearing on the count.
          return b.indices.num_values;
        } else {
          return b.num_values;
        }
      },
      v_);
}

// Sums the bytes in the buffers, without the size of the block objects. The error for structs and
// dictionaries also comes back through a nullable or list block that wraps one.
Result<uint64_t> DataBlock::data_size() const {
  return std::visit(
      [](const auto& b) -> Result<uint64_t> {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, EmptyBlock> || std::is_same_v<T, AllNullDataBlock>) {
          return uint64_t{0};
        } else if constexpr (std::is_same_v<T, ConstantDataBlock> || std::is_same_v<T, FixedWidthDataBlock>) {
          return uint64_t(b.data.size());
        } else if constexpr (std::is_same_v<T, NullableDataBlock>) {
          // Validity counts as data: 100 rows of 4 bytes with a 13-byte bitmap give 413.
          return PV_TRY(b.data->data_size()) + b.nulls.size();
        } else if constexpr (std::is_same_v<T, FixedSizeListBlock>) {
          // The dimension is only a number, so a list adds nothing to its child's size.
          return b.child->data_size();
        } else if constexpr (std::is_same_v<T, VariableWidthBlock>) {
          return uint64_t(b.data.size() + b.offsets.size());
        } else if constexpr (std::is_same_v<T, OpaqueBlock>) {
          uint64_t n = 0;
          for (const auto& buf : b.buffers) n += buf.size();
          return n;
        } else if constexpr (std::is_same_v<T, StructDataBlock>) {
          return pv::Err(not_supported_from_str("the data_size method for StructDataBlock is not implemented yet"));
        } else {
          return pv::Err(not_supported_from_str("the data_size method for DictionaryDataBlock is not implemented yet"));
        }
      },
      v_);
}

// Drops bitmaps but leaves the values of null rows where they are, so row counts do not change.
// Lists and structs are rebuilt around their stripped children, and the argument is consumed.
Result<DataBlock> DataBlock::remove_validity(DataBlock block) {
  auto& v = block.v_;
  // A nullable block still has values once its bitmap is gone. An all-null block stores none, so
  // there is nothing to return.
  if (std::holds_alternative<AllNullDataBlock>(v))
    return pv::Err(Error::internal("Cannot remove validity on all-null data"));
  if (auto* b = std::get_if<NullableDataBlock>(&v)) return std::move(*b->data);
  if (auto* b = std::get_if<FixedSizeListBlock>(&v)) {
    auto child = PV_TRY(remove_validity(std::move(*b->child)));
    return DataBlock(FixedSizeListBlock{box(std::move(child)), b->dimension});
  }
  if (auto* b = std::get_if<StructDataBlock>(&v)) {
    std::vector<DataBlock> children;
    for (auto& c : b->children) children.push_back(PV_TRY(remove_validity(std::move(c))));
    return DataBlock(StructDataBlock{std::move(children), b->block_info});
  }
  // Only the key block survives and the dictionary is dropped with the argument, so a caller who
  // still needs the entries must take them out first.
  if (auto* b = std::get_if<DictionaryDataBlock>(&v)) return DataBlock(std::move(b->indices));
  return block;
}

// Clones down to the leaf buffers, and the first buffer that fails ends the whole clone with its
// error. Row counts, widths and block_info are carried over as they are.
Result<DataBlock> DataBlock::try_clone() const {
  return std::visit(
      [](const auto& b) -> Result<DataBlock> {
        using T = std::decay_t<decltype(b)>;
        // These two hold no buffer, so copying the struct is enough and cannot fail.
        if constexpr (std::is_same_v<T, EmptyBlock> || std::is_same_v<T, AllNullDataBlock>) {
          return DataBlock(b);
        } else if constexpr (std::is_same_v<T, ConstantDataBlock>) {
          return DataBlock(ConstantDataBlock{PV_TRY(b.data.try_clone()), b.num_values});
        } else if constexpr (std::is_same_v<T, NullableDataBlock>) {
          auto inner = PV_TRY(b.data->try_clone());
          auto nulls = PV_TRY(b.nulls.try_clone());
          return DataBlock(NullableDataBlock{box(std::move(inner)), std::move(nulls), b.block_info});
        } else if constexpr (std::is_same_v<T, FixedWidthDataBlock>) {
          return DataBlock(PV_TRY(b.try_clone()));
        } else if constexpr (std::is_same_v<T, FixedSizeListBlock>) {
          return DataBlock(FixedSizeListBlock{box(PV_TRY(b.child->try_clone())), b.dimension});
        } else if constexpr (std::is_same_v<T, VariableWidthBlock>) {
          auto data = PV_TRY(b.data.try_clone());
          auto offsets = PV_TRY(b.offsets.try_clone());
          return DataBlock(
              VariableWidthBlock{std::move(data), std::move(offsets), b.bits_per_offset, b.num_values, b.block_info});
        } else if constexpr (std::is_same_v<T, OpaqueBlock>) {
          std::vector<VexilBuffer> bufs;
          for (const auto& x : b.buffers) bufs.push_back(PV_TRY(x.try_clone()));
          return DataBlock(OpaqueBlock{std::move(bufs), b.num_values, b.block_info});
        } else if constexpr (std::is_same_v<T, StructDataBlock>) {
          std::vector<DataBlock> children;
          for (const auto& c : b.children) children.push_back(PV_TRY(c.try_clone()));
          return DataBlock(StructDataBlock{std::move(children), b.block_info});
        } else {
          // The last branch takes whatever the earlier tests left over, which is the dictionary
          // block. A new alternative needs its own test above, or it lands here.
          auto indices = PV_TRY(b.indices.try_clone());
          auto dict = PV_TRY(b.dictionary->try_clone());
          return DataBlock(DictionaryDataBlock{std::move(indices), box(std::move(dict))});
        }
      },
      v_);
}

// The same walk as try_clone with the buffers' share_and_clone in place of their try_clone. It
// therefore returns a plain block and needs mutable access all the way down.
DataBlock DataBlock::share_and_clone() {
  return std::visit(
      [](auto& b) -> DataBlock {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, EmptyBlock> || std::is_same_v<T, AllNullDataBlock>) {
          return DataBlock(b);
        } else if constexpr (std::is_same_v<T, ConstantDataBlock>) {
          return DataBlock(ConstantDataBlock{b.data.share_and_clone(), b.num_values});
        } else if constexpr (std::is_same_v<T, NullableDataBlock>) {
          auto inner = b.data->share_and_clone();
          return DataBlock(NullableDataBlock{box(std::move(inner)), b.nulls.share_and_clone(), b.block_info});
        } else if constexpr (std::is_same_v<T, FixedWidthDataBlock>) {
          return DataBlock(b.share_and_clone());
        } else if constexpr (std::is_same_v<T, FixedSizeListBlock>) {
          return DataBlock(FixedSizeListBlock{box(b.child->share_and_clone()), b.dimension});
        } else if constexpr (std::is_same_v<T, VariableWidthBlock>) {
          auto data = b.data.share_and_clone();
          auto offsets = b.offsets.share_and_clone();
          return DataBlock(
              VariableWidthBlock{std::move(data), std::move(offsets), b.bits_per_offset, b.num_values, b.block_info});
        } else if constexpr (std::is_same_v<T, OpaqueBlock>) {
          std::vector<VexilBuffer> bufs;
          for (auto& x : b.buffers) bufs.push_back(x.share_and_clone());
          return DataBlock(OpaqueBlock{std::move(bufs), b.num_values, b.block_info});
        } else if constexpr (std::is_same_v<T, StructDataBlock>) {
          std::vector<DataBlock> children;
          for (auto& c : b.children) children.push_back(c.share_and_clone());
          return DataBlock(StructDataBlock{std::move(children), b.block_info});
        } else {
          auto indices = b.indices.share_and_clone();
          return DataBlock(DictionaryDataBlock{std::move(indices), box(b.dictionary->share_and_clone())});
        }
      },
      v_);
}

// Flattens a block into its buffers, depth first, and the order is the contract: validity before
// values, offsets before data, keys before dictionary. A nullable string block gives nulls,
// offsets, data. Counts and widths are lost, so whoever reads the list must know the layout
// already. Empty and all-null blocks match no branch and add nothing.
std::vector<VexilBuffer> DataBlock::into_buffers(DataBlock block) {
  std::vector<VexilBuffer> out;
  auto append_all = [&out](std::vector<VexilBuffer> more) {
    for (auto& b : more) out.push_back(std::move(b));
  };
  std::visit(
      [&](auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, ConstantDataBlock> || std::is_same_v<T, FixedWidthDataBlock>) {
          out.push_back(std::move(b.data));
        } else if constexpr (std::is_same_v<T, NullableDataBlock>) {
          out.push_back(std::move(b.nulls));
          append_all(into_buffers(std::move(*b.data)));
        } else if constexpr (std::is_same_v<T, FixedSizeListBlock>) {
          append_all(into_buffers(std::move(*b.child)));
        } else if constexpr (std::is_same_v<T, VariableWidthBlock>) {
          // Offsets come first here although the struct lists data before offsets. Swapping the
          // two pushes would hand a reader values where it expects offsets.
          out.push_back(std::move(b.offsets));
          out.push_back(std::move(b.data));
        } else if constexpr (std::is_same_v<T, OpaqueBlock>) {
          append_all(std::move(b.buffers));
        } else if constexpr (std::is_same_v<T, StructDataBlock>) {
          for (auto& c : b.children) append_all(into_buffers(std::move(c)));
        } else if constexpr (std::is_same_v<T, DictionaryDataBlock>) {
          out.push_back(std::move(b.indices.data));
          append_all(into_buffers(std::move(*b.dictionary)));
        }
      },
      block.v_);
  return out;
}

// ---------------------------------------------------------------------------
// Conversion to Arrow

namespace {

Result<col::ArrayData> to_arrow(DataBlock block, const col::DataType& type);

// The block's bits_per_value is not passed on, so the type must describe the width the buffer
// really has. Nulls stay unset here, as to_arrow attaches them when it handles the enclosing
// nullable block.
Result<col::ArrayData> fixed_width_to_arrow(FixedWidthDataBlock b, const col::DataType& type) {
  return col::ArrayData::new_unchecked(type, int64_t(b.num_values), std::nullopt,
                                       {std::move(b.data).into_arrow_buffer()}, {});
}

// Dictionary keys stored at another width than the column's key type, each
// key rewritten at the key type's width (sign-extended for a signed key
// type). Handed over as stored they would be read a few bytes at a time as
// other keys, or past the end of their buffer. A key the key type cannot hold
// points at no entry of any dictionary that type can index: the page is
// damaged.
Result<FixedWidthDataBlock> keys_of_width(FixedWidthDataBlock keys, const col::DataType& key_type) {
  // A key type without a primitive width gives 0 here. The integer test that follows turns such
  // types away before the shifts below use it.
  const uint64_t from = keys.bits_per_value / 8, to = uint64_t(key_type.primitive_width().value_or(0));
  if (!key_type.is_integer() || keys.bits_per_value % 8 != 0 ||
      (from != 1 && from != 2 && from != 4 && from != 8))
    return pv::Err(corrupt_page(fmt::format("dictionary keys of {} bits were stored for keys of type {}",
                                            keys.bits_per_value, key_type.to_string())));
  const uint64_t n = keys.num_values;
  // Checked before the loop reads the buffer: 5 keys of 16 bits need 10 bytes. A longer buffer is
  // accepted and its tail ignored.
  if (keys.data.size() < n * from)
    return pv::Err(corrupt_page(
        fmt::format("{} dictionary keys of {} bits in a buffer of {} bytes", n, keys.bits_per_value, keys.data.size())));
  // Int8 gives the bounds -128 and 127, UInt16 gives 0 and 65535. The 8-byte unsigned type has its
  // own case because shifting a 64-bit value by 64 is undefined.
  const bool is_signed = key_type.is_signed_integer();
  // The key type's range: [low, high] signed, [0, high] unsigned.
  const uint64_t high = is_signed ? (uint64_t(1) << (8 * to - 1)) - 1 : to == 8 ? UINT64_MAX : (uint64_t(1) << (8 * to)) - 1;
  const int64_t low = is_signed ? -int64_t(high) - 1 : 0;
  std::vector<uint8_t> out(size_t(n * to));
  const uint8_t* src = keys.data.data();
  for (uint64_t i = 0; i < n; ++i) {
    // Starting from zero makes a narrow key zero-extended. Copying into the first bytes makes them
    // the low ones only on a little-endian machine, and the copy back below relies on the same.
    uint64_t raw = 0;
    std::memcpy(&raw, src + i * from, size_t(from));
    // The 16-bit key 0xFFFE has bit 15 set, so the upper 48 bits are filled and it reads as -2.
    // Keys of 8 bytes are already complete, and the shift by 64 would be undefined for them.
    if (is_signed && from < 8 && (raw >> (8 * from - 1)) & 1) raw |= ~uint64_t(0) << (8 * from);
    // Signed and unsigned keys must be compared in their own domain. A stored 300 does not fit
    // UInt8, and -1 fits Int8 although its raw form is the largest 64-bit number.
    const bool fits = is_signed ? int64_t(raw) >= low && int64_t(raw) <= int64_t(high) : raw <= high;
    if (!fits)
      return pv::Err(corrupt_page(fmt::format("dictionary key {} at index {} does not fit the key type {}",
                                              is_signed ? fmt::format("{}", int64_t(raw)) : fmt::format("{}", raw), i,
                                              key_type.to_string())));
    // The range test has passed, so the bytes cut off here carry no information.
    std::memcpy(out.data() + i * to, &raw, size_t(to));
  }
  return FixedWidthDataBlock{VexilBuffer(std::move(out)), 8 * to, n, statistics::new_block_info()};
}

// Descends through block and type side by side, with the type deciding how a buffer is to be read.
// The block is consumed: buffers are moved into the arrays, and on an error what was already moved
// is gone.
Result<col::ArrayData> to_arrow(DataBlock block, const col::DataType& type) {
  auto& v = block.variant();
  if (std::holds_alternative<EmptyBlock>(v)) return col::ArrayData::new_empty(type);
  if (std::holds_alternative<ConstantDataBlock>(v))
    return pv::Err(not_supported_from_str("Cannot convert a ConstantDataBlock to Arrow"));
  // Needs no buffers from the block, so it works for whatever type the column has, nested ones
  // included.
  if (auto* b = std::get_if<AllNullDataBlock>(&v)) return col::ArrayData::new_null(type, int64_t(b->num_values));
  if (auto* b = std::get_if<NullableDataBlock>(&v)) {
    // The values are converted first, without nulls, and the bitmap is laid over the result. The
    // array's own length then decides how many bits are needed.
    auto inner = PV_TRY(to_arrow(std::move(*b->data), type));
    const auto len = size_t(inner.len());
    // Ten rows need 2 bytes. Extra bytes do no harm, since the buffer below is limited to len
    // bits.
    if (b->nulls.size() < col::bit_bytes(len))
      return pv::Err(
          Error::internal(fmt::format("validity bitmap of {} bytes is too short for {} rows", b->nulls.size(), len)));
    col::NullBuffer nulls(col::BooleanBuffer(std::move(b->nulls).into_arrow_buffer(), 0, len));
    return inner.with_nulls_unchecked(std::move(nulls));
  }
  if (auto* b = std::get_if<FixedWidthDataBlock>(&v)) return fixed_width_to_arrow(std::move(*b), type);
  if (auto* b = std::get_if<FixedSizeListBlock>(&v)) {
    if (type.id() != col::TypeId::FixedSizeList)
      return pv::Err(Error::internal("Expected FixedSizeList data type and got " + type.to_string()));
    // Must be read before the child is moved out on the next line, because the count is derived
    // from that child.
    auto num_values = PV_TRY(block.num_values());
    auto child = PV_TRY(to_arrow(std::move(*b->child), type.item_type()));
    return col::ArrayData::new_unchecked(type, int64_t(num_values), std::nullopt, {}, {std::move(child)});
  }
  if (auto* b = std::get_if<VariableWidthBlock>(&v)) {
    // These two types take 64-bit offsets while plain strings and binaries take 32-bit ones. The
    // branches below settle any difference between that and what the block stores.
    const bool large = type.id() == col::TypeId::LargeUtf8 || type.id() == col::TypeId::LargeBinary;
    if (large && b->bits_per_offset == 32) {
      // The page dictionaries of large strings and binaries hold 32-bit
      // offsets: the values come out with the offsets of their type.
      const uint64_t n = b->num_values;
      // n values are bounded by n + 1 offsets, so 3 values need 16 bytes.
      if (b->offsets.size() < 4 * (n + 1))
        return pv::Err(corrupt_page("a variable-width block with fewer offsets than values"));
      std::vector<int64_t> wide(n + 1);
      for (uint64_t i = 0; i <= n; ++i) {
        uint32_t x;
        // Copied byte by byte so the buffer needs no alignment. Reading as unsigned keeps offsets
        // past 2 GiB positive once they are widened.
        std::memcpy(&x, b->offsets.data() + 4 * i, 4);
        wide[i] = int64_t(x);
      }
      // Replaced inside the block so the common return at the end of this branch picks up the
      // widened list.
      b->offsets = VexilBuffer::from_typed_list(std::move(wide));
      b->bits_per_offset = 64;
    } else if ((large || type.id() == col::TypeId::Utf8 || type.id() == col::TypeId::Binary) &&
               b->bits_per_offset != (large ? 64 : 32)) {
      // A builder widens its offsets only past 4 GiB of values, more than
      // strings and binaries can hold.
      if (!large && b->bits_per_offset == 64 && b->offsets.size() >= 8 * (b->num_values + 1)) {
        // The last offset is the total number of value bytes. Past INT32_MAX the block is merely
        // too big for the type and is reported as unsupported. Otherwise the width mismatch is
        // reported as a damaged page.
        uint64_t last;
        std::memcpy(&last, b->offsets.data() + 8 * b->num_values, 8);
        if (last > uint64_t(INT32_MAX))
          return pv::Err(not_supported_from_str("variable-width values past 2 GiB in one block of 32-bit offsets"));
      }
      return pv::Err(corrupt_page(fmt::format("{}-bit offsets for values of type {}", int(b->bits_per_offset),
                                              type.to_string())));
    } else if (!large && b->bits_per_offset == 32 && b->num_values > 0 &&
               b->offsets.size() >= 4 * (b->num_values + 1)) {
      // Offsets that a block's builder took past 2 GiB are negative as the
      // signed offsets of these types: the array would point before its values.
      uint32_t last;
      // Offsets do not decrease in a well-formed block, so the last one stands for them all. As a
      // signed number 2147483648 would read as -2147483648.
      std::memcpy(&last, b->offsets.data() + 4 * b->num_values, 4);
      if (last > uint32_t(INT32_MAX))
        return pv::Err(not_supported_from_str("variable-width values past 2 GiB in one block of 32-bit offsets"));
    }
    // The array wants offsets as its first buffer and values as its second, the reverse of the
    // block's fields.
    return col::ArrayData::new_unchecked(
        type, int64_t(b->num_values), std::nullopt,
        {std::move(b->offsets).into_arrow_buffer(), std::move(b->data).into_arrow_buffer()}, {});
  }
  if (std::holds_alternative<OpaqueBlock>(v)) return pv::Err(Error::internal("Cannot convert OpaqueBlock to Arrow"));
  if (auto* b = std::get_if<StructDataBlock>(&v)) {
    if (type.id() != col::TypeId::Struct) return pv::Err(Error::internal("Expected Struct, got " + type.to_string()));
    std::vector<col::ArrayData> children;
    // Fields and children are paired by position, and the last child converted sets the struct's
    // length. A struct with no pair comes out with length 0.
    int64_t len = 0;
    const auto& fields = type.fields();
    for (size_t i = 0; i < fields.size() && i < b->children.size(); ++i) {
      children.push_back(PV_TRY(to_arrow(std::move(b->children[i]), fields[i]->type())));
      len = children.back().len();
    }
    return col::ArrayData::new_unchecked(type, len, std::nullopt, {}, std::move(children));
  }
  // The nine other alternatives have returned by now, so this get cannot throw. An alternative
  // added to the variant must be handled above it.
  auto& d = std::get<DictionaryDataBlock>(v);
  if (type.id() != col::TypeId::Dictionary)
    return pv::Err(Error::internal("Expected Dictionary, got " + type.to_string()));
  // The stored keys can be wider than the column's, since dictionary_arrays_to_block moves to
  // 32-bit keys when the original type runs out of room. They are brought back to the declared
  // width here.
  const col::DataType& key_type = type.dictionary_key();
  if (d.indices.bits_per_value != uint64_t(8 * key_type.primitive_width().value_or(0)))
    d.indices = PV_TRY(keys_of_width(std::move(d.indices), key_type));
  auto keys = PV_TRY(fixed_width_to_arrow(std::move(d.indices), key_type));
  auto dict = PV_TRY(to_arrow(std::move(*d.dictionary), type.dictionary_value()));
  // A dictionary array keeps its keys as its own buffer and the entries as its child, so only the
  // buffers of the temporary key array are taken over.
  return col::ArrayData::new_unchecked(type, keys.len(), std::nullopt, keys.buffers(), {std::move(dict)});
}

}  // namespace

// The arrays are assembled with unchecked constructors. With validate off, only the checks made
// along the way in to_arrow apply, so offsets and keys are not examined one by one.
Result<col::ArrayData> DataBlock::into_arrow(DataBlock block, const col::DataType& type, bool validate) {
  auto out = PV_TRY(to_arrow(std::move(block), type));
  if (validate) {
    auto st = out.validate_full();
    if (!st.has_value()) return pv::Err(vexil_core::error_from_arrow_error(st.error()));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Fixed-size-list flattening

Result<std::optional<FixedWidthDataBlock>> FixedSizeListBlock::try_flatten(FixedSizeListBlock block) {
  // Turns nested lists into one block of wider values without touching the bytes. Take 24 values
  // of 32 bits in lists of 3 inside lists of 2: the inner call makes 8 values of 96 bits, the
  // outer one 4 values of 192 bits.
  if (block.dimension == 0) return pv::Err(Error::internal("fixed-size list block of dimension 0"));
  auto& child = block.child->variant();
  // Item validity has one bit per item and cannot be expressed on a value that spans several
  // items. The empty optional says flattening is not possible, which is an answer and not an
  // error.
  if (std::holds_alternative<NullableDataBlock>(child)) return std::optional<FixedWidthDataBlock>();
  std::optional<FixedWidthDataBlock> flat;
  if (auto* fw = std::get_if<FixedWidthDataBlock>(&child)) {
    flat = std::move(*fw);
  } else if (auto* fsl = std::get_if<FixedSizeListBlock>(&child)) {
    flat = PV_TRY(try_flatten(std::move(*fsl)));
    // An inner list with nullable items makes the whole nest impossible to flatten, so the empty
    // result is passed up.
    if (!flat) return flat;
  } else {
    return pv::Err(
        Error::internal("Expected FixedSizeList or FixedWidth data block but found " + pv::debug_string(*block.child)));
  }
  flat->bits_per_value *= block.dimension;
  flat->num_values /= block.dimension;
  return flat;
}

// Undoes try_flatten, outermost list first, with the type supplying the dimensions. With lists of
// 2 around lists of 3, 4 values of 192 bits become 8 of 96 and then 24 of 32.
Result<DataBlock> FixedSizeListBlock::unflatten(FixedWidthDataBlock block, const col::DataType& type) {
  // The recursion ends at the first type that is not a list, where the widths and counts have
  // reached those of the items.
  if (type.id() != col::TypeId::FixedSizeList) return DataBlock(std::move(block));
  auto d = uint64_t(type.fixed_size());
  if (d == 0) return pv::Err(Error::internal("fixed-size list type of dimension 0"));
  block.bits_per_value /= d;
  block.num_values *= d;
  auto child = PV_TRY(unflatten(std::move(block), type.item_type()));
  return DataBlock(FixedSizeListBlock{box(std::move(child)), d});
}

// ---------------------------------------------------------------------------
// Debug text

namespace {

// One overload per alternative, so that the visit in debug_fmt compiles. This one is needed for
// that reason too, though debug_fmt returns before visiting an empty block.
void debug_payload(pv::DebugWriter& w, const EmptyBlock&) { w.write("Empty"); }
void debug_payload(pv::DebugWriter& w, const AllNullDataBlock& b) {
  w.record("AllNullDataBlock").field("num_values", b.num_values).finish();
}
void debug_payload(pv::DebugWriter& w, const ConstantDataBlock& b) {
  w.record("ConstantDataBlock").field("data", b.data).field("num_values", b.num_values).finish();
}
void debug_payload(pv::DebugWriter& w, const NullableDataBlock& b) {
  w.record("NullableDataBlock")
      .field("data", *b.data)
      .field("nulls", b.nulls)
      .field("block_info", statistics::block_info_of(b.block_info))
      .finish();
}
void debug_payload(pv::DebugWriter& w, const FixedWidthDataBlock& b) {
  w.record("FixedWidthDataBlock")
      .field("data", b.data)
      .field("bits_per_value", b.bits_per_value)
      .field("num_values", b.num_values)
      .field("block_info", statistics::block_info_of(b.block_info))
      .finish();
}
void debug_payload(pv::DebugWriter& w, const FixedSizeListBlock& b) {
  w.record("FixedSizeListBlock").field("child", *b.child).field("dimension", b.dimension).finish();
}
void debug_payload(pv::DebugWriter& w, const VariableWidthBlock& b) {
  w.record("VariableWidthBlock")
      .field("data", b.data)
      .field("offsets", b.offsets)
      .field("bits_per_offset", b.bits_per_offset)
      .field("num_values", b.num_values)
      .field("block_info", statistics::block_info_of(b.block_info))
      .finish();
}
void debug_payload(pv::DebugWriter& w, const OpaqueBlock& b) {
  w.record("OpaqueBlock")
      .field("buffers", b.buffers)
      .field("num_values", b.num_values)
      .field("block_info", statistics::block_info_of(b.block_info))
      .finish();
}
void debug_payload(pv::DebugWriter& w, const StructDataBlock& b) {
  w.record("StructDataBlock")
      .field("children", b.children)
      .field("block_info", statistics::block_info_of(b.block_info))
      .finish();
}
void debug_payload(pv::DebugWriter& w, const DictionaryDataBlock& b) {
  // The keys are a bare fixed-width payload and not a DataBlock, so they are written by calling
  // the overload directly and appear without the variant name around them.
  w.record("DictionaryDataBlock")
      .field_with("indices", [&](pv::DebugWriter& w2) { debug_payload(w2, b.indices); })
      .field("dictionary", *b.dictionary)
      .finish();
}

}  // namespace

// Writes the variant's name around the payload's record. An empty block is only its bare name,
// with nothing inside.
void DataBlock::debug_fmt(pv::DebugWriter& w) const {
  if (std::holds_alternative<EmptyBlock>(v_)) {
    w.write("Empty");
    return;
  }
  w.tuple(name())
      .item_with([&](pv::DebugWriter& w2) { std::visit([&](const auto& b) { debug_payload(w2, b); }, v_); })
      .finish();
}

// ---------------------------------------------------------------------------
// Arrow arrays into blocks

namespace {

// Tells three cases apart so that a bitmap is kept only when it says something. For AllNulls no
// bitmap is stored, because the caller needs just the row count.
struct NullSummary {
  enum Kind { NoNulls, AllNulls, SomeNulls } kind = NoNulls;
  std::optional<col::NullBuffer> validity;  // SomeNulls
};

// Joins the arrays' validity into one bitmap in row order. Three rows without nulls followed by
// valid, null give the bits 1, 1, 1, 1, 0 and a null count of 1.
NullSummary merge_validity(const std::vector<col::ArrayRef>& arrays, uint64_t num_values) {
  // Most pages are made of one array.
  boost::container::small_vector<std::optional<col::NullBuffer>, 1> nulls;
  bool any = false;
  for (const auto& a : arrays) {
    // The null buffers are kept from this first pass, since the second one needs them again to
    // append their bits.
    nulls.push_back(a->logical_nulls());
    any = any || nulls.back().has_value();
  }
  if (!any) return {};
  col::BooleanBufferBuilder bits(num_values);
  uint64_t null_count = 0;
  for (size_t i = 0; i < arrays.size(); ++i) {
    if (nulls[i]) {
      bits.append_buffer(nulls[i]->inner());
      null_count += nulls[i]->null_count();
    } else {
      // A set bit means valid, so an array without a null buffer still has to add one set bit per
      // row or later rows would shift.
      bits.append_n(size_t(arrays[i]->len()), true);
    }
  }
  // num_values must not be 0 here, or 0 == 0 would report all nulls; from_arrays returns earlier
  // in that case. An array that carries a null buffer with no nulls in it still counts as
  // SomeNulls.
  if (null_count == num_values) return {NullSummary::AllNulls, std::nullopt};
  return {NullSummary::SomeNulls, col::NullBuffer(bits.finish(), size_t(null_count))};
}

Result<DataBlock> unsupported_type(const col::DataType& type) {
  return pv::Err(
      not_supported_from_str("Field with data type " + type.to_string() + " cannot be converted to data block"));
}

// An array can start in the middle of a byte, so the bits are repacked into one run beginning at
// bit 0. The array's offset is therefore passed on as a count of bits.
FixedWidthDataBlock booleans_to_block(const std::vector<col::ArrayRef>& arrays, uint64_t num_values) {
  col::BooleanBufferBuilder bits(num_values);
  for (const auto& a : arrays) {
    const auto& d = a->data();
    bits.append_packed_range(d.buffer(0).data(), size_t(d.offset()), size_t(d.len()));
  }
  auto finished = bits.finish();
  // Cut to the bytes the rows need, so 10 booleans give a 2-byte buffer whatever the bit builder
  // had allocated.
  auto buf = finished.inner().slice(0, col::bit_bytes(finished.len()));
  return FixedWidthDataBlock{VexilBuffer(buf), 1, num_values, statistics::new_block_info()};
}

// Takes one of three routes: a slice of a single array, shared pieces of several aligned arrays,
// or one joined copy. The width is in bytes here and in bits in the block.
FixedWidthDataBlock fixed_width_to_block(const std::vector<col::ArrayRef>& arrays, uint64_t width,
                                         uint64_t num_values) {
  if (arrays.size() == 1) {
    // One array's values are already laid out as the block holds them.
    const auto& d = arrays[0]->data();
    // Offsets and lengths count rows and must be scaled: offset 2 and length 3 at width 4 select
    // 12 bytes from byte 8.
    auto values = d.buffer(0).bytes().slice(size_t(d.offset()) * width, size_t(d.len()) * width);
    return FixedWidthDataBlock{VexilBuffer(std::move(values)), width * 8, num_values, statistics::new_block_info()};
  }
  // Several arrays' values of 1, 2, 4 or 8 bytes, each array's aligned to
  // their width, are kept where they are, as the pieces of one shared
  // buffer: a page written as it stands copies them once, into the file's
  // write buffer, and an encoder that needs them in one span joins them.
  std::vector<pv::Bytes> pieces;
  // Other widths, such as 16 bytes, leave the list of pieces empty and go to the copy below.
  const bool whole_values = width == 1 || width == 2 || width == 4 || width == 8;
  for (const auto& a : arrays) {
    if (!whole_values) break;
    const auto& d = a->data();
    pv::Bytes values = d.buffer(0).bytes().slice(size_t(d.offset()) * width, size_t(d.len()) * width);
    // One misaligned array rules out sharing for all of them. Clearing the list is what sends the
    // code to the copy, as an empty list selects it.
    if (reinterpret_cast<uintptr_t>(values.data()) % width != 0) {
      pieces.clear();
      break;
    }
    pieces.push_back(std::move(values));
  }
  if (!pieces.empty())
    return FixedWidthDataBlock{VexilBuffer::from_pieces(std::move(pieces)), width * 8, num_values,
                               statistics::new_block_info()};
  // Each array's visible rows are appended in order, which leaves one contiguous buffer without
  // demands on the source's alignment.
  std::vector<uint8_t> bytes;
  bytes.reserve(size_t(width * num_values));
  for (const auto& a : arrays) {
    const auto& d = a->data();
    const uint8_t* p = d.buffer(0).data() + size_t(d.offset()) * width;
    bytes.insert(bytes.end(), p, p + size_t(d.len()) * width);
  }
  return FixedWidthDataBlock{VexilBuffer(std::move(bytes)), width * 8, num_values, statistics::new_block_info()};
}

// Joins the arrays' offsets into one list that starts at 0 and keeps only the value bytes they
// refer to. Offsets [0, 3, 5] followed by [10, 14] become [0, 3, 5, 9]: the second array starts at
// 10, and its 4 bytes follow the 5 already counted. The offset type O also sets the block's
// bits_per_offset.
template <class O>
Result<VariableWidthBlock> variable_width_to_block(const std::vector<col::ArrayRef>& arrays, uint64_t num_values) {
  constexpr size_t w = sizeof(O);
  // The leading 0 gives the first array its base and makes n rows come out as n + 1 offsets.
  std::vector<O> stitched{0};
  stitched.reserve(size_t(num_values) + 1);
  std::vector<VexilBuffer> data_views;
  for (const auto& a : arrays) {
    const auto& d = a->data();
    const size_t len = size_t(d.len());
    O first = 0, last = 0;
    // Reading len rows takes len + 1 offsets past the array's own row offset. An array of no rows
    // that lacks them leaves first and last at 0 and adds an empty range.
    if (!d.buffers().empty() && d.buffer(0).size() >= (size_t(d.offset()) + len + 1) * w) {
      VexilBuffer view(d.buffer(0).bytes().slice(size_t(d.offset()) * w, (len + 1) * w));
      auto offsets = PV_TRY(view.borrow_to_typed_slice<O>());
      first = offsets[0];
      last = offsets[len];
      // Has to be read before the loop, which changes the last element with every push.
      const O base = stitched.back();
      for (size_t j = 1; j <= len; ++j) stitched.push_back(O(offsets[j] - first + base));
    }
    if (last < first || d.buffers().size() < 2 || size_t(last) > d.buffer(1).size())
      return pv::Err(Error::internal("variable-width array offsets point outside its values"));
    // Bytes outside the range are left behind, so a slice of a large array does not bring all its
    // values along. This must match the rebasing by first above.
    data_views.emplace_back(d.buffer(1).bytes().slice(size_t(first), size_t(last - first)));
  }
  return VariableWidthBlock{VexilBuffer::concat_buffers(std::move(data_views)),
                            VexilBuffer::from_typed_list(std::move(stitched)), uint8_t(w * 8), num_values,
                            statistics::new_block_info()};
}

}  // namespace

// Builds one block from arrays that together form a run of rows. The result's shape depends on the
// data: no rows or only nulls give an all-null block, some nulls a nullable wrapper, and otherwise
// the bare values. Callers cannot assume a shape from the type alone.
Result<DataBlock> from_arrays(const std::vector<col::ArrayRef>& arrays, uint64_t num_values) {
  if (arrays.empty() || num_values == 0) return DataBlock(AllNullDataBlock{0});
  // The announced count sizes the bitmaps and is written into the blocks, so it has to equal what
  // the arrays hold.
  uint64_t total = 0;
  for (const auto& a : arrays) total += uint64_t(a->len());
  if (total != num_values)
    return pv::Err(Error::internal(fmt::format("{} rows were announced but the arrays hold {}", num_values, total)));
  // The first array's type selects the branch and the casts below for every array, which is why
  // the others are compared with it first.
  const col::DataType& type = arrays[0]->type();
  for (const auto& a : arrays)
    if (a->type() != type)
      return pv::Err(Error::internal(
          fmt::format("arrays of one block have the data types {} and {}", type.to_string(), a->type().to_string())));

  NullSummary nulls = merge_validity(arrays, num_values);
  // The values under the nulls are not kept at all, and into_arrow can rebuild the column from the
  // type and the count.
  if (nulls.kind == NullSummary::AllNulls) return DataBlock(AllNullDataBlock{num_values});

  DataBlock block;
  switch (type.id()) {
    // A column of this type has no values to store, whatever merge_validity reported about its
    // rows.
    case col::TypeId::Null:
      return DataBlock(AllNullDataBlock{num_values});
    case col::TypeId::Boolean:
      block = booleans_to_block(arrays, num_values);
      break;
    case col::TypeId::Binary:
    case col::TypeId::Utf8:
      block = PV_TRY(variable_width_to_block<int32_t>(arrays, num_values));
      break;
    case col::TypeId::LargeBinary:
    case col::TypeId::LargeUtf8:
      block = PV_TRY(variable_width_to_block<int64_t>(arrays, num_values));
      break;
    case col::TypeId::FixedSizeList: {
      // The items go through from_arrays as a column of their own: 3 lists of 4 are announced as
      // 12 rows. Nulls among items end up inside the child, while nulls among lists go into the
      // wrapper added at the end.
      const auto d = uint64_t(type.fixed_size());
      std::vector<col::ArrayRef> items;
      for (const auto& a : arrays) items.push_back(static_cast<const col::FixedSizeListArray&>(*a).visible_values());
      auto child = PV_TRY(from_arrays(items, num_values * d));
      block = FixedSizeListBlock{box(std::move(child)), d};
      break;
    }
    case col::TypeId::Struct: {
      std::vector<DataBlock> children;
      // Goes field by field across all arrays, so each child covers the full row range and settles
      // its own nulls. Nulls of the struct itself go into the wrapper below.
      for (size_t k = 0; k < type.fields().size(); ++k) {
        std::vector<col::ArrayRef> column;
        for (const auto& a : arrays) column.push_back(static_cast<const col::StructArray&>(*a).column(k));
        children.push_back(PV_TRY(from_arrays(column, num_values)));
      }
      block = StructDataBlock{std::move(children), statistics::new_block_info()};
      break;
    }
    case col::TypeId::Dictionary:
      // Returns before the wrapper is added, because null rows of a dictionary column are
      // expressed through their keys.
      return dictionary_arrays_to_block(arrays, nulls.validity);
    default: {
      auto width = type.primitive_width();
      // An entry of a view type can point into other buffers, so copying the entries alone would
      // not preserve the values.
      if (!width || type.id() == col::TypeId::BinaryView || type.id() == col::TypeId::Utf8View)
        return unsupported_type(type);
      block = fixed_width_to_block(arrays, uint64_t(*width), num_values);
    }
  }
  // Runs on the bare values, before a possible nullable wrapper hides them.
  PV_TRY(statistics::compute_stat(block));
  if (nulls.kind == NullSummary::NoNulls) return block;
  const auto& bits = nulls.validity->inner();
  // Seventeen rows keep 3 bytes. The bitmap already starts at bit 0, so cutting whole bytes is
  // enough.
  VexilBuffer null_bytes(bits.inner().slice(0, col::bit_bytes(bits.len())));
  return DataBlock(NullableDataBlock{box(std::move(block)), std::move(null_bytes), statistics::new_block_info()});
}

Result<DataBlock> from_array(const col::ArrayRef& array) { return from_arrays({array}, uint64_t(array->len())); }

// Looks for validity below the list level, at whatever depth lists are nested. A nullable block
// around lists of plain values gives false, and a list whose child is nullable gives true.
bool list_items_have_validity(const DataBlock& block) {
  const DataBlock* b = &block;
  // The outer bitmap marks missing lists and not missing items, so it is stepped over without
  // counting.
  if (const auto* n = std::get_if<NullableDataBlock>(&b->variant())) b = n->data.get();
  while (const auto* l = std::get_if<FixedSizeListBlock>(&b->variant())) {
    b = l->child.get();
    // An all-null child counts as well: its items are null even though no bitmap is stored.
    if (b->is<NullableDataBlock>() || b->is<AllNullDataBlock>()) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Dictionary arrays

namespace {

// Tries the arrays' own key type first and falls back to 32-bit keys when the merged dictionary
// has too many entries for it. Two arrays with Int8 keys and 100 different values each may need
// 200 entries, more than the 128 such keys can address.
Result<col::ArrayRef> concat_dictionaries(const std::vector<col::ArrayRef>& arrays) {
  auto merged = col::concat(arrays);
  if (merged.has_value()) return std::move(merged).value();
  // Only an overflow of the keys can be cured by wider ones. Other errors are passed on at once.
  if (merged.error().kind() != col::ErrorKind::DictionaryKeyOverflow)
    return pv::Err(Error::internal("concatenating dictionary arrays failed: " + merged.error().display()));
  const auto wide = col::DataType::dictionary(col::DataType::uint32(), arrays[0]->type().dictionary_value());
  std::vector<col::ArrayRef> cast_arrays;
  for (const auto& a : arrays) {
    auto c = col::cast(*a, wide);
    if (!c.has_value()) {
      if (c.error().kind() == col::ErrorKind::DictionaryKeyOverflow)
        return pv::Err(not_supported_from_str("Dictionary arrays with more than 2^32 unique values"));
      return pv::Err(Error::internal("casting dictionary keys failed: " + c.error().display()));
    }
    cast_arrays.push_back(std::move(c).value());
  }
  // The arrays all have 32-bit keys now, so a second overflow is final and is reported as
  // unsupported.
  auto again = col::concat(cast_arrays);
  if (again.has_value()) return std::move(again).value();
  if (again.error().kind() == col::ErrorKind::DictionaryKeyOverflow)
    return pv::Err(not_supported_from_str("Dictionary arrays with more than 2^32 unique values"));
  return pv::Err(Error::internal("concatenating dictionary arrays failed: " + again.error().display()));
}

// The largest key of an integer key type.
uint64_t largest_key(const col::DataType& k) {
  // The default covers the remaining integer type, UInt64. The caller has already refused key
  // types that are not integers.
  switch (k.id()) {
    case col::TypeId::Int8:
      return 127;
    case col::TypeId::Int16:
      return 32767;
    case col::TypeId::Int32:
      return 2147483647;
    case col::TypeId::Int64:
      return 9223372036854775807ULL;
    case col::TypeId::UInt8:
      return 255;
    case col::TypeId::UInt16:
      return 65535;
    case col::TypeId::UInt32:
      return 4294967295ULL;
    default:
      return UINT64_MAX;
  }
}

}  // namespace

Result<DataBlock> dictionary_arrays_to_block(const std::vector<col::ArrayRef>& arrays,
                                             const std::optional<col::NullBuffer>& validity) {
  if (arrays.empty()) return pv::Err(Error::internal("no dictionary arrays to convert"));
  // Merging comes first so that there is one set of keys and one dictionary. The row count n is
  // then that of all arrays together, which is also the length validity must have.
  auto merged = PV_TRY(concat_dictionaries(arrays));
  const auto& dict_array = static_cast<const col::DictionaryArray&>(*merged);
  col::ArrayRef keys = dict_array.keys();
  col::ArrayRef dictionary = dict_array.values();
  if (!keys->type().is_integer()) return pv::Err(Error::internal("Invalid dictionary index type"));
  const auto n = uint64_t(keys->len());

  FixedWidthDataBlock indices;
  indices.num_values = n;
  // Without nulls the keys are used as they lie, cut to the visible rows.
  if (!validity) {
    auto w = uint64_t(*keys->type().primitive_width());
    const auto& d = keys->data();
    indices.data = VexilBuffer(d.buffer(0).slice(size_t(d.offset()) * w, size_t(n * w)));
    indices.bits_per_value = 8 * w;
  } else {
    // Each null row will get a key that points at a null entry, so the dictionary must have one.
    // The first existing null entry is used if there is one.
    uint64_t null_index = 0;
    bool found = false;
    if (auto dn = dictionary->nulls(); dn && dn->null_count() > 0) {
      for (int64_t i = 0; i < dictionary->len(); ++i)
        if (dn->is_null(size_t(i))) {
          null_index = uint64_t(i);
          found = true;
          break;
        }
    }
    if (!found) {
      // Taken before appending, so it is the position the new entry gets: after a, b, c the null
      // sits at index 3.
      null_index = uint64_t(dictionary->len());
      auto with_null = col::concat({dictionary, col::new_null_array(dictionary->type(), 1)});
      if (!with_null.has_value())
        return pv::Err(Error::internal("appending a null dictionary entry failed: " + with_null.error().display()));
      dictionary = std::move(with_null).value();
    }
    // With Int8 keys and 128 entries the null lands at index 128, one past the largest key, so the
    // keys are widened to 32 bits. UInt32 and Int64 keys have nothing to gain from that cast and
    // are refused.
    if (null_index > largest_key(keys->type())) {
      if (keys->type().id() == col::TypeId::UInt32 || keys->type().id() == col::TypeId::Int64)
        return pv::Err(not_supported_from_str("Dictionary arrays with 2^32 unique value (or more) and a null"));
      auto wide = col::cast(*keys, col::DataType::uint32());
      if (!wide.has_value())
        return pv::Err(Error::internal("casting dictionary keys failed: " + wide.error().display()));
      keys = std::move(wide).value();
    }
    const auto w = size_t(*keys->type().primitive_width());
    const auto& d = keys->data();
    const uint8_t* src = d.buffer(0).data() + size_t(d.offset()) * w;
    // The null rows are about to be overwritten, so this works on a copy and leaves the source
    // array's keys alone.
    std::vector<uint8_t> bytes(src, src + size_t(n) * w);
    uint8_t null_key[8];
    // Lays the index out low byte first, so the first w bytes are the key at the keys' own width.
    // Index 300 starts with 0x2C, 0x01, the 16-bit form. Whatever key a null row held before is
    // replaced.
    for (size_t i = 0; i < 8; ++i) null_key[i] = uint8_t(null_index >> (8 * i));
    for (uint64_t i = 0; i < n; ++i)
      if (validity->is_null(size_t(i))) std::memcpy(bytes.data() + i * w, null_key, w);
    indices.data = VexilBuffer(std::move(bytes));
    indices.bits_per_value = 8 * w;
  }
  // The dictionary becomes a block like any other column, which is where its null entry gets
  // recorded.
  auto dict_block = PV_TRY(from_array(dictionary));
  return DataBlock(DictionaryDataBlock{std::move(indices), box(std::move(dict_block))});
}

// ---------------------------------------------------------------------------
// Builders

Result<std::unique_ptr<BlockBuilder>> DataBlock::make_builder(uint64_t estimated_size_bytes) const {
  // The new builder takes its shape and widths from this block, so blocks appended later must
  // agree with it. Nullable, dictionary and the other forms not handled below end in the error.
  if (const auto* b = std::get_if<FixedWidthDataBlock>(&v_)) {
    auto fw = PV_TRY(FixedWidthDataBlockBuilder::make(b->bits_per_value, estimated_size_bytes));
    return std::unique_ptr<BlockBuilder>(std::move(fw));
  }
  if (const auto* b = std::get_if<VariableWidthBlock>(&v_)) {
    // The builder reads its sources through 32-bit offsets, so a block with 64-bit ones could not
    // be appended to it.
    if (b->bits_per_offset != 32)
      return pv::Err(not_supported_from_str("building variable-width blocks with 64-bit offsets is not supported"));
    return std::unique_ptr<BlockBuilder>(std::make_unique<VariableWidthDataBlockBuilder>(estimated_size_bytes));
  }
  if (const auto* b = std::get_if<FixedSizeListBlock>(&v_)) {
    // The whole estimate goes to the child's builder, since a list stores no bytes of its own.
    auto inner = PV_TRY(b->child->make_builder(estimated_size_bytes));
    return std::unique_ptr<BlockBuilder>(std::make_unique<FixedSizeListBlockBuilder>(std::move(inner), b->dimension));
  }
  if (const auto* b = std::get_if<StructDataBlock>(&v_)) {
    std::vector<uint32_t> bits;
    for (const auto& c : b->children) {
      if (!c.is<FixedWidthDataBlock>())
        return pv::Err(not_supported_from_str(
            "Currently StructDataBlockBuilder is only used in packed-struct encoding, and currently in packed-struct "
            "encoding, only fixed-width fields are supported."));
      bits.push_back(uint32_t(c.as<FixedWidthDataBlock>().bits_per_value));
    }
    auto sb = PV_TRY(StructDataBlockBuilder::make(bits, estimated_size_bytes));
    return std::unique_ptr<BlockBuilder>(std::move(sb));
  }
  return pv::Err(not_supported_from_str(fmt::format("no block builder for {} blocks", name())));
}

// Booleans (1 bit per value) are built bit by bit: counted in whole bytes
// they would have no bytes per value, and the rows of a boolean page read
// back from several pieces would be lost.
Result<std::unique_ptr<FixedWidthDataBlockBuilder>> FixedWidthDataBlockBuilder::make(uint64_t bits_per_value,
                                                                                     uint64_t estimated_size_bytes) {
  if (bits_per_value == 0 || (bits_per_value % 8 != 0 && bits_per_value != 1))
    return pv::Err(
        Error::internal(fmt::format("a fixed-width block builder needs whole bytes, not {} bits", bits_per_value)));
  std::unique_ptr<FixedWidthDataBlockBuilder> b(new FixedWidthDataBlockBuilder());
  b->bits_per_value_ = bits_per_value;
  // Comes out as 0 for booleans. Code that divides or bounds by it has to treat the 1-bit case
  // separately, as append and finish do.
  b->bytes_per_value_ = bits_per_value / 8;
  b->values_.reserve(size_t(estimated_size_bytes));
  return b;
}

// Takes the half-open row range [start, end), so start == end is valid and adds nothing.
Status FixedWidthDataBlockBuilder::append(const DataBlock& source, uint64_t start, uint64_t end) {
  if (!source.is<FixedWidthDataBlock>())
    return pv::Err(Error::internal(fmt::format("a fixed-width builder was given a {} block", source.name())));
  const auto& b = source.as<FixedWidthDataBlock>();
  if (b.bits_per_value != bits_per_value_)
    return pv::Err(
        Error::internal(fmt::format("a {}-bit builder was given {}-bit values", bits_per_value_, b.bits_per_value)));
  // For booleans the product is 0 and this test says nothing about the size, so the bit branch
  // below repeats it in bits.
  if (start > end || end * bytes_per_value_ > b.data.size())
    return pv::Err(
        Error::internal(fmt::format("rows [{}, {}) lie outside a block of {} bytes", start, end, b.data.size())));
  const uint8_t* p = b.data.data();
  if (bits_per_value_ == 1) {
    // Bits: LSB first, appended one by one after the bits held.
    if (start > end || (end + 7) / 8 > b.data.size())
      return pv::Err(
          Error::internal(fmt::format("bits [{}, {}) lie outside a block of {} bytes", start, end, b.data.size())));
    for (uint64_t i = start; i < end; ++i, ++num_bits_) {
      // A fresh zero byte is opened at every eighth bit. Zero matters because the next step only
      // ever sets bits.
      if (num_bits_ % 8 == 0) values_.push_back(0);
      // Row 13 of the source is bit 5 of its byte 1. With 10 bits held, it goes to bit 2 of the
      // builder's byte 1, so source and target need not share a bit position.
      if ((p[i / 8] >> (i % 8)) & 1) values_.back() |= uint8_t(1u << (num_bits_ % 8));
    }
    return {};
  }
  values_.insert(values_.end(), p + start * bytes_per_value_, p + end * bytes_per_value_);
  return {};
}

Result<DataBlock> FixedWidthDataBlockBuilder::finish() {
  // Booleans are counted separately because the bytes cannot tell padding from rows: 10 bits
  // occupy 2 bytes, which could hold 16.
  uint64_t n = bits_per_value_ == 1 ? num_bits_ : values_.size() / bytes_per_value_;
  return DataBlock(
      FixedWidthDataBlock{VexilBuffer(std::move(values_)), bits_per_value_, n, statistics::new_block_info()});
}

void FixedWidthDataBlockBuilder::debug_fmt(pv::DebugWriter& w) const {
  w.record("FixedWidthDataBlockBuilder")
      .field("bits_per_value", bits_per_value_)
      .field("bytes_per_value", bytes_per_value_)
      .field("values", values_)
      .finish();
}

// wide_after can only lower the limit at which offsets are widened, since kMaxBytes caps it. The
// size estimate just reserves memory and is not a bound.
VariableWidthDataBlockBuilder::VariableWidthDataBlockBuilder(uint64_t estimated_size_bytes, uint64_t wide_after)
    : wide_after_(std::min(wide_after, kMaxBytes)) {
  bytes_.reserve(size_t(estimated_size_bytes));
}

Status VariableWidthDataBlockBuilder::append(const DataBlock& source, uint64_t start, uint64_t end) {
  if (!source.is<VariableWidthBlock>() || source.as<VariableWidthBlock>().bits_per_offset != 32)
    return pv::Err(Error::internal(fmt::format("a 32-bit variable-width builder was given a {} block", source.name())));
  const auto& b = source.as<VariableWidthBlock>();
  auto span = b.offsets.as_bytes();
  // The bytes are read in place as 32-bit integers below, which requires an aligned start and a
  // whole number of offsets.
  if (reinterpret_cast<uintptr_t>(span.data()) % 4 != 0 || span.size() % 4 != 0)
    return pv::Err(Error::internal(
        "cast from a bits_per_offset=32 `VariableWidthDataBlock's offsets field field to &[32] should be fine."));
  const auto* offsets = reinterpret_cast<const uint32_t*>(span.data());
  const size_t count = span.size() / 4;
  // The tests depend on their order, as end must be known to be in range before offsets[end] is
  // read. A block of n rows has n + 1 offsets, so end may equal n and no more.
  if (start > end || end >= count || offsets[start] > offsets[end] || offsets[end] > b.data.size())
    return pv::Err(Error::internal(fmt::format("rows [{}, {}) lie outside a block of {} offsets", start, end, count)));
  // Past 4 GiB 32-bit offsets would wrap round and point at other values:
  // the offsets held so far are widened, and the block comes out with
  // 64-bit offsets. Large strings and binaries take either width; the
  // conversion refuses more than 2 GiB of values for the other types.
  if (!wide_ && bytes_.size() + (offsets[end] - offsets[start]) > wide_after_) {
    // Takes over every offset collected so far, the leading one included. From here on finish and
    // debug_fmt look at the wide list alone.
    wide_offsets_.assign(offsets_.begin(), offsets_.end());
    offsets_ = {};
    wide_ = true;
  }
  // Must be read before the insert, as it is the position where the new values begin.
  uint64_t previous = bytes_.size();
  bytes_.insert(bytes_.end(), b.data.data() + offsets[start], b.data.data() + offsets[end]);
  for (uint64_t i = start; i < end; ++i) {
    // Adds lengths and not source offsets, because the range can start anywhere in the source.
    // With 5 bytes held, source offsets [10, 14, 19] append 9 and 14.
    previous += offsets[i + 1] - offsets[i];
    if (wide_)
      wide_offsets_.push_back(previous);
    else
      offsets_.push_back(uint32_t(previous));
  }
  return {};
}

Result<DataBlock> VariableWidthDataBlockBuilder::finish() {
  if (wide_) {
    // The list holds one more offset than there are rows, so a builder that saw no rows must still
    // hold the single leading offset.
    const uint64_t n = wide_offsets_.size() - 1;
    return DataBlock(VariableWidthBlock{VexilBuffer(std::move(bytes_)),
                                        VexilBuffer::from_typed_list(std::move(wide_offsets_)), 64, n,
                                        statistics::new_block_info()});
  }
  uint64_t n = offsets_.size() - 1;
  return DataBlock(VariableWidthBlock{VexilBuffer(std::move(bytes_)), VexilBuffer::from_typed_list(std::move(offsets_)),
                                      32, n, statistics::new_block_info()});
}

void VariableWidthDataBlockBuilder::debug_fmt(pv::DebugWriter& w) const {
  // Only one of the two lists is in use at a time, and wide_ tells which.
  if (wide_) {
    w.record("VariableWidthDataBlockBuilder").field("offsets", wide_offsets_).field("bytes", bytes_).finish();
    return;
  }
  w.record("VariableWidthDataBlockBuilder").field("offsets", offsets_).field("bytes", bytes_).finish();
}

Status FixedSizeListBlockBuilder::append(const DataBlock& source, uint64_t start, uint64_t end) {
  if (!source.is<FixedSizeListBlock>())
    return pv::Err(Error::internal(fmt::format("a fixed-size-list builder was given a {} block", source.name())));
  const auto& b = source.as<FixedSizeListBlock>();
  // Rows become items before they are passed down: rows [2, 5) at dimension 4 are items [8, 20).
  // The source is taken to have the builder's own dimension, and the inner builder checks the
  // range.
  return inner_->append(*b.child, start * dimension_, end * dimension_);
}

Result<DataBlock> FixedSizeListBlockBuilder::finish() {
  auto child = PV_TRY(inner_->finish());
  return DataBlock(FixedSizeListBlock{box(std::move(child)), dimension_});
}

void FixedSizeListBlockBuilder::debug_fmt(pv::DebugWriter& w) const {
  w.record("FixedSizeListBlockBuilder").field("inner", *inner_).field("dimension", dimension_).finish();
}

// Sets up one fixed-width builder per field and splits the estimate by width. Fields of 32 and 64
// bits make 12 bytes a row, so an estimate of 1200 bytes reserves 400 and 800.
Result<std::unique_ptr<StructDataBlockBuilder>> StructDataBlockBuilder::make(
    const std::vector<uint32_t>& bits_per_field, uint64_t estimated_size_bytes) {
  uint64_t bits = 0;
  for (auto b : bits_per_field) bits += b;
  const uint64_t bytes_per_row = bits / 8;
  // Also catches an empty list of fields, and keeps the division below from dividing by zero.
  if (bytes_per_row == 0) return pv::Err(Error::internal("a struct builder needs at least one byte per row"));
  std::unique_ptr<StructDataBlockBuilder> sb(new StructDataBlockBuilder());
  for (auto b : bits_per_field)
    sb->children_.push_back(PV_TRY(FixedWidthDataBlockBuilder::make(b, estimated_size_bytes / bytes_per_row * b / 8)));
  return sb;
}

Status StructDataBlockBuilder::append(const DataBlock& source, uint64_t start, uint64_t end) {
  if (!source.is<StructDataBlock>())
    return pv::Err(Error::internal(fmt::format("a struct builder was given a {} block", source.name())));
  const auto& b = source.as<StructDataBlock>();
  if (b.children.size() < children_.size())
    return pv::Err(Error::internal(
        fmt::format("a struct builder of {} fields was given a struct of {}", children_.size(), b.children.size())));
  // The same rows go to each field, which keeps the children equally long. If one field fails,
  // those before it have already grown, so the builder holds consistent rows only while its
  // appends succeed.
  for (size_t k = 0; k < children_.size(); ++k) PV_TRY(children_[k]->append(b.children[k], start, end));
  return {};
}

Result<DataBlock> StructDataBlockBuilder::finish() {
  std::vector<DataBlock> children;
  // Finished in field order, so the children keep the positions that to_arrow pairs with the
  // type's fields.
  for (auto& c : children_) children.push_back(PV_TRY(c->finish()));
  return DataBlock(StructDataBlock{std::move(children), statistics::new_block_info()});
}

void StructDataBlockBuilder::debug_fmt(pv::DebugWriter& w) const {
  w.record("StructDataBlockBuilder")
      .field_with("children",
                  [&](pv::DebugWriter& w2) {
                    // The children are held by pointer, so the list is written by hand to print
                    // the builders themselves.
                    auto l = w2.list();
                    for (const auto& c : children_) l.item(*c);
                    l.finish();
                  })
      .finish();
}

Status DataBlockBuilder::append(const DataBlock& source, uint64_t start, uint64_t end) {
  // The first block decides which builder is made, and its checks then turn away later blocks of
  // another kind. If none can be made, the error is returned and nothing is stored.
  if (!builder_) builder_ = PV_TRY(source.make_builder(estimated_size_bytes_));
  return builder_->append(source, start, end);
}

// Callable only on an expiring builder, because the buffers are moved out. Without an append the
// kind of block is unknown, so an error is returned in place of an empty block.
Result<DataBlock> DataBlockBuilder::finish() && {
  if (!builder_) return pv::Err(Error::internal("DataBlockBuilder didn't see any data"));
  return builder_->finish();
}

}  // namespace vexil_encoding::data
