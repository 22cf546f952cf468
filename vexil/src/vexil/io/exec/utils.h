// Pieces several plan nodes share: the replay node (one input run once and
// read by two executions), the filter input of index searches and the two
// loaders that turn its stream into a row mask.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pv/columnar/builder.h"
#include "pv/query/plan.h"
#include "vexil/index/prefilter.h"
#include "vexil/io/exec/index_access.h"
#include "vexil/io/exec/source.h"

namespace vexil::io::exec {

// The filter input of an index search: a plan of the row ids that pass
// (`FilteredRowIds`), a plan yielding a serialised row mask
// (`ScalarIndexQuery`), or nothing.
// The debug form of a node's plan properties: its output ordering (none is
// kept by these plans), partitioning and execution mode.
void plan_properties_debug(pv::DebugWriter& w, const pv::query::PlanProperties& p);

struct PrefilterPlanSource {
  enum class Kind { FilteredRowIds, ScalarIndexQuery, None };
  Kind kind = Kind::None;
  pv::query::ExecutionPlanRef plan;

  static PrefilterPlanSource filtered_row_ids(pv::query::ExecutionPlanRef p) { return {Kind::FilteredRowIds, p}; }
  static PrefilterPlanSource scalar_index_query(pv::query::ExecutionPlanRef p) { return {Kind::ScalarIndexQuery, p}; }
  static PrefilterPlanSource none() { return {}; }
  bool has_plan() const { return kind != Kind::None && plan; }
  // "FilteredRowIds(<plan line>)", "ScalarIndexQuery(<plan line>)", "None".
  void debug_fmt(pv::DebugWriter& w) const;
};

// The text form of each entry's uuid (36 characters, hyphenated, lower
// case), in the entries' order.
std::vector<std::string> index_uuid_texts(const std::vector<IndexMetadata>& indices);

// Appends value + `offset` to `out` for each of `values`, in order, each
// valid.
void add_offset_to_values(std::span<const int32_t> values, int32_t offset, col::Int32Builder& out);

}  // namespace vexil::io::exec

namespace vexil::io::exec::utils {

struct ReplayCapacity {
  // Unbounded when absent: the leading execution may run any number of
  // batches ahead, which are kept until the other reads them.
  std::optional<uint32_t> bound;
  static ReplayCapacity unbounded() { return {}; }
  static ReplayCapacity bounded(uint32_t n) { return {n}; }
  // "Unbounded" or "Bounded(n)".
  std::string debug() const;
};

// Runs its input once and hands the same batches to exactly two
// executions; a third is refused with "ReplayExec can only be executed
// twice".
class ReplayExec final : public pv::query::ExecutionPlan {
 public:
  ReplayExec(ReplayCapacity capacity, pv::query::ExecutionPlanRef input);

  const ReplayCapacity& capacity() const noexcept { return capacity_; }
  std::string debug() const override;
  std::string display_line(pv::query::DisplayFormat format) const override;
  std::string_view name() const override { return "ReplayExec"; }
  const pv::query::SchemaRef& schema() const override { return input_->schema(); }
  const pv::query::PlanProperties& properties() const override { return input_->properties(); }
  std::vector<pv::query::ExecutionPlanRef> children() const override { return {input_}; }
  pv::query::QResult<pv::query::ExecutionPlanRef> with_new_children(
      std::vector<pv::query::ExecutionPlanRef> children) const override;
  pv::query::QResult<pv::query::SendableRecordBatchStream> execute(size_t partition,
                                                                   pv::query::TaskContextRef context) const override;
  pv::query::QResult<pv::query::Statistics> statistics() const override;

 private:
  struct State {
    std::mutex mu;
    pv::query::SendableRecordBatchStream stored;
    bool handed_out = false;
  };
  ReplayCapacity capacity_;
  pv::query::ExecutionPlanRef input_;
  std::shared_ptr<State> inner_state_;
};

std::shared_ptr<const ReplayExec> new_replay_exec(ReplayCapacity capacity, pv::query::ExecutionPlanRef input);

// Every non-null `_rowid` of the stream as the allow list of a mask with
// no block list; the first failure ends the load.
pv::runtime::Task<Result<RowIdMask>> load_filtered_row_ids(pv::query::SendableRecordBatchStream stream);
// The mask serialised in the "result" column of the stream's first batch;
// the rest of the stream is left unread.
pv::runtime::Task<Result<RowIdMask>> load_selection_vector(pv::query::SendableRecordBatchStream stream);

// The loader of a search's prefilter over the source's plan, executed for
// `partition`; null for `None`. The execution's failure is returned.
pv::query::QResult<std::unique_ptr<vexil::index::prefilter::PrefilterLoader>> prefilter_loader(
    const PrefilterPlanSource& source, size_t partition, pv::query::TaskContextRef context);

// A stream of one batch computed by `task` on its first poll (nothing is
// done before); an error becomes the stream's only item.
// The source's schema as the base of projections, without a copy: the
// base holds the source, whose schema stays as it is while it lives.
std::shared_ptr<const vexil_core::datatypes::ProjectionBase> source_projection_base(DatasetSourceRef source);

pv::query::SendableRecordBatchStream once_stream(col::SchemaRef schema,
                                                 pv::runtime::Task<pv::query::QResult<col::RecordBatch>> task);

// The environment variable `name` as an unsigned decimal number of at most
// 64 bits (one leading "+" allowed); nothing when unset or not such a number.
std::optional<uint64_t> env_number(const char* name);

}  // namespace vexil::io::exec::utils
