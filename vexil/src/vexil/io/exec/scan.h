// The scan node: reads fragments of a dataset version and delivers the
// projected columns, with `_rowid` and `_rowaddr` appended when asked.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "pv/query/batch_step.h"
#include "pv/runtime/runtime.h"
#include "pv/query/plan.h"
#include "vexil/io/exec/source.h"

namespace vexil::io::exec::scan {

// The bytes of the projected columns one read under a step (a filter right
// above the scan) reads at most: a read that copies the pages it reads, and
// a read of mapped data files (see `DatasetSource::maps_data_files`).
inline constexpr size_t kStepReadBytes = size_t(4) << 20;
inline constexpr size_t kMappedStepReadBytes = size_t(32) << 20;

struct VexilScanConfig {
  size_t batch_size = 8192;
  size_t batch_readahead = 16;
  std::optional<size_t> fragment_readahead;
  uint64_t io_buffer_size = 2147483648ull;
  bool with_row_id = false;
  bool with_row_address = false;
  bool with_make_deletions_null = false;
  bool ordered_output = true;
  // The predicate of the filter right above the node, run by each fragment
  // read before its row columns are made (see `RowFilter`); the filter
  // still runs above. Not part of the node's rendering.
  std::shared_ptr<const vexil_table::utils::stream::RowFilter> row_filter;
  // The fragments a limited read needs at most, which it reads at once when
  // neither `fragment_readahead` nor the environment's default says how
  // many. Not part of the node's rendering.
  std::optional<size_t> limit_fragment_readahead;
  // The rows each read hands on, where a consumer that sees only what it
  // makes of whole batches (the exact search's top k) reads more at once
  // than `batch_size`, which the node still shows. Not part of the node's
  // rendering.
  std::optional<size_t> read_batch_rows;

  // The fragment read-ahead the node applies before its own rule: the set
  // one, else (without the environment's default) the limit's.
  std::optional<size_t> fragment_readahead_in_force() const;

  // The rows each fragment read hands on.
  size_t rows_per_batch() const { return read_batch_rows.value_or(batch_size); }

  void debug_fmt(pv::DebugWriter& w) const;
};

// A source that runs batch steps gets the step of a filter or projection
// right above the scan, and runs it in each batch's read task.
class VexilScanExec final : public pv::query::ExecutionPlan, public pv::query::BatchStepSource {
 public:
  VexilScanExec(DatasetSourceRef dataset, FragmentList fragments, std::optional<std::pair<uint64_t, uint64_t>> range,
                SchemaPtr projection, VexilScanConfig config, col::SchemaRef columns = nullptr);

  const DatasetSourceRef& dataset() const noexcept { return dataset_; }
  const FragmentList& fragments() const noexcept { return fragments_; }
  const std::optional<std::pair<uint64_t, uint64_t>>& range() const noexcept { return range_; }
  const SchemaPtr& projection() const noexcept { return projection_; }
  const VexilScanConfig& config() const noexcept { return config_; }

  std::string debug() const override;
  std::string display_line(pv::query::DisplayFormat format) const override;
  std::string_view name() const override { return "VexilScanExec"; }
  const pv::query::PlanProperties& properties() const override { return props_; }
  std::vector<pv::query::ExecutionPlanRef> children() const override { return {}; }
  pv::query::QResult<pv::query::ExecutionPlanRef> with_new_children(
      std::vector<pv::query::ExecutionPlanRef> children) const override;
  pv::query::QResult<pv::query::SendableRecordBatchStream> execute(size_t partition,
                                                                   pv::query::TaskContextRef context) const override;
  pv::query::QResult<pv::query::Statistics> statistics() const override;
  pv::query::QResult<std::optional<pv::query::SendableRecordBatchStream>> execute_with_step(
      size_t partition, pv::query::TaskContextRef context, pv::query::BatchStepRef step,
      col::SchemaRef schema) const override;

  // The fragments that hold rows of the range, each with its live-row range;
  // every fragment whole without a range. Needs recorded row counts.
  Result<std::vector<std::pair<Fragment, std::optional<std::pair<uint32_t, uint32_t>>>>> plan_reads() const;

 private:
  // The scan's stream, with `step` run by the source on each batch; nothing
  // on a road that cannot run it.
  pv::query::QResult<std::optional<pv::query::SendableRecordBatchStream>> open_stream(pv::query::BatchStepRef step,
                                                                                      col::SchemaRef step_schema) const;

  DatasetSourceRef dataset_;
  FragmentList fragments_;
  std::optional<std::pair<uint64_t, uint64_t>> range_;
  SchemaPtr projection_;
  // The projection in Arrow form; `output_schema_` adds the row columns.
  col::SchemaRef projection_columns_;
  col::SchemaRef output_schema_;
  pv::query::PlanProperties props_;
  VexilScanConfig config_;
};

// `columns`, when set, is the Arrow form of `projection` its caller holds
// already; the node then builds no second one.
std::shared_ptr<const VexilScanExec> new_scan_exec(DatasetSourceRef dataset, FragmentList fragments,
                                                   std::optional<std::pair<uint64_t, uint64_t>> range,
                                                   SchemaPtr projection, VexilScanConfig config,
                                                   col::SchemaRef columns = nullptr);

// The projection's Arrow schema with `_rowid` and then `_rowaddr` appended.
col::SchemaRef scan_output_schema(const Schema& projection, bool with_row_id, bool with_row_address);
// The same from `columns`, the projection's Arrow form (made here when
// null): without row columns the scan's batches come under `columns` itself.
col::SchemaRef scan_output_schema(const Schema& projection, col::SchemaRef columns, bool with_row_id,
                                  bool with_row_address);

// Whether a fragment's first data file is of the first format.
bool is_legacy_fragment(const Fragment& f);

// VEXIL_DEFAULT_FRAGMENT_READAHEAD: an unsigned decimal number ("+" allowed);
// nothing when unset or not a number. Read once per process.
std::optional<size_t> default_fragment_readahead();

}  // namespace vexil::io::exec::scan
