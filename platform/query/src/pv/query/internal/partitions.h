// One stream over every output partition of a plan, read one partition
// after the other (library-internal): what a repartition into one partition
// gives, and how the nodes that need their whole input (a sort, an
// aggregation) read it.
#pragma once

#include "pv/query/plan.h"
#include "pv/query/stream.h"

namespace pv::query::internal {

// The partitions of `input`, each in its own order, under the input's
// schema, for a node that reads them when first polled (a plan of one
// partition, other than a union, is started at once). Items each partition
// has in hand are handed out in hand (`next_in_hand`); a partition that
// cannot be started is an error item, and reading goes on with the next.
SendableRecordBatchStream sequential_partitions(ExecutionPlanRef input, TaskContextRef context);

// Hands `take` each item `stream` has in hand, in order: true once the
// stream has ended, false when its next item is to be awaited or `take`
// answers false (to stop there). An error of `take` ends the reading.
template <class Take>
QResult<bool> take_in_hand(RecordBatchStream& stream, Take&& take) {
  for (;;) {
    auto now = stream.next_in_hand();
    if (!now.ready) return false;
    if (!now.item) return true;
    if (!PV_TRY(take(std::move(*now.item)))) return false;
  }
}

}  // namespace pv::query::internal
