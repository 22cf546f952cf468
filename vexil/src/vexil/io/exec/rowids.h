// The row-address node: adds `_rowaddr` to batches that carry `_rowid`.
// Without stable row ids the two are the same numbers and the column is
// shared; with them each id is looked up in the dataset's row-id index,
// loaded once per node on its first execution.
#pragma once

#include <memory>
#include <mutex>

#include "pv/query/plan.h"
#include "vexil/io/exec/source.h"
#include "vexil_core/utils/futures.h"

namespace vexil::io::exec::rowids {

class AddRowAddrExec final : public pv::query::ExecutionPlan {
 public:
  AddRowAddrExec(pv::query::ExecutionPlanRef input, DatasetSourceRef dataset, size_t rowid_pos, size_t rowaddr_pos,
                 col::SchemaRef output_schema);

  size_t rowid_pos() const noexcept { return rowid_pos_; }
  size_t rowaddr_pos() const noexcept { return rowaddr_pos_; }
  std::string debug() const override;
  std::string display_line(pv::query::DisplayFormat) const override { return "AddRowAddrExec"; }
  std::string_view name() const override { return "AddRowAddrExec"; }
  const pv::query::PlanProperties& properties() const override { return props_; }
  std::vector<pv::query::ExecutionPlanRef> children() const override { return {input_}; }
  pv::query::QResult<pv::query::ExecutionPlanRef> with_new_children(
      std::vector<pv::query::ExecutionPlanRef> children) const override;
  pv::query::QResult<pv::query::SendableRecordBatchStream> execute(size_t partition,
                                                                   pv::query::TaskContextRef context) const override;
  pv::query::QResult<pv::query::Statistics> statistics() const override;

  // The row-id index's lookup, none without stable row ids; loaded once and
  // shared by every execution.
  using Lookup = std::shared_ptr<const std::optional<RowAddressLookup>>;
  using Loader = vexil::utils::future::SharedPrerequisite<Lookup>;

 private:
  pv::query::ExecutionPlanRef input_;
  DatasetSourceRef dataset_;
  size_t rowid_pos_;
  size_t rowaddr_pos_;
  col::SchemaRef output_schema_;
  pv::query::PlanProperties props_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<Loader> loader_;
};

pv::query::QResult<std::shared_ptr<const AddRowAddrExec>> new_add_row_addr_exec(pv::query::ExecutionPlanRef input,
                                                                                DatasetSourceRef dataset,
                                                                                size_t rowaddr_pos);

// The addresses of `row_ids`: the same array without a lookup; with one, a
// new array (null for a null id; an unknown id fails).
pv::query::QResult<col::ArrayRef> row_addresses(const col::ArrayRef& row_ids, const RowAddressLookup* lookup);

}  // namespace vexil::io::exec::rowids
