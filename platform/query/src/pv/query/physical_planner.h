// Planning of logical plans into execution plans made of the generic nodes.
#pragma once

#include "pv/query/logical_plan.h"
#include "pv/query/plan.h"

namespace pv::query {

// Binds the columns of `e` to positions of `schema` (qualified or
// unqualified, with the schema's lookup errors) and compiles it.
QResult<PhysicalExprRef> create_physical_expr(const ExprRef& e, const DFSchema& schema);

// The execution plan of a logical plan, as written (optimise it first):
//   TableScan  -> the source's scan plan (MemoryExec for memory tables)
//   Filter     -> FilterExec, under a CoalesceBatchesExec of the session's
//                 batch size
//   Projection -> ProjectionExec
//   Aggregate  -> AggregateExec (mode Single)
//   Sort       -> SortExec (with the fetch, if any)
//   Limit      -> GlobalLimitExec over a single partition
// Inputs of several partitions are merged by a RepartitionExec where a
// node needs a single one.
QResult<ExecutionPlanRef> create_physical_plan(const LogicalPlanRef& plan, const SessionContext& session);

}  // namespace pv::query
