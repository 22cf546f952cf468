// The scanner's plan: the decision order of a read, a filtered read and a
// search, and the chain of nodes above the chosen source (early take,
// filter, ordering, limit, late take, output projection).

#include "vexil/dataset/scanner/scanner.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <typeinfo>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "pv/query/nodes.h"
#include "pv/runtime/buffered.h"
#include "pv/tracing/in_span.h"
#include "vexil/dataset/scanner/plan_support.h"
#include "vexil/io/exec/optimizer.h"
#include "vexil/io/exec/projection.h"
#include "vexil/io/exec/pushdown_scan.h"
#include "vexil/io/exec/rowids.h"
#include "vexil/io/exec/scalar_index.h"
#include "vexil/io/exec/take.h"
#include "vexil_query/planner.h"

namespace vexil::dataset::scanner {

io::exec::FragmentList Scanner::scan_fragments() const {
  if (fragments_) return std::make_shared<const std::vector<Fragment>>(*fragments_);
  return dataset_->fragments();
}

std::shared_ptr<const io::exec::scan::VexilScanExec> Scanner::make_scan_node(
    bool with_row_id, bool with_row_address, bool make_deletions_null,
    std::optional<std::pair<uint64_t, uint64_t>> range, Schema projection, bool ordered, col::SchemaRef columns) const {
  return make_scan_over(scan_fragments(), with_row_id, with_row_address, make_deletions_null, range,
                        std::move(projection), ordered, std::move(columns));
}

std::optional<size_t> Scanner::limited_fragment_readahead(const std::vector<Fragment>& fragments) const {
  // Only an unordered limit stops the scan early; an ordering reads
  // every row before the first comes out.
  if (!limit_ || ordering_ || nearest_ || full_text_query_) return std::nullopt;
  // The fewest fragments that can give the rows the limit wants, were every
  // row to match: the scan reads no more of them at once. Each keeps its
  // own reads in flight, and a fragment finished early makes room for the
  // next, so a sparse match is read on while the wanted rows are gathered.
  const uint64_t wanted = uint64_t(*limit_) + uint64_t(offset_.value_or(0));
  uint64_t rows = 0;
  size_t needed = 0;
  for (const auto& f : fragments) {
    if (f.files.empty()) continue;
    if (!f.physical_rows) return std::nullopt;
    ++needed;
    rows += *f.physical_rows;
    if (rows >= wanted) break;
  }
  return std::max<size_t>(needed, 1);
}

std::shared_ptr<const io::exec::scan::VexilScanExec> Scanner::make_scan_over(
    io::exec::FragmentList fragments, bool with_row_id, bool with_row_address, bool make_deletions_null,
    std::optional<std::pair<uint64_t, uint64_t>> range, Schema projection, bool ordered, col::SchemaRef columns,
    size_t batch_rows) const {
  io::exec::scan::VexilScanConfig config;
  config.batch_size = effective_batch_size();
  if (batch_rows && batch_rows != config.batch_size) config.read_batch_rows = batch_rows;
  config.batch_readahead = batch_readahead_;
  // Unset, the node applies the process default (current-format files)
  // or its own; with neither, a limit bounds the fragments read at once.
  config.fragment_readahead = fragment_readahead_;
  if (!config.fragment_readahead && !default_fragment_readahead())
    config.limit_fragment_readahead = limited_fragment_readahead(*fragments);
  config.io_buffer_size = io_buffer_size_.value_or(default_io_buffer_size());
  config.with_row_id = with_row_id;
  config.with_row_address = with_row_address;
  config.with_make_deletions_null = make_deletions_null;
  config.ordered_output = ordered;
  return io::exec::scan::new_scan_exec(dataset_, std::move(fragments), range,
                                       std::make_shared<const Schema>(std::move(projection)), config,
                                       std::move(columns));
}

size_t Scanner::effective_batch_size() const {
  if (auto env = default_batch_size()) return *env;
  if (batch_size_) return *batch_size_;
  return std::max<size_t>(dataset_->block_size() / 4, 8192);
}

Result<q::ExecutionPlanRef> Scanner::plan_take(q::ExecutionPlanRef plan, const Projection& projection) const {
  // Every take reads its rows in batches of the scan's size, whatever its
  // input gives.
  auto coalesce = [this](q::ExecutionPlanRef input) -> q::ExecutionPlanRef {
    return std::make_shared<const q::CoalesceBatchesExec>(std::move(input), effective_batch_size());
  };
  auto node =
      PV_TRY(er(io::exec::take::new_take_exec_over(dataset_, plan, projection, batch_readahead_, coalesce)));
  if (!node) return plan;
  return q::ExecutionPlanRef(*node);
}

// The node adds its filter's columns to what it reads by top-level name:
// a filter on a child of a struct the read already holds in part ("s.c"
// beside "s.b") needs that child in the read itself.
Result<Projection> add_filtered_children(Projection read, const q::ExprRef& filter) {
  const Schema reads = sch::projection_to_schema(read);
  for (const auto& c : sorted_columns(filter)) {
    const auto dot = c.find('.');
    if (dot == std::string::npos) continue;
    const std::string top = c.substr(0, dot);
    if (std::none_of(reads.fields.begin(), reads.fields.end(), [&](const Field& f) { return f.name == top; })) continue;
    read = PV_TRY(sch::projection_union_column(std::move(read), c, MissingFieldPolicy::Skip));
  }
  return read;
}

namespace {

// Whether `e` is worked out row by row from the columns of `data` alone:
// a read may then run it before its deletions are applied, and drop the
// rows it does not pass (a function call may not be row by row).
bool row_by_row_over(const q::Expr& e, const col::Schema& data) {
  switch (e.kind) {
    case q::ExprKind::Column:
      return !e.qualifier && data.index_of(e.name).has_value();
    case q::ExprKind::ScalarFunction:
      return false;
    default:
      return std::all_of(e.args.begin(), e.args.end(),
                         [&](const q::ExprRef& a) { return a && row_by_row_over(*a, data); });
  }
}

// The scan under a filter that reads its rows' data columns before their
// row columns, with the filter's predicate given to its reads.
std::shared_ptr<const io::exec::scan::VexilScanExec> with_row_filter(const io::exec::scan::VexilScanExec& scan,
                                                                     const q::ExprRef& refine,
                                                                     q::PhysicalExprRef predicate) {
  const auto data = io::exec::scan::scan_output_schema(*scan.projection(), false, false);
  if (!row_by_row_over(*refine, *data)) return nullptr;
  auto filter = std::make_shared<vexil_table::utils::stream::RowFilter>();
  filter->predicate = std::move(predicate);
  for (const auto& f : data->fields()) filter->columns.push_back(f->name());
  auto config = scan.config();
  config.row_filter = std::move(filter);
  return io::exec::scan::new_scan_exec(scan.dataset(), scan.fragments(), scan.range(), scan.projection(), config);
}

}  // namespace

// A read filtered row by row reads the filter's columns from the dataset:
// each must be one of its columns, or a row column.
static Status check_read_filter_columns(const q::ExprRef& refine, const Schema& ds) {
  for (const auto& c : sorted_columns(refine)) {
    if (c == io::exec::kRowId || c == io::exec::kRowAddr || sch::schema_field_by_path(ds, c)) continue;
    return pv::Err(invalid_input_from_string(fmt::format("Column {} does not exist", c)));
  }
  return {};
}

bool Scanner::pushdown_allowed() const {
  if (!use_statistics_ || batch_size_) return false;
  // Every fragment scanned is of the first format: so is every one of an
  // empty list. A filter naming a column the dataset lacks (a row column)
  // is the node's to refuse: it reads dataset columns only.
  auto frags = scan_fragments();
  return std::all_of(frags->begin(), frags->end(),
                     [](const Fragment& f) { return !f.files.empty() && io::exec::scan::is_legacy_fragment(f); });
}

bool Scanner::wants_row_range() const {
  return !(nearest_ || full_text_query_ || has_filter() || ordering_ || !(limit_ || offset_));
}

std::optional<Result<q::ExecutionPlanRef>> Scanner::plan_at_once() const {
  // A full-text search wants no row range: only its columns could need
  // reading.
  if (!full_text_query_ || nearest_ || filter_may_use_indexes()) return std::nullopt;
  // Where debug spans are recorded, the kinds are told inside the
  // planning's span: `create_plan` plans then.
  if (pv::tracing::enabled(pv::tracing::Level::debug)) return std::nullopt;
  auto kept = kept_full_text_columns();
  if (!kept) return std::nullopt;
  if (!kept->has_value()) return Result<q::ExecutionPlanRef>(pv::Err(std::move(*kept).error()));
  return assemble_unfiltered(std::nullopt, kept->value().get());
}

pv::runtime::Task<Result<uint64_t>> planning::count_live_rows_of(DatasetSourceRef source,
                                                                 io::exec::FragmentList fragments,
                                                                 pv::tracing::Span span) {
  // Each fragment's count reads its deletion file at most: up to 16 are
  // asked at once, in any order, and the first failure ends the count (the
  // counts still running are dropped with the runner).
  constexpr size_t kCountsInFlight = 16;
  size_t next = 0;
  pv::runtime::BufferUnordered<Result<uint64_t>> counts(
      kCountsInFlight, [source, fragments, next, span]() mutable -> std::optional<pv::runtime::Task<Result<uint64_t>>> {
        if (next == fragments->size()) return std::nullopt;
        return pv::tracing::in_span(span, source->count_live_rows((*fragments)[next++]));
      });
  uint64_t n = 0;
  while (auto c = co_await counts.next()) {
    if (!c->has_value()) co_return pv::Err(std::move(*c).error());
    n += c->value();
  }
  co_return n;
}

// A scanner holds one search at most.
static Error both_searches_refused() {
  return invalid_input_from_string("Cannot have both nearest and full text search");
}

// A plan known at once, as a task.
static pv::runtime::Task<Result<q::ExecutionPlanRef>> ready_plan(Result<q::ExecutionPlanRef> plan) {
  co_return std::move(plan);
}

// Only counting live rows and listing the full-text columns a version does
// not keep suspend here: without them the filtered planning's own task is
// the plan's, with no frame of this step around it.
pv::runtime::Task<Result<q::ExecutionPlanRef>> Scanner::create_plan() const {
  // The planning's span, made under the caller's span and entered for each
  // step of the planning between its waits (a span is never kept entered
  // across a wait: the thread goes on to other work meanwhile).
  const auto span = pv::tracing::Span::make(pv::tracing::Level::debug, kTarget, "create_plan");
  const auto entered = span.enter();
  // What the output refuses comes before anything of the filter or the
  // search is looked at.
  {
    auto out = plan_output();
    if (!out.has_value()) return ready_plan(pv::Err(std::move(out).error()));
    auto checked = check_output(*out.value());
    if (!checked.has_value()) return ready_plan(pv::Err(std::move(checked).error()));
  }
  // A plan that reads and waits for nothing (see `plan_at_once`), made here
  // inside this span.
  if (full_text_query_ && !nearest_ && !filter_may_use_indexes()) {
    if (auto kept = kept_full_text_columns()) {
      if (!kept->has_value()) return ready_plan(pv::Err(std::move(*kept).error()));
      return ready_plan(assemble_unfiltered(std::nullopt, kept->value().get()));
    }
  }
  const bool unfiltered_text = full_text_query_ && !nearest_ && !filter_may_use_indexes();
  if (!unfiltered_text && !wants_row_range()) return plan_filtered(std::nullopt, span);
  return [](const Scanner* self, bool unfiltered_text,
            pv::tracing::Span span) -> pv::runtime::Task<Result<q::ExecutionPlanRef>> {
    std::optional<uint64_t> live_rows;
    if (self->wants_row_range()) {
      // The range is bounded by the live rows of the whole version, a list of
      // chosen fragments or not.
      auto n = co_await count_live_rows_of(self->dataset_, self->dataset_->fragments(), span);
      if (!n.has_value()) co_return pv::Err(std::move(n).error());
      live_rows = n.value();
    }
    if (unfiltered_text) {
      // Without a filter there is nothing for the indexes to answer: the
      // filter is planned with the rest, outside a coroutine frame (a planned
      // filter held in a frame makes it an over-aligned allocation). Columns
      // the version keeps already need no task.
      auto kept = self->kept_full_text_columns();
      if (!kept) kept = co_await pv::tracing::call_in_span(span, [&] { return self->full_text_columns(); });
      if (!kept->has_value()) co_return pv::Err(std::move(*kept).error());
      const auto entered = span.enter();
      co_return self->assemble_unfiltered(live_rows, kept->value().get());
    }
    co_return co_await self->plan_filtered(live_rows, std::move(span));
  }(this, unfiltered_text, span);
}

pv::runtime::Task<Result<q::ExecutionPlanRef>> Scanner::plan_filtered(std::optional<uint64_t> live_rows,
                                                                      pv::tracing::Span span) const {
  auto filter = co_await plan_filter(span);
  if (!filter.has_value()) co_return pv::Err(std::move(filter).error());
  if (full_text_query_ && !nearest_) {
    auto columns = co_await pv::tracing::call_in_span(span, [&] { return full_text_columns(); });
    if (!columns.has_value()) co_return pv::Err(std::move(columns).error());
    const auto entered = span.enter();
    co_return assemble(live_rows, std::move(filter).value(), columns.value().get());
  }
  // The search is chosen once the filter is planned, and its column is
  // looked at before its indexes.
  if (nearest_ && full_text_query_) co_return pv::Err(both_searches_refused());
  if (nearest_) {
    auto checked = check_vector_column(*dataset_, nearest_->column);
    if (!checked.has_value()) co_return pv::Err(std::move(checked).error());
  }
  if (nearest_ && nearest_->use_index) {
    auto index = co_await pv::tracing::call_in_span(span, [&] { return vector_index_plan(); });
    if (!index.has_value()) co_return pv::Err(std::move(index).error());
    if (index.value()) {
      const auto entered = span.enter();
      co_return assemble(live_rows, std::move(filter).value(), nullptr, &*index.value());
    }
  }
  const auto entered = span.enter();
  co_return assemble(live_rows, std::move(filter).value());
}

bool Scanner::filter_may_use_indexes() const {
  // No filter set: nothing to parse.
  if (!has_filter()) return false;
  auto base = refine_only_filter();
  return !base.has_value() || base.value().full;
}

Result<q::ExecutionPlanRef> Scanner::assemble_unfiltered(std::optional<uint64_t> live_rows,
                                                         const std::vector<FullTextColumn>* full_text) const {
  // No filter set: nothing to parse or split.
  if (!has_filter()) return assemble(live_rows, kNoFilter, full_text);
  auto filter = refine_only_filter();
  if (!filter.has_value()) return pv::Err(std::move(filter).error());
  return assemble(live_rows, std::move(filter).value(), full_text);
}

Result<PlannedFilter> Scanner::refine_only_filter() const {
  auto e = PV_TRY(filter_expression());
  PlannedFilter f;
  f.refine = e;
  f.full = e;
  return f;
}

namespace {

// What a version keeps of the plan above a search of indexes alone with no
// filter (see `searched_alone`): that part depends on the output, the row
// columns asked, the limit, the offset, the takes' read-ahead and the batch
// size their inputs are coalesced to, never on the searched text.
// `output` is the address of the output it was planned for, which the
// version keeps too (the address is in the key, so it names no other output
// while this is kept); no handle on it is kept here, as a scanner's handle
// on it may count on a hold of the source, which keeps this. The nodes above
// the search, from the lowest, are takes, limits, coalescings and
// projections, each kept
// as what it is made of (a node holds its input, and a take the source,
// which keeps this): a take its schemas and settings, a limit its skip and
// fetch, a projection its expressions and schema, a coalescing its target
// size. None when the search plan is the whole plan.
struct KeptSearchTop {
  const void* output = nullptr;
  col::SchemaRef searched;
  struct Take {
    io::exec::SchemaPtr original;
    io::exec::SchemaPtr to_take;
    col::SchemaRef output;
    size_t batch_readahead = 0;
    // Depends on the searched and output schemas alone, both kept here.
    bool input_lacks_output = false;
  };
  struct Limit {
    size_t skip = 0;
    std::optional<size_t> fetch;
  };
  struct Projected {
    std::vector<q::ProjectionExec::NamedExpr> exprs;
    col::SchemaRef schema;
  };
  struct Layer {
    enum class Kind { Take, Limit, Projection, Coalesce } kind = Kind::Take;
    std::optional<Take> take;
    Limit limit;
    std::optional<Projected> projection;
    size_t coalesce_target = 0;
  };
  boost::container::small_vector<Layer, 2> layers;
};

// The node as a take, or null. The class is final: its exact type answers
// what a cast would.
const io::exec::take::TakeExec* take_node(const q::ExecutionPlan& plan) {
  if (typeid(plan) != typeid(io::exec::take::TakeExec)) return nullptr;
  return static_cast<const io::exec::take::TakeExec*>(&plan);
}

}  // namespace

Result<q::ExecutionPlanRef> Scanner::build_plan(std::optional<uint64_t> live_rows) const {
  // Planned inside the planning's span, as `create_plan` plans.
  const auto span = pv::tracing::Span::make(pv::tracing::Level::debug, kTarget, "create_plan");
  const auto entered = span.enter();
  auto filter = refine_only_filter();
  if (!filter.has_value()) return pv::Err(std::move(filter).error());
  return assemble(live_rows, std::move(filter).value());
}

bool Scanner::Output::names(std::string_view name) const {
  if (physical_only)
    return std::any_of(physical.fields.begin(), physical.fields.end(), [&](const Field& f) { return f.name == name; });
  return std::any_of(exprs.begin(), exprs.end(), [&](const auto& e) { return e.second == name; });
}

bool Scanner::gives_input_unchanged(const Output& out, const col::Schema& input) const {
  // The expressions in output order, each a plain reference to the input
  // column at its own place. The output's names are distinct, so the input
  // column at that place is the first of its name when all before it
  // matched too.
  size_t at = 0;
  auto at_place = [&](std::string_view name) {
    if (at >= input.num_fields() || input.field(at).name() != name) return false;
    ++at;
    return true;
  };
  auto in_place = [&](const q::Expr* e, std::string_view name) {
    return e && e->kind == q::ExprKind::Column && e->name == name && at_place(name);
  };
  if (out.physical_only) {
    for (const auto& f : out.physical.fields)
      if (!at_place(f.name)) return false;
  }
  for (const auto& [e, name] : out.exprs)
    if (!in_place(e.get(), name)) return false;
  for (auto [on, name] :
       {std::pair{bool(nearest_), io::exec::kDistance}, std::pair{bool(full_text_query_), io::exec::kScore},
        std::pair{with_row_id_ && !implicit_row_id_, io::exec::kRowId},
        std::pair{with_row_address_ && !implicit_row_address_, io::exec::kRowAddr}}) {
    if (!on) continue;
    if (out.names(name)) continue;
    const q::ExprRef* added = added_column(name);
    if (!added || !in_place(added->get(), name)) return false;
  }
  return at == input.num_fields();
}

Result<std::shared_ptr<const Scanner::Output>> Scanner::plan_output() const {
  if (planned_output_) return planned_output_;
  // Every column of the version: the source keeps that output too.
  const bool every_column = !projection_;
  if (every_column)
    if (auto kept = dataset_->derived().get_as<Output>(every_column_key())) return kept;
  auto out = PV_TRY(output());
  auto made = std::make_shared<const Output>(std::move(out));
  if (every_column) return dataset_->derived().put_as<Output>(every_column_key(), std::move(made));
  return made;
}

Status Scanner::check_output(const Output& out) const {
  // A search's distance or score is no field to read: an output of nothing
  // else, named or not, selects nothing.
  const bool row_columns = with_row_id_ || with_row_address_ || out.reads_row_id || out.reads_row_addr;
  if (out.physical.fields.empty() && !row_columns) {
    return pv::Err(
        invalid_input_from_string("no columns were selected and with_row_id is false, there is nothing to scan"));
  }
  if (const Field* blob = first_blob_field(out.physical)) {
    return pv::Err(Error::not_supported(
        vexil_core::error::box_text(fmt::format("Scanning blob columns such as \"{}\" is not yet supported", blob->name))));
  }
  return {};
}

bool Scanner::orders_outside(const Output& out) const {
  if (!ordering_) return false;
  return std::any_of(ordering_->begin(), ordering_->end(),
                     [&](const OrderingColumn& o) { return !sch::schema_field_by_path(out.physical, o.column_name); });
}

Status Scanner::check_plain_ordering(const Output& out) const {
  // A plain scan is one without a filter or a search; its row ids are the
  // caller's, or those the output expressions read.
  if (!ordering_ || has_filter() || nearest_ || full_text_query_ || with_row_id_ || out.reads_row_id) return {};
  // A column the ordering adds is fetched by row id: without row ids a
  // plain scan has none to fetch it by.
  if (!orders_outside(out)) return {};
  return pv::Err(io::exec::from_query_error(
      q::QueryError::plan("TakeExec requires the input plan to have a column named '_rowid'")));
}

Result<q::ExecutionPlanRef> Scanner::assemble(std::optional<uint64_t> live_rows, const PlannedFilter& filter,
                                              const std::vector<FullTextColumn>* full_text,
                                              const VectorIndexPlan* ann) const {
  // The output is one the version keeps (a projection of plain references
  // is kept when it is set, every column's by the version).
  const bool output_kept = planned_output_ || !projection_;
  auto found = plan_output();
  if (!found.has_value()) return pv::Err(std::move(found).error());
  std::shared_ptr<const Output> kept = std::move(found).value();
  const Output& out = *kept;
  const Schema& ds = dataset_->schema();
  if ((out.reads_row_id && !with_row_id_) || (out.reads_row_addr && !with_row_address_)) {
    // Output expressions over the row columns: every source then carries
    // them, and only the expressions name them in the output. They are
    // read as the scan's row columns, never as columns of the data: no data
    // file holds them, so a read taking `_rowid` for one would open no
    // reader for it and fail (nothing else to read) or hand out batches
    // that lack the column its schema names.
    Scanner widened = *this;
    widened.implicit_row_id_ = out.reads_row_id && !with_row_id_;
    widened.implicit_row_address_ = out.reads_row_addr && !with_row_address_;
    widened.with_row_id_ = with_row_id_ || out.reads_row_id;
    widened.with_row_address_ = with_row_address_ || out.reads_row_addr;
    return widened.assemble(live_rows, filter, full_text, ann);
  }
  PV_TRY(check_output(out));
  if (nearest_ && full_text_query_) return pv::Err(both_searches_refused());
  // The version's columns the projections below are over, made once for
  // the plan (a search's kept top needs none).
  std::shared_ptr<const vexil_core::datatypes::ProjectionBase> base;
  q::ExprRef refine = filter.refine;

  // The result's columns over a plan giving `s`: the output's dataset
  // columns, then the extras `s` holds. A take on top fetches output
  // columns only, never an extra: it is built giving these columns.
  auto result_over = [&](const col::Schema& s) {
    col::Fields result = out.physical_columns->fields();
    auto add_extra = [&](std::string_view name) {
      if (auto pos = s.index_of(name)) result.push_back(s.field_ref(*pos));
    };
    if (nearest_) add_extra(io::exec::kDistance);
    if (full_text_query_) add_extra(io::exec::kScore);
    if (with_row_id_) add_extra(io::exec::kRowId);
    if (with_row_address_) add_extra(io::exec::kRowAddr);
    return col::Schema(std::move(result));
  };
  // What the take on top, if one is built, is to give, and the plan under
  // that take, whose extras they hold.
  std::optional<col::Schema> top_gives;
  q::ExecutionPlanRef under_top;
  q::ExecutionPlanRef plan;
  // The scan of a filtered read, under the filter to come.
  q::ExecutionPlanRef filtered_scan;
  // A row range of the scan itself skips and fetches what a limit node
  // would.
  bool range_limits = false;
  // The plan holds every output column: no take is left to build.
  bool read_whole = false;
  // The plan is a plain scan of every output column and every ordering
  // column: a take over it would find nothing left to fetch.
  bool scan_reads_all = false;
  // The key of the part above a search that the version may keep, with the
  // search plan it is planned over.
  std::optional<std::pair<std::string, q::ExecutionPlanRef>> search_top;
  // The finished plan; the part above the search is kept when it is the
  // search plan itself or a chain of takes, limits, coalescings and
  // projections over it.
  auto finish = [&](q::ExecutionPlanRef top) -> Result<q::ExecutionPlanRef> {
    auto done = er(io::exec::optimizer::optimize_plan(std::move(top)));
    if (!done.has_value() || !search_top) return done;
    const auto& [key, searched] = *search_top;
    KeptSearchTop kept_top{kept.get(), searched->schema(), {}};
    for (const q::ExecutionPlan* node = done.value().get(); node != searched.get();) {
      using Kind = KeptSearchTop::Layer::Kind;
      KeptSearchTop::Layer layer;
      // The node classes are final: their exact types say them without a
      // cast's walk.
      const std::type_info& type = typeid(*node);
      if (const auto* t = take_node(*node)) {
        layer.take = KeptSearchTop::Take{t->original_projection(), t->schema_to_take(), t->schema(),
                                         t->batch_readahead(), t->input_lacks_output()};
        node = t->input().get();
      } else if (type == typeid(q::GlobalLimitExec)) {
        const auto& limit = static_cast<const q::GlobalLimitExec&>(*node);
        layer.kind = Kind::Limit;
        layer.limit = {limit.skip(), limit.fetch()};
        node = limit.input().get();
      } else if (type == typeid(q::ProjectionExec)) {
        const auto& projection = static_cast<const q::ProjectionExec&>(*node);
        layer.kind = Kind::Projection;
        layer.projection = KeptSearchTop::Projected{projection.expr(), projection.schema()};
        node = projection.input().get();
      } else if (type == typeid(q::CoalesceBatchesExec)) {
        const auto& coalesce = static_cast<const q::CoalesceBatchesExec&>(*node);
        layer.kind = Kind::Coalesce;
        layer.coalesce_target = coalesce.target_batch_size();
        node = coalesce.input().get();
      } else {
        return done;
      }
      kept_top.layers.insert(kept_top.layers.begin(), std::move(layer));
    }
    dataset_->derived().put_as<KeptSearchTop>(key, std::make_shared<const KeptSearchTop>(std::move(kept_top)));
    return done;
  };
  if (nearest_) {
    std::optional<PlannedFilter> inside;
    if (prefilter_) {
      if (!filter.empty()) inside = filter;
      refine.reset();
    } else {
      // The search sees no filter: the whole filter applies to its rows.
      refine = filter.full;
    }
    // The nearest rows keep their vectors; the output's projection drops
    // them when the result does not read them.
    auto p = ann ? plan_ann(inside ? &*inside : nullptr, *ann) : plan_nearest(inside ? &*inside : nullptr);
    if (!p.has_value()) return pv::Err(std::move(p).error());
    plan = std::move(p).value();
    if (with_row_address_) {
      auto a = er(io::exec::rowids::new_add_row_addr_exec(plan, dataset_, plan->schema()->num_fields()));
      if (!a.has_value()) return pv::Err(std::move(a).error());
      plan = std::move(a).value();
    }
  } else if (full_text_query_) {
    if (!full_text) {
      return pv::Err(invalid_input_from_string("a full-text search is planned only through create_plan"));
    }
    std::optional<PlannedFilter> inside;
    if (prefilter_) {
      if (!filter.empty()) inside = filter;
      refine.reset();
    } else {
      refine = filter.full;
    }
    auto p = plan_full_text_search(inside ? &*inside : nullptr, *full_text);
    if (!p.has_value()) return pv::Err(std::move(p).error());
    plan = std::move(p).value();
    if (output_kept && !filter.refine && !filter.full && !filter.index_query && !ordering_ && !with_row_address_ &&
        materialization_style_.kind == MaterializationStyle::Kind::WidthHeuristic && searched_alone(*plan)) {
      // The settings as fixed-width bytes: a key of one length, read by no
      // one but this lookup.
      const uint64_t fields[] = {static_cast<uint64_t>(reinterpret_cast<uintptr_t>(kept.get())),
                                 static_cast<uint64_t>(limit_ ? *limit_ : -1),
                                 static_cast<uint64_t>(offset_ ? *offset_ : -1),
                                 static_cast<uint64_t>(batch_readahead_),
                                 static_cast<uint64_t>(effective_batch_size()),
                                 uint64_t(with_row_id_) | uint64_t(implicit_row_id_) << 1 |
                                     uint64_t(implicit_row_address_) << 2};
      static constexpr std::string_view kind = "scanner-search-top";
      char bytes[kind.size() + sizeof fields];
      std::memcpy(bytes, kind.data(), kind.size());
      std::memcpy(bytes + kind.size(), fields, sizeof fields);
      const std::string_view key(bytes, sizeof bytes);
      const auto& schema = plan->schema();
      if (const auto* top = dataset_->derived().find_as<KeptSearchTop>(key);
          top && top->output == kept.get() && (top->searched == schema || *top->searched == *schema)) {
        for (const auto& layer : top->layers) {
          using Kind = KeptSearchTop::Layer::Kind;
          switch (layer.kind) {
            case Kind::Take: {
              const auto& t = *layer.take;
              plan = std::make_shared<const io::exec::take::TakeExec>(dataset_, t.original, t.to_take,
                                                                      std::move(plan), t.output, t.batch_readahead,
                                                                      t.input_lacks_output);
              break;
            }
            case Kind::Limit:
              plan = std::make_shared<const q::GlobalLimitExec>(std::move(plan), layer.limit.skip, layer.limit.fetch);
              break;
            case Kind::Projection:
              plan = std::make_shared<const q::ProjectionExec>(layer.projection->exprs, std::move(plan),
                                                               layer.projection->schema);
              break;
            case Kind::Coalesce:
              plan = std::make_shared<const q::CoalesceBatchesExec>(std::move(plan), layer.coalesce_target);
              break;
          }
        }
        return plan;
      }
      search_top.emplace(std::string(key), plan);
    }
    if (with_row_address_) {
      auto a = er(io::exec::rowids::new_add_row_addr_exec(plan, dataset_, plan->schema()->num_fields()));
      if (!a.has_value()) return pv::Err(std::move(a).error());
      plan = std::move(a).value();
    }
  } else if (filter.index_query) {
    // Scalar indexes answer the filter, or its index part: rows come by id,
    // with the output columns, or with the cheap ones and the residual's.
    base = base_of(dataset_);
    Projection p{base, out.read_ids};
    if (refine) {
      PV_TRY(check_read_filter_columns(refine, ds));
      auto with_filter = add_columns(sch::projection_empty(base), sorted_columns(refine), ds);
      if (!with_filter.has_value()) return pv::Err(std::move(with_filter).error());
      p = sch::projection_union_matching_fields(std::move(with_filter).value(),
                                                [this](const Field& f) { return loads_early(f); });
      PV_TRY(refuse_blob_filter_columns(p));
    }
    // With neither a residual filter, an ordering nor a limit, this read
    // fetches every output column: the takes above have nothing to fetch,
    // and the output's projection puts its columns in the result's order.
    read_whole = !refine && !ordering_ && !limit_ && !offset_;
    if (read_whole) top_gives = result_over(*io::exec::scalar_index::row_id_schema());
    // Without a residual filter it reads the output's columns, in their
    // order; with one, those and the filter's.
    auto r = refine ? plan_indexed_read(filter, p) : plan_indexed_read(filter, out.physical);
    if (!r.has_value()) return pv::Err(std::move(r).error());
    plan = std::move(r).value();
  } else if (refine && pushdown_allowed()) {
    // First-format files keep statistics per batch: the scan reads only the
    // batches the filter may pass, and applies the filter itself.
    io::exec::pushdown_scan::ScanConfig config;
    config.batch_readahead = batch_readahead_;
    config.fragment_readahead = fragment_readahead_.value_or(4);
    config.with_row_id = with_row_id_;
    config.with_row_address = with_row_address_;
    config.make_deletions_null = false;
    config.ordered_output = ordered_;
    // The node reads the output's columns; an ordering column outside them
    // is fetched by row id in the early take, which needs the row ids asked.
    base = base_of(dataset_);
    Projection read = sch::projection_union_schema(sch::projection_empty(base), out.physical);
    read = PV_TRY(add_filtered_children(std::move(read), refine));
    // Without columns of its own it reads the output's, in their order.
    auto columns = std::make_shared<const Schema>(
        read.field_ids.size() == out.read_ids.size() ? out.physical : sch::projection_to_schema(read));
    plan = PV_TRY(er(io::exec::pushdown_scan::new_pushdown_scan_exec(dataset_, scan_fragments(), std::move(columns),
                                                                     refine, config)));
    refine.reset();
  } else if (refine) {
    // Filtered scan: the filter's columns and the cheap columns first, the
    // rest fetched for the rows that pass. A count reads the filter's
    // columns alone, without row ids: nothing is fetched after the filter.
    base = base_of(dataset_);
    PV_TRY(check_read_filter_columns(refine, ds));
    Projection p = sch::projection_empty(base);
    auto with_filter = add_columns(std::move(p), sorted_columns(refine), ds);
    if (!with_filter.has_value()) return pv::Err(std::move(with_filter).error());
    p = std::move(with_filter).value();
    if (!counts_only_)
      p = sch::projection_union_matching_fields(std::move(p), [this](const Field& f) { return loads_early(f); });
    PV_TRY(refuse_blob_filter_columns(p));
    // The scan reads row ids, whether or not a take above uses them; the
    // output's projection drops them unless the caller asked for them. Its
    // reads then drop the rows the filter would before making them (see
    // `with_row_filter`), so only passing rows get an id. A count's scan
    // fetches nothing after its filter and reads no row id.
    plan = make_scan_node(!counts_only_ || p.with_row_id, with_row_address_ || p.with_row_addr, false, std::nullopt,
                          sch::projection_to_schema(p), ordered_ && !ordering_);
    filtered_scan = plan;
  } else {
    std::optional<std::pair<uint64_t, uint64_t>> range;
    auto frags = scan_fragments();
    // First-format files are read whole whatever the range: over them the
    // limit node above the scan skips and fetches. It stays over a dataset
    // stored in the first format, however few fragments are scanned, and
    // over a first-format fragment scanned in a dataset of the current
    // format: that fragment is read whole, and without the limit node its
    // rows past the range would come back too.
    bool legacy = dataset_->legacy_storage() || std::any_of(frags->begin(), frags->end(), [](const Fragment& f) {
                    return !f.files.empty() && io::exec::scan::is_legacy_fragment(f);
                  });
    if ((limit_ || offset_) && !ordering_ && live_rows) {
      uint64_t n = *live_rows;
      int64_t N = int64_t(n);
      int64_t start = offset_ ? std::min(*offset_, N) : 0;
      // The end is the offset plus the limit, bounded by the rows there
      // are; a limit near the largest count would overflow the sum into a
      // negative end (no row, or a range past the rows), so one reaching
      // past the rows ends the range there.
      int64_t end = limit_ ? (*limit_ >= N - start ? N : start + *limit_) : N;
      range = std::pair<uint64_t, uint64_t>(uint64_t(start), uint64_t(end));
      range_limits = !legacy;
    }
    PV_TRY(check_plain_ordering(out));
    // The scan reads the output's columns, under the output's Arrow form;
    // an ordering column outside them is fetched by row id in the early take.
    plan = make_scan_node(with_row_id_, with_row_address_, false, range, out.physical, ordered_ && !ordering_,
                          out.physical_columns);
    base = base_of(dataset_);
    if (!ordering_) {
      scan_reads_all = true;
    } else {
      Projection read = sch::projection_union_schema(sch::projection_empty(base), out.physical);
      read = PV_TRY(add_ordering_columns(std::move(read), ordering_, ds));
      scan_reads_all = read.field_ids.size() == out.read_ids.size();
    }
  }

  // Early take: cheap output columns, the filter's and the ordering's.
  if (!base) base = base_of(dataset_);
  // A read that fetched the whole output has no late take: its columns
  // are not copied for one.
  Projection late{base, {}};
  bool late_needed = !read_whole;
  if (!read_whole) {
    late.field_ids = out.read_ids;
    Projection p = early_columns(out);
    if (refine) {
      auto r = add_columns(std::move(p), sorted_columns(refine), ds);
      if (!r.has_value()) return pv::Err(std::move(r).error());
      p = std::move(r).value();
    }
    p = PV_TRY(add_ordering_columns(std::move(p), ordering_, ds));
    p.with_row_id = false;
    p.with_row_addr = false;
    // Every output column among these: the plan holds them all after this
    // take, and the late take has nothing left to fetch.
    late_needed =
        std::any_of(late.field_ids.begin(), late.field_ids.end(), [&](int32_t id) { return !p.field_ids.count(id); });
    // Nothing above this take: neither a filter, a sort, a limit nor the
    // late take.
    if (!late_needed && !refine && !ordering_ && (range_limits || !(limit_ || offset_))) {
      top_gives = result_over(*plan->schema());
      under_top = plan;
    }
    // A plain scan of every output and ordering column leaves the early
    // take nothing to fetch.
    if (!scan_reads_all) {
      auto t = plan_take(plan, p);
      if (!t.has_value()) return pv::Err(std::move(t).error());
      plan = std::move(t).value();
    }
  }
  if (refine) {
    auto pred = physical(refine, *plan->schema());
    if (!pred.has_value()) return pv::Err(std::move(pred).error());
    // The scan's reads drop the rows the filter would, before making their
    // row columns; the filter still runs over what they keep.
    if (plan && plan == filtered_scan)
      if (auto scan = with_row_filter(static_cast<const io::exec::scan::VexilScanExec&>(*plan), refine, pred.value()))
        plan = std::move(scan);
    auto f = er(q::FilterExec::try_new(std::move(pred).value(), plan));
    if (!f.has_value()) return pv::Err(std::move(f).error());
    plan = std::move(f).value();
  }
  if (ordering_) {
    auto keys = ordering_sort_exprs(*ordering_, *plan);
    if (!keys.has_value()) return pv::Err(std::move(keys).error());
    plan = std::make_shared<const q::SortExec>(std::move(keys).value(), plan);
  }
  // A limit of 0 gives no row on every plan, as the row range of a plain
  // scan gives none: leaving the limit out for it would hand back every
  // row to a caller that asked for none. Skip and fetch apply once.
  if (!range_limits && (limit_ || offset_)) {
    std::optional<size_t> fetch;
    if (limit_) fetch = size_t(*limit_);
    plan = std::make_shared<const q::GlobalLimitExec>(plan, size_t(offset_.value_or(0)), fetch);
  }
  // Late take: the remaining output columns.
  if (late_needed) {
    top_gives = result_over(*plan->schema());
    under_top = plan;
    if (!scan_reads_all) {
      auto t = plan_take(plan, late);
      if (!t.has_value()) return pv::Err(std::move(t).error());
      plan = std::move(t).value();
    }
  }
  // Exact result schema: the output's dataset columns, then the extras.
  // The result's metadata is the output's, none under a vector search. A
  // plan that gives the result's columns under other metadata (row ids from
  // an index alone, say) is projected to them all the same; the projection
  // keeps its input's metadata, as every projection does.
  bool other_metadata = false;
  {
    // The take on top gives them, or none was built: the plan is the one
    // they were worked out over.
    const bool gives_them = top_gives && plan != under_top && plan->schema()->fields_equal(*top_gives);
    const bool known = top_gives && (plan == under_top || gives_them);
    col::Schema target = known ? std::move(*top_gives) : result_over(*plan->schema());
    const q::ExecutionPlan* before = plan.get();
    // A take found giving them already is left as it is.
    if (!gives_them) {
      auto r = er(io::exec::project_plan(plan, target, &dataset_->derived()));
      if (!r.has_value()) return pv::Err(std::move(r).error());
      plan = std::move(r).value();
    }
    if (plan.get() == before) {
      const col::Metadata& held = plan->schema()->metadata();
      other_metadata = nearest_ ? !held.empty() : held != out.physical.metadata;
    }
  }
  // The projection to the result's columns over a plan that gives them
  // already: the optimizer's pass removes a projection that gives its
  // input unchanged only when one such stands above it, the output's
  // (the output's projection is then left out, see below); under any other
  // it removes this one.
  auto same_columns = [&](q::ExecutionPlanRef optimized) -> Result<q::ExecutionPlanRef> {
    const auto& schema = *optimized->schema();
    std::vector<q::ProjectionExec::NamedExpr> columns;
    columns.reserve(schema.num_fields());
    for (const auto& f : schema.fields()) columns.emplace_back(PV_TRY(physical(q::col(f->name()), schema)), f->name());
    return q::ExecutionPlanRef(PV_TRY(er(q::ProjectionExec::try_new(std::move(columns), std::move(optimized)))));
  };
  // Final projection: the requested expressions, then the extras not
  // already there by name.
  if (gives_input_unchanged(out, *plan->schema())) {
    if (!other_metadata) return finish(std::move(plan));
    search_top.reset();
    return same_columns(PV_TRY(finish(std::move(plan))));
  }
  std::vector<q::ProjectionExec::NamedExpr> exprs;
  std::set<std::string> names;
  auto requested = [&](const q::ExprRef& e, const std::string& name) -> Status {
    auto pe = PV_TRY(physical(e, *plan->schema()));
    exprs.emplace_back(std::move(pe), name);
    names.insert(name);
    return {};
  };
  if (out.physical_only) {
    for (const auto& f : out.physical.fields) PV_TRY(requested(q::col(f.name), f.name));
  }
  for (const auto& [e, name] : out.exprs) PV_TRY(requested(e, name));
  auto extra = [&](bool on, std::string_view name) -> Status {
    if (!on || names.count(std::string(name))) return {};
    const q::ExprRef* added = added_column(name);
    auto pe = PV_TRY(physical(added ? *added : q::col(std::string(name)), *plan->schema()));
    exprs.emplace_back(std::move(pe), std::string(name));
    return {};
  };
  for (auto [on, name] :
       {std::pair{bool(nearest_), io::exec::kDistance}, std::pair{bool(full_text_query_), io::exec::kScore},
        std::pair{with_row_id_ && !implicit_row_id_, io::exec::kRowId},
        std::pair{with_row_address_ && !implicit_row_address_, io::exec::kRowAddr}}) {
    auto st = extra(on, name);
    if (!st.has_value()) return pv::Err(std::move(st).error());
  }
  // A projection giving every input column in place, under its own name,
  // is left out: it would return its input unchanged.
  bool identity = exprs.size() == plan->schema()->num_fields();
  for (size_t i = 0; identity && i < exprs.size(); ++i) {
    const auto c = exprs[i].first->as_column();
    identity = c && c->index == i && c->name == exprs[i].second && plan->schema()->field(i).name() == c->name;
  }
  if (!identity) {
    auto node = er(q::ProjectionExec::try_new(std::move(exprs), plan));
    if (!node.has_value()) return pv::Err(std::move(node).error());
    plan = std::move(node).value();
  } else if (other_metadata) {
    search_top.reset();
    return same_columns(PV_TRY(finish(std::move(plan))));
  }
  return finish(std::move(plan));
}

}  // namespace vexil::dataset::scanner
