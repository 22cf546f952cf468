/*
 * Matches type URLs by their last segment alone, so differing prefixes do not matter, and derives
 * validity bits for blob rows from their positions and sizes.
 */
#include "vexil_core/encoding_urls.h"

#include <algorithm>

namespace vexil_core::encoding {

std::optional<std::string_view> type_url_name(std::string_view url) {
  auto p = url.rfind('/');
  if (p == std::string_view::npos) return std::nullopt;
  auto name = url.substr(p + 1);
  if (name.starts_with('.')) return std::nullopt;
  return name;
}

bool type_url_matches(std::string_view expected, std::string_view found) {
  auto e = type_url_name(expected), f = type_url_name(found);
  // Both names must exist before they are read, so two identical URLs without a slash still do not
  // match.
  return e && f && *e == *f;
}

pv::columnar::BooleanBuffer blob_validity(std::span<const uint64_t> positions, std::span<const uint64_t> sizes) {
  const size_t n = std::min(positions.size(), sizes.size());
  pv::columnar::BooleanBufferBuilder b(n);
  for (size_t i = 0; i < n; ++i) b.append(!(positions[i] == 1 && sizes[i] == 0));
  return b.finish();
}

}  // namespace vexil_core::encoding
