#include "vexil_encoding/decoder.h"
#include "vexil_encoding/encodings/structural/structural.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "pv/tracing/in_span.h"
#include "pv/tracing/tracing.h"
#include "vexil_encoding/encodings/logical/blob.h"
#include "vexil_encoding/encodings/logical/list.h"
#include "vexil_encoding/encodings/logical/logical.h"
#include "vexil_encoding/errors.h"
#include "vexil_encoding/front_queue.h"

namespace vexil_encoding::decoder {

namespace {

constexpr std::string_view kTarget = "vexil_encoding::decoder";
using encodings::logical::PrimitiveFieldScheduler;
using encodings::logical::SimpleStructDecoder;
using encodings::logical::SimpleStructScheduler;
using encodings::logical::StructChildScheduler;

}  // namespace

uint64_t RowSelection::num_rows() const {
  if (auto* r = std::get_if<0>(&rows)) {
    uint64_t n = 0;
    for (const auto& x : *r) n += x.end > x.start ? x.end - x.start : 0;
    return n;
  }
  return std::get<1>(rows).size();
}

// ---------------------------------------------------------------------------
// Priorities.

std::string SimplePriorityRange::debug() const {
  return fmt::format("SimplePriorityRange {{ priority: {} }}", priority_);
}

std::string ListPriorityRange::debug() const {
  return fmt::format(
      "ListPriorityRange {{ base: {}, offsets: offsets.len(), cur_index_into_offsets: {}, cur_position: {} }}",
      base_->debug(), cur_index_, cur_position_);
}

void ListPriorityRange::advance(uint64_t num_rows) {
  cur_position_ += num_rows;
  const size_t n = offsets_ ? offsets_->size() : 0;
  size_t i = cur_index_ + 1;
  while (i < n && cur_position_ >= (*offsets_)[i]) ++i;
  size_t new_index = i < n ? i - 1 : std::max(cur_index_ + 1, n) - 1;
  if (n == 0) new_index = cur_index_;
  uint64_t passed = new_index > cur_index_ ? new_index - cur_index_ : 0;
  cur_index_ = new_index;
  base_->advance(passed);
}

std::unique_ptr<PriorityRange> ListPriorityRange::clone_boxed() const {
  auto c = std::make_unique<ListPriorityRange>(base_->clone_boxed(), offsets_);
  c->cur_index_ = cur_index_;
  c->cur_position_ = cur_position_;
  return c;
}

// ---------------------------------------------------------------------------

namespace {

Result<PageDecoderPtr> finish_load(std::shared_ptr<LoadingPageDecoder> page, io::PageBuffers data) {
  PV_TRY(page->take_buffers(std::move(data)));
  return PageDecoderPtr(std::move(page));
}

Task<Result<PageDecoderPtr>> await_read(PendingIo read, std::shared_ptr<LoadingPageDecoder> page) {
  auto answer = co_await read.wait();
  if (!answer) co_return pv::Err(std::move(answer).error());
  io::PageBuffers data(std::make_move_iterator(answer->begin()), std::make_move_iterator(answer->end()));
  co_return finish_load(std::move(page), std::move(data));
}

Task<Result<PageDecoderPtr>> load_done(Result<PageDecoderPtr> r) { co_return r; }

}  // namespace

PageLoad::PageLoad(Error error) : state_(std::in_place_index<0>, std::make_unique<Error>(std::move(error))) {}
PageLoad::PageLoad(PendingIo read, std::shared_ptr<LoadingPageDecoder> page)
    : state_(std::in_place_index<1>, Read{std::move(read), std::move(page)}) {}
PageLoad::PageLoad(Waiting task) : state_(std::in_place_index<2>, std::move(task)) {}
PageLoad::PageLoad(PageLoad&&) noexcept = default;
PageLoad& PageLoad::operator=(PageLoad&&) noexcept = default;
PageLoad::~PageLoad() = default;

std::optional<Result<PageDecoderPtr>> PageLoad::take_ready() {
  if (auto* failed = std::get_if<0>(&state_)) {
    if (!*failed) return Result<PageDecoderPtr>(pv::Err(Error::internal("a page load was taken twice")));
    Error e = std::move(**failed);
    failed->reset();
    return Result<PageDecoderPtr>(pv::Err(std::move(e)));
  }
  auto* r = std::get_if<1>(&state_);
  if (!r) return std::nullopt;
  if (!r->page) return Result<PageDecoderPtr>(pv::Err(Error::internal("a page load was taken twice")));
  io::PageBuffers data;
  auto in = r->read.take_ready_into(data);
  if (!in) return std::nullopt;
  auto page = std::move(r->page);  // leaves the load taken
  if (!*in) return Result<PageDecoderPtr>(pv::Err(std::move(*in).error()));
  return finish_load(std::move(page), std::move(data));
}

PageLoad::Waiting PageLoad::wait() && {
  if (auto now = take_ready()) return load_done(std::move(*now));
  if (auto* r = std::get_if<1>(&state_)) return await_read(std::move(r->read), std::move(r->page));
  return std::move(std::get<2>(state_));
}

std::string debug_string(const PageScheduler& s) {
  std::string out;
  pv::DebugWriter w(out);
  s.debug_fmt(w);
  return out;
}

std::string debug_string(const FieldScheduler& s) {
  std::string out;
  pv::DebugWriter w(out);
  s.debug_fmt(w);
  return out;
}

void SchedulingContext::push_path(uint32_t index) { path_.push_back(index); }

void SchedulingContext::pop_path() { path_.pop_back(); }

DecoderReady SchedulingContext::place_decoder(std::unique_ptr<LogicalPageDecoder> decoder) const {
  if (pv::tracing::enabled(pv::tracing::Level::trace)) {
    std::string path = "[";
    for (size_t i = 0; i < path_.size(); ++i) path += (i ? ", " : "") + std::to_string(path_[i]);
    path += "]";
    PV_TRACE(kTarget, "Scheduling decoder of type {} for {}", decoder->data_type().to_string(), path);
  }
  return DecoderReady{std::move(decoder), path_};
}

Task<Status> FieldScheduler::initialize(PushdownFilter, SchedulingContext&) const { co_return Status(); }

Result<ScanLine> SchedulingJob::schedule_next(SchedulingContext& context, const PriorityRange& priority) {
  ScanLine line;
  line.rows_scheduled = PV_TRY(schedule_next(context, priority, line.decoders));
  return line;
}

// ---------------------------------------------------------------------------
// The scheduler tree.

ColumnCursor::ColumnCursor(std::vector<ColumnInfoRef> cols, std::vector<uint32_t> starts)
    : columns(std::move(cols)), column_starts(std::move(starts)) {
  position = column_starts.empty() ? columns.size() : column_starts[0];
}

Result<ColumnInfoRef> ColumnCursor::next_column() {
  if (position >= columns.size())
    return pv::Err(invalid_input("there were more fields in the schema than provided column indices / infos"));
  return columns[position++];
}

void ColumnCursor::skip_to_next_field() {
  ++start_index;
  position = start_index < column_starts.size() ? column_starts[start_index] : columns.size();
}

ColumnInfoRef make_root_column(uint64_t num_rows) {
  auto c = std::make_shared<ColumnInfo>();
  c->index = kRootColumnIndex;
  c->encoding = format::values_column_encoding();
  uint64_t pages = num_rows == 0 ? 1 : (num_rows + kMaxRootPageRows - 1) / kMaxRootPageRows;
  for (uint64_t p = 0; p < pages; ++p) {
    uint64_t rows = p + 1 < pages ? UINT64_MAX : num_rows - (pages - 1) * kMaxRootPageRows;
    c->page_infos.push_back(PageInfo{rows, 0, PageEncoding::legacy(format::struct_encoding()), {}});
  }
  return c;
}

void PageInfo::debug_fmt(pv::DebugWriter& w) const {
  w.record("PageInfo")
      .field("num_rows", num_rows)
      .field("priority", priority)
      .field("encoding", encoding)
      .field("buffer_offsets_and_sizes", buffer_offsets_and_sizes)
      .finish();
}

col::FieldRef make_root_field(const col::Fields& fields) {
  return col::Field::make("root", col::DataType::struct_(fields), false, {{"__vexil_decoder_root", "true"}});
}

namespace {

std::string encoding_text(const pb::ColumnEncoding& e) {
  std::string out;
  pv::DebugWriter w(out);
  format::debug_fmt(w, e);
  return out;
}

}  // namespace

Status check_values_encoding(const ColumnInfo& column, const col::Field& field) {
  if (!column.encoding)
    return pv::Err(invalid_input(fmt::format("the column at index {} was missing a ColumnEncoding", column.index)));
  if (column.encoding->column_encoding.index() != pb::ColumnEncoding::kValues)
    return pv::Err(invalid_input(fmt::format(
        "the column at index {} mapping to the input field {} has column encoding {} and no decoder is registered to "
        "handle it",
        column.index, field.name(), encoding_text(*column.encoding))));
  return {};
}

namespace {

bool is_fixed_width_kind(const col::DataType& t) {
  switch (t.id()) {
    case col::TypeId::Null:
    case col::TypeId::Boolean:
    case col::TypeId::Int8:
    case col::TypeId::Int16:
    case col::TypeId::Int32:
    case col::TypeId::Int64:
    case col::TypeId::UInt8:
    case col::TypeId::UInt16:
    case col::TypeId::UInt32:
    case col::TypeId::UInt64:
    case col::TypeId::Float16:
    case col::TypeId::Float32:
    case col::TypeId::Float64:
    case col::TypeId::Timestamp:
    case col::TypeId::Date32:
    case col::TypeId::Date64:
    case col::TypeId::Time32:
    case col::TypeId::Time64:
    case col::TypeId::Duration:
    case col::TypeId::Interval:
    case col::TypeId::FixedSizeBinary:
    case col::TypeId::Decimal128:
    case col::TypeId::Decimal256:
      return true;
    case col::TypeId::FixedSizeList:
      return is_fixed_width_kind(t.item_type());
    default:
      return false;
  }
}

// A page of the 2.1 layout in a column read the 2.0 way is an internal error,
// as the column's primitive and list schedulers report it.
const pb::ArrayEncoding* first_legacy_page(const ColumnInfo& column, Status& error) {
  if (column.page_infos.empty()) return nullptr;
  const auto* e = column.page_infos[0].encoding.as_legacy();
  if (!e) error = pv::Err(Error::internal("Expected a legacy encoding"));
  return e;
}

Result<StructChildScheduler> build_primitive(const SchedulerBuildOptions& options, const col::Field& field,
                                             const ColumnInfoRef& column,
                                             const std::vector<std::pair<uint64_t, uint64_t>>& file_buffers) {
  PV_TRY(check_values_encoding(*column, field));
  return StructChildScheduler(
      PV_TRY(PrimitiveFieldScheduler::in_place(*column, field.type(), file_buffers, options.validate)));
}

bool is_blob_column(const ColumnInfo& column) {
  return column.encoding && column.encoding->column_encoding.index() == pb::ColumnEncoding::kBlob;
}

// The column as its blob's inner encoding describes it: the descriptions.
ColumnInfoRef blob_inner_column(const ColumnInfo& column) {
  auto inner = std::make_shared<ColumnInfo>(column);
  const auto& blob = *column.encoding->get_blob();
  if (blob.inner)
    inner->encoding = *blob.inner;
  else
    inner->encoding.reset();
  return inner;
}

// The scheduler of `field`; a primitive column's as a value, for a struct
// to hold in place.
Result<StructChildScheduler> build_field(const SchedulerBuildOptions& options, const col::Field& field,
                                         ColumnCursor& cursor,
                                         const std::vector<std::pair<uint64_t, uint64_t>>& file_buffers) {
  const col::DataType& type = field.type();
  if (is_fixed_width_kind(type)) {
    auto column = PV_TRY(cursor.next_column());
    return build_primitive(options, field, column, file_buffers);
  }
  if (type.is_byte_array()) {
    auto column = PV_TRY(cursor.next_column());
    if (is_blob_column(*column)) {
      // The descriptions are a plain column of their own.
      auto descriptions = blob_inner_column(*column);
      PV_TRY(check_values_encoding(*descriptions, *encodings::logical::blob_description_field()));
      return StructChildScheduler(PV_TRY(encodings::logical::build_blob(*descriptions, field, file_buffers)));
    }
    Status st;
    const auto* first = first_legacy_page(*column, st);
    PV_TRY(std::move(st));
    if (first && first->get_list())
      return StructChildScheduler(
          PV_TRY(encodings::logical::build_binary_as_list(*column, field, cursor, file_buffers)));
    return build_primitive(options, field, column, file_buffers);
  }
  if (type.is_list()) {
    if (type.fields().empty()) return pv::Err(invalid_input("List field must have a child"));
    auto column = PV_TRY(cursor.next_column());
    PV_TRY(check_values_encoding(*column, field));
    // The column indices name every field, the list's items too: the items
    // start at their own entry, so that the field after the list resumes at
    // its entry and not at the items' (which would read the items' column in
    // its place).
    cursor.skip_to_next_field();
    auto items = PV_TRY(build_legacy_scheduler(options, *type.item_field(), cursor, file_buffers));
    return StructChildScheduler(PV_TRY(encodings::logical::build_list(*column, field, std::move(items), file_buffers)));
  }
  if (type.id() == col::TypeId::Struct) {
    auto column = PV_TRY(cursor.next_column());
    // A struct field over a blob column reads the stored descriptions.
    if (is_blob_column(*column)) return build_primitive(options, field, blob_inner_column(*column), file_buffers);
    Status st;
    const auto* first = first_legacy_page(*column, st);
    PV_TRY(std::move(st));
    if (first && first->get_packed_struct()) return build_primitive(options, field, column, file_buffers);
    PV_TRY(check_values_encoding(*column, field));
    if (column->page_infos.size() != 1)
      return pv::Err(invalid_input(fmt::format(
          "Due to schema we expected a struct column but we received a column with {} pages and right now we only "
          "support struct columns with 1 page",
          column->page_infos.size())));
    if (!first || !first->get_struct())
      return pv::Err(invalid_input(
          fmt::format("Expected a struct encoding because we have a struct field in the schema but got the encoding {}",
                      pv::debug_string(column->page_infos[0].encoding))));
    // The primitive children are held in place: one allocation for all.
    std::vector<StructChildScheduler> children;
    children.reserve(type.fields().size());
    for (const auto& child : type.fields()) {
      cursor.skip_to_next_field();
      children.push_back(PV_TRY(build_field(options, *child, cursor, file_buffers)));
    }
    return StructChildScheduler(std::in_place_index<1>,
                                std::make_shared<SimpleStructScheduler>(std::move(children), type.fields()));
  }
  if (type.id() == col::TypeId::Dictionary) {
    const auto& v = type.dictionary_value();
    if (!is_fixed_width_kind(v) && !v.is_byte_array())
      return pv::Err(not_supported(fmt::format("No way to decode into a dictionary field of type {}", v.to_string())));
    auto column = PV_TRY(cursor.next_column());
    return build_primitive(options, field, column, file_buffers);
  }
  return pv::Err(not_supported(
      fmt::format("the field `{}` of type {} cannot be read from a 2.0 file", field.name(), type.to_string())));
}

}  // namespace

Result<FieldSchedulerPtr> build_legacy_scheduler(const SchedulerBuildOptions& options, const col::Field& field,
                                                 ColumnCursor& cursor,
                                                 const std::vector<std::pair<uint64_t, uint64_t>>& file_buffers) {
  auto built = PV_TRY(build_field(options, field, cursor, file_buffers));
  if (auto* primitive = std::get_if<0>(&built))
    return FieldSchedulerPtr(std::make_shared<PrimitiveFieldScheduler>(std::move(*primitive)));
  return std::get<1>(std::move(built));
}

// ---------------------------------------------------------------------------
// The decode scheduler.

Task<Result<std::shared_ptr<DecodeScheduler>>> DecodeScheduler::try_new(std::vector<ColumnInfoRef> columns,
                                                                        std::vector<uint32_t> column_indices,
                                                                        col::SchemaRef target_schema, uint64_t num_rows,
                                                                        PushdownFilter filter, EncodingsIoPtr io,
                                                                        vexil_core::cache::FileMetadataCache cache) {
  if (columns.empty()) co_return pv::Err(invalid_input("a read needs at least one column"));
  if (!columns[0]->page_infos.empty() && columns[0]->page_infos[0].encoding.is_structural())
    co_return pv::Err(not_supported("files of version 2.1 cannot be read yet"));
  std::vector<ColumnInfoRef> all;
  all.reserve(columns.size() + 1);
  all.push_back(make_root_column(num_rows));
  for (auto& c : columns) all.push_back(std::move(c));
  std::vector<uint32_t> starts{0};
  for (uint32_t i : column_indices) starts.push_back(i == UINT32_MAX ? i : i + 1);
  ColumnCursor cursor(std::move(all), std::move(starts));
  auto root_field = make_root_field(target_schema->fields());
  auto root = build_legacy_scheduler(SchedulerBuildOptions{}, *root_field, cursor, {});
  if (!root) co_return pv::Err(std::move(root).error());
  SchedulingContext context(io, cache);
  auto st = co_await root.value()->initialize(filter, context);
  if (!st) co_return pv::Err(std::move(st).error());
  auto s = std::make_shared<DecodeScheduler>();
  s->root_ = std::move(root).value();
  s->cache_ = std::move(cache);
  co_return s;
}

std::shared_ptr<DecodeScheduler> DecodeScheduler::from_root(FieldSchedulerPtr root,
                                                            vexil_core::cache::FileMetadataCache cache) {
  auto s = std::make_shared<DecodeScheduler>();
  s->root_ = std::move(root);
  s->cache_ = std::move(cache);
  return s;
}

bool send_scan_line(ScanSender& sender, ChannelItem item) {
  if (!sender.send(std::move(item)).has_value()) {
    PV_DEBUG(kTarget, "schedule_ranges aborting early since decoder appears to have been dropped");
    return false;
  }
  return true;
}

Status DecodeScheduler::schedule_walk(const std::vector<RowRange>& ranges, const PushdownFilter& filter,
                                      const EncodingsIoPtr& io, const PriorityRange* priority,
                                      const std::function<bool(ChannelItem)>& emit) const {
  if (ranges.empty()) return {};
  auto span = pv::tracing::Span::make(pv::tracing::Level::info, kTarget, "schedule_ranges");
  auto in_span = span.enter();
  uint64_t total_rows = 0;
  for (const auto& r : ranges) total_rows += r.size();
  PV_TRACE(kTarget, "Scheduling {} ranges across {}..{} ({} rows){}", ranges.size(), ranges.front().start,
           ranges.back().end, total_rows, priority ? " (priority=" + priority->debug() + ")" : std::string());
  auto job = root_->schedule_ranges(ranges, filter);
  if (!job) {
    emit(pv::Err(std::move(job).error()));
    return {};
  }
  // The page reads of one scan line go to the file together.
  auto gathering = std::make_shared<GatheringEncodingsIo>(io);
  SchedulingContext context(gathering, cache_);
  std::unique_ptr<PriorityRange> prio = priority ? priority->clone_boxed() : std::make_unique<SimplePriorityRange>();
  uint64_t rows_left = job.value()->num_rows(), total = 0;
  PV_TRACE(kTarget, "Scheduled ranges refined to {} rows", rows_left);
  while (rows_left > 0) {
    gathering->gather();
    std::vector<ScanItem> decoders;
    auto scheduled = job.value()->schedule_next(context, *prio, decoders);
    gathering->send();
    if (!scheduled) {
      emit(pv::Err(std::move(scheduled).error()));
      return {};
    }
    const uint64_t n = scheduled.value();
    if (n == 0 || n > rows_left) {
      emit(pv::Err(vexil_core::Error::internal("a scheduling step made no progress")));
      return {};
    }
    prio->advance(n);
    rows_left -= n;
    total += n;
    PV_TRACE(kTarget, "Scheduled scan line of {} rows and {} decoders", n, decoders.size());
    if (!emit(SchedulerMessage{total, std::move(decoders)})) return {};
    PV_TRACE(kTarget, "Finished scheduling {} ranges", ranges.size());
  }
  return {};
}

void DecodeScheduler::schedule_ranges(const std::vector<RowRange>& ranges, const PushdownFilter& filter,
                                      ScanSender& sender, const EncodingsIoPtr& io) const {
  (void)schedule_walk(ranges, filter, io, nullptr,
                      [&](ChannelItem item) { return send_scan_line(sender, std::move(item)); });
}

void DecodeScheduler::schedule_indices(const std::vector<uint64_t>& indices, const PushdownFilter& filter,
                                       ScanSender& sender, const EncodingsIoPtr& io) const {
  if (indices.empty()) return;
  PV_TRACE(kTarget, "Scheduling take of {} rows", indices.size());
  std::vector<RowRange> ranges;
  ranges.reserve(indices.size());
  for (uint64_t i : indices) ranges.push_back(RowRange{i, i + 1});
  schedule_ranges(ranges, filter, sender, io);
}

Result<std::vector<SchedulerMessage>> DecodeScheduler::schedule_ranges_collected(const std::vector<RowRange>& ranges,
                                                                                 const PushdownFilter& filter,
                                                                                 const EncodingsIoPtr& io,
                                                                                 const PriorityRange* priority) const {
  std::vector<SchedulerMessage> out;
  std::optional<vexil_core::Error> error;
  (void)schedule_walk(ranges, filter, io, priority, [&](ChannelItem item) {
    if (!item) {
      error.emplace(std::move(item).error());
      return false;
    }
    out.push_back(std::move(item).value());
    return true;
  });
  if (error) return pv::Err(std::move(*error));
  return out;
}

// ---------------------------------------------------------------------------
// Batch streams.

namespace {

Task<void> run_scheduling_task(std::vector<ColumnInfoRef> columns, std::vector<uint32_t> column_indices,
                               col::SchemaRef schema, RowSelection selection, PushdownFilter filter, EncodingsIoPtr io,
                               vexil_core::cache::FileMetadataCache cache, ScanSender sender) {
  uint64_t num_rows = selection.num_rows();
  auto scheduler = co_await DecodeScheduler::try_new(std::move(columns), std::move(column_indices), schema, num_rows,
                                                     filter, io, cache);
  if (!scheduler) {
    (void)sender.send(pv::Err(std::move(scheduler).error()));
    co_return;
  }
  if (auto* ranges = std::get_if<0>(&selection.rows)) {
    scheduler.value()->schedule_ranges(*ranges, filter, sender, io);
  } else {
    scheduler.value()->schedule_indices(std::get<1>(selection.rows), filter, sender, io);
  }
}

// The scheduling of one read through a scheduler built before.
Task<void> run_prepared_scheduling_task(std::shared_ptr<const DecodeScheduler> scheduler, RowSelection selection,
                                        EncodingsIoPtr io, ScanSender sender) {
  const PushdownFilter filter;
  if (auto* ranges = std::get_if<0>(&selection.rows)) {
    scheduler->schedule_ranges(*ranges, filter, sender, io);
  } else {
    scheduler->schedule_indices(std::get<1>(selection.rows), filter, sender, io);
  }
  co_return;
}

constexpr uint64_t kLargeBatchBytes = 10 * 1024 * 1024;
// A batch whose rows of one fixed-width column take at least this many
// bytes ends at that column's page end instead of copying two pages together.
constexpr uint64_t kMinJoinBytes = 1024 * 1024;

Task<Result<col::RecordBatch>> task_to_batch(std::unique_ptr<DecodeArrayTask> task, uint64_t num_rows,
                                             col::SchemaRef schema, std::shared_ptr<std::atomic<bool>> warned) {
  auto span = pv::tracing::Span::make(pv::tracing::Level::debug, kTarget, "task_to_batch");
  // The root's children become the batch's columns as they are, with no
  // struct array built around them only to be taken apart.
  auto direct = span.in_scope([&] { return encodings::logical::decode_struct_columns(*task); });
  Result<std::vector<col::ArrayRef>> columns = std::vector<col::ArrayRef>();
  if (direct) {
    columns = std::move(*direct);
  } else if (auto array = span.in_scope([&] { return task->decode(); }); !array) {
    columns = pv::Err(std::move(array).error());
  } else {
    const auto* s = col::as_struct(*array.value());
    if (!s) co_return pv::Err(vexil_core::Error::internal("Error decoding batch: the root did not decode to a struct"));
    num_rows = uint64_t(array.value()->len());
    columns = s->columns();
  }
  if (!columns) co_return pv::Err(decode_batch_error(columns.error()));
  col::RecordBatchOptions options;
  options.row_count = int64_t(num_rows);
  auto batch = col::RecordBatch::try_new(schema, std::move(columns).value(), options);
  if (!batch) co_return pv::Err(vexil_core::Error::internal("Error decoding batch: " + batch.error().display()));
  note_large_batch(batch.value(), *warned);
  co_return std::move(batch).value();
}

Task<Result<col::RecordBatch>> ready_error(vexil_core::Error e) { co_return pv::Err(std::move(e)); }

BatchTask error_task(vexil_core::Error e) { return BatchTask::in_place(ready_error(std::move(e)), 0); }

// The root decoder of a read and its place in the read: the batch stream's
// own, used by one step at a time.
struct DrainChain {
  explicit DrainChain(const col::SchemaRef& schema, uint64_t num_rows)
      : root(std::make_unique<SimpleStructDecoder>(schema->fields(), num_rows)) {}

  std::unique_ptr<SimpleStructDecoder> root;
  uint64_t rows_drained = 0;
  std::optional<vexil_core::Error> broken;
  std::vector<ScanItem> incoming;  // decoders not yet given to the root
};

Task<Result<DrainedTask>> drain_rows_once(DrainChain& c, std::vector<ScanItem> incoming, uint64_t rows) {
  if (c.broken) co_return pv::Err(vexil_core::clone_error(*c.broken));
  for (auto& d : incoming) {
    auto st = c.root->accept_child(std::move(d));
    if (!st) co_return pv::Err(std::move(st).error());
  }
  PV_TRACE(kTarget, "Waiting for I/O (desire at least {} fully loaded rows)", c.rows_drained + rows - 1);
  auto st = co_await c.root->wait_for_loaded(c.rows_drained + rows - 1);
  if (!st) co_return pv::Err(std::move(st).error());
  auto d = c.root->drain(rows);
  if (!d) co_return pv::Err(std::move(d).error());
  c.rows_drained += rows;
  co_return std::move(d).value();
}

// The rows of the next batch, or its error. Once a batch has failed, the
// decoders' place in the read is lost, so every later batch fails with the
// same error rather than drain rows not its own (which would hand out wrong
// rows as if they were the read's).
Task<Result<DrainedTask>> drain_rows(DrainChain& c, uint64_t rows) {
  std::vector<ScanItem> incoming;
  incoming.swap(c.incoming);
  auto out = co_await drain_rows_once(c, std::move(incoming), rows);
  if (!out && !c.broken) c.broken.emplace(vexil_core::clone_error(out.error()));
  co_return out;
}

}  // namespace

void note_large_batch(const col::RecordBatch& batch, std::atomic<bool>& warned) {
  // The batch's size is only a debug note, once a read: a wide batch is not
  // walked column by column for it otherwise.
  if (!pv::tracing::enabled(pv::tracing::Level::debug) || warned.load(std::memory_order_relaxed)) return;
  const uint64_t size = batch.get_array_memory_size();
  if (size > kLargeBatchBytes && !warned.exchange(true))
    PV_DEBUG(kTarget,
             "Vexil read in a single batch that contained more than {}MiB of data.  You may want to consider "
             "reducing the batch size.",
             size / 1048576);
}

vexil_core::Error decode_batch_error(const vexil_core::Error& e, vexil_core::Location loc) {
  return vexil_core::Error::internal("Error decoding batch: " + e.display(), loc);
}

std::optional<uint64_t> fixed_row_bytes(const col::DataType& type) {
  if (auto w = type.primitive_width()) return uint64_t(*w);
  if (type.id() == col::TypeId::FixedSizeList) {
    auto item = fixed_row_bytes(type.item_type());
    if (!item || type.fixed_size() < 0) return std::nullopt;
    return *item * uint64_t(type.fixed_size());
  }
  return std::nullopt;
}

uint64_t estimated_row_bytes(const col::Schema& schema) {
  uint64_t n = 0;
  for (const auto& f : schema.fields()) n += fixed_row_bytes(f->type()).value_or(kVariableFieldBytes);
  return n;
}

bool decodes_in_place(uint64_t num_rows, uint64_t row_bytes, uint64_t limit) {
  return row_bytes == 0 || num_rows <= limit / row_bytes;
}

bool schedules_in_place(uint64_t num_rows, uint64_t row_bytes, uint64_t limit) {
  return limit > 0 && decodes_in_place(num_rows, row_bytes, std::max(limit, kInPlaceSchedulingBytes));
}

bool joins_in_place(uint64_t copied_bytes, uint64_t joined_bytes, uint64_t limit) {
  return limit > 0 && joined_bytes <= copied_bytes && copied_bytes - joined_bytes <= limit &&
         joined_bytes <= std::max(limit, kInPlaceJoinBytes);
}

namespace {

// Fixed-width values stored as they are (no compression, no nulls), which
// a read of one piece hands out without a copy.
bool is_plain_values(const pb::ArrayEncoding& e) {
  if (const auto* f = e.get_flat()) return !f->compression.has_value();
  if (const auto* l = e.get_fixed_size_list()) return l->items && is_plain_values(*l->items);
  if (const auto* n = e.get_nullable()) {
    if (const auto* none = n->get_no_nulls()) return none->values && is_plain_values(*none->values);
  }
  return false;
}

// Schema nodes of `f` in the preorder of `default_column_indices`.
size_t column_nodes(const col::Field& f) {
  size_t n = 1;
  bool packed = f.type().id() == col::TypeId::Struct && encoder::is_packed_struct_v2_0(f.metadata());
  if ((f.type().id() == col::TypeId::Struct && !packed) || f.type().is_list())
    for (const auto& c : f.type().fields()) n += column_nodes(*c);
  return n;
}

// Per top-level field: whether every page of its column holds plain values,
// so that rows within one page decode as a view of the page read.
std::vector<bool> plain_value_fields(const std::vector<ColumnInfoRef>& columns,
                                     const std::vector<uint32_t>& column_indices, const col::Schema& schema) {
  std::vector<bool> out;
  size_t node = 0;
  for (const auto& f : schema.fields()) {
    bool plain = false;
    if (node < column_indices.size() && column_indices[node] < columns.size() && fixed_row_bytes(f->type())) {
      const auto& pages = columns[column_indices[node]]->page_infos;
      plain = !pages.empty() && std::all_of(pages.begin(), pages.end(), [](const PageInfo& p) {
        const auto* e = p.encoding.as_legacy();
        return e && is_plain_values(*e);
      });
    }
    out.push_back(plain);
    node += column_nodes(*f);
  }
  return out;
}

}  // namespace

struct BatchTaskStream::State {
  ScanReceiver receiver;
  std::shared_ptr<DrainChain> chain;
  col::SchemaRef schema;
  uint64_t rows_remaining = 0;
  uint64_t rows_requested = 0;
  uint64_t rows_scheduled = 0;
  uint64_t rows_planned = 0;
  uint64_t row_bytes = 0;
  uint64_t in_place_bytes = kDefaultInPlaceDecodeBytes;
  uint32_t batch_size = 0;
  bool cut_at_wide_page_ends = true;
  bool scheduler_exhausted = false;
  bool scheduling_failed = false;
  bool done = false;
  std::optional<vexil_core::Error> pending_error;
  std::shared_ptr<std::atomic<bool>> warned = std::make_shared<std::atomic<bool>>(false);
  std::optional<pv::runtime::JoinHandle<void>> scheduler;
  // A small read's scheduling, run by the first call for a batch.
  std::optional<Task<void>> scheduling;
  std::function<Task<std::optional<BatchTask>>()> generator;
  // Per direct child of a fixed row width: that width, and the ends (in
  // rows of the read) of its pages scheduled and not yet passed.
  std::vector<std::optional<uint64_t>> child_widths;
  std::vector<FrontQueue<uint64_t>> page_ends;
  std::vector<uint64_t> child_rows;
  // Per direct child: its pages hold plain values and each is read as one
  // piece (a read of one row range), so rows within one page are a view.
  std::vector<bool> child_views;
  // Bytes the last planned batch decodes into new buffers: every child but
  // those whose rows are a view of one page (`copy`), and, of those, the
  // plain values of two or more pages joined into one (`join`).
  struct Copies {
    uint64_t copy = 0;
    uint64_t join = 0;
  };
  Copies planned_copies;

  Task<Result<uint64_t>> await_scheduled_rows(uint64_t desired) {
    if (scheduler_exhausted) co_return rows_scheduled;
    while (rows_scheduled < desired) {
      auto item = co_await receiver.recv();
      if (!item) {
        scheduler_exhausted = true;
        co_return rows_scheduled;
      }
      if (!item->has_value()) co_return pv::Err(std::move(*item).error());
      auto msg = std::move(*item).value();
      rows_scheduled = msg.scheduled_rows;
      for (auto& d : msg.decoders) {
        if (d.path.empty()) continue;
        if (d.path.size() == 1 && d.path.front() < child_widths.size() && child_widths[d.path.front()]) {
          const uint32_t i = d.path.front();
          child_rows[i] += d.decoder->num_rows();
          page_ends[i].push_back(child_rows[i]);
        }
        chain->incoming.push_back(std::move(d));
      }
    }
    co_return desired;
  }

  // The bytes `n` rows from `start` decode into new buffers. A child whose
  // rows lie in one of its pages of plain values costs nothing: they are
  // shared with the page read; across pages they are joined by a copy.
  Copies copy_bytes(uint64_t start, uint64_t n) {
    Copies bytes;
    for (size_t i = 0; i < child_widths.size(); ++i) {
      const auto& width = child_widths[i];
      if (!width) {
        bytes.copy += kVariableFieldBytes * n;
        continue;
      }
      if (i < child_views.size() && child_views[i]) {
        auto& ends = page_ends[i];
        while (!ends.empty() && ends.front() <= start) ends.pop_front();
        if (!ends.empty() && start + n <= ends.front()) continue;
        bytes.join += *width * n;
      }
      bytes.copy += *width * n;
    }
    return bytes;
  }

  // Whether the last planned batch decodes in the task that awaits it.
  bool planned_in_place() const { return joins_in_place(planned_copies.copy, planned_copies.join, in_place_bytes); }

  // The rows of `n` from `start` that keep every wide child within one of
  // its pages.
  uint64_t rows_before_page_join(uint64_t start, uint64_t n) {
    uint64_t cut = n;
    for (size_t i = 0; i < child_widths.size(); ++i) {
      const auto& width = child_widths[i];
      if (!width || *width == 0 || *width * n < kMinJoinBytes) continue;
      auto& ends = page_ends[i];
      while (!ends.empty() && ends.front() <= start) ends.pop_front();
      if (!ends.empty()) cut = std::min(cut, ends.front() - start);
    }
    return cut;
  }

  // The rows of the next batch, none at the end, or the read's error. The
  // rows are scheduled when this returns; their pages may still be loading.
  Task<Result<std::optional<uint64_t>>> plan_next_batch() {
    if (scheduling) {
      auto run = std::move(*scheduling);
      scheduling.reset();
      co_await std::move(run);
    }
    // Rows are planned batch after batch in order: the rows planned are the
    // rows drained by the batches before this one.
    PV_TRACE(kTarget, "Draining batch task (rows_remaining={} rows_drained={} rows_scheduled={})", rows_remaining,
             rows_planned, rows_scheduled);
    if (rows_remaining == 0) co_return std::optional<uint64_t>();
    uint64_t to_take = std::min<uint64_t>(batch_size, rows_remaining);
    rows_remaining -= to_take;
    PV_TRACE(kTarget, "scheduled_need = {} because rows_drained = {} and to_take = {} and rows_scheduled = {}",
             rows_planned + to_take > rows_scheduled ? rows_planned + to_take - rows_scheduled : 0, rows_planned,
             to_take, rows_scheduled);
    if (rows_planned + to_take > rows_scheduled) {
      uint64_t desired = rows_planned + to_take;
      PV_TRACE(kTarget, "Draining from scheduler (desire at least {} scheduled rows)", desired);
      auto actual = co_await await_scheduled_rows(desired);
      if (!actual) {
        // Scheduling stops at its first error; the batches after this one
        // get the rows scheduled before it, then the stream ends.
        scheduling_failed = true;
        co_return pv::Err(std::move(actual).error());
      }
      if (actual.value() < desired) {
        const uint64_t got = actual.value();
        // Pages that announce fewer rows than the read asked for are refused
        // rather than handing out a short read: rows silently missing from a
        // read would be lost data reported as success. After a scheduling
        // error the read has already failed: what was scheduled is handed
        // out.
        if (!scheduling_failed) {
          rows_remaining = 0;
          co_return pv::Err(corrupt_page(
              fmt::format("the read asked for {} rows but the file's pages provided only {}", rows_requested, got)));
        }
        to_take -= desired - got;
        if (to_take == 0) co_return std::optional<uint64_t>();
      }
    }
    // A batch ends where a page of a wide column ends rather than join two
    // pages into a copy of every value: its rows stay views of the read.
    if (const uint64_t cut = cut_at_wide_page_ends ? rows_before_page_join(rows_planned, to_take) : to_take;
        cut > 0 && cut < to_take) {
      rows_remaining += to_take - cut;
      to_take = cut;
    }
    planned_copies = copy_bytes(rows_planned, to_take);
    rows_planned += to_take;
    co_return std::optional<uint64_t>(to_take);
  }

  // The next batch drained from the root, none at the end, or the batch's
  // error. The batch's pages are loaded here, in the step: a batch whose
  // rows cannot be scheduled or loaded is handed out as a task of no rows
  // failing with that error; only the decode runs in the batch's task.
  Task<Result<std::optional<DrainedTask>>> next_batch_task() {
    auto rows = co_await plan_next_batch();
    if (!rows) co_return pv::Err(std::move(rows).error());
    if (!rows.value()) co_return std::optional<DrainedTask>();
    auto drained = co_await drain_rows(*chain, *rows.value());
    if (!drained) co_return pv::Err(std::move(drained).error());
    co_return std::optional<DrainedTask>(std::move(drained).value());
  }
};

BatchTaskStream::BatchTaskStream(std::unique_ptr<State> s) : state_(std::move(s)) {}
BatchTaskStream::~BatchTaskStream() = default;
BatchTaskStream::BatchTaskStream(BatchTaskStream&&) noexcept = default;
BatchTaskStream& BatchTaskStream::operator=(BatchTaskStream&&) noexcept = default;

Task<std::optional<BatchTask>> BatchTaskStream::next() {
  State& s = *state_;
  // Each batch step runs in a span of its own; the batch's decode later runs
  // in one of "task_to_batch".
  auto step = [] { return pv::tracing::Span::make(pv::tracing::Level::debug, kTarget, "next_batch_task"); };
  if (s.generator) co_return co_await pv::tracing::in_span(step(), s.generator());
  if (s.pending_error) {
    auto e = std::move(*s.pending_error);
    s.pending_error.reset();
    s.done = true;
    s.rows_remaining = 0;
    co_return error_task(std::move(e));
  }
  if (!s.done) {
    auto r = co_await pv::tracing::in_span(step(), s.next_batch_task());
    if (!r) co_return error_task(std::move(r).error());
    if (r.value()) {
      DrainedTask drained = std::move(*r.value());
      const uint64_t n = drained.num_rows;
      auto work = task_to_batch(std::move(drained.task), n, s.schema, s.warned);
      // A limit of 0 sends every batch to the pool.
      if (s.planned_in_place()) co_return BatchTask::in_place(std::move(work), uint32_t(n));
      co_return BatchTask::spawned(pv::runtime::cpu_executor(), std::move(work), uint32_t(n));
    }
    s.done = true;
  }
  if (s.scheduler) {
    auto handle = std::move(*s.scheduler);
    s.scheduler.reset();
    auto joined = co_await handle.join();
    if (!joined)
      co_return error_task(
          vexil_core::Error::internal("the scheduling task ended abnormally: " + joined.error().message));
  }
  co_return std::nullopt;
}

BatchTask BatchTask::spawned(pv::runtime::Executor ex, Task<Result<col::RecordBatch>> work, uint32_t num_rows) {
  BatchTask t;
  t.handle = pv::runtime::spawn_joinable(std::move(ex), std::move(work));
  t.num_rows = num_rows;
  return t;
}

BatchTask BatchTask::in_place(Task<Result<col::RecordBatch>> work, uint32_t num_rows) {
  BatchTask t;
  t.deferred.emplace(std::move(work));
  t.num_rows = num_rows;
  return t;
}

Task<Result<col::RecordBatch>> BatchTask::into_batch() && {
  if (deferred) {
    auto work = std::move(*deferred);
    deferred.reset();
    co_return co_await std::move(work);
  }
  auto h = std::move(handle);
  auto r = co_await h.join();
  if (!r) co_return pv::Err(vexil_core::Error::internal("a batch decode task ended abnormally: " + r.error().message));
  co_return std::move(r).value();
}

namespace {

std::unique_ptr<BatchTaskStream::State> stream_state(col::SchemaRef target_schema, uint64_t num_rows,
                                                     uint32_t batch_size, ScanReceiver receiver,
                                                     bool cut_at_wide_page_ends) {
  auto s = std::make_unique<BatchTaskStream::State>();
  s->receiver = std::move(receiver);
  s->chain = std::make_shared<DrainChain>(target_schema, num_rows);
  s->row_bytes = estimated_row_bytes(*target_schema);
  s->child_widths.reserve(target_schema->fields().size());
  for (const auto& f : target_schema->fields()) s->child_widths.push_back(fixed_row_bytes(f->type()));
  s->page_ends.resize(s->child_widths.size());
  s->child_rows.resize(s->child_widths.size());
  s->schema = std::move(target_schema);
  s->rows_remaining = num_rows;
  s->rows_requested = num_rows;
  s->batch_size = batch_size;
  s->cut_at_wide_page_ends = cut_at_wide_page_ends;
  if (batch_size == 0) s->pending_error.emplace(invalid_input("the batch size of a read must be at least 1"));
  return s;
}

}  // namespace

BatchTaskStream make_batch_stream(col::SchemaRef target_schema, uint64_t num_rows, uint32_t batch_size,
                                  ScanReceiver receiver, std::optional<pv::runtime::JoinHandle<void>> scheduler,
                                  bool cut_at_wide_page_ends) {
  auto s = stream_state(std::move(target_schema), num_rows, batch_size, std::move(receiver), cut_at_wide_page_ends);
  s->scheduler = std::move(scheduler);
  return BatchTaskStream(std::move(s));
}

BatchTaskStream make_generated_batch_stream(std::function<Task<std::optional<BatchTask>>()> next) {
  auto s = std::make_unique<BatchTaskStream::State>();
  s->generator = std::move(next);
  return BatchTaskStream(std::move(s));
}

BatchTaskStream empty_batch_stream() {
  auto s = std::make_unique<BatchTaskStream::State>();
  s->done = true;
  return BatchTaskStream(std::move(s));
}

namespace {

BatchTaskStream error_stream(vexil_core::Error e) {
  auto s = std::make_unique<BatchTaskStream::State>();
  s->pending_error.emplace(std::move(e));
  return BatchTaskStream(std::move(s));
}

// The stream of a read whose scheduling is `scheduling`, sending to `rx`.
// A read of up to kInPlaceSchedulingBytes, or one of a single batch, is
// scheduled by the task asking for its first batch; a larger one on a task
// of its own, so that its first batch can be handed out before the last
// pages are scheduled. A read of one batch gains nothing from that: its
// batch needs every page.
BatchTaskStream scheduled_stream(Task<void> scheduling, ScanReceiver rx, col::SchemaRef target_schema,
                                 uint64_t num_rows, std::vector<bool> views, const DecodeConfig& config) {
  const bool in_place = num_rows <= config.batch_size ||
                        schedules_in_place(num_rows, estimated_row_bytes(*target_schema), config.in_place_decode_bytes);
  auto s =
      stream_state(std::move(target_schema), num_rows, config.batch_size, std::move(rx), config.cut_at_wide_page_ends);
  s->in_place_bytes = config.in_place_decode_bytes;
  s->child_views = std::move(views);
  if (in_place)
    s->scheduling.emplace(std::move(scheduling));
  else
    s->scheduler.emplace(pv::runtime::spawn_joinable(pv::runtime::io_executor(), std::move(scheduling)));
  return BatchTaskStream(std::move(s));
}

// What a 2.0 read refuses of its rows: more than one root page can count
// (the root struct would need several pages), or a range that ends before
// it starts.
std::optional<vexil_core::Error> refused_2_0_selection(const RowSelection& selection) {
  const uint64_t num_rows = selection.num_rows();
  if (num_rows > kMaxRootPageRows)
    return invalid_input(fmt::format(
        "Due to schema we expected a struct column but we received a column with {} pages and right now we only "
        "support struct columns with 1 page",
        (num_rows + kMaxRootPageRows - 1) / kMaxRootPageRows));
  if (auto* ranges = std::get_if<0>(&selection.rows)) {
    for (const auto& r : *ranges)
      if (r.end < r.start)
        return invalid_input(fmt::format("the row range {}..{} ends before it starts", r.start, r.end));
  }
  return std::nullopt;
}

// The ranges of a selection that hold rows: an empty range selects nothing,
// and the column schedulers take only ranges of rows.
void drop_empty_ranges(RowSelection& selection) {
  if (auto* ranges = std::get_if<0>(&selection.rows))
    std::erase_if(*ranges, [](const RowRange& r) { return r.end == r.start; });
}

// Per top-level field, whether its rows may come as views of the page read.
// Pages are read as one piece each only for a read of one row range; other
// selections may join pieces of a page, which copies them.
std::vector<bool> view_fields(const RowSelection& selection, const std::vector<ColumnInfoRef>& columns,
                              const std::vector<uint32_t>& column_indices, const col::Schema& schema) {
  const auto* one = std::get_if<0>(&selection.rows);
  if (one && one->size() == 1) return plain_value_fields(columns, column_indices, schema);
  return std::vector<bool>(schema.num_fields(), false);
}

}  // namespace

BatchTaskStream open_decode_stream(std::vector<ColumnInfoRef> columns, RowSelection selection, PushdownFilter filter,
                                   std::vector<uint32_t> column_indices, col::SchemaRef target_schema,
                                   DecodeConfig config) {
  uint64_t num_rows = selection.num_rows();
  if (num_rows == 0) return empty_batch_stream();
  // A batch size of 0 is refused rather than ending the stream at once: a
  // read of rows that returns none would report their loss as success.
  if (config.batch_size == 0) return error_stream(invalid_input("the batch size of a read must be at least 1"));
  if (columns.empty()) return error_stream(invalid_input("a read needs at least one column"));
  bool structural = !columns[0]->page_infos.empty() && columns[0]->page_infos[0].encoding.is_structural();
  if (structural)
    return encodings::structural::open_structural_stream(std::move(columns), std::move(selection),
                                                         std::move(column_indices), std::move(target_schema),
                                                         std::move(config));
  if (auto refused = refused_2_0_selection(selection)) return error_stream(std::move(*refused));
  drop_empty_ranges(selection);
  std::vector<bool> views = view_fields(selection, columns, column_indices, *target_schema);
  auto [tx, rx] = pv::runtime::unbounded_channel<ChannelItem>();
  auto scheduling =
      run_scheduling_task(std::move(columns), std::move(column_indices), target_schema, std::move(selection),
                          std::move(filter), config.io, config.cache, std::move(tx));
  return scheduled_stream(std::move(scheduling), std::move(rx), std::move(target_schema), num_rows, std::move(views),
                          config);
}

Task<Result<std::shared_ptr<const PreparedDecode>>> PreparedDecode::try_new(
    std::vector<ColumnInfoRef> columns, std::vector<uint32_t> column_indices, col::SchemaRef target_schema,
    uint64_t file_rows, EncodingsIoPtr io, vexil_core::cache::FileMetadataCache cache) {
  if (file_rows == 0 || file_rows > kMaxRootPageRows)
    co_return pv::Err(invalid_input(
        fmt::format("a prepared read needs a file of 1 to {} rows; this one has {}", kMaxRootPageRows, file_rows)));
  auto prepared = std::make_shared<PreparedDecode>();
  prepared->columns_ = columns;
  prepared->column_indices_ = column_indices;
  // The tree does not depend on the rows a read selects: the root's one
  // page only has to cover the file.
  auto scheduler = co_await DecodeScheduler::try_new(std::move(columns), std::move(column_indices), target_schema,
                                                     file_rows, {}, std::move(io), std::move(cache));
  if (!scheduler) co_return pv::Err(std::move(scheduler).error());
  prepared->scheduler_ = std::move(scheduler).value();
  prepared->schema_ = std::move(target_schema);
  co_return std::shared_ptr<const PreparedDecode>(std::move(prepared));
}

BatchTaskStream PreparedDecode::open(RowSelection selection, DecodeConfig config) const {
  const uint64_t num_rows = selection.num_rows();
  if (num_rows == 0) return empty_batch_stream();
  if (config.batch_size == 0) return error_stream(invalid_input("the batch size of a read must be at least 1"));
  if (auto refused = refused_2_0_selection(selection)) return error_stream(std::move(*refused));
  drop_empty_ranges(selection);
  std::vector<bool> views = view_fields(selection, columns_, column_indices_, *schema_);
  auto [tx, rx] = pv::runtime::unbounded_channel<ChannelItem>();
  auto scheduling = run_prepared_scheduling_task(scheduler_, std::move(selection), config.io, std::move(tx));
  return scheduled_stream(std::move(scheduling), std::move(rx), schema_, num_rows, std::move(views), config);
}

BatchTaskStream open_decode_stream(std::vector<ColumnInfoRef> columns, RowSelection selection, PushdownFilter filter,
                                   std::vector<uint32_t> column_indices,
                                   const vexil_core::datatypes::Schema& target_schema, DecodeConfig config) {
  // The batches are made from the root's children: the target's fields,
  // without its schema metadata.
  return open_decode_stream(
      std::move(columns), std::move(selection), std::move(filter), std::move(column_indices),
      col::Schema::make(vexil_core::datatypes::schema::schema_to_arrow_schema(target_schema).fields()),
      std::move(config));
}

Task<Result<std::vector<col::RecordBatch>>> collect_batches(BatchTaskStream stream) {
  std::vector<col::RecordBatch> out;
  for (;;) {
    auto task = co_await stream.next();
    if (!task) break;
    auto batch = co_await std::move(*task).into_batch();
    if (!batch) co_return pv::Err(std::move(batch).error());
    out.push_back(std::move(batch).value());
  }
  co_return out;
}

namespace {

void collect_indices(const col::Field& f, uint32_t& next, std::vector<uint32_t>& out) {
  out.push_back(next++);
  // Lists and structs give their children columns of their own; the
  // children of a packed struct share its column.
  bool packed = f.type().id() == col::TypeId::Struct && encoder::is_packed_struct_v2_0(f.metadata());
  if ((f.type().id() == col::TypeId::Struct && !packed) || f.type().is_list())
    for (const auto& c : f.type().fields()) collect_indices(*c, next, out);
}

}  // namespace

std::vector<uint32_t> default_column_indices(const col::Schema& schema) {
  std::vector<uint32_t> out;
  uint32_t next = 0;
  for (const auto& f : schema.fields()) collect_indices(*f, next, out);
  return out;
}

}  // namespace vexil_encoding::decoder
