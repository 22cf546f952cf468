/*
 * Packs integers of 8 to 64 bits into 1024-value chunks at one bit width and reads chosen rows
 * back. For writing, page_bit_width computes a width that fits the arrays' values, and the encoder
 * packs a block at the width it was built with, recording both widths and the buffer index. For
 * reading, plan turns row ranges into reads of whole chunks, and load unpacks the bytes into plain
 * values held by a page decoder. The row groups and the buffers read must stay in the same order,
 * because load pairs them by position.
 */
#include "vexil_encoding/encodings/physical/bitpack_fastlanes.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "vexil_encoding/compression_algo/fastlanes.h"
#include "vexil_encoding/errors.h"
#include "vexil_encoding/format.h"

namespace vexil_encoding::encodings::physical {

namespace fl = compression_algo::fastlanes;
using data::FixedWidthDataBlock;
using io::ByteRange;
using io::PendingIo;
using pv::runtime::Task;
using vexil_core::Error;

namespace {

// Signed and unsigned types of one size share a width, since values are packed by their raw bits.
Result<uint64_t> bits_of(const col::DataType& t) {
  switch (t.id()) {
    case col::TypeId::Int8:
    case col::TypeId::UInt8:
      return uint64_t(8);
    case col::TypeId::Int16:
    case col::TypeId::UInt16:
      return uint64_t(16);
    case col::TypeId::Int32:
    case col::TypeId::UInt32:
      return uint64_t(32);
    case col::TypeId::Int64:
    case col::TypeId::UInt64:
      return uint64_t(64);
    default:
      return pv::Err(not_supported(
          "BitpackedForNonNegArrayEncoder only supports data types of UInt8, Int8, UInt16, Int16, UInt32, Int32, "
          "UInt64, Int64"));
  }
}

template <class T>
Result<FixedWidthDataBlock> pack(const FixedWidthDataBlock& in, uint64_t w) {
  const uint64_t n = in.num_values;
  const uint64_t chunks = (n + fl::ELEMS_PER_CHUNK - 1) / fl::ELEMS_PER_CHUNK;
  const size_t words = fl::packed_len<T>(w);
  std::vector<T> values(n);
  if (in.data.size() < n * sizeof(T)) return pv::Err(Error::internal("fixed-width block shorter than its values"));
  if (n) std::memcpy(values.data(), in.data.data(), n * sizeof(T));
  std::vector<T> out(chunks * words);
  std::vector<T> scratch(fl::ELEMS_PER_CHUNK);
  for (uint64_t k = 0; k < chunks; ++k) {
    uint64_t start = k * fl::ELEMS_PER_CHUNK, count = std::min<uint64_t>(fl::ELEMS_PER_CHUNK, n - start);
    // Cleared for each chunk, so the tail of a short one is zeros and not values left from the
    // chunk before. For 1500 values, chunks is (1500 + 1023) / 1024 = 2, and the second takes 476
    // values and 548 zeros.
    std::fill(scratch.begin(), scratch.end(), T(0));
    std::copy(values.begin() + start, values.begin() + start + count, scratch.begin());
    PV_TRY(fl::pack_chunk<T>(w, scratch, std::span<T>(out.data() + k * words, words)));
  }
  return FixedWidthDataBlock{VexilBuffer::from_typed_list(std::move(out)), w, n, statistics::new_block_info()};
}

// Unpacks the one byte range read for `group` and appends the wanted rows to `out` in the group's
// order. It relies on plan: the buffer starts at the chunk holding group[0].start, and each later
// range starts in the chunk where the one before it ended.
template <class T>
Status unpack_into(std::span<const uint8_t> buf, uint64_t w, const std::vector<RowRange>& group,
                   std::vector<uint8_t>& out) {
  // 1024 values of w bits take 1024 * w / 8 = 128 * w bytes whatever T is; w = 5 gives chunks of
  // 640 bytes.
  const uint64_t c = 128 * w;
  if (buf.size() % c != 0)
    return pv::Err(corrupt_page(fmt::format("a bit-packed read of {} bytes is not whole chunks of {}", buf.size(), c)));
  std::vector<T> words(c / sizeof(T)), scratch(fl::ELEMS_PER_CHUNK);
  size_t j = 0;
  // Ranges count rows from the start of the page, but k counts chunks from the start of the
  // buffer. For a group starting at row 2100 this is 2, so the buffer's first chunk holds rows
  // 2048 to 3071.
  const uint64_t first_chunk = group.empty() ? 0 : group[0].start / fl::ELEMS_PER_CHUNK;
  for (uint64_t k = 0; k * c < buf.size() && j < group.size(); ++k) {
    const uint64_t lo = (first_chunk + k) * fl::ELEMS_PER_CHUNK, hi = lo + fl::ELEMS_PER_CHUNK;
    if (group[j].start >= hi) continue;
    std::memcpy(words.data(), buf.data() + k * c, c);
    PV_TRY(fl::unpack_chunk<T>(w, words, scratch));
    // One chunk can serve several ranges and one range can span several chunks. For [1000, 1030),
    // chunk 0 gives rows 1000 to 1023 and the break keeps j in place; chunk 1 then gives rows 1024
    // to 1029 and j moves on.
    while (j < group.size() && group[j].start < hi) {
      uint64_t a = std::max(group[j].start, lo), e = std::min(group[j].end, hi);
      const auto* src = reinterpret_cast<const uint8_t*>(scratch.data() + (a - lo));
      out.insert(out.end(), src, src + (e - a) * sizeof(T));
      if (group[j].end > hi) break;
      ++j;
    }
  }
  if (j < group.size()) return pv::Err(corrupt_page("a bit-packed read returned fewer chunks than its rows need"));
  return {};
}

// Holds just the requested rows, unpacked and joined end to end, so rows_to_skip counts from the
// first requested row and not from the start of the page.
class BitpackedForNonNegPageDecoder final : public PrimitivePageDecoder {
 public:
  BitpackedForNonNegPageDecoder(uint64_t bits, std::vector<uint8_t> values) : bits_(bits), values_(std::move(values)) {}
  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    if (bits_ != 8 && bits_ != 16 && bits_ != 32 && bits_ != 64)
      return pv::Err(invalid_input(
          "BitpackedForNonNegPageDecoder should only has uncompressed_bits_per_value of 8, 16, 32, or 64"));
    const uint64_t b = bits_ / 8;
    if ((rows_to_skip + num_rows) * b > values_.size())
      return pv::Err(Error::internal("rows asked past a bit-packed page's decoded values"));
    std::vector<uint8_t> out(values_.begin() + rows_to_skip * b, values_.begin() + (rows_to_skip + num_rows) * b);
    return DataBlock(FixedWidthDataBlock{VexilBuffer(std::move(out)), bits_, num_rows, statistics::new_block_info()});
  }

 private:
  uint64_t bits_;
  std::vector<uint8_t> values_;
};

// The arguments are taken by value because the coroutine's frame has to own them after
// schedule_ranges has returned. `rows` is the total over all groups, against which the output is
// checked at the end.
Task<Result<PageDecoderPtr>> load(PendingIo pending, std::vector<std::vector<RowRange>> groups, uint64_t w, uint64_t t,
                                  uint64_t rows) {
  auto data = co_await pending.wait();
  if (!data) co_return pv::Err(std::move(data).error());
  if (t != 8 && t != 16 && t != 32 && t != 64)
    co_return pv::Err(
        not_supported("bitpacked_for_non_neg_decode only supports 8, 16, 32, 64 uncompressed_bits_per_value"));
  if (data.value().size() != groups.size())
    co_return pv::Err(corrupt_page("a bit-packed read returned too few buffers"));
  std::vector<uint8_t> out;
  out.reserve(rows * t / 8);
  for (size_t i = 0; i < groups.size(); ++i) {
    std::span<const uint8_t> b(data.value()[i].data(), data.value()[i].size());
    Status st = t == 8    ? unpack_into<uint8_t>(b, w, groups[i], out)
                : t == 16 ? unpack_into<uint16_t>(b, w, groups[i], out)
                : t == 32 ? unpack_into<uint32_t>(b, w, groups[i], out)
                          : unpack_into<uint64_t>(b, w, groups[i], out);
    if (!st) co_return pv::Err(std::move(st).error());
  }
  if (out.size() != rows * t / 8) co_return pv::Err(corrupt_page("a bit-packed page decoded the wrong number of rows"));
  co_return PageDecoderPtr(std::make_shared<BitpackedForNonNegPageDecoder>(t, std::move(out)));
}

// Gives an error met before any read the form of a page load, so the caller receives it on
// waiting, as it would a failed read.
Task<Result<PageDecoderPtr>> failed(Error e) { co_return pv::Err(std::move(e)); }

}  // namespace

Result<uint64_t> page_bit_width(const std::vector<col::ArrayRef>& arrays) {
  if (arrays.empty()) return pv::Err(Error::internal("no array to measure"));
  const uint64_t t = PV_TRY(bits_of(arrays[0]->type()));
  uint64_t all = 0;
  for (const auto& a : arrays) {
    const auto& d = a->data();
    const uint8_t* p = d.buffers().empty() ? nullptr : d.buffers()[0].data();
    auto nulls = a->logical_nulls();
    for (int64_t i = 0; p && i < a->len(); ++i) {
      // A null's slot can hold leftover bits, and counting them could widen the whole page for a
      // value that reads as null.
      if (nulls && nulls->is_null(size_t(i))) continue;
      uint64_t v = 0;
      std::memcpy(&v, p + (d.offset() + i) * (t / 8), t / 8);
      // The OR of the values has the same highest set bit as the largest of them, so no maximum is
      // needed. For 3, 9 and 4 it is 15, whose 60 leading zeros give 4 bits. A negative value has
      // its top bit set and so forces the full width t.
      all |= v;
    }
  }
  uint64_t w = all == 0 ? 0 : 64 - uint64_t(std::countl_zero(all));
  // encode refuses a width of 0, so a page of zeros or nulls still takes one bit per value.
  return std::max<uint64_t>(w, 1);
}

void BitpackedForNonNegArrayEncoder::debug_fmt(pv::DebugWriter& w) const {
  w.record("BitpackedForNonNegArrayEncoder")
      .field("compressed_bit_width", compressed_bit_width_)
      .field_with("original_data_type", [&](pv::DebugWriter& w) { w.write(original_data_type_.to_string()); })
      .finish();
}

Result<EncodedArray> BitpackedForNonNegArrayEncoder::encode(DataBlock data, const col::DataType& data_type,
                                                            uint32_t& buffer_index) const {
  if (data.is<data::AllNullDataBlock>()) return EncodedArray{std::move(data), format::nullable_all_nulls()};
  // The block's kind is judged first: a block of another kind is refused as
  // such whatever the column's type.
  const bool nullable_fixed =
      data.is<data::NullableDataBlock>() && data.as<data::NullableDataBlock>().data->is<FixedWidthDataBlock>();
  if (!data.is<FixedWidthDataBlock>() && !nullable_fixed)
    return pv::Err(invalid_input(
        "Bitpacking only supports fixed width data blocks or a nullable data block with fixed width data block "
        "inside or a all null data block"));
  const uint64_t t = PV_TRY(bits_of(data_type));
  const uint64_t w = compressed_bit_width_;
  // Refused as the packing refuses it, also for a page without values,
  // which packs no chunk.
  if (w == 0 || w > t) return pv::Err(fl::unsupported_width(w));
  auto pack_fw = [&](const FixedWidthDataBlock& fw) -> Result<FixedWidthDataBlock> {
    switch (t) {
      case 8:
        return pack<uint8_t>(fw, w);
      case 16:
        return pack<uint16_t>(fw, w);
      case 32:
        return pack<uint32_t>(fw, w);
      default:
        return pack<uint64_t>(fw, w);
    }
  };
  auto desc = [&](uint32_t index) {
    pb::ArrayEncoding e;
    pb::BitpackedForNonNeg b;
    b.compressed_bits_per_value = w;
    b.uncompressed_bits_per_value = t;
    pb::Buffer buf;
    buf.buffer_index = index;
    b.buffer = buf;
    e.array_encoding = b;
    return e;
  };
  if (data.is<FixedWidthDataBlock>()) {
    auto packed = PV_TRY(pack_fw(data.as<FixedWidthDataBlock>()));
    uint32_t i = buffer_index++;
    return EncodedArray{DataBlock(std::move(packed)), desc(i)};
  }
  auto& nb = data.as<data::NullableDataBlock>();
  auto packed = PV_TRY(pack_fw(nb.data->as<FixedWidthDataBlock>()));
  // The validity bitmap gets index i and the packed values i + 1: starting from 3, they are 3 and
  // 4, and 5 is the next free index. The counter moves only after packing has succeeded.
  uint32_t i = buffer_index;
  buffer_index += 2;
  data::NullableDataBlock out{std::make_unique<DataBlock>(std::move(packed)), std::move(nb.nulls),
                              statistics::new_block_info()};
  return EncodedArray{DataBlock(std::move(out)), format::nullable_some_nulls(format::flat_encoding(1, i), desc(i + 1))};
}

void BitpackedForNonNegScheduler::debug_fmt(pv::DebugWriter& w) const {
  w.record("BitpackedForNonNegScheduler")
      .field("compressed_bit_width", compressed_bit_width_)
      .field("uncompressed_bits_per_value", uncompressed_bits_per_value_)
      .field("buffer_offset", buffer_offset_)
      .finish();
}

// A range joins the previous read only if it starts in the chunk that holds that read's last row,
// so the shared chunk is not fetched twice. At width 3 and offset 100 a chunk is 384 bytes: [0,
// 10) and [1000, 1030) become bytes 100 to 868, and [5000, 5001), in chunk 4, becomes bytes 1636
// to 2020.
std::vector<std::pair<ByteRange, std::vector<RowRange>>> BitpackedForNonNegScheduler::plan(
    const std::vector<RowRange>& ranges) const {
  const uint64_t c = 128 * compressed_bit_width_, o = buffer_offset_;
  auto chunk = [](uint64_t x) { return x / fl::ELEMS_PER_CHUNK; };
  std::vector<std::pair<ByteRange, std::vector<RowRange>>> out;
  for (const auto& r : ranges) {
    // Empty ranges have to be dropped first: the code below takes end - 1 as a range's last row,
    // which an empty range does not have, and at 0 it would wrap round.
    if (r.start >= r.end) continue;
    if (!out.empty() && chunk(r.start) == chunk(out.back().second.back().end - 1)) {
      // The new end cannot fall below the old one, because r starts in the last chunk already
      // covered.
      out.back().first.end = o + c * (chunk(r.end - 1) + 1);
      out.back().second.push_back(r);
      continue;
    }
    out.push_back({ByteRange{o + c * chunk(r.start), o + c * (chunk(r.end - 1) + 1)}, {r}});
  }
  return out;
}

PageLoad BitpackedForNonNegScheduler::schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoPtr& io,
                                                      uint64_t top_level_row) const {
  const uint64_t t = uncompressed_bits_per_value_;
  // A value width the decode does not handle is refused by the decode task,
  // once the page's bytes have been read.
  auto planned = plan(std::vector<RowRange>(ranges.begin(), ranges.end()));
  std::vector<ByteRange> reads;
  std::vector<std::vector<RowRange>> groups;
  uint64_t rows = 0;
  for (auto& [b, g] : planned) {
    // Checked before anything is submitted, so a page whose buffer is too short for the rows costs
    // no read.
    if (b.end > buffer_offset_ + buffer_size_)
      return failed(corrupt_page(
          fmt::format("a bit-packed page of {} bytes cannot hold rows up to {}", buffer_size_, g.back().end)));
    reads.push_back(b);
    for (const auto& r : g) rows += r.end - r.start;
    groups.push_back(std::move(g));
  }
  trace_page_reads("vexil_encoding::encodings::physical::bitpack_fastlanes", reads);
  auto pending = io->submit_request(std::move(reads), top_level_row);
  return load(std::move(pending), std::move(groups), compressed_bit_width_, t, rows);
}

}  // namespace vexil_encoding::encodings::physical
