// Per-batch steps that a node may hand to its input, so that the input runs
// them where it makes its batches (on several threads at once, say) instead
// of the node running them one after another on its consumer.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "pv/query/plan.h"

namespace pv::query {

// What a node does with one batch of its input: the batch it passes on,
// nothing to drop the batch, or an error. A step may be called on several
// threads at once, with a different batch each.
using BatchStep = std::function<QResult<std::optional<RecordBatch>>(const RecordBatch&)>;
using BatchStepRef = std::shared_ptr<const BatchStep>;

// A plan node that can run a step on each of its non-empty batches as it
// makes them. The stream it returns holds, in the node's own order, the
// step's batches (with `schema`) and the step's errors as they are; its own
// failures keep the form its plain execution gives them, and the stream
// goes on after a step error as it would after the step ran above it.
class BatchStepSource {
 public:
  virtual ~BatchStepSource() = default;
  // Nothing when this execution cannot take the step: the caller then runs
  // it over the plain stream.
  virtual QResult<std::optional<SendableRecordBatchStream>> execute_with_step(size_t partition, TaskContextRef context,
                                                                              BatchStepRef step,
                                                                              SchemaRef schema) const = 0;
};

// `input` executed with `step` run on each of its batches: handed to the
// input when it takes steps, else run over its plain stream here. Batches
// the step drops are not passed on; errors of the step are passed on and
// the stream goes on.
QResult<SendableRecordBatchStream> execute_with_batch_step(const ExecutionPlanRef& input, size_t partition,
                                                           TaskContextRef context, BatchStepRef step, SchemaRef schema);

}  // namespace pv::query
