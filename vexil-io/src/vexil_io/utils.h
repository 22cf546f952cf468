// Length-prefixed protobuf messages and the 16-byte file footer: reading
// them from files and buffers (traits.h writes them). Also the
// fragment-keyed row-set helpers that sit beside them.
//
// A length-prefixed message at position P: a u32 little-endian length L,
// then L bytes of the encoded message. The footer, the last 16 bytes of a
// file: u64 position of the main message, u16 major, u16 minor, magic.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pv/base/bytes.h"
#include "vexil_core/error.h"
#include "vexil_core/utils/mask.h"
#include "vexil_io/io_error.h"
#include "vexil_io/object_reader.h"
#include "vexil_io/traits.h"

namespace vexil_io::utils {

using vexil_core::Error;
using vexil_core::Location;

inline constexpr size_t kFooterSize = 16;
inline constexpr uint8_t kMagic[4] = {'V', 'E', 'X', 'L'};

// The metadata position stored in the last 16 bytes of `tail` (a buffer
// that ends where the file ends).
vexil_core::Result<uint64_t> read_metadata_offset(const pv::Bytes& tail);
// The (major, minor) format version stored in the footer of `tail`.
vexil_core::Result<std::pair<uint16_t, uint16_t>> read_version(const pv::Bytes& tail);

// The last block of the file (the whole file when it is no longer than one
// block). Store errors come back unconverted.
Task<os::Result<pv::Bytes>> read_file_tail(const ObjectReader& reader);
// Where that read starts in a file of `size` bytes.
uint64_t tail_start(const ObjectReader& reader, uint64_t size);

// A file's path as seen from its table: from the last `dir` segment on
// ("_versions/12.manifest", "data/a.vexil"), with the blob dataset's
// "_blobs/" in front when the file belongs to it. The whole path when it
// holds no such segment.
std::string table_relative_path(const os::Path& path, std::string_view dir);

namespace detail {
uint32_t load_u32_le(const uint8_t* p);
Error framing_too_short(size_t available, Location loc = Location::current());
Error framing_past_end(uint64_t length, size_t available, Location loc = Location::current());
Error decode_failed(pv::BoxError e, Location loc = Location::current());
Error file_too_small(Location loc = Location::current());
Error store_error(os::Error e, Location loc = Location::current());
// Joins two buffers into one contiguous buffer.
pv::Bytes concat(const pv::Bytes& a, const pv::Bytes& b);

template <class M>
vexil_core::Result<M> decode_body(const pv::Bytes& buf, uint32_t len) {
  auto m = M::decode(buf.slice(4, len));
  if (!m) return pv::Err(decode_failed(pv::BoxError::from(std::move(m).error())));
  return std::move(m).value();
}
}  // namespace detail

// The message whose length prefix is the first byte of `buf`; bytes after
// the message (a footer, say) are ignored.
template <class M>
vexil_core::Result<M> read_message_from_buffer(const pv::Bytes& buf) {
  if (buf.size() < 4) return pv::Err(detail::framing_too_short(buf.size()));
  uint32_t len = detail::load_u32_le(buf.data());
  if (buf.size() - 4 < len) return pv::Err(detail::framing_past_end(len, buf.size()));
  return detail::decode_body<M>(buf, len);
}

// `convert` turns the message into the engine record: M&& -> Result<R>.
template <class M, class Convert>
auto read_struct_from_buffer(const pv::Bytes& buf, Convert convert) -> decltype(convert(std::declval<M>())) {
  auto m = read_message_from_buffer<M>(buf);
  if (!m) return pv::Err(std::move(m).error());
  return convert(std::move(m).value());
}

// The message stored at `position`: one read of at most one block from
// there, and a second read of the rest when the message is longer.
template <class M>
Task<vexil_core::Result<M>> read_message(const ObjectReader& reader, uint64_t position) {
  auto size = co_await reader.size();
  if (!size) co_return pv::Err(detail::store_error(std::move(size).error()));
  const uint64_t file_size = *size;
  if (position > file_size) co_return pv::Err(detail::file_too_small());
  if (file_size - position < 4) co_return pv::Err(detail::framing_too_short(file_size - position));
  const uint64_t block = reader.block_size();
  const uint64_t first_end = block > file_size - position ? file_size : position + block;
  auto first = co_await reader.read_range(position, first_end);
  if (!first) co_return pv::Err(detail::store_error(std::move(first).error()));
  pv::Bytes buf = std::move(first).value();
  if (buf.size() < 4) co_return pv::Err(detail::framing_too_short(buf.size()));
  const uint32_t len = detail::load_u32_le(buf.data());
  const uint64_t needed = uint64_t(len) + 4;
  if (needed <= buf.size()) co_return detail::decode_body<M>(buf, len);
  // The message continues past the first block.
  if (needed > file_size - position) co_return pv::Err(detail::framing_past_end(len, file_size - position));
  auto second = co_await reader.read_range(first_end, position + needed);
  if (!second) co_return pv::Err(detail::store_error(std::move(second).error()));
  pv::Bytes joined = detail::concat(buf, second.value());
  if (joined.size() < needed) co_return pv::Err(detail::framing_past_end(len, joined.size()));
  co_return detail::decode_body<M>(joined, len);
}

template <class M, class Convert>
auto read_struct(const ObjectReader& reader, uint64_t position, Convert convert)
    -> Task<decltype(convert(std::declval<M>()))> {
  auto m = co_await read_message<M>(reader, position);
  if (!m) co_return pv::Err(std::move(m).error());
  co_return convert(std::move(m).value());
}

// ---------------------------------------------------------------------------
// Row sets keyed by fragment.

using FragmentGroups = std::map<uint32_t, std::vector<uint32_t>>;

// Appends the offset of each address to its fragment's list, in input order.
void group_addresses_by_fragment(std::span<const uint64_t> addresses, FragmentGroups& groups);

// Adds `source` into `target`; a Full selection wins over a partial one.
void union_in_place(vexil_core::utils::mask::RowIdTreeMap& target, vexil_core::utils::mask::RowIdTreeMap source);

}  // namespace vexil_io::utils
