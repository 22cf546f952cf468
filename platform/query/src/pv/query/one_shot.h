// A leaf node that replays a stream which is already open, exactly once: a
// plan containing it can be started only once.
#pragma once

#include <mutex>

#include "pv/query/plan.h"

namespace pv::query {

class OneShotExec final : public ExecutionPlan {
 public:
  explicit OneShotExec(SendableRecordBatchStream stream);
  // A stream that yields `batch` once, then ends.
  static std::shared_ptr<const OneShotExec> from_batch(RecordBatch batch);

  // "OneShotExec { exhausted: false, schema: ... }".
  std::string debug() const override;
  // "OneShotStream: columns=[a,b]", "OneShotStream: EXHAUSTEDcolumns=[a,b]"
  // once the stream was taken; the same in every format.
  std::string display_line(DisplayFormat format) const override;
  std::string_view name() const override { return "OneShotExec"; }
  const PlanProperties& properties() const override { return props_; }
  std::vector<ExecutionPlanRef> children() const override { return {}; }
  // Refused: the node has no children.
  QResult<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> children) const override;
  // Hands out the stream for any partition number; later calls fail with
  // "OneShotExec has already been executed".
  QResult<SendableRecordBatchStream> execute(size_t partition, TaskContextRef context) const override;

  bool exhausted() const;

 private:
  PlanProperties props_;
  mutable std::mutex mutex_;
  mutable SendableRecordBatchStream stream_;
};

}  // namespace pv::query
