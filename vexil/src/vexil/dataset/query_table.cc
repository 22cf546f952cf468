#include "vexil/dataset/query_table.h"

#include "pv/query/nodes.h"
#include "pv/query/one_shot.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil_arrow/vexil_arrow.h"

namespace vexil::query::dataframe {

namespace q = pv::query;
using dataset::scanner::Scanner;

DatasetTable::DatasetTable(io::exec::DatasetSourceRef dataset, col::SchemaRef full_schema,
                           std::optional<size_t> row_id_index, std::optional<size_t> row_addr_index)
    : dataset_(std::move(dataset)),
      full_schema_(std::move(full_schema)),
      row_id_index_(row_id_index),
      row_addr_index_(row_addr_index) {}

vexil_core::Result<std::shared_ptr<const DatasetTable>> dataset_table_new(io::exec::DatasetSourceRef dataset,
                                                                          bool with_row_id, bool with_row_addr) {
  col::Schema full = vexil_core::datatypes::schema::schema_to_arrow_schema(dataset->schema());
  std::optional<size_t> row_id_index;
  std::optional<size_t> row_addr_index;
  if (with_row_id) {
    full = VEXIL_TRY_ARROW(vexil_arrow::schema_try_with_column(full, vexil_core::row_id_field()));
    row_id_index = full.num_fields() - 1;
  }
  if (with_row_addr) {
    full = VEXIL_TRY_ARROW(vexil_arrow::schema_try_with_column(full, vexil_core::row_addr_field()));
    row_addr_index = full.num_fields() - 1;
  }
  return std::make_shared<const DatasetTable>(std::move(dataset), std::make_shared<const col::Schema>(std::move(full)),
                                              row_id_index, row_addr_index);
}

std::vector<FilterPushdown> dataset_table_filter_pushdown(const DatasetTable&, const std::vector<q::ExprRef>& filters) {
  return std::vector<FilterPushdown>(filters.size(), FilterPushdown::Exact);
}

pv::runtime::Task<q::QResult<q::ExecutionPlanRef>> dataset_table_scan(const DatasetTable& table,
                                                                      std::optional<std::vector<size_t>> projection,
                                                                      std::vector<q::ExprRef> filters,
                                                                      std::optional<uint64_t> limit) {
  return table.scan_with(std::move(projection), std::move(filters), limit);
}

vexil_core::Result<DatasetTable::Configured> DatasetTable::configure(
    const std::optional<std::vector<size_t>>& projection, const std::vector<q::ExprRef>& filters,
    std::optional<uint64_t> limit) const {
  Configured out{Scanner(dataset_), false};
  Scanner& scanner = out.scanner;
  if (!projection) {
    // The whole table: the row columns are part of the schema the query
    // engine was given and reads the plan's columns by; a plan without them
    // would hand it fewer columns than that schema names (its joins on the
    // row ids would fail or read the wrong column).
    if (row_id_index_) scanner.set_with_row_id();
    if (row_addr_index_) scanner.with_row_address();
  } else {
    std::vector<std::string> names;
    for (size_t i : *projection) {
      if (i == row_id_index_) {
        scanner.set_with_row_id();
      } else if (i == row_addr_index_) {
        scanner.with_row_address();
      } else if (i < full_schema_->num_fields()) {
        names.push_back(full_schema_->field(i).name());
      } else {
        return pv::Err(vexil_core::Error::invalid_input(
            vexil_core::error::box_text("a column position of the projection is out of range")));
      }
    }
    // A list naming no data column asks for the row columns it names and
    // nothing else: the query engine reads the plan's columns as the ones it
    // listed, and every column of the version beside them would be read in
    // their place.
    PV_TRY(scanner.project_owned_columns(names));
    out.no_columns = names.empty() && projection->empty();
    // The rows are still counted by their row ids, which are then dropped.
    if (out.no_columns) scanner.set_with_row_id();
  }
  if (auto all = q::conjunction(filters)) scanner.set_filter_expr(all);
  if (limit) {
    if (*limit > uint64_t(INT64_MAX)) {
      return pv::Err(vexil_core::error::invalid_input_from_string("Limit must be non-negative"));
    }
    PV_TRY(scanner.set_limit_offset(int64_t(*limit), std::nullopt));
  }
  return out;
}

// The scanner's plan as the table gives it: a list naming no column gets
// the rows alone.
static vexil_core::Result<q::ExecutionPlanRef> rows_only_when(bool no_columns, q::ExecutionPlanRef plan) {
  if (!no_columns) return plan;
  auto rows = q::ProjectionExec::try_new({}, std::move(plan));
  if (!rows.has_value()) return pv::Err(io::exec::from_query_error(std::move(rows).error()));
  return q::ExecutionPlanRef(std::move(rows).value());
}

q::QResult<q::ExecutionPlanRef> DatasetTable::scan(const q::SessionContext&,
                                                   const std::optional<std::vector<size_t>>& projection) const {
  auto planned = [&]() -> vexil_core::Result<q::ExecutionPlanRef> {
    auto configured = PV_TRY(configure(projection, {}, std::nullopt));
    // Neither a filter nor a limit: the plan reads and waits for nothing.
    auto plan = PV_TRY(configured.scanner.build_plan());
    return rows_only_when(configured.no_columns, std::move(plan));
  }();
  if (!planned.has_value()) return pv::Err(io::exec::to_query_error(std::move(planned).error()));
  return std::move(planned).value();
}

pv::runtime::Task<q::QResult<q::ExecutionPlanRef>> DatasetTable::scan_with(
    std::optional<std::vector<size_t>> projection, std::vector<q::ExprRef> filters,
    std::optional<uint64_t> limit) const {
  auto configured = configure(projection, filters, limit);
  if (!configured.has_value()) co_return pv::Err(io::exec::to_query_error(std::move(configured).error()));
  // The scanner's own planning: the filters are planned against the
  // version's scalar indexes, and a limit without them becomes a row range.
  auto plan = co_await configured.value().scanner.create_plan();
  if (!plan.has_value()) co_return pv::Err(io::exec::to_query_error(std::move(plan).error()));
  auto out = rows_only_when(configured.value().no_columns, std::move(plan).value());
  if (!out.has_value()) co_return pv::Err(io::exec::to_query_error(std::move(out).error()));
  co_return std::move(out).value();
}

SingleUseStreamSource::SingleUseStreamSource(q::SendableRecordBatchStream stream)
    : schema_(stream->schema()), slot_(std::move(stream)) {}

SingleUseStreamSourceRef single_use_source_new(q::SendableRecordBatchStream stream) {
  return std::make_shared<const SingleUseStreamSource>(std::move(stream));
}

q::QResult<q::SendableRecordBatchStream> single_use_source_execute(const SingleUseStreamSource& source) {
  q::SendableRecordBatchStream taken;
  {
    std::lock_guard lock(source.mu_);
    taken = std::move(source.slot_);
    source.slot_.reset();
  }
  if (!taken) return pv::Err(q::QueryError::execution("Attempt to consume a one shot dataframe multiple times"));
  return taken;
}

namespace {

// Executes the table's source when first read and passes its stream on.
class SourceStream final : public q::RecordBatchStream {
 public:
  explicit SourceStream(SingleUseStreamSourceRef source) : source_(std::move(source)) {}
  col::SchemaRef schema() const override { return source_->schema(); }
  pv::runtime::Task<std::optional<q::QResult<col::RecordBatch>>> next() override {
    using Out = std::optional<q::QResult<col::RecordBatch>>;
    if (!taken_) {
      auto stream = single_use_source_execute(*source_);
      if (!stream.has_value()) co_return Out(pv::Err(std::move(stream).error()));
      taken_ = std::move(stream).value();
    }
    co_return co_await taken_->next();
  }

 private:
  SingleUseStreamSourceRef source_;
  q::SendableRecordBatchStream taken_;
};

}  // namespace

SingleUseStreamTable::SingleUseStreamTable(SingleUseStreamSourceRef source) : source_(std::move(source)) {}

q::QResult<q::ExecutionPlanRef> SingleUseStreamTable::scan(const q::SessionContext&,
                                                           const std::optional<std::vector<size_t>>& projection) const {
  const col::SchemaRef& schema = source_->schema();
  q::ExecutionPlanRef source = std::make_shared<const q::OneShotExec>(std::make_unique<SourceStream>(source_));
  if (!projection) return source;
  std::vector<q::ProjectionExec::NamedExpr> exprs;
  for (size_t i : *projection) {
    if (i >= schema->num_fields())
      return pv::Err(q::QueryError::plan("a column position of the projection is out of range"));
    const auto& name = schema->field(i).name();
    exprs.emplace_back(PV_TRY(q::create_physical_expr(*q::col(name), *schema)), name);
  }
  return q::ExecutionPlanRef(PV_TRY(q::ProjectionExec::try_new(std::move(exprs), source)));
}

q::QResult<q::DataFrame> read_dataset(q::SessionContext session, const dataset::Dataset& dataset, bool with_row_id,
                                      bool with_row_addr) {
  // The table's columns are the version's as stored, and so are the values
  // its scans give: a blob-encoded column read as where its values lie
  // would carry other columns than the table declares, which a query over
  // the table (a merge's condition on the column) cannot read.
  auto source = std::make_shared<const dataset::scanner::DatasetScanSource>(dataset, true);
  auto table = dataset_table_new(std::move(source), with_row_id, with_row_addr);
  if (!table.has_value()) return pv::Err(io::exec::to_query_error(std::move(table).error()));
  return q::DataFrame::read_table(std::move(session), std::move(table).value());
}

q::QResult<q::DataFrame> read_stream_once(q::SessionContext session, q::SendableRecordBatchStream stream) {
  return q::DataFrame::read_table(
      std::move(session), std::make_shared<const SingleUseStreamTable>(single_use_source_new(std::move(stream))));
}

}  // namespace vexil::query::dataframe
