/*
 * Pulls the fixed fields out of a file's tail, trims file paths to table-relative form and splits
 * row addresses by fragment. A caller fetches the tail with one bounded read, then takes the
 * metadata position and the version from it. Both are found by counting back from the buffer's
 * end, so a buffer cut off early gives wrong numbers, not an error. The detail functions serve the
 * message templates in the header, which check lengths before they load or slice.
 */
#include "vexil_io/utils.h"

#include <cstring>

#include "pv/base/debug.h"

namespace vexil_io::utils {

namespace {
Error insufficient(const pv::Bytes& tail, Location loc) {
  return Error::io(pv::BoxError::msg(fmt::format("does not have sufficient data, len: {}, bytes: {}", tail.size(),
                                                 pv::debug_string(pv::byte_str(tail.span())))),
                   loc);
}
// Builds the value byte by byte, so neither alignment nor host byte order matters: bytes 01 02
// give 0x0201. `n` must not exceed 8, or the shift would pass the width of the result.
uint64_t load_le(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}
}  // namespace

vexil_core::Result<uint64_t> read_metadata_offset(const pv::Bytes& tail) {
  if (tail.size() < 16) return pv::Err(insufficient(tail, Location::current()));
  return load_le(tail.data() + tail.size() - 16, 8);
}

// Asks for 8 bytes, not 16, because the version pair starts 8 bytes before the end.
vexil_core::Result<std::pair<uint16_t, uint16_t>> read_version(const pv::Bytes& tail) {
  if (tail.size() < 8) return pv::Err(insufficient(tail, Location::current()));
  const uint8_t* p = tail.data() + tail.size() - 8;
  return std::pair<uint16_t, uint16_t>(static_cast<uint16_t>(load_le(p, 2)), static_cast<uint16_t>(load_le(p + 2, 2)));
}

Task<os::Result<pv::Bytes>> read_file_tail(const ObjectReader& reader) {
  auto size = co_await reader.size();
  if (!size) co_return pv::Err(std::move(size).error());
  co_return co_await reader.read_range(tail_start(reader, *size), *size);
}

uint64_t tail_start(const ObjectReader& reader, uint64_t size) {
  const uint64_t b = reader.block_size();
  // The comparison keeps the unsigned subtraction from wrapping: size 100 with block 4096 starts
  // at 0.
  return size >= b ? size - b : 0;
}

std::string table_relative_path(const os::Path& path, std::string_view dir) {
  const std::string_view text = path.as_str();
  std::vector<std::string_view> parts;
  // With `<=`, a trailing slash still yields an empty last segment, so joining the parts restores
  // the text exactly.
  for (size_t start = 0; start <= text.size();) {
    size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    parts.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  // `at` ends one past the match, which leaves 0 to mean not found. For "data/x/data/a" and "data"
  // it stops at 3.
  size_t at = parts.size();
  while (at > 0 && parts[at - 1] != dir) --at;
  if (at == 0) return std::string(text);
  size_t first = at - 1;
  if (first > 0 && parts[first - 1] == "_blobs") --first;
  std::string out;
  for (size_t i = first; i < parts.size(); ++i) {
    if (i > first) out += '/';
    out += parts[i];
  }
  return out;
}

namespace detail {

uint32_t load_u32_le(const uint8_t* p) { return static_cast<uint32_t>(load_le(p, 4)); }

Error framing_too_short(size_t available, Location loc) {
  return Error::io(
      pv::BoxError::msg(fmt::format("not enough bytes for a length-prefixed message: {} available", available)), loc);
}

Error framing_past_end(uint64_t length, size_t available, Location loc) {
  return Error::io(
      pv::BoxError::msg(fmt::format(
          "length-prefixed message of {} bytes runs past the end of the data ({} bytes available)", length, available)),
      loc);
}

Error decode_failed(pv::BoxError e, Location loc) { return Error::io(std::move(e), loc); }

Error file_too_small(Location loc) { return Error::io(pv::BoxError::msg("file size is too small"), loc); }

Error store_error(os::Error e, Location loc) {
  return vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(e)), loc);
}

pv::Bytes concat(const pv::Bytes& a, const pv::Bytes& b) {
  std::vector<uint8_t> out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.data(), a.data() + a.size());
  out.insert(out.end(), b.data(), b.data() + b.size());
  return pv::Bytes::from_vector(std::move(out));
}

}  // namespace detail

void group_addresses_by_fragment(std::span<const uint64_t> addresses, FragmentGroups& groups) {
  // The high 32 bits are the fragment and the low 32 the offset: 0x0000000200000005 appends 5 to
  // group 2. Repeated addresses stay repeated.
  for (uint64_t a : addresses) groups[static_cast<uint32_t>(a >> 32)].push_back(static_cast<uint32_t>(a));
}

void union_in_place(vexil_core::utils::mask::RowIdTreeMap& target, vexil_core::utils::mask::RowIdTreeMap source) {
  vexil_core::utils::mask::row_id_tree_map_union_assign(target, std::move(source));
}

}  // namespace vexil_io::utils
