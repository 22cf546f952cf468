// List columns of 2.0 files: request splitting, offsets normalisation, the
// indirect item scheduling task, the list decoder and the list encoder.
#include "vexil_encoding/encodings/logical/list.h"

#include <algorithm>

#include <fmt/format.h>

#include "pv/tracing/tracing.h"
#include "vexil_encoding/encodings/logical/logical.h"
#include "vexil_encoding/errors.h"
#include "vexil_encoding/format.h"
#include "vexil_encoding/statistics.h"

namespace vexil_encoding::encodings::logical {

using decoder::DecodeArrayTask;
using decoder::DecoderReady;
using decoder::DecodeScheduler;
using decoder::DrainedTask;
using decoder::LogicalPageDecoder;
using decoder::PriorityRange;
using decoder::ScanLine;
using decoder::SchedulingContext;
using decoder::SchedulingJob;
using encoder::EncodedColumn;
using encoder::EncodedPage;
using encoder::EncodeTask;
using vexil_core::Error;

namespace {

constexpr std::string_view kTarget = "vexil_encoding::encodings::logical::list";

// Takes a deque because that is how the normalised item ranges are held; the scheduling job copies
// its vector into one to reuse this. Ranges print half-open, as in [0..5, 9..12].
std::string ranges_text(const std::deque<RowRange>& ranges) {
  std::string out = "[";
  for (size_t i = 0; i < ranges.size(); ++i)
    out += fmt::format("{}{}..{}", i ? ", " : "", ranges[i].start, ranges[i].end);
  return out + "]";
}

std::string requests_text(const std::vector<ListRequest>& requests) {
  std::string out = "[";
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    out += fmt::format(
        "{}ListRequest {{ num_lists: {}, includes_extra_offset: {}, null_offset_adjustment: {}, items_offset: {} }}",
        i ? ", " : "", r.num_lists, r.includes_extra_offset, r.null_offset_adjustment, r.items_offset);
  }
  return out + "]";
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests.

Result<SplitListRequests> split_list_requests(const std::vector<RowRange>& ranges,
                                              const std::vector<OffsetPageInfo>& pages) {
  SplitListRequests out;
  // Both sums describe what lies before the current page: the lists in earlier pages and the items
  // those lists reference. They only grow, which is why a range may not start before page_start
  // once the walk has moved on.
  uint64_t page_start = 0, items_offset = 0;
  size_t page = 0;
  auto advance = [&]() -> Status {
    // The counts come from the file's page descriptions, so the sums are checked rather than
    // allowed to wrap to a small position.
    if (__builtin_add_overflow(page_start, pages[page].offsets_in_page, &page_start) ||
        __builtin_add_overflow(items_offset, pages[page].num_items_referenced_by_page, &items_offset))
      return pv::Err(corrupt_page("the offsets pages of a list column reference more items than a file can hold"));
    ++page;
    return {};
  };
  uint64_t prev_start = 0;
  for (const auto& range : ranges) {
    uint64_t s = range.start;
    const uint64_t e = range.end;
    // Rows the column cannot answer end the split: the job schedules the
    // rows before them, then fails.
    if (e <= s || s < prev_start || s < page_start) {
      out.refusal.emplace(unordered_rows(range));
      return out;
    }
    prev_start = s;
    // Pages wholly before the range are passed without a request, but their items still count in
    // items_offset. The sum page_start + offsets_in_page cannot be relied on past the last page,
    // so the bound on page is tested first.
    while (page < pages.size() && page_start + pages[page].offsets_in_page <= s) {
      PV_TRACE(kTarget, "Skipping null offset adjustment chunk {}", page_start);
      PV_TRY(advance());
    }
    if (page >= pages.size()) {
      out.refusal.emplace(rows_past_column());
      return out;
    }
    // A page stores the end of each list and no leading zero. The start of list s is therefore the
    // end of list s - 1, read as one extra offset, unless s is the first list of its page, which
    // starts at item 0.
    bool extra = s != page_start;
    out.offsets_requests.push_back(extra ? RowRange{s - 1, e} : RowRange{s, e});
    while (s < e) {
      if (page >= pages.size()) {
        // The offsets asked stop with the column's last list.
        out.offsets_requests.back().end = s;
        out.refusal.emplace(rows_past_column());
        return out;
      }
      const uint64_t page_end = page_start + pages[page].offsets_in_page;
      const bool last = page_end >= e;
      const uint64_t end = std::min(page_end, e);
      // One request never spans two pages, because the null adjustment and the items offset both
      // belong to a single page.
      out.list_requests.push_back(ListRequest{end - s, extra, pages[page].null_offset_adjustment, items_offset});
      // Later pages of the same range are entered at their first list, whose start is item 0 and
      // needs no extra offset.
      extra = false;
      s = end;
      // The walk stays on the page that holds the range's end, since the next range may begin
      // there too. If the range ended exactly on the page's end, the skipping loop above moves on
      // when the next range needs it.
      if (!last) PV_TRY(advance());
    }
  }
  return out;
}

// Removes from the queue the requests that n scheduled offsets answer. Here n counts offsets, not
// lists: a request for 5 lists with an extra offset uses up 6 of n, so the extra one is charged
// before the lists are compared.
std::vector<ListRequest> take_list_requests(std::deque<ListRequest>& requests, uint64_t n) {
  std::vector<ListRequest> out;
  while (n > 0 && !requests.empty()) {
    ListRequest& front = requests.front();
    if (front.includes_extra_offset) --n;
    if (n >= front.num_lists) {
      n -= front.num_lists;
      out.push_back(front);
      requests.pop_front();
    } else {
      ListRequest part = front;
      part.num_lists = n;
      out.push_back(part);
      // The extra offset goes with the part just taken, so it must not be charged again to what
      // stays queued.
      front.includes_extra_offset = false;
      front.num_lists -= n;
      n = 0;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Normalisation.

Result<NormalizedListOffsets> decode_list_offsets(std::span<const uint64_t> stored,
                                                  const std::vector<ListRequest>& requests, uint64_t adj) {
  // Values are taken modulo adj below, so a zero must be turned away before the first division.
  if (adj == 0) return pv::Err(corrupt_page("a list offsets page has a null offset adjustment of 0"));
  uint64_t total = 0;
  for (const auto& r : requests) total += r.num_lists;
  NormalizedListOffsets out;
  out.offsets.reserve(total + 1);
  // The result holds one offset more than there are lists, and starts at 0 whatever items the
  // batch covers in the file. wait_for_loaded relies on this leading 0.
  out.offsets.push_back(0);
  col::BooleanBufferBuilder validity(total);
  uint64_t last = 0;
  size_t p = 0;
  for (const auto& r : requests) {
    const uint64_t k = r.num_lists;
    // A request of no lists has no window: window[consumed - 1] needs at least one value.
    if (k == 0) continue;
    const uint64_t consumed = r.includes_extra_offset ? k + 1 : k;
    // The test subtracts instead of adding p + consumed, so a large count cannot wrap past it.
    if (p > stored.size() || consumed > stored.size() - p)
      return pv::Err(corrupt_page(
          fmt::format("a list offsets page holds {} values where {} are needed", stored.size(), p + consumed)));
    auto window = stored.subspan(p, consumed);
    // Positions within the page's items. For the values 2, 8, 5 with adj 6, read with the first as
    // the extra offset, the run covers items 2..5 and makes two lists: a null one and one of 3
    // items.
    const uint64_t start = r.includes_extra_offset ? window[0] % adj : 0;
    const uint64_t end = window[consumed - 1] % adj;
    auto ends = r.includes_extra_offset ? window.subspan(1) : window;
    // Validity comes from the list ends alone. The extra offset belongs to the list before the
    // run, and counting its null state would shift the bitmap by one row.
    for (uint64_t v : ends) validity.append(v < adj);
    // A run from its page's first list starts at item 0 of the page: its
    // first list holds the items up to the first stored end. Such a run is
    // most often the batch's first, but a take that names a page's first row
    // twice gives a second one, whose items follow those of the runs before
    // it in the batch and whose stored values are the ones read after
    // theirs (not the batch's first values again).
    if (!r.includes_extra_offset) {
      if (__builtin_add_overflow(last, window[0] % adj, &last))
        return pv::Err(corrupt_page("the list offsets of a batch overflow"));
      out.offsets.push_back(last);
    }
    // Adds each list's length to the running total, so runs from different places in the page join
    // without gaps. For the window 2, 8, 5 with adj 6 the remainders are 2, 2, 5 and the lengths 0
    // and 3. The subtraction is unsigned, hence the check for a decreasing pair first.
    for (size_t j = 0; j + 1 < window.size(); ++j) {
      uint64_t s = window[j] % adj, e = window[j + 1] % adj;
      if (e < s)
        return pv::Err(corrupt_page(fmt::format(
            "End is less than start in window [{}, {}] with null_offset_adjustment={} we get start={} and end={}",
            window[j], window[j + 1], adj, s, e)));
      if (__builtin_add_overflow(last, e - s, &last))
        return pv::Err(corrupt_page("the list offsets of a batch overflow"));
      out.offsets.push_back(last);
    }
    PV_TRACE(kTarget, "List offsets range of {} lists maps to item range {}..{}", k, start, end);
    // A run whose lists are all empty or hold no items asks for nothing. When that is so for the
    // whole batch, item_ranges stays empty and the caller schedules no item reads.
    if (start < end) {
      // start and end count from the page's first item; items_offset moves them to rows of the
      // whole item column.
      RowRange range;
      if (__builtin_add_overflow(start, r.items_offset, &range.start) ||
          __builtin_add_overflow(end, r.items_offset, &range.end))
        return pv::Err(corrupt_page("the item rows of a list run past the largest row number"));
      out.item_ranges.push_back(range);
    }
    p += consumed;
  }
  out.validity = validity.finish();
  return out;
}

// ---------------------------------------------------------------------------
// Offsets pages.

Status collect_offset_page_infos(std::span<const decoder::PageInfo> pages,
                                 std::vector<decoder::PageInfo>& page_infos_out,
                                 std::vector<OffsetPageInfo>& offset_infos_out) {
  for (const auto& page : pages) {
    // Pages without rows are dropped from both vectors alike, so the two stay aligned.
    if (page.num_rows == 0) continue;
    const auto* e = page.encoding.as_legacy();
    // A page of another layout or another kind is an internal error, as the
    // primitive scheduler reports it.
    if (!e) return pv::Err(Error::internal("Expected a legacy encoding"));
    const auto* list = e->get_list();
    if (!list) return pv::Err(Error::internal("Expected a list column"));
    if (!list->offsets) return pv::Err(corrupt_page("a list offsets page lacks the encoding of its offsets"));
    // The list wrapper is taken off and the encoding of its offsets put in its place, with the
    // same buffers, so the offsets read like any primitive column.
    page_infos_out.push_back(
        decoder::PageInfo{page.num_rows, 0, PageEncoding::legacy(*list->offsets), page.buffer_offsets_and_sizes});
    offset_infos_out.push_back(OffsetPageInfo{page.num_rows, list->null_offset_adjustment, list->num_items});
  }
  return {};
}

Result<std::shared_ptr<ListFieldScheduler>> make_list_scheduler(
    const decoder::ColumnInfo& column, FieldSchedulerPtr items_scheduler, col::FieldRef items_field,
    col::DataType offset_type, const std::vector<std::pair<uint64_t, uint64_t>>& file_buffers) {
  std::vector<decoder::PageInfo> pages;
  std::vector<OffsetPageInfo> infos;
  PV_TRY(collect_offset_page_infos(column.page_infos, pages, infos));
  // Offsets are stored as 64-bit values for both list types. The width the caller wants,
  // offset_type, matters only when arrays are built.
  auto offsets = PV_TRY(PrimitiveFieldScheduler::make(column.index, col::DataType::uint64(), pages,
                                                      column.buffer_offsets_and_sizes, file_buffers, false));
  return std::make_shared<ListFieldScheduler>(std::move(offsets), std::move(items_scheduler), std::move(items_field),
                                              std::move(offset_type), std::move(infos));
}

// ---------------------------------------------------------------------------
// Decoding.

namespace {

// What the spawned task hands to ListPageDecoder. The offsets are shared because the priority
// range used for the items holds them as well. root_decoder is null when the batch references no
// items.
struct IndirectlyLoaded {
  std::shared_ptr<const std::vector<uint64_t>> offsets;
  col::BooleanBuffer validity;
  std::unique_ptr<SimpleStructDecoder> root_decoder;
};

// Loads the offsets of one batch, then schedules the item rows they cover.
Task<Result<IndirectlyLoaded>> schedule_items_indirectly(std::unique_ptr<LogicalPageDecoder> offsets_decoder,
                                                         std::vector<ListRequest> requests, uint64_t adj,
                                                         FieldSchedulerPtr items_scheduler, col::FieldRef items_field,
                                                         EncodingsIoPtr io, vexil_core::cache::FileMetadataCache cache,
                                                         std::unique_ptr<PriorityRange> priority) {
  const uint64_t n = offsets_decoder->num_rows();
  if (n == 0) co_return pv::Err(Error::internal("a list batch was scheduled without offsets"));
  // The argument is a row index, and the wait is for more rows than that, so n - 1 asks for all n.
  // This is also why n = 0 is turned away first.
  auto st = co_await offsets_decoder->wait_for_loaded(n - 1);
  if (!st) co_return pv::Err(std::move(st).error());
  auto drained = offsets_decoder->drain(n);
  if (!drained) co_return pv::Err(std::move(drained).error());
  auto array = drained.value().task->decode();
  if (!array) co_return pv::Err(std::move(array).error());
  // decode_list_offsets indexes the values by the requests, so both type and length are confirmed
  // before they are used.
  const auto* values = dynamic_cast<const col::UInt64Array*>(array.value().get());
  if (!values || uint64_t(values->len()) != n)
    co_return pv::Err(corrupt_page("a list offsets page did not decode to its u64 values"));
  auto normalized = decode_list_offsets(values->values(), requests, adj);
  if (!normalized) co_return pv::Err(std::move(normalized).error());
  auto& norm = normalized.value();
  PV_TRACE(kTarget, "Indirectly scheduling items ranges {} from list items column with {} rows (and priority {})",
           ranges_text(norm.item_ranges), items_scheduler->num_rows(), priority->debug());
  IndirectlyLoaded out;
  out.offsets = std::make_shared<const std::vector<uint64_t>>(std::move(norm.offsets));
  out.validity = std::move(norm.validity);
  if (norm.item_ranges.empty()) co_return out;
  std::vector<RowRange> ranges(norm.item_ranges.begin(), norm.item_ranges.end());
  uint64_t num_items = 0;
  // The ranges come from stored offsets and counts, so they are held against the item column's
  // real length before anything is scheduled. Rows named twice count twice in num_items, as they
  // are decoded twice.
  for (const auto& r : ranges) {
    if (r.end > items_scheduler->num_rows())
      co_return pv::Err(corrupt_page(fmt::format("a list references item rows {}..{} of an item column with {} rows",
                                                 r.start, r.end, items_scheduler->num_rows())));
    num_items += r.size();
  }
  // The items are wrapped as the single column of a root struct so that the ordinary struct
  // scheduler and decoder can drive them, whatever their type. ListDecodeTask::decode takes that
  // column out again.
  col::Fields root_fields{col::Field::make("item", items_field->type(), true, items_field->metadata())};
  auto root = std::make_shared<SimpleStructScheduler>(std::vector<FieldSchedulerPtr>{items_scheduler}, root_fields);
  auto scheduler = DecodeScheduler::from_root(root, cache);
  out.root_decoder = std::make_unique<SimpleStructDecoder>(root_fields, num_items);
  decoder::ListPriorityRange item_priority(std::move(priority), out.offsets);
  // Repeated rows (a take naming one list twice) give overlapping item
  // ranges; the schedulers below want ascending, disjoint ranges, so each
  // run of those is scheduled on its own, in order.
  size_t group_start = 0;
  // For the ranges 2..5, 2..5, 7..9 the second starts before the first ends, so the groups are
  // {2..5} and {2..5, 7..9}. Ranges that merely touch, such as 2..5 and 5..8, stay together.
  while (group_start < ranges.size()) {
    size_t group_end = group_start + 1;
    while (group_end < ranges.size() && ranges[group_end].start >= ranges[group_end - 1].end) ++group_end;
    std::vector<RowRange> group(ranges.begin() + ptrdiff_t(group_start), ranges.begin() + ptrdiff_t(group_end));
    auto messages = scheduler->schedule_ranges_collected(group, {}, io, &item_priority);
    if (!messages) co_return pv::Err(std::move(messages).error());
    uint64_t group_rows = 0;
    for (const auto& r : group) group_rows += r.size();
    // The item priority is counted over the whole batch, so it must move past this group's rows
    // before the next group is scheduled.
    item_priority.advance(group_rows);
    for (auto& m : messages.value()) {
      for (auto& d : m.decoders) {
        if (d.path.empty()) continue;  // the root's own announcement
        // Children are accepted in the order they were scheduled, which is the order of the
        // batch's offsets. Drains later take items by count alone, so this order is what matches
        // items to lists.
        auto accepted = out.root_decoder->accept_child(std::move(d));
        if (!accepted) co_return pv::Err(std::move(accepted).error());
      }
    }
    group_start = group_end;
  }
  co_return out;
}

// Builds one list array from a drained slice of offsets and the task that decodes its items. It
// owns all it needs, so it can run apart from the decoder that made it.
class ListDecodeTask final : public DecodeArrayTask {
 public:
  ListDecodeTask(std::vector<uint64_t> offsets, col::BooleanBuffer validity, col::FieldRef items_field,
                 std::unique_ptr<DecodeArrayTask> items, col::DataType offset_type)
      : offsets_(std::move(offsets)),
        validity_(std::move(validity)),
        items_field_(std::move(items_field)),
        items_(std::move(items)),
        offset_type_(std::move(offset_type)) {}

  Result<col::ArrayRef> decode() override {
    col::ArrayRef items;
    // No items task means the batch has no items, or that none were scheduled for it. An empty
    // array of the item type stands in, and the length check below still compares it with the
    // offsets.
    if (items_) {
      auto s = PV_TRY(items_->decode());
      const auto* st = col::as_struct(*s);
      if (!st || st->num_columns() != 1) return pv::Err(Error::internal("list items did not decode to their struct"));
      items = st->column(0);
    } else {
      items = col::new_empty_array(items_field_->type());
    }
    // A batch drained after the first usually starts past 0, while its items array starts at its
    // own first item. Offsets 5, 7, 9 become 0, 2, 4.
    const uint64_t base = offsets_.empty() ? 0 : offsets_[0];
    if (!offsets_.empty() && uint64_t(items->len()) != offsets_.back() - base)
      return pv::Err(corrupt_page(
          fmt::format("a list batch references {} items but {} were decoded", offsets_.back() - base, items->len())));
    auto nulls = col::NullBuffer::from_bits_if_nulls(validity_);
    if (offset_type_.id() == col::TypeId::Int64) {
      std::vector<int64_t> o;
      o.reserve(offsets_.size());
      for (uint64_t v : offsets_) o.push_back(int64_t(v - base));
      auto r = col::LargeListArray::try_new(items_field_, col::Buffer::from_vector(o), items, std::move(nulls));
      if (!r) return pv::Err(vexil_core::error_from_arrow_error(r.error()));
      return col::ArrayRef(std::move(r).value());
    }
    std::vector<int32_t> o;
    o.reserve(offsets_.size());
    // The narrowing holds because drain refuses a batch of more than INT32_MAX items unless the
    // offsets are 64-bit, and the values here count from base.
    for (uint64_t v : offsets_) o.push_back(int32_t(v - base));
    auto r = col::ListArray::try_new(items_field_, col::Buffer::from_vector(o), items, std::move(nulls));
    if (!r) return pv::Err(vexil_core::error_from_arrow_error(r.error()));
    return col::ArrayRef(std::move(r).value());
  }

 private:
  std::vector<uint64_t> offsets_;
  col::BooleanBuffer validity_;
  col::FieldRef items_field_;
  std::unique_ptr<DecodeArrayTask> items_;
  col::DataType offset_type_;
};

// Decodes one batch of lists whose items are still being scheduled. The first wait_for_loaded
// joins the scheduling task and stores its result; rows can be drained after that. offsets_,
// validity_ and item_decoder_ are set together there, and offsets_ being null marks the decoder as
// not loaded.
class ListPageDecoder final : public LogicalPageDecoder {
 public:
  ListPageDecoder(pv::runtime::JoinHandle<Result<IndirectlyLoaded>> unloaded, uint64_t num_rows,
                  col::FieldRef items_field, col::DataType offset_type, col::DataType data_type)
      : unloaded_(std::move(unloaded)),
        num_rows_(num_rows),
        items_field_(std::move(items_field)),
        offset_type_(std::move(offset_type)),
        data_type_(std::move(data_type)) {}

  std::string debug() const override {
    return fmt::format("ListPageDecoder {{ num_rows: {}, rows_loaded: {}, rows_drained: {}, data_type: {} }}",
                       num_rows_, rows_loaded_, rows_drained_, data_type_.to_string());
  }
  // Item decoders do not arrive here: the scheduling task has already given them to its root
  // decoder.
  Status accept_child(DecoderReady) override {
    return pv::Err(
        Error::internal(fmt::format("The decoder {} does not expect children but received a child", debug())));
  }

  Task<Status> wait_for_loaded(uint64_t loaded_need) override {
    // The task can be joined once only, so its failure is kept and each later wait or drain gets a
    // copy of it.
    if (error_) co_return pv::Err(vexil_core::clone_error(*error_));
    if (unloaded_) {
      PV_TRACE(kTarget, "List scheduler needs to wait for indirect I/O to complete");
      // The handle is moved out and the member cleared before the join, so a later call does not
      // try to join it again.
      auto handle = std::move(*unloaded_);
      unloaded_.reset();
      auto joined = co_await handle.join();
      if (!joined) {
        error_.emplace(Error::internal("the list item scheduling task ended abnormally: " + joined.error().message));
        co_return pv::Err(vexil_core::clone_error(*error_));
      }
      if (!joined.value()) {
        error_.emplace(vexil_core::clone_error(joined.value().error()));
        co_return pv::Err(std::move(joined.value()).error());
      }
      auto loaded = std::move(joined.value()).value();
      // Later code indexes offsets up to num_rows_ and slices validity up to num_rows_, and relies
      // on these two lengths without checking again.
      if (loaded.offsets->size() != num_rows_ + 1 || loaded.validity.len() != num_rows_) {
        error_.emplace(Error::internal("the list item scheduling task returned offsets of another batch"));
        co_return pv::Err(vexil_core::clone_error(*error_));
      }
      offsets_ = std::move(loaded.offsets);
      validity_ = std::move(loaded.validity);
      item_decoder_ = std::move(loaded.root_decoder);
    }
    // loaded_need is a row index, so having it loaded means rows_loaded_ is greater than it. A
    // batch of no rows also returns here, which keeps num_rows_ - 1 below from wrapping.
    if (rows_loaded_ > loaded_need || rows_loaded_ == num_rows_) co_return Status();
    const auto& offsets = *offsets_;
    const uint64_t need = std::min(loaded_need, num_rows_ - 1);
    // Turns a list index into an item index. With offsets 0, 2, 2, 5 and loaded_need 1, list 1
    // ends at item 2, so the wait is for item index 1, meaning more than 1 item loaded.
    const uint64_t end_needed = offsets[need + 1];
    const uint64_t items_needed = end_needed == 0 ? 0 : end_needed - 1;
    PV_TRACE(kTarget,
             "List decoder is waiting for more than {} rows to be loaded and {}/{} are already loaded.  To satisfy "
             "this we need more than {} loaded items",
             loaded_need, rows_loaded_, num_rows_, items_needed);
    uint64_t items_loaded = 0;
    if (item_decoder_) {
      if (end_needed > 0) {
        auto st = co_await item_decoder_->wait_for_loaded(items_needed);
        if (!st) co_return st;
      }
      items_loaded = item_decoder_->rows_loaded();
    }
    // The lists whose end is within the loaded items, empty ones at the
    // boundary included.
    auto it = std::upper_bound(offsets.begin(), offsets.end(), items_loaded);
    uint64_t complete = uint64_t(it - offsets.begin()) - 1;
    // Keeps the count from going back between calls and within the batch.
    rows_loaded_ = std::max(rows_loaded_, std::min(complete, num_rows_));
    PV_TRACE(kTarget, "List decoder now has {} loaded rows", rows_loaded_);
    co_return Status();
  }

  uint64_t rows_loaded() const override { return rows_loaded_; }
  uint64_t rows_unloaded() const override { return num_rows_ - rows_loaded_; }
  uint64_t num_rows() const override { return num_rows_; }
  uint64_t rows_drained() const override { return rows_drained_; }

  // Hands out the next n lists. It checks n against the lists left, not against those loaded, so
  // the caller must first wait for the rows it drains. The checks come before any state changes,
  // and a refused drain leaves the position where it was.
  Result<DrainedTask> drain(uint64_t n) override {
    if (error_) return pv::Err(vexil_core::clone_error(*error_));
    if (!offsets_) return pv::Err(Error::internal("a list decoder was drained before it was loaded"));
    if (n > num_rows_ - rows_drained_) return pv::Err(Error::internal("drain past the end of a list batch"));
    const auto& offsets = *offsets_;
    const uint64_t start = offsets[rows_drained_];
    if (offset_type_.id() != col::TypeId::Int64 && offsets[rows_drained_ + n] - start > uint64_t(INT32_MAX))
      return pv::Err(not_supported(fmt::format(
          "loading a batch of {} lists would require creating an array with over i32::MAX items and we don't yet "
          "support returning smaller than requested batches",
          n)));
    // n lists need n + 1 offsets, so neighbouring batches share one. With offsets 0, 2, 2, 5,
    // drain(2) takes 0, 2, 2 and 2 items, then drain(1) takes 2, 5 and 3 items.
    std::vector<uint64_t> batch(offsets.begin() + ptrdiff_t(rows_drained_),
                                offsets.begin() + ptrdiff_t(rows_drained_ + n + 1));
    auto validity = validity_.slice(rows_drained_, n);
    const uint64_t items = batch.back() - batch.front();
    std::unique_ptr<DecodeArrayTask> items_task;
    // The item decoder keeps its own position and is drained by the same counts as the offsets
    // move, so the two stay in step as long as batches are drained in order.
    if (items > 0 && item_decoder_) items_task = PV_TRY(item_decoder_->drain(items)).task;
    // Must move before the result is built, because the last value returned says whether lists
    // remain.
    rows_drained_ += n;
    return DrainedTask{std::make_unique<ListDecodeTask>(std::move(batch), std::move(validity), items_field_,
                                                        std::move(items_task), offset_type_),
                       n, rows_drained_ != num_rows_};
  }
  const col::DataType& data_type() const override { return data_type_; }

 private:
  std::optional<pv::runtime::JoinHandle<Result<IndirectlyLoaded>>> unloaded_;
  std::shared_ptr<const std::vector<uint64_t>> offsets_;
  col::BooleanBuffer validity_;
  std::unique_ptr<SimpleStructDecoder> item_decoder_;
  std::optional<Error> error_;
  uint64_t num_rows_;
  uint64_t rows_drained_ = 0;
  uint64_t rows_loaded_ = 0;
  col::FieldRef items_field_;
  col::DataType offset_type_;
  col::DataType data_type_;
};

// Drives the offsets job step by step and turns each offsets decoder it yields into a list
// decoder. The queue of list requests and the offsets job advance together, and take_list_requests
// keeps them matched.
class ListFieldSchedulingJob final : public SchedulingJob {
 public:
  ListFieldSchedulingJob(std::shared_ptr<const ListFieldScheduler> scheduler, std::unique_ptr<SchedulingJob> offsets,
                         uint64_t num_rows, SplitListRequests split)
      : scheduler_(std::move(scheduler)),
        offsets_(std::move(offsets)),
        num_rows_(num_rows),
        requests_(std::move(split.list_requests)),
        offsets_requests_(std::move(split.offsets_requests)),
        refusal_(std::move(split.refusal)) {}
  void debug_fmt(pv::DebugWriter& w) const override {
    w.record("ListFieldSchedulingJob")
        .field_with("scheduler", [&](pv::DebugWriter& w) { scheduler_->debug_fmt(w); })
        .field_with("offsets", [&](pv::DebugWriter& w) { offsets_->debug_fmt(w); })
        .field("num_rows", num_rows_)
        .field_with("list_requests_iter",
                    [&](pv::DebugWriter& w) {
                      w.record("ListRequestsIter")
                          .field_with("list_requests",
                                      [&](pv::DebugWriter& w) {
                                        w.write(requests_text(
                                            std::vector<ListRequest>(requests_.begin(), requests_.end())));
                                      })
                          .field_with("offsets_requests",
                                      [&](pv::DebugWriter& w) {
                                        w.write(ranges_text(std::deque<RowRange>(offsets_requests_.begin(),
                                                                                 offsets_requests_.end())));
                                      })
                          .finish();
                    })
        .finish();
  }

  Result<uint64_t> schedule_next(SchedulingContext& context, const PriorityRange& priority,
                                 std::vector<decoder::ScanItem>& decoders) override {
    // Waits until the queue is empty, so rows before the refused ones have already been scheduled
    // when the error is raised.
    if (requests_.empty() && refusal_) {
      auto e = std::move(*refusal_);
      refusal_.reset();
      return pv::Err(std::move(e));
    }
    const size_t first = decoders.size();
    // Counts offsets scheduled, extra ones included, so it can exceed the lists they make: 6
    // offsets for 5 lists when the run starts inside a page.
    const uint64_t n = PV_TRY(offsets_->schedule_next(context, priority, decoders));
    auto requests = take_list_requests(requests_, n);
    if (pv::tracing::enabled(pv::tracing::Level::trace))
      PV_TRACE(kTarget, "Scheduled {} offsets which maps to list requests: {}", n, requests_text(requests));
    if (requests.empty()) return pv::Err(Error::internal("scheduled list offsets cover no requested list"));
    // The step below takes over exactly one offsets decoder, the one just appended. Decoders
    // already in the vector belong to the caller and stay in place.
    if (decoders.size() - first != 1)
      return pv::Err(Error::internal(
          fmt::format("a list offsets step produced {} decoders where one was expected", decoders.size() - first)));
    auto offsets_decoder = std::move(decoders.back().decoder);
    decoders.pop_back();
    // One adjustment serves the whole step, so the requests taken must share it, as those of one
    // page do. It and the list count are read before requests is moved into the task.
    const uint64_t adj = requests[0].null_offset_adjustment;
    uint64_t num_lists = 0;
    for (const auto& r : requests) num_lists += r.num_lists;
    auto task =
        schedule_items_indirectly(std::move(offsets_decoder), std::move(requests), adj, scheduler_->items_scheduler(),
                                  scheduler_->items_field(), context.io(), context.cache(), priority.clone_boxed());
    // Spawned so that scheduling can go on while the offsets load. A failure in the task therefore
    // does not show here, but in the decoder's wait_for_loaded.
    auto handle = pv::runtime::spawn_joinable(pv::runtime::io_executor(), std::move(task));
    auto decoder = std::make_unique<ListPageDecoder>(std::move(handle), num_lists, scheduler_->items_field(),
                                                     scheduler_->offset_type(), scheduler_->list_type());
    decoders.push_back(context.place_decoder(std::move(decoder)));
    // The caller counts list rows, so the extra offsets are left out of the answer.
    return num_lists;
  }
  uint64_t num_rows() const override { return num_rows_; }

 private:
  std::shared_ptr<const ListFieldScheduler> scheduler_;
  std::unique_ptr<SchedulingJob> offsets_;
  uint64_t num_rows_;
  std::deque<ListRequest> requests_;
  // The offsets rows asked of the offsets column, one range per requested
  // range; kept for the job's debug form.
  std::vector<RowRange> offsets_requests_;
  // The error of the rows the column cannot answer, raised once the rows
  // before them are scheduled.
  std::optional<vexil_core::Error> refusal_;
};

}  // namespace

// list_type_ is built from the members offset_type_ and items_field_, not from the moved-from
// parameters, so both must be declared before it in the class. An offset type other than Int64
// gives a list with 32-bit offsets.
ListFieldScheduler::ListFieldScheduler(FieldSchedulerPtr offsets_scheduler, FieldSchedulerPtr items_scheduler,
                                       col::FieldRef items_field, col::DataType offset_type,
                                       std::vector<OffsetPageInfo> offset_page_info)
    : offsets_scheduler_(std::move(offsets_scheduler)),
      items_scheduler_(std::move(items_scheduler)),
      items_field_(std::move(items_field)),
      offset_type_(std::move(offset_type)),
      list_type_(offset_type_.id() == col::TypeId::Int64 ? col::DataType::large_list(items_field_)
                                                         : col::DataType::list(items_field_)),
      offset_page_info_(std::move(offset_page_info)) {}

void ListFieldScheduler::debug_fmt(pv::DebugWriter& w) const {
  w.record("ListFieldScheduler")
      .field_with("offsets_scheduler", [&](pv::DebugWriter& w) { offsets_scheduler_->debug_fmt(w); })
      .field_with("items_scheduler", [&](pv::DebugWriter& w) { items_scheduler_->debug_fmt(w); })
      .field_with("items_field", [&](pv::DebugWriter& w) { w.write(items_field_->to_string()); })
      .field_with("offset_type", [&](pv::DebugWriter& w) { w.write(offset_type_.to_string()); })
      .field_with("list_type", [&](pv::DebugWriter& w) { w.write(list_type_.to_string()); })
      .field_with("offset_page_info",
                  [&](pv::DebugWriter& w) {
                    w.write("[");
                    for (size_t i = 0; i < offset_page_info_.size(); ++i) {
                      const auto& p = offset_page_info_[i];
                      if (i) w.write(", ");
                      w.record("OffsetPageInfo")
                          .field("offsets_in_page", p.offsets_in_page)
                          .field("null_offset_adjustment", p.null_offset_adjustment)
                          .field("num_items_referenced_by_page", p.num_items_referenced_by_page)
                          .finish();
                    }
                    w.write("]");
                  })
      .finish();
}

Result<std::unique_ptr<SchedulingJob>> ListFieldScheduler::schedule_ranges(const std::vector<RowRange>& ranges,
                                                                           const PushdownFilter& filter) const {
  // Refused rows do not fail here: split carries the refusal into the job. num_rows still counts
  // all rows asked for, the refused ones included.
  auto split = PV_TRY(split_list_requests(ranges, offset_page_info_));
  uint64_t num_rows = 0;
  for (const auto& r : ranges) num_rows += r.size();
  auto offsets = PV_TRY(offsets_scheduler_->schedule_ranges(split.offsets_requests, filter));
  // The job and its tasks need the scheduler after this call, so the job holds a shared reference.
  // The scheduler must therefore itself be owned by a shared_ptr.
  auto self = std::static_pointer_cast<const ListFieldScheduler>(shared_from_this());
  return std::unique_ptr<SchedulingJob>(
      std::make_unique<ListFieldSchedulingJob>(std::move(self), std::move(offsets), num_rows, std::move(split)));
}

// ---------------------------------------------------------------------------
// Encoding.

template <class O>
void ListOffsetsAccumulator::add(std::span<const O> offsets, const std::optional<col::NullBuffer>& validity) {
  // Counted before the empty check, since the encoder decides by the number of arrays, not of
  // rows, whether there is a page to make.
  ++arrays_;
  if (offsets.empty()) return;
  const O first = offsets.front(), last = offsets.back();
  // This method returns nothing, so the condition is remembered and take() reports it.
  if (last < first) decreasing_ = true;
  // Each row's end counted from the page's first item: the items of the
  // arrays before this one, then this array's own from its first offset.
  const uint64_t base = items_;
  for (size_t i = 1; i < offsets.size(); ++i) {
    values_.push_back(uint64_t(int64_t(offsets[i]) - int64_t(first)) + base);
    // Offset i ends row i - 1, hence the shift. What is kept is the position in values_, which
    // runs across all arrays of the page.
    if (validity && validity->is_null(i - 1)) null_rows_.push_back(values_.size() - 1);
  }
  items_ += uint64_t(int64_t(last) - int64_t(first));
}

// The template's body lives in this source file, so the two offset widths must be instantiated
// here for callers elsewhere to link.
template void ListOffsetsAccumulator::add<int32_t>(std::span<const int32_t>, const std::optional<col::NullBuffer>&);
template void ListOffsetsAccumulator::add<int64_t>(std::span<const int64_t>, const std::optional<col::NullBuffer>&);

// Closes the page and leaves the accumulator empty for the next one. All members are reset before
// the error is returned, so a page that fails leaves nothing behind for its successor.
Result<StoredListOffsets> ListOffsetsAccumulator::take() {
  StoredListOffsets out;
  arrays_ = 0;
  out.values = std::exchange(values_, {});
  // The next page is likely as long: room for it at once, not by doubling.
  values_.reserve(out.values.size());
  const auto nulls = std::exchange(null_rows_, {});
  out.num_items = std::exchange(items_, 0);
  if (std::exchange(decreasing_, false)) return pv::Err(invalid_input("the offsets of a list array decrease"));
  // One more than the largest possible end, so an adjusted value is never below it and an
  // unadjusted one always is. With 5 items it is 6, and a null list ending at 2 is stored as 8,
  // which reads back as 8 % 6 = 2. A page without items gets 1, never the 0 that
  // decode_list_offsets rejects.
  out.null_offset_adjustment = out.num_items + 1;
  for (size_t r : nulls) out.values[r] += out.null_offset_adjustment;
  return out;
}

// Encodes arrays that are all at hand as a single page. validity must have an entry for each
// offsets array, at the same index.
Result<StoredListOffsets> encode_list_offsets(const std::vector<col::ArrayRef>& offsets,
                                              const std::vector<std::optional<col::NullBuffer>>& validity) {
  ListOffsetsAccumulator acc;
  for (size_t j = 0; j < offsets.size(); ++j) {
    const col::Array& o = *offsets[j];
    // An array of no lists still holds one offset, so an empty offsets array is not a valid list
    // of any length.
    if (o.len() == 0) return pv::Err(Error::internal("a list offsets array holds no offset"));
    if (const auto* x = dynamic_cast<const col::Int32Array*>(&o)) {
      acc.add(x->values(), validity[j]);
    } else if (const auto* x = dynamic_cast<const col::Int64Array*>(&o)) {
      acc.add(x->values(), validity[j]);
    } else {
      return pv::Err(Error::internal("Invalid list offsets data type " + o.type().to_string()));
    }
  }
  return acc.take();
}

namespace {

Result<EncodedPage> encode_list_offsets_page(StoredListOffsets stored, const encoder::ArrayEncoder& encoder,
                                             uint32_t column_index) {
  // The page's values as a fixed-width block of 64-bit values, also when
  // there are none: a page of no lists is described as plain values.
  const uint64_t n = stored.values.size();
  data::DataBlock block(data::FixedWidthDataBlock{buffer::VexilBuffer::from_typed_list(std::move(stored.values)), 64, n,
                                                  statistics::new_block_info()});
  if (n > 0) PV_TRY(statistics::compute_stat(block));
  uint32_t counter = 0;
  auto encoded = PV_TRY(encoder.encode(std::move(block), col::DataType::uint64(), counter));
  ::pb::vexil::encodings::ArrayEncoding description;
  auto& list = description.set_list();
  list.offsets = std::move(encoded.encoding);
  list.null_offset_adjustment = stored.null_offset_adjustment;
  // Readers add up this number page by page to find where each page's items begin in the item
  // column, so it must equal the items handed to the items encoder for these lists.
  list.num_items = stored.num_items;
  return EncodedPage{data::DataBlock::into_buffers(std::move(encoded.data)), PageEncoding::legacy(std::move(description)),
                     n, 0, column_index, {}};
}

// The memory sizes the queue counts for one list array, as the arrays it
// is handed report them before any copy: its offsets as an array over the
// list's offsets buffer (all of that buffer, for a slice too), then its
// validity as a boolean array (an empty one for a list without nulls).
constexpr uint64_t kOneBufferArray = sizeof(col::ArrayData) + sizeof(col::Buffer);
uint64_t queued_offsets_memory(const col::Buffer& offsets) { return kOneBufferArray + offsets.capacity(); }
uint64_t queued_validity_memory(const std::optional<col::NullBuffer>& validity) {
  return kOneBufferArray + (validity ? validity->buffer().capacity() : 0);
}

// The offsets queue reports as the page accumulator of primitive columns
// does, under its target.
constexpr std::string_view kQueueTarget = "vexil_encoding::encodings::logical::primitive";

}  // namespace

ListFieldEncoder::ListFieldEncoder(std::unique_ptr<encoder::FieldEncoder> items_encoder,
                                   encoder::ArrayEncoderPtr offsets_encoder, uint64_t cache_bytes,
                                   uint32_t column_index)
    : items_encoder_(std::move(items_encoder)),
      offsets_encoder_(std::move(offsets_encoder)),
      cache_bytes_(cache_bytes),
      column_index_(column_index) {}

// Queued arrays make a page even when they hold no rows (the lists of a
// list whose outer lists are all empty or null): the items' encoder makes a
// page of their no rows as well.
std::optional<EncodeTask> ListFieldEncoder::take_offsets_task() {
  queued_bytes_ = 0;
  if (queued_offsets_.arrays() == 0) return std::nullopt;
  // take() runs now, while the capture is made, so later arrays go to a new page even if this task
  // runs much later. An error from it is carried along and becomes the task's result.
  return encoder::page_task(
      [stored = queued_offsets_.take(), encoder = offsets_encoder_, column = column_index_]() mutable {
        if (!stored) return Result<EncodedPage>(pv::Err(std::move(stored).error()));
        return encode_list_offsets_page(std::move(stored).value(), *encoder, column);
      },
      "a list offsets page task ended abnormally: ");
}

Result<std::vector<EncodeTask>> ListFieldEncoder::maybe_encode(col::ArrayRef array, encoder::OutOfLineBuffers& external,
                                                               encoder::RepDefBuilder* repdef, uint64_t row_number,
                                                               uint64_t num_rows) {
  // The offsets are taken into the page's values at once; the items go on
  // as they are when the list uses all of them, as a view otherwise.
  col::ArrayRef items;
  uint64_t offsets_bytes = 0;
  // Shared by both list types, whose offsets differ only in width. The array must have at least
  // one offset, as front() and back() are read.
  auto take_items = [&](const auto* l) {
    auto o = l->value_offsets();
    queued_offsets_.add(o, array->nulls());
    offsets_bytes = queued_offsets_memory(l->data().buffer(0));
    const auto& values = l->values();
    // The stored ends count from the first offset, so the items passed on must start there too.
    // For the offsets 3, 5, 9 the slice is 6 items from item 3; passing unused items as well would
    // shift the item rows of all later lists.
    if (o.front() == 0 && int64_t(o.back()) == values->len()) {
      items = values;
    } else {
      items = values->slice(o.front(), o.back() - o.front());
    }
  };
  if (const auto* l = col::as_list(*array)) {
    take_items(l);
  } else if (const auto* l = col::as_large_list(*array)) {
    take_items(l);
  } else {
    return pv::Err(Error::internal("a list field encoder was given a " + array->type().to_string() + " array"));
  }
  // The offsets go in first; when they do not fill the queue, the validity
  // follows them.
  bool full = false;
  for (const uint64_t bytes : {offsets_bytes, queued_validity_memory(array->nulls())}) {
    queued_bytes_ += bytes;
    // Strictly greater, so a queue exactly at cache_bytes_ keeps gathering. When the offsets alone
    // fill it, the validity bytes are not counted, and take_offsets_task sets the count back to 0
    // anyway.
    full = queued_bytes_ > cache_bytes_;
    if (full) {
      PV_DEBUG(kQueueTarget, "Flushing column {} page of size {} bytes (unencoded)", column_index_, queued_bytes_);
      break;
    }
    PV_TRACE(kQueueTarget, "Accumulating data for column {}.  Now at {} bytes", column_index_, queued_bytes_);
  }
  std::vector<EncodeTask> tasks;
  bool made = false;
  if (full) {
    if (auto t = take_offsets_task()) {
      tasks.push_back(std::move(*t));
      made = true;
    }
  }
  auto item_tasks = PV_TRY(items_encoder_->maybe_encode(std::move(items), external, repdef, row_number, num_rows));
  // Once an offsets page is made, the items gathered so far are sent out as well. If the items
  // encoder has just produced tasks by itself, no further flush is forced.
  if (made && item_tasks.empty()) item_tasks = PV_TRY(items_encoder_->flush(external));
  // The offsets page comes first in the list, ahead of the item pages.
  for (auto& t : item_tasks) tasks.push_back(std::move(t));
  return tasks;
}

Result<std::vector<EncodeTask>> ListFieldEncoder::flush(encoder::OutOfLineBuffers& external) {
  std::vector<EncodeTask> tasks;
  if (queued_offsets_.arrays() == 0)
    PV_TRACE(kQueueTarget, "No final flush since no data at column {}", column_index_);
  else
    PV_TRACE(kQueueTarget, "Final flush of column {} which has {} bytes", column_index_, queued_bytes_);
  if (auto t = take_offsets_task()) tasks.push_back(std::move(*t));
  // Flushes the items even when no offsets are queued, since the items encoder fills and empties
  // its own queue separately.
  auto item_tasks = PV_TRY(items_encoder_->flush(external));
  for (auto& t : item_tasks) tasks.push_back(std::move(t));
  return tasks;
}

// Writes no pages: offsets still queued must have been taken out by flush before this. external is
// held by reference across the wait, so it must outlive the task.
Task<Result<std::vector<EncodedColumn>>> ListFieldEncoder::finish(encoder::OutOfLineBuffers& external) {
  auto items = items_encoder_->finish(external);
  std::vector<EncodedColumn> out;
  // The list's own column comes before those of its items, so a list of a primitive type gives its
  // offsets column first and the values column second.
  out.push_back(EncodedColumn{{}, format::values_column_encoding(), {}});
  auto r = co_await std::move(items);
  if (!r) co_return pv::Err(std::move(r).error());
  for (auto& c : r.value()) out.push_back(std::move(c));
  co_return out;
}

}  // namespace vexil_encoding::encodings::logical
