// Buffers of the columnar format.
//
// `Buffer` is an immutable view on a `pv::Bytes` (shared, zero-copy slices).
// `MutableBuffer` owns a growable allocation that starts on a 128-byte
// boundary with a capacity in 64-byte steps; `into_buffer` freezes it into a
// `Buffer` without copying. Bit buffers (`BooleanBuffer`, `NullBuffer`) carry
// their own bit offset and length; bits are LSB first, 1 = set / valid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pv/base/bytes.h"

namespace pv::columnar {

inline constexpr size_t kAllocAlignment = 128;
inline constexpr size_t kCapacityStep = 64;

inline constexpr size_t round_up_to_64(size_t n) { return (n + 63) & ~size_t{63}; }
inline constexpr size_t bit_bytes(size_t bits) { return (bits + 7) / 8; }
inline bool get_bit(const uint8_t* bits, size_t i) { return (bits[i >> 3] >> (i & 7)) & 1; }
inline void set_bit(uint8_t* bits, size_t i) { bits[i >> 3] |= uint8_t(1u << (i & 7)); }
inline void clear_bit(uint8_t* bits, size_t i) { bits[i >> 3] &= uint8_t(~(1u << (i & 7))); }
inline void set_bit_to(uint8_t* bits, size_t i, bool v) { v ? set_bit(bits, i) : clear_bit(bits, i); }
// Number of set bits in [offset, offset + len).
size_t count_set_bits(const uint8_t* bits, size_t offset, size_t len);
// Copies `len` bits from src at src_offset to dst at dst_offset.
void copy_bits(uint8_t* dst, size_t dst_offset, const uint8_t* src, size_t src_offset, size_t len);

class Buffer {
 public:
  Buffer() = default;
  // Shares the bytes (no copy). Capacity defaults to their size.
  explicit Buffer(pv::Bytes bytes) : bytes_(std::move(bytes)), capacity_(bytes_.size()) {}
  Buffer(pv::Bytes bytes, size_t capacity) : bytes_(std::move(bytes)), capacity_(capacity) {}

  // A new aligned allocation holding a copy of `data`.
  static Buffer copy_from(std::span<const uint8_t> data);
  template <class T>
  static Buffer from_values(std::span<const T> values) {
    return copy_from({reinterpret_cast<const uint8_t*>(values.data()), values.size_bytes()});
  }
  template <class T>
  static Buffer from_vector(const std::vector<T>& values) {
    return from_values(std::span<const T>(values));
  }
  // Zero-filled aligned allocation.
  static Buffer zeroed(size_t size);

  const uint8_t* data() const noexcept { return bytes_.data(); }
  size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  // Capacity of the allocation behind this buffer (memory accounting).
  size_t capacity() const noexcept { return capacity_; }
  const pv::Bytes& bytes() const noexcept { return bytes_; }
  std::span<const uint8_t> span() const noexcept { return bytes_.span(); }

  template <class T>
  const T* typed_data() const noexcept {
    return reinterpret_cast<const T*>(bytes_.data());
  }
  template <class T>
  std::span<const T> typed() const noexcept {
    return {typed_data<T>(), bytes_.size() / sizeof(T)};
  }

  // Zero-copy; clamps to the buffer like Bytes::slice.
  Buffer slice(size_t offset, size_t length) const { return Buffer(bytes_.slice(offset, length), capacity_); }
  Buffer slice_from(size_t offset) const { return Buffer(bytes_.slice_from(offset), capacity_); }
  bool is_aligned(size_t alignment) const noexcept {
    return (reinterpret_cast<uintptr_t>(data()) & (alignment - 1)) == 0;
  }
  bool same_allocation(const Buffer& o) const noexcept { return bytes_.same_owner(o.bytes_); }

  friend bool operator==(const Buffer& a, const Buffer& b) noexcept { return a.bytes_ == b.bytes_; }

 private:
  pv::Bytes bytes_;
  size_t capacity_ = 0;
};

// Growable, 128-byte aligned allocation. Capacity is a multiple of 64;
// growth doubles the capacity or rounds the requirement up to 64, whichever
// is larger.
class MutableBuffer {
 public:
  MutableBuffer() = default;
  explicit MutableBuffer(size_t capacity) { reserve(capacity); }
  static MutableBuffer from_len_zeroed(size_t len);
  MutableBuffer(const MutableBuffer&) = delete;
  MutableBuffer& operator=(const MutableBuffer&) = delete;
  MutableBuffer(MutableBuffer&& o) noexcept;
  MutableBuffer& operator=(MutableBuffer&& o) noexcept;
  ~MutableBuffer();

  uint8_t* data() noexcept { return data_; }
  const uint8_t* data() const noexcept { return data_; }
  size_t size() const noexcept { return len_; }
  size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return len_ == 0; }

  // Makes room for `additional` more bytes.
  void reserve(size_t additional);
  // New length; added bytes take `value`.
  void resize(size_t new_len, uint8_t value = 0);
  void truncate(size_t len) {
    if (len < len_) len_ = len;
  }
  void clear() noexcept { len_ = 0; }

  void extend_from_slice(const void* src, size_t n) {
    if (n == 0) return;
    reserve(n);
    std::memcpy(data_ + len_, src, n);
    len_ += n;
  }
  void extend_zeros(size_t n) { resize(len_ + n, 0); }
  template <class T>
  void push(const T& v) {
    reserve(sizeof(T));
    std::memcpy(data_ + len_, &v, sizeof(T));
    len_ += sizeof(T);
  }
  template <class T>
  T* typed_data() noexcept {
    return reinterpret_cast<T*>(data_);
  }
  template <class T>
  size_t typed_len() const noexcept {
    return len_ / sizeof(T);
  }

  // Freezes the bytes into an immutable buffer without copying; this
  // buffer is left empty.
  Buffer into_buffer();

 private:
  void grow_to(size_t capacity);
  uint8_t* data_ = nullptr;
  size_t len_ = 0;
  size_t capacity_ = 0;
};

// A run of bits inside a buffer.
class BooleanBuffer {
 public:
  BooleanBuffer() = default;
  BooleanBuffer(Buffer buffer, size_t offset, size_t len) : buffer_(std::move(buffer)), offset_(offset), len_(len) {}
  static BooleanBuffer new_set(size_t len);
  static BooleanBuffer new_unset(size_t len);
  static BooleanBuffer from_bools(std::span<const bool> values);

  bool value(size_t i) const noexcept { return get_bit(buffer_.data(), offset_ + i); }
  size_t len() const noexcept { return len_; }
  size_t offset() const noexcept { return offset_; }
  const Buffer& inner() const noexcept { return buffer_; }
  size_t count_set_bits() const { return pv::columnar::count_set_bits(buffer_.data(), offset_, len_); }
  BooleanBuffer slice(size_t offset, size_t len) const { return BooleanBuffer(buffer_, offset_ + offset, len); }
  // The bits re-packed at bit offset 0.
  Buffer sliced_buffer() const;

  friend bool operator==(const BooleanBuffer& a, const BooleanBuffer& b);

 private:
  Buffer buffer_;
  size_t offset_ = 0;
  size_t len_ = 0;
};

// A validity bitmap with its null count (1 = valid).
class NullBuffer {
 public:
  NullBuffer() = default;
  explicit NullBuffer(BooleanBuffer bits) : bits_(std::move(bits)), null_count_(bits_.len() - bits_.count_set_bits()) {}
  NullBuffer(BooleanBuffer bits, size_t null_count) : bits_(std::move(bits)), null_count_(null_count) {}
  static NullBuffer new_null(size_t len) { return NullBuffer(BooleanBuffer::new_unset(len), len); }
  // The buffer of `bits`, or nothing when every bit is set.
  static std::optional<NullBuffer> from_bits_if_nulls(BooleanBuffer bits);

  size_t len() const noexcept { return bits_.len(); }
  size_t null_count() const noexcept { return null_count_; }
  size_t offset() const noexcept { return bits_.offset(); }
  bool is_valid(size_t i) const noexcept { return bits_.value(i); }
  bool is_null(size_t i) const noexcept { return !bits_.value(i); }
  const BooleanBuffer& inner() const noexcept { return bits_; }
  const Buffer& buffer() const noexcept { return bits_.inner(); }
  NullBuffer slice(size_t offset, size_t len) const { return NullBuffer(bits_.slice(offset, len)); }

  // Union of nulls: a slot is valid when valid in both. Either may be absent.
  static std::optional<NullBuffer> union_(const std::optional<NullBuffer>& a, const std::optional<NullBuffer>& b);

  friend bool operator==(const NullBuffer& a, const NullBuffer& b) { return a.bits_ == b.bits_; }

 private:
  BooleanBuffer bits_;
  size_t null_count_ = 0;
};

// Appends bits into a MutableBuffer.
class BooleanBufferBuilder {
 public:
  explicit BooleanBufferBuilder(size_t capacity_bits = 0) : buf_(bit_bytes(capacity_bits)) {}

  size_t len() const noexcept { return len_; }
  size_t capacity() const noexcept { return buf_.capacity() * 8; }
  void append(bool v) {
    advance(1);
    if (v) set_bit(buf_.data(), len_ - 1);
  }
  void append_n(size_t n, bool v);
  // Appends bits [offset, offset + len) of `bits`.
  void append_packed_range(const uint8_t* bits, size_t offset, size_t len);
  void append_buffer(const BooleanBuffer& b) { append_packed_range(b.inner().data(), b.offset(), b.len()); }
  void append_slice(std::span<const bool> values) {
    for (bool v : values) append(v);
  }
  void set_bit_at(size_t i, bool v) { set_bit_to(buf_.data(), i, v); }
  bool get_bit_at(size_t i) const { return get_bit(buf_.data(), i); }
  void advance(size_t n) {
    size_t new_len = len_ + n;
    size_t bytes = bit_bytes(new_len);
    if (bytes > buf_.size()) buf_.resize(bytes, 0);
    len_ = new_len;
  }
  void truncate(size_t n);
  // The bits so far; the builder is left empty.
  BooleanBuffer finish();
  const uint8_t* data() const noexcept { return buf_.data(); }

 private:
  MutableBuffer buf_;
  size_t len_ = 0;
};

// Builds an optional validity bitmap: nothing is allocated until the first
// null arrives.
class NullBufferBuilder {
 public:
  explicit NullBufferBuilder(size_t capacity = 0) : capacity_(capacity) {}
  void append_non_null() {
    if (bits_) {
      bits_->append(true);
    } else {
      ++len_;
    }
  }
  void append_n_non_nulls(size_t n) {
    if (bits_) {
      bits_->append_n(n, true);
    } else {
      len_ += n;
    }
  }
  void append_null() {
    materialize();
    bits_->append(false);
  }
  void append_n_nulls(size_t n) {
    materialize();
    bits_->append_n(n, false);
  }
  void append(bool valid) { valid ? append_non_null() : append_null(); }
  // Appends the validity of [offset, offset + len) of `nulls` (all valid when absent).
  void append_nulls_range(const std::optional<NullBuffer>& nulls, size_t offset, size_t len);
  size_t len() const noexcept { return bits_ ? bits_->len() : len_; }
  bool has_nulls() const noexcept { return bits_.has_value(); }
  std::optional<NullBuffer> finish();

 private:
  void materialize();
  std::optional<BooleanBufferBuilder> bits_;
  size_t len_ = 0;
  size_t capacity_ = 0;
};

// Buffer helpers for data read from storage.
// A buffer over the same memory when `bytes` starts at a multiple of
// `alignment` (a power of two), else an aligned copy.
Buffer buffer_from_bytes_aligned(pv::Bytes bytes, size_t alignment);
// An aligned copy of `bytes` zero-padded to `size` (>= bytes.size()).
Buffer copy_to_aligned_buffer(const pv::Bytes& bytes, size_t size);

}  // namespace pv::columnar
