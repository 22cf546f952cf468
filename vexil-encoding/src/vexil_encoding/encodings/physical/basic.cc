// The null layer: no nulls, some nulls (a 1-bit validity page before the
// values), or all nulls (nothing stored, nothing read).
#include <fmt/format.h>

#include "pv/tracing/tracing.h"
#include "vexil_encoding/encodings/physical/physical.h"
#include "vexil_encoding/errors.h"
#include "vexil_encoding/format.h"

namespace vexil_encoding::encodings::physical {

using data::AllNullDataBlock;
using data::FixedWidthDataBlock;
using data::NullableDataBlock;
using pv::runtime::Task;

namespace {

// Holds whichever decoders the mode needs: both for Some, values alone for None, neither for All.
// A decoder the mode does not need may be null, so decode must look at the mode before it touches
// either pointer.
class BasicPageDecoder final : public PrimitivePageDecoder {
 public:
  BasicPageDecoder(BasicMode mode, PageDecoderPtr validity, PageDecoderPtr values)
      : mode_(mode), validity_(std::move(validity)), values_(std::move(values)) {}

  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    // A block of all nulls carries just its length, so rows_to_skip plays no part here.
    if (mode_ == BasicMode::All) return DataBlock(AllNullDataBlock{num_rows});
    if (mode_ == BasicMode::None) return values_->decode(rows_to_skip, num_rows);
    // Validity and values are asked for the same rows, so bit i of the one describes value i of
    // the other.
    auto validity = PV_TRY(validity_->decode(rows_to_skip, num_rows));
    auto* bits = std::get_if<FixedWidthDataBlock>(&validity.variant());
    // Whole bytes must cover the rows: 10 rows need 2 bytes, as a single byte gives 8 bits and is
    // refused. Spare bits in the last byte are accepted.
    if (!bits || bits->bits_per_value != 1 || bits->data.size() * 8 < num_rows)
      return pv::Err(
          corrupt_page(fmt::format("the validity of a nullable page decoded to a {} block", validity.name())));
    auto values = PV_TRY(values_->decode(rows_to_skip, num_rows));
    return DataBlock(NullableDataBlock{std::make_unique<DataBlock>(std::move(values)), std::move(bits->data),
                                       statistics::new_block_info()});
  }

 private:
  BasicMode mode_;
  PageDecoderPtr validity_;
  PageDecoderPtr values_;
};

// Takes its loads by value, so the coroutine owns them across each suspension. The caller has
// already scheduled both, so awaiting one after the other only orders how the results are
// collected. An absent load leaves a null decoder, and the first error ends the whole load.
Task<Result<PageDecoderPtr>> load_basic(BasicMode mode, std::optional<PageLoad> validity,
                                        std::optional<PageLoad> values) {
  PageDecoderPtr v, d;
  if (validity) {
    auto r = co_await std::move(*validity).wait();
    if (!r) co_return pv::Err(std::move(r).error());
    v = std::move(r).value();
  }
  if (values) {
    auto r = co_await std::move(*values).wait();
    if (!r) co_return pv::Err(std::move(r).error());
    d = std::move(r).value();
  }
  co_return PageDecoderPtr(std::make_shared<BasicPageDecoder>(mode, std::move(v), std::move(d)));
}

}  // namespace

void BasicEncoder::debug_fmt(pv::DebugWriter& w) const {
  w.record("BasicEncoder")
      .field_with("values_encoder", [&](pv::DebugWriter& w) { values_encoder_->debug_fmt(w); })
      .finish();
}

Result<EncodedArray> BasicEncoder::encode(DataBlock data, const col::DataType& data_type,
                                          uint32_t& buffer_index) const {
  // Only the description records the nulls; no buffer index is used up.
  if (data.is<AllNullDataBlock>()) return EncodedArray{std::move(data), format::nullable_all_nulls()};
  if (auto* n = std::get_if<NullableDataBlock>(&data.variant())) {
    // The validity takes its number before the values encoder runs, so it comes first: with
    // buffer_index at 3, validity is buffer 3 and the values start at 4.
    uint32_t validity_index = buffer_index++;
    // The encoder below receives the inner block alone; the nulls stay here and are put back
    // around its result.
    auto values = PV_TRY(values_encoder_->encode(std::move(*n->data), data_type, buffer_index));
    auto encoding = format::nullable_some_nulls(format::flat_encoding(1, validity_index), std::move(values.encoding));
    return EncodedArray{DataBlock(NullableDataBlock{std::make_unique<DataBlock>(std::move(values.data)),
                                                    std::move(n->nulls), statistics::new_block_info()}),
                        std::move(encoding)};
  }
  auto values = PV_TRY(values_encoder_->encode(std::move(data), data_type, buffer_index));
  return EncodedArray{std::move(values.data), format::nullable_no_nulls(std::move(values.encoding))};
}

namespace {

// Follows only the pointers that the mode calls for, which is why a caller in mode None may pass a
// null validity.
void debug_basic(pv::DebugWriter& w, BasicMode mode, const PageScheduler* validity, const PageScheduler* values) {
  w.record("BasicPageScheduler")
      .field_with("mode",
                  [&](pv::DebugWriter& w) {
                    if (mode == BasicMode::All) {
                      w.write("All");
                    } else if (mode == BasicMode::None) {
                      w.write("None(");
                      values->debug_fmt(w);
                      w.write(")");
                    } else {
                      w.write("Some(DataSchedulers { validity: ");
                      validity->debug_fmt(w);
                      w.write(", values: ");
                      values->debug_fmt(w);
                      w.write(" })");
                    }
                  })
      .finish();
}

}  // namespace

void BasicPageScheduler::debug_fmt(pv::DebugWriter& w) const { debug_basic(w, mode_, validity_.get(), values_.get()); }

void NoNullValuesScheduler::debug_fmt(pv::DebugWriter& w) const { debug_basic(w, BasicMode::None, nullptr, &values_); }

PageLoad BasicPageScheduler::schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoPtr& io,
                                             uint64_t top_level_row) const {
  // Without nulls a page is its values: their load serves as the page's.
  if (mode_ == BasicMode::None) return values_->schedule_ranges(ranges, io, top_level_row);
  std::optional<PageLoad> validity, values;
  // Both optionals stay empty in this mode, so load_basic has nothing to await and the page needs
  // no I/O.
  if (mode_ == BasicMode::All) {
    PV_TRACE("vexil_encoding::encodings::physical::basic", "No values fetch needed since values all null");
  } else {
    // Validity is requested ahead of the values, with the same ranges and the same priority row.
    if (mode_ == BasicMode::Some) validity.emplace(validity_->schedule_ranges(ranges, io, top_level_row));
    values.emplace(values_->schedule_ranges(ranges, io, top_level_row));
  }
  return load_basic(mode_, std::move(validity), std::move(values));
}

}  // namespace vexil_encoding::encodings::physical
