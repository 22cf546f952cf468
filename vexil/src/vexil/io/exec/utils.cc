/*
 * Support code for plan execution: debug text, a node that runs its input once for two readers,
 * loaders that turn a prefilter plan's stream into a row-id mask, a one-item stream and a parser
 * for numeric environment variables. The replay node splits its input on the first execute and
 * keeps the second half for the next one. For prefilters, prefilter_loader executes the plan and
 * the later load() consumes its stream in the way the source's kind asks for. Errors are converted
 * where engine and query error types meet.
 */
#include "vexil/io/exec/utils.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string_view>

#include "pv/base/debug.h"
#include "vexil_core/utils/futures.h"

namespace vexil::io::exec {

namespace q = pv::query;

void plan_properties_debug(pv::DebugWriter& w, const q::PlanProperties& p) {
  w.record("PlanProperties")
      .field_with("ordering", [](pv::DebugWriter& d) { d.write("None"); })
      .field_with("partitioning", [&](pv::DebugWriter& d) { d.write(p.partitioning.to_string()); })
      .field_with("execution_mode",
                  [&](pv::DebugWriter& d) { d.write(p.mode == q::ExecutionMode::Bounded ? "Bounded" : "Unbounded"); })
      .finish();
}

// The two plan kinds dereference `plan`, so it must be set for them; None does not touch it.
void PrefilterPlanSource::debug_fmt(pv::DebugWriter& w) const {
  switch (kind) {
    case Kind::FilteredRowIds:
      w.tuple("FilteredRowIds").item_with([&](pv::DebugWriter& d) { d.write(plan->debug()); }).finish();
      return;
    case Kind::ScalarIndexQuery:
      w.tuple("ScalarIndexQuery").item_with([&](pv::DebugWriter& d) { d.write(plan->debug()); }).finish();
      return;
    case Kind::None:
      w.write("None");
      return;
  }
}

std::vector<std::string> index_uuid_texts(const std::vector<IndexMetadata>& indices) {
  std::vector<std::string> out;
  out.reserve(indices.size());
  for (const auto& m : indices) out.push_back(vexil_table::format::uuid_to_string(m.uuid));
  return out;
}

// Appends to whatever `out` already holds: values 0, 3, 5 with offset 10 add 10, 13, 15. Each sum
// must fit in int32_t.
void add_offset_to_values(std::span<const int32_t> values, int32_t offset, col::Int32Builder& out) {
  for (int32_t v : values) out.append_value(v + offset);
}

}  // namespace vexil::io::exec

namespace vexil::io::exec::utils {

namespace q = pv::query;
namespace fut = vexil_core::utils::futures;

std::string ReplayCapacity::debug() const { return bound ? fmt::format("Bounded({})", *bound) : "Unbounded"; }

namespace {

using EngineItem = Result<col::RecordBatch>;

// Takes the shared_ptr by value so the coroutine frame keeps the input stream alive while
// suspended. Query errors become engine errors here, and ReplayHalf turns them back into query
// errors on the way out.
pv::runtime::Task<std::optional<EngineItem>> pull_engine_item(std::shared_ptr<q::SendableRecordBatchStream> input) {
  auto item = co_await (*input)->next();
  if (!item) co_return std::nullopt;
  if (!item->has_value()) co_return std::optional<EngineItem>(pv::Err(from_query_error(std::move(*item).error())));
  co_return std::optional<EngineItem>(std::move(*item).value());
}

// One half of a replayed stream; failures come as external errors
// carrying the engine error's text.
class ReplayHalf final : public q::RecordBatchStream {
 public:
  ReplayHalf(col::SchemaRef schema, fut::SharedStream<EngineItem> half)
      : schema_(std::move(schema)), half_(std::move(half)) {}
  col::SchemaRef schema() const override { return schema_; }
  pv::runtime::Task<std::optional<Item>> next() override {
    auto item = co_await half_.next();
    if (!item) co_return std::nullopt;
    if (!item->has_value()) {
      co_return std::optional<Item>(pv::Err(q::QueryError::external(pv::BoxError::msg(item->error().display()))));
    }
    co_return std::optional<Item>(std::move(*item).value());
  }

 private:
  col::SchemaRef schema_;
  fut::SharedStream<EngineItem> half_;
};

// Yields the task's result, success or failure, as its single item and then ends.
class OnceStream final : public q::RecordBatchStream {
 public:
  OnceStream(col::SchemaRef schema, pv::runtime::Task<q::QResult<col::RecordBatch>> task)
      : schema_(std::move(schema)), task_(std::move(task)) {}
  col::SchemaRef schema() const override { return schema_; }
  pv::runtime::Task<std::optional<Item>> next() override {
    if (!task_) co_return std::nullopt;
    auto task = std::move(*task_);
    // Cleared before the await, so a later pull finds no task and reports the end even when the
    // task failed.
    task_.reset();
    auto r = co_await std::move(task);
    co_return std::optional<Item>(std::move(r));
  }

 private:
  col::SchemaRef schema_;
  std::optional<pv::runtime::Task<q::QResult<col::RecordBatch>>> task_;
};

// Single use: load() moves the stream out, and a second call finds it empty and returns an
// internal error.
class PlanLoader final : public vexil::index::prefilter::PrefilterLoader {
 public:
  PlanLoader(PrefilterPlanSource::Kind kind, q::SendableRecordBatchStream stream)
      : kind_(kind), stream_(std::move(stream)) {}
  pv::runtime::Task<Result<RowIdMask>> load() override {
    if (!stream_) co_return pv::Err(vexil_core::Error::internal("prefilter loader used twice"));
    auto stream = std::move(stream_);
    if (kind_ == PrefilterPlanSource::Kind::FilteredRowIds) co_return co_await load_filtered_row_ids(std::move(stream));
    // Any kind other than FilteredRowIds is read as a selection vector; prefilter_loader builds no
    // loader for a source without a plan.
    co_return co_await load_selection_vector(std::move(stream));
  }

 private:
  PrefilterPlanSource::Kind kind_;
  q::SendableRecordBatchStream stream_;
};

}  // namespace

// The state sits behind a pointer so that the const execute() can change it.
ReplayExec::ReplayExec(ReplayCapacity capacity, q::ExecutionPlanRef input)
    : capacity_(capacity), input_(std::move(input)), inner_state_(std::make_shared<State>()) {}

std::shared_ptr<const ReplayExec> new_replay_exec(ReplayCapacity capacity, q::ExecutionPlanRef input) {
  return std::make_shared<const ReplayExec>(capacity, std::move(input));
}

std::string ReplayExec::debug() const {
  std::string s;
  pv::DebugWriter w(s);
  bool stored = false, handed = false;
  {
    // Only the two flags are read under the lock; it is released before the input's own debug text
    // is built.
    std::lock_guard lock(inner_state_->mu);
    stored = bool(inner_state_->stored);
    handed = inner_state_->handed_out;
  }
  w.record("ReplayExec")
      .field_with("capacity", [&](pv::DebugWriter& d) { d.write(capacity_.debug()); })
      .field_with("input", [&](pv::DebugWriter& d) { d.write(input_->debug()); })
      .field_with("inner_state",
                  [&](pv::DebugWriter& d) {
                    d.record("ReplayState").field("stored", stored).field("handed_out", handed).finish();
                  })
      .finish();
  return s;
}

std::string ReplayExec::display_line(q::DisplayFormat) const { return "Replay: capacity=" + capacity_.debug(); }

// Refuses every call, even with unchanged children, so a plan rewrite that rebuilds nodes through
// this method fails here.
q::QResult<q::ExecutionPlanRef> ReplayExec::with_new_children(std::vector<q::ExecutionPlanRef>) const {
  return pv::Err(q::QueryError::not_implemented("not implemented"));
}

q::QResult<q::Statistics> ReplayExec::statistics() const { return q::Statistics::unknown(*input_->schema()); }

// The first successful call runs the input and returns one half, the second returns the stored
// half and ignores its `partition` and `context`, and a third is an error. The lock is held
// throughout, so concurrent callers cannot both run the input. If the input fails to execute,
// nothing is stored and the next call tries again.
q::QResult<q::SendableRecordBatchStream> ReplayExec::execute(size_t partition, q::TaskContextRef context) const {
  std::lock_guard lock(inner_state_->mu);
  // Must be tested before `stored`: once the second half is moved out, `stored` is empty and the
  // code below would run the input again.
  if (inner_state_->handed_out) return pv::Err(q::QueryError::internal("ReplayExec can only be executed twice"));
  if (inner_state_->stored) {
    inner_state_->handed_out = true;
    return std::move(inner_state_->stored);
  }
  auto stream = input_->execute(partition, std::move(context));
  if (!stream.has_value()) return pv::Err(std::move(stream).error());
  // Read before the stream is moved away; both halves report this schema.
  col::SchemaRef schema = stream.value()->schema();
  auto shared = std::make_shared<q::SendableRecordBatchStream>(std::move(stream).value());
  // The closure owns the input stream from here on, so the input lives as long as the pull
  // function does.
  fut::NextFn<EngineItem> pull = [shared]() { return pull_engine_item(shared); };
  auto [first, second] = fut::shared_stream_new<EngineItem>(std::move(pull), capacity_.bound);
  inner_state_->stored = std::make_unique<ReplayHalf>(schema, std::move(second));
  return q::SendableRecordBatchStream(std::make_unique<ReplayHalf>(schema, std::move(first)));
}

// Drains the whole stream into one set: batches [5, null, 9] and [12] give 5, 9 and 12. A stream
// with no rows gives a set that is present but empty. The first failed item ends the load with its
// error.
pv::runtime::Task<Result<RowIdMask>> load_filtered_row_ids(q::SendableRecordBatchStream stream) {
  RowIdTreeMap allowed;
  for (;;) {
    auto item = co_await stream->next();
    if (!item) break;
    if (!item->has_value()) co_return pv::Err(from_query_error(std::move(*item).error()));
    const col::RecordBatch& batch = item->value();
    auto column = batch.column_by_name(kRowId);
    if (!column) {
      co_return pv::Err(vexil_core::Error::internal(
          "input batch missing row id column even though it is in the schema for the stream"));
    }
    const auto* ids = dynamic_cast<const col::UInt64Array*>(column.get());
    if (!ids) co_return pv::Err(vexil_core::Error::internal("row id column in input batch had incorrect type"));
    for (int64_t i = 0; i < ids->len(); ++i) {
      if (ids->is_valid(i)) vexil_core::utils::mask::row_id_tree_map_insert(allowed, ids->value(i));
    }
  }
  co_return RowIdMask{std::move(allowed), std::nullopt};
}

// Reads just the first batch, whose "result" column must hold the serialized mask; later batches
// are not pulled. Unlike load_filtered_row_ids, an empty stream is an error here.
pv::runtime::Task<Result<RowIdMask>> load_selection_vector(q::SendableRecordBatchStream stream) {
  auto item = co_await stream->next();
  if (!item) {
    co_return pv::Err(vexil_core::Error::internal("Selection vector source for prefilter did not yield any batches"));
  }
  if (!item->has_value()) co_return pv::Err(from_query_error(std::move(*item).error()));
  const col::RecordBatch& batch = item->value();
  auto column = batch.column_by_name("result");
  if (!column) {
    co_return pv::Err(vexil_core::Error::internal("Selection vector source for prefilter has no result column"));
  }
  // The type is checked first so that a wrong column gives an error naming the type found, and the
  // decoder sees binary arrays only.
  if (column->type().id() != col::TypeId::Binary) {
    co_return pv::Err(vexil_core::Error::internal("Expected selection vector input to yield binary arrays but got " +
                                                  column->type().to_string()));
  }
  co_return vexil_core::utils::mask::row_id_mask_from_arrow(*column);
}

q::QResult<std::unique_ptr<vexil::index::prefilter::PrefilterLoader>> prefilter_loader(
    const PrefilterPlanSource& source, size_t partition, q::TaskContextRef context) {
  using Out = std::unique_ptr<vexil::index::prefilter::PrefilterLoader>;
  // No plan is a success holding a null loader, so callers must test the pointer before calling
  // load().
  if (!source.has_plan()) return Out();
  auto stream = source.plan->execute(partition, std::move(context));
  if (!stream.has_value()) return pv::Err(std::move(stream).error());
  return Out(std::make_unique<PlanLoader>(source.kind, std::move(stream).value()));
}

std::shared_ptr<const vexil_core::datatypes::ProjectionBase> source_projection_base(DatasetSourceRef source) {
  // The source is its own base: nothing is made.
  return source;
}

q::SendableRecordBatchStream once_stream(col::SchemaRef schema, pv::runtime::Task<q::QResult<col::RecordBatch>> task) {
  return std::make_unique<OnceStream>(std::move(schema), std::move(task));
}

// Accepts one optional leading '+' and then decimal digits only: "+42" gives 42, while "+", "++4",
// "-1" and " 7" give nothing. Unset and malformed variables look the same to the caller.
std::optional<uint64_t> env_number(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view s(v);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // Any number of digits, leading zeros included; a value past the 64-bit
  // range is no number.
  uint64_t out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Both steps are checked: 18446744073709551615 is accepted, but for 18446744073709551616 the
    // product 18446744073709551610 still fits and adding the last 6 overflows.
    if (__builtin_mul_overflow(out, uint64_t(10), &out) || __builtin_add_overflow(out, uint64_t(c - '0'), &out))
      return std::nullopt;
  }
  return out;
}

}  // namespace vexil::io::exec::utils
