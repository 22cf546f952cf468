// The read pipeline of second-format data files.
//
// A read has two halves joined by an unbounded, order-keeping channel. The
// scheduling half (one task per read) walks a tree of field schedulers,
// turns the requested rows into prioritised page reads through
// `EncodingsIo` and sends the resulting page decoders as scan lines. The
// decoding half, the batch stream, prepares one batch per step: it waits
// until the batch's rows are scheduled and its pages loaded, drains them
// from a root struct decoder and hands out a task that only decodes them.
// The reads of later pages are out by then, so the first batch is
// delivered while they still run, and batches decode side by side.
//
// 2.0 files (pages described by ArrayEncoding trees) use the legacy half of
// every interface below; the layout of a read is the kind of the first page
// of the first column.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pv/base/bytes.h"
#include "pv/columnar/array.h"
#include "pv/columnar/record_batch.h"
#include "pv/columnar/types.h"
#include "pv/runtime/mpsc.h"
#include "pv/runtime/runtime.h"
#include "pv/runtime/task_set.h"
#include "vexil_core/cache.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_core/error.h"
#include "vexil_encoding/data.h"
#include "vexil_encoding/encodings_io.h"
#include "vexil_encoding/format.h"

namespace vexil_encoding::encodings::structural {
class StructuralSchedulerCache;
}  // namespace vexil_encoding::encodings::structural

namespace vexil_encoding::decoder {

namespace col = pv::columnar;
namespace pb = ::pb::vexil::encodings;
using data::DataBlock;
using pv::runtime::Task;
using vexil_core::Error;
using vexil_core::Result;
using vexil_core::Status;

inline constexpr uint32_t kRootColumnIndex = 4294967295u;
inline constexpr uint64_t kMaxRootPageRows = 4294967295ull;

// ---------------------------------------------------------------------------
// What the file reader hands in.

// The pages or buffers of a column's description: a list of its own, for
// descriptions made one by one, or a view of items whose storage the
// description's owner keeps (a file's metadata holds the pages and buffers
// of all its columns in one block). A copy owns its items; changing a view
// first copies its items into a list of its own.
template <class T>
class DescriptionList {
 public:
  using value_type = T;
  using size_type = size_t;
  using iterator = T*;
  using const_iterator = const T*;

  DescriptionList() = default;
  DescriptionList(std::initializer_list<T> items) : own_(items) { adopt(); }
  DescriptionList(std::vector<T> items) : own_(std::move(items)) { adopt(); }  // NOLINT: a list is a vector's stand-in
  DescriptionList(const DescriptionList& o) : own_(o.begin(), o.end()) { adopt(); }
  DescriptionList(DescriptionList&& o) noexcept { take(std::move(o)); }
  DescriptionList& operator=(const DescriptionList& o) {
    if (this != &o) {
      own_.assign(o.begin(), o.end());
      view_ = false;
      adopt();
    }
    return *this;
  }
  DescriptionList& operator=(DescriptionList&& o) noexcept {
    if (this != &o) take(std::move(o));
    return *this;
  }
  // The `n` items at `items`, which must outlive the list and its moves.
  static DescriptionList view(T* items, size_t n) {
    DescriptionList l;
    l.data_ = items;
    l.size_ = n;
    l.view_ = true;
    return l;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& at(size_t i) { return data_[checked(i)]; }
  const T& at(size_t i) const { return data_[checked(i)]; }
  T& front() { return data_[0]; }
  const T& front() const { return data_[0]; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }

  void reserve(size_t n) {
    own();
    own_.reserve(n);
    adopt();
  }
  void push_back(T v) {
    own();
    own_.push_back(std::move(v));
    adopt();
  }
  template <class... A>
  T& emplace_back(A&&... a) {
    own();
    own_.emplace_back(std::forward<A>(a)...);
    adopt();
    return own_.back();
  }
  void clear() {
    own_.clear();
    view_ = false;
    adopt();
  }

  friend bool operator==(const DescriptionList& a, const DescriptionList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const DescriptionList& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  void debug_fmt(pv::DebugWriter& w) const { w.list().items(std::span<const T>(data_, size_)).finish(); }

 private:
  size_t checked(size_t i) const {
    if (i >= size_) throw std::out_of_range("description list index out of range");
    return i;
  }
  // Makes a view a list of its own.
  void own() {
    if (!view_) return;
    own_.assign(data_, data_ + size_);
    view_ = false;
  }
  void adopt() {
    data_ = own_.data();
    size_ = own_.size();
  }
  void take(DescriptionList&& o) {
    view_ = o.view_;
    if (view_) {
      own_.clear();
      data_ = o.data_;
      size_ = o.size_;
    } else {
      own_ = std::move(o.own_);
      adopt();
    }
    o.own_.clear();
    o.view_ = false;
    o.adopt();
  }

  std::vector<T> own_;
  T* data_ = nullptr;
  size_t size_ = 0;
  bool view_ = false;
};

using BufferList = DescriptionList<std::pair<uint64_t, uint64_t>>;

struct PageInfo {
  uint64_t num_rows = 0;
  uint64_t priority = 0;
  PageEncoding encoding;
  BufferList buffer_offsets_and_sizes;  // (file position, length)
  void debug_fmt(pv::DebugWriter& w) const;
};

struct ColumnInfo {
  uint32_t index = 0;
  DescriptionList<PageInfo> page_infos;
  BufferList buffer_offsets_and_sizes;                                  // column-level buffers
  std::optional<pb::ColumnEncoding> encoding;                           // absent: refused
};
using ColumnInfoRef = std::shared_ptr<const ColumnInfo>;

struct RowRange {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t size() const { return end - start; }
  friend bool operator==(const RowRange&, const RowRange&) = default;
};

// Ranges ascending and disjoint, or indices ascending (repeats allowed).
struct RowSelection {
  std::variant<std::vector<RowRange>, std::vector<uint64_t>> rows;

  static RowSelection ranges(std::vector<RowRange> r) { return RowSelection{std::move(r)}; }
  static RowSelection indices(std::vector<uint64_t> i) { return RowSelection{std::move(i)}; }
  uint64_t num_rows() const;
};

// An opaque filter passed unchanged to the root scheduler.
using PushdownFilter = pv::Bytes;

// Batches of at most this many decoded bytes (rows times the estimated row
// width) decode in the task that awaits them; larger ones on the CPU pool,
// where several decode at once. At 8,192 rows it keeps a few narrow columns
// in place and sends anything decoding vectors to the pool (vectors that are
// a view of their page, or a join of two pages' plain values, stay).
inline constexpr uint64_t kDefaultInPlaceDecodeBytes = 1024 * 1024;
// A batch whose only copy joins the plain values of adjacent pages (one
// memory copy, no decoding) decodes in the awaiting task up to this many
// joined bytes, and a read of up to kInPlaceSchedulingBytes (rows times the
// estimated row width) is scheduled by the task asking for its first batch:
// each hand-off to a pool and back costs thread wake-ups, which on a busy
// machine wait for a core longer than the copy or the scheduling takes.
// Measured on an exact search of 100,000 vectors of 128 floats (one read of
// 51 MB, batches of 8,192 rows, 4 MiB, a third of them joining two pages)
// by 8 callers on 15 cores: with both on the pools the searches waited
// 2.3-2.8 ms each for their batches, of 2.4-4.3 ms in all, and ran 0.58
// times the searches a second of a flat in-memory index; with the joins in
// place 0.80-0.99 times, with the scheduling in place too 0.85-1.28 times
// (alternated runs on a machine loaded 5 to 8).
inline constexpr uint64_t kInPlaceJoinBytes = uint64_t(8) << 20;
inline constexpr uint64_t kInPlaceSchedulingBytes = uint64_t(64) << 20;

struct DecodeConfig {
  EncodingsIoPtr io;
  vexil_core::cache::FileMetadataCache cache;
  uint32_t batch_size = 1024;
  bool should_validate = false;
  // When set, a batch holding at least 1 MiB of one fixed-width column ends
  // where that column's page ends, so its values stay views of the page read
  // instead of a copy joining two pages; its batches may then be shorter
  // than `batch_size`. Off by default: every batch but the last has
  // `batch_size` rows.
  bool cut_at_wide_page_ends = false;
  // Batches (and whole reads) of at most this many decoded bytes decode (and
  // are scheduled) in the task that awaits them; larger ones on the pools.
  uint64_t in_place_decode_bytes = kDefaultInPlaceDecodeBytes;
  // The column schedulers of the file's 2.1 reads, kept across reads; none:
  // each read sets up its own.
  std::shared_ptr<encodings::structural::StructuralSchedulerCache> structural_schedulers;
};

// ---------------------------------------------------------------------------
// Priorities.

class PriorityRange {
 public:
  virtual ~PriorityRange() = default;
  virtual std::string debug() const = 0;
  virtual void advance(uint64_t num_rows) = 0;
  virtual uint64_t current() const = 0;
  virtual std::unique_ptr<PriorityRange> clone_boxed() const = 0;
};

// Top-level rows: the priority is the number of rows scheduled before.
class SimplePriorityRange final : public PriorityRange {
 public:
  explicit SimplePriorityRange(uint64_t priority = 0) : priority_(priority) {}
  std::string debug() const override;
  void advance(uint64_t num_rows) override { priority_ += num_rows; }
  uint64_t current() const override { return priority_; }
  std::unique_ptr<PriorityRange> clone_boxed() const override {
    return std::make_unique<SimplePriorityRange>(priority_);
  }

 private:
  uint64_t priority_;
};

// Item rows of a list: advances the enclosing rows by the lists passed.
class ListPriorityRange final : public PriorityRange {
 public:
  ListPriorityRange(std::unique_ptr<PriorityRange> base, std::shared_ptr<const std::vector<uint64_t>> offsets)
      : base_(std::move(base)), offsets_(std::move(offsets)) {}
  std::string debug() const override;
  void advance(uint64_t num_rows) override;
  uint64_t current() const override { return base_->current(); }
  std::unique_ptr<PriorityRange> clone_boxed() const override;
  size_t cur_index_into_offsets() const { return cur_index_; }
  uint64_t cur_position() const { return cur_position_; }

 private:
  std::unique_ptr<PriorityRange> base_;
  std::shared_ptr<const std::vector<uint64_t>> offsets_;
  size_t cur_index_ = 0;
  uint64_t cur_position_ = 0;
};

// ---------------------------------------------------------------------------
// Physical pages.

// Decodes rows of one loaded page. Shared by the batch tasks of the page,
// which may call it at the same time.
class PrimitivePageDecoder {
 public:
  virtual ~PrimitivePageDecoder() = default;
  // `num_rows` rows after skipping `rows_to_skip`, counting over the
  // scheduled ranges laid end to end.
  virtual Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const = 0;
};
using PageDecoderPtr = std::shared_ptr<const PrimitivePageDecoder>;

// A page decoder made when its page's reads are queued: it takes the
// answer of the reads, once, before anybody decodes with it.
class LoadingPageDecoder : public PrimitivePageDecoder {
 public:
  // The buffers of the page's reads, one per requested range, in request
  // order. An answer the page cannot use is an error.
  virtual Status take_buffers(io::PageBuffers data) = 0;
};

// A page load: its reads are queued when it is made. Most loads are one
// read and the decoder that takes its answer, kept here as they are: when
// the answer is in, the decoder is had without a wait (`take_ready`). A
// load made of other loads (a page of several buffers decoded together)
// is a task that awaits them. Awaited or taken once.
class PageLoad {
 public:
  using Waiting = Task<Result<PageDecoderPtr>>;
  // A load that failed before any read was queued.
  explicit PageLoad(Error error);
  PageLoad(PendingIo read, std::shared_ptr<LoadingPageDecoder> page);
  PageLoad(Waiting task);
  PageLoad(PageLoad&&) noexcept;
  PageLoad& operator=(PageLoad&&) noexcept;
  ~PageLoad();

  // The decoder or the load's error when no wait is needed (the answer of
  // the read is in, or the load failed at once); nullopt when the load is
  // to be awaited with `wait`.
  std::optional<Result<PageDecoderPtr>> take_ready();
  Waiting wait() &&;

 private:
  struct Read {
    PendingIo read;
    std::shared_ptr<LoadingPageDecoder> page;
  };
  // The error is kept boxed: loads are many and few of them fail.
  std::variant<std::unique_ptr<Error>, Read, Waiting> state_;
};

class PageScheduler {
 public:
  virtual ~PageScheduler() = default;
  virtual void debug_fmt(pv::DebugWriter& w) const = 0;
  // `ranges` count from the page's first row; the reads are submitted
  // before the call returns.
  virtual PageLoad schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoPtr& io,
                                   uint64_t top_level_row) const = 0;
};
using PageSchedulerPtr = std::shared_ptr<const PageScheduler>;
std::string debug_string(const PageScheduler& s);

// ---------------------------------------------------------------------------
// Logical decoders and scheduling.

class LogicalPageDecoder;
class DecodeArrayTask;

struct DrainedTask {
  std::unique_ptr<DecodeArrayTask> task;
  uint64_t num_rows = 0;
  bool has_more = false;
};

// Rows of one loaded page to decode into an array of `type`: what a
// primitive column drains. The decode task of a struct keeps those of its
// children by value, so that a wide struct makes no task object per column.
struct PagePiece {
  col::DataType type;
  PageDecoderPtr page;
  uint64_t skip = 0;
  uint64_t take = 0;
  bool validate = false;
};

class DecodeArrayTask {
 public:
  virtual ~DecodeArrayTask() = default;
  virtual Result<col::ArrayRef> decode() = 0;
};

// The child positions leading from the root to a field, taken from the
// front as a decoder is routed down the tree. Paths are short (one step per
// level of nesting): those of up to `kInline` steps need no allocation, so
// that a read of many columns does not pay one per decoder.
class DecoderPath {
 public:
  static constexpr size_t kInline = 6;
  DecoderPath() = default;
  DecoderPath(std::initializer_list<uint32_t> steps) {
    for (uint32_t s : steps) push_back(s);
  }
  bool empty() const { return head_ == size_; }
  size_t size() const { return size_ - head_; }
  uint32_t front() const { return data()[head_]; }
  uint32_t operator[](size_t i) const { return data()[head_ + i]; }
  void pop_front() { ++head_; }
  void push_back(uint32_t step) {
    if (spill_.empty() && size_ < kInline) {
      inline_[size_++] = step;
      return;
    }
    if (spill_.empty()) spill_.assign(inline_, inline_ + size_);
    spill_.push_back(step);
    ++size_;
  }
  void pop_back() {
    if (size_ == head_) return;
    --size_;
    if (!spill_.empty()) spill_.pop_back();
  }

 private:
  const uint32_t* data() const { return spill_.empty() ? inline_ : spill_.data(); }
  uint32_t inline_[kInline] = {};
  std::vector<uint32_t> spill_;  // the steps, once there are more than kInline
  uint32_t size_ = 0;
  uint32_t head_ = 0;
};

// A decoder whose reads are queued, for the field `path` leads to from the root.
struct DecoderReady {
  std::unique_ptr<LogicalPageDecoder> decoder;
  DecoderPath path;
};
using ScanItem = DecoderReady;

struct ScanLine {
  std::vector<ScanItem> decoders;
  uint64_t rows_scheduled = 0;
};

struct SchedulerMessage {
  uint64_t scheduled_rows = 0;
  std::vector<ScanItem> decoders;
};
using ChannelItem = Result<SchedulerMessage>;
using ScanSender = pv::runtime::UnboundedSender<ChannelItem>;
using ScanReceiver = pv::runtime::Receiver<ChannelItem>;

class SchedulingContext {
 public:
  SchedulingContext(EncodingsIoPtr io, vexil_core::cache::FileMetadataCache cache)
      : io_(std::move(io)), cache_(std::move(cache)) {}
  const EncodingsIoPtr& io() const { return io_; }
  const vexil_core::cache::FileMetadataCache& cache() const { return cache_; }
  const DecoderPath& path() const { return path_; }
  void push_path(uint32_t index);
  void pop_path();
  DecoderReady place_decoder(std::unique_ptr<LogicalPageDecoder> decoder) const;

 private:
  EncodingsIoPtr io_;
  vexil_core::cache::FileMetadataCache cache_;
  DecoderPath path_;
};

class LogicalPageDecoder {
 public:
  virtual ~LogicalPageDecoder() = default;
  virtual std::string debug() const = 0;
  // Hands the decoder of a descendant, `child.path` leading to it from here.
  virtual Status accept_child(DecoderReady child) = 0;
  // Completes once more than `loaded_need` rows (rows 0..loaded_need) are loaded.
  virtual Task<Status> wait_for_loaded(uint64_t loaded_need) = 0;
  // The same without a task, for decoders whose rows are loaded already or
  // whose loads are in: the outcome when no wait is needed, else nullopt
  // (nothing is waited for; `wait_for_loaded` then waits).
  virtual std::optional<Status> loaded_now(uint64_t) { return std::nullopt; }
  virtual uint64_t rows_loaded() const = 0;
  virtual uint64_t rows_unloaded() const = 0;
  virtual uint64_t num_rows() const = 0;
  virtual uint64_t rows_drained() const = 0;
  uint64_t rows_left() const { return num_rows() - rows_drained(); }
  virtual Result<DrainedTask> drain(uint64_t num_rows) = 0;
  // The next rows as a page piece, when they are one (a primitive column's
  // rows within a page); otherwise nullopt, nothing is drained and `drain`
  // gives the rows.
  virtual Result<std::optional<PagePiece>> drain_piece(uint64_t) { return std::optional<PagePiece>(); }
  virtual const col::DataType& data_type() const = 0;
};

class SchedulingJob {
 public:
  virtual ~SchedulingJob() = default;
  virtual void debug_fmt(pv::DebugWriter& w) const = 0;
  // Schedules the next rows: their decoders are appended to `decoders`,
  // one list for a whole scan line however many columns it spans, and the
  // number of rows is returned.
  virtual Result<uint64_t> schedule_next(SchedulingContext& context, const PriorityRange& priority,
                                         std::vector<ScanItem>& decoders) = 0;
  // The next rows as a scan line of their own.
  Result<ScanLine> schedule_next(SchedulingContext& context, const PriorityRange& priority);
  virtual uint64_t num_rows() const = 0;
};

class FieldScheduler : public std::enable_shared_from_this<FieldScheduler> {
 public:
  virtual ~FieldScheduler() = default;
  virtual void debug_fmt(pv::DebugWriter& w) const = 0;
  virtual Task<Status> initialize(PushdownFilter filter, SchedulingContext& context) const;
  virtual Result<std::unique_ptr<SchedulingJob>> schedule_ranges(const std::vector<RowRange>& ranges,
                                                                 const PushdownFilter& filter) const = 0;
  virtual uint64_t num_rows() const = 0;
};
using FieldSchedulerPtr = std::shared_ptr<const FieldScheduler>;
std::string debug_string(const FieldScheduler& s);

// ---------------------------------------------------------------------------
// Building the scheduler tree.

struct ColumnCursor {
  std::vector<ColumnInfoRef> columns;
  std::vector<uint32_t> column_starts;
  size_t position = 0;
  size_t start_index = 0;

  ColumnCursor(std::vector<ColumnInfoRef> cols, std::vector<uint32_t> starts);
  Result<ColumnInfoRef> next_column();
  void skip_to_next_field();
};

struct SchedulerBuildOptions {
  bool validate = false;
};

// Succeeds when `column` is a plain column (the values encoding), the one
// kind `field`'s scheduler can read.
Status check_values_encoding(const ColumnInfo& column, const col::Field& field);
// The synthetic column of the root struct: one Struct page per 4294967295 rows.
ColumnInfoRef make_root_column(uint64_t num_rows);
// The root field: a non-nullable struct "root" of the target's fields,
// marked with "__vexil_decoder_root" = "true".
col::FieldRef make_root_field(const col::Fields& fields);

Result<FieldSchedulerPtr> build_legacy_scheduler(const SchedulerBuildOptions& options, const col::Field& field,
                                                 ColumnCursor& cursor,
                                                 const std::vector<std::pair<uint64_t, uint64_t>>& file_buffers);

// The scheduler of one read.
class DecodeScheduler {
 public:
  // Builds the tree over the columns (the root column is put in front for a
  // legacy read) and initializes it. `num_rows` must be above 0.
  static Task<Result<std::shared_ptr<DecodeScheduler>>> try_new(std::vector<ColumnInfoRef> columns,
                                                                std::vector<uint32_t> column_indices,
                                                                col::SchemaRef target_schema, uint64_t num_rows,
                                                                PushdownFilter filter, EncodingsIoPtr io,
                                                                vexil_core::cache::FileMetadataCache cache);

  // A scheduler over an already built (and initialized) root, such as the
  // items of a list batch.
  static std::shared_ptr<DecodeScheduler> from_root(FieldSchedulerPtr root, vexil_core::cache::FileMetadataCache cache);

  void schedule_ranges(const std::vector<RowRange>& ranges, const PushdownFilter& filter, ScanSender& sender,
                       const EncodingsIoPtr& io) const;
  void schedule_indices(const std::vector<uint64_t>& indices, const PushdownFilter& filter, ScanSender& sender,
                        const EncodingsIoPtr& io) const;
  Result<std::vector<SchedulerMessage>> schedule_ranges_collected(const std::vector<RowRange>& ranges,
                                                                  const PushdownFilter& filter,
                                                                  const EncodingsIoPtr& io,
                                                                  const PriorityRange* priority) const;
  const FieldSchedulerPtr& root() const { return root_; }

 private:
  Status schedule_walk(const std::vector<RowRange>& ranges, const PushdownFilter& filter, const EncodingsIoPtr& io,
                       const PriorityRange* priority, const std::function<bool(ChannelItem)>& emit) const;
  FieldSchedulerPtr root_;
  vexil_core::cache::FileMetadataCache cache_;
};

// Queues `item`; false (with a debug record) when the receiver is gone.
bool send_scan_line(ScanSender& sender, ChannelItem item);

// ---------------------------------------------------------------------------
// Batch streams.

// One batch of the read, its pages loaded. A large batch decodes on a task
// of its own from the moment it is handed out, so several decode at once; a
// small one (`deferred`) decodes in the task that awaits it, where a
// hand-off between threads would cost more than the decode. A batch that
// could not be prepared has no rows and fails with the read's error.
struct BatchTask {
  pv::runtime::JoinHandle<Result<col::RecordBatch>> handle;
  uint32_t num_rows = 0;
  std::optional<Task<Result<col::RecordBatch>>> deferred;

  static BatchTask spawned(pv::runtime::Executor ex, Task<Result<col::RecordBatch>> work, uint32_t num_rows);
  static BatchTask in_place(Task<Result<col::RecordBatch>> work, uint32_t num_rows);
  // The decoded batch or the read's error.
  Task<Result<col::RecordBatch>> into_batch() &&;
};

// Bytes one row of `type` holds when every row holds the same (primitive
// values and fixed-size lists of them); nullopt otherwise.
std::optional<uint64_t> fixed_row_bytes(const col::DataType& type);
// The error of a batch whose rows failed to decode (whatever the kind of
// the decoder's own error): Internal "Error decoding batch: " and its text.
vexil_core::Error decode_batch_error(const vexil_core::Error& e,
                                     vexil_core::Location loc = vexil_core::Location::current());
// Notes at debug level, the first time for a read (`warned` is the read's
// flag, shared by its batches), a batch holding more than 10 MiB.
void note_large_batch(const col::RecordBatch& batch, std::atomic<bool>& warned);
// A guess of the decoded bytes of one row: the fixed widths, and
// `kVariableFieldBytes` for every other field.
inline constexpr uint64_t kVariableFieldBytes = 64;
uint64_t estimated_row_bytes(const col::Schema& schema);
// Whether `num_rows` rows of `row_bytes` each take at most `limit` bytes.
bool decodes_in_place(uint64_t num_rows, uint64_t row_bytes, uint64_t limit = kDefaultInPlaceDecodeBytes);
// Whether a read of `num_rows` rows is scheduled in the task asking for its
// first batch (never with a limit of 0).
bool schedules_in_place(uint64_t num_rows, uint64_t row_bytes, uint64_t limit = kDefaultInPlaceDecodeBytes);
// Whether a batch that copies `copied_bytes`, `joined_bytes` of them joins
// of plain page values, decodes in the awaiting task (never with a limit of
// 0).
bool joins_in_place(uint64_t copied_bytes, uint64_t joined_bytes, uint64_t limit = kDefaultInPlaceDecodeBytes);

class BatchTaskStream {
 public:
  BatchTaskStream(BatchTaskStream&&) noexcept;
  BatchTaskStream& operator=(BatchTaskStream&&) noexcept;
  ~BatchTaskStream();
  // The next batch task; none once the read is complete.
  Task<std::optional<BatchTask>> next();

  struct State;
  explicit BatchTaskStream(std::unique_ptr<State> s);

 private:
  std::unique_ptr<State> state_;
};

// The stream over a channel; `scheduler` is the scheduling task, waited for
// when the stream ends.
BatchTaskStream make_batch_stream(col::SchemaRef target_schema, uint64_t num_rows, uint32_t batch_size,
                                  ScanReceiver receiver,
                                  std::optional<pv::runtime::JoinHandle<void>> scheduler = std::nullopt,
                                  bool cut_at_wide_page_ends = false);
BatchTaskStream empty_batch_stream();
// A stream whose batch tasks come from `next` (none at the end); the 2.1
// read path makes its tasks this way.
BatchTaskStream make_generated_batch_stream(std::function<Task<std::optional<BatchTask>>()> next);

// The decode entry: never fails itself; every error reaches the consumer
// as a failing batch task. `column_indices` are the positions in `columns`
// where each top-level field (and, for structs, each child) resumes.
BatchTaskStream open_decode_stream(std::vector<ColumnInfoRef> columns, RowSelection selection, PushdownFilter filter,
                                   std::vector<uint32_t> column_indices,
                                   const vexil_core::datatypes::Schema& target_schema, DecodeConfig config);
BatchTaskStream open_decode_stream(std::vector<ColumnInfoRef> columns, RowSelection selection, PushdownFilter filter,
                                   std::vector<uint32_t> column_indices, col::SchemaRef target_schema,
                                   DecodeConfig config);

// Every batch of a stream, or the first error.
Task<Result<std::vector<col::RecordBatch>>> collect_batches(BatchTaskStream stream);

// The decode set-up of reads over the same columns of one 2.0 file: the
// scheduler tree over the columns, built and initialized once, and the
// target schema. Nothing in it changes once built, so any number of reads
// may go through it at once; each read builds only its own scheduling job
// and decoders.
class PreparedDecode {
 public:
  // `file_rows` is the row count of the file (above 0). Columns of a 2.1
  // file are refused with `NotSupported`.
  static Task<Result<std::shared_ptr<const PreparedDecode>>> try_new(std::vector<ColumnInfoRef> columns,
                                                                     std::vector<uint32_t> column_indices,
                                                                     col::SchemaRef target_schema, uint64_t file_rows,
                                                                     EncodingsIoPtr io,
                                                                     vexil_core::cache::FileMetadataCache cache);
  // A read of `selection` without a filter, as `open_decode_stream` over the
  // same columns would give it. `config.io` is the I/O of this read.
  BatchTaskStream open(RowSelection selection, DecodeConfig config) const;
  const col::SchemaRef& schema() const { return schema_; }
  const std::vector<ColumnInfoRef>& columns() const { return columns_; }
  const std::vector<uint32_t>& column_indices() const { return column_indices_; }

 private:
  std::shared_ptr<const DecodeScheduler> scheduler_;
  col::SchemaRef schema_;
  std::vector<ColumnInfoRef> columns_;
  std::vector<uint32_t> column_indices_;
};

// Column starts for a schema whose fields take columns 0, 1, 2, ... in
// depth-first order (a 2.0 file read whole): one entry per field of the
// pre-order walk.
std::vector<uint32_t> default_column_indices(const col::Schema& schema);

}  // namespace vexil_encoding::decoder

namespace vexil_encoding {
using decoder::BatchTask;
using decoder::BatchTaskStream;
using decoder::ColumnInfo;
using decoder::ColumnInfoRef;
using decoder::DecodeConfig;
using decoder::DecodeScheduler;
using decoder::FieldScheduler;
using decoder::open_decode_stream;
using decoder::PageInfo;
using decoder::RowRange;
using decoder::RowSelection;
}  // namespace vexil_encoding
