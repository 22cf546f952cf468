// The scanner: every read of a dataset version. Its settings (columns,
// filter, limit and offset, ordering, row columns, fragments, a nearest
// neighbour query) become one plan, which runs into a stream or is counted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pv/query/expr.h"
#include "pv/query/plan.h"
#include "vexil/io/exec/scan.h"
#include "vexil/io/exec/source.h"
#include "vexil_linalg/distance/distance_type.h"

namespace vexil::dataset::scanner {

namespace col = pv::columnar;
using io::exec::DatasetSourceRef;
using io::exec::Fragment;
using vexil_core::Error;
using vexil_core::Result;
using vexil_core::Status;
using vexil_core::datatypes::Schema;
using vexil_linalg::distance::DistanceType;

inline constexpr uint64_t kDefaultBatchReadahead = 16;
inline constexpr uint64_t kDefaultIoBufferSize = 2147483648ull;

// VEXIL_DEFAULT_FRAGMENT_READAHEAD: an unsigned decimal number ("+" allowed);
// nothing when unset or not a number.
std::optional<size_t> default_fragment_readahead();
// VEXIL_DEFAULT_IO_BUFFER_SIZE, 2147483648 when unset.
uint64_t default_io_buffer_size();
// VEXIL_DEFAULT_BATCH_SIZE, read at each call.
std::optional<size_t> default_batch_size();

struct ColumnOrdering {
  std::string column_name;
  bool ascending = true;
  bool nulls_first = false;
  static ColumnOrdering asc_nulls_first(std::string c) { return {std::move(c), true, true}; }
  static ColumnOrdering asc_nulls_last(std::string c) { return {std::move(c), true, false}; }
  static ColumnOrdering desc_nulls_first(std::string c) { return {std::move(c), false, true}; }
  static ColumnOrdering desc_nulls_last(std::string c) { return {std::move(c), false, false}; }
  void debug_fmt(pv::DebugWriter& w) const;
};

// A nearest-neighbour query over a vector column.
struct Query {
  std::string column;
  col::ArrayRef key;
  size_t k = 10;
  std::optional<size_t> lower_bound_k;
  size_t nprobes = 1;
  std::optional<uint32_t> refine_factor;
  DistanceType metric_type = DistanceType::L2;
  bool use_index = true;
  void debug_fmt(pv::DebugWriter& w) const;
};

// Which columns are read before the filter (with it) and which after it,
// fetched by row id for the rows that passed.
struct EarlyLoadRule {
  enum class Kind { ByWidth, AlwaysLate, AlwaysEarly, EarlyForIds };
  Kind kind = Kind::ByWidth;
  std::vector<int32_t> ids;
};

class Scanner {
 public:
  explicit Scanner(DatasetSourceRef dataset);

  // Output columns: dataset columns by name, in the given order.
  Status project(const std::vector<std::string>& columns);
  // Output columns as (name, SQL expression) pairs.
  Status project_with_exprs(const std::vector<std::pair<std::string, std::string>>& columns);
  // A filter as SQL text (the body of a WHERE clause); replaces any earlier.
  Status filter(std::string sql);
  Scanner& filter_expr(pv::query::ExprRef expr);
  // Negative values are refused.
  Status limit(std::optional<int64_t> limit, std::optional<int64_t> offset);
  Scanner& with_row_id();
  Scanner& with_row_address();
  // Zero is refused.
  Status batch_size(size_t n);
  Scanner& batch_readahead(size_t n);
  Scanner& fragment_readahead(size_t n);
  Scanner& io_buffer_size(uint64_t n);
  Scanner& scan_in_order(bool ordered);
  Scanner& prefilter(bool on);
  Scanner& use_stats(bool on);
  Scanner& use_scalar_index(bool on);
  Scanner& early_load_rule(EarlyLoadRule rule);
  // Only these fragments, in this order.
  Scanner& with_fragments(std::vector<Fragment> fragments);
  // Sort by these columns; nothing (or an empty list) for storage order.
  Status order_by(std::optional<std::vector<ColumnOrdering>> ordering);
  // The k nearest rows to `key` in `column` (a fixed-size list of floats, or
  // of bytes for Hamming). The key must be a float or byte array of the
  // column's dimension.
  Status nearest(const std::string& column, col::ArrayRef key, size_t k);
  Status distance_metric(DistanceType metric);
  Status nprobes(size_t n);
  Status refine(uint32_t factor);
  Scanner& use_index(bool on);

  // The Arrow schema of the output.
  Result<col::SchemaRef> schema() const;
  pv::runtime::Task<Result<pv::query::ExecutionPlanRef>> create_plan() const;
  // The same plan built without reading: limit and offset stay a limit node
  // instead of a row range unless the live rows of the scanned fragments are
  // given.
  Result<pv::query::ExecutionPlanRef> build_plan(std::optional<uint64_t> live_rows = std::nullopt) const;
  // The plan run into a stream; an error of a running plan reaches the
  // reader as an IO error.
  pv::runtime::Task<Result<pv::query::SendableRecordBatchStream>> try_into_stream() const;
  pv::runtime::Task<Result<std::vector<col::RecordBatch>>> try_into_batches() const;
  pv::runtime::Task<Result<uint64_t>> count_rows() const;
  // The plan, indented, one node a line.
  pv::runtime::Task<Result<std::string>> explain_plan(bool verbose) const;

  const DatasetSourceRef& dataset() const { return dataset_; }

  // The node that reads the given fragments (all of the version when none
  // are set) with this scanner's settings.
  std::shared_ptr<const io::exec::scan::VexilScanExec> make_scan_node(
      bool with_row_id, bool with_row_address, bool make_deletions_null,
      std::optional<std::pair<uint64_t, uint64_t>> range, Schema projection, bool ordered) const;

 private:
  struct Output {
    Schema physical;  // dataset columns the output reads
    std::vector<std::pair<pv::query::ExprRef, std::string>> exprs;
  };
  Result<Output> output() const;
  Result<Schema> planning_schema() const;
  bool loads_early(const vexil_core::datatypes::Field& f) const;
  io::exec::FragmentList scan_fragments() const;
  Result<pv::query::ExecutionPlanRef> plan_take(pv::query::ExecutionPlanRef plan,
                                                vexil_core::datatypes::Projection projection) const;
  Result<pv::query::ExecutionPlanRef> plan_nearest(pv::query::ExprRef prefilter) const;
  bool wants_row_range() const;
  Result<pv::query::ExprRef> filter_expression() const;

  DatasetSourceRef dataset_;
  std::optional<std::vector<std::pair<std::string, std::string>>> projection_;
  std::optional<std::string> filter_sql_;
  pv::query::ExprRef filter_expr_;
  std::optional<int64_t> limit_;
  std::optional<int64_t> offset_;
  bool with_row_id_ = false;
  bool with_row_address_ = false;
  std::optional<size_t> batch_size_;
  size_t batch_readahead_ = kDefaultBatchReadahead;
  std::optional<size_t> fragment_readahead_;
  std::optional<uint64_t> io_buffer_size_;
  bool ordered_ = true;
  bool prefilter_ = false;
  bool use_stats_ = true;
  bool use_scalar_index_ = true;
  EarlyLoadRule early_load_rule_;
  std::optional<std::vector<Fragment>> fragments_;
  std::optional<std::vector<ColumnOrdering>> ordering_;
  std::optional<Query> nearest_;
};

// A scanner over every column of the version.
Scanner scan(DatasetSourceRef dataset);

}  // namespace vexil::dataset::scanner
