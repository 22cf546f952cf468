// A dataset version, or a stream read once, as a table of the query
// engine, so that data-frame code reads datasets through the scanner.
#pragma once

#include <mutex>
#include <optional>

#include "pv/query/dataframe.h"
#include "pv/query/logical_plan.h"
#include "vexil/dataset/dataset.h"
#include "vexil/dataset/scanner/scanner.h"
#include "vexil/io/exec/source.h"

namespace vexil::query::dataframe {

namespace col = pv::columnar;

// How much of a filter offered to a table the table's scan applies.
enum class FilterPushdown { Unsupported, Inexact, Exact };

// The dataset's columns, then `_rowid` and `_rowaddr` when asked. Made by
// `dataset_table_new`.
class DatasetTable final : public pv::query::TableProvider {
 public:
  // `full_schema` is the dataset's schema with the row columns appended at
  // `row_id_index` / `row_addr_index`.
  DatasetTable(io::exec::DatasetSourceRef dataset, col::SchemaRef full_schema, std::optional<size_t> row_id_index,
               std::optional<size_t> row_addr_index);

  col::SchemaRef schema() const override { return full_schema_; }
  // Every filter the engine offers is applied in full by the scan.
  bool supports_filters_exactly() const { return true; }
  pv::query::QResult<pv::query::ExecutionPlanRef> scan(
      const pv::query::SessionContext& session, const std::optional<std::vector<size_t>>& projection) const override;
  // Column positions of `full_schema`, filters (joined by AND in order) and
  // a row limit become scanner settings; the scanner's plan comes back.
  pv::runtime::Task<pv::query::QResult<pv::query::ExecutionPlanRef>> scan_with(
      std::optional<std::vector<size_t>> projection, std::vector<pv::query::ExprRef> filters,
      std::optional<uint64_t> limit) const;

  std::optional<size_t> row_id_index() const { return row_id_index_; }
  std::optional<size_t> row_addr_index() const { return row_addr_index_; }

 private:
  // A scanner set up for a request; `no_columns` when its list names no
  // column at all.
  struct Configured {
    dataset::scanner::Scanner scanner;
    bool no_columns = false;
  };
  vexil_core::Result<Configured> configure(const std::optional<std::vector<size_t>>& projection,
                                           const std::vector<pv::query::ExprRef>& filters,
                                           std::optional<uint64_t> limit) const;

  io::exec::DatasetSourceRef dataset_;
  col::SchemaRef full_schema_;
  std::optional<size_t> row_id_index_;
  std::optional<size_t> row_addr_index_;
};

// The dataset as a table: its Arrow schema, then `_rowid` when
// `with_row_id`, then `_rowaddr` when `with_row_addr`. A dataset that
// already has a column of one of those names is refused (Arrow).
vexil_core::Result<std::shared_ptr<const DatasetTable>> dataset_table_new(io::exec::DatasetSourceRef dataset,
                                                                          bool with_row_id, bool with_row_addr);
// The pushdown level of each filter offered: always exact, so the query
// engine applies none of them again above the scan.
std::vector<FilterPushdown> dataset_table_filter_pushdown(const DatasetTable& table,
                                                          const std::vector<pv::query::ExprRef>& filters);
// The scan of `table` for a request (see `DatasetTable::scan_with`).
pv::runtime::Task<pv::query::QResult<pv::query::ExecutionPlanRef>> dataset_table_scan(
    const DatasetTable& table, std::optional<std::vector<size_t>> projection, std::vector<pv::query::ExprRef> filters,
    std::optional<uint64_t> limit);

// The only partition of a stream table: the stream's schema, taken when the
// source is made, and the stream itself, held until the first execution and
// empty afterwards.
class SingleUseStreamSource {
 public:
  explicit SingleUseStreamSource(pv::query::SendableRecordBatchStream stream);
  const col::SchemaRef& schema() const { return schema_; }

 private:
  friend pv::query::QResult<pv::query::SendableRecordBatchStream> single_use_source_execute(
      const SingleUseStreamSource& source);
  col::SchemaRef schema_;
  mutable std::mutex mu_;
  mutable pv::query::SendableRecordBatchStream slot_;
};
using SingleUseStreamSourceRef = std::shared_ptr<const SingleUseStreamSource>;

SingleUseStreamSourceRef single_use_source_new(pv::query::SendableRecordBatchStream stream);
// Hands out the stream and leaves the source empty; a source already
// executed fails with "Attempt to consume a one shot dataframe multiple
// times". Of concurrent executions at most one gets the stream.
pv::query::QResult<pv::query::SendableRecordBatchStream> single_use_source_execute(const SingleUseStreamSource& source);

// A stream as a table whose only partition is a `SingleUseStreamSource`:
// it may be planned any number of times, but only the first plan executed
// gets the stream.
class SingleUseStreamTable final : public pv::query::TableProvider {
 public:
  explicit SingleUseStreamTable(SingleUseStreamSourceRef source);
  col::SchemaRef schema() const override { return source_->schema(); }
  pv::query::QResult<pv::query::ExecutionPlanRef> scan(
      const pv::query::SessionContext& session, const std::optional<std::vector<size_t>>& projection) const override;

 private:
  SingleUseStreamSourceRef source_;
};

// A data frame of the session over the dataset's table (with `_rowid` and
// `_rowaddr` when asked).
pv::query::QResult<pv::query::DataFrame> read_dataset(pv::query::SessionContext session,
                                                      const dataset::Dataset& dataset, bool with_row_id,
                                                      bool with_row_addr);
// A data frame of the session over the stream, which can be read once.
pv::query::QResult<pv::query::DataFrame> read_stream_once(pv::query::SessionContext session,
                                                          pv::query::SendableRecordBatchStream stream);

}  // namespace vexil::query::dataframe
