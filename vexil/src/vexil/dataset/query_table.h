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

// The dataset's columns, then `_rowid` and `_rowaddr` when asked.
class DatasetTable final : public pv::query::TableProvider {
 public:
  DatasetTable(io::exec::DatasetSourceRef dataset, bool with_row_id, bool with_row_addr);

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

// The stream of a single-use table, held until the first execution of a
// plan that reads the table; empty afterwards.
struct SingleUseStreamSlot {
  std::mutex mu;
  pv::query::SendableRecordBatchStream stream;
};

// A stream as a table: it may be planned any number of times, but only the
// first plan executed gets the stream; a later one fails with "Attempt to
// consume a one shot dataframe multiple times".
class SingleUseStreamTable final : public pv::query::TableProvider {
 public:
  explicit SingleUseStreamTable(pv::query::SendableRecordBatchStream stream);
  col::SchemaRef schema() const override { return schema_; }
  pv::query::QResult<pv::query::ExecutionPlanRef> scan(
      const pv::query::SessionContext& session, const std::optional<std::vector<size_t>>& projection) const override;

 private:
  col::SchemaRef schema_;
  std::shared_ptr<SingleUseStreamSlot> slot_;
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
