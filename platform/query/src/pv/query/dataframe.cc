/*
 * Builds queries lazily and runs them on demand. Sources are wrapped as table scans, and each
 * builder passes the current plan to the logical-plan function of the same purpose, then pairs the
 * result with the same session; the dataframe it was called on stays unchanged. A failed step
 * returns its error at once through PV_TRY. Execution goes through optimising, physical planning
 * and, where needed, a merge to one partition before a stream is opened.
 */
#include "pv/query/dataframe.h"

#include "pv/query/nodes.h"
#include "pv/query/physical_planner.h"

namespace pv::query {

namespace {

ExprRef column_of(const DFField& f) {
  // The expression from `col` is copied because the qualifier is set on it afterwards. The
  // qualifier keeps fields of the same name from different tables apart.
  auto e = std::make_shared<Expr>(*col(f.name()));
  e->qualifier = f.qualifier;
  return e;
}

std::vector<NamedExpr> named(std::vector<ExprRef> exprs) {
  std::vector<NamedExpr> out;
  for (auto& e : exprs) {
    // The name must be taken before `e` is moved. A null expression gets an empty name and is
    // passed on to the plan builder.
    auto name = e ? output_name(*e) : std::string();
    out.push_back(NamedExpr{std::move(e), std::move(name)});
  }
  return out;
}

// The stream is taken by value so that the coroutine frame owns it while suspended. A planning
// error comes out as the task's result.
runtime::Task<QResult<std::vector<RecordBatch>>> collect_stream(QResult<SendableRecordBatchStream> stream) {
  if (!stream.has_value()) co_return pv::Err(std::move(stream.error()));
  co_return co_await pv::query::collect(std::move(stream.value()));
}

}  // namespace

QResult<DataFrame> DataFrame::read_table(SessionContext session, TableProviderRef table, std::string name) {
  return DataFrame(std::move(session), PV_TRY(table_scan(std::move(name), std::move(table))));
}

QResult<DataFrame> DataFrame::read_batches(SessionContext session, SchemaRef schema, std::vector<RecordBatch> batches) {
  std::vector<std::vector<RecordBatch>> partitions;
  partitions.push_back(std::move(batches));
  auto table = PV_TRY(MemTable::try_new(std::move(schema), std::move(partitions)));
  return read_table(std::move(session), std::move(table));
}

QResult<DataFrame> DataFrame::read_stream(SessionContext session, SendableRecordBatchStream stream) {
  if (!stream) return pv::Err(QueryError::internal("no stream to read"));
  return read_table(std::move(session), std::make_shared<const StreamTable>(std::move(stream)));
}

QResult<DataFrame> DataFrame::filter(ExprRef predicate) const {
  return DataFrame(session_, PV_TRY(query::filter(plan_, std::move(predicate))));
}

QResult<DataFrame> DataFrame::select(std::vector<ExprRef> exprs) const { return select_named(named(std::move(exprs))); }

QResult<DataFrame> DataFrame::select_named(std::vector<NamedExpr> exprs) const {
  return DataFrame(session_, PV_TRY(projection(plan_, std::move(exprs))));
}

QResult<DataFrame> DataFrame::select_columns(const std::vector<std::string>& names) const {
  std::vector<ExprRef> exprs;
  for (const auto& n : names) exprs.push_back(col(n));
  return select(std::move(exprs));
}

QResult<DataFrame> DataFrame::with_column(const std::string& name, ExprRef e) const {
  std::vector<NamedExpr> exprs;
  bool replaced = false;
  for (const auto& f : schema().fields()) {
    // Only the first field of that name is replaced; later duplicates stay. With fields a, b, the
    // name "b" gives a and the new b, while "c" gives a, b, c.
    if (f.name() == name && !replaced) {
      exprs.push_back(NamedExpr{e, name});
      replaced = true;
    } else {
      exprs.push_back(NamedExpr{column_of(f), f.name()});
    }
  }
  if (!replaced) exprs.push_back(NamedExpr{std::move(e), name});
  return select_named(std::move(exprs));
}

QResult<DataFrame> DataFrame::aggregate(std::vector<ExprRef> group_by, std::vector<AggregateCall> aggr) const {
  return DataFrame(session_, PV_TRY(query::aggregate(plan_, named(std::move(group_by)), std::move(aggr))));
}

QResult<DataFrame> DataFrame::sort(std::vector<SortExpr> expr) const {
  return DataFrame(session_, PV_TRY(query::sort(plan_, std::move(expr))));
}

QResult<DataFrame> DataFrame::limit(size_t skip, std::optional<size_t> fetch) const {
  return DataFrame(session_, PV_TRY(query::limit(plan_, skip, fetch)));
}

QResult<LogicalPlanRef> DataFrame::into_optimized_plan() const { return optimize(plan_); }

QResult<ExecutionPlanRef> DataFrame::create_physical_plan() const {
  auto plan = PV_TRY(query::create_physical_plan(PV_TRY(into_optimized_plan()), session_));
  // Executing the plan reads one partition, so any other partition count goes through a
  // repartition to one.
  if (plan->output_partition_count() == 1) return plan;
  return ExecutionPlanRef(PV_TRY(RepartitionExec::try_new(std::move(plan), Partitioning::round_robin(1))));
}

QResult<SendableRecordBatchStream> DataFrame::execute_stream() const {
  auto plan = PV_TRY(create_physical_plan());
  return run_plan_stream(plan, TaskContext::from_session(session_));
}

// Not a coroutine itself: planning runs during this call, and the task holds no reference to the
// dataframe.
runtime::Task<QResult<std::vector<RecordBatch>>> DataFrame::collect() const { return collect_stream(execute_stream()); }

}  // namespace pv::query
