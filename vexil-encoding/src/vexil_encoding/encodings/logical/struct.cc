// Structs of 2.0 files: a header column, then each child's columns. The
// scheduler advances the child furthest behind and reports only whole rows;
// the decoder routes child decoders down their paths and joins the
// children's arrays into struct arrays (which hold no nulls in this layout).
#include <algorithm>
#include <functional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "pv/columnar/compute.h"
#include "pv/tracing/tracing.h"
#include "vexil_encoding/encodings/logical/logical.h"
#include "vexil_encoding/errors.h"
#include "vexil_encoding/format.h"

namespace vexil_encoding::encodings::logical {

using decoder::DecodeArrayTask;
using encoder::EncodedColumn;
using encoder::EncodedPage;
using encoder::EncodeTask;
using vexil_core::Error;

namespace {

constexpr std::string_view kTarget = "vexil_encoding::encodings::logical::struct";

// A child's job: a primitive column's in place, any other on the heap.
struct JobWithStatus {
  uint32_t col_idx = 0;
  std::variant<PrimitiveFieldSchedulingJob, std::unique_ptr<SchedulingJob>> held;
  uint64_t rows_scheduled = 0;
  uint64_t rows_remaining = 0;

  SchedulingJob& job() {
    if (auto* p = std::get_if<0>(&held)) return *p;
    return *std::get<1>(held);
  }
  const SchedulingJob& job() const {
    if (const auto* p = std::get_if<0>(&held)) return *p;
    return *std::get<1>(held);
  }
};

class SimpleStructSchedulerJob final : public SchedulingJob {
 public:
  // `keep` holds the struct's scheduler, and so its children's that the
  // children's jobs refer to (empty where the caller holds it).
  SimpleStructSchedulerJob(std::shared_ptr<const FieldScheduler> keep, col::Fields child_fields,
                           std::vector<JobWithStatus> children, uint64_t num_rows)
      : keep_(std::move(keep)),
        child_fields_(std::move(child_fields)),
        children_(std::move(children)),
        num_rows_(num_rows) {
    heap_.reserve(children_.size());
    for (size_t i = 0; i < children_.size(); ++i) heap_.emplace_back(children_[i].rows_scheduled, i);
    std::make_heap(heap_.begin(), heap_.end(), later());
  }

  Result<uint64_t> schedule_next(SchedulingContext& context, const PriorityRange& priority,
                                 std::vector<decoder::ScanItem>& decoders) override {
    if (!initialized_) {
      // The first step gives every child at least one decoder: the scan
      // line is sized for them at once rather than grown by doubling.
      decoders.reserve(decoders.size() + 1 + children_.size());
      decoders.push_back(context.place_decoder(std::make_unique<SimpleStructDecoder>(child_fields_, num_rows_)));
      initialized_ = true;
    }
    if (heap_.empty()) {
      // A struct without children has nothing to read: all its rows are
      // scheduled at once.
      const uint64_t rows = num_rows_ - rows_scheduled_;
      rows_scheduled_ = num_rows_;
      return rows;
    }
    const uint64_t old = rows_scheduled_;
    while (rows_scheduled_ == old) {
      std::pop_heap(heap_.begin(), heap_.end(), later());
      const size_t idx = heap_.back().second;
      auto& child = children_[idx];
      if (child.rows_scheduled >= num_rows_) {
        std::push_heap(heap_.begin(), heap_.end(), later());
        return pv::Err(Error::internal("a struct job was called after all its rows were scheduled"));
      }
      PV_TRACE(kTarget, "Scheduling more rows for child {}", child.col_idx);
      context.push_path(child.col_idx);
      auto next = child.job().schedule_next(context, priority, decoders);
      context.pop_path();
      if (!next) {
        std::push_heap(heap_.begin(), heap_.end(), later());
        return pv::Err(std::move(next).error());
      }
      PV_TRACE(kTarget, "Scheduled {} rows for child {}", next.value(), child.col_idx);
      child.rows_scheduled += next.value();
      child.rows_remaining -= std::min(child.rows_remaining, next.value());
      heap_.back().first = child.rows_scheduled;
      std::push_heap(heap_.begin(), heap_.end(), later());
      rows_scheduled_ = heap_.front().first;
    }
    return rows_scheduled_ - old;
  }
  uint64_t num_rows() const override { return num_rows_; }

  void debug_fmt(pv::DebugWriter& w) const override {
    w.record("SimpleStructSchedulerJob")
        .field_with("scheduler",
                    [&](pv::DebugWriter& w) {
                      if (keep_)
                        keep_->debug_fmt(w);
                      else
                        w.write("SimpleStructScheduler");
                    })
        .field_with("children",
                    [&](pv::DebugWriter& w) {
                      auto l = w.list();
                      for (const auto& c : children_)
                        l.item_with([&](pv::DebugWriter& w) {
                          w.record("SchedulingJobWithStatus")
                              .field("col_idx", c.col_idx)
                              .field("col_name", c.col_idx < child_fields_.size()
                                                     ? child_fields_[c.col_idx]->name()
                                                     : std::string())
                              .field_with("job", [&](pv::DebugWriter& w) { c.job().debug_fmt(w); })
                              .field("rows_scheduled", c.rows_scheduled)
                              .field("rows_remaining", c.rows_remaining)
                              .finish();
                        });
                      l.finish();
                    })
        .field("rows_scheduled", rows_scheduled_)
        .field("num_rows", num_rows_)
        .field("initialized", initialized_)
        .finish();
  }

 private:
  // A max-heap of "greater" gives the entry with the fewest rows on top; the
  // index breaks ties so that the first step takes child 0. Entries carry
  // their child's rows scheduled, so that the heap is ordered without
  // looking at the children.
  using Entry = std::pair<uint64_t, size_t>;
  static std::greater<Entry> later() { return {}; }
  std::shared_ptr<const FieldScheduler> keep_;
  col::Fields child_fields_;
  std::vector<JobWithStatus> children_;
  std::vector<Entry> heap_;
  uint64_t rows_scheduled_ = 0;
  uint64_t num_rows_;
  bool initialized_ = false;
};

// A child's rows of one batch mostly lie in one page: its one part is kept
// in place. A primitive child's part is the page piece itself; other
// children's are their decode tasks.
using ChildPart = std::variant<decoder::PagePiece, std::unique_ptr<DecodeArrayTask>>;
struct ChildDecodeTask {
  boost::container::small_vector<ChildPart, 1> parts;
  uint64_t num_rows = 0;
};

Result<col::ArrayRef> decode_part(ChildPart& part) {
  if (auto* piece = std::get_if<decoder::PagePiece>(&part)) return decode_page_piece(*piece);
  return std::get<std::unique_ptr<DecodeArrayTask>>(part)->decode();
}

class StructDecodeTask final : public DecodeArrayTask {
 public:
  StructDecodeTask(std::vector<ChildDecodeTask> children, col::Fields fields, uint64_t num_rows)
      : children_(std::move(children)), fields_(std::move(fields)), num_rows_(num_rows) {}

  Result<col::ArrayRef> decode() override { return make_struct(PV_TRY(decode_children())); }

  // The children's arrays when they form the struct, checked as the struct
  // array checks them; otherwise the struct's refusal.
  Result<std::vector<col::ArrayRef>> decode_columns() {
    auto columns = PV_TRY(decode_children());
    if (forms_struct(columns)) return columns;
    auto s = PV_TRY(make_struct(std::move(columns)));
    return col::as_struct(*s)->columns();
  }

 private:
  Result<std::vector<col::ArrayRef>> decode_children() {
    std::vector<col::ArrayRef> columns;
    columns.reserve(children_.size());
    for (auto& child : children_) {
      if (child.parts.size() == 1) {
        columns.push_back(PV_TRY(decode_part(child.parts[0])));
        continue;
      }
      std::vector<col::ArrayRef> parts;
      for (auto& p : child.parts) parts.push_back(PV_TRY(decode_part(p)));
      auto joined = col::concat(parts);
      if (!joined) return pv::Err(Error::arrow(joined.error().display()));
      columns.push_back(std::move(joined).value());
    }
    return columns;
  }

  Result<col::ArrayRef> make_struct(std::vector<col::ArrayRef> columns) const {
    if (fields_.empty()) return col::ArrayRef(col::StructArray::new_empty_fields(int64_t(num_rows_), std::nullopt));
    // The children decoded from the file's pages do not make the struct its
    // schema describes (values that do not fit their type, lengths that
    // disagree): the columnar library's refusal is the error.
    auto s = col::StructArray::try_new(fields_, std::move(columns), std::nullopt);
    if (!s) return pv::Err(Error::arrow(s.error().display()));
    return col::ArrayRef(std::move(s).value());
  }

  // What the struct array checks of its children: each of its field's type
  // and of the first one's length, valid in full, and without nulls where
  // its field allows none (the struct itself holds no nulls).
  bool forms_struct(const std::vector<col::ArrayRef>& columns) const {
    if (columns.size() != fields_.size()) return false;
    if (columns.empty()) return true;
    const int64_t len = columns[0]->len();
    for (size_t i = 0; i < columns.size(); ++i) {
      const auto& c = *columns[i];
      if (c.type() != fields_[i]->type() || c.len() != len || !c.data().validate_full()) return false;
      if (!fields_[i]->nullable() && len > 0 && c.null_count() > 0) return false;
    }
    return true;
  }

  std::vector<ChildDecodeTask> children_;
  col::Fields fields_;
  uint64_t num_rows_;
};

}  // namespace

std::optional<Result<std::vector<col::ArrayRef>>> decode_struct_columns(DecodeArrayTask& task) {
  auto* s = dynamic_cast<StructDecodeTask*>(&task);
  if (!s) return std::nullopt;
  return s->decode_columns();
}

namespace {

std::vector<StructChildScheduler> shared_children(std::vector<FieldSchedulerPtr> children) {
  std::vector<StructChildScheduler> out;
  out.reserve(children.size());
  for (auto& c : children) out.emplace_back(std::in_place_index<1>, std::move(c));
  return out;
}

}  // namespace

SimpleStructScheduler::SimpleStructScheduler(std::vector<FieldSchedulerPtr> children, col::Fields child_fields)
    : SimpleStructScheduler(shared_children(std::move(children)), std::move(child_fields)) {}

SimpleStructScheduler::SimpleStructScheduler(std::vector<StructChildScheduler> children, col::Fields child_fields)
    : children_(std::move(children)), child_fields_(std::move(child_fields)) {
  num_rows_ = children_.empty() ? 0 : child(0).num_rows();
}

const FieldScheduler& SimpleStructScheduler::child(size_t i) const {
  if (const auto* p = std::get_if<0>(&children_[i])) return *p;
  return *std::get<1>(children_[i]);
}

void SimpleStructScheduler::debug_fmt(pv::DebugWriter& w) const {
  w.record("SimpleStructScheduler")
      .field_with("children",
                  [&](pv::DebugWriter& w) {
                    w.write("[");
                    for (size_t i = 0; i < children_.size(); ++i) {
                      if (i) w.write(", ");
                      child(i).debug_fmt(w);
                    }
                    w.write("]");
                  })
      .field_with("child_fields",
                  [&](pv::DebugWriter& w) {
                    w.write("[");
                    for (size_t i = 0; i < child_fields_.size(); ++i) {
                      if (i) w.write(", ");
                      w.write(child_fields_[i]->to_string());
                    }
                    w.write("]");
                  })
      .field("num_rows", num_rows_)
      .finish();
}

Task<Status> SimpleStructScheduler::initialize(PushdownFilter filter, SchedulingContext& context) const {
  for (const auto& c : children_) {
    // Primitive columns have nothing to initialize.
    const auto* shared = std::get_if<1>(&c);
    if (!shared) continue;
    auto st = co_await (*shared)->initialize(filter, context);
    if (!st) co_return st;
  }
  co_return Status();
}

Result<std::unique_ptr<SchedulingJob>> SimpleStructScheduler::schedule_ranges(const std::vector<RowRange>& ranges,
                                                                              const PushdownFilter& filter) const {
  std::vector<JobWithStatus> jobs;
  jobs.reserve(children_.size());
  uint64_t num_rows = 0;
  if (children_.empty()) {
    for (const auto& r : ranges) num_rows += r.size();
  }
  for (size_t i = 0; i < children_.size(); ++i) {
    if (const auto* primitive = std::get_if<0>(&children_[i])) {
      jobs.push_back(JobWithStatus{uint32_t(i), PrimitiveFieldSchedulingJob(*primitive, nullptr, ranges), 0, 0});
    } else {
      auto job = PV_TRY(std::get<1>(children_[i])->schedule_ranges(ranges, filter));
      jobs.push_back(JobWithStatus{uint32_t(i), std::move(job), 0, 0});
    }
    if (i == 0) num_rows = jobs.back().job().num_rows();
  }
  for (auto& j : jobs) j.rows_remaining = num_rows;
  return std::unique_ptr<SchedulingJob>(
      std::make_unique<SimpleStructSchedulerJob>(weak_from_this().lock(), child_fields_, std::move(jobs), num_rows));
}

// ---------------------------------------------------------------------------

SimpleStructDecoder::SimpleStructDecoder(col::Fields child_fields, uint64_t num_rows)
    : child_fields_(std::move(child_fields)), data_type_(col::DataType::struct_(child_fields_)), num_rows_(num_rows) {
  children_.resize(child_fields_.size());
}

std::string SimpleStructDecoder::debug() const {
  return fmt::format("SimpleStructDecoder {{ data_type: {}, num_rows: {} }}", data_type_.to_string(), num_rows_);
}

Status SimpleStructDecoder::accept_child(DecoderReady child) {
  if (child.path.empty()) return pv::Err(Error::internal("a decoder without a path was routed to a struct"));
  uint32_t i = child.path.front();
  child.path.pop_front();
  if (i >= children_.size())
    return pv::Err(Error::internal(
        fmt::format("Decoder scheduled for child at index {} but the struct has {} children", i, children_.size())));
  auto& state = children_[i];
  if (child.path.empty()) {
    state.scheduled.push_back(std::move(child.decoder));
    return {};
  }
  if (state.scheduled.empty())
    return pv::Err(Error::internal(
        fmt::format("Decoder scheduled for child at index {} but we don't have any child at that index yet", i)));
  return state.scheduled.back()->accept_child(std::move(child));
}

uint64_t SimpleStructDecoder::rows_loaded() const {
  if (children_.empty()) return num_rows_;
  uint64_t m = UINT64_MAX;
  for (const auto& c : children_) m = std::min(m, c.rows_loaded);
  return m;
}

uint64_t SimpleStructDecoder::rows_drained() const {
  return children_.empty() ? drained_no_children_ : children_[0].rows_drained;
}

Task<Status> SimpleStructDecoder::wait_for_loaded(uint64_t loaded_need) {
  // The child furthest behind is waited for, up to the next child or the
  // need. The children still short of the need are kept in a heap by rows
  // loaded (then by place), so that each wait finds its child at once.
  using Behind = std::pair<uint64_t, size_t>;
  std::vector<Behind> behind;
  for (size_t i = 0; i < children_.size(); ++i) {
    if (children_[i].rows_loaded <= loaded_need) behind.emplace_back(children_[i].rows_loaded, i);
  }
  const auto later = std::greater<Behind>();
  std::make_heap(behind.begin(), behind.end(), later);
  while (!behind.empty()) {
    std::pop_heap(behind.begin(), behind.end(), later);
    const size_t best = behind.back().second;
    behind.pop_back();
    const uint64_t next = behind.empty() ? UINT64_MAX : behind.front().first;
    auto& state = children_[best];
    const uint64_t before = state.rows_loaded, need = std::min(loaded_need, next);
    // The child's decoders are waited for here, in this one task, so that a
    // wide struct does not start a task per child.
    uint64_t loaded = state.rows_popped;
    for (auto& d : state.scheduled) {
      if (d->rows_unloaded() > 0) {
        const uint64_t rows = d->num_rows();
        const uint64_t child_need = std::min(rows == 0 ? 0 : rows - 1, need - std::min(need, loaded));
        // Most pages' reads are in by now (a wide read's are answered
        // together): those are taken without a task.
        auto st = d->loaded_now(child_need);
        if (!st) st.emplace(co_await d->wait_for_loaded(child_need));
        if (!*st) co_return std::move(*st);
        loaded += d->rows_loaded();
      } else {
        loaded += d->num_rows();
      }
      if (loaded > need) break;
    }
    state.rows_loaded = loaded;
    if (state.rows_loaded == before && state.rows_loaded <= loaded_need) {
      // Nothing more was delivered for this child: the caller asked for rows
      // that were never scheduled.
      co_return pv::Err(Error::internal(fmt::format("struct child {} cannot load more than {} rows", best, before)));
    }
    if (children_[best].rows_loaded <= loaded_need) {
      behind.emplace_back(children_[best].rows_loaded, best);
      std::push_heap(behind.begin(), behind.end(), later);
    }
  }
  co_return Status();
}

Result<DrainedTask> SimpleStructDecoder::drain(uint64_t n) {
  std::vector<ChildDecodeTask> tasks;
  tasks.reserve(children_.size());
  bool has_more = false;
  for (size_t i = 0; i < children_.size(); ++i) {
    auto& state = children_[i];
    ChildDecodeTask t;
    uint64_t remaining = n;
    while (remaining > 0) {
      if (state.scheduled.empty())
        return pv::Err(Error::internal(fmt::format("struct child {} has no rows left to drain", i)));
      auto& d = state.scheduled.front();
      uint64_t take = std::min(remaining, d->rows_left());
      if (take == 0) {
        state.rows_popped += d->num_rows();
        state.scheduled.pop_front();
        continue;
      }
      if (auto piece = PV_TRY(d->drain_piece(take))) {
        t.parts.emplace_back(std::move(*piece));
      } else {
        auto drained = PV_TRY(d->drain(take));
        t.parts.emplace_back(std::move(drained.task));
      }
      if (d->rows_left() == 0) {
        state.rows_popped += d->num_rows();
        state.scheduled.pop_front();
      }
      remaining -= take;
      t.num_rows += take;
    }
    state.rows_drained += n;
    has_more = state.rows_drained != num_rows_;
    tasks.push_back(std::move(t));
  }
  if (children_.empty()) {
    drained_no_children_ += n;
    has_more = drained_no_children_ != num_rows_;
  }
  return DrainedTask{std::make_unique<StructDecodeTask>(std::move(tasks), child_fields_, n), n, has_more};
}

// ---------------------------------------------------------------------------

Result<std::vector<EncodeTask>> StructFieldEncoder::maybe_encode(col::ArrayRef array,
                                                                 encoder::OutOfLineBuffers& external,
                                                                 encoder::RepDefBuilder* repdef, uint64_t row_number,
                                                                 uint64_t num_rows) {
  const auto* s = col::as_struct(*array);
  if (!s) return pv::Err(Error::internal("a struct field encoder was given a " + array->type().to_string() + " array"));
  // 2.0 pages keep no struct validity: a null row would come back as a row
  // of its children's values. The write is refused rather than the nulls
  // lost.
  if (s->null_count() > 0)
    return pv::Err(invalid_input(fmt::format(
        "The struct field `{}` has {} null rows, which files of version 2.0 cannot store; write the file with version "
        "2.1 or give the rows values",
        field_name_, s->null_count())));
  rows_seen_ += uint64_t(array->len());
  std::vector<EncodeTask> tasks;
  for (size_t i = 0; i < children_.size() && i < s->num_columns(); ++i) {
    auto child = PV_TRY(children_[i]->maybe_encode(s->column(i), external, repdef, row_number, num_rows));
    for (auto& t : child) tasks.push_back(std::move(t));
  }
  return tasks;
}

Result<std::vector<EncodeTask>> StructFieldEncoder::flush(encoder::OutOfLineBuffers& external) {
  std::vector<EncodeTask> tasks;
  for (auto& c : children_) {
    auto child = PV_TRY(c->flush(external));
    for (auto& t : child) tasks.push_back(std::move(t));
  }
  return tasks;
}

uint32_t StructFieldEncoder::num_columns() const {
  uint32_t n = 1;
  for (const auto& c : children_) n += c->num_columns();
  return n;
}

Task<Result<std::vector<EncodedColumn>>> StructFieldEncoder::finish(encoder::OutOfLineBuffers& external) {
  std::vector<Task<Result<std::vector<EncodedColumn>>>> pending;
  for (auto& c : children_) pending.push_back(c->finish(external));
  std::vector<EncodedColumn> out;
  EncodedColumn header{{}, format::values_column_encoding(), {}};
  header.final_pages.push_back(
      EncodedPage{{}, PageEncoding::legacy(format::struct_encoding()), rows_seen_, 0, column_index_, {}});
  out.push_back(std::move(header));
  for (auto& p : pending) {
    auto r = co_await std::move(p);
    if (!r) co_return pv::Err(std::move(r).error());
    for (auto& c : r.value()) out.push_back(std::move(c));
  }
  co_return out;
}

}  // namespace vexil_encoding::encodings::logical
