/*
 * Builds, slices, copies and checks array descriptions, which are recursive: a type, a length and
 * offset, an optional validity bitmap, buffers and child arrays. try_new assembles through
 * new_unchecked and then runs validate_full, while the other builders run no checks and rely on
 * the caller for a valid layout. Checking has two stages whose order matters: validate proves
 * buffer counts and sizes, and the element walks of validate_full read raw pointers on the
 * strength of that. Slices move the offset and length over the same buffers, so buffer reads add
 * the offset, whereas the bitmap is already cut to the visible range and is indexed from zero.
 */
#include "pv/columnar/array_data.h"

#include <fmt/format.h>

#include "pv/base/utf8.h"

namespace pv::columnar {

namespace {

Error invalid(std::string m) { return Error::invalid_argument(std::move(m)); }

// Bounds the first and last visible offsets by `limit`, the byte size of the values buffer or the
// length of the child. With `full` it also walks the offsets between them; without it a bad offset
// in the middle goes unnoticed, which keeps the cheap check constant in time.
template <class O>
Status check_offsets(const ArrayData& d, int64_t limit, bool full, const char* what) {
  // An empty array may come with no offsets buffer at all. If the buffer has any bytes, even a
  // zero-length array must supply one whole offset.
  if (d.len() == 0 && d.buffer(0).size() == 0) return {};
  // n elements need n + 1 offsets, and the entries skipped by the array's offset count too: offset
  // 2 and length 3 with int32 offsets need (2 + 3 + 1) * 4 = 24 bytes.
  size_t need = size_t(d.offset() + d.len() + 1) * sizeof(O);
  if (d.buffer(0).size() < need)
    return pv::Err(invalid(fmt::format("Need at least {} bytes in buffers[0] in array of type {}, but got {}", need,
                                       d.type().to_string(), d.buffer(0).size())));
  const O* off = d.values<O>(0);
  int64_t first = int64_t(off[0]), last = int64_t(off[d.len()]);
  if (first < 0 || first > limit)
    return pv::Err(
        invalid(fmt::format("Offset invariant failure: offset at position 0 out of bounds: {} > {}", first, limit)));
  if (last < first || last > limit)
    return pv::Err(invalid(
        fmt::format("Offset invariant failure: offset at position {} out of bounds: {} > {}", d.len(), last, limit)));
  // Together with the checks on both ends, non-decreasing order proves that all visible offsets
  // lie in [0, limit]. For limit 5, offsets 0, 9, 5 pass the end checks and fail here at slot 2.
  if (full) {
    for (int64_t i = 0; i < d.len(); ++i) {
      if (off[i + 1] < off[i])
        return pv::Err(invalid(fmt::format("Offset invariant failure: non-monotonic offset at slot {}: {} > {}", i + 1,
                                           int64_t(off[i]), int64_t(off[i + 1]))));
    }
  }
  (void)what;
  return {};
}

// Expects offsets already checked in full, since the slot bounds are used to cut the text without
// another test.
template <class O>
Status check_utf8(const ArrayData& d) {
  // An empty array may have no offsets buffer, so there is nothing to point at.
  if (d.len() == 0) return {};
  const O* off = d.values<O>(0);
  std::string_view all(reinterpret_cast<const char*>(d.buffer(1).data()), d.buffer(1).size());
  // Valid slots only carry text; null slots may hold anything.
  for (int64_t i = 0; i < d.len(); ++i) {
    if (d.is_null(i)) continue;
    // Slots are tested one at a time rather than as one run of bytes, so an offset that cuts a
    // character in two is caught: the two bytes C3 A9 are valid together, but offsets 0, 1, 2 make
    // two invalid strings.
    std::string_view s = all.substr(size_t(off[i]), size_t(off[i + 1] - off[i]));
    if (!pv::is_valid_utf8(s)) return pv::Err(invalid(fmt::format("Invalid UTF8 sequence at string index {}", i)));
  }
  return {};
}

// Checks that keys of valid slots index into the `n` dictionary values. The key buffer must
// already be known to hold offset + len keys.
template <class K>
Status check_keys(const ArrayData& d, int64_t n) {
  const K* keys = d.values<K>(0);
  for (int64_t i = 0; i < d.len(); ++i) {
    // The key under a null slot is never looked up and may be any value; new_null relies on this,
    // as its zero keys point into an empty dictionary.
    if (d.is_null(i)) continue;
    int64_t k = int64_t(keys[i]);
    if constexpr (std::is_same_v<K, uint64_t>) {
      // A key above INT64_MAX has no int64_t equivalent, so it is mapped to -1 and fails the range
      // test below. The message still prints the original key.
      if (keys[i] > uint64_t(INT64_MAX)) k = -1;
    }
    if (k < 0 || k >= n)
      return pv::Err(
          invalid(fmt::format("Invalid dictionary key {} at index {}, expected 0 <= key < {}", keys[i], i, n)));
  }
  return {};
}

// Has to run before buffers_[i] or children_[i] is indexed, because operator[] does no bounds
// check of its own.
Status check_buffer_count(const ArrayData& d, size_t buffers, size_t children) {
  if (d.buffers().size() != buffers)
    return pv::Err(invalid(fmt::format("Expected {} buffers in array of type {}, got {}", buffers, d.type().to_string(),
                                       d.buffers().size())));
  if (d.child_data().size() != children)
    return pv::Err(invalid(fmt::format("Expected {} child arrays in array of type {}, got {}", children,
                                       d.type().to_string(), d.child_data().size())));
  return {};
}

Status check_child_type(const ArrayData& d, const ArrayData& child, const DataType& expected) {
  if (child.type() != expected)
    return pv::Err(invalid(fmt::format("Child type mismatch for {}. Expected {} but got {}", d.type().to_string(),
                                       expected.to_string(), child.type().to_string())));
  return {};
}

// Nulls of `child` in [start, start + len) at slots where the parent (each
// parent slot covering `width` child slots) is valid.
bool has_unmasked_nulls(const ArrayData& parent, const ArrayData& child, int64_t start, int64_t width) {
  // Uses the physical null count, so for a dictionary child a valid key that refers to a null
  // value is not counted.
  if (child.null_count() == 0) return false;
  for (int64_t i = 0; i < parent.len(); ++i) {
    if (parent.is_null(i)) continue;
    for (int64_t j = 0; j < width; ++j)
      if (child.is_null(start + i * width + j)) return true;
  }
  return false;
}

}  // namespace

ArrayData ArrayData::new_unchecked(DataType type, int64_t len, std::optional<NullBuffer> nulls,
                                   std::vector<Buffer> buffers, std::vector<ArrayData> child_data, int64_t offset) {
  ArrayData d;
  d.type_ = std::move(type);
  d.len_ = len;
  d.offset_ = offset;
  // Dropping a bitmap without nulls keeps the rule that a stored bitmap has at least one null, so
  // a missing bitmap is the single form of "no nulls". The other builders, slice and
  // with_nulls_unchecked do the same.
  if (nulls && nulls->null_count() == 0) nulls.reset();
  d.nulls_ = std::move(nulls);
  d.buffers_ = std::move(buffers);
  d.children_ = std::move(child_data);
  return d;
}

ArrayData ArrayData::of_values(DataType type, int64_t len, std::optional<NullBuffer> nulls, Buffer values) {
  ArrayData d;
  d.type_ = std::move(type);
  d.len_ = len;
  if (nulls && nulls->null_count() == 0) nulls.reset();
  d.nulls_ = std::move(nulls);
  d.buffers_.reserve(1);
  d.buffers_.push_back(std::move(values));
  return d;
}

Result<ArrayData> ArrayData::try_new(DataType type, int64_t len, std::optional<NullBuffer> nulls,
                                     std::vector<Buffer> buffers, std::vector<ArrayData> child_data, int64_t offset) {
  // Assembling first lets the checks run on the finished object; on failure it is discarded and
  // the caller receives just the error.
  ArrayData d =
      new_unchecked(std::move(type), len, std::move(nulls), std::move(buffers), std::move(child_data), offset);
  PV_TRY(d.validate_full());
  return d;
}

ArrayData ArrayData::new_null(const DataType& type, int64_t len) {
  std::optional<NullBuffer> nulls;
  // A Null array carries no bitmap because its type already makes its slots null, and an empty
  // array has no slot to mark.
  if (len > 0 && type.id() != TypeId::Null) nulls = NullBuffer::new_null(size_t(len));
  std::vector<Buffer> buffers;
  std::vector<ArrayData> children;
  switch (type.id()) {
    case TypeId::Null:
      break;
    case TypeId::Boolean:
      buffers.push_back(Buffer::zeroed(bit_bytes(size_t(len))));
      break;
    case TypeId::Utf8:
    case TypeId::Binary:
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary:
      // len + 1 zero offsets make the slots empty ranges over an empty values buffer. An empty
      // array still gets one offset.
      buffers.push_back(Buffer::zeroed(size_t(len + 1) * size_t(type.offset_width())));
      buffers.push_back(Buffer());
      break;
    case TypeId::List:
    case TypeId::LargeList:
      buffers.push_back(Buffer::zeroed(size_t(len + 1) * size_t(type.offset_width())));
      children.push_back(new_empty(type.item_type()));
      break;
    case TypeId::FixedSizeList:
      // The items of null lists must exist physically, because positions are computed and not
      // stored: 3 null lists of size 4 need 12 items.
      children.push_back(new_null(type.item_type(), len * type.fixed_size()));
      break;
    case TypeId::Struct:
      // Children are null even for fields declared non-nullable. That passes validate_full, since
      // the parent is null at the same slots and masks them.
      for (const auto& f : type.fields()) children.push_back(new_null(f->type(), len));
      break;
    case TypeId::Dictionary:
      buffers.push_back(Buffer::zeroed(size_t(len) * size_t(*type.dictionary_key().primitive_width())));
      children.push_back(new_empty(type.dictionary_value()));
      break;
    default:
      // A type without a fixed width gets no buffer here, and validate rejects such a type as not
      // supported.
      if (auto w = type.primitive_width()) buffers.push_back(Buffer::zeroed(size_t(len * *w)));
      break;
  }
  return new_unchecked(type, len, std::move(nulls), std::move(buffers), std::move(children));
}

int64_t ArrayData::null_count() const noexcept {
  // There is no bitmap to count for this type, so the length is the answer.
  if (type_.id() == TypeId::Null) return len_;
  return nulls_ ? int64_t(nulls_->null_count()) : 0;
}

bool ArrayData::is_null(int64_t i) const noexcept {
  if (type_.id() == TypeId::Null) return true;
  // `i` is relative to the visible range; adding offset_ would be wrong, because the bitmap has
  // its own bit offset.
  return nulls_ && nulls_->is_null(size_t(i));
}

// For a dictionary, combines the nulls of the keys with those of the values they refer to. For
// other types the bitmap is returned as it is, without looking into children.
std::optional<NullBuffer> ArrayData::logical_nulls() const {
  if (type_.id() == TypeId::Null) return len_ > 0 ? std::optional(NullBuffer::new_null(size_t(len_))) : std::nullopt;
  if (type_.id() != TypeId::Dictionary) return nulls_;
  const ArrayData& values = children_[0];
  // Recursion covers values that are themselves a dictionary or a Null array. If no value is null,
  // the key bitmap alone is the answer and the walk is skipped.
  auto vnulls = values.logical_nulls();
  if (!vnulls) return nulls_;
  BooleanBufferBuilder b{size_t(len_)};
  int w = int(*type_.dictionary_key().primitive_width());
  // The key width is known only at run time, so the array's offset is applied in bytes.
  const uint8_t* keys = buffers_[0].data() + size_t(offset_) * size_t(w);
  for (int64_t i = 0; i < len_; ++i) {
    if (is_null(i)) {
      b.append(false);
      continue;
    }
    // Clearing k first leaves its upper bytes zero when a key of 1, 2 or 4 bytes is copied in, so
    // one loop serves all key widths.
    uint64_t k = 0;
    std::memcpy(&k, keys + size_t(i) * size_t(w), size_t(w));
    // With values ["a", null, "b"], keys 0, 2, 1 give valid, valid, null. The range test comes
    // first so that a key past the end counts as null instead of reading outside the value bitmap.
    b.append(k < uint64_t(values.len()) && vnulls->is_valid(size_t(k)));
  }
  return NullBuffer::from_bits_if_nulls(b.finish());
}

// The arguments are relative to this array and are not checked against its length. Slicing an
// array at offset 2 with (3, 4) gives offset 5 and length 4. Children stay unsliced, since the
// parent's offset is applied when they are read.
ArrayData ArrayData::slice(int64_t offset, int64_t length) const {
  ArrayData d = *this;
  d.offset_ = offset_ + offset;
  d.len_ = length;
  if (nulls_) {
    NullBuffer n = nulls_->slice(size_t(offset), size_t(length));
    // A slice may miss all the nulls of its source, in which case the bitmap is dropped to keep
    // the rule that a stored one has a null.
    d.nulls_ = n.null_count() ? std::optional(std::move(n)) : std::nullopt;
  }
  return d;
}

Status ArrayData::validate() const {
  // Must come before the casts to size_t below, where a negative number would turn into a huge
  // one.
  if (len_ < 0 || offset_ < 0) return pv::Err(invalid("Array length and offset must not be negative"));
  // Sizes below are products of lengths and widths: keep them in range.
  constexpr int64_t kMaxLen = int64_t(1) << 48;
  // With both at most 2^48, their sum is at most 2^49, and that many 8-byte offsets take about
  // 2^52 bytes, far below the 64-bit limit.
  if (len_ > kMaxLen || offset_ > kMaxLen)
    return pv::Err(invalid(fmt::format("Array length {} and offset {} are out of range", len_, offset_)));
  if (nulls_) {
    if (int64_t(nulls_->len()) != len_)
      return pv::Err(
          invalid(fmt::format("Null buffer of length {} does not match array length {}", nulls_->len(), len_)));
    // The size is compared in bits and includes the bitmap's own bit offset: 10 bits at offset 7
    // need 17 bits, so 2 bytes are too few.
    if (nulls_->buffer().size() * 8 < nulls_->offset() + nulls_->len())
      return pv::Err(invalid(fmt::format("Null buffer of {} bytes is too small for {} bits at offset {}",
                                         nulls_->buffer().size(), nulls_->len(), nulls_->offset())));
  }
  // Buffers must reach to the end of the visible range counted from their start, not just cover
  // len_ elements.
  size_t end = size_t(offset_ + len_);
  auto need = [&](size_t i, size_t bytes) -> Status {
    if (buffers_[i].size() < bytes)
      return pv::Err(invalid(fmt::format("Need at least {} bytes in buffers[{}] in array of type {}, but got {}", bytes,
                                         i, type_.to_string(), buffers_[i].size())));
    return {};
  };
  auto need_n = [&](size_t i, size_t count, size_t width) -> Status {
    size_t bytes;
    // The length cap does not bound the width of an element, so this product is checked
    // separately; a wrapped result could let a small buffer pass.
    if (__builtin_mul_overflow(count, width, &bytes))
      return pv::Err(invalid(fmt::format("Array of type {} is too large", type_.to_string())));
    return need(i, bytes);
  };
  switch (type_.id()) {
    case TypeId::Null:
      return check_buffer_count(*this, 0, 0);
    case TypeId::Boolean:
      PV_TRY(check_buffer_count(*this, 1, 0));
      return need(0, bit_bytes(end));
    case TypeId::Utf8:
    case TypeId::Binary:
      PV_TRY(check_buffer_count(*this, 2, 0));
      return check_offsets<int32_t>(*this, int64_t(buffers_[1].size()), false, "values");
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary:
      PV_TRY(check_buffer_count(*this, 2, 0));
      return check_offsets<int64_t>(*this, int64_t(buffers_[1].size()), false, "values");
    case TypeId::List:
    case TypeId::LargeList:
      PV_TRY(check_buffer_count(*this, 1, 1));
      PV_TRY(check_child_type(*this, children_[0], type_.item_type()));
      // The child is checked before its length is used as the limit for the offsets.
      PV_TRY(children_[0].validate());
      if (type_.id() == TypeId::List) return check_offsets<int32_t>(*this, children_[0].len(), false, "child");
      return check_offsets<int64_t>(*this, children_[0].len(), false, "child");
    case TypeId::FixedSizeList:
      PV_TRY(check_buffer_count(*this, 0, 1));
      PV_TRY(check_child_type(*this, children_[0], type_.item_type()));
      if (type_.fixed_size() < 0) return pv::Err(invalid("FixedSizeList size must not be negative"));
      // The offset counts in lists, so offset 2, length 3 and size 4 need (2 + 3) * 4 = 20 items.
      // A longer child is accepted.
      if (int64_t prod;
          __builtin_mul_overflow(int64_t(end), int64_t(type_.fixed_size()), &prod) || children_[0].len() < prod)
        return pv::Err(
            invalid(fmt::format("Values length {} is less than the length ({}) multiplied by the value size "
                                "({}) for {}",
                                children_[0].len(), end, type_.fixed_size(), type_.to_string())));
      return children_[0].validate();
    case TypeId::Struct:
      PV_TRY(check_buffer_count(*this, 0, type_.fields().size()));
      for (size_t i = 0; i < children_.size(); ++i) {
        PV_TRY(check_child_type(*this, children_[i], type_.fields()[i]->type()));
        // The struct's offset applies to its children as well, so they must reach `end`. They may
        // be longer, as they are after slice.
        if (children_[i].len() < int64_t(end))
          return pv::Err(invalid(
              fmt::format("Struct child {} has length {}, less than the struct's {}", i, children_[i].len(), end)));
        PV_TRY(children_[i].validate());
      }
      return {};
    case TypeId::Dictionary: {
      // This comes before primitive_width() is dereferenced, and it lets validate_full treat the
      // key types it does not list as UInt64.
      if (!type_.dictionary_key().is_integer())
        return pv::Err(invalid(
            fmt::format("Dictionary key type must be integer, but was {}", type_.dictionary_key().to_string())));
      PV_TRY(check_buffer_count(*this, 1, 1));
      PV_TRY(check_child_type(*this, children_[0], type_.dictionary_value()));
      PV_TRY(need_n(0, end, size_t(*type_.dictionary_key().primitive_width())));
      return children_[0].validate();
    }
    default:
      break;
  }
  if (auto w = type_.primitive_width()) {
    if (*w <= 0) return pv::Err(invalid(fmt::format("Invalid width for {}", type_.to_string())));
    PV_TRY(check_buffer_count(*this, 1, 0));
    return need_n(0, end, size_t(*w));
  }
  return pv::Err(Error::not_yet_implemented(fmt::format("Arrays of type {} are not supported", type_.to_string())));
}

Status ArrayData::validate_full() const {
  // The walks below dereference buffers and children by index, which is sound only once counts,
  // types and sizes have passed.
  PV_TRY(validate());
  switch (type_.id()) {
    case TypeId::Utf8:
      PV_TRY(check_offsets<int32_t>(*this, int64_t(buffers_[1].size()), true, "values"));
      return check_utf8<int32_t>(*this);
    case TypeId::LargeUtf8:
      PV_TRY(check_offsets<int64_t>(*this, int64_t(buffers_[1].size()), true, "values"));
      return check_utf8<int64_t>(*this);
    case TypeId::Binary:
      return check_offsets<int32_t>(*this, int64_t(buffers_[1].size()), true, "values");
    case TypeId::LargeBinary:
      return check_offsets<int64_t>(*this, int64_t(buffers_[1].size()), true, "values");
    case TypeId::List:
    case TypeId::LargeList: {
      const ArrayData& c = children_[0];
      if (type_.id() == TypeId::List) {
        PV_TRY(check_offsets<int32_t>(*this, c.len(), true, "child"));
      } else {
        PV_TRY(check_offsets<int64_t>(*this, c.len(), true, "child"));
      }
      PV_TRY(c.validate_full());
      // The walk over items is needed only when the child has a null at all; the nullability flag
      // and the count rule out the common cases cheaply.
      if (!type_.item_field()->nullable() && len_ > 0 && c.null_count() > 0) {
        for (int64_t i = 0; i < len_; ++i) {
          // Items in the range of a null list are hidden from readers, so nulls there do not break
          // the non-nullable rule.
          if (is_null(i)) continue;
          int64_t s, e;
          if (type_.id() == TypeId::List) {
            s = values<int32_t>()[i], e = values<int32_t>()[i + 1];
          } else {
            s = values<int64_t>()[i], e = values<int64_t>()[i + 1];
          }
          for (int64_t j = s; j < e; ++j)
            if (c.is_null(j))
              return pv::Err(invalid(fmt::format("Non-nullable field of {} \"{}\" cannot contain nulls",
                                                 type_.id() == TypeId::List ? "ListArray" : "LargeListArray",
                                                 type_.item_field()->name())));
        }
      }
      return {};
    }
    case TypeId::FixedSizeList: {
      const ArrayData& c = children_[0];
      PV_TRY(c.validate_full());
      // Visible list i starts at child item (offset_ + i) * n, so the start passed is offset_ * n:
      // with offset 2 and size 3, list 1 covers items 9 to 11.
      if (!type_.item_field()->nullable() &&
          has_unmasked_nulls(*this, c, offset_ * type_.fixed_size(), type_.fixed_size()))
        return pv::Err(invalid(fmt::format("Found unmasked nulls for non-nullable FixedSizeListArray field \"{}\"",
                                           type_.item_field()->name())));
      return {};
    }
    case TypeId::Struct:
      for (size_t i = 0; i < children_.size(); ++i) {
        PV_TRY(children_[i].validate_full());
        // A struct slot maps to one child slot, shifted by the struct's offset, hence start
        // offset_ and width 1.
        if (!type_.fields()[i]->nullable() && has_unmasked_nulls(*this, children_[i], offset_, 1))
          return pv::Err(invalid(fmt::format("Found unmasked nulls for non-nullable StructArray field \"{}\"",
                                             type_.fields()[i]->name())));
      }
      return {};
    case TypeId::Dictionary: {
      PV_TRY(children_[0].validate_full());
      int64_t n = children_[0].len();
      switch (type_.dictionary_key().id()) {
        case TypeId::Int8:
          return check_keys<int8_t>(*this, n);
        case TypeId::Int16:
          return check_keys<int16_t>(*this, n);
        case TypeId::Int32:
          return check_keys<int32_t>(*this, n);
        case TypeId::Int64:
          return check_keys<int64_t>(*this, n);
        case TypeId::UInt8:
          return check_keys<uint8_t>(*this, n);
        case TypeId::UInt16:
          return check_keys<uint16_t>(*this, n);
        case TypeId::UInt32:
          return check_keys<uint32_t>(*this, n);
        default:
          return check_keys<uint64_t>(*this, n);
      }
    }
    // The remaining types have no offsets, keys or children to follow, so the size checks are
    // enough.
    default:
      return {};
  }
}

// Counts capacities and not visible bytes, so a small slice reports the memory of the whole
// buffers it refers to. An allocation referred to twice within the tree is added twice.
size_t ArrayData::get_buffer_memory_size() const {
  size_t n = 0;
  for (const auto& b : buffers_) n += b.capacity();
  if (nulls_) n += nulls_->buffer().capacity();
  for (const auto& c : children_) n += c.get_buffer_memory_size();
  return n;
}

size_t ArrayData::get_array_memory_size() const {
  // Children add their own sizeof(ArrayData) through the recursion, so only this array's Buffer
  // entries are added here.
  size_t n = sizeof(ArrayData) + buffers_.size() * sizeof(Buffer);
  for (const auto& b : buffers_) n += b.capacity();
  if (nulls_) n += nulls_->buffer().capacity();
  for (const auto& c : children_) n += c.get_array_memory_size();
  return n;
}

ArrayData ArrayData::deep_copy() const {
  ArrayData d = *this;
  // The full span is copied, including elements before offset_, so the offset and the stored
  // offsets remain correct without adjustment.
  for (auto& b : d.buffers_) b = Buffer::copy_from(b.span());
  if (nulls_) {
    Buffer nb = Buffer::copy_from(nulls_->buffer().span());
    // Keeping the bit offset matches the copied bytes, and passing on the known null count saves
    // counting the bits again.
    d.nulls_ = NullBuffer(BooleanBuffer(nb, nulls_->offset(), nulls_->len()), nulls_->null_count());
  }
  for (auto& c : d.children_) c = c.deep_copy();
  return d;
}

// Buffers, children and bitmap are kept as they are, and child types are not changed to match the
// new type. Run validate when the physical match is in doubt.
ArrayData ArrayData::with_type_unchecked(DataType type) const {
  ArrayData d = *this;
  d.type_ = std::move(type);
  return d;
}

// Replaces the bitmap rather than merging it with the existing one. It must have len() bits and
// start at the first visible element, which is not checked here.
ArrayData ArrayData::with_nulls_unchecked(std::optional<NullBuffer> nulls) const {
  ArrayData d = *this;
  if (nulls && nulls->null_count() == 0) nulls.reset();
  d.nulls_ = std::move(nulls);
  return d;
}

}  // namespace pv::columnar
