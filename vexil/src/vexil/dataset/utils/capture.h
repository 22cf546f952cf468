// A batch stream that records the `_rowid` values of every batch it passes
// on and hands the batches on without that column.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>

#include <roaring/roaring64map.hh>

#include "pv/query/stream.h"
#include "vexil_core/error.h"

namespace vexil::dataset::utils {

// The row ids seen so far; shared by the stream and the operation that
// reads them once the stream has ended.
struct CapturedRowIds {
  mutable std::shared_mutex mu;
  Roaring64Map ids;
};
using CapturedRowIdsPtr = std::shared_ptr<CapturedRowIds>;

// Appends `values` to `ids`; they must rise strictly and start above every
// id already held. On a break the ids before it stay and the count of this
// call's appended ids is returned as the error text "integers are ordered
// up to the {}th element".
vexil_core::Result<void> append_ascending(Roaring64Map& ids, std::span<const uint64_t> values);

// Wraps `input`, whose schema must hold a `_rowid` column (else an
// `Internal` "Received a batch without row ids"). The output schema is the
// input's without `_rowid`. Per batch: ids out of order, a batch without
// `_rowid` or with one of another type become execution error items; input
// errors pass through untouched.
vexil_core::Result<pv::query::SendableRecordBatchStream> make_rowid_capture_stream(
    CapturedRowIdsPtr captured, pv::query::SendableRecordBatchStream input);

}  // namespace vexil::dataset::utils
