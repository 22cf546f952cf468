// The full-text query record that sargable queries carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexil_index::scalar::inverted {

struct FullTextSearchQuery {
  std::vector<std::string> columns;
  std::string query;
  std::optional<int64_t> limit;
  std::optional<float> wand_factor;

  friend bool operator==(const FullTextSearchQuery&, const FullTextSearchQuery&) = default;
};

}  // namespace vexil_index::scalar::inverted
