// Writing length-prefixed protobuf messages and the 16-byte file footer
// through a positioned writer: what the writers of first-format data files,
// manifests and vector index files end their files with.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pv/runtime/runtime.h"
#include "vexil_core/error.h"
#include "vexil_io/io_error.h"

namespace vexil_io::traits {

using vexil_core::Error;
using vexil_core::Location;
using pv::runtime::Task;

// Writing. A writer W offers
//   Task<pv::Result<size_t, IoError>> write(std::span<const uint8_t>)
//     the number of leading bytes taken (it may take fewer than offered);
//   tell(): the bytes taken so far, either a number or a Task of
//     vexil_core::Result<size_t>.

namespace detail {
template <class W>
Task<vexil_core::Status> write_fully(W& w, std::span<const uint8_t> data, Location loc) {
  while (!data.empty()) {
    auto n = co_await w.write(data);
    if (!n) co_return pv::Err(Error::io(pv::BoxError::from(std::move(n).error()), loc));
    if (*n == 0)
      co_return pv::Err(
          Error::io(pv::BoxError::from(IoError(IoErrorKind::WriteZero, "write zero")), loc));
    data = data.subspan(std::min<size_t>(*n, data.size()));
  }
  co_return vexil_core::Status();
}

template <class W>
Task<vexil_core::Result<uint64_t>> tell_of(W& w) {
  if constexpr (std::is_integral_v<decltype(w.tell())>) {
    co_return static_cast<uint64_t>(w.tell());
  } else {
    auto p = co_await w.tell();
    if (!p) co_return pv::Err(std::move(p).error());
    co_return static_cast<uint64_t>(*p);
  }
}

inline std::array<uint8_t, 8> le_bytes(uint64_t v, size_t n) {
  std::array<uint8_t, 8> out{};
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}
}  // namespace detail

// Writes `message` behind its length and gives the position of the length.
template <class W, class M>
Task<vexil_core::Result<uint64_t>> write_message(W& w, const M& message) {
  auto pos = co_await detail::tell_of(w);
  if (!pos) co_return pv::Err(std::move(pos).error());
  const size_t len = message.encoded_len();
  // The prefix holds 32 bits: a longer message is refused rather than
  // written behind a truncated length, which would leave a file whose
  // reader takes a wrong span of bytes for its metadata.
  if (len > std::numeric_limits<uint32_t>::max())
    co_return pv::Err(Error::io(pv::BoxError::from(
        IoError(IoErrorKind::InvalidInput, fmt::format("message of {} bytes does not fit a 32-bit length", len)))));
  auto prefix = detail::le_bytes(len, 4);
  auto st = co_await detail::write_fully(w, std::span<const uint8_t>(prefix.data(), 4), Location::current());
  if (!st) co_return pv::Err(std::move(st).error());
  std::vector<uint8_t> body(len);
  message.write_to(body.data());
  st = co_await detail::write_fully(w, std::span<const uint8_t>(body), Location::current());
  if (!st) co_return pv::Err(std::move(st).error());
  co_return *pos;
}

// Converts `record` with `to_message` (R -> M), writes the message and
// gives the position of its length.
template <class W, class R, class ToMessage>
Task<vexil_core::Result<uint64_t>> write_record(W& w, const R& record, ToMessage to_message) {
  auto message = to_message(record);
  co_return co_await write_message(w, message);
}

// Writes the footer: position, major, minor, then the magic bytes.
template <class W>
Task<vexil_core::Status> write_magics(W& w, uint64_t position, uint16_t major, uint16_t minor,
                                      std::span<const uint8_t> magic) {
  auto p = detail::le_bytes(position, 8);
  auto st = co_await detail::write_fully(w, std::span<const uint8_t>(p.data(), 8), Location::current());
  if (!st) co_return st;
  auto ma = detail::le_bytes(major, 2);
  st = co_await detail::write_fully(w, std::span<const uint8_t>(ma.data(), 2), Location::current());
  if (!st) co_return st;
  auto mi = detail::le_bytes(minor, 2);
  st = co_await detail::write_fully(w, std::span<const uint8_t>(mi.data(), 2), Location::current());
  if (!st) co_return st;
  st = co_await detail::write_fully(w, magic, Location::current());
  co_return st;
}

// The names the data-file, manifest and index writers also call these
// steps by: the same operations, not second copies.
template <class W, class M>
Task<vexil_core::Result<uint64_t>> write_length_prefixed_message(W& w, const M& message) {
  return write_message(w, message);
}

template <class W, class R, class ToMessage>
Task<vexil_core::Result<uint64_t>> write_struct(W& w, const R& record, ToMessage to_message) {
  return write_record(w, record, std::move(to_message));
}

template <class W>
Task<vexil_core::Status> write_footer_magics(W& w, uint64_t position, uint16_t major, uint16_t minor,
                                             std::span<const uint8_t> magic) {
  return write_magics(w, position, major, minor, magic);
}

}  // namespace vexil_io::traits

namespace vexil_io {
// The file tail is written under this name too.
using traits::write_magics;
}  // namespace vexil_io
