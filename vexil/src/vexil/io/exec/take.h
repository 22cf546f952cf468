// The take node: fetches further columns of the dataset for the rows its
// child delivers with their `_rowid`, in the child's row order.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "pv/query/plan.h"
#include "vexil/io/exec/source.h"

namespace vexil::io::exec::take {

using vexil_core::datatypes::Projection;

class TakeExec final : public pv::query::ExecutionPlan {
 public:
  // `input_lacks_output`: the input's columns hold none of the output's
  // names (it depends on the two schemas alone; planners keep it with them).
  TakeExec(DatasetSourceRef dataset, SchemaPtr original_projection, SchemaPtr schema_to_take,
           pv::query::ExecutionPlanRef input, col::SchemaRef output_schema, size_t batch_readahead,
           bool input_lacks_output);

  const DatasetSourceRef& dataset() const noexcept { return dataset_; }
  const SchemaPtr& original_projection() const noexcept { return original_projection_; }
  const SchemaPtr& schema_to_take() const noexcept { return schema_to_take_; }
  const pv::query::ExecutionPlanRef& input() const noexcept { return input_; }
  size_t batch_readahead() const noexcept { return batch_readahead_; }
  // Whether the input's columns hold none of the output's names.
  bool input_lacks_output() const noexcept { return input_lacks_output_; }

  std::string debug() const override;
  std::string display_line(pv::query::DisplayFormat format) const override;
  std::string_view name() const override { return "TakeExec"; }
  const pv::query::PlanProperties& properties() const override { return props_; }
  std::vector<pv::query::ExecutionPlanRef> children() const override { return {input_}; }
  pv::query::QResult<pv::query::ExecutionPlanRef> with_new_children(
      std::vector<pv::query::ExecutionPlanRef> children) const override;
  pv::query::QResult<pv::query::SendableRecordBatchStream> execute(size_t partition,
                                                                   pv::query::TaskContextRef context) const override;
  pv::query::QResult<pv::query::Statistics> statistics() const override;

 private:
  DatasetSourceRef dataset_;
  SchemaPtr original_projection_;
  SchemaPtr schema_to_take_;
  pv::query::ExecutionPlanRef input_;
  size_t batch_readahead_;
  // Whether the input's columns hold none of the output's names: then the
  // fetched columns, when they come in the output's order, are the output.
  bool input_lacks_output_ = false;
  pv::query::PlanProperties props_;
};

// Nothing when the child already supplies every column of the projection.
// The child must have `_rowid` when something is left to fetch. Rows whose
// `_rowid` is null (deleted rows of a search) are dropped, never fetched.
// A take that throws fails its stream with "ExecNode(Take): thread
// panicked: " and the failure's text; a stream dropped before its end
// still makes the result it would have handed out next, and a failure of
// it is a warning.
// A read-ahead of 0 counts as 1.
pv::query::QResult<std::optional<std::shared_ptr<const TakeExec>>> new_take_exec(DatasetSourceRef dataset,
                                                                                 pv::query::ExecutionPlanRef input,
                                                                                 Projection projection,
                                                                                 size_t batch_readahead);

// The same take over `wrap(input)`, where `wrap` keeps its input's schema (a
// coalescing step): what is left to fetch is worked out once, on `input`, and
// `wrap` is called only when something is. Nothing when nothing is left.
pv::query::QResult<std::optional<std::shared_ptr<const TakeExec>>> new_take_exec_over(
    DatasetSourceRef dataset, pv::query::ExecutionPlanRef input, const Projection& projection, size_t batch_readahead,
    const std::function<pv::query::ExecutionPlanRef(pv::query::ExecutionPlanRef)>& wrap);

// A projection over the dataset's schema holding `columns` (dataset fields
// by name; `_rowid` and `_rowaddr` set the flags).
Result<Projection> projection_of(const DatasetSourceRef& dataset, const Schema& columns);

}  // namespace vexil::io::exec::take
