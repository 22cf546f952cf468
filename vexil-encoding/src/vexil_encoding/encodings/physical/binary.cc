// Variable-width values: a page of u64 end positions (nulls marked by adding
// the null adjustment) and a page of the bytes. Reading rows takes two
// rounds: the indices of the rows, then exactly the bytes they cover.
#include <cstring>

#include <fmt/format.h>

#include "vexil_encoding/encodings/physical/physical.h"
#include "vexil_encoding/errors.h"
#include "vexil_encoding/format.h"

namespace vexil_encoding::encodings::physical {

using data::AllNullDataBlock;
using data::FixedWidthDataBlock;
using data::NullableDataBlock;
using data::VariableWidthBlock;
using pv::runtime::Task;
using vexil_core::Error;

namespace {

// Wraps an error as a page load, because schedule_ranges has no error return of its own; the
// caller sees the failure when it awaits the load.
Task<Result<PageDecoderPtr>> failed_load(Error e) { co_return pv::Err(std::move(e)); }

// Serves batches from indices that were read and normalized up front. Row numbers count through
// the scheduled ranges laid end to end, not through the page.
class BinaryValuesPageDecoder final : public PrimitivePageDecoder {
 public:
  BinaryValuesPageDecoder(DecodedIndices indices, uint32_t offset_bits, PageDecoderPtr bytes)
      : indices_(std::move(indices)), offset_bits_(offset_bits), bytes_(std::move(bytes)) {}

  // With offsets 0, 3, 3, 8, decode(1, 2) has base 3 and total 5: the batch's offsets become 0, 0,
  // 5 and its bytes come from bytes_->decode(3, 5).
  Result<DataBlock> decode(uint64_t k, uint64_t m) const override {
    const auto& off = indices_.offsets;
    // A batch of m rows needs m + 1 offsets, the first being where row k starts.
    if (k + m + 1 > off.size()) return pv::Err(Error::internal("binary page decode past the scheduled rows"));
    const uint64_t base = off[k], total = off[k + m] - base;
    VexilBuffer offsets;
    if (offset_bits_ == 32) {
      // Offsets past 2^31 - 1 would wrap and point into the wrong bytes:
      // such a read is refused rather than answered with garbled values.
      if (total > uint64_t(INT32_MAX))
        return pv::Err(invalid_input(
            fmt::format("{} bytes of strings in one batch do not fit 32-bit offsets; use a smaller batch", total)));
      std::vector<int32_t> o(size_t(m) + 1);
      for (uint64_t i = 0; i <= m; ++i) o[i] = int32_t(off[k + i] - base);
      offsets = VexilBuffer::from_typed_list(std::move(o));
    } else {
      std::vector<int64_t> o(size_t(m) + 1);
      for (uint64_t i = 0; i <= m; ++i) o[i] = int64_t(off[k + i] - base);
      offsets = VexilBuffer::from_typed_list(std::move(o));
    }
    VexilBuffer bytes;
    // When none of the scheduled rows has bytes, bytes_ is null, so it may be used only for a
    // batch that covers some.
    if (total > 0) {
      if (!bytes_) return pv::Err(corrupt_page("a binary page has bytes but none were read"));
      // To the bytes decoder each byte is a row. The base is a position in the requested byte
      // ranges joined together, which matches because the offsets were accumulated over those
      // ranges in the same order.
      auto block = PV_TRY(bytes_->decode(base, total));
      auto* fw = std::get_if<FixedWidthDataBlock>(&block.variant());
      if (!fw) return pv::Err(corrupt_page("the bytes of a binary page are not fixed-width"));
      bytes = std::move(fw->data);
    }
    DataBlock values(VariableWidthBlock{std::move(bytes), std::move(offsets), uint8_t(offset_bits_), m,
                                        statistics::new_block_info()});
    // A batch without nulls goes out as a plain block, even if other batches of the page have
    // some.
    bool any_null = false;
    for (uint64_t i = 0; i < m && !any_null; ++i) any_null = !indices_.validity[size_t(k + i)];
    if (!any_null) return values;
    // Bits start out null and are set for valid rows, lowest bit first: 10 rows take 2 bytes, and
    // row 9 is bit 1 of the second.
    std::vector<uint8_t> bits(size_t((m + 7) / 8), 0);
    for (uint64_t i = 0; i < m; ++i)
      if (indices_.validity[size_t(k + i)]) bits[i / 8] |= uint8_t(1u << (i % 8));
    return DataBlock(NullableDataBlock{std::make_unique<DataBlock>(std::move(values)), VexilBuffer(std::move(bits)),
                                       statistics::new_block_info()});
  }

 private:
  DecodedIndices indices_;
  uint32_t offset_bits_;
  PageDecoderPtr bytes_;
};

// Checks the width, count and byte length before copying, so that later code can index the result
// by row count alone.
Result<std::vector<uint64_t>> block_to_u64(DataBlock block, uint64_t expected) {
  auto* fw = std::get_if<FixedWidthDataBlock>(&block.variant());
  if (!fw || fw->bits_per_value != 64 || fw->num_values != expected || fw->data.size() < expected * 8)
    return pv::Err(corrupt_page("the indices of a binary page are not 64-bit values"));
  std::vector<uint64_t> out(static_cast<size_t>(expected));
  // Skipped for zero values, where the source or target pointer may be null and must not reach
  // memcpy.
  if (expected) std::memcpy(out.data(), fw->data.data(), size_t(expected * 8));
  return out;
}

// Second round: the indices have been requested; read them, then request the bytes.
Task<Result<PageDecoderPtr>> binary_second_round(PageLoad indices_load, std::vector<RowRange> ranges, uint64_t n_idx,
                                                 PageSchedulerPtr bytes_scheduler, uint32_t offset_bits,
                                                 uint64_t null_adjustment, EncodingsIoPtr io, uint64_t priority) {
  auto indices_decoder = co_await std::move(indices_load).wait();
  if (!indices_decoder) co_return pv::Err(std::move(indices_decoder).error());
  // The decoder numbers rows from the start of what was scheduled, so 0 to n_idx takes in the
  // indices of all ranges in one run.
  auto block = indices_decoder.value()->decode(0, n_idx);
  if (!block) co_return pv::Err(std::move(block).error());
  auto fetched = block_to_u64(std::move(block).value(), n_idx);
  if (!fetched) co_return pv::Err(std::move(fetched).error());
  auto decoded = normalize_binary_indices(ranges, fetched.value(), null_adjustment);
  if (!decoded) co_return pv::Err(std::move(decoded).error());
  PageDecoderPtr bytes;
  // Rows that are all empty or null cover no bytes: the second read is skipped and the decoder
  // gets a null bytes pointer.
  if (!decoded.value().byte_ranges.empty()) {
    auto bytes_load = bytes_scheduler->schedule_ranges(decoded.value().byte_ranges, io, priority);
    auto r = co_await std::move(bytes_load).wait();
    if (!r) co_return pv::Err(std::move(r).error());
    bytes = std::move(r).value();
  }
  co_return PageDecoderPtr(
      std::make_shared<BinaryValuesPageDecoder>(std::move(decoded).value(), offset_bits, std::move(bytes)));
}

// Two failures can come back: the task itself ending abnormally, reported as an internal error, or
// the load's own result, which is passed on unchanged.
Task<Result<PageDecoderPtr>> join_load(pv::runtime::JoinHandle<Result<PageDecoderPtr>> handle) {
  auto r = co_await handle.join();
  if (!r) co_return pv::Err(Error::internal("a page load task ended abnormally: " + r.error().message));
  co_return std::move(r).value();
}

}  // namespace

// Turns stored end positions into running offsets, validity flags and the byte ranges to read.
// Take rows of 3 bytes, null and 2 bytes, stored as 3, 9, 5 with adjustment 6. Range 1 to 3
// fetches all three: 3 is where row 1 starts, 9 is a null ending at 3, and 5 is a valid row. The
// byte range is 3 to 5 and the offsets grow by 0, then 2.
Result<DecodedIndices> normalize_binary_indices(const std::vector<RowRange>& ranges, std::span<const uint64_t> fetched,
                                                uint64_t null_adjustment) {
  DecodedIndices out;
  // Gives the real end position of a row, null or not; a null row ends where the row before it
  // did.
  auto position = [&](uint64_t v) { return v >= null_adjustment ? v - null_adjustment : v; };
  size_t c = 0;
  for (const auto& r : ranges) {
    // Refusing empty ranges also guarantees at least one index per range, so xs[0] and xs[count -
    // 1] exist below.
    if (r.end <= r.start) return pv::Err(corrupt_page("an empty row range was asked of a binary page"));
    uint64_t len = r.size();
    // Must agree with what schedule_ranges requested: a range not starting at row 0 brings one
    // extra index, the end of the row before it.
    size_t first = c, count = r.start == 0 ? size_t(len) : size_t(len + 1);
    if (first + count > fetched.size()) return pv::Err(corrupt_page("a binary page returned too few indices"));
    c += count;
    auto xs = fetched.subspan(first, count);
    uint64_t f = r.start == 0 ? 0 : position(xs[0]);
    uint64_t l = position(xs[count - 1]);
    if (l < f) return pv::Err(corrupt_page("the indices of a binary page decrease"));
    // A range whose rows hold no bytes adds nothing to read. The offsets stay right without it,
    // since it would not have moved them.
    if (f != l) out.byte_ranges.push_back(RowRange{f, l});
    uint64_t last = out.offsets.back();
    uint64_t prev = 0;
    size_t j0 = 0;
    if (r.start == 0) {
      // Most often the first range, but a take naming row 0 twice gives a
      // second one: its rows follow the bytes of the ranges before it, so
      // the offsets go on from theirs rather than start again.
      prev = position(xs[0]);
      last += prev;
      out.offsets.push_back(last);
      out.validity.push_back(xs[0] < null_adjustment);
      j0 = 1;
    } else {
      // This index belongs to the row before the range: it only marks where the first wanted row
      // starts, so it adds neither an offset nor a validity flag.
      prev = position(xs[0]);
      j0 = 1;
    }
    for (size_t j = j0; j < count; ++j) {
      uint64_t p = position(xs[j]);
      // The earlier check compared just the two ends of the range. A dip in between would make the
      // unsigned p - prev wrap to a huge length.
      if (p < prev) return pv::Err(corrupt_page("the indices of a binary page decrease"));
      last += p - prev;
      out.offsets.push_back(last);
      out.validity.push_back(xs[j] < null_adjustment);
      prev = p;
    }
  }
  return out;
}

void BinaryEncoder::debug_fmt(pv::DebugWriter& w) const {
  w.record("BinaryEncoder")
      .field_with("indices_encoder", [&](pv::DebugWriter& w) { indices_encoder_->debug_fmt(w); })
      .field("compression_config", compression_config_)
      .field_with("buffer_compressor",
                  [&](pv::DebugWriter& w) {
                    if (!buffer_compressor_) {
                      w.write("None");
                    } else {
                      w.write("Some(");
                      buffer_compressor_->debug_fmt(w);
                      w.write(")");
                    }
                  })
      .finish();
}

// Stores one end position per row, without the leading offset, and marks nulls inside those
// positions instead of in a separate bitmap. The indices go through their own encoder; the bytes
// are compressed if a compressor is set.
Result<EncodedArray> BinaryEncoder::encode(DataBlock data, const col::DataType& data_type,
                                           uint32_t& buffer_index) const {
  VexilBuffer offsets, bytes, validity;
  uint8_t offset_bits = 32;
  uint64_t n = 0;
  bool has_validity = false;
  // All nulls are rewritten as zero offsets with an all-zero bitmap, so the common path below
  // handles them. Four rows with 32-bit offsets need 5 * 4 = 20 bytes; the total is then 0, the
  // adjustment 1, and each stored index 1.
  if (auto* an = std::get_if<AllNullDataBlock>(&data.variant())) {
    n = an->num_values;
    offset_bits = (data_type.id() == col::TypeId::Binary || data_type.id() == col::TypeId::Utf8) ? 32 : 64;
    offsets = VexilBuffer(std::vector<uint8_t>(size_t((n + 1) * offset_bits / 8), 0));
    validity = VexilBuffer(std::vector<uint8_t>(size_t((n + 7) / 8), 0));
    has_validity = true;
  } else {
    VariableWidthBlock* vw = nullptr;
    if (auto* nb = std::get_if<NullableDataBlock>(&data.variant())) {
      vw = std::get_if<VariableWidthBlock>(&nb->data->variant());
      validity = std::move(nb->nulls);
      has_validity = true;
    } else {
      vw = std::get_if<VariableWidthBlock>(&data.variant());
    }
    if (!vw) return pv::Err(Error::internal(fmt::format("Expected variable width data block but got {}", data.name())));
    n = vw->num_values;
    offset_bits = vw->bits_per_offset;
    offsets = std::move(vw->offsets);
    bytes = std::move(vw->data);
  }
  // The reads below copy from raw memory without bounds checks, so all n + 1 offsets must be
  // present first.
  if (offsets.size() < (n + 1) * offset_bits / 8)
    return pv::Err(Error::internal("variable-width block offsets too short"));
  std::vector<uint64_t> indices(static_cast<size_t>(n));
  const uint8_t* op = offsets.data();
  auto read = [&](uint64_t i) -> int64_t {
    if (offset_bits == 32) {
      int32_t v;
      std::memcpy(&v, op + i * 4, 4);
      return v;
    }
    int64_t v;
    std::memcpy(&v, op + i * 8, 8);
    return v;
  };
  // Summing the lengths gives each row's end: lengths 3, 0 and 2 become 3, 3 and 5.
  uint64_t total = 0;
  for (uint64_t i = 0; i < n; ++i) {
    total += uint64_t(read(i + 1) - read(i));
    indices[size_t(i)] = total;
  }
  uint64_t null_adjustment = 0;
  if (n > 0) {
    // The limit keeps the largest marked index, total + null_adjustment or 2 * total + 1, within
    // 64 bits.
    if (total >= uint64_t(INT64_MAX))
      return pv::Err(Error::internal("Indices array with strings up to 2^63 is too large for this encoding"));
    // One more than the largest end position, so a stored value at or above it can only be a null.
    // With ends 3, 3, 5 the adjustment is 6, and a null second row is stored as 3 + 6 = 9. It
    // depends on the final total, hence the separate pass over the rows.
    null_adjustment = total + 1;
    if (has_validity) {
      const uint8_t* vb = validity.data();
      for (uint64_t i = 0; i < n; ++i)
        if (!((vb[i / 8] >> (i % 8)) & 1)) indices[size_t(i)] += null_adjustment;
    }
  }
  FixedWidthDataBlock idx{VexilBuffer::from_typed_list(std::move(indices)), 64, n, statistics::new_block_info()};
  auto encoded_indices =
      PV_TRY(indices_encoder_->encode(DataBlock(std::move(idx)), col::DataType::uint64(), buffer_index));
  // The indices encoder may choose a narrower width. It must still be fixed-width and at most 64
  // bits, because its buffer and width are placed in the offsets slot of the block returned below.
  auto* enc_fw = std::get_if<FixedWidthDataBlock>(&encoded_indices.data.variant());
  if (!enc_fw || enc_fw->bits_per_value > 64)
    return pv::Err(Error::internal("the indices encoder of a binary page must give fixed-width data"));
  if (buffer_compressor_) {
    std::vector<uint8_t> compressed;
    PV_TRY(buffer_compressor_->compress(bytes.as_bytes(), compressed));
    bytes = VexilBuffer(std::move(compressed));
  }
  // Taken after the indices encoder has claimed its buffers, so the bytes are numbered behind
  // them.
  uint32_t bytes_index = buffer_index++;
  std::optional<pb::Compression> compression;
  if (compression_config_) {
    pb::Compression c;
    c.scheme = std::string(compression_scheme_name(compression_config_->scheme));
    c.level = compression_config_->level;
    compression = std::move(c);
  }
  auto encoding =
      format::binary_encoding(std::move(encoded_indices.encoding),
                              format::flat_encoding(8, bytes_index, std::move(compression)), null_adjustment);
  // From here the block is only a carrier for two encoded buffers: its offsets are the encoded
  // indices, nulls still marked, n of them rather than n + 1.
  uint64_t bits = enc_fw->bits_per_value;
  return EncodedArray{DataBlock(VariableWidthBlock{std::move(bytes), std::move(enc_fw->data), uint8_t(bits), n,
                                                   statistics::new_block_info()}),
                      std::move(encoding)};
}

void BinaryPageScheduler::debug_fmt(pv::DebugWriter& w) const {
  w.record("BinaryPageScheduler")
      .field_with("indices_scheduler", [&](pv::DebugWriter& w) { indices_scheduler_->debug_fmt(w); })
      .field_with("bytes_scheduler", [&](pv::DebugWriter& w) { bytes_scheduler_->debug_fmt(w); })
      .field("offsets_type", pv::DebugRaw{offset_bits_ == 32 ? "Int32" : "Int64"})
      .field("null_adjustment", null_adjustment_)
      .finish();
}

// Requests the indices at once and leaves the bytes to a second task, as their ranges are unknown
// until the indices arrive.
PageLoad BinaryPageScheduler::schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoPtr& io,
                                              uint64_t top_level_row) const {
  std::vector<RowRange> index_ranges;
  uint64_t n_idx = 0;
  for (const auto& r : ranges) {
    if (r.end <= r.start) return failed_load(corrupt_page("an empty row range was asked of a binary page"));
    // A row starts where the previous one ends, so one index more is read in front: rows 5 to 8
    // need indices 4 to 8, four values for three rows. Row 0 starts at byte 0 and needs no extra.
    RowRange ir{r.start == 0 ? 0 : r.start - 1, r.end};
    n_idx += ir.size();
    index_ranges.push_back(ir);
  }
  auto indices = indices_scheduler_->schedule_ranges(index_ranges, io, top_level_row);
  // The second round outlives this call, so it owns its arguments; the ranges are copied out of
  // the span, whose memory belongs to the caller.
  auto handle = pv::runtime::spawn_joinable(
      pv::runtime::io_executor(),
      binary_second_round(std::move(indices), std::vector<RowRange>(ranges.begin(), ranges.end()), n_idx,
                          bytes_scheduler_, offset_bits_, null_adjustment_, io, top_level_row));
  return join_load(std::move(handle));
}

}  // namespace vexil_encoding::encodings::physical
