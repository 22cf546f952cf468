// Fixed-size lists (the items of `dimension` values per row) and strings of
// one common width (the bytes only, offsets rebuilt on read).
#include <fmt/format.h>

#include <cstring>

#include "pv/tracing/tracing.h"
#include "vexil_encoding/encodings/physical/physical.h"
#include "vexil_encoding/errors.h"
#include "vexil_encoding/format.h"

namespace vexil_encoding::encodings::physical {

using data::FixedSizeListBlock;
using data::FixedWidthDataBlock;
using data::VariableWidthBlock;
using pv::runtime::Task;

namespace {

// Turns an error found while scheduling into a page load. Both schedule_ranges methods return a
// PageLoad rather than a Result, so the caller meets this failure when it awaits the load, in the
// same place as a failed read.
Task<Result<PageDecoderPtr>> failed_load(vexil_core::Error e) { co_return pv::Err(std::move(e)); }

// Serves the rows of a list page from a decoder that counts in items. Each decode call multiplies
// the row numbers by dimension_ and wraps the flat items in a list block. With dimension 3,
// skipping 2 rows and reading 4 asks the items decoder for 12 items after the first 6.
class FixedListPageDecoder final : public PrimitivePageDecoder {
 public:
  FixedListPageDecoder(PageDecoderPtr items, uint64_t dimension) : items_(std::move(items)), dimension_(dimension) {}
  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    auto child = PV_TRY(items_->decode(rows_to_skip * dimension_, num_rows * dimension_));
    return DataBlock(FixedSizeListBlock{std::make_unique<DataBlock>(std::move(child)), dimension_});
  }

 private:
  PageDecoderPtr items_;
  uint64_t dimension_;
};

// Waits for the items, then wraps their decoder. The parameters are taken by value because a
// coroutine can be suspended here: they live in its frame, so the load does not reach back into
// the scheduler that started it.
Task<Result<PageDecoderPtr>> load_list(PageLoad items, uint64_t dimension) {
  auto r = co_await std::move(items).wait();
  if (!r) co_return pv::Err(std::move(r).error());
  co_return PageDecoderPtr(std::make_shared<FixedListPageDecoder>(std::move(r).value(), dimension));
}

// Rebuilds strings from a page that stores their bytes alone. As each row has the same width, row
// i starts at i * width_, and the offsets can be computed per decode call instead of being read. A
// null row takes up a full slot here as well.
class FixedSizeBinaryDecoder final : public PrimitivePageDecoder {
 public:
  FixedSizeBinaryDecoder(PageDecoderPtr bytes, uint64_t width, uint32_t bytes_per_offset)
      : bytes_(std::move(bytes)), width_(width), bytes_per_offset_(bytes_per_offset) {}
  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    auto inner = PV_TRY(bytes_->decode(rows_to_skip * width_, num_rows * width_));
    auto* fw = std::get_if<FixedWidthDataBlock>(&inner.variant());
    if (!fw) return pv::Err(corrupt_page("the bytes of a fixed-size binary page are not fixed-width"));
    VexilBuffer offsets;
    if (bytes_per_offset_ == 4) {
      // Checked before the offsets are built, since the last one equals num_rows * width_ and
      // would not fit an int32_t. At width 16, 134217727 rows give 2147483632 bytes and pass; one
      // row more gives 2147483648 and is refused.
      if (num_rows * width_ > uint64_t(INT32_MAX))
        return pv::Err(invalid_input("too many bytes for 32-bit offsets in one fixed-size binary decode"));
      // One more offset than rows, so that the last entry closes the last row. Three rows of width
      // 4 give 0, 4, 8, 12; zero rows still give the single offset 0.
      std::vector<int32_t> o(size_t(num_rows) + 1);
      for (size_t i = 0; i < o.size(); ++i) o[i] = int32_t(i * width_);
      offsets = VexilBuffer::from_typed_list(std::move(o));
    } else if (bytes_per_offset_ == 8) {
      std::vector<int64_t> o(size_t(num_rows) + 1);
      for (size_t i = 0; i < o.size(); ++i) o[i] = int64_t(i * width_);
      offsets = VexilBuffer::from_typed_list(std::move(o));
    } else {
      return pv::Err(not_supported("Unsupported offsets type"));
    }
    return DataBlock(VariableWidthBlock{std::move(fw->data), std::move(offsets), uint8_t(bytes_per_offset_ * 8),
                                        num_rows, statistics::new_block_info()});
  }

 private:
  PageDecoderPtr bytes_;
  uint64_t width_;
  uint32_t bytes_per_offset_;
};

Task<Result<PageDecoderPtr>> load_fsb(PageLoad bytes, uint64_t width, uint32_t bytes_per_offset) {
  auto r = co_await std::move(bytes).wait();
  if (!r) co_return pv::Err(std::move(r).error());
  co_return PageDecoderPtr(std::make_shared<FixedSizeBinaryDecoder>(std::move(r).value(), width, bytes_per_offset));
}

// Scales row ranges to item or byte ranges, keeping their number and order: rows 2..5 with factor
// 3 become 6..15. Both ends are checked for overflow, and one bad range voids the whole answer,
// because a wrapped bound would silently point at other data.
std::optional<std::vector<RowRange>> scale_ranges(std::span<const RowRange> ranges, uint64_t factor) {
  std::vector<RowRange> out;
  for (const auto& r : ranges) {
    uint64_t s = 0, e = 0;
    if (__builtin_mul_overflow(r.start, factor, &s) || __builtin_mul_overflow(r.end, factor, &e)) return std::nullopt;
    out.push_back(RowRange{s, e});
  }
  return out;
}

// Widens offsets of either size to 64 bits. The values are copied out with memcpy because the
// buffer need not be aligned for O. The caller must have checked that it holds `count` offsets;
// nothing here does.
template <typename O>
std::vector<uint64_t> read_offsets(const VexilBuffer& buffer, uint64_t count) {
  std::vector<uint64_t> out(static_cast<size_t>(count));
  const uint8_t* p = buffer.data();
  for (uint64_t i = 0; i < count; ++i) {
    O v;
    std::memcpy(&v, p + i * sizeof(O), sizeof(O));
    out[size_t(i)] = uint64_t(v);
  }
  return out;
}

// The values as `width` bytes each. Null rows may hold no bytes: their
// slots are filled with zeros, so every row keeps its place.
Result<VexilBuffer> fixed_width_bytes(VariableWidthBlock& vw, uint64_t width) {
  const uint64_t n = vw.num_values, per = vw.bits_per_offset / 8;
  if ((per != 4 && per != 8) || vw.offsets.size() < (n + 1) * per)
    return pv::Err(vexil_core::Error::internal("a variable-width block without its offsets"));
  auto offsets = per == 4 ? read_offsets<uint32_t>(vw.offsets, n + 1) : read_offsets<uint64_t>(vw.offsets, n + 1);
  // The first offset need not be 0, so lengths and the slice below are taken relative to it.
  const uint64_t base = offsets[0];
  bool dense = offsets[size_t(n)] >= base && offsets[size_t(n)] - base == n * width;
  // The right total is not enough, so each row is looked at too. At width 4 the offsets 0, 3, 8
  // span 8 bytes, just as two full rows would, yet the rows have 3 and 5 bytes.
  for (uint64_t i = 0; dense && i < n; ++i) dense = offsets[size_t(i + 1)] - offsets[size_t(i)] == width;
  if (dense) return vw.data.slice_bytes(base, n * width);
  // Reached when some row is not exactly `width` bytes. At width 4, offsets 0, 4, 4, 8 put rows 0
  // and 2 at bytes 0 and 8 and leave bytes 4..8 zero for row 1. An empty value is accepted without
  // asking whether the row is null, as this block carries no validity; any other length is an
  // error.
  std::vector<uint8_t> out(size_t(n * width), 0);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t start = offsets[size_t(i)], end = offsets[size_t(i + 1)];
    if (end < start || end > vw.data.size() || (end != start && end - start != width))
      return pv::Err(vexil_core::Error::internal(
          fmt::format("a fixed-size binary page was given a value of {} bytes, not {}", end - start, width)));
    if (end > start) std::memcpy(out.data() + i * width, vw.data.data() + start, size_t(width));
  }
  return VexilBuffer(std::move(out));
}

}  // namespace

void FslEncoder::debug_fmt(pv::DebugWriter& w) const {
  w.record("FslEncoder")
      .field_with("items_encoder", [&](pv::DebugWriter& w) { items_encoder_->debug_fmt(w); })
      .field("dimension", dimension_)
      .finish();
}

// Hands the child block to the items encoder together with the item type, and wraps both the
// result and its description in a list of dimension_. buffer_index goes through by reference, so
// the numbering of buffers carries on across nested encoders.
Result<EncodedArray> FslEncoder::encode(DataBlock data, const col::DataType& data_type, uint32_t& buffer_index) const {
  if (data_type.id() != col::TypeId::FixedSizeList)
    return pv::Err(vexil_core::Error::internal(
        fmt::format("Expected fixed size list data type and got {}", data_type.to_string())));
  auto* fsl = std::get_if<FixedSizeListBlock>(&data.variant());
  if (!fsl) return pv::Err(vexil_core::Error::internal(fmt::format("FslEncoder was given a {} block", data.name())));
  col::DataType item_type = data_type.item_type();
  auto items = PV_TRY(items_encoder_->encode(std::move(*fsl->child), item_type, buffer_index));
  return EncodedArray{DataBlock(FixedSizeListBlock{std::make_unique<DataBlock>(std::move(items.data)), dimension_}),
                      format::fixed_size_list_encoding(dimension_, std::move(items.encoding))};
}

void FixedListScheduler::debug_fmt(pv::DebugWriter& w) const {
  w.record("FixedListScheduler")
      .field_with("items_scheduler", [&](pv::DebugWriter& w) { items_scheduler_->debug_fmt(w); })
      .field("dimension", dimension_)
      .finish();
}

PageLoad FixedListScheduler::schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoPtr& io,
                                             uint64_t top_level_row) const {
  auto items = scale_ranges(ranges, dimension_);
  if (!items) return failed_load(corrupt_page("fixed-size list rows overflow"));
  // front() and back() need at least one range. scale_ranges yields one output per input, so this
  // test covers `ranges` as well.
  if (!items->empty())
    PV_TRACE("vexil_encoding::encodings::physical::fixed_size_list",
             "Expanding {} fsl ranges across {}..{} to item ranges across {}..{}", ranges.size(), ranges.front().start,
             ranges.back().end, items->front().start, items->back().end);
  // top_level_row is passed on unscaled: it counts rows of the top level, not items.
  return load_list(items_scheduler_->schedule_ranges(*items, io, top_level_row), dimension_);
}

void FixedSizeBinaryEncoder::debug_fmt(pv::DebugWriter& w) const {
  w.record("FixedSizeBinaryEncoder")
      .field_with("bytes_encoder", [&](pv::DebugWriter& w) { bytes_encoder_->debug_fmt(w); })
      .field("byte_width", byte_width_)
      .finish();
}

Result<EncodedArray> FixedSizeBinaryEncoder::encode(DataBlock data, const col::DataType&,
                                                    uint32_t& buffer_index) const {
  auto* vw = std::get_if<VariableWidthBlock>(&data.variant());
  if (!vw) return pv::Err(vexil_core::Error::internal("FixedSizeBinaryEncoder expects a variable-width block"));
  auto value_bytes = PV_TRY(fixed_width_bytes(*vw, byte_width_));
  // The strings become n * byte_width_ values of 8 bits, not n wide values. FixedSizeBinaryDecoder
  // depends on this unit, as it asks its inner decoder for rows times width.
  FixedWidthDataBlock bytes{std::move(value_bytes), 8, vw->num_values * byte_width_, statistics::new_block_info()};
  auto inner = PV_TRY(bytes_encoder_->encode(DataBlock(std::move(bytes)),
                                             col::DataType::fixed_size_binary(int32_t(byte_width_)), buffer_index));
  return EncodedArray{std::move(inner.data),
                      format::fixed_size_binary_encoding(std::move(inner.encoding), uint32_t(byte_width_))};
}

void FixedSizeBinaryPageScheduler::debug_fmt(pv::DebugWriter& w) const {
  w.record("FixedSizeBinaryPageScheduler")
      .field_with("bytes_scheduler", [&](pv::DebugWriter& w) { bytes_scheduler_->debug_fmt(w); })
      .field("byte_width", byte_width_)
      .field("bytes_per_offset", bytes_per_offset_)
      .finish();
}

PageLoad FixedSizeBinaryPageScheduler::schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoPtr& io,
                                                       uint64_t top_level_row) const {
  // The inner scheduler counts in bytes, hence the scaling by byte_width_. bytes_per_offset_ has
  // no part in the reading; it just decides how wide the rebuilt offsets are.
  auto bytes = scale_ranges(ranges, byte_width_);
  if (!bytes) return failed_load(corrupt_page("fixed-size binary rows overflow"));
  return load_fsb(bytes_scheduler_->schedule_ranges(*bytes, io, top_level_row), byte_width_, bytes_per_offset_);
}

}  // namespace vexil_encoding::encodings::physical
