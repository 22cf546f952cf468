// Fixed-width values, 1-bit bitmaps and plain bit-packed pages.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <boost/container/small_vector.hpp>

#include "pv/tracing/tracing.h"
#include "vexil_encoding/encodings/physical/physical.h"
#include "vexil_encoding/errors.h"
#include "vexil_encoding/format.h"

namespace vexil_encoding::encodings::physical {

using data::FixedWidthDataBlock;
using io::ByteRange;
using io::PendingIo;
using pv::runtime::Task;
using vexil_core::Error;

// Logs how many reads a page makes and the span from the lowest start to the highest end. Reads of
// 100..200 and 500..600 are logged as 2 ranges across 100..600.
void trace_page_reads(std::string_view target, std::span<const io::ByteRange> reads, bool spread) {
  // The empty test must come before front() below. The level test spares the loop when tracing is
  // off.
  if (reads.empty() || !pv::tracing::enabled(pv::tracing::Level::trace)) return;
  uint64_t first = reads.front().start, last = reads.front().end;
  for (const auto& r : reads) {
    first = std::min(first, r.start);
    last = std::max(last, r.end);
  }
  if (spread)
    PV_TRACE(target, "Scheduling I/O for {} ranges spread across byte range {}..{}", reads.size(), first, last);
  else
    PV_TRACE(target, "Scheduling I/O for {} ranges across byte range {}..{}", reads.size(), first, last);
}

namespace {

// Adds the remainder test after dividing, because the usual a + b - 1 could wrap for a large a. b
// must not be 0.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// The byte ranges of a page's reads, most often one: lent to the I/O for
// the call, which copies what it keeps.
using PageReads = boost::container::small_vector<ByteRange, 1>;
std::span<const ByteRange> lend(const PageReads& reads) { return {reads.data(), reads.size()}; }

// Checked a * b.
bool mul_overflows(uint64_t a, uint64_t b, uint64_t& out) { return __builtin_mul_overflow(a, b, &out); }

// Checks that each range runs forward and that its last bit lies inside the buffer. Three rows of
// 5 bits need 15 bits, so 2 bytes pass and 1 byte fails. The schedulers call it before they
// compute byte positions, so their products of row and width cannot overflow.
Status check_ranges_in(std::span<const RowRange> ranges, uint64_t bits_per_row, uint64_t buffer_size,
                       std::string_view what) {
  for (const auto& r : ranges) {
    uint64_t end_bits = 0;
    if (r.end < r.start || mul_overflows(r.end, bits_per_row, end_bits) || ceil_div(end_bits, 8) > buffer_size)
      return pv::Err(corrupt_page(fmt::format("{} page of {} bytes cannot hold rows {}..{} of {} bits", what,
                                              buffer_size, r.start, r.end, bits_per_row)));
  }
  return {};
}

// Bytes [skip, skip + take) of the concatenation of `pieces`: shared without
// a copy when they lie in one piece, else copied into one new buffer.
Result<VexilBuffer> gather(std::span<const pv::Bytes> pieces, uint64_t skip, uint64_t take, uint64_t bytes_per_value) {
  std::vector<uint8_t> out;
  bool started = false;
  for (const auto& p : pieces) {
    if (take == 0) break;
    // The piece lies wholly before the wanted bytes. A piece that ends exactly at skip is passed
    // over too, as are empty pieces.
    if (p.size() <= skip) {
      skip -= p.size();
      continue;
    }
    uint64_t n = std::min<uint64_t>(take, p.size() - skip);
    // Everything wanted lies in this one piece, so a slice of it is returned. With pieces of 40
    // and 40 bytes, skip 8 and take 16 share the first one; skip 32 and take 16 copy 8 bytes from
    // each.
    if (!started && n == take) return VexilBuffer::from_shared_bytes(p.slice(size_t(skip), size_t(n)), bytes_per_value);
    if (!started) {
      out.reserve(size_t(take));
      started = true;
    }
    out.insert(out.end(), p.data() + skip, p.data() + skip + n);
    take -= n;
    // The skip applies only to the first piece used; later ones are read from their start.
    skip = 0;
  }
  // Bytes still wanted after the last piece mean that the read or the page came up short.
  if (take != 0) return pv::Err(corrupt_page("a page returned fewer bytes than its rows need"));
  return VexilBuffer(std::move(out));
}

// An uncompressed page: the bytes of the requested rows as they came.
class ValuePageDecoder final : public LoadingPageDecoder {
 public:
  explicit ValuePageDecoder(uint64_t bytes_per_value) : bytes_per_value_(bytes_per_value) {}

  Status take_buffers(io::PageBuffers data) override {
    data_ = std::move(data);
    return {};
  }

  // The rows count from the start of the requested ranges laid end to end, not from the start of
  // the page. For 4-byte values, skipping 3 rows and taking 5 gathers bytes 12..32 of the pieces.
  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    auto out = PV_TRY(gather(std::span<const pv::Bytes>(data_.data(), data_.size()), rows_to_skip * bytes_per_value_,
                             num_rows * bytes_per_value_, bytes_per_value_));
    // Decoded values go to arrays: no statistics record is made for them.
    return DataBlock(FixedWidthDataBlock{std::move(out), bytes_per_value_ * 8, num_rows, nullptr});
  }

 private:
  io::PageBuffers data_;
  uint64_t bytes_per_value_;
};

// A compressed page: the whole buffer came, and is decompressed on the
// first decode; the pieces of the requested rows are kept for later ones.
class CompressedValuePageDecoder final : public LoadingPageDecoder {
 public:
  CompressedValuePageDecoder(std::vector<RowRange> uncompressed_ranges, uint64_t bytes_per_value,
                             CompressionConfig config)
      : uncompressed_ranges_(std::move(uncompressed_ranges)), bytes_per_value_(bytes_per_value), config_(config) {}

  Status take_buffers(io::PageBuffers data) override {
    data_ = std::move(data);
    return {};
  }

  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    uint64_t skip = rows_to_skip * bytes_per_value_, take = num_rows * bytes_per_value_;
    VexilBuffer out;
    {
      // decode is const and may be called from several threads, so the lock covers both the one
      // decompression and the use of its kept pieces.
      std::lock_guard lock(mu_);
      if (!uncompressed_) {
        if (data_.empty()) return pv::Err(corrupt_page("a compressed value page returned no buffer"));
        // Ranges may come in any order, so the largest end is sought. Byte ranges 40..80 and
        // 200..240 need 240 decompressed bytes, and the slices below rely on that length.
        uint64_t needed = 0;
        for (const auto& r : uncompressed_ranges_) needed = std::max(needed, r.end);
        std::vector<uint8_t> bytes;
        auto compressor = create_buffer_compressor(config_);
        PV_TRY(compressor->decompress(std::span<const uint8_t>(data_[0].data(), data_[0].size()), bytes));
        if (bytes.size() < needed)
          return pv::Err(corrupt_page(
              fmt::format("a compressed value page holds {} bytes but {} are needed", bytes.size(), needed)));
        auto all = pv::Bytes::from_vector(std::move(bytes));
        std::vector<pv::Bytes> pieces;
        for (const auto& r : uncompressed_ranges_) pieces.push_back(all.slice(size_t(r.start), size_t(r.size())));
        // Set last, after every check, so a failed decode leaves nothing kept and the next call
        // starts over.
        uncompressed_ = std::move(pieces);
      }
      out = PV_TRY(gather(*uncompressed_, skip, take, bytes_per_value_));
    }
    return DataBlock(FixedWidthDataBlock{std::move(out), bytes_per_value_ * 8, num_rows, nullptr});
  }

 private:
  io::PageBuffers data_;
  // These are byte ranges in the decompressed page, though the type is RowRange; the scheduler has
  // already multiplied the rows by the value width.
  std::vector<RowRange> uncompressed_ranges_;
  uint64_t bytes_per_value_;
  CompressionConfig config_;
  mutable std::mutex mu_;
  mutable std::optional<std::vector<pv::Bytes>> uncompressed_;
};

// Bits of the requested rows; each piece holds whole bytes starting at the
// byte of its first row.
class BitmapDecoder final : public LoadingPageDecoder {
 public:
  explicit BitmapDecoder(std::vector<RowRange> ranges) : ranges_(std::move(ranges)) {}

  Status take_buffers(io::PageBuffers data) override {
    // decode pairs piece i with range i, so the two counts must match.
    if (data.size() != ranges_.size()) return pv::Err(corrupt_page("a bitmap read returned too few buffers"));
    data_ = std::move(data);
    return {};
  }

  // Copies the wanted bits one by one, as the first row may sit anywhere in its byte while the
  // output starts at bit 0. Ranges that fall wholly within the skip are passed over.
  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    std::vector<uint8_t> out(size_t(ceil_div(num_rows, 8)), 0);
    uint64_t produced = 0, skip = rows_to_skip;
    for (size_t i = 0; i < ranges_.size() && produced < num_rows; ++i) {
      const auto& r = ranges_[i];
      if (skip >= r.size()) {
        skip -= r.size();
        continue;
      }
      // The piece starts at the byte of r.start, so only the remainder counts. For rows 13..30 the
      // piece starts at byte 1 of the page; with 4 rows skipped the first bit is 5 + 4 = 9, which
      // is row 17.
      uint64_t first_bit = r.start % 8 + skip;
      uint64_t n = std::min(r.size() - skip, num_rows - produced);
      const pv::Bytes& piece = data_[i];
      if (ceil_div(first_bit + n, 8) > piece.size()) return pv::Err(corrupt_page("a bitmap page is too short"));
      for (uint64_t k = 0; k < n; ++k) {
        uint64_t b = first_bit + k;
        // Bits run from the lowest of each byte upward. The output started as zeros, so only set
        // bits are written.
        if ((piece.data()[b / 8] >> (b % 8)) & 1) out[(produced + k) / 8] |= uint8_t(1u << ((produced + k) % 8));
      }
      produced += n;
      skip = 0;
    }
    if (produced != num_rows) return pv::Err(corrupt_page("a bitmap page returned fewer rows than asked"));
    return DataBlock(FixedWidthDataBlock{VexilBuffer(std::move(out)), 1, num_rows, nullptr});
  }

 private:
  io::PageBuffers data_;
  std::vector<RowRange> ranges_;
};

// Unpacks values of bits_ bits, lowest bit first, into whole integers of out_bits_ bits. Each
// piece starts at the byte that holds the first bit of its range, so values may start inside a
// byte and cross into the next.
class BitpackedDecoder final : public LoadingPageDecoder {
 public:
  BitpackedDecoder(std::vector<RowRange> ranges, uint64_t bits, uint64_t out_bits, bool is_signed)
      : ranges_(std::move(ranges)), bits_(bits), out_bits_(out_bits), signed_(is_signed) {}

  Status take_buffers(io::PageBuffers data) override {
    if (data.size() != ranges_.size()) return pv::Err(corrupt_page("a bit-packed read returned too few buffers"));
    data_ = std::move(data);
    return {};
  }

  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    const uint64_t out_bytes = out_bits_ / 8;
    std::vector<uint8_t> out(size_t(num_rows * out_bytes), 0);
    uint64_t produced = 0, skip = rows_to_skip;
    for (size_t i = 0; i < ranges_.size() && produced < num_rows; ++i) {
      const auto& r = ranges_[i];
      if (skip >= r.size()) {
        skip -= r.size();
        continue;
      }
      uint64_t n = std::min(r.size() - skip, num_rows - produced);
      const pv::Bytes& piece = data_[i];
      // Where the first value starts within the first byte of the piece. With 5 bits per value and
      // rows from 3, the range starts at bit 15 of the page, so the piece starts at byte 1 and
      // base_bit is 7.
      uint64_t base_bit = (r.start * bits_) % 8;
      for (uint64_t k = 0; k < n; ++k) {
        uint64_t bit = base_bit + (skip + k) * bits_;
        // Tested for each value before its bits are read, so a short piece gives an error and not
        // a read past its end.
        if (ceil_div(bit + bits_, 8) > piece.size()) return pv::Err(corrupt_page("a bit-packed page is too short"));
        uint64_t v = 0;
        for (uint64_t j = 0; j < bits_; ++j) {
          uint64_t b = bit + j;
          v |= uint64_t((piece.data()[b / 8] >> (b % 8)) & 1) << j;
        }
        // Extends the sign: the 5-bit value 11101 has its top bit set, so all bits above it are
        // set and it becomes -3. A 64-bit value has nothing to extend, and shifting by 64 would be
        // undefined.
        if (signed_ && bits_ < 64 && ((v >> (bits_ - 1)) & 1)) v |= ~uint64_t(0) << bits_;
        // Copies the low bytes of v, which come first in memory on a little-endian machine. The
        // scheduler's selection keeps bits_ within out_bits_, so no packed bits are cut off.
        std::memcpy(out.data() + (produced + k) * out_bytes, &v, size_t(out_bytes));
      }
      produced += n;
      skip = 0;
    }
    if (produced != num_rows) return pv::Err(corrupt_page("a bit-packed page returned fewer rows than asked"));
    return DataBlock(FixedWidthDataBlock{VexilBuffer(std::move(out)), out_bits_, num_rows, nullptr});
  }

 private:
  io::PageBuffers data_;
  std::vector<RowRange> ranges_;
  uint64_t bits_, out_bits_;
  bool signed_;
};

// A load that carries only an error, for checks that fail before any read is submitted.
PageLoad failed_load(Error e) { return PageLoad(std::move(e)); }

}  // namespace

// ---------------------------------------------------------------------------

Result<EncodedArray> ValueEncoder::encode(DataBlock data, const col::DataType&, uint32_t& buffer_index) const {
  uint32_t index = buffer_index++;
  auto* fw = std::get_if<FixedWidthDataBlock>(&data.variant());
  if (!fw)
    return pv::Err(invalid_input(fmt::format("Cannot encode a data block of type {} with ValueEncoder", data.name())));
  // Read before data is moved below, because fw points into data.
  uint64_t bits = fw->bits_per_value;
  return EncodedArray{std::move(data), format::flat_encoding(bits, index)};
}

void ValuePageScheduler::debug_fmt(pv::DebugWriter& w) const {
  w.record("ValuePageScheduler")
      .field("bytes_per_value", bytes_per_value_)
      .field("buffer_offset", buffer_offset_)
      .field("buffer_size", buffer_size_)
      .field("compression_config", compression_config_)
      .finish();
}

// Checks the rows, submits the reads and pairs the pending I/O with a decoder for the bytes that
// arrive. An uncompressed page reads just the requested rows: 4-byte rows 10..20 of a buffer at
// 1000 are bytes 1040..1080.
PageLoad ValuePageScheduler::schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoPtr& io,
                                             uint64_t top_level_row) const {
  PageReads bytes;
  std::vector<RowRange> uncompressed;
  if (compression_config_.scheme == CompressionScheme::Zstd) {
    // The size of the decompressed page is not known yet, so only order and overflow are checked
    // here. The decoder compares the ranges with the real size once it has decompressed the page.
    for (const auto& r : ranges) {
      uint64_t end = 0;
      if (r.end < r.start || mul_overflows(r.end, bytes_per_value_, end))
        return failed_load(corrupt_page("value page rows overflow"));
      uncompressed.push_back(RowRange{r.start * bytes_per_value_, end});
    }
    // A compressed buffer cannot be entered in the middle, so it is read whole, in one read,
    // whichever rows are asked for.
    bytes.push_back(ByteRange{buffer_offset_, buffer_offset_ + buffer_size_});
  } else {
    auto ok = check_ranges_in(ranges, bytes_per_value_ * 8, buffer_size_, "value");
    if (!ok) return failed_load(std::move(ok).error());
    for (const auto& r : ranges)
      bytes.push_back(
          ByteRange{buffer_offset_ + r.start * bytes_per_value_, buffer_offset_ + r.end * bytes_per_value_});
  }
  trace_page_reads("vexil_encoding::encodings::physical::value", lend(bytes));
  auto pending = io->submit_request(lend(bytes), top_level_row);
  if (compression_config_.scheme == CompressionScheme::Zstd)
    return PageLoad(std::move(pending), std::make_shared<CompressedValuePageDecoder>(
                                            std::move(uncompressed), bytes_per_value_, compression_config_));
  return PageLoad(std::move(pending), std::make_shared<ValuePageDecoder>(bytes_per_value_));
}

void DenseBitmapScheduler::debug_fmt(pv::DebugWriter& w) const {
  w.record("DenseBitmapScheduler").field("buffer_offset", buffer_offset_).finish();
}

// Widens each range to whole bytes: rows 13..30 read bytes 1..4 of the buffer. The decoder gets a
// copy of the row ranges, since the bytes alone do not tell at which bit a range starts.
PageLoad DenseBitmapScheduler::schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoPtr& io,
                                               uint64_t top_level_row) const {
  auto ok = check_ranges_in(ranges, 1, buffer_size_, "bitmap");
  if (!ok) return failed_load(std::move(ok).error());
  PageReads bytes;
  for (const auto& r : ranges)
    bytes.push_back(ByteRange{buffer_offset_ + r.start / 8, buffer_offset_ + ceil_div(r.end, 8)});
  trace_page_reads("vexil_encoding::encodings::physical::bitmap", lend(bytes), false);
  auto pending = io->submit_request(lend(bytes), top_level_row);
  return PageLoad(std::move(pending),
                  std::make_shared<BitmapDecoder>(std::vector<RowRange>(ranges.begin(), ranges.end())));
}

void BitpackedScheduler::debug_fmt(pv::DebugWriter& w) const {
  w.record("BitpackedScheduler")
      .field("bits_per_value", bits_per_value_)
      .field("uncompressed_bits_per_value", uncompressed_bits_per_value_)
      .field("buffer_offset", buffer_offset_)
      .field("signed", signed_)
      .finish();
}

// The start is rounded down to a byte and the end up. With 5 bits per value, rows 3..10 are bits
// 15..50 and read bytes 1..7. The decoder finds the odd bits at the front again from its copy of
// the ranges.
PageLoad BitpackedScheduler::schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoPtr& io,
                                             uint64_t top_level_row) const {
  auto ok = check_ranges_in(ranges, bits_per_value_, buffer_size_, "bit-packed");
  if (!ok) return failed_load(std::move(ok).error());
  PageReads bytes;
  for (const auto& r : ranges)
    bytes.push_back(ByteRange{buffer_offset_ + r.start * bits_per_value_ / 8,
                              buffer_offset_ + ceil_div(r.end * bits_per_value_, 8)});
  trace_page_reads("vexil_encoding::encodings::physical::bitpack", lend(bytes));
  auto pending = io->submit_request(lend(bytes), top_level_row);
  return PageLoad(std::move(pending),
                  std::make_shared<BitpackedDecoder>(std::vector<RowRange>(ranges.begin(), ranges.end()),
                                                     bits_per_value_, uncompressed_bits_per_value_, signed_));
}

// Decodes from the first requested row, so num_rows should be the total of the scheduled ranges
// when all of them are wanted.
Result<DataBlock> decode_all(const PrimitivePageDecoder& decoder, uint64_t num_rows) {
  return decoder.decode(0, num_rows);
}

}  // namespace vexil_encoding::encodings::physical
