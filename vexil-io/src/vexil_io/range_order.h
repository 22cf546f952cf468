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
  // In start order; neighbours at most the block size apart are one read.
  std::vector<ByteRange> merged;
  // For each requested range, the index of its read in `merged`.
  std::vector<size_t> owner;
};

// Fails on a range whose end lies before its start. An empty range merges
// as any other: it may widen a read up to its position, and one that no
// neighbour reaches is a read of no bytes.
vexil_core::Result<RequestMerge> merge_request(std::span<const ByteRange> ranges, uint64_t block_size);

// The error of a read that the store failed with `store_error`.
vexil_core::Error read_failure(pv::BoxError store_error);

// The failure of a request one of whose reads failed with `read_error`,
// whichever road read it: the queue's, or a read made in place.
vexil_core::Error failed_request(vexil_core::Error read_error);

}  // namespace vexil_io::scheduler
