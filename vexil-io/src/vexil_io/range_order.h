// The merged reads of a request whose ranges come in any order, and the read
// each requested range lies in, so that results go back in request order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vexil_core/error.h"
#include "vexil_io/scheduler.h"

namespace vexil_io::scheduler {

struct RequestMerge {
  // The owner of an empty range: it reads nothing and gets empty bytes.
  static constexpr size_t kNone = SIZE_MAX;
  // In start order; neighbours closer than the block size are one read.
  std::vector<ByteRange> merged;
  // For each requested range, the index of its read in `merged`.
  std::vector<size_t> owner;
};

// Fails on a range whose end lies before its start. Empty ranges do not
// widen a merged read.
vexil_core::Result<RequestMerge> merge_request(std::span<const ByteRange> ranges, uint64_t block_size);

}  // namespace vexil_io::scheduler
