// Packed-struct pages: rows of fixed-width children laid side by side.
#include "vexil_encoding/encodings/physical/packed_struct.h"

#include <cstring>

#include <fmt/format.h>

#include "vexil_arrow/vexil_arrow.h"
#include "vexil_encoding/errors.h"
#include "vexil_encoding/format.h"

namespace vexil_encoding::encodings::physical {

using data::FixedSizeListBlock;
using data::FixedWidthDataBlock;
using data::StructDataBlock;
using io::ByteRange;
using io::PendingIo;
using pv::runtime::Task;
using vexil_core::Error;

namespace {

// Packs the fixed-width children of a struct into whole rows on write and cuts those rows apart
// again on read, in a whole-page form and a mini-block form. In the page form, the encoder zips
// the children into one page buffer, the scheduler turns row ranges into byte ranges of that
// buffer, and a coroutine joins the fetched bytes into a decoder that slices out each child. In
// the mini-block form, the compressor zips the same way and then splits the rows into chunks,
// which the decompressor unpacks one at a time. Both readers depend on the child widths being in
// the order in which the children were written.
Task<Result<PageDecoderPtr>> failed(vexil_core::Error e) { co_return pv::Err(std::move(e)); }

// The arguments are taken by value because the coroutine may still be suspended on the read after
// schedule_ranges has returned, so references to the caller's locals or to the scheduler's members
// could dangle.
Task<Result<PageDecoderPtr>> load_rows(PendingIo pending, col::Fields fields, std::vector<uint64_t> widths,
                                       uint64_t expected_bytes) {
  auto fetched = co_await pending.wait();
  if (!fetched) co_return pv::Err(std::move(fetched).error());
  std::vector<uint8_t> joined;
  joined.reserve(size_t(expected_bytes));
  // Pieces are joined in the order the request hands them back, and the decoder then counts rows
  // from the start of this buffer. For requested rows 10..12 and 50..51 it sees rows 0, 1 and 2,
  // not their numbers in the page.
  for (const auto& b : fetched.value()) joined.insert(joined.end(), b.data(), b.data() + b.size());
  // A short or long read would shift or cut rows without any later sign of it, since the rows
  // carry no header or marker to check against.
  if (joined.size() != expected_bytes)
    co_return pv::Err(corrupt_page(
        fmt::format("a packed struct page returned {} bytes where its rows need {}", joined.size(), expected_bytes)));
  co_return PageDecoderPtr(std::make_shared<PackedStructPageDecoder>(pv::Bytes::from_vector(std::move(joined)),
                                                                     std::move(fields), std::move(widths)));
}

// Bytes [offset + j*row, offset + j*row + width) of `rows` for j < count.
std::vector<uint8_t> gather_child(const uint8_t* rows, uint64_t row, uint64_t offset, uint64_t width, uint64_t count) {
  // A child's values lie a full row apart, so they are copied into a dense buffer. With 7-byte
  // rows, offset 4 and width 2, the bytes taken are 4-5, 11-12, 18-19 and so on. Nothing is
  // bounds-checked here: callers first make sure that `count` whole rows are present and that
  // offset + width stays within a row. A count of zero gives an empty buffer.
  std::vector<uint8_t> out(size_t(width * count));
  for (uint64_t j = 0; j < count; ++j) std::memcpy(out.data() + j * width, rows + j * row + offset, size_t(width));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// 2.0 pages.

void PackedStructEncoder::debug_fmt(pv::DebugWriter& w) const {
  w.record("PackedStructEncoder")
      .field_with("inner_encoders",
                  [&](pv::DebugWriter& w) {
                    w.write("[");
                    for (size_t i = 0; i < inner_encoders_.size(); ++i) {
                      if (i) w.write(", ");
                      inner_encoders_[i]->debug_fmt(w);
                    }
                    w.write("]");
                  })
      .finish();
}

// Runs each child through its own inner encoder, reduces each result to a plain fixed-width column
// and interleaves the columns into rows. The block is consumed: its children are moved out one by
// one.
Result<EncodedArray> PackedStructEncoder::encode(DataBlock data, const col::DataType& data_type,
                                                 uint32_t& buffer_index) const {
  auto* s = std::get_if<StructDataBlock>(&data.variant());
  // The loops below index the children, the fields and the inner encoders with one counter, so the
  // three counts must agree before any of them is touched.
  if (!s || data_type.id() != col::TypeId::Struct || data_type.fields().size() != s->children.size() ||
      inner_encoders_.size() != s->children.size())
    return pv::Err(Error::internal(
        fmt::format("PackedStructEncoder was given a {} block of {}", data.name(), data_type.to_string())));
  if (s->children.empty()) return pv::Err(invalid_input("a packed struct needs at least one child"));
  const auto& fields = data_type.fields();
  std::vector<pb::ArrayEncoding> inner;
  std::vector<DataBlock> encoded;
  for (size_t i = 0; i < s->children.size(); ++i) {
    // Inner encoders number buffers from a throwaway counter, because their output never becomes a
    // page buffer of its own; it is merged into the single one numbered further down.
    uint32_t local = 0;
    auto e = PV_TRY(inner_encoders_[i]->encode(std::move(s->children[i]), fields[i]->type(), local));
    inner.push_back(std::move(e.encoding));
    encoded.push_back(std::move(e.data));
  }
  std::vector<std::pair<VexilBuffer, uint64_t>> columns;
  uint64_t rows = 0, bits = 0;
  for (size_t i = 0; i < encoded.size(); ++i) {
    FixedWidthDataBlock fw;
    if (auto* f = std::get_if<FixedWidthDataBlock>(&encoded[i].variant())) {
      fw = std::move(*f);
    } else if (auto* l = std::get_if<FixedSizeListBlock>(&encoded[i].variant())) {
      // A fixed-size list is reduced to one wide value per row, so a list of three 32-bit items
      // becomes a 96-bit column. An empty result means the list cannot be expressed as plain bytes
      // because of nulls, for which a packed row has no room.
      auto flat = PV_TRY(FixedSizeListBlock::try_flatten(std::move(*l)));
      if (!flat) return pv::Err(invalid_input("Packed struct encoder cannot pack nullable fixed-width data blocks"));
      fw = std::move(*flat);
    } else {
      return pv::Err(invalid_input("Packed struct encoder currently only implemented for fixed-width data blocks"));
    }
    if (i == 0) rows = fw.num_values;
    // The row width is the sum of the child widths: a 32-bit child beside a 96-bit one gives rows
    // of 128 bits, or 16 bytes.
    bits += fw.bits_per_value;
    columns.emplace_back(std::move(fw.data), fw.bits_per_value);
  }
  auto packed = PV_TRY(VexilBuffer::zip_into_one(std::move(columns), rows));
  // The shared counter moves by one for the whole struct, and only after every step that can fail,
  // so an error leaves the caller's numbering unchanged.
  uint32_t index = buffer_index++;
  pb::ArrayEncoding encoding;
  auto& ps = encoding.set_packed_struct();
  ps.inner = std::move(inner);
  ps.buffer = pb::Buffer{index, pb::Buffer_BufferType::page};
  return EncodedArray{DataBlock(FixedWidthDataBlock{std::move(packed), bits, rows, statistics::new_block_info()}),
                      std::move(encoding)};
}

Result<std::vector<uint64_t>> packed_child_widths(const col::DataType& type) {
  if (type.id() != col::TypeId::Struct)
    return pv::Err(corrupt_page(fmt::format("a packed struct page was stored for a {} field", type.to_string())));
  if (type.fields().empty()) return pv::Err(invalid_input("a packed struct needs at least one child"));
  std::vector<uint64_t> widths;
  for (const auto& f : type.fields()) {
    // The widths come from the field type and not from the stored description. Zero is refused
    // along with missing widths, so every child takes up at least one byte of the row. Boolean is
    // refused by type because its values are single bits and have no byte address within a row.
    auto w = vexil_arrow::fixed_stride_byte_width_opt(f->type());
    if (!w || *w <= 0 || f->type().id() == col::TypeId::Boolean)
      return pv::Err(not_supported(fmt::format("the packed struct child `{}` of type {} has no fixed byte width",
                                               f->name(), f->type().to_string())));
    widths.push_back(uint64_t(*w));
  }
  return widths;
}

Result<PageSchedulerPtr> make_packed_struct_scheduler(std::vector<PageSchedulerPtr> inner_schedulers,
                                                      const col::DataType& type, uint64_t buffer_offset,
                                                      uint64_t buffer_size) {
  auto widths = PV_TRY(packed_child_widths(type));
  return PageSchedulerPtr(std::make_shared<PackedStructPageScheduler>(std::move(inner_schedulers), type.fields(),
                                                                      std::move(widths), buffer_offset, buffer_size));
}

uint64_t PackedStructPageScheduler::bytes_per_row() const {
  uint64_t r = 0;
  for (uint64_t w : widths_) r += w;
  return r;
}

void PackedStructPageScheduler::debug_fmt(pv::DebugWriter& w) const {
  w.record("PackedStructPageScheduler")
      .field_with("_inner_schedulers",
                  [&](pv::DebugWriter& w) {
                    w.write("[");
                    for (size_t i = 0; i < inner_schedulers_.size(); ++i) {
                      if (i) w.write(", ");
                      inner_schedulers_[i]->debug_fmt(w);
                    }
                    w.write("]");
                  })
      .field_with("fields",
                  [&](pv::DebugWriter& w) {
                    w.write("[");
                    for (size_t i = 0; i < fields_.size(); ++i) w.write((i ? ", " : "") + fields_[i]->to_string());
                    w.write("]");
                  })
      .field("buffer_offset", buffer_offset_)
      .finish();
}

// Each row range becomes one byte range covering whole rows; children are never read separately.
// With 16-byte rows and a buffer at 4096, rows 10..12 become bytes 4256..4288 and add 32 to the
// total that load_rows later expects.
PageLoad PackedStructPageScheduler::schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoPtr& io,
                                                    uint64_t top_level_row) const {
  const uint64_t row = bytes_per_row();
  std::vector<ByteRange> bytes;
  uint64_t total = 0;
  for (const auto& r : ranges) {
    uint64_t start = 0, end = 0;
    // The multiplications are checked because row numbers near the 64-bit limit could wrap to a
    // small offset that passes the size test. Once the end is known to fit and the range is not
    // reversed, the subtraction below cannot go negative.
    if (r.end < r.start || __builtin_mul_overflow(r.start, row, &start) || __builtin_mul_overflow(r.end, row, &end) ||
        end > buffer_size_)
      return failed(corrupt_page(fmt::format("a packed struct page of {} bytes cannot hold rows {}..{} of {} bytes",
                                             buffer_size_, r.start, r.end, row)));
    bytes.push_back(ByteRange{buffer_offset_ + start, buffer_offset_ + end});
    total += end - start;
  }
  auto pending = io->submit_request(std::move(bytes), top_level_row);
  return load_rows(std::move(pending), fields_, widths_, total);
}

PackedStructPageDecoder::PackedStructPageDecoder(pv::Bytes data, col::Fields fields, std::vector<uint64_t> widths)
    : data_(std::move(data)), fields_(std::move(fields)), widths_(std::move(widths)) {
  // Summed from the same widths the scheduler used to size its reads, so both agree on where each
  // row starts.
  for (uint64_t w : widths_) bytes_per_row_ += w;
}

// `rows_to_skip` counts from the first fetched row. The call changes no state, so the same decoder
// can serve several windows, in any order.
Result<DataBlock> PackedStructPageDecoder::decode(uint64_t rows_to_skip, uint64_t num_rows) const {
  uint64_t end = 0;
  // `end` first holds a row number and then the byte position after the last wanted row. Skipping
  // 2 rows and taking 5 of 16 bytes each needs 112 bytes. This check is what lets gather_child
  // copy without bounds checks.
  if (__builtin_add_overflow(rows_to_skip, num_rows, &end) || __builtin_mul_overflow(end, bytes_per_row_, &end) ||
      end > data_.size())
    return pv::Err(corrupt_page(fmt::format("a packed struct page holds {} bytes, too few for rows {}..{}",
                                            data_.size(), rows_to_skip, rows_to_skip + num_rows)));
  const uint8_t* rows = data_.data() + rows_to_skip * bytes_per_row_;
  std::vector<DataBlock> children;
  uint64_t offset = 0;
  for (size_t i = 0; i < widths_.size(); ++i) {
    auto bytes = gather_child(rows, bytes_per_row_, offset, widths_[i], num_rows);
    offset += widths_[i];
    FixedWidthDataBlock fw{VexilBuffer(std::move(bytes)), widths_[i] * 8, num_rows, statistics::new_block_info()};
    // Undoes the flattening done by the encoder: the field type tells whether the wide value is a
    // plain one or a list to be split into items again.
    children.push_back(PV_TRY(FixedSizeListBlock::unflatten(std::move(fw), fields_[i]->type())));
  }
  return DataBlock(StructDataBlock{std::move(children), statistics::new_block_info()});
}

// ---------------------------------------------------------------------------
// 2.1 mini-blocks.

Result<MiniBlockCompressed> chunk_fixed_width(FixedWidthDataBlock block) {
  if (block.bits_per_value == 0 || block.bits_per_value % 8 != 0)
    return pv::Err(invalid_input(
        fmt::format("fixed-width mini-blocks need whole bytes per value, not {} bits", block.bits_per_value)));
  const uint64_t width = block.bits_per_value / 8, n = block.num_values;
  // This limit also keeps a single-value chunk's length within the 16 bits of `num_bytes`.
  if (width > kMaxSingleValueBytes)
    return pv::Err(
        not_supported(fmt::format("Values of {} bits are too wide for a mini-block page", block.bits_per_value)));
  if (block.data.size() < n * width)
    return pv::Err(Error::internal("a fixed-width block holds fewer bytes than its values"));
  // The most values (a power of two, 2 to 2048) whose bytes stay below the
  // chunk limit; the last chunk holds the rest. Values too wide for two to
  // share a chunk (packed rows of several KiB, which have no other layout)
  // take a chunk each.
  const bool alone = 2 * width >= kMaxMiniBlockBytes;
  // `count`, `log` and `bytes` move together: count is 2^log and bytes is count * width. For
  // 12-byte values the doubling stops at 512 values, log 9 and 6144 bytes, since 12288 would pass
  // the limit. Sharing ends at a width of 4093, where two values reach 8186 bytes.
  uint64_t count = alone ? 1 : 2, log = alone ? 0 : 1, bytes = count * width;
  while (!alone && 2 * bytes < kMaxMiniBlockBytes && 2 * count <= 2048) {
    count *= 2;
    bytes *= 2;
    ++log;
  }
  MiniBlockCompressed out;
  out.num_values = n;
  uint64_t full = 0;
  // Only full chunks are added here. For 1200 values of 12 bytes there are two of 6144 bytes each,
  // leaving 176 values.
  while ((full + 1) * count <= n) {
    out.chunks.push_back(MiniBlockChunk{uint16_t(bytes), uint8_t(log)});
    ++full;
  }
  // The closing chunk is added unconditionally, here with 2112 bytes. When the values divide
  // evenly, or there are none, it has 0 bytes, and chunk_num_values gives it 0 values from the
  // remainder.
  out.chunks.push_back(MiniBlockChunk{uint16_t((n - full * count) * width), 0});
  // The values are not rearranged: chunks are consecutive stretches of the original buffer, and a
  // chunk's start is the sum of the lengths before it.
  out.data = std::move(block.data);
  return out;
}

Result<std::pair<MiniBlockCompressed, pb::ArrayEncoding>> PackedStructFixedWidthMiniBlockEncoder::compress(
    DataBlock block) const {
  auto* s = std::get_if<StructDataBlock>(&block.variant());
  if (!s)
    return pv::Err(invalid_input(
        fmt::format("Cannot compress a data block of type {} with PackedStructFixedWidthBlockEncoder", block.name())));
  if (s->children.empty()) return pv::Err(invalid_input("a packed struct needs at least one child"));
  std::vector<std::pair<VexilBuffer, uint64_t>> columns;
  std::vector<uint32_t> bits;
  uint64_t rows = 0, total_bits = 0;
  for (size_t i = 0; i < s->children.size(); ++i) {
    auto* fw = std::get_if<FixedWidthDataBlock>(&s->children[i].variant());
    // Unlike the page encoder above, this one does not flatten lists; a child must already be a
    // plain fixed-width block.
    if (!fw) return pv::Err(not_supported("packed struct encoding currently only supports fixed-width fields."));
    if (fw->bits_per_value == 0 || fw->bits_per_value % 8 != 0)
      return pv::Err(invalid_input(fmt::format(
          "packed struct children need whole bytes per value; child {} has {} bits", i, fw->bits_per_value)));
    if (i == 0) rows = fw->num_values;
    // Rows are formed by taking one value from each child, so a child of another length would
    // leave some rows without a value.
    if (fw->num_values != rows) return pv::Err(Error::internal("the children of a struct block differ in rows"));
    bits.push_back(uint32_t(fw->bits_per_value));
    total_bits += fw->bits_per_value;
    columns.emplace_back(std::move(fw->data), fw->bits_per_value);
  }
  auto packed = PV_TRY(VexilBuffer::zip_into_one(std::move(columns), rows));
  auto chunks =
      PV_TRY(chunk_fixed_width(FixedWidthDataBlock{std::move(packed), total_bits, rows, statistics::new_block_info()}));
  pb::ArrayEncoding encoding;
  auto& d = encoding.set_packed_struct_fixed_width_mini_block();
  d.flat = format::flat_encoding(total_bits, 0);
  // The widths are stored in child order because the decompressor derives each child's offset by
  // adding up those before it. Their sum equals the width in `flat`, which make() insists on when
  // reading.
  d.bits_per_values = std::move(bits);
  return std::make_pair(std::move(chunks), std::move(encoding));
}

Result<std::shared_ptr<const PackedStructFixedWidthMiniBlockDecompressor>>
PackedStructFixedWidthMiniBlockDecompressor::make(const pb::PackedStructFixedWidthMiniBlock& description) {
  const pb::Flat* flat = description.flat ? description.flat->get_flat() : nullptr;
  if (!flat)
    return pv::Err(
        not_supported("Currently only `ArrayEncoding::Flat` is supported in packed struct encoding in Vexil 2.1."));
  if (flat->bits_per_value == 0 || flat->bits_per_value % 8 != 0)
    return pv::Err(corrupt_page(
        fmt::format("a packed struct mini-block stores rows of {} bits, not whole bytes", flat->bits_per_value)));
  if (description.bits_per_values.empty())
    return pv::Err(corrupt_page("a packed struct mini-block description has no children"));
  uint64_t sum = 0;
  for (uint32_t b : description.bits_per_values) {
    if (b == 0 || b % 8 != 0)
      return pv::Err(corrupt_page(fmt::format("a packed struct child of {} bits is not whole bytes", b)));
    sum += b;
  }
  // decompress() walks the children by these widths inside rows of the flat width. A larger sum
  // would send the last child's copy past its row, and a smaller one would drop bytes unnoticed.
  if (sum != flat->bits_per_value)
    return pv::Err(
        corrupt_page(fmt::format("packed struct children of {} bits in rows of {} bits", sum, flat->bits_per_value)));
  auto d = std::make_shared<PackedStructFixedWidthMiniBlockDecompressor>();
  d->bits_per_values_ = description.bits_per_values;
  // Unpacking the rows is left to the decompressor for the flat description, which sees each row
  // as one wide value. An object built without make() has no such decompressor, so make() is the
  // way to get a usable one.
  d->array_encoding_ = PV_TRY(core_decompressor_strategy()->create_miniblock_decompressor(*description.flat));
  return std::shared_ptr<const PackedStructFixedWidthMiniBlockDecompressor>(std::move(d));
}

void PackedStructFixedWidthMiniBlockDecompressor::debug_fmt(pv::DebugWriter& w) const {
  w.record("PackedStructFixedWidthMiniBlockDecompressor")
      .field("bits_per_values", bits_per_values_)
      .field_with("array_encoding", [&](pv::DebugWriter& w) { array_encoding_->debug_fmt(w); })
      .finish();
}

Result<DataBlock> PackedStructFixedWidthMiniBlockDecompressor::decompress(VexilBuffer chunk,
                                                                          uint64_t num_values) const {
  auto rows_block = PV_TRY(array_encoding_->decompress(std::move(chunk), num_values));
  auto* rows = std::get_if<FixedWidthDataBlock>(&rows_block.variant());
  if (!rows || rows->bits_per_value % 8 != 0 || rows->bits_per_value == 0)
    return pv::Err(corrupt_page("the packed rows of a mini-block did not decode to whole-byte values"));
  const uint64_t row = rows->bits_per_value / 8;
  uint64_t need = 0;
  // The row count comes from the caller, so it is checked against the bytes actually decoded
  // before any row is copied.
  if (__builtin_mul_overflow(num_values, row, &need) || rows->data.size() < need)
    return pv::Err(corrupt_page(fmt::format("a packed struct chunk of {} bytes cannot hold {} rows of {} bytes",
                                            rows->data.size(), num_values, row)));
  std::vector<DataBlock> children;
  uint64_t offset = 0;
  for (uint32_t bits : bits_per_values_) {
    const uint64_t w = bits / 8;
    auto bytes = gather_child(rows->data.data(), row, offset, w, num_values);
    offset += w;
    // Children stay plain fixed-width blocks of their stored width, as no field types are at hand
    // here to shape them further.
    children.push_back(
        DataBlock(FixedWidthDataBlock{VexilBuffer(std::move(bytes)), bits, num_values, statistics::new_block_info()}));
  }
  return DataBlock(StructDataBlock{std::move(children), statistics::new_block_info()});
}

}  // namespace vexil_encoding::encodings::physical
