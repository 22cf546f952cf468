// Nearest-neighbour planning: the exact search and its top-k, the vector
// index a search uses, and the approximate search with its re-rank and the
// exact search of the fragments the index does not cover yet.

#include "vexil/dataset/scanner/scanner.h"

#include <algorithm>

#include <fmt/format.h>

#include "pv/query/nodes.h"
#include "vexil/dataset/scanner/plan_support.h"
#include "vexil/io/exec/ann.h"
#include "vexil/io/exec/knn.h"
#include "vexil/io/exec/projection.h"

namespace vexil::dataset::scanner {

namespace {

// What an exact top-k over an input of given fields works out from those
// fields alone, kept by the version's source: where the distance node finds
// its columns and what it gives, and the predicate that drops the rows of
// null distance (deleted rows).
struct KeptExactTopK {
  std::string column;
  col::Fields input;
  col::Metadata metadata;
  std::shared_ptr<const io::exec::knn::DistanceLayout> layout;
  q::PhysicalExprRef not_null;
};

// The `k` rows of `input` nearest to `key` by `metric` over `column`, rows of
// null distance dropped; without the vector column unless `keep_vectors`.
Result<q::ExecutionPlanRef> exact_top_k(q::ExecutionPlanRef input, const std::string& column, col::ArrayRef key,
                                        DistanceType metric, size_t k, bool keep_vectors,
                                        const vexil_core::utils::DerivedValues& keep) {
  const auto& schema = input->schema();
  vexil_core::utils::DerivedKey name("exact-top-k");
  name.append(keep_vectors ? 'v' : '-')
      .append_name(column)
      .append_number(static_cast<long long>(schema->num_fields()))
      .append('|');
  for (const auto& f : schema->fields()) name.append_name(f->name());
  auto kept = keep.get_as<KeptExactTopK>(name.view());
  const bool matches = kept && kept->column == column && kept->layout->keeps_vectors == keep_vectors &&
                       col::fields_equal(kept->input, schema->fields()) && kept->metadata == schema->metadata();
  q::ExecutionPlanRef top;
  q::PhysicalExprRef not_null;
  if (matches) {
    q::PlanProperties props = input->properties();
    props.equivalence = q::EquivalenceProperties{kept->layout->output};
    auto knn = std::make_shared<const io::exec::knn::KNNVectorDistanceExec>(std::move(input), std::move(key), column,
                                                                            metric, kept->layout, std::move(props));
    top = PV_TRY(io::exec::knn::DistanceTopKExec::try_new(std::move(knn), k));
    not_null = kept->not_null;
  } else {
    auto knn = PV_TRY(io::exec::knn::new_knn_distance_exec(input, column, std::move(key), metric, keep_vectors));
    top = PV_TRY(io::exec::knn::DistanceTopKExec::try_new(knn, k));
    not_null = PV_TRY(physical(distance_not_null(), *top->schema()));
    // A key already taken by other fields (same names, other types) keeps
    // its first value; this plan is then worked out each time.
    if (!kept)
      keep.put(name.view(), std::make_shared<const KeptExactTopK>(
                                KeptExactTopK{column, schema->fields(), schema->metadata(), knn->layout(), not_null}));
  }
  return q::ExecutionPlanRef(PV_TRY(er(q::FilterExec::try_new(std::move(not_null), std::move(top)))));
}

}  // namespace

// The rows the scan of an exact search reads at once. The top-k node above
// it hands on only the nearest rows, so the scan's batches never reach the
// caller, and each costs its passes through the scan's streams and its
// hand-off to the compute pool whatever its rows: the scan reads about
// kExactSearchBatchBytes of vectors at once (as much as a job of the pool
// measures), within the scanner's batch size and the default one.
// Measured on an exact search of 200,000 vectors of 128 floats (100 MB) in
// batches of 1,024 and 8,192 rows, engine and peer beside it, load 5-7: one
// caller's p50 4.1 and 3.2 ms, eight callers' throughput 540 and 589 a
// second, processor time a query unchanged (18.6 and 18.9 ms).
constexpr size_t kExactSearchBatchBytes = size_t(4) << 20;
constexpr size_t kExactSearchBatchRows = 8192;

std::shared_ptr<const io::exec::scan::VexilScanExec> Scanner::make_exact_search_scan(io::exec::FragmentList fragments,
                                                                                     const std::string& column,
                                                                                     Schema projection) const {
  size_t rows = effective_batch_size();
  if (!default_batch_size()) {
    size_t vector_bytes = 0;
    if (const auto* f = sch::schema_field_by_path(dataset_->schema(), column)) {
      const col::DataType type = fld::field_arrow_data_type(*f);
      if (type.id() == col::TypeId::FixedSizeList)
        if (auto w = type.item_type().primitive_width()) vector_bytes = size_t(*w) * size_t(type.fixed_size());
    }
    if (vector_bytes) rows = std::max(rows, std::min(kExactSearchBatchRows, kExactSearchBatchBytes / vector_bytes));
  }
  if (!fragments) fragments = scan_fragments();
  return make_scan_over(std::move(fragments), true, false, true, std::nullopt, std::move(projection), false, nullptr,
                        rows);
}

Result<q::ExecutionPlanRef> Scanner::plan_nearest(const PlannedFilter* inside) const {
  if (!nearest_) return pv::Err(invalid_input_from_string("No nearest query"));
  const Query& qv = *nearest_;
  q::ExprRef prefilter = inside ? inside->refine : q::ExprRef();
  // The vector, then the filter's columns. The search reads dataset columns
  // only: a filter on the row columns cannot run before it.
  std::vector<std::string> cols{qv.column};
  if (prefilter) {
    for (auto& c : sorted_columns(prefilter)) cols.push_back(std::move(c));
  }
  auto read = named_read_schema(dataset_->read_schema(), cols);
  if (!read.has_value()) return pv::Err(std::move(read).error());
  q::ExecutionPlanRef plan;
  if (inside && inside->index_query) {
    // The rows the indexes select, with the vector and the residual's
    // columns; deleted rows never come out of the indexed read.
    auto r = plan_indexed_read(*inside, read.value());
    if (!r.has_value()) return pv::Err(std::move(r).error());
    plan = std::move(r).value();
  } else {
    // Deleted rows come as null rows with a null `_rowid`: their distance is
    // null and the filter above the top-k drops them.
    plan = make_exact_search_scan(nullptr, qv.column, std::move(read).value());
  }
  if (prefilter) {
    auto pred = physical(prefilter, *plan->schema());
    if (!pred.has_value()) return pv::Err(std::move(pred).error());
    auto f = er(q::FilterExec::try_new(std::move(pred).value(), plan));
    if (!f.has_value()) return pv::Err(std::move(f).error());
    plan = std::move(f).value();
  }
  return exact_top_k(std::move(plan), qv.column, qv.key, qv.metric_type, qv.k, true, dataset_->derived());
}

pv::runtime::Task<Result<std::optional<VectorIndexPlan>>> Scanner::vector_index_plan() const {
  using Out = std::optional<VectorIndexPlan>;
  const auto& access = dataset_->index_access();
  if (!access) co_return Out();
  VectorIndexPlan plan;
  if (const io::exec::VectorIndexEntriesRef* kept = access->kept_vector_index_entries(nearest_->column)) {
    // Kept by the access, which the source keeps: counted on the query's
    // hold of the source.
    if (!*kept) co_return Out();
    plan.index = io::exec::VectorIndexEntriesRef(dataset_, kept->get());
  } else {
    auto found = co_await access->vector_index_entries(nearest_->column, dataset_->fragments());
    if (!found.has_value()) co_return pv::Err(std::move(found).error());
    if (!found.value()) co_return Out();
    plan.index = std::move(found).value();
  }
  const auto& entries = plan.index->entries;
  // A zero refine factor is refused (see `plan_ann`) before the index is
  // opened.
  if (nearest_->refine_factor == 0u) co_return Out(std::move(plan));
  // The index is opened for a re-rank, or for the exact search of the
  // fragments it does not cover; an index whose coverage is unknown is
  // refused before that search (see `plan_ann`), unopened.
  if (!entries.empty() &&
      (nearest_->refine_factor || (!plan.index->coverage_unknown && !plan.index->unindexed.empty() && !fast_search_))) {
    std::string uuid = vexil_table::format::uuid_to_string(entries.front().uuid);
    auto opened = co_await access->open_vector_index(nearest_->column, std::move(uuid));
    if (!opened.has_value()) co_return pv::Err(std::move(opened).error());
    plan.metric = opened.value()->distance_type();
    plan.opened.push_back(std::move(opened).value());
  }
  co_return Out(std::move(plan));
}

Result<q::ExecutionPlanRef> Scanner::plan_ann(const PlannedFilter* inside, const VectorIndexPlan& index) const {
  const Query& qv = *nearest_;
  // The index would hand no candidate to re-rank.
  if (qv.refine_factor == 0u) return pv::Err(invalid_input_from_string("Refine factor can not be zero"));
  const Schema& ds = dataset_->schema();
  PlannedFilter none;
  auto source = PV_TRY(plan_prefilter_source(inside ? *inside : none));
  q::ExecutionPlanRef plan = PV_TRY(io::exec::knn::new_ann_ivf_search_plan(
      dataset_, io::exec::knn::IndexDeltasRef(index.index, &index.index->entries), as_index_query(qv), source,
      index.opened));
  // The index's candidates: the k (times the refine factor) nearest of all
  // its partitions' rows.
  plan = PV_TRY(io::exec::knn::DistanceTopKExec::try_new(std::move(plan), qv.k * qv.refine_factor.value_or(1)));
  // Candidates are re-ranked, and uncovered rows searched, by the index's
  // own metric.
  const DistanceType metric = index.metric.value_or(qv.metric_type);
  auto top_k = [&](q::ExecutionPlanRef input, bool vectors) {
    return exact_top_k(std::move(input), qv.column, qv.key, metric, qv.k, vectors, dataset_->derived());
  };
  const bool merge = searches_uncovered(index, fast_search_);
  if (qv.refine_factor || merge) {
    // Exact distances over the stored vectors of the candidates.
    auto vector_projection = PV_TRY(add_columns(sch::projection_empty(base_of(dataset_)), {qv.column}, ds));
    plan = PV_TRY(plan_take(plan, std::move(vector_projection)));
  }
  // A refine factor re-ranks the candidates by exact distance, keeping the
  // k nearest; the index half of a merge is re-ranked the same way before
  // it meets the uncovered rows.
  if (qv.refine_factor) plan = PV_TRY(top_k(std::move(plan), true));
  if (merge) {
    // The fragments outside an index are found from what each of its
    // entries covers: an entry that does not record it stops the search.
    if (index.index->coverage_unknown)
      return pv::Err(Error::index("Please upgrade vexil to 0.8+ to use this function"));
    // Fragments the index does not cover yet: searched exactly, under the
    // whole filter when the search is prefiltered. The scan reads the vector
    // and the filter's columns, dataset columns only: a filter on the row
    // columns cannot run before the search of these fragments.
    std::vector<std::string> cols{qv.column};
    q::ExprRef full = inside ? inside->full : q::ExprRef();
    if (full) {
      for (auto& c : sorted_columns(full)) cols.push_back(std::move(c));
    }
    Schema read = PV_TRY(named_read_schema(dataset_->read_schema(), cols));
    q::ExecutionPlanRef scan = make_exact_search_scan(io::exec::FragmentList(index.index, &index.index->unindexed),
                                                      qv.column, std::move(read));
    if (full) {
      auto pred = PV_TRY(physical(full, *scan->schema()));
      scan = PV_TRY(er(q::FilterExec::try_new(std::move(pred), scan)));
    }
    // Its rows meet the index's candidates, which hold their vectors.
    auto flat = PV_TRY(top_k(scan, true));
    auto reshaped = PV_TRY(er(io::exec::project_plan(flat, *plan->schema(), &dataset_->derived())));
    // The exact half first, the index half second.
    auto both = PV_TRY(er(q::UnionExec::try_new({reshaped, plan})));
    plan = PV_TRY(er(q::RepartitionExec::try_new(both, q::Partitioning::round_robin(1))));
    return top_k(plan, true);
  }
  return plan;
}

}  // namespace vexil::dataset::scanner
