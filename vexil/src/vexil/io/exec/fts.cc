#include "vexil/io/exec/fts.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <typeinfo>

#include <fmt/format.h>

#include "pv/base/debug.h"
#include "pv/columnar/compute.h"
#include "pv/columnar/total_order.h"
#include "pv/columnar/unwritten_buffer.h"
#include "pv/query/nodes.h"
#include "pv/runtime/buffered.h"
#include "pv/tracing/in_span.h"
#include "pv/tracing/tracing.h"
#include "vexil/io/exec/scalar_index.h"
#include "vexil_core/datatypes/schema.h"

namespace vexil::io::exec::fts {

namespace q = pv::query;
namespace inv = vexil_index::scalar::inverted;
using vexil_core::Error;

namespace {

constexpr std::string_view kTarget = "vexil::io::exec::fts";

q::QueryError engine(Error e) { return to_query_error(std::move(e)); }

// A debug span of this module, made only when debug spans are recorded.
pv::tracing::Span debug_span(const char* name) {
  if (!pv::tracing::enabled(pv::tracing::Level::debug)) return pv::tracing::Span();
  return pv::tracing::Span::make(pv::tracing::Level::debug, std::string(kTarget), name);
}

using Item = q::RecordBatchStream::Item;

// Best score first, equal scores by row id.
bool better(const std::pair<uint64_t, float>& a, const std::pair<uint64_t, float>& b) {
  const auto x = col::total_order_key(a.second), y = col::total_order_key(b.second);
  return x != y ? y < x : a.first < b.first;
}

// The rows of a search in the order the node hands them out: ascending row
// id, whatever their scores (the plan above sorts them by score).
void order_by_row_id(inv::index::SearchResult& rows) {
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

// The rows an index search found, as one batch: ids and scores written
// straight into the columns' buffers.
col::RecordBatch found_batch(const inv::index::SearchResult& rows) {
  const size_t n = rows.size();
  uint8_t* id_bytes = nullptr;
  uint8_t* score_bytes = nullptr;
  col::Buffer ids = col::unwritten_buffer(n * sizeof(uint64_t), n * sizeof(uint64_t), &id_bytes);
  col::Buffer scores = col::unwritten_buffer(n * sizeof(float), n * sizeof(float), &score_bytes);
  for (size_t i = 0; i < n; ++i) {
    std::memcpy(id_bytes + i * sizeof(uint64_t), &rows[i].first, sizeof(uint64_t));
    std::memcpy(score_bytes + i * sizeof(float), &rows[i].second, sizeof(float));
  }
  const auto rows_n = int64_t(n);
  std::vector<col::ArrayRef> columns(2);
  columns[0] = std::make_shared<const col::UInt64Array>(
      col::ArrayData::of_values(col::DataType::uint64(), rows_n, std::nullopt, std::move(ids)));
  columns[1] = std::make_shared<const col::Float32Array>(
      col::ArrayData::of_values(col::DataType::float32(), rows_n, std::nullopt, std::move(scores)));
  return col::RecordBatch::new_unchecked(fts_schema(), std::move(columns), rows_n);
}

// Appends the rows of one index's search to `rows`.
q::QResult<void> append_found(vexil_core::Result<inv::index::SearchResult>& found, inv::index::SearchResult& rows) {
  if (!found.has_value()) return pv::Err(q::QueryError::execution(found.error().display()));
  if (rows.empty()) {
    rows.swap(found.value());
  } else {
    rows.insert(rows.end(), found.value().begin(), found.value().end());
  }
  return {};
}

// Whether the search may skip the wait for its prefilter: it is ready, and
// no debug spans are taken (with them on, every search waits, so that its
// "wait_for_ready" span is there, ready or not).
bool ready_to_search(const vexil_index::prefilter::RowPrefilter& prefilter) {
  return prefilter.ready() && !pv::tracing::enabled(pv::tracing::Level::debug);
}

// The search of one index on the calling task, with no frame of its own,
// under a prefilter that is ready: when every posting list the query needs
// is in the index's caches. None otherwise (nothing is read).
std::optional<q::QResult<void>> search_now(const InvertedIndexRef& index, const FullTextSearchQuery& query,
                                           const vexil_index::prefilter::RowPrefilter& prefilter,
                                           inv::index::SearchResult& rows) {
  auto found = index->search_cached(query, prefilter);
  if (!found) return std::nullopt;
  return append_found(*found, rows);
}

// Searches one index under its prefilter, waiting for the prefilter first
// when it is not ready (then searching on this task when the lists are
// cached) and reading the posting lists not yet cached, and appends the
// rows found to `rows`.
pv::runtime::Task<q::QResult<void>> search_into(const InvertedIndexRef& index, const FullTextSearchQuery& query,
                                                std::shared_ptr<vexil_index::prefilter::RowPrefilter> prefilter,
                                                inv::index::SearchResult& rows) {
  if (!ready_to_search(*prefilter)) {
    auto ready = co_await prefilter->wait_for_ready();
    if (!ready.has_value()) co_return pv::Err(q::QueryError::execution(ready.error().display()));
    if (auto done = search_now(index, query, *prefilter, rows)) co_return std::move(*done);
  }
  auto found = co_await index->full_text_search(query, std::move(prefilter));
  co_return append_found(found, rows);
}

// What a column's search sets up before it may have to wait: the index
// access and, for a single entry, its prefilter and the index the dataset
// keeps open (null when it is still to be opened).
struct ColumnStart {
  IndexAccessRef access;
  std::shared_ptr<vexil_index::prefilter::RowPrefilter> prefilter;
  InvertedIndexRef index;
  // The search was already asked of the index's caches, in vain.
  bool asked_at_once = false;
};

// The steps of column `at`'s search that wait for nothing, set up in
// `start`; an error is the column's item.
q::QResult<void> start_column(const FtsExec& node, size_t at, size_t partition, const q::TaskContextRef& context,
                              ColumnStart& start) {
  const auto& [column, entries] = node.indices()[at];
  if (entries.empty()) return pv::Err(q::QueryError::execution("Column " + column + " has no index entries"));
  auto access = scalar_index::index_access_of(node.dataset());
  if (!access.has_value()) return pv::Err(engine(std::move(access).error()));
  start.access = std::move(access).value();
  if (entries.size() == 1) {
    // A single entry is its own list: nothing is copied for it, and an
    // index kept open is searched without opening it again.
    std::unique_ptr<vexil::index::prefilter::PrefilterLoader> loader;
    if (node.prefilter_source().has_plan()) {
      auto made = utils::prefilter_loader(node.prefilter_source(), partition, context);
      if (!made.has_value()) return pv::Err(std::move(made).error());
      loader = std::move(made).value();
    }
    start.prefilter = start.access->make_prefilter(entries.get(), std::move(loader));
    start.index = start.access->kept_inverted_index(node.first_uuid(at));
  }
  return {};
}

// Puts in `item` the item of a single entry's search: its best `limit`
// rows, by row id, in one batch, empty when nothing matched.
void put_single_entry_item(const FtsExec& node, inv::index::SearchResult& rows, std::optional<Item>& item) {
  if (const auto& limit = node.query().limit; limit && *limit >= 0 && rows.size() > size_t(*limit)) {
    std::nth_element(rows.begin(), rows.begin() + ptrdiff_t(*limit), rows.end(), better);
    rows.resize(size_t(*limit));
  }
  order_by_row_id(rows);
  item.emplace(found_batch(rows));
}

// One column's search: the node's entries for column `at` under a
// prefilter each, read from the node itself rather than copied per run.
// Its one item is the found rows or the column's error; past the last
// column, nothing (the stream's end, on the code its items already ran).
// `started` is what was already set up for it, if anything. The node and
// the context are the stream's, which outlives the await of each of its
// items.
pv::runtime::Task<std::optional<Item>> column_search(const FtsExec& node, size_t at, size_t partition,
                                                     const q::TaskContextRef& context,
                                                     std::optional<ColumnStart> started) {
  if (at >= node.indices().size()) co_return std::nullopt;
  if (!started) {
    auto start = start_column(node, at, partition, context, started.emplace());
    if (!start.has_value()) co_return pv::Err(std::move(start).error());
  }
  const auto& [column, entries] = node.indices()[at];
  const IndexAccessRef& access = started->access;
  if (entries.size() == 1) {
    InvertedIndexRef index = std::move(started->index);
    if (!index) {
      auto opened = co_await access->open_inverted_index(column, node.first_uuid(at));
      if (!opened.has_value()) co_return pv::Err(q::QueryError::execution(opened.error().display()));
      index = std::move(opened).value();
      if (!index)
        co_return pv::Err(
            q::QueryError::execution(fmt::format("Index {} is not an inverted index", node.first_uuid(at))));
    }
    inv::index::SearchResult rows;
    std::optional<q::QResult<void>> searched;
    if (!started->asked_at_once && ready_to_search(*started->prefilter))
      searched = search_now(index, node.query(), *started->prefilter, rows);
    if (!searched) searched = co_await search_into(index, node.query(), std::move(started->prefilter), rows);
    if (!searched->has_value()) co_return pv::Err(std::move(*searched).error());
    std::optional<Item> item;
    put_single_entry_item(node, rows, item);
    co_return item;
  }
  // Each entry of the index covers fragments of its own: all of them are
  // searched, each under a prefilter of its own fragments. A search of the
  // first entry alone would lose the matching rows of the fragments the
  // other entries cover, since the plan scores by brute force only the
  // fragments that no entry covers.
  std::vector<InvertedIndexRef> opened;
  std::vector<std::shared_ptr<vexil_index::prefilter::RowPrefilter>> prefilters;
  prefilters.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    auto loader = utils::prefilter_loader(node.prefilter_source(), partition, context);
    if (!loader.has_value()) co_return pv::Err(std::move(loader).error());
    std::vector<IndexMetadata> one{entries[i]};
    prefilters.push_back(access->make_prefilter(one, std::move(loader).value()));
  }
  auto deltas = co_await access->open_index_deltas(column, entries.get());
  if (!deltas.has_value()) co_return pv::Err(q::QueryError::execution(deltas.error().display()));
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!deltas.value()[i].inverted) {
      co_return pv::Err(q::QueryError::execution(
          fmt::format("Index {} is not an inverted index", vexil_table::format::uuid_to_string(entries[i].uuid))));
    }
    opened.push_back(std::move(deltas.value()[i].inverted));
  }
  inv::index::SearchResult rows;
  for (size_t i = 0; i < opened.size(); ++i) {
    std::optional<q::QResult<void>> searched;
    if (ready_to_search(*prefilters[i])) searched = search_now(opened[i], node.query(), *prefilters[i], rows);
    if (!searched) searched = co_await search_into(opened[i], node.query(), prefilters[i], rows);
    if (!searched->has_value()) co_return pv::Err(std::move(*searched).error());
  }
  order_by_row_id(rows);
  co_return found_batch(rows);
}

// The columns' searches, one after the other, one item each, then the end.
// Each call hands out the column's search itself, with no frame of its own
// around it. A column of a single entry whose index is kept open, under a
// prefilter that is ready, with every posting list it needs in memory, is
// searched in hand; what the search set up before it found it must wait
// is kept for `next()`.
class FtsStream final : public q::RecordBatchStream {
 public:
  // Every column's search runs inside `span`, the node's execution span.
  FtsStream(std::shared_ptr<const FtsExec> node, size_t partition, q::TaskContextRef context, pv::tracing::Span span)
      : node_(std::move(node)), partition_(partition), context_(std::move(context)), span_(std::move(span)) {}
  col::SchemaRef schema() const override { return fts_schema(); }
  // At most one item for each column still to search: a consumer knows
  // after the last column's item that nothing follows.
  q::SizeHint size_hint() const override {
    const size_t columns = node_->indices().size();
    const size_t left = (next_ < columns ? columns - next_ : 0) + (started_ ? 1 : 0);
    return {0, left};
  }
  pv::runtime::Task<std::optional<Item>> next() override {
    std::optional<ColumnStart> started = std::move(started_);
    started_.reset();
    const size_t at = started ? next_ - 1 : next_++;
    return pv::tracing::in_span(span_, column_search(*node_, at, partition_, context_, std::move(started)));
  }

  q::InHand<Item> next_in_hand() override {
    using Out = q::InHand<Item>;
    const auto entered = span_.enter();
    if (!started_) {
      if (next_ >= node_->indices().size()) return Out::of(std::nullopt);
      // Several entries are opened together, which waits.
      if (node_->indices()[next_].second.size() > 1) return Out::later();
      auto start = start_column(*node_, next_++, partition_, context_, started_.emplace());
      if (!start.has_value()) {
        started_.reset();
        return Out::of(Item(pv::Err(std::move(start).error())));
      }
    }
    ColumnStart& s = *started_;
    if (!s.index || !ready_to_search(*s.prefilter)) return Out::later();
    inv::index::SearchResult rows;
    auto searched = search_now(s.index, node_->query(), *s.prefilter, rows);
    if (!searched) {
      s.asked_at_once = true;
      return Out::later();
    }
    started_.reset();
    if (!searched->has_value()) return Out::of(Item(pv::Err(std::move(*searched).error())));
    Out out = Out::of(std::nullopt);
    put_single_entry_item(*node_, rows, out.item);
    return out;
  }

 private:
  std::shared_ptr<const FtsExec> node_;
  size_t partition_;
  q::TaskContextRef context_;
  pv::tracing::Span span_;
  size_t next_ = 0;
  // The set-up of column `next_ - 1`, left by `next_in_hand`.
  std::optional<ColumnStart> started_;
};

// The rows of a scored batch that matched: a row id and a positive score.
// A row that holds none of the query's tokens scores 0 (a token that occurs
// always has a positive weight); passing it on would hand the search rows
// that do not match the query at all, so only rows that scored are kept.
q::QResult<col::RecordBatch> matched_rows(const col::RecordBatch& scored) {
  auto ids = scored.column_by_name(kRowId);
  auto scores = std::dynamic_pointer_cast<const col::Float32Array>(scored.column_by_name(kScore));
  if (!ids || !scores) return pv::Err(q::QueryError::internal("flat full-text scoring lost its row id or score"));
  std::vector<bool> keep(size_t(scored.num_rows()));
  for (int64_t i = 0; i < scored.num_rows(); ++i) {
    keep[size_t(i)] = ids->is_valid(i) && scores->is_valid(i) && scores->value(i) > 0.0f;
  }
  auto mask = col::BooleanArray::from_values(keep);
  auto kept_ids = q::from_columnar(col::filter(*ids, *mask));
  if (!kept_ids.has_value()) return pv::Err(std::move(kept_ids).error());
  auto kept_scores = q::from_columnar(col::filter(*scores, *mask));
  if (!kept_scores.has_value()) return pv::Err(std::move(kept_scores).error());
  return q::from_columnar(
      col::RecordBatch::try_new(fts_schema(), {std::move(kept_ids).value(), std::move(kept_scores).value()}));
}

// One column's preparation: its index opened and checked, its input plan
// started and its scoring stream made.
pv::runtime::Task<q::QResult<q::SendableRecordBatchStream>> prepare_column_stream(
    std::shared_ptr<const FlatFtsExec> node, const FlatColumnInput* in, size_t partition, q::TaskContextRef context) {
  auto access = scalar_index::index_access_of(node->dataset());
  if (!access.has_value()) co_return pv::Err(engine(std::move(access).error()));
  if (in->indices.get().empty())
    co_return pv::Err(q::QueryError::execution("Column " + in->column + " has no index entries"));
  std::vector<IndexMetadata> first{in->indices.get().front()};
  auto opened = co_await access.value()->open_index_deltas(in->column, first);
  if (!opened.has_value()) co_return pv::Err(q::QueryError::execution(opened.error().display()));
  InvertedIndexRef index = std::move(opened.value().front().inverted);
  if (!index)
    co_return pv::Err(
        q::QueryError::execution(fmt::format("Index {} is not an inverted index", in->indices.first_uuid())));
  auto rows = in->input->execute(partition, context);
  if (!rows.has_value()) co_return pv::Err(std::move(rows).error());
  co_return inv::index::flat_bm25_search_stream(std::move(rows).value(), in->column, node->query(), index);
}

// Whether a column's scoring is known at once to give nothing: it has no
// row to score (an empty input that has the asked partition) and its index
// is open and kept, so an inverted index with nothing to report (opening it
// again would find the same). Such a column needs no preparation. An input
// without that partition is still started: its refusal is the column's
// answer.
bool scores_nothing(const IndexAccess* access, const FlatColumnInput& in, size_t partition) {
  return access && in.input && typeid(*in.input) == typeid(q::EmptyExec) &&
         partition < in.input->output_partition_count() && !in.indices.empty() &&
         access->kept_inverted_index(in.indices.first_uuid());
}

// The columns' scorings concatenated in order; a column that cannot be
// scored is one error item in its place. Every column's preparation starts
// at the first poll, and their results are taken in the columns' order.
// The columns are read from the node itself.
class FlatStream final : public q::RecordBatchStream {
 public:
  FlatStream(std::shared_ptr<const FlatFtsExec> node, size_t partition, q::TaskContextRef context)
      : node_(std::move(node)), partition_(partition), context_(std::move(context)) {}
  col::SchemaRef schema() const override { return fts_schema(); }

  // The end, when no column has anything to prepare; otherwise the
  // columns are prepared by `next()`.
  q::InHand<Item> next_in_hand() override {
    if (!ended_ && !preparing_) {
      const IndexAccess* access = index_access();
      const auto& inputs = node_->column_inputs();
      ended_ = std::all_of(inputs.begin(), inputs.end(),
                           [&](const auto& in) { return scores_nothing(access, in, partition_); });
    }
    return ended_ ? q::InHand<Item>::of(std::nullopt) : q::InHand<Item>::later();
  }

  pv::runtime::Task<std::optional<Item>> next() override { return next_steps(); }

 private:
  pv::runtime::Task<std::optional<Item>> next_steps() {
    if (ended_) co_return std::nullopt;
    if (!preparing_) {
      const auto& inputs = node_->column_inputs();
      const IndexAccess* access = index_access();
      std::vector<pv::runtime::Task<q::QResult<q::SendableRecordBatchStream>>> starts;
      starts.reserve(inputs.size());
      for (const auto& in : inputs) {
        if (scores_nothing(access, in, partition_)) continue;
        starts.push_back(prepare_column_stream(node_, &in, partition_, context_));
      }
      // Nothing to prepare: the stream ends here.
      if (starts.empty()) {
        ended_ = true;
        co_return std::nullopt;
      }
      preparing_ = std::make_unique<pv::runtime::Buffered<q::QResult<q::SendableRecordBatchStream>>>(starts.size(),
                                                                                                     std::move(starts));
    }
    for (;;) {
      if (current_) {
        auto item = co_await current_->next();
        if (!item) {
          current_.reset();
          continue;
        }
        if (!item->has_value()) co_return item;
        co_return std::optional<Item>(matched_rows(item->value()));
      }
      auto started = co_await preparing_->next();
      if (!started) co_return std::nullopt;
      if (!started->has_value()) co_return std::optional<Item>(pv::Err(std::move(*started).error()));
      current_ = std::move(*started).value();
    }
  }

  std::shared_ptr<const FlatFtsExec> node_;
  size_t partition_;
  q::TaskContextRef context_;
  const IndexAccess* index_access() const {
    return node_->dataset() ? node_->dataset()->index_access().get() : nullptr;
  }

  std::unique_ptr<pv::runtime::Buffered<q::QResult<q::SendableRecordBatchStream>>> preparing_;
  q::SendableRecordBatchStream current_;
  bool ended_ = false;
};

}  // namespace

struct IndexEntries::Held {
  std::vector<IndexMetadata> entries;
  std::string first_uuid;
};

IndexEntries::IndexEntries(std::vector<IndexMetadata> entries) {
  auto held = std::make_shared<Held>();
  if (!entries.empty()) held->first_uuid = vexil_table::format::uuid_to_string(entries.front().uuid);
  held->entries = std::move(entries);
  held_ = std::move(held);
}

const std::vector<IndexMetadata>& IndexEntries::get() const noexcept {
  static const std::vector<IndexMetadata> none;
  return held_ ? held_->entries : none;
}

const std::string& IndexEntries::first_uuid() const noexcept {
  static const std::string none;
  return held_ ? held_->first_uuid : none;
}

col::SchemaRef fts_schema() { return inv::score_schema(); }

// ---------------------------------------------------------------------------
// FtsExec

FtsExec::FtsExec(DatasetSourceRef dataset, ColumnIndices indices, FullTextSearchQueryRef query,
                 PrefilterPlanSource prefilter_source)
    : dataset_(std::move(dataset)),
      indices_(std::move(indices)),
      query_(std::move(query)),
      prefilter_source_(std::move(prefilter_source)) {}

// One partition of `fts_schema()`, whatever the search: the same for every
// node.
const q::PlanProperties& FtsExec::properties() const {
  static const q::PlanProperties props = q::PlanProperties::make(fts_schema(), q::Partitioning::round_robin(1));
  return props;
}

std::shared_ptr<const FtsExec> new_fts_exec(DatasetSourceRef dataset, ColumnIndices indices, FullTextSearchQuery query,
                                            PrefilterPlanSource prefilter_source) {
  return new_fts_exec(std::move(dataset), std::move(indices),
                      std::make_shared<const FullTextSearchQuery>(std::move(query)), std::move(prefilter_source));
}

std::shared_ptr<const FtsExec> new_fts_exec(DatasetSourceRef dataset, ColumnIndices indices,
                                            FullTextSearchQueryRef query, PrefilterPlanSource prefilter_source) {
  return std::make_shared<const FtsExec>(std::move(dataset), std::move(indices), std::move(query),
                                         std::move(prefilter_source));
}

std::string FtsExec::debug() const { return pv::debug_string(*this); }

void FtsExec::debug_fmt(pv::DebugWriter& w) const {
  w.record("FtsExec")
      .field_with("dataset", [&](pv::DebugWriter& d) { dataset_->debug_fmt(d); })
      .field_with("indices",
                  [&](pv::DebugWriter& d) {
                    auto m = d.map();
                    for (const auto& [column, entries] : indices_) m.entry(column, entries.get());
                    m.finish();
                  })
      .field_with("query", [&](pv::DebugWriter& d) { query_->debug_fmt(d); })
      .field("prefilter_source", prefilter_source_)
      .field_with("properties", [&](pv::DebugWriter& d) { plan_properties_debug(d, properties()); })
      .finish();
}

std::vector<q::ExecutionPlanRef> FtsExec::children() const {
  if (prefilter_source_.has_plan()) return {prefilter_source_.plan};
  return {};
}

q::QResult<q::ExecutionPlanRef> FtsExec::with_new_children(std::vector<q::ExecutionPlanRef>) const {
  return pv::Err(q::QueryError::not_implemented("not yet implemented"));
}

q::QResult<q::SendableRecordBatchStream> FtsExec::execute(size_t partition, q::TaskContextRef context) const {
  auto self = std::static_pointer_cast<const FtsExec>(shared_from_this());
  return q::SendableRecordBatchStream(
      std::make_unique<FtsStream>(std::move(self), partition, std::move(context), debug_span("fts_exec")));
}

q::QResult<q::Statistics> FtsExec::statistics() const { return q::Statistics::unknown(*fts_schema()); }

// ---------------------------------------------------------------------------
// FlatFtsExec

FlatFtsExec::FlatFtsExec(DatasetSourceRef dataset, FlatColumnInputs column_inputs, FullTextSearchQueryRef query)
    : dataset_(std::move(dataset)),
      column_inputs_(std::move(column_inputs)),
      query_(std::move(query)),
      props_(q::PlanProperties::make(fts_schema(), q::Partitioning::round_robin(1))) {}

std::shared_ptr<const FlatFtsExec> new_flat_fts_exec(DatasetSourceRef dataset, FlatColumnInputs column_inputs,
                                                     FullTextSearchQuery query) {
  return new_flat_fts_exec(std::move(dataset), std::move(column_inputs),
                           std::make_shared<const FullTextSearchQuery>(std::move(query)));
}

std::shared_ptr<const FlatFtsExec> new_flat_fts_exec(DatasetSourceRef dataset, FlatColumnInputs column_inputs,
                                                     FullTextSearchQueryRef query) {
  return std::make_shared<const FlatFtsExec>(std::move(dataset), std::move(column_inputs), std::move(query));
}

std::string FlatFtsExec::debug() const { return pv::debug_string(*this); }

void FlatFtsExec::debug_fmt(pv::DebugWriter& w) const {
  w.record("FlatFtsExec")
      .field_with("dataset", [&](pv::DebugWriter& d) { dataset_->debug_fmt(d); })
      .field_with("column_inputs",
                  [&](pv::DebugWriter& d) {
                    auto m = d.map();
                    for (const auto& in : column_inputs_) {
                      const std::string input = in.input->debug();
                      m.entry(in.column, std::make_pair(in.indices.get(), pv::DebugRaw{input}));
                    }
                    m.finish();
                  })
      .field_with("query", [&](pv::DebugWriter& d) { query_->debug_fmt(d); })
      .field_with("properties", [&](pv::DebugWriter& d) { plan_properties_debug(d, props_); })
      .finish();
}

std::vector<q::ExecutionPlanRef> FlatFtsExec::children() const {
  std::vector<q::ExecutionPlanRef> out;
  for (const auto& in : column_inputs_) out.push_back(in.input);
  return out;
}

q::QResult<q::ExecutionPlanRef> FlatFtsExec::with_new_children(std::vector<q::ExecutionPlanRef>) const {
  return pv::Err(q::QueryError::not_implemented("not yet implemented"));
}

q::QResult<q::SendableRecordBatchStream> FlatFtsExec::execute(size_t partition, q::TaskContextRef context) const {
  auto self = std::static_pointer_cast<const FlatFtsExec>(shared_from_this());
  // The node's span covers the making of its stream only: the columns are
  // prepared and scored when the stream is polled, outside it.
  auto span = debug_span("flat_fts_exec");
  const auto entered = span.enter();
  return q::SendableRecordBatchStream(std::make_unique<FlatStream>(std::move(self), partition, std::move(context)));
}

q::QResult<q::Statistics> FlatFtsExec::statistics() const { return q::Statistics::unknown(*fts_schema()); }

}  // namespace vexil::io::exec::fts
