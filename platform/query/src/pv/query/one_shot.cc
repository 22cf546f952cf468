/*
 * Wraps a stream that is already open as a leaf plan node and gives it away on the first execute.
 * The member stream_ is also the state: non-null means still available, null means taken. The
 * mutex covers both the taking and the test in exhausted(), which the display and debug texts go
 * through, so they change once the plan has started.
 */
#include "pv/query/one_shot.h"

#include <fmt/format.h>

namespace pv::query {

// The stream must not be null. Its schema is read before it is moved away because props_ is
// declared ahead of stream_.
OneShotExec::OneShotExec(SendableRecordBatchStream stream)
    : props_(PlanProperties::make(stream->schema(), Partitioning::round_robin(1))), stream_(std::move(stream)) {}

std::shared_ptr<const OneShotExec> OneShotExec::from_batch(RecordBatch batch) {
  auto schema = batch.schema();
  std::vector<RecordBatch> batches;
  batches.push_back(std::move(batch));
  return std::make_shared<const OneShotExec>(memory_stream(std::move(schema), std::move(batches)));
}

bool OneShotExec::exhausted() const {
  std::lock_guard lock(mutex_);
  return stream_ == nullptr;
}

std::string OneShotExec::debug() const {
  return fmt::format("OneShotExec {{ exhausted: {}, schema: {} }}", exhausted(), schema()->to_string());
}

std::string OneShotExec::display_line(DisplayFormat) const {
  std::string names;
  const SchemaRef s = schema();
  // Joined by position: a field with an empty name still takes its place.
  for (size_t i = 0; i < s->fields().size(); ++i) names += (i == 0 ? "" : ",") + s->fields()[i]->name();
  return fmt::format("OneShotStream: {}columns=[{}]", exhausted() ? "EXHAUSTED" : "", names);
}

QResult<ExecutionPlanRef> OneShotExec::with_new_children(std::vector<ExecutionPlanRef>) const {
  return pv::Err(QueryError::not_implemented("OneShotExec has no children to replace"));
}

QResult<SendableRecordBatchStream> OneShotExec::execute(size_t, TaskContextRef) const {
  SendableRecordBatchStream taken;
  {
    std::lock_guard lock(mutex_);
    taken = std::move(stream_);
    // Makes the null state certain whatever the move leaves behind; a later call then finds
    // nothing and fails.
    stream_.reset();
  }
  if (!taken) return pv::Err(QueryError::execution("OneShotExec has already been executed"));
  return taken;
}

}  // namespace pv::query
