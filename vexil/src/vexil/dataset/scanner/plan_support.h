// What the scanner's plan families share: conversions of query-engine
// results, references to the columns the plans add, and the projections
// built from a filter's or an ordering's columns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pv/query/expr.h"
#include "pv/query/physical_expr.h"
#include "pv/query/plan.h"
#include "vexil/dataset/scanner/scanner.h"
#include "vexil/io/exec/ann.h"

namespace vexil::dataset::scanner::planning {

inline constexpr std::string_view kTarget = "vexil::dataset::scanner";

Error plan_error(pv::query::QueryError e);

// The nearest-neighbour query as the index nodes carry it.
io::exec::knn::AnnQuery as_index_query(const Query& q);

template <class T>
Result<T> er(pv::query::QResult<T> r) {
  if (!r.has_value()) return pv::Err(plan_error(std::move(r).error()));
  return std::move(r).value();
}

std::shared_ptr<const vexil_core::datatypes::ProjectionBase> base_of(const DatasetSourceRef& d);
Result<pv::query::PhysicalExprRef> physical(const pv::query::ExprRef& e, const col::Schema& schema);

// The live rows of `fragments` (physical minus deleted rows), the counts
// made inside `span`.
pv::runtime::Task<Result<uint64_t>> count_live_rows_of(DatasetSourceRef source, io::exec::FragmentList fragments,
                                                       pv::tracing::Span span);

// References to the columns the plans add, made once: a logical expression
// never changes once made.
const pv::query::ExprRef& row_id_column();
const pv::query::ExprRef& score_column();
const pv::query::ExprRef& distance_column();
const pv::query::ExprRef& row_addr_column();
// The reference to one of the columns the plans add, or null for another name.
const pv::query::ExprRef* added_column(std::string_view name);
const pv::query::ExprRef& distance_not_null();

// The first top-level field of a non-default storage class (a blob
// column), or null.
const vexil_core::datatypes::Field* first_blob_field(const Schema& schema);
// Blob columns are read through their own dataset, never by a filter.
Status refuse_blob_filter_columns(const vexil_core::datatypes::Projection& read_early);

// Columns an expression reads, ascending, each once.
std::vector<std::string> sorted_columns(const pv::query::ExprRef& e);
// The dataset columns a search or a filter reads, in the order named (a
// name given twice, or two children of one struct, read once). Every name
// must be a dataset column: a filter on a column the scanner adds (a row
// id, a distance) cannot be evaluated on the rows read.
Result<Schema> named_read_schema(const Schema& ds, const std::vector<std::string>& names);
// Adds the named columns to a projection: dataset columns by name, the row
// columns as flags, other names (a distance) left to the plan.
Result<vexil_core::datatypes::Projection> add_columns(vexil_core::datatypes::Projection p,
                                                      const std::vector<std::string>& names, const Schema& ds);
// Adds the columns an ordering sorts by.
Result<vexil_core::datatypes::Projection> add_ordering_columns(
    vexil_core::datatypes::Projection p, const std::optional<std::vector<OrderingColumn>>& ordering,
    const Schema& ds);

// A search runs over fixed-size lists of floats or bytes only; the query's
// setter takes any fixed-size list whose items match the query. The
// column's Arrow type is the one the version's source keeps.
Status check_vector_column(const io::exec::DatasetSource& source, const std::string& column);

// The key under which a source keeps the output of every column, in the
// schema's order.
inline std::string_view every_column_key() { return "scanner-output*"; }

// Whether a full-text search plan searches its indexes alone: under its
// sort, grouping, repartition and union, a search whose prefilter runs no
// plan of its own beside a brute-force half with no row to score. No rule
// of the optimizer can change such a plan.
bool searched_alone(const pv::query::ExecutionPlan& plan);

// The planned filter of a scan that has none.
inline const PlannedFilter kNoFilter{};

// Whether a search of `index` also searches, exactly, the fragments the
// index does not cover yet.
// An index whose coverage is unknown must be searched beside the fragments
// outside it too: finding them is what refuses it.
inline bool searches_uncovered(const VectorIndexPlan& index, bool fast_search) {
  return (index.index->coverage_unknown || !index.index->unindexed.empty()) && !fast_search;
}

}  // namespace vexil::dataset::scanner::planning

namespace vexil::dataset::scanner {

// The sort expressions of an ordering over the output of `plan`, one per
// entry in the entry's order; a column the plan does not output fails with
// the query engine's schema error.
Result<std::vector<pv::query::PhysicalSortExpr>> ordering_sort_exprs(const std::vector<OrderingColumn>& ordering,
                                                                     const pv::query::ExecutionPlan& plan);

}  // namespace vexil::dataset::scanner

// The names the scanner's sources write short.
namespace vexil::dataset::scanner {

namespace q = pv::query;
namespace sch = vexil_core::datatypes::schema;
namespace fld = vexil_core::datatypes::field;
using vexil_core::datatypes::Field;
using vexil_core::datatypes::MissingFieldPolicy;
using vexil_core::datatypes::Projection;
using vexil_core::error::invalid_input_from_string;
using namespace planning;

}  // namespace vexil::dataset::scanner
