#include "vexil/io/exec/take.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <typeinfo>
#include <unordered_set>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "pv/base/debug.h"
#include "pv/runtime/sync.h"
#include "pv/runtime/task_set.h"
#include "pv/tracing/in_span.h"
#include "pv/tracing/tracing.h"
#include "vexil/io/exec/utils.h"

namespace vexil::io::exec::take {

namespace q = pv::query;
namespace sch = vexil_core::datatypes::schema;

namespace {

constexpr std::string_view kTarget = "vexil::io::exec::take";

// The ids of the rows whose `_rowid` is set, seen where the batch holds
// them; when some are null, `kept` gets the batch without those rows and
// `live` their ids, which the answer then views. A null id (a deleted row)
// names no row: taking the raw value under it would fetch some other row.
Result<std::span<const uint64_t>> live_rows(const col::RecordBatch& batch, std::optional<col::RecordBatch>& kept,
                                            std::vector<uint64_t>& live) {
  auto column = batch.column_by_name(kRowId);
  if (!column) return pv::Err(Error::execution("TakeExec input batch has no _rowid column"));
  // The column is most often of that very class: known without a cast.
  const auto* ids = typeid(*column) == typeid(col::UInt64Array) ? static_cast<const col::UInt64Array*>(column.get())
                                                                : dynamic_cast<const col::UInt64Array*>(column.get());
  if (!ids) return pv::Err(Error::execution("TakeExec input column _rowid is not a UInt64Array"));
  if (ids->null_count() == 0) return ids->values();
  std::vector<bool> keep(size_t(batch.num_rows()));
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    keep[size_t(i)] = ids->is_valid(i);
    if (keep[size_t(i)]) live.push_back(ids->value(i));
  }
  auto mask = col::BooleanArray::from_values(keep);
  kept.emplace(VEXIL_TRY_ARROW(col::filter_record_batch(batch, *mask)));
  return std::span<const uint64_t>(live);
}

// The child's struct field `mine` with the sub-fields `fetched` of the
// dataset field `known` merged in: children in the dataset's order, then
// the child's children the dataset does not know.
col::FieldRef widened_field(const col::Field& mine, const vexil_core::datatypes::Field& known,
                            const vexil_core::datatypes::Field& fetched) {
  const col::Fields& have = mine.type().fields();
  auto find_mine = [&](std::string_view name) -> col::FieldRef {
    for (const auto& c : have)
      if (c->name() == name) return c;
    return nullptr;
  };
  col::Fields children;
  std::unordered_set<std::string> placed;
  for (const auto& d : known.children) {
    col::FieldRef c = find_mine(d.name);
    const vexil_core::datatypes::Field* p = nullptr;
    for (const auto& f : fetched.children)
      if (f.id == d.id) p = &f;
    if (c && p && c->type().id() == col::TypeId::Struct && !p->children.empty()) {
      children.push_back(widened_field(*c, d, *p));
    } else if (c) {
      children.push_back(c);
    } else if (p) {
      children.push_back(vexil_core::datatypes::field::field_to_arrow_field_ref(*p));
    } else {
      continue;
    }
    placed.insert(d.name);
  }
  for (const auto& c : have)
    if (!placed.count(c->name())) children.push_back(c);
  return std::make_shared<const col::Field>(mine.with_type(col::DataType::struct_(std::move(children))));
}

// The output column `field` from the child's column and the fetched one:
// struct columns present in both are merged member by member, with the
// child's validity; otherwise whichever exists.
Result<col::ArrayRef> merge_columns(const col::Field& field, col::ArrayRef mine, col::ArrayRef theirs) {
  if (!mine) return theirs;
  if (!theirs || field.type().id() != col::TypeId::Struct) return mine;
  const auto* a = dynamic_cast<const col::StructArray*>(mine.get());
  const auto* b = dynamic_cast<const col::StructArray*>(theirs.get());
  if (!a || !b) return mine;
  if (a->len() != b->len())
    return pv::Err(Error::arrow(
        fmt::format("Attempt to merge two RecordBatch with different sizes: {} != {}", a->len(), b->len())));
  std::vector<col::ArrayRef> children;
  for (const auto& c : field.type().fields()) {
    auto merged = PV_TRY(merge_columns(*c, a->column_by_name(c->name()), b->column_by_name(c->name())));
    if (!merged)
      return pv::Err(
          Error::execution(fmt::format("TakeExec: member {} of {} was not fetched", c->name(), field.name())));
    children.push_back(std::move(merged));
  }
  return VEXIL_TRY_ARROW(col::StructArray::try_new(field.type().fields(), std::move(children), a->nulls()));
}

// What a take's plan knows of its input: its schema (which the plan's
// input holds; only its address is compared) and whether its columns hold
// none of the output's names (`lacks_output`).
struct KnownInput {
  const col::Schema* schema = nullptr;
  bool lacks_output = false;
};

// The output of a take: the input's columns joined with the fetched ones.
Result<col::RecordBatch> joined(const col::RecordBatch& input, const col::RecordBatch& extra,
                                const col::SchemaRef& output, const KnownInput& known) {
  if (extra.num_rows() != input.num_rows()) {
    return pv::Err(Error::arrow(fmt::format("Attempt to merge two RecordBatch with different sizes: {} != {}",
                                            input.num_rows(), extra.num_rows())));
  }
  // The fetched columns are the output as they stand when they come in its
  // order and the input holds none of them: nothing to look up or merge.
  // Whether the input holds them is the plan's to know for its input's
  // schema; another schema is looked up.
  const auto& fetched_fields = extra.schema()->fields();
  const bool known_input = input.schema().get() == known.schema;
  bool as_fetched = extra.num_columns() == output->num_fields() && (!known_input || known.lacks_output);
  for (size_t i = 0; as_fetched && i < fetched_fields.size(); ++i) {
    const std::string& name = output->field(i).name();
    as_fetched = fetched_fields[i]->name() == name && (known_input || !input.schema()->index_of(name));
  }
  if (as_fetched) return vexil_core::from_arrow(col::RecordBatch::try_new(output, extra.columns()));
  std::vector<col::ArrayRef> columns;
  columns.reserve(output->num_fields());
  for (const auto& f : output->fields()) {
    auto mine = input.column_by_name(f->name());
    auto theirs = extra.column_by_name(f->name());
    if (!mine && !theirs)
      return pv::Err(Error::execution(fmt::format("TakeExec: column {} was not fetched", f->name())));
    // Only a struct column present on both sides is merged.
    if (!mine || !theirs || f->type().id() != col::TypeId::Struct) {
      columns.push_back(mine ? std::move(mine) : std::move(theirs));
      continue;
    }
    columns.push_back(PV_TRY(merge_columns(*f, std::move(mine), std::move(theirs))));
  }
  return vexil_core::from_arrow(col::RecordBatch::try_new(output, std::move(columns)));
}

// The span a batch's take runs in: under the span of the take's stream
// (`take`), whichever span its consumer reads it in.
pv::tracing::Span take_batch_span(const pv::tracing::Span& take) {
  return pv::tracing::Span::make_child_of(take, pv::tracing::Level::debug, kTarget, "take_batch");
}

pv::runtime::Task<Result<col::RecordBatch>> take_rows_of(col::RecordBatch batch, DatasetSourceRef dataset,
                                                         SchemaPtr to_take, col::SchemaRef output, KnownInput known) {
  std::optional<col::RecordBatch> kept;
  std::vector<uint64_t> live;
  auto ids = live_rows(batch, kept, live);
  if (!ids.has_value()) co_return pv::Err(std::move(ids).error());
  // Nothing to fetch: no row is fetched, a row without an id neither.
  if (to_take->fields.empty()) co_return batch;
  if (!kept) live.assign(ids.value().begin(), ids.value().end());
  const col::RecordBatch& input = kept ? *kept : batch;
  auto fetched = co_await dataset->take_rows(std::move(live), to_take);
  if (!fetched.has_value()) co_return pv::Err(std::move(fetched).error());
  co_return joined(input, fetched.value(), output, known);
}

// The take of `batch`, the fetch included, inside `span`.
pv::runtime::Task<Result<col::RecordBatch>> take_batch(col::RecordBatch batch, DatasetSourceRef dataset,
                                                       SchemaPtr to_take, col::SchemaRef output, KnownInput known,
                                                       const pv::tracing::Span& span) {
  return pv::tracing::call_in_span(span, [&] {
    return take_rows_of(std::move(batch), std::move(dataset), std::move(to_take), std::move(output), known);
  });
}

// The take of `batch` when its rows need no fetching or the source has them
// at hand: done here inside `span`, with no task or frame; none when they
// must be read, and the take that reads them is to run in the same span.
std::optional<Result<col::RecordBatch>> take_batch_at_once(const col::RecordBatch& batch, const DatasetSource& dataset,
                                                           const SchemaPtr& to_take, const col::SchemaRef& output,
                                                           const KnownInput& known, const pv::tracing::Span& span) {
  const auto entered = span.enter();
  std::optional<col::RecordBatch> kept;
  std::vector<uint64_t> live;
  auto ids = live_rows(batch, kept, live);
  if (!ids.has_value()) return Result<col::RecordBatch>(pv::Err(std::move(ids).error()));
  if (to_take->fields.empty()) return Result<col::RecordBatch>(batch);
  const col::RecordBatch& input = kept ? *kept : batch;
  auto fetched = dataset.take_rows_at_once(ids.value(), to_take);
  if (!fetched) return std::nullopt;
  if (!fetched->has_value()) return Result<col::RecordBatch>(pv::Err(std::move(*fetched).error()));
  return joined(input, fetched->value(), output, known);
}

struct Slot {
  bool done = false;
  std::optional<Result<col::RecordBatch>> result;
  // The stream went away while this take, the next it would have handed
  // out, was under way: its result reaches no one.
  bool abandoned = false;
};
struct Shared {
  std::mutex mu;
  pv::runtime::Notify changed;
  // The text of the first take that threw instead of ending: the stream
  // hands out that failure next, whatever else is done or under way.
  std::optional<std::string> failed;
};

constexpr std::string_view kPanicked = "ExecNode(Take): thread panicked: ";

// A take's failure that no consumer is left to receive is reported as a
// warning, or it would go unseen; one that only says the stream went away
// is not.
void report_unreceived(Error e) {
  const q::QueryError error = to_query_error(std::move(e));
  if (error.display().find("channel closed") != std::string::npos) return;
  PV_WARN(kTarget, "channel was closed by receiver, but error occurred in background thread: {}", error.debug());
}

// `node` holds what `known` names for as long as the take runs.
pv::runtime::Task<void> run_slot(std::shared_ptr<Shared> shared, std::shared_ptr<Slot> slot, col::RecordBatch batch,
                                 std::shared_ptr<const TakeExec> node, KnownInput known, pv::tracing::Span span) {
  std::optional<Result<col::RecordBatch>> r;
  std::exception_ptr thrown;
  try {
    r.emplace(
        co_await take_batch(std::move(batch), node->dataset(), node->schema_to_take(), node->schema(), known, span));
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) {
    // A take that throws never ends its slot: the stream would wait for it
    // for ever. It fails the stream instead, and is reported as any task
    // that throws is.
    const std::string text = pv::runtime::describe_exception(thrown);
    pv::runtime::report_task_failure(text);
    {
      std::lock_guard lock(shared->mu);
      if (!shared->failed) shared->failed = text;
    }
    shared->changed.notify_one();
    co_return;
  }
  std::optional<Error> unreceived;
  {
    std::lock_guard lock(shared->mu);
    if (slot->abandoned) {
      if (!r->has_value()) unreceived.emplace(std::move(*r).error());
    } else {
      slot->result.emplace(std::move(*r));
      slot->done = true;
    }
  }
  if (unreceived) report_unreceived(std::move(*unreceived));
  shared->changed.notify_one();
}

// The take of the batch a consumer that went away would have received
// next, when none was under way: `held` when the batch was pulled already,
// else the input's next batch. Its failure, or the input's, reaches no one
// and is reported; the input is not read further.
pv::runtime::Task<void> take_unreceived(q::SendableRecordBatchStream input, std::optional<col::RecordBatch> held,
                                        std::shared_ptr<const TakeExec> node, KnownInput known,
                                        pv::tracing::Span span) {
  if (!held) {
    auto item = co_await pv::tracing::call_in_span(span, [&] { return input->next(); });
    if (!item) co_return;
    if (!item->has_value()) {
      report_unreceived(from_query_error(std::move(*item).error()));
      co_return;
    }
    held.emplace(std::move(*item).value());
  }
  input.reset();
  auto r = co_await take_batch(std::move(*held), node->dataset(), node->schema_to_take(), node->schema(), known,
                               take_batch_span(span));
  if (!r.has_value()) report_unreceived(std::move(r).error());
}

// Up to `readahead` takes at once, delivered in input order; the first
// error ends the stream. The take of a last batch pulled while no other is
// under way runs in `next()` itself: a stream of one batch makes no task,
// slot or notifier at all; when its input had the batch in hand and its
// rows need no read, `next_in_hand()` hands the take out with no frame.
// The stream reads its node's source and schemas where the node keeps them:
// copies would count on schemas every query of the version shares.
class TakeStream final : public q::RecordBatchStream {
 public:
  TakeStream(q::SendableRecordBatchStream input, std::shared_ptr<const TakeExec> node, KnownInput known,
             pv::tracing::Span span)
      : input_(std::move(input)),
        node_(std::move(node)),
        dataset_(node_->dataset()),
        to_take_(node_->schema_to_take()),
        output_(node_->schema()),
        readahead_(std::max<size_t>(node_->batch_readahead(), 1)),
        known_(known),
        span_(std::move(span)) {}

  // A consumer that goes away leaves the take it would have received next
  // to end on its own (started now when it was not under way); a failure of
  // that take, or one it already ended with, reaches no one and is reported
  // (the takes after it are never handed out either way).
  ~TakeStream() override {
    if (finished_) return;
    if (slots_.empty()) {
      if (!held_ && input_done_) return;
      // With a batch held, the input is not read again.
      q::SendableRecordBatchStream input = held_ ? nullptr : std::move(input_);
      pv::runtime::spawn(pv::runtime::io_executor(),
                         take_unreceived(std::move(input), std::move(held_), node_, known_, span_));
      return;
    }
    const std::shared_ptr<Slot> next = slots_.front();
    if (shared_) {
      std::lock_guard lock(shared_->mu);
      if (!next->done) {
        next->abandoned = true;
        return;
      }
    }
    if (next->result && !next->result->has_value()) report_unreceived(std::move(*next->result).error());
  }

  col::SchemaRef schema() const override { return output_; }

  // One batch out for each batch in (an error ends the stream early).
  q::SizeHint size_hint() const override {
    if (finished_) return {0, 0};
    const size_t started = slots_.size() + (held_ ? 1 : 0);
    if (input_done_) return {0, started};
    auto high = input_->size_hint().second;
    return {0, high ? std::optional<size_t>(*high + started) : std::nullopt};
  }

  pv::runtime::Task<std::optional<Item>> next() override {
    if (finished_) co_return std::nullopt;
    while (wants_input()) {
      // The input is read inside the take's span, as its batches' takes run.
      auto item = co_await pv::tracing::call_in_span(span_, [&] { return input_->next(); });
      // Earlier batches first: the held one's take starts before the next
      // item (a batch or an error) takes its place in line.
      if (item && held_) co_await start_held();
      take_in(std::move(item));
    }
    if (held_) {
      if (auto now = take_last_at_once()) co_return std::move(*now);
      if (input_done_ && slots_.empty()) {
        col::RecordBatch batch = std::move(*held_);
        held_.reset();
        // The span of the try in hand, when there was one.
        auto span = held_span_ ? std::move(*held_span_) : take_batch_span(span_);
        held_span_.reset();
        std::optional<Result<col::RecordBatch>> r;
        std::exception_ptr thrown;
        try {
          r.emplace(co_await take_batch(std::move(batch), dataset_, to_take_, output_, known_, std::move(span)));
        } catch (...) {
          thrown = std::current_exception();
        }
        if (thrown) co_return failed_by(thrown);
        co_return deliver(std::move(*r));
      }
      co_await start_held();
    }
    if (slots_.empty()) {
      finished_ = true;
      co_return std::nullopt;
    }
    // Without a take on a task of its own, the slot is an error's, done
    // when made.
    // A take that threw fails the stream before anything else is handed
    // out.
    std::optional<std::string> failed;
    while (shared_) {
      {
        std::lock_guard lock(shared_->mu);
        failed = shared_->failed;
        if (failed || slots_.front()->done) break;
      }
      co_await shared_->changed.notified();
    }
    if (failed) co_return panicked(*failed);
    co_return deliver_front();
  }

  // The same steps as `next`, up to the first that would wait: a take to
  // start on a task of its own, one that must read, an input not in hand.
  q::InHand<Item> next_in_hand() override {
    using Out = q::InHand<Item>;
    if (finished_) return Out::of(std::nullopt);
    while (wants_input()) {
      if (held_) return Out::later();
      auto now = span_.in_scope([&] { return input_->next_in_hand(); });
      if (!now.ready) return Out::later();
      take_in(std::move(now.item));
    }
    if (held_) {
      if (auto now = take_last_at_once()) return Out::of(std::move(*now));
      return Out::later();
    }
    if (slots_.empty()) {
      finished_ = true;
      return Out::of(std::nullopt);
    }
    if (shared_) {
      std::optional<std::string> failed;
      {
        std::lock_guard lock(shared_->mu);
        failed = shared_->failed;
        if (!failed && !slots_.front()->done) return Out::later();
      }
      if (failed) return Out::of(panicked(*failed));
    }
    return Out::of(deliver_front());
  }

 private:
  bool wants_input() const { return !input_done_ && slots_.size() + (held_ ? 1 : 0) < readahead_; }

  // An input item, or its end, once no take is held back (the caller
  // started it).
  void take_in(std::optional<Item>&& item) {
    if (!item) {
      input_done_ = true;
      return;
    }
    if (!item->has_value()) {
      auto slot = std::make_shared<Slot>();
      slot->done = true;
      slot->result.emplace(pv::Err(from_query_error(std::move(*item).error())));
      slots_.push_back(std::move(slot));
      input_done_ = true;
      return;
    }
    // Each batch's take starts once the next input item is known: the
    // take of a last and only batch runs in `next` itself, without a task.
    held_.emplace(std::move(*item).value());
    held_must_read_ = false;
    // An input that says it has no more needs no asking again.
    if (input_->size_hint().second == size_t(0)) input_done_ = true;
  }

  // The take of the held batch when it is the last and only one and its
  // rows need no read; none otherwise, and the batch stays held.
  std::optional<std::optional<Item>> take_last_at_once() {
    if (held_must_read_ || !input_done_ || !slots_.empty()) return std::nullopt;
    auto span = take_batch_span(span_);
    std::optional<Result<col::RecordBatch>> now;
    try {
      now = take_batch_at_once(*held_, *dataset_, to_take_, output_, known_, span);
    } catch (...) {
      held_.reset();
      return failed_by(std::current_exception());
    }
    if (!now) {
      held_must_read_ = true;
      held_span_ = std::move(span);
      return std::nullopt;
    }
    held_.reset();
    return deliver(std::move(*now));
  }

  // The stream's failure when a take threw: it ends the stream. The
  // cancellation of the consumer's own task is the consumer's, and goes on
  // unwinding it.
  std::optional<Item> failed_by(std::exception_ptr thrown) {
    if (pv::runtime::detail::is_aborted(thrown)) std::rethrow_exception(thrown);
    return panicked(pv::runtime::describe_exception(thrown));
  }
  std::optional<Item> panicked(const std::string& text) {
    finished_ = true;
    slots_.clear();
    return std::optional<Item>(pv::Err(q::QueryError::execution(std::string(kPanicked) + text)));
  }

  // The first slot's result, once it is done.
  std::optional<Item> deliver_front() {
    std::shared_ptr<Slot> front = std::move(slots_.front());
    slots_.erase(slots_.begin());
    auto r = std::move(*front->result);
    return deliver(std::move(r));
  }

  std::optional<Item> deliver(Result<col::RecordBatch> r) {
    if (!r.has_value()) {
      finished_ = true;
      slots_.clear();
      return std::optional<Item>(pv::Err(to_query_error(std::move(r).error())));
    }
    return std::optional<Item>(std::move(r).value());
  }

  // Starts the take of the held batch on a task of its own.
  pv::runtime::Task<void> start_held() {
    if (!held_) co_return;
    col::RecordBatch batch = std::move(*held_);
    held_.reset();
    if (!shared_) shared_ = std::make_shared<Shared>();
    auto slot = std::make_shared<Slot>();
    slots_.push_back(slot);
    auto ex = co_await boost::asio::this_coro::executor;
    pv::runtime::spawn(ex, run_slot(shared_, std::move(slot), std::move(batch), node_, known_, take_batch_span(span_)));
  }

  q::SendableRecordBatchStream input_;
  std::shared_ptr<const TakeExec> node_;
  const DatasetSourceRef& dataset_;
  const SchemaPtr& to_take_;
  const col::SchemaRef& output_;
  size_t readahead_;
  KnownInput known_;
  // "Take::new": the span of this execution, which every batch's take and
  // the reading of the input run under.
  pv::tracing::Span span_;
  // Made with the first take started on a task of its own.
  std::shared_ptr<Shared> shared_;
  // The takes started, in input order; at most `readahead_`.
  std::vector<std::shared_ptr<Slot>> slots_;
  // The last batch pulled, whose take has not started yet.
  std::optional<col::RecordBatch> held_;
  // The held batch's rows were found not at hand: its take must read, in
  // the span its try in hand was made in.
  bool held_must_read_ = false;
  std::optional<pv::tracing::Span> held_span_;
  bool input_done_ = false;
  bool finished_ = false;
};

}  // namespace

Result<Projection> projection_of(const DatasetSourceRef& dataset, const Schema& columns) {
  auto base = std::make_shared<vexil_core::datatypes::SchemaProjectionBase>(dataset->read_schema());
  Projection p = sch::projection_empty(base);
  for (const auto& f : columns.fields) {
    if (f.name == kRowId) {
      p.with_row_id = true;
    } else if (f.name == kRowAddr) {
      p.with_row_addr = true;
    }
  }
  Schema data;
  data.metadata = columns.metadata;
  for (const auto& f : columns.fields)
    if (f.name != kRowId && f.name != kRowAddr) data.fields.push_back(f);
  return sch::projection_union_schema(std::move(p), data);
}

namespace {

// Whether `input` holds none of the names of `output`'s columns.
bool lacks_columns_of(const col::Schema& input, const col::Schema& output) {
  return std::none_of(output.fields().begin(), output.fields().end(),
                      [&](const col::FieldRef& f) { return input.index_of(f->name()).has_value(); });
}

}  // namespace

TakeExec::TakeExec(DatasetSourceRef dataset, SchemaPtr original_projection, SchemaPtr schema_to_take,
                   q::ExecutionPlanRef input, col::SchemaRef output_schema, size_t batch_readahead,
                   bool input_lacks_output)
    : dataset_(std::move(dataset)),
      original_projection_(std::move(original_projection)),
      schema_to_take_(std::move(schema_to_take)),
      input_(std::move(input)),
      batch_readahead_(std::max<size_t>(batch_readahead, 1)),
      input_lacks_output_(input_lacks_output) {
  // The input's partitioning and mode, over the output's columns.
  const q::PlanProperties& in = input_->properties();
  props_.equivalence = q::EquivalenceProperties{std::move(output_schema)};
  props_.partitioning = in.partitioning;
  props_.mode = in.mode;
}

q::QResult<std::optional<std::shared_ptr<const TakeExec>>> new_take_exec(DatasetSourceRef dataset,
                                                                         q::ExecutionPlanRef input,
                                                                         Projection projection,
                                                                         size_t batch_readahead) {
  return new_take_exec_over(std::move(dataset), std::move(input), std::move(projection), batch_readahead, nullptr);
}

namespace {

// The schemas a take works out from its dataset, its projection and its
// input's columns.
struct TakeSchemas {
  std::shared_ptr<const Schema> original;
  std::shared_ptr<const Schema> to_take;
  col::SchemaRef output;
};

// What a source keeps of a take's schemas, with the input columns they were
// worked out over (the key names those columns; their types are compared).
struct KeptTakeSchemas {
  col::SchemaRef child;
  std::optional<TakeSchemas> schemas;
  // Whether the child holds none of the names of the output's columns.
  bool child_lacks_output = false;
};

// The key of a take's schemas: the projected field ids, the row columns
// asked and the input's column names.
vexil_core::utils::DerivedKey take_key(const Projection& projection, const col::Schema& child) {
  vexil_core::utils::DerivedKey key("take");
  key.append(projection.with_row_id ? 'i' : '-').append(projection.with_row_addr ? 'a' : '-');
  for (int32_t id : projection.field_ids) key.append(',').append_number(id);
  key.append('|');
  for (const auto& f : child.fields()) key.append_name(f->name());
  return key;
}

// The schemas of a take of `projection` over `child`; none when the child
// holds every column asked.
q::QResult<std::optional<TakeSchemas>> work_out_schemas(const DatasetSourceRef& dataset, Projection projection,
                                                        const col::SchemaRef& child) {
  auto original = std::make_shared<const Schema>(sch::projection_to_schema(projection));
  auto subtracted = sch::projection_subtract_arrow_schema(std::move(projection), *child,
                                                          vexil_core::datatypes::MissingFieldPolicy::Skip);
  if (!subtracted.has_value()) return pv::Err(to_query_error(std::move(subtracted).error()));
  Projection left = std::move(subtracted).value();
  if (child->index_of(kRowId)) left.with_row_id = false;
  if (child->index_of(kRowAddr)) left.with_row_addr = false;
  if (left.field_ids.empty()) return std::optional<TakeSchemas>();
  if (!child->index_of(kRowId)) {
    return pv::Err(q::QueryError::plan("TakeExec requires the input plan to have a column named '_rowid'"));
  }
  if (left.with_row_id || left.with_row_addr) {
    std::string text;
    pv::DebugWriter w(text, true);
    w.value(left);
    return pv::Err(q::QueryError::execution("Take cannot insert row_id / row_addr: " + text));
  }
  auto to_take = std::make_shared<const Schema>(sch::projection_to_schema(left));
  // The child's columns in its order, a struct column widened by the
  // sub-fields fetched for it, then the newly fetched top-level columns,
  // each as the source's reads give it.
  const Schema& full = dataset->read_schema();
  std::unordered_set<int32_t> merged_ids;
  col::Fields fields;
  for (const auto& f : child->fields()) {
    const vexil_core::datatypes::Field* known = sch::schema_field_by_path(full, f->name());
    if (known && f->type().id() == col::TypeId::Struct) {
      auto fetched = vexil_core::datatypes::field::field_project_by_projection(*known, left.field_ids);
      if (fetched) {
        merged_ids.insert(known->id);
        fields.push_back(widened_field(*f, *known, *fetched));
        continue;
      }
    }
    if (known) merged_ids.insert(known->id);
    fields.push_back(f);
  }
  for (const auto& f : to_take->fields) {
    if (merged_ids.count(f.id) || child->index_of(f.name)) continue;
    fields.push_back(vexil_core::datatypes::field::field_to_arrow_field_ref(f));
  }
  return std::optional<TakeSchemas>(
      TakeSchemas{std::move(original), std::move(to_take), col::Schema::make(std::move(fields), full.metadata)});
}

}  // namespace

q::QResult<std::optional<std::shared_ptr<const TakeExec>>> new_take_exec_over(
    DatasetSourceRef dataset, q::ExecutionPlanRef input, const Projection& projection, size_t batch_readahead,
    const std::function<q::ExecutionPlanRef(q::ExecutionPlanRef)>& wrap) {
  using Out = std::optional<std::shared_ptr<const TakeExec>>;
  // A projection over no schema asks for nothing. One that asks for no
  // column still goes through the subtraction below: an input column the
  // engine cannot represent is refused there, whatever is asked.
  if (!projection.base) return Out();
  auto child = input->schema();
  // Over the source's own schema the schemas depend on the version and the
  // key alone: the source keeps them for every later plan.
  const bool keepable = projection.base && &projection.base->base_schema() == &dataset->read_schema();
  std::optional<vexil_core::utils::DerivedKey> key;
  // The schemas the source keeps (read where they are kept: the source
  // outlives this call), else ones made here, held by `made_here`.
  const KeptTakeSchemas* kept = nullptr;
  std::shared_ptr<const KeptTakeSchemas> made_here;
  if (keepable) {
    key.emplace(take_key(projection, *child));
    kept = dataset->derived().find_as<KeptTakeSchemas>(key->view());
    if (kept && kept->child != child && !(*kept->child == *child)) kept = nullptr;
  }
  if (!kept) {
    auto made = PV_TRY(work_out_schemas(dataset, projection, child));
    const bool lacks_output = made && lacks_columns_of(*child, *made->output);
    auto fresh = std::make_shared<const KeptTakeSchemas>(KeptTakeSchemas{child, std::move(made), lacks_output});
    made_here = key ? dataset->derived().put_as<KeptTakeSchemas>(key->view(), fresh) : fresh;
    // A value kept first over other column types serves only those.
    if (made_here->child != child && !(*made_here->child == *child)) made_here = std::move(fresh);
    kept = made_here.get();
  }
  if (!kept->schemas) return Out();
  const TakeSchemas& schemas = *kept->schemas;
  if (wrap) {
    input = wrap(std::move(input));
    if (!input || (input->schema() != child && !(*input->schema() == *child))) {
      return pv::Err(q::QueryError::internal("a take's input step changed its input's columns"));
    }
  }
  return Out(std::make_shared<const TakeExec>(std::move(dataset), schemas.original, schemas.to_take, std::move(input),
                                              schemas.output, batch_readahead, kept->child_lacks_output));
}

std::string TakeExec::debug() const {
  std::string s;
  pv::DebugWriter w(s);
  w.record("TakeExec")
      .field_with("dataset", [&](pv::DebugWriter& d) { dataset_->debug_fmt(d); })
      .field("original_projection", *original_projection_)
      .field("schema_to_take", *schema_to_take_)
      .field_with("input", [&](pv::DebugWriter& d) { d.write(input_->debug()); })
      .field_with("output_schema", [&](pv::DebugWriter& d) { d.write(schema()->to_string()); })
      .field("batch_readahead", batch_readahead_)
      .field_with("properties", [&](pv::DebugWriter& d) { plan_properties_debug(d, properties()); })
      .finish();
  return s;
}

std::string TakeExec::display_line(q::DisplayFormat) const {
  std::string cols;
  for (const auto& f : schema()->fields()) {
    bool taken = false;
    for (const auto& t : schema_to_take_->fields) taken = taken || t.name == f->name();
    if (!taken) continue;
    if (!cols.empty()) cols += ", ";
    cols += f->name();
  }
  return "Take: columns=" + cols;
}

q::QResult<q::ExecutionPlanRef> TakeExec::with_new_children(std::vector<q::ExecutionPlanRef> children) const {
  if (children.size() != 1) return pv::Err(q::QueryError::internal("TakeExec wrong number of children"));
  auto p = projection_of(dataset_, *original_projection_);
  if (!p.has_value()) return pv::Err(to_query_error(std::move(p).error()));
  auto node = PV_TRY(new_take_exec_over(dataset_, children[0], std::move(p).value(), batch_readahead_, nullptr));
  if (!node) return children[0];
  return q::ExecutionPlanRef(std::move(*node));
}

q::QResult<q::SendableRecordBatchStream> TakeExec::execute(size_t partition, q::TaskContextRef context) const {
  auto input = PV_TRY(input_->execute(partition, std::move(context)));
  auto span = pv::tracing::Span::make(pv::tracing::Level::debug, kTarget, "Take::new");
  const auto entered = span.enter();
  return q::SendableRecordBatchStream(
      std::make_unique<TakeStream>(std::move(input), std::static_pointer_cast<const TakeExec>(shared_from_this()),
                                   KnownInput{input_->schema().get(), input_lacks_output_}, span));
}

q::QResult<q::Statistics> TakeExec::statistics() const {
  auto in = PV_TRY(input_->statistics());
  q::Statistics s = q::Statistics::unknown(*schema());
  s.num_rows = in.num_rows;
  return s;
}

}  // namespace vexil::io::exec::take
