/*
 * Supplies the behaviour of readers that override nothing: read_ranges awaits read_range for one
 * range after another and joins the parts, while both blocking variants decline.
 */
#include "vexil_io/object_reader.h"

#include <cstring>

namespace vexil_io {

Task<os::Result<pv::Bytes>> ObjectReader::read_ranges(std::vector<std::pair<size_t, size_t>> ranges) const {
  // A lone range returns read_range's own buffer, sparing the copy into a joined one.
  if (ranges.size() == 1) co_return co_await read_range(ranges[0].first, ranges[0].second);
  size_t total = 0;
  // Ranges [0,4), [9,9) and [10,13) reserve 4 + 0 + 3 = 7 bytes; the comparison keeps the unsigned
  // subtraction from wrapping.
  for (const auto& [start, end] : ranges) total += end > start ? end - start : 0;
  std::vector<uint8_t> out;
  out.reserve(total);
  for (const auto& [start, end] : ranges) {
    if (end <= start) continue;
    auto part = co_await read_range(start, end);
    if (!part) co_return pv::Err(std::move(part).error());
    out.insert(out.end(), part.value().data(), part.value().data() + part.value().size());
  }
  co_return pv::Bytes::from_vector(std::move(out));
}

os::Result<pv::Bytes> ObjectReader::read_now(const std::vector<std::pair<size_t, size_t>>&) const {
  return pv::Err(os::Error::not_implemented());
}

std::optional<os::Result<pv::Bytes>> ObjectReader::read_at_once(const std::vector<std::pair<size_t, size_t>>&) const {
  return std::nullopt;
}

}  // namespace vexil_io
