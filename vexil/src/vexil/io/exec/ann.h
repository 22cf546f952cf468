// Approximate nearest-neighbour search over IVF indexes: the partition
// node finds, for every delta of the index, the partitions nearest to the
// query; the sub-index node searches them under the search's prefilter.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pv/query/plan.h"
#include "vexil/io/exec/index_access.h"
#include "vexil/io/exec/source.h"
#include "vexil/io/exec/utils.h"
#include "vexil_linalg/distance/distance_type.h"

namespace vexil::io::exec::knn {

// The search as the index nodes see it.
struct AnnQuery {
  std::string column;
  col::ArrayRef key;
  size_t k = 10;
  size_t nprobes = 1;
  std::optional<size_t> ef;
  std::optional<uint32_t> refine_factor;
  // What the caller asked for, shown in the nodes' debug forms.
  vexil_linalg::distance::DistanceType metric_type = vexil_linalg::distance::DistanceType::L2;
  bool use_index = true;
  size_t k_times_refine() const { return k * refine_factor.value_or(1); }
  // "Query { column: …, key: …, k: …, nprobes: …, ef: …, refine_factor: …,
  // metric_type: …, use_index: … }", the scanner's query record as it
  // renders.
  void debug_fmt(pv::DebugWriter& w) const;
};

// {__ivf_part_id: List<UInt32 non-null> non-null, __index_uuid: Utf8 non-null}.
const col::SchemaRef& partition_list_schema();
// {_distance: Float32, _rowid: UInt64}.
const col::SchemaRef& index_result_schema();

// One delta's index and its partitions nearest to the query, nearest first,
// and the query as that index reads it (the one the partitions were found
// by), for the search of those partitions.
struct ProbedDelta {
  VectorIndexRef index;
  std::shared_ptr<const col::UInt32Array> partitions;
  ::vexil_index::vector::VectorQuery query;
};

// `opened` holds, per delta, the index the planner opened already (null, or
// a shorter list, where it did not): a plan keeps those for its own life and
// its nodes open only the others. Made by `new_ann_ivf_partition_exec`.
class ANNIvfPartitionExec final : public pv::query::ExecutionPlan {
 public:
  // Proof that the query column and the delta list were checked.
  struct Checked {};
  ANNIvfPartitionExec(Checked, DatasetSourceRef dataset, AnnQuery query, std::vector<std::string> index_uuids,
                      std::vector<VectorIndexRef> opened = {});

  const std::vector<std::string>& index_uuids() const noexcept { return index_uuids_; }
  // Delta `delta` opened (kept by the plan, else opened now) and probed.
  // The sub-index node above this node asks it directly, delta by delta,
  // instead of reading the partition lists as a batch. `access` is the
  // caller's, held by it until the task is done.
  pv::runtime::Task<pv::query::QResult<ProbedDelta>> probe(const IndexAccessRef& access, size_t delta) const;

  std::string debug() const override;
  std::string display_line(pv::query::DisplayFormat format) const override;
  std::string_view name() const override { return "ANNIVFPartitionExec"; }
  const pv::query::PlanProperties& properties() const override { return props_; }
  std::vector<pv::query::ExecutionPlanRef> children() const override { return {}; }
  pv::query::QResult<pv::query::ExecutionPlanRef> with_new_children(
      std::vector<pv::query::ExecutionPlanRef> children) const override;
  // One single-row batch per delta, in list order; the deltas are probed
  // side by side and one that fails gives its error in its place.
  pv::query::QResult<pv::query::SendableRecordBatchStream> execute(size_t partition,
                                                                   pv::query::TaskContextRef context) const override;
  pv::query::QResult<pv::query::Statistics> statistics() const override;

 private:
  DatasetSourceRef dataset_;
  AnnQuery query_;
  std::vector<std::string> index_uuids_;
  std::vector<VectorIndexRef> opened_;
  pv::query::PlanProperties props_;
};

// The partition node over `index_uuids` (in that order): refuses a query
// column that is missing or not a vector (IO) and an empty list
// (Execution "ANNIVFPartitionExec node: no index found for query").
Result<std::shared_ptr<const ANNIvfPartitionExec>> new_ann_ivf_partition_exec(DatasetSourceRef dataset,
                                                                              std::vector<std::string> index_uuids,
                                                                              AnnQuery query,
                                                                              std::vector<VectorIndexRef> opened = {});

// The deltas of one index as the version lists them, shared by the plans
// that search it.
using IndexDeltasRef = std::shared_ptr<const std::vector<IndexMetadata>>;

class ANNIvfSubIndexExec final : public pv::query::ExecutionPlan {
 public:
  ANNIvfSubIndexExec(pv::query::ExecutionPlanRef input, DatasetSourceRef dataset, std::vector<IndexMetadata> indices,
                     AnnQuery query, PrefilterPlanSource prefilter_source);
  ANNIvfSubIndexExec(pv::query::ExecutionPlanRef input, DatasetSourceRef dataset, IndexDeltasRef indices,
                     AnnQuery query, PrefilterPlanSource prefilter_source);

  std::string debug() const override;
  std::string display_line(pv::query::DisplayFormat format) const override;
  std::string_view name() const override { return "ANNSubIndexExec"; }
  const pv::query::PlanProperties& properties() const override { return props_; }
  // The children in their order without a list made of them: the input,
  // then the prefilter source's plan when it has one.
  const pv::query::ExecutionPlanRef& input() const noexcept { return input_; }
  const PrefilterPlanSource& prefilter_source() const noexcept { return prefilter_source_; }
  std::vector<pv::query::ExecutionPlanRef> children() const override;
  // Exactly one child, which replaces the input; the prefilter source stays.
  pv::query::QResult<pv::query::ExecutionPlanRef> with_new_children(
      std::vector<pv::query::ExecutionPlanRef> children) const override;
  // The nearest rows of every listed partition, delta by delta, partition
  // by partition, in the input's order.
  pv::query::QResult<pv::query::SendableRecordBatchStream> execute(size_t partition,
                                                                   pv::query::TaskContextRef context) const override;
  // The same rows in the same order, for a caller that only keeps the
  // nearest of them (the top-k node): the rows of a delta's partitions may
  // come in fewer batches, an error after the rows before it.
  pv::query::QResult<pv::query::SendableRecordBatchStream> execute_joined(size_t partition,
                                                                          pv::query::TaskContextRef context) const;
  pv::query::QResult<pv::query::Statistics> statistics() const override;

 private:
  pv::query::QResult<pv::query::SendableRecordBatchStream> execute_as(size_t partition,
                                                                      pv::query::TaskContextRef context,
                                                                      bool joined) const;
  pv::query::ExecutionPlanRef input_;
  DatasetSourceRef dataset_;
  IndexDeltasRef indices_;
  AnnQuery query_;
  PrefilterPlanSource prefilter_source_;
  pv::query::PlanProperties props_;
};

// The sub-index node over `input`, which must give the partitions' column
// "__ivf_part_id": Index "ANNSubIndexExec node: input schema does not have
// \"__ivf_part_id\" column" otherwise.
Result<std::shared_ptr<const ANNIvfSubIndexExec>> new_ann_ivf_sub_index_exec(pv::query::ExecutionPlanRef input,
                                                                              DatasetSourceRef dataset,
                                                                              IndexDeltasRef indices, AnnQuery query,
                                                                              PrefilterPlanSource prefilter_source);

// The sub-index node over the partition node, for the deltas `indices` of
// one index: every listed partition's nearest rows, neither merged nor cut
// (the caller keeps the nearest); `opened` as for the partition node.
Result<pv::query::ExecutionPlanRef> new_ann_ivf_search_plan(DatasetSourceRef dataset, IndexDeltasRef indices,
                                                            AnnQuery query, PrefilterPlanSource prefilter_source,
                                                            std::vector<VectorIndexRef> opened = {});
Result<pv::query::ExecutionPlanRef> new_ann_ivf_search_plan(DatasetSourceRef dataset,
                                                            std::vector<IndexMetadata> indices, AnnQuery query,
                                                            PrefilterPlanSource prefilter_source);

}  // namespace vexil::io::exec::knn
