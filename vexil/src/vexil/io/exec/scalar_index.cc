#include "vexil/io/exec/scalar_index.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "pv/base/debug.h"
#include "pv/columnar/lasting_schema.h"
#include "pv/tracing/in_span.h"
#include "pv/tracing/tracing.h"
#include "vexil/io/exec/utils.h"

namespace vexil::io::exec::scalar_index {

namespace q = pv::query;
namespace m = vexil_core::utils::mask;
namespace ex = vexil_index::scalar::expression;
using vexil_core::Error;

namespace {

constexpr std::string_view kTarget = "vexil::io::exec::scalar_index";

q::PlanProperties single_partition(col::SchemaRef schema) {
  return q::PlanProperties::make(std::move(schema), q::Partitioning::round_robin(1));
}

q::QResult<col::RecordBatch> to_q(Result<col::RecordBatch> r) {
  if (!r.has_value()) return pv::Err(to_query_error(std::move(r).error()));
  return std::move(r).value();
}

class AccessOpener final : public ex::ScalarIndexOpener {
 public:
  explicit AccessOpener(IndexAccessRef access) : access_(std::move(access)) {}
  pv::runtime::Task<Result<vexil_index::scalar::ScalarIndexRef>> open_index(std::string column) const override {
    return access_->open_index_for_column(std::move(column));
  }

 private:
  IndexAccessRef access_;
};

// Holds what it opened for the plan that holds it. Planning asks first, on
// the planning task; the plan may run on another, hence the lock (held only
// around the list, never across an open).
class PlanOpener final : public ex::ScalarIndexOpener {
 public:
  explicit PlanOpener(IndexAccessRef access) : access_(std::move(access)) {}
  pv::runtime::Task<Result<vexil_index::scalar::ScalarIndexRef>> open_index(std::string column) const override {
    if (auto held = held_index(column)) co_return held;
    auto opened = co_await access_->open_index_for_column(column);
    if (!opened.has_value()) co_return pv::Err(std::move(opened).error());
    std::lock_guard lock(mu_);
    for (const auto& [c, index] : opened_)
      if (c == column) co_return index;
    opened_.emplace_back(std::move(column), opened.value());
    co_return std::move(opened).value();
  }

  // What this plan opened, or what the access holds opened already.
  vexil_index::scalar::ScalarIndexRef held_index(const std::string& column) const override {
    {
      std::lock_guard lock(mu_);
      for (const auto& [c, index] : opened_)
        if (c == column) return index;
    }
    auto held = access_->held_index_for_column(column);
    if (!held) return nullptr;
    std::lock_guard lock(mu_);
    for (const auto& [c, index] : opened_)
      if (c == column) return index;
    opened_.emplace_back(column, held);
    return held;
  }

 private:
  IndexAccessRef access_;
  mutable std::mutex mu_;
  // A plan reads one or a few columns.
  mutable std::vector<std::pair<std::string, vexil_index::scalar::ScalarIndexRef>> opened_;
};

// The text of the display lines.
std::string expr_text(const ScalarIndexExprRef& e) { return e ? e->to_string() : std::string(); }

// The expression in its debug form, inside the nodes' debug forms.
void write_expr_debug(pv::DebugWriter& d, const ScalarIndexExprRef& e) {
  if (e) {
    e->debug_fmt(d);
  } else {
    d.write("None");
  }
}

pv::runtime::Task<q::QResult<col::RecordBatch>> evaluate_to_batch(ScalarIndexExprRef expr, DatasetSourceRef dataset) {
  auto access = index_access_of(dataset);
  if (!access.has_value()) co_return pv::Err(to_query_error(std::move(access).error()));
  auto mask = co_await ex::evaluate_scalar_index_expr(expr, dataset_open_index_for_column(access.value()));
  if (!mask.has_value()) co_return pv::Err(to_query_error(std::move(mask).error()));
  co_return to_q(mask_to_batch(mask.value()));
}

// The ids as the one column of a batch of `row_id_schema()`: the column's
// values are the list itself, owned by the batch, not a copy of it.
Result<col::RecordBatch> row_id_batch(std::vector<uint64_t> ids) {
  const auto rows = int64_t(ids.size());
  auto owner = std::make_shared<const std::vector<uint64_t>>(std::move(ids));
  col::Buffer values(pv::Bytes::with_owner(owner, reinterpret_cast<const uint8_t*>(owner->data()),
                                           owner->size() * sizeof(uint64_t)),
                     owner->capacity() * sizeof(uint64_t));
  col::ArrayRef column = std::make_shared<const col::UInt64Array>(
      col::ArrayData::of_values(col::DataType::uint64(), rows, std::nullopt, std::move(values)));
  // One column of the schema's one type, without nulls: nothing to check.
  return col::RecordBatch::new_unchecked(row_id_schema(), {std::move(column)}, rows);
}

// The rows of `query` in every entry of an index of several, united.
pv::runtime::Task<Result<RowIdTreeMap>> search_entries(const std::vector<vexil_index::scalar::ScalarIndexRef>& entries,
                                                       vexil_index::scalar::ScalarQueryRef query) {
  RowIdTreeMap allow;
  for (const auto& index : entries) {
    auto found = co_await index->search(query);
    if (!found.has_value()) co_return pv::Err(std::move(found).error());
    m::row_id_tree_map_union_assign(allow, std::move(found).value());
  }
  co_return allow;
}

// The keys of one batch looked up in the column's index.
class MapIndexStream final : public q::RecordBatchStream {
 public:
  MapIndexStream(q::SendableRecordBatchStream input, IndexAccessRef access, std::string column)
      : input_(std::move(input)), access_(std::move(access)), column_(std::move(column)) {}
  col::SchemaRef schema() const override { return row_id_schema(); }

  pv::runtime::Task<std::optional<Item>> next() override {
    if (finished_) co_return std::nullopt;
    if (!set_up_) {
      set_up_ = true;
      auto st = co_await set_up();
      if (!st.has_value()) {
        finished_ = true;
        co_return std::optional<Item>(pv::Err(to_query_error(std::move(st).error())));
      }
    }
    auto item = co_await input_->next();
    if (!item) {
      finished_ = true;
      co_return std::nullopt;
    }
    if (!item->has_value()) co_return item;
    co_return std::optional<Item>(co_await lookup(std::move(*item).value()));
  }

 private:
  pv::runtime::Task<vexil_core::Status> set_up() {
    auto meta = co_await access_->index_for_column(column_);
    if (!meta.has_value()) co_return pv::Err(std::move(meta).error());
    if (!meta.value()) {
      co_return pv::Err(Error::internal(
          fmt::format("Scanner created plan for index query on {} but no index on dataset for that column", column_)));
    }
    // An index of several entries answers through all of them: each covers
    // fragments of its own. A lookup through the first entry alone would
    // miss the keys of the fragments the others cover, which a merge takes
    // as indexed and never scans: it would insert those keys a second time.
    auto entries = co_await access_->index_deltas(meta.value()->name);
    if (!entries.has_value()) co_return pv::Err(std::move(entries).error());
    if (entries.value().empty()) entries.value().push_back(*meta.value());
    Bitmap covered;
    for (const auto& e : entries.value()) {
      if (!e.fragment_bitmap) {
        co_return pv::Err(
            Error::internal(fmt::format("The index on {} does not record the fragments it covers", column_)));
      }
      covered |= *e.fragment_bitmap;
    }
    if (entries.value().size() > 1) {
      auto opened = co_await access_->open_index_deltas(column_, entries.value());
      if (!opened.has_value()) co_return pv::Err(std::move(opened).error());
      for (auto& d : opened.value()) {
        if (!d.scalar) {
          co_return pv::Err(Error::internal(fmt::format("An entry of the index on {} is not a scalar index", column_)));
        }
        deltas_.push_back(std::move(d.scalar));
      }
    }
    std::vector<uint32_t> ids(covered.begin(), covered.end());
    auto pending = access_->deletion_mask(ids);
    if (pending) {
      auto mask = co_await std::move(*pending);
      if (!mask.has_value()) co_return pv::Err(std::move(mask).error());
      deletions_ = std::move(mask).value();
    }
    co_return vexil_core::Status{};
  }

  pv::runtime::Task<Item> lookup(col::RecordBatch batch) {
    if (batch.num_columns() == 0) co_return pv::Err(q::QueryError::internal("IndexedLookupExec: input has no columns"));
    const auto& keys = *batch.column(0);
    std::vector<col::ScalarValue> values;
    values.reserve(size_t(keys.len()));
    for (int64_t i = 0; i < keys.len(); ++i) values.push_back(col::ScalarValue::from_array(keys, i));
    auto query = vexil_index::scalar::SargableQuery::is_in(std::move(values));
    RowIdMask mask;
    if (deltas_.empty()) {
      auto leaf = ex::ScalarIndexExpr::leaf(column_, query);
      auto found = co_await ex::evaluate_scalar_index_expr(leaf, dataset_open_index_for_column(access_));
      if (!found.has_value()) co_return pv::Err(to_query_error(std::move(found).error()));
      mask = std::move(found).value();
    } else {
      // The entries are searched as the evaluation of the key query
      // searches an index, inside the evaluation's span.
      auto found = co_await pv::tracing::in_span(ex::evaluation_span(), search_entries(deltas_, std::move(query)));
      if (!found.has_value()) co_return pv::Err(to_query_error(std::move(found).error()));
      mask.allow_list = std::move(found).value();
    }
    if (deletions_) mask = m::row_id_mask_and(std::move(mask), *deletions_);
    if (!mask.allow_list) {
      co_return pv::Err(q::QueryError::internal("IndexedLookupExec: row addresses didn't have an allow list"));
    }
    RowIdTreeMap allow = std::move(*mask.allow_list);
    if (mask.block_list) m::row_id_tree_map_difference_assign(allow, *mask.block_list);
    auto ids = m::row_id_tree_map_row_ids(allow);
    if (!ids) {
      co_return pv::Err(q::QueryError::external(
          pv::BoxError::msg("IndexedLookupExec: row addresses didn't have an iterable allow list")));
    }
    co_return to_q(row_id_batch(std::move(*ids)));
  }

  q::SendableRecordBatchStream input_;
  IndexAccessRef access_;
  std::string column_;
  bool set_up_ = false;
  bool finished_ = false;
  RowIdMaskPtr deletions_;
  // The opened entries of an index of several; empty for a single entry,
  // which is opened through the index cache on each lookup.
  std::vector<vexil_index::scalar::ScalarIndexRef> deltas_;
};

// Offsets [0, physical rows) of the fragment as addresses; the fragment must
// record its physical row count.
Result<uint64_t> physical_rows_of(const Fragment& f) {
  if (!f.physical_rows) return pv::Err(Error::internal("Fragment doesn't have physical rows recorded"));
  return *f.physical_rows;
}

}  // namespace

Result<IndexAccessRef> index_access_of(const DatasetSourceRef& dataset) {
  const IndexAccess* access = dataset ? dataset->index_access().get() : nullptr;
  if (!access) return pv::Err(Error::internal("this dataset source offers no secondary indexes"));
  // The source keeps its access: the handle counts on the caller's hold of
  // the source, not on the access every query of the version shares.
  return IndexAccessRef(dataset, access);
}

std::shared_ptr<const ex::ScalarIndexOpener> dataset_open_index_for_column(IndexAccessRef access) {
  return std::make_shared<const AccessOpener>(std::move(access));
}

std::shared_ptr<const ex::ScalarIndexOpener> plan_index_opener(IndexAccessRef access) {
  return std::make_shared<const PlanOpener>(std::move(access));
}

col::SchemaRef result_schema() {
  static const col::SchemaRef s = col::make_lasting_schema({col::Field::make("result", col::DataType::binary(), true)});
  return s;
}

col::SchemaRef row_id_schema() {
  static const col::SchemaRef s = col::make_lasting_schema({vexil_core::row_id_field()});
  return s;
}

Result<col::RecordBatch> mask_to_batch(const RowIdMask& mask) {
  auto array = PV_TRY(m::row_id_mask_into_arrow(mask));
  auto b = col::RecordBatch::try_new(result_schema(), {col::ArrayRef(std::move(array))});
  if (!b.has_value()) return pv::Err(Error::arrow(b.error().display()));
  return std::move(b).value();
}

// ---------------------------------------------------------------------------
// ScalarIndexExec

ScalarIndexExec::ScalarIndexExec(DatasetSourceRef dataset, ScalarIndexExprRef expr)
    : dataset_(std::move(dataset)), expr_(std::move(expr)), props_(single_partition(result_schema())) {}

std::shared_ptr<const ScalarIndexExec> new_scalar_index_exec(DatasetSourceRef dataset, ScalarIndexExprRef expr) {
  return std::make_shared<const ScalarIndexExec>(std::move(dataset), std::move(expr));
}

std::string ScalarIndexExec::debug() const {
  std::string s;
  pv::DebugWriter w(s);
  w.record("ScalarIndexExec")
      .field_with("dataset", [&](pv::DebugWriter& d) { dataset_->debug_fmt(d); })
      .field_with("expr", [&](pv::DebugWriter& d) { write_expr_debug(d, expr_); })
      .field_with("properties", [&](pv::DebugWriter& d) { plan_properties_debug(d, props_); })
      .finish();
  return s;
}

std::string ScalarIndexExec::display_line(q::DisplayFormat) const {
  return "ScalarIndexQuery: query=" + expr_text(expr_);
}

q::QResult<q::ExecutionPlanRef> ScalarIndexExec::with_new_children(std::vector<q::ExecutionPlanRef>) const {
  return pv::Err(q::QueryError::not_implemented("not yet implemented"));
}

q::QResult<q::SendableRecordBatchStream> ScalarIndexExec::execute(size_t, q::TaskContextRef) const {
  return utils::once_stream(result_schema(), evaluate_to_batch(expr_, dataset_));
}

// The mask always comes as one batch of two rows, block list then allow list.
q::QResult<q::Statistics> ScalarIndexExec::statistics() const {
  auto stats = q::Statistics::unknown(*result_schema());
  stats.num_rows = q::Precision<size_t>::exact(2);
  return stats;
}

// ---------------------------------------------------------------------------
// MapIndexExec

MapIndexExec::MapIndexExec(DatasetSourceRef dataset, std::string column_name, q::ExecutionPlanRef input)
    : dataset_(std::move(dataset)),
      column_name_(std::move(column_name)),
      input_(std::move(input)),
      props_(single_partition(row_id_schema())) {}

std::shared_ptr<const MapIndexExec> new_map_index_exec(DatasetSourceRef dataset, std::string column_name,
                                                       q::ExecutionPlanRef input) {
  return std::make_shared<const MapIndexExec>(std::move(dataset), std::move(column_name), std::move(input));
}

std::string MapIndexExec::debug() const {
  std::string s;
  pv::DebugWriter w(s);
  w.record("MapIndexExec")
      .field_with("dataset", [&](pv::DebugWriter& d) { dataset_->debug_fmt(d); })
      .field("column_name", column_name_)
      .field_with("input", [&](pv::DebugWriter& d) { d.write(input_->debug()); })
      .field_with("properties", [&](pv::DebugWriter& d) { plan_properties_debug(d, props_); })
      .finish();
  return s;
}

q::QResult<q::ExecutionPlanRef> MapIndexExec::with_new_children(std::vector<q::ExecutionPlanRef>) const {
  return pv::Err(q::QueryError::not_implemented("not implemented"));
}

q::QResult<q::SendableRecordBatchStream> MapIndexExec::execute(size_t partition, q::TaskContextRef context) const {
  auto input = input_->execute(partition, std::move(context));
  if (!input.has_value()) return pv::Err(std::move(input).error());
  auto access = index_access_of(dataset_);
  if (!access.has_value()) {
    std::vector<q::QResult<col::RecordBatch>> items;
    items.push_back(pv::Err(to_query_error(std::move(access).error())));
    return q::items_stream(row_id_schema(), std::move(items));
  }
  return q::SendableRecordBatchStream(
      std::make_unique<MapIndexStream>(std::move(input).value(), access.value(), column_name_));
}

q::QResult<q::Statistics> MapIndexExec::statistics() const { return q::Statistics::unknown(*row_id_schema()); }

// ---------------------------------------------------------------------------
// MaterializeIndexExec

MaterializeIndexExec::MaterializeIndexExec(DatasetSourceRef dataset, ScalarIndexExprRef expr, FragmentList fragments,
                                           std::shared_ptr<const ex::ScalarIndexOpener> indexes,
                                           std::optional<ScalarIndexExprRef> single)
    : dataset_(std::move(dataset)),
      expr_(std::move(expr)),
      fragments_(std::move(fragments)),
      indexes_(std::move(indexes)),
      single_(single  ? std::move(*single)
              : expr_ ? ex::single_index_query(expr_)
                      : nullptr),
      props_(single_partition(row_id_schema())) {}

std::shared_ptr<const MaterializeIndexExec> new_materialize_index_exec(
    DatasetSourceRef dataset, ScalarIndexExprRef expr, FragmentList fragments,
    std::shared_ptr<const ex::ScalarIndexOpener> indexes, std::optional<ScalarIndexExprRef> single) {
  return std::make_shared<const MaterializeIndexExec>(std::move(dataset), std::move(expr), std::move(fragments),
                                                      std::move(indexes), std::move(single));
}

std::string MaterializeIndexExec::debug() const {
  std::string s;
  pv::DebugWriter w(s);
  w.record("MaterializeIndexExec")
      .field_with("dataset", [&](pv::DebugWriter& d) { dataset_->debug_fmt(d); })
      .field_with("expr", [&](pv::DebugWriter& d) { write_expr_debug(d, expr_); })
      .field("fragments", *fragments_)
      .field_with("properties", [&](pv::DebugWriter& d) { plan_properties_debug(d, props_); })
      .finish();
  return s;
}

std::string MaterializeIndexExec::display_line(q::DisplayFormat) const {
  return "MaterializeIndex: query=" + expr_text(expr_);
}

q::QResult<q::ExecutionPlanRef> MaterializeIndexExec::with_new_children(std::vector<q::ExecutionPlanRef>) const {
  return pv::Err(q::QueryError::not_implemented("not yet implemented"));
}

q::QResult<q::Statistics> MaterializeIndexExec::statistics() const { return q::Statistics::unknown(*row_id_schema()); }

// ---------------------------------------------------------------------------
// Materialisation

namespace {

std::vector<uint32_t> fragment_ids(const FragmentList& fragments) {
  std::vector<uint32_t> ids;
  ids.reserve(fragments->size());
  for (const auto& f : *fragments) ids.push_back(uint32_t(f.id));
  return ids;
}

std::vector<uint32_t> sorted_fragment_ids(const FragmentList& fragments) {
  std::vector<uint32_t> ids = fragment_ids(fragments);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The making of the mask of the deleted rows of the fragments and of
// fragments gone from the version; none when there is nothing to remove,
// found without a task.
std::optional<pv::runtime::Task<Result<RowIdMaskPtr>>> deletions_of(const IndexAccessRef& access,
                                                                    const FragmentList& fragments) {
  auto prefilter_span = pv::tracing::Span::make(pv::tracing::Level::debug, kTarget, "create_prefilter");
  const auto entered = prefilter_span.enter();
  // A plan reads one or a few fragments: their ids are listed in place.
  boost::container::small_vector<uint32_t, 16> ids;
  ids.reserve(fragments->size());
  for (const auto& f : *fragments) ids.push_back(uint32_t(f.id));
  auto making = access->deletion_mask(ids);
  if (!making) return std::nullopt;
  // The mask is made inside the span it was asked for in.
  return pv::tracing::in_span(std::move(prefilter_span), std::move(*making));
}

// The expression's mask with the rows of `deletions` blocked; the indexes
// come from `indexes`, or when null from the dataset's opener.
pv::runtime::Task<Result<RowIdMask>> masked_index_result(ScalarIndexExprRef expr, IndexAccessRef access,
                                                         RowIdMaskPtr deletions,
                                                         std::shared_ptr<const ex::ScalarIndexOpener> indexes = nullptr) {
  if (!indexes) indexes = dataset_open_index_for_column(access);
  auto evaluated = co_await ex::evaluate_scalar_index_expr(expr, std::move(indexes));
  if (!evaluated.has_value()) co_return pv::Err(std::move(evaluated).error());
  RowIdMask mask = std::move(evaluated).value();
  if (deletions) mask = m::row_id_mask_and(std::move(mask), *deletions);
  co_return mask;
}

// The rows of one index query counted by its index, without the set of
// rows made (see `ScalarIndexInterface::count_rows`); none when the index
// cannot count so, or the rows must be listed to be counted: several
// queries, stable row ids, an allow list. Row addresses only: deletions are
// then offsets in the fragments the index names.
pv::runtime::Task<Result<std::optional<uint64_t>>> count_by_index(
    const ScalarIndexExprRef& expr, const IndexAccessRef& access, const FragmentList& fragments,
    const RowIdMaskPtr& deletions, std::shared_ptr<const ex::ScalarIndexOpener> indexes) {
  using Count = std::optional<uint64_t>;
  if (access->stable_row_ids() || (deletions && deletions->allow_list)) co_return Count();
  ScalarIndexExprRef leaf = ex::single_index_query(expr);
  if (!leaf) co_return Count();
  auto meta = co_await access->index_for_column(leaf->column);
  if (!meta.has_value()) co_return pv::Err(std::move(meta).error());
  if (!indexes) indexes = dataset_open_index_for_column(access);
  auto index = co_await indexes->open_index(leaf->column);
  if (!index.has_value()) co_return pv::Err(std::move(index).error());
  std::vector<uint32_t> ids = sorted_fragment_ids(fragments);
  vexil_index::scalar::ScalarIndexInterface::CountScope scope;
  scope.fragments = ids;
  scope.blocked = deletions && deletions->block_list ? &*deletions->block_list : nullptr;
  // Rows of fragments the index covers but the count leaves out would be
  // counted by an index that cannot tell its rows' fragments apart.
  scope.covers_index = meta.value() && meta.value()->fragment_bitmap;
  if (scope.covers_index)
    for (uint32_t id : *meta.value()->fragment_bitmap)
      if (!std::binary_search(ids.begin(), ids.end(), id)) {
        scope.covers_index = false;
        break;
      }
  co_return co_await index.value()->count_rows(leaf->query, scope);
}

// The addresses of `ids` (ascending) of the fragments of `fragments`.
std::vector<uint64_t> kept_in_fragments(std::vector<uint64_t> ids, const FragmentList& fragments) {
  // A version lists its fragments by id, ascending: they are searched as
  // they stand; another order is searched through a sorted copy of the ids.
  const auto by_id = [](const Fragment& a, const Fragment& b) { return a.id < b.id; };
  const bool in_order = std::is_sorted(fragments->begin(), fragments->end(), by_id);
  std::vector<uint32_t> sorted;
  if (!in_order) sorted = sorted_fragment_ids(fragments);
  const auto read = [&](uint32_t id) {
    if (!in_order) return std::binary_search(sorted.begin(), sorted.end(), id);
    auto at = std::lower_bound(fragments->begin(), fragments->end(), id,
                               [](const Fragment& f, uint32_t v) { return f.id < uint64_t(v); });
    return at != fragments->end() && at->id == uint64_t(id);
  };
  // Each fragment's addresses are a run of the list: kept or dropped whole.
  auto kept = ids.begin();
  for (auto at = ids.begin(); at != ids.end();) {
    const auto end = m::fragment_run_end(at, ids.end());
    if (read(uint32_t(*at >> 32))) kept = at == kept ? end : std::move(at, end, kept);
    at = end;
  }
  ids.erase(kept, ids.end());
  return ids;
}

// What the search of one index query gives: the rows its index lists
// itself (ascending addresses), where it can, else the rows it found.
struct LeafRows {
  std::optional<std::vector<uint64_t>> listed;
  RowIdTreeMap found;
};

// The index query searched as its evaluation searches it, the index held
// by `indexes` or opened through it.
pv::runtime::Task<Result<LeafRows>> search_leaf(std::shared_ptr<const ex::ScalarIndexOpener> indexes,
                                                ScalarIndexExprRef leaf) {
  vexil_index::scalar::ScalarIndexRef index = indexes->held_index(leaf->column);
  if (!index) {
    auto opened = co_await indexes->open_index(leaf->column);
    if (!opened.has_value()) co_return pv::Err(std::move(opened).error());
    index = std::move(opened).value();
  }
  auto listed = co_await index->search_addresses(leaf->query);
  if (!listed.has_value()) co_return pv::Err(std::move(listed).error());
  LeafRows out;
  if (listed.value()) {
    out.listed = std::move(*listed.value());
    co_return out;
  }
  auto rows = co_await index->search(leaf->query);
  if (!rows.has_value()) co_return pv::Err(std::move(rows).error());
  out.found = std::move(rows).value();
  co_return out;
}

// The rows an index listed itself, kept to the plan's fragments, as the
// one batch of the listing: made inside "make_row_ids" as every listing of
// the node's rows is.
Result<col::RecordBatch> listed_row_id_batch(std::vector<uint64_t> listed, const FragmentList& fragments) {
  const auto span = pv::tracing::Span::make(pv::tracing::Level::info, kTarget, "make_row_ids");
  const auto entered = span.enter();
  return row_id_batch(kept_in_fragments(std::move(listed), fragments));
}

// The rows of the expression, listed when first asked and handed out in
// batches of at most `kMaterializeBatchRows`, the stream knowing how many
// are left; a failed listing is the stream's one item. The listing runs in
// the frame of the first `next`, or in `next_in_hand` when it has nothing
// to wait for: the deleted rows and rows of fragments gone from the
// version left out, the indexes from the plan's opener or, when it has
// none, from the dataset's.
class MaterializeStream final : public q::RecordBatchStream {
  struct Start;

 public:
  MaterializeStream(DatasetSourceRef dataset, ScalarIndexExprRef expr, FragmentList fragments,
                    std::shared_ptr<const ex::ScalarIndexOpener> indexes, ScalarIndexExprRef single)
      : dataset_(std::move(dataset)),
        expr_(std::move(expr)),
        fragments_(std::move(fragments)),
        indexes_(std::move(indexes)),
        single_(std::move(single)) {}

  col::SchemaRef schema() const override { return row_id_schema(); }

  q::SizeHint size_hint() const override {
    if (!listed_) return {0, std::nullopt};
    const size_t left = rows_ ? size_t((rows_->num_rows() + kMaterializeBatchRows - 1) / kMaterializeBatchRows) : 0;
    return {left, left};
  }

  pv::runtime::Task<std::optional<Item>> next() override {
    if (listed_) co_return hand_out();
    if (!start_) {
      if (auto failed = start_listing()) co_return std::move(*failed);
    }
    listed_ = true;
    Start start = std::move(*start_);
    start_.reset();
    pv::tracing::Span span = start.span;
    co_return co_await pv::tracing::in_span(std::move(span), list(std::move(start)));
  }

  // The listing, inside its span: the stream's first item.
  pv::runtime::Task<std::optional<Item>> list(Start start) {
    const IndexAccessRef& access = start.access;
    RowIdMaskPtr deletions;
    if (start.deletions) {
      auto found = co_await std::move(*start.deletions);
      if (!found.has_value()) co_return failed(std::move(found).error());
      deletions = std::move(found).value();
    }
    if (!indexes_) indexes_ = dataset_open_index_for_column(access);
    // One index query with nothing combined with it (no deleted rows or
    // fragments gone from the version, row addresses as ids): its rows as
    // its index lists them, ascending, without the set of rows made and
    // listed again, where the index can (see
    // `ScalarIndexInterface::search_addresses`); else its search.
    ScalarIndexExprRef leaf;
    if (!deletions && !access->stable_row_ids()) leaf = std::move(single_);
    std::optional<RowIdMask> mask;
    if (leaf) {
      // The plan's opener holds the index when the version's session keeps
      // it opened. The search is the expression's evaluation: it runs in
      // the evaluation's span (the one a look in hand began, if any).
      pv::tracing::Span evaluating = start.evaluating.is_none() ? ex::evaluation_span() : start.evaluating;
      auto rows = co_await pv::tracing::in_span(std::move(evaluating), search_leaf(indexes_, std::move(leaf)));
      if (!rows.has_value()) co_return failed(std::move(rows).error());
      if (rows.value().listed) co_return first(listed_row_id_batch(std::move(*rows.value().listed), fragments_));
      mask = RowIdMask{std::move(rows.value().found), std::nullopt};
    } else {
      auto masked = co_await masked_index_result(std::move(expr_), access, std::move(deletions), std::move(indexes_));
      if (!masked.has_value()) co_return failed(std::move(masked).error());
      mask = std::move(masked).value();
    }
    auto ids = co_await make_row_ids(std::move(*mask), access, std::move(fragments_));
    if (!ids.has_value()) co_return failed(std::move(ids).error());
    co_return first(row_id_batch(std::move(ids).value()));
  }

  // The listing done here when it is one index query alone, over an index
  // the plan holds open that lists its rows without waiting (see
  // `ScalarIndexInterface::search_addresses_at_once`), with no deleted rows
  // to look up; else what `next` started of it is kept for `next`.
  q::InHand<Item> next_in_hand() override {
    using Out = q::InHand<Item>;
    if (listed_) return Out::of(hand_out());
    if (must_wait_) return Out::later();
    if (!start_) {
      if (auto failed = start_listing()) return Out::of(std::move(*failed));
    }
    must_wait_ = true;
    // A listing done here is done inside its span.
    const pv::tracing::Span span = start_->span;
    const auto entered = span.enter();
    const IndexAccessRef& access = start_->access;
    if (start_->deletions || access->stable_row_ids() || !single_) return Out::later();
    if (!indexes_) indexes_ = dataset_open_index_for_column(access);
    vexil_index::scalar::ScalarIndexRef index = indexes_->held_index(single_->column);
    if (!index) return Out::later();
    // The search is the expression's evaluation, in its span; a search
    // left to `next` goes on in the same one.
    start_->evaluating = ex::evaluation_span();
    auto listed = [&] {
      const auto evaluating = start_->evaluating.enter();
      return index->search_addresses_at_once(*single_->query);
    }();
    if (!listed) return Out::later();
    listed_ = true;
    Start start = std::move(*start_);
    start_.reset();
    if (!listed->has_value()) return Out::of(failed(std::move(*listed).error()));
    return Out::of(first(listed_row_id_batch(std::move(*listed).value(), fragments_)));
  }

 private:
  // A failure as the node hands it out: the rows leave through the batch
  // breaker, which takes a failed item into the engine and back, so the
  // first error's text stands inside the breaker's.
  static std::optional<Item> failed(Error e) {
    Error broken = from_query_error(to_query_error(std::move(e)));
    return std::optional<Item>(pv::Err(to_query_error(std::move(broken))));
  }

  // The first batch of the rows listed.
  std::optional<Item> first(Result<col::RecordBatch> listed) {
    if (!listed.has_value()) return failed(std::move(listed).error());
    if (listed.value().num_rows() > 0) rows_.emplace(std::move(listed).value());
    return hand_out();
  }

  // The next batch of the rows left; none when all are out.
  std::optional<Item> hand_out() {
    if (!rows_) return std::nullopt;
    const int64_t rows = rows_->num_rows();
    if (uint64_t(rows) <= kMaterializeBatchRows) {
      col::RecordBatch out = std::move(*rows_);
      rows_.reset();
      return std::optional<Item>(std::move(out));
    }
    const auto emit = int64_t(kMaterializeBatchRows);
    col::RecordBatch out = rows_->slice(0, emit);
    rows_ = rows_->slice(emit, rows - emit);
    return std::optional<Item>(std::move(out));
  }

  DatasetSourceRef dataset_;
  ScalarIndexExprRef expr_;
  FragmentList fragments_;
  std::shared_ptr<const ex::ScalarIndexOpener> indexes_;
  ScalarIndexExprRef single_;
  // What the listing found before its first wait: the version's index
  // access, the listing's span, and the deleted rows to look up.
  struct Start {
    IndexAccessRef access;
    pv::tracing::Span span;
    std::optional<pv::runtime::Task<Result<RowIdMaskPtr>>> deletions;
    // The span of the index query's evaluation, begun by a look in hand.
    pv::tracing::Span evaluating;
  };
  // The listing begun: its span made and the deleted rows asked for. A
  // failure to reach the version's indexes is the stream's one item.
  std::optional<Item> start_listing() {
    auto access_of = index_access_of(dataset_);
    if (!access_of.has_value()) {
      listed_ = true;
      return failed(std::move(access_of).error());
    }
    Start start{std::move(access_of).value(),
                pv::tracing::Span::make(pv::tracing::Level::debug, kTarget, "materialize_scalar_index"), std::nullopt,
                pv::tracing::Span()};
    const auto entered = start.span.enter();
    start.deletions = deletions_of(start.access, fragments_);
    start_.emplace(std::move(start));
    return std::nullopt;
  }

  bool listed_ = false;
  // The listing begun by a look that found it must wait.
  std::optional<Start> start_;
  // A look found the listing must wait: `next` does it.
  bool must_wait_ = false;
  // The rows not handed out yet; never empty.
  std::optional<col::RecordBatch> rows_;
};

}  // namespace

q::QResult<q::SendableRecordBatchStream> MaterializeIndexExec::execute(size_t, q::TaskContextRef) const {
  return q::SendableRecordBatchStream(std::make_unique<MaterializeStream>(dataset_, expr_, fragments_, indexes_, single_));
}

namespace {

pv::runtime::Task<Result<uint64_t>> count_steps(ScalarIndexExprRef expr, IndexAccessRef access,
                                                FragmentList fragments,
                                                std::shared_ptr<const ex::ScalarIndexOpener> indexes) {
  RowIdMaskPtr deletions;
  if (auto pending = deletions_of(access, fragments)) {
    auto found = co_await std::move(*pending);
    if (!found.has_value()) co_return pv::Err(std::move(found).error());
    deletions = std::move(found).value();
  }
  auto counted = co_await count_by_index(expr, access, fragments, deletions, indexes);
  if (!counted.has_value()) co_return pv::Err(std::move(counted).error());
  if (counted.value()) co_return *counted.value();
  auto masked = co_await masked_index_result(std::move(expr), access, std::move(deletions), std::move(indexes));
  if (!masked.has_value()) co_return pv::Err(std::move(masked).error());
  RowIdMask mask = std::move(masked).value();
  // Addresses in an allow list: the count of the set left once the
  // fragments are kept and the blocked rows taken out.
  if (mask.allow_list && !access->stable_row_ids()) {
    auto allow = co_await restrict_allow_list_to_fragments(std::move(*mask.allow_list), access, fragments);
    if (!allow.has_value()) co_return pv::Err(std::move(allow).error());
    RowIdTreeMap rows = std::move(allow).value();
    // Only sets of offsets: a whole fragment has no offsets to count here.
    if (m::row_id_tree_map_len(rows)) {
      if (mask.block_list) m::row_id_tree_map_difference_assign(rows, *mask.block_list);
      co_return *m::row_id_tree_map_len(rows);
    }
    mask.allow_list = std::move(rows);
  }
  // Whole fragments, stable row ids or a block list alone: the rows as
  // listed.
  auto ids = co_await make_row_ids(std::move(mask), access, std::move(fragments));
  if (!ids.has_value()) co_return pv::Err(std::move(ids).error());
  co_return uint64_t(ids.value().size());
}

}  // namespace

// The deletions' mask, the index searches and the listing of the rows all
// run inside the span.
pv::runtime::Task<Result<uint64_t>> count_scalar_index(ScalarIndexExprRef expr, IndexAccessRef access,
                                                       FragmentList fragments,
                                                       std::shared_ptr<const ex::ScalarIndexOpener> indexes) {
  return pv::tracing::in_span(
      pv::tracing::Span::make(pv::tracing::Level::debug, kTarget, "count_scalar_index"),
      count_steps(std::move(expr), std::move(access), std::move(fragments), std::move(indexes)));
}

pv::runtime::Task<Result<RowIdTreeMap>> restrict_allow_list_to_fragments(RowIdTreeMap allow, IndexAccessRef access,
                                                                         FragmentList fragments) {
  if (!access->stable_row_ids()) {
    // The fragment ids in order, walked beside the map's ordered keys.
    const std::vector<uint32_t> ids = sorted_fragment_ids(fragments);
    auto id = ids.begin();
    for (auto it = allow.inner.begin(); it != allow.inner.end();) {
      id = std::lower_bound(id, ids.end(), it->first);
      if (id == ids.end() || *id != it->first) {
        it = allow.inner.erase(it);
      } else {
        ++it;
      }
    }
    co_return allow;
  }
  RowIdTreeMap present;
  for (const auto& f : *fragments) {
    auto seq = co_await access->row_id_sequence(f);
    if (!seq.has_value()) co_return pv::Err(std::move(seq).error());
    m::row_id_tree_map_union_assign(present, vexil_table::rowids::row_id_tree_map_from_sequence(*seq.value()));
  }
  m::row_id_tree_map_intersect_assign(allow, std::move(present));
  co_return allow;
}

namespace {

pv::runtime::Task<Result<std::vector<uint64_t>>> list_row_ids(RowIdMask mask, IndexAccessRef access,
                                                              FragmentList fragments) {
  std::vector<uint64_t> out;
  const RowIdTreeMap* block = mask.block_list ? &*mask.block_list : nullptr;
  auto blocked = [&](uint64_t id) { return block && m::row_id_tree_map_contains(*block, id); };
  // Every address of the fragments that `keep` admits; no partial list
  // when a fragment cannot be enumerated.
  auto addresses = [&](auto keep) -> vexil_core::Status {
    for (const auto& f : *fragments) {
      auto n = PV_TRY(physical_rows_of(f));
      const uint64_t base = f.id << 32;
      for (uint64_t off = 0; off < n; ++off) {
        uint64_t addr = base | off;
        if (keep(addr)) out.push_back(addr);
      }
    }
    return {};
  };
  if (!mask.allow_list) {
    if (!access->stable_row_ids()) {
      auto st = addresses([&](uint64_t a) { return !blocked(a); });
      if (!st.has_value()) co_return pv::Err(std::move(st).error());
      co_return out;
    }
    std::optional<uint64_t> blocked_rows;
    if (block) {
      blocked_rows = m::row_id_tree_map_len(*block);
      if (!blocked_rows) co_return pv::Err(Error::internal("unknown block list len"));
    }
    std::vector<std::shared_ptr<const vexil_table::rowids::RowIdSequence>> seqs;
    uint64_t total = 0;
    for (const auto& f : *fragments) {
      auto seq = co_await access->row_id_sequence(f);
      if (!seq.has_value()) co_return pv::Err(std::move(seq).error());
      total += seq.value()->count();
      seqs.push_back(std::move(seq).value());
    }
    out.reserve(blocked_rows && *blocked_rows < total ? total - *blocked_rows : total);
    for (const auto& seq : seqs) {
      for (uint64_t id : seq->to_vector()) {
        if (!blocked(id)) out.push_back(id);
      }
    }
    co_return out;
  }
  auto allow = co_await restrict_allow_list_to_fragments(std::move(*mask.allow_list), access, fragments);
  if (!allow.has_value()) co_return pv::Err(std::move(allow).error());
  const RowIdTreeMap& allowed = allow.value();
  if (auto ids = m::row_id_tree_map_row_ids(allowed)) {
    if (!block) co_return std::move(*ids);
    out.reserve(ids->size());
    for (uint64_t id : *ids) {
      if (!blocked(id)) out.push_back(id);
    }
    co_return out;
  }
  auto st = addresses([&](uint64_t a) { return m::row_id_tree_map_contains(allowed, a) && !blocked(a); });
  if (!st.has_value()) co_return pv::Err(std::move(st).error());
  co_return out;
}

}  // namespace

pv::runtime::Task<Result<std::vector<uint64_t>>> make_row_ids(RowIdMask mask, IndexAccessRef access,
                                                              FragmentList fragments) {
  auto span = pv::tracing::Span::make(pv::tracing::Level::info, kTarget, "make_row_ids");
  return pv::tracing::in_span(std::move(span), list_row_ids(std::move(mask), std::move(access), std::move(fragments)));
}

}  // namespace vexil::io::exec::scalar_index
