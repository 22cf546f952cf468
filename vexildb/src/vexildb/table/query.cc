// Vector query planning and plain query execution on the scanner.
#include <algorithm>
#include <cstdint>

#include "pv/columnar/cast.h"
#include "pv/runtime/buffered.h"
#include "vexil/dataset/count.h"
#include "vexil/dataset/scanner/column_types.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil_core/datatypes/field.h"
#include "vexil_core/datatypes/schema.h"
#include "vexildb/table.h"
#include "vexildb/table/dataset.h"
#include "vexildb/table/engine.h"
#include "vexildb/table/scan_source.h"

namespace vexildb::table {

namespace col = pv::columnar;
namespace q = pv::query;
namespace sc = vexil::dataset::scanner;

namespace {

Result<void> engine_status(vexil_core::Status s) {
  if (!s) return pv::Err(Error::vexil(std::move(s).error()));
  return {};
}

// Sets every option of a request on `scanner`, where it lies (a scanner is
// large: it is not moved per query). `base` is the plain part of the
// request, `vector` its vector part when it has one; the texts and lists of
// `base` move into the scanner.
Result<void> configure_scanner(sc::Scanner& scanner, TableQuery& base, const VectorSearchQuery* vector,
                               const ExecutionOptions& options) {
  bool nearest = false;
  if (vector && vector->query_vectors.size() == 1) {
    const VectorSearchQuery& query = *vector;
    const auto& key = query.query_vectors.front();
    std::string column;
    // The version's source keeps the schema's Arrow forms.
    const auto& source = *scanner.dataset();
    if (query.column) {
      column = *query.column;
    } else {
      auto inferred = infer_vector_column(*sc::kept_arrow_schema(source), static_cast<int32_t>(key->len()));
      if (!inferred) return pv::Err(std::move(inferred).error());
      column = std::move(inferred).value();
    }
    auto kept = sc::kept_column_type(source, column);
    if (!kept) return pv::Err(Error::schema("Column " + column + " not found in dataset schema"));
    const col::DataType& type = *kept;
    bool bytes = false;
    if (type.id() == col::TypeId::FixedSizeList) {
      auto e = type.item_type().id();
      if (e != col::TypeId::UInt8 && e != col::TypeId::Float16 && e != col::TypeId::Float32 &&
          e != col::TypeId::Float64) {
        return pv::Err(
            Error::invalid_input("The data type of the vector column '" + column + "' is not a floating point type"));
      }
      if (type.fixed_size() != key->len()) {
        return pv::Err(Error::invalid_input(
            "The dimension of the query vector does not match with the dimension of the vector column '" + column +
            "': query dim=" + std::to_string(key->len()) +
            ", expected vector dim=" + std::to_string(type.fixed_size())));
      }
      bytes = e == col::TypeId::UInt8;
    }
    size_t k = base.limit ? *base.limit : 10;
    col::ArrayRef vector = key;
    if (bytes) {
      auto cast = col::cast(*key, col::DataType::uint8());
      if (!cast) return pv::Err(Error::arrow(std::move(cast).error()));
      vector = std::move(cast).value();
    } else if (type.id() == col::TypeId::FixedSizeList && key->type().id() != col::TypeId::Float32) {
      // A column of floats is searched with 32-bit floats as given: a
      // vector of other values would have to be converted, and a conversion
      // reads texts ("7.2") and flags as numbers and rounds 64-bit floats,
      // so the search would answer for a vector the caller never gave. A
      // column of another type is the scanner's to refuse.
      return pv::Err(Error::invalid_input("The query vector for the vector column '" + column +
                                          "' must hold 32-bit floats, got " + key->type().to_string()));
    }
    // A vector query with an offset looks for offset more neighbours than
    // its limit (or the ten of a query without one), so that skipping the
    // first `offset` still leaves that many rows: k = limit would answer an
    // offset of at least the limit with no row at all, a wrong answer. A
    // sum past the 64-bit range is no count of neighbours: such a limit or
    // offset is refused below as it stands.
    if (base.offset && *base.offset <= UINT64_MAX - k) k = static_cast<size_t>(k + *base.offset);
    PV_TRY(engine_status(scanner.set_nearest(column, vector, k)));
    nearest = true;
  }
  auto as_signed = [](const std::optional<uint64_t>& v) -> std::optional<int64_t> {
    if (!v) return std::nullopt;
    // Larger values become negative and are refused by the scanner.
    return static_cast<int64_t>(*v);
  };
  PV_TRY(engine_status(scanner.set_limit_offset(as_signed(base.limit), as_signed(base.offset))));
  if (nearest) {
    PV_TRY(engine_status(scanner.nprobes(static_cast<size_t>(vector->nprobes))));
    if (vector->ef) PV_TRY(engine_status(scanner.ef(static_cast<size_t>(*vector->ef))));
    scanner.use_index(vector->use_index);
  }
  scanner.prefilter(base.prefilter);
  if (const auto* cols = std::get_if<select::Columns>(&base.select)) {
    PV_TRY(engine_status(scanner.project_owned_columns(cols->names)));
  } else if (const auto* exprs = std::get_if<select::Expressions>(&base.select)) {
    PV_TRY(engine_status(scanner.project_with_exprs(exprs->exprs)));
  }
  if (base.with_row_id) scanner.set_with_row_id();
  scanner.batch_size(options.max_batch_rows);
  if (base.fast_search) {
    if (nearest) scanner.use_index(true);
    scanner.fast_search(true);
  }
  if (base.filter) scanner.set_sql_filter(std::move(*base.filter));
  // A full-text search beside a vector is refused by the scanner's plan.
  if (base.full_text_search) {
    PV_TRY(engine_status(scanner.set_full_text_query(std::move(*base.full_text_search))));
  }
  if (nearest && vector->refine_factor) PV_TRY(engine_status(scanner.refine(*vector->refine_factor)));
  if (nearest && vector->distance_type) PV_TRY(engine_status(scanner.distance_metric(*vector->distance_type)));
  return {};
}

// The options of a plain query, or of a query of at most one vector, set on
// its scanner.
Result<void> configure_scanner(sc::Scanner& scanner, TableQuery& query, const ExecutionOptions& options) {
  return configure_scanner(scanner, query, nullptr, options);
}

Result<void> configure_scanner(sc::Scanner& scanner, VectorSearchQuery& query, const ExecutionOptions& options) {
  return configure_scanner(scanner, query.base, &query, options);
}

// The plan of one vector's query; the table is kept alive by the task.
Task<Result<q::ExecutionPlanRef>> plan_one_vector(std::shared_ptr<const TableInterface> table, VectorSearchQuery query,
                                                  ExecutionOptions options) {
  co_return co_await plan_query_for_vector(*table, std::move(query), options);
}

// One plan per query vector, planned concurrently but never more than
// kVectorPlansInFlight at once (each holds a scanner while it plans), in the
// vectors' order. The first failure is returned; the plans still being made
// are abandoned.
Task<Result<q::ExecutionPlanRef>> plan_each_vector(std::shared_ptr<const TableInterface> table, VectorSearchQuery query,
                                                   ExecutionOptions options) {
  std::vector<col::ArrayRef> vectors = std::move(query.query_vectors);
  // The query each vector's copy starts from.
  query.query_vectors.clear();
  size_t next = 0;
  auto next_plan = [&]() -> std::optional<Task<Result<q::ExecutionPlanRef>>> {
    if (next == vectors.size()) return std::nullopt;
    VectorSearchQuery one = query;
    one.query_vectors = {vectors[next++]};
    return plan_one_vector(table, std::move(one), options);
  };
  pv::runtime::Buffered<Result<q::ExecutionPlanRef>> running(kVectorPlansInFlight, std::move(next_plan));
  std::vector<q::ExecutionPlanRef> plans;
  plans.reserve(vectors.size());
  while (auto plan = co_await running.next()) {
    if (!*plan) co_return pv::Err(std::move(*plan).error());
    plans.push_back(std::move(*plan).value());
  }
  co_return multi_vector_plan(std::move(plans));
}

}  // namespace

Task<Result<q::ExecutionPlanRef>> plan_multi_vector_query(const TableInterface& table, VectorSearchQuery query,
                                                          ExecutionOptions options) {
  std::shared_ptr<const TableInterface> self = table.weak_from_this().lock();
  if (self) co_return co_await plan_each_vector(std::move(self), std::move(query), options);
  // A table no shared handle holds plans the vectors one after another.
  std::vector<q::ExecutionPlanRef> plans;
  plans.reserve(query.query_vectors.size());
  for (const auto& v : query.query_vectors) {
    VectorSearchQuery one = query;
    one.query_vectors = {v};
    auto plan = co_await plan_query_for_vector(table, std::move(one), options);
    if (!plan) co_return pv::Err(std::move(plan).error());
    plans.push_back(std::move(plan).value());
  }
  co_return multi_vector_plan(std::move(plans));
}

namespace {

// A request (a plain query, or a query of at most one vector) planned over
// the version read now, its plan then handed to `then` (kept as it is, or
// started) on the same frame: a plain query is planned and started with no
// frame between. The frame holds the request, not its scanner. The table
// owns `dataset` and outlives the task, as with its own member tasks.
template <class Request, class Then>
auto plan_then(const DatasetConsistencyWrapper& dataset, Request request, ExecutionOptions options, Then then)
    -> Task<decltype(then(std::declval<q::ExecutionPlanRef>()))> {
  // A fresh published version is read with no task of its own.
  std::optional<DatasetReadGuard> guard = dataset.read_published();
  if (!guard) {
    auto acquired = co_await dataset.acquire_read();
    if (!acquired) co_return pv::Err(std::move(acquired).error());
    guard.emplace(std::move(acquired).value());
  }
  // The scanner lives on the heap, not in this frame.
  std::unique_ptr<sc::Scanner> scanner = vexildb::new_scanner(**guard);
  // The scanner's plan as it makes it when that reads nothing (or its
  // refusal); otherwise the plan is awaited. What the planning without a
  // wait holds stays in the lambda, out of this frame.
  using Out = decltype(then(std::declval<q::ExecutionPlanRef>()));
  std::optional<Out> at_once = [&]() -> std::optional<Out> {
    if (auto configured = configure_scanner(*scanner, request, options); !configured)
      return Out(pv::Err(std::move(configured).error()));
    auto now = scanner->plan_at_once();
    if (!now) return std::nullopt;
    if (!*now) return Out(pv::Err(Error::vexil(std::move(*now).error())));
    return then(std::move(*now).value());
  }();
  if (at_once) co_return std::move(*at_once);
  auto plan = co_await scanner->create_plan();
  if (!plan) co_return pv::Err(Error::vexil(std::move(plan).error()));
  co_return then(std::move(plan).value());
}

}  // namespace

// The planner's task, handed back as it is: it holds the query copy and
// keeps its state in a frame of its own while it waits on other runs of
// the planner.
Task<Result<q::ExecutionPlanRef>> plan_query_for_vector(const TableInterface& table, VectorSearchQuery query,
                                                        ExecutionOptions options) {
  return table.plan_vector_query(std::move(query), options);
}

Task<Result<q::ExecutionPlanRef>> NativeTable::plan_vector_query(VectorSearchQuery query,
                                                                 ExecutionOptions options) const {
  if (query.query_vectors.size() >= 2) return plan_multi_vector_query(*this, std::move(query), options);
  return plan_then(*dataset_, std::move(query), options,
                   [](q::ExecutionPlanRef plan) -> Result<q::ExecutionPlanRef> { return plan; });
}

Task<Result<q::SendableRecordBatchStream>> NativeTable::execute_plain_query(TableQuery query,
                                                                            ExecutionOptions options) const {
  return plan_then(*dataset_, std::move(query), options,
                   [](const q::ExecutionPlanRef& plan) { return execute_plan(plan); });
}

Task<Result<uint64_t>> NativeTable::count_rows(std::optional<std::string> filter) const {
  std::optional<DatasetReadGuard> guard = dataset_->read_published();
  if (!guard) {
    auto acquired = co_await dataset_->acquire_read();
    if (!acquired) co_return pv::Err(std::move(acquired).error());
    guard.emplace(std::move(acquired).value());
  }
  // The dataset's own count, under the read access.
  auto n =
      co_await vexil::dataset::count_rows(std::make_shared<const vexil::dataset::Dataset>(**guard), std::move(filter));
  guard.reset();
  if (!n) co_return pv::Err(Error::vexil(std::move(n).error()));
  co_return n.value();
}

}  // namespace vexildb::table
