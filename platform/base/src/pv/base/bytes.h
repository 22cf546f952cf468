// Bytes: the one immutable, reference-counted byte buffer of the project.
// Slices share the owner; wrapped foreign memory is released exactly once,
// when the last slice goes away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pv {

class Bytes {
 public:
  Bytes() = default;

  static Bytes copy_from(std::span<const uint8_t> data);
  static Bytes copy_from(std::string_view data);
  static Bytes from_vector(std::vector<uint8_t> data);
  static Bytes from_string(std::string data);
  // Memory that outlives the program (literals, static tables).
  static Bytes from_static(std::span<const uint8_t> data);
  // Memory owned by someone else; `release` runs once when the last
  // reference is dropped.
  static Bytes wrap(const uint8_t* data, size_t size, std::function<void()> release);
  // Memory kept alive by `owner`.
  static Bytes with_owner(std::shared_ptr<const void> owner, const uint8_t* data, size_t size);
  // A zero-filled buffer whose start is aligned to `alignment` bytes.
  static Bytes zeroed_aligned(size_t size, size_t alignment = 64);

  const uint8_t* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const uint8_t> span() const noexcept { return {data_, size_}; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }
  std::string to_string() const { return std::string(view()); }
  std::vector<uint8_t> to_vector() const { return {data_, data_ + size_}; }
  uint8_t operator[](size_t i) const noexcept { return data_[i]; }
  const uint8_t* begin() const noexcept { return data_; }
  const uint8_t* end() const noexcept { return data_ + size_; }

  // Zero-copy view of [offset, offset + length). Out-of-range requests are
  // clamped to the buffer; use checked_slice where that is an error.
  Bytes slice(size_t offset, size_t length) const;
  Bytes slice_from(size_t offset) const { return slice(offset, size_ > offset ? size_ - offset : 0); }
  // False when the range does not lie inside the buffer.
  bool checked_slice(size_t offset, size_t length, Bytes* out) const;

  // The owner shared by this buffer and its slices (null for empty and static buffers).
  const std::shared_ptr<const void>& owner() const noexcept { return owner_; }
  // True when both views share one allocation.
  bool same_owner(const Bytes& other) const noexcept { return owner_ && owner_ == other.owner_; }

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept { return a.view() == b.view(); }

 private:
  Bytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace pv
