// The full-text query record that sargable queries carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pv/base/debug.h"

namespace vexil_index::scalar::inverted {

struct FullTextSearchQuery {
  std::vector<std::string> columns;
  std::string query;
  std::optional<int64_t> limit;
  std::optional<float> wand_factor;

  friend bool operator==(const FullTextSearchQuery&, const FullTextSearchQuery&) = default;

  // FullTextSearchQuery { columns: [..], query: "..", limit: Some(..) | None,
  // wand_factor: Some(..) | None }
  void debug_fmt(pv::DebugWriter& w) const {
    w.record("FullTextSearchQuery")
        .field("columns", columns)
        .field("query", query)
        .field("limit", limit)
        .field("wand_factor", wand_factor)
        .finish();
  }
};

// The query searching `columns` instead of its own, when given.
inline FullTextSearchQuery full_text_query_with_columns(FullTextSearchQuery query,
                                                        std::optional<std::vector<std::string>> columns) {
  if (columns) query.columns = std::move(*columns);
  return query;
}

}  // namespace vexil_index::scalar::inverted
