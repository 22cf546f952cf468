// Byte buffers of the encoding layer.
//
// `VexilBuffer` holds raw little-endian bytes in one of two forms:
//   Borrowed  immutable shared bytes (`pv::Bytes`): clone and slice never copy;
//             the start may sit anywhere inside a larger allocation.
//   Owned     an exclusively held byte list; sharing it first turns it into
//             Borrowed, handing the list's storage over without a copy.
// Borrowed bytes may also be held as consecutive shared pieces
// (`from_pieces`): their bytes in order, joined into one list the first
// time they are read as one span; clones and slices share the pieces, and a
// writer that takes them piece by piece never joins them.
// A buffer only ever moves from Owned to Borrowed. Copies are made by a
// slice of an Owned buffer, by concatenation, by interleaving, by
// `from_shared_bytes` on misaligned input, by a typed view of misaligned
// bytes (which leaves the buffer as it was) and by the join of pieces.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pv/base/bytes.h"
#include "pv/base/debug.h"
#include "pv/columnar/buffer.h"
#include "vexil_core/error.h"

namespace vexil_encoding::buffer {

// A shared typed view over bytes: the bytes keep their allocation alive.
template <class T>
class TypedSlice {
 public:
  TypedSlice() = default;
  explicit TypedSlice(pv::Bytes bytes) : bytes_(std::move(bytes)) {}
  std::span<const T> values() const noexcept {
    return {reinterpret_cast<const T*>(bytes_.data()), bytes_.size() / sizeof(T)};
  }
  size_t size() const noexcept { return bytes_.size() / sizeof(T); }
  const T& operator[](size_t i) const noexcept { return values()[i]; }
  const pv::Bytes& bytes() const noexcept { return bytes_; }

 private:
  pv::Bytes bytes_;
};

class VexilBuffer {
 public:
  // An empty Owned buffer.
  VexilBuffer() : repr_(std::vector<uint8_t>{}) {}
  // Owned from an owned byte list; Borrowed from shared bytes.
  explicit VexilBuffer(std::vector<uint8_t> owned) : repr_(std::move(owned)) {}
  explicit VexilBuffer(pv::Bytes borrowed) : repr_(std::move(borrowed)) {}
  explicit VexilBuffer(const pv::columnar::Buffer& borrowed) : repr_(borrowed.bytes()) {}

  VexilBuffer(VexilBuffer&&) noexcept = default;
  VexilBuffer& operator=(VexilBuffer&&) noexcept = default;
  VexilBuffer(const VexilBuffer&) = delete;
  VexilBuffer& operator=(const VexilBuffer&) = delete;

  // Bytes delivered by the I/O layer for values of `bytes_per_value` bytes
  // (at least 1): copied into an Owned list when the width is a power of
  // two and the start is not a multiple of it, otherwise shared.
  static VexilBuffer from_shared_bytes(pv::Bytes bytes, uint64_t bytes_per_value);

  // A list of 1-, 2-, 4- or 8-byte numbers as Borrowed bytes, without a copy.
  template <class T>
  static VexilBuffer from_typed_list(std::vector<T> list) {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    if (list.empty()) return VexilBuffer(pv::Bytes());
    auto owner = std::make_shared<std::vector<T>>(std::move(list));
    const auto* p = reinterpret_cast<const uint8_t*>(owner->data());
    size_t n = owner->size() * sizeof(T);
    return VexilBuffer(pv::Bytes::with_owner(std::move(owner), p, n));
  }

  // A Borrowed buffer of the pieces' bytes in order, made without a copy.
  static VexilBuffer from_pieces(std::vector<pv::Bytes> pieces);

  bool is_borrowed() const noexcept { return !std::holds_alternative<std::vector<uint8_t>>(repr_); }
  bool is_owned() const noexcept { return !is_borrowed(); }
  bool in_pieces() const noexcept { return std::holds_alternative<std::unique_ptr<Pieces>>(repr_); }
  // The bytes as one span; pieces are joined here once.
  std::span<const uint8_t> as_bytes() const noexcept;
  const uint8_t* data() const noexcept { return as_bytes().data(); }
  size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }

  // Calls `visit(std::span<const uint8_t>)` on the bytes in order, one
  // span per piece (one for a buffer not held in pieces), joining nothing.
  template <class F>
  void for_each_piece(F&& visit) const {
    if (const auto* p = std::get_if<std::unique_ptr<Pieces>>(&repr_)) {
      for (const auto& b : (*p)->parts) visit(b.span());
      return;
    }
    visit(as_bytes());
  }
  // The bytes as shared pieces in order, without a copy.
  std::vector<pv::Bytes> into_pieces() &&;

  // Converts an Owned buffer to Borrowed in place (no copy) and returns a
  // clone sharing the bytes.
  VexilBuffer share_and_clone();
  // The same bytes as Borrowed.
  VexilBuffer into_shared() &&;
  pv::Bytes into_bytes() &&;
  // The bytes as a columnar buffer, without a copy.
  pv::columnar::Buffer into_arrow_buffer() &&;
  // A cheap clone of a Borrowed buffer; Internal error for an Owned one.
  vexil_core::Result<VexilBuffer> try_clone(vexil_core::Location loc = vexil_core::Location::current()) const;

  // Bytes [offset, offset + length): a view of a Borrowed buffer, a copy of
  // an Owned one. A range past the end is a caller error (Internal).
  vexil_core::Result<VexilBuffer> slice_bytes(uint64_t offset, uint64_t length) const;

  // A typed view of 1-, 2-, 4-, 8- or 16-byte elements. Aligned bytes are
  // shared (an Owned buffer becomes Borrowed); misaligned ones are copied
  // into an aligned region and the buffer is left as it was. A length that
  // is not a multiple of the element size is a caller error (Internal).
  template <class T>
  vexil_core::Result<TypedSlice<T>> borrow_to_typed_slice() {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8 || sizeof(T) == 16);
    PV_TRY(check_divisible(sizeof(T)));
    if (reinterpret_cast<uintptr_t>(data()) % alignof(T) == 0) {
      make_shared_in_place();
      return TypedSlice<T>(std::get<pv::Bytes>(repr_));
    }
    return TypedSlice<T>(aligned_copy(alignof(T)));
  }

  // All bytes of the list in order: a list of one buffer returns it as is;
  // none gives an empty Owned buffer.
  static VexilBuffer concat_buffers(std::vector<VexilBuffer> buffers);

  // Interleaves fixed-width columns value by value: row r of the result is
  // value r of each input in input order. Widths must be whole bytes.
  static vexil_core::Result<VexilBuffer> zip_into_one(std::vector<std::pair<VexilBuffer, uint64_t>> buffers,
                                                      uint64_t num_values);

  // VexilBuffer::Borrowed(bytes=0x0001... #bytes=12)
  void debug_fmt(pv::DebugWriter& w) const;

 private:
  vexil_core::Status check_divisible(size_t element_size) const;
  void make_shared_in_place();
  pv::Bytes aligned_copy(size_t alignment) const;

  // Pieces are joined at most once, whichever thread reads them first.
  struct Pieces {
    std::vector<pv::Bytes> parts;
    size_t size = 0;
    mutable std::once_flag joining;
    mutable std::vector<uint8_t> joined;
    std::span<const uint8_t> join() const;
  };

  std::variant<pv::Bytes, std::vector<uint8_t>, std::unique_ptr<Pieces>> repr_;
};

}  // namespace vexil_encoding::buffer
