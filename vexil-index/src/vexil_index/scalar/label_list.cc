/*
 * Turns list rows into label rows, and answers label queries from an index kept over those labels.
 * Building and updating both send their input through unnest_label_stream, which works out the
 * output schema once and then rewrites each batch as it is pulled. Building and loading call the
 * bitmap index's own functions on the same store. A search runs one equality query per label
 * against the values index and merges the row sets. The list must be column 0; the columns after
 * it are repeated once for each label of their row.
 */
#include "vexil_index/scalar/label_list.h"

#include <fmt/format.h>

#include "pv/columnar/compute.h"
#include "pv/tracing/in_span.h"
#include "pv/tracing/tracing.h"
#include "vexil_index/scalar/co_try.h"

namespace vexil_index::scalar::label_list {

namespace col = pv::columnar;
namespace mask = vexil_core::utils::mask;
using col::TypeId;
using vexil_core::Error;
using vexil_core::from_arrow;

std::string LabelListIndex::debug() const { return "LabelListIndex { values_index: " + values_index_->debug() + " }"; }

size_t LabelListIndex::total_size() const {
  SizeContext ctx;
  return sizeof(*this) + size_of_children(ctx);
}

size_t LabelListIndex::size_of_children(SizeContext& ctx) const {
  // The context remembers blocks by address, so a values index that one measurement reaches twice
  // is counted at the first visit and adds 0 at the second.
  if (!ctx.first_visit(values_index_.get())) return 0;
  return values_index_->size_of_children(ctx);
}

Result<std::shared_ptr<const VectorIndex>> LabelListIndex::as_vector_index() const {
  return pv::Err(not_supported("LabeListIndex is not a vector index"));
}

Task<Result<Roaring>> LabelListIndex::included_fragments() const {
  co_return pv::Err(not_supported("not implemented"));
}

std::optional<uint64_t> LabelListIndex::estimated_rows(const ScalarQueryInterface& query) const {
  const auto* lq = query_cast<LabelListQuery>(query);
  // Another query type or an empty label list gets no estimate, in line with the search, which
  // refuses both.
  if (!lq || lq->labels().empty()) return std::nullopt;
  if (std::holds_alternative<LabelListQuery::HasAnyLabel>(lq->variant()))
    return values_index_->estimated_rows(*SargableQuery::is_in(lq->labels()));
  std::optional<uint64_t> fewest;
  // A row must hold every label, so no more rows can match than the rarest label has. Labels
  // without an estimate are passed over: 40, none and 7 give 7. The result is empty only when no
  // label has one.
  for (const auto& label : lq->labels()) {
    auto n = values_index_->estimated_rows(*SargableQuery::equals_value(label));
    if (n && (!fewest || *n < *fewest)) fewest = n;
  }
  return fewest;
}

namespace {

// A free coroutine that takes both shared pointers by value: its frame keeps the values index and
// the query alive while a search is suspended, even if the index object that started it is gone.
Task<Result<RowIdTreeMap>> search_labels(std::shared_ptr<const ScalarIndexInterface> values_index_,
                                         ScalarQueryRef query) {
  const auto* lq = query_cast<LabelListQuery>(*query);
  if (!lq) co_return pv::Err(invalid_input("the label list index answers label list queries only"));
  const auto& labels = lq->labels();
  // No label gives no set to start from.
  if (labels.empty()) co_return pv::Err(invalid_input("a label list query needs at least one label"));
  const bool all = std::holds_alternative<LabelListQuery::HasAllLabels>(lq->variant());
  // Each label is its own equality search of the values, one after the
  // other, its rows intersected (all) or united (any) into the first's.
  RowIdTreeMap acc;
  // With rows {1,2,3} for the first label and {2,3,5} for the second, "all" gives {2,3} and "any"
  // gives {1,2,3,5}. The first failing search ends the loop with its error.
  for (size_t i = 0; i < labels.size(); ++i) {
    ScalarQueryRef eq = SargableQuery::equals_value(labels[i]);
    VX_CO_AWAIT_TRY(auto rows, values_index_->search(std::move(eq)));
    // The first label's rows are taken as they are. Intersecting them into the empty starting set
    // would leave every "all" query without a row.
    if (i == 0) {
      acc = std::move(rows);
    } else if (all) {
      mask::row_id_tree_map_intersect_assign(acc, std::move(rows));
    } else {
      mask::row_id_tree_map_union_assign(acc, std::move(rows));
    }
  }
  co_return acc;
}

}  // namespace

// The whole search, every label's values search included, runs inside the
// span.
Task<Result<RowIdTreeMap>> LabelListIndex::search(ScalarQueryRef query) const {
  pv::tracing::Span span;
  // The query's text is built only when debug tracing is on, and before the query is moved into
  // the search below.
  if (pv::tracing::enabled(pv::tracing::Level::debug))
    span = pv::tracing::Span::make(pv::tracing::Level::debug, "vexil_index::scalar::label_list", "search",
                                   {pv::tracing::field("query", query->debug())});
  return pv::tracing::in_span(std::move(span), search_labels(values_index_, std::move(query)));
}

// The values index already maps labels to row addresses, so the mapping applies to it unchanged.
// It is held by reference across the await, so the caller must keep it alive until the task ends.
Task<Status> LabelListIndex::remap(const RowAddrMapping& mapping, IndexFileStoreRef dest) const {
  co_return co_await values_index_->remap(mapping, std::move(dest));
}

// The new rows arrive with whole lists, while the values index holds single labels, so they are
// unnested on the way in.
Task<Status> LabelListIndex::update(SendableRecordBatchStream new_data, IndexFileStoreRef dest) const {
  co_return co_await values_index_->update(unnest_label_stream(std::move(new_data)), std::move(dest));
}

Task<Result<std::shared_ptr<const LabelListIndex>>> load_label_list_index(IndexFileStoreRef store) {
  VX_CO_AWAIT_TRY(auto values, bitmap::load_bitmap_index(std::move(store)));
  std::shared_ptr<const LabelListIndex> index = std::make_shared<const LabelListIndex>(std::move(values));
  co_return index;
}

Task<Status> build_label_list_index(std::unique_ptr<TrainingFeed> source, IndexFileStoreRef store) {
  auto unnest = std::make_unique<ListUnnestSource>(std::move(source));
  co_return co_await bitmap::build_bitmap_index(std::move(unnest), std::move(store));
}

// A nullable "tags" list of non-null strings becomes a nullable string field "tags", with the
// remaining fields in their old order behind it. A first field that is not a list is an internal
// error.
Result<SchemaRef> unnested_label_schema(const col::Schema& schema) {
  if (schema.num_fields() == 0)
    return pv::Err(
        Error::internal("The first field in the schema must be a List or LargeList type. Found: no field. This should "
                        "have been verified earlier in the code."));
  const auto& list_field = schema.field(0);
  if (!list_field.type().is_list())
    return pv::Err(
        Error::internal(fmt::format("The first field in the schema must be a List or LargeList type. Found: {}. This "
                                    "should have been verified earlier in the code.",
                                    list_field.type().to_string())));
  const auto& item = *list_field.type().item_field();
  col::Fields fields{col::Field::make(list_field.name(), item.type(), item.nullable() || list_field.nullable())};
  for (size_t i = 1; i < schema.num_fields(); ++i) fields.push_back(schema.field_ref(i));
  return col::Schema::make(std::move(fields));
}

namespace {

// Shared by both list types, whose offsets differ in width; they are widened to int64_t before
// use. A row with k labels gives k output rows, so an empty list gives none.
template <class ListT>
Result<RecordBatch> unnest_typed(const ListT& list, const RecordBatch& batch, const SchemaRef& unnested) {
  auto offs = list.value_offsets();
  const int64_t n = list.len();
  // A null row holds no label, whatever elements its offsets span (a writer
  // may leave them in place, and the list functions never look at them):
  // when some null row spans elements, the labels are taken without them.
  bool hidden = false;
  if (list.null_count() > 0)
    for (int64_t i = 0; i < n && !hidden; ++i) hidden = list.is_null(i) && offs[size_t(i) + 1] != offs[size_t(i)];
  // Example: offsets 0,2,4,5 with row 1 null. Row 1 spans two elements, so hidden is set, parents
  // becomes 0,0,2 and kept becomes 0,1,4: three labels, each with the row it came from.
  std::vector<uint64_t> parents;
  parents.reserve(size_t(list.values()->len()));
  std::vector<uint64_t> kept;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t k = int64_t(offs[size_t(i) + 1] - offs[size_t(i)]);
    if (k < 0) return pv::Err(Error::internal("list offsets decrease"));
    if (hidden && list.is_null(i)) continue;
    for (int64_t j = 0; j < k; ++j) {
      parents.push_back(uint64_t(i));
      if (hidden) kept.push_back(uint64_t(int64_t(offs[size_t(i)]) + j));
    }
  }
  const int64_t first = int64_t(offs[0]);
  int64_t count = int64_t(offs[size_t(n)] - offs[0]);
  // Offsets were found not to decrease, so checking the two ends bounds every element between
  // them, for the slice and for the picked positions alike.
  if (first < 0 || count < 0 || first + count > list.values()->len())
    return pv::Err(Error::internal("Should verify that the first column is a list earlier"));
  col::ArrayRef labels;
  if (hidden) {
    count = int64_t(kept.size());
    col::ArrayRef at = col::UInt64Array::from_values(std::move(kept));
    labels = PV_TRY(from_arrow(col::take(*list.values(), *at)));
  } else {
    // The offsets of a list array need not start at 0 nor end at the last child value, so just the
    // spanned range is taken. Its length equals that of parents.
    labels = list.values()->slice(first, count);
  }
  std::vector<col::ArrayRef> columns{labels};
  if (batch.num_columns() > 1) {
    // Taking by parent row repeats each row address once per label, which keeps all columns as
    // long as the label column.
    col::ArrayRef idx = col::UInt64Array::from_values(std::move(parents));
    for (size_t c = 1; c < batch.num_columns(); ++c)
      columns.push_back(PV_TRY(from_arrow(col::take(*batch.column(c), *idx))));
  }
  return from_arrow(RecordBatch::try_new(unnested, std::move(columns), col::RecordBatchOptions{false, count}));
}

// Unnests batch by batch as the reader pulls. A schema failure is stored at construction and
// reported through next(), since schema() has no way to return an error and gives an empty schema
// instead.
class UnnestStream final : public pv::query::RecordBatchStream {
 public:
  UnnestStream(SendableRecordBatchStream input, Result<SchemaRef> schema)
      : input_(std::move(input)), schema_(std::move(schema)) {}
  SchemaRef schema() const override { return schema_ ? schema_.value() : col::Schema::empty(); }
  Task<std::optional<Item>> next() override {
    auto item = co_await input_->next();
    // The end of the input and its errors pass through untouched, ahead of the schema check.
    if (!item || !item->has_value()) co_return item;
    // The error is cloned because the stored one must remain for later calls.
    if (!schema_)
      co_return std::optional<Item>(
          pv::Err(vexil_core::error_into_query_engine_error(vexil_core::clone_error(schema_.error()))));
    auto out = unnest_label_batch(item->value(), schema_.value());
    if (!out) co_return std::optional<Item>(pv::Err(vexil_core::error_into_query_engine_error(std::move(out).error())));
    co_return std::optional<Item>(std::move(out).value());
  }

 private:
  SendableRecordBatchStream input_;
  Result<SchemaRef> schema_;
};

}  // namespace

// The type id is checked before each static_cast, as a cast to the wrong list class would read the
// offsets at the wrong width.
Result<RecordBatch> unnest_label_batch(const RecordBatch& batch, const SchemaRef& unnested) {
  if (batch.num_columns() == 0)
    return pv::Err(Error::internal("Should verify that the first column is a list earlier"));
  const col::Array& c = *batch.column(0);
  if (c.type().id() == TypeId::List) return unnest_typed(static_cast<const col::ListArray&>(c), batch, unnested);
  if (c.type().id() == TypeId::LargeList)
    return unnest_typed(static_cast<const col::LargeListArray&>(c), batch, unnested);
  return pv::Err(Error::internal("Should verify that the first column is a list earlier. Got array of type: " +
                                 c.type().to_string()));
}

SendableRecordBatchStream unnest_label_stream(SendableRecordBatchStream input) {
  // The schema is read before the input is moved into the stream. A failure is not returned here;
  // it reaches the reader with the first batch.
  auto schema = unnested_label_schema(*input->schema());
  return std::make_unique<UnnestStream>(std::move(input), std::move(schema));
}

// Only a failure to open the source shows up in this result. Errors met while unnesting come out
// of the returned stream.
Task<Result<SendableRecordBatchStream>> ListUnnestSource::sorted_chunks(uint32_t chunk_size) {
  VX_CO_AWAIT_TRY(auto s, source_->sorted_chunks(chunk_size));
  co_return unnest_label_stream(std::move(s));
}

Task<Result<SendableRecordBatchStream>> ListUnnestSource::unsorted_chunks(uint32_t chunk_size) {
  VX_CO_AWAIT_TRY(auto s, source_->unsorted_chunks(chunk_size));
  co_return unnest_label_stream(std::move(s));
}

}  // namespace vexil_index::scalar::label_list
