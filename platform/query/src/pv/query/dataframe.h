// Dataframes: a logical plan bound to the session it runs in. Builders
// return a new dataframe over the extended plan; the plan runs only when the
// dataframe is executed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pv/query/logical_plan.h"
#include "pv/query/plan.h"
#include "pv/runtime/runtime.h"

namespace pv::query {

class DataFrame {
 public:
  DataFrame(SessionContext session, LogicalPlanRef plan) : session_(std::move(session)), plan_(std::move(plan)) {}

  // A scan of the whole table.
  static QResult<DataFrame> read_table(SessionContext session, TableProviderRef table, std::string name = "t");
  // A scan of batches held in memory (one partition).
  static QResult<DataFrame> read_batches(SessionContext session, SchemaRef schema, std::vector<RecordBatch> batches);
  // A scan of an open stream; the dataframe can then run only once.
  static QResult<DataFrame> read_stream(SessionContext session, SendableRecordBatchStream stream);

  const SessionContext& session() const noexcept { return session_; }
  const LogicalPlanRef& logical_plan() const noexcept { return plan_; }
  // The output schema (fields qualified by the table they come from, until
  // a projection or aggregate renames them).
  const DFSchema& schema() const noexcept { return *plan_->schema; }

  // Rows where `predicate` is true.
  QResult<DataFrame> filter(ExprRef predicate) const;
  // Output columns named by `output_name` (a column keeps its name).
  QResult<DataFrame> select(std::vector<ExprRef> exprs) const;
  QResult<DataFrame> select_named(std::vector<NamedExpr> exprs) const;
  QResult<DataFrame> select_columns(const std::vector<std::string>& names) const;
  // Every column, and `e` as column `name` (replacing a column of that name
  // in place, or added last).
  QResult<DataFrame> with_column(const std::string& name, ExprRef e) const;
  QResult<DataFrame> aggregate(std::vector<ExprRef> group_by, std::vector<AggregateCall> aggr) const;
  QResult<DataFrame> sort(std::vector<SortExpr> expr) const;
  // Skips `skip` rows, then keeps at most `fetch` (all when absent).
  QResult<DataFrame> limit(size_t skip, std::optional<size_t> fetch) const;

  // The logical plan after the optimisation step.
  QResult<LogicalPlanRef> into_optimized_plan() const;
  // Optimises and plans; the plan has one output partition.
  QResult<ExecutionPlanRef> create_physical_plan() const;
  // Optimises, plans and executes the single partition with a task context
  // of the dataframe's session. Nothing is read before the stream is.
  QResult<SendableRecordBatchStream> execute_stream() const;
  // Every output batch.
  runtime::Task<QResult<std::vector<RecordBatch>>> collect() const;

 private:
  SessionContext session_;
  LogicalPlanRef plan_;
};

}  // namespace pv::query
