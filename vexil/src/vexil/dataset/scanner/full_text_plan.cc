// Full-text search planning: the columns searched with their index entries
// and unindexed fragments, and the search over both halves, best score first.

#include "vexil/dataset/scanner/scanner.h"

#include <algorithm>
#include <map>
#include <type_traits>
#include <typeinfo>

#include <fmt/format.h>

#include "pv/query/aggregate.h"
#include "pv/query/functions.h"
#include "pv/query/nodes.h"
#include "vexil/dataset/scanner/index_access.h"
#include "vexil/dataset/scanner/plan_support.h"
#include "vexil/index/scalar/scalar.h"
#include "vexil/io/exec/fts.h"

namespace vexil::dataset::scanner {

namespace {

// The grouping and ordering of the full-text plans compiled over the
// search's own schema, once: every search gives rows of that schema. None
// for another schema, whose columns are compiled where they are used.
struct ScoredColumns {
  // The search's schema they are compiled over.
  col::SchemaRef searched;
  // Grouped by _rowid, named _rowid, with the best score of a row:
  // max(_score), named _score; shared by every plan's grouping.
  q::AggregateExec::ExprsRef best_by_row_id;
  // What that grouping gives, and its score column, best first.
  col::SchemaRef grouped;
  std::vector<q::PhysicalSortExpr> best_first;
};
const ScoredColumns* scored_columns_over(const col::Schema& schema) {
  static const std::optional<ScoredColumns> compiled = []() -> std::optional<ScoredColumns> {
    const auto& search = io::exec::fts::fts_schema();
    auto row_id = physical(row_id_column(), *search);
    auto score = physical(score_column(), *search);
    if (!row_id.has_value() || !score.has_value()) return std::nullopt;
    auto max = q::FunctionRegistry::defaults().get_aggregate("max");
    if (!max.has_value()) return std::nullopt;
    auto best =
        q::AggregateFunctionExpr::try_new(std::move(max).value(), {score.value()}, std::string(io::exec::kScore));
    if (!best.has_value()) return std::nullopt;
    ScoredColumns out;
    out.searched = search;
    std::vector<q::AggregateExec::NamedExpr> by_row_id;
    by_row_id.emplace_back(std::move(row_id).value(), std::string(io::exec::kRowId));
    std::vector<q::AggregateFunctionExpr> aggregates;
    aggregates.push_back(std::move(best).value());
    auto grouped = q::AggregateExec::try_new(q::AggregateMode::Final, std::move(by_row_id), std::move(aggregates),
                                             std::make_shared<const q::EmptyExec>(search));
    if (!grouped.has_value()) return std::nullopt;
    out.best_by_row_id = grouped.value()->exprs();
    out.grouped = grouped.value()->schema();
    auto grouped_score = physical(score_column(), *out.grouped);
    if (!grouped_score.has_value()) return std::nullopt;
    q::PhysicalSortExpr key;
    key.expr = std::move(grouped_score).value();
    key.options.descending = true;
    key.options.nulls_first = false;
    out.best_first.push_back(std::move(key));
    return out;
  }();
  if (!compiled || (&schema != compiled->searched.get() && !(schema == *compiled->searched))) return nullptr;
  return &*compiled;
}

}  // namespace

namespace {

// The key of the full-text columns kept per version for a search of
// `columns`.
std::string full_text_columns_key(const std::vector<std::string>& columns) {
  std::string key = "full-text-columns:";
  for (const auto& c : columns) key += fmt::format("{}:{};", c.size(), c);
  return key;
}

// The top-level string columns of a version that have an index, in schema
// order, with the first entry of that index: what a search naming no
// column chooses among, by the kinds of those indexes. Kept per version.
struct TextCandidates {
  std::vector<std::string> names;
  std::vector<io::exec::IndexMetadata> entries;
};
const std::string& text_candidates_key() {
  static const std::string key = "full-text-candidates";
  return key;
}

using ColumnsRef = std::shared_ptr<const std::vector<FullTextColumn>>;

ColumnsRef held_full_text_columns(const vexil::index::VersionIndexes& lookups,
                                  const std::vector<std::string>& columns) {
  return std::static_pointer_cast<const std::vector<FullTextColumn>>(lookups.derived(full_text_columns_key(columns)));
}

// The candidates whose index is a full-text index, by the kinds found.
Result<std::vector<std::string>> full_text_candidates(const TextCandidates& candidates,
                                                      std::vector<Result<vexil_index::scalar::ScalarIndexKind>> kinds) {
  std::vector<std::string> names;
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (!kinds[i].has_value()) return pv::Err(std::move(kinds[i]).error());
    if (kinds[i].value() == vexil_index::scalar::ScalarIndexKind::Inverted) names.push_back(candidates.names[i]);
  }
  if (names.empty()) {
    return pv::Err(invalid_input_from_string(
        "Cannot perform full text search unless an INVERTED index has been created on at least one column"));
  }
  return names;
}

// The dataset's own index access, or null for another kind. The class is
// final: its exact type answers what a cast would.
const DatasetIndexAccess* own_index_access(const io::exec::IndexAccess* access) {
  if (!access || typeid(*access) != typeid(DatasetIndexAccess)) return nullptr;
  return static_cast<const DatasetIndexAccess*>(access);
}

}  // namespace

std::optional<Result<std::shared_ptr<const std::vector<FullTextColumn>>>> Scanner::kept_full_text_columns() const {
  const auto& access = dataset_->index_access();
  const auto* own = own_index_access(access.get());
  auto lookups = own ? own->held_lookups() : nullptr;
  if (!lookups) return std::nullopt;
  const auto& named = full_text_query_->columns;
  if (!named.empty()) {
    auto held = held_full_text_columns(*lookups, named);
    if (!held) return std::nullopt;
    return Result<ColumnsRef>(std::move(held));
  }
  // A search of every full-text column asks the session's kind cache anew
  // each time: the kinds it holds decide, and its lookups count.
  const auto* candidates = lookups->find_derived<TextCandidates>(text_candidates_key());
  if (!candidates) return std::nullopt;
  auto kinds = vexil::index::scalar::known_scalar_index_types(own->dataset(), candidates->entries);
  if (!kinds) return std::nullopt;
  auto names = full_text_candidates(*candidates, std::move(*kinds));
  if (!names.has_value()) return Result<ColumnsRef>(pv::Err(std::move(names).error()));
  auto held = held_full_text_columns(*lookups, names.value());
  if (!held) return std::nullopt;
  return Result<ColumnsRef>(std::move(held));
}

pv::runtime::Task<Result<std::shared_ptr<const std::vector<FullTextColumn>>>> Scanner::full_text_columns() const {
  const auto& query = *full_text_query_;
  const auto& access = dataset_->index_access();
  const auto* own = own_index_access(access.get());
  vexil::index::VersionIndexesRef lookups;
  if (own) {
    // Kept under the version's lookups: another version, dataset or
    // session has lookups of its own. A failed look-up is left to the
    // search below, which reports it.
    auto found = co_await own->lookups();
    if (found.has_value()) lookups = std::move(found).value();
  }
  std::vector<std::string> names;
  // Indexes already looked up while choosing the columns.
  std::map<std::string, io::exec::IndexMetadata> known;
  if (!query.columns.empty()) {
    if (lookups) {
      if (auto held = held_full_text_columns(*lookups, query.columns)) co_return held;
    }
    // Each named column is searched once; the planned query names them as
    // given (see `plan_full_text_search`).
    for (const auto& c : query.columns)
      if (std::find(names.begin(), names.end(), c) == names.end()) names.push_back(c);
  } else {
    // Every top-level string column whose index is a full-text index.
    std::shared_ptr<const TextCandidates> candidates;
    if (lookups) candidates = std::static_pointer_cast<const TextCandidates>(lookups->derived(text_candidates_key()));
    if (!candidates && access) {
      auto found = std::make_shared<TextCandidates>();
      for (const auto& f : dataset_->schema().fields) {
        auto name = is_string_field(f);
        if (!name) continue;
        auto meta = co_await access->index_for_column(*name);
        if (!meta.has_value()) co_return pv::Err(std::move(meta).error());
        if (!meta.value()) continue;
        found->names.push_back(std::move(*name));
        found->entries.push_back(std::move(*meta.value()));
      }
      candidates = found;
      if (lookups)
        candidates = std::static_pointer_cast<const TextCandidates>(
            lookups->put_derived(text_candidates_key(), std::shared_ptr<const TextCandidates>(std::move(found))));
    }
    std::vector<Result<vexil_index::scalar::ScalarIndexKind>> kinds;
    const TextCandidates none;
    const TextCandidates& listed = candidates ? *candidates : none;
    for (size_t i = 0; i < listed.names.size(); ++i) {
      kinds.push_back(co_await access->index_kind(listed.entries[i], listed.names[i]));
      if (!kinds.back().has_value()) break;
    }
    auto chosen = full_text_candidates(listed, std::move(kinds));
    if (!chosen.has_value()) co_return pv::Err(std::move(chosen).error());
    names = std::move(chosen).value();
    for (size_t i = 0; i < listed.names.size(); ++i) known.emplace(listed.names[i], listed.entries[i]);
    if (lookups) {
      if (auto held = held_full_text_columns(*lookups, names)) co_return held;
    }
  }
  auto columns = co_await find_full_text_columns(names, std::move(known));
  if (!columns.has_value()) co_return pv::Err(std::move(columns).error());
  ColumnsRef out = std::make_shared<const std::vector<FullTextColumn>>(std::move(columns).value());
  if (lookups) {
    const std::string key = full_text_columns_key(query.columns.empty() ? names : query.columns);
    out = std::static_pointer_cast<const std::vector<FullTextColumn>>(lookups->put_derived(key, out));
  }
  co_return out;
}

pv::runtime::Task<Result<std::vector<FullTextColumn>>> Scanner::find_full_text_columns(
    std::vector<std::string> names, std::map<std::string, io::exec::IndexMetadata> known) const {
  const auto& access = dataset_->index_access();
  std::vector<FullTextColumn> out;
  for (const auto& name : names) {
    std::optional<vexil_table::format::IndexMetadata> found;
    if (auto it = known.find(name); it != known.end()) {
      found = std::move(it->second);
    } else if (access) {
      auto meta = co_await access->index_for_column(name);
      if (!meta.has_value()) co_return pv::Err(std::move(meta).error());
      found = meta.value();
    }
    if (!found) co_return pv::Err(invalid_input_from_string(fmt::format("Column {} has no inverted index", name)));
    auto entries = co_await access->index_deltas(found->name);
    if (!entries.has_value()) co_return pv::Err(std::move(entries).error());
    // Every entry of the index is searched, and the fragments none of them
    // covers are scored by the brute-force half. A search of the first
    // entry alone beside that coverage would lose the rows of the
    // fragments only the other entries cover.
    vexil_core::utils::mask::Bitmap covered;
    for (const auto& e : entries.value()) {
      if (!e.fragment_bitmap) co_return pv::Err(Error::index("Please upgrade vexil to 0.8+ to use this function"));
      covered |= *e.fragment_bitmap;
    }
    FullTextColumn c;
    c.column = name;
    c.entries = std::move(entries).value();
    // Fragments of the whole version: a fragment list plays no part here.
    const auto fragments = dataset_->fragments();
    for (const auto& f : *fragments)
      if (!covered.contains(uint32_t(f.id))) c.unindexed.push_back(f);
    out.push_back(std::move(c));
  }
  co_return out;
}

namespace {

// The rows of `one` once each, with the best score found for it (a row found
// in several columns, or in both halves of the search), best first. The
// searches' rows are scores already: the grouping merges them as partial
// results, taking their maximum.
Result<q::ExecutionPlanRef> best_scores_first(q::ExecutionPlanRef one, std::optional<size_t> fetch) {
  if (const ScoredColumns* kept = scored_columns_over(*one->schema())) {
    auto grouped = std::make_shared<const q::AggregateExec>(q::AggregateMode::Final, kept->best_by_row_id,
                                                            std::move(one), kept->grouped);
    return q::ExecutionPlanRef(std::make_shared<const q::SortExec>(kept->best_first, std::move(grouped), fetch));
  }
  auto row_id = PV_TRY(physical(row_id_column(), *one->schema()));
  auto score = PV_TRY(physical(score_column(), *one->schema()));
  auto max = PV_TRY(er(q::FunctionRegistry::defaults().get_aggregate("max")));
  auto best =
      PV_TRY(er(q::AggregateFunctionExpr::try_new(std::move(max), {std::move(score)}, std::string(io::exec::kScore))));
  std::vector<q::AggregateExec::NamedExpr> group_by;
  group_by.emplace_back(std::move(row_id), std::string(io::exec::kRowId));
  std::vector<q::AggregateFunctionExpr> aggregates;
  aggregates.push_back(std::move(best));
  q::ExecutionPlanRef grouped =
      PV_TRY(er(q::AggregateExec::try_new(q::AggregateMode::Final, std::move(group_by), std::move(aggregates), one)));
  std::vector<q::PhysicalSortExpr> keys(1);
  keys.front().expr = PV_TRY(physical(score_column(), *grouped->schema()));
  keys.front().options.descending = true;
  keys.front().options.nulls_first = false;
  return q::ExecutionPlanRef(std::make_shared<const q::SortExec>(std::move(keys), std::move(grouped), fetch));
}

// The brute-force input of a column whose index covers every fragment: no
// row, under the search's schema. One node serves every such column.
const q::ExecutionPlanRef& nothing_unindexed() {
  static const q::ExecutionPlanRef none = std::make_shared<const q::EmptyExec>(io::exec::fts::fts_schema());
  return none;
}

// The node as exactly `T`, or null. The classes looked for are final: the
// exact type answers what a cast would.
template <class T>
const T* exactly(const q::ExecutionPlan& node) {
  static_assert(std::is_final_v<T>);
  return typeid(node) == typeid(T) ? static_cast<const T*>(&node) : nullptr;
}

}  // namespace

bool planning::searched_alone(const q::ExecutionPlan& plan) {
  const auto* sort = exactly<q::SortExec>(plan);
  const auto* grouped = sort ? exactly<q::AggregateExec>(*sort->input()) : nullptr;
  const auto* one = grouped ? exactly<q::RepartitionExec>(*grouped->input()) : nullptr;
  const auto* both = one ? exactly<q::UnionExec>(*one->input()) : nullptr;
  if (!both) return false;
  const auto& halves = both->inputs();
  if (halves.size() != 2) return false;
  const auto* searched = exactly<io::exec::fts::FtsExec>(*halves[0]);
  const auto* scored = exactly<io::exec::fts::FlatFtsExec>(*halves[1]);
  if (!searched || !scored || searched->prefilter_source().has_plan()) return false;
  const auto& inputs = scored->column_inputs();
  return std::all_of(inputs.begin(), inputs.end(),
                     [](const auto& in) { return in.input && exactly<q::EmptyExec>(*in.input); });
}

Result<q::ExecutionPlanRef> Scanner::unindexed_text_input(const FullTextColumn& column, const q::ExprRef& full) const {
  if (column.unindexed.empty()) return nothing_unindexed();
  // The searched column, then the filter's columns.
  std::vector<std::string> names{column.column};
  if (full) {
    for (auto& n : sorted_columns(full)) names.push_back(std::move(n));
  }
  Schema read = PV_TRY(named_read_schema(dataset_->read_schema(), names));
  q::ExecutionPlanRef input = make_scan_over(std::make_shared<const std::vector<Fragment>>(column.unindexed), true,
                                             false, true, std::nullopt, std::move(read), false);
  if (full) {
    auto pred = PV_TRY(physical(full, *input->schema()));
    input = PV_TRY(er(q::FilterExec::try_new(std::move(pred), input)));
  }
  return input;
}

Result<q::ExecutionPlanRef> Scanner::plan_full_text_search(const PlannedFilter* inside,
                                                           const std::vector<FullTextColumn>& columns) const {
  // The rows skipped by an offset are fetched too, so that `limit` rows
  // remain after them: a fetch of `limit` alone would leave fewer rows than
  // asked for once the offset skips its share, a wrong answer.
  std::optional<size_t> fetch;
  if (limit_) fetch = size_t(*limit_) + size_t(offset_.value_or(0));
  // One query for both halves of the search.
  auto shared = std::make_shared<FullTextSearchQuery>(*full_text_query_);
  // Named columns stay as the query gives them, one named twice included;
  // the searches below take each column once.
  if (shared->columns.empty()) {
    shared->columns.reserve(columns.size());
    for (const auto& c : columns) shared->columns.push_back(c.column);
  }
  shared->limit = fetch ? std::optional<int64_t>(int64_t(*fetch)) : std::nullopt;
  io::exec::fts::FullTextSearchQueryRef query = std::move(shared);
  io::exec::fts::ColumnIndices indices;
  indices.reserve(columns.size());
  for (const auto& c : columns) indices.emplace_back(c.column, c.entries);
  // Each column's fragments no entry covers are scored by brute force; a
  // column whose index covers every fragment has no row there.
  io::exec::fts::FlatColumnInputs flat;
  flat.reserve(columns.size());
  const q::ExprRef& full = inside ? inside->full : kNoFilter.full;
  for (const auto& c : columns) {
    auto input = PV_TRY(unindexed_text_input(c, full));
    flat.push_back({c.column, c.entries, std::move(input)});
  }
  // Without a filter the search has no rows to hold back.
  io::exec::PrefilterPlanSource source;
  if (inside) source = PV_TRY(plan_prefilter_source(*inside));
  q::ExecutionPlanRef searched = io::exec::fts::new_fts_exec(dataset_, std::move(indices), query, std::move(source));
  q::ExecutionPlanRef scored = io::exec::fts::new_flat_fts_exec(dataset_, std::move(flat), std::move(query));
  std::vector<q::ExecutionPlanRef> halves;
  halves.reserve(2);
  halves.push_back(std::move(searched));
  halves.push_back(std::move(scored));
  auto both = PV_TRY(er(q::UnionExec::try_new(std::move(halves))));
  auto one = PV_TRY(er(q::RepartitionExec::try_new(std::move(both), q::Partitioning::round_robin(1))));
  return best_scores_first(std::move(one), fetch);
}

}  // namespace vexil::dataset::scanner
