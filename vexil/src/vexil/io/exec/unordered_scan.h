// First-format fragments read with output order given up: several
// fragments are drained at once and each batch is delivered as soon as it
// is read, whichever fragment it comes from.
#pragma once

#include <cstddef>

#include "pv/query/stream.h"
#include "vexil/io/exec/scan.h"
#include "vexil/io/exec/source.h"

namespace vexil::io::exec::scan {

// Drains up to `fragments_at_once` fragments of `fragments` together (all
// rows of each), keeping at most `batches_in_flight` batches read ahead of
// the consumer. A failed open or read is one error item; the other
// fragments go on. Nothing is read before the first pull; dropping the
// stream stops the reads at their next batch.
pv::query::SendableRecordBatchStream unordered_scan_stream(DatasetSourceRef dataset, FragmentList fragments,
                                                           SchemaPtr projection, const VexilScanConfig& config,
                                                           col::SchemaRef schema, size_t fragments_at_once,
                                                           size_t batches_in_flight);

}  // namespace vexil::io::exec::scan
