// List columns of 2.0 files.
//
// A list field owns one column of offsets pages and then the columns of its
// item field. An offsets page holds one u64 per list: the end of the list in
// items counted from the page's first item, raised by the page's null
// offset adjustment (its item count + 1) when the list is null. The items of
// a page follow the items of the earlier pages in the item column.
//
// Reading rows reads their offsets first; one task per scheduled batch of
// offsets decodes and normalises them, then schedules exactly the item rows
// they cover, in the same pass, with priorities of the enclosing rows.
// Binary and string columns whose pages are lists of bytes read through the
// same machinery and come back with their own types.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pv/columnar/buffer.h"
#include "vexil_encoding/decoder.h"
#include "vexil_encoding/encoder.h"

namespace vexil_encoding::encodings::logical {

namespace col = pv::columnar;
using decoder::FieldSchedulerPtr;
using decoder::PushdownFilter;
using decoder::RowRange;
using pv::runtime::Task;
using vexil_core::Result;
using vexil_core::Status;

// One offsets page of a list column, as its description gives it.
struct OffsetPageInfo {
  uint64_t offsets_in_page = 0;
  uint64_t null_offset_adjustment = 0;
  uint64_t num_items_referenced_by_page = 0;
  friend bool operator==(const OffsetPageInfo&, const OffsetPageInfo&) = default;
};

// A run of requested lists inside one offsets page.
struct ListRequest {
  uint64_t num_lists = 0;
  // The offsets read for the run start with the end of the list before it.
  bool includes_extra_offset = false;
  uint64_t null_offset_adjustment = 0;
  // Absolute item row at which the run's page begins.
  uint64_t items_offset = 0;
  friend bool operator==(const ListRequest&, const ListRequest&) = default;
};

struct SplitListRequests {
  std::deque<ListRequest> list_requests;
  std::vector<RowRange> offsets_requests;
  // Set when a range is empty, out of order or past the pages: the split
  // holds the rows before it, and the job fails with this once they are
  // scheduled.
  std::optional<vexil_core::Error> refusal;
};

// The offsets rows to read and the list runs of ascending row ranges; item
// counts that overflow are CorruptFile.
Result<SplitListRequests> split_list_requests(const std::vector<RowRange>& ranges,
                                              const std::vector<OffsetPageInfo>& pages);

// Takes the runs that `num_offsets` scheduled offsets cover from the front
// of `requests` (splitting the front run when they end inside it).
std::vector<ListRequest> take_list_requests(std::deque<ListRequest>& requests, uint64_t num_offsets);

struct NormalizedListOffsets {
  std::deque<RowRange> item_ranges;  // absolute item rows, in request order, none empty
  std::vector<uint64_t> offsets;     // 1 + lists values, starting at 0, over the ranges laid end to end
  col::BooleanBuffer validity;       // one bit per list, 1 = valid
};

// Normalises the stored values read for `requests` (one batch, one page).
// An adjustment of 0, too few values, or a window whose end is below its
// start is CorruptFile.
Result<NormalizedListOffsets> decode_list_offsets(std::span<const uint64_t> stored,
                                                  const std::vector<ListRequest>& requests,
                                                  uint64_t null_offset_adjustment);

// The stored values of one offsets page: `offsets` arrays (Int32 or Int64,
// lists + 1 values each) with their validity (absent: all valid). Returns
// the values, the adjustment and the item count.
struct StoredListOffsets {
  std::vector<uint64_t> values;
  uint64_t null_offset_adjustment = 0;
  uint64_t num_items = 0;
};
Result<StoredListOffsets> encode_list_offsets(const std::vector<col::ArrayRef>& offsets,
                                              const std::vector<std::optional<col::NullBuffer>>& validity);

// The same values gathered one list array at a time, as they come: each
// row's end is stored as it is added, and the rows of null lists get the
// adjustment once the page's item count is known. An array whose offsets
// decrease is reported by `take`, as `encode_list_offsets` reports it.
class ListOffsetsAccumulator {
 public:
  template <class O>
  void add(std::span<const O> offsets, const std::optional<col::NullBuffer>& validity);
  // Rows and list arrays added since the last `take`.
  size_t rows() const { return values_.size(); }
  size_t arrays() const { return arrays_; }
  Result<StoredListOffsets> take();

 private:
  std::vector<uint64_t> values_;
  size_t arrays_ = 0;
  std::vector<size_t> null_rows_;
  uint64_t items_ = 0;
  bool decreasing_ = false;
};

// Pages of the list's own column: the offsets pages (with the inner
// encodings of their values) and their infos; pages of 0 rows are left out.
Status collect_offset_page_infos(std::span<const decoder::PageInfo> pages,
                                 std::vector<decoder::PageInfo>& page_infos_out,
                                 std::vector<OffsetPageInfo>& offset_infos_out);

class ListFieldScheduler final : public decoder::FieldScheduler {
 public:
  // `offset_type` is Int32 (List) or Int64 (LargeList).
  ListFieldScheduler(FieldSchedulerPtr offsets_scheduler, FieldSchedulerPtr items_scheduler, col::FieldRef items_field,
                     col::DataType offset_type, std::vector<OffsetPageInfo> offset_page_info);
  void debug_fmt(pv::DebugWriter& w) const override;
  Result<std::unique_ptr<decoder::SchedulingJob>> schedule_ranges(const std::vector<RowRange>& ranges,
                                                                  const PushdownFilter& filter) const override;
  uint64_t num_rows() const override { return offsets_scheduler_->num_rows(); }

  const FieldSchedulerPtr& offsets_scheduler() const { return offsets_scheduler_; }
  const FieldSchedulerPtr& items_scheduler() const { return items_scheduler_; }
  const col::FieldRef& items_field() const { return items_field_; }
  const col::DataType& offset_type() const { return offset_type_; }
  const col::DataType& list_type() const { return list_type_; }
  const std::vector<OffsetPageInfo>& offset_page_info() const { return offset_page_info_; }

 private:
  FieldSchedulerPtr offsets_scheduler_;
  FieldSchedulerPtr items_scheduler_;
  col::FieldRef items_field_;
  col::DataType offset_type_;
  col::DataType list_type_;
  std::vector<OffsetPageInfo> offset_page_info_;
};

// Builds the list scheduler of a list column (or a column of lists of bytes
// with `items_field` UInt8): `column` is the list's own column, the items
// scheduler is built by the caller.
Result<std::shared_ptr<ListFieldScheduler>> make_list_scheduler(
    const decoder::ColumnInfo& column, FieldSchedulerPtr items_scheduler, col::FieldRef items_field,
    col::DataType offset_type, const std::vector<std::pair<uint64_t, uint64_t>>& file_buffers);

// The scheduler of a list field over its own column and the scheduler of
// its items.
Result<FieldSchedulerPtr> build_list(const decoder::ColumnInfo& column, const col::Field& field,
                                     FieldSchedulerPtr items,
                                     const std::vector<std::pair<uint64_t, uint64_t>>& file_buffers);
// A binary or string field whose column holds lists of bytes: the bytes
// are the cursor's next column.
Result<FieldSchedulerPtr> build_binary_as_list(const decoder::ColumnInfo& column, const col::Field& field,
                                               decoder::ColumnCursor& cursor,
                                               const std::vector<std::pair<uint64_t, uint64_t>>& file_buffers);

// Binary and string columns stored as lists of bytes.
class BinaryFieldScheduler final : public decoder::FieldScheduler {
 public:
  BinaryFieldScheduler(FieldSchedulerPtr varbin_scheduler, col::DataType data_type)
      : varbin_scheduler_(std::move(varbin_scheduler)), data_type_(std::move(data_type)) {}
  void debug_fmt(pv::DebugWriter& w) const override;
  Result<std::unique_ptr<decoder::SchedulingJob>> schedule_ranges(const std::vector<RowRange>& ranges,
                                                                  const PushdownFilter& filter) const override;
  uint64_t num_rows() const override { return varbin_scheduler_->num_rows(); }
  const col::DataType& data_type() const { return data_type_; }

 private:
  FieldSchedulerPtr varbin_scheduler_;
  col::DataType data_type_;
};

// A decoded list of UInt8 as the binary or string array of `type`; string
// bytes that are not UTF-8, or offsets that split a character, are refused.
Result<col::ArrayRef> list_of_bytes_to_binary(const col::Array& list, const col::DataType& type);

// The 2.0 list encoder: the list's offsets column first, then the items'.
// Offsets and validity are copied out of each array and queued until they
// pass `cache_bytes`; the items go to the item encoder at once.
class ListFieldEncoder final : public encoder::FieldEncoder {
 public:
  ListFieldEncoder(std::unique_ptr<encoder::FieldEncoder> items_encoder, encoder::ArrayEncoderPtr offsets_encoder,
                   uint64_t cache_bytes, uint32_t column_index);
  Result<std::vector<encoder::EncodeTask>> maybe_encode(col::ArrayRef array, encoder::OutOfLineBuffers& external,
                                                        encoder::RepDefBuilder* repdef, uint64_t row_number,
                                                        uint64_t num_rows) override;
  Result<std::vector<encoder::EncodeTask>> flush(encoder::OutOfLineBuffers& external) override;
  Task<Result<std::vector<encoder::EncodedColumn>>> finish(encoder::OutOfLineBuffers& external) override;
  uint32_t num_columns() const override { return items_encoder_->num_columns() + 1; }

 private:
  std::optional<encoder::EncodeTask> take_offsets_task();

  std::unique_ptr<encoder::FieldEncoder> items_encoder_;
  encoder::ArrayEncoderPtr offsets_encoder_;
  uint64_t cache_bytes_;
  uint32_t column_index_;
  ListOffsetsAccumulator queued_offsets_;
  // What the queued offsets and validity count for against `cache_bytes_`.
  uint64_t queued_bytes_ = 0;
};

}  // namespace vexil_encoding::encodings::logical
