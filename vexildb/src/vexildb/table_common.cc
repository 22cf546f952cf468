// The parts of the table layer that do not touch a dataset: the handle,
// query records, vector column inference, multi-vector plans and plan
// execution.
#include <cmath>

#include "pv/base/float_format.h"
#include "pv/columnar/builder.h"
#include "pv/query/expr.h"
#include "pv/query/nodes.h"
#include "pv/query/physical_expr.h"
#include "vexil/dataset/scanner/scanner.h"
#include "vexil_query/exec.h"
#include "vexildb/table.h"

namespace vexildb {

namespace col = pv::columnar;
namespace q = pv::query;

// Whole seconds and the remainder are converted apart, so a large count does not lose its fraction
// in the conversion to double. A count of 1,500,000,000 gives 1 + 0.5, that is 1.5 seconds.
std::string interval_display(const ConsistencyInterval& interval) {
  if (!interval) return "None";
  auto ns = interval->count();
  double secs = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  std::string text = pv::format_f64(secs, pv::FloatStyle::Display);
  return text + "s";
}

// The unset case is written here rather than through interval_display, whose "None" would
// otherwise end up inside "Some(...)".
void interval_debug(pv::DebugWriter& w, const ConsistencyInterval& interval) {
  w.write(interval ? "Some(" + interval_display(interval) + ")" : std::string("None"));
}

TableQuery::TableQuery() = default;
TableQuery::TableQuery(const TableQuery&) = default;
TableQuery::TableQuery(TableQuery&&) noexcept = default;
TableQuery& TableQuery::operator=(const TableQuery&) = default;
TableQuery& TableQuery::operator=(TableQuery&&) noexcept = default;
TableQuery::~TableQuery() = default;

// The result has no query vector yet; the caller appends at least one to make it a vector search.
VectorSearchQuery VectorSearchQuery::from_query(TableQuery base) {
  VectorSearchQuery q;
  q.base = std::move(base);
  return q;
}

// k becomes the base query's limit, and without a k the limit stays unset. For a search with
// several vectors, push more arrays onto query_vectors; the limit then holds for each vector.
VectorSearchQuery VectorSearchQuery::nearest_to(std::vector<float> vector, std::optional<uint64_t> k) {
  VectorSearchQuery q;
  q.base.limit = k;
  q.query_vectors.push_back(col::Float32Array::from_values(std::move(vector)));
  return q;
}

// A query built this way starts with a limit of 10, which nearest_to carries over into the vector
// query.
query::Query::Query(std::shared_ptr<table::TableInterface> table) {
  request_.limit = 10;
  request_.table = std::move(table);
}

// Both the request and the vector are copied, so the caller's span need not outlive the call and
// this builder can be used again.
Result<query::VectorQuery> query::Query::nearest_to(std::span<const float> vector) const {
  VectorSearchQuery q = VectorSearchQuery::from_query(request_);
  q.query_vectors.push_back(col::Float32Array::from_values(std::vector<float>(vector.begin(), vector.end())));
  return VectorQuery(std::move(q));
}

namespace {

// The task holds its own copy of the request: the builder that made it may
// be gone before it is awaited.
Task<Result<q::SendableRecordBatchStream>> plan_and_run(VectorSearchQuery request) {
  // Taken out before the request is moved into the planning call. This reference also keeps the
  // table alive while the task waits for the plan.
  std::shared_ptr<const table::TableInterface> table = request.base.table;
  if (!table) co_return pv::Err(Error::invalid_input("the query was made from no table"));
  ExecutionOptions options;
  // The same batch size as explain_plan uses, so the plan shown there is made with the options of
  // the plan run here.
  options.max_batch_rows = 1024;
  auto plan = co_await table->plan_vector_query(std::move(request), options);
  if (!plan) co_return pv::Err(std::move(plan).error());
  co_return execute_plan(plan.value());
}

}  // namespace

Task<Result<q::SendableRecordBatchStream>> query::VectorQuery::execute() const { return plan_and_run(request_); }

namespace {

// The plan started, its stream read as a scan's.
Result<vexil::dataset::scanner::DatasetRecordBatchStreamPtr> run_scan_stream(const q::ExecutionPlanRef& plan) {
  auto stream = vexil_query::exec::run_plan_stream(plan);
  if (!stream) return pv::Err(Error::vexil(std::move(stream).error()));
  return vexil::dataset::scanner::new_dataset_record_batch_stream(std::move(stream).value());
}

}  // namespace

// Started here rather than through `run_scan_stream`: the scan's stream is
// handed out as it is made, with no result of its own between.
Result<q::SendableRecordBatchStream> execute_plan(const q::ExecutionPlanRef& plan) {
  auto stream = vexil_query::exec::run_plan_stream(plan);
  if (!stream) return pv::Err(Error::vexil(std::move(stream).error()));
  return q::SendableRecordBatchStream(
      vexil::dataset::scanner::new_dataset_record_batch_stream(std::move(stream).value()));
}

// Fails in two places: when the plan cannot be started, and when a batch fails while the stream is
// read. In the second case the batches already read are not returned.
Task<Result<std::vector<col::RecordBatch>>> collect_plan(q::ExecutionPlanRef plan) {
  auto stream = run_scan_stream(plan);
  if (!stream) co_return pv::Err(std::move(stream).error());
  auto batches = co_await vexil::dataset::scanner::collect_batches(std::move(stream).value());
  if (!batches) co_return pv::Err(Error::vexil(std::move(batches).error()));
  co_return std::move(batches).value();
}

namespace table {

// Plans through the same plan_vector_query as a real search, so a query that cannot be planned
// gives the same error here. The plan is only printed, never started.
Task<Result<std::string>> TableInterface::explain_plan(VectorSearchQuery query, bool verbose) const {
  ExecutionOptions options;
  options.max_batch_rows = 1024;
  auto plan = co_await plan_vector_query(std::move(query), options);
  if (!plan) co_return pv::Err(std::move(plan).error());
  co_return q::display_plan(*plan.value(), verbose ? q::DisplayFormat::Verbose : q::DisplayFormat::Default);
}

namespace {
// Only lists of a fixed length count, since the length is the vector's dimension. Of the item
// types, the three float widths and UInt8 are accepted; a list of any other type is no vector
// column.
bool is_vector_column(const col::DataType& t) {
  if (t.id() != col::TypeId::FixedSizeList) return false;
  auto e = t.item_type().id();
  return e == col::TypeId::Float16 || e == col::TypeId::Float32 || e == col::TypeId::Float64 || e == col::TypeId::UInt8;
}
}  // namespace

// Answers only when exactly one top-level column fits. With vector columns a of length 8 and b of
// length 16, dimension 8 gives a, dimension 4 is an error, and no dimension at all is an error
// that names both.
Result<std::string> infer_vector_column(const col::Schema& schema, std::optional<int32_t> dimension) {
  auto fits = [&](const col::Field& f) {
    return is_vector_column(f.type()) && (!dimension || f.type().fixed_size() == *dimension);
  };
  // Every query without a column names one: the usual single candidate is
  // found with no list made.
  const col::Field* only = nullptr;
  // Counting goes on after the first match, because one match and several lead to different
  // results.
  size_t found = 0;
  for (const auto& f : schema.fields()) {
    if (!fits(*f)) continue;
    if (!only) only = f.get();
    ++found;
  }
  if (found == 1) return only->name();
  if (found > 1) {
    std::vector<std::string> candidates;
    // A second pass over the fields, made only on the way to the error, gathers the names in
    // schema order.
    for (const auto& f : schema.fields())
      if (fits(*f)) candidates.push_back(f->name());
    std::string list = "[";
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (i > 0) list += ", ";
      std::string quoted;
      pv::DebugWriter w(quoted);
      w.quoted(candidates[i]);
      list += quoted;
    }
    list += "]";
    return pv::Err(Error::schema(
        "More than one vector columns found, please specify which column to create index or query: " + list));
  }
  // Reached when nothing fits. A query without a dimension is reported as dimension 0, which then
  // means the schema has no vector column at all.
  return pv::Err(Error::invalid_input("No vector column found to match with the query vector dimension: " +
                                      std::to_string(dimension.value_or(0))));
}

// Passes every column through under its own name. Columns are picked by position, and each index
// lies within the schema, so taking the value directly holds.
std::vector<q::ProjectionExec::NamedExpr> identity_projection(const col::Schema& schema) {
  std::vector<q::ProjectionExec::NamedExpr> exprs;
  exprs.reserve(schema.fields().size());
  for (size_t i = 0; i < schema.fields().size(); ++i)
    exprs.emplace_back(q::column_at(schema, i).value(), schema.field(i).name());
  return exprs;
}

// Puts a constant query_index column in front of the given columns of each plan, numbering the
// plans upwards from position. Three plans from position 0 get 0, 1 and 2. The columns must be
// valid for every plan, as the same expressions are used on all of them.
Result<std::vector<q::ExecutionPlanRef>> add_query_index_column(
    std::vector<q::ExecutionPlanRef> plans, const std::vector<q::ProjectionExec::NamedExpr>& columns, size_t position) {
  std::vector<q::ExecutionPlanRef> labelled;
  labelled.reserve(plans.size());
  for (auto& plan : plans) {
    std::vector<q::ProjectionExec::NamedExpr> exprs;
    exprs.reserve(columns.size() + 1);
    auto input_schema = plan->schema();
    // The low 32 bits of the position, as the column's Int32 holds it.
    auto index =
        q::create_physical_expr(*q::lit(col::ScalarValue::int32(static_cast<int32_t>(position++))), *input_schema);
    if (!index) return pv::Err(Error::vexil(vexil_core::error_from_query_engine_error(std::move(index).error())));
    exprs.emplace_back(std::move(index).value(), "query_index");
    exprs.insert(exprs.end(), columns.begin(), columns.end());
    // The plan is moved into its projection here, which is why its schema was fetched above.
    auto proj = q::ProjectionExec::try_new(std::move(exprs), std::move(plan));
    if (!proj) return pv::Err(Error::vexil(vexil_core::error_from_query_engine_error(std::move(proj).error())));
    labelled.push_back(std::move(proj).value());
  }
  return labelled;
}

// Joins one plan per query vector into a single plan: number the plans, unite their rows, bring
// them to one partition. Two plans of 3 rows each give 6 rows. Rows are told apart by query_index,
// not by where they stand in the output.
Result<q::ExecutionPlanRef> multi_vector_plan(std::vector<q::ExecutionPlanRef> plans) {
  if (plans.empty()) return pv::Err(Error::invalid_input("No plans provided"));
  // Every plan answers the same query with one vector each: the first
  // plan's columns are the columns of all.
  auto columns = identity_projection(*plans.front()->schema());
  auto projected = PV_TRY(add_query_index_column(std::move(plans), columns, 0));
  auto unioned = q::UnionExec::try_new(std::move(projected));
  if (!unioned) return pv::Err(Error::vexil(vexil_core::error_from_query_engine_error(std::move(unioned).error())));
  // Round robin over one partition gathers the partitions of the union into one. It does not sort,
  // so a reader who needs the rows by query_index has to order them.
  auto merged = q::RepartitionExec::try_new(std::move(unioned).value(), q::Partitioning::round_robin(1));
  if (!merged) return pv::Err(Error::vexil(vexil_core::error_from_query_engine_error(std::move(merged).error())));
  return q::ExecutionPlanRef(std::move(merged).value());
}

}  // namespace table

// The handle gets a new, empty registry of its own, unlike a table made by a connection, which
// carries the connection's.
Table Table::make(std::shared_ptr<table::TableInterface> inner) {
  return Table(std::move(inner), std::make_shared<MemoryRegistry>());
}

Task<Result<col::SchemaRef>> Table::schema() const { co_return co_await inner_->schema(); }

// A coroutine of its own, so the options stay in this frame until the inner insert has finished.
Task<Result<void>> Table::add(std::unique_ptr<col::RecordBatchReader> data, table::AddDataOptions options) const {
  co_return co_await inner_->add(options, std::move(data));
}

Task<Result<void>> Table::delete_rows(std::string predicate) const {
  co_return co_await inner_->delete_rows(std::move(predicate));
}

// The table's own tasks, handed back as they are: each holds its arguments
// and does its work when awaited.
Task<Result<uint64_t>> Table::count_rows(std::optional<std::string> filter) const {
  return inner_->count_rows(std::move(filter));
}

Task<Result<q::ExecutionPlanRef>> Table::plan_vector_query(VectorSearchQuery query, ExecutionOptions options) const {
  return inner_->plan_vector_query(std::move(query), options);
}

namespace {

// The batches of a search whose plan `planning` makes: the planning task
// holds the query, so this frame does not.
Task<Result<std::vector<col::RecordBatch>>> search_batches(Task<Result<q::ExecutionPlanRef>> planning) {
  // Nothing has been planned before this line; awaiting the task runs the planning and uses the
  // task up.
  auto plan = co_await std::move(planning);
  if (!plan) co_return pv::Err(std::move(plan).error());
  // Collected here rather than through `collect_plan`: one frame fewer.
  auto stream = run_scan_stream(plan.value());
  if (!stream) co_return pv::Err(std::move(stream).error());
  auto batches = co_await vexil::dataset::scanner::collect_batches(std::move(stream).value());
  if (!batches) co_return pv::Err(Error::vexil(std::move(batches).error()));
  co_return std::move(batches).value();
}

}  // namespace

// The query is moved into the planning task at the call, while planning and reading happen when
// the returned task is awaited. The batches come back all together, with the whole result in
// memory.
Task<Result<std::vector<col::RecordBatch>>> Table::vector_search(VectorSearchQuery query,
                                                                 ExecutionOptions options) const {
  return search_batches(inner_->plan_vector_query(std::move(query), options));
}

// Unlike vector_search this hands back a stream, so the caller reads the batches as they come and
// meets read errors there.
Task<Result<q::SendableRecordBatchStream>> Table::query(TableQuery query, ExecutionOptions options) const {
  return inner_->execute_plain_query(std::move(query), options);
}

Task<Result<std::string>> Table::explain_plan(VectorSearchQuery query, bool verbose) const {
  return inner_->explain_plan(std::move(query), verbose);
}

}  // namespace vexildb
