#include "vexil/io/exec/fts.h"

#include <cmath>
#include <deque>

#include <fmt/format.h>

#include "pv/base/debug.h"
#include "pv/columnar/compute.h"
#include "pv/query/nodes.h"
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

std::string uuid_text(const std::vector<IndexMetadata>& indices) {
  return indices.empty() ? std::string() : vexil_table::format::uuid_to_string(indices.front().uuid);
}

void query_debug(pv::DebugWriter& w, const FullTextSearchQuery& q) {
  w.record("FullTextSearchQuery")
      .field("columns", q.columns)
      .field("query", q.query)
      .field("limit", q.limit)
      .field("wand_factor", q.wand_factor)
      .finish();
}

pv::runtime::Task<q::QResult<col::RecordBatch>> column_search(DatasetSourceRef dataset, std::string column,
                                                              std::vector<IndexMetadata> entries,
                                                              FullTextSearchQuery query, PrefilterPlanSource source,
                                                              size_t partition, q::TaskContextRef context) {
  if (entries.empty()) co_return pv::Err(q::QueryError::execution("Column " + column + " has no index entries"));
  auto access = scalar_index::index_access_of(dataset);
  if (!access.has_value()) co_return pv::Err(engine(std::move(access).error()));
  // Each entry of the index covers fragments of its own: all of them are
  // searched, each under a prefilter of its own fragments.
  std::vector<InvertedIndexRef> opened;
  std::vector<std::shared_ptr<vexil_index::prefilter::RowPrefilter>> prefilters;
  for (size_t i = 0; i < entries.size(); ++i) {
    auto loader = utils::prefilter_loader(source, partition, context);
    if (!loader.has_value()) co_return pv::Err(std::move(loader).error());
    std::vector<IndexMetadata> one{entries[i]};
    prefilters.push_back(access.value()->make_prefilter(std::move(one), std::move(loader).value()));
  }
  if (entries.size() == 1) {
    const std::string uuid = uuid_text(entries);
    auto index = co_await access.value()->open_inverted_index(column, uuid);
    if (!index.has_value()) co_return pv::Err(q::QueryError::execution(index.error().display()));
    opened.push_back(std::move(index).value());
  } else {
    auto deltas = co_await access.value()->open_index_deltas(column, entries);
    if (!deltas.has_value()) co_return pv::Err(q::QueryError::execution(deltas.error().display()));
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!deltas.value()[i].inverted) {
        co_return pv::Err(q::QueryError::execution(
            fmt::format("Index {} is not an inverted index", vexil_table::format::uuid_to_string(entries[i].uuid))));
      }
      opened.push_back(std::move(deltas.value()[i].inverted));
    }
  }
  std::vector<uint64_t> ids;
  std::vector<float> scores;
  for (size_t i = 0; i < opened.size(); ++i) {
    auto ready = co_await prefilters[i]->wait_for_ready();
    if (!ready.has_value()) co_return pv::Err(q::QueryError::execution(ready.error().display()));
    auto found = co_await opened[i]->full_text_search(query, prefilters[i]);
    if (!found.has_value()) co_return pv::Err(q::QueryError::execution(found.error().display()));
    for (const auto& [id, score] : found.value()) {
      ids.push_back(id);
      scores.push_back(score);
    }
  }
  co_return q::from_columnar(col::RecordBatch::try_new(
      fts_schema(),
      {col::UInt64Array::from_values(std::move(ids)), col::Float32Array::from_values(std::move(scores))}));
}

// The columns' searches, one after the other, one item each.
class FtsStream final : public q::RecordBatchStream {
 public:
  explicit FtsStream(std::deque<pv::runtime::Task<q::QResult<col::RecordBatch>>> searches)
      : searches_(std::move(searches)) {}
  col::SchemaRef schema() const override { return fts_schema(); }
  pv::runtime::Task<std::optional<Item>> next() override {
    if (searches_.empty()) co_return std::nullopt;
    auto task = std::move(searches_.front());
    searches_.pop_front();
    auto r = co_await std::move(task);
    co_return std::optional<Item>(std::move(r));
  }

 private:
  std::deque<pv::runtime::Task<q::QResult<col::RecordBatch>>> searches_;
};

// The rows of a scored batch that matched: a row id and a positive score.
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

// The columns' scorings concatenated in order; a column that cannot be
// scored is one error item in its place.
class FlatStream final : public q::RecordBatchStream {
 public:
  FlatStream(DatasetSourceRef dataset, FlatColumnInputs inputs, FullTextSearchQuery query, size_t partition,
             q::TaskContextRef context)
      : dataset_(std::move(dataset)),
        inputs_(inputs.begin(), inputs.end()),
        query_(std::move(query)),
        partition_(partition),
        context_(std::move(context)) {}
  col::SchemaRef schema() const override { return fts_schema(); }

  pv::runtime::Task<std::optional<Item>> next() override {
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
      if (inputs_.empty()) co_return std::nullopt;
      FlatColumnInput in = std::move(inputs_.front());
      inputs_.pop_front();
      // A column whose fragments are all indexed has no rows to score: its
      // index is not opened.
      if (in.input && in.input->as<q::EmptyExec>()) continue;
      auto started = co_await start(std::move(in));
      if (!started.has_value()) co_return std::optional<Item>(pv::Err(std::move(started).error()));
      current_ = std::move(started).value();
    }
  }

 private:
  pv::runtime::Task<q::QResult<q::SendableRecordBatchStream>> start(FlatColumnInput in) {
    auto access = scalar_index::index_access_of(dataset_);
    if (!access.has_value()) co_return pv::Err(engine(std::move(access).error()));
    if (in.indices.empty())
      co_return pv::Err(q::QueryError::execution("Column " + in.column + " has no index entries"));
    auto index = co_await access.value()->open_inverted_index(in.column, uuid_text(in.indices));
    if (!index.has_value()) co_return pv::Err(q::QueryError::execution(index.error().display()));
    auto rows = in.input->execute(partition_, context_);
    if (!rows.has_value()) co_return pv::Err(std::move(rows).error());
    co_return inv::index::flat_bm25_search_stream(std::move(rows).value(), in.column, query_, index.value());
  }

  DatasetSourceRef dataset_;
  std::deque<FlatColumnInput> inputs_;
  FullTextSearchQuery query_;
  size_t partition_;
  q::TaskContextRef context_;
  q::SendableRecordBatchStream current_;
};

}  // namespace

col::SchemaRef fts_schema() {
  static const col::SchemaRef s = col::Schema::make(
      {vexil_core::row_id_field(), col::Field::make(std::string(kScore), col::DataType::float32(), true)});
  return s;
}

// ---------------------------------------------------------------------------
// FtsExec

FtsExec::FtsExec(DatasetSourceRef dataset, ColumnIndices indices, FullTextSearchQuery query,
                 PrefilterPlanSource prefilter_source)
    : dataset_(std::move(dataset)),
      indices_(std::move(indices)),
      query_(std::move(query)),
      prefilter_source_(std::move(prefilter_source)),
      props_(q::PlanProperties::make(fts_schema(), q::Partitioning::round_robin(1))) {}

std::shared_ptr<const FtsExec> new_fts_exec(DatasetSourceRef dataset, ColumnIndices indices, FullTextSearchQuery query,
                                            PrefilterPlanSource prefilter_source) {
  return std::make_shared<const FtsExec>(std::move(dataset), std::move(indices), std::move(query),
                                         std::move(prefilter_source));
}

std::string FtsExec::debug() const {
  std::string s;
  pv::DebugWriter w(s);
  std::vector<std::pair<std::string, std::string>> idx;
  for (const auto& [c, e] : indices_) idx.emplace_back(c, uuid_text(e));
  w.record("FtsExec")
      .field("dataset", dataset_->data_dir())
      .field("indices", idx)
      .field_with("query", [&](pv::DebugWriter& d) { query_debug(d, query_); })
      .field("prefilter_source", prefilter_source_)
      .field_with("properties", [&](pv::DebugWriter& d) { d.write(props_.partitioning.to_string()); })
      .finish();
  return s;
}

std::vector<q::ExecutionPlanRef> FtsExec::children() const {
  if (prefilter_source_.has_plan()) return {prefilter_source_.plan};
  return {};
}

q::QResult<q::ExecutionPlanRef> FtsExec::with_new_children(std::vector<q::ExecutionPlanRef>) const {
  return pv::Err(q::QueryError::not_implemented("not yet implemented"));
}

q::QResult<q::SendableRecordBatchStream> FtsExec::execute(size_t partition, q::TaskContextRef context) const {
  auto span = pv::tracing::Span::make(pv::tracing::Level::debug, std::string(kTarget), "fts_exec");
  std::deque<pv::runtime::Task<q::QResult<col::RecordBatch>>> searches;
  for (const auto& [column, entries] : indices_) {
    searches.push_back(column_search(dataset_, column, entries, query_, prefilter_source_, partition, context));
  }
  return q::SendableRecordBatchStream(std::make_unique<FtsStream>(std::move(searches)));
}

q::QResult<q::Statistics> FtsExec::statistics() const { return q::Statistics::unknown(*fts_schema()); }

// ---------------------------------------------------------------------------
// FlatFtsExec

FlatFtsExec::FlatFtsExec(DatasetSourceRef dataset, FlatColumnInputs column_inputs, FullTextSearchQuery query)
    : dataset_(std::move(dataset)),
      column_inputs_(std::move(column_inputs)),
      query_(std::move(query)),
      props_(q::PlanProperties::make(fts_schema(), q::Partitioning::round_robin(1))) {}

std::shared_ptr<const FlatFtsExec> new_flat_fts_exec(DatasetSourceRef dataset, FlatColumnInputs column_inputs,
                                                     FullTextSearchQuery query) {
  return std::make_shared<const FlatFtsExec>(std::move(dataset), std::move(column_inputs), std::move(query));
}

std::string FlatFtsExec::debug() const {
  std::string s;
  pv::DebugWriter w(s);
  std::vector<std::pair<std::string, std::string>> inputs;
  for (const auto& in : column_inputs_) inputs.emplace_back(in.column, in.input->display_line({}));
  w.record("FlatFtsExec")
      .field("dataset", dataset_->data_dir())
      .field("column_inputs", inputs)
      .field_with("query", [&](pv::DebugWriter& d) { query_debug(d, query_); })
      .field_with("properties", [&](pv::DebugWriter& d) { d.write(props_.partitioning.to_string()); })
      .finish();
  return s;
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
  auto span = pv::tracing::Span::make(pv::tracing::Level::debug, std::string(kTarget), "flat_fts_exec");
  return q::SendableRecordBatchStream(
      std::make_unique<FlatStream>(dataset_, column_inputs_, query_, partition, std::move(context)));
}

q::QResult<q::Statistics> FlatFtsExec::statistics() const { return q::Statistics::unknown(*fts_schema()); }

}  // namespace vexil::io::exec::fts
