// How a stored encoding description's type URL is matched, and the null
// rule of blob description rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pv/columnar/buffer.h"

namespace vexil_core::encoding {

// The message name of a type URL: the text after its last "/"; none without
// "/" or when the name starts with ".".
std::optional<std::string_view> type_url_name(std::string_view url);
// Whether a stored URL may be decoded as the expected message.
bool type_url_matches(std::string_view expected, std::string_view found);

// One validity bit per row: a row is null exactly when its position is 1 and
// its size 0. Walks the shorter of the two lists.
pv::columnar::BooleanBuffer blob_validity(std::span<const uint64_t> positions, std::span<const uint64_t> sizes);

}  // namespace vexil_core::encoding
