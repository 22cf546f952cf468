// Binary and string columns of 2.0 files whose pages are lists of bytes: an
// offsets column and a column of UInt8 items, read by the list machinery;
// this layer hands out the field's own binary or string arrays over the
// list's offsets and bytes.
#include <fmt/format.h>

#include "pv/base/utf8.h"
#include "pv/tracing/tracing.h"
#include "vexil_encoding/encodings/logical/list.h"
#include "vexil_encoding/encodings/logical/logical.h"
#include "vexil_encoding/errors.h"

namespace vexil_encoding::encodings::logical {

using decoder::DecodeArrayTask;
using decoder::DecoderReady;
using decoder::DrainedTask;
using decoder::LogicalPageDecoder;
using decoder::PriorityRange;
using decoder::ScanLine;
using decoder::SchedulingContext;
using decoder::SchedulingJob;
using vexil_core::Error;

namespace {

constexpr std::string_view kTarget = "vexil_encoding::encodings::logical::binary";

// O is the width of the list's offsets, int32_t or int64_t. The offsets are not rebased to zero:
// they keep pointing into the whole values buffer, so that buffer is passed on untrimmed. For a
// sliced list with offsets 3, 5, 9, row 0 is still bytes 3 to 5.
template <class O>
Result<col::ArrayRef> binary_from_list(const col::GenericListArray<O>& list, const col::DataType& type) {
  const auto* bytes = dynamic_cast<const col::UInt8Array*>(list.values().get());
  if (!bytes) return pv::Err(Error::internal("a list of bytes holds " + list.values()->type().to_string() + " items"));
  auto offsets = list.value_offsets();
  // n counts offsets, one more than the rows. Reading offsets[0] and offsets[n - 1] relies on at
  // least one entry being present, even for a list of no rows.
  const size_t n = offsets.size();
  const O first = offsets[0], last = offsets[n - 1];
  // The order of the tests matters: once first is known not to be negative and last not to be
  // below it, casting last to unsigned cannot change its value.
  if (first < 0 || last < first || uint64_t(last) > uint64_t(bytes->len()))
    return pv::Err(corrupt_page("the offsets of a list of bytes lie outside its bytes"));
  // Buffer 0 holds the offsets of the unsliced array, so the list's own offset has to be skipped,
  // and both arguments are in bytes. With a list offset of 2, 3 rows and 4-byte offsets, the slice
  // starts at byte 8 and is 16 bytes long.
  auto offsets_buffer = list.data().buffer(0).slice(size_t(list.offset()) * sizeof(O), n * sizeof(O));
  auto values = bytes->values_buffer();
  const bool utf8 = type.id() == col::TypeId::Utf8 || type.id() == col::TypeId::LargeUtf8;
  if (utf8) {
    std::string_view text(reinterpret_cast<const char*>(values.data()), values.size());
    // Bytes before first or after last belong to no row of this list, so they are left out of the
    // check and cannot fail it.
    std::string_view used = text.substr(size_t(first), size_t(last - first));
    if (!pv::is_valid_utf8(used))
      return pv::Err(invalid_input(fmt::format("a {} column holds bytes that are not valid UTF-8", type.to_string())));
    // Text that is valid as a whole can still be cut inside a character: the two bytes C3 A9 are
    // valid together, but offsets 0, 1, 2 would give two broken strings. The first and last
    // offsets need no test, because the run between them has just been found valid. Writing i + 1
    // < n avoids subtracting from an unsigned count.
    for (size_t i = 1; i + 1 < n; ++i)
      if (!pv::is_utf8_boundary(text, size_t(offsets[i])))
        return pv::Err(invalid_input(
            fmt::format("the offset {} of a {} column splits a character", offsets[i], type.to_string())));
  }
  // A list row becomes one binary row, so the list's null mask fits the result as it stands.
  auto nulls = list.nulls();
  using vexil_core::error_from_arrow_error;
  switch (type.id()) {
    case col::TypeId::Binary:
    case col::TypeId::Utf8:
      // The branch is compiled just for the matching offset width, since the 32-bit arrays cannot
      // take 64-bit offsets. Asking for Binary or Utf8 over a large list therefore breaks out of
      // the switch and ends in the error below.
      if constexpr (sizeof(O) == 4) {
        if (type.id() == col::TypeId::Binary) {
          auto r = col::BinaryArray::try_new(std::move(offsets_buffer), std::move(values), nulls);
          if (!r) return pv::Err(error_from_arrow_error(r.error()));
          return col::ArrayRef(std::move(r).value());
        }
        auto r = col::StringArray::try_new(std::move(offsets_buffer), std::move(values), nulls);
        if (!r) return pv::Err(error_from_arrow_error(r.error()));
        return col::ArrayRef(std::move(r).value());
      }
      break;
    case col::TypeId::LargeBinary:
    case col::TypeId::LargeUtf8:
      // The mirror case: the large types need 8-byte offsets, and a list with 4-byte offsets is
      // refused rather than widened.
      if constexpr (sizeof(O) == 8) {
        if (type.id() == col::TypeId::LargeBinary) {
          auto r = col::LargeBinaryArray::try_new(std::move(offsets_buffer), std::move(values), nulls);
          if (!r) return pv::Err(error_from_arrow_error(r.error()));
          return col::ArrayRef(std::move(r).value());
        }
        auto r = col::LargeStringArray::try_new(std::move(offsets_buffer), std::move(values), nulls);
        if (!r) return pv::Err(error_from_arrow_error(r.error()));
        return col::ArrayRef(std::move(r).value());
      }
      break;
    default:
      break;
  }
  // Reached by types that are neither binary nor string, and by a type whose offset width differs
  // from the list's.
  return pv::Err(Error::internal("Binary decoder does not support this data type"));
}

// Puts off the conversion until decode() runs, so bad offsets or invalid UTF-8 are reported there
// and not when the rows are drained.
class BinaryDecodeTask final : public DecodeArrayTask {
 public:
  BinaryDecodeTask(std::unique_ptr<DecodeArrayTask> inner, col::DataType type)
      : inner_(std::move(inner)), type_(std::move(type)) {}
  Result<col::ArrayRef> decode() override {
    auto list = PV_TRY(inner_->decode());
    return list_of_bytes_to_binary(*list, type_);
  }

 private:
  std::unique_ptr<DecodeArrayTask> inner_;
  col::DataType type_;
};

// Presents a page of byte lists as a page of binary values. One list is one value, so the row
// counts and load requests of the inner decoder apply without translation; what changes is the
// reported type and the task that drain() returns.
class BinaryPageDecoder final : public LogicalPageDecoder {
 public:
  BinaryPageDecoder(std::unique_ptr<LogicalPageDecoder> inner, col::DataType type)
      : inner_(std::move(inner)), type_(std::move(type)) {}
  std::string debug() const override {
    return fmt::format("BinaryPageDecoder {{ inner: {}, data_type: {} }}", inner_->debug(), type_.to_string());
  }
  Status accept_child(DecoderReady) override {
    return pv::Err(
        Error::internal(fmt::format("The decoder {} does not expect children but received a child", debug())));
  }
  Task<Status> wait_for_loaded(uint64_t need) override { return inner_->wait_for_loaded(need); }
  uint64_t rows_loaded() const override { return inner_->rows_loaded(); }
  uint64_t rows_unloaded() const override { return inner_->num_rows() - inner_->rows_loaded(); }
  uint64_t num_rows() const override { return inner_->num_rows(); }
  uint64_t rows_drained() const override { return inner_->rows_drained(); }
  // The task gets its own copy of the type, so it does not depend on this decoder staying alive.
  // The row count and the has_more flag pass through as the inner decoder gave them.
  Result<DrainedTask> drain(uint64_t n) override {
    auto d = PV_TRY(inner_->drain(n));
    return DrainedTask{std::make_unique<BinaryDecodeTask>(std::move(d.task), type_), d.num_rows, d.has_more};
  }
  const col::DataType& data_type() const override { return type_; }

 private:
  std::unique_ptr<LogicalPageDecoder> inner_;
  col::DataType type_;
};

// Lets the inner list job do the scheduling and then wraps the page decoders it produced. The
// scheduler pointer may be null and serves debug output alone, where a plain name stands in for
// it.
class BinarySchedulingJob final : public SchedulingJob {
 public:
  BinarySchedulingJob(std::shared_ptr<const FieldScheduler> scheduler, col::DataType type,
                      std::unique_ptr<SchedulingJob> inner)
      : scheduler_(std::move(scheduler)), type_(std::move(type)), inner_(std::move(inner)) {}
  void debug_fmt(pv::DebugWriter& w) const override {
    w.record("BinarySchedulingJob")
        .field_with("scheduler",
                    [&](pv::DebugWriter& w) {
                      if (scheduler_)
                        scheduler_->debug_fmt(w);
                      else
                        w.write("BinaryFieldScheduler");
                    })
        .field_with("inner", [&](pv::DebugWriter& w) { inner_->debug_fmt(w); })
        .finish();
  }
  Result<uint64_t> schedule_next(SchedulingContext& context, const PriorityRange& priority,
                                 std::vector<decoder::ScanItem>& decoders) override {
    // The vector belongs to the caller and may already hold decoders of other work. Remembering
    // its size limits the wrapping to the new ones: with 2 entries on arrival and 3 appended,
    // entries 2, 3 and 4 are wrapped. If the inner job fails, PV_TRY returns before anything is
    // wrapped.
    const size_t first = decoders.size();
    const uint64_t rows = PV_TRY(inner_->schedule_next(context, priority, decoders));
    for (size_t i = first; i < decoders.size(); ++i)
      decoders[i].decoder = std::make_unique<BinaryPageDecoder>(std::move(decoders[i].decoder), type_);
    return rows;
  }
  uint64_t num_rows() const override { return inner_->num_rows(); }

 private:
  std::shared_ptr<const FieldScheduler> scheduler_;
  col::DataType type_;
  std::unique_ptr<SchedulingJob> inner_;
};

}  // namespace

// Chooses the offset width from the array's actual kind, not from the requested type;
// binary_from_list then checks that the two agree.
Result<col::ArrayRef> list_of_bytes_to_binary(const col::Array& list, const col::DataType& type) {
  if (const auto* l = col::as_list(list)) return binary_from_list(*l, type);
  if (const auto* l = col::as_large_list(list)) return binary_from_list(*l, type);
  return pv::Err(Error::internal("Binary decoder does not support this data type"));
}

void BinaryFieldScheduler::debug_fmt(pv::DebugWriter& w) const {
  w.record("BinaryFieldScheduler")
      .field_with("varbin_scheduler", [&](pv::DebugWriter& w) { varbin_scheduler_->debug_fmt(w); })
      .field_with("data_type", [&](pv::DebugWriter& w) { w.write(data_type_.to_string()); })
      .finish();
}

// The ranges pass through unchanged, because rows of the field and rows of the list are the same.
// The lock() yields null when no shared_ptr owns this scheduler, which the job accepts.
Result<std::unique_ptr<SchedulingJob>> BinaryFieldScheduler::schedule_ranges(const std::vector<RowRange>& ranges,
                                                                             const PushdownFilter& filter) const {
  PV_TRACE(kTarget, "Scheduling binary for {} ranges", ranges.size());
  auto inner = PV_TRY(varbin_scheduler_->schedule_ranges(ranges, filter));
  return std::unique_ptr<SchedulingJob>(
      std::make_unique<BinarySchedulingJob>(weak_from_this().lock(), data_type_, std::move(inner)));
}

// Here column holds the offsets, and the bytes are in the column the cursor yields next. The type
// is checked before the cursor moves, so an unsupported field consumes no further column. Utf8 and
// Binary are read with int32 offsets, LargeUtf8 and LargeBinary with int64.
Result<FieldSchedulerPtr> build_binary_as_list(const decoder::ColumnInfo& column, const col::Field& field,
                                               decoder::ColumnCursor& cursor,
                                               const std::vector<std::pair<uint64_t, uint64_t>>& file_buffers) {
  const col::DataType& type = field.type();
  const bool large = type.id() == col::TypeId::LargeBinary || type.id() == col::TypeId::LargeUtf8;
  if (!large && type.id() != col::TypeId::Binary && type.id() != col::TypeId::Utf8)
    return pv::Err(not_supported(
        fmt::format("the column `{}` of type {} cannot be read as lists of bytes", field.name(), type.to_string())));
  PV_TRY(decoder::check_values_encoding(column, field));
  auto bytes_column = PV_TRY(cursor.next_column());
  // The items are declared non-nullable: a missing value is a null list, not a list with null
  // bytes.
  auto item = col::Field::make("item", col::DataType::uint8(), false);
  PV_TRY(decoder::check_values_encoding(*bytes_column, *item));
  auto bytes =
      PV_TRY(PrimitiveFieldScheduler::make(bytes_column->index, col::DataType::uint8(), bytes_column->page_infos,
                                           bytes_column->buffer_offsets_and_sizes, file_buffers, false));
  auto list = PV_TRY(make_list_scheduler(column, std::move(bytes), item,
                                         large ? col::DataType::int64() : col::DataType::int32(), file_buffers));
  return FieldSchedulerPtr(std::make_shared<BinaryFieldScheduler>(std::move(list), type));
}

// The caller has already built the items scheduler, so no cursor is needed. A type other than
// LargeList gets int32 offsets, and the list scheduler is returned unwrapped because the field
// itself is a list.
Result<FieldSchedulerPtr> build_list(const decoder::ColumnInfo& column, const col::Field& field,
                                     FieldSchedulerPtr items,
                                     const std::vector<std::pair<uint64_t, uint64_t>>& file_buffers) {
  const col::DataType& type = field.type();
  auto offset_type = type.id() == col::TypeId::LargeList ? col::DataType::int64() : col::DataType::int32();
  auto list = PV_TRY(make_list_scheduler(column, std::move(items), type.item_field(), offset_type, file_buffers));
  return FieldSchedulerPtr(std::move(list));
}

}  // namespace vexil_encoding::encodings::logical
