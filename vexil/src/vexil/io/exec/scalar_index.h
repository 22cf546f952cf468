// Plan nodes over the dataset's scalar indexes: the index query node (an
// index expression evaluated into a serialised row mask), the key lookup
// node (row ids of the rows whose indexed value is one of a batch's keys)
// and the materialisation node (the row ids an index expression selects in
// a list of fragments, deleted rows left out).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pv/query/plan.h"
#include "vexil/io/exec/index_access.h"
#include "vexil/io/exec/source.h"
#include "vexil_index/scalar/expression.h"

namespace vexil::io::exec::scalar_index {

using vexil_index::scalar::expression::ScalarIndexExprRef;

// Rows of a materialised index result per output batch.
inline constexpr uint64_t kMaterializeBatchRows = 65536;

// The index access of the source, or the Internal error of a source without
// indexes.
Result<IndexAccessRef> index_access_of(const DatasetSourceRef& dataset);

// The dataset as the loader of an index evaluation: the column's scalar
// index, opened through the dataset's index cache.
std::shared_ptr<const vexil_index::scalar::expression::ScalarIndexOpener> dataset_open_index_for_column(
    IndexAccessRef access);

// The scalar indexes of one plan: each column's index opened through the
// dataset's index access the first time the plan asks for it and held with
// the plan from then on, so that the estimate made while planning and the
// plan's own search read one opened index.
std::shared_ptr<const vexil_index::scalar::expression::ScalarIndexOpener> plan_index_opener(IndexAccessRef access);

// The single-column schema {result: Binary, nullable}.
col::SchemaRef result_schema();
// The single-column schema {_rowid: UInt64, nullable}.
col::SchemaRef row_id_schema();
// The output schemas of ScalarIndexExec and of MaterializeIndexExec.
inline col::SchemaRef scalar_index_output_schema() { return result_schema(); }
inline col::SchemaRef row_id_output_schema() { return row_id_schema(); }

class ScalarIndexExec final : public pv::query::ExecutionPlan {
 public:
  ScalarIndexExec(DatasetSourceRef dataset, ScalarIndexExprRef expr);

  const ScalarIndexExprRef& expr() const noexcept { return expr_; }
  std::string debug() const override;
  std::string display_line(pv::query::DisplayFormat format) const override;
  std::string_view name() const override { return "ScalarIndexExec"; }
  const pv::query::PlanProperties& properties() const override { return props_; }
  std::vector<pv::query::ExecutionPlanRef> children() const override { return {}; }
  pv::query::QResult<pv::query::ExecutionPlanRef> with_new_children(
      std::vector<pv::query::ExecutionPlanRef> children) const override;
  pv::query::QResult<pv::query::SendableRecordBatchStream> execute(size_t partition,
                                                                   pv::query::TaskContextRef context) const override;
  pv::query::QResult<pv::query::Statistics> statistics() const override;

 private:
  DatasetSourceRef dataset_;
  ScalarIndexExprRef expr_;
  pv::query::PlanProperties props_;
};

std::shared_ptr<const ScalarIndexExec> new_scalar_index_exec(DatasetSourceRef dataset, ScalarIndexExprRef expr);

// The mask of an index expression as a batch of two rows in "result":
// block list, then allow list, each null when absent.
Result<col::RecordBatch> mask_to_batch(const RowIdMask& mask);

class MapIndexExec final : public pv::query::ExecutionPlan {
 public:
  MapIndexExec(DatasetSourceRef dataset, std::string column_name, pv::query::ExecutionPlanRef input);

  const std::string& column_name() const noexcept { return column_name_; }
  std::string debug() const override;
  std::string display_line(pv::query::DisplayFormat) const override { return "IndexedLookup"; }
  std::string_view name() const override { return "MapIndexExec"; }
  const pv::query::PlanProperties& properties() const override { return props_; }
  std::vector<pv::query::ExecutionPlanRef> children() const override { return {input_}; }
  pv::query::QResult<pv::query::ExecutionPlanRef> with_new_children(
      std::vector<pv::query::ExecutionPlanRef> children) const override;
  pv::query::QResult<pv::query::SendableRecordBatchStream> execute(size_t partition,
                                                                   pv::query::TaskContextRef context) const override;
  pv::query::QResult<pv::query::Statistics> statistics() const override;

 private:
  DatasetSourceRef dataset_;
  std::string column_name_;
  pv::query::ExecutionPlanRef input_;
  pv::query::PlanProperties props_;
};

std::shared_ptr<const MapIndexExec> new_map_index_exec(DatasetSourceRef dataset, std::string column_name,
                                                       pv::query::ExecutionPlanRef input);

// Its one partition: the `_rowid` the expression selects in the fragments,
// deleted rows and rows of fragments gone from the version left out, listed
// when first asked.
class MaterializeIndexExec final : public pv::query::ExecutionPlan {
 public:
  // `indexes` opens the expression's indexes; null: the dataset's opener.
  // `single`: the expression as one index query when it comes down to one
  // (`single_index_query`), null when it does not; unset, the node works it
  // out from the expression itself.
  MaterializeIndexExec(DatasetSourceRef dataset, ScalarIndexExprRef expr, FragmentList fragments,
                       std::shared_ptr<const vexil_index::scalar::expression::ScalarIndexOpener> indexes = nullptr,
                       std::optional<ScalarIndexExprRef> single = std::nullopt);

  const ScalarIndexExprRef& expr() const noexcept { return expr_; }
  const FragmentList& fragments() const noexcept { return fragments_; }
  std::string debug() const override;
  std::string display_line(pv::query::DisplayFormat format) const override;
  std::string_view name() const override { return "MaterializeIndexExec"; }
  const pv::query::PlanProperties& properties() const override { return props_; }
  std::vector<pv::query::ExecutionPlanRef> children() const override { return {}; }
  pv::query::QResult<pv::query::ExecutionPlanRef> with_new_children(
      std::vector<pv::query::ExecutionPlanRef> children) const override;
  pv::query::QResult<pv::query::SendableRecordBatchStream> execute(size_t partition,
                                                                   pv::query::TaskContextRef context) const override;
  pv::query::QResult<pv::query::Statistics> statistics() const override;

 private:
  DatasetSourceRef dataset_;
  ScalarIndexExprRef expr_;
  FragmentList fragments_;
  std::shared_ptr<const vexil_index::scalar::expression::ScalarIndexOpener> indexes_;
  // The expression as one index query, or null (worked out once a plan).
  ScalarIndexExprRef single_;
  pv::query::PlanProperties props_;
};

std::shared_ptr<const MaterializeIndexExec> new_materialize_index_exec(
    DatasetSourceRef dataset, ScalarIndexExprRef expr, FragmentList fragments,
    std::shared_ptr<const vexil_index::scalar::expression::ScalarIndexOpener> indexes = nullptr,
    std::optional<ScalarIndexExprRef> single = std::nullopt);

// The number of rows the expression selects in the fragments, deleted rows
// and rows of fragments gone from the version left out: the rows that
// `MaterializeIndexExec` lists, counted from the index result itself
// where its form allows, without listing them. Indexes as there.
pv::runtime::Task<Result<uint64_t>> count_scalar_index(
    ScalarIndexExprRef expr, IndexAccessRef access, FragmentList fragments,
    std::shared_ptr<const vexil_index::scalar::expression::ScalarIndexOpener> indexes = nullptr);

// The rows of the fragments that the mask selects: row addresses in
// fragment order then offset order, or stable row ids. A fragment whose
// physical row count is not recorded cannot be enumerated and fails the
// call; so does a block list naming a whole fragment on a version with
// stable row ids. Neither yields a partial list.
pv::runtime::Task<Result<std::vector<uint64_t>>> make_row_ids(RowIdMask mask, IndexAccessRef access,
                                                              FragmentList fragments);

// The allow list narrowed to the rows of the fragments.
pv::runtime::Task<Result<RowIdTreeMap>> restrict_allow_list_to_fragments(RowIdTreeMap allow, IndexAccessRef access,
                                                                         FragmentList fragments);

}  // namespace vexil::io::exec::scalar_index
