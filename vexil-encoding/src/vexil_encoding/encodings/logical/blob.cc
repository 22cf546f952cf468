// Blob columns: descriptions written as a packed struct column, the bytes
// placed out of line by the writer, and read back range by range.
#include "vexil_encoding/encodings/logical/blob.h"

#include <cstring>
#include <span>

#include <fmt/format.h>

#include "pv/tracing/tracing.h"
#include "vexil_encoding/encodings/logical/logical.h"
#include "vexil_encoding/errors.h"
#include "vexil_core/encoding_urls.h"
#include "vexil_encoding/format.h"

namespace vexil_encoding::encodings::logical {

using decoder::DecodeArrayTask;
using decoder::DecoderReady;
using decoder::DrainedTask;
using decoder::LogicalPageDecoder;
using decoder::PriorityRange;
using decoder::ScanLine;
using decoder::SchedulingContext;
using decoder::SchedulingJob;
using encoder::EncodedColumn;
using encoder::EncodeTask;
using vexil_core::Error;

namespace {

// The order of the two fields is a contract: maybe_encode() fills position first and size second,
// and load_descriptions() reads them back by column index.
const col::Fields& description_children() {
  static const col::Fields fields{col::Field::make("position", col::DataType::uint64(), false),
                                  col::Field::make("size", col::DataType::uint64(), false)};
  return fields;
}

// Joins separately read blobs into one array. A row without bytes contributes an empty buffer and
// so repeats the previous offset: sizes 3, 0, 2 give offsets 0, 3, 3, 5. decode() empties blobs_
// and moves validity_ away, so a task can be decoded once.
class BlobArrayDecodeTask final : public DecodeArrayTask {
 public:
  BlobArrayDecodeTask(std::vector<pv::Bytes> blobs, std::optional<col::NullBuffer> validity)
      : blobs_(std::move(blobs)), validity_(std::move(validity)) {}
  Result<col::ArrayRef> decode() override {
    std::vector<int64_t> offsets{0};
    offsets.reserve(blobs_.size() + 1);
    uint64_t total = 0;
    for (const auto& b : blobs_) {
      total += b.size();
      offsets.push_back(int64_t(total));
    }
    std::vector<uint8_t> values;
    values.resize(size_t(total));
    size_t at = 0;
    for (auto& b : blobs_) {
      // An empty buffer may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (b.size()) std::memcpy(values.data() + at, b.data(), b.size());
      at += b.size();
    }
    // The bytes now live in values, so the source buffers are let go before the array is built.
    blobs_.clear();
    auto r =
        col::LargeBinaryArray::try_new(col::Buffer::from_vector(offsets),
                                       col::Buffer(pv::Bytes::from_vector(std::move(values))), std::move(validity_));
    if (!r) return pv::Err(vexil_core::error_from_arrow_error(r.error()));
    return col::ArrayRef(std::move(r).value());
  }

 private:
  std::vector<pv::Bytes> blobs_;
  std::optional<col::NullBuffer> validity_;
};

// Reads a page in two stages: first all its descriptions, then the blobs they point at, as far as
// the caller asks. loaded_ and validity_ are queues holding the rows from rows_drained_ up to
// rows_loaded_, front first, and have to stay in step. Loading appends to the back and draining
// removes from the front.
class BlobFieldDecoder final : public LogicalPageDecoder {
 public:
  BlobFieldDecoder(std::unique_ptr<LogicalPageDecoder> descriptions, EncodingsIoPtr io, uint64_t base_priority)
      : descriptions_(std::move(descriptions)),
        io_(std::move(io)),
        num_rows_(descriptions_->num_rows()),
        base_priority_(base_priority) {}

  std::string debug() const override {
    return fmt::format("BlobFieldDecoder {{ num_rows: {}, rows_loaded: {}, rows_drained: {}, .. }}", num_rows_,
                       rows_loaded_, rows_drained_);
  }
  Status accept_child(DecoderReady) override {
    return pv::Err(
        Error::internal(fmt::format("The decoder {} does not expect children but received a child", debug())));
  }

  Task<Status> wait_for_loaded(uint64_t need) override {
    // A failure is kept and returned again on later calls. load() adds to validity_ and raises
    // rows_loaded_ before its read completes, so a retry after a failed read would take those rows
    // for loaded.
    if (error_) co_return pv::Err(vexil_core::clone_error(*error_));
    auto st = co_await load(need);
    if (!st) error_.emplace(vexil_core::clone_error(st.error()));
    co_return st;
  }

  uint64_t rows_loaded() const override { return rows_loaded_; }
  uint64_t rows_unloaded() const override { return num_rows_ - rows_loaded_; }
  uint64_t num_rows() const override { return num_rows_; }
  uint64_t rows_drained() const override { return rows_drained_; }

  Result<DrainedTask> drain(uint64_t n) override {
    if (error_) return pv::Err(vexil_core::clone_error(*error_));
    // Rows whose blobs have not arrived cannot be handed out; without this check the iterators
    // below would run past the end of the queues.
    if (n > loaded_.size() || n > validity_.size())
      return pv::Err(Error::internal("a blob decoder was drained past the rows it loaded"));
    // Moves the first n buffers into the task, after which the emptied entries are erased so that
    // row rows_drained_ is again at the front.
    std::vector<pv::Bytes> blobs(std::make_move_iterator(loaded_.begin()),
                                 std::make_move_iterator(loaded_.begin() + ptrdiff_t(n)));
    loaded_.erase(loaded_.begin(), loaded_.begin() + ptrdiff_t(n));
    col::BooleanBufferBuilder bits(n);
    for (uint64_t i = 0; i < n; ++i) bits.append(validity_[i]);
    validity_.erase(validity_.begin(), validity_.begin() + ptrdiff_t(n));
    rows_drained_ += n;
    // has_more is measured against the whole page, not against what is loaded: after draining 4
    // loaded rows of a 10-row page it is still true.
    return DrainedTask{
        std::make_unique<BlobArrayDecodeTask>(std::move(blobs), col::NullBuffer::from_bits_if_nulls(bits.finish())), n,
        rows_drained_ < num_rows_};
  }
  // Matches the 64-bit offsets that the decode task builds.
  const col::DataType& data_type() const override {
    static const col::DataType t = col::DataType::large_binary();
    return t;
  }

 private:
  // The descriptions of the whole page, checked against the file before
  // anything is read through them: a damaged description would otherwise
  // ask the store for bytes far past the file's end, and for the memory to
  // hold them.
  Task<Status> load_descriptions() {
    // Taking the decoder into a local frees it when this coroutine ends. It also means the
    // function can run once; descriptions_loaded_ and the kept error prevent a second run.
    auto d = std::move(descriptions_);
    const uint64_t n = d->num_rows();
    // The wait takes the index of the last row needed, not a count. For an empty page n - 1 would
    // wrap round to the largest uint64_t.
    if (n > 0) {
      auto st = co_await d->wait_for_loaded(n - 1);
      if (!st) co_return st;
    }
    auto drained = d->drain(n);
    if (!drained) co_return pv::Err(std::move(drained).error());
    auto array = drained.value().task->decode();
    if (!array) co_return pv::Err(std::move(array).error());
    const auto* s = col::as_struct(*array.value());
    // A result that is not a two-column struct leaves both pointers null, so a wrong shape, a
    // wrong column type and a wrong length all end in the one error below.
    const auto* pos = s && s->num_columns() == 2 ? dynamic_cast<const col::UInt64Array*>(s->column(0).get()) : nullptr;
    const auto* size = s && s->num_columns() == 2 ? dynamic_cast<const col::UInt64Array*>(s->column(1).get()) : nullptr;
    if (!pos || !size || uint64_t(pos->len()) != n || uint64_t(size->len()) != n)
      co_return pv::Err(corrupt_page("the descriptions of a blob column did not decode to (position, size) rows"));
    const auto file_size = io_->file_size();
    positions_.assign(pos->values().begin(), pos->values().end());
    sizes_.assign(size->values().begin(), size->values().end());
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t p = positions_[i], z = sizes_[i];
      // Without bytes there is no place in the file to check. The position may then be a mere
      // marker, such as the 1 that maybe_encode() writes for a null row.
      if (z == 0) continue;
      uint64_t end = 0;
      // The overflow test comes first, since a wrapped sum could look like a small, valid end:
      // position 2^64 - 1 with size 2 would end at 1. When the file size is unknown, overflow is
      // the one thing tested.
      if (__builtin_add_overflow(p, z, &end) || (file_size && end > *file_size))
        co_return pv::Err(
            corrupt_page(fmt::format("the blob of row {} lies at {}..+{}, outside the file of {} bytes", i, p, z,
                                     file_size ? std::to_string(*file_size) : std::string("unknown"))));
    }
    // Set after the last row has passed, so load() never builds ranges from unchecked positions.
    descriptions_loaded_ = true;
    co_return Status();
  }

  // need is a row index, so need = 4 asks for five rows, capped at the page's row count.
  // UINT64_MAX means the whole page and is handled apart because adding 1 to it would give 0. A
  // call for rows already loaded, or on an empty page, returns without a read.
  Task<Status> load(uint64_t need) {
    if (!descriptions_loaded_) {
      auto st = co_await load_descriptions();
      if (!st) co_return st;
    }
    const uint64_t target = std::min(num_rows_, need == UINT64_MAX ? num_rows_ : need + 1);
    if (target <= rows_loaded_) co_return Status();
    const uint64_t first = rows_loaded_;
    // Every row is one range of the request, null and empty rows included:
    // theirs are the zero-length ranges their descriptions name.
    std::vector<io::ByteRange> ranges;
    const size_t count = size_t(target - first);
    ranges.reserve(count);
    // The mask covers just the rows of this request, so its bits count from first: row r is bit r
    // - first.
    const auto valid = vexil_core::encoding::blob_validity(std::span(positions_).subspan(size_t(first), count),
                                                           std::span(sizes_).subspan(size_t(first), count));
    for (uint64_t r = first; r < target; ++r) {
      validity_.push_back(valid.value(size_t(r - first)));
      // This addition cannot overflow: rows with a size were checked when the descriptions were
      // loaded, and the others add zero.
      ranges.push_back(io::ByteRange{positions_[r], positions_[r] + sizes_[r]});
    }
    rows_loaded_ = target;
    // Taken now because ranges is moved into the request on the next line.
    const size_t requested = ranges.size();
    // The priority follows the row at which the read starts: with a base of 1000 and first = 40 it
    // is 1040, so later parts of a page get higher numbers.
    auto pending = io_->submit_request(std::move(ranges), base_priority_ + first);
    auto r = co_await pending.wait();
    if (!r) co_return pv::Err(std::move(r).error());
    auto buffers = std::move(r).value();
    // Buffers are matched to rows by position alone. A missing one would shift later blobs onto
    // the wrong rows and put loaded_ out of step with validity_.
    if (buffers.size() != requested)
      co_return pv::Err(corrupt_page("a blob read returned fewer buffers than ranges"));
    for (auto& b : buffers) loaded_.push_back(std::move(b));
    co_return Status();
  }

  std::unique_ptr<LogicalPageDecoder> descriptions_;
  bool descriptions_loaded_ = false;
  EncodingsIoPtr io_;
  std::vector<uint64_t> positions_, sizes_;
  std::deque<pv::Bytes> loaded_;
  std::deque<bool> validity_;
  std::optional<Error> error_;
  // Copied from the description decoder at construction, because that decoder is given up once the
  // descriptions are read. It must stay declared after descriptions_, from which it is
  // initialised.
  uint64_t num_rows_;
  uint64_t rows_loaded_ = 0;
  uint64_t rows_drained_ = 0;
  uint64_t base_priority_;
};

// Schedules the reads of the descriptions and puts a BlobFieldDecoder over each page decoder that
// results. The blobs cannot be requested yet, as their positions are unknown until the
// descriptions are decoded, so the decoder receives the I/O handle and issues those reads itself.
class BlobFieldSchedulingJob final : public SchedulingJob {
 public:
  explicit BlobFieldSchedulingJob(std::unique_ptr<SchedulingJob> descriptions_job)
      : descriptions_job_(std::move(descriptions_job)) {}
  void debug_fmt(pv::DebugWriter& w) const override {
    w.record("BlobFieldSchedulingJob")
        .field_with("descriptions_job", [&](pv::DebugWriter& w) { descriptions_job_->debug_fmt(w); })
        .finish();
  }
  Result<uint64_t> schedule_next(SchedulingContext& context, const PriorityRange& priority,
                                 std::vector<decoder::ScanItem>& decoders) override {
    const size_t first = decoders.size();
    const uint64_t rows = PV_TRY(descriptions_job_->schedule_next(context, priority, decoders));
    // Gives each new decoder the priority of its own first row. From a current priority of 1000,
    // pages of 100 and 50 rows get bases 1000 and 1100. Entries that were in the vector before
    // this call are left alone.
    uint64_t counter = priority.current();
    for (size_t i = first; i < decoders.size(); ++i) {
      auto& d = decoders[i];
      // Read before the next line moves the decoder into its wrapper.
      const uint64_t n = d.decoder->num_rows();
      d.decoder = std::make_unique<BlobFieldDecoder>(std::move(d.decoder), context.io(), counter);
      counter += n;
    }
    return rows;
  }
  uint64_t num_rows() const override { return descriptions_job_->num_rows(); }

 private:
  std::unique_ptr<SchedulingJob> descriptions_job_;
};

}  // namespace

// The struct is declared non-nullable because a null blob is expressed through its position and
// size. The writer's descriptions and build_blob() have to agree on this layout.
const col::FieldRef& blob_description_field() {
  static const col::FieldRef f = col::Field::make("description", col::DataType::struct_(description_children()), false,
                                                  {{"vexil-encoding:packed", "true"}});
  return f;
}

// Replaces each value by a (position, size) pair and passes the pairs to the description encoder,
// while the bytes go to the out-of-line buffers. If the next free position is 128, the rows "abc",
// null and "" become (128, 3), (1, 0) and (0, 0). Since null and empty both have size 0, the
// position is what tells them apart.
Result<std::vector<EncodeTask>> BlobFieldEncoder::maybe_encode(col::ArrayRef array, encoder::OutOfLineBuffers& external,
                                                               encoder::RepDefBuilder* repdef, uint64_t row_number,
                                                               uint64_t num_rows) {
  const auto* b = dynamic_cast<const col::LargeBinaryArray*>(array.get());
  if (!b || array->type().id() != col::TypeId::LargeBinary)
    return pv::Err(invalid_input("Expected large_binary and received " + array->type().to_string()));
  const int64_t n = b->len();
  std::vector<uint64_t> positions, sizes;
  positions.reserve(size_t(n));
  sizes.reserve(size_t(n));
  auto offsets = b->value_offsets();
  const pv::Bytes& bytes = b->value_data().bytes();
  for (int64_t i = 0; i < n; ++i) {
    // Tested before the offsets, because a null row usually spans no bytes either and would
    // otherwise be recorded as an empty value.
    if (b->is_null(i)) {
      positions.push_back(1);
      sizes.push_back(0);
      continue;
    }
    const int64_t start = offsets[size_t(i)], end = offsets[size_t(i) + 1];
    if (end == start) {
      positions.push_back(0);
      sizes.push_back(0);
      continue;
    }
    // Adds this row's bytes as a buffer of their own. The returned size excludes alignment
    // padding, so the reader gets back the exact length.
    auto [p, z] = external.add_buffer(buffer::VexilBuffer(bytes.slice(size_t(start), size_t(end - start))));
    positions.push_back(p);
    sizes.push_back(z);
  }
  // No null mask is passed: the pairs already carry the nulls.
  auto descriptions = col::StructArray::try_new(
      description_children(),
      {col::UInt64Array::from_values(std::move(positions)), col::UInt64Array::from_values(std::move(sizes))},
      std::nullopt);
  if (!descriptions) return pv::Err(vexil_core::error_from_arrow_error(descriptions.error()));
  return description_encoder_->maybe_encode(std::move(descriptions).value(), external, repdef, row_number, num_rows);
}

Result<std::vector<EncodeTask>> BlobFieldEncoder::flush(encoder::OutOfLineBuffers& external) {
  return description_encoder_->flush(external);
}

// Lets the description encoder finish and then marks its column as a blob column by nesting the
// encoding it chose inside a blob encoding. Nothing else in the column changes.
Task<Result<std::vector<EncodedColumn>>> BlobFieldEncoder::finish(encoder::OutOfLineBuffers& external) {
  auto r = co_await description_encoder_->finish(external);
  if (!r) co_return pv::Err(std::move(r).error());
  auto columns = std::move(r).value();
  // The wrapping applies to columns[0], so a different number of columns, including none, must be
  // refused first.
  if (columns.size() != 1)
    co_return pv::Err(Error::internal(
        fmt::format("the description column of a blob gave {} columns where one was expected", columns.size())));
  ::pb::vexil::encodings::ColumnEncoding wrapped;
  // The old encoding is moved inside before the wrapper takes its place; the reverse order would
  // lose it.
  wrapped.set_blob().inner = std::move(columns[0].encoding);
  columns[0].encoding = std::move(wrapped);
  co_return columns;
}

void BlobFieldScheduler::debug_fmt(pv::DebugWriter& w) const {
  w.record("BlobFieldScheduler")
      .field_with("descriptions_scheduler", [&](pv::DebugWriter& w) { descriptions_scheduler_->debug_fmt(w); })
      .finish();
}

// The context is held by reference across the await, so the caller must keep it alive until the
// task completes.
Task<Status> BlobFieldScheduler::initialize(decoder::PushdownFilter filter, SchedulingContext& context) const {
  co_return co_await descriptions_scheduler_->initialize(std::move(filter), context);
}

// The ranges select descriptions, and blobs are later read for the descriptions that come back.
// Rows outside the ranges therefore cause no blob reads.
Result<std::unique_ptr<SchedulingJob>> BlobFieldScheduler::schedule_ranges(
    const std::vector<decoder::RowRange>& ranges, const decoder::PushdownFilter& filter) const {
  auto job = PV_TRY(descriptions_scheduler_->schedule_ranges(ranges, filter));
  return std::unique_ptr<SchedulingJob>(std::make_unique<BlobFieldSchedulingJob>(std::move(job)));
}

// The column is scheduled with the description type and not with the field's own type, since its
// pages store positions and sizes. The field's type is checked just for being some kind of byte
// array.
Result<decoder::FieldSchedulerPtr> build_blob(const decoder::ColumnInfo& column, const col::Field& field,
                                              const std::vector<std::pair<uint64_t, uint64_t>>& file_buffers) {
  if (!field.type().is_byte_array())
    return pv::Err(invalid_input(
        fmt::format("the blob column `{}` is read into a field of type {}", field.name(), field.type().to_string())));
  auto descriptions =
      PV_TRY(PrimitiveFieldScheduler::make(column.index, blob_description_field()->type(), column.page_infos,
                                           column.buffer_offsets_and_sizes, file_buffers, false));
  return decoder::FieldSchedulerPtr(std::make_shared<BlobFieldScheduler>(std::move(descriptions)));
}

}  // namespace vexil_encoding::encodings::logical
