// The field table of the main document (begin, separator and end marks).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mangou/ole/doc/fib.h"

namespace mangou::ole::doc::parts::fields {

struct Field {
  std::optional<uint32_t> separator;
  uint32_t begin = 0;
  uint32_t end = 0;
  uint8_t kind = 38;
  uint8_t raw_kind = 0;
  bool has_separator = false;
  friend bool operator==(const Field&, const Field&) = default;
};

// Never fails in practice: damage gives an empty or shorter list.
pv::Result<std::vector<Field>, DocError> parse_fields(const Fib& fib, std::span<const uint8_t> table);

}  // namespace mangou::ole::doc::parts::fields
