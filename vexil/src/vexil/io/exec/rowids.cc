/*
 * Adds a column of row addresses to the batches of an input plan, computed from their row id
 * column. The factory finds the row id column in the input's schema and fixes the output schema;
 * each execution then wraps the input's stream in one that inserts the new column batch by batch.
 * The table from ids to addresses is loaded by one loader that the node keeps and all its streams
 * share, and a stream waits for it before converting its first batch. When the dataset has no such
 * table, the ids themselves serve as addresses.
 */
#include "vexil/io/exec/rowids.h"

#include <fmt/format.h>

#include "pv/base/debug.h"
#include "vexil/io/exec/utils.h"

namespace vexil::io::exec::rowids {

namespace q = pv::query;

namespace {

using Loader = AddRowAddrExec::Loader;
using Lookup = AddRowAddrExec::Lookup;

// `dataset` is taken by value so that the coroutine's frame keeps it alive while the load runs. An
// empty optional is a valid result, distinct from a failed load: it makes `row_addresses` hand the
// ids back.
pv::runtime::Task<Result<Lookup>> load(DatasetSourceRef dataset) {
  auto r = co_await dataset->row_address_lookup();
  if (!r.has_value()) co_return pv::Err(std::move(r).error());
  co_return std::make_shared<const std::optional<RowAddressLookup>>(std::move(r).value());
}

// Clears the flag of an item in progress once its output is handed out.
struct InProgress {
  bool& flag;
  ~InProgress() { flag = false; }
};

class AddrStream final : public q::RecordBatchStream {
 public:
  AddrStream(q::SendableRecordBatchStream input, std::shared_ptr<Loader> loader, size_t rowid_pos, size_t rowaddr_pos,
             col::SchemaRef schema)
      : input_(std::move(input)),
        loader_(std::move(loader)),
        rowid_pos_(rowid_pos),
        rowaddr_pos_(rowaddr_pos),
        schema_(std::move(schema)) {}
  col::SchemaRef schema() const override { return schema_; }

  // One output item for each input item: the input's hint, and the item
  // taken from it that is still being turned into its output.
  q::SizeHint size_hint() const override {
    auto [low, high] = input_->size_hint();
    if (!in_progress_) return {low, high};
    return {low + 1, high ? std::optional<size_t>(*high + 1) : std::nullopt};
  }

  pv::runtime::Task<std::optional<Item>> next() override {
    auto item = co_await input_->next();
    // The input's end and its errors pass through before the loader is awaited, so an input
    // without batches never waits for the lookup.
    if (!item || !item->has_value()) co_return item;
    in_progress_ = true;
    // Being a local, the guard resets the flag on each return below, errors included. While the
    // coroutine is suspended on the loader, an input hint of {2, 3} is therefore reported as {3,
    // 4}.
    const InProgress handing_out{in_progress_};
    if (auto ready = co_await loader_->wait_ready(); !ready.has_value())
      co_return std::optional<Item>(pv::Err(to_query_error(std::move(ready).error())));
    auto lookup = loader_->cached_value();
    if (!lookup.has_value()) co_return std::optional<Item>(pv::Err(to_query_error(std::move(lookup).error())));
    // A reference into what `lookup` holds, so `lookup` has to outlive the conversion below.
    const std::optional<RowAddressLookup>& loaded = *lookup.value();
    const auto& batch = item->value();
    if (rowid_pos_ >= batch.num_columns()) {
      co_return std::optional<Item>(pv::Err(q::QueryError::internal("AddRowAddrExec: batch has no rowid column")));
    }
    // `rowid_pos_` counts the input's columns, so the ids are read before the insertion shifts
    // them. With input [_rowid, a] and `rowaddr_pos_` 0, ids come from column 0 and end up in
    // column 1.
    auto addrs = row_addresses(batch.column(rowid_pos_), loaded ? &*loaded : nullptr);
    if (!addrs.has_value()) co_return std::optional<Item>(pv::Err(std::move(addrs).error()));
    std::vector<col::ArrayRef> columns = batch.columns();
    columns.insert(columns.begin() + std::ptrdiff_t(rowaddr_pos_), std::move(addrs).value());
    auto out = col::RecordBatch::try_new(schema_, std::move(columns));
    if (!out.has_value()) co_return std::optional<Item>(pv::Err(q::QueryError::arrow(out.error())));
    co_return std::optional<Item>(std::move(out).value());
  }

 private:
  q::SendableRecordBatchStream input_;
  std::shared_ptr<Loader> loader_;
  size_t rowid_pos_;
  size_t rowaddr_pos_;
  col::SchemaRef schema_;
  bool in_progress_ = false;
};

}  // namespace

// The type check comes first, so a column of another type fails even when no lookup is needed.
// With a lookup, null ids stay null in place, and one id it doesn't know fails the whole batch.
q::QResult<col::ArrayRef> row_addresses(const col::ArrayRef& row_ids, const RowAddressLookup* lookup) {
  const auto* ids = dynamic_cast<const col::UInt64Array*>(row_ids.get());
  if (!ids) return pv::Err(q::QueryError::internal("AddRowAddrExec: rowid column is not a UInt64Array"));
  if (!lookup) return row_ids;
  std::vector<std::optional<uint64_t>> out(size_t(ids->len()));
  bool nulls = ids->null_count() > 0;
  for (int64_t i = 0; i < ids->len(); ++i) {
    if (ids->is_null(i)) continue;
    auto a = (*lookup)(ids->value(i));
    if (!a)
      return pv::Err(
          q::QueryError::internal(fmt::format("AddRowAddrExec: rowid not found in index: {}", ids->value(i))));
    out[size_t(i)] = *a;
  }
  if (!nulls) {
    std::vector<uint64_t> plain(out.size());
    // Without nulls every slot was filled by the loop above, or the function has already returned
    // an error, so each optional holds a value.
    for (size_t i = 0; i < out.size(); ++i) plain[i] = *out[i];
    return col::ArrayRef(col::UInt64Array::from_values(std::move(plain)));
  }
  return col::ArrayRef(col::UInt64Array::from(out));
}

AddRowAddrExec::AddRowAddrExec(q::ExecutionPlanRef input, DatasetSourceRef dataset, size_t rowid_pos,
                               size_t rowaddr_pos, col::SchemaRef output_schema)
    : input_(std::move(input)),
      dataset_(std::move(dataset)),
      rowid_pos_(rowid_pos),
      rowaddr_pos_(rowaddr_pos),
      output_schema_(std::move(output_schema)) {
  // Read from `input_`, since the parameter has been moved from. The equivalences are replaced
  // because the input's describe a schema without the new column.
  props_ = input_->properties();
  props_.equivalence = q::EquivalenceProperties{output_schema_};
}

q::QResult<std::shared_ptr<const AddRowAddrExec>> new_add_row_addr_exec(q::ExecutionPlanRef input,
                                                                        DatasetSourceRef dataset, size_t rowaddr_pos) {
  auto child = input->schema();
  auto pos = child->index_of(kRowId);
  if (!pos) return pv::Err(q::QueryError::internal("rowid field not found in input schema"));
  // A position equal to the column count appends: with 3 input columns, 0 to 3 are accepted and 4
  // is refused.
  if (rowaddr_pos > child->num_fields()) {
    return pv::Err(q::QueryError::internal(
        fmt::format("AddRowAddrExec: position {} is past the {} input columns", rowaddr_pos, child->num_fields())));
  }
  col::Fields fields = child->fields();
  fields.insert(fields.begin() + std::ptrdiff_t(rowaddr_pos), vexil_core::row_addr_field());
  auto schema = col::Schema::make(std::move(fields), child->metadata());
  return std::make_shared<const AddRowAddrExec>(std::move(input), std::move(dataset), *pos, rowaddr_pos,
                                                std::move(schema));
}

std::string AddRowAddrExec::debug() const {
  std::string s;
  pv::DebugWriter w(s);
  w.record("AddRowAddrExec")
      .field_with("input", [&](pv::DebugWriter& d) { d.write(input_->debug()); })
      .field_with("dataset", [&](pv::DebugWriter& d) { dataset_->debug_fmt(d); })
      .field("rowid_pos", rowid_pos_)
      .field("rowaddr_pos", rowaddr_pos_)
      .field_with("output_schema", [&](pv::DebugWriter& d) { d.write(output_schema_->to_string()); })
      .field_with("properties", [&](pv::DebugWriter& d) { plan_properties_debug(d, properties()); })
      .finish();
  return s;
}

q::QResult<q::ExecutionPlanRef> AddRowAddrExec::with_new_children(std::vector<q::ExecutionPlanRef>) const {
  return pv::Err(q::QueryError::not_implemented("not yet implemented"));
}

q::QResult<q::SendableRecordBatchStream> AddRowAddrExec::execute(size_t partition, q::TaskContextRef context) const {
  std::shared_ptr<Loader> loader;
  {
    // Partitions may be executed concurrently; the lock makes the first one create the loader and
    // the others reuse it. It's released before the input is executed.
    std::lock_guard lock(mu_);
    if (!loader_) loader_ = Loader::start(pv::runtime::io_executor(), load(dataset_));
    loader = loader_;
  }
  auto input = PV_TRY(input_->execute(partition, std::move(context)));
  return q::SendableRecordBatchStream(
      std::make_unique<AddrStream>(std::move(input), std::move(loader), rowid_pos_, rowaddr_pos_, output_schema_));
}

q::QResult<q::Statistics> AddRowAddrExec::statistics() const {
  auto in = PV_TRY(input_->statistics());
  if (rowid_pos_ >= in.column_statistics.size()) {
    return pv::Err(q::QueryError::internal("RowAddrExec: rowid column stats not found"));
  }
  const auto& rid = in.column_statistics[rowid_pos_];
  q::ColumnStatistics addr;
  addr.null_count = rid.null_count;
  addr.distinct_count = rid.distinct_count;
  // The insertion goes into a copy, so `rid` stays a valid reference into `in` for the null check
  // below.
  q::Statistics s = in;
  s.column_statistics.insert(s.column_statistics.begin() + std::ptrdiff_t(rowaddr_pos_), addr);
  // Estimated size of the new column: values, array overhead, and a validity
  // bitmap when some ids are null.
  using P = q::Precision<size_t>;
  // The estimate is only as exact as the row count, and absent when that is unknown.
  auto scaled = [&](auto f) -> P {
    const auto& n = in.num_rows;
    if (!n.value()) return P::absent();
    size_t v = f(*n.value());
    return n.is_exact() ? P::exact(v) : P::inexact(v);
  };
  // For 100 rows this gives 800 + 96 = 896 bytes; for 4 rows the minimum applies, 64 + 96 = 160.
  P extra = q::add(scaled([](size_t n) { return std::max<size_t>(64, 8 * n); }), P::exact(96));
  // An unknown null count adds no bitmap. With nulls, 1000 rows add 125 bytes, and 100 rows add
  // the minimum of 64.
  if (rid.null_count.value() && *rid.null_count.value() != 0) {
    extra = q::add(extra, scaled([](size_t n) { return std::max<size_t>(64, (n + 7) / 8); }));
  }
  s.total_byte_size = q::add(in.total_byte_size, extra);
  return s;
}

}  // namespace vexil::io::exec::rowids
