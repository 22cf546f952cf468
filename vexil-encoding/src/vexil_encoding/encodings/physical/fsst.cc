// FSST-coded strings: the shared coding steps, the 2.0 page encoder and the
// 2.0 page scheduler and decoder.
#include "vexil_encoding/encodings/physical/fsst.h"

#include <fmt/format.h>

#include <cstring>

#include "fsst/fsst.h"
#include "vexil_encoding/errors.h"
#include "vexil_encoding/format.h"

namespace vexil_encoding::encodings::physical {

using data::NullableDataBlock;
using data::VariableWidthBlock;
using pv::runtime::Task;
using vexil_core::Error;

namespace {

// The FSST library's failure, located at the call that met it.
Error fsst_error(const fsst::Error& e, vexil_core::Location loc = vexil_core::Location::current()) {
  return vexil_core::error_from_io_error(pv::BoxError::from(e), loc);
}

// Copies the offsets out as 32-bit values, at most num_values + 1 of them. A short buffer gives a
// shorter vector instead of an error, so callers that need the full count must compare sizes.
// Dividing by 4 is right for 32-bit offsets alone, which both callers check first.
std::vector<int32_t> offsets_of(const VariableWidthBlock& vw) {
  auto bytes = vw.offsets.as_bytes();
  std::vector<int32_t> out(std::min<size_t>(bytes.size() / 4, size_t(vw.num_values) + 1));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// Undoes the string coding after the inner decoder has run. Coding works string by string, so
// coded and plain rows match one to one and the row numbers go to the inner decoder unchanged.
class FsstPageDecoder final : public PrimitivePageDecoder {
 public:
  FsstPageDecoder(std::vector<uint8_t> symbol_table, PageDecoderPtr inner)
      : symbol_table_(std::move(symbol_table)), inner_(std::move(inner)) {}

  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    auto block = PV_TRY(inner_->decode(rows_to_skip, num_rows));
    if (auto* vw = std::get_if<VariableWidthBlock>(&block.variant()))
      return DataBlock(PV_TRY(fsst_expand_strings(symbol_table_, *vw, num_rows)));
    if (auto* n = std::get_if<NullableDataBlock>(&block.variant())) {
      // The inner decoder may wrap the codes together with nulls. The data pointer is tested
      // before it is followed; a nullable block without data ends in the corrupt-page error below.
      if (auto* vw = n->data ? std::get_if<VariableWidthBlock>(&n->data->variant()) : nullptr) {
        auto plain = PV_TRY(fsst_expand_strings(symbol_table_, *vw, num_rows));
        // The nulls can be moved over as they are, because expanding changes the length of the
        // strings but not their number or order.
        return DataBlock(NullableDataBlock{std::make_unique<DataBlock>(std::move(plain)), std::move(n->nulls),
                                           statistics::new_block_info()});
      }
    }
    return pv::Err(corrupt_page("Received non-variable width data from inner decoder"));
  }

 private:
  std::vector<uint8_t> symbol_table_;
  PageDecoderPtr inner_;
};

Task<Result<PageDecoderPtr>> load_fsst(PageLoad inner, std::vector<uint8_t> symbol_table) {
  auto r = co_await std::move(inner).wait();
  if (!r) co_return pv::Err(std::move(r).error());
  co_return PageDecoderPtr(std::make_shared<FsstPageDecoder>(std::move(symbol_table), std::move(r).value()));
}

}  // namespace

Result<FsstCoded> fsst_code_strings(const VariableWidthBlock& strings) {
  if (strings.bits_per_offset != 32)
    return pv::Err(invalid_input(
        fmt::format("FSST codes strings with 32-bit offsets, not {}-bit ones", int(strings.bits_per_offset))));
  auto offsets = offsets_of(strings);
  // In FSST a byte that no symbol covers is written as an escape code followed by the byte itself,
  // so the codes can take twice the room of the input. 100 bytes of strings get a buffer of 208.
  std::vector<uint8_t> out(2 * strings.data.size() + 8);
  std::vector<int32_t> out_offsets(2 * offsets.size() + 1);
  std::vector<uint8_t> table(fsst::FSST_SYMBOL_TABLE_SIZE, 0);
  auto r = fsst::fsst_compress(table, strings.data.as_bytes(), offsets, out, out_offsets);
  if (!r.has_value()) return pv::Err(fsst_error(r.error()));
  return FsstCoded{VariableWidthBlock{VexilBuffer(std::move(out)), VexilBuffer::from_typed_list(std::move(out_offsets)),
                                      32, strings.num_values, statistics::new_block_info()},
                   std::move(table)};
}

Result<VariableWidthBlock> fsst_expand_strings(std::span<const uint8_t> symbol_table, const VariableWidthBlock& coded,
                                               uint64_t num_values) {
  if (coded.bits_per_offset != 32)
    return pv::Err(corrupt_page(fmt::format("FSST codes with {}-bit offsets", int(coded.bits_per_offset))));
  auto offsets = offsets_of(coded);
  // Since offsets_of stops at the block's own count plus one, this catches both a short offset
  // buffer and a block whose count differs from num_values. Five strings need exactly six offsets.
  if (offsets.size() != num_values + 1)
    return pv::Err(corrupt_page(fmt::format("{} FSST-coded strings come with {} offsets", num_values, offsets.size())));
  // A code byte stands for at most eight bytes; a stored-form table copies.
  std::vector<uint8_t> out(8 * coded.data.size() + 8);
  std::vector<int32_t> out_offsets(offsets.size());
  auto r = fsst::fsst_decompress(symbol_table, coded.data.as_bytes(), offsets, out, out_offsets);
  if (!r.has_value()) return pv::Err(fsst_error(r.error()));
  return VariableWidthBlock{VexilBuffer(std::move(out)), VexilBuffer::from_typed_list(std::move(out_offsets)), 32,
                            num_values, statistics::new_block_info()};
}

void FsstArrayEncoder::debug_fmt(pv::DebugWriter& w) const {
  w.record("FsstArrayEncoder")
      .field_with("inner_encoder", [&](pv::DebugWriter& w) { inner_encoder_->debug_fmt(w); })
      .finish();
}

Result<EncodedArray> FsstArrayEncoder::encode(DataBlock data, const col::DataType& data_type,
                                              uint32_t& buffer_index) const {
  const VariableWidthBlock* strings = std::get_if<VariableWidthBlock>(&data.variant());
  NullableDataBlock* nullable = std::get_if<NullableDataBlock>(&data.variant());
  // `strings` now points into the child of the nullable block. It is null when the child is of
  // another kind, or when the block is neither strings nor nullable, and the next line refuses
  // those cases.
  if (nullable && nullable->data) strings = std::get_if<VariableWidthBlock>(&nullable->data->variant());
  if (!strings) return pv::Err(invalid_input("Expected variable width data block"));
  auto coded = PV_TRY(fsst_code_strings(*strings));
  DataBlock block(std::move(coded.block));
  // The coded strings go back under their original nulls. These are moved out after the coding has
  // finished reading the block.
  if (nullable)
    block = DataBlock(NullableDataBlock{std::make_unique<DataBlock>(std::move(block)), std::move(nullable->nulls),
                                        statistics::new_block_info()});
  auto inner = PV_TRY(inner_encoder_->encode(std::move(block), data_type, buffer_index));
  // The table travels in the page description, and the scheduler gets it back from there. Codes
  // cannot be expanded without the table they were made with.
  return EncodedArray{std::move(inner.data),
                      format::fsst_encoding(std::move(inner.encoding), std::move(coded.symbol_table))};
}

void FsstPageScheduler::debug_fmt(pv::DebugWriter& w) const {
  w.record("FsstPageScheduler")
      .field_with("inner_scheduler", [&](pv::DebugWriter& w) { inner_scheduler_->debug_fmt(w); })
      .field("symbol_table", symbol_table_)
      .finish();
}

PageLoad FsstPageScheduler::schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoPtr& io,
                                            uint64_t top_level_row) const {
  // Ranges pass through unscaled because coding keeps the row count. The table is copied into the
  // load, so the decoder owns its own and does not depend on this scheduler.
  return load_fsst(inner_scheduler_->schedule_ranges(ranges, io, top_level_row), symbol_table_);
}

}  // namespace vexil_encoding::encodings::physical
