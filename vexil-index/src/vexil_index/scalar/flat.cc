#include "vexil_index/scalar/flat.h"

#include <algorithm>

#include <fmt/format.h>

#include "pv/base/overload.h"
#include "pv/columnar/compute.h"
#include "vexil_index/scalar/co_try.h"

namespace vexil_index::scalar::flat {

namespace col = pv::columnar;
namespace mask = vexil_core::utils::mask;
using vexil_core::from_arrow;

std::shared_ptr<const FlatIndexMetadata> flat_index_metadata_new(const DataType& value_type) {
  auto schema = col::Schema::make(
      {col::Field::make("values", value_type, true), col::Field::make("row_ids", DataType::uint64(), true)});
  return std::make_shared<const FlatIndexMetadata>(std::move(schema));
}

std::string FlatIndexMetadata::debug() const { return "FlatIndexMetadata { schema: " + schema_->to_string() + " }"; }

Result<RecordBatch> FlatIndexMetadata::encode_page(const RecordBatch& chunk) const {
  if (chunk.num_columns() < 2)
    return pv::Err(vexil_core::Error::arrow("Invalid argument error: a page needs a value and a row id column"));
  return from_arrow(RecordBatch::try_new(schema_, {chunk.column(0), chunk.column(1)}));
}

std::shared_ptr<const ScalarIndexInterface> FlatIndexMetadata::open_page(RecordBatch page) const {
  return std::make_shared<const FlatIndex>(std::move(page));
}

Result<RecordBatch> FlatIndexMetadata::remap_page(const RecordBatch& page, const RowAddrMapping& mapping) const {
  return remap_page_batch(page, mapping);
}

size_t FlatIndexMetadata::size_of_children(SizeContext& ctx) const {
  if (!ctx.first_visit(schema_.get())) return 0;
  size_t n = sizeof(col::Schema);
  for (const auto& f : schema_->fields()) n += sizeof(col::Field) + f->name().capacity();
  return n;
}

std::string FlatIndex::debug() const {
  return fmt::format("FlatIndex {{ data: RecordBatch {{ rows: {} }}, has_nulls: {} }}", data_.num_rows(), has_nulls_);
}

size_t FlatIndex::total_size() const {
  SizeContext ctx;
  return sizeof(*this) + size_of_children(ctx);
}

size_t FlatIndex::size_of_children(SizeContext&) const {
  size_t n = 0;
  for (const auto& c : data_.columns()) n += c->get_array_memory_size();
  return n;
}

Result<std::shared_ptr<const VectorIndex>> FlatIndex::as_vector_index() const {
  return pv::Err(not_supported("FlatIndex is not vector index"));
}

Result<pv::json::Value> FlatIndex::statistics() const {
  return pv::json::Value(pv::json::Object{{"num_values", pv::json::Value(uint64_t(data_.num_rows()))}});
}

std::vector<uint32_t> collect_fragment_ids(const col::UInt64Array& row_ids) {
  std::vector<uint32_t> out;
  out.reserve(size_t(row_ids.len()));
  for (uint64_t v : row_ids.values()) out.push_back(uint32_t(v >> 32));
  return out;
}

Result<Roaring> flat_included_fragments(const RecordBatch& data) {
  const auto* ids = data.num_columns() > 1 ? col::as_primitive<col::UInt64Type>(*data.column(1)) : nullptr;
  if (!ids || ids->null_count() > 0)
    return pv::Err(vexil_core::Error::internal("row_ids must be a UInt64 column without nulls"));
  auto frags = collect_fragment_ids(*ids);
  std::sort(frags.begin(), frags.end());
  frags.erase(std::unique(frags.begin(), frags.end()), frags.end());
  Roaring out;
  if (!frags.empty()) out.addMany(frags.size(), frags.data());
  return out;
}

Task<Result<Roaring>> FlatIndex::included_fragments() const { co_return flat_included_fragments(data_); }

namespace {

using BoolRef = std::shared_ptr<col::BooleanArray>;

Result<BoolRef> cmp(col::CmpOp op, const col::ArrayRef& values, const ScalarValue& v) {
  return from_arrow(col::compare(op, col::Datum(values), col::Datum(v)));
}

Result<BoolRef> range_predicate(const col::ArrayRef& values, const SargableQuery::Range& r) {
  BoolRef lower, upper;
  if (auto* i = std::get_if<Included>(&r.lower)) lower = PV_TRY(cmp(col::CmpOp::GtEq, values, i->value));
  if (auto* e = std::get_if<Excluded>(&r.lower)) lower = PV_TRY(cmp(col::CmpOp::Gt, values, e->value));
  if (auto* i = std::get_if<Included>(&r.upper)) upper = PV_TRY(cmp(col::CmpOp::LtEq, values, i->value));
  if (auto* e = std::get_if<Excluded>(&r.upper)) upper = PV_TRY(cmp(col::CmpOp::Lt, values, e->value));
  if (!lower && !upper) return pv::Err(invalid_input("Scalar range query received with no upper or lower bound"));
  if (!lower) return upper;
  if (!upper) return lower;
  return from_arrow(col::and_kleene(col::Datum(lower), col::Datum(upper)));
}

}  // namespace

Result<RowIdTreeMap> flat_index_search(const RecordBatch& data, bool has_nulls, const ScalarQueryInterface& query) {
  const auto* sq = query_cast<SargableQuery>(query);
  if (!sq) return pv::Err(invalid_input("the flat index answers sargable queries only"));
  const col::ArrayRef& values = data.column(0);
  BoolRef pred;
  const auto& v = sq->variant();
  if (auto* e = std::get_if<SargableQuery::Equals>(&v)) {
    if (e->value.is_null()) {
      pred = col::is_null(*values);
    } else {
      pred = PV_TRY(cmp(col::CmpOp::Eq, values, e->value));
    }
  } else if (std::holds_alternative<SargableQuery::IsNull>(v)) {
    pred = col::is_null(*values);
  } else if (auto* in = std::get_if<SargableQuery::IsIn>(&v)) {
    bool list_has_null = false;
    for (const auto& x : in->values) list_has_null |= x.is_null();
    pred = PV_TRY(from_arrow(col::in_list(*values, in->values, false)));
    if (list_has_null && has_nulls)
      pred = PV_TRY(from_arrow(col::or_kleene(col::Datum(pred), col::Datum(col::is_null(*values)))));
  } else if (auto* r = std::get_if<SargableQuery::Range>(&v)) {
    pred = PV_TRY(range_predicate(values, *r));
    if (has_nulls) pred = PV_TRY(from_arrow(col::and_kleene(col::Datum(col::is_not_null(*values)), col::Datum(pred))));
  } else {
    return pv::Err(invalid_input("full text search is not supported for flat index, build a inverted index for it"));
  }
  const auto* ids = col::as_primitive<col::UInt64Type>(*data.column(1));
  if (!ids) return pv::Err(vexil_core::Error::internal("row_ids must be a UInt64 column"));
  RowIdTreeMap out;
  const int64_t n = data.num_rows();
  for (int64_t i = 0; i < n; ++i) {
    if (pred->is_valid(i) && pred->value(i) && ids->is_valid(i)) mask::row_id_tree_map_insert(out, ids->value(i));
  }
  return out;
}

Task<Result<RowIdTreeMap>> FlatIndex::search(ScalarQueryRef query) const {
  co_return flat_index_search(data_, has_nulls_, *query);
}

Result<RecordBatch> remap_page_batch(const RecordBatch& page, const RowAddrMapping& mapping) {
  const auto* ids = page.num_columns() > 1 ? col::as_primitive<col::UInt64Type>(*page.column(1)) : nullptr;
  if (!ids) return pv::Err(vexil_core::Error::internal("row_ids must be a UInt64 column"));
  std::vector<uint32_t> keep;
  std::vector<uint64_t> new_ids;
  keep.reserve(size_t(page.num_rows()));
  new_ids.reserve(size_t(page.num_rows()));
  for (int64_t i = 0; i < page.num_rows(); ++i) {
    if (ids->is_null(i)) continue;
    const uint64_t r = ids->value(i);
    auto it = mapping.find(r);
    if (it == mapping.end()) {
      keep.push_back(uint32_t(i));
      new_ids.push_back(r);
    } else if (it->second) {
      keep.push_back(uint32_t(i));
      new_ids.push_back(*it->second);
    }
  }
  auto values = PV_TRY(from_arrow(col::take_u32(*page.column(0), keep)));
  col::ArrayRef id_array = col::UInt64Array::from_values(std::move(new_ids));
  return from_arrow(RecordBatch::try_new(page.schema(), {std::move(values), std::move(id_array)}));
}

Task<Status> FlatIndex::remap(const RowAddrMapping& mapping, std::shared_ptr<const IndexFileStore> dest) const {
  auto batch = remap_page_batch(data_, mapping);
  if (!batch) co_return pv::Err(std::move(batch).error());
  VX_CO_AWAIT_TRY(auto writer, dest->create_file(std::string(kFlatDataFile), batch.value().schema()));
  VX_CO_AWAIT_OK(writer->append_batch(std::move(batch).value()));
  VX_CO_AWAIT_OK(writer->close());
  co_return Status{};
}

Task<Status> FlatIndex::update(SendableRecordBatchStream, std::shared_ptr<const IndexFileStore>) const {
  co_return pv::Err(not_supported("not yet implemented"));
}

}  // namespace vexil_index::scalar::flat
