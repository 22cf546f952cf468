// Primitive columns of 2.0 files: the field scheduler walks the requested
// rows page by page and hands out one decoder per page piece; the encoder
// accumulates arrays into pages.
#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "pv/columnar/compact.h"
#include "pv/tracing/tracing.h"
#include "vexil_encoding/encodings/logical/logical.h"
#include "vexil_encoding/encodings/physical/physical.h"
#include "vexil_encoding/errors.h"

namespace vexil_encoding::encodings::logical {

using data::DataBlock;
using decoder::DecodeArrayTask;
using decoder::PageDecoderPtr;
using decoder::PageLoad;
using decoder::PagePiece;
using encoder::EncodedColumn;
using encoder::EncodedPage;
using encoder::EncodeTask;
using vexil_core::Error;

namespace {

constexpr std::string_view kTarget = "vexil_encoding::encodings::logical::primitive";

// Decoding waits until decode() is called, so draining a batch only notes which rows to take and
// the page work can run later, wherever the task is run.
class PrimitiveFieldDecodeTask final : public DecodeArrayTask {
 public:
  explicit PrimitiveFieldDecodeTask(PagePiece piece) : piece_(std::move(piece)) {}
  Result<col::ArrayRef> decode() override { return decode_page_piece(piece_); }

 private:
  PagePiece piece_;
};

// Decoder of the rows that one scheduling step took from one page. Its state moves once, from the
// pending load to the page decoder or to the load's error. After that, drain and drain_piece hand
// out consecutive stretches of rows, counted by rows_drained_. The count of rows is that of the
// scheduled ranges, which can be smaller than the page's own.
class PrimitiveFieldDecoder final : public LogicalPageDecoder {
 public:
  PrimitiveFieldDecoder(col::DataType type, PageLoad load, uint64_t num_rows, uint32_t column_index,
                        uint32_t page_index, bool validate)
      : type_(std::move(type)),
        state_(std::in_place_index<kUnloaded>, std::move(load)),
        num_rows_(num_rows),
        column_index_(column_index),
        page_index_(page_index),
        validate_(validate) {}

  std::string debug() const override {
    return fmt::format(
        "PrimitiveFieldDecoder {{ data_type: {}, num_rows: {}, rows_drained: {}, column_index: {}, "
        "page_index: {} }}",
        type_.to_string(), num_rows_, rows_drained_, column_index_, page_index_);
  }
  Status accept_child(DecoderReady) override {
    return pv::Err(
        Error::internal(fmt::format("The decoder {} does not expect children but received a child", debug())));
  }
  // Takes the load's result without suspending when it is already there. Nullopt means the caller
  // has to await wait_for_loaded instead, as the struct decoder does. The need is only traced,
  // since a page's load finishes for all its rows or none.
  std::optional<Status> loaded_now(uint64_t need) override {
    if (auto* load = std::get_if<kUnloaded>(&state_)) {
      auto now = load->take_ready();
      if (!now) return std::nullopt;
      trace_wait(need);
      return finish_load(std::move(*now));
    }
    trace_wait(need);
    return loaded_status();
  }
  Task<Status> wait_for_loaded(uint64_t need) override {
    trace_wait(need);
    auto* unloaded = std::get_if<kUnloaded>(&state_);
    if (!unloaded) co_return loaded_status();
    // The load is used up by the wait, but state_ keeps the unloaded alternative until finish_load
    // replaces it. The row counts therefore stay at not loaded while this coroutine is suspended.
    auto load = std::move(*unloaded).wait();
    co_return finish_load(co_await std::move(load));
  }
  // All or nothing, and a failed page counts as loaded too. A waiter that looks only at these
  // counts passes over it, and the error comes out again when rows are drained.
  uint64_t rows_loaded() const override { return unloaded() ? 0 : num_rows_; }
  uint64_t rows_unloaded() const override { return unloaded() ? num_rows_ : 0; }
  uint64_t num_rows() const override { return num_rows_; }
  uint64_t rows_drained() const override { return unloaded() ? 0 : rows_drained_; }
  // The rows are taken before the result is built, so the last field, whether rows are left,
  // already includes this batch: with 10 rows, drain(6) gives true and a following drain(4) gives
  // false.
  Result<DrainedTask> drain(uint64_t n) override {
    auto piece = PV_TRY(take_piece(n));
    return DrainedTask{std::make_unique<PrimitiveFieldDecodeTask>(std::move(piece)), n, rows_drained_ != num_rows_};
  }
  // An alternative to drain for a caller that decodes the piece itself, which spares a heap task
  // per page. Both advance the same rows_drained_, so a caller uses one or the other for a given
  // stretch of rows.
  Result<std::optional<PagePiece>> drain_piece(uint64_t n) override {
    return std::optional<PagePiece>(PV_TRY(take_piece(n)));
  }
  const col::DataType& data_type() const override { return type_; }

 private:
  // The pending load until it is awaited, then its page decoder, or its
  // error (boxed: loads are many and few of them fail).
  static constexpr size_t kUnloaded = 0, kLoaded = 1, kFailed = 2;
  using State = std::variant<PageLoad, PageDecoderPtr, std::unique_ptr<Error>>;

  bool unloaded() const { return state_.index() == kUnloaded; }
  void trace_wait(uint64_t need) const {
    PV_TRACE(kTarget, "primitive wait for more than {} rows on column {} and page {} (page has {} rows)", need,
             column_index_, page_index_, num_rows_);
  }
  // Later batches that reach a failed page fail with the same error.
  Status loaded_status() const {
    if (const auto* failed = std::get_if<kFailed>(&state_)) return pv::Err(vexil_core::clone_error(**failed));
    return Status();
  }
  Status finish_load(Result<PageDecoderPtr> r) {
    if (!r) {
      // One copy of the error is kept for later batches and the original goes to the caller that
      // met it first.
      state_.emplace<kFailed>(std::make_unique<Error>(vexil_core::clone_error(r.error())));
      return pv::Err(std::move(r).error());
    }
    state_.emplace<kLoaded>(std::move(r).value());
    return Status();
  }
  // Failures are checked before anything is counted, so a refused call leaves rows_drained_ as it
  // was. Of 100 rows, taking 60 and then 40 gives the pieces skip 0, take 60 and skip 60, take 40,
  // both on the same page decoder.
  Result<PagePiece> take_piece(uint64_t n) {
    PV_TRY(loaded_status());
    const auto* physical = std::get_if<kLoaded>(&state_);
    if (!physical || !*physical)
      return pv::Err(Error::internal(fmt::format(
          "drain was called on primitive field decoder for data type {} on column {} but the decoder was never awaited",
          type_.to_string(), column_index_)));
    if (rows_drained_ + n > num_rows_) return pv::Err(Error::internal("drain past the end of a page piece"));
    const uint64_t skip = rows_drained_;
    rows_drained_ += n;
    return PagePiece{type_, *physical, skip, n, validate_};
  }

  col::DataType type_;
  State state_;
  uint64_t num_rows_;
  uint64_t rows_drained_ = 0;
  uint32_t column_index_;
  uint32_t page_index_;
  bool validate_;
};

}  // namespace

vexil_core::Error unordered_rows(const RowRange& r) {
  return Error::internal(fmt::format("the rows {}..{} asked of a column are empty or out of order", r.start, r.end));
}

// The job points at the scheduler without owning it unless `keep` is set. With an empty `keep`,
// whoever holds the scheduler must keep it alive and unmoved for as long as the job is in use. The
// ranges are copied, so the caller's vector may go away.
PrimitiveFieldSchedulingJob::PrimitiveFieldSchedulingJob(const PrimitiveFieldScheduler& scheduler,
                                                         std::shared_ptr<const PrimitiveFieldScheduler> keep,
                                                         const std::vector<RowRange>& ranges)
    : scheduler_(&scheduler), keep_(std::move(keep)), ranges_(ranges.begin(), ranges.end()) {
  // The size of the list stands for "no bad range". The constructor cannot return an error, so it
  // only notes the index, and schedule_next refuses the range when it gets there.
  first_unordered_ = ranges_.size();
  for (size_t i = 0; i < ranges_.size(); ++i) {
    const RowRange& r = ranges_[i];
    // The test keeps a reversed range from wrapping the unsigned sum.
    if (r.end > r.start) num_rows_ += r.end - r.start;
    // Only the first offender is noted: for 0..10, 20..30, 5..8 that is index 2. Starts alone are
    // compared here; a range that overlaps the one before it is caught in schedule_next if it
    // reaches back into an earlier page.
    if (first_unordered_ == ranges_.size() && (r.end <= r.start || (i > 0 && r.start < ranges_[i - 1].start)))
      first_unordered_ = i;
  }
}

// Each successful step covers one page: it passes over pages that hold no wanted rows, gathers the
// ranges that fall in the next one, starts that page's load and appends one decoder for it. The
// position is kept in page_idx_, range_idx_ and global_row_offset_, where the offset is the column
// row at which page page_idx_ begins. The three must move together.
Result<uint64_t> PrimitiveFieldSchedulingJob::schedule_next(SchedulingContext& context, const PriorityRange& priority,
                                                            std::vector<decoder::ScanItem>& decoders) {
  const auto& pages = scheduler_->pages();
  if (range_idx_ >= ranges_.size()) return pv::Err(Error::internal("a primitive job was called past its last range"));
  PV_TRACE(kTarget, "Current range is {}..{} and current page has {} rows", ranges_[range_idx_].start,
           ranges_[range_idx_].end, page_idx_ < pages.size() ? pages[page_idx_].num_rows : 0);
  // A range continued from an earlier page began before this page, so the test is false for it and
  // its next page is not skipped.
  while (page_idx_ < pages.size() && ranges_[range_idx_].start >= global_row_offset_ + pages[page_idx_].num_rows) {
    global_row_offset_ += pages[page_idx_].num_rows;
    ++page_idx_;
    PV_TRACE(kTarget, "Skipping entire page of {} rows", pages[page_idx_ - 1].num_rows);
  }
  // The caller asks only for rows of the column, in ascending ranges: a
  // range past the last page breaks that contract. The lines scheduled
  // before it stand.
  if (page_idx_ >= pages.size()) return pv::Err(rows_past_column());
  const auto& page = pages[page_idx_];
  // Ranges count rows of the column, but page schedulers count from the start of their page. The
  // page bounds are used below to clip and to shift.
  const uint64_t page_start = global_row_offset_, page_end = page_start + page.num_rows;
  // The job's ranges in this page, most often one. A range that goes on
  // past the page stays as it was asked for: the next step takes the rest
  // of it from the next page.
  boost::container::small_vector<RowRange, 1> page_ranges;
  uint64_t rows = 0;
  while (range_idx_ < ranges_.size() && ranges_[range_idx_].start < page_end) {
    const RowRange& r = ranges_[range_idx_];
    // A range out of order would take rows of a page already scheduled;
    // only the range this step goes on with started in an earlier page.
    const bool resumed = page_ranges.empty() && in_range_;
    if (range_idx_ >= first_unordered_ || (r.start < page_start && !resumed)) return pv::Err(unordered_rows(r));
    // With pages of 100 rows, the range 80..130 gives 80..100 of page 0 in one step. The next step
    // clips its start to 100 and its end to 130, which becomes 0..30 of page 1.
    const uint64_t start = std::max(r.start, page_start), end = std::min(r.end, page_end);
    page_ranges.push_back(RowRange{start - page_start, end - page_start});
    rows += end - start;
    in_range_ = end < r.end;
    // range_idx_ stays on the unfinished range, and in_range_ tells the next step that its early
    // start is expected rather than out of order.
    if (in_range_) break;
    ++range_idx_;
  }
  PV_TRACE(kTarget,
           "Scheduling {} rows across {} ranges from page with {} rows (priority={}, column_index={}, page_index={})",
           rows, page_ranges.size(), page.num_rows, priority.current(), scheduler_->column_index(), page.page_index);
  // This page is done with: the next step starts at the next one.
  global_row_offset_ = page_end;
  const size_t this_page = page_idx_++;
  auto page_scheduler = PV_TRY(scheduler_->page_scheduler(this_page));
  auto load = page_scheduler->schedule_ranges(std::span<const RowRange>(page_ranges.data(), page_ranges.size()),
                                              context.io(), priority.current());
  auto decoder = std::make_unique<PrimitiveFieldDecoder>(scheduler_->data_type(), std::move(load), rows,
                                                         scheduler_->column_index(), uint32_t(page.page_index),
                                                         scheduler_->should_validate());
  decoders.push_back(context.place_decoder(std::move(decoder)));
  return rows;
}

// The base is built afresh, so a moved scheduler has no shared owner until one is made for it.
// Jobs hold the scheduler's address: moving is for the time before the first job is made.
PrimitiveFieldScheduler::PrimitiveFieldScheduler(PrimitiveFieldScheduler&& other) noexcept
    : FieldScheduler(),
      data_type_(std::move(other.data_type_)),
      pages_(std::move(other.pages_)),
      num_rows_(other.num_rows_),
      should_validate_(other.should_validate_),
      column_index_(other.column_index_) {}

// The one path from a loaded page to an array, used by the decode task here and by the struct's
// decode task for pieces it took directly.
Result<col::ArrayRef> decode_page_piece(const PagePiece& piece) {
  auto block = PV_TRY(piece.page->decode(piece.skip, piece.take));
  auto data = PV_TRY(DataBlock::into_arrow(std::move(block), piece.type, piece.validate));
  // The count comes from what the file's page decoded to, so it is checked here: a short array
  // would otherwise be passed on as a full batch.
  if (data.len() != int64_t(piece.take))
    return pv::Err(corrupt_page(fmt::format("a page decoded {} rows where {} were asked", data.len(), piece.take)));
  auto array = col::make_array(std::move(data));
  if (piece.type.id() == col::TypeId::Dictionary) {
    // Nulls kept in the dictionary values move to the keys.
    auto logical = array->logical_nulls();
    // A key that points at a null value is logically null, though the key itself is valid.
    // logical_nulls joins both kinds, and the result becomes the validity of the keys.
    if (logical && logical->null_count() > 0) {
      auto moved = array->data().with_nulls_unchecked(std::move(logical));
      // The nulls were put in unchecked, so the whole array is validated before it is used.
      auto st = moved.validate_full();
      if (!st.has_value()) return pv::Err(vexil_core::error_from_arrow_error(st.error()));
      array = col::make_array(std::move(moved));
    }
  }
  return array;
}

// Builds a scheduler for each page that has rows, in file order. This order is what lets
// schedule_next find a page by adding up row counts.
Status PrimitiveFieldScheduler::add_pages(std::span<const decoder::PageInfo> pages,
                                          std::span<const std::pair<uint64_t, uint64_t>> column_buffers,
                                          std::span<const std::pair<uint64_t, uint64_t>> file_buffers) {
  for (size_t i = 0; i < pages.size(); ++i) {
    const auto& p = pages[i];
    if (p.num_rows == 0) {
      PV_TRACE(kTarget, "Skipping empty page with index {}", i);
      // No encoding is built for an empty page. The pages kept still carry their index in the
      // file's list, so after a skip page_index and the position in pages_ differ.
      continue;
    }
    const auto* e = p.encoding.as_legacy();
    if (!e) return pv::Err(Error::internal("Expected a legacy encoding"));
    physical::PageBufferLocations loc{p.buffer_offsets_and_sizes, column_buffers, file_buffers};
    physical::PageSchedulerSlot scheduler;
    PV_TRY(scheduler.build(*e, loc, data_type_));
    // An unsigned sum that comes out smaller than one of its terms has wrapped. The row offsets
    // built from these counts would be wrong from there on.
    if (num_rows_ + p.num_rows < num_rows_) return pv::Err(corrupt_page("the pages of a column hold too many rows"));
    num_rows_ += p.num_rows;
    pages_.push_back(PrimitivePage{std::move(scheduler), p.num_rows, i});
  }
  return {};
}

// Makes a scheduler with a shared owner, so that the jobs from schedule_ranges can hold a share
// and outlive the caller's pointer.
Result<std::shared_ptr<PrimitiveFieldScheduler>> PrimitiveFieldScheduler::make(
    uint32_t column_index, col::DataType data_type, std::span<const decoder::PageInfo> pages,
    std::span<const std::pair<uint64_t, uint64_t>> column_buffers,
    const std::vector<std::pair<uint64_t, uint64_t>>& file_buffers, bool should_validate) {
  auto s = std::make_shared<PrimitiveFieldScheduler>(Made{});
  s->data_type_ = std::move(data_type);
  s->should_validate_ = should_validate;
  s->column_index_ = column_index;
  PV_TRY(s->add_pages(pages, column_buffers, file_buffers));
  return s;
}

// The same scheduler by value, for a parent that stores it inside itself. No shared owner exists,
// so a job made from it holds only an address and depends on the parent staying alive.
Result<PrimitiveFieldScheduler> PrimitiveFieldScheduler::in_place(
    const decoder::ColumnInfo& column, col::DataType data_type,
    std::span<const std::pair<uint64_t, uint64_t>> file_buffers, bool should_validate) {
  PrimitiveFieldScheduler s{Made{}};
  s.data_type_ = std::move(data_type);
  s.should_validate_ = should_validate;
  s.column_index_ = column.index;
  PV_TRY(s.add_pages(column.page_infos, column.buffer_offsets_and_sizes, file_buffers));
  return s;
}

Result<const decoder::PageScheduler*> PrimitiveFieldScheduler::page_scheduler(size_t i) const {
  if (i >= pages_.size()) return pv::Err(Error::internal("a page scheduler past the column's pages"));
  return pages_[i].scheduler.get();
}

void PrimitiveFieldScheduler::debug_fmt(pv::DebugWriter& w) const {
  w.record("PrimitiveFieldScheduler")
      .field_with("data_type", [&](pv::DebugWriter& w) { w.write(data_type_.to_string()); })
      .field_with("page_schedulers",
                  [&](pv::DebugWriter& w) {
                    w.write("[");
                    for (size_t i = 0; i < pages_.size(); ++i) {
                      if (i) w.write(", ");
                      pages_[i].scheduler.get()->debug_fmt(w);
                    }
                    w.write("]");
                  })
      .field("num_rows", num_rows_)
      .field("should_validate", should_validate_)
      .field("column_index", column_index_)
      .finish();
}

Result<std::unique_ptr<SchedulingJob>> PrimitiveFieldScheduler::schedule_ranges(const std::vector<RowRange>& ranges,
                                                                                const PushdownFilter&) const {
  // Rows the column cannot answer are refused by the step that reaches
  // them, after the lines before them were sent.
  // Held in place by a struct, the scheduler has no shared owner of its
  // own: the struct's job keeps it.
  auto self = std::static_pointer_cast<const PrimitiveFieldScheduler>(weak_from_this().lock());
  return std::unique_ptr<SchedulingJob>(std::make_unique<PrimitiveFieldSchedulingJob>(*this, std::move(self), ranges));
}

void PrimitiveFieldSchedulingJob::debug_fmt(pv::DebugWriter& w) const {
  w.record("PrimitiveFieldSchedulingJob")
      .field_with("scheduler", [&](pv::DebugWriter& w) { scheduler_->debug_fmt(w); })
      .field_with("ranges",
                  [&](pv::DebugWriter& w) {
                    auto l = w.list();
                    for (const auto& r : ranges_) l.item(pv::DebugRaw{fmt::format("{}..{}", r.start, r.end)});
                    l.finish();
                  })
      .field("page_idx", uint64_t(page_idx_))
      .field("range_idx", uint64_t(range_idx_))
      .field("global_row_offset", global_row_offset_)
      .finish();
}

// ---------------------------------------------------------------------------
// Encoder.

namespace {

// Encodes the page's arrays with the encoder the strategy chose for them.
Result<EncodedPage> encode_primitive_page(const std::vector<col::ArrayRef>& arrays,
                                          const encoder::ArrayEncoder& encoder, const col::DataType& type,
                                          uint32_t column_index) {
  uint64_t n = 0;
  for (const auto& a : arrays) n += uint64_t(a->len());
  auto block = PV_TRY(data::from_arrays(arrays, n));
  // Starts at 0 for each page, so pages do not depend on each other and their tasks can run in any
  // order.
  uint32_t counter = 0;
  auto encoded = PV_TRY(encoder.encode(std::move(block), type, counter));
  auto buffers = DataBlock::into_buffers(std::move(encoded.data));
  return EncodedPage{std::move(buffers), PageEncoding::legacy(std::move(encoded.encoding)), n, 0, column_index, {}};
}

}  // namespace

Result<std::unique_ptr<PrimitiveFieldEncoder>> PrimitiveFieldEncoder::make(const encoder::EncodingOptions& options,
                                                                           encoder::ArrayEncodingStrategyPtr strategy,
                                                                           uint32_t column_index,
                                                                           encoder::Field field) {
  // split_and_encode divides by this size.
  if (options.max_page_bytes == 0) return pv::Err(invalid_input("the maximum page size must be above 0 bytes"));
  auto e = std::unique_ptr<PrimitiveFieldEncoder>(new PrimitiveFieldEncoder());
  // Must come before the field is moved away on the next line.
  e->data_type_ = vexil_core::datatypes::field::field_arrow_data_type(field);
  e->field_ = std::make_shared<const encoder::Field>(std::move(field));
  e->strategy_ = std::move(strategy);
  e->flush_bytes_ = options.cache_bytes_per_column;
  e->page_split_bytes_ = options.max_page_bytes;
  e->keep_arrays_ = options.keep_original_array;
  e->column_index_ = column_index;
  return e;
}

namespace {

// The start of the values of an array that a run can take: fixed-width
// values in one buffer of a shared allocation, no nulls, no children.
const uint8_t* run_values(const col::Array& a, size_t& width) {
  const auto& d = a.data();
  const col::DataType& t = d.type();
  // Booleans are packed in bits, so their start may not fall on a byte. A dictionary array's
  // buffer holds only keys, and a run rebuilt from one buffer would lose the values. The owner is
  // needed because the joined array must keep the allocation alive.
  if (t.id() == col::TypeId::Dictionary || t.id() == col::TypeId::Boolean || d.nulls() || d.buffers().size() != 1 ||
      !d.child_data().empty() || !d.buffer(0).bytes().owner())
    return nullptr;
  const auto w = t.primitive_width();
  if (!w || *w == 0) return nullptr;
  width = size_t(*w);
  // The offset counts values, so it is scaled to bytes: a slice at offset 100 of 4-byte values
  // starts 400 bytes in.
  return d.buffer(0).data() + size_t(d.offset()) * width;
}

}  // namespace

// Slices that lie back to back in one allocation are joined into a single array without copying,
// but only when the original arrays are kept. Any other array closes the open run first, which
// keeps pending_ in row order.
void PrimitiveFieldEncoder::queue(col::ArrayRef array) {
  // Counts what the caller gave, not what ends up in pending_: three slices joined in one run are
  // one pending array but count as three. split_and_encode relies on the difference.
  ++pending_given_;
  size_t width = 0;
  const uint8_t* begin = keep_arrays_ ? run_values(*array, width) : nullptr;
  if (begin && run_) {
    const auto& first = run_->first->data();
    // All three must hold: the same type, the same allocation, and a start exactly where the run
    // ends. Addresses that merely touch across two allocations do not make a run, since the joined
    // array keeps only the first one's owner.
    if (array->type() == first.type() && array->data().buffer(0).same_allocation(first.buffer(0)) &&
        begin == run_->begin + run_->bytes) {
      run_->bytes += size_t(array->len()) * width;
      run_->len += array->len();
      ++run_->arrays;
      return;
    }
  }
  close_run();
  if (begin) {
    const int64_t len = array->len();
    run_ = Run{std::move(array), begin, size_t(len) * width, len, 1};
    return;
  }
  pending_.push_back(std::move(array));
}

// Moves the open run to pending_. A run of one array passes that array on unchanged, and a longer
// one becomes a new array over the same memory, sharing the first array's owner.
void PrimitiveFieldEncoder::close_run() {
  if (!run_) return;
  Run run = std::move(*run_);
  run_.reset();
  if (run.arrays == 1) {
    pending_.push_back(std::move(run.first));
    return;
  }
  const auto& first = run.first->data();
  pv::Bytes bytes = pv::Bytes::with_owner(first.buffer(0).bytes().owner(), run.begin, run.bytes);
  pending_.push_back(col::make_array(
      col::ArrayData::of_values(first.type(), run.len, std::nullopt, col::Buffer(std::move(bytes), run.bytes))));
}

// Closes the run before taking the list, or the last rows would be left behind. It also resets the
// counts, so a caller that needs pending_given_ has to read it first.
std::vector<col::ArrayRef> PrimitiveFieldEncoder::take_pending() {
  close_run();
  auto arrays = std::move(pending_);
  pending_.clear();
  pending_given_ = 0;
  pending_bytes_ = 0;
  first_row_ = UINT64_MAX;
  return arrays;
}

// Gathers arrays until their memory size passes flush_bytes_, then returns tasks for everything
// pending, the new array included. Otherwise the list of tasks is empty. A total exactly at the
// limit does not flush yet.
Result<std::vector<EncodeTask>> PrimitiveFieldEncoder::maybe_encode(col::ArrayRef array, encoder::OutOfLineBuffers&,
                                                                    encoder::RepDefBuilder*, uint64_t row_number,
                                                                    uint64_t) {
  if (first_row_ == UINT64_MAX) first_row_ = row_number;
  pending_bytes_ += array->get_array_memory_size();
  if (pending_bytes_ > flush_bytes_) {
    PV_DEBUG(kTarget, "Flushing column {} page of size {} bytes (unencoded)", column_index_, pending_bytes_);
    queue(std::move(array));
    // Read into a local before take_pending sets it to 0. Passing the member directly would leave
    // the value to the unspecified order in which arguments are evaluated.
    const size_t given = pending_given_;
    return split_and_encode(take_pending(), given);
  }
  PV_TRACE(kTarget, "Accumulating data for column {}.  Now at {} bytes", column_index_, pending_bytes_);
  queue(keep_arrays_ ? std::move(array) : col::compact_array(std::move(array)));
  return std::vector<EncodeTask>{};
}

Result<std::vector<EncodeTask>> PrimitiveFieldEncoder::flush(encoder::OutOfLineBuffers&) {
  if (pending_given_ == 0) {
    PV_TRACE(kTarget, "No final flush since no data at column {}", column_index_);
    return std::vector<EncodeTask>{};
  }
  PV_TRACE(kTarget, "Final flush of column {} which has {} bytes", column_index_, pending_bytes_);
  const size_t given = pending_given_;
  return split_and_encode(take_pending(), given);
}

namespace {

// The arrays cut into runs whose Arrow dictionaries, merged into one with a
// null entry, stay addressable by the column's key type: the arrays of one
// page share one merged dictionary, and a page keeps the column's key type.
// Merged whole, a page's dictionary could outgrow its keys, and the page
// would read back other values than those written: pending arrays are
// split into pages then, as they otherwise never are. Columns of other
// types stay one run.
std::vector<std::vector<col::ArrayRef>> dictionary_runs(std::vector<col::ArrayRef> arrays) {
  const col::DataType& type = arrays[0]->type();
  if (type.id() != col::TypeId::Dictionary) return {std::move(arrays)};
  const col::DataType& key = type.dictionary_key();
  // A signed key loses one bit to the sign: 8-bit signed keys address 128 entries, unsigned ones
  // 256.
  const unsigned bits = unsigned(8 * key.primitive_width().value_or(8)) - (key.is_signed_integer() ? 1 : 0);
  // Shifting a 64-bit one by 64 is undefined, and so many entries cannot be reached in memory
  // anyway.
  if (bits >= 64) return {std::move(arrays)};
  const uint64_t keys = uint64_t(1) << bits;
  std::vector<std::vector<col::ArrayRef>> runs;
  uint64_t entries = 0;
  for (auto& a : arrays) {
    const auto* d = col::as_dictionary(*a);
    const uint64_t n = d ? uint64_t(d->values()->len()) : 0;
    // Entries that several dictionaries share are counted each time, so the sum is an upper bound
    // on the merged size. With 128 keys, dictionaries of 100 and 40 entries give 1 + 100 = 101,
    // then 141, so the second array starts a new run.
    if (runs.empty() || entries + n > keys) {
      runs.emplace_back();
      // The null entry takes one place in each run's merged dictionary.
      entries = 1;
    }
    entries += n;
    runs.back().push_back(std::move(a));
  }
  return runs;
}

}  // namespace

// Turns the arrays of one flush into page tasks in row order. Several arrays are cut only where a
// dictionary's keys or 32-bit offsets would run out. `given` is the number of arrays the caller
// handed in, which can be larger than arrays.size() after runs were joined.
Result<std::vector<EncodeTask>> PrimitiveFieldEncoder::split_and_encode(std::vector<col::ArrayRef> arrays,
                                                                        size_t given) {
  std::vector<EncodeTask> tasks;
  if (arrays.size() > 1) {
    // Strings and binaries with 32-bit offsets are cut too: one page of them
    // cannot hold more than 2 GiB of values, which queued arrays can reach.
    std::vector<std::vector<col::ArrayRef>> runs;
    for (auto& run : dictionary_runs(std::move(arrays)))
      for (auto& part : encoder::narrow_offset_runs(std::move(run), encoder::narrow_offset_page_limit()))
        runs.push_back(std::move(part));
    if (runs.size() > 1) {
      for (auto& run : runs) tasks.push_back(PV_TRY(encode_page(std::move(run))));
      return tasks;
    }
    arrays = std::move(runs[0]);
  }
  // Only an array given alone is cut into pages of the maximum size; rows
  // given as several arrays make one page, however they were queued, but for
  // the cuts above.
  if (given == 1) {
    const auto& a = arrays[0];
    uint64_t size = a->get_buffer_memory_size(), len = uint64_t(a->len());
    // Size divided by the page limit, rounded up, but not more pages than rows. An array without
    // rows gives 0 and goes on as one page below.
    uint64_t pages = std::min(len, (size + page_split_bytes_ - 1) / page_split_bytes_);
    if (pages >= 2) {
      // Rows are spread evenly by count, not by bytes: 1000 rows in 3 pages make 334 per page, so
      // the pages hold 334, 334 and 332.
      uint64_t rows_per_page = (len + pages - 1) / pages, taken = 0;
      for (uint64_t i = 0; i < pages; ++i) {
        uint64_t n = std::min(rows_per_page, len - taken);
        tasks.push_back(PV_TRY(encode_page({a->slice(int64_t(taken), int64_t(n))})));
        taken += n;
      }
      return tasks;
    }
  }
  tasks.push_back(PV_TRY(encode_page(std::move(arrays))));
  return tasks;
}

// The strategy chooses the page's encoder here, so that a refusal is the
// error of the call that cut the page; the page is encoded in its task.
Result<EncodeTask> PrimitiveFieldEncoder::encode_page(std::vector<col::ArrayRef> arrays) {
  auto array_encoder = PV_TRY(strategy_->create_array_encoder(arrays, *field_));
  // The arrays' memory size goes to page_task as the weight of the task. It is summed before the
  // arrays are moved into the lambda.
  uint64_t weight = 0;
  for (const auto& a : arrays) weight += a->get_array_memory_size();
  return encoder::page_task(
      [arrays = std::move(arrays), array_encoder = std::move(array_encoder), type = data_type_,
       column = column_index_]() mutable {
        auto page = encode_primitive_page(arrays, *array_encoder, type, column);
        // On success the source arrays travel with the page instead of being dropped when the task
        // ends. The move empties the task's own list, so a task is good for one run. It captures
        // no pointer to this encoder.
        if (page) page->sources = std::move(arrays);
        return page;
      },
      "a page encode task ended abnormally: ", weight);
}

// Pages left through the tasks of maybe_encode and flush, so only the column's encoding is added
// here. Arrays still pending are not encoded by this call: flush has to come first.
Task<Result<std::vector<EncodedColumn>>> PrimitiveFieldEncoder::finish(encoder::OutOfLineBuffers&) {
  std::vector<EncodedColumn> out;
  out.push_back(EncodedColumn{{}, format::values_column_encoding(), {}});
  co_return out;
}

}  // namespace vexil_encoding::encodings::logical
