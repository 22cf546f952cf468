/*
 * Converts a buffer between its forms and copies bytes only where a form requires it. Code that
 * needs one contiguous span goes through as_bytes, which joins pieces on first use, while size,
 * slicing, cloning and into_pieces work on the pieces directly. Conversion to a single shared
 * allocation happens in make_shared_in_place, after which repr_ holds a pv::Bytes, so the std::get
 * calls that follow it cannot throw.
 */
#include "vexil_encoding/buffer.h"

#include <cstring>

#include <fmt/format.h>

namespace vexil_encoding::buffer {

using vexil_core::Error;

namespace {

bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

std::string preview(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "0x";
  size_t n = bytes.size() > 10 ? 10 : bytes.size();
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  if (bytes.size() > 10) out += "...";
  return out;
}

}  // namespace

VexilBuffer VexilBuffer::from_shared_bytes(pv::Bytes bytes, uint64_t bytes_per_value) {
  // A 4-byte width at address 0x1002 is copied, while a 12-byte width is not a power of two and is
  // shared wherever it starts. Width 0 fails the first test, so the modulo never divides by 0.
  if (is_power_of_two(bytes_per_value) && reinterpret_cast<uintptr_t>(bytes.data()) % bytes_per_value != 0)
    return VexilBuffer(bytes.to_vector());
  return VexilBuffer(std::move(bytes));
}

VexilBuffer VexilBuffer::from_pieces(std::vector<pv::Bytes> pieces) {
  if (pieces.empty()) return VexilBuffer(pv::Bytes());
  if (pieces.size() == 1) return VexilBuffer(std::move(pieces[0]));
  // Pieces lives on the heap because its once_flag can be neither moved nor copied, while the
  // buffer has to stay movable. This form starts with at least two parts.
  auto p = std::make_unique<Pieces>();
  for (const auto& b : pieces) p->size += b.size();
  p->parts = std::move(pieces);
  VexilBuffer out;
  out.repr_ = std::move(p);
  return out;
}

std::span<const uint8_t> VexilBuffer::Pieces::join() const {
  // The parts are kept after the join, so later clones and slices still share them; until the
  // buffer is converted or dropped, the bytes are held twice.
  std::call_once(joining, [this] {
    joined.reserve(size);
    for (const auto& b : parts) joined.insert(joined.end(), b.data(), b.data() + b.size());
  });
  return {joined.data(), joined.size()};
}

std::span<const uint8_t> VexilBuffer::as_bytes() const noexcept {
  if (const auto* b = std::get_if<pv::Bytes>(&repr_)) return b->span();
  if (const auto* p = std::get_if<std::unique_ptr<Pieces>>(&repr_)) return (*p)->join();
  const auto& v = std::get<std::vector<uint8_t>>(repr_);
  return {v.data(), v.size()};
}

size_t VexilBuffer::size() const noexcept {
  if (const auto* p = std::get_if<std::unique_ptr<Pieces>>(&repr_)) return (*p)->size;
  return as_bytes().size();
}

std::vector<pv::Bytes> VexilBuffer::into_pieces() && {
  if (auto* p = std::get_if<std::unique_ptr<Pieces>>(&repr_)) {
    // The list is taken out before repr_ is assigned, since that assignment destroys the Pieces;
    // the buffer is left empty and Owned.
    std::vector<pv::Bytes> parts = std::move((*p)->parts);
    repr_ = std::vector<uint8_t>{};
    return parts;
  }
  std::vector<pv::Bytes> out;
  out.push_back(std::move(*this).into_bytes());
  return out;
}

void VexilBuffer::make_shared_in_place() {
  if (auto* p = std::get_if<std::unique_ptr<Pieces>>(&repr_)) {
    (*p)->join();
    // The bytes go through a local because assigning to repr_ destroys the Pieces that holds them.
    // The Owned list this leaves is then picked up by the next step and becomes shared.
    std::vector<uint8_t> joined = std::move((*p)->joined);
    repr_ = std::move(joined);
  }
  if (auto* v = std::get_if<std::vector<uint8_t>>(&repr_)) {
    pv::Bytes shared = pv::Bytes::from_vector(std::move(*v));
    repr_ = std::move(shared);
  }
}

VexilBuffer VexilBuffer::share_and_clone() {
  // Pieces are shared already and try_clone succeeds for them, so nothing is joined here.
  if (in_pieces()) return std::move(*try_clone());
  make_shared_in_place();
  return VexilBuffer(std::get<pv::Bytes>(repr_));
}

VexilBuffer VexilBuffer::into_shared() && {
  if (in_pieces()) return std::move(*this);
  make_shared_in_place();
  return VexilBuffer(std::move(std::get<pv::Bytes>(repr_)));
}

pv::Bytes VexilBuffer::into_bytes() && {
  make_shared_in_place();
  return std::move(std::get<pv::Bytes>(repr_));
}

pv::columnar::Buffer VexilBuffer::into_arrow_buffer() && { return pv::columnar::Buffer(std::move(*this).into_bytes()); }

vexil_core::Result<VexilBuffer> VexilBuffer::try_clone(vexil_core::Location loc) const {
  if (const auto* b = std::get_if<pv::Bytes>(&repr_)) return VexilBuffer(*b);
  // The clone gets its own Pieces and once_flag: if both buffers are read as one span, each joins
  // its own list.
  if (const auto* p = std::get_if<std::unique_ptr<Pieces>>(&repr_)) return from_pieces((*p)->parts);
  return pv::Err(Error::internal("try_clone called on an owned buffer", loc));
}

vexil_core::Result<VexilBuffer> VexilBuffer::slice_bytes(uint64_t offset, uint64_t length) const {
  // A sum that wraps becomes UINT64_MAX, so offset 8 with length UINT64_MAX fails the check below
  // instead of passing as 7.
  uint64_t end = offset + length < offset ? UINT64_MAX : offset + length;
  if (end > size())
    return pv::Err(Error::internal("the offset + length of the sliced Buffer cannot exceed the existing length"));
  if (const auto* b = std::get_if<pv::Bytes>(&repr_)) return VexilBuffer(b->slice(offset, length));
  if (const auto* p = std::get_if<std::unique_ptr<Pieces>>(&repr_)) {
    // The pieces the range covers, the first and last cut to it.
    std::vector<pv::Bytes> parts;
    for (const auto& b : (*p)->parts) {
      if (length == 0) break;
      // With pieces of 4 and 6 bytes, offset 3 and length 5 take 1 byte of the first piece, then,
      // with offset 0 and length 4, the first 4 of the second. Empty pieces are skipped here too.
      if (offset >= b.size()) {
        offset -= b.size();
        continue;
      }
      const uint64_t n = std::min<uint64_t>(length, b.size() - offset);
      parts.push_back(b.slice(size_t(offset), size_t(n)));
      offset = 0;
      length -= n;
    }
    if (parts.size() == 1) return VexilBuffer(std::move(parts[0]));
    return from_pieces(std::move(parts));
  }
  auto bytes = as_bytes().subspan(offset, length);
  return VexilBuffer(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

vexil_core::Status VexilBuffer::check_divisible(size_t element_size) const {
  if (size() % element_size != 0)
    return pv::Err(
        Error::internal(fmt::format("attempt to borrow_to_typed_slice to data type of size {} but we have {} "
                                    "bytes which isn't evenly divisible",
                                    element_size, size())));
  return {};
}

pv::Bytes VexilBuffer::aligned_copy(size_t alignment) const {
  (void)alignment;  // columnar allocations are 128-byte aligned, enough for every element width
  return pv::columnar::Buffer::copy_from(as_bytes()).bytes();
}

VexilBuffer VexilBuffer::concat_buffers(std::vector<VexilBuffer> buffers) {
  if (buffers.size() == 1) return std::move(buffers[0]);
  size_t total = 0;
  for (const auto& b : buffers) total += b.size();
  std::vector<uint8_t> out;
  out.reserve(total);
  for (const auto& b : buffers) {
    auto s = b.as_bytes();
    out.insert(out.end(), s.begin(), s.end());
  }
  return VexilBuffer(std::move(out));
}

vexil_core::Result<VexilBuffer> VexilBuffer::zip_into_one(std::vector<std::pair<VexilBuffer, uint64_t>> buffers,
                                                          uint64_t num_values) {
  std::vector<size_t> widths;
  size_t row_bytes = 0;
  for (const auto& [buf, bits] : buffers) {
    if (bits % 8 != 0)
      return pv::Err(vexil_core::error::invalid_input_from_string(fmt::format(
          "VexilBuffer::zip_into_one only supports full-byte buffers currently and received a buffer with {} bits per "
          "value",
          bits)));
    widths.push_back(size_t(bits / 8));
    row_bytes += size_t(bits / 8);
  }
  // Dividing the size avoids a product of num_values and width that could wrap. Once this passes,
  // each copy below stays inside its input; zero-width inputs add nothing to a row and are exempt.
  for (size_t k = 0; k < buffers.size(); ++k)
    if (buffers[k].first.size() / (widths[k] ? widths[k] : 1) < num_values && widths[k] != 0)
      return pv::Err(Error::internal(fmt::format("zip_into_one: input {} holds fewer than {} values", k, num_values)));
  // Inputs a of 16 bits and b of 8 bits give row_bytes 3, so 2 values fill 6 bytes: a0 a1 b0 a2 a3
  // b1.
  std::vector<uint8_t> out(size_t(num_values) * row_bytes, 0);
  uint8_t* dst = out.data();
  for (uint64_t r = 0; r < num_values; ++r) {
    for (size_t k = 0; k < buffers.size(); ++k) {
      if (widths[k] == 0) continue;
      std::memcpy(dst, buffers[k].first.data() + r * widths[k], widths[k]);
      dst += widths[k];
    }
  }
  return VexilBuffer(std::move(out));
}

void VexilBuffer::debug_fmt(pv::DebugWriter& w) const {
  // Printing a buffer held in pieces joins them, since the preview reads one span.
  w.write(fmt::format("VexilBuffer::{}(bytes={} #bytes={})", is_borrowed() ? "Borrowed" : "Owned", preview(as_bytes()),
                      size()));
}

}  // namespace vexil_encoding::buffer
