// Scalar indexes in a scan: the filter split between the indexes and the
// rows, the indexed read (covered fragments through the indexes, the others
// scanned under the same query), and the prefilter source of an index search.

#include "vexil/dataset/scanner/scanner.h"

#include <algorithm>

#include <fmt/format.h>
#include <boost/container/small_vector.hpp>

#include "pv/query/nodes.h"
#include "pv/tracing/in_span.h"
#include "vexil/dataset/scanner/plan_support.h"
#include "vexil/io/exec/projection.h"
#include "vexil/io/exec/rowids.h"
#include "vexil/io/exec/scalar_index.h"
#include "vexil_query/planner.h"

namespace vexil::dataset::scanner {

namespace {

namespace ex = vexil_index::scalar::expression;

// The columns of the expression's leaves, each once, in the order met: a
// filter names one or a few.
using LeafColumns = boost::container::small_vector<const std::string*, 2>;
void leaf_columns(const ex::ScalarIndexExpr& e, LeafColumns& out) {
  if (e.kind == ex::ScalarIndexExpr::Kind::Query) {
    for (const std::string* c : out)
      if (*c == e.column) return;
    out.push_back(&e.column);
    return;
  }
  for (const auto& c : e.children) leaf_columns(*c, out);
}

using ColumnCoverage = boost::container::small_vector<
    std::pair<const std::string*, std::shared_ptr<const vexil_core::utils::mask::Bitmap>>, 2>;

// The fragment ids every index the expression consults covers, from each
// leaf column's (`coverage`). Leaves on one column share one set.
std::shared_ptr<const vexil_core::utils::mask::Bitmap> covered_ids(const ex::ScalarIndexExpr& e,
                                                                   const ColumnCoverage& coverage) {
  if (e.kind == ex::ScalarIndexExpr::Kind::Query) {
    for (const auto& [column, ids] : coverage)
      if (*column == e.column) return ids;
    // A leaf whose coverage is not known covers nothing: its fragments are
    // scanned.
    return std::make_shared<const vexil_core::utils::mask::Bitmap>();
  }
  std::shared_ptr<const vexil_core::utils::mask::Bitmap> out;
  for (const auto& c : e.children) {
    auto ids = covered_ids(*c, coverage);
    if (ids == out) continue;
    if (!out) {
      out = std::move(ids);
    } else {
      auto both = std::make_shared<vexil_core::utils::mask::Bitmap>(*out);
      *both &= *ids;
      out = std::move(both);
    }
  }
  return out;
}

}  // namespace

pv::runtime::Task<Result<PlannedFilter>> Scanner::plan_filter(pv::tracing::Span span) const {
  // Most reads have no filter to split: their planning stays in this small
  // frame, and only a filter the indexes may answer gets the large one.
  auto base = span.in_scope([&] { return refine_only_filter(); });
  if (!base.has_value() || !base.value().full) co_return base;
  co_return co_await plan_filter_with_indexes(std::move(base).value(), std::move(span));
}

pv::runtime::Task<Result<PlannedFilter>> Scanner::plan_filter_with_indexes(PlannedFilter base,
                                                                           pv::tracing::Span span) const {
  std::optional<pv::tracing::Span::Entered> entered(span.enter());
  const auto& access = dataset_->index_access();
  if (!access) co_return std::move(base);
  // The version's scalar indexes are looked up for every filter, whether or
  // not they may answer it: a failing lookup fails the planning either way.
  // What the access holds already is read without a task.
  io::exec::IndexedColumnMapRef info = access->held_scalar_index_info();
  if (!info) {
    entered.reset();
    // The lookup, its own span included, runs inside the planning's span.
    auto found = co_await pv::tracing::call_in_span(span, [&] { return access->scalar_index_info(); });
    if (!found.has_value()) co_return pv::Err(std::move(found).error());
    info = std::move(found).value();
    entered.emplace(span.enter());
  }
  // Scalar indexes answer the filter of a read, or of a search that is
  // prefiltered.
  bool allowed = use_scalar_indices_ && (prefilter_ || !nearest_);
  if (!allowed) co_return std::move(base);
  // A filter text is simplified as it is parsed; an expression set as it
  // stands is simplified here.
  Result<ex::FilterPlan> split = [&]() -> Result<ex::FilterPlan> {
    if (!filter_expr_) return ex::split_filter_plan(base.full, *info);
    auto planner = PV_TRY(filter_planner());
    return ex::build_filter_plan(planner, base.full, *info, true);
  }();
  if (!split.has_value()) co_return pv::Err(std::move(split).error());
  if (split.value().index_query) {
    // Without a recorded physical row count a fragment's rows cannot be
    // enumerated from an index result: the whole filter is then evaluated
    // row by row.
    auto frags = scan_fragments();
    for (const auto& f : *frags)
      if (!f.physical_rows) co_return std::move(base);
  }
  entered.reset();
  PlannedFilter out;
  out.refine = std::move(split.value().refine_filter);
  out.full = std::move(split.value().full_filter);
  out.index_query = std::move(split.value().index_query);
  if (out.index_query) {
    out.indexes = io::exec::scalar_index::plan_index_opener(access);
    out.single = ex::single_index_query(out.index_query);
    {
      // The index query's leaves live as long as `out`.
      LeafColumns columns;
      leaf_columns(*out.index_query, columns);
      ColumnCoverage coverage;
      for (const std::string* c : columns) {
        auto ids = access->index_coverage_at_once(*c);
        if (!ids) {
          auto found = co_await pv::tracing::call_in_span(span, [&] { return access->index_coverage(*c); });
          if (!found.has_value()) co_return pv::Err(std::move(found).error());
          ids = std::move(found).value();
        }
        coverage.emplace_back(c, std::move(*ids));
      }
      out.covered = coverage.size() == 1 ? std::move(coverage[0].second) : covered_ids(*out.index_query, coverage);
    }
  }
  co_return out;
}

std::pair<io::exec::FragmentList, std::vector<Fragment>> Scanner::split_by_coverage(const PlannedFilter& filter) const {
  auto candidates = scan_fragments();
  const auto& ids = filter.covered;
  const auto is_covered = [&](const Fragment& f) { return ids && ids->contains(uint32_t(f.id)); };
  // Every fragment covered: the scan's own list, not a copy of it.
  if (std::all_of(candidates->begin(), candidates->end(), is_covered)) return {std::move(candidates), {}};
  std::vector<Fragment> covered, uncovered;
  for (const auto& f : *candidates) (is_covered(f) ? covered : uncovered).push_back(f);
  return {std::make_shared<const std::vector<Fragment>>(std::move(covered)), std::move(uncovered)};
}

Result<q::ExecutionPlanRef> Scanner::plan_indexed_read(const PlannedFilter& filter, const Projection& asked) const {
  return plan_indexed_read(filter, sch::projection_to_schema(asked));
}

Result<q::ExecutionPlanRef> Scanner::plan_indexed_read(const PlannedFilter& filter, const Schema& asked) const {
  auto [covered, uncovered] = split_by_coverage(filter);
  q::ExecutionPlanRef plan = io::exec::scalar_index::new_materialize_index_exec(dataset_, filter.index_query, covered,
                                                                                filter.indexes, filter.single);
  // Row ids come from the index; the row columns of the projection are not
  // data to take.
  Projection projection = sch::projection_union_schema(sch::projection_empty(base_of(dataset_)), asked);
  projection.with_row_id = false;
  projection.with_row_addr = false;
  if (!projection.field_ids.empty()) {
    auto t = plan_take(plan, projection);
    if (!t.has_value()) return pv::Err(std::move(t).error());
    plan = std::move(t).value();
  }
  if (with_row_address_) {
    auto a = er(io::exec::rowids::new_add_row_addr_exec(plan, dataset_, 0));
    if (!a.has_value()) return pv::Err(std::move(a).error());
    plan = std::move(a).value();
  }
  if (uncovered.empty()) return plan;
  // Fragments an index does not cover yet: scanned, and the index query
  // applied as an ordinary predicate.
  auto predicate = PV_TRY(ex::scalar_index_expr_to_expr(*filter.index_query));
  // The projection's dataset columns in its order (the row columns are the
  // scan's own), then those only the predicate reads, in the order it names
  // them.
  Schema scan_schema;
  scan_schema.metadata = asked.metadata;
  for (const auto& f : asked.fields)
    if (f.name != io::exec::kRowId && f.name != io::exec::kRowAddr) scan_schema.fields.push_back(f);
  if (auto outside = PV_TRY(fields_outside_schema(*this, scan_schema, sorted_columns(predicate))))
    scan_schema = PV_TRY(sch::schema_merge(scan_schema, *outside));
  io::exec::scan::VexilScanConfig config =
      make_scan_node(true, with_row_address_, false, std::nullopt, Schema{}, false)->config();
  q::ExecutionPlanRef scan =
      io::exec::scan::new_scan_exec(dataset_, std::make_shared<const std::vector<Fragment>>(std::move(uncovered)),
                                    std::nullopt, std::make_shared<const Schema>(std::move(scan_schema)), config);
  auto planner = vexil_query::planner::new_planner(scan->schema());
  auto simplified = PV_TRY(vexil_query::planner::optimize_expr(planner, predicate));
  auto pred = PV_TRY(physical(simplified, *scan->schema()));
  auto filtered = PV_TRY(er(q::FilterExec::try_new(std::move(pred), scan)));
  auto reshaped = PV_TRY(er(io::exec::project_plan(filtered, *plan->schema(), &dataset_->derived())));
  auto both = PV_TRY(er(q::UnionExec::try_new({plan, reshaped})));
  auto one = PV_TRY(er(q::RepartitionExec::try_new(both, q::Partitioning::round_robin(1))));
  return q::ExecutionPlanRef(std::move(one));
}

Result<io::exec::PrefilterPlanSource> Scanner::plan_prefilter_source(const PlannedFilter& filter) const {
  using Source = io::exec::PrefilterPlanSource;
  // The rows that pass are found from the dataset's columns alone, read in
  // the order the filter names them: a filter naming a column the scanner
  // adds (a row id among them) is refused.
  auto filter_projection = [&]() -> Result<Schema> {
    return named_read_schema(dataset_->read_schema(), sorted_columns(filter.refine));
  };
  if (filter.index_query && filter.refine) {
    auto p = PV_TRY(filter_projection());
    PlannedFilter index_part = filter;
    index_part.refine.reset();
    auto read = PV_TRY(plan_indexed_read(index_part, std::move(p)));
    auto pred = PV_TRY(physical(filter.refine, *read->schema()));
    auto f = PV_TRY(er(q::FilterExec::try_new(std::move(pred), read)));
    return Source::filtered_row_ids(std::move(f));
  }
  if (filter.index_query && prefilter_) {
    if (fragments_) {
      return pv::Err(Error::io(vexil_core::error::box_text("This operation is not supported for fragment scan")));
    }
    // The index's mask allows only rows it holds: with fragments it does
    // not cover yet, the mask alone would leave their passing rows out of
    // the search's answer (a wrong answer), so their rows are read and
    // filtered beside it.
    if (!split_by_coverage(filter).second.empty()) {
      auto read = PV_TRY(plan_indexed_read(filter, Schema{}));
      return Source::filtered_row_ids(std::move(read));
    }
    return Source::scalar_index_query(io::exec::scalar_index::new_scalar_index_exec(dataset_, filter.index_query));
  }
  if (!filter.index_query && filter.refine && prefilter_) {
    auto p = PV_TRY(filter_projection());
    // The scanner's own scan of the filter's columns, in storage order as
    // its settings keep it.
    q::ExecutionPlanRef scan =
        make_scan_node(true, false, true, std::nullopt, std::move(p), ordered_ && !ordering_ && !nearest_);
    auto pred = PV_TRY(physical(filter.refine, *scan->schema()));
    auto f = PV_TRY(er(q::FilterExec::try_new(std::move(pred), scan)));
    return Source::filtered_row_ids(std::move(f));
  }
  return Source::none();
}

}  // namespace vexil::dataset::scanner
