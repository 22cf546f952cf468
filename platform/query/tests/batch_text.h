// Batches as text, for comparing query results: values of a row separated
// by ":", rows by " ", batches by " | ".
#pragma once

#include <string>
#include <vector>

#include "pv/columnar/record_batch.h"

namespace pv::query::testing {

inline std::string render(const std::vector<columnar::RecordBatch>& batches) {
  std::string out;
  for (const auto& b : batches) {
    if (!out.empty()) out += " | ";
    std::string rows;
    for (int64_t r = 0; r < b.num_rows(); ++r) {
      if (!rows.empty()) rows += " ";
      for (size_t c = 0; c < b.num_columns(); ++c) {
        if (c) rows += ":";
        rows += b.column(c)->is_null(r) ? "null" : b.column(c)->value_to_string(r);
      }
    }
    out += rows;
  }
  return out;
}

}  // namespace pv::query::testing
