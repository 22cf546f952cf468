#include "vexil_io/range_order.h"

#include <algorithm>

#include <fmt/format.h>

namespace vexil_io::scheduler {

vexil_core::Result<RequestMerge> merge_request(std::span<const ByteRange> ranges, uint64_t block_size) {
  for (const auto& r : ranges)
    if (r.end < r.start)
      return pv::Err(vexil_core::error::invalid_input_from_string(
          fmt::format("invalid byte range {}..{}: the end lies before the start", r.start, r.end)));
  // Empty ranges take part like any other: one may reach a neighbour within
  // the block size, or stand as a read of no bytes.
  std::vector<size_t> order(ranges.size());
  for (size_t k = 0; k < ranges.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ranges[a].start < ranges[b].start; });
  std::vector<ByteRange> sorted;
  sorted.reserve(order.size());
  for (size_t k : order) sorted.push_back(ranges[k]);
  std::vector<size_t> sorted_owner;
  RequestMerge out;
  out.merged = merge_ranges(sorted, block_size, &sorted_owner);
  out.owner.assign(ranges.size(), 0);
  for (size_t k = 0; k < order.size(); ++k) out.owner[order[k]] = sorted_owner[k];
  return out;
}

}  // namespace vexil_io::scheduler
