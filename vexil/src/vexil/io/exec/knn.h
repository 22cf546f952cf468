// Exact nearest-neighbour search: the distance node, which appends
// `_distance` to every row of its child, and the top-k node above it, which
// keeps the k rows of smallest distance in a heap of k rows.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pv/query/plan.h"
#include "vexil/io/exec/source.h"
#include "vexil_linalg/distance/distance_type.h"

namespace vexil::io::exec::knn {

using vexil_linalg::distance::DistanceType;

// A fixed-size list of UInt8, Float16, Float32 or Float64 items named
// `column` in `schema`; IO errors otherwise.
vexil_core::Status check_vector_column(const col::Schema& schema, const std::string& column);
// The same check on a version's own schema: only the column's type is
// worked out in Arrow terms, not the whole schema's.
vexil_core::Status check_vector_column(const vexil_core::datatypes::Schema& schema, const std::string& column);
// The same check on a version's source, on the column type it keeps.
vexil_core::Status check_vector_column(const DatasetSource& source, const std::string& column);

// Where the distance node finds the columns of its input's batches, and
// what it gives: the input's columns but an earlier `_distance` (and the
// vectors, when nothing above reads them), then `_distance`. It depends on
// the input's fields alone, so plans over inputs of the same fields share it.
struct DistanceLayout {
  col::SchemaRef input;
  col::SchemaRef output;
  size_t vectors = 0;
  std::optional<size_t> row_ids;
  // The input's columns the output holds, in their order.
  std::vector<size_t> kept;
  bool keeps_vectors = true;
};
Result<std::shared_ptr<const DistanceLayout>> distance_layout(col::SchemaRef input, const std::string& column,
                                                              bool keep_vectors);

// Appends `_distance` (Float32, nullable) to every row of its child; an
// earlier `_distance` column is replaced, and the vector column is left out
// when the layout says so. At most as many batches as the compute pool has
// threads are measured at once; batches leave in the order their distances
// are ready.
class KNNVectorDistanceExec final : public pv::query::ExecutionPlan {
 public:
  KNNVectorDistanceExec(pv::query::ExecutionPlanRef input, col::ArrayRef query, std::string column,
                        DistanceType distance_type, std::shared_ptr<const DistanceLayout> layout,
                        pv::query::PlanProperties props);

  const pv::query::ExecutionPlanRef& input() const noexcept { return input_; }
  const col::ArrayRef& query() const noexcept { return query_; }
  const std::string& column() const noexcept { return column_; }
  DistanceType distance_type() const noexcept { return distance_type_; }
  const std::shared_ptr<const DistanceLayout>& layout() const noexcept { return layout_; }

  std::string debug() const override;
  std::string display_line(pv::query::DisplayFormat format) const override;
  std::string_view name() const override { return "KNNVectorDistanceExec"; }
  const pv::query::PlanProperties& properties() const override { return props_; }
  std::vector<pv::query::ExecutionPlanRef> children() const override { return {input_}; }
  pv::query::QResult<pv::query::ExecutionPlanRef> with_new_children(
      std::vector<pv::query::ExecutionPlanRef> children) const override;
  pv::query::QResult<pv::query::SendableRecordBatchStream> execute(size_t partition,
                                                                   pv::query::TaskContextRef context) const override;
  pv::query::QResult<pv::query::Statistics> statistics() const override;

 private:
  pv::query::ExecutionPlanRef input_;
  col::ArrayRef query_;
  std::string column_;
  DistanceType distance_type_;
  std::shared_ptr<const DistanceLayout> layout_;
  col::SchemaRef output_schema_;
  pv::query::PlanProperties props_;
};

// `keep_vectors` false: the output leaves the vector column out (the plan
// above reads only the distances and the other columns).
Result<std::shared_ptr<const KNNVectorDistanceExec>> new_knn_distance_exec(pv::query::ExecutionPlanRef input,
                                                                           const std::string& column,
                                                                           col::ArrayRef query,
                                                                           DistanceType distance_type,
                                                                           bool keep_vectors = true);

// The first `k` rows of its child by `_distance` ascending, nulls last; rows
// of equal distance keep their arrival order. Holds at most k rows (plus the
// batch being read) and outputs them as one batch. It prints like the
// generic sort with a fetch, whose place it takes in search plans.
//
// Over a distance node it runs that node's work itself: each batch is
// measured and cut to its k best rows in one job on the compute pool (at
// most one a pool thread at once), so no measured batch is held; rows of
// equal distance then keep the order of the distance node's input.
class DistanceTopKExec final : public pv::query::ExecutionPlan {
 public:
  DistanceTopKExec(pv::query::ExecutionPlanRef input, size_t k);
  static Result<std::shared_ptr<const DistanceTopKExec>> try_new(pv::query::ExecutionPlanRef input, size_t k);

  size_t k() const noexcept { return k_; }
  const pv::query::ExecutionPlanRef& input() const noexcept { return input_; }
  std::string display_line(pv::query::DisplayFormat format) const override;
  std::string_view name() const override { return "SortExec"; }
  const pv::query::PlanProperties& properties() const override { return props_; }
  std::vector<pv::query::ExecutionPlanRef> children() const override { return {input_}; }
  pv::query::QResult<pv::query::ExecutionPlanRef> with_new_children(
      std::vector<pv::query::ExecutionPlanRef> children) const override;
  pv::query::QResult<pv::query::SendableRecordBatchStream> execute(size_t partition,
                                                                   pv::query::TaskContextRef context) const override;
  pv::query::QResult<pv::query::Statistics> statistics() const override;
  std::optional<size_t> fetch() const override { return k_; }

 private:
  pv::query::ExecutionPlanRef input_;
  size_t k_;
  size_t distance_index_;
  pv::query::PlanProperties props_;
};

// The rows of `batches` with the `k` smallest distances (column
// `distance_index`), ascending, nulls last, ties in input order.
Result<col::RecordBatch> top_k_rows(col::SchemaRef schema, const std::vector<col::RecordBatch>& batches,
                                    size_t distance_index, size_t k);

}  // namespace vexil::io::exec::knn
