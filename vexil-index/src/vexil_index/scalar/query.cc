/*
 * Implements the two query types, the index type names and the defaults that scalar indexes share.
 * A SargableQuery holds one variant, and its text, expression and comparison methods each visit
 * it, so a new alternative does not compile until all of them handle it. Both query types compare
 * the alternative first and the values after. An IsIn query also carries a set made on first use,
 * shared by its copies and left out of comparisons. Training batches held in memory are joined,
 * sorted where needed and streamed in chunks.
 */
#include "vexil_index/scalar/query.h"

#include <fmt/format.h>

#include "pv/base/debug.h"
#include "pv/base/overload.h"
#include "pv/columnar/compute.h"
#include "pv/columnar/scalar_debug.h"
#include "pv/query/functions.h"

namespace vexil_index::scalar {

namespace col = pv::columnar;
namespace q = pv::query;

// Two pairs share a name: Scalar reads as BTree, and Vector as IVF_PQ. The text therefore cannot
// be turned back into one type; index_type_variant_name keeps them apart.
std::string_view index_type_display_name(IndexType t) {
  switch (t) {
    case IndexType::Scalar:
    case IndexType::BTree:
      return "BTree";
    case IndexType::Bitmap:
      return "Bitmap";
    case IndexType::LabelList:
      return "LabelList";
    case IndexType::Inverted:
      return "Inverted";
    case IndexType::Vector:
    case IndexType::IvfPq:
      return "IVF_PQ";
    case IndexType::IvfFlat:
      return "IVF_FLAT";
    case IndexType::IvfSq:
      return "IVF_SQ";
    case IndexType::IvfHnswSq:
      return "IVF_HNSW_SQ";
    case IndexType::IvfHnswPq:
      return "IVF_HNSW_PQ";
  }
  // Reached only by a value that is no enumerator. With no default case above, a compiler can warn
  // when a new type is left out.
  return "";
}

std::string_view index_type_variant_name(IndexType t) {
  switch (t) {
    case IndexType::Scalar:
      return "Scalar";
    case IndexType::BTree:
      return "BTree";
    case IndexType::Bitmap:
      return "Bitmap";
    case IndexType::LabelList:
      return "LabelList";
    case IndexType::Inverted:
      return "Inverted";
    case IndexType::Vector:
      return "Vector";
    case IndexType::IvfFlat:
      return "IvfFlat";
    case IndexType::IvfSq:
      return "IvfSq";
    case IndexType::IvfPq:
      return "IvfPq";
    case IndexType::IvfHnswSq:
      return "IvfHnswSq";
    case IndexType::IvfHnswPq:
      return "IvfHnswPq";
  }
  return "";
}

// The two ranges mirror the enum's values: 4 gives Inverted, 5 to 99 give nothing, 103 gives
// IvfPq. A new enumerator outside them needs a wider range here, or its stored number will not be
// recognised.
std::optional<IndexType> index_type_from_u8(uint8_t v) {
  if (v <= 4 || (v >= 100 && v <= 105)) return static_cast<IndexType>(v);
  return std::nullopt;
}

// Mapped case by case, since the numbers of the two enums differ: Bitmap is 2 as an IndexType and
// 1 as a ScalarIndexKind, so a cast would pick the wrong kind.
Result<ScalarIndexKind> scalar_index_kind_from_index_type(IndexType t) {
  switch (t) {
    case IndexType::Scalar:
    case IndexType::BTree:
      return ScalarIndexKind::BTree;
    case IndexType::Bitmap:
      return ScalarIndexKind::Bitmap;
    case IndexType::LabelList:
      return ScalarIndexKind::LabelList;
    case IndexType::Inverted:
      return ScalarIndexKind::Inverted;
    default:
      return pv::Err(vexil_core::error::invalid_input_from_string(
          fmt::format("Index type {} is not a scalar index", index_type_variant_name(t))));
  }
}

// The location is a parameter handed on to the error, so that it can name the place that raised it
// and not this wrapper.
vexil_core::Error not_supported(std::string_view message, vexil_core::Location loc) {
  return vexil_core::error::not_supported_from_str(message, loc);
}

vexil_core::Error invalid_input(std::string_view message, vexil_core::Location loc) {
  return vexil_core::error::invalid_input_from_str(message, loc);
}

// The pointer leads into `b` itself, so it is good only while that bound lives; do not pass a
// temporary and keep the result.
const ScalarValue* bound_value(const Bound& b) {
  if (auto* i = std::get_if<Included>(&b)) return &i->value;
  if (auto* e = std::get_if<Excluded>(&b)) return &e->value;
  return nullptr;
}

namespace {

// Diagnostic texts hold the values' own diagnostic forms: Int32(5), not 5,
// so that a query on 5 and one on "5" read apart.
std::string bound_debug(const Bound& b) {
  return std::visit(pv::Overload{[](const Included& i) { return "Included(" + pv::debug_string(i.value) + ")"; },
                                 [](const Excluded& e) { return "Excluded(" + pv::debug_string(e.value) + ")"; },
                                 [](const Unbounded&) { return std::string("Unbounded"); }},
                    b);
}

// Uses the plain form of the values, as format() shows them to users, not the diagnostic form. An
// empty list gives an empty string.
std::string join_values(const std::vector<ScalarValue>& values, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += sep;
    out += values[i].to_string();
  }
  return out;
}

bool bounds_equal(const Bound& a, const Bound& b) {
  // Comparing the alternatives first keeps Included(5) apart from Excluded(5). It also means that
  // below both pointers are null (two Unbounded ends, which are equal) or neither is.
  if (a.index() != b.index()) return false;
  const ScalarValue* va = bound_value(a);
  const ScalarValue* vb = bound_value(b);
  return va == nullptr || *va == *vb;
}

// Order and repeats count: [1,2] differs from [2,1], and [1,1] from [1], even though such lists
// select the same rows.
bool values_equal(const std::vector<ScalarValue>& a, const std::vector<ScalarValue>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

}  // namespace

// Held through a shared pointer because a once_flag can be neither copied nor moved, while IsIn
// must be both. Copies then share one flag and one set.
struct SargableQuery::IsIn::Made {
  std::once_flag once;
  std::shared_ptr<const col::InListSet> set;
};

const col::InListSet* SargableQuery::IsIn::set() const {
  // An IsIn put together without is_in() may have no shared state, and then gives no set.
  if (!made) return nullptr;
  // Concurrent searches wait here for the one that builds the set. When the values form no set,
  // the pointer stays null and later calls do not try again. The result belongs to the shared
  // state, so it lives as long as some copy of the IsIn does.
  std::call_once(made->once, [&] {
    if (auto set = col::InListSet::make(col::InListSet::type_of(values), values); set.has_value())
      made->set = std::move(set).value();
  });
  return made->set.get();
}

// Defined here and not in the header because make_shared needs the full definition of Made.
ScalarQueryRef SargableQuery::is_in(std::vector<ScalarValue> values) {
  return std::make_shared<SargableQuery>(IsIn{std::move(values), std::make_shared<IsIn::Made>()});
}

std::string SargableQuery::debug() const {
  return std::visit(
      pv::Overload{[](const Range& r) { return "Range(" + bound_debug(r.lower) + ", " + bound_debug(r.upper) + ")"; },
                   [](const IsIn& i) { return "IsIn(" + pv::debug_string(i.values) + ")"; },
                   [](const Equals& e) { return "Equals(" + pv::debug_string(e.value) + ")"; },
                   [](const FullTextSearch& f) { return "FullTextSearch(" + pv::debug_string(f.query) + ")"; },
                   [](const IsNull&) { return std::string("IsNull"); }},
      v_);
}

std::string SargableQuery::format(std::string_view column) const {
  const std::string c(column);
  return std::visit(pv::Overload{[&](const Range& r) -> std::string {
                                   // An empty string stands for an open end; a bounded one is
                                   // never empty, as it starts with the column and an operator.
                                   // Included(5) to Excluded(10) on x reads "x >= 5 && x < 10",
                                   // and two open ends read "true".
                                   std::string lower, upper;
                                   if (auto* i = std::get_if<Included>(&r.lower))
                                     lower = c + " >= " + i->value.to_string();
                                   if (auto* e = std::get_if<Excluded>(&r.lower))
                                     lower = c + " > " + e->value.to_string();
                                   if (auto* i = std::get_if<Included>(&r.upper))
                                     upper = c + " <= " + i->value.to_string();
                                   if (auto* e = std::get_if<Excluded>(&r.upper))
                                     upper = c + " < " + e->value.to_string();
                                   if (lower.empty() && upper.empty()) return "true";
                                   if (lower.empty()) return upper;
                                   if (upper.empty()) return lower;
                                   return lower + " && " + upper;
                                 },
                                 [&](const IsIn& i) { return c + " IN [" + join_values(i.values, ",") + "]"; },
                                 [&](const Equals& e) { return c + " = " + e.value.to_string(); },
                                 [&](const FullTextSearch& f) { return "fts(" + f.query.query + ")"; },
                                 [&](const IsNull&) { return c + " IS NULL"; }},
                    v_);
}

ExprRef SargableQuery::to_expression(std::string column) const {
  // Makes a new column node for each use, copying the name, because a range may mention the column
  // twice.
  auto colref = [&] { return q::col(column); };
  return std::visit(pv::Overload{[&](const Range& r) -> ExprRef {
                                   ExprRef lower, upper;
                                   if (auto* i = std::get_if<Included>(&r.lower))
                                     lower = q::binary(colref(), q::Operator::GtEq, q::lit(i->value));
                                   if (auto* e = std::get_if<Excluded>(&r.lower))
                                     lower = q::binary(colref(), q::Operator::Gt, q::lit(e->value));
                                   if (auto* i = std::get_if<Included>(&r.upper))
                                     upper = q::binary(colref(), q::Operator::LtEq, q::lit(i->value));
                                   if (auto* e = std::get_if<Excluded>(&r.upper))
                                     upper = q::binary(colref(), q::Operator::Lt, q::lit(e->value));
                                   // With both ends open the range restricts nothing, so the
                                   // filter is the literal true. A single bounded end is returned
                                   // alone, without an AND.
                                   if (!lower && !upper) return q::lit(ScalarValue::boolean(true));
                                   if (!lower) return upper;
                                   if (!upper) return lower;
                                   auto* li = std::get_if<Included>(&r.lower);
                                   auto* ui = std::get_if<Included>(&r.upper);
                                   // BETWEEN includes both its ends, so it fits only when both
                                   // bounds are Included. A range from Included(5) to Excluded(10)
                                   // stays x >= 5 AND x < 10.
                                   if (li && ui)
                                     return q::between(colref(), q::lit(li->value), q::lit(ui->value), false);
                                   return q::and_(lower, upper);
                                 },
                                 [&](const IsIn& i) {
                                   std::vector<ExprRef> items;
                                   items.reserve(i.values.size());
                                   for (const auto& v : i.values) items.push_back(q::lit(v));
                                   return q::in_list(colref(), std::move(items), false);
                                 },
                                 [&](const Equals& e) { return q::binary(colref(), q::Operator::Eq, q::lit(e.value)); },
                                 [&](const FullTextSearch& f) {
                                   return q::like(colref(), q::lit(ScalarValue::utf8(f.query.query)), false,
                                                  std::nullopt, false);
                                 },
                                 [&](const IsNull&) { return q::unary(q::ExprKind::IsNull, colref()); }},
                    v_);
}

bool SargableQuery::equals(const ScalarQueryInterface& other) const {
  const auto* o = query_cast<SargableQuery>(other);
  // The alternatives must match before the visit: the std::get calls below throw on a variant that
  // holds another one.
  if (!o || o->v_.index() != v_.index()) return false;
  return std::visit(
      pv::Overload{[&](const Range& r) {
                     const auto& x = std::get<Range>(o->v_);
                     return bounds_equal(r.lower, x.lower) && bounds_equal(r.upper, x.upper);
                   },
                   [&](const IsIn& i) { return values_equal(i.values, std::get<IsIn>(o->v_).values); },
                   [&](const Equals& e) { return e.value == std::get<Equals>(o->v_).value; },
                   [&](const FullTextSearch& f) { return f.query == std::get<FullTextSearch>(o->v_).query; },
                   [&](const IsNull&) { return true; }},
      v_);
}

// The return type of the lambda is spelled out because plain deduction would copy the vector and
// leave the returned reference dangling. The reference points into this query and ends with it.
const std::vector<ScalarValue>& LabelListQuery::labels() const {
  return std::visit([](const auto& v) -> const std::vector<ScalarValue>& { return v.labels; }, v_);
}

std::string LabelListQuery::debug() const {
  const char* name = std::holds_alternative<HasAllLabels>(v_) ? "HasAllLabels" : "HasAnyLabel";
  return std::string(name) + "(" + pv::debug_string(labels()) + ")";
}

// Each value becomes an array of its own and these are joined in order, so values of differing
// types come back as an error from the join.
Result<col::ArrayRef> scalars_to_array(const std::vector<ScalarValue>& values) {
  if (values.empty()) return pv::Err(vexil_core::Error::arrow("Empty iterator passed to ScalarValue::iter_to_array"));
  std::vector<col::ArrayRef> parts;
  parts.reserve(values.size());
  for (const auto& v : values) parts.push_back(v.as_array());
  return vexil_core::from_arrow(col::concat(parts));
}

// Builds array_has_all or array_has_any over the column and one list literal. The first label
// alone sets the item type; with no labels it is the null type.
ExprRef LabelListQuery::to_expression(std::string column) const {
  const auto& ls = labels();
  const char* fname = std::holds_alternative<HasAllLabels>(v_) ? "array_has_all" : "array_has_any";
  auto fn = q::FunctionRegistry::defaults().get(fname);
  DataType item_type = ls.empty() ? DataType::null() : ls.front().type();
  auto item = col::Field::make("item", item_type, false);
  // Labels of different types make no array: the list is then null, and
  // the expression matches no row.
  col::ArrayRef items;
  // scalars_to_array refuses an empty vector, so this case makes its own empty array. The literal
  // can then be an empty list, which is not the same as a null one.
  if (ls.empty()) {
    items = col::new_empty_array(item_type);
  } else if (auto joined = scalars_to_array(ls)) {
    items = std::move(joined).value();
  }
  ScalarValue lit_value = ScalarValue::null(DataType::list(item));
  // The literal begins as a null list and is replaced only when both the array and the list value
  // could be made, so a failure at either step leaves it null.
  if (items) {
    if (auto list = ScalarValue::list(DataType::list(item), items)) lit_value = std::move(list).value();
  }
  std::vector<ExprRef> args{q::col(std::move(column)), q::lit(std::move(lit_value))};
  return q::call(fn ? fn.value() : nullptr, std::move(args));
}

// Goes through the expression, so the text shows the function call a filter would make, unlike
// SargableQuery, which writes its own text.
std::string LabelListQuery::format(std::string_view column) const {
  return to_expression(std::string(column))->to_string();
}

// "All" and "any" over the same labels are different queries. Labels are compared in order, so
// [a,b] and [b,a] are unequal although they select the same rows.
bool LabelListQuery::equals(const ScalarQueryInterface& other) const {
  const auto* o = query_cast<LabelListQuery>(other);
  return o && o->v_.index() == v_.index() && values_equal(labels(), o->labels());
}

// ---------------------------------------------------------------------------

namespace {

// Keeps its batches after a call, so either method can be called again and starts from the first
// row. The methods are coroutines that use the members, so the feed must outlive a running task.
class BatchesFeed final : public TrainingFeed {
 public:
  BatchesFeed(SchemaRef schema, std::vector<RecordBatch> batches, bool sorted)
      : schema_(std::move(schema)), batches_(std::move(batches)), sorted_(sorted) {}

  Task<Result<SendableRecordBatchStream>> sorted_chunks(uint32_t chunk_size) override {
    // Batches declared sorted are only cut to size; their order is taken on trust and not checked,
    // across batch borders as well as within a batch.
    if (sorted_) co_return q::rechunk_and_concat_stream(q::memory_stream(schema_, batches_), chunk_size);
    auto all = PV_CO_TRY(vexil_core::from_arrow(col::concat_batches(schema_, batches_)));
    // The batches are joined first, since sorting each alone would not give one order over all
    // rows. Only column 0 is the key, ascending with nulls first, and whole rows are taken by the
    // sorted indices so that each row address stays with its value.
    if (all.num_rows() > 0) {
      std::vector<col::SortColumn> keys{{all.column(0), col::SortOptions{false, true}}};
      auto idx = PV_CO_TRY(vexil_core::from_arrow(col::lexsort_to_indices(keys)));
      all = PV_CO_TRY(vexil_core::from_arrow(col::take_record_batch(all, *idx)));
    }
    co_return chunks_of(all, chunk_size);
  }

  // Gives the rows in the order they are held. Joining them first lets a chunk run across the
  // border of two batches.
  Task<Result<SendableRecordBatchStream>> unsorted_chunks(uint32_t chunk_size) override {
    auto all = PV_CO_TRY(vexil_core::from_arrow(col::concat_batches(schema_, batches_)));
    co_return chunks_of(all, chunk_size);
  }

 private:
  SendableRecordBatchStream chunks_of(const RecordBatch& all, uint32_t chunk_size) {
    std::vector<RecordBatch> out;
    // A chunk size of 0 is raised to 1, as a step of 0 would never end the loop. Ten rows in
    // chunks of 4 give slices of 4, 4 and 2; no rows give a stream with the schema and no batch.
    const int64_t step = chunk_size == 0 ? 1 : chunk_size;
    for (int64_t s = 0; s < all.num_rows(); s += step) out.push_back(all.slice(s, std::min(step, all.num_rows() - s)));
    return q::memory_stream(schema_, std::move(out));
  }

  SchemaRef schema_;
  std::vector<RecordBatch> batches_;
  bool sorted_;
};

}  // namespace

std::unique_ptr<TrainingFeed> batches_training_feed(SchemaRef schema, std::vector<RecordBatch> batches,
                                                    bool already_sorted) {
  return std::make_unique<BatchesFeed>(std::move(schema), std::move(batches), already_sorted);
}

// The default is a success that holds no value, which tells the caller to count by search(); an
// error would fail the query instead.
Task<Result<std::optional<uint64_t>>> ScalarIndexInterface::count_rows(ScalarQueryRef, CountScope) const {
  co_return std::optional<uint64_t>();
}

// Likewise an empty success and not an empty list, which would claim that no row matches.
Task<Result<std::optional<std::vector<uint64_t>>>> ScalarIndexInterface::search_addresses(ScalarQueryRef) const {
  co_return std::optional<std::vector<uint64_t>>();
}

}  // namespace vexil_index::scalar
