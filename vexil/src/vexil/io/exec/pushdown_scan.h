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

// How the node reads.
struct ScanConfig {
  // Batch reads of one fragment in flight at once.
  size_t batch_readahead = 16;
  // Fragments prepared ahead.
  size_t fragment_readahead = 4;
  // The output starts with `_rowid`.
  bool with_row_id = false;
  // The output holds `_rowaddr` (after `_rowid` when both are set).
  bool with_row_address = false;
  // Each fragment is read with its deleted rows kept in place as nulls;
  // only together with `with_row_id`.
  bool make_deletions_null = false;
  // A fragment's batches come out in batch order, else as their reads end.
  bool ordered_output = true;

  // "ScanConfig { batch_readahead: …, fragment_readahead: …, with_row_id: …,
  // with_row_address: …, make_deletions_null: …, ordered_output: … }".
  void debug_fmt(pv::DebugWriter& w) const;
};

class VexilPushdownScanExec final : public pv::query::ExecutionPlan {
 public:
  // Made by `new_pushdown_scan_exec`.
  struct Checked {};
  VexilPushdownScanExec(Checked, DatasetSourceRef dataset, FragmentList fragments, SchemaPtr projection,
                        SchemaPtr predicate_projection, pv::query::ExprRef predicate, ScanConfig config,
                        col::SchemaRef output_schema);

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
  DatasetSourceRef dataset_;
  FragmentList fragments_;
  SchemaPtr projection_;
  SchemaPtr predicate_projection_;
  pv::query::ExprRef predicate_;
  ScanConfig config_;
  col::SchemaRef output_schema_;
  pv::query::PlanProperties props_;
};

// Fails when the predicate names a column the dataset lacks (an execution
// error), when deleted rows are asked for as nulls without row ids (a
// configuration error), and when a row column's name is already taken by
// the projection (an Arrow error).
pv::query::QResult<std::shared_ptr<const VexilPushdownScanExec>> new_pushdown_scan_exec(DatasetSourceRef dataset,
                                                                                       FragmentList fragments,
                                                                                       SchemaPtr projection,
                                                                                       pv::query::ExprRef predicate,
                                                                                       ScanConfig config);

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
