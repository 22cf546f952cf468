// Logical field encodings of 2.0 files: primitive columns (one column of
// pages) and structs (a header column, then the children's columns).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "vexil_encoding/decoder.h"
#include "vexil_encoding/encoder.h"
#include "vexil_encoding/encodings/physical/physical.h"
#include "vexil_encoding/front_queue.h"

namespace vexil_encoding::encodings::logical {

namespace col = pv::columnar;
using decoder::ColumnInfo;
using decoder::DecoderReady;
using decoder::DrainedTask;
using decoder::FieldScheduler;
using decoder::FieldSchedulerPtr;
using decoder::LogicalPageDecoder;
using decoder::PageSchedulerPtr;
using decoder::PriorityRange;
using decoder::PushdownFilter;
using decoder::RowRange;
using decoder::ScanLine;
using decoder::SchedulingContext;
using decoder::SchedulingJob;
using pv::runtime::Task;
using vexil_core::Result;
using vexil_core::Status;

// ---------------------------------------------------------------------------
// Primitive columns.

// The array of a primitive column's rows of one page. Dictionary values that
// are null make the key null instead.
Result<col::ArrayRef> decode_page_piece(const decoder::PagePiece& piece);

struct PrimitivePage {
  physical::PageSchedulerSlot scheduler;
  uint64_t num_rows = 0;
  uint64_t page_index = 0;  // among all pages of the column, empty ones included
};
// Most columns of a wide table hold one page: it is kept in place.
using PrimitivePages = boost::container::small_vector<PrimitivePage, 1>;

// Primitive columns have nothing to initialize (the base's initialize): a
// struct holding one in place does not call it. Every page's scheduler is
// built with the column's, so a damaged page description fails the set-up
// of any read of the column.
class PrimitiveFieldScheduler final : public FieldScheduler {
 public:
  static Result<std::shared_ptr<PrimitiveFieldScheduler>> make(
      uint32_t column_index, col::DataType data_type, std::span<const decoder::PageInfo> pages,
      std::span<const std::pair<uint64_t, uint64_t>> column_buffers,
      const std::vector<std::pair<uint64_t, uint64_t>>& file_buffers, bool should_validate);
  // The same over a file's column as a value, for a struct that holds its
  // primitive children in place (one allocation for all of them).
  static Result<PrimitiveFieldScheduler> in_place(const decoder::ColumnInfo& column, col::DataType data_type,
                                                  std::span<const std::pair<uint64_t, uint64_t>> file_buffers,
                                                  bool should_validate);

 private:
  struct Made {
    explicit Made() = default;
  };

 public:
  // Made by make() and in_place() only.
  explicit PrimitiveFieldScheduler(Made) {}
  PrimitiveFieldScheduler(PrimitiveFieldScheduler&& other) noexcept;

  void debug_fmt(pv::DebugWriter& w) const override;
  Result<std::unique_ptr<SchedulingJob>> schedule_ranges(const std::vector<RowRange>& ranges,
                                                         const PushdownFilter& filter) const override;
  uint64_t num_rows() const override { return num_rows_; }

  const col::DataType& data_type() const { return data_type_; }
  const PrimitivePages& pages() const { return pages_; }
  // The scheduler of pages()[i]; it lives as long as this scheduler.
  Result<const decoder::PageScheduler*> page_scheduler(size_t i) const;
  uint32_t column_index() const { return column_index_; }
  bool should_validate() const { return should_validate_; }

 private:
  // The schedulers of the non-empty pages, in page order.
  Status add_pages(std::span<const decoder::PageInfo> pages,
                   std::span<const std::pair<uint64_t, uint64_t>> column_buffers,
                   std::span<const std::pair<uint64_t, uint64_t>> file_buffers);

  col::DataType data_type_;
  PrimitivePages pages_;
  uint64_t num_rows_ = 0;
  bool should_validate_ = false;
  uint32_t column_index_ = 0;
};

// The rows of one primitive column a read asks for, handed out page piece by
// page piece. It refers to its scheduler, which outlives it: `keep` holds
// the scheduler, or is empty where the job's owner holds it (the job of a
// struct holds its struct's scheduler, which holds its primitive children).
// What a column's scheduling job fails with when its caller breaks the
// contract of its ranges: rows past the column (rows_past_column), or a
// range that is empty or starts before the one ahead of it.
vexil_core::Error unordered_rows(const RowRange& r);

class PrimitiveFieldSchedulingJob final : public SchedulingJob {
 public:
  PrimitiveFieldSchedulingJob(const PrimitiveFieldScheduler& scheduler,
                              std::shared_ptr<const PrimitiveFieldScheduler> keep, const std::vector<RowRange>& ranges);
  void debug_fmt(pv::DebugWriter& w) const override;
  Result<uint64_t> schedule_next(SchedulingContext& context, const PriorityRange& priority,
                                 std::vector<decoder::ScanItem>& decoders) override;
  uint64_t num_rows() const override { return num_rows_; }

 private:
  const PrimitiveFieldScheduler* scheduler_;
  std::shared_ptr<const PrimitiveFieldScheduler> keep_;
  // Most reads ask one range of every column: it is kept in place.
  boost::container::small_vector<RowRange, 1> ranges_;
  size_t page_idx_ = 0, range_idx_ = 0;
  uint64_t global_row_offset_ = 0;
  uint64_t num_rows_ = 0;
  // The first range that is empty or starts before the one ahead of it;
  // the step that reaches it fails.
  size_t first_unordered_ = 0;
  // Whether the last step stopped inside a range that goes on in the next
  // page.
  bool in_range_ = false;
};

// ---------------------------------------------------------------------------
// Structs.

// A child of a struct: a primitive column held in place, or any other field.
using StructChildScheduler = std::variant<PrimitiveFieldScheduler, FieldSchedulerPtr>;

class SimpleStructScheduler final : public FieldScheduler {
 public:
  // Takes its row count from the first child (0 without children).
  SimpleStructScheduler(std::vector<FieldSchedulerPtr> children, col::Fields child_fields);
  SimpleStructScheduler(std::vector<StructChildScheduler> children, col::Fields child_fields);
  void debug_fmt(pv::DebugWriter& w) const override;
  Task<Status> initialize(PushdownFilter filter, SchedulingContext& context) const override;
  Result<std::unique_ptr<SchedulingJob>> schedule_ranges(const std::vector<RowRange>& ranges,
                                                         const PushdownFilter& filter) const override;
  uint64_t num_rows() const override { return num_rows_; }
  const col::Fields& child_fields() const { return child_fields_; }
  const FieldScheduler& child(size_t i) const;

 private:
  std::vector<StructChildScheduler> children_;
  col::Fields child_fields_;
  uint64_t num_rows_ = 0;
};

// The columns of the rows a struct decoder drained into `task`, decoded and
// refused as the struct they form would be, without the struct array
// around them: a read's batch takes them as they are. nullopt when `task`
// is not a struct's.
std::optional<Result<std::vector<col::ArrayRef>>> decode_struct_columns(decoder::DecodeArrayTask& task);

class SimpleStructDecoder final : public LogicalPageDecoder {
 public:
  SimpleStructDecoder(col::Fields child_fields, uint64_t num_rows);
  std::string debug() const override;
  Status accept_child(DecoderReady child) override;
  Task<Status> wait_for_loaded(uint64_t loaded_need) override;
  uint64_t rows_loaded() const override;
  uint64_t rows_unloaded() const override { return num_rows_ - rows_loaded(); }
  uint64_t num_rows() const override { return num_rows_; }
  uint64_t rows_drained() const override;
  Result<DrainedTask> drain(uint64_t num_rows) override;
  const col::DataType& data_type() const override { return data_type_; }

  // The decoders of one child in row order; drained ones leave the front.
  using DecoderQueue = FrontQueue<std::unique_ptr<LogicalPageDecoder>>;

  // One a child, in field order; every child has the struct's rows.
  struct ChildState {
    DecoderQueue scheduled;
    uint64_t rows_loaded = 0;
    uint64_t rows_drained = 0;
    uint64_t rows_popped = 0;
  };

 private:
  std::vector<ChildState> children_;
  col::Fields child_fields_;
  col::DataType data_type_;
  uint64_t num_rows_;
  uint64_t drained_no_children_ = 0;
};

// ---------------------------------------------------------------------------
// Encoders.

// Buffers arrays until they pass `cache_bytes_per_column`, then cuts pages;
// a single array larger than `max_page_bytes` is sliced into equal pages.
class PrimitiveFieldEncoder final : public encoder::FieldEncoder {
 public:
  static Result<std::unique_ptr<PrimitiveFieldEncoder>> make(const encoder::EncodingOptions& options,
                                                             encoder::ArrayEncodingStrategyPtr strategy,
                                                             uint32_t column_index, encoder::Field field);
  Result<std::vector<encoder::EncodeTask>> maybe_encode(col::ArrayRef array, encoder::OutOfLineBuffers& external,
                                                        encoder::RepDefBuilder* repdef, uint64_t row_number,
                                                        uint64_t num_rows) override;
  Result<std::vector<encoder::EncodeTask>> flush(encoder::OutOfLineBuffers& external) override;
  Task<Result<std::vector<encoder::EncodedColumn>>> finish(encoder::OutOfLineBuffers& external) override;
  uint32_t num_columns() const override { return 1; }

 private:
  PrimitiveFieldEncoder() = default;
  // `given` is the number of arrays the page's rows came in.
  Result<std::vector<encoder::EncodeTask>> split_and_encode(std::vector<col::ArrayRef> arrays, size_t given);
  Result<encoder::EncodeTask> encode_page(std::vector<col::ArrayRef> arrays);
  void queue(col::ArrayRef array);
  // The queued arrays, the run last; the queue is empty afterwards.
  std::vector<col::ArrayRef> take_pending();
  void close_run();

  // Kept arrays whose values continue the previous one's in the same
  // allocation (views of one buffer handed on one after another) widen
  // one run instead of each being queued: a page then reads one array per
  // run.
  struct Run {
    col::ArrayRef first;
    const uint8_t* begin = nullptr;
    size_t bytes = 0;
    int64_t len = 0;
    size_t arrays = 0;
  };

  // Shared with the page tasks, which choose their array encoder with it.
  std::shared_ptr<const encoder::Field> field_;
  col::DataType data_type_;
  encoder::ArrayEncodingStrategyPtr strategy_;
  uint64_t flush_bytes_ = 0;
  uint64_t page_split_bytes_ = 0;
  bool keep_arrays_ = false;
  uint32_t column_index_ = 0;
  std::vector<col::ArrayRef> pending_;
  std::optional<Run> run_;
  // Arrays given since the last page, those in the run included.
  size_t pending_given_ = 0;
  uint64_t pending_bytes_ = 0;
  uint64_t first_row_ = UINT64_MAX;
};

class StructFieldEncoder final : public encoder::FieldEncoder {
 public:
  StructFieldEncoder(std::vector<std::unique_ptr<encoder::FieldEncoder>> children, uint32_t column_index,
                     std::string field_name)
      : children_(std::move(children)), column_index_(column_index), field_name_(std::move(field_name)) {}
  Result<std::vector<encoder::EncodeTask>> maybe_encode(col::ArrayRef array, encoder::OutOfLineBuffers& external,
                                                        encoder::RepDefBuilder* repdef, uint64_t row_number,
                                                        uint64_t num_rows) override;
  Result<std::vector<encoder::EncodeTask>> flush(encoder::OutOfLineBuffers& external) override;
  Task<Result<std::vector<encoder::EncodedColumn>>> finish(encoder::OutOfLineBuffers& external) override;
  uint32_t num_columns() const override;

 private:
  std::vector<std::unique_ptr<encoder::FieldEncoder>> children_;
  uint32_t column_index_;
  std::string field_name_;
  uint64_t rows_seen_ = 0;
};

}  // namespace vexil_encoding::encodings::logical
