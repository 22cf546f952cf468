// The pushdown scan of first-format fragments: each batch's predicate is
// first simplified with the page statistics of that batch; batches whose
// predicate cannot hold are never read, batches where it always holds are
// read without evaluating it, and the others are filtered as they are read.
#pragma once

#include "pv/query/expr.h"
#include "pv/query/plan.h"
#include "pv/query/simplify.h"
#include "vexil/io/exec/scan.h"
#include "vexil/io/exec/source.h"

namespace vexil::io::exec::pushdown_scan {

class VexilPushdownScanExec final : public pv::query::ExecutionPlan {
 public:
  // Fails when the predicate names a column the dataset lacks, when deleted
  // rows are asked for as nulls without row ids, and when a row column's
  // name is already taken by the projection.
  static pv::query::QResult<std::shared_ptr<const VexilPushdownScanExec>> try_new(DatasetSourceRef dataset,
                                                                                  FragmentList fragments,
                                                                                  SchemaPtr projection,
                                                                                  pv::query::ExprRef predicate,
                                                                                  scan::VexilScanConfig config);

  const pv::query::ExprRef& predicate() const noexcept { return predicate_; }
  // The node's fields in their order; `config` as the six settings of the
  // node's own "ScanConfig".
  std::string debug() const override;
  std::string display_line(pv::query::DisplayFormat format) const override;
  std::string_view name() const override { return "VexilPushdownScanExec"; }
  const pv::query::PlanProperties& properties() const override { return props_; }
  std::vector<pv::query::ExecutionPlanRef> children() const override { return {}; }
  pv::query::QResult<pv::query::ExecutionPlanRef> with_new_children(
      std::vector<pv::query::ExecutionPlanRef> children) const override;
  pv::query::QResult<pv::query::SendableRecordBatchStream> execute(size_t partition,
                                                                   pv::query::TaskContextRef context) const override;

 private:
  VexilPushdownScanExec(DatasetSourceRef dataset, FragmentList fragments, SchemaPtr projection,
                        SchemaPtr predicate_projection, pv::query::ExprRef predicate, scan::VexilScanConfig config,
                        col::SchemaRef output_schema);

  DatasetSourceRef dataset_;
  FragmentList fragments_;
  SchemaPtr projection_;
  SchemaPtr predicate_projection_;
  pv::query::ExprRef predicate_;
  scan::VexilScanConfig config_;
  col::SchemaRef output_schema_;
  pv::query::PlanProperties props_;
};

// Refuses a fragment whose data files hold different numbers of batches
// (NotSupported "Data files have varying number of batches, which is not
// yet supported.").
vexil_core::Status check_batch_counts(const LegacyLayout& layout);

// The predicate of every batch, simplified with what the statistics say of
// the fields of `fields` (nested ones included) in that batch; the full
// predicate for every batch when there are no statistics. A fragment
// `check_batch_counts` refuses is refused.
pv::query::QResult<std::vector<pv::query::ExprRef>> simplify_predicate_per_batch(const pv::query::ExprRef& predicate,
                                                                                 const Schema& fields,
                                                                                 const LegacyLayout& layout);

}  // namespace vexil::io::exec::pushdown_scan
